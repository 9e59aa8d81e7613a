// The HomeKit-style pairing context: pair-setup (M1-M6: SRP-6a over the
// 3072-bit group with SHA-512, then the exchange of long-term Ed25519 keys) and
// pair-verify (M1-M4: X25519 with Ed25519 signatures) in the controller
// (client) and accessory (server) roles, as TLV8 message bodies; and its key
// schedule: the seven named
// 32-byte key slots, the control and event keys drawn at the end of
// pair-verify, the data-stream keys per stream connection and the derivations
// from the SRP session key K. All keys come from HKDF-SHA512 (CryptoHKDF.h).
//
// Slots, in order: "key", "control-read", "control-write", "events-read",
// "events-write", "ds-read", "ds-write". The controller (client) and the
// accessory (server) fill them with mirrored labels, so that one side's read
// key is the other's write key.
//
// A derivation that needs K fails on a context without K: it logs and writes
// nothing.
#pragma once

#include <cstdint>

#include "pairing/AirPlayPairing.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWObject.h"

typedef struct AirplayHomeKitPairingCtx AirplayHomeKitPairingCtx;

enum : int {
    kAirplayHomeKitPairingRoleAccessory = 0,
    kAirplayHomeKitPairingRoleController = 1,
};

// The setup code of receivers that show no PIN. Like every setup code and
// PIN it is never logged.
extern const char kAirplayHomeKitPairingDefaultSetupCode[];

// Results of the Process calls besides 0 (success) and -1 (failure, logged):
// the peer's error code (item 7), of which these two are acted on, and 401
// from the accessory when the controller's proof is wrong.
enum : int {
    kAirplayHomeKitPairingErrorAuthentication = 2, // the context was reset for a new setup code
    kAirplayHomeKitPairingErrorBackoff = 3,        // the accessory asks to retry later (delay logged)
    kAirplayHomeKitPairingResultUnauthorized = 401,
};

// role 1: controller (client), any other: accessory (server). Creates the pairing
// identity for the role (which stores a UUID public identifier, see
// AirPlayPairingInitializeMyPersistantKeys) and the SRP-6a object over SHA-512
// with the user "Pair-Setup". NULL when memory runs out.
AirplayHomeKitPairingCtx *AirplayHomeKitPairingCtxCreate(int role);
void AirplayHomeKitPairingContextDestroy(AirplayHomeKitPairingCtx *ctx);

// A new dictionary (+1) of seven TWData values of 32 bytes, copied from the slots.
TWDictionary *AirplayHomeKitPairingGetCryptors(const AirplayHomeKitPairingCtx *ctx);
// Data-stream keys of one stream connection (32 bytes each), salt
// "DataStream-Salt%i" with the low 32 bits of the id; from the pair-verify
// shared secret once a pair-verify has run on the context, else from K.
// False (nothing written) when neither is there.
bool AirplayHomeKitPairingDeriveAudioStreamKey(const AirplayHomeKitPairingCtx *ctx,
                                               uint64_t streamConnectionID, uint8_t outputKey[32],
                                               uint8_t inputKey[32]);
// HKDF-SHA512(K, salt text, 8 bytes of info) -> 32 bytes; false without K.
bool AirplayHomeKitPairingDeriveKey(const AirplayHomeKitPairingCtx *ctx, const char *salt,
                                    const uint8_t info[8], uint8_t out[32]);
// key/iv = first 16 bytes of SHA-512("AirPlayStreamKey%llu"/"AirPlayStreamIV%llu" | K),
// the id widened with its sign; false without K.
bool AirplayHomeKitPairingDeriveScreenStreamKeyIV(const AirplayHomeKitPairingCtx *ctx, int32_t streamID,
                                                  uint8_t key[16], uint8_t iv[16]);
// New TWData (+1) with K; NULL when there is none.
TWData *AirplayHomeKitPairingCopyComputedKey(const AirplayHomeKitPairingCtx *ctx);
// New TWData (+1) with the 32 bytes of slot "key".
TWData *AirplayHomeKitPairingCopyDerivedKey(const AirplayHomeKitPairingCtx *ctx);

// Not used by the exchanges; kept for the caller.
void AirplayHomeKitPairingContextSetUsername(AirplayHomeKitPairingCtx *ctx, const char *username);
// The setup code for the next SRP step (the receiver's PIN, or
// kAirplayHomeKitPairingDefaultSetupCode); copied.
void AirplayHomeKitPairingContextSetPassword(AirplayHomeKitPairingCtx *ctx, const char *password);
// When the store knows the identifier, it becomes the expected peer and its
// LTPK is loaded; otherwise nothing changes.
void AirplayHomeKitPairingContextSetPeerIdentifier(AirplayHomeKitPairingCtx *ctx, TWString *identifier);
// Controller setup: 0 idle, 1, 3, 5 after sending M1, M3, M5, 7 done.
// Controller verify: 0 idle, 1, 3 after sending M1, M3, 4 done. Between the
// steps (and after a failure) they hold the state byte last received.
int AirplayHomeKitPairingContextGetSetupState(const AirplayHomeKitPairingCtx *ctx);
int AirplayHomeKitPairingContextGetVerifyState(const AirplayHomeKitPairingCtx *ctx);

// One pair-setup (Process) or pair-verify (ProcessVerify) step. input: the
// received body, NULL and 0 to start (controller). On success with something
// to send, *output is a new malloc'd body of *outputLength bytes that the
// caller frees; steps with nothing to send leave both untouched. Every item
// of a fixed size must have exactly that size; the controller only accepts
// replies in the order of the exchange, and pair-verify accepts only the peer
// it expects (the identifier set by SetPeerIdentifier or pair-setup).
int AirplayHomeKitPairingProcess(AirplayHomeKitPairingCtx *ctx, const uint8_t *input, uint32_t inputLength,
                                 uint8_t **output, uint32_t *outputLength);
int AirplayHomeKitPairingProcessVerify(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                       uint32_t inputLength, uint8_t **output, uint32_t *outputLength);
// The role-specific steps that the two calls above pick from.
int AirplayHomeKitPairingProcess_Client(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                        uint32_t inputLength, uint8_t **output, uint32_t *outputLength);
int AirplayHomeKitPairingProcess_Server(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                        uint32_t inputLength, uint8_t **output, uint32_t *outputLength);
int AirplayHomeKitPairingProcessVerify_Client(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                              uint32_t inputLength, uint8_t **output, uint32_t *outputLength);
int AirplayHomeKitPairingProcessVerify_Server(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                              uint32_t inputLength, uint8_t **output, uint32_t *outputLength);

// After an authentication error: drops K and the SRP exchange and puts the
// setup state back to 0, so that a new pair-setup (with another code) can run.
void AirplayHomeKitSessionReset(AirplayHomeKitPairingCtx *ctx);

// Logs each item of a TLV8 list ("TLV Type: %s (%i) length: %i") at debug
// level; with dumpValues 1 the values are printed too, only when the log level
// is debug or finer.
void AirplayHomeKitPairingLogTLVList(TWList *list, int dumpValues);
// Logs the text of an error code of item 7 ("HKPError: ...").
void AirplayHomeKitLogError(int code);
