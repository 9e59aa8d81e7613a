// What the media connection asks of the receiver once it is ready: play,
// seek, rate, volume, mute, stop and photos; the 1-second position poll; and
// the playback events that come back over the reversed event connection.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "high-level-airplay-units/MVOAirPlayMediaConnectionInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *Text(TWString *string)
{
    return string ? TWStringCString(string) : "";
}

TWString *DeviceID(MVOAirPlayMediaConnection *c)
{
    return MVOHTTPHeaderSettingsGetDeviceID(c->headerSettings);
}
TWString *UserAgent(MVOAirPlayMediaConnection *c)
{
    return MVOHTTPHeaderSettingsGetUserAgent(c->headerSettings);
}

// "rmodel", UA, device id and session id, as most playback requests start.
void AddCommonHeaders(MVOAirPlayMediaConnection *c, MVOMediaHeaders &h, bool rmodel)
{
    MVOMediaEnsureSessionID(c);
    if (rmodel) h.add("rmodel", "PC1,1");
    h.add("User-Agent", UserAgent(c));
    h.add("X-Apple-Device-ID", DeviceID(c));
    h.add("X-Apple-Session-ID", c->sessionID);
}

// The URL for the log: its first path part (the media server's access token)
// replaced, the rest kept.
std::string RedactedForLog(const std::string &url)
{
    std::string text = url;
    size_t scheme = text.find("://");
    size_t start = scheme == std::string::npos ? std::string::npos : text.find('/', scheme + 3);
    if (start == std::string::npos) return text;
    size_t end = text.find_first_of("/?#", start + 1);
    if (end == std::string::npos) end = text.size();
    if (end > start + 1) text.replace(start + 1, end - start - 1, "<redacted>");
    return text;
}

void AddClientName(MVOAirPlayMediaConnection *c, MVOMediaHeaders &h)
{
    if (TWString *name = MVOHTTPHeaderSettingsGetDeviceName(c->headerSettings))
        h.add("x-apple-client-name", name);
}

// Sends a binary property list body; false when it cannot be encoded or sent.
bool SendPlist(MVOAirPlayMediaConnection *c, MVOMediaRequestKind kind, const char *method, const char *uri,
               MVOMediaHeaders &h, TWDictionary *body)
{
    TWObject *encoded = TWPlistEncode(body, kTWPlistFormatBinary);
    if (!encoded) {
        TW_LOGW(MEDIA_TAG, "Media connection could not encode the body of %s", uri);
        return false;
    }
    bool sent = MVOMediaSendRequest(c, kind, method, uri, "HTTP/1.1", h, TWDataGetBytes(encoded),
                                    TWDataGetLength(encoded), kMVOMediaRequestTag);
    TWObjectRelease(encoded);
    return sent;
}

void SetValue(TWDictionary *dictionary, const char *key, TWObject *value)
{
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(dictionary, value, k);
    TWObjectRelease(k);
    TWObjectRelease(value);
}

void SendProperty(MVOAirPlayMediaConnection *c, const char *uri, TWObject *value)
{
    MVOMediaHeaders h;
    AddCommonHeaders(c, h, false);
    h.add("Content-Type", "application/x-apple-binary-plist");
    TWDictionary *body = TWDictionaryWithCapacity(1);
    SetValue(body, "value", value);
    SendPlist(c, MVOMediaRequestKind::kSetProperty, "PUT", uri, h, body);
    TWObjectRelease(body);
}

void ReportMediaState(MVOAirPlayMediaConnection *c, bool playing, double duration, double position)
{
    if (auto cb = c->mediaStateDidChange) {
        void *user = c->userData;
        uint8_t p = playing ? 1 : 0;
        MVOMediaNotify(c, [=] { cb(c, p, duration, position, user); });
    }
}

void SendVolume(MVOAirPlayMediaConnection *c, float dB)
{
    double level = std::clamp((double(dB) + 30.0) / 30.0, 0.0, 1.0);
    SendProperty(c, "/setProperty?volume", TWNumberWithDoubleValue(level));
}

