// AAC encoder: interleaved PCM in, AAC-LC packets of 1024 frames out (through
// FFmpeg's native encoder). AAC-ELD has no encoder on this platform: asking
// for it answers NULL, and TWAACAudioEncoderIsFormatAvailable tells callers
// beforehand so that they can choose another audio mode.
#pragma once

#include <cstdint>

#include "audio-tools/TWAudioFormat.h"

typedef struct TWAACAudioEncoder TWAACAudioEncoder;

// The caller's output record is completed: a formatID other than 'aac ' and
// 'aace' becomes 'aace'; for 'aac ' the packet size is set to 1024 frames.
TWAACAudioEncoder *TWAACAudioEncoderCreate(const TWAudioFormat *input, TWAudioFormat *output);
void TWAACAudioEncoderSetCallbacks(TWAACAudioEncoder *encoder, TWAudioEncoderHasFrameCallback callback,
                                   void *context);
// Packets reach the callback before the call returns; answers 0. The frame
// count is not used: the byte count decides.
int TWAACAudioEncoderEncode(TWAACAudioEncoder *encoder, const void *data, uint32_t byteCount, uint32_t frameCount,
                            struct timeval time, TWTimestamp timestamp, uint64_t value);
void TWAACAudioEncoderDestroy(TWAACAudioEncoder *encoder);
// Whether an AAC output of this format ID ('aac ' or 'aace') can be encoded.
bool TWAACAudioEncoderIsFormatAvailable(int32_t formatID);
