// TSP connection: chunk reassembly, the handshake state machine for types 0
// and 1, and the connection's settings.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tarnwick-streaming-protocol/TSPConnectionInternal.h"
#include "tarnwick-streaming-protocol/TSPPairing.h"
#include "twfoundation/logger/TWLog.h"

namespace {

char *copyText(const char *text, size_t length)
{
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy) return nullptr;
    if (length) std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

void freeSecretText(char *&text)
{
    if (text) OPENSSL_cleanse(text, std::strlen(text));
    std::free(text);
    text = nullptr;
}

// Keeps the tag that follows byte `at` of a handshake payload (its length
// byte), at most the bytes present, and logs it escaped.
void keepTag(TSPConnection *c, const uint8_t *D, uint32_t S, uint32_t at, const char *format)
{
    if (S <= at || D[at] == 0) return;
    size_t n = std::min<size_t>(D[at], S - at - 1);
    std::free(c->tag);
    c->tag = copyText(reinterpret_cast<const char *>(D + at + 1), n);
    char shown[4 * kTSPTagMaxLength + 1];
    TSPEscapeForLog(D + at + 1, n, shown, sizeof(shown));
    TW_LOGI(TSP_LOG_TAG, format, shown);
}

// Takes the peer's chunk size from a handshake packet; one outside the range
// would make chunks that no buffer holds (or none at all), so it breaks the link.
bool takePeerChunkSize(TSPConnection *c, const TSPPacket *P)
{
    if (P->chunkSize < kTSPMinChunkSize || P->chunkSize > kTSPMaxChunkSize) {
        TW_LOGE(TSP_LOG_TAG, "Peer asked for chunk size %u, outside %u to %u: dropping the link",
                unsigned(P->chunkSize), unsigned(kTSPMinChunkSize), unsigned(kTSPMaxChunkSize));
        c->failure = kTSPReadErrorLinkFailed;
        return false;
    }
    c->chunkSize = P->chunkSize;
    return true;
}

void lowerVersion(TSPConnection *c, const TSPPacket *P)
{
    if (P->version < c->packetVersion) c->packetVersion = uint8_t(P->version);
}

bool sameType(const TSPConnection *c, const uint8_t *D)
{
    return D[0] == uint8_t(c->encryptionType);
}

int serverHello(TSPConnection *c, const TSPPacket *P, const uint8_t *D, uint32_t S, TSPPacket **reply)
{
    if (S < 2 + kTSPKeyLength) return kTSPHandshakeErrorBadSessionToken;
    c->state = kTSPHandshakeSHello;
    lowerVersion(c, P);
    if (P->version != 0) {
        if (!takePeerChunkSize(c, P)) return kTSPHandshakeErrorInvalidPacket;
    } else {
        c->chunkSize = kTSPDefaultChunkSize;
    }
    keepTag(c, D, S, 34, "tagged connect packet: %s.");
    if (!sameType(c, D)) return kTSPHandshakeErrorChangedEncryption;
    if (_TSPIsKeyedType(c->encryptionType)) return _TSPKeyedServerHello(c, D, S, reply);
    TSPPacket *r = _TSPConnectionMakeReply(c, kTSPHandshakeSHello, 34);
    if (!r) return kTSPHandshakeErrorUnknown;
    if (c->encryptionType != kTSPEncryptionFillerOnly) std::memcpy(r->data + 2, D + 2, kTSPKeyLength);
    *reply = r;
    return kTSPHandshakeSHello;
}

int clientHello(TSPConnection *c, const TSPPacket *P, const uint8_t *D, uint32_t S, TSPPacket **reply)
{
    c->state = kTSPHandshakeCMakeKey;
    if (!sameType(c, D)) return kTSPHandshakeErrorChangedEncryption;
    if (P->version != 0 && P->chunkSize != c->chunkSize && !takePeerChunkSize(c, P))
        return kTSPHandshakeErrorInvalidPacket;
    // A version-0 server cut its chunks at the default size whatever we asked.
    if (P->version == 0) c->chunkSize = kTSPDefaultChunkSize;
    lowerVersion(c, P);
    keepTag(c, D, S, 35, "tagged connect packet: %s");
    if (_TSPIsKeyedType(c->encryptionType)) return _TSPKeyedClientHello(c, D, S, reply);
    TSPPacket *r = _TSPConnectionMakeReply(c, kTSPHandshakeCMakeKey, 66);
    if (!r) return kTSPHandshakeErrorUnknown;
    if (c->encryptionType != kTSPEncryptionFillerOnly) std::memset(r->data + 34, 0xFF, kTSPKeyLength);
    *reply = r;
    return kTSPHandshakeCMakeKey;
}

int makeKey(TSPConnection *c, const TSPPacket *P, const uint8_t *D, uint32_t S, TSPPacket **reply)
{
    if (!sameType(c, D)) return kTSPHandshakeErrorChangedEncryption;
    if (P->version != 0 && P->chunkSize != c->chunkSize && !takePeerChunkSize(c, P))
        return kTSPHandshakeErrorInvalidPacket;
    if (S != 66) return kTSPHandshakeErrorBadSessionToken;
    if (_TSPIsKeyedType(c->encryptionType)) return _TSPKeyedMakeKey(c, D, S, reply);
    TSPPacket *r = _TSPConnectionMakeReply(c, kTSPHandshakeSKeyMade, 34);
    if (!r) return kTSPHandshakeErrorUnknown;
    c->state = kTSPHandshakeSKeyMade;
    *reply = r;
    return kTSPHandshakeSKeyMade;
}

int keyMade(TSPConnection *c, const TSPPacket *P, const uint8_t *D, uint32_t S)
{
    if (!sameType(c, D)) return kTSPHandshakeErrorChangedEncryption;
    if (P->version != 0 && P->chunkSize != c->chunkSize) return kTSPHandshakeErrorChunkSize;
    if (_TSPIsKeyedType(c->encryptionType)) {
        if (S < 2 + kTSPKeyLength) return kTSPHandshakeErrorBadSessionToken;
        return _TSPKeyedKeyMade(c, D, S);
    }
    c->state = kTSPHandshakeSKeyMade;
    return kTSPHandshakeSKeyMade;
}

bool isControlOrStreamMatch(const TSPPacket *partial, uint32_t opcode, const uint8_t *chunk, size_t length,
                            size_t offset)
{
    if (partial->opcode != opcode) return false;
    if (opcode < 2) return true;
    if (TSPPacketIsControlOpcode(opcode)) {
        if (length <= 4 || partial->size <= 1) return false;
    } else if (length <= 3 || partial->size < 1) {
        return false;
    }
    return length > offset && partial->streamID == chunk[offset];
}

uint64_t partialBytes(const TSPConnection *c)
{
    uint64_t total = 0;
    for (const TSPPacket *p : c->partial)
        if (p) total += p->size;
    return total;
}

// Appends chunk bytes to a received packet within the packet's and the
// connection's caps; false breaks the link.
bool appendWithinCaps(TSPConnection *c, TSPPacket *p, const uint8_t *bytes, size_t length)
{
    if (partialBytes(c) + length > kTSPMaxPartialBytes ||
        TSPPacketProcessAppendChunk(p, bytes, uint16_t(length)) != 0) {
        TW_LOGE(TSP_LOG_TAG, "Received packet of opcode %u is too large: dropping the link", p->opcode);
        c->failure = kTSPReadErrorOversize;
        return false;
    }
    return true;
}

// Handles one whole chunk in the buffer: 0, or a negative TSPReadError.
// Hands out a whole received packet; its size sizes the next one of its opcode.
void finishPacket(TSPConnection *c, TSPPacket *p)
{
    c->lastReceivedSize[p->opcode & 15] = p->size;
    p->complete = true;
}

int takeChunk(TSPConnection *c, const uint8_t *chunk, size_t length, size_t offset, TSPPacket **out)
{
    const uint8_t head = chunk[0];
    const uint32_t opcode = (head >> 2) & 15;
    const bool more = head & 1;
    if (!(head & 2)) {
        TSPPacket *p = nullptr;
        if (TSPPacketCreate(&p) != 0) return kTSPReadErrorNoData;
        _TSPPacketUsePool(p, c->pool);
        p->version = head >> 6;
        p->opcode = opcode;
        p->chunkSize = opcode == kTSPOpcodeHandshake ? uint16_t(chunk[1] << 8 | chunk[2]) : c->chunkSize;
        if (more && c->lastReceivedSize[opcode] > length && TSPPacketReserve(p, c->lastReceivedSize[opcode]) != 0) {
            TSPPacketDestroy(&p);
            return kTSPReadErrorNoData;
        }
        if (!appendWithinCaps(c, p, chunk + offset, length - offset)) {
            TSPPacketDestroy(&p);
            return c->failure;
        }
        if (!more) {
            finishPacket(c, p);
            TSPConnectionDecryptPacket(c, p);
            if (c->failure) {
                TSPPacketDestroy(&p);
                return c->failure;
            }
            *out = p;
            return 0;
        }
        for (TSPPacket *&slot : c->partial) {
            if (!slot) {
                slot = p;
                return 0;
            }
        }
        TW_LOGE(TSP_LOG_TAG, "handle error - packet queues are full! %i\n\n", int(kTSPPartialPacketSlots));
        TSPPacketDestroy(&p);
        return kTSPReadErrorQueuesFull;
    }
    for (TSPPacket *&slot : c->partial) {
        if (!slot || !isControlOrStreamMatch(slot, opcode, chunk, length, offset)) continue;
        size_t skip = opcode >= 2 ? 1 : 0;
        if (!appendWithinCaps(c, slot, chunk + offset + skip, length - offset - skip)) return c->failure;
        if (!more) {
            TSPPacket *p = slot;
            slot = nullptr;
            finishPacket(c, p);
            TSPConnectionDecryptPacket(c, p);
            if (c->failure) {
                TSPPacketDestroy(&p);
                return c->failure;
            }
            *out = p;
        }
        return 0;
    }
    TW_LOGE(TSP_LOG_TAG, "Error, mid/end without a start! opcode: %i payloadOffset: %i\n\n", int(opcode),
            int(offset));
    return kTSPReadErrorNoStart;
}

} // namespace

