// The audio connection against a scripted RTSP receiver on loopback: the
// negotiation sequences and their failures, and the RTP, sync, redundancy,
// gap and retransmit behaviour seen on the receiver's UDP ports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airplay-ntp/NTPServer.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "high-level-airplay-units/PacketFormats/airplay_audiopacket.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "twfoundation/TWString.h"
#include "test-env/ephemeral_ports.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool WaitFor(const std::function<bool()> &ready, double seconds = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

int Bind(int type, int port = 0)
{
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    // Only the listener: a datagram socket with SO_REUSEADDR may be given a
    // port that another such socket holds (the engine's own, or another
    // program's), and then only the newer of the two receives on it.
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) listen(fd, 4);
    int room = 8 << 20; // every datagram of a burst is kept on a busy machine
    if (type == SOCK_DGRAM && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

struct Request {
    std::string method, uri, body;
    std::map<std::string, std::string> headers; // lower-case names
};

// One RTSP receiver: answers every request with the scripted reply for its
// method (200 with no headers when none), and records the UDP datagrams that
// reach its data and control ports.
class ScriptedReceiver {
  public:
    std::map<std::string, std::pair<int, std::string>> replies; // method -> code, extra header lines
    int rtspPort = 0, dataPort = 0, controlPort = 0;

    ScriptedReceiver(int port = 0)
    {
        listener_ = Bind(SOCK_STREAM, port);
        data_ = Bind(SOCK_DGRAM);
        control_ = Bind(SOCK_DGRAM);
        if (listener_ < 0) return;
        rtspPort = LocalPort(listener_);
        dataPort = LocalPort(data_);
        controlPort = LocalPort(control_);
        replies["SETUP"] = {200, Transport()};
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedReceiver()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, data_, control_, client_})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return listener_ >= 0; }
    std::string Transport() const
    {
        return "Transport: RTP/AVP/UDP;unicast;mode=record;server_port=" + std::to_string(dataPort) +
               ";control_port=" + std::to_string(controlPort) +
               ";timing_port=" + std::to_string(controlPort) + "\r\n";
    }
    std::vector<std::string> Methods()
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> out;
        for (auto &r : requests_)
            out.push_back(r.method);
        return out;
    }
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    int Count(const std::string &method)
    {
        int n = 0;
        for (auto &m : Methods())
            n += m == method;
        return n;
    }
    // Datagrams in arrival order, each tagged 'd' (data) or 'c' (control).
    std::vector<std::pair<char, Bytes>> Datagrams()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return datagrams_;
    }
    // Sends bytes from the receiver's control port to the sender's control socket.
    void SendControl(const Bytes &bytes)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (haveSender_)
            sendto(control_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sender_),
                   sizeof(sender_));
    }

  private:
    int listener_ = -1, data_ = -1, control_ = -1, client_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<Request> requests_;
    std::vector<std::pair<char, Bytes>> datagrams_;
    sockaddr_in sender_{};
    bool haveSender_ = false;
    std::string buffer_;

    void Run()
    {
        while (!stop_) {
            pollfd fds[4] = {
                {listener_, POLLIN, 0}, {data_, POLLIN, 0}, {control_, POLLIN, 0}, {client_, POLLIN, 0}};
            if (poll(fds, client_ >= 0 ? 4 : 3, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept(listener_, nullptr, nullptr);
                if (client_ >= 0) close(client_);
                client_ = fd;
                buffer_.clear();
            }
            for (int i = 1; i <= 2; i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                uint8_t buf[65536];
                sockaddr_in from{};
                socklen_t n = sizeof(from);
                ssize_t got =
                    recvfrom(fds[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &n);
                if (got < 0) continue;
                std::lock_guard<std::mutex> hold(lock_);
                datagrams_.emplace_back(i == 1 ? 'd' : 'c', Bytes(buf, buf + got));
                if (i == 2) {
                    sender_ = from;
                    haveSender_ = true;
                }
            }
            if (client_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP))) {
                char buf[8192];
                ssize_t got = read(client_, buf, sizeof(buf));
                if (got <= 0) {
                    close(client_);
                    client_ = -1;
                    continue;
                }
                buffer_.append(buf, size_t(got));
                Parse();
            }
        }
    }

    void Parse()
    {
        for (;;) {
            size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            Request r;
            std::string head = buffer_.substr(0, end);
            size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            r.method = first.substr(0, first.find(' '));
            r.uri = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    for (char &ch : name)
                        ch = char(std::tolower(static_cast<unsigned char>(ch)));
                    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                }
                pos = e + 2;
            }
            size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
            if (buffer_.size() < end + 4 + length) return;
            r.body = buffer_.substr(end + 4, length);
            buffer_.erase(0, end + 4 + length);
            auto reply = replies.count(r.method) ? replies[r.method] : std::make_pair(200, std::string());
            std::string text = "RTSP/1.0 " + std::to_string(reply.first) +
                               " X\r\nCSeq: " + r.headers["cseq"] + "\r\n" + reply.second +
                               "Content-Length: 0\r\n\r\n";
            {
                std::lock_guard<std::mutex> hold(lock_);
                requests_.push_back(r);
            }
            if (write(client_, text.data(), text.size()) < 0) return;
        }
    }
};

