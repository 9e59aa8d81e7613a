// The connection controller's media, playback and receiver settings: the
// media file and playlist, play state, seeking, volume and muting, the
// per-receiver volume and underscan, the encoder settings, subtitles and the
// media 4K mode.
//
// The media location, recent media paths and playlist live under the
// controller's media lock (settingsLock); the hub, the media capture, the
// stores and the remote are called only after it is released. The controller's
// own calls into its playlist hold playlistUseLock shared; a replacement takes
// it exclusively for the swap alone, and frees the replaced playlist after.
// The stored playlist is a copy, taken under the playlist's lock: the store
// encodes what it holds on every later write, on whatever thread writes, while
// the phone's commands and the HLS server's threads edit the playlist. The
// playlist's should-save callbacks store a fresh copy after each change that
// is to persist.
#include <algorithm>
#include <climits>
#include <shared_mutex>

#include "mirrovane-common/MVConnectionController.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVNetworkClientInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {

constexpr uint32_t kMaxRecentMediaSources = 10;
constexpr int32_t kMediaStatePlaying = 2;
constexpr int32_t k4KWidth = 3840;

bool InMediaMode(MVConnectionController *c) { return c->mediaOnly; }

MVMediaCapture *MediaCapture(MVConnectionController *c) { return MVNetworkClientGetMediaCapture(c->hub); }

// The first active receiver (+1), or NULL.
MVDevice *CopyFirstActive(MVConnectionController *c) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    return c->active ? MVDeviceRetain(static_cast<MVDevice *>(c->active->data)) : nullptr;
}

void StoreRecentMediaSources(MVConnectionController *c, TWArray *sources) {
    if (c->loading || !c->settingsStore || !sources) return;
    TWKVStoreSetArrayForCString(c->settingsStore, sources, "RecentMediaSources");
}

// Writes the waiting copies of the playlist, one after another, until none
// waits; the caller became the writer.
void WriteWaitingPlaylists(MVConnectionController *c) {
    for (;;) {
        TWDictionary *next;
        {
            std::lock_guard<std::mutex> hold(c->settingsLock);
            next = c->playlistWaiting;
            c->playlistWaiting = nullptr;
            if (!next) {
                c->playlistWriting = false;
                return;
            }
        }
        if (!c->playlistWritten || !TWObjectEquals(next, c->playlistWritten)) {
            TWArray *array = TWArrayWithObjects(next, nullptr);
            TWKVStoreSetArrayForCString(c->settingsStore, array, "RecentPlaylists");
            TWObjectRelease(array);
        }
        if (c->playlistWritten) TWObjectRelease(c->playlistWritten);
        c->playlistWritten = next;
    }
}

void StorePlaylist(MVConnectionController *c, MVMediaPlaylist *playlist) {
    if (!c->settingsStore || !playlist) return;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (playlist != c->playlist) return;  // replaced: the replacement stores its own
        ticket = ++c->playlistTickets;
    }
    TWDictionary *copy = MVMediaPlaylistCopyPersistantDictionaryRepresentation(playlist);
    if (!copy) return;
    TWDictionary *unused = copy;
    bool writer = false;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (ticket > c->playlistNewestTicket) {
            unused = c->playlistWaiting;
            c->playlistWaiting = copy;
            c->playlistNewestTicket = ticket;
        }
        if (!c->playlistWriting) c->playlistWriting = writer = true;
    }
    if (unused) TWObjectRelease(unused);
    if (writer) WriteWaitingPlaylists(c);
}

void PlaylistShouldSave(MVMediaPlaylist *playlist, void *context) {
    // The playlist is alive for the call: its caller's operation on it runs.
    StorePlaylist(static_cast<MVConnectionController *>(context), playlist);
}

// Runs fn(hub, address) for every active receiver's address.
template <typename Fn>
void ForEachActiveAddress(MVConnectionController *c, Fn fn) {
    TWList *active = MVConnectionControllerGetActiveDevices(c);
    for (TWList *node = active; node; node = node->next) {
        auto *device = static_cast<MVDevice *>(node->data);
        if (device->address) fn(device->address);
    }
    MVConnectionControllerReleaseDeviceList(active);
}

