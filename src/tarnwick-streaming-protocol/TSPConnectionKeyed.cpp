// Keyed handshakes (encryption types 2 to 4): X25519 keys, proofs, the PIN
// exchange of types 3 and 4, and packet sealing.
//
// Packets are sealed with AES-128-GCM under a key per sending direction,
// opcode and stream id (derived from the shared secret and the session token);
// the nonce is the key's 12-byte IV with a per-connection packet counter
// folded into its last 8 bytes. The sealed data is the ciphertext followed by
// the 8-byte counter (big-endian) and the 16-byte tag. A packet that does not
// open, or whose counter was already seen, breaks the link.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pairing/AirPlayCurve25519.h"
#include "tarnwick-streaming-protocol/TSPConnectionInternal.h"
#include "tarnwick-streaming-protocol/TSPPairing.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr size_t kCounterLength = 8;
constexpr size_t kTagLength = 16;
constexpr size_t kSealOverhead = kCounterLength + kTagLength;
// A verifier drops the link and draws a new PIN after this many failed proofs.
constexpr int kMaxAuthFailures = 5;

TSPPairingContext *serverCtx(const TSPConnection *c)
{
    return static_cast<TSPPairingContext *>(c->serverPairing);
}
TSPPairingContext *clientCtx(const TSPConnection *c)
{
    return static_cast<TSPPairingContext *>(c->clientPairing);
}

bool sha512Prefix16(const void *label, size_t labelLength, const uint8_t *a, size_t aLength, const uint8_t *b,
                    size_t bLength, uint8_t out[16])
{
    uint8_t digest[64];
    unsigned int n = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, label, labelLength) == 1 && EVP_DigestUpdate(ctx, a, aLength) == 1 &&
              EVP_DigestUpdate(ctx, b, bLength) == 1 && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok) std::memcpy(out, digest, 16);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

// Which proof P(x) makes: the key maker's (in CMakeKey) or the answer's (in
// SKeyMade). Each has its own keystream, so one cannot be made from the other.
enum ProofDirection { kProofMakeKey, kProofKeyMade };

// P(x): AES-128-CTR over the 32-byte value under keys drawn from the shared
// secret and the session token, per direction as the stream keys are.
bool proof(const TSPConnection *c, ProofDirection direction, const uint8_t x[32], uint8_t out[32])
{
    uint8_t key[16], iv[16];
    const char *keyLabel = direction == kProofMakeKey ? "KXQ80463BrineKey_client" : "KXQ80463BrineKey_server";
    const char *ivLabel = direction == kProofMakeKey ? "KXQ80463BrineIV_client" : "KXQ80463BrineIV_server";
    EVP_CIPHER_CTX *ctx = nullptr;
    int n = 0;
    bool ok = sha512Prefix16(keyLabel, strlen(keyLabel), c->sharedSecret, 32, c->sessionToken, 32, key) &&
              sha512Prefix16(ivLabel, strlen(ivLabel), c->sharedSecret, 32, c->sessionToken, 32, iv) &&
              (ctx = EVP_CIPHER_CTX_new()) &&
              EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, x, 32) == 1 && n == 32;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    return ok;
}

// Shared secret from the stored keys; a low-order peer key (all-zero result) is refused.
bool computeShared(TSPConnection *c)
{
    if (!curve25519_donna(c->sharedSecret, c->ownPrivate, c->peerPublic)) return false;
    uint8_t zero[32] = {};
    if (CRYPTO_memcmp(c->sharedSecret, zero, 32) == 0) {
        TW_LOGE(TSP_LOG_TAG, "Peer public key gives no shared secret");
        return false;
    }
    // New keys: forget any stream keys and counters of an earlier handshake.
    std::lock_guard<std::mutex> guard(c->keyLock);
    if (c->streamKeys)
        OPENSSL_cleanse(c->streamKeys, sizeof(TSPStreamKey) * 2 * kTSPOpcodeCount * kTSPStreamKeyIDs);
    return true;
}

