// `mvcli remote serve` in a tmux pane inside the private test network: our
// remote-control client connects, the pairing prompt names its address, the
// code the client shows is typed at the pane, the remote comes up and its
// commands are reported by name; Ctrl-C ends the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "mvcli/mvcli_process.h"
#include "remote/EPRemoteClient.h"
#include "test-env/private_network.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::string Read(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MVCLIRemote, ServePairsByTheCodeTypedAtTheTerminal) {
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private test network (root)";
    const char *program = std::getenv("MVCLI_PROGRAM");
    ASSERT_NE(program, nullptr);
    char folder[] = "/tmp/mv-cli-remote-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder, out = dir + "/out";
    auto terminal = std::make_unique<mvcli_test::Terminal>(dir);
    auto both = [&] { return "out:\n" + Read(out) + "err:\n" + Read(dir + "/err"); };
    // The client keeps its own identity apart from the program's stores.
    setenv("MIRROVANE_CONFIG_DIR", (dir + "/phone").c_str(), 1);
    const std::string command = std::string(program) + " --config-dir " + dir + "/engine remote serve >" + out +
                                " 2>" + dir + "/err; echo exit=$? >>" + out + "; sleep 30";
    ASSERT_TRUE(terminal->start(command, 200, 50));
    ASSERT_TRUE(WaitUntil([&] { return Read(out).find("remote-serving") != std::string::npos; })) << both();

    EPRemoteClient *client = EPRemoteClientCreateWithStoreName("com.tarnwick.test-phone");
    TWString *name = TWStringWithCString("Pane Phone", 0);
    EPRemoteSetRemoteName(client, name);
    TWObjectRelease(name);
    ASSERT_EQ(EPRemoteClientConnectToRemote(client, "127.0.0.1", 7400), 0) << both();
    ASSERT_TRUE(WaitUntil([&] { return Read(out).find("remote-pairing:") != std::string::npos; })) << both();
    EXPECT_NE(Read(out).find("address=127.0.0.1"), std::string::npos) << both();
    TWString *code = EPRemoteClientGetPairCode(client);
    ASSERT_NE(code, nullptr);
    terminal->type(TWStringCString(code));
    terminal->press("Enter");
    EXPECT_TRUE(WaitUntil([&] { return EPRemoteClientIsAuthorized(client); })) << both();
    EXPECT_TRUE(WaitUntil([&] { return Read(out).find("remote-connected: name=Pane Phone") != std::string::npos; }))
        << both();

    TWNumber *volume = TWNumberWithDoubleValue(-10.0);
    EPRemoteClientSendRemoteCommand(client, "kMVRemoteVolume", volume);
    TWObjectRelease(volume);
    EXPECT_TRUE(WaitUntil([&] { return Read(out).find("remote-command: name=kMVRemoteVolume") != std::string::npos; }))
        << both();
    // A receiver's password sent by the phone: the command is named, its
    // value (the password) never shows.
    const std::string secret = "Osprey-9-Lattice";
    {
        TWDictionary *answer = TWDictionaryWithCapacity(2);
        auto put = [&](const char *key, const std::string &value) {
            TWString *k = TWStringWithCString(key, 0), *v = TWStringWithCString(value.c_str(), 0);
            TWDictionarySetObjectForKey(answer, v, k);
            TWObjectRelease(k);
            TWObjectRelease(v);
        };
        put("address", "127.0.0.9");
        put("pw", secret);
        EPRemoteClientSendRemoteCommand(client, "kMVRemoteDestinationPassword", answer);
        TWObjectRelease(answer);
    }
    EXPECT_TRUE(WaitUntil([&] {
        return Read(out).find("remote-command: name=kMVRemoteDestinationPassword") != std::string::npos;
    })) << both();

    terminal->press("C-c");
    EXPECT_TRUE(WaitUntil([&] { return Read(out).find("exit=") != std::string::npos; })) << both();
    EXPECT_NE(Read(out).find("exit=130"), std::string::npos) << both();
    EXPECT_EQ(both().find(secret), std::string::npos) << both();
    EPRemoteClientDestroy(client);
    unsetenv("MIRROVANE_CONFIG_DIR");
    terminal.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
