// The media connection: its record, the hub's set-up calls, the socket-set
// callbacks, the connection and v2 state machines and the pairing path.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "high-level-airplay-units/MVOAirPlayMediaConnectionInternal.h"
#include "pairing/AirPlayPairingInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"

namespace {

const char *Text(TWString *string)
{
    return string ? TWStringCString(string) : "";
}

void ReleaseString(TWString *&string)
{
    if (string) TWStringRelease(string);
    string = nullptr;
}

void FreeRecord(void *record)
{
    auto *c = static_cast<MVOAirPlayMediaConnection *>(record);
    for (int i = 0; i < 2; i++) {
        AirPlayPinPairingContextDestroy(c->pinPairing[i]);
        AirPlayPairingContextDestroy(c->pairing[i]);
    }
    ReleaseString(c->address);
    ReleaseString(c->resolvedAddress);
    ReleaseString(c->savedPassword);
    ReleaseString(c->sessionID);
    ReleaseString(c->playUUID);
    ReleaseString(c->mediaURL);
    ReleaseString(c->photoContentType);
    if (c->photoData) TWObjectRelease(c->photoData);
    delete c;
}

// The connections that callbacks may enter. Never destroyed: a pooled
// socket-set worker can still come to a connection while the process runs
// its exit handlers.
MVOLiveRecords &Records()
{
    static MVOLiveRecords &records = *new MVOLiveRecords(FreeRecord);
    return records;
}

} // namespace

// ---- Lock and queued work ----

MVOMediaScope::MVOMediaScope(MVOAirPlayMediaConnection *connection) : c(connection)
{
    c->lock.lock();
    c->lockDepth++;
}

MVOMediaScope::~MVOMediaScope()
{
    std::vector<std::function<void()>> work;
    if (--c->lockDepth == 0) work.swap(c->deferred);
    c->lock.unlock();
    for (auto &item : work)
        item();
}

MVOMediaCallbackScope::MVOMediaCallbackScope(MVOAirPlayMediaConnection *connection)
    : inside_(Records(), connection)
{
    if (inside_.entered) locked_.emplace(connection);
}

void MVOMediaDefer(MVOAirPlayMediaConnection *c, std::function<void()> work)
{
    c->deferred.push_back(std::move(work));
}

void MVOMediaNotify(MVOAirPlayMediaConnection *c, std::function<void()> callback)
{
    if (c->destroying) return;
    uint32_t generation = c->generation.load();
    c->deferred.push_back([c, generation, callback = std::move(callback)] {
        if (c->destroying || c->generation.load() != generation) return;
        std::lock_guard<std::recursive_mutex> guard(c->callbackLock);
        if (c->destroying || c->generation.load() != generation) return;
        callback();
    });
}

int MVOMediaTagIndex(int tag)
{
    return tag == kMVOMediaRequestTag ? 0 : 1;
}

// ---- States ----

const char *MVOAirPlayMediaStateToString(MVNCMediaState state)
{
    switch (state) {
    case 0:
        return "MVNCMediaStateNotConnected";
    case 32:
        return "MVNCMediaStateConnecting";
    case 66:
        return "MVNCMediaStateWaitingOnServerInfo";
    case 96:
        return "MVNCMediaStateReadyToPlay";
    case 128:
        return "MVNCMediaStateWaitingOnPassword";
    case 192:
        return "MVNCMediaStateConnectionFailed";
    case 208:
        return "MVNCMediaStateReconnecting";
    case 224:
        return "MVNCMediaStateKeepingAlive";
    default:
        return "Unknown State";
    }
}

const char *MVOAirPlayMediaV2StateToString(MVNCMediaV2State state)
{
    switch (state) {
    case 0:
        return "MVNCMediaV2StateNotConnected";
    case 32:
        return "MVNCMediaV2StateConnecting";
    case 64:
        return "MVNCMediaV2StateConnectedWaitingOnPairSetup";
    case 65:
        return "MVNCMediaV2StateConnectedWaitingOnPairVerify";
    case 66:
        return "MVNCMediaV2StateConnectedWaitingOnServerInfo";
    case 69:
        return "MVNCMediaV2StateConnectedWaitingOnPairPinStart";
    case 70:
        return "MVNCMediaV2StateConnectedWaitingOnPairPinSetup";
    case 71:
        return "MVNCMediaV2StateConnectedWaitingOnPairVerify2";
    case 96:
        return "MVNCMediaV2StateConnectedReadyToPlay";
    case 128:
        return "MVNCMediaV2StateWaitingOnPassword";
    case 192:
        return "MVNCMediaV2StateConnectionFailed";
    case 208:
        return "MVNCMediaV2StateReconnecting";
    case 224:
        return "MVNCMediaV2StateConnectedKeepingAlive";
    default:
        return "Unknown State";
    }
}

MVNCMediaState MVOAirPlayMediaV2StateShownState(MVNCMediaV2State state)
{
    switch (state) {
    case 64:
    case 65:
    case 66:
    case 69:
    case 70:
        return kMVNCMediaStateWaitingOnServerInfo;
    default:
        return state;
    }
}

void MVOAirPlayMediaConnectionSetConnectionState(MVOAirPlayMediaConnection *c, MVNCMediaState state)
{
    MVNCMediaState old = c->state;
    c->state = state;
    if (old == state) return;
    TW_LOGI(MEDIA_TAG, "MVOAirPlayMediaConnection changing from State: %s to %s",
            MVOAirPlayMediaStateToString(old), MVOAirPlayMediaStateToString(state));
    if (auto cb = c->stateDidChange) {
        void *user = c->userData;
        MVOMediaNotify(c, [=] { cb(c, old, state, user); });
    }
}

void MVOAirPlayMediaConnectionSetConnectionV2State(MVOAirPlayMediaConnection *c, MVNCMediaV2State state,
                                                   int tag)
{
    if (tag != kMVOMediaRequestTag) {
        c->tagState[1] = state;
        return;
    }
    MVNCMediaV2State old = c->v2State;
    c->v2State = state;
    c->tagState[0] = state;
    if (old == state) return;
    MVNCMediaState oldShown = MVOAirPlayMediaV2StateShownState(old),
                   newShown = MVOAirPlayMediaV2StateShownState(state);
    c->state = newShown;
    TW_LOGI(MEDIA_TAG, "MVOAirPlayMediaConnection changing from State: %s to %s",
            MVOAirPlayMediaV2StateToString(old), MVOAirPlayMediaV2StateToString(state));
    if (auto cb = c->stateDidChange) {
        void *user = c->userData;
        MVOMediaNotify(c, [=] { cb(c, oldShown, newShown, user); });
    }
}

