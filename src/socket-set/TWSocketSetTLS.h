// TLS of the socket set (OpenSSL 3): the process-wide set-up, the trust store,
// the client handshake of TCP clients added with TLS, the TLS read and write
// of a slot, and the server context of owners that accept TLS themselves and
// hand the sessions in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "socket-set/TWSocketSet.h"
#include "twfoundation/TWData.h"

typedef struct ssl_method_st SSL_METHOD;

// Runs once per process (createSocketSet calls it): initialises the TLS
// library and plugs the TLS layer into the socket set.
void SSLThreadingSetup(void);

// The trust store of every client context the set creates: the certificates
// of a PEM bundle (one or more CA certificates, one after another). NULL or
// an empty text restores the default, the system's CA bundle. Answers false
// (and keeps the store) when the text holds no readable certificate.
bool SocketSetSetTrustedCertificates(const char *pemBundle);

// Client handshake on a connected, blocking descriptor, under `lock`. The
// server name (NULL or empty: none) is sent as SNI and the certificate must
// name it (an IP address text is matched against the certificate's
// addresses). Flags: kSocketSetFlagTLSNoVerify skips every check of the peer
// (only for peers that have no PKI and are authenticated by pairing);
// kSocketSetFlagTLS12 refuses anything below TLS 1.2. 0 on success with the
// new context and session stored, -1 on failure.
int _TWSocketSetConnectSSL(std::mutex *lock, int fd, const char *serverName, uint32_t flags, SSL_CTX **context,
                           SSL **session);
// Writes all bytes under `lock`: the length, -1 on failure, 0 without a session.
// With a time limit (milliseconds, 0 none) a write that cannot go on for that
// long fails.
long _TWSocketWriteSSL(std::mutex *lock, SSL *session, const void *bytes, size_t length, int timeLimit = 0);

// A server context (minimum TLS 1.2) for `method` (NULL: the generic TLS
// server method) from a PEM certificate (chain) and a PEM private key. On
// success the caller's context is replaced (the old one freed) and the
// caller's certificate and key variables hold retained references to the
// given objects (the old ones released); 0. -1 when no context can be made,
// -2 when certificate or key cannot be used or do not match; the caller's
// variables are then unchanged.
int SupportUpdateSecurityParameters(TWData *certificate, TWData *privateKey, const SSL_METHOD *method,
                                    SSL_CTX **context, TWData **currentCertificate, TWData **currentKey);
