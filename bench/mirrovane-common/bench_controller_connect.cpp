// What the connection controller adds to a mirroring connect. One controller
// (the moving-circles test pattern at 320x240, x264, no audio capture) and the
// session's receiver role on loopback inside the private test network, with a
// packet sink as its video port. Each run connects once and stops at the first
// video frame the sink receives:
//   ControllerConnect: MVConnectionControllerConnectToDevice of a probed
//                      AirPlay receiver of source version 220.68;
//   HubConnect:        the same mirroring connection started directly on the
//                      controller's own output hub.
// Both rows start capture, the encoder, pairing and the session alike, so the
// difference is the controller's own work. Its fixed waits do not apply here
// and are left out by the choice of receiver: the 500 ms before connecting an
// unprobed receiver (it is probed) and the 750 ms between audio and mirroring
// for version 800 and above (it is older, and without an audio capture
// mirroring starts at once). The time per iteration is connect to first frame;
// p50 and p99 are counters (with the p50 of the time the caller spends inside
// the starting call), and the run ends with the ratios.
//
// Where shairport-sync is installed, two more rows connect audio only (a
// PulseAudio server's null sink captured) to it and stop at the first PCM it
// plays: ControllerConnectPCM through the controller, HubConnectPCM on the
// hub. shairport-sync's playback latency is a fixed wait inside both rows, so
// their ratio is printed beside the difference, which holds none of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "capture/linux/MVAudioCapturePulse.h"
#include "high-level-airplay-units/mirroring_test_support.h"
#include "mirrovane-common/MVNetworkClientInternal.h"
#include "mirrovane-common/connect_test_support.h"
#include "mirrovane-common/receiver_role.h"
#include "mv_bench.h"
#include "test-env/private_network.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSourceVersion = 220.68;
const char *const kAddress = "127.0.0.1";

bool g_inPrivateNetwork = false;
std::unique_ptr<ctrl_test::TestController> g_controller;

struct Figures {
    double p50 = 0, p99 = 0;
};
// Milliseconds the caller spent inside the starting call of the last run.
double g_callMs = 0;
std::map<std::string, Figures> g_figures;

