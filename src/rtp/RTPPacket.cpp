// RTP fixed header, Cast payload header, NTP conversions and frame-id arithmetic.
#include "rtp/RTPPacket.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/RTPBytes.h"

using namespace rtpbytes;

RTPPacket *RTPPacketCreate(uint32_t csrcCount)
{
    auto *packet = static_cast<RTPPacket *>(malloc(sizeof(RTPPacket)));
    if (!packet) return nullptr;
    if (!RTPPacketInit(packet, csrcCount)) {
        free(packet);
        return nullptr;
    }
    return packet;
}

bool RTPPacketInit(RTPPacket *packet, uint32_t csrcCount)
{
    if (!packet) return false;
    memset(packet, 0, sizeof(*packet));
    if (csrcCount == 0) return true;
    if (csrcCount > kRTPMaxCSRCCount) return false;
    packet->csrcs = static_cast<uint32_t *>(calloc(csrcCount, sizeof(uint32_t)));
    if (!packet->csrcs) return false;
    packet->csrcCount = csrcCount;
    return true;
}

void RTPPacketClean(RTPPacket *packet)
{
    if (!packet) return;
    free(packet->csrcs);
    packet->csrcs = nullptr;
    packet->csrcCount = 0;
}

void RTPPacketDestroy(RTPPacket *packet)
{
    if (!packet) return;
    RTPPacketClean(packet);
    free(packet);
}

namespace {

bool PointsInto(const RTPPacket *packet, const uint8_t *p)
{
    return p && p >= packet->buffer && p < packet->buffer + sizeof(packet->buffer);
}

uint64_t HeaderLength(const RTPPacket *packet)
{
    uint64_t length = kRTPHeaderLength + 4ull * packet->csrcCount;
    if (packet->extensionData) length += 4 + packet->extensionLength;
    return length;
}

} // namespace

uint64_t RTPPacketSerialize(RTPPacket *packet)
{
    if (!packet) return 0;
    if (packet->csrcCount > kRTPMaxCSRCCount || (packet->csrcCount && !packet->csrcs)) return 0;
    if (packet->extensionData && (packet->extensionLength % 4 || packet->extensionLength / 4 > 0xFFFF))
        return 0;
    if (packet->paddingLength > 255) return 0;
    uint64_t header = HeaderLength(packet);
    uint64_t payloadLength = packet->payload ? packet->payloadLength : 0;
    if (header + payloadLength + packet->paddingLength > kRTPMaxPacketLength) return 0;

    // Extension or payload bytes that live in our own buffer (a packet read
    // earlier and written again) are kept aside before the buffer is cleared.
    std::vector<uint8_t> keptExtension, keptPayload;
    const uint8_t *extension = packet->extensionData;
    const uint8_t *payload = packet->payload;
    if (PointsInto(packet, extension)) {
        keptExtension.assign(extension, extension + packet->extensionLength);
        extension = keptExtension.data();
    }
    if (PointsInto(packet, payload) && payloadLength) {
        keptPayload.assign(payload, payload + payloadLength);
        payload = keptPayload.data();
    }

    uint8_t *b = packet->buffer;
    b[0] = 0x80;
    b[1] = uint8_t((packet->payloadType & 0x7F) | (packet->marker ? 0x80 : 0));
    Put16(b + 2, packet->sequenceNumber);
    Put32(b + 4, packet->timestamp);
    Put32(b + 8, packet->ssrc);
    uint64_t offset = kRTPHeaderLength;
    if (packet->csrcCount) {
        b[0] = uint8_t(b[0] + packet->csrcCount);
        for (uint32_t i = 0; i < packet->csrcCount; i++, offset += 4)
            Put32(b + offset, packet->csrcs[i]);
    }
    if (packet->extensionData) {
        b[0] |= 0x10;
        Put16(b + offset, packet->extensionProfile);
        Put16(b + offset + 2, uint16_t(packet->extensionLength / 4));
        offset += 4;
        if (packet->extensionLength) memcpy(b + offset, extension, packet->extensionLength);
        packet->extensionData = b + offset;
        offset += packet->extensionLength;
    }
    if (packet->payload) {
        if (payloadLength) memcpy(b + offset, payload, payloadLength);
        packet->payload = b + offset;
    } else {
        packet->payload = b + offset;
        packet->payloadLength = 0;
    }
    offset += packet->payloadLength;
    if (packet->paddingLength) {
        b[0] |= 0x20;
        memset(b + offset, 0, packet->paddingLength);
        offset += packet->paddingLength;
        b[offset - 1] = uint8_t(packet->paddingLength);
    }
    packet->serializedLength = offset;
    return offset;
}

