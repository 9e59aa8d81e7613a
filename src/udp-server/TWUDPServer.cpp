// The UDP server: binding (with port hunting, multicast and interface choice),
// the receive thread, sends and the reference count.
#include "udp-server/TWUDPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "networking-tools/TWNetworkInterface.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

#define UDP_TAG "UDPSERVER"

namespace {
constexpr size_t kReceiveBufferSize = 9000;
constexpr int kPollMilliseconds = 100;
}  // namespace

struct TWUDPServer {
    std::atomic<uint16_t> port{0};
    uint16_t huntStart = 0;
    in6_addr bindIPv6 = in6addr_any;
    uint32_t bindIPv4 = 0;  // network order
    uint32_t bindMode = kTWUDPServerBindDualStack;
    sockaddr_storage destination{};
    socklen_t destinationLength = 0;
    uint32_t options = 0;

    TWUDPServerLaunchedCallback launched = nullptr;      // under the lock
    TWUDPServerReceiveCallback receive = nullptr;        // under the lock
    TWUDPServerInterfacesCallback interfaces = nullptr;  // under the lock
    void *context = nullptr;                             // under the lock
    std::atomic<void *> opaque{nullptr};

    std::atomic<int> fd{-1};
    int logTag = 0;
    std::thread thread;
    std::vector<unsigned char> buffer;

    bool joinMulticast = false;
    uint32_t multicastGroup = 0;      // network order
    uint32_t multicastInterface = 0;  // network order

    uint32_t state = kTWUDPServerStateCreated;  // under the lock
    std::string errorText;                      // under the lock

    uint64_t outputBufferSizes[2] = {0, 0};
    uint64_t receiveBufferSizes[2] = {0, 0};
    std::atomic<uint32_t> lastSendBlocked{0};

    int references = 1;  // under the lock
    std::recursive_mutex lock;

    // The receive callback in progress, so that a shutdown from another thread
    // can wait for it (under the lock).
    bool inCallback = false;
    std::thread::id receiveThread;
    std::condition_variable_any callbackDone;
};

static void destroyServer(TWUDPServer *server)
{
    int fd = server->fd.exchange(-1);
    if (fd >= 0) close(fd);
    if (server->thread.joinable()) {
        if (server->thread.get_id() == std::this_thread::get_id())
            server->thread.detach();
        else
            server->thread.join();
    }
    delete server;
}

TWUDPServer *TWUDPServerRetain(TWUDPServer *server)
{
    if (!server) return nullptr;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    server->references++;
    return server;
}

void TWUDPServerRelease(TWUDPServer *server)
{
    if (!server) return;
    bool last;
    {
        std::lock_guard<std::recursive_mutex> l(server->lock);
        last = --server->references == 0;
    }
    if (last) destroyServer(server);
}

TWUDPServer *TWUDPServerCreate(uint16_t port, uint16_t huntStart, uint32_t flags, TWUDPServerLaunchedCallback launched,
                               TWUDPServerReceiveCallback receive, void *context)
{
    auto *server = new (std::nothrow) TWUDPServer;
    if (!server) return nullptr;
    server->port = port;
    server->huntStart = huntStart;
    server->options = flags;
    server->launched = launched;
    server->receive = receive;
    server->context = context;
    return server;
}

// ---- binding ----

static TWNetworkInterface *chooseInterface(TWUDPServer *server, bool *asked)
{
    *asked = false;
    if (!server->interfaces) return nullptr;
    *asked = true;
    TWList *list = server->interfaces(server, server->context);
    TWNetworkInterface *chosen = nullptr;
    bool ipv4 = server->bindMode == kTWUDPServerBindIPv4Only;
    for (TWList *n = list; n && !chosen; n = n->next) {
        auto *i = static_cast<TWNetworkInterface *>(n->data);
        if (!i || TWNetworkInterfaceIsLoopback(i)) continue;
        if (ipv4 ? TWNetworkInterfaceHasIPv4Address(i) : TWNetworkInterfaceHasIPv6Address(i)) {
            chosen = TWNetworkInterfaceCopy(i);
            TWString *name = TWNetworkInterfaceGetName(i);
            TW_LOGI(UDP_TAG, "Selected network interface with name \"%s\" for socket tag \"%i\"",
                    name ? TWStringCString(name) : "", server->logTag);
        }
    }
    TWListDestroyFull(list, TWInterfaceEnumeratorDestroyNetworkInterface);
    return chosen;
}

