#include "capture/MVVideoCapture.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/MVCaptureStatistics.h"
#include "capture/MVVideoCaptureInternal.h"
#include "h264/TWH264Encoder.h"
#include "h264/TWPixelBufferTransform.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimestamp.h"

static const char *const kTag = "CAPTURE";

namespace {

constexpr double kMaximumFPS = 60.0;
constexpr int kFrameMapSize = 100;

using SteadyClock = std::chrono::steady_clock;

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

SteadyClock::time_point TimePointFromMicros(int64_t micros) {
    return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::microseconds(micros)));
}

struct timeval WallNow() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

bool OnThread(const std::atomic<std::thread::id> &id) { return id.load() == std::this_thread::get_id(); }

// Starts a thread; false (with an Error line) when the system has none to give.
template <typename Function>
bool StartThread(std::thread &thread, const char *name, Function function) {
    try {
        thread = std::thread(std::move(function));
        return true;
    } catch (const std::system_error &error) {
        TW_LOGE(kTag, "MVVideoCapture: cannot start the %s thread: %s", name, error.what());
        return false;
    }
}

struct QueuedFrame {
    TWPixelBufferRef buffer = nullptr;
    int32_t index = 0;
    bool flag = false;  // encode queue only; always false
};

// A queue that holds at most the method's queue depth and drops the oldest
// frame to make room. Storage is a ring that only grows when the depth does.
class FrameQueue {
public:
    explicit FrameQueue(const char *tossMessage) : tossMessage_(tossMessage) {}

    void Push(MVCaptureMethod *method, QueuedFrame frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t depth = (size_t)MVCaptureMethodGetQueueDepth(method);
        if (ring_.size() < depth) {
            Grow(depth);
        }
        while (count_ >= depth) {
            // Dropping the oldest frame is how a busy encoder keeps up.
            TW_LOGW(kTag, "%s", tossMessage_);
            MVCaptureMethodCloseCaptureImage(method, ring_[head_].buffer);
            head_ = (head_ + 1) % ring_.size();
            count_--;
        }
        ring_[(head_ + count_) % ring_.size()] = frame;
        count_++;
        cond_.notify_all();
    }

    // Waits while the queue is empty; false when woken with the run flag cleared.
    bool Take(QueuedFrame *out, const std::atomic<bool> &runFlag) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return count_ > 0 || !runFlag.load(); });
        if (!runFlag.load()) {
            return false;
        }
        *out = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        count_--;
        return true;
    }

    void Flush(MVCaptureMethod *method) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (count_ > 0) {
            MVCaptureMethodCloseCaptureImage(method, ring_[head_].buffer);
            head_ = (head_ + 1) % ring_.size();
            count_--;
        }
        head_ = 0;
        cond_.notify_all();
    }

private:
    void Grow(size_t depth) {
        std::vector<QueuedFrame> bigger(depth);
        for (size_t i = 0; i < count_; i++) {
            bigger[i] = ring_[(head_ + i) % ring_.size()];
        }
        ring_.swap(bigger);
        head_ = 0;
    }

    const char *tossMessage_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<QueuedFrame> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
};

struct FrameMapEntry {
    bool used = false;
    uint64_t presentationTime = 0;
    int32_t frameIndex = -1;
    struct timeval handOverTime = {};
};

struct Callbacks {
    MVVideoCaptureEncodedFrameCallback encodedFrame = nullptr;
    MVVideoCaptureStatsCallback stats = nullptr;
    MVVideoCaptureErrorCallback error = nullptr;
    MVVideoCaptureEventCallback encoderReconfigured = nullptr;
    MVVideoCaptureEventCallback hadFirstFrame = nullptr;
    MVVideoCaptureEventCallback threadEnded = nullptr;
    MVVideoCaptureRawPixelBufferCallback rawPixelBuffer = nullptr;
    void *context = nullptr;
    void *rawUserData = nullptr;
};

}  // namespace

struct MVVideoCapture {
    MVCaptureMethod *method = nullptr;

    // Sizes and the pending platform settings, read and written as snapshots.
    std::mutex settingsMutex;
    mv_size constraints{1920.0f, 1080.0f};
    mv_size encodeSize{0.0f, 0.0f};
    TWObject *pendingInfo = nullptr;

    std::atomic<int32_t> captureType{0};
    std::atomic<int32_t> videoQuality{0};
    std::atomic<int32_t> encoderArgument{0};
    std::atomic<int32_t> encoderQuality{4};
    std::atomic<bool> force720p{false};
    std::atomic<bool> onlyScaleIfNeeded{false};
    std::atomic<bool> keepConstrainedRatio{false};
    std::atomic<bool> stretchAppsToFit{false};
    std::atomic<bool> compatibilityMode{false};
    std::atomic<bool> needsReconfigure{false};
    std::atomic<float> underscan{0.0f};
    std::atomic<double> desiredFPS{30.0};
    std::atomic<double> maximumFPS{kMaximumFPS};
    std::atomic<double> effectiveFPS{30.0};
    std::atomic<uint8_t> lastFrameIndex{0};
    std::atomic<TWPixelBufferType> lastPixelType{0};
    std::atomic<bool> encodingDisabled{false};
    std::atomic<int32_t> availableEncoders{0};
    std::atomic<bool> useHardwareAcceleration{false};

