// The libavcodec H.264 decoder back end (type kTWH264DecoderTypeFFmpeg,
// "FFmpeg"). Decodes inside TWH264DecoderDecode and calls the frame callback
// there, on the caller's thread. Pictures are copied once into pool buffers
// of the output type; the pool follows the stream's size, pixel format and
// line sizes, and pictures that are not 8-bit 4:2:0 (or an output type other
// than 'y420') are converted with libswscale.
#pragma once

#include <cstdint>

#include "h264/TWH264Decoder.h"

// Registers the back end; false when its type is registered already.
bool TWH264FFmpegDecoderRegister(void);

int32_t TWH264FFmpegDecoderOpen(TWH264DecoderRef decoder);
int32_t TWH264FFmpegDecoderDecode(TWH264DecoderRef decoder, const uint8_t *data, uint64_t length, int64_t dts,
                                  int64_t pts, int64_t duration, void *frameContext);
// Emits the frames still held inside the codec, then resets it for new input.
int32_t TWH264FFmpegDecoderFlush(TWH264DecoderRef decoder);
int32_t TWH264FFmpegDecoderClose(TWH264DecoderRef decoder);

// Largest picture (in pixels) the back end accepts from a stream.
extern const int64_t kTWH264FFmpegDecoderMaxPixels;
