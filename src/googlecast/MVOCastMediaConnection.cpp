#include "googlecast/MVOCastMediaConnection.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "googlecast/CastChannel.h"
#include "googlecast/CastChannelMessages.h"
#include "googlecast/CastReceiverApplications.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

#define TAG "MVMEDIA"

namespace {

constexpr const char *kDefaultMediaReceiver = "CC1AD845";
constexpr int kLaunchTries = 3;

enum : uint32_t {
    kStateNotConnected = 0,
    kStateConnecting = 32,
    kStateWaitingOnServerInfo = 66,
    kStateReadyToPlay = 96,
    kStateWaitingOnPassword = 128,
    kStateConnectionFailed = 192,
    kStateKeepingAlive = 224,
};

enum : uint32_t {
    kMediaNone = 0,
    kMediaLoading = 1,
    kMediaPlaying = 2,
    kMediaPaused = 3,
    kMediaFinished = 4
};

} // namespace

struct _MVOCastMediaConnection {
    CastChannelContextLock *lock = nullptr; // shared with every channel opened
    TWString *serverAddress = nullptr;
    uint16_t port = 0;
    CastChannelContext *channel = nullptr;
    int mediaType = 0;
    TWString *mimeType = nullptr;
    MVMediaConnectionFailType failType = 0;
    uint8_t isDestroyed = 0;
    MVNCMediaState state = kStateNotConnected;
    float volume = 0.0f;
    uint8_t isMuted = 0;
    uint8_t hasFinished = 0;
    TWString *mediaURL = nullptr;
    double startPosition = 0.0;
    uint32_t loadRequestId = 0;
    uint32_t stopRequestId = 0;
    uint8_t stopPending = 0;
    int32_t mediaSessionId = -1;
    double duration = 0.0;
    double position = 0.0;
    double rate = 1.0;
    uint32_t mediaState = kMediaNone;
    uint8_t loops = 0;
    uint8_t photoDisplayPending = 0;
    int32_t subtitleMode = 0;
    TWString *subtitleLanguage = nullptr;
    int launchTries = 0;
    MVOCastMediaConnectionDidConnectCallback didConnect = nullptr;
    MVOCastMediaConnectionDidDisconnectCallback didDisconnect = nullptr;
    MVOCastMediaConnectionWantsPasswordCallback wantsPassword = nullptr;
    MVOCastMediaConnectionStateDidChangeCallback stateDidChange = nullptr;
    MVOCastMediaConnectionMediaStateDidChangeCallback mediaStateDidChange = nullptr;
    MVOCastMediaConnectionDidDisplayPhotoCallback didDisplayPhoto = nullptr;
    MVOCastMediaConnectionGetInterfacesCallback getInterfaces = nullptr;
    void *context = nullptr;
};

void MVOCastMediaConnectionSetConnectionState(MVOCastMediaConnection *c, MVNCMediaState state);
void MVOCastMediaConnectionSetError(MVOCastMediaConnection *c);
void MVOCastMediaConnectionLoadMedia(MVOCastMediaConnection *c, bool autoplay, double startSeconds);
void MVOCastMediaConnectionSetSubtitleTrack(MVOCastMediaConnection *c, int trackId);
void _MVOCastMediaNamespaceHandler(const CastMessage *message, CastChannelContext *channel, void *user);
void _MVOCastMediaChannelReady(CastChannelContext *channel, void *user);
void _MVOCastMediaChannelDisconnect(CastChannelContext *channel, void *user, int reason);
void _MVOCastMediaApplicationReady(CastChannelContext *channel, void *user);
void _MVOCastMediaApplicationError(CastChannelContext *channel, void *user);
void _MVOCastMediaApplicationNotFound(CastChannelContext *channel, void *user, TWString *applicationId);
void _MVOCastMediaCheckin(CastChannelContext *channel, void *user);

