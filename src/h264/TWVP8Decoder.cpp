#include "h264/TWVP8Decoder.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "h264/TWCodecRegistryInternal.h"
#include "h264/TWDecoderRegistryInternal.h"
#include "h264/TWFFmpegUtilities.h"
#include "twfoundation/logger/TWLog.h"

static const size_t kVP8PoolSize = 10;

struct _TWVP8DecoderRegistration : TWDecoderRegistration<_TWVP8Decoder> {};

using Registry = TWCodecRegistry<_TWVP8DecoderRegistration>;

static bool IsHardware(TWVP8DecoderType type) { return (type & kTWVP8DecoderSoftwareMask) == 0; }

TWVP8DecoderRegistrationRef TWVP8DecoderRegistrationCreate(TWVP8DecoderType type) {
    return Registry::Shared().Create(type);
}

void TWVP8DecoderRegistrationSetOpenFunction(TWVP8DecoderRegistrationRef r, TWVP8DecoderOpenFunction f) { r->open = f; }
void TWVP8DecoderRegistrationSetDecodeFunction(TWVP8DecoderRegistrationRef r, TWVP8DecoderDecodeFunction f) {
    r->decode = f;
}
void TWVP8DecoderRegistrationSetFlushFunction(TWVP8DecoderRegistrationRef r, TWVP8DecoderFlushFunction f) { r->flush = f; }
void TWVP8DecoderRegistrationSetCloseFunction(TWVP8DecoderRegistrationRef r, TWVP8DecoderCloseFunction f) { r->close = f; }
void TWVP8DecoderRegistrationSetDescription(TWVP8DecoderRegistrationRef r, const char *description) {
    r->description = description != nullptr ? description : "Unknown";
}
void TWVP8DecoderRegistrationSetNoPool(TWVP8DecoderRegistrationRef r, bool noPool) { r->noPool = noPool; }
void TWVP8DecoderRegistrationFree(TWVP8DecoderRegistrationRef registration) { Registry::Free(registration); }

void TWVP8DecoderRegistrationDestroy(TWVP8DecoderRegistrationRef registration) {
    Registry::Shared().Destroy(registration);
}

void TWVP8DecoderRegistrationDropAll(void) { Registry::Shared().DropAll(); }

int32_t TWVP8DecoderOpen(uint32_t typeMask, int32_t width, int32_t height, TWPixelBufferType outputPixelType,
                         TWVP8DecoderFrameCallback frameCallback, void *context, TWVP8DecoderRef *decoder) {
    if (decoder == nullptr) {
        return 1;
    }
    *decoder = nullptr;
    const std::vector<_TWVP8DecoderRegistration> candidates = Registry::Shared().Snapshot();
    auto *d = new (std::nothrow) _TWVP8Decoder();
    if (d == nullptr) {
        return 2;
    }
    d->description = "Unknown";
    d->typeMask = typeMask;
    d->width = d->outputWidth = width;
    d->height = d->outputHeight = height;
    d->outputPixelType = outputPixelType;
    d->frameCallback = frameCallback;
    d->context = context;
    const _TWVP8DecoderRegistration *chosen = nullptr;
    const int32_t result = TWDecoderOpenFirstBackEnd(candidates, d, kTWVP8DecoderSoftwareMask, "VP8", &chosen);
    if (result == 0) {
        if (!chosen->noPool) {
            d->pool = TWPixelBufferPoolCreate(kVP8PoolSize, outputPixelType, (uint32_t)width, (uint32_t)height);
        }
        *decoder = d;
        return 0;
    }
    delete d;
    return result;
}

int32_t TWVP8DecoderDecode(TWVP8DecoderRef decoder, const uint8_t *data, uint64_t length, int64_t dts, int64_t pts,
                           int64_t duration, void *frameContext) {
    return TWDecoderDecodeFrame(decoder, 3, data, length, dts, pts, duration, frameContext);
}

int32_t TWVP8DecoderFlush(TWVP8DecoderRef decoder) { return TWDecoderFlushBackEnd(decoder, 5); }

int32_t TWVP8DecoderClose(TWVP8DecoderRef decoder) {
    if (decoder == nullptr) {
        return 0;
    }
    if (decoder->isOpen && decoder->close != nullptr) {
        decoder->close(decoder);
    }
    if (decoder->isOpen && IsHardware(decoder->type)) {
        TWFFmpegDecrementHardwareCodecUsageCounterValue();
    }
    TWPixelBufferPoolDestroy(decoder->pool);
    delete decoder;
    return 0;
}

void TWVP8DecoderRebuildPixelBufferPool(TWVP8DecoderRef decoder, TWPixelBufferType type, uint32_t width,
                                        uint32_t height, const int32_t strides[4]) {
    if (decoder == nullptr) {
        return;
    }
    TWPixelBufferPoolDestroy(decoder->pool);
    decoder->pool = TWPixelBufferPoolCreateWithStrides(kVP8PoolSize, type, width, height, strides);
}

TWVP8DecoderType TWVP8DecoderGetType(TWVP8DecoderRef decoder) { return decoder->type; }
const char *TWVP8DecoderGetDescription(TWVP8DecoderRef decoder) { return decoder->description; }
bool TWVP8DecoderIsDummy(TWVP8DecoderRef decoder) { return decoder->isDummy; }
