#include "h264/TWPixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "h264/TWPixelBufferInternal.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";

size_t TWPixelBufferNumberOfPlanesForType(TWPixelBufferType type) {
    switch (type) {
    case TWPixelBufferTypeNV12:
    case TWPixelBufferTypeNV21:
        return 2;
    case TWPixelBufferTypeYUV420:
    case TWPixelBufferTypeYV12:
        return 3;
    default:
        return 1;
    }
}

const char *TWPixelBufferTypeToString(TWPixelBufferType type) {
    switch (type) {
    case TWPixelBufferTypeARGB32: return "TWPixelBufferTypeARGB32";
    case TWPixelBufferTypeBGRA32: return "TWPixelBufferTypeBGRA32";
    case TWPixelBufferTypeRGBA32: return "TWPixelBufferTypeRGBA32";
    case TWPixelBufferTypeRGB24: return "TWPixelBufferTypeRGB24";
    case TWPixelBufferTypeYUY2: return "TWPixelBufferTypeYUY2";
    case TWPixelBufferTypeNV12: return "TWPixelBufferTypeNV12";
    case TWPixelBufferTypeNV21: return "TWPixelBufferTypeNV21";
    case TWPixelBufferTypeYUV420: return "TWPixelBufferTypeYUV420";
    case TWPixelBufferTypeYV12: return "TWPixelBufferTypeYV12";
    default: return "Unknown";
    }
}

uint32_t TWPixelBufferPlaneHeightForType(TWPixelBufferType type, uint32_t height, size_t index) {
    if (index == 0) {
        return height;
    }
    switch (type) {
    case TWPixelBufferTypeNV12:
    case TWPixelBufferTypeNV21:
        return index == 1 ? (height + 1) / 2 : 0;
    case TWPixelBufferTypeYUV420:
    case TWPixelBufferTypeYV12:
        return index <= 2 ? (height + 1) / 2 : 0;
    default:
        return 0;
    }
}

bool TWPixelBufferLayoutForType(TWPixelBufferType type, uint32_t width, uint32_t height, TWPixelBufferLayout *layout) {
    *layout = TWPixelBufferLayout{};
    const size_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (type) {
    case TWPixelBufferTypeYUV420:
    case TWPixelBufferTypeYV12:
        layout->planes = 3;
        layout->strides[0] = (int32_t)w;
        layout->strides[1] = layout->strides[2] = (int32_t)cw;
        layout->sizes[0] = w * h;
        layout->sizes[1] = layout->sizes[2] = cw * ch;
        layout->fill[1] = layout->fill[2] = 128;
        return true;
    case TWPixelBufferTypeNV12:
    case TWPixelBufferTypeNV21:
        layout->planes = 2;
        layout->strides[0] = (int32_t)w;
        layout->strides[1] = (int32_t)(2 * cw);
        layout->sizes[0] = w * h;
        layout->sizes[1] = 2 * cw * ch;
        layout->fill[1] = 128;
        return true;
    case TWPixelBufferTypeARGB32:
    case TWPixelBufferTypeBGRA32:
    case TWPixelBufferTypeRGBA32:
        layout->planes = 1;
        layout->strides[0] = (int32_t)(4 * w);
        layout->sizes[0] = 4 * w * h;
        return true;
    case TWPixelBufferTypeRGB24:
        layout->planes = 1;
        layout->strides[0] = (int32_t)(3 * w);
        layout->sizes[0] = 3 * w * h;
        return true;
    case TWPixelBufferTypeYUY2:
        layout->planes = 1;
        layout->strides[0] = (int32_t)(4 * cw);
        layout->sizes[0] = 4 * cw * h;
        return true;
    default:
        return false;
    }
}

TWPixelBufferRef TWPixelBufferCreate(TWPixelBufferType type, uint32_t width, uint32_t height) {
    auto *buffer = new (std::nothrow) _TWPixelBuffer();
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->type = type;
    buffer->width = width;
    buffer->height = height;
    buffer->numberOfPlanes = 1;
    buffer->isFullRange = true;
    return buffer;
}

TWPixelBufferRef TWPixelBufferCreateRetained(TWPixelBufferType type, uint32_t width, uint32_t height) {
    TWPixelBufferRef buffer = TWPixelBufferCreate(type, width, height);
    if (buffer != nullptr) {
        buffer->retainCount = 1;
    }
    return buffer;
}

