// The settings manager on an empty temporary configuration folder: the
// registered defaults, values written at once and read by another process,
// the rectangle and language keys, and saved passwords through the keychain
// when a Secret Service runs (a private gnome-keyring).
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include "Mirrovane/MVSettingsManager.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_session.h"
#include "twfoundation/TWKVStore.h"

namespace {
// Every test program's process starts on a fresh folder (set before the
// stores' folder is first asked for).
class Folder : public testing::Environment {
  public:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        qputenv("MIRROVANE_CONFIG_DIR", (dir_.path() + QStringLiteral("/config")).toUtf8());
    }
    QTemporaryDir dir_;
};
Folder *const g_folder = static_cast<Folder *>(testing::AddGlobalTestEnvironment(new Folder));

QStringList Languages()
{
    return MVUserDefaults::standardUserDefaults()
        .objectForKey(QStringLiteral("AppleLanguages"))
        .toStringList();
}
} // namespace

TEST(Settings, DefaultsOfAnEmptyFolder)
{
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    MVSettingsManager settings;
    QLocale::setDefault(QLocale::system());
    EXPECT_EQ(settings.serviceName(), QStringLiteral("com.tarnwick.Mirrovane-3"));
    EXPECT_FALSE(settings.stretchAppsToFillScreen());
    EXPECT_FALSE(settings.hideNotificationCenter());
    EXPECT_TRUE(settings.showMouseCursor());
    EXPECT_FLOAT_EQ(settings.masterVolumeLevel(), -15.0f);
    EXPECT_FALSE(settings.force720p());
    EXPECT_FLOAT_EQ(settings.mirroringFrameRate(), 30.0f);
    EXPECT_EQ(settings.mirroringVideoQuality(), 2);
    EXPECT_EQ(settings.mediaVideoQuality(), 2);
    EXPECT_EQ(settings.logLevel(), 2);
    EXPECT_EQ(settings.subtitleLanguage(), QStringLiteral("de"));
    EXPECT_EQ(settings.subtitleState(), 2);
    EXPECT_TRUE(settings.useHardwareAcceleration());
    EXPECT_TRUE(settings.useLocalization());
    // Statistics are on, but no host is configured, so nothing is sent.
    EXPECT_TRUE(settings.enableStatsTracking());
    EXPECT_TRUE(settings.statsHost().isEmpty());
    EXPECT_TRUE(settings.statsQAHost().isEmpty());
    EXPECT_TRUE(settings.recentSource().isEmpty());
    EXPECT_TRUE(settings.recentDevices().isEmpty());
    EXPECT_EQ(settings.lastSelectionRect(), QRectF());
    EXPECT_TRUE(MVSettingsManager::debugOverrideLanguage().isNull());
    // Registering writes nothing.
    EXPECT_FALSE(QFile::exists(MVUserDefaults::filePath()));
}