    // Start, Stop and Destroy from outside the pipeline's threads.
    std::mutex controlMutex;
    std::thread captureThread;
    std::atomic<std::thread::id> captureThreadID{};
    std::atomic<std::thread::id> scaleThreadID{};
    std::atomic<std::thread::id> encodeThreadID{};
    std::atomic<bool> running{false};
    std::atomic<bool> scaleRunning{false};
    std::atomic<bool> encodeRunning{false};
    std::atomic<bool> paused{false};
    // Orders a restart from inside a capture-thread callback against a stop
    // from outside: the capture thread carries on only when it stopped itself.
    std::mutex runMutex;
    bool selfStopped = false;  // under runMutex
    std::mutex pauseMutex;
    std::condition_variable pauseCondition;
    std::mutex fillMutex;
    std::condition_variable fillCondition;
    double bufferFill = 0.0;  // under fillMutex

    std::mutex callbacksMutex;
    Callbacks callbacks;

    std::mutex encoderMutex;
    TWH264EncoderRef encoder = nullptr;

    // Owned by the capture thread; the scale thread only uses it while it runs.
    TWPixelBufferTransformRef transform = nullptr;
    std::thread scaleThread;
    std::thread encodeThread;
    FrameQueue transformQueue{"Tossing out old pixel buffer from transform queue"};
    FrameQueue encodeQueue{"Tossing out old pixel buffer from encode queue"};

    TWCaptureStats *stats = nullptr;

    std::mutex mapMutex;
    FrameMapEntry frameMap[kFrameMapSize];
};

// --- Pure decisions -----------------------------------------------------------------

static int32_t RoundDown(float value, int32_t multiple) {
    const int32_t n = (int32_t)value;
    return n - n % multiple;
}

mv_size MVVideoCaptureSizeForContent(const MVVideoCaptureSizeSettings &s, int32_t width, int32_t height) {
    const float w = (float)width, h = (float)height;
    // 1. A display that fits is captured as it is, made even for 4:2:0.
    if (s.onlyScaleIfNeeded && s.captureType == TWCaptureDisplay && w <= s.constraints.width &&
        h <= s.constraints.height) {
        return mv_size{(float)(width & ~1), (float)(height & ~1)};
    }
    // 2. The target.
    const mv_size target = s.force720p ? mv_size{1280.0f, 720.0f} : s.constraints;
    float scale = std::min(target.width / w, target.height / h);
    // 3. An application that fits keeps its size unless stretched.
    if (s.captureType == TWCaptureApp && w <= target.width && h <= target.height && !s.stretchAppsToFit) {
        return mv_size{(float)RoundDown(w, 4), (float)RoundDown(h, 4)};
    }
    // 4. A test pattern may be turned to fill the target.
    if (s.captureType == TWCaptureTestPattern) {
        scale = std::max(scale, std::min(target.width / h, target.height / w));
    }
    // 5. Scaled, less the underscan.
    const float keep = 1.0f - s.underscan;
    return mv_size{(float)RoundDown(w * scale * keep, 4), (float)RoundDown(h * scale * keep, 4)};
}

mv_size MVVideoCaptureChooseCaptureSize(const MVVideoCaptureSizeSettings &s, int32_t width, int32_t height) {
    mv_size size = MVVideoCaptureSizeForContent(s, width, height);
    if (s.keepConstrainedRatio && s.captureType != TWCaptureApp) {
        const mv_size target = s.force720p ? mv_size{1280.0f, 720.0f} : s.constraints;
        size = mv_size{(float)RoundDown(target.width, 2), (float)RoundDown(target.height, 2)};
    }
    return size;
}

double MVVideoCaptureClampFPS(double fps, double maximum) {
    if (!(maximum >= 1.0)) {
        maximum = 1.0;
    }
    if (std::isnan(fps)) {
        return 1.0;
    }
    return std::clamp(fps, 1.0, maximum);
}

int64_t MVVideoCaptureFrameInterval(double fps, double maximum) {
    return (int64_t)(1000000.0 / MVVideoCaptureClampFPS(fps, maximum));
}

MVVideoCaptureWait MVVideoCapturePlanWait(int64_t previousCapture, double fps, double maximumFPS, double fill,
                                          int64_t now, int64_t holdOff) {
    const int64_t deadline = previousCapture + MVVideoCaptureFrameInterval(fps, maximumFPS);
    if (!(fill > 0.5)) {
        return MVVideoCaptureWait{deadline, holdOff};
    }
    const double counted = std::min(fill, 1.0);
    if (now >= holdOff || fill >= 1.0) {
        holdOff = now + (int64_t)std::llround((counted - 0.5) * 2.0 * 1000000.0);
    }
    return MVVideoCaptureWait{std::max(deadline, holdOff), holdOff};
}

bool MVVideoCaptureFillTakesFrames(double fill) { return !(fill >= 1.0); }

// --- Helpers ------------------------------------------------------------------------

static Callbacks CallbacksOf(MVVideoCapture *c) {
    std::lock_guard<std::mutex> lock(c->callbacksMutex);
    return c->callbacks;
}

static MVVideoCaptureSizeSettings SizeSettingsOf(MVVideoCapture *c) {
    MVVideoCaptureSizeSettings s;
    {
        std::lock_guard<std::mutex> lock(c->settingsMutex);
        s.constraints = c->constraints;
    }
    s.captureType = c->captureType.load();
    s.force720p = c->force720p.load();
    s.onlyScaleIfNeeded = c->onlyScaleIfNeeded.load();
    s.keepConstrainedRatio = c->keepConstrainedRatio.load();
    s.stretchAppsToFit = c->stretchAppsToFit.load();
    s.underscan = c->underscan.load();
    return s;
}

static void MarkReconfigure(MVVideoCapture *c) {
    if (c->running.load()) {
        c->needsReconfigure.store(true);
    }
}

