// The mirroring connection on the session path, against a scripted receiver
// that pairs the older way (inside the private test network) and a data-port
// listener: SETUP of stream 110 and RECORD through the shared session, the
// TCP data connection, AES-CTR payloads opened with `openssl enc` under the
// key read from the sending connection, and ffprobe over the result.
#include "mirroring_test_support.h"
#include "pairing/AirPlayPinPairing.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "session_test_support.h"
#include "test-env/private_network.h"

using namespace mirroring_test;
using session_test::Request;
using session_test::ScriptedReceiver;
using session_test::SessionTest;
using session_test::SetupReply;
using session_test::Str;
using session_test::WaitFor;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

Bytes Info(int64_t flags, const char *sourceVersion)
{
    TWDictionary *d = TWDictionaryWithCapacity(4);
    session_test::Set(d, "statusFlags", (TWObject *)TWNumberWithUInt64Value(uint64_t(flags)));
    session_test::Set(d, "model", (TWObject *)Str("AppleTV3,2"));
    session_test::Set(d, "sourceVersion", (TWObject *)Str(sourceVersion));
    session_test::Set(d, "features", (TWObject *)TWNumberWithUInt64Value(0x5A7FFFF7ull | (0x1Eull << 32)));
    session_test::Set(d, "receiverHDRCapability", (TWObject *)Str("1080p60"));
    Bytes out = session_test::Encode((TWObject *)d);
    TWObjectRelease((TWObject *)d);
    return out;
}

// Pairs the older way with the engine's pairing engine in its server role
// and answers SETUP (the data port of the listener), RECORD and feedback.
struct MirroringReceiver {
    std::string sourceVersion = "220.68";
    AirPlayPairingContext *pairing = AirPlayPairingContextCreate(0);
    uint16_t videoPort = 0, audioPort = 0;
    int setupStatus = 200; // another status refuses SETUP with it
    std::mutex lock;
    std::vector<std::string> seen;
    ~MirroringReceiver() { AirPlayPairingContextDestroy(pairing); }
    size_t count(const std::string &what)
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (auto &s : seen)
            n += s == what;
        return n;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::string out;
        for (auto &s : seen)
            out += s + "\n";
        return out;
    }
    size_t methods(const std::string &method)
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (auto &s : seen)
            n += s.rfind(method + " ", 0) == 0;
        return n;
    }
    void operator()(ScriptedReceiver &r, const Request &q)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(q.method + " " + q.uri);
        }
        if (q.uri == "/info") {
            r.Reply(q, 200, Info(68, sourceVersion.c_str()), "application/x-apple-binary-plist");
        } else if (q.uri == "/pair-setup") {
            r.Reply(q, 200, LegacyPairSetup(pairing, q), "application/octet-stream");
        } else if (q.uri == "/pair-verify") {
            Bytes reply;
            int result = LegacyPairVerify(pairing, q, &reply);
            r.Reply(q, result == 0 ? 200 : 470, reply, "application/octet-stream");
        } else if (q.method == "SETUP") {
            TWObject *body = session_test::Decode(q.body);
            TWObject *streams = body ? TWDictionaryObjectForCKey((TWDictionary *)body, "streams") : nullptr;
            std::vector<std::pair<int, int>> reply;
            for (uint32_t i = 0; streams && i < TWArrayCount((TWArray *)streams); i++) {
                TWObject *type = TWDictionaryObjectForCKey(
                    (TWDictionary *)TWArrayObjectAtIndex((TWArray *)streams, i), "type");
                int t = int(TWNumberUInt32Value(type));
                reply.emplace_back(t, t == 110 ? videoPort : audioPort);
            }
            if (body) TWObjectRelease(body);
            if (setupStatus != 200) return r.Reply(q, setupStatus);
            if (reply.empty()) return r.Reply(q, 200);
            r.Reply(q, 200, SetupReply(reply), "application/x-apple-binary-plist");
        } else {
            r.Reply(q, 200);
        }
    }
};

struct MirroringScripted {
    std::shared_ptr<MirroringReceiver> receiver = std::make_shared<MirroringReceiver>();
    ScriptedReceiver peer{[r = receiver](ScriptedReceiver &s, const Request &q) { (*r)(s, q); }};
};

