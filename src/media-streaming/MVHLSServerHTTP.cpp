// The HTTP face of the server: connections, the request handler with its URL
// grammar, queueing segment requests onto transcode jobs, and streaming a
// segment as a chunked answer with back-pressure on the connection's send
// buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media-streaming/MVHLSServerInternal.h"
#include "twfoundation/twfoundation.h"

using namespace std::chrono_literals;

namespace {

std::atomic<unsigned> g_nextConnectionTag{kMVHLSFirstConnectionTag};

int nextConnectionTag()
{
    unsigned tag = g_nextConnectionTag.fetch_add(1);
    return int(kMVHLSFirstConnectionTag + tag % unsigned(INT_MAX - kMVHLSFirstConnectionTag));
}

void send404(TWSocketSet *set, int tag)
{
    HTTPSocketSetSendResponseWithProtocol(set, "HTTP/1.1", 404, "OK", nullptr, nullptr, 0, tag);
}

// The two headers of every answer other than a 404.
struct AnswerHeaders {
    char *names[2];
    char *values[2];
    MVEPHTTPHeaders headers;
    explicit AnswerHeaders(const char *contentType)
        : names{const_cast<char *>("Access-Control-Allow-Origin"), const_cast<char *>("Content-Type")},
          values{const_cast<char *>("*"), const_cast<char *>(contentType)}, headers{names, values, 2}
    {
    }
};

void send200(TWSocketSet *set, int tag, const char *contentType, const void *body, size_t length)
{
    AnswerHeaders h(contentType);
    HTTPSocketSetSendResponseWithProtocol(set, "HTTP/1.1", 200, "OK", &h.headers, body, length, tag);
}

// Whether the peer of the connection is still there: the set runs and the
// socket has not been hung up.
bool connectionAlive(TWSocketSet *set, int tag)
{
    if (!SocketSetIsValid(set)) return false;
    int fd = SocketSetGetFileDescriptorForTag(set, tag);
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    return true;
}

MVHLSRequestRecord *newRequest(TWSocketSet *set, int tag, int trackIndex)
{
    auto *request = new MVHLSRequestRecord();
    request->set = set;
    request->tag = tag;
    request->trackIndex = trackIndex;
    return request;
}

// The connection is closed after what is queued has gone out.
void closeAfterSend(TWSocketSet *set, int tag)
{
    SocketSetDisconnectTagAfterSend(set, tag);
    if (TWSocketSetGetSendBufferSizeForTag(set, tag) == 0) SocketSetShutdown(set, tag);
}

// Waits while the send buffer has no room for `length` more bytes; ends
// when the server stops or the connection goes.
void waitForRoom(MVHLSServer *server, MVHLSMediaFile *file, MVHLSRequestRecord *request, int length)
{
    uint64_t most = SocketSetGetOutboundBufferMaxBufferSize();
    uint64_t queued = TWSocketSetGetSendBufferSizeForTag(request->set, request->tag);
    if (file) {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        file->sendBufferFillSum += float(double(queued) / double(most));
        file->sendBufferFillSamples++;
        float mean = file->sendBufferFillSum / float(file->sendBufferFillSamples);
        if (mean > 0.5f)
            TW_LOGV(MVHLS_TAG, "MVHLSServer: average outbound buffer filled: %f\n", double(mean));
    }
    if (queued + uint64_t(length) + kMVHLSSendPauseMargin < most) return;
    while (server->running && connectionAlive(request->set, request->tag)) {
        std::this_thread::sleep_for(1ms);
        queued = TWSocketSetGetSendBufferSizeForTag(request->set, request->tag);
        if (queued + uint64_t(length) + kMVHLSSendResumeMargin < most) break;
    }
}

} // namespace

void _MVHLSProgressListenerFree(MVHLSProgressListener *listener)
{
    if (!listener) return;
    delete listener->request;
    delete listener;
}

// ---- answering a request ----

