#include "capture/MVCaptureMethod.h"

#include <new>

#include "twfoundation/TWString.h"

TWString *TWCaptureTypeToString(int32_t type) {
    switch (type) {
    case TWCaptureDisplay: return TWSTR("TWCaptureDisplay");
    case TWCaptureExtDisplay: return TWSTR("TWCaptureExtDisplay");
    case TWCaptureRect: return TWSTR("TWCaptureRect");
    case TWCaptureWindow: return TWSTR("TWCaptureWindow");
    case TWCaptureApp: return TWSTR("TWCaptureApp");
    case TWCaptureTestPattern: return TWSTR("TWCaptureTestPattern");
    default: return TWStringEmpty();
    }
}

MVCaptureMethod *MVCaptureMethodCreate(void) {
    auto *method = new (std::nothrow) MVCaptureMethod();  // value-initialised: every field zero
    if (method == nullptr) {
        return nullptr;
    }
    method->constraints.store(mv_size{1280.0f, 720.0f});
    method->fps.store(30.0);
    return method;
}

void MVCaptureMethodDestroy(MVCaptureMethod *method) {
    if (method == nullptr) {
        return;
    }
    if (method->name != nullptr) {
        TWObjectRelease(method->name);
    }
    delete method;
}

void MVCaptureMethodSetInfo(MVCaptureMethod *method, TWObject *info) {
    if (method != nullptr && method->context != nullptr && method->infoDidChange != nullptr) {
        method->infoDidChange(method, info);
        return;
    }
    // Nobody took the settings: they were handed over with their reference.
    TWObjectRelease(info);
}

TWPixelBufferRef MVCaptureMethodCaptureImage(MVCaptureMethod *method) {
    return method->captureImage != nullptr ? method->captureImage(method) : nullptr;
}

void MVCaptureMethodCloseCaptureImage(MVCaptureMethod *method, TWPixelBufferRef buffer) {
    if (method->closeImage != nullptr) {
        method->closeImage(method, buffer);
    }
}

int32_t MVCaptureMethodSetCaptureSize(MVCaptureMethod *method, mv_size size) {
    method->captureSize.store(size);
    if (method->context == nullptr || method->setScaledSize == nullptr) {
        return 0;
    }
    return method->setScaledSize(method, size);
}

mv_size MVCaptureMethodGetCapturedContentSize(MVCaptureMethod *method) {
    if (method->context == nullptr || method->getContentSize == nullptr) {
        return mv_size{0.0f, 0.0f};
    }
    return method->getContentSize(method);
}

bool MVCaptureMethodGetHandlesOutputScaling(MVCaptureMethod *method) {
    if (method->context == nullptr || method->getHandlesOutputScaling == nullptr) {
        return false;
    }
    return method->getHandlesOutputScaling(method);
}

void MVCaptureMethodStop(MVCaptureMethod *method) {
    if (method->context != nullptr && method->stop != nullptr) {
        method->stop(method);
    }
}

TWArray *MVCaptureMethodGetDisplays(MVCaptureMethod *method) {
    return method->getDisplays != nullptr ? method->getDisplays(method) : nullptr;
}

TWArray *MVCaptureMethodGetApplications(MVCaptureMethod *method) {
    return method->getApplications != nullptr ? method->getApplications(method) : nullptr;
}

bool MVCaptureMethodGetIsCapturedImageFlipped(MVCaptureMethod *method) {
    if (method->context == nullptr || method->getIsImageFlipped == nullptr) {
        return false;
    }
    return method->getIsImageFlipped(method);
}

bool MVCaptureMethodGetExtra(MVCaptureMethod *method, int32_t kind, void **out) {
    return method->getExtra != nullptr ? method->getExtra(method, kind, out) : false;
}

int32_t MVCaptureMethodGetQueueDepth(MVCaptureMethod *method) {
    if (method->getQueueDepth == nullptr) {
        return 1;
    }
    const int32_t depth = method->getQueueDepth(method);
    return depth < 1 ? 1 : depth;
}
