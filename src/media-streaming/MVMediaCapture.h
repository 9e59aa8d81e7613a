// MVMediaCapture: the media-file streaming session. It owns one HLS server
// and hosts through it either a single source file or the current file of an
// attached playlist; when the server reports the file ready it hands the
// file's URL, type and MIME type to its owner. What the server learns about a
// file (duration, segments, tracks, subtitles, previews, load status) is
// copied into that file's playlist entry.
//
// One session mutex guards its state; the owner's callbacks are called after
// it is released. Server handlers run on the server's threads.
#pragma once

#include <cstdint>

#include "media-streaming/MVHLSServer.h"
#include "media-streaming/MVMediaPlaylist.h"
#include "twfoundation/TWObject.h"

typedef struct MVMediaCapture MVMediaCapture;

// The code given to the error callback.
typedef int MVMediaCaptureError;
enum : int {
    kMVMediaCaptureErrorAddFailed = 1,     // the HLS server refused the file
    kMVMediaCaptureErrorNoCurrentFile = 2, // the playlist has no current file
};

typedef void (*MVMediaCaptureErrorCallback)(MVMediaCapture *session, MVMediaCaptureError code, void *context);
typedef void (*MVMediaCaptureMediaReadyCallback)(MVMediaCapture *session, TWString *url, MVHLSFileType type,
                                                 TWString *mimeType, void *context);
typedef void (*MVMediaCapturePlaylistChangedCallback)(MVMediaCapture *session, void *context);
typedef void (*MVMediaCapturePercentInitializedCallback)(MVMediaCapture *session, TWString *path,
                                                         void *context, float fraction);

MVMediaCapture *MVMediaCaptureCreate(void);
void MVMediaCaptureDestroy(MVMediaCapture *session);
void MVMediaCaptureSetCallbacks(MVMediaCapture *session, MVMediaCaptureErrorCallback error,
                                MVMediaCaptureMediaReadyCallback mediaReady,
                                MVMediaCapturePlaylistChangedCallback playlistChanged, void *context);
void MVMediaCaptureSetPercentInitializedCallback(MVMediaCapture *session,
                                                 MVMediaCapturePercentInitializedCallback callback,
                                                 void *context);

void MVMediaCaptureStart(MVMediaCapture *session);
void MVMediaCaptureStop(MVMediaCapture *session);
bool MVMediaCaptureIsRunning(MVMediaCapture *session);
bool MVMediaCaptureIsOK(void);

// Single-file mode: hosts the path under a new tag (the old one is removed);
// a session that is not running keeps the path and hosts it when it starts.
void MVMediaCaptureSetSourceFile(MVMediaCapture *session, TWString *path);
// Playlist mode (the playlist is not owned).
void MVMediaCaptureSetMediaPlaylist(MVMediaCapture *session, MVMediaPlaylist *playlist);
// The attached playlist, to compare or test for NULL only: its owner may
// detach and destroy it at any time. Others reach it through the session
// (SetCurrentMediaFileDisplayed, IsRateSeeking, the position and the subtitle
// and audio-track setters), whose calls into it end before a detach returns.
MVMediaPlaylist *MVMediaCaptureGetMediaPlaylist(MVMediaCapture *session);
// Lets go of the playlist when it is the one attached (stopped, its callbacks
// removed), so that its owner may destroy it; another playlist stays. Returns
// once the session's calls into the playlist have ended.
void MVMediaCaptureDetachMediaPlaylist(MVMediaCapture *session, MVMediaPlaylist *playlist);
void MVMediaCaptureStartPlaylist(MVMediaCapture *session);
void MVMediaCapturePlayNext(MVMediaCapture *session);
// The attached playlist's current file has been shown or played to its end
// (nothing without a playlist).
void MVMediaCaptureSetCurrentMediaFileDisplayed(MVMediaCapture *session);
// Whether the attached playlist is seeking by rate (false without one).
bool MVMediaCaptureIsRateSeeking(MVMediaCapture *session);

// Queries. Strings and data are lent.
TWString *MVMediaCaptureGetMediaURL(MVMediaCapture *session);
// The media URL with the type and MIME type of the same report, retained
// together under the session's lock, for readers on other threads than the
// server's, whose next report replaces (and frees) what the getters lend.
// NULL until the current file is ready; *mimeType NULL when the report had
// none; type and mimeType may be NULL.
TWString *MVMediaCaptureCopyMediaURL(MVMediaCapture *session, MVHLSFileType *type, TWString **mimeType);
// The attached playlist's current path, else the source file's. Lent: the
// playlist's next edit may free it.
TWString *MVMediaCaptureGetMediaFilePath(MVMediaCapture *session);
// The same path, retained (under the playlist's lock, or the session's), for
// readers on other threads than the playlist's editors.
TWString *MVMediaCaptureCopyMediaFilePath(MVMediaCapture *session);
MVHLSFileType MVMediaCaptureGetMediaType(MVMediaCapture *session);
TWString *MVMediaCaptureGetMediaMimeType(MVMediaCapture *session);
double MVMediaCaptureGetDuration(MVMediaCapture *session);
double MVMediaCaptureGetInitialPosition(MVMediaCapture *session);
double MVMediaCaptureGetCurrentPosition(MVMediaCapture *session);
TWData *MVMediaCaptureGetPhotoData(MVMediaCapture *session);
int MVMediaCaptureGetEncoderQuality(MVMediaCapture *session);
int MVMediaCaptureGetSubtitleMode(MVMediaCapture *session);
const char *MVMediaCaptureGetSubtitleLanguage(MVMediaCapture *session);
int MVMediaCaptureGet4KMode(MVMediaCapture *session);
// The tag under which the current file is hosted (0 before the first file).
uint32_t MVMediaCaptureGetCurrentTag(MVMediaCapture *session);
// The session's server (lent).
MVHLSServer *MVMediaCaptureGetServer(MVMediaCapture *session);

// Settings, forwarded to the server.
void MVMediaCaptureSetEncoderQuality(MVMediaCapture *session, int quality);
void MVMediaCaptureSetUseHardwareAcceleration(MVMediaCapture *session, bool enabled);
void MVMediaCaptureSetAlwaysTranscodeVideo(MVMediaCapture *session, bool always);
void MVMediaCaptureSet4KMode(MVMediaCapture *session, int mode);
void MVMediaCaptureSetMaxResolution(MVMediaCapture *session, int width, int height);
void MVMediaCaptureSetResourcePath(MVMediaCapture *session, const char *path);
void MVMediaCaptureSetCustomFileReferenceCallback(MVMediaCapture *session, MVHLSServerOpenFileCallback open,
                                                  MVHLSServerCloseFileCallback close, void *context);
void MVMediaCaptureSetSubtitleMode(MVMediaCapture *session, int mode);
void MVMediaCaptureSetSubtitleLanguage(MVMediaCapture *session, const char *language);
void MVMediaCaptureSetSubtitleIndex(MVMediaCapture *session, int index);
void MVMediaCaptureSetAudioStreamIndex(MVMediaCapture *session, int index);

// Positions in seconds.
void MVMediaCaptureSetInitialPosition(MVMediaCapture *session, double seconds);
void MVMediaCaptureSetCurrentPosition(MVMediaCapture *session, bool save, double seconds);
