#include "high-level-airplay-units/MVOMirroringConnection.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "high-level-airplay-units/PacketFormats/airplay_videopacket.h"
#include "high-level-airplay-units/MVOConnectionSupportInternal.h"
#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "pairing/AirPlayMFiSAP.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimer.h"

static const char *kTag = "MVMIRROR";

struct MVMirroringFrame {
    std::vector<uint8_t> codec;
    std::vector<uint8_t> data;
    uint64_t codecLength = 0;
    uint64_t frameLength = 0;
    mv_size source{};
    mv_size target{};
    mv_size display{};
    int32_t horizontalOffset = 0;
    int32_t verticalOffset = 0;
    MVMirroringFrame *next = nullptr;
};

namespace {

// Recycled frame records kept for the queue (no allocation per frame once
// their buffers have grown to the stream's frame sizes).
enum : int { kFramePoolLimit = 8 };

enum StreamCipher { kCipherNone, kCipherAES, kCipherChaCha, kCipherMFi };

} // namespace

struct MVOMirroringConnection {
    MVOHTTPHeaderSettings *settings = nullptr;

    // Texts and display fields, under fieldLock.
    std::mutex fieldLock;
    TWString *address = nullptr;
    TWString *password = nullptr;
    TWString *deviceId = nullptr;
    mv_size display{1280, 720};
    uint8_t overscanned = 1;
    float underscan = 0;
    uint8_t underscanManual = 0;

    std::atomic<uint16_t> port{kMVOMirroringClassicPort};
    std::atomic<bool> useSession{false};
    std::atomic<int32_t> state{kMVNCMirroringStateNotConnected};
    std::atomic<int32_t> failType{0};
    std::atomic<bool> run{false};
    std::atomic<bool> teardownOnly{false};
    std::atomic<bool> force720{false};
    std::atomic<int> timeoutSeconds{-1};
    std::atomic<uint16_t> dataPort{0};
    std::atomic<uint32_t> heartbeatClock{0};
    std::atomic<bool> codecReset{true};

    // The sender thread; threadLock guards the handle (never taken on the
    // connection's callback threads).
    std::mutex threadLock;
    std::thread thread;
    std::atomic<bool> threadAlive{false};
    std::atomic<pthread_t> threadSelf{};

    std::mutex startLock;
    std::condition_variable startCond;
    bool startSignalled = false;

    std::mutex queueLock;
    std::condition_variable queueCond;
    MVMirroringFrame *head = nullptr;
    MVMirroringFrame *tail = nullptr;
    MVMirroringFrame *pool = nullptr;
    int poolCount = 0;
    int64_t queued = 0;
    bool dropUntilKeyFrame = false;

    TWTimer *timer = nullptr;

    // The socket set and the session; sendLock keeps the set alive across a
    // send while its own teardown may run.
    std::mutex sendLock;
    std::atomic<TWSocketSet *> set{nullptr};
    std::atomic<TWAirPlayClientSession *> session{nullptr};

    // Owned by the sender thread once streaming (set up before the start
    // condition is signalled).
    StreamCipher cipher = kCipherNone;
    airplay_cipher_context cipherContext{};
    AirPlayMFiSAPCtx *mfi = nullptr;
    std::mutex keyLock; // the test accessor reads the key while streaming
    uint8_t streamKey[16] = {};
    uint8_t streamIV[16] = {};
    std::vector<uint8_t> lastCodec;
    std::vector<uint8_t> packet;

    MVOCallbackGuard<MVOMirroringConnection> callbacks;

    MVOMirroringDidConnectCallback didConnect = nullptr;
    MVOMirroringDidDisconnectCallback didDisconnect = nullptr;
    MVOMirroringWantsPasswordCallback wantsPassword = nullptr;
    MVOMirroringReadyForFramesCallback readyForFrames = nullptr;
    MVOMirroringAlreadyInUseCallback alreadyInUse = nullptr;
    MVOMirroringStateDidChangeCallback stateDidChange = nullptr;
    MVOMirroringHasDisplayConstraintsCallback hasDisplayConstraints = nullptr;
    MVOMirroringHasUpdatedVideoBufferFillCallback hasUpdatedFill = nullptr;
    MVOMirroringGetInterfacesCallback getInterfaces = nullptr;
    void *context = nullptr;
};

namespace {

using CallbackGuard = MVOCallbackGuard<MVOMirroringConnection>;

void SignalStart(MVOMirroringConnection *c)
{
    std::lock_guard<std::mutex> hold(c->startLock);
    c->startSignalled = true;
    c->startCond.notify_all();
}

// Wakes the sender thread wherever it waits (for the start or for a frame)
// so that it sees `run` off.
void WakeThread(MVOMirroringConnection *c)
{
    {
        std::lock_guard<std::mutex> hold(c->queueLock);
        c->queueCond.notify_all();
    }
    SignalStart(c);
}

uint32_t NowSeconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return uint32_t(now.tv_sec);
}

bool OnOwnThread(MVOMirroringConnection *c)
{
    return c->threadAlive && pthread_equal(c->threadSelf.load(), pthread_self());
}

bool Send(MVOMirroringConnection *c, const void *bytes, size_t length)
{
    std::lock_guard<std::mutex> hold(c->sendLock);
    TWSocketSet *set = c->set;
    if (!set) return false;
    int tag = c->useSession ? kMVOMirroringDataTag : kMVOMirroringClassicTag;
    return SocketSetSendDataToSocketWithTag(set, bytes, length, tag);
}

void SendHeartbeat(MVOMirroringConnection *c)
{
    uint8_t header[kMVMirrorHeaderSize];
    initHeader(header, kMVMirrorPacketHeartbeat, mv_size{}, mv_size{}, 0);
    Send(c, header, sizeof(header));
}

void FreeFrameList(MVMirroringFrame *frame)
{
    while (frame) {
        MVMirroringFrame *next = frame->next;
        delete frame;
        frame = next;
    }
}

// Returns a taken frame to the pool (under queueLock).
void RecycleLocked(MVOMirroringConnection *c, MVMirroringFrame *frame)
{
    if (c->poolCount >= kFramePoolLimit) {
        delete frame;
        return;
    }
    frame->next = c->pool;
    c->pool = frame;
    c->poolCount++;
}

