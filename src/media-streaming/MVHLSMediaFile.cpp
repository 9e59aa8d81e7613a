// Hosted-file records: creation, references, the segment list and the
// reports made while a file is initialized.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

int MVHLSMediaFileCreate(MVHLSMediaFile **out, TWString *path, int tag)
{
    if (!out) return -1;
    auto *file = new (std::nothrow) MVHLSMediaFile();
    *out = file;
    if (!file) return -1;
    file->path = TWStringRetain(path);
    file->tag = uint32_t(tag);
    file->mimeType = MVHLSMediaFileMimeTypeForFile(TWStringCString(path));
    file->status = kMVHLSMediaStatusAdded;
    file->cancel = false;
    file->audioStreamIndex = file->ac3StreamIndex = file->videoStreamIndex = -1;
    file->requestedAudioStreamIndex = -1;
    file->selectedSubtitleIndex = -1;
    file->previewsComplete = false;
    file->previewThreadRunning = false;
    file->referenceCount = 1;
    return 0;
}

MVHLSMediaFile *MVHLSMediaFileRetain(MVHLSMediaFile *file)
{
    if (file) file->referenceCount.fetch_add(1, std::memory_order_relaxed);
    return file;
}

void _MVHLSMediaFileDropBufferLocked(MVHLSMediaFile *file, uint8_t *bytes)
{
    auto loan = file->bufferLoans.find(bytes);
    if (loan != file->bufferLoans.end())
        loan->second.dropped = true;
    else
        std::free(bytes);
}

uint8_t *MVHLSMediaFileLendSegmentBufferLocked(MVHLSMediaFile *file, MVHLSMediaSegment *segment)
{
    if (!segment->buffer) return nullptr;
    file->bufferLoans[segment->buffer].borrowers++;
    return segment->buffer;
}

void MVHLSMediaFileReturnSegmentBuffer(MVHLSMediaFile *file, uint8_t *bytes)
{
    if (!bytes) return;
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    auto loan = file->bufferLoans.find(bytes);
    if (loan == file->bufferLoans.end() || --loan->second.borrowers > 0) return;
    if (loan->second.dropped) std::free(bytes);
    file->bufferLoans.erase(loan);
}

static void freeSegmentBufferLocked(MVHLSMediaFile *file, MVHLSMediaSegment *segment, bool subtitles)
{
    if (segment->hasBuffer || segment->buffer) {
        file->bufferedBytes -= segment->bufferSize;
        _MVHLSMediaFileDropBufferLocked(file, segment->buffer);
        segment->buffer = nullptr;
        segment->bufferSize = 0;
        segment->hasBuffer = false;
        segment->endCountersKnown = true;
    }
    if (!subtitles) return;
    for (int i = 0; i < kMVHLSMaxSubtitleTracks; i++) {
        std::free(segment->subtitleText[i]);
        segment->subtitleText[i] = nullptr;
        segment->subtitleTextSize[i] = 0;
    }
}

