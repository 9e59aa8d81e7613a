// TSPConnection: one end of a TSP link over a byte stream. It puts received
// bytes together into packets (chunk reassembly with 32 partial packets), runs
// the opcode-1 handshake that agrees on chunk size, packet version and keys,
// encrypts and decrypts packets, and makes new packets with its chunk size and
// version. It does no input or output: its owner feeds it what the socket
// read, sends the handshake replies it returns, and hands outgoing packets to
// the quality-of-service sender (TSPQOSManager).
//
// No lock of its own: reassembly and the handshake run on the owner's receive
// thread. Every byte it reads may come from an unauthenticated peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnwick-streaming-protocol/TSPPacket.h"

typedef struct TSPConnection TSPConnection;

enum : uint16_t { kTSPMinChunkSize = 72, kTSPMaxChunkSize = 60000 };

// Encryption types. 0 (never set) and 5 and above: no keys; 1: no connect
// packet, fillers only; 2: ephemeral X25519; 3 and 4: paired identities.
enum : int32_t {
    kTSPEncryptionNone = 0,
    kTSPEncryptionFillerOnly = 1,
    kTSPEncryptionEphemeral = 2,
    kTSPEncryptionPaired = 3,
    kTSPEncryptionPairedTimed = 4,
};

// Handshake sequence values (payload byte 1) and result codes.
enum : int32_t {
    kTSPHandshakeReserved = 0,
    kTSPHandshakeCHello = 1,
    kTSPHandshakeSHello = 2,
    kTSPHandshakeCMakeKey = 3,
    kTSPHandshakeSKeyMade = 4, // connected
    kTSPHandshakeCWaitingAuth = 10,
    kTSPHandshakeSWaitingAuth = 11,
    kTSPHandshakeHasAuth = 12,
    kTSPHandshakeHasProof = 13,
    kTSPHandshakeVerifiedProof = 14,
    kTSPHandshakeErrorChunkSize = 239,
    kTSPHandshakeErrorUnknownPeer = 248,
    kTSPHandshakeErrorAuthFailed = 249,
    kTSPHandshakeErrorChangedEncryption = 250,
    kTSPHandshakeErrorWrongSequence = 251,
    kTSPHandshakeErrorInvalidPacket = 252,
    kTSPHandshakeErrorBadSessionToken = 253,
    kTSPHandshakeErrorBadKey = 254,
    kTSPHandshakeErrorUnknown = 255,
};

// Negative results of TSPConnectionProcessData. After an invalid opcode, an
// oversize packet or a handshake that broke the link every later call fails
// the same way: the owner must drop the link.
enum : int {
    kTSPReadErrorNoStart = -1,    // a later chunk without its first
    kTSPReadErrorQueuesFull = -3, // 32 packets already unfinished
    kTSPReadErrorBadOpcode = -6,  // opcode 14 or 15
    kTSPReadErrorOversize = -7,   // a chunk or packet past its cap
    kTSPReadErrorNoData = -8,     // nothing to read
    kTSPReadErrorLinkFailed = -9, // a handshake with a chunk size out of range
};

enum : uint32_t { kTSPPartialPacketSlots = 32, kTSPTagMaxLength = 250, kTSPKeyLength = 32 };

// Asked for the PIN this end shows when none is set (types 3 and 4). The text
// stays the callback's.
typedef const char *(*TSPConnectionGetOnscreenCodeCallback)(void *context);

// A zeroed connection in *out: chunk size 1024, packet version 2. 0, or -1.
int TSPConnectionCreate(TSPConnection **out);
// Frees the connection (secrets wiped) and clears the caller's pointer.
void TSPConnectionDestroy(TSPConnection **connection);