void FillFrame(MVMirroringFrame *f, const uint8_t *codecData, uint64_t codecLength, const uint8_t *frameData,
               uint64_t frameLength, mv_size source, mv_size target, mv_size display)
{
    f->codec.assign(codecData, codecData + (codecData ? codecLength : 0));
    f->codecLength = f->codec.size();
    f->data.assign(frameData, frameData + (frameData ? frameLength : 0));
    f->frameLength = f->data.size();
    f->source = source;
    f->target = target;
    f->display = display;
    f->horizontalOffset = 0;
    f->verticalOffset = 0;
    f->next = nullptr;
}

// ---- End of the sender thread ----

// Takes the socket set from the connection and closes it; its callbacks find
// no connection from here on.
void CloseSet(MVOMirroringConnection *c)
{
    TWSocketSet *set;
    {
        std::lock_guard<std::mutex> hold(c->sendLock);
        set = c->set.exchange(nullptr);
        // Under the lock its disconnect callback needs: a set ending by
        // itself is still there and frees itself only after we let go.
        if (set) SocketSetRetain(set);
    }
    if (!set) return;
    SocketSetSetCallbackContext(set, nullptr);
    SocketSetClose(set);
    SocketSetRelease(set);
}

void CleanupThread(MVOMirroringConnection *c)
{
    TW_LOGI(kTag, "AirPlay: Left connected loop shutting down!");
    if (!c->teardownOnly) {
        TWAirPlayClientSession *session = c->session.exchange(nullptr);
        if (session) {
            TWAirPlayClientSessionClearCallbacksForContext(session, c);
            TWAirPlayClientSessionTeardownStream(session, kMVOMirroringStreamType);
            TWAirPlayClientSessionRelease(session);
        }
        CloseSet(c);
    } else if (TWAirPlayClientSession *session = c->session.load()) {
        TWAirPlayClientSessionTeardownStream(session, kMVOMirroringStreamType);
    }
    // A failure reported after a Stop on a callback thread (which does not
    // wait for this end) stays visible.
    if (c->state != kMVNCMirroringStateFailed) MVOConnectionSetState(c, kMVNCMirroringStateNotConnected);
    MVMirroringFrame *frames;
    {
        std::lock_guard<std::mutex> hold(c->queueLock);
        frames = c->head;
        c->head = c->tail = nullptr;
        c->queued = 0;
    }
    FreeFrameList(frames);
    if (c->timer) {
        TWTimerStopBlockUntilComplete(c->timer);
        TWTimerDestroy(c->timer);
        c->timer = nullptr;
    }
    c->lastCodec.clear();
    c->lastCodec.shrink_to_fit();
}

// ---- Reaching the receiver ----

TWDictionary *StreamFields()
{
    TWArray *names = TWArrayWithCapacity(5);
    for (const char *name : {"SubSu", "BePxT", "AfPxT", "BefEn", "EmEnc"}) {
        TWDictionary *entry = TWDictionaryWithCapacity(1);
        TWString *key = TWStringWithCString("name", 0);
        TWString *value = TWStringWithCString(name, 0);
        TWDictionarySetObjectForKey(entry, (TWObject *)value, (TWObject *)key);
        TWStringRelease(key);
        TWStringRelease(value);
        TWArrayAddObject(names, (TWObject *)entry);
        TWObjectRelease((TWObject *)entry);
    }
    TWDictionary *fields = TWDictionaryWithCapacity(1);
    TWString *key = TWStringWithCString("timestampInfo", 0);
    TWDictionarySetObjectForKey(fields, (TWObject *)names, (TWObject *)key);
    TWStringRelease(key);
    TWObjectRelease((TWObject *)names);
    return fields;
}

void SessionSetupDone(TWAirPlayClientSession *session, int type, uint16_t dataPort, TWDictionary *stream,
                      void *streamContext, void *context);
void SessionSetupFailed(TWAirPlayClientSession *session, int type, TWAirPlayClientSessionError error,
                        void *streamContext, void *context);

// session: the negotiated session on the session path (a join of a session
// already negotiated reports before the connection holds it).
void ReceiverReached(MVOMirroringConnection *c, TWAirPlayClientSession *session)
{
    if (c->didConnect) c->didConnect(c, c->context);
    c->heartbeatClock = NowSeconds() + 5;
    if (c->useSession) {
        if (!session) return;
        TWDictionary *fields = StreamFields();
        TWAirPlayClientSessionSetupStream(session, kMVOMirroringStreamType, kMVOMirroringTimingPort, fields,
                                          SessionSetupDone, SessionSetupFailed, c);
        TWObjectRelease((TWObject *)fields);
        return;
    }
    MVOConnectionSetState(c, kMVNCMirroringStateStreamInfoRequested);
    MVOHeaderList h;
    h.add("rmodel", "PC1,1");
    h.add("X-Apple-ProtocolVersion", "1");
    h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
    h.add("x-apple-device-id", MVOSettingText(MVOHTTPHeaderSettingsGetDeviceID(c->settings)));
    TWString *name = MVOHTTPHeaderSettingsGetDeviceName(c->settings);
    if (name && TWStringGetLength(name)) h.add("x-apple-client-name", MVOSettingText(name));
    std::lock_guard<std::mutex> hold(c->sendLock);
    if (c->set)
        HTTPSocketSetSendRequestWithMethod(c->set, "GET", "/stream.xml", "HTTP/1.1", h.get(), nullptr, 0,
                                           kMVOMirroringClassicTag);
}

// ---- Socket-set callbacks ----

const char *ReasonName(int reason)
{
    switch (reason) {
    case kSelectError:
        return "kSelectError";
    case kAcceptError:
        return "kAcceptError";
    case kRecvDisconnectError:
        return "kRecvDisconnectError";
    case kRecvFailError:
        return "kRecvFailError";
    case kConnectError:
        return "kConnectError";
    case kSendError:
        return "kSendError";
    case kConnectSSLError:
        return "kConnectSSLError";
    default:
        return nullptr;
    }
}

