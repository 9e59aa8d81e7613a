// The channel record and the functions shared by the channel's own files
// (channel, receiver applications, inbound channel) and its tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "googlecast/CastChannel.h"
#include "googlecast/CastReceiverApplications.h"
#include "socket-set/TWSocketSet.h"
#include "twfoundation/timer/TWTimer.h"

#define GOOGLECAST_TAG "GOOGLECAST"

struct CastChannelContextLock {
    std::atomic<int32_t> references{1};
    std::recursive_mutex mutex;
    std::atomic<std::thread::id> holder{}; // the thread that holds the mutex, if any
    int depth = 0;                         // holds of that thread (read and written by it)
};

// Time values on the monotonic clock (plus a test offset); zero means never.
struct CastTime {
    int64_t seconds = 0;
    int64_t microseconds = 0;
    bool isZero() const { return seconds == 0 && microseconds == 0; }
};

// One socket set of the channel: the context of the set's callbacks. It
// lives until the set's disconnect callback, the last call the set makes.
struct CastSocketLink {
    CastChannelContext *channel = nullptr;
    TWSocketSet *set = nullptr;
    // One for the set (given back by its disconnect callback), one per
    // callback of the set in progress; the last one unpins the channel.
    std::atomic<int32_t> references{1};
    std::atomic<bool> retired{false}; // no longer the channel's connection (under the lock)
    int lossReason = 0;               // a reason to report instead of the set's 0 (under the lock)
};

struct CastMessageHandlerEntry {
    std::string nameSpace;
    CastMessageHandler handler = nullptr;
    void *user = nullptr;
    CastMessageHandlerEntry *next = nullptr;
};

struct CastChannelContext {
    uint32_t noReconnect = 0;
    bool decodeFailure = false;
    bool bare = false;
    uint8_t prefix[4] = {0, 0, 0, 0};
    uint64_t prefixCount = 0;
    uint32_t frameLength = 0;
    uint8_t frame[kCastMaxMessageLength];
    uint64_t frameCount = 0;
    // The envelope object that received bytes are decoded into, kept so that
    // its strings keep their room from one envelope to the next. Whoever
    // takes it sets the flag; a delivery that finds it taken (a handler that
    // feeds the channel bytes itself) decodes into one of its own.
    CastMessage received;
    std::atomic<bool> receivedInUse{false};
    CastHeartbeatCallback heartbeatCallback = nullptr;
    void *heartbeatUser = nullptr;
    CastMessageHandler defaultHandler = nullptr;
    CastMessageFailureCallback failureCallback = nullptr;
    CastMessageHandlerEntry *handlers = nullptr;
    void *defaultUser = nullptr;
    void *failureUser = nullptr;
    SSL *inboundSession = nullptr;
    CastSocketLink *link = nullptr; // the current socket set; NULL while closed
    char *host = nullptr;
    uint16_t port = 0;
    uint32_t socketTag = 1;
    uint32_t nextRequestId = 0;

    // Receiver applications.
    TWString *applicationId = nullptr;
    CastApplicationStatus applicationStatus = CastApplicationStatusNone;
    TWString *applicationTransportId = nullptr;
    TWString *applicationSessionId = nullptr;
    CastApplicationCallback applicationReady = nullptr;
    CastApplicationCallback applicationError = nullptr;
    CastApplicationNotFoundCallback applicationNotFound = nullptr;
    CastApplicationCallback applicationCheckIn = nullptr;
    void *applicationUser = nullptr;
    uint32_t pendingRequestId = 0;
    CastTime launchStarted; // zero unless a launch waits for its confirmation

    CastChannelReadyCallback ready = nullptr;
    CastChannelTimeoutCallback timeout = nullptr;
    CastChannelDisconnectCallback disconnect = nullptr;
    void *user = nullptr;
    // Owner callbacks (and message handlers) taken out under the lock and
    // running without it (see CastChannelWaitForOwnerCallbacks).
    std::atomic<int32_t> ownerCalls{0};
    std::atomic<int32_t> ownerCallWaiters{0};
    std::mutex ownerCallMutex; // for the waiters and ownerClears
    std::condition_variable ownerCallEnded;
    uint64_t ownerClears = 0; // CastChannelClearOwnerCallbacks calls so far

    TWTimer *heartbeat = nullptr;
    uint32_t tickCounter = 0;
    bool heartbeatHoldsReference = false;
    std::atomic<bool> heartbeatStopped{false};
    bool manualHeartbeat = false; // tests drive the ticks themselves

    CastChannelContextLock *ownLock = nullptr;
    CastChannelContextLock **lockReference = nullptr;
    CastChannelContextLock *finalLock = nullptr; // the lock in use once destruction began
    std::atomic<bool> dying{false};

