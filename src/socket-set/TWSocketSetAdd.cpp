// Adding, adopting, removing and stealing sockets; per-tag queries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "networking-tools/TWNetworkInterface.h"
#include "socket-set/TWSocketSetInternal.h"
#include "twfoundation/logger/TWLog.h"

static void freeText(void *d, uint64_t) { std::free(d); }

// No family, or the wildcard address.
static bool addressIsUnset(const sockaddr_storage *a)
{
    if (a->ss_family == AF_INET) return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr == 0;
    if (a->ss_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr);
    return true;
}

static TWList *copyPasswordList(TWList *list)
{
    TWList *copy = nullptr;
    for (TWList *n = list; n; n = n->next)
        if (char *t = strdup(static_cast<const char *>(n->data))) copy = TWListAppend(copy, t, std::strlen(t) + 1);
    return copy;
}

// ---- slot lookups (under the guard) ----

int _TWSocketSetFindSlotLocked(TWSocketSet *set, int tag)
{
    int highest = set->highest;
    for (int i = 0; i <= highest && i < kSocketSetMaxSockets; i++)
        if (set->sockets[i].inUse && set->sockets[i].tag == tag) return i;
    return -1;
}

int _TWSocketSetFindSlotForFDLocked(TWSocketSet *set, int fd)
{
    if (fd < 0) return -1;
    int highest = set->highest;
    for (int i = 0; i <= highest && i < kSocketSetMaxSockets; i++)
        if (set->sockets[i].inUse && set->sockets[i].fd == fd) return i;
    return -1;
}

static void fillView(TWSocketSet *set, int i, SocketSetSlotView *v)
{
    TWSocketSetSocket &s = set->sockets[i];
    v->index = i;
    v->fd = s.fd;
    v->tag = s.tag;
    v->type = s.type;
    v->flags = s.flags;
    v->optional = s.optional;
    v->tls = s.tls;
    v->connected = s.connected;
    v->generation = s.generation;
}

bool _TWSocketSetViewForTag(TWSocketSet *set, int tag, SocketSetSlotView *v)
{
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) return false;
    fillView(set, i, v);
    return true;
}

bool _TWSocketSetViewForFD(TWSocketSet *set, int fd, SocketSetSlotView *v)
{
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotForFDLocked(set, fd);
    if (i < 0) return false;
    fillView(set, i, v);
    return true;
}

bool _TWSocketSetViewIsCurrent(TWSocketSet *set, const SocketSetSlotView &v)
{
    if (v.index < 0) return false;
    const TWSocketSetSocket &s = set->sockets[v.index];
    return s.inUse && s.generation == v.generation && s.fd == v.fd;
}

int _TWSocketSetGetTagForFD(TWSocketSet *set, int fd)
{
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotForFDLocked(set, fd);
    return i < 0 ? -1 : set->sockets[i].tag;
}

void _TWSocketSetResetSlotLocked(TWSocketSet *set, TWSocketSetSocket *s)
{
    const TWSocketSetHooks *hooks = _TWSocketSetHooks();
    if ((s->chacha || s->gcm) && s->ownsCiphers && hooks->releaseCiphers) hooks->releaseCiphers(s);
    if (s->pendingRequest && hooks->releasePendingRequest) hooks->releasePendingRequest(s);
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        std::memset(s->httpState, 0, sizeof(s->httpState));
        s->realm[0] = s->nonce[0] = s->serverNonce[0] = 0;
    }
    TWListDestroyFull(s->passwords, freeText);
    uint64_t generation = s->generation + 1;
    s->fd = -1;
    s->tag = 0;
    s->inUse = s->reserved = false;
    s->generation = generation;
    s->type = s->flags = 0;
    s->optional = s->wantsHTTP = false;
    s->extraData = 0;
    std::memset(&s->localAddress, 0, sizeof(s->localAddress));
    std::memset(&s->remoteAddress, 0, sizeof(s->remoteAddress));
    std::memset(&s->lastRxAddress, 0, sizeof(s->lastRxAddress));
    s->lastRxLength = 0;
    s->connected = false;
    {
        std::lock_guard<std::mutex> l(s->slotLock);
        s->failed = false;
    }
    s->sendBufferDisabled = s->largeSendBuffer = s->closeAfterSend = s->closeAfterReceive = false;
    s->sendTimeLimit = 0;
    s->endReason = 0;
    s->peerEnded = false;
    s->peerEndReason = 0;
    s->passwordDisabled = false;
    s->passwords = nullptr;
    s->pendingRequest = nullptr;
    s->cseq = 1;
    s->tls = s->tlsMadeBySet = false;
    s->serverName[0] = 0;
    s->tlsContext = nullptr;
    s->tlsSession = nullptr;
    s->chacha = s->gcm = s->ownsCiphers = s->appendNonce = false;
    s->writeCipher = s->readCipher = nullptr;
}

// ---- poll arrays (the record lock is held) ----

int _TWSocketSetAddFDToPollSet(TWSocketSet *set, int fd, short events, SocketSetThreadKind kind)
{
    TWSocketSetThread &t = set->threads[kind];
    for (int i = 0; i < kSocketSetPollEntries; i++)
        if (t.entries[i].fd == fd) return i;
    for (int i = 0; i < kSocketSetPollEntries; i++) {
        if (t.entries[i].fd != -1) continue;
        t.entries[i] = pollfd{fd, events, 0};
        t.count++;
        if (i > t.highest) t.highest = i;
        return i;
    }
    static const char *const names[] = {"listen", "connect", "receive", "send"};
    TW_LOGE(SOCKETSET_TAG, "Failed to find an index for a new socket in %s poll set", names[kind]);
    return -1;
}

