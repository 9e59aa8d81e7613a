// The keychain store without a reachable Secret Service (the program runs
// with DBUS_SESSION_BUS_ADDRESS=disabled:): reads give nothing, writes are
// logged with their status and dropped, and no secret reaches the log.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "apple-common/Mac/TWSettingsManager.h"
#include "qt-test/qt_test_support.h"

namespace {
std::mutex g_linesLock;
std::vector<QString> g_lines;
void Capture(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> lock(g_linesLock);
    g_lines.push_back(message);
}
std::vector<QString> TakeLines()
{
    std::lock_guard<std::mutex> lock(g_linesLock);
    return std::exchange(g_lines, {});
}
} // namespace

TEST(KeychainWithoutService, ReadsGiveNothingAndWritesAreDropped)
{
    qInstallMessageHandler(Capture);
    TakeLines();
    TWSettingsManager manager;
    EXPECT_TRUE(manager.getSecureStringForAccount(QStringLiteral("10.0.0.1")).isNull());
    manager.setSecureString(QStringLiteral("secret-value"), QStringLiteral("10.0.0.1"));
    manager.deleteSecureStringForAccount(QStringLiteral("10.0.0.1"));
    qInstallMessageHandler(nullptr);
    const std::vector<QString> lines = TakeLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("An error occurred fetching the password from the keychain: -")));
    EXPECT_TRUE(
        lines[1].startsWith(QStringLiteral("An error occurred determining whether to add or update")));
    EXPECT_TRUE(
        lines[2].startsWith(QStringLiteral("An error occured deleting the string from the keychain: -")));
    for (const QString &line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("secret-value")));
}
