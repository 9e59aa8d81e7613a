// `mvcli connect` as a user runs it inside the private network: receivers
// named as discovery finds them (shairport-sync announcing itself, a Cast
// receiver published through Avahi) are streamed to for --for seconds or until
// SIGINT; a receiver that cannot be reached, a refused password or one failed
// receiver of two end the run with 3.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/pulse_source_filler.h"
#include "capture/pulse_test_server.h"
#include "googlecast/scripted_cast_receiver.h"
#include "mvcli/mvcli_process.h"
#include "test-env/private_network.h"
#include "test-env/tone_frequency.h"

using namespace mvcli_test;

namespace {

const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = reexecInPrivateNetwork();

const char *const kSinks[] = {"module-null-sink sink_name=speakers",
                              "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
                              "format=float32le rate=44100 channels=2"};

// The "event" of each JSON line, in order.
std::vector<std::string> Events(const std::string &out) {
    std::vector<std::string> events;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) events.push_back(Field(line, "event"));
    return events;
}

// The first line of that event, or "".
std::string LineOf(const std::string &out, const std::string &event) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (Field(line, "event") == "\"" + event + "\"") return line;
    return "";
}

// connected, then status, then disconnected, each at least once.
void ExpectConnectedStatusDisconnected(const std::string &out) {
    std::vector<std::string> e = Events(out);
    auto at = [&](const char *event) { return std::find(e.begin(), e.end(), std::string("\"") + event + "\""); };
    ASSERT_NE(at("connected"), e.end()) << out;
    ASSERT_NE(at("disconnected"), e.end()) << out;
    auto status = std::find(at("connected"), e.end(), "\"status\"");
    EXPECT_NE(status, e.end()) << "no status line while connected:\n" << out;
    EXPECT_LT(status, at("disconnected")) << out;
    EXPECT_EQ(std::count(e.begin(), e.end(), "\"failed\""), 0) << out;
}

size_t Occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

bool WaitUntil(const std::function<bool()> &done, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (done()) return true;
        usleep(100 * 1000);
    }
    return done();
}

std::string MakeClip(const std::string &path) {
    std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 "
                          "-t 10 -c:v libx264 -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -c:a aac " +
                          path;
    return std::system(command.c_str()) == 0 ? path : "";
}

class MVCLIConnect : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network"; }
    TempFolder folder;
    std::string config() const { return folder.path + "/config"; }
};

}  // namespace

// shairport-sync announces itself through Avahi; mvcli finds it by that name,
// plays what the Mirrovane sink plays (a 1 kHz tone) to it for five seconds
// and ends with 0; a second run stopped by SIGINT ends with 130 and tears the
// session down.
TEST_F(MVCLIConnect, ByNameToShairportPlaysTheToneThenSigintTearsDown) {
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    Shairport shairport(folder.path);
    const std::string name = "MV CLI Speaker 5000";
    ASSERT_TRUE(AvahiResolves("_raop._tcp", "MV\\032CLI\\032Speaker\\0325000")) << shairport.text();
    const std::string tone = pulse.MakeTone(1000, 60.0, 0.5);
    Child player({"paplay", "--latency-msec=20", "-d", "Mirrovane", tone});
    {
        Process p({"--json", "--config-dir", config(), "connect", name, "--source", "audio", "--for", "5", "--wait",
                   "30"});
        ASSERT_EQ(p.wait(180), 0) << p.stdoutText << p.stderrText << shairport.text();
        ExpectConnectedStatusDisconnected(p.stdoutText);
        EXPECT_NE(Field(LineOf(p.stdoutText, "connected"), "address"), "") << p.stdoutText;
        EXPECT_EQ(p.stderrText, "") << "a run that worked";
    }
    // Played a second or more of it, at its pitch.
    std::error_code e;
    EXPECT_GT(std::filesystem::file_size(shairport.pcm, e), 44100u * 4u) << shairport.text();
    EXPECT_NEAR(HeardToneFrequency(shairport.pcm), 1000.0, 20.0) << shairport.pcm;

    // shairport-sync turns the next session away until this one has let go of it.
    ASSERT_TRUE(WaitUntil([&] { return ShairportIdle(shairport.log); }, 30)) << ShairportBusy(shairport.log);
    const size_t teardowns = Occurrences(shairport.text(), "TEARDOWN");
    Process p({"--json", "--config-dir", config(), "connect", name, "--source", "audio", "--wait", "30"});
    ASSERT_TRUE(p.waitForOutput("\"event\":\"connected\"", 120)) << p.stdoutText << p.stderrText << shairport.text();
    ASSERT_TRUE(p.waitForOutput("\"event\":\"status\"", 30)) << p.stdoutText;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 130) << p.stdoutText << p.stderrText;
    EXPECT_NE(p.stdoutText.find("\"event\":\"disconnected\""), std::string::npos) << p.stdoutText;
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(shairport.text(), "TEARDOWN") > teardowns; }, 20))
        << p.stderrText << shairport.text();
}

