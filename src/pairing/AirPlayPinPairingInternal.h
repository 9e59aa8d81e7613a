// The PIN pairing context's fields, for the tests that check its seals
// against an independent AES-GCM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pairing/AirPlayPinPairing.h"
#include "pairing/SRP.h"
#include "socket-set/ciphers/airplay_cipher.h"

enum : size_t {
    kAirPlayPinPairingSaltLength = 16,
    kAirPlayPinPairingProofLength = 20, // SHA-1
};

struct AirPlayPinPairingContext {
    uint32_t role;      // 1 client, 0 server
    uint32_t pairState; // see AirPlayPinPairing.h
    const SRP_METHOD *srpMethod;
    SRP *srp;
    uint8_t *K; // SRP session key, 40 bytes (wiped when freed)
    size_t KLength;
    AirPlayPairingContext *pairing; // not owned
    char *username;
    char *password; // the PIN: first entry of the list (wiped when freed)
    TWArray *passwords;
    uint8_t aesKey[16];
    uint8_t aesIV[16];
    airplay_cipher_context sealing; // AES-128-GCM, running IV
    airplay_cipher_context opening;
    bool keysExchanged; // server: message 5 was answered
};
