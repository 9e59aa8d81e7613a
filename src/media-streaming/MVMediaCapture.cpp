#include "media-streaming/MVMediaCapture.h"

#include <openssl/rand.h>

#include <cstring>

#include "media-streaming/MVHLSMediaFFmpeg.h"
#include "media-streaming/MVHLSMediaFile.h"
#include "media-streaming/MVHLSRequestPath.h"
#include "media-streaming/MVMediaCaptureInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

#define TAG "MEDIACAPTURE"

namespace {

using OpLock = std::unique_lock<std::recursive_mutex>;
using StateLock = std::unique_lock<std::mutex>;

void replace(TWString **slot, TWString *value)
{
    if (value) TWStringRetain(value);
    if (*slot) TWObjectRelease(*slot);
    *slot = value;
}

// A new tag for a single file: 31 random bits from the CSPRNG, never 0 and
// never the current tag. 0 when no random bytes can be had.
uint32_t newTag(uint32_t current)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1) return 0;
        value &= 0x7FFFFFFFu;
        if (value != 0 && value != current) return value;
    }
    return 0;
}

int loadStatusForServerStatus(MVHLSMediaStatus status)
{
    switch (status) {
    case kMVHLSMediaStatusNotInitialized:
        return kMVMediaLoadStatusFailed;
    case kMVHLSMediaStatusOpening:
    case kMVHLSMediaStatusProbed:
        return kMVMediaLoadStatusLoading;
    case kMVHLSMediaStatusInitialized:
        return kMVMediaLoadStatusLoaded;
    default:
        return kMVMediaLoadStatusNone;
    }
}

MVMediaPlaylist *attachedPlaylist(MVMediaCapture *s)
{
    StateLock lock(s->state);
    return MVReadHookHandOut(s->readHook, lock, "playlist", s->playlist);
}

uint32_t currentTag(MVMediaCapture *s)
{
    StateLock lock(s->state);
    return s->currentTag;
}

// One use of the attached playlist by what runs outside `operation`: the
// playlist and the current tag, read together under `state`, and the calls
// into that playlist while the use lives. A detach lets the playlist go only
// once the uses taken before it have ended (replacePlaylist).
class PlaylistUse {
  public:
    explicit PlaylistUse(MVMediaCapture *s) : s_(s)
    {
        MVReadHook hook;
        {
            StateLock lock(s->state);
            playlist = s->playlist;
            tag = s->currentTag;
            if (playlist) s->playlistUses++;
            hook = s->readHook;
        }
        hook.run("playlist");
    }
    ~PlaylistUse()
    {
        if (!playlist) return;
        StateLock lock(s_->state);
        if (--s_->playlistUses == 0) s_->playlistIdle.notify_all();
    }
    PlaylistUse(const PlaylistUse &) = delete;
    PlaylistUse &operator=(const PlaylistUse &) = delete;

    MVMediaPlaylist *playlist = nullptr;
    uint32_t tag = 0;

  private:
    MVMediaCapture *s_;
};

void reportError(MVMediaCapture *s, MVMediaCaptureError code)
{
    MVMediaCaptureErrorCallback callback;
    void *context;
    {
        StateLock lock(s->state);
        callback = s->error;
        context = s->context;
    }
    if (callback) callback(s, code, context);
}

// The current playlist entry's path (retained) or NULL, taken under the
// playlist's lock: the remote's commands may free the entry at any time.
TWString *currentPlaylistPath(MVMediaCapture *s)
{
    PlaylistUse use(s);
    return use.playlist ? MVMediaPlaylistCopyCurrentMediaFilePath(use.playlist) : nullptr;
}

int HLSServerMediaIsReady(MVHLSServer *server, uint32_t tag, TWString *url, MVHLSFileType type,
                          TWString *mimeType, void *context)
{
    auto *s = static_cast<MVMediaCapture *>(context);
    MVMediaCaptureMediaReadyCallback callback;
    void *owner;
    {
        StateLock lock(s->state);
        if (tag != s->currentTag) {
            lock.unlock();
            // A stale initialization never replaces the current file.
            MVHLSServerRemoveMediaFile(server, tag);
            return 0;
        }
        replace(&s->mediaURL, url);
        replace(&s->mimeType, mimeType);
        s->mediaType = type;
        callback = s->mediaReady;
        owner = s->context;
    }
    char logged[512];
    MVHLSRedactURLForLog(url ? TWStringCString(url) : nullptr, logged, sizeof(logged));
    TW_LOGD(TAG, "Media %s is loaded\n", logged);
    if (callback) callback(s, url, type, mimeType, owner);
    return 0;
}

