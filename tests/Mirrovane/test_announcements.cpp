// Announcements inside the private network (scripts/test-env/netns): the
// description and the image come from `openssl s_server -WWW` with a
// certificate of a test authority this process trusts through the CA bundle
// setting. An announcement is shown once, a decline persists (in any letter
// case), and a wrong authority, addresses that are not https and oversized
// images show nothing. The window runs on the offscreen platform.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mirrovane/MVAdPresenter.h"
#include "Mirrovane/MVAdWindowController.h"
#include "Mirrovane/MVSettingsManager.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_network.h"
#include "test-env/test_certificates.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

// Log lines of the check and the presenter.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void collect(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<LogLines *>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.emplace_back(message);
    }
    bool has(const char *text)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    bool waitFor(const char *text) { return qttest::WaitFor([&] { return has(text); }, 60000); }
    std::string all()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string text;
        for (const std::string &line : lines) text += line + "\n";
        return text;
    }
};

// Opened action addresses (the desktop's URL handler for https).
class Opener : public QObject {
    Q_OBJECT
  public:
    QStringList opened;
  public Q_SLOTS:
    void open(const QUrl &url) { opened << url.toString(); }
};

QImage Stripes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height, QColor(200, 40, 40));
    painter.fillRect(width / 2, 0, width - width / 2, height, QColor(40, 60, 200));
    return image;
}

class Announcements : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!std::getenv("MV_NETNS")) GTEST_SKIP() << "needs the private network (root)";
        ASSERT_TRUE(dir.isValid());
        qputenv("MIRROVANE_CONFIG_DIR", dir.filePath(QStringLiteral("config")).toUtf8());
        ASSERT_TRUE(testcerts::MakeCertificate(dir.path(), QStringLiteral("trusted-ca"), QStringLiteral("server")));
        ASSERT_TRUE(testcerts::MakeCertificate(dir.path(), QStringLiteral("unknown-ca"), QStringLiteral("stranger")));
        www = dir.filePath(QStringLiteral("www"));
        ASSERT_TRUE(QDir().mkpath(www + QStringLiteral("/Mirrovane3/Mac")));
        ASSERT_TRUE(Stripes(1200, 300).save(www + QStringLiteral("/ad.png")));
        ASSERT_TRUE(Stripes(5000, 20).save(www + QStringLiteral("/huge.png")));
        QFile big(www + QStringLiteral("/big.png"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(50ll * 1024 * 1024));
        big.close();
        for (const auto &[name, port] : {std::pair{QStringLiteral("server"), 8443}, {QStringLiteral("stranger"), 8444}}) {
            auto server = std::make_unique<QProcess>();
            server->setWorkingDirectory(www);
            server->setStandardOutputFile(QProcess::nullDevice());
            server->setStandardErrorFile(QProcess::nullDevice());
            server->start(QStringLiteral("openssl"),
                          {QStringLiteral("s_server"), QStringLiteral("-quiet"), QStringLiteral("-WWW"),
                           QStringLiteral("-accept"), QString::number(port), QStringLiteral("-cert"),
                           dir.filePath(name + QStringLiteral(".pem")), QStringLiteral("-key"),
                           dir.filePath(name + QStringLiteral(".key"))});
            ASSERT_TRUE(server->waitForStarted(10000));
            servers.push_back(std::move(server));
            ASSERT_TRUE(testcerts::WaitForPort(quint16(port)));
        }
        TWLogUpdateLevel(kTWLogLevelVerbose);
        TWLogEnableCallbackOutput(LogLines::collect, &log);
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &opener, "open");
    }
    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        TWLogEnableCallbackOutput(nullptr, nullptr);
        for (auto &server : servers) {
            server->kill();
            server->waitForFinished(5000);
        }
    }

    void news(const QByteArray &json)
    {
        QFile file(www + QStringLiteral("/Mirrovane3/Mac/news"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }
    QString ca() const { return dir.filePath(QStringLiteral("trusted-ca.pem")); }
    static bool shown(const MVAdPresenter &presenter)
    {
        return presenter.adWindowController() && presenter.adWindowController()->window()->isVisible();
    }
    // The declined addresses in the store, as a fresh launch reads them.
    static QStringList declined()
    {
        QStringList list;
        TWKVStore *store = TWKVStoreWithName("com.tarnwick.iaa");
        TWArray *array = TWKVStoreArrayForCString(store, "ads_to_ignore");
        for (uint32_t i = 0; array && i < TWArrayCount(array); i++)
            list << QString::fromUtf8(TWStringCString(TWArrayStringObjectAtIndex(array, i)));
        TWKVStoreDestroy(store);
        return list;
    }

    QTemporaryDir dir;
    QString www;
    std::vector<std::unique_ptr<QProcess>> servers;
    LogLines log;
    Opener opener;
};

const QByteArray kAnnouncement =
    "[{\"display\": true, \"imageURL\": \"https://127.0.0.1:8443/ad.png\", "
    "\"actionURL\": \"https://127.0.0.1:8443/buy?from=app\", \"imageWidth\": 600, \"imageHeight\": 150, "
    "\"title\": \"[beta] Mirrovane <b>Pro</b> ]\", \"note\": \"brackets [like] these\"}]";

} // namespace

