#include "h264/TWH264Decoder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "h264/TWFFmpegUtilities.h"
#include "h264/TWCodecRegistryInternal.h"
#include "h264/TWDecoderRegistryInternal.h"
#include "h264/TWH264Utilities.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";
static const size_t kDecoderPoolSize = 16;

struct _TWH264DecoderRegistration : TWDecoderRegistration<_TWH264Decoder> {};

using Registry = TWCodecRegistry<_TWH264DecoderRegistration>;

static bool IsHardware(TWH264DecoderType type) { return (type & kTWH264DecoderSoftwareMask) == 0; }

TWH264DecoderRegistrationRef TWH264DecoderRegistrationCreate(TWH264DecoderType type) {
    return Registry::Shared().Create(type);
}

void TWH264DecoderRegistrationSetOpenFunction(TWH264DecoderRegistrationRef r, TWH264DecoderOpenFunction f) { r->open = f; }
void TWH264DecoderRegistrationSetDecodeFunction(TWH264DecoderRegistrationRef r, TWH264DecoderDecodeFunction f) {
    r->decode = f;
}
void TWH264DecoderRegistrationSetFlushFunction(TWH264DecoderRegistrationRef r, TWH264DecoderFlushFunction f) {
    r->flush = f;
}
void TWH264DecoderRegistrationSetCloseFunction(TWH264DecoderRegistrationRef r, TWH264DecoderCloseFunction f) {
    r->close = f;
}
void TWH264DecoderRegistrationSetDescription(TWH264DecoderRegistrationRef r, const char *description) {
    r->description = description != nullptr ? description : "Unknown";
}
void TWH264DecoderRegistrationSetNoPool(TWH264DecoderRegistrationRef r, bool noPool) { r->noPool = noPool; }

void TWH264DecoderRegistrationFree(TWH264DecoderRegistrationRef registration) { Registry::Free(registration); }

void TWH264DecoderRegistrationDestroy(TWH264DecoderRegistrationRef registration) {
    Registry::Shared().Destroy(registration);
}

void TWH264DecoderRegistrationDropAll(void) { Registry::Shared().DropAll(); }

static int32_t DetectInputFormat(const uint8_t *data, uint64_t length) {
    if (length < 3 || data[0] != 0) {
        TW_LOGD(kTag, "H.264 format is NALU");
        return kTWH264FormatNALU;
    }
    if (data[1] == 0 && data[2] == 1) {
        TW_LOGD(kTag, "H.264 format is AnnexB of length 3");
        return kTWH264FormatAnnexB;
    }
    if (length >= 4 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        TW_LOGD(kTag, "H.264 format is AnnexB of length 4");
        return kTWH264FormatAnnexB;
    }
    TW_LOGD(kTag, "H.264 format is NALU");
    return kTWH264FormatNALU;
}

static void CloseBackEnd(TWH264DecoderRef d, bool reopening) {
    if (!d->isOpen) {
        return;
    }
    if (d->close != nullptr) {
        const int32_t result = d->close(d);
        if (result != 0 && reopening) {
            TW_LOGW(kTag, "Decoder Closure during Reopen was not Successful!");
        }
    }
    d->backEnd = nullptr;
    if (IsHardware(d->type)) {
        TWFFmpegDecrementHardwareCodecUsageCounterValue();
    }
    d->isOpen = false;
}

static void FreeDecoder(TWH264DecoderRef d) {
    TWPixelBufferPoolDestroy(d->pool);
    free(d->extraData);
    delete d;
}

int32_t TWH264DecoderReopen(TWH264DecoderRef *decoder, const uint8_t *extraData, uint64_t extraDataLength) {
    if (decoder == nullptr || *decoder == nullptr) {
        return kTWH264DecoderNotAvailable;
    }
    TWH264DecoderRef d = *decoder;
    CloseBackEnd(d, true);

    free(d->extraData);
    d->extraData = nullptr;
    d->extraDataLength = 0;
    if (extraData != nullptr && extraDataLength > 0) {
        d->extraData = static_cast<uint8_t *>(malloc(extraDataLength));
        if (d->extraData == nullptr) {
            TW_LOGE(kTag, "Out of memory copying %llu bytes of decoder extra data", (unsigned long long)extraDataLength);
            FreeDecoder(d);
            *decoder = nullptr;
            return kTWH264DecoderFailedToInitialise;
        }
        memcpy(d->extraData, extraData, extraDataLength);
        d->extraDataLength = extraDataLength;
    }
    if (d->inputFormat == kTWH264FormatDetect) {
        d->inputFormat = DetectInputFormat(d->extraData, d->extraDataLength);
    }

    const std::vector<_TWH264DecoderRegistration> candidates = Registry::Shared().Snapshot();
    const _TWH264DecoderRegistration *chosen = nullptr;
    const int32_t result =
        TWDecoderOpenFirstBackEnd(candidates, d, kTWH264DecoderSoftwareMask, "H.264", &chosen);
    if (result == kTWH264DecoderOK && !chosen->noPool && d->pool == nullptr) {
        d->pool = TWPixelBufferPoolCreate(kDecoderPoolSize, d->outputPixelType, (uint32_t)d->outputWidth,
                                          (uint32_t)d->outputHeight);
    }
    if (!d->isOpen) {
        d->close = nullptr;
        d->decode = nullptr;
        d->flush = nullptr;
        FreeDecoder(d);
        *decoder = nullptr;
        return result;
    }
    return kTWH264DecoderOK;
}

