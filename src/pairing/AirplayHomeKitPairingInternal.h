// The HomeKit-style pairing context's fields and the key-schedule steps that
// the pair-setup and pair-verify engine runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pairing/AirplayHomeKitPairing.h"
#include "pairing/SRP.h"

enum : int {
    kAirplayHomeKitSlotKey = 0,
    kAirplayHomeKitSlotControlRead,
    kAirplayHomeKitSlotControlWrite,
    kAirplayHomeKitSlotEventsRead,
    kAirplayHomeKitSlotEventsWrite,
    kAirplayHomeKitSlotDataStreamRead,
    kAirplayHomeKitSlotDataStreamWrite,
    kAirplayHomeKitSlotCount,
};

enum : size_t {
    kAirplayHomeKitSaltLength = 16,
    kAirplayHomeKitPublicValueLength = 384, // SRP A and B: the size of the 3072-bit group
    kAirplayHomeKitProofLength = 64,
};

struct AirplayHomeKitPairingCtx {
    int role;             // 1 controller, 0 accessory
    uint8_t setupState;   // pair-setup step
    uint8_t verifyState;  // pair-verify step; 0 while none has run
    uint8_t pairingFlags; // accessory: flags of the controller's M1
    uint8_t method;       // accessory: method of the controller's M1; 0xFF until one came
    const SRP_METHOD *srpMethod;
    SRP *srp;
    uint8_t *K; // SRP session key (wiped when freed)
    size_t KLength;
    char *username;
    char *password;                              // setup code (wiped when freed)
    uint8_t salt[kAirplayHomeKitSaltLength];     // controller: the salt of M2
    uint8_t B[kAirplayHomeKitPublicValueLength]; // controller: the accessory's public value of M2
    AirPlayPairingContext *pairing;              // identity, X25519 exchange, peer
    uint8_t slots[kAirplayHomeKitSlotCount][32];
};

// Wipes and frees K.
void AirplayHomeKitPairingFreeComputedKey(AirplayHomeKitPairingCtx *ctx);

// Keeps a copy of the SRP session key (replacing and wiping any earlier one);
// false when memory runs out.
bool AirplayHomeKitPairingSetComputedKey(AirplayHomeKitPairingCtx *ctx, const uint8_t *key, size_t length);
// End of pair-verify: "control-read/-write" and "events-read/-write" from the
// pairing identity's X25519 shared secret, with the labels of the context's role.
void AirplayHomeKitPairingDeriveSessionKeys(AirplayHomeKitPairingCtx *ctx);
// Accessory, transient pair-setup: "control-read/-write" from K (false without K).
bool AirplayHomeKitPairingDeriveTransientKeys(AirplayHomeKitPairingCtx *ctx);
