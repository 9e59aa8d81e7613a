// The output hub's data side: frames to the connections, display
// constraints, back-pressure, stream settings and media routing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mirrovane-common/MVNetworkClient.h"
#include "mirrovane-common/MVNetworkClientInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

MVOMirroringConnection *Mirror(MVNCEntry *e) { return (MVOMirroringConnection *)e->connection; }
MVOCastMirroringConnection *Cast(MVNCEntry *e) { return (MVOCastMirroringConnection *)e->connection; }
MVOAudioConnection *Audio(MVNCEntry *e) { return (MVOAudioConnection *)e->connection; }
MVOAirPlayMediaConnection *APMedia(MVNCEntry *e) { return (MVOAirPlayMediaConnection *)e->connection; }
MVOCastMediaConnection *CMedia(MVNCEntry *e) { return (MVOCastMediaConnection *)e->connection; }

void ReportMediaStatus(MVNetworkClient *hub, TWString *address, uint32_t state, double rate, double duration,
                       double position) {
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.mediaStatusUpdate != nullptr) {
        cb.mediaStatusUpdate(hub, address, state, rate, duration, position, cb.context);
    }
}

// A retained snapshot of the song information.
struct Song {
    TWString *artist = nullptr, *album = nullptr, *title = nullptr;
    TWData *artwork = nullptr;
    explicit Song(MVNetworkClient *hub) {
        std::lock_guard<std::mutex> lock(hub->songMutex);
        artist = TWStringRetain(hub->songArtist);
        album = TWStringRetain(hub->songAlbum);
        title = TWStringRetain(hub->songTitle);
        artwork = hub->songArtwork != nullptr ? (TWData *)TWObjectRetain((TWObject *)hub->songArtwork) : nullptr;
    }
    ~Song() {
        TWStringRelease(artist);
        TWStringRelease(album);
        TWStringRelease(title);
        if (artwork != nullptr) {
            TWObjectRelease((TWObject *)artwork);
        }
    }
    Song(const Song &) = delete;
    Song &operator=(const Song &) = delete;
};

const char *TextOr(TWString *s) { return s != nullptr ? TWStringCString(s) : ""; }

void SendSong(MVOAudioConnection *c, const Song &song) {
    if (song.artwork != nullptr) {
        MVOAudioConnectionSendAlbumArtwork(c, TWDataGetBytes(song.artwork), TWDataGetLength(song.artwork));
    }
    if (song.artist != nullptr || song.album != nullptr || song.title != nullptr) {
        MVOAudioConnectionSendSongInfo(c, TextOr(song.title), TextOr(song.artist), TextOr(song.album));
    }
}

}  // namespace

static double PositionOfFirst(MVNetworkClient *hub, bool fraction, bool locked);

// ---- Pure rules ----

double MVNetworkClientCaptureVolumeForDecibels(float decibels) {
    return std::clamp(((double)decibels + 30.0) / 30.0, 0.0, 1.0);
}

mv_size MVNetworkClientFoldDisplayConstraints(mv_size result, mv_size d) {
    if (result.width == 0 || result.height == 0) {
        return d;
    }
    if (d.width > result.width || d.height > result.height) {
        return d;
    }
    return result;
}

mv_size MVNetworkClientCapDisplayConstraints(mv_size result, bool force720p) {
    if (force720p && (result.height > 720 || result.width > 1280)) {
        return mv_size{1280, 720};
    }
    return result;
}

mv_size MVNetworkClientScaledDeviceConstraints(mv_size device, float receiverUnderscan, float captureUnderscan) {
    if (receiverUnderscan > 0) {
        const float factor = receiverUnderscan - captureUnderscan + 1.0f;
        return mv_size{device.width * factor, device.height * factor};
    }
    return device;
}

// ---- Internal helpers ----

void MVNCFreeBitstream(MVNetworkClient *hub) {
    std::lock_guard<std::mutex> lock(hub->fanOutMutex);
    TWH264BitstreamContextFree(hub->bitstream);
    hub->bitstream = nullptr;
}

void MVNCResetParameterSets(MVNetworkClient *hub) {
    std::lock_guard<std::mutex> lock(hub->fanOutMutex);
    TWH264BitstreamContextResetParameterSets(hub->bitstream);
}

void MVNCApplyDisplayConstraints(MVNetworkClient *hub) {
    MVVideoCaptureSetDesiredFPS(hub->videoCapture, 30.0);
    const mv_size constraints = MVNetworkClientDetermineDisplayConstraints(hub);
    // No receiver left has told its display yet: a size of 0 would stop the
    // capture producing frames (for a connected remote too) until one does.
    if (constraints.width > 0 && constraints.height > 0) {
        MVVideoCaptureSetAirPlayConstraints(hub->videoCapture, false, constraints);
    }
}

void MVNCSendSongInfo(MVNetworkClient *hub, MVOAudioConnection *connection) {
    const Song song(hub);
    SendSong(connection, song);
}

// ---- Video ----

