#include "capture/MVAudioCapture.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>

#include "audio-tools/TWAACAudioEncoder.h"
#include "audio-tools/TWALACAudioEncoder.h"
#include "audio-tools/TWOpusAudioEncoder.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "CAPTURE";

struct OwnerCallbacks {
    MVAudioCaptureEncodedFrameCallback encodedFrame = nullptr;
    MVAudioCaptureErrorCallback error = nullptr;
    MVAudioCaptureVolumeChangedCallback volumeChanged = nullptr;
    MVAudioCaptureDevicesChangedCallback inputDevicesChanged = nullptr;
    MVAudioCaptureDevicesChangedCallback outputDevicesChanged = nullptr;
    MVAudioCaptureDiscontinuityCallback discontinuity = nullptr;
    MVAudioCaptureOutputDeviceEndedCallback outputDeviceEnded = nullptr;
    void *context = nullptr;
};

TWAudioFormat Target(int32_t rate, int32_t channels, int32_t framesPerPacket) {
    TWAudioFormat format{};
    format.sampleRate = rate;
    format.channels = channels;
    format.framesPerPacket = framesPerPacket;
    return format;
}

} // namespace

struct MVAudioCapture {
    MVAudioCaptureMethod *method = nullptr;
    TWAudioFormat alacFormat = Target(44100, 2, 352);
    TWAudioFormat eldFormat = Target(44100, 2, 480);
    TWAudioFormat opusFormat = Target(48000, 2, 480);
    TWAudioFormat outputFormat = Target(44100, 2, 480);
    std::atomic<TWAudioMode> audioMode{TWAudioModeAAC_ELD};
    std::atomic<TWAudioMode> encoderModes{TWAudioModeAAC_ELD};
    std::atomic<bool> paused{false};

    // Touched only by the thread inside a block, or by Stop once none is.
    TWALACAudioEncoder *alacEncoder = nullptr;
    TWAACAudioEncoder *aacEncoder = nullptr;
    TWOpusAudioEncoder *opusEncoder = nullptr;
    bool alacFailed = false, aacFailed = false, opusFailed = false; // until the next stop
    OwnerCallbacks delivering;                                     // the owner's callbacks for this block

    std::mutex mutex;
    std::condition_variable idle;
    OwnerCallbacks callbacks;
    TWTimestamp startTime{0, 0};
    bool firstFrame = true;
    int busy = 0;                        // handlers in progress
    std::atomic<bool> stopped{false};    // blocks are dropped
    bool releaseEncodersWhenIdle = false; // Stop was called from inside a block
    bool destroyed = false;
    bool freeWhenIdle = false; // Destroy was called from inside a handler
};

