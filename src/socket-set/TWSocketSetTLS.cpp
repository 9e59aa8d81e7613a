// TLS of the socket set on OpenSSL 3: set-up, trust store, client handshake,
// reads and writes under each slot's TLS lock, closing, and server contexts.
#include "socket-set/TWSocketSetTLS.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "socket-set/TWSocketSetInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

// ---- error reports ----

// Logs the message, then every error queued in the TLS library.
void reportTLS(const char *message)
{
    TW_LOGE(SOCKETSET_TAG, "%s", message);
    unsigned long code;
    bool first = true;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        if (first) {
            const char *reason = ERR_reason_error_string(code);
            TW_LOGE(SOCKETSET_TAG, "Error: %s", reason ? reason : text);
            first = false;
        }
        TW_LOGE(SOCKETSET_TAG, "%s", text);
    }
}

// ---- trust store ----

std::mutex gTrustLock;
std::string gTrustedPEM;  // empty: the system's CA bundle

// Adds every certificate of the PEM text to the store; answers how many.
int addPEMCertificates(X509_STORE *store, const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio) return 0;
    int count = 0;
    while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (!store || X509_STORE_add_cert(store, certificate) == 1) count++;
        X509_free(certificate);
    }
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(bio);
    return count;
}

bool loadTrustStore(SSL_CTX *context)
{
    std::string pem;
    {
        std::lock_guard<std::mutex> l(gTrustLock);
        pem = gTrustedPEM;
    }
    if (pem.empty()) return SSL_CTX_set_default_verify_paths(context) == 1;
    return addPEMCertificates(SSL_CTX_get_cert_store(context), pem) > 0;
}

// ---- a socket BIO whose writes never raise SIGPIPE ----

BIO_METHOD *gNoSignalMethod = nullptr;
int gNoSignalType = 0;

int noSignalWrite(BIO *bio, const char *bytes, int length)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    ssize_t written = send(fd, bytes, size_t(length), MSG_NOSIGNAL);
    if (written <= 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return int(written);
}

void makeNoSignalMethod()
{
    const BIO_METHOD *socketMethod = BIO_s_socket();
    int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    BIO_METHOD *m = BIO_meth_new(type, "socket set");
    if (!m) return;
    gNoSignalType = type;
    BIO_meth_set_write(m, noSignalWrite);
    BIO_meth_set_read(m, BIO_meth_get_read(socketMethod));
    BIO_meth_set_puts(m, BIO_meth_get_puts(socketMethod));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socketMethod));
    BIO_meth_set_create(m, BIO_meth_get_create(socketMethod));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socketMethod));
    gNoSignalMethod = m;
}

// Gives the session a BIO of ours on its descriptor (the descriptor stays
// open when the BIO goes), so a write to a closed peer fails with EPIPE.
// Sessions handed in by an owner get it at their first use by the set.
bool attachNoSignalBIO(SSL *session, int fd)
{
    BIO *current = SSL_get_wbio(session);
    if (current && gNoSignalMethod && BIO_method_type(current) == gNoSignalType) return true;
    if (!gNoSignalMethod) return current ? true : SSL_set_fd(session, fd) == 1;
    BIO *bio = BIO_new(gNoSignalMethod);
    if (!bio) return false;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(session, bio, bio);
    return true;
}

// ---- set-up ----

pthread_once_t gSetupOnce = PTHREAD_ONCE_INIT;

int hookConnect(TWSocketSet *, TWSocketSetSocket *slot, int fd)
{
    SSL_CTX *context = nullptr;
    SSL *session = nullptr;
    const char *name = slot->serverName[0] ? slot->serverName : nullptr;
    if (_TWSocketSetConnectSSL(&slot->tlsLock, fd, name, slot->flags, &context, &session) != 0) return -1;
    std::lock_guard<std::mutex> l(slot->tlsLock);
    slot->tlsContext = context;
    slot->tlsSession = session;
    slot->tlsMadeBySet = true;
    return 0;
}

const char *errorName(int code)
{
    switch (code) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
    default: return nullptr;
    }
}