void MVHLSTranscodeDidProgress(MVHLSServer *server, MVHLSMediaFile *file, int segment, const uint8_t *bytes,
                               int length, MVHLSRequestRecord *request)
{
    if (!request) return;
    TWSocketSet *set = request->set;
    int tag = request->tag;
    if (request->trackIndex >= 0) {
        // WebVTT: only the end answers, with the track's text.
        if (!bytes) {
            TW_LOGD(MVHLS_TAG, "Sending 404\n");
            send404(set, tag);
        } else if (length == 0) {
            std::string text;
            {
                std::lock_guard<std::mutex> lock(file->segmentMutex);
                MVHLSMediaSegment *s = MVHLSMediaFileGetSegment(file, segment);
                int track = request->trackIndex;
                if (s && track < kMVHLSMaxSubtitleTracks && s->subtitleText[track])
                    text.assign(s->subtitleText[track], size_t(s->subtitleTextSize[track]));
            }
            send200(set, tag, "text/vtt", text.data(), text.size());
        }
        return;
    }
    if (!bytes) {
        if (request->chunking) {
            // A status line cannot follow the chunks: the connection ends
            // without the last chunk, which tells the receiver it failed.
            TW_LOGW(MVHLS_TAG, "Segment %i failed after its answer started: closing the connection\n",
                    segment);
            closeAfterSend(set, tag);
        } else {
            TW_LOGD(MVHLS_TAG, "Sending 404\n");
            send404(set, tag);
        }
        return;
    }
    AnswerHeaders h("video/MP2T");
    if (length == 0) {
        TW_LOGD(MVHLS_TAG, "HLS Server Done Transcoding, sending end chunk segment %i\n", segment);
        if (!request->chunking)
            HTTPSocketSetStartChunkedResponseWithProtocol(set, "HTTP/1.1", 200, "OK", &h.headers, nullptr, 0,
                                                          tag);
        request->chunking = true;
        HTTPSocketSetEndChunkedResponse(set, nullptr, 0, tag);
        closeAfterSend(set, tag);
        return;
    }
    for (int offset = 0; offset < length && server->running;) {
        int piece = std::min(length - offset, int(kMVHLSSendPiece));
        waitForRoom(server, file, request, piece);
        if (!connectionAlive(set, tag)) {
            request->gone = true;
            return;
        }
        if (!request->chunking)
            HTTPSocketSetStartChunkedResponseWithProtocol(set, "HTTP/1.1", 200, "OK", &h.headers,
                                                          bytes + offset, size_t(piece), tag);
        else
            HTTPSocketSetSendChunkInResponse(set, bytes + offset, size_t(piece), tag);
        request->chunking = true;
        request->bytesDelivered += piece;
        offset += piece;
    }
}

static bool sameVariant(const MVHLSTranscodeJob *job, MVHLSMediaFile *file, int segment, bool ac3, int audio,
                        int quality, bool originalSize, bool scaled)
{
    return job->file == file && job->segment == segment && job->ac3 == ac3 &&
           job->audioStreamIndex == audio && job->transcodeQuality == quality &&
           job->originalSize == originalSize && job->scaled == scaled;
}

