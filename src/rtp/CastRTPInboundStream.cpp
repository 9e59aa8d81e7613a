// The Cast streaming receiver: reassembly, decryption, feedback, reports and
// the playout scheduler.
#include "rtp/CastRTPInboundStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "rtp/RTPBytes.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

using namespace rtpbytes;

struct CastRTPFrame {
    std::atomic<int32_t> references{1};
    uint8_t frameId8 = 0;
    uint32_t frameId32 = 0;
    uint8_t isKeyFrame = 0;
    uint8_t payloadType = 0;
    uint16_t packetCount = 0;
    uint16_t missingPackets = 0;
    CastRTPPacket **packets = nullptr;
    uint8_t *bytes = nullptr;
    size_t length = 0;
    uint32_t rtpTimestamp = 0;
    int64_t playoutTime = 0;   // monotonic microseconds
    int64_t lastArrival = 0;   // of its latest packet
    int64_t captureTime = 0;   // local time of its RTP timestamp
    int64_t assemblyStart = 0; // first packet
    int64_t assemblyEnd = 0;   // assembled
    uint16_t highestPacketId = 0;
    bool complete = false;
    bool delivered = false;
    size_t bufferedBytes = 0; // what the ring's budget counts for it
};

namespace {

enum SchedulerState { kIdle = 0, kStarting = 1, kRunning = 2, kStopping = 3, kStopped = 4 };

int64_t MonotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t ToMicroseconds(const timeval &t)
{
    return int64_t(t.tv_sec) * 1000000 + t.tv_usec;
}

timeval ToTimeval(int64_t microseconds)
{
    timeval t{};
    t.tv_sec = time_t(microseconds / 1000000);
    t.tv_usec = suseconds_t(microseconds % 1000000);
    if (t.tv_usec < 0) {
        t.tv_usec += 1000000;
        t.tv_sec -= 1;
    }
    return t;
}

int64_t NTPToMicroseconds(uint32_t seconds, uint32_t fraction)
{
    return int64_t(seconds) * 1000000 + int64_t((uint64_t(fraction) * 1000000) >> 32);
}

// Frames ahead of the last acknowledged one that the ring accepts.
constexpr uint32_t kWindow = 256;

} // namespace

struct CastRTPInboundStream {
    CastRTPFrame *frames[256] = {};
    int64_t missingReportTime[256] = {};
    uint32_t ssrc = 0;
    uint32_t senderSsrc = 0;
    uint32_t largestFrameId = 0xFFFFFFFFu;
    uint32_t lastAckedFrameId = 0xFFFFFFFFu;
    uint32_t lastDeliveredFrameId = 0xFFFFFFFFu;
    uint16_t targetDelay = 400;
    int64_t playoutDelay = 400000;
    uint32_t clockRate = 90000;

    // Clock synchronisation: sender time of an RTP timestamp, plus the
    // smoothed local-minus-sender offset.
    bool haveSenderReport = false;
    bool haveAnchor = false;
    bool warnedNoSenderReport = false;
    uint32_t lastSRSeconds = 0, lastSRFraction = 0;
    int64_t lastSRArrival = 0;
    int64_t anchorSenderTime = 0;
    uint32_t anchorRtpTimestamp = 0;
    int64_t offset = 0;
    int64_t lastOffsetUpdate = 0;
    int64_t lastSRUpdate = 0;

    // RFC 3550 reception statistics.
    bool haveSequence = false;
    uint16_t maxSequence = 0;
    uint32_t baseSequence = 0;
    uint32_t cycles = 0;
    uint32_t receivedPackets = 0;
    double jitter = 0;
    bool haveTransit = false;
    int32_t lastTransit = 0;

    // Decryption.
    char *keyHex = nullptr;
    char *ivMaskHex = nullptr;
    bool encryption = false;
    EVP_CIPHER_CTX *cipher = nullptr;
    uint8_t ivMask[16] = {};
    uint8_t counterBlock[16] = {};

    // Scheduler.
    std::mutex mutex;
    std::condition_variable condition;
    std::thread thread;
    std::atomic<int> state{kIdle};
    uint32_t maxFramesPerPass = 8;
    bool detectStalls = false;

    CastRTPInboundStreamFeedbackCallback feedbackCallback = nullptr;
    void *feedbackContext = nullptr;
    CastRTPInboundStreamFrameReadyCallback frameReadyCallback = nullptr;
    void *frameReadyContext = nullptr;
    CastRTPInboundStreamStalledCallback stalledCallback = nullptr;
    void *stalledContext = nullptr;
    CastRTPInboundStreamTaskCallback taskCallback = nullptr;
    void *taskContext = nullptr;
    int64_t taskTime = 0;

    int64_t lastFeedbackTime = 0;
    int64_t nextReportTime = 0;
    bool reportTimerRunning = false;
    bool pliNeeded = false;
    bool waitingForKeyFrame = false;
    bool sentAnyAck = false;
    uint8_t lastSentAck = 0;
    size_t bufferedBytes = 0;
    int64_t framelessSince = 0;
    bool stallReported = false;
    uint64_t sentFrames = 0;

    // Performance counters.
    uint64_t totalPackets = 0, packetsReceived = 0, ackNacksSent = 0, plisSent = 0, dupAckNacksSent = 0;
    uint64_t currentMissingPackets = 0, dupOrOldPackets = 0, frameOverwrites = 0, packetsTooLate = 0;
    uint64_t newFramesCreated = 0, corruptTimestamps = 0, dupPacketsInFrame = 0, lastAssembleDecryptTime = 0;
    uint64_t framesSkippedForKeyFrame = 0, deltaPipelineDrops = 0, pipelineDrops = 0;
    uint64_t deltaFramesDroppedMissingKey = 0, framelessPasses = 0, stalls = 0;
    uint64_t lastEmitCallbackTime = 0, lastEmitDejitterTime = 0, lastEmitLateness = 0, lastEmitTotalDelay = 0;
};