void _TWSocketSetRemoveFDFromPollSet(TWSocketSet *set, int fd, SocketSetThreadKind kind)
{
    TWSocketSetThread &t = set->threads[kind];
    for (int i = 0; i <= t.highest; i++) {
        if (t.entries[i].fd != fd) continue;
        t.entries[i] = pollfd{-1, 0, 0};
        t.count--;
    }
}

static void dropFromPollSets(TWSocketSet *set, int fd)
{
    static const SocketSetThreadKind kinds[] = {kSocketSetThreadListen, kSocketSetThreadReceive, kSocketSetThreadSend};
    static const char wake[] = {'X', 'B', 'A'};
    for (int k = 0; k < 3; k++) {
        TWSocketSetThread &t = set->threads[kinds[k]];
        std::lock_guard<std::mutex> l(t.lock);
        _TWSocketSetRemoveFDFromPollSet(set, fd, kinds[k]);
        _TWSocketSetWritePipe(t.pipe[1], &wake[k], 1);
        t.condition.notify_all();
    }
}

static bool isListening(TWSocketSet *set, int fd)
{
    TWSocketSetThread &t = set->threads[kSocketSetThreadListen];
    std::lock_guard<std::mutex> l(t.lock);
    for (int i = 0; i <= t.highest; i++)
        if (t.entries[i].fd == fd) return true;
    return false;
}

