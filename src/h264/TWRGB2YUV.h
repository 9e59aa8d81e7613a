// Our own conversion of 32-bit RGB pictures to planar YUV 4:2:0, beside
// libswscale: an SSSE3 kernel (chosen at run time) with a portable fallback
// that gives the same bytes, run in horizontal stripes on a few threads.
//
// Luma is computed per pixel, chroma from the sums of each 2x2 block, in fixed
// point with the matrix's coefficients:
//   Y  = ((cY . (R, G, B) + yRound) >> yShift) + yOffset, at least yMinimum
//   Cb = ((cCb . (Rsum, Gsum, Bsum) + cRound) >> cShift) + 128, Cr alike.
// Widths and heights must be even.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/TWPixelBuffer.h"

typedef struct TWYUVMatrix {
    int16_t y[3], cb[3], cr[3]; // R, G, B coefficients
    int32_t yRound, yShift, yOffset, yMinimum;
    int32_t cRound, cShift; // applied to the sums of four pixels
} TWYUVMatrix;

// BT.601 video range: Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16,
// Cb = ((112 B - 74 G - 38 R + 512) >> 10) + 128, Cr = ((112 R - 94 G - 18 B + 512) >> 10) + 128.
extern const TWYUVMatrix kTWYUVMatrixBT601Video;
// BT.709 full range with luma kept above 0: what the capture transform and
// the encoder's stream signal.
extern const TWYUVMatrix kTWYUVMatrixBT709Full;

// Where R, G and B sit in each 4-byte source pixel.
typedef enum TWRGBByteOrder {
    kTWRGBByteOrderRGBA = 0, // 'RGBA'
    kTWRGBByteOrderBGRA = 1, // 'BGRA'
    kTWRGBByteOrderARGB = 2, // ARGB32
} TWRGBByteOrder;

// The byte order of a 32-bit RGB pixel-buffer type; false for other types.
bool TWRGBByteOrderForType(TWPixelBufferType type, TWRGBByteOrder *order);

// Whether the processor has SSSE3 (CPUID leaf 1, ECX bit 9). The first call
// prints the processor's vector features to standard output.
bool hasSSSE3(void);

typedef struct TWYUVPlanes {
    uint8_t *y, *u, *v;
    int32_t yStride, uStride, vStride;
} TWYUVPlanes;

// Converts rows [rowBegin, rowEnd) (both even) on the calling thread; simd
// false forces the portable code.
void TWRGBToYUV420Rows(const uint8_t *src, int32_t srcStride, TWRGBByteOrder order, int32_t width,
                       int32_t rowBegin, int32_t rowEnd, const TWYUVPlanes &out, const TWYUVMatrix &matrix,
                       bool simd);

// A converter with its own worker threads ("TWRGB2YUV"), kept for as long as
// its owner converts frames: no thread is started per frame.
typedef struct TWRGB2YUVConverter TWRGB2YUVConverter;
// threads: the stripes a picture is cut into (the caller converts the last);
// 1 converts on the caller alone.
TWRGB2YUVConverter *TWRGB2YUVConverterCreate(int32_t threads);
void TWRGB2YUVConverterDestroy(TWRGB2YUVConverter *converter);
// Converts the whole picture; false for odd sizes.
bool TWRGB2YUVConverterConvert(TWRGB2YUVConverter *converter, const uint8_t *src, int32_t srcStride,
                               TWRGBByteOrder order, int32_t width, int32_t height, const TWYUVPlanes &out,
                               const TWYUVMatrix &matrix);

// BT.601 video-range conversion in four stripes: three on new threads, the
// last (height/4 rounded down to even rows, plus the remainder) on the caller.
void rgba2yuv2(const uint8_t *src, int32_t srcStride, TWRGBByteOrder order, int32_t width, int32_t height,
               const TWYUVPlanes &out);
// The same for each source byte order: RGBA, BGRA and ARGB.
void threaded_rgba2yuv_2(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height,
                         const TWYUVPlanes &out);
void threaded_rgba2yuv_3(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height,
                         const TWYUVPlanes &out);
void threaded_rgba2yuv_4(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height,
                         const TWYUVPlanes &out);

// Scales (bilinear) and converts in one pass: the source is fitted into the
// output keeping its aspect ratio (stretched to fill when allowed and the
// shapes agree), shrunk by the padding and centred on black; two halves, one
// on a second thread. Output sizes must be even.
void scaleAndConvert(const uint8_t *src, int32_t srcStride, TWRGBByteOrder order, int32_t srcWidth,
                     int32_t srcHeight, const TWYUVPlanes &out, int32_t outWidth, int32_t outHeight,
                     double padding, bool stretch, const TWYUVMatrix &matrix);
