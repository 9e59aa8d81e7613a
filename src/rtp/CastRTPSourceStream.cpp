// The Cast streaming sender: admission, packetising, AES-128-CTR, the
// 256-frame retransmission ring, the missing list, sender reports, RTP clocks
// and pacing samples.
#include "rtp/CastRTPSourceStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rtp/CastRTPSourceStreamInternal.h"
#include "rtp/RTPBytes.h"
#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimestamp.h"

using namespace rtpbytes;

namespace {

// Spare packets kept per stream: a little more than a large key frame.
constexpr size_t kMaxSparePackets = 1024;
// Frame buffers kept per stream for the next frames, and the smallest made.
constexpr size_t kMaxSpareFrameBytes = 8;
constexpr size_t kMinFrameBytes = 2048;
constexpr uint64_t kCastRTPHeadersLength = kRTPHeaderLength + kCastRTPPayloadHeaderLength;
// The largest frame whose packet count fits the 16-bit field.
constexpr uint64_t kMaxFrameLength = uint64_t(0xFFFF) * kCastRTPMaxPayloadPerPacket;

timeval WallClockNow()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

timeval AddMicroseconds(timeval t, int64_t microseconds)
{
    int64_t total = int64_t(t.tv_usec) + microseconds;
    int64_t seconds = total / 1000000;
    int64_t rest = total % 1000000;
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    t.tv_sec += time_t(seconds);
    t.tv_usec = suseconds_t(rest);
    return t;
}

bool Later(const timeval &a, const timeval &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

void RaiseTo(timeval &target, const timeval &candidate)
{
    if (Later(candidate, target)) target = candidate;
}

void PatchSequenceNumber(CastRTPOutboundPacket *packet, uint16_t sequenceNumber)
{
    packet->packet.rtp.sequenceNumber = sequenceNumber;
    Put16(packet->packet.rtp.buffer + 2, sequenceNumber);
}

// A packet for the frame being packetised: a spare one as it was left (every
// field is written over by StampPacket), or a new zeroed one.
CastRTPOutboundPacket *TakePacket(CastRTPSourceStream *stream)
{
    if (stream->sparePackets.empty()) return CastRTPOutboundPacketCreate();
    CastRTPOutboundPacket *packet = stream->sparePackets.back();
    stream->sparePackets.pop_back();
    return packet;
}

// Makes packet `packetId` of a frame from the frame's serialised headers
// (`frame`, whose packet id field is patched), its payload being the `size`
// bytes at `payload` in the frame's bytes: the same fields and datagram as
// serialising the packet on its own, but for the payload, which stays in the
// frame's bytes instead of following the headers in the packet's buffer.
void StampPacket(CastRTPOutboundPacket *packet, const CastRTPPacket &frame, uint16_t packetId,
                 const uint8_t *payload, uint64_t size, uint32_t frameId32)
{
    RTPPacket &rtp = packet->packet.rtp;
    rtp.payloadType = frame.rtp.payloadType;
    rtp.marker = frame.rtp.marker;
    rtp.sequenceNumber = 0;
    rtp.timestamp = frame.rtp.timestamp;
    rtp.ssrc = frame.rtp.ssrc;
    rtp.csrcCount = 0;
    rtp.csrcs = nullptr;
    rtp.extensionData = nullptr;
    rtp.extensionProfile = 0;
    rtp.extensionLength = 0;
    rtp.paddingLength = 0;
    memcpy(rtp.buffer, frame.rtp.buffer, kCastRTPHeadersLength);
    Put16(rtp.buffer + kRTPHeaderLength + 2, packetId);
    rtp.payload = rtp.buffer + kRTPHeaderLength;
    rtp.payloadLength = kCastRTPPayloadHeaderLength + size;
    rtp.serializedLength = kCastRTPHeadersLength + size;
    CastRTPPacket &cast = packet->packet;
    cast.isKeyFrame = frame.isKeyFrame;
    cast.hasReferenceFrameId = 1;
    cast.frameId = frame.frameId;
    cast.packetId = packetId;
    cast.packetCount = frame.packetCount;
    cast.referenceFrameId = frame.referenceFrameId;
    cast.castPayload = const_cast<uint8_t *>(payload);
    cast.castPayloadLength = size;
    packet->next = nullptr;
    packet->sendCount = 0;
    packet->frameId32 = frameId32;
    packet->lastSendTime = timeval{};
    packet->skipCount = 0;
}

// A buffer of at least `length` bytes for a frame: a spare one that fits,
// or a new one of the next power of two; bytes NULL when memory runs out.
CastRTPFrameBytes TakeFrameBytes(CastRTPSourceStream *stream, size_t length)
{
    auto &spares = stream->spareFrameBytes;
    for (size_t i = spares.size(); i-- > 0;) {
        if (spares[i].capacity < length) continue;
        CastRTPFrameBytes held = spares[i];
        spares[i] = spares.back();
        spares.pop_back();
        return held;
    }
    CastRTPFrameBytes held{};
    held.capacity = std::bit_ceil(std::max(length, kMinFrameBytes));
    held.bytes = static_cast<uint8_t *>(malloc(held.capacity));
    if (!held.bytes) held.capacity = 0;
    return held;
}

// Keeps a frame's buffer for the next frames; when enough are kept, the
// smallest of them and this one is freed.
void ReleaseFrameBytes(CastRTPSourceStream *stream, CastRTPFrameBytes held)
{
    if (!held.bytes) return;
    auto &spares = stream->spareFrameBytes;
    if (spares.size() < spares.capacity()) {
        spares.push_back(held);
        return;
    }
    auto smallest = std::min_element(spares.begin(), spares.end(),
                                     [](const auto &a, const auto &b) { return a.capacity < b.capacity; });
    if (smallest != spares.end() && smallest->capacity < held.capacity) std::swap(*smallest, held);
    free(held.bytes);
}

// Destroys a chain of the ring (keeping its packets for reuse); answers how
// many of its packets were never sent. The send cursor never outlives it.
uint32_t RecycleChain(CastRTPSourceStream *stream, CastRTPOutboundPacket *chain)
{
    uint32_t unsent = 0;
    while (chain) {
        CastRTPOutboundPacket *next = chain->next;
        if (chain == stream->sendCursor) stream->sendCursor = nullptr;
        if (chain->sendCount == 0) unsent++;
        // Chains handed in from outside may carry CSRC arrays; ours never do.
        if (chain->packet.rtp.csrcs) CastRTPPacketClean(&chain->packet);
        if (stream->sparePackets.size() < stream->sparePackets.capacity()) {
            stream->sparePackets.push_back(chain);
        } else {
            free(chain);
        }
        chain = next;
    }
    return unsent;
}

void ClearSlot(CastRTPSourceStream *stream, uint32_t slot)
{
    CastRTPOutboundPacket *chain = stream->frames[slot & 0xFF];
    if (!chain) return;
    stream->frames[slot & 0xFF] = nullptr;
    uint32_t unsent = RecycleChain(stream, chain);
    stream->unsentPacketCount -= std::min(unsent, stream->unsentPacketCount);
    ReleaseFrameBytes(stream, stream->frameBytes[slot & 0xFF]);
    stream->frameBytes[slot & 0xFF] = CastRTPFrameBytes{};
}

// Puts a chain of `packets` packets, with the frame bytes its packets point
// into (if any), in its slot, destroying what was there.
void PutChain(CastRTPSourceStream *stream, uint32_t frameId, CastRTPOutboundPacket *chain, uint32_t packets,
              CastRTPFrameBytes bytes)
{
    ClearSlot(stream, frameId);
    stream->frames[frameId & 0xFF] = chain;
    stream->frameBytes[frameId & 0xFF] = bytes;
    stream->unsentPacketCount += packets;
    stream->lastFrameId = frameId;
}

CastRTPOutboundPacket *FindPacket(CastRTPSourceStream *stream, uint32_t frameId, uint16_t packetId)
{
    for (CastRTPOutboundPacket *p = stream->frames[frameId & 0xFF]; p; p = p->next)
        if (p->frameId32 == frameId && p->packet.packetId == packetId) return p;
    return nullptr;
}

void InsertMissing(CastRTPSourceStream *stream, uint32_t frameId, uint16_t packetId)
{
    CastMissingFramePacket **spot = CastRTPSourceStreamFindSpotForMissing(stream, frameId, packetId);
    if (!spot) return;
    CastMissingFramePacket *node = CastMissingFramePacketCreate();
    if (!node) return;
    node->frameId = frameId;
    node->allPackets = packetId == kCastRTCPAllPackets;
    node->packetId = node->allPackets ? 0 : packetId;
    node->next = *spot;
    *spot = node;
}

void RemoveHead(CastRTPSourceStream *stream)
{
    CastMissingFramePacket *head = stream->missingList;
    if (!head) return;
    stream->missingList = head->next;
    CastMissingFramePacketDestroy(head, false);
}

// Sends a packet whose payload follows its headers in its buffer (a chain
// handed in from outside), or one whose payload is in its frame's bytes: in
// two pieces to the pieces callback, or put together for the send callback.
int64_t Transmit(CastRTPSourceStream *stream, CastRTPOutboundPacket *packet)
{
    if (!stream->sendCallback && !stream->piecesSendCallback) return 0;
    PatchSequenceNumber(packet, stream->sequenceNumber);
    const CastRTPPacket &cast = packet->packet;
    const uint8_t *image = cast.rtp.buffer;
    const size_t length = size_t(cast.rtp.serializedLength);
    const bool whole = !cast.castPayload ||
                       (cast.castPayload >= image && cast.castPayload < image + sizeof(cast.rtp.buffer));
    if (stream->piecesSendCallback) {
        if (whole) return stream->piecesSendCallback(stream->sendContext, image, length, nullptr, 0);
        return stream->piecesSendCallback(stream->sendContext, image, kCastRTPHeadersLength, cast.castPayload,
                                          size_t(cast.castPayloadLength));
    }
    if (whole) return stream->sendCallback(stream->sendContext, image, length);
    memcpy(stream->datagram, image, kCastRTPHeadersLength);
    memcpy(stream->datagram + kCastRTPHeadersLength, cast.castPayload, size_t(cast.castPayloadLength));
    return stream->sendCallback(stream->sendContext, stream->datagram, length);
}

// Elapsed milliseconds from the stream's start time, with a borrow when the
// microseconds are negative.
int64_t ElapsedMilliseconds(const CastRTPSourceStream *stream, const timeval *time)
{
    const timeval *start = stream->startTime ? stream->startTime : &stream->creationTime;
    timeval t = time ? *time : WallClockNow();
    int64_t seconds = int64_t(t.tv_sec) - int64_t(start->tv_sec);
    int64_t microseconds = int64_t(t.tv_usec) - int64_t(start->tv_usec);
    if (microseconds < 0) {
        seconds -= 1;
        microseconds += 1000000;
    }
    return seconds * 1000 + microseconds / 1000;
}

} // namespace

CastRTPSourceStream *CastRTPSourceStreamCreate(uint32_t ssrc, uint8_t payloadType, const TWData *aesKey,
                                               const TWData *aesIvMask,
                                               CastRTPSourceStreamSendCallback sendCallback,
                                               void *sendContext, const struct timeval *startTime,
                                               CastRTPSourceStreamTimestampCallback timestampCallback,
                                               int32_t maxFramesInFlight)
{
    if (maxFramesInFlight < 1 || maxFramesInFlight > kCastRTPMaxFramesInFlight) {
        TW_LOGE(CASTRTP_TAG, "Cast SSRC %u - %d frames in flight is outside 1..%d", ssrc,
                int(maxFramesInFlight), int(kCastRTPMaxFramesInFlight));
        return nullptr;
    }
    TWTimestampPrime();
    uint8_t random[2];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        TW_LOGE(CASTRTP_TAG, "Cast SSRC %u - no random bytes for the sequence number", ssrc);
        return nullptr;
    }
    auto *stream = new (std::nothrow) CastRTPSourceStream();
    if (!stream) return nullptr;
    stream->ssrc = ssrc;
    stream->payloadType = payloadType;
    stream->sequenceNumber = Get16(random);
    stream->lastFrameId = stream->lastAckedFrameId = stream->lastSentFrameId = 0xFFFFFFFFu;
    stream->maxFramesInFlight = maxFramesInFlight;
    stream->creationTime = WallClockNow();
    stream->lastAckedSendTime = stream->creationTime;
    stream->pacingSampleTime = stream->creationTime;
    stream->pacingDeadline = stream->creationTime;
    stream->startTime = startTime;
    stream->timestampCallback = timestampCallback;
    stream->sendCallback = sendCallback;
    stream->sendContext = sendContext;
    try {
        stream->sparePackets.reserve(kMaxSparePackets);
        stream->spareFrameBytes.reserve(kMaxSpareFrameBytes);
    } catch (const std::bad_alloc &) {
        // Packets are then made and freed frame by frame.
    }
    if (aesKey && aesIvMask) {
        if (TWDataGetLength(aesKey) < 16 || TWDataGetLength(aesIvMask) < 16) {
            TW_LOGE(CASTRTP_TAG, "Cast SSRC %u - the AES key and IV mask need 16 bytes each", ssrc);
            delete stream;
            return nullptr;
        }
        stream->cipher = EVP_CIPHER_CTX_new();
        if (!stream->cipher || EVP_EncryptInit_ex(stream->cipher, EVP_aes_128_ctr(), nullptr,
                                                  TWDataGetBytes(aesKey), nullptr) != 1) {
            TW_LOGE(CASTRTP_TAG, "Cast SSRC %u - unable to set up AES-128-CTR", ssrc);
            EVP_CIPHER_CTX_free(stream->cipher);
            delete stream;
            return nullptr;
        }
        memcpy(stream->aesIvMask, TWDataGetBytes(aesIvMask), 16);
        stream->encryptionEnabled = 1;
    }
    return stream;
}