// A Cast receiver published through Avahi under its friendly name: mvcli
// finds it, launches the media receiver, LOADs the file (which the receiver
// reads), ends after five seconds with 0; a second run stopped by SIGINT ends
// with 130 and sends STOP.
TEST_F(MVCLIConnect, ByNameToACastReceiverPlaysTheFileThenSigintStops) {
    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    const std::string clip = MakeClip(dir.file("clip.mp4"));
    ASSERT_FALSE(clip.empty());
    casttest::ScriptedCastReceiver receiver(g_npmPrefix, "cast_media_receiver.js", dir);
    const uint16_t port = receiver.waitListening();
    ASSERT_NE(port, 0);
    Child published({"avahi-publish", "-s", "MV-CLI-Cast-1", "_googlecast._tcp", std::to_string(port),
                     "id=0123456789abcdef0123456789abcdef", "fn=MV CLI TV", "md=Chromecast"});
    ASSERT_TRUE(AvahiResolves("_googlecast._tcp", "MV-CLI-Cast-1"));
    auto message = [](const char *type) {
        return [type](const casttest::Event &e) {
            return e.at("event") == "message" && e.count("data") &&
                   e.at("data").find(std::string("\"type\":\"") + type + "\"") != std::string::npos;
        };
    };
    const std::vector<std::string> connect = {"--json", "--config-dir", config(), "connect", "MV CLI TV",
                                              "--source", "media", clip, "--wait", "30"};
    {
        std::vector<std::string> args = connect;
        args.insert(args.end(), {"--for", "5"});
        Process p(args);
        ASSERT_EQ(p.wait(180), 0) << p.stdoutText << p.stderrText;
        ExpectConnectedStatusDisconnected(p.stdoutText);
        EXPECT_EQ(p.stderrText, "") << "a run that worked";
        // Sent before the run ended; the receiver's output may come a little later.
        EXPECT_GE(receiver.waitFor(message("LAUNCH"), 0, 10), 0);
        EXPECT_GE(receiver.waitFor(message("LOAD"), 0, 10), 0) << p.stderrText;
    }
    const size_t from = receiver.count();
    Process p(connect);
    ASSERT_TRUE(p.waitForOutput("\"event\":\"connected\"", 120)) << p.stdoutText << p.stderrText;
    ASSERT_GE(receiver.waitFor(message("LOAD"), from, 60), 0) << p.stdoutText << p.stderrText;
    // Playing once the receiver read the stream and answered the LOAD.
    ASSERT_GE(receiver.waitFor([](const casttest::Event &e) { return e.at("event") == "probe"; }, from, 60), 0);
    const size_t beforeStop = receiver.count();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 130) << p.stdoutText << p.stderrText;
    EXPECT_NE(p.stdoutText.find("\"event\":\"disconnected\""), std::string::npos) << p.stdoutText;
    EXPECT_GE(receiver.waitFor(message("STOP"), beforeStop, 20), 0) << p.stderrText;
}

