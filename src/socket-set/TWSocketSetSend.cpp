// The send path: datagrams, direct writes, the send rings and the send thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "socket-set/TWSocketSetInternal.h"
#include "twfoundation/logger/TWLog.h"

using namespace std::chrono_literals;

bool SocketSetSetSocketNonblocking(int fd, bool nonblocking)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    fl = nonblocking ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}

ssize_t _TWSocketSetSendPlain(int fd, const void *bytes, size_t length, uint32_t flags)
{
    iovec piece{const_cast<void *>(bytes), length};
    return _TWSocketSetSendPlainVector(fd, &piece, 1, flags);
}

ssize_t _TWSocketSetSendPlainVector(int fd, const iovec *pieces, int count, uint32_t flags)
{
    bool wrap = flags & kSocketSetFlagNonBlockingSend;
    if (wrap) SocketSetSetSocketNonblocking(fd, true);
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(pieces);
    message.msg_iovlen = size_t(count);
    ssize_t r;
    do {
        r = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    int saved = errno;
    if (wrap) SocketSetSetSocketNonblocking(fd, false);
    errno = saved;
    return r;
}

static bool isAllZero(const sockaddr_storage &a)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&a);
    for (size_t i = 0; i < sizeof(a); i++)
        if (p[i]) return false;
    return true;
}

static socklen_t familyLength(const sockaddr_storage &a)
{
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Counts the caller as a direct sender until leave() (or the end of scope).
struct DirectSend {
    explicit DirectSend(TWSocketSet *s) : set(s) { set->directSends.fetch_add(1); }
    ~DirectSend() { leave(); }
    void leave()
    {
        if (!left) set->directSends.fetch_sub(1);
        left = true;
    }
    TWSocketSet *set;
    bool left = false;
};

static bool sendDatagram(TWSocketSet *set, const SocketSetSlotView &view, const void *bytes, size_t length,
                         DirectSend &direct)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    uint8_t *sealed = nullptr;
    size_t sealedLength = 0;
    if (s.chacha) {
        const TWSocketSetHooks *hooks = _TWSocketSetHooks();
        sealed = hooks->sealDatagram ? hooks->sealDatagram(&s, bytes, length, &sealedLength) : nullptr;
        if (!sealed || sealedLength == 0) {
            std::free(sealed);
            TW_LOGE(SOCKETSET_TAG, "SocketSet: Failed to Encrypt transport data!");
            return false;
        }
    }
    sockaddr_storage to;
    socklen_t toLength;
    {
        // Counted under the guard, which a removal holds until it closes.
        std::lock_guard<std::mutex> g(set->guard);
        if (!_TWSocketSetViewIsCurrent(set, view) || !s.connected) {
            std::free(sealed);
            return false;
        }
        s.sendsInFlight++;
        if (!isAllZero(s.remoteAddress)) {
            to = s.remoteAddress;
            toLength = familyLength(to);
        } else {
            to = s.lastRxAddress;
            toLength = s.lastRxLength ? s.lastRxLength : familyLength(to);
        }
    }
    ssize_t r = sendto(view.fd, sealed ? sealed : bytes, sealed ? sealedLength : length, MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr *>(&to), toLength);
    int error = errno;
    s.sendsInFlight--;
    direct.leave();
    if (sealed) {
        std::free(sealed);
        return r >= 0;
    }
    if (r < 0) {
        TW_LOGE(SOCKETSET_TAG, "Sendto fail: %ld", long(r));
        TW_LOGE(SOCKETSET_TAG, "Sendto error number: %s (%i) tag: %i", strerror(error), error, view.tag);
        return false;
    }
    if (SocketSetSentCallback cb = set->sentCallback.load()) cb(set, view.tag, view.tag, length, set->context.load());
    return true;
}

// Pieces handed to one sendmsg: a window over the caller's list, the first
// entry advanced past what an earlier, partial write took.
enum { kDirectWindow = 256 };