void SocketDisconnectCallback(TWSocketSet *set, int reason, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    bool ours;
    {
        // Forgotten even while the connection is being destroyed: the set
        // ends itself once this returns, and must not be closed again.
        std::lock_guard<std::mutex> hold(c->sendLock);
        ours = set == c->set;
        if (ours) c->set = nullptr;
    }
    if (!scope.live || !ours) return;
    if (reason == 0) return;
    if (const char *name = ReasonName(reason)) TW_LOGW(kTag, "Socket Error: %s", name);
    const char *text = nullptr;
    int32_t failType = MVOFailTypeForReason(reason, &text);
    TW_LOGW(kTag, "Client mirroring connection failed (%s): %i", text, reason);
    c->failType = failType;
    MVOConnectionSetState(c, kMVNCMirroringStateFailed);
    MVOConnectionDisconnected(c, failType);
}

void DeriveStreamKey(MVOMirroringConnection *c, TWAirPlayClientSession *session)
{
    if ((TWAirPlayClientGetSessionFlags(session) & ~0x80) == 4 || TWAirPlayClientGetIsHomeKit(session))
        return;
    std::lock_guard<std::mutex> hold(c->keyLock);
    if (TWAirPlayClientGetIsMFiSAP(session)) {
        c->mfi = TWAirPlayClientGetMFiSAP(session);
        if (c->mfi) {
            c->cipher = kCipherMFi;
            return;
        }
    }
    uint64_t id = TWAirPlayClientSessionGetConnectionIDForStream(session, kMVOMirroringStreamType);
    char keyLabel[65], ivLabel[65];
    std::snprintf(keyLabel, sizeof(keyLabel), "AirPlayStreamKey%" PRIu64, id);
    std::snprintf(ivLabel, sizeof(ivLabel), "AirPlayStreamIV%" PRIu64, id);
    uint8_t key[16], iv[16];
    TWAirPlayClientSessionDeriveKeyAndIV(session, keyLabel, ivLabel, key, iv);
    airplay_init_aes(&c->cipherContext, key, iv);
    std::memcpy(c->streamKey, key, 16);
    std::memcpy(c->streamIV, iv, 16);
    c->cipherContext.position = 0;
    c->cipher = kCipherAES;
}

void SocketConnected(TWSocketSet *, int tag, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (tag == kMVOMirroringClassicTag && !c->useSession) {
        ReceiverReached(c, nullptr);
        return;
    }
    if (tag != kMVOMirroringDataTag || !c->useSession) return;
    MVOConnectionSetState(c, kMVNCMirroringStateStreaming);
    if (TWAirPlayClientSession *session = c->session) DeriveStreamKey(c, session);
    SignalStart(c);
}

void SocketReceivedData(TWSocketSet *, int tag, unsigned char *, size_t length, void *context)
{
    if (!context) return;
    TW_LOGD(kTag, "Mirroring received %zu unexpected bytes on tag %i", length, tag);
}

void SocketReceivedRequest(TWSocketSet *, int, MVEPHTTPRequest *, void *context)
{
    if (!context) return;
    TW_LOGW(kTag, "AirPlay MirroringReceived unexpected request");
}

void ReadDisplayPlist(MVOMirroringConnection *c, const MVEPHTTPResponse *response)
{
    if (!response->body || !response->bodyLength || response->bodyLength > UINT32_MAX) return;
    TWData *body = TWDataWithBytes(response->body, uint32_t(response->bodyLength));
    TWObject *decoded = TWPlistDecode((TWObject *)body);
    TWObjectRelease((TWObject *)body);
    if (!decoded) return;
    if (TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
        auto *d = (TWDictionary *)decoded;
        TWObject *w = TWDictionaryObjectForCKey(d, "width");
        TWObject *h = TWDictionaryObjectForCKey(d, "height");
        TWObject *o = TWDictionaryObjectForCKey(d, "overscanned");
        mv_size size{};
        if (w && TWObjectGetType(w) == kTWObjectTypeNumber) size.width = float(TWNumberUInt32Value(w));
        if (h && TWObjectGetType(h) == kTWObjectTypeNumber) size.height = float(TWNumberUInt32Value(h));
        uint8_t over = 0;
        if (o && TWObjectGetType(o) == kTWObjectTypeNumber) over = TWNumberBoolValue(o) ? 1 : 0;
        if (o && TWObjectGetType(o) == kTWObjectTypeString)
            over = std::strcmp(TWStringCString((TWString *)o), "true") == 0 ? 1 : 0;
        {
            std::lock_guard<std::mutex> hold(c->fieldLock);
            c->display = size;
            c->overscanned = over;
        }
        if (c->hasDisplayConstraints) c->hasDisplayConstraints(c, size, over, c->context);
    }
    TWObjectRelease(decoded);
}

void SocketReceivedResponse(TWSocketSet *, int tag, MVEPHTTPResponse *response, void *context)
{
    if (!context || !response) return;
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (response->statusCode != 200 || tag != kMVOMirroringClassicTag) {
        TW_LOGW(kTag, "Mirroring: the receiver answered %i", response->statusCode);
        c->failType = kMVConnectionFailDisconnectedByHost;
        c->teardownOnly = true;
        MVOMirroringConnectionStop(c);
        MVOConnectionSetState(c, kMVNCMirroringStateFailed);
        if (response->statusCode == 453 && c->alreadyInUse) c->alreadyInUse(c, c->context);
        return;
    }
    int32_t state = c->state;
    if (state != kMVNCMirroringStateStreamInfoRequested && state != kMVNCMirroringStateWaitingForPassword)
        return;
    ReadDisplayPlist(c, response);
    MVOConnectionSetState(c, kMVNCMirroringStateStreamInfoReceived);
    SignalStart(c);
}

void SocketWantsPassword(TWSocketSet *, int, char *, int, bool tried, void *context)
{
    if (!context) return;
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    TW_LOGI(kTag, "Mirroring got request for password");
    MVOConnectionSetState(c, kMVNCMirroringStateWaitingForPassword);
    if (c->wantsPassword) c->wantsPassword(c, tried ? 1 : 0, c->context);
}

// ---- Session callbacks ----

void SessionNegotiated(TWAirPlayClientSession *session, TWAirPlayClientSessionError error, void *context)
{
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (error) {
        MVOConnectionDisconnected(c, kMVConnectionFailDisconnectedByHost);
        return;
    }
    ReceiverReached(c, session);
}

