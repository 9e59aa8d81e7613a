// A Cast streaming sender and receiver over loopback UDP, each on its own
// TWUDPServer, with about one datagram in a hundred dropped on the way: the
// receiver's loss reports make the sender repair every frame. The received
// frames must equal the H.264 access units sent, and decode with ffprobe; the
// same datagrams decrypted independently (python3 cryptography) decode too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rtp/rtp.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "udp-server/TWUDPServer.h"

#include "test-env/private_network.h"
#include "test-env/scratch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = [] {
    setenv("MV_ENV_DBUS", "0", 1);
    return reexecInPrivateNetwork();
}();

const char *kKeyHex = "000102030405060708090a0b0c0d0e0f";
const char *kMaskHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

std::string Shell(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<uint8_t> ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits an Annex B stream with access unit delimiters into access units.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t> &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
    }
    return units;
}

bool HasIDR(const std::vector<uint8_t> &unit)
{
    for (size_t i = 0; i + 3 < unit.size(); i++)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) return true;
    return false;
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The sending side: the stream under a queue lock, a send loop on its own
// thread, feedback applied from the UDP receive thread.
struct Sender {
    std::mutex lock;
    std::condition_variable wake;
    CastRTPSourceStream *stream = nullptr;
    TWUDPServer *udp = nullptr;
    sockaddr_in to{};
    timeval start{};
    bool running = true;
    std::mt19937 random{28};
    std::atomic<int> dropped{0}, sent{0}, feedbacks{0};

    static int64_t Send(void *context, const uint8_t *bytes, size_t length)
    {
        auto *s = static_cast<Sender *>(context);
        s->sent++;
        if (s->random() % 100 == 0) { // lost on the way
            s->dropped++;
            return int64_t(length);
        }
        return TWUDPServerSendTo(s->udp, bytes, length, reinterpret_cast<sockaddr *>(&s->to), sizeof(s->to));
    }
    static void Receive(TWUDPServer *, unsigned char *bytes, long length, sockaddr *, uint32_t, void *context)
    {
        auto *s = static_cast<Sender *>(context);
        size_t offset = 0;
        while (length > 0 && offset + 4 <= size_t(length) && (bytes[offset] & 0x80)) {
            size_t n = RTCPGetLength(bytes + offset, size_t(length) - offset);
            if (n == 0) break;
            if (bytes[offset + 1] == kRTCPTypePayloadSpecificFeedback) {
                if (CastRTCPSegmentAckNack *f = CastRTCPSegmentAckNackFromBytes(bytes + offset, n)) {
                    std::lock_guard<std::mutex> l(s->lock);
                    if (f->mediaSsrc == CastRTPSourceStreamGetSSRC(s->stream)) {
                        CastRTPSourceStreamHandleAckNack(s->stream, f);
                        s->feedbacks++;
                    }
                    s->wake.notify_all();
                    CastRTCPSegmentAckNackDestroy(f);
                }
            }
            offset += n;
        }
    }
    void Loop()
    {
        std::unique_lock<std::mutex> l(lock);
        while (running) {
            timeval now{};
            gettimeofday(&now, nullptr);
            int64_t r = CastRTPSourceStreamSendSenderReportIfNeeded(stream, &now);
            if (r == 0) r = CastRTPSourceStreamSendNextFromMissingQueue(stream, &now, nullptr);
            if (r == 0) r = CastRTPSourceStreamSendNextFromQueue(stream, &now);
            if (r == 0) wake.wait_for(l, 5ms);
        }
    }
};

struct Receiver {
    CastRTPInboundStream *stream = nullptr;
    TWUDPServer *udp = nullptr;
    sockaddr_in to{};
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> captured; // every media datagram received, length-prefixed
    int gaps = 0;

