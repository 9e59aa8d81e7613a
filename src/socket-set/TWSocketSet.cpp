// The socket set's creation, configuration, threads, teardown and closing.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>

#include "socket-set/TWSocketSetInternal.h"
#include "socket-set/TWSocketSetTLS.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

using namespace std::chrono_literals;

static std::atomic<const TWSocketSetHooks *> gHooks{nullptr};

// Each layer installs its own slots: an installation merges the non-empty
// slots into a new record, so records in use stay valid.
void TWSocketSetInstallHooks(const TWSocketSetHooks *hooks)
{
    static std::mutex lock;
    static TWSocketSetHooks records[16];
    static int used = 0;
    if (!hooks) return;
    std::lock_guard<std::mutex> l(lock);
    if (used == 16) {
        TW_LOGE(SOCKETSET_TAG, "Too many socket set hook installations");
        return;
    }
    TWSocketSetHooks merged = gHooks.load() ? *gHooks.load() : TWSocketSetHooks{};
    auto take = [](auto &to, auto from) {
        if (from) to = from;
    };
    take(merged.tlsConnect, hooks->tlsConnect);
    take(merged.tlsRead, hooks->tlsRead);
    take(merged.tlsWrite, hooks->tlsWrite);
    take(merged.tlsClose, hooks->tlsClose);
    take(merged.sealDatagram, hooks->sealDatagram);
    take(merged.releaseCiphers, hooks->releaseCiphers);
    take(merged.releaseSetCiphers, hooks->releaseSetCiphers);
    take(merged.releasePendingRequest, hooks->releasePendingRequest);
    take(merged.tlsNotifyClose, hooks->tlsNotifyClose);
    records[used] = merged;
    gHooks.store(&records[used++]);
}
const TWSocketSetHooks *_TWSocketSetHooks(void)
{
    static const TWSocketSetHooks empty{};
    const TWSocketSetHooks *h = gHooks.load();
    return h ? h : &empty;
}

// The set whose thread the caller is, if any.
static thread_local TWSocketSet *tCurrentSet = nullptr;
static thread_local int tCurrentKind = -1;

static const char *const kThreadPrefix[kSocketSetThreadCount] = {"LN ", "CN ", "RX ", "TX "};
static const char *const kThreadDefault[kSocketSetThreadCount] = {"Listen Socket", "Connect Socket", "Receive Socket",
                                                                  "Send Socket"};
static const char kWakeByte[kSocketSetThreadCount] = {'X', 0, 'B', 'A'};

void _TWSocketSetRetain(TWSocketSet *set) { set->references.fetch_add(1, std::memory_order_relaxed); }

void _TWSocketSetRelease(TWSocketSet *set)
{
    if (set->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // A request written after the set ended (a teardown sent while a closed
    // connection is destroyed) is still kept for a Digest re-send.
    const TWSocketSetHooks *hooks = _TWSocketSetHooks();
    for (TWSocketSetSocket &s : set->sockets)
        if (s.pendingRequest && hooks->releasePendingRequest) hooks->releasePendingRequest(&s);
    delete set;
}

bool _TWSocketSetMakePipe(int p[2])
{
    // Both ends non-blocking: a wake-up never blocks a writer that holds a
    // lock, and a reader drains what is there. A socket pair rather than a
    // pipe: a wake-up sent as the thread closes its end must not raise
    // SIGPIPE (send takes MSG_NOSIGNAL; write on a pipe cannot).
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p) == 0;
}