TSPPacket *reply(TSPConnection *c, uint8_t sequence, uint32_t length)
{
    return _TSPConnectionMakeReply(c, sequence, length);
}

// [type, sequence, salt, B] of the connection's server-role verifier.
TSPPacket *saltReply(TSPConnection *c, uint8_t sequence)
{
    TSPPacket *r = reply(c, sequence, 274);
    if (r && !TSPPairingContextGetServerSaltAndPublic(serverCtx(c), r->data + 2)) TSPPacketDestroy(&r);
    return r;
}

// Client: a fresh token, sealed for types 3 and 4, then P(peer public key).
int sendMakeKey(TSPConnection *c, TSPPacket **out)
{
    if (!computeShared(c) || RAND_bytes(c->sessionToken, 32) != 1) return kTSPHandshakeErrorUnknown;
    TSPPacket *r = reply(c, kTSPHandshakeCMakeKey, 66);
    if (!r) return kTSPHandshakeErrorUnknown;
    bool ok = c->encryptionType == kTSPEncryptionEphemeral
                  ? (std::memcpy(r->data + 2, c->sessionToken, 32), true)
                  : TSPPairingContextEncryptDecryptData(clientCtx(c), c->sessionToken, 32, r->data + 2, true);
    if (!ok || !proof(c, kProofMakeKey, c->peerPublic, r->data + 34)) {
        TSPPacketDestroy(&r);
        return kTSPHandshakeErrorUnknown;
    }
    c->state = kTSPHandshakeCMakeKey;
    *out = r;
    return kTSPHandshakeCMakeKey;
}

void takePeer(TSPConnection *c, const uint8_t key[32])
{
    std::memcpy(c->peerPublic, key, 32);
    TSPPairingContextSetPeerPublicKey(serverCtx(c), key);
    TSPPairingContextSetPeerPublicKey(clientCtx(c), key);
}

bool loadPeer(TSPConnection *c, const uint8_t key[32])
{
    bool server = TSPPairingContextLoadPeer(serverCtx(c), key);
    bool client = TSPPairingContextLoadPeer(clientCtx(c), key);
    return server && client;
}

// Counts a failed proof checked by this end: after the limit the PIN is
// dropped (a new one is drawn for the next link) and so is the link.
bool countAuthFailure(TSPConnection *c)
{
    if (++c->authFailures < kMaxAuthFailures) return false;
    TW_LOGE(TSP_LOG_TAG, "Too many failed PIN proofs: dropping the link");
    TSPPairingContextSetPinCode(serverCtx(c), nullptr);
    TSPConnectionSetEncryptionAuthInfo(c, nullptr);
    c->failure = kTSPReadErrorLinkFailed;
    c->state = kTSPHandshakeErrorAuthFailed;
    return true;
}

bool haveContexts(const TSPConnection *c)
{
    if (serverCtx(c) && clientCtx(c)) return true;
    TW_LOGE(TSP_LOG_TAG, "Encryption type %i needs a category before the handshake", int(c->encryptionType));
    return false;
}