void CastRTPSourceStreamDestroy(CastRTPSourceStream *stream)
{
    if (!stream) return;
    for (auto &chain : stream->frames) {
        CastRTPOutboundPacketDestroy(chain, nullptr);
        chain = nullptr;
    }
    for (const CastRTPFrameBytes &held : stream->frameBytes)
        free(held.bytes);
    for (const CastRTPFrameBytes &held : stream->spareFrameBytes)
        free(held.bytes);
    CastMissingFramePacketDestroy(stream->missingList, true);
    for (CastRTPOutboundPacket *packet : stream->sparePackets) {
        CastRTPPacketClean(&packet->packet);
        free(packet);
    }
    EVP_CIPHER_CTX_free(stream->cipher);
    OPENSSL_cleanse(stream->aesIvMask, sizeof(stream->aesIvMask));
    OPENSSL_cleanse(stream->counterBlock, sizeof(stream->counterBlock));
    delete stream;
}

void CastRTPSourceAddFrameToQueue(CastRTPSourceStream *stream, const uint8_t *data, size_t length,
                                  const struct timeval *captureTime, bool isKeyFrame)
{
    if (!stream || !data || length == 0) return;
    timeval capture = captureTime ? *captureTime : WallClockNow();
    if (length > kMaxFrameLength) {
        TW_LOGE(CASTRTP_TAG, "Cast SSRC %u - frame of %zu bytes is too large to send", stream->ssrc, length);
        return;
    }

    // 1. Admission.
    const uint32_t limit = uint32_t(stream->maxFramesInFlight);
    uint32_t newId = stream->lastFrameId + 1;
    if (!(newId <= limit || newId - stream->lastAckedFrameId < limit)) {
        if (isKeyFrame && CastRTPIsCastFrameIDBigger(stream->lastFrameId, stream->lastSentFrameId)) {
            uint32_t oldNewId = newId;
            uint32_t id = stream->lastFrameId;
            for (uint32_t n = 0; n < limit && CastRTPIsCastFrameIDBigger(id, stream->lastSentFrameId);
                 n++, id--) {
                ClearSlot(stream, id);
                newId = id;
            }
            TW_LOGD(CASTRTP_TAG,
                    "Cast SSRC %u - (%u queued + %u sent)/%u allowed in flight. Dropping queued. Rewinding "
                    "frame ID "
                    "to %u from %u. Last ACKED %u Currently sending %u",
                    stream->ssrc, stream->lastFrameId + 1 - stream->lastSentFrameId,
                    stream->lastSentFrameId - stream->lastAckedFrameId, limit, newId, oldNewId,
                    stream->lastAckedFrameId, stream->lastSentFrameId);
        } else {
            TW_LOGD(
                CASTRTP_TAG,
                "Cast SSRC %u %sframe discarded - (%u queued + %u sent)/%u allowed in flight. Last ACKED %u "
                "Currently sending %u Last new frame %u",
                stream->ssrc, isKeyFrame ? "KEY " : "", stream->lastFrameId - stream->lastSentFrameId,
                stream->lastSentFrameId - stream->lastAckedFrameId, limit, stream->lastAckedFrameId,
                stream->lastSentFrameId, stream->lastFrameId);
            if (stream->timestampCallback) stream->timestampCallback(stream, &capture, true);
            return;
        }
    }

    // 2. Sizing: every packet but the last carries ceil(length / count).
    const uint64_t count = (length + kCastRTPMaxPayloadPerPacket - 1) / kCastRTPMaxPayloadPerPacket;
    const uint64_t per = (length + count - 1) / count;
    // Past about 2 MB that rule would leave the last packet empty; such frames
    // are spread evenly instead.
    const bool even = (count - 1) * per >= length;

    // 3. Encryption: counter block = IV mask with bytes 8-11 XOR the frame id.
    if (stream->encryptionEnabled) {
        memcpy(stream->counterBlock, stream->aesIvMask, 16);
        uint8_t id[4];
        Put32(id, newId);
        for (int i = 0; i < 4; i++)
            stream->counterBlock[8 + i] ^= id[i];
        if (EVP_EncryptInit_ex(stream->cipher, nullptr, nullptr, nullptr, stream->counterBlock) != 1) {
            TW_LOGE(CASTRTP_TAG, "Cast SSRC %u - unable to start the frame's keystream", stream->ssrc);
            return;
        }
    }
    auto sizeOf = [&](uint64_t j) -> uint64_t {
        if (even) return length / count + (j < length % count ? 1 : 0);
        return j + 1 < count ? per : length - j * per;
    };

    // 4. Packetising; the RTP timestamp is the frame's, one for all its packets.
    // The headers are serialised once for the frame; each packet takes a
    // copy with its own packet id.
    CastRTPPacket frame{};
    frame.rtp.payloadType = stream->payloadType;
    frame.rtp.marker = isKeyFrame ? 1 : 0;
    frame.rtp.timestamp = stream->timestampCallback ? stream->timestampCallback(stream, &capture, true)
                                                    : stream->lastRtpTimestamp;
    frame.rtp.ssrc = stream->ssrc;
    frame.frameId = uint8_t(newId);
    frame.packetCount = uint16_t(count);
    frame.isKeyFrame = isKeyFrame ? 1 : 0;
    frame.referenceFrameId = uint8_t(isKeyFrame ? newId : newId - 1);
    frame.castPayloadLength = sizeOf(0); // the largest packet
    if (!CastRTPPacketSerializeHeaders(&frame)) {
        TW_LOGE(CASTRTP_TAG, "An error occured while trying to serialize a cast mirroring packet.");
        return;
    }
    // The whole frame is encrypted (or copied) in one pass into bytes the
    // slot keeps; its packets point into them.
    CastRTPFrameBytes held = TakeFrameBytes(stream, length);
    if (!held.bytes) {
        TW_LOGE(CASTRTP_TAG, "An error occured while trying to serialize a cast mirroring packet.");
        return;
    }
    if (stream->encryptionEnabled) {
        int outLength = 0;
        if (EVP_EncryptUpdate(stream->cipher, held.bytes, &outLength, data, int(length)) != 1) {
            TW_LOGE(CASTRTP_TAG, "An error occured while trying to serialize a cast mirroring packet.");
            ReleaseFrameBytes(stream, held);
            return;
        }
    } else {
        memcpy(held.bytes, data, length);
    }
    CastRTPOutboundPacket *head = nullptr, *tail = nullptr;
    uint32_t packets = 0;
    uint64_t offset = 0;
    for (uint64_t j = 0; j < count; j++) {
        const uint64_t size = sizeOf(j);
        CastRTPOutboundPacket *packet = TakePacket(stream);
        if (!packet) {
            TW_LOGE(CASTRTP_TAG, "An error occured while trying to serialize a cast mirroring packet.");
            break;
        }
        StampPacket(packet, frame, uint16_t(j), held.bytes + offset, size, newId);
        if (tail)
            tail->next = packet;
        else
            head = packet;
        tail = packet;
        packets++;
        offset += size;
    }
    if (!head) {
        ReleaseFrameBytes(stream, held);
        return;
    }
    PutChain(stream, newId, head, packets, held);
}