void TSPEscapeForLog(const uint8_t *text, size_t length, char *output, size_t capacity)
{
    if (!output || capacity == 0) return;
    size_t w = 0;
    for (size_t i = 0; text && i < length; i++) {
        uint8_t b = text[i];
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            if (w + 1 >= capacity) break;
            output[w++] = char(b);
        } else {
            if (w + 4 >= capacity) break;
            std::snprintf(output + w, 5, "\\x%02x", b);
            w += 4;
        }
    }
    output[w] = 0;
}

int TSPConnectionCreate(TSPConnection **out)
{
    if (!out) return -1;
    *out = new (std::nothrow) TSPConnection;
    if (!*out) {
        TW_LOGE(TSP_LOG_TAG, "Failed to allocate a TSP connection");
        return -1;
    }
    (*out)->pool = _TSPBufferPoolCreate();
    if (!(*out)->pool) {
        TW_LOGE(TSP_LOG_TAG, "Failed to allocate a TSP connection");
        delete *out;
        *out = nullptr;
        return -1;
    }
    return 0;
}

void TSPConnectionDestroy(TSPConnection **connection)
{
    if (!connection || !*connection) return;
    TSPConnection *c = *connection;
    for (TSPPacket *&p : c->partial)
        TSPPacketDestroy(&p);
    _TSPBufferPoolRelease(&c->pool);
    _TSPKeyedRelease(c);
    std::free(c->tag);
    freeSecretText(c->authInfo);
    OPENSSL_cleanse(c->ownPrivate, sizeof(c->ownPrivate));
    OPENSSL_cleanse(c->sharedSecret, sizeof(c->sharedSecret));
    OPENSSL_cleanse(c->sessionToken, sizeof(c->sessionToken));
    delete c;
    *connection = nullptr;
}

