#include "capture/MVAudioCaptureMethod.h"

#include <new>

#include "twfoundation/logger/TWLog.h"

namespace {
const char *kTag = "CAPTURE";
}

MVAudioCaptureMethod *MVAudioCaptureMethodCreate(void) { return new (std::nothrow) MVAudioCaptureMethod{}; }

void MVAudioCaptureMethodDestroy(MVAudioCaptureMethod *method) { delete method; }

void MVAudioCaptureMethodStart(MVAudioCaptureMethod *method) {
    if (method != nullptr && method->start != nullptr) {
        method->start(method);
    }
}

void MVAudioCaptureMethodStop(MVAudioCaptureMethod *method) {
    if (method != nullptr && method->stop != nullptr) {
        method->stop(method);
    }
}

void MVAudioCaptureSetEncodedFrameCallback(MVAudioCaptureMethod *method,
                                           MVAudioCaptureMethodEncodedFrameCallback callback, void *context) {
    if (method->setEncodedFrameCallback != nullptr) {
        method->setEncodedFrameCallback(method, callback, context);
    }
}

void MVAudioCaptureSetRawFrameCallback(MVAudioCaptureMethod *method, MVAudioCaptureMethodRawFrameCallback callback,
                                       void *context) {
    if (method->setRawFrameCallback != nullptr) {
        method->setRawFrameCallback(method, callback, context);
    }
}

bool MVAudioCaptureMethodIsOK(MVAudioCaptureMethod *method) {
    return method->isOK != nullptr && method->isOK(method);
}

bool MVAudioCaptureMethodIsRunning(MVAudioCaptureMethod *method) {
    return method->isRunning != nullptr && method->isRunning(method);
}

void MVAudioCaptureMethodSetOutputFormat(MVAudioCaptureMethod *method, TWAudioFormat *format) {
    if (method->setOutputFormat != nullptr) {
        method->setOutputFormat(method, format);
    }
}

bool MVAudioCaptureMethodIsPlaying(MVAudioCaptureMethod *method) {
    if (method == nullptr || method->isPlaying == nullptr) {
        return true;
    }
    return method->isPlaying(method);
}

void MVAudioCaptureMethodSetPausedState(MVAudioCaptureMethod *method, uint8_t paused) {
    if (method->setPauseState == nullptr) {
        TW_LOGI(kTag, "MVAudioCaptureMethod: Set Paused State not supported.");
        return;
    }
    method->setPauseState(method, paused);
}

void MVAudioCaptureMethodSetAudioMode(MVAudioCaptureMethod *method, TWAudioMode mode) {
    if (method->setAudioMode == nullptr) {
        TW_LOGI(kTag, "MVAudioCaptureMethod: Set Audio Mode not supported.");
        return;
    }
    method->setAudioMode(method, mode);
}

TWAudioFormat *MVAudioCaptureMethodGetRecorderFormat(MVAudioCaptureMethod *method) {
    TWAudioFormat *format = nullptr;
    if (method != nullptr && method->getRecorderFormat != nullptr) {
        method->getRecorderFormat(method, &format);
    }
    return format;
}

void MVAudioCaptureMethodSetHasDataDiscontinuityCallback(MVAudioCaptureMethod *method,
                                                         MVAudioCaptureMethodDiscontinuityCallback callback) {
    if (method->setHasDataDiscontinuityCallback != nullptr) {
        method->setHasDataDiscontinuityCallback(method, callback);
    }
}

TWArray *MVAudioCaptureMethodGetInputDevices(MVAudioCaptureMethod *method) {
    return method->getInputDevices != nullptr ? method->getInputDevices(method) : nullptr;
}

void MVAudioCaptureMethodSetInputDevice(MVAudioCaptureMethod *method, int64_t deviceID) {
    if (method->setInputDevice != nullptr) {
        method->setInputDevice(method, deviceID);
    }
}