// Clears running and wakes the capture thread wherever it waits.
static void RequestStop(MVVideoCapture *c) {
    c->running.store(false);
    {
        std::lock_guard<std::mutex> lock(c->pauseMutex);
        c->pauseCondition.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(c->fillMutex);
        c->fillCondition.notify_all();
    }
}

static void FlushQueues(MVVideoCapture *c) {
    TW_LOGD(kTag, "Flush Queues");
    c->transformQueue.Flush(c->method);
    c->encodeQueue.Flush(c->method);
}

static void StopScaleThread(MVVideoCapture *c) {
    if (!c->scaleThread.joinable()) {
        return;
    }
    c->scaleRunning.store(false);
    FlushQueues(c);
    c->scaleThread.join();
    FlushQueues(c);
}

static void StopEncodeThread(MVVideoCapture *c) {
    if (!c->encodeThread.joinable()) {
        return;
    }
    c->encodeRunning.store(false);
    FlushQueues(c);
    c->encodeThread.join();
    FlushQueues(c);
}

// Records a frame handed to the encoder. A full map is emptied and the frame
// goes on unrecorded.
static void RecordHandOver(MVVideoCapture *c, uint64_t presentationTime, int32_t frameIndex) {
    std::lock_guard<std::mutex> lock(c->mapMutex);
    for (FrameMapEntry &entry : c->frameMap) {
        if (!entry.used) {
            entry.used = true;
            entry.presentationTime = presentationTime;
            entry.frameIndex = frameIndex;
            entry.handOverTime = WallNow();
            return;
        }
    }
    TW_LOGE(kTag, "Failed to find room in the PTS -> Frame Index map");
    for (FrameMapEntry &entry : c->frameMap) {
        entry = FrameMapEntry();
    }
}

static void EncoderFrameCallback(TWH264EncoderRef encoder, TWH264EncoderStatus status, const uint8_t *avcC,
                                 uint64_t avcCLength, const uint8_t *data, uint64_t dataLength, uint64_t pts,
                                 uint64_t dts, void *context);

// Queues a frame for the encoder; a dummy encoder takes it at once.
static void QueueForEncoder(MVVideoCapture *c, TWPixelBufferRef buffer, int32_t frameIndex) {
    bool dummy = false;
    {
        std::lock_guard<std::mutex> lock(c->encoderMutex);
        dummy = c->encoder != nullptr && TWH264EncoderIsDummy(c->encoder, buffer, frameIndex, 0);
    }
    if (dummy) {
        const int64_t pts = TWPixelBufferGetPTS(buffer);
        RecordHandOver(c, (uint64_t)pts, frameIndex);
        EncoderFrameCallback(nullptr, 0, nullptr, 0, nullptr, 0, (uint64_t)pts, (uint64_t)TWPixelBufferGetDTS(buffer),
                             c);
        MVCaptureMethodCloseCaptureImage(c->method, buffer);
        return;
    }
    c->encodeQueue.Push(c->method, QueuedFrame{buffer, frameIndex, false});
}

// --- Encoder callbacks --------------------------------------------------------------

static void EncoderFrameCallback(TWH264EncoderRef encoder, TWH264EncoderStatus status, const uint8_t *avcC,
                                 uint64_t avcCLength, const uint8_t *data, uint64_t dataLength, uint64_t pts,
                                 uint64_t, void *context) {
    auto *c = static_cast<MVVideoCapture *>(context);
    const Callbacks callbacks = CallbacksOf(c);
    if (!c->running.load() || status != 0 || callbacks.encodedFrame == nullptr) {
        return;
    }
    int32_t frameIndex = -1;
    struct timeval handOver = {};
    {
        std::lock_guard<std::mutex> lock(c->mapMutex);
        for (FrameMapEntry &entry : c->frameMap) {
            if (entry.used && entry.presentationTime == pts) {
                frameIndex = entry.frameIndex;
                handOver = entry.handOverTime;
                entry = FrameMapEntry();
                break;
            }
        }
    }
    if (frameIndex != -1) {
        TWCaptureStatsEncodeFPSEnd(c->stats, (uint8_t)frameIndex);
        double rates[5];
        if (callbacks.stats != nullptr &&
            TWCaptureStatsReportIfReady(c->stats, &rates[0], &rates[1], &rates[2], &rates[3], &rates[4])) {
            callbacks.stats(c, rates[0], rates[1], rates[2], rates[3], rates[4], callbacks.context);
        }
    } else {
        TW_LOGE(kTag, "Failed to find match in the PTS -> Frame Index map: (%llu", (unsigned long long)pts);
        frameIndex = 0;
        handOver = WallNow();
    }
    mv_size encodedSize;
    if (encoder != nullptr) {
        encodedSize = mv_size{encoder->sessionWidth, encoder->sessionHeight};
    } else {
        std::lock_guard<std::mutex> lock(c->settingsMutex);
        encodedSize = c->encodeSize;
    }
    callbacks.encodedFrame(c, avcC, avcCLength, data, dataLength, encodedSize, c->method->extraValue0.load(),
                           c->method->extraValue1.load(), c->method->extraValue2.load(), handOver, frameIndex, pts,
                           callbacks.context);
}

static bool EncoderExtraCallback(TWH264EncoderExtra kind, void **out, void *context) {
    auto *c = static_cast<MVVideoCapture *>(context);
    if (kind == 0 || kind == 1) {
        return MVCaptureMethodGetExtra(c->method, kind, out);
    }
    TW_LOGE(kTag, "Encoder asked for extra %i, which is not supported here", (int)kind);
    return false;
}

// --- Scale and encode threads -------------------------------------------------------

