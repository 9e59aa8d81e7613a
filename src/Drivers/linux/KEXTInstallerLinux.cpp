// The driver installer on Linux: the loopback driver is a PulseAudio module
// loaded into the user's sound server; kernel extensions do not exist.
//
// The sink is loaded now, and kept for the sound server's next starts (a
// restart, a new login) by a drop-in in the user's own configuration, one for
// each server the user may run:
//   - PulseAudio: a marked block at the end of the user's default.pa
//     (~/.pulse/default.pa when that exists, else ~/.config/pulse/default.pa;
//     a new file first includes the system's /etc/pulse/default.pa);
//   - PipeWire: ${XDG_CONFIG_HOME:-~/.config}/pipewire/pipewire-pulse.conf.d/
//     mirrovane-loopback.conf.
// Removing the driver takes both out again (and a default.pa that holds
// nothing else of the user's). Nothing outside the user's home is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Drivers/KEXTInstaller.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/linux/MVPulseClient.h"
#include "twfoundation/compatibility/TWVersionHelper.h"
#include "twfoundation/logger/TWLog.h"

const char *const kMVLoopbackAudioDriverVersion = "1.0";

namespace {

const char *kTag = "KEXTINSTALL";
const char *kModule = "module-null-sink";

bool IsLoopbackDriver(const char *name)
{
    return name != nullptr && std::strcmp(name, kMVLoopbackAudioDriverName) == 0;
}

// The mark of the sinks this process loads for its session: a sound server
// that restarts numbers its modules afresh, so only the mark tells, in
// whichever server runs, that a sink is the one this process made.
const std::string &SessionMark()
{
    static const std::string mark = [] {
        std::random_device device;
        char text[40];
        std::snprintf(text, sizeof(text), "%d-%08x%08x", int(getpid()), unsigned(device()), unsigned(device()));
        return std::string(text);
    }();
    return mark;
}

// The module's arguments; a sink for this session only carries the mark.
std::string ModuleArguments(bool forSession = false)
{
    return std::string("sink_name=") + kMVAudioCapturePulseLoopbackName +
           " sink_properties='device.description=" + kMVAudioCapturePulseLoopbackName +
           " mirrovane.driver.version=" + kMVLoopbackAudioDriverVersion +
           (forSession ? " mirrovane.session=" + SessionMark() : std::string()) +
           "' format=float32le rate=44100 channels=2";
}

// The modules that provide our sink; `marked` (when given) gets those of them
// whose sink this process made for its session.
bool OurModules(MVPulseClient *client, std::vector<uint32_t> *modules, std::string *version,
                std::vector<uint32_t> *marked = nullptr)
{
    MVPulseSnapshot snapshot;
    std::vector<MVPulseModule> loaded;
    if (!client->GetSnapshot(&snapshot) || !client->GetModules(&loaded)) return false;
    modules->clear();
    if (marked != nullptr) marked->clear();
    for (const auto &sink : snapshot.sinks) {
        if (sink.name != kMVAudioCapturePulseLoopbackName) continue;
        for (const auto &module : loaded) {
            if (module.index == sink.ownerModule && module.name == kModule) {
                modules->push_back(module.index);
                if (version != nullptr) *version = sink.driverVersion;
                if (marked != nullptr && sink.sessionMark == SessionMark()) marked->push_back(module.index);
            }
        }
    }
    return true;
}

// Unloads our modules and waits until the server has let them go: it
// acknowledges an unload before it runs it, so the sink may still be there
// (and its name taken) right after the answer. False when one is still
// loaded after a few seconds.
bool UnloadAndWait(MVPulseClient *client, const std::vector<uint32_t> &modules)
{
    for (uint32_t module : modules)
        client->UnloadModule(module);
    std::vector<uint32_t> left;
    for (int attempt = 0; attempt < 150; attempt++) {
        if (!OurModules(client, &left, nullptr)) return false;
        if (left.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Loads our sink (for this session only: marked); the module that provides
// it, or PA_INVALID_INDEX (and, in `why`, what the server said). The server's
// sinks are trusted, not the answer to the request.
uint32_t LoadSink(MVPulseClient *client, bool forSession, std::string *why = nullptr)
{
    uint32_t index = client->LoadModule(kModule, ModuleArguments(forSession));
    std::vector<uint32_t> modules;
    std::string version;
    if (index == PA_INVALID_INDEX) {
        if (why != nullptr) {
            MVPulseLock lock(client->loop());
            *why = std::string("the sound server refused to load ") + kModule + ": " +
                   pa_strerror(pa_context_errno(client->context()));
        }
        return PA_INVALID_INDEX;
    }
    if (!OurModules(client, &modules, &version) ||
        std::find(modules.begin(), modules.end(), index) == modules.end() ||
        version != kMVLoopbackAudioDriverVersion) {
        // Loaded but not as our sink (its name taken, say): it goes again.
        client->UnloadModule(index);
        if (why != nullptr)
            *why = std::string("the sound server did not make the sink ") + kMVAudioCapturePulseLoopbackName;
        return PA_INVALID_INDEX;
    }
    return index;
}

// ---- The drop-ins that keep the sink across server starts ----

const char *kBlockBegin = "### Mirrovane loopback audio device, kept by Mirrovane (begin)";
const char *kBlockEnd = "### Mirrovane loopback audio device (end)";
const char *kCreatedHeader = "### Made by Mirrovane for its loopback audio device: the system's script first.\n"
                             ".include /etc/pulse/default.pa\n";

std::string HomeFolder()
{
    const char *home = std::getenv("HOME");
    return home != nullptr && *home == '/' ? std::string(home) : std::string();
}

std::string PulseScriptPath(const std::string &home)
{
    struct stat info {};
    std::string legacy = home + "/.pulse/default.pa";
    if (stat(legacy.c_str(), &info) == 0) return legacy;
    return home + "/.config/pulse/default.pa";
}

std::string PipeWireDropInPath(const std::string &home)
{
    const char *config = std::getenv("XDG_CONFIG_HOME");
    std::string base = config != nullptr && *config == '/' ? std::string(config) : home + "/.config";
    return base + "/pipewire/pipewire-pulse.conf.d/mirrovane-loopback.conf";
}

bool MakeFolders(const std::string &file)
{
    for (size_t at = 1; (at = file.find('/', at)) != std::string::npos; at++) {
        std::string folder = file.substr(0, at);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool ReadFile(const std::string &path, std::string *text, bool *exists)
{
    std::ifstream in(path, std::ios::binary);
    *exists = in.is_open();
    if (!in.is_open()) return errno == ENOENT;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// Replaces the file at once (temporary file, flushed, renamed over it).
bool WriteFile(const std::string &path, const std::string &text)
{
    if (!MakeFolders(path)) return false;
    std::string temporary = path + ".mirrovane-XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

// The script without our block.
std::string WithoutBlock(const std::string &text)
{
    size_t begin = text.find(kBlockBegin);
    if (begin == std::string::npos) return text;
    size_t end = text.find(kBlockEnd, begin);
    end = end == std::string::npos ? text.size() : end + std::strlen(kBlockEnd);
    if (end < text.size() && text[end] == '\n') end++;
    return text.substr(0, begin) + text.substr(end);
}

bool KeepSinkAcrossStarts(const char *name)
{
    std::string home = HomeFolder();
    if (home.empty()) {
        TW_LOGE(kTag, "Failed to install %s: %s", name, "no home folder to keep the loopback sink in");
        return false;
    }
    std::string script = PulseScriptPath(home), text;
    bool exists = false;
    if (!ReadFile(script, &text, &exists)) return false;
    text = exists ? WithoutBlock(text) : std::string(kCreatedHeader);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(kBlockBegin) + "\n.nofail\nload-module " + kModule + " " + ModuleArguments() +
            "\n.fail\n" + kBlockEnd + "\n";
    bool ok = WriteFile(script, text);
    std::string dropIn = "# Mirrovane loopback audio device, kept by Mirrovane\n"
                         "pulse.cmd = [\n"
                         "    { cmd = \"load-module\" args = \"" +
                         std::string(kModule) + " " + ModuleArguments() +
                         "\" flags = [ \"nofail\" ] }\n"
                         "]\n";
    ok = WriteFile(PipeWireDropInPath(home), dropIn) && ok;
    if (!ok) TW_LOGE(kTag, "Failed to install %s: %s", name, "the sound server configuration cannot be written");
    return ok;
}

bool ForgetSinkAcrossStarts()
{
    std::string home = HomeFolder();
    if (home.empty()) return true;
    bool ok = true;
    std::string script = PulseScriptPath(home), text;
    bool exists = false;
    if (ReadFile(script, &text, &exists) && exists && text.find(kBlockBegin) != std::string::npos) {
        std::string rest = WithoutBlock(text);
        ok = rest == kCreatedHeader || rest.empty() ? unlink(script.c_str()) == 0 : WriteFile(script, rest);
    }
    std::string dropIn = PipeWireDropInPath(home);
    if (unlink(dropIn.c_str()) != 0 && errno != ENOENT) ok = false;
    return ok;
}

std::unique_ptr<MVPulseClient> Connect(const std::atomic<bool> *cancel = nullptr)
{
    return MVPulseClient::Connect("Mirrovane driver installer", "Driver Install", 20000, cancel);
}

} // namespace

bool KEXTInstallerGetInstalledDriver(const char *name, bool *installed, char *version, size_t versionSize)
{
    if (installed != nullptr) *installed = false;
    if (version != nullptr && versionSize > 0) version[0] = '\0';
    if (!IsLoopbackDriver(name)) return true;
    auto client = Connect();
    std::vector<uint32_t> modules;
    std::string found;
    if (!client || !OurModules(client.get(), &modules, &found)) return false;
    if (installed != nullptr) *installed = !modules.empty();
    if (version != nullptr && versionSize > 0) {
        std::strncpy(version, found.c_str(), versionSize - 1);
        version[versionSize - 1] = '\0';
    }
    return true;
}

bool KEXTInstallerInstallDriverWithName(const char *name, const char *sourcePath, const char *destinationPath)
{
    if (!IsLoopbackDriver(name)) {
        TW_LOGE(kTag, "attempting to install driver %s but can't be found in the bundle.",
                name != nullptr ? name : "");
        return false;
    }
    if (sourcePath != nullptr && destinationPath != nullptr &&
        std::strcmp(sourcePath, destinationPath) == 0) {
        TW_LOGE(kTag, "Failed to install %s: the driver would be installed onto itself", name);
        return false;
    }
    auto client = Connect();
    std::vector<uint32_t> modules;
    if (!client || !OurModules(client.get(), &modules, nullptr)) {
        TW_LOGE(kTag, "Failed to install %s: %s", name, "no sound server");
        return false;
    }
    // An older copy goes first, as the new one takes its sink name.
    if (!modules.empty() && !UnloadAndWait(client.get(), modules)) {
        TW_LOGE(kTag, "Failed to install %s: %s", name, "the older loopback sink is still loaded");
        return false;
    }
    uint32_t index = LoadSink(client.get(), false);
    if (index == PA_INVALID_INDEX) {
        TW_LOGE(kTag, "Failed to install %s: %s", name, "the sound server did not load the loopback sink");
        return false;
    }
    TW_LOGI(kTag, "Installed %s %s as module %u", name, kMVLoopbackAudioDriverVersion, index);
    // Loaded for now either way; a failure to keep it is logged.
    KeepSinkAcrossStarts(name);
    return true;
}

bool KEXTInstallerRemoveDriverWithName(const char *name, const char *)
{
    if (!IsLoopbackDriver(name)) return false;
    // Also when the sink is not loaded now: it must not come back.
    bool forgotten = ForgetSinkAcrossStarts();
    auto client = Connect();
    std::vector<uint32_t> modules;
    if (!client || !OurModules(client.get(), &modules, nullptr) || modules.empty()) return false;
    if (!forgotten) TW_LOGE(kTag, "Failed to install %s: %s", name, "the sound server configuration still loads it");
    if (!UnloadAndWait(client.get(), modules)) {
        TW_LOGE(kTag, "Failed to install %s: %s", name, "the loopback sink is still loaded");
        return false;
    }
    return true;
}

int32_t KEXTInstallerLoadDriverForSession(const char *name, uint32_t *module, const std::atomic<bool> *cancel,
                                          std::string *why)
{
    if (module != nullptr) *module = PA_INVALID_INDEX;
    if (!IsLoopbackDriver(name)) {
        if (why != nullptr) *why = "no such driver";
        return kKEXTInstallerLoadFailed;
    }
    auto client = Connect(cancel);
    std::vector<uint32_t> modules, ours;
    if (!client || !OurModules(client.get(), &modules, nullptr, &ours)) {
        if (why != nullptr) *why = "the sound server does not answer";
        return kKEXTInstallerLoadNoServer;
    }
    if (!ours.empty()) {
        if (module != nullptr) *module = ours.front();
        return kKEXTInstallerLoadOurs;
    }
    if (!modules.empty()) return kKEXTInstallerLoadPresent;
    std::string reason;
    uint32_t index = LoadSink(client.get(), true, &reason);
    if (index == PA_INVALID_INDEX) {
        TW_LOGE(kTag, "Failed to load %s: %s", name, reason.c_str());
        if (why != nullptr) *why = reason;
        return kKEXTInstallerLoadFailed;
    }
    TW_LOGI(kTag, "Loaded %s %s as module %u for this session", name, kMVLoopbackAudioDriverVersion, index);
    if (module != nullptr) *module = index;
    return kKEXTInstallerLoadMade;
}

bool KEXTInstallerUnloadDriverForSession(const char *name, uint32_t module)
{
    if (!IsLoopbackDriver(name) || module == PA_INVALID_INDEX) return false;
    auto client = Connect();
    std::vector<uint32_t> modules, ours;
    if (!client || !OurModules(client.get(), &modules, nullptr, &ours)) return false;
    // Only the module we made, and only while it still provides our sink: a
    // server that restarted may have loaded its own under that number.
    if (std::find(ours.begin(), ours.end(), module) == ours.end()) return true;
    if (!UnloadAndWait(client.get(), {module})) {
        TW_LOGE(kTag, "Failed to unload %s: %s", name, "the loopback sink is still loaded");
        return false;
    }
    TW_LOGI(kTag, "Unloaded %s (module %u)", name, module);
    return true;
}

bool KEXTInstallerInstallKEXTWithName(const char *name, bool, bool, const char *)
{
    TW_LOGE(kTag, "Failed to install %s: %s", name != nullptr ? name : "",
            "kernel extensions do not exist here");
    return false;
}

bool KEXTInstallerRemoveKEXTWithName(const char *, bool, const char *)
{
    return true;
}

bool KEXTInstallerLoadKextWithIdentifier(const char *)
{
    return false;
}

bool KEXTInstallerDoesKEXTExist(const char *)
{
    return false;
}

char *KEXTInstallerKextPath(const char *)
{
    return nullptr;
}

bool KEXTInstallerKextShouldUseLegacy(void)
{
    return false;
}

bool KEXTInstallerIsYosemiteOrHigher(void)
{
    return TWVersionHelperIsYosemiteOrHigher();
}

bool KEXTInstallerCheckKEXTUpdateForDriver(const char *)
{
    return false;
}