void HLSServerHasMediaFileInfoCallback(MVHLSServer *server, uint32_t, TWString *path, MVHLSFileType,
                                       TWString *, double duration, int segmentCount, void *context)
{
    auto *s = static_cast<MVMediaCapture *>(context);
    TW_LOGI(TAG, "Has Media File Info, Duration: %f\n", duration);
    PlaylistUse use(s);
    MVMediaPlaylist *playlist = use.playlist;
    if (!playlist) return;
    const uint32_t tag = use.tag;
    MVMediaPlaylistBeginUpdates(playlist);
    MVMediaPlaylistSetDurationForFile(playlist, path, duration);
    MVMediaPlaylistSetNumberOfSegmentsForFile(playlist, path, segmentCount);
    TWArray *languages = MVHLSServerGetSubtitleLanguagesForFile(server, tag);
    MVMediaPlaylistSetSubtitleLanguagesForFile(playlist, path, languages);
    if (languages) TWObjectRelease(languages);
    TWArray *tracks = MVHLSServerGetAudioTracksForFile(server, tag);
    MVMediaPlaylistSetAudioTracksForFile(playlist, path, tracks); // lent by the server
    MVMediaPlaylistSetSelectedAudioTrackForFile(playlist, path,
                                                MVHLSServerGetAudioTrackIndexForFile(server, tag));
    MVMediaPlaylistEndUpdates(playlist);
}

void HLSServerFileStatusChangedCallback(MVHLSServer *, uint32_t, TWString *path, MVHLSMediaStatus status,
                                        void *context)
{
    auto *s = static_cast<MVMediaCapture *>(context);
    TW_LOGI(TAG, "Media FIle status changed: %i - %s\n", status, path ? TWStringCString(path) : "(null)");
    PlaylistUse use(s);
    if (use.playlist)
        MVMediaPlaylistSetFileLoadStatusForFile(use.playlist, path, loadStatusForServerStatus(status));
}

void HLSServerFileInitialPreviewCallback(MVHLSServer *, uint32_t, TWString *path, MVMediaPreview *preview,
                                         void *context)
{
    PlaylistUse use(static_cast<MVMediaCapture *>(context));
    if (use.playlist) MVMediaPlaylistSetPreviewForFile(use.playlist, path, preview);
}

void HLSServerFileHasPreviewListCallback(MVHLSServer *server, uint32_t, TWString *path, void *context)
{
    PlaylistUse use(static_cast<MVMediaCapture *>(context));
    if (use.playlist)
        MVMediaPlaylistSetPreviewListForFile(use.playlist, path,
                                             MVHLSServerGetPreviewListForFile(server, use.tag));
}

void HLSServerFileHasInitializedPercentCallback(MVHLSServer *, uint32_t, TWString *path, float fraction,
                                                void *context)
{
    auto *s = static_cast<MVMediaCapture *>(context);
    MVMediaCapturePercentInitializedCallback callback;
    void *percentContext;
    {
        StateLock lock(s->state);
        callback = s->percent;
        percentContext = s->percentContext;
    }
    if (callback) callback(s, path, percentContext, fraction);
}

void MediaPlaylistChangedCallback(MVMediaPlaylist *, void *context)
{
    auto *s = static_cast<MVMediaCapture *>(context);
    MVMediaCapturePlaylistChangedCallback callback;
    void *owner;
    {
        StateLock lock(s->state);
        callback = s->playlistChanged;
        owner = s->context;
    }
    if (!callback) return;
    callback(s, owner);
    MVMediaCaptureStartPlaylist(s);
}

void MediaPlaylistWantsToRemoveFileCallback(MVMediaPlaylist *, uint32_t tag, void *context)
{
    auto *s = static_cast<MVMediaCapture *>(context);
    if (tag == 0xFFFFFFFFu)
        MVHLSServerRemoveAllMediaFiles(s->server);
    else
        MVHLSServerRemoveMediaFile(s->server, tag);
}