void MVOMediaSetReadyOrPlayingState(MVOAirPlayMediaConnection *c, MVNCMediaState state)
{
    if (c->v2Protocol)
        MVOAirPlayMediaConnectionSetConnectionV2State(c, state, kMVOMediaRequestTag);
    else
        MVOAirPlayMediaConnectionSetConnectionState(c, state);
}

void MVOMediaDropPlaybackTimer(MVOAirPlayMediaConnection *c)
{
    if (TWTimer *timer = c->playbackTimer) {
        c->playbackTimer = nullptr;
        TWTimerStop(timer);
        MVOMediaDefer(c, [timer] { TWTimerDestroy(timer); });
    }
}

namespace {

// Lets go of the set: nothing of it reaches the connection any more, and its
// close goes with the connection's reference. The reference keeps the set
// until that close has run: a set whose receiver hangs up meanwhile ends by
// itself and would otherwise be freed before it.
void DetachSocketSet(MVOAirPlayMediaConnection *c)
{
    if (TWSocketSet *set = c->socketSet) {
        c->socketSet = nullptr;
        HTTPSocketSetSetCallbacks(set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
        MVOMediaDefer(c, [set] {
            TW_LOGI(MEDIA_TAG, "Closing the media connection's sockets.");
            SocketSetClose(set);
            SocketSetRelease(set);
        });
    }
    c->pending.clear();
}

void ReportDisconnect(MVOAirPlayMediaConnection *c, MVMediaConnectionFailType failType)
{
    if (auto cb = c->didDisconnect) {
        void *user = c->userData;
        MVOMediaNotify(c, [=] { cb(c, failType, user); });
    }
}

void ReportWantsPassword(MVOAirPlayMediaConnection *c, uint8_t flag)
{
    if (auto cb = c->wantsPassword) {
        void *user = c->userData;
        MVOMediaNotify(c, [=] { cb(c, flag, user); });
    }
}

// A connection attempt that cannot go on: reported, unlike the pairing
// failures that only stop, because nothing else would tell the hub.
void FailAttempt(MVOAirPlayMediaConnection *c, MVMediaConnectionFailType failType)
{
    c->failType = failType;
    c->photoPending = false;
    MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateConnectionFailed);
    MVOAirPlayMediaConnectionStopLocked(c);
    ReportDisconnect(c, failType);
}

// A pairing step that produced no message: the connection stops. During a
// reconnect the hub hears of it, as nothing else would tell it.
void StopAfterPairingFailure(MVOAirPlayMediaConnection *c)
{
    bool report = c->reconnecting;
    c->reconnecting = false;
    MVOAirPlayMediaConnectionStopLocked(c);
    if (report) ReportDisconnect(c, kMVMediaConnectionFailDisconnected);
}

// Allows one re-pair or restart per connection and connection attempt.
bool TakeRepairBudget(MVOAirPlayMediaConnection *c, int tag)
{
    int i = MVOMediaTagIndex(tag);
    if (c->repairs[i] >= 1) {
        TW_LOGW(MEDIA_TAG, "Pairing with destination failed again on tag %i, giving up", tag);
        FailAttempt(c, kMVMediaConnectionFailDisconnected);
        return false;
    }
    c->repairs[i]++;
    return true;
}

} // namespace

void MVOMediaFailWithStatus(MVOAirPlayMediaConnection *c, int status)
{
    c->failType = kMVMediaConnectionFailDisconnected;
    c->photoPending = false;
    MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateConnectionFailed);
    MVOAirPlayMediaConnectionStopLocked(c);
    void *user = c->userData;
    if (status == 453) {
        if (auto cb = c->alreadyInUse) MVOMediaNotify(c, [=] { cb(c, user); });
    } else {
        ReportDisconnect(c, kMVMediaConnectionFailDisconnected);
    }
}

// ---- Requests ----

void MVOMediaHeaders::add(const char *name, const char *value)
{
    names.emplace_back(name);
    values.emplace_back(value ? value : "");
}

void MVOMediaHeaders::add(const char *name, TWString *value)
{
    add(name, Text(value));
}

const MVEPHTTPHeaders *MVOMediaHeaders::get()
{
    namePointers.clear();
    valuePointers.clear();
    for (size_t i = 0; i < names.size(); i++) {
        namePointers.push_back(names[i].data());
        valuePointers.push_back(values[i].data());
    }
    headers.names = namePointers.empty() ? nullptr : namePointers.data();
    headers.values = valuePointers.empty() ? nullptr : valuePointers.data();
    headers.count = int(names.size());
    return &headers;
}

bool MVOMediaSendRequest(MVOAirPlayMediaConnection *c, MVOMediaRequestKind kind, const char *method,
                         const char *uri, const char *protocol, MVOMediaHeaders &headers, const void *body,
                         size_t length, int tag)
{
    if (!c->socketSet) return false;
    if (tag == kMVOMediaRequestTag) c->pending.push_back(kind);
    bool sent = HTTPSocketSetSendRequestWithMethod(c->socketSet, method, uri, protocol, headers.get(), body,
                                                   length, tag);
    if (!sent) {
        TW_LOGW(MEDIA_TAG, "Media connection could not send %s %s", method, uri);
        if (tag == kMVOMediaRequestTag && !c->pending.empty()) c->pending.pop_back();
    }
    return sent;
}

bool MVOMediaEnsureSessionID(MVOAirPlayMediaConnection *c)
{
    if (c->sessionID) return true;
    c->sessionID = MVOAirplayMediaConnectionGenerateSessionID();
    return c->sessionID != nullptr;
}

TWString *MVOAirplayMediaConnectionGenerateSessionID(void)
{
    char text[37];
    if (!UUIDGenerateString(text)) {
        TW_LOGE(MEDIA_TAG, "No random bytes for a media session identifier");
        return nullptr;
    }
    return TWStringWithCString(text, 36);
}

