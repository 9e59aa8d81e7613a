// What the driver helper finds on Linux: the loopback driver is the
// "Mirrovane" PulseAudio null sink; the extended desktop needs no driver.
#include "Drivers/KEXTInstaller.h"
#include "Drivers/MVDriverHelper.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/linux/MVPulseClient.h"
#include "twfoundation/logger/TWLog.h"

namespace {
const char *kTag = "DRIVERHELP";
}

bool MVDriverHelperIsExtendedDisplayDriverRisky(void)
{
    return false;
}

bool MVDriverHelperSystemShouldUseLegacyDriverPath(void)
{
    return KEXTInstallerKextShouldUseLegacy();
}

bool MVDriverHelperAudioUserDriverExistsInSystem(void)
{
    bool installed = false;
    return KEXTInstallerGetInstalledDriver(kMVLoopbackAudioDriverName, &installed, nullptr, 0) && installed;
}

bool MVDriverHelperAudioDriverExistsInSystem(void)
{
    return KEXTInstallerDoesKEXTExist(kMVLoopbackAudioKernelDriverName);
}

// The extended desktop is a RandR virtual monitor: the system's own virtual
// displays stand in for the framebuffer driver.
bool MVDriverHelperIsCGVirtualDisplayAvailable(void)
{
    return true;
}

bool MVDriverHelperExtendedDisplayDriverExistsInSystem(void)
{
    return MVDriverHelperIsCGVirtualDisplayAvailable() ||
           KEXTInstallerDoesKEXTExist(kMVFramebufferDriverName);
}

bool MVDriverHelperIsAudioDriverRunning(void)
{
    auto client = MVPulseClient::Connect("Mirrovane driver helper", "Driver Helper");
    MVPulseSnapshot snapshot;
    if (!client || !client->GetSnapshot(&snapshot)) return false;
    for (const auto &sink : snapshot.sinks) {
        for (const std::string *text : {&sink.name, &sink.description}) {
            if (*text == "Tarnwick Audio" || *text == kMVAudioCapturePulseLoopbackName) return true;
        }
    }
    return false;
}

bool MVDriverHelperIsExtendedDisplayDriverRunning(void)
{
    return MVDriverHelperIsCGVirtualDisplayAvailable();
}

bool MVDriverHelperDoesExtendedDriverNeedApproved(void)
{
    return false;
}

bool MVDriverHelperHasExtendedDisplayDriverApprovalExpired(void)
{
    return false;
}

bool MVDriverHelperIsAudioUserDriverUpdateNeeded(void)
{
    bool installed = false;
    char version[64];
    if (!KEXTInstallerGetInstalledDriver(kMVLoopbackAudioDriverName, &installed, version, sizeof(version))) {
        TW_LOGE(kTag, "Failed to get Tarnwick Audio Driver plist for version checking.");
        return false;
    }
    if (!installed) return false;
    if (version[0] == '\0') {
        TW_LOGE(kTag, "Failed to get Tarnwick Audio Driver bundle version for version checking.");
        return false;
    }
    bool update = MVDriverHelperIsVersionUpdate(version, kMVLoopbackAudioDriverVersion);
    TW_LOGD(kTag, "Installed Audio Driver: %s vs %s, Needs Update: %s", version,
            kMVLoopbackAudioDriverVersion, update ? "true" : "false");
    return update;
}

bool MVDriverHelperIsAudioDriverUpdateNeeded(void)
{
    return false;
}

bool MVDriverHelperIsExtendedDriverUpdateNeeded(void)
{
    return KEXTInstallerCheckKEXTUpdateForDriver(kMVFramebufferDriverName);
}