void SendMuted(MVOAirPlayMediaConnection *c, bool muted)
{
    SendProperty(c, "/setProperty?muted", TWNumberWithBoolValue(muted ? 1 : 0));
}

bool ReadyOrPlaying(const MVOAirPlayMediaConnection *c)
{
    return c->state == kMVNCMediaStateReadyToPlay || c->state == kMVNCMediaStateKeepingAlive;
}

void StartPlayingLocked(MVOAirPlayMediaConnection *c)
{
    if (!c->mediaURL) {
        TW_LOGW(MEDIA_TAG, "Media connection asked to start playing without a URL");
        return;
    }
    if (c->state != kMVNCMediaStateReadyToPlay) {
        TW_LOGW(MEDIA_TAG, "Media connection asked to play but state is not ready");
        return;
    }
    c->playbackError = false;
    std::string url = TWStringCString(c->mediaURL);
    size_t at = url.find("localhost");
    if (at != std::string::npos && c->socketSet) {
        const char *local = SocketSetGetLocalHostForTag(c->socketSet, kMVOMediaRequestTag);
        if (local && *local) {
            url.replace(at, 9, local);
            TWStringRelease(c->mediaURL);
            c->mediaURL = TWStringWithCString(url.c_str(), uint32_t(url.size()));
        }
    }
    TW_LOGI(MEDIA_TAG, "Media connection sending play for %s", RedactedForLog(url).c_str());
    TWString *uuid = MVOAirplayMediaConnectionGenerateSessionID();
    if (!uuid) return;
    if (c->playUUID) TWStringRelease(c->playUUID);
    c->playUUID = uuid;
    c->duration = 0.0;
    c->position = 0.0;
    c->mediaState = kMVOMediaStateLoading;
    c->playPending = true;

    MVOMediaHeaders h;
    AddCommonHeaders(c, h, true);
    h.add("Content-Type", "application/x-apple-binary-plist");
    AddClientName(c, h);
    TWDictionary *body = TWDictionaryWithCapacity(4);
    SetValue(body, "Start-Position", TWNumberWithDoubleValue(c->startPosition));
    SetValue(body, "Content-Location", TWStringWithCString(url.c_str(), uint32_t(url.size())));
    SetValue(body, "uuid", TWStringRetain(uuid));
    SetValue(body, "rate", TWNumberWithDoubleValue(1.0));
    SendPlist(c, MVOMediaRequestKind::kPlay, "POST", "/play", h, body);
    TWObjectRelease(body);
}

void SendPhotoLocked(MVOAirPlayMediaConnection *c)
{
    if (ReadyOrPlaying(c)) {
        if (!c->photoData) return;
        c->photoPending = true;
        TW_LOGI(MEDIA_TAG, "Sending photo data.");
        MVOMediaHeaders h;
        h.add("x-apple-assetkey", "1");
        AddCommonHeaders(c, h, false);
        h.add("Content-Type", Text(c->photoContentType));
        AddClientName(c, h);
        MVOMediaSendRequest(c, MVOMediaRequestKind::kPhoto, "PUT", "/photo", "HTTP/1.1", h,
                            TWDataGetBytes(c->photoData), TWDataGetLength(c->photoData), kMVOMediaRequestTag);
        return;
    }
    if (c->state == kMVNCMediaStateNotConnected || c->state == kMVNCMediaStateConnectionFailed)
        MVOAirPlayMediaConnectionStartLocked(c);
}

