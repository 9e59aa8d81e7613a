// Remote input through XTest on Xvfb: xdotool sees the pointer follow the
// moves, and xev sees a press and a release for every click, typed character
// (non-ASCII ones through a borrowed keycode) and special key.
#include <gtest/gtest.h>

#include "capture/linux/MVX11Input.h"
#include "test-env/held.h"
#include "twfoundation/TWString.h"
#include "x11_test_env.h"

using x11test::Shell;

namespace {

std::pair<int, int> Mouse() {
    const std::string out = Shell("xdotool getmouselocation");
    return {std::atoi(out.c_str() + out.find("x:") + 2), std::atoi(out.c_str() + out.find("y:") + 2)};
}

int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class X11Input : public ::testing::Test {
  protected:
    void SetUp() override {
        input = MVX11InputCaptureCreate(nullptr);
        ASSERT_NE(input, nullptr);
        record = MVX11InputCaptureGetCapture(input);
    }
    void TearDown() override { MVX11InputCaptureDestroy(input); }
    MVX11InputCapture *input = nullptr;
    MVInputCapture *record = nullptr;
};

TEST_F(X11Input, PointerFollowsMovesAndStaysOnTheCapturedDisplay) {
    Shell("xdotool mousemove 500 500");
    MVInputCapturePostMouseEvent(record, MVInputMouseMoved, 10, 10);
    EXPECT_EQ(Mouse(), std::make_pair(510, 490));  // right and up
    MVInputCapturePostMouseEvent(record, MVInputMouseLeftDragged, -20, -5);
    EXPECT_EQ(Mouse(), std::make_pair(490, 495));
    MVInputCapturePostMouseEvent(record, 7, 100, 100);  // unknown: nothing
    EXPECT_EQ(Mouse(), std::make_pair(490, 495));

    MVVideoX11Capture *video = MVVideoX11CaptureCreate(nullptr);
    ASSERT_NE(video, nullptr);
    MVCaptureMethodSetInfo(MVVideoX11CaptureGetCaptureMethod(video),
                           MVVideoX11CaptureInfoCreate(TWCaptureDisplay, MVVideoX11CaptureGetMainDisplay(video), ~0ULL,
                                                       ~0ULL, false, MVCaptureRect{0, 0, 0, 0}));
    MVX11InputCaptureSetVideoCapture(input, video);
    MVInputCapturePostMouseEvent(record, MVInputMouseMoved, 5000, 0);  // off every monitor
    EXPECT_EQ(Mouse(), std::make_pair(490, 495));
    MVInputCapturePostMouseEvent(record, MVInputMouseMoved, 100, 0);
    EXPECT_EQ(Mouse(), std::make_pair(590, 495));
    MVX11InputCaptureSetVideoCapture(input, nullptr);
    MVVideoX11CaptureDestroy(video);

    int32_t x = 1, y = 1;
    MVInputCaptureGetMousePosition(record, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST_F(X11Input, XevSeesPressAndReleaseForClicksTextAndKeys) {
    char path[] = "/tmp/mv-xev-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    AtScopeEnd removeLog([&] { unlink(path); });
    {
        x11test::Client xev(std::string("stdbuf -oL xev -geometry 300x300+0+0 -event keyboard -event button > ") +
                            path);
        ASSERT_NE(x11test::WaitForWindow("Event Tester"), 0u);
        Shell("xdotool mousemove 150 150");  // focus follows the pointer without a window manager
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        MVInputCapturePostMouseEvent(record, MVInputMouseLeftClick, 0, 0);
        MVInputCapturePostMouseEvent(record, MVInputMouseRightClick, 0, 0);
        MVInputCapturePostMouseEvent(record, MVInputMouseDoubleClick, 0, 0);
        TWString *text = TWStringWithCString("aZ\xc3\xa9\xe2\x82\xac", 7);  // a Z é €
        MVInputCapturePostKeyboardEvent(record, 8, text);
        TWObjectRelease(text);
        TWString *empty = TWStringWithCString("", 0);
        MVInputCapturePostKeyboardEvent(record, 8, empty);
        TWObjectRelease(empty);
        MVInputCapturePostVirtualKeyCodeEvent(record, 1);
        MVInputCapturePostVirtualKeyCodeEvent(record, 8);  // not a key: nothing
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Count(log, "ButtonPress"), 4) << log;
    EXPECT_EQ(Count(log, "ButtonRelease"), 4) << log;
    EXPECT_EQ(Count(log, "button 3,"), 2) << log;
    for (const char *keysym : {"keysym 0x61,", "keysym 0x5a,", "keysym 0xe9,", "keysym 0x10020ac,",
                               "keysym 0xff08,", "keysym 0xff0d,"}) {
        EXPECT_EQ(Count(log, keysym), 2) << keysym << "\n" << log;  // press and release
    }
    EXPECT_EQ(Count(log, "KeyPress"), Count(log, "KeyRelease")) << log;
    EXPECT_EQ(Count(log, "KeyPress"), 7) << log;  // six keys and Shift
}

TEST(X11InputKeys, SpecialKeysMapToKeySyms) {
    EXPECT_EQ(MVVKToKeySym(0), 0xff1bu);
    EXPECT_EQ(MVVKToKeySym(7), 0xff52u);
    EXPECT_EQ(MVVKToKeySym(8), 0u);
    EXPECT_EQ(MVVKToKeySym(-1), 0u);
}

}  // namespace
