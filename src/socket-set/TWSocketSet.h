// TWSocketSet: the engine's network event loop. Up to 96 sockets addressed by
// tags the caller chooses, served by up to four threads (connect, listen,
// receive, send) that block in poll() and call the owner back.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWList.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

typedef struct TWSocketSet TWSocketSet;

enum { kSocketSetMaxSockets = 96 };

// Socket types.
enum : uint32_t {
    kSocketTypeTCPServer = 0,
    kSocketTypeTCPClient = 2,
    kSocketTypeUDPLocal = 3,
    kSocketTypeUDPClient = 4,
    kSocketTypeMulticastReceiver = 5,
    kSocketTypeMulticastTransmitter = 6,
};

// Address families of descriptors.
enum : uint32_t { kSocketSetFamilyIPv4 = 1, kSocketSetFamilyIPv6 = 2 };

// Per-socket flags.
enum : uint32_t {
    kSocketSetFlagTLSNoVerify = 0x1,
    kSocketSetFlagLargeReceiveBuffer = 0x2,
    kSocketSetFlagTLS12 = 0x4,
    kSocketSetFlagNonBlockingSend = 0x8,
};

// Disconnect reasons; 0 means the owner asked for the teardown.
enum : int {
    kSelectError = 0x3001,
    kAcceptError = 0x3002,
    kRecvDisconnectError = 0x3003,
    kRecvFailError = 0x3004,
    kConnectError = 0x3005,
    kSendError = 0x3006,
    kConnectSSLError = 0x3007,
    kTimeoutError = 0x3008,
    kEmptyError = 0x3009,
    kSSLError = 0x300A,
};

typedef void (*SocketSetDisconnectCallback)(TWSocketSet *set, int reason, void *context);
typedef void (*SocketSetConnectCallback)(TWSocketSet *set, int tag, void *context);
typedef void (*SocketSetAcceptCallback)(TWSocketSet *set, int listenTag, int newFd, const struct sockaddr *peer,
                                        void *context);
typedef void (*SocketSetReceiveCallback)(TWSocketSet *set, int tag, unsigned char *bytes, size_t length, void *context);
// The third argument is the byte count on the send thread and the tag on
// direct and datagram sends: read the fourth.
typedef void (*SocketSetSentCallback)(TWSocketSet *set, int tag, int value, size_t bytes, void *context);
typedef void (*SocketSetSocketDisconnectCallback)(TWSocketSet *set, int tag, int reason, void *context);
// Returns a list of TWNetworkInterface records that the set takes over.
typedef TWList *(*SocketSetInterfacesCallback)(TWSocketSet *set, int tag, void *context);
typedef void (*SocketSetAuthorizationCallback)(TWSocketSet *set, int tag, void *context);

// New-socket form (filled by the makers or by the adders by parameters).
typedef struct SocketSetDescriptor {
    uint32_t type;
    uint32_t family;
    int tag;
    struct sockaddr_storage localAddress;
    struct sockaddr_storage remoteAddress;
    const char *hostName;
    uint16_t resolvePort;
    bool optional;
    bool wantsHTTP;
    bool useTLS;
    const char *serverName;
    uint32_t flags;
} SocketSetDescriptor;

// Existing-socket form: a connected descriptor that the set adopts.
typedef struct SocketSetExistingDescriptor {
    uint32_t type;
    uint32_t family;
    int fd;
    int tag;
    struct sockaddr_storage localAddress;
    struct sockaddr_storage remoteAddress;
    bool optional;
    bool wantsHTTP;
    TWArray *passwords;
    SSL *tlsSession;
    SSL_CTX *tlsContext;
    uint32_t flags;
} SocketSetExistingDescriptor;

// Creation and configuration.
void SocketSetCreate(TWSocketSet **out);
TWSocketSet *createSocketSet(void);
void SocketSetSetIdentifier(TWSocketSet *set, const char *identifier);
void SocketSetSetCallbacks(TWSocketSet *set, SocketSetDisconnectCallback disconnect, SocketSetConnectCallback connect,
                           SocketSetAcceptCallback accept, SocketSetReceiveCallback receive, SocketSetSentCallback sent,
                           void *context);
