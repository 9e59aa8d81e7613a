// The Cast mirroring connection: configuration, the connection's thread, the
// channel and application callbacks, the OFFER and ANSWER, failures, volume
// and the audio and video switches.
#include "googlecast/MVOCastMirroringConnection.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "googlecast/CastChannelMessages.h"
#include "googlecast/CastReceiverApplications.h"
#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "socket-set/TWSocketSet.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kScreenMirroringApp = "0F5096E8";
const char *const kAudioMirroringApp = "85CDB22F";
constexpr float kMuteDecibels = -144.0f;

std::atomic<int32_t> gDefaultConnectionTimeout{20};

// Callbacks of this thread in progress per connection, so that a Destroy
// called from inside one does not wait for itself.
thread_local MVOCastMirroringConnection *tCallbackConnection = nullptr;
thread_local int32_t tCallbackDepth = 0;

// Marks a callback of the channel's threads or the timer's in progress.
class CallbackScope {
  public:
    explicit CallbackScope(MVOCastMirroringConnection *c) : c_(c), previous_(tCallbackConnection)
    {
        std::lock_guard<std::mutex> l(c->callbackMutex);
        c->callbacksInProgress++;
        if (tCallbackConnection != c) {
            previousDepth_ = tCallbackDepth;
            tCallbackDepth = 0;
        }
        tCallbackConnection = c;
        tCallbackDepth++;
    }
    ~CallbackScope()
    {
        tCallbackDepth--;
        if (previous_ != c_) {
            tCallbackConnection = previous_;
            tCallbackDepth = previousDepth_;
        }
        std::lock_guard<std::mutex> l(c_->callbackMutex);
        c_->callbacksInProgress--;
        c_->callbackCondition.notify_all();
    }

  private:
    MVOCastMirroringConnection *c_;
    MVOCastMirroringConnection *previous_;
    int32_t previousDepth_ = 0;
};

bool RandomBytes(void *bytes, size_t length)
{
    return RAND_bytes(static_cast<unsigned char *>(bytes), int(length)) == 1;
}

uint32_t Random30(bool *ok)
{
    uint32_t value = 0;
    if (!RandomBytes(&value, sizeof(value))) *ok = false;
    return value & 0x3fffffffu;
}

std::string Hex(const uint8_t *bytes, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

void Cleanse(std::string &text)
{
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// The channel, retained, or NULL.
CastChannelContext *CopyChannel(MVOCastMirroringConnection *c)
{
    std::lock_guard<std::mutex> l(c->channelMutex);
    return c->channel ? CastChannelContextRetain(c->channel) : nullptr;
}

// Tells the connection's thread to end: the send loop and the wait for the
// answer. Never waits for the thread.
void RequestStop(MVOCastMirroringConnection *c)
{
    TW_LOGI(MVMIRROR_TAG, "MVOCastMirroringConnection Stop.");
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        c->stopRequested = true;
        c->isRunning = 0;
    }
    MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateNotConnected);
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        c->sendCondition.notify_all();
        c->spareCondition.notify_all();
    }
    {
        std::lock_guard<std::mutex> l(c->connectMutex);
        c->connectCondition.notify_all();
    }
}

// Waits until the connection's thread has ended (never on that thread).
void JoinThread(MVOCastMirroringConnection *c)
{
    std::unique_lock<std::mutex> l(c->threadMutex);
    if (c->threadId == std::this_thread::get_id()) return;
    if (c->thread.joinable()) {
        std::thread t = std::move(c->thread);
        l.unlock();
        t.join();
        return;
    }
    c->threadEndedCondition.wait(l, [c] { return c->threadEnded; });
}

const char *SocketErrorName(int reason)
{
    switch (reason) {
    case 0x3001:
        return "Socket Error: kSelectError";
    case 0x3002:
        return "Socket Error: kAcceptError";
    case 0x3003:
        return "Socket Error: kRecvDisconnectError";
    case 0x3004:
        return "Socket Error: kRecvFailError";
    case 0x3005:
        return "Socket Error: kConnectError";
    case 0x3006:
        return "Socket Error: kSendError";
    case 0x3007:
        return "Socket Error: kConnectSSLError";
    default:
        return nullptr;
    }
}

// A peer's payload as a JSON object: the first non-blank byte must be '{',
// so no other property-list decoder ever reads it.
TWDictionary *DecodeJSONObject(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        i++;
    if (i >= text.size() || text[i] != '{' || text.size() > UINT32_MAX) return nullptr;
    TWData *data = TWDataWithBytes(text.data(), uint32_t(text.size()));
    TWObject *decoded = data ? TWPlistDecode(data) : nullptr;
    TWObjectRelease(data);
    if (decoded && TWObjectGetType(decoded) != kTWObjectTypeDictionary) {
        TWObjectRelease(decoded);
        return nullptr;
    }
    return decoded;
}

bool IsString(TWObject *o)
{
    return o &&
           (TWObjectGetType(o) == kTWObjectTypeString || TWObjectGetType(o) == kTWObjectTypeMutableString);
}

