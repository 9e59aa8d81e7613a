// The Cast mirroring send loop (sender reports, retransmissions, new packets,
// video pacing, a datagram cap per 10 ms slot) and the receiver's RTCP
// feedback.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "rtp/RTCPPacket.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr int64_t kSlotMicroseconds = 10000;

timeval WallNow()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

int64_t Microseconds(const timeval &t)
{
    return int64_t(t.tv_sec) * 1000000 + int64_t(t.tv_usec);
}

timeval FromMicroseconds(int64_t us)
{
    timeval t{};
    t.tv_sec = time_t(us / 1000000);
    t.tv_usec = suseconds_t(us % 1000000);
    return t;
}

// Wall-clock deadlines (the streams' clock) become waits on the steady clock,
// so that a step of the wall clock never stretches a wait past its length.
void WaitUntilWall(MVOCastMirroringConnection *c, std::unique_lock<std::mutex> &l, const timeval &deadline)
{
    int64_t remaining = Microseconds(deadline) - Microseconds(WallNow());
    if (remaining <= 0) return;
    remaining = std::min<int64_t>(remaining, 1000000);
    c->sendCondition.wait_until(l, std::chrono::steady_clock::now() + std::chrono::microseconds(remaining));
}

// True when the datagram came from the receiver's IPv4 address (plain or
// IPv4-mapped).
bool FromReceiver(const MVOCastMirroringConnection *c, const sockaddr *from, uint32_t fromLength)
{
    if (!from) return false;
    in_addr address{};
    if (from->sa_family == AF_INET && fromLength >= sizeof(sockaddr_in)) {
        address = reinterpret_cast<const sockaddr_in *>(from)->sin_addr;
    } else if (from->sa_family == AF_INET6 && fromLength >= sizeof(sockaddr_in6)) {
        const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
        std::memcpy(&address, &a6.s6_addr[12], 4);
    } else {
        return false;
    }
    return address.s_addr == c->receiverRtpAddress.sin_addr.s_addr;
}

} // namespace

int32_t MVOCastMirroringSlotBudgetNext(MVOCastMirroringSlotBudget *budget, uint32_t unsent)
{
    int32_t value = unsent < 30 ? 10 : int32_t(std::min<uint32_t>(unsent / 3, 20));
    budget->recent[budget->index % 3] = value;
    budget->index = (budget->index + 1) % 3;
    return std::max({budget->recent[0], budget->recent[1], budget->recent[2]});
}

int32_t MVOCastMirroringFlushOutgoing(MVOCastMirroringConnection *c)
{
    MVOCastOutgoingBatch &b = c->outgoing;
    if (b.count == 0) return kMVOCastWaitGoOn;
    iovec datagrams[MVOCastOutgoingBatch::kCapacity];
    for (uint32_t i = 0; i < b.count; i++) {
        uint32_t slot = b.first + i;
        datagrams[i].iov_base = b.bytes.data() + size_t(slot) * MVOCastOutgoingBatch::kDatagramBytes;
        datagrams[i].iov_len = b.lengths[slot];
    }
    long sent;
    if (c->sendToMapped)
        sent = TWUDPServerSendManyTo(c->udpServer, datagrams, b.count,
                                     reinterpret_cast<const sockaddr *>(&c->receiverRtpAddress6),
                                     sizeof(c->receiverRtpAddress6));
    else
        sent = TWUDPServerSendManyTo(c->udpServer, datagrams, b.count,
                                     reinterpret_cast<const sockaddr *>(&c->receiverRtpAddress),
                                     sizeof(c->receiverRtpAddress));
    if (sent > 0) {
        c->datagramsSent += uint64_t(sent);
        b.first += uint32_t(sent);
        b.count -= uint32_t(sent);
    }
    if (b.count == 0) {
        b.first = 0;
        return kMVOCastWaitGoOn;
    }
    return TWUDPServerWasLastSendBlocked(c->udpServer) == 2 ? kMVOCastWaitSocketBlocked : kMVOCastWaitSlotBudget;
}

