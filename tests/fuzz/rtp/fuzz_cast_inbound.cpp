// The receiver's packet path: datagrams from the network (2-byte length,
// bytes) parsed and handed to an inbound stream, sender reports included.
#include <cstddef>
#include <cstdint>

#include "rtp/CastRTPInboundStream.h"
#include "rtp/RTCPPacket.h"
#include "rtp/RTPPacket.h"

namespace {

void Ignore(CastRTPInboundStream *, const uint8_t *bytes, size_t length, void *)
{
    if (length && (bytes[0] & 0xC0) != 0x80) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CastRTPInboundStream *stream = CastRTPInboundStreamCreate(4);
    CastRTPInboundStreamConfigure(stream, 2, 1, 90000, 0);
    CastRTPInboundStreamSetAESKeyAndIVMask(stream, "000102030405060708090a0b0c0d0e0f",
                                           "f0e1d2c3b4a5968778695a4b3c2d1e0f");
    CastRTPInboundStreamInitAES(stream);
    CastRTPInboundStreamSetSendFeedbackCallback(stream, Ignore, nullptr);
    size_t offset = 0;
    while (offset + 2 <= size) {
        size_t length = (size_t(data[offset]) << 8) | data[offset + 1];
        offset += 2;
        if (length > size - offset) length = size - offset;
        const uint8_t *d = data + offset;
        offset += length;
        if (length >= 2 && d[1] == kRTCPTypeSenderReport) {
            if (RTCPPacketSenderReport *sr = RTCPPacketSenderReportFromBytes(d, length)) {
                CastRTPInboundStreamAddRTCPSenderReport(stream, sr);
                RTCPPacketSenderReportDestroy(sr);
            }
            continue;
        }
        CastRTPInboundStreamAddRTPPacket(stream, CastRTPPacketDeserialize(d, length));
    }
    CastRTPInboundStreamSendAckNackFeedback(stream, true);
    RTCPPacketBuffer buffer{};
    CastRTPInboundStreamWriteReceiverReportStatisticsToRTCPPacket(stream, &buffer);
    CastRTPInboundStreamDestroy(stream);
    return 0;
}
