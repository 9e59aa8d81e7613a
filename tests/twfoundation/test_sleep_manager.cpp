// The sleep manager against a logind on a private bus (python3-dbusmock's
// logind template), started and ended by the test itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "twfoundation/compatibility/TWSystemSleepManager.h"
#include "twfoundation/logger/TWLog.h"

extern char **environ;
using namespace std::chrono_literals;

namespace {

pid_t spawn(std::vector<std::string> arguments)
{
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void end(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct Inhibitor {
    std::string what, who, why, mode;
};

class PrivateLogind : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char folder[] = "/tmp/mv-logind-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
        std::string socket = dir_ + "/system_bus_socket";
        daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket});
        ASSERT_GT(daemon_, 0);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        setenv("XDG_SESSION_ID", "c1", 1);
        struct stat info {};
        for (int i = 0; i < 500 && stat(socket.c_str(), &info) != 0; i++) std::this_thread::sleep_for(10ms);
        mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
        ASSERT_GT(mock_, 0);
        // The socket file appears at bind(), a moment before the daemon listens.
        int opened = -1;
        for (int i = 0; i < 500 && opened < 0; i++) {
            opened = sd_bus_open_system(&bus_);
            if (opened < 0) std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(opened, 0);
        bool up = false;
        for (int i = 0; i < 1000 && !up; i++) {
            up = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, nullptr, "") >= 0;
            if (!up) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(up) << "the mock logind did not come up";
    }

    void TearDown() override
    {
        sd_bus_flush_close_unref(bus_);
        end(mock_);
        end(daemon_);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        unsetenv("XDG_SESSION_ID");
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::vector<Inhibitor> inhibitors()
    {
        std::vector<Inhibitor> out;
        sd_bus_message *reply = nullptr;
        if (sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, &reply, "") < 0)
            return out;
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
        const char *what, *who, *why, *mode;
        uint32_t uid, pid;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
            out.push_back({what, who, why, mode});
        sd_bus_message_unref(reply);
        return out;
    }

    // The mock notices a dropped lock on its own loop: wait (bounded) for it.
    size_t settledCount(size_t expected)
    {
        size_t count = inhibitors().size();
        for (int i = 0; i < 300 && count != expected; i++) {
            std::this_thread::sleep_for(10ms);
            count = inhibitors().size();
        }
        return count;
    }

    std::string dir_;
    pid_t daemon_ = -1, mock_ = -1;
    sd_bus *bus_ = nullptr;
};

} // namespace

TEST_F(PrivateLogind, OneInhibitorWhileSleepIsDisabled)
{
    TWSystemSleepManager *manager = TWSystemSleepManagerCreate();
    TWSystemSleepManagerDisableSleep(manager, true);
    TWSystemSleepManagerDisableSleep(manager, true);
    EXPECT_TRUE(TWSystemSleepManagerIsSleepDisabled(manager));
    auto held = inhibitors();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "sleep");
    EXPECT_EQ(held[0].why, "Screen Mirroring Active");
    EXPECT_EQ(held[0].mode, "block");

    // Changing the kind while disabled replaces the lock.
    TWSystemSleepManagerSetSleepType(manager, kTWSystemSleepTypeDisplay);
    ASSERT_EQ(settledCount(1), 1u);
    EXPECT_EQ(inhibitors()[0].what, "idle");

    TWSystemSleepManagerDisableSleep(manager, false);
    EXPECT_FALSE(TWSystemSleepManagerIsSleepDisabled(manager));
    EXPECT_EQ(settledCount(0), 0u);

    // A lock still held is released by Destroy.
    TWSystemSleepManagerDisableSleep(manager, true);
    EXPECT_EQ(settledCount(1), 1u);
    TWSystemSleepManagerDestroy(manager);
    EXPECT_EQ(settledCount(0), 0u);
}

TEST_F(PrivateLogind, TwoThreadsToggleWithoutLosingTheLock)
{
    TWSystemSleepManager *manager = TWSystemSleepManagerCreate();
    auto toggle = [manager](bool first) {
        for (int i = 0; i < 20; i++) TWSystemSleepManagerDisableSleep(manager, (i % 2 == 0) == first);
    };
    std::thread a(toggle, true), b(toggle, false);
    a.join();
    b.join();
    TWSystemSleepManagerDisableSleep(manager, true);
    EXPECT_EQ(settledCount(1), 1u);
    TWSystemSleepManagerDisableSleep(manager, false);
    EXPECT_EQ(settledCount(0), 0u);
    TWSystemSleepManagerDestroy(manager);
}

