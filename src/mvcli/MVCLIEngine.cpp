#include "mvcli/MVCLIEngine.h"

#include "mirrovane-common/MVConnectionControllerRemote.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Drivers/MVDriverHelper.h"
#include "capture/linux/MVX11Input.h"
#include "h264/TWH264FFmpegDecoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "pairing/AirPlayPairing.h"
#include "pairing/airplay_aes.h"
#include "testpattern/TWTestPatternCaptureMethod.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTickInterval = 250ms;

// mvcli's own log lines carry this tag; the engine's have theirs.
const char *const kOwnTag = "MVCLI";
// Whether the engine's log reaches standard error (-v, -vv). Without it a
// person reads mvcli's own lines only: its status, and failures in its words.
std::atomic<bool> g_engineLog{false};

void LogToStandardError(TWLogLevel level, const char *tag, const char *message, void *) {
    if (!g_engineLog.load(std::memory_order_relaxed) && (!tag || std::strcmp(tag, kOwnTag) != 0)) return;
    std::fprintf(stderr, "mvcli [%c] %s: %s%s", TWLogLevelToID(level), tag ? tag : "", message,
                 (message[0] && message[std::strlen(message) - 1] == '\n') ? "" : "\n");
}

}  // namespace

struct MVCLIEngine {
    bool json = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    MVOHTTPHeaderSettings *headerSettings = nullptr;
    MVVideoX11Capture *x11 = nullptr;
    MVCaptureMethod *pattern = nullptr;
    MVX11InputCapture *input = nullptr;
    MVAudioCapturePulse *pulse = nullptr;
    // The check runs again on the audio back end's thread; a forced exit waits
    // for it only a moment (a server that hangs holds it until its time-out).
    std::mutex driversLock;
    MVDriverStartup drivers{kMVDriverStartupAudioPresent, UINT32_MAX};  // what the driver check made
    // What a forced exit reads without the lock: the module of the sink this
    // run made in the server that runs (UINT32_MAX: none), and whether a check
    // that may be making one runs.
    std::atomic<uint32_t> sinkModule{UINT32_MAX};
    std::atomic<bool> checkingDrivers{false};
    std::atomic<bool> soundServerGone{false};
    MVConnectionController *controller = nullptr;

    MVCLIEngineHandlers handlers;
    std::atomic<bool> closing{false};
    int exitCode = kMVCLIExitOK;
    bool pidFileClaimed = false;

    std::mutex threadLock;
    std::condition_variable threadWake;
    bool threadsStop = false;
    std::thread ticker;
    std::thread signals;
    std::atomic<bool> interruptSeen{false};
    bool interruptHandled = false;  // on the main queue
};

