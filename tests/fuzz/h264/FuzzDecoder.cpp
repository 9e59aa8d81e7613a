// Feeds the H.264 decoder (libavcodec back end) with arbitrary extra data and
// frames. Input: one flag byte (bits 0-1: output type), one byte of extra-data
// length and the extra data, then frames, each a 2-byte big-endian length and
// its bytes. The decoder runs single-threaded (see LLVMFuzzerInitialize), so
// that the fixed run count of CI covers inputs, not thread start-ups.
#include <cstddef>
#include <cstdint>

#include "h264/TWH264Decoder.h"
#include "h264/TWH264FFmpegDecoder.h"

extern "C" {
#include <libavutil/cpu.h>
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // libavcodec sizes its automatic frame threads by the processor count;
    // with one processor every decoder decodes on the caller's thread, so an
    // input costs its decoding instead of starting and joining a thread pool.
    av_cpu_force_count(1);
    TWH264FFmpegDecoderRegister();
    return 0;
}

static void OnFrame(TWH264DecoderRef, int32_t status, TWPixelBufferRef buffer, void *, void *context) {
    if (status != 0 || buffer == nullptr) return;
    // Touch the first and the last byte of every row of every plane.
    uint32_t sum = 0;
    const uint32_t h = TWPixelBufferGetHeight(buffer);
    for (size_t p = 0; p < TWPixelBufferGetNumberOfPlanes(buffer); p++) {
        const uint8_t *plane = TWPixelBufferGetPlane(buffer, p);
        const int32_t stride = TWPixelBufferGetStride(buffer, p);
        const uint32_t rows = TWPixelBufferPlaneHeightForType(TWPixelBufferGetType(buffer), h, p);
        for (uint32_t r = 0; r < rows && stride > 0; r++) sum += plane[(size_t)r * stride] + plane[(size_t)r * stride + stride - 1];
    }
    *static_cast<uint32_t *>(context) += sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const TWPixelBufferType kTypes[] = {TWPixelBufferTypeYUV420, TWPixelBufferTypeYUV420,
                                               TWPixelBufferTypeNV12, TWPixelBufferTypeBGRA32};
    const TWPixelBufferType type = kTypes[data[0] & 3];
    const size_t extraLength = data[1];
    size_t at = 2;
    if (size - at < extraLength) return 0;
    const uint8_t *extra = data + at;
    at += extraLength;
    uint32_t sum = 0;
    TWH264DecoderRef decoder = nullptr;
    if (TWH264DecoderOpen(TWH264DecodersAll, 64, 48, extraLength ? extra : nullptr, extraLength, type, OnFrame, &sum,
                          &decoder) != 0) {
        return 0;
    }
    while (size - at >= 2) {
        size_t n = (size_t)data[at] << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        TWH264DecoderDecode(decoder, data + at, n, 0, 0, 0, nullptr);
        at += n;
    }
    TWH264DecoderFlush(decoder);
    TWH264DecoderClose(decoder);
    return 0;
}