// A port number: an integer of 1..65535 (not a boolean, not a fraction).
bool PortFromJSON(TWObject *o, uint16_t *port)
{
    if (!o || TWObjectGetType(o) != kTWObjectTypeNumber) return false;
    uint32_t kind = TWNumberGetType(static_cast<TWNumber *>(o));
    uint64_t value;
    if (kind == kTWNumberTypeUInt32 || kind == kTWNumberTypeUInt64)
        value = TWNumberUInt64Value(o);
    else
        return false;
    if (value == 0 || value > 65535) return false;
    *port = uint16_t(value);
    return true;
}

} // namespace

// ---- settings ----

void MVOCastMirroringConnectionSetDefaultConnectionTimeout(int32_t seconds)
{
    gDefaultConnectionTimeout = seconds;
}

int32_t MVOCastMirroringConnectionGetDefaultConnectionTimeout(void)
{
    return gDefaultConnectionTimeout.load();
}

// ---- life ----

MVOCastMirroringConnection *MVOCastMirroringConnectionCreate(void)
{
    auto *c = new (std::nothrow) _MVOCastMirroringConnection;
    if (!c) return nullptr;
    bool ok = true;
    c->connectionTimeout = -1;
    gettimeofday(&c->startTime, nullptr);
    c->offerSequenceNumber = Random30(&ok);
    c->audioSsrc = Random30(&ok);
    c->videoSsrc = Random30(&ok);
    if (!ok) {
        TW_LOGE(MVMIRROR_TAG, "No random bytes for the Cast mirroring connection");
        delete c;
        return nullptr;
    }
    if (c->videoSsrc == c->audioSsrc) c->videoSsrc++;
    return c;
}

void MVOCastMirroringConnectionDestroy(MVOCastMirroringConnection *c)
{
    if (!c) return;
    MVOCastMirroringConnectionStop(c);
    // A thread that ended by itself (a failure) is waited for as well.
    if (c->threadId != std::this_thread::get_id()) JoinThread(c);
    CastChannelContext *channel;
    {
        std::lock_guard<std::mutex> l(c->channelMutex);
        channel = c->channel;
        c->channel = nullptr;
    }
    if (channel) {
        CastChannelClearOwnerCallbacks(channel);
        CastStopAndDisconnect(channel, nullptr, nullptr);
        // A callback the channel took out just before the clearing may not
        // have reached its scope yet: it ends before the connection goes.
        CastChannelWaitForOwnerCallbacks(channel);
        CastChannelContextRelease(channel);
    }
    {
        // Callbacks still running on the channel's threads or the timer's.
        std::unique_lock<std::mutex> l(c->callbackMutex);
        int32_t own = tCallbackConnection == c ? tCallbackDepth : 0;
        c->callbackCondition.wait(l, [c, own] { return c->callbacksInProgress <= own; });
    }
    TWTimer *timer;
    {
        std::lock_guard<std::mutex> l(c->timerMutex);
        timer = c->connectTimer;
        c->connectTimer = nullptr;
    }
    if (timer) TWTimerDestroy(timer); // waits for its callback, which takes timerMutex
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        CastRTPSourceStreamDestroy(c->audioStream);
        CastRTPSourceStreamDestroy(c->videoStream);
        c->audioStream = c->videoStream = nullptr;
    }
    {
        std::lock_guard<std::mutex> l(c->threadMutex);
        if (c->thread.joinable()) c->thread.detach(); // Destroy on the connection's own thread
    }
    TWObjectRelease(c->serverAddress);
    TWObjectRelease(c->aesKey); // TWData wipes nothing: the bytes are cleansed first
    TWObjectRelease(c->aesIvMask);
    delete c;
}

void MVOCastMirroringConnectionSetAddressAndPort(MVOCastMirroringConnection *c, TWString *address,
                                                 uint16_t port)
{
    if (!c) return;
    const char *text = address ? TWStringCString(address) : "";
    TW_LOGV(MVMIRROR_TAG, "Resolving %s to final IP...", TWLogFormatIP(text));
    sockaddr_in resolved{};
    resolved.sin_family = AF_INET;
    char *name = nullptr;
    if (SocketSetResolveHost(text, &name) && name) {
        TW_LOGV(MVMIRROR_TAG, "Resolved to %s..", TWLogFormatIP(name));
        inet_pton(AF_INET, name, &resolved.sin_addr);
        std::free(name);
    } else if (inet_pton(AF_INET, text, &resolved.sin_addr) != 1) {
        TW_LOGE(MVMIRROR_TAG, "Unable to resolve %s", TWLogFormatIP(text));
    }
    std::lock_guard<std::mutex> l(c->configMutex);
    c->receiverRtpAddress = resolved;
    TWObjectRetain(address);
    TWObjectRelease(c->serverAddress);
    c->serverAddress = address;
    c->port = port;
}

void MVOCastMirroringConnectionSetCallbacks(
    MVOCastMirroringConnection *c, MVOCastMirroringDidConnectCallback didConnect,
    MVOCastMirroringDidDisconnectCallback didDisconnect, MVOCastMirroringWantsPasswordCallback wantsPassword,
    MVOCastMirroringReadyForFramesCallback readyForFrames, MVOCastMirroringAlreadyInUseCallback alreadyInUse,
    MVOCastMirroringStateDidChangeCallback stateDidChange,
    MVOCastMirroringHasDisplayConstraintsCallback hasDisplayConstraints,
    MVOCastMirroringHasUpdatedVideoBufferFillCallback hasUpdatedFill, void *context)
{
    if (!c) return;
    c->didConnect = didConnect;
    c->didDisconnect = didDisconnect;
    c->wantsPassword = wantsPassword;
    c->readyForFrames = readyForFrames;
    c->alreadyInUse = alreadyInUse;
    c->stateDidChange = stateDidChange;
    c->hasDisplayConstraints = hasDisplayConstraints;
    c->hasUpdatedVideoBufferFill = hasUpdatedFill;
    c->context = context;
}

