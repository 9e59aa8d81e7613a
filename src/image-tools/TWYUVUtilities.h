// Plain loops over 8-bit YUV planes: planar 4:2:0 <-> packed YUY2, splitting
// an interleaved chroma row, mirroring, halving and converting to RGB.
// Planar 4:2:0 frames are three plane pointers (Y, U, V) with their strides;
// chroma planes have (width + 1) / 2 columns and (height + 1) / 2 rows, so odd
// sizes keep their last column and row. YUY2 rows hold (width + 1) / 2 pairs
// (4 bytes each, the last pair repeating its Y when the width is odd).
#pragma once

#include <cstddef>
#include <cstdint>

// Rows of the luma plane and of each chroma plane.
typedef struct {
    uint32_t rows;
    uint32_t chromaRows;
} TWYUVPlaneRows;

// Packs into YUY2 (Y0 U Y1 V per two pixels); both luma rows of a chroma row
// take its U and V. Destination rows follow each other with no padding.
void YUV420ToYUY2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *destination, int32_t yStride,
                  int32_t uStride, int32_t vStride, int32_t width, int32_t height);
void YUV420ToYUY2_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *destination, int32_t yStride,
                    int32_t uStride, int32_t vStride, int32_t width, int32_t height);
// Unpacks YUY2 into planes with no padding (strides width and (width + 1) / 2):
// each U and V the mean of the two rows' samples (sum halved, truncated); with
// mirror set each row is also reversed left to right.
void YUY2ToYUV420(const uint8_t *source, uint8_t *y, uint8_t *u, uint8_t *v, int32_t width, int32_t height,
                  bool mirror);
// Splits `pairs` interleaved U, V pairs into two rows.
void splitUVPlane(const uint8_t *uv, uint8_t *u, uint8_t *v, size_t pairs);
// Each row reversed left to right; a row is `stride` bytes (planes without padding).
void YUVHorizontalMirror(const uint8_t *const source[3], uint8_t *const destination[3], const int32_t strides[3],
                         TWYUVPlaneRows rows);
// Halves width and height: every 2 x 2 block becomes ((a + b) / 2 + (c + d) / 2) / 2,
// a and b from the upper row. Source rows are `stride` bytes; destination rows
// are stride / 2 bytes, rows / 2 (and chromaRows / 2) of them, with no padding.
void YUV420ScaleHalf(const uint8_t *const source[3], uint8_t *const destination[3], const int32_t strides[3],
                     TWYUVPlaneRows rows);
// Nearest-neighbour scaling (16.16 fixed-point steps) and conversion to packed
// R, G, B. The source planes have no padding; destination is one pointer per
// output row, each outputWidth x 3 bytes.
void YUV420ToRGB24(const uint8_t *const source[3], uint8_t *const *destinationRows, int32_t sourceWidth,
                   int32_t sourceHeight, int32_t outputWidth, int32_t outputHeight);