namespace {

// Holds the connection's (and its channels') recursive lock for a scope.
struct Guard {
    CastChannelContextLock *lock;
    explicit Guard(MVOCastMediaConnection *c) : lock(c->lock) { CastChannelContextLockLock(lock); }
    ~Guard() { CastChannelContextLockUnlock(lock); }
};

void replace(TWString **slot, TWString *value)
{
    if (value) TWStringRetain(value);
    if (*slot) TWObjectRelease(*slot);
    *slot = value;
}

const char *stateName(MVNCMediaState state)
{
    switch (state) {
    case kStateNotConnected:
        return "MVNCMediaStateNotConnected";
    case kStateConnecting:
        return "MVNCMediaStateConnecting";
    case kStateWaitingOnServerInfo:
        return "MVNCMediaStateWaitingOnServerInfo";
    case kStateReadyToPlay:
        return "MVNCMediaStateReadyToPlay";
    case kStateWaitingOnPassword:
        return "MVNCMediaStateWaitingOnPassword";
    case kStateConnectionFailed:
        return "MVNCMediaStateConnectionFailed";
    case kStateKeepingAlive:
        return "MVNCMediaStateKeepingAlive";
    default:
        return "Unknown";
    }
}

void setNumber(TWDictionary *dictionary, const char *key, TWNumber *number)
{
    TWString *k = TWStringWithCString(key, (uint32_t)std::strlen(key));
    TWDictionarySetObjectForKey(dictionary, number, k);
    TWObjectRelease(k);
    TWObjectRelease(number);
}

void setObject(TWDictionary *dictionary, const char *key, TWObject *value)
{
    TWString *k = TWStringWithCString(key, (uint32_t)std::strlen(key));
    TWDictionarySetObjectForKey(dictionary, value, k);
    TWObjectRelease(k);
}

bool isNumber(TWObject *o)
{
    return o && TWObjectGetType(o) == kTWObjectTypeNumber;
}
bool isString(TWObject *o)
{
    return o && TWObjectGetType(o) == kTWObjectTypeString;
}

bool stringIs(TWObject *o, const char *text)
{
    return isString(o) && std::strcmp(TWStringCString(o), text) == 0;
}

// Receiver payloads are JSON objects only: the first non-blank byte must be
// "{" before the text reaches the property-list reader.
TWDictionary *decodeJSONObject(std::string_view text)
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

std::string transportId(CastChannelContext *channel)
{
    TWString *id = CastChannelCopyApplicationTransportId(channel);
    std::string out = id ? TWStringCString(id) : "";
    if (id) TWObjectRelease(id);
    return out;
}

// Sends a media command to the application (lock held). Returns its id.
uint32_t sendMedia(MVOCastMediaConnection *c, const char *type, TWDictionary *body)
{
    if (!c->channel) return 0;
    return CastSendCommand(c->channel, type, kCastNamespaceMedia, body, transportId(c->channel), "sender-0",
                           0);
}

uint32_t sendSessionCommand(MVOCastMediaConnection *c, const char *type)
{
    TWDictionary *body = TWDictionaryWithCapacity(2);
    setNumber(body, "mediaSessionId", TWNumberWithUInt32Value((uint32_t)c->mediaSessionId));
    uint32_t id = sendMedia(c, type, body);
    TWObjectRelease(body);
    return id;
}

void sendVolume(MVOCastMediaConnection *c, TWDictionary *volume)
{
    if (!c->channel) return;
    TWDictionary *body = TWDictionaryWithCapacity(2);
    setObject(body, "volume", volume);
    CastSendCommand(c->channel, "SET_VOLUME", kCastNamespaceReceiver, body, "receiver-0", "sender-0", 0);
    TWObjectRelease(body);
    TWDictionary *status = TWDictionaryWithCapacity(2);
    setObject(status, "volume", volume);
    CastSendCommand(c->channel, "GET_STATUS", kCastNamespaceReceiver, status, "receiver-0", "sender-0", 0);
    TWObjectRelease(status);
}

void reportMedia(MVOCastMediaConnection *c, bool playing, double duration, double position)
{
    if (c->mediaStateDidChange) c->mediaStateDidChange(c, playing, duration, position, c->context);
}

void launch(MVOCastMediaConnection *c, CastChannelContext *channel)
{
    c->launchTries++;
    CastLaunchApp(channel, kDefaultMediaReceiver, _MVOCastMediaApplicationReady,
                  _MVOCastMediaApplicationError, _MVOCastMediaApplicationNotFound, _MVOCastMediaCheckin, c);
}

} // namespace

double MVOCastMediaConnectionLevelForDecibels(float decibels)
{
    double level = 1.0 - std::fabs((double)decibels / 30.0);
    if (!(level > 0.0)) return 0.0;
    return level > 1.0 ? 1.0 : level;
}

TWString *MVOCastMediaConnectionCopyRedactedURL(TWString *url)
{
    if (!url) return nullptr;
    std::string text = TWStringCString(url);
    size_t scheme = text.find("://");
    size_t start = text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start != std::string::npos) {
        size_t end = text.find('/', start + 1);
        if (end != std::string::npos) text.replace(start + 1, end - start - 1, "<token>");
    }
    return TWStringWithCString(text.c_str(), (uint32_t)text.size());
}

