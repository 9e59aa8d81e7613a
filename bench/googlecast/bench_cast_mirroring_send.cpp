// The Cast mirroring send loop's CPU time per video frame at 1080p30 with
// audio (one 25,000-byte access unit, about 6 Mbit/s, and 3.3 Opus frames of
// 10 ms per video frame), measured on the loop's own thread, beside a plain
// loop handing the same datagrams to sendmmsg, a frame's worth per call, on
// the same kind of socket. The reported time of both is CPU time per video
// frame; their ratio is the loop's overhead (pacing, slot caps, sender
// reports, the queue lock and its waits).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "mv_bench.h"
#include "rtp/rtp.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr size_t kVideoFrameBytes = 25000;
constexpr size_t kAudioFrameBytes = 160; // 128 kbit/s in 10 ms
const uint8_t kKey[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
const uint8_t kMask[16] = {9, 2, 9, 2, 9, 2, 9, 2, 9, 2, 9, 2, 9, 2, 9, 2};

double ThreadCpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

timeval Now()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

// A local port that takes the datagrams (its queue may overflow: loopback
// drops silently, the same for both benchmarks).
struct SinkSocket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    SinkSocket()
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t n = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &n);
    }
    ~SinkSocket() { close(fd); }
};

// The receiver's acknowledgement of a stream's latest frame, fed in as if it
// had come from the receiver.
void Acknowledge(MVOCastMirroringConnection *c, uint32_t ssrc, uint32_t frameId)
{
    RTCPPacketBuffer buffer{};
    CastRTCPSegmentAckNack f{};
    f.mediaSsrc = ssrc;
    f.senderSsrc = 1;
    f.ackFrameId = uint8_t(frameId);
    f.targetDelay = 400;
    CastRTCPSegmentAckNackEncode(&f, &buffer);
    sockaddr_in from = c->receiverRtpAddress;
    MVOCastMirroringReceivedUDPData(nullptr, buffer.bytes, long(buffer.length),
                                    reinterpret_cast<sockaddr *>(&from), sizeof(from), c);
}

bool AllSent(MVOCastMirroringConnection *c)
{
    std::lock_guard<std::mutex> l(c->queueMutex);
    return c->outgoing.count == 0 && CastRTPSourceStreamUnsentPacketCount(c->videoStream) == 0 &&
           CastRTPSourceStreamUnsentPacketCount(c->audioStream) == 0;
}

void BM_MirroringSendLoop(benchmark::State &state)
{
    TWLogUpdateLevel(kTWLogLevelError);
    SinkSocket sink;
    MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
    if (!_MVOCastMirroringConnectionStartStreamingForTesting(c, &sink.address, kKey, kMask)) {
        state.SkipWithError("the loop did not start");
        MVOCastMirroringConnectionDestroy(c);
        return;
    }
    while (c->state.load() != MVNCCastMirroringStateStreaming)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clockid_t loopClock;
    {
        std::lock_guard<std::mutex> l(c->threadMutex);
        pthread_getcpuclockid(c->thread.native_handle(), &loopClock);
    }
    std::vector<uint8_t> video(kVideoFrameBytes, 0x5a), audio(kAudioFrameBytes, 0xa5);
    uint64_t frame = 0;
    uint64_t datagramsBefore, passesBefore, pacingBefore;
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        datagramsBefore = c->datagramsSent;
        passesBefore = c->loopPasses;
        pacingBefore = c->waits[kMVOCastWaitVideoPacing] + c->waits[kMVOCastWaitSlotBudget];
    }
    for (auto _ : state) {
        double before = ThreadCpuSeconds(loopClock);
        timeval now = Now();
        MVOCastMirroringConnectionSendFrame(c, video.data(), video.size(), now, frame % 30 == 0, 0);
        int audioFrames = frame % 3 == 0 ? 4 : 3;
        for (int k = 0; k < audioFrames; k++)
            MVOCastMirroringConnectionSendAudioFrame(c, audio.data(), audio.size(), now);
        while (!AllSent(c))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(ThreadCpuSeconds(loopClock) - before);
        uint32_t videoId, audioId;
        {
            std::lock_guard<std::mutex> l(c->queueMutex);
            videoId = CastRTPSourceStreamGetLastFrameId(c->videoStream);
            audioId = CastRTPSourceStreamGetLastFrameId(c->audioStream);
        }
        Acknowledge(c, c->videoSsrc, videoId);
        Acknowledge(c, c->audioSsrc, audioId);
        frame++;
    }
    {
        std::lock_guard<std::mutex> l(c->queueMutex);
        state.counters["datagrams_per_frame"] =
            double(c->datagramsSent - datagramsBefore) / double(frame ? frame : 1);
        state.counters["passes_per_frame"] = double(c->loopPasses - passesBefore) / double(frame ? frame : 1);
        state.counters["timed_waits_per_frame"] =
            double(c->waits[kMVOCastWaitVideoPacing] + c->waits[kMVOCastWaitSlotBudget] - pacingBefore) /
            double(frame ? frame : 1);
    }
    state.SetItemsProcessed(int64_t(frame));
    MVOCastMirroringConnectionDestroy(c);
}

