// One direction of an encrypted connection and every framing used with it:
// AES-128-GCM transport frames, ChaCha20-Poly1305 transport frames and stream
// packets, whole-message GCM sealing, the AES-128-CTR keystream and AES-128-CBC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWObject.h"

struct evp_cipher_ctx_st;

// Frames a peer announces longer than this end the connection.
enum { kAirPlayMaxFrameLength = 1 << 20 };
// ChaCha20-Poly1305 frames carry at most 65535 bytes; longer messages go out
// as frames of this size.
enum { kAirPlayChaChaSplitLength = 1024 };

// A context starts zero-filled (`airplay_cipher_context ctx{}`, calloc); the
// init functions may then be called on it any number of times: each re-key
// replaces the key, frees the library state made for the old one and drops
// buffered frame bytes. airplay_gcm_cleanup frees what a context holds.
typedef struct airplay_cipher_context {
    uint8_t aesKey[16]; // raw AES-128 key for CTR and CBC
    uint8_t iv[16];     // GCM IV, CTR: the next counter block, CBC IV
    uint8_t key[16];    // GCM key
    int position;       // CTR: bytes of the last keystream block already used
    struct evp_cipher_ctx_st *gcm;
    struct evp_cipher_ctx_st *block; // AES-128-ECB for CBC
    int pendingLength;
    bool partial;
    TWData *partialBuffer;
    uint8_t nonce[8]; // little-endian 64-bit counter
    uint8_t chachaKey[32];
    // The keys the library contexts above were keyed with, so that a key
    // written into the fields directly is still the one used.
    uint8_t gcmLoadedKey[16];
    uint8_t blockLoadedKey[16];
    struct evp_cipher_ctx_st *chacha; // ChaCha20-Poly1305 frames, keyed once
    uint8_t chachaLoadedKey[32];
    // AES-128-CTR keystream, kept across calls; the key, counter and position
    // it stands at, so that fields written directly start it again from them.
    struct evp_cipher_ctx_st *ctr;
    uint8_t ctrLoadedKey[16];
    uint8_t ctrIV[16];
    int ctrPosition;
} airplay_cipher_context;

int airplay_init_chacha20_poly1305(airplay_cipher_context *ctx, const uint8_t key[32]);
int airplay_decrypt_init_gcm(airplay_cipher_context *ctx, const uint8_t *iv, size_t ivLength,
                             const uint8_t *key, size_t keyLength);
// CTR and CBC: the raw AES-128 key and the 16-byte IV/counter.
int airplay_init_aes(airplay_cipher_context *ctx, const uint8_t key[16], const uint8_t iv[16]);
void airplay_gcm_cleanup(airplay_cipher_context *ctx);

// Frame sealing and opening into the caller's memory (no allocation).
// Sealing writes one frame into `frame` (capacity at least n + 20 for GCM,
// n + 18, or n + 26 with the appended nonce, for ChaCha20-Poly1305) and
// answers its length, -1 on failure; `plain` may already sit where the
// ciphertext goes (frame + 4 for GCM, frame + 2 for ChaCha20-Poly1305), so a
// caller that builds its message there seals it in place. A ChaCha20-Poly1305
// frame carries at most 65535 bytes.
long airplay_seal_gcm_frame(airplay_cipher_context *ctx, const uint8_t *plain, size_t n, uint8_t *frame,
                            size_t capacity);
long airplay_seal_chacha20_poly1305_frame(airplay_cipher_context *ctx, const uint8_t *plain, size_t n,
                                          bool appendNonce, uint8_t *frame, size_t capacity);
// Opening one whole frame into `out` (room for the frame's plaintext; it may
// be frame + 4 (GCM) or frame + 2 (ChaCha20-Poly1305) to open in place): 0
// with the plaintext length in *plainLength and the bytes the frame took in
// *frameLength; -2 when `length` is shorter than the frame it announces
// (nothing consumed, the IV or nonce unchanged); -1 when the frame fails to
// open, and `out` then holds nothing of use. Bytes beyond the frame are left alone.
int airplay_open_gcm_frame(airplay_cipher_context *ctx, const uint8_t *frame, size_t length, uint8_t *out,
                           size_t *plainLength, size_t *frameLength);
