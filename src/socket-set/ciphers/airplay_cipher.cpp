#include "socket-set/ciphers/airplay_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "socket-set/ciphers/chacha20_poly1305.h"
#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"

static const char *kTag = "SOCKETSET";

namespace {

void clearState(airplay_cipher_context *ctx)
{
    ctx->position = 0;
    ctx->pendingLength = 0;
    ctx->partial = false;
    std::memset(ctx->nonce, 0, sizeof(ctx->nonce));
}

void incrementIV(uint8_t iv[16])
{
    for (int i = 15; i >= 0; i--)
        if (++iv[i] != 0) break;
}

void incrementNonce(uint8_t nonce[8])
{
    for (int i = 0; i < 8; i++)
        if (++nonce[i] != 0) break;
}

// Frees the library state made for the current keys and drops buffered bytes.
void releaseLibraryState(airplay_cipher_context *ctx)
{
    EVP_CIPHER_CTX_free(ctx->gcm);
    EVP_CIPHER_CTX_free(ctx->block);
    EVP_CIPHER_CTX_free(ctx->chacha);
    EVP_CIPHER_CTX_free(ctx->ctr);
    ctx->gcm = nullptr;
    ctx->block = nullptr;
    ctx->chacha = nullptr;
    ctx->ctr = nullptr;
    TWObjectRelease(ctx->partialBuffer);
    ctx->partialBuffer = nullptr;
    OPENSSL_cleanse(ctx->gcmLoadedKey, sizeof(ctx->gcmLoadedKey));
    OPENSSL_cleanse(ctx->blockLoadedKey, sizeof(ctx->blockLoadedKey));
    OPENSSL_cleanse(ctx->chachaLoadedKey, sizeof(ctx->chachaLoadedKey));
    OPENSSL_cleanse(ctx->ctrLoadedKey, sizeof(ctx->ctrLoadedKey));
}

// The frames' ChaCha20-Poly1305 context, keyed once like the GCM one; a
// frame sets only its nonce (RFC 8439 form: four zero bytes, then the counter).
bool chachaRun(airplay_cipher_context *ctx, bool encrypt, const uint8_t *aad, size_t aadLength,
               const uint8_t *in, size_t n, uint8_t *out, uint8_t tag[16])
{
    if (n > INT_MAX || aadLength > INT_MAX) return false;
    if (!ctx->chacha || CRYPTO_memcmp(ctx->chachaLoadedKey, ctx->chachaKey, 32) != 0) {
        if (!ctx->chacha) {
            ctx->chacha = EVP_CIPHER_CTX_new();
            if (!ctx->chacha || EVP_CipherInit_ex(ctx->chacha, EVP_chacha20_poly1305(), nullptr, nullptr,
                                                  nullptr, encrypt) != 1) {
                TW_LOGE(kTag, "Failed to create cipher context.");
                EVP_CIPHER_CTX_free(ctx->chacha);
                ctx->chacha = nullptr;
                return false;
            }
        }
        if (EVP_CipherInit_ex(ctx->chacha, nullptr, nullptr, ctx->chachaKey, nullptr, encrypt) != 1) {
            EVP_CIPHER_CTX_free(ctx->chacha);
            ctx->chacha = nullptr;
            return false;
        }
        std::memcpy(ctx->chachaLoadedKey, ctx->chachaKey, 32);
    }
    EVP_CIPHER_CTX *c = ctx->chacha;
    uint8_t nonce[12] = {0, 0, 0, 0};
    std::memcpy(nonce + 4, ctx->nonce, 8);
    int written = 0, tail = 0;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, encrypt) != 1) return false;
    if (aadLength && EVP_CipherUpdate(c, nullptr, &written, aad, int(aadLength)) != 1) return false;
    written = 0;
    if (n && EVP_CipherUpdate(c, out, &written, in, int(n)) != 1) return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
    if (EVP_CipherFinal_ex(c, out + written, &tail) != 1) return false;
    if (encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) return false;
    return true;
}