// The same datagrams (made by the same streams, keyed the same way) sent by
// a plain loop of sendto calls.
int64_t Collect(void *context, const uint8_t *bytes, size_t length)
{
    static_cast<std::vector<std::vector<uint8_t>> *>(context)->emplace_back(bytes, bytes + length);
    return int64_t(length);
}

// The datagrams of one frame (made by the same streams, keyed the same way:
// a video frame and four audio frames; every third frame carries the fourth)
// ready for sendmmsg on the same kind of socket as the connection's UDP
// server: dual-stack, sending to the IPv4-mapped address.
struct PlainSender {
    SinkSocket sink;
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<iovec> vectors;
    std::vector<mmsghdr> messages;

    PlainSender()
    {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        int size = 65535;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        to.sin6_family = AF_INET6;
        to.sin6_port = sink.address.sin_port;
        to.sin6_addr.s6_addr[10] = 0xff;
        to.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&to.sin6_addr.s6_addr[12], &sink.address.sin_addr, 4);
        timeval start = Now();
        TWData *key = TWDataWithBytes(kKey, 16), *mask = TWDataWithBytes(kMask, 16);
        CastRTPSourceStream *v = CastRTPSourceStreamCreate(1, 96, key, mask, Collect, &datagrams, &start,
                                                           CastRTPSourceStreamGetVideoRTPTimestamp, 24);
        CastRTPSourceStream *a = CastRTPSourceStreamCreate(2, 127, key, mask, Collect, &datagrams, &start,
                                                           CastRTPSourceStreamGetAudioRTPTimestamp, 80);
        std::vector<uint8_t> video(kVideoFrameBytes, 0x5a), audio(kAudioFrameBytes, 0xa5);
        timeval now = Now();
        CastRTPSourceAddFrameToQueue(v, video.data(), video.size(), &now, false);
        for (int k = 0; k < 4; k++)
            CastRTPSourceAddFrameToQueue(a, audio.data(), audio.size(), &now, true);
        while (CastRTPSourceStreamSendNextFromQueue(v, &now) > 0) {
        }
        while (CastRTPSourceStreamSendNextFromQueue(a, &now) > 0) {
        }
        CastRTPSourceStreamDestroy(v);
        CastRTPSourceStreamDestroy(a);
        TWObjectRelease(key);
        TWObjectRelease(mask);
        for (auto &d : datagrams)
            vectors.push_back(iovec{d.data(), d.size()});
        messages.resize(vectors.size());
        for (size_t i = 0; i < vectors.size(); i++) {
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof(to);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
    ~PlainSender() { close(fd); }
    unsigned count(uint64_t frame) const { return unsigned(messages.size()) - (frame % 3 == 0 ? 0 : 1); }
    void send(unsigned from, unsigned to)
    {
        for (unsigned sent = from; sent < to;) {
            int n = sendmmsg(fd, messages.data() + sent, to - sent, 0);
            if (n <= 0) break;
            sent += unsigned(n);
        }
    }
};

// The anchor: one sendmmsg call per frame.
void BM_PlainSendmmsg(benchmark::State &state)
{
    PlainSender p;
    uint64_t frame = 0;
    for (auto _ : state) {
        double before = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        p.send(0, p.count(frame));
        state.SetIterationTime(ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before);
        frame++;
    }
    state.counters["datagrams_per_frame"] = double(p.datagrams.size()) - 2.0 / 3.0;
    state.SetItemsProcessed(int64_t(frame));
}

// For reading the anchor's ratio: the same sendmmsg calls cut into the
// batches pacing gives (ten datagrams), each after a short timed wait on a
// condition, as the loop waits for its pacing deadlines. The difference to
// the anchor is what the waits themselves cost the thread on this machine.
void BM_PlainSendmmsgWithWaits(benchmark::State &state)
{
    PlainSender p;
    std::mutex mutex;
    std::condition_variable never;
    uint64_t frame = 0, waits = 0;
    for (auto _ : state) {
        double before = ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const unsigned count = p.count(frame);
        for (unsigned from = 0; from < count; from += 10) {
            {
                std::unique_lock<std::mutex> l(mutex);
                never.wait_for(l, std::chrono::microseconds(500));
            }
            waits++;
            p.send(from, std::min(count, from + 10));
        }
        state.SetIterationTime(ThreadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before);
        frame++;
    }
    state.counters["timed_waits_per_frame"] = double(waits) / double(frame ? frame : 1);
    state.SetItemsProcessed(int64_t(frame));
}

} // namespace

BENCHMARK(BM_MirroringSendLoop)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(MVBenchIterations(600));
BENCHMARK(BM_PlainSendmmsg)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(MVBenchIterations(600));
BENCHMARK(BM_PlainSendmmsgWithWaits)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(MVBenchIterations(600));

int main(int argc, char **argv)
{
    return MVBenchRunWithRatios(argc, argv,
                                {{"BM_MirroringSendLoop/manual_time", "BM_PlainSendmmsg/manual_time"},
                                 {"BM_MirroringSendLoop/manual_time", "BM_PlainSendmmsgWithWaits/manual_time"}});
}