void MVNCVideoEncodedFrame(MVVideoCapture *capture, const uint8_t *avcC, uint64_t avcCLength, const uint8_t *frame,
                           uint64_t frameLength, mv_size encodedSize, int32_t extraValue0, int32_t extraValue1,
                           int32_t extraValue2, struct timeval handOverTime, int32_t frameIndex,
                           uint64_t presentationTime, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    // 1. The owner (the remote's relay) copies what it keeps.
    if (cb.encodedVideoFrame != nullptr) {
        cb.encodedVideoFrame(capture, avcC, avcCLength, frame, frameLength, encodedSize, extraValue0, extraValue1,
                             extraValue2, handOverTime, frameIndex, presentationTime, cb.context);
    }
    if (frame == nullptr || frameLength == 0) {
        return;
    }
    // Held for the whole frame: the Annex B state is freed only when no
    // fan-out is using it.
    std::lock_guard<std::mutex> fanOut(hub->fanOutMutex);

    // 2. AirPlay: each connection copies the length-prefixed frame.
    const mv_size device = MVVideoCaptureGetDeviceConstraints(hub->videoCapture);
    const float captureUnderscan = MVVideoCaptureGetUnderscan(hub->videoCapture);
    {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        for (MVNCEntry *e : hub->mirroringList) {
            MVOMirroringConnection *c = Mirror(e);
            if (MVOMirroringConnectionGetState(c) != kMVNCMirroringStateStreaming) {
                continue;
            }
            const mv_size display = MVOMirroringConnectionGetDisplayConstraints(c);
            const mv_size target =
                MVNetworkClientScaledDeviceConstraints(device, MVOMirroringConnectionGetUnderscan(c), captureUnderscan);
            MVOMirroringConnectionSendFrame(c, avcC, avcCLength, frame, frameLength, extraValue0, encodedSize, target,
                                            display, extraValue1);
        }
    }

    // 3. Cast: rewritten to Annex B in place, once everyone above has copied.
    bool anyCast;
    bool needParameterSets = false;
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        anyCast = !hub->castList.empty();
        for (MVNCEntry *e : hub->castList) {
            if (e->castNeedsParameterSets && MVOCastMirroringConnectionGetVideoEnabled(Cast(e)) &&
                MVOCastMirroringConnectionGetState(Cast(e)) == MVNCCastMirroringStateStreaming) {
                needParameterSets = true;
            }
        }
    }
    if (anyCast) {
        if (needParameterSets) {
            TWH264BitstreamContextResetParameterSets(hub->bitstream);
        }
        const bool keyFrame = TWH264EncoderPacketIsKeyframe(frame, (uint32_t)std::min<uint64_t>(frameLength, UINT32_MAX));
        // The capture's own buffer, rewritten where it lies: the owner and
        // the AirPlay connections above have taken their copies.
        uint8_t *data = const_cast<uint8_t *>(frame);
        const int64_t converted = TWH264EncoderNALUToAnnexB(&data, frameLength, avcC, avcCLength, &hub->bitstream);
        if (converted < 0) {
            TW_LOGE(MVNC_TAG, "Error converting bitstream to AnnexB!");
            return;
        }
        const size_t length = converted > 0 ? (size_t)converted : (size_t)frameLength;
        {
            std::lock_guard<std::mutex> lock(hub->castMutex);
            for (MVNCEntry *e : hub->castList) {
                MVOCastMirroringConnection *c = Cast(e);
                if (MVOCastMirroringConnectionGetState(c) != MVNCCastMirroringStateStreaming ||
                    !MVOCastMirroringConnectionGetVideoEnabled(c)) {
                    continue;
                }
                // Parameter sets went out with this frame when they were due.
                if (converted > 0 || !needParameterSets) {
                    e->castNeedsParameterSets = false;
                }
                MVOCastMirroringConnectionSendFrame(c, data, length, handOverTime, keyFrame ? 1 : 0, 0);
            }
        }
        if (data != frame) {
            free(data);
        }
    }
    // 4. Back-pressure.
    MVNetworkClientUpdateVideoOutputBufferFill(hub);
}

void MVNCVideoHasStats(MVVideoCapture *, double captureRate, double scaleRate, double colorRate, double encodeRate,
                       double latency, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.hasStats == nullptr) {
        return;
    }
    TWString *text = TWStringWithFormat("Stats: cap: %.02f, scale: %.02f, color: %.02f, encode: %.02f, lat: %.02f\n",
                                        captureRate, scaleRate, colorRate, encodeRate, latency);
    cb.hasStats(hub, text, cb.context);
    TWStringRelease(text);
}

void MVNCVideoEncoderReconfigured(MVVideoCapture *capture, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    MVNCResetParameterSets(hub);
    {
        // Nothing fills the reserved list; its elements would be marked here.
        std::lock_guard<std::mutex> lock(hub->reservedMutex);
    }
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.encoderReconfigured != nullptr) {
        cb.encoderReconfigured(capture, cb.context);
    }
}

// ---- Audio ----