void SendRateV2Locked(MVOAirPlayMediaConnection *c, double rate)
{
    if (c->state == kMVNCMediaStateKeepingAlive) {
        char uri[64];
        std::snprintf(uri, sizeof(uri), "/rate?value=%f", rate);
        MVOMediaHeaders h;
        AddCommonHeaders(c, h, true);
        AddClientName(c, h);
        MVOMediaSendRequest(c, MVOMediaRequestKind::kRate, "POST", uri, "HTTP/1.1", h, nullptr, 0,
                            kMVOMediaRequestTag);
        c->holdCount = 2;
        return;
    }
    if (c->state == kMVNCMediaStateReadyToPlay && c->mediaURL && rate > 0.0) {
        if (c->mediaState == kMVOMediaStateStopped) {
            c->playRetries = 0;
            StartPlayingLocked(c);
        }
        return;
    }
    TW_LOGI(MEDIA_TAG, "Asked to set media rate but we do not appear to be playing any media");
}

// The classic text reply of GET /scrub: "duration: 120.0\r\nposition: 30.0".
void HandleScrubText(MVOAirPlayMediaConnection *c, MVEPHTTPResponse *response)
{
    std::string text(reinterpret_cast<const char *>(response->body), response->bodyLength);
    std::vector<std::string> tokens;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n' || text[i] == ':') {
            if (i > start) tokens.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
        std::string name = tokens[i];
        name.erase(0, name.find_first_not_of(' '));
        double value = CStringDoubleValue(tokens[i + 1].c_str());
        if (name == "duration") {
            c->duration = value;
        } else if (name == "position" && c->duration > 0.0 && c->holdCount == 0) {
            if (value > c->position &&
                (c->mediaState == kMVOMediaStateLoading || c->mediaState == kMVOMediaStatePaused))
                c->mediaState = kMVOMediaStatePlaying;
            else if (value == c->position && c->mediaState == kMVOMediaStatePlaying)
                c->mediaState = kMVOMediaStatePaused;
            c->position = value;
        }
    }
    if (c->holdCount > 0) {
        c->holdCount--;
        return;
    }
    ReportMediaState(c, c->mediaState == kMVOMediaStatePlaying, c->duration, c->position);
}

// value / timescale of a {"timescale", "value"} dictionary; false when malformed.
bool ReadTime(TWDictionary *info, const char *key, double *out)
{
    TWObject *entry = TWDictionaryObjectForCKey(info, key);
    if (!entry || TWObjectGetType(entry) != kTWObjectTypeDictionary) return false;
    TWObject *timescale = TWDictionaryObjectForCKey(entry, "timescale");
    TWObject *value = TWDictionaryObjectForCKey(entry, "value");
    if (!timescale || !value || TWObjectGetType(timescale) != kTWObjectTypeNumber ||
        TWObjectGetType(value) != kTWObjectTypeNumber)
        return false;
    uint64_t scale = TWNumberUInt64Value(timescale);
    if (scale != 0) *out = double(float(TWNumberUInt64Value(value)) / float(scale));
    return true;
}

} // namespace

void MVOMediaPlayOrSendPhoto(MVOAirPlayMediaConnection *c)
{
    if (c->mediaURL)
        StartPlayingLocked(c);
    else
        SendPhotoLocked(c);
}

void MVOMediaStopPlayingLocked(MVOAirPlayMediaConnection *c)
{
    if (c->state == kMVNCMediaStateReadyToPlay || c->mediaState == kMVOMediaStateStopped) {
        TW_LOGI(MEDIA_TAG, "Asked to stop media but we do not appear to be playing any");
        return;
    }
    TW_LOGI(MEDIA_TAG, "MVOMedia Stop Playing.");
    MVOMediaDropPlaybackTimer(c);
    if (c->position != 0.0 && c->duration != 0.0) c->startPosition = std::max(0.0, c->position / c->duration);
    c->duration = 0.0;
    c->position = 0.0;
    c->mediaState = kMVOMediaStateStopped;
    c->playPending = false;
    MVOMediaHeaders h;
    AddCommonHeaders(c, h, true);
    AddClientName(c, h);
    MVOMediaSendRequest(c, MVOMediaRequestKind::kStop, "POST", "/stop", "HTTP/1.1", h, nullptr, 0,
                        kMVOMediaRequestTag);
    MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateReadyToPlay);
}

