// The TSP quality-of-service sender: per-opcode queues with pre-emption and a
// bound on queued video, the sender thread that interleaves chunks by weight
// in a fixed order, and the flush.
#include "tarnwick-streaming-protocol/TSPQOSManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tarnwick-streaming-protocol/TSPQOSManagerInternal.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

using namespace std::chrono_literals;

const uint8_t opcodeOrder[kTSPQOSQueueCount] = {1, 4, 2, 3, 8, 6, 7, 5, 9, 0, 10, 11, 12, 13, 14};

namespace {

const char *kTag = "TSP QOS";
using Clock = std::chrono::steady_clock;

struct Queued {
    TSPPacket *packet;
    Clock::time_point queued;
};

struct InProgress {
    TSPPacket *packet = nullptr;
    int chunks = 0;
    int next = 0;
};

enum ChunkResult { kChunkSent, kChunkRefused, kChunkNoSocketSet, kChunkUnusable };

// Chunks that leave in one vectored write: each one's header, then its payload
// straight from the packet's data. 64 default chunks are 64 KiB: what a packet
// queued behind a lone one may have to wait for.
enum { kChunkBatch = 64 };

struct ChunkBatch {
    uint8_t headers[kChunkBatch][kTSPMaxChunkHeader];
    iovec pieces[2 * kChunkBatch];
};

} // namespace

struct TSPQOSManager {
    std::mutex mutex; // queues, counts, failures, generations, multicast support
    std::condition_variable condition;
    std::deque<Queued> queues[kTSPQOSQueueCount];
    int32_t packetCounts[kTSPQOSQueueCount] = {};
    int64_t byteCounts[kTSPQOSQueueCount] = {};
    double weights[kTSPQOSQueueCount];
    TSPConnection *connection = nullptr;

    // Held around every chunk write and while the socket set changes, so a set
    // taken away is no longer written to once the change returns. Recursive:
    // a failed write runs the set's disconnect callback on the writing thread,
    // where the owner takes the set away.
    std::recursive_mutex writeLock;
    std::atomic<TWSocketSet *> socketSet{nullptr};
    std::atomic<int> tag{0};
    std::atomic<int> writeTimeLimit{kTSPQOSDefaultWriteTimeLimitMs};
    std::atomic<int> writers{0};

    std::atomic<TSPMulticastManager *> multicast{nullptr};
    bool multicastSupported = false;

    std::atomic<bool> running{false};
    std::thread thread;
    bool threadEnded = true;
    int32_t sendFailures = 0;
    uint64_t wakeGeneration = 0; // changes on every queued packet, weight change and stop
    uint64_t stopGeneration = 0;

    uint32_t videoBytesLimit = kTSPQOSDefaultVideoQueueBytes;
    uint32_t videoMsLimit = kTSPQOSDefaultVideoQueueMs;
    bool streamMarksKeyFrames[256] = {};
    bool waitingForKeyFrame[256] = {};

    ChunkBatch flushBatch;

    // Data buffers of sent copies kept for the next ones when there is no
    // connection to lend its pool, so a steady stream of frames reuses its
    // memory instead of taking fresh pages from the allocator for every frame.
    TSPBufferPool *pool = nullptr;

    ~TSPQOSManager() { _TSPBufferPoolRelease(&pool); }
};