TEST_F(PrivateLogind, SessionQueries)
{
    TWSystemSleepManager *manager = TWSystemSleepManagerCreate();
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceOnConsole(manager)); // no session yet
    ASSERT_GE(sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                                 "AddSession", nullptr, nullptr, "ssusb", "c1", "seat0", uint32_t(getuid()), "tester",
                                 1),
              0);
    EXPECT_TRUE(TWSystemSleepManagerIsDeviceOnConsole(manager));
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceLocked(manager));
    ASSERT_GE(sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                                 "org.freedesktop.login1.Session", "SetLockedHint", nullptr, nullptr, "b", 1),
              0);
    EXPECT_TRUE(TWSystemSleepManagerIsDeviceLocked(manager));
    char *name = TWSystemSleepManagerGetDeviceShortUsername(manager);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, getenv("USER") ? getenv("USER") : name);
    free(name);
    TWSystemSleepManagerDestroy(manager);
}

TEST(TWSystemSleepManager, UnavailableWithoutASystemBus)
{
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mv/bus", 1);
    TWSystemSleepManager *manager = TWSystemSleepManagerCreate();
    TWSystemSleepManagerDisableSleep(manager, true);
    EXPECT_FALSE(TWSystemSleepManagerIsSleepDisabled(manager));
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceLocked(manager));
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceOnConsole(manager));
    EXPECT_FALSE(TWSystemSleepManagerIsDeviceAsleep(manager));
    TWSystemSleepManagerWakeDevice(manager);
    TWSystemSleepManagerDestroy(manager);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

namespace {

// The sleep manager's lines about a missing logind and a failed assertion,
// and every line it writes at Warning or above.
std::atomic<int> g_missingLogindLines{0}, g_failedLines{0}, g_loudLines{0};
void countMissingLogind(TWLogLevel level, const char *, const char *message, void *)
{
    if (message && std::strstr(message, "logind is not available")) g_missingLogindLines++;
    if (message && std::strstr(message, "failed to disable system sleep")) g_failedLines++;
    if (level >= kTWLogLevelWarning) g_loudLines++;
}

} // namespace

// A system bus as Debian configures it (logind activatable through systemd)
// on which neither systemd nor logind runs: asking logind there waits out
// D-Bus's 25-s timeout. The manager, called once per connect, must not: it
// finds logind missing at once, says so once and asks no more.
TEST(TWSystemSleepManager, MissingLogindOnTheSystemBusNeitherWaitsNorIsAskedAgain)
{
    char folder[] = "/tmp/mv-nologind-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder, socket = dir + "/system_bus_socket";
    pid_t daemon = spawn({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile", "--systemd-activation",
                          "--address=unix:path=" + socket});
    ASSERT_GT(daemon, 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    sd_bus *bus = nullptr;
    for (int i = 0; i < 500 && sd_bus_open_system(&bus) < 0; i++) std::this_thread::sleep_for(10ms);
    ASSERT_NE(bus, nullptr) << "the private system bus did not come up";
    sd_bus_flush_close_unref(bus);

    TWLogEnableCallbackOutput(countMissingLogind, nullptr);
    TWLogStart(kTWLogLevelInfo);
    const auto start = std::chrono::steady_clock::now();
    TWSystemSleepManager *manager = TWSystemSleepManagerCreate();
    for (int connect = 0; connect < 3; connect++) {
        TWSystemSleepManagerSetSleepType(manager, connect % 2 ? kTWSystemSleepTypeIdle : kTWSystemSleepTypeDisplay);
        TWSystemSleepManagerDisableSleep(manager, true);
        EXPECT_FALSE(TWSystemSleepManagerIsSleepDisabled(manager));
        EXPECT_FALSE(TWSystemSleepManagerIsDeviceLocked(manager));
        TWSystemSleepManagerDisableSleep(manager, false);
    }
    TWSystemSleepManagerDestroy(manager);
    const auto took = std::chrono::steady_clock::now() - start;
    TWLogEnableCallbackOutput(nullptr, nullptr);
    // Alone this takes milliseconds; one wait for logind alone is 25 s.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(g_missingLogindLines.load(), 1);
    EXPECT_EQ(g_failedLines.load(), 1);
    // The one loud line is the failure itself, at Error; that logind is
    // missing is said at Info.
    EXPECT_EQ(g_loudLines.load(), 1);

    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    end(daemon);
    std::system(("rm -rf '" + dir + "'").c_str());
}
