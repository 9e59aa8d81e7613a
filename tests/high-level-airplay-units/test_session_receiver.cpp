// The session's receiver role: the handler registry, replies to raw requests
// on an adopted connection (refusals before pair-verify, failed pairing
// steps), and the mirroring connection's session path against it inside the
// private test network: one legacy pairing, SETUP of stream 110 answered with
// the port of a data-port listener, RECORD, and frames that ffprobe decodes.
#include <openssl/evp.h>

#include "mirroring_test_support.h"
#include "session_test_support.h"
#include "test-env/private_network.h"

using namespace mirroring_test;
using session_test::SessionTest;
using session_test::Str;
using session_test::WaitFor;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

int Listener(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, 4);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A connected TCP pair on 127.0.0.1: *sender and *receiver.
void TcpPair(int *sender, int *receiver)
{
    uint16_t port = 0;
    int l = Listener(&port);
    *sender = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(*sender, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    *receiver = accept(l, nullptr, nullptr);
    close(l);
}

struct RawReply {
    int status = 0;
    std::string head;
    Bytes body;
};

RawReply Exchange(int fd, const std::string &request, const Bytes &body = {})
{
    std::string text = request;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text.append(body.begin(), body.end());
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    RawReply r;
    char c;
    while (r.head.find("\r\n\r\n") == std::string::npos) {
        if (!ReadAll(fd, &c, 1)) return r;
        r.head.push_back(c);
    }
    r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
    size_t at = r.head.find("Content-Length: ");
    if (at != std::string::npos) {
        r.body.resize(std::strtoul(r.head.c_str() + at + 16, nullptr, 10));
        ReadAll(fd, r.body.data(), r.body.size());
    }
    return r;
}

struct Receiver {
    std::atomic<int> negotiationError{-1}, setups{0}, records{0}, passwordAsks{0};
    std::atomic<uint16_t> videoPort{0};
    std::atomic<int> audioPort{0};
    static void Negotiation(TWAirPlayClientSession *, TWAirPlayClientSessionError error, void *c)
    {
        static_cast<Receiver *>(c)->negotiationError = int(error);
    }
    static void Password(TWAirPlayClientSession *, const char *, int, int8_t, void *c)
    {
        static_cast<Receiver *>(c)->passwordAsks++;
    }
    static void Setup(TWAirPlayClientSession *, uint32_t type, TWDictionary *, uint16_t *port, TWDictionary *,
                      void *c)
    {
        auto *self = static_cast<Receiver *>(c);
        self->setups++;
        *port = type == 110 ? self->videoPort.load() : uint16_t(self->audioPort.load());
    }
    static void Record(TWAirPlayClientSession *, uint32_t, int, int, void *c)
    {
        static_cast<Receiver *>(c)->records++;
    }
    static void Teardown(TWAirPlayClientSession *, uint32_t, void *) {}
};

class SessionReceiver : public SessionTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        SessionTest::SetUp();
    }
    TWAirPlayClientSession *Serve(int fd, Receiver &r, const char *name, bool callbacks = true)
    {
        TWAirPlayClientSession *s = nullptr;
        TWString *endpoint = Str(name);
        EXPECT_EQ(TWAirPlayClientSessionForEndpoint(&s, endpoint, kTWAirPlayClientSessionRoleReceiver,
                                                    settings, fd, 0, Receiver::Negotiation, nullptr,
                                                    Receiver::Password, nullptr, &r, true),
                  0u);
        TWObjectRelease((TWObject *)endpoint);
        if (!s) return nullptr;
        if (callbacks) {
            TWAirPlayClientSessionSetSetupStreamCallback(s, Receiver::Setup);
            TWAirPlayClientSessionSetRecordStreamCallback(s, Receiver::Record);
            TWAirPlayClientSessionSetTeardownStreamCallback(s, Receiver::Teardown);
        }
        EXPECT_EQ(TWAirPlayClientSessionStart(s), 1);
        return s;
    }
    void End(TWAirPlayClientSession *s)
    {
        TWAirPlayClientSessionClearCallbacks(s);
        TWAirPlayClientSessionManagerRemoveSession(s);
        TWAirPlayClientSessionRelease(s);
    }
};

