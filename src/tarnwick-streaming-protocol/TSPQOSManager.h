// TSPQOSManager: the quality-of-service sender of one TSP connection. It keeps
// one queue per opcode (0 to 14), encrypts every packet through the
// connection, and interleaves the chunks of packets waiting in different
// queues on its own thread ("TSP QOS"), so that a large packet (a video frame)
// never holds a small one (a command, a handshake reply) back by more than one
// chunk per queue and pass. Chunks are written at once to a tagged socket of a
// socket set, each within a time limit; packets marked for multicast go to the
// multicast manager instead.
//
// Queued video (opcode 7) is bounded: past about a second or 4 MiB of frames
// waiting for one stream, queued frames are dropped back to the next key frame.
//
// Callers may queue from any thread; the sender thread holds the lock only to
// take packets and count failures, never while it writes. A write that fails
// ends the socket set, whose disconnect callback then runs on the writing
// thread (the sender thread or a Flush caller): the owner may take the set
// away there (TSPQOSManagerSetSocketSet with NULL), but must not stop or
// destroy the sender from it, nor queue packets while a Flush runs.
#pragma once

#include <cstdint>

#include "socket-set/TWSocketSet.h"
#include "tarnwick-streaming-protocol/TSPConnection.h"
#include "tarnwick-streaming-protocol/TSPPacket.h"

typedef struct TSPQOSManager TSPQOSManager;
typedef struct TSPMulticastManager TSPMulticastManager;

enum : uint32_t {
    kTSPQOSQueueCount = 15,
    kTSPQOSChunkBuffer = 65535,
    // How long one chunk write may wait for a peer that stops reading.
    kTSPQOSDefaultWriteTimeLimitMs = 5000,
    // Bound of queued video frames per stream.
    kTSPQOSDefaultVideoQueueBytes = 4u * 1024 * 1024,
    kTSPQOSDefaultVideoQueueMs = 1000,
};

// The order in which each pass serves the queues.
extern const uint8_t opcodeOrder[kTSPQOSQueueCount];

// A new sender for the connection (not owned) in *out: empty queues, weights
// 1.0, not running. 1, or -1 when memory runs out.
int TSPQOSManagerCreate(TSPQOSManager **out, TSPConnection *connection);
// Stops, clears and frees the sender; clears the caller's pointer. 0.
int TSPQOSManagerDestroy(TSPQOSManager **manager);

// Where unicast chunks go: the set's socket with that tag (not owned), written
// without the set's send buffer and within the write time limit. NULL takes
// the set away: the sender thread then ends at its next unicast chunk.
void TSPQOSManagerSetSocketSet(TSPQOSManager *manager, TWSocketSet *set, int tag);
// Milliseconds one chunk write may wait before the link counts as failed
// (the set then ends with a send failure); 0 removes the limit.
void TSPQOSManagerSetWriteTimeLimit(TSPQOSManager *manager, int milliseconds);
// Bound of the frames (opcode 7) queued for one stream: bytes and age of the
// oldest in milliseconds; 0 leaves that bound off.
void TSPQOSManagerSetVideoQueueLimits(TSPQOSManager *manager, uint32_t bytes, uint32_t milliseconds);
// Weight >= 0.0 for queue 0 to 14; anything else is ignored.
void TSPQOSManagerSetPriorityForQueue(TSPQOSManager *manager, int queue, double weight);
void TSPQOSManagerSetMulticastManager(TSPQOSManager *manager, TSPMulticastManager *multicast);
void TSPQOSManagerSetMulticastSupported(TSPQOSManager *manager, bool supported);

// 0; -1 for a NULL manager or one without a socket set; -2 when running.
int TSPQOSManagerStart(TSPQOSManager *manager);
// Stops the sender thread and waits for it; a write held up by a peer that
// stopped reading is cut off by shutting the socket down. Queued packets stay.
int TSPQOSManagerStop(TSPQOSManager *manager);
// Destroys every queued packet. 0.
int TSPQOSManagerClear(TSPQOSManager *manager);

// Encrypts the caller's packet through the connection and queues a copy of it;
// the caller keeps its packet. 0, -N to report N chunks refused by the socket
// set since the last report (one at a time), or -1 on failure.
int TSPQOSManagerSendPacket(TSPQOSManager *manager, TSPPacket *packet);
// Sends everything queued at once on the calling thread, opcode by opcode;
// queuing waits meanwhile. Ends at the first refused chunk. 0.
int TSPQOSManagerFlush(TSPQOSManager *manager);
int TSPQOSManagerCountPackets(TSPQOSManager *manager);
int TSPQOSManagerCountBytes(TSPQOSManager *manager);
