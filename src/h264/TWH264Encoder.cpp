#include "h264/TWH264Encoder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "h264/TWCodecRegistryInternal.h"
#include "h264/TWH264Utilities.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";

struct _TWH264EncoderRegistration {
    TWH264EncoderType type = 0;
    bool isHardware = false;
    bool hasHardwareAndSoftware = false;
    TWH264EncoderIsDummyFunction isDummy = TWH264EncoderRegistrationDefaultIsDummyFunction;
    TWH264EncoderOpenFunction open = nullptr;
    TWH264EncoderEncodeFunction encode = nullptr;
    TWH264EncoderCloseFunction close = nullptr;
    TWH264EncoderSetQualityFunction setQuality = nullptr;
    TWH264EncoderForceSynchronousFunction forceSynchronous = nullptr;
};

using Registry = TWCodecRegistry<_TWH264EncoderRegistration>;

bool TWH264EncoderRegistrationDefaultIsDummyFunction(TWH264EncoderRef, TWPixelBufferRef, int32_t, int32_t) {
    return false;
}

TWH264EncoderRegistrationRef TWH264EncoderRegistrationCreate(TWH264EncoderType type) {
    return Registry::Shared().Create(type);
}

void TWH264EncoderRegistrationSetOpenFunction(TWH264EncoderRegistrationRef r, TWH264EncoderOpenFunction f) { r->open = f; }
void TWH264EncoderRegistrationSetEncodeFunction(TWH264EncoderRegistrationRef r, TWH264EncoderEncodeFunction f) {
    r->encode = f;
}
void TWH264EncoderRegistrationSetCloseFunction(TWH264EncoderRegistrationRef r, TWH264EncoderCloseFunction f) { r->close = f; }
void TWH264EncoderRegistrationSetSetQualityFunction(TWH264EncoderRegistrationRef r, TWH264EncoderSetQualityFunction f) {
    r->setQuality = f;
}
void TWH264EncoderRegistrationSetForceSynchronousFunction(TWH264EncoderRegistrationRef r,
                                                         TWH264EncoderForceSynchronousFunction f) {
    r->forceSynchronous = f;
}
void TWH264EncoderRegistrationSetIsDummyFunction(TWH264EncoderRegistrationRef r, TWH264EncoderIsDummyFunction f) {
    r->isDummy = f != nullptr ? f : TWH264EncoderRegistrationDefaultIsDummyFunction;
}
void TWH264EncoderRegistrationSetIsHardware(TWH264EncoderRegistrationRef r, bool isHardware) { r->isHardware = isHardware; }
void TWH264EncoderRegistrationSetHasHardwareAndSoftware(TWH264EncoderRegistrationRef r, bool both) {
    r->hasHardwareAndSoftware = both;
}

void TWH264EncoderRegistrationFree(TWH264EncoderRegistrationRef registration) { Registry::Free(registration); }

void TWH264EncoderRegistrationDestroy(TWH264EncoderRegistrationRef registration) {
    Registry::Shared().Destroy(registration);
}

void TWH264EncoderRegistrationDropAll(void) { Registry::Shared().DropAll(); }

const char *TWH264EncoderGetDescription(TWH264EncoderType type) {
    switch (type) {
    case 0: return "Unknown";
    case 1: return "Software";
    case 2: return "Video Toolbox";
    case 4: return "Windows Media Foundation (Legacy)";
    case 8: return "Chrome";
    case 32: return "Windows Media Foundation (Hardware)";
    case 64: return "Windows Media Foundation (Software)";
    case 128: return "Dummy";
    case 256: return "Intel Media SDK (Hardware)";
    default: return "The \"Someone Forgot To Fill The Description In\"";
    }
}

uint32_t TWH264EncoderGetAll(void) { return TWH264EncodersAll; }

float TWH264EncoderCalculateBitrate(float a, float b, float c, float d) {
    float pixels = a * b;
    if (pixels == 0.0f) {
        pixels = 307200.0f;
    }
    return pixels * c * d / 1000.0f;
}

int32_t TWH264EncoderBitrateForQuality(int32_t qualityLevel) {
    if (qualityLevel >= 1 && qualityLevel <= 6) {
        return 1000000 + 500000 * qualityLevel;
    }
    return 5000000;
}

