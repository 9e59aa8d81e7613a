#include "pairing/AirPlayCurve25519.h"

#include <openssl/evp.h>

#include <memory>

const uint8_t kCurve25519BasePoint[32] = {9};

namespace {

struct PKeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct MDFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

bool ed25519_create_keypair(uint8_t publicKey[32], uint8_t privateKey[32], const uint8_t seed[32])
{
    if (!publicKey || !privateKey || !seed) return false;
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    size_t length = 32;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &length) != 1 || length != 32) return false;
    if (privateKey != seed) {
        for (int i = 0; i < 32; i++)
            privateKey[i] = seed[i];
    }
    return true;
}

bool ed25519_sign(uint8_t signature[64], const uint8_t *message, size_t length, const uint8_t *,
                  const uint8_t privateKey[32])
{
    if (!signature || !privateKey || (!message && length)) return false;
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey, 32));
    std::unique_ptr<EVP_MD_CTX, MDFree> ctx(EVP_MD_CTX_new());
    size_t out = 64;
    static const uint8_t empty = 0;
    return key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestSign(ctx.get(), signature, &out, message ? message : &empty, length) == 1 && out == 64;
}

bool ed25519_verify(const uint8_t signature[64], const uint8_t *message, size_t length,
                    const uint8_t publicKey[32])
{
    if (!signature || !publicKey || (!message && length)) return false;
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, 32));
    std::unique_ptr<EVP_MD_CTX, MDFree> ctx(EVP_MD_CTX_new());
    static const uint8_t empty = 0;
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature, 64, message ? message : &empty, length) == 1;
}

bool curve25519_donna(uint8_t out[32], const uint8_t secret[32], const uint8_t point[32])
{
    if (!out || !secret || !point) return false;
    PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
    PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32));
    if (!own || !peer) return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own.get(), nullptr);
    size_t length = 32;
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
              EVP_PKEY_derive(ctx, out, &length) == 1 && length == 32;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}