void MVOCastMirroringConnectionSetGetInterfacesCallback(MVOCastMirroringConnection *c,
                                                        TWUDPServerInterfacesCallback callback)
{
    if (c) c->getInterfaces = callback;
}

void MVOCastMirroringConnectionSetConnectionState(MVOCastMirroringConnection *c, MVNCCastMirroringState state)
{
    int32_t old = c->state.exchange(state);
    if (old != state && c->stateDidChange) c->stateDidChange(c, old, state, c->context);
}

// ---- the channel's callbacks ----

static void _MVOCastMirroringApplicationReady(CastChannelContext *channel, void *user);
static void _MVOCastMirroringApplicationError(CastChannelContext *channel, void *user);

static void LogCastSocketError(int reason)
{
    if (const char *name = SocketErrorName(reason)) TW_LOGE(MVMIRROR_TAG, "%s", name);
}

static void _MVOCastMirroringChannelReady(CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(user);
    CallbackScope scope(c);
    if (c->stopRequested) return;
    MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateChannelReady);
    CastLaunchApp(channel, c->isAudioOnly ? kAudioMirroringApp : kScreenMirroringApp,
                  _MVOCastMirroringApplicationReady, _MVOCastMirroringApplicationError, nullptr, nullptr, c);
    TW_LOGI(MVMIRROR_TAG, "Cast Mirroring Control Channel Established - Opening App");
    if (c->didConnect) c->didConnect(c, c->context);
}

// A failure seen on one of the channel's threads: the channel stays for
// Destroy, the connection's thread is told to end, and the owner hears of it.
static void FailFromChannel(MVOCastMirroringConnection *c, MVConnectionFailType type)
{
    c->keepChannelOnCleanup = 1;
    // The failure is set before the thread is woken, or it would end as if stopped.
    c->failType = type;
    RequestStop(c);
    MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateFailed);
    {
        std::lock_guard<std::mutex> l(c->connectMutex);
        c->connectCondition.notify_all();
    }
    if (c->didDisconnect) c->didDisconnect(c, type, c->context);
}

static void _MVOCastMirroringChannelDisconnect(CastChannelContext *, void *user, int reason)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(user);
    CallbackScope scope(c);
    if (c->stopRequested) return; // the owner is stopping the connection
    MVConnectionFailType type;
    const char *text;
    if (reason == 0x3003 || reason == 0x3004) {
        type = MVConnectionFailTypeDisconnectedByHost;
        text = "Disconnected by host";
    } else if (reason == 0x3005) {
        type = MVConnectionFailTypeUnableToConnect;
        text = "Unable to Connect: Firewall?";
    } else {
        type = MVConnectionFailTypeUnknown;
        text = "Unknown Error";
    }
    LogCastSocketError(reason);
    TW_LOGE(MVMIRROR_TAG, "Client mirroring connection failed (%s): %i", text, reason);
    FailFromChannel(c, type);
}

static void _MVOCastMirroringApplicationError(CastChannelContext *, void *user)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(user);
    CallbackScope scope(c);
    if (c->stopRequested) return;
    TW_LOGE(MVMIRROR_TAG,
            "Client mirroring connection failed - channel connection could not establish state.");
    FailFromChannel(c, MVConnectionFailTypeUnknown);
}

void MVOCastMirroringConnectionSetError(MVOCastMirroringConnection *c)
{
    if (!c) return;
    int32_t state = c->state.load();
    if (state == MVNCCastMirroringStateNotConnected || state == MVNCCastMirroringStateFailed) return;
    if (c->stopRequested) return;
    c->failType = MVConnectionFailTypeUnknown;
    // Called on the channel's receive thread: the channel is left to Destroy,
    // and the connection's thread ends by itself.
    c->keepChannelOnCleanup = 1;
    MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateFailed);
    RequestStop(c);
}

