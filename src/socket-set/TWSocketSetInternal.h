// The socket set's records, shared by its own files and by the layers that
// plug into it (TLS, HTTP/RTSP framing, transport ciphers).
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "socket-set/TWSocketSet.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "socket-set/TWSocketSetRing.h"
#include "socket-set/TWSocketSetThreadPool.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "twfoundation/TWData.h"

#define SOCKETSET_TAG "SOCKETSET"

enum SocketSetThreadKind { kSocketSetThreadListen = 0, kSocketSetThreadConnect, kSocketSetThreadReceive,
                           kSocketSetThreadSend, kSocketSetThreadCount };

// A poll array holds every socket of the set and the thread's own pipe.
enum { kSocketSetPollEntries = kSocketSetMaxSockets + 1 };

struct TWSocketSetThread {
    TWSocketSetPooledThread handle;  // guarded by the set's thread-start lock
    bool started = false;            // likewise
    std::mutex lock;                 // the record lock (for the send record: the send poll lock)
    std::condition_variable condition;
    std::atomic<bool> rename{false};
    int pipe[2] = {-1, -1};          // self-pipe; the connect record has none
    pollfd entries[kSocketSetPollEntries];  // fd -1 = free; guarded by `lock`
    int count = 0;
    int highest = 0;
};

struct TWSocketSetSocket {
    // Identity: written under the guard, read under the guard (lookups copy
    // what they need before releasing it).
    int fd = -1;
    int tag = 0;
    bool inUse = false;
    bool reserved = false;           // an add owns the slot while it configures it
    std::atomic<uint64_t> generation{0};  // changes whenever the slot is reset
    uint32_t type = 0;
    uint32_t flags = 0;
    bool optional = false;
    bool wantsHTTP = false;
    uint32_t extraData = 0;
    struct sockaddr_storage localAddress {};
    struct sockaddr_storage remoteAddress {};
    struct sockaddr_storage lastRxAddress {};
    socklen_t lastRxLength = 0;
    std::atomic<bool> connected{false};

    std::mutex slotLock;             // guards `failed`
    bool failed = false;

    // Send side (Part of the send path): the ring is guarded by the send
    // poll lock (used, write position) and the send-buffer lock (memory).
    SocketSetRing ring;
    std::atomic<bool> sendBufferDisabled{false};
    std::atomic<bool> largeSendBuffer{false};
    std::atomic<bool> closeAfterSend{false};
    std::atomic<bool> closeAfterReceive{false};
    // The peer ended its side while responses were queued: the send thread
    // ends the socket once the ring is empty (set under the send poll lock).
    std::atomic<bool> peerEnded{false};
    std::atomic<int> peerEndReason{0};
    std::atomic<int> endReason{0};   // the reason a close-after-receive reports (0: kRecvDisconnectError)
    std::atomic<bool> passwordDisabled{false};
    // Milliseconds a direct write may wait for the peer before it fails (0: no limit).
    std::atomic<int> sendTimeLimit{0};
    // Writes on the descriptor in progress outside every lock; a removal
    // waits for them before it closes the descriptor.
    std::atomic<int> sendsInFlight{0};

    // HTTP layer: parser state and receive buffer (under the HTTP lock).
    uint8_t httpState[3] = {0, 0, 0};  // Digest marks: challenged, password tried, authorized
    TWData *httpBuffer = nullptr;
    TWList *passwords = nullptr;
    void *pendingRequest = nullptr;  // the last request written (under the guard)
    int cseq = 1;                    // under the guard
    char realm[64] = {0};            // the last challenge's (under the HTTP lock)
    char nonce[64] = {0};
    char serverNonce[33] = {0};      // the nonce of this socket's own latest challenge

    // TLS: the session's calls run under tlsLock.
    bool tls = false;
    bool tlsMadeBySet = false;
    char serverName[257] = {0};
    SSL_CTX *tlsContext = nullptr;
    SSL *tlsSession = nullptr;
    std::mutex tlsLock;

    // Transport ciphers: flags under the guard; the contexts are used and
    // freed under the slot lock.
    bool chacha = false;
    bool gcm = false;
    bool ownsCiphers = false;
    bool appendNonce = false;
    void *writeCipher = nullptr;
    void *readCipher = nullptr;
};