void TSPConnectionSetChunkSize(TSPConnection *connection, uint32_t size)
{
    if (!connection) return;
    if (TSPConnectionIsConnected(connection)) {
        TW_LOGW(TSP_LOG_TAG, "TSP Connection is connected: chunk size stays %u",
                unsigned(connection->chunkSize));
        return;
    }
    if (size < kTSPMinChunkSize || size > kTSPMaxChunkSize) {
        TW_LOGW(TSP_LOG_TAG, "TSP Connection Chunk size must be at least 72 and less than 60000 bytes");
        return;
    }
    connection->chunkSize = uint16_t(size);
}

uint16_t TSPConnectionGetChunkSize(const TSPConnection *connection)
{
    return connection ? connection->chunkSize : 0;
}

void TSPConnectionSetPacketVersion(TSPConnection *connection, uint8_t version)
{
    if (connection) connection->packetVersion = version;
}

uint8_t TSPConnectionGetPacketVersion(const TSPConnection *connection)
{
    return connection ? connection->packetVersion : 0;
}

bool TSPConnectionIsConnected(const TSPConnection *connection)
{
    return connection && connection->state == kTSPHandshakeSKeyMade;
}

int32_t TSPConnectionGetState(const TSPConnection *connection)
{
    return connection ? connection->state : 0;
}

