// The receiver role of the AirPlay session: the sender's requests on tag 94.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "high-level-airplay-units/TWAirPlayClientSessionInternal.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

struct TWAirPlayClientSessionHandler {
    TWString *method = nullptr;
    TWString *path = nullptr;
    int exact = 0;
    TWAirPlayClientSessionRequestHandler handler = nullptr;
    void *context = nullptr;
};

namespace {

const char *kPublic =
    "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, POST, GET";

enum HeaderSet { kSetNone = 0, kSet1, kSet2, kSet3, kSet4, kSet5, kSet6, kSet7 };

std::vector<std::pair<std::string, std::string>> HeadersOf(TWAirPlayClientSession *s, HeaderSet set)
{
    switch (set) {
    case kSet1:
        return {{"Server", "AirTunes/230.33"}};
    case kSet2:
        return {{"Server", "AirTunes/230.33"}, {"Session", "1"}, {"Audio-Jack-Status", "connected"}};
    case kSet3:
        return {{"Server", "AirTunes/230.33"}, {"AudioLatency", "2205"}};
    case kSet4:
        return {{"Server", "AirTunes/250.33"}, {"Public", kPublic}};
    case kSet5:
        return {{"Server", "AirTunes/230.33"}, {"Content-Type", "application/x-apple-binary-plist"}};
    case kSet6:
        return {{"Server", "AirTunes/150.33"}};
    case kSet7:
        return {{"User-Agent", APSUserAgent(s)}, {"Content-Type", "application/octet-stream"}};
    default:
        return {};
    }
}

// One reply on the request's tag, with its CSeq echoed.
void Reply(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request, int status, const char *reason,
           HeaderSet set, const void *body = nullptr, size_t length = 0, const char *protocol = "RTSP/1.0")
{
    auto pairs = HeadersOf(s, set);
    const char *cseq = request ? MVEPHTTPRequestGetHeader(request, "CSeq", true) : nullptr;
    if (cseq) pairs.emplace_back("CSeq", cseq);
    std::vector<char *> names, values;
    for (auto &p : pairs) {
        names.push_back(p.first.data());
        values.push_back(p.second.data());
    }
    MVEPHTTPHeaders headers{names.data(), values.data(), int(names.size())};
    TWSocketSet *socketSet;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        socketSet = s->socketSet;
        if (socketSet) SocketSetRetain(socketSet);
    }
    if (!socketSet) return;
    HTTPSocketSetSendResponseWithProtocol(socketSet, protocol, status, reason, &headers, body, length, tag);
    SocketSetRelease(socketSet);
}

void ReplyPlist(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request, HeaderSet set, TWObject *object,
                const char *protocol = "RTSP/1.0")
{
    TWObject *encoded = TWPlistEncode(object, kTWPlistFormatBinary);
    if (!encoded) {
        Reply(s, tag, request, 500, "Internal Server Error", kSetNone);
        return;
    }
    Reply(s, tag, request, 200, "OK", set, TWDataGetBytes((TWData *)encoded),
          TWDataGetLength((TWData *)encoded), protocol);
    TWObjectRelease(encoded);
}

bool Contains(const char *text, const char *part)
{
    return text && std::strstr(text, part);
}

const char *Text(TWObject *object, const char *fallback)
{
    return object && TWObjectGetType(object) == kTWObjectTypeString ? TWStringCString((TWString *)object)
                                                                    : fallback;
}

bool Verified(TWAirPlayClientSession *s)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    return s->serverVerified;
}

void RefuseUnverified(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request)
{
    TW_LOGW(APS_TAG, "Refusing %s %s before pair-verify", request->method, request->uri);
    Reply(s, tag, request, 470, "Connection Authorization Required", kSetNone);
}

