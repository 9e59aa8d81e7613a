// The announcement window on a real X server (Xvfb 1440 x 900, the xcb
// platform): a 3000 x 400 image is shown 959 wide with its height in
// proportion, the pixels on the server are the image's, and a real click
// (xdotool, through XTest) on the image opens the action address and closes
// the window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include "Mirrovane/MVAdWindowController.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"
#include "test-env/held.h"

namespace {

class Opener : public QObject {
    Q_OBJECT
  public:
    QStringList opened;
  public Q_SLOTS:
    void open(const QUrl &url) { opened << url.toString(); }
};

struct Declines : MVAdWindowControllerDelegate {
    QStringList addresses;
    void InAppAdControllerIgnoreAd(const QString &imageURL) override { addresses << imageURL; }
    void InAppAdControllerClearIgnoredAd() override { addresses.clear(); }
};

} // namespace

TEST(AnnouncementWindowXcb, WideImageOnA1440WideScreen)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().width(), 1440);
    QImage image(3000, 400, QImage::Format_RGB32);
    {
        QPainter painter(&image);
        painter.fillRect(0, 0, 1500, 400, QColor(200, 40, 40));
        painter.fillRect(1500, 0, 1500, 400, QColor(40, 60, 200));
    }
    Opener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &opener, "open");
    AtScopeEnd unsetHandler([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
    Declines declines;
    MVAdWindowController controller;
    controller.setAppDelegate(&declines);
    controller.setTitleString(QStringLiteral("[beta] <i>Wide</i> news"));
    controller.setImageURLString(QStringLiteral("https://127.0.0.1/wide.png"));
    controller.setActionURLString(QStringLiteral("https://127.0.0.1/more"));
    controller.setWindowHeight(-1, -1); // the announcement gave no size
    controller.setAdvertismentImage(image);
    controller.windowDidLoad();
    QWidget *window = controller.window();
    window->move(100, 100);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("[beta] <i>Wide</i> news"));
    QLabel *view = controller.backgroundImageView();
    EXPECT_EQ(view->size(), QSize(959, 128));

    // What the server shows where the image is.
    const QPoint origin = view->mapToGlobal(QPoint(0, 0));
    QImage shown;
    ASSERT_TRUE(qttest::WaitFor([&] {
        shown = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        return qttest::Near(qttest::Pixel(shown, origin.x() + 20, origin.y() + 64), QColor(200, 40, 40), 6);
    })) << "the image never showed";
    EXPECT_PIXEL(shown, origin.x() + 20, origin.y() + 64, QColor(200, 40, 40), 6);
    EXPECT_PIXEL(shown, origin.x() + 940, origin.y() + 64, QColor(40, 60, 200), 6);
    EXPECT_PIXEL(shown, origin.x() + 940, origin.y() + 120, QColor(40, 60, 200), 6);
    qttest::Keep(shown.copy(window->frameGeometry().adjusted(-20, -20, 20, 20)), "announcement-xcb");

    // A real click on the image, with the box on.
    controller.dontShowButton()->setChecked(true);
    const QPoint click = view->mapToGlobal(QPoint(480, 64));
    x11test::Shell("xdotool mousemove " + std::to_string(click.x()) + " " + std::to_string(click.y()) +
                   " sleep 0.2 click 1");
    ASSERT_TRUE(qttest::WaitFor([&] { return !window->isVisible(); }, 20000)) << "the click did not close it";
    EXPECT_EQ(opener.opened, QStringList{QStringLiteral("https://127.0.0.1/more")});
    EXPECT_EQ(declines.addresses, QStringList{QStringLiteral("https://127.0.0.1/wide.png")});
}

#include "test_announcement_xcb.moc"
