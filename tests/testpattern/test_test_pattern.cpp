// The test-pattern generator: sizes, colours and their byte order, the four
// patterns, the borders, pacing (also at a frame rate of 0) and audio bytes;
// and the generator as a capture method.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/MVCaptureMethod.h"
#include "testpattern/testpattern.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"

namespace {

struct Pixel {
    uint8_t r, g, b, a;
    bool operator==(const Pixel &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

Pixel At(TWPixelBufferRef buffer, int x, int y) {
    const uint8_t *p = TWPixelBufferGetPlane(buffer, 0) + (size_t)y * TWPixelBufferGetStride(buffer, 0) + x * 4;
    return Pixel{p[0], p[1], p[2], p[3]};
}

class TestPattern : public ::testing::Test {
protected:
    void Make(int32_t w, int32_t h, int32_t pattern, int32_t border) {
        generator = TWTestPatternGeneratorCreate(w, h, pattern, border);
        ASSERT_NE(generator, nullptr);
    }
    TWPixelBufferRef Frame() {
        TWPixelBufferRelease(frame);
        frame = TWTestPatternGeneratorGetPixelBuffer(generator, 1000.0);
        return frame;
    }
    void TearDown() override {
        TWPixelBufferRelease(frame);
        TWTestPatternGeneratorDestroy(&generator);
        EXPECT_EQ(generator, nullptr);
    }
    TWTestPatternGenerator *generator = nullptr;
    TWPixelBufferRef frame = nullptr;
};

TEST(TestPatternCreate, RejectsBadSizes) {
    const int32_t sizes[][2] = {{0, 10}, {10, 0}, {-4, 10}, {16385, 10}, {10, 100000}};
    for (const auto &s : sizes) {
        EXPECT_EQ(TWTestPatternGeneratorCreate(s[0], s[1], 0, 0), nullptr) << s[0] << "x" << s[1];
    }
    TWTestPatternGeneratorDestroy(nullptr);
}

TEST_F(TestPattern, SolidFrameInTheDeclaredByteOrder) {
    Make(33, 17, kTWTestPatternSolid, kTWTestPatternBorderNone);
    TWTestPatternGeneratorSetBackgroundColor(generator, 10, 20, 30);
    TWPixelBufferRef f = Frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(TWPixelBufferGetType(f), TWPixelBufferTypeRGBA32);
    EXPECT_EQ(TWPixelBufferGetWidth(f), 33u);
    EXPECT_EQ(TWPixelBufferGetHeight(f), 17u);
    EXPECT_EQ(TWPixelBufferGetStride(f, 0), 33 * 4);
    EXPECT_EQ(TWPixelBufferRetainCount(f), 1);
    for (int y = 0; y < 17; y++) {
        for (int x = 0; x < 33; x++) {
            ASSERT_EQ(At(f, x, y), (Pixel{10, 20, 30, 255})) << x << "," << y;
        }
    }
}

TEST_F(TestPattern, BordersInTheBorderColour) {
    const Pixel red{255, 0, 0, 255}, black{0, 0, 0, 255};
    const struct {
        int32_t style;
        int x, y;
        bool border;
    } cases[] = {
        {kTWTestPatternBorderNone, 0, 0, false},    {kTWTestPatternBorderLine, 0, 50, true},
        {kTWTestPatternBorderLine, 199, 99, true},  {kTWTestPatternBorderLine, 1, 50, false},
        {kTWTestPatternBorderThick, 19, 50, true},  {kTWTestPatternBorderThick, 100, 80, true},
        {kTWTestPatternBorderThick, 20, 50, false}, {kTWTestPatternBorderRounded, 100, 0, true},
        {kTWTestPatternBorderRounded, 0, 50, true}, {kTWTestPatternBorderRounded, 0, 0, false},
        {kTWTestPatternBorderRounded, 199, 99, false}, {kTWTestPatternBorderRounded, 100, 20, false},
        // On the corner arcs: radius 40 - i around (40, 40) passes through (i, 40) and (40, i).
        {kTWTestPatternBorderRounded, 40, 5, true}, {kTWTestPatternBorderRounded, 12, 12, true},
    };
    for (const auto &c : cases) {
        TWTestPatternGeneratorDestroy(&generator);
        Make(200, 100, kTWTestPatternSolid, c.style);
        TWPixelBufferRef f = Frame();
        EXPECT_EQ(At(f, c.x, c.y), c.border ? red : black) << c.style << " at " << c.x << "," << c.y;
    }
}

TEST_F(TestPattern, FadingCyclesInAbout120Frames) {
    Make(8, 8, kTWTestPatternFading, kTWTestPatternBorderNone);
    TWTestPatternGeneratorSetForegroundColor(generator, 200, 100, 50);
    EXPECT_EQ(At(Frame(), 4, 4), (Pixel{0, 0, 0, 255}));  // phase 0
    int peak = 0, peakFrame = 0;
    for (int i = 1; i <= 121; i++) {
        const Pixel p = At(Frame(), 4, 4);
        EXPECT_LE(p.r, 200);
        EXPECT_LE(std::abs(2 * p.g - p.r), 2) << "channels move together";
        EXPECT_LE(std::abs(4 * p.b - p.r), 4);
        if (p.r > peak) peak = p.r, peakFrame = i;
        if (i == 120) {
            EXPECT_LE(p.r, 10) << "back near the background";
        }
    }
    EXPECT_GE(peak, 198);
    EXPECT_NEAR(peakFrame, 60, 1);
}

TEST_F(TestPattern, RandomPixelsStayBelow255AndAreOpaque) {
    Make(64, 64, kTWTestPatternRandom, kTWTestPatternBorderNone);
    TWPixelBufferRef f = Frame();
    int distinct[256] = {};
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            const Pixel p = At(f, x, y);
            ASSERT_LT(p.r, 255);
            ASSERT_LT(p.g, 255);
            ASSERT_LT(p.b, 255);
            ASSERT_EQ(p.a, 255);
            distinct[p.r] = 1;
        }
    }
    int n = 0;
    for (int d : distinct) n += d;
    EXPECT_GT(n, 200);
}

TEST_F(TestPattern, CirclesMoveOverTheBackgroundAndStayInside) {
    Make(120, 90, kTWTestPatternMovingCircles, kTWTestPatternBorderNone);
    TWTestPatternGeneratorSetBackgroundColor(generator, 1, 2, 3);
    const size_t bytes = 120 * 90 * 4;
    std::vector<uint8_t> previous;
    int changedFrames = 0;
    for (int i = 0; i < 150; i++) {  // long enough for circles to reach the edges and bounce
        TWPixelBufferRef f = Frame();
        const uint8_t *plane = TWPixelBufferGetPlane(f, 0);
        int drawn = 0;
        for (size_t at = 0; at < bytes; at += 4) {
            drawn += plane[at] != 1 || plane[at + 1] != 2 || plane[at + 2] != 3 || plane[at + 3] != 255;
        }
        EXPECT_GT(drawn, 0);
        EXPECT_LT(drawn, 120 * 90 / 3) << "outlines only";
        changedFrames += !previous.empty() && memcmp(previous.data(), plane, bytes) != 0;
        previous.assign(plane, plane + bytes);
    }
    EXPECT_GT(changedFrames, 140);
}

TEST_F(TestPattern, PacingWaitsOneIntervalAndAZeroRateIsOnePerSecond) {
    Make(4, 4, kTWTestPatternSolid, kTWTestPatternBorderNone);
    using Clock = std::chrono::steady_clock;
    // A frame is paced from when the previous one was made, which lies
    // between that call's start and its return. So each wait is measured
    // from the start of the previous call: a preempted test thread can only
    // make it look longer, never shorter.
    auto before = Clock::now();
    TWPixelBufferRef first = TWTestPatternGeneratorGetPixelBuffer(generator, 50.0);  // the first comes at once
    TWPixelBufferRelease(first);
    auto started = Clock::now();
    TWPixelBufferRef second = TWTestPatternGeneratorGetPixelBuffer(generator, 50.0);
    auto now = Clock::now();
    TWPixelBufferRelease(second);
    EXPECT_GE(now - before, std::chrono::milliseconds(19));
    before = started;
    // 0 and NaN count as one frame a second instead of dividing by zero.
    for (const double rate : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
        started = Clock::now();
        TWPixelBufferRef frame = TWTestPatternGeneratorGetPixelBuffer(generator, rate);
        now = Clock::now();
        TWPixelBufferRelease(frame);
        const auto waited = now - before;
        EXPECT_GE(waited, std::chrono::milliseconds(950)) << rate;
        EXPECT_LT(waited, std::chrono::seconds(5)) << rate;
        before = started;
    }
}

TEST_F(TestPattern, AudioSamplesAreRandomBytes) {
    Make(4, 4, kTWTestPatternSolid, kTWTestPatternBorderNone);
    TWData *a = TWTestPatternGeneratorGetAudioSample(generator, 4096);
    TWData *b = TWTestPatternGeneratorGetAudioSample(generator, 4096);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(TWDataGetLength(a), 4096u);
    EXPECT_FALSE(TWObjectEquals(a, b));
    TWObjectRelease(a);
    TWObjectRelease(b);
}

TEST(TestPatternCaptureMethod, DeliversFramesAndTakesThemBack) {
    MVCaptureMethod *method = TWTestPatternCaptureMethodCreate(96, 64, kTWTestPatternSolid, kTWTestPatternBorderLine);
    ASSERT_NE(method, nullptr);
    EXPECT_STREQ(TWStringCString(method->name), "TESTPATTERN");
    EXPECT_EQ(method->captureType.load(), TWCaptureTestPattern);
    EXPECT_EQ(method->pixelType, TWPixelBufferTypeRGBA32);
    EXPECT_TRUE(mv_size_equal(MVCaptureMethodGetCapturedContentSize(method), mv_size{96, 64}));
    EXPECT_FALSE(MVCaptureMethodGetHandlesOutputScaling(method));
    TWTestPatternGeneratorSetBackgroundColor(TWTestPatternCaptureMethodGetGenerator(method), 0, 0, 255);
    method->fps.store(1000.0);

    // More frames held at once than the method keeps for reuse.
    std::vector<TWPixelBufferRef> held;
    for (int i = 0; i < 12; i++) {
        TWPixelBufferRef f = MVCaptureMethodCaptureImage(method);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(At(f, 10, 10), (Pixel{0, 0, 255, 255}));
        EXPECT_EQ(At(f, 0, 0), (Pixel{255, 0, 0, 255}));
        held.push_back(f);
    }
    for (TWPixelBufferRef f : held) MVCaptureMethodCloseCaptureImage(method, f);
    // Handed-back buffers are drawn again.
    TWPixelBufferRef again = MVCaptureMethodCaptureImage(method);
    EXPECT_EQ(At(again, 10, 10), (Pixel{0, 0, 255, 255}));
    MVCaptureMethodCloseCaptureImage(method, again);

    int released = 0;
    MVCaptureMethodSetInfo(method, TWValueWithValueAndDestroyCallback(&released, [](void *p) {
                               (*static_cast<int *>(p))++;
                           }));
    EXPECT_EQ(released, 1) << "the test pattern has no platform settings to keep";
    TWTestPatternCaptureMethodDestroy(method);
    EXPECT_EQ(TWTestPatternCaptureMethodCreate(0, 64, 0, 0), nullptr);
}

}  // namespace