static std::string BuildOffer(MVOCastMirroringConnection *c)
{
    std::string key = Hex(TWDataGetBytes(c->aesKey), 16);
    std::string mask = Hex(TWDataGetBytes(c->aesIvMask), 16);
    std::string common = "\"aesIvMask\":\"" + mask + "\",\"aesKey\":\"" + key + "\"";
    std::string audio =
        "{" + common +
        ",\"bitRate\":128000,\"channels\":2,\"codecName\":\"opus\",\"index\":0,"
        "\"receiverRtcpDscp\":46,\"receiverRtcpEventLog\":true,\"rtpPayloadType\":127,"
        "\"rtpProfile\":\"cast\",\"sampleRate\":48000,\"ssrc\":" +
        std::to_string(c->audioSsrc) +
        ",\"storeTime\":400,\"targetDelay\":400,\"timeBase\":\"1/48000\",\"type\":\"audio_source\"}";
    std::string video =
        "{" + common +
        ",\"codecName\":\"h264\",\"index\":1,\"maxBitRate\":2000,\"maxFrameRate\":60,"
        "\"resolutions\":[{\"height\":720,\"width\":1280},{\"height\":1080,\"width\":1920}],"
        "\"receiverRtcpDscp\":46,\"receiverRtcpEventLog\":true,\"rtpPayloadType\":96,"
        "\"rtpProfile\":\"cast\",\"ssrc\":" +
        std::to_string(c->videoSsrc) +
        ",\"storeTime\":400,\"targetDelay\":400,\"timeBase\":\"1/90000\",\"type\":\"video_source\"}";
    std::string offer = "{\"offer\":{\"supportedStreams\":[" + audio + "," + video +
                        "]},\"type\":\"OFFER\",\"seqNum\":" + std::to_string(c->offerSequenceNumber.load()) +
                        "}";
    Cleanse(key);
    Cleanse(mask);
    Cleanse(common);
    Cleanse(audio);
    Cleanse(video);
    return offer;
}

// Fresh stream keys for this connection (never constant, kept nowhere else).
static bool MakeStreamKeys(MVOCastMirroringConnection *c)
{
    uint8_t bytes[32];
    if (!RandomBytes(bytes, sizeof(bytes))) {
        TW_LOGE(MVMIRROR_TAG, "No random bytes for the stream keys");
        return false;
    }
    TWData *key = TWDataWithBytes(bytes, 16);
    TWData *mask = TWDataWithBytes(bytes + 16, 16);
    OPENSSL_cleanse(bytes, sizeof(bytes));
    if (!key || !mask) {
        TWObjectRelease(key);
        TWObjectRelease(mask);
        return false;
    }
    std::lock_guard<std::mutex> l(c->configMutex);
    if (c->aesKey) OPENSSL_cleanse(TWDataGetBytes(c->aesKey), 16);
    if (c->aesIvMask) OPENSSL_cleanse(TWDataGetBytes(c->aesIvMask), 16);
    TWObjectRelease(c->aesKey);
    TWObjectRelease(c->aesIvMask);
    c->aesKey = key;
    c->aesIvMask = mask;
    return true;
}

static void _MVOCastMirroringApplicationReady(CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(user);
    CallbackScope scope(c);
    if (c->stopRequested) return;
    if (!MakeStreamKeys(c)) {
        MVOCastMirroringConnectionSetError(c);
        return;
    }
    TW_LOGI(MVMIRROR_TAG, "Cast Mirroring Application Launched, offering streams.");
    {
        std::lock_guard<std::mutex> l(c->configMutex);
        c->displayConstraints = mv_size{1920.0f, 1080.0f};
    }
    c->isOverscanned = 0;
    TWString *transport = CastChannelCopyApplicationTransportId(channel);
    std::string offer = BuildOffer(c);
    CastSendMessage(channel, kCastNamespaceWebRTC, offer, CastMessage::STRING,
                    transport ? TWStringCString(transport) : "", kCastSenderId, 0);
    Cleanse(offer);
    TWObjectRelease(transport);
    c->offerSequenceNumber++;
}

void _MVOCastWebRTCNamespaceHandler(const CastMessage *message, CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(user);
    CallbackScope scope(c);
    bool binary = message->payload_type() == CastMessage::BINARY;
    std::string payload = binary ? std::string() : std::string(CastMessagePayloadText(*message, false));
    std::string logged = binary ? std::string("Binary") : CastRedactPayloadForLog(payload);
    TW_LOGD(MVMIRROR_TAG, "In '%s' Source: '%s' Dest: '%s' '%s'", message->namespace_().c_str(),
            message->source_id().c_str(), message->destination_id().c_str(), logged.c_str());
    if (binary) return;

    CastChannelContextAcquireLock(channel);
    TWDictionary *json = DecodeJSONObject(payload);
    TWObject *type = json ? TWDictionaryObjectForCKey(json, "type") : nullptr;
    if (!IsString(type) || std::strcmp(TWStringCString(type), "ANSWER") != 0) {
        TWObjectRelease(json);
        CastChannelContextReleaseLock(channel);
        return;
    }
    if (c->state.load() != MVNCCastMirroringStateChannelReady || c->stopRequested) {
        // Only the answer to our OFFER is taken, once.
        TW_LOGW(MVMIRROR_TAG, "Cast mirroring connection ignored an answer it was not waiting for");
        TWObjectRelease(json);
        CastChannelContextReleaseLock(channel);
        return;
    }
    TWObject *result = TWDictionaryObjectForCKey(json, "result");
    if (!IsString(result) || std::strcmp(TWStringCString(result), "ok") != 0) {
        TW_LOGD(MVMIRROR_TAG, "Cast mirroring connection saw negative response to stream offer: %s",
                logged.c_str());
        TWObjectRelease(json);
        CastChannelContextReleaseLock(channel);
        MVOCastMirroringConnectionSetError(c);
        return;
    }
    TWObject *answer = TWDictionaryObjectForCKey(json, "answer");
    uint16_t port = 0;
    if (!answer || TWObjectGetType(answer) != kTWObjectTypeDictionary ||
        !PortFromJSON(TWDictionaryObjectForCKey(answer, "udpPort"), &port)) {
        TW_LOGE(MVMIRROR_TAG, "Cast mirroring connection saw corrupt response to stream offer: %s",
                logged.c_str());
        TWObjectRelease(json);
        CastChannelContextReleaseLock(channel);
        MVOCastMirroringConnectionSetError(c);
        return;
    }
    TWObjectRelease(json);
    CastChannelContextReleaseLock(channel);

    mv_size constraints;
    {
        std::lock_guard<std::mutex> l(c->configMutex);
        c->receiverUdpPort = port;
        c->receiverRtpAddress.sin_port = htons(port);
        constraints = c->displayConstraints;
    }
    if (c->hasDisplayConstraints) c->hasDisplayConstraints(c, constraints, c->isOverscanned, c->context);
    CastSendCommand(channel, "GET_STATUS", kCastNamespaceMedia, nullptr, message->source_id(), kCastSenderId,
                    0);
    MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateAnswered);
    std::lock_guard<std::mutex> l(c->connectMutex);
    c->answered = true;
    c->connectCondition.notify_all();
}