int32_t TWH264EncoderOpen(uint32_t typeMask, int32_t fps, int32_t allowHardware, int32_t format, int32_t optimization,
                          int32_t option, float width, float height, float sessionWidth, float sessionHeight,
                          TWPixelBufferType inputPixelType, TWH264EncoderFrameCallback frameCallback,
                          TWH264EncoderExtraCallback extraCallback, int32_t qualityLevel, void *context,
                          TWH264EncoderRef *encoder) {
    if (encoder == nullptr) {
        return kTWH264EncoderNotAvailable;
    }
    *encoder = nullptr;
    auto *e = new (std::nothrow) _TWH264Encoder();
    if (e == nullptr) {
        return kTWH264EncoderFailedToInitialise;
    }
    e->format = format;
    e->inputPixelType = inputPixelType;
    e->width = width;
    e->height = height;
    e->sessionWidth = sessionWidth;
    e->sessionHeight = sessionHeight;
    e->fps = fps;
    e->optimization = optimization;
    e->option = option;
    e->qualityLevel = qualityLevel;
    e->allowHardware = allowHardware;
    e->frameCallback = frameCallback;
    e->extraCallback = extraCallback;
    e->context = context;

    const std::vector<_TWH264EncoderRegistration> candidates = Registry::Shared().Snapshot();
    int32_t result = kTWH264EncoderNotAvailable;
    for (const _TWH264EncoderRegistration &r : candidates) {
        if ((r.type & ~typeMask) != 0) {
            continue;
        }
        if (r.isHardware && !r.hasHardwareAndSoftware && allowHardware == 0) {
            continue;
        }
        if (r.open == nullptr) {
            continue;
        }
        TW_LOGD(kTag, "Attempting the %s Encoder", TWH264EncoderGetDescription(r.type));
        e->type = r.type;
        e->isDummy = r.isDummy;
        e->open = r.open;
        e->encode = r.encode;
        e->close = r.close;
        e->setQuality = r.setQuality;
        e->forceSynchronous = r.forceSynchronous;
        result = r.open(e);
        if (result == kTWH264EncoderOK) {
            TW_LOGD(kTag, "Using the %s Encoder", TWH264EncoderGetDescription(r.type));
            e->isOpen = true;
            *encoder = e;
            return kTWH264EncoderOK;
        }
    }
    free(e->extraData);
    delete e;
    return result;
}

int32_t TWH264EncoderEncode(TWH264EncoderRef encoder, TWPixelBufferRef buffer, void *frameContext) {
    if (encoder == nullptr || buffer == nullptr || encoder->encode == nullptr) {
        return kTWH264EncoderFrameRefused;
    }
    const int32_t result = encoder->encode(encoder, buffer, frameContext);
    encoder->frameCount++;
    return result;
}

int32_t TWH264EncoderForceKeyFrame(TWH264EncoderRef encoder) {
    if (encoder != nullptr) {
        encoder->forceKeyFrame.store(true);
    }
    return 0;
}

bool TWH264EncoderTakeForceKeyFrame(TWH264EncoderRef encoder) { return encoder->forceKeyFrame.exchange(false); }

int32_t TWH264EncoderForceSynchronous(TWH264EncoderRef encoder, bool synchronous) {
    if (encoder->forceSynchronous == nullptr) {
        TW_LOGE(kTag, "Encoder is expected to be able to force synchronous, but it does not. Unexpected behavior may occur!");
        return kTWH264EncoderNotAvailable;
    }
    return encoder->forceSynchronous(encoder, synchronous);
}

int32_t TWH264EncoderSetQuality(TWH264EncoderRef encoder, int32_t qualityLevel) {
    encoder->qualityLevel = qualityLevel;
    return encoder->setQuality != nullptr ? encoder->setQuality(encoder, qualityLevel) : 0;
}

bool TWH264EncoderIsDummy(TWH264EncoderRef encoder, TWPixelBufferRef buffer, int32_t frameIndex, int32_t flag) {
    return encoder->isDummy != nullptr && encoder->isDummy(encoder, buffer, frameIndex, flag);
}

int32_t TWH264EncoderClose(TWH264EncoderRef encoder) {
    if (encoder == nullptr) {
        return 0;
    }
    if (encoder->close != nullptr) {
        encoder->close(encoder);
    }
    free(encoder->extraData);
    delete encoder;
    return 0;
}

void TWH264EncoderGetExtraData(TWH264EncoderRef encoder, const uint8_t **avcC, uint64_t *length) {
    if (avcC) *avcC = encoder->extraData;
    if (length) *length = encoder->extraDataLength;
}

TWH264EncoderType TWH264EncoderGetType(TWH264EncoderRef encoder) { return encoder->type; }
int32_t TWH264EncoderGetFormat(TWH264EncoderRef encoder) { return encoder->format; }
TWPixelBufferType TWH264EncoderGetInputType(TWH264EncoderRef encoder) { return encoder->inputPixelType; }

// --- Bitstream helpers -----------------------------------------------------------

struct _TWH264BitstreamContext {
    int32_t parameterSetsSent = 0;
    std::vector<uint8_t> avcC;
    uint8_t *annexB = nullptr;
    uint64_t annexBLength = 0;
};

void TWH264BitstreamContextFree(TWH264BitstreamContextRef context) {
    if (context != nullptr) {
        free(context->annexB);
        delete context;
    }
}

void TWH264BitstreamContextResetParameterSets(TWH264BitstreamContextRef context) {
    if (context != nullptr) {
        context->parameterSetsSent = 0;
    }
}

