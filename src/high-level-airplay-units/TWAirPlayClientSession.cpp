#include "high-level-airplay-units/TWAirPlayClientSession.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "high-level-airplay-units/MVOLiveRecordsInternal.h"
#include "high-level-airplay-units/TWAirPlayClientSessionInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> gReplyDeadlineMs{15000};

// ---- record lifetime ----
// Socket-set and timer callbacks enter the record before they touch it; a
// destroyed record is freed by the last callback to leave.

void freeRecord(void *record)
{
    delete static_cast<TWAirPlayClientSession *>(record);
}

// Never destroyed: a pooled socket-set worker can still leave a record while
// the process runs its exit handlers.
MVOLiveRecords &gRecords = *new MVOLiveRecords(freeRecord);

thread_local int tlRecordScopes = 0;

struct RecordScope {
    MVOLiveRecords::Scope inside;
    const bool entered;
    explicit RecordScope(TWAirPlayClientSession *session) : inside(gRecords, session), entered(inside.entered)
    {
        tlRecordScopes++;
    }
    ~RecordScope() { tlRecordScopes--; }
};

// ---- registry ----

std::mutex gRegistryMutex;

} // namespace

struct TWAirPlayClientSessionManager {
    std::map<std::string, TWAirPlayClientSession *> sessions;
};

// ---- shared helpers ----

bool APSInSessionCallback()
{
    return tlRecordScopes > 0;
}

void APSDefer(TWAirPlayClientSession *s, APSDeferredList &list, void *context, std::function<void()> run)
{
    auto it = s->contextGenerations.find(context);
    list.push_back({std::move(run), nullptr, context, s->callbackGeneration,
                    it == s->contextGenerations.end() ? 0 : it->second});
}

void APSRunDeferred(TWAirPlayClientSession *s, APSDeferredList &list)
{
    for (APSDeferred &item : list) {
        {
            std::lock_guard<std::recursive_mutex> g(s->lock);
            auto it = s->contextGenerations.find(item.context);
            uint64_t contextGeneration = it == s->contextGenerations.end() ? 0 : it->second;
            if (item.generation != s->callbackGeneration || contextGeneration != item.contextGeneration) {
                if (item.cleanup) item.cleanup();
                continue;
            }
            s->callbacksInFlight.push_back(std::this_thread::get_id());
        }
        item.run();
        if (item.cleanup) item.cleanup();
        {
            std::lock_guard<std::recursive_mutex> g(s->lock);
            auto it = std::find(s->callbacksInFlight.begin(), s->callbacksInFlight.end(),
                                std::this_thread::get_id());
            if (it != s->callbacksInFlight.end()) s->callbacksInFlight.erase(it);
        }
        s->callbacksIdle.notify_all();
    }
    list.clear();
}

static std::string settingText(TWString *value)
{
    return value ? TWStringCString(value) : "";
}

std::string APSDacpID(TWAirPlayClientSession *s)
{
    return s->headerSettings ? settingText(MVOHTTPHeaderSettingsGetDacpID(s->headerSettings)) : "";
}
std::string APSActiveRemote(TWAirPlayClientSession *s)
{
    return s->headerSettings ? settingText(MVOHTTPHeaderSettingsGetActiveRemote(s->headerSettings)) : "";
}
std::string APSUserAgent(TWAirPlayClientSession *s)
{
    return s->headerSettings ? settingText(MVOHTTPHeaderSettingsGetUserAgent(s->headerSettings)) : "";
}
std::string APSDeviceName(TWAirPlayClientSession *s)
{
    return s->headerSettings ? settingText(MVOHTTPHeaderSettingsGetDeviceName(s->headerSettings)) : "";
}
std::string APSDeviceID(TWAirPlayClientSession *s)
{
    return s->headerSettings ? settingText(MVOHTTPHeaderSettingsGetDeviceID(s->headerSettings)) : "";
}

bool APSIsNegotiated(const TWAirPlayClientSession *s)
{
    return s->state > 20 &&
           s->state != kTWAirPlayClientSessionStateInfo; // 25: GET /info sent, or a HomeKit PIN awaited
}

bool APSSendLocked(TWAirPlayClientSession *s, APSRequestKind kind, uint8_t type, const char *method,
                   const char *uri, const APSHeaderList &headers, const void *body, size_t length,
                   TWAirPlayClientSessionResponseCallback callback, void *context)
{
    if (!s->socketSet) return false;
    int tag = s->role == kTWAirPlayClientSessionRoleReceiver ? kTWAirPlayClientSessionTagReceiverControl
                                                             : kTWAirPlayClientSessionTagControl;
    int cseq = s->nextCSeq++;
    std::string cseqText = std::to_string(cseq);
    std::vector<char *> names, values;
    for (const APSHeader &h : headers) {
        names.push_back(const_cast<char *>(h.name.c_str()));
        values.push_back(const_cast<char *>(h.value.c_str()));
    }
    names.push_back(const_cast<char *>("CSeq"));
    values.push_back(cseqText.data());
    MVEPHTTPHeaders list{names.data(), values.data(), int(names.size())};
    s->outstanding[cseq] = {kind, Clock::now() + std::chrono::milliseconds(gReplyDeadlineMs.load()), type,
                            callback, context};
    if (!HTTPSocketSetSendRequestWithMethod(s->socketSet, method, uri, "RTSP/1.0", &list, body, length,
                                            tag)) {
        s->outstanding.erase(cseq);
        TW_LOGW(APS_TAG, "APS could not send %s %s", method, uri);
        return false;
    }
    return true;
}