// Hooks through which the TLS and transport-cipher layers plug in. Empty slots
// make TLS sockets fail their handshake and leave datagrams unsealed.
struct TWSocketSetHooks {
    // Client handshake on a connected descriptor: 0 success, -1 failure; on
    // success the hook stores session and context into the slot.
    int (*tlsConnect)(TWSocketSet *set, TWSocketSetSocket *slot, int fd);
    // Bytes read (>= 0), -1 failure, -2 TLS-layer failure, -3 nothing for the
    // owner yet (only TLS records without application data arrived).
    long (*tlsRead)(TWSocketSet *set, TWSocketSetSocket *slot, void *buffer, size_t size);
    // Bytes written, -1 failure, 0 without a session.
    long (*tlsWrite)(TWSocketSet *set, TWSocketSetSocket *slot, const void *bytes, size_t length);
    // Ends a slot's session at teardown (reason given).
    void (*tlsClose)(TWSocketSet *set, TWSocketSetSocket *slot, int reason);
    // Seals a datagram with the slot's write cipher: a new malloc'd buffer and
    // its length, or NULL.
    uint8_t *(*sealDatagram)(TWSocketSetSocket *slot, const void *bytes, size_t length, size_t *outLength);
    // Frees the slot's own cipher contexts.
    void (*releaseCiphers)(TWSocketSetSocket *slot);
    // Cleans up the set-wide cipher contexts at teardown.
    void (*releaseSetCiphers)(TWSocketSet *set);
    // Frees the slot's pending request (HTTP layer).
    void (*releasePendingRequest)(TWSocketSetSocket *slot);
    // Sends the close_notify of a slot's session without waiting on a full
    // send buffer; the caller has shut the descriptor's read side (which ends
    // a read that holds the session) and shuts the rest afterwards.
    void (*tlsNotifyClose)(TWSocketSet *set, TWSocketSetSocket *slot);
};
// Installing fills the hooks' non-empty slots and keeps those installed before.
void TWSocketSetInstallHooks(const TWSocketSetHooks *hooks);
const TWSocketSetHooks *_TWSocketSetHooks(void);

struct TWSocketSet {
    std::atomic<int> references{1};  // the set's own life reference, threads, calls in progress

    std::mutex guard;
    std::condition_variable teardownFinished;
    bool guardInitialised = true;

    TWSocketSetThread threads[kSocketSetThreadCount];
    std::mutex threadStartLock;
    std::mutex sendBufferLock;
    std::mutex httpLock;

    std::atomic<bool> miracast{false};
    std::atomic<bool> disconnecting{false};
    std::atomic<bool> running{true};
    std::atomic<bool> acceptFailuresTolerated{true};
    std::atomic<int> directSends{0};
    std::atomic<bool> canBeEmpty{false};
    std::atomic<bool> disconnectAfterSend{false};
    std::atomic<bool> deferredClose{false};
    bool tornDown = false;                   // under the guard

    std::atomic<int> highest{0};             // highest slot index in use (written under the guard)
    TWSocketSetSocket sockets[kSocketSetMaxSockets];

    std::atomic<uint32_t> pingsWithoutData{0};
    std::atomic<bool> huntForPorts{false};
    std::atomic<bool> keepAlive{false};
    std::atomic<int> keepAliveIdle{0}, keepAliveInterval{0}, keepAliveCount{0};
    std::atomic<uint32_t> connectTimeout{0};

    std::string identifier;                  // under the guard

    std::atomic<void *> context{nullptr};
    std::atomic<SocketSetAcceptCallback> acceptCallback{nullptr};
    std::atomic<SocketSetAuthorizationCallback> becameAuthorizedCallback{nullptr};
    std::atomic<SocketSetConnectCallback> connectCallback{nullptr};
    std::atomic<SocketSetDisconnectCallback> disconnectCallback{nullptr};
    std::atomic<SocketSetReceiveCallback> receiveCallback{nullptr};
    std::atomic<SocketSetSentCallback> sentCallback{nullptr};
    std::atomic<SocketSetAuthorizationCallback> unauthorizedCallback{nullptr};
    std::atomic<SocketSetSocketDisconnectCallback> socketDisconnectCallback{nullptr};
    std::atomic<SocketSetInterfacesCallback> interfacesCallback{nullptr};

    int pendingReason = 0;                   // under the guard
    TWList *passwords = nullptr;             // under the guard

    // Set-wide transport cipher (the HTTP layer's contexts live with it).
    bool setGCM = false, setChaCha = false, setAppendNonce = false;
    void *setWriteCipher = nullptr, *setReadCipher = nullptr;  // point at the embedded contexts when on
    airplay_cipher_context setWriteContext{}, setReadContext{};

    // HTTP layer (TWSocketSetHTTP*.cpp).
    std::atomic<SocketSetReceiveCallback> rawDataCallback{nullptr};
    std::atomic<SocketSetHTTPRequestCallback> requestCallback{nullptr};
    std::atomic<SocketSetHTTPResponseCallback> responseCallback{nullptr};
    std::atomic<SocketSetPasswordCallback> passwordCallback{nullptr};
    std::atomic<bool> httpLogging{false};
};

// What a thread needs of a slot, copied under the guard.
struct SocketSetSlotView {
    int index = -1;
    int fd = -1;
    int tag = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    bool optional = false;
    bool tls = false;
    bool connected = false;
    uint64_t generation = 0;
};

