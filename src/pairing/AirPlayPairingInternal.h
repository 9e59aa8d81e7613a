// The pairing context's fields, for the pairing engines of this folder that
// build on it (HomeKit-style and PIN pairing), and the store hook of the tests.
#pragma once

#include <cstdint>

#include "pairing/AirPlayPairing.h"

struct AirPlayPairingContext {
    uint32_t setupState;
    uint32_t server; // 1 in the server role
    uint32_t verifyState;
    uint8_t ownX25519Public[32];
    uint8_t ownX25519Private[32]; // wiped once the shared secret is made
    uint8_t ownEd25519Public[32];
    uint8_t ownEd25519Private[32]; // signing copy, wiped after signing
    uint8_t peerLTPK[32];
    uint8_t peerX25519Public[32];
    uint8_t sharedSecret[32];
    uint32_t identityPresent;
    uint8_t identityPublic[32];
    uint8_t identityPrivate[32]; // Ed25519 seed
    airplay_cipher_context *aesCTR;
    TWString *peerIdentifier;
    uint8_t paired;
    TWString *publicIdentifier;
};

// Closes the shared store so that the next AirPlayPairingSharedStorage opens
// it again from its file (tests of restarts).
void AirPlayPairingSharedStorageCloseForTesting(void);