bool Matches(const TWAirPlayClientSessionHandler *h, const char *method, const char *path, int exact)
{
    if (std::strcmp(TWStringCString(h->method), method) != 0) return false;
    if (!path || !h->path) return true;
    const char *own = TWStringCString(h->path);
    if (!h->exact && !exact) return std::strncmp(path, own, std::strlen(own)) == 0;
    return std::strcmp(path, own) == 0;
}

void HandleSetup(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request)
{
    const char *type = MVEPHTTPRequestGetHeader(request, "content-type", true);
    if (!type || std::strcmp(type, "application/x-apple-binary-plist") != 0) {
        Reply(s, tag, request, 404, "Not Found", kSetNone);
        return;
    }
    TWAirPlayClientSessionSetupStreamCallback setup;
    void *context;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        setup = s->setupStreamCallback;
        context = s->callbackContext;
    }
    if (!setup) {
        Reply(s, tag, request, 500, "Internal Server Error", kSetNone);
        return;
    }
    TWObject *decoded = nullptr;
    if (request->body && request->bodyLength && request->bodyLength < UINT32_MAX) {
        TWData *body = TWDataWithBytes(request->body, uint32_t(request->bodyLength));
        decoded = TWPlistDecode((TWObject *)body);
        TWObjectRelease((TWObject *)body);
    }
    if (!decoded || TWObjectGetType(decoded) != kTWObjectTypeDictionary) {
        if (decoded) TWObjectRelease(decoded);
        Reply(s, tag, request, 400, "Bad Request", kSetNone);
        return;
    }
    auto *d = (TWDictionary *)decoded;
    TW_LOGD(APS_TAG, "Got Shared Setup Plist:");
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        for (const char *key : {"name", "model"}) {
            TWObject *value = TWDictionaryObjectForCKey(d, key);
            if (!value || !s->info) continue;
            TWString *k = TWStringWithCString(key, 0);
            TWDictionarySetObjectForKey(s->info, value, (TWObject *)k);
            TWStringRelease(k);
        }
        TWObject *id = TWDictionaryObjectForCKey(d, "deviceID");
        if (!s->peerDeviceID && id && TWObjectGetType(id) == kTWObjectTypeString)
            s->peerDeviceID = TWStringCopy((TWString *)id);
    }
    TW_LOGD(APS_TAG, "Shared Device Model: %s, OSBuildVersion: %s, APSourceVersion: %s",
            Text(TWDictionaryObjectForCKey(d, "model"), "<unknown>"),
            Text(TWDictionaryObjectForCKey(d, "osBuildVersion"), "<unknown>"),
            Text(TWDictionaryObjectForCKey(d, "sourceVersion"), "<unknown>"));
    TWObject *streams = TWDictionaryObjectForCKey(d, "streams");
    if (!streams || TWObjectGetType(streams) != kTWObjectTypeArray || TWArrayCount((TWArray *)streams) == 0) {
        TWObjectRelease(decoded);
        Reply(s, tag, request, 200, "OK", kSet6);
        return;
    }
    TWArray *entries = TWArrayWithCapacity(TWArrayCount((TWArray *)streams));
    TWString *typeKey = TWStringWithCString("type", 0);
    TWString *portKey = TWStringWithCString("dataPort", 0);
    bool failed = false;
    for (uint32_t i = 0; i < TWArrayCount((TWArray *)streams) && !failed; i++) {
        TWObject *entry = TWArrayObjectAtIndex((TWArray *)streams, i);
        if (!entry || TWObjectGetType(entry) != kTWObjectTypeDictionary) continue;
        TWObject *typeValue = TWDictionaryObjectForCKey((TWDictionary *)entry, "type");
        uint32_t streamType = typeValue && TWObjectGetType(typeValue) == kTWObjectTypeNumber
                                  ? TWNumberUInt32Value(typeValue)
                                  : 0;
        TWDictionary *reply = TWDictionaryWithCapacity(3);
        TWNumber *typeNumber = TWNumberWithUInt32Value(streamType);
        TWDictionarySetObjectForKey(reply, (TWObject *)typeNumber, (TWObject *)typeKey);
        TWObjectRelease((TWObject *)typeNumber);
        uint16_t port = 0;
        setup(s, streamType, (TWDictionary *)entry, &port, reply, context);
        if (port == 0 && TWDictionaryObjectForCKey(reply, "dataPort")) {
            failed = true;
        } else {
            TWNumber *portNumber = TWNumberWithUInt32Value(port);
            TWDictionarySetObjectForKey(reply, (TWObject *)portNumber, (TWObject *)portKey);
            TWObjectRelease((TWObject *)portNumber);
            TWArrayAddObject(entries, (TWObject *)reply);
        }
        TWObjectRelease((TWObject *)reply);
    }
    TWStringRelease(typeKey);
    TWStringRelease(portKey);
    TWObjectRelease(decoded);
    if (failed) {
        TWObjectRelease((TWObject *)entries);
        Reply(s, tag, request, 500, "Internal Server Error", kSetNone);
        return;
    }
    int eventPort = 0;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        if (s->socketSet) {
            if (SocketSetGetFileDescriptorForTag(s->socketSet, kTWAirPlayClientSessionTagEventListener) < 0) {
                SocketSetSetHuntForPorts(s->socketSet, true);
                SocketSetAddSocketToSet(s->socketSet, nullptr, 0, 0, kSocketTypeTCPServer,
                                        kTWAirPlayClientSessionTagEventListener, false);
                SocketSetSetHuntForPorts(s->socketSet, false);
            }
            eventPort = SocketSetGetLocalPortForTag(s->socketSet, kTWAirPlayClientSessionTagEventListener);
        }
    }
    TWDictionary *body = TWDictionaryWithCapacity(3);
    auto set = [body](const char *key, TWObject *value) {
        TWString *k = TWStringWithCString(key, 0);
        TWDictionarySetObjectForKey(body, value, (TWObject *)k);
        TWStringRelease(k);
        TWObjectRelease(value);
    };
    set("streams", (TWObject *)entries);
    set("eventPort", (TWObject *)TWNumberWithUInt32Value(uint32_t(eventPort > 0 ? eventPort : 0)));
    set("timingPort", (TWObject *)TWNumberWithUInt32Value(kTWAirPlayClientSessionReceiverTimingPort));
    ReplyPlist(s, tag, request, kSet2, (TWObject *)body);
    TWObjectRelease((TWObject *)body);
}