    CastTime pingDeadline;
    CastTime lastPong;
    CastTime lastReconnection;
    std::atomic<int32_t> state{CastChannelStatusIdle};
    TWValue *binaryFlag = nullptr;
    std::atomic<int32_t> references{1};
    // Keeps the record (not the channel) alive: one for the channel's life,
    // one per socket set that may still call back, one per call in progress
    // on a socket-set thread or a closing helper.
    std::atomic<int32_t> pins{1};
    bool everConnected = false;
    int64_t clockOffsetMicroseconds = 0; // tests move the channel's clock
};

// One owner callback or message handler call: begun with the channel's lock
// held (where the callback is taken out), ended once the call returns.
class CastOwnerCall {
  public:
    CastOwnerCall(CastChannelContext *channel, bool calling);
    // Begun later, without the channel's lock: only while the owner has not
    // cleared its callbacks since `clears` was read (under the lock).
    CastOwnerCall(CastChannelContext *channel, bool calling, uint64_t clears);
    ~CastOwnerCall() { end(); }
    bool active() const { return channel_ != nullptr; }
    CastOwnerCall(const CastOwnerCall &) = delete;
    CastOwnerCall &operator=(const CastOwnerCall &) = delete;
    void end();

  private:
    void enter();

    CastChannelContext *channel_;
    CastChannelContext *previous_ = nullptr;
    int32_t previousDepth_ = 0;
};

// The lock the channel uses now.
CastChannelContextLock *_CastChannelLock(CastChannelContext *channel);
// Takes the channel's lock; on a thread of one of the channel's socket sets
// it gives up (false) when that set is closing, so it never waits for a
// closer that waits for the thread.
bool _CastChannelLockAcquire(CastChannelContext *channel);
void _CastChannelLockRelease(CastChannelContext *channel);

CastTime _CastChannelNow(CastChannelContext *channel);
bool _CastChannelBinaryFlag(CastChannelContext *channel);

// The built-in handlers.
void _CastRecieveHeartbeatMessage(const CastMessage *message, CastChannelContext *channel, void *user);
void _CastRecieveConnectionMessage(const CastMessage *message, CastChannelContext *channel, void *user);
void _CastRecieveReceiverMessage(const CastMessage *message, CastChannelContext *channel, void *user);
void CastRecieveMessageDefaultCallback(const CastMessage *message, CastChannelContext *channel, void *user);

// Socket-set callbacks (context: the CastSocketLink).
void _CastSocketConnectCallback(TWSocketSet *set, int tag, void *context);
void _CastSocketDisconnectCallback(TWSocketSet *set, int reason, void *context);
void CastSocketReceiveCallback(TWSocketSet *set, int tag, unsigned char *bytes, size_t length, void *context);
void _CastSocketSendCallback(TWSocketSet *set, int tag, int value, size_t bytes, void *context);

// A new link for a new set of the channel (under the lock); pins the record.
CastSocketLink *_CastChannelAttachSocketSet(CastChannelContext *channel, TWSocketSet *set);
// Takes the current set out of the channel (under the lock) and keeps it
// valid (retained) for _CastChannelCloseSocketSet, which must follow; NULL
// when the channel has none.
TWSocketSet *_CastChannelDetachSocketSet(CastChannelContext *channel);
// Ends a detached set: at once when the caller holds no lock of the channel,
// else on a helper thread.
void _CastChannelCloseSocketSet(CastChannelContext *channel, TWSocketSet *set);

// Heartbeat tick (the timer's callback).
void _CastHeartbeat(TWTimer *timer, void *context);
// Under the lock, called by CastStopAndDisconnect: the application side.
void _CastApplicationChannelClosing(CastChannelContext *channel);
// Under the lock, on every heartbeat tick while connected: check-in, and the
// launch limit, whose error callback the tick calls after giving back the
// lock (returned with its user data in *user; NULL when none is due).
CastApplicationCallback _CastApplicationHeartbeat(CastChannelContext *channel, void **user);
// The connection's reassembly starts over (a new connection).
void _CastChannelResetReassembly(CastChannelContext *channel);
// Connection established, lost: shared by the outbound and inbound paths.
void _CastChannelLinkRetain(CastSocketLink *link);
void _CastChannelLinkRelease(CastSocketLink *link);
void _CastChannelPin(CastChannelContext *channel);
void _CastChannelUnpin(CastChannelContext *channel);
// Thread-local: the link whose callback runs on this thread.
struct CastSocketCallbackScope {
    explicit CastSocketCallbackScope(CastSocketLink *link);
    ~CastSocketCallbackScope();
    CastSocketLink *link;
    CastSocketLink *previous;
};

// ---- For tests ----
// Ticks come only from _CastHeartbeat calls of the test (set before CastConnect).
void _CastChannelSetManualHeartbeat(CastChannelContext *channel, bool manual);
// Moves the channel's clock forward.
void _CastChannelAdvanceClock(CastChannelContext *channel, double seconds);
uint32_t _CastChannelGetNextRequestId(CastChannelContext *channel);
uint32_t _CastChannelGetTickCounter(CastChannelContext *channel);