namespace {

bool keyOf(const TSPPacket *p)
{
    return p->keyFrameSet ? p->keyFrame : TSPPacketGetIsKeyframe(p);
}
bool keyKnown(const TSPPacket *p)
{
    return p->keyFrameSet || p->hasFlagsField;
}

bool sameKey(const TSPPacket *a, const TSPPacket *b)
{
    if (a->opcode != b->opcode) return false;
    if (a->opcode == kTSPOpcodeQueueClass)
        return a->queueClass == b->queueClass && a->subStream == b->subStream;
    return a->streamID == b->streamID;
}

void countIn(TSPQOSManager *m, const TSPPacket *p)
{
    m->packetCounts[p->opcode]++;
    m->byteCounts[p->opcode] += TSPPacketGetPayloadSize(p);
}

void countOut(TSPQOSManager *m, const TSPPacket *p)
{
    m->packetCounts[p->opcode]--;
    m->byteCounts[p->opcode] -= TSPPacketGetPayloadSize(p);
}

// Drops queued packets of the new packet's key when its pre-emption limits
// are passed (under the mutex).
void preempt(TSPQOSManager *m, TSPPacket *p)
{
    if (p->opcode == kTSPOpcodeQueueClass && p->supersede) p->premptCount = p->premptBytes = 0;
    auto &q = m->queues[p->opcode];
    if ((!p->premptCount && !p->premptBytes) || q.empty()) return;
    int64_t n = 0, b = 0;
    for (const Queued &e : q)
        if (sameKey(e.packet, p)) {
            n++;
            b += e.packet->size;
        }
    const bool dropping =
        (p->premptBytes > 0 && b > p->premptBytes) || (p->premptCount > 0 && n > p->premptCount);
    int64_t toDrop = int64_t(std::ceil(double(n) * p->premptShare));
    std::deque<Queued> kept;
    for (size_t i = 0; i < q.size(); i++) {
        Queued e = q[i];
        bool drop = false;
        if (sameKey(e.packet, p)) {
            if (i + 1 < q.size()) {
                bool superseded = p->opcode == kTSPOpcodeQueueClass && e.packet->supersede;
                drop = (dropping && toDrop > 0) || superseded;
                if (drop && toDrop > 0) toDrop--;
            } else {
                drop = dropping;
            }
        }
        if (drop) {
            countOut(m, e.packet);
            TSPPacketDestroy(&e.packet);
        } else {
            kept.push_back(e);
        }
    }
    q.swap(kept);
}

// Drops the frames of one stream for which `which` holds (under the mutex).
template <typename Which> int dropFrames(TSPQOSManager *m, uint8_t stream, Which which)
{
    auto &q = m->queues[kTSPOpcodeStream1];
    std::deque<Queued> kept;
    int dropped = 0;
    size_t index = 0;
    for (Queued &e : q) {
        if (e.packet->streamID == stream && which(index++, e.packet)) {
            countOut(m, e.packet);
            TSPPacketDestroy(&e.packet);
            dropped++;
        } else {
            kept.push_back(e);
        }
    }
    q.swap(kept);
    return dropped;
}

// Keeps the frames queued for one stream within the byte and age bounds: past
// them, queued frames are dropped back to the next key frame (under the mutex).
void boundVideo(TSPQOSManager *m, uint8_t stream)
{
    auto &q = m->queues[kTSPOpcodeStream1];
    for (;;) {
        uint64_t bytes = 0;
        size_t frames = 0;
        Clock::time_point oldest{};
        size_t nextKey = SIZE_MAX;
        for (const Queued &e : q) {
            if (e.packet->streamID != stream) continue;
            if (frames == 0)
                oldest = e.queued;
            else if (nextKey == SIZE_MAX && keyOf(e.packet))
                nextKey = frames;
            bytes += TSPPacketGetPayloadSize(e.packet);
            frames++;
        }
        bool over = (m->videoBytesLimit && bytes > m->videoBytesLimit) ||
                    (m->videoMsLimit && Clock::now() - oldest > std::chrono::milliseconds(m->videoMsLimit));
        if (frames < 2 || !over) return;
        int dropped;
        if (!m->streamMarksKeyFrames[stream]) {
            dropped = dropFrames(m, stream, [](size_t i, const TSPPacket *) { return i == 0; });
        } else if (nextKey != SIZE_MAX) {
            dropped = dropFrames(m, stream, [nextKey](size_t i, const TSPPacket *) { return i < nextKey; });
        } else {
            dropped = dropFrames(m, stream, [](size_t, const TSPPacket *) { return true; });
            m->waitingForKeyFrame[stream] = true;
        }
        TW_LOGI(kTag, "Video of stream %u fell behind (%llu bytes queued): dropped %i frames",
                unsigned(stream), static_cast<unsigned long long>(bytes), dropped);
    }
}

// Appends a packet to its queue (under the mutex); false when it was dropped.
bool append(TSPQOSManager *m, TSPPacket *p)
{
    preempt(m, p);
    const bool video = p->opcode == kTSPOpcodeStream1;
    if (video) {
        uint8_t s = p->streamID;
        if (keyKnown(p)) m->streamMarksKeyFrames[s] = true;
        if (m->waitingForKeyFrame[s]) {
            if (!keyOf(p)) {
                TSPPacketDestroy(&p);
                return false;
            }
            m->waitingForKeyFrame[s] = false;
        }
    }
    m->queues[p->opcode].push_back(Queued{p, Clock::now()});
    countIn(m, p);
    if (video) boundVideo(m, p->streamID);
    return true;
}

int queuePacket(TSPQOSManager *m, TSPPacket *p, bool reportFailures)
{
    int result = 0;
    {
        std::lock_guard<std::mutex> l(m->mutex);
        if (reportFailures && m->sendFailures > 0) {
            result = -m->sendFailures;
            m->sendFailures--;
        }
        append(m, p);
        m->wakeGeneration++;
    }
    m->condition.notify_all();
    return result;
}

TSPPacket *copyForConnection(TSPQOSManager *m, const TSPPacket *packet)
{
    TSPPacket *copy = nullptr;
    if (m->connection ? TSPConnectionNewPacket(m->connection, &copy) != 0 : TSPPacketCreate(&copy) != 0)
        return nullptr;
    const uint16_t chunkSize = m->connection ? copy->chunkSize : packet->chunkSize;
    const uint32_t version = m->connection ? std::min(packet->version, copy->version) : packet->version;
    TSPBufferPool *pool = copy->pool; // the connection's: the copy holds its own reference
    *copy = *packet;
    copy->data = nullptr;
    copy->capacity = 0;
    copy->chunkSize = chunkSize;
    copy->version = version;
    copy->pool = pool;
    if (!copy->pool) _TSPPacketUsePool(copy, m->pool);
    if (packet->size) {
        if (_TSPPacketGrow(copy, packet->size) != 0) {
            TSPPacketDestroy(&copy);
            return nullptr;
        }
        std::memcpy(copy->data, packet->data, packet->size);
    }
    return copy;
}

// Writes chunks first .. first + count - 1 of a packet (count at most
// kChunkBatch): over multicast one by one when it has an id (skipped without a
// manager), else to the socket set in one vectored write within the time
// limit. A chunk that cannot be cut ends the run there: those before it still
// leave and the answer is kChunkUnusable.
ChunkResult sendChunks(TSPQOSManager *m, TSPPacket *p, uint32_t first, int count, ChunkBatch &batch)
{
    if (p->multicastID) {
        if (TSPMulticastManager *multicast = m->multicast.load())
            for (int i = 0; i < count; i++)
                _TSPQOSMulticastSendChunk(multicast, p, first + uint32_t(i));
        return kChunkSent;
    }
    std::lock_guard<std::recursive_mutex> w(m->writeLock);
    TWSocketSet *set = m->socketSet.load();
    if (!set) return kChunkNoSocketSet;
    int pieces = 0;
    ChunkResult result = kChunkSent;
    for (int i = 0; i < count; i++) {
        uint32_t offset = 0, length = 0;
        int h = TSPPacketGetChunkHeader(p, first + uint32_t(i), batch.headers[i], &offset, &length);
        if (h < 0) {
            TW_LOGE(kTag, "Failed to cut chunk %u of a packet of opcode %u", first + uint32_t(i), p->opcode);
            result = kChunkUnusable;
            break;
        }
        batch.pieces[pieces++] = iovec{batch.headers[i], size_t(h)};
        if (length) batch.pieces[pieces++] = iovec{p->data + offset, length};
    }
    if (pieces == 0) return result;
    m->writers++;
    bool ok = SocketSetSendVectorToSocketWithTag(set, batch.pieces, pieces, m->tag.load());
    m->writers--;
    return ok ? result : kChunkRefused;
}

bool take(TSPQOSManager *m, int opcode, InProgress &work)
{
    auto &q = m->queues[opcode];
    while (!q.empty()) {
        TSPPacket *p = q.front().packet;
        q.pop_front();
        countOut(m, p);
        int chunks = TSPPacketGetChunkCount(p);
        if (chunks < 1) {
            TW_LOGE(kTag, "Dropping a packet of opcode %i that cannot be cut into chunks", opcode);
            TSPPacketDestroy(&p);
            continue;
        }
        work = InProgress{p, chunks, 0};
        return true;
    }
    return false;
}

// The queue holding the most packets, the lowest opcode winning a tie.
int fullestQueue(const TSPQOSManager *m)
{
    int best = -1;
    for (int o = 0; o < int(kTSPQOSQueueCount); o++)
        if (!m->queues[o].empty() && (best < 0 || m->queues[o].size() > m->queues[best].size())) best = o;
    return best;
}

double weightOf(const TSPQOSManager *m, const TSPPacket *p)
{
    double w = m->weights[p->opcode];
    if (p->opcode == kTSPOpcodeQueueClass && p->queueClass < kTSPQOSQueueCount)
        w *= m->weights[p->queueClass];
    return w;
}

void senderThread(TSPQOSManager *m)
{
    TWThreadSetName("TSP QOS");
    auto batch = std::make_unique<ChunkBatch>();
    InProgress work[kTSPQOSQueueCount];
    int quota[kTSPQOSQueueCount];
    bool ended = false;
    while (!ended) {
        {
            std::unique_lock<std::mutex> l(m->mutex);
            bool any = false;
            for (const InProgress &w : work)
                any = any || w.packet;
            if (!any) {
                m->condition.wait(l, [m] { return !m->running || fullestQueue(m) >= 0; });
                if (!m->running) break;
                int o = fullestQueue(m);
                take(m, o, work[o]);
            }
            for (int o = 0; o < int(kTSPQOSQueueCount); o++)
                if (!work[o].packet) take(m, o, work[o]);
            double total = 0;
            for (const InProgress &w : work)
                if (w.packet) total += double(w.chunks - w.next) * weightOf(m, w.packet);
            bool anyQuota = false;
            for (int o = 0; o < int(kTSPQOSQueueCount); o++) {
                quota[o] = 0;
                if (!work[o].packet || total <= 0) continue;
                double left = double(work[o].chunks - work[o].next);
                double share = std::ceil(weightOf(m, work[o].packet) / total * left);
                quota[o] = int(std::min(left, share));
                anyQuota = anyQuota || quota[o] > 0;
            }
            // A packet alone (no other opcode in progress or queued; its own
            // queue waits for it anyway) goes out a batch of chunks to a write;
            // packets queued meanwhile wait for that batch only, and from then
            // on passes interleave as usual.
            int busy = 0, alone = -1;
            for (int o = 0; o < int(kTSPQOSQueueCount); o++)
                if (work[o].packet || !m->queues[o].empty()) {
                    busy++;
                    alone = o;
                }
            if (busy == 1 && work[alone].packet && quota[alone] > 0)
                quota[alone] = std::min(work[alone].chunks - work[alone].next, int(kChunkBatch));
            if (!anyQuota) {
                // Only packets of weight 0 wait: sleep until something changes.
                uint64_t seen = m->wakeGeneration;
                m->condition.wait(l, [m, seen] { return !m->running || m->wakeGeneration != seen; });
                if (!m->running) break;
                continue;
            }
        }
        for (uint8_t o : opcodeOrder) {
            InProgress &w = work[o];
            for (int k = 0; k < quota[o] && w.packet && !ended;) {
                if (!m->running) {
                    ended = true;
                    break;
                }
                const int n = std::min({quota[o] - k, w.chunks - w.next, int(kChunkBatch)});
                ChunkResult r = sendChunks(m, w.packet, uint32_t(w.next), n, *batch);
                if (r == kChunkNoSocketSet) {
                    ended = true;
                    break;
                }
                if (r == kChunkRefused) {
                    // Counted as one failure a chunk, as when they left one by one.
                    std::lock_guard<std::mutex> l(m->mutex);
                    m->sendFailures += n;
                }
                w.next += n;
                k += n;
                if (r == kChunkUnusable || w.next >= w.chunks) {
                    TSPPacketDestroy(&w.packet);
                    w = InProgress{};
                }
            }
            if (ended) break;
        }
    }
    std::lock_guard<std::mutex> l(m->mutex);
    // Packets not begun go back to the front of their queues; one cut short
    // cannot be finished and is dropped.
    for (int o = 0; o < int(kTSPQOSQueueCount); o++) {
        if (!work[o].packet) continue;
        if (work[o].next == 0) {
            m->queues[o].push_front(Queued{work[o].packet, Clock::now()});
            countIn(m, work[o].packet);
        } else {
            TSPPacketDestroy(&work[o].packet);
        }
    }
    m->running = false; // also when the socket set was taken away
    m->threadEnded = true;
    m->condition.notify_all();
}

void clearLocked(TSPQOSManager *m)
{
    for (int o = 0; o < int(kTSPQOSQueueCount); o++) {
        for (Queued &e : m->queues[o])
            TSPPacketDestroy(&e.packet);
        m->queues[o].clear();
        m->packetCounts[o] = 0;
        m->byteCounts[o] = 0;
    }
}

} // namespace

