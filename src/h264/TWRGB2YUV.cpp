#include "h264/TWRGB2YUV.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "twfoundation/logger/TWLog.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TW_HAVE_X86 1
#else
#define TW_HAVE_X86 0
#endif

const TWYUVMatrix kTWYUVMatrixBT601Video = {
    {66, 129, 25}, {-38, -74, 112}, {112, -94, -18}, 128, 8, 16, 0, 512, 10,
};

// Y = 0.2126 R + 0.7152 G + 0.0722 B; Cb = (B - Y) / 1.8556; Cr = (R - Y) / 1.5748;
// scaled by 2^14, each row of chroma summing to 0 so grey stays at 128.
const TWYUVMatrix kTWYUVMatrixBT709Full = {
    {3483, 11718, 1183}, {-1877, -6315, 8192}, {8192, -7441, -751}, 1 << 13, 14, 0, 1, 1 << 15, 16,
};

namespace {

struct Offsets {
    int r, g, b, a;
};

Offsets OffsetsFor(TWRGBByteOrder order)
{
    switch (order) {
    case kTWRGBByteOrderBGRA:
        return Offsets{2, 1, 0, 3};
    case kTWRGBByteOrderARGB:
        return Offsets{1, 2, 3, 0};
    case kTWRGBByteOrderRGBA:
    default:
        return Offsets{0, 1, 2, 3};
    }
}

inline uint8_t Clamp8(int32_t v)
{
    return (uint8_t)std::clamp(v, 0, 255);
}

void LumaRowPortable(const uint8_t *src, int32_t from, int32_t width, uint8_t *y, const Offsets &o,
                     const TWYUVMatrix &m)
{
    for (int32_t x = from; x < width; x++) {
        const uint8_t *p = src + (size_t)x * 4;
        const int32_t v =
            ((m.y[0] * p[o.r] + m.y[1] * p[o.g] + m.y[2] * p[o.b] + m.yRound) >> m.yShift) + m.yOffset;
        y[x] = std::max<uint8_t>(Clamp8(v), (uint8_t)m.yMinimum);
    }
}

void ChromaRowPortable(const uint8_t *r0, const uint8_t *r1, int32_t from, int32_t width, uint8_t *u,
                       uint8_t *v, const Offsets &o, const TWYUVMatrix &m)
{
    for (int32_t x = from; x + 1 < width; x += 2) {
        const uint8_t *a = r0 + (size_t)x * 4, *b = r1 + (size_t)x * 4;
        const int32_t rs = a[o.r] + a[4 + o.r] + b[o.r] + b[4 + o.r];
        const int32_t gs = a[o.g] + a[4 + o.g] + b[o.g] + b[4 + o.g];
        const int32_t bs = a[o.b] + a[4 + o.b] + b[o.b] + b[4 + o.b];
        u[x / 2] = Clamp8(((m.cb[0] * rs + m.cb[1] * gs + m.cb[2] * bs + m.cRound) >> m.cShift) + 128);
        v[x / 2] = Clamp8(((m.cr[0] * rs + m.cr[1] * gs + m.cr[2] * bs + m.cRound) >> m.cShift) + 128);
    }
}

#if TW_HAVE_X86
// The coefficients laid out like two source pixels widened to 16 bits.
__attribute__((target("ssse3"))) __m128i Coefficients(const int16_t c[3], const Offsets &o)
{
    alignas(16) int16_t lanes[8] = {};
    for (int px = 0; px < 2; px++) {
        lanes[px * 4 + o.r] = c[0];
        lanes[px * 4 + o.g] = c[1];
        lanes[px * 4 + o.b] = c[2];
        lanes[px * 4 + o.a] = 0;
    }
    return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
}

__attribute__((target("ssse3"))) inline __m128i Luma4(__m128i pixels, __m128i k, __m128i round, __m128i shift,
                                                      __m128i offset)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), k);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), k);
    const __m128i sum = _mm_hadd_epi32(lo, hi);
    return _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(sum, round), shift), offset);
}

