// RTCP reports, source descriptions, picture loss indications and the Cast
// feedback and receiver-log formats.
#include "rtp/RTCPPacket.h"

#include <cstdlib>
#include <cstring>

#include "rtp/RTPBytes.h"
#include "rtp/RTPPacket.h"
#include "twfoundation/logger/TWLog.h"

using namespace rtpbytes;

// Sender report

RTCPPacketSenderReport *RTCPPacketSenderReportCreate(uint32_t ssrc, const struct timeval *time,
                                                     uint32_t rtpTimestamp, uint32_t packetCount,
                                                     uint32_t octetCount)
{
    auto *report = static_cast<RTCPPacketSenderReport *>(calloc(1, sizeof(RTCPPacketSenderReport)));
    if (!report) return nullptr;
    report->ssrc = ssrc;
    NTPTimestampFromTimeval(time, &report->ntpSeconds, &report->ntpFraction);
    report->rtpTimestamp = rtpTimestamp;
    report->packetCount = packetCount;
    report->octetCount = octetCount;
    return report;
}

const uint8_t *RTCPPacketSenderReportSerialize(RTCPPacketSenderReport *report)
{
    if (!report) return nullptr;
    uint8_t *w = report->wire;
    w[0] = 0x80;
    w[1] = kRTCPTypeSenderReport;
    Put16(w + 2, 6);
    Put32(w + 4, report->ssrc);
    Put32(w + 8, report->ntpSeconds);
    Put32(w + 12, report->ntpFraction);
    Put32(w + 16, report->rtpTimestamp);
    Put32(w + 20, report->packetCount);
    Put32(w + 24, report->octetCount);
    return w;
}

RTCPPacketSenderReport *RTCPPacketSenderReportFromBytes(const uint8_t *bytes, size_t length)
{
    if (!bytes || length < kRTCPSenderReportLength) return nullptr;
    auto *report = static_cast<RTCPPacketSenderReport *>(calloc(1, sizeof(RTCPPacketSenderReport)));
    if (!report) return nullptr;
    report->ssrc = Get32(bytes + 4);
    report->ntpSeconds = Get32(bytes + 8);
    report->ntpFraction = Get32(bytes + 12);
    report->rtpTimestamp = Get32(bytes + 16);
    report->packetCount = Get32(bytes + 20);
    report->octetCount = Get32(bytes + 24);
    memcpy(report->wire, bytes, kRTCPSenderReportLength);
    return report;
}

void RTCPPacketSenderReportDestroy(RTCPPacketSenderReport *report)
{
    free(report);
}

size_t RTCPGetLength(const uint8_t *bytes, size_t available)
{
    if (!bytes || available < 4) return 0;
    size_t length = size_t(Get16(bytes + 2)) * 4 + 4;
    return length > available ? 0 : length;
}

// Buffers

RTCPPacketBuffer *RTCPPacketBufferCreate(void)
{
    return static_cast<RTCPPacketBuffer *>(calloc(1, sizeof(RTCPPacketBuffer)));
}

void RTCPPacketBufferDestroy(RTCPPacketBuffer *buffer)
{
    free(buffer);
}

void RTCPPacketBufferReset(RTCPPacketBuffer *buffer)
{
    if (buffer) memset(buffer, 0, sizeof(*buffer));
}

uint64_t RTCPPacketBufferBytesAvailable(const RTCPPacketBuffer *buffer)
{
    if (!buffer || buffer->length > kRTCPMaxPacketLength) return 0;
    return kRTCPMaxPacketLength - buffer->length;
}

namespace {

// Appends a 4-byte common header and an SSRC; false when 8 bytes do not fit.
bool AppendHeader(RTCPPacketBuffer *buffer, uint8_t first, uint8_t type, uint32_t ssrc)
{
    if (!buffer || RTCPPacketBufferBytesAvailable(buffer) < 8) return false;
    uint8_t *p = buffer->bytes + buffer->length;
    p[0] = first;
    p[1] = type;
    Put16(p + 2, 1);
    Put32(p + 4, ssrc);
    buffer->length += 8;
    return true;
}

} // namespace