namespace {

void AddPairingHeaders(MVOAirPlayMediaConnection *c, MVOMediaHeaders &h, const char *contentType, bool pd)
{
    h.add("Dacp-Id", MVOHTTPHeaderSettingsGetDacpID(c->headerSettings));
    h.add("Active-Remote", MVOHTTPHeaderSettingsGetActiveRemote(c->headerSettings));
    h.add("User-Agent", MVOHTTPHeaderSettingsGetUserAgent(c->headerSettings));
    h.add("Content-Type", contentType);
    if (pd && c->airTunesVersion > 200.0) h.add("X-Apple-PD", "1");
}

void SendPairing(MVOAirPlayMediaConnection *c, MVOMediaRequestKind kind, const char *uri, const uint8_t *body,
                 size_t length, int tag)
{
    MVOMediaHeaders h;
    bool pin = kind == MVOMediaRequestKind::kPairSetupPin;
    AddPairingHeaders(c, h, pin ? "application/x-apple-binary-plist" : "application/octet-stream",
                      kind == MVOMediaRequestKind::kPairSetup || kind == MVOMediaRequestKind::kPairVerify);
    MVOMediaSendRequest(c, kind, "POST", uri, "RTSP/1.0", h, body, length, tag);
}

void SendServerInfo(MVOAirPlayMediaConnection *c)
{
    MVOMediaEnsureSessionID(c);
    MVOMediaHeaders h;
    h.add("x-apple-vv", "16777984");
    h.add("User-Agent", MVOHTTPHeaderSettingsGetUserAgent(c->headerSettings));
    h.add("X-Apple-Device-ID", MVOHTTPHeaderSettingsGetDeviceID(c->headerSettings));
    h.add("X-Apple-Session-ID", c->sessionID);
    if (TWString *name = MVOHTTPHeaderSettingsGetDeviceName(c->headerSettings))
        h.add("X-Apple-Client-Name", name);
    MVOMediaSendRequest(c, MVOMediaRequestKind::kServerInfo, "GET", "/server-info", "HTTP/1.1", h, nullptr, 0,
                        kMVOMediaRequestTag);
}

void SendReverse(MVOAirPlayMediaConnection *c)
{
    MVOMediaEnsureSessionID(c);
    MVOMediaHeaders h;
    h.add("rmodel", "PC1,1");
    h.add("X-Apple-Purpose", "event");
    h.add("User-Agent", MVOHTTPHeaderSettingsGetUserAgent(c->headerSettings));
    h.add("X-Apple-Device-ID", MVOHTTPHeaderSettingsGetDeviceID(c->headerSettings));
    h.add("Upgrade", "PTTH/1.0");
    h.add("Connection", "Upgrade");
    h.add("X-Apple-Session-ID", c->sessionID);
    if (TWString *name = MVOHTTPHeaderSettingsGetDeviceName(c->headerSettings))
        h.add("X-Apple-Client-Name", name);
    MVOMediaSendRequest(c, MVOMediaRequestKind::kServerInfo, "POST", "/reverse", "HTTP/1.1", h, nullptr, 0,
                        kMVOMediaEventTag);
}

void OpenEventConnection(MVOAirPlayMediaConnection *c)
{
    if (!c->socketSet) return;
    if (!HTTPSocketSetAddSocketToSet(c->socketSet, Text(c->address), 0, c->port, kSocketTypeTCPClient,
                                     kMVOMediaEventTag))
        TW_LOGW(MEDIA_TAG, "Media connection could not open its event connection");
    disablePasswordForTag(c->socketSet, kMVOMediaEventTag);
}

AirPlayPairingContext *EnsurePairingContext(MVOAirPlayMediaConnection *c, int tag)
{
    int i = MVOMediaTagIndex(tag);
    if (!c->pairing[i]) {
        AirPlayPairingContext *context = AirPlayPairingContextCreate(1);
        if (!context) return nullptr;
        AirPlayPairingContexSetPeerIdentifier(context, c->address);
        if (i == 1 && c->pairing[0]) AirPlayPairingContextCopyContext(c->pairing[0], context);
        c->pairing[i] = context;
    }
    return c->pairing[i];
}

// The first pair-verify message on the tag, or Stop.
bool SendFirstPairVerify(MVOAirPlayMediaConnection *c, int tag)
{
    AirPlayPairingContext *context = EnsurePairingContext(c, tag);
    uint8_t out[128];
    size_t length = 0;
    uint8_t done = 0;
    int result = context ? AirPlayPairingContextProcessPairVerify(context, nullptr, 0, out, sizeof(out),
                                                                  &length, &done)
                         : -1;
    if (result != 0 || done != 0 || length != 68) {
        TW_LOGE(MEDIA_TAG, "Failed to create client PV1 message. Res: %i, state: %i, outLen: %i", result,
                int(done), int(length));
        StopAfterPairingFailure(c);
        return false;
    }
    SendPairing(c, MVOMediaRequestKind::kPairVerify, "/pair-verify", out, length, tag);
    return true;
}

void SendPinStart(MVOAirPlayMediaConnection *c, int tag)
{
    MVOMediaHeaders h;
    AddPairingHeaders(c, h, "application/octet-stream", false);
    MVOMediaSendRequest(c, MVOMediaRequestKind::kPairPinStart, "POST", "/pair-pin-start", "RTSP/1.0", h,
                        nullptr, 0, tag);
}

// A restart belongs to the same attempt: it keeps the attempt's re-pair count.
void RestartFromScratch(MVOAirPlayMediaConnection *c)
{
    int repairs[2] = {c->repairs[0], c->repairs[1]};
    MVOAirPlayMediaConnectionStopLocked(c);
    DetachSocketSet(c);
    MVOAirPlayMediaConnectionStartLocked(c);
    c->repairs[0] = repairs[0];
    c->repairs[1] = repairs[1];
}

} // namespace

// ---- Pairing ----

