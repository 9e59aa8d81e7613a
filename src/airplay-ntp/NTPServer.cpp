// The timing server's thread and its two reply forms.
#include "airplay-ntp/NTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

#define NTP_TAG "NTP_SERVER"

namespace {
// Seconds of the 48-byte form count from this Unix time, as receivers expect.
constexpr uint64_t kNTPEpochOffset = 1329095810;
const uint8_t kReferenceIdentifier[4] = {'L', 'O', 'C', 'L'};
}  // namespace

struct NTPServer {
    std::thread thread;
    std::atomic<bool> running{true};
    int port = 0;
    int packetSize = 48;
    int socket = -1;
    int wake[2] = {-1, -1};  // Stop wakes the thread at once
    std::string remoteHost;
    int remotePort = 0;
};

static uint64_t nowMicros()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

static void putStamp(uint8_t *out, uint32_t seconds, uint64_t micros)
{
    double fraction = double(micros % 1000000) / 1000000.0 * 4294967295.0;
    uint32_t s = htonl(seconds), f = htonl(uint32_t(fraction));
    std::memcpy(out, &s, 4);
    std::memcpy(out + 4, &f, 4);
}

void NTPServerBuildReply48(const uint8_t request[48], uint64_t receiveMicros, uint64_t transmitMicros,
                           uint8_t reply[48])
{
    reply[0] = 0x24;  // leap 0, version 4, mode 4 (server)
    reply[1] = 0x01;  // stratum 1
    reply[2] = 0x02;  // poll
    reply[3] = 0xE8;  // precision
    std::memcpy(reply + 4, request + 4, 8);
    std::memcpy(reply + 12, kReferenceIdentifier, 4);
    std::memcpy(reply + 16, request + 16, 8);
    std::memcpy(reply + 24, request + 40, 8);  // originate = the request's transmit time
    putStamp(reply + 32, uint32_t(receiveMicros / 1000000 - kNTPEpochOffset), receiveMicros);
    putStamp(reply + 40, uint32_t(transmitMicros / 1000000 - kNTPEpochOffset), transmitMicros);
}

void NTPServerBuildReply32(const uint8_t request[32], uint64_t receiveMicros, uint64_t transmitMicros,
                           uint8_t reply[32])
{
    reply[0] = 0x80;
    reply[1] = 0xD3;
    std::memcpy(reply + 2, request + 2, 6);
    std::memcpy(reply + 8, request + 24, 8);
    putStamp(reply + 16, uint32_t(receiveMicros / 1000000), receiveMicros);
    putStamp(reply + 24, uint32_t(transmitMicros / 1000000), transmitMicros);
}

static void sendPing(NTPServer *server)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(server->remotePort));
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(server->remoteHost.c_str(), nullptr, &hints, &found) == 0 && found) {
        to.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    } else if (inet_pton(AF_INET, server->remoteHost.c_str(), &to.sin_addr) != 1) {
        TW_LOGI(NTP_TAG, "NTP Server Ping Sendto fail: %ld\n", -1L);
        return;
    }
    uint8_t zeros[48] = {0};
    ssize_t sent = sendto(server->socket, zeros, sizeof(zeros), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    if (sent > 0)
        TW_LOGI(NTP_TAG, "NTP Server Ping Sent: %i\n", int(sent));
    else
        TW_LOGI(NTP_TAG, "NTP Server Ping Sendto fail: %ld\n", long(sent));
}

namespace {

std::mutex gAnsweredLock;
std::map<std::string, uint64_t> gAnswered; // by the requesting host's dotted IPv4 text

void countAnswered(const sockaddr_storage &from)
{
    char text[INET_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&from)->sin_addr, text, sizeof(text));
    } else if (from.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&from)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&a)) return;
        inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof(text));
    } else {
        return;
    }
    std::lock_guard<std::mutex> hold(gAnsweredLock);
    gAnswered[text]++;
}

} // namespace

uint64_t NTPServerGetAnsweredCountForHost(const char *host)
{
    if (!host) return 0;
    std::lock_guard<std::mutex> hold(gAnsweredLock);
    auto it = gAnswered.find(host);
    return it == gAnswered.end() ? 0 : it->second;
}

