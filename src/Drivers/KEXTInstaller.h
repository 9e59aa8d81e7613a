// KEXTInstaller: makes the changes to the system that the drivers of
// MVDriverHelper need, and compares driver versions.
//
// On Linux the loopback audio driver is the PulseAudio null sink "Mirrovane":
// installing it loads module-null-sink through the sound server's client API
// (no root, no shell), removing it unloads that module; the result is checked
// against the server's sinks rather than taken on trust. There are no kernel
// extensions: none exists, none is installed, removing one removes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "twfoundation/TWObject.h"

// Bundle names of the drivers.
extern const char *const kMVLoopbackAudioDriverName;             // "TarnwickLoopbackAudioDriver"
extern const char *const kMVLoopbackAudioKernelDriverName;       // "MirrovaneDriver"
extern const char *const kMVLoopbackAudioKernelDriverIdentifier; // "com.tarnwick.driver.MirrovaneSpeakers"
extern const char *const kMVFramebufferDriverName;               // "MVExtFramebuffer"
// The folder the loopback driver is installed to (where the system has one).
extern const char *const kMVAudioDriverFolder; // "/Library/Audio/Plug-Ins/HAL"
// The version of the loopback driver this application installs.
extern const char *const kMVLoopbackAudioDriverVersion;

// The loopback audio driver ("HAL plug-in" form).
bool KEXTInstallerInstallDriverWithName(const char *name, const char *sourcePath,
                                        const char *destinationPath);
bool KEXTInstallerRemoveDriverWithName(const char *name, const char *destinationPath);
// Whether the loopback driver is installed, and the version it carries
// (empty when it carries none). False when the sound server cannot be asked.
bool KEXTInstallerGetInstalledDriver(const char *name, bool *installed, char *version, size_t versionSize);

// The loopback driver for this session of the sound server only: nothing is
// kept for its next start. Loads it when it is not loaded; the result says
// what happened, and *module names the module made (kKEXTInstallerLoadMade)
// or found made by this process before (kKEXTInstallerLoadOurs). What this
// process loads carries a mark of its own, which tells it apart in whichever
// server runs (a restarted one numbers its modules afresh).
enum : int32_t {
    kKEXTInstallerLoadPresent = 0,  // it was loaded already, not by this process
    kKEXTInstallerLoadMade = 1,     // loaded now
    kKEXTInstallerLoadNoServer = 2, // no sound server answers
    kKEXTInstallerLoadFailed = 3,   // the server did not load it
    kKEXTInstallerLoadOurs = 4,     // loaded already, by this process for its session
};
// `cancel`, when given, ends the wait for the sound server early once it is
// set (kKEXTInstallerLoadNoServer then); `why`, when given, gets what went
// wrong in a few words for the results other than made, ours and present.
int32_t KEXTInstallerLoadDriverForSession(const char *name, uint32_t *module,
                                          const std::atomic<bool> *cancel = nullptr,
                                          std::string *why = nullptr);
// Unloads a module that KEXTInstallerLoadDriverForSession made, when it still
// provides the loopback driver with this process's mark; true when it is
// gone (or was never ours in the server that runs now).
bool KEXTInstallerUnloadDriverForSession(const char *name, uint32_t module);

// Kernel extensions.
bool KEXTInstallerInstallKEXTWithName(const char *name, bool needsReboot, bool loadKext,
                                      const char *identifier);
bool KEXTInstallerRemoveKEXTWithName(const char *name, bool needsReboot, const char *identifier);
bool KEXTInstallerLoadKextWithIdentifier(const char *identifier);
bool KEXTInstallerDoesKEXTExist(const char *name);
// Heap text the caller frees, or NULL.
char *KEXTInstallerKextPath(const char *name);
bool KEXTInstallerKextShouldUseLegacy(void);
bool KEXTInstallerIsYosemiteOrHigher(void);
bool KEXTInstallerCheckKEXTUpdateForDriver(const char *name);

// Version checks. The "CFBundleVersion" texts of an installed and a packaged
// Info.plist dictionary compare as dotted versions, part by part (1.10 is
// newer than 1.5): true when both are dictionaries with versions and the
// packaged one is newer.
bool KEXTInstallerIsPackagedVersionNewer(const TWDictionary *installedInfo, const TWDictionary *packagedInfo);
// The same over the Info.plist files "<folder>/<name>.kext/Contents/Info.plist"
// of two folders; installExists tells whether the installed one was found.
bool KEXTInstallerCheckKEXTUpdateWithPacketPath(const char *packagedFolder, const char *installedFolder,
                                                const char *name, bool *installExists);
// An Info.plist read from a file as a dictionary (+1), or NULL.
TWDictionary *KEXTInstallerInfoWithPath(const char *folder, const char *name);
