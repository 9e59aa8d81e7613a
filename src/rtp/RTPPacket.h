// RTP packets (RFC 3550 fixed header) and the Cast streaming payload header
// carried at the start of every Cast media packet; NTP time conversions and
// the 8-bit/32-bit Cast frame-id arithmetic shared by sender and receiver.
//
// Plain records without locks: callers serialise access. Multi-byte wire
// fields are big-endian; no datagram written or accepted exceeds 1500 bytes.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    kRTPMaxPacketLength = 1500,
    kRTPHeaderLength = 12,
    kRTPMaxCSRCCount = 15,
    kCastRTPPayloadHeaderLength = 7,
    // 1453 + 7-byte Cast header + 12-byte RTP header = 1472 bytes per datagram.
    kCastRTPMaxPayloadPerPacket = 1453,
};

// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
enum : uint32_t { kNTPUnixEpochOffset = 2208988800u };

typedef struct RTPPacket {
    uint8_t payloadType; // 7 significant bits
    uint8_t marker;      // 0 or 1
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t csrcCount;
    uint32_t *csrcs; // owned, csrcCount entries; NULL when the count is 0
    // Extension: on a read packet extensionData points into buffer.
    uint8_t *extensionData;
    uint16_t extensionProfile;
    uint64_t extensionLength; // bytes of extension data, a multiple of 4
    // After writing or reading, payload points into buffer.
    uint8_t *payload;
    uint64_t payloadLength;
    uint64_t paddingLength; // 0: no padding; at most 255
    uint8_t buffer[kRTPMaxPacketLength];
    uint64_t serializedLength;
} RTPPacket;

RTPPacket *RTPPacketCreate(uint32_t csrcCount);
// Zeroes the record; a non-zero count allocates a zeroed CSRC array. False when
// the count is above 15 or memory runs out (the record is then zeroed, count 0).
bool RTPPacketInit(RTPPacket *packet, uint32_t csrcCount);
void RTPPacketClean(RTPPacket *packet);
void RTPPacketDestroy(RTPPacket *packet);

// Builds the wire image in buffer from the fields; answers the bytes written,
// 0 when the fields are invalid or the packet would exceed 1500 bytes. Without
// a payload pointer, payload is left at the first byte after the header for
// the caller to fill, followed by RTPPacketFixAfterPayloadAdded.
uint64_t RTPPacketSerialize(RTPPacket *packet);
// Recomputes serializedLength from payload/payloadLength and appends the
// padding; false (nothing changed) when the result would not fit.
bool RTPPacketFixAfterPayloadAdded(RTPPacket *packet);
// A new packet parsed from the bytes, or NULL (over 1500 bytes, or unparsable).
RTPPacket *RTPPacketFromBytes(const uint8_t *bytes, size_t length);
// Parses the first serializedLength bytes of buffer into the fields.
bool RTPPacketDeserialize(RTPPacket *packet);

// An RTP packet followed by the Cast payload-header fields.
typedef struct CastRTPPacket {
    RTPPacket rtp;
    uint8_t isKeyFrame;
    uint8_t hasReferenceFrameId; // set by the reader
    uint8_t frameId;             // low 8 bits of the frame's 32-bit id
    uint16_t packetId;
    uint16_t packetCount; // the wire carries packetCount - 1
    uint8_t referenceFrameId;
    uint8_t *castPayload;
    uint64_t castPayloadLength;
} CastRTPPacket;

CastRTPPacket *CastRTPPacketCreate(void);
void CastRTPPacketInit(CastRTPPacket *packet);
void CastRTPPacketClean(CastRTPPacket *packet);
void CastRTPPacketDestroy(CastRTPPacket *packet);
// Writes the RTP header and the 7-byte Cast header followed by castPayload;
// answers the total bytes, or 0 (packet count 0, or over 1500 bytes).
uint64_t CastRTPPacketSerialize(CastRTPPacket *packet);
// The same without the payload: castPayload is left pointing at the
// castPayloadLength bytes after the headers, for the caller to write (the
// packet's padding, if any, is already in place behind them).
uint64_t CastRTPPacketSerializeHeaders(CastRTPPacket *packet);
// A new packet parsed from a datagram, or NULL. The reader does not judge the
// packet id against the count: receivers check both before use.
CastRTPPacket *CastRTPPacketDeserialize(const uint8_t *bytes, size_t length);

// NTP time of a Unix timeval: seconds + 2,208,988,800 (mod 2^32), fraction =
// microseconds x 2^32 / 10^6 truncated.
void NTPTimestampFromTimeval(const struct timeval *time, uint32_t *seconds, uint32_t *fraction);
// The reverse: microseconds rounded up; a fraction that rounds to a whole
// second carries into the seconds.
void TimevalFromNTPTimestamp(struct timeval *time, const uint32_t *seconds, const uint32_t *fraction);

// The 32-bit frame id nearest to reference (within -128..+127) whose low 8
// bits are frameId8.
uint32_t CastRTPSourceStream8BitFrameIDTo32(uint32_t reference, uint8_t frameId8);
// True when a > b, or when a has wrapped past b (b >= 0xFFFFFF00, a < 0x100).
bool CastRTPIsCastFrameIDBigger(uint32_t a, uint32_t b);
bool CastRTPIsRTPTimestampBigger(uint32_t a, uint32_t b);
