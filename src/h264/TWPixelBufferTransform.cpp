#include "h264/TWPixelBufferTransform.h"
#include "h264/TWRGB2YUV.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "h264/TWPixelBufferInternal.h"
#include "h264/TWPixelBufferPool.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";

namespace {
struct Rect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
}  // namespace

struct _TWPixelBufferTransform {
    TWPixelBufferType inType = 0;
    int32_t inWidth = 0, inHeight = 0;
    bool flipImage = false;
    int32_t outWidth = 0, outHeight = 0;
    int32_t cropX = 0, cropY = 0;
    bool shouldStretch = true;
    double padding = 0.0;
    TWPixelBufferRef outBuffers[3] = {};
    Rect drawnRect[3];  // where each output buffer's picture was last drawn
    TWPixelBufferPoolRef pool = nullptr;
    TWPixelBufferType outType = 0;
    SwsContext *scaler = nullptr;
    // Capture transform: the scaler's current geometry.
    int32_t scalerInWidth = 0, scalerInHeight = 0;
    TWPixelBufferType scalerInType = 0;
    Rect scalerRect;
    // Our own RGB to YUV converter, made on first use.
    TWPixelBufferConversionPath conversionPath = kTWPixelBufferConversionAutomatic;
    TWRGB2YUVConverter *converter = nullptr;
};

static AVPixelFormat PixelFormatForType(TWPixelBufferType type) {
    switch (type) {
    case TWPixelBufferTypeARGB32: return AV_PIX_FMT_ARGB;
    case TWPixelBufferTypeBGRA32: return AV_PIX_FMT_BGRA;
    case TWPixelBufferTypeRGBA32: return AV_PIX_FMT_RGBA;
    case TWPixelBufferTypeRGB24: return AV_PIX_FMT_RGB24;
    case TWPixelBufferTypeYUY2: return AV_PIX_FMT_YUYV422;
    case TWPixelBufferTypeNV12: return AV_PIX_FMT_NV12;
    case TWPixelBufferTypeNV21: return AV_PIX_FMT_NV21;
    case TWPixelBufferTypeYUV420: return AV_PIX_FMT_YUV420P;
    default: return AV_PIX_FMT_NONE;
    }
}

static bool IsYUV(TWPixelBufferType type) {
    return type == TWPixelBufferTypeYUY2 || type == TWPixelBufferTypeNV12 || type == TWPixelBufferTypeNV21 ||
           type == TWPixelBufferTypeYUV420 || type == TWPixelBufferTypeYV12;
}

// BT.709 throughout; ranges from the buffers (RGB is always full range).
static void SetColourDetails(SwsContext *scaler, bool inFullRange, bool outFullRange) {
    const int *matrix = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler, matrix, inFullRange ? 1 : 0, matrix, outFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
}

// Bytes needed to read `rows` rows of every plane of a buffer, checked before
// libswscale reads it.
static bool InputCovers(TWPixelBufferRef input, TWPixelBufferType type, int32_t width, int32_t height) {
    if (input->type != type || (int64_t)input->width < width || (int64_t)input->height < height) {
        return false;
    }
    const size_t planes = TWPixelBufferNumberOfPlanesForType(type);
    int32_t minStride[3] = {width, width, width};
    switch (type) {
    case TWPixelBufferTypeARGB32:
    case TWPixelBufferTypeBGRA32:
    case TWPixelBufferTypeRGBA32: minStride[0] = 4 * width; break;
    case TWPixelBufferTypeRGB24: minStride[0] = 3 * width; break;
    case TWPixelBufferTypeYUY2: minStride[0] = 4 * ((width + 1) / 2); break;
    case TWPixelBufferTypeNV12:
    case TWPixelBufferTypeNV21: minStride[1] = 2 * ((width + 1) / 2); break;
    case TWPixelBufferTypeYUV420: minStride[1] = minStride[2] = (width + 1) / 2; break;
    default: return false;
    }
    for (size_t i = 0; i < planes; i++) {
        if (input->planes[i] == nullptr || std::abs(input->strides[i]) < minStride[i]) {
            return false;
        }
        if (input->planeSizes[i] != 0 &&
            (size_t)std::abs(input->strides[i]) * TWPixelBufferPlaneHeightForType(type, (uint32_t)height, i) >
                input->planeSizes[i] + (size_t)std::abs(input->strides[i]) - (size_t)minStride[i]) {
            return false;
        }
    }
    return true;
}