// Applies fn to the record and to the controller's equal records (active
// and recent), under the receiver-state lock.
template <typename Fn>
void UpdateDeviceRecords(MVConnectionController *c, MVDevice *device, Fn fn) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    fn(device);
    for (TWList *list : {c->active, c->recents}) {
        MVDevice *match = TWListGetMatchingDevice(list, device);
        if (match && match != device) fn(match);
    }
}

}  // namespace

// ---- Shared helpers ----
void MVConnectionControllerStoreNumber(MVConnectionController *c, TWNumber *number, const char *key) {
    if (!number) return;
    if (!c->loading && c->settingsStore) TWKVStoreSetNumberForCString(c->settingsStore, number, key);
    TWObjectRelease(number);
}

void MVConnectionControllerRecordStat(MVConnectionController *c, TWObject *value, const char *key) {
    if (!value) return;
    TWStatsTracker *tracker = nullptr;
    bool defer = false;
    {
        std::lock_guard<std::mutex> hold(c->statsLock);
        if (c->statsTracker) tracker = TWStatsTrackerRetain(c->statsTracker);
        defer = c->deferStatsPersistence;
    }
    if (tracker) {
        TWStatsTrackerSetSessionObjectValue(tracker, value, key);
        if (!defer) TWStatsTrackerPersist(tracker);
        TWStatsTrackerRelease(tracker);
    }
    TWObjectRelease(value);
}

// ---- Pure rules ----
int32_t MVEncQualityForInt(int32_t quality) { return quality >= 0 && quality <= 3 ? quality + 3 : 4; }

int32_t MVSettingsQualityForEncoderQuality(int32_t level) { return level >= 3 && level <= 6 ? level - 3 : 1; }

int32_t MVConnectionControllerMedia4KModeFor(int32_t setting, bool all4K, bool some4K) {
    switch (setting) {
        case 0:
            return all4K ? 0 : some4K ? 1 : 2;
        case 1:
            return all4K || some4K ? 1 : 2;
        case 2:
            return 2;
        default:
            return 1;
    }
}

// ---- The media file and the recent paths ----
void MVConnectionControllerSetMediaOnlyLocation(MVConnectionController *c, TWString *path) {
    if (!c) return;
    TWArray *toStore = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        TWString *previous = c->mediaLocation;
        c->mediaLocation = path ? TWStringRetain(path) : nullptr;
        if (previous) TWObjectRelease(previous);
        if (path) {
            if (!c->recentMediaSources) c->recentMediaSources = TWArrayWithCapacity(kMaxRecentMediaSources + 1);
            TWArrayRemoveObject(c->recentMediaSources, path);
            TWArrayInsertObjectAtIndex(c->recentMediaSources, path, 0);
            while (TWArrayCount(c->recentMediaSources) > kMaxRecentMediaSources)
                TWArrayRemoveObjectAtIndex(c->recentMediaSources, TWArrayCount(c->recentMediaSources) - 1);
            toStore = TWArrayCopy(c->recentMediaSources);
        }
    }
    MVNetworkClientSetMediaFile(c->hub, path);
    if (toStore) {
        StoreRecentMediaSources(c, toStore);
        TWObjectRelease(toStore);
    }
    MVConnectionControllerUpdateSources(c);
}

TWString *MVConnectionControllerGetMediaLocation(MVConnectionController *c) {
    if (!c) return nullptr;
    if (MVMediaCapture *media = MediaCapture(c)) {
        if (TWString *current = MVMediaCaptureCopyMediaFilePath(media)) return current;
    }
    std::lock_guard<std::mutex> hold(c->settingsLock);
    return c->mediaLocation ? TWStringRetain(c->mediaLocation) : nullptr;
}

void MVConnectionControllerClearRecentMediaSources(MVConnectionController *c) {
    if (!c) return;
    TWArray *old = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        old = c->recentMediaSources;
        c->recentMediaSources = nullptr;
    }
    if (old) TWObjectRelease(old);
    if (c->settingsStore) TWKVStoreClearValueForCString(c->settingsStore, "RecentMediaSources");
    MVConnectionControllerUpdateSources(c);
}

