// The server object: settings, hosted and current files, the initialization
// and transcode threads with their queues, and the per-file queries.
#include "media-streaming/MVHLSServer.h"

#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "media-streaming/MVHLSLanguages.h"
#include "media-streaming/MVHLSMediaFFmpeg.h"
#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

using namespace std::chrono_literals;

// ---- current file ----

MVHLSMediaFile *_MVHLSServerCopyCurrentFile(MVHLSServer *server)
{
    std::lock_guard<std::mutex> files(server->filesMutex);
    return MVHLSMediaFileRetain(server->currentFile);
}

bool _MVHLSServerIsCurrentFile(MVHLSServer *server, MVHLSMediaFile *file)
{
    std::lock_guard<std::mutex> files(server->filesMutex);
    return file && server->currentFile == file;
}

// The current file, with a reference of the caller's, when its tag matches.
static MVHLSMediaFile *copyCurrentFileWithTag(MVHLSServer *server, uint32_t tag)
{
    if (!server) return nullptr;
    MVHLSMediaFile *file = _MVHLSServerCopyCurrentFile(server);
    if (file && file->tag != tag) {
        MVHLSMediaFileRelease(file);
        return nullptr;
    }
    return file;
}

// Drops the current file (files mutex held); sets its cancel flag when asked.
static void dropCurrentFileLocked(MVHLSServer *server, bool cancel)
{
    if (!server->currentFile) return;
    if (cancel) server->currentFile->cancel = true;
    MVHLSMediaFileRelease(server->currentFile);
    server->currentFile = nullptr;
}

// ---- creation ----

MVHLSServer *MVHLSServerCreate(uint16_t port, MVHLSServerMediaReadyCallback mediaReady,
                               MVHLSServerFileInfoCallback fileInfo,
                               MVHLSServerFileStatusChangedCallback fileStatusChanged,
                               MVHLSServerInitialPreviewCallback initialPreview,
                               MVHLSServerPreviewListCallback previewList,
                               MVHLSServerPercentInitializedCallback percentInitialized, void *context)
{
    TWTimestampPrime();
    TWData *random = TWDataWithRandomBytes(16, nullptr);
    if (!random || TWDataGetLength(random) != 16) {
        TWObjectRelease(random);
        TW_LOGE(MVHLS_TAG, "MVHLSServer: no random bytes for the access token\n");
        return nullptr;
    }
    auto *server = new (std::nothrow) MVHLSServer();
    if (!server) {
        TWObjectRelease(random);
        return nullptr;
    }
    const auto *bytes = static_cast<const uint8_t *>(TWDataGetBytes(random));
    for (int i = 0; i < 16; i++)
        std::snprintf(server->token + 2 * i, 3, "%02x", bytes[i]);
    TWObjectRelease(random);
    server->port = port;
    server->mediaReady = mediaReady;
    server->fileInfo = fileInfo;
    server->fileStatusChanged = fileStatusChanged;
    server->initialPreview = initialPreview;
    server->previewList = previewList;
    server->percentInitialized = percentInitialized;
    server->context = context;
    MVHLSServerSetMediaHandlers(server, MVHLSFFmpegMediaHandlers(), nullptr);
    return server;
}