static void ScaleThreadMain(MVVideoCapture *c) {
    TW_LOGI(kTag, "Scale Thread Starting");
    TWThreadSetName("Capture Scale");
    c->scaleThreadID.store(std::this_thread::get_id());
    while (c->scaleRunning.load() && c->transform != nullptr) {
        QueuedFrame frame;
        if (!c->transformQueue.Take(&frame, c->scaleRunning)) {
            continue;
        }
        const uint8_t index = (uint8_t)frame.index;
        TWCaptureStatsScaleFPSStart(c->stats, index);
        TWPixelBufferRef output = TWPixelBufferTransformTransform(c->transform, frame.buffer);
        TWCaptureStatsScaleFPSEnd(c->stats, index);
        if (output != nullptr) {
            QueueForEncoder(c, output, frame.index);
        }
        MVCaptureMethodCloseCaptureImage(c->method, frame.buffer);
    }
    c->scaleThreadID.store(std::thread::id());
    TW_LOGI(kTag, "Scale Thread Ending");
}

static void ReportError(MVVideoCapture *c, uint32_t code);

static void EncodeThreadMain(MVVideoCapture *c, mv_size size, TWPixelBufferType inputType) {
    TW_LOGI(kTag, "Encode Thread Starting");
    TWThreadSetName("Capture Encode");
    c->encodeThreadID.store(std::this_thread::get_id());
    TWH264EncoderRef encoder = nullptr;
    const int32_t result = TWH264EncoderOpen(
        (uint32_t)c->availableEncoders.load(), (int32_t)std::trunc(c->desiredFPS.load()),
        c->useHardwareAcceleration.load() ? 1 : 0, 0, c->videoQuality.load(), c->encoderArgument.load(), size.width,
        size.height, size.width, size.height, inputType, EncoderFrameCallback, EncoderExtraCallback,
        c->encoderQuality.load(), c, &encoder);
    if (result != 0) {
        RequestStop(c);
        TW_LOGE(kTag, "Failed to initialize Encoder, thread exiting: %i", result);
        c->encodeThreadID.store(std::thread::id());
        // Without an encoder nothing would ever come out: the owner hears why.
        ReportError(c, kMVVideoCaptureErrorNoEncoder);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(c->encoderMutex);
        c->encoder = encoder;
    }
    {
        std::lock_guard<std::mutex> lock(c->mapMutex);
        for (FrameMapEntry &entry : c->frameMap) {
            entry = FrameMapEntry();
        }
    }
    while (c->encodeRunning.load()) {
        QueuedFrame frame;
        if (!c->encodeQueue.Take(&frame, c->encodeRunning)) {
            continue;
        }
        TWCaptureStatsEncodeFPSStart(c->stats, (uint8_t)frame.index);
        RecordHandOver(c, (uint64_t)TWPixelBufferGetPTS(frame.buffer), frame.index);
        c->lastFrameIndex.store((uint8_t)frame.index);
        TWH264EncoderEncode(encoder, frame.buffer, c);
        MVCaptureMethodCloseCaptureImage(c->method, frame.buffer);
    }
    TW_LOGI(kTag, "Encode Thread Closing");
    {
        std::lock_guard<std::mutex> lock(c->encoderMutex);
        c->encoder = nullptr;
    }
    TWH264EncoderClose(encoder);
    c->encodeThreadID.store(std::thread::id());
    TW_LOGI(kTag, "Encode Thread Ending");
}

// --- Capture thread -----------------------------------------------------------------

namespace {

struct CaptureThreadState {
    int64_t startTime = 0;
    int64_t previousCapture = 0;  // 0: the first frame is due at once
    int64_t holdOff = 0;
    int64_t firstFrameTime = 0;
    bool firstFrame = true;
    bool willStartCalled = false;
    bool rebuild = false;
    mv_size previousContentSize{0.0f, 0.0f};
    bool previousHandlesScaling = false;
    mv_size contentSize{0.0f, 0.0f};
    mv_size captureSize{0.0f, 0.0f};
    uint8_t frameIndex = 0;
};

}  // namespace

// Paces the round and applies back-pressure. False when no frame is to be
// taken this round.
static bool WaitForRound(MVVideoCapture *c, CaptureThreadState &st) {
    double fill;
    {
        std::unique_lock<std::mutex> lock(c->fillMutex);
        const MVVideoCaptureWait plan = MVVideoCapturePlanWait(st.previousCapture, c->desiredFPS.load(),
                                                               c->maximumFPS.load(), c->bufferFill, NowMicros(),
                                                               st.holdOff);
        st.holdOff = plan.holdOff;
        // A fill update wakes the wait but does not shorten it; a stop does.
        while (c->running.load() && NowMicros() < plan.target) {
            c->fillCondition.wait_until(lock, TimePointFromMicros(plan.target));
        }
        fill = c->bufferFill;
    }
    if (!c->running.load() || !MVVideoCaptureFillTakesFrames(fill)) {
        return false;
    }
    if (c->paused.load()) {
        TW_LOGI(kTag, "MVVideoCapture: Pause condition wait");
        std::unique_lock<std::mutex> lock(c->pauseMutex);
        while (c->paused.load() && c->running.load()) {
            c->pauseCondition.wait(lock);
        }
        TW_LOGI(kTag, "MVVideoCapture: Pause Signalled");
        return false;
    }
    return true;
}