namespace {

using Datagrams = std::vector<std::vector<uint8_t>>;

void SendDatagrams(CastRTPInboundStream *stream, const Datagrams &datagrams)
{
    CastRTPInboundStreamFeedbackCallback callback;
    void *context;
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        callback = stream->feedbackCallback;
        context = stream->feedbackContext;
    }
    if (!callback) return;
    for (const auto &d : datagrams)
        callback(stream, d.data(), d.size(), context);
}

void Keep(Datagrams &out, const RTCPPacketBuffer &buffer)
{
    if (buffer.length) out.emplace_back(buffer.bytes, buffer.bytes + buffer.length);
}

CastRTPFrame *FrameAt(CastRTPInboundStream *stream, uint32_t frameId)
{
    CastRTPFrame *frame = stream->frames[frameId & 0xFF];
    return frame && frame->frameId32 == frameId ? frame : nullptr;
}

void FreePackets(CastRTPFrame *frame)
{
    if (!frame->packets) return;
    for (uint32_t i = 0; i < frame->packetCount; i++)
        CastRTPPacketDestroy(frame->packets[i]);
    free(frame->packets);
    frame->packets = nullptr;
}

void RemoveFrameLocked(CastRTPInboundStream *stream, CastRTPFrame *frame)
{
    uint8_t slot = uint8_t(frame->frameId32);
    if (stream->frames[slot] != frame) return;
    stream->frames[slot] = nullptr;
    stream->missingReportTime[slot] = 0;
    stream->bufferedBytes -= std::min(stream->bufferedBytes, frame->bufferedBytes);
    frame->bufferedBytes = 0;
    CastRTPFrameRelease(frame);
}

void UpdateAESIVLocked(CastRTPInboundStream *stream, uint32_t frameId32)
{
    memcpy(stream->counterBlock, stream->ivMask, 16);
    uint8_t id[4];
    Put32(id, frameId32);
    for (int i = 0; i < 4; i++)
        stream->counterBlock[8 + i] ^= id[i];
}

bool AssembleLocked(CastRTPInboundStream *stream, CastRTPFrame *frame)
{
    if (!frame || frame->missingPackets || !frame->packets) return false;
    int64_t start = MonotonicNow();
    size_t total = 0;
    for (uint32_t i = 0; i < frame->packetCount; i++)
        total += size_t(frame->packets[i]->castPayloadLength);
    auto *bytes = static_cast<uint8_t *>(malloc(total ? total : 1));
    if (!bytes) return false;
    size_t offset = 0;
    for (uint32_t i = 0; i < frame->packetCount; i++) {
        const CastRTPPacket *p = frame->packets[i];
        if (p->castPayloadLength) memcpy(bytes + offset, p->castPayload, size_t(p->castPayloadLength));
        offset += size_t(p->castPayloadLength);
    }
    if (stream->encryption && total) {
        UpdateAESIVLocked(stream, frame->frameId32);
        int outLength = 0;
        if (EVP_EncryptInit_ex(stream->cipher, nullptr, nullptr, nullptr, stream->counterBlock) != 1 ||
            EVP_EncryptUpdate(stream->cipher, bytes, &outLength, bytes, int(total)) != 1) {
            TW_LOGE(CASTRTP_TAG, "Cast RTP (SSRC %u) - unable to decrypt frame %u", stream->senderSsrc,
                    frame->frameId32);
            free(bytes);
            return false;
        }
    }
    // The packets go; the budget now counts the frame's bytes.
    size_t before = frame->bufferedBytes;
    FreePackets(frame);
    free(frame->bytes);
    frame->bytes = bytes;
    frame->length = total;
    frame->complete = true;
    frame->bufferedBytes = total;
    stream->bufferedBytes = stream->bufferedBytes - std::min(stream->bufferedBytes, before) + total;
    frame->assemblyEnd = MonotonicNow();
    stream->lastAssembleDecryptTime = uint64_t(frame->assemblyEnd - start);
    return true;
}

// Sender time (microseconds) of an RTP timestamp, mapped to local time.
int64_t LocalTimeLocked(CastRTPInboundStream *stream, uint32_t rtpTimestamp)
{
    int64_t ticks = int32_t(rtpTimestamp - stream->anchorRtpTimestamp);
    uint32_t rate = stream->clockRate ? stream->clockRate : 90000;
    return stream->anchorSenderTime + ticks * 1000000 / int64_t(rate) + stream->offset;
}

// Blends a new offset in with weight d / (3x10^7 + d), d the microseconds
// since the previous update.
void Blend(int64_t &offset, int64_t candidate, int64_t d)
{
    if (d < 0) d = 0;
    double g = double(d) / (3e7 + double(d));
    offset += int64_t(std::llround(g * double(candidate - offset)));
}

void UpdateStatisticsLocked(CastRTPInboundStream *stream, const RTPPacket *packet, int64_t arrival)
{
    const uint16_t sequence = packet->sequenceNumber;
    if (!stream->haveSequence) {
        stream->haveSequence = true;
        stream->baseSequence = sequence;
        stream->maxSequence = sequence;
        stream->cycles = 0;
        stream->receivedPackets = 0;
    } else {
        uint16_t delta = uint16_t(sequence - stream->maxSequence);
        if (delta < 3000) {
            if (sequence < stream->maxSequence) stream->cycles += 65536;
            stream->maxSequence = sequence;
        } else if (delta <= 65536 - 100) {
            // A jump far ahead: the sender restarted its numbering.
            stream->baseSequence = sequence;
            stream->maxSequence = sequence;
            stream->cycles = 0;
            stream->receivedPackets = 0;
        } // else a duplicate or a late packet
    }
    stream->receivedPackets++;
    // Interarrival jitter (RFC 3550 A.8) in RTP timestamp units.
    uint32_t rate = stream->clockRate ? stream->clockRate : 90000;
    uint32_t arrivalUnits = uint32_t(uint64_t(arrival) * rate / 1000000);
    int32_t transit = int32_t(arrivalUnits - packet->timestamp);
    if (stream->haveTransit) {
        double d = std::fabs(double(int64_t(transit) - int64_t(stream->lastTransit)));
        stream->jitter += (d - stream->jitter) / 16.0;
    }
    stream->haveTransit = true;
    stream->lastTransit = transit;
}

