// The TSP connection's record and the steps of the keyed handshakes (types 2
// to 4), shared by the connection's own files.
#pragma once

#include <mutex>

#include "tarnwick-streaming-protocol/TSPConnection.h"

#define TSP_LOG_TAG "TSP"

enum : uint32_t { kTSPReassemblyBuffer = 65535, kTSPStreamKeyIDs = 255 };
// Bytes all unfinished packets of one connection may hold together.
enum : uint64_t { kTSPMaxPartialBytes = 32ull * 1024 * 1024 };

struct TSPStreamKey {
    bool derived;
    uint8_t key[16];
    uint8_t iv[16];
    // A sending key: the last nonce counter used. A receiving key: the
    // highest counter seen and a bitmap of the 64 below it. Counting per key
    // keeps packets of one opcode and stream in order however the sender
    // interleaves opcodes.
    uint64_t counter;
    uint64_t window;
};

struct TSPConnection {
    int32_t state = 0;
    char *tag = nullptr;
    uint16_t chunkSize = kTSPDefaultChunkSize;
    uint8_t packetVersion = kTSPPacketVersion;
    int32_t encryptionType = 0;
    char *authInfo = nullptr;
    bool initiator = false;
    uint8_t ownPublic[kTSPKeyLength] = {};
    uint8_t peerPublic[kTSPKeyLength] = {};
    uint8_t ownPrivate[kTSPKeyLength] = {};
    bool hasEphemeralKey = false;
    uint8_t sharedSecret[kTSPKeyLength] = {};
    uint8_t sessionToken[kTSPKeyLength] = {};
    // Per sending direction, opcode (0-14) and stream id (0-254), made on
    // first use under keyLock, with their nonce counters and replay windows.
    TSPStreamKey *streamKeys = nullptr;
    std::mutex keyLock;
    // This end made the connect packet (its sent packets use the client's keys).
    bool isClient = false;
    // Failed PIN proofs checked by this end on this link.
    int authFailures = 0;
    void *serverPairing = nullptr; // TSPPairingContext of types 3 and 4
    void *clientPairing = nullptr;

    uint8_t buffer[kTSPReassemblyBuffer];
    uint32_t fill = 0;
    TSPPacket *partial[kTSPPartialPacketSlots] = {};
    // Size of the last whole packet received per opcode: a packet that starts
    // gets its buffer of this size at once instead of growing chunk by chunk.
    uint32_t lastReceivedSize[16] = {};
    // Buffers of packets this connection made or received, back for reuse
    // once they are destroyed (a video frame's pages stay mapped).
    TSPBufferPool *pool = nullptr;
    // Sticky failure of the link (a TSPReadError), 0 while usable.
    int failure = 0;

    void *callbackContext = nullptr;
    TSPConnectionGetOnscreenCodeCallback onscreenCode = nullptr;
};

inline bool _TSPIsKeyedType(int32_t type)
{
    return type >= kTSPEncryptionEphemeral && type <= kTSPEncryptionPairedTimed;
}

// A handshake reply: an opcode-1 packet of the connection with `length` payload
// bytes, zero but for byte 0 (the connection's type) and byte 1 (`sequence`).
TSPPacket *_TSPConnectionMakeReply(TSPConnection *connection, uint8_t sequence, uint32_t length);

// Steps of the keyed handshakes (TSPConnectionKeyed.cpp). Each handshake step
// gets the received payload D of S bytes, answers the state or result code and
// may set *reply.
bool _TSPKeyedPrepareType(TSPConnection *connection);
bool _TSPKeyedConnectKey(TSPConnection *connection, uint8_t key[kTSPKeyLength]);
int _TSPKeyedServerHello(TSPConnection *connection, const uint8_t *D, uint32_t S, TSPPacket **reply);
int _TSPKeyedClientHello(TSPConnection *connection, const uint8_t *D, uint32_t S, TSPPacket **reply);
int _TSPKeyedMakeKey(TSPConnection *connection, const uint8_t *D, uint32_t S, TSPPacket **reply);
int _TSPKeyedKeyMade(TSPConnection *connection, const uint8_t *D, uint32_t S);
int _TSPKeyedPinExchange(TSPConnection *connection, uint8_t sequence, const uint8_t *D, uint32_t S,
                         TSPPacket **reply);
// Seals a packet's stored data in place (AES-128-GCM; the data grows by a
// counter and a tag), or opens it: false when it does not open, and the link
// must be dropped.
bool _TSPKeyedEncrypt(TSPConnection *connection, TSPPacket *packet);
bool _TSPKeyedDecrypt(TSPConnection *connection, TSPPacket *packet);
// Types 3 and 4: whether sequence q may follow the connection's state.
bool _TSPKeyedSequenceAllowed(const TSPConnection *connection, uint8_t q);
void _TSPKeyedSetCategory(TSPConnection *connection, const char *category);
void _TSPKeyedUpdatePeer(TSPConnection *connection);
TSPPacket *_TSPKeyedProcessAuth(TSPConnection *connection, const char *pin);
// Frees the pairing contexts and stream keys.
void _TSPKeyedRelease(TSPConnection *connection);
