#include "Drivers/MVDriverHelper.h"

#include <mutex>

#include "Drivers/KEXTInstaller.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/compatibility/TWVersionHelper.h"
#include "twfoundation/logger/TWLog.h"

const char *const kMVDriverHelperProductName = "Mirrovane 3";
const char *const kMVDriverHelperUsedWith = "AirPlay or Google Cast";

namespace {

const char *kTag = "DRIVERHELP";
const char *kDefaultsStore = "UserDefaults";
const char *kHasPromptedKey = "HasPromptedForDrivers";

std::mutex gMutex;
MVDriverHelperAlertHandler gHandler = nullptr;
void *gHandlerContext = nullptr;
std::string gSupportAddress = "Mirrovane support";

const char *P()
{
    return kMVDriverHelperProductName;
}

MVDriverAlert Alert(std::string title, std::string text, const char *first, const char *second)
{
    MVDriverAlert alert;
    alert.title = std::move(title);
    alert.text = std::move(text);
    alert.defaultButton = MVDriverHelperLocalizedString(first);
    alert.alternateButton = second != nullptr ? MVDriverHelperLocalizedString(second) : std::string();
    return alert;
}

std::string SupportSentence(const char *english)
{
    std::string address;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        address = gSupportAddress;
    }
    return MVDriverHelperLocalizedString(english, P()) + " " + address +
           MVDriverHelperLocalizedString(" for assistance.");
}

int32_t Show(const MVDriverAlert &alert)
{
    MVDriverHelperAlertHandler handler;
    void *context;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        handler = gHandler;
        context = gHandlerContext;
    }
    if (handler == nullptr) {
        TW_LOGI(kTag, "%s: %s", alert.title.c_str(), alert.text.c_str());
        return kMVDriverAlertDismissed;
    }
    return handler(&alert, context);
}

MVDriverFacts GatherFacts()
{
    MVDriverFacts facts{};
    facts.audioUserDriverInstalled = MVDriverHelperAudioUserDriverExistsInSystem();
    facts.audioKernelDriverInstalled = MVDriverHelperAudioDriverExistsInSystem();
    facts.displayDriverPresent = MVDriverHelperExtendedDisplayDriverExistsInSystem();
    facts.invalidExtendedDisplayOS = TWVersionHelperIsInvalidExtendedDisplayOSVersion();
#ifdef __linux__
    facts.userDriverSupported = true;
#else
    facts.userDriverSupported = KEXTInstallerIsYosemiteOrHigher();
#endif
    facts.hasPromptedForDrivers = MVDriverHelperHasPromptedForDrivers();
    return facts;
}

bool InstallAudioStep()
{
    return KEXTInstallerInstallDriverWithName(kMVLoopbackAudioDriverName, nullptr, kMVAudioDriverFolder);
}

} // namespace

void MVDriverHelperSetAlertHandler(MVDriverHelperAlertHandler handler, void *context)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gHandler = handler;
    gHandlerContext = context;
}

void MVDriverHelperSetSupportAddress(const char *address)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gSupportAddress = address != nullptr ? address : "";
}

std::string MVDriverHelperLocalizedString(const char *english, const char *first, const char *second)
{
    // English is the only table: the key is the text.
    std::string text = english != nullptr ? english : "";
    const char *arguments[2] = {first, second};
    size_t at = 0;
    for (const char *argument : arguments) {
        if (argument == nullptr) break;
        at = text.find("%@", at);
        if (at == std::string::npos) break;
        text.replace(at, 2, argument);
        at += std::char_traits<char>::length(argument);
    }
    return text;
}

// ---- Decisions ----