namespace {

thread_local MVAudioCapture *tInside = nullptr;

void ReleaseEncoders(MVAudioCapture *capture) {
    TWAACAudioEncoderDestroy(capture->aacEncoder);
    TWALACAudioEncoderDestroy(capture->alacEncoder);
    TWOpusAudioEncoderDestroy(capture->opusEncoder);
    capture->aacEncoder = nullptr;
    capture->alacEncoder = nullptr;
    capture->opusEncoder = nullptr;
    capture->aacFailed = capture->alacFailed = capture->opusFailed = false;
}

// Every handler runs between Enter and Leave, so that Stop and Destroy can
// wait for it. A block is refused after a stop; anything after Destroy.
bool Enter(MVAudioCapture *capture, bool isBlock, OwnerCallbacks *callbacks, uint64_t *elapsedMilliseconds) {
    std::lock_guard<std::mutex> lock(capture->mutex);
    if (capture->destroyed || (isBlock && capture->stopped.load())) {
        return false;
    }
    capture->busy++;
    *callbacks = capture->callbacks;
    if (elapsedMilliseconds != nullptr) {
        TWTimestamp now = TWTimestampNow();
        if (capture->firstFrame) {
            capture->firstFrame = false;
            capture->startTime = now;
            *elapsedMilliseconds = 0;
        } else {
            *elapsedMilliseconds = TWTimestampDiff(now, capture->startTime) / 1000;
        }
    }
    return true;
}

void Leave(MVAudioCapture *capture, bool isBlock) {
    bool free = false;
    {
        std::lock_guard<std::mutex> lock(capture->mutex);
        // A stop made from inside a handler left the encoders to us. They go
        // while this handler still counts as busy, so that a Stop or Destroy
        // on another thread waits for it; only a block handler, or the last
        // handler, may do it, as no block then uses them.
        if (capture->releaseEncodersWhenIdle && (isBlock || capture->busy == 1)) {
            capture->releaseEncodersWhenIdle = false;
            ReleaseEncoders(capture);
        }
        capture->busy--;
        if (capture->busy == 0) {
            free = capture->freeWhenIdle;
            capture->idle.notify_all();
        }
    }
    if (free) {
        ReleaseEncoders(capture);
        delete capture;
    }
}

// Runs a handler body between Enter and Leave, marking the thread as inside.
template <typename Body> void Guarded(MVAudioCapture *capture, bool isBlock, uint64_t *elapsed, Body body) {
    OwnerCallbacks callbacks;
    if (capture == nullptr || !Enter(capture, isBlock, &callbacks, elapsed)) {
        return;
    }
    MVAudioCapture *outer = tInside;
    tInside = capture;
    body(callbacks);
    tInside = outer;
    Leave(capture, isBlock);
}

void PacketHandler(void *encoder, const void *data, uint32_t length, struct timeval time, TWTimestamp,
                   uint64_t elapsedMilliseconds, void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    const OwnerCallbacks &callbacks = capture->delivering;
    if (callbacks.encodedFrame == nullptr || capture->stopped.load()) {
        return;
    }
    TWAudioMode mode = TWAudioModeAAC_ELD;
    if (encoder == capture->alacEncoder) {
        mode = TWAudioModeALAC;
    } else if (encoder == capture->opusEncoder) {
        mode = TWAudioModeOpus;
    }
    callbacks.encodedFrame(capture, data, length, time, elapsedMilliseconds, mode, callbacks.context);
}

void EncodeBlock(MVAudioCapture *capture, const TWAudioFormat *recorder, const void *data, uint32_t byteCount,
                 uint32_t frameCount, struct timeval time, TWTimestamp timestamp, uint64_t elapsed) {
    // AAC-ELD, ALAC, Opus, in that order; the modes are read afresh at each
    // step, and a stop from inside an owner callback ends the block.
    if ((capture->encoderModes.load() & TWAudioModeAAC_ELD) && !capture->stopped.load()) {
        if (capture->aacEncoder == nullptr && !capture->aacFailed) {
            capture->aacEncoder = TWAACAudioEncoderCreate(recorder, &capture->eldFormat);
            capture->aacFailed = capture->aacEncoder == nullptr;
            TWAACAudioEncoderSetCallbacks(capture->aacEncoder, PacketHandler, capture);
        }
        if (capture->aacEncoder != nullptr) {
            TWAACAudioEncoderEncode(capture->aacEncoder, data, byteCount, frameCount, time, timestamp, elapsed);
        }
    }
    if ((capture->encoderModes.load() & TWAudioModeALAC) && !capture->stopped.load()) {
        if (capture->alacEncoder == nullptr && !capture->alacFailed) {
            capture->alacEncoder = TWALACAudioEncoderCreate(recorder, &capture->alacFormat);
            capture->alacFailed = capture->alacEncoder == nullptr;
            TWALACAudioEncoderSetCallbacks(capture->alacEncoder, PacketHandler, capture);
        }
        if (capture->alacEncoder != nullptr) {
            TWALACAudioEncoderEncode(capture->alacEncoder, data, byteCount, frameCount, time, timestamp, elapsed);
        }
    }
    if ((capture->encoderModes.load() & TWAudioModeOpus) && !capture->stopped.load()) {
        if (capture->opusEncoder == nullptr && !capture->opusFailed) {
            capture->opusEncoder = TWOpusAudioEncoderCreate(recorder, &capture->opusFormat);
            capture->opusFailed = capture->opusEncoder == nullptr;
            TWOpusAudioEncoderSetCallbacks(capture->opusEncoder, PacketHandler, capture);
        }
        if (capture->opusEncoder != nullptr) {
            TWOpusAudioEncoderEncode(capture->opusEncoder, data, byteCount, frameCount, time, timestamp, elapsed);
        }
    }
}

void RawFrameHandler(MVAudioCaptureMethod *method, const void *data, uint32_t byteCount, uint32_t frameCount,
                     const struct timeval *time, TWTimestamp timestamp, double, void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    struct timeval packetTime;
    if (time != nullptr) {
        packetTime = *time;
    } else {
        gettimeofday(&packetTime, nullptr);
    }
    uint64_t elapsed = 0;
    Guarded(capture, true, &elapsed, [&](const OwnerCallbacks &callbacks) {
        TWAudioFormat *recorder = MVAudioCaptureMethodGetRecorderFormat(method);
        if (recorder == nullptr) {
            TW_LOGI(kTag, "MVAudioCapture: Couldn't find Recorder format...");
            return;
        }
        capture->delivering = callbacks;
        EncodeBlock(capture, recorder, data, byteCount, frameCount, packetTime, timestamp, elapsed);
    });
}

// Packets the back end encoded itself reach the owner as AAC-ELD.
void BackEndEncodedFrameHandler(MVAudioCaptureMethod *, const void *data, uint32_t length, struct timeval time,
                                void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    Guarded(capture, true, nullptr, [&](const OwnerCallbacks &callbacks) {
        if (callbacks.encodedFrame != nullptr) {
            callbacks.encodedFrame(capture, data, length, time, 0, TWAudioModeAAC_ELD, callbacks.context);
        }
    });
}

void DiscontinuityHandler(MVAudioCaptureMethod *, void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    Guarded(capture, false, nullptr, [&](const OwnerCallbacks &callbacks) {
        if (callbacks.discontinuity != nullptr) {
            callbacks.discontinuity(capture, callbacks.context);
        }
    });
}

void VolumeChangedHandler(MVAudioCaptureMethod *, double volume, void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    Guarded(capture, false, nullptr, [&](const OwnerCallbacks &callbacks) {
        if (callbacks.volumeChanged != nullptr) {
            callbacks.volumeChanged(capture, volume, callbacks.context);
        }
    });
}

void InputDevicesChangedHandler(MVAudioCaptureMethod *, void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    Guarded(capture, false, nullptr, [&](const OwnerCallbacks &callbacks) {
        if (callbacks.inputDevicesChanged != nullptr) {
            callbacks.inputDevicesChanged(capture, callbacks.context);
        }
    });
}

void OutputDevicesChangedHandler(MVAudioCaptureMethod *, void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    Guarded(capture, false, nullptr, [&](const OwnerCallbacks &callbacks) {
        if (callbacks.outputDevicesChanged != nullptr) {
            callbacks.outputDevicesChanged(capture, callbacks.context);
        }
    });
}

void ErrorHandler(MVAudioCaptureMethod *, MVAudioCaptureError error, const char *reason, void *context)
{
    auto *capture = static_cast<MVAudioCapture *>(context);
    Guarded(capture, false, nullptr, [&](const OwnerCallbacks &callbacks) {
        if (callbacks.error != nullptr) {
            callbacks.error(capture, error, reason != nullptr ? reason : "", callbacks.context);
        }
    });
}

void OutputDeviceEndedHandler(MVAudioCaptureMethod *, int64_t deviceID, void *context) {
    auto *capture = static_cast<MVAudioCapture *>(context);
    Guarded(capture, false, nullptr, [&](const OwnerCallbacks &callbacks) {
        if (callbacks.outputDeviceEnded != nullptr) {
            callbacks.outputDeviceEnded(capture, deviceID, callbacks.context);
        }
    });
}

double Clamp01(double volume) {
    if (!(volume > 0.0)) { // also NaN
        return 0.0;
    }
    return volume > 1.0 ? 1.0 : volume;
}

} // namespace