// Receiver report

RTCPReceiverReport *RTCPReceiverReportCreateWithExistingBuffer(uint32_t ssrc, RTCPPacketBuffer *buffer)
{
    if (!buffer) return nullptr;
    uint64_t start = buffer->length;
    if (!AppendHeader(buffer, 0x80, kRTCPTypeReceiverReport, ssrc)) return nullptr;
    auto *report = static_cast<RTCPReceiverReport *>(calloc(1, sizeof(RTCPReceiverReport)));
    if (!report) {
        buffer->length = start;
        return nullptr;
    }
    report->buffer = buffer;
    report->start = start;
    report->reportLength = 8;
    return report;
}

bool RTCPReceiverReportAddSource(RTCPReceiverReport *report, uint32_t ssrc, uint8_t fractionLost,
                                 uint32_t cumulativeLost, uint32_t extendedHighestSequence, uint32_t jitter,
                                 uint32_t lastSR, uint32_t delaySinceLastSR)
{
    if (!report || !report->buffer) return false;
    RTCPPacketBuffer *buffer = report->buffer;
    if (report->sourceCount >= kRTCPMaxReportSources) return false;
    if (RTCPPacketBufferBytesAvailable(buffer) < kRTCPReceiverReportBlockLength) return false;
    uint8_t *p = buffer->bytes + buffer->length;
    Put32(p, ssrc);
    p[4] = fractionLost;
    Put24(p + 5, cumulativeLost & 0xFFFFFF);
    Put32(p + 8, extendedHighestSequence);
    Put32(p + 12, jitter);
    Put32(p + 16, lastSR);
    Put32(p + 20, delaySinceLastSR);
    buffer->length += kRTCPReceiverReportBlockLength;
    report->reportLength += kRTCPReceiverReportBlockLength;
    report->sourceCount++;
    uint8_t *header = buffer->bytes + report->start;
    Put16(header + 2, uint16_t(report->reportLength / 4 - 1));
    header[0] = uint8_t((header[0] & 0xE0) | (report->sourceCount & 0x1F));
    return true;
}

void RTCPReceiverReportDestroy(RTCPReceiverReport *report)
{
    free(report);
}

// Extended report

RTCPExtendedReport *RTCPExtendedReportCreateWithExistingBuffer(uint32_t ssrc, RTCPPacketBuffer *buffer)
{
    if (!buffer) return nullptr;
    uint64_t start = buffer->length;
    if (!AppendHeader(buffer, 0x80, kRTCPTypeExtendedReport, ssrc)) return nullptr;
    auto *report = static_cast<RTCPExtendedReport *>(calloc(1, sizeof(RTCPExtendedReport)));
    if (!report) {
        buffer->length = start;
        return nullptr;
    }
    report->buffer = buffer;
    report->start = start;
    report->reportLength = 8;
    return report;
}

bool RTCPExtendedReportAddBlock(RTCPExtendedReport *report, uint8_t blockType, const uint8_t *data,
                                size_t dataLength)
{
    if (!report || !report->buffer || dataLength % 4 || dataLength / 4 > 0xFFFF || (dataLength && !data))
        return false;
    RTCPPacketBuffer *buffer = report->buffer;
    if (RTCPPacketBufferBytesAvailable(buffer) < 4 + dataLength) return false;
    uint8_t *p = buffer->bytes + buffer->length;
    p[0] = blockType;
    p[1] = 0;
    Put16(p + 2, uint16_t(dataLength / 4));
    if (dataLength) memcpy(p + 4, data, dataLength);
    buffer->length += 4 + dataLength;
    report->reportLength += 4 + dataLength;
    Put16(buffer->bytes + report->start + 2, uint16_t(report->reportLength / 4 - 1));
    return true;
}

void RTCPExtendedReportDestroy(RTCPExtendedReport *report)
{
    free(report);
}

