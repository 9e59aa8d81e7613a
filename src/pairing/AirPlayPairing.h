// The sender's AirPlay pairing identity and its memory of paired receivers:
// the pairing store "com.tarnwick.airplay-pairing-storage", the Ed25519
// identity with its public identifier, the older (legacy) AirPlay pair-setup
// and pair-verify in both roles, the key derivations on the pair-verify shared
// secret, the random-byte source, the AES-128-CTR helpers and the identifier
// generator.
//
// Store layout (every value a sealed string, see TWKVStore):
//   "my_ed_pub"            own Ed25519 public key, 64 lower-case hex digits
//   "my_ed_priv"           own Ed25519 private key (its 32-byte seed), 64 hex digits
//   "my_public_identifier" own public identifier
//   "UUID_KEY"             a UUID text kept for callers
//   any other key          a receiver's identifier -> its LTPK, 64 hex digits
// A stored key or LTPK counts only when its text is 64 or 65 characters long.
//
// Legacy messages: PS1/PS2 32 bytes (Ed25519 public key); PV1 68 bytes
// (01 00 00 00, X25519 public key, Ed25519 public key); PV2 96 bytes (X25519
// public key, encrypted signature); PV3 68 bytes (00 00 00 00, encrypted
// signature). Keys and shared secrets are never logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWObject.h"

struct airplay_cipher_context;

typedef struct AirPlayPairingContext AirPlayPairingContext;

enum : uint32_t {
    kAirPlayPairingSetupClientStart = 1,
    kAirPlayPairingSetupClientWaitServerKey = 2,
    kAirPlayPairingSetupClientDone = 3,
    kAirPlayPairingSetupServerStart = 11,
    kAirPlayPairingSetupServerDone = 12,
    kAirPlayPairingVerifyClientStart = 1,
    kAirPlayPairingVerifyClientWaitPV2 = 2,
    kAirPlayPairingVerifyClientDone = 4,
    kAirPlayPairingVerifyClientRestart = 5,
    kAirPlayPairingVerifyServerStart = 11,
    kAirPlayPairingVerifyServerWaitPV3 = 13,
    kAirPlayPairingVerifyServerDone = 14,
};

// ---- Settings ----

// The key and IV (16 bytes each) that seal the store's strings. Defaults, in
// hexadecimal: key 61fd3a8e07c4b952d6a0e83f14c7b29d, IV b07e52d19a4c8f3627e5b1d09c4a7f32.
// Set before the store is first opened; an open store takes them at once.
void AirPlayPairingSetStorageKeyAndIV(const uint8_t key[16], const uint8_t iv[16]);

// ---- Store ----

// The pairing store, opened on first use (the only call that opens it); the
// other store functions do nothing while it is not open.
TWKVStore *AirPlayPairingSharedStorage(void);
// Stores the LTPK (32 bytes) under the identifier as 64 hex digits; always 0.
int AirPlayPairingSessionSavePeer(AirPlayPairingContext *context, const uint8_t ltpk[32],
                                  const char *identifier);
// Loads a known receiver's LTPK into the context and marks it paired.
void AirPlayPairingSessionLoadPeer(AirPlayPairingContext *context, const char *identifier);
bool AirPlayPairingIsPeerKnown(const char *identifier);
void AirPlayPairingClearPeer(const char *identifier);
// Forgets every receiver and the public identifier; the identity stays.
void AirPlayPairingClearKnownPeers(void);
int AirPlayPairingSessionSaveUuid(const char *text);
// Reads "UUID_KEY". When *text is NULL a new heap copy is given (the caller
// frees it); otherwise the value is copied into *text, a buffer of capacity
// bytes, cut to fit and terminated. Without a stored value the result is empty.
void AirPlayPairingSessionLoadUuid(char **text, size_t capacity);

// ---- Pairing context ----

