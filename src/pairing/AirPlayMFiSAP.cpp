#include "pairing/AirPlayMFiSAP.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pairing/AirPlayCurve25519.h"
#include "pairing/AirPlayPairing.h"
#include "pairing/CryptoHKDF.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "HILVLAIRPLAY";
const char *const kCAEnvironment = "MIRROVANE_MFI_CA_BUNDLE";
const size_t kM1Length = 33;
const size_t kM2MinimumLength = 40;
// SHA-1 DigestInfo header; the 64 signed bytes follow it in the digest's place.
const uint8_t kSHA1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

std::mutex g_settingLock;
std::string g_caFile;
bool g_caFileSet = false;

std::string configuredCAFile()
{
    std::lock_guard<std::mutex> guard(g_settingLock);
    if (g_caFileSet) return g_caFile;
    const char *env = std::getenv(kCAEnvironment);
    return env ? env : "";
}

using Bytes = std::vector<uint8_t>;

} // namespace

struct AirPlayMFiSAPCtx {
    int role;
    uint8_t version;
    uint8_t state;
    uint8_t ownPrivate[32];
    uint8_t ownPublic[32];
    uint8_t sharedSecret[32];
    airplay_cipher_context *cipher;
    uint8_t cipherReady;
    EVP_PKEY *rsa; // borrowed from the AirPlay AES context
    TWData *keyMaterial;
    AirPlayAESCtx *aes;
    uint8_t privateUsed; // the X25519 secret went into a shared secret and was wiped
};

namespace {

void freeCipher(AirPlayMFiSAPCtx *ctx)
{
    if (ctx->cipher) AES_CTR_FINAL(ctx->cipher);
    ctx->cipher = nullptr;
    ctx->cipherReady = 0;
}

uint32_t readBE32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void appendBE32(Bytes &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(value >> shift));
}

bool makeKeyPair(AirPlayMFiSAPCtx *ctx)
{
    uint8_t seed[32];
    bool ok = AirPlayRandomBytes(seed, sizeof(seed));
    if (ok) {
        const char salt[] = "MFiSAP-ECDH-Salt", info[] = "MFiSAP-ECDH-Info";
        crypto_hkdf2(seed, sizeof(seed), salt, sizeof(salt) - 1, info, sizeof(info) - 1, 32, ctx->ownPrivate);
        ok = curve25519_donna(ctx->ownPublic, ctx->ownPrivate, kCurve25519BasePoint);
    }
    OPENSSL_cleanse(seed, sizeof(seed));
    return ok;
}

bool sha1Prefix(const char *label, size_t labelLength, const uint8_t secret[32], uint8_t out[16])
{
    uint8_t digest[20];
    unsigned int n = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(md, label, labelLength) == 1 && EVP_DigestUpdate(md, secret, 32) == 1 &&
              EVP_DigestFinal_ex(md, digest, &n) == 1;
    EVP_MD_CTX_free(md);
    if (ok) std::memcpy(out, digest, 16);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

// Shared secret with the peer's key, then the keystream from it: the result
// of AES_CTR_INIT (-1 also when the secret cannot be made).
int makeCipher(AirPlayMFiSAPCtx *ctx, const uint8_t peerPublic[32])
{
    bool ok = curve25519_donna(ctx->sharedSecret, ctx->ownPrivate, peerPublic);
    OPENSSL_cleanse(ctx->ownPrivate, 32);
    ctx->privateUsed = 1;
    if (!ok) return -1;
    uint8_t key[16], iv[16];
    // The labels are hashed with their terminating NUL.
    ok = sha1Prefix("AES-KEY", 8, ctx->sharedSecret, key) && sha1Prefix("AES-IV", 7, ctx->sharedSecret, iv);
    freeCipher(ctx);
    int result = ok ? AES_CTR_INIT(&ctx->cipher, key, iv) : -1;
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    return result;
}

Bytes signedBlock(const uint8_t first[32], const uint8_t second[32])
{
    Bytes block(sizeof(kSHA1DigestInfo) + 64);
    std::memcpy(block.data(), kSHA1DigestInfo, sizeof(kSHA1DigestInfo));
    std::memcpy(block.data() + sizeof(kSHA1DigestInfo), first, 32);
    std::memcpy(block.data() + sizeof(kSHA1DigestInfo) + 32, second, 32);
    return block;
}

// Raw PKCS#1 v1.5 (type 1) signature or check of the block.
bool rsaSign(EVP_PKEY *key, const Bytes &block, Bytes &signature)
{
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = 0;
    bool ok = pctx && EVP_PKEY_sign_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(pctx, nullptr, &length, block.data(), block.size()) == 1;
    if (ok) {
        signature.assign(length, 0);
        ok = EVP_PKEY_sign(pctx, signature.data(), &length, block.data(), block.size()) == 1;
        signature.resize(ok ? length : 0);
    }
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

bool rsaVerify(EVP_PKEY *key, const Bytes &block, const Bytes &signature)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || signature.size() != size_t(EVP_PKEY_get_size(key)))
        return false;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = pctx && EVP_PKEY_verify_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify(pctx, signature.data(), signature.size(), block.data(), block.size()) == 1;
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The certificate chains to the configured CA bundle.
bool trusted(X509 *certificate)
{
    std::string path = configuredCAFile();
    if (path.empty()) {
        TW_LOGE(kTag, "MFi SAP: no CA bundle configured (setting AirPlayMFiSAPSetCABundleFile or %s).",
                kCAEnvironment);
        return false;
    }
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *verify = X509_STORE_CTX_new();
    bool ok = store && verify && X509_STORE_load_file(store, path.c_str()) == 1;
    if (!ok) TW_LOGE(kTag, "MFi SAP: the CA bundle of setting AirPlayMFiSAPSetCABundleFile cannot be read.");
    ok = ok && X509_STORE_CTX_init(verify, store, certificate, nullptr) == 1;
    if (ok && X509_verify_cert(verify) != 1) {
        TW_LOGE(kTag, "MFi SAP: accessory certificate not trusted: %s",
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify)));
        ok = false;
    }
    X509_STORE_CTX_free(verify);
    X509_STORE_free(store);
    return ok;
}

