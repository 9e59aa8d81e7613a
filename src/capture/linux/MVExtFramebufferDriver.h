// The framebuffer-driver client of the extended desktop. Linux has no such
// driver (the extended desktop is a RandR monitor, see MVX11Capture.h), so
// every function answers "no driver": FindMVExtFramebufferDriver gives 0,
// mappings give NULL with size 0, calls fail and states read 0.
#pragma once

#include <cstdint>

typedef uint32_t MVExtFramebufferConnection;

uint32_t FindMVExtFramebufferDriver(void);
void *MVExtFramebufferDriverMapFramebuffer(MVExtFramebufferConnection connection, uint64_t *size);
void MVExtFramebufferDriverUnmapFramebuffer(MVExtFramebufferConnection connection, void *address);
void *MVExtFramebufferDriverMapCursor(MVExtFramebufferConnection connection, uint64_t *size, uint32_t *width,
                                      uint32_t *height);
void MVExtFramebufferDriverUnmapCursor(MVExtFramebufferConnection connection, void *address);
int32_t MVExtFramebufferDriverCheckFramebufferState(MVExtFramebufferConnection connection);
int32_t MVExtFramebufferDriverEnableFramebuffer(MVExtFramebufferConnection connection, int32_t mode);
int32_t MVExtFramebufferDriverDisableFramebuffer(MVExtFramebufferConnection connection);
int32_t MVExtFramebufferDriverUpdateMemory(MVExtFramebufferConnection connection);
int32_t MVExtFramebufferDriverGetModeCount(MVExtFramebufferConnection connection);
int32_t MVExtFramebufferDriverGetModeInfo(MVExtFramebufferConnection connection, int32_t index, uint8_t out[40]);
int32_t MVExtFramebufferDriverGetCursorState(MVExtFramebufferConnection connection, int32_t *x, int32_t *y,
                                             bool *visible);
bool MVExtFramebufferDriverEnableCursorEvents(MVExtFramebufferConnection connection, uint32_t port, uint32_t a,
                                              uint32_t b);
bool MVExtFramebufferDriverDisableCursorEvents(MVExtFramebufferConnection connection);
