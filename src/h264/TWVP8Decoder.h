// TWVP8Decoder: the registry of VP8 decoder back ends, built like the H.264
// decoder registry. No VP8 back end is registered in this program, so opening
// answers "not available".
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/TWPixelBuffer.h"
#include "h264/TWPixelBufferPool.h"

typedef uint32_t TWVP8DecoderType;
// Types with a bit in this mask decode in software; all others are hardware.
#define kTWVP8DecoderSoftwareMask 0x3u

typedef struct _TWVP8Decoder *TWVP8DecoderRef;
typedef struct _TWVP8DecoderRegistration *TWVP8DecoderRegistrationRef;

typedef void (*TWVP8DecoderFrameCallback)(TWVP8DecoderRef decoder, int32_t status, TWPixelBufferRef pixelBuffer,
                                          void *frameContext, void *context);
typedef int32_t (*TWVP8DecoderOpenFunction)(TWVP8DecoderRef decoder);
typedef int32_t (*TWVP8DecoderDecodeFunction)(TWVP8DecoderRef decoder, const uint8_t *data, uint64_t length,
                                              int64_t dts, int64_t pts, int64_t duration, void *frameContext);
typedef int32_t (*TWVP8DecoderFlushFunction)(TWVP8DecoderRef decoder);
typedef int32_t (*TWVP8DecoderCloseFunction)(TWVP8DecoderRef decoder);

struct _TWVP8Decoder {
    TWVP8DecoderType type;
    uint32_t typeMask;
    const char *description;
    int32_t width, height;
    int32_t outputWidth, outputHeight;
    TWPixelBufferType outputPixelType;
    TWPixelBufferPoolRef pool;
    void *backEnd;
    void *context;
    TWVP8DecoderFrameCallback frameCallback;
    uint64_t frameCount;
    bool isOpen, isDummy;
    TWVP8DecoderCloseFunction close;
    TWVP8DecoderDecodeFunction decode;
    TWVP8DecoderFlushFunction flush;
    TWVP8DecoderOpenFunction open;
};

TWVP8DecoderRegistrationRef TWVP8DecoderRegistrationCreate(TWVP8DecoderType type);
void TWVP8DecoderRegistrationSetOpenFunction(TWVP8DecoderRegistrationRef registration, TWVP8DecoderOpenFunction f);
void TWVP8DecoderRegistrationSetDecodeFunction(TWVP8DecoderRegistrationRef registration, TWVP8DecoderDecodeFunction f);
void TWVP8DecoderRegistrationSetFlushFunction(TWVP8DecoderRegistrationRef registration, TWVP8DecoderFlushFunction f);
void TWVP8DecoderRegistrationSetCloseFunction(TWVP8DecoderRegistrationRef registration, TWVP8DecoderCloseFunction f);
void TWVP8DecoderRegistrationSetDescription(TWVP8DecoderRegistrationRef registration, const char *description);
void TWVP8DecoderRegistrationSetNoPool(TWVP8DecoderRegistrationRef registration, bool noPool);
void TWVP8DecoderRegistrationDropAll(void);
void TWVP8DecoderRegistrationDestroy(TWVP8DecoderRegistrationRef registration);
void TWVP8DecoderRegistrationFree(TWVP8DecoderRegistrationRef registration);

// 0 with a decoder owned by the caller; else the last back end's code (1 when
// none was tried) and a NULL decoder.
int32_t TWVP8DecoderOpen(uint32_t typeMask, int32_t width, int32_t height, TWPixelBufferType outputPixelType,
                         TWVP8DecoderFrameCallback frameCallback, void *context, TWVP8DecoderRef *decoder);
int32_t TWVP8DecoderDecode(TWVP8DecoderRef decoder, const uint8_t *data, uint64_t length, int64_t dts, int64_t pts,
                           int64_t duration, void *frameContext);
int32_t TWVP8DecoderFlush(TWVP8DecoderRef decoder);
int32_t TWVP8DecoderClose(TWVP8DecoderRef decoder);
void TWVP8DecoderRebuildPixelBufferPool(TWVP8DecoderRef decoder, TWPixelBufferType type, uint32_t width,
                                        uint32_t height, const int32_t strides[4]);
TWVP8DecoderType TWVP8DecoderGetType(TWVP8DecoderRef decoder);
const char *TWVP8DecoderGetDescription(TWVP8DecoderRef decoder);
bool TWVP8DecoderIsDummy(TWVP8DecoderRef decoder);