// The same receiver asking for a PIN: /pair-setup answered 470, then the PIN
// exchange with the engine's server role (sharing the receiver's pairing
// context for the pair-verify that follows).
struct PinScripted {
    std::shared_ptr<MirroringReceiver> receiver = std::make_shared<MirroringReceiver>();
    std::string pin = "4321";
    struct PinEnd {
        void operator()(AirPlayPinPairingContext *p) const { AirPlayPinPairingContextDestroy(p); }
    };
    std::unique_ptr<AirPlayPinPairingContext, PinEnd> pinContext; // outlives the peer's answers
    ScriptedReceiver peer{[this](ScriptedReceiver &s, const Request &q) { answer(s, q); }};
    void answer(ScriptedReceiver &r, const Request &q)
    {
        if (q.uri == "/pair-setup") {
            std::lock_guard<std::mutex> hold(receiver->lock);
            receiver->seen.push_back(q.method + " " + q.uri);
            return r.Reply(q, 470);
        }
        if (q.uri == "/pair-pin-start") {
            {
                std::lock_guard<std::mutex> hold(receiver->lock);
                receiver->seen.push_back(q.method + " " + q.uri);
            }
            pinContext.reset(AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleServer));
            AirPlayPinPairingContextSetPairingContext(pinContext.get(), receiver->pairing);
            AirPlayPinPairingContextSetPassword(pinContext.get(), pin.c_str());
            return r.Reply(q, 200);
        }
        if (q.uri == "/pair-setup-pin") {
            {
                std::lock_guard<std::mutex> hold(receiver->lock);
                receiver->seen.push_back(q.method + " " + q.uri);
            }
            uint8_t *out = nullptr;
            uint32_t outLength = 0;
            int result = AirPlayPinPairingProcessPinSetup(pinContext.get(), q.body.data(), uint32_t(q.body.size()),
                                                          &out, &outLength);
            Bytes body = out ? Bytes(out, out + outLength) : Bytes{};
            std::free(out);
            if (result == kAirPlayPinPairingResultUnauthorized) return r.Reply(q, 470);
            return r.Reply(q, result == 0 ? 200 : 500, body, "application/x-apple-binary-plist");
        }
        (*receiver)(r, q);
    }
};

std::string Hex(const uint8_t *p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

// Opens the AES-128-CTR stream of the video payloads (the keystream runs on
// across packets) with the openssl command.
std::vector<Bytes> OpenCTR(const std::vector<Packet> &packets, const uint8_t key[16], const uint8_t iv[16],
                           const std::string &base)
{
    Bytes all;
    std::vector<size_t> lengths;
    for (auto &p : packets)
        if (p.type == 0) {
            all.insert(all.end(), p.payload.begin(), p.payload.end());
            lengths.push_back(p.payload.size());
        }
    std::ofstream(base + ".enc", std::ios::binary)
        .write(reinterpret_cast<const char *>(all.data()), long(all.size()));
    Shell("openssl enc -d -aes-128-ctr -nopad -K " + Hex(key, 16) + " -iv " + Hex(iv, 16) + " -in " + base +
          ".enc -out " + base + ".dec");
    std::ifstream in(base + ".dec", std::ios::binary);
    Bytes plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((base + ".enc").c_str());
    std::remove((base + ".dec").c_str());
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t n : lengths) {
        if (at + n > plain.size()) break;
        out.emplace_back(plain.begin() + long(at), plain.begin() + long(at + n));
        at += n;
    }
    return out;
}

class MirroringSession : public SessionTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        SessionTest::SetUp();
    }
    MVOMirroringConnection *Connect(MirroringScripted &s, Events &events) { return Connect(s.peer.port(), events); }
    MVOMirroringConnection *Connect(uint16_t port, Events &events)
    {
        MVOMirroringConnection *c = MVOMirroringConnectionCreate(settings);
        TWString *address = Str("127.0.0.1");
        MVOMirroringConnectionSetAddressAndPort(c, address, port);
        TWObjectRelease((TWObject *)address);
        events.install(c);
        MVOMirroringConnectionStart(c);
        return c;
    }
};

} // namespace