__attribute__((target("ssse3"))) void LumaRowSSSE3(const uint8_t *src, int32_t width, uint8_t *y,
                                                   const Offsets &o, const TWYUVMatrix &m)
{
    const __m128i k = Coefficients(m.y, o);
    const __m128i round = _mm_set1_epi32(m.yRound), shift = _mm_cvtsi32_si128(m.yShift);
    const __m128i offset = _mm_set1_epi32(m.yOffset), minimum = _mm_set1_epi8((char)m.yMinimum);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8_t *p = src + (size_t)x * 4;
        const __m128i a = _mm_packs_epi32(
            Luma4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), k, round, shift, offset),
            Luma4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), k, round, shift, offset));
        const __m128i b = _mm_packs_epi32(
            Luma4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), k, round, shift, offset),
            Luma4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), k, round, shift, offset));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + x), _mm_max_epu8(_mm_packus_epi16(a, b), minimum));
    }
    LumaRowPortable(src, x, width, y, o, m);
}

// Sums of the two 2x2 blocks of four pixels from two rows: [block 0, block 1]
// as four 16-bit lanes each.
__attribute__((target("ssse3"))) inline __m128i BlockSums(__m128i top, __m128i bottom)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
}

__attribute__((target("ssse3"))) void ChromaRowSSSE3(const uint8_t *r0, const uint8_t *r1, int32_t width,
                                                     uint8_t *u, uint8_t *v, const Offsets &o,
                                                     const TWYUVMatrix &m)
{
    const __m128i kb = Coefficients(m.cb, o), kr = Coefficients(m.cr, o);
    const __m128i round = _mm_set1_epi32(m.cRound), shift = _mm_cvtsi32_si128(m.cShift);
    const __m128i grey = _mm_set1_epi32(128);
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint8_t *a = r0 + (size_t)x * 4, *b = r1 + (size_t)x * 4;
        const __m128i s01 = BlockSums(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(b)));
        const __m128i s23 = BlockSums(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 16)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 16)));
        __m128i cb = _mm_hadd_epi32(_mm_madd_epi16(s01, kb), _mm_madd_epi16(s23, kb));
        __m128i cr = _mm_hadd_epi32(_mm_madd_epi16(s01, kr), _mm_madd_epi16(s23, kr));
        cb = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(cb, round), shift), grey);
        cr = _mm_add_epi32(_mm_sra_epi32(_mm_add_epi32(cr, round), shift), grey);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(cb, cr), _mm_setzero_si128());
        const uint32_t cbBytes = (uint32_t)_mm_cvtsi128_si32(bytes);
        const uint32_t crBytes = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
        memcpy(u + x / 2, &cbBytes, 4);
        memcpy(v + x / 2, &crBytes, 4);
    }
    ChromaRowPortable(r0, r1, x, width, u, v, o, m);
}
#endif

} // namespace

bool TWRGBByteOrderForType(TWPixelBufferType type, TWRGBByteOrder *order)
{
    switch (type) {
    case TWPixelBufferTypeRGBA32:
        *order = kTWRGBByteOrderRGBA;
        return true;
    case TWPixelBufferTypeBGRA32:
        *order = kTWRGBByteOrderBGRA;
        return true;
    case TWPixelBufferTypeARGB32:
        *order = kTWRGBByteOrderARGB;
        return true;
    default:
        return false;
    }
}

bool hasSSSE3(void)
{
#if TW_HAVE_X86
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        TW_LOGI("RGB2YUV", "CPU Features: MMX %i, SSE %i, SSE2 %i, SSE3 %i, SSSE3 %i, SSE41 %i, SSE42 %i",
                (int)(edx >> 23) & 1, (int)(edx >> 25) & 1, (int)(edx >> 26) & 1, (int)ecx & 1,
                (int)(ecx >> 9) & 1, (int)(ecx >> 19) & 1, (int)(ecx >> 20) & 1);
        return ((ecx >> 9) & 1) != 0;
    }();
    return has;
