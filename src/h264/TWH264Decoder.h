// TWH264Decoder: a registry of H.264 decoder back ends. Opening tries the
// registered back ends in registration order within the caller's type mask
// and keeps the first that opens; hardware back ends are counted against the
// process-wide limit of open hardware codecs (see TWFFmpegUtilities.h).
// Decoded pictures come back through the frame callback as TWPixelBuffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/TWPixelBuffer.h"
#include "h264/TWPixelBufferPool.h"

typedef uint32_t TWH264DecoderType;
enum : uint32_t {
    kTWH264DecoderTypeNone = 0,
    kTWH264DecoderTypeFFmpeg = 1,
    kTWH264DecoderTypeVDA = 16,
    kTWH264DecoderTypeVideoToolbox = 32,
};
#define TWH264DecodersAll 0xFFFFFFFFu
// Types with a bit in this mask decode in software; all others are hardware.
#define kTWH264DecoderSoftwareMask 0x45u

// Result codes (shared with the encoder registry).
enum : int32_t {
    kTWH264DecoderOK = 0,
    kTWH264DecoderNotAvailable = 1,
    kTWH264DecoderFailedToInitialise = 2,
    kTWH264DecoderFrameRefused = 3,
    kTWH264DecoderNoFreeOutputBuffer = 4,
    kTWH264DecoderNoFlushFunction = 5,
};

typedef struct _TWH264Decoder *TWH264DecoderRef;
typedef struct _TWH264DecoderRegistration *TWH264DecoderRegistrationRef;

// status 0: pixelBuffer is lent for the call (retain it to keep it);
// status 3 (not decodable) or 4 (no free output buffer): pixelBuffer is NULL.
typedef void (*TWH264DecoderFrameCallback)(TWH264DecoderRef decoder, int32_t status, TWPixelBufferRef pixelBuffer,
                                           void *frameContext, void *context);

typedef int32_t (*TWH264DecoderOpenFunction)(TWH264DecoderRef decoder);
typedef int32_t (*TWH264DecoderDecodeFunction)(TWH264DecoderRef decoder, const uint8_t *data, uint64_t length,
                                               int64_t dts, int64_t pts, int64_t duration, void *frameContext);
typedef int32_t (*TWH264DecoderFlushFunction)(TWH264DecoderRef decoder);
typedef int32_t (*TWH264DecoderCloseFunction)(TWH264DecoderRef decoder);

// The decoder record. Back ends read the caller's values, keep their state in
// backEnd and may make the pool themselves (registrations with noPool).
struct _TWH264Decoder {
    TWH264DecoderType type;
    int32_t format;
    uint32_t typeMask;
    const char *description;
    int32_t width, height;
    int32_t outputWidth, outputHeight;
    TWPixelBufferType outputPixelType;
    TWPixelBufferPoolRef pool;
    int32_t inputFormat;  // kTWH264FormatNALU, kTWH264FormatAnnexB or kTWH264FormatDetect
    uint8_t *extraData;   // malloc'ed copy of the caller's avcC or Annex B parameter sets
    uint64_t extraDataLength;
    void *backEnd;
    void *context;
    TWH264DecoderFrameCallback frameCallback;
    uint64_t frameCount;
    bool isOpen, isDummy;
    TWH264DecoderCloseFunction close;
    TWH264DecoderDecodeFunction decode;
    TWH264DecoderFlushFunction flush;
    TWH264DecoderOpenFunction open;
};

// Registration.
TWH264DecoderRegistrationRef TWH264DecoderRegistrationCreate(TWH264DecoderType type);
void TWH264DecoderRegistrationSetOpenFunction(TWH264DecoderRegistrationRef registration, TWH264DecoderOpenFunction f);
void TWH264DecoderRegistrationSetDecodeFunction(TWH264DecoderRegistrationRef registration,
                                                TWH264DecoderDecodeFunction f);
void TWH264DecoderRegistrationSetFlushFunction(TWH264DecoderRegistrationRef registration, TWH264DecoderFlushFunction f);
void TWH264DecoderRegistrationSetCloseFunction(TWH264DecoderRegistrationRef registration, TWH264DecoderCloseFunction f);
// The name shown in the log lines ("Unknown" until set; the text is copied).
void TWH264DecoderRegistrationSetDescription(TWH264DecoderRegistrationRef registration, const char *description);
// The back end makes its own output pool: Open makes none for it.
void TWH264DecoderRegistrationSetNoPool(TWH264DecoderRegistrationRef registration, bool noPool);
void TWH264DecoderRegistrationDropAll(void);
void TWH264DecoderRegistrationDestroy(TWH264DecoderRegistrationRef registration);
void TWH264DecoderRegistrationFree(TWH264DecoderRegistrationRef registration);

// Decoder.
int32_t TWH264DecoderOpen(uint32_t typeMask, int32_t width, int32_t height, const uint8_t *extraData,
                          uint64_t extraDataLength, TWPixelBufferType outputPixelType,
                          TWH264DecoderFrameCallback frameCallback, void *context, TWH264DecoderRef *decoder);
int32_t TWH264DecoderOpenWithInputFormat(int32_t inputFormat, uint32_t typeMask, int32_t width, int32_t height,
                                         const uint8_t *extraData, uint64_t extraDataLength,
                                         TWPixelBufferType outputPixelType, TWH264DecoderFrameCallback frameCallback,
                                         void *context, TWH264DecoderRef *decoder);
// Closes the open back end and opens again with new extra data; on failure the
// decoder is freed and *decoder becomes NULL.
int32_t TWH264DecoderReopen(TWH264DecoderRef *decoder, const uint8_t *extraData, uint64_t extraDataLength);
int32_t TWH264DecoderDecode(TWH264DecoderRef decoder, const uint8_t *data, uint64_t length, int64_t dts, int64_t pts,
                            int64_t duration, void *frameContext);
int32_t TWH264DecoderFlush(TWH264DecoderRef decoder);
int32_t TWH264DecoderClose(TWH264DecoderRef decoder);
void TWH264DecoderRebuildPixelBufferPool(TWH264DecoderRef decoder, TWPixelBufferType type, uint32_t width,
                                         uint32_t height, const int32_t strides[4]);
void TWH264DecoderSetInputFormat(TWH264DecoderRef decoder, int32_t inputFormat);
int32_t TWH264DecoderGetInputFormat(TWH264DecoderRef decoder);
int32_t TWH264DecoderGetFormat(TWH264DecoderRef decoder);
TWH264DecoderType TWH264DecoderGetType(TWH264DecoderRef decoder);
const char *TWH264DecoderGetDescription(TWH264DecoderRef decoder);
bool TWH264DecoderIsDummy(TWH264DecoderRef decoder);
void TWH264DecoderGetExtraData(TWH264DecoderRef decoder, const uint8_t **data, uint64_t *length);