static void applyKeepaliveTo(TWSocketSet *set, int fd)
{
    int on = set->keepAlive ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    if (!on) return;
    // A silent peer is declared dead after idle + interval x count seconds.
    int idle = set->keepAliveIdle, interval = set->keepAliveInterval, count = set->keepAliveCount;
    if (idle > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    if (interval > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    if (count > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

void _TWSocketSetApplyKeepalive(TWSocketSet *set)
{
    std::lock_guard<std::mutex> g(set->guard);
    for (int i = 0; i <= set->highest; i++) {
        TWSocketSetSocket &s = set->sockets[i];
        if (!s.inUse || s.fd < 0 || isListening(set, s.fd)) continue;
        if (s.type == kSocketTypeTCPClient || s.type == kSocketTypeTCPServer || s.type == 1) applyKeepaliveTo(set, s.fd);
    }
}

void SocketSetSetKeepalive(TWSocketSet *set, bool enable, int idle, int interval, int count)
{
    if (!set) return;
    set->keepAlive = enable;
    set->keepAliveIdle = idle;
    set->keepAliveInterval = interval;
    set->keepAliveCount = count;
    _TWSocketSetApplyKeepalive(set);
}

// ---- descriptor makers ----

static void setPort(sockaddr_storage *a, int port)
{
    if (a->ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(uint16_t(port));
    if (a->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(uint16_t(port));
}

static int portOf(const sockaddr_storage *a)
{
    if (a->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
    if (a->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
    return 0;
}

static SocketSetDescriptor *makeLocal(SocketSetDescriptor *d, uint32_t type, int family, int port, int tag)
{
    if (!d) return d;
    std::memset(d, 0, sizeof(*d));
    d->type = type;
    d->family = uint32_t(family);
    if (family == int(kSocketSetFamilyIPv6)) {
        d->localAddress.ss_family = AF_INET6;
    } else if (family == int(kSocketSetFamilyIPv4)) {
        d->localAddress.ss_family = AF_INET;
    } else {
        TW_LOGE(SOCKETSET_TAG, "Unhandled UDP local family: %i", family);
    }
    setPort(&d->localAddress, port);
    d->tag = tag;
    return d;
}

SocketSetDescriptor *SocketSetMakeTCPServerDescriptorForLocalPort(SocketSetDescriptor *d, int family, int port, int tag)
{
    return makeLocal(d, kSocketTypeTCPServer, family, port, tag);
}

SocketSetDescriptor *SocketSetMakeUDPDescriptorForLocalPort(SocketSetDescriptor *d, int family, int port, int tag)
{
    return makeLocal(d, kSocketTypeUDPLocal, family, port, tag);
}

static uint32_t familyOf(const sockaddr_storage *a)
{
    if (a->ss_family == AF_INET) return kSocketSetFamilyIPv4;
    return a->ss_family == AF_INET6 ? uint32_t(kSocketSetFamilyIPv6) : 0u;
}

SocketSetDescriptor *SocketSetMakeTCPClientDescriptorFromRemoteAddress(SocketSetDescriptor *d,
                                                                       const sockaddr_storage *remote, int tag)
{
    if (!d) return d;
    std::memset(d, 0, sizeof(*d));
    d->type = kSocketTypeTCPClient;
    if (remote) {
        d->family = familyOf(remote);
        d->remoteAddress = *remote;
        d->localAddress.ss_family = remote->ss_family;
    }
    d->tag = tag;
    return d;
}

SocketSetDescriptor *SocketSetMakeUDPClientDescriptorFromRemoteAddress(SocketSetDescriptor *d,
                                                                       const sockaddr_storage *remote, int localPort,
                                                                       int remotePort, int tag)
{
    if (!d) return d;
    std::memset(d, 0, sizeof(*d));
    d->type = kSocketTypeUDPClient;
    if (remote) {
        d->remoteAddress = *remote;
        if (remote->ss_family == AF_INET || remote->ss_family == AF_INET6) {
            d->family = familyOf(remote);
            d->localAddress.ss_family = remote->ss_family;
            setPort(&d->localAddress, localPort);
            setPort(&d->remoteAddress, remotePort);
        }
    }
    d->tag = tag;
    return d;
}

SocketSetExistingDescriptor *SocketSetMakeExistingDescriptorFromRemoteAddress(SocketSetExistingDescriptor *d,
                                                                              const sockaddr_storage *remote, int fd,
                                                                              int tag)
{
    if (!d) return d;
    std::memset(d, 0, sizeof(*d));
    d->type = kSocketTypeTCPClient;
    if (remote) {
        d->family = familyOf(remote);
        d->remoteAddress = *remote;
    }
    d->fd = fd;
    d->tag = tag;
    return d;
}

// ---- host resolution ----

static bool isDottedIPv4(const char *text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    char back[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, back, sizeof(back));
    return std::strcmp(back, text) == 0;
}

static bool isLinkLocalIPv4(const in_addr &a) { return (ntohl(a.s_addr) >> 16) == 0xA9FE; }

// The IPv4 addresses of a name, in the resolver's order (at most 8).
static int lookUp(const char *name, in_addr *out, int max, int *error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    *error = rc;
    if (rc != 0) return 0;
    int n = 0;
    for (addrinfo *r = res; r && n < max; r = r->ai_next) {
        in_addr a = reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr;
        bool seen = false;
        for (int k = 0; k < n; k++) seen = seen || out[k].s_addr == a.s_addr;
        if (!seen) out[n++] = a;
    }
    freeaddrinfo(res);
    return n;
}

bool SocketSetResolveHost(const char *name, char **out)
{
    if (!name || !out) return false;
    *out = nullptr;
    if (isDottedIPv4(name)) return true;
    TW_LOGV(SOCKETSET_TAG, "Resolving %s to final IP...", name);
    in_addr found[8];
    int error = 0;
    int n = lookUp(name, found, 8, &error);
    if (n == 0) {
        TW_LOGE(SOCKETSET_TAG, "Null host resolution: %s (%i)", error ? gai_strerror(error) : "no address", error);
        return false;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &found[0], text, sizeof(text));
    TW_LOGV(SOCKETSET_TAG, "Resolved to %s..", text);
    if (isLinkLocalIPv4(found[0]) && n > 1) {
        // A link-local first answer: ask again after a second and take the second address.
        in_addr chosen = found[1];
        std::this_thread::sleep_for(std::chrono::seconds(1));
        in_addr again[8];
        if (lookUp(name, again, 8, &error) > 1) chosen = again[1];
        inet_ntop(AF_INET, &chosen, text, sizeof(text));
        TW_LOGV(SOCKETSET_TAG, "Skipping 169 address, trying %s...", text);
    }
    *out = strdup(text);
    return *out != nullptr;
}

// ---- interface selection ----

// Chooses the first non-loopback interface with an address of the family and
// destroys the rest of the list.
static TWNetworkInterface *chooseInterface(TWList *list, int family, int tag, bool connectThread)
{
    TWNetworkInterface *chosen = nullptr;
    int position = 0;
    for (TWList *n = list; n; n = n->next, position++) {
        auto *i = static_cast<TWNetworkInterface *>(n->data);
        if (!i || chosen || TWNetworkInterfaceIsLoopback(i)) continue;
        bool ok;
        if (family == AF_INET) {
            ok = TWNetworkInterfaceHasIPv4Address(i);
        } else if (family == AF_INET6) {
            ok = TWNetworkInterfaceHasIPv6Address(i);
        } else {
            TW_LOGE(SOCKETSET_TAG,
                    connectThread ? "In connect thread, local address is neither IPv4 nor IPv6 when selecting interface "
                                    "for socket tag %i @ %i: %i"
                                  : "Local address is neither IPv4 nor IPv6 when selecting interface for socket tag %i "
                                    "@ %i: %i",
                    tag, position, family);
            ok = false;
        }
        if (ok) {
            chosen = i;
            n->data = nullptr;
        }
    }
    TWListDestroyFull(list, TWInterfaceEnumeratorDestroyNetworkInterface);
    if (chosen) {
        TWString *name = TWNetworkInterfaceGetName(chosen);
        if (connectThread)
            TW_LOGI(SOCKETSET_TAG, "In connect thread, selected network interface with name \"%s\" for socket tag \"%i\"",
                    name ? TWStringCString(name) : "", tag);
        else
            TW_LOGI(SOCKETSET_TAG, "Selected network interface with name \"%s\" for socket tag \"%i\"",
                    name ? TWStringCString(name) : "", tag);
    }
    return chosen;
}

TWNetworkInterface *_TWSocketSetChooseInterface(TWSocketSet *set, int tag, int family, bool connectThread,
                                                bool *asked)
{
    *asked = false;
    SocketSetInterfacesCallback cb = set->interfacesCallback.load();
    if (!cb) return nullptr;
    *asked = true;
    TWList *list = cb(set, tag, set->context.load());
    if (!list) return nullptr;
    return chooseInterface(list, family, tag, connectThread);
}

// Writes the interface's address of the family (or the wildcard) into `a`,
// keeping its port. False when the interface has no such address.
bool _TWSocketSetInterfaceAddress(TWNetworkInterface *i, int family, sockaddr_storage *a)
{
    int port = portOf(a);
    std::memset(a, 0, sizeof(*a));
    a->ss_family = sa_family_t(family);
    setPort(a, port);
    if (!i) return false;
    if (family == AF_INET6) {
        TWString *t = TWNetworkInterfaceGetIPv6Address(i);
        if (!t) return false;
        char text[INET6_ADDRSTRLEN + 32];
        std::snprintf(text, sizeof(text), "%s", TWStringCString(t));
        if (char *pct = std::strchr(text, '%')) *pct = 0;
        return inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 *>(a)->sin6_addr) == 1;
    }
    TWString *t = TWNetworkInterfaceGetIPv4Address(i);
    if (!t) return false;
    return inet_pton(AF_INET, TWStringCString(t), &reinterpret_cast<sockaddr_in *>(a)->sin_addr) == 1;
}

static socklen_t lengthOf(const sockaddr_storage *a)
{
    return a->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : a->ss_family == AF_INET ? sizeof(sockaddr_in) : 0;
}

// ---- adding ----

static void releaseSlotReservation(TWSocketSet *set, int index, int fd)
{
    if (fd >= 0) close(fd);
    std::lock_guard<std::mutex> g(set->guard);
    TWSocketSetSocket &s = set->sockets[index];
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.httpBuffer) TWObjectRelease(s.httpBuffer);
        s.httpBuffer = nullptr;
    }
    _TWSocketSetResetSlotLocked(set, &s);
}

static void raiseHighestLocked(TWSocketSet *set, int index)
{
    if (index > set->highest) set->highest = index;
}

bool SocketSetAddSocketDescriptorToSet(TWSocketSet *set, const SocketSetDescriptor *descriptor)
{
    if (!set || !descriptor) return false;
    SocketSetReference keep(set);
    const SocketSetDescriptor d = *descriptor;

    // 1. Reserve the first free slot under the guard, so two adds never share one.
    int index = -1;
    {
        std::lock_guard<std::mutex> g(set->guard);
        if (!set->running) return false;
        for (int i = 0; i < kSocketSetMaxSockets && index < 0; i++)
            if (!set->sockets[i].inUse && !set->sockets[i].reserved) index = i;
        if (index < 0) return false;
        set->sockets[index].reserved = true;
    }
    TWSocketSetSocket &s = set->sockets[index];

    // 2. Resolve a host name.
    sockaddr_storage remote = d.remoteAddress;
    if (d.hostName) {
        char *resolved = nullptr;
        if (!SocketSetResolveHost(d.hostName, &resolved)) {
            TW_LOGE(SOCKETSET_TAG, "Host resolution failure");
            releaseSlotReservation(set, index, -1);
            return false;
        }
        if (resolved) {
            std::memset(&remote, 0, sizeof(remote));
            auto *in = reinterpret_cast<sockaddr_in *>(&remote);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, resolved, &in->sin_addr);
            in->sin_port = htons(d.resolvePort);
            std::free(resolved);
        }
    }

    // 3. Reset the slot from the descriptor (the slot is reserved: only we touch it).
    s.localAddress = d.localAddress;
    s.remoteAddress = remote;
    s.type = d.type;
    s.tag = d.tag;
    s.flags = d.flags;
    s.optional = d.optional;
    s.wantsHTTP = d.wantsHTTP;
    s.tls = d.useTLS;
    s.tlsMadeBySet = false;
    if (d.serverName && d.serverName[0]) {
        std::strncpy(s.serverName, d.serverName, 256);
        s.serverName[256] = 0;
    } else if (d.useTLS && d.hostName) {
        // The host name the caller connects to is what the peer must prove.
        std::strncpy(s.serverName, d.hostName, 256);
        s.serverName[256] = 0;
    } else {
        s.serverName[0] = 0;
    }
    s.cseq = 1;
    {
        std::lock_guard<std::mutex> g(set->guard);
        if (set->setGCM) {
            s.gcm = true;
            s.writeCipher = set->setWriteCipher;
            s.readCipher = set->setReadCipher;
        } else if (set->setChaCha) {
            s.chacha = true;
            s.appendNonce = set->setAppendNonce;
            s.writeCipher = set->setWriteCipher;
            s.readCipher = set->setReadCipher;
        }
        s.passwords = copyPasswordList(set->passwords);
    }
    if (d.wantsHTTP) {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.httpBuffer) TWObjectRelease(s.httpBuffer);
        s.httpBuffer = TWDataWithCapacity(1024);
    }

    // 4. Family.
    int family;
    if (d.family == kSocketSetFamilyIPv4) {
        family = AF_INET;
    } else if (d.family == kSocketSetFamilyIPv6) {
        family = AF_INET6;
    } else {
        TW_LOGE(SOCKETSET_TAG, "Tried to make a socket type from an unsupported family");
        releaseSlotReservation(set, index, -1);
        return false;
    }
    if (s.localAddress.ss_family == 0) s.localAddress.ss_family = sa_family_t(family);

    // 5. The socket.
    bool datagram = d.type >= kSocketTypeUDPLocal && d.type <= kSocketTypeMulticastTransmitter;
    int fd = socket(family, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TW_LOGE(SOCKETSET_TAG, "Error creating socket: %s (%i)", strerror(errno), errno);
        releaseSlotReservation(set, index, -1);
        return false;
    }

    // 6. Options. (Broken pipes never raise SIGPIPE: every send passes MSG_NOSIGNAL.)
    int one = 1;
    // A datagram socket on a port the kernel picks (port 0) has it to
    // itself: with SO_REUSEADDR Linux may give it a port that another such
    // socket holds, and of two sockets on one port only one receives.
    const bool portOfItsOwn = datagram && portOf(&s.localAddress) == 0;
    if (!set->huntForPorts && !portOfItsOwn) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (!datagram) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    // 7. The interface.
    bool asked = false;
    TWNetworkInterface *chosen =
        d.type == kSocketTypeTCPClient ? nullptr
                                       : _TWSocketSetChooseInterface(set, d.tag, s.localAddress.ss_family, false, &asked);
    auto finishInterface = [&] {
        if (asked && !chosen) TW_LOGE(SOCKETSET_TAG, "Network interface bind error for socket tag \"%i\"!", d.tag);
        TWNetworkInterfaceDestroy(chosen);
        chosen = nullptr;
    };
    auto fail = [&] {
        finishInterface();
        releaseSlotReservation(set, index, fd);
        return false;
    };

    // 8. By type.
    bool connected = false;
    switch (d.type) {
    case kSocketTypeTCPClient:
        break;
    case kSocketTypeUDPClient:
        connected = true;
        break;
    case kSocketTypeMulticastTransmitter: {
        int fam = s.localAddress.ss_family;
        if (fam != AF_INET && fam != AF_INET6) {
            TW_LOGE(SOCKETSET_TAG, "Attempting to add a multicast transmitter with an incorrect family for socket tag \"%i\"",
                    d.tag);
            return fail();
        }
        setPort(&s.localAddress, 0);
        if (!_TWSocketSetInterfaceAddress(chosen, fam, &s.localAddress) && asked) {
            TW_LOGE(SOCKETSET_TAG,
                    fam == AF_INET6
                        ? "Failed to get IPv6 address from network interface when binding with tag \"%i\" for multicast"
                        : "Failed to get IPv4 address from network interface when binding with tag \"%i\" for multicast",
                    d.tag);
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&s.localAddress), lengthOf(&s.localAddress)) != 0) {
            TW_LOGE(SOCKETSET_TAG, "Error binding multicast socket to interface: %s (%i)", strerror(errno), errno);
            return fail();
        }
        uint8_t ttl = 3, loop = 1;
        if (fam == AF_INET) {
            in_addr ifAddr = reinterpret_cast<sockaddr_in *>(&s.localAddress)->sin_addr;
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr));
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, 1);
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, 1);
        } else {
            int hops = 3, loop6 = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop6, sizeof(loop6));
        }
        connected = true;
        break;
    }
    case kSocketTypeTCPServer:
    case 1:
    case kSocketTypeUDPLocal:
    case kSocketTypeMulticastReceiver: {
        int fam = s.localAddress.ss_family;
        bool hasHostAddress = (d.type == kSocketTypeTCPServer || d.type == 1) &&
                              !addressIsUnset(&s.localAddress);
        if (asked || !hasHostAddress) {
            if (!_TWSocketSetInterfaceAddress(chosen, fam, &s.localAddress) && asked) {
                if (fam == AF_INET6)
                    TW_LOGE(SOCKETSET_TAG, "Failed to get IPv6 address from network interface when binding with tag \"%i\"",
                            d.tag);
                else if (fam == AF_INET)
                    TW_LOGE(SOCKETSET_TAG, "Failed to get IPv4 address from network interface when binding with tag \"%i\"",
                            d.tag);
            }
        }
        if (fam != AF_INET && fam != AF_INET6) TW_LOGE(SOCKETSET_TAG, "Local address is neither IPv4 nor IPv6: %i", fam);
        for (;;) {
            if (bind(fd, reinterpret_cast<sockaddr *>(&s.localAddress), lengthOf(&s.localAddress)) == 0) break;
            int err = errno;
            int port = portOf(&s.localAddress);
            if (err == EADDRINUSE && set->huntForPorts && port != 0 && port < 65535) {
                if (fam != AF_INET && fam != AF_INET6) {
                    TW_LOGE(SOCKETSET_TAG, "Cannot increment port for unsupported family");
                    return fail();
                }
                setPort(&s.localAddress, port + 1);
                TW_LOGV(SOCKETSET_TAG, "Port in use, incrementing to %i", port + 1);
                continue;
            }
            TW_LOGE(SOCKETSET_TAG, "Error binding socket tag %i: %s (%i) port: %i", d.tag, strerror(err), err, port);
            return fail();
        }
        if (d.type == kSocketTypeUDPLocal && (d.flags & kSocketSetFlagLargeReceiveBuffer)) {
            int size = 0;
            socklen_t len = sizeof(size);
            if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
                TW_LOGE(SOCKETSET_TAG, "Error getting SO_RCVBUF: %s", strerror(errno));
            } else {
                TW_LOGI(SOCKETSET_TAG, "Initial SO_RCVBUF was %i", size);
                if (size > 0x3FFFF) {
                    TW_LOGI(SOCKETSET_TAG, "We are happy with that SO_RCVBUF, no changes made");
                } else {
                    int want = 0x40000;
                    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0)
                        TW_LOGE(SOCKETSET_TAG, "Error setting SO_RCVBUF: %s", strerror(errno));
                    len = sizeof(size);
                    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
                    TW_LOGI(SOCKETSET_TAG, "New SO_RCVBUF was %i (Attempted %i)", size, want);
                }
            }
        }
        if (d.type == kSocketTypeMulticastReceiver) {
            int rc = -1;
            if (remote.ss_family == AF_INET6) {
                ipv6_mreq m{};
                m.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6 *>(&remote)->sin6_addr;
                m.ipv6mr_interface = reinterpret_cast<sockaddr_in6 *>(&remote)->sin6_scope_id;
                rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m));
            } else if (remote.ss_family == AF_INET) {
                ip_mreq m{};
                m.imr_multiaddr = reinterpret_cast<sockaddr_in *>(&remote)->sin_addr;
                m.imr_interface.s_addr = htonl(INADDR_ANY);
                rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
            } else {
                TW_LOGE(SOCKETSET_TAG, "Attempting to add a multicast receiver with an incorrect family for socket tag \"%i\"",
                        d.tag);
            }
            if (rc != 0) {
                TW_LOGE(SOCKETSET_TAG, "Error joining the multicast group!: %s (%i)", strerror(errno), errno);
                return fail();
            }
        }
        connected = true;
        break;
    }
    default:
        TW_LOGE(SOCKETSET_TAG, "Unknown socket type %u for tag %i", d.type, d.tag);
        return fail();
    }

    // 9. The interface is no longer needed.
    finishInterface();

    // 11 (before publishing). A listening socket listens first.
    bool listening = d.type == kSocketTypeTCPServer || d.type == 1;
    if (listening && listen(fd, 32) != 0) {
        TW_LOGE(SOCKETSET_TAG, "Error listening socket tag \"%i\": %s (%i)", d.tag, strerror(errno), errno);
        return fail();
    }

    // 10. Publish the slot.
    {
        std::lock_guard<std::mutex> g(set->guard);
        s.fd = fd;
        s.inUse = true;
        s.reserved = false;
        s.connected = connected;
        raiseHighestLocked(set, index);
    }
    if (set->miracast) {
        TW_LOGV(SOCKETSET_TAG, "Disabling send buffer for Miracast socket");
        s.sendBufferDisabled = true;
    }

    if (d.type == kSocketTypeTCPClient) {
        if (_TWSocketSetStartThread(set, kSocketSetThreadConnect)) _TWSocketSetWakeThread(set, kSocketSetThreadConnect);
    } else if (listening) {
        if (_TWSocketSetStartThread(set, kSocketSetThreadListen)) {
            TWSocketSetThread &t = set->threads[kSocketSetThreadListen];
            std::lock_guard<std::mutex> l(t.lock);
            if (_TWSocketSetAddFDToPollSet(set, fd, POLLRDNORM, kSocketSetThreadListen) < 0)
                TW_LOGE(SOCKETSET_TAG, "Failed to add file descriptor %i to listen poll set", fd);
            _TWSocketSetWritePipe(t.pipe[1], "X", 1);
            t.condition.notify_all();
        }
    } else if (d.type == kSocketTypeUDPLocal || d.type == kSocketTypeMulticastReceiver) {
        _TWSocketSetAddSocketToRecvSet(set, fd);
    }

    // 12. Keep-alive.
    _TWSocketSetApplyKeepalive(set);
    return true;
}