// Binds `address` (whose port is set here) at the requested port, or hunts
// upwards from the hunt start while the port is taken, up to 65535.
static bool bindHunting(TWUDPServer *server, int fd, sockaddr_storage *address, socklen_t length)
{
    uint16_t requested = server->port;
    bool hunting = requested == 0 && server->huntStart != 0;
    uint32_t candidate = requested ? requested : server->huntStart;
    for (;;) {
        if (address->ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(uint16_t(candidate));
        else
            reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(uint16_t(candidate));
        if (bind(fd, reinterpret_cast<sockaddr *>(address), length) == 0) return true;
        if (!hunting || candidate >= 65535 || (errno != EADDRINUSE && errno != EACCES)) return false;
        candidate++;
    }
}

// Under the lock: the stored socket buffer sizes on the socket (the first of
// each pair for an IPv4 socket, the second for an IPv6 one; 0 leaves the
// system's size). The kernel may round or cap what it is given.
static void applyBufferSizesLocked(TWUDPServer *server, int fd)
{
    if (fd < 0) return;
    int which = server->bindMode == kTWUDPServerBindIPv4Only ? 0 : 1;
    struct {
        int option;
        uint64_t size;
        const char *name;
    } sizes[] = {{SO_SNDBUF, server->outputBufferSizes[which], "SO_SNDBUF"},
                 {SO_RCVBUF, server->receiveBufferSizes[which], "SO_RCVBUF"}};
    for (auto &s : sizes) {
        if (!s.size) continue;
        int value = s.size > uint64_t(INT_MAX / 2) ? INT_MAX / 2 : int(s.size);
        if (setsockopt(fd, SOL_SOCKET, s.option, &value, sizeof(value)) != 0)
            TW_LOGW(UDP_TAG, "Could not set %s to %i: %s", s.name, value, strerror(errno));
    }
}

// Under the lock.
static void launchLocked(TWUDPServer *server)
{
    server->state = kTWUDPServerStateLaunching;
    server->buffer.assign(kReceiveBufferSize, 0);
    bool ipv4 = server->bindMode == kTWUDPServerBindIPv4Only;
    int fd = socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        server->port = 0;
        server->errorText = std::string("socket: ") + strerror(errno);
        server->state = kTWUDPServerStateFailed;
        return;
    }
    server->logTag = 1;

    TWNetworkInterface *chosen = nullptr;
    bool asked = false;
    auto fail = [&](const char *message, bool systemText) {
        if (systemText) {
            server->errorText = std::string(message) + " " + strerror(errno);
        } else {
            server->errorText = message;
        }
        TW_LOGE(UDP_TAG, "%s", server->errorText.c_str());
        close(fd);
        server->fd = -1;
        server->port = 0;
        server->state = kTWUDPServerStateFailed;
        TWNetworkInterfaceDestroy(chosen);
    };

    int one = 1;
    if ((server->options & kTWUDPServerOptionReuse) && !(server->port == 0 && server->huntStart != 0)) {
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
            return fail("An error occured while setting SO_REUSEADDR.", true);
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
            return fail("An error occured while setting SO_REUSEPORT.", true);
    }
    chosen = chooseInterface(server, &asked);

    sockaddr_storage address{};
    socklen_t length;
    if (ipv4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
        if (chosen) {
            TWString *text = TWNetworkInterfaceGetIPv4Address(chosen);
            if (!text || inet_pton(AF_INET, TWStringCString(text), &in->sin_addr) != 1) {
                TW_LOGE(UDP_TAG, "Failed to get IPv4 address from network interface when binding with tag \"%i\"",
                        server->logTag);
                in->sin_addr.s_addr = 0;
            }
        } else {
            in->sin_addr.s_addr = server->joinMulticast ? 0 : server->bindIPv4;
        }
        if (!bindHunting(server, fd, &address, length)) return fail("An error occured binding the socket.", true);
        if (server->joinMulticast) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = server->multicastGroup;
            m.imr_interface.s_addr = server->multicastInterface;
            setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m));
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0)
                return fail("An error occured joining the multicast group.", true);
            if (server->options & kTWUDPServerOptionMulticastLoopback) {
                unsigned char loop = 1;
                if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
                    return fail("An error occured setting the multicast group to loopback.", true);
            }
            in_addr interfaceAddress{};
            interfaceAddress.s_addr = server->bindIPv4;
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof(interfaceAddress)) != 0)
                return fail("An error occured setting the multicast group to this interface.", true);
        }
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = server->bindIPv6;
        length = sizeof(sockaddr_in6);
        if (chosen) {
            TWString *text = TWNetworkInterfaceGetIPv6Address(chosen);
            char buffer[INET6_ADDRSTRLEN + 32] = {0};
            if (text) std::snprintf(buffer, sizeof(buffer), "%s", TWStringCString(text));
            if (char *percent = std::strchr(buffer, '%')) *percent = 0;
            if (!text || inet_pton(AF_INET6, buffer, &in6->sin6_addr) != 1) {
                TW_LOGE(UDP_TAG, "Failed to get IPv6 address from network interface when binding with tag \"%i\"",
                        server->logTag);
                in6->sin6_addr = server->bindIPv6;
            }
        }
        int v6only = server->bindMode == kTWUDPServerBindIPv6Only ? 1 : 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0)
            return fail("An error occured binding the socket.", true);
        if (!bindHunting(server, fd, &address, length)) return fail("An error occured binding the socket.", true);
    }

    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0)
        return fail("An finding the port we bound.", true);
    server->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                                    : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);

    if (server->destinationLength > 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&server->destination), server->destinationLength) != 0)
        return fail("An error occured while setting connection-oriented mode.", true);
    if (server->options & kTWUDPServerOptionNonBlocking) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
            return fail("An error occured while setting NON-BLOCKING mode.", true);
    }
    applyBufferSizesLocked(server, fd);
    server->fd = fd;
    server->state = kTWUDPServerStateRunning;
    if (asked && !chosen) TW_LOGE(UDP_TAG, "Network interface bind error for socket tag \"%i\"!", server->logTag);
    TWNetworkInterfaceDestroy(chosen);
}

