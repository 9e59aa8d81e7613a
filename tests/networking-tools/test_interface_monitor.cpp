// The interface monitor inside the private network (scripts/test-env/netns):
// `ip addr add` and `ip addr del` on a veth link reach the callback through
// rtnetlink; the selection filters and orders the names and keeps notices of
// excluded links away; stopping and destroying work from the callback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "networking-tools/networking-tools.h"
#include "test-env/private_network.h"
#include "twfoundation/twfoundation.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

bool sh(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Counts callbacks and lets the test wait for the next ones.
struct Calls {
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
    std::vector<std::string> namesSeen; // the selection at each call

    static void callback(TWInterfaceMonitor *monitor, void *context)
    {
        auto *self = static_cast<Calls *>(context);
        TWArray *names = TWInterfaceMonitorCopyInterfaces(monitor);
        std::string joined;
        for (uint32_t i = 0; names && i < TWArrayCount(names); i++)
            joined += std::string(i ? "," : "") + TWStringCString(TWArrayStringObjectAtIndex(names, i));
        if (names) TWObjectRelease(names);
        std::lock_guard<std::mutex> l(self->lock);
        self->count++;
        self->namesSeen.push_back(joined);
        self->arrived.notify_all();
    }
    int get()
    {
        std::lock_guard<std::mutex> l(lock);
        return count;
    }
    // Waits (generously: the monitor answers within a fraction of a second)
    // until more than `seen` calls came.
    bool waitBeyond(int seen, int seconds = 10)
    {
        std::unique_lock<std::mutex> l(lock);
        return arrived.wait_for(l, std::chrono::seconds(seconds), [&] { return count > seen; });
    }
};

std::string joined(TWArray *names)
{
    std::string out;
    for (uint32_t i = 0; names && i < TWArrayCount(names); i++)
        out += std::string(i ? "," : "") + TWStringCString(TWArrayStringObjectAtIndex(names, i));
    return out;
}

class InterfaceMonitor : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!std::getenv("MV_NETNS")) GTEST_SKIP() << "needs the private network (root)";
        // Links named so that name order and the order list differ. They stay
        // down and without IPv6, so the kernel sends no notices of its own
        // (carrier, link-local addresses) while a test counts callbacks.
        ASSERT_TRUE(sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
        ASSERT_TRUE(sh("ip link add mvm0 type veth peer name mvm1"));
        ASSERT_TRUE(sh("ip link add mvm5 type veth peer name mvmpeer"));
        monitor = TWInterfaceMonitorCreate();
        ASSERT_NE(monitor, nullptr);
    }
    void TearDown() override
    {
        if (monitor) {
            TWInterfaceMonitorStop(monitor);
            TWInterfaceMonitorDestroy(monitor);
        }
        sh("ip link del mvm0");
        sh("ip link del mvm5");
    }
    void select(std::vector<const char *> include, std::vector<const char *> exclude,
                std::vector<const char *> order)
    {
        auto make = [](const std::vector<const char *> &names) -> TWArray * {
            if (names.empty()) return nullptr;
            TWArray *a = TWArrayWithCapacity(uint32_t(names.size()));
            for (const char *n : names) {
                TWString *s = TWStringWithCString(n, 0);
                TWArrayAddObject(a, s);
                TWStringRelease(s);
            }
            return a;
        };
        TWArray *i = make(include), *e = make(exclude), *o = make(order);
        TWInterfaceMonitorSetInterfaces(monitor, i, e, o);
        for (TWArray *a : {i, e, o})
            if (a) TWObjectRelease(a);
    }
    TWInterfaceMonitor *monitor = nullptr;
    Calls calls;
};

} // namespace

