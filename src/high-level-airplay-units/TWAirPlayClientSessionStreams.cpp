// The stream requests of a negotiated session (SETUP, RECORD, TEARDOWN), the
// keep-alive feedback and the keys with which the connections encrypt their
// streams.
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "high-level-airplay-units/TWAirPlayClientSessionInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

enum { kEventCommandTag = 230 };

void setKey(TWDictionary *dictionary, const char *key, TWObject *value)
{
    if (!value) return;
    TWString *name = TWStringWithCString(key, uint32_t(std::strlen(key)));
    TWDictionarySetObjectForKey(dictionary, value, name);
    TWObjectRelease(name);
    TWObjectRelease(value);
}

TWString *text(const char *value)
{
    return TWStringWithCString(value, uint32_t(std::strlen(value)));
}

std::string uriFor(TWAirPlayClientSession *s, uint8_t type)
{
    TWString *address = s->resolvedAddress ? s->resolvedAddress : s->endpoint;
    return std::string("rtsp://")
        .append(address ? TWStringCString(address) : "")
        .append("/")
        .append(std::to_string(int(s->connectionIDs[type])));
}

uint64_t newConnectionID(void)
{
    uint32_t value = 0;
    while (value == 0) {
        if (!AirPlayRandomBytes(&value, sizeof(value))) return 0;
        value &= 0x7FFFFFFFu;
    }
    return value;
}

// The encoded body of a list of one stream type.
TWObject *streamsBody(uint8_t type)
{
    TWDictionary *stream = TWDictionaryWithCapacity(1);
    setKey(stream, "type", TWNumberWithUInt32Value(type));
    TWArray *streams = TWArrayWithCapacity(1);
    TWArrayAddObject(streams, stream);
    TWObjectRelease(stream);
    TWDictionary *body = TWDictionaryWithCapacity(1);
    setKey(body, "streams", streams);
    TWObject *encoded = TWPlistEncode(body, 2);
    TWObjectRelease(body);
    return encoded;
}

bool negotiatedOrLog(TWAirPlayClientSession *s)
{
    if (APSIsNegotiated(s)) return true;
    TW_LOGE(APS_TAG, "APS Error: Attempting to dervice key before negotiation (state %i)", int(s->state));
    return false;
}

} // namespace

void APSClearStreamType(TWAirPlayClientSession *s, uint8_t type)
{
    if (type >= kTWAirPlayStreamTypeCount) return;
    s->streamContexts[type] = nullptr;
    s->timingPorts[type] = 0;
    s->connectionIDs[type] = 0;
    s->setupDone[type] = nullptr;
    s->setupFailed[type] = nullptr;
    s->recordCallbacks[type] = nullptr;
}