MVAudioCapture *MVAudioCaptureCreate(MVAudioCaptureMethod *method) {
    if (method == nullptr) {
        TW_LOGW(kTag, "MVAudioCapture: no capture method");
        return nullptr;
    }
    auto *capture = new (std::nothrow) MVAudioCapture;
    if (capture == nullptr) {
        return nullptr;
    }
    TWTimestampPrime();
    capture->method = method;
    MVAudioCaptureSetEncodedFrameCallback(method, BackEndEncodedFrameHandler, capture);
    MVAudioCaptureSetRawFrameCallback(method, RawFrameHandler, capture);
    MVAudioCaptureMethodSetOutputFormat(method, &capture->outputFormat);
    MVAudioCaptureMethodSetHasDataDiscontinuityCallback(method, DiscontinuityHandler);
    if (method->setVolumeChangedCallback != nullptr) {
        method->setVolumeChangedCallback(method, VolumeChangedHandler, capture);
    }
    if (method->setInputDevicesChangedCallback != nullptr) {
        method->setInputDevicesChangedCallback(method, InputDevicesChangedHandler, capture);
    }
    if (method->setOutputDevicesChangedCallback != nullptr) {
        method->setOutputDevicesChangedCallback(method, OutputDevicesChangedHandler, capture);
    }
    if (method->setOutputDeviceEndedCallback != nullptr) {
        method->setOutputDeviceEndedCallback(method, OutputDeviceEndedHandler, capture);
    }
    if (method->setErrorCallback != nullptr) {
        method->setErrorCallback(method, ErrorHandler, capture);
    }
    return capture;
}