// A receiver given by Pin Link code with nothing listening at its address
// fails, and the run ends with 3 and the reason, whatever its kind.
TEST_F(MVCLIConnect, NothingListeningAtACodeEndsWithThree) {
    casttest::TempDir dir;
    const std::string clip = MakeClip(dir.file("clip.mp4"));
    ASSERT_FALSE(clip.empty());
    for (const char *code : {"#127.0.0.2", "@127.0.0.2"}) {
        Process p({"--json", "--config-dir", config(), "connect", code, "--source", "media", clip});
        EXPECT_EQ(p.wait(120), 3) << code << "\n" << p.stdoutText << p.stderrText;
        const std::string failed = LineOf(p.stdoutText, "failed");
        EXPECT_EQ(Field(failed, "message").rfind("\"could not connect to 127.0.0.2", 0), 0u)
            << code << "\n" << p.stdoutText;
        EXPECT_EQ(Field(failed, "error_type"), "4") << code << "\n" << p.stdoutText;
        EXPECT_EQ(LineOf(p.stdoutText, "connected"), "") << p.stdoutText;
    }
}

// Two speakers, one of which never answers: the other plays for the time
// asked, and the run still ends with 3.
TEST_F(MVCLIConnect, OneOfTwoReceiversFailingFailsTheRun) {
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    Shairport shairport(folder.path, nullptr, 5123, 6350);
    ASSERT_TRUE(WaitForPeerPort(5123, 30));
    Process p({"--json", "--config-dir", config(), "connect", "127.0.0.1:5123", "127.0.0.2:5124", "--source", "audio",
               "--for", "4"});
    EXPECT_EQ(p.wait(180), 3) << p.stdoutText << p.stderrText << shairport.text();
    EXPECT_EQ(Field(LineOf(p.stdoutText, "connected"), "address"), "\"127.0.0.1\"") << p.stdoutText;
    EXPECT_EQ(Field(LineOf(p.stdoutText, "failed"), "address"), "\"127.0.0.2\"") << p.stdoutText;
}

// A password on a descriptor that the receiver refuses: given once, then the
// run ends with 3 instead of offering it again.
TEST_F(MVCLIConnect, RefusedPasswordFromADescriptorEndsTheRun) {
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    Shairport shairport(folder.path, "Corvid-7-Lantern");
    ASSERT_TRUE(WaitForPeerPort(5000, 30));
    const std::string wrong = "Wren-2-Harbour\n";
    Process p({"--json", "--config-dir", config(), "connect", "127.0.0.1", "--source", "audio", "--password-fd", "3"},
              &wrong);
    EXPECT_EQ(p.wait(120), 3) << p.stdoutText << p.stderrText << shairport.text();
    EXPECT_LE(Occurrences(p.stdoutText, "\"event\":\"password-asked\""), 2u) << p.stdoutText;
    EXPECT_NE(LineOf(p.stdoutText, "failed"), "") << p.stdoutText;
    EXPECT_EQ(LineOf(p.stdoutText, "connected"), "") << p.stdoutText;
}

namespace {

// The lines of mvcli's standard output that report a failure, text or JSON.
std::vector<std::string> FailureLines(const std::string &out) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("failed: ", 0) == 0 || Field(line, "event") == "\"failed\"") found.push_back(line);
    return found;
}

// A receiver that went away while it played: the run ends with 3 soon after,
// with one line that says what happened (not that it could never be reached)
// and nothing on standard error.
void ExpectEndedByTheReceiver(Process &p, const std::string &said, const std::string &context) {
    ASSERT_EQ(p.wait(20), 3) << "the run did not end with 3 within 20 s\n" << p.stdoutText << p.stderrText << context;
    std::vector<std::string> failures = FailureLines(p.stdoutText);
    ASSERT_EQ(failures.size(), 1u) << p.stdoutText;
    EXPECT_NE(failures[0].find(said), std::string::npos) << failures[0];
    EXPECT_EQ(failures[0].find("could not connect"), std::string::npos) << failures[0];
    EXPECT_EQ(failures[0].find("check the address"), std::string::npos) << failures[0];
    EXPECT_EQ(p.stderrText, "");
}

}  // namespace

namespace {

// The lines of mvcli's text output that start with `prefix` and name `address`.
std::vector<std::string> LinesFor(const std::string &out, const std::string &prefix, const std::string &address) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0 && line.find("address=" + address + " ") != std::string::npos)
            found.push_back(line);
    return found;
}

}  // namespace