static void RebuildStages(MVVideoCapture *c, CaptureThreadState &st, TWPixelBufferRef buffer, bool handlesScaling) {
    StopScaleThread(c);
    StopEncodeThread(c);
    if (c->transform != nullptr) {
        TWPixelBufferTransformDestroy(c->transform);
        c->transform = nullptr;
    }
    const Callbacks callbacks = CallbacksOf(c);
    if (c->encodingDisabled.load()) {
        // Remembered so that the next frame of the same type does not rebuild again.
        c->lastPixelType.store(TWPixelBufferGetType(buffer));
        if (callbacks.encoderReconfigured != nullptr) {
            callbacks.encoderReconfigured(c, callbacks.context);
        }
        return;
    }
    const TWPixelBufferType type = TWPixelBufferGetType(buffer);
    const float underscan = c->underscan.load();
    const int32_t captureType = c->captureType.load();
    if (!TWPixelBufferGetIsHardwareBacked(buffer) && !(type == TWPixelBufferTypeYUV420 && handlesScaling)) {
        TW_LOGI(kTag, "Creating PixelBuffer Transform. In Type: %s, Out Type: %s", TWPixelBufferTypeToString(type),
                TWPixelBufferTypeToString(TWPixelBufferTypeYUV420));
        c->transform = TWPixelBufferTransformCreate(type, (int32_t)st.contentSize.width,
                                                    (int32_t)st.contentSize.height, TWPixelBufferTypeYUV420,
                                                    (int32_t)st.captureSize.width, (int32_t)st.captureSize.height);
        if (c->transform != nullptr) {
            TWPixelBufferTransformSetPadding(c->transform, (double)underscan);
            const bool windowed = captureType == TWCaptureWindow || captureType == TWCaptureApp;
            TWPixelBufferTransformSetShouldStretch(c->transform, windowed ? c->stretchAppsToFit.load() : true);
            c->lastPixelType.store(TWPixelBufferTypeYUV420);
        } else {
            TW_LOGE(kTag, "MVVideoCapture: no transform from %s at {%f, %f} to {%f, %f}",
                    TWPixelBufferTypeToString(type), st.contentSize.width, st.contentSize.height,
                    st.captureSize.width, st.captureSize.height);
        }
    }
    if (c->transform == nullptr) {
        c->lastPixelType.store(type);
    }
    if (callbacks.hadFirstFrame != nullptr) {
        callbacks.hadFirstFrame(c, callbacks.context);
    }
    TW_LOGI(kTag,
            "About to Init Encoder with size {%i, %i} optimization: %i underscan: %f pb size: {%i, %i}  force 720: "
            "%i keep constrained: %i",
            (int)st.captureSize.width, (int)st.captureSize.height, (int)c->videoQuality.load(), (double)underscan,
            (int)TWPixelBufferGetWidth(buffer), (int)TWPixelBufferGetHeight(buffer), c->force720p.load() ? 1 : 0,
            c->keepConstrainedRatio.load() ? 1 : 0);
    {
        std::lock_guard<std::mutex> lock(c->settingsMutex);
        c->encodeSize = st.captureSize;
    }
    c->encodeRunning.store(true);
    if (c->transform != nullptr) {
        c->scaleRunning.store(true);
        if (!StartThread(c->scaleThread, "scale", [c] { ScaleThreadMain(c); })) {
            c->scaleRunning.store(false);
            RequestStop(c);
        }
    }
    const mv_size size = st.captureSize;
    const TWPixelBufferType inputType = c->lastPixelType.load();
    if (!StartThread(c->encodeThread, "encode", [c, size, inputType] { EncodeThreadMain(c, size, inputType); })) {
        c->encodeRunning.store(false);
        RequestStop(c);
    }
    if (callbacks.encoderReconfigured != nullptr) {
        callbacks.encoderReconfigured(c, callbacks.context);
    }
}

static void ReportError(MVVideoCapture *c, uint32_t code) {
    const Callbacks callbacks = CallbacksOf(c);
    if (callbacks.error != nullptr) {
        callbacks.error(c, code, callbacks.context);
    }
}

