// The Cast channel: lock, life, connecting, framing, dispatch, heartbeat,
// reconnection and closing.
#include "googlecast/CastChannel.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "googlecast/CastChannelInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

using namespace std::chrono_literals;

namespace {

thread_local CastSocketLink *tCurrentLink = nullptr;
// The owner calls in progress on this thread, for one channel at a time.
thread_local CastChannelContext *tOwnerCallChannel = nullptr;
thread_local int32_t tOwnerCallDepth = 0;

// ---- lock bookkeeping ----

// Release stores and acquire loads of the holder: plain moves on this
// hardware, where the default order puts a locked exchange on every take and
// give of the lock (and the lock is taken for each received envelope).
void lockTake(CastChannelContextLock *l)
{
    l->mutex.lock();
    if (l->depth++ == 0) l->holder.store(std::this_thread::get_id(), std::memory_order_release);
}

bool lockTry(CastChannelContextLock *l)
{
    if (!l->mutex.try_lock()) return false;
    if (l->depth++ == 0) l->holder.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
}

void lockGive(CastChannelContextLock *l)
{
    if (--l->depth == 0) l->holder.store(std::thread::id(), std::memory_order_release);
    l->mutex.unlock();
}

// Holds of the calling thread.
int lockDepth(CastChannelContextLock *l)
{
    if (!l || l->holder.load(std::memory_order_acquire) != std::this_thread::get_id()) return 0;
    return l->depth;
}

// Takes the lock unless `giveUp` answers true while waiting for it (asked
// every millisecond while another thread holds the lock).
bool lockTakeUnless(CastChannelContextLock *l, const std::function<bool()> &giveUp)
{
    for (;;) {
        if (lockTry(l)) return true;
        if (giveUp()) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// ---- process-wide settings ----

std::atomic<double> gHandshakeTimeout{10.0};

} // namespace

// ---- the lock ----

CastChannelContextLock *CastChannelContextLockCreate(void)
{
    auto *l = new (std::nothrow) CastChannelContextLock;
    if (l) l->references.exchange(1);
    return l;
}

CastChannelContextLock *CastChannelContextLockRetain(CastChannelContextLock *l)
{
    if (l) l->references.fetch_add(1);
    return l;
}

CastChannelContextLock *CastChannelContextLockRelease(CastChannelContextLock *l)
{
    if (!l) return nullptr;
    if (l->references.fetch_sub(1) == 1) {
        delete l;
        return nullptr;
    }
    return l;
}

void CastChannelContextLockDestroy(CastChannelContextLock *l)
{
    delete l;
}

void CastChannelContextLockLock(CastChannelContextLock *l)
{
    if (l) lockTake(l);
}

void CastChannelContextLockUnlock(CastChannelContextLock *l)
{
    if (l) lockGive(l);
}

CastChannelContextLock *_CastChannelLock(CastChannelContext *c)
{
    if (c->dying.load()) return c->finalLock;
    CastChannelContextLock *l = c->lockReference ? *c->lockReference : nullptr;
    return l ? l : c->finalLock;
}

bool _CastChannelLockAcquire(CastChannelContext *c)
{
    CastChannelContextLock *l = _CastChannelLock(c);
    if (!l) return false;
    CastSocketLink *link = tCurrentLink;
    if (!link || link->channel != c) {
        lockTake(l);
        return true;
    }
    return lockTakeUnless(l, [link] { return link->retired.load() || !SocketSetIsValid(link->set); });
}

void _CastChannelLockRelease(CastChannelContext *c)
{
    if (CastChannelContextLock *l = _CastChannelLock(c)) lockGive(l);
}

void CastChannelContextAcquireLock(CastChannelContext *c)
{
    if (c) _CastChannelLockAcquire(c);
}

void CastChannelContextReleaseLock(CastChannelContext *c)
{
    if (c) _CastChannelLockRelease(c);
}

CastSocketCallbackScope::CastSocketCallbackScope(CastSocketLink *l) : link(l), previous(tCurrentLink)
{
    _CastChannelLinkRetain(link);
    tCurrentLink = link;
}

CastSocketCallbackScope::~CastSocketCallbackScope()
{
    tCurrentLink = previous;
    _CastChannelLinkRelease(link);
}

// ---- time ----

CastTime _CastChannelNow(CastChannelContext *c)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t us = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + c->clockOffsetMicroseconds;
    return CastTime{us / 1000000, us % 1000000};
}

static bool timeIsLater(const CastTime &a, const CastTime &b)
{
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.microseconds > b.microseconds;
}

bool _CastChannelBinaryFlag(CastChannelContext *c)
{
    if (!c->binaryFlag) return false;
    auto *flag = static_cast<void **>(TWValueGetPointer(c->binaryFlag));
    return flag && *flag;
}

// ---- life ----

void _CastChannelPin(CastChannelContext *c)
{
    c->pins.fetch_add(1);
}

static void finalFree(CastChannelContext *c)
{
    if (c->inboundSession) SSL_free(c->inboundSession);
    c->inboundSession = nullptr;
    CastChannelContextLockRelease(c->finalLock);
    delete c;
}

void _CastChannelUnpin(CastChannelContext *c)
{
    if (c->pins.fetch_sub(1) == 1) finalFree(c);
}

void _CastChannelLinkRetain(CastSocketLink *link)
{
    link->references.fetch_add(1);
}

void _CastChannelLinkRelease(CastSocketLink *link)
{
    if (link->references.fetch_sub(1) != 1) return;
    CastChannelContext *c = link->channel;
    delete link;
    _CastChannelUnpin(c);
}

CastChannelContext *CastCreateCastChannelContext(CastChannelContextLock **lockReference,
                                                 void **binaryPayloadFlag)
{
    auto *c = new (std::nothrow) CastChannelContext;
    if (!c) return nullptr;
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&random), sizeof(random)) != 1) {
        TW_LOGE(GOOGLECAST_TAG, "No random bytes for the channel's request ids");
        delete c;
        return nullptr;
    }
    c->nextRequestId = random & 0x3fffffffu;
    if (lockReference) {
        c->lockReference = lockReference;
        c->finalLock = *lockReference;
    } else {
        c->ownLock = CastChannelContextLockCreate();
        if (!c->ownLock) {
            delete c;
            return nullptr;
        }
        c->lockReference = &c->ownLock;
        c->finalLock = c->ownLock;
    }
    if (binaryPayloadFlag) c->binaryFlag = TWValueWithValue(binaryPayloadFlag);
    return c;
}