// Writes the pieces in order on the calling thread, with as few system calls
// as the kernel allows.
static bool sendDirect(TWSocketSet *set, const SocketSetSlotView &view, const iovec *pieces, int count,
                       DirectSend &direct)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    size_t length = 0;
    for (int i = 0; i < count; i++)
        length += pieces[i].iov_len;
    int at = 0;          // the piece being written
    size_t within = 0;   // bytes of it already written
    iovec window[kDirectWindow];
    size_t done = 0;
    ssize_t last = 0;
    // Counted before the check, so a removal either sees this write or this
    // write sees the removal.
    s.sendsInFlight++;
    if (!s.connected || s.generation != view.generation) {
        s.sendsInFlight--;
        return false;
    }
    // A time limit also bounds each blocking write (SO_SNDTIMEO on the descriptor).
    const int limit = s.sendTimeLimit.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    while (done < length) {
        while (at < count && within == pieces[at].iov_len) {
            at++;
            within = 0;
        }
        const auto *p = static_cast<const uint8_t *>(pieces[at].iov_base) + within;
        if (view.tls) {
            const TWSocketSetHooks *hooks = _TWSocketSetHooks();
            last = hooks->tlsWrite ? hooks->tlsWrite(set, &s, p, pieces[at].iov_len - within) : -1;
        } else {
            int n = 0;
            window[n++] = iovec{const_cast<uint8_t *>(p), pieces[at].iov_len - within};
            for (int i = at + 1; i < count && n < kDirectWindow; i++)
                window[n++] = pieces[i];
            last = _TWSocketSetSendPlainVector(view.fd, window, n, view.flags);
            if (last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                auto now = std::chrono::steady_clock::now();
                if (limit > 0 && now >= deadline) {
                    TW_LOGE(SOCKETSET_TAG, "Send timed out after %i ms on tag %i", limit, view.tag);
                } else {
                    int wait = 100;
                    if (limit > 0) {
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                        wait = int(left < 100 ? left + 1 : 100);
                    }
                    pollfd w{view.fd, POLLOUT, 0};
                    poll(&w, 1, wait);
                    if (set->running) continue;
                }
            }
        }
        if (last <= 0) {
            s.sendsInFlight--;
            TW_LOGE(SOCKETSET_TAG, "Send Error: %i", int(last));
            direct.leave();
            if (!_TWSocketSetIsCurrentReceiveThread(set)) _TWSocketSetSignalDisconnectWithError(set, kSendError);
            return false;
        }
        done += size_t(last);
        for (size_t taken = size_t(last); taken > 0;) {
            size_t step = std::min(taken, pieces[at].iov_len - within);
            within += step;
            taken -= step;
            if (taken > 0) {
                at++;
                within = 0;
            }
        }
    }
    s.sendsInFlight--;
    direct.leave();
    if (SocketSetSentCallback cb = set->sentCallback.load()) cb(set, view.tag, view.tag, size_t(last), set->context.load());
    if (set->deferredClose && set->running) {
        TW_LOGV(SOCKETSET_TAG, "Socket set close internal from send data");
        _TWSocketSetSignalDisconnectWithCallback(set, 0, false);
    } else if (s.closeAfterSend) {
        TW_LOGD(SOCKETSET_TAG, "Disconnecting %i after direct send", view.tag);
        shutdown(view.fd, SHUT_RD);
    }
    return true;
}

static bool sendBuffered(TWSocketSet *set, const SocketSetSlotView &view, const iovec *pieces, int count)
{
    size_t length = 0;
    for (int i = 0; i < count; i++)
        length += pieces[i].iov_len;
    if (!_TWSocketSetStartThread(set, kSocketSetThreadSend)) return false;
    TWSocketSetSocket &s = set->sockets[view.index];
    TWSocketSetThread &t = set->threads[kSocketSetThreadSend];
    std::lock_guard<std::mutex> poll(t.lock);
    if (s.generation != view.generation) return false;  // removed meanwhile
    _TWSocketSetAddFDToPollSet(set, view.fd, POLLOUT, kSocketSetThreadSend);
    bool ok = true;
    if (s.ring.capacity - s.ring.used < length || !s.ring.buffer) {
        std::lock_guard<std::mutex> buffer(set->sendBufferLock);
        ok = SocketSetRingReserve(&s.ring, length, s.largeSendBuffer);
    }
    for (int i = 0; ok && i < count; i++)
        if (pieces[i].iov_len) SocketSetRingWrite(&s.ring, pieces[i].iov_base, pieces[i].iov_len);
    _TWSocketSetWritePipe(t.pipe[1], "A", 1);
    t.condition.notify_all();
    return ok;
}