static void FillBlack(TWPixelBufferRef buffer) {
    TWPixelBufferLayout layout;
    if (!TWPixelBufferLayoutForType(buffer->type, buffer->width, buffer->height, &layout)) {
        return;
    }
    for (size_t i = 0; i < layout.planes; i++) {
        if (buffer->planes[i] == nullptr) continue;
        const uint32_t rows = TWPixelBufferPlaneHeightForType(buffer->type, buffer->height, i);
        for (uint32_t r = 0; r < rows; r++) {
            memset(buffer->planes[i] + (size_t)r * buffer->strides[i], layout.fill[i], (size_t)layout.strides[i]);
        }
    }
}

// --- Capture transform -----------------------------------------------------------

TWPixelBufferTransformRef TWPixelBufferTransformCreate(TWPixelBufferType inType, int32_t inWidth, int32_t inHeight,
                                                       TWPixelBufferType outType, int32_t outWidth,
                                                       int32_t outHeight) {
    if (inWidth <= 0 || inHeight <= 0 || outWidth <= 0 || outHeight <= 0) {
        TW_LOGE(kTag, "TWPixelBufferTransform Create: bad size %ix%i -> %ix%i", inWidth, inHeight, outWidth, outHeight);
        return nullptr;
    }
    auto *t = new (std::nothrow) _TWPixelBufferTransform();
    if (t == nullptr) {
        return nullptr;
    }
    t->inType = inType;
    t->inWidth = inWidth;
    t->inHeight = inHeight;
    t->outType = outType;
    t->outWidth = outWidth;
    t->outHeight = outHeight;
    for (TWPixelBufferRef &buffer : t->outBuffers) {
        buffer = TWPixelBufferInitRetainedBufferWithParams(outType, (uint32_t)outWidth, (uint32_t)outHeight, true);
        if (buffer == nullptr) {
            TWPixelBufferTransformDestroy(t);
            return nullptr;
        }
    }
    TW_LOGI(kTag, "TWPixelBufferTransform Create: Input Type: %s, Output Type: %s", TWPixelBufferTypeToString(inType),
            TWPixelBufferTypeToString(outType));
    return t;
}

void TWPixelBufferTransformSetPadding(TWPixelBufferTransformRef transform, double padding) {
    transform->padding = std::isfinite(padding) ? std::clamp(padding, 0.0, 0.9) : 0.0;
}
void TWPixelBufferTransformSetShouldStretch(TWPixelBufferTransformRef transform, bool shouldStretch) {
    transform->shouldStretch = shouldStretch;
}
void TWPixelBufferTransformSetFlipImage(TWPixelBufferTransformRef transform, bool flip) { transform->flipImage = flip; }
void TWPixelBufferTransformSetConversionPath(TWPixelBufferTransformRef transform, TWPixelBufferConversionPath path) {
    transform->conversionPath = path;
}

static Rect PictureRect(const _TWPixelBufferTransform *t, int32_t inWidth, int32_t inHeight) {
    const double ow = t->outWidth, oh = t->outHeight, iw = inWidth, ih = inHeight;
    const double outAspect = ow / oh, inAspect = iw / ih;
    Rect r{0, 0, t->outWidth, t->outHeight};
    if (t->shouldStretch && std::fabs(inAspect - outAspect) <= 0.01 * outAspect) {
        return r;  // same shape: fill the output
    }
    double ratio = std::max(iw / ow, ih / oh);
    if (!t->shouldStretch && ratio < 1.0) {
        ratio = 1.0;  // never enlarge a picture that is not to be stretched
    }
    // Padding shrinks the picture by that fraction of the output.
    const double scale = (1.0 - t->padding) / ratio;
    int32_t w = (int32_t)std::lround(iw * scale), h = (int32_t)std::lround(ih * scale);
    w = std::clamp(w, 1, t->outWidth);
    h = std::clamp(h, 1, t->outHeight);
    if (w < t->outWidth && w > 1) w &= ~1;
    if (h < t->outHeight && h > 1) h &= ~1;
    r.w = w;
    r.h = h;
    r.x = ((t->outWidth - w) / 2) & ~1;
    r.y = ((t->outHeight - h) / 2) & ~1;
    return r;
}