static void fillFromSystemLocked(TWSocketSetSocket &s, bool local)
{
    sockaddr_storage &a = local ? s.localAddress : s.remoteAddress;
    bool unset = addressIsUnset(&a) || portOf(&a) == 0;
    if (!unset || s.fd < 0) return;
    sockaddr_storage got{};
    socklen_t len = sizeof(got);
    int rc = local ? getsockname(s.fd, reinterpret_cast<sockaddr *>(&got), &len)
                   : getpeername(s.fd, reinterpret_cast<sockaddr *>(&got), &len);
    if (rc == 0) {
        a = got;
    } else if (local) {
        if (errno != EADDRINUSE) TW_LOGE(SOCKETSET_TAG, "Failed to get local address: %i", errno);
    } else {
        TW_LOGE(SOCKETSET_TAG, "Failed to get remote address: %i", errno);
    }
}

bool SocketSetAddExistingSocketDescriptorToSet(TWSocketSet *set, const SocketSetExistingDescriptor *d)
{
    if (!set || !d) return false;
    SocketSetReference keep(set);
    int fd = d->fd;
    {
        std::lock_guard<std::mutex> g(set->guard);
        if (!set->running) return false;
        int index = -1;
        for (int i = 0; i < kSocketSetMaxSockets && index < 0; i++)
            if (!set->sockets[i].inUse && !set->sockets[i].reserved) index = i;
        if (index < 0) return false;
        TWSocketSetSocket &s = set->sockets[index];
        s.localAddress = d->localAddress;
        s.remoteAddress = d->remoteAddress;
        std::memset(&s.lastRxAddress, 0, sizeof(s.lastRxAddress));
        s.lastRxLength = 0;
        s.flags = d->flags;
        s.type = d->type;
        s.tag = d->tag;
        s.fd = fd;
        s.wantsHTTP = d->wantsHTTP;
        s.optional = d->optional;
        s.cseq = 1;
        TWListDestroyFull(s.passwords, freeText);
        s.passwords = nullptr;
        if (d->passwords) {
            for (uint32_t k = 0; k < TWArrayCount(d->passwords); k++)
                if (TWString *p = TWArrayStringObjectAtIndex(d->passwords, k))
                    if (char *t = strdup(TWStringCString(p))) s.passwords = TWListAppend(s.passwords, t, std::strlen(t) + 1);
        } else {
            s.passwords = copyPasswordList(set->passwords);
        }
        {
            std::lock_guard<std::mutex> h(set->httpLock);
            if (s.httpBuffer) TWObjectRelease(s.httpBuffer);
            s.httpBuffer = d->wantsHTTP ? TWDataWithCapacity(1024) : nullptr;
        }
        if (d->tlsSession && d->tlsContext) {
            s.tls = true;
            s.tlsSession = d->tlsSession;
            s.tlsContext = d->tlsContext;
            s.tlsMadeBySet = false;
        }
        s.inUse = true;
        s.connected = true;
        raiseHighestLocked(set, index);
        fillFromSystemLocked(s, true);
        fillFromSystemLocked(s, false);
    }
    _TWSocketSetAddSocketToRecvSet(set, fd);
    _TWSocketSetApplyKeepalive(set);
    return true;
}

