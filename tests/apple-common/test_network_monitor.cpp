// The network monitor inside the private network (scripts/test-env/netns),
// on a veth link named "wlo1" (a name containing "lo" that is no loopback):
// every change of the address text, also to and from none, is announced
// once, the address-change notice before the configuration notice, and the
// code is the engine's base-30 code of the address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apple-common/Mac/TWNetworkMonitor.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_network.h"
#include "twfoundation/TWNotificationCenter.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

bool sh(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

QString CodeOf(const char *address)
{
    char *code = MVEPBase30EncodeIP(address);
    QString text = QString::fromUtf8(code);
    std::free(code);
    return text;
}

// The notices of the default centre, with the address the monitor held.
struct Notices {
    TWNetworkMonitor *monitor = nullptr;
    std::vector<std::string> names;
    std::vector<QString> addresses;
    int signals = 0;
    static void Observe(const char *name, void *, void *context)
    {
        auto *self = static_cast<Notices *>(context);
        self->names.push_back(name);
        self->addresses.push_back(self->monitor->ipAddress());
    }
};

class NetworkMonitor : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!std::getenv("MV_NETNS")) GTEST_SKIP() << "needs the private network (root)";
        ASSERT_TRUE(sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
        ASSERT_TRUE(sh("ip link add wlo1 type veth peer name wlo1p"));
        center_ = TWNotificationCenterGetDefault();
        for (const char *name : {TWNetworkMonitorIPAddressDidChangeNotification,
                                 TWNetworkMonitorNetworkConfigurationDidChangeNotification})
            tokens_.push_back(TWNotificationCenterAddObserver(center_, name, Notices::Observe, &notices_));
    }
    void TearDown() override
    {
        for (uint64_t token : tokens_)
            TWNotificationCenterRemoveObserver(center_, token);
        sh("ip link del wlo1");
    }
    // Waits until the monitor announced `count` changes in all.
    bool WaitForChanges(size_t count)
    {
        return qttest::WaitFor([&] { return notices_.names.size() >= 2 * count; }, 20000);
    }

    TWNotificationCenter *center_ = nullptr;
    std::vector<uint64_t> tokens_;
    Notices notices_;
};

} // namespace

TEST_F(NetworkMonitor, EveryChangeOfTheAddressIsAnnounced)
{
    // Only loopback (and wlo1 still down): no address, no code.
    TWNetworkMonitor monitor;
    notices_.monitor = &monitor;
    QObject::connect(&monitor, &TWNetworkMonitor::TWNetworkMonitorIPAddressDidChange,
                     [&] { notices_.signals++; });
    EXPECT_TRUE(monitor.ipAddress().isNull());
    EXPECT_TRUE(monitor.pinlinkCode().isNull());
    EXPECT_NE(monitor.store(), nullptr);

    // none -> A
    ASSERT_TRUE(sh("ip addr add 10.20.0.5/24 dev wlo1 && ip link set wlo1p up && ip link set wlo1 up"));
    ASSERT_TRUE(WaitForChanges(1));
    EXPECT_EQ(monitor.ipAddress(), QStringLiteral("10.20.0.5"));
    EXPECT_EQ(monitor.pinlinkCode(), CodeOf("10.20.0.5"));

    // A -> B: B is added first (A stays the address), then A goes.
    ASSERT_TRUE(sh("ip addr add 10.30.0.7/24 dev wlo1"));
    ASSERT_TRUE(sh("ip addr del 10.20.0.5/24 dev wlo1"));
    ASSERT_TRUE(WaitForChanges(2));
    EXPECT_EQ(monitor.ipAddress(), QStringLiteral("10.30.0.7"));
    EXPECT_EQ(monitor.pinlinkCode(), CodeOf("10.30.0.7"));

    // B -> none (the link goes down) -> A again.
    ASSERT_TRUE(sh("ip link set wlo1 down"));
    ASSERT_TRUE(WaitForChanges(3));
    EXPECT_TRUE(monitor.ipAddress().isNull());
    EXPECT_TRUE(monitor.pinlinkCode().isNull());
    ASSERT_TRUE(
        sh("ip addr del 10.30.0.7/24 dev wlo1 && ip addr add 10.20.0.5/24 dev wlo1 && ip link set wlo1 up"));
    ASSERT_TRUE(WaitForChanges(4));
    EXPECT_EQ(monitor.ipAddress(), QStringLiteral("10.20.0.5"));

    // Each change: the address notice, then the configuration notice, both
    // after the new address was taken; the signals follow the same changes.
    const std::vector<QString> expected{QStringLiteral("10.20.0.5"), QStringLiteral("10.30.0.7"), QString(),
                                        QStringLiteral("10.20.0.5")};
    ASSERT_EQ(notices_.names.size(), 8u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(notices_.names[2 * i], TWNetworkMonitorIPAddressDidChangeNotification) << i;
        EXPECT_EQ(notices_.names[2 * i + 1], TWNetworkMonitorNetworkConfigurationDidChangeNotification) << i;
        EXPECT_EQ(notices_.addresses[2 * i], expected[i]) << i;
    }
    EXPECT_EQ(notices_.signals, 4);

    // A notice that changes nothing announces nothing.
    ASSERT_TRUE(sh("ip addr add 10.50.0.1/24 dev wlo1"));
    monitor.updateIPAddress();
    qttest::WaitFor([] { return false; }, 300);
    EXPECT_EQ(notices_.names.size(), 8u);
}
