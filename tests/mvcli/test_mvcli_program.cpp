// The mvcli program as a user runs it, inside the private network: refused
// input starts nothing, the run without a command streams the test pattern to
// the engine's own receiver, a fixed port in use is said, and SIGINT or
// `mvcli stop` end a run with 130.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture/loopback_sink_maker.h"
#include "capture/pulse_test_server.h"
#include "mvcli/mvcli_process.h"
#include "test-env/private_network.h"
#include "test-env/shairport.h"
#include "test-env/tone_frequency.h"

using namespace mvcli_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

class MVCLIProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network"; }
    TempFolder folder;
    std::string config() const { return folder.path + "/config"; }
};

}  // namespace

TEST_F(MVCLIProgram, RefusedInputExitsOneAndStartsNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {{{"connect", "tv", "--source", "rect:0,0,-5,5"}, "rect:X,Y,W,H"},
                 {{"connect", "999.0.0.1"}, "999.0.0.1"},
                 {{"list", "--wait", "soon"}, "--wait"},
                 {{"connect", "tv", "--source", "media", folder.path + "/absent.mp4"}, "absent.mp4"}};
    for (auto &c : cases) {
        std::vector<std::string> args = {"--config-dir", config()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process p(args);
        EXPECT_EQ(p.wait(), 1) << p.stderrText;
        EXPECT_NE(p.stderrText.find(c.named), std::string::npos) << p.stderrText;
        EXPECT_EQ(std::count(p.stderrText.begin(), p.stderrText.end(), '\n'), 1) << p.stderrText;
        EXPECT_TRUE(p.stdoutText.empty()) << p.stdoutText;
        EXPECT_FALSE(std::filesystem::exists(config())) << "the engine started";
    }
}

TEST_F(MVCLIProgram, RunWithoutCommandReceivesThePatternOnLoopback) {
    Process p({"--json", "--config-dir", config()});
    ASSERT_EQ(p.wait(), 0) << p.stdoutText << p.stderrText;
    std::istringstream lines(p.stdoutText);
    std::string line, result;
    std::vector<std::string> events;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("{\"event\":", 0), 0u) << "not a JSON line: " << line;
        ASSERT_EQ(line.back(), '}') << line;
        events.push_back(Field(line, "event"));
        if (events.back() == "\"result\"") result = line;
    }
    ASSERT_GE(events.size(), 4u) << p.stdoutText;
    EXPECT_EQ(events[0], "\"connecting\"");
    EXPECT_EQ(events[1], "\"connected\"");
    EXPECT_NE(std::find(events.begin(), events.end(), "\"status\""), events.end()) << p.stdoutText;
    ASSERT_FALSE(result.empty()) << p.stdoutText;
    EXPECT_GT(std::atoi(Field(result, "frames_received").c_str()), 0) << result;
    EXPECT_EQ(Field(result, "frames_undecodable"), "0") << result;
    EXPECT_EQ(Field(result, "width"), "1920") << result;
    EXPECT_EQ(Field(result, "height"), "1080") << result;
    EXPECT_GT(std::atof(Field(result, "latency_samples").c_str()), 0.0) << result;
    EXPECT_GT(std::atof(Field(result, "latency_p50_ms").c_str()), 0.0) << result;
}

TEST_F(MVCLIProgram, FixedPortInUseIsSaidAndFails) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7010);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    Process p({"--config-dir", config()});
    EXPECT_EQ(p.wait(), 3);
    EXPECT_NE(p.stderrText.find("7010"), std::string::npos) << p.stderrText;
    EXPECT_TRUE(p.stdoutText.empty()) << p.stdoutText;
    close(fd);
}