void TWAirPlayClientSessionSetupStream(TWAirPlayClientSession *s, uint8_t type, uint16_t timingPort,
                                       TWDictionary *streamFields,
                                       TWAirPlayClientSessionSetupDoneCallback setupDone,
                                       TWAirPlayClientSessionSetupFailedCallback setupFailed,
                                       void *streamContext)
{
    if (!s) return;
    APSDeferredList deferred;
    std::unique_lock<std::recursive_mutex> g(s->lock);
    void *context = s->callbackContext;
    if (type >= kTWAirPlayStreamTypeCount) {
        TW_LOGE(APS_TAG, "APS Error: stream type %i is not a stream type", int(type));
        if (setupFailed)
            APSDefer(s, deferred, context, [=] {
                setupFailed(s, type, kTWAirPlayClientSessionAlreadyRegistered, streamContext, context);
            });
        g.unlock();
        APSRunDeferred(s, deferred);
        return;
    }
    s->streamContexts[type] = streamContext;
    s->timingPorts[type] = timingPort;
    s->setupDone[type] = setupDone;
    s->setupFailed[type] = setupFailed;
    if (!APSIsNegotiated(s)) {
        TW_LOGE(APS_TAG, "APS Error: Attempting to setup stream type %i before negotiation (state %i)",
                int(type), int(s->state));
        if (setupFailed)
            APSDefer(s, deferred, context, [=] {
                setupFailed(s, type, kTWAirPlayClientSessionNegotiationFailed, streamContext, context);
            });
        g.unlock();
        APSRunDeferred(s, deferred);
        return;
    }
    if (!s->streamKey || !s->streamIV) {
        uint8_t key[16], iv[16];
        if (!AirPlayRandomBytes(key, sizeof(key)) || !AirPlayRandomBytes(iv, sizeof(iv))) {
            TW_LOGE(APS_TAG, "APS Error: no random bytes for the stream key");
            APSClearStreamType(s, type);
            if (setupFailed)
                APSDefer(s, deferred, context, [=] {
                    setupFailed(s, type, kTWAirPlayClientSessionAlreadyRegistered, streamContext, context);
                });
            g.unlock();
            APSRunDeferred(s, deferred);
            return;
        }
        if (s->streamKey) TWObjectRelease(s->streamKey);
        if (s->streamIV) TWObjectRelease(s->streamIV);
        s->streamKey = TWDataWithBytes(key, 16);
        s->streamIV = TWDataWithBytes(iv, 16);
        OPENSSL_cleanse(key, sizeof(key));
    }
    s->connectionIDs[type] = newConnectionID();
    if (type == kTWAirPlayStreamTypeAudio)
        s->hadAudioFirst = s->connectionIDs[kTWAirPlayStreamTypeScreen] == 0 ? 1 : 0;
    else if (type == kTWAirPlayStreamTypeScreen)
        s->hadAudioFirst = s->connectionIDs[kTWAirPlayStreamTypeAudio] != 0 ? 1 : 0;

    TWDictionary *stream = TWDictionaryWithCapacity(8);
    setKey(stream, "type", TWNumberWithUInt32Value(type));
    setKey(stream, "streamConnectionID", TWNumberWithUInt32Value(uint32_t(s->connectionIDs[type])));
    if (streamFields && TWObjectGetType(streamFields) == kTWObjectTypeDictionary)
        for (uint32_t i = 0; i < TWDictionaryCount(streamFields); i++)
            TWDictionarySetObjectForKey(stream, TWDictionaryValueAtIndex(streamFields, i),
                                        TWDictionaryKeyAtIndex(streamFields, i));
    TWArray *streams = TWArrayWithCapacity(1);
    TWArrayAddObject(streams, stream);
    TWObjectRelease(stream);
    TWDictionary *body = TWDictionaryWithCapacity(10);
    setKey(body, "streams", streams);
    setKey(body, "et", TWNumberWithUInt32Value(1));
    setKey(body, "timingPort", TWNumberWithUInt32Value(timingPort));
    setKey(body, "sessionUUID", s->sessionUUID ? TWStringCopy(s->sessionUUID) : nullptr);
    setKey(body, "osBuildVersion", text("13F69"));
    setKey(body, "sourceVersion", text("280.33"));
    setKey(body, "deviceID", s->macAddress ? TWStringCopy(s->macAddress) : nullptr);
    setKey(body, "macAddress", s->macAddress ? TWStringCopy(s->macAddress) : nullptr);
    setKey(body, "name", text("Mirrovane 3"));
    setKey(body, "model", text("Mirrovane2,6"));
    TWString *description = TWObjectDescription(body);
    TW_LOGD(APS_TAG, "SETUP body: %s", description ? TWStringCString(description) : "");
    if (description) TWObjectRelease(description);
    TWObject *encoded = TWPlistEncode(body, 2);
    TWObjectRelease(body);

    APSHeaderList headers = {{"rmodel", "PC1,1"},
                             {"Dacp-Id", APSDacpID(s)},
                             {"User-Agent", APSUserAgent(s)},
                             {"x-apple-device-id", APSDeviceID(s)},
                             {"Content-Type", "application/x-apple-binary-plist"},
                             {"X-Apple-ProtocolVersion", "1"}};
    std::string name = APSDeviceName(s);
    if (s->headerSettings && MVOHTTPHeaderSettingsGetDeviceName(s->headerSettings))
        headers.push_back({"x-apple-client-name", name});
    s->state = kTWAirPlayClientSessionStateSetup;
    s->pendingType = type;
    std::string uri = uriFor(s, type);
    bool encodedOK = encoded && TWObjectGetType(encoded) == kTWObjectTypeData;
    if (s->socketSet)
        APSSendLocked(s, APSRequestKind::Setup, type, "SETUP", uri.c_str(), headers,
                      encodedOK ? TWDataGetBytes(encoded) : nullptr,
                      encodedOK ? TWDataGetLength(encoded) : 0);
    if (encoded) TWObjectRelease(encoded);
}

