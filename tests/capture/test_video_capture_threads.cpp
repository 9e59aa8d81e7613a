// The video capture pipeline with its threads, on test-pattern frames and
// libx264: frame indexes and presentation times, every buffer handed back,
// reconfiguration while running, lost sources, refused sizes, back-pressure,
// pause, stops from inside callbacks and key-frame requests.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "video_capture_test_source.h"
#include "twfoundation/logger/TWLog.h"

using namespace videotest;
using namespace std::chrono_literals;

namespace {

class VideoCaptureThreads : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterEncoders(); if (getenv("VT_LOG")) { TWLogEnableConsoleOutput(); TWLogStart(200); }
        capture = MVVideoCaptureCreate(source.method);
        ASSERT_NE(capture, nullptr);
        MVVideoCaptureSetAvailableEncoders(capture, kTWH264EncoderTypeSoftware);
        MVVideoCaptureSetAirPlayConstraints(capture, false, mv_size{320, 240});
        owner.Attach(capture);
    }
    void TearDown() override {
        MVVideoCaptureDestroy(capture);
        EXPECT_EQ(source.Outstanding(), 0u) << "every captured buffer goes back to the method";
    }
    bool WaitForFrames(size_t n) {
        return owner.WaitFor([&] { return owner.frames.size() >= n; });
    }

    TestSource source;
    Owner owner;
    MVVideoCapture *capture = nullptr;
};

TEST_F(VideoCaptureThreads, EncodesWithIndexesAndTimesAndHandsEveryBufferBack) {
    // Deeper queues keep the frames that arrive while the encoder opens (slow
    // under a sanitizer), so the first frame is not dropped.
    source.method->getQueueDepth = [](MVCaptureMethod *) -> int32_t { return 16; };
    MVVideoCaptureSetDesiredFPS(capture, 15);
    MVVideoCaptureStart(capture);
    MVVideoCaptureStart(capture);  // already running: nothing
    ASSERT_TRUE(WaitForFrames(8));
    MVVideoCaptureStop(capture);
    EXPECT_FALSE(MVVideoCaptureIsRunning(capture));
    EXPECT_EQ(source.Outstanding(), 0u);
    EXPECT_GT(source.closedOther.load(), 0) << "transform outputs go back too";
    EXPECT_EQ(source.stops.load(), 1);
    EXPECT_EQ(source.captureThreadName, "Video Capture");

    std::lock_guard<std::mutex> lock(owner.mutex);
    const size_t count = owner.frames.size();
    EXPECT_EQ(owner.frames[0].index, 1);
    EXPECT_EQ(owner.frames[0].pts, 0u);
    EXPECT_TRUE(owner.frames[0].key);
    for (size_t i = 0; i < count; i++) {
        const EncodedFrame &f = owner.frames[i];
        EXPECT_TRUE(mv_size_equal(f.size, mv_size{320, 240}));
        EXPECT_GT(f.length, 0u);
        if (i > 0) {
            // A frame may be dropped (all transform outputs still queued), never reordered.
            EXPECT_GT(f.index, owner.frames[i - 1].index);
            EXPECT_GT(f.pts, owner.frames[i - 1].pts);
        }
    }
    EXPECT_LE(owner.frames.back().index, source.captures.load()) << "one index per capture attempt";
    EXPECT_EQ(owner.encodedThreads, std::set<std::string>{"Capture Encode"});
    EXPECT_EQ(owner.reconfigured, 1);
    EXPECT_EQ(owner.firstFrames, 1);
    EXPECT_EQ(owner.threadEnded, 1);
    EXPECT_TRUE(owner.errors.empty());
}