TEST_F(MirroringSession, PairsSetsUpRecordsAndStreamsEncryptedFrames)
{
    const int width = 320, height = 240, frames = 30;
    Encoded video = EncodeTestPattern(frames, width, height);
    ASSERT_EQ(video.units.size(), size_t(frames));

    struct Case {
        const char *sourceVersion;
        float headerWidth; // the display width the geometry is scaled to
    } cases[] = {{"220.68", 1920}, {"370.1", 1280}};
    for (auto &k : cases) {
        PacketSink sink;
        MirroringScripted s;
        s.receiver->videoPort = sink.port();
        s.receiver->sourceVersion = k.sourceVersion;
        Events events;
        MVOMirroringConnection *c = Connect(s, events);
        ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; })) << log.all();
        ASSERT_EQ(events.ready, 1);
        EXPECT_EQ(events.connected, 1);
        EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateStreaming);
        // No "displays": the receiver's capability gives the size.
        mv_size display = MVOMirroringConnectionGetDisplayConstraints(c);
        EXPECT_EQ(display.width, 1920);
        EXPECT_EQ(display.height, 1080);
        TWString *resolved = MVOMirroringConnectionGetResolvedServerAddress(c);
        EXPECT_STREQ(TWStringCString(resolved), "127.0.0.1");
        TWObjectRelease((TWObject *)resolved);
        EXPECT_EQ(s.receiver->methods("SETUP"), 1u);
        EXPECT_EQ(s.receiver->methods("RECORD"), 1u);

        uint8_t key[32], iv[16];
        ASSERT_EQ(MVOMirroringConnectionCopyStreamKeyForTesting(c, key, iv), 1); // AES-CTR
        mv_size source{float(width), float(height)};
        for (int i = 0; i < frames; i++)
            MVOMirroringConnectionSendFrame(c, video.avcC[0].data(), video.avcC[0].size(),
                                            video.units[size_t(i)].data(), video.units[size_t(i)].size(), 0,
                                            source, source, display, 0);
        ASSERT_TRUE(WaitFor([&] { return sink.count(0) == size_t(frames); }));
        size_t feedback = s.receiver->count("POST /feedback");
        MVOMirroringConnectionSendKeepAlive(c);
        ASSERT_TRUE(WaitFor([&] { return sink.count(2) >= 1; }));
        // No audio on this session: the keep-alive also sends feedback.
        ASSERT_TRUE(WaitFor([&] { return s.receiver->count("POST /feedback") == feedback + 1; }));

        auto packets = sink.packets();
        ASSERT_EQ(packets[0].type, 1);
        EXPECT_EQ(sink.count(1), 1u); // one avcC throughout: codec data once
        for (auto &p : packets)
            if (p.type == 0) {
                EXPECT_EQ(p.f32(56) + 1, k.headerWidth) << k.sourceVersion;
            }
        std::string base = UniqueTmpBase("mv-mirror-session");
        std::vector<Bytes> plain = OpenCTR(packets, key, iv, base);
        ASSERT_EQ(plain.size(), size_t(frames));
        for (int i = 0; i < frames; i++)
            EXPECT_EQ(plain[size_t(i)], video.units[size_t(i)]) << i;
        EXPECT_NE(packets[1].payload, video.units[0]); // encrypted on the wire
        EXPECT_EQ(Probe(packets, plain, base + ".h264"), "320,240," + std::to_string(frames));
        std::remove((base + ".h264").c_str());
        std::remove(base.c_str());

        MVOMirroringConnectionStop(c);
        EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 0u); // stream 110 torn down: the session ended
        MVOMirroringConnectionDestroy(c);
    }
}

// A receiver asking for a PIN: the connection waits for a password, and the
// one the hub saves then reaches the session's PIN exchange; a wrong one is
// asked for again (retry set), the right one pairs and the stream starts.
TEST_F(MirroringSession, TheSavedPasswordAnswersTheReceiversPinRequest)
{
    PacketSink sink;
    PinScripted s;
    s.receiver->videoPort = sink.port();
    Events events;
    MVOMirroringConnection *c = Connect(s.peer.port(), events);
    ASSERT_TRUE(WaitFor([&] { return events.Passwords().size() == 1; })) << log.all();
    EXPECT_EQ(events.Passwords(), std::vector<int>{0});
    EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateWaitingForPassword);
    EXPECT_EQ(events.ready, 0);

    TWString *wrong = Str("0000");
    MVOMirroringConnectionSetSavedPassword(c, wrong);
    TWObjectRelease((TWObject *)wrong);
    ASSERT_TRUE(WaitFor([&] { return events.Passwords().size() == 2; })) << log.all();
    EXPECT_EQ(events.Passwords(), (std::vector<int>{0, 1}));
    EXPECT_EQ(s.receiver->count("POST /pair-verify"), 0u);
    EXPECT_EQ(events.ready, 0);

    TWString *right = Str("4321");
    MVOMirroringConnectionSetSavedPassword(c, right);
    TWObjectRelease((TWObject *)right);
    ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; })) << log.all();
    EXPECT_EQ(events.ready, 1);
    EXPECT_EQ(events.disconnected, 0);
    EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateStreaming);
    EXPECT_EQ(events.Passwords().size(), 2u);
    EXPECT_EQ(s.receiver->count("POST /pair-verify"), 2u);
    EXPECT_EQ(s.receiver->methods("SETUP"), 1u);
    EXPECT_TRUE(events.sawState(kMVNCMirroringStateWaitingForPassword));

    MVOMirroringConnectionStop(c);
    MVOMirroringConnectionDestroy(c);
}