TEST_F(InterfaceMonitor, AddressAddedAndRemovedReachTheCallback)
{
    TWInterfaceMonitorSetCallbackContext(monitor, &calls, nullptr, nullptr);
    TWInterfaceMonitorSetDidUpdateInterfacesCallback(monitor, Calls::callback);
    ASSERT_TRUE(TWInterfaceMonitorStart(monitor));
    EXPECT_TRUE(TWInterfaceMonitorIsStarted(monitor));

    int before = calls.get();
    ASSERT_TRUE(sh("ip addr add 10.41.0.1/24 dev mvm0"));
    EXPECT_TRUE(calls.waitBeyond(before)) << "no callback after ip addr add";
    TWList *details = TWInterfaceMonitorGetInterfaceDetails(monitor);
    bool found = false;
    for (TWList *n = details; n; n = n->next) {
        auto *i = static_cast<TWNetworkInterface *>(n->data);
        if (std::string(TWStringCString(TWNetworkInterfaceGetName(i))) == "mvm0")
            found = TWNetworkInterfaceHasIPv4Address(i) &&
                    std::string(TWStringCString(TWNetworkInterfaceGetIPv4Address(i))) == "10.41.0.1";
    }
    TWListDestroyFull(details, TWInterfaceEnumeratorDestroyNetworkInterface);
    EXPECT_TRUE(found);

    before = calls.get();
    ASSERT_TRUE(sh("ip addr del 10.41.0.1/24 dev mvm0"));
    EXPECT_TRUE(calls.waitBeyond(before)) << "no callback after ip addr del";

    // A link coming up is a change too.
    before = calls.get();
    ASSERT_TRUE(sh("ip link set mvm5 up"));
    EXPECT_TRUE(calls.waitBeyond(before)) << "no callback after ip link set up";

    // Once Stop returns, nothing more is called.
    TWInterfaceMonitorStop(monitor);
    EXPECT_FALSE(TWInterfaceMonitorIsStarted(monitor));
    int stopped = calls.get();
    ASSERT_TRUE(sh("ip addr add 10.41.0.2/24 dev mvm0"));
    TWInterfaceMonitorExternalNetworkChanged(monitor);
    EXPECT_EQ(calls.get(), stopped);

    // It starts again.
    ASSERT_TRUE(TWInterfaceMonitorStart(monitor));
    before = calls.get();
    TWInterfaceMonitorExternalNetworkChanged(monitor);
    EXPECT_TRUE(calls.waitBeyond(before));
}

TEST_F(InterfaceMonitor, SelectionFiltersOrdersAndKeepsExcludedNoticesAway)
{
    // Include three links; the order list puts mvm1 before mvm0; mvm5 is unlisted.
    select({"mvm0", "mvm1", "mvm5"}, {}, {"mvm1", "mvm0"});
    TWArray *names = TWInterfaceMonitorCopyInterfaces(monitor);
    EXPECT_EQ(joined(names), "mvm1,mvm0,mvm5");
    TWObjectRelease(names);
    EXPECT_FALSE(TWInterfaceMonitorUseAllInterfaces(monitor));

    select({}, {"mvm1", "mvmpeer", "lo"}, {});
    names = TWInterfaceMonitorCopyInterfaces(monitor);
    EXPECT_EQ(joined(names), "mvm0,mvm5");
    TWObjectRelease(names);
    select({}, {}, {});
    EXPECT_TRUE(TWInterfaceMonitorUseAllInterfaces(monitor));

    // Notices about an excluded link call nothing; the next one on a kept
    // link calls once.
    select({}, {"mvm1"}, {});
    TWInterfaceMonitorSetCallbackContext(monitor, &calls, nullptr, nullptr);
    TWInterfaceMonitorSetDidUpdateInterfacesCallback(monitor, Calls::callback);
    ASSERT_TRUE(TWInterfaceMonitorStart(monitor));
    ASSERT_TRUE(calls.waitBeyond(0)); // the new selection itself
    int before = calls.get();
    ASSERT_TRUE(sh("ip addr add 10.41.1.1/24 dev mvm1"));
    ASSERT_TRUE(sh("ip addr add 10.41.1.2/24 dev mvm1"));
    // Time enough for a wrongly passed notice to show (the monitor answers
    // in well under this); a right one never does.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(calls.get(), before);
    ASSERT_TRUE(sh("ip addr add 10.41.2.1/24 dev mvm0"));
    ASSERT_TRUE(calls.waitBeyond(before));
    TWInterfaceMonitorStop(monitor);
    EXPECT_EQ(calls.get(), before + 1);
    EXPECT_EQ(calls.namesSeen.back().find("mvm1"), std::string::npos);

    // Every interface, with loopback marked.
    TWArray *all = TWInterfaceMonitorGetAllInterfaces();
    bool sawLoopback = false;
    TWString *idKey = TWStringWithCString("id", 0), *loopKey = TWStringWithCString("isLoopback", 0);
    for (uint32_t i = 0; i < TWArrayCount(all); i++) {
        TWDictionary *d = TWArrayDictionaryObjectAtIndex(all, i);
        std::string id = TWStringCString(TWDictionaryStringObjectForKey(d, idKey));
        bool loop = TWNumberBoolValue(TWDictionaryNumberObjectForKey(d, loopKey));
        EXPECT_EQ(loop, id == "lo") << id;
        sawLoopback |= loop;
    }
    EXPECT_TRUE(sawLoopback);
    for (TWObject *o : {all, idKey, loopKey})
        TWObjectRelease(o);
}