void TSPConnectionSetEncryptionType(TSPConnection *connection, int32_t type)
{
    if (!connection) return;
    connection->encryptionType = type;
    if (type == kTSPEncryptionEphemeral) _TSPKeyedPrepareType(connection);
}

int32_t TSPConnectionGetEncryptionType(const TSPConnection *connection)
{
    return connection ? connection->encryptionType : 0;
}

void TSPConnectionSetEncryptionAuthInfo(TSPConnection *connection, const char *pin)
{
    if (!connection) return;
    freeSecretText(connection->authInfo);
    if (pin) connection->authInfo = copyText(pin, std::strlen(pin));
}

void TSPConnectionSetEncryptionCategory(TSPConnection *connection, const char *category)
{
    if (!connection || !category) return;
    if (connection->encryptionType != kTSPEncryptionPaired &&
        connection->encryptionType != kTSPEncryptionPairedTimed)
        return;
    _TSPKeyedSetCategory(connection, category);
}

void TSPConnectionSetCallbackContext(TSPConnection *connection, void *context)
{
    if (connection) connection->callbackContext = context;
}

void TSPConnectionSetGetOnscreenCodeCallback(TSPConnection *connection,
                                             TSPConnectionGetOnscreenCodeCallback callback)
{
    if (connection) connection->onscreenCode = callback;
}

const char *TSPConnectionGetOnscreenCode(TSPConnection *connection)
{
    if (!connection || !connection->onscreenCode) return nullptr;
    return connection->onscreenCode(connection->callbackContext);
}

const char *TSPConnectionGetEncryptionAuthInfo(const TSPConnection *connection)
{
    if (!connection) return nullptr;
    if (connection->serverPairing)
        return TSPPairingContextGetPinCode(static_cast<const TSPPairingContext *>(connection->serverPairing));
    return connection->authInfo;
}

const uint8_t *TSPConnectionGetEncryptionPeerPublic(const TSPConnection *connection)
{
    return connection ? connection->peerPublic : nullptr;
}

void TSPConnectionUpdateEncryptionPeer(TSPConnection *connection)
{
    if (connection && _TSPIsKeyedType(connection->encryptionType)) _TSPKeyedUpdatePeer(connection);
}

