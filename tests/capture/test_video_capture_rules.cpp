// The video capture's decisions without its threads: capture type names, the
// method record's wrappers, the size rules, the frame interval, back-pressure,
// the capture statistics and the setters' effects on the method.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/MVCaptureMethod.h"
#include "capture/MVCaptureStatistics.h"
#include "capture/MVVideoCapture.h"
#include "capture/MVVideoCaptureInternal.h"
#include "twfoundation/TWString.h"

namespace {

TEST(CaptureTypes, NamesAndUnknownValues) {
    const struct {
        int32_t type;
        const char *name;
    } cases[] = {{0, "TWCaptureDisplay"}, {1, "TWCaptureExtDisplay"}, {2, "TWCaptureRect"},
                 {3, "TWCaptureWindow"},  {4, "TWCaptureApp"},        {5, "TWCaptureTestPattern"},
                 {6, ""},                 {-1, ""}};
    for (const auto &c : cases) {
        EXPECT_STREQ(TWStringCString(TWCaptureTypeToString(c.type)), c.name) << c.type;
    }
}

// Counts the releases of platform settings objects.
int gInfoReleased = 0;
void CountRelease(void *) { gInfoReleased++; }
TWObject *NewInfo() { return TWValueWithValueAndDestroyCallback(nullptr, CountRelease); }

struct SlotCalls {
    int info = 0, capture = 0, stop = 0, scaled = 0;
};
SlotCalls gCalls;

TEST(CaptureMethod, DefaultsAndWrappersWithoutContext) {
    MVCaptureMethod *method = MVCaptureMethodCreate();
    ASSERT_NE(method, nullptr);
    EXPECT_TRUE(mv_size_equal(method->constraints.load(), mv_size{1280, 720}));
    EXPECT_EQ(method->fps.load(), 30.0);
    EXPECT_EQ(method->context, nullptr);

    gCalls = SlotCalls();
    gInfoReleased = 0;
    method->infoDidChange = [](MVCaptureMethod *, TWObject *info) {
        gCalls.info++;
        TWObjectRelease(info);
    };
    method->captureImage = [](MVCaptureMethod *) -> TWPixelBufferRef {
        gCalls.capture++;
        return nullptr;
    };
    method->stop = [](MVCaptureMethod *) { gCalls.stop++; };
    method->getContentSize = [](MVCaptureMethod *) { return mv_size{640, 480}; };
    method->getHandlesOutputScaling = [](MVCaptureMethod *) { return true; };
    method->setScaledSize = [](MVCaptureMethod *, mv_size) -> int32_t {
        gCalls.scaled++;
        return 7;
    };

    // Without a context the context slots are not called...
    EXPECT_TRUE(mv_size_equal(MVCaptureMethodGetCapturedContentSize(method), mv_size{0, 0}));
    EXPECT_FALSE(MVCaptureMethodGetHandlesOutputScaling(method));
    MVCaptureMethodSetInfo(method, NewInfo());
    MVCaptureMethodStop(method);
    EXPECT_EQ(MVCaptureMethodSetCaptureSize(method, mv_size{100, 50}), 0);
    EXPECT_EQ(gCalls.info + gCalls.stop + gCalls.scaled, 0);
    EXPECT_EQ(gInfoReleased, 1) << "settings nobody took are released";
    EXPECT_TRUE(mv_size_equal(method->captureSize.load(), mv_size{100, 50}));
    // ...but capture still is.
    EXPECT_EQ(MVCaptureMethodCaptureImage(method), nullptr);
    EXPECT_EQ(gCalls.capture, 1);

    int context = 0;
    method->context = &context;
    EXPECT_TRUE(mv_size_equal(MVCaptureMethodGetCapturedContentSize(method), mv_size{640, 480}));
    EXPECT_TRUE(MVCaptureMethodGetHandlesOutputScaling(method));
    EXPECT_EQ(MVCaptureMethodSetCaptureSize(method, mv_size{320, 240}), 7);
    EXPECT_TRUE(mv_size_equal(method->captureSize.load(), mv_size{320, 240}));
    MVCaptureMethodSetInfo(method, NewInfo());
    EXPECT_EQ(gCalls.info, 1);
    EXPECT_EQ(gInfoReleased, 2);

    // Empty slots answer their defaults.
    EXPECT_EQ(MVCaptureMethodGetDisplays(method), nullptr);
    EXPECT_EQ(MVCaptureMethodGetApplications(method), nullptr);
    EXPECT_FALSE(MVCaptureMethodGetIsCapturedImageFlipped(method));
    void *extra = nullptr;
    EXPECT_FALSE(MVCaptureMethodGetExtra(method, 0, &extra));
    EXPECT_EQ(MVCaptureMethodGetQueueDepth(method), 1);
    method->getQueueDepth = [](MVCaptureMethod *) -> int32_t { return 0; };
    EXPECT_EQ(MVCaptureMethodGetQueueDepth(method), 1);
    method->getQueueDepth = [](MVCaptureMethod *) -> int32_t { return 3; };
    EXPECT_EQ(MVCaptureMethodGetQueueDepth(method), 3);

    method->name = TWStringWithCString("TEST", 4);
    MVCaptureMethodDestroy(method);  // releases the name (checked by the leak sanitizer)
    MVCaptureMethodDestroy(nullptr);
}

struct SizeCase {
    const char *what;
    int32_t type;
    mv_size constraints;
    bool only, force720, keep, stretch;
    float underscan;
    int32_t w, h;
    float ew, eh;
};

TEST(VideoCaptureSizeRules, Table) {
    const mv_size hd{1920, 1080};
    const SizeCase cases[] = {
        {"larger display", 0, hd, false, false, false, false, 0, 2560, 1440, 1920, 1080},
        {"1366x768 scaled up", 0, hd, false, false, false, false, 0, 1366, 768, 1920, 1076},
        {"1440x900", 0, hd, false, false, false, false, 0, 1440, 900, 1728, 1080},
        {"underscan 0.1", 0, hd, false, false, false, false, 0.1f, 1366, 768, 1728, 968},
        {"force 720p", 0, hd, false, true, false, false, 0, 1440, 900, 1152, 720},
        {"app that fits", 4, hd, false, false, false, false, 0, 801, 601, 800, 600},
        {"app stretched", 4, hd, false, false, false, true, 0, 801, 601, 1436, 1080},
        {"app fits, underscan ignored", 4, hd, false, false, false, false, 0.2f, 801, 601, 800, 600},
        {"app too big is scaled", 4, hd, false, false, false, false, 0, 3000, 2000, 1620, 1080},
        {"only if needed", 0, hd, true, false, false, false, 0, 1366, 768, 1366, 768},
        {"only if needed, odd sizes made even", 0, hd, true, false, false, false, 0, 1365, 767, 1364, 766},
        {"only if needed, display too big", 0, hd, true, false, false, false, 0, 2560, 1440, 1920, 1080},
        {"only if needed is for displays", 2, hd, true, false, false, false, 0, 1366, 768, 1920, 1076},
        {"odd content is scaled to multiples of 4", 0, hd, false, false, false, false, 0, 1001, 777, 1388, 1080},
        {"odd constraints", 0, mv_size{1279, 719}, false, false, false, false, 0, 1280, 720, 1276, 716},
        {"portrait test pattern turns", 5, hd, false, false, false, false, 0, 1080, 1920, 1080, 1920},
        {"portrait display does not", 0, hd, false, false, false, false, 0, 1080, 1920, 604, 1080},
        {"test pattern, same shape", 5, mv_size{1280, 720}, false, false, false, false, 0, 640, 360, 1280, 720},
    };
    for (const SizeCase &c : cases) {
        MVVideoCaptureSizeSettings s;
        s.captureType = c.type;
        s.constraints = c.constraints;
        s.onlyScaleIfNeeded = c.only;
        s.force720p = c.force720;
        s.keepConstrainedRatio = c.keep;
        s.stretchAppsToFit = c.stretch;
        s.underscan = c.underscan;
        const mv_size size = MVVideoCaptureSizeForContent(s, c.w, c.h);
        EXPECT_EQ(size.width, c.ew) << c.what;
        EXPECT_EQ(size.height, c.eh) << c.what;
        EXPECT_EQ((int)size.width % 2, 0) << c.what;
        EXPECT_EQ((int)size.height % 2, 0) << c.what;
    }
}

TEST(VideoCaptureSizeRules, KeepConstrainedRatioTakesTheTarget) {
    MVVideoCaptureSizeSettings s;
    s.keepConstrainedRatio = true;
    mv_size size = MVVideoCaptureChooseCaptureSize(s, 1440, 900);
    EXPECT_TRUE(mv_size_equal(size, mv_size{1920, 1080}));
    s.force720p = true;
    size = MVVideoCaptureChooseCaptureSize(s, 1440, 900);
    EXPECT_TRUE(mv_size_equal(size, mv_size{1280, 720}));
    // Applications keep their own size.
    s.captureType = TWCaptureApp;
    size = MVVideoCaptureChooseCaptureSize(s, 801, 601);
    EXPECT_TRUE(mv_size_equal(size, mv_size{800, 600}));
    // An odd target is made even.
    s.captureType = TWCaptureDisplay;
    s.force720p = false;
    s.constraints = mv_size{1365, 767};
    size = MVVideoCaptureChooseCaptureSize(s, 1440, 900);
    EXPECT_TRUE(mv_size_equal(size, mv_size{1364, 766}));
}

TEST(VideoCaptureSizeRules, ObjectUsesItsSettings) {
    MVCaptureMethod *method = MVCaptureMethodCreate();
    MVVideoCapture *capture = MVVideoCaptureCreate(method);
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(mv_size_equal(MVVideoCaptureGetDeviceConstraints(capture), mv_size{1920, 1080}));
    EXPECT_TRUE(mv_size_equal(MVVideoDetermineCaptureSize(capture, 1366, 768), mv_size{1920, 1076}));
    MVVideoCaptureSetOnlyScaleIfNeeded(capture, true);
    EXPECT_TRUE(mv_size_equal(MVVideoDetermineCaptureSize(capture, 1366, 768), mv_size{1366, 768}));
    MVVideoCaptureSetAirPlayConstraints(capture, false, mv_size{1280, 720});
    EXPECT_TRUE(mv_size_equal(method->constraints.load(), mv_size{1280, 720}));
    EXPECT_TRUE(mv_size_equal(MVVideoDetermineCaptureSize(capture, 1366, 768), mv_size{1280, 716}));
    // Underscan applies to scaled sizes; a display that fits is taken as it is.
    MVVideoCaptureSetUnderscan(capture, 0.5f);
    EXPECT_TRUE(mv_size_equal(MVVideoDetermineCaptureSize(capture, 1280, 720), mv_size{1280, 720}));
    MVVideoCaptureSetOnlyScaleIfNeeded(capture, false);
    EXPECT_EQ(MVVideoCaptureGetUnderscan(capture), 0.5f);
    EXPECT_TRUE(mv_size_equal(MVVideoDetermineCaptureSize(capture, 1280, 720), mv_size{640, 360}));

    EXPECT_TRUE(MVVideoDoesSourceFit(capture, 1280, 720));
    EXPECT_FALSE(MVVideoDoesSourceFit(capture, 1281, 720));
    EXPECT_FALSE(MVVideoDoesSourceFit(capture, 0, 720));
    MVVideoCaptureDestroy(capture);
    MVCaptureMethodDestroy(method);
}

TEST(VideoCapturePacing, FrameIntervals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double fps;
        int64_t micros;
    } cases[] = {{30, 33333}, {60, 16666}, {25, 40000}, {1, 1000000}, {0, 1000000},
                 {-5, 1000000}, {nan, 1000000}, {120, 16666}, {0.5, 1000000}};
    for (const auto &c : cases) {
        EXPECT_EQ(MVVideoCaptureFrameInterval(c.fps, 60.0), c.micros) << c.fps;
    }
}

