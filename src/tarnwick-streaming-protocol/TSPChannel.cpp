// TSPChannel: the server, client and legacy-query endpoint over TCP.
#include "tarnwick-streaming-protocol/TSPChannel.h"
#include "tarnwick-streaming-protocol/TSPChannelInternal.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick-streaming-protocol/TSPConnection.h"
#include "tarnwick-streaming-protocol/TSPConnectionInternal.h"
#include "tarnwick-streaming-protocol/TSPPairing.h"
#include "tarnwick-streaming-protocol/TSPQOSManager.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimer.h"

#define CHANNEL_TAG "TSPChannel"

namespace {

// What timers hold instead of the channel: cleared when the channel goes.
struct SelfHandle {
    std::mutex lock;
    TSPChannel *channel = nullptr;
    std::atomic<int> refs{1};
};

void HandleRelease(SelfHandle *h)
{
    if (h && h->refs.fetch_sub(1) == 1) delete h;
}

// The first handshake packet must come this long after a client connected
// or was accepted.
constexpr double kConnectTimeoutSeconds = 1.0;

int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set while a socket-set disconnect callback runs: a last release there must
// not stop the sender from its own thread.
thread_local int tInSetDisconnect = 0;

} // namespace

struct TSPChannel {
    std::atomic<int32_t> refs{1};
    int32_t role = 0;
    std::atomic<int32_t> status{kTSPChannelStatusCreated};
    int32_t transport = kTSPChannelTransportTCP;
    uint16_t port = 0;
    uint16_t chunkSize = 1472;
    bool started = false;
    std::recursive_mutex mutex; // started flag, socket set and sender pointers
    TWSocketSet *set = nullptr;
    TSPQOSManager *qos = nullptr;
    TSPConnection *connection = nullptr;
    // The connection has no lock of its own: its handshake runs on the receive
    // thread while the owner's thread may answer the PIN.
    std::mutex connectionLock;
    std::string wasmAddress, remoteHost, webSocketAddress, connectionTag;
    bool preferNewest = false;
    bool externalListener = false;
    int32_t connectionTimeout = 10000;
    TWObject *querySentinel = nullptr;
    TWTimer *connectTimer = nullptr;
    // When the connect timeout runs out (steady-clock nanoseconds), 0 while
    // it is stopped. A firing that waited for the channel's lock while the
    // timer was stopped or started again (a newer client was accepted)
    // finds it stopped or not yet run out, and leaves the newer client alone.
    std::atomic<int64_t> connectDeadline{0};
    // Tests only, under the mutex: called as the connect timeout fires.
    TSPChannelContextCallback connectTimeoutHook = nullptr;
    void *connectTimeoutHookContext = nullptr;
    TWTimer *queryTimer = nullptr;
    std::atomic<bool> queryTimerPending{false};
    TSPPacket *block = nullptr;
    int32_t encryptionType = 0;
    std::string category, authInfo;
    bool hasCategory = false, hasAuthInfo = false;
    void *context = nullptr;
    TSPChannelContextCallback contextRetain = nullptr, contextRelease = nullptr;
    TSPChannelInterfacesCallback interfaces = nullptr;
    TSPChannelStatusChangeCallback statusChange = nullptr;
    TSPChannelHasControlDataCallback hasControlData = nullptr;
    TSPChannelHasStreamDataCallback hasStreamData = nullptr;
    TSPChannelHasCommandCallback hasCommand = nullptr;
    TSPChannelSocketProblemCallback socketProblem = nullptr;
    TSPChannelEncryptionChangedCallback encryptionChanged = nullptr;
    TSPChannelGetOnscreenCodeCallback onscreenCode = nullptr;
    TSPChannelAuthenticationFailureCallback authenticationFailure = nullptr;
    SelfHandle *self = nullptr;
    // The threads inside a callback of the channel's socket sets or timers
    // (one entry per callback level); a Stop from outside them waits until
    // none is left.
    std::mutex callbackLock;
    std::condition_variable callbacksLeft;
    std::vector<std::thread::id> callbacksInFlight;
};

namespace {

// Holds a reference for the length of a callback.
struct Hold {
    explicit Hold(TSPChannel *c) : channel(c) { TSPChannelRetain(c); }
    ~Hold() { TSPChannelRelease(channel); }
    TSPChannel *channel;
};

// A callback of one of the channel's socket sets (`set`) or timers (no set)
// on this thread. It goes on only while the channel runs and, for a set's
// callback, while that set is still the channel's. Stop clears both under
// the channel's lock and then waits for the callbacks that came in before,
// so that none of them reports after Stop has returned. The channel is
// retained for the callback's length.
class CallbackScope {
  public:
    CallbackScope(TSPChannel *c, TWSocketSet *set) : channel_(c)
    {
        TSPChannelRetain(c);
        std::lock_guard<std::recursive_mutex> g(c->mutex);
        if (!c->started || (set && c->set != set)) return;
        std::lock_guard<std::mutex> l(c->callbackLock);
        c->callbacksInFlight.push_back(std::this_thread::get_id());
        entered = true;
    }
    ~CallbackScope()
    {
        if (entered) {
            // Left before the release: a last release here destroys the
            // channel, whose Stop must not find this thread still inside.
            std::lock_guard<std::mutex> l(channel_->callbackLock);
            auto &inFlight = channel_->callbacksInFlight;
            inFlight.erase(std::find(inFlight.begin(), inFlight.end(), std::this_thread::get_id()));
            channel_->callbacksLeft.notify_all();
        }
        TSPChannelRelease(channel_);
    }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
    bool entered = false;

  private:
    TSPChannel *channel_;
};

// Waits until no callback of the channel runs any more. A Stop called from
// inside a callback waits for nothing: it would wait for itself, or for
// another callback stopping the channel at the same time, which waits for it
// in turn; the Stop of the owner outside waits for both.
void WaitForCallbacks(TSPChannel *c)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> l(c->callbackLock);
    const auto &inFlight = c->callbacksInFlight;
    if (std::find(inFlight.begin(), inFlight.end(), self) != inFlight.end()) return;
    c->callbacksLeft.wait(l, [&inFlight] { return inFlight.empty(); });
}

// A reference through the self handle, unless the channel is already going.
TSPChannel *RetainThroughHandle(SelfHandle *h)
{
    std::lock_guard<std::mutex> g(h->lock);
    TSPChannel *c = h->channel;
    if (!c) return nullptr;
    int32_t n = c->refs.load();
    while (n > 0 && !c->refs.compare_exchange_weak(n, n + 1)) {
    }
    return n > 0 ? c : nullptr;
}

