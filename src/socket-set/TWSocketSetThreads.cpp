// The connect, listen and receive threads of a socket set.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "networking-tools/TWNetworkInterface.h"
#include "socket-set/TWSocketSetInternal.h"
#include "twfoundation/logger/TWLog.h"

using namespace std::chrono_literals;

static const short kReadable = POLLRDNORM | POLLIN | POLLERR | POLLHUP;

// Copies the live entries of a thread's poll array, waiting while it holds
// nothing but the thread's own pipe. Answers the number copied, or -1 when
// the set no longer runs.
static int copyPollSet(TWSocketSet *set, SocketSetThreadKind kind, pollfd *out)
{
    TWSocketSetThread &t = set->threads[kind];
    std::unique_lock<std::mutex> l(t.lock);
    while (set->running && t.count <= 1) t.condition.wait(l);
    if (!set->running) return -1;
    int n = t.highest + 1;
    for (int i = 0; i < n; i++) out[i] = pollfd{t.entries[i].fd, t.entries[i].events, 0};
    return n;
}

// Empties a self-pipe; answers how many "PING"s it held.
static uint32_t drainPipe(int fd)
{
    char buffer[1024];
    uint32_t pings = 0;
    int matched = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buffer[i];
            if (c == "PING"[matched]) {
                if (++matched == 4) {
                    pings++;
                    matched = 0;
                }
            } else {
                matched = c == 'P' ? 1 : 0;
            }
        }
        if (n < ssize_t(sizeof(buffer))) break;
    }
    return pings;
}

void _TWSocketSetAddSocketToRecvSet(TWSocketSet *set, int fd)
{
    if (!_TWSocketSetStartThread(set, kSocketSetThreadReceive)) return;
    TWSocketSetThread &t = set->threads[kSocketSetThreadReceive];
    std::lock_guard<std::mutex> l(t.lock);
    set->pingsWithoutData = 0;
    if (_TWSocketSetAddFDToPollSet(set, fd, POLLRDNORM, kSocketSetThreadReceive) < 0)
        TW_LOGE(SOCKETSET_TAG, "Failed to add file descriptor %i to receive poll set", fd);
    _TWSocketSetWritePipe(t.pipe[1], "B", 1);
    t.condition.notify_all();
}

// ---- connect thread ----

static bool setBlocking(int fd, bool blocking)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        TW_LOGE(SOCKETSET_TAG, "Error fcntl(..., F_GETFL) (%s)", strerror(errno));
        return false;
    }
    fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, fl) < 0) {
        TW_LOGE(SOCKETSET_TAG, "Error fcntl(..., F_SETFL) (%s)", strerror(errno));
        return false;
    }
    return true;
}