static void ConnectTimeoutTimerProc(TWTimer *timer, void *context)
{
    auto *c = static_cast<MVOCastMirroringConnection *>(context);
    CallbackScope scope(c);
    bool mine;
    {
        std::lock_guard<std::mutex> l(c->timerMutex);
        mine = c->connectTimer == timer;
        if (mine) c->connectTimer = nullptr;
    }
    int32_t state = c->state.load();
    bool answered;
    {
        std::lock_guard<std::mutex> l(c->connectMutex);
        answered = c->answered;
    }
    // A connection whose answer came is on its way to streaming.
    if (!c->stopRequested && !answered && state != MVNCCastMirroringStateNotConnected &&
        state != MVNCCastMirroringStateStreaming && state != MVNCCastMirroringStateFailed) {
        TW_LOGE(MVMIRROR_TAG, "Cast Mirroring: the receiver did not answer in time");
        c->failType = MVConnectionFailTypeUnableToConnect;
        MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateFailed);
        RequestStop(c);
    }
    // From inside its own callback the timer is freed without waiting.
    if (mine) TWTimerDestroy(timer);
}

// ---- the connection's thread ----

void MVOCastMirroringConnectionCleanupThread(MVOCastMirroringConnection *c)
{
    TW_LOGI(MVMIRROR_TAG, "Cast Mirroring: Left connected loop shutting down!");
    TWUDPServerShutdown(&c->udpServer);
    TW_LOGD(MVMIRROR_TAG, "Cast Mirroring: Past Socket Close!");
    // A failure reported from the channel stays the final state.
    int32_t expected = c->state.load();
    while (expected != MVNCCastMirroringStateFailed &&
           !c->state.compare_exchange_weak(expected, MVNCCastMirroringStateNotConnected)) {
    }
    if (expected != MVNCCastMirroringStateFailed && expected != MVNCCastMirroringStateNotConnected &&
        c->stateDidChange)
        c->stateDidChange(c, expected, MVNCCastMirroringStateNotConnected, c->context);
    TWTimer *timer;
    {
        std::lock_guard<std::mutex> l(c->timerMutex);
        timer = c->connectTimer;
        c->connectTimer = nullptr;
    }
    if (timer) TWTimerDestroy(timer);
    TW_LOGD(MVMIRROR_TAG, "Cast Mirroring: Finished Disconnecting");
    CastChannelContext *channel = CopyChannel(c);
    if (channel) {
        CastCloseApp(channel, 1);
        CastChannelClearOwnerCallbacks(channel);
        if (!c->keepChannelOnCleanup) {
            {
                std::lock_guard<std::mutex> l(c->channelMutex);
                if (c->channel == channel) {
                    c->channel = nullptr;
                    CastChannelContextRelease(channel); // the connection's reference
                }
            }
            CastStopAndDisconnect(channel, nullptr, nullptr);
        }
        CastChannelContextRelease(channel);
    }
    std::lock_guard<std::mutex> l(c->queueMutex);
    CastRTPSourceStreamDestroy(c->audioStream);
    CastRTPSourceStreamDestroy(c->videoStream);
    c->audioStream = c->videoStream = nullptr;
}

