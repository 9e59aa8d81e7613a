// The server record and the pieces shared by its files (object and queues,
// HTTP face, playlists). Not part of the public interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "media-streaming/MVHLSMediaFile.h"
#include "media-streaming/MVHLSRequestPath.h"
#include "media-streaming/MVHLSServer.h"
#include "socket-set/TWSocketSetHTTP.h"

#define MVHLS_TAG "MVHLS"

enum : int {
    kMVHLSListenTag = 3,
    kMVHLSFirstConnectionTag = 16,
    // Back-pressure: a piece waits while the send buffer is within this of
    // full, and goes once this much beyond it is free.
    kMVHLSSendPauseMargin = 32768,
    kMVHLSSendResumeMargin = 1048576,
    // Larger pieces are sent in parts of this size, so that each fits.
    kMVHLSSendPiece = 262144,
};

struct MVHLSRequestRecord {
    TWSocketSet *set;
    int tag;
    int bytesDelivered;
    int rangeMarker; // 0: a Range header is not honoured, every answer starts at byte 0
    int trackIndex;  // -1: MPEG-TS segment; else the WebVTT track
    bool chunking;   // the chunked answer has started
    bool gone;       // the connection went while the answer was being sent
};

struct MVHLSServer {
    std::atomic<uint16_t> port{0};
    TWSocketSet *listenSet = nullptr;
    std::atomic<bool> running{false};
    std::thread transcodeThread;
    std::thread initThread;

    std::mutex queueMutex;
    std::condition_variable initAvailable;
    std::condition_variable transcodeAvailable;
    std::condition_variable fileInitialized;
    TWList *initQueue = nullptr;      // of MVHLSMediaFile, one reference each
    TWList *transcodeQueue = nullptr; // of MVHLSTranscodeJob

    // Preview threads still running for this server's files (they read it
    // until they end, also after their file was removed): Destroy waits.
    std::atomic<int> previewThreads{0};

    std::mutex filesMutex;
    MVHLSMediaFile *currentFile = nullptr; // one reference
    TWList *hostedFiles = nullptr;         // of MVHLSMediaFile, one reference each

    MVHLSServerMediaReadyCallback mediaReady = nullptr;
    MVHLSServerFileInfoCallback fileInfo = nullptr;
    MVHLSServerFileStatusChangedCallback fileStatusChanged = nullptr;
    MVHLSServerInitialPreviewCallback initialPreview = nullptr;
    MVHLSServerPreviewListCallback previewList = nullptr;
    MVHLSServerPercentInitializedCallback percentInitialized = nullptr;
    void *context = nullptr;

    MVHLSServerOpenFileCallback openFile = nullptr;
    MVHLSServerCloseFileCallback closeFile = nullptr;
    void *fileReferenceContext = nullptr;

    MVHLSMediaHandlers handlers{};
    void *handlersContext = nullptr;

    std::atomic<double> initialPosition{0.0};
    std::atomic<bool> previewSegmentsEnabled{false};
    std::atomic<bool> alwaysTranscodeVideo{false};
    std::atomic<bool> hardwareAcceleration{false};
    std::atomic<int> transcodeQuality{4};
    std::atomic<int> fourKMode{1};
    std::atomic<int> subtitleMode{0};
    std::mutex settingsMutex;
    int maxWidth = -1, maxHeight = -1;
    char subtitleLanguage[64] = "en";
    std::string castOriginFragment = "gstatic.com";
    std::string resourcePath;

    char token[kMVHLSAccessTokenLength + 1] = {};

    // Disconnect callbacks running for this server's connections (guarded by
    // the process-wide connection registry's mutex).
    int callbacksActive = 0;
};

// The current file with a reference of the caller's own, or NULL.
MVHLSMediaFile *_MVHLSServerCopyCurrentFile(MVHLSServer *server);
// Whether the file is the current one.
bool _MVHLSServerIsCurrentFile(MVHLSServer *server, MVHLSMediaFile *file);

// HTTP face.
void _MVHLSServerInstallCallbacks(TWSocketSet *set, MVHLSServer *server);
void _MVHLSServerCloseConnections(MVHLSServer *server);
// Frees a job with its listeners (unanswered) and its file reference.
void _MVHLSTranscodeJobFree(MVHLSTranscodeJob *job);
// Frees a listener and its request record without answering.
void _MVHLSProgressListenerFree(MVHLSProgressListener *listener);

// Queues a request for a segment variant (or answers it from a held buffer).
void MVHLSQueueTranscode(MVHLSServer *server, MVHLSMediaFile *file, int segment, bool ac3,
                         MVHLSRequestRecord *request, bool originalSize, bool scaled);
// The progress function of every listener: bytes NULL is a failure, length 0
// the end of the segment, anything else more data.
void MVHLSTranscodeDidProgress(MVHLSServer *server, MVHLSMediaFile *file, int segment, const uint8_t *bytes,
                               int length, MVHLSRequestRecord *request);