void MVNCAudioEncodedFrame(MVAudioCapture *capture, const void *data, uint32_t length, struct timeval time,
                           uint64_t elapsedMilliseconds, TWAudioMode mode, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    {
        std::lock_guard<std::mutex> lock(hub->audioMutex);
        for (MVNCEntry *e : hub->audioList) {
            MVOAudioConnection *c = Audio(e);
            if (MVOAudioConnectionGetState(c) == kMVOAudioStateStreaming && MVOAudioConnectionGetAudioMode(c) == mode) {
                MVOAudioConnectionSendFrame(c, (const uint8_t *)data, length, (uint32_t)time.tv_sec,
                                            (uint32_t)time.tv_usec);
            }
        }
    }
    if (mode == TWAudioModeOpus) {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        for (MVNCEntry *e : hub->castList) {
            MVOCastMirroringConnection *c = Cast(e);
            if (MVOCastMirroringConnectionGetState(c) == MVNCCastMirroringStateStreaming &&
                MVOCastMirroringConnectionGetAudioEnabled(c)) {
                MVOCastMirroringConnectionSendAudioFrame(c, (const uint8_t *)data, length, time);
            }
        }
    }
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.audioFrame != nullptr) {
        cb.audioFrame(capture, data, length, time, elapsedMilliseconds, mode, cb.context);
    }
}

// ---- Display constraints and back-pressure ----

mv_size MVNetworkClientDetermineDisplayConstraints(MVNetworkClient *hub) {
    mv_size result{0, 0};
    {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        for (MVNCEntry *e : hub->mirroringList) {
            result = MVNetworkClientFoldDisplayConstraints(result, MVOMirroringConnectionGetDisplayConstraints(Mirror(e)));
        }
    }
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        for (MVNCEntry *e : hub->castList) {
            result = MVNetworkClientFoldDisplayConstraints(result, MVOCastMirroringConnectionGetDisplayConstraints(Cast(e)));
        }
    }
    return MVNetworkClientCapDisplayConstraints(result, hub->force720p.load());
}

void MVNetworkClientUpdateVideoOutputBufferFill(MVNetworkClient *hub) {
    double fill = 0;
    {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        for (MVNCEntry *e : hub->mirroringList) {
            fill = std::max(fill, MVOMirroringConnectionGetVideoOutputBufferFill(Mirror(e)));
        }
    }
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        for (MVNCEntry *e : hub->castList) {
            fill = std::max(fill, MVOCastMirroringConnectionGetVideoOutputBufferFill(Cast(e)));
        }
    }
    MVVideoCaptureBufferFillUpdate(hub->videoCapture, fill);
}

// ---- Capture settings ----

void MVNetworkClientSetDesiredFPS(MVNetworkClient *hub, double fps) { MVVideoCaptureSetDesiredFPS(hub->videoCapture, fps); }
void MVNetworkClientSetEncoderQuality(MVNetworkClient *hub, int32_t quality) {
    MVVideoCaptureSetEncoderQuality(hub->videoCapture, quality);
}
void MVNetworkClientSetCaptureType(MVNetworkClient *hub, int32_t type) { MVVideoCaptureSetCaptureType(hub->videoCapture, type); }
int32_t MVNetworkClientGetCaptureType(MVNetworkClient *hub) { return MVVideoCaptureGetCaptureType(hub->videoCapture); }
void MVNetworkClientSetVideoQuality(MVNetworkClient *hub, int32_t quality) {
    hub->videoQuality.store(quality);
    MVVideoCaptureSetVideoQuality(hub->videoCapture, quality);
}
void MVNetworkClientSetUnderscan(MVNetworkClient *hub, float fraction) {
    hub->captureUnderscan.store(fraction);
    MVVideoCaptureSetUnderscan(hub->videoCapture, fraction);
}
void MVNetworkClientSetForce720P(MVNetworkClient *hub, bool force) {
    hub->force720p.store(force);
    MVVideoCaptureSetForce720P(hub->videoCapture, force);
}
void MVNetworkClientSetUseHardwareAcceleration(MVNetworkClient *hub, bool use) {
    hub->useHardwareAcceleration.store(use);
    MVVideoCaptureSetUseHardwareAcceleration(hub->videoCapture, use);
}
void MVNetworkClientSetStretchAppsToFit(MVNetworkClient *hub, bool stretch) {
    hub->stretchAppsToFit.store(stretch);
    MVVideoCaptureSetStretchAppsToFit(hub->videoCapture, stretch);
}
void MVNetworkClientSetUseMediaHardwareAcceleration(MVNetworkClient *hub, bool use) {
    hub->useMediaHardwareAcceleration.store(use);
    MVMediaCaptureSetUseHardwareAcceleration(hub->mediaCapture, use);
}
void MVNetworkClientSetResourcePath(MVNetworkClient *hub, const char *path) {
    MVMediaCaptureSetResourcePath(hub->mediaCapture, path);
}
void MVNetworkClientSetUseCompatibilityMode(MVNetworkClient *hub, bool use) { hub->compatibilityMode.store(use); }
void MVNetworkClientSetEnable4KDisplayConstraints(MVNetworkClient *hub, bool enable) {
    hub->enable4KDisplayConstraints.store(enable);
}

void MVNetworkClientEnableVideoCapture(MVNetworkClient *hub, bool enable) {
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    if (enable && !hub->captureThreadsDisabled.load()) {
        MVVideoCaptureStart(hub->videoCapture);
        return;
    }
    bool mirroring;
    {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        mirroring = !hub->mirroringList.empty();
    }
    if (!mirroring) {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        mirroring = !hub->castList.empty();
    }
    if (!mirroring) {
        MVVideoCaptureStop(hub->videoCapture);
        MVNCFreeBitstream(hub);
    }
}