void SessionDidEnd(TWAirPlayClientSession *, TWAirPlayClientSessionError error, void *context)
{
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (c->failType == kMVConnectionFailDisconnectedByHost) return;
    MVOConnectionDisconnected(c, error ? kMVConnectionFailDisconnectedByHost : kMVConnectionFailNone);
}

void SessionWantsPassword(TWAirPlayClientSession *, const char *, int, int8_t retry, void *context)
{
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    TW_LOGI(kTag, "Mirroring Shared Session Got request for password");
    MVOConnectionSetState(c, kMVNCMirroringStateWaitingForPassword);
    if (c->wantsPassword) c->wantsPassword(c, retry ? 1 : 0, c->context);
}

// Stream callbacks carry the connection as their stream context (the last
// argument is the session creator's context, another user's on a join).
void SessionRecord(TWAirPlayClientSession *session, int, TWAirPlayClientSessionError error,
                   void *streamContext, void *)
{
    auto *c = static_cast<MVOMirroringConnection *>(streamContext);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    if (error) {
        TW_LOGW(kTag, "Failed to RECORD mirroring stream: 0x%08x", error);
        MVOMirroringConnectionStop(c);
        return;
    }
    TWDictionary *info = TWAirPlayClientSessionGetInfo(session);
    mv_size size{};
    uint8_t over = 1;
    MVOMirroringDisplayFromInfo(info, &size, &over);
    c->force720 =
        MVOMirroringSourceVersionFromInfo(info) > 300 && !TWAirPlayClientSessionHadAudioFirst(session);
    {
        std::lock_guard<std::mutex> hold(c->fieldLock);
        c->display = size;
        c->overscanned = over;
    }
    if (c->hasDisplayConstraints) c->hasDisplayConstraints(c, size, over, c->context);
    TWString *resolved = TWAirPlayClientSessionGetResolvedAddress(session);
    std::string host = MVOSettingText(resolved);
    if (host.empty()) {
        std::lock_guard<std::mutex> hold(c->fieldLock);
        host = MVOSettingText(c->address);
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> hold(c->sendLock);
        if (c->set)
            added = SocketSetAddSocketToSet(c->set, host.c_str(), 0, c->dataPort, kSocketTypeTCPClient,
                                            kMVOMirroringDataTag, false);
    }
    if (!added) {
        TW_LOGW(kTag, "Client mirroring connection failed (%s): %i", "Unable to Connect: Firewall?",
                kConnectError);
        c->failType = kMVConnectionFailUnableToConnect;
        MVOConnectionSetState(c, kMVNCMirroringStateFailed);
        MVOConnectionDisconnected(c, kMVConnectionFailUnableToConnect);
        return;
    }
    TWAirplaySessionSendFeedback(session);
}

void SessionSetupDone(TWAirPlayClientSession *session, int type, uint16_t dataPort, TWDictionary *,
                      void *streamContext, void *)
{
    auto *c = static_cast<MVOMirroringConnection *>(streamContext);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    c->dataPort = dataPort;
    if ((TWAirPlayClientGetSessionFlags(session) & ~0x80) == 4 || TWAirPlayClientGetIsHomeKit(session)) {
        std::lock_guard<std::mutex> hold(c->keyLock);
        c->cipher = kCipherNone;
        if (TWDictionary *cryptors = TWAirPlayClientGetCryptors(session)) {
            TWObject *object = TWDictionaryObjectForCKey(cryptors, "ds2-read");
            TWData *key = object && TWObjectGetType(object) == kTWObjectTypeData ? (TWData *)object : nullptr;
            if (key && TWDataGetLength(key) == 32) {
                airplay_init_chacha20_poly1305(&c->cipherContext, TWDataGetBytes(key));
                std::memset(c->cipherContext.nonce, 0, sizeof(c->cipherContext.nonce));
                c->cipher = kCipherChaCha;
            }
            TWObjectRelease((TWObject *)cryptors);
        }
    }
    TWAirPlayClientSessionDoRecordForStream(session, uint8_t(type), SessionRecord, c);
}

void SessionSetupFailed(TWAirPlayClientSession *, int, TWAirPlayClientSessionError error, void *streamContext,
                        void *)
{
    auto *c = static_cast<MVOMirroringConnection *>(streamContext);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    TW_LOGW(kTag, "Failed to setup mirroring stream: 0x%08x", error);
    c->teardownOnly = true;
    MVOMirroringConnectionStop(c);
    if (error == kTWAirPlayClientSessionBandwidth) {
        if (c->alreadyInUse) c->alreadyInUse(c, c->context);
        return;
    }
    c->failType = kMVConnectionFailUnableToConnect;
    MVOConnectionSetState(c, kMVNCMirroringStateFailed);
    MVOConnectionDisconnected(c, kMVConnectionFailUnableToConnect);
}

void TimeoutProc(TWTimer *, void *context)
{
    auto *c = static_cast<MVOMirroringConnection *>(context);
    CallbackGuard::Scope scope(c->callbacks);
    if (!scope.live) return;
    int32_t state = c->state;
    if (state == kMVNCMirroringStateNotConnected || state == kMVNCMirroringStateStreaming ||
        state == kMVNCMirroringStateWaitingForPassword || state == kMVNCMirroringStateFailed)
        return;
    c->failType = kMVConnectionFailUnableToConnect;
    MVOConnectionSetState(c, kMVNCMirroringStateFailed);
    MVOMirroringConnectionStop(c);
}

// ---- The sender thread ----