void APSHandleSetupReply(TWAirPlayClientSession *s, uint8_t type, MVEPHTTPResponse *response,
                         APSDeferredList &deferred)
{
    if (s->state == kTWAirPlayClientSessionStateSetup) s->state = kTWAirPlayClientSessionStateIdle;
    void *context = s->callbackContext;
    bool matched = false;
    TWObject *decoded = nullptr;
    if (response->statusCode == 200 && response->body && response->bodyLength) {
        TWData *body = TWDataWithBytes(response->body, uint32_t(response->bodyLength));
        decoded = body ? TWPlistDecode(body) : nullptr;
        if (body) TWObjectRelease(body);
    }
    if (decoded && TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
        TWString *description = TWObjectDescription(decoded);
        TW_LOGD(APS_TAG, "SETUP reply: %s", description ? TWStringCString(description) : "");
        if (description) TWObjectRelease(description);
        TWObject *streams = TWDictionaryObjectForCKey(decoded, "streams");
        if (streams && TWObjectGetType(streams) == kTWObjectTypeArray) {
            for (uint32_t i = 0; i < TWArrayCount(streams); i++) {
                TWObject *element = TWArrayObjectAtIndex(streams, i);
                if (!element || TWObjectGetType(element) != kTWObjectTypeDictionary) continue;
                TWObject *typeNumber = TWDictionaryObjectForCKey(element, "type");
                if (!typeNumber || TWObjectGetType(typeNumber) != kTWObjectTypeNumber) continue;
                uint8_t elementType = uint8_t(TWNumberUInt32Value(typeNumber) & 0xFF);
                if (elementType >= kTWAirPlayStreamTypeCount) continue;
                TWObject *port = TWDictionaryObjectForCKey(element, "dataPort");
                uint16_t dataPort = port && TWObjectGetType(port) == kTWObjectTypeNumber
                                        ? uint16_t(TWNumberUInt32Value(port))
                                        : 0;
                if (elementType == type) {
                    matched = true;
                    if (s->pendingType == type) s->pendingType = 0;
                }
                auto callback = s->setupDone[elementType];
                if (callback) {
                    void *streamContext = s->streamContexts[elementType];
                    TWObjectRetain(element);
                    APSDefer(s, deferred, context,
                             [=] { callback(s, elementType, dataPort, element, streamContext, context); });
                    deferred.back().cleanup = [=] { TWObjectRelease(element); };
                }
            }
        }
        TWObject *eventPort = TWDictionaryObjectForCKey(decoded, "eventPort");
        if (eventPort && TWObjectGetType(eventPort) == kTWObjectTypeNumber && s->socketSet &&
            SocketSetGetFileDescriptorForTag(s->socketSet, kTWAirPlayClientSessionTagEvents) < 0) {
            TWString *address = s->resolvedAddress ? s->resolvedAddress : s->endpoint;
            HTTPSocketSetAddSocketToSet(s->socketSet, TWStringCString(address), 0,
                                        int(TWNumberUInt32Value(eventPort)), kSocketTypeTCPClient,
                                        kTWAirPlayClientSessionTagEvents);
        }
    }
    if (decoded) TWObjectRelease(decoded);
    if (matched) return;
    TWAirPlayClientSessionError error = response->statusCode == 453
                                            ? kTWAirPlayClientSessionBandwidth
                                            : kTWAirPlayClientSessionAlreadyRegistered;
    TW_LOGE(APS_TAG, "SETUP of stream type %i failed (status %i)", int(type), response->statusCode);
    auto callback = s->setupFailed[type];
    void *streamContext = s->streamContexts[type];
    APSClearStreamType(s, type);
    if (s->pendingType == type) s->pendingType = 0;
    if (callback) APSDefer(s, deferred, context, [=] { callback(s, type, error, streamContext, context); });
}

void TWAirPlayClientSessionDoRecordForStream(TWAirPlayClientSession *s, uint8_t type,
                                             TWAirPlayClientSessionRecordCallback record, void *streamContext)
{
    if (!s || type >= kTWAirPlayStreamTypeCount) return;
    APSDeferredList deferred;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        s->streamContexts[type] = streamContext;
        s->recordCallbacks[type] = record;
        if (s->recordSent) {
            void *context = s->callbackContext;
            if (record) APSDefer(s, deferred, context, [=] { record(s, type, 0, streamContext, context); });
        } else {
            s->pendingType = type;
            s->recordSent = 1;
            s->state = kTWAirPlayClientSessionStateRecord;
            std::string uri = uriFor(s, type);
            if (s->socketSet)
                APSSendLocked(s, APSRequestKind::Record, type, "RECORD", uri.c_str(),
                              {{"Dacp-Id", APSDacpID(s)},
                               {"Active-Remote", APSActiveRemote(s)},
                               {"User-Agent", APSUserAgent(s)},
                               {"X-Apple-ProtocolVersion", "1"}},
                              nullptr, 0);
        }
    }
    APSRunDeferred(s, deferred);
}

