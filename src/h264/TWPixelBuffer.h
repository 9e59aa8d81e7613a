// TWPixelBuffer: the one video frame type of the engine. A buffer owns plain
// memory planes (or borrows them when preservePlanes is set) and carries its
// geometry, times and flags. Retained buffers are shared between threads by
// their retain count; everything else belongs to whoever fills or reads it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t TWPixelBufferType;

#define TW_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))

enum : uint32_t {
    TWPixelBufferTypeARGB32 = 32,
    TWPixelBufferTypeBGRA32 = TW_FOURCC('B', 'G', 'R', 'A'),
    TWPixelBufferTypeRGBA32 = TW_FOURCC('R', 'G', 'B', 'A'),
    TWPixelBufferTypeRGB24 = TW_FOURCC('R', 'G', 'B', 'X'),
    TWPixelBufferTypeYUY2 = TW_FOURCC('Y', 'U', 'Y', '2'),
    TWPixelBufferTypeNV12 = TW_FOURCC('n', 'v', '1', '2'),
    TWPixelBufferTypeNV21 = TW_FOURCC('n', 'v', '2', '1'),
    TWPixelBufferTypeYUV420 = TW_FOURCC('y', '4', '2', '0'),
    TWPixelBufferTypeYV12 = TW_FOURCC('y', 'v', '1', '2'),
};

typedef struct _TWPixelBuffer *TWPixelBufferRef;
typedef void (*TWPixelBufferDestroyCallback)(TWPixelBufferRef buffer);

// Stands for a platform pixel buffer or surface; Linux has none, so these are
// always NULL here and the stored fields are used.
typedef void *TWCVPixelBufferRef;
typedef void *TWIOSurfaceRef;

size_t TWPixelBufferNumberOfPlanesForType(TWPixelBufferType type);
const char *TWPixelBufferTypeToString(TWPixelBufferType type);

// Rows of plane `index` of a buffer of this type and height: chroma planes of
// 4:2:0 types have (height + 1) / 2 rows so odd sizes keep their last row.
uint32_t TWPixelBufferPlaneHeightForType(TWPixelBufferType type, uint32_t height, size_t index);

// Creation and lifetime.
TWPixelBufferRef TWPixelBufferCreate(TWPixelBufferType type, uint32_t width, uint32_t height);
TWPixelBufferRef TWPixelBufferCreateRetained(TWPixelBufferType type, uint32_t width, uint32_t height);
TWPixelBufferRef TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferType type, uint32_t width, uint32_t height,
                                                           bool allocate);
TWPixelBufferRef TWPixelBufferRetain(TWPixelBufferRef buffer);
void TWPixelBufferRelease(TWPixelBufferRef buffer);
int32_t TWPixelBufferRetainCount(TWPixelBufferRef buffer);
void TWPixelBufferDestroy(TWPixelBufferRef buffer);
void TWPixelBufferSetDestroyCallbackFunction(TWPixelBufferRef buffer, TWPixelBufferDestroyCallback callback);

// Lays the buffer out for its type and size with memory owned by the buffer
// (planar types: luma 0, chroma 128, i.e. a black picture). Frees planes it
// owned before. False when the type has no known layout.
bool TWPixelBufferAllocatePlanes(TWPixelBufferRef buffer);
// Frees the planes the buffer owns (nothing when preservePlanes is set) and
// clears the plane pointers.
void TWPixelBufferFreePlanes(TWPixelBufferRef buffer);

// Getters.
TWPixelBufferType TWPixelBufferGetType(TWPixelBufferRef buffer);
uint32_t TWPixelBufferGetWidth(TWPixelBufferRef buffer);
uint32_t TWPixelBufferGetHeight(TWPixelBufferRef buffer);
size_t TWPixelBufferGetNumberOfPlanes(TWPixelBufferRef buffer);
uint8_t *TWPixelBufferGetPlane(TWPixelBufferRef buffer, size_t index);
uint8_t **TWPixelBufferGetPlanes(TWPixelBufferRef buffer);
int32_t TWPixelBufferGetStride(TWPixelBufferRef buffer, size_t index);
int32_t *TWPixelBufferGetStrides(TWPixelBufferRef buffer);
int64_t TWPixelBufferGetPTS(TWPixelBufferRef buffer);
int64_t TWPixelBufferGetDTS(TWPixelBufferRef buffer);
bool TWPixelBufferGetIsFullRange(TWPixelBufferRef buffer);
bool TWPixelBufferGetPreservePlanes(TWPixelBufferRef buffer);
bool TWPixelBufferGetIsLocked(TWPixelBufferRef buffer);
bool TWPixelBufferGetIsHardwareBacked(TWPixelBufferRef buffer);
bool TWPixelBufferGetIsContiguous(TWPixelBufferRef buffer);
int32_t TWPixelBufferGetPaddingRight(TWPixelBufferRef buffer);
int32_t TWPixelBufferGetPaddingBottom(TWPixelBufferRef buffer);
void *TWPixelBufferGetContext(TWPixelBufferRef buffer);