    static void Receive(TWUDPServer *, unsigned char *bytes, long length, sockaddr *, uint32_t, void *context)
    {
        auto *r = static_cast<Receiver *>(context);
        if (length < 2) return;
        if (bytes[1] == kRTCPTypeSenderReport) {
            if (RTCPPacketSenderReport *sr = RTCPPacketSenderReportFromBytes(bytes, size_t(length))) {
                CastRTPInboundStreamAddRTCPSenderReport(r->stream, sr);
                RTCPPacketSenderReportDestroy(sr);
            }
            return;
        }
        {
            std::lock_guard<std::mutex> l(r->lock);
            r->captured.push_back(uint8_t(length >> 8));
            r->captured.push_back(uint8_t(length));
            r->captured.insert(r->captured.end(), bytes, bytes + length);
        }
        if (CastRTPPacket *p = CastRTPPacketDeserialize(bytes, size_t(length)))
            CastRTPInboundStreamAddRTPPacket(r->stream, p);
    }
    static void Feedback(CastRTPInboundStream *, const uint8_t *bytes, size_t length, void *context)
    {
        auto *r = static_cast<Receiver *>(context);
        TWUDPServerSendTo(r->udp, bytes, length, reinterpret_cast<sockaddr *>(&r->to), sizeof(r->to));
    }
    static void Ready(CastRTPInboundStream *, void *context, CastRTPFrame *frame, bool gap)
    {
        auto *r = static_cast<Receiver *>(context);
        size_t n = 0;
        const uint8_t *bytes = CastRTPFrameGetBytes(frame, &n);
        std::lock_guard<std::mutex> l(r->lock);
        r->frames.emplace_back(bytes, bytes + n);
        if (gap) r->gaps++;
        r->arrived.notify_all();
    }
};

} // namespace

