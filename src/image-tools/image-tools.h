// Umbrella header of the image tools: the JPEG encoder, the YUV helper
// routines and the still-image slideshow renderer.
#pragma once

#include "image-tools/TWJPEGEncoder.h"
#include "image-tools/TWYUVUtilities.h"
#include "image-tools/TWVideoImageCapture.h"
