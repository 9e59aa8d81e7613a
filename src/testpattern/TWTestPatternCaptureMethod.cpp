#include "testpattern/TWTestPatternCaptureMethod.h"

#include <new>

#include "twfoundation/TWString.h"

namespace {

struct TestPatternSource {
    TWTestPatternGenerator *generator = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

TestPatternSource *SourceOf(MVCaptureMethod *method) { return static_cast<TestPatternSource *>(method->context); }

TWPixelBufferRef CaptureImage(MVCaptureMethod *method) {
    return TWTestPatternGeneratorGetPixelBuffer(SourceOf(method)->generator, method->fps.load());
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
    MVCaptureMethod *method = source->generator != nullptr ? MVCaptureMethodCreate() : nullptr;
    if (method == nullptr) {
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
        TWTestPatternGeneratorDestroy(&source->generator);
        delete source;
    }
    MVCaptureMethodDestroy(method);
}

TWTestPatternGenerator *TWTestPatternCaptureMethodGetGenerator(MVCaptureMethod *method) {
    return method != nullptr && method->context != nullptr ? SourceOf(method)->generator : nullptr;
}
