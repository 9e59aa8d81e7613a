// Opus encoder: interleaved 16-bit or float PCM in, resampled to the output
// rate and channel count when they differ, Opus packets of 480 frames (10 ms
// at 48 kHz) out, restricted-low-delay application.
#pragma once

#include <cstdint>

#include "audio-tools/TWAudioFormat.h"

typedef struct TWOpusAudioEncoder TWOpusAudioEncoder;

TWOpusAudioEncoder *TWOpusAudioEncoderCreate(const TWAudioFormat *input, const TWAudioFormat *output);
void TWOpusAudioEncoderSetCallbacks(TWOpusAudioEncoder *encoder, TWAudioEncoderHasFrameCallback callback,
                                    void *context);
// Packets reach the callback before the call returns: the first with the given
// time, the k-th further one k packet durations later. Answers false when
// resampling fails. The frame count is not used.
bool TWOpusAudioEncoderEncode(TWOpusAudioEncoder *encoder, const void *data, uint32_t byteCount,
                              uint32_t frameCount, struct timeval time, TWTimestamp timestamp, uint64_t value);
void TWOpusAudioEncoderDestroy(TWOpusAudioEncoder *encoder);
// Whether the encoder resamples its input (for tests and logs).
bool TWOpusAudioEncoderIsResampling(const TWOpusAudioEncoder *encoder);