void detachPlaylist(MVMediaCapture *s, MVMediaPlaylist *playlist)
{
    MVMediaPlaylistStop(playlist);
    MVMediaPlaylistSetPhotoTimerCallback(playlist, nullptr, nullptr);
    MVMediaPlaylistRemovePlaylistChangedCallback(playlist, MediaPlaylistChangedCallback, s);
    MVMediaPlaylistSetWantsToRemoveHostedFileCallback(playlist, nullptr, nullptr);
}

// Puts next (NULL: none) in the attached playlist's place, under `operation`
// (which every change of the playlist holds). The one let go of is detached
// first, and this returns once the uses of it have ended: its owner may free
// it then. (A use may be of next already; uses are short, so waiting for all
// of them is enough.)
void replacePlaylist(MVMediaCapture *s, MVMediaPlaylist *next)
{
    MVMediaPlaylist *old = attachedPlaylist(s);
    if (old && old != next) detachPlaylist(s, old);
    StateLock lock(s->state);
    s->playlist = next;
    if (!old || old == next || s->playlistUses == 0) return;
    lock.unlock();
    TW_LOGD(TAG, "Letting go of the playlist once the server's handlers are done with it\n");
    lock.lock();
    s->playlistIdle.wait(lock, [s] { return s->playlistUses == 0; });
}

} // namespace

MVMediaCapture *MVMediaCaptureCreate(void)
{
    auto *s = new MVMediaCapture();
    s->server =
        MVHLSServerCreate(0, HLSServerMediaIsReady, HLSServerHasMediaFileInfoCallback,
                          HLSServerFileStatusChangedCallback, HLSServerFileInitialPreviewCallback,
                          HLSServerFileHasPreviewListCallback, HLSServerFileHasInitializedPercentCallback, s);
    if (!s->server)
        TW_LOGE(TAG, "Media capture could not create its HLS server\n");
    else
        MVHLSServerSetMediaHandlers(s->server, MVHLSFFmpegMediaHandlers(), nullptr);
    return s;
}

void MVMediaCaptureDestroy(MVMediaCapture *s)
{
    if (!s) return;
    MVMediaCaptureStop(s);
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    if (playlist) {
        // The playlist outlives the session: leave none of its handlers behind.
        MVMediaPlaylistRemovePlaylistChangedCallback(playlist, MediaPlaylistChangedCallback, s);
        MVMediaPlaylistSetWantsToRemoveHostedFileCallback(playlist, nullptr, nullptr);
    }
    MVHLSServerDestroy(s->server);
    replace(&s->mediaURL, nullptr);
    replace(&s->sourcePath, nullptr);
    replace(&s->previousPath, nullptr);
    replace(&s->mimeType, nullptr);
    delete s;
}

void MVMediaCaptureSetCallbacks(MVMediaCapture *s, MVMediaCaptureErrorCallback error,
                                MVMediaCaptureMediaReadyCallback mediaReady,
                                MVMediaCapturePlaylistChangedCallback playlistChanged, void *context)
{
    if (!s) return;
    StateLock lock(s->state);
    s->error = error;
    s->mediaReady = mediaReady;
    s->playlistChanged = playlistChanged;
    s->context = context;
}

void MVMediaCaptureSetPercentInitializedCallback(MVMediaCapture *s,
                                                 MVMediaCapturePercentInitializedCallback callback,
                                                 void *context)
{
    if (!s) return;
    StateLock lock(s->state);
    s->percent = callback;
    s->percentContext = context;
}

void MVMediaCaptureStart(MVMediaCapture *s)
{
    if (!s) return;
    OpLock op(s->operation);
    if (s->running) return;
    s->running = true;
    MVHLSServerStart(s->server);
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    if (playlist) {
        MVMediaPlaylistStart(playlist);
        MVMediaCaptureStartPlaylist(s);
        return;
    }
    TWString *path = nullptr;
    {
        StateLock lock(s->state);
        if (!s->sourcePath && s->previousPath) {
            TW_LOGD(TAG, "Re-applying previous media file path");
            s->sourcePath = s->previousPath;
            s->previousPath = nullptr;
        }
        if (s->sourcePath) path = TWStringRetain(s->sourcePath);
    }
    if (path) {
        MVMediaCaptureSetSourceFile(s, path);
        TWObjectRelease(path);
    } else {
        TW_LOGW(TAG, "Attempted to start media capture without a file");
    }
}