void MVHLSServerDestroy(MVHLSServer *server)
{
    if (!server) return;
    MVHLSServerStop(server);
    MVHLSServerRemoveAllMediaFiles(server);
    // Removed files' preview threads see their cancel flag and end soon.
    while (server->previewThreads.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delete server;
}

void MVHLSServerSetMediaHandlers(MVHLSServer *server, const MVHLSMediaHandlers *handlers, void *context)
{
    if (!server) return;
    server->handlers = handlers ? *handlers : MVHLSMediaHandlers{};
    server->handlersContext = context;
}

bool MVHLSServerIsRunning(MVHLSServer *server)
{
    return server && server->running;
}
uint16_t MVHLSServerGetPort(MVHLSServer *server)
{
    return server ? server->port.load() : 0;
}

// ---- initialization ----

// Whether the file is in the initialization queue (queue mutex held).
static bool isQueuedLocked(MVHLSServer *server, MVHLSMediaFile *file)
{
    for (TWList *node = server->initQueue; node; node = node->next)
        if (node->data == file) return true;
    return false;
}

static void initializeFile(MVHLSServer *server, MVHLSMediaFile *file)
{
    if (file->status == kMVHLSMediaStatusInitialized) return;
    if (file->cancel) {
        // Cancelled while queued: adding it again starts over.
        file->status = kMVHLSMediaStatusNotInitialized;
        file->cancel = false;
        return;
    }
    MVHLSMediaFileSetStatus(file, kMVHLSMediaStatusOpening);
    int result = -1;
    if (server->handlers.initialize)
        result = server->handlers.initialize(server, file, server->handlersContext);
    else
        TW_LOGE(MVHLS_TAG, "HLS Server has no media prober: cannot initialize %s\n",
                TWStringCString(file->path));
    bool cancelled = file->cancel.exchange(false);
    MVHLSMediaStatus status =
        result == 0 && !cancelled ? kMVHLSMediaStatusInitialized : kMVHLSMediaStatusNotInitialized;
    MVHLSMediaFileSetStatus(file, status);
    if ((status == kMVHLSMediaStatusInitialized || cancelled) && server->mediaReady)
        server->mediaReady(server, file->tag, file->url, file->fileType, file->mimeType, server->context);
    if (status == kMVHLSMediaStatusInitialized) MVHLSMediaFileReportInfo(file);
}

static void initThread(MVHLSServer *server)
{
    TWThreadSetName("MV HLS Init Queue");
    while (server->running) {
        MVHLSMediaFile *file = nullptr;
        {
            std::unique_lock<std::mutex> queue(server->queueMutex);
            if (!server->initQueue) {
                server->initAvailable.wait(queue, [server] { return server->initQueue || !server->running; });
                continue;
            }
            file = static_cast<MVHLSMediaFile *>(server->initQueue->data);
            std::lock_guard<std::mutex> files(server->filesMutex);
            if (server->currentFile && isQueuedLocked(server, server->currentFile))
                file = server->currentFile;
        }
        initializeFile(server, file);
        {
            std::lock_guard<std::mutex> queue(server->queueMutex);
            server->initQueue = TWListRemove(server->initQueue, file);
            TW_LOGV(MVHLS_TAG, "MVHLSQueueInitialize: de queue length: %i\n",
                    int(TWListCount(server->initQueue)));
            server->fileInitialized.notify_all();
        }
        MVHLSMediaFileRelease(file);
    }
}

void MVHLSQueueInititalize(MVHLSServer *server, MVHLSMediaFile *file)
{
    if (!server || !file || file->status == kMVHLSMediaStatusInitialized) return;
    std::lock_guard<std::mutex> queue(server->queueMutex);
    for (TWList *node = server->initQueue; node; node = node->next) {
        // The record itself: an older record of the same tag, removed while
        // queued, is only waiting to be dropped.
        if (node->data == file) {
            TW_LOGV(MVHLS_TAG,
                    "MVHLSServer: Attempting to initialize a media file that is already queued.\n");
            server->initAvailable.notify_all();
            return;
        }
    }
    file->cancel = false;
    TW_LOGV(MVHLS_TAG, "MVHLSQueueInitialize: Length: %i\n", int(TWListCount(server->initQueue)));
    server->initQueue = TWListAppend(server->initQueue, MVHLSMediaFileRetain(file), sizeof(MVHLSMediaFile));
    server->initAvailable.notify_all();
}

void MVHLSQueueInitializeCancel(MVHLSServer *server, MVHLSMediaFile *file)
{
    if (!server || !file) return;
    std::lock_guard<std::mutex> queue(server->queueMutex);
    for (TWList *node = server->initQueue; node; node = node->next) {
        auto *queued = static_cast<MVHLSMediaFile *>(node->data);
        if (queued->tag == file->tag) queued->cancel = true;
    }
}

MVHLSMediaFile *MVHLSServerInitializeQueueHasQueuedFileForTag(MVHLSServer *server, uint32_t tag)
{
    if (!server) return nullptr;
    std::lock_guard<std::mutex> queue(server->queueMutex);
    for (TWList *node = server->initQueue; node; node = node->next) {
        auto *queued = static_cast<MVHLSMediaFile *>(node->data);
        if (queued->tag == tag) return queued;
    }
    return nullptr;
}

// ---- transcoding ----

enum class Claim { kMissing, kHeld, kClaimed };

// Takes the segment for this job's variant: a buffer of the same variant is
// kept (kHeld), one of another variant dropped; waits while another
// transcode of it runs.
static Claim claimSegment(MVHLSServer *server, MVHLSTranscodeJob *job, MVHLSMediaSegment **out)
{
    MVHLSMediaFile *file = job->file;
    std::unique_lock<std::mutex> lock(file->segmentMutex);
    for (;;) {
        MVHLSMediaSegment *segment = MVHLSMediaFileGetSegment(file, job->segment);
        *out = segment;
        if (!segment) return Claim::kMissing;
        struct timeval now;
        gettimeofday(&now, nullptr);
        segment->lastUseSeconds = now.tv_sec;
        segment->lastUseMicroseconds = now.tv_usec;
        if (segment->hasBuffer) {
            if (segment->ac3 == job->ac3 && segment->audioStreamIndex == job->audioStreamIndex &&
                segment->transcodeQuality == job->transcodeQuality &&
                segment->originalSize == job->originalSize && segment->scaled == job->scaled)
                return Claim::kHeld;
            TW_LOGD(MVHLS_TAG, "Re-transcoding with AC3 passthru at %i...\n", int(job->ac3));
            file->bufferedBytes -= segment->bufferSize;
            _MVHLSMediaFileDropBufferLocked(file, segment->buffer);
            segment->buffer = nullptr;
            segment->bufferSize = 0;
            segment->hasBuffer = false;
            continue;
        }
        if (segment->busy) {
            if (!server->running) return Claim::kMissing;
            file->segmentCondition.wait_for(lock, 100ms);
            continue;
        }
        segment->busy = true;
        segment->ac3 = job->ac3;
        segment->audioStreamIndex = job->audioStreamIndex;
        segment->transcodeQuality = job->transcodeQuality;
        segment->originalSize = job->originalSize;
        segment->scaled = job->scaled;
        return Claim::kClaimed;
    }
}

static void releaseSegment(MVHLSMediaFile *file, MVHLSMediaSegment *segment)
{
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    segment->busy = false;
    if (segment->hasBuffer) segment->endCountersKnown = false;
    file->segmentCondition.notify_all();
}

void _MVHLSTranscodeJobFree(MVHLSTranscodeJob *job)
{
    TWListDestroyFull(job->listeners, [](void *listener, uint64_t) {
        _MVHLSProgressListenerFree(static_cast<MVHLSProgressListener *>(listener));
    });
    job->listeners = nullptr;
    MVHLSMediaFileRelease(job->file);
    delete job;
}

// Answers every listener of a finished job from the segment's buffer (queue
// mutex held), then frees them.
static void finishListenersLocked(MVHLSServer *server, MVHLSTranscodeJob *job)
{
    std::lock_guard<std::mutex> jobLock(job->mutex);
    // Only the part some listener has not had yet is copied out.
    int from = INT_MAX;
    for (TWList *node = job->listeners; node; node = node->next)
        from = std::min(from, static_cast<MVHLSProgressListener *>(node->data)->bytesDelivered);
    std::vector<uint8_t> rest;
    bool held = false;
    int total = 0;
    {
        std::lock_guard<std::mutex> lock(job->file->segmentMutex);
        MVHLSMediaSegment *segment = MVHLSMediaFileGetSegment(job->file, job->segment);
        if (segment && segment->hasBuffer && segment->buffer) {
            held = true;
            total = segment->bufferSize;
            from = std::clamp(from, 0, total);
            rest.assign(segment->buffer + from, segment->buffer + total);
            rest.push_back(0); // a valid address for the end call
        }
    }
    for (TWList *node = job->listeners; node; node = node->next) {
        auto *listener = static_cast<MVHLSProgressListener *>(node->data);
        if (!held) {
            MVHLSTranscodeDidProgress(server, job->file, job->segment, nullptr, 0, listener->request);
        } else {
            int delivered = std::clamp(listener->bytesDelivered, from, total);
            if (delivered < total)
                MVHLSTranscodeDidProgress(server, job->file, job->segment, rest.data() + (delivered - from),
                                          total - delivered, listener->request);
            MVHLSTranscodeDidProgress(server, job->file, job->segment, rest.data() + (total - from), 0,
                                      listener->request);
        }
        _MVHLSProgressListenerFree(listener);
    }
    TWListDestroy(job->listeners);
    job->listeners = nullptr;
}

static void transcodeThread(MVHLSServer *server)
{
    TWThreadSetName("MV HLS Transcode");
    while (server->running) {
        MVHLSTranscodeJob *job;
        {
            std::unique_lock<std::mutex> queue(server->queueMutex);
            if (!server->transcodeQueue) {
                server->transcodeAvailable.wait(
                    queue, [server] { return server->transcodeQueue || !server->running; });
                continue;
            }
            job = static_cast<MVHLSTranscodeJob *>(server->transcodeQueue->data);
        }
        MVHLSMediaSegment *segment = nullptr;
        if (claimSegment(server, job, &segment) == Claim::kClaimed) {
            bool done = false;
            if (server->handlers.transcodeSegment)
                done = server->handlers.transcodeSegment(server, job, segment, server->handlersContext);
            else
                TW_LOGE(MVHLS_TAG, "HLS Server has no segment transcoder\n");
            if (!done) MVHLSMediaFileFreeSegmentBuffer(job->file, -1, segment, false);
            releaseSegment(job->file, segment);
        }
        std::lock_guard<std::mutex> queue(server->queueMutex);
        if (!server->running) break; // Stop frees the job with its listeners
        finishListenersLocked(server, job);
        server->transcodeQueue = TWListRemove(server->transcodeQueue, job);
        if (server->handlers.keepFit) server->handlers.keepFit(server, job->file, server->handlersContext);
        _MVHLSTranscodeJobFree(job);
    }
}

int MVHLSTranscodeJobDeliver(MVHLSTranscodeJob *job, const uint8_t *bytes, int length, int minimum)
{
    if (!job) return 0;
    std::lock_guard<std::mutex> lock(job->mutex);
    MVHLSServer *server = job->file->server;
    int count = 0;
    for (TWList *node = job->listeners; node; node = node->next) {
        auto *listener = static_cast<MVHLSProgressListener *>(node->data);
        if (listener->request && listener->request->gone) continue; // its receiver left
        count++;
        int outstanding = length - listener->bytesDelivered;
        if (!bytes || outstanding <= minimum || outstanding <= 0) continue;
        MVHLSTranscodeDidProgress(server, job->file, job->segment, bytes + listener->bytesDelivered,
                                  outstanding, listener->request);
        listener->bytesDelivered = length;
    }
    return count;
}

// ---- start and stop ----

bool MVHLSServerStart(MVHLSServer *server)
{
    if (!server) return false;
    if (server->running || server->listenSet) MVHLSServerStop(server);
    TWSocketSet *set = createSocketSet();
    if (!set) {
        TW_LOGE(MVHLS_TAG, "HLS Server could not make its socket set\n");
        return false;
    }
    SocketSetSetIdentifier(set, "MVHLS");
    _MVHLSServerInstallCallbacks(set, server);
    uint16_t port = server->port;
    if (!HTTPSocketSetAddSocketToSet(set, nullptr, port, 0, kSocketTypeTCPServer, kMVHLSListenTag)) {
        TW_LOGE(MVHLS_TAG, "HLS Server could not listen on port %u\n", unsigned(port));
        SocketSetClose(set);
        return false;
    }
    if (port == 0) {
        int bound = SocketSetGetLocalPortForTag(set, kMVHLSListenTag);
        if (bound <= 0 || bound > 65535) {
            TW_LOGE(MVHLS_TAG, "HLS Server could not read its listening port\n");
            SocketSetClose(set);
            return false;
        }
        server->port = uint16_t(bound);
    }
    server->listenSet = set;
    server->running = true;
    server->transcodeThread = std::thread(transcodeThread, server);
    server->initThread = std::thread(initThread, server);
    TW_LOGI(MVHLS_TAG, "HLS Server listening on port %u\n", unsigned(server->port.load()));
    return true;
}

bool MVHLSServerStop(MVHLSServer *server)
{
    if (!server) return false;
    bool hadSet = server->listenSet != nullptr;
    server->running = false;
    if (server->listenSet) {
        SocketSetClose(server->listenSet); // no new connections from here on
        server->listenSet = nullptr;
    }
    {
        std::lock_guard<std::mutex> queue(server->queueMutex);
        server->initAvailable.notify_all();
        server->transcodeAvailable.notify_all();
        server->fileInitialized.notify_all();
    }
    // A stop from one of the server's own threads (from an owner callback)
    // lets that thread end by itself.
    for (std::thread *worker : {&server->transcodeThread, &server->initThread}) {
        if (!worker->joinable()) continue;
        if (worker->get_id() == std::this_thread::get_id())
            worker->detach();
        else
            worker->join();
    }
    // Closing the connections ends their waits and requests; nothing is
    // answered any more.
    _MVHLSServerCloseConnections(server);
    {
        std::lock_guard<std::mutex> queue(server->queueMutex);
        TWListDestroyFull(server->initQueue, [](void *file, uint64_t) {
            MVHLSMediaFileRelease(static_cast<MVHLSMediaFile *>(file));
        });
        server->initQueue = nullptr;
        TWListDestroyFull(server->transcodeQueue, [](void *job, uint64_t) {
            _MVHLSTranscodeJobFree(static_cast<MVHLSTranscodeJob *>(job));
        });
        server->transcodeQueue = nullptr;
    }
    {
        std::lock_guard<std::mutex> files(server->filesMutex);
        dropCurrentFileLocked(server, false);
    }
    return hadSet;
}

void MVHLSServerSetResourcePath(MVHLSServer *server, const char *folder)
{
    if (!server) return;
    {
        std::lock_guard<std::mutex> settings(server->settingsMutex);
        server->resourcePath = folder ? folder : "";
    }
    MVHLSServerStart(server);
}

void MVHLSServerSetCustomFileReferenceCallbacks(MVHLSServer *server, MVHLSServerOpenFileCallback open,
                                                MVHLSServerCloseFileCallback close, void *context)
{
    if (!server) return;
    server->openFile = open;
    server->closeFile = close;
    server->fileReferenceContext = context;
}

void MVHLSServerGetCustomFileReferenceCallbacks(MVHLSServer *server, MVHLSServerOpenFileCallback *open,
                                                MVHLSServerCloseFileCallback *close, void **context)
{
    if (!server) return;
    if (open) *open = server->openFile;
    if (close) *close = server->closeFile;
    if (context) *context = server->fileReferenceContext;
}

// ---- hosted files ----

MVHLSMediaFile *MVHLSServerMediaFileForTag(MVHLSServer *server, uint32_t tag, bool lock)
{
    if (!server) return nullptr;
    std::unique_lock<std::mutex> files(server->filesMutex, std::defer_lock);
    if (lock) files.lock();
    for (TWList *node = server->hostedFiles; node; node = node->next) {
        auto *file = static_cast<MVHLSMediaFile *>(node->data);
        if (file->tag == tag) return file;
    }
    return nullptr;
}

static void composeURL(MVHLSServer *server, MVHLSMediaFile *file)
{
    TWString *url;
    if (file->fileType == kMVHLSFileTypePhoto) {
        TWString *extension = MVHLSServerGetFileExtensionForPath(file->path);
        url = TWStringWithFormat("http://localhost:%u/%s/photo_%u.%s", unsigned(server->port.load()),
                                 server->token, unsigned(file->tag),
                                 extension ? TWStringCString(extension) : "");
        TWStringRelease(extension);
    } else {
        url = TWStringWithFormat("http://localhost:%u/%s/media_%u.m3u8", unsigned(server->port.load()),
                                 server->token, unsigned(file->tag));
    }
    TWStringRelease(file->url);
    file->url = url;
}

static bool hasStoppingWork(MVHLSMediaFile *file)
{
    int status = file->status;
    return status == kMVHLSMediaStatusOpening || status == kMVHLSMediaStatusProbed ||
           file->previewThreadRunning;
}

bool MVHLSServerAddMediaFile(MVHLSServer *server, TWString *path, uint32_t tag, MVHLSFileType type,
                             int audioStreamIndex)
{
    if (!server) return false;
    std::unique_lock<std::mutex> files(server->filesMutex);
    MVHLSMediaFile *found = MVHLSServerMediaFileForTag(server, tag, false);
    bool wasCurrent = found && found == server->currentFile;
    if (server->currentFile && !wasCurrent) {
        if (hasStoppingWork(server->currentFile)) server->currentFile->cancel = true;
        dropCurrentFileLocked(server, false);
    }
    if (!found) {
        MVHLSMediaFile *file = nullptr;
        if (MVHLSMediaFileCreate(&file, path, int(tag)) != 0) return false;
        file->previewsEnabled = server->previewSegmentsEnabled;
        file->server = server;
        file->ownerContext = server->context;
        file->requestedAudioStreamIndex = audioStreamIndex;
        server->hostedFiles =
            TWListAppend(server->hostedFiles, MVHLSMediaFileRetain(file), sizeof(MVHLSMediaFile));
        server->currentFile = file; // the creation reference
    } else if (found->status != kMVHLSMediaStatusNotInitialized) {
        if (!wasCurrent) server->currentFile = MVHLSMediaFileRetain(found);
        MVHLSMediaFile *file = MVHLSMediaFileRetain(found);
        files.unlock();
        if (!file->previewsComplete && server->previewSegmentsEnabled && !file->previewThreadRunning &&
            file->fileType == kMVHLSFileTypeMedia && file->videoStreamIndex >= 0 &&
            server->handlers.startPreviews) {
            file->cancel = false;
            server->handlers.startPreviews(server, file, server->handlersContext);
        }
        // A file still queued or being probed is reported ready by its
        // initialization when it ends; as the current file again it must not
        // be cancelled meanwhile.
        bool ready = file->status == kMVHLSMediaStatusInitialized;
        if (!ready) {
            // Its initialization reports what it learns when it ends, as for a
            // new file: the probe is still writing those fields now.
            file->cancel = false;
            MVHLSQueueInititalize(server, file);
            MVHLSMediaFileRelease(file);
            return true;
        }
        if (server->mediaReady)
            server->mediaReady(server, tag, file->url, file->fileType, file->mimeType, server->context);
        if (server->fileInfo)
            server->fileInfo(server, tag, file->path, file->fileType, file->mimeType, file->duration,
                             file->segmentCount, server->context);
        if (server->initialPreview)
            server->initialPreview(server, tag, file->path, MVHLSServerGetPreviewForFile(server, tag),
                                   server->context);
        if (server->fileStatusChanged)
            server->fileStatusChanged(server, tag, file->path, file->status, server->context);
        if (server->previewList) server->previewList(server, tag, file->path, server->context);
        if (server->percentInitialized)
            server->percentInitialized(server, tag, file->path, 0.0f, server->context);
        MVHLSMediaFileRelease(file);
        return true;
    } else if (!wasCurrent) {
        server->currentFile = MVHLSMediaFileRetain(found);
    }
    MVHLSMediaFile *current = server->currentFile;
    if (!wasCurrent || current->status == kMVHLSMediaStatusNotInitialized) {
        current->fileType = type;
        if (type == kMVHLSFileTypePhoto) {
            TWStringRelease(current->mimeType);
            current->mimeType = TWSTR("image/jpeg");
        }
        if (server->mediaReady) composeURL(server, current);
    }
    MVHLSMediaFileRetain(current);
    files.unlock();
    MVHLSQueueInititalize(server, current);
    MVHLSMediaFileRelease(current);
    return true;
}

bool MVHLSServerRemoveMediaFile(MVHLSServer *server, uint32_t tag)
{
    if (!server) return false;
    MVHLSMediaFile *removed = nullptr;
    {
        std::lock_guard<std::mutex> files(server->filesMutex);
        if (server->currentFile && server->currentFile->tag == tag) dropCurrentFileLocked(server, true);
        removed = MVHLSServerMediaFileForTag(server, tag, false);
        if (removed) server->hostedFiles = TWListRemove(server->hostedFiles, removed);
    }
    if (removed) {
        MVHLSQueueInitializeCancel(server, removed);
        MVHLSMediaFileRelease(removed);
    }
    return true;
}

void MVHLSServerRemoveAllMediaFiles(MVHLSServer *server)
{
    if (!server) return;
    TWList *removed;
    {
        std::lock_guard<std::mutex> files(server->filesMutex);
        dropCurrentFileLocked(server, true);
        removed = server->hostedFiles;
        server->hostedFiles = nullptr;
    }
    for (TWList *node = removed; node; node = node->next) {
        auto *file = static_cast<MVHLSMediaFile *>(node->data);
        file->cancel = true;
        MVHLSQueueInitializeCancel(server, file);
        MVHLSMediaFileRelease(file);
    }
    TWListDestroy(removed);
}

// ---- settings ----

void MVHLSServerSetTranscodeQuality(MVHLSServer *server, int quality)
{
    if (server) server->transcodeQuality = quality;
}
int MVHLSServerGetTranscodeQuality(MVHLSServer *server)
{
    return server ? server->transcodeQuality.load() : 0;
}

void MVHLSServerSetMaxResolution(MVHLSServer *server, int width, int height)
{
    if (!server) return;
    std::lock_guard<std::mutex> settings(server->settingsMutex);
    if (server->maxWidth == width && server->maxHeight == height) return;
    server->maxWidth = width;
    server->maxHeight = height;
    TW_LOGI(MVHLS_TAG, "MVMediaCapture: Set max resolution {%i, %i}\n", width, height);
}

void MVHLSServerSetPreviewSegmentsEnabled(MVHLSServer *server, uint8_t enabled)
{
    if (server) server->previewSegmentsEnabled = enabled != 0;
}
void MVHLSServerSetEnableHardwareAcceleration(MVHLSServer *server, uint8_t enabled)
{
    if (server) server->hardwareAcceleration = enabled != 0;
}
bool MVHLSServerGetEnableHardwareAcceleration(MVHLSServer *server)
{
    return server && server->hardwareAcceleration;
}
void MVHLSServerSetSubtitleMode(MVHLSServer *server, int mode)
{
    if (server) server->subtitleMode = mode;
}
int MVHLSServerGetSubtitleMode(MVHLSServer *server)
{
    return server ? server->subtitleMode.load() : 0;
}

void MVHLSServerSetSubtitleLanguage(MVHLSServer *server, const char *code)
{
    if (!server || !code) return;
    std::lock_guard<std::mutex> settings(server->settingsMutex);
    std::snprintf(server->subtitleLanguage, sizeof(server->subtitleLanguage), "%s", code);
}

const char *MVHLSServerGetSubtitleLanguage(MVHLSServer *server)
{
    if (!server) return nullptr;
    MVHLSMediaFile *file = _MVHLSServerCopyCurrentFile(server);
    const char *name = nullptr;
    if (file) {
        int selected = file->selectedSubtitleIndex;
        if (selected >= 0 && selected < file->subtitleTrackCount)
            name = MVHLSServerGetc639EnglishNameForCode(TWStringCString(file->subtitleLanguage[selected]));
        MVHLSMediaFileRelease(file);
    }
    return name ? name : server->subtitleLanguage;
}

void MVHLSServerSetInitialPosition(MVHLSServer *server, double seconds)
{
    if (server) server->initialPosition = seconds;
}
void MVHLSServerSet4KMode(MVHLSServer *server, int mode)
{
    if (server) server->fourKMode = mode;
}
int MVHLSServerGet4KMode(MVHLSServer *server)
{
    return server ? server->fourKMode.load() : 0;
}

void MVHLSServerSetAlwaysTranscodeVideo(MVHLSServer *server, uint8_t always)
{
    if (!server) return;
    server->alwaysTranscodeVideo = always != 0;
    MVHLSMediaFile *file = _MVHLSServerCopyCurrentFile(server);
    if (file) {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        file->videoNeedsTranscoding = always != 0;
    }
    MVHLSMediaFileRelease(file);
}
bool MVHLSServerGetAlwaysTranscodeVideo(MVHLSServer *server)
{
    return server && server->alwaysTranscodeVideo;
}

void MVHLSServerSetCastOriginHostFragment(MVHLSServer *server, const char *fragment)
{
    if (!server) return;
    std::lock_guard<std::mutex> settings(server->settingsMutex);
    server->castOriginFragment = fragment ? fragment : "";
}

// ---- per-file queries ----

MVHLSMediaStatus MVHLSServerGetStatusForFile(MVHLSServer *server, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    int status = file && file->fileType == kMVHLSFileTypeMedia ? file->status.load() : 0;
    MVHLSMediaFileRelease(file);
    return status;
}

MVMediaPreview *MVHLSServerGetPreviewForFile(MVHLSServer *server, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    if (!file) return nullptr;
    MVMediaPreview *chosen = nullptr;
    {
        std::lock_guard<std::mutex> lock(file->previewMutex);
        for (TWList *node = file->previews; node && !chosen; node = node->next) {
            auto *preview = static_cast<MVMediaPreview *>(node->data);
            if (MVMediaPreviewIsValidInitialPreview(preview->index, file->segmentCount, preview->brightness))
                chosen = preview;
        }
        if (!chosen && file->previews) chosen = static_cast<MVMediaPreview *>(file->previews->data);
    }
    MVHLSMediaFileRelease(file);
    return chosen;
}

TWList *MVHLSServerGetPreviewListForFile(MVHLSServer *server, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    TWList *list = nullptr;
    if (file && file->fileType == kMVHLSFileTypeMedia) {
        std::lock_guard<std::mutex> lock(file->previewMutex);
        list = file->previews;
    }
    MVHLSMediaFileRelease(file);
    return list;
}

TWArray *MVHLSServerGetSubtitleLanguagesForFile(MVHLSServer *server, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    if (!file) return nullptr;
    TWArray *array = nullptr;
    if (file->fileType == kMVHLSFileTypeMedia && file->subtitleTrackCount > 0) {
        array = TWArrayWithCapacity(uint32_t(file->subtitleTrackCount));
        for (int i = 0; i < file->subtitleTrackCount && i < kMVHLSMaxSubtitleTracks; i++) {
            TWDictionary *track = TWDictionaryWithCapacity(5);
            if (file->subtitlePath[i])
                TWDictionarySetObjectForKey(track, file->subtitlePath[i], TWSTR("file_path"));
            TWNumber *index = TWNumberWithSInt32Value(i);
            TWNumber *stream = TWNumberWithSInt32Value(file->subtitleStreamIndex[i]);
            TWNumber *supported = TWNumberWithBoolValue(file->subtitleSupported[i]);
            TWDictionarySetObjectForKey(track, index, TWSTR("sub_index"));
            TWDictionarySetObjectForKey(track, stream, TWSTR("stream_index"));
            TWDictionarySetObjectForKey(track, supported, TWSTR("supported_format"));
            TWObjectRelease(index);
            TWObjectRelease(stream);
            TWObjectRelease(supported);
            if (file->subtitleName[i])
                TWDictionarySetObjectForKey(track, file->subtitleName[i], TWSTR("lang_name"));
            TWArrayAddObject(array, track);
            TWObjectRelease(track);
        }
    }
    MVHLSMediaFileRelease(file);
    return array;
}

TWArray *MVHLSServerGetAudioTracksForFile(MVHLSServer *server, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    TWArray *tracks = file && file->fileType == kMVHLSFileTypeMedia ? file->audioTracks : nullptr;
    MVHLSMediaFileRelease(file);
    return tracks;
}

int MVHLSServerGetAudioTrackIndexForFile(MVHLSServer *server, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    int index = file && file->fileType == kMVHLSFileTypeMedia ? file->audioStreamIndex : -1;
    MVHLSMediaFileRelease(file);
    return index;
}

// Whether one of the file's audio tracks has this stream index.
static bool hasAudioStream(MVHLSMediaFile *file, int streamIndex)
{
    for (uint32_t i = 0; i < TWArrayCount(file->audioTracks); i++) {
        TWObject *track = TWArrayObjectAtIndex(file->audioTracks, i);
        if (TWObjectGetType(track) != kTWObjectTypeDictionary) continue;
        TWObject *stream = TWDictionaryObjectForCKey(track, "stream_idx");
        if (stream && TWNumberSInt32Value(stream) == streamIndex) return true;
    }
    return false;
}

void MVHLSServerSetAudioTrackIndexForFile(MVHLSServer *server, int streamIndex, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    if (!file) return;
    if (file->fileType == kMVHLSFileTypeMedia) {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        if (streamIndex == -1 || hasAudioStream(file, streamIndex)) {
            file->requestedAudioStreamIndex = streamIndex;
            file->audioStreamIndex = streamIndex;
        } else {
            TW_LOGW(MVHLS_TAG, "MVHLSServer: no audio track with stream index %i\n", streamIndex);
        }
    }
    MVHLSMediaFileRelease(file);
}

void MVHLSServerSetSubtitleIndexForFile(MVHLSServer *server, uint32_t tag, int index)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    if (!file) return;
    if (file->fileType == kMVHLSFileTypeMedia) {
        if (index == -1 || (index >= 0 && index < file->subtitleTrackCount))
            file->selectedSubtitleIndex = index;
        else
            TW_LOGW(MVHLS_TAG, "MVHLSServer: no subtitle track %i\n", index);
    }
    MVHLSMediaFileRelease(file);
}

