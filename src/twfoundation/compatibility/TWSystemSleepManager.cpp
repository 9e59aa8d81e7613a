#include "twfoundation/compatibility/TWSystemSleepManager.h"

#include <mutex>
#include <new>

#include "twfoundation/logger/TWLog.h"

struct TWSystemSleepManager {
    std::mutex lock; // the owner calls from the main thread and from network threads
    uint32_t sleepType = kTWSystemSleepTypeIdle;
    bool sleepDisabled = false;
    bool disableFailed = false; // the last attempt failed: a repeat is not logged again
    TWSystemSleepManagerBackEnd backEnd{};
    void *data = nullptr;
};

namespace {

const char *kAssertionName = "Screen Mirroring Active";

void disableSleepLocked(TWSystemSleepManager *manager, bool disable)
{
    if (manager->sleepDisabled == disable) return;
    manager->sleepDisabled = disable;
    TW_LOGI("COMPAT", "TWSystemSleepManager: will disable system sleep: %i", disable ? 1 : 0);
    const TWSystemSleepManagerBackEnd &backEnd = manager->backEnd;
    if (disable) {
        const bool held =
            backEnd.createAssertion && backEnd.createAssertion(manager->data, manager->sleepType, kAssertionName);
        if (!held) {
            manager->sleepDisabled = false;
            // The back end has said why (no logind, say) just before.
            if (!manager->disableFailed) TW_LOGE("COMPAT", "TWSystemSleepManager: failed to disable system sleep");
        }
        manager->disableFailed = !held;
    } else {
        if (!backEnd.releaseAssertion || !backEnd.releaseAssertion(manager->data)) {
            manager->sleepDisabled = true;
            TW_LOGE("COMPAT", "TWSystemSleepManager: failed to enable system sleep");
        }
    }
}

} // namespace

TWSystemSleepManager *TWSystemSleepManagerCreate(void)
{
    auto *manager = new (std::nothrow) TWSystemSleepManager;
    if (!manager) return nullptr;
    TWSystemSleepManagerRegister(manager, TWSystemSleepManagerPlatformBackEnd());
    return manager;
}

void TWSystemSleepManagerRegister(TWSystemSleepManager *manager, const TWSystemSleepManagerBackEnd *backEnd)
{
    if (!manager) return;
    std::lock_guard<std::mutex> guard(manager->lock);
    if (manager->sleepDisabled) disableSleepLocked(manager, false);
    if (manager->backEnd.destroyData) manager->backEnd.destroyData(manager->data);
    manager->data = nullptr;
    manager->backEnd = backEnd ? *backEnd : TWSystemSleepManagerBackEnd{};
    if (manager->backEnd.createData) manager->data = manager->backEnd.createData();
}

void TWSystemSleepManagerDestroy(TWSystemSleepManager *manager)
{
    if (!manager) return;
    {
        std::lock_guard<std::mutex> guard(manager->lock);
        if (manager->sleepDisabled) disableSleepLocked(manager, false);
        if (manager->backEnd.destroyData) manager->backEnd.destroyData(manager->data);
    }
    delete manager;
}

void TWSystemSleepManagerSetSleepType(TWSystemSleepManager *manager, uint32_t type)
{
    if (!manager) return;
    std::lock_guard<std::mutex> guard(manager->lock);
    if (manager->sleepType == type) return;
    manager->sleepType = type;
    if (manager->sleepDisabled) {
        disableSleepLocked(manager, false);
        disableSleepLocked(manager, true);
    }
}

void TWSystemSleepManagerDisableSleep(TWSystemSleepManager *manager, bool disable)
{
    if (!manager) return;
    std::lock_guard<std::mutex> guard(manager->lock);
    disableSleepLocked(manager, disable);
}

bool TWSystemSleepManagerIsSleepDisabled(TWSystemSleepManager *manager)
{
    if (!manager) return false;
    std::lock_guard<std::mutex> guard(manager->lock);
    return manager->sleepDisabled;
}

#define TW_SLEEP_QUERY(slot, empty)                                                                                    \
    if (!manager) return empty;                                                                                        \
    std::lock_guard<std::mutex> guard(manager->lock);                                                                  \
    return manager->backEnd.slot ? manager->backEnd.slot(manager->data) : empty

bool TWSystemSleepManagerIsDeviceLocked(TWSystemSleepManager *manager) { TW_SLEEP_QUERY(isDeviceLocked, false); }
bool TWSystemSleepManagerIsDeviceAsleep(TWSystemSleepManager *manager) { TW_SLEEP_QUERY(isDeviceAsleep, false); }
bool TWSystemSleepManagerIsDeviceOnConsole(TWSystemSleepManager *manager) { TW_SLEEP_QUERY(isDeviceOnConsole, false); }
char *TWSystemSleepManagerGetDeviceLongUsername(TWSystemSleepManager *manager)
{
    TW_SLEEP_QUERY(getLongUsername, nullptr);
}
char *TWSystemSleepManagerGetDeviceShortUsername(TWSystemSleepManager *manager)
{
    TW_SLEEP_QUERY(getShortUsername, nullptr);
}

void TWSystemSleepManagerWakeDevice(TWSystemSleepManager *manager)
{
    if (!manager) return;
    std::lock_guard<std::mutex> guard(manager->lock);
    if (manager->backEnd.wakeDevice) manager->backEnd.wakeDevice(manager->data);
}
