// CastChannelContext: the TLS channel to the control port of one Cast
// receiver. It frames envelopes, opens the platform's virtual connection,
// keeps itself alive with a heartbeat, reconnects by itself after a loss,
// hands incoming envelopes to the handler of their namespace, sends
// envelopes and JSON commands numbered by request ids, and tells its owner
// when it is ready and when it is gone. A channel can also wrap a TLS
// connection accepted from a peer (see CastChannelFromInboundConnection).
//
// Locking. Every channel is guarded by a CastChannelContextLock, a
// reference-counted recursive lock that the channel owns or shares with its
// creator. The setters and the handler-list operations take no lock: call
// them before connecting or while holding the channel's lock.
//
// Where callbacks run:
//   ready                       the socket set's connect thread, lock held
//   namespace handlers          the receive thread, lock not held
//   default handler, failure    the receive thread, lock held
//   PING-answered               the receive thread, lock not held
//   disconnect, timeout         the thread that saw the loss or closed the
//                               channel, after it gave back its own hold
// No callback runs after CastStopAndDisconnect or the last
// CastChannelContextRelease has returned, when the caller holds no lock of
// the channel; a caller that holds one may still see a handler that had
// already begun finish after the call.
#pragma once

#include <cstdint>
#include <string>

#include "googlecast/CastChannelMessages.h"
#include "twfoundation/TWObject.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

typedef struct CastChannelContextLock CastChannelContextLock;
typedef struct CastChannelContext CastChannelContext;
typedef struct CastMessageHandlerEntry CastMessageHandlerEntry;

typedef int32_t CastChannelStatus;
enum : int32_t {
    CastChannelStatusIdle = 0,          // created, never connected
    CastChannelStatusConnecting = 1,    // a connection attempt is under way
    CastChannelStatusConnectFailed = 2, // an attempt begun from Connecting failed
    CastChannelStatusConnected = 3,     // TLS is up; envelopes may be sent
    CastChannelStatusClosing = 4,       // being closed by the owner or the receiver
    CastChannelStatusDisconnected = 5,  // the connection was lost
    CastChannelStatusReconnecting = 6,  // a reconnection attempt is under way
};

typedef void (*CastChannelReadyCallback)(CastChannelContext *channel, void *user);
typedef void (*CastChannelDisconnectCallback)(CastChannelContext *channel, void *user, int reason);
typedef void (*CastChannelTimeoutCallback)(CastChannelContext *channel, void *user, int reason);
// The envelope is the handler's own copy, valid for the call.
typedef void (*CastMessageHandler)(const CastMessage *message, CastChannelContext *channel, void *user);
// `bytes` is 0x08 0x00 followed by the undecodable frame; valid for the call.
typedef void (*CastMessageFailureCallback)(CastChannelContext *channel, TWData *bytes, void *user);
typedef void (*CastHeartbeatCallback)(CastChannelContext *channel, void *user);

// ---- The lock (every operation accepts NULL and then does nothing) ----
CastChannelContextLock *CastChannelContextLockCreate(void);
CastChannelContextLock *CastChannelContextLockRetain(CastChannelContextLock *lock);
// NULL when this call gave back the last reference (the lock is gone).
CastChannelContextLock *CastChannelContextLockRelease(CastChannelContextLock *lock);
// Frees the lock whatever its count.
void CastChannelContextLockDestroy(CastChannelContextLock *lock);
void CastChannelContextLockLock(CastChannelContextLock *lock);
void CastChannelContextLockUnlock(CastChannelContextLock *lock);

// ---- Life ----
// A channel in state Idle with one reference. With `lockReference`, the
// channel uses whatever lock that variable holds (the creator retains it
// once for the channel first, and the variable outlives the channel);
// without, it makes its own. While the pointer-sized value behind
// `binaryPayloadFlag` is non-zero, STRING payloads travel in payload_binary.
CastChannelContext *CastCreateCastChannelContext(CastChannelContextLock **lockReference,
                                                 void **binaryPayloadFlag);
CastChannelContext *CastChannelContextRetain(CastChannelContext *channel);
void CastChannelContextRelease(CastChannelContext *channel);
void CastChannelContextAcquireLock(CastChannelContext *channel);
void CastChannelContextReleaseLock(CastChannelContext *channel);

// ---- Connecting ----
// Connects to the receiver's numeric IPv4 address over TLS (the receiver's
// self-signed certificate is accepted unverified), then sends CONNECT to
// "receiver-0", starts the heartbeat and calls ready. Call once.
CastChannelContext *CastConnect(CastChannelContext *channel, const char *host, uint16_t port,
                                CastChannelReadyCallback ready, CastChannelDisconnectCallback disconnect,
                                void *user);
