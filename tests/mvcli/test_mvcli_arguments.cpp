// mvcli's command line: refused values name their argument and its form,
// accepted ones reach the options.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mvcli/MVCLIArguments.h"
#include "mvcli/MVCLICommands.h"
#include "mvcli/MVCLIEngine.h"
#include "twfoundation/TWString.h"

namespace {

bool Parse(std::vector<std::string> words, MVCLIOptions *options, std::string *error) {
    std::vector<const char *> argv{"mvcli"};
    for (auto &w : words) argv.push_back(w.c_str());
    return MVCLIParseArguments(int(argv.size()), argv.data(), options, error);
}

}  // namespace

TEST(MVCLIArguments, RefusedInputNamesTheArgumentAndItsForm) {
    const std::string missing = "/nonexistent/film.mkv";
    struct Case {
        std::vector<std::string> args;
        std::string named;  // the argument the line must name
        std::string form;   // a piece of the form it must show
    } cases[] = {
        {{"--bogus"}, "--bogus", "--help"},
        {{"frobnicate"}, "frobnicate", "--help"},
        {{"list", "--wait", "0"}, "--wait", "--wait 5"},
        {{"list", "--wait"}, "--wait", "--wait 5"},
        {{"list", "extra"}, "extra", "list"},
        {{"connect"}, "RECEIVER", "Pin Link"},
        {{"connect", "tv", "--source", "window:zz"}, "window:ID", "window:0x"},
        {{"connect", "tv", "--source", "window:0"}, "window:ID", "window:0x"},
        {{"connect", "tv", "--source", "app:-4"}, "app:PID", "app:4242"},
        {{"connect", "tv", "--source", "rect:0,0,0,10"}, "rect:X,Y,W,H", "rect:0,0,1280,720"},
        {{"connect", "tv", "--source", "rect:1,2,3"}, "rect:X,Y,W,H", "rect:0,0,1280,720"},
        {{"connect", "tv", "--source", "display:x"}, "display:ID", "display:0"},
        {{"connect", "tv", "--source", "camera"}, "--source", "testpattern"},
        {{"connect", "tv", "--source", "media"}, "--source media", "film.mkv"},
        {{"connect", "tv", "--source", "media", missing}, missing, "exist"},
        {{"connect", "300.1.2.3"}, "300.1.2.3", "192.168.1.20"},
        {{"connect", "10.0.0.2:0"}, "10.0.0.2:0", "1 to 65535"},
        {{"connect", "10.0.0.2:70000"}, "10.0.0.2:70000", "1 to 65535"},
        {{"connect", "[fe80::zz]:7000"}, "[fe80::zz]:7000", "[fe80::1]:7000"},
        {{"connect", "@not-a-code"}, "@not-a-code", "Pin Link"},
        {{"connect", "tv", "--volume", "-40"}, "--volume", "-144"},
        {{"connect", "tv", "--volume", "loud"}, "--volume", "-30 to 0"},
        {{"connect", "tv", "--fps", "0"}, "--fps", "1 to 60"},
        {{"connect", "tv", "--quality", "4"}, "--quality", "0 (lowest) to 3"},
        {{"connect", "tv", "--underscan", "0.5"}, "--underscan", "0 to 0.2"},
        {{"connect", "tv", "--password-fd", "999"}, "--password-fd", "open file descriptor"},
        {{"connect", "tv", "--for", "-1"}, "--for", "--for 30"},
        {{"list", "--source", "testpattern"}, "--source", "list"},
        {{"--volume", "-10"}, "--volume", "loopback run"},
        {{"password", "remember", "tv"}, "forget RECEIVER", "password forget"},
        {{"--config-dir", "/etc/hostname"}, "--config-dir", "folder"},
    };
    for (auto &c : cases) {
        MVCLIOptions options;
        std::string error;
        std::string shown;
        for (auto &a : c.args) shown += a + " ";
        EXPECT_FALSE(Parse(c.args, &options, &error)) << shown;
        EXPECT_NE(error.find(c.named), std::string::npos) << shown << "-> " << error;
        EXPECT_NE(error.find(c.form), std::string::npos) << shown << "-> " << error;
    }
}

