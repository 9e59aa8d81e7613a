// ChaCha20, Poly1305 and the ChaCha20-Poly1305 AEAD, in the 64-bit-nonce
// layout ("64x64": 64-bit block counter, 8-byte nonce) and the RFC 8439 layout
// ("96x32": 32-bit block counter, 12-byte nonce), on OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>

enum { kChaCha20Poly1305TagMismatch = -6754 };

// Seal: out = n ciphertext bytes, tag = 16 bytes. False only when the library fails.
bool chacha20_poly1305_encrypt_all_64x64(const uint8_t key[32], const uint8_t nonce[8], const uint8_t *aad,
                                         size_t aadLength, const uint8_t *plain, size_t n, uint8_t *out,
                                         uint8_t tag[16]);
// Open: 0 and out = n plaintext bytes when the tag matches; -6754 otherwise,
// and out is not written.
int chacha20_poly1305_decrypt_all_64x64(const uint8_t key[32], const uint8_t nonce[8], const uint8_t *aad,
                                        size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *out,
                                        const uint8_t tag[16]);
bool chacha20_poly1305_encrypt_all_96x32(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *aad,
                                         size_t aadLength, const uint8_t *plain, size_t n, uint8_t *out,
                                         uint8_t tag[16]);
int chacha20_poly1305_decrypt_all_96x32(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *aad,
                                        size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *out,
                                        const uint8_t tag[16]);

// As the 64x64 open, but writing straight into `out` even when the tag turns
// out wrong (for callers that own `out` and drop it on failure); true for a good tag.
bool chacha20_poly1305_open_into_64x64(const uint8_t key[32], const uint8_t nonce[8], const uint8_t *aad,
                                       size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *out,
                                       const uint8_t tag[16]);

// out = in XOR keystream starting at the given block counter.
bool chacha20_all_64x64(const uint8_t key[32], const uint8_t nonce[8], uint64_t counter, const uint8_t *in, size_t n,
                        uint8_t *out);
bool chacha20_all_96x32(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t *in, size_t n,
                        uint8_t *out);
// One-shot Poly1305 MAC.
bool poly1305(uint8_t tag[16], const uint8_t *bytes, size_t n, const uint8_t key[32]);
// The OR of all byte differences (0 when equal), in time independent of where they differ.
int memcmp_constant_time(const void *a, const void *b, size_t n);
