// HMAC-SHA512 and HKDF-SHA512 (RFC 2104, RFC 5869) on OpenSSL 3.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_mac_ctx_st;

// One HMAC-SHA512 computation; the caller owns it (on the stack). Final ends
// it and frees what Init made.
typedef struct CryptoHMACContext {
    struct evp_mac_ctx_st *mac;
} CryptoHMACContext;

// Keys of any length (longer than 128 bytes are hashed first, as RFC 2104 says).
void CryptoHMACInit(CryptoHMACContext *ctx, const void *key, uint64_t keyLength);
void CryptoHMACUpdate(CryptoHMACContext *ctx, const void *bytes, uint64_t length);
// Writes the 64-byte MAC (64 zero bytes when the computation failed, after a log line).
void CryptoHMACFinal(CryptoHMACContext *ctx, uint8_t mac[64]);

// HKDF-SHA512: outLength bytes to out. An empty salt stands for 64 zero bytes;
// outLength 0 writes nothing; more than 255 * 64 bytes cannot be derived and
// leave out untouched after a log line.
void crypto_hkdf2(const void *ikm, uint32_t ikmLength, const void *salt, uint64_t saltLength,
                  const void *info, uint64_t infoLength, uint64_t outLength, void *out);

// Entry points kept for callers; they do nothing.
void crypto_sha512hmac(void);
void crypto_hkdf(void);