int CastRTPSourceStreamAddToQueue(CastRTPSourceStream *stream, uint32_t frameId, CastRTPOutboundPacket *chain,
                                  void *reserved, const struct timeval *captureTime)
{
    (void)reserved;
    (void)captureTime;
    if (!stream) return 0;
    uint32_t packets = 0;
    for (CastRTPOutboundPacket *p = chain; p; p = p->next)
        packets++;
    PutChain(stream, frameId, chain, packets, CastRTPFrameBytes{});
    return 1;
}

uint32_t CastRTPSourceStreamUnsentPacketCount(const CastRTPSourceStream *stream)
{
    return stream ? stream->unsentPacketCount : 0;
}

double CastRTPSourceStreamGetOutputBufferFill(const CastRTPSourceStream *stream)
{
    if (!stream) return 0;
    return double(stream->lastFrameId - stream->lastAckedFrameId) / (stream->maxFramesInFlight * 0.9);
}

int64_t CastRTPSourceStreamSendNextFromQueue(CastRTPSourceStream *stream, const struct timeval *now)
{
    if (!stream) return 0;
    CastRTPOutboundPacket *packet = stream->sendCursor;
    if (!packet) {
        uint32_t next = stream->lastSentFrameId + 1;
        packet = stream->frames[next & 0xFF];
        if (!packet || packet->sendCount != 0 || packet->frameId32 != next) return 0;
    }
    int64_t result = Transmit(stream, packet);
    if (result <= 0) return result;
    stream->sendCursor = packet->next;
    stream->lastSentFrameId = packet->frameId32;
    stream->sequenceNumber++;
    packet->lastSendTime = now ? *now : WallClockNow();
    if (packet->sendCount == 0) {
        if (stream->unsentPacketCount) stream->unsentPacketCount--;
        stream->packetsSent++;
        stream->octetsSent += uint32_t(packet->packet.castPayloadLength);
        if (stream->packetsSent % 10 == 0) {
            double due =
                double(stream->octetsSent - stream->pacingSampleOctets) * stream->pacingMicrosecondsPerByte;
            stream->pacingDeadline = AddMicroseconds(stream->pacingSampleTime, int64_t(due));
            stream->pacingSampleOctets = stream->octetsSent;
            stream->pacingSampleTime = WallClockNow();
        }
    }
    packet->sendCount++;
    return result;
}