void MVMediaCaptureStop(MVMediaCapture *s)
{
    if (!s) return;
    OpLock op(s->operation);
    if (!s->running) return;
    s->running = false;
    MVHLSServerStop(s->server);
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    if (playlist) MVMediaPlaylistStop(playlist);
    StateLock lock(s->state);
    replace(&s->mediaURL, nullptr);
    if (s->previousPath) TWObjectRelease(s->previousPath);
    s->previousPath = s->sourcePath;
    s->sourcePath = nullptr;
}

bool MVMediaCaptureIsRunning(MVMediaCapture *s)
{
    return s && s->running;
}

bool MVMediaCaptureIsOK(void)
{
    return true;
}

void MVMediaCaptureSetSourceFile(MVMediaCapture *s, TWString *path)
{
    if (!s || !path) return;
    OpLock op(s->operation);
    bool running = s->running;
    if (running) MVHLSServerStop(s->server);
    replacePlaylist(s, nullptr);
    if (!running) {
        // Kept for the start, which hosts it (restarting the server, which
        // drops what it hosted): hosted now too, it would be initialized and
        // reported ready twice.
        StateLock lock(s->state);
        replace(&s->sourcePath, path);
        replace(&s->previousPath, nullptr);
        return;
    }
    uint32_t oldTag, tag;
    MVHLSFileType type = MVHLSServerFileTypeForFile(TWStringCString(path));
    {
        StateLock lock(s->state);
        replace(&s->sourcePath, path);
        replace(&s->previousPath, nullptr);
        oldTag = s->currentTag;
        tag = newTag(oldTag);
        replace(&s->mediaURL, nullptr);
        s->currentTag = tag;
        s->mediaType = type;
    }
    if (oldTag != 0) MVHLSServerRemoveMediaFile(s->server, oldTag);
    if (tag == 0) {
        TW_LOGE(TAG, "No random bytes for a media file tag\n");
        reportError(s, kMVMediaCaptureErrorAddFailed);
    } else if (!MVHLSServerAddMediaFile(s->server, path, tag, type, -1)) {
        reportError(s, kMVMediaCaptureErrorAddFailed);
    }
    MVHLSServerStart(s->server);
}

void MVMediaCaptureSetMediaPlaylist(MVMediaCapture *s, MVMediaPlaylist *playlist)
{
    if (!s || !playlist) return;
    OpLock op(s->operation);
    TW_LOGI(TAG, "MVMediaCapture: Set Playlist.\n");
    if (attachedPlaylist(s) == playlist) return;
    replacePlaylist(s, playlist);
    MVMediaPlaylistAddPlaylistChangedCallback(playlist, MediaPlaylistChangedCallback, s);
    MVMediaPlaylistSetWantsToRemoveHostedFileCallback(playlist, MediaPlaylistWantsToRemoveFileCallback, s);
    MVMediaCaptureStartPlaylist(s);
}

void MVMediaCaptureDetachMediaPlaylist(MVMediaCapture *s, MVMediaPlaylist *playlist)
{
    if (!s || !playlist) return;
    OpLock op(s->operation);
    if (attachedPlaylist(s) == playlist) replacePlaylist(s, nullptr);
}

MVMediaPlaylist *MVMediaCaptureGetMediaPlaylist(MVMediaCapture *s)
{
    return s ? attachedPlaylist(s) : nullptr;
}

void MVMediaCapturePlayNext(MVMediaCapture *s)
{
    if (!s) return;
    OpLock op(s->operation);
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    if (!playlist) return;
    MVMediaPlaylistGetNextMediaFile(playlist);
    MVMediaCaptureStartPlaylist(s);
}