struct Events {
    std::atomic<int> connected{0}, ready{0}, disconnected{0}, inUse{0}, failType{-1};
    static void DidConnect(MVOAudioConnection *, void *c) { static_cast<Events *>(c)->connected++; }
    static void DidDisconnect(MVOAudioConnection *, int32_t type, void *c)
    {
        static_cast<Events *>(c)->failType = type;
        static_cast<Events *>(c)->disconnected++;
    }
    static int WantsPassword(MVOAudioConnection *, uint8_t, void *) { return 0; }
    static void Ready(MVOAudioConnection *, void *c) { static_cast<Events *>(c)->ready++; }
    static void InUse(MVOAudioConnection *, void *c) { static_cast<Events *>(c)->inUse++; }
    static void State(MVOAudioConnection *, int32_t, int32_t, void *) {}
};

// A connection to a scripted receiver, torn down in order.
struct Fixture {
    MVOHTTPHeaderSettings *settings = MVOHTTPHeaderSettingsCreate();
    TWString *address = TWStringWithCString("127.0.0.1", 9);
    Events events;
    MVOAudioConnection *c = nullptr;
    Fixture(int port, TWAudioMode mode)
    {
        TWString *ip = TWStringWithCString("127.0.0.1", 9);
        MVOHTTPHeaderSettingsSetIPAddress(settings, ip);
        TWStringRelease(ip);
        c = MVOAudioConnectionCreate(settings, false);
        MVOAudioConnectionSetAddressAndPort(c, address, uint16_t(port));
        MVOAudioConnectionSetAudioMode(c, mode);
        MVOAudioConnectionSetCallbacks(c, Events::DidConnect, Events::DidDisconnect, Events::WantsPassword,
                                       Events::Ready, Events::InUse, Events::State, &events);
    }
    ~Fixture()
    {
        MVOAudioConnectionDestroy(c);
        TWStringRelease(address);
        MVOHTTPHeaderSettingsDestroy(settings);
    }
    bool Settled()
    {
        return WaitFor([this] { return events.ready > 0 || events.disconnected > 0 || events.inUse > 0; });
    }
};

uint16_t Seq(const Bytes &p)
{
    return uint16_t(p[2] << 8 | p[3]);
}
uint32_t BE32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

TEST(AudioConnectionFormats, SDPPerMode)
{
    struct Case {
        TWAudioMode mode;
        std::vector<std::string> present, absent;
    } cases[] = {
        {4,
         {"a=rtpmap:96 AppleLossless\r\n", "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n",
          "a=min-latency:11025\r\n", "a=max-latency:88200\r\n"},
         {"mpeg4"}},
        {8,
         {"a=rtpmap:96 mpeg4-generic/44100/2\r\n", "a=fmtp:96 mode=AAC; constantDuration=1024\r\n"},
         {"max-latency"}},
        {16,
         {"a=fmtp:96 mode=AAC-eld; constantDuration=480\r\n", "a=min-latency:4100\r\n"},
         {"AppleLossless"}},
        {2, {}, {"a=rtpmap:96", "a=fmtp:96", "latency"}},
        {64, {}, {"a=rtpmap:96"}},
    };
    for (const Case &c : cases) {
        TWString *sdp = MVOAudioConnectionCopySDP(1234, "10.1.2.3", c.mode, nullptr, nullptr);
        std::string text = TWStringCString(sdp);
        TWStringRelease(sdp);
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(
            text.rfind("v=0\r\no=AirTunes 1234 0 IN IP4 10.1.2.3\r\ns=AirTunes\r\nc=IN IP4 10.1.2.3\r\nt=0 "
                       "0\r\nm=audio 0 RTP/AVP 96\r\n",
                       0),
            0u);
        EXPECT_NE(text.find("m=video 0 RTP/AVP 97\r\na=rtmap:97 H264\r\na=fmtp:97\r\n"), std::string::npos);
        for (auto &s : c.present)
            EXPECT_NE(text.find(s), std::string::npos) << s;
        for (auto &s : c.absent)
            EXPECT_EQ(text.find(s), std::string::npos) << s;
        EXPECT_EQ(text.find("rsaaeskey"), std::string::npos);
    }
    TWString *sdp = MVOAudioConnectionCopySDP(1, "10.1.2.3", 4, "KEY\n", "IV\n");
    EXPECT_NE(std::string(TWStringCString(sdp)).find("a=rsaaeskey:KEY\na=aesiv:IV\nm=video"),
              std::string::npos);
    TWStringRelease(sdp);
}

