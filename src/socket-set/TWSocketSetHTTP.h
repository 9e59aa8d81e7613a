// HTTP sets: socket sets whose sockets may carry HTTP or RTSP. Received bytes
// are cut into requests and responses (opened with the socket's transport
// cipher first when one is on); the writers add Content-Length and, for RTSP,
// CSeq, and seal the text with the transport cipher. Digest authentication
// (client and server side), the transport-cipher switches and the one-shot
// web request live here too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket-set/MVEPHTTPMessage.h"
#include "socket-set/TWSocketSet.h"

typedef void (*SocketSetHTTPRequestCallback)(TWSocketSet *set, int tag, MVEPHTTPRequest *request, void *context);
typedef void (*SocketSetHTTPResponseCallback)(TWSocketSet *set, int tag, MVEPHTTPResponse *response, void *context);
// Asks the owner for a password after a Digest challenge; buffer is always
// NULL and length 0. The owner answers with SocketSetSetPassword(s).
typedef void (*SocketSetPasswordCallback)(TWSocketSet *set, int tag, char *buffer, int length, bool passwordTried,
                                          void *context);

// Installs the callbacks of an HTTP set and its receive routine. `raw` gets
// the bytes of sockets that do not want HTTP and bytes that are no message.
void HTTPSocketSetSetCallbacks(TWSocketSet *set, SocketSetDisconnectCallback disconnect,
                               SocketSetConnectCallback connect, SocketSetAcceptCallback accept,
                               SocketSetReceiveCallback raw, SocketSetSentCallback sent,
                               SocketSetHTTPRequestCallback request, SocketSetHTTPResponseCallback response,
                               SocketSetPasswordCallback password, void *context);

// Adding sockets that want HTTP.
bool HTTPSocketSetAddSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type, int tag);
bool HTTPSocketSetAddOptionalSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type,
                                         int tag, bool optional);
void HTTPSocketSetAddExistingConnectedSocketToSet(TWSocketSet *set, int fd, int tag);
bool HTTPSocketSetAddExistingOptionalConnectedSocketToSet(TWSocketSet *set, int fd, int tag, bool optional);
void HTTPSocketSetSetTagWantsHTTP(TWSocketSet *set, int tag, bool wantsHTTP);

// Writers. Methods, URIs, protocols, reasons and header names and values that
// hold CR or LF are refused (false, nothing sent). A NULL body counts as empty.
bool HTTPSocketSetSendRequestWithMethod(TWSocketSet *set, const char *method, const char *uri, const char *protocol,
                                        const MVEPHTTPHeaders *headers, const void *body, size_t length, int tag);
bool HTTPSocketSetSendResponseWithProtocol(TWSocketSet *set, const char *protocol, int statusCode, const char *reason,
                                           const MVEPHTTPHeaders *headers, const void *body, size_t length, int tag);
void HTTPSocketSetStartChunkedResponseWithProtocol(TWSocketSet *set, const char *protocol, int statusCode,
                                                   const char *reason, const MVEPHTTPHeaders *headers,
                                                   const void *body, size_t length, int tag);
void HTTPSocketSetSendChunkInResponse(TWSocketSet *set, const void *bytes, size_t length, int tag);
void HTTPSocketSetEndChunkedResponse(TWSocketSet *set, const void *bytes, size_t length, int tag);
// A whole chunked response (head, the body as one chunk, the last chunk) in
// one write on the calling thread, straight from `body`, when nothing is
// queued for the socket (see SocketSetSendVectorNowToSocketWithTag). False
// when refused or when the write failed.
bool HTTPSocketSetSendChunkedResponseNowWithProtocol(TWSocketSet *set, const char *protocol, int statusCode,
                                                     const char *reason, const MVEPHTTPHeaders *headers,
                                                     const void *body, size_t length, int tag);
// A response text in a new buffer (the caller frees it); false when refused.
bool HTTPSocketBuildPacketBufferWithProtocol(const char *protocol, int statusCode, const char *reason,
                                             const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                             char **outBuffer, int *outLength);

void SocketSetEnableHTTPLogging(TWSocketSet *set, bool on);
void _TWSocketSetReportSocketOptionFailureWithError(int error);
int MVEPSocketFamilyFromAddressFamily(int addressFamily);
int MVEPAddressFamilyFromSocketFamily(int family);
int SocketSetGetActiveSocketCount(TWSocketSet *set);