// ---- adders by parameters ----

static bool addByParameters(TWSocketSet *set, const char *host, int localPort, int remotePort, int type, int tag,
                            bool wantsHTTP, bool useTLS, const char *serverName, uint32_t flags, bool optional)
{
    SocketSetDescriptor d;
    std::memset(&d, 0, sizeof(d));
    d.type = uint32_t(type);
    d.family = kSocketSetFamilyIPv4;
    d.tag = tag;
    auto *local = reinterpret_cast<sockaddr_in *>(&d.localAddress);
    local->sin_family = AF_INET;
    local->sin_port = htons(uint16_t(localPort));
    auto *remote = reinterpret_cast<sockaddr_in *>(&d.remoteAddress);
    remote->sin_family = AF_INET;
    remote->sin_port = htons(uint16_t(remotePort));
    if (host) {
        if (isDottedIPv4(host)) {
            inet_pton(AF_INET, host, &remote->sin_addr);
            if (type == kSocketTypeTCPServer || type == 1) local->sin_addr = remote->sin_addr;
        } else {
            d.hostName = host;
            d.resolvePort = uint16_t(remotePort);
        }
    }
    d.optional = optional;
    d.wantsHTTP = wantsHTTP;
    d.useTLS = useTLS;
    d.serverName = serverName;
    d.flags = flags;
    return SocketSetAddSocketDescriptorToSet(set, &d);
}