int64_t TWH264EncoderNALUToAnnexB(uint8_t **data, uint64_t length, const uint8_t *avcC, uint64_t avcCLength,
                                  TWH264BitstreamContextRef *context) {
    if (data == nullptr || *data == nullptr) {
        return -1;
    }
    uint8_t *frame = *data;
    uint64_t at = 0;
    while (at < length) {
        // A length field needs 4 bytes: 1 to 3 trailing bytes are a bad length.
        if (length - at < 4) {
            TW_LOGE(kTag, "Oh no! Bad NAL length.");
            return -1;
        }
        const uint64_t n = (uint64_t)frame[at] << 24 | (uint64_t)frame[at + 1] << 16 | (uint64_t)frame[at + 2] << 8 |
                           frame[at + 3];
        if (n > length - at - 4) {
            TW_LOGE(kTag, "Oh no! Bad NAL length.");
            return -1;
        }
        frame[at] = 0;
        frame[at + 1] = 0;
        frame[at + 2] = 0;
        frame[at + 3] = 1;
        at += 4 + n;
    }
    if (context == nullptr) {
        return 0;
    }
    if (*context == nullptr) {
        if (avcC == nullptr || avcCLength == 0) {
            return 0;
        }
        *context = new (std::nothrow) _TWH264BitstreamContext();
        if (*context == nullptr) {
            return 0;
        }
        (*context)->avcC.assign(avcC, avcC + avcCLength);
    } else {
        TWH264BitstreamContextRef c = *context;
        if (avcC == nullptr || avcCLength == 0) {
            return 0;
        }
        const bool same = c->avcC.size() == avcCLength && memcmp(c->avcC.data(), avcC, avcCLength) == 0;
        if (same && c->parameterSetsSent) {
            return 0;
        }
        if (!same) {
            c->avcC.assign(avcC, avcC + avcCLength);
            c->parameterSetsSent = 0;
            free(c->annexB);
            c->annexB = nullptr;
            c->annexBLength = 0;
        }
    }
    TWH264BitstreamContextRef c = *context;
    if (c->annexB == nullptr) {
        size_t n = 0;
        if (!TWH264AvcCToAnnexB(c->avcC.data(), c->avcC.size(), &c->annexB, &n)) {
            TW_LOGW(kTag, "Cannot read the parameter sets of a %zu-byte avcC", c->avcC.size());
            c->annexB = nullptr;
            return 0;
        }
        c->annexBLength = n;
    }
    if (length >= c->annexBLength && memcmp(frame, c->annexB, c->annexBLength) == 0) {
        return 0;
    }
    auto *combined = static_cast<uint8_t *>(malloc(c->annexBLength + length));
    if (combined == nullptr) {
        TW_LOGE(kTag, "Out of memory putting the parameter sets in front of a frame");
        return 0;
    }
    memcpy(combined, c->annexB, c->annexBLength);
    if (length > 0) {
        memcpy(combined + c->annexBLength, frame, length);
    }
    c->parameterSetsSent = 1;
    *data = combined;
    return (int64_t)(c->annexBLength + length);
}

int64_t readGolumbFromData(const uint8_t *data, uint64_t length, uint64_t *byteOffset, uint32_t *bitOffset) {
    return TWH264ReadGolumbFromData(data, length, byteOffset, bitOffset);
}

bool TWH264EncoderPacketIsKeyframe(const uint8_t *data, uint32_t length) {
    const TWH264FrameType type = TWH264GetFrameTypeNALU(data, length);
    return type == TWH264FrameTypeI || type == TWH264FrameTypeIDR;
}

void TWH264EncoderAnnexBToAvcC(const uint8_t *data, uint64_t length, uint8_t **avcC, uint64_t *avcCLength) {
    if (data == nullptr || length < 4 || length > SIZE_MAX) {
        return;
    }
    uint8_t *out = nullptr;
    size_t n = 0;
    // Built from 4-byte start codes only; nothing when SPS or PPS is missing.
    if (data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) {
        return;
    }
    TWH264AnnexBToAvcC(data, (size_t)length, &out, &n);
    if (out != nullptr) {
        *avcC = out;
        *avcCLength = n;
    }
}

void TWH264EncoderAnnexBToNALU(uint8_t *data, uint64_t length) { TWH264AnnexBToNALU(data, (size_t)length); }

bool TWH264EncoderAvcCToAnnexB(const uint8_t *avcC, uint64_t length, uint8_t **out, uint64_t *outLength) {
    uint8_t *buffer = nullptr;
    size_t n = 0;
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsLength = 0, ppsLength = 0;
    if (!TWH264AvcCGetParameterSets(avcC, (size_t)length, &sps, &spsLength, &pps, &ppsLength) ||
        !TWH264AvcCToAnnexB(avcC, (size_t)length, &buffer, &n)) {
        return false;
    }
    *out = buffer;
    *outLength = n;
    return true;
}

uint64_t TWH264EncoderFindNextAnnexBStart(const uint8_t *data, uint64_t length, uint64_t from) {
    return TWH264FindNextAnnexBStart(data, (size_t)length, (size_t)from);
}