void SocketSetSetCallbackContext(TWSocketSet *set, void *context);
void *SocketSetGetCallbackContext(TWSocketSet *set);
void SocketSetSetSocketDisconnectCallback(TWSocketSet *set, SocketSetSocketDisconnectCallback callback);
void SocketSetSetInterfacesCallback(TWSocketSet *set, SocketSetInterfacesCallback callback);
void SocketSetSetBecameAuthorizedCallback(TWSocketSet *set, SocketSetAuthorizationCallback callback);
void SocketSetSetUnauthorizedCallback(TWSocketSet *set, SocketSetAuthorizationCallback callback);
void SocketSetSetConnectTimeout(TWSocketSet *set, int milliseconds);
void SocketSetSetHuntForPorts(TWSocketSet *set, bool hunt);
void SocketSetSetKeepalive(TWSocketSet *set, bool enable, int idle, int interval, int count);
void SocketSetSetCanBeEmpty(TWSocketSet *set, bool canBeEmpty);
void SocketSetSetMiracast(TWSocketSet *set, bool miracast);

// Ending a set. After the disconnect callback returns, or after SocketSetClose
// answered true, the set pointer is invalid.
bool SocketSetClose(TWSocketSet *set);
void SocketSetForceDisconnect(TWSocketSet *set);
void SocketSetForceDisconnectWithCallback(TWSocketSet *set);
bool SocketSetDisconnectAfterSendWithCallback(TWSocketSet *set);
bool SocketSetShutdown(TWSocketSet *set, int tag);
bool SocketSetIsValid(TWSocketSet *set);
// Keeps the set's memory (not its sockets) valid for a caller that may call
// it after its disconnect callback has run; each retain needs a release.
void SocketSetRetain(TWSocketSet *set);
void SocketSetRelease(TWSocketSet *set);

// Liveness.
void SocketSetPing(TWSocketSet *set);
uint32_t SocketSetPingsWithoutData(TWSocketSet *set);
void SocketSetDisconnectTagAfterRecv(TWSocketSet *set, int tag);

// Descriptor makers (each clears the record first and returns it).
SocketSetDescriptor *SocketSetMakeTCPClientDescriptorFromRemoteAddress(SocketSetDescriptor *d,
                                                                       const struct sockaddr_storage *remote, int tag);
SocketSetDescriptor *SocketSetMakeTCPServerDescriptorForLocalPort(SocketSetDescriptor *d, int family, int port, int tag);
SocketSetDescriptor *SocketSetMakeUDPDescriptorForLocalPort(SocketSetDescriptor *d, int family, int port, int tag);
SocketSetDescriptor *SocketSetMakeUDPClientDescriptorFromRemoteAddress(SocketSetDescriptor *d,
                                                                       const struct sockaddr_storage *remote,
                                                                       int localPort, int remotePort, int tag);
SocketSetExistingDescriptor *SocketSetMakeExistingDescriptorFromRemoteAddress(SocketSetExistingDescriptor *d,
                                                                              const struct sockaddr_storage *remote,
                                                                              int fd, int tag);

// Adding sockets.
bool SocketSetAddSocketDescriptorToSet(TWSocketSet *set, const SocketSetDescriptor *descriptor);
bool SocketSetAddExistingSocketDescriptorToSet(TWSocketSet *set, const SocketSetExistingDescriptor *descriptor);
bool SocketSetAddSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type, int tag,
                             bool wantsHTTP);
bool SocketSetAddSocketToSetWithFlags(TWSocketSet *set, const char *host, int localPort, int remotePort, int type,
                                      int tag, bool wantsHTTP, uint32_t flags);
bool SocketSetAddOptionalSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type,
                                     int tag, bool wantsHTTP, bool optional);
bool SocketSetAddOptionalSocketToSetWithFlags(TWSocketSet *set, const char *host, int localPort, int remotePort,
                                              int type, int tag, bool wantsHTTP, bool optional, uint32_t flags);
bool SocketSetAddSSLSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type, int tag,
                                bool wantsHTTP, bool useTLS, const char *serverName);
bool SocketSetAddSSLSocketToSetWithFlags(TWSocketSet *set, const char *host, int localPort, int remotePort, int type,
                                         int tag, bool wantsHTTP, bool useTLS, const char *serverName, uint32_t flags);
bool SocketSetAddOptionalSSLSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type,
                                        int tag, bool wantsHTTP, bool useTLS, bool optional, const char *serverName);
bool SocketSetAddOptionalSSLSocketToSetWithFlags(TWSocketSet *set, const char *host, int localPort, int remotePort,
                                                 int type, int tag, bool wantsHTTP, bool useTLS, bool optional,
                                                 const char *serverName, uint32_t flags);
