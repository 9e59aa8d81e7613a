// Local media files read with FFmpeg for MVHLSServer: opening and probing a
// file into its streams, tracks and segment table, external subtitle files
// turned into per-segment WebVTT, the transcode of one segment into MPEG-TS,
// the memory limit on held segments, photos as one JPEG and the preview
// thread. MVHLSServerCreate installs these as the server's media handlers.
//
// Every file is outside input: it is opened with the "file" protocol only
// and with no demuxer that would open other files or URLs (playlists,
// concatenation lists, manifests); subtitle files only with text-subtitle
// demuxers. Sizes, counts and times read from a file are bounded before
// anything is allocated from them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "media-streaming/MVHLSMediaFile.h"
#include "twfoundation/TWArray.h"

struct AVFormatContext;
struct AVStream;

enum : int {
    // Memory a file's held segments may take before the least recently used go.
    kMVHLSMaxBufferedBytes = 20971520,
    // The segment table never grows beyond this many segments.
    kMVHLSMaxSegments = 65536,
    // Read errors in a row after which reading a file gives up.
    kMVHLSMaxReadErrorsInARow = 8,
    // Pictures larger than this many pixels are not decoded.
    kMVHLSMaxPicturePixels = 8192 * 8192,
};

// The FFmpeg implementation of the server's media handlers.
const MVHLSMediaHandlers *MVHLSFFmpegMediaHandlers(void);

// ---- probing and the segment table ----

// Opens, probes and segments the file; called on "MV HLS Init Queue" after
// the server has set status 2. 0 on success or when there is nothing to do
// (initialized, or cancelled before it began), -1 on failure or when it was
// cancelled meanwhile.
int MVHLSMediaFileInitialize(MVHLSMediaFile *file);
// An opened and probed context for the file (through the server's custom
// open callback when one is set), with decoders opened for the streams that
// need them when asked; NULL on failure. Close it with the function below.
AVFormatContext *_MVHLSMediaFileOpenReference(MVHLSMediaFile *file, bool openDecoders);
void _MVHLSMediaFileCloseReference(MVHLSMediaFile *file, AVFormatContext *context);
// The decoder opened for a stream of a context made above, or NULL.
struct AVCodecContext *_MVHLSMediaFileDecoderForStream(AVFormatContext *context, int streamIndex);
// The same, opening one (kept with the context) when there is none yet.
struct AVCodecContext *_MVHLSMediaFileOpenDecoderForStream(AVFormatContext *context, int streamIndex);

// "sub", "ass", "ssa", "microdvd", "srt", "subrip", "mov_text", "mp12",
// "txt", "mpl", "mp2", "idx" (a new array).
TWArray *MVHLSServerGetValidSubtitleExtensions(void);
// Regular files in the media file's folder that belong to it: their name
// starts with the media's name without its extension, followed by ".", "_",
// "-" or " ", and their extension is one of `extensions` (case ignored).
// A new array of paths, or NULL when there is none.
TWArray *MVHLSServerFindRelatedFiles2(MVHLSMediaFile *file, TWString *mediaPath, TWArray *extensions);
TWArray *MVHLSServerFindRelatedFiles(MVHLSMediaFile *file, TWString *mediaPath, TWArray *extensions);
// The language text of a subtitle file's name: what follows the media's name
// without its extension, less one leading "_" and less the subtitle file's
// own extension, at most 31 characters; "eng" when empty.
void MVHLSSubtitleLanguageTextForPath(const char *mediaPath, const char *subtitlePath, char *out,
                                      size_t size);
// A cue time as "HH:MM:SS.mmm", rounded to whole milliseconds first.
void MVHLSFormatCueTime(double seconds, char *out, size_t size);
// The demuxer lists passed as "format_whitelist" to media and to subtitle files.
const char *MVHLSMediaFormatWhitelist(void);
const char *MVHLSSubtitleFormatWhitelist(void);

// ---- segment transcoding ----

// Produces the segment the job asks for into an MPEG-TS buffer, streaming it
// to the job's listeners as it grows; the server has claimed the segment.
// True when the segment got its buffer.
bool MVHLSMediaFileTranscodeSegmentIfNeeded(MVHLSServer *server, MVHLSTranscodeJob *job,
                                            MVHLSMediaSegment *segment);
// Frees the least recently used segment buffers until the file holds no more
// than kMVHLSMaxBufferedBytes.
void MVHLSMediaFileKeepFit(MVHLSMediaFile *file);
// The muxer's continuity counter of one output stream, as the sink keeps it
// (the next packet's counter), and setting it.
int _MVHLSReadContinuityCounter(MVHLSAVIOBuffer *sink, AVStream *stream);
void _MVHLSWriteContinutyCounter(MVHLSAVIOBuffer *sink, AVStream *stream, int counter);
// Encoder optimization for a transcode quality.
int MVHLSOptimizationForQuality(int quality);
// An FFmpeg log callback that drops every line.
void av_hls_log_callback(void *avcl, int level, const char *format, va_list args);

// The stored placeholder picture: one 1280 x 720 H.264 key frame in
// start-code form with its own parameter sets, and those parameter sets.
extern const uint8_t kMVHLSPlaceholderPicture[];
extern const size_t kMVHLSPlaceholderPictureSize;

// ---- photos and previews ----

// The photo as one JPEG that fits 1280 x 720 (a new reference; also kept in
// the file for later requests), with its size; NULL for a file that is not a
// photo or cannot be read.
TWData *MVHLSMediaFileGetPhotoDataScaled(MVHLSServer *server, MVHLSMediaFile *file, int *width, int *height);
// The photo's picture packets as stored (a new reference, also kept), or NULL.
TWData *MVHLSMediaFileGetPhotoData(MVHLSServer *server, MVHLSMediaFile *file);
// The preview thread's procedure; it holds one reference to the file and
// releases it when it ends.
void MVHLSMediaFileGeneratePreviewsThread(MVHLSMediaFile *file);
// Starts the preview thread of a file (one reference for the thread).
void MVHLSMediaFileStartPreviewThread(MVHLSMediaFile *file);
// The size fitting width x height into the maximum, each side truncated to a
// multiple of 4.
void MVHLSServerGetScaledSize(MVHLSServer *server, int width, int height, int maxWidth, int maxHeight,
                              int *outWidth, int *outHeight);
// The brightness measure of a packed RGB picture (3 bytes a pixel).
float MVHLSPreviewBrightness(const uint8_t *rgb, int width, int height, int stride);