void MVMediaCaptureSetCurrentMediaFileDisplayed(MVMediaCapture *s)
{
    if (!s) return;
    // Under the operation lock, which a detach takes: the owner frees the
    // playlist only once this call has ended. Moving to the next file calls
    // back into this session (MediaPlaylistChangedCallback) on this thread.
    OpLock op(s->operation);
    if (MVMediaPlaylist *playlist = attachedPlaylist(s)) MVMediaPlaylistSetCurrentMediaFileDisplayed(playlist);
}

bool MVMediaCaptureIsRateSeeking(MVMediaCapture *s)
{
    if (!s) return false;
    OpLock op(s->operation);
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    return playlist && MVMediaPlaylistIsRateSeeking(playlist);
}

void MVMediaCaptureStartPlaylist(MVMediaCapture *s)
{
    if (!s) return;
    OpLock op(s->operation);
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    if (!playlist) return;
    // A copy, taken under the playlist's lock: the HLS server's threads edit
    // the entry meanwhile (its tracks, duration and position).
    TWDictionary *entry = MVMediaPlaylistCopyCurrentMediaFile(playlist);
    if (!entry) {
        MVMediaPlaylistStop(playlist);
        reportError(s, kMVMediaCaptureErrorNoCurrentFile);
        return;
    }
    TW_LOGI(TAG, "Start playlist:\n");
    {
        StateLock lock(s->state);
        s->initialPosition = 0.0;
    }
    if (!s->running) {
        // Starting hosts the current file; adding it again below is a re-add
        // of the current tag, which the server reports ready only once it is.
        MVMediaCaptureStart(s);
        MVMediaPlaylistStart(playlist);
    }
    auto value = [&](const char *name) { return TWDictionaryObjectForCKey(entry, name); };
    TWObject *typeValue = value(kMVMediaFileType);
    TWObject *tagValue = value(kMVMediaFileTag);
    TWString *path = TWObjectAsString(value(kMVMediaFilePath));
    TWObject *position = value(kMVMediaFilePosition);
    TWObject *duration = value(kMVMediaFileDuration);
    TWString *language = TWObjectAsString(value(kMVMediaFileSelectedSubtitleLanguage));
    TWObject *audioValue = value(kMVMediaFileSelectedAudioTrackIndex);
    TWObject *subtitleValue = value(kMVMediaFileSelectedSubtitleIndex);
    MVHLSFileType type = typeValue ? TWNumberSInt32Value(typeValue) : 0;
    uint32_t tag = tagValue ? (uint32_t)TWNumberSInt32Value(tagValue) : 0;
    int audio = audioValue ? TWNumberSInt32Value(audioValue) : -1;
    int subtitle = subtitleValue ? TWNumberSInt32Value(subtitleValue) : -1;
    {
        StateLock lock(s->state);
        TW_LOGI(TAG, "Media File Tag: %i current: %i\n", (int)tag, (int)s->currentTag);
        s->currentTag = tag;
        s->mediaType = type;
        if (duration) s->duration = TWNumberDoubleValue(duration);
        s->initialPosition = s->currentPosition = position ? TWNumberDoubleValue(position) : 0.0;
    }
    bool applyIndex = subtitleValue && subtitle != -1;
    if (applyIndex) {
        if (language) {
            MVHLSServerSetSubtitleMode(s->server, 1);
            MVHLSServerSetSubtitleLanguage(s->server, TWStringCString(language));
        }
        MVHLSServerSetSubtitleMode(s->server, 1);
        MVHLSServerSetSubtitleIndexForFile(s->server, tag, subtitle);
    } else if (language) {
        MVHLSServerSetSubtitleMode(s->server, 1);
        MVHLSServerSetSubtitleLanguage(s->server, TWStringCString(language));
    } else {
        MVHLSServerSetSubtitleMode(s->server, 0);
    }
    if (!path || !MVHLSServerAddMediaFile(s->server, path, tag, type, audio)) {
        reportError(s, kMVMediaCaptureErrorAddFailed);
    } else if (applyIndex) {
        MVHLSServerSetSubtitleMode(s->server, 1);
        MVHLSServerSetSubtitleIndexForFile(s->server, tag, subtitle);
    }
    TWObjectRelease(entry);
}

TWString *MVMediaCaptureGetMediaURL(MVMediaCapture *s)
{
    if (!s) return nullptr;
    StateLock lock(s->state);
    return MVReadHookHandOut(s->readHook, lock, "media url", s->mediaURL);
}

