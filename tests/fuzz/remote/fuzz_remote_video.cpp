// Video data from a remote peer: the pixel-buffer byte stream, and
// video-control packets read into a control (twice, the second over the
// first), followed by a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "remote/EPRemoteVideoControl.h"
#include "tarnwick-streaming-protocol/TSPPacket.h"

namespace {

TSPPacket *Packet(const uint8_t *data, size_t size)
{
    TSPPacket *p = nullptr;
    if (TSPPacketCreate(&p) != 0) return nullptr;
    p->version = 0;
    TSPPacketSetOpcode(p, kTSPOpcodeControl1);
    TSPPacketSetStreamID(p, 0);
    if (TSPPacketSetPayload(p, data, uint32_t(size)) != 0) TSPPacketDestroy(&p);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    data++;
    size--;
    if (mode & 1) {
        TWPixelBufferRef b = TWPixelBufferFromByteStream(data, uint32_t(size));
        TWPixelBufferRelease(b);
        return 0;
    }
    // Two packets: the first byte pair gives the first one's length.
    size_t first = size >= 2 ? (size_t(data[0]) << 8 | data[1]) : 0;
    const uint8_t *rest = size >= 2 ? data + 2 : data;
    size_t left = size >= 2 ? size - 2 : 0;
    if (first > left) first = left;
    TSPPacket *a = Packet(rest, first), *b = Packet(rest + first, left - first);
    EPRemoteVideoControl *c = a ? EPRemoteVideoControlWithPacket(nullptr, a) : nullptr;
    if (c && b) EPRemoteVideoControlWithPacket(c, b);
    if (c) EPRemoteVideoControlDecodePacket(c, rest, uint32_t(first));
    EPRemoteVideoControlDestroy(c);
    TSPPacketDestroy(&a);
    TSPPacketDestroy(&b);
    return 0;
}
