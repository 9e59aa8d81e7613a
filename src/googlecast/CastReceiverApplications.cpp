// Receiver applications: LAUNCH and STOP, the receiver namespace handler,
// the launch limit and check-ins on the heartbeat.
#include "googlecast/CastReceiverApplications.h"

#include <atomic>
#include <cctype>

#include "googlecast/CastChannelInternal.h"
#include "socket-set/TWSocketSet.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

std::atomic<double> gLaunchTimeout{20.0};

void dropTransport(CastChannelContext *c)
{
    TWObjectRelease(c->applicationTransportId);
    c->applicationTransportId = nullptr;
}

void hold(TWString **slot, TWString *value)
{
    TWObjectRetain(value);
    TWObjectRelease(*slot);
    *slot = value;
}

// The payload as JSON: only an object is read (the first non-blank byte
// must be '{'), so no other decoder ever sees a peer's bytes.
TWDictionary *decodeObject(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        i++;
    if (i >= text.size() || text[i] != '{') return nullptr;
    if (text.size() > UINT32_MAX) return nullptr;
    TWData *data = TWDataWithBytes(text.data(), uint32_t(text.size()));
    TWObject *decoded = data ? TWPlistDecode(data) : nullptr;
    TWObjectRelease(data);
    if (decoded && TWObjectGetType(decoded) != kTWObjectTypeDictionary) {
        TWObjectRelease(decoded);
        return nullptr;
    }
    return decoded;
}

bool isType(TWObject *o, uint32_t type)
{
    return o && TWObjectGetType(o) == type;
}
bool isString(TWObject *o)
{
    return isType(o, kTWObjectTypeString) || isType(o, kTWObjectTypeMutableString);
}

} // namespace

void CastChannelSetLaunchTimeout(double seconds)
{
    gLaunchTimeout = seconds > 0 ? seconds : 20.0;
}
double CastChannelGetLaunchTimeout(void)
{
    return gLaunchTimeout.load();
}

void CastLaunchApp(CastChannelContext *c, const char *applicationId, CastApplicationCallback ready,
                   CastApplicationCallback error, CastApplicationNotFoundCallback notFound,
                   CastApplicationCallback checkIn, void *user)
{
    if (!c || !applicationId || !_CastChannelLockAcquire(c)) return;
    TWString *id = TWStringWithCString(applicationId, 0);
    TWObjectRelease(c->applicationId);
    c->applicationId = id;
    c->applicationStatus = CastApplicationStatusLaunching;
    c->applicationReady = ready;
    c->applicationError = error;
    c->applicationNotFound = notFound;
    c->applicationCheckIn = checkIn;
    c->applicationUser = user;
    dropTransport(c);
    TWDictionary *body = TWDictionaryWithCapacity(3);
    TWDictionarySetObjectForKey(body, id, TWSTR("appId"));
    c->pendingRequestId =
        CastSendCommand(c, "LAUNCH", kCastNamespaceReceiver, body, kCastReceiverId, kCastSenderId, 0);
    TWObjectRelease(body);
    c->applicationStatus = CastApplicationStatusLaunching;
    c->launchStarted = _CastChannelNow(c);
    _CastChannelLockRelease(c);
}

void CastCloseApp(CastChannelContext *c, signed char directWrite)
{
    if (!c || !_CastChannelLockAcquire(c)) return;
    if (!c->link || !c->applicationSessionId) {
        _CastChannelLockRelease(c);
        return;
    }
    TWSocketSet *set = c->link->set;
    if (directWrite) disableSendBufferForTag(set, int(c->socketTag));
    c->applicationReady = nullptr;
    c->applicationError = nullptr;
    c->applicationCheckIn = nullptr;
    c->applicationUser = nullptr;
    c->launchStarted = CastTime{};
    int32_t state = c->state.load();
    if (state == CastChannelStatusConnected || state == CastChannelStatusClosing) {
        TWDictionary *body = TWDictionaryWithCapacity(3);
        TWDictionarySetObjectForKey(body, c->applicationSessionId, TWSTR("sessionId"));
        c->pendingRequestId =
            CastSendCommand(c, "STOP", kCastNamespaceReceiver, body, kCastReceiverId, kCastSenderId, 1);
        TWObjectRelease(body);
    }
    c->applicationStatus = CastApplicationStatusStopped;
    // The send may have closed the channel: the set is only touched while
    // it is still the channel's.
    if (directWrite && c->link && c->link->set == set) enableLargeSendBufferForTag(set, int(c->socketTag));
    _CastChannelLockRelease(c);
}

CastApplicationStatus CastChannelGetApplicationStatus(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return CastApplicationStatusNone;
    CastApplicationStatus s = c->applicationStatus;
    _CastChannelLockRelease(c);
    return s;
}

TWString *CastChannelCopyApplicationTransportId(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return nullptr;
    TWString *t = c->applicationTransportId ? TWStringCopy(c->applicationTransportId) : nullptr;
    _CastChannelLockRelease(c);
    return t;
}

TWString *CastChannelCopyApplicationSessionId(CastChannelContext *c)
{
    if (!c || !_CastChannelLockAcquire(c)) return nullptr;
    TWString *t = c->applicationSessionId ? TWStringCopy(c->applicationSessionId) : nullptr;
    _CastChannelLockRelease(c);
    return t;
}