CastChannelContext *CastChannelContextRetain(CastChannelContext *c)
{
    if (!c) return nullptr;
    int32_t n = c->references.load();
    while (n > 0 && !c->references.compare_exchange_weak(n, n + 1)) {
    }
    return c;
}

static void freeHandlers(CastChannelContext *c)
{
    while (CastMessageHandlerEntry *e = c->handlers) {
        c->handlers = e->next;
        delete e;
    }
}

static void destroyChannel(CastChannelContext *c)
{
    TW_LOGD(GOOGLECAST_TAG, "Free cast channel context");
    if (!_CastChannelLockAcquire(c)) {
        // A thread of a closing socket set that cannot get the lock now:
        // a helper finishes the destruction.
        std::thread([c] {
            TWThreadSetName("Cast Free");
            destroyChannel(c);
        }).detach();
        return;
    }
    c->finalLock = _CastChannelLock(c);
    c->dying = true;
    TWSocketSet *old = _CastChannelDetachSocketSet(c);
    c->heartbeatStopped = true;
    TWTimer *timer = c->heartbeat;
    c->heartbeat = nullptr;
    freeHandlers(c);
    TWObjectRelease(c->binaryFlag);
    c->binaryFlag = nullptr;
    std::free(c->host);
    c->host = nullptr;
    TWObjectRelease(c->applicationId);
    TWObjectRelease(c->applicationTransportId);
    TWObjectRelease(c->applicationSessionId);
    c->applicationId = c->applicationTransportId = c->applicationSessionId = nullptr;
    _CastChannelLockRelease(c);

    auto finish = [c, old, timer] {
        _CastChannelCloseSocketSet(c, old);
        if (timer) TWTimerDestroy(timer);
        _CastChannelUnpin(c);
    };
    if (lockDepth(c->finalLock) == 0) {
        finish();
    } else {
        std::thread([finish] {
            TWThreadSetName("Cast Free");
            finish();
        }).detach();
    }
}

void CastChannelContextRelease(CastChannelContext *c)
{
    if (!c) return;
    if (c->references.fetch_sub(1) == 1) destroyChannel(c);
}

// ---- socket sets ----

CastSocketLink *_CastChannelAttachSocketSet(CastChannelContext *c, TWSocketSet *set)
{
    auto *link = new CastSocketLink;
    link->channel = c;
    link->set = set;
    _CastChannelPin(c);
    c->link = link;
    return link;
}

TWSocketSet *_CastChannelDetachSocketSet(CastChannelContext *c)
{
    CastSocketLink *link = c->link;
    if (!link) return nullptr;
    c->link = nullptr;
    // The set stays valid while its disconnect callback waits for the lock
    // that the caller holds; from now on the retain keeps it. The link is
    // read before it is marked retired: a disconnect callback that sees the
    // mark gives the link back without the lock, and may free it at once.
    TWSocketSet *set = link->set;
    SocketSetRetain(set);
    link->retired = true;
    return set;
}

void _CastChannelCloseSocketSet(CastChannelContext *c, TWSocketSet *set)
{
    if (!set) return;
    // Closing joins the set's threads, which may wait for the channel's
    // lock: a caller that holds it hands the close to a helper.
    if (lockDepth(_CastChannelLock(c)) == 0) {
        SocketSetForceDisconnectWithCallback(set);
        SocketSetRelease(set);
        return;
    }
    std::thread([set] {
        TWThreadSetName("Cast Close");
        SocketSetForceDisconnectWithCallback(set);
        SocketSetRelease(set);
    }).detach();
}

void _CastChannelResetReassembly(CastChannelContext *c)
{
    c->prefixCount = 0;
    c->frameCount = 0;
    c->frameLength = 0;
}

// ---- handlers ----

CastMessageHandlerEntry *CastAddMessageHandlerCallback(CastChannelContext *c, const char *nameSpace,
                                                       CastMessageHandler handler, void *user)
{
    if (!c || !nameSpace) return nullptr;
    auto *e = new CastMessageHandlerEntry;
    e->nameSpace = nameSpace;
    e->handler = handler;
    e->user = user;
    e->next = c->handlers;
    c->handlers = e;
    return e;
}

bool CastRemoveMessageHandlerCallback(CastChannelContext *c, const char *nameSpace, CastMessageHandler)
{
    if (!c || !nameSpace) return false;
    for (CastMessageHandlerEntry **p = &c->handlers; *p; p = &(*p)->next) {
        if ((*p)->nameSpace == nameSpace) {
            CastMessageHandlerEntry *e = *p;
            *p = e->next;
            delete e;
            return true;
        }
    }
    return false;
}

