#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "remote/EPRemoteCryptoInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace epremote {

namespace {

const char *const kTag = "REMOTE";
const size_t kMaxSecretFile = 64 * 1024;

EVP_PKEY *decode(const char *text, size_t length, int selection)
{
    if (!text || length == 0 || length > 16384) return nullptr;
    EVP_PKEY *key = nullptr;
    OSSL_DECODER_CTX *ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
    if (!ctx) return nullptr;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t left = length;
    if (OSSL_DECODER_from_data(ctx, &p, &left) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(ctx);
    ERR_clear_error();
    return key;
}

std::string encode(EVP_PKEY *key, int selection)
{
    if (!key) return {};
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    if (!ctx) return {};
    unsigned char *data = nullptr;
    size_t length = 0;
    std::string out;
    if (OSSL_ENCODER_to_data(ctx, &data, &length) == 1 && data)
        out.assign(reinterpret_cast<char *>(data), length);
    if (data) {
        OPENSSL_cleanse(data, length);
        OPENSSL_free(data);
    }
    OSSL_ENCODER_CTX_free(ctx);
    return out;
}

} // namespace

EVP_PKEY *GenerateRSAKey()
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
        EVP_PKEY_keygen(ctx, &key) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

EVP_PKEY *PublicKeyFromPEM(const char *text, size_t length)
{
    EVP_PKEY *key = decode(text, length, EVP_PKEY_PUBLIC_KEY);
    if (!key) return nullptr;
    int bits = EVP_PKEY_get_bits(key);
    BIGNUM *e = nullptr;
    bool ok = bits >= 2048 && bits <= 4096 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
              e && BN_is_word(e, 65537);
    BN_free(e);
    if (!ok) {
        TW_LOGW(kTag, "Refusing an RSA public key of %i bits or with an exponent other than 65537", bits);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

EVP_PKEY *PrivateKeyFromPEM(const char *text, size_t length)
{
    return decode(text, length, EVP_PKEY_KEYPAIR);
}

std::string PublicKeyPEM(EVP_PKEY *key)
{
    return encode(key, EVP_PKEY_PUBLIC_KEY);
}
std::string PrivateKeyPEM(EVP_PKEY *key)
{
    return encode(key, EVP_PKEY_KEYPAIR);
}

bool PrivateEncrypt(EVP_PKEY *key, const uint8_t *in, size_t length, std::vector<uint8_t> &out)
{
    out.clear();
    if (!key || (!in && length)) return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &size, in, length) == 1;
    if (ok) {
        out.resize(size);
        ok = EVP_PKEY_sign(ctx, out.data(), &size, in, length) == 1;
        out.resize(ok ? size : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

bool PublicDecrypt(EVP_PKEY *key, const uint8_t *in, size_t length, std::vector<uint8_t> &out)
{
    out.clear();
    if (!key || !in || length == 0 || length != size_t(EVP_PKEY_get_size(key))) return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = length;
    out.resize(length);
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &size, in, length) == 1;
    out.resize(ok ? size : 0);
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

bool MakeFolder(const std::string &path)
{
    if (path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolder(path.substr(0, slash))) return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool ReadSecretFile(const std::string &path, std::string &out, bool *missing)
{
    out.clear();
    if (missing) *missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxSecretFile) {
        TW_LOGE(kTag, "The key file %s is not a small regular file", path.c_str());
        close(fd);
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        TW_LOGE(kTag, "The key file %s may be read by others: it must be mode 0600", path.c_str());
        close(fd);
        return false;
    }
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    out.resize(got);
    return true;
}

bool WriteSecretFile(const std::string &path, const std::string &bytes)
{
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolder(path.substr(0, slash))) return false;
    std::string temporary = path + ".tmp";
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    bool ok = done == bytes.size() && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        TW_LOGE(kTag, "Could not write the key file %s", path.c_str());
        return false;
    }
    return true;
}

bool RandomUInt32(uint32_t *out)
{
    return out && RAND_bytes(reinterpret_cast<unsigned char *>(out), sizeof(*out)) == 1;
}

} // namespace epremote