void MVNetworkClientSetPauseState(MVNetworkClient *hub, bool paused) {
    {
        std::lock_guard<std::mutex> lock(hub->audioMutex);
        for (MVNCEntry *e : hub->audioList) {
            if (MVOAudioConnectionGetState(Audio(e)) == kMVOAudioStateStreaming) {
                MVOAudioConnectionSetPauseState(Audio(e), paused);
            }
        }
    }
    MVVideoCaptureSetPauseState(hub->videoCapture, paused);
    if (hub->audioCapture != nullptr) {
        MVAudioCaptureSetPauseState(hub->audioCapture, paused);
    }
    std::lock_guard<std::mutex> lock(hub->mediaMutex);
    for (MVNCEntry *e : hub->airPlayMediaList) {
        MVOAirPlayMediaConnectionSetRate(APMedia(e), paused ? 0.0 : 1.0);
    }
    for (MVNCEntry *e : hub->castMediaList) {
        MVOCastMediaConnectionSetRate(CMedia(e), paused ? 0.0 : 1.0);
    }
}

// ---- Volume and underscan ----

void MVNetworkClientSetVolumeLevel(MVNetworkClient *hub, float decibels) {
    hub->volumeLevel.store(decibels);
    if (hub->audioCapture != nullptr) {
        MVAudioCaptureSetVolume(hub->audioCapture, MVNetworkClientCaptureVolumeForDecibels(decibels));
    }
}

float MVNetworkClientGetVolumeLevel(MVNetworkClient *hub) {
    if (hub->audioCapture == nullptr) {
        return -30.0f;
    }
    return (float)(30.0 * MVAudioCaptureGetVolume(hub->audioCapture) - 30.0);
}

void MVNetworkClientSetMuted(MVNetworkClient *hub, bool muted) {
    if (hub->audioCapture != nullptr) {
        MVAudioCaptureSetMute(hub->audioCapture, muted);
    }
}

bool MVNetworkClientGetMuted(MVNetworkClient *hub) {
    return hub->audioCapture != nullptr && MVAudioCaptureGetMute(hub->audioCapture);
}

float MVNetworkClientGetVolumeForAddress(MVNetworkClient *hub, TWString *address) {
    auto c = MVNetworkClientLockAirPlayAudioConnectionForAddress(hub, address);
    return c ? MVOAudioConnectionGetVolumeLevel(c.get()) : 0.0f;
}

void MVNetworkClientSetVolumeLevelForAddress(MVNetworkClient *hub, TWString *address, float decibels) {
    if (auto c = MVNetworkClientLockAirPlayAudioConnectionForAddress(hub, address)) {
        MVOAudioConnectionSetVolumeLevel(c.get(), decibels);
    }
    if (auto c = MVNetworkClientLockAirPlayMediaConnectionForAddress(hub, address)) {
        MVOAirPlayMediaConnectionSetVolumeLevel(c.get(), decibels);
    }
    if (auto c = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, address)) {
        if (MVOCastMirroringConnectionGetAudioEnabled(c.get())) {
            MVOCastMirroringConnectionSetVolumeLevel(c.get(), decibels);
        }
    }
    if (auto c = MVNetworkClientLockGoogleCastMediaConnectionForAddress(hub, address)) {
        MVOCastMediaConnectionSetVolumeLevel(c.get(), decibels);
    }
}

double MVNetworkClientGetUnderscanForAddress(MVNetworkClient *hub, TWString *address) {
    const float capture = MVVideoCaptureGetUnderscan(hub->videoCapture);
    if (auto c = MVNetworkClientLockAirPlayMirroringConnectionForAddress(hub, address)) {
        return (double)MVOMirroringConnectionGetUnderscan(c.get()) - (double)capture;
    }
    if (auto c = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, address)) {
        if (MVOCastMirroringConnectionGetVideoEnabled(c.get())) {
            return capture;
        }
    }
    return 0.0;
}

void MVNetworkClientSetUnderscanForAddress(MVNetworkClient *hub, TWString *address, float fraction) {
    if (auto c = MVNetworkClientLockAirPlayMirroringConnectionForAddress(hub, address)) {
        if (MVOMirroringConnectionGetUnderscan(c.get()) != fraction) {
            MVOMirroringConnectionSetUnderscan(c.get(), fraction);
        }
    }
    bool castVideo = false;
    if (auto c = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, address)) {
        castVideo = MVOCastMirroringConnectionGetVideoEnabled(c.get()) != 0;
    }
    if (!castVideo) {
        return;
    }
    // Cast receivers are underscanned in the picture itself.
    hub->captureUnderscan.store(fraction);
    MVVideoCaptureSetUnderscan(hub->videoCapture, fraction);
    hub->castUnderscanChosen.store(true);
    std::lock_guard<std::mutex> lock(hub->mirroringMutex);
    for (MVNCEntry *e : hub->mirroringList) {
        MVOMirroringConnectionSetUnderscan(Mirror(e), MVOMirroringConnectionGetUnderscan(Mirror(e)));
    }
}

// ---- Song information ----

