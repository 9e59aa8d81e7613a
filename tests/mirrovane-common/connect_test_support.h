// Helpers of the connect logic's tests: the application's side of the
// callbacks as lines, receiver records, shairport-sync as a peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "capture/pulse_test_server.h"
#include "controller_test_support.h"
#include "hub_test_support.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVNetworkClientInternal.h"
#include "test-env/shairport.h"
#include "test-env/tone_frequency.h"

namespace connect_test {

using ctrl_test::Listening;
using ctrl_test::Str;
using hub_test::WaitUntil;
using namespace std::chrono_literals;

// Every callback of the application as one line: "connect NAME",
// "disconnect NAME TYPE", "error TYPE MESSAGE".
struct App {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(s);
    }
    size_t count(const std::string &prefix) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (auto &l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::string text() {
        std::lock_guard<std::mutex> hold(lock);
        std::string out;
        for (auto &l : lines) out += l + "\n";
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        lines.clear();
    }
    static App *Of(void *c) { return static_cast<App *>(c); }
    static std::string Name(MVDevice *d) { return d && d->name ? TWStringCString(d->name) : "?"; }
    static void connect(MVConnectionController *, MVDevice *d, void *c) { Of(c)->add("connect " + Name(d)); }
    static void disconnect(MVConnectionController *, MVDevice *d, int32_t error, void *c) {
        Of(c)->add("disconnect " + Name(d) + " " + std::to_string(error));
    }
    static void error(MVConnectionController *, TWString *message, int32_t type, MVDevice *, void *c) {
        Of(c)->add("error " + std::to_string(type) + " " + TWStringCString(message));
    }
    void install(MVConnectionController *controller) {
        MVConnectionControllerSetCallbacks(controller, connect, disconnect, nullptr, nullptr, nullptr, error,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, this);
    }
};

inline MVDevice *Receiver(const std::string &name, const std::string &address, int32_t deviceType,
                          uint32_t protocols, int32_t audioPort, int32_t mirroringPort = 0, double version = 220.0) {
    MVDevice *d = MVDeviceCreate();
    d->deviceType = deviceType;
    d->supportedProtocols = protocols;
    d->audioPort = audioPort;
    d->mirroringPort = mirroringPort;
    d->mediaPort = mirroringPort;
    d->sourceVersion = version;
    d->audioModes = kMVDeviceAudioModeALAC;
    TWString *n = Str(name), *a = Str(address);
    MVDeviceSetName(d, n);
    MVDeviceSetAddress(d, a);
    TWStringRelease(n);
    TWStringRelease(a);
    return d;
}

// The controller's state bytes of a record, read under its lock.
struct State {
    int32_t error;
    bool active, listed, audio, mirroring;
};
inline State StateOf(MVConnectionController *c, MVDevice *d) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    return {d->hasError, d->isActive, TWListGetMatchingDevice(c->active, d) != nullptr, d->audioConnected,
            d->mirroringConnected};
}

inline size_t FileSize(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// shairport-sync on the port, writing the PCM it plays to `pcm` and its
// verbose log (RTSP requests included) to dir/shairport.log.
// Each log line starts with the seconds since shairport-sync started.
// With a password, it asks every sender for it. At verbosity 3 the log also
// says when a session lets go of the player ("Unlocking play lock.").
inline pid_t StartShairport(const std::string &dir, const std::string &pcm, int port, const std::string &password = "",
                            int udpPortBase = 6310, int verbosity = 2) {
    ShairportOptions o;
    o.dir = dir;
    o.port = port;
    o.udpPortBase = udpPortBase;
    o.name = "MV Connect Test";
    o.extraConfig =
        "diagnostics = { log_show_time_since_startup = \"yes\"; log_show_time_since_last_message = \"no\"; };\n";
    o.stdoutPath = pcm;
    o.flags = {"-u", "-" + std::string(size_t(verbosity), 'v')};
    if (!password.empty()) o.arguments = {"--password=" + password};
    return StartShairportSync(o);
}

inline void Kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline size_t Occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

const char *const kLoopbackModule =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane format=float32le rate=44100 "
    "channels=2";

}  // namespace connect_test