bool SocketSetSendDataToSocketWithTag(TWSocketSet *set, const void *bytes, size_t length, int tag)
{
    if (!set || (!bytes && length)) return false;
    iovec piece{const_cast<void *>(bytes), length};
    return SocketSetSendVectorToSocketWithTag(set, &piece, 1, tag);
}

static bool sendVector(TWSocketSet *set, const iovec *pieces, int count, int tag, bool now);

bool SocketSetSendVectorToSocketWithTag(TWSocketSet *set, const iovec *pieces, int count, int tag)
{
    return sendVector(set, pieces, count, tag, false);
}

bool SocketSetSendVectorNowToSocketWithTag(TWSocketSet *set, const iovec *pieces, int count, int tag)
{
    return sendVector(set, pieces, count, tag, true);
}

// Whether nothing waits in the socket's ring, so that a write on the caller's
// thread keeps the stream in order.
static bool ringEmpty(TWSocketSet *set, const SocketSetSlotView &view)
{
    std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
    const TWSocketSetSocket &s = set->sockets[view.index];
    return s.generation == view.generation && s.ring.used == 0;
}

static bool sendVector(TWSocketSet *set, const iovec *pieces, int count, int tag, bool now)
{
    if (!set || count < 0 || (!pieces && count)) return false;
    size_t length = 0;
    for (int i = 0; i < count; i++) {
        if (!pieces[i].iov_base && pieces[i].iov_len) return false;
        length += pieces[i].iov_len;
    }
    SocketSetReference keep(set);
    DirectSend direct(set);
    if (!set->running) return false;
    SocketSetSlotView view;
    if (!_TWSocketSetViewForTag(set, tag, &view) || !view.connected) return false;
    switch (view.type) {
    case kSocketTypeUDPLocal:
    case kSocketTypeUDPClient:
    case kSocketTypeMulticastTransmitter:
        if (count != 1) {
            TW_LOGE(SOCKETSET_TAG, "A datagram goes out from one piece, not %i (tag %i)", count, tag);
            return false;
        }
        return sendDatagram(set, view, pieces[0].iov_base, length, direct);
    case kSocketTypeMulticastReceiver:
        TW_LOGE(SOCKETSET_TAG,
                "Invalid operation attempting to send data on a kSocketTypeMulticastReceiver receiver, ignoring %i @ %i",
                int(kSocketTypeMulticastReceiver), tag);
        return false;
    default:
        break;
    }
    if (set->sockets[view.index].sendBufferDisabled || (now && !view.tls && ringEmpty(set, view))) {
        if (length == 0) return true;
        return sendDirect(set, view, pieces, count, direct);
    }
    direct.leave();
    return sendBuffered(set, view, pieces, count);
}

bool _TWSocketSetEndAfterQueuedSends(TWSocketSet *set, const SocketSetSlotView &view, int reason)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    {
        TWSocketSetThread &t = set->threads[kSocketSetThreadSend];
        std::lock_guard<std::mutex> poll(t.lock);
        if (s.generation != view.generation || s.ring.used == 0) return false;
        s.peerEnded = true;
        s.peerEndReason = reason;
        _TWSocketSetWritePipe(t.pipe[1], "A", 1);
    }
    TWSocketSetThread &r = set->threads[kSocketSetThreadReceive];
    std::lock_guard<std::mutex> l(r.lock);
    _TWSocketSetRemoveFDFromPollSet(set, view.fd, kSocketSetThreadReceive);
    TW_LOGD(SOCKETSET_TAG, "Tag %i ended its side; sending what is queued first", view.tag);
    return true;
}