void MVHLSQueueTranscode(MVHLSServer *server, MVHLSMediaFile *file, int segment, bool ac3,
                         MVHLSRequestRecord *request, bool originalSize, bool scaled)
{
    auto *listener = new MVHLSProgressListener{0, request};
    std::vector<uint8_t> held;
    uint8_t *lent = nullptr;
    int lentSize = 0;
    {
        std::unique_lock<std::mutex> queue(server->queueMutex);
        if (!server->running) {
            _MVHLSProgressListenerFree(listener); // stopping: no answer
            return;
        }
        int audio, quality = server->transcodeQuality;
        {
            std::lock_guard<std::mutex> lock(file->segmentMutex);
            audio = file->audioStreamIndex;
            MVHLSMediaSegment *s = MVHLSMediaFileGetSegment(file, segment);
            if (!s) {
                queue.unlock();
                TW_LOGD(MVHLS_TAG, "Segment %i is beyond the table\n", segment);
                send404(request->set, request->tag);
                _MVHLSProgressListenerFree(listener);
                return;
            }
            if (s->hasBuffer && s->buffer && s->ac3 == ac3 && s->audioStreamIndex == audio &&
                s->transcodeQuality == quality && s->originalSize == originalSize && s->scaled == scaled) {
                queue.unlock();
                if (request->trackIndex >= 0) goto answerAtOnce; // WebVTT: the text only
                uint64_t queued = TWSocketSetGetSendBufferSizeForTag(request->set, request->tag);
                if (queued + uint64_t(s->bufferSize) + kMVHLSSendPauseMargin <
                    SocketSetGetOutboundBufferMaxBufferSize()) {
                    // It fits the send buffer now: written straight from the
                    // held buffer, lent out so that it outlives a drop while
                    // the write runs outside the lock.
                    lent = MVHLSMediaFileLendSegmentBufferLocked(file, s);
                    lentSize = s->bufferSize;
                    goto answerFromLoan;
                }
                held.assign(s->buffer, s->buffer + s->bufferSize);
                goto answerAtOnce;
            }
        }
        for (TWList *node = server->transcodeQueue; node; node = node->next) {
            auto *job = static_cast<MVHLSTranscodeJob *>(node->data);
            if (!sameVariant(job, file, segment, ac3, audio, quality, originalSize, scaled)) continue;
            std::lock_guard<std::mutex> jobLock(job->mutex);
            job->listeners = TWListAppend(job->listeners, listener, sizeof(*listener));
            return;
        }
        auto *job = new MVHLSTranscodeJob();
        job->file = MVHLSMediaFileRetain(file);
        job->segment = segment;
        job->audioStreamIndex = audio;
        job->transcodeQuality = quality;
        job->ac3 = ac3;
        job->originalSize = originalSize;
        job->scaled = scaled;
        job->listeners = TWListAppend(nullptr, listener, sizeof(*listener));
        server->transcodeQueue = TWListPrepend(server->transcodeQueue, job, sizeof(*job));
        server->transcodeAvailable.notify_all();
        return;
    }
answerFromLoan:
    if (lent) {
        // On the request's own thread, outside every lock: one write of the
        // whole answer when nothing is queued before it.
        AnswerHeaders h("video/MP2T");
        HTTPSocketSetSendChunkedResponseNowWithProtocol(request->set, "HTTP/1.1", 200, "OK", &h.headers, lent,
                                                        size_t(lentSize), request->tag);
        MVHLSMediaFileReturnSegmentBuffer(file, lent);
        closeAfterSend(request->set, request->tag);
        _MVHLSProgressListenerFree(listener);
        return;
    }
answerAtOnce:
    // On the request's own thread, outside every lock.
    held.push_back(0); // a valid address for the end call
    if (held.size() > 1)
        MVHLSTranscodeDidProgress(server, file, segment, held.data(), int(held.size() - 1), request);
    MVHLSTranscodeDidProgress(server, file, segment, held.data() + held.size() - 1, 0, request);
    _MVHLSProgressListenerFree(listener);
}

// ---- the request handler ----