void MVAudioCaptureDestroy(MVAudioCapture *capture) {
    if (capture == nullptr) {
        return;
    }
    MVAudioCaptureStop(capture);
    MVAudioCaptureMethod *method = capture->method;
    MVAudioCaptureSetEncodedFrameCallback(method, nullptr, nullptr);
    MVAudioCaptureSetRawFrameCallback(method, nullptr, nullptr);
    MVAudioCaptureMethodSetHasDataDiscontinuityCallback(method, nullptr);
    if (method->setVolumeChangedCallback != nullptr) {
        method->setVolumeChangedCallback(method, nullptr, nullptr);
    }
    if (method->setInputDevicesChangedCallback != nullptr) {
        method->setInputDevicesChangedCallback(method, nullptr, nullptr);
    }
    if (method->setOutputDevicesChangedCallback != nullptr) {
        method->setOutputDevicesChangedCallback(method, nullptr, nullptr);
    }
    if (method->setOutputDeviceEndedCallback != nullptr) {
        method->setOutputDeviceEndedCallback(method, nullptr, nullptr);
    }
    if (method->setErrorCallback != nullptr) {
        method->setErrorCallback(method, nullptr, nullptr);
    }
    {
        std::unique_lock<std::mutex> lock(capture->mutex);
        capture->destroyed = true;
        if (tInside == capture) {
            // Called from one of our own handlers: the handler frees the
            // capture when it leaves.
            capture->freeWhenIdle = true;
            return;
        }
        capture->idle.wait(lock, [capture] { return capture->busy == 0; });
    }
    ReleaseEncoders(capture);
    delete capture;
}

void MVAudioCaptureSetCallbacks(MVAudioCapture *capture, MVAudioCaptureEncodedFrameCallback encodedFrame,
                                MVAudioCaptureErrorCallback error, MVAudioCaptureVolumeChangedCallback volumeChanged,
                                MVAudioCaptureDevicesChangedCallback inputDevicesChanged,
                                MVAudioCaptureDevicesChangedCallback outputDevicesChanged, void *context) {
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->callbacks.encodedFrame = encodedFrame;
    capture->callbacks.error = error;
    capture->callbacks.volumeChanged = volumeChanged;
    capture->callbacks.inputDevicesChanged = inputDevicesChanged;
    capture->callbacks.outputDevicesChanged = outputDevicesChanged;
    capture->callbacks.context = context;
}

void MVAudioCaptureSetDiscontinuityCallback(MVAudioCapture *capture, MVAudioCaptureDiscontinuityCallback callback) {
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->callbacks.discontinuity = callback;
}

void MVAudioCaptureSetOutputDeviceEndedCallback(MVAudioCapture *capture,
                                                MVAudioCaptureOutputDeviceEndedCallback callback) {
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->callbacks.outputDeviceEnded = callback;
}

void MVAudioCaptureStart(MVAudioCapture *capture) {
    bool running = MVAudioCaptureMethodIsRunning(capture->method);
    {
        std::lock_guard<std::mutex> lock(capture->mutex);
        if (!running) {
            capture->firstFrame = true;
        }
        capture->stopped = false;
    }
    MVAudioCaptureMethodStart(capture->method);
}

void MVAudioCaptureStop(MVAudioCapture *capture) {
    if (capture == nullptr) {
        return;
    }
    MVAudioCaptureMethodStop(capture->method);
    {
        // The back end's delivery thread may still be inside a block: refuse
        // further blocks, then wait for that one before the encoders go.
        std::unique_lock<std::mutex> lock(capture->mutex);
        capture->stopped = true;
        if (tInside == capture) {
            capture->releaseEncodersWhenIdle = true;
            return;
        }
        capture->idle.wait(lock, [capture] { return capture->busy == 0; });
    }
    ReleaseEncoders(capture);
}

