// The X11 capture back end against a real Xvfb server: displays, rectangles,
// windows and applications captured with the right content and size, the
// lists agreeing with the X tools, lost sources and the dynamic frame rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <sstream>

#include "capture/linux/MVX11Capture.h"
#include "h264/TWPixelBuffer.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "test-env/held.h"
#include "x11_test_env.h"

#include <xcb/xcb.h>

using x11test::Client;
using x11test::Shell;
using x11test::WaitForWindow;

namespace {

constexpr uint64_t kNone = ~0ULL;

uint32_t Rgb(TWPixelBufferRef buffer, uint32_t x, uint32_t y) {
    const uint8_t *p = TWPixelBufferGetPlane(buffer, 0) + (size_t)y * TWPixelBufferGetStride(buffer, 0) + x * 4;
    return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

class X11Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        Shell("xsetroot -solid '#336699'");
        capture = MVVideoX11CaptureCreate(nullptr);
        ASSERT_NE(capture, nullptr);
        method = MVVideoX11CaptureGetCaptureMethod(capture);
    }
    void TearDown() override {
        if (capture != nullptr) {
            MVCaptureMethodStop(method);
            MVVideoX11CaptureDestroy(capture);
        }
    }
    void Select(int32_t type, uint64_t window = kNone, uint64_t app = kNone, MVCaptureRect rect = {0, 0, 0, 0},
                uint32_t display = 0) {
        if (display == 0) display = MVVideoX11CaptureGetMainDisplay(capture);
        MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(type, display, window, app, false, rect));
    }
    // One frame, after the lost test as the pipeline does it.
    TWPixelBufferRef Frame() {
        if (method->isWindowLost(method)) return nullptr;
        return MVCaptureMethodCaptureImage(method);
    }
    MVVideoX11Capture *capture = nullptr;
    MVCaptureMethod *method = nullptr;
};