MVOCastMediaConnection *MVOCastMediaConnectionCreate(void)
{
    auto *c = new _MVOCastMediaConnection();
    c->lock = CastChannelContextLockCreate();
    c->subtitleLanguage = TWStringWithCString("en", 2);
    return c;
}

void MVOCastMediaConnectionSetAddressAndPort(MVOCastMediaConnection *c, TWString *address, uint16_t port)
{
    if (!c) return;
    Guard g(c);
    replace(&c->serverAddress, address);
    c->port = port;
}

void MVOCastMediaConnectionSetCallbacks(MVOCastMediaConnection *c,
                                        MVOCastMediaConnectionDidConnectCallback didConnect,
                                        MVOCastMediaConnectionDidDisconnectCallback didDisconnect,
                                        MVOCastMediaConnectionWantsPasswordCallback wantsPassword,
                                        MVOCastMediaConnectionStateDidChangeCallback stateDidChange,
                                        MVOCastMediaConnectionMediaStateDidChangeCallback mediaStateDidChange,
                                        MVOCastMediaConnectionDidDisplayPhotoCallback didDisplayPhoto,
                                        void *context)
{
    if (!c) return;
    Guard g(c);
    c->didConnect = didConnect;
    c->didDisconnect = didDisconnect;
    c->wantsPassword = wantsPassword;
    c->stateDidChange = stateDidChange;
    c->mediaStateDidChange = mediaStateDidChange;
    c->didDisplayPhoto = didDisplayPhoto;
    c->context = context;
}

void MVOCastMediaConnectionSetGetInterfaces(MVOCastMediaConnection *c,
                                            MVOCastMediaConnectionGetInterfacesCallback callback)
{
    if (!c) return;
    Guard g(c);
    c->getInterfaces = callback;
}

void MVOCastMediaConnectionSetConnectionState(MVOCastMediaConnection *c, MVNCMediaState state)
{
    MVNCMediaState old = c->state;
    c->state = state;
    if (old == state) return;
    TW_LOGI(TAG, "MVOCastMediaConnection changing from State: %s to %s", stateName(old), stateName(state));
    if (c->stateDidChange) c->stateDidChange(c, old, state, c->context);
}

void MVOCastMediaConnectionStart(MVOCastMediaConnection *c)
{
    if (!c) return;
    Guard g(c);
    if (c->state != kStateNotConnected && c->state != kStateConnectionFailed) return;
    const char *address = c->serverAddress ? TWStringCString(c->serverAddress) : "";
    TW_LOGD(TAG, "MVOCastMediaConnection Connecting to IP: %s port: %i!", TWLogFormatIP(address),
            (int)c->port);
    MVOCastMediaConnectionSetConnectionState(c, kStateConnecting);
    c->failType = 0;
    c->launchTries = 0;
    CastChannelContextLockRetain(c->lock); // the channel's hold on the shared lock
    CastChannelContext *channel = CastCreateCastChannelContext(&c->lock, nullptr);
    if (!channel) {
        CastChannelContextLockRelease(c->lock);
        MVOCastMediaConnectionSetError(c);
        return;
    }
    c->channel = channel;
    CastAddMessageHandlerCallback(channel, kCastNamespaceMedia, _MVOCastMediaNamespaceHandler, c);
    CastConnect(channel, address, c->port, _MVOCastMediaChannelReady, _MVOCastMediaChannelDisconnect, c);
}

void MVOCastMediaConnectionStop(MVOCastMediaConnection *c)
{
    if (!c) return;
    CastChannelContext *channel;
    {
        Guard g(c);
        if (c->state == kStateNotConnected) return;
        TW_LOGD(TAG, "MVOCastMediaConnection Stop.");
        if (c->state == kStateKeepingAlive) MVOCastMediaConnectionStopPlaying(c);
        channel = c->channel;
        if (channel) CastCloseApp(channel, 1);
        MVOCastMediaConnectionSetConnectionState(c, kStateNotConnected);
        c->channel = nullptr;
        if (channel) {
            CastChannelClearOwnerCallbacks(channel);
            CastRemoveMessageHandlerCallback(channel, kCastNamespaceMedia, _MVOCastMediaNamespaceHandler);
        }
    }
    // Closed without the lock held, so that no handler of this channel runs
    // once it returns.
    if (channel) {
        CastStopAndDisconnect(channel, nullptr, nullptr);
        CastChannelContextRelease(channel);
    }
}