namespace {

// Runs work on the main queue unless the engine is closing; the device
// reference (may be NULL) is released either way.
void Post(MVCLIEngine *e, MVDevice *device, std::function<void(MVDevice *)> work) {
    dispatch_on_main_async([e, device, work = std::move(work)] {
        if (!e->closing) work(device);
        if (device) MVDeviceRelease(device);
    });
}

MVCLIEngine *Engine(void *context) { return static_cast<MVCLIEngine *>(context); }

// The records the controller hands over are its own, which its threads go on
// changing: the handlers get copies taken under its lock.
void DidConnect(MVConnectionController *c, MVDevice *device, void *context) {
    MVCLIEngine *e = Engine(context);
    Post(e, MVConnectionControllerCopyDevice(c, device), [e](MVDevice *d) {
        if (e->handlers.connected) e->handlers.connected(d);
    });
}

void DidDisconnect(MVConnectionController *c, MVDevice *device, int32_t errorType, void *context) {
    MVCLIEngine *e = Engine(context);
    Post(e, MVConnectionControllerCopyDevice(c, device), [e, errorType](MVDevice *d) {
        if (e->handlers.disconnected) e->handlers.disconnected(d, errorType);
    });
}

void WantsPassword(MVConnectionController *c, MVDevice *device, void *context) {
    MVCLIEngine *e = Engine(context);
    // The answer goes to the controller's own record, read through a copy.
    MVDevice *record = MVDeviceRetain(device);
    Post(e, MVConnectionControllerCopyDevice(c, device), [e, record](MVDevice *shown) {
        if (e->handlers.wantsPassword) e->handlers.wantsPassword(shown, record);
        MVDeviceRelease(record);
    });
}

void DisplayError(MVConnectionController *c, TWString *message, int32_t errorType, MVDevice *device, void *context) {
    MVCLIEngine *e = Engine(context);
    std::string text = message ? TWStringCString(message) : "";
    Post(e, MVConnectionControllerCopyDevice(c, device), [e, text, errorType](MVDevice *d) {
        if (e->handlers.error) e->handlers.error(d, text, errorType);
    });
}

void ListChanged(MVConnectionController *, void *context) {
    MVCLIEngine *e = Engine(context);
    Post(e, nullptr, [e](MVDevice *) {
        if (e->handlers.listChanged) e->handlers.listChanged();
    });
}

void Tick(MVCLIEngine *e) {
    TWThreadSetName("MV CLI Ticker");
    std::unique_lock<std::mutex> hold(e->threadLock);
    while (!e->threadsStop) {
        e->threadWake.wait_for(hold, kTickInterval, [e] { return e->threadsStop; });
        if (e->threadsStop) break;
        Post(e, nullptr, [e](MVDevice *) {
            if (e->handlers.tick) e->handlers.tick();
        });
    }
}

// The command's interrupt handler, once. One that came while the queue was
// between two runs (and so was dropped) is given again by the next run.
void PostInterrupt(MVCLIEngine *e) {
    Post(e, nullptr, [e](MVDevice *) {
        if (e->interruptHandled) return;
        e->interruptHandled = true;
        if (e->handlers.interrupted)
            e->handlers.interrupted();
        else
            MVCLIEngineFinish(e, kMVCLIExitInterrupted);
    });
}

// Before a forced exit: the user's sound output comes back and the sink this
// run made goes, on a thread of their own, waited for a moment only (a sound
// server that does not answer, or the back end or a driver check waiting on
// one, holds them). Answers what was left, as the end of mvcli's line ("" for
// nothing).
std::string ForcedCleanup(MVCLIEngine *e)
{
    // Each step's outcome, once it is known.
    struct Cleanup {
        std::mutex lock;
        std::condition_variable changed;
        bool defaultDone = false, defaultBack = false, sinkDone = false, sinkGone = false;
    };
    auto cleanup = std::make_shared<Cleanup>();
    try {
        // Detached: the process ends with _exit, whether it is done or not.
        std::thread([e, cleanup] {
            // Without a server there is no default output of ours to give back.
            const bool defaultBack = !e->pulse || !MVAudioCapturePulseIsConnected(e->pulse) ||
                                     MVAudioCapturePulseSelectDefaultDevice(e->pulse);
            {
                std::lock_guard<std::mutex> hold(cleanup->lock);
                cleanup->defaultDone = true;
                cleanup->defaultBack = defaultBack;
            }
            bool sinkGone;
            {
                std::lock_guard<std::mutex> hold(e->driversLock);
                sinkGone = MVDriverHelperUndoStartupCheck(&e->drivers);
            }
            std::lock_guard<std::mutex> hold(cleanup->lock);
            cleanup->sinkDone = true;
            cleanup->sinkGone = sinkGone;
            cleanup->changed.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return "; the sound server is left as this run had it";
    }
    bool defaultBack, sinkGone;
    {
        std::unique_lock<std::mutex> hold(cleanup->lock);
        cleanup->changed.wait_for(hold, kMVCLIForcedCleanupGrace, [&] { return cleanup->sinkDone; });
        defaultBack = cleanup->defaultDone && cleanup->defaultBack;
        sinkGone = cleanup->sinkDone && cleanup->sinkGone;
    }
    std::string left;
    const uint32_t module = e->sinkModule.load();
    if (!sinkGone && module != UINT32_MAX) {
        const std::string number = std::to_string(module);
        left += "; the Mirrovane sink this run made is left in the sound server (module " + number +
                ") until the server restarts: pactl unload-module " + number + " takes it away";
    } else if (!sinkGone && e->checkingDrivers.load()) {
        left +=
            "; a Mirrovane sink this run was making in the sound server may be left there until the server "
            "restarts (pactl list short modules shows it)";
    }
    if (!defaultBack)
        left += std::string(left.empty() ? ";" : ", and") +
                " the default output may still be the Mirrovane sink: pactl set-default-sink chooses another";
    return left;
}

void WatchSignals(MVCLIEngine *e) {
    TWThreadSetName("MV CLI Signals");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec poll = {0, 100 * 1000 * 1000};
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(e->threadLock);
            if (e->threadsStop) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The command did not end in time: the process ends now, and the
            // line says what of the sound server it leaves as it is.
            const std::string left = ForcedCleanup(e);
            std::fprintf(stderr, "mvcli: stopping took too long, ending now%s\n", left.c_str());
            _exit(kMVCLIExitInterrupted);
        }
        if (sigtimedwait(&set, nullptr, &poll) < 0) continue;
        if (e->interruptSeen.exchange(true)) continue;
        deadline = std::chrono::steady_clock::now() + kMVCLIInterruptGrace;
        PostInterrupt(e);
    }
}

// The sound server went away or answers again (PulseAudio and PipeWire
// restart): the audio flows on as silence meanwhile, which no receiver takes
// for a failure, so the user is told here: once that it went away, and once
// that it is back when the system's audio is recorded again, or, when the
// sink cannot be made there, why it stays silent. A server that answers gets
// the sink this run made in the last one.
void SoundServerChanged(MVAudioCapturePulse *capture, MVAudioCapturePulseServerState state, void *context) {
    MVCLIEngine *e = Engine(context);
    switch (state) {
        case kMVAudioCapturePulseServerGone:
            // The sink this run made went with the server.
            e->sinkModule = UINT32_MAX;
            if (!e->soundServerGone.exchange(true))
                std::fprintf(stderr, "mvcli: the sound server went away; sending silence until it is back\n");
            return;
        case kMVAudioCapturePulseServerAnswers: {
            std::string why;
            bool made;
            {
                std::lock_guard<std::mutex> hold(e->driversLock);
                e->checkingDrivers = true;
                made = MVDriverHelperCheckAudioDriverAgain(&e->drivers, MVAudioCapturePulseGetClosingFlag(capture),
                                                           &why);
                e->sinkModule =
                    e->drivers.audio == kMVDriverStartupAudioMade ? e->drivers.audioModule : UINT32_MAX;
                e->checkingDrivers = false;
            }
            if (!made && e->soundServerGone.load() && !MVAudioCapturePulseGetClosingFlag(capture)->load())
                std::fprintf(stderr, "mvcli: the sound server is back, but the Mirrovane sink could not be made there "
                                     "(%s); sending silence\n",
                             why.empty() ? "no reason given" : why.c_str());
            return;
        }
        case kMVAudioCapturePulseServerReady:
            // Ready also when the capture stopped meanwhile (the run ends):
            // only a recording is worth the line.
            if (MVAudioCapturePulseIsRecording(capture) && e->soundServerGone.exchange(false))
                std::fprintf(stderr, "mvcli: the sound server is back; sending the system's audio again\n");
            return;
    }
}

bool HasDisplay() {
    const char *display = std::getenv("DISPLAY");
    return display && *display;
}

}  // namespace