void ThreadProc(MVOMirroringConnection *c)
{
    pthread_setname_np(pthread_self(), "MV Mirroring");
    TWSocketSet *set = createSocketSet();
    if (!set) {
        TW_LOGE(kTag, "Mirroring could not create its socket set");
        MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
        CleanupThread(c);
        return;
    }
    SocketSetSetIdentifier(set, "MV Mirroring");
    HTTPSocketSetSetCallbacks(set, SocketDisconnectCallback, SocketConnected, nullptr, SocketReceivedData,
                              nullptr, SocketReceivedRequest, SocketReceivedResponse, SocketWantsPassword, c);
    SocketSetSetCanBeEmpty(set, true);
    TWString *address = nullptr;
    TWString *password = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->fieldLock);
        address = c->address ? TWStringRetain(c->address) : nullptr;
        password = c->password ? TWStringRetain(c->password) : nullptr;
    }
    if (password) SocketSetSetPassword(set, TWStringCString(password));
    {
        std::lock_guard<std::mutex> hold(c->sendLock);
        c->set = set;
    }
    bool failed = false;
    if (c->useSession) {
        TWAirPlayClientSession *session = nullptr;
        TWAirPlayClientSessionError error = TWAirPlayClientSessionForEndpoint(
            &session, address, kTWAirPlayClientSessionRoleClient, c->settings, 0, c->port, SessionNegotiated,
            SessionDidEnd, SessionWantsPassword, (TWObject *)password, c, true);
        if (session) {
            TWAirPlayClientSession *old = c->session.exchange(session);
            if (old) TWAirPlayClientSessionRelease(old);
        }
        if (error) {
            // Nothing will wake the wait below: report the failure now.
            TW_LOGE(kTag, "MVOMirroring APS creation failed!");
            MVOConnectionDisconnected(c, kMVConnectionFailUnknown);
            failed = true;
        }
    } else {
        bool added;
        {
            std::lock_guard<std::mutex> hold(c->sendLock);
            added =
                c->set && HTTPSocketSetAddSocketToSet(c->set, address ? TWStringCString(address) : "", 0,
                                                      c->port, kSocketTypeTCPClient, kMVOMirroringClassicTag);
        }
        if (!added) {
            TW_LOGW(kTag, "Client mirroring connection failed (%s): %i", "Unable to Connect: Firewall?",
                    kConnectError);
            c->failType = kMVConnectionFailUnableToConnect;
            MVOConnectionSetState(c, kMVNCMirroringStateFailed);
            MVOConnectionDisconnected(c, kMVConnectionFailUnableToConnect);
            failed = true;
        }
    }
    TWStringRelease(address);
    TWStringRelease(password);
    if (!failed && c->timeoutSeconds > 0) {
        c->timer = TWTimerCreate(c, TimeoutProc, double(c->timeoutSeconds.load()));
        TWTimerSetRepeats(c->timer, false);
        TWTimerStart(c->timer);
    }
    if (!failed) {
        std::unique_lock<std::mutex> hold(c->startLock);
        c->startCond.wait(hold, [c] { return c->startSignalled; });
    }
    if (failed || c->failType != 0) {
        TW_LOGW(kTag, "AirPlay: Failed exiting thread!");
        CleanupThread(c);
        return;
    }
    if (c->state != kMVNCMirroringStateNotConnected && c->run) {
        MVOConnectionSetState(c, kMVNCMirroringStateStreaming);
        MVOMirroringConnectionSendPackets(c);
        return;
    }
    CleanupThread(c);
}

void JoinThread(MVOMirroringConnection *c)
{
    std::lock_guard<std::mutex> hold(c->threadLock);
    if (c->thread.joinable()) c->thread.join();
}

} // namespace

// ---- Frames ----

MVMirroringFrame *MVMirroringFrameCreate(const uint8_t *codecData, uint64_t codecLength,
                                         const uint8_t *frameData, uint64_t frameLength, mv_size sourceSize,
                                         mv_size targetSize, mv_size displaySize)
{
    auto *frame = new (std::nothrow) MVMirroringFrame;
    if (!frame) return nullptr;
    FillFrame(frame, codecData, codecLength, frameData, frameLength, sourceSize, targetSize, displaySize);
    return frame;
}

void MVMirroringFrameDestroy(MVMirroringFrame *frame)
{
    delete frame;
}

bool MVMirroringFrameDataIsKeyFrame(const uint8_t *data, uint64_t length)
{
    uint64_t at = 0;
    while (data && length - at >= 5 && at < length) {
        uint32_t n = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
                     data[at + 3];
        at += 4;
        if (n == 0 || n > length - at) return false;
        if ((data[at] & 0x1f) == 5) return true;
        at += n;
    }
    return false;
}

// ---- Display rule ----

void MVOMirroringDisplayFromInfo(TWDictionary *info, mv_size *size, uint8_t *overscanned)
{
    *size = mv_size{1280, 720};
    *overscanned = 1;
    if (!info) return;
    TWObject *displays = TWDictionaryObjectForCKey(info, "displays");
    if (displays && TWObjectGetType(displays) == kTWObjectTypeArray) {
        auto *list = (TWArray *)displays;
        TWObject *first = TWArrayCount(list) ? TWArrayObjectAtIndex(list, 0) : nullptr;
        if (!first || TWObjectGetType(first) != kTWObjectTypeDictionary) return;
        auto *d = (TWDictionary *)first;
        TWObject *w = TWDictionaryObjectForCKey(d, "width");
        TWObject *h = TWDictionaryObjectForCKey(d, "height");
        if (w && h && TWObjectGetType(w) == kTWObjectTypeNumber && TWObjectGetType(h) == kTWObjectTypeNumber)
            *size = mv_size{float(TWNumberDoubleValue(w)), float(TWNumberDoubleValue(h))};
        TWObject *o = TWDictionaryObjectForCKey(d, "overscanned");
        if (o && TWObjectGetType(o) == kTWObjectTypeNumber) *overscanned = TWNumberBoolValue(o) ? 1 : 0;
        return;
    }
    TWObject *hdr = TWDictionaryObjectForCKey(info, "receiverHDRCapability");
    if (hdr && TWObjectGetType(hdr) == kTWObjectTypeString) {
        const char *text = TWStringCString((TWString *)hdr);
        if (std::strcmp(text, "4k60") == 0) *size = mv_size{3840, 2160};
        if (std::strcmp(text, "1080p60") == 0) *size = mv_size{1920, 1080};
    }
}

double MVOMirroringSourceVersionFromInfo(TWDictionary *info)
{
    TWObject *v = info ? TWDictionaryObjectForCKey(info, "sourceVersion") : nullptr;
    if (!v) return 150;
    if (TWObjectGetType(v) == kTWObjectTypeNumber) return TWNumberDoubleValue(v);
    if (TWObjectGetType(v) == kTWObjectTypeString)
        return std::strtod(TWStringCString((TWString *)v), nullptr);
    return 150;
}

// ---- Lifecycle and settings ----