static void CaptureRound(MVVideoCapture *c, CaptureThreadState &st) {
    if (!WaitForRound(c, st)) {
        return;
    }
    MVCaptureMethod *method = c->method;

    TWObject *info = nullptr;
    {
        std::lock_guard<std::mutex> lock(c->settingsMutex);
        info = c->pendingInfo;
        c->pendingInfo = nullptr;
    }
    if (info != nullptr) {
        MVCaptureMethodSetInfo(method, info);
    }
    if (!st.willStartCalled) {
        st.willStartCalled = true;
        if (method->willStartCapture != nullptr) {
            method->willStartCapture(method);
        }
    }
    // Rounds that end early still wait one frame interval before the next.
    if (method->isWindowLost != nullptr && method->isWindowLost(method)) {
        st.previousCapture = NowMicros();
        ReportError(c, kMVVideoCaptureErrorSourceLost);
        return;
    }
    const mv_size content = MVCaptureMethodGetCapturedContentSize(method);
    if (!(content.width > 0.0f) || !(content.height > 0.0f)) {
        TW_LOGE(kTag, "MVVideoCapture: Invalid capture size {%f, %f}", content.width, content.height);
        st.previousCapture = NowMicros();
        ReportError(c, kMVVideoCaptureErrorCaptureSize);
        return;
    }
    const bool handlesScaling = MVCaptureMethodGetHandlesOutputScaling(method);

    const bool reconfigure = c->needsReconfigure.exchange(false);
    if (!mv_size_equal(content, st.previousContentSize) || handlesScaling != st.previousHandlesScaling ||
        reconfigure) {
        const MVVideoCaptureSizeSettings settings = SizeSettingsOf(c);
        const mv_size size =
            MVVideoCaptureChooseCaptureSize(settings, (int32_t)content.width, (int32_t)content.height);
        TW_LOGI(kTag,
                "MVVideoCapture: Capture Size Did change from {%f, %f} to {%f, %f} force 720: %i keep constrained: "
                "%i",
                st.previousContentSize.width, st.previousContentSize.height, content.width, content.height,
                settings.force720p ? 1 : 0, settings.keepConstrainedRatio ? 1 : 0);
        method->keepConstrainedRatio.store(settings.keepConstrainedRatio);
        method->underscan.store(settings.underscan);
        if (handlesScaling) {
            const int32_t result = MVCaptureMethodSetCaptureSize(method, size);
            if (result != 0) {
                TW_LOGE(kTag, "MVVideoCapture: Capture method failed to set capture size: %i", (int)result);
                if (reconfigure) {
                    c->needsReconfigure.store(true);
                }
                st.previousCapture = NowMicros();
                {
                    std::lock_guard<std::mutex> lock(c->runMutex);
                    c->running.store(false);
                    c->selfStopped = true;
                }
                ReportError(c, kMVVideoCaptureErrorCaptureSize);
                return;
            }
        }
        st.rebuild = true;
        st.previousContentSize = content;
        st.previousHandlesScaling = handlesScaling;
        st.contentSize = content;
        st.captureSize = size;
    }
    if (method->needsReconfigure.exchange(false)) {
        st.rebuild = true;
    }

    const uint8_t index = ++st.frameIndex;
    TWCaptureStatsCaptureFPSStart(c->stats, index);
    TWPixelBufferRef buffer = MVCaptureMethodCaptureImage(method);
    TWCaptureStatsCaptureFPSEnd(c->stats, index);
    st.previousCapture = NowMicros();
    if (buffer == nullptr) {
        return;
    }
    TWPixelBufferSetPTS(buffer, (st.previousCapture - st.startTime) / 1000);

    if (st.rebuild ||
        (c->transform == nullptr && TWPixelBufferGetType(buffer) != c->lastPixelType.load())) {
        st.rebuild = false;
        RebuildStages(c, st, buffer, handlesScaling);
    }

    const Callbacks callbacks = CallbacksOf(c);
    if (callbacks.rawPixelBuffer != nullptr) {
        callbacks.rawPixelBuffer(c, buffer, callbacks.rawUserData);
    }
    if (c->encodingDisabled.load()) {
        MVCaptureMethodCloseCaptureImage(method, buffer);
        return;
    }
    if (st.firstFrame) {
        st.firstFrame = false;
        st.firstFrameTime = st.previousCapture;
        TWPixelBufferSetPTS(buffer, 0);
    } else {
        TWPixelBufferSetPTS(buffer, (st.previousCapture - st.firstFrameTime) / 1000);
    }
    if (c->transform != nullptr) {
        c->transformQueue.Push(method, QueuedFrame{buffer, (int32_t)index, false});
    } else {
        QueueForEncoder(c, buffer, (int32_t)index);
    }
}

static void CaptureThreadMain(MVVideoCapture *c) {
    TW_LOGI(kTag, "Video Capture thread started!");
    TWThreadSetName("Video Capture");
    TWTimestampPrime();
    c->scaleRunning.store(false);
    c->encodeRunning.store(false);
    FlushQueues(c);
    CaptureThreadState st;
    st.startTime = NowMicros();

    while (c->running.load()) {
        CaptureRound(c, st);
    }

    TW_LOGI(kTag, "Video Capture Stopping - Joining scale and encode threads");
    if (c->scaleThread.joinable()) {
        TW_LOGI(kTag, "Video capture joining scale thread");
        StopScaleThread(c);
    }
    if (c->encodeThread.joinable()) {
        TW_LOGI(kTag, "Video capture joining encode thread");
        StopEncodeThread(c);
    }
    TW_LOGI(kTag, "Video Capture Thread about to close encoder and transforms!");
    MVCaptureMethodStop(c->method);
    if (c->transform != nullptr) {
        TWPixelBufferTransformDestroy(c->transform);
        c->transform = nullptr;
    }
    c->lastPixelType.store(0);
    TW_LOGI(kTag, "Video Capture Thread exiting!");
    const Callbacks callbacks = CallbacksOf(c);
    if (callbacks.threadEnded != nullptr) {
        callbacks.threadEnded(c, callbacks.context);
    }
    // Thread ids are reused: an ended thread must not be taken for this one.
    c->captureThreadID.store(std::thread::id());
}

// --- Creation and callbacks ---------------------------------------------------------

MVVideoCapture *MVVideoCaptureCreate(MVCaptureMethod *method) {
    if (method == nullptr) {
        TW_LOGE(kTag, "MVVideoCaptureCreate: no capture method");
        return nullptr;
    }
    auto *c = new (std::nothrow) MVVideoCapture();
    if (c == nullptr) {
        return nullptr;
    }
    c->stats = TWCaptureStatsCreate();
    if (c->stats == nullptr) {
        delete c;
        return nullptr;
    }
    c->method = method;
    method->owner = c;
    method->fps.store(30.0);
    return c;
}

static void JoinCaptureThread(MVVideoCapture *c) {
    if (c->captureThread.joinable() && !OnThread(c->captureThreadID)) {
        c->captureThread.join();
        c->captureThreadID.store(std::thread::id());
    }
}