int TSPQOSManagerCreate(TSPQOSManager **out, TSPConnection *connection)
{
    if (!out) return -1;
    *out = new (std::nothrow) TSPQOSManager;
    if (!*out) {
        TW_LOGE(kTag, "Failed to allocate a QOS manager");
        return -1;
    }
    (*out)->pool = _TSPBufferPoolCreate();
    if (!(*out)->pool) {
        TW_LOGE(kTag, "Failed to allocate a QOS manager");
        delete *out;
        *out = nullptr;
        return -1;
    }
    for (double &w : (*out)->weights)
        w = 1.0;
    (*out)->connection = connection;
    return 1;
}

int TSPQOSManagerDestroy(TSPQOSManager **manager)
{
    if (!manager || !*manager) return 0;
    TSPQOSManager *m = *manager;
    if (m->thread.joinable()) TSPQOSManagerStop(m);
    TSPQOSManagerClear(m);
    {
        std::lock_guard<std::mutex> l(m->mutex);
        if (m->multicastSupported && m->multicast.load()) _TSPQOSMulticastRemoveClient(m->multicast.load());
    }
    delete m;
    *manager = nullptr;
    return 0;
}

void TSPQOSManagerSetSocketSet(TSPQOSManager *manager, TWSocketSet *set, int tag)
{
    if (!manager) return;
    std::lock_guard<std::recursive_mutex> w(manager->writeLock);
    manager->socketSet = set;
    manager->tag = tag;
    if (set) {
        disableSendBufferForTag(set, tag);
        SocketSetSetSendTimeLimitForTag(set, tag, manager->writeTimeLimit.load());
    }
}