const char *HandshakeName(int result)
{
    switch (result) {
    case 0:
        return "Reserved";
    case 1:
        return "CHello";
    case 2:
        return "SHello";
    case 3:
        return "CMakeKey";
    case 4:
        return "SKeyMade";
    case 10:
        return "CWaitingAuth";
    case 11:
        return "SWaitingAuth";
    case 12:
        return "HasAuth";
    case 13:
        return "HasProof";
    case 14:
        return "VerifiedProof";
    case 239:
        return "ErrorChunkSize";
    case 248:
        return "ErrorUnknownPeer";
    case 249:
        return "ErrorAuthFailed";
    case 250:
        return "ErrorChangedEncryption";
    case 251:
        return "ErrorWrongSequence";
    case 252:
        return "ErrorInvalidPacket";
    case 253:
        return "ErrorBadSessionToken";
    case 254:
        return "ErrorBadKey";
    case 255:
        return "ErrorUnknown";
    default:
        return "Unknown";
    }
}

void SetStatus(TSPChannel *c, int32_t status)
{
    c->status.store(status);
    if (c->statusChange) c->statusChange(c, status, c->context);
}

uint32_t OpcodeForControlKind(int32_t kind)
{
    static const uint32_t opcodes[] = {kTSPOpcodeControl0, kTSPOpcodeControl1, kTSPOpcodeControl2};
    return kind >= 0 && kind <= 2 ? opcodes[kind] : 0;
}

uint32_t OpcodeForStreamKind(int32_t kind)
{
    static const uint32_t opcodes[] = {kTSPOpcodeStream0, kTSPOpcodeStream1, kTSPOpcodeStream2};
    return kind >= 0 && kind <= 2 ? opcodes[kind] : 0;
}

// Queues through the sender: true when it was taken with no failure report.
bool Send(TSPChannel *c, TSPPacket *packet)
{
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (!c->qos || !packet) return false;
    return TSPQOSManagerSendPacket(c->qos, packet) == 0;
}

const char *ChannelOnscreenCode(void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    return c->onscreenCode ? c->onscreenCode(c->context) : nullptr;
}

void MakeConnectionObjects(TSPChannel *c)
{
    if (!c->connection) {
        if (TSPConnectionCreate(&c->connection) != 0) return;
        TSPConnectionSetChunkSize(c->connection, c->chunkSize);
        if (c->hasAuthInfo) TSPConnectionSetEncryptionAuthInfo(c->connection, c->authInfo.c_str());
        TSPConnectionSetCallbackContext(c->connection, c);
        if (c->onscreenCode) TSPConnectionSetGetOnscreenCodeCallback(c->connection, ChannelOnscreenCode);
        TSPConnectionSetEncryptionType(c->connection, c->encryptionType);
        if (c->hasCategory) TSPConnectionSetEncryptionCategory(c->connection, c->category.c_str());
    }
    if (!c->qos) TSPQOSManagerCreate(&c->qos, c->connection);
}

void StopConnectTimer(TSPChannel *c)
{
    c->connectDeadline.store(0);
    if (c->connectTimer) TWTimerStop(c->connectTimer);
}

void ConnectTimeoutFired(TWTimer *, void *context)
{
    TSPChannel *c = RetainThroughHandle(static_cast<SelfHandle *>(context));
    if (!c) return;
    {
        CallbackScope scope(c, nullptr);
        bool expired = false;
        if (scope.entered) {
            TSPChannelContextCallback hook;
            void *hookContext;
            {
                std::lock_guard<std::recursive_mutex> g(c->mutex);
                hook = c->connectTimeoutHook;
                hookContext = c->connectTimeoutHookContext;
            }
            if (hook) hook(c, hookContext);
            // Decided under the lock under which a server accepts its next
            // client and starts the timer again for it.
            std::lock_guard<std::recursive_mutex> g(c->mutex);
            const int64_t deadline = c->connectDeadline.load();
            expired = deadline != 0 && SteadyNanoseconds() >= deadline;
            if (expired) {
                TW_LOGI(CHANNEL_TAG, "Connect timeout timer fired");
                if (c->role == kTSPChannelRoleServer && c->set)
                    SocketSetRemoveSocketFromSet(c->set, kTSPChannelTagServerClient);
            }
        }
        int32_t s = c->status.load();
        if (expired && s != kTSPChannelStatusDisconnected && s != kTSPChannelStatusFailed)
            SetStatus(c, kTSPChannelStatusFailed);
    }
    TSPChannelRelease(c);
}

void StartConnectTimer(TSPChannel *c)
{
    if (!c->connectTimer) return;
    // Set before the timer starts, so that its firing never comes before it.
    c->connectDeadline.store(SteadyNanoseconds() + int64_t(kConnectTimeoutSeconds * 1e9));
    TWTimerRestart(c->connectTimer);
}

void QueryTimerFired(TWTimer *, void *context)
{
    TSPChannel *c = RetainThroughHandle(static_cast<SelfHandle *>(context));
    if (!c) return;
    {
        CallbackScope scope(c, nullptr);
        if (scope.entered) {
            TW_LOGI(CHANNEL_TAG, "Legacy Query Timer Fired");
            c->queryTimerPending.store(false);
            TSPChannelStop(c);
        }
    }
    TSPChannelRelease(c);
}

void StartQueryTimer(TSPChannel *c)
{
    if (c->queryTimerPending.exchange(true)) return;
    if (c->queryTimer) TWTimerRestart(c->queryTimer);
}

// Both timers are made with the channel, so their pointers never change;
// each holds the self handle.
TWTimer *MakeTimer(TSPChannel *c, TWTimerCallback callback, double interval, const char *name)
{
    TWTimer *timer = TWTimerCreate(c->self, callback, interval);
    if (!timer) return nullptr;
    c->self->refs.fetch_add(1);
    TWString *text = TWStringWithCString(name, uint32_t(strlen(name)));
    TWTimerSetName(timer, text);
    TWObjectRelease(text);
    TWTimerSetRepeats(timer, false);
    return timer;
}

// Takes the set away from the sender, clears its callbacks and closes it.
void CloseSocketSet(TSPChannel *c)
{
    TWSocketSet *set = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(c->mutex);
        set = c->set;
        c->set = nullptr;
        if (c->qos) TSPQOSManagerSetSocketSet(c->qos, nullptr, 0);
        // A set ending by itself right now hands back its own reference as
        // soon as its disconnect callback has found it gone from here: keep
        // one until the close is done.
        if (set) SocketSetRetain(set);
    }
    if (!set) return;
    SocketSetSetCallbacks(set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    SocketSetSetSocketDisconnectCallback(set, nullptr);
    SocketSetSetInterfacesCallback(set, nullptr);
    SocketSetSetCanBeEmpty(set, false);
    SocketSetClose(set);
    SocketSetRelease(set);
}

void HandleCommandPacket(TSPChannel *c, TSPPacket *p)
{
    if (TSPPacketGetStreamID(p) != 0 || TSPPacketGetControlMsgCount(p) != 1) return;
    int n = TSPPacketGetControlData(p, 0, nullptr, 0);
    if (n <= 0 || !c->hasCommand) return;
    TWData *bytes = TWDataWithCapacity(uint32_t(n));
    if (!bytes) return;
    TWDataSetLength(bytes, uint32_t(n));
    if (TSPPacketGetControlData(p, 0, TWDataGetBytes(bytes), uint32_t(n)) != n) {
        TWObjectRelease(bytes);
        return;
    }
    TWObject *decoded = TWPlistDecode(bytes);
    TWObjectRelease(bytes);
    if (!decoded) return;
    if (TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
        TWObject *cmd = TWDictionaryObjectForCKey(decoded, "cmd");
        const char *text =
            cmd && TWObjectGetType(cmd) == kTWObjectTypeString ? TWStringCString(cmd) : nullptr;
        c->hasCommand(c, text, TWDictionaryObjectForCKey(decoded, "data"), c->context);
    }
    TWObjectRelease(decoded);
}