int Handled(TWAirPlayClientSession *, MVEPHTTPRequest *, int, void *, void *)
{
    return 0;
}

} // namespace

TEST_F(SessionReceiver, HandlerRegistry)
{
    int a, b;
    TcpPair(&a, &b);
    Receiver r;
    TWAirPlayClientSession *s = Serve(b, r, "registry-peer");
    ASSERT_NE(s, nullptr);
    TWString *get = Str("GET"), *post = Str("POST"), *photos = Str("/photos"), *other = Str("/other");
    EXPECT_EQ(TWAirPlayClientSessionRegisterHandler(s, get, photos, 0, Handled, nullptr), 0u);
    EXPECT_EQ(TWAirPlayClientSessionRegisterHandler(s, get, photos, 0, Handled, nullptr),
              kTWAirPlayClientSessionHandlerRegistered);
    EXPECT_EQ(TWAirPlayClientSessionRegisterHandler(s, get, other, 1, Handled, nullptr), 0u);
    EXPECT_EQ(TWAirPlayClientSessionRegisterHandler(s, get, photos, 1, Handled, nullptr), 0u);
    EXPECT_EQ(TWAirPlayClientSessionRegisterHandler(s, post, nullptr, 0, Handled, nullptr), 0u);

    struct Case {
        const char *method, *path;
        int exact;
        int expected; // index of the first match in registration order, -1 none
    } cases[] = {
        {"GET", "/photos/1", 0, 0},                          // prefix
        {"GET", "/photos", 0, 0},                            // equal
        {"GET", "/photos/1", 1, -1},                         // exact asked: only equal paths
        {"GET", "/photos", 1, 0},                            // exact asked, the equal path
        {"GET", "/other/x", 0, -1},                          // exact handler: no prefix
        {"GET", "/other", 0, 1},     {"GET", nullptr, 0, 0}, // no path asked: the first of the method
        {"POST", "/anything", 1, 3}, {"PUT", "/photos", 0, -1},
    };
    std::vector<TWAirPlayClientSessionHandler *> all;
    for (TWAirPlayClientSessionHandler *h = _TWAirPlayClientSessionFindHandler(s, "GET", nullptr, 0, nullptr);
         h; h = _TWAirPlayClientSessionFindHandler(s, "GET", nullptr, 0, h))
        all.push_back(h);
    ASSERT_EQ(all.size(), 3u);
    all.push_back(_TWAirPlayClientSessionFindHandler(s, "POST", nullptr, 0, nullptr));
    for (auto &k : cases) {
        TWAirPlayClientSessionHandler *h =
            _TWAirPlayClientSessionFindHandler(s, k.method, k.path, k.exact, nullptr);
        EXPECT_EQ(h, k.expected < 0 ? nullptr : all[size_t(k.expected)])
            << k.method << " " << (k.path ? k.path : "");
    }
    // The prefix handler goes on to the next match: the exact one for the equal path.
    EXPECT_EQ(_TWAirPlayClientSessionFindHandler(s, "GET", "/photos", 1, all[0]), all[2]);

    EXPECT_EQ(TWAirPlayClientSessionDeregisterHandler(s, all[1]), 0u);
    EXPECT_EQ(TWAirPlayClientSessionDeregisterHandler(s, all[1]), kTWAirPlayClientSessionNotFound);
    EXPECT_EQ(_TWAirPlayClientSessionFindHandler(s, "GET", "/photos", 0, nullptr), all[0]);
    EXPECT_EQ(_TWAirPlayClientSessionFindHandler(s, "GET", "/other", 0, nullptr), nullptr);
    for (TWString *t : {get, post, photos, other})
        TWObjectRelease((TWObject *)t);
    End(s);
    close(a);
}