TSPStreamKey *streamKey(TSPConnection *c, bool sentByClient, uint32_t opcode, uint8_t stream)
{
    if (opcode >= kTSPOpcodeCount || stream >= kTSPStreamKeyIDs) return nullptr;
    if (!c->streamKeys) {
        c->streamKeys = static_cast<TSPStreamKey *>(
            std::calloc(size_t(2) * kTSPOpcodeCount * kTSPStreamKeyIDs, sizeof(TSPStreamKey)));
        if (!c->streamKeys) return nullptr;
    }
    TSPStreamKey *k =
        &c->streamKeys[(size_t(sentByClient) * kTSPOpcodeCount + opcode) * kTSPStreamKeyIDs + stream];
    if (!k->derived) {
        char keyLabel[64], ivLabel[64];
        const char *direction = sentByClient ? "client" : "server";
        int kn = std::snprintf(keyLabel, sizeof(keyLabel), "KXQ80463RiversBrineKey_%i_%i_%s", int(opcode),
                               int(stream), direction);
        int in = std::snprintf(ivLabel, sizeof(ivLabel), "KXQ80463RiversBrineIV_%i_%i_%s", int(opcode),
                               int(stream), direction);
        if (!sha512Prefix16(keyLabel, size_t(kn), c->sharedSecret, 32, c->sessionToken, 32, k->key) ||
            !sha512Prefix16(ivLabel, size_t(in), c->sharedSecret, 32, c->sessionToken, 32, k->iv))
            return nullptr;
        k->derived = true;
    }
    return k;
}

void makeNonce(const TSPStreamKey *k, uint64_t counter, uint8_t nonce[12])
{
    std::memcpy(nonce, k->iv, 12);
    for (int i = 0; i < 8; i++)
        nonce[4 + i] ^= uint8_t(counter >> (56 - 8 * i));
}

} // namespace

bool _TSPKeyedPrepareType(TSPConnection *connection)
{
    if (TSPPairingGetOneTimeIdentity(connection->ownPublic, connection->ownPrivate) != 0) {
        connection->hasEphemeralKey = false;
        return false;
    }
    connection->hasEphemeralKey = true;
    return true;
}

bool _TSPKeyedConnectKey(TSPConnection *c, uint8_t *key)
{
    if (c->encryptionType == kTSPEncryptionEphemeral) {
        if (!c->hasEphemeralKey) return false;
        std::memcpy(key, c->ownPublic, 32);
    } else {
        if (!haveContexts(c)) return false;
        c->initiator = true;
        std::memcpy(key, TSPPairingContextGetOwnPublicKey(clientCtx(c)), 32);
    }
    c->isClient = true;
    c->authFailures = 0;
    return true;
}

int _TSPKeyedServerHello(TSPConnection *c, const uint8_t *D, uint32_t S, TSPPacket **out)
{
    if (S < 34) return kTSPHandshakeErrorBadSessionToken;
    c->isClient = false;
    if (c->encryptionType == kTSPEncryptionEphemeral) {
        if (!c->hasEphemeralKey) return kTSPHandshakeErrorUnknown;
        std::memcpy(c->peerPublic, D + 2, 32);
        if (!computeShared(c)) return kTSPHandshakeErrorBadKey;
        TSPPacket *r = reply(c, kTSPHandshakeSHello, 34);
        if (!r) return kTSPHandshakeErrorUnknown;
        std::memcpy(r->data + 2, c->ownPublic, 32);
        *out = r;
        return kTSPHandshakeSHello;
    }
    if (!haveContexts(c)) return kTSPHandshakeErrorUnknown;
    bool known = loadPeer(c, D + 2);
    if (!known) {
        takePeer(c, D + 2);
        TSPPairingContextInitSRP(serverCtx(c), kTSPPairingRoleServer);
    }
    std::memcpy(c->peerPublic, D + 2, 32);
    if (!computeShared(c)) return kTSPHandshakeErrorBadKey;
    TSPPacket *r = reply(c, kTSPHandshakeSHello, 35);
    if (!r) return kTSPHandshakeErrorUnknown;
    r->data[2] = known ? 1 : 0;
    std::memcpy(r->data + 3, c->ownPublic, 32);
    *out = r;
    return kTSPHandshakeSHello;
}