bool _MVOCastMirroringStartStreaming(MVOCastMirroringConnection *c)
{
    uint16_t localPort = TWUDPServerLaunch(c->udpServer, true);
    TW_LOGI(MVMIRROR_TAG, "Cast Mirroring: RTP socket local port is %u.", unsigned(localPort));
    if (!TWUDPServerIsReady(c->udpServer) || localPort == 0) {
        TW_LOGI(MVMIRROR_TAG, "Cast Mirroring: Failed to setup RTP socket.");
        MVOCastMirroringConnectionCleanupThread(c);
        return false;
    }
    // The socket is dual-stack (IPv6) unless IPv6 is missing: IPv4 receivers
    // are then reached through their IPv4-mapped address.
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    int fd = TWUDPServerGetFileDescriptor(c->udpServer);
    {
        std::lock_guard<std::mutex> l(c->configMutex);
        c->sendToMapped = getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
                          local.ss_family == AF_INET6;
        c->receiverRtpAddress6 = sockaddr_in6{};
        c->receiverRtpAddress6.sin6_family = AF_INET6;
        c->receiverRtpAddress6.sin6_port = c->receiverRtpAddress.sin_port;
        c->receiverRtpAddress6.sin6_addr.s6_addr[10] = 0xff;
        c->receiverRtpAddress6.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&c->receiverRtpAddress6.sin6_addr.s6_addr[12], &c->receiverRtpAddress.sin_addr, 4);
    }
    TWData *key, *mask;
    {
        std::lock_guard<std::mutex> l(c->configMutex);
        key = c->aesKey;
        mask = c->aesIvMask;
    }
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        c->audioStream =
            CastRTPSourceStreamCreate(c->audioSsrc, 127, key, mask, CastMirroringSendPacketCallback, c,
                                      &c->startTime, CastRTPSourceStreamGetAudioRTPTimestamp, 80);
        CastRTPSourceStreamSetPacingMicrosecondsPerByte(c->audioStream, 1.0);
        CastRTPSourceStreamSetPiecesSendCallback(c->audioStream, CastMirroringSendPacketPiecesCallback);
        c->videoStream =
            CastRTPSourceStreamCreate(c->videoSsrc, 96, key, mask, CastMirroringSendPacketCallback, c,
                                      &c->startTime, CastRTPSourceStreamGetVideoRTPTimestamp, 24);
        CastRTPSourceStreamSetPacingMicrosecondsPerByte(c->videoStream, 0.625);
        CastRTPSourceStreamSetPiecesSendCallback(c->videoStream, CastMirroringSendPacketPiecesCallback);
    }
    if (!c->audioStream || !c->videoStream) {
        TW_LOGE(MVMIRROR_TAG, "Cast Mirroring: unable to set up the streams");
        c->failType = MVConnectionFailTypeUnknown;
        MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateFailed);
        MVOCastMirroringConnectionCleanupThread(c);
        return false;
    }
    TW_LOGD(MVMIRROR_TAG, "Cast Mirroring:\tSignalled to start streaming video packets");
    if (!c->stopRequested) MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateStreaming);
    MVOCastMirroringConnectionSendPackets(c);
    return true;
}

static void ThreadEnded(MVOCastMirroringConnection *c)
{
    std::lock_guard<std::mutex> l(c->threadMutex);
    c->threadEnded = true;
    c->threadEndedCondition.notify_all();
}

static bool CreateUDPServer(MVOCastMirroringConnection *c)
{
    c->udpServer =
        TWUDPServerCreate(0, 0, kTWUDPServerOptionNonBlocking, nullptr, MVOCastMirroringReceivedUDPData, c);
    if (!c->udpServer) return false;
    TWUDPServerSetOutputBufferSize(c->udpServer, 65535, 65535);
    return true;
}

static void CastMirroringThreadProc(MVOCastMirroringConnection *c)
{
    TWThreadSetName("Cast Mirroring");
    TW_LOGI(MVMIRROR_TAG, "Cast Mirroring Thread started!");
    CastChannelContext *channel = CastCreateCastChannelContext(nullptr, nullptr);
    if (!channel) {
        c->failType = MVConnectionFailTypeUnknown;
        MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateFailed);
        MVOCastMirroringConnectionCleanupThread(c);
        ThreadEnded(c);
        return;
    }
    {
        std::lock_guard<std::mutex> l(c->channelMutex);
        c->channel = channel;
    }
    CastAddMessageHandlerCallback(channel, kCastNamespaceWebRTC, _MVOCastWebRTCNamespaceHandler, c);
    std::string host;
    uint16_t port;
    {
        std::lock_guard<std::mutex> l(c->configMutex);
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &c->receiverRtpAddress.sin_addr, text, sizeof(text));
        host = text;
        port = c->port;
    }
    MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateConnecting);
    CastConnect(channel, host.c_str(), port, _MVOCastMirroringChannelReady,
                _MVOCastMirroringChannelDisconnect, c);
    if (!CreateUDPServer(c)) {
        TW_LOGE(MVMIRROR_TAG, "Cast Mirroring: unable to create the RTP socket");
        MVOCastMirroringConnectionSetError(c);
    }
    int32_t timeout =
        c->connectionTimeoutSet ? c->connectionTimeout.load() : gDefaultConnectionTimeout.load();
    if (timeout > 0) {
        std::lock_guard<std::mutex> l(c->timerMutex);
        c->connectTimer = TWTimerCreate(c, ConnectTimeoutTimerProc, double(timeout));
        if (c->connectTimer) {
            TWTimerSetRepeats(c->connectTimer, false);
            TWTimerStart(c->connectTimer);
        }
    }
    TW_LOGI(MVMIRROR_TAG, "Cast Mirroring: Connecting...!");
    {
        std::unique_lock<std::mutex> l(c->connectMutex);
        c->connectCondition.wait(
            l, [c] { return c->answered || c->failType.load() != 0 || c->stopRequested.load(); });
    }
    if (c->failType.load() != 0) {
        TW_LOGE(MVMIRROR_TAG, "Cast Mirroring: Failed exiting thread!");
        MVOCastMirroringConnectionCleanupThread(c);
    } else if (c->stopRequested) {
        MVOCastMirroringConnectionCleanupThread(c);
    } else {
        _MVOCastMirroringStartStreaming(c);
    }
    ThreadEnded(c);
}