TEST_F(MVCLIProgram, SigintAndStopEndARunWith130) {
    {
        Process p({"--for", "600", "--config-dir", config()});
        ASSERT_TRUE(p.waitForOutput("connected:", 60)) << p.stdoutText << p.stderrText;
        p.signal(SIGINT);
        EXPECT_EQ(p.wait(), 130) << p.stderrText;
        EXPECT_NE(p.stdoutText.find("result:"), std::string::npos) << p.stdoutText << p.stderrText;
    }
    {
        Process p({"--for", "600", "--config-dir", config()});
        ASSERT_TRUE(p.waitForOutput("connected:", 60)) << p.stdoutText << p.stderrText;
        Process stop({"stop", "--config-dir", config()});
        EXPECT_EQ(stop.wait(), 0) << stop.stdoutText << stop.stderrText;
        EXPECT_EQ(p.wait(), 130) << p.stderrText;
        EXPECT_FALSE(std::filesystem::exists(config() + "/mvcli.pid"));
    }
    Process none({"stop", "--config-dir", config()});
    EXPECT_EQ(none.wait(), 3);
    // A pid file that a killed run left behind, whose number now belongs to
    // another program: that program is not signalled, and mvcli says so.
    pid_t other = fork();
    if (other == 0) {
        execlp("sleep", "sleep", "60", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(other, 0);
    {
        std::ofstream(config() + "/mvcli.pid") << other << "\n";
        Process stale({"stop", "--config-dir", config()});
        EXPECT_EQ(stale.wait(), 3);
        EXPECT_NE(stale.stderrText.find(std::to_string(other)), std::string::npos) << stale.stderrText;
        EXPECT_NE(stale.stderrText.find("not signalled"), std::string::npos) << stale.stderrText;
        EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other program was signalled";
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// ---- connect, against shairport-sync and a private sound server ----

TEST_F(MVCLIProgram, AudioToShairportThenSigintTearsDownAndGivesTheSinkBack) {
    PulseTestServer pulse({"module-null-sink sink_name=speakers",
                           "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
                           "format=float32le rate=44100 channels=2"});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    ASSERT_EQ(Shell("pactl get-default-sink"), "speakers");
    Shairport shairport(folder.path);
    Process p({"--json", "--config-dir", config(), "connect", "127.0.0.1", "--source", "audio"});
    ASSERT_TRUE(p.waitForOutput("\"event\":\"connected\"", 60)) << p.stdoutText << p.stderrText << shairport.text();
    ASSERT_TRUE(p.waitForOutput("\"event\":\"status\"", 30)) << p.stdoutText;
    // The recording starts once the receiver is ready for sound, which can
    // come after the first status line: the sink is taken over then.
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return Shell("pactl get-default-sink") == "Mirrovane"; }))
        << "audio is captured from the loopback sink: " << Shell("pactl get-default-sink") << "\n" << p.stdoutText;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 130) << p.stdoutText << p.stderrText;
    EXPECT_NE(p.stdoutText.find("\"event\":\"disconnected\""), std::string::npos) << p.stdoutText;
    EXPECT_EQ(Shell("pactl get-default-sink"), "speakers");
    std::string log = shairport.text();
    EXPECT_NE(log.find("TEARDOWN"), std::string::npos)
        << p.stderrText << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// Two receivers published through the private network's Avahi: `mvcli --json
// list` shows each with what avahi-browse resolves for it.
TEST_F(MVCLIProgram, ListShowsWhatAvahiResolves) {
    Child tv({"avahi-publish", "-s", "MV List TV", "_airplay._tcp", "7000", "deviceid=AA:BB:CC:DD:EE:01",
                  "features=0x5A7FFFF7,0x1E", "model=AppleTV5,3", "srcvers=220.68"});
    Child speaker({"avahi-publish", "-s", "AABBCCDDEE02@MV List Speaker", "_raop._tcp", "5000", "am=AirPort10,115",
                       "cn=0,1", "et=0,1", "tp=UDP", "vs=366.0"});
    std::string browsed;
    for (int i = 0; i < 50 && browsed.find("MV\\032List\\032TV") == std::string::npos; i++) {
        browsed = Shell("avahi-browse -rpt _airplay._tcp 2>/dev/null | grep '^='");
        usleep(100 * 1000);
    }
    ASSERT_NE(browsed.find(";127.0.0.1;7000;"), std::string::npos) << browsed;
    Process p({"--json", "--config-dir", config(), "list", "--wait", "3"});
    ASSERT_EQ(p.wait(), 0) << p.stderrText;
    std::istringstream lines(p.stdoutText);
    std::string line, tv_, speaker_;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("{\"event\":\"receiver\"", 0), 0u) << line;
        if (Field(line, "name") == "\"MV List TV\"") tv_ = line;
        if (Field(line, "name") == "\"MV List Speaker\"") speaker_ = line;
    }
    ASSERT_FALSE(tv_.empty()) << p.stdoutText;
    ASSERT_FALSE(speaker_.empty()) << p.stdoutText;
    EXPECT_EQ(Field(tv_, "ip"), "\"127.0.0.1\"");
    EXPECT_EQ(Field(tv_, "mirroring_port"), "7000");
    EXPECT_EQ(Field(tv_, "device_id"), "\"aabbccddee01\"");
    EXPECT_NE(Field(tv_, "protocols").find("airplay-mirroring"), std::string::npos) << tv_;
    EXPECT_EQ(Field(speaker_, "audio_port"), "5000");
    EXPECT_EQ(Field(speaker_, "protocols"), "\"airplay-audio\"");
}

