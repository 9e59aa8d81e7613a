// TLS of the socket set (OpenSSL 3): the process-wide set-up, the trust store,
// the client handshake of TCP clients added with TLS, the TLS read and write
// of a slot, and the server context of owners that accept TLS themselves and
// hand the sessions in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "socket-set/TWSocketSet.h"
#include "twfoundation/TWData.h"

typedef struct ssl_method_st SSL_METHOD;

// Runs once per process (createSocketSet calls it): initialises the TLS
// library and plugs the TLS layer into the socket set.
void SSLThreadingSetup(void);
// OpenSSL 3 locks itself; these keep the old locking interface for callers
// that still use it: a table of one mutex (made once), the calling thread's
// id, and lock (mode has CRYPTO_LOCK, 0x1) or unlock of the n-th mutex
// (other n are ignored).
void SSLMutexBufferSetupOnce(void);
unsigned long SSLThreadingIDFunction(void);
void SSLThreadingLockingFunction(int mode, int n);

// Initialises the TLS library with its error strings, all ciphers and all
// digests (the Cast channel calls it before making its TLS context).
void MVEPInitOpenSSL(void);
// Write `text` (or the format applied to the argument) to the stream, then
// "Error: <reason>" of the next queued TLS error, the full text of the one
// after, and every error left in the queue, which ends empty.
void _TWSocketSetPrintSSLError(const char *text, FILE *stream);
void _TWSocketSetPrintSSLError2(const char *format, const char *argument, FILE *stream)
    __attribute__((format(printf, 1, 0)));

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
int _TWSocketSetConnectSSL(std::mutex *lock, int fd, const char *serverName, uint32_t flags,
                           SSL_CTX **context, SSL **session);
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

// A server session on the connected descriptor `fd` for owners that run the
// handshake (SSL_accept) themselves. Its socket BIO never raises SIGPIPE on a
// write: a peer that leaves during the handshake (TLS 1.3 servers write
// session tickets after the client's last flight) fails the handshake instead
// of ending the process. The session does not close `fd`. NULL without a
// context or when no session can be made.
SSL *SocketSetNewServerSession(SSL_CTX *context, int fd);

// A server context (the generic TLS server method) from PEM files: the
// certificate (chain) and the private key, which may sit in the same file
// (keyFile NULL). NULL, with the reasons logged at Error, when a file cannot
// be read, the key does not match the certificate or no context can be made.
SSL_CTX *InitServerCTX(const char *certificateFile, const char *keyFile);

// Reads the server name of the ClientHello at the start of `data` (one TLS
// record) and splits it at ":" into fields: the first three (session id,
// user id, user name) are required, further ones optional. Each field is
// copied with its terminator into the next buffer/capacity pair; fields
// without a pair are ignored, pairs without a field get an empty text.
// Results: 0; -400 too few bytes for a handshake; -403 no extensions; -401
// for every other failure (not a handshake or ClientHello, a length that runs
// past the data, no server name, fewer than three fields, a field longer than
// its buffer, a name over 1024 bytes or holding a NUL).
int ParseDataFromTLSSNI(const uint8_t *data, size_t length, char *sid, size_t sidSize, char *uid,
                        size_t uidSize, char *un, size_t unSize, char *field4, size_t field4Size,
                        char *field5, size_t field5Size);
// The same with seven buffer/capacity pairs.
int ParseDataFromTLSSNI_2(const uint8_t *data, size_t length, char *sid, size_t sidSize, char *uid,
                          size_t uidSize, char *un, size_t unSize, char *field4, size_t field4Size,
                          char *field5, size_t field5Size, char *field6, size_t field6Size, char *field7,
                          size_t field7Size);
int ParseDataFromTLSSNI_test(const uint8_t *data, size_t length, char *sid, size_t sidSize, char *uid,
                             size_t uidSize, char *un, size_t unSize, char *field4, size_t field4Size,
                             char *field5, size_t field5Size, char *field6, size_t field6Size, char *field7,
                             size_t field7Size);
