// ChaCha20, Poly1305 and the ChaCha20-Poly1305 AEAD, in the 64-bit-nonce
// layout ("64x64": 64-bit block counter, 8-byte nonce) and the RFC 8439 layout
// ("96x32": 32-bit block counter, 12-byte nonce). The one-shot functions run
// on OpenSSL; the streaming entry points keep their whole state in the
// caller's record (no allocation) and give the same bytes on any split.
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
bool chacha20_all_64x64(const uint8_t key[32], const uint8_t nonce[8], uint64_t counter, const uint8_t *in,
                        size_t n, uint8_t *out);
bool chacha20_all_96x32(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t *in,
                        size_t n, uint8_t *out);
// One-shot Poly1305 MAC.
bool poly1305(uint8_t tag[16], const uint8_t *bytes, size_t n, const uint8_t key[32]);
// The OR of all byte differences (0 when equal), in time independent of where they differ.
int memcmp_constant_time(const void *a, const void *b, size_t n);

// ---- streaming ----

// ChaCha20 state: words 0-3 the constant, 4-11 the key, 12-15 counter and
// nonce in the layout chosen at init; a partial block of input waits in the
// carry until 64 bytes are there or the stream ends.
typedef struct chacha20_state {
    uint32_t input[16];
    uint8_t carry[64];
    size_t carryLength;
} chacha20_state;

typedef struct poly1305_state {
    uint32_t r[5];
    uint32_t h[5];
    uint32_t pad[4];
    uint8_t buffer[16];
    size_t leftover;
} poly1305_state;

typedef struct chacha20_poly1305_state {
    chacha20_state chacha;
    poly1305_state poly;
    uint64_t aadLength;
    uint64_t cipherLength;
    bool aadPadded;
} chacha20_poly1305_state;

// A NULL nonce means all zero bytes.
void chacha20_init_64x64(chacha20_state *state, const uint8_t key[32], const uint8_t nonce[8],
                         uint64_t counter);
void chacha20_init_96x32(chacha20_state *state, const uint8_t key[32], const uint8_t nonce[12],
                         uint32_t counter);
// XORs the keystream into the input and answers the bytes written: output
// comes in whole 64-byte blocks (a partial block waits in the carry), so `out`
// needs room for the carried bytes plus n. `in` may equal `out` when every
// earlier piece was a multiple of 64 bytes.
size_t chacha20_update(chacha20_state *state, const uint8_t *in, size_t n, uint8_t *out);
// Writes the carried tail, answers its length and wipes the state.
size_t chacha20_final(chacha20_state *state, uint8_t *out);

// r = key bytes 0-15 clamped, s = bytes 16-31.
void poly1305_init2(poly1305_state *state, const uint8_t key[32]);
void poly1305_update(poly1305_state *state, const uint8_t *bytes, size_t n);
// Pads the last partial block, reduces, adds s; wipes the state.
void poly1305_final(poly1305_state *state, uint8_t tag[16]);

// ChaCha20 at block counter 0, the Poly1305 key from keystream block 0, data
// from block 1 on (RFC 8439 section 2.8).
void chacha20_poly1305_init_64x64(chacha20_poly1305_state *state, const uint8_t key[32],
                                  const uint8_t nonce[8]);
void chacha20_poly1305_init_96x32(chacha20_poly1305_state *state, const uint8_t key[32],
                                  const uint8_t nonce[12]);
// Absorbs AAD; every piece of AAD comes before any data.
void chacha20_poly1305_add_aad(chacha20_poly1305_state *state, const uint8_t *aad, size_t n);
// Streaming as chacha20_update (bytes written, whole blocks); the MAC absorbs
// the ciphertext. Decrypted bytes come out before the tag is checked: a
// caller keeps them until chacha20_poly1305_verify says 0.
size_t chacha20_poly1305_encrypt(chacha20_poly1305_state *state, const uint8_t *in, size_t n, uint8_t *out);
size_t chacha20_poly1305_decrypt(chacha20_poly1305_state *state, const uint8_t *in, size_t n, uint8_t *out);
// Writes the tail (answers its length) and the tag; wipes the state.
size_t chacha20_poly1305_final(chacha20_poly1305_state *state, uint8_t *out, uint8_t tag[16]);
// Writes the decrypted tail (answers its length); *result 0 when the tag
// matches, -6754 otherwise; wipes the state.
size_t chacha20_poly1305_verify(chacha20_poly1305_state *state, uint8_t *out, const uint8_t tag[16],
                                int *result);