TWArray *MVConnectionControllerGetRecentMediaSources(MVConnectionController *c) {
    return MVConnectionControllerCopyRecentMediaSources(c);
}

// ---- The playlist ----
void MVConnectionControllerSetMediaPlaylist(MVConnectionController *c, MVMediaPlaylist *playlist) {
    _MVConnectionControllerSetMediaPlaylist(c, playlist, true);
}

void _MVConnectionControllerSetMediaPlaylist(MVConnectionController *c, MVMediaPlaylist *playlist, bool handOver) {
    if (!c || !playlist) return;
    // Its changes store it once it is the current one.
    MVConnectionControllerListenToPlaylist(c, playlist);
    // The swap is one step, made once the controller's uses of the current
    // playlist (a hand-over to the hub among them) have ended; every use
    // after it takes the new one. So no hand-over of the replaced playlist can
    // follow the new one's, and nothing is called while the lock is held.
    MVMediaPlaylist *previous = nullptr;
    {
        std::unique_lock<std::shared_mutex> sole(c->playlistUseLock);
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (c->playlist != playlist) previous = c->playlist;
        c->playlist = playlist;
    }
    if (handOver) MVConnectionControllerHandOverPlaylist(c);
    if (previous) {
        // Out of every use's reach: the media capture lets go of it (unless
        // the hand-over moved it on already), and it is freed. Its should-save
        // callbacks still under way store nothing (it is no longer the
        // current one) and end before it is freed.
        MVMediaCaptureDetachMediaPlaylist(MediaCapture(c), previous);
        MVConnectionControllerStopListeningToPlaylist(c, previous);
        MVMediaPlaylistDestroy(previous);
    }
    // The current one: another replacement may have followed this one.
    std::shared_lock<std::shared_mutex> use(c->playlistUseLock);
    StorePlaylist(c, MVConnectionControllerGetMediaPlaylist(c));
}

void MVConnectionControllerHandOverPlaylist(MVConnectionController *c,
                                           const std::function<bool(MVMediaPlaylist *)> &prepare) {
    if (!c) return;
    std::shared_lock<std::shared_mutex> use(c->playlistUseLock);
    MVMediaPlaylist *playlist = MVConnectionControllerGetMediaPlaylist(c);
    if (playlist && (!prepare || prepare(playlist))) MVNetworkClientSetMediaPlaylist(c->hub, playlist);
}

void MVConnectionControllerStorePlaylist(MVConnectionController *c, MVMediaPlaylist *playlist) {
    if (c) StorePlaylist(c, playlist);
}

void MVConnectionControllerListenToPlaylist(MVConnectionController *c, MVMediaPlaylist *playlist) {
    MVMediaPlaylistAddPlaylistShouldSaveCallback(playlist, PlaylistShouldSave, c);
}

void MVConnectionControllerStopListeningToPlaylist(MVConnectionController *c, MVMediaPlaylist *playlist) {
    MVMediaPlaylistRemovePlaylistShouldSaveCallback(playlist, PlaylistShouldSave, c);
}

void MVConnectionControllerSetMediaLoops(MVConnectionController *c, bool loops) {
    if (!c) return;
    MVNetworkClientSetMediaLoops(c->hub, loops);
    std::shared_lock<std::shared_mutex> use(c->playlistUseLock);
    if (MVMediaPlaylist *playlist = MVConnectionControllerGetMediaPlaylist(c)) MVMediaPlaylistSetLoops(playlist, loops);
}

bool MVConnectionControllerGetMediaLoops(MVConnectionController *c) {
    return c && MVNetworkClientGetMediaLoops(c->hub);
}

MVDevice *MVConnectionControllerGetLastConnectedDevice(MVConnectionController *c) {
    if (!c || !MVConnectionControllerGetAutoConnectsToLastDestination(c)) return nullptr;
    return MVConnectionControllerCopyLastConnectedDevice(c);
}