// ---- receive thread ----

static void receiveThread(TWUDPServer *server)
{
    TWThreadSetName("UDP RX");
    {
        std::unique_lock<std::recursive_mutex> l(server->lock);
        server->receiveThread = std::this_thread::get_id();
        if (server->state == kTWUDPServerStateLaunching) {
            launchLocked(server);
            if (server->port == 0 || server->state != kTWUDPServerStateRunning) {
                server->state = kTWUDPServerStateFailed;
            } else if (TWUDPServerLaunchedCallback cb = server->launched) {
                uint16_t port = server->port;
                l.unlock();
                cb(server, port, server);
            }
        }
    }

    for (;;) {
        int fd = server->fd.load();
        pollfd entry{fd, POLLIN, 0};
        int rc = fd >= 0 ? poll(&entry, 1, kPollMilliseconds) : 0;
        int pollError = errno;

        std::unique_lock<std::recursive_mutex> l(server->lock);
        if (server->state != kTWUDPServerStateRunning) break;
        if (rc < 0) {
            if (pollError == EINTR) continue;
            server->errorText = "An error occured select'ing on the socket.";
            server->state = kTWUDPServerStateFailed;
            break;
        }
        if (rc == 0 || !(entry.revents & (POLLIN | POLLERR))) continue;
        l.unlock();

        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);  // reset before every receive
        ssize_t got = recvfrom(fd, server->buffer.data(), server->buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &fromLength);
        bool nonBlocking = server->options & kTWUDPServerOptionNonBlocking;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !nonBlocking) continue;

        l.lock();
        if (server->state != kTWUDPServerStateRunning) break;
        if (got <= 0 && !nonBlocking) {
            server->errorText = "An error occured receiving data on the socket.";
            continue;
        }
        TWUDPServerReceiveCallback cb = server->receive;
        void *context = server->context;
        if (!cb) continue;
        server->inCallback = true;
        l.unlock();
        cb(server, server->buffer.data(), long(got), reinterpret_cast<sockaddr *>(&from), uint32_t(fromLength),
           context);
        l.lock();
        server->inCallback = false;
        server->callbackDone.notify_all();
    }
    bool last;
    {
        std::lock_guard<std::recursive_mutex> l(server->lock);
        last = --server->references == 0;
    }
    if (last) destroyServer(server);
}