void TWPixelBufferTransformGetPictureRect(TWPixelBufferTransformRef transform, int32_t inWidth, int32_t inHeight,
                                          int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
    const Rect r = PictureRect(transform, inWidth, inHeight);
    if (x) *x = r.x;
    if (y) *y = r.y;
    if (width) *width = r.w;
    if (height) *height = r.h;
}

// Our own converter where it applies: a 32-bit RGB input of even size into
// 'y420'. Automatically it takes the frames it converts faster than
// libswscale, those of the output's size: bench/h264 bench-rgb2yuv, 1080p
// BGRA on 8 busy cores, 343 to 465 frames a second against 121 to 167 (2.3
// to 3.8 times, with a seventh of the processor time). Frames to be scaled
// stay with libswscale: our one-pass bilinear path was faster on a lightly
// loaded machine (176 against 116 for 720p) but slower on a busy one (104 to
// 114 against 149 to 153), and it starts a thread per frame.
static bool ConvertOwn(TWPixelBufferTransformRef t, TWPixelBufferRef input, TWPixelBufferRef output, size_t slot,
                       const Rect &rect) {
    TWRGBByteOrder order;
    const int32_t iw = (int32_t)input->width, ih = (int32_t)input->height;
    if (t->conversionPath == kTWPixelBufferConversionLibswscale || output->type != TWPixelBufferTypeYUV420 ||
        !TWRGBByteOrderForType(input->type, &order) || ((iw | ih | rect.w | rect.h | rect.x | rect.y) & 1) != 0 ||
        !InputCovers(input, input->type, iw, ih) || input->strides[0] < 0) {
        return false;
    }
    const bool sameSize = rect.w == iw && rect.h == ih;
    if (!sameSize && t->conversionPath != kTWPixelBufferConversionOwn) {
        return false;
    }
    if (!(t->drawnRect[slot] == rect)) {
        FillBlack(output);
        t->drawnRect[slot] = rect;
    }
    TWYUVPlanes planes{output->planes[0] + (size_t)rect.y * (size_t)output->strides[0] + (size_t)rect.x,
                       output->planes[1] + (size_t)(rect.y / 2) * (size_t)output->strides[1] + (size_t)rect.x / 2,
                       output->planes[2] + (size_t)(rect.y / 2) * (size_t)output->strides[2] + (size_t)rect.x / 2,
                       output->strides[0], output->strides[1], output->strides[2]};
    if (sameSize) {
        if (t->converter == nullptr) {
            t->converter = TWRGB2YUVConverterCreate(4);
            if (t->converter == nullptr) return false;
        }
        return TWRGB2YUVConverterConvert(t->converter, input->planes[0], input->strides[0], order, iw, ih, planes,
                                         kTWYUVMatrixBT709Full);
    }
    scaleAndConvert(input->planes[0], input->strides[0], order, iw, ih, planes, rect.w, rect.h, 0.0, true,
                    kTWYUVMatrixBT709Full);
    return true;
}