// The sound server restarts during an audio run to shairport-sync and the
// local output "Headphones" (a crash, an update): the receiver keeps the
// session on silence meanwhile, then plays what the restarted server plays,
// and so do the headphones when the restarted server has them; mvcli says
// once that the server went away and once that it is back, and the status
// lines say what plays. Headphones the restarted server lacks end with one
// line that says so, while shairport-sync plays on, and the run ends with 3.
// A restarted server that will not make the Mirrovane sink is said to be back
// without it, and why; the run goes on with silence. Each run leaves the
// restarted server as it found it (the sink it made there gone, the default
// output given back).
TEST_F(MVCLIConnect, AudioRunGoesOnAcrossARestartOfTheSoundServer) {
    const std::vector<std::string> sinks = {
        "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
        "module-null-sink sink_name=headphones sink_properties=device.description=Headphones"};
    struct Case {
        const char *what;
        std::vector<std::string> restarted;
        bool headphonesBack;
        bool sinkMade;
    } cases[] = {
        {"the same sinks", sinks, true, true},
        {"no headphones", {sinks[0]}, false, true},
        {"no modules loaded for clients", {sinks[0], sinks[1], "--disallow-module-loading"}, true, false},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = folder.path + "/" + std::to_string(round++);
        std::filesystem::create_directories(dir);
        PulseTestServer pulse(sinks);
        ASSERT_TRUE(pulse.ok());
        const std::string before = SoundServerState();
        ASSERT_EQ(before.find("Mirrovane"), std::string::npos) << before;
        const std::string tone = pulse.MakeTone(1000, 60.0, 0.5);
        Shairport shairport(dir);
        ASSERT_TRUE(WaitForPeerPort(5000, 30));
        Process p({"--config-dir", config(), "connect", "127.0.0.1:5000", "Headphones", "--source", "audio", "--for",
                   "30"});
        ASSERT_TRUE(WaitUntil(
            [&] {
                p.pump(100);
                return !LinesFor(p.stdoutText, "status:", "Headphones").empty() &&
                       !LinesFor(p.stdoutText, "status:", "127.0.0.1").empty();
            },
            60))
            << p.stdoutText << p.stderrText << shairport.text();

        ASSERT_TRUE(pulse.Kill());
        ASSERT_TRUE(p.waitForError("the sound server went away", 30)) << p.stderrText;
        ASSERT_TRUE(pulse.StartAgain(c.restarted));
        ASSERT_TRUE(p.waitForError("the sound server is back", 30)) << p.stderrText;
        const size_t atTheReturn = p.stdoutText.size();
        // What the restarted server plays reaches the receiver (and the
        // headphones, when they are there).
        Child player({"paplay", "--latency-msec=20", tone});
        if (!c.sinkMade) {
            EXPECT_EQ(p.wait(120), 0) << p.stdoutText << p.stderrText << shairport.text();
            EXPECT_EQ(p.stdoutText.find("failed"), std::string::npos) << p.stdoutText;
            // The server's own words for the refusal close the reason.
            const std::string said = "mvcli: the sound server went away; sending silence until it is back\n"
                                     "mvcli: the sound server is back, but the Mirrovane sink could not be made there "
                                     "(the sound server refused to load module-null-sink: ";
            EXPECT_EQ(p.stderrText.substr(0, said.size()), said) << p.stderrText;
            EXPECT_EQ(Occurrences(p.stderrText, "\n"), 2u) << p.stderrText;
            EXPECT_NE(p.stderrText.find("); sending silence\n"), std::string::npos) << p.stderrText;
            EXPECT_EQ(SoundServerState(), before);
            continue;
        }
        if (c.headphonesBack) {
            const std::string heard = dir + "/headphones.f32";
            Shell("timeout 4 parec --latency-msec=20 -d headphones.monitor --format=float32le --rate=44100 "
                  "--channels=2 " + Quoted(heard));
            EXPECT_NEAR(HeardToneFrequencyOfFloat(heard), 1000.0, 20.0) << "the headphones did not play it";
            EXPECT_EQ(p.wait(120), 0) << p.stdoutText << p.stderrText << shairport.text();
            EXPECT_EQ(p.stdoutText.find("failed"), std::string::npos) << p.stdoutText;
            for (const std::string &line : LinesFor(p.stdoutText.substr(atTheReturn), "status:", "Headphones"))
                EXPECT_NE(line.find(" state=audio"), std::string::npos) << line;
            EXPECT_FALSE(LinesFor(p.stdoutText.substr(atTheReturn), "status:", "Headphones").empty()) << p.stdoutText;
        } else {
            ASSERT_TRUE(p.waitForOutput("failed: ", 60)) << p.stdoutText << p.stderrText;
            EXPECT_EQ(p.wait(120), 3) << p.stdoutText << p.stderrText << shairport.text();
            std::vector<std::string> failures = FailureLines(p.stdoutText);
            ASSERT_EQ(failures.size(), 1u) << p.stdoutText;
            EXPECT_NE(failures[0].find("Headphones is no longer an output of the sound server"), std::string::npos)
                << p.stdoutText;
            // Nothing says the headphones play once they ended; the receiver
            // goes on to the end.
            const size_t atTheFailure = p.stdoutText.find("failed: ");
            EXPECT_TRUE(LinesFor(p.stdoutText.substr(atTheFailure), "status:", "Headphones").empty()) << p.stdoutText;
            EXPECT_FALSE(LinesFor(p.stdoutText.substr(atTheFailure), "status:", "127.0.0.1").empty()) << p.stdoutText;
        }
        EXPECT_EQ(p.stderrText,
                  "mvcli: the sound server went away; sending silence until it is back\n"
                  "mvcli: the sound server is back; sending the system's audio again\n");
        EXPECT_NEAR(HeardToneFrequency(shairport.pcm), 1000.0, 20.0) << shairport.pcm;
        // Each receiver's own audio rate: shairport-sync's encoder's (the
        // tone's ALAC), none for the headphones, which play the recording.
        for (const std::string &line : LinesFor(p.stdoutText, "status:", "Headphones"))
            EXPECT_EQ(line.find(" kbps="), std::string::npos) << line;
        double kbps = 0.0;
        for (const std::string &line : LinesFor(p.stdoutText, "status:", "127.0.0.1"))
            if (size_t at = line.find(" kbps="); at != std::string::npos)
                kbps = std::max(kbps, std::atof(line.c_str() + at + 6));
        EXPECT_GT(kbps, 100.0) << p.stdoutText;
        std::string expected = before;
        if (!c.headphonesBack) expected = "speakers\ndefault=speakers";
        EXPECT_EQ(SoundServerState(), expected);
    }
}