void WriteExtendedReportLocked(CastRTPInboundStream *stream, RTCPPacketBuffer *buffer)
{
    RTCPExtendedReport *report = RTCPExtendedReportCreateWithExistingBuffer(stream->ssrc, buffer);
    if (!report) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    uint32_t seconds, fraction;
    NTPTimestampFromTimeval(&now, &seconds, &fraction);
    uint8_t block[8];
    Put32(block, seconds);
    Put32(block + 4, fraction);
    RTCPExtendedReportAddBlock(report, kRTCPExtendedReportReceiverReferenceTime, block, sizeof(block));
    RTCPExtendedReportDestroy(report);
}

bool WriteReceiverReportLocked(CastRTPInboundStream *stream, RTCPPacketBuffer *buffer)
{
    RTCPReceiverReport *report = RTCPReceiverReportCreateWithExistingBuffer(stream->ssrc, buffer);
    if (!report) return false;
    uint32_t extended = stream->cycles + stream->maxSequence;
    int64_t expected = stream->haveSequence ? int64_t(extended) - int64_t(stream->baseSequence) + 1 : 0;
    int64_t lost = expected - int64_t(stream->receivedPackets);
    lost = std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF);
    uint32_t lastSR = 0, delay = 0;
    if (stream->haveSenderReport) {
        lastSR = (stream->lastSRSeconds << 16) | (stream->lastSRFraction >> 16);
        int64_t since = std::max<int64_t>(0, MonotonicNow() - stream->lastSRArrival);
        delay = uint32_t(std::min<int64_t>(0xFFFFFFFF, since * 65536 / 1000000));
    }
    bool ok = RTCPReceiverReportAddSource(report, stream->senderSsrc, 0, uint32_t(lost) & 0xFFFFFF, extended,
                                          uint32_t(std::ceil(stream->jitter)), lastSR, delay);
    RTCPReceiverReportDestroy(report);
    return ok;
}

void AppendLossField(std::vector<uint8_t> &fields, uint8_t frameId, uint16_t packetId, uint8_t bitmask)
{
    uint8_t f[4] = {frameId, uint8_t(packetId >> 8), uint8_t(packetId), bitmask};
    fields.insert(fields.end(), f, f + 4);
}

void AppendFeedbackMessage(CastRTPInboundStream *stream, Datagrams &out, const uint8_t *fields,
                           uint32_t count)
{
    RTCPPacketBuffer buffer{};
    WriteExtendedReportLocked(stream, &buffer);
    CastRTCPSegmentAckNack message{};
    message.senderSsrc = stream->ssrc;
    message.mediaSsrc = stream->senderSsrc;
    message.ackFrameId = uint8_t(stream->lastAckedFrameId);
    message.lossFieldCount = uint16_t(count);
    message.targetDelay = stream->targetDelay;
    message.lossFields = fields;
    message.lossFieldsLength = 4ull * count;
    if (!CastRTCPSegmentAckNackEncode(&message, &buffer)) return;
    Keep(out, buffer);
    stream->ackNacksSent++;
    if (stream->sentAnyAck && stream->lastSentAck == message.ackFrameId) stream->dupAckNacksSent++;
    stream->sentAnyAck = true;
    stream->lastSentAck = message.ackFrameId;
}

void BuildFeedbackLocked(CastRTPInboundStream *stream, bool force, Datagrams &out)
{
    const int64_t now = MonotonicNow();
    std::vector<uint8_t> fields;
    uint64_t missingNow = 0;
    uint32_t span = stream->largestFrameId - stream->lastAckedFrameId;
    if (int32_t(span) > 0) {
        span = std::min<uint32_t>(span, kWindow - 1);
        for (uint32_t i = 1; i <= span; i++) {
            uint32_t id = stream->lastAckedFrameId + i;
            uint8_t slot = uint8_t(id);
            CastRTPFrame *frame = FrameAt(stream, id);
            if (frame && frame->complete) continue;
            if (frame) missingNow += frame->missingPackets;
            if (stream->missingReportTime[slot] && now - stream->missingReportTime[slot] < 30000) continue;
            if (!frame) {
                TW_LOGV(CASTRTP_TAG, "Cast RTCP Feedback (SSRC: %u) Missing frame %u Last Acked %u",
                        stream->ssrc, id, stream->lastAckedFrameId);
                AppendLossField(fields, slot, kCastRTCPAllPackets, 0);
                stream->missingReportTime[slot] = now;
                continue;
            }
            uint32_t limit = frame->packetCount;
            if (id == stream->largestFrameId) {
                if (now - frame->lastArrival <= int64_t(stream->targetDelay) * 500) continue;
                limit = uint32_t(frame->highestPacketId) + 1;
            }
            TW_LOGV(CASTRTP_TAG, "Cast RTCP Feedback (SSRC: %u) Frame %u missing %u packets Last Acked %u",
                    stream->ssrc, id, unsigned(frame->missingPackets), stream->lastAckedFrameId);
            for (uint32_t p = 0; p < limit; p++) {
                if (frame->packets[p]) continue;
                uint8_t bitmask = 0;
                for (uint32_t k = 0; k < 8 && p + 1 + k < limit; k++)
                    if (!frame->packets[p + 1 + k]) bitmask |= uint8_t(1u << k);
                AppendLossField(fields, slot, uint16_t(p), bitmask);
                p += 8;
            }
            stream->missingReportTime[slot] = now;
        }
    }
    stream->currentMissingPackets = missingNow;
    uint32_t count = uint32_t(fields.size() / 4);
    for (uint32_t first = 0; first < count; first += 100)
        AppendFeedbackMessage(stream, out, fields.data() + 4 * first, std::min<uint32_t>(100, count - first));
    if (count == 0 && (force || now - stream->lastFeedbackTime >= 33000))
        AppendFeedbackMessage(stream, out, nullptr, 0);
    if (count || force || now - stream->lastFeedbackTime >= 33000) stream->lastFeedbackTime = now;
}

