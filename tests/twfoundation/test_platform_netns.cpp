// The network identity inside a private network namespace made by the test,
// with interfaces chosen to catch the classic mistakes: a name containing
// "lo" that is not loopback, a down interface listed first, a link-local
// address ahead of a routable one, and the default route on a later link.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"

namespace {

std::string take(TWString *string)
{
    std::string out = string ? TWStringCString(string) : "(null)";
    TWStringRelease(string);
    return out;
}

bool sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Waits until a link has its carrier (is running): a veth end gets it only
// a moment after both ends are up.
bool running(const char *name)
{
    for (int i = 0; i < 500; i++) {
        if (sh(std::string("ip -o link show dev ") + name + " | grep -q LOWER_UP")) return true;
        usleep(20 * 1000);
    }
    std::fprintf(stderr, "%s got no carrier within 10 s\n", name);
    return false;
}

// A veth pair with both ends up and running, fixed addresses.
bool pair(const char *name, const char *mac, const char *peer, const char *peerMac)
{
    return sh(std::string("ip link add ") + name + " address " + mac + " type veth peer name " + peer + " address " +
              peerMac) &&
           sh(std::string("ip link set ") + name + " up") && sh(std::string("ip link set ") + peer + " up") &&
           running(name) && running(peer);
}

// Runs the body in a child process inside a new network namespace.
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
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool check(const std::string &got, const std::string &expected, const char *what)
{
    if (got == expected) return true;
    std::fprintf(stderr, "%s: got %s, expected %s\n", what, got.c_str(), expected.c_str());
    return false;
}

} // namespace

TEST(TWPlatformNetwork, IdentityInAPrivateNamespace)
{
    inPrivateNetwork([] {
        bool ok = true;
        // Only loopback: no address, no identity.
        ok &= check(take(GetIPAddress()), "(null)", "loopback only");
        ok &= check(take(GetMacAddress(1)), "(null)", "loopback only mac");

        // A down link listed first, then "wlo1" up with a routable address.
        ok &= sh("ip link add down0 address 02:00:00:00:00:d0 type veth peer name down0p address 02:00:00:00:00:d1");
        ok &= sh("ip addr add 10.1.0.1/24 dev down0");
        ok &= pair("wlo1", "02:00:00:00:00:a0", "wlo1p", "02:00:00:00:00:a1");
        ok &= sh("ip addr add 10.2.0.1/24 dev wlo1");
        ok &= check(take(GetIPAddress()), "10.2.0.1", "wlo1 routable");
        // Without a default route the first running link with a MAC is taken.
        std::string first = if_nametoindex("wlo1") < if_nametoindex("wlo1p") ? "02:00:00:00:00:a0" : "02:00:00:00:00:a1";
        ok &= check(take(GetMacAddress(1)), first, "first running link");

        // wlo1 keeps only a link-local address; eth9, later, has a routable one.
        ok &= sh("ip addr del 10.2.0.1/24 dev wlo1") && sh("ip addr add 169.254.7.7/16 dev wlo1");
        ok &= pair("eth9", "02:00:00:00:00:e0", "eth9p", "02:00:00:00:00:e1");
        ok &= sh("ip addr add 10.3.0.1/24 dev eth9");
        ok &= check(take(GetIPAddress()), "10.3.0.1", "routable over link-local");

        // The default route picks the identity's link, also when another link
        // with a routable address comes first.
        ok &= sh("ip addr add 10.2.0.1/24 dev wlo1");
        ok &= sh("ip route add default via 10.3.0.254 dev eth9");
        ok &= check(take(GetIPAddress()), "10.3.0.1", "default route address");
        ok &= check(take(GetMacAddress(1)), "02:00:00:00:00:e0", "default route mac");
        ok &= check(take(GetMacAddress(2)), "0x0200000000e0", "default route mac, style 2");
        return ok;
    });
}
