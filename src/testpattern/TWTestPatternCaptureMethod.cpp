#include "testpattern/TWTestPatternCaptureMethod.h"

#include <new>

#include "h264/TWPixelBufferPool.h"
#include "testpattern/TWTestPatternGeneratorInternal.h"
#include "twfoundation/TWString.h"

namespace {

// Frames are drawn into a pool of buffers that the pipeline hands back, so
// none is allocated per frame; only when the pipeline holds all of them does
// a frame get a buffer of its own.
constexpr size_t kPoolSize = 8;

struct TestPatternSource {
    TWTestPatternGenerator *generator = nullptr;
    TWPixelBufferPoolRef pool = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

TestPatternSource *SourceOf(MVCaptureMethod *method) { return static_cast<TestPatternSource *>(method->context); }

TWPixelBufferRef CaptureImage(MVCaptureMethod *method) {
    TestPatternSource *source = SourceOf(method);
    const double fps = method->fps.load();
    TWPixelBufferRef buffer = TWPixelBufferPoolGetPixelBuffer(source->pool);
    if (buffer != nullptr) {
        if (TWTestPatternGeneratorDrawIntoPixelBuffer(source->generator, buffer, fps)) {
            return buffer;
        }
        TWPixelBufferRelease(buffer);
    }
    return TWTestPatternGeneratorGetPixelBuffer(source->generator, fps);
}

void CloseImage(MVCaptureMethod *, TWPixelBufferRef buffer) { TWPixelBufferRelease(buffer); }

mv_size GetContentSize(MVCaptureMethod *method) {
    const TestPatternSource *source = SourceOf(method);
    return mv_size{(float)source->width, (float)source->height};
}

bool GetHandlesOutputScaling(MVCaptureMethod *) { return false; }

// The test pattern has no platform settings: they are taken and dropped.
void InfoDidChange(MVCaptureMethod *, TWObject *info) { TWObjectRelease(info); }

}  // namespace

MVCaptureMethod *TWTestPatternCaptureMethodCreate(int32_t width, int32_t height, int32_t pattern,
                                                  int32_t borderStyle) {
    auto *source = new (std::nothrow) TestPatternSource();
    if (source == nullptr) {
        return nullptr;
    }
    source->generator = TWTestPatternGeneratorCreate(width, height, pattern, borderStyle);
    if (source->generator != nullptr) {
        const int32_t strides[4] = {width * 4, 0, 0, 0};
        source->pool = TWPixelBufferPoolCreateWithStrides(kPoolSize, TWPixelBufferTypeRGBA32, (uint32_t)width,
                                                          (uint32_t)height, strides);
    }
    MVCaptureMethod *method = source->pool != nullptr ? MVCaptureMethodCreate() : nullptr;
    if (method == nullptr) {
        TWPixelBufferPoolDestroy(source->pool);
        TWTestPatternGeneratorDestroy(&source->generator);
        delete source;
        return nullptr;
    }
    source->width = width;
    source->height = height;
    method->name = TWStringWithCString("TESTPATTERN", 11);
    method->captureType.store(TWCaptureTestPattern);
    method->pixelType = TWPixelBufferTypeRGBA32;
    method->context = source;
    method->infoDidChange = InfoDidChange;
    method->captureImage = CaptureImage;
    method->closeImage = CloseImage;
    method->getContentSize = GetContentSize;
    method->getHandlesOutputScaling = GetHandlesOutputScaling;
    return method;
}

void TWTestPatternCaptureMethodDestroy(MVCaptureMethod *method) {
    if (method == nullptr) {
        return;
    }
    TestPatternSource *source = SourceOf(method);
    if (source != nullptr) {
        TWPixelBufferPoolDestroy(source->pool);
        TWTestPatternGeneratorDestroy(&source->generator);
        delete source;
    }
    MVCaptureMethodDestroy(method);
}

TWTestPatternGenerator *TWTestPatternCaptureMethodGetGenerator(MVCaptureMethod *method) {
    return method != nullptr && method->context != nullptr ? SourceOf(method)->generator : nullptr;
}