TWString *MVMediaCaptureCopyMediaURL(MVMediaCapture *s, MVHLSFileType *type, TWString **mimeType)
{
    if (mimeType) *mimeType = nullptr;
    if (type) *type = kMVHLSFileTypeMedia;
    if (!s) return nullptr;
    StateLock lock(s->state);
    if (type) *type = s->mediaType;
    if (mimeType && s->mimeType) *mimeType = TWStringRetain(s->mimeType);
    return MVReadHookHandOut(s->readHook, lock, "media url",
                             s->mediaURL ? TWStringRetain(s->mediaURL) : nullptr);
}

TWString *MVMediaCaptureGetMediaFilePath(MVMediaCapture *s)
{
    if (!s) return nullptr;
    TWString *path = currentPlaylistPath(s);
    if (path) {
        // Lent like the source path: the entry keeps its own reference.
        TWObjectRelease(path);
        return path;
    }
    StateLock lock(s->state);
    return s->sourcePath;
}

TWString *MVMediaCaptureCopyMediaFilePath(MVMediaCapture *s)
{
    if (!s) return nullptr;
    if (TWString *path = currentPlaylistPath(s)) return path;
    StateLock lock(s->state);
    return s->sourcePath ? TWStringRetain(s->sourcePath) : nullptr;
}

MVHLSFileType MVMediaCaptureGetMediaType(MVMediaCapture *s)
{
    if (!s) return 0;
    StateLock lock(s->state);
    return s->mediaType;
}

TWString *MVMediaCaptureGetMediaMimeType(MVMediaCapture *s)
{
    if (!s) return nullptr;
    StateLock lock(s->state);
    return MVReadHookHandOut(s->readHook, lock, "mime type", s->mimeType);
}

double MVMediaCaptureGetDuration(MVMediaCapture *s)
{
    if (!s) return 0.0;
    StateLock lock(s->state);
    return s->duration;
}

double MVMediaCaptureGetInitialPosition(MVMediaCapture *s)
{
    if (!s) return 0.0;
    StateLock lock(s->state);
    return s->initialPosition;
}

double MVMediaCaptureGetCurrentPosition(MVMediaCapture *s)
{
    if (!s) return 0.0;
    StateLock lock(s->state);
    return s->currentPosition;
}

TWData *MVMediaCaptureGetPhotoData(MVMediaCapture *s)
{
    return s ? MVHLSServerGetPhotoDataForFile(s->server, currentTag(s)) : nullptr;
}

int MVMediaCaptureGetEncoderQuality(MVMediaCapture *s)
{
    if (!s) return 0;
    StateLock lock(s->state);
    return s->encoderQuality;
}

int MVMediaCaptureGetSubtitleMode(MVMediaCapture *s)
{
    return s && s->server ? MVHLSServerGetSubtitleMode(s->server) : 0;
}

const char *MVMediaCaptureGetSubtitleLanguage(MVMediaCapture *s)
{
    return s && s->server ? MVHLSServerGetSubtitleLanguage(s->server) : "en";
}

int MVMediaCaptureGet4KMode(MVMediaCapture *s)
{
    return s && s->server ? MVHLSServerGet4KMode(s->server) : 1;
}

uint32_t MVMediaCaptureGetCurrentTag(MVMediaCapture *s)
{
    return s ? currentTag(s) : 0;
}

MVHLSServer *MVMediaCaptureGetServer(MVMediaCapture *s)
{
    return s ? s->server : nullptr;
}

void _MVMediaCaptureSetReadHook(MVMediaCapture *s, void (*hook)(const char *read, void *context),
                                void *context)
{
    if (!s) return;
    StateLock lock(s->state);
    s->readHook = {hook, context};
}

void MVMediaCaptureSetEncoderQuality(MVMediaCapture *s, int quality)
{
    if (!s) return;
    {
        StateLock lock(s->state);
        s->encoderQuality = quality;
    }
    if (s->server) MVHLSServerSetTranscodeQuality(s->server, quality);
}

void MVMediaCaptureSetUseHardwareAcceleration(MVMediaCapture *s, bool enabled)
{
    if (!s) return;
    {
        StateLock lock(s->state);
        s->hardwareAcceleration = enabled;
    }
    if (s->server) MVHLSServerSetEnableHardwareAcceleration(s->server, enabled);
}