// The GCM context is made and keyed once; every frame then only sets its IV.
// A key changed in the record since is loaded again.
bool gcmReady(airplay_cipher_context *ctx, bool encrypt)
{
    if (ctx->gcm && CRYPTO_memcmp(ctx->gcmLoadedKey, ctx->key, 16) == 0) return true;
    if (!ctx->gcm) {
        ctx->gcm = EVP_CIPHER_CTX_new();
        if (!ctx->gcm) {
            TW_LOGE(kTag, "Failed to create cipher context.");
            return false;
        }
        if (EVP_CipherInit_ex(ctx->gcm, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt) != 1) {
            TW_LOGE(kTag, "Failed to decrypt init.");
            EVP_CIPHER_CTX_free(ctx->gcm);
            ctx->gcm = nullptr;
            return false;
        }
        if (EVP_CIPHER_CTX_ctrl(ctx->gcm, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) != 1)
            TW_LOGE(kTag, "Failed to set IVLen.");
    }
    if (EVP_CipherInit_ex(ctx->gcm, nullptr, nullptr, ctx->key, nullptr, encrypt) != 1) {
        TW_LOGE(kTag, "Failed to decrypt init_ex.");
        EVP_CIPHER_CTX_free(ctx->gcm);
        ctx->gcm = nullptr;
        return false;
    }
    std::memcpy(ctx->gcmLoadedKey, ctx->key, 16);
    return true;
}

// One GCM operation under the context's key and its (already advanced) IV.
// `in` may equal `out`.
bool gcmRun(airplay_cipher_context *ctx, bool encrypt, const uint8_t *aad, size_t aadLength,
            const uint8_t *in, size_t n, uint8_t *out, uint8_t tag[16])
{
    if (n > INT_MAX || !gcmReady(ctx, encrypt)) return false;
    EVP_CIPHER_CTX *c = ctx->gcm;
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, ctx->iv, encrypt) != 1) {
        TW_LOGE(kTag, "Failed to decrypt init_ex.");
        return false;
    }
    int written = 0;
    if (aadLength && EVP_CipherUpdate(c, nullptr, &written, aad, int(aadLength)) != 1) {
        TW_LOGE(kTag, "GCM Decrypt Set AAD Failed.");
        return false;
    }
    written = 0;
    if (n && EVP_CipherUpdate(c, out, &written, in, int(n)) != 1) {
        TW_LOGE(kTag, "GCM Decrypt Set Ciphertext Failed.");
        return false;
    }
    if (!encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) {
        TW_LOGE(kTag, "GCM Decrypt Set Tag Failed.");
        return false;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(c, out + written, &tail) != 1) {
        if (encrypt) TW_LOGE(kTag, "GCM Decrypt Final Failed.");
        return false;
    }
    if (encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
        TW_LOGE(kTag, "GCM Decrypt Set Tag Failed.");
        return false;
    }
    return true;
}

void dropPartial(airplay_cipher_context *ctx)
{
    if (ctx->partialBuffer) TWDataReset(ctx->partialBuffer);
    ctx->partial = false;
    ctx->pendingLength = 0;
}

