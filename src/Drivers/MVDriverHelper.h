// MVDriverHelper: finds out which drivers are present, running or outdated,
// decides what to ask the user, and has KEXTInstaller make the changes.
//
// The decisions are plain functions over the facts (MVDriverHelperPlan...),
// so they can be checked without a user interface. The functions that act
// gather the facts, show their alerts through the handler the application
// installs (without one every alert is only logged and counts as dismissed,
// so nothing is installed or removed) and run the plan.
//
// On Linux the loopback audio driver is the "Mirrovane" PulseAudio null
// sink; the framebuffer driver is not needed (the extended desktop is a RandR
// virtual monitor), so it always counts as present and running and is never
// installed, updated or removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// ---- Alerts ----

enum : int32_t {
    kMVDriverAlertDismissed = -1, // no user interface answered: neither button
    kMVDriverAlertAlternate = 0,  // the second button
    kMVDriverAlertDefault = 1,    // the first button
};

// One alert, its texts localized and filled in.
typedef struct MVDriverAlert {
    std::string title;
    std::string text;
    std::string defaultButton;
    std::string alternateButton; // empty for a single button
} MVDriverAlert;

// Answers kMVDriverAlertDefault or kMVDriverAlertAlternate.
typedef int32_t (*MVDriverHelperAlertHandler)(const MVDriverAlert *alert, void *context);
void MVDriverHelperSetAlertHandler(MVDriverHelperAlertHandler handler, void *context);
// The support address named by the failure alerts (a setting of the application).
void MVDriverHelperSetSupportAddress(const char *address);

// A localized text: the string keyed by the English text, each %@ filled in
// turn by the arguments (the product name "Mirrovane 3", or "AirPlay or
// Google Cast" for what the computer is used with).
std::string MVDriverHelperLocalizedString(const char *english, const char *first = nullptr,
                                          const char *second = nullptr);
extern const char *const kMVDriverHelperProductName; // "Mirrovane 3"
extern const char *const kMVDriverHelperUsedWith;    // "AirPlay or Google Cast"

// ---- Decisions ----

typedef struct MVDriverFacts {
    bool audioUserDriverInstalled;   // the loopback driver (user-space form)
    bool audioKernelDriverInstalled; // its older kernel form
    bool displayDriverPresent;       // the framebuffer driver, or the system's own virtual displays
    bool invalidExtendedDisplayOS;   // a system on which the display driver must not be installed
    bool userDriverSupported;        // the system takes the user-space form (10.10 and later; Linux)
    bool hasPromptedForDrivers;      // the question was asked before
} MVDriverFacts;

enum : int32_t {
    kMVDriverPlanNothing = 0,      // nothing to do
    kMVDriverPlanDriversExist = 1, // "Drivers Exist"
    kMVDriverPlanAlreadyAsked = 2, // asked before and not forced
    kMVDriverPlanAsk = 3,          // show `question`; on its default button run the steps
};

typedef struct MVDriverInstallPlan {
    int32_t outcome;
    bool showUnsupportedSystemAlert; // before anything else
    MVDriverAlert question;
    bool offerDisplay;
    bool offerAudio;
    bool installAudio;   // the audio step installs the user-space form
    bool installDisplay; // the display step installs the framebuffer driver
} MVDriverInstallPlan;

MVDriverInstallPlan MVDriverHelperPlanInstall(const MVDriverFacts *facts, bool force);

typedef struct MVDriverUpdatePlan {
    bool ask;
    MVDriverAlert question;
    bool updateAudio;   // the user-space form is (re)installed
    bool updateDisplay; // the framebuffer driver is (re)installed
} MVDriverUpdatePlan;

// audioKernelUpdate: the older kernel form needs replacing; displayUpdate:
// the framebuffer driver; audioUserUpdate: the user-space form.
MVDriverUpdatePlan MVDriverHelperPlanUpdate(bool audioKernelUpdate, bool displayUpdate, bool audioUserUpdate);

// Whether the application's copy of a driver is newer than the installed one
// (dotted versions, part by part); false when either is missing or empty.
bool MVDriverHelperIsVersionUpdate(const char *installed, const char *packaged);