void MVAudioCaptureSetPauseState(MVAudioCapture *capture, bool paused) {
    capture->paused = paused;
    MVAudioCaptureMethodSetPausedState(capture->method, paused ? 1 : 0);
}

void MVAudioCaptureSetAudioMode(MVAudioCapture *capture, TWAudioMode mode) {
    if (capture->audioMode.exchange(mode) != mode) {
        MVAudioCaptureMethodSetAudioMode(capture->method, mode);
    }
}

TWAudioMode MVAudioCaptureGetAudioMode(MVAudioCapture *capture) { return capture->audioMode.load(); }

void MVAudioCaptureSetEncoderModes(MVAudioCapture *capture, TWAudioMode modes) {
    if (capture == nullptr || capture->encoderModes.exchange(modes) == modes) {
        return;
    }
    TW_LOGI(kTag, "MVAudioCapture: Setting Encoder Modes: ALAC: %i ELD: %i AAC: %i L16: %i Opus: %i",
            (modes & TWAudioModeALAC) ? 1 : 0, (modes & TWAudioModeAAC_ELD) ? 1 : 0, (modes & TWAudioModeAAC) ? 1 : 0,
            (modes & TWAudioModeL16) ? 1 : 0, (modes & TWAudioModeOpus) ? 1 : 0);
}

TWAudioMode MVAudioCaptureGetAudioModes(MVAudioCapture *capture) { return capture->encoderModes.load(); }

bool MVAudioCaptureIsPlaying(MVAudioCapture *capture) {
    return capture == nullptr || MVAudioCaptureMethodIsPlaying(capture->method);
}

bool MVAudioCaptureIsOK(MVAudioCapture *capture) { return MVAudioCaptureMethodIsOK(capture->method); }

bool MVAudioCaptureIsRunning(MVAudioCapture *capture) { return MVAudioCaptureMethodIsRunning(capture->method); }

double MVAudioCaptureGetVolume(MVAudioCapture *capture) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    return method != nullptr && method->getVolume != nullptr ? method->getVolume(method) : 0.0;
}

void MVAudioCaptureSetVolume(MVAudioCapture *capture, double volume) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    if (method != nullptr && method->setVolume != nullptr) {
        method->setVolume(method, Clamp01(volume));
    }
}

bool MVAudioCaptureGetMute(MVAudioCapture *capture) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    return method != nullptr && method->getMute != nullptr && method->getMute(method);
}

void MVAudioCaptureSetMute(MVAudioCapture *capture, bool mute) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    if (method != nullptr && method->setMute != nullptr) {
        method->setMute(method, mute);
    }
}

void MVAudioCaptureSetVolumeForDevice(MVAudioCapture *capture, double volume, int64_t deviceID) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    if (method != nullptr && method->setVolumeForDevice != nullptr) {
        method->setVolumeForDevice(method, Clamp01(volume), deviceID);
    }
}

double MVAudioCaptureVolumeFromDecibels(float decibels) { return Clamp01((double(decibels) + 30.0) / 30.0); }

TWArray *MVAudioCaptureGetInputDevices(MVAudioCapture *capture) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    return method != nullptr && method->getInputDevices != nullptr ? method->getInputDevices(method) : nullptr;
}

void MVAudioCaptureSetInputDevice(MVAudioCapture *capture, int64_t deviceID) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    if (method != nullptr && method->setInputDevice != nullptr) {
        method->setInputDevice(method, deviceID);
    }
}

TWArray *MVAudioCaptureGetOutputDevices(MVAudioCapture *capture) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    return method != nullptr && method->getOutputDevices != nullptr ? method->getOutputDevices(method) : nullptr;
}

void MVAudioCaptureAddOutputDevice(MVAudioCapture *capture, int64_t deviceID) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    if (method != nullptr && method->addOutputDevice != nullptr) {
        method->addOutputDevice(method, deviceID);
    }
}

void MVAudioCaptureRemoveOutputDevice(MVAudioCapture *capture, int64_t deviceID) {
    MVAudioCaptureMethod *method = capture != nullptr ? capture->method : nullptr;
    if (method != nullptr && method->removeOutputDevice != nullptr) {
        method->removeOutputDevice(method, deviceID);
    }
}
