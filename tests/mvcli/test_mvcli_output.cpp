// What a person reads from mvcli, inside the private network (D-Bus and Avahi,
// but no logind, Bluetooth adapter or sound server, and only loopback): a run
// that works says no error, a receiver that refuses is one failure line, and
// `list` says why it lists nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mvcli/mvcli_process.h"
#include "test-env/private_network.h"

using namespace mvcli_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

class MVCLIOutput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network"; }
    TempFolder folder;
    std::string config() const { return folder.path + "/config"; }
};

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The log lines of a level ('E', 'W', 'I'...) on mvcli's standard error.
std::vector<std::string> LogLines(const std::string &text, char level) {
    std::vector<std::string> found;
    const std::string mark = std::string("mvcli [") + level + "]";
    for (const std::string &line : Lines(text))
        if (line.rfind(mark, 0) == 0) found.push_back(line);
    return found;
}

// The thread of the process that has this name, or -1.
pid_t ThreadNamed(pid_t pid, const std::string &name) {
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) return pid_t(std::stoi(entry.path().filename().string()));
    }
    return -1;
}

// Holds one thread of a child stopped while it lives: ptrace's interrupt
// stops that thread alone, the others run on.
struct HeldThread {
    pid_t tid;
    bool held = false;
    explicit HeldThread(pid_t thread) : tid(thread) {
        int status = 0;
        held = tid > 0 && ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 &&
               ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && waitpid(tid, &status, __WALL) == tid;
    }
    ~HeldThread() {
        if (tid > 0) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
};

// The log (-v) of a loopback run whose pipeline thread of that name is held
// once frames flow, until the log says `until`; the run is then stopped.
std::string RunWithThreadHeld(const std::string &config, const std::string &thread, const std::string &until) {
    Process p({"-v", "--config-dir", config, "--for", "120"});
    if (!p.waitForOutput("state=streaming", 120)) return "(no frames flowed)\n" + p.stdoutText + p.stderrText;
    {
        HeldThread held(ThreadNamed(p.pid, thread));
        if (!held.held) return "(the thread " + thread + " could not be held)\n" + p.stderrText;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (p.stderrText.find(until) == std::string::npos && std::chrono::steady_clock::now() < end)
            if (!p.pump(200)) break;
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 130) << thread << "\n" << p.stderrText;
    return p.stderrText;
}

// An environment variable set for the programs started while it lives.
struct ScopedEnv {
    std::string name;
    ScopedEnv(const char *n, const std::string &value) : name(n) { setenv(n, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

}  // namespace

// The loopback run works here, with logind, Bluetooth and a MAC address
// missing: nothing is said on standard error. -v shows the log.
TEST_F(MVCLIOutput, ASuccessfulRunSaysNoErrorAndVerboseShowsTheLog) {
    Process quiet({"--config-dir", config()});
    ASSERT_EQ(quiet.wait(), 0) << quiet.stdoutText << quiet.stderrText;
    EXPECT_NE(quiet.stdoutText.find("result: frames_received="), std::string::npos) << quiet.stdoutText;
    EXPECT_EQ(quiet.stderrText, "");

    // The engine's log as it is, each line at its own level (the sessions
    // closing at the end among them).
    Process verbose({"-v", "--config-dir", config()});
    ASSERT_EQ(verbose.wait(), 0) << verbose.stdoutText << verbose.stderrText;
    // What the quiet run left out is there, said once.
    std::vector<std::string> info = LogLines(verbose.stderrText, 'I');
    EXPECT_FALSE(info.empty()) << verbose.stderrText;
    size_t logind = 0;
    for (const std::string &line : info) logind += line.find("logind is not available") != std::string::npos;
    EXPECT_EQ(logind, 1u) << verbose.stderrText;
}

// Nothing listens at the address: one line says what failed and what to try,
// in the program's words; the JSON form keeps the fields.
TEST_F(MVCLIOutput, ARefusedConnectIsOneFailureLine) {
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"--config-dir", config(), "connect", "127.0.0.1", "--source", "testpattern"};
        if (json) args.insert(args.begin(), "--json");
        Process p(args);
        EXPECT_EQ(p.wait(), 3) << p.stdoutText << p.stderrText;
        EXPECT_EQ(p.stderrText, "") << "json " << json;
        // A connect still trying when the status tick comes (a busy machine)
        // shows its "connecting" state: those lines are not failures.
        std::vector<std::string> lines;
        for (const std::string &line : Lines(p.stdoutText))
            if (line.rfind("status:", 0) != 0 && Field(line, "event") != "\"status\"") lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u) << p.stdoutText;
        const std::string &failed = lines[1];
        EXPECT_EQ(failed.find("Would you like"), std::string::npos) << failed;
        EXPECT_NE(failed.find("could not connect to 127.0.0.1"), std::string::npos) << failed;
        EXPECT_NE(failed.find("check the address"), std::string::npos) << failed;
        if (json) {
            EXPECT_EQ(Field(failed, "event"), "\"failed\"") << failed;
            EXPECT_EQ(Field(failed, "address"), "\"127.0.0.1\"") << failed;
            EXPECT_EQ(Field(failed, "name"), "\"127.0.0.1\"") << failed;
            EXPECT_FALSE(Field(failed, "error_type").empty()) << failed;
        } else {
            EXPECT_EQ(failed.rfind("failed: could not connect", 0), 0u) << failed;
        }
    }
}

