// AirPlayAESCtx: the RSA key and AES-128 key material of the RSA/AES audio
// path. The sender proves with an Apple-Challenge that the receiver holds the
// RSA private key, then hands it a fresh AES key wrapped with RSA-OAEP (SHA-1).
// The receiver role (answer a challenge, unwrap a key) serves the self-test.
//
// The RSA private key is a setting: a PEM file (PKCS#1 or PKCS#8) readable by
// its owner only (mode 0600), named by AirPlayAESCtxSetPrivateKeyFile or, when
// that was never called, by the environment variable MIRROVANE_RAOP_PRIVATE_KEY.
// There is no built-in key: until one is configured every RSA step fails with
// a log line naming the setting.
//
// Base64 texts are made by mvep_base64_encode (a line feed follows the text,
// not counted in its length) and read by mvep_base64_decode (padding optional).
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWObject.h"

struct evp_pkey_st;

typedef struct AirPlayAESCtx AirPlayAESCtx;

enum : int {
    kAirPlayAESRoleReceiver = 0,
    kAirPlayAESRoleSender = 1,
};

// The setting (NULL goes back to the environment variable). Read by every
// AirPlayAESCtxCreate that follows.
void AirPlayAESCtxSetPrivateKeyFile(const char *path);
// Whether a key file is named at all (by the setting or the environment);
// says nothing of whether the file is usable.
bool AirPlayAESCtxIsPrivateKeyConfigured(void);
// The environment variable that names the key file.
extern const char *const kAirPlayAESPrivateKeyEnvironment;

// role 1 sender, 0 receiver. Loads the configured key (a context without one
// still answers the non-RSA calls) and, as sender, draws the challenge.
// NULL when memory or the random source fails.
AirPlayAESCtx *AirPlayAESCtxCreate(int role);
void AirPlayAESCtxDestroy(AirPlayAESCtx *ctx);

// Sender: new base64 text of the 16-byte challenge (24 characters); NULL for
// the receiver role. The caller frees it.
char *AirPlayAESCtxGetChallenge(AirPlayAESCtx *ctx, size_t *outLength);
// Sender: the answer's RSA public-key decryption (PKCS#1 v1.5) starts with the challenge.
bool AirPlayAESCtxVerifyResponse(AirPlayAESCtx *ctx, const char *response, size_t length);
// Sender: a new random key and IV; the key wrapped with RSA-OAEP and both as
// base64 texts (the caller frees them). Empty outputs (NULL, 0) otherwise;
// the key text stays empty when the RSA step fails.
void AirPlayAESCtxGenerateKeyAndIV(AirPlayAESCtx *ctx, char **keyText, size_t *keyLength, char **ivText,
                                   size_t *ivLength);
void AirPlayAESCtxGetKeyAndIV(const AirPlayAESCtx *ctx, uint8_t key[16], uint8_t iv[16]);
// The RSA key, borrowed; NULL when none is configured.
struct evp_pkey_st *AirPlayAESCtxGetRSA(const AirPlayAESCtx *ctx);
// Receiver: signs (raw PKCS#1 v1.5) the decoded challenge followed by the IP
// address text and the hardware address text; new base64 text or NULL.
char *AirPlayAESCtxGetResponseWithChallenge(AirPlayAESCtx *ctx, const char *challenge, size_t length,
                                            size_t *outLength);
// Receiver: unwraps the key (when its text decodes to bytes) and reads the IV,
// which must be 16 bytes.
bool AirPlayAESCtxParseKeyAndIV(AirPlayAESCtx *ctx, const char *keyText, size_t keyLength, const char *ivText,
                                size_t ivLength);
void AirPlayAESCtxSetIPAddress(AirPlayAESCtx *ctx, const TWString *address);
void AirPlayAESCtxSetHWAddress(AirPlayAESCtx *ctx, const TWString *address);

// Self-test: a sender and a receiver context through challenge, answer and
// key exchange, logged; true when every step succeeded.
bool AirPlayAESCtxTest(void);