#else
    return false;
#endif
}

void TWRGBToYUV420Rows(const uint8_t *src, int32_t srcStride, TWRGBByteOrder order, int32_t width,
                       int32_t rowBegin, int32_t rowEnd, const TWYUVPlanes &out, const TWYUVMatrix &matrix,
                       bool simd)
{
    const Offsets o = OffsetsFor(order);
#if TW_HAVE_X86
    const bool vector = simd && hasSSSE3();
#else
    const bool vector = false;
    (void)simd;
#endif
    for (int32_t row = rowBegin; row + 1 < rowEnd; row += 2) {
        const uint8_t *r0 = src + (ptrdiff_t)row * srcStride, *r1 = r0 + srcStride;
        uint8_t *y0 = out.y + (ptrdiff_t)row * out.yStride, *y1 = y0 + out.yStride;
        uint8_t *u = out.u + (ptrdiff_t)(row / 2) * out.uStride,
                *v = out.v + (ptrdiff_t)(row / 2) * out.vStride;
#if TW_HAVE_X86
        if (vector) {
            LumaRowSSSE3(r0, width, y0, o, matrix);
            LumaRowSSSE3(r1, width, y1, o, matrix);
            ChromaRowSSSE3(r0, r1, width, u, v, o, matrix);
            continue;
        }
#endif
        LumaRowPortable(r0, 0, width, y0, o, matrix);
        LumaRowPortable(r1, 0, width, y1, o, matrix);
        ChromaRowPortable(r0, r1, 0, width, u, v, o, matrix);
    }
}

// ---- the converter and its workers ----

namespace {
struct Job {
    const uint8_t *src = nullptr;
    int32_t srcStride = 0;
    TWRGBByteOrder order = kTWRGBByteOrderRGBA;
    int32_t width = 0;
    TWYUVPlanes out{};
    const TWYUVMatrix *matrix = nullptr;
};

// Even row boundaries of stripe i of n.
int32_t StripeStart(int32_t height, int32_t n, int32_t i)
{
    const int32_t rows = (height / n) & ~1;
    return i * rows;
}
} // namespace

struct TWRGB2YUVConverter {
    int32_t stripes = 1;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake, finished;
    uint64_t generation = 0;
    int32_t pending = 0;
    bool quit = false;
    Job job;
    int32_t height = 0;

    void Work(int32_t index)
    {
        uint64_t seen = 0;
        for (;;) {
            Job current;
            int32_t h;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return quit || generation != seen; });
                if (quit) return;
                seen = generation;
                current = job;
                h = height;
            }
            TWRGBToYUV420Rows(current.src, current.srcStride, current.order, current.width,
                              StripeStart(h, stripes, index), StripeStart(h, stripes, index + 1), current.out,
                              *current.matrix, true);
            {
                std::lock_guard<std::mutex> lock(mutex);
                --pending;
            }
            finished.notify_one();
        }
    }
};

TWRGB2YUVConverter *TWRGB2YUVConverterCreate(int32_t threads)
{
    auto *c = new (std::nothrow) TWRGB2YUVConverter();
    if (c == nullptr) return nullptr;
    c->stripes = std::clamp(threads, 1, 16);
    for (int32_t i = 0; i + 1 < c->stripes; i++) {
        c->workers.emplace_back([c, i] {
            pthread_setname_np(pthread_self(), "TWRGB2YUV");
            c->Work(i);
        });
    }
    return c;
}

void TWRGB2YUVConverterDestroy(TWRGB2YUVConverter *converter)
{
    if (converter == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(converter->mutex);
        converter->quit = true;
    }
    converter->wake.notify_all();
    for (std::thread &t : converter->workers)
        t.join();
    delete converter;
}