// The frame reader shared by both framings: `header` length bytes, then the
// ciphertext and a 16-byte tag; `open` opens one frame's ciphertext. Whole
// frames are opened straight from the caller's bytes; only a cut-off rest is
// buffered until the next call.
template <typename ReadLength, typename Open>
int readFrames(airplay_cipher_context *ctx, const uint8_t *bytes, size_t length, uint8_t **out,
               uint32_t *outLength, size_t header, ReadLength readLength, Open open)
{
    *out = nullptr;
    *outLength = 0;
    if (!ctx->partialBuffer) ctx->partialBuffer = TWDataWithCapacity(0);
    const uint8_t *source = bytes;
    size_t total = length;
    bool fromBuffer = TWDataGetLength(ctx->partialBuffer) > 0;
    if (fromBuffer) {
        if (uint64_t(TWDataGetLength(ctx->partialBuffer)) + length >
            uint64_t(kAirPlayMaxFrameLength) * 2 + 64) {
            TW_LOGE(kTag, "Too many buffered transport bytes");
            dropPartial(ctx);
            return -1;
        }
        if (length) TWDataAppendBytes(ctx->partialBuffer, bytes, uint32_t(length));
        source = TWDataGetBytes(ctx->partialBuffer);
        total = TWDataGetLength(ctx->partialBuffer);
    }
    if (total > UINT32_MAX - 1) {
        dropPartial(ctx);
        return -1;
    }
    uint8_t *plain = nullptr; // at most `total` bytes of plaintext come out
    size_t produced = 0, offset = 0;
    while (true) {
        size_t available = total - offset;
        if (!ctx->partial) {
            if (available < header) break;
            uint64_t n = readLength(source + offset);
            if (n > kAirPlayMaxFrameLength) {
                TW_LOGE(kTag, "Transport frame of %llu bytes refused", static_cast<unsigned long long>(n));
                std::free(plain);
                dropPartial(ctx);
                return -1;
            }
            ctx->pendingLength = int(n);
            ctx->partial = true;
        }
        size_t n = size_t(ctx->pendingLength);
        if (available < header + n + 16) break;
        if (!plain) plain = static_cast<uint8_t *>(std::malloc(total + 1));
        if (!plain || !open(source + offset, header, source + offset + header, n, plain + produced,
                            source + offset + header + n)) {
            std::free(plain);
            dropPartial(ctx);
            return -1;
        }
        produced += n;
        offset += header + n + 16;
        ctx->partial = false;
        ctx->pendingLength = 0;
    }
    // Keep the unread rest for the next call.
    if (fromBuffer) {
        if (offset) {
            std::memmove(TWDataGetBytes(ctx->partialBuffer), source + offset, total - offset);
            TWDataSetLength(ctx->partialBuffer, uint32_t(total - offset));
        }
    } else if (offset < total) {
        TWDataAppendBytes(ctx->partialBuffer, source + offset, uint32_t(total - offset));
    }
    if (offset == 0) {
        std::free(plain);
        return -2;
    }
    if (!plain) plain = static_cast<uint8_t *>(std::malloc(1)); // zero-length frames only
    if (!plain) return -1;
    plain[produced] = 0;
    *out = plain;
    *outLength = uint32_t(produced);
    return 0;
}

int sealChaChaFrames(airplay_cipher_context *ctx, const uint8_t *plain, size_t n, uint8_t **out,
                     uint32_t *outLength, bool appendNonce)
{
    *out = nullptr;
    *outLength = 0;
    size_t piece = n > 65535 ? size_t(kAirPlayChaChaSplitLength) : (n ? n : 0);
    size_t frames = n == 0 ? 1 : (n + piece - 1) / piece;
    size_t overhead = 18 + (appendNonce ? 8 : 0);
    uint64_t total = uint64_t(n) + frames * overhead;
    if (total > UINT32_MAX) return -1;
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(total ? total : 1));
    if (!buffer) return -1;
    uint8_t *p = buffer;
    size_t done = 0;
    for (size_t f = 0; f < frames; f++) {
        size_t chunk = n - done < piece ? n - done : piece;
        p[0] = uint8_t(chunk);
        p[1] = uint8_t(chunk >> 8);
        if (!chachaRun(ctx, true, p, 2, plain + done, chunk, p + 2, p + 2 + chunk)) {
            std::free(buffer);
            return -1;
        }
        if (appendNonce) std::memcpy(p + 18 + chunk, ctx->nonce, 8);
        incrementNonce(ctx->nonce);
        p += overhead + chunk;
        done += chunk;
    }
    *out = buffer;
    *outLength = uint32_t(total);
    return 0;
}

} // namespace

int airplay_init_chacha20_poly1305(airplay_cipher_context *ctx, const uint8_t key[32])
{
    releaseLibraryState(ctx);
    clearState(ctx);
    std::memcpy(ctx->chachaKey, key, 32);
    return 0;
}

int airplay_decrypt_init_gcm(airplay_cipher_context *ctx, const uint8_t *iv, size_t ivLength,
                             const uint8_t *key, size_t keyLength)
{
    releaseLibraryState(ctx);
    clearState(ctx);
    std::memset(ctx->iv, 0, 16);
    std::memset(ctx->key, 0, 16);
    std::memcpy(ctx->iv, iv, ivLength < 16 ? ivLength : 16);
    std::memcpy(ctx->key, key, keyLength < 16 ? keyLength : 16);
    return 0;
}