void BuildPLILocked(CastRTPInboundStream *stream, Datagrams &out)
{
    RTCPPacketBuffer buffer{};
    WriteExtendedReportLocked(stream, &buffer);
    if (!RTCPPictureLossIndicationEncode(stream->ssrc, stream->senderSsrc, &buffer)) return;
    TW_LOGD(CASTRTP_TAG, "Cast Mirroring RTP (SSRC %u) - Sending PLI", stream->senderSsrc);
    Keep(out, buffer);
    stream->plisSent++;
}

// Frames the ring no longer needs: acknowledged and delivered (or passed by
// delivery).
void RetireFramesLocked(CastRTPInboundStream *stream)
{
    for (CastRTPFrame *&slot : stream->frames) {
        CastRTPFrame *frame = slot;
        if (!frame) continue;
        bool acked = int32_t(frame->frameId32 - stream->lastAckedFrameId) <= 0;
        bool passed = frame->delivered || int32_t(frame->frameId32 - stream->lastDeliveredFrameId) <= 0;
        if (acked && passed) RemoveFrameLocked(stream, frame);
    }
}

// Playout time of a new frame, re-smoothing the clock offset.
void PlanPlayoutLocked(CastRTPInboundStream *stream, CastRTPFrame *frame, int64_t arrival)
{
    if (!stream->haveAnchor) {
        if (!stream->warnedNoSenderReport) {
            TW_LOGW(CASTRTP_TAG, "Cast SSRC(%u) didn't get SR first, falling back to local clock",
                    stream->senderSsrc);
            stream->warnedNoSenderReport = true;
        }
        stream->haveAnchor = true;
        stream->anchorSenderTime = arrival;
        stream->anchorRtpTimestamp = frame->rtpTimestamp;
        stream->offset = 0;
        stream->lastOffsetUpdate = arrival;
    } else {
        int64_t senderTime = LocalTimeLocked(stream, frame->rtpTimestamp) - stream->offset;
        Blend(stream->offset, arrival - senderTime, arrival - stream->lastOffsetUpdate);
        stream->lastOffsetUpdate = arrival;
    }
    frame->captureTime = LocalTimeLocked(stream, frame->rtpTimestamp);
    frame->playoutTime = frame->captureTime + stream->playoutDelay;
    if (stream->senderSsrc == 11 && std::llabs(frame->captureTime - arrival) > 30000000) {
        CastRTPFrame *previous = stream->frames[uint8_t(frame->frameId32 - 1)];
        frame->playoutTime = previous ? previous->playoutTime + 1 : arrival;
        stream->corruptTimestamps++;
    }
}

// Packet arrival; answers whether the acknowledgement moved.
bool AddPacketLocked(CastRTPInboundStream *stream, CastRTPPacket *packet, bool &sendFeedback)
{
    const int64_t now = MonotonicNow();
    stream->totalPackets++;
    sendFeedback = false;
    if (packet->rtp.ssrc != stream->senderSsrc || packet->packetCount == 0 ||
        packet->packetCount > kCastRTPInboundMaxPacketsPerFrame || packet->packetId >= packet->packetCount) {
        CastRTPPacketDestroy(packet);
        return false;
    }
    const uint32_t frameId = CastRTPSourceStream8BitFrameIDTo32(stream->largestFrameId, packet->frameId);
    UpdateStatisticsLocked(stream, &packet->rtp, now);
    stream->packetsReceived++;
    uint32_t ahead = frameId - stream->lastAckedFrameId;
    if (int32_t(ahead) <= 0) {
        stream->dupOrOldPackets++;
        CastRTPPacketDestroy(packet);
        sendFeedback = true;
        return false;
    }
    if (ahead >= kWindow) {
        stream->packetsTooLate++;
        CastRTPPacketDestroy(packet);
        return false;
    }
    if (int32_t(frameId - stream->largestFrameId) > 0 || stream->largestFrameId == 0xFFFFFFFFu)
        stream->largestFrameId = frameId;

    const uint8_t slot = uint8_t(frameId);
    CastRTPFrame *frame = stream->frames[slot];
    if (frame && frame->frameId32 != frameId) {
        if (int32_t(frameId - frame->frameId32) > 0) {
            TW_LOGV(CASTRTP_TAG, "Cast RTP (SSRC %u) - Frame (ID: %u) clobbered buffered frame (ID: %u).",
                    stream->senderSsrc, frameId, frame->frameId32);
            stream->frameOverwrites++;
            RemoveFrameLocked(stream, frame);
            frame = nullptr;
        } else {
            TW_LOGV(CASTRTP_TAG,
                    "Cast RTP (SSRC %u) - Frame (ID: %u 8:%u) arrived but appeared older than buffered frame "
                    "(ID: "
                    "%u) destroying.",
                    stream->senderSsrc, frameId, unsigned(packet->frameId), frame->frameId32);
            stream->packetsTooLate++;
            CastRTPPacketDestroy(packet);
            return false;
        }
    }
    const size_t cost = sizeof(CastRTPPacket);
    if (stream->bufferedBytes + cost > kCastRTPInboundMaxBufferedBytes) {
        TW_LOGW(CASTRTP_TAG, "Cast RTP (SSRC %u) - buffer full, packet of frame %u dropped",
                stream->senderSsrc, frameId);
        CastRTPPacketDestroy(packet);
        return false;
    }
    if (!frame) {
        frame = CastRTPFrameCreate(packet->packetCount);
        if (!frame) {
            CastRTPPacketDestroy(packet);
            return false;
        }
        frame->frameId8 = packet->frameId;
        frame->frameId32 = frameId;
        frame->isKeyFrame = packet->isKeyFrame;
        frame->payloadType = packet->rtp.payloadType;
        frame->rtpTimestamp = packet->rtp.timestamp;
        frame->assemblyStart = now;
        PlanPlayoutLocked(stream, frame, now);
        stream->frames[slot] = frame;
        stream->missingReportTime[slot] = 0;
        stream->newFramesCreated++;
    }
    if (frame->complete || packet->packetCount != frame->packetCount || frame->packets[packet->packetId]) {
        stream->dupPacketsInFrame++;
        CastRTPPacketDestroy(packet);
        sendFeedback = true;
        return false;
    }
    frame->packets[packet->packetId] = packet;
    frame->missingPackets--;
    frame->lastArrival = now;
    frame->highestPacketId = std::max(frame->highestPacketId, packet->packetId);
    frame->bufferedBytes += cost;
    stream->bufferedBytes += cost;
    sendFeedback = true;
    if (frame->missingPackets) return false;
    if (!AssembleLocked(stream, frame)) {
        RemoveFrameLocked(stream, frame);
        return false;
    }
    bool advanced = false;
    while (CastRTPFrame *next = FrameAt(stream, stream->lastAckedFrameId + 1)) {
        if (!next->complete) break;
        stream->lastAckedFrameId++;
        advanced = true;
    }
    if (advanced) RetireFramesLocked(stream);
    return advanced;
}