TEST_F(X11Capture, DisplayMatchesXwdAtSampledPoints) {
    Client logo("xlogo -bg '#ff0000' -fg '#0000ff' -geometry 300x200+100+100");
    Client clock("xclock -bg '#00ff00' -geometry 200x200+900+500");
    ASSERT_NE(WaitForWindow("xlogo"), 0u);
    ASSERT_NE(WaitForWindow("xclock"), 0u);
    Shell("xdotool mousemove 5 5");
    Select(TWCaptureDisplay);
    const mv_size size = MVCaptureMethodGetCapturedContentSize(method);
    EXPECT_EQ(size.width, 1920);
    EXPECT_EQ(size.height, 1080);
    x11test::Xwd xwd;
    TWPixelBufferRef frame = nullptr;
    AtScopeEnd closeFrame([&] { MVCaptureMethodCloseCaptureImage(method, frame); });
    // xclock may redraw between the two reads: retry a few times.
    int mismatches = -1;
    for (int attempt = 0; attempt < 3 && mismatches != 0; ++attempt) {
        if (frame != nullptr) MVCaptureMethodCloseCaptureImage(method, frame);
        frame = Frame();
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(xwd.Load("xwd -root -silent"));
        mismatches = 0;
        for (uint32_t y = 3; y < 1080; y += 29) {
            for (uint32_t x = 7; x < 1920; x += 31) mismatches += Rgb(frame, x, y) != xwd.Pixel(x, y);
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(TWPixelBufferGetType(frame), (uint32_t)TWPixelBufferTypeBGRA32);
    EXPECT_EQ(TWPixelBufferGetWidth(frame), 1920u);
    EXPECT_EQ(Rgb(frame, 105, 105), 0xff0000u);
    EXPECT_EQ(Rgb(frame, 903, 503), 0x00ff00u);
    EXPECT_EQ(Rgb(frame, 1500, 50), 0x336699u);
}

TEST_F(X11Capture, RectanglesHaveTheirContentAndAreClippedToTheScreen) {
    Client logo("xlogo -bg '#ff0000' -fg '#0000ff' -geometry 300x200+100+100");
    ASSERT_NE(WaitForWindow("xlogo"), 0u);
    struct Case {
        MVCaptureRect rect;
        uint32_t width, height, inside;
    } cases[] = {
        {{100, 100, 20, 16}, 20, 16, 0xff0000},    // inside the window
        {{90, 90, 20, 20}, 20, 20, 0x336699},      // corner on the root
        {{1900, 1070, 100, 100}, 20, 10, 0x336699},  // over the edge: clipped
    };
    for (const Case &c : cases) {
        Select(TWCaptureRect, kNone, kNone, c.rect);
        TWPixelBufferRef frame = Frame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(TWPixelBufferGetWidth(frame), c.width);
        EXPECT_EQ(TWPixelBufferGetHeight(frame), c.height);
        EXPECT_EQ(Rgb(frame, 1, 1), c.inside);
        MVCaptureMethodCloseCaptureImage(method, frame);
    }
    Select(TWCaptureRect, kNone, kNone, MVCaptureRect{3000, 3000, 10, 10});
    EXPECT_EQ(Frame(), nullptr);
}

TEST_F(X11Capture, WindowIsCapturedWholeEvenWhenCovered) {
    Client clock("xclock -bg '#00ff00' -geometry 160x140+600+300");
    const uint32_t window = WaitForWindow("xclock");
    ASSERT_NE(window, 0u);
    // A window on top covering the clock's left part.
    Client logo("xlogo -bg '#ff0000' -geometry 100x100+550+280");
    ASSERT_NE(WaitForWindow("xlogo"), 0u);
    Select(TWCaptureWindow, window);
    // The first frame redirects the window and has the clock repaint itself.
    MVCaptureMethodCloseCaptureImage(method, Frame());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const mv_size size = MVCaptureMethodGetCapturedContentSize(method);
    EXPECT_EQ(size.width, 160);
    EXPECT_EQ(size.height, 140);
    TWPixelBufferRef frame = Frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(TWPixelBufferGetWidth(frame), 160u);
    EXPECT_EQ(TWPixelBufferGetHeight(frame), 140u);
    EXPECT_EQ(Rgb(frame, 2, 2), 0x00ff00u);          // under the xlogo window
    EXPECT_EQ(Rgb(frame, 157, 137), 0x00ff00u);
    MVCaptureMethodCloseCaptureImage(method, frame);
    float x, y, w, h;
    method->getCurrentGlobalCoordinates(method, &x, &y, &w, &h);
    const std::string info = Shell("xwininfo -id " + std::to_string(window));
    // xwininfo gives the outer corner; the contents start inside the border.
    const int border = std::atoi(info.c_str() + info.find("Border width:") + 13);
    EXPECT_EQ(x, std::atoi(info.c_str() + info.find("Absolute upper-left X:") + 22) + border) << info;
    EXPECT_EQ(y, std::atoi(info.c_str() + info.find("Absolute upper-left Y:") + 22) + border) << info;
}

TEST_F(X11Capture, ApplicationWindowsAreCompositedOntoOneCanvas) {
    Client a("xlogo -bg '#ff0000' -geometry 100x80+200+200");
    Client b("xlogo -bg '#0000ff' -geometry 120x60+400+500");
    ASSERT_NE(WaitForWindow("xlogo"), 0u);
    for (int i = 0; i < 100 && Shell("xdotool search --onlyvisible --class XLogo | wc -l").find('2') != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Held<TWArray, TWObjectRelease> apps(MVCaptureMethodGetApplications(method));
    ASSERT_NE(apps, nullptr);
    int64_t pid = -1;
    for (uint32_t i = 0; i < TWArrayCount(apps.get()); ++i) {
        TWDictionary *app = TWArrayDictionaryObjectAtIndex(apps.get(), i);
        if (std::string(TWStringCString(TWDictionaryObjectForCKey(app, "kMVRemoteSourceName"))) == "XLogo") {
            // Two windows of two processes: grouped by application name, the
            // identifier is the first window's process.
            pid = TWNumberSInt32Value(TWDictionaryObjectForCKey(app, "kMVRemoteSourceIdentifier"));
            TWArray *children = TWDictionaryObjectForCKey(app, "kMVRemoteSourceChildren");
            ASSERT_NE(children, nullptr);
            EXPECT_EQ(TWArrayCount(children), 3u);
        }
    }
    apps.reset();
    ASSERT_GT(pid, 0);
    // Application capture takes the windows of one process id.
    Select(TWCaptureApp, kNone, (uint64_t)a.pid);
    TWPixelBufferRef frame = Frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(TWPixelBufferGetWidth(frame), 100u);
    EXPECT_EQ(Rgb(frame, 1, 1), 0xff0000u);
    MVCaptureMethodCloseCaptureImage(method, frame);
}

// A client process with two windows of its own, filled with plain colours.
struct TwoWindowClient {
    pid_t pid = -1;
    TwoWindowClient() {
        pid = fork();
        if (pid != 0) return;
        xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        const struct {
            int16_t x, y;
            uint16_t w, h;
            uint32_t colour;
        } windows[] = {{300, 300, 100, 80, 0xff0000}, {500, 450, 60, 40, 0x0000ff}};
        auto pidAtom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 11, "_NET_WM_PID"), nullptr);
        for (const auto &w : windows) {
            const xcb_window_t id = xcb_generate_id(conn);
            const uint32_t values[] = {w.colour};
            xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, screen->root, w.x, w.y, w.w, w.h, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 19,
                                "twowin\0TwoWindows\0");
            const uint32_t self = (uint32_t)getpid();
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, id, pidAtom->atom, XCB_ATOM_CARDINAL, 32, 1, &self);
            xcb_map_window(conn, id);
        }
        xcb_flush(conn);
        for (;;) pause();
    }
    ~TwoWindowClient() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST_F(X11Capture, SeveralWindowsOfOneProcessShareOneCanvas) {
    TwoWindowClient client;
    TWPixelBufferRef frame = nullptr;
    for (int i = 0; i < 100 && frame == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Select(TWCaptureApp, kNone, (uint64_t)client.pid);
        frame = Frame();
        if (frame != nullptr && TWPixelBufferGetWidth(frame) != 260) {
            MVCaptureMethodCloseCaptureImage(method, frame);
            frame = nullptr;
        }
    }
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(TWPixelBufferGetHeight(frame), 190u);  // (300,300) to (560,490)
    EXPECT_EQ(Rgb(frame, 1, 1), 0xff0000u);
    EXPECT_EQ(Rgb(frame, 259, 189), 0x0000ffu);
    EXPECT_EQ(Rgb(frame, 250, 10), 0u);  // between the windows: nothing
    MVCaptureMethodCloseCaptureImage(method, frame);
}