static bool LaunchThread(MVOCastMirroringConnection *c, void (*body)(MVOCastMirroringConnection *))
{
    JoinThread(c); // a thread that ended by itself after a failure
    std::lock_guard<std::mutex> l(c->threadMutex);
    c->threadEnded = false;
    try {
        c->thread = std::thread([c, body] { body(c); });
        c->threadId = c->thread.get_id();
    } catch (...) {
        c->threadEnded = true;
        TW_LOGE(MVMIRROR_TAG, "Unable to start the Cast Mirroring thread");
        return false;
    }
    return true;
}

static void PrepareStart(MVOCastMirroringConnection *c)
{
    c->failType = MVConnectionFailTypeNone;
    c->keepChannelOnCleanup = 0;
    c->stopRequested = false;
    {
        std::lock_guard<std::mutex> l(c->connectMutex);
        c->answered = false;
    }
    std::lock_guard<std::mutex> l(c->queueMutex);
    c->waitReason = kMVOCastWaitGoOn;
}

void MVOCastMirroringConnectionStart(MVOCastMirroringConnection *c)
{
    if (!c) return;
    int32_t state = c->state.load();
    if (state != MVNCCastMirroringStateNotConnected && state != MVNCCastMirroringStateFailed) return;
    {
        std::lock_guard<std::mutex> l(c->threadMutex);
        if (c->threadId == std::this_thread::get_id()) return;
    }
    JoinThread(c);
    {
        // A channel kept by a failure is closed before a new one is made.
        CastChannelContext *old;
        {
            std::lock_guard<std::mutex> l(c->channelMutex);
            old = c->channel;
            c->channel = nullptr;
        }
        if (old) {
            CastChannelClearOwnerCallbacks(old);
            CastStopAndDisconnect(old, nullptr, nullptr);
            CastChannelContextRelease(old);
        }
    }
    char text[INET_ADDRSTRLEN] = {0};
    uint16_t port;
    {
        std::lock_guard<std::mutex> l(c->configMutex);
        inet_ntop(AF_INET, &c->receiverRtpAddress.sin_addr, text, sizeof(text));
        port = c->port;
    }
    TW_LOGD(MVMIRROR_TAG, "MVOCastMirroringConnection Connecting to IP: %s port: %i!", TWLogFormatIP(text),
            int(port));
    MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateConnecting);
    PrepareStart(c);
    if (!LaunchThread(c, CastMirroringThreadProc)) {
        c->failType = MVConnectionFailTypeUnknown;
        MVOCastMirroringConnectionSetConnectionState(c, MVNCCastMirroringStateFailed);
    }
}

void MVOCastMirroringConnectionStop(MVOCastMirroringConnection *c)
{
    if (!c || c->state.load() == MVNCCastMirroringStateNotConnected) return;
    {
        std::lock_guard<std::mutex> l(c->threadMutex);
        if (!c->thread.joinable() && c->threadEnded) return;
    }
    RequestStop(c);
    JoinThread(c);
}

bool _MVOCastMirroringConnectionStartStreamingForTesting(MVOCastMirroringConnection *c,
                                                         const sockaddr_in *receiver, const uint8_t key[16],
                                                         const uint8_t ivMask[16])
{
    if (!c || !receiver) return false;
    {
        std::lock_guard<std::mutex> l(c->configMutex);
        c->receiverRtpAddress = *receiver;
        TWObjectRelease(c->aesKey);
        TWObjectRelease(c->aesIvMask);
        c->aesKey = TWDataWithBytes(key, 16);
        c->aesIvMask = TWDataWithBytes(ivMask, 16);
    }
    PrepareStart(c);
    c->state = MVNCCastMirroringStateAnswered;
    if (!CreateUDPServer(c)) return false;
    return LaunchThread(c, [](MVOCastMirroringConnection *connection) {
        TWThreadSetName("Cast Mirroring");
        _MVOCastMirroringStartStreaming(connection);
        ThreadEnded(connection);
    });
}

void MVOCastMirroringConnectionSetSavedPassword(MVOCastMirroringConnection *, TWString *) {}
void MVOCastMirroringConnectionSendKeepAlive(MVOCastMirroringConnection *) {}

// ---- media ----

void MVOCastMirroringConnectionSendFrame(MVOCastMirroringConnection *c, const uint8_t *data, size_t length,
                                         struct timeval captureTime, uint8_t isKeyFrame, uint8_t force)
{
    if (!c || !data || length == 0) return;
    if (!c->videoEnabled && !force) return;
    std::lock_guard<std::mutex> l(c->queueMutex);
    if (!c->videoStream) return;
    CastRTPSourceAddFrameToQueue(c->videoStream, data, length, &captureTime, isKeyFrame != 0);
    c->sendCondition.notify_all();
}

void MVOCastMirroringConnectionSendAudioFrame(MVOCastMirroringConnection *c, const uint8_t *data,
                                              size_t length, struct timeval captureTime)
{
    if (!c || !data || length == 0) return;
    std::lock_guard<std::mutex> l(c->queueMutex);
    if (!c->audioStream) return;
    CastRTPSourceAddFrameToQueue(c->audioStream, data, length, &captureTime, true);
    c->sendCondition.notify_all();
}

