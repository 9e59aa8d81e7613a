// PIN pairing: an SRP-6a exchange (RFC 5054 2048-bit group, generator 2,
// SHA-1 with the interleaved session key of RFC 2945) in which the PIN that
// the receiver shows is the password, followed by the swap of both sides'
// Ed25519 public keys sealed with AES-128-GCM. The messages are binary
// property lists, the bodies of POST /pair-setup-pin:
//
//   1 client  "method" = "pin", "user" = user name (strings)
//   2 server  "pk" = B, "salt" = salt (16 bytes)
//   3 client  "pk" = A, "proof" = M1
//   4 server  "proof" = M2
//   5 client  "epk" = own Ed25519 public key sealed, "authTag" = GCM tag
//   6 server  "epk", "authTag"
//
// Message 1 is made by the caller (the connection that starts the exchange);
// the engine answers the others. Key and IV of the seal are the first 16
// bytes of SHA-512("Pair-Setup-AES-Key" | K) and SHA-512("Pair-Setup-AES-IV" |
// K); each seal or open first steps the 16-byte IV as a big-endian counter, so
// message 5 goes under IV + 1 and message 6 under IV + 2. The received key is
// kept in the attached pairing context and stored under its peer identifier.
// PINs and K are never logged.
#pragma once

#include <cstdint>

#include "pairing/AirPlayPairing.h"
#include "twfoundation/TWObject.h"

typedef struct AirPlayPinPairingContext AirPlayPinPairingContext;

enum : uint32_t {
    kAirPlayPinPairingRoleServer = 0,
    kAirPlayPinPairingRoleClient = 1,
};

// Pair states. Client: waiting for message 2, 4, 6, then done.
// Server: waiting for message 1, 3, 5 (it stays in the last).
enum : uint32_t {
    kAirPlayPinPairingStateServerWaitStart = 0,
    kAirPlayPinPairingStateServerWaitProof = 1,
    kAirPlayPinPairingStateServerWaitKey = 2,
    kAirPlayPinPairingStateClientWaitPublicValue = 3,
    kAirPlayPinPairingStateClientWaitProof = 4,
    kAirPlayPinPairingStateClientWaitKey = 5,
    kAirPlayPinPairingStateClientDone = 6,
};

// The server's answer to a wrong PIN (client proof) in message 3.
enum : int { kAirPlayPinPairingResultUnauthorized = 401 };

// role 1 client (pair state 3), 0 server (pair state 0). NULL when memory
// runs out.
AirPlayPinPairingContext *AirPlayPinPairingContextCreate(uint32_t role);
// Wipes and frees; the attached pairing context is not destroyed.
void AirPlayPinPairingContextDestroy(AirPlayPinPairingContext *context);
// The own identity comes from it and the peer's key goes to it (not owned:
// it must outlive the exchange).
void AirPlayPinPairingContextSetPairingContext(AirPlayPinPairingContext *context,
                                               AirPlayPairingContext *pairingContext);
// The SRP user name (the client's; the server takes it from message 1): 0, or
// -1 after a log line.
int AirPlayPinPairingContextSetUsername(AirPlayPinPairingContext *context, const char *username);
// The PIN. SetPassword wraps it in a one-element list for SetPasswords, which
// keeps a copy of the list (NULL clears it) and uses its first entry.
void AirPlayPinPairingContextSetPassword(AirPlayPinPairingContext *context, const char *password);
void AirPlayPinPairingContextSetPasswords(AirPlayPinPairingContext *context, TWArray *passwords);
uint32_t AirPlayPinPairingGetPairState(const AirPlayPinPairingContext *context);

// One step: the received message in, the reply (a new malloc'd binary
// property list that the caller frees) out; *output and *outputLength are
// cleared first and stay so for a step without reply. 0 success, -1 failure
// (logged; the pair state stays), 401 from the server for a wrong PIN.
// Values of fixed size must have exactly that size: public values 256 bytes,
// proofs 20, salt 16, sealed keys 32, tags 16.
int AirPlayPinPairingProcessPinSetup(AirPlayPinPairingContext *context, const uint8_t *input,
                                     uint32_t inputLength, uint8_t **output, uint32_t *outputLength);

// Self-tests, logged: the SRP exchange alone (Test2) and a server and a
// client context through messages 1 to 6 (Test), each with its own pairing
// context. True when every step succeeded.
bool AirPlayPinPairingTest2(void);
bool AirPlayPinPairingTest(void);