TEST_F(MirroringSession, RefusedStreamSetup)
{
    struct Case {
        int status;
        int inUse, disconnected;
    } cases[] = {{453, 1, 0}, {500, 0, 1}};
    for (auto &k : cases) {
        MirroringScripted s;
        s.receiver->setupStatus = k.status;
        Events events;
        MVOMirroringConnection *c = Connect(s, events);
        ASSERT_TRUE(WaitFor([&] { return events.inUse + events.disconnected > 0; })) << log.all();
        EXPECT_EQ(events.inUse, k.inUse) << k.status;
        EXPECT_EQ(events.disconnected, k.disconnected) << k.status;
        if (k.disconnected) {
            EXPECT_EQ(events.failType, kMVConnectionFailUnableToConnect);
            EXPECT_EQ(MVOMirroringConnectionGetState(c), kMVNCMirroringStateFailed);
        }
        EXPECT_EQ(events.ready, 0);
        MVOMirroringConnectionDestroy(c);
    }
}

namespace {

// A HomeKit accessory (default setup code, no PIN): pair-setup, pair-verify,
// then ChaCha20-Poly1305 framed RTSP; SETUP answers the listener's port.
struct HomeKitReceiver {
    AirplayHomeKitPairingCtx *ctx = nullptr;
    uint16_t videoPort = 0;
    int verifyRequests = 0;
    std::mutex lock;
    TWDictionary *keys = nullptr;
    ~HomeKitReceiver()
    {
        if (ctx) AirplayHomeKitPairingContextDestroy(ctx);
        if (keys) TWObjectRelease((TWObject *)keys);
    }
    void Fresh()
    {
        if (ctx) AirplayHomeKitPairingContextDestroy(ctx);
        ctx = AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleAccessory);
        AirplayHomeKitPairingContextSetPassword(ctx, kAirplayHomeKitPairingDefaultSetupCode);
        AirPlayPairingContext *p = ctx->pairing;
        p->identityPresent = 0;
        AirPlayPairingSessionGetIdentity(p, 0, nullptr, nullptr);
        TWObjectRelease(p->publicIdentifier);
        p->publicIdentifier = TWStringWithCString("mirror-accessory", 0);
    }
    void operator()(ScriptedReceiver &r, const Request &q)
    {
        if (q.uri == "/info")
            return r.Reply(q, 200, session_test::InfoBody(4, "AppleTV5,3", "mirror-accessory"),
                           "application/x-apple-binary-plist");
        if (q.uri == "/pair-setup" || q.uri == "/pair-verify") {
            bool verify = q.uri == "/pair-verify";
            const uint8_t m1[] = {6, 1, 1};
            if (!verify &&
                std::search(q.body.begin(), q.body.end(), std::begin(m1), std::end(m1)) != q.body.end())
                Fresh();
            if (!ctx) Fresh();
            uint8_t *out = nullptr;
            uint32_t outLength = 0;
            int result = verify ? AirplayHomeKitPairingProcessVerify(
                                      ctx, q.body.data(), uint32_t(q.body.size()), &out, &outLength)
                                : AirplayHomeKitPairingProcess(ctx, q.body.data(), uint32_t(q.body.size()),
                                                               &out, &outLength);
            Bytes body = out ? Bytes(out, out + outLength) : Bytes{};
            std::free(out);
            r.Reply(q, 200, body, "application/octet-stream");
            if (verify && ++verifyRequests % 2 == 0 && result == 0) {
                std::lock_guard<std::mutex> hold(lock);
                if (keys) TWObjectRelease((TWObject *)keys);
                keys = AirplayHomeKitPairingGetCryptors(ctx);
                r.Encrypt(TWDataGetBytes((TWData *)TWDictionaryObjectForCKey(keys, "control-read")),
                          TWDataGetBytes((TWData *)TWDictionaryObjectForCKey(keys, "control-write")));
            }
            return;
        }
        if (q.method == "SETUP")
            return r.Reply(q, 200, SetupReply({{110, videoPort}}), "application/x-apple-binary-plist");
        r.Reply(q, 200);
    }
};

} // namespace