static bool ConvertIntoOutput(TWPixelBufferTransformRef t, TWPixelBufferRef input, TWPixelBufferRef output, size_t slot) {
    if (ConvertOwn(t, input, output, slot, PictureRect(t, (int32_t)input->width, (int32_t)input->height))) {
        return true;
    }
    const AVPixelFormat inFormat = PixelFormatForType(input->type);
    const AVPixelFormat outFormat = PixelFormatForType(output->type);
    const int32_t iw = (int32_t)input->width, ih = (int32_t)input->height;
    if (inFormat == AV_PIX_FMT_NONE || iw <= 0 || ih <= 0 || !InputCovers(input, input->type, iw, ih)) {
        TW_LOGE(kTag, "No means to convert RGBA to YUV for type %i", (int)input->type);
        return false;
    }
    const Rect rect = PictureRect(t, iw, ih);
    if (t->scaler == nullptr || t->scalerInType != input->type || t->scalerInWidth != iw || t->scalerInHeight != ih ||
        !(t->scalerRect == rect)) {
        const bool shrinking = rect.w < iw || rect.h < ih;
        const int flags = (rect.w == iw && rect.h == ih) ? SWS_POINT : shrinking ? SWS_BICUBIC : SWS_BILINEAR;
        SwsContext *scaler =
            sws_getCachedContext(t->scaler, iw, ih, inFormat, rect.w, rect.h, outFormat, flags, nullptr, nullptr, nullptr);
        if (scaler == nullptr) {
            TW_LOGE(kTag, "Failed to create conversion matrix: %i", -1);
            t->scaler = nullptr;
            return false;
        }
        SetColourDetails(scaler, !IsYUV(input->type) || input->isFullRange, true);
        t->scaler = scaler;
        t->scalerInType = input->type;
        t->scalerInWidth = iw;
        t->scalerInHeight = ih;
        t->scalerRect = rect;
    }
    if (!(t->drawnRect[slot] == rect)) {
        FillBlack(output);  // borders of a new shape start black
        t->drawnRect[slot] = rect;
    }
    const uint8_t *src[4] = {input->planes[0], input->planes[1], input->planes[2], input->planes[3]};
    const int srcStride[4] = {input->strides[0], input->strides[1], input->strides[2], input->strides[3]};
    uint8_t *dst[4] = {};
    int dstStride[4] = {};
    const size_t planes = TWPixelBufferNumberOfPlanesForType(output->type);
    for (size_t i = 0; i < planes; i++) {
        const bool chroma = i > 0;
        const size_t bytesX = chroma && output->type == TWPixelBufferTypeYUV420 ? (size_t)rect.x / 2 : (size_t)rect.x;
        const size_t row = chroma ? (size_t)rect.y / 2 : (size_t)rect.y;
        dst[i] = output->planes[i] + row * (size_t)output->strides[i] + bytesX;
        dstStride[i] = output->strides[i];
    }
    if (sws_scale(t->scaler, src, srcStride, 0, ih, dst, dstStride) <= 0) {
        TW_LOGE(kTag, "Failed to convert RGBA to YUV: %i", -1);
        return false;
    }
    // Full range with luma kept above 0, as the receivers expect.
    for (int32_t r = 0; r < rect.h; r++) {
        uint8_t *line = dst[0] + (size_t)r * dstStride[0];
        for (int32_t x = 0; x < rect.w; x++) {
            line[x] = line[x] == 0 ? 1 : line[x];
        }
    }
    return true;
}

TWPixelBufferRef TWPixelBufferTransformTransform(TWPixelBufferTransformRef transform, TWPixelBufferRef input) {
    if (transform == nullptr || input == nullptr) {
        return nullptr;
    }
    TWPixelBufferRef output = nullptr;
    size_t slot = 0;
    for (; slot < 3; slot++) {
        if (transform->outBuffers[slot] != nullptr && TWPixelBufferRetainCount(transform->outBuffers[slot]) == 1) {
            output = TWPixelBufferRetain(transform->outBuffers[slot]);
            break;
        }
    }
    if (output == nullptr) {
        TW_LOGE(kTag, "Error - no free transform buffers!");
        return nullptr;
    }
    TWPixelBufferSetIsLocked(output, true);
    output->pts = input->pts;
    if (output->type == TWPixelBufferTypeYUV420 || output->type == TWPixelBufferTypeNV12) {
        TWPixelBufferSetIsLocked(input, true);
        ConvertIntoOutput(transform, input, output, slot);
        TWPixelBufferSetIsLocked(input, false);
    }
    TWPixelBufferSetIsLocked(output, false);
    return output;
}

// --- Pixel transform ------------------------------------------------------------

