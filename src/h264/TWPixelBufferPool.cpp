#include "h264/TWPixelBufferPool.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "h264/TWPixelBufferInternal.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";

struct _TWPixelBufferPool {
    std::mutex mutex;
    size_t count = 0;
    std::vector<TWPixelBufferRef> buffers;
    TWPixelBufferType type = TWPixelBufferTypeRGBA32;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t cursor = 0;
    bool allocatePlanes = false;
    bool preserved = false;
    bool empty = false;
    uint32_t numberOfPlanes = 1;
    size_t planeSizes[4] = {};
    int32_t strides[4] = {};
};

static TWPixelBufferRef BuildBuffer(TWPixelBufferPoolRef pool) {
    if (!pool->allocatePlanes) {
        TWPixelBufferRef buffer = TWPixelBufferCreateRetained(pool->type, 0, 0);
        if (buffer != nullptr && pool->preserved) {
            buffer->preservePlanes = true;
        }
        return buffer;
    }
    TWPixelBufferRef buffer = TWPixelBufferCreateRetained(pool->type, pool->width, pool->height);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->numberOfPlanes = pool->numberOfPlanes;
    for (size_t i = 0; i < 4; i++) {
        if (pool->strides[i] == 0 || i >= pool->numberOfPlanes) {
            continue;
        }
        auto *plane = static_cast<uint8_t *>(calloc(1, pool->planeSizes[i] + 1));
        if (plane == nullptr) {
            TW_LOGE(kTag, "Out of memory building a pool buffer");
            TWPixelBufferRelease(buffer);
            return nullptr;
        }
        buffer->planes[i] = plane;
        buffer->planeSizes[i] = pool->planeSizes[i];
        buffer->strides[i] = pool->strides[i];
    }
    return buffer;
}

// Both expect the pool mutex held.
static bool BuildAll(TWPixelBufferPoolRef pool) {
    if (!pool->buffers.empty()) {
        TW_LOGE(kTag, "Cannot rebuild with pixel buffer pool!");
        return false;
    }
    pool->cursor = 0;
    for (size_t i = 0; i < pool->count; i++) {
        TWPixelBufferRef buffer = BuildBuffer(pool);
        if (buffer == nullptr) {
            return false;
        }
        pool->buffers.push_back(buffer);
    }
    return true;
}

static void FreeAll(TWPixelBufferPoolRef pool) {
    if (pool->buffers.empty()) {
        TW_LOGW(kTag, "No pixel buffers?");
        return;
    }
    for (TWPixelBufferRef buffer : pool->buffers) {
        TWPixelBufferRelease(buffer);
    }
    pool->buffers.clear();
}

static TWPixelBufferPoolRef Finish(TWPixelBufferPoolRef pool) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (!BuildAll(pool)) {
        for (TWPixelBufferRef buffer : pool->buffers) {
            TWPixelBufferRelease(buffer);
        }
        pool->buffers.clear();
        return nullptr;
    }
    return pool;
}

TWPixelBufferPoolRef TWPixelBufferPoolCreateWithStrides(size_t count, TWPixelBufferType type, uint32_t width,
                                                        uint32_t height, const int32_t strides[4]) {
    auto *pool = new (std::nothrow) _TWPixelBufferPool();
    if (pool == nullptr) {
        return nullptr;
    }
    pool->count = count;
    pool->type = type;
    pool->width = width;
    pool->height = height;
    pool->allocatePlanes = true;
    for (size_t i = 0; i < 4; i++) {
        pool->strides[i] = strides[i] < 0 ? 0 : strides[i];
    }
    const size_t h = height, ch = (h + 1) / 2;
    const size_t *s = nullptr;
    size_t st[4];
    for (size_t i = 0; i < 4; i++) st[i] = (size_t)pool->strides[i];
    s = st;
    switch (type) {
    case TWPixelBufferTypeARGB32:
    case TWPixelBufferTypeBGRA32:
    case TWPixelBufferTypeRGBA32:
    case TWPixelBufferTypeRGB24:
        // Strides are in bytes here, so one row of stride bytes each.
        pool->numberOfPlanes = 1;
        pool->planeSizes[0] = s[0] * h;
        break;
    case TWPixelBufferTypeYUY2:
        pool->numberOfPlanes = 1;
        pool->planeSizes[0] = s[0] * h;
        break;
    case TWPixelBufferTypeNV12:
    case TWPixelBufferTypeNV21:
        pool->numberOfPlanes = 2;
        pool->planeSizes[0] = s[0] * h;
        pool->planeSizes[1] = s[1] * ch;
        break;
    case TWPixelBufferTypeYUV420:
    case TWPixelBufferTypeYV12:
        pool->numberOfPlanes = 3;
        pool->planeSizes[0] = s[0] * h;
        pool->planeSizes[1] = s[1] * ch;
        pool->planeSizes[2] = s[2] * ch;
        break;
    default:
        pool->numberOfPlanes = 1;
        pool->planeSizes[0] = s[0] * h;
        break;
    }
    TWPixelBufferPoolRef done = Finish(pool);
    if (done == nullptr) {
        delete pool;
    }
    return done;
}