void CastRemoveAllMessageHandlerCallbacks(CastChannelContext *c)
{
    if (c) freeHandlers(c);
}

void CastSetMessageReceivedDefaultCallback(CastChannelContext *c, CastMessageHandler handler, void *user)
{
    if (!c) return;
    c->defaultHandler = handler;
    c->defaultUser = user;
}

void CastSetMessageReceivedFailureCallback(CastChannelContext *c, CastMessageFailureCallback failure,
                                           void *user)
{
    if (!c) return;
    c->failureCallback = failure;
    c->failureUser = user;
}

void CastSetHeartbeatCallback(CastChannelContext *c, CastHeartbeatCallback callback, void *user)
{
    if (!c) return;
    c->heartbeatCallback = callback;
    c->heartbeatUser = user;
}

// ---- sending ----

static void fillMessage(CastChannelContext *c, CastMessage *m, const std::string &nameSpace,
                        const std::string &payload, CastMessage_PayloadType type,
                        const std::string &destination, const std::string &source)
{
    m->set_namespace_(nameSpace);
    m->set_protocol_version(CastMessage::CASTV2_1_0);
    m->set_source_id(source);
    m->set_destination_id(destination);
    m->set_payload_type(type);
    if (type == CastMessage::BINARY || (c && _CastChannelBinaryFlag(c)))
        m->set_payload_binary(payload);
    else
        m->set_payload_utf8(payload);
}

CastMessage CastBuildMessage(CastChannelContext *c, std::string nameSpace, std::string payload,
                             CastMessage_PayloadType type, std::string destination, std::string source)
{
    CastMessage m;
    fillMessage(c, &m, nameSpace, payload, type, destination, source);
    return m;
}

int64_t CastSendMessage(CastChannelContext *c, std::string nameSpace, std::string payload,
                        CastMessage_PayloadType type, std::string destination, std::string source,
                        signed char force)
{
    if (!c) return -1;
    int32_t state = c->state.load();
    if (!force && state != CastChannelStatusConnected) return -1;
    CastMessage m;
    fillMessage(c, &m, nameSpace, payload, type, destination, source);
    if (nameSpace != kCastNamespaceHeartbeat && nameSpace != kCastNamespaceReceiver) {
        std::string text =
            type == CastMessage::BINARY ? std::string("Binary") : CastRedactPayloadForLog(payload);
        TW_LOGD(GOOGLECAST_TAG, "Out '%s' Source: '%s' Dest: '%s' '%s'", nameSpace.c_str(), source.c_str(),
                destination.c_str(), text.c_str());
    }
    if (type == CastMessage::BINARY) TW_LOGD(GOOGLECAST_TAG, "Payload Length %ld", long(payload.size()));

    std::string body;
    if (!m.SerializeToString(&body)) {
        TW_LOGE(GOOGLECAST_TAG, "Cast: Unable to serialize output.");
        CastStopAndDisconnect(c, nullptr, nullptr);
        return -1;
    }
    if (body.size() > kCastMaxMessageLength) {
        TW_LOGE(GOOGLECAST_TAG, "Cast: Tried to send packet which was larger than the maximum.");
        CastStopAndDisconnect(c, nullptr, nullptr);
        return -1;
    }
    uint32_t n = uint32_t(body.size());
    std::string frame;
    frame.reserve(kCastFrameHeaderLength + n);
    const char prefix[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    frame.append(prefix, 4);
    frame.append(body);

    TWSocketSet *set = nullptr;
    if (!_CastChannelLockAcquire(c)) return -1;
    if (c->link && c->state.load() != CastChannelStatusReconnecting) {
        set = c->link->set;
        SocketSetRetain(set);
    }
    uint32_t tag = c->socketTag;
    _CastChannelLockRelease(c);
    if (!set) return -1;
    bool written = false;
    if (SocketSetGetFileDescriptorForTag(set, int(tag)) >= 0) {
        written = SocketSetSendDataToSocketWithTag(set, frame.data(), frame.size(), int(tag));
        if (!written) {
            SocketSetRelease(set);
            CastStopAndDisconnect(c, nullptr, nullptr);
            return -1;
        }
    }
    SocketSetRelease(set);
    return written ? int64_t(frame.size()) : -1;
}

uint32_t CastSendCommand(CastChannelContext *c, const char *type, std::string nameSpace, TWDictionary *body,
                         std::string destination, std::string source, signed char force)
{
    if (!c) return 0;
    if (!_CastChannelLockAcquire(c)) return 0;
    uint32_t id = c->nextRequestId;
    TWDictionary *made = nullptr;
    if (!body) body = made = TWDictionaryWithCapacity(3);
    TWNumber *number = TWNumberWithUInt32Value(id);
    TWString *typeText = TWStringWithCString(type ? type : "", 0);
    TWDictionarySetObjectForKey(body, number, TWSTR("requestId"));
    TWDictionarySetObjectForKey(body, typeText, TWSTR("type"));
    TWObjectRelease(number);
    TWObjectRelease(typeText);
    TWObject *json = TWPlistEncode(body, kTWPlistFormatJSON);
    if (json) {
        CastSendMessage(c, nameSpace, std::string(TWStringCString(json), TWStringGetLength(json)),
                        CastMessage::STRING, destination, source, force);
    }
    TWObjectRelease(json);
    TWObjectRelease(made);
    c->nextRequestId = id + 1;
    _CastChannelLockRelease(c);
    return id;
}

// ---- state ----

void CastChannelSetStatus(CastChannelContext *c, CastChannelStatus status)
{
    if (!c || !_CastChannelLockAcquire(c)) return;
    c->state = status;
    _CastChannelLockRelease(c);
}

CastChannelStatus CastChannelGetStatus(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return c ? c->state.load() : CastChannelStatusIdle;
    CastChannelStatus s = c->state.load();
    _CastChannelLockRelease(c);
    return s;
}

TWString *CastChannelCopyLocalHost(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return TWStringWithCString("0.0.0.0", 0);
    TWString *text = TWStringWithCString(
        c->link ? SocketSetGetLocalHostForTag(c->link->set, int(c->socketTag)) : "0.0.0.0", 0);
    _CastChannelLockRelease(c);
    return text;
}

// The count is atomic so that a call costs no lock: a waiter registers
// before it reads the count, and an ending call reads the waiters after it
// counted down (both sequentially consistent), so that no wake-up is lost.
CastOwnerCall::CastOwnerCall(CastChannelContext *channel, bool calling) : channel_(calling ? channel : nullptr)
{
    if (!channel_) return;
    channel_->ownerCalls.fetch_add(1);
    enter();
}

CastOwnerCall::CastOwnerCall(CastChannelContext *channel, bool calling, uint64_t clears)
    : channel_(calling ? channel : nullptr)
{
    if (!channel_) return;
    {
        std::lock_guard<std::mutex> l(channel_->ownerCallMutex);
        if (channel_->ownerClears != clears) {
            channel_ = nullptr;
            return;
        }
        channel_->ownerCalls.fetch_add(1);
    }
    enter();
}

void CastOwnerCall::enter()
{
    previous_ = tOwnerCallChannel;
    previousDepth_ = tOwnerCallDepth;
    if (previous_ != channel_) tOwnerCallDepth = 0;
    tOwnerCallChannel = channel_;
    tOwnerCallDepth++;
}

void CastOwnerCall::end()
{
    if (!channel_) return;
    CastChannelContext *c = channel_;
    channel_ = nullptr;
    if (previous_ != c) {
        tOwnerCallChannel = previous_;
        tOwnerCallDepth = previousDepth_;
    } else {
        tOwnerCallDepth--;
    }
    c->ownerCalls.fetch_sub(1);
    if (c->ownerCallWaiters.load() > 0) {
        std::lock_guard<std::mutex> l(c->ownerCallMutex);
        c->ownerCallEnded.notify_all();
    }
}

void CastChannelWaitForOwnerCallbacks(CastChannelContext *c)
{
    if (!c) return;
    // A callback of this thread that is still on the stack is not waited for.
    int32_t own = tOwnerCallChannel == c ? tOwnerCallDepth : 0;
    c->ownerCallWaiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> l(c->ownerCallMutex);
        c->ownerCallEnded.wait(l, [c, own] { return c->ownerCalls.load() <= own; });
    }
    c->ownerCallWaiters.fetch_sub(1);
}

