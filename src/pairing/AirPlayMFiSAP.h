// MFi SAP: the authentication exchange of accessories that carry an MFi
// certificate. Two messages of an X25519 key exchange in which the accessory
// signs both public keys and sends its certificate; both sides end with an
// AES-128-CTR keystream for the stream payload.
//
//   M1 client -> accessory, 33 bytes: version (1), client X25519 public key
//   M2 accessory -> client: accessory X25519 public key (32), certificate
//      length (32-bit big-endian), certificate (DER), signature length
//      (32-bit big-endian), signature
//
// X25519 secrets are HKDF-SHA512 over 32 random bytes ("MFiSAP-ECDH-Salt",
// "MFiSAP-ECDH-Info"). AES key and IV are the first 16 bytes of SHA-1 over
// "AES-KEY\0" or "AES-IV\0" followed by the shared secret; one keystream covers
// the signature (when it is sent encrypted) and then the payload.
//
// The signature is RSA PKCS#1 v1.5 over a SHA-1 DigestInfo header followed by
// the 64 bytes (accessory key | client key) in the digest's place; it is the
// only form accepted. The server signs with the RAOP RSA key (the setting of
// airplay_aes.h) and sends its public key in DER where the certificate goes;
// in version 1 it sends the signature in the clear. The client requires an
// X.509 certificate that chains to the CA bundle of the setting below, and
// decrypts the signature with the keystream before checking it. Without a CA
// bundle every client exchange fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pairing/airplay_aes.h"

struct airplay_cipher_context;

typedef struct AirPlayMFiSAPCtx AirPlayMFiSAPCtx;

enum : int {
    kAirPlayMFiSAPRoleServer = 0,
    kAirPlayMFiSAPRoleClient = 1,
};

enum : uint8_t {
    kAirPlayMFiSAPStateInitial = 0,
    kAirPlayMFiSAPStateDone = 3, // after the role's step
};

// The CA bundle (PEM file) that accessory certificates must chain to. NULL
// goes back to the environment variable MIRROVANE_MFI_CA_BUNDLE. Read by
// every client step that follows.
void AirPlayMFiSAPSetCABundleFile(const char *path);

// role 1 client, 0 server; version 1. NULL when memory runs out.
AirPlayMFiSAPCtx *AirPlayMFiSAPCtxCreate(int role);
void AirPlayMFiSAPCtxDestroy(AirPlayMFiSAPCtx *ctx);
uint8_t AirPlayMFiSAPCtxGetState(const AirPlayMFiSAPCtx *ctx);
// Lent; the context keeps them.
AirPlayAESCtx *AirPlayMFiSAPCtxGetAESCtx(const AirPlayMFiSAPCtx *ctx);
// The keystream; NULL until an exchange made one.
struct airplay_cipher_context *AirPlayMFiSAPCtxGetAES(const AirPlayMFiSAPCtx *ctx);

// One step of the role (client: M1 from no input, then M2 in; server: M1 in,
// M2 out). 0 with *output a new malloc'd message of *outputLength bytes (the
// caller frees it; none for the client's last step) and *done set when the
// exchange is complete; -1 after a log line. A context of another role
// answers -1 and does nothing. A step in a state without one logs and
// answers 0 with no output.
int AirPlayMFiSAPCtxProcess(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t inputLength, uint8_t **output,
                            size_t *outputLength, uint8_t *done);
int AirPlayMFiSAPCtxProcess_client(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t inputLength,
                                   uint8_t **output, size_t *outputLength, uint8_t *done);
int AirPlayMFiSAPCtxProcess_server(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t inputLength,
                                   uint8_t **output, size_t *outputLength, uint8_t *done);

// Runs the keystream over the bytes: the length, or 0 after a log line.
size_t AirPlayMFiSAPCtxEncrypt(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t length, uint8_t *output);
size_t AirPlayMFiSAPCtxDecrypt(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t length, uint8_t *output);

// Kept for callers; does nothing.
void AirPlayMFiSAPCtxTest(void);