void MVVideoCaptureDestroy(MVVideoCapture *capture) {
    if (capture == nullptr) {
        return;
    }
    MVVideoCaptureStop(capture);
    {
        std::lock_guard<std::mutex> lock(capture->controlMutex);
        JoinCaptureThread(capture);
    }
    if (capture->captureThread.joinable()) {
        TW_LOGE(kTag, "MVVideoCaptureDestroy called on the capture thread; the capture is left in place");
        return;
    }
    if (capture->method != nullptr && capture->method->owner == capture) {
        capture->method->owner = nullptr;
    }
    TWObjectRelease(capture->pendingInfo);
    TWCaptureStatsDestroy(capture->stats);
    delete capture;
}

void MVVideoCaptureSetCallbacks(MVVideoCapture *capture, MVVideoCaptureEncodedFrameCallback encodedFrame,
                                MVVideoCaptureStatsCallback stats, MVVideoCaptureErrorCallback error,
                                MVVideoCaptureEventCallback encoderReconfigured, void *context) {
    std::lock_guard<std::mutex> lock(capture->callbacksMutex);
    capture->callbacks.encodedFrame = encodedFrame;
    capture->callbacks.stats = stats;
    capture->callbacks.error = error;
    capture->callbacks.encoderReconfigured = encoderReconfigured;
    capture->callbacks.context = context;
}

void MVVideoCaptureSetHadFirstFrameCallback(MVVideoCapture *capture, MVVideoCaptureEventCallback callback) {
    std::lock_guard<std::mutex> lock(capture->callbacksMutex);
    capture->callbacks.hadFirstFrame = callback;
}

void MVVideoCaptureSetCaptureThreadEndedCallback(MVVideoCapture *capture, MVVideoCaptureEventCallback callback) {
    std::lock_guard<std::mutex> lock(capture->callbacksMutex);
    capture->callbacks.threadEnded = callback;
}

void MVVideoCaptureSetRawPixelBufferCallback(MVVideoCapture *capture, MVVideoCaptureRawPixelBufferCallback callback,
                                             void *userData) {
    std::lock_guard<std::mutex> lock(capture->callbacksMutex);
    capture->callbacks.rawPixelBuffer = callback;
    capture->callbacks.rawUserData = userData;
}

// --- Settings -----------------------------------------------------------------------

void MVVideoCaptureSetAirPlayConstraints(MVVideoCapture *capture, bool overscanned, mv_size constraints) {
    {
        std::lock_guard<std::mutex> lock(capture->settingsMutex);
        capture->constraints = constraints;
    }
    capture->method->constraints.store(constraints);
    MarkReconfigure(capture);
    TW_LOGI(kTag, "Set display Constraints: {%f, %f} isOverscanned: %i!", constraints.width, constraints.height,
            overscanned ? 1 : 0);
}

mv_size MVVideoCaptureGetDeviceConstraints(MVVideoCapture *capture) {
    std::lock_guard<std::mutex> lock(capture->settingsMutex);
    return capture->constraints;
}

void MVVideoCaptureSetCaptureType(MVVideoCapture *capture, int32_t type) { capture->captureType.store(type); }
int32_t MVVideoCaptureGetCaptureType(MVVideoCapture *capture) { return capture->captureType.load(); }
MVCaptureMethod *MVVideoCaptureGetCaptureMethod(MVVideoCapture *capture) { return capture->method; }

void MVVideoCaptureGetCurrentGlobalCoordinates(MVVideoCapture *capture, float *x, float *y, float *width,
                                               float *height) {
    MVCaptureMethod *method = capture->method;
    if (method->getCurrentGlobalCoordinates != nullptr) {
        method->getCurrentGlobalCoordinates(method, x, y, width, height);
    }
}

void MVVideoCaptureSetAvailableEncoders(MVVideoCapture *capture, int32_t mask) {
    capture->availableEncoders.store(mask);
}

void MVVideoCaptureSetInfo(MVVideoCapture *capture, TWObject *info) {
    TWObject *replaced;
    {
        std::lock_guard<std::mutex> lock(capture->settingsMutex);
        replaced = capture->pendingInfo;
        capture->pendingInfo = info;
    }
    TWObjectRelease(replaced);
}

void MVVideoCaptureSetVideoQuality(MVVideoCapture *capture, int32_t quality) {
    capture->videoQuality.store(quality);
    MarkReconfigure(capture);
}
int32_t MVVideoCaptureGetVideoQuality(MVVideoCapture *capture) { return capture->videoQuality.load(); }

void MVVideoCaptureSetEncoderQuality(MVVideoCapture *capture, int32_t quality) {
    capture->encoderQuality.store(quality);
    MarkReconfigure(capture);
}
int32_t MVVideoCaptureGetEncoderQuality(MVVideoCapture *capture) { return capture->encoderQuality.load(); }

void MVVideoCaptureSetDesiredFPS(MVVideoCapture *capture, double fps) {
    const double maximum = capture->maximumFPS.load();
    const double rate = MVVideoCaptureClampFPS(fps, maximum);
    if (rate != fps) {
        TW_LOGW(kTag, "MVVideoCapture: frame rate %f kept within [1, %f]: %f", fps, maximum, rate);
    }
    capture->desiredFPS.store(rate);
    const double effective = std::min(maximum, rate);
    capture->effectiveFPS.store(effective);
    capture->method->fps.store(effective);
    capture->method->fpsChanged.store(true);
}
double MVVideoCaptureGetDesiredFPS(MVVideoCapture *capture) { return capture->desiredFPS.load(); }
double MVVideoCaptureGetMaxFPS(MVVideoCapture *capture) { return capture->effectiveFPS.load(); }

void MVVideoCaptureSetEncodingDisabled(MVVideoCapture *capture, bool disabled) {
    if (capture->encodingDisabled.exchange(disabled) != disabled) {
        MarkReconfigure(capture);
    }
}
bool MVVideoCaptureGetEncodingDisabled(MVVideoCapture *capture) { return capture->encodingDisabled.load(); }