void _CastRecieveReceiverMessage(const CastMessage *m, CastChannelContext *c, void *)
{
    bool binary = _CastChannelBinaryFlag(c);
    std::string logged = m->payload_type() == CastMessage::BINARY
                             ? std::string("Binary")
                             : CastRedactPayloadForLog(CastMessagePayloadText(*m, binary));
    TW_LOGV(GOOGLECAST_TAG, "In '%s' Source: '%s' Dest: '%s' '%s'", m->namespace_().c_str(),
            m->source_id().c_str(), m->destination_id().c_str(), logged.c_str());
    if (m->payload_type() != CastMessage::STRING) return;
    if (!_CastChannelLockAcquire(c)) return;
    TWDictionary *json = c->applicationId ? decodeObject(CastMessagePayloadText(*m, binary)) : nullptr;
    TWObject *type = json ? TWDictionaryObjectForCKey(json, "type") : nullptr;
    const char *typeText = isString(type) ? TWStringCString(type) : "";
    if (CStringEqualToCString(typeText, "RECEIVER_STATUS")) {
        TWObject *status = TWDictionaryObjectForCKey(json, "status");
        TWObject *apps = isType(status, kTWObjectTypeDictionary)
                             ? TWDictionaryObjectForCKey(status, "applications")
                             : nullptr;
        TWObject *requestId = TWDictionaryObjectForCKey(json, "requestId");
        if (isType(apps, kTWObjectTypeArray) && isType(requestId, kTWObjectTypeNumber)) {
            uint32_t id = TWNumberUInt32Value(requestId);
            for (uint32_t k = TWArrayCount(apps); k-- > 0;) {
                TWObject *entry = TWArrayObjectAtIndex(apps, k);
                if (!isType(entry, kTWObjectTypeDictionary)) continue;
                TWObject *appId = TWDictionaryObjectForCKey(entry, "appId");
                TWObject *transport = TWDictionaryObjectForCKey(entry, "transportId");
                TWObject *session = TWDictionaryObjectForCKey(entry, "sessionId");
                if (!isString(appId) || !isString(transport) || !isString(session)) continue;
                if (!c->applicationId ||
                    !CStringEqualToCString(TWStringCString(appId), TWStringCString(c->applicationId)))
                    continue;
                bool differs = c->applicationTransportId &&
                               !CStringEqualToCString(TWStringCString(c->applicationTransportId),
                                                      TWStringCString(transport));
                switch (c->applicationStatus) {
                case CastApplicationStatusNone:
                case CastApplicationStatusLaunching:
                    if (differs) dropTransport(c);
                    if (id == c->pendingRequestId && c->applicationReady) {
                        hold(&c->applicationTransportId, transport);
                        hold(&c->applicationSessionId, session);
                        c->applicationStatus = CastApplicationStatusRunning;
                        c->launchStarted = CastTime{};
                        CastSendMessage(c, kCastNamespaceConnection, kCastPayloadConnect, CastMessage::STRING,
                                        TWStringCString(transport), kCastSenderId, 0);
                        c->applicationReady(c, c->applicationUser);
                    }
                    break;
                case CastApplicationStatusRunning:
                    if (differs) {
                        dropTransport(c);
                        c->applicationStatus = CastApplicationStatusStopped;
                    }
                    break;
                default:
                    break;
                }
            }
        }
    } else if (CStringEqualToCString(typeText, "LAUNCH_ERROR")) {
        TWObject *reason = TWDictionaryObjectForCKey(json, "reason");
        TWObject *requestId = TWDictionaryObjectForCKey(json, "requestId");
        if (isString(reason) && isType(requestId, kTWObjectTypeNumber) &&
            TWNumberUInt32Value(requestId) == c->pendingRequestId) {
            c->launchStarted = CastTime{};
            void *user = c->applicationUser;
            if (CastApplicationNotFoundCallback notFound = c->applicationNotFound) {
                TWString *id = TWStringRetain(c->applicationId);
                _CastChannelLockRelease(c);
                notFound(c, user, id);
                TWStringRelease(id);
                TWObjectRelease(json);
                return;
            }
            if (CastApplicationCallback error = c->applicationError) {
                _CastChannelLockRelease(c);
                error(c, user);
                TWObjectRelease(json);
                return;
            }
        }
    }
    TWObjectRelease(json);
    _CastChannelLockRelease(c);
}

void _CastApplicationChannelClosing(CastChannelContext *c)
{
    c->launchStarted = CastTime{};
    if (c->applicationStatus == CastApplicationStatusRunning && c->applicationTransportId) {
        dropTransport(c);
        c->applicationStatus = CastApplicationStatusStopped;
        c->applicationReady = nullptr;
        c->applicationError = nullptr;
    }
}

CastApplicationCallback _CastApplicationHeartbeat(CastChannelContext *c, void **user)
{
    if (c->applicationStatus == CastApplicationStatusRunning && c->applicationCheckIn)
        c->applicationCheckIn(c, c->applicationUser);
    *user = nullptr;
    if (c->applicationStatus != CastApplicationStatusLaunching || c->launchStarted.isZero()) return nullptr;
    CastTime now = _CastChannelNow(c);
    double waited = double(now.seconds - c->launchStarted.seconds) +
                    double(now.microseconds - c->launchStarted.microseconds) / 1e6;
    if (waited < CastChannelGetLaunchTimeout()) return nullptr;
    TW_LOGE(GOOGLECAST_TAG, "The receiver did not confirm the launch of %s within %.0f s",
            c->applicationId ? TWStringCString(c->applicationId) : "?", CastChannelGetLaunchTimeout());
    // A confirmation that comes later no longer starts the application.
    c->launchStarted = CastTime{};
    c->applicationStatus = CastApplicationStatusStopped;
    *user = c->applicationUser;
    return c->applicationError;
}