void MVOCastMediaConnectionDestroy(MVOCastMediaConnection *c)
{
    if (!c || c->isDestroyed) return;
    c->isDestroyed = 1;
    MVOCastMediaConnectionStop(c);
    replace(&c->subtitleLanguage, nullptr);
    replace(&c->mimeType, nullptr);
    replace(&c->mediaURL, nullptr);
    replace(&c->serverAddress, nullptr);
    CastChannelContextLockRelease(c->lock);
    delete c;
}

void MVOCastMediaConnectionSetSavedPassword(MVOCastMediaConnection *, TWString *) {}

void MVOCastMediaConnectionSetMediaType(MVOCastMediaConnection *c, int type)
{
    if (!c) return;
    Guard g(c);
    c->mediaType = type;
}

void MVOCastMediaConnectionSetMediaMimeType(MVOCastMediaConnection *c, TWString *mimeType)
{
    if (!c) return;
    Guard g(c);
    if (c->mimeType == mimeType || (c->mimeType && mimeType && TWObjectEquals(c->mimeType, mimeType))) return;
    replace(&c->mimeType, mimeType);
}

void MVOCastMediaConnectionSetLoops(MVOCastMediaConnection *c, uint8_t loops)
{
    if (!c) return;
    Guard g(c);
    c->loops = loops;
}

void MVOCastMediaConnectionSetSubtitleSettings(MVOCastMediaConnection *c, int mode, const char *language)
{
    if (!c) return;
    Guard g(c);
    c->subtitleMode = mode;
    if (c->subtitleLanguage) TWObjectRelease(c->subtitleLanguage);
    c->subtitleLanguage = language ? TWStringWithCString(language, (uint32_t)std::strlen(language)) : nullptr;
}

void MVOCastMediaConnectionStartMedia(MVOCastMediaConnection *c, TWString *url, double startSeconds)
{
    if (!c) return;
    Guard g(c);
    TWString *logged = MVOCastMediaConnectionCopyRedactedURL(url);
    TW_LOGI(TAG, "Cast sending play for: %i - %s", (int)c->state,
            logged ? TWStringCString(logged) : "(null)");
    if (logged) TWObjectRelease(logged);
    replace(&c->mediaURL, url);
    c->startPosition = startSeconds;
    c->duration = 0.0;
    c->loadRequestId = 0;
    c->mediaSessionId = -1;
    c->mediaState = kMediaNone;
    c->hasFinished = 0;
    if ((c->state == kStateReadyToPlay || c->state == kStateKeepingAlive) && !c->stopPending)
        MVOCastMediaConnectionLoadMedia(c, true, startSeconds);
}

void MVOCastMediaConnectionStartPlaying(MVOCastMediaConnection *c)
{
    if (!c) return;
    Guard g(c);
    MVOCastMediaConnectionLoadMedia(c, true, c->startPosition);
}

void MVOCastMediaConnectionLoadMedia(MVOCastMediaConnection *c, bool autoplay, double startSeconds)
{
    c->stopRequestId = 0;
    c->stopPending = 0;
    if (!c->mediaURL) {
        TW_LOGI(TAG, "Media connection asked to start playing without a URL");
        return;
    }
    if (c->state != kStateReadyToPlay && c->state != kStateKeepingAlive) {
        TW_LOGW(TAG, "Media connection asked to play but state is not ready");
        return;
    }
    std::string url = TWStringCString(c->mediaURL);
    size_t at = url.find("localhost");
    if (at != std::string::npos && c->channel) {
        TWString *local = CastChannelCopyLocalHost(c->channel);
        if (local) {
            url.replace(at, std::strlen("localhost"), TWStringCString(local));
            TWObjectRelease(local);
            TWString *rewritten = TWStringWithCString(url.c_str(), (uint32_t)url.size());
            replace(&c->mediaURL, rewritten);
            TWObjectRelease(rewritten);
        }
    }
    TWString *logged = MVOCastMediaConnectionCopyRedactedURL(c->mediaURL);
    TW_LOGI(TAG, "Cast asking to load %s", TWStringCString(logged));
    TWObjectRelease(logged);
    c->photoDisplayPending = c->mediaType != 0;
    TWDictionary *media = TWDictionaryWithCapacity(3);
    setObject(media, "contentId", c->mediaURL);
    TWString *streamType = c->mediaType == 0 ? TWSTR("BUFFERED") : TWSTR("NONE");
    setObject(media, "streamType", streamType);
    setObject(media, "contentType", c->mimeType ? c->mimeType : TWSTR("application/x-mpegURL"));
    TWDictionary *body = TWDictionaryWithCapacity(3);
    setObject(body, "media", media);
    TWObjectRelease(media);
    setNumber(body, "autoplay", TWNumberWithBoolValue(autoplay));
    if (startSeconds != -1.0) setNumber(body, "currentTime", TWNumberWithDoubleValue(startSeconds));
    c->loadRequestId = sendMedia(c, "LOAD", body);
    TWObjectRelease(body);
    c->hasFinished = 0;
    c->duration = c->position = 0.0;
    c->mediaState = kMediaLoading;
    reportMedia(c, false, -1.0, -1.0);
}