struct Delivery {
    CastRTPFrame *frame;
    bool gap;
};

// One scheduler pass under the lock: due frames, reports, feedback.
void PassLocked(CastRTPInboundStream *stream, std::vector<Delivery> &deliveries, Datagrams &out,
                CastRTPInboundStreamTaskCallback &task, void *&taskContext, bool &stalled)
{
    const int64_t now = MonotonicNow();
    if (stream->taskCallback && now >= stream->taskTime) {
        task = stream->taskCallback;
        taskContext = stream->taskContext;
        stream->taskCallback = nullptr;
    }

    // Collect due frames in order; an incomplete one is passed over only for
    // a later key frame that is complete and due.
    std::vector<CastRTPFrame *> due;
    uint32_t id = stream->lastDeliveredFrameId + 1;
    for (uint32_t n = 0; n < kWindow && int32_t(stream->largestFrameId - id) >= 0; n++, id++) {
        CastRTPFrame *frame = FrameAt(stream, id);
        if (frame && frame->delivered) continue;
        if (frame && frame->complete) {
            if (frame->playoutTime > now) break;
            due.push_back(frame);
            continue;
        }
        uint32_t key = 0;
        bool found = false;
        for (uint32_t later = id + 1; int32_t(stream->largestFrameId - later) >= 0; later++) {
            CastRTPFrame *candidate = FrameAt(stream, later);
            if (candidate && candidate->complete && candidate->isKeyFrame && candidate->playoutTime <= now) {
                key = later;
                found = true;
                break;
            }
        }
        if (!found) break;
        stream->framesSkippedForKeyFrame += key - id;
        id = key - 1;
    }

    // Cap the pass: drop the oldest delta frame, else the oldest frame.
    while (due.size() > stream->maxFramesPerPass && !due.empty()) {
        auto victim = std::find_if(due.begin(), due.end(), [](CastRTPFrame *f) { return !f->isKeyFrame; });
        bool delta = victim != due.end();
        if (!delta) victim = due.begin();
        TW_LOGV(CASTRTP_TAG,
                delta ? "Cast RTP (SSRC %u) Playback pipeline is full (%u), dropping oldest (%u) delta frame "
                        "for (%u)."
                      : "Cast RTP (SSRC %u) Playback pipeline is full (%u), dropping oldest (%u) key/audio "
                        "frame for "
                        "(%u).",
                stream->senderSsrc, unsigned(due.size()), (*victim)->frameId32, due.back()->frameId32);
        if (delta) stream->deltaPipelineDrops++;
        stream->pipelineDrops++;
        (*victim)->delivered = true;
        due.erase(victim);
    }

    for (CastRTPFrame *frame : due) {
        bool gap = frame->frameId32 != stream->lastDeliveredFrameId + 1;
        if ((gap || stream->waitingForKeyFrame) && !frame->isKeyFrame) {
            stream->deltaFramesDroppedMissingKey++;
            stream->pliNeeded = true;
            stream->waitingForKeyFrame = true;
        } else {
            if (frame->isKeyFrame) stream->waitingForKeyFrame = false;
            deliveries.push_back({CastRTPFrameRetain(frame), gap});
        }
        frame->delivered = true;
        stream->lastDeliveredFrameId = frame->frameId32;
    }
    if (!due.empty()) RetireFramesLocked(stream);

    // Reports every 500 ms once the sender has reported.
    if (stream->reportTimerRunning && now >= stream->nextReportTime) {
        RTCPPacketBuffer buffer{};
        WriteExtendedReportLocked(stream, &buffer);
        WriteReceiverReportLocked(stream, &buffer);
        Keep(out, buffer);
        stream->nextReportTime = now + 500000;
    }
    BuildFeedbackLocked(stream, false, out);
    if (stream->pliNeeded) {
        BuildPLILocked(stream, out);
        stream->pliNeeded = false;
    }

    // Stalls: passes that find no frame at all in the ring.
    if (stream->detectStalls) {
        bool any = false;
        for (CastRTPFrame *f : stream->frames)
            if (f && !f->delivered) any = true;
        if (!any && deliveries.empty()) {
            stream->framelessPasses++;
            if (!stream->framelessSince) stream->framelessSince = now;
            if (stream->framelessPasses % 100 == 0)
                TW_LOGV(CASTRTP_TAG, "Frameless passes: %i, Sent frames: %llu", int(stream->framelessPasses),
                        static_cast<unsigned long long>(stream->sentFrames));
            if (!stream->stallReported && now - stream->framelessSince >= 5000000) {
                stream->stallReported = true;
                stream->stalls++;
                stalled = true;
            }
        } else {
            stream->framelessSince = 0;
            if (!deliveries.empty()) stream->stallReported = false;
        }
    }
}