TEST(MVCLIArguments, AcceptedInputReachesTheOptions) {
    char path[] = "/tmp/mvcli-media-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    MVCLIOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--json", "connect", "Living Room", "192.168.1.20:7000", "[fe80::1]:7100", "@4D0CD36",
                       "--source", "media", path, "--for", "30", "--volume=-144", "--fps", "24", "--quality", "3",
                       "--720p", "--underscan", "0.05", "--save-password"},
                      &o, &error))
        << error;
    std::remove(path);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.command, "connect");
    ASSERT_EQ(o.receivers.size(), 4u);
    EXPECT_EQ(o.receivers[0].kind, MVCLIReceiver::Name);
    EXPECT_EQ(o.receivers[1].kind, MVCLIReceiver::Address);
    EXPECT_EQ(o.receivers[1].host, "192.168.1.20");
    EXPECT_EQ(o.receivers[1].port, 7000);
    EXPECT_EQ(o.receivers[2].host, "fe80::1");
    EXPECT_EQ(o.receivers[2].port, 7100);
    EXPECT_EQ(o.receivers[3].kind, MVCLIReceiver::Code);
    EXPECT_FALSE(o.receivers[3].host.empty());
    EXPECT_EQ(o.source.kind, MVCLISourceKind::Media);
    ASSERT_EQ(o.source.files.size(), 1u);
    EXPECT_DOUBLE_EQ(o.forSeconds, 30.0);
    EXPECT_FLOAT_EQ(o.volume, -144.0f);
    EXPECT_FLOAT_EQ(o.fps, 24.0f);
    EXPECT_EQ(o.quality, 3);
    EXPECT_TRUE(o.force720p);
    EXPECT_FLOAT_EQ(o.underscan, 0.05f);
    EXPECT_TRUE(o.savePassword);

    struct Source {
        const char *text;
        MVCLISourceKind kind;
    } sources[] = {{"display", MVCLISourceKind::Display}, {"display:3", MVCLISourceKind::Display},
                   {"window:0x3a00007", MVCLISourceKind::Window}, {"app:4242", MVCLISourceKind::App},
                   {"rect:-10,20,640,480", MVCLISourceKind::Rect}, {"testpattern", MVCLISourceKind::TestPattern},
                   {"audio", MVCLISourceKind::Audio}};
    for (auto &s : sources) {
        MVCLISource source;
        EXPECT_TRUE(MVCLIParseSource(s.text, &source, &error)) << s.text << ": " << error;
        EXPECT_EQ(source.kind, s.kind) << s.text;
    }
    MVCLISource rect;
    ASSERT_TRUE(MVCLIParseSource("rect:-10,20,640,480", &rect, &error));
    EXPECT_EQ(rect.x, -10);
    EXPECT_EQ(rect.height, 480);
    MVCLISource window;
    ASSERT_TRUE(MVCLIParseSource("window:0x3a00007", &window, &error));
    EXPECT_EQ(window.window, 0x3a00007u);
}

TEST(MVCLIArguments, HelpListsEveryCommand) {
    std::string help = MVCLIHelpText();
    for (const MVCLICommand *c = MVCLICommands(); c->name; c++)
        EXPECT_NE(help.find(std::string("  ") + c->name), std::string::npos) << c->name;
    EXPECT_NE(help.find("stream key"), std::string::npos);
}

TEST(MVCLIArguments, VerbosityCountsEveryVAnywhere) {
    struct Case {
        std::vector<std::string> args;
        int verbosity;
    } cases[] = {{{}, 0},
                 {{"-v"}, 1},
                 {{"-vv"}, 2},
                 {{"--verbose", "-v"}, 2},
                 {{"list", "-v", "--wait", "1"}, 1}};
    for (auto &c : cases) {
        MVCLIOptions o;
        std::string error;
        ASSERT_TRUE(Parse(c.args, &o, &error)) << error;
        EXPECT_EQ(o.verbosity, c.verbosity) << (c.args.empty() ? "" : c.args[0]);
    }
    std::string help = MVCLIHelpText();
    EXPECT_NE(help.find("--verbose"), std::string::npos);
    // How to name a Cast receiver, where a user looks.
    EXPECT_NE(help.find("# Google Cast"), std::string::npos);
    EXPECT_NE(help.find("8008"), std::string::npos);
}