// 72 to 60000 inclusive, taken only while not connected; otherwise logged and
// the old size kept.
void TSPConnectionSetChunkSize(TSPConnection *connection, uint32_t size);
uint16_t TSPConnectionGetChunkSize(const TSPConnection *connection);
void TSPConnectionSetPacketVersion(TSPConnection *connection, uint8_t version);
uint8_t TSPConnectionGetPacketVersion(const TSPConnection *connection);
bool TSPConnectionIsConnected(const TSPConnection *connection);
// The last handshake stage reached, or the error state (0 at creation).
int32_t TSPConnectionGetState(const TSPConnection *connection);

// Encryption and pairing (types 2 to 4).
void TSPConnectionSetEncryptionType(TSPConnection *connection, int32_t type);
int32_t TSPConnectionGetEncryptionType(const TSPConnection *connection);
void TSPConnectionSetEncryptionAuthInfo(TSPConnection *connection, const char *pin);
// Types 3 and 4: loads the category's identity into both pairing roles. Call
// after the type, the auth info and the on-screen code callback.
void TSPConnectionSetEncryptionCategory(TSPConnection *connection, const char *category);
void TSPConnectionSetCallbackContext(TSPConnection *connection, void *context);
void TSPConnectionSetGetOnscreenCodeCallback(TSPConnection *connection,
                                             TSPConnectionGetOnscreenCodeCallback callback);
const char *TSPConnectionGetOnscreenCode(TSPConnection *connection);
const char *TSPConnectionGetEncryptionAuthInfo(const TSPConnection *connection);
// The peer's 32-byte public key field.
const uint8_t *TSPConnectionGetEncryptionPeerPublic(const TSPConnection *connection);
void TSPConnectionUpdateEncryptionPeer(TSPConnection *connection);
// Types 3 and 4: the HasAuth packet for the PIN the user typed, or NULL.
TSPPacket *TSPConnectionProcessAuth(TSPConnection *connection, const char *pin);

// The tag text of a tagged connect packet received from the peer, or NULL.
const char *TSPConnectionGetTag(const TSPConnection *connection);

// The client's connect packet (CHello), untagged or with a tag of at most 250
// bytes (an empty tag counts as none); NULL for type 1. State becomes 1. The
// caller sends and destroys it.
TSPPacket *TSPConnectionGetConnectPacket(TSPConnection *connection);
TSPPacket *TSPConnectionGetTaggedConnectPacket(TSPConnection *connection, const char *tag);
// Runs the handshake state machine on a received opcode-1 packet: the state
// reached or a result code. *reply (when given) receives the packet to send,
// or NULL; the caller sends and destroys it. A chunk size outside 72 to 60000
// answers 252 and breaks the link.
int TSPConnectionProcessHandshake(TSPConnection *connection, TSPPacket *packet, TSPPacket **reply);

// A new packet with the connection's chunk size and packet version. 0 or -1.
int TSPConnectionNewPacket(TSPConnection *connection, TSPPacket **out);
// Encrypts or decrypts the packet's stored data in place once connected with
// types 2 to 4 (a no-op otherwise); answers TSPPacketGetPayloadSize.
uint32_t TSPConnectionEncryptPacket(TSPConnection *connection, TSPPacket *packet);
uint32_t TSPConnectionDecryptPacket(TSPConnection *connection, TSPPacket *packet);

// Reads from `bytes`: the number of bytes taken (the rest is for the next
// call), or a negative TSPReadError. *out receives a complete packet, owned by
// the caller, or NULL.
int TSPConnectionProcessData(TSPConnection *connection, const uint8_t *bytes, size_t count, TSPPacket **out);
// Walks whole chunks from the start of the buffer: sets their count and
// answers the bytes they leave over (count - 1 on an invalid opcode or
// version 3).
size_t TSPConnectionFindChunkBoundaries(const TSPConnection *connection, const uint8_t *bytes, size_t count,
                                        uint32_t *chunkCount);

// A readable copy of text from the peer for log lines: control characters and
// bytes above 126 as \xNN, at most `capacity` - 1 characters.
void TSPEscapeForLog(const uint8_t *text, size_t length, char *output, size_t capacity);