void MVMediaCaptureSetAlwaysTranscodeVideo(MVMediaCapture *s, bool always)
{
    if (s && s->server) MVHLSServerSetAlwaysTranscodeVideo(s->server, always);
}

void MVMediaCaptureSet4KMode(MVMediaCapture *s, int mode)
{
    if (s && s->server) MVHLSServerSet4KMode(s->server, mode);
}

void MVMediaCaptureSetMaxResolution(MVMediaCapture *s, int width, int height)
{
    if (s && s->server) MVHLSServerSetMaxResolution(s->server, width, height);
}

void MVMediaCaptureSetResourcePath(MVMediaCapture *s, const char *path)
{
    if (s && s->server) MVHLSServerSetResourcePath(s->server, path);
}

void MVMediaCaptureSetCustomFileReferenceCallback(MVMediaCapture *s, MVHLSServerOpenFileCallback open,
                                                  MVHLSServerCloseFileCallback close, void *context)
{
    if (s && s->server) MVHLSServerSetCustomFileReferenceCallbacks(s->server, open, close, context);
}

void MVMediaCaptureSetSubtitleMode(MVMediaCapture *s, int mode)
{
    if (!s || !s->server) return;
    MVHLSServerSetSubtitleMode(s->server, mode);
    if (mode != 0) return;
    OpLock op(s->operation);
    TWString *path = currentPlaylistPath(s);
    if (!path) return;
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    MVMediaPlaylistSetSelectedSubtitleIndexForFile(playlist, path, -1);
    MVMediaPlaylistSetSelectedSubtitleLanguageForFile(playlist, path, nullptr);
    TWObjectRelease(path);
}

void MVMediaCaptureSetSubtitleLanguage(MVMediaCapture *s, const char *language)
{
    if (!s || !s->server) return;
    MVHLSServerSetSubtitleLanguage(s->server, language);
    if (!language) return;
    OpLock op(s->operation);
    TWString *path = currentPlaylistPath(s);
    if (!path) return;
    TWString *text = TWStringWithCString(language, (uint32_t)strlen(language));
    MVMediaPlaylistSetSelectedSubtitleLanguageForFile(attachedPlaylist(s), path, text);
    TWObjectRelease(text);
    TWObjectRelease(path);
}

void MVMediaCaptureSetSubtitleIndex(MVMediaCapture *s, int index)
{
    if (!s || !s->server) return;
    MVHLSServerSetSubtitleIndexForFile(s->server, currentTag(s), index);
    OpLock op(s->operation);
    TWString *path = currentPlaylistPath(s);
    if (!path) return;
    MVMediaPlaylistSetSelectedSubtitleIndexForFile(attachedPlaylist(s), path, index);
    TWObjectRelease(path);
}

void MVMediaCaptureSetAudioStreamIndex(MVMediaCapture *s, int index)
{
    if (!s) return;
    if (s->server) MVHLSServerSetAudioTrackIndexForFile(s->server, index, currentTag(s));
    OpLock op(s->operation);
    TWString *path = currentPlaylistPath(s);
    if (!path) return;
    MVMediaPlaylistSetSelectedAudioTrackForFile(attachedPlaylist(s), path, index);
    TWObjectRelease(path);
}

void MVMediaCaptureSetInitialPosition(MVMediaCapture *s, double seconds)
{
    if (!s) return;
    StateLock lock(s->state);
    if (seconds == s->initialPosition) return;
    s->initialPosition = s->currentPosition = seconds;
}

void MVMediaCaptureSetCurrentPosition(MVMediaCapture *s, bool save, double seconds)
{
    if (!s) return;
    {
        StateLock lock(s->state);
        if (seconds != s->currentPosition) s->currentPosition = seconds;
    }
    OpLock op(s->operation);
    MVMediaPlaylist *playlist = attachedPlaylist(s);
    if (!playlist) return;
    TWString *path = currentPlaylistPath(s);
    if (!path) return;
    MVMediaPlaylistSetPositionForFile(playlist, path, save, seconds);
    TWObjectRelease(path);
}