bool SocketSetAddSocketToSet(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag, bool http)
{
    return addByParameters(set, host, lp, rp, type, tag, http, false, nullptr, 0, false);
}
bool SocketSetAddSocketToSetWithFlags(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag, bool http,
                                      uint32_t flags)
{
    return addByParameters(set, host, lp, rp, type, tag, http, false, nullptr, flags, false);
}
bool SocketSetAddOptionalSocketToSet(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag, bool http,
                                     bool optional)
{
    return addByParameters(set, host, lp, rp, type, tag, http, false, nullptr, 0, optional);
}
bool SocketSetAddOptionalSocketToSetWithFlags(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag,
                                              bool http, bool optional, uint32_t flags)
{
    return addByParameters(set, host, lp, rp, type, tag, http, false, nullptr, flags, optional);
}
bool SocketSetAddSSLSocketToSet(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag, bool http,
                                bool useTLS, const char *serverName)
{
    return addByParameters(set, host, lp, rp, type, tag, http, useTLS, serverName, 0, false);
}
bool SocketSetAddSSLSocketToSetWithFlags(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag,
                                         bool http, bool useTLS, const char *serverName, uint32_t flags)
{
    return addByParameters(set, host, lp, rp, type, tag, http, useTLS, serverName, flags, false);
}
bool SocketSetAddOptionalSSLSocketToSet(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag,
                                        bool http, bool useTLS, bool optional, const char *serverName)
{
    return addByParameters(set, host, lp, rp, type, tag, http, useTLS, serverName, 0, optional);
}
bool SocketSetAddOptionalSSLSocketToSetWithFlags(TWSocketSet *set, const char *host, int lp, int rp, int type, int tag,
                                                 bool http, bool useTLS, bool optional, const char *serverName,
                                                 uint32_t flags)
{
    return addByParameters(set, host, lp, rp, type, tag, http, useTLS, serverName, flags, optional);
}