// A client window of a given EWMH type and colour, made by a process of its
// own; override-redirect like the notification bubbles of most desktops.
struct TypedWindowClient {
    pid_t pid = -1;
    TypedWindowClient(const char *wmClass, size_t classLength, const char *type, int16_t x, int16_t y, uint16_t w,
                      uint16_t h, uint32_t colour, bool overrideRedirect) {
        pid = fork();
        if (pid != 0) return;
        xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        const auto atom = [conn](const char *name) {
            auto reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), nullptr);
            const xcb_atom_t a = reply->atom;
            free(reply);
            return a;
        };
        const xcb_window_t id = xcb_generate_id(conn);
        const uint32_t values[] = {colour, overrideRedirect ? 1u : 0u};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            (uint32_t)classLength, wmClass);
        const xcb_atom_t typeAtom = atom(type);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                            &typeAtom);
        xcb_map_window(conn, id);
        xcb_flush(conn);
        for (;;) pause();
    }
    ~TypedWindowClient() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

bool ListsApplication(MVCaptureMethod *method, const std::string &name) {
    TWArray *apps = MVCaptureMethodGetApplications(method);
    bool found = false;
    for (uint32_t i = 0; apps != nullptr && i < TWArrayCount(apps); ++i) {
        TWDictionary *app = TWArrayDictionaryObjectAtIndex(apps, i);
        found = found || name == TWStringCString(TWDictionaryObjectForCKey(app, "kMVRemoteSourceName"));
    }
    TWObjectRelease(apps);
    return found;
}