TEST_F(VideoCaptureThreads, NoCallbacksAfterStopAndARestartCountsAfresh) {
    source.method->getQueueDepth = [](MVCaptureMethod *) -> int32_t { return 16; };
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(WaitForFrames(3));
    MVVideoCaptureStop(capture);
    const size_t afterStop = owner.FrameCount();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(owner.FrameCount(), afterStop);

    MVVideoCaptureStart(capture);
    ASSERT_TRUE(WaitForFrames(afterStop + 2));
    MVVideoCaptureStop(capture);
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.frames[afterStop].index, 1);
    EXPECT_EQ(owner.frames[afterStop].pts, 0u);
    EXPECT_EQ(owner.threadEnded, 2);
}

// Frame N + 2 is the first whose round surely began after a setter that
// returned while N captures had been made.
TEST_F(VideoCaptureThreads, SettingsChangedWhileRunningApplyBeforeTheNextFrame) {
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(WaitForFrames(3));

    struct Step {
        const char *what;
        std::function<void()> change;
        mv_size expected;
    } steps[] = {
        {"constraints", [&] { MVVideoCaptureSetAirPlayConstraints(capture, false, mv_size{160, 120}); },
         mv_size{160, 120}},
        {"underscan", [&] { MVVideoCaptureSetUnderscan(capture, 0.5f); }, mv_size{80, 60}},
        {"content size", [&] { source.width.store(200), source.height.store(100); }, mv_size{80, 40}},
        {"method asks", [&] { source.method->needsReconfigure.store(true); }, mv_size{80, 40}},
    };
    int reconfigurations = 1;
    for (const Step &step : steps) {
        step.change();
        const int next = source.captures.load() + 2;
        reconfigurations++;
        ASSERT_TRUE(owner.WaitFor([&] { return !owner.frames.empty() && owner.frames.back().index >= next + 1; }))
            << step.what;
        std::lock_guard<std::mutex> lock(owner.mutex);
        for (const EncodedFrame &f : owner.frames) {
            if (f.index >= next) {
                EXPECT_TRUE(mv_size_equal(f.size, step.expected))
                    << step.what << ": frame " << f.index << " is " << f.size.width << "x" << f.size.height;
            }
        }
        EXPECT_EQ(owner.reconfigured, reconfigurations) << step.what;
        EXPECT_EQ(owner.firstFrames, reconfigurations) << step.what;
    }
    MVVideoCaptureStop(capture);
}

TEST_F(VideoCaptureThreads, LostOrEmptySourceReportsOncePerFrameIntervalWithoutSpinning) {
    const struct {
        const char *what;
        bool lost;
        int32_t width;
        uint32_t code;
    } cases[] = {{"lost", true, 320, 2}, {"empty content", false, 0, 1}};
    for (const auto &c : cases) {
        source.lost.store(c.lost);
        source.width.store(c.width);
        {
            std::lock_guard<std::mutex> lock(owner.mutex);
            owner.errors.clear();
        }
        MVVideoCaptureSetDesiredFPS(capture, 30);
        MVVideoCaptureStart(capture);
        std::this_thread::sleep_for(500ms);
        MVVideoCaptureStop(capture);
        std::lock_guard<std::mutex> lock(owner.mutex);
        // 15 rounds fit in half a second at 30 fps; a spinning thread makes thousands.
        EXPECT_GE(owner.errors.size(), 1u) << c.what;
        EXPECT_LE(owner.errors.size(), 20u) << c.what;
        for (uint32_t code : owner.errors) EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(source.captures.load(), 0) << c.what;
    }
}

TEST_F(VideoCaptureThreads, StopFromTheErrorCallbackReturnsAndTheThreadEndsByItself) {
    source.lost.store(true);
    std::atomic<bool> stopReturned{false};
    owner.onError = [&](MVVideoCapture *c, uint32_t) {
        MVVideoCaptureStop(c);
        stopReturned.store(true);
        EXPECT_FALSE(MVVideoCaptureIsRunning(c));
    };
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.threadEnded == 1; }));
    EXPECT_TRUE(stopReturned.load());
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.errors.size(), 1u);
}