bool RTCPPictureLossIndicationEncode(uint32_t senderSsrc, uint32_t mediaSsrc, RTCPPacketBuffer *buffer)
{
    if (!buffer || RTCPPacketBufferBytesAvailable(buffer) < kRTCPPictureLossIndicationLength) return false;
    uint8_t *p = buffer->bytes + buffer->length;
    p[0] = 0x81;
    p[1] = kRTCPTypePayloadSpecificFeedback;
    Put16(p + 2, 2);
    Put32(p + 4, senderSsrc);
    Put32(p + 8, mediaSsrc);
    buffer->length += kRTCPPictureLossIndicationLength;
    return true;
}

// Source description

struct RTCPSourceDescription {
    char *items[8];
};

RTCPSourceDescription *RTCPSourceDescriptionFromBytes(const uint8_t *bytes, size_t length)
{
    if (!bytes || length < 4) return nullptr;
    auto *description = static_cast<RTCPSourceDescription *>(calloc(1, sizeof(RTCPSourceDescription)));
    if (!description) return nullptr;
    uint32_t chunks = bytes[0] & 0x1F;
    size_t offset = 4;
    for (uint32_t chunk = 0; chunk < chunks; chunk++) {
        if (offset + 4 > length) break;
        offset += 4; // SSRC
        bool ended = false;
        while (offset < length) {
            uint8_t type = bytes[offset];
            if (type == 0) break;
            if (offset + 2 > length) {
                ended = true;
                break;
            }
            size_t textLength = bytes[offset + 1];
            if (offset + 2 + textLength > length) {
                ended = true;
                break;
            }
            const char *text = reinterpret_cast<const char *>(bytes + offset + 2);
            if (type >= 1 && type <= 8) {
                char *copy = static_cast<char *>(malloc(textLength + 1));
                if (copy) {
                    memcpy(copy, text, textLength);
                    copy[textLength] = 0;
                    free(description->items[type - 1]);
                    description->items[type - 1] = copy;
                }
            } else {
                TW_LOGE(CASTRTP_TAG, "Unknown SDES type: %i", int(type));
            }
            offset += 2 + textLength;
        }
        if (ended || offset >= length) break;
        // The next chunk starts at the first 32-bit boundary after the end byte.
        offset = (offset + 1 + 3) & ~size_t(3);
    }
    return description;
}

void RTCPSourceDescriptionDestroy(RTCPSourceDescription *description)
{
    if (!description) return;
    for (char *item : description->items)
        free(item);
    free(description);
}

#define SDES_GETTER(name, index)                                                                             \
    const char *RTCPSourceDescriptionGet##name(const RTCPSourceDescription *description)                     \
    {                                                                                                        \
        return description ? description->items[index] : nullptr;                                            \
    }
SDES_GETTER(CanonicalName, 0)
SDES_GETTER(Name, 1)
SDES_GETTER(Email, 2)
SDES_GETTER(Phone, 3)
SDES_GETTER(Location, 4)
SDES_GETTER(Tool, 5)
SDES_GETTER(Note, 6)
SDES_GETTER(Private, 7)
#undef SDES_GETTER

// Cast feedback

CastRTCPSegmentAckNack *CastRTCPSegmentAckNackCreate(void)
{
    return static_cast<CastRTCPSegmentAckNack *>(calloc(1, sizeof(CastRTCPSegmentAckNack)));
}

void CastRTCPSegmentAckNackDestroy(CastRTCPSegmentAckNack *record)
{
    free(record);
}