TEST_F(SessionReceiver, RawRequestsAndRefusalsBeforePairVerify)
{
    int a, b;
    TcpPair(&a, &b);
    Receiver r;
    TWAirPlayClientSession *s = Serve(b, r, "raw-peer");
    ASSERT_NE(s, nullptr);
    TWString *get = Str("GET"), *path = Str("/custom");
    ASSERT_EQ(TWAirPlayClientSessionRegisterHandler(s, get, path, 0, Handled, nullptr), 0u);

    RawReply options = Exchange(a, "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n");
    EXPECT_EQ(options.status, 200);
    EXPECT_NE(
        options.head.find("Public: ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
                          "SET_PARAMETER, POST, GET\r\n"),
        std::string::npos);
    EXPECT_NE(options.head.find("Server: AirTunes/250.33"), std::string::npos);
    EXPECT_NE(options.head.find("CSeq: 3"), std::string::npos);

    RawReply info = Exchange(a, "GET /info RTSP/1.0\r\nCSeq: 4\r\n");
    EXPECT_EQ(info.status, 200);
    EXPECT_NE(info.head.find("Audio-Jack-Status: connected"), std::string::npos);
    EXPECT_EQ(std::string(info.body.begin(), info.body.begin() + 6), "bplist");

    RawReply feedback = Exchange(a, "POST /feedback RTSP/1.0\r\nCSeq: 5\r\n");
    EXPECT_EQ(feedback.status, 200);
    EXPECT_NE(feedback.head.find("Server: AirTunes/230.33"), std::string::npos);

    // Not paired: stream requests and handlers are refused.
    struct Case {
        const char *request;
        int status;
    } cases[] = {
        {"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 6\r\nContent-Type: application/x-apple-binary-plist\r\n",
         470},
        {"RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 7\r\n", 470},
        {"TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 8\r\n", 470},
        {"GET /custom/x RTSP/1.0\r\nCSeq: 9\r\n", 404},
        {"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 10\r\n", 404},
    };
    for (auto &k : cases)
        EXPECT_EQ(Exchange(a, k.request).status, k.status) << k.request;
    EXPECT_EQ(r.setups, 0);
    EXPECT_EQ(r.records, 0);

    // A failed pair-verify step is refused and fails the negotiation.
    RawReply verify = Exchange(a, "POST /pair-verify RTSP/1.0\r\nCSeq: 11\r\n", Bytes(20, 7));
    EXPECT_EQ(verify.status, 470);
    ASSERT_TRUE(WaitFor([&] { return r.negotiationError == int(kTWAirPlayClientSessionNegotiationFailed); }));
    EXPECT_FALSE(TWAirPlayClientSessionIsPairVerified(s));
    EXPECT_EQ(Exchange(a, "POST /pair-pin-start RTSP/1.0\r\nCSeq: 12\r\n").status, 200);
    EXPECT_EQ(r.passwordAsks, 1);
    for (TWString *t : {get, path})
        TWObjectRelease((TWObject *)t);
    End(s);
    close(a);
}