// Failures are said in this program's words, with what to try: never the
// desktop dialog's question, and a receiver that takes only RSA/AES audio
// names the missing key's setting.
TEST(MVCLIFailureText, SaysWhatFailedAndWhatToTry) {
    MVDevice *d = MVDeviceCreate();
    TWString *name = TWStringWithCString("Kitchen", 0), *address = TWStringWithCString("192.168.1.20", 0);
    MVDeviceSetName(d, name);
    MVDeviceSetAddress(d, address);
    unsetenv("MIRROVANE_RAOP_PRIVATE_KEY");
    for (int32_t type : {kMVConnectionErrorUnknown, kMVConnectionErrorInUse, kMVConnectionErrorCouldNotConnect,
                         kMVConnectionErrorTypedAddress, kMVConnectionErrorAudio}) {
        std::string text = MVCLIFailureText(d, type, true);
        EXPECT_NE(text.find("Kitchen (192.168.1.20)"), std::string::npos) << type << ": " << text;
        EXPECT_EQ(text.find("Would you like"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(text.find("RAOP_PRIVATE_KEY"), std::string::npos) << text;
    }
    d->airplayEncryptionTypes = 1u << 1;  // RSA/AES only
    EXPECT_NE(MVCLIFailureText(d, kMVConnectionErrorAudio, true).find("MIRROVANE_RAOP_PRIVATE_KEY"), std::string::npos);
    EXPECT_EQ(MVCLIFailureText(d, kMVConnectionErrorUnknown, false).find("RAOP_PRIVATE_KEY"), std::string::npos)
        << "media asks no audio of it";
    setenv("MIRROVANE_RAOP_PRIVATE_KEY", "/nonexistent/key.pem", 1);
    EXPECT_EQ(MVCLIFailureText(d, kMVConnectionErrorAudio, true).find("no RSA private key"), std::string::npos);
    unsetenv("MIRROVANE_RAOP_PRIVATE_KEY");
    TWStringRelease(name);
    TWStringRelease(address);
    MVDeviceRelease(d);
}

// A receiver that had been connected and then lost a connection went away:
// the line says so (it ended the connection, or stopped playing a media
// file), never that it could not be reached nor that its address may be
// wrong.
TEST(MVCLIFailureText, AReceiverThatWasConnectedWentAway) {
    MVDevice *d = MVDeviceCreate();
    TWString *name = TWStringWithCString("Kitchen", 0), *address = TWStringWithCString("192.168.1.20", 0);
    MVDeviceSetName(d, name);
    MVDeviceSetAddress(d, address);
    for (int32_t type : {kMVConnectionErrorCouldNotConnect, kMVConnectionErrorTypedAddress, kMVConnectionErrorAudio}) {
        for (bool wantsAudio : {true, false}) {
            std::string text = MVCLIFailureText(d, type, wantsAudio, true);
            EXPECT_EQ(text.rfind("Kitchen (192.168.1.20) ", 0), 0u) << type << ": " << text;
            EXPECT_NE(text.find(wantsAudio ? "ended the connection" : "stopped playing"), std::string::npos)
                << type << ": " << text;
            EXPECT_EQ(text.find("could not"), std::string::npos) << text;
            EXPECT_EQ(text.find("address"), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        }
        EXPECT_EQ(MVCLIFailureText(d, type, true, false).find("ended the connection"), std::string::npos)
            << "never connected: " << type;
    }
    // In use is said as such, connected before or not; so is a connection
    // that never came up beside one that did (mirroring after audio).
    EXPECT_NE(MVCLIFailureText(d, kMVConnectionErrorInUse, true, true).find("in use"), std::string::npos);
    EXPECT_EQ(MVCLIFailureText(d, kMVConnectionErrorUnknown, true, true).find("ended the connection"),
              std::string::npos);
    TWStringRelease(name);
    TWStringRelease(address);
    MVDeviceRelease(d);
}

// The system's audio that could not be recorded is said as such, with the
// sound server's reason and what to try, never as the receiver's fault; a
// receiver that goes on with its picture says so. A local output says that
// it is not (or no longer) an output of the sound server, connected before
// or not.
TEST(MVCLIFailureText, TheSystemsAudioAndLocalOutputsAreSaidAsSuch)
{
    MVDevice *d = MVDeviceCreate();
    TWString *name = TWStringWithCString("Kitchen", 0), *address = TWStringWithCString("192.168.1.20", 0);
    MVDeviceSetName(d, name);
    MVDeviceSetAddress(d, address);
    const std::string why = "the sound server did not record Mirrovane.monitor (Timeout)";
    for (bool mirrors : {false, true}) {
        d->isActive = mirrors; // a receiver whose picture goes on stays active
        const std::string text = MVCLIFailureText(d, kMVConnectionErrorAudioCapture, true, true, why);
        const std::string start =
            std::string("the system's audio could not be recorded for Kitchen (192.168.1.20)") +
            (mirrors ? ", which goes on with the picture alone" : "") + ": " + why + "; ";
        EXPECT_EQ(text.rfind(start, 0), 0u) << text;
        EXPECT_NE(text.find("connect again"), std::string::npos) << text;
        EXPECT_EQ(text.find("ended the connection"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
    // A reason that names PipeWire's session manager is not told it again.
    const std::string manager = "the sound server did not start recording Mirrovane.monitor within 8 s; PipeWire's "
                                "session manager (such as WirePlumber) may not be running";
    const std::string text = MVCLIFailureText(d, kMVConnectionErrorAudioCapture, true, true, manager);
    EXPECT_NE(text.find(manager + "; check the sound server, then connect again"), std::string::npos) << text;
    EXPECT_EQ(text.find("session manager", text.find(manager) + manager.size()), std::string::npos) << text;
    d->isActive = false;
    d->supportedProtocols = kMVDeviceProtocolLocalAudio;
    EXPECT_NE(MVCLIFailureText(d, kMVConnectionErrorAudio, true, true)
                  .find("is no longer an output of the sound server"),
              std::string::npos);
    EXPECT_NE(MVCLIFailureText(d, kMVConnectionErrorAudio, true, false)
                  .find("is not an output of the sound server"),
              std::string::npos);
    TWStringRelease(name);
    TWStringRelease(address);
    MVDeviceRelease(d);
}