void APSFinishNegotiation(TWAirPlayClientSession *s, TWAirPlayClientSessionError error,
                          APSDeferredList &deferred)
{
    if (s->negotiationReported) return;
    s->negotiationReported = true;
    s->waitingForUser = false;
    if (s->negotiationCallback) {
        auto callback = s->negotiationCallback;
        void *context = s->callbackContext;
        APSDefer(s, deferred, context, [=] { callback(s, error, context); });
    }
    for (const APSWaiter &waiter : s->waiters) {
        auto callback = waiter.callback;
        void *context = waiter.context;
        APSDefer(s, deferred, context, [=] { callback(s, error, context); });
    }
    s->waiters.clear();
}

void APSAskForPassword(TWAirPlayClientSession *s, int8_t retry, APSDeferredList &deferred)
{
    s->waitingForUser = true;
    if (!s->wantsPasswordCallback) return;
    auto callback = s->wantsPasswordCallback;
    void *context = s->callbackContext;
    APSDefer(s, deferred, context, [=] { callback(s, nullptr, 0, retry, context); });
}

// ---- settings ----

void TWAirPlayClientSessionSetReplyDeadline(int milliseconds)
{
    gReplyDeadlineMs = milliseconds < 100 ? 100 : milliseconds;
}
int TWAirPlayClientSessionGetReplyDeadline(void)
{
    return gReplyDeadlineMs;
}

bool TWAirPlayClientSessionStatusFlagsDeriveStreamKey(int32_t flags)
{
    static const uint32_t kExceptions[] = {0x404,   0x444,   0x104C,  0x10C4,  0x1004C, 0x100C4,
                                           0x10444, 0x10644, 0x18404, 0x18444, 0x30444, 0x80404,
                                           0x98404, 0x1804C, 0x180C4, 0x380C4};
    if (flags < 0) return true;
    if (uint32_t(flags) < 580) return false;
    for (uint32_t value : kExceptions)
        if (uint32_t(flags) == value) return false;
    return true;
}

// ---- address resolution ----

static bool isLinkLocal(const std::string &text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) & 0xFFFF0000u) == 0xA9FE0000u;
}

static TWString *_AirPlaySessionResolveServerAddress(TWString *endpoint)
{
    if (!endpoint) return nullptr;
    const char *name = TWStringCString(endpoint);
    std::string candidate = name;
    char *resolved = nullptr;
    if (SocketSetResolveHost(name, &resolved) && resolved) candidate = resolved;
    std::free(resolved);
    if (isLinkLocal(candidate)) {
        addrinfo *results = nullptr;
        candidate = name;
        if (getaddrinfo(name, nullptr, nullptr, &results) == 0) {
            for (addrinfo *r = results; r; r = r->ai_next) {
                if (r->ai_family != AF_INET || r->ai_socktype != SOCK_STREAM) continue;
                char host[1025] = {};
                if (getnameinfo(r->ai_addr, r->ai_addrlen, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) !=
                    0)
                    continue;
                if (!host[0] || isLinkLocal(host)) continue;
                candidate = host;
                break;
            }
            freeaddrinfo(results);
        }
        TW_LOGD(APS_TAG, "Resolved to %s..", candidate.c_str());
    }
    return TWStringWithCString(candidate.c_str(), uint32_t(candidate.size()));
}

// ---- this machine's identity in SETUP ----

static TWString *machineMACAddress(void)
{
    TWString *mac = GetMacAddress(1);
    if (mac) return mac;
    // No link-layer address here: a random, locally administered one, kept.
    static std::mutex guard;
    std::lock_guard<std::mutex> g(guard);
    TWKVStore *store = AirPlayPairingSharedStorage();
    const char *key = "SENDER_MAC_ADDRESS";
    if (store) {
        TWString *kept = TWKVStoreGetSecureStringForCString(store, key);
        if (kept && TWStringGetLength(kept) == 17) return kept;
        if (kept) TWObjectRelease(kept);
    }
    uint8_t bytes[6];
    if (!AirPlayRandomBytes(bytes, sizeof(bytes))) return nullptr;
    bytes[0] = uint8_t((bytes[0] & 0xFE) | 0x02);
    TWString *made = TWStringWithFormat("%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                                        bytes[3], bytes[4], bytes[5]);
    if (store && made) TWKVStoreSetSecureStringForCString(store, made, key);
    return made;
}

static TWString *newSessionUUID(void)
{
    TWString *uuid = MVOAirplayMediaConnectionGenerateIdentifier();
    if (uuid) TWStringUppercaseString(uuid);
    return uuid;
}

// ---- socket-set callbacks ----

static void _AirPlaySessionSocketSetDisconnect(TWSocketSet *set, int error, void *context)
{
    auto *s = static_cast<TWAirPlayClientSession *>(context);
    RecordScope scope(s);
    if (!scope.entered) return;
    TW_LOGE(APS_TAG, "APS Closing (disconnect error %i)", error);
    APSDeferredList deferred;
    TWSocketSet *toClose = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        if (s->socketSet == set) {
            toClose = s->socketSet;
            s->socketSet = nullptr;
        }
        // Requests still waiting: their users hear of it once (a SETUP or
        // RECORD in flight fails with 0x8002 rather than waiting forever).
        for (auto &entry : s->outstanding) {
            const APSOutstanding &request = entry.second;
            void *ctx = s->callbackContext;
            void *streamContext =
                request.type < kTWAirPlayStreamTypeCount ? s->streamContexts[request.type] : nullptr;
            uint8_t type = request.type;
            if (request.kind == APSRequestKind::External && request.callback) {
                auto callback = request.callback;
                void *userContext = request.context;
                APSDefer(s, deferred, userContext, [=] { callback(s, nullptr, userContext); });
            } else if (request.kind == APSRequestKind::Setup && s->setupFailed[type]) {
                auto callback = s->setupFailed[type];
                APSClearStreamType(s, type);
                APSDefer(s, deferred, ctx, [=] {
                    callback(s, type, kTWAirPlayClientSessionAlreadyRegistered, streamContext, ctx);
                });
            } else if (request.kind == APSRequestKind::Record && s->recordCallbacks[type]) {
                auto callback = s->recordCallbacks[type];
                APSDefer(s, deferred, ctx, [=] {
                    callback(s, type, kTWAirPlayClientSessionAlreadyRegistered, streamContext, ctx);
                });
            }
        }
        s->outstanding.clear();
        s->repliesChanged.notify_all();
        if (!APSIsNegotiated(s)) APSFinishNegotiation(s, kTWAirPlayClientSessionNegotiationFailed, deferred);
        if (s->didEndCallback) {
            auto callback = s->didEndCallback;
            void *ctx = s->callbackContext;
            TWAirPlayClientSessionError reason = error ? kTWAirPlayClientSessionAlreadyRegistered : 0;
            APSDefer(s, deferred, ctx, [=] { callback(s, reason, ctx); });
        }
    }
    if (toClose) {
        SocketSetClose(toClose);
        SocketSetRelease(toClose);
    }
    APSRunDeferred(s, deferred);
}