int airplay_init_aes(airplay_cipher_context *ctx, const uint8_t key[16], const uint8_t iv[16])
{
    // The keystream schedule belongs to the old key.
    EVP_CIPHER_CTX_free(ctx->block);
    EVP_CIPHER_CTX_free(ctx->ctr);
    ctx->block = nullptr;
    ctx->ctr = nullptr;
    OPENSSL_cleanse(ctx->blockLoadedKey, sizeof(ctx->blockLoadedKey));
    OPENSSL_cleanse(ctx->ctrLoadedKey, sizeof(ctx->ctrLoadedKey));
    std::memcpy(ctx->aesKey, key, 16);
    std::memcpy(ctx->iv, iv, 16);
    ctx->position = 0;
    return 0;
}

void airplay_gcm_cleanup(airplay_cipher_context *ctx)
{
    if (!ctx) return;
    releaseLibraryState(ctx);
}

long airplay_seal_gcm_frame(airplay_cipher_context *ctx, const uint8_t *plain, size_t n, uint8_t *frame,
                            size_t capacity)
{
    if (!ctx || !frame || n > INT_MAX - 20 || capacity < n + 20 || (n && !plain)) return -1;
    frame[0] = uint8_t(n >> 24);
    frame[1] = uint8_t(n >> 16);
    frame[2] = uint8_t(n >> 8);
    frame[3] = uint8_t(n);
    incrementIV(ctx->iv);
    if (!gcmRun(ctx, true, frame, 4, plain, n, frame + 4, frame + 4 + n)) return -1;
    return long(n + 20);
}

long airplay_seal_chacha20_poly1305_frame(airplay_cipher_context *ctx, const uint8_t *plain, size_t n,
                                          bool appendNonce, uint8_t *frame, size_t capacity)
{
    size_t overhead = appendNonce ? 26 : 18;
    if (!ctx || !frame || n > 65535 || capacity < n + overhead || (n && !plain)) return -1;
    frame[0] = uint8_t(n);
    frame[1] = uint8_t(n >> 8);
    if (!chachaRun(ctx, true, frame, 2, plain, n, frame + 2, frame + 2 + n)) return -1;
    if (appendNonce) std::memcpy(frame + 18 + n, ctx->nonce, 8);
    incrementNonce(ctx->nonce);
    return long(n + overhead);
}

int airplay_open_gcm_frame(airplay_cipher_context *ctx, const uint8_t *frame, size_t length, uint8_t *out,
                           size_t *plainLength, size_t *frameLength)
{
    *plainLength = 0;
    *frameLength = 0;
    if (length < 4) return -2;
    size_t n = size_t(frame[0]) << 24 | size_t(frame[1]) << 16 | size_t(frame[2]) << 8 | frame[3];
    if (n > kAirPlayMaxFrameLength) return -1;
    if (length < n + 20) return -2;
    incrementIV(ctx->iv);
    uint8_t expected[16];
    std::memcpy(expected, frame + 4 + n, 16);
    if (!gcmRun(ctx, false, frame, 4, frame + 4, n, out, expected)) return -1;
    *plainLength = n;
    *frameLength = n + 20;
    return 0;
}

int airplay_open_chacha20_poly1305_frame(airplay_cipher_context *ctx, const uint8_t *frame, size_t length,
                                         uint8_t *out, size_t *plainLength, size_t *frameLength)
{
    *plainLength = 0;
    *frameLength = 0;
    if (length < 2) return -2;
    size_t n = size_t(frame[0]) | size_t(frame[1]) << 8;
    if (length < n + 18) return -2;
    uint8_t expected[16];
    std::memcpy(expected, frame + 2 + n, 16);
    bool ok = chachaRun(ctx, false, frame, 2, frame + 2, n, out, expected);
    incrementNonce(ctx->nonce);
    if (!ok) return -1;
    *plainLength = n;
    *frameLength = n + 18;
    return 0;
}

