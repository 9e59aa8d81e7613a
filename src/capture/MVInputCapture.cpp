#include "capture/MVInputCapture.h"

#include <new>

MVInputCapture *MVInputCaptureCreate(void) { return new (std::nothrow) MVInputCapture{}; }

void MVInputCaptureDestroy(MVInputCapture *capture) { delete capture; }

void MVInputCapturePostMouseEvent(MVInputCapture *capture, int32_t type, float dx, float dy) {
    if (capture != nullptr && capture->postMouseEvent != nullptr) {
        capture->postMouseEvent(capture, type, capture->context, dx, dy);
    }
}

void MVInputCapturePostScrollEvent(MVInputCapture *capture, int32_t type, int32_t dx, int32_t dy) {
    if (capture != nullptr && capture->postScrollEvent != nullptr) {
        capture->postScrollEvent(capture, type, dx, dy, capture->context);
    }
}

void MVInputCapturePostKeyboardEvent(MVInputCapture *capture, int32_t type, TWString *text) {
    if (capture != nullptr && capture->postKeyboardEvent != nullptr) {
        capture->postKeyboardEvent(capture, type, text, capture->context);
    }
}

void MVInputCapturePostVirtualKeyCodeEvent(MVInputCapture *capture, int32_t key) {
    if (capture != nullptr && capture->postVirtualKeyCodeEvent != nullptr) {
        capture->postVirtualKeyCodeEvent(capture, key, capture->context);
    }
}

void MVInputCaptureGetMousePosition(MVInputCapture *capture, int32_t *x, int32_t *y) {
    if (x != nullptr) *x = 0;
    if (y != nullptr) *y = 0;
    if (capture != nullptr && capture->getMousePosition != nullptr && x != nullptr && y != nullptr) {
        capture->getMousePosition(capture, x, y, capture->context);
    }
}