bool TWRGB2YUVConverterConvert(TWRGB2YUVConverter *converter, const uint8_t *src, int32_t srcStride,
                               TWRGBByteOrder order, int32_t width, int32_t height, const TWYUVPlanes &out,
                               const TWYUVMatrix &matrix)
{
    if (converter == nullptr || src == nullptr || width <= 0 || height <= 0 || (width | height) & 1)
        return false;
    const int32_t n = converter->stripes;
    if (n > 1 && height >= 2 * n) {
        {
            std::lock_guard<std::mutex> lock(converter->mutex);
            converter->job = Job{src, srcStride, order, width, out, &matrix};
            converter->height = height;
            converter->pending = n - 1;
            converter->generation++;
        }
        converter->wake.notify_all();
        TWRGBToYUV420Rows(src, srcStride, order, width, StripeStart(height, n, n - 1), height, out, matrix,
                          true);
        std::unique_lock<std::mutex> lock(converter->mutex);
        converter->finished.wait(lock, [&] { return converter->pending == 0; });
        return true;
    }
    TWRGBToYUV420Rows(src, srcStride, order, width, 0, height, out, matrix, true);
    return true;
}

void rgba2yuv2(const uint8_t *src, int32_t srcStride, TWRGBByteOrder order, int32_t width, int32_t height,
               const TWYUVPlanes &out)
{
    if (src == nullptr || width <= 0 || height <= 0 || (width | height) & 1) return;
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < 3 && height >= 8; i++) {
        threads.emplace_back([=, &out] {
            TWRGBToYUV420Rows(src, srcStride, order, width, StripeStart(height, 4, i),
                              StripeStart(height, 4, i + 1), out, kTWYUVMatrixBT601Video, true);
        });
    }
    const int32_t last = height >= 8 ? StripeStart(height, 4, 3) : 0;
    TWRGBToYUV420Rows(src, srcStride, order, width, last, height, out, kTWYUVMatrixBT601Video, true);
    for (std::thread &t : threads)
        t.join();
}

void threaded_rgba2yuv_2(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height,
                         const TWYUVPlanes &out)
{
    rgba2yuv2(src, srcStride, kTWRGBByteOrderRGBA, width, height, out);
}
void threaded_rgba2yuv_3(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height,
                         const TWYUVPlanes &out)
{
    rgba2yuv2(src, srcStride, kTWRGBByteOrderBGRA, width, height, out);
}
void threaded_rgba2yuv_4(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height,
                         const TWYUVPlanes &out)
{
    rgba2yuv2(src, srcStride, kTWRGBByteOrderARGB, width, height, out);
}

// ---- scaling and converting in one pass ----

namespace {

struct Fit {
    int32_t x, y, w, h;
};

Fit FitPicture(int32_t inW, int32_t inH, int32_t outW, int32_t outH, double padding, bool stretch)
{
    const double iw = inW, ih = inH, ow = outW, oh = outH;
    if (stretch && std::fabs(iw / ih - ow / oh) <= 0.01 * (ow / oh) && padding <= 0.0)
        return Fit{0, 0, outW, outH};
    double ratio = std::max(iw / ow, ih / oh);
    if (!stretch && ratio < 1.0) ratio = 1.0;
    const double scale = (1.0 - std::clamp(padding, 0.0, 0.9)) / ratio;
    int32_t w = std::clamp((int32_t)std::lround(iw * scale), 2, outW) & ~1;
    int32_t h = std::clamp((int32_t)std::lround(ih * scale), 2, outH) & ~1;
    return Fit{((outW - w) / 2) & ~1, ((outH - h) / 2) & ~1, w, h};
}

// Bilinear samples of one output row of the fitted picture, in the source's
// byte order, into `row` (w pixels).
void SampleRow(const uint8_t *src, int32_t srcStride, int32_t srcW, int32_t srcH, const Fit &fit,
               int32_t outRow, const std::vector<int32_t> &xs, const std::vector<int32_t> &fx, uint8_t *row)
{
    const int64_t sy = std::max<int64_t>(0, ((int64_t)(2 * outRow + 1) * srcH * 65536 / (2 * fit.h)) - 32768);
    const int32_t y0 = std::min((int32_t)(sy >> 16), srcH - 1), y1 = std::min(y0 + 1, srcH - 1);
    const int32_t fy = (int32_t)(sy & 0xffff) >> 8;
    const uint8_t *a = src + (ptrdiff_t)y0 * srcStride, *b = src + (ptrdiff_t)y1 * srcStride;
    for (int32_t x = 0; x < fit.w; x++) {
        const int32_t x0 = xs[(size_t)x], x1 = std::min(x0 + 1, srcW - 1), f = fx[(size_t)x];
        for (int c = 0; c < 4; c++) {
            const int32_t top = a[x0 * 4 + c] * (256 - f) + a[x1 * 4 + c] * f;
            const int32_t bottom = b[x0 * 4 + c] * (256 - f) + b[x1 * 4 + c] * f;
            row[x * 4 + c] = (uint8_t)((top * (256 - fy) + bottom * fy + 32768) >> 16);
        }
    }
}

} // namespace