bool readableNow(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

// Bytes read, 0 at the end of the stream, -3 when only TLS records without
// application data arrived (session tickets, key updates), -2 on a TLS-layer
// failure, -1 on any other failure.
long hookRead(TWSocketSet *, TWSocketSetSocket *slot, void *buffer, size_t size)
{
    std::lock_guard<std::mutex> l(slot->tlsLock);
    SSL *session = slot->tlsSession;
    if (!session) return -1;
    int fd = SSL_get_fd(session);
    attachNoSignalBIO(session, fd);
    const char *what = "Read";
    int result;
    ERR_clear_error();
    // An adopted session whose server handshake is still to be done.
    if ((slot->flags & (0x02 | 0x04 | 0x10)) && !SSL_is_init_finished(session)) {
        result = SSL_accept(session);
        if (result != 1) {
            what = "Accept";
        } else if (SSL_pending(session) == 0 && !readableNow(fd)) {
            return -3;  // the peer has sent nothing more yet: a read would block under the lock
        }
    }
    if (std::strcmp(what, "Read") == 0) {
        // Without auto-retry a read that consumed only records without
        // application data returns at once, instead of waiting for data while
        // holding the lock that the senders need.
        SSL_clear_mode(session, SSL_MODE_AUTO_RETRY);
        result = SSL_read(session, buffer, int(size > 0x7fffffff ? 0x7fffffff : size));
        if (result > 0) return result;
    }
    int code = SSL_get_error(session, result);
    int error = errno;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return -3;
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    if (code == SSL_ERROR_SYSCALL && result == 0) return 0;  // the peer closed without a close_notify
    TW_LOGE(SOCKETSET_TAG, "SSL Error: %s failed! on %i", what, fd);
    if (code == SSL_ERROR_SYSCALL) {
        TW_LOGE(SOCKETSET_TAG, "SSL Error: SSL_ERROR_SYSCALL");
        TW_LOGE(SOCKETSET_TAG, "System Error: %s (%i)", strerror(error), error);
        errno = error;
        return -1;
    }
    if (code == SSL_ERROR_SSL) {
        TW_LOGE(SOCKETSET_TAG, "SSL Error: SSL_ERROR_SSL");
        unsigned long e;
        while ((e = ERR_get_error()) != 0) {
            char text[256];
            ERR_error_string_n(e, text, sizeof(text));
            TW_LOGE(SOCKETSET_TAG, "SSL Lower Error: %s", text);
        }
        return -2;
    }
    if (const char *name = errorName(code)) TW_LOGE(SOCKETSET_TAG, "SSL Error: %s", name);
    return -1;
}

long hookWrite(TWSocketSet *, TWSocketSetSocket *slot, const void *bytes, size_t length)
{
    SSL *session;
    {
        std::lock_guard<std::mutex> l(slot->tlsLock);
        session = slot->tlsSession;
    }
    return _TWSocketWriteSSL(&slot->tlsLock, session, bytes, length, slot->sendTimeLimit.load());
}

void hookClose(TWSocketSet *, TWSocketSetSocket *slot, int reason)
{
    std::lock_guard<std::mutex> l(slot->tlsLock);
    SSL *session = slot->tlsSession;
    if (slot->tlsMadeBySet) {
        if (session) {
            attachNoSignalBIO(session, SSL_get_fd(session));
            SSL_shutdown(session);
            SSL_free(session);
        }
        if (slot->tlsContext) SSL_CTX_free(slot->tlsContext);
    } else if (session && reason == 0) {
        // A session handed in by the owner: the owner frees it.
        attachNoSignalBIO(session, SSL_get_fd(session));
        SSL_shutdown(session);
    }
    ERR_clear_error();
    slot->tlsSession = nullptr;
    slot->tlsContext = nullptr;
}

void hookNotifyClose(TWSocketSet *, TWSocketSetSocket *slot)
{
    // A read in progress has ended with the read side; a write stuck on a
    // peer that reads nothing keeps the lock, and then no alert can follow it.
    std::unique_lock<std::mutex> l(slot->tlsLock, std::defer_lock);
    for (int tries = 0; !l.try_lock(); tries++) {
        if (tries == 200) {
            TW_LOGW(SOCKETSET_TAG, "No close_notify on %i: a write is still blocked", slot->fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SSL *session = slot->tlsSession;
    if (!session || !SSL_is_init_finished(session)) return;
    const int fd = SSL_get_fd(session);
    if (fd < 0) return;
    // The descriptor is being closed: the alert goes only if it fits now.
    const int fileFlags = fcntl(fd, F_GETFL);
    if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK);
    attachNoSignalBIO(session, fd);
    ERR_clear_error();
    if (SSL_shutdown(session) < 0) TW_LOGD(SOCKETSET_TAG, "The close_notify on %i could not be sent", fd);
    ERR_clear_error();
}

const TWSocketSetHooks gTLSHooks = {hookConnect, hookRead,  hookWrite, hookClose,      nullptr,
                                    nullptr,     nullptr,   nullptr,   hookNotifyClose};

pthread_once_t gMutexOnce = PTHREAD_ONCE_INIT;
std::mutex *gLockTable = nullptr;  // made once, never freed
const int kLockCount = 1;

void mutexTableOnce()
{
    TW_LOGV(SOCKETSET_TAG, "OpenSSL requires %i locks for safety", kLockCount);
    gLockTable = new std::mutex[kLockCount];
}

void setupOnce()
{
    SSLMutexBufferSetupOnce();
    OPENSSL_init_ssl(0, nullptr);
    makeNoSignalMethod();
    TWSocketSetInstallHooks(&gTLSHooks);
}

}  // namespace

void SSLThreadingSetup(void) { pthread_once(&gSetupOnce, setupOnce); }

void SSLMutexBufferSetupOnce(void) { pthread_once(&gMutexOnce, mutexTableOnce); }

SSL *SocketSetNewServerSession(SSL_CTX *context, int fd)
{
    SSLThreadingSetup();
    SSL *session = context ? SSL_new(context) : nullptr;
    if (session && !attachNoSignalBIO(session, fd)) {
        SSL_free(session);
        return nullptr;
    }
    return session;
}

unsigned long SSLThreadingIDFunction(void) { return static_cast<unsigned long>(pthread_self()); }

void SSLThreadingLockingFunction(int mode, int n)
{
    SSLMutexBufferSetupOnce();
    if (n < 0 || n >= kLockCount) return;
    if (mode & 0x1)
        gLockTable[n].lock();
    else
        gLockTable[n].unlock();
}

void MVEPInitOpenSSL(void)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

namespace {

void printQueuedErrors(FILE *stream)
{
    unsigned long code = ERR_get_error();
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    std::fprintf(stream, "Error: %s\n", reason ? reason : "(none)");
    char text[256];
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, text, sizeof(text));
        std::fprintf(stream, "%s\n", text);
    }
}

}  // namespace

