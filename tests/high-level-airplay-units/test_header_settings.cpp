// The request-header settings: defaults, setters, and the start-up fill on a
// machine with and without a network interface besides loopback.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "high-level-airplay-units/high-level-airplay-units.h"
#include "twfoundation/twfoundation.h"

namespace {

std::string text(const TWString *s)
{
    return s ? TWStringCString(s) : "(none)";
}

struct Values {
    std::string name, agent, dacp, remote, id, ip;
    bool operator==(const Values &) const = default;
};

Values values(const MVOHTTPHeaderSettings *s)
{
    return {text(MVOHTTPHeaderSettingsGetDeviceName(s)), text(MVOHTTPHeaderSettingsGetUserAgent(s)),
            text(MVOHTTPHeaderSettingsGetDacpID(s)),     text(MVOHTTPHeaderSettingsGetActiveRemote(s)),
            text(MVOHTTPHeaderSettingsGetDeviceID(s)),   text(MVOHTTPHeaderSettingsGetIPAddress(s))};
}

const Values kDefaults{"Mirrovane 3", "MirrovaneM/200.30", "ED9DB8D1A10E0B40",
                       "4720395861",  "0xd44d963ddb42",    "192.168.100.164"};

bool sh(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the body in a child process inside a new network namespace with lo up.
template <typename Body> void inPrivateNetwork(Body body)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        sh("ip link set lo up");
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

TEST(HeaderSettings, DefaultsAndSetters)
{
    MVOHTTPHeaderSettings *s = MVOHTTPHeaderSettingsCreate();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(values(s), kDefaults);

    MVOHTTPHeaderSettingsSetDeviceName(s, "Kitchen PC");
    MVOHTTPHeaderSettingsSetUserAgent(s, "Agent/1");
    TWString *first = TWStringWithCString("0x001122334455", 0);
    TWString *second = TWStringWithCString("0x66778899aabb", 0);
    MVOHTTPHeaderSettingsSetDeviceID(s, first);
    MVOHTTPHeaderSettingsSetDeviceID(s, second); // the first is released
    EXPECT_EQ(TWObjectGetRetainCount(first), 1);
    EXPECT_EQ(TWObjectGetRetainCount(second), 2);
    TWString *ip = TWStringWithCString("10.0.0.7", 0);
    MVOHTTPHeaderSettingsSetIPAddress(s, ip);
    Values expected = kDefaults;
    expected.name = "Kitchen PC";
    expected.agent = "Agent/1";
    expected.id = "0x66778899aabb";
    expected.ip = "10.0.0.7";
    EXPECT_EQ(values(s), expected);

    // A null name leaves the value empty.
    MVOHTTPHeaderSettingsSetDeviceName(s, nullptr);
    EXPECT_EQ(MVOHTTPHeaderSettingsGetDeviceName(s), nullptr);
    MVOHTTPHeaderSettingsDestroy(s);
    EXPECT_EQ(TWObjectGetRetainCount(second), 1);
    TWObjectRelease(first);
    TWObjectRelease(second);
    TWObjectRelease(ip);
}

TEST(HeaderSettings, StartUpFillWithOnlyLoopbackKeepsTheDefaults)
{
    inPrivateNetwork([] {
        MVOHTTPHeaderSettings *s = MVOHTTPHeaderSettingsCreate();
        MVOHTTPHeaderSettingsFillFromThisHost(s);
        char host[256] = {};
        gethostname(host, sizeof(host) - 1);
        Values expected = kDefaults;
        expected.name = host;
        bool ok = values(s) == expected;
        MVOHTTPHeaderSettingsDestroy(s);
        return ok;
    });
}

TEST(HeaderSettings, StartUpFillTakesTheMACAndAddress)
{
    inPrivateNetwork([] {
        if (!sh("ip link add mv0 address 02:11:22:33:44:55 type veth peer name mv1 address "
                "02:66:77:88:99:aa") ||
            !sh("ip link set mv0 up") || !sh("ip link set mv1 up") ||
            !sh("ip addr add 10.9.8.7/24 dev mv0") || !sh("ip route add default via 10.9.8.1 dev mv0"))
            return false;
        MVOHTTPHeaderSettings *s = MVOHTTPHeaderSettingsCreate();
        MVOHTTPHeaderSettingsFillFromThisHost(s);
        Values got = values(s);
        bool ok = got.id == "0x021122334455" && got.ip == "10.9.8.7" && got.dacp == kDefaults.dacp;
        if (!ok) std::fprintf(stderr, "id %s ip %s\n", got.id.c_str(), got.ip.c_str());
        MVOHTTPHeaderSettingsDestroy(s);
        return ok;
    });
}