int MVOMediaConnectionProcessPairSetupVerify(MVOAirPlayMediaConnection *c, MVEPHTTPResponse *response,
                                             TWSocketSet *set, int tag)
{
    int i = MVOMediaTagIndex(tag);
    if (!response) {
        AirPlayPairingContext *context = EnsurePairingContext(c, tag);
        if (context && AirPlayPairingContextIsPaired(context)) {
            MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairVerify,
                                                          tag);
            return SendFirstPairVerify(c, tag) ? 0 : -1;
        }
        uint8_t out[64];
        size_t length = 0;
        uint8_t done = 0;
        int result = context ? AirPlayPairingContextProcessPairSetup(context, nullptr, 0, out, sizeof(out),
                                                                     &length, &done)
                             : -1;
        if (result != 0 || done != 0 || length != 32) {
            TW_LOGE(MEDIA_TAG, "Failed to create client PS1 message. Res: %i, state: %i, outLen: %i", result,
                    int(done), int(length));
            StopAfterPairingFailure(c);
            return -1;
        }
        SendPairing(c, MVOMediaRequestKind::kPairSetup, "/pair-setup", out, length, tag);
        return 0;
    }

    int status = response->statusCode;
    if (status != 200 || !response->body || response->bodyLength == 0) {
        if (status == 403 || status == 470 || status == 500) {
            TW_LOGI(MEDIA_TAG, "Pair-Setup Connection wants pin");
            c->hasPin = true;
            MVOAirPlayMediaConnectionPostPairPinStart(c, tag);
            ReportWantsPassword(c, 0);
            return 0;
        }
        if (status == 511) {
            if (!TakeRepairBudget(c, tag)) return -1;
            if (c->pairing[i]) c->pairing[i]->paired = 0;
            MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairSetup,
                                                          tag);
            return MVOMediaConnectionProcessPairSetupVerify(c, nullptr, set, tag);
        }
        TW_LOGW(MEDIA_TAG, "Pair-Setup/Verify response code %i, no data", status);
        MVOAirPlayMediaConnectionRepair(c, set, tag);
        return 0;
    }

    AirPlayPairingContext *context = EnsurePairingContext(c, tag);
    uint8_t out[128];
    size_t length = 0;
    uint8_t done = 0;
    if (c->tagState[i] == kMVNCMediaV2StateConnectedWaitingOnPairSetup) {
        int result =
            context ? AirPlayPairingContextProcessPairSetup(context, response->body, response->bodyLength,
                                                            out, sizeof(out), &length, &done)
                    : -1;
        if (result != 0 || done == 0 || length != 32) {
            TW_LOGE(MEDIA_TAG,
                    "Failed to process server PS2 message on client. Res: %i, state: %i, outLen: %i", result,
                    int(done), int(length));
            StopAfterPairingFailure(c);
            return -1;
        }
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairVerify, tag);
        return SendFirstPairVerify(c, tag) ? 0 : -1;
    }
    if (c->tagState[i] == kMVNCMediaV2StateConnectedWaitingOnPairVerify) {
        int result =
            context ? AirPlayPairingContextProcessPairVerify(context, response->body, response->bodyLength,
                                                             out, sizeof(out), &length, &done)
                    : -1;
        if (result != 0 || done != 0 || length != 68) {
            TW_LOGW(MEDIA_TAG,
                    "Failed to process server PV2 message on client. Res: %i, state: %i, outLen: %i", result,
                    int(done), int(length));
            MVOAirPlayMediaConnectionRepair(c, set, tag);
            return -1;
        }
        TW_LOGI(MEDIA_TAG, "Pairing complete!");
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairVerify2, tag);
        SendPairing(c, MVOMediaRequestKind::kPairVerify, "/pair-verify", out, length, tag);
    }
    return 0;
}

int MVOAirPlayMediaConnectionRequestPairVerify(MVOAirPlayMediaConnection *c, int tag)
{
    return SendFirstPairVerify(c, tag) ? 0 : -1;
}

void MVOAirPlayMediaConnectionRepair(MVOAirPlayMediaConnection *c, TWSocketSet *set, int tag)
{
    if (!TakeRepairBudget(c, tag)) return;
    TW_LOGI(MEDIA_TAG, "Attempting to Re-Pair with destination.");
    int i = MVOMediaTagIndex(tag);
    AirPlayPairingContextDestroy(c->pairing[i]);
    c->pairing[i] = nullptr;
    if (c->hasPin) {
        MVOAirPlayMediaConnectionPostPairPinStart(c, tag);
        return;
    }
    MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairSetup, tag);
    MVOMediaConnectionProcessPairSetupVerify(c, nullptr, set, tag);
}

void MVOAirPlayMediaConnectionPostPairPinStart(MVOAirPlayMediaConnection *c, int tag)
{
    MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairPinStart, tag);
    SendPinStart(c, tag);
}

int MVOMediaConnectionProcessPinPairSetup(MVOAirPlayMediaConnection *c, MVEPHTTPResponse *response,
                                          TWSocketSet *set, int tag)
{
    (void)set;
    int i = MVOMediaTagIndex(tag);
    uint8_t *output = nullptr;
    uint32_t outputLength = 0;

    if (c->tagState[i] == kMVNCMediaV2StateConnectedWaitingOnPairPinStart) {
        AirPlayPinPairingContextDestroy(c->pinPairing[i]);
        c->pinPairing[i] = nullptr;
        AirPlayPairingContext *pairing = EnsurePairingContext(c, tag);
        AirPlayPinPairingContext *pin = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleClient);
        if (!pairing || !pin) {
            AirPlayPinPairingContextDestroy(pin);
            TW_LOGE(MEDIA_TAG, "pair-setup-pin failed, invalid request data.");
            return -1;
        }
        c->pinPairing[i] = pin;
        AirPlayPinPairingContextSetPairingContext(pin, pairing);
        TWString *deviceID = MVOHTTPHeaderSettingsGetDeviceID(c->headerSettings);
        AirPlayPinPairingContextSetUsername(pin, Text(deviceID));
        if (c->savedPassword)
            AirPlayPinPairingContextSetPassword(pin, TWStringCString(c->savedPassword));
        else
            TW_LOGW(MEDIA_TAG, "Sending pair-setup-pin, but no password has been set!");
        TWDictionary *message = TWDictionaryWithCapacity(2);
        TWString *user = TWStringWithCString(Text(deviceID), 0);
        TWDictionarySetObjectForKey(message, TWSTR("pin"), TWSTR("method"));
        TWDictionarySetObjectForKey(message, user, TWSTR("user"));
        TWObjectRelease(user);
        TWObject *encoded = TWPlistEncode(message, kTWPlistFormatBinary);
        TWObjectRelease(message);
        if (!encoded) {
            TW_LOGE(MEDIA_TAG, "pair-setup-pin failed, invalid request data.");
            return -1;
        }
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairPinSetup,
                                                      tag);
        SendPairing(c, MVOMediaRequestKind::kPairSetupPin, "/pair-setup-pin", TWDataGetBytes(encoded),
                    TWDataGetLength(encoded), tag);
        TWObjectRelease(encoded);
        return 0;
    }

    if (response && (response->statusCode == 500 || response->statusCode == 470)) {
        TW_LOGI(MEDIA_TAG, "Pin pairing invalid password, prompting again.");
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairPinStart,
                                                      tag);
        ReleaseString(c->savedPassword);
        ReportWantsPassword(c, 0);
        return 0;
    }
    if (!response || !response->body || response->bodyLength == 0) {
        TW_LOGW(MEDIA_TAG, "pair-setup-pin invalid http response.");
        return -1;
    }
    AirPlayPinPairingContext *pin = c->pinPairing[i];
    int result = pin ? AirPlayPinPairingProcessPinSetup(pin, response->body, uint32_t(response->bodyLength),
                                                        &output, &outputLength)
                     : -1;
    if (result != 0) {
        TW_LOGW(MEDIA_TAG, "Pin Pairing Client failed %i.",
                pin ? int(AirPlayPinPairingGetPairState(pin)) : -1);
        // Most often a wrong PIN (the receiver's proof does not verify): ask
        // again rather than leave the connection waiting for nothing.
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairPinStart,
                                                      tag);
        ReleaseString(c->savedPassword);
        ReportWantsPassword(c, 0);
        return -1;
    }
    if (AirPlayPinPairingGetPairState(pin) == kAirPlayPinPairingStateClientDone) {
        std::free(output);
        TW_LOGI(MEDIA_TAG, "Pin Pairing finished.");
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairVerify, tag);
        return MVOAirPlayMediaConnectionRequestPairVerify(c, tag);
    }
    if (!output) {
        TW_LOGW(MEDIA_TAG, "pair-setup-pin failed, invalid request data.");
        return -1;
    }
    SendPairing(c, MVOMediaRequestKind::kPairSetupPin, "/pair-setup-pin", output, outputLength, tag);
    std::free(output);
    return 0;
}