void _TWSocketSetPrintSSLError(const char *text, FILE *stream)
{
    if (!stream) stream = stderr;
    std::fputs(text ? text : "", stream);
    printQueuedErrors(stream);
}

void _TWSocketSetPrintSSLError2(const char *format, const char *argument, FILE *stream)
{
    if (!stream) stream = stderr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (format) std::fprintf(stream, format, argument ? argument : "");
#pragma GCC diagnostic pop
    printQueuedErrors(stream);
}

bool SocketSetSetTrustedCertificates(const char *pemBundle)
{
    std::string pem = pemBundle ? pemBundle : "";
    if (!pem.empty() && addPEMCertificates(nullptr, pem) == 0) {
        TW_LOGE(SOCKETSET_TAG, "The trusted certificates hold no readable PEM certificate");
        return false;
    }
    std::lock_guard<std::mutex> l(gTrustLock);
    gTrustedPEM = pem;
    return true;
}

int _TWSocketSetConnectSSL(std::mutex *lock, int fd, const char *serverName, uint32_t flags, SSL_CTX **contextOut,
                           SSL **sessionOut)
{
    SSLThreadingSetup();
    std::lock_guard<std::mutex> l(*lock);
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        reportTLS("Unable to allocate SSL CTX pointer.");
        return -1;
    }
    if (flags & kSocketSetFlagTLS12) SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (!(flags & kSocketSetFlagTLSNoVerify) && !loadTrustStore(context))
        TW_LOGW(SOCKETSET_TAG, "No trusted certificates could be loaded");

    SSL *session = SSL_new(context);
    if (!session) {
        reportTLS("Unable to allocate SSL pointer.");
        SSL_CTX_free(context);
        return -1;
    }
    auto fail = [&](const char *message) {
        reportTLS(message);
        SSL_free(session);
        SSL_CTX_free(context);
        return -1;
    };

    if (serverName && serverName[0]) {
        in6_addr scratch;
        bool address = inet_pton(AF_INET, serverName, &scratch) == 1 || inet_pton(AF_INET6, serverName, &scratch) == 1;
        if (address) {
            // An address is never sent as SNI; the certificate must hold it.
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), serverName) != 1)
                return fail("Unable to set the expected peer address.");
        } else {
            if (SSL_set_tlsext_host_name(session, serverName) != 1 || SSL_set1_host(session, serverName) != 1)
                return fail("Unable to set the server name.");
        }
    }
    SSL_set_mode(session, SSL_MODE_AUTO_RETRY);
    if (!attachNoSignalBIO(session, fd)) return fail("Unable to attach the descriptor.");
    // The verify mode stays "none" during the handshake; the result is checked below.

    int result = SSL_connect(session);
    if (result <= 0) {
        char message[64];
        std::snprintf(message, sizeof(message), "Unable to connect SSL.%i", fd);
        return fail(message);
    }
    if (!(flags & kSocketSetFlagTLSNoVerify)) {
        X509 *peer = SSL_get1_peer_certificate(session);
        if (!peer) {
            SSL_shutdown(session);
            return fail("Unable to get peer certificates.");
        }
        X509_free(peer);
        long verified = SSL_get_verify_result(session);
        if (verified != X509_V_OK) {
            char message[256];
            std::snprintf(message, sizeof(message), "Unable to verify the connection (%li): %s", verified,
                          X509_verify_cert_error_string(verified));
            SSL_shutdown(session);
            return fail(message);
        }
    }
    *contextOut = context;
    *sessionOut = session;
    return 0;
}