void MVOCastMediaConnectionStopPlaying(MVOCastMediaConnection *c)
{
    if (!c) return;
    Guard g(c);
    if (c->state != kStateKeepingAlive) {
        TW_LOGW(TAG, "Asked to stop media but we do not appear to be playing any");
        return;
    }
    replace(&c->mediaURL, nullptr);
    c->stopPending = 1;
    c->stopRequestId = sendSessionCommand(c, "STOP");
    c->startPosition = (c->position != 0.0 && c->duration != 0.0) ? c->position : 0.0;
    c->mediaState = kMediaNone;
    c->duration = c->position = 0.0;
    reportMedia(c, false, -1.0, -1.0);
    MVOCastMediaConnectionSetConnectionState(c, kStateReadyToPlay);
}

void MVOCastMediaConnectionSeek(MVOCastMediaConnection *c, double seconds)
{
    if (!c) return;
    Guard g(c);
    if (c->state != kStateKeepingAlive) {
        TW_LOGW(TAG, "Asked to seek media  but we do not appear to be playing any media");
        return;
    }
    TWDictionary *body = TWDictionaryWithCapacity(3);
    setNumber(body, "mediaSessionId", TWNumberWithUInt32Value((uint32_t)c->mediaSessionId));
    setNumber(body, "currentTime", TWNumberWithDoubleValue(seconds));
    sendMedia(c, "SEEK", body);
    TWObjectRelease(body);
}

void MVOCastMediaConnectionSetRate(MVOCastMediaConnection *c, double rate)
{
    if (!c) return;
    Guard g(c);
    if (c->state != kStateKeepingAlive) {
        TW_LOGW(TAG, "Asked to set media rate but we do not appear to be playing any media");
        return;
    }
    if (c->mediaType != 0) return;
    c->rate = rate;
    if (rate == 0.0) {
        sendSessionCommand(c, "PAUSE");
    } else if (rate == 1.0) {
        if (c->hasFinished) {
            // Finished media is loaded again from the start.
            c->state = kStateReadyToPlay;
            MVOCastMediaConnectionLoadMedia(c, true, 0.0);
        } else {
            sendSessionCommand(c, "PLAY");
        }
    }
}

void MVOCastMediaConnectionSetMuted(MVOCastMediaConnection *c, uint8_t muted)
{
    if (!c) return;
    Guard g(c);
    c->isMuted = muted;
    if (c->state != kStateKeepingAlive) return;
    TWDictionary *volume = TWDictionaryWithCapacity(1);
    setNumber(volume, "muted", TWNumberWithBoolValue(muted));
    sendVolume(c, volume);
    TWObjectRelease(volume);
}

void MVOCastMediaConnectionSetVolumeLevel(MVOCastMediaConnection *c, float decibels)
{
    if (!c) return;
    Guard g(c);
    c->volume = decibels;
    if (c->state != kStateKeepingAlive) return;
    double level = MVOCastMediaConnectionLevelForDecibels(decibels);
    TWDictionary *volume = TWDictionaryWithCapacity(2);
    setNumber(volume, "level", TWNumberWithDoubleValue(level));
    setNumber(volume, "muted", TWNumberWithBoolValue(level <= 0.0));
    sendVolume(c, volume);
    TWObjectRelease(volume);
}

void MVOCastMediaConnectionSetSubtitleTrack(MVOCastMediaConnection *c, int trackId)
{
    TWArray *tracks = TWArrayWithCapacity(1);
    if (trackId != -1) {
        TWNumber *id = TWNumberWithSInt32Value(trackId);
        TWArrayAddObject(tracks, id);
        TWObjectRelease(id);
    }
    TWDictionary *body = TWDictionaryWithCapacity(3);
    setObject(body, "activeTrackIds", tracks);
    TWObjectRelease(tracks);
    setNumber(body, "mediaSessionId", TWNumberWithUInt32Value((uint32_t)c->mediaSessionId));
    sendMedia(c, "EDIT_TRACKS_INFO", body);
    TWObjectRelease(body);
}