TEST_F(MirroringSession, HomeKitChaChaPacketsOpenWithPythonCryptography)
{
    const int width = 320, height = 240, frames = 12;
    Encoded video = EncodeTestPattern(frames, width, height);
    ASSERT_EQ(video.units.size(), size_t(frames));
    PacketSink sink;
    auto receiver = std::make_shared<HomeKitReceiver>();
    receiver->videoPort = sink.port();
    ScriptedReceiver peer([receiver](ScriptedReceiver &r, const Request &q) { (*receiver)(r, q); });
    MVOMirroringConnection *c = MVOMirroringConnectionCreate(settings);
    TWString *address = Str("127.0.0.1");
    MVOMirroringConnectionSetAddressAndPort(c, address, peer.port());
    TWObjectRelease((TWObject *)address);
    Events events;
    events.install(c);
    MVOMirroringConnectionStart(c);
    ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; })) << log.all();
    ASSERT_EQ(events.ready, 1);
    uint8_t key[32], iv[16];
    ASSERT_EQ(MVOMirroringConnectionCopyStreamKeyForTesting(c, key, iv), 2); // ChaCha20-Poly1305

    mv_size source{float(width), float(height)};
    for (int i = 0; i < frames; i++)
        MVOMirroringConnectionSendFrame(c, video.avcC[0].data(), video.avcC[0].size(),
                                        video.units[size_t(i)].data(), video.units[size_t(i)].size(), 0,
                                        source, source, source, 0);
    ASSERT_TRUE(WaitFor([&] { return sink.count(0) == size_t(frames); }));
    auto packets = sink.packets();
    std::string base = UniqueTmpBase("mv-mirror-chacha");
    {
        // Each video packet as header (128) + payload, length-prefixed.
        std::ofstream out(base + ".pkt", std::ios::binary);
        for (auto &p : packets) {
            if (p.type != 0) continue;
            EXPECT_EQ(p.length(), p.payload.size());
            uint32_t n = uint32_t(p.payload.size());
            out.write(reinterpret_cast<const char *>(&n), 4);
            out.write(reinterpret_cast<const char *>(p.header.data()), 128);
            out.write(reinterpret_cast<const char *>(p.payload.data()), n);
        }
    }
    std::string script =
        "import struct,sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
        "key=bytes.fromhex(sys.argv[1]); a=ChaCha20Poly1305(key)\n"
        "data=open(sys.argv[2],'rb').read(); out=open(sys.argv[3],'wb'); at=0; i=0\n"
        "while at<len(data):\n"
        " n=struct.unpack('<I',data[at:at+4])[0]; h=data[at+4:at+132]; p=data[at+132:at+132+n]\n"
        " plain=a.decrypt(b'\\0'*4+struct.pack('<Q',i),p,h)\n"
        " out.write(struct.pack('<I',len(plain))+plain); at+=132+n; i+=1\n"
        "print(i)\n";
    std::ofstream(base + ".py") << script;
    std::string hex;
    char b[3];
    for (uint8_t k : key) {
        std::snprintf(b, sizeof(b), "%02x", k);
        hex += b;
    }
    EXPECT_EQ(Shell("/usr/bin/python3 " + base + ".py " + hex + " " + base + ".pkt " + base + ".dec"),
              std::to_string(frames));
    std::ifstream in(base + ".dec", std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> plain;
    for (size_t at = 0; at + 4 <= all.size();) {
        uint32_t n;
        std::memcpy(&n, all.data() + at, 4);
        plain.emplace_back(all.begin() + long(at + 4), all.begin() + long(at + 4 + n));
        at += 4 + n;
    }
    ASSERT_EQ(plain.size(), size_t(frames));
    for (int i = 0; i < frames; i++)
        EXPECT_EQ(plain[size_t(i)], video.units[size_t(i)]) << i;
    EXPECT_EQ(Probe(packets, plain, base + ".h264"), "320,240," + std::to_string(frames));
    for (const char *suffix : {".pkt", ".py", ".dec", ".h264", ""})
        std::remove((base + suffix).c_str());
    MVOMirroringConnectionDestroy(c);
}
