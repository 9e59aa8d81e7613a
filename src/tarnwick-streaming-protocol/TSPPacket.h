// TSP packets: one logical message of the Tarnwick streaming protocol (a
// 4-bit opcode, a stream id and a payload), its payload layouts (stream
// headers by version, control-data items) and how it is cut into chunks for
// a byte stream and put together again from them.
//
// A plain record owned by whoever created it; no lock: callers serialise
// access. Every reader of received data checks its lengths against the stored
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    kTSPPacketVersion = 2,
    kTSPDefaultChunkSize = 1024,
    // Opcodes on the wire are 0 to 13; the sender's queues also know 14.
    kTSPOpcodeReserved = 0,
    kTSPOpcodeHandshake = 1,
    kTSPOpcodeControl0 = 2,
    kTSPOpcodeControl1 = 3,
    kTSPOpcodeTime = 4,
    kTSPOpcodeCommand = 5,
    kTSPOpcodeStream0 = 6,
    kTSPOpcodeStream1 = 7,
    kTSPOpcodeControl2 = 8,
    kTSPOpcodeStream2 = 9,
    kTSPOpcodeControl10 = 10,
    kTSPOpcodeQueueClass = 11,
    kTSPOpcodeControl12 = 12,
    kTSPOpcodeMulticastControl = 13,
    kTSPOpcodeLocal14 = 14,
    kTSPOpcodeCount = 15,
    kTSPMaxWireOpcode = 13,
    // Stream-header lengths of opcodes 6 and 7.
    kTSPStreamHeaderV2 = 18,
    kTSPStreamHeaderV1 = 8,
    // A control payload: two zero bytes, then items {type, u32 length, data}.
    kTSPControlLeadLength = 2,
    kTSPControlItemHeadLength = 5,
    // Largest chunk any packet may produce or a reader may hold.
    kTSPMaxChunkLength = 65535,
    // Largest chunk header: flags, the length field of a last chunk, stream id.
    kTSPMaxChunkHeader = 4,
    // Largest payload a received packet may grow to: a video frame (opcode 7)
    // and every other packet.
    kTSPMaxReceivedVideoPacket = 16u * 1024 * 1024,
    kTSPMaxReceivedPacket = 1024 * 1024,
};

// Control-data item types used by the TSP layers.
enum : uint8_t {
    kTSPControlDataCommand = 4,
    kTSPControlDataMulticastPlaceholder = 7,
    kTSPControlDataMulticast = 8,
    kTSPControlDataMulticastSetup = 9,
};

// Multicast modes of a packet.
enum : int32_t { kTSPMulticastNone = 0, kTSPMulticastOnly = 1, kTSPMulticastAnnounced = 2 };

// Spare packet buffers of one connection, shared with the packets it makes.
typedef struct TSPBufferPool TSPBufferPool;

typedef struct TSPPacket {
    uint32_t version; // 0, 1 or 2; may be set directly before the payload
    uint32_t opcode;
    uint16_t chunkSize; // used to cut this packet into chunks
    uint8_t *data;      // stored payload, stream header included (owned)
    uint32_t size;      // stored bytes
    uint32_t capacity;  // allocated bytes of data
    uint64_t timestamp;
    bool timestampSet;
    uint64_t frameIndex;
    bool frameIndexSet;
    bool keyFrame;
    bool keyFrameSet;
    bool hasTimestampField; // fixed when the payload is set
    bool hasFrameIndexField;
    bool hasFlagsField;
    bool complete;
    uint8_t streamID;
    int32_t premptCount; // 0: no limit
    int32_t premptBytes; // 0: no limit
    double premptShare;  // 0.0 to 1.0
    uint8_t queueClass;  // opcode 11 only
    uint8_t subStream;   // opcode 11 only
    bool supersede;      // opcode 11 only
    int32_t multicastMode;
    uint32_t multicastID; // 0: none
    bool multicastPrepared;
    // Where an empty packet takes its buffer and where TSPPacketDestroy
    // gives it back (NULL: plain malloc and free). The packet holds a
    // reference, so it may outlive the connection that made it.
    TSPBufferPool *pool;
} TSPPacket;

// A new packet in *out: version 2, chunk size 1024, pre-emption share 1.0,
// everything else zero. 0, or -1 when memory runs out.
int TSPPacketCreate(TSPPacket **out);
uint32_t TSPVersionGet(void);
// Frees the packet and clears the caller's pointer; NULL is ignored.
void TSPPacketDestroy(TSPPacket **packet);

