// Helpers of the connection controller's tests: a private configuration
// folder, a controller on the test pattern, and small receiver records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h264/linux/TWH264X264Encoder.h"
#include "mirrovane-common/MVConnectionController.h"
#include "test-env/threads.h"
#include "testpattern/TWTestPatternCaptureMethod.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace ctrl_test {

// Polls the condition every 20 ms until it holds or the limit passes.
inline bool WaitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Whether something accepts TCP connections on the loopback port.
inline bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

inline TWString *Str(const std::string &s) { return TWStringWithCString(s.c_str(), uint32_t(s.size())); }

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline unsigned Mode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

// The files under dir that hold the text (grep -r), one a line.
inline std::string GrepFolder(const std::string &dir, const std::string &text) {
    std::string command = "grep -rlF -- '" + text + "' '" + dir + "' 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return "grep failed";
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p)) out += buffer;
    pclose(p);
    return out;
}

using ::ThreadsNamed;

// MIRROVANE_CONFIG_DIR pointing at a new empty folder for the object's life.
struct ConfigDir {
    std::string path;
    std::optional<std::string> previous;  // the folder the test ran with before
    ConfigDir() {
        if (const char *old = getenv("MIRROVANE_CONFIG_DIR")) previous = old;
        char folder[] = "/tmp/mv-ctrl-XXXXXX";
        path = mkdtemp(folder);
        path += "/config";  // not there yet: the first start makes it
        setenv("MIRROVANE_CONFIG_DIR", path.c_str(), 1);
    }
    ~ConfigDir() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
        // Back to the folder from before, never to the user's own: a late
        // write by a thread still ending stays out of ~/.config.
        if (previous) setenv("MIRROVANE_CONFIG_DIR", previous->c_str(), 1);
        else unsetenv("MIRROVANE_CONFIG_DIR");
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    // The settings store's file (its name ends with the store's name).
    std::string settingsFile() const {
        for (auto &entry : std::filesystem::directory_iterator(path)) {
            std::string name = entry.path().filename().string();
            if (name.find(kMVConnectionControllerSettingsStoreName) != std::string::npos) return entry.path().string();
        }
        return "";
    }
};

// A controller on the test pattern (and an audio capture when given).
struct TestController {
    MVCaptureMethod *method = nullptr;
    MVOHTTPHeaderSettings *settings = MVOHTTPHeaderSettingsCreate();
    MVConnectionController *controller = nullptr;
    explicit TestController(MVAudioCaptureMethod *audio = nullptr) {
        if (std::getenv("MV_CTRL_LOG")) {
            TWLogStart(kTWLogLevelVerbose);
            TWLogEnableConsoleOutput();
        }
        TWH264X264EncoderRegister();
        method = TWTestPatternCaptureMethodCreate(320, 240, kTWTestPatternMovingCircles, kTWTestPatternBorderLine);
        controller = MVConnectionControllerCreate(method, -1, audio, settings);
    }
    ~TestController() {
        MVConnectionControllerDestroy(controller);
        TWTestPatternCaptureMethodDestroy(method);
        MVOHTTPHeaderSettingsDestroy(settings);
    }
    operator MVConnectionController *() const { return controller; }
};

// A receiver added by address or code.
inline MVDevice *TypedDevice(const std::string &name, const std::string &address, bool previouslyConnected) {
    MVDevice *d = MVDeviceCreate();
    d->deviceType = kMVDeviceTypeTyped;
    d->supportedProtocols = kMVDeviceProtocolAirPlayAudio;
    d->previouslyConnected = previouslyConnected;
    TWString *n = Str(name), *a = Str(address);
    MVDeviceSetName(d, n);
    MVDeviceSetAddress(d, a);
    TWStringRelease(n);
    TWStringRelease(a);
    return d;
}

inline std::vector<std::string> Names(TWList *list) {
    std::vector<std::string> out;
    for (TWList *node = list; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        out.push_back(d->name ? TWStringCString(d->name) : "");
    }
    return out;
}

// The listed receiver of that name (a copy, +1), or NULL.
inline MVDevice *Listed(MVConnectionController *c, const std::string &name) {
    TWList *list = MVConnectionControllerGetDevices(c);
    MVDevice *found = nullptr;
    for (TWList *node = list; node && !found; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if (d->name && name == TWStringCString(d->name)) found = MVDeviceRetain(d);
    }
    MVConnectionControllerReleaseDeviceList(list);
    return found;
}

}  // namespace ctrl_test