void HandleControlPacket(TSPChannel *c, TSPPacket *p, int32_t kind)
{
    if (!c->hasControlData) return;
    int count = TSPPacketGetControlMsgCount(p);
    static thread_local uint8_t item[kTSPChannelControlItemBuffer];
    for (int i = 0; i < count; i++) {
        int type = TSPPacketGetControlDataType(p, i);
        int n = TSPPacketGetControlData(p, i, item, sizeof(item));
        c->hasControlData(c, kind, TSPPacketGetStreamID(p), type, item, n < 0 ? -1 : n, c->context);
    }
}

void HandleStreamPacket(TSPChannel *c, TSPPacket *p, int32_t kind)
{
    if (!c->hasStreamData) return;
    uint64_t ts = kind == 2 ? 0 : TSPPacketGetTimestamp(p);
    bool key = kind == 1 ? TSPPacketGetIsKeyframe(p) : false;
    uint64_t index = kind == 2 ? 0 : TSPPacketGetFrameIndex(p);
    c->hasStreamData(c, kind, TSPPacketGetStreamID(p), TSPPacketGetPayload(p), TSPPacketGetPayloadSize(p), ts,
                     key, index, c->context);
}

void ClientHandshake(TSPChannel *c, TSPPacket *p)
{
    TW_LOGI(CHANNEL_TAG, "Client Received handshake");
    StopConnectTimer(c);
    TSPPacket *reply = nullptr;
    int result;
    {
        std::lock_guard<std::mutex> g(c->connectionLock);
        result = TSPConnectionProcessHandshake(c->connection, p, &reply);
    }
    TW_LOGI(CHANNEL_TAG, "TSP Client Handshake %s", HandshakeName(result));
    if (reply) {
        Send(c, reply);
        TSPPacketDestroy(&reply);
    }
    if (result == kTSPHandshakeSKeyMade) {
        TW_LOGI(CHANNEL_TAG, "TSP Client done with chunk size %i",
                int(TSPConnectionGetChunkSize(c->connection)));
        SetStatus(c, kTSPChannelStatusConnected);
    } else if (result == kTSPHandshakeCWaitingAuth || result == kTSPHandshakeErrorAuthFailed) {
        SetStatus(c, kTSPChannelStatusWaitingForPin);
    } else if (result == kTSPHandshakeErrorChangedEncryption) {
        int32_t type = TSPPacketGetPayloadSize(p) > 0 ? TSPPacketGetPayload(p)[0] : 0;
        if (c->authenticationFailure) c->authenticationFailure(c, c->context);
        if (c->encryptionChanged) c->encryptionChanged(c, type, c->context);
    }
}

void ServerHandshake(TSPChannel *c, TSPPacket *p)
{
    TW_LOGI(CHANNEL_TAG, "Server Received handshake");
    StopConnectTimer(c);
    TSPPacket *reply = nullptr;
    int result;
    {
        std::lock_guard<std::mutex> g(c->connectionLock);
        result = TSPConnectionProcessHandshake(c->connection, p, &reply);
    }
    TW_LOGI(CHANNEL_TAG, "TSP Server Handshake %s", HandshakeName(result));
    if (reply) {
        Send(c, reply);
        TSPPacketDestroy(&reply);
    }
    if (result == kTSPHandshakeErrorChangedEncryption) {
        // Tell the client which type this end wants, cut to its chunk size.
        const uint8_t *D = TSPPacketGetPayload(p);
        uint32_t S = TSPPacketGetPayloadSize(p);
        TSPPacket *answer = nullptr;
        if (TSPConnectionNewPacket(c->connection, &answer) == 0) {
            uint8_t body[2] = {uint8_t(c->encryptionType), kTSPHandshakeErrorChangedEncryption};
            TSPPacketSetOpcode(answer, kTSPOpcodeHandshake);
            if (S >= 4) {
                uint32_t size = uint32_t(D[2]) << 8 | D[3];
                if (size >= kTSPMinChunkSize && size <= kTSPMaxChunkSize) answer->chunkSize = uint16_t(size);
            }
            TSPPacketSetPayload(answer, body, sizeof(body));
            Send(c, answer);
            TSPPacketDestroy(&answer);
        }
    }
    if (result == kTSPHandshakeErrorAuthFailed || result == kTSPHandshakeSWaitingAuth) {
        SetStatus(c, kTSPChannelStatusWaitingForPin);
    } else if (result == kTSPHandshakeSKeyMade) {
        SetStatus(c, kTSPChannelStatusConnected);
        if (c->transport == kTSPChannelTransportTCP) {
            std::lock_guard<std::recursive_mutex> g(c->mutex);
            if (c->set) SocketSetSetKeepalive(c->set, true, 5, 5, 1);
        }
    }
    if (result == kTSPHandshakeErrorChunkSize || (result >= kTSPHandshakeErrorUnknownPeer && result <= 255)) {
        if (c->authenticationFailure) c->authenticationFailure(c, c->context);
    }
}

// The link cannot go on (a failed seal, a broken handshake): the peer's
// socket goes and the channel fails.
void DropLink(TSPChannel *c, bool server)
{
    {
        std::lock_guard<std::recursive_mutex> g(c->mutex);
        if (c->set)
            SocketSetRemoveSocketFromSet(c->set, server ? kTSPChannelTagServerClient : kTSPChannelTagClient);
    }
    int32_t s = c->status.load();
    if (s == kTSPChannelStatusDisconnected || s == kTSPChannelStatusFailed) return;
    if (server && c->connection) TSPConnectionUpdateEncryptionPeer(c->connection);
    SetStatus(c, kTSPChannelStatusFailed);
}

bool HandshakeDone(TSPChannel *c)
{
    std::lock_guard<std::mutex> g(c->connectionLock);
    return c->connection && TSPConnectionIsConnected(c->connection);
}

bool LinkBroken(TSPChannel *c)
{
    std::lock_guard<std::mutex> g(c->connectionLock);
    return c->connection && c->connection->failure != 0;
}