void CastChannelClearOwnerCallbacks(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return;
    c->ready = nullptr;
    c->applicationError = nullptr;
    c->applicationNotFound = nullptr;
    c->disconnect = nullptr;
    c->timeout = nullptr;
    c->user = nullptr;
    {
        std::lock_guard<std::mutex> l(c->ownerCallMutex);
        c->ownerClears++;
    }
    _CastChannelLockRelease(c);
}

// ---- connecting ----

// Creates the socket set and adds the TLS client socket (lock held). False
// when the set refused it (the set is then gone again).
static bool startConnection(CastChannelContext *c)
{
    TWSocketSet *set = createSocketSet();
    if (!set) return false;
    SocketSetSetIdentifier(set, "Cast Connect");
    CastSocketLink *link = _CastChannelAttachSocketSet(c, set);
    SocketSetSetCallbacks(set, _CastSocketDisconnectCallback, _CastSocketConnectCallback, nullptr,
                          CastSocketReceiveCallback, _CastSocketSendCallback, link);
    _CastChannelResetReassembly(c);
    if (!SocketSetAddSSLSocketToSetWithFlags(set, c->host, 0, c->port, kSocketTypeTCPClient, 1, false, true,
                                             nullptr, kSocketSetFlagTLSNoVerify)) {
        TW_LOGE(GOOGLECAST_TAG, "Unable to add the channel's connection to %s:%u", TWLogFormatIP(c->host),
                unsigned(c->port));
        _CastChannelCloseSocketSet(c, _CastChannelDetachSocketSet(c));
        return false;
    }
    c->socketTag = 1;
    return true;
}

static bool connectLocked(CastChannelContext *c, const char *host, uint16_t port,
                          CastChannelReadyCallback ready, CastChannelDisconnectCallback disconnect,
                          void *user)
{
    c->ready = ready;
    c->disconnect = disconnect;
    c->user = user;
    if (host != c->host) {
        char *copy = host ? strdup(host) : nullptr;
        std::free(c->host);
        c->host = copy;
    }
    c->port = port;
    if (!c->bare) {
        CastAddMessageHandlerCallback(c, kCastNamespaceHeartbeat, _CastRecieveHeartbeatMessage, nullptr);
        CastAddMessageHandlerCallback(c, kCastNamespaceReceiver, _CastRecieveReceiverMessage, nullptr);
        CastAddMessageHandlerCallback(c, kCastNamespaceConnection, _CastRecieveConnectionMessage, nullptr);
    }
    bool started = c->host && startConnection(c);
    c->socketTag = 1;
    c->state = CastChannelStatusConnecting;
    return started;
}