void MVOMediaHandlePlaybackReply(MVOAirPlayMediaConnection *c, MVOMediaRequestKind kind,
                                 MVEPHTTPResponse *response)
{
    int status = response->statusCode;
    switch (kind) {
    case MVOMediaRequestKind::kPlay:
        if (!c->playPending) return;
        if (status == 500 && c->v2Protocol && c->tagState[0] == kMVNCMediaV2StateConnectedReadyToPlay &&
            c->playRetries < 2) {
            c->playRetries++;
            TW_LOGI(MEDIA_TAG, "Re-sending start playing attempt %i", c->playRetries);
            c->playPending = false;
            MVOMediaPlayOrSendPhoto(c);
            return;
        }
        if (status != 200) {
            TW_LOGW(MEDIA_TAG, "Play request answered %i", status);
            return;
        }
        c->playPending = false;
        TW_LOGI(MEDIA_TAG, "Play request succeeded, starting scrub timer");
        MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateKeepingAlive);
        SendVolume(c, c->volume);
        SendMuted(c, c->muted);
        if (!c->playbackTimer) {
            c->playbackTimer = TWTimerCreate(c, MVOMedia::ScrubTimerProc, 1.0);
            if (c->playbackTimer) {
                TWTimerSetName(c->playbackTimer, TWSTR("MV Media Poll"));
                TWTimerStart(c->playbackTimer);
            }
        }
        return;
    case MVOMediaRequestKind::kPhoto:
        if (status == 200 && c->photoPending && !c->playPending) {
            c->photoPending = false;
            if (auto cb = c->didDisplayPhoto) {
                void *user = c->userData;
                MVOMediaNotify(c, [=] { cb(c, user); });
            }
        }
        return;
    case MVOMediaRequestKind::kPlaybackInfo:
        if (c->state == kMVNCMediaStateKeepingAlive)
            MVOAirPlayMediaConnectionHandlePlaybackInfoResponse(c, response);
        return;
    case MVOMediaRequestKind::kScrubGet: {
        if (c->state != kMVNCMediaStateKeepingAlive || !response->body || response->bodyLength == 0) return;
        const char *type = MVEPHTTPHeadersGetValue(response->headers, "content-type");
        if (type && strcasecmp(type, "application/x-apple-binary-plist") == 0) return;
        HandleScrubText(c, response);
        return;
    }
    default:
        return;
    }
}

bool MVOAirPlayMediaConnectionHandlePlaybackInfoResponse(MVOAirPlayMediaConnection *c,
                                                         MVEPHTTPResponse *response)
{
    const char *type = MVEPHTTPHeadersGetValue(response->headers, "content-type");
    if (!response->body || response->bodyLength == 0 || !type ||
        (std::strcmp(type, "text/x-apple-plist+xml") != 0 &&
         std::strcmp(type, "application/x-apple-plist+xml") != 0))
        return false;
    TWString *text =
        TWStringWithCString(reinterpret_cast<const char *>(response->body), uint32_t(response->bodyLength));
    TWObject *decoded = text ? TWPlistDecode(text) : nullptr;
    if (text) TWStringRelease(text);
    if (!decoded) return false;
    bool handled = false;
    if (TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
        double duration = c->duration, position = c->position;
        if (ReadTime(decoded, "duration", &duration) && ReadTime(decoded, "position", &position)) {
            c->duration = duration;
            c->position = position;
            TWObject *rate = TWDictionaryObjectForCKey(decoded, "rate");
            TWObject *ready = TWDictionaryObjectForCKey(decoded, "readyToPlay");
            TWObject *playbackState = TWDictionaryObjectForCKey(decoded, "playbackState");
            bool playing = false;
            if (rate && ready && playbackState && TWObjectGetType(playbackState) == kTWObjectTypeString) {
                double r = TWNumberDoubleValue(rate);
                playing = r != 0.0;
                if (r < 1.0 && TWNumberDoubleValue(ready) != 0.0 &&
                    std::strcmp(TWStringCString(playbackState), "loading") == 0)
                    SendRateV2Locked(c, 1.0);
            }
            if (c->holdCount > 0)
                c->holdCount--;
            else
                ReportMediaState(c, playing, duration, position);
            handled = true;
        }
    }
    TWObjectRelease(decoded);
    return handled;
}