// A receiver with a password: without a terminal mvcli says so and ends with
// 4; the password given on a descriptor is used and saved; the next run asks
// nothing. The password never shows in mvcli's output.
TEST_F(MVCLIProgram, PasswordFromADescriptorIsSavedAndNotAskedAgain) {
    const std::string password = "Corvid-7-Lantern";
    PulseTestServer pulse({"module-null-sink sink_name=speakers",
                           "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
                           "format=float32le rate=44100 channels=2"});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    Shairport shairport(folder.path, password.c_str());
    const std::vector<std::string> connect = {"--json", "--config-dir", config(), "connect", "127.0.0.1",
                                              "--source", "audio", "--for", "2"};
    {
        Process p(connect);
        EXPECT_EQ(p.wait(), 4) << p.stdoutText << p.stderrText;
        EXPECT_NE(p.stdoutText.find("\"event\":\"password-asked\""), std::string::npos) << p.stdoutText;
        EXPECT_NE(p.stderrText.find("--password-fd"), std::string::npos) << p.stderrText;
    }
    EXPECT_EQ(Shell("pactl get-default-sink"), "speakers") << "an early exit gives the sink back too";
    {
        std::vector<std::string> args = connect;
        args.insert(args.end(), {"--password-fd", "3", "--save-password"});
        std::string line = password + "\n";
        Process p(args, &line);
        EXPECT_EQ(p.wait(), 0) << p.stdoutText << p.stderrText;
        EXPECT_NE(p.stdoutText.find("\"event\":\"connected\""), std::string::npos) << p.stdoutText;
        EXPECT_EQ(p.stdoutText.find(password), std::string::npos);
        EXPECT_EQ(p.stderrText.find(password), std::string::npos);
    }
    // shairport-sync turns the next session away until this one has let go of it.
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return ShairportIdle(shairport.log); }, 30000))
        << ShairportBusy(shairport.log);
    {
        Process p(connect);
        EXPECT_EQ(p.wait(), 0) << p.stdoutText << p.stderrText;
        EXPECT_EQ(p.stdoutText.find("password-asked"), std::string::npos) << p.stdoutText;
        EXPECT_NE(p.stdoutText.find("\"event\":\"connected\""), std::string::npos) << p.stdoutText;
    }
    Process forget({"--json", "--config-dir", config(), "password", "forget", "127.0.0.1"});
    EXPECT_EQ(forget.wait(), 0) << forget.stderrText;
    EXPECT_NE(forget.stdoutText.find("\"had_password\":\"yes\""), std::string::npos) << forget.stdoutText;
}

namespace {

bool FileLargerThan(const std::string &path, std::uintmax_t size, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        std::error_code e;
        if (std::filesystem::file_size(path, e) > size) return true;
        usleep(100 * 1000);
    }
    return false;
}

size_t Occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

const char *const kSinks[] = {"module-null-sink sink_name=speakers",
                              "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
                              "format=float32le rate=44100 channels=2"};

}  // namespace