TWDictionary *MVNetworkClientCopySongInfo(MVNetworkClient *hub) {
    const Song song(hub);
    TWDictionary *info = TWDictionaryWithCapacity(4);
    if (song.album != nullptr) TWDictionarySetObjectForKey(info, song.album, TWSTR("album"));
    if (song.artist != nullptr) TWDictionarySetObjectForKey(info, song.artist, TWSTR("artist"));
    if (song.title != nullptr) TWDictionarySetObjectForKey(info, song.title, TWSTR("track"));
    if (song.artwork != nullptr) TWDictionarySetObjectForKey(info, (TWObject *)song.artwork, TWSTR("artwork"));
    return info;
}

void MVNetworkClientSetSongInfo(MVNetworkClient *hub, TWString *artist, TWString *album, TWString *title,
                                TWData *artwork) {
    TWString *newArtist = artist != nullptr ? TWStringCopy(artist) : nullptr;
    TWString *newAlbum = album != nullptr ? TWStringCopy(album) : nullptr;
    TWString *newTitle = title != nullptr ? TWStringCopy(title) : nullptr;
    TWData *newArtwork = artwork != nullptr ? (TWData *)TWObjectRetain((TWObject *)artwork) : nullptr;
    TWString *oldArtist, *oldAlbum, *oldTitle;
    TWData *oldArtwork;
    {
        std::lock_guard<std::mutex> lock(hub->songMutex);
        oldArtist = hub->songArtist;
        oldAlbum = hub->songAlbum;
        oldTitle = hub->songTitle;
        oldArtwork = hub->songArtwork;
        hub->songArtist = newArtist;
        hub->songAlbum = newAlbum;
        hub->songTitle = newTitle;
        hub->songArtwork = newArtwork;
    }
    TWStringRelease(oldArtist);
    TWStringRelease(oldAlbum);
    TWStringRelease(oldTitle);
    if (oldArtwork != nullptr) {
        TWObjectRelease((TWObject *)oldArtwork);
    }
    if (artist == nullptr && album == nullptr && title == nullptr && artwork == nullptr) {
        return;
    }
    const Song song(hub);
    std::lock_guard<std::mutex> lock(hub->audioMutex);
    for (MVNCEntry *e : hub->audioList) {
        if (MVOAudioConnectionGetState(Audio(e)) == kMVOAudioStateStreaming) {
            SendSong(Audio(e), song);
        }
    }
}

// ---- Media ----

// The hand-overs read the capture's URL and MIME type as copies: the HLS
// server's start thread replaces (and frees) them when the next file becomes
// ready, which may happen while a receiver joins.
void MVNCHandOverAirPlayMedia(MVNetworkClient *hub, MVOAirPlayMediaConnection *c) {
    MVMediaCapture *media = hub->mediaCapture;
    MVHLSFileType type = 0;
    TWString *mime = nullptr;
    TWString *url = MVMediaCaptureCopyMediaURL(media, &type, &mime);
    if (url != nullptr && type != 0) {
        TWData *photo = MVMediaCaptureGetPhotoData(media);
        if (photo != nullptr && mime != nullptr) {
            MVOAirPlayMediaConnectionDisplayPhoto(c, photo, mime);
        }
        if (photo != nullptr) {
            TWObjectRelease((TWObject *)photo);
        }
    } else if (url != nullptr) {
        MVOAirPlayMediaConnectionStartMedia(c, url, PositionOfFirst(hub, true, true));
    }
    TWStringRelease(url);
    TWStringRelease(mime);
}

void MVNCHandOverCastMedia(MVNetworkClient *hub, MVOCastMediaConnection *c) {
    MVHLSFileType type = 0;
    TWString *mime = nullptr;
    TWString *url = MVMediaCaptureCopyMediaURL(hub->mediaCapture, &type, &mime);
    if (url != nullptr) {
        MVOCastMediaConnectionSetMediaType(c, type);
        MVOCastMediaConnectionSetMediaMimeType(c, mime);
        MVOCastMediaConnectionStartMedia(c, url, PositionOfFirst(hub, false, true));
    }
    TWStringRelease(url);
    TWStringRelease(mime);
}

void MVNetworkClientSetMediaFile(MVNetworkClient *hub, TWString *path) {
    {
        std::lock_guard<std::mutex> lock(hub->mediaMutex);
        for (MVNCEntry *e : hub->airPlayMediaList) {
            if (MVOAirPlayMediaConnectionGetState(APMedia(e)) == kMVNCMediaStateKeepingAlive) {
                MVOAirPlayMediaConnectionStopPlaying(APMedia(e));
            }
        }
    }
    // The file first: a capture started before it has one starts with
    // nothing to host and warns so.
    MVMediaCaptureSetSourceFile(hub->mediaCapture, path);
    MVMediaCaptureStart(hub->mediaCapture);
}

TWString *MVNetworkClientGetMediaFile(MVNetworkClient *hub) { return MVMediaCaptureGetMediaURL(hub->mediaCapture); }

static void PhotoTimerFired(MVMediaPlaylist *, double elapsed, double displayTime, double rate, void *context) {
    ReportMediaStatus(static_cast<MVNetworkClient *>(context), nullptr, rate > 0 ? 2 : 3, 1.0, displayTime, elapsed);
}

