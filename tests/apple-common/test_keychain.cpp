// The keychain store against a real Secret Service: gnome-keyring-daemon on a
// private session bus, checked with secret-tool, an independent client.
// Without a reachable service, reads give nothing and writes are logged and
// dropped.
#include <gtest/gtest.h>

#include <QProcess>

#include <mutex>
#include <vector>

#include "apple-common/Mac/TWSettingsManager.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_session.h"

namespace {

// Every console line the code under test writes.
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

// secret-tool's answer (and whether it found something).
QString SecretTool(const QStringList &arguments, bool *found = nullptr)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    tool.waitForFinished(20000);
    if (found) *found = tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    return QString::fromUtf8(tool.readAllStandardOutput());
}

int ItemCount(const QString &service)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"), service});
    tool.waitForFinished(20000);
    // Each item starts with its object path in brackets (on standard error
    // or output, depending on the version).
    const QString all = QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
    int count = 0;
    for (const QString &line : all.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1Char('['))) ++count;
    return count;
}

// One keyring for the suite: the clients keep their bus connection for the
// whole program.
class Keychain : public testing::Test {
  protected:
    static void SetUpTestSuite() { session_ = new PrivateSession(true); }
    static void TearDownTestSuite()
    {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(session_->ok()) << session_->error();
        qInstallMessageHandler(Capture);
        TakeLines();
    }
    void TearDown() override { qInstallMessageHandler(nullptr); }
    static PrivateSession *session_;
};
PrivateSession *Keychain::session_ = nullptr;

} // namespace

TEST_F(Keychain, SetTwiceKeepsOneItemWithTheSecondValue)
{
    TWSettingsManager manager;
    EXPECT_EQ(manager.serviceName(), QStringLiteral("com.tarnwick.Unknown"));
    manager.setServiceName(QStringLiteral("com.tarnwick.Test"));
    const QString account = QStringLiteral("192.168.7.20");
    manager.setSecureString(QStringLiteral("first"), account);
    manager.setSecureString(QStringLiteral("sëcond ✓"), account);

    bool found = false;
    EXPECT_EQ(SecretTool({QStringLiteral("lookup"), QStringLiteral("service"),
                          QStringLiteral("com.tarnwick.Test"), QStringLiteral("account"), account},
                         &found),
              QStringLiteral("sëcond ✓"));
    EXPECT_TRUE(found);
    EXPECT_EQ(ItemCount(QStringLiteral("com.tarnwick.Test")), 1);
    EXPECT_EQ(manager.getSecureStringForAccount(account), QStringLiteral("sëcond ✓"));
    // Another account of the same service stays apart.
    EXPECT_TRUE(manager.getSecureStringForAccount(QStringLiteral("192.168.7.21")).isNull());

    manager.deleteSecureStringForAccount(account);
    SecretTool({QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("com.tarnwick.Test"),
                QStringLiteral("account"), account},
               &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(manager.getSecureStringForAccount(account).isNull());
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(Keychain, MissingItemsAreSilentAndEmptyIsNotMissing)
{
    TWSettingsManager manager;
    const QString account = QStringLiteral("10.0.0.9");
    EXPECT_TRUE(manager.getSecureStringForAccount(account).isNull());
    manager.deleteSecureStringForAccount(account);
    EXPECT_TRUE(TakeLines().empty());

    // The default service name is the one the items are stored under.
    manager.setSecureString(QStringLiteral("pw"), account);
    bool found = false;
    EXPECT_EQ(SecretTool({QStringLiteral("lookup"), QStringLiteral("service"),
                          QStringLiteral("com.tarnwick.Unknown"), QStringLiteral("account"), account},
                         &found),
              QStringLiteral("pw"));
    manager.setSecureString(QString(QLatin1String("")), account);
    const QString empty = manager.getSecureStringForAccount(account);
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
}

TEST_F(Keychain, ItemsOfOtherProgramsAreLeftAlone)
{
    // An item another program stored with the same attributes but its own
    // schema is not ours to read or delete.
    QProcess store;
    store.start(QStringLiteral("sh"),
                {QStringLiteral("-c"), QStringLiteral("printf other | secret-tool store --label=x service "
                                                      "com.tarnwick.Test account 10.1.1.1")});
    ASSERT_TRUE(store.waitForFinished(20000));
    ASSERT_EQ(store.exitCode(), 0);
    TWSettingsManager manager;
    manager.setServiceName(QStringLiteral("com.tarnwick.Test"));
    EXPECT_TRUE(manager.getSecureStringForAccount(QStringLiteral("10.1.1.1")).isNull());
    manager.deleteSecureStringForAccount(QStringLiteral("10.1.1.1"));
    bool found = false;
    EXPECT_EQ(
        SecretTool({QStringLiteral("lookup"), QStringLiteral("service"), QStringLiteral("com.tarnwick.Test"),
                    QStringLiteral("account"), QStringLiteral("10.1.1.1")},
                   &found),
        QStringLiteral("other"));
    EXPECT_TRUE(found);
}
