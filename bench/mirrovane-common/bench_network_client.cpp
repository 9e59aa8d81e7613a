// The output hub's video fan-out: one 1080p30 stream of the test pattern
// (encoded by libx264 beforehand) handed to N = 1, 2, 4, 8 AirPlay mirroring
// connections, each to the session's receiver role on its own loopback
// address inside the private test network, paced at 30 frames a second. The
// figure is the process CPU time per frame (the receivers run in this
// process too, so each extra receiver's reading is included), and the run
// prints the cost of each extra receiver as a ratio of the one-receiver
// cost. Beside it, the Cast path's in-place Annex B rewrite of the same
// frames against a memcpy of them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

#include "high-level-airplay-units/mirroring_test_support.h"
#include "mirrovane-common/MVNetworkClientInternal.h"
#include "mirrovane-common/receiver_role.h"
#include "mv_bench.h"
#include "pairing/AirPlayPairingInternal.h"
#include "test-env/private_network.h"

namespace {

using namespace hub_test;

bool g_inPrivateNetwork = false;
mirroring_test::Encoded g_frames;
std::map<int, double> g_cpuPerFrame;  // receivers -> microseconds
double g_rewriteNsPerByte = 0, g_memcpyNsPerByte = 0;

double ProcessCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

const mirroring_test::Encoded &Frames() {
    if (g_frames.units.empty()) g_frames = mirroring_test::EncodeTestPattern(MVBenchQuick() ? 10 : 60, 1920, 1080);
    return g_frames;
}

void FanOut(benchmark::State &state) {
    if (!g_inPrivateNetwork) {
        state.SkipWithError("needs root for the private network");
        return;
    }
    const auto &video = Frames();
    const int receivers = int(state.range(0));
    TestHub t;
    MVNetworkClientSetDisableCaptureThreads(t.hub, true);
    RoleReceiver roles[8];
    std::vector<std::unique_ptr<mirroring_test::PacketSink>> sinks;
    std::vector<std::unique_ptr<RoleListener>> listeners;
    std::vector<TWString *> addresses;
    for (int k = 0; k < receivers; k++) {
        const uint32_t ip = INADDR_LOOPBACK + uint32_t(k);
        sinks.push_back(std::make_unique<mirroring_test::PacketSink>(0, false, 200, "", ip));
        roles[k].videoPort = sinks.back()->port();
        listeners.push_back(std::make_unique<RoleListener>(t.settings, &roles[k], ip));
        addresses.push_back(Str("127.0.0." + std::to_string(k + 1)));
        MVNetworkClientStartAirPlayMirroringConnectionV2(t.hub, addresses.back(), listeners.back()->port(), nullptr,
                                                         true);
    }
    const bool ready = WaitUntil([&] {
        for (TWString *a : addresses)
            if (MVNetworkClientGetAirPlayMirroringState(t.hub, a) != 96) return false;
        return true;
    });
    if (!ready) {
        state.SkipWithError("the receivers did not get ready");
    } else {
        std::vector<uint8_t> work;
        for (auto _ : state) {
            const double cpu = ProcessCpuMicros();
            const auto start = std::chrono::steady_clock::now();
            size_t sent = 0;
            for (size_t i = 0; i < video.units.size(); i++) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 33333));
                const auto &unit = video.units[i];
                const auto &avcC = video.avcC[i];
                timeval now{};
                gettimeofday(&now, nullptr);
                MVNCVideoEncodedFrame(MVNetworkClientGetVideoCapture(t.hub), avcC.data(), avcC.size(), unit.data(),
                                      unit.size(), mv_size{1920, 1080}, 0, 0, 0, now, int32_t(i), uint64_t(i) * 33,
                                      t.hub);
                sent++;
            }
            const bool all = WaitUntil([&] {
                for (auto &s : sinks)
                    if (s->count(0) < sent) return false;
                return true;
            });
            if (!all) state.SkipWithError("frames were lost");
            const double perFrame = (ProcessCpuMicros() - cpu) / double(sent);
            state.counters["cpu_us_per_frame"] = perFrame;
            g_cpuPerFrame[receivers] = perFrame;
        }
    }
    MVNetworkClientDisconnectAllAirPlayConnections(t.hub);
    for (auto &l : listeners) l->close();
    for (TWString *a : addresses) TWStringRelease(a);
}
BENCHMARK(FanOut)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where each NAL's 4-byte length sits, to put the lengths back after a rewrite.
struct Layout {
    std::vector<std::pair<size_t, uint32_t>> lengths;
};