TEST_F(Announcements, ShownOnceAndADeclinePersists)
{
    news(kAnnouncement);
    {
        MVAdPresenter presenter;
        ASSERT_TRUE(presenter.checkAds(QStringLiteral("127.0.0.1:8443"), ca()));
        ASSERT_TRUE(qttest::WaitFor([&] { return shown(presenter); }, 60000)) << log.all();
        MVAdWindowController *controller = presenter.adWindowController();
        QWidget *window = controller->window();
        EXPECT_EQ(window->windowTitle(), QStringLiteral("[beta] Mirrovane <b>Pro</b> ]"));
        EXPECT_EQ(controller->backgroundImageView()->size(), QSize(600, 150));
        EXPECT_EQ(controller->backgroundImage().size(), QSize(1200, 300));
        qttest::Keep(window->grab().toImage(), "announcement");

        // Closing with the box off declines nothing; a click on the image
        // with the box on opens the action address, declines and closes.
        window->close();
        EXPECT_TRUE(declined().isEmpty());
        presenter.showAdWindowPrompt();
        ASSERT_TRUE(window->isVisible());
        controller->dontShowButton()->setChecked(true);
        QTest::mouseMove(controller->backgroundImageView(), QPoint(30, 30));
        QTest::mouseClick(controller->backgroundImageView(), Qt::LeftButton, {}, QPoint(30, 30));
        EXPECT_EQ(opener.opened, QStringList{QStringLiteral("https://127.0.0.1:8443/buy?from=app")});
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(declined(), QStringList{QStringLiteral("https://127.0.0.1:8443/ad.png")});
    }
    // The next launch: the same announcement, its address in other letter
    // case, is not shown again.
    news(QByteArray(kAnnouncement).replace("https://127.0.0.1:8443/ad.png", "HTTPS://127.0.0.1:8443/AD.png"));
    MVAdPresenter again;
    ASSERT_TRUE(again.checkAds(QStringLiteral("127.0.0.1:8443"), ca()));
    ASSERT_TRUE(log.waitFor("[ADS] Ad is marked to ignore"));
    ASSERT_TRUE(log.waitFor("[ADS] Check ads callback cleaning up"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown(again));
    EXPECT_EQ(again.adWindowController(), nullptr);

    // Forgetting the declines shows it again.
    again.InAppAdControllerClearIgnoredAd();
    EXPECT_TRUE(declined().isEmpty());
    news(kAnnouncement);
    ASSERT_TRUE(again.checkAds(QStringLiteral("127.0.0.1:8443"), ca()));
    EXPECT_TRUE(qttest::WaitFor([&] { return shown(again); }, 60000));
}

TEST_F(Announcements, RefusedAnnouncementsShowNothing)
{
    const struct {
        const char *what;
        quint16 port;
        QByteArray json;
        const char *logged;
    } cases[] = {
        {"certificate of an unknown authority", 8444, kAnnouncement, "[ADS] Check ads callback error"},
        {"http action", 8443, QByteArray(kAnnouncement).replace("https://127.0.0.1:8443/buy", "http://127.0.0.1:8443/buy"),
         "[ADS] Ad refused"},
        {"http image", 8443, QByteArray(kAnnouncement).replace("https://127.0.0.1:8443/ad.png", "http://127.0.0.1:8443/ad.png"),
         "[ADS] Ad refused"},
        {"javascript action", 8443, QByteArray(kAnnouncement).replace("https://127.0.0.1:8443/buy", "javascript:alert(1)//"),
         "[ADS] Ad refused"},
        {"display false", 8443, QByteArray(kAnnouncement).replace("true", "false"), "[ADS] Ad is not to be displayed"},
        {"image too wide", 8443, QByteArray(kAnnouncement).replace("/ad.png", "/huge.png"),
         "Advertisment image refused: not an image of at most"},
        {"50-MB image", 8443, QByteArray(kAnnouncement).replace("/ad.png", "/big.png"),
         "Advertisment image refused: more than"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        news(c.json);
        MVAdPresenter presenter;
        ASSERT_TRUE(presenter.checkAds(QStringLiteral("127.0.0.1:%1").arg(c.port), ca()));
        ASSERT_TRUE(log.waitFor(c.logged)) << log.all();
        QCoreApplication::processEvents();
        EXPECT_FALSE(shown(presenter));
        std::lock_guard<std::mutex> guard(log.lock);
        log.lines.clear();
    }
}

TEST_F(Announcements, NothingIsFetchedWithoutAHost)
{
    MVSettingsManager settings;
    EXPECT_TRUE(settings.announcementHost().isEmpty());
    MVAdPresenter presenter;
    EXPECT_FALSE(presenter.checkAdsWithSettings(settings));
    EXPECT_EQ(presenter.adController(), nullptr);
    // Hosts that would change the address are refused too.
    for (const char *host : {"127.0.0.1:8443/elsewhere?", "user@127.0.0.1", "127.0.0.1:8443#", "a b"})
        EXPECT_FALSE(presenter.checkAds(QString::fromUtf8(host), ca())) << host;
    EXPECT_EQ(presenter.adController(), nullptr);

    settings.setAnnouncementHost(QStringLiteral("127.0.0.1:8443"));
    settings.setAnnouncementCABundle(ca());
    news(kAnnouncement);
    ASSERT_TRUE(presenter.checkAdsWithSettings(settings));
    EXPECT_EQ(QString::fromUtf8(TWStringCString(TWInAppAdControllerGetHost(presenter.adController()))),
              QStringLiteral("127.0.0.1:8443"));
    EXPECT_TRUE(qttest::WaitFor([&] { return shown(presenter); }, 60000));
}

TEST(AnnouncementWindow, WideImagesKeepTheirProportions)
{
    const struct {
        QSize image;
        int screen;
        QSize shown;
    } cases[] = {
        {{3000, 400}, 1440, {959, 128}}, // height in proportion, not 400 - 2041
        {{3000, 30}, 1440, {959, 10}},
        {{4000, 2}, 1440, {959, 1}},     // never below 1
        {{900, 300}, 1440, {900, 300}},  // already within two thirds
        {{960, 100}, 1440, {959, 100}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MVAdWindowController::fittedImageSize(c.image, c.screen), c.shown)
            << c.image.width() << "x" << c.image.height();
}

#include "test_announcements.moc"
