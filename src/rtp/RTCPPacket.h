// RTCP packets exchanged by Cast streaming senders and receivers: sender
// report, receiver report, extended report (RFC 3611), source description,
// picture loss indication (RFC 4585), and the Cast formats carried in them:
// the acknowledgement/loss feedback message and the receiver log.
//
// Plain records without locks: callers serialise access. Writers append to an
// RTCPPacketBuffer and never fill more than 1500 bytes; they fail by answering
// 0/false/NULL and write nothing further.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

enum : uint8_t {
    kRTCPTypeSenderReport = 200,
    kRTCPTypeReceiverReport = 201,
    kRTCPTypeSourceDescription = 202,
    kRTCPTypeApplicationDefined = 204,
    kRTCPTypePayloadSpecificFeedback = 206,
    kRTCPTypeExtendedReport = 207,
};

enum : uint32_t {
    kRTCPMaxPacketLength = 1500,
    kRTCPSenderReportLength = 28,
    kRTCPReceiverReportBlockLength = 24,
    kRTCPMaxReportSources = 31, // the 5-bit count field
    kRTCPExtendedReportReceiverReferenceTime = 4,
    kCastRTCPFeedbackFixedLength = 20,
    kRTCPPictureLossIndicationLength = 12,
};

typedef struct RTCPPacketSenderReport {
    uint32_t ssrc;
    uint32_t ntpSeconds;
    uint32_t ntpFraction;
    uint32_t rtpTimestamp;
    uint32_t packetCount;
    uint32_t octetCount;
    uint8_t wire[kRTCPSenderReportLength];
} RTCPPacketSenderReport;

// The NTP pair is computed from the timeval (NTPTimestampFromTimeval).
RTCPPacketSenderReport *RTCPPacketSenderReportCreate(uint32_t ssrc, const struct timeval *time,
                                                     uint32_t rtpTimestamp, uint32_t packetCount,
                                                     uint32_t octetCount);
// The report's 28-byte wire image (0x80, 200, length 6, the six fields).
const uint8_t *RTCPPacketSenderReportSerialize(RTCPPacketSenderReport *report);
// Reads bytes 4-27 into the fields; NULL under 28 bytes. The header is left
// to the caller, who has already looked at the packet type.
RTCPPacketSenderReport *RTCPPacketSenderReportFromBytes(const uint8_t *bytes, size_t length);
void RTCPPacketSenderReportDestroy(RTCPPacketSenderReport *report);

// Length of the RTCP packet at bytes (length field x 4 + 4); 0 when fewer
// than 4 bytes are available or the packet runs past them.
size_t RTCPGetLength(const uint8_t *bytes, size_t available);

// A compound-packet buffer: writers fill at most 1500 bytes.
typedef struct RTCPPacketBuffer {
    uint8_t bytes[1504];
    uint64_t length;
} RTCPPacketBuffer;

RTCPPacketBuffer *RTCPPacketBufferCreate(void);
void RTCPPacketBufferDestroy(RTCPPacketBuffer *buffer);
void RTCPPacketBufferReset(RTCPPacketBuffer *buffer);
uint64_t RTCPPacketBufferBytesAvailable(const RTCPPacketBuffer *buffer);

// Receiver report writer over a buffer; the header goes at the buffer's end.
typedef struct RTCPReceiverReport {
    RTCPPacketBuffer *buffer;
    uint64_t start;
    uint64_t reportLength;
    uint32_t sourceCount;
} RTCPReceiverReport;

// NULL when the 8-byte header does not fit.
RTCPReceiverReport *RTCPReceiverReportCreateWithExistingBuffer(uint32_t ssrc, RTCPPacketBuffer *buffer);
// Appends one 24-byte report block; false (nothing written) when the buffer
// would pass 1500 bytes or the report already holds 31 sources.
bool RTCPReceiverReportAddSource(RTCPReceiverReport *report, uint32_t ssrc, uint8_t fractionLost,
                                 uint32_t cumulativeLost, uint32_t extendedHighestSequence, uint32_t jitter,
                                 uint32_t lastSR, uint32_t delaySinceLastSR);
void RTCPReceiverReportDestroy(RTCPReceiverReport *report);

// Extended report writer (RFC 3611).
typedef struct RTCPExtendedReport {
    RTCPPacketBuffer *buffer;
    uint64_t start;
    uint64_t reportLength;
} RTCPExtendedReport;

RTCPExtendedReport *RTCPExtendedReportCreateWithExistingBuffer(uint32_t ssrc, RTCPPacketBuffer *buffer);
// Appends block type, 0, dataLength / 4, data; false when the block (header
// included) would pass 1500 bytes or dataLength is not a multiple of 4.
bool RTCPExtendedReportAddBlock(RTCPExtendedReport *report, uint8_t blockType, const uint8_t *data,
                                size_t dataLength);
void RTCPExtendedReportDestroy(RTCPExtendedReport *report);

// Appends a picture loss indication (0x81, 206, length 2, sender and media
// SSRC); false when it does not fit.
bool RTCPPictureLossIndicationEncode(uint32_t senderSsrc, uint32_t mediaSsrc, RTCPPacketBuffer *buffer);

// Source description items, one string per type (1 canonical name .. 8 private).
typedef struct RTCPSourceDescription RTCPSourceDescription;

// NULL for fewer than 4 bytes; otherwise every item read before the data ran out.
RTCPSourceDescription *RTCPSourceDescriptionFromBytes(const uint8_t *bytes, size_t length);
void RTCPSourceDescriptionDestroy(RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetCanonicalName(const RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetName(const RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetEmail(const RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetPhone(const RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetLocation(const RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetTool(const RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetNote(const RTCPSourceDescription *description);
const char *RTCPSourceDescriptionGetPrivate(const RTCPSourceDescription *description);

// One Cast feedback message. A loss field is frame id 8-bit, packet id 16-bit
// (0xFFFF: every packet of the frame), bitmask 8-bit (bit k: packet id + 1 + k).
typedef struct CastRTCPSegmentAckNack {
    uint32_t mediaSsrc;  // the stream being acknowledged
    uint32_t senderSsrc; // the receiver that sends the feedback
    uint8_t ackFrameId;  // every frame up to and including it was received
    uint16_t lossFieldCount;
    uint16_t targetDelay;      // milliseconds
    const uint8_t *lossFields; // borrowed, wire form
    uint64_t lossFieldsLength; // bytes
} CastRTCPSegmentAckNack;

enum : uint16_t { kCastRTCPAllPackets = 0xFFFF };

CastRTCPSegmentAckNack *CastRTCPSegmentAckNackCreate(void);
void CastRTCPSegmentAckNackDestroy(CastRTCPSegmentAckNack *record);
// The message at bytes (exactly length bytes), or NULL; lossFields then
// points into the caller's bytes.
CastRTCPSegmentAckNack *CastRTCPSegmentAckNackFromBytes(const uint8_t *bytes, size_t length);
// Appends the message; false when it does not fit or names over 255 loss
// fields. Only loss fields that lossFieldsLength covers are written, and the
// count byte says how many were.
bool CastRTCPSegmentAckNackEncode(const CastRTCPSegmentAckNack *record, RTCPPacketBuffer *buffer);
// Parses a Cast receiver log (application-defined, subtype 2) and logs it.
void CastRTCPSegmentReceiverLog(const uint8_t *bytes, size_t length);