// Feeds a read to the connection and dispatches every complete packet.
void ProcessReceived(TSPChannel *c, const uint8_t *bytes, size_t length, bool server)
{
    if (!c->connection) return;
    size_t at = 0;
    while (at < length) {
        TSPPacket *p = nullptr;
        int n;
        {
            std::lock_guard<std::mutex> g(c->connectionLock);
            n = TSPConnectionProcessData(c->connection, bytes + at, length - at, &p);
        }
        if (n < 1) {
            if (server) TW_LOGE(CHANNEL_TAG, "Server Error: %i", n);
            TSPPacketDestroy(&p);
            if (n < 0 && n != kTSPReadErrorNoData) {
                DropLink(c, server);
            }
            return;
        }
        at += size_t(n);
        if (!p) continue;
        uint32_t op = TSPPacketGetOpcode(p);
        if (op != kTSPOpcodeHandshake && !HandshakeDone(c)) {
            // Only handshakes may come before the handshake ends: anything
            // else is from a peer that never paired, and ends the link.
            TW_LOGW(CHANNEL_TAG, "Opcode %u before the handshake ended, dropping the link", unsigned(op));
            TSPPacketDestroy(&p);
            DropLink(c, server);
            return;
        }
        switch (op) {
        case kTSPOpcodeReserved:
            TW_LOGI(CHANNEL_TAG,
                    server ? "Server Received reserved opcode" : "Client Received reserved opcode");
            break;
        case kTSPOpcodeHandshake:
            if (server)
                ServerHandshake(c, p);
            else
                ClientHandshake(c, p);
            if (LinkBroken(c)) {
                TSPPacketDestroy(&p);
                DropLink(c, server);
                return;
            }
            break;
        case kTSPOpcodeControl0:
            HandleControlPacket(c, p, 0);
            break;
        case kTSPOpcodeControl1:
            HandleControlPacket(c, p, 1);
            break;
        case kTSPOpcodeControl2:
            if (!server) HandleControlPacket(c, p, 2);
            break;
        case kTSPOpcodeCommand:
            HandleCommandPacket(c, p);
            break;
        case kTSPOpcodeStream0:
            HandleStreamPacket(c, p, 0);
            break;
        case kTSPOpcodeStream1:
            HandleStreamPacket(c, p, 1);
            break;
        case kTSPOpcodeStream2:
            if (!server) HandleStreamPacket(c, p, 2);
            break;
        default:
            break;
        }
        TSPPacketDestroy(&p);
    }
}

// ---- Socket-set callbacks ----

TWList *TSPChannelSocketSetGetInterfacesCallback(TWSocketSet *set, int, void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    CallbackScope scope(c, set);
    if (!scope.entered) return nullptr;
    return c->interfaces ? c->interfaces(c, c->context) : nullptr;
}

// The whole set ended by itself: it is no longer ours to close.
void ForgetSet(TSPChannel *c, TWSocketSet *set)
{
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (c->set == set) {
        c->set = nullptr;
        if (c->qos) TSPQOSManagerSetSocketSet(c->qos, nullptr, 0);
    }
}

void TSPChannelClientSocketSetConnectCallback(TWSocketSet *set, int, void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    CallbackScope scope(c, set);
    if (!scope.entered) return;
    TW_LOGI(CHANNEL_TAG, "Client Connected");
    if (!c->connection) return;
    TSPPacket *p;
    {
        std::lock_guard<std::mutex> g(c->connectionLock);
        p = TSPConnectionGetTaggedConnectPacket(c->connection, c->connectionTag.c_str());
    }
    if (!p) return;
    TW_LOGI(CHANNEL_TAG, "Sending initial client connect");
    StartConnectTimer(c);
    Send(c, p);
    TSPPacketDestroy(&p);
}

void TSPChannelClientSocketSetRecvCallback(TWSocketSet *set, int, unsigned char *bytes, size_t length,
                                           void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    CallbackScope scope(c, set);
    if (!scope.entered) return;
    ProcessReceived(c, bytes, length, false);
}

void TSPChannelClientSocketSetSendCallback(TWSocketSet *, int, int, size_t, void *) {}

void ClientEnded(TSPChannel *c, int reason)
{
    TW_LOGI(CHANNEL_TAG, "Client Disconnected: %i", reason);
    int32_t s = c->status.load();
    if (s == kTSPChannelStatusDisconnected || s == kTSPChannelStatusFailed) return;
    SetStatus(c, reason == 0 || reason == kRecvDisconnectError ? kTSPChannelStatusDisconnected
                                                               : kTSPChannelStatusFailed);
}

void TSPChannelClientSocketSetSocketDidDisconnectWithTagCallback(TWSocketSet *set, int tag, int reason,
                                                                 void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    if (tag != kTSPChannelTagClient) return;
    CallbackScope scope(c, set);
    if (!scope.entered) return;
    if (c->transport == kTSPChannelTransportTCP) CloseSocketSet(c);
    ClientEnded(c, reason);
}

void TSPChannelClientSocketSetDisconnectCallback(TWSocketSet *set, int reason, void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    tInSetDisconnect++;
    {
        CallbackScope scope(c, set);
        // Forgotten even when it reports nothing: a Stop that has not yet
        // taken the set must not close it once it is freed.
        ForgetSet(c, set);
        if (scope.entered) ClientEnded(c, reason);
    }
    tInSetDisconnect--;
}

void TSPChannelLegacyQuerySocketSetConnectCallback(TWSocketSet *set, int, void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    CallbackScope scope(c, set);
    if (!scope.entered) return;
    TW_LOGI(CHANNEL_TAG, "Legacy Query Connected");
    SetStatus(c, kTSPChannelStatusConnected);
    StartQueryTimer(c);
}

void QueryEnded(TSPChannel *c, int reason)
{
    TW_LOGI(CHANNEL_TAG, "Legacy Query Disconnected");
    int32_t s = c->status.load();
    if (s == kTSPChannelStatusDisconnected || s == kTSPChannelStatusFailed) return;
    if (reason != 0) {
        SetStatus(c, kTSPChannelStatusFailed);
        StartQueryTimer(c);
    } else {
        SetStatus(c, kTSPChannelStatusDisconnected);
    }
}

void TSPChannelLegacyQuerySocketSetSocketDidDisconnectWithTagCallback(TWSocketSet *set, int tag, int reason,
                                                                      void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    if (tag != kTSPChannelTagQuery) return;
    CallbackScope scope(c, set);
    if (!scope.entered) return;
    QueryEnded(c, reason);
}

void LegacyQuerySetDisconnect(TWSocketSet *set, int reason, void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    tInSetDisconnect++;
    {
        CallbackScope scope(c, set);
        // Forgotten even when it reports nothing: a Stop that has not yet
        // taken the set must not close it once it is freed.
        ForgetSet(c, set);
        if (scope.entered) QueryEnded(c, reason);
    }
    tInSetDisconnect--;
}

void ServerAccept(TSPChannel *c, int fd);

void TSPChannelServerSocketSetAcceptCallback(TWSocketSet *set, int, int fd, const struct sockaddr *,
                                             void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    CallbackScope scope(c, set);
    if (!scope.entered) {
        close(fd); // ours to close, like every accepted descriptor
        return;
    }
    ServerAccept(c, fd);
}

void TSPChannelServerSocketSetRecvCallback(TWSocketSet *set, int tag, unsigned char *bytes, size_t length,
                                           void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    if (tag != kTSPChannelTagServerClient) return;
    CallbackScope scope(c, set);
    if (!scope.entered) return;
    ProcessReceived(c, bytes, length, true);
}