void HandlePinSetup(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request)
{
    uint8_t *output = nullptr;
    uint32_t outputLength = 0;
    int result = -1;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        if (s->socketSet) disablePasswordForTag(s->socketSet, tag);
        if (!s->pairing) s->pairing = AirPlayPairingContextCreate(0);
        if (!s->pinPairing && s->pairing) {
            s->pinPairing = AirPlayPinPairingContextCreate(0);
            if (s->pinPairing) {
                AirPlayPinPairingContextSetPairingContext(s->pinPairing, s->pairing);
                TWString *pin = s->passwords && TWArrayCount(s->passwords)
                                    ? TWArrayStringObjectAtIndex(s->passwords, 0)
                                    : s->password;
                if (pin) AirPlayPinPairingContextSetPassword(s->pinPairing, TWStringCString(pin));
            }
        }
        if (s->pinPairing && request->bodyLength <= UINT32_MAX)
            result = AirPlayPinPairingProcessPinSetup(s->pinPairing, request->body,
                                                      uint32_t(request->bodyLength), &output, &outputLength);
    }
    if (result == 0 && output && outputLength) {
        Reply(s, tag, request, 200, "OK", kSet5, output, outputLength);
    } else if (result == 0) {
        Reply(s, tag, request, 200, "OK", kSetNone);
    } else if (result == 401) {
        Reply(s, tag, request, 401, "Unauthorized", kSetNone);
    } else {
        Reply(s, tag, request, 404, "Not Found", kSetNone);
    }
    std::free(output);
}

} // namespace