int Runs() { return MVBenchQuick() ? 3 : 50; }

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t at = size_t(std::ceil(p * double(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Polls finer than the tests' WaitUntil: the figure is in milliseconds.
bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return condition();
}

MVDevice *RoleDevice(uint16_t port) {
    MVDevice *d = connect_test::Receiver("Bench role", kAddress, kMVDeviceTypeOtherHost,
                                         kMVDeviceProtocolAirPlayFamily, port, port, kSourceVersion);
    d->probed = true;
    TWString *a = ctrl_test::Str(kAddress);
    MVDeviceSetIPAddress(d, a);
    TWStringRelease(a);
    return d;
}

// One connect: a fresh receiver role and sink, `start` begins the connection,
// `stop` ends it and answers once everything is down. Seconds to the first
// frame, or a negative value when none came.
double OneConnect(const std::function<void(uint16_t port)> &start, const std::function<bool()> &stop) {
    mirroring_test::PacketSink sink;
    hub_test::RoleReceiver role;
    role.videoPort = sink.port();
    hub_test::RoleListener listener(g_controller->settings, &role);
    const auto begin = Clock::now();
    start(listener.port());
    g_callMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    const bool framed = WaitFor([&] { return sink.count(0) >= 1; });
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const bool down = stop();
    listener.close();
    return framed && down ? seconds : -1.0;
}

void Measure(benchmark::State &state, const std::string &row, const std::function<double()> &connect) {
    if (!g_inPrivateNetwork) {
        state.SkipWithError("needs root for the private network");
        return;
    }
    if (connect() < 0) {  // unmeasured: pairing keys and the first encoder are made once
        state.SkipWithError("no frame reached the receiver role");
        return;
    }
    std::vector<double> ms, callMs;
    for (auto _ : state) {
        const double seconds = connect();
        if (seconds < 0) {
            state.SkipWithError("no frame reached the receiver role");
            return;
        }
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1e3);
        callMs.push_back(g_callMs);
    }
    Figures f{Percentile(ms, 0.5), Percentile(ms, 0.99)};
    state.counters["p50_ms"] = f.p50;
    state.counters["p99_ms"] = f.p99;
    state.counters["in_call_p50_ms"] = Percentile(callMs, 0.5);
    g_figures[row] = f;
}

void ControllerConnect(benchmark::State &state) {
    MVConnectionController *c = *g_controller;
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    TWString *address = ctrl_test::Str(kAddress);
    MVDevice *device = nullptr;
    auto connect = [&] {
        return OneConnect(
            [&](uint16_t port) {
                device = RoleDevice(port);
                MVConnectionControllerConnectToDevice(c, device);
            },
            [&] {
                MVConnectionControllerDisconnectFromDevice(c, device);
                MVConnectionControllerRemoveRecentDevice(c, device);
                MVDeviceRelease(device);
                device = nullptr;
                return WaitFor([&] {
                    return !MVConnectionControllerIsAnyDeviceConnected(c) &&
                           MVNetworkClientGetAirPlayMirroringState(hub, address) == kMVNCMirroringStateNotConnected;
                });
            });
    };
    Measure(state, "ControllerConnect", connect);
    TWStringRelease(address);
}

void HubConnect(benchmark::State &state) {
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(*g_controller);
    TWString *address = ctrl_test::Str(kAddress);
    auto connect = [&] {
        return OneConnect(
            [&](uint16_t port) { MVNetworkClientStartAirPlayMirroringConnectionV2(hub, address, port, nullptr, true); },
            [&] {
                MVNetworkClientStopAirPlayMirroringConnection(hub, address);
                return WaitFor([&] {
                    return MVNetworkClientGetAirPlayMirroringState(hub, address) == kMVNCMirroringStateNotConnected;
                });
            });
    };
    Measure(state, "HubConnect", connect);
    TWStringRelease(address);
}

// shairport-sync on its port and a controller capturing a private PulseAudio
// server's sink, made once for both PCM rows.
constexpr int kShairportPort = 7002;
struct ShairportSetup {
    std::unique_ptr<PulseTestServer> pulse;
    MVAudioCapturePulse *backEnd = nullptr;
    std::unique_ptr<ctrl_test::TestController> controller;
    pid_t shairport = -1;
    std::string pcm;
    bool ok = false;
    ShairportSetup() {
        pulse = std::make_unique<PulseTestServer>(std::vector<std::string>{connect_test::kLoopbackModule});
        if (!pulse->ok()) return;
        backEnd = MVAudioCapturePulseCreate();
        if (!MVAudioCapturePulseIsOk(backEnd)) return;
        controller = std::make_unique<ctrl_test::TestController>(MVAudioCapturePulseGetCaptureMethod(backEnd));
        MVConnectionControllerSetAudioOnly(*controller, true);
        pcm = pulse->dir() + "/pcm.raw";
        shairport = connect_test::StartShairport(pulse->dir(), pcm, kShairportPort);
        ok = WaitFor([] { return connect_test::Listening(kShairportPort); }, std::chrono::seconds(20));
    }
    ~ShairportSetup() {
        controller.reset();
        if (backEnd) MVAudioCapturePulseDestroy(backEnd);
        connect_test::Kill(shairport);
        pulse.reset();
    }
    // Once shairport-sync has stopped writing PCM from the last session.
    bool quiet() {
        return WaitFor(
            [&] {
                const size_t before = connect_test::FileSize(pcm);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return connect_test::FileSize(pcm) == before;
            },
            std::chrono::seconds(20));
    }
};
std::unique_ptr<ShairportSetup> g_shairport;

bool ShairportInstalled() {
    for (const char *folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
        if (access((std::string(folder) + "shairport-sync").c_str(), X_OK) == 0) return true;
    return false;
}

// One audio connect to shairport-sync: seconds to its first PCM, or negative.
double OnePCMConnect(const std::function<void()> &start, const std::function<bool()> &stop) {
    ShairportSetup &s = *g_shairport;
    if (!s.quiet()) return -1.0;
    const size_t base = connect_test::FileSize(s.pcm);
    const auto begin = Clock::now();
    start();
    g_callMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    const bool played = WaitFor([&] { return connect_test::FileSize(s.pcm) > base; });
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return stop() && played ? seconds : -1.0;
}

bool PCMReady(benchmark::State &state) {
    if (!g_inPrivateNetwork || !ShairportInstalled()) {
        state.SkipWithError("needs root for the private network and shairport-sync");
        return false;
    }
    if (!g_shairport) g_shairport = std::make_unique<ShairportSetup>();
    if (!g_shairport->ok) {
        state.SkipWithError("shairport-sync or the PulseAudio server did not start");
        return false;
    }
    return true;
}

void ControllerConnectPCM(benchmark::State &state) {
    if (!PCMReady(state)) return;
    MVConnectionController *c = *g_shairport->controller;
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    TWString *address = ctrl_test::Str(kAddress);
    MVDevice *device = nullptr;
    auto connect = [&] {
        return OnePCMConnect(
            [&] {
                device = connect_test::Receiver("Shairport", kAddress, kMVDeviceTypeThirdPartyAirPlay,
                                                kMVDeviceProtocolAirPlayAudio, kShairportPort, 0, 105.1);
                device->probed = true;
                MVConnectionControllerConnectToDevice(c, device);
            },
            [&] {
                MVConnectionControllerDisconnectFromDevice(c, device);
                MVConnectionControllerRemoveRecentDevice(c, device);
                MVDeviceRelease(device);
                device = nullptr;
                return WaitFor([&] {
                    return !MVConnectionControllerIsAnyDeviceConnected(c) &&
                           MVNetworkClientGetAirPlayAudioState(hub, address) == kMVOAudioStateNotConnected;
                });
            });
    };
    Measure(state, "ControllerConnectPCM", connect);
    TWStringRelease(address);
}

void HubConnectPCM(benchmark::State &state) {
    if (!PCMReady(state)) return;
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(*g_shairport->controller);
    TWString *address = ctrl_test::Str(kAddress);
    auto connect = [&] {
        return OnePCMConnect(
            [&] {
                MVNetworkClientStartAirPlayAudioConnectionV2(hub, address, kShairportPort, TWAudioModeALAC, nullptr,
                                                             false, false);
            },
            [&] {
                MVNetworkClientStopAirPlayAudioConnection(hub, address);
                return WaitFor([&] {
                    return MVNetworkClientGetAirPlayAudioState(hub, address) == kMVOAudioStateNotConnected;
                });
            });
    };
    Measure(state, "HubConnectPCM", connect);
    TWStringRelease(address);
}

void PrintComparison(const char *what, const std::string &ours, const std::string &anchor) {
    auto a = g_figures.find(ours), b = g_figures.find(anchor);
    if (a == g_figures.end() || b == g_figures.end() || b->second.p50 <= 0 || b->second.p99 <= 0) return;
    std::printf("%s: controller p50 %.2f ms p99 %.2f ms | hub p50 %.2f ms p99 %.2f ms | controller / hub: p50 %.3fx, "
                "p99 %.3fx | controller - hub: p50 %+.2f ms, p99 %+.2f ms\n",
                what, a->second.p50, a->second.p99, b->second.p50, b->second.p99, a->second.p50 / b->second.p50,
                a->second.p99 / b->second.p99, a->second.p50 - b->second.p50, a->second.p99 - b->second.p99);
}

}  // namespace

BENCHMARK(ControllerConnect)->UseManualTime()->Iterations(Runs())->Unit(benchmark::kMillisecond);
BENCHMARK(HubConnect)->UseManualTime()->Iterations(Runs())->Unit(benchmark::kMillisecond);
BENCHMARK(ControllerConnectPCM)->UseManualTime()->Iterations(Runs())->Unit(benchmark::kMillisecond);
BENCHMARK(HubConnectPCM)->UseManualTime()->Iterations(Runs())->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    g_inPrivateNetwork = reexecInPrivateNetwork();
    int code = 0;
    {
        ctrl_test::ConfigDir config;
        if (g_inPrivateNetwork) g_controller = std::make_unique<ctrl_test::TestController>();
        code = MVBenchRunWithRatios(argc, argv,
                                    {{"ControllerConnect/manual_time", "HubConnect/manual_time"},
                                     {"ControllerConnectPCM/manual_time", "HubConnectPCM/manual_time"}});
        g_shairport.reset();
        g_controller.reset();
    }
    PrintComparison("connect to first frame (no fixed wait on this path)", "ControllerConnect", "HubConnect");
    PrintComparison("connect to first PCM at shairport-sync (its playback latency in both)", "ControllerConnectPCM",
                    "HubConnectPCM");
    return code;
}