int64_t CastRTPSourceStreamSendNextFromMissingQueue(CastRTPSourceStream *stream, const struct timeval *now,
                                                    const struct timeval *resendGuard)
{
    if (!stream) return 0;
    while (CastMissingFramePacket *node = stream->missingList) {
        CastRTPOutboundPacket *packet = FindPacket(stream, node->frameId, node->packetId);
        if (!packet) {
            TW_LOGV(
                CASTRTP_TAG,
                "Cast receiver on SSRC %u's Requested Missing Frame/Packet %u%u (ALL %u) and WAS NOT FOUND",
                stream->ssrc, node->frameId, unsigned(node->packetId), unsigned(node->allPackets));
            RemoveHead(stream);
            continue;
        }
        bool recent = resendGuard && Later(packet->lastSendTime, *resendGuard) && packet->skipCount % 3 == 1;
        if (packet->sendCount == 0 || recent) {
            TW_LOGV(CASTRTP_TAG,
                    "Cast %u - Skipping rerequest for frame %u/%u because it has recently be sent/resent",
                    stream->ssrc, node->frameId, unsigned(node->packetId));
            if (node->allPackets && packet->next)
                node->packetId = packet->next->packet.packetId;
            else
                RemoveHead(stream);
            packet->skipCount++;
            continue;
        }
        int64_t result = Transmit(stream, packet);
        if (result <= 0) return result;
        stream->sequenceNumber++;
        packet->lastSendTime = now ? *now : WallClockNow();
        packet->sendCount++;
        if (node->allPackets && packet->next)
            node->packetId = packet->next->packet.packetId;
        else
            RemoveHead(stream);
        return result;
    }
    return 0;
}

