#include "socket-set/ciphers/chacha20_poly1305.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A 64-bit nonce is the RFC 8439 nonce 00 00 00 00 || nonce (while the block
// counter stays below 2^32, which no message here reaches).
void widenNonce(const uint8_t nonce[8], uint8_t out[12])
{
    std::memset(out, 0, 4);
    if (nonce)
        std::memcpy(out + 4, nonce, 8);
    else
        std::memset(out + 4, 0, 8);
}

bool aead(bool encrypt, const uint8_t key[32], const uint8_t nonce[12], const uint8_t *aad, size_t aadLength,
          const uint8_t *in, size_t n, uint8_t *out, uint8_t tag[16])
{
    if (n > INT_MAX || aadLength > INT_MAX) return false;
    static const uint8_t zeros[12] = {};
    // One context per thread and direction, re-keyed for every message.
    static thread_local CipherContext sealing(nullptr, EVP_CIPHER_CTX_free), opening(nullptr, EVP_CIPHER_CTX_free);
    CipherContext &ctx = encrypt ? sealing : opening;
    if (!ctx) {
        ctx.reset(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1) {
            ctx.reset();
            return false;
        }
    }
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce ? nonce : zeros, encrypt) != 1) return false;
    int written = 0;
    if (aadLength && EVP_CipherUpdate(ctx.get(), nullptr, &written, aad, int(aadLength)) != 1) return false;
    if (n && EVP_CipherUpdate(ctx.get(), out, &written, in, int(n)) != 1) return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + (n ? written : 0), &tail) != 1) return false;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) return false;
    return true;
}

}  // namespace

// Opening straight into `out`, which the caller discards on a failure.
bool chacha20_poly1305_open_into_64x64(const uint8_t key[32], const uint8_t nonce[8], const uint8_t *aad,
                                       size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *out,
                                       const uint8_t tag[16])
{
    uint8_t wide[12], expected[16];
    widenNonce(nonce, wide);
    std::memcpy(expected, tag, 16);
    return aead(false, key, wide, aad, aadLength, cipher, n, out, expected);
}

namespace {

// Opening into a scratch buffer first, so that `out` is written only for a good tag.
int open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *aad, size_t aadLength, const uint8_t *cipher,
         size_t n, uint8_t *out, const uint8_t tag[16])
{
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[n ? n : 1]);
    uint8_t expected[16];
    std::memcpy(expected, tag, 16);
    if (!aead(false, key, nonce, aad, aadLength, cipher, n, scratch.get(), expected))
        return kChaCha20Poly1305TagMismatch;
    if (n) std::memcpy(out, scratch.get(), n);
    OPENSSL_cleanse(scratch.get(), n);
    return 0;
}

bool keystream(const uint8_t key[32], const uint8_t iv[16], const uint8_t *in, size_t n, uint8_t *out)
{
    if (n > INT_MAX) return false;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0, tail = 0;
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key, iv) == 1 &&
           (n == 0 || EVP_EncryptUpdate(ctx.get(), out, &written, in, int(n)) == 1) &&
           EVP_EncryptFinal_ex(ctx.get(), out + written, &tail) == 1;
}

}  // namespace

bool chacha20_poly1305_encrypt_all_64x64(const uint8_t key[32], const uint8_t nonce[8], const uint8_t *aad,
                                         size_t aadLength, const uint8_t *plain, size_t n, uint8_t *out,
                                         uint8_t tag[16])
{
    uint8_t wide[12];
    widenNonce(nonce, wide);
    return aead(true, key, wide, aad, aadLength, plain, n, out, tag);
}

int chacha20_poly1305_decrypt_all_64x64(const uint8_t key[32], const uint8_t nonce[8], const uint8_t *aad,
                                        size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *out,
                                        const uint8_t tag[16])
{
    uint8_t wide[12];
    widenNonce(nonce, wide);
    return open(key, wide, aad, aadLength, cipher, n, out, tag);
}

bool chacha20_poly1305_encrypt_all_96x32(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *aad,
                                         size_t aadLength, const uint8_t *plain, size_t n, uint8_t *out,
                                         uint8_t tag[16])
{
    return aead(true, key, nonce, aad, aadLength, plain, n, out, tag);
}

int chacha20_poly1305_decrypt_all_96x32(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *aad,
                                        size_t aadLength, const uint8_t *cipher, size_t n, uint8_t *out,
                                        const uint8_t tag[16])
{
    return open(key, nonce, aad, aadLength, cipher, n, out, tag);
}

bool chacha20_all_64x64(const uint8_t key[32], const uint8_t nonce[8], uint64_t counter, const uint8_t *in, size_t n,
                        uint8_t *out)
{
    // OpenSSL's 16-byte IV is state words 12-15: here the 64-bit counter, low word first, then the nonce.
    uint8_t iv[16];
    for (int i = 0; i < 8; i++) iv[i] = uint8_t(counter >> (8 * i));
    if (nonce)
        std::memcpy(iv + 8, nonce, 8);
    else
        std::memset(iv + 8, 0, 8);
    return keystream(key, iv, in, n, out);
}

bool chacha20_all_96x32(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t *in, size_t n,
                        uint8_t *out)
{
    uint8_t iv[16];
    for (int i = 0; i < 4; i++) iv[i] = uint8_t(counter >> (8 * i));
    if (nonce)
        std::memcpy(iv + 4, nonce, 12);
    else
        std::memset(iv + 4, 0, 12);
    return keystream(key, iv, in, n, out);
}

bool poly1305(uint8_t tag[16], const uint8_t *bytes, size_t n, const uint8_t key[32])
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (!mac) return false;
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    size_t length = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key, 32, nullptr) == 1 && (n == 0 || EVP_MAC_update(ctx, bytes, n) == 1) &&
              EVP_MAC_final(ctx, tag, &length, 16) == 1 && length == 16;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok;
}

int memcmp_constant_time(const void *a, const void *b, size_t n)
{
    const volatile uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++) diff |= uint8_t(x[i] ^ y[i]);
    return diff;
}