int _TSPKeyedClientHello(TSPConnection *c, const uint8_t *D, uint32_t S, TSPPacket **out)
{
    if (c->encryptionType == kTSPEncryptionEphemeral) {
        if (S < 34) return kTSPHandshakeErrorBadSessionToken;
        std::memcpy(c->peerPublic, D + 2, 32);
        return sendMakeKey(c, out);
    }
    if (S < 35) return kTSPHandshakeErrorBadSessionToken;
    if (!haveContexts(c)) return kTSPHandshakeErrorUnknown;
    std::memcpy(c->peerPublic, D + 3, 32);
    if (loadPeer(c, D + 3) && D[2] == 1) return sendMakeKey(c, out);
    takePeer(c, D + 3);
    TSPPairingContextInitSRP(serverCtx(c), kTSPPairingRoleServer);
    TSPPacket *r = saltReply(c, kTSPHandshakeCWaitingAuth);
    if (!r) return kTSPHandshakeErrorAuthFailed;
    c->state = kTSPHandshakeCWaitingAuth;
    *out = r;
    return kTSPHandshakeCWaitingAuth;
}

int _TSPKeyedMakeKey(TSPConnection *c, const uint8_t *D, uint32_t, TSPPacket **out)
{
    bool sealed = c->encryptionType != kTSPEncryptionEphemeral;
    if (sealed && !haveContexts(c)) return kTSPHandshakeErrorUnknown;
    bool tokenOK = sealed
                       ? TSPPairingContextEncryptDecryptData(serverCtx(c), D + 2, 32, c->sessionToken, false)
                       : (std::memcpy(c->sessionToken, D + 2, 32), true);
    uint8_t expected[32];
    bool match = tokenOK && computeShared(c) && proof(c, kProofMakeKey, c->ownPublic, expected) &&
                 CRYPTO_memcmp(expected, D + 34, 32) == 0;
    if (!match) {
        if (!sealed) {
            c->state = kTSPHandshakeErrorBadKey;
            return kTSPHandshakeErrorBadKey;
        }
        // The peer's saved key is not ours (or was forgotten here): pair again.
        takePeer(c, c->peerPublic);
        TSPPairingContextInitSRP(clientCtx(c), kTSPPairingRoleClient);
        TSPPairingContextInitSRP(serverCtx(c), kTSPPairingRoleServer);
        c->state = kTSPHandshakeErrorAuthFailed;
        TSPPacket *r = saltReply(c, kTSPHandshakeErrorAuthFailed);
        if (r) *out = r;
        return kTSPHandshakeErrorAuthFailed;
    }
    TSPPacket *r = reply(c, kTSPHandshakeSKeyMade, 34);
    if (!r || !proof(c, kProofKeyMade, c->peerPublic, r->data + 2)) {
        TSPPacketDestroy(&r);
        return kTSPHandshakeErrorUnknown;
    }
    c->state = kTSPHandshakeSKeyMade;
    *out = r;
    return kTSPHandshakeSKeyMade;
}

int _TSPKeyedKeyMade(TSPConnection *c, const uint8_t *D, uint32_t)
{
    uint8_t expected[32];
    if (!proof(c, kProofKeyMade, c->ownPublic, expected) || CRYPTO_memcmp(expected, D + 2, 32) != 0) {
        c->state = kTSPHandshakeErrorBadKey;
        return kTSPHandshakeErrorBadKey;
    }
    c->state = kTSPHandshakeSKeyMade;
    return kTSPHandshakeSKeyMade;
}

bool _TSPKeyedSequenceAllowed(const TSPConnection *c, uint8_t q)
{
    const int32_t s = c->state;
    switch (q) {
    case kTSPHandshakeCHello:
        return s == 0;
    case kTSPHandshakeSHello:
        return s == kTSPHandshakeCHello;
    case kTSPHandshakeCMakeKey:
        return s == kTSPHandshakeSHello || s == kTSPHandshakeHasProof || s == kTSPHandshakeVerifiedProof;
    case kTSPHandshakeSKeyMade:
        return s == kTSPHandshakeCMakeKey;
    case kTSPHandshakeCWaitingAuth:
        return s == kTSPHandshakeSHello || s == kTSPHandshakeErrorAuthFailed;
    case kTSPHandshakeSWaitingAuth:
        return s == kTSPHandshakeCWaitingAuth;
    case kTSPHandshakeHasAuth:
        return s == kTSPHandshakeSWaitingAuth || s == kTSPHandshakeCWaitingAuth ||
               s == kTSPHandshakeErrorAuthFailed;
    case kTSPHandshakeHasProof:
        return s == kTSPHandshakeHasAuth;
    case kTSPHandshakeVerifiedProof:
        return s == kTSPHandshakeHasProof;
    case kTSPHandshakeErrorAuthFailed:
        return s == kTSPHandshakeHasAuth || s == kTSPHandshakeCMakeKey || s == kTSPHandshakeHasProof;
    default:
        return false;
    }
}