void MVHLSMediaFileRelease(MVHLSMediaFile *file)
{
    if (!file) return;
    if (file->referenceCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    TW_LOGD(MVHLS_TAG, "Freeing media file %i permanently\n", int(file->tag));
    if (file->previewThread.joinable()) {
        if (file->previewThread.get_id() == std::this_thread::get_id())
            file->previewThread.detach();
        else
            file->previewThread.join();
    }
    for (MVHLSMediaSegment *segment = file->segments; segment;) {
        MVHLSMediaSegment *next = segment->next;
        freeSegmentBufferLocked(file, segment, true);
        std::free(segment);
        segment = next;
    }
    for (int i = 0; i < kMVHLSMaxSubtitleTracks; i++) {
        TWStringRelease(file->subtitleLanguage[i]);
        TWStringRelease(file->subtitleName[i]);
        TWStringRelease(file->subtitlePath[i]);
    }
    TWStringRelease(file->path);
    TWStringRelease(file->mimeType);
    TWObjectRelease(file->photoData);
    TWStringRelease(file->url);
    TWObjectRelease(file->audioTracks);
    {
        std::lock_guard<std::mutex> previews(file->previewMutex);
        TWListDestroyFull(file->previews, MVMediaPreviewTWListDestroyFunction);
        file->previews = nullptr;
    }
    delete file;
}

MVHLSMediaSegment *MVHLSMediaSegmentCreate(double start, double duration)
{
    auto *segment = static_cast<MVHLSMediaSegment *>(std::calloc(1, sizeof(MVHLSMediaSegment)));
    if (!segment) return nullptr;
    segment->start = start;
    segment->duration = duration;
    segment->keyStream = -1;
    segment->audioStreamIndex = -1;
    return segment;
}

void MVHLSMediaFileAddSegment(MVHLSMediaFile *file, double start, double duration,
                              int64_t startPresentationTime, int64_t startDecodingTime, int keyStream)
{
    if (!file) return;
    MVHLSMediaSegment *segment = MVHLSMediaSegmentCreate(start, duration);
    if (!segment) return;
    segment->startPresentationTime = startPresentationTime;
    segment->startDecodingTime = startDecodingTime;
    segment->keyStream = keyStream;
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    segment->audioStreamIndex = file->audioStreamIndex;
    MVHLSMediaSegment **link = &file->segments;
    MVHLSMediaSegment *last = nullptr;
    while (*link) {
        last = *link;
        link = &(*link)->next;
    }
    segment->previous = last;
    *link = segment;
    file->segmentCount++;
}

MVHLSMediaSegment *MVHLSMediaFileGetSegment(MVHLSMediaFile *file, int n)
{
    if (!file || n < 0) return nullptr;
    MVHLSMediaSegment *segment = file->segments;
    for (int i = 0; segment && i < n; i++)
        segment = segment->next;
    return segment;
}

MVHLSMediaSegment *MVHLSMediaFileGetSegmentContainingTime(MVHLSMediaFile *file, double seconds)
{
    if (!file) return nullptr;
    for (MVHLSMediaSegment *segment = file->segments; segment; segment = segment->next)
        if (segment->start <= seconds && seconds <= segment->start + segment->duration) return segment;
    return nullptr;
}

void MVHLSMediaFileStoreSegmentBuffer(MVHLSMediaFile *file, MVHLSMediaSegment *segment, uint8_t *bytes,
                                      int length)
{
    if (!file || !segment) {
        std::free(bytes);
        return;
    }
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    freeSegmentBufferLocked(file, segment, false);
    if (!bytes || length < 1) {
        std::free(bytes);
        return;
    }
    segment->buffer = bytes;
    segment->bufferSize = length;
    segment->hasBuffer = true;
    file->bufferedBytes += length;
}

void MVHLSMediaFileFreeSegmentBuffer(MVHLSMediaFile *file, int n, MVHLSMediaSegment *segment, bool subtitles)
{
    if (!file) return;
    std::lock_guard<std::mutex> lock(file->segmentMutex);
    if (n >= 0) segment = MVHLSMediaFileGetSegment(file, n);
    if (segment) freeSegmentBufferLocked(file, segment, subtitles);
}

void MVHLSMediaFileSetStatus(MVHLSMediaFile *file, MVHLSMediaStatus status)
{
    if (!file) return;
    file->status = status;
    MVHLSServer *server = file->server;
    if (!server || !server->fileStatusChanged) return;
    if (status == kMVHLSMediaStatusProbed && !_MVHLSServerIsCurrentFile(server, file)) return;
    server->fileStatusChanged(server, file->tag, file->path, status, server->context);
}

void MVHLSMediaFileReportInfo(MVHLSMediaFile *file)
{
    if (!file || !file->server) return;
    MVHLSServer *server = file->server;
    if (!server->fileInfo || !_MVHLSServerIsCurrentFile(server, file)) return;
    server->fileInfo(server, file->tag, file->path, file->fileType, file->mimeType, file->duration,
                     file->segmentCount, server->context);
}

void MVHLSMediaFileReportPercent(MVHLSMediaFile *file, float fraction)
{
    if (!file || !file->server) return;
    MVHLSServer *server = file->server;
    if (server->percentInitialized)
        server->percentInitialized(server, file->tag, file->path, fraction, server->context);
}

void MVHLSMediaFileAddPreview(MVHLSMediaFile *file, MVMediaPreview *preview)
{
    if (!file || !preview) return;
    std::lock_guard<std::mutex> lock(file->previewMutex);
    file->previews = TWListAppendPreview(file->previews, preview);
}