void TSPQOSManagerSetWriteTimeLimit(TSPQOSManager *manager, int milliseconds)
{
    if (!manager) return;
    std::lock_guard<std::recursive_mutex> w(manager->writeLock);
    manager->writeTimeLimit = milliseconds < 0 ? 0 : milliseconds;
    if (TWSocketSet *set = manager->socketSet.load())
        SocketSetSetSendTimeLimitForTag(set, manager->tag.load(), manager->writeTimeLimit.load());
}

void TSPQOSManagerSetVideoQueueLimits(TSPQOSManager *manager, uint32_t bytes, uint32_t milliseconds)
{
    if (!manager) return;
    std::lock_guard<std::mutex> l(manager->mutex);
    manager->videoBytesLimit = bytes;
    manager->videoMsLimit = milliseconds;
}

void TSPQOSManagerSetPriorityForQueue(TSPQOSManager *manager, int queue, double weight)
{
    if (!manager || queue < 0 || queue >= int(kTSPQOSQueueCount) || !(weight >= 0.0)) return;
    {
        std::lock_guard<std::mutex> l(manager->mutex);
        manager->weights[queue] = weight;
        manager->wakeGeneration++;
    }
    manager->condition.notify_all();
}

void TSPQOSManagerSetMulticastManager(TSPQOSManager *manager, TSPMulticastManager *multicast)
{
    if (!manager) return;
    std::lock_guard<std::mutex> l(manager->mutex);
    manager->multicast = multicast;
}

