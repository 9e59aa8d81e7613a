// The hosted-file records of MVHLSServer and the interface through which the
// file prober and the segment transcoder plug into it.
//
// A file is initialized once on the "MV HLS Init Queue" thread: the server
// sets status 2, calls the `initialize` handler, which opens the file, fills
// its streams, tracks and picture fields and appends its segments
// (MVHLSMediaFileAddSegment), and then sets status 4 (handler answered 0 and
// the file was not cancelled meanwhile) or 1.
//
// Segments are transcoded on the "MV HLS Transcode" thread, one job per
// segment variant: the server claims the segment (waiting while another
// transcode of it runs, dropping a buffer of another variant), calls the
// `transcodeSegment` handler, which streams what it has produced so far to
// the job's listeners with MVHLSTranscodeJobDeliver and, on success, stores
// the finished MPEG-TS with MVHLSMediaFileStoreSegmentBuffer; the server then
// releases the segment and answers every listener from that buffer.
//
// Locks: the segment mutex guards the segment list, every segment's buffer
// fields and the buffered-bytes total; the preview mutex the preview list;
// a job's mutex its listener list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "media-streaming/MVHLSAVIOBuffer.h"
#include "media-streaming/MVHLSServer.h"
#include "media-streaming/MVMediaPreview.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWObject.h"

enum { kMVHLSMaxSubtitleTracks = 16, kMVHLSMaxOutputStreams = 3 };

typedef struct MVHLSMediaSegment {
    double start;    // seconds from the start of the media
    double duration; // seconds
    int64_t startPresentationTime;
    int64_t startDecodingTime;
    int keyStream; // stream on which it starts with a key frame; -1 at the container start
    int endContinuityCounters[kMVHLSMaxOutputStreams]; // per output stream, in stream order
    MVHLSContinuityTable endCounters;                  // per PID, program tables included
    int64_t lastVideoDecodingTime, lastVideoPresentationTime;
    int64_t lastVideoDecodingEnd, lastVideoPresentationEnd;
    bool busy; // a transcode of it runs
    bool hasBuffer;
    bool endCountersKnown;
    // Variant keys of the buffer.
    int transcodeQuality;
    int audioStreamIndex;
    bool ac3;
    bool scaled;
    bool originalSize;
    int64_t lastUseSeconds, lastUseMicroseconds;
    uint8_t *buffer; // malloc'ed MPEG-TS bytes
    int bufferSize;
    char *subtitleText[kMVHLSMaxSubtitleTracks]; // malloc'ed WebVTT per track
    int subtitleTextSize[kMVHLSMaxSubtitleTracks];
    struct MVHLSMediaSegment *next;
    struct MVHLSMediaSegment *previous;
} MVHLSMediaSegment;

struct MVHLSMediaFile {
    TWString *path;
    TWString *url;
    uint32_t tag;
    MVHLSFileType fileType;
    TWString *mimeType;
    TWData *photoData;
    std::atomic<int> status;
    std::atomic<bool> cancel;
    int audioStreamIndex, ac3StreamIndex, videoStreamIndex; // -1 for none
    int requestedAudioStreamIndex;
    int selectedSubtitleIndex;
    bool audioNeedsTranscoding, videoNeedsTranscoding, placeholderVideo;
    int pictureWidth, pictureHeight, scaledWidth, scaledHeight, sourceWidth, sourceHeight;
    std::thread previewThread;
    std::atomic<bool> previewsComplete, previewThreadRunning;
    bool previewsEnabled;
    std::mutex previewMutex;
    TWList *previews;     // of MVMediaPreview, one reference each
    TWArray *audioTracks; // of TWDictionary
    bool hasSubtitles;
    int subtitleTrackCount;                              // at most kMVHLSMaxSubtitleTracks
    int subtitleStreamIndex[kMVHLSMaxSubtitleTracks];    // -2: a separate subtitle file
    TWString *subtitleLanguage[kMVHLSMaxSubtitleTracks]; // two-letter code
    TWString *subtitleName[kMVHLSMaxSubtitleTracks];
    TWString *subtitlePath[kMVHLSMaxSubtitleTracks];
    bool subtitleSupported[kMVHLSMaxSubtitleTracks];
    double duration;
    int segmentCount;
    MVHLSMediaSegment *segments; // first of the doubly linked list, in time order
    float sendBufferFillSum;
    int sendBufferFillSamples;
    int bufferedBytes;
    // Segment buffers lent out to answers that write them outside the
    // segment mutex: the number of borrowers, and whether the segment has
    // dropped the buffer meanwhile (the last borrower then frees it).
    struct BufferLoan {
        int borrowers = 0;
        bool dropped = false;
    };
    std::map<uint8_t *, BufferLoan> bufferLoans;
    std::mutex segmentMutex;
    std::condition_variable segmentCondition; // broadcast when a segment transcode ends
    MVHLSServer *server;
    void *ownerContext;
    std::atomic<int> referenceCount;
};

// A request waiting for a segment or WebVTT text (owned by its listener).
typedef struct MVHLSRequestRecord MVHLSRequestRecord;

typedef struct MVHLSProgressListener {
    int bytesDelivered;
    MVHLSRequestRecord *request;
} MVHLSProgressListener;

// One transcode of one segment variant, shared by every request for it.
typedef struct MVHLSTranscodeJob {
    MVHLSMediaFile *file; // one reference
    int segment;
    int audioStreamIndex;
    int transcodeQuality;
    bool ac3;
    bool originalSize;
    bool scaled;
    std::mutex mutex;  // guards listeners
    TWList *listeners; // of MVHLSProgressListener
} MVHLSTranscodeJob;

