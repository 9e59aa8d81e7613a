// The extended desktop: a RandR monitor on an enlarged screen that the X
// tools see while capture runs and that is gone after stop; the wait for it
// is bounded. Xvfb cannot grow beyond its start size, so this server starts
// at 3840x1080 and its output is switched to 1920x1080 first.
#include <gtest/gtest.h>

#include "capture/MVVideoCapture.h"
#include "capture/linux/MVX11Capture.h"
#include "h264/TWPixelBuffer.h"
#include "twfoundation/TWNotificationCenter.h"
#include "test-env/held.h"
#include "twfoundation/logger/TWLog.h"
#include "x11_test_env.h"

using x11test::Shell;

namespace {

class X11Extended : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getenv("MV_LOG") != nullptr) {
            TWLogEnableConsoleOutput();
            TWLogStart(200);
        }
        // Xvfb's one output only knows its start mode: give it a 1920x1080 one.
        Shell("xrandr --newmode 1920x1080 148.5 1920 2008 2052 2200 1080 1084 1089 1125 2>/dev/null;"
              "xrandr --addmode screen 1920x1080 2>/dev/null;"
              "xrandr --output screen --mode 1920x1080 --fb 1920x1080");
        capture = MVVideoX11CaptureCreate(nullptr);
        ASSERT_NE(capture, nullptr);
        method = MVVideoX11CaptureGetCaptureMethod(capture);
    }
    void TearDown() override { MVVideoX11CaptureDestroy(capture); }
    void SelectExtended() {
        MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(TWCaptureExtDisplay, 0xFFFFFFFF, ~0ULL, ~0ULL,
                                                                   false, MVCaptureRect{0, 0, 0, 0}));
    }
    MVVideoX11Capture *capture = nullptr;
    MVCaptureMethod *method = nullptr;
};

TEST_F(X11Extended, AppearsWhileCapturingAndIsGoneAfterStop) {
    struct Case {
        int32_t mode;
        const char *geometry;
    } cases[] = {{2, "1920/"}, {1, "1280/"}};
    for (const Case &c : cases) {
        MVVideoX11CaptureUpdateExtendedDisplayMode(capture, c.mode);
        SelectExtended();
        ASSERT_FALSE(method->isWindowLost(method));
        const std::string monitors = Shell("xrandr --listmonitors");
        const size_t at = monitors.find(kMVExtendedMonitorName);
        ASSERT_NE(at, std::string::npos) << monitors;
        EXPECT_EQ(monitors.compare(at + strlen(kMVExtendedMonitorName) + 1, strlen(c.geometry), c.geometry), 0)
            << monitors;
        EXPECT_NE(monitors.find("+1920+0"), std::string::npos) << monitors;
        const mv_size size = MVCaptureMethodGetCapturedContentSize(method);
        EXPECT_EQ(size.width, c.mode == 1 ? 1280 : 1920);
        TWPixelBufferRef frame = MVCaptureMethodCaptureImage(method);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(TWPixelBufferGetWidth(frame), (uint32_t)size.width);
        MVCaptureMethodCloseCaptureImage(method, frame);
        // Not listed as a display; the lists report it through realExtDisplay.
        EXPECT_NE(MVDisplayItemsGetRealExtDisplay(MVVideoX11CaptureGetDisplayItems(capture)), 0u);
        MVCaptureMethodStop(method);
        const std::string after = Shell("xrandr --listmonitors");
        EXPECT_EQ(after.find(kMVExtendedMonitorName), std::string::npos) << after;
        EXPECT_NE(Shell("xwininfo -root").find("Width: 1920"), std::string::npos);
    }
}

TEST_F(X11Extended, ChoosingAnotherSourceRemovesIt) {
    SelectExtended();
    ASSERT_FALSE(method->isWindowLost(method));
    MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(TWCaptureDisplay, MVVideoX11CaptureGetMainDisplay(capture),
                                                               ~0ULL, ~0ULL, false, MVCaptureRect{0, 0, 0, 0}));
    EXPECT_EQ(Shell("xrandr --listmonitors").find(kMVExtendedMonitorName), std::string::npos);
}

TEST_F(X11Extended, ScreenThatCannotGrowCountsAsLostWithoutWaiting) {
    Shell("xrandr --fb 3840x1080");  // no room left to grow
    SelectExtended();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(method->isWindowLost(method));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Shell("xrandr --listmonitors").find(kMVExtendedMonitorName), std::string::npos);
}

// The extended desktop follows the pipeline's force-720p, also while it
// exists, and its arrival and departure are posted as notifications.
TEST_F(X11Extended, FollowsForce720pAndPostsItsComingAndGoing) {
    struct Counts {
        int found = 0, lost = 0;
        void *object = nullptr;
    } counts;
    TWNotificationCenter *center = TWNotificationCenterGetDefault();
    const auto count = [](const char *name, void *object, void *context) {
        auto *c = static_cast<Counts *>(context);
        c->object = object;
        (strcmp(name, kMVDisplayItemsFoundExtendedDisplay) == 0 ? c->found : c->lost)++;
    };
    const uint64_t found = TWNotificationCenterAddObserver(center, kMVDisplayItemsFoundExtendedDisplay, count, &counts);
    const uint64_t lost = TWNotificationCenterAddObserver(center, kMVDisplayItemsLostExtendedDisplay, count, &counts);
    // Before `counts` goes: the capture's end in TearDown posts a departure.
    AtScopeEnd removeObservers([&] {
        TWNotificationCenterRemoveObserver(center, found);
        TWNotificationCenterRemoveObserver(center, lost);
    });
    const auto width = [&] {
        const std::string monitors = Shell("xrandr --listmonitors");
        const size_t at = monitors.find(kMVExtendedMonitorName);
        return at == std::string::npos ? 0 : std::atoi(monitors.c_str() + at + strlen(kMVExtendedMonitorName) + 1);
    };
    method->force720p.store(true);
    SelectExtended();
    ASSERT_FALSE(method->isWindowLost(method));
    EXPECT_EQ(width(), 1280);
    EXPECT_EQ(counts.found, 1);
    EXPECT_EQ(counts.object, MVVideoX11CaptureGetDisplayItems(capture));
    method->force720p.store(false);
    ASSERT_FALSE(method->isWindowLost(method));
    EXPECT_EQ(width(), 1920);
    EXPECT_EQ(MVCaptureMethodGetCapturedContentSize(method).width, 1920);
    EXPECT_EQ(counts.found, 2);
    EXPECT_EQ(counts.lost, 1);
    MVCaptureMethodStop(method);
    EXPECT_EQ(counts.lost, 2);
}

}  // namespace
