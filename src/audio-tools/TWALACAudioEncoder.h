// ALAC encoder: interleaved 16-bit or float PCM in, ALAC packets of the output
// format's frame count (352 for AirPlay; 4096 when it is 0) out, 16-bit.
#pragma once

#include <cstdint>

#include "audio-tools/TWAudioFormat.h"

typedef struct TWALACAudioEncoder TWALACAudioEncoder;

// The caller's output record gets formatID 'alac' and formatFlags 1 (16-bit
// source data) before use.
TWALACAudioEncoder *TWALACAudioEncoderCreate(const TWAudioFormat *input, TWAudioFormat *output);
void TWALACAudioEncoderSetCallbacks(TWALACAudioEncoder *encoder, TWAudioEncoderHasFrameCallback callback,
                                    void *context);
int TWALACAudioEncoderEncode(TWALACAudioEncoder *encoder, const void *data, uint32_t byteCount, uint32_t frameCount,
                             struct timeval time, TWTimestamp timestamp, uint64_t value);
void TWALACAudioEncoderDestroy(TWALACAudioEncoder *encoder);