// ---- switches and state ----

uint8_t MVOCastMirroringConnectionGetAudioEnabled(MVOCastMirroringConnection *c)
{
    return c ? c->audioEnabled.load() : 0;
}
void MVOCastMirroringConnectionSetAudioEnabled(MVOCastMirroringConnection *c, uint8_t enabled)
{
    if (c) c->audioEnabled = enabled ? 1 : 0;
}
uint8_t MVOCastMirroringConnectionGetVideoEnabled(MVOCastMirroringConnection *c)
{
    return c ? c->videoEnabled.load() : 0;
}
uint8_t MVOCastMirroringConnectionGetIsAudioOnly(MVOCastMirroringConnection *c)
{
    return c ? c->isAudioOnly.load() : 0;
}
void MVOCastMirroringConnectionSetIsAudioOnly(MVOCastMirroringConnection *c, uint8_t audioOnly)
{
    if (c) c->isAudioOnly = audioOnly ? 1 : 0;
}

void MVOCastMirroringConnectionSetVideoEnabled(MVOCastMirroringConnection *c, uint8_t enabled)
{
    if (!c) return;
    uint8_t on = enabled ? 1 : 0;
    uint8_t was = c->videoEnabled.exchange(on);
    if (was && !on && c->state.load() == MVNCCastMirroringStateStreaming) {
        {
            std::lock_guard<std::mutex> l(c->queueMutex);
            CastRTPSourceStreamSetSenderReportCount(c->videoStream, 90);
        }
        size_t length = 0;
        const uint8_t *picture = MVOCastMirroringAudioOnlyPicture(&length);
        timeval now{};
        gettimeofday(&now, nullptr);
        MVOCastMirroringConnectionSendFrame(c, picture, length, now, 1, 1);
        MVOCastMirroringConnectionSendFrame(c, picture, length, now, 0, 1);
    }
}

MVNCCastMirroringState MVOCastMirroringConnectionGetState(MVOCastMirroringConnection *c)
{
    return c ? c->state.load() : MVNCCastMirroringStateNotConnected;
}

TWString *MVOCastMirroringConnectionGetServerAddress(MVOCastMirroringConnection *c)
{
    if (!c) return nullptr;
    std::lock_guard<std::mutex> l(c->configMutex);
    return c->serverAddress;
}

mv_size MVOCastMirroringConnectionGetDisplayConstraints(MVOCastMirroringConnection *c)
{
    if (!c) return mv_size{0, 0};
    std::lock_guard<std::mutex> l(c->configMutex);
    return c->displayConstraints;
}

uint8_t MVOCastMirroringConnectionGetIsOverscanned(MVOCastMirroringConnection *c)
{
    return c ? c->isOverscanned.load() : 0;
}

void MVOCastMirroringConnectionSetConnectionTimeout(MVOCastMirroringConnection *c, int32_t seconds)
{
    if (!c) return;
    c->connectionTimeout = seconds;
    c->connectionTimeoutSet = true;
}

double MVOCastMirroringConnectionGetVideoOutputBufferFill(MVOCastMirroringConnection *c)
{
    if (!c) return 0;
    std::lock_guard<std::mutex> l(c->queueMutex);
    return c->videoStream ? CastRTPSourceStreamGetOutputBufferFill(c->videoStream) : 0;
}

void MVOCastMirroringConnectionSetVolumeLevel(MVOCastMirroringConnection *c, float decibels)
{
    if (!c) return;
    if (c->state.load() != MVNCCastMirroringStateStreaming) {
        TW_LOGW(MVMIRROR_TAG, "Asked to Set volume level but we do not appear to be playing any");
        return;
    }
    CastChannelContext *channel = CopyChannel(c);
    if (!channel) return;
    double level = std::pow(10.0, double(decibels) / 30.0);
    TWDictionary *volume = TWDictionaryWithCapacity(2);
    TWNumber *levelNumber = TWNumberWithDoubleValue(level);
    TWNumber *muted = TWNumberWithBoolValue(decibels <= kMuteDecibels ? 1 : 0);
    TWDictionarySetObjectForKey(volume, levelNumber, TWSTR("level"));
    TWDictionarySetObjectForKey(volume, muted, TWSTR("muted"));
    TWDictionary *parameters = TWDictionaryWithCapacity(3);
    TWDictionarySetObjectForKey(parameters, volume, TWSTR("volume"));
    CastSendCommand(channel, "SET_VOLUME", kCastNamespaceReceiver, parameters, kCastReceiverId, kCastSenderId,
                    0);
    CastSendCommand(channel, "GET_STATUS", kCastNamespaceReceiver, parameters, kCastReceiverId, kCastSenderId,
                    0);
    TWObjectRelease(parameters);
    TWObjectRelease(volume);
    TWObjectRelease(levelNumber);
    TWObjectRelease(muted);
    CastChannelContextRelease(channel);
}

MVNCAudioState MVNCCastMirroringState2MVNCAudioState(MVNCCastMirroringState state)
{
    switch (state) {
    case 0:
    case 32:
    case 96:
        return state;
    case 64:
    case 65:
    case 66:
        return 32;
    default:
        return 160;
    }
}