void APSReceiverFreeHandlers(TWAirPlayClientSession *s)
{
    for (TWAirPlayClientSessionHandler *h : s->handlers) {
        TWStringRelease(h->method);
        TWStringRelease(h->path);
        delete h;
    }
    s->handlers.clear();
}

void APSReceiverAccept(TWSocketSet *set, int listenTag, int fd, const struct sockaddr *, void *context)
{
    auto *s = static_cast<TWAirPlayClientSession *>(context);
    bool adopt = s && listenTag == kTWAirPlayClientSessionTagEventListener &&
                 SocketSetGetFileDescriptorForTag(set, kTWAirPlayClientSessionTagEventAccepted) < 0;
    if (!adopt ||
        !SocketSetAddExistingConnectedTCPSocketToSet(set, fd, kTWAirPlayClientSessionTagEventAccepted, true))
        close(fd);
}

int TWAirPlayClientSessionStart(TWAirPlayClientSession *s)
{
    if (!s) return 0;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!s->socketSet) return 0;
    int fd = SocketSetGetFileDescriptorForTag(s->socketSet, kTWAirPlayClientSessionTagReceiverControl);
    if (fd >= 0) return fd;
    return SocketSetAddExistingConnectedTCPSocketToSet(s->socketSet, s->adoptedSocket,
                                                       kTWAirPlayClientSessionTagReceiverControl, true)
               ? 1
               : 0;
}

void TWAirPlayClientSessionSetCallbackContext(TWAirPlayClientSession *s, void *context)
{
    if (!s) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->callbackContext = context;
}

void TWAirPlayClientSessionSetSetupStreamCallback(TWAirPlayClientSession *s,
                                                  TWAirPlayClientSessionSetupStreamCallback callback)
{
    if (!s) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->setupStreamCallback = callback;
}

void TWAirPlayClientSessionSetRecordStreamCallback(TWAirPlayClientSession *s,
                                                   TWAirPlayClientSessionRecordStreamCallback callback)
{
    if (!s) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->recordStreamCallback = callback;
}

void TWAirPlayClientSessionSetInfoReply(TWAirPlayClientSession *s, TWDictionary *info)
{
    if (!s) return;
    if (info) TWObjectRetain((TWObject *)info);
    TWObject *old;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        old = s->infoReply;
        s->infoReply = (TWObject *)info;
    }
    if (old) TWObjectRelease(old);
}

void TWAirPlayClientSessionSetTeardownStreamCallback(TWAirPlayClientSession *s,
                                                     TWAirPlayClientSessionTeardownStreamCallback callback)
{
    if (!s) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->teardownStreamCallback = callback;
}

TWAirPlayClientSessionError
TWAirPlayClientSessionRegisterHandler(TWAirPlayClientSession *s, TWString *method, TWString *path, int exact,
                                      TWAirPlayClientSessionRequestHandler handler, void *handlerContext)
{
    if (!s || !method || !handler) return kTWAirPlayClientSessionNotFound;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    for (TWAirPlayClientSessionHandler *h : s->handlers) {
        bool samePath =
            (!h->path && !path) ||
            (h->path && path && std::strcmp(TWStringCString(h->path), TWStringCString(path)) == 0);
        if (std::strcmp(TWStringCString(h->method), TWStringCString(method)) == 0 && samePath &&
            (h->exact != 0) == (exact != 0))
            return kTWAirPlayClientSessionHandlerRegistered;
    }
    auto *h = new TWAirPlayClientSessionHandler;
    h->method = TWStringCopy(method);
    h->path = path ? TWStringCopy(path) : nullptr;
    h->exact = exact;
    h->handler = handler;
    h->context = handlerContext;
    s->handlers.push_back(h);
    return 0;
}