// The alerts, filled in.
MVDriverAlert MVDriverHelperInstallFailedAlert(void);
MVDriverAlert MVDriverHelperAudioUpdateFailedAlert(void);
MVDriverAlert MVDriverHelperDisplayUpdateFailedAlert(void);
MVDriverAlert MVDriverHelperUnsupportedSystemAlert(void);
MVDriverAlert MVDriverHelperApprovalAlert(void);
MVDriverAlert MVDriverHelperReinstallAlert(void);
MVDriverAlert MVDriverHelperRemoveAllAlert(void);
MVDriverAlert MVDriverHelperRemoveAudioAlert(void);
MVDriverAlert MVDriverHelperRemoveDisplayAlert(void);

// ---- State of this system ----

void MVDriverHelperLogDriverInfo(void);
bool MVDriverHelperIsExtendedDisplayDriverRisky(void);
bool MVDriverHelperSystemShouldUseLegacyDriverPath(void);
bool MVDriverHelperAudioUserDriverExistsInSystem(void);
bool MVDriverHelperAudioDriverExistsInSystem(void);
bool MVDriverHelperExtendedDisplayDriverExistsInSystem(void);
bool MVDriverHelperIsCGVirtualDisplayAvailable(void);
bool MVDriverHelperIsAudioDriverRunning(void);
bool MVDriverHelperIsExtendedDisplayDriverRunning(void);
bool MVDriverHelperDoesExtendedDriverNeedApproved(void);
bool MVDriverHelperHasExtendedDisplayDriverApprovalExpired(void);
bool MVDriverHelperIsAudioUserDriverUpdateNeeded(void);
bool MVDriverHelperIsAudioDriverUpdateNeeded(void);
bool MVDriverHelperIsExtendedDriverUpdateNeeded(void);
// The "HasPromptedForDrivers" setting.
bool MVDriverHelperHasPromptedForDrivers(void);
void MVDriverHelperSetHasPromptedForDrivers(bool prompted);

// ---- Actions ----

void MVDriverHelperPromptExtendedDriver(void);
void MVDriverHelperPromptReinstallExtendedDriver(void);
void MVDriverHelperPromptForInvalidMacOSVersion(void);
void MVDriverHelperInstallDriversIfNeeded(bool force);
void MVDriverHelperCheckForDriverUpdates(void);
void MVDriverHelperRemoveMirrovaneDrivers(void);
void MVDriverHelperRemoveAudioDriver(void);
void MVDriverHelperRemoveDisplayDriver(void);
void MVDriverHelperLoadAudioDriverIfNeeded(void);

// ---- The check at a program's start ----

// What the start-up check found or made of the loopback audio device.
enum : int32_t {
    kMVDriverStartupAudioPresent = 0,  // there already
    kMVDriverStartupAudioMade = 1,     // made by the check
    kMVDriverStartupAudioNoServer = 2, // no sound server answers: nothing checked
    kMVDriverStartupAudioFailed = 3,   // the sound server did not make it (failure alert shown)
};

typedef struct MVDriverStartup {
    int32_t audio;
    uint32_t audioModule; // the sound-server module made (kMVDriverStartupAudioMade)
} MVDriverStartup;

// The check the desktop program and mvcli run as they start (after the
// capture back ends exist): logs the drivers' state; when a display driver
// waits for approval, the approval alerts; otherwise the loopback device is
// made in the running sound server when it is missing (for this session
// only: the installer keeps it across starts), a failure shown with the
// installation failure alert, and then the missing-driver question and the
// update check, which find nothing to ask once the device is there.
MVDriverStartup MVDriverHelperCheckDriversAtStartup(void);
// The check again, for a sound server the audio back end connected to later
// (one that restarted, or the first of a program started before any
// answered): the loopback device is made for the session when that server
// lacks it, without alerts, and *startup says what the program now has to
// take away at its end. False when no server answers or it was not made
// (`why`, when given, says what went wrong). `cancel`, when given, ends the
// wait for the server early once it is set (the audio back end's closing flag,
// for a check made in its server callback).
bool MVDriverHelperCheckAudioDriverAgain(MVDriverStartup *startup, const std::atomic<bool> *cancel = nullptr,
                                         std::string *why = nullptr);
// Takes away the loopback device the check made (none when it found one), for
// a program that leaves the sound server as it found it: called at its end,
// after the capture back end gave the default output back. False when one it
// made could not be taken away (the server did not answer or refused).
bool MVDriverHelperUndoStartupCheck(const MVDriverStartup *startup);
void MVDriverHelperInstallAudioDriver(void);
void MVDriverHelperInstallDisplayDriver(void);