static void reportAndRelease(CastChannelContext *c, int reason);

static CastChannelContext *connectChannel(CastChannelContext *c, const char *host, uint16_t port,
                                          CastChannelReadyCallback ready,
                                          CastChannelDisconnectCallback disconnect, void *user, bool bare)
{
    if (!c || !_CastChannelLockAcquire(c)) return c;
    if (bare) c->bare = true;
    // A connection still held from an earlier call ends first.
    if (TWSocketSet *old = _CastChannelDetachSocketSet(c)) {
        _CastChannelLockRelease(c);
        _CastChannelCloseSocketSet(c, old);
        if (!_CastChannelLockAcquire(c)) return c;
    }
    if (!connectLocked(c, host, port, ready, disconnect, user)) {
        // Nothing to connect to: the attempt failed at once.
        TW_LOGE(GOOGLECAST_TAG, "Failed to connect to cast channel.");
        c->state = CastChannelStatusConnectFailed;
        reportAndRelease(c, kConnectError);
        return c;
    }
    _CastChannelLockRelease(c);
    return c;
}

CastChannelContext *CastConnect(CastChannelContext *c, const char *host, uint16_t port,
                                CastChannelReadyCallback ready, CastChannelDisconnectCallback disconnect,
                                void *user)
{
    return connectChannel(c, host, port, ready, disconnect, user, false);
}

CastChannelContext *CastConnectBare(CastChannelContext *c, const char *host, uint16_t port,
                                    CastChannelReadyCallback ready, CastChannelDisconnectCallback disconnect,
                                    void *user)
{
    return connectChannel(c, host, port, ready, disconnect, user, true);
}

// Lock held. True when a reconnection started.
static bool reconnectLocked(CastChannelContext *c)
{
    if (c->noReconnect || !c->host) return false;
    CastTime now = _CastChannelNow(c);
    if (!c->lastReconnection.isZero()) {
        int64_t elapsed = ((now.seconds - c->lastReconnection.seconds) * 1000000 +
                           (now.microseconds - c->lastReconnection.microseconds)) /
                          1000000;
        if (elapsed < 11) return false;
    }
    c->lastReconnection = now;
    if (!startConnection(c)) return false;
    c->state = CastChannelStatusReconnecting;
    c->tickCounter = 0;
    return true;
}

// Lock held: stops the heartbeat; true when the caller is to give back the
// heartbeat's reference (after the lock).
static bool stopHeartbeatLocked(CastChannelContext *c)
{
    c->heartbeatStopped = true;
    if (c->heartbeat) TWTimerStop(c->heartbeat);
    bool held = c->heartbeatHoldsReference;
    c->heartbeatHoldsReference = false;
    return held;
}

// Lock held once by the caller, given back here: the owner is told of a loss
// that is not followed by a reconnection.
static void reportAndRelease(CastChannelContext *c, int reason)
{
    bool dropReference = stopHeartbeatLocked(c);
    CastChannelTimeoutCallback timeout = nullptr;
    if (reason == kTimeoutError) {
        timeout = c->timeout;
        c->timeout = nullptr;
    }
    CastChannelDisconnectCallback disconnect = c->disconnect;
    c->disconnect = nullptr;
    void *user = c->user;
    CastOwnerCall call(c, timeout || disconnect);
    _CastChannelLockRelease(c);
    if (timeout) timeout(c, user, reason);
    if (disconnect) disconnect(c, user, reason);
    call.end();
    if (dropReference) CastChannelContextRelease(c);
}

// Lock held once by the caller, given back here.
static void handleLossAndRelease(CastChannelContext *c, int reason)
{
    if (c->state.load() == CastChannelStatusConnecting) {
        TW_LOGE(GOOGLECAST_TAG, "Failed to connect to cast channel.");
        c->state = CastChannelStatusConnectFailed;
    } else {
        c->state = CastChannelStatusClosing;
        TW_LOGD(GOOGLECAST_TAG, "Got disconnect from cast channel.");
        c->state = CastChannelStatusDisconnected;
    }
    TWSocketSet *old = _CastChannelDetachSocketSet(c);
    if (!c->noReconnect && reconnectLocked(c)) {
        _CastChannelLockRelease(c);
        _CastChannelCloseSocketSet(c, old);
        return;
    }
    // The old set goes before the owner hears of it.
    if (old) {
        _CastChannelLockRelease(c);
        _CastChannelCloseSocketSet(c, old);
        if (!_CastChannelLockAcquire(c)) return;
    }
    reportAndRelease(c, reason);
}