bool MVOAirPlayMediaConnectionHandleEventDict(MVOAirPlayMediaConnection *c, TWDictionary *event)
{
    if (TWLogGetLevel() <= kTWLogLevelDebug) {
        TWString *description = TWObjectDescription((TWObject *)event);
        TW_LOGD(MEDIA_TAG, "Media event: %s", description ? TWStringCString(description) : "");
        if (description) TWObjectRelease((TWObject *)description);
    }
    TWObject *state = TWDictionaryObjectForCKey(event, "state");
    const char *name =
        state && TWObjectGetType(state) == kTWObjectTypeString ? TWStringCString(state) : nullptr;
    if (name && std::strcmp(name, "playing") == 0) {
        TW_LOGI(MEDIA_TAG, "Other end is playing");
        c->mediaState = kMVOMediaStatePlaying;
        ReportMediaState(c, true, c->duration, c->position);
    } else if (name && std::strcmp(name, "loading") == 0) {
        TW_LOGI(MEDIA_TAG, "Other end is loading");
        c->mediaState = kMVOMediaStateLoading;
        ReportMediaState(c, false, c->duration, c->position);
    } else if (name && std::strcmp(name, "paused") == 0) {
        TW_LOGI(MEDIA_TAG, "Other end is paused");
        c->mediaState = kMVOMediaStatePaused;
        ReportMediaState(c, false, c->duration, c->position);
    } else if (name && std::strcmp(name, "stopped") == 0) {
        TW_LOGI(MEDIA_TAG, "Other end is stopped");
        TWObject *hijackedValue = TWDictionaryObjectForCKey(event, "hijacked");
        bool hijacked = hijackedValue && TWObjectGetType(hijackedValue) == kTWObjectTypeNumber &&
                        TWNumberGetType(hijackedValue) == kTWNumberTypeBool &&
                        TWNumberBoolValue(hijackedValue);
        MVOMediaStopPlayingLocked(c);
        TWObject *reason = TWDictionaryObjectForCKey(event, "reason");
        bool hasReason = reason && TWObjectGetType(reason) == kTWObjectTypeString;
        TWObject *params = TWDictionaryObjectForCKey(event, "params");
        if (!hasReason && params && TWObjectGetType(params) == kTWObjectTypeDictionary) {
            TWObject *inner = TWDictionaryObjectForCKey(params, "reason");
            hasReason = inner && TWObjectGetType(inner) == kTWObjectTypeString;
        }
        if (hasReason || c->playbackError) {
            c->mediaState = kMVOMediaStateStopped;
            ReportMediaState(c, false, -1.0, -1.0);
        }
        if (hijacked) {
            TW_LOGI(MEDIA_TAG, "MVOMediaConnection: Reports media stopped, and the endpoint was hijacked.");
            c->failType = kMVMediaConnectionFailHijacked;
            if (auto cb = c->didDisconnect) {
                void *user = c->userData;
                MVOMediaNotify(c, [=] { cb(c, kMVMediaConnectionFailHijacked, user); });
            }
            return false;
        }
    } else if (name && std::strcmp(name, "forceDisconnect") == 0) {
        TW_LOGI(MEDIA_TAG, "Other end wants disconnect");
        c->forceDisconnected = true;
        c->failType = kMVMediaConnectionFailUnknown;
        MVOMediaSetReadyOrPlayingState(c, kMVNCMediaStateConnectionFailed);
        if (auto cb = c->didDisconnect) {
            void *user = c->userData;
            MVOMediaNotify(c, [=] { cb(c, kMVMediaConnectionFailUnknown, user); });
        }
        return false;
    }
    TWObject *type = TWDictionaryObjectForCKey(event, "type");
    (void)type;
    if (TWDictionaryObjectForCKey(event, "error")) c->playbackError = true;
    return true;
}