// Setters: store the value and nothing else.
void TWPixelBufferSetType(TWPixelBufferRef buffer, TWPixelBufferType type);
void TWPixelBufferSetWidth(TWPixelBufferRef buffer, uint32_t width);
void TWPixelBufferSetHeight(TWPixelBufferRef buffer, uint32_t height);
void TWPixelBufferSetPaddingRight(TWPixelBufferRef buffer, int32_t padding);
void TWPixelBufferSetPaddingBottom(TWPixelBufferRef buffer, int32_t padding);
void TWPixelBufferSetNumberOfPlanes(TWPixelBufferRef buffer, size_t count);
void TWPixelBufferSetPlane(TWPixelBufferRef buffer, uint8_t *plane, size_t index);
void TWPixelBufferSetStride(TWPixelBufferRef buffer, int32_t bytesPerRow, size_t index);
void TWPixelBufferSetPTS(TWPixelBufferRef buffer, int64_t pts);
void TWPixelBufferSetDTS(TWPixelBufferRef buffer, int64_t dts);
void TWPixelBufferSetIsContiguous(TWPixelBufferRef buffer, bool contiguous);
void TWPixelBufferSetIsFullRange(TWPixelBufferRef buffer, bool fullRange);
void TWPixelBufferSetPreservePlanes(TWPixelBufferRef buffer, bool preserve);
void TWPixelBufferSetIsHardwareBacked(TWPixelBufferRef buffer, bool hardwareBacked);
void TWPixelBufferSetContext(TWPixelBufferRef buffer, void *context);

// Copies length bytes into plane `index`. The length is checked against the
// plane (stride x rows of that plane): false, with an Error line, when the
// plane is missing or the bytes would not fit.
bool TWPixelBufferCopyPlane(TWPixelBufferRef buffer, const void *source, size_t length, size_t index);

// Platform backing. Linux has no system pixel buffers: setting one only marks
// the planes as borrowed; getters answer NULL/false.
void TWPixelBufferSetCVPixelBuffer(TWPixelBufferRef buffer, TWCVPixelBufferRef systemBuffer);
void TWPixelBufferClearCVPixelBuffer(TWPixelBufferRef buffer);
bool TWPixelBufferIsCVPixelBuffer(TWPixelBufferRef buffer);
TWCVPixelBufferRef TWPixelBufferGetCVPixelBuffer(TWPixelBufferRef buffer);
TWCVPixelBufferRef TWPixelBufferToCVPixelBuffer(TWPixelBufferRef buffer);
void TWPixelBufferSetIOSurface(TWPixelBufferRef buffer, TWIOSurfaceRef surface);
void TWPixelBufferClearIOSurface(TWPixelBufferRef buffer);
void TWPixelBufferSetIsLocked(TWPixelBufferRef buffer, bool locked);

// Other platforms' buffer kinds: inert everywhere here.
void TWPixelBufferSetIMXBuffer(TWPixelBufferRef buffer, void *imx);
void *TWPixelBufferGetIMXBuffer(TWPixelBufferRef buffer);
void TWPixelBufferClearIMXBuffer(TWPixelBufferRef buffer);
bool TWPixelBufferIsIMXBuffer(TWPixelBufferRef buffer);
void TWPixelBufferSetIMXTextureSize(TWPixelBufferRef buffer, uint32_t width, uint32_t height);
void TWPixelBufferGetIMXTextureSize(TWPixelBufferRef buffer, uint32_t *width, uint32_t *height);
void TWPixelBufferSetMPPBuffer(TWPixelBufferRef buffer, void *mpp);
void *TWPixelBufferGetMPPBuffer(TWPixelBufferRef buffer);
void TWPixelBufferClearMPPBuffer(TWPixelBufferRef buffer);
bool TWPixelBufferIsMPPBuffer(TWPixelBufferRef buffer);
void TWPixelBufferSetVABuffer(TWPixelBufferRef buffer, void *va);
void *TWPixelBufferGetVABuffer(TWPixelBufferRef buffer);
void *TWPixelBufferGetVAFrame(TWPixelBufferRef buffer);
void TWPixelBufferClearVABuffer(TWPixelBufferRef buffer);
bool TWPixelBufferIsVABuffer(TWPixelBufferRef buffer);
void TWPixelBufferSetVDPAUBuffer(TWPixelBufferRef buffer, void *vdpau);
void *TWPixelBufferGetVDPAUBuffer(TWPixelBufferRef buffer);
void TWPixelBufferClearVDPAUBuffer(TWPixelBufferRef buffer);
bool TWPixelBufferIsVDPAUBuffer(TWPixelBufferRef buffer);

// Content analysis.
void TWPixelBufferGetEdgeInsets(TWPixelBufferRef buffer, int32_t *left, int32_t *right, int32_t *top,
                                int32_t *bottom);
void TWPixelBufferGetRGBAEdgeInsets(TWPixelBufferRef buffer, int32_t *left, int32_t *right, int32_t *top,
                                    int32_t *bottom);
void TWPixelBufferGetContentFrame(TWPixelBufferRef buffer, int32_t *x, int32_t *y, int32_t *width,
                                  int32_t *height);
void TWPixelBufferGetBGRAContentFrame(TWPixelBufferRef buffer, int32_t *x, int32_t *y, int32_t *width,
                                      int32_t *height);
bool TWPixelBufferIsBlank(TWPixelBufferRef buffer);
