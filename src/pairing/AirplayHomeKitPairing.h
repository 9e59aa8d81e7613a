// The HomeKit-style pairing context and its key schedule: the seven named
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
#include "twfoundation/TWObject.h"

typedef struct AirplayHomeKitPairingCtx AirplayHomeKitPairingCtx;

enum : int {
    kAirplayHomeKitPairingRoleAccessory = 0,
    kAirplayHomeKitPairingRoleController = 1,
};

// role 1: controller (client), 0: accessory (server). Creates the pairing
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