// Parser results.
enum : int {
    kTWHTTPParseNotMessage = 0,
    kTWHTTPParseIncomplete = 2,
    kTWHTTPParseRequest = 3,
    kTWHTTPParseResponse = 4,
    kTWHTTPParseOverflow = 5,
    kTWHTTPParseMalformed = 6,  // a Content-Length that is not one plain number: the socket ends
};
// Runs the message parser over a caller's buffer. On a request or response
// the message is returned as a new clone in *request or *response (the
// caller releases it); the other pointer is set to NULL.
int SocketSetParseHTTP(const unsigned char *bytes, size_t length, MVEPHTTPRequest **request,
                       MVEPHTTPResponse **response);

// Bodies (Content-Length) longer than this end the socket.
enum : size_t { kSocketSetHTTPMaxBodyLength = 16u << 20 };

// Digest authentication.
void SocketSetSetPassword(TWSocketSet *set, const char *password);
void SocketSetSetPasswords(TWSocketSet *set, TWArray *passwords);
void SocketSetSetPasswordForTag(TWSocketSet *set, const char *password, int tag);
void SocketSetSetPasswordsForTag(TWSocketSet *set, TWArray *passwords, int tag);
// Writes the 32 lower-case hex digits of the RFC 2069 Digest response and a
// NUL into out (33 bytes).
void _TWSocketSetHTTPCreateAuthHash(char *out, void *unused, const char *uri, const char *method, const char *realm,
                                    const char *user, const char *password, const char *nonce);

// Transport ciphers of a tag (each in-use socket with the tag gets its own
// read and write contexts) or of the whole set (embedded contexts shared by
// every socket, also those added later).
void SocketSetSetEnableGCMTransportWithInfoForTag(TWSocketSet *set, const uint8_t *readKey, size_t readKeyLength,
                                                  const uint8_t *readIV, size_t readIVLength, const uint8_t *writeKey,
                                                  size_t writeKeyLength, const uint8_t *writeIV,
                                                  size_t writeIVLength, int tag);
void SocketSetSetEnableCHACHATransportWithInfoForTag(TWSocketSet *set, const uint8_t readKey[32], size_t readKeyLength,
                                                     const uint8_t writeKey[32], size_t writeKeyLength, int tag,
                                                     bool appendNonce);
void SocketSetSetEnableGCMTransportWithInfo(TWSocketSet *set, const uint8_t *readKey, size_t readKeyLength,
                                            const uint8_t *readIV, size_t readIVLength, const uint8_t *writeKey,
                                            size_t writeKeyLength, const uint8_t *writeIV, size_t writeIVLength);
void SocketSetSetEnableCHACHATransportWithInfo(TWSocketSet *set, const uint8_t readKey[32], size_t readKeyLength,
                                               const uint8_t writeKey[32]);

// One-shot web request: one HTTP or RTSP request to a URL on a private set,
// whose single response (reason 0) or failure (response NULL, the reason)
// reaches the callback exactly once; the set closes itself afterwards.
typedef void (*HTTPSocketSetWebRequestCallback)(MVEPHTTPResponse *response, int reason, int tag, void *context);
enum {
    kHTTPSocketSetURLSchemeSize = 128,
    kHTTPSocketSetURLHostSize = 1024,
    kHTTPSocketSetURLPathSize = 1024,
    kHTTPSocketSetWebRequestConnectTimeoutMs = 5000,
    kHTTPSocketSetWebRequestDeadlineMs = 15000,
};
// 0 when the request is under way; -1 when the URL is refused or the socket
// could not be added (the callback is not called then). A request that has no
// answer within the deadline gets NULL with kTimeoutError.
int HTTPSocketSetDoAsyncWebRequest(const char *url, const char *method, const char *protocol,
                                   const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                   const char *password, HTTPSocketSetWebRequestCallback callback, int tag,
                                   void *context);
int HTTPSocketSetDoAsyncWebRequestWithTimeouts(const char *url, const char *method, const char *protocol,
                                               const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                               const char *password, HTTPSocketSetWebRequestCallback callback,
                                               int tag, void *context, int connectTimeoutMs, int deadlineMs);
// Splits a URL into scheme (128 bytes), host (1024), port and path (1024,
// query included); outputs may be NULL. 0, or -1 when a part does not fit.
int HTTPSocketSetParseURL(const char *url, char *scheme, char *host, uint16_t *port, char *path);
