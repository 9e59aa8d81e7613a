// TWSystemSleepManager: holds a named power assertion against display or idle
// sleep while streaming, and answers questions about the login session.
// Safe to call from several threads.
#pragma once

#include <cstdint>

struct TWSystemSleepManager;
typedef struct TWSystemSleepManager TWSystemSleepManager;

enum : uint32_t {
    kTWSystemSleepTypeDisplay = 0, // prevent display sleep
    kTWSystemSleepTypeIdle = 1,    // prevent system idle sleep
};

// The platform back end: slots may be NULL, and the queries then answer
// false or NULL. `data` is the back end's own state, made by createData.
typedef struct TWSystemSleepManagerBackEnd {
    void *(*createData)(void);
    void (*destroyData)(void *data);
    void (*wakeDevice)(void *data);
    bool (*isDeviceLocked)(void *data);
    bool (*isDeviceAsleep)(void *data);
    bool (*isDeviceOnConsole)(void *data);
    char *(*getLongUsername)(void *data);
    char *(*getShortUsername)(void *data);
    // Takes the power assertion of the given type; false when it could not.
    bool (*createAssertion)(void *data, uint32_t type, const char *name);
    // Lets go of the assertion; false when it could not.
    bool (*releaseAssertion)(void *data);
} TWSystemSleepManagerBackEnd;

TWSystemSleepManager *TWSystemSleepManagerCreate(void);
// Releases a held assertion, then ends the manager.
void TWSystemSleepManagerDestroy(TWSystemSleepManager *manager);
void TWSystemSleepManagerRegister(TWSystemSleepManager *manager, const TWSystemSleepManagerBackEnd *backEnd);
void TWSystemSleepManagerSetSleepType(TWSystemSleepManager *manager, uint32_t type);
void TWSystemSleepManagerDisableSleep(TWSystemSleepManager *manager, bool disable);
bool TWSystemSleepManagerIsSleepDisabled(TWSystemSleepManager *manager);
bool TWSystemSleepManagerIsDeviceLocked(TWSystemSleepManager *manager);
bool TWSystemSleepManagerIsDeviceAsleep(TWSystemSleepManager *manager);
void TWSystemSleepManagerWakeDevice(TWSystemSleepManager *manager);
bool TWSystemSleepManagerIsDeviceOnConsole(TWSystemSleepManager *manager);
char *TWSystemSleepManagerGetDeviceLongUsername(TWSystemSleepManager *manager);
char *TWSystemSleepManagerGetDeviceShortUsername(TWSystemSleepManager *manager);

// The platform's back end (logind over the system bus on Linux).
const TWSystemSleepManagerBackEnd *TWSystemSleepManagerPlatformBackEnd(void);