// Ends a socket whose peer ended its side, now that its queue has left (or
// failed to). True when the whole set was torn down.
static bool endAfterPeerEnded(TWSocketSet *set, const SocketSetSlotView &view, int reason)
{
    bool mustEnd = _TWSocketSetHandleOptionalDisconnect(set, view, reason);
    if (_TWSocketSetRunDeferredClose(set, "send thread")) return true;
    if (mustEnd) {
        _TWSocketSetSignalDisconnectWithError(set, reason);
        return true;
    }
    return false;
}

// ---- the send thread ----

enum ServeResult { kServeContinue, kServeEnd };

static ServeResult serve(TWSocketSet *set, const SocketSetSlotView &view, uint8_t *chunk)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    TWSocketSetThread &t = set->threads[kSocketSetThreadSend];
    uint64_t length = 0;
    {
        std::unique_lock<std::mutex> poll(t.lock);
        std::lock_guard<std::mutex> buffer(set->sendBufferLock);
        if (!set->running) return kServeEnd;
        if (s.generation != view.generation) {
            _TWSocketSetRemoveFDFromPollSet(set, view.fd, kSocketSetThreadSend);
            return kServeContinue;
        }
        if (!s.connected) {
            // Being removed: its descriptor is no longer ours to write.
            _TWSocketSetRemoveFDFromPollSet(set, view.fd, kSocketSetThreadSend);
            return kServeContinue;
        }
        length = SocketSetRingNextChunk(&s.ring, kSocketSetRingChunk);
        if (length) s.sendsInFlight++;
        uint64_t read = SocketSetRingReadPosition(&s.ring);
        _TWSocketSetRemoveFDFromPollSet(set, view.fd, kSocketSetThreadSend);
        poll.unlock();
        if (!s.ring.buffer) {
            if (length) TW_LOGE(SOCKETSET_TAG, "Send thread did not have a buffer to send with");
            length = 0;
        } else {
            std::memcpy(chunk, s.ring.buffer + read, length);
        }
    }

    ssize_t sent = 0;
    if (length) {
        if (view.tls) {
            const TWSocketSetHooks *hooks = _TWSocketSetHooks();
            sent = hooks->tlsWrite ? hooks->tlsWrite(set, &s, chunk, length) : -1;
        } else {
            sent = _TWSocketSetSendPlain(view.fd, chunk, length, view.flags);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) sent = 0;  // try again when writable
        }
        s.sendsInFlight--;
    }
    if (!set->running) return kServeEnd;
    if (sent < 0) {
        int peerEndReason = 0;
        {
            std::lock_guard<std::mutex> poll(t.lock);
            if (s.generation == view.generation && s.peerEnded) peerEndReason = s.peerEndReason;
        }
        if (peerEndReason != 0) return endAfterPeerEnded(set, view, peerEndReason) ? kServeEnd : kServeContinue;
        bool mustEnd = _TWSocketSetHandleOptionalDisconnect(set, view, kSendError);
        if (_TWSocketSetRunDeferredClose(set, "send thread")) return kServeEnd;
        if (mustEnd) {
            _TWSocketSetSignalDisconnectWithError(set, kSendError);
            return kServeEnd;
        }
        return kServeContinue;
    }

    bool emptied = false;
    int peerEndReason = 0;
    {
        std::lock_guard<std::mutex> poll(t.lock);
        if (s.generation == view.generation) {
            s.ring.used -= uint64_t(sent);
            if (s.ring.used > 0)
                _TWSocketSetAddFDToPollSet(set, view.fd, POLLOUT, kSocketSetThreadSend);
            else
                emptied = true;
            if (emptied && s.peerEnded) peerEndReason = s.peerEndReason;
        }
    }
    if (peerEndReason != 0) {
        if (SocketSetSentCallback cb = set->sentCallback.load(); cb && sent > 0)
            cb(set, view.tag, int(sent), size_t(sent), set->context.load());
        return endAfterPeerEnded(set, view, peerEndReason) ? kServeEnd : kServeContinue;
    }
    if (emptied) {
        if (set->disconnectAfterSend && SocketSetDisconnectAfterSendWithCallback(set)) return kServeEnd;
        if (s.closeAfterSend && s.generation == view.generation) {
            TW_LOGV(SOCKETSET_TAG, "Closing tag %i because it was marked to close after send", view.tag);
            shutdown(view.fd, SHUT_RD);
        }
    }
    if (sent > 0) {
        if (SocketSetSentCallback cb = set->sentCallback.load())
            cb(set, view.tag, int(sent), size_t(sent), set->context.load());
    }
    if (_TWSocketSetRunDeferredClose(set, "send thread")) return kServeEnd;
    return kServeContinue;
}