TWPixelBufferTransformRef TWPixelBufferPixelTransformCreateExPool(TWPixelBufferRef source, TWPixelBufferType outType,
                                                                  int32_t outWidth, int32_t outHeight, int32_t cropX,
                                                                  int32_t cropY, size_t poolCount) {
    if (source == nullptr) {
        return nullptr;
    }
    auto *t = new (std::nothrow) _TWPixelBufferTransform();
    if (t == nullptr) {
        return nullptr;
    }
    t->inType = TWPixelBufferGetType(source);
    t->inWidth = (int32_t)TWPixelBufferGetWidth(source);
    t->inHeight = (int32_t)TWPixelBufferGetHeight(source);
    t->outType = outType;
    t->outWidth = outWidth;
    t->outHeight = outHeight;
    t->cropX = std::max(cropX, 0);
    t->cropY = std::max(cropY, 0);
    // Crop cuts the same amount off both sides of each axis.
    const int32_t srcWidth = t->inWidth - 2 * t->cropX;
    const int32_t srcHeight = t->inHeight - 2 * t->cropY;
    const AVPixelFormat inFormat = PixelFormatForType(t->inType);
    const AVPixelFormat outFormat = PixelFormatForType(outType);
    if (inFormat == AV_PIX_FMT_NONE) {
        TW_LOGE(kTag, "Couldn't Find AVPixelFormat for Input TWPixelBufferType: %u.", t->inType);
        TWPixelBufferTransformDestroy(t);
        return nullptr;
    }
    if (outFormat == AV_PIX_FMT_NONE) {
        TW_LOGE(kTag, "Couldn't Find AVPixelFormat for Output TWPixelBufferType: %u.", outType);
        TWPixelBufferTransformDestroy(t);
        return nullptr;
    }
    if (srcWidth <= 0 || srcHeight <= 0 || outWidth <= 0 || outHeight <= 0) {
        TW_LOGE(kTag, "Pixel transform: nothing left of %ix%i after cropping %i, %i", t->inWidth, t->inHeight, cropX,
                cropY);
        TWPixelBufferTransformDestroy(t);
        return nullptr;
    }
    const int flags = (outWidth / t->inWidth == 0 ? SWS_BICUBIC : SWS_FAST_BILINEAR) | SWS_ACCURATE_RND;
    t->scaler = sws_getContext(srcWidth, srcHeight, inFormat, outWidth, outHeight, outFormat, flags, nullptr, nullptr,
                               nullptr);
    if (t->scaler == nullptr) {
        TW_LOGE(kTag, "Pixel transform: libswscale refused %ix%i -> %ix%i", srcWidth, srcHeight, outWidth, outHeight);
        TWPixelBufferTransformDestroy(t);
        return nullptr;
    }
    SetColourDetails(t->scaler, !IsYUV(t->inType) || TWPixelBufferGetIsFullRange(source), true);
    if (poolCount > 0) {
        t->pool = TWPixelBufferPoolCreatePreserved(poolCount);
    } else {
        t->outBuffers[0] =
            TWPixelBufferInitRetainedBufferWithParams(outType, (uint32_t)outWidth, (uint32_t)outHeight, true);
    }
    if (t->pool == nullptr && t->outBuffers[0] == nullptr) {
        TWPixelBufferTransformDestroy(t);
        return nullptr;
    }
    return t;
}

TWPixelBufferTransformRef TWPixelBufferPixelTransformCreateEx(TWPixelBufferRef source, TWPixelBufferType outType,
                                                              int32_t outWidth, int32_t outHeight, int32_t cropX,
                                                              int32_t cropY) {
    return TWPixelBufferPixelTransformCreateExPool(source, outType, outWidth, outHeight, cropX, cropY, 0);
}

TWPixelBufferTransformRef TWPixelBufferPixelTransformCreate(TWPixelBufferRef source, TWPixelBufferType outType) {
    if (source == nullptr) {
        return nullptr;
    }
    return TWPixelBufferPixelTransformCreateEx(source, outType, (int32_t)TWPixelBufferGetWidth(source),
                                               (int32_t)TWPixelBufferGetHeight(source), 0, 0);
}