void MVOCastMediaConnectionSetError(MVOCastMediaConnection *c)
{
    if (c->state == kStateNotConnected || c->state == kStateConnectionFailed) return;
    c->failType = 3;
    MVOCastMediaConnectionSetConnectionState(c, kStateConnectionFailed);
    MVOCastMediaConnectionStop(c);
    if (c->didDisconnect) c->didDisconnect(c, 3, c->context);
}

namespace {

void dropMedia(MVOCastMediaConnection *c)
{
    replace(&c->mediaURL, nullptr);
    c->duration = c->position = 0.0;
    c->mediaSessionId = -1;
    c->loadRequestId = 0;
    c->mediaState = kMediaNone;
    reportMedia(c, false, -1.0, -1.0);
}

void handleSubtitles(MVOCastMediaConnection *c, TWArray *tracks)
{
    if (!tracks || TWObjectGetType(tracks) != kTWObjectTypeArray || !c->subtitleLanguage) return;
    int first = -1;
    bool matched = false;
    for (uint32_t i = 0; i < TWArrayCount(tracks); ++i) {
        TWDictionary *track = TWObjectAsDictionary(TWArrayObjectAtIndex(tracks, i));
        if (!track) continue;
        TWObject *language = TWDictionaryObjectForCKey(track, "language");
        TWObject *id = TWDictionaryObjectForCKey(track, "trackId");
        if (!isString(language) || !isNumber(id) ||
            !stringIs(TWDictionaryObjectForCKey(track, "trackContentType"), "text/vtt"))
            continue;
        if (first == -1) first = TWNumberSInt32Value(id);
        if (c->subtitleMode != 0 && TWObjectEquals(language, c->subtitleLanguage)) {
            matched = true;
            MVOCastMediaConnectionSetSubtitleTrack(c, TWNumberSInt32Value(id));
        }
    }
    if (!matched && c->subtitleMode == 1 && first != -1) MVOCastMediaConnectionSetSubtitleTrack(c, first);
}

void handleStatusEntry(MVOCastMediaConnection *c, TWDictionary *entry, uint32_t requestId)
{
    TWObject *sidValue = TWDictionaryObjectForCKey(entry, "mediaSessionId");
    if (!isNumber(sidValue)) return;
    int32_t sid = TWNumberSInt32Value(sidValue);
    if (c->loadRequestId != 0 && requestId == c->loadRequestId) {
        TW_LOGV(TAG,
                "{Cast} - Recieved media status message in response to our LOAD request.  Setting "
                "mediaSessionId %d.",
                sid);
        c->mediaState = kMediaPlaying;
        MVOCastMediaConnectionSetConnectionState(c, kStateKeepingAlive);
        c->mediaSessionId = sid;
        c->hasFinished = 0;
        MVOCastMediaConnectionSetVolumeLevel(c, c->volume);
        MVOCastMediaConnectionSetMuted(c, c->isMuted);
    } else if (sid != c->mediaSessionId) {
        TW_LOGV(TAG,
                "{Cast} - Media status message has mediaSessionId %d but we only care about %d. (%i, %i)",
                sid, c->mediaSessionId, (int)requestId, (int)c->loadRequestId);
        return;
    }
    TWObject *player = TWDictionaryObjectForCKey(entry, "playerState");
    if (!isString(player)) return;
    TWObject *currentTime = TWDictionaryObjectForCKey(entry, "currentTime");
    const char *state = TWStringCString(player);
    if (std::strcmp(state, "PLAYING") == 0) {
        c->mediaState = kMediaPlaying;
        if (isNumber(currentTime)) c->position = TWNumberDoubleValue(currentTime);
        reportMedia(c, true, c->duration, c->position);
    } else if (std::strcmp(state, "PAUSED") == 0) {
        c->mediaState = kMediaPaused;
        if (isNumber(currentTime)) c->position = TWNumberDoubleValue(currentTime);
        reportMedia(c, false, c->duration, c->position);
    } else if (std::strcmp(state, "BUFFERING") == 0) {
        if (c->mediaState != kMediaNone && isNumber(currentTime) &&
            TWNumberDoubleValue(currentTime) != c->position) {
            c->position = TWNumberDoubleValue(currentTime);
            c->mediaState = kMediaPlaying;
            reportMedia(c, true, c->duration, c->position);
        }
    } else if (std::strcmp(state, "IDLE") == 0) {
        TWObject *reason = TWDictionaryObjectForCKey(entry, "idleReason");
        if (isString(reason)) {
            TW_LOGI(TAG, "idle reason: %s", TWStringCString(reason));
            if (stringIs(reason, "FINISHED")) {
                c->hasFinished = 1;
                c->mediaState = kMediaFinished;
                reportMedia(c, false, -1.0, -1.0);
            } else if (stringIs(reason, "CANCELLED") && c->mediaType != 0) {
                TW_LOGI(TAG, "cancelled.");
                MVOCastMediaConnectionLoadMedia(c, true, c->startPosition);
            } else if (stringIs(reason, "INTERRUPTED") && c->mediaType != 0 && c->photoDisplayPending) {
                c->photoDisplayPending = 0;
                if (c->didDisplayPhoto) c->didDisplayPhoto(c, c->context);
            } else {
                dropMedia(c);
            }
        } else if (c->mediaType != 0 && c->photoDisplayPending) {
            c->photoDisplayPending = 0;
            if (c->didDisplayPhoto) c->didDisplayPhoto(c, c->context);
        }
    }
    TWDictionary *media = TWObjectAsDictionary(TWDictionaryObjectForCKey(entry, "media"));
    TWObject *duration = media ? TWDictionaryObjectForCKey(media, "duration") : nullptr;
    if (isNumber(duration) && TWNumberDoubleValue(duration) != c->duration) {
        c->duration = TWNumberDoubleValue(duration);
        handleSubtitles(c, TWObjectAsArray(TWDictionaryObjectForCKey(media, "tracks")));
    }
}

} // namespace