void logCertificate(const uint8_t *der, size_t length)
{
    size_t n = 0;
    char *text = mvep_base64_encode(der, length, &n);
    if (!text) return;
    std::string pem =
        std::string("-----BEGIN CERTIFICATE-----\n").append(text, n).append("\n-----END CERTIFICATE-----\n");
    std::free(text);
    char *encoded = mvep_base64_encode(pem.data(), pem.size(), &n);
    if (encoded) TW_LOGI(kTag, "MFi SAP X509 PEM: \"%.*s\"", int(n), encoded);
    std::free(encoded);
}

// Checks the certificate and the decrypted signature of M2.
bool checkAccessory(AirPlayMFiSAPCtx *ctx, const uint8_t accessoryPublic[32], const uint8_t *der,
                    size_t derLength, const Bytes &signature)
{
    const uint8_t *p = der;
    X509 *certificate = d2i_X509(nullptr, &p, long(derLength));
    if (!certificate || p != der + derLength) {
        TW_LOGE(kTag, "AirPlayMFiSAPCtxProcess_client: certificate does not parse.");
        X509_free(certificate);
        return false;
    }
    logCertificate(der, derLength);
    bool ok = trusted(certificate);
    EVP_PKEY *key = ok ? X509_get0_pubkey(certificate) : nullptr;
    if (ok && (!key || !rsaVerify(key, signedBlock(accessoryPublic, ctx->ownPublic), signature))) {
        TW_LOGE(kTag, "AirPlayMFiSAPCtxProcess_client: signature does not verify.");
        ok = false;
    }
    X509_free(certificate);
    return ok;
}

bool giveOutput(const Bytes &message, uint8_t **output, size_t *outputLength)
{
    uint8_t *bytes = static_cast<uint8_t *>(std::malloc(message.size()));
    if (!bytes) return false;
    std::memcpy(bytes, message.data(), message.size());
    *output = bytes;
    *outputLength = message.size();
    return true;
}

} // namespace

void AirPlayMFiSAPSetCABundleFile(const char *path)
{
    std::lock_guard<std::mutex> guard(g_settingLock);
    g_caFileSet = path != nullptr;
    g_caFile = path ? path : "";
}

AirPlayMFiSAPCtx *AirPlayMFiSAPCtxCreate(int role)
{
    auto *ctx = static_cast<AirPlayMFiSAPCtx *>(std::calloc(1, sizeof(AirPlayMFiSAPCtx)));
    if (!ctx) return nullptr;
    ctx->role = role;
    ctx->version = 1;
    ctx->aes = AirPlayAESCtxCreate(role == kAirPlayMFiSAPRoleClient ? kAirPlayAESRoleSender
                                                                    : kAirPlayAESRoleReceiver);
    ctx->rsa = ctx->aes ? AirPlayAESCtxGetRSA(ctx->aes) : nullptr;
    if (ctx->rsa) {
        unsigned char *der = nullptr;
        int length = i2d_PUBKEY(ctx->rsa, &der);
        if (length > 0) ctx->keyMaterial = TWDataWithBytes(der, uint32_t(length));
        OPENSSL_free(der);
    }
    return ctx;
}