void ServerClientGone(TSPChannel *c, int reason)
{
    TW_LOGI(CHANNEL_TAG, "Server SocketSet Client Disconnected");
    if (c->connection) TSPConnectionUpdateEncryptionPeer(c->connection);
    SetStatus(c, reason != 0 ? kTSPChannelStatusFailed : kTSPChannelStatusDisconnected);
}

void TSPChannelServerSocketSetSocketDidDisconnectWithTagCallback(TWSocketSet *set, int tag, int reason,
                                                                 void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    CallbackScope scope(c, set);
    if (!scope.entered) return;
    if (tag == kTSPChannelTagListener) {
        TW_LOGI(CHANNEL_TAG, "Server SocketSet Disconnected");
        SetStatus(c, reason != 0 ? kTSPChannelStatusFailed : kTSPChannelStatusDisconnected);
    } else if (tag == kTSPChannelTagServerClient) {
        ServerClientGone(c, reason);
        if (c->externalListener) TSPChannelStop(c);
    }
}

void TSPChannelServerSocketSetDisconnectCallback(TWSocketSet *set, int reason, void *context)
{
    TSPChannel *c = static_cast<TSPChannel *>(context);
    tInSetDisconnect++;
    {
        CallbackScope scope(c, set);
        // Forgotten even when it reports nothing: a Stop that has not yet
        // taken the set must not close it once it is freed.
        ForgetSet(c, set);
        if (scope.entered) {
            TW_LOGI(CHANNEL_TAG, "Server SocketSet Disconnected");
            int32_t s = c->status.load();
            if (s != kTSPChannelStatusDisconnected && s != kTSPChannelStatusFailed)
                SetStatus(c, reason != 0 ? kTSPChannelStatusFailed : kTSPChannelStatusDisconnected);
        }
    }
    tInSetDisconnect--;
}

TWSocketSet *NewServerSet(TSPChannel *c)
{
    TWSocketSet *set = createSocketSet();
    if (!set) return nullptr;
    SocketSetSetIdentifier(set, "TSP Server");
    SocketSetSetCanBeEmpty(set, true);
    SocketSetSetConnectTimeout(set, c->connectionTimeout);
    SocketSetSetCallbacks(set, TSPChannelServerSocketSetDisconnectCallback, nullptr,
                          TSPChannelServerSocketSetAcceptCallback, TSPChannelServerSocketSetRecvCallback,
                          nullptr, c);
    SocketSetSetSocketDisconnectCallback(set, TSPChannelServerSocketSetSocketDidDisconnectWithTagCallback);
    if (c->interfaces) SocketSetSetInterfacesCallback(set, TSPChannelSocketSetGetInterfacesCallback);
    return set;
}

void ServerAccept(TSPChannel *c, int fd)
{
    std::unique_lock<std::recursive_mutex> g(c->mutex);
    if (!c->set) {
        close(fd);
        return;
    }
    int existing = SocketSetGetFileDescriptorForTag(c->set, kTSPChannelTagServerClient);
    if (existing >= 0) {
        if (!c->preferNewest || c->status.load() == kTSPChannelStatusConnected) {
            TW_LOGI(CHANNEL_TAG, "Ignoring new client while existing client is connected");
            close(fd);
            return;
        }
        TW_LOGI(CHANNEL_TAG, "New client, prefer newest and reset");
        int old = SocketSetStealSocketFromSet(c->set, kTSPChannelTagServerClient);
        if (old == fd) {
            TW_LOGI(CHANNEL_TAG, "Same client socket file descriptor");
        } else {
            // A fresh set holds the listener again; the old connection goes.
            TWSocketSet *oldSet = c->set;
            c->set = nullptr;
            if (c->qos) TSPQOSManagerSetSocketSet(c->qos, nullptr, 0);
            int listener =
                c->externalListener ? -1 : SocketSetStealSocketFromSet(oldSet, kTSPChannelTagListener);
            SocketSetSetCallbacks(oldSet, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            SocketSetSetSocketDisconnectCallback(oldSet, nullptr);
            // Closed once the lock is let go: from outside the set's threads
            // the close joins them, and a callback of theirs that is already
            // running waits for the lock. Kept until then, as it may end by
            // itself meanwhile.
            SocketSetRetain(oldSet);
            c->set = NewServerSet(c);
            if (c->set && listener >= 0) {
                SocketSetExistingDescriptor d;
                memset(&d, 0, sizeof(d));
                d.type = kSocketTypeTCPServer;
                d.family = kSocketSetFamilyIPv4;
                d.fd = listener;
                d.tag = kTSPChannelTagListener;
                if (!SocketSetAddExistingSocketDescriptorToSet(c->set, &d)) close(listener);
            } else if (listener >= 0) {
                close(listener);
            }
            g.unlock();
            SocketSetClose(oldSet);
            SocketSetRelease(oldSet);
            TSPChannelReset(c);
            g.lock();
            if (old >= 0) close(old);
        }
    }
    if (!c->set ||
        !SocketSetAddExistingConnectedTCPSocketToSet(c->set, fd, kTSPChannelTagServerClient, false)) {
        TW_LOGE(CHANNEL_TAG, "Could not accept new client");
        close(fd);
        return;
    }
    disableSendBufferForTag(c->set, kTSPChannelTagServerClient);
    if (c->qos) TSPQOSManagerSetSocketSet(c->qos, c->set, kTSPChannelTagServerClient);
    StartConnectTimer(c);
}

void ReportSocketProblem(TSPChannel *c)
{
    if (c->socketProblem) c->socketProblem(c, c->port, c->context);
}

} // namespace

// ---- Lifetime ----

TSPChannel *TSPChannelCreate(int32_t role, uint16_t port)
{
    TSPChannel *c = new (std::nothrow) TSPChannel;
    if (!c) return nullptr;
    c->role = role;
    c->port = port;
    c->self = new (std::nothrow) SelfHandle;
    if (!c->self) {
        delete c;
        return nullptr;
    }
    c->self->channel = c;
    c->connectTimer = MakeTimer(c, ConnectTimeoutFired, kConnectTimeoutSeconds, "TSP Connect TO");
    c->queryTimer = MakeTimer(c, QueryTimerFired, 0.1, "TSP Query");
    if (!c->connectTimer || !c->queryTimer) {
        TSPChannelDestroy(c);
        return nullptr;
    }
    return c;
}

void TSPChannelRetain(TSPChannel *channel)
{
    if (channel) channel->refs.fetch_add(1);
}

void TSPChannelRelease(TSPChannel *channel)
{
    if (!channel || channel->refs.fetch_sub(1) != 1) return;
    if (tInSetDisconnect > 0) {
        // The set may be ending on the sender's own thread: finish elsewhere.
        std::thread([channel] { TSPChannelDestroy(channel); }).detach();
        return;
    }
    TSPChannelDestroy(channel);
}