// What probing, transcoding, photo scaling and preview generation do; any
// handler may be NULL (a file then fails to initialize, a segment to
// transcode, a photo to be served; no previews are made).
typedef struct MVHLSMediaHandlers {
    // Fills the file's streams, tracks, picture and segment table; 0 on
    // success, -1 on failure. Should return soon after the cancel flag is set.
    int (*initialize)(MVHLSServer *server, MVHLSMediaFile *file, void *context);
    // Produces the job's segment; true when it stored the buffer
    // (MVHLSMediaFileStoreSegmentBuffer). Should stop early when
    // MVHLSTranscodeJobDeliver answers 0 or the server stops.
    bool (*transcodeSegment)(MVHLSServer *server, MVHLSTranscodeJob *job, MVHLSMediaSegment *segment,
                             void *context);
    // Trims the file's buffers after each job.
    void (*keepFit)(MVHLSServer *server, MVHLSMediaFile *file, void *context);
    // A new reference to the photo's scaled JPEG, or NULL.
    TWData *(*photoData)(MVHLSServer *server, MVHLSMediaFile *file, int *width, int *height, void *context);
    // Starts the file's preview thread (file->previewThread, holding one
    // reference to the file).
    void (*startPreviews)(MVHLSServer *server, MVHLSMediaFile *file, void *context);
} MVHLSMediaHandlers;

// Installs the handlers (copied) and their context; call while stopped.
void MVHLSServerSetMediaHandlers(MVHLSServer *server, const MVHLSMediaHandlers *handlers, void *context);
// Whether the server runs: long work checks it and ends when it goes off.
bool MVHLSServerIsRunning(MVHLSServer *server);
int MVHLSServerGetTranscodeQuality(MVHLSServer *server);
bool MVHLSServerGetEnableHardwareAcceleration(MVHLSServer *server);
bool MVHLSServerGetAlwaysTranscodeVideo(MVHLSServer *server);
void MVHLSServerGetCustomFileReferenceCallbacks(MVHLSServer *server, MVHLSServerOpenFileCallback *open,
                                                MVHLSServerCloseFileCallback *close, void **context);

// File records: one reference at creation, status 0, no selected subtitle.
int MVHLSMediaFileCreate(MVHLSMediaFile **out, TWString *path, int tag);
MVHLSMediaFile *MVHLSMediaFileRetain(MVHLSMediaFile *file);
void MVHLSMediaFileRelease(MVHLSMediaFile *file);
// Appends a segment under the segment mutex, keyed to quality 0, the file's
// audio stream and no flavour; the segment count follows.
void MVHLSMediaFileAddSegment(MVHLSMediaFile *file, double start, double duration,
                              int64_t startPresentationTime, int64_t startDecodingTime, int keyStream);
// Under the segment mutex or while nothing else can change the list.
MVHLSMediaSegment *MVHLSMediaFileGetSegment(MVHLSMediaFile *file, int n);
MVHLSMediaSegment *MVHLSMediaFileGetSegmentContainingTime(MVHLSMediaFile *file, double seconds);
MVHLSMediaSegment *MVHLSMediaSegmentCreate(double start, double duration);
// Takes over a malloc'ed MPEG-TS buffer as the segment's, under the segment
// mutex, and counts it in the file's buffered bytes.
void MVHLSMediaFileStoreSegmentBuffer(MVHLSMediaFile *file, MVHLSMediaSegment *segment, uint8_t *bytes,
                                      int length);
// Frees a segment's buffer (by number, or the segment given when the number
// is -1) and, when asked, its WebVTT texts; takes the segment mutex.
void MVHLSMediaFileFreeSegmentBuffer(MVHLSMediaFile *file, int n, MVHLSMediaSegment *segment, bool subtitles);
// Lends the segment's buffer out (under the segment mutex): it stays valid,
// even when the segment drops it, until given back with
// MVHLSMediaFileReturnSegmentBuffer (which takes the mutex). The borrower holds
// a reference to the file meanwhile.
uint8_t *MVHLSMediaFileLendSegmentBufferLocked(MVHLSMediaFile *file, MVHLSMediaSegment *segment);
void MVHLSMediaFileReturnSegmentBuffer(MVHLSMediaFile *file, uint8_t *bytes);
// Drops a buffer a segment no longer holds (under the segment mutex): freed
// now, or by its last borrower.
void _MVHLSMediaFileDropBufferLocked(MVHLSMediaFile *file, uint8_t *bytes);

// Reporting from the handlers: status 3 (told for the current file only),
// the estimated duration and segment count (current file only), progress.
void MVHLSMediaFileSetStatus(MVHLSMediaFile *file, MVHLSMediaStatus status);
void MVHLSMediaFileReportInfo(MVHLSMediaFile *file);
void MVHLSMediaFileReportPercent(MVHLSMediaFile *file, float fraction);
// Adds a preview under the preview mutex (one reference of its own).
void MVHLSMediaFileAddPreview(MVHLSMediaFile *file, MVMediaPreview *preview);

// Streams the output produced so far (`bytes`, `length` from the segment's
// first byte) to every listener that has more than `minimum` bytes of it
// outstanding. Answers how many listeners the job still has; 0 means nobody
// wants the segment any more.
int MVHLSTranscodeJobDeliver(MVHLSTranscodeJob *job, const uint8_t *bytes, int length, int minimum);

// The server's lookups and queues.
MVHLSMediaFile *MVHLSServerMediaFileForTag(MVHLSServer *server, uint32_t tag, bool lock);
MVHLSMediaFile *MVHLSServerInitializeQueueHasQueuedFileForTag(MVHLSServer *server, uint32_t tag);
void MVHLSQueueInititalize(MVHLSServer *server, MVHLSMediaFile *file);
void MVHLSQueueInitializeCancel(MVHLSServer *server, MVHLSMediaFile *file);