// `list` with no system bus, with a bus but no Avahi daemon, and with Avahi
// but nothing published: each says why nothing is listed and exits with its
// code (3: discovery unavailable, 2: nothing answered). A receiver named to
// `connect` is looked for the same way and says the same.
TEST_F(MVCLIOutput, ListSaysWhyItListsNothing) {
    // A bus of its own that no Avahi daemon serves.
    const std::string bus = folder.path + "/bus";
    pid_t daemon = fork();
    if (daemon == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               ("--address=unix:path=" + bus).c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 500 && access(bus.c_str(), F_OK) != 0; i++) usleep(10 * 1000);
    ASSERT_EQ(access(bus.c_str(), F_OK), 0) << "the bus without Avahi did not start";

    struct Case {
        const char *what;
        std::string systemBus;  // "" leaves the private network's bus with its Avahi
        int code;
        std::string said;
    } cases[] = {
        {"no system bus", "unix:path=" + folder.path + "/absent", 3, "there is no system bus"},
        {"no Avahi daemon", "unix:path=" + bus, 3, "(avahi-daemon) is not running"},
        {"nothing published", "", 2, "no receiver answered within 1 s"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ScopedEnv> env;
        if (!c.systemBus.empty()) env = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", c.systemBus);
        Process p({"--config-dir", config(), "list", "--wait", "1"});
        EXPECT_EQ(p.wait(), c.code) << c.what << "\n" << p.stderrText;
        EXPECT_EQ(p.stdoutText, "") << c.what;
        std::vector<std::string> lines = Lines(p.stderrText);
        ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << p.stderrText;
        EXPECT_NE(lines[0].find(c.said), std::string::npos) << c.what << "\n" << lines[0];
        if (c.code == 3) {
            EXPECT_NE(lines[0].find("mDNS discovery is unavailable"), std::string::npos) << lines[0];
        }
        Process named({"--config-dir", config(), "connect", "Living Room", "--source", "testpattern", "--wait", "1"});
        EXPECT_EQ(named.wait(), c.code) << c.what << "\n" << named.stderrText;
        EXPECT_EQ(named.stdoutText, "") << c.what;
        lines = Lines(named.stderrText);
        ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << named.stderrText;
        EXPECT_NE(lines[0].find("\"Living Room\""), std::string::npos) << lines[0];
        if (c.code == 3) {
            EXPECT_NE(lines[0].find("mDNS discovery is unavailable"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.said), std::string::npos) << c.what << "\n" << lines[0];
        } else {
            EXPECT_NE(lines[0].find("unknown receiver"), std::string::npos) << lines[0];
        }
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
}

// With -v the engine's log shows each line at the level it is logged at in
// the shared code, whatever mvcli shows by default: a failing connection's
// lines are errors and warnings. Two receivers that cannot be reached give
// them: an AirPlay 2 code (its session, and mirroring with no sound server
// to wait for) and a Cast code (its probe and mirroring). A frame dropped
// because the capture's next stage is behind is a warning: a loopback run
// whose scale thread, or encode thread, is held while frames flow drops
// them from the queue in front of it.
TEST_F(MVCLIOutput, TheEngineLogKeepsItsLevels) {
    struct Line {
        const char *run;  // a receiver code to connect, or the pipeline thread held in a loopback run
        const char *text;
        char level;
    } lines[] = {
        {"@127.0.0.2", "SOCKETSET: Connect Error @ ", 'E'},
        {"@127.0.0.2", "HILVLAIRPLAY: APS Closing (disconnect error ", 'E'},
        {"@127.0.0.2", "HILVLAIRPLAY: TWAirPlayClientSession Release: ", 'W'},
        {"@127.0.0.2", "HILVLAIRPLAY: TWAirPlayClientSession Destroy:", 'W'},
        {"@127.0.0.2", "MVMIRROR: AirPlay: Failed exiting thread!", 'W'},
        {"@127.0.0.2", "NETWORKCLIENT: Couldn't Find AirPlay media connection to stop.", 'W'},
        {"#127.0.0.2", "SOCKETSET: RECV failed. Removing socket with tag: ", 'E'},
        {"#127.0.0.2", "SOCKETSET: Socket Err Recv.. ", 'E'},
        {"#127.0.0.2", "MVMIRROR: Cast Mirroring: Failed exiting thread!", 'E'},
        {"Capture Scale", "CAPTURE: Tossing out old pixel buffer from transform queue", 'W'},
        {"Capture Encode", "CAPTURE: Tossing out old pixel buffer from encode queue", 'W'},
    };
    std::map<std::string, std::string> logs;
    for (const Line &l : lines) {
        if (logs.count(l.run)) continue;
        if (l.run[0] != '@' && l.run[0] != '#') {
            logs[l.run] = RunWithThreadHeld(config(), l.run, l.text);
            continue;
        }
        Process p({"-v", "--config-dir", config(), "connect", l.run, "--source", "testpattern"});
        EXPECT_EQ(p.wait(), 3) << l.run << "\n" << p.stdoutText << p.stderrText;
        logs[l.run] = p.stderrText;
    }
    for (const Line &l : lines) {
        size_t found = 0, atLevel = 0;
        for (const std::string &line : Lines(logs[l.run])) {
            if (line.find(l.text) == std::string::npos) continue;
            found++;
            atLevel += line.rfind(std::string("mvcli [") + l.level + "] ", 0) == 0;
        }
        EXPECT_GT(found, 0u) << l.text << " was not logged for " << l.run << ":\n" << logs[l.run];
        EXPECT_EQ(atLevel, found) << l.text << " not at [" << l.level << "]:\n" << logs[l.run];
    }
}