namespace {

// The request path for the log, with the access token left out.
const char *loggablePath(MVHLSServer *server, const char *uri)
{
    if (!uri) return "";
    if (uri[0] == '/' && std::strncmp(uri + 1, server->token, kMVHLSAccessTokenLength) == 0)
        return uri + 1 + kMVHLSAccessTokenLength;
    return uri;
}

bool fromCastOrigin(MVHLSServer *server, MVEPHTTPRequest *request)
{
    const char *origin = MVEPHTTPHeadersGetValue(request->headers, "origin");
    if (!origin) return false;
    std::lock_guard<std::mutex> settings(server->settingsMutex);
    return !server->castOriginFragment.empty() && std::strstr(origin, server->castOriginFragment.c_str());
}

bool isQueued(MVHLSServer *server, MVHLSMediaFile *file)
{
    for (TWList *node = server->initQueue; node; node = node->next)
        if (node->data == file) return true;
    return false;
}

void answerPhoto(MVHLSServer *server, TWSocketSet *set, int tag, const MVHLSRequestPath &path)
{
    MVHLSMediaFile *file = _MVHLSServerCopyCurrentFile(server);
    TWData *data = file && file->tag == path.tag ? MVHLSServerGetPhotoDataForFile(server, path.tag) : nullptr;
    if (data)
        send200(set, tag, TWStringCString(file->mimeType), TWDataGetBytes(data), TWDataGetLength(data));
    else
        send404(set, tag);
    MVHLSMediaFileRelease(file);
}

void answerWebVTT(MVHLSServer *server, TWSocketSet *set, int tag, const MVHLSRequestPath &path)
{
    MVHLSMediaFile *file = _MVHLSServerCopyCurrentFile(server);
    if (!file || file->tag != path.tag) {
        send404(set, tag);
        MVHLSMediaFileRelease(file);
        return;
    }
    TW_LOGD(MVHLS_TAG, "Want VTT for file %i segment %i lang %i\n", int(path.tag), path.segment,
            path.subtitleIndex);
    std::string text;
    bool queue = false, missing = false;
    {
        std::lock_guard<std::mutex> lock(file->segmentMutex);
        MVHLSMediaSegment *s = MVHLSMediaFileGetSegment(file, path.segment);
        int track = path.subtitleIndex;
        if (!s || track >= file->subtitleTrackCount || track >= kMVHLSMaxSubtitleTracks) {
            missing = true;
        } else if (!s->subtitleText[track] && file->subtitleStreamIndex[track] >= 0 &&
                   s->subtitleTextSize[track] == 0) {
            queue = true;
        } else if (s->subtitleText[track]) {
            text.assign(s->subtitleText[track], size_t(s->subtitleTextSize[track]));
        }
    }
    if (missing) {
        send404(set, tag);
    } else if (queue) {
        TW_LOGD(MVHLS_TAG, "A WebVTT segment that was not yet transcoded was requested, queuing segment for "
                           "transcode\n");
        MVHLSQueueTranscode(server, file, path.segment, true, newRequest(set, tag, path.subtitleIndex), false,
                            false);
    } else {
        send200(set, tag, "text/vtt", text.data(), text.size());
    }
    MVHLSMediaFileRelease(file);
}

void answerPlaylist(MVHLSServer *server, TWSocketSet *set, int tag, MVEPHTTPRequest *request,
                    const MVHLSRequestPath &path)
{
    TW_LOGD(MVHLS_TAG, "Requesting m3u8: %s\n", loggablePath(server, request->uri));
    MVHLSMediaFile *file = _MVHLSServerCopyCurrentFile(server);
    if (!file || file->tag != path.tag) {
        if (!file) TW_LOGW(MVHLS_TAG, "Failed to initialize media file: %i\n", -1);
        send404(set, tag);
        MVHLSMediaFileRelease(file);
        return;
    }
    if (file->status != kMVHLSMediaStatusInitialized) {
        // Wait for the initialization; the wait ends with the server or the
        // connection.
        MVHLSQueueInititalize(server, file);
        bool gone = false;
        {
            std::unique_lock<std::mutex> queue(server->queueMutex);
            while (file->status != kMVHLSMediaStatusInitialized && isQueued(server, file)) {
                if (!server->running || !connectionAlive(set, tag)) {
                    gone = true;
                    break;
                }
                server->fileInitialized.wait_for(queue, 100ms);
            }
        }
        MVHLSMediaFileRelease(file);
        if (gone) return;
        file = _MVHLSServerCopyCurrentFile(server);
        if (!file) {
            TW_LOGW(MVHLS_TAG, "Failed to initialize media file: %i\n", -1);
            send404(set, tag);
            return;
        }
        if (file->tag != path.tag) {
            TW_LOGW(MVHLS_TAG, "HTTP initialize wait file tag mismatch, %i, %i\n", int(file->tag),
                    int(path.tag));
            send404(set, tag);
            MVHLSMediaFileRelease(file);
            return;
        }
        if (file->status != kMVHLSMediaStatusInitialized) {
            TW_LOGW(MVHLS_TAG, "Failed to initialize media file: %i\n", int(path.tag));
            {
                std::lock_guard<std::mutex> files(server->filesMutex);
                if (server->currentFile == file) {
                    MVHLSMediaFileRelease(server->currentFile);
                    server->currentFile = nullptr;
                }
            }
            send404(set, tag);
            MVHLSMediaFileRelease(file);
            return;
        }
    }
    TWString *playlist;
    if (path.subtitleIndex >= 0)
        playlist = MVHLSMediaFileGenerateSubTitleM3U8(server, file, path.subtitleIndex);
    else
        playlist = MVHLSMediaFileGenerateMainM3U8(
            server, file, fromCastOrigin(server, request), path.prefix == kMVHLSPrefixAC3Media,
            path.prefix == kMVHLSPrefixMedia, path.originalSize, path.scaled);
    if (playlist)
        send200(set, tag, "application/x-mpegURL", TWStringCString(playlist), TWStringGetLength(playlist));
    else
        send404(set, tag);
    TWStringRelease(playlist);
    MVHLSMediaFileRelease(file);
}

void answerSegment(MVHLSServer *server, TWSocketSet *set, int tag, MVEPHTTPRequest *request,
                   const MVHLSRequestPath &path)
{
    TW_LOGD(MVHLS_TAG, "requesting segment: %s\n", loggablePath(server, request->uri));
    MVHLSMediaFile *file = _MVHLSServerCopyCurrentFile(server);
    if (!file || file->tag != path.tag || file->status != kMVHLSMediaStatusInitialized) {
        send404(set, tag);
        MVHLSMediaFileRelease(file);
        return;
    }
    TW_LOGD(MVHLS_TAG, "Transcoding segment: %i if needed...\n", path.segment);
    // A Range header is not honoured: the segment is always answered whole.
    MVHLSQueueTranscode(server, file, path.segment, path.prefix == kMVHLSPrefixAC3Media,
                        newRequest(set, tag, -1), path.originalSize, path.scaled);
    MVHLSMediaFileRelease(file);
}

void onRequest(TWSocketSet *set, int tag, MVEPHTTPRequest *request, void *context)
{
    auto *server = static_cast<MVHLSServer *>(context);
    TW_LOGD(MVHLS_TAG, "HLS Server got a request.(Connection %i) method: %s , uri: %s\n", tag,
            request->method ? request->method : "", loggablePath(server, request->uri));
    MVHLSRequestPath path;
    switch (MVHLSParseRequestPath(request->uri, server->token, &path)) {
    case kMVHLSRequestPhoto:
        answerPhoto(server, set, tag, path);
        break;
    case kMVHLSRequestWebVTT:
        answerWebVTT(server, set, tag, path);
        break;
    case kMVHLSRequestPlaylist:
        answerPlaylist(server, set, tag, request, path);
        break;
    case kMVHLSRequestSegment:
        answerSegment(server, set, tag, request, path);
        break;
    default:
        send404(set, tag);
        break;
    }
}

// ---- connections ----

// Takes every listener of this connection out of its job and frees it.
void removeListenersOf(MVHLSServer *server, TWSocketSet *set)
{
    std::lock_guard<std::mutex> queue(server->queueMutex);
    for (TWList *node = server->transcodeQueue; node; node = node->next) {
        auto *job = static_cast<MVHLSTranscodeJob *>(node->data);
        std::lock_guard<std::mutex> jobLock(job->mutex);
        for (TWList *l = job->listeners; l;) {
            TWList *next = l->next;
            auto *listener = static_cast<MVHLSProgressListener *>(l->data);
            if (listener->request && listener->request->set == set) {
                TW_LOGD(MVHLS_TAG, "Removing progress listener socket set for closed request\n");
                job->listeners = TWListRemove(job->listeners, listener);
                _MVHLSProgressListenerFree(listener);
            }
            l = next;
        }
    }
}

// Connection sets of every server, each with its server and whether Stop is
// closing it. Process-wide, so that a disconnect that comes late (its set
// ended on its own while Stop was closing it) finds no entry and never
// touches a server that may be gone.
struct Connection {
    MVHLSServer *server;
    bool closing;
    std::string peer; // the peer's address, without its port
};
std::mutex g_connectionsMutex;
std::condition_variable g_connectionsChanged;
std::map<TWSocketSet *, Connection> g_connections;

void onDisconnect(TWSocketSet *set, int reason, void *)
{
    MVHLSServer *server;
    {
        std::unique_lock<std::mutex> connections(g_connectionsMutex);
        auto it = g_connections.find(set);
        if (it == g_connections.end()) return; // the listening set, or one Stop is done with
        server = it->second.server;
        if (it->second.closing) {
            // Stop is closing this set: it must be done with it before the
            // set goes away with the end of this callback.
            g_connectionsChanged.wait(connections, [set] { return !g_connections.count(set); });
            return;
        }
        g_connections.erase(it);
        server->callbacksActive++;
    }
    TW_LOGD(MVHLS_TAG, "HLS Server got a disconnect (%i)\n", reason);
    removeListenersOf(server, set);
    std::lock_guard<std::mutex> connections(g_connectionsMutex);
    server->callbacksActive--;
    g_connectionsChanged.notify_all();
}

std::string peerAddress(const struct sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof(text));
    else if (address && address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof(text));
    return text;
}