// client 1: client role (setup and verify state 1); 0: server role (11, 11).
// Loads or creates the identity (AirPlayPairingInitializeMyPersistantKeys).
// NULL when memory runs out.
AirPlayPairingContext *AirPlayPairingContextCreate(int client);
void AirPlayPairingContextDestroy(AirPlayPairingContext *context);
// Loads the identity and the public identifier from the store, creating and
// storing them when absent. Run a second time on one context, it replaces the
// public identifier by a new stored UUID.
void AirPlayPairingInitializeMyPersistantKeys(AirPlayPairingContext *context);
// Copies the identity, the peer LTPK and the paired flag.
void AirPlayPairingContextCopyContext(const AirPlayPairingContext *from, AirPlayPairingContext *to);
// Replaces the peer identifier (retained) and loads the peer when the store knows it.
void AirPlayPairingContexSetPeerIdentifier(AirPlayPairingContext *context, TWString *identifier);
// Creates the identity when absent (not stored), then copies it out (either
// pointer may be NULL). 0, or -1 when no random bytes could be had.
int AirPlayPairingSessionGetIdentity(AirPlayPairingContext *context, int unused, uint8_t publicKey[32],
                                     uint8_t privateKey[32]);
// Lent; NULL when none is set.
TWString *AirPlayPairingSessionGetPublicIdentifier(const AirPlayPairingContext *context);
bool AirPlayPairingSessionCheckPeer(const AirPlayPairingContext *context, const uint8_t key[32]);
// True when the peer's LTPK is known (loaded from the store or just exchanged).
bool AirPlayPairingContextIsPaired(const AirPlayPairingContext *context);
uint32_t AirPlayPairingContextGetSetupState(const AirPlayPairingContext *context);
uint32_t AirPlayPairingContextGetVerifyState(const AirPlayPairingContext *context);

// One legacy step: 0 (with *outputLength bytes in output and *done set when
// the exchange is complete) or -1, which puts the verify state back to its
// start. No step logs; the callers do.
int AirPlayPairingContextProcessPairSetup(AirPlayPairingContext *context, const uint8_t *input,
                                          size_t inputLength, uint8_t *output, size_t outputCapacity,
                                          size_t *outputLength, uint8_t *done);
int AirPlayPairingContextProcessPairVerify(AirPlayPairingContext *context, const uint8_t *input,
                                           size_t inputLength, uint8_t *output, size_t outputCapacity,
                                           size_t *outputLength, uint8_t *done);

// out = first 16 bytes of SHA-512(name | shared secret); the same for a second
// name into secondOut when given.
void AirPlayPairingContextDeriveKey(const AirPlayPairingContext *context, const void *name, size_t nameLength,
                                    const void *secondName, size_t secondLength, uint8_t out[16],
                                    uint8_t secondOut[16]);
// key = first 16 bytes of SHA-512(keyLabel | secret), iv likewise with ivLabel.
void AirPlayPairingContextDerive128KeyIVWith128KeySecret(const AirPlayPairingContext *context,
                                                         const char *keyLabel, const char *ivLabel,
                                                         const uint8_t secret[16], uint8_t keyOut[16],
                                                         uint8_t ivOut[16]);

void AirPlayPairingContextSelfTest(void);

// ---- Random bytes, AES-CTR, identifiers ----

// Fills the buffer from the CSPRNG; false (and the buffer zeroed) when the
// source fails: callers must not go on with the bytes.
[[nodiscard]] bool AirPlayRandomBytes(void *buffer, size_t length);

// A fresh AES-128-CTR state per key: 0, or -1 when memory runs out.
int AES_CTR_INIT(airplay_cipher_context **state, const uint8_t key[16], const uint8_t iv[16]);
// Encrypts or decrypts (the keystream continues across calls): the length, or
// 0 after logging "AES CTR failed".
size_t AES_CTR_UPDATE(airplay_cipher_context *state, const uint8_t *input, size_t length, uint8_t *output);
// Wipes and frees the state; 0.
int AES_CTR_FINAL(airplay_cipher_context *state);

// A new random UUID text (lower case, 36 characters); NULL when the random
// source fails.
TWString *MVOAirplayMediaConnectionGenerateIdentifier(void);