// Receivers given by address or code that go away mid-run, as a user sees
// it: shairport-sync killed while the system's audio plays to it, a Cast
// receiver's process ending, and a Cast receiver whose player is closed on
// the TV (the application gone from its status, its connection closed). Each
// ends the run with one line that says so; the sound server is left as it
// was found (the sink mvcli made for the audio run gone, the default output
// given back).
TEST_F(MVCLIConnect, AReceiverThatGoesAwayEndsTheRunSayingSo) {
    PulseTestServer pulse({"module-null-sink sink_name=speakers", "module-null-sink sink_name=headphones"});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink headphones");
    const std::string before = SoundServerState();
    ASSERT_EQ(before.find("Mirrovane"), std::string::npos) << before;
    {
        SCOPED_TRACE("shairport-sync killed");
        Shairport shairport(folder.path);
        ASSERT_TRUE(WaitForPeerPort(5000, 30));
        Process p({"--config-dir", config(), "connect", "127.0.0.1", "--source", "audio"});
        ASSERT_TRUE(p.waitForOutput("state=audio", 60)) << p.stdoutText << p.stderrText << shairport.text();
        kill(shairport.peer.pid, SIGKILL);
        ExpectEndedByTheReceiver(p, "ended the connection", shairport.text());
        EXPECT_EQ(SoundServerState(), before);
    }

    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    casttest::TempDir dir;
    ASSERT_TRUE(casttest::makeCertificate(dir));
    const std::string clip = MakeClip(dir.file("clip.mp4"));
    ASSERT_FALSE(clip.empty());
    const char *const kReceiverNS = "urn:x-cast:com.google.cast.receiver";
    const char *const kConnectionNS = "urn:x-cast:com.google.cast.tp.connection";
    auto send = [](casttest::ScriptedCastReceiver &r, const char *src, const char *dst, const char *ns,
                   const std::string &data) {
        r.send("{\"cmd\":\"send\",\"src\":\"" + std::string(src) + "\",\"dst\":\"" + dst + "\",\"ns\":\"" + ns +
               "\",\"data\":" + casttest::jsonQuote(data) + "}");
    };
    struct Case {
        const char *what;
        std::function<void(casttest::ScriptedCastReceiver &)> goAway;
    } cases[] = {
        {"the Cast receiver ends", [](casttest::ScriptedCastReceiver &r) { r.signal(SIGTERM); }},
        // What a TV says when its player is closed there: the receiver's status
        // no longer lists the application, whose connection closes.
        {"the player is closed on the TV",
         [&](casttest::ScriptedCastReceiver &r) {
             send(r, "receiver-0", "*", kReceiverNS,
                  "{\"type\":\"RECEIVER_STATUS\",\"requestId\":0,\"status\":{\"applications\":[]}}");
             send(r, "media-1", "sender-0", kConnectionNS, "{\"type\":\"CLOSE\"}");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // On the Cast port a code without one names.
        casttest::ScriptedCastReceiver receiver(g_npmPrefix, "cast_media_receiver.js", dir, 8009);
        ASSERT_EQ(receiver.waitListening(), 8009);
        Process p({"--json", "--config-dir", config(), "connect", "#127.0.0.1", "--source", "media", clip});
        ASSERT_TRUE(p.waitForOutput("\"playback\":\"playing\"", 120)) << p.stdoutText << p.stderrText;
        c.goAway(receiver);
        ExpectEndedByTheReceiver(p, "stopped playing", "");
        // The JSON form keeps its fields.
        const std::string failed = LineOf(p.stdoutText, "failed");
        EXPECT_EQ(Field(failed, "address"), "\"127.0.0.1\"") << failed;
        EXPECT_FALSE(Field(failed, "name").empty()) << failed;
        EXPECT_FALSE(Field(failed, "error_type").empty()) << failed;
        EXPECT_EQ(SoundServerState(), before);
    }
}

// The sound server refuses to record the Mirrovane sink (its streams are
// full; PipeWire refuses the same way while its session manager is not
// running): an audio run to shairport-sync prints one failure line that says
// the system's audio could not be recorded, and why, ends with 3, and leaves
// the sound server's sinks and default output as it found them.
TEST_F(MVCLIConnect, ARecordingTheServerRefusesEndsTheRunSayingWhy)
{
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    const std::string before = SoundServerState();
    SourceFiller filler("Mirrovane.monitor");
    ASSERT_TRUE(filler.full) << "the Mirrovane sink's monitor could not be filled";
    Shairport shairport(folder.path);
    ASSERT_TRUE(WaitForPeerPort(5000, 30));
    Process p({"--config-dir", config(), "connect", "127.0.0.1:5000", "--source", "audio", "--for", "20"});
    EXPECT_EQ(p.wait(120), 3) << p.stdoutText << p.stderrText << shairport.text();
    std::vector<std::string> failures = FailureLines(p.stdoutText);
    ASSERT_EQ(failures.size(), 1u) << p.stdoutText;
    EXPECT_EQ(failures[0].rfind("failed: the system's audio could not be recorded for ", 0), 0u)
        << failures[0];
    EXPECT_NE(
        failures[0].find("(127.0.0.1): the sound server did not record Mirrovane.monitor (Too large); check "
                         "the sound server"),
        std::string::npos)
        << failures[0];
    EXPECT_EQ(p.stderrText, "");
    EXPECT_EQ(SoundServerState(), before);
}

// PipeWire without its session manager (after it crashed, or where it is
// masked) takes the sink but never starts a recording. An audio run to
// shairport-sync prints one failure line that names the system's audio and
// why, ends with 3 by itself, before its --for ends and before the receiver
// gives up on the silence (shairport-sync after 20 s: a run of 60 s would
// then be told that the receiver ended the connection), and leaves the sound
// server's sinks and default output as it found them.
TEST_F(MVCLIConnect, ARecordingPipeWireNeverStartsEndsTheRunSayingWhy)
{
    struct Case {
        const char *what;
        std::vector<std::string> forSeconds;
    } cases[] = {{"--for 20", {"--for", "20"}}, {"--for 60", {"--for", "60"}}, {"without --for", {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PulseTestServer pipeWire(PulseTestServer::PipeWire::kWithoutSessionManager);
        ASSERT_TRUE(pipeWire.ok()) << "no PipeWire";
        ASSERT_TRUE(pipeWire.MakeSink("speakers", "Speakers"));
        const std::string before = SoundServerState();
        Shairport shairport(folder.path);
        ASSERT_TRUE(WaitForPeerPort(5000, 30));
        std::vector<std::string> arguments = {"--config-dir", config(), "connect", "127.0.0.1:5000",
                                              "--source", "audio"};
        arguments.insert(arguments.end(), c.forSeconds.begin(), c.forSeconds.end());
        Process p(arguments);
        ASSERT_EQ(p.wait(120), 3) << "the run did not end by itself with 3\n"
                                  << p.stdoutText << p.stderrText << shairport.text();
        std::vector<std::string> failures = FailureLines(p.stdoutText);
        ASSERT_EQ(failures.size(), 1u) << p.stdoutText;
        EXPECT_EQ(failures[0].rfind("failed: the system's audio could not be recorded for ", 0), 0u)
            << failures[0];
        EXPECT_NE(failures[0].find("(127.0.0.1): the sound server did not start recording Mirrovane.monitor "
                                   "within 8 s; PipeWire's session manager (such as WirePlumber) may not be "
                                   "running; check the sound server, then connect again"),
                  std::string::npos)
            << failures[0];
        // Ended by the failure, not by the receiver giving up on the silence.
        EXPECT_EQ(shairport.text().find("Too long a silence"), std::string::npos) << shairport.text();
        EXPECT_EQ(p.stderrText, "");
        EXPECT_EQ(SoundServerState(), before);
    }
}

// A stop that takes too long because the sound server hangs: mvcli ends with
// 130 all the same, and its line says that the sink this run made is left in
// the sound server (with the module that takes it away) and that the default
// output may still be that sink. Both are so once the server answers again,
// and the module named takes the sink away.
TEST_F(MVCLIConnect, AForcedEndSaysWhatItLeftInTheSoundServer)
{
    PulseTestServer pulse({kSinks[0]});
    ASSERT_TRUE(pulse.ok());
    const std::string before = SoundServerState();
    ASSERT_EQ(before.find("Mirrovane"), std::string::npos) << before;
    Shairport shairport(folder.path);
    ASSERT_TRUE(WaitForPeerPort(5000, 30));
    Process p({"--config-dir", config(), "connect", "127.0.0.1:5000", "--source", "audio"});
    ASSERT_TRUE(p.waitForOutput("state=audio", 60)) << p.stdoutText << p.stderrText << shairport.text();
    ASSERT_TRUE(pulse.Hang(true));
    p.signal(SIGINT);
    const int code = p.wait(60);
    ASSERT_TRUE(pulse.Hang(false));
    EXPECT_EQ(code, 130) << p.stdoutText << p.stderrText;
    const std::string said =
        "mvcli: stopping took too long, ending now; the Mirrovane sink this run made is left in "
        "the sound server (module ";
    ASSERT_EQ(p.stderrText.rfind(said, 0), 0u) << p.stderrText;
    EXPECT_EQ(Occurrences(p.stderrText, "\n"), 1u) << p.stderrText;
    const std::string module =
        p.stderrText.substr(said.size(), p.stderrText.find(')', said.size()) - said.size());
    EXPECT_NE(
        p.stderrText.find(") until the server restarts: pactl unload-module " + module + " takes it away"),
        std::string::npos)
        << p.stderrText;
    EXPECT_NE(p.stderrText.find(", and the default output may still be the Mirrovane sink"),
              std::string::npos)
        << p.stderrText;
    EXPECT_EQ(SoundServerState(), "speakers\nMirrovane\ndefault=Mirrovane");
    Shell("pactl unload-module " + module);
    Shell("pactl set-default-sink speakers");
    EXPECT_EQ(SoundServerState(), before);
}