bool RTPPacketFixAfterPayloadAdded(RTPPacket *packet)
{
    if (!packet || !PointsInto(packet, packet->payload)) return false;
    uint64_t offset = uint64_t(packet->payload - packet->buffer);
    if (packet->paddingLength > 255 ||
        offset + packet->payloadLength + packet->paddingLength > kRTPMaxPacketLength)
        return false;
    uint64_t length = offset + packet->payloadLength;
    if (packet->paddingLength) {
        packet->buffer[0] |= 0x20;
        length += packet->paddingLength;
        memset(packet->buffer + offset + packet->payloadLength, 0, packet->paddingLength);
        packet->buffer[length - 1] = uint8_t(packet->paddingLength);
    }
    packet->serializedLength = length;
    return true;
}

RTPPacket *RTPPacketFromBytes(const uint8_t *bytes, size_t length)
{
    if (!bytes || length > kRTPMaxPacketLength) return nullptr;
    auto *packet = static_cast<RTPPacket *>(calloc(1, sizeof(RTPPacket)));
    if (!packet) return nullptr;
    memcpy(packet->buffer, bytes, length);
    packet->serializedLength = length;
    if (!RTPPacketDeserialize(packet)) {
        RTPPacketDestroy(packet);
        return nullptr;
    }
    return packet;
}

bool RTPPacketDeserialize(RTPPacket *packet)
{
    if (!packet) return false;
    const uint64_t length = packet->serializedLength;
    const uint8_t *b = packet->buffer;
    if (length < kRTPHeaderLength + 1 || length > kRTPMaxPacketLength || (b[0] & 0xC0) != 0x80) return false;
    uint32_t cc = b[0] & 0x0F;
    uint64_t offset = kRTPHeaderLength + 4ull * cc;
    uint8_t *extension = nullptr;
    uint16_t profile = 0;
    uint64_t extensionLength = 0;
    if (b[0] & 0x10) {
        if (offset + 4 > length) return false;
        profile = Get16(b + offset);
        extensionLength = 4ull * Get16(b + offset + 2);
        offset += 4;
        extension = packet->buffer + offset;
        offset += extensionLength;
    }
    if (offset > length) return false;
    uint64_t padding = 0;
    if (b[0] & 0x20) {
        padding = b[length - 1];
        if (padding == 0 || padding > length - offset) return false;
    }
    uint32_t *csrcs = nullptr;
    if (cc) {
        csrcs = static_cast<uint32_t *>(calloc(cc, sizeof(uint32_t)));
        if (!csrcs) return false;
        for (uint32_t i = 0; i < cc; i++)
            csrcs[i] = Get32(b + kRTPHeaderLength + 4 * i);
    }
    packet->payloadType = b[1] & 0x7F;
    packet->marker = b[1] >> 7;
    packet->sequenceNumber = Get16(b + 2);
    packet->timestamp = Get32(b + 4);
    packet->ssrc = Get32(b + 8);
    free(packet->csrcs);
    packet->csrcs = csrcs;
    packet->csrcCount = cc;
    packet->extensionData = extension;
    packet->extensionProfile = profile;
    packet->extensionLength = extensionLength;
    packet->payload = packet->buffer + offset;
    packet->payloadLength = length - offset - padding;
    packet->paddingLength = padding;
    return true;
}

// Cast payload header

CastRTPPacket *CastRTPPacketCreate(void)
{
    return static_cast<CastRTPPacket *>(calloc(1, sizeof(CastRTPPacket)));
}

void CastRTPPacketInit(CastRTPPacket *packet)
{
    if (!packet) return;
    memset(packet, 0, sizeof(*packet));
    RTPPacketInit(&packet->rtp, 0);
}

void CastRTPPacketClean(CastRTPPacket *packet)
{
    if (packet) RTPPacketClean(&packet->rtp);
}

void CastRTPPacketDestroy(CastRTPPacket *packet)
{
    if (!packet) return;
    CastRTPPacketClean(packet);
    free(packet);
}

namespace {

// Writes both headers; then the payload from `source`, or (source NULL)
// leaves castPayloadLength bytes after the headers for the caller.
uint64_t SerializeCast(CastRTPPacket *packet, const uint8_t *source)
{
    uint8_t kept[kRTPMaxPacketLength];
    if (source && PointsInto(&packet->rtp, source) && packet->castPayloadLength) {
        memcpy(kept, source, packet->castPayloadLength);
        source = kept;
    }
    RTPPacket *rtp = &packet->rtp;
    rtp->payload = nullptr;
    rtp->payloadLength = 0;
    if (!RTPPacketSerialize(rtp)) return 0;
    uint64_t offset = uint64_t(rtp->payload - rtp->buffer);
    if (offset + kCastRTPPayloadHeaderLength + packet->castPayloadLength + rtp->paddingLength >
        kRTPMaxPacketLength)
        return 0;
    uint8_t *p = rtp->payload;
    p[0] = packet->isKeyFrame ? 0xC0 : 0x40;
    p[1] = packet->frameId;
    Put16(p + 2, packet->packetId);
    Put16(p + 4, uint16_t(packet->packetCount - 1));
    p[6] = packet->referenceFrameId;
    if (source && packet->castPayloadLength)
        memcpy(p + kCastRTPPayloadHeaderLength, source, packet->castPayloadLength);
    packet->castPayload = p + kCastRTPPayloadHeaderLength;
    packet->hasReferenceFrameId = 1;
    rtp->payloadLength = packet->castPayloadLength + kCastRTPPayloadHeaderLength;
    if (!RTPPacketFixAfterPayloadAdded(rtp)) return 0;
    return rtp->serializedLength;
}

} // namespace

