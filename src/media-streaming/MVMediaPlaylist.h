// MVMediaPlaylist: an ordered list of media files with one active entry. Each
// entry is a media-file dictionary (keys below) that starts with what the path
// tells and collects what the HLS server learns about the file and what
// playback leaves behind. The playlist advances by itself after a photo has
// been shown for its display time and when told a video or audio file has
// been played.
//
// Every operation takes the playlist's one mutex; callbacks are called after
// it is released, so they may call back into the playlist. Timer callbacks
// run on the timers' own threads.
#pragma once

#include <cstdint>

#include "media-streaming/MVHLSServer.h"
#include "media-streaming/MVMediaPreview.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWObject.h"
#include "twfoundation/timer/TWTimer.h"

typedef struct MVMediaPlaylist MVMediaPlaylist;

// Keys of a media-file dictionary.
#define kMVMediaFilePath "kMVMediaFilePath"
#define kMVMediaFileName "kMVMediaFileName"
#define kMVMediaFileType "kMVMediaFileType"
#define kMVMediaFileMimeType "kMVMediaFileMimeType"
#define kMVMediaFileDuration "kMVMediaFileDuration"
#define kMVMediaFileTag "kMVMediaFileTag"
#define kMVMediaFilePlayed "kMVMediaFilePlayed"
#define kMVMediaFilePosition "kMVMediaFilePosition"
#define kMVMediaFileNumberOfSegments "kMVMediaFileNumberOfSegments"
#define kMVMediaFileAudioTracks "kMVMediaFileAudioTracks"
#define kMVMediaFileSubtitleLanguages "kMVMediaFileSubtitleLanguages"
#define kMVMediaFileSelectedAudioTrackIndex "kMVMediaFileSelectedAudioTrackIndex"
#define kMVMediaFileSelectedSubtitleIndex "kMVMediaFileSelectedSubtitleIndex"
#define kMVMediaFileSelectedSubtitleLanguage "kMVMediaFileSelectedSubtitleLanguage"

// Load status of the active file: 0 none, 1 loading, 2 loaded, 3 failed.
enum : int {
    kMVMediaLoadStatusNone = 0,
    kMVMediaLoadStatusLoading = 1,
    kMVMediaLoadStatusLoaded = 2,
    kMVMediaLoadStatusFailed = 3,
};

// The 67 supported extensions (lower case; "ogg" is listed twice).
extern const char *const kMVMediaCaptureSupportedFormats[67];

typedef void (*MVMediaPlaylistCallback)(MVMediaPlaylist *playlist, void *context);
typedef void (*MVMediaPlaylistPhotoTimerCallback)(MVMediaPlaylist *playlist, double elapsed,
                                                  double displayTime, double rate, void *context);
typedef void (*MVMediaPlaylistHasPreviewCallback)(MVMediaPlaylist *playlist, MVMediaPreview *preview,
                                                  TWString *path, void *context);
typedef void (*MVMediaPlaylistLoadStateChangedCallback)(MVMediaPlaylist *playlist, TWString *path, int status,
                                                        void *context);
typedef void (*MVMediaPlaylistSeekRateProgressedCallback)(MVMediaPlaylist *playlist, bool seeking,
                                                          float speed, double position, double duration,
                                                          void *context);
// Tag 0xFFFFFFFF asks to drop every hosted file.
typedef void (*MVMediaPlaylistWantsToRemoveHostedFileCallback)(MVMediaPlaylist *playlist, uint32_t tag,
                                                               void *context);

// Creation and persistence. The persistent dictionary holds "name" (when
// named), "display_time", "media_loops", "files" and "ActiveMediaIndex".
MVMediaPlaylist *MVMediaPlaylistCreate(TWString *name);
MVMediaPlaylist *MVMediaPlaylistCreateWithPersistantDictionary(TWDictionary *dictionary);
MVMediaPlaylist *MVMediaPlaylistCreateWithFiles(TWString *name, TWArray *paths);
// A new dictionary (the caller releases it) holding the playlist's own file
// list: only for the thread that edits the playlist, and not to be kept.
TWDictionary *MVMediaPlaylistGetPersistantDictionaryRepresentation(MVMediaPlaylist *playlist);
// The same keys and values, with the list and every entry copied under the
// playlist's lock: nothing in it is shared with the playlist, so it may be
// kept (stored) and read on any thread while the playlist changes.
TWDictionary *MVMediaPlaylistCopyPersistantDictionaryRepresentation(MVMediaPlaylist *playlist);
void MVMediaPlaylistDestroy(MVMediaPlaylist *playlist);
// A new media-file dictionary for the path; advances the tag counter.
TWDictionary *MVMediaFileCreate(MVMediaPlaylist *playlist, TWString *path);

