// A capture method for the pipeline tests: test-pattern frames at a content
// size the test may change, a source that can be lost, a size that can be
// refused, output scaling on demand, and a record of every buffer it handed
// out and got back. Plus an owner that records the pipeline's callbacks.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/MVCaptureMethod.h"
#include "capture/MVVideoCapture.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "testpattern/TWTestPatternGenerator.h"
#include "twfoundation/TWString.h"

namespace videotest {

inline std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct TestSource {
    MVCaptureMethod *method = nullptr;
    std::atomic<int32_t> width{320}, height{240};
    std::atomic<bool> lost{false};
    std::atomic<bool> handlesScaling{false};
    std::atomic<bool> deliverY420{false};  // frames already 'y420' at the capture size
    std::atomic<int32_t> refuseSize{0};    // the setScaledSize answer
    std::atomic<int> captures{0}, closedOther{0}, stops{0}, keyFramesForced{0};
    std::string captureThreadName;

    // Capture thread only.
    TWTestPatternGenerator *generator = nullptr;
    int32_t generatorWidth = 0, generatorHeight = 0;

    std::mutex mutex;
    std::set<TWPixelBufferRef> outstanding;  // handed out, not yet back

    TestSource() {
        method = MVCaptureMethodCreate();
        method->name = TWStringWithCString("TEST", 4);
        method->pixelType = TWPixelBufferTypeRGBA32;
        method->context = this;
        method->captureImage = CaptureImage;
        method->closeImage = CloseImage;
        method->getContentSize = [](MVCaptureMethod *m) {
            TestSource *s = Of(m);
            return mv_size{(float)s->width.load(), (float)s->height.load()};
        };
        method->getHandlesOutputScaling = [](MVCaptureMethod *m) { return Of(m)->handlesScaling.load(); };
        method->isWindowLost = [](MVCaptureMethod *m) { return Of(m)->lost.load(); };
        method->setScaledSize = [](MVCaptureMethod *m, mv_size) { return Of(m)->refuseSize.load(); };
        method->stop = [](MVCaptureMethod *m) { Of(m)->stops++; };
    }
    ~TestSource() {
        TWTestPatternGeneratorDestroy(&generator);
        MVCaptureMethodDestroy(method);
    }

    static TestSource *Of(MVCaptureMethod *m) { return static_cast<TestSource *>(m->context); }

    static TWPixelBufferRef CaptureImage(MVCaptureMethod *m) {
        TestSource *s = Of(m);
        s->captures++;
        s->captureThreadName = ThreadName();
        TWPixelBufferRef buffer;
        if (s->deliverY420.load()) {
            const mv_size size = m->captureSize.load();
            buffer = TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeYUV420, (uint32_t)size.width,
                                                               (uint32_t)size.height, true);
        } else {
            if (s->generatorWidth != s->width.load() || s->generatorHeight != s->height.load()) {
                TWTestPatternGeneratorDestroy(&s->generator);
                s->generatorWidth = s->width.load();
                s->generatorHeight = s->height.load();
                s->generator = TWTestPatternGeneratorCreate(s->generatorWidth, s->generatorHeight,
                                                            kTWTestPatternMovingCircles, kTWTestPatternBorderLine);
            }
            buffer = TWTestPatternGeneratorGetPixelBuffer(s->generator, 1000.0);
        }
        std::lock_guard<std::mutex> lock(s->mutex);
        s->outstanding.insert(buffer);
        return buffer;
    }

    static void CloseImage(MVCaptureMethod *m, TWPixelBufferRef buffer) {
        TestSource *s = Of(m);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->outstanding.erase(buffer) == 0) {
                s->closedOther++;  // an output of the transform
            }
        }
        TWPixelBufferRelease(buffer);
    }

    size_t Outstanding() {
        std::lock_guard<std::mutex> lock(mutex);
        return outstanding.size();
    }
};

struct EncodedFrame {
    int32_t index;
    uint64_t pts;
    mv_size size;
    uint64_t length;
    bool key;
    std::vector<uint8_t> avcC;
    std::vector<uint8_t> data;
};

struct Owner {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedFrame> frames;
    std::vector<uint32_t> errors;
    int reconfigured = 0, firstFrames = 0, threadEnded = 0, statsCalls = 0, raw = 0;
    double lastEncodeRate = 0, lastLatency = 0;
    std::vector<size_t> framesAtStats;  // frames delivered before each stats report
    bool keepData = false;
    std::set<std::string> encodedThreads;
    // Run on the callback's thread, outside the owner's lock.
    std::function<void(MVVideoCapture *, uint32_t)> onError;
    std::function<void(MVVideoCapture *)> onFrame;

    void Attach(MVVideoCapture *capture) {
        MVVideoCaptureSetCallbacks(capture, Encoded, Stats, Error, Reconfigured, this);
        MVVideoCaptureSetHadFirstFrameCallback(capture, [](MVVideoCapture *, void *context) {
            Owner *o = static_cast<Owner *>(context);
            std::lock_guard<std::mutex> lock(o->mutex);
            o->firstFrames++;
        });
        MVVideoCaptureSetCaptureThreadEndedCallback(capture, [](MVVideoCapture *, void *context) {
            Owner *o = static_cast<Owner *>(context);
            std::lock_guard<std::mutex> lock(o->mutex);
            o->threadEnded++;
            o->changed.notify_all();
        });
    }

    static void Encoded(MVVideoCapture *capture, const uint8_t *avcC, uint64_t avcCLength, const uint8_t *frame,
                        uint64_t frameLength, mv_size size, int32_t, int32_t, int32_t, struct timeval, int32_t index,
                        uint64_t pts, void *context) {
        Owner *o = static_cast<Owner *>(context);
        std::function<void(MVVideoCapture *)> onFrame;
        {
            std::lock_guard<std::mutex> lock(o->mutex);
            EncodedFrame f{index, pts, size, frameLength,
                           frame != nullptr && TWH264EncoderPacketIsKeyframe(frame, (uint32_t)frameLength), {}, {}};
            if (o->keepData) {
                f.avcC.assign(avcC, avcC + avcCLength);
                f.data.assign(frame, frame + frameLength);
            }
            o->frames.push_back(std::move(f));
            o->encodedThreads.insert(ThreadName());
            onFrame = o->onFrame;
            o->changed.notify_all();
        }
        if (onFrame) onFrame(capture);
    }
    static void Stats(MVVideoCapture *, double, double, double, double encode, double latency, void *context) {
        Owner *o = static_cast<Owner *>(context);
        std::lock_guard<std::mutex> lock(o->mutex);
        o->statsCalls++;
        o->framesAtStats.push_back(o->frames.size());
        o->lastEncodeRate = encode;
        o->lastLatency = latency;
        o->changed.notify_all();
    }
    static void Error(MVVideoCapture *capture, uint32_t code, void *context) {
        Owner *o = static_cast<Owner *>(context);
        std::function<void(MVVideoCapture *, uint32_t)> onError;
        {
            std::lock_guard<std::mutex> lock(o->mutex);
            o->errors.push_back(code);
            onError = o->onError;
            o->changed.notify_all();
        }
        if (onError) onError(capture, code);
    }
    static void Reconfigured(MVVideoCapture *, void *context) {
        Owner *o = static_cast<Owner *>(context);
        std::lock_guard<std::mutex> lock(o->mutex);
        o->reconfigured++;
        o->changed.notify_all();
    }

    // Waits (at most 20 s, for loaded machines) until the predicate holds under the lock.
    template <typename Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return predicate(); });
    }
    size_t FrameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

inline void RegisterEncoders() { TWH264X264EncoderRegister(); }

}  // namespace videotest