bool SocketSetAddExistingConnectedTCPSocketToSet(TWSocketSet *set, int fd, int tag, bool wantsHTTP);
bool SocketSetAddExistingConnectedSSLTCPSocketToSet(TWSocketSet *set, int fd, int tag, bool wantsHTTP,
                                                    SSL_CTX *context, SSL *session);
bool SocketSetAddExistingOptionalConnectedTCPSocketToSet(TWSocketSet *set, int fd, int tag, bool wantsHTTP,
                                                         bool optional);
bool SocketSetAddExistingOptionalConnectedTCPSocketToSetWithPasswords(TWSocketSet *set, int fd, int tag,
                                                                      bool wantsHTTP, bool optional,
                                                                      TWArray *passwords);

// Leaving the set.
bool SocketSetRemoveSocketFromSet(TWSocketSet *set, int tag);
int SocketSetStealSocketFromSet(TWSocketSet *set, int tag);

// Host resolution: true with *out NULL for a dotted IPv4 text, true with a new
// text (the caller frees it) for a resolved name, false on failure.
bool SocketSetResolveHost(const char *name, char **out);

// Per-tag queries. The text getters answer per-thread buffers valid until the
// same getter runs again on the same thread.
int SocketSetGetFileDescriptorForTag(TWSocketSet *set, int tag);
const char *SocketSetGetRemoteHostForTag(TWSocketSet *set, int tag);
const char *SocketSetGetLocalHostForTag(TWSocketSet *set, int tag);
int SocketSetGetRemotePortForTag(TWSocketSet *set, int tag);
int SocketSetGetLocalPortForTag(TWSocketSet *set, int tag);
void SocketSetGetRemoteAddressForTag(TWSocketSet *set, int tag, struct sockaddr_storage *out);
void SocketSetGetLocalAddressForTag(TWSocketSet *set, int tag, struct sockaddr_storage *out);
void SocketSetGetLastRxAddressForTagWithStorageReference(TWSocketSet *set, int tag, struct sockaddr_storage *out);
const char *SocketSetGetLastRxAddressForTag(TWSocketSet *set, int tag);
int SocketSetGetLastRxSrcPortForTag(TWSocketSet *set, int tag);
void SocketSetSetRemotePortForTag(TWSocketSet *set, int port, int tag);
void SocketSetSetExtradataForSocketWithTag(TWSocketSet *set, int tag, uint32_t value);
uint32_t SocketSetGetExtradataForSocketWithTag(TWSocketSet *set, int tag);

// Sending.
bool SocketSetSendDataToSocketWithTag(TWSocketSet *set, const void *bytes, size_t length, int tag);
// Sends the pieces back to back as one write would (stream sockets; a datagram
// socket takes exactly one piece), with as few system calls as it can.
bool SocketSetSendVectorToSocketWithTag(TWSocketSet *set, const struct iovec *pieces, int count, int tag);
// The same, written on the calling thread straight from the pieces (no copy
// into the send ring) when nothing is queued for the socket: the call returns
// once the kernel has taken every byte, or the write failed. A TLS socket or
// one with bytes queued takes the ring as above. The caller keeps other
// writers of the socket away until it returns.
bool SocketSetSendVectorNowToSocketWithTag(TWSocketSet *set, const struct iovec *pieces, int count, int tag);
void disableSendBufferForTag(TWSocketSet *set, int tag);
// Limits how long a write to that socket may wait for a peer that does not
// read: past the limit the write fails and ends the set like any send failure
// (a write cut short leaves the stream unusable). 0 removes the limit.
void SocketSetSetSendTimeLimitForTag(TWSocketSet *set, int tag, int milliseconds);
void enableLargeSendBufferForTag(TWSocketSet *set, int tag);
void disablePasswordForTag(TWSocketSet *set, int tag);
void SocketSetDisconnectTagAfterSend(TWSocketSet *set, int tag);
void SocketSetFlush(TWSocketSet *set);
uint64_t TWSocketSetGetSendBufferSizeForTag(TWSocketSet *set, int tag);
uint64_t SocketSetGetOutboundBufferMaxBufferSize(void);
float SocketSetGetOutboundBufferMaxFillPercent(TWSocketSet *set, int tag);
float SocketSetGetOutboundBufferFillPercent(TWSocketSet *set, int tag);
bool SocketSetCanSendDataToSocketWithTag(TWSocketSet *set, size_t length, int tag);
bool SocketSetSetSocketNonblocking(int fd, bool nonblocking);

// Lowers the letters of a NUL-terminated text in place and returns it.
char *strlwr(char *text);