static void _AirPlaySessionSocketSetConnect(TWSocketSet *, int tag, void *context)
{
    auto *s = static_cast<TWAirPlayClientSession *>(context);
    RecordScope scope(s);
    if (!scope.entered) return;
    if (tag == kTWAirPlayClientSessionTagControl)
        TWAirPlayClientSessionSendGetInfoRequest(s);
    else if (tag == kTWAirPlayClientSessionTagEvents)
        return;
    else if (tag == kTWAirPlayClientSessionTagTiming)
        TW_LOGI(APS_TAG, "Timing Socket Connected.");
    else
        TW_LOGW(APS_TAG, "Unexpected connection on APS tag 0x%02x", tag);
}

static void _AirPlaySessionSocketSetRecv(TWSocketSet *, int tag, unsigned char *, size_t length, void *)
{
    TW_LOGW(APS_TAG, "Unexpected raw recv of %i bytes on APS tag %02x", int(length), tag);
}

static void _AirPlaySessionSocketSetRequest(TWSocketSet *set, int tag, MVEPHTTPRequest *request,
                                            void *context)
{
    auto *s = static_cast<TWAirPlayClientSession *>(context);
    RecordScope scope(s);
    if (!scope.entered) return;
    if (tag == kTWAirPlayClientSessionTagControl) {
        TW_LOGW(APS_TAG, "Unexpected Request on APS tag %02x", tag);
        return;
    }
    if (tag == kTWAirPlayClientSessionTagReceiverControl) {
        APSReceiverHandleRequest(s, tag, request);
        return;
    }
    // The event connection (and anything else): nothing is served here.
    const char *cseq = request ? MVEPHTTPRequestGetHeader(request, "CSeq", true) : nullptr;
    std::string cseqText = cseq ? cseq : "";
    char *names[] = {const_cast<char *>("CSeq")};
    char *values[] = {cseqText.data()};
    MVEPHTTPHeaders headers{names, values, cseq ? 1 : 0};
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (s->socketSet == set)
        HTTPSocketSetSendResponseWithProtocol(set, "RTSP/1.0", 404, "Not Found", &headers, nullptr, 0, tag);
}

static void parseVolume(TWAirPlayClientSession *s, MVEPHTTPResponse *response)
{
    const char *type = MVEPHTTPResponseGetHeader(response, "Content-Type", true);
    if (!type || std::strcmp(type, "text/parameters") != 0 || !response->body) return;
    std::string body(reinterpret_cast<const char *>(response->body), response->bodyLength);
    TW_LOGI(APS_TAG, "%s", body.c_str());
    if (body.find("volume: ") == std::string::npos) return;
    std::string number;
    size_t start = 0;
    for (size_t at; (at = body.find("volume: ", start)) != std::string::npos; start = at + 8)
        number += body.substr(start, at - start);
    number += body.substr(start);
    double volume = std::strtod(number.c_str(), nullptr);
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        s->deviceVolume = volume;
    }
    TW_LOGI(APS_TAG, "Parsed volume: %f", volume);
}