// ---- Playback ----
void MVConnectionControllerSetPlayState(MVConnectionController *c, bool playing) {
    if (!c) return;
    MVNetworkClientSetPauseState(c->hub, !playing);
    {
        std::shared_lock<std::shared_mutex> use(c->playlistUseLock);
        if (MVMediaPlaylist *playlist = MVConnectionControllerGetMediaPlaylist(c))
            MVMediaPlaylistSetRate(playlist, playing ? 1.0 : 0.0);
    }
    MVConnectionControllerNotifyRemoteStatus(c);
}

bool MVConnectionControllerGetPlayPauseStatus(MVConnectionController *c) {
    if (!c) return false;
    if (InMediaMode(c)) {
        std::lock_guard<std::mutex> hold(c->stateLock);
        if (c->active) return static_cast<MVDevice *>(c->active->data)->mediaState == kMediaStatePlaying;
    }
    return MVNetworkClientIsPlaying(c->hub);
}

void MVConnectionControllerSetMediaRate(MVConnectionController *c, double rate) {
    if (!c || !InMediaMode(c)) return;
    ForEachActiveAddress(c, [&](TWString *address) { MVNetworkClientSetRateForMediaConnection(c->hub, address, rate); });
}

void MVConnectionControllerSetMediaPosition(MVConnectionController *c, double seconds) {
    if (!c || !InMediaMode(c)) return;
    if (MVMediaCapture *media = MediaCapture(c)) MVMediaCaptureSetInitialPosition(media, seconds);
    ForEachActiveAddress(c, [&](TWString *address) { MVNetworkClientSeekForMediaConnection(c->hub, address, seconds); });
}

double MVConnectionControllerGetMediaDuration(MVConnectionController *c) {
    if (!c || !InMediaMode(c)) return -1.0;
    MVDevice *first = CopyFirstActive(c);
    if (!first) return -1.0;
    double duration = MVNetworkClientGetDurationForMediaConnection(c->hub, first->address);
    MVDeviceRelease(first);
    return duration;
}

double MVConnectionControllerGetMediaPosition(MVConnectionController *c) {
    if (!c || !InMediaMode(c)) return -1.0;
    MVDevice *first = CopyFirstActive(c);
    if (!first) return -1.0;
    double position = MVNetworkClientGetPositionForMediaConnection(c->hub, first->address);
    MVDeviceRelease(first);
    return position;
}

void MVConnectionControllerSetShowMouse(MVConnectionController *c, bool show) {
    if (!c || c->showMouse.exchange(show) == show) return;
    MVConnectionControllerNotifyRemoteStatus(c);
}

bool MVConnectionControllerGetShowMouse(MVConnectionController *c) { return c && c->showMouse; }

// ---- Volume and muting ----
void MVConnectionControllerSetMute(MVConnectionController *c, bool muted) {
    if (!c) return;
    if (InMediaMode(c)) {
        MVNetworkClientSetMediaMuted(c->hub, muted);
        MVConnectionControllerStoreNumber(c, TWNumberWithBoolValue(muted), "MediaMuted");
    } else {
        MVNetworkClientSetMuted(c->hub, muted);
    }
}

bool MVConnectionControllerGetMute(MVConnectionController *c) {
    if (!c) return false;
    return InMediaMode(c) ? c->hub->mediaMuted.load() : MVNetworkClientGetMuted(c->hub);
}

void MVConnectionControllerSetVolumeLevel(MVConnectionController *c, float decibels) {
    if (!c) return;
    if (MVConnectionControllerGetMute(c)) MVConnectionControllerSetMute(c, false);
    MVConnectionControllerStoreNumber(c, TWNumberWithDoubleValue(decibels), "VolumeLevel");
    if (InMediaMode(c))
        MVNetworkClientSetMediaVolumeLevel(c->hub, decibels);
    else
        MVNetworkClientSetVolumeLevel(c->hub, decibels);
    MVConnectionControllerNotifyRemoteStatus(c);
}

float MVConnectionControllerGetVolumeLevel(MVConnectionController *c) {
    if (!c) return 0.0f;
    return InMediaMode(c) ? c->hub->mediaVolumeLevel.load() : MVNetworkClientGetVolumeLevel(c->hub);
}

