// TSP packets: payload layouts, control-data items and chunks.
#include "tarnwick-streaming-protocol/TSPPacket.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "twfoundation/logger/TWLog.h"

struct TSPBufferPool {
    // Bytes kept at once: a sender's whole default video queue of copies,
    // with room for the frames on their way.
    static constexpr uint64_t kKeptBytes = 8u * 1024 * 1024;
    struct Kept {
        uint8_t *data;
        uint32_t capacity;
    };
    std::atomic<int> references{1};
    std::mutex lock;
    std::vector<Kept> kept;
    uint64_t keptBytes = 0;
};

namespace {

const char *kTag = "TSP";

// The smallest kept buffer of at least `needed` bytes, else NULL.
uint8_t *takeKept(TSPBufferPool *pool, uint32_t needed, uint32_t *capacity)
{
    std::lock_guard<std::mutex> l(pool->lock);
    auto &kept = pool->kept;
    auto best = kept.end();
    for (auto i = kept.begin(); i != kept.end(); ++i)
        if (i->capacity >= needed && (best == kept.end() || i->capacity < best->capacity)) best = i;
    if (best == kept.end()) return nullptr;
    uint8_t *data = best->data;
    *capacity = best->capacity;
    pool->keptBytes -= best->capacity;
    *best = kept.back();
    kept.pop_back();
    return data;
}

// Keeps a buffer for the pool's next packets within the pool's bytes, in
// place of smaller kept ones when it is full; frees what is not kept.
void giveBack(TSPBufferPool *pool, uint8_t *data, uint32_t capacity)
{
    if (!data) return;
    std::vector<uint8_t *> gone;
    {
        std::lock_guard<std::mutex> l(pool->lock);
        auto &kept = pool->kept;
        while (pool->keptBytes + capacity > TSPBufferPool::kKeptBytes && !kept.empty()) {
            auto smallest = std::min_element(kept.begin(), kept.end(),
                                             [](auto &a, auto &b) { return a.capacity < b.capacity; });
            if (smallest->capacity >= capacity) break;
            gone.push_back(smallest->data);
            pool->keptBytes -= smallest->capacity;
            *smallest = kept.back();
            kept.pop_back();
        }
        if (pool->keptBytes + capacity <= TSPBufferPool::kKeptBytes) {
            try {
                kept.push_back({data, capacity});
                pool->keptBytes += capacity;
                data = nullptr;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    std::free(data);
    for (uint8_t *d : gone)
        std::free(d);
}

// Grows the packet's buffer to `capacity` bytes: an empty packet of a pool
// takes a kept buffer first.
bool growTo(TSPPacket *p, uint32_t capacity)
{
    if (!p->data && p->pool) {
        uint32_t kept = 0;
        if (uint8_t *data = takeKept(p->pool, capacity, &kept)) {
            p->data = data;
            p->capacity = kept;
            return true;
        }
    }
    auto *data = static_cast<uint8_t *>(std::realloc(p->data, capacity));
    if (!data) return false;
    p->data = data;
    p->capacity = capacity;
    return true;
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

uint64_t get64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool isStreamOpcode(uint32_t opcode)
{
    return opcode == kTSPOpcodeStream0 || opcode == kTSPOpcodeStream1;
}

// Grows the stored data to hold `needed` bytes.
bool reserve(TSPPacket *p, uint64_t needed)
{
    if (needed <= p->capacity) return true;
    if (needed > UINT32_MAX) return false;
    uint64_t grown = std::max<uint64_t>(needed, uint64_t(p->capacity) * 2);
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    return growTo(p, uint32_t(grown));
}

// Bytes of chunk payload: chunk size, less the stream id for opcodes 2 and up.
uint32_t chunkCapacity(const TSPPacket *p)
{
    uint32_t s = p->opcode >= 2 ? 1 : 0;
    return p->chunkSize > s ? p->chunkSize - s : 0;
}

// Walks the control items up to `index`: true with the offset of its head.
bool findItem(const TSPPacket *p, int index, uint64_t *head)
{
    if (index < 0) return false;
    uint64_t offset = kTSPControlLeadLength;
    for (int i = 0;; i++) {
        if (offset + kTSPControlItemHeadLength > p->size) return false;
        if (i == index) {
            *head = offset;
            return true;
        }
        offset += kTSPControlItemHeadLength + uint64_t(get32(p->data + offset + 1));
    }
}

// -1 when the packet holds no readable control payload, 0 for the empty one
// (two bytes), 1 when items may be read.
int controlPayloadState(const TSPPacket *p)
{
    if (!p || !TSPPacketIsControlOpcode(p->opcode)) return -1;
    if (p->size == kTSPControlLeadLength) return 0;
    if (p->size < kTSPControlLeadLength + kTSPControlItemHeadLength) return -1;
    return 1;
}

} // namespace

int TSPPacketCreate(TSPPacket **out)
{
    if (!out) return -1;
    auto *p = static_cast<TSPPacket *>(std::calloc(1, sizeof(TSPPacket)));
    *out = p;
    if (!p) {
        TW_LOGE(kTag, "Failed to allocate a TSP packet");
        return -1;
    }
    p->version = kTSPPacketVersion;
    p->chunkSize = kTSPDefaultChunkSize;
    p->premptShare = 1.0;
    return 0;
}

uint32_t TSPVersionGet(void)
{
    return kTSPPacketVersion;
}

void TSPPacketDestroy(TSPPacket **packet)
{
    if (!packet || !*packet) return;
    TSPPacket *p = *packet;
    if (p->pool) {
        giveBack(p->pool, p->data, p->capacity);
        _TSPBufferPoolRelease(&p->pool);
    } else {
        std::free(p->data);
    }
    std::free(p);
    *packet = nullptr;
}

TSPBufferPool *_TSPBufferPoolCreate(void)
{
    return new (std::nothrow) TSPBufferPool;
}

void _TSPBufferPoolRelease(TSPBufferPool **pool)
{
    if (!pool || !*pool) return;
    TSPBufferPool *gone = *pool;
    *pool = nullptr;
    if (gone->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (auto &k : gone->kept)
        std::free(k.data);
    delete gone;
}

int _TSPPacketGrow(TSPPacket *packet, uint32_t capacity)
{
    if (!packet) return -1;
    if (capacity <= packet->capacity) return 0;
    return growTo(packet, capacity) ? 0 : -1;
}

void _TSPPacketUsePool(TSPPacket *packet, TSPBufferPool *pool)
{
    if (!packet || !pool || packet->pool) return;
    pool->references.fetch_add(1, std::memory_order_relaxed);
    packet->pool = pool;
}

void TSPPacketSetOpcode(TSPPacket *packet, uint32_t opcode)
{
    if (packet) packet->opcode = opcode;
}
uint32_t TSPPacketGetOpcode(const TSPPacket *packet)
{
    return packet ? packet->opcode : 0;
}
void TSPPacketSetStreamID(TSPPacket *packet, uint8_t streamID)
{
    if (packet) packet->streamID = streamID;
}
uint8_t TSPPacketGetStreamID(const TSPPacket *packet)
{
    return packet ? packet->streamID : 0;
}
void TSPPacketSetMulticastMode(TSPPacket *packet, int32_t mode)
{
    if (packet) packet->multicastMode = mode;
}
void TSPPacketSetPremptCnt(TSPPacket *packet, int32_t count)
{
    if (packet) packet->premptCount = count;
}
void TSPPacketSetPremptBytes(TSPPacket *packet, int32_t bytes)
{
    if (packet) packet->premptBytes = bytes;
}
void TSPPacketSetPremptPercent(TSPPacket *packet, double share)
{
    if (!packet) return;
    if (!(share >= 0.0)) share = 0.0; // also NaN
    packet->premptShare = std::min(share, 1.0);
}

int TSPPacketSetPayload(TSPPacket *packet, const void *bytes, uint32_t length)
{
    if (!packet || (!bytes && length)) return -1;
    uint32_t header = 0;
    packet->hasTimestampField = packet->hasFrameIndexField = packet->hasFlagsField = false;
    if (isStreamOpcode(packet->opcode)) {
        if (packet->version >= 2) {
            header = kTSPStreamHeaderV2;
            packet->hasTimestampField = packet->hasFrameIndexField = packet->hasFlagsField = true;
        } else if (packet->version == 1) {
            header = kTSPStreamHeaderV1;
            packet->hasTimestampField = true;
        }
    }
    uint64_t total = uint64_t(header) + length;
    if (total > UINT32_MAX || !reserve(packet, total)) {
        TW_LOGE(kTag, "Failed to store a TSP payload of %u bytes", length);
        return -1;
    }
    if (header) {
        std::memset(packet->data, 0, header);
        if (packet->timestampSet) put64(packet->data, packet->timestamp);
        if (packet->hasFrameIndexField && packet->frameIndexSet) put64(packet->data + 8, packet->frameIndex);
        if (packet->hasFlagsField && packet->keyFrameSet && packet->keyFrame) packet->data[16] = 0x80;
    }
    if (length) std::memmove(packet->data + header, bytes, length);
    packet->size = uint32_t(total);
    packet->complete = true;
    return 0;
}

static uint32_t streamHeaderToSkip(const TSPPacket *packet)
{
    if (!isStreamOpcode(packet->opcode)) return 0;
    if (packet->version >= 2 && packet->size >= kTSPStreamHeaderV2) return kTSPStreamHeaderV2;
    if (packet->version == 1 && packet->size >= kTSPStreamHeaderV1) return kTSPStreamHeaderV1;
    return 0;
}

const uint8_t *TSPPacketGetPayload(const TSPPacket *packet)
{
    if (!packet || !packet->data) return nullptr;
    return packet->data + streamHeaderToSkip(packet);
}

uint32_t TSPPacketGetPayloadSize(const TSPPacket *packet)
{
    if (!packet) return 0;
    return packet->size - streamHeaderToSkip(packet);
}

void TSPPacketSetTimestamp(TSPPacket *packet, uint64_t timestamp)
{
    if (!packet) return;
    packet->timestamp = timestamp;
    packet->timestampSet = true;
    if (packet->hasTimestampField && packet->size > 8) put64(packet->data, timestamp);
}

uint64_t TSPPacketGetTimestamp(TSPPacket *packet)
{
    if (!packet || !isStreamOpcode(packet->opcode) || packet->version < 1 || packet->size <= 8) return 0;
    packet->timestamp = get64(packet->data);
    return packet->timestamp;
}

void TSPPacketSetFrameIndex(TSPPacket *packet, uint64_t frameIndex)
{
    if (!packet) return;
    packet->frameIndex = frameIndex;
    packet->frameIndexSet = true;
    if (packet->hasFrameIndexField && packet->size > 16) put64(packet->data + 8, frameIndex);
}

uint64_t TSPPacketGetFrameIndex(const TSPPacket *packet)
{
    if (!packet || !isStreamOpcode(packet->opcode) || packet->version != 2 || packet->size <= 16) return 0;
    return get64(packet->data + 8);
}

void TSPPacketSetIsKeyframe(TSPPacket *packet, bool keyFrame)
{
    if (!packet) return;
    packet->keyFrame = keyFrame;
    packet->keyFrameSet = true;
    if (packet->hasFlagsField && packet->size > 18) packet->data[16] = keyFrame ? 0x80 : 0x00;
}

bool TSPPacketGetIsKeyframe(const TSPPacket *packet)
{
    if (!packet || !isStreamOpcode(packet->opcode) || packet->version != 2 || packet->size <= 18)
        return false;
    return (packet->data[16] & 0x80) != 0;
}

bool TSPPacketIsControlOpcode(uint32_t opcode)
{
    switch (opcode) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 10:
    case 12:
    case 13:
        return true;
    default:
        return false;
    }
}

int TSPPacketAddControlData(TSPPacket *packet, uint8_t type, const void *bytes, uint32_t length)
{
    if (!packet || (!bytes && length)) return -1;
    uint64_t lead = packet->size == 0 ? uint64_t(kTSPControlLeadLength) : 0;
    uint64_t total = uint64_t(packet->size) + lead + kTSPControlItemHeadLength + length;
    if (total > UINT32_MAX || !reserve(packet, total)) {
        TW_LOGE(kTag, "Failed to add a control item of %u bytes", length);
        return -1;
    }
    uint8_t *w = packet->data + packet->size;
    if (lead) {
        w[0] = w[1] = 0;
        w += lead;
    }
    w[0] = type;
    put32(w + 1, length);
    if (length) std::memcpy(w + kTSPControlItemHeadLength, bytes, length);
    packet->size = uint32_t(total);
    packet->complete = true;
    return 0;
}

int TSPPacketGetControlMsgCount(const TSPPacket *packet)
{
    int state = controlPayloadState(packet);
    if (state <= 0) return state;
    int count = 0;
    uint64_t offset = kTSPControlLeadLength;
    while (offset + kTSPControlItemHeadLength <= packet->size) {
        count++;
        offset += kTSPControlItemHeadLength + uint64_t(get32(packet->data + offset + 1));
    }
    return count;
}

int TSPPacketGetControlDataType(const TSPPacket *packet, int index)
{
    int state = controlPayloadState(packet);
    if (state <= 0) return state;
    uint64_t head;
    if (!findItem(packet, index, &head)) return -1;
    return packet->data[head];
}

int TSPPacketGetControlData(const TSPPacket *packet, int index, void *destination, uint32_t capacity)
{
    int state = controlPayloadState(packet);
    if (state <= 0) return state;
    uint64_t head;
    if (!findItem(packet, index, &head)) return -1;
    uint32_t length = get32(packet->data + head + 1);
    if (length > uint32_t(INT32_MAX)) return -1;
    if (head + kTSPControlItemHeadLength + length > packet->size) return -1;
    if (destination) {
        if (length > capacity) return -1;
        if (length) std::memcpy(destination, packet->data + head + kTSPControlItemHeadLength, length);
    }
    return int(length);
}

int TSPPacketGetChunkCount(const TSPPacket *packet)
{
    if (!packet) return -1;
    uint32_t capacity = chunkCapacity(packet);
    if (capacity == 0) return -1;
    uint64_t n = (uint64_t(packet->size) + capacity - 1) / capacity;
    return int(std::max<uint64_t>(n, 1));
}

uint64_t TSPPacketGetSerializedSize(const TSPPacket *packet)
{
    if (!packet) return 0;
    int chunks = TSPPacketGetChunkCount(packet);
    if (chunks < 0) return 0;
    return uint64_t(packet->size) + uint64_t(chunks) * (packet->opcode >= 2 ? 4 : 3);
}

int TSPPacketGetChunkHeader(const TSPPacket *packet, uint32_t index, uint8_t header[kTSPMaxChunkHeader],
                            uint32_t *payloadOffset, uint32_t *payloadLength)
{
    if (!packet || !header) return -1;
    const uint32_t s = packet->opcode >= 2 ? 1 : 0;
    const uint32_t room = chunkCapacity(packet);
    if (room == 0) return -1;
    const uint64_t offset = uint64_t(index) * room;
    if (packet->size == 0 ? index != 0 : offset >= packet->size) return -1;
    const uint32_t n = uint32_t(std::min<uint64_t>(room, packet->size - offset));
    const bool last = offset + n == packet->size;
    header[0] =
        uint8_t((packet->version & 3) << 6 | (packet->opcode & 15) << 2 | (offset != 0) << 1 | (!last));
    uint8_t *w = header + 1;
    if (last) {
        uint32_t field = packet->opcode == kTSPOpcodeHandshake ? packet->chunkSize : n + s;
        if (field > 0xFFFF) return -1;
        w[0] = uint8_t(field >> 8);
        w[1] = uint8_t(field);
        w += 2;
    }
    if (s) *w++ = packet->streamID;
    if (payloadOffset) *payloadOffset = uint32_t(offset);
    if (payloadLength) *payloadLength = n;
    return int(w - header);
}

int TSPPacketGetChunk(const TSPPacket *packet, uint32_t index, uint8_t *output, uint32_t capacity)
{
    if (!packet || !output) return -1;
    uint8_t header[kTSPMaxChunkHeader];
    uint32_t offset = 0, n = 0;
    const int h = TSPPacketGetChunkHeader(packet, index, header, &offset, &n);
    if (h < 0 || uint64_t(h) + n > capacity) return -1;
    std::memcpy(output, header, size_t(h));
    if (n) std::memcpy(output + h, packet->data + offset, n);
    return int(uint32_t(h) + n);
}

uint32_t TSPPacketMaxReceivedSize(uint32_t opcode)
{
    return opcode == kTSPOpcodeStream1 ? kTSPMaxReceivedVideoPacket : kTSPMaxReceivedPacket;
}

int TSPPacketProcessAppendChunk(TSPPacket *packet, const uint8_t *bytes, uint16_t length)
{
    if (!packet || (!bytes && length)) return -1;
    if (packet->size == 0 && packet->opcode >= 2 && length > 0) {
        packet->streamID = bytes[0];
        bytes++;
        length--;
    }
    if (length == 0) return 0;
    uint64_t total = uint64_t(packet->size) + length;
    if (total > TSPPacketMaxReceivedSize(packet->opcode)) {
        TW_LOGW(kTag, "Received packet of opcode %u grew past %u bytes", packet->opcode,
                TSPPacketMaxReceivedSize(packet->opcode));
        return -1;
    }
    if (!reserve(packet, total)) return -1;
    std::memcpy(packet->data + packet->size, bytes, length);
    packet->size = uint32_t(total);
    return 0;
}

bool TSPPacketIsComplete(const TSPPacket *packet)
{
    return packet && packet->complete;
}

int TSPPacketReserve(TSPPacket *packet, uint32_t capacity)
{
    if (!packet) return -1;
    capacity = std::min(capacity, TSPPacketMaxReceivedSize(packet->opcode));
    if (capacity <= packet->capacity) return 0;
    return growTo(packet, capacity) ? 0 : -1;
}