static void SeekRateProgressed(MVMediaPlaylist *, bool seeking, float speed, double position, double duration,
                               void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    {
        std::lock_guard<std::mutex> lock(hub->mediaMutex);
        for (MVNCEntry *e : hub->airPlayMediaList) {
            MVOAirPlayMediaConnection *c = APMedia(e);
            const double rate = MVOAirPlayMediaConnectionGetRate(c);
            if (MVOAirPlayMediaConnectionIsEchoplaneEndpoint(c)) {
                if (seeking && rate != 0) {
                    MVOAirPlayMediaConnectionSetRate(c, 0);
                } else if (!seeking && rate == 0) {
                    MVOAirPlayMediaConnectionSeek(c, position);
                    MVOAirPlayMediaConnectionSetRate(c, 1.0);
                }
            } else if (seeking) {
                if (rate != (double)speed) {
                    MVOAirPlayMediaConnectionSetRate(c, speed);
                }
            } else {
                MVOAirPlayMediaConnectionSetRate(c, 1.0);
            }
        }
        for (MVNCEntry *e : hub->castMediaList) {
            MVOCastMediaConnection *c = CMedia(e);
            const double rate = MVOCastMediaConnectionGetRate(c);
            if (seeking && rate != 0) {
                MVOCastMediaConnectionSetRate(c, 0);
            } else if (!seeking && rate == 0) {
                MVOCastMediaConnectionSeek(c, position);
                MVOCastMediaConnectionSetRate(c, 1.0);
            }
        }
    }
    ReportMediaStatus(hub, nullptr, 2, 1.0, duration, position);
}

void MVNetworkClientSetMediaPlaylist(MVNetworkClient *hub, MVMediaPlaylist *playlist) {
    MVMediaCaptureStart(hub->mediaCapture);
    MVMediaCaptureSetMediaPlaylist(hub->mediaCapture, playlist);
    if (playlist != nullptr) {
        MVMediaPlaylistSetPhotoTimerCallback(playlist, PhotoTimerFired, hub);
        MVMediaPlaylistSetSeekRateProgressedCallback(playlist, SeekRateProgressed, hub);
    }
}

void MVNCMediaIsReady(MVMediaCapture *, TWString *url, MVHLSFileType type, TWString *mimeType, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    {
        std::lock_guard<std::mutex> lock(hub->mediaMutex);
        TWData *photo = nullptr;
        if (!hub->airPlayMediaList.empty() && type == 1) {
            photo = MVMediaCaptureGetPhotoData(hub->mediaCapture);
        }
        if (!hub->airPlayMediaList.empty()) {
            const double fraction = PositionOfFirst(hub, true, true);
            for (MVNCEntry *e : hub->airPlayMediaList) {
                if (type != 0) {
                    if (photo != nullptr) {
                        MVOAirPlayMediaConnectionDisplayPhoto(APMedia(e), photo, mimeType);
                    }
                } else {
                    MVOAirPlayMediaConnectionStartMedia(APMedia(e), url, fraction);
                }
            }
        }
        if (photo != nullptr) {
            TWObjectRelease((TWObject *)photo);
        }
        if (!hub->castMediaList.empty()) {
            const double seconds = PositionOfFirst(hub, false, true);
            for (MVNCEntry *e : hub->castMediaList) {
                MVOCastMediaConnection *c = CMedia(e);
                MVOCastMediaConnectionSetMediaMimeType(c, mimeType);
                MVOCastMediaConnectionSetMediaType(c, type);
                MVOCastMediaConnectionSetSubtitleSettings(c, MVMediaCaptureGetSubtitleMode(hub->mediaCapture),
                                                          MVMediaCaptureGetSubtitleLanguage(hub->mediaCapture));
                MVOCastMediaConnectionStartMedia(c, url, seconds);
            }
        }
    }
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.mediaReadyToPlay != nullptr) {
        cb.mediaReadyToPlay(hub, cb.context);
    }
}

void MVNCMediaFileChanging(MVMediaCapture *, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    std::lock_guard<std::mutex> lock(hub->mediaMutex);
    for (MVNCEntry *e : hub->airPlayMediaList) {
        if (MVOAirPlayMediaConnectionGetState(APMedia(e)) == kMVNCMediaStateKeepingAlive) {
            MVOAirPlayMediaConnectionStopPlaying(APMedia(e));
        }
    }
    for (MVNCEntry *e : hub->castMediaList) {
        if (MVOCastMediaConnectionGetState(CMedia(e)) == kMVNCMediaStateKeepingAlive) {
            MVOCastMediaConnectionStopPlaying(CMedia(e));
        }
    }
}

// The followed media connection's position (locked: the caller holds the
// media mutex).
static double PositionOfFirst(MVNetworkClient *hub, bool fraction, bool locked) {
    std::unique_lock<std::mutex> lock(hub->mediaMutex, std::defer_lock);
    if (!locked) {
        lock.lock();
    }
    double duration = 0, position = 0;
    bool found = false;
    if (!hub->airPlayMediaList.empty()) {
        duration = MVOAirPlayMediaConnectionGetDuration(APMedia(hub->airPlayMediaList.front()));
        position = MVOAirPlayMediaConnectionGetPosition(APMedia(hub->airPlayMediaList.front()));
        found = true;
    } else if (!hub->castMediaList.empty()) {
        duration = MVOCastMediaConnectionGetDuration(CMedia(hub->castMediaList.front()));
        position = MVOCastMediaConnectionGetPosition(CMedia(hub->castMediaList.front()));
        found = true;
    }
    if (found) {
        double answer = duration <= 0 ? duration : position;
        if (fraction && duration > 0) {
            answer = position / duration;
        }
        if (answer != 0) {
            return answer;
        }
    }
    const double initial = MVMediaCaptureGetInitialPosition(hub->mediaCapture);
    if (!fraction) {
        return initial;
    }
    const double total = MVMediaCaptureGetDuration(hub->mediaCapture);
    return total > 0 ? initial / total : 0.0;
}

