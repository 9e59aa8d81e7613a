// MVHLSServer: serves local media files to AirPlay and Cast receivers as HTTP
// Live Streaming presentations (master, media and subtitle playlists, MPEG-TS
// segments, WebVTT) and photos, over HTTP/1.1 on a TCP port of this machine.
//
// The owner hands it one file at a time under a numeric tag and receives, by
// the media-ready callback, the URL to give to receivers:
// "http://localhost:<port>/<token>/media_<tag>.m3u8" or
// ".../<token>/photo_<tag>.<extension>". The token is 128 random bits made
// when the server is created; a request without it is answered 404.
//
// Threads: "MV HLS Init Queue" opens and probes queued files, "MV HLS
// Transcode" runs segment transcodes; requests run on the threads of one
// socket set per connection. Probing and transcoding are plugged in through
// MVHLSServerSetMediaHandlers (media-streaming/MVHLSMediaFile.h).
#pragma once

#include <cstdint>

#include "media-streaming/MVMediaPreview.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWObject.h"

struct AVFormatContext;

typedef int MVHLSFileType;
enum : int { kMVHLSFileTypeMedia = 0, kMVHLSFileTypePhoto = 1 };

// Connections the server serves at once, in all and from one peer address;
// a connection beyond either is answered 503 and closed.
enum : int { kMVHLSMaxConnections = 64, kMVHLSMaxConnectionsPerPeer = 16 };

// Initialization state of a hosted file.
typedef int MVHLSMediaStatus;
enum : int {
    kMVHLSMediaStatusAdded = 0,          // queued, not started
    kMVHLSMediaStatusNotInitialized = 1, // failed or cancelled; adding it again retries
    kMVHLSMediaStatusOpening = 2,        // being opened and probed
    kMVHLSMediaStatusProbed = 3,         // segment table being built
    kMVHLSMediaStatusInitialized = 4,    // playlists can be served
};

typedef struct MVHLSServer MVHLSServer;
typedef struct MVHLSMediaFile MVHLSMediaFile;

// The owner's callbacks; each gets the server first and the context last.
typedef int (*MVHLSServerMediaReadyCallback)(MVHLSServer *server, uint32_t tag, TWString *url,
                                             MVHLSFileType type, TWString *mimeType, void *context);
typedef void (*MVHLSServerFileInfoCallback)(MVHLSServer *server, uint32_t tag, TWString *path,
                                            MVHLSFileType type, TWString *mimeType, double duration,
                                            int segmentCount, void *context);
typedef void (*MVHLSServerFileStatusChangedCallback)(MVHLSServer *server, uint32_t tag, TWString *path,
                                                     MVHLSMediaStatus status, void *context);
typedef void (*MVHLSServerInitialPreviewCallback)(MVHLSServer *server, uint32_t tag, TWString *path,
                                                  MVMediaPreview *preview, void *context);
typedef void (*MVHLSServerPreviewListCallback)(MVHLSServer *server, uint32_t tag, TWString *path,
                                               void *context);
typedef void (*MVHLSServerPercentInitializedCallback)(MVHLSServer *server, uint32_t tag, TWString *path,
                                                      float fraction, void *context);

// Custom file opening: open returns an already opened context for the file
// (NULL when it cannot be opened); close is called before the server closes
// a context it uses.
typedef AVFormatContext *(*MVHLSServerOpenFileCallback)(MVHLSServer *server, uint32_t tag, TWString *path,
                                                        void *context);
typedef void (*MVHLSServerCloseFileCallback)(MVHLSServer *server, uint32_t tag, TWString *path,
                                             AVFormatContext *formatContext, void *context);

// Life cycle. Create makes a stopped server (port 0: an ephemeral port chosen
// at the first start and kept for later starts); NULL when no random access
// token can be made. Start listens on every interface and starts the two
// threads (a running server is stopped first); Stop ends the threads, drops
// pending requests and closes every connection (no callback runs after it
// returns); hosted files stay. Destroy stops and frees.
MVHLSServer *MVHLSServerCreate(uint16_t port, MVHLSServerMediaReadyCallback mediaReady,
                               MVHLSServerFileInfoCallback fileInfo,
                               MVHLSServerFileStatusChangedCallback fileStatusChanged,
                               MVHLSServerInitialPreviewCallback initialPreview,
                               MVHLSServerPreviewListCallback previewList,
                               MVHLSServerPercentInitializedCallback percentInitialized, void *context);
void MVHLSServerDestroy(MVHLSServer *server);
bool MVHLSServerStart(MVHLSServer *server);
bool MVHLSServerStop(MVHLSServer *server);
// The port listened on (0 before the first start with port 0).
uint16_t MVHLSServerGetPort(MVHLSServer *server);
// Records the application's resource folder and starts the server.
void MVHLSServerSetResourcePath(MVHLSServer *server, const char *folder);
void MVHLSServerSetCustomFileReferenceCallbacks(MVHLSServer *server, MVHLSServerOpenFileCallback open,
                                                MVHLSServerCloseFileCallback close, void *context);