TEST(Settings, ValuesAreWrittenAtOnceForAnotherProcess)
{
    // A child process writes; this one reads the file afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MVSettingsManager writer;
        writer.setMirroringVideoQuality(3);
        writer.setMasterVolumeLevel(-7.5f);
        writer.setShowMouseCursor(false);
        writer.setSubtitleLanguage(QStringLiteral("fr"));
        writer.setStatsHost(QStringLiteral("https://stats.example.org"));
        writer.setRecentSource(
            {{QStringLiteral("type"), 2}, {QStringLiteral("rect"), QStringLiteral("{{1, 2}, {3, 4}}")}});
        writer.setRecentDevices({QVariantMap{{QStringLiteral("address"), QStringLiteral("10.0.0.2")}}});
        writer.setLastSelectionRect(QRectF(10.5, 20, 640, 360));
        _exit(0); // no exit handlers: the values must already be on disk
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    MVSettingsManager reader;
    MVUserDefaults::standardUserDefaults().synchronize();
    EXPECT_EQ(reader.mirroringVideoQuality(), 3);
    EXPECT_FLOAT_EQ(reader.masterVolumeLevel(), -7.5f);
    EXPECT_FALSE(reader.showMouseCursor());
    EXPECT_EQ(reader.subtitleLanguage(), QStringLiteral("fr"));
    EXPECT_EQ(reader.statsHost(), QStringLiteral("https://stats.example.org"));
    EXPECT_EQ(reader.recentSource().value(QStringLiteral("type")).toInt(), 2);
    ASSERT_EQ(reader.recentDevices().size(), 1);
    EXPECT_EQ(reader.recentDevices()[0].toMap().value(QStringLiteral("address")), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(reader.lastSelectionRect(), QRectF(10.5, 20, 640, 360));
    // Untouched keys still answer their defaults.
    EXPECT_TRUE(reader.useHardwareAcceleration());

    // The file is the user's alone, in a private folder.
    const QFileInfo file(MVUserDefaults::filePath());
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                    QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
    EXPECT_EQ(QFileInfo(file.absolutePath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther),
              QFileDevice::Permissions());

    // An empty source removes the key.
    reader.setRecentSource({});
    EXPECT_TRUE(reader.recentSource().isEmpty());
}

TEST(Settings, RectanglesAsText)
{
    struct Case {
        const char *text;
        QRectF rect;
    } cases[] = {
        {"{{10.5, 20}, {640, 360}}", QRectF(10.5, 20, 640, 360)},
        {"{{-3, 0}, {1e3, 2}}", QRectF(-3, 0, 1000, 2)},
        {"{{1, 2}, {3}}", QRectF()},
        {"garbage", QRectF()},
        {"", QRectF()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MVRectFromString(QString::fromLatin1(c.text)), c.rect) << c.text;
    EXPECT_EQ(MVRectFromString(MVStringFromRect(QRectF(0.1, 0.2, 33.3, 44.4))), QRectF(0.1, 0.2, 33.3, 44.4));
}

TEST(Settings, LocalizationOffPutsTheOverrideLanguageFirst)
{
    MVSettingsManager settings;
    MVSettingsManager::setUseLocalization(false);
    EXPECT_FALSE(settings.useLocalization());
    EXPECT_EQ(Languages(), QStringList{QStringLiteral("en")});
    settings.setDebugOverrideLanguage(QStringLiteral("fr"));
    MVSettingsManager::setUseLocalization(false);
    EXPECT_EQ(Languages(), (QStringList{QStringLiteral("fr"), QStringLiteral("en")}));
    MVSettingsManager::setUseLocalization(true);
    EXPECT_TRUE(settings.useLocalization());
    EXPECT_FALSE(
        MVUserDefaults::standardUserDefaults().objectForKey(QStringLiteral("AppleLanguages")).isValid());
    // The plain fields do not touch the settings.
    settings.setUseLocalizationField(false);
    EXPECT_TRUE(settings.useLocalization());
    EXPECT_TRUE(settings.debugOverrideLanguageField().isNull());
}

TEST(Settings, SharedManagerIsTheApplicationsOne)
{
    MVSettingsManager *shared = MVSettingsManager::sharedManager();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(MVSettingsManager::sharedManager(), shared);
    EXPECT_EQ(TWSettingsManager::sharedManager(), shared);
}

TEST(SavedPasswords, KeptInTheKeychainAndDeletedByNull)
{
    PrivateSession session(true);
    ASSERT_TRUE(session.ok()) << session.error();
    MVSettingsManager settings;
    const QString address = QStringLiteral("192.168.4.8");
    // Deleting what is not there is harmless.
    settings.setSavedPassword(QString(), address);
    EXPECT_TRUE(settings.savedPasswordForAddress(address).isNull());
    settings.setSavedPassword(QStringLiteral("hunter2"), address);
    EXPECT_EQ(settings.savedPasswordForAddress(address), QStringLiteral("hunter2"));
    settings.setSavedPassword(QString(), address);
    EXPECT_TRUE(settings.savedPasswordForAddress(address).isNull());
    // Passwords never reach the settings file.
    QFile file(MVUserDefaults::filePath());
    if (file.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(file.readAll().contains("hunter2"));
    }
}
