// TSP pairing: what the handshake of encryption types 3 and 4 needs from
// pairing. A per-category X25519 identity, one side of an SRP-6a exchange
// proven with a short PIN (SHA-1, interleaved session key, the RFC 5054
// 2048-bit group with g = 2), the sealing of handshake data under the session
// key, and the per-category store of known peers.
//
// Stores are named "com.tarnwick.tsp-storage.<category>". The identity is kept
// as sealed strings ("my_pub_key", "my_secret"); "saved_peers" maps a peer's
// public key (hex) to its session key, each value sealed with AES-128-GCM
// under the store key and a fresh nonce; "timed_peers" maps a peer's public
// key to the time of its last pairing or use (seconds since 1970).
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWKVStore.h"

typedef struct TSPPairingContext TSPPairingContext;
typedef const char *(*TSPPairingGetOnscreenCodeCallback)(void *context);

enum : int32_t { kTSPPairingRoleClient = 0, kTSPPairingRoleServer = 1 };

// The SRP group both ends use (256-byte modulus, 1-byte generator): the
// 2048-bit group of RFC 5054, whose modulus the pairing component holds.
extern const uint8_t (&kTSPPinParingModulus)[256];
extern const uint8_t kTSPPinPairingGenerator;

// How long a type-4 peer stays known after its last pairing or use.
constexpr double kTSPPairingEveryTimePinSeconds = 300.0;

// The key that seals the stores' secrets (16 bytes each; the defaults are the
// long-standing built-in values). Stores already open take the new key.
void TSPPairingSetStorageKeyAndIV(const uint8_t key[16], const uint8_t iv[16]);

TSPPairingContext *TSPPairingContextCreate(uint32_t encryptionType, const char *category);
void TSPPairingContextDestroy(TSPPairingContext *context);

int TSPPairingGetOneTimeIdentity(uint8_t publicKey[32], uint8_t privateKey[32]);
int TSPPairingGetIdentity(const char *category, uint8_t publicKey[32], uint8_t privateKey[32]);

void TSPPairingContextSetPinCode(TSPPairingContext *context, const char *pin);
void TSPPairingSetGetOnscreenCodeCallback(TSPPairingContext *context,
                                          TSPPairingGetOnscreenCodeCallback callback);
void TSPPairingSetCallbackContext(TSPPairingContext *context, void *callbackContext);

void TSPPairingContextInitSRP(TSPPairingContext *context, int32_t role);
void TSPPairingContextResetSRPState(TSPPairingContext *context);

void TSPPairingContextClientSetPKAndSalt(TSPPairingContext *context, const uint8_t *bytes, size_t length);
// 276 bytes (M1 then A), malloc'ed and owned by the caller.
bool TSPPairingContextClientProcessUserSuppliedPinCode(TSPPairingContext *context, uint8_t **out,
                                                       size_t *outLength);
// 20 bytes (M2), malloc'ed and owned by the caller.
bool TSPPairingContextServerProcessPubAndProof(TSPPairingContext *context, const uint8_t *bytes,
                                               size_t length, uint8_t **out, size_t *outLength);
bool TSPPairingContextClientProcessProof(TSPPairingContext *context, const uint8_t *bytes, size_t length);

// AES-128-CBC without padding under keys drawn from the session key; length a
// multiple of 16. False without a valid session key or on a wrong length.
bool TSPPairingContextEncryptDecryptData(TSPPairingContext *context, const uint8_t *input, size_t length,
                                         uint8_t *output, bool encrypt);

bool TSPPairingContextSavePeer(TSPPairingContext *context);
bool TSPPairingContextLoadPeer(TSPPairingContext *context, const uint8_t peerPublicKey[32]);
void TSPPairingContextUpdatePeer(TSPPairingContext *context);
void TSPPairingContextRemovePeer(TSPPairingContext *context);

TWKVStore *TSPSharedPairingStoreForCategory(const char *category);
TWKVStore *TSPPairingLoadSharedStorage(const char *category);
void TSPPairingReloadSharedCache(void);
void TSPPairingRemovePeer(const char *peerKeyHex, const char *category);
void TSPPairingClearKnownPeersForCategory(const char *category);
bool TSPPairingIsPeerKnown(const char *category, const uint8_t *peerPublicKey);
float TSPPairingGetEveryTimePinTimeRemaining(const char *category, const uint8_t *peerPublicKey);

// Self-test: two type-4 contexts pair and seal/unseal 32 random bytes. Logs
// the outcome; true when it succeeded.
bool TSPPairingTest(void);

// ---- Read-outs (for the handshake and tests) ----
const uint8_t *TSPPairingContextGetOwnPublicKey(const TSPPairingContext *context);
const uint8_t *TSPPairingContextGetPeerPublicKey(const TSPPairingContext *context);
void TSPPairingContextSetPeerPublicKey(TSPPairingContext *context, const uint8_t peerPublicKey[32]);
// The PIN in use (server role), or NULL.
const char *TSPPairingContextGetPinCode(const TSPPairingContext *context);
bool TSPPairingContextIsSessionKeyValid(const TSPPairingContext *context);
bool TSPPairingContextIsWaitingForPin(const TSPPairingContext *context);
// Salt (16) then B (256) of a prepared server role, 272 bytes; false when unprepared.
bool TSPPairingContextGetServerSaltAndPublic(const TSPPairingContext *context, uint8_t out[272]);
