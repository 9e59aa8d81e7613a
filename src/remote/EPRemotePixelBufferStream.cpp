// The pixel-buffer byte stream of the video relay (data type 1).
#include <cstdlib>
#include <cstring>

#include "remote/EPRemoteVideoControl.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "REMOTE";
const uint32_t kHead = 16;

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

TWPixelBufferRef TWPixelBufferFromByteStream(const uint8_t *bytes, uint32_t size)
{
    if (!bytes || size < kHead) return nullptr;
    const uint32_t width = get32(bytes), height = get32(bytes + 4);
    uint64_t planes = 0;
    for (int i = 7; i >= 0; i--)
        planes = planes << 8 | bytes[8 + i];
    if (planes != 3) {
        TW_LOGW(kTag, "Pixel-buffer stream refused: %llu planes", static_cast<unsigned long long>(planes));
        return nullptr;
    }
    if (width == 0 || height == 0 || width > uint32_t(kEPRemoteVideoMaxSide) ||
        height > uint32_t(kEPRemoteVideoMaxSide) || size < kHead + 12) {
        TW_LOGW(kTag, "Pixel-buffer stream refused: size %ux%u", width, height);
        return nullptr;
    }
    const uint32_t chromaWidth = (width + 1) / 2;
    const uint32_t rows[3] = {height, height / 2, height / 2};
    const uint32_t minimum[3] = {width, chromaWidth, chromaWidth};
    uint32_t strides[3];
    uint64_t offsets[3];
    uint64_t at = kHead + 12;
    for (int i = 0; i < 3; i++) {
        strides[i] = get32(bytes + kHead + 4 * i);
        if (strides[i] < minimum[i]) {
            TW_LOGW(kTag, "Pixel-buffer stream refused: stride %u of plane %i below %u", strides[i], i,
                    minimum[i]);
            return nullptr;
        }
        offsets[i] = at;
        at += uint64_t(strides[i]) * rows[i]; // at most 2^32 x 2^14 each: no overflow
    }
    if (at > size) {
        TW_LOGW(kTag, "Pixel-buffer stream refused: %llu bytes declared, %u present",
                static_cast<unsigned long long>(at), size);
        return nullptr;
    }
    TWPixelBufferRef buffer =
        TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeYUV420, width, height, true);
    if (!buffer) return nullptr;
    for (int i = 0; i < 3; i++) {
        uint8_t *plane = TWPixelBufferGetPlane(buffer, size_t(i));
        const int32_t stride = TWPixelBufferGetStride(buffer, size_t(i));
        for (uint32_t r = 0; r < rows[i]; r++)
            std::memcpy(plane + size_t(r) * size_t(stride), bytes + offsets[i] + uint64_t(r) * strides[i],
                        minimum[i]);
        // The stream carries height / 2 chroma rows; an odd height has one more,
        // which repeats the row above.
        if (i > 0 && (height & 1) && rows[i] > 0)
            std::memcpy(plane + size_t(rows[i]) * size_t(stride),
                        plane + size_t(rows[i] - 1) * size_t(stride), minimum[i]);
    }
    return buffer;
}

uint8_t *TWPixelBufferToByteStream(TWPixelBufferRef buffer, uint32_t *size)
{
    if (size) *size = 0;
    if (!buffer || !size || TWPixelBufferGetNumberOfPlanes(buffer) != 3) return nullptr;
    const bool platform = TWPixelBufferIsCVPixelBuffer(buffer);
    if (platform) TWPixelBufferSetIsLocked(buffer, true);
    const uint32_t width = TWPixelBufferGetWidth(buffer), height = TWPixelBufferGetHeight(buffer);
    const uint32_t rows[3] = {height, height / 2, height / 2};
    uint64_t total = kHead + 12;
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        int32_t stride = TWPixelBufferGetStride(buffer, size_t(i));
        ok = stride > 0 && TWPixelBufferGetPlane(buffer, size_t(i)) != nullptr;
        total += uint64_t(stride > 0 ? stride : 0) * rows[i];
    }
    uint8_t *out = ok && total <= UINT32_MAX ? static_cast<uint8_t *>(std::malloc(total)) : nullptr;
    if (out) {
        put32(out, width);
        put32(out + 4, height);
        std::memset(out + 8, 0, 8);
        out[8] = 3;
        uint64_t at = kHead + 12;
        for (int i = 0; i < 3; i++) {
            const uint32_t stride = uint32_t(TWPixelBufferGetStride(buffer, size_t(i)));
            put32(out + kHead + 4 * i, stride);
            std::memcpy(out + at, TWPixelBufferGetPlane(buffer, size_t(i)), size_t(stride) * rows[i]);
            at += uint64_t(stride) * rows[i];
        }
        *size = uint32_t(total);
    }
    if (platform) TWPixelBufferSetIsLocked(buffer, false);
    return out;
}