void TSPQOSManagerSetMulticastSupported(TSPQOSManager *manager, bool supported)
{
    if (!manager) return;
    std::lock_guard<std::mutex> l(manager->mutex);
    if (manager->multicastSupported == supported) return;
    TW_LOGI(kTag, "Multicast support is now %i was %i", int(supported), int(manager->multicastSupported));
    manager->multicastSupported = supported;
    if (TSPMulticastManager *multicast = manager->multicast.load()) {
        if (supported)
            _TSPQOSMulticastAddClient(multicast);
        else
            _TSPQOSMulticastRemoveClient(multicast);
    }
}

int TSPQOSManagerStart(TSPQOSManager *manager)
{
    if (!manager) {
        TW_LOGE(kTag, "Error: Tried to start a QOSManager that was not created!");
        return -1;
    }
    if (!manager->socketSet.load()) {
        TW_LOGE(kTag, "Error: Attempted to start QOS Manager without a socket set");
        return -1;
    }
    std::lock_guard<std::mutex> l(manager->mutex);
    if (manager->running) return -2;
    if (manager->thread.joinable()) manager->thread.join(); // ended by itself before
    manager->running = true;
    manager->threadEnded = false;
    try {
        manager->thread = std::thread(senderThread, manager);
    } catch (...) {
        TW_LOGE(kTag, "Failed to start the QOS sender thread");
        manager->running = false;
        manager->threadEnded = true;
        return -1;
    }
    return 0;
}