TWData *MVHLSServerGetPhotoDataForFile(MVHLSServer *server, uint32_t tag)
{
    MVHLSMediaFile *file = copyCurrentFileWithTag(server, tag);
    TWData *data = nullptr;
    if (file && file->fileType == kMVHLSFileTypePhoto) {
        bool cached;
        {
            std::lock_guard<std::mutex> lock(file->segmentMutex);
            cached = file->photoData != nullptr;
        }
        // Made outside the lock; a handler may keep it in the file itself.
        TWData *made = nullptr;
        if (!cached && server->handlers.photoData) {
            int width = 0, height = 0;
            made = server->handlers.photoData(server, file, &width, &height, server->handlersContext);
        }
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        if (!file->photoData)
            file->photoData = made;
        else
            TWObjectRelease(made);
        data = file->photoData;
    }
    MVHLSMediaFileRelease(file);
    return data;
}

// ---- path helpers ----

// The upper-cased extension of the path's last component ("" without one).
static std::string lastExtension(const char *path)
{
    if (!path) return "";
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char *dot = std::strrchr(name, '.');
    if (!dot) return "";
    std::string extension(dot + 1);
    for (char &c : extension)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return extension;
}

MVHLSFileType MVHLSServerFileTypeForFile(const char *path)
{
    std::string e = lastExtension(path);
    for (const char *photo : {"TIF", "TIFF", "GIF", "JPEG", "JPG", "JIF", "PNG"})
        if (e == photo) return kMVHLSFileTypePhoto;
    return kMVHLSFileTypeMedia;
}

TWString *MVHLSMediaFileMimeTypeForFile(const char *path)
{
    std::string e = lastExtension(path);
    if (e == "TIF" || e == "TIFF") return TWSTR("image/tiff");
    if (e == "GIF") return TWSTR("image/gif");
    if (e == "JPEG" || e == "JPG" || e == "JIF") return TWSTR("image/jpeg");
    if (e == "PNG") return TWSTR("image/png");
    return TWSTR("application/x-mpegURL");
}

TWString *MVHLSServerGetFileExtensionForPath(TWString *path)
{
    const char *text = TWStringCString(path);
    if (!text || TWStringGetLength(path) < 2) return nullptr;
    const char *dot = std::strrchr(text, '.');
    return TWStringWithCString(dot ? dot + 1 : "", 0);
}