int64_t CastRTPSourceSendSenderReport(CastRTPSourceStream *stream, const struct timeval *now)
{
    if (!stream || !stream->sendCallback) return 0;
    timeval time = now ? *now : WallClockNow();
    uint32_t timestamp = stream->timestampCallback ? stream->timestampCallback(stream, &time, false) : 0;
    RTCPPacketSenderReport report{};
    report.ssrc = stream->ssrc;
    NTPTimestampFromTimeval(&time, &report.ntpSeconds, &report.ntpFraction);
    report.rtpTimestamp = timestamp;
    report.packetCount = stream->packetsSent;
    report.octetCount = stream->octetsSent;
    const uint8_t *wire = RTCPPacketSenderReportSerialize(&report);
    return stream->sendCallback(stream->sendContext, wire, kRTCPSenderReportLength);
}

int64_t CastRTPSourceStreamSendSenderReportIfNeeded(CastRTPSourceStream *stream, const struct timeval *now)
{
    if (!stream) return 0;
    timeval time = now ? *now : WallClockNow();
    if (stream->senderReportCount < 100) {
        if (stream->senderReportCount > stream->packetsSent) return 0;
        int64_t result = CastRTPSourceSendSenderReport(stream, &time);
        if (result > 0) stream->senderReportCount++;
        return result;
    }
    if (stream->senderReportCount == 100) {
        stream->senderReportCount = 101;
        stream->nextSenderReportTime = AddMicroseconds(time, 500000);
        return 0;
    }
    if (!Later(time, stream->nextSenderReportTime)) return 0;
    int64_t result = CastRTPSourceSendSenderReport(stream, &time);
    if (result <= 0) return result;
    stream->nextSenderReportTime = AddMicroseconds(time, 500000);
    return 1;
}