TEST_F(X11Capture, DocksDesktopsAndNotificationsAreNoApplications) {
    TypedWindowClient normal("plain\0Plain\0", 12, "_NET_WM_WINDOW_TYPE_NORMAL", 10, 10, 50, 50, 0xff0000, false);
    TypedWindowClient dock("docky\0Docky\0", 12, "_NET_WM_WINDOW_TYPE_DOCK", 0, 1040, 1920, 40, 0x00ff00, false);
    TypedWindowClient desktop("desk\0Desk\0", 10, "_NET_WM_WINDOW_TYPE_DESKTOP", 0, 0, 100, 100, 0x0000ff, false);
    TypedWindowClient note("note\0Note\0", 10, "_NET_WM_WINDOW_TYPE_NOTIFICATION", 1700, 20, 200, 80, 0xffff00,
                           false);
    bool plain = false;
    for (int i = 0; i < 100 && !plain; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plain = ListsApplication(method, "Plain");
    }
    ASSERT_TRUE(plain);
    EXPECT_FALSE(ListsApplication(method, "Docky"));
    EXPECT_FALSE(ListsApplication(method, "Desk"));
    EXPECT_FALSE(ListsApplication(method, "Note"));
}

TEST_F(X11Capture, RectangleLimitedToAWindowTakesOnlyItsPixels) {
    Client logo("xlogo -bg '#ff0000' -fg '#ff0000' -geometry 300x200+100+100");
    const uint32_t window = WaitForWindow("xlogo");
    ASSERT_NE(window, 0u);
    // Another window on top, over the middle of the rectangle.
    Client clock("xclock -bg '#00ff00' -geometry 80x80+160+140");
    ASSERT_NE(WaitForWindow("xclock"), 0u);
    const MVCaptureRect rect{120, 120, 120, 100};
    struct Case {
        uint64_t window, app;
    } cases[] = {{window, kNone}, {kNone, (uint64_t)logo.pid}};
    for (const Case &c : cases) {
        MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(TWCaptureRect, 0xFFFFFFFF, c.window, c.app, false,
                                                                   rect));
        // The first frame redirects the window and has it repaint.
        TWPixelBufferRef first = Frame();
        ASSERT_NE(first, nullptr);
        MVCaptureMethodCloseCaptureImage(method, first);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        TWPixelBufferRef frame = Frame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(TWPixelBufferGetWidth(frame), 120u);
        EXPECT_EQ(TWPixelBufferGetHeight(frame), 100u);
        int notRed = 0;
        for (uint32_t y = 0; y < 100; ++y) {
            for (uint32_t x = 0; x < 120; ++x) notRed += Rgb(frame, x, y) != 0xff0000u;
        }
        EXPECT_EQ(notRed, 0);  // the clock covers (40..120, 20..100) of it
        MVCaptureMethodCloseCaptureImage(method, frame);
    }
    // Past the window's edge the rectangle stays clear.
    MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(TWCaptureRect, 0xFFFFFFFF, window, kNone, false,
                                                               MVCaptureRect{380, 100, 40, 20}));
    TWPixelBufferRef frame = Frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(Rgb(frame, 5, 5), 0xff0000u);
    EXPECT_EQ(Rgb(frame, 35, 5), 0u);
    MVCaptureMethodCloseCaptureImage(method, frame);
    // Neither a window, an application nor a display: no frames.
    MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(TWCaptureRect, 0xFFFFFFFF, kNone, kNone, false, rect));
    EXPECT_EQ(Frame(), nullptr);
}