CastRTCPSegmentAckNack *CastRTCPSegmentAckNackFromBytes(const uint8_t *bytes, size_t length)
{
    if (!bytes || length < kCastRTCPFeedbackFixedLength || bytes[0] != 0x8F ||
        bytes[1] != kRTCPTypePayloadSpecificFeedback || memcmp(bytes + 12, "CAST", 4) != 0)
        return nullptr;
    size_t expected = size_t(Get16(bytes + 2)) * 4 + 4;
    if (expected != length) {
        TW_LOGV(CASTRTP_TAG, "Invalid Cast RTCP Packet - expected length %u, actual %u", unsigned(expected),
                unsigned(length));
        return nullptr;
    }
    uint32_t senderSsrc = Get32(bytes + 4);
    uint32_t mediaSsrc = Get32(bytes + 8);
    uint8_t count = bytes[17];
    if (size_t(count) * 4 > length - kCastRTCPFeedbackFixedLength) {
        TW_LOGV(CASTRTP_TAG,
                "Invalid Cast RTCP PSFB ASFB Packet %u- expected %d bytes of loss segments, but only got %d "
                "bytes.",
                mediaSsrc, int(count) * 4, int(length - kCastRTCPFeedbackFixedLength));
        return nullptr;
    }
    auto *record = CastRTCPSegmentAckNackCreate();
    if (!record) return nullptr;
    record->senderSsrc = senderSsrc;
    record->mediaSsrc = mediaSsrc;
    record->ackFrameId = bytes[16];
    record->lossFieldCount = count;
    record->lossFields = bytes + kCastRTCPFeedbackFixedLength;
    record->lossFieldsLength = length - kCastRTCPFeedbackFixedLength;
    return record;
}

bool CastRTCPSegmentAckNackEncode(const CastRTCPSegmentAckNack *record, RTCPPacketBuffer *buffer)
{
    if (!record || !buffer || record->lossFieldCount > 255) return false;
    uint32_t count = record->lossFieldCount;
    uint64_t covered = record->lossFields ? record->lossFieldsLength / 4 : 0;
    if (covered < count) {
        TW_LOGE(CASTRTP_TAG,
                "Invalid Payload Lenth encodingCast RTCP PSFB ASFB Packet, %i loss fields but payload length "
                "is %i",
                int(count), int(record->lossFieldsLength));
        count = uint32_t(covered);
    }
    uint64_t total = kCastRTCPFeedbackFixedLength + 4ull * count;
    if (RTCPPacketBufferBytesAvailable(buffer) < total) return false;
    uint8_t *p = buffer->bytes + buffer->length;
    p[0] = 0x8F;
    p[1] = kRTCPTypePayloadSpecificFeedback;
    Put16(p + 2, uint16_t(total / 4 - 1));
    Put32(p + 4, record->senderSsrc);
    Put32(p + 8, record->mediaSsrc);
    memcpy(p + 12, "CAST", 4);
    p[16] = record->ackFrameId;
    p[17] = uint8_t(count);
    Put16(p + 18, record->targetDelay);
    if (count) memcpy(p + kCastRTCPFeedbackFixedLength, record->lossFields, 4ull * count);
    buffer->length += total;
    return true;
}

void CastRTCPSegmentReceiverLog(const uint8_t *bytes, size_t length)
{
    if (!bytes || length < 20 || (bytes[0] & 0x1F) != 2 || memcmp(bytes + 8, "CAST", 4) != 0) return;
    uint32_t senderSsrc = Get32(bytes + 4);
    size_t offset = 12;
    while (offset + 8 <= length) {
        uint32_t rtpTimestamp = Get32(bytes + offset);
        uint8_t events = uint8_t(bytes[offset + 4] + 1);
        size_t next = offset + 8 + 4 * size_t(events);
        if (next > length) {
            TW_LOGV(CASTRTP_TAG, "Cast RTCP - Corrupt log frame");
            return;
        }
        unsigned received = 0, acked = 0, decoded = 0, played = 0;
        for (size_t e = offset + 8; e < next; e += 4) {
            switch (bytes[e + 2] >> 4) {
            case 11:
                acked++;
                break;
            case 12:
                played++;
                break;
            case 13:
                decoded++;
                break;
            case 14:
                received++;
                break;
            default:
                break;
            }
        }
        TW_LOGV(
            CASTRTP_TAG,
            "Cast SSRC %u got playback log - %u log frames for RTP TS %u - recv: %u ack: %u dec: %u play: %u",
            senderSsrc, unsigned(events), rtpTimestamp, received, acked, decoded, played);
        offset = next;
    }
}