TEST(VideoCapturePacing, DesiredRateIsClampedAndReachesTheMethod) {
    MVCaptureMethod *method = MVCaptureMethodCreate();
    method->fps.store(12.0);
    MVVideoCapture *capture = MVVideoCaptureCreate(method);
    EXPECT_EQ(method->owner, capture);
    EXPECT_EQ(method->fps.load(), 30.0);
    EXPECT_EQ(MVVideoCaptureGetDesiredFPS(capture), 30.0);
    EXPECT_EQ(MVVideoCaptureGetMaxFPS(capture), 30.0);

    const struct {
        double in, desired;
    } cases[] = {{24, 24}, {0, 1}, {-3, 1}, {90, 60}, {60, 60}};
    for (const auto &c : cases) {
        method->fpsChanged.store(false);
        MVVideoCaptureSetDesiredFPS(capture, c.in);
        EXPECT_EQ(MVVideoCaptureGetDesiredFPS(capture), c.desired) << c.in;
        EXPECT_EQ(MVVideoCaptureGetMaxFPS(capture), c.desired) << c.in;
        EXPECT_EQ(method->fps.load(), c.desired) << c.in;
        EXPECT_TRUE(method->fpsChanged.load());
    }

    MVVideoCaptureSetForce720P(capture, true);
    EXPECT_TRUE(method->force720p.load());
    MVVideoCaptureSetDynamicFrameRate(capture, true);
    EXPECT_TRUE(method->dynamicFrameRate.load());
    MVVideoCaptureSetVideoQuality(capture, 2);
    EXPECT_EQ(MVVideoCaptureGetVideoQuality(capture), 2);
    EXPECT_EQ(MVVideoCaptureGetEncoderQuality(capture), 4);
    MVVideoCaptureSetCaptureType(capture, TWCaptureWindow);
    EXPECT_EQ(MVVideoCaptureGetCaptureType(capture), TWCaptureWindow);
    EXPECT_TRUE(MVVideoCaptureIsPlaying(capture));
    EXPECT_FALSE(MVVideoCaptureIsRunning(capture));
    MVVideoCaptureDestroy(capture);
    MVCaptureMethodDestroy(method);
}