void MVConnectionControllerSetVolumeLevelForDevice(MVConnectionController *c, MVDevice *device, float decibels) {
    if (!c || !device) return;
    bool local = (device->supportedProtocols & kMVDeviceProtocolLocalAudio) != 0;
    UpdateDeviceRecords(c, device, [&](MVDevice *d) {
        d->volumeLevel = decibels;
        if (!local) d->isVolumeLevelManual = true;
    });
    if (local) {
        // (dB + 30) / 30, kept within 0..1: a volume below -30 dB is silence.
        if (MVAudioCapture *audio = MVNetworkClientGetAudioCapture(c->hub))
            MVAudioCaptureSetVolumeForDevice(audio, MVNetworkClientCaptureVolumeForDecibels(decibels), device->audioPort);
    } else if (device->address) {
        MVNetworkClientSetVolumeLevelForAddress(c->hub, device->address, decibels);
    }
    _MVConnectionControllerUpdateStateForDevice(c, device);
}

float MVConnectionControllerGetVolumeLevelForDevice(MVConnectionController *, MVDevice *) { return 0.0f; }

void MVConnectionControllerSetUnderscanForDevice(MVConnectionController *c, MVDevice *device, float fraction) {
    if (!c || !device) return;
    UpdateDeviceRecords(c, device, [&](MVDevice *d) {
        d->underscan = fraction;
        d->isUnderscanSet = true;
    });
    if (device->address) MVNetworkClientSetUnderscanForAddress(c->hub, device->address, fraction);
    _MVConnectionControllerUpdateStateForDevice(c, device);
}

// ---- Audio input ----
TWArray *MVConnectionControllerGetAudioInputDevices(MVConnectionController *c) {
    // The capture's answer is the caller's own reference.
    MVAudioCapture *audio = c ? MVNetworkClientGetAudioCapture(c->hub) : nullptr;
    return audio ? MVAudioCaptureGetInputDevices(audio) : nullptr;
}

void MVConnectionControllerSetAudioInputDevice(MVConnectionController *c, int64_t deviceId) {
    MVAudioCapture *audio = c ? MVNetworkClientGetAudioCapture(c->hub) : nullptr;
    if (audio) MVAudioCaptureSetInputDevice(audio, deviceId);
}

// ---- Encoder settings ----
void MVConnectionControllerSetStretchAppsToFillScreen(MVConnectionController *c, bool stretch) {
    if (!c) return;
    MVNetworkClientSetStretchAppsToFit(c->hub, stretch);
    MVConnectionControllerNotifyRemoteStatus(c);
}

bool MVConnectionControllerGetStretchAppsToFillScreen(MVConnectionController *c) {
    return c && c->hub->stretchAppsToFit.load();
}

void MVConnectionControllerSetVideoQuality(MVConnectionController *c, int32_t quality) {
    if (!c) return;
    int32_t level = MVEncQualityForInt(quality);
    MVNetworkClientSetEncoderQuality(c->hub, level);
    MVConnectionControllerRecordStat(c, TWNumberWithSInt32Value(level), "video_quality");
}

int32_t MVConnectionControllerGetVideoQuality(MVConnectionController *c) {
    if (!c) return 1;
    return MVSettingsQualityForEncoderQuality(MVVideoCaptureGetEncoderQuality(MVNetworkClientGetVideoCapture(c->hub)));
}

void MVConnectionControllerSetDesiredFPS(MVConnectionController *c, float fps) {
    if (!c) return;
    MVNetworkClientSetDesiredFPS(c->hub, double(fps));
    MVConnectionControllerRecordStat(c, TWNumberWithDoubleValue(fps), "max_frame_rate");
}

void MVConnectionControllerSetForce720p(MVConnectionController *c, bool force) {
    if (!c) return;
    c->force720p = force;
    MVNetworkClientSetForce720P(c->hub, force);
    MVConnectionControllerRecordStat(c, TWNumberWithUInt32Value(force ? 1 : 0), "force_720p");
    MVConnectionControllerNotifyRemoteStatus(c);
}

void MVConnectionControllerSetUseHardwareAcceleration(MVConnectionController *c, bool use) {
    if (!c) return;
    MVNetworkClientSetUseHardwareAcceleration(c->hub, use);
    MVConnectionControllerRecordStat(c, TWNumberWithUInt32Value(use ? 1 : 0), "use_hardware_acceleration");
}