int _TSPKeyedPinExchange(TSPConnection *c, uint8_t q, const uint8_t *D, uint32_t S, TSPPacket **out)
{
    if (c->encryptionType == kTSPEncryptionEphemeral) return c->state;
    if (D[0] != uint8_t(c->encryptionType)) return kTSPHandshakeErrorChangedEncryption;
    if (!haveContexts(c)) return kTSPHandshakeErrorUnknown;
    switch (q) {
    case kTSPHandshakeCWaitingAuth: {
        if (S != 274) return kTSPHandshakeErrorBadSessionToken;
        TSPPairingContextClientSetPKAndSalt(clientCtx(c), D + 2, 272);
        // A fresh verifier (new salt and B, the same PIN) for this proof.
        TSPPairingContextInitSRP(serverCtx(c), kTSPPairingRoleServer);
        TSPPacket *r = saltReply(c, kTSPHandshakeSWaitingAuth);
        if (!r) return kTSPHandshakeErrorAuthFailed;
        c->state = kTSPHandshakeSWaitingAuth;
        *out = r;
        return kTSPHandshakeSWaitingAuth;
    }
    case kTSPHandshakeSWaitingAuth:
        if (S != 274) return kTSPHandshakeErrorBadSessionToken;
        TSPPairingContextClientSetPKAndSalt(clientCtx(c), D + 2, 272);
        return c->state;
    case kTSPHandshakeHasAuth: {
        if (S != 278) return kTSPHandshakeErrorBadSessionToken;
        uint8_t *answer = nullptr;
        size_t answerLength = 0;
        if (!TSPPairingContextServerProcessPubAndProof(serverCtx(c), D + 2, 276, &answer, &answerLength)) {
            if (countAuthFailure(c)) return kTSPHandshakeErrorAuthFailed;
            c->state = kTSPHandshakeErrorAuthFailed;
            TSPPairingContextInitSRP(serverCtx(c), kTSPPairingRoleServer);
            TSPPacket *r = saltReply(c, kTSPHandshakeErrorAuthFailed);
            if (r) *out = r;
            return kTSPHandshakeErrorAuthFailed;
        }
        c->authFailures = 0;
        TSPPairingContextSavePeer(serverCtx(c));
        TSPPacket *r = reply(c, kTSPHandshakeHasProof, 22);
        if (r) std::memcpy(r->data + 2, answer, 20);
        std::free(answer);
        if (!r || !TSPPairingContextLoadPeer(clientCtx(c), c->peerPublic)) {
            TSPPacketDestroy(&r);
            return kTSPHandshakeErrorUnknown;
        }
        c->state = kTSPHandshakeHasProof;
        *out = r;
        return kTSPHandshakeHasProof;
    }
    case kTSPHandshakeHasProof:
        if (S != 22) return kTSPHandshakeErrorBadSessionToken;
        if (!TSPPairingContextClientProcessProof(clientCtx(c), D + 2, 20)) {
            c->state = kTSPHandshakeErrorAuthFailed;
            TSPPacket *r = reply(c, kTSPHandshakeErrorAuthFailed, 2);
            if (r) *out = r;
            return kTSPHandshakeErrorAuthFailed;
        }
        c->state = kTSPHandshakeVerifiedProof;
        if (!TSPPairingContextSavePeer(clientCtx(c)) ||
            !TSPPairingContextLoadPeer(serverCtx(c), c->peerPublic))
            return kTSPHandshakeErrorUnknown;
        if (!c->initiator) {
            TSPPacket *r = reply(c, kTSPHandshakeVerifiedProof, 2);
            if (!r) return kTSPHandshakeErrorUnknown;
            *out = r;
            return kTSPHandshakeVerifiedProof;
        }
        return sendMakeKey(c, out);
    case kTSPHandshakeVerifiedProof:
        return sendMakeKey(c, out);
    case kTSPHandshakeErrorAuthFailed:
        c->state = kTSPHandshakeErrorAuthFailed;
        TSPPairingContextInitSRP(clientCtx(c), kTSPPairingRoleClient);
        if (S != 274) return kTSPHandshakeErrorBadSessionToken;
        TSPPairingContextClientSetPKAndSalt(clientCtx(c), D + 2, 272);
        if (c->initiator) {
            TSPPairingContextInitSRP(serverCtx(c), kTSPPairingRoleServer);
            TSPPacket *r = saltReply(c, kTSPHandshakeCWaitingAuth);
            if (!r) return kTSPHandshakeErrorAuthFailed;
            c->state = kTSPHandshakeCWaitingAuth;
            *out = r;
            return kTSPHandshakeCWaitingAuth;
        }
        return kTSPHandshakeErrorAuthFailed;
    default:
        return c->state;
    }
}