TWPixelBufferRef TWPixelBufferPixelTransform(TWPixelBufferTransformRef t, TWPixelBufferRef input) {
    if (t == nullptr || input == nullptr || t->scaler == nullptr) {
        return nullptr;
    }
    if (!InputCovers(input, t->inType, t->inWidth, t->inHeight)) {
        TW_LOGE(kTag, "Pixel transform: input %s %ux%u does not match %s %ix%i", TWPixelBufferTypeToString(input->type),
                input->width, input->height, TWPixelBufferTypeToString(t->inType), t->inWidth, t->inHeight);
        return nullptr;
    }
    TWPixelBufferRef output = nullptr;
    if (t->pool != nullptr) {
        output = TWPixelBufferPoolGetPixelBuffer(t->pool);
        if (output == nullptr) {
            return nullptr;
        }
        output->preservePlanes = false;
        if (output->numberOfPlanes != TWPixelBufferNumberOfPlanesForType(t->outType) ||
            output->width != (uint32_t)t->outWidth || output->height != (uint32_t)t->outHeight ||
            output->type != t->outType || output->planes[0] == nullptr) {
            TWPixelBufferFreePlanes(output);
            output->type = t->outType;
            output->width = (uint32_t)t->outWidth;
            output->height = (uint32_t)t->outHeight;
            if (!TWPixelBufferAllocatePlanes(output)) {
                TWPixelBufferRelease(output);
                return nullptr;
            }
        }
    } else {
        output = t->outBuffers[0];
        if (output == nullptr) {
            return nullptr;
        }
    }

    TWPixelBufferSetIsLocked(input, true);
    const size_t planes = TWPixelBufferNumberOfPlanesForType(t->inType);
    const uint8_t *src[4] = {};
    int srcStride[4] = {};
    const int32_t rows = t->inHeight - 2 * t->cropY;
    for (size_t i = 0; i < planes; i++) {
        size_t bytesX = 0;
        switch (t->inType) {
        case TWPixelBufferTypeRGB24: bytesX = 3 * (size_t)t->cropX; break;
        case TWPixelBufferTypeNV12:
        case TWPixelBufferTypeNV21: bytesX = i == 0 ? (size_t)t->cropX : (size_t)(t->cropX / 2) * 2; break;
        case TWPixelBufferTypeYUV420: bytesX = i == 0 ? (size_t)t->cropX : (size_t)t->cropX / 2; break;
        case TWPixelBufferTypeYUY2: bytesX = 2 * (size_t)(t->cropX & ~1); break;
        default: bytesX = 4 * (size_t)t->cropX; break;
        }
        const int32_t stride = input->strides[i];
        const int32_t rowOffset = i == 0 ? t->cropY : t->cropY / 2;
        const int32_t planeRows = i == 0 ? rows : (rows + 1) / 2;
        const uint8_t *start = input->planes[i] + (ptrdiff_t)rowOffset * stride + bytesX;
        if (t->flipImage) {
            start += (ptrdiff_t)(planeRows - 1) * stride;
            srcStride[i] = -stride;
        } else {
            srcStride[i] = stride;
        }
        src[i] = start;
    }
    uint8_t *dst[4] = {output->planes[0], output->planes[1], output->planes[2], output->planes[3]};
    const int dstStride[4] = {output->strides[0], output->strides[1], output->strides[2], output->strides[3]};
    sws_scale(t->scaler, src, srcStride, 0, rows, dst, dstStride);
    output->pts = input->pts;
    output->dts = input->dts;
    TWPixelBufferSetIsLocked(input, false);
    return output;
}

void TWPixelBufferTransformDestroy(TWPixelBufferTransformRef transform) {
    if (transform == nullptr) {
        return;
    }
    for (TWPixelBufferRef buffer : transform->outBuffers) {
        if (buffer != nullptr) {
            TWPixelBufferRelease(buffer);
        }
    }
    TWPixelBufferPoolDestroy(transform->pool);
    sws_freeContext(transform->scaler);
    TWRGB2YUVConverterDestroy(transform->converter);
    delete transform;
}