static bool adopt(TWSocketSet *set, int fd, int tag, bool http, SSL_CTX *ctx, SSL *ssl, bool optional,
                  TWArray *passwords)
{
    SocketSetExistingDescriptor d;
    std::memset(&d, 0, sizeof(d));
    d.type = kSocketTypeTCPServer;
    d.fd = fd;
    d.tag = tag;
    d.wantsHTTP = http;
    d.optional = optional;
    d.passwords = passwords;
    d.tlsContext = ctx;
    d.tlsSession = ssl;
    return SocketSetAddExistingSocketDescriptorToSet(set, &d);
}

bool SocketSetAddExistingConnectedTCPSocketToSet(TWSocketSet *set, int fd, int tag, bool http)
{
    return adopt(set, fd, tag, http, nullptr, nullptr, false, nullptr);
}
bool SocketSetAddExistingConnectedSSLTCPSocketToSet(TWSocketSet *set, int fd, int tag, bool http, SSL_CTX *ctx, SSL *ssl)
{
    return adopt(set, fd, tag, http, ctx, ssl, false, nullptr);
}
bool SocketSetAddExistingOptionalConnectedTCPSocketToSet(TWSocketSet *set, int fd, int tag, bool http, bool optional)
{
    return adopt(set, fd, tag, http, nullptr, nullptr, optional, nullptr);
}
bool SocketSetAddExistingOptionalConnectedTCPSocketToSetWithPasswords(TWSocketSet *set, int fd, int tag, bool http,
                                                                      bool optional, TWArray *passwords)
{
    return adopt(set, fd, tag, http, nullptr, nullptr, optional, passwords);
}

// ---- leaving the set ----

static void freeSlotResources(TWSocketSet *set, TWSocketSetSocket &s)
{
    {
        std::lock_guard<std::mutex> poll(set->threads[kSocketSetThreadSend].lock);
        std::lock_guard<std::mutex> buffer(set->sendBufferLock);
        SocketSetRingFree(&s.ring);
    }
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.httpBuffer) TWObjectRelease(s.httpBuffer);
        s.httpBuffer = nullptr;
    }
    // The pending request goes with the slot's reset.
}

bool SocketSetRemoveSocketFromSet(TWSocketSet *set, int tag)
{
    if (!set) return false;
    SocketSetReference keep(set);
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) return false;
    TWSocketSetSocket &s = set->sockets[i];
    int fd = s.fd;
    s.inUse = false;
    s.connected = false;
    // A TLS peer is told the session ends before the write side goes.
    if (fd >= 0 && s.tls) _TWSocketSetNotifyTLSClose(set, &s);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    // Out of every poll set before the number can be reused.
    if (fd >= 0) dropFromPollSets(set, fd);
    // A write already under way (it fails at once after the shutdown) ends
    // before the number is released.
    while (s.sendsInFlight.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // The set's own session and context go with the socket; a session handed
    // in by the owner stays the owner's to free.
    if (s.tls) {
        const TWSocketSetHooks *hooks = _TWSocketSetHooks();
        if (hooks->tlsClose) hooks->tlsClose(set, &s, 0);
    }
    if (fd >= 0) close(fd);
    s.fd = -1;
    freeSlotResources(set, s);
    _TWSocketSetResetSlotLocked(set, &s);
    return true;
}

int SocketSetStealSocketFromSet(TWSocketSet *set, int tag)
{
    if (!set) return -1;
    SocketSetReference keep(set);
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) return -1;
    TWSocketSetSocket &s = set->sockets[i];
    int fd = s.fd;
    s.inUse = false;
    s.connected = false;
    s.fd = -1;
    freeSlotResources(set, s);
    _TWSocketSetResetSlotLocked(set, &s);  // a TLS session is forgotten, not freed
    if (fd >= 0) dropFromPollSets(set, fd);
    return fd;
}