bool _TSPKeyedEncrypt(TSPConnection *c, TSPPacket *packet)
{
    uint32_t size = packet->size;
    if (uint64_t(size) + kSealOverhead > kTSPMaxReceivedVideoPacket) return false;
    if (packet->capacity < size + kSealOverhead) {
        auto *grown = static_cast<uint8_t *>(std::realloc(packet->data, size + kSealOverhead));
        if (!grown) return false;
        packet->data = grown;
        packet->capacity = uint32_t(size + kSealOverhead);
    }
    uint8_t nonce[12], key[16];
    uint64_t counter;
    {
        std::lock_guard<std::mutex> guard(c->keyLock);
        TSPStreamKey *k = streamKey(c, c->isClient, packet->opcode, packet->streamID);
        if (!k) return false;
        counter = ++k->counter;
        makeNonce(k, counter, nonce);
        std::memcpy(key, k->key, 16);
    }
    uint8_t *data = packet->data;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nonce) == 1 &&
        (size == 0 || EVP_EncryptUpdate(ctx, data, &n, data, int(size)) == 1) &&
        EVP_EncryptFinal_ex(ctx, data + n, &m) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagLength), data + size + kCounterLength) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    for (int i = 0; i < 8; i++)
        data[size + i] = uint8_t(counter >> (56 - 8 * i));
    if (ok) packet->size = uint32_t(size + kSealOverhead);
    return ok;
}