TSPPacket *TSPConnectionProcessAuth(TSPConnection *connection, const char *pin)
{
    if (!connection || !pin) return nullptr;
    if (connection->encryptionType != kTSPEncryptionPaired &&
        connection->encryptionType != kTSPEncryptionPairedTimed)
        return nullptr;
    return _TSPKeyedProcessAuth(connection, pin);
}

const char *TSPConnectionGetTag(const TSPConnection *connection)
{
    return connection ? connection->tag : nullptr;
}

int TSPConnectionNewPacket(TSPConnection *connection, TSPPacket **out)
{
    if (!out) return -1;
    *out = nullptr;
    if (!connection || TSPPacketCreate(out) != 0) return -1;
    (*out)->chunkSize = connection->chunkSize;
    (*out)->version = connection->packetVersion;
    _TSPPacketUsePool(*out, connection->pool);
    return 0;
}

TSPPacket *_TSPConnectionMakeReply(TSPConnection *connection, uint8_t sequence, uint32_t length)
{
    TSPPacket *p = nullptr;
    if (TSPConnectionNewPacket(connection, &p) != 0) return nullptr;
    p->opcode = kTSPOpcodeHandshake;
    uint8_t zero[300] = {};
    if (length < 2 || length > sizeof(zero) || TSPPacketSetPayload(p, zero, length) != 0) {
        TSPPacketDestroy(&p);
        return nullptr;
    }
    p->data[0] = uint8_t(connection->encryptionType);
    p->data[1] = sequence;
    return p;
}

TSPPacket *TSPConnectionGetConnectPacket(TSPConnection *connection)
{
    return TSPConnectionGetTaggedConnectPacket(connection, nullptr);
}

TSPPacket *TSPConnectionGetTaggedConnectPacket(TSPConnection *connection, const char *tag)
{
    if (!connection || connection->encryptionType == kTSPEncryptionFillerOnly) return nullptr;
    uint8_t payload[35 + kTSPTagMaxLength] = {};
    payload[1] = kTSPHandshakeCHello;
    if (_TSPIsKeyedType(connection->encryptionType)) {
        if (!_TSPKeyedConnectKey(connection, payload + 2)) return nullptr;
        payload[0] = uint8_t(connection->encryptionType);
    }
    uint32_t length = 34;
    size_t n = tag ? std::min<size_t>(std::strlen(tag), kTSPTagMaxLength) : 0;
    if (n) {
        payload[34] = uint8_t(n);
        std::memcpy(payload + 35, tag, n);
        length = uint32_t(35 + n);
    }
    TSPPacket *p = nullptr;
    if (TSPConnectionNewPacket(connection, &p) != 0) return nullptr;
    p->opcode = kTSPOpcodeHandshake;
    if (TSPPacketSetPayload(p, payload, length) != 0) {
        TSPPacketDestroy(&p);
        return nullptr;
    }
    connection->state = kTSPHandshakeCHello;
    return p;
}