void SchedulerMain(CastRTPInboundStream *stream)
{
    TWThreadSetName("Cast RTP In");
    int expected = kStarting;
    stream->state.compare_exchange_strong(expected, kRunning);
    std::unique_lock<std::mutex> lock(stream->mutex);
    while (stream->state.load() == kRunning) {
        stream->condition.wait_for(lock,
                                   std::chrono::microseconds(kCastRTPInboundSchedulerIntervalMicroseconds));
        if (stream->state.load() != kRunning) break;
        std::vector<Delivery> deliveries;
        Datagrams out;
        CastRTPInboundStreamTaskCallback task = nullptr;
        void *taskContext = nullptr;
        bool stalled = false;
        PassLocked(stream, deliveries, out, task, taskContext, stalled);
        auto feedback = stream->feedbackCallback;
        void *feedbackContext = stream->feedbackContext;
        auto ready = stream->frameReadyCallback;
        void *readyContext = stream->frameReadyContext;
        auto stall = stream->stalledCallback;
        void *stallContext = stream->stalledContext;
        lock.unlock();

        if (task) task(stream, taskContext);
        if (feedback)
            for (const auto &d : out)
                feedback(stream, d.data(), d.size(), feedbackContext);
        uint64_t callbackTime = 0, dejitter = 0, lateness = 0, total = 0;
        for (const Delivery &d : deliveries) {
            int64_t start = MonotonicNow();
            if (ready) ready(stream, readyContext, d.frame, d.gap);
            int64_t end = MonotonicNow();
            callbackTime = uint64_t(end - start);
            dejitter = uint64_t(std::max<int64_t>(0, start - d.frame->assemblyEnd));
            lateness = uint64_t(std::max<int64_t>(0, start - d.frame->playoutTime));
            total = uint64_t(std::max<int64_t>(0, start - d.frame->captureTime));
            CastRTPFrameRelease(d.frame);
        }
        if (stalled && stall) stall(stream, stallContext);

        lock.lock();
        if (!deliveries.empty()) {
            stream->sentFrames += deliveries.size();
            stream->lastEmitCallbackTime = callbackTime;
            stream->lastEmitDejitterTime = dejitter;
            stream->lastEmitLateness = lateness;
            stream->lastEmitTotalDelay = total;
        }
    }
}

} // namespace

CastRTPInboundStream *CastRTPInboundStreamCreate(uint32_t maxFramesPerPass)
{
    auto *stream = new (std::nothrow) CastRTPInboundStream();
    if (!stream) return nullptr;
    CastRTPInboundStreamInit(stream, maxFramesPerPass);
    return stream;
}

void CastRTPInboundStreamInit(CastRTPInboundStream *stream, uint32_t maxFramesPerPass)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    for (CastRTPFrame *&frame : stream->frames) {
        if (frame) CastRTPFrameRelease(frame);
        frame = nullptr;
    }
    for (int64_t &t : stream->missingReportTime)
        t = 0;
    stream->bufferedBytes = 0;
    stream->largestFrameId = stream->lastAckedFrameId = stream->lastDeliveredFrameId = 0xFFFFFFFFu;
    stream->haveSenderReport = stream->haveAnchor = stream->haveSequence = stream->haveTransit = false;
    stream->reportTimerRunning = stream->waitingForKeyFrame = stream->pliNeeded = false;
    stream->maxFramesPerPass = maxFramesPerPass ? maxFramesPerPass : 1;
}

void CastRTPInboundStreamClean(CastRTPInboundStream *stream)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    for (CastRTPFrame *&frame : stream->frames) {
        if (frame) CastRTPFrameRelease(frame);
        frame = nullptr;
    }
    stream->bufferedBytes = 0;
    for (char **text : {&stream->keyHex, &stream->ivMaskHex}) {
        if (*text) OPENSSL_cleanse(*text, strlen(*text));
        free(*text);
        *text = nullptr;
    }
    stream->encryption = false;
}

void CastRTPInboundStreamDestroy(CastRTPInboundStream *stream)
{
    if (!stream) return;
    CastRTPInboundStreamShutdownScheduler(stream);
    if (stream->thread.joinable()) {
        if (stream->thread.get_id() == std::this_thread::get_id()) {
            // From the stream's own callback the thread cannot be joined: the
            // record is left behind rather than freed under it.
            TW_LOGE(CASTRTP_TAG, "Cast RTP inbound stream destroyed from its own scheduler thread");
            stream->thread.detach();
            return;
        }
        stream->thread.join();
    }
    CastRTPInboundStreamClean(stream);
    EVP_CIPHER_CTX_free(stream->cipher);
    OPENSSL_cleanse(stream->ivMask, sizeof(stream->ivMask));
    OPENSSL_cleanse(stream->counterBlock, sizeof(stream->counterBlock));
    delete stream;
}

void CastRTPInboundStreamConfigure(CastRTPInboundStream *stream, uint32_t ssrc, uint32_t senderSsrc,
                                   uint32_t clockRate, uint16_t targetDelayMilliseconds)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->ssrc = ssrc;
    stream->senderSsrc = senderSsrc;
    stream->clockRate = clockRate ? clockRate : 90000;
    stream->targetDelay = targetDelayMilliseconds;
    stream->playoutDelay = int64_t(targetDelayMilliseconds) * 1000;
}

void CastRTPInboundStreamSetAESKeyAndIVMask(CastRTPInboundStream *stream, const char *keyHex,
                                            const char *ivMaskHex)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    for (char **slot : {&stream->keyHex, &stream->ivMaskHex}) {
        if (*slot) OPENSSL_cleanse(*slot, strlen(*slot));
        free(*slot);
        *slot = nullptr;
    }
    stream->keyHex = keyHex ? strdup(keyHex) : nullptr;
    stream->ivMaskHex = ivMaskHex ? strdup(ivMaskHex) : nullptr;
}

