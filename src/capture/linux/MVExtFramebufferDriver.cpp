#include "capture/linux/MVExtFramebufferDriver.h"

#include <cstring>

namespace {
constexpr int32_t kNoDriver = -1;  // any call on a connection that cannot exist
}

uint32_t FindMVExtFramebufferDriver(void) { return 0; }

void *MVExtFramebufferDriverMapFramebuffer(MVExtFramebufferConnection, uint64_t *size) {
    if (size != nullptr) *size = 0;
    return nullptr;
}

void MVExtFramebufferDriverUnmapFramebuffer(MVExtFramebufferConnection, void *) {}

void *MVExtFramebufferDriverMapCursor(MVExtFramebufferConnection, uint64_t *size, uint32_t *width, uint32_t *height) {
    if (size != nullptr) *size = 0;
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    return nullptr;
}

void MVExtFramebufferDriverUnmapCursor(MVExtFramebufferConnection, void *) {}
int32_t MVExtFramebufferDriverCheckFramebufferState(MVExtFramebufferConnection) { return 0; }
int32_t MVExtFramebufferDriverEnableFramebuffer(MVExtFramebufferConnection, int32_t) { return kNoDriver; }
int32_t MVExtFramebufferDriverDisableFramebuffer(MVExtFramebufferConnection) { return kNoDriver; }
int32_t MVExtFramebufferDriverUpdateMemory(MVExtFramebufferConnection) { return kNoDriver; }
int32_t MVExtFramebufferDriverGetModeCount(MVExtFramebufferConnection) { return 0; }

int32_t MVExtFramebufferDriverGetModeInfo(MVExtFramebufferConnection, int32_t, uint8_t out[40]) {
    if (out != nullptr) memset(out, 0, 40);
    return kNoDriver;
}

int32_t MVExtFramebufferDriverGetCursorState(MVExtFramebufferConnection, int32_t *x, int32_t *y, bool *visible) {
    if (x != nullptr) *x = 0;
    if (y != nullptr) *y = 0;
    if (visible != nullptr) *visible = false;
    return kNoDriver;
}

bool MVExtFramebufferDriverEnableCursorEvents(MVExtFramebufferConnection, uint32_t, uint32_t, uint32_t) {
    return false;
}
bool MVExtFramebufferDriverDisableCursorEvents(MVExtFramebufferConnection) { return false; }