// The same without the platform protocol: no platform handlers, no CONNECT,
// no heartbeat.
CastChannelContext *CastConnectBare(CastChannelContext *channel, const char *host, uint16_t port,
                                    CastChannelReadyCallback ready, CastChannelDisconnectCallback disconnect,
                                    void *user);
// Closes the channel and calls the disconnect callback (reason 0) once. The
// two texts are not used.
void CastStopAndDisconnect(CastChannelContext *channel, const char *destination, const char *source);

// ---- Handlers ----
// Entries go in front; the newest entry of a namespace answers.
CastMessageHandlerEntry *CastAddMessageHandlerCallback(CastChannelContext *channel, const char *nameSpace,
                                                       CastMessageHandler handler, void *user);
// Removes the newest entry of the namespace (the handler is not compared).
bool CastRemoveMessageHandlerCallback(CastChannelContext *channel, const char *nameSpace,
                                      CastMessageHandler handler);
void CastRemoveAllMessageHandlerCallbacks(CastChannelContext *channel);
// Envelopes that no entry takes.
void CastSetMessageReceivedDefaultCallback(CastChannelContext *channel, CastMessageHandler handler,
                                           void *user);
void CastSetMessageReceivedFailureCallback(CastChannelContext *channel, CastMessageFailureCallback failure,
                                           void *user);
// Called after each PING of the peer was answered.
void CastSetHeartbeatCallback(CastChannelContext *channel, CastHeartbeatCallback callback, void *user);

// ---- Sending ----
// -1 when refused (not connected and not forced), else the frame length.
int64_t CastSendMessage(CastChannelContext *channel, std::string nameSpace, std::string payload,
                        CastMessage_PayloadType type, std::string destination, std::string source,
                        signed char force);
// Writes `body` (made when NULL; the caller's dictionary gains "requestId"
// and "type") as JSON and sends it as STRING. Answers the request id used,
// which is consumed whether or not anything was sent.
uint32_t CastSendCommand(CastChannelContext *channel, const char *type, std::string nameSpace,
                         TWDictionary *body, std::string destination, std::string source, signed char force);
// The envelope exactly as CastSendMessage fills it, not sent.
CastMessage CastBuildMessage(CastChannelContext *channel, std::string nameSpace, std::string payload,
                             CastMessage_PayloadType type, std::string destination, std::string source);
// Feeds bytes into the receive path as if they came from the socket.
void CastProcessMessage(CastChannelContext *channel, TWData *bytes);

// ---- State ----
void CastChannelSetStatus(CastChannelContext *channel, CastChannelStatus status);
CastChannelStatus CastChannelGetStatus(CastChannelContext *channel);
// The local IPv4 address text of the channel's connection ("0.0.0.0" when
// unknown); a new string.
TWString *CastChannelCopyLocalHost(CastChannelContext *channel);
// Clears the ready, application error and disconnect callbacks and the user
// data of the channel callbacks: for an owner that closes the channel
// without being called back.
void CastChannelClearOwnerCallbacks(CastChannelContext *channel);
// Waits until no owner callback or message handler of the channel that was
// taken out before the callbacks were cleared still runs on another thread.
// For an owner about to free what it gave as user data; called without a
// lock that such a callback takes.
void CastChannelWaitForOwnerCallbacks(CastChannelContext *channel);

// ---- Inbound channels ----
// Wraps an accepted TCP connection `fd` (no TLS run on it yet): the TLS
// server handshake runs on `context`, blocking the caller for at most the
// inbound handshake limit. On failure the descriptor is closed and NULL
// returned. The channel (from CastCreateCastChannelContext) answers PINGs,
// dispatches like any channel, never reconnects, and on a loss calls
// timeout (for kTimeoutError only) and then disconnect.
CastChannelContext *CastChannelFromInboundConnection(CastChannelContext *channel, SSL_CTX *context, int fd,
                                                     void *user, CastChannelTimeoutCallback timeout,
                                                     CastChannelDisconnectCallback disconnect);
// The same for a session whose server handshake is done (NULL: no socket).
// The channel keeps the session and frees it when it is destroyed. PINGs are
// answered only when a timeout callback is given.
CastChannelContext *CastChannelFromInboundConnectionWithSSL(CastChannelContext *channel, SSL_CTX *context,
                                                            SSL *session, void *user,
                                                            CastChannelTimeoutCallback timeout,
                                                            CastChannelDisconnectCallback disconnect);

// ---- Settings (process-wide) ----
// How long the inbound TLS handshake may block its caller (default 10 s).
void CastChannelSetInboundHandshakeTimeout(double seconds);
double CastChannelGetInboundHandshakeTimeout(void);