void scaleAndConvert(const uint8_t *src, int32_t srcStride, TWRGBByteOrder order, int32_t srcWidth,
                     int32_t srcHeight, const TWYUVPlanes &out, int32_t outWidth, int32_t outHeight,
                     double padding, bool stretch, const TWYUVMatrix &matrix)
{
    if (src == nullptr || srcWidth <= 0 || srcHeight <= 0 || outWidth < 2 || outHeight < 2 ||
        (outWidth | outHeight) & 1) {
        return;
    }
    const Fit fit = FitPicture(srcWidth, srcHeight, outWidth, outHeight, padding, stretch);
    // Black around the picture.
    const uint8_t black = (uint8_t)std::max(matrix.yOffset, matrix.yMinimum);
    for (int32_t r = 0; r < outHeight; r++)
        memset(out.y + (ptrdiff_t)r * out.yStride, black, (size_t)outWidth);
    for (int32_t r = 0; r < outHeight / 2; r++) {
        memset(out.u + (ptrdiff_t)r * out.uStride, 128, (size_t)outWidth / 2);
        memset(out.v + (ptrdiff_t)r * out.vStride, 128, (size_t)outWidth / 2);
    }
    std::vector<int32_t> xs((size_t)fit.w), fx((size_t)fit.w);
    for (int32_t x = 0; x < fit.w; x++) {
        const int64_t sx =
            std::max<int64_t>(0, ((int64_t)(2 * x + 1) * srcWidth * 65536 / (2 * fit.w)) - 32768);
        xs[(size_t)x] = std::min((int32_t)(sx >> 16), srcWidth - 1);
        fx[(size_t)x] = (int32_t)(sx & 0xffff) >> 8;
    }
    TWYUVPlanes at = out;
    at.y += (ptrdiff_t)fit.y * out.yStride + fit.x;
    at.u += (ptrdiff_t)(fit.y / 2) * out.uStride + fit.x / 2;
    at.v += (ptrdiff_t)(fit.y / 2) * out.vStride + fit.x / 2;
    const auto half = [&](int32_t begin, int32_t end) {
        std::vector<uint8_t> rows((size_t)fit.w * 8);
        for (int32_t r = begin; r < end; r += 2) {
            SampleRow(src, srcStride, srcWidth, srcHeight, fit, r, xs, fx, rows.data());
            SampleRow(src, srcStride, srcWidth, srcHeight, fit, r + 1, xs, fx,
                      rows.data() + (size_t)fit.w * 4);
            TWYUVPlanes pair = at;
            pair.y += (ptrdiff_t)r * at.yStride;
            pair.u += (ptrdiff_t)(r / 2) * at.uStride;
            pair.v += (ptrdiff_t)(r / 2) * at.vStride;
            TWRGBToYUV420Rows(rows.data(), fit.w * 4, order, fit.w, 0, 2, pair, matrix, true);
        }
    };
    const int32_t middle = (fit.h / 2) & ~1;
    std::thread second(half, middle, fit.h);
    half(0, middle);
    second.join();
}