static void handleInfoReply(TWAirPlayClientSession *s, MVEPHTTPResponse *response, APSDeferredList &deferred)
{
    if (response->statusCode != 200) {
        TW_LOGE(APS_TAG, "GET /info answered %i", response->statusCode);
        APSFinishNegotiation(s, kTWAirPlayClientSessionNegotiationFailed, deferred);
        return;
    }
    TWData *body = TWDataWithBytes(response->body, uint32_t(response->bodyLength));
    TWObject *decoded = body ? TWPlistDecode(body) : nullptr;
    if (body) TWObjectRelease(body);
    if (decoded) {
        TWObject *json = TWPlistEncode(decoded, kTWPlistFormatJSON);
        bool isText = json && TWObjectGetType(json) == kTWObjectTypeString;
        TW_LOGV(APS_TAG, "Decoded info plist: %s", isText ? TWStringCString(json) : "");
        if (json) TWObjectRelease(json);
    }
    if (decoded && TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
        // The previous dictionary stays alive with the session: callers hold it lent.
        if (s->info) s->oldInfos.push_back(s->info);
        s->info = decoded;
        decoded = nullptr;
        TWAirPlayLogInfo(s->info);
        TWObject *pi = TWDictionaryObjectForCKey(s->info, "pi");
        if (pi && TWObjectGetType(pi) == kTWObjectTypeString) {
            if (s->peerIdentifier) TWObjectRelease(s->peerIdentifier);
            s->peerIdentifier = TWStringCopy(pi);
            TW_LOGI(APS_TAG, "Got Peer Identifier: %s", TWStringCString(pi));
        }
        TWObject *version = TWDictionaryObjectForCKey(s->info, "sourceVersion");
        if (version && TWObjectGetType(version) == kTWObjectTypeString) {
            TWAirPlayVersion parsed;
            TWAirPlayParseAirPlayVersion(TWStringCString(version), &parsed);
        }
        TWObject *model = TWDictionaryObjectForCKey(s->info, "model");
        const char *modelText =
            model && TWObjectGetType(model) == kTWObjectTypeString ? TWStringCString(model) : nullptr;
        if (modelText) {
            TWAirPlayModel parsed;
            TWAirPlayParseATVModel(modelText, &parsed);
        }
        TWObject *flags = TWDictionaryObjectForCKey(s->info, "statusFlags");
        if (flags && TWObjectGetType(flags) == kTWObjectTypeNumber) {
            s->statusFlags = int32_t(TWNumberUInt64Value(flags));
            s->deriveStreamKey = TWAirPlayClientSessionStatusFlagsDeriveStreamKey(s->statusFlags) ? 1 : 0;
            if (s->statusFlags & 0x200) s->isHomeKit = 1;
        }
        if (modelText) {
            if (std::strstr(modelText, "AirPort")) {
            } else if (std::strstr(modelText, "AudioAccessory")) {
                s->audioAccessory = 1;
            } else if (std::strstr(modelText, "AppleTV")) {
                s->isHomeKit = 0;
            }
        }
    }
    if (decoded) TWObjectRelease(decoded);
    _AirPlaySessionStartNegotiation(s, deferred);
}

static void _AirPlaySessionSocketSetResponse(TWSocketSet *, int tag, MVEPHTTPResponse *response,
                                             void *context)
{
    auto *s = static_cast<TWAirPlayClientSession *>(context);
    RecordScope scope(s);
    if (!scope.entered || !response) return;
    if (tag == kTWAirPlayClientSessionTagReceiverControl) {
        TW_LOGW(APS_TAG, "Unexpected Response on APS tag %02x", tag);
        return;
    }
    TW_LOGV(APS_TAG, "APS reply %i on tag %i", response->statusCode, tag);
    parseVolume(s, response);
    if (tag == kTWAirPlayClientSessionTagTiming) {
        TW_LOGI(APS_TAG, "Recv timing request.");
        return;
    }
    if (tag != kTWAirPlayClientSessionTagControl) return;

    const char *cseqText = MVEPHTTPResponseGetHeader(response, "CSeq", true);
    char *end = nullptr;
    long cseq = cseqText ? std::strtol(cseqText, &end, 10) : -1;
    APSDeferredList deferred;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        auto it = cseqText && end != cseqText ? s->outstanding.find(int(cseq)) : s->outstanding.end();
        if (it == s->outstanding.end()) {
            TW_LOGW(APS_TAG, "APS reply %i with no request of its CSeq (%s): dropped", response->statusCode,
                    cseqText ? cseqText : "none");
            return;
        }
        APSOutstanding request = it->second;
        s->outstanding.erase(it);
        s->repliesChanged.notify_all();
        switch (request.kind) {
        case APSRequestKind::Info:
            handleInfoReply(s, response, deferred);
            break;
        case APSRequestKind::PinStart: {
            // A PIN given before this reply came in has already sent a new
            // /pair-pin-start (or moved on to the PIN exchange): only the
            // reply to the newest request, in the PIN-start state, drives it.
            bool newerPending = false;
            for (const auto &entry : s->outstanding)
                if (entry.second.kind == APSRequestKind::PinStart) newerPending = true;
            if (newerPending || s->state != kTWAirPlayClientSessionStatePinStart) {
                TW_LOGI(APS_TAG, "Reply %i to an earlier pair-pin-start: dropped", response->statusCode);
                break;
            }
            APSHandleNegotiationReply(s, response, deferred);
            break;
        }
        case APSRequestKind::Negotiation:
        case APSRequestKind::Pin:
            APSHandleNegotiationReply(s, response, deferred);
            break;
        case APSRequestKind::Setup:
            APSHandleSetupReply(s, request.type, response, deferred);
            break;
        case APSRequestKind::Record:
            APSHandleRecordReply(s, request.type, response, deferred);
            break;
        case APSRequestKind::External:
            if (request.callback) {
                MVEPHTTPResponse *copy = MVEPHTTPResponseClone(response);
                auto callback = request.callback;
                void *ctx = request.context;
                APSDefer(s, deferred, ctx, [=] { callback(s, copy, ctx); });
                deferred.back().cleanup = [=] { MVEPHTTPResponseRelease(copy); };
            }
            break;
        default:
            break;
        }
    }
    APSRunDeferred(s, deferred);
}

static void _AirPlaySessionSocketSetWantsPassword(TWSocketSet *set, int tag, char *text, int number,
                                                  bool retry, void *context)
{
    auto *s = static_cast<TWAirPlayClientSession *>(context);
    RecordScope scope(s);
    if (!scope.entered) return;
    APSDeferredList deferred;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        if (s->pinPairingStarted && s->password && APSIsNegotiated(s) && !retry) {
            if (s->socketSet == set) SocketSetSetPassword(set, TWStringCString(s->password));
            return;
        }
        if (s->wantsPasswordCallback) {
            auto callback = s->wantsPasswordCallback;
            void *ctx = s->callbackContext;
            APSDefer(s, deferred, ctx, [=] { callback(s, text, number, int8_t(retry ? 1 : 0), ctx); });
        }
    }
    (void)tag;
    APSRunDeferred(s, deferred);
}

// ---- reply deadlines ----