// Back-pressure in microseconds: previous capture at 1 s, now at 1.1 s.
TEST(VideoCapturePacing, BackPressureTable) {
    const int64_t prev = 1000000, now = 1100000, interval = 33333;
    const struct {
        const char *what;
        double fill;
        int64_t holdOffBefore;
        int64_t target, holdOff;
        bool takes;
    } cases[] = {
        {"empty", 0.0, 0, prev + interval, 0, true},
        {"half full never delays", 0.5, 0, prev + interval, 0, true},
        {"0.75 holds off 0.5 s", 0.75, 0, now + 500000, now + 500000, true},
        {"0.75 keeps a pending hold-off", 0.75, now + 200000, now + 200000, now + 200000, true},
        {"0.6 holds off 0.2 s", 0.6, 0, now + 200000, now + 200000, true},
        {"full holds off 1 s and takes nothing", 1.0, 0, now + 1000000, now + 1000000, false},
        {"full renews a pending hold-off", 1.0, now + 300000, now + 1000000, now + 1000000, false},
        {"over-full counts as full", 1.7, 0, now + 1000000, now + 1000000, false},
        {"slightly over half", 0.51, 0, now + 20000, now + 20000, true},
        {"a pending hold-off is ignored below half", 0.3, now + 400000, prev + interval, now + 400000, true},
    };
    for (const auto &c : cases) {
        const MVVideoCaptureWait wait = MVVideoCapturePlanWait(prev, 30.0, 60.0, c.fill, now, c.holdOffBefore);
        EXPECT_EQ(wait.target, c.target) << c.what;
        EXPECT_EQ(wait.holdOff, c.holdOff) << c.what;
        EXPECT_EQ(MVVideoCaptureFillTakesFrames(c.fill), c.takes) << c.what;
    }
}