TWAirPlayClientSessionError TWAirPlayClientSessionDeregisterHandler(TWAirPlayClientSession *s,
                                                                    TWAirPlayClientSessionHandler *handler)
{
    if (!s) return kTWAirPlayClientSessionNotFound;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    for (auto it = s->handlers.begin(); it != s->handlers.end(); ++it) {
        if (*it != handler) continue;
        s->handlers.erase(it);
        TWStringRelease(handler->method);
        TWStringRelease(handler->path);
        delete handler;
        return 0;
    }
    return kTWAirPlayClientSessionNotFound;
}

TWAirPlayClientSessionHandler *_TWAirPlayClientSessionFindHandler(TWAirPlayClientSession *s,
                                                                  const char *method, const char *path,
                                                                  int exact,
                                                                  TWAirPlayClientSessionHandler *after)
{
    if (!s || !method) return nullptr;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    size_t i = 0;
    if (after) {
        while (i < s->handlers.size() && s->handlers[i] != after)
            i++;
        i++;
    }
    for (; i < s->handlers.size(); i++)
        if (Matches(s->handlers[i], method, path, exact)) return s->handlers[i];
    return nullptr;
}

bool _AirPlaySessionSocketHandleExternalRequest(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request)
{
    if (!s || !request || !request->method) return false;
    void *context;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        context = s->callbackContext;
    }
    for (TWAirPlayClientSessionHandler *h =
             _TWAirPlayClientSessionFindHandler(s, request->method, request->uri, 0, nullptr);
         h; h = _TWAirPlayClientSessionFindHandler(s, request->method, request->uri, 0, h)) {
        int result = h->handler(s, request, tag, context, h->context);
        if (result == 0) return true;
        if (result == 2 || result == 3) continue;
        Reply(s, tag, request, 500, "Internal Server Error", kSetNone);
        return true;
    }
    return false;
}

void _TWAirplaySessionFailNegotiation(TWAirPlayClientSession *s)
{
    if (!s) return;
    APSDeferredList deferred;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        APSFinishNegotiation(s, kTWAirPlayClientSessionNegotiationFailed, deferred);
    }
    APSRunDeferred(s, deferred);
}

int _TWAirPlayClientSessionProcessServerPairPinSetup(TWAirPlayClientSession *)
{
    return -1;
}

bool TWAirPlayClientSessionIsPairVerified(TWAirPlayClientSession *s)
{
    return s && Verified(s);
}

int _TWAirPlayClientSessionProcessServerPairSetupVerify(TWAirPlayClientSession *s, MVEPHTTPRequest *request)
{
    const int tag = kTWAirPlayClientSessionTagReceiverControl;
    if (!s || !request) return -1;
    if (!request->body || request->bodyLength == 0) {
        TW_LOGE(APS_TAG, "Pair-Setup/Verify , no data");
        Reply(s, tag, request, 400, "Bad Request", kSetNone);
        _TWAirplaySessionFailNegotiation(s);
        return -1;
    }
    uint8_t output[256];
    size_t length = 0;
    uint8_t done = 0;
    int result = -1;
    bool setup = Contains(request->uri, "pair-setup");
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        if (s->pairing) {
            if (setup) {
                result = AirPlayPairingContextProcessPairSetup(s->pairing, request->body, request->bodyLength,
                                                               output, sizeof(output), &length, &done);
                if (result == 0 && !done) s->state = kTWAirPlayClientSessionStatePairSetupContinue;
            } else {
                s->serverVerified = false;
                result = AirPlayPairingContextProcessPairVerify(
                    s->pairing, request->body, request->bodyLength, output, sizeof(output), &length, &done);
                s->state = 4;
                if (result == 0 && done) s->serverVerified = true;
            }
        }
    }
    if (result != 0) {
        // A failed step is refused and ends the negotiation.
        TW_LOGW(APS_TAG, "Receiver %s step failed", setup ? "pair-setup" : "pair-verify");
        Reply(s, tag, request, 470, "Connection Authorization Required", kSetNone);
        _TWAirplaySessionFailNegotiation(s);
        return -1;
    }
    if (done) {
        TW_LOGV(APS_TAG, setup ? "Acknowledging PairSetup response with no response data needed"
                               : "Acknowledging Verify response with no response data needed");
        Reply(s, tag, request, 200, "OK", kSetNone);
        return 0;
    }
    Reply(s, tag, request, 200, "OK", kSet7, output, length);
    return 0;
}