TEST_F(VideoCaptureThreads, StopFromTheEncodedFrameCallbackDoesNotWaitForItself) {
    owner.onFrame = [](MVVideoCapture *c) { MVVideoCaptureStop(c); };
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.threadEnded == 1; }));
    EXPECT_FALSE(MVVideoCaptureIsRunning(capture));
    EXPECT_EQ(owner.FrameCount(), 1u);
}

TEST_F(VideoCaptureThreads, RefusedCaptureSizeStopsUnlessTheCallbackRestarts) {
    source.handlesScaling.store(true);
    source.refuseSize.store(-12);
    int restarts = 1;
    owner.onError = [&](MVVideoCapture *c, uint32_t) {
        if (restarts-- > 0) MVVideoCaptureStart(c);  // on the capture thread: it carries on
    };
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.threadEnded == 1; }));
    EXPECT_FALSE(MVVideoCaptureIsRunning(capture));
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.errors, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(source.captures.load(), 0);
}

TEST_F(VideoCaptureThreads, FramesAtTheCaptureSizeFromAScalingMethodSkipTheTransform) {
    source.handlesScaling.store(true);
    source.deliverY420.store(true);
    source.width.store(640), source.height.store(480);
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(WaitForFrames(4));
    MVVideoCaptureStop(capture);
    EXPECT_TRUE(mv_size_equal(source.method->captureSize.load(), mv_size{320, 240}));
    EXPECT_EQ(source.closedOther.load(), 0) << "no transform outputs";
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_TRUE(mv_size_equal(owner.frames.back().size, mv_size{320, 240}));
}

// The fill is set before the start, so the first round already holds off;
// a slow machine can only make the first frame later.
TEST_F(VideoCaptureThreads, BackPressureHoldsFramesOff) {
    for (const double fill : {0.75, 1.0}) {
        source.captures.store(0);
        MVVideoCaptureBufferFillUpdate(capture, fill);
        MVVideoCaptureStart(capture);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(source.captures.load(), 0) << fill;
        MVVideoCaptureBufferFillUpdate(capture, 0.0);
        EXPECT_TRUE(owner.WaitFor([&] { return source.captures.load() > 0; })) << fill;
        MVVideoCaptureStop(capture);
    }
}

TEST_F(VideoCaptureThreads, PausedCaptureTakesNoFrames) {
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(WaitForFrames(2));
    MVVideoCaptureSetPauseState(capture, true);
    EXPECT_FALSE(MVVideoCaptureIsPlaying(capture));
    std::this_thread::sleep_for(300ms);  // a round already past its pause check may still take one
    const int before = source.captures.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(source.captures.load(), before);
    MVVideoCaptureSetPauseState(capture, false);
    EXPECT_TRUE(owner.WaitFor([&] { return source.captures.load() > before + 1; }));
    // Stop wakes a paused capture too.
    MVVideoCaptureSetPauseState(capture, true);
    std::this_thread::sleep_for(100ms);
    MVVideoCaptureStop(capture);
}

TEST_F(VideoCaptureThreads, EncodingDisabledShowsRawFramesOnly) {
    MVVideoCaptureSetRawPixelBufferCallback(
        capture,
        [](MVVideoCapture *, TWPixelBufferRef, void *context) {
            Owner *o = static_cast<Owner *>(context);
            std::lock_guard<std::mutex> lock(o->mutex);
            o->raw++;
            o->changed.notify_all();
        },
        &owner);
    MVVideoCaptureSetEncodingDisabled(capture, true);
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.raw >= 3; }));
    EXPECT_EQ(owner.FrameCount(), 0u);
    // Turning encoding on while running rebuilds the stages.
    MVVideoCaptureSetEncodingDisabled(capture, false);
    ASSERT_TRUE(WaitForFrames(2));
    MVVideoCaptureStop(capture);
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.reconfigured, 2);
    EXPECT_EQ(owner.firstFrames, 1) << "only configurations that encode have a first frame";
}