int TSPConnectionProcessHandshake(TSPConnection *connection, TSPPacket *packet, TSPPacket **reply)
{
    if (reply) *reply = nullptr;
    if (!connection || !packet || connection->failure) return kTSPHandshakeErrorInvalidPacket;
    TSPPacket *ignored = nullptr;
    TSPPacket **out = reply ? reply : &ignored;
    const uint8_t *D = packet->data;
    const uint32_t S = packet->size;
    if (packet->opcode != kTSPOpcodeHandshake || S < 2 || !D) return kTSPHandshakeErrorInvalidPacket;
    const uint8_t q = D[1];
    if (S == 2 && q == kTSPHandshakeErrorChangedEncryption) return kTSPHandshakeErrorChangedEncryption;
    if (S < 22 && q != kTSPHandshakeVerifiedProof && q != kTSPHandshakeErrorAuthFailed)
        return kTSPHandshakeErrorInvalidPacket;
    // Paired types may take the PIN exchange, but only along its own transitions.
    bool paired = (connection->encryptionType == kTSPEncryptionPaired ||
                   connection->encryptionType == kTSPEncryptionPairedTimed) &&
                  D[0] == uint8_t(connection->encryptionType);
    if (paired ? !_TSPKeyedSequenceAllowed(connection, q) : int32_t(q) != connection->state + 1)
        return kTSPHandshakeErrorWrongSequence;
    int result;
    switch (q) {
    case kTSPHandshakeCHello:
        result = serverHello(connection, packet, D, S, out);
        break;
    case kTSPHandshakeSHello:
        result = clientHello(connection, packet, D, S, out);
        break;
    case kTSPHandshakeCMakeKey:
        result = makeKey(connection, packet, D, S, out);
        break;
    case kTSPHandshakeSKeyMade:
        result = keyMade(connection, packet, D, S);
        break;
    case kTSPHandshakeCWaitingAuth:
    case kTSPHandshakeSWaitingAuth:
    case kTSPHandshakeHasAuth:
    case kTSPHandshakeHasProof:
    case kTSPHandshakeVerifiedProof:
    case kTSPHandshakeErrorAuthFailed:
        result = _TSPIsKeyedType(connection->encryptionType) ? _TSPKeyedPinExchange(connection, q, D, S, out)
                                                             : connection->state;
        break;
    default:
        result = connection->state;
        break;
    }
    TSPPacketDestroy(&ignored);
    return result;
}

static bool sealsPackets(const TSPConnection *connection, const TSPPacket *packet)
{
    return connection && packet && connection->state == kTSPHandshakeSKeyMade &&
           packet->opcode != kTSPOpcodeHandshake && _TSPIsKeyedType(connection->encryptionType);
}

uint32_t TSPConnectionEncryptPacket(TSPConnection *connection, TSPPacket *packet)
{
    if (sealsPackets(connection, packet) && !_TSPKeyedEncrypt(connection, packet)) {
        // Never send it in the clear.
        TW_LOGE(TSP_LOG_TAG, "Failed to seal a packet of opcode %u: dropping its data", packet->opcode);
        if (packet->data) OPENSSL_cleanse(packet->data, packet->size);
        packet->size = 0;
    }
    return TSPPacketGetPayloadSize(packet);
}

uint32_t TSPConnectionDecryptPacket(TSPConnection *connection, TSPPacket *packet)
{
    if (sealsPackets(connection, packet) && !_TSPKeyedDecrypt(connection, packet)) {
        TW_LOGE(TSP_LOG_TAG, "A packet of opcode %u did not open: dropping the link", packet->opcode);
        connection->failure = kTSPReadErrorLinkFailed;
        packet->size = 0;
    }
    return TSPPacketGetPayloadSize(packet);
}