// ---- Socket-set callbacks ----

const char *LogMediaSocketError(int socketError)
{
    const char *text = nullptr;
    switch (socketError) {
    case kSelectError:
        text = "Socket Error: kSelectError";
        break;
    case kAcceptError:
        text = "Socket Error: kAcceptError";
        break;
    case kRecvDisconnectError:
        text = "Socket Error: kRecvDisconnectError";
        break;
    case kRecvFailError:
        text = "Socket Error: kRecvFailError";
        break;
    case kConnectError:
        text = "Socket Error: kConnectError";
        break;
    case kSendError:
        text = "Socket Error: kSendError";
        break;
    case kConnectSSLError:
        text = "Socket Error: kConnectSSLError";
        break;
    default:
        break;
    }
    if (text) TW_LOGW(MEDIA_TAG, "%s", text);
    return text;
}

// The socket set's callbacks, under their plain names in a namespace of
// their own (some of the names are also socket-set types).
namespace MVOMedia {

const char *FailText(MVMediaConnectionFailType failType)
{
    switch (failType) {
    case kMVMediaConnectionFailUnableToConnect:
        return "Unable to Connect: Firewall?";
    case kMVMediaConnectionFailDisconnected:
        return "Disconnected by host";
    default:
        return "Unknown Error";
    }
}

void SocketDisconnectCallback(TWSocketSet *set, int socketError, void *context)
{
    TW_LOGI(MEDIA_TAG, "Media connection's socket set ended (%i)", socketError);
    auto *c = static_cast<MVOAirPlayMediaConnection *>(context);
    MVOMediaCallbackScope scope(c);
    if (!scope.entered() || set != c->socketSet) return;
    // The set ends once this callback returns; its threads hold it until then.
    c->socketSet = nullptr;
    MVOMediaDefer(c, [set] { SocketSetRelease(set); });
    c->pending.clear();
    if (c->state == kMVNCMediaStateNotConnected) return;
    c->photoPending = false;
    LogMediaSocketError(socketError);
    if (c->forceDisconnected && c->state == kMVNCMediaStateConnectionFailed) {
        // The receiver asked for the end and the hub has been told already.
        MVOAirPlayMediaConnectionStopLocked(c);
        return;
    }
    MVMediaConnectionFailType failType = socketError == kRecvDisconnectError || socketError == kRecvFailError
                                             ? kMVMediaConnectionFailDisconnected
                                         : socketError == kConnectError
                                             ? kMVMediaConnectionFailUnableToConnect
                                             : kMVMediaConnectionFailUnknown;
    struct timeval now;
    gettimeofday(&now, nullptr);
    long elapsed = long(now.tv_sec - c->connectTime.tv_sec);
    if (c->reconnectEnabled && !c->forceDisconnected && c->state != kMVNCMediaStateReconnecting &&
        elapsed > 10) {
        TW_LOGI(MEDIA_TAG, "Client media connection failed (%s) attempt to reconnect: %i", FailText(failType),
                socketError);
        MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateReconnecting);
        c->reconnecting = true;
        MVOMediaDropPlaybackTimer(c);
        MVOAirPlayMediaConnectionStartLocked(c);
        return;
    }
    TW_LOGW(MEDIA_TAG, "Client media connection failed (%s): %i", FailText(failType), socketError);
    c->failType = failType;
    c->reconnecting = false;
    MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateConnectionFailed);
    MVOAirPlayMediaConnectionStopLocked(c);
    ReportDisconnect(c, failType);
}

void SocketSetConnectCallback(TWSocketSet *set, int tag, void *context)
{
    auto *c = static_cast<MVOAirPlayMediaConnection *>(context);
    MVOMediaCallbackScope scope(c);
    if (!scope.entered() || set != c->socketSet || c->state == kMVNCMediaStateNotConnected) return;
    if (!c->v2Protocol) {
        if (tag == kMVOMediaEventTag) {
            SendReverse(c);
        } else if (tag == kMVOMediaRequestTag) {
            if (c->state == kMVNCMediaStateConnecting) {
                MVOAirPlayMediaConnectionSetConnectionState(c, kMVNCMediaStateWaitingOnServerInfo);
                SendServerInfo(c);
            } else if (c->state == kMVNCMediaStateReconnecting) {
                c->reconnecting = false;
                MVOAirPlayMediaConnectionSetConnectionState(c, kMVNCMediaStateKeepingAlive);
                if (c->mediaURL && !c->playbackTimer) {
                    c->playbackTimer = TWTimerCreate(c, MVOMedia::ScrubTimerProc, 1.0);
                    if (c->playbackTimer) TWTimerStart(c->playbackTimer);
                }
            }
        }
        return;
    }
    if (tag == kMVOMediaEventTag) {
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairVerify, tag);
        MVOAirPlayMediaConnectionRequestPairVerify(c, tag);
        return;
    }
    if (tag != kMVOMediaRequestTag || c->tagState[0] != kMVNCMediaV2StateConnecting) return;
    if (c->hasPin) {
        MVOAirPlayMediaConnectionPostPairPinStart(c, tag);
        if (!c->savedPassword) ReportWantsPassword(c, 0);
        return;
    }
    MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnPairSetup, tag);
    MVOMediaConnectionProcessPairSetupVerify(c, nullptr, set, tag);
}

void SocketSetDidAcceptConnection(TWSocketSet *, int, int, const struct sockaddr *, void *) {}

void SocketSetDidReceiveData(TWSocketSet *, int, unsigned char *, size_t, void *)
{
    TW_LOGW(MEDIA_TAG, "Unexpected media Socket Recv... ");
}

void SocketSetSendCallback(TWSocketSet *, int, int, size_t, void *) {}

void ReadAirTunesVersion(MVOAirPlayMediaConnection *c, MVEPHTTPResponse *response)
{
    if (c->airTunesVersion != 0.0) return;
    const char *server = MVEPHTTPHeadersGetValue(response->headers, "server");
    const char *at = server ? std::strstr(server, "AirTunes/") : nullptr;
    if (!at) return;
    c->airTunesVersion = std::strtod(at + 9, nullptr);
    TW_LOGI(MEDIA_TAG, "Got Airtunes Version: %f", c->airTunesVersion);
}