void _MVOCastMediaNamespaceHandler(const CastMessage *message, CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMediaConnection *>(user);
    bool binary = message->payload_type() == CastMessage::BINARY;
    std::string payload = binary ? std::string() : std::string(CastMessagePayloadText(*message, false));
    std::string logged = binary ? std::string("Binary") : CastRedactPayloadForLog(payload);
    TW_LOGD(TAG, "In '%s' Source: '%s' Dest: '%s' '%s'", message->namespace_().c_str(),
            message->source_id().c_str(), message->destination_id().c_str(), logged.c_str());
    if (binary) return;
    CastChannelContextAcquireLock(channel);
    if (c->channel != channel) {
        CastChannelContextReleaseLock(channel);
        return;
    }
    TWDictionary *json = decodeJSONObject(payload);
    TWObject *requestValue = json ? TWDictionaryObjectForCKey(json, "requestId") : nullptr;
    if (!isNumber(requestValue)) {
        if (json) TWObjectRelease(json);
        CastChannelContextReleaseLock(channel);
        return;
    }
    uint32_t id = TWNumberUInt32Value(requestValue);
    TWObject *type = TWDictionaryObjectForCKey(json, "type");
    c->stopPending = 0;
    if (id == c->stopRequestId && c->mediaState == kMediaNone) {
        MVOCastMediaConnectionLoadMedia(c, true, c->startPosition);
    } else if (stringIs(type, "LOAD_FAILED") || stringIs(type, "INVALID_PLAYER_STATE") ||
               stringIs(type, "LOAD_CANCELLED") || stringIs(type, "INVALID_REQUEST")) {
        if (id >= c->loadRequestId) {
            if (id == c->loadRequestId) {
                TWString *url = MVOCastMediaConnectionCopyRedactedURL(c->mediaURL);
                TW_LOGE(TAG, "Cast device failed to load media '%s' (%s)", url ? TWStringCString(url) : "",
                        TWStringCString(type));
                if (url) TWObjectRelease(url);
            } else {
                TW_LOGE(TAG, "Cast media connection failed for subsequent request (%s)",
                        TWStringCString(type));
            }
            c->photoDisplayPending = 0;
            c->mediaState = kMediaNone;
            reportMedia(c, false, -1.0, -1.0);
            MVOCastMediaConnectionSetError(c);
        }
    } else if (stringIs(type, "MEDIA_STATUS")) {
        TWArray *status = TWObjectAsArray(TWDictionaryObjectForCKey(json, "status"));
        for (uint32_t i = status ? TWArrayCount(status) : 0; i > 0 && c->channel == channel; --i) {
            TWDictionary *entry = TWObjectAsDictionary(TWArrayObjectAtIndex(status, i - 1));
            if (entry) handleStatusEntry(c, entry, id);
        }
    }
    TWObjectRelease(json);
    CastChannelContextReleaseLock(channel);
}