namespace {

int g_retains = 0, g_releases = 0;
void retainCount(void *)
{
    g_retains++;
}
void releaseCount(void *)
{
    g_releases++;
}

struct StopFromCallback {
    Calls calls;
    bool destroy = false;
    static void callback(TWInterfaceMonitor *monitor, void *context)
    {
        auto *self = static_cast<StopFromCallback *>(context);
        if (self->destroy)
            TWInterfaceMonitorDestroy(monitor); // the thread ends it after the callback
        else
            TWInterfaceMonitorStop(monitor);
        Calls::callback(monitor, &self->calls);
    }
};

} // namespace

TEST_F(InterfaceMonitor, StopAndDestroyFromTheCallbackAndContextOwnership)
{
    int a = 1, b = 2;
    TWInterfaceMonitorSetCallbackContext(monitor, &a, retainCount, releaseCount);
    TWInterfaceMonitorSetCallbackContext(monitor, &b, retainCount, releaseCount);
    EXPECT_EQ(g_retains, 2);
    EXPECT_EQ(g_releases, 1); // the first context, replaced

    StopFromCallback stopper;
    TWInterfaceMonitorSetCallbackContext(monitor, &stopper, nullptr, nullptr);
    EXPECT_EQ(g_releases, 2);
    TWInterfaceMonitorSetDidUpdateInterfacesCallback(monitor, StopFromCallback::callback);
    ASSERT_TRUE(TWInterfaceMonitorStart(monitor));
    TWInterfaceMonitorExternalNetworkChanged(monitor);
    ASSERT_TRUE(stopper.calls.waitBeyond(0));
    EXPECT_FALSE(TWInterfaceMonitorIsStarted(monitor));
    // A start right after waits for the old thread to end.
    ASSERT_TRUE(TWInterfaceMonitorStart(monitor));

    // Destroyed from its own callback: nothing is left behind (ASan, TSan).
    stopper.destroy = true;
    TWInterfaceMonitorExternalNetworkChanged(monitor);
    ASSERT_TRUE(stopper.calls.waitBeyond(1));
    monitor = nullptr;

    // Destroying a running monitor stops it first.
    TWInterfaceMonitor *running = TWInterfaceMonitorCreate();
    ASSERT_TRUE(TWInterfaceMonitorStart(running));
    TWInterfaceMonitorDestroy(running);
    EXPECT_FALSE(TWInterfaceMonitorStart(nullptr));
    EXPECT_FALSE(TWInterfaceMonitorIsStarted(nullptr));
}
