// One instance per session: the first connection owns the name, a second one
// finds it taken and hands over its documents (or a reopen), which the first
// one receives; without a bus nothing is claimed.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QSignalSpy>

#include <future>

#include "mirrovane-app/MVSingleInstance.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_session.h"

TEST(AppSingleInstance, SecondLaunchHandsOverItsDocuments)
{
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    QDBusConnection firstBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("first"));
    QDBusConnection secondBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
    ASSERT_TRUE(firstBus.isConnected());
    {
        MVSingleInstance first(QLatin1String(kMVSingleInstanceService), firstBus);
        MVSingleInstance second(QLatin1String(kMVSingleInstanceService), secondBus);
        ASSERT_EQ(first.claim(), MVSingleInstance::Claim::Owner);
        ASSERT_EQ(second.claim(), MVSingleInstance::Claim::OtherInstance);

        QSignalSpy opened(&first, &MVSingleInstance::openRequested);
        QSignalSpy reopened(&first, &MVSingleInstance::reopenRequested);
        const QStringList paths = {QStringLiteral("/m/Movie.MKV"), QStringLiteral("/m/a b.mp3")};
        auto handed = std::async(std::launch::async, [&] { return second.forward(paths); });
        ASSERT_TRUE(qttest::WaitFor([&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_TRUE(handed.get());
        ASSERT_EQ(opened.count(), 1);
        EXPECT_EQ(opened.at(0).at(0).toStringList(), paths);

        auto again = std::async(std::launch::async, [&] { return second.forward({}); });
        ASSERT_TRUE(qttest::WaitFor([&] { return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_TRUE(again.get());
        EXPECT_EQ(reopened.count(), 1);
        EXPECT_EQ(opened.count(), 1);
    }
    // Once the first one is gone the name is free again.
    MVSingleInstance later(QLatin1String(kMVSingleInstanceService), secondBus);
    EXPECT_EQ(later.claim(), MVSingleInstance::Claim::Owner);
    QDBusConnection::disconnectFromBus(QStringLiteral("first"));
    QDBusConnection::disconnectFromBus(QStringLiteral("second"));
}

TEST(AppSingleInstance, NoBusClaimsNothing)
{
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("none"));
    MVSingleInstance instance(QLatin1String(kMVSingleInstanceService), none);
    EXPECT_EQ(instance.claim(), MVSingleInstance::Claim::NoBus);
    EXPECT_FALSE(instance.forward({QStringLiteral("/m/x.mkv")}));
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}
