#include "image-tools/TWYUVUtilities.h"

#include <cstring>

void YUV420ToYUY2_C(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *destination, int32_t yStride,
                    int32_t uStride, int32_t vStride, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const size_t pairs = ((size_t)width + 1) / 2;
    uint8_t *out = destination;
    for (int32_t row = 0; row < height; row++) {
        const uint8_t *yr = y + (size_t)row * yStride;
        const uint8_t *ur = u + (size_t)(row / 2) * uStride;
        const uint8_t *vr = v + (size_t)(row / 2) * vStride;
        for (size_t p = 0; p < pairs; p++) {
            const size_t x = 2 * p;
            out[0] = yr[x];
            out[1] = ur[p];
            out[2] = x + 1 < (size_t)width ? yr[x + 1] : yr[x];
            out[3] = vr[p];
            out += 4;
        }
    }
}

void YUV420ToYUY2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *destination, int32_t yStride,
                  int32_t uStride, int32_t vStride, int32_t width, int32_t height) {
    YUV420ToYUY2_C(y, u, v, destination, yStride, uStride, vStride, width, height);
}

void YUY2ToYUV420(const uint8_t *source, uint8_t *y, uint8_t *u, uint8_t *v, int32_t width, int32_t height,
                  bool mirror) {
    if (width <= 0 || height <= 0) {
        return;
    }
    const size_t w = (size_t)width, pairs = (w + 1) / 2, rowBytes = 4 * pairs;
    for (int32_t row = 0; row < height; row++) {
        const uint8_t *in = source + (size_t)row * rowBytes;
        uint8_t *yr = y + (size_t)row * w;
        for (size_t x = 0; x < w; x++) {
            const uint8_t sample = in[(x / 2) * 4 + (x % 2) * 2];
            yr[mirror ? w - 1 - x : x] = sample;
        }
        if (row % 2 != 0) {
            continue;
        }
        // The chroma row is the mean of this row and the next (or this row alone at an odd end).
        const uint8_t *next = row + 1 < height ? in + rowBytes : in;
        uint8_t *ur = u + (size_t)(row / 2) * pairs;
        uint8_t *vr = v + (size_t)(row / 2) * pairs;
        for (size_t p = 0; p < pairs; p++) {
            const size_t at = mirror ? pairs - 1 - p : p;
            ur[at] = (uint8_t)((in[4 * p + 1] + next[4 * p + 1]) / 2);
            vr[at] = (uint8_t)((in[4 * p + 3] + next[4 * p + 3]) / 2);
        }
    }
}

void splitUVPlane(const uint8_t *uv, uint8_t *u, uint8_t *v, size_t pairs) {
    for (size_t i = 0; i < pairs; i++) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
    }
}

void YUVHorizontalMirror(const uint8_t *const source[3], uint8_t *const destination[3], const int32_t strides[3],
                         TWYUVPlaneRows rows) {
    for (int plane = 0; plane < 3; plane++) {
        const uint32_t count = plane == 0 ? rows.rows : rows.chromaRows;
        const size_t n = strides[plane] > 0 ? (size_t)strides[plane] : 0;
        for (uint32_t r = 0; r < count; r++) {
            const uint8_t *in = source[plane] + r * n;
            uint8_t *out = destination[plane] + r * n;
            for (size_t x = 0; x < n; x++) {
                out[n - 1 - x] = in[x];
            }
        }
    }
}

void YUV420ScaleHalf(const uint8_t *const source[3], uint8_t *const destination[3], const int32_t strides[3],
                     TWYUVPlaneRows rows) {
    for (int plane = 0; plane < 3; plane++) {
        const uint32_t count = (plane == 0 ? rows.rows : rows.chromaRows) / 2;
        const size_t n = strides[plane] > 0 ? (size_t)strides[plane] : 0, half = n / 2;
        for (uint32_t r = 0; r < count; r++) {
            const uint8_t *upper = source[plane] + (2 * r) * n;
            const uint8_t *lower = upper + n;
            uint8_t *out = destination[plane] + r * half;
            for (size_t x = 0; x < half; x++) {
                const int top = (upper[2 * x] + upper[2 * x + 1]) / 2;
                const int bottom = (lower[2 * x] + lower[2 * x + 1]) / 2;
                out[x] = (uint8_t)((top + bottom) / 2);
            }
        }
    }
}

static uint8_t Clamp(double value) {
    const int v = (int)value;  // truncated
    return v < 0 ? 0 : v > 254 ? 255 : (uint8_t)v;
}

void YUV420ToRGB24(const uint8_t *const source[3], uint8_t *const *destinationRows, int32_t sourceWidth,
                   int32_t sourceHeight, int32_t outputWidth, int32_t outputHeight) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || outputWidth <= 0 || outputHeight <= 0) {
        return;
    }
    const size_t chromaStride = ((size_t)sourceWidth + 1) / 2;
    const uint32_t stepX = (uint32_t)(((uint64_t)sourceWidth << 16) / (uint32_t)outputWidth);
    const uint32_t stepY = (uint32_t)(((uint64_t)sourceHeight << 16) / (uint32_t)outputHeight);
    uint64_t fy = 0;
    for (int32_t oy = 0; oy < outputHeight; oy++, fy += stepY) {
        const size_t sy = (size_t)(fy >> 16) < (size_t)sourceHeight ? (size_t)(fy >> 16) : (size_t)sourceHeight - 1;
        uint8_t *out = destinationRows[oy];
        uint64_t fx = 0;
        for (int32_t ox = 0; ox < outputWidth; ox++, fx += stepX) {
            const size_t sx = (size_t)(fx >> 16) < (size_t)sourceWidth ? (size_t)(fx >> 16) : (size_t)sourceWidth - 1;
            const double Y = source[0][sy * (size_t)sourceWidth + sx];
            const size_t c = (sy / 2) * chromaStride + sx / 2;
            const double U = (double)source[1][c] - 128.0;
            const double V = (double)source[2][c] - 128.0;
            out[3 * ox] = Clamp(Y + 1.370705 * V);
            out[3 * ox + 1] = Clamp(Y - 0.698001 * V - 0.337633 * U);
            out[3 * ox + 2] = Clamp(Y + 1.732446 * U);
        }
    }
}
