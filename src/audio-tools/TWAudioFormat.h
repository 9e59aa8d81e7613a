// TWAudioFormat: the nine-field description of PCM and compressed audio passed
// between capture, the encoders and media streaming; TWAudioMode: the audio
// modes a receiver can take, shared by capture, receiver records and the audio
// connections.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "twfoundation/timer/TWTimestamp.h"

typedef struct TWAudioFormat {
    int32_t sampleRate;      // frames per second
    int32_t channels;        // channels per frame
    int32_t framesPerPacket; // 1 for PCM
    int32_t bitsPerSample;   // filled like bitsPerChannel; no encoder reads it
    int32_t bitsPerChannel;
    int32_t bytesPerFrame;
    int32_t bytesPerPacket; // 0 for variable-size compressed packets
    int32_t formatID;       // four-character code, see below
    int32_t formatFlags;    // bit 0: 32-bit float samples
} TWAudioFormat;

#define TW_AUDIO_FOURCC(a, b, c, d) \
    ((int32_t)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d)))

enum : int32_t {
    kTWAudioFormatLinearPCM = TW_AUDIO_FOURCC('l', 'p', 'c', 'm'),
    kTWAudioFormatAAC = TW_AUDIO_FOURCC('a', 'a', 'c', ' '),
    kTWAudioFormatAAC_ELD = TW_AUDIO_FOURCC('a', 'a', 'c', 'e'),
    kTWAudioFormatALAC = TW_AUDIO_FOURCC('a', 'l', 'a', 'c'),
};

enum : int32_t {
    kTWAudioFormatFlagIsFloat = 1,
    // In an ALAC format: the source data were 16-bit samples.
    kTWAudioFormatFlagALAC16BitSourceData = 1,
};

typedef int32_t TWAudioMode;
enum : int32_t {
    TWAudioModeUnknown = 1,
    TWAudioModeL16 = 2,
    TWAudioModeALAC = 4,
    TWAudioModeAAC = 8,
    TWAudioModeAAC_ELD = 16,
    TWAudioModeOpus = 32,
};

// The packet callback of every encoder, called during the feeding call:
// (encoder handle, packet bytes valid during the call, packet length, packet
// time, the timestamp and the 64-bit value given to the feeding call, context).
typedef void (*TWAudioEncoderHasFrameCallback)(void *encoder, const void *data, uint32_t length, struct timeval time,
                                               TWTimestamp timestamp, uint64_t value, void *context);

void TWAudioFormatDummy(void);