TEST(CastRTPLoopback, LossyLinkIsRepairedAndFramesDecode)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
    const fs::path dir = MakeScratchFolder("cast-rtp");
    ASSERT_FALSE(dir.empty());
    const fs::path source = dir / "source.h264";
    // One key frame, the first: the receiver passes over a frame still
    // incomplete when a later key frame is due, so with a second one a repair
    // held up on a busy machine would lose frames to timing, not to loss.
    ASSERT_EQ(
        system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 90 "
                "-c:v libx264 -preset ultrafast -qp 12 -g 90 -sc_threshold 0 -bsf:v h264_metadata=aud=insert "
                "-f h264 -y " +
                source.string())
                   .c_str()),
        0);
    const auto units = AccessUnits(ReadFile(source));
    ASSERT_EQ(units.size(), 90u);

    Sender sender;
    Receiver receiver;
    sender.udp = TWUDPServerCreate(0, 0, 0, nullptr, Sender::Receive, &sender);
    receiver.udp = TWUDPServerCreate(0, 0, 0, nullptr, Receiver::Receive, &receiver);
    TWUDPServerSetBindIPV4Only(sender.udp, htonl(INADDR_LOOPBACK));
    TWUDPServerSetBindIPV4Only(receiver.udp, htonl(INADDR_LOOPBACK));
    TWUDPServerSetReceiveBufferSize(receiver.udp, 1 << 21, 1 << 21);
    // Both streams exist before the receive threads start. No pass drops a
    // frame to keep a decoder's queue short: a scheduler held up by a busy
    // machine finds many frames due at once, and a pass capped at a few would
    // drop one and every frame up to the next key frame with it.
    receiver.stream = CastRTPInboundStreamCreate(256);
    CastRTPInboundStreamConfigure(receiver.stream, 2, 1, 90000, 2000);
    CastRTPInboundStreamSetAESKeyAndIVMask(receiver.stream, kKeyHex, kMaskHex);
    ASSERT_TRUE(CastRTPInboundStreamInitAES(receiver.stream));
    CastRTPInboundStreamSetSendFeedbackCallback(receiver.stream, Receiver::Feedback, &receiver);
    CastRTPInboundStreamSetFrameReadyCallback(receiver.stream, Receiver::Ready, &receiver);
    ASSERT_TRUE(CastRTPInboundStreamLaunchScheduler(receiver.stream));

    TWString *keyText = TWStringWithCString(kKeyHex, 0);
    TWString *maskText = TWStringWithCString(kMaskHex, 0);
    TWData *key = TWDataWithBase16String(keyText);
    TWData *mask = TWDataWithBase16String(maskText);
    gettimeofday(&sender.start, nullptr);
    sender.stream = CastRTPSourceStreamCreate(1, 96, key, mask, Sender::Send, &sender, &sender.start,
                                              CastRTPSourceStreamGetVideoRTPTimestamp, 24);
    ASSERT_NE(sender.stream, nullptr);
    // Each side's destination is set before the other side's thread can use it.
    uint16_t senderPort = TWUDPServerLaunch(sender.udp, true);
    ASSERT_NE(senderPort, 0);
    receiver.to = Loopback(senderPort);
    uint16_t receiverPort = TWUDPServerLaunch(receiver.udp, true);
    ASSERT_NE(receiverPort, 0);
    sender.to = Loopback(receiverPort);

    std::thread loop(&Sender::Loop, &sender);

    // Frames at 30 per second, each admitted once the window has room (the
    // receiver's acknowledgements open it); a frame that could not be queued
    // ends the sending, and the test fails once everything has stopped.
    std::string notQueued;
    for (size_t i = 0; i < units.size() && notQueued.empty(); i++) {
        {
            std::unique_lock<std::mutex> l(sender.lock);
            if (!sender.wake.wait_for(l, 60s, [&] {
                    return CastRTPSourceStreamGetOutputBufferFill(sender.stream) < 0.9;
                })) {
                notQueued = "the window stayed full for 60 s before frame " + std::to_string(i);
                break;
            }
            uint32_t before = CastRTPSourceStreamGetLastFrameId(sender.stream);
            timeval now{};
            gettimeofday(&now, nullptr);
            CastRTPSourceAddFrameToQueue(sender.stream, units[i].data(), units[i].size(), &now, HasIDR(units[i]));
            if (CastRTPSourceStreamGetLastFrameId(sender.stream) == before)
                notQueued = "frame " + std::to_string(i) + " was refused";
            sender.wake.notify_all();
        }
        std::this_thread::sleep_for(33ms);
    }
    {
        std::unique_lock<std::mutex> l(receiver.lock);
        receiver.arrived.wait_for(l, 60s, [&] { return receiver.frames.size() >= units.size(); });
    }

    CastRTPInboundStreamShutdownScheduler(receiver.stream);
    {
        std::lock_guard<std::mutex> l(sender.lock);
        sender.running = false;
        sender.wake.notify_all();
    }
    loop.join();
    TWUDPServerShutdown(&sender.udp);
    TWUDPServerShutdown(&receiver.udp);
    TWDictionary *perf = CastRTPInboundStreamGetPerfSnapshot(receiver.stream);
    uint64_t ackNacks = TWNumberUInt64Value(TWDictionaryObjectForCKey(perf, "AckNacksSent"));
    TWObjectRelease(perf);

    ASSERT_EQ(notQueued, "");
    EXPECT_GT(sender.dropped.load(), 0) << "the test drops about 1 % of datagrams";
    EXPECT_GT(ackNacks, 0u);
    ASSERT_EQ(receiver.frames.size(), units.size()) << "frames received within 60 s of the last one sent";
    EXPECT_EQ(receiver.gaps, 0);
    for (size_t i = 0; i < units.size(); i++)
        ASSERT_EQ(receiver.frames[i], units[i]) << "frame " << i;

    // The received frames as Annex B decode, every frame at the sent size.
    const fs::path received = dir / "received.h264";
    {
        std::ofstream out(received, std::ios::binary);
        for (const auto &f : receiver.frames)
            out.write(reinterpret_cast<const char *>(f.data()), long(f.size()));
    }
    const std::string probe = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=width,height,nb_read_frames -of csv=p=0 ";
    EXPECT_EQ(Shell(probe + received.string()), "640,360,90\n");

    // The captured datagrams, decrypted by python3's cryptography, decode too.
    const fs::path captured = dir / "datagrams.bin", independent = dir / "independent.h264";
    {
        std::ofstream out(captured, std::ios::binary);
        out.write(reinterpret_cast<const char *>(receiver.captured.data()), long(receiver.captured.size()));
    }
    std::string count =
        Shell(std::string("/usr/bin/python3 ") + MV_SOURCE_DIR + "/tests/rtp/cast_decrypt.py " + captured.string() +
              " " + kKeyHex + " " + kMaskHex + " " + independent.string());
    EXPECT_EQ(count, "90\n");
    EXPECT_EQ(ReadFile(independent), ReadFile(source));
    EXPECT_EQ(Shell(probe + independent.string()), "640,360,90\n");

    CastRTPInboundStreamDestroy(receiver.stream);
    CastRTPSourceStreamDestroy(sender.stream);
    TWObjectRelease(key);
    TWObjectRelease(mask);
    TWObjectRelease(keyText);
    TWObjectRelease(maskText);
    fs::remove_all(dir);
}
