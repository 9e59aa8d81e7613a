#include "pairing/CryptoHKDF.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "HILVLAIRPLAY";

EVP_MAC *hmacAlgorithm()
{
    static EVP_MAC *const s_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return s_mac;
}

EVP_KDF *hkdfAlgorithm()
{
    static EVP_KDF *const s_kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return s_kdf;
}

} // namespace

void CryptoHMACInit(CryptoHMACContext *ctx, const void *key, uint64_t keyLength)
{
    if (!ctx) return;
    ctx->mac = nullptr;
    EVP_MAC *algorithm = hmacAlgorithm();
    EVP_MAC_CTX *mac = algorithm ? EVP_MAC_CTX_new(algorithm) : nullptr;
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_END};
    static const uint8_t empty = 0;
    if (!mac || EVP_MAC_init(mac, key && keyLength ? static_cast<const uint8_t *>(key) : &empty,
                             size_t(keyLength), params) != 1) {
        TW_LOGE(kTag, "HMAC-SHA512 could not be started.");
        EVP_MAC_CTX_free(mac);
        return;
    }
    ctx->mac = mac;
}

void CryptoHMACUpdate(CryptoHMACContext *ctx, const void *bytes, uint64_t length)
{
    if (!ctx || !ctx->mac || !length || !bytes) return;
    if (EVP_MAC_update(ctx->mac, static_cast<const uint8_t *>(bytes), size_t(length)) != 1) {
        TW_LOGE(kTag, "HMAC-SHA512 update failed.");
        EVP_MAC_CTX_free(ctx->mac);
        ctx->mac = nullptr;
    }
}

void CryptoHMACFinal(CryptoHMACContext *ctx, uint8_t mac[64])
{
    if (!ctx || !mac) return;
    size_t length = 0;
    if (!ctx->mac || EVP_MAC_final(ctx->mac, mac, &length, 64) != 1 || length != 64) {
        TW_LOGE(kTag, "HMAC-SHA512 failed.");
        std::memset(mac, 0, 64);
    }
    EVP_MAC_CTX_free(ctx->mac);
    ctx->mac = nullptr;
}

void crypto_hkdf2(const void *ikm, uint32_t ikmLength, const void *salt, uint64_t saltLength,
                  const void *info, uint64_t infoLength, uint64_t outLength, void *out)
{
    if (outLength == 0) return;
    if (!out || outLength > 255 * 64 || (!ikm && ikmLength) || (!salt && saltLength) ||
        (!info && infoLength)) {
        TW_LOGE(kTag, "HKDF-SHA512: cannot derive %llu bytes.", static_cast<unsigned long long>(outLength));
        return;
    }
    static const uint8_t zeros[64] = {};
    char digest[] = "SHA512";
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<void *>(ikm ? ikm : zeros),
                                                    ikmLength);
    // RFC 5869: no salt is the same as a salt of HashLen zero bytes.
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void *>(saltLength ? salt : zeros),
                                          saltLength ? size_t(saltLength) : sizeof(zeros));
    if (infoLength)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<void *>(info),
                                                        size_t(infoLength));
    params[n] = OSSL_PARAM_construct_end();
    EVP_KDF *algorithm = hkdfAlgorithm();
    EVP_KDF_CTX *kdf = algorithm ? EVP_KDF_CTX_new(algorithm) : nullptr;
    if (!kdf || EVP_KDF_derive(kdf, static_cast<uint8_t *>(out), size_t(outLength), params) != 1) {
        TW_LOGE(kTag, "HKDF-SHA512 failed.");
    }
    EVP_KDF_CTX_free(kdf);
}

void crypto_sha512hmac(void) {}

void crypto_hkdf(void) {}