void TWPixelBufferFreePlanes(TWPixelBufferRef buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (!buffer->preservePlanes) {
        if (buffer->isContiguous) {
            free(buffer->planes[0]);
        } else {
            for (uint8_t *plane : buffer->planes) {
                free(plane);
            }
        }
    }
    for (size_t i = 0; i < 4; i++) {
        buffer->planes[i] = nullptr;
        buffer->planeSizes[i] = 0;
    }
    buffer->isContiguous = false;
}

bool TWPixelBufferAllocatePlanes(TWPixelBufferRef buffer) {
    TWPixelBufferLayout layout;
    if (buffer == nullptr || !TWPixelBufferLayoutForType(buffer->type, buffer->width, buffer->height, &layout)) {
        return false;
    }
    TWPixelBufferFreePlanes(buffer);
    buffer->preservePlanes = false;
    buffer->numberOfPlanes = layout.planes;
    for (size_t i = 0; i < 4; i++) {
        buffer->strides[i] = layout.strides[i];
        if (i >= layout.planes) {
            continue;
        }
        // One spare byte so that an empty plane still has an address.
        auto *plane = static_cast<uint8_t *>(malloc(layout.sizes[i] + 1));
        if (plane == nullptr) {
            TW_LOGE(kTag, "Out of memory for a %zu-byte plane", layout.sizes[i]);
            TWPixelBufferFreePlanes(buffer);
            return false;
        }
        memset(plane, layout.fill[i], layout.sizes[i] + 1);
        buffer->planes[i] = plane;
        buffer->planeSizes[i] = layout.sizes[i];
    }
    return true;
}

TWPixelBufferRef TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferType type, uint32_t width, uint32_t height,
                                                           bool allocate) {
    TWPixelBufferRef buffer = TWPixelBufferCreateRetained(type, width, height);
    if (buffer == nullptr) {
        return nullptr;
    }
    TWPixelBufferLayout layout;
    if (TWPixelBufferLayoutForType(type, width, height, &layout)) {
        buffer->numberOfPlanes = layout.planes;
        for (size_t i = 0; i < 4; i++) {
            buffer->strides[i] = layout.strides[i];
        }
        if (allocate && !TWPixelBufferAllocatePlanes(buffer)) {
            TWPixelBufferRelease(buffer);
            return nullptr;
        }
    }
    return buffer;
}

TWPixelBufferRef TWPixelBufferRetain(TWPixelBufferRef buffer) {
    if (buffer != nullptr) {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        buffer->retainCount++;
    }
    return buffer;
}

void TWPixelBufferRelease(TWPixelBufferRef buffer) {
    if (buffer == nullptr) {
        return;
    }
    int32_t count;
    {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        count = --buffer->retainCount;
    }
    if (count == 0) {
        TWPixelBufferDestroy(buffer);
    } else if (count < 0) {
        TW_LOGE(kTag, "Pixel buffer released more often than retained");
    }
}

int32_t TWPixelBufferRetainCount(TWPixelBufferRef buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(buffer->mutex);
    return buffer->retainCount;
}

void TWPixelBufferDestroy(TWPixelBufferRef buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (TWPixelBufferRetainCount(buffer) != 0) {
        TW_LOGD(kTag, "Attempt to destroy a pixel buffer that is still retained");
    }
    TWPixelBufferFreePlanes(buffer);
    if (buffer->destroyCallback != nullptr) {
        buffer->destroyCallback(buffer);
    }
    delete buffer;
}

void TWPixelBufferSetDestroyCallbackFunction(TWPixelBufferRef buffer, TWPixelBufferDestroyCallback callback) {
    buffer->destroyCallback = callback;
}

