// The screen-area chooser and the display outline on a real X server (Xvfb
// through the xcb platform) with two monitors (RandR monitors LEFT 1920 x 1080
// at the origin and RIGHT 1280 x 1024 beside it), openbox as window manager
// and xclock as another application: the chooser covers the display it opens
// on, dims outside the selection (a grab of the screen without a compositor,
// translucency with xcompmgr), resizes under an xdotool drag, reports and
// keeps the selection in global coordinates; over a window it covers the
// window with its frame; the outline shows a 10-pixel green band on its
// display and lets clicks through to the window below (xev).
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "Mirrovane/MVDisplayOverlayWindow.h"
#include "Mirrovane/MVDisplayScreens.h"
#include "Mirrovane/MVMirroringRectangleWindow.h"
#include "Mirrovane/MVSettingsManager.h"
#include "apple-common/TWButton.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWStatusItemWindowController.h"
#include "capture/linux/MVX11DisplayItems.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"

using x11test::Client;
using x11test::Shell;

inline std::ostream &operator<<(std::ostream &out, const TWRect &r)
{
    return out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

namespace {

// The monitors, set before the application connects (after the re-run under
// Xvfb, which comes first in this file).
struct TwoMonitors {
    TwoMonitors()
    {
        if (std::getenv("MV_XVFB_RUNNING") == nullptr) return;
        Shell("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null 2>&1");
        Shell("xrandr --setmonitor RIGHT 1280/339x1024/271+1920+0 none >/dev/null 2>&1");
    }
} twoMonitors;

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

const QColor kDesktop(40, 110, 60);
const QColor kDimmed(20, 55, 30);
const QColor kGreen(44, 194, 51);
const QRect kRight(1920, 0, 1280, 1024);

// The whole X screen as the server shows it (read per monitor).
struct Screen {
    QImage image;
    explicit Screen(const char *name)
    {
        QTest::qWait(300);
        image = QImage(3200, 1080, QImage::Format_RGB32);
        image.fill(Qt::magenta);
        QPainter painter(&image);
        for (QScreen *screen : QGuiApplication::screens())
            painter.drawImage(screen->geometry().topLeft(), screen->grabWindow(0).toImage());
        painter.end();
        qttest::Keep(image, name);
    }
    QColor At(int x, int y) const { return qttest::Pixel(image, x, y); }
};

#define EXPECT_SCREEN(screen, x, y, color, tolerance)                                                        \
    EXPECT_TRUE(qttest::Near((screen).At((x), (y)), (color), (tolerance)))                                   \
        << "(" << (x) << ", " << (y) << ") is " << qttest::Describe((screen).At((x), (y))) << ", expected " \
        << qttest::Describe(color)

void Press(const std::string &xdotool)
{
    Shell("xdotool " + xdotool);
    QTest::qWait(100);
}

std::string At(QPoint p)
{
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

struct Recorder : MVMirroringRectangleWindowDelegate {
    int cancels = 0, selects = 0;
    TWRect rect;
    void mirroringRectangleControllerDidCancel(MVMirrorRectangleWindowController *) override { ++cancels; }
    void mirroringRectangleControllerDidSelectRectangle(MVMirrorRectangleWindowController *, TWRect r) override
    {
        ++selects;
        rect = r;
    }
};

bool Viewable(QWidget *window)
{
    return Shell("xwininfo -id " + std::to_string(window->winId())).find("IsViewable") != std::string::npos;
}

// The desktop, once for the whole program: the root's colour, openbox and
// the display list.
class Desktop : public testing::Environment {
  public:
    void SetUp() override
    {
        if (std::getenv("MV_XVFB_RUNNING") == nullptr) return;
        Shell("xsetroot -solid '#286e3c'");
        wm_ = std::make_unique<x11test::WindowManager>();
        failure_ = wm_->failure;
        items_ = MVDisplayItemsCreate(nullptr);
    }
    void TearDown() override
    {
        MVDisplayItemsDestroy(items_);
        items_ = nullptr;
        wm_.reset();
    }
    static inline std::unique_ptr<x11test::WindowManager> wm_;
    static inline std::string failure_ = "not under Xvfb";
    static inline MVDisplayItems *items_ = nullptr;
};
testing::Environment *const g_desktop = testing::AddGlobalTestEnvironment(new Desktop);

class ChooserTest : public testing::Test {
  protected:
    void SetUp() override
    {
        items_ = Desktop::items_;
        ASSERT_TRUE(Desktop::failure_.empty()) << Desktop::failure_;
        ASSERT_NE(items_, nullptr);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(qttest::WaitFor([] { return QGuiApplication::screens().size() == 2; }));
        MVSettingsManager::sharedManager()->setLastSelectionRect(QRectF());
    }

    // The display number of a monitor as the display list reports it.
    static uint32_t DisplayAt(int x)
    {
        for (const MVDisplay &d : MVDisplayItemsUpdateDisplays(items_)) {
            if (d.x == x) return d.displayId;
        }
        return 0;
    }

    // Opens the chooser over the right monitor and waits for it on screen.
    static std::unique_ptr<MVMirrorRectangleWindowController> OpenOnRight(Recorder *delegate)
    {
        auto controller = MVMirrorRectangleWindowController::initWithDisplay(DisplayAt(1920));
        controller->setDelegate(delegate);
        EXPECT_TRUE(qttest::WaitFor([&] { return Viewable(controller->window()); }));
        QTest::qWait(200);
        return controller;
    }

    // The desktop's colour (where no compositor runs, the root's background;
    // xcompmgr paints its own grey).
    static void CheckLook(const char *name, const QColor &kDesktop, const QColor &kDimmed)
    {
        // The first selection: 400 x 400 centred, at (2360, 312) on the screen.
        const Screen shot(name);
        EXPECT_SCREEN(shot, 1920 + 20, 20, kDimmed, 3);
        EXPECT_SCREEN(shot, 3199, 1023, kDimmed, 3);
        EXPECT_SCREEN(shot, 2360 - 3, 500, kDimmed, 3);
        EXPECT_SCREEN(shot, 1900, 500, kDesktop, 3) << "the left monitor is not covered";
        EXPECT_SCREEN(shot, 2400, 400, kDesktop, 3) << "inside the selection";
        EXPECT_SCREEN(shot, 2360 + 200, 312 + 200, kDesktop, 3);
        for (QPoint handle : {QPoint(2360, 312), QPoint(2760, 712), QPoint(2560, 312), QPoint(2760, 512)})
            EXPECT_SCREEN(shot, handle.x(), handle.y(), kGreen, 8);
        // The dashed outline along the left edge: dark and light runs.
        int dark = 0;
        for (int y = 330; y < 354; ++y) dark += shot.At(2360, y).lightness() < 10 ? 1 : 0;
        EXPECT_GT(dark, 8) << "the dashed outline";
        EXPECT_LT(dark, 24) << "the dashed outline";
    }

    static inline MVDisplayItems *items_ = nullptr;
};

} // namespace

TEST_F(ChooserTest, OverTheSecondMonitorDragResizeAndSelect)
{
    Recorder delegate;
    auto controller = OpenOnRight(&delegate);
    MVMirroringRectangleWindow *window = controller->window();
    EXPECT_EQ(window->geometry(), kRight);
    EXPECT_NE(Shell("xwininfo -id " + std::to_string(window->winId())).find("Absolute upper-left X:  1920"),
              std::string::npos);
    EXPECT_TRUE(window->usesScreenGrab()) << "no compositor runs";
    EXPECT_EQ(window->contentView()->selectionRect(), (TWRect{440, 312, 400, 400}));
    CheckLook("chooser-grab", kDesktop, kDimmed);

    // The right edge's handle dragged 140 to the right, then Select.
    Press("mousemove 2760 512 sleep 0.1 mousedown 1 sleep 0.1 mousemove 2830 512 sleep 0.1 mousemove 2900 512 "
          "sleep 0.1 mouseup 1");
    ASSERT_TRUE(qttest::WaitFor([&] { return window->contentView()->selectionRect().width == 540; }))
        << window->contentView()->selectionRect();
    const Screen resized("chooser-resized");
    EXPECT_SCREEN(resized, 2880, 500, kDesktop, 3);
    EXPECT_SCREEN(resized, 2910, 500, kDimmed, 3);
    EXPECT_SCREEN(resized, 2900, 512, kGreen, 8);

    // The pointer's look over the parts of the selection.
    MVMirroringRectangleView *view = window->contentView();
    struct {
        QPoint at;
        Qt::CursorShape shape;
    } looks[] = {{{2600, 500}, Qt::OpenHandCursor}, {{2900, 500}, Qt::SizeHorCursor},
                 {{2600, 312}, Qt::SizeVerCursor},  {{2360, 312}, Qt::BitmapCursor},
                 {{2200, 500}, Qt::CrossCursor}};
    for (const auto &look : looks) {
        Press("mousemove " + At(look.at));
        EXPECT_TRUE(qttest::WaitFor([&] { return view->cursor().shape() == look.shape; }))
            << look.at.x() << ", " << look.at.y() << ": " << view->cursor().shape();
    }

    TWButton *select = window->contentView()->btnSelect();
    Press("mousemove " + At(select->mapToGlobal(select->rect().center())) + " click 1");
    ASSERT_TRUE(qttest::WaitFor([&] { return delegate.selects == 1; }));
    EXPECT_EQ(delegate.rect, (TWRect{2360, 312, 540, 400}));
    EXPECT_EQ(MVSettingsManager::sharedManager()->lastSelectionRect(), QRectF(2360, 312, 540, 400));
    EXPECT_TRUE(qttest::WaitFor([&] { return !Viewable(window); }));
    controller.reset();

    // The next chooser there opens on the kept rectangle; Cancel reports no
    // rectangle and keeps the stored one.
    Recorder second;
    controller = OpenOnRight(&second);
    EXPECT_EQ(controller->window()->contentView()->selectionRect(), (TWRect{440, 312, 540, 400}));
    TWButton *cancel = controller->window()->contentView()->btnCancel();
    Press("mousemove " + At(cancel->mapToGlobal(cancel->rect().center())) + " click 1");
    ASSERT_TRUE(qttest::WaitFor([&] { return second.cancels == 1; }));
    EXPECT_EQ(second.selects, 0);
    EXPECT_EQ(MVSettingsManager::sharedManager()->lastSelectionRect(), QRectF(2360, 312, 540, 400));
    EXPECT_TRUE(qttest::WaitFor([&] { return !Viewable(controller->window()); }));
}

TEST_F(ChooserTest, WithoutADelegateSelectDoesNothingAndCancelCloses)
{
    auto controller = OpenOnRight(nullptr);
    controller->btnSelectPress();
    QTest::qWait(200);
    EXPECT_TRUE(Viewable(controller->window()));
    EXPECT_EQ(MVSettingsManager::sharedManager()->lastSelectionRect(), QRectF());
    controller->cancel();
    EXPECT_TRUE(qttest::WaitFor([&] { return !Viewable(controller->window()); }));
}

TEST_F(ChooserTest, TranslucentWithACompositor)
{
    Client compositor("xcompmgr");
    ASSERT_TRUE(qttest::WaitFor([] { return TWCompositorRunning(nullptr); }));
    Recorder delegate;
    auto controller = OpenOnRight(&delegate);
    EXPECT_FALSE(controller->window()->usesScreenGrab());
    CheckLook("chooser-composited", QColor(128, 128, 128), QColor(64, 64, 64));
    controller.reset();
}

// A window's chooser opens on the window's monitor with the selection over
// the whole window, its frame included.
TEST_F(ChooserTest, WindowChooserCoversTheWindow)
{
    Client xclock("xclock -geometry 300x250+2100+200");
    uint32_t clock = 0;
    ASSERT_NE(clock = x11test::WaitForWindow("xclock"), 0u);
    QTest::qWait(300);
    // The frame from xwininfo and the manager's extents (left, right, top, bottom).
    const std::string info = Shell("xwininfo -id " + std::to_string(clock));
    auto number = [&](const char *label) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(info, m, std::regex(std::string(label) + R"(\s*(-?\d+))"))) << label;
        return m.empty() ? 0 : std::stoi(m[1]);
    };
    std::smatch m;
    const std::string extents = Shell("xprop -id " + std::to_string(clock) + " _NET_FRAME_EXTENTS");
    ASSERT_TRUE(std::regex_search(extents, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) << extents;
    const int left = std::stoi(m[1]), right = std::stoi(m[2]), top = std::stoi(m[3]), bottom = std::stoi(m[4]);
    const QRect frame(number("Absolute upper-left X:") - left, number("Absolute upper-left Y:") - top,
                      number("Width:") + left + right, number("Height:") + top + bottom);
    ASSERT_GT(top, 0) << "openbox draws a title bar";

    // By the window and by the application (xclock's process).
    for (int byApplication = 0; byApplication < 2; ++byApplication) {
        auto controller = byApplication
                              ? MVMirrorRectangleWindowController::initWithApplication(items_, (uint64_t)xclock.pid)
                              : MVMirrorRectangleWindowController::initWithApplication(items_, (uint64_t)xclock.pid,
                                                                                      clock);
        MVMirroringRectangleWindow *window = controller->window();
        EXPECT_EQ(window->geometry(), kRight);
        EXPECT_EQ(window->displayId(), DisplayAt(1920));
        const TWRect expected{(double)frame.x() - 1920, (double)1024 - (frame.y() + frame.height()),
                              (double)frame.width(), (double)frame.height()};
        EXPECT_EQ(window->contentView()->constraintRect(), expected) << byApplication;
        EXPECT_EQ(window->contentView()->selectionRect(), expected) << byApplication;
        EXPECT_EQ(window->selectionRect(), (TWRect{(double)frame.x(), (double)frame.y(), (double)frame.width(),
                                                   (double)frame.height()}));
        MVSettingsManager::sharedManager()->setLastSelectionRect(QRectF());
    }
}

TEST_F(ChooserTest, UnknownDisplayGivesAnEmptyWindow)
{
    auto window = MVMirroringRectangleWindow::windowWithDisplay(0x7fffff0);
    EXPECT_TRUE(window->geometry().isEmpty());
    EXPECT_EQ(MVDisplayBounds(0x7fffff0), QRect());
}

namespace {

class OutlineTest : public ChooserTest {
  protected:
    void SetUp() override
    {
        ChooserTest::SetUp();
        TWClock::setCurrent(&clock_);
    }
    void TearDown() override { TWClock::setCurrent(nullptr); }
    TWManualClock clock_;
};

} // namespace

TEST_F(OutlineTest, BandOnTheHoveredMonitorLetsClicksThrough)
{
    const uint32_t left = DisplayAt(0), right = DisplayAt(1920);
    ASSERT_NE(left, 0u);
    ASSERT_NE(right, 0u);
    // xev under the outline's left band on the right monitor.
    QTemporaryDir dir;
    const std::string log = (dir.path() + QStringLiteral("/xev.log")).toStdString();
    Client xev("xev -geometry 300x300+1920+300 -event button > " + log);
    uint32_t xevWindow = 0;
    ASSERT_NE(xevWindow = x11test::WaitForWindow("Event Tester"), 0u);
    QTest::qWait(300);

    MVDisplayOverlayPresenter presenter;
    presenter.displayRowHighlighted(left, 2);
    clock_.advance(0.1);
    presenter.displayRowHighlighted(right, 2);
    clock_.advance(0.1);
    EXPECT_EQ(presenter.controller(), nullptr) << "shown before 0.2 s";
    clock_.advance(0.1);
    ASSERT_NE(presenter.controller(), nullptr);
    MVDisplayOverlayWindow *window = presenter.controller()->window();
    ASSERT_TRUE(qttest::WaitFor([&] { return Viewable(window); }));
    EXPECT_EQ(window->geometry(), kRight);

    const Screen shot("outline");
    for (QPoint p : {QPoint(1920, 5), QPoint(1929, 500), QPoint(3199, 1023), QPoint(2500, 9), QPoint(3190, 200),
                     QPoint(2500, 1014)})
        EXPECT_SCREEN(shot, p.x(), p.y(), kGreen, 0);
    for (QPoint p : {QPoint(1930, 500), QPoint(2500, 10), QPoint(3189, 200), QPoint(2500, 1013), QPoint(1919, 5),
                     QPoint(2500, 1030)})
        EXPECT_FALSE(qttest::Near(shot.At(p.x(), p.y()), kGreen, 20)) << p.x() << ", " << p.y();
    EXPECT_FALSE(qttest::Near(shot.At(10, 10), kGreen, 20)) << "no outline on the left monitor";

    // A click in the band reaches xev's window below it.
    const std::string info = Shell("xwininfo -id " + std::to_string(xevWindow));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s*(\d+))")));
    const int clickX = std::stoi(m[1]) + 2;
    ASSERT_LT(clickX, 1930) << info;
    Shell("xdotool mousemove " + std::to_string(clickX) + " 500 click 1");
    EXPECT_TRUE(qttest::WaitFor([&] {
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("ButtonPress") != std::string::npos;
    })) << "xev saw no click";

    presenter.displayRowUnhighlighted();
    EXPECT_TRUE(qttest::WaitFor([&] { return !Viewable(window); }));
    // Moved to the other display on the next hover.
    presenter.displayRowHighlighted(left, 2);
    clock_.advance(0.2);
    ASSERT_TRUE(qttest::WaitFor([&] { return Viewable(window); }));
    EXPECT_EQ(window->geometry(), QRect(0, 0, 1920, 1080));
    presenter.displayRowUnhighlighted();
}

TEST_F(OutlineTest, NoOutlineWithOneDisplayOrAfterLeavingTheRow)
{
    const uint32_t right = DisplayAt(1920);
    MVDisplayOverlayPresenter presenter;
    presenter.displayRowHighlighted(right, 1);
    clock_.advance(1);
    EXPECT_EQ(presenter.controller(), nullptr);
    EXPECT_EQ(clock_.pendingCount(), 0u);

    // Leaving the row before the outline shows keeps it from showing.
    presenter.displayRowHighlighted(right, 2);
    presenter.displayRowUnhighlighted();
    clock_.advance(1);
    EXPECT_FALSE(presenter.isShowing());

    // A display number no screen has: a zero-size window, nothing shown.
    auto controller = MVDisplayOverlayWindowController::initWithDisplay(0x7fffff0);
    EXPECT_TRUE(controller->window()->geometry().isEmpty());
    EXPECT_FALSE(controller->window()->isVisible());
}