void MVConnectionControllerSetUseMediaHardwareAcceleration(MVConnectionController *c, bool use) {
    if (c) MVNetworkClientSetUseMediaHardwareAcceleration(c->hub, use);
}

void MVConnectionControllerSetMediaVideoQuality(MVConnectionController *c, int32_t quality) {
    if (!c) return;
    int32_t level = MVEncQualityForInt(quality);
    MVNetworkClientSetMediaEncoderQuality(c->hub, level);
    MVConnectionControllerStoreNumber(c, TWNumberWithSInt32Value(level), "MediaEncoderQuality");
    MVConnectionControllerRecordStat(c, TWNumberWithSInt32Value(level), "media_video_quality");
}

int32_t MVConnectionControllerGetMediaVideoQuality(MVConnectionController *c) {
    MVMediaCapture *media = c ? MediaCapture(c) : nullptr;
    return MVSettingsQualityForEncoderQuality(media ? MVMediaCaptureGetEncoderQuality(media) : 0);
}

// ---- Subtitles and audio streams ----
void MVConnectionControllerSetSubtitleState(MVConnectionController *c, int32_t mode) {
    if (!c) return;
    MVNetworkClientSetSubtitleMode(c->hub, mode);
    MVConnectionControllerRecordStat(c, TWNumberWithSInt32Value(mode), "subtitle_mode");
}

int32_t MVConnectionControllerGetSubtitleState(MVConnectionController *c) {
    MVMediaCapture *media = c ? MediaCapture(c) : nullptr;
    return media ? MVMediaCaptureGetSubtitleMode(media) : 0;
}

void MVConnectionControllerSetSubtitleLanguage(MVConnectionController *c, TWString *language) {
    if (c) MVNetworkClientSetSubtitleLanguage(c->hub, language);
}

const char *MVConnectionControllerGetSubtitleLanguage(MVConnectionController *c) {
    MVMediaCapture *media = c ? MediaCapture(c) : nullptr;
    return media ? MVMediaCaptureGetSubtitleLanguage(media) : nullptr;
}

void MVConnectionControllerSetSubtitleIndex(MVConnectionController *c, int32_t index) {
    if (c) MVNetworkClientSetSubtitleIndex(c->hub, index);
}

void MVConnectionControllerSetMediaAudioStreamIndex(MVConnectionController *c, int32_t index) {
    if (c) MVNetworkClientSetAudioStreamIndex(c->hub, index);
}

// ---- 4K ----
void MVConnectionControllerSetMedia4KSettings(MVConnectionController *c, int32_t setting) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (c->media4KSettings == setting) return;
        c->media4KSettings = setting;
    }
    MVConnectionControllerStoreNumber(c, TWNumberWithSInt32Value(setting), "Media4KSettings");
    MVConnectionControllerUpdateMedia4KCaptureSettings(c);
}

void MVConnectionControllerUpdateMedia4KCaptureSettings(MVConnectionController *c) {
    if (!c) return;
    int32_t largest = 1920;
    int32_t smallest = INT32_MAX;
    bool any = false;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        for (TWList *node = c->active; node; node = node->next) {
            int32_t width = static_cast<MVDevice *>(node->data)->maxMediaResWidth;
            largest = std::max(largest, width);
            smallest = std::min(smallest, width);
            any = true;
        }
    }
    if (!any) return;
    int32_t mode = MVConnectionControllerMedia4KModeFor(MVConnectionControllerGetMedia4KSettings(c),
                                                        smallest >= k4KWidth, largest >= k4KWidth);
    MVMediaCapture *media = MediaCapture(c);
    if (!media || MVMediaCaptureGet4KMode(media) == mode) return;
    MVMediaCaptureSet4KMode(media, mode);
    if (InMediaMode(c)) MVNetworkClientRestartMediaConnections(c->hub);
}

void MVConnectionControllerUpdateActiveProtocol(MVConnectionController *) {}

void MVConnectionControllerResolveLocalAddressIfNeeded(MVConnectionController *) {}