int airplay_encrypt_gcm(airplay_cipher_context *ctx, const uint8_t *plain, size_t n, uint8_t **out,
                        uint32_t *outLength)
{
    *out = nullptr;
    *outLength = 0;
    if (n > INT_MAX - 20) return -1;
    uint8_t *frame = static_cast<uint8_t *>(std::malloc(n + 20));
    if (!frame) return -1;
    long length = airplay_seal_gcm_frame(ctx, plain, n, frame, n + 20);
    if (length < 0) {
        std::free(frame);
        return -1;
    }
    *out = frame;
    *outLength = uint32_t(length);
    return 0;
}

int airplay_decrypt_gcm(airplay_cipher_context *ctx, const uint8_t *bytes, size_t length, uint8_t **out,
                        uint32_t *outLength)
{
    return readFrames(
        ctx, bytes, length, out, outLength, 4,
        [](const uint8_t *p) {
            return uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
        },
        [ctx](const uint8_t *aad, size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *plain,
              const uint8_t *tag) {
            incrementIV(ctx->iv);
            uint8_t expected[16];
            std::memcpy(expected, tag, 16);
            return gcmRun(ctx, false, aad, aadLength, cipher, n, plain, expected);
        });
}

int airplay_encrypt_chacha20_poly1305(airplay_cipher_context *ctx, const uint8_t *plain, size_t n,
                                      uint8_t **out, uint32_t *outLength)
{
    return sealChaChaFrames(ctx, plain, n, out, outLength, false);
}

int airplay_encrypt_chacha20_poly1305_append_nonce(airplay_cipher_context *ctx, const uint8_t *plain,
                                                   size_t n, uint8_t **out, uint32_t *outLength)
{
    return sealChaChaFrames(ctx, plain, n, out, outLength, true);
}

int airplay_decrypt_chacha20_poly1305(airplay_cipher_context *ctx, const uint8_t *bytes, size_t length,
                                      uint8_t **out, uint32_t *outLength)
{
    return readFrames(
        ctx, bytes, length, out, outLength, 2,
        [](const uint8_t *p) { return uint64_t(p[0]) | uint64_t(p[1]) << 8; },
        [ctx](const uint8_t *aad, size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *plain,
              const uint8_t *tag) {
            uint8_t expected[16];
            std::memcpy(expected, tag, 16);
            bool ok = chachaRun(ctx, false, aad, aadLength, cipher, n, plain, expected);
            incrementNonce(ctx->nonce);
            return ok;
        });
}

int airplay_encrypt_chacha20_poly1305_append_aad(airplay_cipher_context *ctx, const uint8_t *aad,
                                                 size_t aadLength, const uint8_t *plain, size_t n,
                                                 uint8_t *out, int *outLength)
{
    if (n > INT_MAX - 16 || !chacha20_poly1305_encrypt_all_64x64(ctx->chachaKey, ctx->nonce, aad, aadLength,
                                                                 plain, n, out, out + n)) {
        if (outLength) *outLength = 0;
        return -1;
    }
    if (outLength) *outLength = int(n + 16);
    return 0;
}

int airplay_encrypt_chacha20_poly1305_append_nonce_aad(airplay_cipher_context *ctx, const uint8_t *aad,
                                                       size_t aadLength, const uint8_t *plain, size_t n,
                                                       uint8_t *out, uint32_t *outLength)
{
    if (n > UINT32_MAX - 24 || !chacha20_poly1305_encrypt_all_64x64(ctx->chachaKey, ctx->nonce, aad,
                                                                    aadLength, plain, n, out, out + n)) {
        if (outLength) *outLength = 0;
        return -1;
    }
    std::memcpy(out + n + 16, ctx->nonce, 8);
    incrementNonce(ctx->nonce);
    if (outLength) *outLength = uint32_t(n + 24);
    return 0;
}

int airplay_decrypt_chacha20_poly1305_audio_packet(airplay_cipher_context *ctx, const uint8_t *aad,
                                                   size_t aadLength, const uint8_t *packet, size_t length,
                                                   uint8_t *out, uint32_t *outLength)
{
    if (outLength) *outLength = 0;
    if (length < 24) return kChaCha20Poly1305TagMismatch;
    size_t n = length - 24;
    std::memcpy(ctx->nonce, packet + n + 16, 8);
    int result = chacha20_poly1305_decrypt_all_64x64(ctx->chachaKey, ctx->nonce, aad, aadLength, packet, n,
                                                     out, packet + n);
    if (result == 0 && outLength) *outLength = uint32_t(n);
    return result;
}

