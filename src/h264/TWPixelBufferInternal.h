// The pixel buffer record, shared by the pixel-buffer files of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "h264/TWPixelBuffer.h"

struct _TWPixelBuffer {
    TWPixelBufferType type = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t paddingRight = 0;
    int32_t paddingBottom = 0;
    size_t numberOfPlanes = 1;
    uint8_t *planes[4] = {};
    int32_t strides[4] = {};
    size_t planeSizes[4] = {};  // bytes of planes allocated here, 0 when unknown
    int64_t pts = 0;
    int64_t dts = 0;
    bool isContiguous = false;
    bool isFullRange = true;
    bool preservePlanes = false;
    int32_t retainCount = 0;
    std::mutex mutex;
    TWPixelBufferDestroyCallback destroyCallback = nullptr;
    void *context = nullptr;
    bool isLocked = false;
    bool isHardwareBacked = false;
};

// Layout of a buffer of this type and size laid out by this library: plane
// count, strides, plane sizes in bytes and the byte each plane starts filled
// with (0 luma, 128 chroma). False for types without a known layout.
struct TWPixelBufferLayout {
    size_t planes = 0;
    int32_t strides[4] = {};
    size_t sizes[4] = {};
    uint8_t fill[4] = {};
};
bool TWPixelBufferLayoutForType(TWPixelBufferType type, uint32_t width, uint32_t height, TWPixelBufferLayout *layout);