int TSPConnectionProcessData(TSPConnection *connection, const uint8_t *bytes, size_t count, TSPPacket **out)
{
    if (out) *out = nullptr;
    if (!connection || !out || (!bytes && count)) return kTSPReadErrorNoData;
    TSPConnection *c = connection;
    if (c->failure) return c->failure;
    const size_t before = c->fill;
    const size_t take = std::min<size_t>(count, kTSPReassemblyBuffer - before);
    if (take == 0) {
        TW_LOGE(TSP_LOG_TAG, "Data length is 0?! %i\n\n", 1669);
        return kTSPReadErrorNoData;
    }
    // A chunk that starts at the front of the caller's bytes is read where it
    // lies; only one cut short is kept in the buffer until its rest arrives.
    const uint8_t *chunk;
    size_t have;
    if (before == 0) {
        chunk = bytes;
        have = take;
    } else {
        std::memcpy(c->buffer + before, bytes, take);
        c->fill = uint32_t(before + take);
        chunk = c->buffer;
        have = c->fill;
    }
    // Keeps the bytes of a chunk not yet whole for the next call.
    auto wait = [&]() {
        if (before == 0) {
            std::memcpy(c->buffer, bytes, take);
            c->fill = uint32_t(take);
        }
        return int(take);
    };
    const uint8_t head = chunk[0];
    const uint32_t opcode = (head >> 2) & 15;
    if (opcode > kTSPMaxWireOpcode) {
        TW_LOGE(TSP_LOG_TAG, "Invalid opcode!");
        c->failure = kTSPReadErrorBadOpcode;
        return c->failure;
    }
    size_t expected;
    const size_t offset = opcode == kTSPOpcodeHandshake || !(head & 1) ? 3 : 1;
    if (opcode != kTSPOpcodeHandshake) {
        if (head & 1) {
            expected = size_t(c->chunkSize) + 1;
        } else {
            if (have < 3) return wait();
            expected = size_t(chunk[1] << 8 | chunk[2]) + 3;
        }
    } else {
        if (have < 5) return wait();
        const uint8_t sequence = chunk[4];
        if (sequence == 13) {
            expected = 25;
        } else if (sequence == 14 || sequence == 250) {
            expected = 5;
        } else {
            if (have < 37) return wait();
            switch (sequence) {
            case 3:
                expected = 69;
                break;
            case 10:
            case 11:
            case 249:
                expected = 277;
                break;
            case 12:
                expected = 281;
                break;
            case 1:
            case 2:
                if (sequence == 2 && (c->encryptionType == 3 || c->encryptionType == 4)) {
                    expected = 38;
                } else if (have >= 38 && chunk[37] >= 1 && chunk[37] <= kTSPTagMaxLength) {
                    // A tagged connect packet: its tag length byte tells where it ends.
                    expected = 38 + size_t(chunk[37]);
                } else {
                    expected = 37;
                }
                break;
            default:
                expected = 37;
                break;
            }
        }
    }
    if (expected > kTSPReassemblyBuffer || expected <= before) {
        TW_LOGE(TSP_LOG_TAG, "Chunk of %zu bytes cannot be read: dropping the link", expected);
        c->failure = kTSPReadErrorOversize;
        return c->failure;
    }
    if (have < expected) return wait();
    const int used = int(expected - before);
    c->fill = 0;
    int result = takeChunk(c, chunk, expected, offset, out);
    return result < 0 ? result : used;
}

size_t TSPConnectionFindChunkBoundaries(const TSPConnection *connection, const uint8_t *bytes, size_t count,
                                        uint32_t *chunkCount)
{
    uint32_t chunks = 0;
    size_t at = 0;
    if (chunkCount) *chunkCount = 0;
    if (!bytes) return count;
    const size_t more =
        (connection ? size_t(connection->chunkSize) : size_t(kTSPDefaultChunkSize)) + size_t(1);
    while (at < count) {
        const uint8_t head = bytes[at];
        const uint32_t opcode = (head >> 2) & 15;
        if (opcode > kTSPMaxWireOpcode) {
            TW_LOGE(TSP_LOG_TAG, "Invalid opcode searching for chunk boundaries!");
            return count - 1;
        }
        if ((head >> 6) == 3) {
            TW_LOGE(TSP_LOG_TAG, "Invalid packet version searching for chunk boundaries! %i\n\n", 1891);
            return count - 1;
        }
        size_t length;
        const size_t left = count - at;
        if (opcode == kTSPOpcodeHandshake) {
            if (left < 37) break;
            length = bytes[at + 3] == 3 ? 69 : 37;
        } else if (!(head & 1)) {
            if (left < 3) break;
            length = size_t(bytes[at + 1] << 8 | bytes[at + 2]) + 3;
        } else {
            length = more;
        }
        if (left < length) break;
        at += length;
        chunks++;
    }
    if (chunkCount) *chunkCount = chunks;
    return count - at;
}