// Answers a connection the server will not serve, and closes it.
void refuseConnection(int fd)
{
    static const char answer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!send(fd, answer, sizeof(answer) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    close(fd);
}

void onAccept(TWSocketSet *, int, int fd, const struct sockaddr *address, void *context)
{
    auto *server = static_cast<MVHLSServer *>(context);
    TW_LOGD(MVHLS_TAG, "HLS Server got a new connection");
    if (!server->running) {
        close(fd);
        return;
    }
    std::string peer = peerAddress(address);
    {
        std::lock_guard<std::mutex> connections(g_connectionsMutex);
        int total = 0, fromPeer = 0;
        for (const auto &entry : g_connections) {
            if (entry.second.server != server || entry.second.closing) continue;
            total++;
            if (entry.second.peer == peer) fromPeer++;
        }
        if (total >= kMVHLSMaxConnections || fromPeer >= kMVHLSMaxConnectionsPerPeer) {
            TW_LOGW(MVHLS_TAG, "HLS Server: too many connections (%i, %i from the peer), answering 503\n", total,
                    fromPeer);
            refuseConnection(fd);
            return;
        }
    }
    TWSocketSet *set = createSocketSet();
    if (!set) {
        TW_LOGE(MVHLS_TAG, "HLS Server: no socket set for a new connection\n");
        refuseConnection(fd);
        return;
    }
    SocketSetSetIdentifier(set, "MVHLS");
    _MVHLSServerInstallCallbacks(set, server);
    {
        std::lock_guard<std::mutex> connections(g_connectionsMutex);
        g_connections[set] = Connection{server, false, peer};
    }
    int tag = nextConnectionTag();
    // The connection may be answered and gone before the add returns: the
    // set's memory is kept until its send buffer is set.
    SocketSetRetain(set);
    if (!HTTPSocketSetAddExistingOptionalConnectedSocketToSet(set, fd, tag, false)) {
        TW_LOGE(MVHLS_TAG, "HLS Server: could not take a new connection\n");
        {
            std::lock_guard<std::mutex> connections(g_connectionsMutex);
            g_connections.erase(set);
            g_connectionsChanged.notify_all();
        }
        SocketSetClose(set);
        SocketSetRelease(set);
        refuseConnection(fd);
        return;
    }
    enableLargeSendBufferForTag(set, tag);
    SocketSetRelease(set);
}

void onRawData(TWSocketSet *, int, unsigned char *, size_t, void *)
{
    TW_LOGW(MVHLS_TAG, "HLS Server: Unexpected non-HTTP data\n");
}

void onResponse(TWSocketSet *, int, MVEPHTTPResponse *, void *)
{
    TW_LOGW(MVHLS_TAG, "HLS Server: Unexpected HTTP Response\n");
}

} // namespace

void _MVHLSServerInstallCallbacks(TWSocketSet *set, MVHLSServer *server)
{
    HTTPSocketSetSetCallbacks(set, onDisconnect, nullptr, onAccept, onRawData, nullptr, onRequest, onResponse,
                              nullptr, server);
}

void _MVHLSServerCloseConnections(MVHLSServer *server)
{
    std::vector<TWSocketSet *> sets;
    {
        std::lock_guard<std::mutex> connections(g_connectionsMutex);
        for (auto &entry : g_connections) {
            if (entry.second.server != server) continue;
            entry.second.closing = true;
            sets.push_back(entry.first);
        }
    }
    for (TWSocketSet *set : sets) {
        SocketSetClose(set);
        std::lock_guard<std::mutex> connections(g_connectionsMutex);
        g_connections.erase(set);
        g_connectionsChanged.notify_all();
    }
    std::unique_lock<std::mutex> connections(g_connectionsMutex);
    g_connectionsChanged.wait(connections, [server] { return server->callbacksActive == 0; });
}