TWPixelBufferPoolRef TWPixelBufferPoolCreate(size_t count, TWPixelBufferType type, uint32_t width, uint32_t height) {
    int32_t strides[4] = {};
    const int32_t w = (int32_t)width;
    switch (type) {
    case TWPixelBufferTypeARGB32:
    case TWPixelBufferTypeBGRA32:
    case TWPixelBufferTypeRGBA32:
        strides[0] = 4 * (w + 64);
        break;
    case TWPixelBufferTypeRGB24:
        strides[0] = 3 * (w + 64);
        break;
    case TWPixelBufferTypeYUY2:
        strides[0] = 4 * ((w + 1) / 2);
        break;
    case TWPixelBufferTypeNV12:
    case TWPixelBufferTypeNV21:
        strides[0] = strides[1] = w + 64;
        break;
    case TWPixelBufferTypeYUV420:
    case TWPixelBufferTypeYV12:
        strides[0] = w + 64;
        strides[1] = strides[2] = (w + 64) / 2;
        break;
    default:
        strides[0] = w + 64;
        break;
    }
    return TWPixelBufferPoolCreateWithStrides(count, type, width, height, strides);
}

static TWPixelBufferPoolRef CreateUnallocated(size_t count, bool preserved) {
    auto *pool = new (std::nothrow) _TWPixelBufferPool();
    if (pool == nullptr) {
        return nullptr;
    }
    pool->count = count;
    pool->empty = !preserved;
    pool->preserved = preserved;
    TWPixelBufferPoolRef done = Finish(pool);
    if (done == nullptr) {
        delete pool;
    }
    return done;
}

TWPixelBufferPoolRef TWPixelBufferPoolCreateEmpty(size_t count) { return CreateUnallocated(count, false); }
TWPixelBufferPoolRef TWPixelBufferPoolCreatePreserved(size_t count) { return CreateUnallocated(count, true); }

TWPixelBufferRef TWPixelBufferPoolGetPixelBuffer(TWPixelBufferPoolRef pool) {
    if (pool == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(pool->mutex);
    const size_t n = pool->buffers.size();
    if (n == 0) {
        return nullptr;
    }
    const size_t start = pool->cursor % n;
    for (size_t i = 0; i < n; i++) {
        const size_t slot = (start + i) % n;
        TWPixelBufferRef buffer = pool->buffers[slot];
        if (TWPixelBufferRetainCount(buffer) == 1) {
            TWPixelBufferRetain(buffer);
            pool->cursor = (uint32_t)((slot + 1) % n);
            return buffer;
        }
    }
    pool->cursor = (uint32_t)((start + 1) % n);
    return nullptr;
}

void TWPixelBufferPoolEach(TWPixelBufferPoolRef pool, TWPixelBufferPoolEachFunction function, void *userData) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (TWPixelBufferRef buffer : pool->buffers) {
        function(pool, buffer, userData);
    }
}

void TWPixelBufferPoolReplace(TWPixelBufferPoolRef pool, TWPixelBufferRef buffer) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (TWPixelBufferRef &slot : pool->buffers) {
        if (slot == buffer) {
            TWPixelBufferRef fresh = BuildBuffer(pool);
            if (fresh != nullptr) {
                slot = fresh;
            }
            return;
        }
    }
}

void TWPixelBufferPoolRefresh(TWPixelBufferPoolRef pool) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    FreeAll(pool);
    BuildAll(pool);
}

void TWPixelBufferPoolDestroy(TWPixelBufferPoolRef pool) {
    if (pool == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        FreeAll(pool);
    }
    delete pool;
}