int32_t TWH264DecoderOpenWithInputFormat(int32_t inputFormat, uint32_t typeMask, int32_t width, int32_t height,
                                         const uint8_t *extraData, uint64_t extraDataLength,
                                         TWPixelBufferType outputPixelType, TWH264DecoderFrameCallback frameCallback,
                                         void *context, TWH264DecoderRef *decoder) {
    if (decoder == nullptr) {
        return kTWH264DecoderNotAvailable;
    }
    *decoder = nullptr;
    auto *d = new (std::nothrow) _TWH264Decoder();
    if (d == nullptr) {
        return kTWH264DecoderFailedToInitialise;
    }
    d->description = "Unknown";
    d->typeMask = typeMask;
    d->inputFormat = inputFormat;
    d->width = d->outputWidth = width;
    d->height = d->outputHeight = height;
    d->outputPixelType = outputPixelType;
    d->frameCallback = frameCallback;
    d->context = context;
    TWH264DecoderRef opened = d;
    const int32_t result = TWH264DecoderReopen(&opened, extraData, extraDataLength);
    *decoder = opened;
    return result;
}

int32_t TWH264DecoderOpen(uint32_t typeMask, int32_t width, int32_t height, const uint8_t *extraData,
                          uint64_t extraDataLength, TWPixelBufferType outputPixelType,
                          TWH264DecoderFrameCallback frameCallback, void *context, TWH264DecoderRef *decoder) {
    return TWH264DecoderOpenWithInputFormat(kTWH264FormatDetect, typeMask, width, height, extraData, extraDataLength,
                                            outputPixelType, frameCallback, context, decoder);
}

int32_t TWH264DecoderDecode(TWH264DecoderRef decoder, const uint8_t *data, uint64_t length, int64_t dts, int64_t pts,
                            int64_t duration, void *frameContext) {
    return TWDecoderDecodeFrame(decoder, kTWH264DecoderFrameRefused, data, length, dts, pts, duration, frameContext);
}

int32_t TWH264DecoderFlush(TWH264DecoderRef decoder) {
    return TWDecoderFlushBackEnd(decoder, kTWH264DecoderNoFlushFunction);
}

int32_t TWH264DecoderClose(TWH264DecoderRef decoder) {
    if (decoder == nullptr) {
        return 0;
    }
    int32_t result = 0;
    if (decoder->isOpen && decoder->close != nullptr) {
        result = decoder->close(decoder);
    }
    if (decoder->isOpen && IsHardware(decoder->type)) {
        TWFFmpegDecrementHardwareCodecUsageCounterValue();
    }
    FreeDecoder(decoder);
    return result;
}

void TWH264DecoderRebuildPixelBufferPool(TWH264DecoderRef decoder, TWPixelBufferType type, uint32_t width,
                                         uint32_t height, const int32_t strides[4]) {
    if (decoder == nullptr) {
        return;
    }
    TWPixelBufferPoolDestroy(decoder->pool);
    decoder->pool = TWPixelBufferPoolCreateWithStrides(kDecoderPoolSize, type, width, height, strides);
}

void TWH264DecoderSetInputFormat(TWH264DecoderRef decoder, int32_t inputFormat) { decoder->inputFormat = inputFormat; }
int32_t TWH264DecoderGetInputFormat(TWH264DecoderRef decoder) { return decoder->inputFormat; }
int32_t TWH264DecoderGetFormat(TWH264DecoderRef decoder) { return decoder->format; }
TWH264DecoderType TWH264DecoderGetType(TWH264DecoderRef decoder) { return decoder->type; }
const char *TWH264DecoderGetDescription(TWH264DecoderRef decoder) { return decoder->description; }
bool TWH264DecoderIsDummy(TWH264DecoderRef decoder) { return decoder->isDummy; }

void TWH264DecoderGetExtraData(TWH264DecoderRef decoder, const uint8_t **data, uint64_t *length) {
    if (data) *data = decoder->extraData;
    if (length) *length = decoder->extraDataLength;
}