bool CastRTPInboundStreamInitAES(CastRTPInboundStream *stream)
{
    if (!stream) return false;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->encryption = false;
    if (!stream->keyHex || !stream->ivMaskHex || strlen(stream->keyHex) != 32 ||
        strlen(stream->ivMaskHex) != 32)
        return false;
    TWString *keyText = TWStringWithCString(stream->keyHex, 32);
    TWString *ivText = TWStringWithCString(stream->ivMaskHex, 32);
    TWData *key = keyText ? TWDataWithBase16String(keyText) : nullptr;
    TWData *iv = ivText ? TWDataWithBase16String(ivText) : nullptr;
    TWObjectRelease(keyText);
    TWObjectRelease(ivText);
    bool ok = key && iv && TWDataGetLength(key) == 16 && TWDataGetLength(iv) == 16;
    if (!ok) {
        // The texts are secrets: never in the log.
        TW_LOGE(CASTRTP_TAG, "Unable to decode hex encoded AES key/iv");
    } else {
        if (!stream->cipher) stream->cipher = EVP_CIPHER_CTX_new();
        ok = stream->cipher && EVP_EncryptInit_ex(stream->cipher, EVP_aes_128_ctr(), nullptr,
                                                  TWDataGetBytes(key), nullptr) == 1;
        if (ok) memcpy(stream->ivMask, TWDataGetBytes(iv), 16);
    }
    if (key) OPENSSL_cleanse(TWDataGetBytes(key), TWDataGetLength(key));
    TWObjectRelease(key);
    TWObjectRelease(iv);
    stream->encryption = ok;
    return ok;
}

void CastRTPInboundStreamUpdateAESIV(CastRTPInboundStream *stream, uint32_t frameId32)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    UpdateAESIVLocked(stream, frameId32);
}

void CastRTPInboundStreamAddRTPPacket(CastRTPInboundStream *stream, CastRTPPacket *packet)
{
    if (!stream) {
        CastRTPPacketDestroy(packet);
        return;
    }
    if (!packet) return;
    Datagrams out;
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        bool sendFeedback = false;
        bool advanced = AddPacketLocked(stream, packet, sendFeedback);
        if (advanced || sendFeedback) BuildFeedbackLocked(stream, advanced, out);
    }
    if (!out.empty()) SendDatagrams(stream, out);
}

void CastRTPInboundStreamAddRTCPSenderReport(CastRTPInboundStream *stream,
                                             const RTCPPacketSenderReport *report)
{
    if (!stream || !report) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    if (report->ssrc != stream->senderSsrc) return;
    const int64_t now = MonotonicNow();
    const int64_t senderTime = NTPToMicroseconds(report->ntpSeconds, report->ntpFraction);
    const int64_t candidate = now - senderTime;
    if (!stream->haveSenderReport) {
        stream->offset = candidate;
        stream->reportTimerRunning = true;
        stream->nextReportTime = now + 500000;
    } else if (candidate > stream->offset) {
        Blend(stream->offset, candidate, now - stream->lastSRUpdate);
    } else {
        stream->offset = candidate;
    }
    stream->haveSenderReport = true;
    stream->haveAnchor = true;
    stream->anchorSenderTime = senderTime;
    stream->anchorRtpTimestamp = report->rtpTimestamp;
    stream->lastSRSeconds = report->ntpSeconds;
    stream->lastSRFraction = report->ntpFraction;
    stream->lastSRArrival = now;
    stream->lastSRUpdate = now;
    stream->lastOffsetUpdate = now;
}

void CastRTPInboundStreamGetLocalTimeForPacket(CastRTPInboundStream *stream, uint32_t rtpTimestamp,
                                               struct timeval *time)
{
    if (!stream || !time) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    *time = ToTimeval(stream->haveAnchor ? LocalTimeLocked(stream, rtpTimestamp) : MonotonicNow());
}

void CastRTPInboundStreamSendAckNackFeedback(CastRTPInboundStream *stream, bool force)
{
    if (!stream) return;
    Datagrams out;
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        BuildFeedbackLocked(stream, force, out);
    }
    SendDatagrams(stream, out);
}

void CastRTPInboundStreamSendPLI(CastRTPInboundStream *stream)
{
    if (!stream) return;
    Datagrams out;
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        BuildPLILocked(stream, out);
    }
    SendDatagrams(stream, out);
}

bool CastRTPInboundStreamWriteReceiverReportStatisticsToRTCPPacket(CastRTPInboundStream *stream,
                                                                   RTCPPacketBuffer *buffer)
{
    if (!stream || !buffer) return false;
    std::lock_guard<std::mutex> lock(stream->mutex);
    return WriteReceiverReportLocked(stream, buffer);
}

bool CastRTPInboundStreamWriteExtendedReportToRTCPPacket(CastRTPInboundStream *stream,
                                                         RTCPPacketBuffer *buffer)
{
    if (!stream || !buffer) return false;
    std::lock_guard<std::mutex> lock(stream->mutex);
    uint64_t before = buffer->length;
    WriteExtendedReportLocked(stream, buffer);
    return buffer->length > before;
}

void CastRTPInboundStreamUpdateStatisticsWithRTPPacket(CastRTPInboundStream *stream, const RTPPacket *packet,
                                                       const struct timeval *arrival)
{
    if (!stream || !packet) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    UpdateStatisticsLocked(stream, packet, arrival ? ToMicroseconds(*arrival) : MonotonicNow());
}

bool CastRTPInboundStreamLaunchScheduler(CastRTPInboundStream *stream)
{
    if (!stream) return false;
    int expected = kIdle;
    if (!stream->state.compare_exchange_strong(expected, kStarting)) {
        expected = kStopped;
        if (!stream->state.compare_exchange_strong(expected, kStarting)) return false;
    }
    try {
        stream->thread = std::thread(SchedulerMain, stream);
    } catch (const std::exception &) {
        TW_LOGE(CASTRTP_TAG, "Cast RTP (SSRC %u) - unable to start the scheduler", stream->senderSsrc);
        stream->state = kIdle;
        return false;
    }
    return true;
}

