// TWH264Encoder: a registry of H.264 encoder back ends. Opening tries the
// registered back ends in registration order within the caller's type mask
// and keeps the first that opens. Encoded frames come back through the frame
// callback as 4-byte big-endian length-prefixed NAL units with the stream's
// avcC.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "h264/TWPixelBuffer.h"

typedef uint32_t TWH264EncoderType;
enum : uint32_t {
    kTWH264EncoderTypeNone = 0,
    kTWH264EncoderTypeSoftware = 1,
    kTWH264EncoderTypeVideoToolbox = 2,
    kTWH264EncoderTypeWMFLegacy = 4,
    kTWH264EncoderTypeChrome = 8,
    kTWH264EncoderTypeWMFHardware = 32,
    kTWH264EncoderTypeWMFSoftware = 64,
    kTWH264EncoderTypeDummy = 128,
    kTWH264EncoderTypeIntelMediaSDK = 256,
};
#define TWH264EncodersAll 0xFFFFFFFFu

// Result codes of the registry.
typedef int32_t TWH264EncoderStatus;
enum : int32_t {
    kTWH264EncoderOK = 0,
    kTWH264EncoderNotAvailable = 1,
    kTWH264EncoderFailedToInitialise = 2,
    kTWH264EncoderFrameRefused = 3,
    kTWH264EncoderNoFreeOutputBuffer = 4,
    kTWH264EncoderNoFlushFunction = 5,
};

typedef int32_t TWH264EncoderExtra;

typedef struct _TWH264Encoder *TWH264EncoderRef;
typedef struct _TWH264EncoderRegistration *TWH264EncoderRegistrationRef;

typedef void (*TWH264EncoderFrameCallback)(TWH264EncoderRef encoder, TWH264EncoderStatus status, const uint8_t *avcC,
                                           uint64_t avcCLength, const uint8_t *data, uint64_t dataLength, uint64_t pts,
                                           uint64_t dts, void *context);
typedef bool (*TWH264EncoderExtraCallback)(TWH264EncoderExtra kind, void **out, void *context);

// Back-end functions.
typedef int32_t (*TWH264EncoderOpenFunction)(TWH264EncoderRef encoder);
typedef int32_t (*TWH264EncoderEncodeFunction)(TWH264EncoderRef encoder, TWPixelBufferRef buffer, void *frameContext);
typedef int32_t (*TWH264EncoderCloseFunction)(TWH264EncoderRef encoder);
typedef int32_t (*TWH264EncoderSetQualityFunction)(TWH264EncoderRef encoder, int32_t qualityLevel);
typedef int32_t (*TWH264EncoderForceSynchronousFunction)(TWH264EncoderRef encoder, bool synchronous);
typedef bool (*TWH264EncoderIsDummyFunction)(TWH264EncoderRef encoder, TWPixelBufferRef buffer, int32_t frameIndex,
                                             int32_t flag);

// The encoder record. Back ends read the caller's values and set extraData and
// backEnd; everyone else goes through the functions below.
struct _TWH264Encoder {
    TWH264EncoderType type;
    int32_t format;
    TWPixelBufferType inputPixelType;
    float width, height;
    float sessionWidth, sessionHeight;
    int32_t fps;
    int32_t optimization;
    int32_t option;
    int32_t qualityLevel;
    int32_t allowHardware;
    uint8_t *extraData;  // malloc'ed avcC
    uint64_t extraDataLength;
    void *backEnd;
    TWH264EncoderFrameCallback frameCallback;
    void *context;
    bool isOpen;
    uint64_t frameCount;
    std::atomic<bool> forceKeyFrame;  // set from any thread; back ends use TWH264EncoderTakeForceKeyFrame
    TWH264EncoderIsDummyFunction isDummy;
    TWH264EncoderCloseFunction close;
    TWH264EncoderEncodeFunction encode;
    TWH264EncoderOpenFunction open;
    TWH264EncoderSetQualityFunction setQuality;
    TWH264EncoderForceSynchronousFunction forceSynchronous;
    TWH264EncoderExtraCallback extraCallback;
};

// Registration.
TWH264EncoderRegistrationRef TWH264EncoderRegistrationCreate(TWH264EncoderType type);
void TWH264EncoderRegistrationSetOpenFunction(TWH264EncoderRegistrationRef registration, TWH264EncoderOpenFunction f);
void TWH264EncoderRegistrationSetEncodeFunction(TWH264EncoderRegistrationRef registration,
                                                TWH264EncoderEncodeFunction f);
void TWH264EncoderRegistrationSetCloseFunction(TWH264EncoderRegistrationRef registration, TWH264EncoderCloseFunction f);
void TWH264EncoderRegistrationSetSetQualityFunction(TWH264EncoderRegistrationRef registration,
                                                    TWH264EncoderSetQualityFunction f);