bool IsPlistContentType(const char *type)
{
    return type && (std::strcmp(type, "text/x-apple-plist+xml") == 0 ||
                    std::strcmp(type, "application/x-apple-plist+xml") == 0);
}

void HandleRequestResponse(MVOAirPlayMediaConnection *c, TWSocketSet *set, MVEPHTTPResponse *response)
{
    const int tag = kMVOMediaRequestTag;
    bool known = !c->pending.empty();
    MVOMediaRequestKind kind = known ? c->pending.front() : MVOMediaRequestKind::kServerInfo;
    if (known) c->pending.pop_front();
    int status = response->statusCode;

    // An optional property (volume, mute, rate) that the receiver does not
    // know must not end the playback.
    if (known && kind == MVOMediaRequestKind::kSetProperty) {
        if (status < 200 || status > 299) TW_LOGI(MEDIA_TAG, "setProperty answered %i, ignored", status);
        return;
    }

    bool accepted = status == 200 || status == 403 || status == 430 || status == 470 || status == 511;
    if (status == 500 && c->v2Protocol) {
        if (c->tagState[0] == kMVNCMediaV2StateConnectedWaitingOnPairVerify ||
            c->tagState[0] == kMVNCMediaV2StateConnectedWaitingOnPairPinSetup)
            accepted = true;
        if (c->tagState[0] == kMVNCMediaV2StateConnectedReadyToPlay && c->playRetries < 2) accepted = true;
    }
    if (!accepted) {
        TW_LOGW(MEDIA_TAG, "Media connection got status %i, failing", status);
        MVOMediaFailWithStatus(c, status);
        return;
    }

    if (c->v2Protocol) {
        switch (c->tagState[0]) {
        case kMVNCMediaV2StateConnectedWaitingOnPairSetup:
        case kMVNCMediaV2StateConnectedWaitingOnPairVerify:
            MVOMediaConnectionProcessPairSetupVerify(c, response, set, tag);
            return;
        case kMVNCMediaV2StateConnectedWaitingOnServerInfo:
            MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedReadyToPlay, tag);
            c->failType = 0;
            c->reconnecting = false;
            if (auto cb = c->didConnect) {
                void *user = c->userData;
                MVOMediaNotify(c, [=] { cb(c, user); });
            }
            OpenEventConnection(c);
            return;
        case kMVNCMediaV2StateConnectedWaitingOnPairPinStart:
            if (status == 403) {
                if (!TakeRepairBudget(c, tag)) return;
                RestartFromScratch(c);
                return;
            }
            if (!c->savedPassword) {
                TW_LOGI(MEDIA_TAG, "Got Response for pin pair start, but waiting on user password.");
                return;
            }
            MVOMediaConnectionProcessPinPairSetup(c, response, set, tag);
            return;
        case kMVNCMediaV2StateConnectedWaitingOnPairPinSetup:
            MVOMediaConnectionProcessPinPairSetup(c, response, set, tag);
            return;
        case kMVNCMediaV2StateConnectedWaitingOnPairVerify2:
            if (c->pairing[0]) c->pairing[0]->verifyState = kAirPlayPairingVerifyClientStart;
            MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedWaitingOnServerInfo,
                                                          tag);
            SendServerInfo(c);
            return;
        case kMVNCMediaV2StateConnectedReadyToPlay:
        case kMVNCMediaV2StateConnectedKeepingAlive:
            MVOMediaHandlePlaybackReply(c, kind, response);
            return;
        default:
            return;
        }
    }

    if (c->state == kMVNCMediaStateWaitingOnServerInfo) {
        const char *type = MVEPHTTPHeadersGetValue(response->headers, "content-type");
        if (IsPlistContentType(type) && response->body) {
            std::string body(reinterpret_cast<const char *>(response->body), response->bodyLength);
            if (body.find("<key>rmodel</key>") != std::string::npos) c->ownReceiver = true;
        }
        MVOAirPlayMediaConnectionSetConnectionState(c, kMVNCMediaStateReadyToPlay);
        c->failType = 0;
        if (auto cb = c->didConnect) {
            void *user = c->userData;
            MVOMediaNotify(c, [=] { cb(c, user); });
        }
        c->playRetries = 0;
        MVOMediaPlayOrSendPhoto(c);
        return;
    }
    if (c->state == kMVNCMediaStateReadyToPlay || c->state == kMVNCMediaStateKeepingAlive)
        MVOMediaHandlePlaybackReply(c, kind, response);
}

void HandleEventResponse(MVOAirPlayMediaConnection *c, TWSocketSet *set, MVEPHTTPResponse *response)
{
    const int tag = kMVOMediaEventTag;
    int status = response->statusCode;
    if (!c->v2Protocol) {
        if (status == 101) TW_LOGI(MEDIA_TAG, "Successfully reversed media event connection");
        return;
    }
    if (status == 101) {
        TW_LOGI(MEDIA_TAG, "Successfully reversed media event connection");
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnectedReadyToPlay, tag);
        c->playRetries = 0;
        MVOMediaPlayOrSendPhoto(c);
        return;
    }
    switch (c->tagState[1]) {
    case kMVNCMediaV2StateConnectedWaitingOnPairSetup:
    case kMVNCMediaV2StateConnectedWaitingOnPairVerify:
        MVOMediaConnectionProcessPairSetupVerify(c, response, set, tag);
        break;
    case kMVNCMediaV2StateConnectedWaitingOnPairPinStart:
        if (!c->savedPassword) {
            TW_LOGI(MEDIA_TAG, "Got Response for pin pair start, but waiting on user password.");
            break;
        }
        MVOMediaConnectionProcessPinPairSetup(c, response, set, tag);
        break;
    case kMVNCMediaV2StateConnectedWaitingOnPairPinSetup:
        MVOMediaConnectionProcessPinPairSetup(c, response, set, tag);
        break;
    case kMVNCMediaV2StateConnectedWaitingOnPairVerify2:
        SendReverse(c);
        break;
    default:
        break;
    }
}

void SocketSetDidReceiveHTTPResponse(TWSocketSet *set, int tag, MVEPHTTPResponse *response, void *context)
{
    auto *c = static_cast<MVOAirPlayMediaConnection *>(context);
    MVOMediaCallbackScope scope(c);
    if (!scope.entered() || set != c->socketSet || !response || c->state == kMVNCMediaStateNotConnected) return;
    ReadAirTunesVersion(c, response);
    if (tag == kMVOMediaRequestTag)
        HandleRequestResponse(c, set, response);
    else if (tag == kMVOMediaEventTag)
        HandleEventResponse(c, set, response);
}

