#include "Drivers/KEXTInstaller.h"

#include <string>

#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWVersionHelper.h"
#include "twfoundation/logger/TWLog.h"

const char *const kMVLoopbackAudioDriverName = "TarnwickLoopbackAudioDriver";
const char *const kMVLoopbackAudioKernelDriverName = "MirrovaneDriver";
const char *const kMVLoopbackAudioKernelDriverIdentifier = "com.tarnwick.driver.MirrovaneSpeakers";
const char *const kMVFramebufferDriverName = "MVExtFramebuffer";
const char *const kMVAudioDriverFolder = "/Library/Audio/Plug-Ins/HAL";

namespace {

const char *kTag = "KEXTINSTALL";

const char *BundleVersion(const TWDictionary *info)
{
    if (info == nullptr || TWObjectGetType(info) != kTWObjectTypeDictionary) return nullptr;
    TWObject *version = TWDictionaryObjectForCKey(info, "CFBundleVersion");
    if (version == nullptr || TWObjectGetType(version) != kTWObjectTypeString) return nullptr;
    return TWStringCString(version);
}

TWString *Describe(const TWDictionary *info)
{
    return info != nullptr ? TWObjectDescription(info) : nullptr;
}

} // namespace

bool KEXTInstallerIsPackagedVersionNewer(const TWDictionary *installedInfo, const TWDictionary *packagedInfo)
{
    const char *installed = BundleVersion(installedInfo);
    const char *packaged = BundleVersion(packagedInfo);
    if (installed == nullptr || packaged == nullptr) return false;
    return isVersionLessThanVersion(installed, packaged);
}

TWDictionary *KEXTInstallerInfoWithPath(const char *folder, const char *name)
{
    if (folder == nullptr || name == nullptr) return nullptr;
    std::string path = std::string(folder) + "/" + name + ".kext/Contents/Info.plist";
    TWString *text = TWStringWithContentsOfFile(path.c_str());
    if (text == nullptr) return nullptr;
    TWObject *info = TWPlistDecode(text);
    TWObjectRelease(text);
    if (info != nullptr && TWObjectGetType(info) != kTWObjectTypeDictionary) {
        TWObjectRelease(info);
        return nullptr;
    }
    return info;
}

bool KEXTInstallerCheckKEXTUpdateWithPacketPath(const char *packagedFolder, const char *installedFolder,
                                                const char *name, bool *installExists)
{
    TWDictionary *installed = KEXTInstallerInfoWithPath(installedFolder, name);
    TWDictionary *packaged = KEXTInstallerInfoWithPath(packagedFolder, name);
    TWString *installedText = Describe(installed);
    TWString *packagedText = Describe(packaged);
    TW_LOGI(kTag, "Installed Info for %s: %s", name != nullptr ? name : "",
            installedText != nullptr ? TWStringCString(installedText) : "(null)");
    TW_LOGI(kTag, "Package Info for %s: %s", name != nullptr ? name : "",
            packagedText != nullptr ? TWStringCString(packagedText) : "(null)");
    if (installExists != nullptr) *installExists = installed != nullptr;
    bool newer = KEXTInstallerIsPackagedVersionNewer(installed, packaged);
    TWObjectRelease(installedText);
    TWObjectRelease(packagedText);
    TWObjectRelease(installed);
    TWObjectRelease(packaged);
    return newer;
}