void AirPlayMFiSAPCtxDestroy(AirPlayMFiSAPCtx *ctx)
{
    if (!ctx) return;
    TWObjectRelease(ctx->keyMaterial);
    freeCipher(ctx);
    AirPlayAESCtxDestroy(ctx->aes);
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    std::free(ctx);
}

uint8_t AirPlayMFiSAPCtxGetState(const AirPlayMFiSAPCtx *ctx)
{
    return ctx ? ctx->state : 0;
}

AirPlayAESCtx *AirPlayMFiSAPCtxGetAESCtx(const AirPlayMFiSAPCtx *ctx)
{
    return ctx ? ctx->aes : nullptr;
}

airplay_cipher_context *AirPlayMFiSAPCtxGetAES(const AirPlayMFiSAPCtx *ctx)
{
    return ctx && ctx->cipherReady ? ctx->cipher : nullptr;
}

int AirPlayMFiSAPCtxProcess_client(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t inputLength,
                                   uint8_t **output, size_t *outputLength, uint8_t *done)
{
    if (ctx->state == kAirPlayMFiSAPStateInitial) {
        if (!makeKeyPair(ctx)) return -1;
        Bytes m1(kM1Length);
        m1[0] = ctx->version;
        std::memcpy(m1.data() + 1, ctx->ownPublic, 32);
        if (!giveOutput(m1, output, outputLength)) return -1;
        ctx->state = kAirPlayMFiSAPStateDone;
        return 0;
    }
    if (ctx->state != kAirPlayMFiSAPStateDone) {
        TW_LOGE(kTag, "AirPlayMFiSAPCtxProcess_client: Unknown State! %i", int(ctx->state));
        return 0;
    }
    const char *const fn = "AirPlayMFiSAPCtxProcess_client";
    unsigned long length = static_cast<unsigned long>(inputLength);
    if (!input || inputLength < kM2MinimumLength) {
        TW_LOGE(kTag, "%s: M2 length < 40: %lu", fn, length);
        return -1;
    }
    size_t certificateLength = readBE32(input + 32);
    if (certificateLength == 0) {
        TW_LOGE(kTag, "%s: Cert Length <= 0: %lu", fn, 0ul);
        return -1;
    }
    size_t room = inputLength - kM2MinimumLength;
    if (certificateLength > room) {
        TW_LOGE(kTag, "%s: Cert Length > %lu: %lu", fn, static_cast<unsigned long>(room),
                static_cast<unsigned long>(certificateLength));
        return -1;
    }
    size_t signatureLength = readBE32(input + 36 + certificateLength);
    if (signatureLength == 0) {
        TW_LOGE(kTag, "%s: Sig Length <= 0: %lu", fn, 0ul);
        return -1;
    }
    room -= certificateLength;
    if (signatureLength > room) {
        TW_LOGE(kTag, "%s: Sig Length > %lu: %lu", fn, static_cast<unsigned long>(room),
                static_cast<unsigned long>(signatureLength));
        return -1;
    }
    if (signatureLength != room) {
        TW_LOGE(kTag, "%s: M2 carries %lu bytes after the signature.", fn,
                static_cast<unsigned long>(room - signatureLength));
        return -1;
    }
    if (ctx->privateUsed) {
        // The secret of M1 is gone: a second M2 would key the stream from a known value.
        TW_LOGE(kTag, "%s: M2 was already processed.", fn);
        return -1;
    }
    const uint8_t *certificate = input + 36;
    int result = makeCipher(ctx, input);
    if (result != 0) {
        TW_LOGE(kTag, "%s: AES_CTR_INIT failed with res: %i", fn, result);
        freeCipher(ctx);
        return -1;
    }
    Bytes signature(signatureLength);
    if (AES_CTR_UPDATE(ctx->cipher, input + 40 + certificateLength, signatureLength, signature.data()) !=
        signatureLength) {
        TW_LOGE(kTag, "%s: AES_CTR_UPDATE failed with res: %i", fn, 0);
        freeCipher(ctx);
        return -1;
    }
    ctx->cipherReady = 1;
    TWObjectRelease(ctx->keyMaterial);
    ctx->keyMaterial = TWDataWithBytes(certificate, uint32_t(certificateLength));
    if (!checkAccessory(ctx, input, certificate, certificateLength, signature)) {
        freeCipher(ctx);
        return -1;
    }
    *done = 1;
    return 0;
}