MVDriverInstallPlan MVDriverHelperPlanInstall(const MVDriverFacts *facts, bool force)
{
    MVDriverInstallPlan plan{};
    const bool u = facts->audioUserDriverInstalled, k = facts->audioKernelDriverInstalled;
    bool d = facts->displayDriverPresent;
    if (u && k && d) {
        plan.outcome = kMVDriverPlanDriversExist;
        return plan;
    }
    if (facts->hasPromptedForDrivers && !force) {
        plan.outcome = kMVDriverPlanAlreadyAsked;
        return plan;
    }
    if (!d) {
        if (!facts->invalidExtendedDisplayOS) {
            plan.offerDisplay = true;
            plan.offerAudio = !u && !k;
        } else {
            plan.showUnsupportedSystemAlert = true;
            d = true;
        }
    }
    if (!plan.offerDisplay) {
        if (u || k) {
            plan.outcome = kMVDriverPlanNothing;
            return plan;
        }
        plan.offerAudio = true;
    }
    const char *text;
    if (!plan.offerDisplay) {
        text = "%@ needs to install a driver to use %@ as a speaker. macOS will ask you for your system "
               "credentials. "
               "You may access the driver later from the menu bar if you decline. Would you like to install "
               "this "
               "driver now?";
    } else if (!plan.offerAudio) {
        text = "%@ needs to install a display driver to use %@ as an external monitor. macOS will ask you "
               "for your "
               "system credentials, and you will need to reboot after installation. Would you like to "
               "install this "
               "driver now?";
    } else {
        text = "%@ needs to install a display driver in order to use %@ as an external monitor or speaker. "
               "macOS will "
               "ask you for your system credentials, and you will need to reboot after installation. Would "
               "you like "
               "to install this driver now?";
    }
    plan.outcome = kMVDriverPlanAsk;
    plan.question = Alert(MVDriverHelperLocalizedString("%@® Driver Not Found", P()),
                          MVDriverHelperLocalizedString(text, P(), kMVDriverHelperUsedWith), "Yes", "No");
    // The audio step installs the user-space form where it is missing and
    // the system takes it; otherwise it has nothing to do.
    plan.installAudio = !u && facts->userDriverSupported;
    plan.installDisplay = plan.offerDisplay && !facts->displayDriverPresent;
    return plan;
}

MVDriverUpdatePlan MVDriverHelperPlanUpdate(bool audioKernelUpdate, bool displayUpdate, bool audioUserUpdate)
{
    MVDriverUpdatePlan plan{};
    const bool a = audioKernelUpdate, x = displayUpdate, h = audioUserUpdate;
    if (!a && !x && !h) return plan;
    const char *text;
    if (h && !x) {
        text = "%@ needs to update your audio driver, macOS will ask you for your system credentials. Would "
               "you like "
               "to install this driver update now?";
    } else if (a && !x) {
        text = "%@ needs to update your audio driver. macOS will ask you for your system credentials, and "
               "you will "
               "need to reboot after installation. Would you like to install this driver update now?";
    } else if (x && !a) {
        text =
            "%@ needs to update your extended desktop driver to resolve a potential issue when waking from "
            "sleep. "
            "macOS will ask you for your system credentials, and you will need to reboot after installation. "
            "Would you like to install this driver update now?";
    } else {
        text = "%@ needs to update your drivers. macOS will ask you for your system credentials, and you "
               "will need to "
               "reboot after installation. Would you like to install this driver update now?";
    }
    plan.ask = true;
    plan.question = Alert(MVDriverHelperLocalizedString("%@® Driver Update Available", P()),
                          MVDriverHelperLocalizedString(text, P()), "Update Now", "Update Later");
    plan.updateAudio = a || h;
    plan.updateDisplay = x;
    return plan;
}

bool MVDriverHelperIsVersionUpdate(const char *installed, const char *packaged)
{
    if (installed == nullptr || packaged == nullptr || installed[0] == '\0' || packaged[0] == '\0')
        return false;
    return isVersionGreaterThanVersion(packaged, installed);
}

MVDriverAlert MVDriverHelperInstallFailedAlert(void)
{
    return Alert(MVDriverHelperLocalizedString("%@® Driver Installation Failed", P()),
                 SupportSentence("The %@ driver was not able to be installed.  Please contact"), "OK",
                 nullptr);
}

MVDriverAlert MVDriverHelperAudioUpdateFailedAlert(void)
{
    return Alert(MVDriverHelperLocalizedString("%@® Audio Driver Installation Failed", P()),
                 SupportSentence("The %@ audio driver was not able to be installed.  Please contact"), "OK",
                 nullptr);
}

MVDriverAlert MVDriverHelperDisplayUpdateFailedAlert(void)
{
    return Alert(
        MVDriverHelperLocalizedString("%@® Extended Display Driver Installation Failed", P()),
        SupportSentence("The %@ extended display driver was not able to be installed.  Please contact"), "OK",
        nullptr);
}

MVDriverAlert MVDriverHelperUnsupportedSystemAlert(void)
{
    return Alert(
        MVDriverHelperLocalizedString("Unsupported MacOS Version"),
        MVDriverHelperLocalizedString(
            "%@® needs to install a display driver to use AirPlay or Google Cast as an external monitor. "
            "Your "
            "MacOS version has a known issue that can cause system instability when a second display driver "
            "is installed. %@ will continue to operate without this driver, but extended display mode will "
            "be unavailable. Please upgrade to MacOS 10.14.2 or higher to use the extended display feature",
            P(), P()),
        "Ok", nullptr);
}

