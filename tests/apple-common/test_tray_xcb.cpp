// The tray on a real X server (Xvfb through the xcb platform) with openbox as
// window manager, trayer as tray host and xclock as another application's
// window: clicks on our icon with xdotool map the tray where the controller
// computed it, clicks elsewhere unmap it and close menu chains, a middle click
// sends the alternate action, and screenshots show the outline, with and
// without a compositor (xcompmgr).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>
#include <regex>
#include <string>

#include "apple-common/TWContextMenu.h"
#include "apple-common/TWStatusItemView.h"
#include "apple-common/TWStatusItemWindowController.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"

using x11test::Client;
using x11test::Shell;

namespace {

// Geometry and map state of a window as xwininfo reports them.
struct WindowInfo {
    QRect rect;
    bool viewable = false;
};

WindowInfo Xwininfo(WId window)
{
    const std::string out = Shell("xwininfo -id " + std::to_string(window) + " 2>/dev/null");
    WindowInfo info;
    auto number = [&](const char *label) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(std::string(label) + R"(\s*(-?\d+))"))) return 0;
        return std::stoi(m[1]);
    };
    info.rect = QRect(number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
                      number("Height:"));
    info.viewable = out.find("Map State: IsViewable") != std::string::npos;
    return info;
}

void Click(QPoint at, int button = 1)
{
    Shell("xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click " +
          std::to_string(button));
}

QImage Screenshot(const char *name)
{
    QImage image =
        QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    qttest::Keep(image, name);
    return image;
}

// The desktop, once for all cases: a window manager, a tray host at the top
// right, xclock, and our icon with its tray.
class TrayTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { setupError_ = Prepare(); }

    // Starts the desktop; what went wrong, or an empty text.
    static std::string Prepare()
    {
        Shell("xsetroot -solid '#286e3c'");
        wm_ = std::make_unique<x11test::WindowManager>();
        if (!wm_->failure.empty()) return wm_->failure;
        trayHost_ = std::make_unique<Client>("trayer --edge top --align right --widthtype request --height 24 "
                               "--SetDockType true --SetPartialStrut true --transparent false "
                               "--tint 0x303030 --expand false");
        if (!qttest::WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000))
            return "no tray host";
        xclock_ = std::make_unique<Client>("xclock -geometry 200x200+100+500");
        if ((clock_ = x11test::WaitForWindow("xclock")) == 0)
            return "xclock did not show";

        icon_ = new QSystemTrayIcon();
        view_ = new TWStatusItemView(icon_);
        QImage red(16, 16, QImage::Format_ARGB32_Premultiplied);
        red.fill(QColor(220, 30, 30));
        view_->setDarkPanelOverride(false);
        view_->setDefaultImage(red);
        view_->setHighlightImage(red);
        controller_ = new TWStatusItemWindowController(view_, true);
        view_->setTarget(controller_);
        view_->setAction([](TWStatusItemView *sender) {
            if (sender->isHighlighted())
                controller_->show();
            else
                controller_->hide();
        });
        view_->setAlternateTarget(controller_);
        view_->setAlternateAction([](TWStatusItemView *) { ++alternates_; });
        icon_->show();
        if (!qttest::WaitFor(
                [] {
                    const QRect g = icon_->geometry();
                    return g.isValid() && g.width() > 0 && g.y() >= 0;
                },
                30000))
            return "the icon never docked";
        QTest::qWait(300);
        return std::string();
    }

    static void TearDownTestSuite()
    {
        delete controller_;
        delete view_;
        delete icon_;
        xclock_.reset();
        trayHost_.reset();
        wm_.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        controller_->hide();
        view_->setIsHighlighted(false);
        ASSERT_TRUE(qttest::WaitFor([] { return !TrayViewable(); }));
        alternates_ = 0;
    }

    static QPoint IconCentre() { return icon_->geometry().center(); }

    static bool TrayViewable() { return Xwininfo(controller_->panel()->winId()).viewable; }

    // Clicks the icon and waits for the tray to be on the screen.
    static void OpenTray()
    {
        Click(IconCentre());
        ASSERT_TRUE(qttest::WaitFor([] { return controller_->isShowing() && TrayViewable(); }))
            << "the tray never mapped";
        ASSERT_TRUE(qttest::WaitFor([] { return controller_->panel()->isActiveWindow(); }))
            << "the tray never became active";
    }

    // The outline on screen: inside under the arrow's apex and in the body,
    // the desktop beside the arrow and at the rounded corner.
    static void CheckOutline(const char *name)
    {
        const QRect frame = Xwininfo(controller_->panel()->winId()).rect;
        const int apex = controller_->backgroundView()->arrowPosition();
        QTest::qWait(300);
        const QImage shot = Screenshot(name);
        const QColor desktop = qttest::Pixel(shot, 1000, 900);
        auto isDesktop = [&](int x, int y) { return qttest::Near(qttest::Pixel(shot, x, y), desktop, 6); };
        const QColor inside = qttest::Pixel(shot, frame.x() + apex, frame.y() + 4);
        EXPECT_GT(inside.lightness(), 200) << "under the apex: " << qttest::Describe(inside);
        EXPECT_FALSE(isDesktop(frame.x() + apex, frame.y() + 4));
        EXPECT_TRUE(isDesktop(frame.x() + apex - 12, frame.y() + 3))
            << "beside the arrow: "
            << qttest::Describe(qttest::Pixel(shot, frame.x() + apex - 12, frame.y() + 3));
        EXPECT_TRUE(isDesktop(frame.x(), frame.y() + 7))
            << "the corner: " << qttest::Describe(qttest::Pixel(shot, frame.x(), frame.y() + 7));
        EXPECT_GT(qttest::Pixel(shot, frame.x() + 30, frame.y() + 60).lightness(), 200) << "the body";
    }

    static inline std::unique_ptr<x11test::WindowManager> wm_;
    static inline std::unique_ptr<Client> trayHost_, xclock_;
    static inline QSystemTrayIcon *icon_ = nullptr;
    static inline TWStatusItemView *view_ = nullptr;
    static inline TWStatusItemWindowController *controller_ = nullptr;
    static inline int alternates_ = 0;
    static inline uint32_t clock_ = 0;
    static inline std::string setupError_;
};
} // namespace