int airplay_decrypt_chacha20_poly1305_video_packet(airplay_cipher_context *ctx, const uint8_t *aad,
                                                   size_t aadLength, const uint8_t *packet, size_t length,
                                                   uint8_t *out, int *outLength)
{
    if (outLength) *outLength = 0;
    if (length < 16 || length - 16 > INT_MAX) return kChaCha20Poly1305TagMismatch;
    size_t n = length - 16;
    int result = chacha20_poly1305_decrypt_all_64x64(ctx->chachaKey, ctx->nonce, aad, aadLength, packet, n,
                                                     out, packet + n);
    if (result == 0) {
        incrementNonce(ctx->nonce);
        if (outLength) *outLength = int(n);
    }
    return result;
}

int airplay_encrypt_gcm2(airplay_cipher_context *ctx, const uint8_t *plain, size_t n, uint8_t **out,
                         uint32_t *outLength, uint8_t **tag, uint32_t *tagLength)
{
    *out = nullptr;
    *tag = nullptr;
    *outLength = 0;
    *tagLength = 0;
    if (n > UINT32_MAX) return -1;
    uint8_t *cipher = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    uint8_t *t = static_cast<uint8_t *>(std::malloc(16));
    incrementIV(ctx->iv);
    if (!cipher || !t || !gcmRun(ctx, true, nullptr, 0, plain, n, cipher, t)) {
        std::free(cipher);
        std::free(t);
        return -1;
    }
    *out = cipher;
    *outLength = uint32_t(n);
    *tag = t;
    *tagLength = 16;
    return 0;
}

int airplay_decrypt_gcm2(airplay_cipher_context *ctx, const uint8_t *cipher, size_t n, const uint8_t *tag,
                         size_t tagLength, uint8_t **out, int *outLength)
{
    *out = nullptr;
    *outLength = 0;
    incrementIV(ctx->iv);
    if (tagLength != 16 || n > INT_MAX - 1) return -1;
    uint8_t *plain = static_cast<uint8_t *>(std::calloc(n + 1, 1));
    uint8_t expected[16];
    std::memcpy(expected, tag, 16);
    if (!plain || !gcmRun(ctx, false, nullptr, 0, cipher, n, plain, expected)) {
        std::free(plain);
        return -1;
    }
    *out = plain;
    *outLength = int(n);
    return 0;
}

namespace {

// The AES-128-ECB context keyed with ctx->aesKey (made again when the key
// changed); false with a log line when the library fails.
bool ensureBlockCipher(airplay_cipher_context *ctx)
{
    if (ctx->block && CRYPTO_memcmp(ctx->blockLoadedKey, ctx->aesKey, 16) != 0) {
        EVP_CIPHER_CTX_free(ctx->block);
        ctx->block = nullptr;
    }
    if (ctx->block) return true;
    ctx->block = EVP_CIPHER_CTX_new();
    if (!ctx->block ||
        EVP_EncryptInit_ex(ctx->block, EVP_aes_128_ecb(), nullptr, ctx->aesKey, nullptr) != 1) {
        TW_LOGE(kTag, "Failed to create cipher context.");
        EVP_CIPHER_CTX_free(ctx->block);
        ctx->block = nullptr;
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx->block, 0);
    std::memcpy(ctx->blockLoadedKey, ctx->aesKey, 16);
    return true;
}

void addToCounter(uint8_t counter[16], uint64_t n)
{
    for (int i = 15; i >= 0 && n; i--) {
        uint64_t sum = uint64_t(counter[i]) + (n & 0xFF);
        counter[i] = uint8_t(sum);
        n = (n >> 8) + (sum >> 8);
    }
}

// The CTR context standing where the fields say: when the key, counter or
// position were written since the last call, it starts again from them (a
// position inside a block starts at the block before the counter and skips
// the used bytes). False with a log line when the library fails.
bool ensureCounterCipher(airplay_cipher_context *ctx)
{
    if (ctx->ctr && ctx->position == ctx->ctrPosition && CRYPTO_memcmp(ctx->ctrIV, ctx->iv, 16) == 0 &&
        CRYPTO_memcmp(ctx->ctrLoadedKey, ctx->aesKey, 16) == 0)
        return true;
    if (ctx->position < 0 || ctx->position > 15) ctx->position = 0;
    if (!ctx->ctr) ctx->ctr = EVP_CIPHER_CTX_new();
    uint8_t start[16];
    std::memcpy(start, ctx->iv, 16);
    if (ctx->position)
        for (int i = 15; i >= 0; i--)
            if (start[i]-- != 0) break;
    bool ok = ctx->ctr && EVP_EncryptInit_ex(ctx->ctr, EVP_aes_128_ctr(), nullptr, ctx->aesKey, start) == 1;
    if (ok && ctx->position) {
        uint8_t skip[16] = {};
        int written = 0;
        ok = EVP_EncryptUpdate(ctx->ctr, skip, &written, skip, ctx->position) == 1;
        OPENSSL_cleanse(skip, sizeof(skip));
    }
    OPENSSL_cleanse(start, sizeof(start));
    if (!ok) {
        TW_LOGE(kTag, "Failed to create cipher context.");
        EVP_CIPHER_CTX_free(ctx->ctr);
        ctx->ctr = nullptr;
        return false;
    }
    std::memcpy(ctx->ctrLoadedKey, ctx->aesKey, 16);
    std::memcpy(ctx->ctrIV, ctx->iv, 16);
    ctx->ctrPosition = ctx->position;
    return true;
}

} // namespace