void APSHandleRecordReply(TWAirPlayClientSession *s, uint8_t type, MVEPHTTPResponse *response,
                          APSDeferredList &deferred)
{
    if (s->state == kTWAirPlayClientSessionStateRecord) s->state = kTWAirPlayClientSessionStateIdle;
    auto callback = s->recordCallbacks[type];
    void *streamContext = s->streamContexts[type];
    void *context = s->callbackContext;
    TWAirPlayClientSessionError error =
        response->statusCode == 200 ? 0 : kTWAirPlayClientSessionAlreadyRegistered;
    if (callback) APSDefer(s, deferred, context, [=] { callback(s, type, error, streamContext, context); });
    if (s->pendingType == type) s->pendingType = 0;
}

void TWAirPlayClientSessionTeardownStream(TWAirPlayClientSession *s, uint8_t type)
{
    if (!s || type >= kTWAirPlayStreamTypeCount) return;
    bool last = false;
    {
        std::unique_lock<std::recursive_mutex> g(s->lock);
        if (!s->socketSet) return;
        std::string uri = uriFor(s, type);
        TWObject *body = streamsBody(type);
        bool ok = body && TWObjectGetType(body) == kTWObjectTypeData;
        bool sent = APSSendLocked(s, APSRequestKind::Teardown, type, "TEARDOWN", uri.c_str(),
                                  {{"Dacp-Id", APSDacpID(s)},
                                   {"Active-Remote", APSActiveRemote(s)},
                                   {"User-Agent", APSUserAgent(s)},
                                   {"X-Apple-ProtocolVersion", "1"},
                                   {"Content-Type", "application/x-apple-binary-plist"}},
                                  ok ? TWDataGetBytes(body) : nullptr, ok ? TWDataGetLength(body) : 0);
        int cseq = s->nextCSeq - 1;
        if (body) TWObjectRelease(body);
        APSClearStreamType(s, type);
        last = true;
        for (int t = 0; t < kTWAirPlayStreamTypeCount; t++)
            if (s->connectionIDs[t]) last = false;
        // With the last stream the session may be destroyed (and its connection
        // closed) right after this: give the receiver its TEARDOWN first, until
        // the reply or a short deadline. Not on the session's own threads,
        // which deliver that reply.
        if (last && sent && !APSInSessionCallback()) {
            auto wait = std::chrono::milliseconds(std::min(TWAirPlayClientSessionGetReplyDeadline(), 1000));
            if (!s->repliesChanged.wait_for(
                    g, wait, [s, cseq] { return !s->socketSet || !s->outstanding.count(cseq); }))
                TW_LOGW(APS_TAG, "APS TEARDOWN of stream %i had no reply in time", int(type));
        }
    }
    // Outside the lock: leaving the registry may end the record.
    if (last && TWAirPlayClientSessionManagerRemoveSession(s) != 0)
        TW_LOGE(APS_TAG, "TWAirPlayClientSession failed to find the session in the session manager: 0x%04hhx",
                (unsigned char)kTWAirPlayClientSessionNotFound);
}

void TWAirplaySessionSendFeedback(TWAirPlayClientSession *s)
{
    if (!s) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // Its reply is matched by CSeq, so a SETUP or RECORD in flight keeps its state.
    if (s->state == kTWAirPlayClientSessionStateNegotiated) s->state = kTWAirPlayClientSessionStateIdle;
    if (!s->socketSet) return;
    APSSendLocked(
        s, APSRequestKind::Feedback, 0, "POST", "/feedback",
        {{"Dacp-Id", APSDacpID(s)}, {"Active-Remote", APSActiveRemote(s)}, {"User-Agent", APSUserAgent(s)}},
        nullptr, 0);
}

void TWAirplaySessionGetLogs(TWAirPlayClientSession *s)
{
    if (!s) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!s->socketSet) return;
    APSSendLocked(
        s, APSRequestKind::Other, 0, "POST", "/logs",
        {{"Dacp-Id", APSDacpID(s)}, {"Active-Remote", APSActiveRemote(s)}, {"User-Agent", APSUserAgent(s)}},
        nullptr, 0);
}

void TWAirplaySessionGetHistory(TWAirPlayClientSession *) {}