void TSPChannelStopAndRelease(TSPChannel *channel)
{
    TSPChannelStop(channel);
    TSPChannelRelease(channel);
}

void TSPChannelStop(TSPChannel *channel)
{
    if (!channel) return;
    TSPChannel *c = channel;
    StopConnectTimer(c);
    {
        std::unique_lock<std::recursive_mutex> g(c->mutex);
        if (!c->started) {
            // Stopped already, perhaps right now on another thread: its
            // callbacks are over when this returns too.
            g.unlock();
            WaitForCallbacks(c);
            return;
        }
        c->started = false;
    }
    if (c->connection) TSPConnectionUpdateEncryptionPeer(c->connection);
    CloseSocketSet(c);
    // A set that ended by itself may still be reporting on its own thread
    // (the close does not wait for that), and a timer may be firing: no
    // callback comes in any more, so wait for those already inside.
    WaitForCallbacks(c);
    TSPQOSManager *qos = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(c->mutex);
        qos = c->qos;
        c->qos = nullptr;
    }
    if (qos) {
        TSPQOSManagerStop(qos);
        TSPQOSManagerDestroy(&qos);
    }
    int32_t s = c->status.load();
    if (s != kTSPChannelStatusDisconnected && s != kTSPChannelStatusFailed)
        SetStatus(c, kTSPChannelStatusDisconnected);
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (c->connection) {
        TSPConnectionSetCallbackContext(c->connection, nullptr);
        TSPConnectionDestroy(&c->connection);
    }
}

void TSPChannelDestroy(TSPChannel *channel)
{
    if (!channel) return;
    TSPChannel *c = channel;
    // A destroy that nothing released still makes the count 0 for the timers.
    c->refs.store(0);
    TSPChannelStop(c);
    {
        std::lock_guard<std::mutex> g(c->self->lock);
        c->self->channel = nullptr;
    }
    if (c->connectTimer) {
        TWTimerDestroy(c->connectTimer);
        HandleRelease(c->self);
    }
    if (c->queryTimer) {
        TWTimerDestroy(c->queryTimer);
        HandleRelease(c->self);
    }
    HandleRelease(c->self);
    TSPPacketDestroy(&c->block);
    if (c->qos) TSPQOSManagerDestroy(&c->qos);
    if (c->connection) TSPConnectionDestroy(&c->connection);
    if (c->querySentinel) TWObjectRelease(c->querySentinel);
    if (c->contextRelease) c->contextRelease(c, c->context);
    delete c;
}

// ---- Settings ----

void _TSPChannelSetConnectTimeoutHookForTesting(TSPChannel *channel, TSPChannelContextCallback hook, void *context)
{
    if (!channel) return;
    std::lock_guard<std::recursive_mutex> g(channel->mutex);
    channel->connectTimeoutHook = hook;
    channel->connectTimeoutHookContext = hook ? context : nullptr;
}

void TSPChannelSetCallbackContext(TSPChannel *channel, void *context)
{
    if (!channel) return;
    if (channel->contextRelease) channel->contextRelease(channel, channel->context);
    channel->context = context;
    if (channel->contextRetain) channel->contextRetain(channel, context);
}

void *TSPChannelGetCallbackContext(TSPChannel *channel)
{
    return channel ? channel->context : nullptr;
}

#define CHANNEL_SETTER(name, type, field)                                                                    \
    void name(TSPChannel *channel, type callback)                                                            \
    {                                                                                                        \
        if (channel) channel->field = callback;                                                              \
    }
CHANNEL_SETTER(TSPChannelSetCallbackContextRetain, TSPChannelContextCallback, contextRetain)
CHANNEL_SETTER(TSPChannelSetCallbackContextRelease, TSPChannelContextCallback, contextRelease)
CHANNEL_SETTER(TSPChannelSetInterfacesCallback, TSPChannelInterfacesCallback, interfaces)
CHANNEL_SETTER(TSPChannelSetStatusChangeCallback, TSPChannelStatusChangeCallback, statusChange)
CHANNEL_SETTER(TSPChannelSetHasControlDataCallback, TSPChannelHasControlDataCallback, hasControlData)
CHANNEL_SETTER(TSPChannelSetHasStreamDataCallback, TSPChannelHasStreamDataCallback, hasStreamData)
CHANNEL_SETTER(TSPChannelSetHasCommandCallback, TSPChannelHasCommandCallback, hasCommand)
CHANNEL_SETTER(TSPChannelSetSocketProblemCallback, TSPChannelSocketProblemCallback, socketProblem)
CHANNEL_SETTER(TSPChannelSetEncryptionChangedCallback, TSPChannelEncryptionChangedCallback, encryptionChanged)
CHANNEL_SETTER(TSPChannelSetGetOnscreenCodeCallback, TSPChannelGetOnscreenCodeCallback, onscreenCode)
CHANNEL_SETTER(TSPChannelSetAuthenticationFailureCallback, TSPChannelAuthenticationFailureCallback,
               authenticationFailure)
CHANNEL_SETTER(TSPChannelSetServerUsesExternalListenSocket, bool, externalListener)
CHANNEL_SETTER(TSPChannelSetServerPrefersNewestClient, bool, preferNewest)
CHANNEL_SETTER(TSPChannelSetConnectionTimeout, int32_t, connectionTimeout)
CHANNEL_SETTER(TSPChannelSetEncryptionType, int32_t, encryptionType)
#undef CHANNEL_SETTER

void TSPChannelSetRemoteHost(TSPChannel *channel, const char *host)
{
    if (channel) channel->remoteHost = host ? host : "";
}
const char *TSPChannelGetRemoteHost(TSPChannel *channel)
{
    return channel ? channel->remoteHost.c_str() : nullptr;
}
void TSPChannelSetWebSocketAddress(TSPChannel *channel, const char *address)
{
    if (channel) channel->webSocketAddress = address ? address : "";
}
void TSPChannelUseWASM(TSPChannel *channel, const char *address)
{
    if (!channel) return;
    channel->wasmAddress = address ? address : "";
    channel->transport = kTSPChannelTransportWASM;
}
uint16_t TSPChannelGetPort(TSPChannel *channel)
{
    return channel ? channel->port : 0;
}
int32_t TSPChannelGetRole(TSPChannel *channel)
{
    return channel ? channel->role : -1;
}
int32_t TSPChannelGetStatus(TSPChannel *channel)
{
    return channel ? channel->status.load() : -1;
}
int32_t TSPChannelGetTransportType(TSPChannel *channel)
{
    return channel ? channel->transport : -1;
}
void TSPChannelSetConnectionTag(TSPChannel *channel, const char *tag)
{
    if (channel) channel->connectionTag = tag ? tag : "";
}
const char *TSPChannelGetConnectionTag(TSPChannel *channel)
{
    return channel && channel->connection ? TSPConnectionGetTag(channel->connection) : nullptr;
}

