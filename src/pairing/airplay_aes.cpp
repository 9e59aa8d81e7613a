#include "pairing/airplay_aes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pairing/AirPlayPairing.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

const char *const kAirPlayAESPrivateKeyEnvironment = "MIRROVANE_RAOP_PRIVATE_KEY";

namespace {

const char *const kTag = "HILVLAIRPLAY";
const char *const kKeyEnvironment = kAirPlayAESPrivateKeyEnvironment;
const size_t kMaxKeyFile = 64 * 1024;

std::mutex g_settingLock;
std::string g_keyFile;
bool g_keyFileSet = false;

std::string configuredKeyFile()
{
    std::lock_guard<std::mutex> guard(g_settingLock);
    if (g_keyFileSet) return g_keyFile;
    const char *env = std::getenv(kKeyEnvironment);
    return env ? env : "";
}

// Reads the PEM file when it is a regular file that only its owner can read or
// write; NULL after a log line otherwise.
EVP_PKEY *loadKey()
{
    std::string path = configuredKeyFile();
    if (path.empty()) {
        TW_LOGE(kTag,
                "AirPlay AES: no RSA private key is configured, so RSA/AES audio cannot connect: name a PEM key "
                "file of mode 0600 in %s (or the setting AirPlayAESCtxSetPrivateKeyFile).",
                kKeyEnvironment);
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxKeyFile) {
        TW_LOGE(kTag, "AirPlay AES: the RSA private key file of setting AirPlayAESCtxSetPrivateKeyFile "
                      "cannot be read.");
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        TW_LOGE(kTag, "AirPlay AES: the RSA private key file of setting AirPlayAESCtxSetPrivateKeyFile must "
                      "be mode 0600.");
        close(fd);
        return nullptr;
    }
    std::vector<char> text(size_t(st.st_size) + 1, 0);
    size_t got = 0;
    while (got < size_t(st.st_size)) {
        ssize_t n = read(fd, text.data() + got, size_t(st.st_size) - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    BIO *bio = BIO_new_mem_buf(text.data(), int(got));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(text.data(), text.size());
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        TW_LOGE(kTag,
                "AirPlay AES: the file of setting AirPlayAESCtxSetPrivateKeyFile holds no RSA private key.");
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

std::vector<uint8_t> decode(const char *text, size_t length)
{
    std::vector<uint8_t> out;
    if (!text || !length) return out;
    size_t n = 0;
    uint8_t *bytes = mvep_base64_decode(text, length, &n);
    if (bytes) {
        out.assign(bytes, bytes + n);
        OPENSSL_cleanse(bytes, n);
        std::free(bytes);
    }
    return out;
}

enum class RSAOp { Encrypt, Decrypt, Sign, VerifyRecover };

// One RSA operation with the given padding; false on failure.
bool rsa(EVP_PKEY *key, RSAOp op, int padding, const uint8_t *in, size_t length, std::vector<uint8_t> &out)
{
    out.clear();
    if (!key) return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx) return false;
    int ok = 0;
    switch (op) {
    case RSAOp::Encrypt:
        ok = EVP_PKEY_encrypt_init(ctx);
        break;
    case RSAOp::Decrypt:
        ok = EVP_PKEY_decrypt_init(ctx);
        break;
    case RSAOp::Sign:
        ok = EVP_PKEY_sign_init(ctx);
        break;
    case RSAOp::VerifyRecover:
        ok = EVP_PKEY_verify_recover_init(ctx);
        break;
    }
    ok = ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    if (ok && padding == RSA_PKCS1_OAEP_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
    size_t size = 0;
    auto run = [&](uint8_t *target, size_t *targetLength) {
        switch (op) {
        case RSAOp::Encrypt:
            return EVP_PKEY_encrypt(ctx, target, targetLength, in, length);
        case RSAOp::Decrypt:
            return EVP_PKEY_decrypt(ctx, target, targetLength, in, length);
        case RSAOp::Sign:
            return EVP_PKEY_sign(ctx, target, targetLength, in, length);
        case RSAOp::VerifyRecover:
            return EVP_PKEY_verify_recover(ctx, target, targetLength, in, length);
        }
        return 0;
    };
    if (ok) ok = run(nullptr, &size) == 1 && size > 0;
    if (ok) {
        out.resize(size);
        ok = run(out.data(), &size) == 1;
        out.resize(ok ? size : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

} // namespace

struct AirPlayAESCtx {
    int role;
    uint8_t challenge[16];
    EVP_PKEY *rsa;
    uint8_t key[16];
    uint8_t iv[16];
    TWString *hwAddress;
    TWString *ipAddress;
};

void AirPlayAESCtxSetPrivateKeyFile(const char *path)
{
    std::lock_guard<std::mutex> guard(g_settingLock);
    g_keyFileSet = path != nullptr;
    g_keyFile = path ? path : "";
}

bool AirPlayAESCtxIsPrivateKeyConfigured(void) { return !configuredKeyFile().empty(); }

AirPlayAESCtx *AirPlayAESCtxCreate(int role)
{
    auto *ctx = static_cast<AirPlayAESCtx *>(std::calloc(1, sizeof(AirPlayAESCtx)));
    if (!ctx) return nullptr;
    ctx->role = role == kAirPlayAESRoleSender ? kAirPlayAESRoleSender : kAirPlayAESRoleReceiver;
    ctx->rsa = loadKey();
    ctx->hwAddress = TWStringWithCString("00:5a:db:e4:e6:fd", 0);
    ctx->ipAddress = TWStringWithCString("10.121.150.62", 0);
    if (ctx->role == kAirPlayAESRoleSender && !AirPlayRandomBytes(ctx->challenge, sizeof(ctx->challenge))) {
        AirPlayAESCtxDestroy(ctx);
        return nullptr;
    }
    return ctx;
}

void AirPlayAESCtxDestroy(AirPlayAESCtx *ctx)
{
    if (!ctx) return;
    EVP_PKEY_free(ctx->rsa);
    TWObjectRelease(ctx->hwAddress);
    TWObjectRelease(ctx->ipAddress);
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    std::free(ctx);
}

char *AirPlayAESCtxGetChallenge(AirPlayAESCtx *ctx, size_t *outLength)
{
    if (outLength) *outLength = 0;
    if (!ctx || ctx->role != kAirPlayAESRoleSender) return nullptr;
    size_t length = 0;
    char *text = mvep_base64_encode(ctx->challenge, sizeof(ctx->challenge), &length);
    if (text && outLength) *outLength = length;
    return text;
}

bool AirPlayAESCtxVerifyResponse(AirPlayAESCtx *ctx, const char *response, size_t length)
{
    if (!ctx || ctx->role != kAirPlayAESRoleSender || !response || !length) return false;
    std::vector<uint8_t> signature = decode(response, length);
    std::vector<uint8_t> recovered;
    if (signature.empty() || !rsa(ctx->rsa, RSAOp::VerifyRecover, RSA_PKCS1_PADDING, signature.data(),
                                  signature.size(), recovered))
        return false;
    return recovered.size() >= 16 && CRYPTO_memcmp(recovered.data(), ctx->challenge, 16) == 0;
}

void AirPlayAESCtxGenerateKeyAndIV(AirPlayAESCtx *ctx, char **keyText, size_t *keyLength, char **ivText,
                                   size_t *ivLength)
{
    if (keyText) *keyText = nullptr;
    if (keyLength) *keyLength = 0;
    if (ivText) *ivText = nullptr;
    if (ivLength) *ivLength = 0;
    if (!ctx || ctx->role != kAirPlayAESRoleSender) return;
    if (!AirPlayRandomBytes(ctx->key, 16) || !AirPlayRandomBytes(ctx->iv, 16)) return;
    std::vector<uint8_t> wrapped;
    if (rsa(ctx->rsa, RSAOp::Encrypt, RSA_PKCS1_OAEP_PADDING, ctx->key, 16, wrapped)) {
        size_t n = 0;
        char *text = mvep_base64_encode(wrapped.data(), wrapped.size(), &n);
        if (text && keyText) {
            *keyText = text;
            if (keyLength) *keyLength = n;
        } else {
            std::free(text);
        }
    }
    size_t n = 0;
    char *text = mvep_base64_encode(ctx->iv, 16, &n);
    if (text && ivText) {
        *ivText = text;
        if (ivLength) *ivLength = n;
    } else {
        std::free(text);
    }
}

void AirPlayAESCtxGetKeyAndIV(const AirPlayAESCtx *ctx, uint8_t key[16], uint8_t iv[16])
{
    if (!ctx) return;
    if (key) std::memcpy(key, ctx->key, 16);
    if (iv) std::memcpy(iv, ctx->iv, 16);
}

EVP_PKEY *AirPlayAESCtxGetRSA(const AirPlayAESCtx *ctx)
{
    return ctx ? ctx->rsa : nullptr;
}

char *AirPlayAESCtxGetResponseWithChallenge(AirPlayAESCtx *ctx, const char *challenge, size_t length,
                                            size_t *outLength)
{
    if (outLength) *outLength = 0;
    if (!ctx || ctx->role != kAirPlayAESRoleReceiver || !challenge || !length) return nullptr;
    std::vector<uint8_t> message = decode(challenge, length);
    if (message.empty()) return nullptr;
    const char *ip = TWStringCString(ctx->ipAddress);
    const char *hw = TWStringCString(ctx->hwAddress);
    if (ip) message.insert(message.end(), ip, ip + std::strlen(ip));
    if (hw) message.insert(message.end(), hw, hw + std::strlen(hw));
    std::vector<uint8_t> signature;
    // The padded message must fit the modulus; OpenSSL refuses longer input.
    if (!rsa(ctx->rsa, RSAOp::Sign, RSA_PKCS1_PADDING, message.data(), message.size(), signature))
        return nullptr;
    size_t n = 0;
    char *text = mvep_base64_encode(signature.data(), signature.size(), &n);
    if (text && outLength) *outLength = n;
    return text;
}

bool AirPlayAESCtxParseKeyAndIV(AirPlayAESCtx *ctx, const char *keyText, size_t keyLength, const char *ivText,
                                size_t ivLength)
{
    if (!ctx || ctx->role != kAirPlayAESRoleReceiver || !keyText || !keyLength || !ivText || !ivLength)
        return false;
    std::vector<uint8_t> wrapped = decode(keyText, keyLength);
    if (!wrapped.empty()) {
        std::vector<uint8_t> key;
        if (!rsa(ctx->rsa, RSAOp::Decrypt, RSA_PKCS1_OAEP_PADDING, wrapped.data(), wrapped.size(), key)) {
            TW_LOGE(kTag, "AirPlay AES: Failed to decrypt Key.");
            return false;
        }
        if (key.size() != 16) {
            TW_LOGE(kTag, "AirPlay AES: Key length is invalid: %i.", int(key.size()));
            OPENSSL_cleanse(key.data(), key.size());
            return false;
        }
        std::memcpy(ctx->key, key.data(), 16);
        OPENSSL_cleanse(key.data(), key.size());
    }
    std::vector<uint8_t> iv = decode(ivText, ivLength);
    if (iv.size() != 16) {
        TW_LOGE(kTag, "AirPlay AES: failed to decode IV of length: %i", int(iv.size()));
        return false;
    }
    std::memcpy(ctx->iv, iv.data(), 16);
    return true;
}

void AirPlayAESCtxSetIPAddress(AirPlayAESCtx *ctx, const TWString *address)
{
    if (!ctx) return;
    TWObjectRelease(ctx->ipAddress);
    ctx->ipAddress = address ? TWStringCopy(address) : nullptr;
}

void AirPlayAESCtxSetHWAddress(AirPlayAESCtx *ctx, const TWString *address)
{
    if (!ctx) return;
    TWObjectRelease(ctx->hwAddress);
    ctx->hwAddress = address ? TWStringCopy(address) : nullptr;
}

bool AirPlayAESCtxTest(void)
{
    AirPlayAESCtx *sender = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
    AirPlayAESCtx *receiver = AirPlayAESCtxCreate(kAirPlayAESRoleReceiver);
    bool ok = false;
    size_t challengeLength = 0;
    char *challenge = AirPlayAESCtxGetChallenge(sender, &challengeLength);
    if (!challenge) {
        TW_LOGE(kTag, "AirPlay AES: Failed to get challenge.");
    } else {
        TW_LOGI(kTag, "Generated challenge: %s length: %i", challenge, int(challengeLength));
        size_t responseLength = 0;
        char *response =
            AirPlayAESCtxGetResponseWithChallenge(receiver, challenge, challengeLength, &responseLength);
        TW_LOGI(kTag, "Generated response: %s length: %i", response ? response : "", int(responseLength));
        bool verified = AirPlayAESCtxVerifyResponse(sender, response, responseLength);
        TW_LOGI(kTag, "verified: %i.", int(verified));
        char *keyText = nullptr, *ivText = nullptr;
        size_t keyLength = 0, ivLength = 0;
        AirPlayAESCtxGenerateKeyAndIV(sender, &keyText, &keyLength, &ivText, &ivLength);
        bool parsed = AirPlayAESCtxParseKeyAndIV(receiver, keyText, keyLength, ivText, ivLength);
        if (!parsed) TW_LOGE(kTag, "AES Server failed to get Key and IV.");
        uint8_t sentKey[16], sentIV[16], gotKey[16], gotIV[16];
        AirPlayAESCtxGetKeyAndIV(sender, sentKey, sentIV);
        AirPlayAESCtxGetKeyAndIV(receiver, gotKey, gotIV);
        ok = verified && parsed && CRYPTO_memcmp(sentKey, gotKey, 16) == 0 &&
             CRYPTO_memcmp(sentIV, gotIV, 16) == 0;
        OPENSSL_cleanse(sentKey, 16);
        OPENSSL_cleanse(gotKey, 16);
        std::free(keyText);
        std::free(ivText);
        std::free(response);
        std::free(challenge);
    }
    AirPlayAESCtxDestroy(sender);
    AirPlayAESCtxDestroy(receiver);
    return ok;
}