TEST_F(SessionReceiver, MirroringConnectionPairsSetsUpRecordsAndStreams)
{
    const int width = 320, height = 240, frames = 20;
    Encoded video = EncodeTestPattern(frames, width, height);
    ASSERT_EQ(video.units.size(), size_t(frames));
    PacketSink sink;
    Receiver r;
    r.videoPort = sink.port();
    uint16_t port = 0;
    int l = Listener(&port);
    std::atomic<TWAirPlayClientSession *> served{nullptr};
    std::thread acceptor([&] {
        pollfd p{l, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        int fd = accept(l, nullptr, nullptr);
        served = Serve(fd, r, "mirroring-sender");
    });

    MVOMirroringConnection *c = MVOMirroringConnectionCreate(settings);
    TWString *address = Str("127.0.0.1");
    MVOMirroringConnectionSetAddressAndPort(c, address, port);
    TWObjectRelease((TWObject *)address);
    Events events;
    events.install(c);
    MVOMirroringConnectionStart(c);
    ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; })) << log.all();
    acceptor.join();
    close(l);
    ASSERT_EQ(events.ready, 1);
    ASSERT_NE(served.load(), nullptr);
    EXPECT_TRUE(TWAirPlayClientSessionIsPairVerified(served));
    EXPECT_EQ(r.setups, 1);
    EXPECT_EQ(r.records, 1);

    // The receiver cannot derive the legacy stream key: read it from the sender.
    uint8_t key[32], iv[16];
    ASSERT_EQ(MVOMirroringConnectionCopyStreamKeyForTesting(c, key, iv), 1);
    mv_size source{float(width), float(height)};
    mv_size display = MVOMirroringConnectionGetDisplayConstraints(c);
    for (int i = 0; i < frames; i++)
        MVOMirroringConnectionSendFrame(c, video.avcC[0].data(), video.avcC[0].size(),
                                        video.units[size_t(i)].data(), video.units[size_t(i)].size(), 0,
                                        source, source, display, 0);
    ASSERT_TRUE(WaitFor([&] { return sink.count(0) == size_t(frames); }));
    MVOMirroringConnectionSendKeepAlive(c);
    ASSERT_TRUE(WaitFor([&] { return sink.count(2) >= 1; }));

    auto packets = sink.packets();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    std::vector<Bytes> plain;
    for (auto &p : packets) {
        if (p.type != 0) continue;
        Bytes out(p.payload.size());
        int n = 0;
        EVP_DecryptUpdate(ctx, out.data(), &n, p.payload.data(), int(p.payload.size()));
        plain.push_back(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(plain.size(), size_t(frames));
    const std::string base = UniqueTmpBase("mv-mirror-receiver"), path = base + ".h264";
    EXPECT_EQ(Probe(packets, plain, path), "320,240," + std::to_string(frames));
    std::remove(path.c_str());
    std::remove(base.c_str());

    MVOMirroringConnectionDestroy(c);
    End(served);
}

namespace {

struct AudioEvents {
    std::atomic<int> ready{0}, disconnected{0};
    static void DidConnect(MVOAudioConnection *, void *) {}
    static void DidDisconnect(MVOAudioConnection *, int32_t, void *c)
    {
        static_cast<AudioEvents *>(c)->disconnected++;
    }
    static int WantsPassword(MVOAudioConnection *, uint8_t, void *) { return 0; }
    static void Ready(MVOAudioConnection *, void *c) { static_cast<AudioEvents *>(c)->ready++; }
    static void InUse(MVOAudioConnection *, void *) {}
    static void State(MVOAudioConnection *, int32_t, int32_t, void *) {}
};

std::atomic<int> g_feedback{0};

int CountFeedback(TWAirPlayClientSession *, MVEPHTTPRequest *, int, void *, void *)
{
    g_feedback++;
    return 2; // not handled: the session answers it
}

} // namespace

TEST_F(SessionReceiver, AudioAndMirroringShareOneSession)
{
    PacketSink sink;
    Receiver r;
    r.videoPort = sink.port();
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(udp, reinterpret_cast<sockaddr *>(&a), &len);
    r.audioPort = ntohs(a.sin_port);
    uint16_t port = 0;
    int l = Listener(&port);
    std::atomic<int> accepted{0};
    std::atomic<TWAirPlayClientSession *> served{nullptr};
    g_feedback = 0;
    std::thread acceptor([&] {
        for (;;) {
            pollfd p{l, POLLIN, 0};
            if (poll(&p, 1, 3000) != 1) return;
            int fd = accept(l, nullptr, nullptr);
            if (accepted++ > 0) {
                close(fd);
                continue;
            }
            TWAirPlayClientSession *s = Serve(fd, r, "shared-sender");
            TWString *post = Str("POST"), *path = Str("/feedback");
            TWAirPlayClientSessionRegisterHandler(s, post, path, 0, CountFeedback, nullptr);
            TWObjectRelease((TWObject *)post);
            TWObjectRelease((TWObject *)path);
            served = s;
        }
    });
    TWString *address = Str("127.0.0.1");
    MVOAudioConnection *audio = MVOAudioConnectionCreate(settings, true);
    MVOAudioConnectionSetAddressAndPort(audio, address, port);
    MVOAudioConnectionSetAudioMode(audio, 16);
    AudioEvents audioEvents;
    MVOAudioConnectionSetCallbacks(audio, AudioEvents::DidConnect, AudioEvents::DidDisconnect,
                                   AudioEvents::WantsPassword, AudioEvents::Ready, AudioEvents::InUse,
                                   AudioEvents::State, &audioEvents);
    MVOAudioConnectionStart(audio);
    ASSERT_TRUE(WaitFor([&] { return audioEvents.ready > 0 || audioEvents.disconnected > 0; })) << log.all();
    ASSERT_EQ(audioEvents.ready, 1);

    MVOMirroringConnection *c = MVOMirroringConnectionCreate(settings);
    MVOMirroringConnectionSetAddressAndPort(c, address, port);
    TWObjectRelease((TWObject *)address);
    Events events;
    events.install(c);
    MVOMirroringConnectionStart(c);
    ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; })) << log.all();
    ASSERT_EQ(events.ready, 1);
    acceptor.join();
    close(l);
    EXPECT_EQ(accepted, 1); // one control connection, one pairing
    EXPECT_EQ(r.setups, 2);
    EXPECT_EQ(r.records, 1); // the session records once for both streams
    // Audio on the session: the mirroring keep-alive sends a heartbeat only.
    // Audio on the session: the mirroring keep-alive sends a heartbeat only;
    // a feedback sent after it marks the end of what it sent.
    TWAirPlayClientSession *sender = nullptr;
    TWString *key = Str("127.0.0.1");
    ASSERT_EQ(TWAirPlayClientSessionManagerFindSession(&sender, key), 0u);
    TWObjectRelease((TWObject *)key);
    ASSERT_TRUE(WaitFor([&] { return g_feedback >= 1; })); // the one after RECORD
    int feedback = g_feedback;
    MVOMirroringConnectionSendKeepAlive(c);
    TWAirplaySessionSendFeedback(sender);
    ASSERT_TRUE(WaitFor([&] { return sink.count(2) >= 1 && g_feedback > feedback; }));
    EXPECT_EQ(g_feedback, feedback + 1);
    // Without audio it asks for feedback as well.
    MVOAudioConnectionStop(audio);
    feedback = g_feedback;
    MVOMirroringConnectionSendKeepAlive(c);
    TWAirplaySessionSendFeedback(sender);
    ASSERT_TRUE(WaitFor([&] { return g_feedback >= feedback + 2; }));

    MVOMirroringConnectionDestroy(c);
    MVOAudioConnectionDestroy(audio);
    close(udp);
    End(served);
}

