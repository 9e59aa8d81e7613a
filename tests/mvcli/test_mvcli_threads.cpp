// mvcli's engine while the controller's threads change its receiver records:
// a run to shairport-sync writes its status lines, and the receiver goes away
// in the middle of it. In the ThreadSanitizer build the program runs
// instrumented too (and ends with the sanitizer's exit code at its first
// report), so the engine's reads of the records (the handlers' copies and the
// status line's flags) are checked against the controller's writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "capture/pulse_test_server.h"
#include "mvcli/mvcli_process.h"
#include "test-env/private_network.h"

using namespace mvcli_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

const char *const kSinks[] = {"module-null-sink sink_name=speakers",
                              "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
                              "format=float32le rate=44100 channels=2"};

}  // namespace

// The receiver ends while mvcli streams to it: the run says it failed and
// ends with 3, and no data race was reported on the way.
TEST(MVCLIThreads, ReceiverGoneWhileStatusLinesAreWritten) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    TempFolder folder;
    PulseTestServer pulse({kSinks[0], kSinks[1]});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    auto shairport = std::make_unique<Shairport>(folder.path, nullptr, 5003, 6370);
    ASSERT_TRUE(WaitForPeerPort(5003, 30)) << shairport->text();
    Process p({"--json", "--config-dir", folder.path + "/config", "connect", "127.0.0.1:5003", "--source", "audio"});
    ASSERT_TRUE(p.waitForOutput("\"event\":\"connected\"", 120)) << p.stdoutText << p.stderrText << shairport->text();
    // Two status lines: the records were read while the connection ran.
    ASSERT_TRUE(p.waitForOutput("\"event\":\"status\"", 30)) << p.stdoutText << p.stderrText;
    const size_t first = p.stdoutText.find("\"event\":\"status\"");
    auto twoStatusLines = [&] { return p.stdoutText.find("\"event\":\"status\"", first + 1) != std::string::npos; };
    for (int i = 0; i < 600 && !twoStatusLines(); i++)
        if (!p.pump(100)) break;
    ASSERT_TRUE(twoStatusLines()) << p.stdoutText << p.stderrText;

    StopShairportSync(shairport->peer.pid, SIGKILL);
    shairport->peer.pid = -1;
    EXPECT_EQ(p.wait(120), 3) << p.stdoutText << p.stderrText;
    EXPECT_NE(p.stdoutText.find("\"event\":\"failed\""), std::string::npos) << p.stdoutText;
    EXPECT_EQ(p.stderrText.find("ThreadSanitizer"), std::string::npos) << p.stderrText;
}
