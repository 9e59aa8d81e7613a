// The screen-area chooser at twice as many pixels as points (QT_SCALE_FACTOR=2)
// on Xvfb with two monitors (RandR monitors LEFT 1920 x 1080 at the origin and
// RIGHT 1280 x 1024 beside it, in pixels): a selection drawn with the pointer
// over a red window, and the chooser over a window, hand the capture the
// rectangle of that window in the server's pixels, and the X11 capture of
// that rectangle shows the window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "Mirrovane/MVMirroringRectangleWindow.h"
#include "Mirrovane/MVSettingsManager.h"
#include "apple-common/TWButton.h"
#include "capture/linux/MVX11Capture.h"
#include "capture/linux/MVX11DisplayItems.h"
#include "capture/x11_test_env.h"
#include "h264/TWPixelBuffer.h"
#include "qt-test/qt_test_support.h"

using x11test::Client;
using x11test::Shell;

inline std::ostream &operator<<(std::ostream &out, const TWRect &r)
{
    return out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

namespace {

struct TwoMonitors {
    TwoMonitors()
    {
        if (std::getenv("MV_XVFB_RUNNING") == nullptr) return;
        Shell("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 screen >/dev/null 2>&1");
        Shell("xrandr --setmonitor RIGHT 1280/339x1024/271+1920+0 none >/dev/null 2>&1");
        Shell("xsetroot -solid '#336699'");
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
testing::Environment *const g_folder = testing::AddGlobalTestEnvironment(new Folder);

struct Recorder : MVMirroringRectangleWindowDelegate {
    int selects = 0;
    TWRect rect;
    void mirroringRectangleControllerDidCancel(MVMirrorRectangleWindowController *) override {}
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

void Pointer(const std::string &xdotool)
{
    Shell("xdotool " + xdotool);
    QTest::qWait(100);
}

std::string At(QPoint p)
{
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

uint32_t Rgb(TWPixelBufferRef buffer, uint32_t x, uint32_t y)
{
    const uint8_t *p = TWPixelBufferGetPlane(buffer, 0) + (size_t)y * TWPixelBufferGetStride(buffer, 0) + x * 4;
    return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

class ScaledChooser : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(qttest::WaitFor([] { return QGuiApplication::screens().size() == 2; }));
        for (QScreen *screen : QGuiApplication::screens()) ASSERT_EQ(screen->devicePixelRatio(), 2.0);
        MVSettingsManager::sharedManager()->setLastSelectionRect(QRectF());
        items_ = MVDisplayItemsCreate(nullptr);
        ASSERT_NE(items_, nullptr);
        capture_ = MVVideoX11CaptureCreate(nullptr);
        ASSERT_NE(capture_, nullptr);
    }
    void TearDown() override
    {
        if (capture_ != nullptr) {
            MVCaptureMethodStop(MVVideoX11CaptureGetCaptureMethod(capture_));
            MVVideoX11CaptureDestroy(capture_);
        }
        MVDisplayItemsDestroy(items_);
    }

    uint32_t RightDisplay() const
    {
        for (const MVDisplay &d : MVDisplayItemsUpdateDisplays(items_)) {
            if (d.x == 1920) return d.displayId;
        }
        return 0;
    }

    // One frame of the rectangle as the facade hands it to the capture; the
    // number of its pixels that have the colour, or -1 without a frame.
    int CountInCapture(TWRect rect, uint32_t rgb, QSize *size)
    {
        MVCaptureMethod *method = MVVideoX11CaptureGetCaptureMethod(capture_);
        const MVCaptureRect area{(float)rect.x, (float)rect.y, (float)rect.width, (float)rect.height};
        MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(TWCaptureRect,
                                                                   MVVideoX11CaptureGetMainDisplay(capture_), ~0ULL,
                                                                   ~0ULL, false, area));
        if (method->isWindowLost(method)) return -1;
        TWPixelBufferRef frame = MVCaptureMethodCaptureImage(method);
        if (frame == nullptr) return -1;
        *size = QSize((int)TWPixelBufferGetWidth(frame), (int)TWPixelBufferGetHeight(frame));
        int count = 0;
        for (int y = 0; y < size->height(); ++y) {
            for (int x = 0; x < size->width(); ++x) count += Rgb(frame, (uint32_t)x, (uint32_t)y) == rgb;
        }
        MVCaptureMethodCloseCaptureImage(method, frame);
        return count;
    }

    MVDisplayItems *items_ = nullptr;
    MVVideoX11Capture *capture_ = nullptr;
};

} // namespace

// No window manager: the red window sits at exactly (2200, 120), 700 x 600
// pixels, on the right monitor (640 x 512 points).
TEST_F(ScaledChooser, DrawnSelectionIsCapturedInPixels)
{
    Client red("xlogo -bg '#ff0000' -fg '#ff0000' -bw 0 -geometry 700x600+2200+120");
    ASSERT_NE(x11test::WaitForWindow("xlogo"), 0u);

    Recorder delegate;
    auto controller = MVMirrorRectangleWindowController::initWithDisplay(RightDisplay());
    controller->setDelegate(&delegate);
    MVMirroringRectangleWindow *window = controller->window();
    MVMirroringRectangleView *view = window->contentView();
    ASSERT_TRUE(qttest::WaitFor([&] { return Viewable(window); }));
    QTest::qWait(200);
    EXPECT_EQ(window->geometry().size(), QSize(640, 512));
    EXPECT_NE(Shell("xwininfo -id " + std::to_string(window->winId())).find("Width: 1280"), std::string::npos);
    // The first 400 x 400 points, centred: pixels (2160, 112) to (2960, 912).
    ASSERT_EQ(view->selectionRect(), (TWRect{120, 56, 400, 400}));

    // The top left corner onto the window's, the bottom right one onto its
    // opposite corner (pointer positions in pixels).
    Pointer("mousemove 2160 112 sleep 0.1 mousedown 1 sleep 0.1 mousemove 2180 116 sleep 0.1 mousemove 2200 120 "
            "sleep 0.1 mouseup 1");
    ASSERT_TRUE(qttest::WaitFor([&] { return view->selectionRect() == TWRect{140, 56, 380, 396}; }))
        << view->selectionRect();
    Pointer("mousemove 2960 912 sleep 0.1 mousedown 1 sleep 0.1 mousemove 2930 800 sleep 0.1 mousemove 2900 720 "
            "sleep 0.1 mouseup 1");
    ASSERT_TRUE(qttest::WaitFor([&] { return view->selectionRect() == TWRect{140, 152, 350, 300}; }))
        << view->selectionRect();

    TWButton *select = view->btnSelect();
    Pointer("mousemove " + At(select->mapToGlobal(select->rect().center()) * 2 - QPoint(1920, 0)) + " click 1");
    ASSERT_TRUE(qttest::WaitFor([&] { return delegate.selects == 1; }));
    EXPECT_EQ(delegate.rect, (TWRect{2200, 120, 700, 600}));
    EXPECT_EQ(MVSettingsManager::sharedManager()->lastSelectionRect(), QRectF(2200, 120, 700, 600));
    ASSERT_TRUE(qttest::WaitFor([&] { return !Viewable(window); }));
    controller.reset();

    // What the capture reads there is the red window, all of it.
    QSize size;
    EXPECT_EQ(CountInCapture(delegate.rect, 0xff0000, &size), 700 * 600);
    EXPECT_EQ(size, QSize(700, 600));

    // The next chooser there opens on the kept selection, in points.
    controller = MVMirrorRectangleWindowController::initWithDisplay(RightDisplay());
    EXPECT_EQ(controller->window()->contentView()->selectionRect(), (TWRect{140, 152, 350, 300}));
    EXPECT_EQ(controller->window()->selectionRect(), (TWRect{2200, 120, 700, 600}));
}

// With openbox: the window's bounds (pixels, with its frame) become the
// chooser's limits in points, and the selection over the whole window is
// captured as the window.
TEST_F(ScaledChooser, WindowChooserCoversTheWindowInPixels)
{
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    Client red("xlogo -bg '#ff0000' -fg '#ff0000' -bw 0 -geometry 500x400+2301+201");
    uint32_t client = 0;
    ASSERT_NE(client = x11test::WaitForWindow("xlogo"), 0u)
        << Shell("xwininfo -root -tree | grep -i xlogo");
    QTest::qWait(300);
    const std::string info = Shell("xwininfo -id " + std::to_string(client));
    auto number = [&](const char *label) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(info, m, std::regex(std::string(label) + R"(\s*(-?\d+))"))) << label;
        return m.empty() ? 0 : std::stoi(m[1]);
    };
    std::smatch m;
    const std::string extents = Shell("xprop -id " + std::to_string(client) + " _NET_FRAME_EXTENTS");
    ASSERT_TRUE(std::regex_search(extents, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) << extents;
    const int left = std::stoi(m[1]), right = std::stoi(m[2]), top = std::stoi(m[3]), bottom = std::stoi(m[4]);
    const QRect inside(number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
                       number("Height:"));
    const QRect frame = inside.adjusted(-left, -top, right, bottom);
    ASSERT_GT(top, 0) << "openbox draws a title bar";
    ASSERT_TRUE(QRect(1920, 0, 1280, 1024).contains(frame)) << info;

    auto controller = MVMirrorRectangleWindowController::initWithApplication(items_, (uint64_t)red.pid, client);
    MVMirroringRectangleWindow *window = controller->window();
    EXPECT_EQ(window->displayId(), RightDisplay());
    const TWRect points{(frame.x() - 1920) / 2.0, (1024 - (frame.y() + frame.height())) / 2.0, frame.width() / 2.0,
                        frame.height() / 2.0};
    EXPECT_EQ(window->contentView()->constraintRect(), points);
    EXPECT_EQ(window->contentView()->selectionRect(), points);
    const TWRect selected = window->selectionRect();
    EXPECT_EQ(selected, (TWRect{(double)frame.x(), (double)frame.y(), (double)frame.width(), (double)frame.height()}));
    const std::string chooser = std::to_string(window->winId());
    controller.reset();
    ASSERT_TRUE(qttest::WaitFor([&] {
        return Shell("xwininfo -id " + chooser + " 2>&1").find("IsViewable") == std::string::npos;
    }));

    // The whole frame, with the red client inside it.
    QSize size;
    EXPECT_EQ(CountInCapture(selected, 0xff0000, &size), inside.width() * inside.height());
    EXPECT_EQ(size, frame.size());
}