void TSPChannelSetEncryptionCategory(TSPChannel *channel, const char *category)
{
    if (!channel) return;
    channel->hasCategory = category != nullptr;
    channel->category = category ? category : "";
}
void TSPChannelSetEncryptionAuthInfo(TSPChannel *channel, const char *pin)
{
    if (!channel) return;
    channel->hasAuthInfo = pin != nullptr;
    channel->authInfo = pin ? pin : "";
}
char *TSPChannelGetEncryptionAuthInfo(TSPChannel *channel)
{
    if (!channel || !channel->connection) return nullptr;
    const char *pin = TSPConnectionGetEncryptionAuthInfo(channel->connection);
    return pin ? strdup(pin) : nullptr;
}
TWData *TSPChannelGetEncryptionPublicKey(TSPChannel *channel)
{
    if (!channel || !channel->hasCategory) return nullptr;
    uint8_t pub[32], secret[32];
    if (TSPPairingGetIdentity(channel->category.c_str(), pub, secret) != 0) return nullptr;
    OPENSSL_cleanse(secret, sizeof(secret));
    return TWDataWithBytes(pub, sizeof(pub));
}
bool TSPChannelIsEncryptionPeerKnown(TSPChannel *channel, TWData *peerKey)
{
    if (!channel || !channel->hasCategory || !peerKey || TWDataGetLength(peerKey) != 32) return false;
    return TSPPairingIsPeerKnown(channel->category.c_str(), TWDataGetBytes(peerKey));
}
char *TSPChannelGetEncryptionPeerPublicKey(TSPChannel *channel)
{
    if (!channel || !channel->connection) return nullptr;
    const uint8_t *key = TSPConnectionGetEncryptionPeerPublic(channel->connection);
    if (!key) return nullptr;
    char *hex = static_cast<char *>(malloc(65));
    if (!hex) return nullptr;
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", key[i]);
    return hex;
}
void TSPChannelSetEncryptionPeerPublicKey(TSPChannel *, TWData *) {}
void TSPChannelSetEncryptionData(TSPChannel *, TWData *) {}
void TSPChannelUpdateEncryptionPeer(TSPChannel *channel)
{
    if (channel && channel->connection) TSPConnectionUpdateEncryptionPeer(channel->connection);
}

bool TSPChannelProcessAuth(TSPChannel *channel, const char *pin)
{
    if (!channel || !pin || !channel->connection) return false;
    Hold hold(channel);
    TSPPacket *p = nullptr;
    {
        std::lock_guard<std::mutex> g(channel->connectionLock);
        p = TSPConnectionProcessAuth(channel->connection, pin);
    }
    if (!p) {
        TW_LOGE(CHANNEL_TAG, "Failed to process Auth.");
        SetStatus(channel, kTSPChannelStatusFailed);
        return false;
    }
    TW_LOGI(CHANNEL_TAG, "Sending Pin Auth Data.");
    bool sent = Send(channel, p);
    TSPPacketDestroy(&p);
    return sent;
}

void TSPChannelSetChunkSize(TSPChannel *channel, uint32_t size)
{
    if (channel && size >= kTSPMinChunkSize && size <= kTSPMaxChunkSize) channel->chunkSize = uint16_t(size);
}

void TSPChannelSetQuerySentinel(TSPChannel *channel, TWObject *sentinel)
{
    if (!channel) return;
    if (sentinel) TWObjectRetain(sentinel);
    if (channel->querySentinel) TWObjectRelease(channel->querySentinel);
    channel->querySentinel = sentinel;
}
TWObject *TSPChannelGetQuerySentinel(TSPChannel *channel)
{
    return channel ? channel->querySentinel : nullptr;
}

void TSPChannelEnableKeepAlive(TSPChannel *channel, bool on, int idle, int interval, int count)
{
    if (!channel) return;
    std::lock_guard<std::recursive_mutex> g(channel->mutex);
    if (channel->set) SocketSetSetKeepalive(channel->set, on, idle, interval, count);
}

// ---- Start, reset, new sockets ----

void TSPChannelStart(TSPChannel *channel)
{
    if (!channel) return;
    TSPChannel *c = channel;
    Hold hold(c);
    std::unique_lock<std::recursive_mutex> g(c->mutex);
    if (c->started) return;
    c->started = true;
    MakeConnectionObjects(c);
    if (!c->connection || !c->qos) {
        g.unlock();
        SetStatus(c, kTSPChannelStatusFailed);
        return;
    }
    TW_LOGI(CHANNEL_TAG, "Channel Start Type: %i", c->transport);
    switch (c->role) {
    case kTSPChannelRoleLegacyQuery: {
        c->set = createSocketSet();
        if (!c->set) break;
        SocketSetSetCanBeEmpty(c->set, true);
        if (c->interfaces) SocketSetSetInterfacesCallback(c->set, TSPChannelSocketSetGetInterfacesCallback);
        g.unlock();
        SetStatus(c, kTSPChannelStatusConnecting);
        g.lock();
        SocketSetSetIdentifier(c->set, "TSP Legacy Query");
        SocketSetSetConnectTimeout(c->set, c->connectionTimeout);
        SocketSetSetCallbacks(c->set, LegacyQuerySetDisconnect, TSPChannelLegacyQuerySocketSetConnectCallback,
                              nullptr, nullptr, nullptr, c);
        SocketSetSetSocketDisconnectCallback(
            c->set, TSPChannelLegacyQuerySocketSetSocketDidDisconnectWithTagCallback);
        if (!SocketSetAddSocketToSet(c->set, c->remoteHost.c_str(), 0, c->port, kSocketTypeTCPClient,
                                     kTSPChannelTagQuery, false))
            ReportSocketProblem(c);
        TSPQOSManagerSetSocketSet(c->qos, c->set, kTSPChannelTagQuery);
        TSPQOSManagerStart(c->qos);
        break;
    }
    case kTSPChannelRoleClient: {
        g.unlock();
        SetStatus(c, kTSPChannelStatusConnecting);
        g.lock();
        if (c->transport == kTSPChannelTransportWASM) {
            TW_LOGE(CHANNEL_TAG, "Attempted to start a client connection via WASM without support");
            break;
        }
        if (c->transport != kTSPChannelTransportTCP) {
            TW_LOGE(CHANNEL_TAG, "Unsupported transport type for client: %i", c->transport);
            break;
        }
        c->set = createSocketSet();
        if (!c->set) break;
        SocketSetSetCanBeEmpty(c->set, true);
        if (c->interfaces) SocketSetSetInterfacesCallback(c->set, TSPChannelSocketSetGetInterfacesCallback);
        SocketSetSetIdentifier(c->set, "TSP Client");
        SocketSetSetConnectTimeout(c->set, c->connectionTimeout);
        SocketSetSetCallbacks(
            c->set, TSPChannelClientSocketSetDisconnectCallback, TSPChannelClientSocketSetConnectCallback,
            nullptr, TSPChannelClientSocketSetRecvCallback, TSPChannelClientSocketSetSendCallback, c);
        SocketSetSetSocketDisconnectCallback(c->set,
                                             TSPChannelClientSocketSetSocketDidDisconnectWithTagCallback);
        // The sender must be ready before the connect callback sends.
        TSPQOSManagerSetSocketSet(c->qos, c->set, kTSPChannelTagClient);
        TSPQOSManagerStart(c->qos);
        if (!SocketSetAddSocketToSet(c->set, c->remoteHost.c_str(), 0, c->port, kSocketTypeTCPClient,
                                     kTSPChannelTagClient, false))
            ReportSocketProblem(c);
        break;
    }
    case kTSPChannelRoleServer: {
        c->set = NewServerSet(c);
        if (!c->set) break;
        if (c->transport == kTSPChannelTransportWASM)
            TW_LOGE(CHANNEL_TAG, "Attempted to set a WASM socket without WASM support");
        else if (c->transport == kTSPChannelTransportWebSocket)
            TW_LOGE(CHANNEL_TAG, "Attempted to set a WebSocket without WebSocket support");
        else
            TSPQOSManagerSetSocketSet(c->qos, c->set, kTSPChannelTagServerClient);
        TSPQOSManagerStart(c->qos);
        if (!c->externalListener &&
            !SocketSetAddSocketToSet(c->set, nullptr, c->port, 0, kSocketTypeTCPServer,
                                     kTSPChannelTagListener, false))
            ReportSocketProblem(c);
        break;
    }
    default:
        TW_LOGE(CHANNEL_TAG, "Attempted to start a channel with an unhandled role: %i", c->role);
        break;
    }
}