int airplay_decrypt(airplay_cipher_context *ctx, const uint8_t *in, size_t length, uint8_t *out)
{
    if (length == 0) return 0;
    if (!ensureCounterCipher(ctx)) return -1;
    // The blocks this call starts: the rest of the current one is used first.
    size_t left = ctx->position ? size_t(16 - ctx->position) : 0;
    uint64_t started = length > left ? (length - left + 15) / 16 : 0;
    for (size_t done = 0; done < length;) {
        int chunk = length - done > (1u << 30) ? (1 << 30) : int(length - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx->ctr, out + done, &written, in + done, chunk) != 1 || written != chunk) {
            EVP_CIPHER_CTX_free(ctx->ctr);
            ctx->ctr = nullptr;
            return -1;
        }
        done += size_t(chunk);
    }
    addToCounter(ctx->iv, started);
    ctx->position = int((size_t(ctx->position) + length) % 16);
    std::memcpy(ctx->ctrIV, ctx->iv, 16);
    ctx->ctrPosition = ctx->position;
    return 0;
}

int airplay_audio_decrypt(airplay_cipher_context *ctx, const uint8_t *in, int length, uint8_t *out)
{
    if (length <= 0) return 1;
    int whole = length & ~15;
    uint8_t iv[16];
    std::memcpy(iv, ctx->iv, 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int written = 0;
    bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, ctx->aesKey, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              (whole == 0 || EVP_DecryptUpdate(c, out, &written, in, whole) == 1);
    EVP_CIPHER_CTX_free(c);
    // A trailing partial block is not encrypted: it is copied as it is.
    if (ok && whole < length) std::memcpy(out + whole, in + whole, size_t(length - whole));
    return ok ? 1 : 0;
}

int airplay_audio_encrypt(airplay_cipher_context *ctx, const uint8_t *in, int length, uint8_t *out)
{
    if (length <= 0) return 1;
    if (!ensureBlockCipher(ctx)) return 0;
    int whole = length & ~15;
    // CBC by hand over the kept ECB context: every packet starts again from
    // the stored IV, and nothing is allocated per packet.
    uint8_t chain[16];
    std::memcpy(chain, ctx->iv, 16);
    for (int i = 0; i < whole; i += 16) {
        uint8_t block[16];
        for (int j = 0; j < 16; j++)
            block[j] = uint8_t(in[i + j] ^ chain[j]);
        int written = 0;
        if (EVP_EncryptUpdate(ctx->block, chain, &written, block, 16) != 1 || written != 16) return 0;
        std::memcpy(out + i, chain, 16);
    }
    if (whole < length && out != in) std::memmove(out + whole, in + whole, size_t(length - whole));
    return 1;
}
