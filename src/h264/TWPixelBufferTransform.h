// TWPixelBufferTransform: scaling and colour conversion of pixel buffers.
// The capture transform turns RGB frames into full-range BT.709 4:2:0 frames
// in a ring of three output buffers; the pixel transform converts between any
// two types libswscale knows, with an optional crop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/TWPixelBuffer.h"

typedef struct _TWPixelBufferTransform *TWPixelBufferTransformRef;

// Capture transform.
TWPixelBufferTransformRef TWPixelBufferTransformCreate(TWPixelBufferType inType, int32_t inWidth, int32_t inHeight,
                                                       TWPixelBufferType outType, int32_t outWidth,
                                                       int32_t outHeight);
// A converted output buffer retained for the caller, or NULL when all three
// output buffers are still held. Stretches to the output size when stretching
// is on and the aspect ratios agree; otherwise fits the picture keeping its
// aspect ratio, shrunk further by the padding, centred on black.
TWPixelBufferRef TWPixelBufferTransformTransform(TWPixelBufferTransformRef transform, TWPixelBufferRef input);
void TWPixelBufferTransformSetPadding(TWPixelBufferTransformRef transform, double padding);
void TWPixelBufferTransformSetShouldStretch(TWPixelBufferTransformRef transform, bool shouldStretch);
void TWPixelBufferTransformSetFlipImage(TWPixelBufferTransformRef transform, bool flip);
// Which converter the capture transform uses for 32-bit RGB into 'y420':
// automatically the faster for the frame (ours for frames of the output's
// size, libswscale for frames it scales), or always one of them.
typedef enum TWPixelBufferConversionPath {
    kTWPixelBufferConversionAutomatic = 0,
    kTWPixelBufferConversionLibswscale = 1,
    kTWPixelBufferConversionOwn = 2,
} TWPixelBufferConversionPath;
void TWPixelBufferTransformSetConversionPath(TWPixelBufferTransformRef transform, TWPixelBufferConversionPath path);

// Pixel transform.
TWPixelBufferTransformRef TWPixelBufferPixelTransformCreate(TWPixelBufferRef source, TWPixelBufferType outType);
TWPixelBufferTransformRef TWPixelBufferPixelTransformCreateEx(TWPixelBufferRef source, TWPixelBufferType outType,
                                                              int32_t outWidth, int32_t outHeight, int32_t cropX,
                                                              int32_t cropY);
TWPixelBufferTransformRef TWPixelBufferPixelTransformCreateExPool(TWPixelBufferRef source, TWPixelBufferType outType,
                                                                  int32_t outWidth, int32_t outHeight, int32_t cropX,
                                                                  int32_t cropY, size_t poolCount);
// The output: the transform's own buffer (borrowed, overwritten by the next
// call) or, with a pool, a pool buffer retained for the caller. NULL when the
// input does not match the transform or no output buffer is free.
TWPixelBufferRef TWPixelBufferPixelTransform(TWPixelBufferTransformRef transform, TWPixelBufferRef input);

void TWPixelBufferTransformDestroy(TWPixelBufferTransformRef transform);

// Where the capture transform draws the picture inside its output: the
// rectangle for an input of the given size (for tests and callers that draw
// overlays).
void TWPixelBufferTransformGetPictureRect(TWPixelBufferTransformRef transform, int32_t inWidth, int32_t inHeight,
                                          int32_t *x, int32_t *y, int32_t *width, int32_t *height);