static void deadlineTick(TWTimer *, void *context)
{
    auto *s = static_cast<TWAirPlayClientSession *>(context);
    RecordScope scope(s);
    if (!scope.entered) return;
    APSDeferredList deferred;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        Clock::time_point now = Clock::now();
        for (auto it = s->outstanding.begin(); it != s->outstanding.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            APSOutstanding request = it->second;
            int cseq = it->first;
            it = s->outstanding.erase(it);
            s->repliesChanged.notify_all();
            TW_LOGE(APS_TAG, "APS request CSeq %i had no reply in time (state %u)", cseq, s->state);
            switch (request.kind) {
            case APSRequestKind::Info:
            case APSRequestKind::Negotiation:
            case APSRequestKind::PinStart:
            case APSRequestKind::Pin:
                APSFinishNegotiation(s, kTWAirPlayClientSessionNegotiationFailed, deferred);
                break;
            case APSRequestKind::Setup: {
                auto callback = s->setupFailed[request.type];
                void *streamContext = s->streamContexts[request.type];
                void *ctx = s->callbackContext;
                APSClearStreamType(s, request.type);
                if (callback)
                    APSDefer(s, deferred, ctx, [=] {
                        callback(s, request.type, kTWAirPlayClientSessionAlreadyRegistered, streamContext,
                                 ctx);
                    });
                break;
            }
            case APSRequestKind::Record: {
                auto callback = s->recordCallbacks[request.type];
                void *streamContext = s->streamContexts[request.type];
                void *ctx = s->callbackContext;
                if (callback)
                    APSDefer(s, deferred, ctx, [=] {
                        callback(s, request.type, kTWAirPlayClientSessionAlreadyRegistered, streamContext,
                                 ctx);
                    });
                break;
            }
            case APSRequestKind::External:
                if (request.callback) {
                    auto callback = request.callback;
                    void *ctx = request.context;
                    APSDefer(s, deferred, ctx, [=] { callback(s, nullptr, ctx); });
                }
                break;
            default:
                break;
            }
        }
    }
    APSRunDeferred(s, deferred);
}

// ---- registry ----

TWAirPlayClientSessionManager *TWAirPlayClientSessionManagerShared(void)
{
    static TWAirPlayClientSessionManager *shared = new TWAirPlayClientSessionManager();
    return shared;
}

TWAirPlayClientSessionError TWAirPlayClientSessionManagerFindSession(TWAirPlayClientSession **out,
                                                                     TWString *key)
{
    if (!key) return kTWAirPlayClientSessionNotFound;
    TWAirPlayClientSessionManager *manager = TWAirPlayClientSessionManagerShared();
    std::lock_guard<std::mutex> g(gRegistryMutex);
    auto it = manager->sessions.find(TWStringCString(key));
    if (it == manager->sessions.end()) return kTWAirPlayClientSessionNotFound;
    TW_LOGI(APS_TAG, "TWAirPlayClientSessionManager found session: %s", TWLogFormatIP(TWStringCString(key)));
    if (out) *out = it->second;
    return 0;
}

TWAirPlayClientSessionError TWAirPlayClientSessionManagerAddSession(TWAirPlayClientSession *session)
{
    if (!session || !session->endpoint) return kTWAirPlayClientSessionAlreadyRegistered;
    TWAirPlayClientSessionManager *manager = TWAirPlayClientSessionManagerShared();
    std::lock_guard<std::mutex> g(gRegistryMutex);
    std::string key = TWStringCString(session->endpoint);
    if (manager->sessions.count(key)) return kTWAirPlayClientSessionAlreadyRegistered;
    TW_LOGI(APS_TAG, "TWAirPlayClientSessionManager adding session: %s", TWLogFormatIP(key.c_str()));
    session->retainCount++;
    manager->sessions[key] = session;
    return 0;
}

// With the registry's lock held: takes this session's own entry (a newer
// session of the endpoint stays) and drops the registry's reference; true
// when that was the last reference.
static bool removeLocked(TWAirPlayClientSession *session, bool *found)
{
    TWAirPlayClientSessionManager *manager = TWAirPlayClientSessionManagerShared();
    auto it = manager->sessions.find(TWStringCString(session->endpoint));
    *found = it != manager->sessions.end() && it->second == session;
    if (!*found) return false;
    manager->sessions.erase(it);
    return --session->retainCount <= 0;
}

TWAirPlayClientSessionError TWAirPlayClientSessionManagerRemoveSession(TWAirPlayClientSession *session)
{
    if (!session || !session->endpoint) return kTWAirPlayClientSessionNotFound;
    bool found = false, last = false;
    {
        std::lock_guard<std::mutex> g(gRegistryMutex);
        last = removeLocked(session, &found);
    }
    if (!found) return kTWAirPlayClientSessionNotFound;
    if (last) {
        TWAirPlayClientSession *doomed = session;
        TWAirPlayClientSessionDestroy(&doomed);
    }
    return 0;
}

uint32_t TWAirPlayClientSessionManagerCount(void)
{
    TWAirPlayClientSessionManager *manager = TWAirPlayClientSessionManagerShared();
    std::lock_guard<std::mutex> g(gRegistryMutex);
    return uint32_t(manager->sessions.size());
}

// ---- creation, joining, release ----

