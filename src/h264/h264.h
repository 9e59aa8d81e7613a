// Umbrella header of the H.264 library: pixel buffers, colour conversion,
// bitstream utilities, the encoder and the decoders with their back ends.
#pragma once

#include "h264/TWPixelBuffer.h"
#include "h264/TWPixelBufferPool.h"
#include "h264/TWPixelBufferTransform.h"
#include "h264/TWRGB2YUV.h"
#include "h264/TWH264Utilities.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "h264/TWH264Decoder.h"
#include "h264/TWH264FFmpegDecoder.h"
#include "h264/TWVP8Decoder.h"
#include "h264/TWFFmpegUtilities.h"