void _CastSocketConnectCallback(TWSocketSet *, int, void *context)
{
    auto *link = static_cast<CastSocketLink *>(context);
    CastSocketCallbackScope scope(link);
    CastChannelContext *c = link->channel;
    if (!_CastChannelLockAcquire(c)) return;
    if (link->retired) {
        _CastChannelLockRelease(c);
        return;
    }
    int32_t previous = c->state.load();
    c->state = CastChannelStatusConnected;
    if (!c->bare)
        CastSendMessage(c, kCastNamespaceConnection, kCastPayloadConnect, CastMessage::STRING,
                        kCastReceiverId, kCastSenderId, 0);
    if (previous == CastChannelStatusReconnecting && c->everConnected) {
        c->lastPong = _CastChannelNow(c);
        if (c->applicationTransportId && !c->bare)
            CastSendMessage(c, kCastNamespaceConnection, kCastPayloadConnect, CastMessage::STRING,
                            TWStringCString(c->applicationTransportId), kCastSenderId, 0);
        _CastChannelLockRelease(c);
        return;
    }
    // A first connection, also when it came through a retry.
    c->everConnected = true;
    if (!c->bare) {
        if (!c->heartbeatHoldsReference) {
            CastChannelContextRetain(c);
            c->heartbeatHoldsReference = true;
        }
        c->heartbeatStopped = false;
        if (!c->manualHeartbeat) {
            if (!c->heartbeat) {
                c->heartbeat = TWTimerCreate(c, _CastHeartbeat, 1.0);
                TWString *name = TWStringWithCString("Cast Heartbeat", 0);
                TWTimerSetName(c->heartbeat, name);
                TWObjectRelease(name);
            }
            if (c->heartbeat) TWTimerStart(c->heartbeat);
        }
    }
    if (c->ready) c->ready(c, c->user);
    _CastChannelLockRelease(c);
}

void _CastSocketDisconnectCallback(TWSocketSet *, int reason, void *context)
{
    auto *link = static_cast<CastSocketLink *>(context);
    CastChannelContext *c = link->channel;
    TW_LOGD(GOOGLECAST_TAG, "Cast Socket Disconnect: 0x%x", unsigned(reason));
    if (reason == kTimeoutError) TW_LOGW(GOOGLECAST_TAG, "Cast Socket timeout.");
    if (!link->retired.load()) {
        // Plain wait: no thread that holds the lock waits for this one.
        lockTake(_CastChannelLock(c));
        if (!link->retired.load()) {
            handleLossAndRelease(c, link->lossReason ? link->lossReason : reason);
        } else {
            _CastChannelLockRelease(c);
        }
    }
    _CastChannelLinkRelease(link); // the set's own reference: its last call
}

void _CastSocketSendCallback(TWSocketSet *, int, int, size_t, void *) {}

// ---- receiving ----

namespace {

struct ReceiveOutcome {
    bool lockHeld = true;
    int lossReason = 0; // the connection must end with this reason
};

// The envelope was decoded into a message object that no other delivery
// uses until the handler returns: the one handler called gets it as its copy.
bool dispatch(CastChannelContext *c, const CastMessage &message, CastSocketLink *link)
{
    CastMessageHandlerEntry *entry = c->handlers;
    while (entry && entry->nameSpace != message.namespace_())
        entry = entry->next;
    if (entry && entry->handler) {
        CastMessageHandler handler = entry->handler;
        void *user = entry->user;
        // Counted as an owner call by the caller of processBytesLocked.
        _CastChannelLockRelease(c);
        handler(&message, c, user);
        if (!_CastChannelLockAcquire(c)) return false;
        (void)link;
        return true;
    }
    if (c->defaultHandler)
        c->defaultHandler(&message, c, c->defaultUser);
    else
        CastRecieveMessageDefaultCallback(&message, c, nullptr);
    return true;
}

ReceiveOutcome processBytesLocked(CastChannelContext *c, const uint8_t *bytes, size_t length,
                                  CastSocketLink *link)
{
    ReceiveOutcome outcome;
    // The channel's envelope object when it is free, else one of our own.
    struct Envelope {
        explicit Envelope(CastChannelContext *channel)
            : owner(channel->receivedInUse.exchange(true, std::memory_order_acquire) ? nullptr : channel)
        {
            if (!owner) local.emplace();
        }
        ~Envelope()
        {
            if (owner) owner->receivedInUse.store(false, std::memory_order_release);
        }
        CastMessage &get() { return owner ? owner->received : *local; }
        CastChannelContext *owner;
        std::optional<CastMessage> local;
    } envelope(c);
    CastMessage &message = envelope.get();
    size_t at = 0;
    while (at < length) {
        if (link && link->retired) return outcome;
        if (c->prefixCount < 4) {
            size_t take = std::min<size_t>(4 - c->prefixCount, length - at);
            std::memcpy(c->prefix + c->prefixCount, bytes + at, take);
            c->prefixCount += take;
            at += take;
            if (c->prefixCount < 4) break;
            uint32_t n = uint32_t(c->prefix[0]) << 24 | uint32_t(c->prefix[1]) << 16 |
                         uint32_t(c->prefix[2]) << 8 | uint32_t(c->prefix[3]);
            if (!CastFrameLengthIsValid(n)) {
                TW_LOGE(GOOGLECAST_TAG, "Received an invalid message header size. Ignoring messages. %i",
                        int(n));
                _CastChannelResetReassembly(c);
                // The stream is out of step: the connection ends.
                outcome.lossReason = kRecvFailError;
                return outcome;
            }
            c->frameLength = n;
            c->frameCount = 0;
        }
        // A frame that lies whole in the delivery is parsed where it lies;
        // one spread over deliveries is collected in the frame buffer first.
        const uint8_t *frame = c->frame;
        if (c->frameCount == 0 && length - at >= c->frameLength) {
            frame = bytes + at;
            c->frameCount = c->frameLength;
            at += c->frameLength;
        } else {
            size_t take = std::min<size_t>(c->frameLength - c->frameCount, length - at);
            std::memcpy(c->frame + c->frameCount, bytes + at, take);
            c->frameCount += take;
            at += take;
            if (c->frameCount < c->frameLength) break;
        }

        // (Parsing clears the message first.)
        bool decoded =
            message.ParsePartialFromArray(frame, int(c->frameLength)) && message.IsInitialized();
        if (decoded) {
            c->decodeFailure = false;
            _CastChannelResetReassembly(c);
            if (!dispatch(c, message, link)) {
                outcome.lockHeld = false;
                return outcome;
            }
            continue;
        }
        TW_LOGE(GOOGLECAST_TAG, "Cast Message Parse Failure @ %i, %i, %i!", int(c->prefixCount),
                int(c->frameCount), int(c->frameLength));
        TWData *data = TWDataWithCapacity(c->frameLength + 2);
        const uint8_t lead[2] = {0x08, 0x00};
        TWDataAppendBytes(data, lead, 2);
        TWDataAppendBytes(data, frame, c->frameLength);
        c->frameCount = 0;
        c->decodeFailure = true;
        if (c->failureCallback) c->failureCallback(c, data, c->failureUser);
        if (c->decodeFailure) _CastChannelResetReassembly(c);
        TWObjectRelease(data);
    }
    return outcome;
}

// After the lock was given back: ends the connection that went out of step.
void endConnection(CastChannelContext *c, int reason)
{
    if (!_CastChannelLockAcquire(c)) return;
    if (!c->link) {
        // No connection (bytes fed in by hand): the loss is handled here.
        handleLossAndRelease(c, reason);
        return;
    }
    c->link->lossReason = reason;
    TWSocketSet *set = c->link->set;
    SocketSetRetain(set);
    _CastChannelLockRelease(c);
    // The set's disconnect callback handles the loss as usual.
    if (lockDepth(_CastChannelLock(c)) == 0) {
        SocketSetForceDisconnectWithCallback(set);
        SocketSetRelease(set);
    } else {
        std::thread([set] {
            TWThreadSetName("Cast Close");
            SocketSetForceDisconnectWithCallback(set);
            SocketSetRelease(set);
        }).detach();
    }
}

} // namespace

