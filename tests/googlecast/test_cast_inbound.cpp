// Inbound channels: Debian's python3-pychromecast connects to a channel made
// from a connection that the test accepted on 127.0.0.1, in the private test
// network; and TLS handshakes that fail or never finish.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cast_peer.h"
#include "cast_test_support.h"
#include "googlecast/CastChannelInternal.h"
#include "socket-set/TWSocketSetTLS.h"
#include "test-env/private_network.h"

using namespace casttest;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

const char *const kConnection = "urn:x-cast:com.google.cast.tp.connection";
const char *const kReceiver = "urn:x-cast:com.google.cast.receiver";

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4) != 0) return;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class CastInboundTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        ASSERT_TRUE(makeCertificate(dir));
        TWData *cert = dataOf(readFile(dir.file("cert.pem")));
        TWData *key = dataOf(readFile(dir.file("key.pem")));
        ASSERT_EQ(SupportUpdateSecurityParameters(cert, key, nullptr, &context, nullptr, nullptr), 0);
        TWObjectRelease(cert);
        TWObjectRelease(key);
        CastChannelSetInboundHandshakeTimeout(10);
    }
    void TearDown() override
    {
        if (context) SSL_CTX_free(context);
    }
    TempDir dir;
    SSL_CTX *context = nullptr;
};

// Answers GET_STATUS with a receiver status naming the request.
void answerStatus(const CastMessage *m, CastChannelContext *c, void *user)
{
    Recorder::onMessage(m, c, user);
    const std::string &text = m->payload_utf8();
    if (text.find("\"GET_STATUS\"") == std::string::npos) return;
    size_t at = text.find("\"requestId\"");
    ASSERT_NE(at, std::string::npos);
    long id = std::strtol(text.c_str() + text.find(':', at) + 1, nullptr, 10);
    std::string reply =
        "{\"type\":\"RECEIVER_STATUS\",\"requestId\":" + std::to_string(id) +
        ",\"status\":{\"volume\":{\"level\":0.25,\"muted\":false},\"applications\":[{\"appId\":"
        "\"E8C28D3C\",\"displayName\":\"Backdrop\",\"transportId\":\"t-1\",\"sessionId\":\"s-1\","
        "\"namespaces\":[],\"statusText\":\"\",\"isIdleScreen\":true}]}}";
    EXPECT_GT(
        CastSendMessage(c, kReceiver, reply, CastMessage::STRING, m->source_id(), m->destination_id(), 0), 0);
}

} // namespace

TEST_F(CastInboundTest, PychromecastConnectsGetsItsStatusAndItsPingsAnswered)
{
    Listener listener;
    ASSERT_GT(listener.port, 0);
    PeerProcess client({"/usr/bin/python3", std::string(MV_SOURCE_DIR) + "/tests/googlecast/cast_client.py", "127.0.0.1",
                        std::to_string(listener.port)});
    int fd = listener.accept();
    ASSERT_GE(fd, 0);

    Recorder rec;
    CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
    CastSetMessageReceivedDefaultCallback(c, Recorder::onMessage, &rec);
    CastAddMessageHandlerCallback(c, kReceiver, answerStatus, &rec);
    CastSetHeartbeatCallback(c, Recorder::onPingAnswered, &rec);
    ASSERT_EQ(
        CastChannelFromInboundConnection(c, context, fd, &rec, Recorder::onTimeout, Recorder::onDisconnect),
        c);
    EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusConnected);

    int status = client.waitFor([](const Event &e) { return e.at("event") == "status"; });
    ASSERT_GE(status, 0) << "pychromecast got no status";
    EXPECT_EQ(client.events()[size_t(status)].at("app"), "E8C28D3C");
    EXPECT_EQ(client.events()[size_t(status)].at("volume"), "25");
    {
        std::lock_guard<std::mutex> l(rec.lock);
        ASSERT_GE(rec.messages.size(), 2u);
        EXPECT_EQ(rec.messages[0].ns, kConnection);
        EXPECT_EQ(rec.messages[0].dst, kCastReceiverId);
        EXPECT_NE(rec.messages[0].payload.find("\"CONNECT\""), std::string::npos);
        bool getStatus = false;
        for (auto &m : rec.messages)
            getStatus |= m.ns == kReceiver && m.payload.find("\"GET_STATUS\"") != std::string::npos;
        EXPECT_TRUE(getStatus);
    }
    ASSERT_TRUE(rec.waitFor([&] { return rec.pingsAnswered >= 2; }));
    EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusConnected);

    // The client leaves: the owner is told once; an inbound channel never reconnects.
    client.closeInput();
    EXPECT_GE(client.waitFor([](const Event &e) { return e.at("event") == "done"; }), 0);
    ASSERT_TRUE(rec.waitFor([&] { return rec.disconnects.size() == 1; }));
    EXPECT_NE(rec.disconnects[0], 0);
    EXPECT_TRUE(rec.timeouts.empty());
    EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusDisconnected);
    CastStopAndDisconnect(c, nullptr, nullptr);
    EXPECT_EQ(rec.disconnects.size(), 1u);
    CastChannelContextRelease(c);
}

