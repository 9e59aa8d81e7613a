// A 1080p30 encoded stream over loopback TCP between two socket sets: cut
// into TSP chunks by the quality-of-service sender, written chunk by chunk and
// put together again by the receiving connection, beside the same bytes
// written raw (one direct write per frame) through the same kind of socket-set
// pair and merely counted on arrival. The ratio of the two times is the
// overhead of the TSP layers; the anchor runs first and the TSP run prints it
// as x_anchor (its time over the anchor's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "mv_bench.h"
#include "tarnwick-streaming-protocol/tsp_link.h"

using namespace tsptest;

namespace {

// About 8 Mbit/s at 30 frames per second: 25-35 KB delta frames and a 200 KB
// key frame every 60 frames (two seconds).
struct Frames {
    std::vector<Bytes> frames;
    size_t bytes = 0;
    Frames()
    {
        std::mt19937 random(1080);
        for (int i = 0; i < 60; i++) {
            size_t size = i == 0 ? 200000 : 25000 + random() % 10000;
            Bytes f(size);
            for (auto &b : f)
                b = uint8_t(random());
            bytes += size;
            frames.push_back(std::move(f));
        }
    }
};

// Milliseconds an anchor iteration took, 0 until the anchor has run.
double g_anchorMs = 0;

double MsPerIteration(std::chrono::steady_clock::time_point start, benchmark::State &state)
{
    std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    return state.iterations() ? spent.count() / double(state.iterations()) : 0;
}

const Frames &Stream1080p30()
{
    static Frames frames;
    return frames;
}

void BM_TSPChunkSendReassemble(benchmark::State &state)
{
    const Frames &input = Stream1080p30();
    End sender, receiver;
    receiver.keepRaw = false;
    receiver.keepPackets = false;
    if (!Link(sender, receiver) || TSPQOSManagerStart(sender.qos) != 0) {
        state.SkipWithError("no loopback link");
        return;
    }
    size_t expected = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (size_t i = 0; i < input.frames.size(); i++) {
            TSPPacket *p = nullptr;
            TSPConnectionNewPacket(sender.connection, &p);
            TSPPacketSetOpcode(p, kTSPOpcodeStream1);
            TSPPacketSetIsKeyframe(p, i == 0);
            TSPPacketSetFrameIndex(p, i);
            TSPPacketSetPayload(p, input.frames[i].data(), uint32_t(input.frames[i].size()));
            TSPQOSManagerSendPacket(sender.qos, p);
            TSPPacketDestroy(&p);
        }
        expected += input.frames.size();
        if (!receiver.WaitFor([&] { return receiver.packetCount >= expected; }, 60)) {
            state.SkipWithError("frames did not arrive");
            break;
        }
    }
    double ms = MsPerIteration(start, state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.bytes));
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations() * input.frames.size()), benchmark::Counter::kIsRate);
    if (g_anchorMs > 0) state.counters["x_anchor"] = ms / g_anchorMs;
}

void CountOnly(TWSocketSet *, int, unsigned char *, size_t length, void *context)
{
    auto *e = static_cast<End *>(context);
    std::lock_guard<std::mutex> l(e->lock);
    e->receivedBytes += length;
    e->changed.notify_all();
}

// The anchor: the same frames written raw through the socket set.
void BM_SocketSetRawSameFrames(benchmark::State &state)
{
    const Frames &input = Stream1080p30();
    End sender, receiver;
    receiver.keepRaw = false;
    receiver.answerHandshakes = false;
    int fds[2];
    if (!TCPPair(fds) || !sender.Adopt(fds[0])) {
        state.SkipWithError("no loopback link");
        return;
    }
    // The receiver counts bytes only: its connection is never fed.
    SocketSetSetCallbacks(receiver.set, End::OnDisconnect, nullptr, nullptr, CountOnly, nullptr, &receiver);
    if (!SocketSetAddExistingConnectedTCPSocketToSet(receiver.set, fds[1], kLinkTag, false)) {
        state.SkipWithError("no loopback link");
        return;
    }
    sender.peer = &receiver;
    receiver.peer = &sender;
    size_t expected = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const Bytes &f : input.frames)
            SocketSetSendDataToSocketWithTag(sender.set, f.data(), f.size(), kLinkTag);
        expected += input.bytes;
        if (!receiver.WaitFor([&] { return receiver.receivedBytes >= expected; }, 60)) {
            state.SkipWithError("frames did not arrive");
            break;
        }
    }
    g_anchorMs = MsPerIteration(start, state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.bytes));
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations() * input.frames.size()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_SocketSetRawSameFrames)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(MVBenchMinTime(2.0))
    ->UseRealTime();
BENCHMARK(BM_TSPChunkSendReassemble)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(MVBenchMinTime(2.0))
    ->UseRealTime();