Layout LayoutOf(const std::vector<uint8_t> &unit) {
    Layout l;
    for (size_t at = 0; at + 4 <= unit.size();) {
        uint32_t n = uint32_t(unit[at]) << 24 | uint32_t(unit[at + 1]) << 16 | uint32_t(unit[at + 2]) << 8 | unit[at + 3];
        l.lengths.emplace_back(at, n);
        at += 4 + n;
    }
    return l;
}

void AnnexBRewrite(benchmark::State &state) {
    auto units = Frames().units;
    std::vector<Layout> layouts;
    size_t bytes = 0;
    for (auto &u : units) {
        layouts.push_back(LayoutOf(u));
        bytes += u.size();
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (size_t i = 0; i < units.size(); i++) {
            uint8_t *data = units[i].data();
            benchmark::DoNotOptimize(TWH264EncoderNALUToAnnexB(&data, units[i].size(), nullptr, 0, nullptr));
            for (auto &[at, n] : layouts[i].lengths) {  // back to length-prefixed: a few bytes per NAL
                data[at] = uint8_t(n >> 24);
                data[at + 1] = uint8_t(n >> 16);
                data[at + 2] = uint8_t(n >> 8);
                data[at + 3] = uint8_t(n);
            }
        }
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_rewriteNsPerByte = ns / double(state.iterations()) / double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(AnnexBRewrite)->MinTime(MVBenchMinTime(0.5));

void MemcpyFrames(benchmark::State &state) {
    const auto &units = Frames().units;
    size_t bytes = 0, largest = 0;
    for (auto &u : units) {
        bytes += u.size();
        largest = std::max(largest, u.size());
    }
    std::vector<uint8_t> out(largest);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto &u : units) {
            std::memcpy(out.data(), u.data(), u.size());
            benchmark::ClobberMemory();
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_memcpyNsPerByte = ns / double(state.iterations()) / double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(MemcpyFrames)->MinTime(MVBenchMinTime(0.5));

}  // namespace

int main(int argc, char **argv) {
    g_inPrivateNetwork = reexecInPrivateNetwork();
    char pattern[] = "/tmp/mv-hub-bench-XXXXXX";
    const bool dir = mkdtemp(pattern) != nullptr;
    if (dir) setenv("MIRROVANE_CONFIG_DIR", pattern, 1);
    if (g_inPrivateNetwork) AirPlayPairingSharedStorage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_cpuPerFrame.count(1) && g_cpuPerFrame[1] > 0) {
        const double one = g_cpuPerFrame[1];
        for (auto &[n, cost] : g_cpuPerFrame) {
            if (n == 1) continue;
            std::printf("fan-out: %d receivers: %.0f us CPU per frame; each extra receiver costs %.2f of one "
                        "receiver's %.0f us\n",
                        n, cost, (cost - one) / double(n - 1) / one, one);
        }
    }
    if (g_memcpyNsPerByte > 0)
        std::printf("Annex B rewrite in place: %.3f ns/byte, memcpy of the same frames %.3f ns/byte (%.3f of memcpy)\n",
                    g_rewriteNsPerByte, g_memcpyNsPerByte, g_rewriteNsPerByte / g_memcpyNsPerByte);
    if (g_inPrivateNetwork) AirPlayPairingSharedStorageCloseForTesting();
    if (dir) std::filesystem::remove_all(pattern);
    return 0;
}