void _TWSocketSetSendThread(TWSocketSet *set)
{
    if (!set->running) return;
    TWSocketSetThread &t = set->threads[kSocketSetThreadSend];
    pollfd entries[kSocketSetPollEntries];
    auto *chunk = static_cast<uint8_t *>(std::malloc(kSocketSetRingChunk));
    if (!chunk) return;
    SocketSetSlotView last;
    for (;;) {
        if (t.rename.exchange(false)) _TWSocketSetNameThread(set, kSocketSetThreadSend);
        int n;
        {
            std::lock_guard<std::mutex> l(t.lock);
            n = t.highest + 1;
            for (int i = 0; i < n; i++) entries[i] = pollfd{t.entries[i].fd, t.entries[i].events, 0};
        }
        if (!set->running) break;
        int rc = poll(entries, nfds_t(n), -1);
        if (!set->running) break;
        if (rc < 0) {
            if (errno == EINTR) continue;
            TW_LOGE(SOCKETSET_TAG, "send select error?! %i, %i\\", rc, 0);
            if (last.index >= 0 && !last.optional) {
                bool current;
                {
                    std::lock_guard<std::mutex> g(set->guard);
                    current = _TWSocketSetViewIsCurrent(set, last);
                }
                if (current) {
                    _TWSocketSetSignalDisconnectWithError(set, kSelectError);
                    break;
                }
            }
            continue;
        }
        bool pipeReadable = false;
        for (int i = 0; i < n; i++)
            if (entries[i].fd == t.pipe[0] && (entries[i].revents & (POLLRDNORM | POLLIN | POLLERR))) {
                char drain[256];
                while (read(t.pipe[0], drain, sizeof(drain)) > 0) {
                }
                pipeReadable = true;
            }
        if (pipeReadable) continue;
        ServeResult result = kServeContinue;
        for (int i = 0; i < n; i++) {
            if (entries[i].fd < 0 || entries[i].fd == t.pipe[0]) continue;
            if (!(entries[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            SocketSetSlotView view;
            if (!_TWSocketSetViewForFD(set, entries[i].fd, &view)) {
                TW_LOGV(SOCKETSET_TAG, "Socket attempting to send to NULL socket.");
                std::lock_guard<std::mutex> l(t.lock);
                _TWSocketSetRemoveFDFromPollSet(set, entries[i].fd, kSocketSetThreadSend);
                continue;
            }
            last = view;
            result = serve(set, view, chunk);
            break;  // one chunk per turn
        }
        if (result == kServeEnd) break;
    }
    std::free(chunk);
}

// ---- flow control and queries ----

static bool anyRingHoldsData(TWSocketSet *set)
{
    for (auto &s : set->sockets)
        if (s.ring.used > 0) return true;
    return false;
}

bool SocketSetDisconnectAfterSendWithCallback(TWSocketSet *set)
{
    if (!set) return false;
    SocketSetReference keep(set);
    set->disconnectAfterSend = true;
    {
        std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
        std::lock_guard<std::mutex> buffer(set->sendBufferLock);
        if (anyRingHoldsData(set)) return false;
    }
    _TWSocketSetSignalDisconnectWithCallback(set, 0, true);
    return true;
}

void SocketSetFlush(TWSocketSet *set)
{
    if (!set) return;
    SocketSetReference keep(set);
    auto start = std::chrono::steady_clock::now();
    while (SocketSetIsValid(set)) {
        bool pending;
        {
            TWSocketSetThread &t = set->threads[kSocketSetThreadSend];
            std::lock_guard<std::mutex> poll(t.lock);
            std::lock_guard<std::mutex> buffer(set->sendBufferLock);
            pending = anyRingHoldsData(set);
            if (pending) {
                _TWSocketSetWritePipe(t.pipe[1], "A", 1);
                t.condition.notify_all();
            }
        }
        std::this_thread::sleep_for(10ms);
        if (!pending || std::chrono::steady_clock::now() - start >= 2s) break;
    }
}

static TWSocketSetSocket *slotForTag(TWSocketSet *set, int tag, SocketSetSlotView *view)
{
    if (!set || !_TWSocketSetViewForTag(set, tag, view)) return nullptr;
    return &set->sockets[view->index];
}

uint64_t TWSocketSetGetSendBufferSizeForTag(TWSocketSet *set, int tag)
{
    SocketSetSlotView view;
    TWSocketSetSocket *s = slotForTag(set, tag, &view);
    if (!s || !view.connected) return 0;
    std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
    return s->generation == view.generation ? s->ring.used : 0;
}

uint64_t SocketSetGetOutboundBufferMaxBufferSize(void) { return kSocketSetRingHardMax; }

float SocketSetGetOutboundBufferMaxFillPercent(TWSocketSet *set, int tag)
{
    SocketSetSlotView view;
    TWSocketSetSocket *s = slotForTag(set, tag, &view);
    if (!s || !view.connected) return 0;
    std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
    if (s->generation != view.generation || !s->ring.buffer) return 0;
    return float(double(s->ring.used) / double(kSocketSetRingHardMax));
}

float SocketSetGetOutboundBufferFillPercent(TWSocketSet *set, int tag)
{
    SocketSetSlotView view;
    TWSocketSetSocket *s = slotForTag(set, tag, &view);
    if (!s) return 0;
    std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
    if (s->generation != view.generation || !s->ring.capacity) return 0;
    return float(double(s->ring.used) / double(s->ring.capacity));
}

bool SocketSetCanSendDataToSocketWithTag(TWSocketSet *set, size_t length, int tag)
{
    SocketSetSlotView view;
    TWSocketSetSocket *s = slotForTag(set, tag, &view);
    if (!s) return false;
    std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
    if (s->generation != view.generation) return false;
    if (!s->ring.buffer) return true;
    return s->ring.used + length < s->ring.capacity;
}

static void setSlotFlag(TWSocketSet *set, int tag, std::atomic<bool> TWSocketSetSocket::*field, const char *missing)
{
    if (!set) return;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) {
        if (missing) TW_LOGW(SOCKETSET_TAG, missing, tag);
        return;
    }
    (set->sockets[i].*field) = true;
}

void SocketSetSetSendTimeLimitForTag(TWSocketSet *set, int tag, int milliseconds)
{
    if (!set) return;
    if (milliseconds < 0) milliseconds = 0;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) {
        TW_LOGW(SOCKETSET_TAG, "No socket with tag %i for a send time limit", tag);
        return;
    }
    TWSocketSetSocket &s = set->sockets[i];
    s.sendTimeLimit = milliseconds;
    timeval t{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (s.fd >= 0) setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof(t));
}

void disableSendBufferForTag(TWSocketSet *set, int tag) { setSlotFlag(set, tag, &TWSocketSetSocket::sendBufferDisabled, nullptr); }
void enableLargeSendBufferForTag(TWSocketSet *set, int tag) { setSlotFlag(set, tag, &TWSocketSetSocket::largeSendBuffer, nullptr); }
void disablePasswordForTag(TWSocketSet *set, int tag) { setSlotFlag(set, tag, &TWSocketSetSocket::passwordDisabled, nullptr); }
void SocketSetDisconnectTagAfterSend(TWSocketSet *set, int tag)
{
    setSlotFlag(set, tag, &TWSocketSetSocket::closeAfterSend,
                "Attempted to set tag %i to disconnect after send, but it could not be found");
}