void CastSocketReceiveCallback(TWSocketSet *, int, unsigned char *bytes, size_t length, void *context)
{
    auto *link = static_cast<CastSocketLink *>(context);
    CastSocketCallbackScope scope(link);
    CastChannelContext *c = link->channel;
    if (!_CastChannelLockAcquire(c)) return;
    if (link->retired) {
        _CastChannelLockRelease(c);
        return;
    }
    // The handlers that the bytes reach run as owner calls, counted once for
    // the whole delivery.
    CastOwnerCall call(c, true);
    ReceiveOutcome outcome = processBytesLocked(c, bytes, length, link);
    call.end();
    if (!outcome.lockHeld) return;
    _CastChannelLockRelease(c);
    if (outcome.lossReason) endConnection(c, outcome.lossReason);
}

void CastProcessMessage(CastChannelContext *c, TWData *bytes)
{
    if (!c || !bytes) return;
    if (!_CastChannelLockAcquire(c)) return;
    CastOwnerCall call(c, true);
    ReceiveOutcome outcome = processBytesLocked(c, TWDataGetBytes(bytes), TWDataGetLength(bytes), nullptr);
    call.end();
    if (!outcome.lockHeld) return;
    _CastChannelLockRelease(c);
    if (outcome.lossReason) endConnection(c, outcome.lossReason);
}

// ---- built-in handlers ----

static std::string logText(const CastMessage &m, bool binaryFlag)
{
    if (m.payload_type() == CastMessage::BINARY) return "Binary";
    std::string_view text = m.payload_utf8();
    if (text.empty()) text = m.payload_binary();
    (void)binaryFlag;
    return CastRedactPayloadForLog(text);
}

void CastRecieveMessageDefaultCallback(const CastMessage *m, CastChannelContext *c, void *)
{
    std::string text = logText(*m, c && _CastChannelBinaryFlag(c));
    TW_LOGV(GOOGLECAST_TAG, "CastDefaultRx In '%s' Source: '%s' Dest: '%s' '%s'", m->namespace_().c_str(),
            m->source_id().c_str(), m->destination_id().c_str(), text.c_str());
}

void _CastRecieveHeartbeatMessage(const CastMessage *m, CastChannelContext *c, void *)
{
    if (m->payload_type() != CastMessage::STRING) return;
    std::string_view text = CastMessagePayloadText(*m, _CastChannelBinaryFlag(c));
    if (CastPayloadHoldsWord(text, "\"PING\"")) {
        CastSendMessage(c, kCastNamespaceHeartbeat, kCastPayloadPong, CastMessage::STRING, m->source_id(),
                        m->destination_id(), 0);
        if (c->heartbeatCallback) c->heartbeatCallback(c, c->heartbeatUser);
    } else if (CastPayloadHoldsWord(text, "\"PONG\"")) {
        if (!_CastChannelLockAcquire(c)) return;
        c->lastPong = _CastChannelNow(c);
        _CastChannelLockRelease(c);
    }
}