int TSPQOSManagerStop(TSPQOSManager *manager)
{
    if (!manager) return 0;
    {
        std::lock_guard<std::mutex> l(manager->mutex);
        manager->running = false;
        manager->stopGeneration++;
        manager->wakeGeneration++;
    }
    manager->condition.notify_all();
    if (!manager->thread.joinable()) return 0;
    if (manager->thread.get_id() == std::this_thread::get_id()) {
        manager->thread.detach();
        return 0;
    }
    {
        std::unique_lock<std::mutex> l(manager->mutex);
        bool cutOff = false;
        while (!manager->threadEnded) {
            if (manager->condition.wait_for(l, 200ms, [manager] { return manager->threadEnded; })) break;
            // A write still waits for a peer that does not read: end it.
            if (!cutOff && manager->writers.load() > 0) {
                if (TWSocketSet *set = manager->socketSet.load()) {
                    TW_LOGW(kTag, "Peer stopped reading: shutting the link down to stop the sender");
                    SocketSetShutdown(set, manager->tag.load());
                }
                cutOff = true;
            }
        }
    }
    manager->thread.join();
    return 0;
}

int TSPQOSManagerClear(TSPQOSManager *manager)
{
    if (!manager) return 0;
    std::lock_guard<std::mutex> l(manager->mutex);
    clearLocked(manager);
    return 0;
}