// Keeps a set's memory alive while a call or thread uses it.
void _TWSocketSetRetain(TWSocketSet *set);
void _TWSocketSetRelease(TWSocketSet *set);
struct SocketSetReference {
    explicit SocketSetReference(TWSocketSet *s) : set(s) { if (set) _TWSocketSetRetain(set); }
    ~SocketSetReference() { if (set) _TWSocketSetRelease(set); }
    SocketSetReference(const SocketSetReference &) = delete;
    SocketSetReference &operator=(const SocketSetReference &) = delete;
    TWSocketSet *set;
};

// Lifecycle (TWSocketSet.cpp).
// Shuts the read side of a TLS slot's descriptor and sends its close_notify
// (under the guard, before the descriptor is shut for writing).
void _TWSocketSetNotifyTLSClose(TWSocketSet *set, TWSocketSetSocket *slot);
void _TWSocketSetSignalDisconnectWithCallback(TWSocketSet *set, int reason, bool callback);
void _TWSocketSetSignalDisconnectWithError(TWSocketSet *set, int reason);
// True when the set must be torn down because this socket failed.
bool _TWSocketSetHandleOptionalDisconnect(TWSocketSet *set, const SocketSetSlotView &view, int reason);
// After a callback on one of the set's threads: runs a deferred close. True
// when the set was torn down (the thread must end).
bool _TWSocketSetRunDeferredClose(TWSocketSet *set, const char *where);
bool _TWSocketSetIsCurrentThread(TWSocketSet *set);
bool _TWSocketSetIsCurrentReceiveThread(TWSocketSet *set);
void _TWSocketSetNameThread(TWSocketSet *set, SocketSetThreadKind kind);
// Starts a thread when it has not started (under the thread-start lock);
// false when the set no longer runs or the thread cannot be created.
bool _TWSocketSetStartThread(TWSocketSet *set, SocketSetThreadKind kind);
void _TWSocketSetWakeThread(TWSocketSet *set, SocketSetThreadKind kind);
void _TWSocketSetWritePipe(int fd, const char *bytes, size_t length);
bool _TWSocketSetMakePipe(int pipe[2]);

// Slots (TWSocketSetAdd.cpp).
int _TWSocketSetFindSlotLocked(TWSocketSet *set, int tag);        // under the guard
int _TWSocketSetFindSlotForFDLocked(TWSocketSet *set, int fd);    // under the guard
bool _TWSocketSetViewForTag(TWSocketSet *set, int tag, SocketSetSlotView *view);
bool _TWSocketSetViewForFD(TWSocketSet *set, int fd, SocketSetSlotView *view);
bool _TWSocketSetViewIsCurrent(TWSocketSet *set, const SocketSetSlotView &view);
int _TWSocketSetGetTagForFD(TWSocketSet *set, int fd);
void _TWSocketSetResetSlotLocked(TWSocketSet *set, TWSocketSetSocket *slot);
int _TWSocketSetAddFDToPollSet(TWSocketSet *set, int fd, short events, SocketSetThreadKind kind);  // record lock held
void _TWSocketSetRemoveFDFromPollSet(TWSocketSet *set, int fd, SocketSetThreadKind kind);          // record lock held
void _TWSocketSetApplyKeepalive(TWSocketSet *set);
typedef struct TWNetworkInterface TWNetworkInterface;
// Asks the interfaces callback (when installed; *asked tells) and chooses the
// first non-loopback interface with an address of the family (+1, or NULL).
TWNetworkInterface *_TWSocketSetChooseInterface(TWSocketSet *set, int tag, int family, bool connectThread, bool *asked);
// Writes the interface's address of the family, or the wildcard, keeping the port.
bool _TWSocketSetInterfaceAddress(TWNetworkInterface *interface, int family, struct sockaddr_storage *address);

// Threads (TWSocketSetThreads.cpp, TWSocketSetSend.cpp).
void _TWSocketSetAddSocketToRecvSet(TWSocketSet *set, int fd);
void _TWSocketSetConnectThread(TWSocketSet *set);
void _TWSocketSetListenThread(TWSocketSet *set);
void _TWSocketSetRecvThread(TWSocketSet *set);
void _TWSocketSetSendThread(TWSocketSet *set);
// When the slot's send ring still holds bytes: leaves the socket to the send
// thread, which ends it (as a receive end with this reason) once the ring is
// empty, and takes it out of the receive poll set. False when nothing is queued.
bool _TWSocketSetEndAfterQueuedSends(TWSocketSet *set, const SocketSetSlotView &view, int reason);
ssize_t _TWSocketSetSendPlain(int fd, const void *bytes, size_t length, uint32_t flags);
ssize_t _TWSocketSetSendPlainVector(int fd, const struct iovec *pieces, int count, uint32_t flags);