TWPixelBufferType TWPixelBufferGetType(TWPixelBufferRef buffer) { return buffer->type; }
uint32_t TWPixelBufferGetWidth(TWPixelBufferRef buffer) { return buffer->width; }
uint32_t TWPixelBufferGetHeight(TWPixelBufferRef buffer) { return buffer->height; }
size_t TWPixelBufferGetNumberOfPlanes(TWPixelBufferRef buffer) { return buffer->numberOfPlanes; }
uint8_t *TWPixelBufferGetPlane(TWPixelBufferRef buffer, size_t index) {
    return index < 4 ? buffer->planes[index] : nullptr;
}
uint8_t **TWPixelBufferGetPlanes(TWPixelBufferRef buffer) { return buffer->planes; }
int32_t TWPixelBufferGetStride(TWPixelBufferRef buffer, size_t index) {
    return index < 4 ? buffer->strides[index] : 0;
}
int32_t *TWPixelBufferGetStrides(TWPixelBufferRef buffer) { return buffer->strides; }
int64_t TWPixelBufferGetPTS(TWPixelBufferRef buffer) { return buffer->pts; }
int64_t TWPixelBufferGetDTS(TWPixelBufferRef buffer) { return buffer->dts; }
bool TWPixelBufferGetIsFullRange(TWPixelBufferRef buffer) { return buffer->isFullRange; }
bool TWPixelBufferGetPreservePlanes(TWPixelBufferRef buffer) { return buffer->preservePlanes; }
bool TWPixelBufferGetIsLocked(TWPixelBufferRef buffer) { return buffer->isLocked; }
bool TWPixelBufferGetIsHardwareBacked(TWPixelBufferRef buffer) { return buffer->isHardwareBacked; }
bool TWPixelBufferGetIsContiguous(TWPixelBufferRef buffer) { return buffer->isContiguous; }
int32_t TWPixelBufferGetPaddingRight(TWPixelBufferRef buffer) { return buffer->paddingRight; }
int32_t TWPixelBufferGetPaddingBottom(TWPixelBufferRef buffer) { return buffer->paddingBottom; }
void *TWPixelBufferGetContext(TWPixelBufferRef buffer) { return buffer->context; }

void TWPixelBufferSetType(TWPixelBufferRef buffer, TWPixelBufferType type) { buffer->type = type; }
void TWPixelBufferSetWidth(TWPixelBufferRef buffer, uint32_t width) { buffer->width = width; }
void TWPixelBufferSetHeight(TWPixelBufferRef buffer, uint32_t height) { buffer->height = height; }
void TWPixelBufferSetPaddingRight(TWPixelBufferRef buffer, int32_t padding) { buffer->paddingRight = padding; }
void TWPixelBufferSetPaddingBottom(TWPixelBufferRef buffer, int32_t padding) { buffer->paddingBottom = padding; }
void TWPixelBufferSetNumberOfPlanes(TWPixelBufferRef buffer, size_t count) {
    buffer->numberOfPlanes = count > 4 ? 4 : count;
}
void TWPixelBufferSetPlane(TWPixelBufferRef buffer, uint8_t *plane, size_t index) {
    if (index < 4) {
        buffer->planes[index] = plane;
        buffer->planeSizes[index] = 0;
    }
}
void TWPixelBufferSetStride(TWPixelBufferRef buffer, int32_t bytesPerRow, size_t index) {
    if (index < 4) {
        buffer->strides[index] = bytesPerRow;
    }
}
void TWPixelBufferSetPTS(TWPixelBufferRef buffer, int64_t pts) { buffer->pts = pts; }
void TWPixelBufferSetDTS(TWPixelBufferRef buffer, int64_t dts) { buffer->dts = dts; }
void TWPixelBufferSetIsContiguous(TWPixelBufferRef buffer, bool contiguous) { buffer->isContiguous = contiguous; }
void TWPixelBufferSetIsFullRange(TWPixelBufferRef buffer, bool fullRange) { buffer->isFullRange = fullRange; }
void TWPixelBufferSetPreservePlanes(TWPixelBufferRef buffer, bool preserve) { buffer->preservePlanes = preserve; }
void TWPixelBufferSetIsHardwareBacked(TWPixelBufferRef buffer, bool hardwareBacked) {
    buffer->isHardwareBacked = hardwareBacked;
}
void TWPixelBufferSetContext(TWPixelBufferRef buffer, void *context) { buffer->context = context; }

bool TWPixelBufferCopyPlane(TWPixelBufferRef buffer, const void *source, size_t length, size_t index) {
    if (buffer == nullptr || index >= 4 || buffer->planes[index] == nullptr) {
        TW_LOGE(kTag, "Cannot copy into missing plane %zu", index);
        return false;
    }
    // Planes allocated here know their size; planes set from outside hold
    // stride x rows of that plane.
    size_t capacity = buffer->planeSizes[index];
    if (capacity == 0 && buffer->strides[index] > 0) {
        capacity = (size_t)buffer->strides[index] *
                   TWPixelBufferPlaneHeightForType(buffer->type, buffer->height, index);
    }
    if (length > capacity) {
        TW_LOGE(kTag, "Plane %zu copy of %zu bytes exceeds the plane's %zu bytes", index, length, capacity);
        return false;
    }
    if (length > 0) {
        memcpy(buffer->planes[index], source, length);
    }
    return true;
}