TEST_F(X11Capture, NotificationsAreLeftOutWhenAsked) {
    Client logo("xlogo -bg '#ff0000' -fg '#ff0000' -geometry 300x200+100+100");
    ASSERT_NE(WaitForWindow("xlogo"), 0u);
    TypedWindowClient note("note\0Note\0", 10, "_NET_WM_WINDOW_TYPE_NOTIFICATION", 150, 150, 100, 60, 0xffff00,
                           true);
    const auto centre = [&](bool shows) {
        TWDictionary *info = MVVideoX11CaptureInfoCreate(TWCaptureDisplay, MVVideoX11CaptureGetMainDisplay(capture),
                                                         kNone, kNone, false, MVCaptureRect{0, 0, 0, 0});
        MVVideoX11CaptureInfoSetShowsNotificationCenter(info, shows);
        MVCaptureMethodSetInfo(method, info);
        uint32_t pixel = 0;
        for (int i = 0; i < 3; ++i) {  // the first redirects what lies below
            TWPixelBufferRef frame = Frame();
            if (frame == nullptr) return 0x1000000u;
            pixel = Rgb(frame, 200, 180);
            MVCaptureMethodCloseCaptureImage(method, frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        return pixel;
    };
    uint32_t shown = 0;
    for (int i = 0; i < 20 && shown != 0xffff00u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown = centre(true);
    }
    EXPECT_EQ(shown, 0xffff00u);
    EXPECT_EQ(centre(false), 0xff0000u);
    EXPECT_TRUE(MVVideoX11CaptureTestCapture(capture));
    EXPECT_EQ(MVVideoX11CaptureDidCaptureRectChange(capture), 0);
}

TEST_F(X11Capture, ListsAgreeWithTheXTools) {
    Client logo("xlogo -geometry 100x100+10+10");
    Client clock("xclock -geometry 100x100+300+10");
    ASSERT_NE(WaitForWindow("xlogo"), 0u);
    ASSERT_NE(WaitForWindow("xclock"), 0u);
    Held<TWArray, TWObjectRelease> displays(MVCaptureMethodGetDisplays(method));
    ASSERT_NE(displays, nullptr);
    const std::string monitors = Shell("xrandr --listmonitors");
    const int monitorCount = std::atoi(monitors.c_str() + monitors.find(':') + 1);
    // Every monitor, then the extended-desktop entry.
    ASSERT_EQ(TWArrayCount(displays.get()), (uint32_t)monitorCount + 1);
    TWDictionary *first = TWArrayDictionaryObjectAtIndex(displays.get(), 0);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(first, "kMVRemoteSourceName")), "Display 1 (1920 x 1080)");
    EXPECT_NE(monitors.find("1920/"), std::string::npos);
    TWDictionary *ext = TWArrayDictionaryObjectAtIndex(displays.get(), TWArrayCount(displays.get()) - 1);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(ext, "kMVRemoteSourceName")), "Extend Desktop");
    EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(ext, "kMVRemoteSourceType")), 1);
    displays.reset();

    TWArray *apps = MVCaptureMethodGetApplications(method);
    ASSERT_NE(apps, nullptr);
    std::vector<std::string> names;
    std::vector<int32_t> windows;
    for (uint32_t i = 0; i < TWArrayCount(apps); ++i) {
        TWDictionary *app = TWArrayDictionaryObjectAtIndex(apps, i);
        names.push_back(TWStringCString(TWDictionaryObjectForCKey(app, "kMVRemoteSourceName")));
        EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(app, "kMVRemoteSourceType")), 4);
        EXPECT_EQ(TWDictionaryObjectForCKey(app, "kMVRemoteSourceChildren"), nullptr);  // one window each
    }
    TWObjectRelease(apps);
    EXPECT_EQ(names, (std::vector<std::string>{"XClock", "XLogo"}));
    const std::string tree = Shell("xwininfo -root -children");
    EXPECT_NE(tree.find("\"xlogo\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"xclock\""), std::string::npos) << tree;

    // The windows in the application list are the ones xdotool finds.
    std::vector<MVApplication *> list = MVDisplayItemsUpdateApplications(MVVideoX11CaptureGetDisplayItems(capture));
    AtScopeEnd freeList([&] { MVApplicationListFree(list); });
    ASSERT_EQ(list.size(), 2u);
    const uint64_t clockWindow = std::strtoull(Shell("xdotool search --onlyvisible --class XClock").c_str(), nullptr, 10);
    EXPECT_TRUE(MVApplicationDoesApplicationContainWindow(list[0], clockWindow));
    EXPECT_EQ(list[0]->windows[0]->name, "xclock");
    EXPECT_EQ(MVApplicationChildForIdentifier(list[1], clockWindow), nullptr);
    // Raising a window without a window manager stacks it on top.
    EXPECT_TRUE(MVApplicationBringWindowToFront(MVVideoX11CaptureGetDisplayItems(capture), list[1]->windows[0]));
}