static void threadProc(NTPServer *server)
{
    TWThreadSetName("NTP");
    if (!server->remoteHost.empty() && server->remotePort != 0) sendPing(server);

    while (server->running) {
        pollfd entries[2] = {{server->socket, POLLIN, 0}, {server->wake[0], POLLIN, 0}};
        int rc = poll(entries, 2, 1000);
        if (!server->running) break;
        if (rc <= 0 || !(entries[0].revents & (POLLIN | POLLERR))) continue;

        uint8_t request[48];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        ssize_t got = recvfrom(server->socket, request, sizeof(request), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &fromLength);
        uint64_t received = nowMicros();
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            TW_LOGI(NTP_TAG, "NTP server failed in recvfrom\n");
            break;
        }
        uint8_t reply[48];
        size_t replyLength;
        if (got == 48) {
            NTPServerBuildReply48(request, received, nowMicros(), reply);
            replyLength = 48;
        } else if (got == 32) {
            NTPServerBuildReply32(request, received, nowMicros(), reply);
            replyLength = 32;
        } else {
            continue;
        }
        countAnswered(from); // before the reply leaves, so a peer that has it sees the count
        if (sendto(server->socket, reply, replyLength, 0, reinterpret_cast<sockaddr *>(&from), fromLength) < 0) {
            TW_LOGI(NTP_TAG, "NTP server failed in sendto\n");
            break;
        }
    }
    server->running = false;
    TW_LOGI(NTP_TAG, "NTP server thread exiting.\n");
}

static NTPServer *createServer(int port, int packetSize, const char *remoteHost, int remotePort)
{
    if (port < 0 || port > 65535) {
        TW_LOGE(NTP_TAG, "NTP server: invalid port %i", port);
        return nullptr;
    }
    auto *server = new (std::nothrow) NTPServer;
    if (!server) return nullptr;
    server->port = port;
    server->packetSize = packetSize;
    if (remoteHost) server->remoteHost = remoteHost;
    server->remotePort = remotePort;

    // The socket is bound here, on the owner's thread, so that a port in use
    // is reported to the owner instead of ending the thread unnoticed.
    server->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    if (server->socket < 0 || setsockopt(server->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(server->socket, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        TW_LOGE(NTP_TAG, "NTP server failed in bind socket (port %i): %s", port, strerror(errno));
        if (server->socket >= 0) close(server->socket);
        delete server;
        return nullptr;
    }
    if (pipe2(server->wake, O_CLOEXEC) != 0) {
        TW_LOGE(NTP_TAG, "NTP server: no wake-up pipe: %s", strerror(errno));
        close(server->socket);
        delete server;
        return nullptr;
    }
    try {
        server->thread = std::thread(threadProc, server);
    } catch (...) {
        TW_LOGE(NTP_TAG, "NTP server: unable to start its thread");
        close(server->socket);
        close(server->wake[0]);
        close(server->wake[1]);
        delete server;
        return nullptr;
    }
    return server;
}

NTPServer *NTPServerCreateWithPortAndPacketSize(int port, int packetSize)
{
    return createServer(port, packetSize, nullptr, 0);
}

NTPServer *NTPServerCreateWithPort(int port) { return createServer(port, 48, nullptr, 0); }

NTPServer *NTPServerCreateRemoteWithPortAndPacketSize(int localPort, int packetSize, const char *remoteHost,
                                                      int remotePort)
{
    return createServer(localPort, packetSize, remoteHost, remotePort);
}

void NTPServerStop(NTPServer *server)
{
    if (!server) return;
    if (server->running.exchange(false)) {
        TW_LOGI(NTP_TAG, "NTP server Attempting to stop, with shutdown\n");
        char byte = 'X';
        ssize_t ignored = write(server->wake[1], &byte, 1);
        (void)ignored;
    }
    if (server->thread.joinable()) server->thread.join();
}

void NTPServerDestroy(NTPServer *server)
{
    if (!server) return;
    NTPServerStop(server);
    if (server->socket >= 0) close(server->socket);
    close(server->wake[0]);
    close(server->wake[1]);
    delete server;
}