void SocketSetWantsPasswordCallback(TWSocketSet *set, int tag, char *, int, bool flag, void *context)
{
    (void)tag;
    auto *c = static_cast<MVOAirPlayMediaConnection *>(context);
    MVOMediaCallbackScope scope(c);
    if (!scope.entered() || set != c->socketSet) return;
    TW_LOGI(MEDIA_TAG, "Media streaming got request for password");
    if (c->v2Protocol &&
        (c->v2State == kMVNCMediaV2StateConnectedReadyToPlay ||
         c->v2State == kMVNCMediaV2StateConnectedKeepingAlive) &&
        c->savedPassword && !flag) {
        SocketSetSetPassword(set, TWStringCString(c->savedPassword));
        return;
    }
    MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateWaitingOnPassword);
    ReportWantsPassword(c, flag ? 1 : 0);
}

} // namespace MVOMedia

// ---- Set-up and control ----

MVOAirPlayMediaConnection *MVOAirPlayMediaConnectionCreate(MVOHTTPHeaderSettings *headerSettings)
{
    auto *c = new (std::nothrow) MVOAirPlayMediaConnection();
    if (!c) return nullptr;
    c->headerSettings = headerSettings;
    Records().add(c);
    return c;
}

void MVOAirPlayMediaConnectionDestroy(MVOAirPlayMediaConnection *c)
{
    if (!c) return;
    {
        MVOMediaScope scope(c);
        c->generation++;
        MVOAirPlayMediaConnectionStopLocked(c);
        c->destroying = true;
        MVOMediaDropPlaybackTimer(c);
        DetachSocketSet(c);
    }
    {
        std::lock_guard<std::recursive_mutex> barrier(c->callbackLock);
    }
    // A disconnect callback of a set that ends by itself can still be on its
    // way in, as the close of a set already ending does not wait for it: the
    // callbacks inside end before the record goes, later ones find it gone.
    Records().retireAndWait(c);
}

TWString *MVOMediaConnectionResolveServerAddress(TWString *address)
{
    if (!address) return nullptr;
    const char *name = TWStringCString(address);
    TW_LOGI(MEDIA_TAG, "Resolving %s to final IP...", name);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    std::string chosen;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0) {
        for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
            auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
            uint32_t host = ntohl(sin->sin_addr.s_addr);
            if ((host >> 16) == 0xA9FE) continue; // 169.254.0.0/16
            char text[INET_ADDRSTRLEN];
            if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
            chosen = text;
            break;
        }
        freeaddrinfo(list);
    }
    if (chosen.empty()) chosen = name;
    TW_LOGI(MEDIA_TAG, "Resolved to %s..", chosen.c_str());
    return TWStringWithCString(chosen.c_str(), uint32_t(chosen.size()));
}

void MVOAirPlayMediaConnectionSetAddressAndPort(MVOAirPlayMediaConnection *c, TWString *address,
                                                uint16_t port)
{
    if (!c) return;
    // Resolving may take a while: not under the lock.
    TWString *resolved = MVOMediaConnectionResolveServerAddress(address);
    MVOMediaScope scope(c);
    if (address) TWStringRetain(address);
    ReleaseString(c->address);
    c->address = address;
    c->port = port;
    ReleaseString(c->resolvedAddress);
    c->resolvedAddress = resolved;
}

void MVOAirPlayMediaConnectionSetDoPairSetup(MVOAirPlayMediaConnection *c, bool doPairSetup)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->doPairSetup = doPairSetup;
    if (!doPairSetup) c->v2Protocol = false;
}

void MVOAirPlayMediaConnectionSetHasPin(MVOAirPlayMediaConnection *c, bool hasPin)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->hasPin = hasPin;
}

void MVOAirPlayMediaConnectionSetCallbacks(MVOAirPlayMediaConnection *c,
                                           MVOMediaConnectionDidConnect didConnect,
                                           MVOMediaConnectionDidDisconnect didDisconnect,
                                           MVOMediaConnectionWantsPassword wantsPassword,
                                           MVOMediaConnectionStateDidChange stateDidChange,
                                           MVOMediaConnectionMediaStateDidChange mediaStateDidChange,
                                           MVOMediaConnectionDidDisplayPhoto didDisplayPhoto, void *userData)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->didConnect = didConnect;
    c->didDisconnect = didDisconnect;
    c->wantsPassword = wantsPassword;
    c->stateDidChange = stateDidChange;
    c->mediaStateDidChange = mediaStateDidChange;
    c->didDisplayPhoto = didDisplayPhoto;
    c->userData = userData;
}

void MVOAirPlayMediaConnectionSetAlreadyInUseCallback(MVOAirPlayMediaConnection *c,
                                                      MVOMediaConnectionAlreadyInUse alreadyInUse)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->alreadyInUse = alreadyInUse;
}

void MVOAirPlayMediaConnectionSetGetInterfacesCallback(MVOAirPlayMediaConnection *c,
                                                       MVOMediaConnectionGetInterfaces callback)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->getInterfaces = callback;
}

void MVOAirPlayMediaConnectionSetSavedPassword(MVOAirPlayMediaConnection *c, TWString *password)
{
    if (!c) return;
    MVOMediaScope scope(c);
    ReleaseString(c->savedPassword);
    if (!password) return;
    c->savedPassword = TWStringRetain(password);
    if (!c->socketSet) return;
    if (c->v2Protocol && c->v2State == kMVNCMediaV2StateConnectedWaitingOnPairPinStart)
        MVOMediaConnectionProcessPinPairSetup(c, nullptr, c->socketSet, kMVOMediaRequestTag);
    else if (c->v2Protocol && c->v2State == kMVNCMediaV2StateConnectedWaitingOnPairPinSetup)
        MVOMediaConnectionProcessPinPairSetup(c, nullptr, c->socketSet, kMVOMediaRequestTag);
    if (c->state == kMVNCMediaStateWaitingOnPassword || c->v2State == kMVNCMediaV2StateWaitingOnPassword)
        MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateReadyToPlay);
    if (c->socketSet && c->savedPassword)
        SocketSetSetPassword(c->socketSet, TWStringCString(c->savedPassword));
}

void MVOAirPlayMediaConnectionSetLoops(MVOAirPlayMediaConnection *c, bool loops)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->loops = loops;
}

void MVOAirPlayMediaConnectionSetConnectionTimeout(MVOAirPlayMediaConnection *c, int timeout)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->connectionTimeout = timeout;
}

void MVOAirPlayMediaConnectionSetEnableReConnect(MVOAirPlayMediaConnection *c, bool enable)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->reconnectEnabled = enable;
}

