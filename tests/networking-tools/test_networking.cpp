// Interface records, the enumerator (inside a private network with a veth
// pair) and the socket-address helpers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "networking-tools/networking-tools.h"

namespace {

struct LinkLocalCase {
    const char *ipv4;
    const char *ipv6;
    bool linkLocal;
};

TEST(NetworkInterface, LinkLocalIsDecidedByTheAddress)
{
    const LinkLocalCase cases[] = {
        {"169.254.3.4", nullptr, true},
        {nullptr, "fe80::1", true},
        {nullptr, "fe80::1%eth0", true},
        {"192.168.1.2", "fe80::1", false},  // the IPv4 text decides
        {"169.25.1.1", nullptr, false},
        {"169.2.54.1", nullptr, false},
        {"169.254", nullptr, false},         // not an address
        {nullptr, "fe8::1", false},
        {nullptr, "2001:db8::1", false},
        {nullptr, nullptr, false},
    };
    for (const LinkLocalCase &c : cases) {
        TWNetworkInterface *i = TWNetworkInterfaceCreate("en0", c.ipv4, c.ipv6, nullptr, 0);
        EXPECT_EQ(TWNetworkInterfaceIsLinkLocal(i), c.linkLocal) << (c.ipv4 ? c.ipv4 : "-") << " " << (c.ipv6 ? c.ipv6 : "-");
        TWNetworkInterfaceDestroy(i);
    }
}

TEST(NetworkInterface, RecordsCopiesAndFlags)
{
    TWNetworkInterface *i = TWNetworkInterfaceCreate("en1", "10.0.0.2", nullptr, "00:11:22:33:44:55",
                                                     kTWNetworkInterfaceFlagUp | kTWNetworkInterfaceFlagMulticast);
    TWString *display = TWStringWithCString("Wired", 0);
    TWNetworkInterfaceSetDisplayName(i, display);
    TWStringRelease(display);
    TWNetworkInterface *copy = TWNetworkInterfaceCopy(i);
    TWNetworkInterfaceDestroy(i);
    EXPECT_STREQ(TWStringCString(TWNetworkInterfaceGetName(copy)), "en1");
    EXPECT_STREQ(TWStringCString(TWNetworkInterfaceGetDisplayName(copy)), "Wired");
    EXPECT_TRUE(TWNetworkInterfaceHasIPv4Address(copy));
    EXPECT_FALSE(TWNetworkInterfaceHasIPv6Address(copy));
    EXPECT_TRUE(TWNetworkInterfaceHasMACAddress(copy));
    EXPECT_TRUE(TWNetworkInterfaceIsUp(copy));
    EXPECT_TRUE(TWNetworkInterfaceIsMulticast(copy));
    EXPECT_FALSE(TWNetworkInterfaceIsLoopback(copy));
    TWNetworkInterfaceDestroy(copy);
}

static sockaddr_storage V4(const char *text, int port)
{
    sockaddr_storage s{};
    TWNetworkingBuildIPv4Address(text, port, reinterpret_cast<sockaddr_in *>(&s));
    return s;
}

static sockaddr_storage V6(const char *text, int port, uint32_t scope = 0)
{
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    a->sin6_port = htons(uint16_t(port));
    a->sin6_scope_id = scope;
    return s;
}

static const sockaddr *SA(const sockaddr_storage &s) { return reinterpret_cast<const sockaddr *>(&s); }

TEST(Networking, CompareAddresses)
{
    struct Case {
        sockaddr_storage a, b;
        bool sameIP, sameSocket;
    } cases[] = {
        {V4("10.0.0.1", 80), V4("10.0.0.1", 80), true, true},
        {V4("10.0.0.1", 80), V4("10.0.0.1", 81), true, false},
        {V4("10.0.0.1", 80), V4("10.0.0.2", 80), false, false},
        {V6("fe80::1", 80, 1), V6("fe80::1", 80, 2), true, true},  // scope ignored
        {V4("0.0.0.0", 80), V6("::", 80), false, false},            // families never match
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TWNetworkingCompareIPAddresses(SA(c.a), SA(c.b)), c.sameIP);
        EXPECT_EQ(TWNetworkingCompareSocketAddresses(SA(c.a), SA(c.b)), c.sameSocket);
    }
}