// Callback lists (10 slots each) and single callbacks.
void MVMediaPlaylistAddPlaylistShouldSaveCallback(MVMediaPlaylist *playlist, MVMediaPlaylistCallback callback,
                                                  void *context);
void MVMediaPlaylistRemovePlaylistShouldSaveCallback(MVMediaPlaylist *playlist,
                                                     MVMediaPlaylistCallback callback, void *context);
void MVMediaPlaylistAddPlaylistChangedCallback(MVMediaPlaylist *playlist, MVMediaPlaylistCallback callback,
                                               void *context);
void MVMediaPlaylistRemovePlaylistChangedCallback(MVMediaPlaylist *playlist, MVMediaPlaylistCallback callback,
                                                  void *context);
void MVMediaPlaylistSetPhotoTimerCallback(MVMediaPlaylist *playlist,
                                          MVMediaPlaylistPhotoTimerCallback callback, void *context);
void MVMediaPlaylistSetHasPreviewCallback(MVMediaPlaylist *playlist,
                                          MVMediaPlaylistHasPreviewCallback callback, void *context);
void MVMediaPlaylistSetFileLoadStateChangedCallback(MVMediaPlaylist *playlist,
                                                    MVMediaPlaylistLoadStateChangedCallback callback,
                                                    void *context);
void MVMediaPlaylistSetSeekRateProgressedCallback(MVMediaPlaylist *playlist,
                                                  MVMediaPlaylistSeekRateProgressedCallback callback,
                                                  void *context);
void MVMediaPlaylistSetWantsToRemoveHostedFileCallback(
    MVMediaPlaylist *playlist, MVMediaPlaylistWantsToRemoveHostedFileCallback callback, void *context);
void MVMediaPlaylistPerformPlaylistChangedCallback(MVMediaPlaylist *playlist);
void MVMediaPlaylistPerformShouldSaveCallback(MVMediaPlaylist *playlist);

// Files. Entries returned are lent; GetFiles lends the array (created empty
// when missing). A reader on another thread than the playlist's editors (the
// remote's commands, the HLS server's threads through the media session)
// takes a copy instead: what is lent may be freed or moved by the next edit.
TWArray *MVMediaPlaylistGetFiles(MVMediaPlaylist *playlist);
// A copy of the list and of every entry, taken under the playlist's lock
// (empty when there are no files).
TWArray *MVMediaPlaylistCopyFiles(MVMediaPlaylist *playlist);
uint32_t MVMediaPlaylistGetFileCount(MVMediaPlaylist *playlist);
void MVMediaPlaylistAddFile(MVMediaPlaylist *playlist, TWString *path);
void MVMediaPlaylistAddFiles(MVMediaPlaylist *playlist, TWArray *paths);
void MVMediaPlaylistInsertFilesAtIndex(MVMediaPlaylist *playlist, TWArray *paths, int index);
void MVMediaPlaylistInsertFileAtIndex(MVMediaPlaylist *playlist, TWString *path, int index);
void MVMediaPlaylistRemoveFileAtPath(MVMediaPlaylist *playlist, TWString *path);
void MVMediaPlaylistRemoveFileAtIndex(MVMediaPlaylist *playlist, int index);
void MVMediaPlaylistRemoveAllFiles(MVMediaPlaylist *playlist);
void MVMediaPlaylistSwapFiles(MVMediaPlaylist *playlist, int first, int second);
void MVMediaPlaylistMoveFiles(MVMediaPlaylist *playlist, int from, int to);
void MVMediaPlaylistSetActiveFile(MVMediaPlaylist *playlist, TWString *path);
bool MVMediaPlaylistContainsFile(MVMediaPlaylist *playlist, TWString *path);
TWDictionary *MVMediaPlaylistGetFileInfoForPath(MVMediaPlaylist *playlist, TWString *path);
TWDictionary *MVMediaPlaylistGetMediaFileAtIndex(MVMediaPlaylist *playlist, uint32_t index);
TWDictionary *MVMediaPlaylistGetCurrentMediaFile(MVMediaPlaylist *playlist);
// A copy of the current entry taken under the playlist's lock (NULL when there
// is none), for a reader on another thread than the playlist's editors.
TWDictionary *MVMediaPlaylistCopyCurrentMediaFile(MVMediaPlaylist *playlist);
// The current entry's path, retained under the playlist's lock (NULL when
// there is no current entry).
TWString *MVMediaPlaylistCopyCurrentMediaFilePath(MVMediaPlaylist *playlist);
int MVMediaPlaylistGetActiveIndex(MVMediaPlaylist *playlist);
TWDictionary *MVMediaPlaylistGetNextMediaFile(MVMediaPlaylist *playlist);
TWDictionary *MVMediaPlaylistGetPreviousMediaFile(MVMediaPlaylist *playlist);
void MVMediaPlaylistRestartIfNeeded(MVMediaPlaylist *playlist);
TWDictionary *MVMediaPlaylistGetSelectedAudioTrack(MVMediaPlaylist *playlist);
void MVMediaPlaylistPrint(MVMediaPlaylist *playlist);
bool MVMediaCaptureIsExtensionSupported(const char *extension);
bool MVMediaCaptureIsExtensionForPathSupported(const char *path);