uint32_t CastRTPSourceStreamGetAudioRTPTimestamp(CastRTPSourceStream *stream, const struct timeval *time,
                                                 bool advance)
{
    if (!stream) return 0;
    uint32_t elapsed = uint32_t(ElapsedMilliseconds(stream, time));
    uint32_t timestamp = (elapsed / 10) * 480;
    uint32_t expected = stream->lastRtpTimestamp + 480;
    if (expected < timestamp - 6) {
        TW_LOGV(CASTRTP_TAG, "Expected audio to have timestamp %u, but was too delayed setting it to %u",
                stream->lastRtpTimestamp, timestamp);
        stream->lastRtpTimestamp = timestamp;
        return timestamp;
    }
    if (advance) {
        stream->lastRtpTimestamp = expected;
        return expected;
    }
    return stream->lastRtpTimestamp;
}

uint32_t CastRTPSourceStreamGetVideoRTPTimestamp(CastRTPSourceStream *stream, const struct timeval *time,
                                                 bool advance)
{
    if (!stream) return 0;
    uint32_t timestamp = uint32_t(ElapsedMilliseconds(stream, time)) * 90u;
    if (!advance) return timestamp;
    if (timestamp < stream->lastRtpTimestamp) {
        TW_LOGW(CASTRTP_TAG, "Cast RTP Video Stream (SSRC %u) OUT OF ORDER TIMESTAMP %u < %u", stream->ssrc,
                timestamp, stream->lastRtpTimestamp);
        return timestamp;
    }
    stream->lastRtpTimestamp = timestamp;
    return timestamp;
}