TEST_F(X11Capture, GoneSourcesAreLost) {
    Select(TWCaptureWindow, 0x7ffffff);
    EXPECT_TRUE(method->isWindowLost(method));
    Select(TWCaptureApp, kNone, 999999);
    EXPECT_TRUE(method->isWindowLost(method));
    Select(TWCaptureDisplay, kNone, kNone, {0, 0, 0, 0}, 12345);
    EXPECT_TRUE(method->isWindowLost(method));
    Select(TWCaptureDisplay);
    EXPECT_FALSE(method->isWindowLost(method));
    Select(TWCaptureTestPattern);
    EXPECT_EQ(MVCaptureMethodCaptureImage(method), nullptr);
}

TEST_F(X11Capture, DynamicFrameRateDeliversOnlyChangedScreens) {
    method->dynamicFrameRate.store(true);
    Select(TWCaptureDisplay);
    TWPixelBufferRef frame = Frame();
    ASSERT_NE(frame, nullptr);
    MVCaptureMethodCloseCaptureImage(method, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Frame(), nullptr);
    Shell("xsetroot -solid '#112233'");
    TWPixelBufferRef next = nullptr;
    for (int i = 0; i < 50 && next == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        next = Frame();
    }
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Rgb(next, 10, 10), 0x112233u);
    MVCaptureMethodCloseCaptureImage(method, next);
}

TEST_F(X11Capture, CursorIsDrawnWhenAsked) {
    Shell("xdotool mousemove 200 200");
    const MVCaptureRect rect{180, 180, 40, 40};
    MVCaptureMethodSetInfo(method, MVVideoX11CaptureInfoCreate(TWCaptureRect, MVVideoX11CaptureGetMainDisplay(capture),
                                                               kNone, kNone, true, rect));
    TWPixelBufferRef frame = Frame();
    ASSERT_NE(frame, nullptr);
    int changed = 0;
    for (uint32_t y = 0; y < 40; ++y) {
        for (uint32_t x = 0; x < 40; ++x) changed += Rgb(frame, x, y) != 0x336699u;
    }
    EXPECT_GT(changed, 10);
    MVCaptureMethodCloseCaptureImage(method, frame);
}

}  // namespace

// The display watcher hears of every display change even when the bytes
// that carried it were taken in by a reply read on the shared connection (by
// another thread, or by the watcher's own look at the displays): after each
// burst of changes the delegate's last look finds the final state.
TEST(X11DisplayWatch, TheLastChangeReachesTheDelegateWhileRepliesAreRead) {
    MVDisplayItems *items = MVDisplayItemsCreate(nullptr);
    ASSERT_NE(items, nullptr);
    // The first display's width as the delegate last saw it.
    std::atomic<int> seen{0};
    MVDisplayItemsDelegate delegate{};
    delegate.updatedDisplays = [](MVDisplayItems *items, void *context) {
        const std::vector<MVDisplay> displays = MVDisplayItemsUpdateDisplays(items);
        static_cast<std::atomic<int> *>(context)->store(displays.empty() ? 0 : displays[0].rWidth);
    };
    delegate.context = &seen;
    MVDisplayItemsSetDelegate(items, &delegate);
    Shell("xrandr --newmode 1024x768_w 63.5 1024 1072 1176 1328 768 771 775 798 && xrandr --addmode screen 1024x768_w");
    const std::string small = "xrandr --output screen --mode 1024x768_w", large = "xrandr --output screen --mode 1920x1080";
    for (int round = 0; round < 30; ++round) {
        const bool endSmall = round % 2 == 0;
        std::atomic<bool> asking{true};
        std::thread asker([&] {
            while (asking.load()) MVDisplayItemsUpdateDisplays(items);
        });
        // Two changes in a row, ending on the round's size.
        Shell(endSmall ? small + " && " + large + " && " + small : large + " && " + small + " && " + large);
        asking = false;
        asker.join();
        const int expected = endSmall ? 1024 : 1920;
        bool heard = false;
        for (int i = 0; i < 200 && !heard; ++i) {
            heard = seen.load() == expected;
            if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(heard) << "round " << round << ": the delegate last saw " << seen.load();
    }
    MVDisplayItemsDestroy(items);
    Shell("xrandr --delmode screen 1024x768_w && xrandr --rmmode 1024x768_w");
}