TEST(AudioConnectionFormats, Transports)
{
    struct Case {
        int rsaStep;
        TWAudioMode mode;
        const char *want;
    } cases[] = {
        {0, 16, "RTP/AVP/UDP;unicast;mode=screen;timing_port=51965;x-events;control_port=6001;redundant=2"},
        {0, 8, "RTP/AVP/UDP;unicast;mode=record;timing_port=51965;x-events;control_port=6001"},
        {0, 4, "RTP/AVP/UDP;unicast;mode=record;timing_port=51965;x-events;control_port=6001"},
        {1, 4, "RTP/AVP/UDP;unicast;mode=screen;timing_port=51965;events;control_port=6001;redundant=2"},
        {2, 4, "RTP/AVP/TCP;unicast;mode=record"},
    };
    for (const Case &c : cases) {
        TWString *t = MVOAudioConnectionCopyTransport(c.rsaStep, c.mode, 51965, 6001);
        EXPECT_STREQ(TWStringCString(t), c.want);
        TWStringRelease(t);
    }
    struct Parse {
        const char *text;
        bool ok;
        MVOAudioTransportPorts ports;
    } parses[] = {
        {"RTP/AVP/UDP;unicast;server_port=6000;control_port=6001;timing_port=6002;event_port=6003",
         true,
         {6000, 6001, 6002, 6003}},
        {"RTP/AVP/UDP;server_port=6000;odd=a=b;mode=record", true, {6000, 0, 0, 0}},
        {"RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port=0", true, {0, 0, 0, 0}},
        {"RTP/AVP/UDP;server_port=65536", false, {}},
        {"RTP/AVP/UDP;control_port=-5", false, {}},
        {"RTP/AVP/UDP;server_port=60x", false, {}},
        {"RTP/AVP/UDP;server_port=", false, {}},
    };
    for (const Parse &p : parses) {
        MVOAudioTransportPorts got{};
        EXPECT_EQ(MVOAudioConnectionParseTransport(p.text, &got), p.ok) << p.text;
        if (!p.ok) continue;
        EXPECT_EQ(got.server, p.ports.server);
        EXPECT_EQ(got.control, p.ports.control);
        EXPECT_EQ(got.timing, p.ports.timing);
        EXPECT_EQ(got.event, p.ports.event);
    }
}