void TSPChannelReset(TSPChannel *channel)
{
    if (!channel || channel->role != kTSPChannelRoleServer) return;
    TSPChannel *c = channel;
    std::lock_guard<std::recursive_mutex> g(c->mutex);
    if (c->qos) {
        TSPQOSManagerStop(c->qos);
        TSPQOSManagerDestroy(&c->qos);
    }
    if (c->connection) TSPConnectionDestroy(&c->connection);
    MakeConnectionObjects(c);
    TW_LOGI(CHANNEL_TAG, "Channel Reset Type: %i", c->transport);
    if (!c->qos) return;
    if (c->transport == kTSPChannelTransportTCP && c->set)
        TSPQOSManagerSetSocketSet(c->qos, c->set, kTSPChannelTagServerClient);
    TSPQOSManagerStart(c->qos);
}

void TSPChannelHandleNewSocket(TSPChannel *channel, int fd)
{
    if (!channel) return;
    Hold hold(channel);
    channel->transport = kTSPChannelTransportTCP;
    {
        std::lock_guard<std::recursive_mutex> g(channel->mutex);
        if (channel->set &&
            SocketSetGetFileDescriptorForTag(channel->set, kTSPChannelTagServerClient) == fd) {
            TW_LOGE(CHANNEL_TAG, "Cannot handle same new socket file descriptor more than once");
            return;
        }
    }
    ServerAccept(channel, fd);
}

void TSPChannelWaitUntilIdlingEmpty(TSPChannel *channel)
{
    if (!channel) return;
    int32_t s = channel->status.load();
    if (s == kTSPChannelStatusDisconnected || s == kTSPChannelStatusFailed) return;
    std::lock_guard<std::recursive_mutex> g(channel->mutex);
    if (!channel->set) return;
    SocketSetFlush(channel->set);
    while (channel->set && channel->qos && SocketSetIsValid(channel->set) &&
           TSPQOSManagerCountPackets(channel->qos) > 0) {
        TSPQOSManagerFlush(channel->qos);
        if (channel->set) SocketSetFlush(channel->set);
    }
}

// ---- Sending ----

bool TSPChannelSendCommand(TSPChannel *channel, TWObject *command, TWObject *data)
{
    if (!channel || !channel->connection || !command) return false;
    if (!HandshakeDone(channel)) {
        TW_LOGW(CHANNEL_TAG, "Command not sent: the handshake has not ended");
        return false;
    }
    TWDictionary *d = TWDictionaryWithCapacity(2);
    if (!d) return false;
    TWString *cmdKey = TWStringWithCString("cmd", 3);
    TWDictionarySetObjectForKey(d, command, cmdKey);
    TWObjectRelease(cmdKey);
    if (data) {
        TWString *dataKey = TWStringWithCString("data", 4);
        TWDictionarySetObjectForKey(d, data, dataKey);
        TWObjectRelease(dataKey);
    }
    TWObject *encoded = TWPlistEncode(d, kTWPlistFormatBinary);
    TWObjectRelease(d);
    if (!encoded) return false;
    bool sent = false;
    TSPPacket *p = nullptr;
    if (TSPConnectionNewPacket(channel->connection, &p) == 0) {
        TSPPacketSetOpcode(p, kTSPOpcodeCommand);
        TSPPacketSetStreamID(p, 0);
        if (TSPPacketAddControlData(p, kTSPControlDataCommand, TWDataGetBytes(encoded),
                                    TWDataGetLength(encoded)) == 0)
            sent = Send(channel, p);
        TSPPacketDestroy(&p);
    }
    TWObjectRelease(encoded);
    return sent;
}

void TSPChannelControlDataBlockBegin(TSPChannel *channel, int32_t kind, uint8_t streamID)
{
    assert(channel && !channel->block);
    if (!channel || channel->block || !channel->connection) return;
    if (TSPConnectionNewPacket(channel->connection, &channel->block) != 0) return;
    TSPPacketSetOpcode(channel->block, OpcodeForControlKind(kind));
    TSPPacketSetStreamID(channel->block, streamID);
}

void TSPChannelSetControlData(TSPChannel *channel, uint8_t itemType, const void *bytes, uint32_t length)
{
    assert(channel && channel->block);
    if (!channel || !channel->block) return;
    TSPPacketAddControlData(channel->block, itemType, bytes, length);
}

void TSPChannelControlDataBlockEnd(TSPChannel *channel)
{
    assert(channel && channel->block);
    if (!channel || !channel->block) return;
    if (HandshakeDone(channel))
        Send(channel, channel->block);
    else
        TW_LOGW(CHANNEL_TAG, "Control data not sent: the handshake has not ended");
    TSPPacketDestroy(&channel->block);
}

bool TSPChannelSendStreamData(TSPChannel *channel, int32_t kind, uint8_t streamID, const void *bytes,
                              uint32_t length, uint64_t timestamp, uint64_t frameIndex, bool keyFrame)
{
    if (!channel || !channel->connection || channel->status.load() != kTSPChannelStatusConnected)
        return false;
    TSPPacket *p = nullptr;
    if (TSPConnectionNewPacket(channel->connection, &p) != 0) return false;
    TSPPacketSetOpcode(p, OpcodeForStreamKind(kind));
    TSPPacketSetStreamID(p, streamID);
    TSPPacketSetTimestamp(p, timestamp);
    TSPPacketSetFrameIndex(p, frameIndex);
    TSPPacketSetIsKeyframe(p, keyFrame);
    bool sent = TSPPacketSetPayload(p, bytes, length) == 0 && Send(channel, p);
    TSPPacketDestroy(&p);
    return sent;
}
