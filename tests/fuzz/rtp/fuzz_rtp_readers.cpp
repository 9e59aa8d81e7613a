// The RTP, Cast and RTCP readers take datagrams from the network; the Cast
// feedback they produce is applied to a sender stream holding a few frames.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtp/CastRTPSourceStream.h"
#include "rtp/RTCPPacket.h"
#include "rtp/RTPPacket.h"

namespace {

int64_t Discard(void *, const uint8_t *, size_t length)
{
    return int64_t(length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (RTPPacket *p = RTPPacketFromBytes(data, size)) {
        if (p->payloadLength > size || p->csrcCount > 15) __builtin_trap();
        RTPPacketSerialize(p);
        RTPPacketDestroy(p);
    }
    if (CastRTPPacket *c = CastRTPPacketDeserialize(data, size)) {
        if (c->castPayload + c->castPayloadLength > c->rtp.buffer + sizeof(c->rtp.buffer)) __builtin_trap();
        CastRTPPacketDestroy(c);
    }
    RTCPPacketSenderReportDestroy(RTCPPacketSenderReportFromBytes(data, size));
    RTCPSourceDescriptionDestroy(RTCPSourceDescriptionFromBytes(data, size));
    CastRTCPSegmentReceiverLog(data, size);

    // A compound packet walked as a sender walks the receiver's RTCP.
    timeval start{};
    CastRTPSourceStream *stream = CastRTPSourceStreamCreate(7, 96, nullptr, nullptr, Discard, nullptr, &start,
                                                            CastRTPSourceStreamGetVideoRTPTimestamp, 24);
    static uint8_t frame[5000];
    for (int i = 0; i < 4; i++)
        CastRTPSourceAddFrameToQueue(stream, frame, sizeof(frame), &start, i == 0);
    timeval now{};
    for (int i = 0; i < 8; i++)
        CastRTPSourceStreamSendNextFromQueue(stream, &now);
    size_t offset = 0;
    while (offset + 4 <= size && (data[offset] & 0x80)) {
        size_t n = RTCPGetLength(data + offset, size - offset);
        if (n == 0) break;
        if (offset + n > size) __builtin_trap();
        if (CastRTCPSegmentAckNack *f = CastRTCPSegmentAckNackFromBytes(data + offset, n)) {
            if (f->lossFields + f->lossFieldsLength > data + size) __builtin_trap();
            CastRTPSourceStreamHandleAckNack(stream, f);
            while (CastRTPSourceStreamSendNextFromMissingQueue(stream, &now, nullptr) > 0) {
            }
            CastRTCPSegmentAckNackDestroy(f);
        }
        offset += n;
    }
    CastRTPSourceStreamDestroy(stream);
    return 0;
}