TWAirPlayClientSessionError TWAirPlayClientSessionForEndpoint(
    TWAirPlayClientSession **out, TWString *endpoint, int role, MVOHTTPHeaderSettings *headerSettings,
    int adoptedSocket, uint16_t port, TWAirPlayClientSessionNegotiationCallback negotiation,
    TWAirPlayClientSessionDidEndCallback didEnd, TWAirPlayClientSessionWantsPasswordCallback wantsPassword,
    TWObject *password, void *context, bool createIfMissing)
{
    if (!endpoint) return kTWAirPlayClientSessionNotFound;
    TWString *resolved = role == kTWAirPlayClientSessionRoleClient
                             ? _AirPlaySessionResolveServerAddress(endpoint)
                             : TWStringCopy(endpoint);
    TW_LOGI(APS_TAG, "TWAirPlayClientSession address: %s port: %i", TWLogFormatIP(TWStringCString(endpoint)),
            port);

    // Join: found and retained under the registry's lock, so that it cannot
    // go away between the two.
    TWAirPlayClientSession *found = nullptr;
    {
        TWAirPlayClientSessionManager *manager = TWAirPlayClientSessionManagerShared();
        std::lock_guard<std::mutex> g(gRegistryMutex);
        auto it = manager->sessions.find(TWStringCString(endpoint));
        if (it == manager->sessions.end() && resolved) it = manager->sessions.find(TWStringCString(resolved));
        if (it != manager->sessions.end()) {
            found = it->second;
            found->retainCount++;
        }
    }
    if (found) {
        if (resolved) TWObjectRelease(resolved);
        APSDeferredList deferred;
        {
            std::lock_guard<std::recursive_mutex> g(found->lock);
            if (APSIsNegotiated(found) || found->negotiationReported) {
                TWAirPlayClientSessionError outcome =
                    APSIsNegotiated(found) ? 0 : kTWAirPlayClientSessionNegotiationFailed;
                if (negotiation)
                    APSDefer(found, deferred, context, [=] { negotiation(found, outcome, context); });
            } else {
                TW_LOGI(APS_TAG, "APS: second connection joins during negotiation; it is told the outcome");
                if (negotiation) found->waiters.push_back({negotiation, context});
            }
        }
        if (out) *out = found;
        APSRunDeferred(found, deferred);
        return 0;
    }
    if (!createIfMissing) {
        if (resolved) TWObjectRelease(resolved);
        return kTWAirPlayClientSessionNotFound;
    }

    if (role == kTWAirPlayClientSessionRoleReceiver && adoptedSocket <= 0) {
        // The receiver role serves a connection a sender already made.
        if (resolved) TWObjectRelease(resolved);
        TW_LOGE(APS_TAG, "TWAirPlayClientSession: Failed to create a server session without a socket");
        if (negotiation) negotiation(nullptr, kTWAirPlayClientSessionNoSocket, context);
        return kTWAirPlayClientSessionNoSocket;
    }

    auto *s = new TWAirPlayClientSession();
    s->headerSettings = headerSettings;
    s->endpoint = TWStringCopy(endpoint);
    s->resolvedAddress = resolved;
    s->role = role;
    s->port = port;
    s->adoptedSocket = adoptedSocket;
    s->negotiationCallback = negotiation;
    s->didEndCallback = didEnd;
    s->wantsPasswordCallback = wantsPassword;
    s->callbackContext = context;
    if (password && TWObjectGetType(password) == kTWObjectTypeString) s->password = TWStringCopy(password);
    if (password && TWObjectGetType(password) == kTWObjectTypeArray) s->passwords = TWArrayCopy(password);
    s->info = TWDictionaryWithCapacity(16);
    s->macAddress = machineMACAddress();
    s->sessionUUID = newSessionUUID();
    if (role == kTWAirPlayClientSessionRoleReceiver) s->pairing = AirPlayPairingContextCreate(0);
    if (role == kTWAirPlayClientSessionRoleClient) {
        s->pairing = AirPlayPairingContextCreate(1);
        if (s->pairing) AirPlayPairingContexSetPeerIdentifier(s->pairing, s->endpoint);
    }
    gRecords.add(s);
    if (TWAirPlayClientSessionManagerAddSession(s) != 0) {
        TWAirPlayClientSession *doomed = s;
        s->retainCount = 0;
        TWAirPlayClientSessionDestroy(&doomed);
        return kTWAirPlayClientSessionAlreadyRegistered;
    }

    s->deadlineTimer = TWTimerCreate(s, deadlineTick, 0.1);
    if (s->deadlineTimer) {
        TWString *name = TWStringWithCString("APS Deadline", 12);
        TWTimerSetName(s->deadlineTimer, name);
        if (name) TWObjectRelease(name);
        TWTimerSetRepeats(s->deadlineTimer, true);
        TWTimerStart(s->deadlineTimer);
    }

    TWSocketSet *set = nullptr;
    SocketSetCreate(&set);
    // The session's own reference, kept while socketSet names the set: a set
    // that ends by itself (the receiver went away) frees itself once its
    // threads are done, which can be while Destroy is closing it.
    if (set) SocketSetRetain(set);
    APSDeferredList deferred;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        s->socketSet = set;
        if (set) {
            SocketSetSetIdentifier(set, "APS");
            if (s->password) SocketSetSetPassword(set, TWStringCString(s->password));
            HTTPSocketSetSetCallbacks(
                set, _AirPlaySessionSocketSetDisconnect, _AirPlaySessionSocketSetConnect,
                role == kTWAirPlayClientSessionRoleReceiver ? APSReceiverAccept : nullptr,
                _AirPlaySessionSocketSetRecv, nullptr, _AirPlaySessionSocketSetRequest,
                _AirPlaySessionSocketSetResponse, _AirPlaySessionSocketSetWantsPassword, s);
        }
    }
    if (out) *out = s;
    if (!set) {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        TW_LOGE(APS_TAG, "APS could not create its socket set");
        APSFinishNegotiation(s, kTWAirPlayClientSessionNegotiationFailed, deferred);
    } else if (role == kTWAirPlayClientSessionRoleReceiver) {
        // The owner adds the sender's connection with TWAirPlayClientSessionStart.
    } else if (adoptedSocket) {
        SocketSetAddExistingConnectedTCPSocketToSet(set, adoptedSocket, kTWAirPlayClientSessionTagControl,
                                                    true);
        std::lock_guard<std::recursive_mutex> g(s->lock);
        _AirPlaySessionStartNegotiation(s, deferred);
    } else if (!SocketSetAddSocketToSet(set, TWStringCString(s->endpoint), 0, port, kSocketTypeTCPClient,
                                        kTWAirPlayClientSessionTagControl, true)) {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        TW_LOGE(APS_TAG, "APS could not open the control connection");
        APSFinishNegotiation(s, kTWAirPlayClientSessionNegotiationFailed, deferred);
    }
    APSRunDeferred(s, deferred);
    return 0;
}