void _TWSocketSetWritePipe(int fd, const char *bytes, size_t length)
{
    if (fd < 0) return;
    ssize_t r;
    do {
        r = send(fd, bytes, length, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    // A full pipe already holds a wake-up: nothing is lost.
}

static void closePipe(TWSocketSetThread &t)
{
    std::lock_guard<std::mutex> l(t.lock);
    int *p = t.pipe;
    for (int k = 0; k < 2; k++) {
        if (p[k] >= 0) close(p[k]);
        p[k] = -1;
    }
}

TWSocketSet *createSocketSet(void)
{
    SSLThreadingSetup();
    auto *set = new (std::nothrow) TWSocketSet;
    if (!set) return nullptr;
    for (auto &t : set->threads)
        for (auto &e : t.entries) e = pollfd{-1, 0, 0};
    if (!_TWSocketSetMakePipe(set->threads[kSocketSetThreadSend].pipe)) {
        TW_LOGE(SOCKETSET_TAG, "Send thread self-pipe creation failed");
        set->threads[kSocketSetThreadSend].pipe[0] = set->threads[kSocketSetThreadSend].pipe[1] = -1;
    }
    return set;
}

void SocketSetCreate(TWSocketSet **out)
{
    if (out) *out = createSocketSet();
}

void SocketSetSetIdentifier(TWSocketSet *set, const char *identifier)
{
    if (!set) return;
    {
        std::lock_guard<std::mutex> g(set->guard);
        set->identifier = identifier ? identifier : "";
    }
    for (auto &t : set->threads) t.rename = true;
}

void SocketSetSetCallbacks(TWSocketSet *set, SocketSetDisconnectCallback disconnect, SocketSetConnectCallback connect,
                           SocketSetAcceptCallback accept, SocketSetReceiveCallback receive, SocketSetSentCallback sent,
                           void *context)
{
    if (!set) return;
    set->disconnectCallback = disconnect;
    set->connectCallback = connect;
    set->acceptCallback = accept;
    set->receiveCallback = receive;
    set->sentCallback = sent;
    set->context = context;
}

void SocketSetSetCallbackContext(TWSocketSet *set, void *context)
{
    if (set) set->context = context;
}
void *SocketSetGetCallbackContext(TWSocketSet *set) { return set ? set->context.load() : nullptr; }
void SocketSetSetSocketDisconnectCallback(TWSocketSet *set, SocketSetSocketDisconnectCallback cb)
{
    if (set) set->socketDisconnectCallback = cb;
}
void SocketSetSetInterfacesCallback(TWSocketSet *set, SocketSetInterfacesCallback cb)
{
    if (set) set->interfacesCallback = cb;
}
void SocketSetSetBecameAuthorizedCallback(TWSocketSet *set, SocketSetAuthorizationCallback cb)
{
    if (set) set->becameAuthorizedCallback = cb;
}
void SocketSetSetUnauthorizedCallback(TWSocketSet *set, SocketSetAuthorizationCallback cb)
{
    if (set) set->unauthorizedCallback = cb;
}
void SocketSetSetConnectTimeout(TWSocketSet *set, int ms)
{
    if (set) set->connectTimeout = ms > 0 ? uint32_t(ms) : 0;
}
void SocketSetSetHuntForPorts(TWSocketSet *set, bool hunt)
{
    if (set) set->huntForPorts = hunt;
}
void SocketSetSetCanBeEmpty(TWSocketSet *set, bool canBeEmpty)
{
    if (set) set->canBeEmpty = canBeEmpty;
}
void SocketSetSetMiracast(TWSocketSet *set, bool miracast)
{
    if (set) set->miracast = miracast;
}

bool _TWSocketSetIsCurrentThread(TWSocketSet *set) { return tCurrentSet == set; }
bool _TWSocketSetIsCurrentReceiveThread(TWSocketSet *set)
{
    return tCurrentSet == set && tCurrentKind == kSocketSetThreadReceive;
}

void _TWSocketSetNameThread(TWSocketSet *set, SocketSetThreadKind kind)
{
    std::string id;
    {
        std::lock_guard<std::mutex> g(set->guard);
        id = set->identifier;
    }
    char name[64];
    if (id.empty())
        std::snprintf(name, sizeof(name), "%s", kThreadDefault[kind]);
    else
        std::snprintf(name, sizeof(name), "%s%s", kThreadPrefix[kind], id.c_str());
    TWThreadSetName(name);
}

static void threadMain(TWSocketSet *set, SocketSetThreadKind kind)
{
    tCurrentSet = set;
    tCurrentKind = kind;
    switch (kind) {
    case kSocketSetThreadListen: _TWSocketSetListenThread(set); break;
    case kSocketSetThreadConnect: _TWSocketSetConnectThread(set); break;
    case kSocketSetThreadReceive: _TWSocketSetRecvThread(set); break;
    case kSocketSetThreadSend: _TWSocketSetSendThread(set); break;
    default: break;
    }
    tCurrentSet = nullptr;
    tCurrentKind = -1;
    _TWSocketSetRelease(set);  // the thread's reference
}

bool _TWSocketSetStartThread(TWSocketSet *set, SocketSetThreadKind kind)
{
    std::lock_guard<std::mutex> start(set->threadStartLock);
    if (!set->running) return false;
    TWSocketSetThread &t = set->threads[kind];
    if (t.started) return true;
    if (kind == kSocketSetThreadListen || kind == kSocketSetThreadReceive) {
        if (!_TWSocketSetMakePipe(t.pipe)) {
            TW_LOGE(SOCKETSET_TAG, kind == kSocketSetThreadListen ? "Listen thread self-pipe creation failed"
                                                                  : "Recv thread self-pipe creation failed");
            t.pipe[0] = t.pipe[1] = -1;
            return false;
        }
    }
    if (t.pipe[0] >= 0) {
        std::lock_guard<std::mutex> l(t.lock);
        if (_TWSocketSetAddFDToPollSet(set, t.pipe[0], POLLRDNORM, kind) < 0) {
            static const char *const what[] = {"Failed to add self pipe to listen poll set", "",
                                               "Failed to add self pipe to receive poll set",
                                               "Failed to add self pipe to send poll set"};
            TW_LOGE(SOCKETSET_TAG, "%s", what[kind]);
        }
    }
    t.rename = true;
    _TWSocketSetRetain(set);
    try {
        t.handle = TWSocketSetPooledThread([set, kind] { threadMain(set, kind); });
    } catch (...) {
        _TWSocketSetRelease(set);
        TW_LOGE(SOCKETSET_TAG, "Failed to start a socket set thread");
        return false;
    }
    t.started = true;
    return true;
}

void _TWSocketSetWakeThread(TWSocketSet *set, SocketSetThreadKind kind)
{
    TWSocketSetThread &t = set->threads[kind];
    std::lock_guard<std::mutex> l(t.lock);
    if (kWakeByte[kind]) _TWSocketSetWritePipe(t.pipe[1], &kWakeByte[kind], 1);
    t.condition.notify_all();
}

static void releaseHTTPBuffer(TWSocketSet *set, TWSocketSetSocket &s)
{
    std::lock_guard<std::mutex> h(set->httpLock);
    if (s.httpBuffer) TWObjectRelease(reinterpret_cast<TWObject *>(s.httpBuffer));
    s.httpBuffer = nullptr;
}

void _TWSocketSetNotifyTLSClose(TWSocketSet *set, TWSocketSetSocket *slot)
{
    const TWSocketSetHooks *hooks = _TWSocketSetHooks();
    if (slot->fd < 0 || !hooks->tlsNotifyClose) return;
    shutdown(slot->fd, SHUT_RD);
    hooks->tlsNotifyClose(set, slot);
}

void _TWSocketSetSignalDisconnectWithCallback(TWSocketSet *set, int reason, bool callback)
{
    if (!set) return;
    SocketSetReference keep(set);
    {
        std::lock_guard<std::mutex> g(set->guard);
        if (!set->running) return;  // another teardown ran or runs
        set->disconnecting = true;
        set->running = false;
        set->pendingReason = reason;
        TWListDestroyFull(set->passwords, [](void *d, uint64_t) { std::free(d); });
        set->passwords = nullptr;
        // Unblock every read, write and connect in progress; descriptors stay
        // open until nothing can use them any more. TLS peers get their
        // close_notify before the write side goes.
        for (int i = 0; i <= set->highest; i++) {
            TWSocketSetSocket &s = set->sockets[i];
            s.connected = false;
            if (s.fd >= 0 && s.tls) _TWSocketSetNotifyTLSClose(set, &s);
            if (s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
        }
    }

    // Wake every thread and collect the started ones; none can start now.
    for (int k = 0; k < kSocketSetThreadCount; k++) _TWSocketSetWakeThread(set, SocketSetThreadKind(k));
    TWSocketSetPooledThread handles[kSocketSetThreadCount];
    {
        std::lock_guard<std::mutex> start(set->threadStartLock);
        for (int k = 0; k < kSocketSetThreadCount; k++) handles[k] = std::move(set->threads[k].handle);
    }
    static const SocketSetThreadKind order[] = {kSocketSetThreadConnect, kSocketSetThreadListen,
                                                kSocketSetThreadReceive, kSocketSetThreadSend};
    for (SocketSetThreadKind k : order) {
        if (!handles[k].joinable()) continue;
        if (handles[k].get_id() == std::this_thread::get_id())
            handles[k].detach();
        else
            handles[k].join();
    }

    // Direct senders run on their callers' threads: wait until the last has
    // left (the shutdown above ends any blocked write).
    if (set->directSends.load() > 0) {
        TW_LOGD(SOCKETSET_TAG, "Busy wait for direct-send to finish");
        while (set->directSends.load() > 0) std::this_thread::sleep_for(1ms);
    }

    const TWSocketSetHooks *hooks = _TWSocketSetHooks();
    {
        std::lock_guard<std::mutex> g(set->guard);
        std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
        std::lock_guard<std::mutex> buffer(set->sendBufferLock);
        for (int i = 0; i <= set->highest; i++) {
            TWSocketSetSocket &s = set->sockets[i];
            TWListDestroyFull(s.passwords, [](void *d, uint64_t) { std::free(d); });
            s.passwords = nullptr;
            if (reason == kSSLError) TW_LOGE(SOCKETSET_TAG, "ssl disconnect error.");
            if (s.tls) {
                if (hooks->tlsClose) hooks->tlsClose(set, &s, reason);
                s.tlsSession = nullptr;
                s.tlsContext = nullptr;
                s.tls = s.tlsMadeBySet = false;
            }
            if (s.fd >= 0) {
                close(s.fd);
                s.fd = -1;
            }
            SocketSetRingFree(&s.ring);
            if (s.chacha || s.gcm) {
                if (s.ownsCiphers && hooks->releaseCiphers) hooks->releaseCiphers(&s);
                s.chacha = s.gcm = false;
                s.writeCipher = s.readCipher = nullptr;
            }
            if (s.pendingRequest && hooks->releasePendingRequest) hooks->releasePendingRequest(&s);
            s.pendingRequest = nullptr;
        }
        if ((set->setGCM || set->setChaCha) && hooks->releaseSetCiphers) hooks->releaseSetCiphers(set);
        set->setGCM = set->setChaCha = false;
    }
    for (int i = 0; i < kSocketSetMaxSockets; i++) releaseHTTPBuffer(set, set->sockets[i]);
    for (auto &t : set->threads) closePipe(t);

    int stored;
    {
        std::lock_guard<std::mutex> g(set->guard);
        set->disconnecting = false;
        set->tornDown = true;
        stored = set->pendingReason;
        set->teardownFinished.notify_all();
    }
    if (callback) {
        if (SocketSetDisconnectCallback cb = set->disconnectCallback.load()) cb(set, stored, set->context.load());
    }
    _TWSocketSetRelease(set);  // the set's own life reference
}

void _TWSocketSetSignalDisconnectWithError(TWSocketSet *set, int reason)
{
    _TWSocketSetSignalDisconnectWithCallback(set, reason, true);
}

bool _TWSocketSetRunDeferredClose(TWSocketSet *set, const char *where)
{
    if (!set->running) return true;
    if (!set->deferredClose) return false;
    TW_LOGV(SOCKETSET_TAG, "Socket set close internal from %s", where);
    _TWSocketSetSignalDisconnectWithCallback(set, 0, false);
    return true;
}

bool SocketSetClose(TWSocketSet *set)
{
    if (!set) return false;
    SocketSetReference keep(set);
    std::unique_lock<std::mutex> g(set->guard);
    if (_TWSocketSetIsCurrentThread(set)) {
        static const char *const what[] = {"Deferring because listen thread %s", "Deferring because connect thread %s",
                                           "Deferring because receive thread %s", "Deferring because send thread %s"};
        if (tCurrentKind >= 0) TW_LOGD(SOCKETSET_TAG, what[tCurrentKind], set->identifier.c_str());
        std::string id = set->identifier;
        set->deferredClose = true;
        g.unlock();
        TW_LOGD(SOCKETSET_TAG, "Closing socket from a callback thread - deferring %s", id.c_str());
        return false;
    }
    if (!set->running) {
        // A teardown that another thread runs: wait (bounded, as its disconnect
        // callback may be waiting for our caller) and never touch the set after.
        TW_LOGV(SOCKETSET_TAG, "Close socket waiting while disconnecting. %s - %i, %i", set->identifier.c_str(),
                int(set->running.load()), int(set->disconnecting.load()));
        set->teardownFinished.wait_for(g, 1s, [set] { return set->tornDown; });
        TW_LOGV(SOCKETSET_TAG, "Socket Finished disconnecting. %s, cnt: %i", set->identifier.c_str(),
                int(set->tornDown));
        return true;
    }
    TW_LOGV(SOCKETSET_TAG, "Closing socket properly %s - %i, %i", set->identifier.c_str(), int(set->running.load()),
            int(set->disconnecting.load()));
    g.unlock();
    _TWSocketSetSignalDisconnectWithCallback(set, 0, false);
    return true;
}

void SocketSetForceDisconnect(TWSocketSet *set) { _TWSocketSetSignalDisconnectWithCallback(set, 0, false); }
void SocketSetForceDisconnectWithCallback(TWSocketSet *set) { _TWSocketSetSignalDisconnectWithCallback(set, 0, true); }

void SocketSetRetain(TWSocketSet *set)
{
    if (set) _TWSocketSetRetain(set);
}
void SocketSetRelease(TWSocketSet *set)
{
    if (set) _TWSocketSetRelease(set);
}

bool SocketSetIsValid(TWSocketSet *set)
{
    if (!set) return false;
    std::lock_guard<std::mutex> g(set->guard);
    return set->running && !set->disconnecting && !set->deferredClose;
}

bool _TWSocketSetHandleOptionalDisconnect(TWSocketSet *set, const SocketSetSlotView &view, int reason)
{
    if (!view.optional) {
        TW_LOGD(SOCKETSET_TAG, "Non optional sock tag: %i disconnect. on %i", view.tag, view.fd);
        return true;
    }
    bool hadFailed = true;
    if (view.index >= 0) {
        std::lock_guard<std::mutex> g(set->guard);
        if (_TWSocketSetViewIsCurrent(set, view)) {
            TWSocketSetSocket &s = set->sockets[view.index];
            std::lock_guard<std::mutex> l(s.slotLock);
            hadFailed = s.failed;
            s.failed = true;
        }
    }
    if (SocketSetRemoveSocketFromSet(set, view.tag))
        TW_LOGE(SOCKETSET_TAG, "RECV failed. Removing socket with tag: %i", view.tag);
    else
        TW_LOGE(SOCKETSET_TAG, " RECV failed without removing socket: %i", view.fd);
    int count = 0, highest;
    {
        std::lock_guard<std::mutex> g(set->guard);
        highest = set->highest;
        for (int i = 0; i <= highest; i++)
            if (set->sockets[i].inUse && set->sockets[i].fd >= 0) count++;
    }
    TW_LOGE(SOCKETSET_TAG, "Socket Err Recv.. %i remaining fd's of %i", count, highest);
    if (!set->canBeEmpty && count < 1) return true;
    if (!hadFailed) {
        if (SocketSetSocketDisconnectCallback cb = set->socketDisconnectCallback.load())
            cb(set, view.tag, reason, set->context.load());
    }
    return false;
}

char *strlwr(char *text)
{
    if (!text) return text;
    for (char *p = text; *p; p++) *p = char(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}