void CastRTPSourceStreamHandleAckNack(CastRTPSourceStream *stream, const CastRTCPSegmentAckNack *feedback)
{
    if (!stream || !feedback) return;
    CastRTCPSegmentAckNackGetAllMissing(feedback, stream);
    const uint32_t ack32 = CastRTPSourceStream8BitFrameIDTo32(stream->lastFrameId, feedback->ackFrameId);
    if (int32_t(ack32 - stream->lastFrameId) > 0) {
        TW_LOGW(CASTRTP_TAG, "Cast SSRC %u - ACK of frame %u that was never queued (last %u) ignored",
                stream->ssrc, ack32, stream->lastFrameId);
        return;
    }
    const uint8_t slot = feedback->ackFrameId;
    if (ack32 != stream->lastAckedFrameId && CastRTPIsCastFrameIDBigger(ack32, stream->lastAckedFrameId)) {
        stream->dupAckCount = 0;
        stream->lastAckedFrameId = ack32;
        if (CastRTPOutboundPacket *first = stream->frames[slot]) {
            if (first->frameId32 != ack32)
                TW_LOGV(CASTRTP_TAG, "Cast: Remote frame32 (%u) != local frame32 (%u) on acked packet", ack32,
                        first->frameId32);
            RaiseTo(stream->lastAckedSendTime, first->lastSendTime);
        }
    }
    ClearSlot(stream, slot);
    const uint32_t limit = uint32_t(stream->maxFramesInFlight);
    if (ack32 == stream->lastAckedFrameId && feedback->lossFieldsLength == 0) {
        stream->dupAckCount++;
        if (stream->dupAckCount % 3 == 2) {
            uint32_t kick = std::max(std::min(ack32 + 1, stream->lastFrameId), stream->lastSentFrameId - 1);
            uint8_t kickSlot = uint8_t(kick);
            if (CastRTPOutboundPacket *last = stream->frames[kickSlot]) {
                while (last->next)
                    last = last->next;
                CastMissingFramePacket **spot =
                    CastRTPSourceStreamFindSpotForMissing(stream, last->frameId32, last->packet.packetId);
                if (spot) InsertMissing(stream, last->frameId32, last->packet.packetId);
                RaiseTo(stream->lastAckedSendTime, last->lastSendTime);
                TW_LOGD(
                    CASTRTP_TAG,
                    "Got double ACK on %u @ %u (%u)--trigger kick of %u (%u) %s- %u / %u frames in flight",
                    stream->ssrc, stream->lastAckedFrameId, unsigned(uint8_t(stream->lastAckedFrameId)),
                    last->frameId32, unsigned(kickSlot), spot ? "" : "DUPLICATE ",
                    stream->lastFrameId - stream->lastAckedFrameId, limit);
            } else {
                TW_LOGD(
                    CASTRTP_TAG,
                    "Got double ACK on %u @ %u (%u)--trigger kick of NULL (%u) - %u / %u frames in flight",
                    stream->ssrc, stream->lastAckedFrameId, unsigned(uint8_t(stream->lastAckedFrameId)),
                    unsigned(kickSlot), stream->lastFrameId - stream->lastAckedFrameId, limit);
            }
        }
    } else if (ack32 != stream->lastAckedFrameId) {
        TW_LOGD(CASTRTP_TAG, "Alleged OOO ACK on %u - %u (%u) < last ACK %u (%u) - out frame ID = %u",
                stream->ssrc, ack32, unsigned(slot), stream->lastAckedFrameId,
                unsigned(uint8_t(stream->lastAckedFrameId)), stream->lastFrameId);
    }
    while (stream->missingList &&
           !CastRTPIsCastFrameIDBigger(stream->missingList->frameId, stream->lastAckedFrameId))
        RemoveHead(stream);
}

