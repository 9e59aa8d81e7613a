#include "high-level-airplay-units/PacketFormats/airplay_videopacket.h"

#include <cmath>
#include <cstring>

namespace {

void putLE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void putFloat(uint8_t *p, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putLE32(p, bits);
}

} // namespace

void initHeader(uint8_t header[kMVMirrorHeaderSize], uint8_t type, mv_size sourceSize, mv_size targetSize,
                float referenceWidth)
{
    std::memset(header, 0, kMVMirrorHeaderSize);
    if (type == kMVMirrorPacketHeartbeat) {
        header[4] = kMVMirrorPacketHeartbeat;
        header[6] = 0x1E;
        return;
    }
    if (type != kMVMirrorPacketVideo && type != kMVMirrorPacketCodecData) return;
    header[4] = type;
    header[6] = 6;
    if (type == kMVMirrorPacketCodecData) {
        putFloat(header + 16, sourceSize.width);
        putFloat(header + 20, sourceSize.height);
    }
    putFloat(header + 40, sourceSize.width);
    putFloat(header + 44, sourceSize.height);
    if (!(targetSize.width > 0.0f)) return;
    float s = referenceWidth / targetSize.width;
    putFloat(header + 48, std::trunc((targetSize.width - sourceSize.width) * 0.5f * s));
    putFloat(header + 52, std::trunc((targetSize.height - sourceSize.height) * 0.5f * s));
    putFloat(header + 56, sourceSize.width * s - 1.0f);
    putFloat(header + 60, sourceSize.height * s - 1.0f);
}

void headerSetPresentationTime(uint8_t header[kMVMirrorHeaderSize], struct timeval *time)
{
    time->tv_sec -= kMVMirrorTimeBase;
    double fraction = std::floor(double(time->tv_usec) / 1000000.0 * 4294967295.0);
    putLE32(header + 8, uint32_t(fraction));
    putLE32(header + 12, uint32_t(time->tv_sec));
}

void headerSetDataLength(uint8_t header[kMVMirrorHeaderSize], uint32_t length)
{
    putLE32(header, length);
}
