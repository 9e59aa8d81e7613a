// The H.264 encoder back end on libx264, Linux's stand-in for the system
// encoder. Registered under the Software type: Main profile, CAVLC, no B
// frames, a key frame every fps x 3 frames, zero frame delay, BT.709 full
// range signalled in the stream, length-prefixed output with an avcC.
#pragma once

#include <cstdint>

#include "h264/TWH264Encoder.h"

// Registers the back end (type kTWH264EncoderTypeSoftware); false when that
// type is registered already.
bool TWH264X264EncoderRegister(void);

int32_t TWH264X264EncoderOpen(TWH264EncoderRef encoder);
int32_t TWH264X264EncoderEncode(TWH264EncoderRef encoder, TWPixelBufferRef buffer, void *frameContext);
int32_t TWH264X264EncoderClose(TWH264EncoderRef encoder);
int32_t TWH264X264EncoderSetQuality(TWH264EncoderRef encoder, int32_t qualityLevel);
int32_t TWH264X264EncoderForceSynchronous(TWH264EncoderRef encoder, bool synchronous);

// The x264 preset and tune used for mirroring (also used by the benchmarks to
// give ffmpeg the same settings).
extern const char *const kTWH264X264Preset;
extern const char *const kTWH264X264Tune;