namespace {

std::atomic<int> g_teardowns{0};

int CountTeardown(TWAirPlayClientSession *, MVEPHTTPRequest *, int, void *, void *)
{
    g_teardowns++;
    return 2; // not handled: the session answers it
}

} // namespace

// The audio stream is the session's last: Stop tears it down and the session
// goes at once with its connection. The TEARDOWN still reaches the receiver.
TEST_F(SessionReceiver, LastStreamsTeardownReachesTheReceiverAsTheSessionEnds)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Receiver r;
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(udp, reinterpret_cast<sockaddr *>(&a), &len);
        r.audioPort = ntohs(a.sin_port);
        uint16_t port = 0;
        int l = Listener(&port);
        g_teardowns = 0;
        TWAirPlayClientSession *served = nullptr;
        std::thread acceptor([&] {
            pollfd p{l, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return;
            served = Serve(accept(l, nullptr, nullptr), r, "teardown-sender");
            TWString *method = Str("TEARDOWN");
            TWAirPlayClientSessionRegisterHandler(served, method, nullptr, 0, CountTeardown, nullptr);
            TWObjectRelease((TWObject *)method);
        });
        TWString *address = Str("127.0.0.1");
        MVOAudioConnection *audio = MVOAudioConnectionCreate(settings, true);
        MVOAudioConnectionSetAddressAndPort(audio, address, port);
        TWObjectRelease((TWObject *)address);
        MVOAudioConnectionSetAudioMode(audio, 16);
        AudioEvents events;
        MVOAudioConnectionSetCallbacks(audio, AudioEvents::DidConnect, AudioEvents::DidDisconnect,
                                       AudioEvents::WantsPassword, AudioEvents::Ready, AudioEvents::InUse,
                                       AudioEvents::State, &events);
        MVOAudioConnectionStart(audio);
        acceptor.join();
        close(l);
        ASSERT_NE(served, nullptr);
        ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; })) << log.all();
        ASSERT_EQ(events.ready, 1);
        MVOAudioConnectionStop(audio);
        EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 1u); // only the receiver's own session is left
        EXPECT_TRUE(WaitFor([&] { return g_teardowns > 0; })) << log.all();
        EXPECT_EQ(g_teardowns, 1);
        MVOAudioConnectionDestroy(audio);
        close(udp);
        End(served);
    }
}