static socklen_t lengthOf(const sockaddr_storage &a)
{
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Binds to the chosen interface (when the interfaces callback is installed)
// and connects. False when the socket failed.
static bool connectOne(TWSocketSet *set, const SocketSetSlotView &view, sockaddr_storage remote, sockaddr_storage local)
{
    int fd = view.fd, tag = view.tag;
    bool asked = false;
    TWNetworkInterface *chosen = _TWSocketSetChooseInterface(set, tag, local.ss_family, true, &asked);
    bool ok = true;
    if (chosen) {
        int fam = remote.ss_family;
        if (fam == AF_INET || fam == AF_INET6) {
            if (!_TWSocketSetInterfaceAddress(chosen, fam, &local)) {
                TW_LOGE(SOCKETSET_TAG,
                        fam == AF_INET6
                            ? "In connect thread, failed to get IPv6 address from network interface when binding with tag \"%i\""
                            : "In connect thread, failed to get IPv4 address from network interface when binding with tag \"%i\"",
                        tag);
            } else if (bind(fd, reinterpret_cast<sockaddr *>(&local), lengthOf(local)) != 0) {
                TW_LOGE(SOCKETSET_TAG, "In connect thread, error binding socket tag %i: %s (%i)", tag, strerror(errno),
                        errno);
                ok = false;
            }
        } else {
            TW_LOGE(SOCKETSET_TAG, "In connect thread, remote address is neither IPv4 nor IPv6 for socket tag \"%i\": %i",
                    tag, fam);
        }
        TWNetworkInterfaceDestroy(chosen);
    } else if (asked) {
        TW_LOGE(SOCKETSET_TAG, "In connect thread, network interface bind error for socket tag \"%i\"!", tag);
    }
    if (!ok) return false;

    const sockaddr *to = reinterpret_cast<const sockaddr *>(&remote);
    uint32_t timeout = set->connectTimeout;
    if (timeout == 0) {
        // A blocking connect; its result decides.
        int rc;
        do {
            rc = connect(fd, to, lengthOf(remote));
        } while (rc != 0 && errno == EINTR && set->running);
        if (rc != 0) {
            TW_LOGE(SOCKETSET_TAG, "-   %i: %s", errno, strerror(errno));
            return false;
        }
        return true;
    }
    if (!setBlocking(fd, false)) return false;
    if (connect(fd, to, lengthOf(remote)) != 0) {
        if (errno != EINPROGRESS) {
            TW_LOGE(SOCKETSET_TAG, "TWSocketSet Error connecting %d @ %d - %s", errno, tag, strerror(errno));
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = poll(&p, 1, int(timeout));
        if (rc == 0 || (rc < 0 && errno == EINTR)) {
            TW_LOGI(SOCKETSET_TAG, "Connect timeout (%i ms)- Cancelling", int(timeout));
            return false;
        }
        if (rc < 0) {
            TW_LOGE(SOCKETSET_TAG, "Error connecting %d @ %d - %s", tag, errno, strerror(errno));
            return false;
        }
        int error = 0;
        socklen_t len = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
            TW_LOGE(SOCKETSET_TAG, "Error in getsockopt() %d @ %d - %s", tag, errno, strerror(errno));
            return false;
        }
        if (error != 0) {
            TW_LOGE(SOCKETSET_TAG, "Error in connection() %d @ %d - %s", tag, error, strerror(error));
            return false;
        }
    }
    return setBlocking(fd, true);
}

// A pending client: in use, not connected, a TCP client, not yet attempted.
static bool nextPending(TWSocketSet *set, int from, SocketSetSlotView *view, sockaddr_storage *remote,
                        sockaddr_storage *local)
{
    std::lock_guard<std::mutex> g(set->guard);
    for (int i = from; i <= set->highest; i++) {
        TWSocketSetSocket &s = set->sockets[i];
        if (!s.inUse || s.connected || s.type != kSocketTypeTCPClient || s.fd < 0) continue;
        view->index = i;
        view->fd = s.fd;
        view->tag = s.tag;
        view->type = s.type;
        view->flags = s.flags;
        view->optional = s.optional;
        view->tls = s.tls;
        view->connected = false;
        view->generation = s.generation;
        *remote = s.remoteAddress;
        *local = s.localAddress;
        return true;
    }
    return false;
}

void _TWSocketSetConnectThread(TWSocketSet *set)
{
    TWSocketSetThread &t = set->threads[kSocketSetThreadConnect];
    for (;;) {
        if (t.rename.exchange(false)) _TWSocketSetNameThread(set, kSocketSetThreadConnect);
        {
            std::unique_lock<std::mutex> l(t.lock);
            SocketSetSlotView v;
            sockaddr_storage r, lo;
            while (set->running && !nextPending(set, 0, &v, &r, &lo)) t.condition.wait(l);
        }
        if (!set->running) return;

        SocketSetSlotView view;
        sockaddr_storage remote, local;
        int index = 0;
        while (set->running && nextPending(set, index, &view, &remote, &local)) {
            index = view.index + 1;
            bool ok = connectOne(set, view, remote, local);
            if (!set->running) return;
            if (!ok) {
                int perSocket = set->miracast ? int(kConnectError) : -1;
                TW_LOGE(SOCKETSET_TAG, "Connect Error @ %i: %i", view.tag, perSocket);
                bool mustEnd = _TWSocketSetHandleOptionalDisconnect(set, view, perSocket);
                if (_TWSocketSetRunDeferredClose(set, "connect thread")) return;
                if (mustEnd) {
                    _TWSocketSetSignalDisconnectWithError(set, kConnectError);
                    return;
                }
                continue;
            }
            if (view.tls) {
                const TWSocketSetHooks *hooks = _TWSocketSetHooks();
                int rc = hooks->tlsConnect ? hooks->tlsConnect(set, &set->sockets[view.index], view.fd) : -1;
                if (rc != 0) {
                    _TWSocketSetSignalDisconnectWithError(set, kConnectSSLError);
                    return;
                }
            }
            {
                std::lock_guard<std::mutex> g(set->guard);
                if (!_TWSocketSetViewIsCurrent(set, view)) continue;  // removed meanwhile
                set->sockets[view.index].connected = true;
            }
            if (SocketSetConnectCallback cb = set->connectCallback.load()) cb(set, view.tag, set->context.load());
            if (_TWSocketSetRunDeferredClose(set, "connect thread")) return;
            _TWSocketSetAddSocketToRecvSet(set, view.fd);
        }
    }
}

// ---- listen thread ----

void _TWSocketSetListenThread(TWSocketSet *set)
{
    TWSocketSetThread &t = set->threads[kSocketSetThreadListen];
    pollfd entries[kSocketSetPollEntries];
    for (;;) {
        if (t.rename.exchange(false)) _TWSocketSetNameThread(set, kSocketSetThreadListen);
        int n = copyPollSet(set, kSocketSetThreadListen, entries);
        if (n < 0) return;
        int rc = poll(entries, nfds_t(n), -1);
        if (!set->running) return;
        if (rc < 0) {
            if (errno == EINTR) continue;
            _TWSocketSetSignalDisconnectWithError(set, kSelectError);
            return;
        }
        for (int i = 0; i < n; i++) {
            if (entries[i].fd < 0 || !(entries[i].revents & kReadable)) continue;
            if (entries[i].fd == t.pipe[0]) {
                drainPipe(entries[i].fd);
                continue;
            }
            sockaddr_storage peer{};
            socklen_t len = sizeof(peer);
            int client = accept4(entries[i].fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (client < 0) {
                // Failures are tolerated; when the process is out of
                // descriptors or memory, pause instead of spinning on them.
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                    std::unique_lock<std::mutex> l(t.lock);
                    t.condition.wait_for(l, 100ms, [set] { return !set->running; });
                }
                continue;
            }
            int tag = _TWSocketSetGetTagForFD(set, entries[i].fd);
            if (SocketSetAcceptCallback cb = set->acceptCallback.load())
                cb(set, tag, client, reinterpret_cast<sockaddr *>(&peer), set->context.load());
            else
                close(client);
            if (!set->running) return;
        }
        if (_TWSocketSetRunDeferredClose(set, "listen thread")) return;
    }
}

// ---- receive thread ----

void _TWSocketSetRecvThread(TWSocketSet *set)
{
    if (!set->running) return;
    TWSocketSetThread &t = set->threads[kSocketSetThreadReceive];
    pollfd entries[kSocketSetPollEntries];
    unsigned char buffer[32768];
    for (;;) {
        if (t.rename.exchange(false)) _TWSocketSetNameThread(set, kSocketSetThreadReceive);
        int n = copyPollSet(set, kSocketSetThreadReceive, entries);
        if (n < 0) return;
        poll(entries, nfds_t(n), -1);
        if (!set->running) return;
        for (int i = 0; i < n; i++) {
            if (entries[i].fd < 0 || !(entries[i].revents & kReadable)) continue;
            if (entries[i].fd == t.pipe[0]) {
                set->pingsWithoutData += drainPipe(entries[i].fd);
                if (!set->running) return;
                continue;
            }
            SocketSetSlotView view;
            if (!_TWSocketSetViewForFD(set, entries[i].fd, &view)) continue;
            if (!view.connected) return;

            bool datagram = view.type >= kSocketTypeUDPLocal && view.type <= kSocketTypeMulticastTransmitter;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            ssize_t got;
            int error = 0;
            if (view.tls) {
                const TWSocketSetHooks *hooks = _TWSocketSetHooks();
                got = hooks->tlsRead ? hooks->tlsRead(set, &set->sockets[view.index], buffer, sizeof(buffer)) : -1;
                if (got == -1) error = errno;
                if (got == -3) continue;  // TLS housekeeping only
            } else {
                // Never block the thread on a readiness that went away.
                got = recvfrom(view.fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                               &fromLength);
                if (got < 0) {
                    error = errno;
                    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
                }
            }
            if (!set->running) return;

            // An empty datagram is a datagram (delivered with length 0), not the end of anything.
            if (got > 0 || (got == 0 && (set->miracast || datagram))) {
                if (!view.tls) {
                    std::lock_guard<std::mutex> g(set->guard);
                    if (_TWSocketSetViewIsCurrent(set, view)) {
                        set->sockets[view.index].lastRxAddress = from;
                        set->sockets[view.index].lastRxLength = fromLength;
                    }
                }
                set->pingsWithoutData = 0;
                if (SocketSetReceiveCallback cb = set->receiveCallback.load())
                    cb(set, view.tag, buffer, size_t(got), set->context.load());
                if (set->sockets[view.index].closeAfterReceive.load()) {
                    bool current;
                    int reason = kRecvDisconnectError;
                    {
                        std::lock_guard<std::mutex> g(set->guard);
                        current = _TWSocketSetViewIsCurrent(set, view);
                        if (current && set->sockets[view.index].endReason) reason = set->sockets[view.index].endReason;
                    }
                    if (current && _TWSocketSetHandleOptionalDisconnect(set, view, reason) && !set->deferredClose) {
                        _TWSocketSetSignalDisconnectWithError(set, reason);
                        return;
                    }
                }
                if (_TWSocketSetRunDeferredClose(set, "receive thread")) return;
                continue;
            }

            if (!view.tls && error != 0)
                TW_LOGE(SOCKETSET_TAG, "Error receiving on %i (0x%02x): %s (%i), bytes: %i", view.tag, view.tag,
                        strerror(error), error, int(got));
            int reason = got == 0 ? kRecvDisconnectError : got == -2 ? kSSLError : kRecvFailError;
            if (got < 0 && error == ETIMEDOUT) reason = kTimeoutError;
            // A peer that sent its requests and ended its side still reads:
            // the responses already queued for it leave before the socket ends.
            if (got == 0 && !datagram && _TWSocketSetEndAfterQueuedSends(set, view, reason)) continue;
            bool mustEnd = _TWSocketSetHandleOptionalDisconnect(set, view, reason);
            if (_TWSocketSetRunDeferredClose(set, "receive thread")) return;
            if (mustEnd) {
                _TWSocketSetSignalDisconnectWithError(set, reason);
                return;
            }
        }
    }
}

// ---- liveness ----

void SocketSetPing(TWSocketSet *set)
{
    if (!set || !set->running) return;
    TWSocketSetThread &t = set->threads[kSocketSetThreadReceive];
    {
        std::lock_guard<std::mutex> start(set->threadStartLock);
        if (!t.started) return;
    }
    std::lock_guard<std::mutex> l(t.lock);
    _TWSocketSetWritePipe(t.pipe[1], "PING", 4);
}

uint32_t SocketSetPingsWithoutData(TWSocketSet *set) { return set && set->running ? set->pingsWithoutData.load() : 0; }

void SocketSetDisconnectTagAfterRecv(TWSocketSet *set, int tag)
{
    if (!set) return;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) {
        TW_LOGW(SOCKETSET_TAG, "Attempted to set tag %i to disconnect after recv, but it could not be found", tag);
        return;
    }
    set->sockets[i].closeAfterReceive = true;
}