void TWPixelBufferSetCVPixelBuffer(TWPixelBufferRef buffer, TWCVPixelBufferRef systemBuffer) {
    // No system buffers exist here; a NULL clears nothing since none is held.
    (void)buffer;
    (void)systemBuffer;
}
void TWPixelBufferClearCVPixelBuffer(TWPixelBufferRef buffer) { buffer->isHardwareBacked = false; }
bool TWPixelBufferIsCVPixelBuffer(TWPixelBufferRef) { return false; }
TWCVPixelBufferRef TWPixelBufferGetCVPixelBuffer(TWPixelBufferRef) { return nullptr; }
TWCVPixelBufferRef TWPixelBufferToCVPixelBuffer(TWPixelBufferRef buffer) {
    TW_LOGE(kTag, "Unsupported CVPixelBuffer conversion from type %i", buffer != nullptr ? (int)buffer->type : 0);
    return nullptr;
}
void TWPixelBufferSetIOSurface(TWPixelBufferRef, TWIOSurfaceRef) {}
void TWPixelBufferClearIOSurface(TWPixelBufferRef buffer) { buffer->isHardwareBacked = false; }
void TWPixelBufferSetIsLocked(TWPixelBufferRef buffer, bool locked) { buffer->isLocked = locked; }

void TWPixelBufferSetIMXBuffer(TWPixelBufferRef, void *) {}
void *TWPixelBufferGetIMXBuffer(TWPixelBufferRef) { return nullptr; }
void TWPixelBufferClearIMXBuffer(TWPixelBufferRef) {}
bool TWPixelBufferIsIMXBuffer(TWPixelBufferRef) { return false; }
void TWPixelBufferSetIMXTextureSize(TWPixelBufferRef, uint32_t, uint32_t) {}
void TWPixelBufferGetIMXTextureSize(TWPixelBufferRef, uint32_t *width, uint32_t *height) {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
}
void TWPixelBufferSetMPPBuffer(TWPixelBufferRef, void *) {}
void *TWPixelBufferGetMPPBuffer(TWPixelBufferRef) { return nullptr; }
void TWPixelBufferClearMPPBuffer(TWPixelBufferRef) {}
bool TWPixelBufferIsMPPBuffer(TWPixelBufferRef) { return false; }
void TWPixelBufferSetVABuffer(TWPixelBufferRef, void *) {}
void *TWPixelBufferGetVABuffer(TWPixelBufferRef) { return nullptr; }
void *TWPixelBufferGetVAFrame(TWPixelBufferRef) { return nullptr; }
void TWPixelBufferClearVABuffer(TWPixelBufferRef) {}
bool TWPixelBufferIsVABuffer(TWPixelBufferRef) { return false; }
void TWPixelBufferSetVDPAUBuffer(TWPixelBufferRef, void *) {}
void *TWPixelBufferGetVDPAUBuffer(TWPixelBufferRef) { return nullptr; }
void TWPixelBufferClearVDPAUBuffer(TWPixelBufferRef) {}
bool TWPixelBufferIsVDPAUBuffer(TWPixelBufferRef) { return false; }

// --- Content analysis ---------------------------------------------------------

void TWPixelBufferGetRGBAEdgeInsets(TWPixelBufferRef buffer, int32_t *left, int32_t *right, int32_t *top,
                                   int32_t *bottom) {
    int32_t l = 0, r = 0, t = 0, b = 0;
    const int32_t w = (int32_t)buffer->width, h = (int32_t)buffer->height, stride = buffer->strides[0];
    const uint8_t *p = buffer->planes[0];
    auto opaque = [&](int32_t x, int32_t y) { return p[(size_t)y * stride + (size_t)x * 4 + 3] == 255; };
    if (p != nullptr && w >= 2 && h >= 2 && stride >= 4 * w) {
        const int32_t row = (int32_t)(0.4 * (h / 2)), column = (int32_t)(0.4 * (w / 2));
        for (int32_t x = w / 2; x >= 0; x--) {
            if (opaque(x, row)) { l = x; break; }
        }
        for (int32_t x = w / 2; x < w; x++) {
            if (opaque(x, row)) { r = w - x; break; }
        }
        for (int32_t y = h / 2; y >= 0; y--) {
            if (opaque(column, y)) { t = y; break; }
        }
        for (int32_t y = h / 2; y < h; y++) {
            if (opaque(column, y)) { b = h - y; break; }
        }
    }
    if (left) *left = l;
    if (right) *right = r;
    if (top) *top = t;
    if (bottom) *bottom = b;
}

