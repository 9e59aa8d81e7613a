// The audio connection on the session path, against a scripted receiver that
// pairs the older way (inside the private test network): SETUP of stream 96
// and RECORD through the shared session, RTP to the announced data port,
// control requests through the session, the stream torn down at Stop, and the retry of a
// refused stream setup.
#include <poll.h>

#include <fstream>
#include <iterator>

#include "high-level-airplay-units/TWAirPlayClientSessionInternal.h"
#include "session_test_support.h"
#include "test-env/private_network.h"
#include "test-env/scratch.h"

using namespace session_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct AudioEvents {
    std::atomic<int> connected{0}, ready{0}, disconnected{0}, inUse{0}, failType{-1};
    static void DidConnect(MVOAudioConnection *, void *c) { static_cast<AudioEvents *>(c)->connected++; }
    static void DidDisconnect(MVOAudioConnection *, int32_t type, void *c)
    {
        static_cast<AudioEvents *>(c)->failType = type;
        static_cast<AudioEvents *>(c)->disconnected++;
    }
    static int WantsPassword(MVOAudioConnection *, uint8_t, void *) { return 0; }
    static void Ready(MVOAudioConnection *, void *c) { static_cast<AudioEvents *>(c)->ready++; }
    static void InUse(MVOAudioConnection *, void *c) { static_cast<AudioEvents *>(c)->inUse++; }
    static void State(MVOAudioConnection *, int32_t, int32_t, void *) {}
};

int UDPSocket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

class AudioSession : public SessionTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        SessionTest::SetUp();
    }
    MVOAudioConnection *Connect(Scripted &s, AudioEvents &events)
    {
        MVOAudioConnection *c = MVOAudioConnectionCreate(settings, true);
        TWString *address = Str("127.0.0.1");
        MVOAudioConnectionSetAddressAndPort(c, address, s.peer.port());
        TWObjectRelease(address);
        MVOAudioConnectionSetAudioMode(c, 16);
        MVOAudioConnectionSetCallbacks(c, AudioEvents::DidConnect, AudioEvents::DidDisconnect,
                                       AudioEvents::WantsPassword, AudioEvents::Ready, AudioEvents::InUse,
                                       AudioEvents::State, &events);
        MVOAudioConnectionStart(c);
        return c;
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

// The key the receiver opens the payloads with: the session's stream key, or
// with the derive flag SHA-512 over it and the receiver's own pair-verify secret.
void ReceiverKey(LegacyReceiver &receiver, bool derive, uint8_t key[16], uint8_t iv[16])
{
    TWString *endpoint = Str("127.0.0.1");
    TWAirPlayClientSession *session = nullptr;
    ASSERT_EQ(TWAirPlayClientSessionManagerFindSession(&session, endpoint), 0);
    TWObjectRelease(endpoint);
    std::lock_guard<std::recursive_mutex> g(session->lock);
    ASSERT_TRUE(session->streamKey && session->streamIV);
    std::memcpy(key, TWDataGetBytes(session->streamKey), 16);
    std::memcpy(iv, TWDataGetBytes(session->streamIV), 16);
    if (derive) AirPlayPairingContextDeriveKey(receiver.pairing, key, 16, nullptr, 0, key, nullptr);
}

// The whole AES-128-CBC blocks of one payload opened by the openssl command.
Bytes OpenCBC(const uint8_t *payload, size_t length, const uint8_t key[16], const uint8_t iv[16])
{
    const std::string folder = MakeScratchFolder("audio-cbc");
    EXPECT_FALSE(folder.empty());
    const std::string base = folder + "/payload";
    std::ofstream(base + ".enc", std::ios::binary)
        .write(reinterpret_cast<const char *>(payload), long(length / 16 * 16));
    std::string command = "openssl enc -d -aes-128-cbc -nopad -K " + Hex(key, 16) + " -iv " + Hex(iv, 16) +
                          " -in " + base + ".enc -out " + base + ".dec";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(base + ".dec", std::ios::binary);
    Bytes plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return plain;
}

} // namespace