int TSPQOSManagerSendPacket(TSPQOSManager *manager, TSPPacket *packet)
{
    if (!manager || !packet || packet->opcode >= kTSPQOSQueueCount) return -1;
    TSPConnectionEncryptPacket(manager->connection, packet);
    TSPPacket *copy = copyForConnection(manager, packet);
    if (!copy) {
        TW_LOGE(kTag, "Failed to copy a packet for sending");
        return -1;
    }
    TSPMulticastManager *multicast = manager->multicast.load();
    bool supported;
    {
        std::lock_guard<std::mutex> l(manager->mutex);
        supported = manager->multicastSupported;
    }
    if (!multicast || packet->multicastMode == kTSPMulticastNone || !supported) {
        copy->multicastID = 0;
        copy->multicastPrepared = false;
        return queuePacket(manager, copy, true);
    }
    if (!packet->multicastPrepared) {
        if (_TSPQOSMulticastPrepare(multicast, copy) < 0)
            TW_LOGW(kTag, "Failed sending packet via multicast");
        packet->multicastID = copy->multicastID;
        packet->multicastPrepared = copy->multicastPrepared;
        queuePacket(manager, copy, false);
    } else {
        TSPPacketDestroy(&copy);
    }
    if (packet->multicastMode == kTSPMulticastOnly) return 0;
    // Announce the multicast packet over the unicast link.
    TSPPacket *placeholder = nullptr;
    if (TSPConnectionNewPacket(manager->connection, &placeholder) != 0 && TSPPacketCreate(&placeholder) != 0)
        return -1;
    placeholder->opcode = kTSPOpcodeMulticastControl;
    uint32_t id = packet->multicastID, chunks = uint32_t(TSPPacketGetChunkCount(packet));
    uint8_t item[8];
    for (int i = 0; i < 4; i++) {
        item[i] = uint8_t(id >> (8 * i));
        item[4 + i] = uint8_t(chunks >> (8 * i));
    }
    if (TSPPacketAddControlData(placeholder, kTSPControlDataMulticastPlaceholder, item, sizeof(item)) != 0) {
        TSPPacketDestroy(&placeholder);
        return -1;
    }
    return queuePacket(manager, placeholder, true);
}

int TSPQOSManagerFlush(TSPQOSManager *manager)
{
    if (!manager) return 0;
    std::lock_guard<std::mutex> l(manager->mutex);
    const uint64_t stop = manager->stopGeneration;
    for (int o = 0; o < int(kTSPQOSQueueCount); o++) {
        auto &q = manager->queues[o];
        while (!q.empty()) {
            TSPPacket *p = q.front().packet;
            q.pop_front();
            countOut(manager, p);
            int chunks = TSPPacketGetChunkCount(p);
            bool refused = false;
            for (int i = 0; i < chunks; i += kChunkBatch) {
                if (manager->stopGeneration != stop) {
                    TSPPacketDestroy(&p);
                    return 0;
                }
                const int n = std::min(chunks - i, int(kChunkBatch));
                ChunkResult r = sendChunks(manager, p, uint32_t(i), n, manager->flushBatch);
                if (r == kChunkNoSocketSet || r == kChunkUnusable) break;
                if (r == kChunkRefused) {
                    manager->sendFailures++;
                    refused = true;
                    break;
                }
            }
            TSPPacketDestroy(&p);
            if (refused) return 0;
        }
    }
    return 0;
}

int TSPQOSManagerCountPackets(TSPQOSManager *manager)
{
    if (!manager) return 0;
    std::lock_guard<std::mutex> l(manager->mutex);
    int total = 0;
    for (int32_t n : manager->packetCounts)
        total += n;
    return total;
}

int TSPQOSManagerCountBytes(TSPQOSManager *manager)
{
    if (!manager) return 0;
    std::lock_guard<std::mutex> l(manager->mutex);
    int64_t total = 0;
    for (int64_t n : manager->byteCounts)
        total += n;
    return int(std::min<int64_t>(total, INT32_MAX));
}