TEST_F(TrayTest, ClickMapsTheTrayAtItsFrameAndAClickElsewhereUnmapsIt)
{
    OpenTray();
    const QRect expected = TWIntegralFrame(controller_->_calculateDisplayRect());
    const QRect icon = icon_->geometry();
    EXPECT_EQ(expected.y(), icon.bottom() + 1 + 6) << "below the icon";
    EXPECT_LE(expected.right(), QGuiApplication::primaryScreen()->geometry().right() - 20 + 1);
    EXPECT_TRUE(qttest::WaitFor([&] { return Xwininfo(controller_->panel()->winId()).rect == expected; }))
        << "xwininfo: " << Shell("xwininfo -id " + std::to_string(controller_->panel()->winId()));
    EXPECT_TRUE(controller_->usesWindowMask()) << "no compositor runs";
    CheckOutline("tray-mask");

    Click(Xwininfo(clock_).rect.center());
    EXPECT_TRUE(qttest::WaitFor([] { return !TrayViewable(); })) << "still mapped after a click in xclock";
    EXPECT_FALSE(controller_->isShowing());

    // The icon still knows it was highlighted: the next click un-highlights
    // it, and the one after shows the tray again.
    Click(IconCentre());
    QTest::qWait(200);
    if (!controller_->isShowing()) Click(IconCentre());
    EXPECT_TRUE(qttest::WaitFor([] { return TrayViewable(); }));
}

TEST_F(TrayTest, MiddleClickSendsTheAlternateAction)
{
    const bool before = view_->isHighlighted();
    Click(IconCentre(), 2);
    EXPECT_TRUE(qttest::WaitFor([] { return alternates_ == 1; }));
    EXPECT_EQ(view_->isHighlighted(), before);
    EXPECT_FALSE(controller_->isShowing());
}

TEST_F(TrayTest, MenuChainClosesOnAnOutsideClick)
{
    OpenTray();
    TWContextMenu top;
    auto plain = std::make_shared<TWTableViewCell>(1);
    plain->setTitle(QStringLiteral("Plain"));
    auto more = std::make_shared<TWTableViewCell>(1);
    more->setTitle(QStringLiteral("More"));
    top.addItem(plain);
    top.addItem(more);
    auto submenu = std::make_shared<TWContextMenu>();
    auto inner = std::make_shared<TWTableViewCell>(1);
    inner->setTitle(QStringLiteral("Inner"));
    submenu->addItem(inner);
    more->setSubmenu(submenu);
    top.popupMenuAtPoint(QPointF(40, 60), controller_->backgroundView());
    ASSERT_TRUE(qttest::WaitFor([&] { return Xwininfo(top.controller()->panel()->winId()).viewable; }));
    more->setIsHighlighted(true);
    more->showSubmenu();
    ASSERT_TRUE(qttest::WaitFor([&] { return Xwininfo(submenu->controller()->panel()->winId()).viewable; }));
    EXPECT_TRUE(controller_->isShowing()) << "the tray stays while its menus open";
    QTest::qWait(300);
    Screenshot("menu-chain");

    // A click into the parent menu (beside its rows) keeps the submenu.
    Click(top.controller()->panel()->frameGeometry().topLeft() + QPoint(30, 2));
    QTest::qWait(300);
    EXPECT_TRUE(submenu->isShowing());

    Click(Xwininfo(clock_).rect.center());
    EXPECT_TRUE(qttest::WaitFor([&] {
        return !Xwininfo(top.controller()->panel()->winId()).viewable &&
               !Xwininfo(submenu->controller()->panel()->winId()).viewable;
    })) << "menus still mapped";
    EXPECT_FALSE(top.isShowing());
    EXPECT_FALSE(submenu->isShowing());
    EXPECT_TRUE(qttest::WaitFor([] { return !TrayViewable(); })) << "the tray follows";
}

TEST_F(TrayTest, TranslucentWithACompositor)
{
    {
        Client compositor("xcompmgr");
        ASSERT_TRUE(qttest::WaitFor([] { return TWCompositorRunning(controller_->panel()); }));
        OpenTray();
        EXPECT_FALSE(controller_->usesWindowMask());
        EXPECT_FALSE(controller_->panel()->hasShape());
        CheckOutline("tray-composited");
    }
    ASSERT_TRUE(qttest::WaitFor([] { return !TWCompositorRunning(controller_->panel()); }));
}