bool SocketSetShutdown(TWSocketSet *set, int tag)
{
    if (!set) return false;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) {
        TW_LOGE(SOCKETSET_TAG, "Failed to find socket set to shutdown");
        return false;
    }
    TWSocketSetSocket &s = set->sockets[i];
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.httpBuffer) TWObjectRelease(s.httpBuffer);
        s.httpBuffer = nullptr;
    }
    shutdown(s.fd, SHUT_RDWR);
    return true;
}

// ---- per-tag queries ----

int SocketSetGetFileDescriptorForTag(TWSocketSet *set, int tag)
{
    if (!set) return -1;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    return i < 0 ? -1 : set->sockets[i].fd;
}

enum AddressKind { kRemote, kLocal, kLastRx };

// Copies the address of the tag (filled from the system first for local and
// remote); false with the Error line when there is no such tag.
static bool addressForTag(TWSocketSet *set, int tag, AddressKind kind, sockaddr_storage *out, const char *missing)
{
    std::memset(out, 0, sizeof(*out));
    if (!set) return false;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) {
        TW_LOGE(SOCKETSET_TAG, missing, tag);
        return false;
    }
    TWSocketSetSocket &s = set->sockets[i];
    if (kind == kRemote) fillFromSystemLocked(s, false);
    if (kind == kLocal) fillFromSystemLocked(s, true);
    *out = kind == kRemote ? s.remoteAddress : kind == kLocal ? s.localAddress : s.lastRxAddress;
    return true;
}

static const char *hostText(TWSocketSet *set, int tag, AddressKind kind, char *buffer, size_t size, const char *missing,
                            const char *unknown)
{
    sockaddr_storage a;
    std::snprintf(buffer, size, "0.0.0.0");
    if (!addressForTag(set, tag, kind, &a, missing)) return buffer;
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&a)->sin_addr, buffer, socklen_t(size));
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr, buffer, socklen_t(size));
    else
        TW_LOGE(SOCKETSET_TAG, unknown, tag, int(a.ss_family));
    return buffer;
}

static int portText(TWSocketSet *set, int tag, AddressKind kind, const char *missing, const char *unknown)
{
    sockaddr_storage a;
    if (!addressForTag(set, tag, kind, &a, missing)) return 0;
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) {
        TW_LOGE(SOCKETSET_TAG, unknown, tag, int(a.ss_family));
        return 0;
    }
    return portOf(&a);
}

const char *SocketSetGetRemoteHostForTag(TWSocketSet *set, int tag)
{
    static thread_local char buffer[46];
    return hostText(set, tag, kRemote, buffer, sizeof(buffer), "Cannot get remote address without a socket for tag %i",
                    "Cannot get remote address for tag %i with unknown family %i");
}

const char *SocketSetGetLocalHostForTag(TWSocketSet *set, int tag)
{
    static thread_local char buffer[46];
    return hostText(set, tag, kLocal, buffer, sizeof(buffer), "Cannot get local address without a socket for tag %i",
                    "Cannot get local address for tag %i with unknown family %i");
}

const char *SocketSetGetLastRxAddressForTag(TWSocketSet *set, int tag)
{
    static thread_local char buffer[46];
    return hostText(set, tag, kLastRx, buffer, sizeof(buffer), "Cannot get last RX address without a socket for tag %i",
                    "Cannot get last RX address for tag %i with unknown family %i");
}

int SocketSetGetRemotePortForTag(TWSocketSet *set, int tag)
{
    return portText(set, tag, kRemote, "Cannot get remote port without a socket for tag %i",
                    "Cannot get remote port for tag %i with unknown family %i");
}

int SocketSetGetLocalPortForTag(TWSocketSet *set, int tag)
{
    return portText(set, tag, kLocal, "Cannot get local port without a socket for tag %i",
                    "Cannot get local port for tag %i with unknown family %i");
}

int SocketSetGetLastRxSrcPortForTag(TWSocketSet *set, int tag)
{
    return portText(set, tag, kLastRx, "Cannot get last RX port without a socket for tag %i",
                    "Cannot get last RX port for tag %i with unknown family %i");
}

void SocketSetGetRemoteAddressForTag(TWSocketSet *set, int tag, sockaddr_storage *out)
{
    sockaddr_storage a;
    if (addressForTag(set, tag, kRemote, &a, "Cannot get remote address without a socket for tag %i") && out) *out = a;
}

void SocketSetGetLocalAddressForTag(TWSocketSet *set, int tag, sockaddr_storage *out)
{
    sockaddr_storage a;
    if (addressForTag(set, tag, kLocal, &a, "Cannot get local address without a socket for tag %i") && out) *out = a;
}

void SocketSetGetLastRxAddressForTagWithStorageReference(TWSocketSet *set, int tag, sockaddr_storage *out)
{
    sockaddr_storage a;
    if (addressForTag(set, tag, kLastRx, &a, "Cannot get last rx address without a socket for tag %i") && out) *out = a;
}

void SocketSetSetRemotePortForTag(TWSocketSet *set, int port, int tag)
{
    if (!set) return;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) return;
    sockaddr_storage &a = set->sockets[i].remoteAddress;
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) {
        TW_LOGE(SOCKETSET_TAG, "Attempted to set a remote port for tag %i, which has an invalid family: %i", tag,
                int(a.ss_family));
        return;
    }
    setPort(&a, port);
}

void SocketSetSetExtradataForSocketWithTag(TWSocketSet *set, int tag, uint32_t value)
{
    if (!set) return;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i >= 0) set->sockets[i].extraData = value;
}

uint32_t SocketSetGetExtradataForSocketWithTag(TWSocketSet *set, int tag)
{
    if (!set) return 0;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    return i < 0 ? 0 : set->sockets[i].extraData;
}