namespace {

// A free slot at the end of the batch for a datagram of `length` bytes (the
// batch is sent first when it is full), or NULL when no room could be made.
uint8_t *ReserveOutgoingSlot(MVOCastMirroringConnection *c, size_t length)
{
    MVOCastOutgoingBatch &b = c->outgoing;
    if (length == 0 || length > MVOCastOutgoingBatch::kDatagramBytes) return nullptr;
    if (b.bytes.empty()) {
        try {
            b.bytes.resize(size_t(MVOCastOutgoingBatch::kCapacity) * MVOCastOutgoingBatch::kDatagramBytes);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    if (b.first + b.count == MVOCastOutgoingBatch::kCapacity) {
        if (b.count == MVOCastOutgoingBatch::kCapacity) MVOCastMirroringFlushOutgoing(c);
        if (b.count == MVOCastOutgoingBatch::kCapacity) return nullptr;
        if (b.first > 0) {
            std::memmove(b.bytes.data(), b.bytes.data() + size_t(b.first) * MVOCastOutgoingBatch::kDatagramBytes,
                         size_t(b.count) * MVOCastOutgoingBatch::kDatagramBytes);
            std::memmove(b.lengths, b.lengths + b.first, b.count * sizeof(b.lengths[0]));
            b.first = 0;
        }
    }
    uint32_t slot = b.first + b.count;
    b.lengths[slot] = uint16_t(length);
    b.count++;
    return b.bytes.data() + size_t(slot) * MVOCastOutgoingBatch::kDatagramBytes;
}

} // namespace

// The streams' send callback: the datagram joins the batch (sent first when
// the batch is full), and counts as sent; -1 when no room could be made.
int64_t CastMirroringSendPacketCallback(void *connection, const uint8_t *bytes, size_t length)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(connection);
    uint8_t *slot = ReserveOutgoingSlot(c, length);
    if (!slot) return -1;
    std::memcpy(slot, bytes, length);
    return int64_t(length);
}

// The same for media packets, whose headers and payload are joined in the
// batch.
int64_t CastMirroringSendPacketPiecesCallback(void *connection, const uint8_t *header, size_t headerLength,
                                              const uint8_t *payload, size_t payloadLength)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(connection);
    const size_t length = headerLength + payloadLength;
    uint8_t *slot = ReserveOutgoingSlot(c, length);
    if (!slot) return -1;
    std::memcpy(slot, header, headerLength);
    if (payloadLength) std::memcpy(slot + headerLength, payload, payloadLength);
    return int64_t(length);
}

void MVOCastMirroringConnectionSendPackets(MVOCastMirroringConnection *c)
{
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        if (!c->stopRequested) c->isRunning = 1;
    }
    if (c->isRunning && c->readyForFrames) c->readyForFrames(c, c->context);
    if (c->isRunning && !c->videoEnabled) {
        size_t length = 0;
        const uint8_t *picture = MVOCastMirroringAudioOnlyPicture(&length);
        timeval now = WallNow();
        MVOCastMirroringConnectionSendFrame(c, picture, length, now, 1, 1);
        MVOCastMirroringConnectionSendFrame(c, picture, length, now, 0, 1);
    }

    MVOCastMirroringSlotBudget budget;
    int32_t sentInSlot = 0;
    uint32_t rotation = 0;
    timeval nextSlotTime = FromMicroseconds(Microseconds(WallNow()) + kSlotMicroseconds);
    std::unique_lock<std::mutex> l(c->queueMutex);
    c->slotBudget = 10;
    while (c->isRunning) {
        c->loopPasses++;
        int32_t reason = c->waitReason;
        // What the streams handed over leaves before any wait, together.
        if (reason != kMVOCastWaitGoOn && reason != kMVOCastWaitSocketBlocked) {
            int32_t flushed = MVOCastMirroringFlushOutgoing(c);
            if (flushed != kMVOCastWaitGoOn) reason = flushed;
        }
        if (reason >= 0 && reason < 5) c->waits[reason]++;
        switch (reason) {
        case kMVOCastWaitSocketBlocked: {
            l.unlock();
            timeval limit{0, 10000};
            TWUDPServerWaitForUnblock(c->udpServer, &limit);
            l.lock();
            break;
        }
        case kMVOCastWaitVideoPacing:
            WaitUntilWall(c, l, CastRTPSourceStreamGetPacingDeadline(c->videoStream));
            break;
        case kMVOCastWaitSlotBudget:
            WaitUntilWall(c, l, nextSlotTime);
            break;
        case kMVOCastWaitNothingToSend:
            c->sendCondition.wait(l);
            break;
        default:
            l.unlock();
            l.lock();
            break;
        }
        c->waitReason = kMVOCastWaitGoOn;
        if (!c->isRunning) break;
        if (reason == kMVOCastWaitSocketBlocked && c->outgoing.count) {
            // The datagrams a blocked socket left behind go first.
            int32_t flushed = MVOCastMirroringFlushOutgoing(c);
            if (flushed != kMVOCastWaitGoOn) {
                c->waitReason = flushed;
                continue;
            }
        }
        timeval now = WallNow();

        if (Microseconds(now) > Microseconds(nextSlotTime)) {
            nextSlotTime = FromMicroseconds(Microseconds(now) + kSlotMicroseconds);
            uint32_t unsent = CastRTPSourceStreamUnsentPacketCount(c->videoStream) +
                              CastRTPSourceStreamUnsentPacketCount(c->audioStream);
            c->slotBudget = MVOCastMirroringSlotBudgetNext(&budget, unsent);
            c->highestSlotBudget = std::max(c->highestSlotBudget, c->slotBudget);
            sentInSlot = 0;
        }

        timeval deadline = CastRTPSourceStreamGetPacingDeadline(c->videoStream);
        if (sentInSlot >= c->slotBudget && Microseconds(nextSlotTime) > Microseconds(deadline)) {
            c->waitReason = kMVOCastWaitSlotBudget;
            continue;
        }
        if (Microseconds(deadline) > Microseconds(now)) {
            c->waitReason = kMVOCastWaitVideoPacing;
            continue;
        }

        int64_t result = 0;
        for (int tries = 0; tries < 4 && result == 0; tries++) {
            switch (rotation++ % 4) {
            case 0:
                result = CastRTPSourceStreamSendSenderReportIfNeeded(c->audioStream, &now);
                break;
            case 1:
                result = CastRTPSourceStreamSendSenderReportIfNeeded(c->videoStream, &now);
                break;
            case 2:
                result = CastRTPSourceStreamSendNextFromMissingQueue(c->audioStream, &now, nullptr);
                break;
            default:
                result = CastRTPSourceStreamSendNextFromQueue(c->audioStream, &now);
                break;
            }
        }
        if (result == 0) {
            if (Microseconds(deadline) >= Microseconds(now)) {
                TW_LOGV(MVMIRROR_TAG, "Skipping delayed videoStream (SSRC %u) for %f", c->videoSsrc,
                        double(Microseconds(deadline) - Microseconds(now)) / 1e6);
                c->waitReason = kMVOCastWaitNothingToSend;
            } else {
                timeval guard = CastRTPSourceStreamGetLastAckedSendTime(c->audioStream);
                result = CastRTPSourceStreamSendNextFromMissingQueue(c->videoStream, &now, &guard);
                if (result == 0) result = CastRTPSourceStreamSendNextFromQueue(c->videoStream, &now);
                if (result == 0) c->waitReason = kMVOCastWaitNothingToSend;
            }
        }
        if (result < 0) {
            // A blocked socket is waited for; any other failed send waits for
            // the next slot rather than trying again at once.
            c->waitReason = TWUDPServerWasLastSendBlocked(c->udpServer) == 2 ? kMVOCastWaitSocketBlocked
                                                                             : kMVOCastWaitSlotBudget;
        } else if (result > 0) {
            sentInSlot++;
        }
    }
    // A last try for what is still waiting; then the batch is dropped.
    MVOCastMirroringFlushOutgoing(c);
    c->outgoing.count = c->outgoing.first = 0;
    l.unlock();
    MVOCastMirroringConnectionCleanupThread(c);
}

