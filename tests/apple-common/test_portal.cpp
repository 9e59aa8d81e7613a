// TWStatusAppearance following the desktop portal's colour scheme on a private
// session bus (its own dbus-daemon) served by the portal stand-in program.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTest>

#include "apple-common/TWStatusAppearance.h"
#include "qt-test/qt_test_support.h"

extern "C" const char *mv_portal_service(void);  // MV_PORTAL_SERVICE (the build writes it)

namespace {
// One private session bus and one portal stand-in for the whole program.
class PortalBus : public testing::Environment {
  public:
    void SetUp() override
    {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        daemon_.start();
        ASSERT_TRUE(daemon_.waitForStarted(10000));
        QByteArray address;
        for (int i = 0; i < 100 && !address.contains('\n'); ++i) {
            daemon_.waitForReadyRead(100);
            address += daemon_.readAllStandardOutput();
        }
        address = address.trimmed();
        ASSERT_FALSE(address.isEmpty()) << "dbus-daemon gave no address";
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        service_.setProgram(QString::fromUtf8(MV_PORTAL_SERVICE));
        service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service_.start();
        ASSERT_TRUE(service_.waitForStarted(10000));
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        ASSERT_NE(bus, nullptr);
        for (int i = 0;
             i < 200 && !bus->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")); ++i)
            QThread::msleep(25);
        ASSERT_TRUE(bus->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    void TearDown() override
    {
        service_.kill();
        service_.waitForFinished(5000);
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
    }

  private:
    QProcess daemon_, service_;
};
testing::Environment *const g_bus = testing::AddGlobalTestEnvironment(new PortalBus);

// Sets the scheme in the stand-in, which then signals SettingChanged.
void SetScheme(uint scheme)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.mirrovane.Test"), QStringLiteral("SetColorScheme"));
    call << scheme;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

// How many times clients have read the scheme.
uint ReadCount()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.mirrovane.Test"), QStringLiteral("ReadCount"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    return reply.arguments().isEmpty() ? 0 : reply.arguments().constFirst().toUInt();
}

struct Observer {
    TWStatusAppearance appearance;
    int changes = 0;
    Observer()
    {
        QObject::connect(&appearance, &TWStatusAppearance::TWStatusAppearanceDidChangeNotification,
                         [this] { ++changes; });
    }
};
} // namespace

TEST(Portal, OneNotificationPerChangeNoneForARepeat)
{
    SetScheme(0);
    Observer observer;
    EXPECT_FALSE(observer.appearance.isDarkThemeActive());
    SetScheme(1);
    EXPECT_TRUE(qttest::WaitFor([&] { return observer.changes == 1; })) << observer.changes;
    EXPECT_TRUE(observer.appearance.isDarkThemeActive());
    EXPECT_TRUE(TWStatusAppearance::isSystemUIDark());
    // The same scheme again: the observer reads it and announces nothing.
    const uint reads = ReadCount();
    SetScheme(1);
    EXPECT_TRUE(qttest::WaitFor([&] { return ReadCount() > reads; }));
    EXPECT_EQ(observer.changes, 1);
    // "Prefer light" is light.
    SetScheme(2);
    EXPECT_TRUE(qttest::WaitFor([&] { return observer.changes == 2; })) << observer.changes;
    EXPECT_FALSE(observer.appearance.isDarkThemeActive());
    // A new instance starts from the portal's current answer.
    SetScheme(1);
    EXPECT_TRUE(qttest::WaitFor([&] { return observer.changes == 3; })) << observer.changes;
    Observer late;
    EXPECT_TRUE(late.appearance.isDarkThemeActive());
    SetScheme(0);
    EXPECT_TRUE(qttest::WaitFor([&] { return late.changes == 1; })) << late.changes;
    EXPECT_TRUE(qttest::WaitFor([&] { return observer.changes == 4; })) << observer.changes;
}

TEST(Portal, ForcedLightThemeSticks)
{
    SetScheme(1);
    Observer forced, follower;
    EXPECT_TRUE(forced.appearance.isDarkThemeActive());
    forced.appearance.forceLightTheme();
    EXPECT_TRUE(forced.appearance.forcedLightTheme());
    EXPECT_FALSE(forced.appearance.isDarkThemeActive());
    EXPECT_EQ(forced.changes, 0) << "forcing announces nothing";
    SetScheme(0);
    EXPECT_TRUE(qttest::WaitFor([&] { return follower.changes == 1; })) << follower.changes;
    EXPECT_FALSE(forced.appearance.isDarkThemeActive());
    SetScheme(1);
    EXPECT_TRUE(qttest::WaitFor([&] { return follower.changes == 2; })) << follower.changes;
    EXPECT_FALSE(forced.appearance.isDarkThemeActive());
    EXPECT_EQ(forced.changes, 0);
    forced.appearance.systemInterfaceUIThemeChangedNotification();
    EXPECT_FALSE(forced.appearance.isDarkThemeActive());
}

TEST(Portal, OverrideSettingWinsOverThePortal)
{
    SetScheme(1);
    TWStatusAppearance::setSystemThemeOverride(TWSystemThemeOverride::Light);
    Observer observer;
    EXPECT_FALSE(observer.appearance.isDarkThemeActive());
    TWStatusAppearance::setSystemThemeOverride(TWSystemThemeOverride::None);
    SetScheme(1);
    EXPECT_TRUE(qttest::WaitFor([&] { return observer.changes == 1; })) << observer.changes;
    EXPECT_TRUE(observer.appearance.isDarkThemeActive());
}
