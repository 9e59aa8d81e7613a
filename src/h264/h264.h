// Umbrella header of the H.264 library: pixel buffers, colour conversion,
// bitstream utilities and the encoder with its back ends.
#pragma once

#include "h264/TWPixelBuffer.h"
#include "h264/TWPixelBufferPool.h"
#include "h264/TWPixelBufferTransform.h"
#include "h264/TWH264Utilities.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