MVDriverAlert MVDriverHelperApprovalAlert(void)
{
    return Alert(
        MVDriverHelperLocalizedString("The extended display driver must be approved before it can be used"),
        MVDriverHelperLocalizedString("macOS requires approval for all drivers. You must approve the driver "
                                      "in System Preferences before extended display features can be used"),
        "Open Preferences", "Cancel");
}

MVDriverAlert MVDriverHelperReinstallAlert(void)
{
    return Alert(
        MVDriverHelperLocalizedString("The extended display driver is corrupted and must be reinstalled"),
        MVDriverHelperLocalizedString("The extended display driver installation is corrupted. Please "
                                      "uninstall and reinstall the drivers from the application's settings "
                                      "screen."),
        "OK", nullptr);
}

MVDriverAlert MVDriverHelperRemoveAllAlert(void)
{
    return Alert(MVDriverHelperLocalizedString("Are you sure you want to uninstall %@® drivers?", P()), "",
                 "Cancel", "Ok");
}

MVDriverAlert MVDriverHelperRemoveAudioAlert(void)
{
    return Alert(MVDriverHelperLocalizedString("Are you sure you want to uninstall %@® Audio Driver?", P()),
                 "", "Cancel", "Ok");
}

MVDriverAlert MVDriverHelperRemoveDisplayAlert(void)
{
    return Alert(MVDriverHelperLocalizedString("Are you sure you want to uninstall %@® Display Driver?", P()),
                 "", "Cancel", "Ok");
}

// ---- Settings ----

bool MVDriverHelperHasPromptedForDrivers(void)
{
    TWKVStore *store = TWKVStoreWithName(kDefaultsStore);
    if (store == nullptr) return false;
    TWNumber *value = TWKVStoreNumberForCString(store, kHasPromptedKey);
    bool prompted = value != nullptr && TWNumberBoolValue(value);
    TWKVStoreDestroy(store);
    return prompted;
}

void MVDriverHelperSetHasPromptedForDrivers(bool prompted)
{
    TWKVStore *store = TWKVStoreWithName(kDefaultsStore);
    if (store == nullptr) return;
    TWNumber *value = TWNumberWithBoolValue(prompted ? 1 : 0);
    TWKVStoreSetNumberForCString(store, value, kHasPromptedKey);
    TWObjectRelease(value);
    TWKVStoreDestroy(store);
}

// ---- Actions ----

void MVDriverHelperLogDriverInfo(void)
{
    TW_LOGI(kTag, "%s Driver Info:", P());
    TW_LOGI(kTag, "Extended Display Driver Risky: %i", int(MVDriverHelperIsExtendedDisplayDriverRisky()));
    TW_LOGI(kTag, "Should Use Legacy Path: %i", int(MVDriverHelperSystemShouldUseLegacyDriverPath()));
    TW_LOGI(kTag, "Audio Driver Exists: %i", int(MVDriverHelperAudioDriverExistsInSystem()));
    TW_LOGI(kTag, "Audio User Driver Exists: %i", int(MVDriverHelperAudioUserDriverExistsInSystem()));
    TW_LOGI(kTag, "Extended Display Driver exists: %i",
            int(MVDriverHelperExtendedDisplayDriverExistsInSystem()));
    TW_LOGI(kTag, "Audio Driver Running: %i", int(MVDriverHelperIsAudioDriverRunning()));
    TW_LOGI(kTag, "Extended Display Driver Running: %i", int(MVDriverHelperIsExtendedDisplayDriverRunning()));
    TW_LOGI(kTag, "Invalid MacOS Version for ext display driver %i",
            int(TWVersionHelperIsInvalidExtendedDisplayOSVersion()));
}

void MVDriverHelperPromptExtendedDriver(void)
{
    if (Show(MVDriverHelperApprovalAlert()) == kMVDriverAlertDefault) {
        // No system asks for driver approval here: nothing to open.
        TW_LOGE(kTag, "Failed to run prefs script: %s", "no driver approval settings on this system");
    }
}

void MVDriverHelperPromptReinstallExtendedDriver(void)
{
    Show(MVDriverHelperReinstallAlert());
}

void MVDriverHelperPromptForInvalidMacOSVersion(void)
{
    Show(MVDriverHelperUnsupportedSystemAlert());
}

