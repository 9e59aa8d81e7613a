// TSPMulticastManager: one sender delivers the same packet once over a UDP
// multicast group (226.x.y.z, port 7201) and each receiver recovers what it
// lost over its unicast TSP link (opcode-13 control items).
//
// Sender: caches the chunks of each prepared packet, sends them to the group,
// resends on request (once per round of requests from all clients) and
// forgets a packet when every client acknowledged it.
// Receiver: collects chunks per packet id and delivers complete packets in id
// order. Anyone on the LAN can send to the group, so the receiver keeps only
// stream-data chunks (opcodes 6, 7 and 9), delivers only ids its sender
// announced over the unicast link (TSPMulticastManagerAnnouncePacket), and
// caps what it caches (entries, bytes, ids far ahead).
//
// Every entry point takes the manager's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket-set/TWSocketSet.h"
#include "tarnwick-streaming-protocol/TSPPacket.h"
#include "tarnwick-streaming-protocol/TSPQOSManager.h"

enum : uint32_t {
    kTSPMulticastPort = 7201,
    kTSPMulticastMaxChunks = 2048,
    kTSPMulticastMaxChunkBytes = 8180,
    kTSPMulticastMaxDatagram = 8192,
    kTSPMulticastHeadLength = 12,
    kTSPMulticastSetupLength = 36,
    // Receiver caps: packets cached at once, bytes cached, and how far past
    // the last delivered id a datagram may be.
    kTSPMulticastMaxCachedPackets = 64,
    kTSPMulticastMaxCachedBytes = 32u * 1024 * 1024,
    kTSPMulticastMaxIdsAhead = 256,
};

int TSPMulticastManagerCreate(TSPMulticastManager **out);
int TSPMulticastManagerDestroy(TSPMulticastManager **manager);

// "226.a.b.c" for the group id (c lowered by 2 when 254 or 255) into a buffer of 16 bytes.
void TSPMulticastGroupAddress(uint32_t groupID, char address[16]);

void TSPMulticastManagerRegisterTransmitterOnSocketSet(TSPMulticastManager *manager, TWSocketSet *set,
                                                       uint32_t groupID, int tag);
void TSPMulticastManagerRegisterReceiverOnSocketSet(TSPMulticastManager *manager, TWSocketSet *set,
                                                    uint32_t groupID, int tag);
void TSPMulticastManagerAddClient(TSPMulticastManager *manager);
void TSPMulticastManagerRemoveClient(TSPMulticastManager *manager);
void TSPMulticastManagerReleaseFlares(TSPMulticastManager *manager);

// Sender.
int TSPMulticastManagerPrepToSendPacket(TSPMulticastManager *manager, TSPPacket *packet, uint32_t *outID);
int TSPMulticastManagerSendPacketChunk(TSPMulticastManager *manager, TSPPacket *packet, uint32_t index);
// 1 when a receiver confirmed the flares, else 0. *reply (when given) gets an
// opcode-13 packet of resent chunks, or NULL; the caller sends and destroys it.
int TSPMulticastManagerProcessControlPacket(TSPMulticastManager *manager, TSPPacket *packet,
                                            TSPPacket **reply);

// Receiver.
// The sender announced this id (item 7 on the unicast link) with its chunk count.
void TSPMulticastManagerAnnouncePacket(TSPMulticastManager *manager, uint32_t id, uint32_t chunkCount);
// A datagram from the group: a packet id ready for delivery, 0, or -1 for the first flare.
int64_t TSPMulticastManagerProcessData(TSPMulticastManager *manager, const uint8_t *bytes, size_t length);
uint32_t TSPMulticastManagerGetPacketChunkCount(TSPMulticastManager *manager, uint32_t id);
uint32_t TSPMulticastManagerGetPacketGetChunk(TSPMulticastManager *manager, uint32_t id, uint32_t index,
                                              uint8_t *destination, uint32_t capacity);
void TSPMulticastManagerDoneWithPacket(TSPMulticastManager *manager, uint32_t id);
uint32_t TSPMulticastManagerGetAckPacket(TSPMulticastManager *manager, uint32_t id, TSPPacket **out);
uint32_t TSPMulticastManagerGetNextPacketRerequest(TSPMulticastManager *manager, TSPPacket **out);
// A setup item (type 9) for the group: flag 1 = flares received, 0 = send flares.
TSPPacket *TSPMulticastManagerGetSetupPacket(TSPMulticastManager *manager, bool flaresReceived);
bool TSPMulticastManagerFlareReceived(TSPMulticastManager *manager);
// Packets in the cache and their bytes (for tests and logs).
uint32_t TSPMulticastManagerCachedPackets(TSPMulticastManager *manager);
size_t TSPMulticastManagerCachedBytes(TSPMulticastManager *manager);