double MVNetworkClientGetCurrentMediaPositionInSeconds(MVNetworkClient *hub) {
    return PositionOfFirst(hub, false, false);
}

double MVNetworkClientGetCurrentMediaPosition(MVNetworkClient *hub) { return PositionOfFirst(hub, true, false); }

void MVNCHandleMediaStateDidChange(MVNetworkClient *hub, const MVNCEvent &ev) {
    TWString *address = nullptr;
    uint32_t mediaState = 0;
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(hub->mediaMutex);
        MVNCEntry *first = nullptr;
        if (ev.list == kMVNCListAirPlayMedia) {
            first = hub->airPlayMediaList.empty() ? nullptr : hub->airPlayMediaList.front();
        } else if (hub->airPlayMediaList.empty() && !hub->castMediaList.empty()) {
            first = hub->castMediaList.front();
        }
        if (first == nullptr || first->serial != ev.serial) {
            return;
        }
        if (ev.list == kMVNCListAirPlayMedia) {
            mediaState = MVOAirPlayMediaConnectionGetMediaState(APMedia(first));
            finished = mediaState == 4 && !MVOAirPlayMediaConnectionHasAirPlayPlaybackError(APMedia(first));
        } else {
            mediaState = MVOCastMediaConnectionGetMediaState(CMedia(first));
            finished = mediaState == 4;
        }
        address = TWStringRetain(first->address);
    }
    // The playlist is the media capture's to reach: its owner may replace it
    // at any time, and the capture's calls into it end before it is let go.
    // No hub lock is held here, since a finished file moves the playlist on,
    // which calls back into the hub (MVNCMediaFileChanging).
    if (finished) {
        MVMediaCaptureSetCurrentMediaFileDisplayed(hub->mediaCapture);
    }
    if ((mediaState == 2 || mediaState == 3) && ev.duration > 0 && ev.position >= 0) {
        MVMediaCaptureSetCurrentPosition(hub->mediaCapture, mediaState == 3, ev.position);
    }
    const bool report = !MVMediaCaptureIsRateSeeking(hub->mediaCapture) &&
                        (ev.list != kMVNCListAirPlayMedia || MVMediaCaptureIsRunning(hub->mediaCapture));
    if (report) {
        const double rate = ev.flag ? 1.0 : (ev.duration < 0 ? -1.0 : 0.0);
        ReportMediaStatus(hub, address, mediaState, rate, ev.duration, ev.position);
    }
    TWStringRelease(address);
}

void MVNCHandleDidDisplayPhoto(MVNetworkClient *hub) { MVMediaCaptureSetCurrentMediaFileDisplayed(hub->mediaCapture); }

template <typename AP, typename CM>
static void ForMediaAt(MVNetworkClient *hub, TWString *address, AP onAirPlay, CM onCast) {
    if (auto c = MVNetworkClientLockAirPlayMediaConnectionForAddress(hub, address)) {
        onAirPlay(c.get());
        return;
    }
    if (auto c = MVNetworkClientLockGoogleCastMediaConnectionForAddress(hub, address)) {
        onCast(c.get());
    }
}

void MVNetworkClientSetRateForMediaConnection(MVNetworkClient *hub, TWString *address, double rate) {
    ForMediaAt(
        hub, address, [rate](MVOAirPlayMediaConnection *c) { MVOAirPlayMediaConnectionSetRate(c, rate); },
        [rate](MVOCastMediaConnection *c) { MVOCastMediaConnectionSetRate(c, rate); });
}

void MVNetworkClientSeekForMediaConnection(MVNetworkClient *hub, TWString *address, double seconds) {
    ForMediaAt(
        hub, address, [seconds](MVOAirPlayMediaConnection *c) { MVOAirPlayMediaConnectionSeek(c, seconds); },
        [seconds](MVOCastMediaConnection *c) { MVOCastMediaConnectionSeek(c, seconds); });
}

double MVNetworkClientGetRateForMediaConnection(MVNetworkClient *hub, TWString *address) {
    double answer = -1.0;
    ForMediaAt(
        hub, address, [&](MVOAirPlayMediaConnection *c) { answer = MVOAirPlayMediaConnectionGetRate(c); },
        [&](MVOCastMediaConnection *c) { answer = MVOCastMediaConnectionGetRate(c); });
    return answer;
}

double MVNetworkClientGetDurationForMediaConnection(MVNetworkClient *hub, TWString *address) {
    double answer = -1.0;
    ForMediaAt(
        hub, address, [&](MVOAirPlayMediaConnection *c) { answer = MVOAirPlayMediaConnectionGetDuration(c); },
        [&](MVOCastMediaConnection *c) { answer = MVOCastMediaConnectionGetDuration(c); });
    return answer;
}

