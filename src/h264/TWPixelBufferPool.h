// TWPixelBufferPool: a fixed set of retained buffers of one geometry. The pool
// holds the first reference of each; a buffer is free when its count is 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/TWPixelBuffer.h"

typedef struct _TWPixelBufferPool *TWPixelBufferPoolRef;
typedef void (*TWPixelBufferPoolEachFunction)(TWPixelBufferPoolRef pool, TWPixelBufferRef buffer, void *userData);

TWPixelBufferPoolRef TWPixelBufferPoolCreate(size_t count, TWPixelBufferType type, uint32_t width, uint32_t height);
TWPixelBufferPoolRef TWPixelBufferPoolCreateWithStrides(size_t count, TWPixelBufferType type, uint32_t width,
                                                        uint32_t height, const int32_t strides[4]);
TWPixelBufferPoolRef TWPixelBufferPoolCreateEmpty(size_t count);
TWPixelBufferPoolRef TWPixelBufferPoolCreatePreserved(size_t count);
// A free buffer retained for the caller, or NULL when every buffer is held.
TWPixelBufferRef TWPixelBufferPoolGetPixelBuffer(TWPixelBufferPoolRef pool);
void TWPixelBufferPoolEach(TWPixelBufferPoolRef pool, TWPixelBufferPoolEachFunction function, void *userData);
// The slot holding `buffer` gets a new buffer; the pool's reference to the old
// one passes to the caller.
void TWPixelBufferPoolReplace(TWPixelBufferPoolRef pool, TWPixelBufferRef buffer);
void TWPixelBufferPoolRefresh(TWPixelBufferPoolRef pool);
void TWPixelBufferPoolDestroy(TWPixelBufferPoolRef pool);