void CastRTCPSegmentAckNackGetAllMissing(const CastRTCPSegmentAckNack *feedback, CastRTPSourceStream *stream)
{
    if (!feedback || !stream || !feedback->lossFields) return;
    uint64_t fields = std::min<uint64_t>(feedback->lossFieldCount, feedback->lossFieldsLength / 4);
    for (uint64_t i = 0; i < fields; i++) {
        const uint8_t *field = feedback->lossFields + 4 * i;
        uint32_t frameId = CastRTPSourceStream8BitFrameIDTo32(stream->lastFrameId, field[0]);
        uint16_t packetId = Get16(field + 1);
        uint8_t bitmask = field[3];
        // Only frames the ring still holds, and only their own packets.
        const CastRTPOutboundPacket *chain = stream->frames[field[0]];
        if (!chain || chain->frameId32 != frameId) continue;
        uint32_t count = chain->packet.packetCount;
        if (packetId == kCastRTCPAllPackets) {
            InsertMissing(stream, frameId, kCastRTCPAllPackets);
            continue;
        }
        if (packetId < count) InsertMissing(stream, frameId, packetId);
        for (uint32_t k = 0; k < 8; k++) {
            uint32_t next = uint32_t(packetId) + 1 + k;
            if ((bitmask >> k) & 1 && next < count) InsertMissing(stream, frameId, uint16_t(next));
        }
    }
}

CastMissingFramePacket **CastRTPSourceStreamFindSpotForMissing(CastRTPSourceStream *stream, uint32_t frameId,
                                                               uint16_t packetId)
{
    if (!stream) return nullptr;
    const bool all = packetId == kCastRTCPAllPackets;
    for (CastMissingFramePacket *node = stream->missingList; node; node = node->next) {
        if (node->frameId != frameId) continue;
        if (all) {
            if (node->allPackets && node->packetId == 0) return nullptr;
        } else {
            if (node->packetId == packetId && !node->allPackets) return nullptr;
            if (node->allPackets && node->packetId <= packetId) return nullptr;
        }
    }
    CastMissingFramePacket **spot = &stream->missingList;
    if (!*spot || CastRTPIsCastFrameIDBigger((*spot)->frameId, frameId)) return spot;
    for (CastMissingFramePacket *node = stream->missingList; node; node = node->next) {
        if (CastRTPIsCastFrameIDBigger(node->frameId, frameId)) break;
        spot = &node->next;
    }
    return spot;
}

CastMissingFramePacket *CastMissingFramePacketCreate(void)
{
    return static_cast<CastMissingFramePacket *>(calloc(1, sizeof(CastMissingFramePacket)));
}

void CastMissingFramePacketDestroy(CastMissingFramePacket *node, bool all)
{
    while (node) {
        CastMissingFramePacket *next = node->next;
        free(node);
        if (!all) break;
        node = next;
    }
}

CastRTPOutboundPacket *CastRTPOutboundPacketCreate(void)
{
    return static_cast<CastRTPOutboundPacket *>(calloc(1, sizeof(CastRTPOutboundPacket)));
}

uint32_t CastRTPOutboundPacketDestroy(CastRTPOutboundPacket *packet, void *reserved)
{
    (void)reserved;
    uint32_t unsent = 0;
    while (packet) {
        CastRTPOutboundPacket *next = packet->next;
        if (packet->sendCount == 0) unsent++;
        CastRTPPacketClean(&packet->packet);
        free(packet);
        packet = next;
    }
    return unsent;
}

void CastRTPSourceStreamSetPiecesSendCallback(CastRTPSourceStream *stream,
                                              CastRTPSourceStreamPiecesSendCallback callback)
{
    if (stream) stream->piecesSendCallback = callback;
}

uint32_t CastRTPSourceStreamGetSSRC(const CastRTPSourceStream *stream)
{
    return stream ? stream->ssrc : 0;
}

void CastRTPSourceStreamSetPacingMicrosecondsPerByte(CastRTPSourceStream *stream, double microsecondsPerByte)
{
    if (stream) stream->pacingMicrosecondsPerByte = microsecondsPerByte;
}

struct timeval CastRTPSourceStreamGetPacingDeadline(const CastRTPSourceStream *stream)
{
    return stream ? stream->pacingDeadline : timeval{};
}

struct timeval CastRTPSourceStreamGetLastAckedSendTime(const CastRTPSourceStream *stream)
{
    return stream ? stream->lastAckedSendTime : timeval{};
}

void CastRTPSourceStreamSetSenderReportCount(CastRTPSourceStream *stream, uint32_t count)
{
    if (stream) stream->senderReportCount = count;
}

uint32_t CastRTPSourceStreamGetLastFrameId(const CastRTPSourceStream *stream)
{
    return stream ? stream->lastFrameId : 0;
}

uint32_t CastRTPSourceStreamGetLastAckedFrameId(const CastRTPSourceStream *stream)
{
    return stream ? stream->lastAckedFrameId : 0;
}

uint32_t CastRTPSourceStreamGetLastSentFrameId(const CastRTPSourceStream *stream)
{
    return stream ? stream->lastSentFrameId : 0;
}