TEST(AudioConnectionFormats, ChaChaPayloadsGrowBy24AndCountTheNonce)
{
    airplay_cipher_context ctx{};
    uint8_t key[32] = {1, 2, 3};
    airplay_init_chacha20_poly1305(&ctx, key);
    Bytes frame(300, 0x5A), out(400);
    uint8_t aad[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    for (uint64_t n = 0; n < 3; n++) {
        uint32_t length = 0;
        ASSERT_EQ(airplay_encrypt_chacha20_poly1305_append_nonce_aad(&ctx, aad, 8, frame.data(), frame.size(),
                                                                     out.data(), &length),
                  0);
        ASSERT_EQ(length, 324u);
        uint64_t nonce = 0;
        for (int i = 7; i >= 0; i--)
            nonce = nonce << 8 | out[316 + size_t(i)];
        EXPECT_EQ(nonce, n);
    }
    airplay_gcm_cleanup(&ctx);
}

TEST(AudioConnectionResolve, NumericAndLoopbackNames)
{
    for (const char *name : {"127.0.0.1", "localhost"}) {
        TWString *r = MVOAudioConnectionResolveServerAddress(name);
        EXPECT_STREQ(TWStringCString(r), "127.0.0.1") << name;
        TWStringRelease(r);
    }
    TWString *r = MVOAudioConnectionResolveServerAddress("no-such-host.invalid");
    EXPECT_STREQ(TWStringCString(r), "no-such-host.invalid");
    TWStringRelease(r);
}

// SETUP answers choose the sequence: with "session" or "audio-latency" the
// RECORD answer stands for GET_PARAMETER's and a FLUSH precedes streaming.
TEST(AudioConnectionNegotiation, ClassicSequences)
{
    struct Case {
        const char *name;
        std::string setupExtra;
        std::vector<std::string> methods;
    } cases[] = {
        {"plain", "", {"ANNOUNCE", "SETUP", "RECORD", "GET_PARAMETER", "SET_PARAMETER"}},
        {"session", "Session: 1\r\n", {"ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER", "FLUSH"}},
        {"audio-latency",
         "Audio-Latency: 3000\r\n",
         {"ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER", "FLUSH"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReceiver receiver;
        ASSERT_TRUE(receiver.ok());
        receiver.replies["SETUP"] = {200, receiver.Transport() + c.setupExtra};
        Fixture f(receiver.rtspPort, 4);
        MVOAudioConnectionStart(f.c);
        ASSERT_TRUE(f.Settled());
        EXPECT_EQ(f.events.ready, 1);
        EXPECT_EQ(f.events.connected, 1);
        EXPECT_EQ(MVOAudioConnectionGetState(f.c), kMVOAudioStateStreaming);
        // Once negotiated, the application icon goes out as album artwork.
        std::vector<std::string> want = c.methods;
        want.push_back("SET_PARAMETER");
        EXPECT_TRUE(WaitFor([&] { return receiver.Methods().size() >= want.size(); }));
        EXPECT_EQ(receiver.Methods(), want);
        auto requests = receiver.Requests();
        const Request &art = requests.back();
        EXPECT_EQ(art.headers.at("content-type"), "image/png");
        EXPECT_EQ(art.headers.at("rtp-info"), "rtptime=3678580334");
        ASSERT_GT(art.body.size(), 24u);
        EXPECT_EQ(art.body.substr(1, 3), "PNG");
        EXPECT_EQ(BE32(reinterpret_cast<const uint8_t *>(art.body.data()) + 16), 1024u); // IHDR width
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].headers["content-type"], "application/sdp");
        EXPECT_NE(requests[0].body.find("c=IN IP4 127.0.0.1\r\n"),
                  std::string::npos); // the RTSP socket's own address
        EXPECT_NE(requests[1].headers["transport"].find("control_port="), std::string::npos);
        EXPECT_STREQ(TWStringCString(MVOAudioConnectionGetResolvedServerAddress(f.c)), ""); // no session
        MVOAudioConnectionStart(f.c);                                                       // only in state 0
        MVOAudioConnectionStop(f.c);
        EXPECT_EQ(MVOAudioConnectionGetState(f.c), kMVOAudioStateNotConnected);
    }
}

TEST(AudioConnectionNegotiation, FailuresAndRefusals)
{
    struct Case {
        const char *name;
        std::string method;
        int code;
        std::string extra;
        int wantFailType; // -1: negotiates; 0: AlreadyInUse
    } cases[] = {
        {"404 to GET_PARAMETER goes on", "GET_PARAMETER", 404, "", -1},
        {"404 to ANNOUNCE fails", "ANNOUNCE", 404, "", 3},
        {"SETUP without transport", "SETUP", 200, "", 3},
        {"audio port 0", "SETUP", 200, "Transport: RTP/AVP/UDP;server_port=0;control_port=6001\r\n", 3},
        {"audio port above 65535", "SETUP", 200, "Transport: RTP/AVP/UDP;server_port=70000\r\n", 3},
        {"453 is in use", "ANNOUNCE", 453, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReceiver receiver;
        ASSERT_TRUE(receiver.ok());
        receiver.replies[c.method] = {c.code, c.extra};
        Fixture f(receiver.rtspPort, 4);
        MVOAudioConnectionStart(f.c);
        ASSERT_TRUE(f.Settled());
        if (c.wantFailType < 0) {
            EXPECT_EQ(f.events.ready, 1);
        } else if (c.wantFailType == 0) {
            EXPECT_EQ(f.events.inUse, 1);
            EXPECT_EQ(f.events.disconnected, 0);
        } else {
            EXPECT_EQ(f.events.ready, 0);
            EXPECT_EQ(f.events.failType, c.wantFailType);
            EXPECT_EQ(MVOAudioConnectionGetState(f.c), kMVOAudioStateNotConnected);
        }
    }
}

TEST(AudioConnectionNegotiation, VolumeBurstSendsOneRequest)
{
    ScriptedReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    Fixture f(receiver.rtspPort, 4);
    MVOAudioConnectionSetVolumeLevel(f.c, -20.0f); // before streaming: stored, not sent
    EXPECT_EQ(MVOAudioConnectionGetVolumeLevel(f.c), -20.0f);
    MVOAudioConnectionSendAlbumArtwork(f.c, reinterpret_cast<const uint8_t *>("png"), 3); // not yet streaming
    MVOAudioConnectionStart(f.c);
    ASSERT_TRUE(f.Settled());
    ASSERT_TRUE(WaitFor([&] { return receiver.Count("SET_PARAMETER") == 2; })); // volume, then the artwork
    int before = 1;
    for (float v : {-5.0f, -40.0f, -7.5f, -144.0f})
        MVOAudioConnectionSetVolumeLevel(f.c, v);
    ASSERT_TRUE(WaitFor([&] { return receiver.Count("SET_PARAMETER") > 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto requests = receiver.Requests();
    int after = 0;
    std::string last;
    for (auto &r : requests)
        if (r.method == "SET_PARAMETER" && r.headers["content-type"] == "text/parameters") {
            after++;
            last = r.body;
        }
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(last, "volume: -144.000000");
    EXPECT_EQ(MVOAudioConnectionGetVolumeLevel(f.c), -144.0f);
    MVOAudioConnectionSendKeepAlive(f.c);
    EXPECT_TRUE(WaitFor([&] { return receiver.Count("OPTIONS") == 1; }));
}

// The receiver (127.0.0.1) asks a timing server of this process for the time
// once and has its answer.
void AnswerOneTimingRequest()
{
    NTPServer *server = nullptr;
    int port = 0;
    // Below the kernel's ports for binds to port 0 (32768 and up): the server
    // sets SO_REUSEADDR, and such a port could be handed meanwhile to another
    // program's socket with it, which would then take the request.
    for (int i = 0; i < 50 && !server; i++) {
        port = 20000 + (int(getpid()) * 7 + i * 131) % 12000;
        server = NTPServerCreateWithPortAndPacketSize(port, 32);
    }
    ASSERT_NE(server, nullptr);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t request[32] = {0x80, 0xd2, 0x00, 0x07};
    sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    uint8_t reply[64];
    EXPECT_EQ(recv(fd, reply, sizeof(reply), 0), 32);
    close(fd);
    NTPServerDestroy(server);
}

// A receiver drops sync packets that come before its first timing answer: the
// first sync (0x90) goes with the first packet after that answer, whenever it
// comes; to a receiver that never asks, at the next regular place (packet 91).
TEST(AudioConnectionRTP, FirstSyncWaitsForTheReceiversFirstTimingAnswer)
{
    struct Case {
        int answerBefore; // packet index before which the timing request is answered, -1 never
        std::vector<std::pair<uint16_t, uint8_t>> syncs; // sequence of the packet each comes with, first byte
    } cases[] = {{10, {{10, 0x90}, {91, 0x80}}}, {-1, {{91, 0x90}}}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.answerBefore);
        ScriptedReceiver receiver;
        ASSERT_TRUE(receiver.ok());
        Fixture f(receiver.rtspPort, 16);
        MVOAudioConnectionStart(f.c);
        ASSERT_TRUE(f.Settled());
        ASSERT_EQ(f.events.ready, 1);
        Bytes frame(100);
        uint32_t usec = 0;
        for (int i = 0; i < 100; i++) {
            if (i == k.answerBefore) {
                // What is sent so far has arrived: the count of datagrams is known.
                ASSERT_TRUE(WaitFor([&] { return receiver.Datagrams().size() >= size_t(i) + 3 * (i / 3); }))
                    << "the first " << i << " packets and their second copies at the receiver";
                AnswerOneTimingRequest();
            }
            MVOAudioConnectionSendFrame(f.c, frame.data(), frame.size(), 100, usec);
            usec += 10000;
            if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Everything has arrived: the 100 packets, the 33 x 3 second copies and
        // the syncs, which all left before the last packet. Under load the
        // kernel hands loopback datagrams over late, after any fixed pause.
        const size_t sent = 100 + 33 * 3;
        auto arrived = [&] {
            size_t data = 0, control = 0;
            for (auto &[port, bytes] : receiver.Datagrams())
                (port == 'c' ? control : data)++;
            return data >= sent && control >= k.syncs.size();
        };
        EXPECT_TRUE(WaitFor(arrived))
            << "the " << sent << " data datagrams and " << k.syncs.size() << " sync(s) at the receiver";
        // Each sync carries its packet's time (packet i was sent at i x 10 ms): which packet it went with.
        std::vector<std::pair<uint16_t, uint8_t>> got;
        for (auto &[port, bytes] : receiver.Datagrams())
            if (port == 'c') {
                double usec = double(BE32(bytes.data() + 12)) * 1e6 / 4294967296.0;
                got.emplace_back(uint16_t(std::lround(usec / 10000.0)), bytes[0]);
            }
        std::sort(got.begin(), got.end()); // by packet, whatever order they arrived in
        EXPECT_EQ(got, k.syncs);
    }
}

// At 480 frames per packet: sync packets with sequence numbers 0, 91 and 182
// (the first 0x90), second copies of the three previous packets before every
// third one, and the ring answering retransmit requests.
TEST(AudioConnectionRTP, SyncRedundancyAndRetransmits)
{
    ScriptedReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    Fixture f(receiver.rtspPort, 16);
    MVOAudioConnectionStart(f.c);
    ASSERT_TRUE(f.Settled());
    ASSERT_EQ(f.events.ready, 1);
    AnswerOneTimingRequest();
    Bytes frame(100);
    uint32_t usec = 0, sec = 100;
    for (int i = 0; i < 190; i++) {
        frame[0] = uint8_t(i);
        MVOAudioConnectionSendFrame(f.c, frame.data(), frame.size(), sec, usec);
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        usec += 10000; // 10 ms apart: no gap
        if (usec >= 1000000) sec++, usec -= 1000000;
    }
    Bytes big(kMVOAudioMaxFrameLength + 1);
    MVOAudioConnectionSendFrame(f.c, big.data(), big.size(), sec, usec); // refused
    ASSERT_TRUE(WaitFor([&] { return receiver.Datagrams().size() >= 190 + 3 + 1 + 3 * 62; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto grams = receiver.Datagrams();

    std::vector<Bytes> syncs, data;
    std::vector<uint16_t> order; // sequence numbers on the data port in arrival order
    for (auto &[port, bytes] : grams) {
        if (port == 'c') {
            syncs.push_back(bytes);
            continue;
        }
        ASSERT_GE(bytes.size(), 12u);
        EXPECT_EQ(bytes[0], 0x80);
        EXPECT_EQ(bytes[1], 0x60);
        EXPECT_EQ(bytes.size(), 112u) << "frame refused or wrong size";
        order.push_back(Seq(bytes));
        data.push_back(bytes);
    }
    ASSERT_EQ(syncs.size(), 3u);
    EXPECT_EQ(syncs[0][0], 0x90);
    EXPECT_EQ(syncs[1][0], 0x80);
    EXPECT_EQ(syncs[2][0], 0x80);
    // The first sync announces the first packet's own timestamp.
    uint32_t firstTime = BE32(data[0].data() + 4);
    EXPECT_EQ(BE32(syncs[0].data() + 16), firstTime);
    EXPECT_EQ(BE32(syncs[0].data() + 4), firstTime - 2205);
    EXPECT_EQ(BE32(syncs[0].data() + 8), 100u);
    // Later syncs announce three packets back: 91 - 3 packets after the first.
    EXPECT_EQ(BE32(syncs[1].data() + 16), firstTime + 88 * 480);
    // Packet 3 (count 3) comes after copies of packets 2, 1 and 0.
    std::vector<uint16_t> head(order.begin(), order.begin() + 7);
    EXPECT_EQ(head, (std::vector<uint16_t>{0, 1, 2, 2, 1, 0, 3}));

    // A retransmit request for 5 and 6 is answered from the ring: 0x80 0xD6, then the packet.
    size_t before = grams.size();
    receiver.SendControl({0x80, 0xD5, 0x00, 0x01, 0x00, 0x05, 0x00, 0x02});
    ASSERT_TRUE(WaitFor([&] { return receiver.Datagrams().size() >= before + 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    grams = receiver.Datagrams();
    ASSERT_EQ(grams.size(), before + 2);
    for (int i = 0; i < 2; i++) {
        const Bytes &answer = grams[before + size_t(i)].second;
        ASSERT_EQ(answer.size(), 4u + 112u);
        EXPECT_EQ(BE32(answer.data()), 0x80D60001u);
        EXPECT_EQ(Seq(Bytes(answer.begin() + 4, answer.end())), 5 + i);
        EXPECT_EQ(answer[4 + 12], 5 + i); // the frame's first byte
    }
    // Count 0 does nothing; a huge count is clamped to the ring.
    receiver.SendControl({0x80, 0xD5, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00});
    receiver.SendControl({0x80, 0xD5, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF});
    ASSERT_TRUE(WaitFor([&] { return receiver.Datagrams().size() >= before + 2 + 190; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver.Datagrams().size(), before + 2 + 190);
    EXPECT_EQ(receiver.Count("FLUSH"), 0);

    // 250 behind the next sequence number: older than the ring, so FLUSH.
    uint16_t old = uint16_t(190 - 250);
    receiver.SendControl({0x80, 0xD5, 0x00, 0x01, uint8_t(old >> 8), uint8_t(old), 0x00, 0x01});
    EXPECT_TRUE(WaitFor([&] { return receiver.Count("FLUSH") == 1; }));
    auto requests = receiver.Requests();
    EXPECT_EQ(requests.back().headers["rtp-info"],
              "seq=190;rtptime=" + std::to_string(firstTime + 190 * 480));
}

TEST(AudioConnectionRTP, GapSendsFlush)
{
    struct Case {
        uint32_t gapMicros;
        int flushes;
    } cases[] = {{130000, 1}, {120000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gapMicros);
        ScriptedReceiver receiver;
        ASSERT_TRUE(receiver.ok());
        Fixture f(receiver.rtspPort, 16);
        MVOAudioConnectionStart(f.c);
        ASSERT_TRUE(f.Settled());
        Bytes frame(50);
        MVOAudioConnectionSendFrame(f.c, frame.data(), frame.size(), 10, 0);
        MVOAudioConnectionSendFrame(f.c, frame.data(), frame.size(), 10, c.gapMicros);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(receiver.Count("FLUSH"), c.flushes);
    }
}

// The fixed alternate ports are tried in a private network namespace, so no
// other program's listener on them can answer.
int InPrivateNetwork(const std::function<int()> &body)
{
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(90);
        if (std::system("ip link set lo up") != 0) _exit(91);
        if (!UseHighEphemeralPorts()) _exit(92);
        alarm(60);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ClosedPort()
{
    int fd = Bind(SOCK_STREAM);
    int port = LocalPort(fd);
    close(fd);
    return port;
}

TEST(AudioConnectionNegotiation, AlternatePortsAreTriedInTurn)
{
    struct Case {
        int listening; // 0: none
        int wantReady, wantFailType;
    } cases[] = {{47000, 1, -1}, {49192, 1, -1}, {0, 0, kMVConnectionFailUnableToConnect}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listening);
        int code = InPrivateNetwork([&]() -> int {
            std::unique_ptr<ScriptedReceiver> receiver;
            if (c.listening) {
                receiver = std::make_unique<ScriptedReceiver>(c.listening);
                if (!receiver->ok()) return 10;
            }
            Fixture f(ClosedPort(), 4);
            MVOAudioConnectionStart(f.c);
            if (!f.Settled()) return 11;
            if (f.events.ready != c.wantReady) return 12;
            if (c.wantFailType >= 0 && f.events.failType != c.wantFailType) return 13;
            if (receiver && receiver->Methods().front() != "ANNOUNCE") return 14;
            return 0;
        });
        EXPECT_EQ(code, 0);
    }
}