void _CastRecieveConnectionMessage(const CastMessage *m, CastChannelContext *c, void *)
{
    std::string logged = logText(*m, _CastChannelBinaryFlag(c));
    TW_LOGV(GOOGLECAST_TAG, "In '%s' Source: '%s' Dest: '%s' '%s'", m->namespace_().c_str(),
            m->source_id().c_str(), m->destination_id().c_str(), logged.c_str());
    if (m->payload_type() != CastMessage::STRING) return;
    std::string_view text = CastMessagePayloadText(*m, _CastChannelBinaryFlag(c));
    if (!CastPayloadHoldsWord(text, "\"CLOSE\"")) return;
    if (!_CastChannelLockAcquire(c)) return;
    void *appUser = c->applicationUser;
    if (c->applicationTransportId && m->source_id() == TWStringCString(c->applicationTransportId)) {
        // The application's own connection closed.
        CastApplicationCallback error = c->applicationError;
        if (error) c->applicationStatus = CastApplicationStatusStopped;
        _CastChannelLockRelease(c);
        if (error) error(c, appUser);
        return;
    }
    TW_LOGE(GOOGLECAST_TAG,
            "Cast device sent \"CLOSE\" on \"%s\" it is either shutting down, or otherwise inconsistent.",
            m->source_id().c_str());
    c->state = CastChannelStatusClosing;
    c->applicationStatus = CastApplicationStatusStopped;
    CastApplicationCallback error = c->applicationTransportId ? c->applicationError : nullptr;
    bool close = c->disconnect != nullptr;
    _CastChannelLockRelease(c);
    if (error) error(c, appUser);
    if (close) CastStopAndDisconnect(c, nullptr, nullptr);
}

// ---- heartbeat ----

void _CastHeartbeat(TWTimer *, void *context)
{
    auto *c = static_cast<CastChannelContext *>(context);
    CastChannelContextLock *l = _CastChannelLock(c);
    if (!lockTakeUnless(l, [c] { return c->heartbeatStopped.load(); })) return;
    if (c->heartbeatStopped) {
        lockGive(l);
        return;
    }
    int32_t state = c->state.load();
    CastApplicationCallback launchFailed = nullptr;
    void *launchUser = nullptr;
    if (state < CastChannelStatusConnected || state == CastChannelStatusReconnecting) {
        if (c->tickCounter >= 6) {
            TW_LOGE(GOOGLECAST_TAG, "Cast channel timed out during connect. Closing.");
            lockGive(l);
            CastStopAndDisconnect(c, nullptr, nullptr);
            return;
        }
    } else if (state == CastChannelStatusConnected) {
        if (c->lastPong.isZero()) c->tickCounter = 0;
        if (timeIsLater(c->pingDeadline, c->lastPong)) {
            TW_LOGE(GOOGLECAST_TAG, "Cast channel appears to have timed out. Disconnecting.");
            TWSocketSet *old = _CastChannelDetachSocketSet(c);
            bool reconnecting = reconnectLocked(c);
            lockGive(l);
            _CastChannelCloseSocketSet(c, old);
            if (!reconnecting) CastStopAndDisconnect(c, nullptr, nullptr);
            return;
        }
        if (c->tickCounter % 5 == 0) {
            CastSendMessage(c, kCastNamespaceHeartbeat, kCastPayloadPing, CastMessage::STRING,
                            kCastHeartbeatId, kCastHeartbeatId, 0);
            c->pingDeadline = _CastChannelNow(c);
            c->pingDeadline.seconds -= 10;
        }
        launchFailed = _CastApplicationHeartbeat(c, &launchUser);
    }
    c->tickCounter++;
    CastOwnerCall call(c, launchFailed != nullptr);
    lockGive(l);
    if (launchFailed) launchFailed(c, launchUser);
}

// ---- closing ----

void CastStopAndDisconnect(CastChannelContext *c, const char *, const char *)
{
    if (!c || !_CastChannelLockAcquire(c)) return;
    if (c->state.load() != CastChannelStatusDisconnected) {
        c->state = CastChannelStatusClosing;
        _CastApplicationChannelClosing(c);
    }
    bool dropReference = stopHeartbeatLocked(c);
    TWSocketSet *old = _CastChannelDetachSocketSet(c);
    CastChannelDisconnectCallback disconnect = c->disconnect;
    c->disconnect = nullptr;
    void *user = c->user;
    uint64_t clears;
    {
        std::lock_guard<std::mutex> l(c->ownerCallMutex);
        clears = c->ownerClears;
    }
    _CastChannelLockRelease(c);
    // Closing joins the set's threads, whose callbacks may wait for the
    // owner callbacks in progress: this one begins after it.
    _CastChannelCloseSocketSet(c, old);
    CastOwnerCall call(c, disconnect != nullptr, clears);
    if (call.active()) disconnect(c, user, 0);
    call.end();
    if (dropReference) CastChannelContextRelease(c);
}

// ---- settings and tests ----

void CastChannelSetInboundHandshakeTimeout(double seconds)
{
    gHandshakeTimeout = seconds > 0 ? seconds : 10.0;
}
double CastChannelGetInboundHandshakeTimeout(void)
{
    return gHandshakeTimeout.load();
}

void _CastChannelSetManualHeartbeat(CastChannelContext *c, bool manual)
{
    if (c) c->manualHeartbeat = manual;
}

void _CastChannelAdvanceClock(CastChannelContext *c, double seconds)
{
    if (!c || !_CastChannelLockAcquire(c)) return;
    c->clockOffsetMicroseconds += int64_t(seconds * 1e6);
    _CastChannelLockRelease(c);
}

uint32_t _CastChannelGetNextRequestId(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return 0;
    uint32_t id = c->nextRequestId;
    _CastChannelLockRelease(c);
    return id;
}

uint32_t _CastChannelGetTickCounter(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return 0;
    uint32_t n = c->tickCounter;
    _CastChannelLockRelease(c);
    return n;
}