MVOMirroringConnection *MVOMirroringConnectionCreate(MVOHTTPHeaderSettings *settings)
{
    auto *c = new (std::nothrow) MVOMirroringConnection;
    if (!c) return nullptr;
    c->settings = settings;
    c->display = mv_size{0, 0};
    c->overscanned = 0;
    return c;
}

void MVOMirroringConnectionDestroy(MVOMirroringConnection *c)
{
    if (!c) return;
    c->callbacks.close();
    MVOMirroringConnectionStop(c);
    if (!OnOwnThread(c)) JoinThread(c);
    c->callbacks.waitForOthers();
    MVOReleaseSession(c->session.exchange(nullptr), c);
    CloseSet(c);
    FreeFrameList(c->head);
    FreeFrameList(c->pool);
    TWStringRelease(c->address);
    TWStringRelease(c->password);
    TWStringRelease(c->deviceId);
    airplay_gcm_cleanup(&c->cipherContext);
    delete c;
}

void MVOMirroringConnectionSetAddressAndPort(MVOMirroringConnection *c, TWString *address, uint16_t port)
{
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->fieldLock);
        if (address) TWStringRetain(address);
        TWStringRelease(c->address);
        c->address = address;
    }
    c->port = port;
    if (port != kMVOMirroringClassicPort) c->useSession = true;
}

void MVOMirroringConnectionSetUsePairingSession(MVOMirroringConnection *c, bool use)
{
    if (!c) return;
    c->useSession = use;
    if (!use) c->port = kMVOMirroringClassicPort;
}

void MVOMirroringConnectionSetSavedPassword(MVOMirroringConnection *c, TWString *password)
{
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->fieldLock);
        if (password) TWStringRetain(password);
        TWStringRelease(c->password);
        c->password = password;
    }
    {
        std::lock_guard<std::mutex> hold(c->sendLock);
        if (c->set && password) SocketSetSetPassword(c->set, TWStringCString(password));
    }
    if (TWAirPlayClientSession *session = c->session) TWAirPlayClientSessionSetPassword(session, password);
}

void MVOMirroringConnectionSetCallbacks(MVOMirroringConnection *c, MVOMirroringDidConnectCallback didConnect,
                                        MVOMirroringDidDisconnectCallback didDisconnect,
                                        MVOMirroringWantsPasswordCallback wantsPassword,
                                        MVOMirroringReadyForFramesCallback readyForFrames,
                                        MVOMirroringAlreadyInUseCallback alreadyInUse,
                                        MVOMirroringStateDidChangeCallback stateDidChange,
                                        MVOMirroringHasDisplayConstraintsCallback hasDisplayConstraints,
                                        MVOMirroringHasUpdatedVideoBufferFillCallback hasUpdatedFill,
                                        void *context)
{
    if (!c) return;
    c->didConnect = didConnect;
    c->didDisconnect = didDisconnect;
    c->wantsPassword = wantsPassword;
    c->readyForFrames = readyForFrames;
    c->alreadyInUse = alreadyInUse;
    c->stateDidChange = stateDidChange;
    c->hasDisplayConstraints = hasDisplayConstraints;
    c->hasUpdatedFill = hasUpdatedFill;
    c->context = context;
}

void MVOMirroringConnectionSetGetInterfacesCallback(MVOMirroringConnection *c,
                                                    MVOMirroringGetInterfacesCallback callback)
{
    if (c) c->getInterfaces = callback;
}

void MVOMirroringConnectionStart(MVOMirroringConnection *c)
{
    if (!c || c->callbacks.closed()) return;
    int32_t state = c->state;
    if (state != kMVNCMirroringStateNotConnected && state != kMVNCMirroringStateFailed) return;
    // A thread left from a failure or a Stop on a callback thread ends first.
    if (c->threadAlive || c->thread.joinable()) {
        c->run = false;
        WakeThread(c);
        JoinThread(c);
    }
    // Left behind by a stream setup that failed: its session and set go now.
    MVOReleaseSession(c->session.exchange(nullptr), c);
    CloseSet(c);
    c->teardownOnly = false;
    c->failType = 0;
    c->state = kMVNCMirroringStateConnecting; // no StateDidChange for this one
    c->run = true;
    c->codecReset = true;
    c->dataPort = 0;
    {
        std::lock_guard<std::mutex> hold(c->keyLock);
        c->cipher = kCipherNone;
        c->mfi = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(c->startLock);
        c->startSignalled = false;
    }
    {
        std::lock_guard<std::mutex> hold(c->queueLock);
        c->dropUntilKeyFrame = false;
    }
    std::lock_guard<std::mutex> hold(c->threadLock);
    c->threadAlive = true;
    c->thread = std::thread([c] {
        c->threadSelf = pthread_self();
        ThreadProc(c);
        c->threadAlive = false;
    });
}

void MVOMirroringConnectionStop(MVOMirroringConnection *c)
{
    if (!c) return;
    if (!c->threadAlive && !c->thread.joinable()) return;
    c->run = false;
    MVOConnectionSetState(c, kMVNCMirroringStateNotConnected);
    c->codecReset = true;
    WakeThread(c);
    // On the sender thread, or on a thread of the socket set, session or
    // timer whose teardown the sender thread's end waits for: the thread ends
    // by itself and the next Start or Destroy joins it.
    if (OnOwnThread(c) || CallbackGuard::inCallback()) return;
    JoinThread(c);
    c->codecReset = true;
}

void MVOMirroringConnectionSetError(MVOMirroringConnection *c)
{
    if (!c) return;
    int32_t state = c->state;
    if (state == kMVNCMirroringStateNotConnected || state == kMVNCMirroringStateFailed) return;
    c->failType = kMVConnectionFailUnknown;
    MVOConnectionSetState(c, kMVNCMirroringStateFailed);
    MVOMirroringConnectionStop(c);
}

void MVOMirroringConnectionSendKeepAlive(MVOMirroringConnection *c)
{
    if (!c || c->state != kMVNCMirroringStateStreaming) return;
    SendHeartbeat(c);
    if (!c->useSession) return;
    TWAirPlayClientSession *session = c->session;
    if (session && !TWAirPlayClientSessionHasAudio(session)) TWAirplaySessionSendFeedback(session);
}

int32_t MVOMirroringConnectionGetState(MVOMirroringConnection *c)
{
    return c ? c->state.load() : 0;
}