void MVOCastMirroringReceivedUDPData(TWUDPServer *, unsigned char *bytes, long length, struct sockaddr *from,
                                     uint32_t fromLength, void *connection)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(connection);
    if (!c || !bytes || length <= 0) return;
    if (!FromReceiver(c, from, fromLength)) {
        TW_LOGV(MVMIRROR_TAG, "Cast Mirroring: ignored a datagram that did not come from the receiver");
        return;
    }
    size_t available = size_t(length);
    size_t offset = 0;
    while (available - offset >= 4 && (bytes[offset] & 0x80)) {
        size_t packetLength = RTCPGetLength(bytes + offset, available - offset);
        if (packetLength == 0) {
            TW_LOGW(MVMIRROR_TAG, "Got corrupt (NULL length) RTP/RTCP packet.");
            break;
        }
        uint8_t type = bytes[offset + 1];
        switch (type) {
        case kRTCPTypeReceiverReport:
        case kRTCPTypeApplicationDefined:
        case kRTCPTypeExtendedReport:
            break;
        case kRTCPTypePayloadSpecificFeedback: {
            CastRTCPSegmentAckNack *feedback = CastRTCPSegmentAckNackFromBytes(bytes + offset, packetLength);
            if (!feedback) break;
            bool applied = false;
            {
                std::lock_guard<std::mutex> l(c->queueMutex);
                CastRTPSourceStream *stream = feedback->mediaSsrc == c->audioSsrc   ? c->audioStream
                                              : feedback->mediaSsrc == c->videoSsrc ? c->videoStream
                                                                                    : nullptr;
                if (!stream) {
                    TW_LOGW(MVMIRROR_TAG,
                            "Cast Mirroring: Got cast missing packet report for unknown sender ssrc id "
                            "%u,receiver "
                            "ssrc was %u, ours are a%d and v%d",
                            feedback->mediaSsrc, feedback->senderSsrc, int(c->audioSsrc), int(c->videoSsrc));
                } else {
                    CastRTPSourceStreamHandleAckNack(stream, feedback);
                    c->sendCondition.notify_all();
                    applied = true;
                }
            }
            if (applied && c->hasUpdatedVideoBufferFill) c->hasUpdatedVideoBufferFill(c, c->context);
            CastRTCPSegmentAckNackDestroy(feedback);
            break;
        }
        default:
            TW_LOGV(MVMIRROR_TAG, "Got unknown RTCP Packet - Payload Type %u", unsigned(type));
            break;
        }
        offset += packetLength;
    }
}

void CastMirroringOutputBufferTickler(TWUDPServer *, void *connection)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(connection);
    if (!c) return;
    std::lock_guard<std::mutex> l(c->queueMutex);
    if (c->waitReason == kMVOCastWaitSlotBudget) c->waitReason = kMVOCastWaitGoOn;
    c->spareCondition.notify_all();
}