TEST(Networking, TextsPortsAndAny)
{
    sockaddr_storage v4 = V4("192.168.7.9", 7000), v6 = V6("2001:db8::5", 443), other{};
    other.ss_family = AF_UNIX;
    TWString *t4 = TWNetworkingIPAddressToString(SA(v4));
    TWString *t6 = TWNetworkingIPAddressToString(SA(v6));
    EXPECT_STREQ(TWStringCString(t4), "192.168.7.9");
    EXPECT_STREQ(TWStringCString(t6), "2001:db8::5");
    TWStringRelease(t4);
    TWStringRelease(t6);
    EXPECT_EQ(TWNetworkingIPAddressToString(SA(other)), nullptr);
    EXPECT_EQ(TWNetworkingSocketAddressPort(SA(v4)), 7000);
    EXPECT_EQ(TWNetworkingSocketAddressPort(SA(v6)), 443);
    EXPECT_EQ(TWNetworkingSocketAddressPort(SA(other)), 0);
    EXPECT_TRUE(TWNetworkingSocketAddressIsAny(SA(V4("0.0.0.0", 1))));
    EXPECT_TRUE(TWNetworkingSocketAddressIsAny(SA(V6("::", 1))));
    EXPECT_FALSE(TWNetworkingSocketAddressIsAny(SA(v4)));

    sockaddr_in built{};
    TWString *bad = TWStringWithCString("10.0.0", 0);
    EXPECT_EQ(TWNetworkingBuildIPv4AddressFromString(bad, 1, &built), 0);
    TWStringRelease(bad);
    const uint8_t mac[6] = {0x0a, 0xbc, 0, 1, 0xff, 0x10};
    TWString *m = TWNetworkingMACAddressToString(mac);
    EXPECT_STREQ(TWStringCString(m), "0A:BC:00:01:FF:10");
    TWStringRelease(m);
}

static void freeInterfaces(TWList *list) { TWListDestroyFull(list, TWInterfaceEnumeratorDestroyNetworkInterface); }

TEST(InterfaceEnumerator, ListsTheInterfacesOfAPrivateNetwork)
{
    // A child in its own network namespace with loopback and a veth pair.
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(90);
        if (std::system("ip link set lo up && ip link add mvA type veth peer name mvB && "
                        "ip link set mvA address 02:00:00:00:00:0a && ip addr add 10.77.0.1/24 dev mvA && "
                        "ip link set mvA up && ip link set mvB up") != 0)
            _exit(91);
        int failures = 0;
        auto check = [&](bool ok, int line = __builtin_LINE()) {
            if (!ok) std::fprintf(stderr, "check failed at line %d\n", line);
            failures += ok ? 0 : 1;
        };
        TWList *all = TWInterfaceEnumeratorGetInterfaces();
        bool sawLo = false, sawA = false;
        for (TWList *n = all; n; n = n->next) {
            auto *i = static_cast<TWNetworkInterface *>(n->data);
            std::string name = TWStringCString(TWNetworkInterfaceGetName(i));
            if (name == "lo") {
                sawLo = true;
                check(TWNetworkInterfaceIsLoopback(i) && TWNetworkInterfaceIsUp(i));
                check(std::strcmp(TWStringCString(TWNetworkInterfaceGetIPv4Address(i)), "127.0.0.1") == 0);
            }
            if (name == "mvA") {
                sawA = true;
                check(!TWNetworkInterfaceIsLoopback(i) && TWNetworkInterfaceIsMulticast(i));
                check(std::strcmp(TWStringCString(TWNetworkInterfaceGetIPv4Address(i)), "10.77.0.1") == 0);
                check(std::strcmp(TWStringCString(TWNetworkInterfaceGetMACAddress(i)), "02:00:00:00:00:0A") == 0);
            }
        }
        check(sawLo && sawA);
        freeInterfaces(all);

        // Look-ups keep the order of the names asked for and skip unknown names.
        TWArray *names = TWArrayWithCStrings("mvB", "nothere", "mvA", nullptr);
        TWList *some = TWInterfaceEnumeratorLookUpAll(names);
        check(TWListCount(some) == 2);
        if (TWListCount(some) == 2) {
            auto *first = static_cast<TWNetworkInterface *>(some->data);
            check(std::strcmp(TWStringCString(TWNetworkInterfaceGetName(first)), "mvB") == 0);
        }
        freeInterfaces(some);
        TWObjectRelease(names);
        TWString *lo = TWStringWithCString("lo", 0);
        TWNetworkInterface *one = TWInterfaceEnumeratorLookUp(lo);
        check(one && TWNetworkInterfaceIsLoopback(one));
        TWNetworkInterfaceDestroy(one);
        TWStringRelease(lo);
        _exit(failures);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
