// The commands: the loopback run, list, sources, connect, stop and password.
#include "mvcli/MVCLIRun.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "capture/linux/MVX11DisplayItems.h"
#include "mdns/TWMDNSEnumerate.h"
#include "mirrovane-common/MVPinlink.h"
#include "mvcli/MVCLIEngine.h"
#include "mvcli/MVCLILoopbackReceiver.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWString.h"

namespace {

constexpr double kStatusInterval = 2.0;
constexpr double kLoopbackSeconds = 5.0;
// How long a streaming run waits for the receiver's first picture; finishing
// without one reports that no frame came.
constexpr double kLoopbackFirstFrameLimit = 30.0;
// What an AirPlay 2 receiver of a recent version advertises (below 800 the
// mirroring connection starts as soon as it may).
constexpr double kLoopbackSourceVersion = 220.68;
const char *const kLoopbackAddress = "127.0.0.1";

// ---- Frames the encoder hands out (status lines, the loopback receiver) ----
std::atomic<uint64_t> g_encodedFrames{0};
std::atomic<uint64_t> g_encodedBytes{0};
std::mutex g_loopbackLock;
MVCLILoopbackReceiver *g_loopback = nullptr;  // under g_loopbackLock

void EncodedFrame(MVVideoCapture *, const uint8_t *, uint64_t, const uint8_t *frame, uint64_t length, mv_size,
                  int32_t, int32_t, int32_t, struct timeval handOverTime, int32_t, uint64_t, void *) {
    g_encodedFrames++;
    g_encodedBytes += length;
    std::lock_guard<std::mutex> hold(g_loopbackLock);
    if (g_loopback) MVCLILoopbackReceiverNoteSentFrame(g_loopback, frame, length, handOverTime);
}

// Encoded audio the hub hands to its audio connections (status lines), by
// the packets' mode: each receiver gets the packets of its own mode.
constexpr int kAudioModes = 6; // the TWAudioMode bits, 1 to 32
std::atomic<uint64_t> g_audioBytes[kAudioModes] = {};

int AudioModeSlot(TWAudioMode mode)
{
    for (int slot = 0; slot < kAudioModes; slot++)
        if (mode == (TWAudioMode(1) << slot)) return slot;
    return -1;
}

void EncodedAudioFrame(MVAudioCapture *, const void *, uint32_t length, struct timeval, uint64_t,
                       TWAudioMode mode, void *)
{
    if (int slot = AudioModeSlot(mode); slot >= 0) g_audioBytes[slot] += length;
}

// Video frames per second and kbit/s, and the kbit/s of each audio mode,
// of the encoders since the last call.
struct Rates {
    uint64_t frames = 0, bytes = 0, audioBytes[kAudioModes] = {};
    double at = 0.0;
    struct Taken {
        double fps = 0.0, kbps = 0.0, audioKbps[kAudioModes] = {};
        double audioKbpsOf(TWAudioMode mode) const
        {
            int slot = AudioModeSlot(mode);
            return slot >= 0 ? audioKbps[slot] : 0.0;
        }
    };
    Taken take(double now) {
        uint64_t f = g_encodedFrames, b = g_encodedBytes;
        double span = now - at;
        Taken out;
        if (span > 0.0) {
            out.fps = double(f - frames) / span;
            out.kbps = double(b - bytes) * 8.0 / 1000.0 / span;
        }
        for (int slot = 0; slot < kAudioModes; slot++) {
            uint64_t a = g_audioBytes[slot];
            if (span > 0.0) out.audioKbps[slot] = double(a - audioBytes[slot]) * 8.0 / 1000.0 / span;
            audioBytes[slot] = a;
        }
        frames = f;
        bytes = b;
        at = now;
        return out;
    }
};

// The audio kbit/s a receiver gets: its AirPlay audio connection's mode, or
// Opus for a Cast receiver.
double AudioKbpsFor(MVNetworkClient *hub, TWString *address, const Rates::Taken &rate)
{
    if (auto audio = MVNetworkClientLockAirPlayAudioConnectionForAddress(hub, address))
        return rate.audioKbpsOf(MVOAudioConnectionGetAudioMode(audio.get()));
    return rate.audioKbpsOf(TWAudioModeOpus);
}

// What a media receiver does, from the state its status reports.
const char *PlaybackName(int32_t mediaState) {
    switch (mediaState) {
        case 1: return "loading";
        case 2: return "playing";
        case 3: return "paused";
        case 4: return "stopped";
        default: return "waiting";
    }
}

double Round1(double v) { return std::round(v * 10.0) / 10.0; }

std::string Text(TWString *s) { return s ? TWStringCString(s) : ""; }

std::string DeviceName(const MVDevice *d) { return Text(d->name); }
std::string DeviceAddress(const MVDevice *d) { return Text(MVDeviceGetAddress(d)); }

// A fixed UDP port this run needs: "" when it is free.
std::string PortInUse(uint16_t port, const char *what) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool busy = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    close(fd);
    return busy ? "UDP port " + std::to_string(port) + " (" + what + ") is in use by another program" : "";
}