int AirPlayMFiSAPCtxProcess_server(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t inputLength,
                                   uint8_t **output, size_t *outputLength, uint8_t *done)
{
    const char *const fn = "AirPlayMFiSAPCtxProcess_server";
    if (ctx->state != kAirPlayMFiSAPStateInitial) {
        TW_LOGE(kTag, "%s: Unknown State! %i", fn, int(ctx->state));
        return 0;
    }
    if (!input || inputLength != kM1Length || input[0] != ctx->version) {
        TW_LOGE(kTag, "%s: M1 must be %lu bytes of version %i.", fn, static_cast<unsigned long>(kM1Length),
                int(ctx->version));
        return -1;
    }
    if (!ctx->rsa) {
        TW_LOGE(kTag, "%s: no RSA key to sign with.", fn);
        return -1;
    }
    if (!makeKeyPair(ctx)) return -1;
    const uint8_t *clientPublic = input + 1;
    Bytes signature;
    if (!rsaSign(ctx->rsa, signedBlock(ctx->ownPublic, clientPublic), signature)) {
        TW_LOGE(kTag, "%s: RSA signature failed.", fn);
        OPENSSL_cleanse(ctx->ownPrivate, 32);
        return -1;
    }
    int result = makeCipher(ctx, clientPublic);
    if (result != 0) {
        TW_LOGE(kTag, "%s: AES_CTR_INIT failed with res: %i", fn, result);
        freeCipher(ctx);
        return -1;
    }
    if (ctx->version == 1) {
        freeCipher(ctx);
    } else {
        Bytes sealed(signature.size());
        if (AES_CTR_UPDATE(ctx->cipher, signature.data(), signature.size(), sealed.data()) !=
            signature.size()) {
            TW_LOGE(kTag, "%s: AES_CTR_UPDATE failed with res: %i", fn, 0);
            freeCipher(ctx);
            return -1;
        }
        signature = sealed;
        ctx->cipherReady = 1;
    }
    Bytes m2(ctx->ownPublic, ctx->ownPublic + 32);
    uint32_t keyLength = ctx->keyMaterial ? TWDataGetLength(ctx->keyMaterial) : 0;
    appendBE32(m2, keyLength);
    if (keyLength)
        m2.insert(m2.end(), TWDataGetBytes(ctx->keyMaterial), TWDataGetBytes(ctx->keyMaterial) + keyLength);
    appendBE32(m2, uint32_t(signature.size()));
    m2.insert(m2.end(), signature.begin(), signature.end());
    if (!giveOutput(m2, output, outputLength)) return -1;
    ctx->state = kAirPlayMFiSAPStateDone;
    *done = 0;
    return 0;
}

int AirPlayMFiSAPCtxProcess(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t inputLength, uint8_t **output,
                            size_t *outputLength, uint8_t *done)
{
    if (!ctx || !output || !outputLength || !done) return -1;
    *output = nullptr;
    *outputLength = 0;
    *done = 0;
    switch (ctx->role) {
    case kAirPlayMFiSAPRoleClient:
        return AirPlayMFiSAPCtxProcess_client(ctx, input, inputLength, output, outputLength, done);
    case kAirPlayMFiSAPRoleServer:
        return AirPlayMFiSAPCtxProcess_server(ctx, input, inputLength, output, outputLength, done);
    default:
        return -1;
    }
}

namespace {

size_t runKeystream(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t length, uint8_t *output,
                    const char *name)
{
    if (length == 0) return 0;
    if (!ctx || !ctx->cipherReady || !input || !output ||
        AES_CTR_UPDATE(ctx->cipher, input, length, output) != length) {
        TW_LOGE(kTag, "%s: AES_CTR_UPDATE failed with res: %i", name, 0);
        return 0;
    }
    return length;
}

} // namespace

size_t AirPlayMFiSAPCtxEncrypt(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t length, uint8_t *output)
{
    return runKeystream(ctx, input, length, output, "AirPlayMFiSAPCtxEncrypt");
}

size_t AirPlayMFiSAPCtxDecrypt(AirPlayMFiSAPCtx *ctx, const uint8_t *input, size_t length, uint8_t *output)
{
    return runKeystream(ctx, input, length, output, "AirPlayMFiSAPCtxDecrypt");
}

void AirPlayMFiSAPCtxTest(void) {}