// One `connect` to two speakers: both play the tone the system plays.
TEST_F(MVCLIProgram, AudioReachesTwoSpeakersAtOnce) {
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    std::filesystem::create_directories(folder.path + "/one");
    std::filesystem::create_directories(folder.path + "/two");
    // shairport-sync listens on every address and cannot be bound to one: each
    // runs on a port of its own, and socat hands each address's RTSP port to
    // one on the same address (shairport-sync binds its UDP ports to that address).
    Shairport one(folder.path + "/one", nullptr, 5001, 6330);
    Shairport two(folder.path + "/two", nullptr, 5002, 6350);
    struct Forward {
        pid_t pid;
        Forward(const char *address, int to) {
            std::string listen = std::string("TCP-LISTEN:5000,bind=") + address + ",fork,reuseaddr";
            std::string target = std::string("TCP:") + address + ":" + std::to_string(to);
            pid = fork();
            if (pid == 0) {
                execlp("socat", "socat", listen.c_str(), target.c_str(), (char *)nullptr);
                _exit(127);
            }
        }
        ~Forward() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } forwardOne("127.0.0.1", 5001), forwardTwo("127.0.0.2", 5002);
    usleep(300 * 1000);
    Process p({"--json", "--config-dir", config(), "connect", "127.0.0.1", "127.0.0.2", "--source", "audio"});
    for (const char *address : {"\"address\":\"127.0.0.1", "\"address\":\"127.0.0.2"}) {
        bool connected = false;
        for (int i = 0; i < 600 && !connected; i++) {
            std::istringstream lines(p.stdoutText);
            std::string line;
            while (std::getline(lines, line))
                connected |= line.find("\"event\":\"connected\"") != std::string::npos &&
                             line.find(address) != std::string::npos;
            if (!connected && !p.pump(100)) break;
        }
        ASSERT_TRUE(connected) << address << "\n" << p.stdoutText << p.stderrText << one.text() << two.text();
    }
    const std::string tone = pulse.MakeTone(1000, 4.0, 0.5);
    Shell("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
    // shairport-sync plays about two seconds behind; two seconds of sound from each.
    for (const Shairport *s : {&one, &two}) {
        EXPECT_TRUE(FileLargerThan(s->pcm, 44100 * 4 * 2, 30)) << s->text();
        // sox's rough estimate drifts when a busy machine drops a few packets.
        EXPECT_NEAR(HeardToneFrequency(s->pcm), 1000.0, 100.0) << s->pcm;
    }
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 130) << p.stdoutText << p.stderrText;
    EXPECT_EQ(Shell("pactl get-default-sink"), "speakers");
}

// A receiver given with its port is reached on that port, even when another
// answers the probe's usual ports on the same host.
TEST_F(MVCLIProgram, AReceiverGivenWithItsPortIsReachedOnThatPort) {
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    std::filesystem::create_directories(folder.path + "/usual");
    std::filesystem::create_directories(folder.path + "/given");
    Shairport usual(folder.path + "/usual", nullptr, 5000, 6330);
    Shairport given(folder.path + "/given", nullptr, 5123, 6350);
    Process p({"--json", "--config-dir", config(), "connect", "127.0.0.1:5123", "--source", "audio"});
    ASSERT_TRUE(p.waitForOutput("\"event\":\"connected\"", 60)) << p.stdoutText << p.stderrText << given.text();
    EXPECT_NE(given.text().find("ANNOUNCE"), std::string::npos) << given.text();
    EXPECT_EQ(usual.text().find("ANNOUNCE"), std::string::npos) << usual.text();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 130) << p.stdoutText << p.stderrText;
}

// A password typed in a terminal: asked on the terminal with echo off, the
// stream starts and the status line comes every two seconds.
TEST_F(MVCLIProgram, PasswordTypedInATerminalAndStatusLines) {
    const std::string password = "Heron-4-Quarry";
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    Shairport shairport(folder.path, password.c_str());
    Terminal terminal(folder.path);
    ASSERT_TRUE(terminal.start("env -u DISPLAY " + Quoted(Program()) + " --config-dir " + Quoted(config()) +
                               " connect 127.0.0.1 --source audio --for 7; sleep 60"));
    std::string text =
        terminal.waitFor([](const std::string &t) { return t.find("Password for") != std::string::npos; }, 60);
    ASSERT_NE(text.find("Password for"), std::string::npos) << text << shairport.text();
    terminal.type(password);
    terminal.press("Enter");
    // Status lines came while it connected too: wait for one of the stream,
    // which counts the audio sent (or for the end of the run).
    const std::regex streaming("status: name=.* state=audio kbps=[0-9.]*[1-9]");
    text = terminal.waitFor(
        [&](const std::string &t) { return t.find("result:") != std::string::npos || std::regex_search(t, streaming); },
        60);
    EXPECT_EQ(text.find(password), std::string::npos) << "the password was echoed:\n" << text;
    EXPECT_NE(text.find("connected:"), std::string::npos) << text;
    EXPECT_GE(Occurrences(text, "status:"), 2u) << text;
    EXPECT_TRUE(std::regex_search(text, streaming)) << text;
}