TWAirPlayClientSession *TWAirPlayClientSessionRetain(TWAirPlayClientSession *session)
{
    if (session) session->retainCount++;
    return session;
}

int TWAirPlayClientSessionRelease(TWAirPlayClientSession *session)
{
    if (!session) return 0;
    int32_t now;
    bool destroy = false;
    {
        // Under the registry's lock, so that a user joining through the
        // registry and this release see one count.
        std::lock_guard<std::mutex> g(gRegistryMutex);
        int32_t before = session->retainCount.fetch_sub(1);
        now = before - 1;
        if (before <= 1) {
            destroy = true;
        } else if (before == 2) {
            // Only the registry's reference would be left: it goes too. When
            // the session was unregistered meanwhile, another user holds it.
            bool found = false;
            destroy = removeLocked(session, &found);
            now = 1;
        }
    }
    TW_LOGW(APS_TAG, "TWAirPlayClientSession Release: %i", now);
    if (destroy) {
        TWAirPlayClientSession *doomed = session;
        TWAirPlayClientSessionDestroy(&doomed);
    }
    return now;
}

TWAirPlayClientSessionError TWAirPlayClientSessionDestroy(TWAirPlayClientSession **pointer)
{
    if (!pointer || !*pointer) return 0;
    TWAirPlayClientSession *s = *pointer;
    *pointer = nullptr;
    if (s->retainCount > 0)
        TW_LOGW(APS_TAG, "Warning Destroying TWAirPlayClientSession with retain count: %i",
                int(s->retainCount));
    TW_LOGW(APS_TAG, "TWAirPlayClientSession Destroy:");
    TWSocketSet *set = nullptr;
    TWTimer *timer = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        set = s->socketSet;
        s->socketSet = nullptr;
        timer = s->deadlineTimer;
        s->deadlineTimer = nullptr;
        s->callbackGeneration++;
        s->outstanding.clear();
        s->repliesChanged.notify_all();
    }
    if (set) {
        TW_LOGI(APS_TAG, "Cleaning up sockets.");
        HTTPSocketSetSetCallbacks(set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
        SocketSetClose(set);
        SocketSetRelease(set);
    }
    if (timer) TWTimerDestroy(timer);
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        if (s->pairing) AirPlayPairingContextDestroy(s->pairing);
        if (s->homeKit) AirplayHomeKitPairingContextDestroy(s->homeKit);
        if (s->pinPairing) AirPlayPinPairingContextDestroy(s->pinPairing);
        APSReceiverFreeHandlers(s);
        if (s->mfiSAP) AirPlayMFiSAPCtxDestroy(s->mfiSAP);
        s->pairing = nullptr;
        s->homeKit = nullptr;
        s->pinPairing = nullptr;
        s->mfiSAP = nullptr;
        for (TWObject **field :
             {&s->streamIV, &s->streamKey, &s->peerDeviceID, &s->resolvedAddress, &s->passwords, &s->password,
              &s->info, &s->infoReply, &s->endpoint, &s->peerIdentifier, &s->macAddress, &s->sessionUUID}) {
            if (*field) TWObjectRelease(*field);
            *field = nullptr;
        }
        for (TWDictionary *old : s->oldInfos)
            TWObjectRelease(old);
        s->oldInfos.clear();
    }
    gRecords.retire(s);
    return 0;
}

static void clearCallbacks(TWAirPlayClientSession *s, bool all, void *context)
{
    std::unique_lock<std::recursive_mutex> g(s->lock);
    if (all || s->callbackContext == context) {
        s->negotiationCallback = nullptr;
        s->didEndCallback = nullptr;
        s->wantsPasswordCallback = nullptr;
        s->callbackContext = nullptr;
        s->callbackGeneration++;
    }
    if (!all) {
        s->contextGenerations[context]++;
        for (auto it = s->waiters.begin(); it != s->waiters.end();)
            it = it->context == context ? s->waiters.erase(it) : it + 1;
        for (int type = 0; type < kTWAirPlayStreamTypeCount; type++) {
            if (s->streamContexts[type] != context) continue;
            s->setupDone[type] = nullptr;
            s->setupFailed[type] = nullptr;
            s->recordCallbacks[type] = nullptr;
        }
        for (auto &entry : s->outstanding)
            if (entry.second.context == context) entry.second.callback = nullptr;
    }
    // A callback running on another thread finishes before this returns.
    std::thread::id self = std::this_thread::get_id();
    s->callbacksIdle.wait(g, [&] {
        for (std::thread::id id : s->callbacksInFlight)
            if (id != self) return false;
        return true;
    });
}

void TWAirPlayClientSessionClearCallbacks(TWAirPlayClientSession *session)
{
    if (session) clearCallbacks(session, true, nullptr);
}

void TWAirPlayClientSessionClearCallbacksForContext(TWAirPlayClientSession *session, void *context)
{
    if (session) clearCallbacks(session, false, context);
}