namespace MVOMedia {

void ScrubTimerProc(TWTimer *timer, void *connection)
{
    auto *c = static_cast<MVOAirPlayMediaConnection *>(connection);
    MVOMediaCallbackScope scope(c);
    if (!scope.entered() || c->playbackTimer != timer) return;
    if (c->state != kMVNCMediaStateKeepingAlive) {
        TW_LOGD(MEDIA_TAG, "Scrub timer triggered but state doesn't support scrub request, ignoring");
        return;
    }
    MVOMediaHeaders h;
    if (c->v2Protocol && c->airTunesVersion > 300.0) {
        AddCommonHeaders(c, h, false);
        MVOMediaSendRequest(c, MVOMediaRequestKind::kPlaybackInfo, "GET", "/playback-info", "HTTP/1.1", h,
                            nullptr, 0, kMVOMediaRequestTag);
    } else {
        AddCommonHeaders(c, h, true);
        AddClientName(c, h);
        MVOMediaSendRequest(c, MVOMediaRequestKind::kScrubGet, "GET", "/scrub", "HTTP/1.1", h, nullptr, 0,
                            kMVOMediaRequestTag);
    }
}

void SocketSetDidReceiveHTTPRequest(TWSocketSet *set, int tag, MVEPHTTPRequest *request, void *context)
{
    auto *c = static_cast<MVOAirPlayMediaConnection *>(context);
    MVOMediaCallbackScope scope(c);
    if (!scope.entered() || set != c->socketSet || !request || c->state == kMVNCMediaStateNotConnected) return;
    TW_LOGI(MEDIA_TAG, "Media Received request method: %s uri: %s content-length: %i", request->method,
            request->uri, int(request->bodyLength));
    bool reply = true;
    if (tag == kMVOMediaEventTag && request->body && request->bodyLength > 0) {
        TWData *data = TWDataWithBytes(request->body, uint32_t(request->bodyLength));
        TWObject *decoded = data ? TWPlistDecode(data) : nullptr;
        if (data) TWObjectRelease(data);
        if (decoded && TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
            TWDictionary *event = decoded;
            TWObject *params = TWDictionaryObjectForCKey(decoded, "params");
            if (!TWDictionaryObjectForCKey(decoded, "state") && params &&
                TWObjectGetType(params) == kTWObjectTypeDictionary)
                event = params;
            reply = MVOAirPlayMediaConnectionHandleEventDict(c, event);
        }
        if (decoded) TWObjectRelease(decoded);
    }
    if (reply && c->socketSet)
        HTTPSocketSetSendResponseWithProtocol(c->socketSet, "HTTP/1.1", 200, "OK", nullptr, nullptr, 0, tag);
}

} // namespace MVOMedia

// ---- The hub's playback calls ----

void MVOAirPlayMediaConnectionStartMedia(MVOAirPlayMediaConnection *c, TWString *url, double startPosition)
{
    if (!c) return;
    MVOMediaScope scope(c);
    if (url) TWStringRetain(url);
    if (c->mediaURL) TWStringRelease(c->mediaURL);
    c->mediaURL = url;
    if (c->sessionID) TWStringRelease(c->sessionID);
    c->sessionID = MVOAirplayMediaConnectionGenerateSessionID();
    c->photoPending = false;
    TW_LOGI(MEDIA_TAG, "Generated %s sessionId for Media Connection. Initial position: %f",
            Text(c->sessionID), startPosition);
    c->startPosition = startPosition;
    if (c->state == kMVNCMediaStateReadyToPlay) {
        c->playRetries = 0;
        StartPlayingLocked(c);
    }
}

void MVOAirPlayMediaConnectionStartPlaying(MVOAirPlayMediaConnection *c)
{
    if (!c) return;
    MVOMediaScope scope(c);
    StartPlayingLocked(c);
}