long _TWSocketWriteSSL(std::mutex *lock, SSL *session, const void *bytes, size_t length, int timeLimit)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimit);
    std::lock_guard<std::mutex> l(*lock);
    if (length == 0) {
        TW_LOGD(SOCKETSET_TAG, "SSL Write Length 0");
        return session ? -1 : 0;
    }
    if (!session) {
        TW_LOGD(SOCKETSET_TAG, "SSL Write without a context");
        return 0;
    }
    attachNoSignalBIO(session, SSL_get_fd(session));
    const auto *p = static_cast<const unsigned char *>(bytes);
    size_t done = 0;
    int retries = 0;
    while (done < length) {
        ERR_clear_error();
        size_t chunk = length - done > 0x40000000 ? 0x40000000 : length - done;
        int written = SSL_write(session, p + done, int(chunk));
        if (written > 0) {
            done += size_t(written);
            continue;
        }
        int code = SSL_get_error(session, written);
        // A blocking descriptor may still ask for a turn while the TLS layer
        // reads a handshake record; anything else is final.
        bool late = timeLimit > 0 && std::chrono::steady_clock::now() >= deadline;
        if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && ++retries < 1000 && !late) continue;
        if (late) TW_LOGE(SOCKETSET_TAG, "SSL Write timed out after %i ms", timeLimit);
        TW_LOGE(SOCKETSET_TAG, "SSL Write Failed on: %i", SSL_get_fd(session));
        ERR_clear_error();
        return -1;
    }
    return long(done);
}

int SupportUpdateSecurityParameters(TWData *certificate, TWData *privateKey, const SSL_METHOD *method,
                                    SSL_CTX **context, TWData **currentCertificate, TWData **currentKey)
{
    SSLThreadingSetup();
    if (!context) return -1;
    SSL_CTX *made = SSL_CTX_new(method ? method : TLS_server_method());
    if (!made) {
        reportTLS("Failed to create a new channel SSL context, which is a fatal error");
        return -1;
    }
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    bool usable = false;
    if (certificate && privateKey) {
        BIO *certBIO = BIO_new_mem_buf(TWDataGetBytes(certificate), int(TWDataGetLength(certificate)));
        BIO *keyBIO = BIO_new_mem_buf(TWDataGetBytes(privateKey), int(TWDataGetLength(privateKey)));
        X509 *leaf = certBIO ? PEM_read_bio_X509(certBIO, nullptr, nullptr, nullptr) : nullptr;
        EVP_PKEY *key = keyBIO ? PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr) : nullptr;
        usable = leaf && key && SSL_CTX_use_certificate(made, leaf) == 1;
        // Further certificates of the text are the chain.
        while (usable) {
            X509 *extra = PEM_read_bio_X509(certBIO, nullptr, nullptr, nullptr);
            if (!extra) break;
            if (SSL_CTX_add_extra_chain_cert(made, extra) != 1) {
                X509_free(extra);
                usable = false;
            }
        }
        usable = usable && SSL_CTX_use_PrivateKey(made, key) == 1 && SSL_CTX_check_private_key(made) == 1;
        X509_free(leaf);
        EVP_PKEY_free(key);
        BIO_free(certBIO);
        BIO_free(keyBIO);
    }
    if (!usable) {
        reportTLS("Unable to load SSL private key or certificate.");
        SSL_CTX_free(made);
        return -2;
    }
    ERR_clear_error();
    if (*context) SSL_CTX_free(*context);
    *context = made;
    if (currentCertificate) {
        TWObjectRetain(reinterpret_cast<TWObject *>(certificate));
        if (*currentCertificate) TWObjectRelease(reinterpret_cast<TWObject *>(*currentCertificate));
        *currentCertificate = certificate;
    }
    if (currentKey) {
        TWObjectRetain(reinterpret_cast<TWObject *>(privateKey));
        if (*currentKey) TWObjectRelease(reinterpret_cast<TWObject *>(*currentKey));
        *currentKey = privateKey;
    }
    return 0;
}