void TSPPacketSetOpcode(TSPPacket *packet, uint32_t opcode);
uint32_t TSPPacketGetOpcode(const TSPPacket *packet);
void TSPPacketSetStreamID(TSPPacket *packet, uint8_t streamID);
uint8_t TSPPacketGetStreamID(const TSPPacket *packet);
void TSPPacketSetMulticastMode(TSPPacket *packet, int32_t mode);
void TSPPacketSetPremptCnt(TSPPacket *packet, int32_t count);
void TSPPacketSetPremptBytes(TSPPacket *packet, int32_t bytes);
// Clamped to 0.0 to 1.0.
void TSPPacketSetPremptPercent(TSPPacket *packet, double share);

// Replaces the stored data: a stream header by version for opcodes 6 and 7
// (18 bytes in version 2, 8 in version 1, none in version 0), filled with the
// timestamp, frame index and key-frame flag set so far, then the bytes. 0, or
// -1 when the result would not fit 32 bits or memory runs out.
int TSPPacketSetPayload(TSPPacket *packet, const void *bytes, uint32_t length);
// The payload after the stream header (opcodes 6 and 7), else the stored data.
const uint8_t *TSPPacketGetPayload(const TSPPacket *packet);
uint32_t TSPPacketGetPayloadSize(const TSPPacket *packet);

void TSPPacketSetTimestamp(TSPPacket *packet, uint64_t timestamp);
uint64_t TSPPacketGetTimestamp(TSPPacket *packet);
void TSPPacketSetFrameIndex(TSPPacket *packet, uint64_t frameIndex);
uint64_t TSPPacketGetFrameIndex(const TSPPacket *packet);
void TSPPacketSetIsKeyframe(TSPPacket *packet, bool keyFrame);
bool TSPPacketGetIsKeyframe(const TSPPacket *packet);

// Appends one control-data item (the first also writes the two lead bytes). 0,
// or -1 on overflow or when memory runs out.
int TSPPacketAddControlData(TSPPacket *packet, uint8_t type, const void *bytes, uint32_t length);
// Items of a control opcode (2, 3, 4, 5, 8, 10, 12, 13): -1 for another opcode
// or an invalid payload (shorter than 7 bytes, other than 2); 0 for 2 bytes.
int TSPPacketGetControlMsgCount(const TSPPacket *packet);
int TSPPacketGetControlDataType(const TSPPacket *packet, int index);
// The item's length, its data copied when a destination is given (and the
// length fits the capacity); -1 when absent, negative, too long for the
// capacity or running past the stored data.
int TSPPacketGetControlData(const TSPPacket *packet, int index, void *destination, uint32_t capacity);
bool TSPPacketIsControlOpcode(uint32_t opcode);

// Chunks this packet is cut into (at least 1); -1 when its chunk size leaves
// no room for payload.
int TSPPacketGetChunkCount(const TSPPacket *packet);
// Payload plus 3 bytes a chunk (4 with a stream id); 0 for NULL.
uint64_t TSPPacketGetSerializedSize(const TSPPacket *packet);
// Serialises chunk `index` into the output: the bytes written, or -1 when the
// index lies past the payload or the chunk does not fit the capacity.
int TSPPacketGetChunk(const TSPPacket *packet, uint32_t index, uint8_t *output, uint32_t capacity);
// The same chunk without copying: its header into `header` (the length is
// answered, or -1 as above) and where its payload lies in packet->data.
int TSPPacketGetChunkHeader(const TSPPacket *packet, uint32_t index, uint8_t header[kTSPMaxChunkHeader],
                            uint32_t *payloadOffset, uint32_t *payloadLength);
// Receive side: appends the bytes of one chunk; on a packet with no data yet
// and an opcode of 2 or above the first byte is the stream id. 0, or -1 when
// the packet would grow past its cap (16 MiB for opcode 7, 1 MiB otherwise)
// or memory runs out.
int TSPPacketProcessAppendChunk(TSPPacket *packet, const uint8_t *bytes, uint16_t length);
bool TSPPacketIsComplete(const TSPPacket *packet);
// Makes room for `capacity` stored bytes at once (never shrinks; capped at
// what a received packet of its opcode may hold). 0, or -1 when memory runs out.
int TSPPacketReserve(TSPPacket *packet, uint32_t capacity);

// A new pool (one reference, the creator's), or NULL when memory runs out.
TSPBufferPool *_TSPBufferPoolCreate(void);
// Drops one reference; the last frees the pool and its kept buffers.
// Safe from any thread, also while packets of the pool are destroyed.
void _TSPBufferPoolRelease(TSPBufferPool **pool);
// Makes the packet draw from and give back to `pool` (a reference is
// taken); the packet must have no pool yet.
void _TSPPacketUsePool(TSPPacket *packet, TSPBufferPool *pool);
// Grows the packet's buffer to hold `capacity` bytes (its pool's first),
// whatever its opcode: 0, or -1 when memory runs out.
int _TSPPacketGrow(TSPPacket *packet, uint32_t capacity);
// The most a received packet of this opcode may hold.
uint32_t TSPPacketMaxReceivedSize(uint32_t opcode);