TEST_F(CastInboundTest, PeerThatLeavesIsReportedOnceAndNotReconnected)
{
    Listener listener;
    int peer = -1;
    std::thread client([&] {
        peer = connectTo(listener.port);
        SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
        SSL *s = SSL_new(cctx);
        SSL_set_fd(s, peer);
        EXPECT_EQ(SSL_connect(s), 1);
        SSL_shutdown(s);
        SSL_free(s);
        SSL_CTX_free(cctx);
        close(peer);
    });
    int fd = listener.accept();
    Recorder rec;
    CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
    ASSERT_EQ(
        CastChannelFromInboundConnection(c, context, fd, &rec, Recorder::onTimeout, Recorder::onDisconnect),
        c);
    client.join();
    ASSERT_TRUE(rec.waitFor([&] { return rec.disconnects.size() == 1; }));
    EXPECT_EQ(rec.disconnects[0], int(kRecvDisconnectError));
    EXPECT_TRUE(rec.timeouts.empty());
    EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusDisconnected);
    CastStopAndDisconnect(c, nullptr, nullptr);
    EXPECT_EQ(rec.disconnects.size(), 1u);
    CastChannelContextRelease(c);
}

TEST_F(CastInboundTest, HandshakesThatFailOrStallGiveNoChannel)
{
    CastChannelSetInboundHandshakeTimeout(0.5);
    struct Case {
        const char *name;
        std::function<void(int)> client;
    } cases[] = {
        {"plain text instead of TLS",
         [](int fd) {
             const char request[] = "GET / HTTP/1.0\r\n\r\n";
             EXPECT_GT(write(fd, request, sizeof(request) - 1), 0);
         }},
        {"closed before the handshake", [](int fd) { shutdown(fd, SHUT_WR); }},
        {"silent", [](int) {}},
    };
    for (Case &k : cases) {
        Listener listener;
        int peer = connectTo(listener.port);
        ASSERT_GE(peer, 0);
        k.client(peer);
        int fd = listener.accept();
        Recorder rec;
        CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
        EXPECT_EQ(CastChannelFromInboundConnection(c, context, fd, &rec, Recorder::onTimeout,
                                                   Recorder::onDisconnect),
                  nullptr)
            << k.name;
        EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusIdle) << k.name;
        // The descriptor was closed: the peer reads the end of the stream (or
        // a reset, when its bytes were left unread).
        timeval wait{10, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char byte;
        ssize_t n;
        while ((n = read(peer, &byte, 1)) > 0) {
        }
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << k.name << " " << strerror(errno);
        close(peer);
        CastChannelContextRelease(c);
    }
}