TEST_F(VideoCaptureThreads, ForcedKeyFrameComesLongBeforeTheRegularOne) {
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(WaitForFrames(4));
    int32_t forcedAt;
    {
        std::lock_guard<std::mutex> lock(owner.mutex);
        forcedAt = owner.frames.back().index;
    }
    MVVideoCaptureForceKeyFrame(capture);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.frames.back().index >= forcedAt + 3; }));
    MVVideoCaptureStop(capture);
    std::lock_guard<std::mutex> lock(owner.mutex);
    int keys = 0;
    for (const EncodedFrame &f : owner.frames) keys += f.index > forcedAt && f.key;
    EXPECT_EQ(keys, 1);

    // A method with its own key-frame slot gets the request instead.
    source.method->forceKeyFrame = [](MVCaptureMethod *m) { TestSource::Of(m)->keyFramesForced++; };
    MVVideoCaptureForceKeyFrame(capture);
    EXPECT_EQ(source.keyFramesForced.load(), 1);
}

// Judged by counts, not by how many frames a busy machine manages: reports
// come on encoded frames (at least one new frame between two), and a run of
// T seconds holds at most T + 1 of them.
TEST_F(VideoCaptureThreads, StatsComeAtMostOnceASecond) {
    MVVideoCaptureSetDesiredFPS(capture, 60);
    const auto began = std::chrono::steady_clock::now();
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.statsCalls >= 3; }));
    MVVideoCaptureStop(capture);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_GT(owner.lastEncodeRate, 0.0);
    EXPECT_GT(owner.lastLatency, 0.0);
    EXPECT_LE(double(owner.statsCalls), seconds + 1.0) << "more than one report a second";
    ASSERT_EQ(owner.framesAtStats.size(), size_t(owner.statsCalls));
    for (size_t i = 1; i < owner.framesAtStats.size(); i++)
        EXPECT_GT(owner.framesAtStats[i], owner.framesAtStats[i - 1]) << "a report without a new frame";
}

// A dummy back end takes frames without encoding: the frame callback comes at
// once with no data, still matched to its index.
int32_t DummyOpen(TWH264EncoderRef) { return 0; }
int32_t DummyClose(TWH264EncoderRef) { return 0; }
bool DummyIsDummy(TWH264EncoderRef, TWPixelBufferRef, int32_t, int32_t) { return true; }

TEST_F(VideoCaptureThreads, DummyEncoderFramesBypassTheQueue) {
    static const bool registered = [] {
        TWH264EncoderRegistrationRef r = TWH264EncoderRegistrationCreate(kTWH264EncoderTypeDummy);
        TWH264EncoderRegistrationSetOpenFunction(r, DummyOpen);
        TWH264EncoderRegistrationSetCloseFunction(r, DummyClose);
        TWH264EncoderRegistrationSetIsDummyFunction(r, DummyIsDummy);
        return true;
    }();
    ASSERT_TRUE(registered);
    MVVideoCaptureSetAvailableEncoders(capture, kTWH264EncoderTypeDummy);
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(WaitForFrames(4));
    MVVideoCaptureStop(capture);
    std::lock_guard<std::mutex> lock(owner.mutex);
    // The first frame may go through the queue while the encoder opens.
    for (size_t i = 1; i < owner.frames.size(); i++) {
        EXPECT_EQ(owner.frames[i].length, 0u);
        EXPECT_GT(owner.frames[i].index, owner.frames[i - 1].index);  // a busy machine may drop one
    }
}

TEST_F(VideoCaptureThreads, EncoderThatCannotOpenStopsTheCaptureAndSaysSo) {
    MVVideoCaptureSetAvailableEncoders(capture, 0);
    MVVideoCaptureStart(capture);
    ASSERT_TRUE(owner.WaitFor([&] { return owner.threadEnded == 1; }));
    EXPECT_FALSE(MVVideoCaptureIsRunning(capture));
    EXPECT_EQ(owner.FrameCount(), 0u);
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.errors, std::vector<uint32_t>{kMVVideoCaptureErrorNoEncoder});
}

}  // namespace