bool _TSPKeyedDecrypt(TSPConnection *c, TSPPacket *packet)
{
    if (packet->size < kSealOverhead || !packet->data) return false;
    uint32_t size = uint32_t(packet->size - kSealOverhead);
    uint8_t *data = packet->data;
    uint64_t counter = 0;
    for (int i = 0; i < 8; i++)
        counter = counter << 8 | data[size + i];
    uint8_t nonce[12], key[16];
    {
        std::lock_guard<std::mutex> guard(c->keyLock);
        TSPStreamKey *k = streamKey(c, !c->isClient, packet->opcode, packet->streamID);
        if (!k) return false;
        if (counter == 0 ||
            (counter <= k->counter && (k->counter - counter >= 64 || (k->window >> (k->counter - counter)) & 1)))
            return false;
        makeNonce(k, counter, nonce);
        std::memcpy(key, k->key, 16);
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nonce) == 1 &&
        (size == 0 || EVP_DecryptUpdate(ctx, data, &n, data, int(size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagLength), data + size + kCounterLength) == 1 &&
        EVP_DecryptFinal_ex(ctx, data + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        OPENSSL_cleanse(data, packet->size);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(c->keyLock);
        TSPStreamKey *k = streamKey(c, !c->isClient, packet->opcode, packet->streamID);
        if (!k) return false;
        if (counter > k->counter) {
            uint64_t shift = counter - k->counter;
            k->window = shift >= 64 ? 1 : (k->window << shift) | 1;
            k->counter = counter;
        } else if (k->counter - counter < 64 && !((k->window >> (k->counter - counter)) & 1)) {
            k->window |= uint64_t(1) << (k->counter - counter);
        } else {
            // Another thread opened the same packet meanwhile: a replay.
            return false;
        }
    }
    packet->size = size;
    return true;
}

void _TSPKeyedSetCategory(TSPConnection *c, const char *category)
{
    TSPPairingContextDestroy(serverCtx(c));
    TSPPairingContextDestroy(clientCtx(c));
    c->serverPairing = TSPPairingContextCreate(uint32_t(c->encryptionType), category);
    c->clientPairing = TSPPairingContextCreate(uint32_t(c->encryptionType), category);
    if (!serverCtx(c) || !clientCtx(c)) {
        TW_LOGE(TSP_LOG_TAG, "Failed to load the pairing identity of a category");
        TSPPairingContextDestroy(serverCtx(c));
        TSPPairingContextDestroy(clientCtx(c));
        c->serverPairing = c->clientPairing = nullptr;
        return;
    }
    std::memcpy(c->ownPublic, TSPPairingContextGetOwnPublicKey(clientCtx(c)), 32);
    // The identity's private key: both contexts loaded the same pair.
    uint8_t pub[32];
    TSPPairingGetIdentity(category, pub, c->ownPrivate);
    if (c->authInfo) TSPPairingContextSetPinCode(serverCtx(c), c->authInfo);
    TSPPairingContextInitSRP(clientCtx(c), kTSPPairingRoleClient);
    if (c->onscreenCode) {
        TSPPairingSetGetOnscreenCodeCallback(serverCtx(c), [](void *context) {
            return TSPConnectionGetOnscreenCode(static_cast<TSPConnection *>(context));
        });
        TSPPairingSetCallbackContext(serverCtx(c), c);
    }
}

void _TSPKeyedUpdatePeer(TSPConnection *c)
{
    TSPPairingContextUpdatePeer(serverCtx(c));
    TSPPairingContextUpdatePeer(clientCtx(c));
}

TSPPacket *_TSPKeyedProcessAuth(TSPConnection *c, const char *pin)
{
    if (!haveContexts(c)) return nullptr;
    TSPPairingContextSetPinCode(clientCtx(c), pin);
    uint8_t *bytes = nullptr;
    size_t length = 0;
    if (!TSPPairingContextClientProcessUserSuppliedPinCode(clientCtx(c), &bytes, &length)) return nullptr;
    TSPPacket *r = reply(c, kTSPHandshakeHasAuth, 278);
    if (r) std::memcpy(r->data + 2, bytes, 276);
    std::free(bytes);
    if (r) c->state = kTSPHandshakeHasAuth;
    return r;
}

void _TSPKeyedRelease(TSPConnection *connection)
{
    if (connection->streamKeys)
        OPENSSL_cleanse(connection->streamKeys,
                        sizeof(TSPStreamKey) * 2 * kTSPOpcodeCount * kTSPStreamKeyIDs);
    std::free(connection->streamKeys);
    connection->streamKeys = nullptr;
    TSPPairingContextDestroy(serverCtx(connection));
    TSPPairingContextDestroy(clientCtx(connection));
    connection->serverPairing = connection->clientPairing = nullptr;
}