void MVOAirPlayMediaConnectionStartLocked(MVOAirPlayMediaConnection *c)
{
    if (c->state != kMVNCMediaStateNotConnected && c->state != kMVNCMediaStateConnectionFailed &&
        c->state != kMVNCMediaStateReconnecting)
        return;
    TW_LOGI(MEDIA_TAG, "MVOAirPlayMediaConnection Connecting to IP: %s port: %i!", Text(c->address),
            int(c->port));
    if (c->v2Protocol) {
        if (c->v2State != kMVNCMediaV2StateReconnecting) {
            c->tagState[1] = kMVNCMediaV2StateConnecting;
            MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateConnecting,
                                                          kMVOMediaRequestTag);
        } else {
            // A reconnect pairs both connections again from the start.
            c->tagState[0] = kMVNCMediaV2StateConnecting;
            c->tagState[1] = kMVNCMediaV2StateConnecting;
        }
    } else if (c->state != kMVNCMediaStateReconnecting) {
        c->state = kMVNCMediaStateConnecting;
    }
    c->failType = 0;
    c->repairs[0] = c->repairs[1] = 0;
    // Each attempt pairs from the start (a known receiver only verifies).
    for (int i = 0; i < 2; i++) {
        AirPlayPinPairingContextDestroy(c->pinPairing[i]);
        c->pinPairing[i] = nullptr;
        AirPlayPairingContextDestroy(c->pairing[i]);
        c->pairing[i] = nullptr;
    }
    // A set left from an earlier attempt is closed; each attempt has its own.
    DetachSocketSet(c);
    TWSocketSet *set = createSocketSet();
    if (!set) {
        TW_LOGE(MEDIA_TAG, "Media connection could not create its socket set");
        FailAttempt(c, kMVMediaConnectionFailUnknown);
        return;
    }
    SocketSetRetain(set); // the connection's own, while socketSet names the set
    SocketSetSetIdentifier(set, "MV Media");
    HTTPSocketSetSetCallbacks(set, MVOMedia::SocketDisconnectCallback, MVOMedia::SocketSetConnectCallback,
                              MVOMedia::SocketSetDidAcceptConnection, MVOMedia::SocketSetDidReceiveData,
                              MVOMedia::SocketSetSendCallback, MVOMedia::SocketSetDidReceiveHTTPRequest,
                              MVOMedia::SocketSetDidReceiveHTTPResponse,
                              MVOMedia::SocketSetWantsPasswordCallback, c);
    if (c->savedPassword) SocketSetSetPassword(set, TWStringCString(c->savedPassword));
    c->socketSet = set;
    gettimeofday(&c->connectTime, nullptr);
    if (!HTTPSocketSetAddSocketToSet(set, Text(c->address), 0, c->port, kSocketTypeTCPClient,
                                     kMVOMediaRequestTag)) {
        TW_LOGW(MEDIA_TAG, "Media connection could not open its request connection");
        FailAttempt(c, kMVMediaConnectionFailUnableToConnect);
        return;
    }
    if (!c->v2Protocol) OpenEventConnection(c);
}

void MVOAirPlayMediaConnectionStart(MVOAirPlayMediaConnection *c)
{
    if (!c) return;
    MVOMediaScope scope(c);
    MVOAirPlayMediaConnectionStartLocked(c);
}

void MVOAirPlayMediaConnectionStopLocked(MVOAirPlayMediaConnection *c)
{
    if (c->state == kMVNCMediaStateNotConnected) return;
    TW_LOGI(MEDIA_TAG, "MVOAirPlayMediaConnection Stop.");
    MVOMediaDropPlaybackTimer(c);
    if (c->state == kMVNCMediaStateReadyToPlay || c->state == kMVNCMediaStateKeepingAlive)
        MVOMediaStopPlayingLocked(c);
    if (c->v2Protocol) {
        c->tagState[1] = kMVNCMediaV2StateNotConnected;
        MVOAirPlayMediaConnectionSetConnectionV2State(c, kMVNCMediaV2StateNotConnected, kMVOMediaRequestTag);
    } else {
        MVOAirPlayMediaConnectionSetConnectionState(c, kMVNCMediaStateNotConnected);
    }
}

void MVOAirPlayMediaConnectionStop(MVOAirPlayMediaConnection *c)
{
    if (!c) return;
    {
        MVOMediaScope scope(c);
        c->generation++;
        MVOAirPlayMediaConnectionStopLocked(c);
    }
    // Waits out a callback that another thread is running.
    std::lock_guard<std::recursive_mutex> barrier(c->callbackLock);
}

void MVOAirPlayMediaConnectionSetError(MVOAirPlayMediaConnection *c)
{
    if (!c) return;
    MVOMediaScope scope(c);
    if (c->state == kMVNCMediaStateNotConnected || c->state == kMVNCMediaStateConnectionFailed) return;
    c->failType = kMVMediaConnectionFailUnknown;
    MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateConnectionFailed);
    MVOAirPlayMediaConnectionStopLocked(c);
}

// ---- Getters ----

#define MEDIA_GETTER(type, name, field, fallback)                                                            \
    type name(MVOAirPlayMediaConnection *c)                                                                  \
    {                                                                                                        \
        if (!c) return fallback;                                                                             \
        MVOMediaScope scope(c);                                                                              \
        return c->field;                                                                                     \
    }

MEDIA_GETTER(MVNCMediaState, MVOAirPlayMediaConnectionGetState, state, 0)
MEDIA_GETTER(uint32_t, MVOAirPlayMediaConnectionGetMediaState, mediaState, 0)
MEDIA_GETTER(TWString *, MVOAirPlayMediaConnectionGetServerAddress, address, nullptr)
MEDIA_GETTER(TWString *, MVOAirPlayMediaConnectionGetResolvedAddress, resolvedAddress, nullptr)
MEDIA_GETTER(bool, MVOAirPlayMediaConnectionIsEchoplaneEndpoint, ownReceiver, false)
MEDIA_GETTER(bool, MVOAirPlayMediaConnectionHasAirPlayPlaybackError, playbackError, false)
MEDIA_GETTER(double, MVOAirPlayMediaConnectionGetRate, rate, 0.0)
MEDIA_GETTER(double, MVOAirPlayMediaConnectionGetDuration, duration, 0.0)
MEDIA_GETTER(double, MVOAirPlayMediaConnectionGetPosition, position, 0.0)
MEDIA_GETTER(float, MVOAirPlayMediaConnectionGetVolumeLevel, volume, 0.0f)

MVNCMediaV2State MVOAirPlayMediaconnectionGetStateForTag(MVOAirPlayMediaConnection *c, int tag)
{
    if (!c) return 0;
    MVOMediaScope scope(c);
    return c->tagState[MVOMediaTagIndex(tag)];
}
