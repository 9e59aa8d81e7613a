// Connecting by Pin Link code or address inside the private test network: a
// code naming a receiver that discovery lists (announced by avahi-publish)
// connects that receiver and answers NULL; a code that fits no listed
// receiver answers a new record; texts that are no code answer NULL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "controller_test_support.h"
#include "mirrovane-common/MVPinlink.h"
#include "test-env/private_network.h"

using namespace ctrl_test;
using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct Published {
    pid_t pid = -1;
    explicit Published(std::vector<std::string> args) {
        pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
            std::vector<char *> argv{const_cast<char *>("avahi-publish"), const_cast<char *>("-s")};
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("avahi-publish", argv.data());
            _exit(127);
        }
    }
    ~Published() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

std::string Code(int32_t kind) {
    TWString *code = MVPinlinkCreateCodeForAddress("127.0.0.1", kind == 0 ? 2 : kind);
    std::string text = TWStringCString(code);
    TWStringRelease(code);
    return kind == 0 ? text.substr(1) : text;
}

}  // namespace

TEST(ControllerPinlink, KnownReceiversConnectOthersBecomeRecords) {
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    Published cast({"Kitchen-abc", "_googlecast._tcp", "8009", "id=0123456789abcdef", "fn=Kitchen", "md=Chromecast"});
    Published airplay({"Living Room", "_airplay._tcp", "7000", "deviceid=AA:00:00:00:00:01",
                       "features=0x5A7FFFF7,0x1E", "model=AppleTV3,2", "srcvers=220.68"});
    TestController c;
    MVDevice *kitchen = nullptr, *livingRoom = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        if (!kitchen) kitchen = Listed(c, "Kitchen");
        if (!livingRoom) livingRoom = Listed(c, "Living Room");
        return kitchen && livingRoom;
    }));

    // Codes that fit no listed receiver: a new record of the code's kind.
    struct NewRecord {
        int32_t kind;
        const char *protocol;
        int32_t audioPort;
    };
    const NewRecord fresh[] = {
        {1, "AirPlayV1", 47000},  // the AirPlay receiver is past version 200, the Cast one no AirPlay
        {4, "TSP", 55200},        // never matched
        {5, "Mice", 7250},
        {0, "Unknown", 0},
    };
    for (const NewRecord &k : fresh) {
        const std::string code = Code(k.kind);
        MVDevice *d = MVConnectionControllerConnectToDeviceWithCode(c, code.c_str());
        ASSERT_NE(d, nullptr) << code;
        const std::string shown = k.kind ? code.substr(1) : code;
        EXPECT_EQ(std::string(TWStringCString(d->name)), shown + " (" + k.protocol + ")");
        EXPECT_EQ(std::string(TWStringCString(d->address)), "127.0.0.1");
        EXPECT_EQ(d->forcedProtocol, k.kind);
        EXPECT_EQ(d->deviceType, kMVDeviceTypeTyped);
        if (k.audioPort) {
            EXPECT_EQ(d->audioPort, k.audioPort) << code;
        }
        EXPECT_FALSE(MVConnectionControllerIsDeviceActive(c, d)) << "the caller connects a new record";
        MVDeviceRelease(d);
    }
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceActive(c));

    // Texts that are no code, and addresses that make none.
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithCode(c, "#127.0.0.1/x"), nullptr);
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithCode(c, "#127.0.0.1\r\nHost: x"), nullptr);
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithCode(c, nullptr), nullptr);
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithAddress(c, "127.0.0.1", 0), nullptr);
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithAddress(c, "127.0.0.1", 6), nullptr);
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithAddress(c, "127.0.0", 2), nullptr);
    EXPECT_FALSE(MVConnectionControllerIsAnyDeviceActive(c));

    // A code naming a listed receiver connects it at once and answers NULL.
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithCode(c, Code(3).c_str()), nullptr);
    EXPECT_TRUE(MVConnectionControllerIsDeviceActive(c, kitchen));
    EXPECT_FALSE(MVConnectionControllerIsDeviceActive(c, livingRoom));
    EXPECT_EQ(MVConnectionControllerConnectToDeviceWithAddress(c, "127.0.0.1", 2), nullptr);
    EXPECT_TRUE(MVConnectionControllerIsDeviceActive(c, livingRoom));

    MVConnectionControllerDisconnectAllDevices(c);
    MVDeviceRelease(kitchen);
    MVDeviceRelease(livingRoom);
}
