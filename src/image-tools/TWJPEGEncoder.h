// TWJPEGEncoder: one packed RGB TWPixelBuffer to baseline JPEG bytes
// (libjpeg-turbo, 4:2:0 chroma). The quality 0..1 maps to the JPEG quality
// 1..100. Each pixel type is read in its own byte order: 'RGBX' as packed
// R, G, B; 'RGBA' as R, G, B, A; 'BGRA' as B, G, R, A; 32 (ARGB) as A, R, G, B.
// Alpha is ignored. Planar YUV and other types are refused.
#pragma once

#include <cstdint>

#include "h264/TWPixelBuffer.h"

typedef struct _TWJPEGEncoder *TWJPEGEncoderRef;

// A new encoder with quality 0.7.
TWJPEGEncoderRef TWJPEGEncoderCreate(void);
void TWJPEGEncoderSetImageCompression(TWJPEGEncoderRef encoder, float quality);
// True with a new malloc'ed JPEG (the caller frees it) and its length; false
// with NULL and 0.
bool TWJPEGEncoderEncode(TWJPEGEncoderRef encoder, TWPixelBufferRef buffer, uint8_t **bytes, uint32_t *length);
void TWJPEGEncoderDestroy(TWJPEGEncoderRef encoder);