uint64_t CastRTPPacketSerialize(CastRTPPacket *packet)
{
    if (!packet || packet->packetCount == 0 || (packet->castPayloadLength && !packet->castPayload)) return 0;
    if (packet->castPayloadLength > kRTPMaxPacketLength) return 0;
    return SerializeCast(packet, packet->castPayload);
}

uint64_t CastRTPPacketSerializeHeaders(CastRTPPacket *packet)
{
    if (!packet || packet->packetCount == 0 || packet->castPayloadLength > kRTPMaxPacketLength) return 0;
    return SerializeCast(packet, nullptr);
}

CastRTPPacket *CastRTPPacketDeserialize(const uint8_t *bytes, size_t length)
{
    if (!bytes || length > kRTPMaxPacketLength) return nullptr;
    auto *packet = CastRTPPacketCreate();
    if (!packet) return nullptr;
    RTPPacket *rtp = &packet->rtp;
    memcpy(rtp->buffer, bytes, length);
    rtp->serializedLength = length;
    if (!RTPPacketDeserialize(rtp) || rtp->payloadLength <= 6) {
        CastRTPPacketDestroy(packet);
        return nullptr;
    }
    const uint8_t *p = rtp->payload;
    const uint64_t available = rtp->payloadLength;
    packet->isKeyFrame = (p[0] & 0x80) ? 1 : 0;
    packet->hasReferenceFrameId = (p[0] & 0x40) ? 1 : 0;
    uint32_t extensions = p[0] & 0x3F;
    packet->frameId = p[1];
    packet->packetId = Get16(p + 2);
    packet->packetCount = uint16_t(Get16(p + 4) + 1);
    uint64_t offset = 6;
    if (packet->hasReferenceFrameId) {
        packet->referenceFrameId = p[6];
        offset = 7;
    } else {
        packet->referenceFrameId = packet->isKeyFrame ? packet->frameId : uint8_t(packet->frameId - 1);
    }
    for (uint32_t i = 0; i < extensions; i++) {
        if (offset + 2 > available) {
            CastRTPPacketDestroy(packet);
            return nullptr;
        }
        uint64_t size = Get16(p + offset) & 0x3FF;
        offset += 2 + size;
        if (offset > available) {
            CastRTPPacketDestroy(packet);
            return nullptr;
        }
    }
    packet->castPayload = rtp->payload + offset;
    packet->castPayloadLength = available - offset;
    return packet;
}

// Time

void NTPTimestampFromTimeval(const struct timeval *time, uint32_t *seconds, uint32_t *fraction)
{
    int64_t sec = time ? int64_t(time->tv_sec) : 0;
    int64_t usec = time ? int64_t(time->tv_usec) : 0;
    sec += usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    if (seconds) *seconds = uint32_t(uint64_t(sec) + kNTPUnixEpochOffset);
    // microseconds x 2^32 / 10^6, truncated; exact in integers.
    if (fraction) *fraction = uint32_t((uint64_t(usec) << 32) / 1000000u);
}

void TimevalFromNTPTimestamp(struct timeval *time, const uint32_t *seconds, const uint32_t *fraction)
{
    if (!time) return;
    int64_t sec = int64_t(seconds ? *seconds : 0) - int64_t(kNTPUnixEpochOffset);
    uint64_t frac = fraction ? *fraction : 0;
    // ceil(fraction x 10^6 / 2^32): up to 10^6 for a fraction just below one.
    uint64_t usec = (frac * 1000000u + 0xFFFFFFFFu) >> 32;
    if (usec >= 1000000) {
        usec -= 1000000;
        sec += 1;
    }
    time->tv_sec = time_t(sec);
    time->tv_usec = suseconds_t(usec);
}

// Frame ids

uint32_t CastRTPSourceStream8BitFrameIDTo32(uint32_t reference, uint8_t frameId8)
{
    uint32_t candidate = (reference & ~0xFFu) | frameId8;
    uint32_t d = candidate - reference + 1000u;
    if (d >= 1128u) return candidate - 256u;
    if (d < 872u) return candidate + 256u;
    return candidate;
}

bool CastRTPIsCastFrameIDBigger(uint32_t a, uint32_t b)
{
    if (a > b) return true;
    return b >= 0xFFFFFF00u && a < 0x100u;
}

bool CastRTPIsRTPTimestampBigger(uint32_t a, uint32_t b)
{
    return CastRTPIsCastFrameIDBigger(a, b);
}