int32_t MVOMirroringConnectionGetFailType(MVOMirroringConnection *c)
{
    return c ? c->failType.load() : 0;
}

TWString *MVOMirroringConnectionGetServerAddress(MVOMirroringConnection *c)
{
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->fieldLock);
    return c->address;
}

TWString *MVOMirroringConnectionGetResolvedServerAddress(MVOMirroringConnection *c)
{
    TWAirPlayClientSession *session = c ? c->session.load() : nullptr;
    TWString *resolved = session ? TWAirPlayClientSessionGetResolvedAddress(session) : nullptr;
    return TWStringWithCString(resolved ? TWStringCString(resolved) : "", 0);
}

mv_size MVOMirroringConnectionGetDisplayConstraints(MVOMirroringConnection *c)
{
    if (!c) return mv_size{};
    std::lock_guard<std::mutex> hold(c->fieldLock);
    return c->display;
}

uint8_t MVOMirroringConnectionGetIsOverscanned(MVOMirroringConnection *c)
{
    if (!c) return 0;
    std::lock_guard<std::mutex> hold(c->fieldLock);
    return c->overscanned;
}

void MVOMirroringConnectionSetUnderscan(MVOMirroringConnection *c, float underscan)
{
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->fieldLock);
        c->underscan = underscan;
        c->underscanManual = 1;
    }
    c->codecReset = true;
}

float MVOMirroringConnectionGetUnderscan(MVOMirroringConnection *c)
{
    if (!c) return 0;
    std::lock_guard<std::mutex> hold(c->fieldLock);
    return c->underscan;
}

uint8_t MVOMirroringConnectionUnderscanIsManual(MVOMirroringConnection *c)
{
    if (!c) return 0;
    std::lock_guard<std::mutex> hold(c->fieldLock);
    return c->underscanManual;
}

void MVOMirroringConnectionSetConnectionTimeout(MVOMirroringConnection *c, int seconds)
{
    if (c) c->timeoutSeconds = seconds;
}

void MVOMirroringConnectionSetDeviceId(MVOMirroringConnection *c, TWString *deviceId)
{
    if (!c) return;
    std::lock_guard<std::mutex> hold(c->fieldLock);
    if (deviceId) TWStringRetain(deviceId);
    TWStringRelease(c->deviceId);
    c->deviceId = deviceId;
}

TWString *MVOMirroringConnectionGetDeviceId(MVOMirroringConnection *c)
{
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->fieldLock);
    return c->deviceId;
}

// ---- Frames in, packets out ----

void MVOMirroringConnectionSendFrame(MVOMirroringConnection *c, const uint8_t *codecData,
                                     uint64_t codecLength, const uint8_t *frameData, uint64_t frameLength,
                                     int horizontalOffset, mv_size sourceSize, mv_size targetSize,
                                     mv_size displaySize, int verticalOffset)
{
    if (!c || c->state != kMVNCMirroringStateStreaming) return;
    if (!frameData || !frameLength || frameLength > UINT32_MAX - 16 - kMVMirrorHeaderSize) return;
    if (codecLength > UINT32_MAX - kMVMirrorHeaderSize) return;
    if (c->useSession && c->force720) displaySize = mv_size{1280, 720};
    bool keyFrame = MVMirroringFrameDataIsKeyFrame(frameData, frameLength);
    std::lock_guard<std::mutex> hold(c->queueLock);
    if (c->queued >= kMVOMirroringMaxQueuedFrames) c->dropUntilKeyFrame = true;
    if (c->dropUntilKeyFrame) {
        if (!keyFrame || c->queued >= kMVOMirroringMaxQueuedFrames) return;
        c->dropUntilKeyFrame = false;
    }
    MVMirroringFrame *frame = c->pool;
    if (frame) {
        c->pool = frame->next;
        c->poolCount--;
    } else {
        frame = new (std::nothrow) MVMirroringFrame;
        if (!frame) return;
    }
    FillFrame(frame, codecData, codecLength, frameData, frameLength, sourceSize, targetSize, displaySize);
    frame->horizontalOffset = horizontalOffset;
    frame->verticalOffset = verticalOffset;
    if (c->tail)
        c->tail->next = frame;
    else
        c->head = frame;
    c->tail = frame;
    c->queued++;
    c->queueCond.notify_one();
}

double MVOMirroringConnectionGetVideoOutputBufferFill(MVOMirroringConnection *c)
{
    if (!c || c->state != kMVNCMirroringStateStreaming) return 0;
    std::lock_guard<std::mutex> hold(c->queueLock);
    return double(c->queued) / 48.0;
}

TWData *MVOMirroringConnectionCreateStreamPlist(MVOMirroringConnection *)
{
    TWDictionary *d = TWDictionaryWithCapacity(6);
    auto set = [d](const char *key, TWObject *value) {
        TWString *k = TWStringWithCString(key, 0);
        TWDictionarySetObjectForKey(d, value, (TWObject *)k);
        TWStringRelease(k);
        TWObjectRelease(value);
    };
    set("latencyMs", (TWObject *)TWNumberWithUInt32Value(50));
    set("deviceID", (TWObject *)TWStringWithCString("0x60C54748E222", 0));
    set("fpsInfo", (TWObject *)TWArrayWithCStrings("SubS", "B4En", "EnDp", "IdEn", "IdDp", "EQDp", "QueF",
                                                   "Sent", nullptr));
    set("timestampInfo", (TWObject *)TWArrayWithCStrings("SubSu", "BePxT", "AfPxT", "BeFEn", "EmEnc", "QueFr",
                                                         "SndFr", nullptr));
    set("sessionId", (TWObject *)TWStringWithCString("691484636", 0));
    set("version", (TWObject *)TWStringWithCString("150.33", 0));
    TWObject *encoded = TWPlistEncode((TWObject *)d, kTWPlistFormatBinary);
    TWObjectRelease((TWObject *)d);
    return (TWData *)encoded;
}

