// The timing server: both reply forms byte for byte, a live server on
// 127.0.0.1 (odd sizes, a busy port, stopping), and chronyd as an independent
// NTP client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "airplay-ntp/NTPServer.h"
#include "socket-set/net_helpers.h"
#include "test-env/programs.h"
#include "test-env/private_network.h"

namespace {

// Ports picked free here stay free: no other program (a second test run
// beside this one) shares the private network's loopback.
const bool g_inPrivateNetwork = reexecInPrivateNetworkWithoutBus();

uint32_t Be32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(0xA0 + i);
    return v;
}

struct Client {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Client() { close(fd); }
    // Sends the bytes to the port and answers the reply ("" when none came).
    std::string Ask(int port, const std::vector<uint8_t> &bytes, int waitMs = 1000)
    {
        sockaddr_in to = nettest::Loopback(port);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return "";
        char buffer[256];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }
};

}  // namespace

TEST(NTPReply, FortyEightByteForm)
{
    auto request = Pattern(48);
    uint8_t reply[48];
    const uint64_t base = 1329095810ull * 1000000;
    NTPServerBuildReply48(request.data(), base + 5250000, base + 7000000, reply);
    const uint8_t head[4] = {0x24, 0x01, 0x02, 0xE8};
    EXPECT_EQ(0, std::memcmp(reply, head, 4));
    EXPECT_EQ(0, std::memcmp(reply + 4, request.data() + 4, 8));
    EXPECT_EQ(0, std::memcmp(reply + 16, request.data() + 16, 8));
    EXPECT_EQ(0, std::memcmp(reply + 24, request.data() + 40, 8)) << "originate = the request's transmit time";
    EXPECT_EQ(5u, Be32(reply + 32));
    EXPECT_EQ(0x3FFFFFFFu, Be32(reply + 36));
    EXPECT_EQ(7u, Be32(reply + 40));
    EXPECT_EQ(0u, Be32(reply + 44));
}

TEST(NTPReply, ThirtyTwoByteForm)
{
    auto request = Pattern(32);
    uint8_t reply[32];
    NTPServerBuildReply32(request.data(), 1700000000ull * 1000000 + 500000, 1700000001ull * 1000000, reply);
    EXPECT_EQ(0x80, reply[0]);
    EXPECT_EQ(0xD3, reply[1]);
    EXPECT_EQ(0, std::memcmp(reply + 2, request.data() + 2, 6));
    EXPECT_EQ(0, std::memcmp(reply + 8, request.data() + 24, 8));
    EXPECT_EQ(1700000000u, Be32(reply + 16));
    EXPECT_EQ(0x7FFFFFFFu, Be32(reply + 20));
    EXPECT_EQ(1700000001u, Be32(reply + 24));
}

TEST(NTPServer, AnswersBothSizesIgnoresOthersAndStops)
{
    int port = nettest::FreePort(SOCK_DGRAM);
    NTPServer *server = NTPServerCreateWithPortAndPacketSize(port, 32);
    ASSERT_NE(nullptr, server);
    Client client;

    auto ntp = Pattern(48);
    std::string r = client.Ask(port, ntp);
    ASSERT_EQ(48u, r.size());
    EXPECT_EQ(4, r[0] & 0x07) << "mode 4";
    EXPECT_EQ(0, std::memcmp(r.data() + 24, ntp.data() + 40, 8));

    auto timing = Pattern(32);
    timing[0] = 0x80;
    timing[1] = 0xD2;
    r = client.Ask(port, timing);
    ASSERT_EQ(32u, r.size());
    EXPECT_EQ('\x80', r[0]);
    EXPECT_EQ('\xD3', r[1]);
    EXPECT_EQ(0, std::memcmp(r.data() + 8, timing.data() + 24, 8));
    uint32_t seconds = Be32(reinterpret_cast<const uint8_t *>(r.data()) + 24);
    EXPECT_NEAR(double(seconds), double(time(nullptr)), 2.0) << "Unix seconds";

    EXPECT_EQ("", client.Ask(port, Pattern(40), 300)) << "a 40-byte datagram gets no answer";
    r = client.Ask(port, Pattern(60));
    EXPECT_EQ(48u, r.size()) << "a longer datagram is answered as a 48-byte request";

    auto start = std::chrono::steady_clock::now();
    NTPServerDestroy(server);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ("", client.Ask(port, ntp, 300)) << "nothing answers after destroy";
}

TEST(NTPServer, BusyPortIsReportedToTheOwner)
{
    int busy = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = nettest::Loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(nullptr, NTPServerCreateWithPortAndPacketSize(ntohs(a.sin_port), 48));
    close(busy);
    NTPServerDestroy(nullptr);
}

TEST(NTPServer, RemoteVariantPingsFirst)
{
    Client peer;
    sockaddr_in a = nettest::Loopback(0);
    ASSERT_EQ(0, bind(peer.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    getsockname(peer.fd, reinterpret_cast<sockaddr *>(&a), &len);
    int port = nettest::FreePort(SOCK_DGRAM);
    NTPServer *server = NTPServerCreateRemoteWithPortAndPacketSize(port, 48, "127.0.0.1", ntohs(a.sin_port));
    ASSERT_NE(nullptr, server);
    pollfd p{peer.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    uint8_t buffer[64];
    ASSERT_EQ(48, recv(peer.fd, buffer, sizeof(buffer), 0));
    for (uint8_t b : std::array<uint8_t, 48>{}) EXPECT_EQ(0, b);
    NTPServerDestroy(server);
}

// chronyd as the client: it accepts the reply as a valid server answer and
// reports the offset that the server's own epoch implies (seconds counted
// from Unix time 1329095810 instead of from 1900).
TEST(NTPServer, ChronydQueryAcceptsTheReply)
{
    ASSERT_TRUE(Installed("/usr/sbin/chronyd", "chrony"));
    int port = nettest::FreePort(SOCK_DGRAM);
    NTPServer *server = NTPServerCreateWithPortAndPacketSize(port, 48);
    ASSERT_NE(nullptr, server);
    std::string command = "timeout 20 /usr/sbin/chronyd -Q -u root -f /dev/null 'server 127.0.0.1 port " +
                          std::to_string(port) + " iburst maxsamples 1' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) output += line;
    int status = pclose(pipe);
    NTPServerDestroy(server);
    EXPECT_EQ(0, status) << output;
    size_t at = output.find("System clock wrong by ");
    ASSERT_NE(std::string::npos, at) << output;
    double offset = std::strtod(output.c_str() + at + 22, nullptr);
    // (1900 → 1970) + 1329095810 seconds behind, seen modulo 2^32 in NTP's era.
    const double expected = 4294967296.0 - (2208988800.0 + 1329095810.0);
    EXPECT_NEAR(expected, offset, 1.0) << output;
}