void APSReceiverHandleRequest(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request)
{
    if (!s || !request || !request->method || !request->uri) return;
    TW_LOGV(APS_TAG, "Expect Request on APS tag %02x", tag);
    const char *method = request->method;
    const char *uri = request->uri;
    if (std::strcmp(method, "POST") == 0) {
        if (Contains(uri, "pair-pin-start")) {
            TWAirPlayClientSessionWantsPasswordCallback wants;
            void *context;
            {
                std::lock_guard<std::recursive_mutex> g(s->lock);
                wants = s->wantsPasswordCallback;
                context = s->callbackContext;
            }
            if (wants) wants(s, nullptr, 0, 0, context);
            Reply(s, tag, request, 200, "OK", kSetNone);
            return;
        }
        if (Contains(uri, "pair-setup-pin")) {
            HandlePinSetup(s, tag, request);
            return;
        }
        if (Contains(uri, "pair-setup") || Contains(uri, "pair-verify")) {
            _TWAirPlayClientSessionProcessServerPairSetupVerify(s, request);
            return;
        }
        if (Verified(s) && _AirPlaySessionSocketHandleExternalRequest(s, tag, request)) return;
        if (Contains(uri, "feedback")) {
            Reply(s, tag, request, 200, "OK", kSet1);
            return;
        }
        Reply(s, tag, request, 404, "Not Found", kSetNone);
        return;
    }
    bool gated = std::strcmp(method, "SETUP") == 0 || std::strcmp(method, "RECORD") == 0 ||
                 std::strcmp(method, "TEARDOWN") == 0;
    if (gated && !Verified(s)) {
        RefuseUnverified(s, tag, request);
        return;
    }
    if (Verified(s) && _AirPlaySessionSocketHandleExternalRequest(s, tag, request)) return;
    if (std::strcmp(method, "GET") == 0 && std::strcmp(uri, "/info") == 0) {
        TW_LOGV(APS_TAG, "Airplay v7 get info: ");
        TWObject *info;
        {
            std::lock_guard<std::recursive_mutex> g(s->lock);
            info = s->infoReply ? TWObjectRetain(s->infoReply) : (TWObject *)TWDictionaryWithCapacity(1);
        }
        ReplyPlist(s, tag, request, kSet2, info, request->protocol ? request->protocol : "RTSP/1.0");
        TWObjectRelease(info);
    } else if (std::strcmp(method, "OPTIONS") == 0) {
        Reply(s, tag, request, 200, "OK", kSet4);
    } else if (std::strcmp(method, "SETUP") == 0) {
        HandleSetup(s, tag, request);
    } else if (std::strcmp(method, "RECORD") == 0) {
        TWAirPlayClientSessionRecordStreamCallback record;
        void *context;
        {
            std::lock_guard<std::recursive_mutex> g(s->lock);
            record = s->recordStreamCallback;
            context = s->callbackContext;
        }
        if (!record) {
            Reply(s, tag, request, 500, "Internal Server Error", kSetNone);
            return;
        }
        record(s, kTWAirPlayStreamTypeScreen, 0, 0, context);
        Reply(s, tag, request, 200, "OK", kSet3);
    } else if (std::strcmp(method, "TEARDOWN") == 0) {
        bool has;
        {
            std::lock_guard<std::recursive_mutex> g(s->lock);
            has = s->teardownStreamCallback != nullptr;
        }
        if (has)
            Reply(s, tag, request, 200, "OK", kSet1);
        else
            Reply(s, tag, request, 500, "Internal Server Error", kSetNone);
    } else {
        Reply(s, tag, request, 404, "Not Found", kSetNone);
    }
}