void MVDriverHelperInstallDriversIfNeeded(bool force)
{
    MVDriverFacts facts = GatherFacts();
    MVDriverInstallPlan plan = MVDriverHelperPlanInstall(&facts, force);
    if (plan.outcome == kMVDriverPlanDriversExist) TW_LOGD(kTag, "Drivers Exist");
    if (plan.outcome == kMVDriverPlanAlreadyAsked) {
        TW_LOGD(kTag, "Not missing prompting for drivers since we have already asked");
    }
    if (plan.showUnsupportedSystemAlert) MVDriverHelperPromptForInvalidMacOSVersion();
    if (plan.outcome != kMVDriverPlanAsk) return;
    int32_t answer = Show(plan.question);
    MVDriverHelperSetHasPromptedForDrivers(true);
    if (answer != kMVDriverAlertDefault) return;
    bool failed = plan.installAudio && !InstallAudioStep();
    if (!failed && plan.installDisplay) {
        failed = !KEXTInstallerInstallKEXTWithName(kMVFramebufferDriverName, true, false, nullptr);
    }
    if (failed) Show(MVDriverHelperInstallFailedAlert());
}

void MVDriverHelperCheckForDriverUpdates(void)
{
    MVDriverUpdatePlan plan = MVDriverHelperPlanUpdate(MVDriverHelperIsAudioDriverUpdateNeeded(),
                                                       MVDriverHelperIsExtendedDriverUpdateNeeded(),
                                                       MVDriverHelperIsAudioUserDriverUpdateNeeded());
    if (!plan.ask || Show(plan.question) != kMVDriverAlertDefault) return;
    if (plan.updateAudio && !InstallAudioStep()) {
        Show(MVDriverHelperAudioUpdateFailedAlert());
        return;
    }
    if (plan.updateDisplay &&
        !KEXTInstallerInstallKEXTWithName(kMVFramebufferDriverName, true, false, nullptr)) {
        Show(MVDriverHelperDisplayUpdateFailedAlert());
    }
}

void MVDriverHelperRemoveMirrovaneDrivers(void)
{
    bool kernelAudio = KEXTInstallerDoesKEXTExist(kMVLoopbackAudioKernelDriverName);
    bool display = KEXTInstallerDoesKEXTExist(kMVFramebufferDriverName);
    if (!kernelAudio && !display) return;
    if (Show(MVDriverHelperRemoveAllAlert()) != kMVDriverAlertAlternate) return;
    if (kernelAudio) KEXTInstallerRemoveKEXTWithName(kMVLoopbackAudioKernelDriverName, !display, nullptr);
    if (display) KEXTInstallerRemoveKEXTWithName(kMVFramebufferDriverName, true, nullptr);
}

void MVDriverHelperRemoveAudioDriver(void)
{
    bool user = MVDriverHelperAudioUserDriverExistsInSystem();
    bool kernel = MVDriverHelperAudioDriverExistsInSystem();
    if (!user && !kernel) return;
    if (Show(MVDriverHelperRemoveAudioAlert()) != kMVDriverAlertAlternate) return;
    if (user && !KEXTInstallerRemoveDriverWithName(kMVLoopbackAudioDriverName, kMVAudioDriverFolder)) {
        TW_LOGE(kTag, "Failed to remove the audio driver");
    }
    if (kernel) {
        KEXTInstallerRemoveKEXTWithName(kMVLoopbackAudioKernelDriverName, true,
                                        kMVLoopbackAudioKernelDriverIdentifier);
    }
}

void MVDriverHelperRemoveDisplayDriver(void)
{
    if (Show(MVDriverHelperRemoveDisplayAlert()) != kMVDriverAlertAlternate) return;
    if (KEXTInstallerDoesKEXTExist(kMVFramebufferDriverName)) {
        KEXTInstallerRemoveKEXTWithName(kMVFramebufferDriverName, true, nullptr);
    }
}

void MVDriverHelperLoadAudioDriverIfNeeded(void)
{
    if (TWVersionHelperIsHighSierraOrHigher() && MVDriverHelperAudioDriverExistsInSystem() &&
        !MVDriverHelperIsAudioDriverRunning()) {
        KEXTInstallerLoadKextWithIdentifier(kMVLoopbackAudioKernelDriverIdentifier);
    }
}