// Hosted files. Add makes the file with the tag current (and queues its
// initialization unless it is initialized); Remove takes one file out,
// RemoveAll every file.
bool MVHLSServerAddMediaFile(MVHLSServer *server, TWString *path, uint32_t tag, MVHLSFileType type,
                             int audioStreamIndex);
bool MVHLSServerRemoveMediaFile(MVHLSServer *server, uint32_t tag);
void MVHLSServerRemoveAllMediaFiles(MVHLSServer *server);

// Settings.
void MVHLSServerSetTranscodeQuality(MVHLSServer *server, int quality);
void MVHLSServerSetMaxResolution(MVHLSServer *server, int width, int height);
void MVHLSServerSetPreviewSegmentsEnabled(MVHLSServer *server, uint8_t enabled);
void MVHLSServerSetEnableHardwareAcceleration(MVHLSServer *server, uint8_t enabled);
// 0 off, 1 on, 2 automatic.
void MVHLSServerSetSubtitleMode(MVHLSServer *server, int mode);
int MVHLSServerGetSubtitleMode(MVHLSServer *server);
// The preferred subtitle language (a two-letter code; "en" at first).
void MVHLSServerSetSubtitleLanguage(MVHLSServer *server, const char *code);
// The English name of the current file's selected track's language when it
// has one, else the preferred code. The text stays valid until the language
// setting changes.
const char *MVHLSServerGetSubtitleLanguage(MVHLSServer *server);
void MVHLSServerSetInitialPosition(MVHLSServer *server, double seconds);
// Sources wider than 1920: 1 original size and scaled variants, 2 scaled
// only, anything else original size only.
void MVHLSServerSet4KMode(MVHLSServer *server, int mode);
int MVHLSServerGet4KMode(MVHLSServer *server);
void MVHLSServerSetAlwaysTranscodeVideo(MVHLSServer *server, uint8_t always);
// The text an "origin" request header must contain for the request to count
// as coming from a Cast receiver's web application ("gstatic.com" at first).
void MVHLSServerSetCastOriginHostFragment(MVHLSServer *server, const char *fragment);

// Queries about the current file; each answers only when the tag is the
// current file's (else NULL, 0, -1 or nothing). Returned objects are lent
// unless said otherwise.
MVHLSMediaStatus MVHLSServerGetStatusForFile(MVHLSServer *server, uint32_t tag);
MVMediaPreview *MVHLSServerGetPreviewForFile(MVHLSServer *server, uint32_t tag);
TWList *MVHLSServerGetPreviewListForFile(MVHLSServer *server, uint32_t tag);
// A new array (the caller releases it) with one dictionary per subtitle track.
TWArray *MVHLSServerGetSubtitleLanguagesForFile(MVHLSServer *server, uint32_t tag);
TWArray *MVHLSServerGetAudioTracksForFile(MVHLSServer *server, uint32_t tag);
int MVHLSServerGetAudioTrackIndexForFile(MVHLSServer *server, uint32_t tag);
// Takes -1 or the stream index of one of the file's audio tracks.
void MVHLSServerSetAudioTrackIndexForFile(MVHLSServer *server, int streamIndex, uint32_t tag);
// Takes -1 or an index below the file's subtitle track count.
void MVHLSServerSetSubtitleIndexForFile(MVHLSServer *server, uint32_t tag, int index);
TWData *MVHLSServerGetPhotoDataForFile(MVHLSServer *server, uint32_t tag);

// Path helpers; they read the extension of the path's last component only.
MVHLSFileType MVHLSServerFileTypeForFile(const char *path);
// A constant string: image/tiff, image/gif, image/jpeg, image/png, or
// application/x-mpegURL for anything else.
TWString *MVHLSMediaFileMimeTypeForFile(const char *path);
// A new string of the text after the last "."; NULL for NULL or a path
// shorter than two characters.
TWString *MVHLSServerGetFileExtensionForPath(TWString *path);

// Playlists of a file (new strings, or NULL when the file cannot have one).
TWString *MVHLSMediaFileGenerateMainM3U8(MVHLSServer *server, MVHLSMediaFile *file, bool fromCastOrigin,
                                         bool ac3, bool masterRequest, bool originalSize, bool scaled);
TWString *MVHLSMediaFileGenerateVariantMasterM3U8(MVHLSServer *server, MVHLSMediaFile *file, bool ac3Variants,
                                                  bool subtitles);
TWString *MVHLSMediaFileGenerateSubTitleM3U8(MVHLSServer *server, MVHLSMediaFile *file, int subtitleIndex);
