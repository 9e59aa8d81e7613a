// The host's TLS identity: an RSA-2048 key and a self-signed certificate made
// once per installation, kept in the settings folder (the key 0600; a key
// file that others may read is refused).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <string>

#include "remote/EPRemoteCryptoInternal.h"
#include "remote/EPRemoteManagerInternal.h"
#include "socket-set/TWSocketSetTLS.h"
#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "REMOTE";

std::string certificatePEM(EVP_PKEY *key)
{
    X509 *x = X509_new();
    std::string out;
    uint8_t serial[8];
    if (x && RAND_bytes(serial, sizeof(serial)) == 1) {
        serial[0] &= 0x7F;
        BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
        bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) && X509_set_version(x, 2) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
                  X509_gmtime_adj(X509_getm_notAfter(x), 20L * 365 * 86400) && X509_set_pubkey(x, key) == 1;
        BN_free(bn);
        X509_NAME *name = X509_get_subject_name(x);
        ok = ok &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("Mirrovane Remote Host"), -1,
                                        -1, 0) == 1 &&
             X509_set_issuer_name(x, name) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
        BIO *bio = ok ? BIO_new(BIO_s_mem()) : nullptr;
        if (bio && PEM_write_bio_X509(bio, x) == 1) {
            char *data = nullptr;
            long n = BIO_get_mem_data(bio, &data);
            if (n > 0) out.assign(data, size_t(n));
        }
        BIO_free(bio);
    }
    X509_free(x);
    ERR_clear_error();
    return out;
}

} // namespace

// Loads (or makes on first use) the identity and the server context. False
// with the reason logged.
bool _EPRemoteLoadTLSIdentity(EPRemoteManager *m)
{
    using namespace epremote;
    MVEPInitOpenSSL();
    std::string folder = TWKVStoreGetDirectory();
    std::string keyPath = folder + "/EPRemoteHostKey.pem", certPath = folder + "/EPRemoteHostCertificate.pem";
    std::string keyText, certText;
    bool keyMissing = false, certMissing = false;
    bool haveKey = ReadSecretFile(keyPath, keyText, &keyMissing);
    bool haveCert = ReadSecretFile(certPath, certText, &certMissing);
    if (!haveKey && keyMissing) {
        // First use: a new identity (a certificate without its key is replaced too).
        EVP_PKEY *key = GenerateRSAKey();
        keyText = PrivateKeyPEM(key);
        certText = certificatePEM(key);
        EVP_PKEY_free(key);
        if (keyText.empty() || certText.empty() || !WriteSecretFile(certPath, certText) ||
            !WriteSecretFile(keyPath, keyText)) {
            TW_LOGE(kTag, "Failed to inititalize EPRemote SSL Context");
            OPENSSL_cleanse(keyText.data(), keyText.size());
            return false;
        }
        TW_LOGI(kTag, "Made the remote host's TLS identity in %s", folder.c_str());
        haveKey = haveCert = true;
    }
    if (!haveCert) {
        TW_LOGE(kTag, "Failed to load EPRemoteHostCertificate");
        OPENSSL_cleanse(keyText.data(), keyText.size());
        return false;
    }
    if (!haveKey) {
        TW_LOGE(kTag, "Failed to load EPRemoteHostKey");
        return false;
    }
    TWData *cert = TWDataWithBytes(certText.data(), uint32_t(certText.size()));
    TWData *key = TWDataWithBytes(keyText.data(), uint32_t(keyText.size()));
    OPENSSL_cleanse(keyText.data(), keyText.size());
    int result = SupportUpdateSecurityParameters(cert, key, TLS_server_method(), &m->tls, &m->certificate,
                                                 &m->privateKey);
    TWObjectRelease(cert);
    if (result != 0) {
        OPENSSL_cleanse(TWDataGetBytes(key), TWDataGetLength(key));
        TWObjectRelease(key);
        TW_LOGE(kTag, "Failed to verify EPRemoteHostKey");
        return false;
    }
    TWObjectRelease(key);
    m->certificateText = certText;
    // No resumption: every connection runs a whole handshake.
    SSL_CTX_set_num_tickets(m->tls, 0);
    SSL_CTX_set_session_cache_mode(m->tls, SSL_SESS_CACHE_OFF);
    return true;
}