void TWH264EncoderRegistrationSetForceSynchronousFunction(TWH264EncoderRegistrationRef registration,
                                                         TWH264EncoderForceSynchronousFunction f);
void TWH264EncoderRegistrationSetIsDummyFunction(TWH264EncoderRegistrationRef registration,
                                                 TWH264EncoderIsDummyFunction f);
void TWH264EncoderRegistrationSetIsHardware(TWH264EncoderRegistrationRef registration, bool isHardware);
void TWH264EncoderRegistrationSetHasHardwareAndSoftware(TWH264EncoderRegistrationRef registration, bool both);
void TWH264EncoderRegistrationDropAll(void);
void TWH264EncoderRegistrationDestroy(TWH264EncoderRegistrationRef registration);
void TWH264EncoderRegistrationFree(TWH264EncoderRegistrationRef registration);
bool TWH264EncoderRegistrationDefaultIsDummyFunction(TWH264EncoderRef encoder, TWPixelBufferRef buffer,
                                                     int32_t frameIndex, int32_t flag);

// Encoder.
int32_t TWH264EncoderOpen(uint32_t typeMask, int32_t fps, int32_t allowHardware, int32_t format, int32_t optimization,
                          int32_t option, float width, float height, float sessionWidth, float sessionHeight,
                          TWPixelBufferType inputPixelType, TWH264EncoderFrameCallback frameCallback,
                          TWH264EncoderExtraCallback extraCallback, int32_t qualityLevel, void *context,
                          TWH264EncoderRef *encoder);
int32_t TWH264EncoderEncode(TWH264EncoderRef encoder, TWPixelBufferRef buffer, void *frameContext);
int32_t TWH264EncoderForceKeyFrame(TWH264EncoderRef encoder);
// For back ends: reads and clears the forced-key-frame request.
bool TWH264EncoderTakeForceKeyFrame(TWH264EncoderRef encoder);
int32_t TWH264EncoderForceSynchronous(TWH264EncoderRef encoder, bool synchronous);
int32_t TWH264EncoderSetQuality(TWH264EncoderRef encoder, int32_t qualityLevel);
bool TWH264EncoderIsDummy(TWH264EncoderRef encoder, TWPixelBufferRef buffer, int32_t frameIndex, int32_t flag);
int32_t TWH264EncoderClose(TWH264EncoderRef encoder);
void TWH264EncoderGetExtraData(TWH264EncoderRef encoder, const uint8_t **avcC, uint64_t *length);
TWH264EncoderType TWH264EncoderGetType(TWH264EncoderRef encoder);
int32_t TWH264EncoderGetFormat(TWH264EncoderRef encoder);
TWPixelBufferType TWH264EncoderGetInputType(TWH264EncoderRef encoder);
const char *TWH264EncoderGetDescription(TWH264EncoderType type);
uint32_t TWH264EncoderGetAll(void);
float TWH264EncoderCalculateBitrate(float a, float b, float c, float d);
// Average bit rate for a quality level: 1-6 give 1.5 to 4 Mbit/s, others 5 Mbit/s.
int32_t TWH264EncoderBitrateForQuality(int32_t qualityLevel);

// Bitstream helpers for consumers of encoded frames.
typedef struct _TWH264BitstreamContext *TWH264BitstreamContextRef;
// Rewrites a length-prefixed access unit to Annex B in place. With a context,
// SPS and PPS go in front of the first frame after every avcC change: the
// answer is then the new length of a malloc'ed buffer stored in *data (the
// old buffer stays the caller's). 0 when converted in place only, -1 on a bad
// length (including 1 to 3 trailing bytes).
int64_t TWH264EncoderNALUToAnnexB(uint8_t **data, uint64_t length, const uint8_t *avcC, uint64_t avcCLength,
                                  TWH264BitstreamContextRef *context);
void TWH264BitstreamContextFree(TWH264BitstreamContextRef context);
// The next frame gets the parameter sets in front again (a new receiver, a
// reconfigured encoder); NULL is ignored.
void TWH264BitstreamContextResetParameterSets(TWH264BitstreamContextRef context);
bool TWH264EncoderPacketIsKeyframe(const uint8_t *data, uint32_t length);
void TWH264EncoderAnnexBToAvcC(const uint8_t *data, uint64_t length, uint8_t **avcC, uint64_t *avcCLength);
void TWH264EncoderAnnexBToNALU(uint8_t *data, uint64_t length);
bool TWH264EncoderAvcCToAnnexB(const uint8_t *avcC, uint64_t length, uint8_t **out, uint64_t *outLength);
uint64_t TWH264EncoderFindNextAnnexBStart(const uint8_t *data, uint64_t length, uint64_t from);
// ue(v) from the positions, advancing them; -1 at or past the end.
int64_t readGolumbFromData(const uint8_t *data, uint64_t length, uint64_t *byteOffset, uint32_t *bitOffset);
