// Multicast delivery of TSP packets: the sender's chunk cache and resends, the
// receiver's reassembly, ordered delivery, acknowledgements and re-requests.
#include "tarnwick-streaming-protocol/TSPMulticastManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tarnwick-streaming-protocol/TSPQOSManagerInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = "UNTAGGED";
constexpr uint32_t kFlareA = 0xFEDCBA98u, kFlareB = 0x76543210u;
constexpr int32_t kRerequestRounds = 20;
constexpr uint32_t kDeliverAheadGap = 20;
constexpr uint32_t kIgnoreRequestsBelow = 80;
// The sender keeps at most this many unacknowledged packets.
constexpr size_t kMaxSenderPackets = 256;
constexpr size_t kMaxAnnounced = 1024;

struct Entry {
    uint32_t id = 0;
    uint32_t total = 0;
    uint32_t held = 0;
    std::vector<std::vector<uint8_t>> chunks;
    uint8_t resendCountdown = 0;
    int32_t clientsToAck = 0;
    std::vector<int32_t> chunkCountdown;
    int32_t rerequestCountdown = 0;
    size_t bytes = 0;
    bool complete() const { return total > 0 && held == total; }
};

uint32_t readLE(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLE(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

struct TSPMulticastManager {
    std::mutex lock;
    bool receiver = false, transmitter = false;
    TWSocketSet *set = nullptr;
    int tag = 0;
    uint32_t nextID = 1;
    uint32_t lastDelivered = 0, highestSeen = 0;
    int32_t rerequestCountdown = 0;
    std::list<Entry> cache;
    size_t cachedBytes = 0;
    int32_t clients = 0;
    uint32_t groupID = 0;
    bool flareReceived = false;
    std::map<uint32_t, uint32_t> announced; // id -> chunk count (receiver)

    Entry *find(uint32_t id)
    {
        for (Entry &e : cache)
            if (e.id == id) return &e;
        return nullptr;
    }
    void erase(std::list<Entry>::iterator it)
    {
        cachedBytes -= it->bytes;
        cache.erase(it);
    }
    void eraseID(uint32_t id)
    {
        for (auto it = cache.begin(); it != cache.end(); ++it)
            if (it->id == id) return erase(it);
    }
    bool isAnnounced(const Entry &e) const
    {
        auto it = announced.find(e.id);
        return it != announced.end() && it->second == e.total;
    }
    bool deliverable(const Entry &e) const { return e.complete() && isAnnounced(e); }
    void sendDatagram(const uint8_t *bytes, size_t length)
    {
        if (set && transmitter) SocketSetSendDataToSocketWithTag(set, bytes, length, tag);
    }
};

namespace {

TSPPacket *controlPacket()
{
    TSPPacket *p = nullptr;
    if (TSPPacketCreate(&p) != 0) return nullptr;
    TSPPacketSetOpcode(p, kTSPOpcodeMulticastControl);
    return p;
}

bool addItem(TSPPacket **packet, uint8_t type, const void *bytes, uint32_t length)
{
    if (!*packet) *packet = controlPacket();
    return *packet && TSPPacketAddControlData(*packet, type, bytes, length) == 0;
}

// Sends chunk j of the entry to the group again and adds it to the reply.
void resend(TSPMulticastManager *m, const Entry &e, uint32_t j, TSPPacket **reply)
{
    const std::vector<uint8_t> &chunk = e.chunks[j];
    std::vector<uint8_t> datagram(kTSPMulticastHeadLength + chunk.size());
    writeLE(datagram.data(), e.id);
    writeLE(datagram.data() + 4, j);
    writeLE(datagram.data() + 8, e.total);
    std::memcpy(datagram.data() + kTSPMulticastHeadLength, chunk.data(), chunk.size());
    m->sendDatagram(datagram.data(), datagram.size());
    if (reply) addItem(reply, kTSPControlDataMulticast, datagram.data(), uint32_t(datagram.size()));
}

uint8_t clampCountdown(int32_t v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

int64_t deliver(TSPMulticastManager *m, Entry &e)
{
    m->lastDelivered = e.id;
    m->rerequestCountdown = 0;
    // Announcements at or below the delivered id are spent.
    m->announced.erase(m->announced.begin(), m->announced.upper_bound(e.id));
    return e.id;
}

} // namespace

int TSPMulticastManagerCreate(TSPMulticastManager **out)
{
    if (!out) return -1;
    *out = new (std::nothrow) TSPMulticastManager;
    return *out ? 0 : -1;
}

int TSPMulticastManagerDestroy(TSPMulticastManager **manager)
{
    if (!manager || !*manager) return 0;
    delete *manager;
    *manager = nullptr;
    return 0;
}

void TSPMulticastGroupAddress(uint32_t groupID, char address[16])
{
    unsigned a = (groupID >> 16) & 255, b = (groupID >> 8) & 255, c = groupID & 255;
    if (c == 254 || c == 255) c -= 2;
    std::snprintf(address, 16, "226.%u.%u.%u", a, b, c);
}

void TSPMulticastManagerRegisterTransmitterOnSocketSet(TSPMulticastManager *m, TWSocketSet *set,
                                                       uint32_t groupID, int tag)
{
    if (!m) return;
    std::lock_guard<std::mutex> guard(m->lock);
    m->groupID = groupID;
    if (m->transmitter) {
        TW_LOGE(kTag, "Attempted to registered twice for multicast TX");
        return;
    }
    char address[16];
    TSPMulticastGroupAddress(groupID, address);
    if (!set || !SocketSetAddSocketToSet(set, address, 0, kTSPMulticastPort, kSocketTypeMulticastTransmitter,
                                         tag, false)) {
        TW_LOGE(kTag, "Could not add the multicast transmitter for %s", address);
        return;
    }
    m->set = set;
    m->tag = tag;
    m->transmitter = true;
}

void TSPMulticastManagerRegisterReceiverOnSocketSet(TSPMulticastManager *m, TWSocketSet *set,
                                                    uint32_t groupID, int tag)
{
    if (!m) return;
    std::lock_guard<std::mutex> guard(m->lock);
    m->groupID = groupID;
    if (m->receiver) {
        TW_LOGE(kTag, "Attempted to registered twice for multicast RX");
        return;
    }
    char address[16];
    TSPMulticastGroupAddress(groupID, address);
    if (!set || !SocketSetAddSocketToSet(set, address, kTSPMulticastPort, kTSPMulticastPort,
                                         kSocketTypeMulticastReceiver, tag, false)) {
        TW_LOGE(kTag, "Could not add the multicast receiver for %s", address);
        return;
    }
    m->receiver = true;
}

void TSPMulticastManagerAddClient(TSPMulticastManager *m)
{
    if (!m) return;
    std::lock_guard<std::mutex> guard(m->lock);
    m->clients++;
}

void TSPMulticastManagerRemoveClient(TSPMulticastManager *m)
{
    if (!m) return;
    std::lock_guard<std::mutex> guard(m->lock);
    if (--m->clients < 0) {
        TW_LOGE(kTag, "Client count for multicast manager was below zero, error condition");
        m->clients = 0;
    }
}

void TSPMulticastManagerReleaseFlares(TSPMulticastManager *m)
{
    if (!m) return;
    uint8_t flare[12];
    writeLE(flare, 0);
    writeLE(flare + 4, kFlareA);
    writeLE(flare + 8, kFlareB);
    for (int i = 0; i < 10; i++) {
        {
            std::lock_guard<std::mutex> guard(m->lock);
            m->sendDatagram(flare, sizeof(flare));
        }
        if (i < 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int TSPMulticastManagerPrepToSendPacket(TSPMulticastManager *m, TSPPacket *packet, uint32_t *outID)
{
    if (!m || !packet) return -1;
    if (packet->multicastPrepared) return 0;
    if (packet->multicastID != 0) TW_LOGE(kTag, "Error - multicast packet already had an id!");
    int count = TSPPacketGetChunkCount(packet);
    if (count <= 0 || uint32_t(count) > kTSPMulticastMaxChunks) return -1;
    Entry e;
    e.total = e.held = uint32_t(count);
    e.chunks.resize(e.total);
    e.chunkCountdown.assign(e.total, 0);
    uint8_t buffer[kTSPMulticastMaxChunkBytes];
    for (uint32_t j = 0; j < e.total; j++) {
        int n = TSPPacketGetChunk(packet, j, buffer, sizeof(buffer));
        if (n <= 0) return -1; // a chunk larger than a datagram can carry
        e.chunks[j].assign(buffer, buffer + n);
        e.bytes += size_t(n);
    }
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->nextID == 0) m->nextID = 1;
    e.id = m->nextID++;
    e.clientsToAck = m->clients;
    packet->multicastID = e.id;
    packet->multicastPrepared = true;
    if (outID) *outID = e.id;
    size_t bytes = e.bytes;
    m->cachedBytes += bytes;
    m->cache.push_back(std::move(e));
    while (m->cache.size() > kMaxSenderPackets)
        m->erase(m->cache.begin());
    return int(bytes);
}

int TSPMulticastManagerSendPacketChunk(TSPMulticastManager *m, TSPPacket *packet, uint32_t index)
{
    if (!m || !packet) return 0;
    if (packet->multicastID == 0) {
        TW_LOGE(kTag, "Error - tried to send a chunk from a multicast packet with no ID!");
        return 0;
    }
    std::lock_guard<std::mutex> guard(m->lock);
    Entry *e = m->find(packet->multicastID);
    if (!e) {
        TW_LOGE(kTag, "Error - cache did not contain multicast packet with ID %i", int(packet->multicastID));
        return 0;
    }
    if (index >= e->total) return 0;
    resend(m, *e, index, nullptr);
    return int(e->chunks[index].size());
}

int TSPMulticastManagerProcessControlPacket(TSPMulticastManager *m, TSPPacket *packet, TSPPacket **reply)
{
    if (reply) *reply = nullptr;
    if (!m || !packet) return 0;
    int items = TSPPacketGetControlMsgCount(packet);
    if (items <= 0) {
        TW_LOGE(kTag, "Invalid multicast control message");
        return 0;
    }
    int result = 0;
    bool flares = false;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        for (int i = 0; i < items; i++) {
            int type = TSPPacketGetControlDataType(packet, i);
            int length = TSPPacketGetControlData(packet, i, nullptr, 0);
            if (length < 0 || length > 65536) continue;
            std::vector<uint8_t> item(size_t(length) + 1);
            if (TSPPacketGetControlData(packet, i, item.data(), uint32_t(item.size())) != length) continue;
            if (type == kTSPControlDataMulticastSetup) {
                if (length != int(kTSPMulticastSetupLength)) {
                    TW_LOGE(kTag, "Invalid setup response control length, %i vs 36", length);
                } else if (readLE(item.data()) != m->groupID) {
                    TW_LOGE(kTag, "Multicast GroupID did not match our group in setup, ignoring");
                } else if (item[4] == 1) {
                    TW_LOGI(kTag, "Client confirmed receive of flares");
                    result = 1;
                } else {
                    TW_LOGI(kTag, "Releasing flairs for new multicast client");
                    flares = true;
                }
                continue;
            }
            if (type != kTSPControlDataMulticast) {
                TW_LOGE(kTag, "Unexpected multicast control type %i, ignoring", type);
                continue;
            }
            if (length < 8) {
                TW_LOGE(kTag, "Corrupt multicast control length");
                continue;
            }
            uint32_t id = readLE(item.data());
            int32_t code = int32_t(readLE(item.data() + 4));
            if (uint64_t(id) + kIgnoreRequestsBelow < m->nextID) continue;
            Entry *e = m->find(id);
            if (!e) continue;
            int32_t rounds = std::max(m->clients - 1, 0);
            if (code == 0) {
                if (--e->clientsToAck <= 0) m->eraseID(id);
            } else if (code == -1) {
                if (e->clientsToAck <= 0) continue;
                if (e->resendCountdown == 0) {
                    e->resendCountdown = clampCountdown(rounds);
                    for (uint32_t j = 0; j < e->total; j++) {
                        e->chunkCountdown[j] = rounds;
                        resend(m, *e, j, reply);
                    }
                } else {
                    e->resendCountdown--;
                    for (int32_t &c : e->chunkCountdown)
                        if (c > 0) c--;
                }
            } else {
                const uint8_t *bitmap = item.data() + 8;
                size_t bitmapLength = size_t(length) - 8;
                for (uint32_t j = 0; j < e->total; j++) {
                    if (j / 8 >= bitmapLength) {
                        TW_LOGE(kTag, "Error - Retransmit request didn't include full bitmap, skipping");
                        break;
                    }
                    if (!(bitmap[j / 8] >> (j % 8) & 1)) continue;
                    if (e->chunkCountdown[j] > 0) {
                        e->chunkCountdown[j]--;
                    } else {
                        e->chunkCountdown[j] = rounds;
                        resend(m, *e, j, reply);
                    }
                }
            }
        }
    }
    if (flares) TSPMulticastManagerReleaseFlares(m);
    return result;
}

void TSPMulticastManagerAnnouncePacket(TSPMulticastManager *m, uint32_t id, uint32_t chunkCount)
{
    if (!m || id == 0 || chunkCount == 0 || chunkCount > kTSPMulticastMaxChunks) return;
    std::lock_guard<std::mutex> guard(m->lock);
    if (id <= m->lastDelivered) return;
    m->announced[id] = chunkCount;
    while (m->announced.size() > kMaxAnnounced)
        m->announced.erase(m->announced.begin());
}

int64_t TSPMulticastManagerProcessData(TSPMulticastManager *m, const uint8_t *bytes, size_t length)
{
    if (!m || !bytes || length < kTSPMulticastHeadLength) {
        TW_LOGW(kTag, "Malformed multicast packet received");
        return 0;
    }
    uint32_t id = readLE(bytes), index = readLE(bytes + 4), count = readLE(bytes + 8);
    std::lock_guard<std::mutex> guard(m->lock);
    if (id == 0 && index == kFlareA && count == kFlareB) {
        if (m->flareReceived) {
            TW_LOGD(kTag, "Ignoring additional flare");
            return 0;
        }
        m->flareReceived = true;
        TW_LOGI(kTag, "Received Flare");
        return -1;
    }
    const uint8_t *chunk = bytes + kTSPMulticastHeadLength;
    size_t chunkLength = length - kTSPMulticastHeadLength;
    if (length > kTSPMulticastMaxDatagram || chunkLength < 3 || chunkLength > kTSPMulticastMaxChunkBytes ||
        id == 0 || count == 0 || count > kTSPMulticastMaxChunks || index >= count) {
        TW_LOGW(kTag, "Malformed multicast packet received");
        return 0;
    }
    // Only stream data travels over multicast; anything else is someone else's.
    uint32_t opcode = (chunk[0] >> 2) & 15;
    if (opcode != kTSPOpcodeStream0 && opcode != kTSPOpcodeStream1 && opcode != kTSPOpcodeStream2) {
        TW_LOGW(kTag, "Dropping a multicast chunk of opcode %u", opcode);
        return 0;
    }
    if (m->lastDelivered && id > m->lastDelivered + kTSPMulticastMaxIdsAhead) return 0;
    auto announcedIt = m->announced.find(id);
    if (announcedIt != m->announced.end() && announcedIt->second != count) return 0;

    if (id > m->lastDelivered) {
        Entry *e = m->find(id);
        if (!e) {
            if (m->cache.size() >= kTSPMulticastMaxCachedPackets) {
                // Make room only by dropping a packet nobody announced.
                auto victim = std::find_if(m->cache.begin(), m->cache.end(),
                                           [m](const Entry &x) { return !m->announced.count(x.id); });
                if (victim == m->cache.end() || announcedIt == m->announced.end()) return 0;
                m->erase(victim);
            }
            m->cache.emplace_back();
            e = &m->cache.back();
            e->id = id;
        }
        if (e->total != count) {
            if (e->total)
                TW_LOGE(
                    kTag,
                    "ERROR - our cache has a different number of chunks for packet %i: %i vs new value %i",
                    int(id), int(e->total), int(count));
            m->cachedBytes -= e->bytes;
            e->bytes = 0;
            e->held = 0;
            e->total = count;
            e->chunks.assign(count, {});
        }
        std::vector<uint8_t> &slot = e->chunks[index];
        if (!slot.empty() && slot.size() != chunkLength)
            TW_LOGE(kTag,
                    "ERROR - our cache has a different chunk size for packet %i[%i]: %i vs new value %i",
                    int(id), int(index), int(slot.size()), int(chunkLength));
        if (m->cachedBytes - slot.size() + chunkLength > kTSPMulticastMaxCachedBytes) return 0;
        if (slot.empty()) e->held++;
        m->cachedBytes = m->cachedBytes - slot.size() + chunkLength;
        e->bytes = e->bytes - slot.size() + chunkLength;
        slot.assign(chunk, chunk + chunkLength);
        m->highestSeen = std::max(m->highestSeen, id);
        if (e->held > e->total) {
            TW_LOGE(kTag, "Error - Multicast Got more known chunks than total, discarding corrupted input");
            m->eraseID(id);
            return 0;
        }
        if (m->deliverable(*e)) {
            if (id > m->lastDelivered + kDeliverAheadGap && m->lastDelivered) {
                // Too far behind: give up the incomplete packets before it.
                for (auto it = m->cache.begin(); it != m->cache.end();) {
                    if (it->id <= m->lastDelivered || it->id > id) {
                        ++it;
                    } else if (!it->complete()) {
                        it = (m->cachedBytes -= it->bytes, m->cache.erase(it));
                    } else if (m->deliverable(*it)) {
                        return deliver(m, *it);
                    } else {
                        ++it;
                    }
                }
            }
            if (m->lastDelivered == 0 || id == m->lastDelivered + 1) return deliver(m, *m->find(id));
        }
    }
    // Otherwise the next packet in order, when it is ready.
    Entry *next = m->find(m->lastDelivered + 1);
    if (m->lastDelivered && next && m->deliverable(*next)) return deliver(m, *next);
    return 0;
}

uint32_t TSPMulticastManagerGetPacketChunkCount(TSPMulticastManager *m, uint32_t id)
{
    if (!m) return 0;
    std::lock_guard<std::mutex> guard(m->lock);
    Entry *e = m->find(id);
    return e ? e->total : 0;
}

uint32_t TSPMulticastManagerGetPacketGetChunk(TSPMulticastManager *m, uint32_t id, uint32_t index,
                                              uint8_t *destination, uint32_t capacity)
{
    if (!m || !destination) return 0;
    std::lock_guard<std::mutex> guard(m->lock);
    Entry *e = m->find(id);
    if (!e || index >= e->total || e->chunks[index].empty() || e->chunks[index].size() >= capacity) return 0;
    std::memcpy(destination, e->chunks[index].data(), e->chunks[index].size());
    return uint32_t(e->chunks[index].size());
}

void TSPMulticastManagerDoneWithPacket(TSPMulticastManager *m, uint32_t id)
{
    if (!m) return;
    std::lock_guard<std::mutex> guard(m->lock);
    m->eraseID(id);
}

uint32_t TSPMulticastManagerGetAckPacket(TSPMulticastManager *m, uint32_t id, TSPPacket **out)
{
    if (!m || !out) return 0;
    *out = nullptr;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        if (!m->find(id)) return 0;
    }
    uint8_t item[8];
    writeLE(item, id);
    writeLE(item + 4, 0);
    if (!addItem(out, kTSPControlDataMulticast, item, sizeof(item))) {
        TSPPacketDestroy(out);
        return 0;
    }
    return id;
}

uint32_t TSPMulticastManagerGetNextPacketRerequest(TSPMulticastManager *m, TSPPacket **out)
{
    if (!m || !out) return 0;
    *out = nullptr;
    std::lock_guard<std::mutex> guard(m->lock);
    uint32_t first = m->lastDelivered + 1;
    if (!m->lastDelivered) {
        // Before the first delivery: from the lowest id cached.
        first = m->highestSeen;
        for (const Entry &e : m->cache)
            first = std::min(first, e.id);
    }
    if (m->highestSeen > kTSPMulticastMaxIdsAhead)
        first = std::max(first, m->highestSeen - kTSPMulticastMaxIdsAhead);
    for (uint32_t id = first; id && id < m->highestSeen; id++) {
        Entry *e = m->find(id);
        if (e) {
            if (e->rerequestCountdown > 0) {
                e->rerequestCountdown--;
                continue;
            }
            bool hole = false;
            uint32_t lastHeld = 0;
            for (uint32_t j = 0; j < e->total; j++)
                if (!e->chunks[j].empty()) lastHeld = j + 1;
            for (uint32_t j = 0; j < lastHeld; j++)
                hole |= e->chunks[j].empty();
            if (!hole && e->complete()) continue;
            e->rerequestCountdown = kRerequestRounds;
            std::vector<uint8_t> item(8 + (e->total + 7) / 8, 0);
            writeLE(item.data(), id);
            writeLE(item.data() + 4, e->total);
            for (uint32_t j = 0; j < e->total; j++)
                if (e->chunks[j].empty()) item[8 + j / 8] |= uint8_t(1u << (j % 8));
            if (!addItem(out, kTSPControlDataMulticast, item.data(), uint32_t(item.size()))) return 0;
            return id;
        }
        if (m->rerequestCountdown <= 0) {
            m->rerequestCountdown = kRerequestRounds;
            uint8_t item[8];
            writeLE(item, id);
            writeLE(item + 4, 0xFFFFFFFFu);
            if (!addItem(out, kTSPControlDataMulticast, item, sizeof(item))) return 0;
            return id;
        }
        m->rerequestCountdown--;
    }
    return 0;
}

TSPPacket *TSPMulticastManagerGetSetupPacket(TSPMulticastManager *m, bool flaresReceived)
{
    if (!m) return nullptr;
    uint8_t item[kTSPMulticastSetupLength] = {};
    {
        std::lock_guard<std::mutex> guard(m->lock);
        writeLE(item, m->groupID);
    }
    item[4] = flaresReceived ? 1 : 0;
    TSPPacket *p = nullptr;
    if (!addItem(&p, kTSPControlDataMulticastSetup, item, sizeof(item))) TSPPacketDestroy(&p);
    return p;
}

bool TSPMulticastManagerFlareReceived(TSPMulticastManager *m)
{
    if (!m) return false;
    std::lock_guard<std::mutex> guard(m->lock);
    return m->flareReceived;
}

uint32_t TSPMulticastManagerCachedPackets(TSPMulticastManager *m)
{
    if (!m) return 0;
    std::lock_guard<std::mutex> guard(m->lock);
    return uint32_t(m->cache.size());
}

size_t TSPMulticastManagerCachedBytes(TSPMulticastManager *m)
{
    if (!m) return 0;
    std::lock_guard<std::mutex> guard(m->lock);
    return m->cachedBytes;
}

// ---- The quality-of-service sender's calls ----

int _TSPQOSMulticastPrepare(TSPMulticastManager *multicast, TSPPacket *packet)
{
    uint32_t id = 0;
    return TSPMulticastManagerPrepToSendPacket(multicast, packet, &id);
}

int _TSPQOSMulticastSendChunk(TSPMulticastManager *multicast, TSPPacket *packet, uint32_t index)
{
    return TSPMulticastManagerSendPacketChunk(multicast, packet, index);
}

void _TSPQOSMulticastAddClient(TSPMulticastManager *multicast)
{
    TSPMulticastManagerAddClient(multicast);
}

void _TSPQOSMulticastRemoveClient(TSPMulticastManager *multicast)
{
    TSPMulticastManagerRemoveClient(multicast);
}