// Audio set up first on a fresh session (the usual order): the payloads open
// under the receiver's key, both with the stream key as it is and derived.
TEST_F(AudioSession, StreamSetUpThroughTheSessionCarriesRTP)
{
    for (int64_t statusFlags : {int64_t(68), int64_t(0x10044)}) {
        SCOPED_TRACE(statusFlags);
        const bool derive = TWAirPlayClientSessionStatusFlagsDeriveStreamKey(int32_t(statusFlags));
        uint16_t dataPort = 0;
        int data = UDPSocket(&dataPort);
        Scripted s;
        s.receiver->statusFlags = statusFlags;
        s.receiver->streams = [&](ScriptedReceiver &r, const Request &q) {
            if (q.method == "SETUP")
                return r.Reply(q, 200, SetupReply({{96, dataPort}}), "application/x-apple-binary-plist");
            r.Reply(q, 200);
        };
        AudioEvents events;
        MVOAudioConnection *c = Connect(s, events);
        ASSERT_TRUE(WaitFor([&] { return events.ready > 0 || events.disconnected > 0; })) << log.all();
        EXPECT_EQ(events.ready, 1);
        EXPECT_EQ(events.connected, 0); // the session path goes from 0 straight to streaming
        EXPECT_EQ(MVOAudioConnectionGetState(c), kMVOAudioStateStreaming);
        EXPECT_STREQ(TWStringCString(MVOAudioConnectionGetResolvedServerAddress(c)), "127.0.0.1");

        // One frame: an RTP packet of the same length (AES-CBC keeps the size),
        // its whole blocks opened with the receiver's key, the tail in the clear.
        Bytes frame(37);
        for (size_t i = 0; i < frame.size(); i++)
            frame[i] = uint8_t(i * 7 + 1);
        MVOAudioConnectionSendFrame(c, frame.data(), frame.size(), 5, 0);
        pollfd p{data, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        uint8_t packet[2048];
        ssize_t got = recv(data, packet, sizeof(packet), 0);
        ASSERT_EQ(got, 12 + 37);
        EXPECT_EQ(packet[0], 0x80);
        EXPECT_EQ(packet[1], 0x60);
        uint8_t key[16], iv[16];
        ReceiverKey(*s.receiver, derive, key, iv);
        EXPECT_EQ(OpenCBC(packet + 12, 37, key, iv), Bytes(frame.begin(), frame.begin() + 32));
        EXPECT_EQ(Bytes(packet + 44, packet + 49), Bytes(frame.begin() + 32, frame.end()));

        // The session's control connection is open on the tag it names for control requests.
        {
            TWString *endpoint = Str("127.0.0.1");
            TWAirPlayClientSession *session = nullptr;
            ASSERT_EQ(TWAirPlayClientSessionManagerFindSession(&session, endpoint), 0);
            TWObjectRelease(endpoint);
            int tag = TWAirPlayClientSessionGetTagForControlRequests();
            TWSocketSet *set = TWAirPlayClientSessionGetSocketSetForTag(session, tag);
            ASSERT_NE(set, nullptr);
            EXPECT_GE(SocketSetGetFileDescriptorForTag(set, tag), 0);
        }

        // Control requests go through the session's connection.
        MVOAudioConnectionSetPauseState(c, true);
        EXPECT_TRUE(WaitFor([&] {
            for (auto &q : s.peer.Requests())
                if (q.method == "FLUSH") return true;
            return false;
        })) << log.all();
        // Stop tears the stream down, and with the last stream the session leaves the registry.
        MVOAudioConnectionStop(c);
        EXPECT_TRUE(WaitFor([&] { return TWAirPlayClientSessionManagerCount() == 0; })) << log.all();
        EXPECT_EQ(MVOAudioConnectionGetState(c), kMVOAudioStateNotConnected);
        MVOAudioConnectionDestroy(c);
        close(data);
    }
}

TEST_F(AudioSession, RefusedSetupIsTriedOnceMoreThenInUse)
{
    Scripted s;
    std::atomic<int> setups{0};
    s.receiver->streams = [&](ScriptedReceiver &r, const Request &q) {
        if (q.method == "SETUP") {
            setups++;
            return r.Reply(q, 453);
        }
        r.Reply(q, 200);
    };
    AudioEvents events;
    MVOAudioConnection *c = Connect(s, events);
    ASSERT_TRUE(WaitFor([&] { return events.inUse > 0 || events.disconnected > 0; })) << log.all();
    EXPECT_EQ(events.inUse, 1);
    EXPECT_EQ(events.ready, 0);
    EXPECT_EQ(setups.load(), 2);
    MVOAudioConnectionDestroy(c);
}