int FailStart(const std::string &message, int code = kMVCLIExitFailure) {
    std::fprintf(stderr, "mvcli: %s\n", message.c_str());
    return code;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t at = size_t(std::ceil(p * double(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// ---- The loopback run ----
struct LoopbackKey {
    MVNetworkClient *hub;
    TWString *address;
};

int KeyFromSender(uint8_t key[32], uint8_t iv[16], void *context) {
    auto *k = static_cast<LoopbackKey *>(context);
    auto connection = MVNetworkClientLockAirPlayMirroringConnectionForAddress(k->hub, k->address);
    return connection ? MVOMirroringConnectionCopyStreamKeyForTesting(connection.get(), key, iv) : -1;
}

void ApplyMirroringSettings(MVConnectionController *c, const MVCLIOptions &o) {
    if (o.fps > 0.0f) MVConnectionControllerSetDesiredFPS(c, o.fps);
    if (o.quality >= 0) MVConnectionControllerSetVideoQuality(c, o.quality);
    if (o.force720p) MVConnectionControllerSetForce720p(c, true);
}

}  // namespace

int MVCLIRunLoopback(const MVCLIOptions &o) {
    if (std::string busy = PortInUse(kMVNetworkClientMirroringTimingPort, "the mirroring timing server"); !busy.empty())
        return FailStart(busy);
    MVCLIEngineConfig config;
    std::string error;
    MVCLIEngine *engine = MVCLIEngineCreate(o, config, &error);
    if (!engine) return FailStart(error);
    MVCLIEngineClaimPidFile(engine);
    const bool json = o.json;
    MVConnectionController *c = MVCLIEngineGetController(engine);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    LoopbackKey key{hub, TWStringWithCString(kLoopbackAddress, 0)};
    MVCLILoopbackReceiver *receiver =
        MVCLILoopbackReceiverCreate(MVCLIEngineGetHeaderSettings(engine), KeyFromSender, &key);
    if (!receiver) {
        MVCLIEngineDestroy(engine);
        TWStringRelease(key.address);
        return FailStart("no loopback port could be opened for the receiver");
    }
    {
        std::lock_guard<std::mutex> hold(g_loopbackLock);
        g_loopback = receiver;
    }
    MVNetworkClientSetEncodedVideoFrameCallback(hub, EncodedFrame);
    ApplyMirroringSettings(c, o);
    const uint16_t port = MVCLILoopbackReceiverGetPort(receiver);
    const double seconds = o.forSeconds > 0.0 ? o.forSeconds : kLoopbackSeconds;
    const std::string name = "Mirrovane loopback receiver";
    MVCLIPrint(json, "connecting", {{"name", name}, {"address", std::string(kLoopbackAddress) + ":" + std::to_string(port)}});
    // The receiver role as a found AirPlay receiver of a recent version: the
    // controller connects it as any other. The engine has no audio capture
    // here, so the controller starts mirroring without audio.
    MVDevice *device = MVDeviceCreate();
    device->deviceType = kMVDeviceTypeOtherHost;
    device->supportedProtocols = kMVDeviceProtocolAirPlayFamily;
    device->sourceVersion = kLoopbackSourceVersion;
    device->mirroringPort = device->audioPort = port;
    device->probed = true;
    {
        TWString *text = TWStringWithCString(name.c_str(), 0);
        MVDeviceSetName(device, text);
        TWStringRelease(text);
    }
    MVDeviceSetAddress(device, key.address);
    MVDeviceSetIPAddress(device, key.address);
    if (o.underscan >= 0.0f) {
        device->underscan = o.underscan;
        device->isUnderscanSet = true;
    }
    MVConnectionControllerConnectToDevice(c, device);

    bool connected = false;
    double streamingSince = -1.0, firstFrameSince = -1.0, lastStatus = 0.0;
    uint64_t lastFrames = 0, lastBytes = 0;
    auto finish = [&](int code) {
        MVConnectionControllerDisconnectFromDevice(c, device);
        // A loopback port of this run only: not one to offer again.
        MVConnectionControllerRemoveRecentDevice(c, device);
        MVCLILoopbackReceiverStats stats = MVCLILoopbackReceiverGetStats(receiver);
        std::vector<double> latencies = MVCLILoopbackReceiverCopyLatencies(receiver);
        if (connected) MVCLIPrint(json, "disconnected", {{"name", name}});
        MVCLIPrint(json, "result",
                   {{"frames_received", double(stats.framesReceived)},
                    {"frames_undecodable", double(stats.framesUndecodable)},
                    {"width", double(stats.width)},
                    {"height", double(stats.height)},
                    {"latency_p50_ms", Round1(Percentile(latencies, 0.5))},
                    {"latency_p99_ms", Round1(Percentile(latencies, 0.99))},
                    {"latency_samples", double(latencies.size())},
                    {"source", MVCLIEngineGetX11Capture(engine) ? std::string("display") : std::string("testpattern")}});
        if (code == kMVCLIExitOK && stats.framesReceived == 0) {
            std::fprintf(stderr, "mvcli: the loopback receiver got no frame\n");
            code = kMVCLIExitFailure;
        }
        MVCLIEngineFinish(engine, code);
    };
    MVCLIEngineHandlers handlers;
    handlers.tick = [&] {
        double now = MVCLIEngineElapsed(engine);
        int32_t state = MVNetworkClientGetAirPlayMirroringState(hub, key.address);
        if (!connected && state == kMVNCMirroringStateStreaming) {
            connected = true;
            streamingSince = now;
            lastStatus = now;
            MVCLIPrint(json, "connected", {{"name", name}});
        }
        if (state == kMVNCMirroringStateFailed || (!connected && now > 30.0)) {
            MVCLIPrint(json, "failed", {{"name", name}, {"message", "the loopback receiver did not stream"}});
            return finish(kMVCLIExitFailure);
        }
        if (connected && now - lastStatus >= kStatusInterval) {
            MVCLILoopbackReceiverStats stats = MVCLILoopbackReceiverGetStats(receiver);
            double span = now - lastStatus;
            MVCLIPrint(json, "status",
                       {{"name", name},
                        {"state", "streaming"},
                        {"fps", Round1(double(stats.framesReceived - lastFrames) / span)},
                        {"kbps", Round1(double(stats.bytesReceived - lastBytes) * 8.0 / 1000.0 / span)}});
            lastFrames = stats.framesReceived;
            lastBytes = stats.bytesReceived;
            lastStatus = now;
        }
        // The run's seconds count from the first picture the receiver
        // decoded: on a busy machine the first ones can take a while.
        if (connected && firstFrameSince < 0.0 && MVCLILoopbackReceiverGetStats(receiver).framesReceived > 0)
            firstFrameSince = now;
        if (firstFrameSince >= 0.0 && now - firstFrameSince >= seconds) return finish(kMVCLIExitOK);
        if (connected && firstFrameSince < 0.0 && now - streamingSince > kLoopbackFirstFrameLimit) finish(kMVCLIExitOK);
    };
    handlers.interrupted = [&] { finish(kMVCLIExitInterrupted); };
    MVCLIEngineSetHandlers(engine, handlers);
    int code = MVCLIEngineRun(engine);
    {
        std::lock_guard<std::mutex> hold(g_loopbackLock);
        g_loopback = nullptr;
    }
    MVNetworkClientSetEncodedVideoFrameCallback(hub, nullptr);
    MVCLILoopbackReceiverDestroy(receiver);
    MVCLIEngineDestroy(engine);
    MVDeviceRelease(device);
    TWStringRelease(key.address);
    return code;
}

// ---- list ----
namespace {

std::vector<std::string> Protocols(const MVDevice *d) {
    static const struct {
        uint32_t bit;
        const char *name;
    } kNames[] = {{kMVDeviceProtocolAirPlayAudio, "airplay-audio"},
                  {kMVDeviceProtocolAirPlayMirroring, "airplay-mirroring"},
                  {kMVDeviceProtocolAirPlayMedia, "airplay-media"},
                  {kMVDeviceProtocolCast, "cast"},
                  {kMVDeviceProtocolCastAudio, "cast-audio"},
                  {kMVDeviceProtocolLocalAudio, "local-audio"},
                  {kMVDeviceProtocolBluetoothLE, "bluetooth-le"}};
    std::vector<std::string> out;
    for (auto &n : kNames)
        if (d->supportedProtocols & n.bit) out.push_back(n.name);
    return out;
}

std::string Join(const std::vector<std::string> &parts, const char *separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) out += (i ? separator : "") + parts[i];
    return out;
}

void PrintDevice(bool json, const MVDevice *d) {
    std::vector<MVCLIField> fields = {{"name", DeviceName(d)},
                                      {"address", DeviceAddress(d)},
                                      {"ip", Text(d->ipAddress)},
                                      {"device_id", Text(d->deviceId)},
                                      {"protocols", Join(Protocols(d), ",")}};
    if (d->mirroringPort > 0) fields.emplace_back("mirroring_port", double(d->mirroringPort));
    if (d->audioPort > 0) fields.emplace_back("audio_port", double(d->audioPort));
    if (d->mediaPort > 0) fields.emplace_back("media_port", double(d->mediaPort));
    MVCLIPrint(json, "receiver", fields);
}

// Why no receiver can be found by name, and what to do instead.
std::string DiscoveryUnavailableText(const char *reason) {
    return std::string("mDNS discovery is unavailable: ") + reason +
           "; receivers can still be given by address or Pin Link code (mvcli connect 192.168.1.20)";
}

// Runs the main queue for the given seconds (or until done() answers true);
// false when interrupted.
bool WaitFor(MVCLIEngine *engine, double seconds, const std::function<bool()> &done) {
    bool interrupted = false;
    MVCLIEngineHandlers handlers;
    handlers.tick = [&] {
        if (MVCLIEngineElapsed(engine) >= seconds || (done && done())) MVCLIEngineFinish(engine, kMVCLIExitOK);
    };
    handlers.interrupted = [&] {
        interrupted = true;
        MVCLIEngineFinish(engine, kMVCLIExitInterrupted);
    };
    MVCLIEngineSetHandlers(engine, handlers);
    MVCLIEngineRun(engine);
    return !interrupted;
}

}  // namespace

int MVCLIRunList(const MVCLIOptions &o) {
    MVCLIEngineConfig config;
    config.preferTestPattern = true;
    std::string error;
    MVCLIEngine *engine = MVCLIEngineCreate(o, config, &error);
    if (!engine) return FailStart(error);
    // Without the mDNS daemon nothing will answer: no point in waiting, and
    // the user learns why the list holds no network receiver.
    TWString *unavailable = TWMDNSCopyUnavailableReason();
    bool finished = unavailable ? true : WaitFor(engine, o.waitSeconds, nullptr);
    int code = finished ? kMVCLIExitOK : kMVCLIExitInterrupted;
    if (finished) {
        size_t shown = 0;
        TWList *devices = MVConnectionControllerGetDevices(MVCLIEngineGetController(engine));
        for (TWList *node = devices; node; node = node->next, shown++)
            PrintDevice(o.json, static_cast<MVDevice *>(node->data));
        MVConnectionControllerReleaseDeviceList(devices);
        if (unavailable) {
            std::fprintf(stderr, "mvcli: %s\n", DiscoveryUnavailableText(TWStringCString(unavailable)).c_str());
            code = kMVCLIExitFailure;
        } else if (shown == 0) {
            std::fprintf(stderr, "mvcli: no receiver answered within %g s (a longer --wait finds slower ones)\n",
                         o.waitSeconds);
            code = kMVCLIExitUnknownReceiver;
        }
    }
    if (unavailable) TWStringRelease(unavailable);
    MVCLIEngineDestroy(engine);
    return code;
}

// ---- sources ----
int MVCLIRunSources(const MVCLIOptions &o) {
    const char *display = std::getenv("DISPLAY");
    if (display && *display) {
        MVDisplayItems *items = MVDisplayItemsCreate(nullptr);
        if (!items) return FailStart(std::string("the X display ") + display + " does not answer");
        for (const MVDisplay &d : MVDisplayItemsUpdateDisplays(items))
            MVCLIPrint(o.json, "source",
                       {{"source", "display:" + std::to_string(d.displayId)},
                        {"name", d.name},
                        {"width", double(d.rWidth)},
                        {"height", double(d.rHeight)},
                        {"x", double(d.x)},
                        {"y", double(d.y)},
                        {"primary", d.primary ? "yes" : "no"}});
        std::vector<MVApplication *> apps = MVDisplayItemsUpdateApplications(items);
        for (MVApplication *app : apps) {
            MVCLIPrint(o.json, "source", {{"source", "app:" + std::to_string(app->identifier)}, {"name", app->name}});
            for (MVApplication *w : app->windows) {
                char id[32];
                std::snprintf(id, sizeof(id), "window:0x%llx", (unsigned long long)w->identifier);
                MVCLIPrint(o.json, "source", {{"source", id}, {"name", w->name}, {"app", app->name}});
            }
        }
        MVApplicationListFree(apps);
        MVDisplayItemsDestroy(items);
    }
    MVCLIPrint(o.json, "source", {{"source", "testpattern"}, {"name", "Test pattern"}});
    MVCLIPrint(o.json, "source", {{"source", "audio"}, {"name", "System audio"}});
    return kMVCLIExitOK;
}

// ---- Receivers by name, address or code ----
namespace {

size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

bool SameName(const std::string &a, const std::string &b) {
    return a.size() == b.size() && EditDistance(a, b) == 0;
}

// A new record for an address or code receiver; a name is looked up in the
// discovered list (NULL when absent).
MVDevice *CreateDevice(MVConnectionController *c, const MVCLIReceiver &r) {
    if (r.kind == MVCLIReceiver::Code) return MVPinlinkCreateDeviceForCode(r.text.c_str(), nullptr);
    if (r.kind == MVCLIReceiver::Address) {
        MVDevice *d = MVDeviceCreate();
        d->deviceType = kMVDeviceTypeTyped;
        TWString *name = TWStringWithCString(r.text.c_str(), 0), *host = TWStringWithCString(r.host.c_str(), 0);
        MVDeviceSetName(d, name);
        MVDeviceSetAddress(d, host);
        MVDeviceSetIPAddress(d, host);
        TWStringRelease(name);
        TWStringRelease(host);
        if (r.port) d->mirroringPort = d->audioPort = d->mediaPort = r.port;
        return d;
    }
    MVDevice *found = nullptr;
    TWList *devices = MVConnectionControllerGetDevices(c);
    for (TWList *node = devices; node && !found; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if (SameName(DeviceName(d), r.text)) found = MVDeviceCopy(d);
    }
    MVConnectionControllerReleaseDeviceList(devices);
    return found;
}

std::string NearestNames(MVConnectionController *c, const std::string &name) {
    std::vector<std::pair<size_t, std::string>> scored;
    TWList *devices = MVConnectionControllerGetDevices(c);
    for (TWList *node = devices; node; node = node->next) {
        std::string candidate = DeviceName(static_cast<MVDevice *>(node->data));
        scored.emplace_back(EditDistance(name, candidate), candidate);
    }
    MVConnectionControllerReleaseDeviceList(devices);
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> names;
    for (size_t i = 0; i < scored.size() && i < 3; i++) names.push_back("\"" + scored[i].second + "\"");
    return names.empty() ? "no receiver was found" : "the nearest: " + Join(names, ", ");
}

// Resolves every receiver (names within the wait); an unknown name prints
// the nearest ones and answers false. Without mDNS discovery no name can be
// found: that is said, with why, and nothing is waited for.
bool ResolveReceivers(MVCLIEngine *engine, const MVCLIOptions &o, std::vector<MVDevice *> *out, int *code) {
    MVConnectionController *c = MVCLIEngineGetController(engine);
    auto named = std::find_if(o.receivers.begin(), o.receivers.end(),
                              [](const MVCLIReceiver &r) { return r.kind == MVCLIReceiver::Name; });
    if (named != o.receivers.end()) {
        if (TWString *unavailable = TWMDNSCopyUnavailableReason()) {
            std::fprintf(stderr, "mvcli: receiver \"%s\" cannot be looked for: %s\n", named->text.c_str(),
                         DiscoveryUnavailableText(TWStringCString(unavailable)).c_str());
            TWStringRelease(unavailable);
            *code = kMVCLIExitFailure;
            return false;
        }
        auto allFound = [&] {
            for (auto &r : o.receivers) {
                if (r.kind != MVCLIReceiver::Name) continue;
                MVDevice *d = CreateDevice(c, r);
                if (!d) return false;
                MVDeviceRelease(d);
            }
            return true;
        };
        if (!WaitFor(engine, o.waitSeconds, allFound)) {
            *code = kMVCLIExitInterrupted;
            return false;
        }
    }
    for (auto &r : o.receivers) {
        MVDevice *d = CreateDevice(c, r);
        if (!d) {
            std::fprintf(stderr, "mvcli: unknown receiver \"%s\"; %s\n", r.text.c_str(), NearestNames(c, r.text).c_str());
            for (MVDevice *x : *out) MVDeviceRelease(x);
            out->clear();
            *code = kMVCLIExitUnknownReceiver;
            return false;
        }
        out->push_back(d);
    }
    return true;
}

}  // namespace

// ---- password forget ----
int MVCLIRunPasswordForget(const MVCLIOptions &o) {
    MVCLIEngineConfig config;
    config.preferTestPattern = true;
    std::string error;
    MVCLIEngine *engine = MVCLIEngineCreate(o, config, &error);
    if (!engine) return FailStart(error);
    std::vector<MVDevice *> devices;
    int code = kMVCLIExitOK;
    if (ResolveReceivers(engine, o, &devices, &code)) {
        MVConnectionController *c = MVCLIEngineGetController(engine);
        for (MVDevice *d : devices) {
            TWString *saved = MVConnectionControllerGetSavedPasswordForDevice(c, d);
            MVConnectionControllerSetSavedPasswordForDevice(c, nullptr, d, true);
            MVCLIPrint(o.json, "password-forgotten", {{"name", DeviceName(d)}, {"had_password", saved ? "yes" : "no"}});
            if (saved) TWStringRelease(saved);
            MVDeviceRelease(d);
        }
    }
    MVCLIEngineDestroy(engine);
    return code;
}

// ---- stop ----
int MVCLIRunStop(const MVCLIOptions &o) {
    if (!o.configDir.empty()) setenv("MIRROVANE_CONFIG_DIR", o.configDir.c_str(), 1);
    std::ifstream in(MVCLIPidFilePath());
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return FailStart("no mvcli is sending (no " + MVCLIPidFilePath() + ")");
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // A pid file left by a run that ended without removing it: its number may
    // belong to another program by now, which is never signalled.
    if (name != "mvcli")
        return FailStart("no mvcli is sending (process " + std::to_string(pid) +
                         (name.empty() ? " is gone)" : " is another program, " + name + ", and was not signalled)"));
    if (kill(pid_t(pid), SIGTERM) != 0) return FailStart("mvcli " + std::to_string(pid) + " cannot be stopped: " + std::strerror(errno));
    // Gone once the process ended (a zombie its parent has not reaped yet counts as gone).
    auto alive = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
    };
    // As long as the run may take to end, a forced end included.
    const auto limit =
        std::chrono::steady_clock::now() + kMVCLIInterruptGrace + kMVCLIForcedCleanupGrace + std::chrono::seconds(2);
    while (alive() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool gone = !alive();
    MVCLIPrint(o.json, gone ? "stopped" : "stopping", {{"pid", double(pid)}});
    return gone ? kMVCLIExitOK : kMVCLIExitFailure;
}

// ---- connect ----
namespace {

// A password from the terminal with echo off; false without a terminal, at
// its end, or when `interrupted` turns true while it waits (Ctrl-C reaches
// mvcli's signal thread, not this read).
bool AskPassword(const std::string &receiver, std::string *password, const std::function<bool()> &interrupted) {
    FILE *tty = std::fopen("/dev/tty", "r+");
    if (!tty || !isatty(fileno(tty))) {
        if (tty) std::fclose(tty);
        return false;
    }
    const int fd = fileno(tty);
    std::fprintf(tty, "Password for %s: ", receiver.c_str());
    std::fflush(tty);
    termios saved{}, quiet{};
    tcgetattr(fd, &saved);
    quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
    // The terminal hands over whole lines: one read takes the line.
    char buffer[512];
    ssize_t got = -1;
    while (!interrupted()) {
        pollfd ready{fd, POLLIN, 0};
        const int n = poll(&ready, 1, 100);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        got = read(fd, buffer, sizeof(buffer) - 1);
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    tcsetattr(fd, TCSAFLUSH, &saved);
    std::fprintf(tty, "\n");
    std::fclose(tty);
    if (got <= 0) return false;
    password->assign(buffer, size_t(got));
    while (!password->empty() && (password->back() == '\n' || password->back() == '\r')) password->pop_back();
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return true;
}

bool ReadPasswordFd(int fd, std::string *password) {
    password->clear();
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') password->push_back(c);
    while (!password->empty() && password->back() == '\r') password->pop_back();
    return !password->empty();
}

bool NeedsX(MVCLISourceKind kind) {
    return kind == MVCLISourceKind::Display || kind == MVCLISourceKind::Window || kind == MVCLISourceKind::App ||
           kind == MVCLISourceKind::Rect;
}

// Checks that the display, window or application exists; the error line
// names the argument.
bool CheckXSource(const MVCLISource &s, std::string *error) {
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
        *error = "--source display, window, app and rect need an X display (DISPLAY is not set); use testpattern";
        return false;
    }
    MVDisplayItems *items = MVDisplayItemsCreate(nullptr);
    if (!items) {
        *error = std::string("--source needs the X display ") + display + ", which does not answer";
        return false;
    }
    bool found = true;
    if (s.kind == MVCLISourceKind::Display && s.hasDisplay) {
        auto displays = MVDisplayItemsUpdateDisplays(items);
        found = std::any_of(displays.begin(), displays.end(), [&](const MVDisplay &d) { return d.displayId == s.display; });
        if (!found) *error = "--source display:" + std::to_string(s.display) + " names no display (mvcli sources lists them)";
    } else if (s.kind == MVCLISourceKind::Window || s.kind == MVCLISourceKind::App) {
        auto apps = MVDisplayItemsUpdateApplications(items);
        found = false;
        for (MVApplication *app : apps) {
            if (s.kind == MVCLISourceKind::App && app->identifier == uint64_t(s.pid)) found = true;
            for (MVApplication *w : app->windows)
                if (s.kind == MVCLISourceKind::Window && w->identifier == s.window) found = true;
        }
        MVApplicationListFree(apps);
        if (!found)
            *error = s.kind == MVCLISourceKind::App
                         ? "--source app:" + std::to_string(s.pid) + " names no application with a window (mvcli sources lists them)"
                         : "--source window:" + std::to_string(s.window) + " names no window (mvcli sources lists them)";
    }
    MVDisplayItemsDestroy(items);
    return found;
}

void SetSource(MVCLIEngine *engine, const MVCLISource &s) {
    MVConnectionController *c = MVCLIEngineGetController(engine);
    MVVideoX11Capture *x11 = MVCLIEngineGetX11Capture(engine);
    switch (s.kind) {
        case MVCLISourceKind::Audio:
            MVConnectionControllerSetAudioOnly(c, true);
            return;
        case MVCLISourceKind::Media: {
            MVConnectionControllerSetMediaOnly(c, true);
            if (s.files.size() == 1) {
                TWString *path = TWStringWithCString(s.files[0].c_str(), 0);
                MVConnectionControllerSetMediaOnlyLocation(c, path);
                TWStringRelease(path);
            } else {
                TWArray *paths = TWArrayWithCapacity(uint32_t(s.files.size()));
                for (auto &f : s.files) {
                    TWString *path = TWStringWithCString(f.c_str(), 0);
                    TWArrayAddObject(paths, path);
                    TWStringRelease(path);
                }
                TWString *name = TWStringWithCString("mvcli", 0);
                MVConnectionControllerSetMediaPlaylist(c, MVMediaPlaylistCreateWithFiles(name, paths));
                TWStringRelease(name);
                TWObjectRelease(paths);
            }
            return;
        }
        case MVCLISourceKind::None:
        case MVCLISourceKind::TestPattern:
            return;
        default:
            break;
    }
    if (!x11) return;
    int32_t type = TWCaptureDisplay;
    uint32_t display = s.hasDisplay ? s.display : MVVideoX11CaptureGetMainDisplay(x11);
    uint64_t window = uint64_t(-1), app = uint64_t(-1);
    MVCaptureRect rect{0, 0, 0, 0};
    if (s.kind == MVCLISourceKind::Window) {
        type = TWCaptureWindow;
        window = s.window;
    } else if (s.kind == MVCLISourceKind::App) {
        type = TWCaptureApp;
        app = uint64_t(s.pid);
    } else if (s.kind == MVCLISourceKind::Rect) {
        type = TWCaptureRect;
        rect = {float(s.x), float(s.y), float(s.width), float(s.height)};
    }
    TWDictionary *info = MVVideoX11CaptureInfoCreate(type, display, window, app, true, rect);
    MVConnectionControllerSetMirrorCaptureInfo(c, info);
    TWObjectRelease(info);
}

}  // namespace

int MVCLIRunConnect(const MVCLIOptions &o) {
    std::string error;
    if (NeedsX(o.source.kind) && !CheckXSource(o.source, &error)) return FailStart(error, kMVCLIExitBadInput);
    const bool audioOnly = o.source.kind == MVCLISourceKind::Audio;
    const bool media = o.source.kind == MVCLISourceKind::Media;
    if (!media && !audioOnly) {
        if (std::string busy = PortInUse(kMVNetworkClientMirroringTimingPort, "the mirroring timing server"); !busy.empty())
            return FailStart(busy);
    }
    if (!media) {
        if (std::string busy = PortInUse(kMVNetworkClientAudioTimingPort, "the audio timing server"); !busy.empty())
            return FailStart(busy);
    }
    MVCLIEngineConfig config;
    config.wantsAudio = !media;
    config.preferTestPattern = o.source.kind == MVCLISourceKind::TestPattern;
    MVCLIEngine *engine = MVCLIEngineCreate(o, config, &error);
    if (!engine) return FailStart(error);
    if (audioOnly && !(MVCLIEngineGetPulse(engine) && MVAudioCapturePulseIsOk(MVCLIEngineGetPulse(engine)))) {
        MVCLIEngineDestroy(engine);
        return FailStart("--source audio needs a sound server with the Mirrovane sink (PulseAudio or PipeWire)");
    }
    std::vector<MVDevice *> devices;
    int code = kMVCLIExitOK;
    if (!ResolveReceivers(engine, o, &devices, &code)) {
        MVCLIEngineDestroy(engine);
        return code;
    }
    MVCLIEngineClaimPidFile(engine);
    const bool json = o.json;
    MVConnectionController *c = MVCLIEngineGetController(engine);
    MVNetworkClient *hub = MVConnectionControllerGetNetworkClient(c);
    MVNetworkClientSetEncodedVideoFrameCallback(hub, EncodedFrame);
    MVNetworkClientSetAudioFrameCallback(hub, EncodedAudioFrame);
    ApplyMirroringSettings(c, o);
    SetSource(engine, o.source);
    if (o.hasVolume) MVConnectionControllerSetVolumeLevel(c, o.volume);

    std::string fdPassword;
    bool fdPasswordRead = false;
    std::map<std::string, int> asked;        // password requests per receiver address
    std::set<std::string> up, done, failed;  // by address
    double lastStatus = 0.0, startedStreaming = -1.0;
    Rates rates;
    bool finishing = false;
    auto finish = [&](int exitCode) {
        if (finishing) return;
        finishing = true;
        // Each receiver by itself first: its connections stop as the user's
        // disconnect stops them (AirPlay receivers get their TEARDOWN).
        TWList *active = MVConnectionControllerGetActiveDevices(c);
        for (TWList *node = active; node; node = node->next)
            MVConnectionControllerDisconnectFromDevice(c, static_cast<MVDevice *>(node->data));
        MVConnectionControllerReleaseDeviceList(active);
        MVConnectionControllerDisconnectAllDevices(c);
        for (auto &address : up) MVCLIPrint(json, "disconnected", {{"address", address}});
        MVCLIEngineFinish(engine, exitCode);
    };
    auto checkAllDone = [&] {
        if (done.size() >= devices.size()) finish(failed.empty() ? kMVCLIExitOK : kMVCLIExitFailure);
    };

    MVCLIEngineHandlers handlers;
    handlers.connected = [&](MVDevice *d) {
        std::string address = DeviceAddress(d);
        if (up.insert(address).second) {
            MVCLIPrint(json, "connected", {{"name", DeviceName(d)}, {"address", address}});
            if (startedStreaming < 0.0) startedStreaming = MVCLIEngineElapsed(engine);
        }
    };
    handlers.disconnected = [&](MVDevice *d, int32_t errorType) {
        std::string address = DeviceAddress(d);
        // Mirroring whose sound could not be recorded: the picture goes on
        // (the receiver stays active), the sound is said to be missing, and
        // the run ends with 3 when it is over.
        if (errorType == kMVConnectionErrorAudioCapture && d->isActive) {
            MVCLIPrintFailure(
                json, d,
                MVCLIFailureText(d, errorType, !media, up.count(address) > 0, MVCLIAudioCaptureFailure(c)),
                errorType);
            failed.insert(address);
            return;
        }
        const bool wasConnected = up.erase(address) > 0;
        if (errorType != kMVConnectionErrorNone && errorType != kMVConnectionErrorSilent) {
            MVCLIPrintFailure(
                json, d, MVCLIFailureText(d, errorType, !media, wasConnected, MVCLIAudioCaptureFailure(c)),
                errorType);
            failed.insert(address);
        } else {
            MVCLIPrint(json, "disconnected", {{"name", DeviceName(d)}, {"address", address}});
        }
        done.insert(address);
        checkAllDone();
    };
    handlers.error = [&](MVDevice *, const std::string &, int32_t) {};
    handlers.wantsPassword = [&](MVDevice *d, MVDevice *record) {
        std::string address = DeviceAddress(d);
        MVCLIPrint(json, "password-asked", {{"name", DeviceName(d)}, {"address", address}});
        std::string password;
        bool have = false;
        if (o.passwordFd >= 0) {
            if (!fdPasswordRead) {
                fdPasswordRead = true;
                ReadPasswordFd(o.passwordFd, &fdPassword);
            }
            // The same password asked again was refused.
            have = !fdPassword.empty() && asked[address] == 0;
            password = fdPassword;
        } else {
            have = AskPassword(DeviceName(d), &password, [engine] { return MVCLIEngineWasInterrupted(engine); });
            // The interrupt handler comes next and ends the run.
            if (MVCLIEngineWasInterrupted(engine)) return;
            if (!have && !isatty(STDIN_FILENO)) {
                std::fprintf(stderr, "mvcli: %s needs a password: run mvcli on a terminal or give --password-fd N\n",
                             DeviceName(d).c_str());
                return finish(kMVCLIExitPasswordNeeded);
            }
        }
        asked[address]++;
        if (!have) {
            MVCLIPrintFailure(json, d, "the password for " + DeviceName(d) + " was refused; connect again to type it anew", 0);
            failed.insert(address);
            done.insert(address);
            return checkAllDone();
        }
        TWString *text = TWStringWithCString(password.c_str(), 0);
        if (o.savePassword)
            MVConnectionControllerSetSavedPasswordForDevice(c, text, record, true);
        else
            MVConnectionControllerSetPasswordForDevice(c, text, record);
        TWStringRelease(text);
        std::fill(password.begin(), password.end(), '\0');
    };
    handlers.tick = [&] {
        double now = MVCLIEngineElapsed(engine);
        if (now - lastStatus >= kStatusInterval) {
            Rates::Taken rate = rates.take(now);
            lastStatus = now;
            TWList *active = MVConnectionControllerGetActiveDevices(c);
            for (TWList *node = active; node; node = node->next) {
                // The controller's threads go on changing its records: read a
                // copy taken under its lock.
                MVDevice *d = MVConnectionControllerCopyDevice(c, static_cast<MVDevice *>(node->data));
                if (!d) continue;
                std::vector<MVCLIField> fields = {{"name", DeviceName(d)}, {"address", DeviceAddress(d)}};
                // What flows to it: video frames and kbit/s while mirroring
                // (with the audio beside it), audio kbit/s, or where the media
                // file plays.
                if (d->mirroringConnected) {
                    fields.emplace_back("state", "mirroring");
                    fields.emplace_back("fps", Round1(rate.fps));
                    fields.emplace_back("kbps", Round1(rate.kbps));
                    if (d->audioConnected)
                        fields.emplace_back("audio_kbps",
                                            Round1(AudioKbpsFor(hub, MVDeviceGetAddress(d), rate)));
                } else if (d->mediaConnected) {
                    TWString *address = MVDeviceGetAddress(d);
                    double position = MVNetworkClientGetPositionForMediaConnection(hub, address);
                    double duration = MVNetworkClientGetDurationForMediaConnection(hub, address);
                    fields.emplace_back("state", "media");
                    fields.emplace_back("playback", PlaybackName(d->mediaState));
                    fields.emplace_back("position", Round1(std::max(position, 0.0)));
                    if (duration > 0.0) fields.emplace_back("duration", Round1(duration));
                } else if (d->audioConnected) {
                    // A local output plays the recording itself: no encoder,
                    // so no rate of its own to show.
                    fields.emplace_back("state", "audio");
                    if (!(d->supportedProtocols & kMVDeviceProtocolLocalAudio))
                        fields.emplace_back("kbps", Round1(AudioKbpsFor(hub, MVDeviceGetAddress(d), rate)));
                } else {
                    fields.emplace_back("state", "connecting");
                }
                MVCLIPrint(json, "status", fields);
                MVDeviceRelease(d);
            }
            MVConnectionControllerReleaseDeviceList(active);
        }
        // A receiver that failed meanwhile fails the run, even when another streamed.
        if (o.forSeconds > 0.0 && startedStreaming >= 0.0 && now - startedStreaming >= o.forSeconds)
            finish(failed.empty() ? kMVCLIExitOK : kMVCLIExitFailure);
    };
    handlers.interrupted = [&] { finish(kMVCLIExitInterrupted); };
    MVCLIEngineSetHandlers(engine, handlers);

    // A local output connects at once, on this thread: its report must not
    // be dropped as the end of the discovery's run left it.
    MVCLIEngineReopen(engine);
    for (size_t i = 0; i < devices.size(); i++) {
        MVDevice *d = devices[i];
        if (o.underscan >= 0.0f) {
            d->underscan = o.underscan;
            d->isUnderscanSet = true;
        }
        MVCLIPrint(json, "connecting", {{"name", DeviceName(d)}, {"address", DeviceAddress(d)}});
        if (o.receivers[i].kind == MVCLIReceiver::Code) {
            // A code may name a listed receiver: the controller connects that one.
            MVDevice *fresh = MVConnectionControllerConnectToDeviceWithCode(c, o.receivers[i].text.c_str());
            if (!fresh) continue;
            if (o.underscan >= 0.0f) {
                fresh->underscan = o.underscan;
                fresh->isUnderscanSet = true;
            }
            MVConnectionControllerConnectToDevice(c, fresh);
            MVDeviceRelease(fresh);
            continue;
        }
        MVConnectionControllerConnectToDevice(c, d);
    }
    code = MVCLIEngineRun(engine);
    MVNetworkClientSetEncodedVideoFrameCallback(hub, nullptr);
    MVNetworkClientSetAudioFrameCallback(hub, nullptr);
    for (MVDevice *d : devices) MVDeviceRelease(d);
    MVCLIEngineDestroy(engine);
    return code;
}