// ---- the loopback sink that connect makes, and gives back ----

// A stop that cannot run in time (the main thread reads the password from a
// descriptor that never delivers): mvcli gives up after ten seconds and ends
// at once, and that end too leaves the sound server as it found it; `mvcli
// stop` waits for that end and says the run stopped.
TEST_F(MVCLIProgram, AStopThatCannotRunInTimeStillLeavesTheServerAsFound) {
    PulseTestServer pulse({"module-null-sink sink_name=speakers", "module-null-sink sink_name=headphones"});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink headphones");
    const std::string before = SoundServerState();
    ASSERT_EQ(before.find("Mirrovane"), std::string::npos) << before;
    Shairport shairport(folder.path, "Heron-4-Quarry");
    const std::string exitFile = folder.path + "/exit", fifo = folder.path + "/silent";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Terminal terminal(folder.path);
    // Opened for reading and writing, the pipe neither blocks the shell nor
    // ever ends: the read waits for good.
    ASSERT_TRUE(terminal.start("env -u DISPLAY " + Quoted(Program()) + " --config-dir " + Quoted(config()) +
                               " connect 127.0.0.1 --source audio --password-fd 3 3<>" + Quoted(fifo) +
                               "; echo $? >" + Quoted(exitFile) + "; sleep 60"));
    std::string text =
        terminal.waitFor([](const std::string &t) { return t.find("password-asked") != std::string::npos; }, 60);
    ASSERT_NE(text.find("password-asked"), std::string::npos) << text << shairport.text();
    ASSERT_NE(SoundServerState().find("Mirrovane"), std::string::npos) << "the run made the sink";

    Process stop({"stop", "--config-dir", config()});
    EXPECT_EQ(stop.wait(), 0) << stop.stdoutText << stop.stderrText;
    text = terminal.waitFor([&](const std::string &) { return std::filesystem::exists(exitFile); }, 30);
    std::ifstream code(exitFile);
    std::string exitCode;
    code >> exitCode;
    EXPECT_EQ(exitCode, "130") << text;
    EXPECT_NE(text.find("stopping took too long"), std::string::npos) << "not the forced end:\n" << text;
    EXPECT_EQ(SoundServerState(), before) << text;
}

// Ctrl-C at the password prompt ends the run as any other Ctrl-C does, not
// by the forced end, and the terminal echoes what is typed again.
TEST_F(MVCLIProgram, CtrlCAtThePasswordPromptEndsTheRunAndGivesTheTerminalBack) {
    PulseTestServer pulse({"module-null-sink sink_name=speakers"});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    const std::string before = SoundServerState();
    Shairport shairport(folder.path, "Heron-4-Quarry");
    const std::string exitFile = folder.path + "/exit";
    Terminal terminal(folder.path);
    ASSERT_TRUE(terminal.start("env -u DISPLAY " + Quoted(Program()) + " --config-dir " + Quoted(config()) +
                               " connect 127.0.0.1 --source audio; echo $? >" + Quoted(exitFile) + "; cat"));
    std::string text =
        terminal.waitFor([](const std::string &t) { return t.find("Password for") != std::string::npos; }, 60);
    ASSERT_NE(text.find("Password for"), std::string::npos) << text << shairport.text();
    terminal.press("C-c");
    text = terminal.waitFor([&](const std::string &) { return std::filesystem::exists(exitFile); }, 30);
    std::ifstream code(exitFile);
    std::string exitCode;
    code >> exitCode;
    EXPECT_EQ(exitCode, "130") << text;
    EXPECT_EQ(text.find("stopping took too long"), std::string::npos) << text;
    EXPECT_EQ(SoundServerState(), before) << text;
    // cat reads the terminal now: what is typed shows.
    terminal.type("echo-is-back");
    text = terminal.waitFor([](const std::string &t) { return t.find("echo-is-back") != std::string::npos; }, 30);
    EXPECT_NE(text.find("echo-is-back"), std::string::npos) << "typing no longer echoes:\n" << text;
}