void CastRTPInboundStreamShutdownScheduler(CastRTPInboundStream *stream)
{
    if (!stream) return;
    int state = stream->state.load();
    if (state != kStarting && state != kRunning) return;
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        stream->state = kStopping;
        stream->condition.notify_all();
    }
    if (stream->thread.joinable() && stream->thread.get_id() != std::this_thread::get_id()) {
        stream->thread.join();
        stream->state = kStopped;
    }
}

void CastRTPInboundStreamScheduleExternalTask(CastRTPInboundStream *stream,
                                              CastRTPInboundStreamTaskCallback callback, void *context,
                                              const struct timeval *time)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->taskCallback = callback;
    stream->taskContext = context;
    stream->taskTime = time ? ToMicroseconds(*time) : 0;
    stream->condition.notify_all();
}

void CastRTPInboundStreamSetSendFeedbackCallback(CastRTPInboundStream *stream,
                                                 CastRTPInboundStreamFeedbackCallback callback, void *context)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->feedbackCallback = callback;
    stream->feedbackContext = context;
}

void CastRTPInboundStreamSetFrameReadyCallback(CastRTPInboundStream *stream,
                                               CastRTPInboundStreamFrameReadyCallback callback, void *context)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->frameReadyCallback = callback;
    stream->frameReadyContext = context;
}

void CastRTPInboundStreamSetStalledCallback(CastRTPInboundStream *stream,
                                            CastRTPInboundStreamStalledCallback callback, void *context)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->stalledCallback = callback;
    stream->stalledContext = context;
}

void CastRTPInboundStreamSetDetectStalls(CastRTPInboundStream *stream, bool detect)
{
    if (!stream) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->detectStalls = detect;
}

TWDictionary *CastRTPInboundStreamGetPerfSnapshot(CastRTPInboundStream *stream)
{
    if (!stream) return nullptr;
    std::lock_guard<std::mutex> lock(stream->mutex);
    const std::pair<const char *, uint64_t> items[] = {
        {"TotalPackets", stream->totalPackets},
        {"LargestWitnessedFrameID", stream->largestFrameId},
        {"LargestAckedFrameID", stream->lastAckedFrameId},
        {"FrameQueue", uint32_t(stream->largestFrameId - stream->lastAckedFrameId)},
        {"PktsReceived", stream->packetsReceived},
        {"AckNacksSent", stream->ackNacksSent},
        {"PLIsSent", stream->plisSent},
        {"DupAckNacksSent", stream->dupAckNacksSent},
        {"CurMissingPkts", stream->currentMissingPackets},
        {"DupOrOldPkts", stream->dupOrOldPackets},
        {"FrameQOverwrites", stream->frameOverwrites},
        {"FrameQPktsTooLate", stream->packetsTooLate},
        {"NewFramesCreated", stream->newFramesCreated},
        {"CorruptTimestamps", stream->corruptTimestamps},
        {"DupPktsInFrame", stream->dupPacketsInFrame},
        {"LastAssembleDecryptTime", stream->lastAssembleDecryptTime},
        {"FramesSkippedForKeyFrame", stream->framesSkippedForKeyFrame},
        {"DeltaPipelineDrops", stream->deltaPipelineDrops},
        {"PipelineDrops", stream->pipelineDrops},
        {"DeltaFramesDroppedMissingKey", stream->deltaFramesDroppedMissingKey},
        {"FramelessPasses", stream->framelessPasses},
        {"Stalls", stream->stalls},
        {"LastEmitCBTime", stream->lastEmitCallbackTime},
        {"LastEmitDejitterTime", stream->lastEmitDejitterTime},
        {"LastEmitLateness", stream->lastEmitLateness},
        {"LastEmitTotalDelay", stream->lastEmitTotalDelay},
    };
    TWDictionary *snapshot = TWDictionaryWithCapacity(uint32_t(std::size(items)));
    for (const auto &[key, value] : items) {
        TWString *name = TWStringWithCString(key, 0);
        TWNumber *number = TWNumberWithUInt64Value(value);
        TWDictionarySetObjectForKey(snapshot, number, name);
        TWObjectRelease(number);
        TWObjectRelease(name);
    }
    return snapshot;
}

CastRTPFrame *CastRTPFrameCreate(uint16_t packetCount)
{
    if (packetCount == 0) return nullptr;
    auto *frame = new (std::nothrow) CastRTPFrame();
    if (!frame) return nullptr;
    frame->packets = static_cast<CastRTPPacket **>(calloc(packetCount, sizeof(CastRTPPacket *)));
    if (!frame->packets) {
        delete frame;
        return nullptr;
    }
    frame->packetCount = packetCount;
    frame->missingPackets = packetCount;
    return frame;
}

CastRTPFrame *CastRTPFrameRetain(CastRTPFrame *frame)
{
    if (frame) frame->references.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

void CastRTPFrameRelease(CastRTPFrame *frame)
{
    if (!frame || frame->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    FreePackets(frame);
    free(frame->bytes);
    delete frame;
}

void CastRTPInboundStreamRemoveFrame(CastRTPInboundStream *stream, CastRTPFrame *frame)
{
    if (!stream || !frame) return;
    std::lock_guard<std::mutex> lock(stream->mutex);
    RemoveFrameLocked(stream, frame);
}

bool CastRTPFrameAssembleAndDecrypt(CastRTPInboundStream *stream, CastRTPFrame *frame)
{
    if (!stream || !frame) return false;
    std::lock_guard<std::mutex> lock(stream->mutex);
    return AssembleLocked(stream, frame);
}

const uint8_t *CastRTPFrameGetBytes(const CastRTPFrame *frame, size_t *length)
{
    if (length) *length = frame ? frame->length : 0;
    return frame ? frame->bytes : nullptr;
}

uint32_t CastRTPFrameGetFrameID(const CastRTPFrame *frame)
{
    return frame ? frame->frameId32 : 0;
}

bool CastRTPFrameIsKeyFrame(const CastRTPFrame *frame)
{
    return frame && frame->isKeyFrame;
}

uint32_t CastRTPFrameGetRTPTimestamp(const CastRTPFrame *frame)
{
    return frame ? frame->rtpTimestamp : 0;
}