uint16_t TWUDPServerLaunch(TWUDPServer *server, bool bindNow)
{
    if (!server) return 0;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    if (server->state != kTWUDPServerStateCreated) return server->port;
    if (bindNow)
        launchLocked(server);
    else
        server->state = kTWUDPServerStateLaunching;
    server->references++;
    try {
        server->thread = std::thread(receiveThread, server);
    } catch (...) {
        server->references--;
        server->state = kTWUDPServerStateFailed;
        TW_LOGE(UDP_TAG, "Unable to start the receive thread");
        return 0;
    }
    return server->port;
}

void TWUDPServerShutdown(TWUDPServer **pointer)
{
    if (!pointer || !*pointer) return;
    TWUDPServer *server = *pointer;
    *pointer = nullptr;
    {
        std::unique_lock<std::recursive_mutex> l(server->lock);
        if (server->state != kTWUDPServerStateCreated && server->state != kTWUDPServerStateFailed)
            server->state = kTWUDPServerStateShutDown;
        server->launched = nullptr;
        server->receive = nullptr;
        server->interfaces = nullptr;
        server->context = nullptr;
        // A callback under way on the receive thread ends before the owner may
        // free what its context points to; from inside it, only mark.
        if (std::this_thread::get_id() != server->receiveThread)
            server->callbackDone.wait(l, [server] { return !server->inCallback; });
    }
    TWUDPServerRelease(server);
}

// ---- sending ----

long TWUDPServerSendTo(TWUDPServer *server, const unsigned char *bytes, size_t length, const struct sockaddr *to,
                       socklen_t toLength)
{
    if (!server) return -1;
    bool locked = server->options & kTWUDPServerOptionNonBlocking;
    std::unique_lock<std::recursive_mutex> l(server->lock, std::defer_lock);
    if (locked) l.lock();
    int fd = server->fd.load();
    if (fd < 0) return -1;
    ssize_t sent = server->destinationLength > 0 ? send(fd, bytes, length, 0) : sendto(fd, bytes, length, 0, to, toLength);
    if (sent < 0) {
        int error = errno;
        TW_LOGE(UDP_TAG, "Failed to send UDP packet: (%i) %s", error, strerror(error));
        if (locked && (error == EAGAIN || error == EWOULDBLOCK)) server->lastSendBlocked = 2;
        return -1;
    }
    if (locked && sent > 0) server->lastSendBlocked = 0;
    return long(sent);
}

long TWUDPServerSendManyTo(TWUDPServer *server, const struct iovec *datagrams, size_t count,
                           const struct sockaddr *to, socklen_t toLength)
{
    if (!server || (count && !datagrams)) return -1;
    bool locked = server->options & kTWUDPServerOptionNonBlocking;
    std::unique_lock<std::recursive_mutex> l(server->lock, std::defer_lock);
    if (locked) l.lock();
    int fd = server->fd.load();
    if (fd < 0) return -1;
    const bool connected = server->destinationLength > 0;
    constexpr size_t kPerCall = 64;
    mmsghdr messages[kPerCall];
    size_t sent = 0;
    while (sent < count) {
        const size_t n = std::min(count - sent, kPerCall);
        for (size_t i = 0; i < n; i++) {
            msghdr &m = messages[i].msg_hdr;
            m = msghdr{};
            m.msg_name = connected ? nullptr : const_cast<sockaddr *>(to);
            m.msg_namelen = connected ? 0 : toLength;
            m.msg_iov = const_cast<iovec *>(&datagrams[sent + i]);
            m.msg_iovlen = 1;
        }
        int done;
        do {
            done = sendmmsg(fd, messages, unsigned(n), 0);
        } while (done < 0 && errno == EINTR);
        if (done < 0) {
            int error = errno;
            TW_LOGE(UDP_TAG, "Failed to send UDP packet: (%i) %s", error, strerror(error));
            if (locked && (error == EAGAIN || error == EWOULDBLOCK)) server->lastSendBlocked = 2;
            errno = error;
            return sent ? long(sent) : -1;
        }
        sent += size_t(done);
        if (locked && done > 0) server->lastSendBlocked = 0;
    }
    return long(sent);
}