void _MVOCastMediaChannelReady(CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMediaConnection *>(user);
    Guard g(c);
    if (c->channel != channel) return;
    MVOCastMediaConnectionSetConnectionState(c, kStateWaitingOnServerInfo);
    launch(c, channel);
}

void _MVOCastMediaChannelDisconnect(CastChannelContext *channel, void *user, int reason)
{
    auto *c = static_cast<MVOCastMediaConnection *>(user);
    MVOCastMediaConnectionDidDisconnectCallback didDisconnect = nullptr;
    void *context = nullptr;
    MVMediaConnectionFailType failType = 0;
    {
        Guard g(c);
        if (c->channel != channel || c->state == kStateNotConnected || c->state == kStateConnectionFailed)
            return;
        MVOCastMediaConnectionSetConnectionState(c, kStateConnectionFailed);
        failType = 3;
        const char *text = "Unknown Error";
        if (reason == 0x3003 || reason == 0x3004) {
            failType = 2;
            text = "Disconnected by host";
        } else if (reason == 0x3005) {
            failType = 1;
            text = "Unable to Connect: Firewall?";
        }
        TW_LOGE(TAG, "Client media connection failed (%s): %i", text, reason);
        c->failType = failType;
        didDisconnect = c->didDisconnect;
        context = c->context;
    }
    MVOCastMediaConnectionStop(c);
    // The owner hears of the failure as of any other: a connection that never
    // came up (nothing listening, a refused handshake) ends there. The owner
    // may destroy the connection once told, so it is not touched after.
    if (didDisconnect) didDisconnect(c, failType, context);
}

void _MVOCastMediaApplicationReady(CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMediaConnection *>(user);
    Guard g(c);
    if (c->channel != channel) return;
    c->launchTries = 0;
    MVOCastMediaConnectionSetConnectionState(c, kStateReadyToPlay);
    if (c->didConnect) c->didConnect(c, c->context);
    if (c->mediaURL && c->state == kStateReadyToPlay)
        MVOCastMediaConnectionLoadMedia(c, true, c->startPosition);
}

void _MVOCastMediaApplicationError(CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMediaConnection *>(user);
    Guard g(c);
    if (c->channel != channel) return;
    MVOCastMediaConnectionSetError(c);
}

void _MVOCastMediaApplicationNotFound(CastChannelContext *channel, void *user, TWString *applicationId)
{
    auto *c = static_cast<MVOCastMediaConnection *>(user);
    Guard g(c);
    if (c->channel != channel) return;
    if (applicationId && stringIs(applicationId, kDefaultMediaReceiver) && c->launchTries < kLaunchTries) {
        TW_LOGW(TAG, "Default media receiver not found, launching it again (%i)", c->launchTries);
        launch(c, channel);
        return;
    }
    MVOCastMediaConnectionSetError(c);
}

void _MVOCastMediaCheckin(CastChannelContext *channel, void *user)
{
    auto *c = static_cast<MVOCastMediaConnection *>(user);
    Guard g(c);
    // A photo being shown is not polled.
    if (c->channel != channel || c->mediaType != 0) return;
    sendMedia(c, "GET_STATUS", nullptr);
}

MVNCMediaState MVOCastMediaConnectionGetState(MVOCastMediaConnection *c)
{
    if (!c) return 0;
    Guard g(c);
    return c->state;
}

uint32_t MVOCastMediaConnectionGetMediaState(MVOCastMediaConnection *c)
{
    if (!c) return 0;
    Guard g(c);
    return c->mediaState;
}

TWString *MVOCastMediaConnectionGetServerAddress(MVOCastMediaConnection *c)
{
    return c ? c->serverAddress : nullptr;
}

TWString *MVOCastMediaConnectionGetMediaURL(MVOCastMediaConnection *c)
{
    if (!c) return nullptr;
    Guard g(c);
    return c->mediaURL;
}

double MVOCastMediaConnectionGetRate(MVOCastMediaConnection *c)
{
    if (!c) return 0.0;
    Guard g(c);
    return c->rate;
}

double MVOCastMediaConnectionGetDuration(MVOCastMediaConnection *c)
{
    if (!c) return 0.0;
    Guard g(c);
    return c->duration;
}

double MVOCastMediaConnectionGetPosition(MVOCastMediaConnection *c)
{
    if (!c) return 0.0;
    Guard g(c);
    return c->position;
}
