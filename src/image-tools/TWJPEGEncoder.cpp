#include "image-tools/TWJPEGEncoder.h"

#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "JPEG";

struct _TWJPEGEncoder {
    tjhandle handle = nullptr;
    float quality = 0.7f;
    int jpegQuality = 70;  // the properties: quality as libjpeg-turbo takes it; always baseline
};

static int JPEGQuality(float quality) {
    const long q = std::lround((double)quality * 100.0);
    return q < 1 ? 1 : q > 100 ? 100 : (int)q;
}

TWJPEGEncoderRef TWJPEGEncoderCreate(void) {
    auto *encoder = new (std::nothrow) _TWJPEGEncoder();
    if (encoder == nullptr) {
        return nullptr;
    }
    encoder->handle = tjInitCompress();
    if (encoder->handle == nullptr) {
        TW_LOGE(kTag, "Failed to make a JPEG compressor: %s", tjGetErrorStr2(nullptr));
        delete encoder;
        return nullptr;
    }
    encoder->jpegQuality = JPEGQuality(encoder->quality);
    return encoder;
}

void TWJPEGEncoderSetImageCompression(TWJPEGEncoderRef encoder, float quality) {
    if (encoder == nullptr || quality == encoder->quality) {
        return;
    }
    encoder->quality = quality;
    encoder->jpegQuality = JPEGQuality(quality);
}

bool TWJPEGEncoderEncode(TWJPEGEncoderRef encoder, TWPixelBufferRef buffer, uint8_t **bytes, uint32_t *length) {
    if (bytes != nullptr) *bytes = nullptr;
    if (length != nullptr) *length = 0;
    if (encoder == nullptr || buffer == nullptr || bytes == nullptr || length == nullptr) {
        return false;
    }
    int pixelFormat;
    int bytesPerPixel = 4;
    switch (TWPixelBufferGetType(buffer)) {
    case TWPixelBufferTypeRGB24: pixelFormat = TJPF_RGB; bytesPerPixel = 3; break;
    case TWPixelBufferTypeRGBA32: pixelFormat = TJPF_RGBX; break;
    case TWPixelBufferTypeBGRA32: pixelFormat = TJPF_BGRX; break;
    case TWPixelBufferTypeARGB32: pixelFormat = TJPF_XRGB; break;
    default:
        TW_LOGW(kTag, "Cannot encode %s pixel buffers as JPEG", TWPixelBufferTypeToString(TWPixelBufferGetType(buffer)));
        return false;
    }
    const uint32_t width = TWPixelBufferGetWidth(buffer), height = TWPixelBufferGetHeight(buffer);
    const int32_t stride = TWPixelBufferGetStride(buffer, 0);
    const uint8_t *plane = TWPixelBufferGetPlane(buffer, 0);
    if (plane == nullptr || width == 0 || height == 0 || width > 65535 || height > 65535 ||
        stride < (int64_t)width * bytesPerPixel) {
        TW_LOGW(kTag, "Cannot make an image of a %ux%u buffer with a stride of %i", width, height, stride);
        return false;
    }
    unsigned long capacity = tjBufSize((int)width, (int)height, TJSAMP_420);
    if (capacity == (unsigned long)-1) {
        return false;
    }
    auto *out = static_cast<unsigned char *>(malloc(capacity));
    if (out == nullptr) {
        TW_LOGE(kTag, "Out of memory for a %lu-byte JPEG", capacity);
        return false;
    }
    unsigned long size = capacity;
    if (tjCompress2(encoder->handle, plane, (int)width, stride, (int)height, pixelFormat, &out, &size, TJSAMP_420,
                    encoder->jpegQuality, TJFLAG_NOREALLOC) != 0 ||
        size > UINT32_MAX) {
        TW_LOGE(kTag, "JPEG compression failed: %s", tjGetErrorStr2(encoder->handle));
        free(out);
        return false;
    }
    *bytes = out;
    *length = (uint32_t)size;
    return true;
}

void TWJPEGEncoderDestroy(TWJPEGEncoderRef encoder) {
    if (encoder == nullptr) {
        return;
    }
    tjDestroy(encoder->handle);
    delete encoder;
}