namespace {

// One codec-data packet when the avcC differs from the last one sent.
void SendCodecDataIfChanged(MVOMirroringConnection *c, MVMirroringFrame *f, bool *codecSent)
{
    if (c->codecReset.exchange(false)) c->lastCodec.clear();
    bool changed =
        f->codecLength != 0 && (c->lastCodec.empty() || c->lastCodec.size() != f->codecLength ||
                                std::memcmp(c->lastCodec.data(), f->codec.data(), f->codecLength) != 0);
    if (!changed) {
        if (!*codecSent) TW_LOGW(kTag, "Has not set header! Invalid avcc");
        return;
    }
    c->lastCodec.assign(f->codec.begin(), f->codec.end());
    *codecSent = true;
    size_t total = kMVMirrorHeaderSize + f->codecLength;
    if (c->packet.size() < total) c->packet.resize(total);
    uint8_t *header = c->packet.data();
    initHeader(header, kMVMirrorPacketCodecData, f->source, f->target, f->display.width);
    timeval now{};
    gettimeofday(&now, nullptr);
    headerSetPresentationTime(header, &now);
    headerSetDataLength(header, uint32_t(f->codecLength));
    if (f->horizontalOffset != 0 || f->verticalOffset != 0) {
        float h = float(f->horizontalOffset), v = float(f->verticalOffset);
        std::memcpy(header + 48, &h, 4);
        std::memcpy(header + 52, &v, 4);
    }
    std::memcpy(header + kMVMirrorHeaderSize, f->codec.data(), f->codecLength);
    Send(c, header, total);
}

void SendVideo(MVOMirroringConnection *c, MVMirroringFrame *f)
{
    std::lock_guard<std::mutex> hold(c->keyLock);
    bool chacha = c->cipher == kCipherChaCha;
    uint64_t payload = f->frameLength + (chacha ? 16 : 0);
    size_t total = kMVMirrorHeaderSize + payload;
    if (c->packet.size() < total) c->packet.resize(total);
    uint8_t *header = c->packet.data();
    uint8_t *out = header + kMVMirrorHeaderSize;
    initHeader(header, kMVMirrorPacketVideo, f->source, f->target, f->display.width);
    headerSetDataLength(header, uint32_t(payload));
    timeval now{};
    gettimeofday(&now, nullptr);
    headerSetPresentationTime(header, &now);
    switch (c->cipher) {
    case kCipherMFi:
        if (!c->mfi ||
            AirPlayMFiSAPCtxEncrypt(c->mfi, f->data.data(), f->frameLength, out) != f->frameLength) {
            TW_LOGE(kTag, "Mirroring: a frame failed to encrypt; not sent");
            return;
        }
        break;
    case kCipherAES:
        if (airplay_decrypt(&c->cipherContext, f->data.data(), f->frameLength, out) != 0) {
            TW_LOGE(kTag, "Mirroring: a frame failed to encrypt; not sent");
            return;
        }
        break;
    case kCipherChaCha: {
        int length = 0;
        if (airplay_encrypt_chacha20_poly1305_append_aad(&c->cipherContext, header, kMVMirrorHeaderSize,
                                                         f->data.data(), f->frameLength, out, &length) != 0) {
            // The header announces the sealed length: send neither.
            TW_LOGE(kTag, "Mirroring: a frame failed to encrypt; not sent");
            return;
        }
        for (uint8_t &byte : c->cipherContext.nonce)
            if (++byte != 0) break;
        break;
    }
    case kCipherNone:
        std::memcpy(out, f->data.data(), f->frameLength);
        break;
    }
    Send(c, header, total);
}

} // namespace

void MVOMirroringConnectionSendPackets(MVOMirroringConnection *c)
{
    if (!c) return;
    TW_LOGI(kTag, c->useSession ? "Mirroring V2 starting data packets" : "Sending Plist");
    if (!c->useSession) {
        MVOHeaderList h;
        h.add("Content-Type", "application/octet-stream");
        h.add("User-Agent", MVOSettingText(MVOHTTPHeaderSettingsGetUserAgent(c->settings)));
        h.add("x-apple-device-id", MVOSettingText(MVOHTTPHeaderSettingsGetDeviceID(c->settings)));
        h.add("x-apple-client-name", MVOSettingText(MVOHTTPHeaderSettingsGetDeviceName(c->settings)));
        TWData *body = MVOMirroringConnectionCreateStreamPlist(c);
        {
            std::lock_guard<std::mutex> hold(c->sendLock);
            if (c->set && body)
                HTTPSocketSetSendRequestWithMethod(c->set, "POST", "/stream", "HTTP/1.1", h.get(),
                                                   TWDataGetBytes(body), TWDataGetLength(body),
                                                   kMVOMirroringClassicTag);
        }
        TWObjectRelease((TWObject *)body);
    }
    if (c->readyForFrames) c->readyForFrames(c, c->context);
    bool codecSent = false;
    while (c->run) {
        MVMirroringFrame *frame;
        {
            // Stop clears the flag before it notifies under this lock: waiting on
            // "a frame or the flag off" cannot miss it.
            std::unique_lock<std::mutex> hold(c->queueLock);
            c->queueCond.wait(hold, [c] { return c->head != nullptr || !c->run; });
            frame = c->head;
            if (!frame) continue;
            c->head = frame->next;
            if (!c->head) c->tail = nullptr;
            c->queued--;
        }
        if (c->hasUpdatedFill) c->hasUpdatedFill(c, c->context);
        if (c->run) {
            SendCodecDataIfChanged(c, frame, &codecSent);
            SendVideo(c, frame);
            uint32_t now = NowSeconds();
            if (int64_t(now) - int64_t(c->heartbeatClock.load()) >= 2) {
                SendHeartbeat(c);
                c->heartbeatClock = now;
            }
        }
        std::lock_guard<std::mutex> hold(c->queueLock);
        RecycleLocked(c, frame);
    }
    CleanupThread(c);
}

int MVOMirroringConnectionCopyStreamKeyForTesting(MVOMirroringConnection *c, uint8_t key[32], uint8_t iv[16])
{
    if (!c) return 0;
    std::lock_guard<std::mutex> hold(c->keyLock);
    if (c->cipher == kCipherAES) {
        std::memcpy(key, c->streamKey, 16);
        std::memcpy(iv, c->streamIV, 16);
        return 1;
    }
    if (c->cipher == kCipherChaCha) {
        std::memcpy(key, c->cipherContext.chachaKey, 32);
        return 2;
    }
    return 0;
}