void TWAirPlayClientSessionSendEventCommand(TWAirPlayClientSession *s, TWObject *object)
{
    if (!s || !object) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!s->socketSet || SocketSetGetFileDescriptorForTag(s->socketSet, kEventCommandTag) < 0) return;
    TWObject *encoded = TWPlistEncode(object, 2);
    if (!encoded || TWObjectGetType(encoded) != kTWObjectTypeData) {
        if (encoded) TWObjectRelease(encoded);
        return;
    }
    std::string dacp = APSDacpID(s), agent = APSUserAgent(s);
    char *names[] = {const_cast<char *>("Dacp-Id"), const_cast<char *>("Content-Type"),
                     const_cast<char *>("User-Agent")};
    char *values[] = {dacp.data(), const_cast<char *>("application/x-apple-binary-plist"), agent.data()};
    MVEPHTTPHeaders headers{names, values, 3};
    HTTPSocketSetSendRequestWithMethod(s->socketSet, "POST", "/command", "RTSP/1.0", &headers,
                                       TWDataGetBytes(encoded), TWDataGetLength(encoded), kEventCommandTag);
    TWObjectRelease(encoded);
}

// ---- keys ----

bool TWAirPlayClientSessionDeriveAudioKeyAndIV(TWAirPlayClientSession *s, uint8_t key[16], uint8_t iv[16])
{
    if (!s) return false;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!s->streamKey || TWDataGetLength(s->streamKey) != 16) return false;
    if (!s->streamIV || TWDataGetLength(s->streamIV) != 16) return false;
    uint8_t secret[16];
    std::memcpy(secret, TWDataGetBytes(s->streamKey), 16);
    if (s->deriveStreamKey && s->pairing)
        AirPlayPairingContextDeriveKey(s->pairing, secret, 16, nullptr, 0, secret, nullptr);
    if (key) std::memcpy(key, secret, 16);
    OPENSSL_cleanse(secret, sizeof(secret));
    if (iv) std::memcpy(iv, TWDataGetBytes(s->streamIV), 16);
    return true;
}

void TWAirPlayClientSessionDeriveKeyAndIV(TWAirPlayClientSession *s, const char *keyLabel,
                                          const char *ivLabel, uint8_t key[16], uint8_t iv[16])
{
    if (!s || !keyLabel || !ivLabel) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!negotiatedOrLog(s)) return;
    uint8_t secret[16] = {};
    if (s->streamKey && TWDataGetLength(s->streamKey) == 16)
        std::memcpy(secret, TWDataGetBytes(s->streamKey), 16);
    if (s->deriveStreamKey && s->pairing)
        AirPlayPairingContextDeriveKey(s->pairing, secret, 16, nullptr, 0, secret, nullptr);
    AirPlayPairingContextDerive128KeyIVWith128KeySecret(s->pairing, keyLabel, ivLabel, secret, key, iv);
    OPENSSL_cleanse(secret, sizeof(secret));
}

void TWAirPlayClientSessionDeriveHomeKitKey(TWAirPlayClientSession *s, const char *salt,
                                            const uint8_t info[8], uint8_t key[32])
{
    if (!s) return;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!negotiatedOrLog(s)) return;
    if (s->homeKit) AirplayHomeKitPairingDeriveKey(s->homeKit, salt, info, key);
}

TWDictionary *TWAirPlayClientGetCryptors(TWAirPlayClientSession *s)
{
    if (!s) return nullptr;
    std::lock_guard<std::recursive_mutex> g(s->lock);
    if (!s->homeKit) return nullptr;
    TWDictionary *cryptors = AirplayHomeKitPairingGetCryptors(s->homeKit);
    if (!cryptors) return nullptr;
    const struct {
        uint8_t type;
        const char *read;
        const char *write;
    } slots[] = {{kTWAirPlayStreamTypeAudio, "ds-read", "ds-write"},
                 {kTWAirPlayStreamTypeScreen, "ds2-read", "ds2-write"}};
    for (const auto &slot : slots) {
        uint8_t first[32], second[32];
        if (!AirplayHomeKitPairingDeriveAudioStreamKey(s->homeKit, uint32_t(s->connectionIDs[slot.type]),
                                                       first, second))
            continue;
        setKey(cryptors, slot.read, TWDataWithBytes(first, 32));
        setKey(cryptors, slot.write, TWDataWithBytes(second, 32));
        OPENSSL_cleanse(first, sizeof(first));
        OPENSSL_cleanse(second, sizeof(second));
    }
    return cryptors;
}
