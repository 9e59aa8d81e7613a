// The driver installer on Linux: the loopback driver is a PulseAudio module
// loaded into the user's sound server; kernel extensions do not exist.
#include <cstring>
#include <string>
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

std::string ModuleArguments()
{
    return std::string("sink_name=") + kMVAudioCapturePulseLoopbackName +
           " sink_properties='device.description=" + kMVAudioCapturePulseLoopbackName +
           " mirrovane.driver.version=" + kMVLoopbackAudioDriverVersion +
           "' format=float32le rate=44100 channels=2";
}

// The modules that provide our sink.
bool OurModules(MVPulseClient *client, std::vector<uint32_t> *modules, std::string *version)
{
    MVPulseSnapshot snapshot;
    std::vector<MVPulseModule> loaded;
    if (!client->GetSnapshot(&snapshot) || !client->GetModules(&loaded)) return false;
    modules->clear();
    for (const auto &sink : snapshot.sinks) {
        if (sink.name != kMVAudioCapturePulseLoopbackName) continue;
        for (const auto &module : loaded) {
            if (module.index == sink.ownerModule && module.name == kModule) {
                modules->push_back(module.index);
                if (version != nullptr) *version = sink.driverVersion;
            }
        }
    }
    return true;
}

std::unique_ptr<MVPulseClient> Connect()
{
    return MVPulseClient::Connect("Mirrovane driver installer", "Driver Install");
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
    for (uint32_t module : modules)
        client->UnloadModule(module);
    uint32_t index = client->LoadModule(kModule, ModuleArguments());
    // Trust the server's sinks, not the answer to the request.
    std::string version;
    if (index == PA_INVALID_INDEX || !OurModules(client.get(), &modules, &version) || modules.empty() ||
        version != kMVLoopbackAudioDriverVersion) {
        TW_LOGE(kTag, "Failed to install %s: %s", name, "the sound server did not load the loopback sink");
        return false;
    }
    TW_LOGI(kTag, "Installed %s %s as module %u", name, version.c_str(), index);
    return true;
}

bool KEXTInstallerRemoveDriverWithName(const char *name, const char *)
{
    if (!IsLoopbackDriver(name)) return false;
    auto client = Connect();
    std::vector<uint32_t> modules;
    if (!client || !OurModules(client.get(), &modules, nullptr) || modules.empty()) return false;
    for (uint32_t module : modules)
        client->UnloadModule(module);
    if (!OurModules(client.get(), &modules, nullptr) || !modules.empty()) {
        TW_LOGE(kTag, "Failed to install %s: %s", name, "the loopback sink is still loaded");
        return false;
    }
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