bool TWUDPServerWaitForUnblock(TWUDPServer *server, struct timeval *timeout)
{
    if (!server) return false;
    int ms = timeout ? int(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
    pollfd entry{server->fd.load(), POLLOUT, 0};
    int rc;
    do {
        rc = poll(&entry, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0 && (entry.revents & POLLOUT)) {
        server->lastSendBlocked = 1;
        return true;
    }
    if (rc == 0) {
        server->lastSendBlocked = 2;
        return false;
    }
    std::lock_guard<std::recursive_mutex> l(server->lock);
    server->errorText = "An error occured select'ing on the socket.";
    server->state = kTWUDPServerStateFailed;
    return false;
}

uint32_t TWUDPServerWasLastSendBlocked(TWUDPServer *server) { return server ? server->lastSendBlocked.load() : 0; }

bool TWUDPServerIsReady(TWUDPServer *server)
{
    if (!server) return false;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    return server->state == kTWUDPServerStateLaunching || server->state == kTWUDPServerStateRunning;
}

// ---- configuration and accessors (before launch) ----

void TWUDPServerSetBindIPV4Only(TWUDPServer *server, uint32_t address)
{
    if (!server) return;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    server->bindIPv4 = address;
    server->bindMode = kTWUDPServerBindIPv4Only;
}

void TWUDPServerSetBindIPV6(TWUDPServer *server, bool v6only, const uint8_t address[16])
{
    if (!server) return;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    if (address) std::memcpy(&server->bindIPv6, address, 16);
    server->bindMode = v6only ? kTWUDPServerBindIPv6Only : kTWUDPServerBindDualStack;
}

void TWUDPServerSetOutputBufferSize(TWUDPServer *server, uint64_t a, uint64_t b)
{
    if (!server) return;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    server->outputBufferSizes[0] = a;
    server->outputBufferSizes[1] = b;
    applyBufferSizesLocked(server, server->fd);
}

void TWUDPServerSetReceiveBufferSize(TWUDPServer *server, uint64_t a, uint64_t b)
{
    if (!server) return;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    server->receiveBufferSizes[0] = a;
    server->receiveBufferSizes[1] = b;
    applyBufferSizesLocked(server, server->fd);
}

void TWUDPServerSetGetInterfacesCallback(TWUDPServer *server, TWUDPServerInterfacesCallback callback)
{
    if (!server) return;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    server->interfaces = callback;
}

void TWUPDServerSetIPv4MulticastAddress(TWUDPServer *server, const char *group)
{
    if (!server || !group) return;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    in_addr a{};
    if (inet_pton(AF_INET, group, &a) != 1) {
        TW_LOGE(UDP_TAG, "Invalid multicast group \"%s\"", group);
        return;
    }
    server->multicastGroup = a.s_addr;
    server->multicastInterface = server->bindIPv4;
    server->joinMulticast = true;
}

void TWUDPServerSetConnectionOrientedDestination(TWUDPServer *server, const void *address, size_t length)
{
    if (!server) return;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    if (!address || length > sizeof(server->destination)) {
        server->destinationLength = 0;
        return;
    }
    std::memcpy(&server->destination, address, length);
    server->destinationLength = socklen_t(length);
}

int TWUDPServerGetFileDescriptor(TWUDPServer *server) { return server ? server->fd.load() : -1; }

uint32_t TWUDPServerGetState(TWUDPServer *server)
{
    if (!server) return kTWUDPServerStateFailed;
    std::lock_guard<std::recursive_mutex> l(server->lock);
    return server->state;
}

void TWUDPServerSetOpaqueContext(TWUDPServer *server, void *context)
{
    if (server) server->opaque = context;
}
void *TWUDPServerGetOpaqueContext(TWUDPServer *server) { return server ? server->opaque.load() : nullptr; }