void MVVideoCaptureSetUnderscan(MVVideoCapture *capture, float underscan) {
    capture->underscan.store(underscan);
    MarkReconfigure(capture);
}
float MVVideoCaptureGetUnderscan(MVVideoCapture *capture) { return capture->underscan.load(); }

void MVVideoCaptureSetDynamicFrameRate(MVVideoCapture *capture, bool dynamic) {
    capture->method->dynamicFrameRate.store(dynamic);
    MarkReconfigure(capture);
}

void MVVideoCaptureSetForce720P(MVVideoCapture *capture, bool force) {
    capture->force720p.store(force);
    capture->method->force720p.store(force);
    MarkReconfigure(capture);
}

void MVVideoCaptureSetOnlyScaleIfNeeded(MVVideoCapture *capture, bool only) {
    if (capture->onlyScaleIfNeeded.exchange(only) != only) {
        MarkReconfigure(capture);
    }
}

void MVVideoCaptureSetUseHardwareAcceleration(MVVideoCapture *capture, bool use) {
    capture->useHardwareAcceleration.store(use);
    MarkReconfigure(capture);
}

void MVVideoCaptureSetKeepConstrainedRatio(MVVideoCapture *capture, bool keep) {
    capture->keepConstrainedRatio.store(keep);
    MarkReconfigure(capture);
}

void MVVideoCaptureSetStretchAppsToFit(MVVideoCapture *capture, bool stretch) {
    capture->stretchAppsToFit.store(stretch);
    MarkReconfigure(capture);
}

void MVVideoCaptureSetUseCompatibilityMode(MVVideoCapture *capture, bool use) {
    capture->compatibilityMode.store(use);
}

// --- Control ------------------------------------------------------------------------

void MVVideoCaptureStart(MVVideoCapture *capture) {
    // From a callback on the capture thread that stopped itself (a refused
    // size, or a Stop from the same callback): the thread carries on with its
    // next round.
    if (OnThread(capture->captureThreadID)) {
        std::lock_guard<std::mutex> lock(capture->runMutex);
        if (capture->selfStopped) {
            capture->selfStopped = false;
            capture->running.store(true);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(capture->controlMutex);
    if (capture->running.load()) {
        return;
    }
    JoinCaptureThread(capture);
    {
        std::lock_guard<std::mutex> runLock(capture->runMutex);
        capture->selfStopped = false;
        capture->running.store(true);
    }
    if (!StartThread(capture->captureThread, "capture", [capture] {
            capture->captureThreadID.store(std::this_thread::get_id());
            CaptureThreadMain(capture);
        })) {
        capture->running.store(false);
    }
}

void MVVideoCaptureStop(MVVideoCapture *capture) {
    // From one of the pipeline's own threads (a callback): nothing is joined;
    // the capture thread ends by itself and the next Start, Stop or Destroy
    // from outside waits for it.
    const bool onCaptureThread = OnThread(capture->captureThreadID);
    if (onCaptureThread || OnThread(capture->scaleThreadID) || OnThread(capture->encodeThreadID)) {
        std::lock_guard<std::mutex> lock(capture->runMutex);
        if (capture->running.load()) {
            RequestStop(capture);
            capture->selfStopped = onCaptureThread;
            TW_LOGI(kTag, "Detatching Capture thread.");
        }
        return;
    }
    std::lock_guard<std::mutex> lock(capture->controlMutex);
    {
        std::lock_guard<std::mutex> runLock(capture->runMutex);
        capture->selfStopped = false;
        if (capture->running.load()) {
            RequestStop(capture);
        }
    }
    if (capture->captureThread.joinable()) {
        TW_LOGI(kTag, "Joining Capture thread.");
        JoinCaptureThread(capture);
    }
}

bool MVVideoCaptureIsRunning(MVVideoCapture *capture) { return capture->running.load(); }
bool MVVideoCaptureIsPlaying(MVVideoCapture *capture) { return !capture->paused.load(); }

void MVVideoCaptureSetPauseState(MVVideoCapture *capture, bool paused) {
    if (capture->paused.exchange(paused) == paused) {
        return;
    }
    if (capture->running.load()) {
        std::lock_guard<std::mutex> lock(capture->pauseMutex);
        capture->pauseCondition.notify_all();
    }
}

void MVVideoCaptureBufferFillUpdate(MVVideoCapture *capture, double fill) {
    std::lock_guard<std::mutex> lock(capture->fillMutex);
    capture->bufferFill = std::isnan(fill) ? 0.0 : fill;
    capture->fillCondition.notify_all();
}

void MVVideoCaptureForceKeyFrame(MVVideoCapture *capture) {
    MVCaptureMethod *method = capture->method;
    if (method->forceKeyFrame != nullptr) {
        method->forceKeyFrame(method);
        return;
    }
    std::lock_guard<std::mutex> lock(capture->encoderMutex);
    if (capture->encoder != nullptr) {
        TWH264EncoderForceKeyFrame(capture->encoder);
    }
}

bool MVVideoDoesSourceFit(MVVideoCapture *capture, int32_t width, int32_t height) {
    const mv_size constraints = MVVideoCaptureGetDeviceConstraints(capture);
    return width > 0 && height > 0 && (float)width <= constraints.width && (float)height <= constraints.height;
}

mv_size MVVideoDetermineCaptureSize(MVVideoCapture *capture, int32_t contentWidth, int32_t contentHeight) {
    return MVVideoCaptureSizeForContent(SizeSettingsOf(capture), contentWidth, contentHeight);
}