void TWAirPlayClientSessionSetPassword(TWAirPlayClientSession *session, TWString *password)
{
    if (!session) return;
    APSDeferredList deferred;
    {
        std::lock_guard<std::recursive_mutex> g(session->lock);
        if (session->socketSet && password)
            SocketSetSetPassword(session->socketSet, TWStringCString(password));
        if (session->password) TWObjectRelease(session->password);
        session->password = password ? TWStringCopy(password) : nullptr;
        APSResumeWithPassword(session, deferred);
    }
    APSRunDeferred(session, deferred);
}

void TWAirPlayClientSessionSendGetInfoRequest(TWAirPlayClientSession *session)
{
    if (!session) return;
    std::lock_guard<std::recursive_mutex> g(session->lock);
    if (!session->socketSet) return;
    session->state = kTWAirPlayClientSessionStateInfo;
    APSSendLocked(session, APSRequestKind::Info, 0, "GET", "/info",
                  {{"Dacp-Id", APSDacpID(session)},
                   {"Active-Remote", APSActiveRemote(session)},
                   {"User-Agent", APSUserAgent(session)},
                   {"X-Apple-ProtocolVersion", "1"}},
                  nullptr, 0);
}

bool TWAirPlayClientSessionSendRequest(TWAirPlayClientSession *session, const char *method, const char *uri,
                                       const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                       TWAirPlayClientSessionResponseCallback callback, void *context)
{
    if (!session || !method || !uri) return false;
    APSHeaderList list;
    if (headers)
        for (int i = 0; i < headers->count; i++) {
            if (CStringEqualToCStringInsensitive(headers->names[i], "CSeq")) continue;
            list.push_back({headers->names[i], headers->values[i]});
        }
    std::lock_guard<std::recursive_mutex> g(session->lock);
    return APSSendLocked(session, APSRequestKind::External, 0, method, uri, list, body, length, callback,
                         context);
}

// ---- queries ----

#define APS_GET(type, expression, fallback)                                                                  \
    if (!session) return fallback;                                                                           \
    std::lock_guard<std::recursive_mutex> g(session->lock);                                                  \
    return expression;

TWString *TWAirPlayClientSessionGetEndpoint(TWAirPlayClientSession *session){
    APS_GET(TWString *, session->endpoint,
            nullptr)} TWString *TWAirPlayClientSessionGetResolvedAddress(TWAirPlayClientSession *session){
    APS_GET(TWString *, session->resolvedAddress ? session->resolvedAddress : session->endpoint,
            nullptr)} TWDictionary *TWAirPlayClientSessionGetInfo(TWAirPlayClientSession *session){
    APS_GET(TWDictionary *, session->info, nullptr)} int32_t
    TWAirPlayClientGetSessionFlags(TWAirPlayClientSession *session){
        APS_GET(int32_t, session->statusFlags, 0)} uint8_t
    TWAirPlayClientGetIsHomeKit(TWAirPlayClientSession *session)
{
    APS_GET(uint8_t, session->isHomeKit, 0)
}
bool TWAirPlayClientGetIsMFiSAP(TWAirPlayClientSession *session){
    APS_GET(bool, session->useMFiSAP && session->mfiSAP,
            false)} AirPlayMFiSAPCtx *TWAirPlayClientGetMFiSAP(TWAirPlayClientSession *session)
{
    APS_GET(AirPlayMFiSAPCtx *, session->mfiSAP, nullptr)
}
bool TWAirPlayClientSessionHadAudioFirst(TWAirPlayClientSession *session)
{
    APS_GET(bool, session->hadAudioFirst != 0, false)
}
bool TWAirPlayClientSessionHasAudio(TWAirPlayClientSession *session)
{
    APS_GET(bool, session->connectionIDs[kTWAirPlayStreamTypeAudio] != 0, false)
}
bool TWAirPlayClientSessionHasMirroring(TWAirPlayClientSession *session){
    APS_GET(bool, session->connectionIDs[kTWAirPlayStreamTypeScreen] != 0, false)} uint64_t
    TWAirPlayClientSessionGetConnectionIDForStream(TWAirPlayClientSession *session, uint8_t type)
{
    APS_GET(uint64_t, type < kTWAirPlayStreamTypeCount ? session->connectionIDs[type] : 0, 0)
}
float TWAirPlayClientSessionGetDeviceVolume(TWAirPlayClientSession *session){
    APS_GET(float, float(session->deviceVolume), 0.0f)} uint32_t
    TWAirPlayClientSessionGetState(TWAirPlayClientSession *session)
{
    APS_GET(uint32_t, session->state, 0)
}
bool TWAirPlayClientSessionGetDeriveStreamKey(TWAirPlayClientSession *session){
    APS_GET(bool, session->deriveStreamKey != 0, false)} uint8_t
    TWAirPlayClientSessionIsAudioAccessory(TWAirPlayClientSession *session)
{
    APS_GET(uint8_t, session->audioAccessory, 0)
}
int TWAirPlayClientSessionGetTagForControlRequests(void)
{
    return kTWAirPlayClientSessionTagControl;
}
TWSocketSet *TWAirPlayClientSessionGetSocketSetForTag(TWAirPlayClientSession *session, int){
    APS_GET(TWSocketSet *, session->socketSet,
            nullptr)} TWString *TWAirPlayClientSessionGetMACAddress(TWAirPlayClientSession *session){
    APS_GET(TWString *, session->macAddress,
            nullptr)} TWString *TWAirPlayClientSessionGetSessionUUID(TWAirPlayClientSession *session){
    APS_GET(TWString *, session->sessionUUID, nullptr)} int32_t
    TWAirPlayClientSessionGetRetainCount(TWAirPlayClientSession *session)
{
    return session ? session->retainCount.load() : 0;
}