void MVOAirPlayMediaConnectionStopPlaying(MVOAirPlayMediaConnection *c)
{
    if (!c) return;
    MVOMediaScope scope(c);
    MVOMediaStopPlayingLocked(c);
}

void MVOAirPlayMediaConnectionSeek(MVOAirPlayMediaConnection *c, double position)
{
    if (!c) return;
    MVOMediaScope scope(c);
    if (c->state != kMVNCMediaStateKeepingAlive) {
        TW_LOGI(MEDIA_TAG, "Asked to seek media  but we do not appear to be playing any media");
        return;
    }
    c->holdCount = 2;
    c->position = position;
    char uri[64];
    std::snprintf(uri, sizeof(uri), "/scrub?position=%f", position);
    MVOMediaHeaders h;
    AddCommonHeaders(c, h, true);
    h.add("Content-Type", "application/x-apple-binary-plist");
    AddClientName(c, h);
    TWDictionary *body = TWDictionaryWithCapacity(1);
    SetValue(body, "uuid", c->playUUID ? TWStringRetain(c->playUUID) : TWStringWithCString("", 0));
    SendPlist(c, MVOMediaRequestKind::kScrubPost, "POST", uri, h, body);
    TWObjectRelease(body);
}

void MVOAirPlayMediaConnectionSetRate(MVOAirPlayMediaConnection *c, double rate)
{
    if (!c) return;
    MVOMediaScope scope(c);
    if (c->v2Protocol && c->airTunesVersion > 300.0) {
        SendRateV2Locked(c, rate);
        return;
    }
    if (c->state == kMVNCMediaStateKeepingAlive) {
        TW_LOGI(MEDIA_TAG, "set rate: %f", rate);
        c->rate = rate;
        SendProperty(c, "/setProperty?rate", TWNumberWithDoubleValue(rate));
        return;
    }
    if (c->state == kMVNCMediaStateReadyToPlay && c->mediaURL && rate > 0.0) {
        if (c->mediaState == kMVOMediaStateStopped) {
            c->playRetries = 0;
            StartPlayingLocked(c);
        }
        return;
    }
    TW_LOGI(MEDIA_TAG, "Asked to set media rate but we do not appear to be playing any media");
}

void MVOAirPlayMediaConnectionSetRateV2(MVOAirPlayMediaConnection *c, double rate)
{
    if (!c) return;
    MVOMediaScope scope(c);
    SendRateV2Locked(c, rate);
}

void MVOAirPlayMediaConnectionSetVolumeLevel(MVOAirPlayMediaConnection *c, float dB)
{
    if (!c) return;
    MVOMediaScope scope(c);
    if (dB == -144.0f || (dB >= -30.0f && dB <= 0.0f)) c->volume = dB;
    if (ReadyOrPlaying(c)) SendVolume(c, dB);
}

void MVOAirPlayMediaConnectionSetMuted(MVOAirPlayMediaConnection *c, bool muted)
{
    if (!c) return;
    MVOMediaScope scope(c);
    c->muted = muted;
    if (ReadyOrPlaying(c)) SendMuted(c, muted);
}

void MVOAirPlayMediaConnectionDisplayPhoto(MVOAirPlayMediaConnection *c, TWData *photo, TWString *contentType)
{
    if (!c) return;
    MVOMediaScope scope(c);
    if (photo) TWObjectRetain(photo);
    if (c->photoData) TWObjectRelease(c->photoData);
    c->photoData = photo;
    if (contentType) TWStringRetain(contentType);
    if (c->photoContentType) TWStringRelease(c->photoContentType);
    c->photoContentType = contentType;
    MVOMediaEnsureSessionID(c);
    SendPhotoLocked(c);
}

void _MVOAirPlayMediaConnectionDisplayPhoto(MVOAirPlayMediaConnection *c)
{
    if (!c) return;
    MVOMediaScope scope(c);
    SendPhotoLocked(c);
}