double MVNetworkClientGetPositionForMediaConnection(MVNetworkClient *hub, TWString *address) {
    double answer = -1.0;
    ForMediaAt(
        hub, address, [&](MVOAirPlayMediaConnection *c) { answer = MVOAirPlayMediaConnectionGetPosition(c); },
        [&](MVOCastMediaConnection *c) { answer = MVOCastMediaConnectionGetPosition(c); });
    return answer;
}

void MVNetworkClientSetMediaLoops(MVNetworkClient *hub, bool loops) {
    if (hub->mediaLoops.exchange(loops) == loops) {
        return;
    }
    std::lock_guard<std::mutex> lock(hub->mediaMutex);
    for (MVNCEntry *e : hub->airPlayMediaList) {
        MVOAirPlayMediaConnectionSetLoops(APMedia(e), loops);
    }
    for (MVNCEntry *e : hub->castMediaList) {
        MVOCastMediaConnectionSetLoops(CMedia(e), loops ? 1 : 0);
    }
}

bool MVNetworkClientGetMediaLoops(MVNetworkClient *hub) { return hub->mediaLoops.load(); }

void MVNetworkClientSetMediaVolumeLevel(MVNetworkClient *hub, float level) {
    if (hub->mediaVolumeLevel.exchange(level) == level) {
        return;
    }
    std::lock_guard<std::mutex> lock(hub->mediaMutex);
    for (MVNCEntry *e : hub->airPlayMediaList) {
        MVOAirPlayMediaConnectionSetVolumeLevel(APMedia(e), level);
    }
    for (MVNCEntry *e : hub->castMediaList) {
        MVOCastMediaConnectionSetVolumeLevel(CMedia(e), level);
    }
}

void MVNetworkClientSetMediaMuted(MVNetworkClient *hub, bool muted) {
    if (hub->mediaMuted.exchange(muted) == muted) {
        return;
    }
    std::lock_guard<std::mutex> lock(hub->mediaMutex);
    for (MVNCEntry *e : hub->airPlayMediaList) {
        MVOAirPlayMediaConnectionSetMuted(APMedia(e), muted);
    }
    for (MVNCEntry *e : hub->castMediaList) {
        MVOCastMediaConnectionSetMuted(CMedia(e), muted ? 1 : 0);
    }
}

void MVNetworkClientRestartMediaConnections(MVNetworkClient *hub) {
    std::lock_guard<std::mutex> lock(hub->mediaMutex);
    for (MVNCEntry *e : hub->airPlayMediaList) {
        MVOAirPlayMediaConnectionStopPlaying(APMedia(e));
        MVOAirPlayMediaConnectionStartPlaying(APMedia(e));
    }
    for (MVNCEntry *e : hub->castMediaList) {
        MVOCastMediaConnection *c = CMedia(e);
        TWString *url = MVOCastMediaConnectionGetMediaURL(c);
        if (url == nullptr) {
            continue;
        }
        url = TWStringRetain(url);
        const double position = MVOCastMediaConnectionGetPosition(c);
        MVOCastMediaConnectionStopPlaying(c);
        MVOCastMediaConnectionStartMedia(c, url, position);
        TWStringRelease(url);
    }
}

static void GiveCastSubtitles(MVNetworkClient *hub) {
    std::lock_guard<std::mutex> lock(hub->mediaMutex);
    for (MVNCEntry *e : hub->castMediaList) {
        MVOCastMediaConnectionSetSubtitleSettings(CMedia(e), MVMediaCaptureGetSubtitleMode(hub->mediaCapture),
                                                  MVMediaCaptureGetSubtitleLanguage(hub->mediaCapture));
    }
}

void MVNetworkClientSetMediaEncoderQuality(MVNetworkClient *hub, int quality) {
    if (MVMediaCaptureGetEncoderQuality(hub->mediaCapture) == quality) {
        return;
    }
    MVMediaCaptureSetEncoderQuality(hub->mediaCapture, quality);
    MVNetworkClientRestartMediaConnections(hub);
}

void MVNetworkClientSetSubtitleMode(MVNetworkClient *hub, int mode) {
    if (MVMediaCaptureGetSubtitleMode(hub->mediaCapture) == mode) {
        return;
    }
    MVMediaCaptureSetSubtitleMode(hub->mediaCapture, mode);
    GiveCastSubtitles(hub);
    MVNetworkClientRestartMediaConnections(hub);
}

void MVNetworkClientSetSubtitleIndex(MVNetworkClient *hub, int index) {
    MVMediaCaptureSetSubtitleIndex(hub->mediaCapture, index);
    GiveCastSubtitles(hub);
    MVNetworkClientRestartMediaConnections(hub);
}

void MVNetworkClientSetSubtitleLanguage(MVNetworkClient *hub, TWString *language) {
    MVMediaCaptureSetSubtitleLanguage(hub->mediaCapture, language != nullptr ? TWStringCString(language) : nullptr);
    GiveCastSubtitles(hub);
    MVNetworkClientRestartMediaConnections(hub);
}

void MVNetworkClientSetAudioStreamIndex(MVNetworkClient *hub, int index) {
    MVMediaCaptureSetAudioStreamIndex(hub->mediaCapture, index);
    MVNetworkClientRestartMediaConnections(hub);
}