// Playback.
void MVMediaPlaylistStart(MVMediaPlaylist *playlist);
void MVMediaPlaylistStop(MVMediaPlaylist *playlist);
bool MVMediaPlaylistIsRunning(MVMediaPlaylist *playlist);
void MVMediaPlaylistSetCurrentMediaFileDisplayed(MVMediaPlaylist *playlist);
void MVMediaPlaylistSetRate(MVMediaPlaylist *playlist, double rate);
double MVMediaPlaylistGetRate(MVMediaPlaylist *playlist);
void MVMediaPlaylistSetLoops(MVMediaPlaylist *playlist, bool loops);
bool MVMediaPlaylistGetLoops(MVMediaPlaylist *playlist);
double MVMediaPlaylistGetPhotoDisplayTime(MVMediaPlaylist *playlist);
void MVMediaPlaylistSetPhotoDisplayTime(MVMediaPlaylist *playlist, double seconds);
void MVMediaPlaylistStartPhotoTimerIfNeeded(MVMediaPlaylist *playlist);
void MVMediaPlaylistStopPhotoTimerIfNeeded(MVMediaPlaylist *playlist);
// The timers' handlers (the playlist is the context); exposed so that a tick
// can be driven without waiting for the clock.
void MVMediaPlaylistPhotoTimer(TWTimer *timer, void *playlist);
void MVMediaPlaylistRateSeekTimer(TWTimer *timer, void *playlist);
bool MVMediaPlaylistIsRateSeeking(MVMediaPlaylist *playlist);
void MVMediaPlaylistBeginRateSeek(MVMediaPlaylist *playlist, float speed);
void MVMediaPlaylistEndRateSeek(MVMediaPlaylist *playlist);

// Per-file setters (the entry is found by path); each fires should-save after
// a change unless an update batch is open.
void MVMediaPlaylistBeginUpdates(MVMediaPlaylist *playlist);
void MVMediaPlaylistEndUpdates(MVMediaPlaylist *playlist);
void MVMediaPlaylistSetDurationForFile(MVMediaPlaylist *playlist, TWString *path, double duration);
void MVMediaPlaylistSetNumberOfSegmentsForFile(MVMediaPlaylist *playlist, TWString *path, int count);
void MVMediaPlaylistSetSubtitleLanguagesForFile(MVMediaPlaylist *playlist, TWString *path,
                                                TWArray *languages);
void MVMediaPlaylistSetAudioTracksForFile(MVMediaPlaylist *playlist, TWString *path, TWArray *tracks);
void MVMediaPlaylistSetSelectedAudioTrackForFile(MVMediaPlaylist *playlist, TWString *path, int index);
void MVMediaPlaylistSetSelectedSubtitleIndexForFile(MVMediaPlaylist *playlist, TWString *path, int index);
void MVMediaPlaylistSetSelectedSubtitleLanguageForFile(MVMediaPlaylist *playlist, TWString *path,
                                                       TWString *language);
// With save set (playback paused), should-save fires when the position
// changed, and also when it is the one last recorded without a save.
void MVMediaPlaylistSetPositionForFile(MVMediaPlaylist *playlist, TWString *path, bool save, double seconds);

// Load status and previews of the active file. Returned previews are lent.
void MVMediaPlaylistSetFileLoadStatusForFile(MVMediaPlaylist *playlist, TWString *path, int status);
int MVMediaPLaylistGetCurrentLoadStatus(MVMediaPlaylist *playlist);
void MVMediaPlaylistSetPreviewForFile(MVMediaPlaylist *playlist, TWString *path, MVMediaPreview *preview);
void MVMediaPlaylistSetPreviewListForFile(MVMediaPlaylist *playlist, TWString *path, TWList *previews);
MVMediaPreview *MVMediaPlaylistGetCurrentInitialPreview(MVMediaPlaylist *playlist);
MVMediaPreview *MVMediaPlaylistGetCurrentPreviewForPosition(MVMediaPlaylist *playlist, double seconds);