int airplay_open_chacha20_poly1305_frame(airplay_cipher_context *ctx, const uint8_t *frame, size_t length,
                                         uint8_t *out, size_t *plainLength, size_t *frameLength);

// Transport frames. Sealing answers 0 with a new buffer (caller frees), -1 on
// failure. Opening answers 0 with the plaintext of every frame the bytes
// complete (concatenated, NUL after it, not counted), -2 while a frame is
// incomplete, -1 when a frame fails to open or announces an impossible length:
// the connection is then out of step and must end.
int airplay_encrypt_gcm(airplay_cipher_context *ctx, const uint8_t *plain, size_t n, uint8_t **out,
                        uint32_t *outLength);
int airplay_decrypt_gcm(airplay_cipher_context *ctx, const uint8_t *bytes, size_t length, uint8_t **out,
                        uint32_t *outLength);
// Messages over 65535 bytes are sealed as consecutive frames of 1024 bytes.
int airplay_encrypt_chacha20_poly1305(airplay_cipher_context *ctx, const uint8_t *plain, size_t n,
                                      uint8_t **out, uint32_t *outLength);
int airplay_encrypt_chacha20_poly1305_append_nonce(airplay_cipher_context *ctx, const uint8_t *plain,
                                                   size_t n, uint8_t **out, uint32_t *outLength);
int airplay_decrypt_chacha20_poly1305(airplay_cipher_context *ctx, const uint8_t *bytes, size_t length,
                                      uint8_t **out, uint32_t *outLength);

// Stream packets.
int airplay_encrypt_chacha20_poly1305_append_aad(airplay_cipher_context *ctx, const uint8_t *aad,
                                                 size_t aadLength, const uint8_t *plain, size_t n,
                                                 uint8_t *out, int *outLength);
int airplay_encrypt_chacha20_poly1305_append_nonce_aad(airplay_cipher_context *ctx, const uint8_t *aad,
                                                       size_t aadLength, const uint8_t *plain, size_t n,
                                                       uint8_t *out, uint32_t *outLength);
int airplay_decrypt_chacha20_poly1305_audio_packet(airplay_cipher_context *ctx, const uint8_t *aad,
                                                   size_t aadLength, const uint8_t *packet, size_t length,
                                                   uint8_t *out, uint32_t *outLength);
int airplay_decrypt_chacha20_poly1305_video_packet(airplay_cipher_context *ctx, const uint8_t *aad,
                                                   size_t aadLength, const uint8_t *packet, size_t length,
                                                   uint8_t *out, int *outLength);
// Whole-message GCM without AAD; the IV is incremented first.
int airplay_encrypt_gcm2(airplay_cipher_context *ctx, const uint8_t *plain, size_t n, uint8_t **out,
                         uint32_t *outLength, uint8_t **tag, uint32_t *tagLength);
int airplay_decrypt_gcm2(airplay_cipher_context *ctx, const uint8_t *cipher, size_t n, const uint8_t *tag,
                         size_t tagLength, uint8_t **out, int *outLength);

// AES-128-CTR: encrypts and decrypts; calls may split the stream anywhere.
int airplay_decrypt(airplay_cipher_context *ctx, const uint8_t *in, size_t length, uint8_t *out);
// AES-128-CBC decryption of whole blocks with a copy of the IV; answers 1, or 0 on failure.
int airplay_audio_decrypt(airplay_cipher_context *ctx, const uint8_t *in, int length, uint8_t *out);
// AES-128-CBC encryption of the whole blocks, starting from the stored IV on
// every call (the IV is not advanced); a trailing partial block is copied
// unencrypted. `out` may equal `in`. No allocation after the first call.
// Answers 1, or 0 on failure.
int airplay_audio_encrypt(airplay_cipher_context *ctx, const uint8_t *in, int length, uint8_t *out);