// A steady fill of 0.75 lets one frame through every half second; a full
// queue lets none through and looks again once a second.
TEST(VideoCapturePacing, SteadyFillOverRounds) {
    for (const double fill : {0.75, 1.0}) {
        int64_t clock = 0, previous = 0, holdOff = 0;
        std::vector<int64_t> frames, checks;
        while (clock < 3000000) {
            const MVVideoCaptureWait wait = MVVideoCapturePlanWait(previous, 30.0, 60.0, fill, clock, holdOff);
            holdOff = wait.holdOff;
            clock = std::max(clock, wait.target);
            checks.push_back(clock);
            if (MVVideoCaptureFillTakesFrames(fill)) {
                previous = clock;
                frames.push_back(clock);
            }
        }
        if (fill < 1.0) {
            ASSERT_EQ(frames.size(), 6u);
            for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i], (int64_t)(i + 1) * 500000);
        } else {
            EXPECT_TRUE(frames.empty());
            ASSERT_EQ(checks.size(), 3u);
            EXPECT_EQ(checks[0], 1000000);
            EXPECT_EQ(checks[2], 3000000);
        }
    }
}

// --- Capture statistics, on a clock the test moves ------------------------------------

struct FakeClock {
    double now = 1000.0;
    static double Read(void *context) { return static_cast<FakeClock *>(context)->now; }
};

class CaptureStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        stats = TWCaptureStatsCreate();
        TWCaptureStatsSetClock(stats, FakeClock::Read, &clock);
    }
    void TearDown() override { TWCaptureStatsDestroy(stats); }
    bool Report() { return TWCaptureStatsReportIfReady(stats, &rates[0], &rates[1], &rates[2], &rates[3], &rates[4]); }

    // One frame: capture 5 ms, scale `scale` s, encode `encode` s.
    void Frame(uint8_t index, double scale, double encode) {
        TWCaptureStatsCaptureFPSStart(stats, index);
        clock.now += 0.005;
        TWCaptureStatsCaptureFPSEnd(stats, index);
        if (scale > 0) {
            TWCaptureStatsScaleFPSStart(stats, index);
            clock.now += scale;
            TWCaptureStatsScaleFPSEnd(stats, index);
        }
        TWCaptureStatsEncodeFPSStart(stats, index);
        clock.now += encode;
        TWCaptureStatsEncodeFPSEnd(stats, index);
    }

    FakeClock clock;
    TWCaptureStats *stats = nullptr;
    double rates[5] = {-1, -1, -1, -1, -1};
};

TEST_F(CaptureStatsTest, RatesAndLatencyOfTheFramesBeforeTheLatest) {
    for (int i = 1; i <= 12; i++) {
        Frame((uint8_t)i, 0.010, 0.020);
    }
    ASSERT_TRUE(Report());
    EXPECT_NEAR(rates[0], 200.0, 1e-6);  // capture 5 ms
    EXPECT_NEAR(rates[1], 100.0, 1e-6);  // scale 10 ms
    EXPECT_EQ(rates[2], 0.0);            // nothing stamps colour conversion
    EXPECT_NEAR(rates[3], 50.0, 1e-6);   // encode 20 ms
    EXPECT_NEAR(rates[4], 35.0, 1e-6);   // capture start to encode end
}

TEST_F(CaptureStatsTest, AtMostOnceASecond) {
    Frame(1, 0, 0.02);
    ASSERT_TRUE(Report());
    rates[3] = -1;
    clock.now += 0.999;
    EXPECT_FALSE(Report());
    EXPECT_EQ(rates[3], -1) << "outputs untouched";
    clock.now += 0.002;
    EXPECT_TRUE(Report());
}

TEST_F(CaptureStatsTest, OneEncodedFrameLooksAtIndexZeroOnly) {
    Frame(1, 0.01, 0.02);
    ASSERT_TRUE(Report());
    for (double rate : rates) EXPECT_EQ(rate, 0.0);
}

TEST_F(CaptureStatsTest, NoFramesGiveZeros) {
    ASSERT_TRUE(Report());
    for (double rate : rates) EXPECT_EQ(rate, 0.0);
}

TEST_F(CaptureStatsTest, IndexesWrapAndOldScaleTimesStillCount) {
    // Frames 250..255 and 0..5 were scaled; later frames 6..8 are not.
    for (int i = 250; i < 262; i++) {
        Frame((uint8_t)i, 0.004, 0.02);
    }
    for (int i = 262; i < 265; i++) {
        Frame((uint8_t)i, 0, 0.01);
    }
    ASSERT_TRUE(Report());
    // The ten before index 8: 254, 255, 0..7; scale stamped for 254..5 (8 frames).
    EXPECT_NEAR(rates[1], 250.0, 1e-6);
    EXPECT_NEAR(rates[3], 1.0 / ((8 * 0.02 + 2 * 0.01) / 10), 1e-6);
}

// --- Platform settings handed over ---------------------------------------------------

TEST(VideoCaptureInfo, ReplacedAndLeftOverSettingsAreReleased) {
    MVCaptureMethod *method = MVCaptureMethodCreate();
    MVVideoCapture *capture = MVVideoCaptureCreate(method);
    gInfoReleased = 0;
    MVVideoCaptureSetInfo(capture, NewInfo());
    MVVideoCaptureSetInfo(capture, NewInfo());
    EXPECT_EQ(gInfoReleased, 1);
    MVVideoCaptureSetInfo(capture, nullptr);
    EXPECT_EQ(gInfoReleased, 2);
    MVVideoCaptureSetInfo(capture, NewInfo());
    MVVideoCaptureDestroy(capture);
    EXPECT_EQ(gInfoReleased, 3);
    MVCaptureMethodDestroy(method);
}

}  // namespace
