// Mirroring with the remote relay on against mirroring alone, in one run. A
// connection controller on the test pattern mirrors a 1080p30 stream of the
// test pattern (encoded by libx264 beforehand, paced at 30 frames a second)
// through its hub to the session's receiver role on loopback inside the
// private test network. The relay-on case adds one paired, admitted
// remote-control client (our client, on 127.0.0.1:7400) that receives the
// frames through the relay (remote_frames: how many reached it). The figure is the process CPU time per frame; the
// receiver role and the remote client run in this process too, so their
// reading is included, as a phone's would not be. The run prints the
// relay-on cost as a ratio of mirroring alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "mirrovane-common/controller_test_support.h"
#include "high-level-airplay-units/mirroring_test_support.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "mirrovane-common/MVNetworkClientInternal.h"
#include "mirrovane-common/receiver_role.h"
#include "mv_bench.h"
#include "pairing/AirPlayPairingInternal.h"
#include "remote/EPRemoteClient.h"
#include "test-env/private_network.h"

namespace {

bool g_inPrivateNetwork = false;
mirroring_test::Encoded g_frames;
std::map<bool, double> g_cpuPerFrame;  // relay on -> microseconds

double ProcessCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

const mirroring_test::Encoded &Frames() {
    if (g_frames.units.empty()) g_frames = mirroring_test::EncodeTestPattern(MVBenchQuick() ? 10 : 90, 1920, 1080);
    return g_frames;
}

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The controller's remote callbacks: the pairing prompt's request.
struct Prompt {
    std::atomic<bool> asked{false};
    void attach(MVConnectionController *controller) {
        MVConnectionControllerSetRemoteCallbacks(
            controller,
            [](MVConnectionController *, TWString *, int32_t, void *c) { static_cast<Prompt *>(c)->asked = true; },
            nullptr, nullptr, nullptr, this);
    }
};

// Our remote-control client, counting the relayed frames.
struct Phone {
    EPRemoteClient *client = EPRemoteClientCreateWithStoreName("com.tarnwick.bench-phone");
    std::atomic<bool> admitted{false};
    std::atomic<size_t> frames{0};
    Phone() {
        TWString *name = ctrl_test::Str("Bench Phone");
        EPRemoteSetRemoteName(client, name);
        TWObjectRelease(name);
        EPRemoteClientSetCallbackContext(client, this);
        EPRemoteClientSetConnectedCallback(client, [](EPRemoteClient *, void *c) { Of(c)->admitted = true; });
        EPRemoteClientSetHasVideoEncodedFrameCallback(
            client, [](EPRemoteClient *, int, const uint8_t *, size_t, void *c) { Of(c)->frames++; });
    }
    ~Phone() { EPRemoteClientDestroy(client); }
    static Phone *Of(void *c) { return static_cast<Phone *>(c); }
};

// Pairs the phone by the code it shows, typed at the prompt, and waits for
// its admission.
bool PairAndConnect(MVConnectionController *controller, Prompt &prompt, Phone &phone) {
    if (EPRemoteClientConnectToRemote(phone.client, "127.0.0.1", kMVConnectionControllerRemotePort) != 0) return false;
    if (!hub_test::WaitUntil([&] { return prompt.asked.load(); })) return false;
    TWString *code = EPRemoteClientGetPairCode(phone.client);
    if (!code) return false;
    MVConnectionControllerVerifyRemoteAuthCode(controller, code);
    return hub_test::WaitUntil([&] { return phone.admitted.load(); });
}

void Mirroring(benchmark::State &state, bool relay) {
    if (!g_inPrivateNetwork) {
        state.SkipWithError("needs root for the private network");
        return;
    }
    const auto &video = Frames();
    const int rounds = MVBenchQuick() ? 1 : 3;  // the stream starts with a key frame, so it repeats cleanly
    Prompt prompt;  // outlives the controller's callbacks
    ctrl_test::TestController controller;
    prompt.attach(controller);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(controller);
    MVNetworkClientSetDisableCaptureThreads(hub, true);

    hub_test::RoleReceiver role;
    mirroring_test::PacketSink sink(0, false, 200, "", INADDR_LOOPBACK);
    role.videoPort = sink.port();
    hub_test::RoleListener listener(controller.settings, &role, INADDR_LOOPBACK);
    TWString *address = hub_test::Str("127.0.0.1");
    MVNetworkClientStartAirPlayMirroringConnectionV2(hub, address, listener.port(), nullptr, true);
    std::unique_ptr<Phone> phone;
    if (!hub_test::WaitUntil([&] { return MVNetworkClientGetAirPlayMirroringState(hub, address) == 96; })) {
        state.SkipWithError("the receiver did not get ready");
    } else if (relay && !hub_test::WaitUntil([] { return Listening(kMVConnectionControllerRemotePort); })) {
        state.SkipWithError("the remote-control service is not listening");
    } else if (relay && !PairAndConnect(controller, prompt, *(phone = std::make_unique<Phone>()))) {
        state.SkipWithError("the remote was not admitted");
    } else {
        for (auto _ : state) {
            const double cpu = ProcessCpuMicros();
            const auto start = std::chrono::steady_clock::now();
            size_t sent = 0;
            for (int round = 0; round < rounds; round++) {
                for (size_t i = 0; i < video.units.size(); i++, sent++) {
                    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(sent) * 33333));
                    const auto &unit = video.units[i];
                    const auto &avcC = video.avcC[i];
                    timeval now{};
                    gettimeofday(&now, nullptr);
                    MVNCVideoEncodedFrame(MVNetworkClientGetVideoCapture(hub), avcC.data(), avcC.size(), unit.data(),
                                          unit.size(), mv_size{1920, 1080}, 0, 0, 0, now, int32_t(sent),
                                          uint64_t(sent) * 33, hub);
                }
            }
            // The relay's sender drops queued video back to the next key
            // frame when the remote falls behind (as it may on a busy
            // machine), so the remote's count is settled, not awaited.
            bool all = hub_test::WaitUntil([&] { return sink.count(0) >= sent; });
            if (phone) {
                size_t seen = phone->frames.load();
                hub_test::WaitUntil([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    const size_t now = phone->frames.load();
                    return std::exchange(seen, now) == now || now >= sent;
                });
                all = all && phone->frames.load() > 0;
                state.counters["remote_frames"] = double(phone->frames.load());
            }
            const double perFrame = (ProcessCpuMicros() - cpu) / double(sent);
            if (!all) {
                const std::string lost = "frames were lost: " + std::to_string(sent) + " sent, " +
                                         std::to_string(sink.count(0)) + " at the receiver, " +
                                         std::to_string(phone ? phone->frames.load() : 0) + " at the remote";
                state.SkipWithError(lost.c_str());
                break;
            }
            state.counters["cpu_us_per_frame"] = perFrame;
            state.counters["frames"] = double(sent);
            g_cpuPerFrame[relay] = perFrame;
        }
    }
    if (phone) {
        EPRemoteClientDisconnect(phone->client);
        hub_test::WaitUntil([&] { return !MVConnectionControllerIsRemoteConnected(controller); });
    }
    MVNetworkClientDisconnectAllAirPlayConnections(hub);
    listener.close();
    TWStringRelease(address);
}

void MirroringAlone(benchmark::State &state) { Mirroring(state, false); }
void MirroringWithRemoteRelay(benchmark::State &state) { Mirroring(state, true); }
BENCHMARK(MirroringAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MirroringWithRemoteRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    g_inPrivateNetwork = reexecInPrivateNetwork();
    char pattern[] = "/tmp/mv-relay-bench-XXXXXX";
    const bool dir = mkdtemp(pattern) != nullptr;
    if (dir) setenv("MIRROVANE_CONFIG_DIR", pattern, 1);
    if (g_inPrivateNetwork) AirPlayPairingSharedStorage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_cpuPerFrame.count(false) && g_cpuPerFrame.count(true) && g_cpuPerFrame[false] > 0)
        std::printf("remote relay: %.0f us CPU per frame with one remote client, %.0f us mirroring alone: %.2fx\n",
                    g_cpuPerFrame[true], g_cpuPerFrame[false], g_cpuPerFrame[true] / g_cpuPerFrame[false]);
    if (g_inPrivateNetwork) AirPlayPairingSharedStorageCloseForTesting();
    if (dir) std::filesystem::remove_all(pattern);
    return 0;
}