// A sound server as a fresh login has it, without the loopback sink: connect
// makes it, captures through it (the tone reaches shairport-sync), and every
// way the run ends leaves the server as it was found.
TEST_F(MVCLIProgram, ConnectMakesTheMissingSinkAndEveryEndLeavesTheServerAsFound) {
    enum class End { ForTime, Sigint, Sigterm, Stop, Failure };
    struct Case {
        const char *name;
        End end;
        int exitCode;
    } cases[] = {
        {"SIGINT, with the tone", End::Sigint, 130},
        {"--for", End::ForTime, 0},
        {"SIGTERM", End::Sigterm, 130},
        {"mvcli stop", End::Stop, 130},
        {"no receiver answers", End::Failure, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder scratch;
        PulseTestServer pulse({"module-null-sink sink_name=speakers", "module-null-sink sink_name=headphones"});
        ASSERT_TRUE(pulse.ok());
        Shell("pactl set-default-sink headphones");
        const std::string before = SoundServerState();
        ASSERT_EQ(before.find("Mirrovane"), std::string::npos) << before;

        const std::string config = scratch.path + "/config";
        if (c.end == End::Failure) {
            // Nothing listens on the port: the run fails after the sink was made.
            Process p({"--json", "--config-dir", config, "connect", "127.0.0.1:5999", "--source", "audio"});
            const int code = p.wait();
            EXPECT_NE(code, 0) << p.stdoutText << p.stderrText;
            EXPECT_NE(code, -1) << p.stdoutText << p.stderrText;
            EXPECT_EQ(SoundServerState(), before) << p.stderrText;
            continue;
        }
        Shairport shairport(scratch.path);
        std::vector<std::string> args = {"--json", "--config-dir", config, "connect", "127.0.0.1", "--source", "audio"};
        if (c.end == End::ForTime) args.insert(args.end(), {"--for", "4"});
        Process p(args);
        ASSERT_TRUE(p.waitForOutput("\"event\":\"connected\"", 60)) << p.stdoutText << p.stderrText << shairport.text();
        EXPECT_TRUE(PulseTestServer::WaitFor([] { return Shell("pactl get-default-sink") == "Mirrovane"; }))
            << "captured through the sink it made";
        if (c.end == End::Sigint) {
            const std::string tone = pulse.MakeTone(1000, 4.0, 0.5);
            Shell("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
            // shairport-sync plays about two seconds behind: six seconds hold the tone.
            EXPECT_TRUE(FileLargerThan(shairport.pcm, 44100 * 4 * 6, 30)) << shairport.text();
            EXPECT_NEAR(HeardToneFrequency(shairport.pcm), 1000.0, 20.0) << shairport.pcm;
        }
        if (c.end == End::Sigint) p.signal(SIGINT);
        if (c.end == End::Sigterm) p.signal(SIGTERM);
        if (c.end == End::Stop) {
            Process stop({"stop", "--config-dir", config});
            EXPECT_EQ(stop.wait(), 0) << stop.stdoutText << stop.stderrText;
        }
        EXPECT_EQ(p.wait(), c.exitCode) << p.stdoutText << p.stderrText;
        EXPECT_EQ(SoundServerState(), before) << p.stderrText;
    }
}

// A loopback sink that another running program (the desktop program, a
// second run) made for its own session is that program's: a run for sound
// finds it there and leaves it loaded, whether it ends by itself or by the
// forced end, whose line then names no sink of this run's.
TEST_F(MVCLIProgram, ASinkAnotherRunningProgramMadeOutlivesTheRun) {
    enum class End { Failure, Forced };
    struct Case {
        const char *name;
        End end;
    } cases[] = {
        {"no receiver answers", End::Failure},
        {"a stop that cannot run in time", End::Forced},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder scratch;
        PulseTestServer pulse({"module-null-sink sink_name=speakers", "module-null-sink sink_name=headphones"});
        ASSERT_TRUE(pulse.ok());
        Shell("pactl set-default-sink headphones");
        LoopbackSinkMaker maker("1.0");
        ASSERT_TRUE(maker.ok()) << maker.why();
        const std::string before = SoundServerState(), modulesBefore = Shell("pactl list short modules");
        ASSERT_NE(modulesBefore.find("mirrovane.session=" + maker.mark()), std::string::npos) << modulesBefore;

        const std::string config = scratch.path + "/config";
        std::string said;
        if (c.end == End::Failure) {
            Process p({"--json", "--config-dir", config, "connect", "127.0.0.1:5999", "--source", "audio"});
            const int code = p.wait();
            EXPECT_NE(code, 0) << p.stdoutText << p.stderrText;
            EXPECT_NE(code, -1) << p.stdoutText << p.stderrText;
            said = p.stderrText;
        } else {
            // As in AStopThatCannotRunInTimeStillLeavesTheServerAsFound: the
            // password is read from a pipe that never delivers.
            Shairport shairport(scratch.path, "Heron-4-Quarry");
            const std::string exitFile = scratch.path + "/exit", fifo = scratch.path + "/silent";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            Terminal terminal(scratch.path);
            ASSERT_TRUE(terminal.start("env -u DISPLAY " + Quoted(Program()) + " --config-dir " + Quoted(config) +
                                       " connect 127.0.0.1 --source audio --password-fd 3 3<>" + Quoted(fifo) +
                                       "; echo $? >" + Quoted(exitFile) + "; sleep 60"));
            said = terminal.waitFor([](const std::string &t) { return t.find("password-asked") != std::string::npos; },
                                    60);
            ASSERT_NE(said.find("password-asked"), std::string::npos) << said << shairport.text();
            Process stop({"stop", "--config-dir", config});
            EXPECT_EQ(stop.wait(), 0) << stop.stdoutText << stop.stderrText;
            said = terminal.waitFor([&](const std::string &) { return std::filesystem::exists(exitFile); }, 30);
            EXPECT_NE(said.find("stopping took too long"), std::string::npos) << "not the forced end:\n" << said;
            EXPECT_EQ(said.find("this run made"), std::string::npos) << said;
        }
        EXPECT_EQ(kill(maker.pid(), 0), 0) << "the maker still runs";
        EXPECT_EQ(SoundServerState(), before) << said;
        EXPECT_EQ(Shell("pactl list short modules"), modulesBefore) << "the run took the other program's sink away\n"
                                                                     << said;
    }
}

// A run killed while the loopback sink was the default output: the next run
// gives the output it remembered back (not merely another sink) as it starts.
TEST_F(MVCLIProgram, AfterAKilledRunTheNextGivesTheRememberedOutputBack) {
    PulseTestServer pulse({"module-null-sink sink_name=speakers", "module-null-sink sink_name=headphones"});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink headphones");
    {
        Shairport shairport(folder.path);
        Process p({"--json", "--config-dir", config(), "connect", "127.0.0.1", "--source", "audio"});
        ASSERT_TRUE(p.waitForOutput("\"event\":\"connected\"", 60)) << p.stdoutText << p.stderrText;
        // The capture takes the default output over once it starts, which
        // may come after the receiver is reported connected.
        ASSERT_TRUE(PulseTestServer::WaitFor([] { return Shell("pactl get-default-sink") == "Mirrovane"; }))
            << "the loopback sink never became the default: " << Shell("pactl get-default-sink") << "\n"
            << p.stderrText;
        p.signal(SIGKILL);
        EXPECT_EQ(p.wait(), -1);
    }
    ASSERT_EQ(Shell("pactl get-default-sink"), "Mirrovane") << "nothing gave it back yet";
    // The next run ends early (nothing listens there) but starts as any run.
    Process next({"--json", "--config-dir", config(), "connect", "127.0.0.1:5999", "--source", "audio"});
    EXPECT_NE(next.wait(), -1) << next.stdoutText << next.stderrText;
    EXPECT_EQ(Shell("pactl get-default-sink"), "headphones") << next.stdoutText << next.stderrText;
}