void MVDriverHelperInstallAudioDriver(void)
{
    MVDriverFacts facts = GatherFacts();
    // Only where the audio step has something to install.
    if (facts.audioUserDriverInstalled || !facts.userDriverSupported) return;
    MVDriverAlert question =
        Alert(MVDriverHelperLocalizedString("%@® Driver Not Found", P()),
              MVDriverHelperLocalizedString(
                  "%@ needs to install a driver to use %@ as a speaker. macOS will ask you for your "
                  "system credentials. Would you like to install this driver now?",
                  P(), kMVDriverHelperUsedWith),
              "Yes", "No");
    if (Show(question) != kMVDriverAlertDefault) return;
    if (!InstallAudioStep()) Show(MVDriverHelperInstallFailedAlert());
}

void MVDriverHelperInstallDisplayDriver(void)
{
    if (MVDriverHelperExtendedDisplayDriverExistsInSystem()) return;
    MVDriverAlert question =
        Alert(MVDriverHelperLocalizedString("%@® Driver Not Found", P()),
              MVDriverHelperLocalizedString(
                  "%@ needs to install a display driver to use %@ as an external monitor. macOS "
                  "will ask you for your system credentials, and you will need to reboot after "
                  "installation. Would you like to install this driver now?",
                  P(), kMVDriverHelperUsedWith),
              "Yes", "No");
    if (Show(question) != kMVDriverAlertDefault) return;
    if (!KEXTInstallerInstallKEXTWithName(kMVFramebufferDriverName, true, false, nullptr)) {
        Show(MVDriverHelperInstallFailedAlert());
    }
}

// ---- The check at a program's start ----

MVDriverStartup MVDriverHelperCheckDriversAtStartup(void)
{
    MVDriverStartup startup{kMVDriverStartupAudioPresent, UINT32_MAX};
    MVDriverHelperLogDriverInfo();
    if (MVDriverHelperDoesExtendedDriverNeedApproved()) {
        if (MVDriverHelperHasExtendedDisplayDriverApprovalExpired()) {
            MVDriverHelperPromptReinstallExtendedDriver();
        } else {
            MVDriverHelperPromptExtendedDriver();
        }
        return startup;
    }
    uint32_t module = UINT32_MAX;
    switch (KEXTInstallerLoadDriverForSession(kMVLoopbackAudioDriverName, &module)) {
        case kKEXTInstallerLoadPresent:
            break;
        case kKEXTInstallerLoadMade:
        case kKEXTInstallerLoadOurs:
            startup.audio = kMVDriverStartupAudioMade;
            startup.audioModule = module;
            break;
        case kKEXTInstallerLoadNoServer:
            // Nothing to make it in; the capture back end waits for a server.
            TW_LOGI(kTag, "No sound server answers: the audio driver is not checked");
            startup.audio = kMVDriverStartupAudioNoServer;
            return startup;
        default:
            startup.audio = kMVDriverStartupAudioFailed;
            Show(MVDriverHelperInstallFailedAlert());
            return startup;
    }
    MVDriverHelperInstallDriversIfNeeded(false);
    MVDriverHelperCheckForDriverUpdates();
    return startup;
}

bool MVDriverHelperCheckAudioDriverAgain(MVDriverStartup *startup, const std::atomic<bool> *cancel,
                                         std::string *why)
{
    if (startup == nullptr) return false;
    uint32_t module = UINT32_MAX;
    switch (KEXTInstallerLoadDriverForSession(kMVLoopbackAudioDriverName, &module, cancel, why)) {
        case kKEXTInstallerLoadMade:
            TW_LOGI(kTag, "The sound server lacked the audio driver: made it again for this session");
            [[fallthrough]];
        case kKEXTInstallerLoadOurs:
            startup->audio = kMVDriverStartupAudioMade;
            startup->audioModule = module;
            return true;
        case kKEXTInstallerLoadPresent:
            // Its own (kept by the user's configuration): not ours to take away.
            startup->audio = kMVDriverStartupAudioPresent;
            startup->audioModule = UINT32_MAX;
            return true;
        case kKEXTInstallerLoadNoServer:
            return false;
        default:
            TW_LOGW(kTag, "The audio driver could not be made again in the sound server");
            if (startup->audio == kMVDriverStartupAudioMade) startup->audio = kMVDriverStartupAudioFailed;
            return false;
    }
}

bool MVDriverHelperUndoStartupCheck(const MVDriverStartup *startup)
{
    if (startup == nullptr || startup->audio != kMVDriverStartupAudioMade) return true;
    if (!KEXTInstallerUnloadDriverForSession(kMVLoopbackAudioDriverName, startup->audioModule)) {
        TW_LOGW(kTag, "The audio driver made at start could not be taken away");
        return false;
    }
    return true;
}