void MVCLIPrint(bool json, const std::string &event, const std::vector<MVCLIField> &fields) {
    std::string line;
    auto number = [](double v) {
        char buffer[64];
        if (v == double(int64_t(v)))
            std::snprintf(buffer, sizeof(buffer), "%lld", (long long)v);
        else
            std::snprintf(buffer, sizeof(buffer), "%.1f", v);
        return std::string(buffer);
    };
    if (json) {
        line.append("{\"event\":").append(MVCLIJSONString(event));
        for (auto &f : fields) {
            line.push_back(',');
            line.append(MVCLIJSONString(f.key)).push_back(':');
            line.append(f.isNumber ? number(f.number) : MVCLIJSONString(f.text));
        }
        line.push_back('}');
    } else {
        line.append(event).push_back(':');
        for (auto &f : fields) {
            line.push_back(' ');
            line.append(f.key).push_back('=');
            line.append(f.isNumber ? number(f.number) : f.text);
        }
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

namespace {

std::string Text(TWString *s) { return s ? TWStringCString(s) : ""; }

}  // namespace

// One line for a receiver that failed: what failed and what to try, in this
// program's words (the engine's messages are the desktop program's dialogs).
std::string MVCLIFailureText(const MVDevice *d, int32_t errorType, bool wantsAudio, bool wasConnected,
                             const std::string &captureFailure)
{
    std::string name = Text(d ? d->name : nullptr), address = Text(d ? MVDeviceGetAddress(d) : nullptr);
    std::string who = name.empty() || name == address ? address : name + " (" + address + ")";
    if (who.empty()) who = "the receiver";
    const bool localOutput = d && (d->supportedProtocols & kMVDeviceProtocolLocalAudio);
    // Nothing the receiver did: this machine's sound could not be recorded.
    // A receiver that mirrors goes on with its picture (it stays active).
    if (errorType == kMVConnectionErrorAudioCapture) {
        std::string text = "the system's audio could not be recorded for " + who;
        if (d && d->isActive) text += ", which goes on with the picture alone";
        const std::string why = captureFailure.empty() ? std::string("no reason given") : captureFailure;
        // A reason that names PipeWire's session manager says already what
        // to look at.
        const bool namesTheManager = why.find("session manager") != std::string::npos;
        return text + ": " + why +
               (namesTheManager ? "; check the sound server, then connect again"
                                : "; check the sound server (with PipeWire, that its session manager, such as "
                                  "WirePlumber, runs), then connect again");
    }
    // A local output is a sound output of the sound server: it ends when that
    // loses it, and cannot start when the server does not list it.
    if (localOutput && errorType != kMVConnectionErrorInUse && errorType != kMVConnectionErrorUnknown)
        return who + (wasConnected ? " is no longer" : " is not") +
               " an output of the sound server (it was removed, or the server restarted without it); connect "
               "again once it is back";
    // One that was connected and then lost a connection went away (switched
    // off, its receiver program ended, its player closed on the TV): it was
    // reachable, so its address is right. In use, or a connection that never
    // came up beside one that did, is said as such below.
    if (wasConnected && errorType != kMVConnectionErrorInUse && errorType != kMVConnectionErrorUnknown) {
        if (!wantsAudio)
            return who + " stopped playing: the receiver ended the connection or its player was closed; check that "
                         "it is still on, then connect again";
        return who + " ended the connection; check that it is still on and that no other sender took it over, "
                     "then connect again";
    }
    // A receiver that takes audio only with RSA/AES cannot get it without a key.
    if (wantsAudio && d && (d->airplayEncryptionTypes & 3) == 2 && !AirPlayAESCtxIsPrivateKeyConfigured())
        return "audio to " + who + " failed: it takes only RSA/AES-encrypted audio and no RSA private key is "
               "configured; name a PEM key file of mode 0600 in " + kAirPlayAESPrivateKeyEnvironment;
    switch (errorType) {
        case kMVConnectionErrorInUse:
            return who + " is in use by another sender; try again once it is free";
        case kMVConnectionErrorCouldNotConnect:
            return "the connection to " + who + " was lost; check that it is still on and reachable, then connect again";
        case kMVConnectionErrorTypedAddress:
            return "could not connect to " + who + "; check the address or Pin Link code and that the receiver is on "
                   "(a Cast receiver needs # before its code or address, see mvcli --help)";
        case kMVConnectionErrorAudio:
            return "audio could not be connected to " + who + "; check that it is on and takes AirPlay audio, then "
                   "connect again (-v shows why)";
        default:
            return "could not connect to " + who + "; check that it is on and not in use, then try again (-v shows "
                   "why)";
    }
}

std::string MVCLIAudioCaptureFailure(MVConnectionController *controller)
{
    TWString *reason =
        controller
            ? MVNetworkClientCopyAudioCaptureFailure(MVConnectionControllerGetNetworkClient(controller))
            : nullptr;
    std::string text = Text(reason);
    TWStringRelease(reason);
    return text;
}

// The failure line: the message alone as text; name, address, message and
// the engine's error type (when there is one) as JSON.
void MVCLIPrintFailure(bool json, const MVDevice *d, const std::string &message, int32_t errorType) {
    if (!json) {
        std::string line = "failed: " + message + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::vector<MVCLIField> fields = {{"name", Text(d ? d->name : nullptr)},
                                      {"address", Text(d ? MVDeviceGetAddress(d) : nullptr)},
                                      {"message", message}};
    if (errorType) fields.emplace_back("error_type", double(errorType));
    MVCLIPrint(json, "failed", fields);
}

std::string MVCLIJSONString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
                    out += buffer;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

void MVCLIBlockSignals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

MVCLIEngine *MVCLIEngineCreate(const MVCLIOptions &options, const MVCLIEngineConfig &config, std::string *error) {
    if (!options.configDir.empty()) {
        if (mkdir(options.configDir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "--config-dir " + options.configDir + " cannot be made: " + std::strerror(errno);
            return nullptr;
        }
        setenv("MIRROVANE_CONFIG_DIR", options.configDir.c_str(), 1);
    }
    g_engineLog = options.verbosity > 0;
    TWLogEnableCallbackOutput(LogToStandardError, nullptr);
    // By default mvcli's own warnings and errors; -v adds the engine's log
    // from Info up, -vv everything it logs.
    TWLogStart(options.verbosity <= 0 ? kTWLogLevelWarning
               : options.verbosity == 1 ? kTWLogLevelInfo
                                        : kTWLogLevelTrace);

    auto *e = new MVCLIEngine;
    e->json = options.json;
    AirPlayPairingSharedStorage();
    TWH264X264EncoderRegister();
    TWH264FFmpegDecoderRegister();
    e->headerSettings = MVOHTTPHeaderSettingsCreate();

    MVCaptureMethod *video = nullptr;
    if (!config.preferTestPattern && HasDisplay()) {
        e->x11 = MVVideoX11CaptureCreate(nullptr);
        if (e->x11) {
            video = MVVideoX11CaptureGetCaptureMethod(e->x11);
            e->input = MVX11InputCaptureCreate(nullptr);
            if (e->input) MVX11InputCaptureSetVideoCapture(e->input, e->x11);
        } else {
            TW_LOGW(kOwnTag, "The X display %s does not answer: sending the test pattern", std::getenv("DISPLAY"));
        }
    }
    if (!video) {
        e->pattern = TWTestPatternCaptureMethodCreate(config.patternWidth, config.patternHeight,
                                                      kTWTestPatternMovingCircles, kTWTestPatternBorderLine);
        video = e->pattern;
    }
    MVAudioCaptureMethod *audio = nullptr;
    if (config.wantsAudio) {
        // The desktop program's driver check: the loopback sink is made when
        // missing, and taken away again at the end.
        e->drivers = MVDriverHelperCheckDriversAtStartup();
        e->sinkModule = e->drivers.audio == kMVDriverStartupAudioMade ? e->drivers.audioModule : UINT32_MAX;
        e->pulse = MVAudioCapturePulseCreate();
        if (e->pulse && MVAudioCapturePulseIsOk(e->pulse)) audio = MVAudioCapturePulseGetCaptureMethod(e->pulse);
        if (e->pulse) MVAudioCapturePulseSetServerCallback(e->pulse, SoundServerChanged, e);
    }
    MVConnectionControllerSetRemoteStartsWithStoredValue(false);
    e->controller = MVConnectionControllerCreate(video, -1, audio, e->headerSettings);
    if (!e->controller) {
        *error = "the engine did not start";
        MVCLIEngineDestroy(e);
        return nullptr;
    }
    if (e->input) MVConnectionControllerSetInputCapture(e->controller, MVX11InputCaptureGetCapture(e->input));
    // Remote control only where the command serves it, whatever is stored.
    if (config.remote) _MVConnectionControllerSetRemoteEnabled(e->controller, true, false);
    MVConnectionControllerSetCallbacks(e->controller, DidConnect, DidDisconnect, nullptr, WantsPassword, nullptr,
                                       DisplayError, ListChanged, nullptr, nullptr, nullptr, nullptr, nullptr, e);
    e->ticker = std::thread(Tick, e);
    e->signals = std::thread(WatchSignals, e);
    return e;
}

void MVCLIEngineSetHandlers(MVCLIEngine *e, MVCLIEngineHandlers handlers) { e->handlers = std::move(handlers); }

int MVCLIEngineRun(MVCLIEngine *e) {
    // A command may run the queue more than once (a wait for discovery, then
    // the stream): the end of the last run must not drop this one's work.
    e->exitCode = kMVCLIExitOK;
    e->closing = false;
    if (e->interruptSeen && !e->interruptHandled) PostInterrupt(e);
    TWMainQueueRun();
    // What was posted meanwhile runs now and finds the engine closing.
    e->closing = true;
    TWMainQueueDrain();
    return e->exitCode;
}

void MVCLIEngineReopen(MVCLIEngine *e) { e->closing = false; }

void MVCLIEngineFinish(MVCLIEngine *e, int exitCode) {
    if (e->closing.exchange(true)) return;
    e->exitCode = exitCode;
    TWMainQueueStop();
}

void MVCLIEngineDestroy(MVCLIEngine *e) {
    if (!e) return;
    e->closing = true;
    {
        std::lock_guard<std::mutex> hold(e->threadLock);
        e->threadsStop = true;
    }
    e->threadWake.notify_all();
    if (e->ticker.joinable()) e->ticker.join();
    if (e->signals.joinable()) e->signals.join();
    if (e->controller) {
        MVConnectionControllerApplicationWillClose(e->controller);
        MVConnectionControllerDestroy(e->controller);
    }
    TWMainQueueDrain();
    if (e->pulse) {
        MVAudioCapturePulseSelectDefaultDevice(e->pulse);
        MVAudioCapturePulseDestroy(e->pulse);
    }
    {
        std::lock_guard<std::mutex> hold(e->driversLock);
        MVDriverHelperUndoStartupCheck(&e->drivers);
    }
    if (e->input) MVX11InputCaptureDestroy(e->input);
    if (e->x11) MVVideoX11CaptureDestroy(e->x11);
    if (e->pattern) TWTestPatternCaptureMethodDestroy(e->pattern);
    if (e->headerSettings) MVOHTTPHeaderSettingsDestroy(e->headerSettings);
    if (e->pidFileClaimed) unlink(MVCLIPidFilePath().c_str());
    delete e;
}

MVConnectionController *MVCLIEngineGetController(MVCLIEngine *e) { return e->controller; }
MVOHTTPHeaderSettings *MVCLIEngineGetHeaderSettings(MVCLIEngine *e) { return e->headerSettings; }
MVVideoX11Capture *MVCLIEngineGetX11Capture(MVCLIEngine *e) { return e->x11; }
MVAudioCapturePulse *MVCLIEngineGetPulse(MVCLIEngine *e) { return e->pulse; }
bool MVCLIEngineIsJSON(MVCLIEngine *e) { return e->json; }

bool MVCLIEngineWasInterrupted(MVCLIEngine *e) { return e && e->interruptSeen.load(); }

double MVCLIEngineElapsed(MVCLIEngine *e) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - e->started).count();
}

std::string MVCLIPidFilePath(void) {
    const char *dir = TWKVStoreGetDirectory();
    return std::string(dir ? dir : ".") + "/mvcli.pid";
}

void MVCLIEngineClaimPidFile(MVCLIEngine *e) {
    std::string path = MVCLIPidFilePath();
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) e->pidFileClaimed = true;
}