void TWPixelBufferGetEdgeInsets(TWPixelBufferRef buffer, int32_t *left, int32_t *right, int32_t *top,
                                int32_t *bottom) {
    if (buffer->type == TWPixelBufferTypeRGBA32 || buffer->type == TWPixelBufferTypeBGRA32) {
        TWPixelBufferGetRGBAEdgeInsets(buffer, left, right, top, bottom);
        return;
    }
    if (left) *left = 0;
    if (right) *right = 0;
    if (top) *top = 0;
    if (bottom) *bottom = 0;
}

// Symmetric black borders: bytesPerPixel 4 skips the alpha byte of BGRA.
static void ContentFrameOfPlane(const uint8_t *plane, int32_t stride, int32_t width, int32_t height,
                                int32_t bytesPerPixel, int32_t *x, int32_t *y, int32_t *w, int32_t *h) {
    auto dark = [](uint8_t v) { return (v & 0xE0) == 0; };
    *x = 0;
    *y = 0;
    *w = width;
    *h = height;
    if (plane == nullptr || width <= 0 || height <= 0) {
        return;
    }
    int32_t margin = width;  // smallest first-content column over all rows
    int32_t firstRow = -1;
    for (int32_t row = 0; row < height; row++) {
        const uint8_t *line = plane + (size_t)row * stride;
        for (int32_t col = 0; col < margin; col++) {
            const uint8_t *px = line + (size_t)col * bytesPerPixel;
            bool content = false;
            for (int32_t c = 0; c < (bytesPerPixel == 4 ? 3 : 1); c++) {
                content |= !dark(px[c]);
            }
            if (content) {
                margin = col;
                if (firstRow < 0) firstRow = row;
                break;
            }
        }
    }
    if (margin > width / 2) {
        *x = width / 2;
        *y = height / 2;
        *w = 0;
        *h = 0;
        return;
    }
    if (margin >= 1) {
        *x = margin;
        *w = width - 2 * margin;
        return;
    }
    if (firstRow > 0) {
        *y = firstRow;
        *h = height - 2 * firstRow > 0 ? height - 2 * firstRow : 0;
    }
}

void TWPixelBufferGetBGRAContentFrame(TWPixelBufferRef buffer, int32_t *x, int32_t *y, int32_t *width,
                                      int32_t *height) {
    int32_t fx = 0, fy = 0, fw = (int32_t)buffer->width, fh = (int32_t)buffer->height;
    if (!buffer->isHardwareBacked && buffer->strides[0] >= 4 * fw) {
        ContentFrameOfPlane(buffer->planes[0], buffer->strides[0], fw, fh, 4, &fx, &fy, &fw, &fh);
    }
    if (x) *x = fx;
    if (y) *y = fy;
    if (width) *width = fw;
    if (height) *height = fh;
}

void TWPixelBufferGetContentFrame(TWPixelBufferRef buffer, int32_t *x, int32_t *y, int32_t *width,
                                  int32_t *height) {
    if (buffer->type == TWPixelBufferTypeBGRA32) {
        TWPixelBufferGetBGRAContentFrame(buffer, x, y, width, height);
        return;
    }
    int32_t fx = 0, fy = 0, fw = (int32_t)buffer->width, fh = (int32_t)buffer->height;
    if ((buffer->type == TWPixelBufferTypeNV12 || buffer->type == TWPixelBufferTypeYUV420) &&
        buffer->strides[0] >= fw) {
        ContentFrameOfPlane(buffer->planes[0], buffer->strides[0], fw, fh, 1, &fx, &fy, &fw, &fh);
    }
    if (x) *x = fx;
    if (y) *y = fy;
    if (width) *width = fw;
    if (height) *height = fh;
}

bool TWPixelBufferIsBlank(TWPixelBufferRef buffer) {
    int32_t w = 0, h = 0;
    TWPixelBufferGetContentFrame(buffer, nullptr, nullptr, &w, &h);
    return w == 0 || h == 0;
}
