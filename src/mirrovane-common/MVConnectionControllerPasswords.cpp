// Receiver passwords: a receiver that asks for one first gets its saved
// password, once and silently; when that is refused (or there is none) the
// application asks the user, once however many of the receiver's
// connections ask. Saved passwords are sealed strings of the settings store
// under the receiver's identifier; no password is ever logged.
#include <cstring>
#include <mutex>

#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "remote/EPRemoteManager.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = kMVConnectionControllerLogTag;

// Keys the controller keeps its settings under, for the settings not stored
// yet. A receiver names its own device id, so a receiver calling itself
// "RecentDestinations" must not have its password written over the recent
// list.
const char *const kSettingsKeys[] = {
    "RecentMediaSources", "RecentDestinations", "AlwaysTranscodeMedia", "RecentPlaylists",
    "MediaEncoderQuality", "RemoteEnabled",     "ActiveSourceType",     "AutoConnectsToLastDestination",
    "VolumeLevel",        "MediaMuted",         "Media4KSettings",      "LastUsedProtocol",
    "RemoteDeviceLoginEnabled",
};

// Whether the store holds a value under the key that is not a sealed
// receiver password: every setting actually stored, whatever its name. A
// value in the sealed form is a password even when it does not open (sealed
// under a key file since lost or replaced), so that it can be written over,
// removed and cleared; a value of the older sealed form that does not open
// cannot be told from a setting's text and stays.
bool HoldsSetting(MVConnectionController *c, const char *key) {
    TWString *name = TWStringWithCString(key, uint32_t(std::strlen(key)));
    const bool held = TWKVStoreValueForKey(c->settingsStore, name) != nullptr;
    TWStringRelease(name);
    return held && !TWKVStoreHoldsSealedValueForCString(c->settingsStore, key);
}

bool IsSettingsKey(MVConnectionController *c, const char *key) {
    for (const char *k : kSettingsKeys)
        if (std::strcmp(k, key) == 0) return true;
    return HoldsSetting(c, key);
}

// The controller's active record for the receiver (+1) when it is active,
// else the given record retained: the application may hand back a copy from
// a receiver list.
MVDevice *CopyRecordToChange(MVConnectionController *c, MVDevice *device) {
    if (MVDevice *active = MVConnectionControllerActiveDeviceForDevice(c, device)) return active;
    return MVDeviceRetain(device);
}

// The receiver's identifier (+1) read under the receiver-state lock, or NULL.
TWString *CopyIdentifier(MVConnectionController *c, MVDevice *device) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    TWString *identifier = MVDeviceGetIdentifier(device);
    return identifier && TWStringGetLength(identifier) > 0 ? TWStringRetain(identifier) : nullptr;
}

// Hands the password to the hub's connections to the receiver: by its IP
// address first, then by its address.
void HandPasswordToHub(MVConnectionController *c, MVDevice *device, TWString *password) {
    TWString *ip = nullptr, *address = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        if (device->ipAddress) ip = TWStringRetain(device->ipAddress);
        if (device->address) address = TWStringRetain(device->address);
    }
    bool placed = false;
    if (ip) {
        placed = MVNetworkClientSetPasswordForServerAddress(c->hub, password, ip);
        if (!placed) TW_LOGI(kTag, "MVConnectionController: Failed to set connection password with ip!");
    }
    if (!placed && address) {
        placed = MVNetworkClientSetPasswordForServerAddress(c->hub, password, address);
        if (!placed) TW_LOGI(kTag, "MVConnectionController: Failed to set connection password with device address!");
    }
    if (!placed) TW_LOGI(kTag, "MVConnectionController: Failed to set connection password with device address and ip!");
    TWStringRelease(ip);
    TWStringRelease(address);
}

}  // namespace

void MVConnectionControllerHandleDeviceWantsPassword(MVConnectionController *c, uint8_t, MVConnectionType,
                                                     MVDevice *device) {
    if (!c || !device) return;
    // The store is read before the decision (it takes its own lock); the
    // decision itself is made under the receiver-state lock, so that two of
    // the receiver's connections asking at once give one silent try or one
    // prompt, never two.
    TWString *saved = MVConnectionControllerGetSavedPasswordForDevice(c, device);
    const MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);

    enum { kNothing, kTrySaved, kAskUser } action = kNothing;
    TWString *remoteAddress = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        if (!device->savedPassword && !device->waitingOnPassword && saved) {
            MVDeviceSetSavedPassword(device, saved);
            action = kTrySaved;
        } else if (cb.deviceWantsPassword && !device->waitingOnPassword) {
            // The password held (if any) was refused.
            MVDeviceSetSavedPassword(device, nullptr);
            device->hasPassword = true;
            device->waitingOnPassword = true;
            action = kAskUser;
            TWString *address = device->address ? device->address : MVDeviceGetAddress(device);
            if (address) remoteAddress = TWStringRetain(address);
        }
    }

    if (action == kTrySaved) {
        HandPasswordToHub(c, device, saved);
    } else if (action == kAskUser) {
        cb.deviceWantsPassword(c, device, cb.context);
        if (remoteAddress) MVConnectionControllerSendToRemote(c, "kMVRemoteDestinationPassword", remoteAddress);
    }
    TWStringRelease(remoteAddress);
    TWStringRelease(saved);
}

void MVConnectionControllerSetPasswordForDevice(MVConnectionController *c, TWString *password, MVDevice *device) {
    if (!c || !device) return;
    MVDevice *record = CopyRecordToChange(c, device);
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        record->waitingOnPassword = false;
        MVDeviceSetSavedPassword(record, password);
    }
    if (password) HandPasswordToHub(c, record, password);
    MVDeviceRelease(record);
}

void MVConnectionControllerSetSavedPasswordForDevice(MVConnectionController *c, TWString *password,
                                                     MVDevice *device, bool save) {
    if (!c || !device) return;
    if (password) MVConnectionControllerSetPasswordForDevice(c, password, device);
    if (!save) return;
    TWString *identifier = CopyIdentifier(c, device);
    if (!identifier) {
        TW_LOGD(kTag, "MVConnectionController: Attempting to store a password with no identifier!");
        return;
    }
    const char *key = TWStringCString(identifier);
    if (IsSettingsKey(c, key)) {
        TW_LOGW(kTag, "MVConnectionController: A receiver named \"%s\" cannot have a saved password", key);
    } else if (!MVConnectionControllerSetSealedString(c, password, key)) {
        TW_LOGE(kTag, "MVConnectionController: Failed to save the password of \"%s\"", key);
    } else {
        TWKVStorePersist(c->settingsStore);
    }
    TWStringRelease(identifier);
}

TWString *MVConnectionControllerGetSavedPasswordForDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return nullptr;
    TWString *identifier = CopyIdentifier(c, device);
    if (!identifier) return nullptr;
    TWString *password = IsSettingsKey(c, TWStringCString(identifier))
                             ? nullptr
                             : MVConnectionControllerCopySealedString(c, TWStringCString(identifier));
    TWStringRelease(identifier);
    return password;
}

int32_t MVConnectionControllerClearSavedPasswords(MVConnectionController *c) {
    if (!c || !c->settingsStore) return 0;
    // Only the sealed passwords go: every other value stays, whatever its
    // kind or name.
    TWArray *keys = TWKVStoreGetKeys(c->settingsStore);
    int32_t removed = 0;
    TWKVStoreDeferAutomaticPersist(c->settingsStore, true);
    for (uint32_t i = 0; i < TWArrayCount(keys); i++) {
        const char *name = TWStringCString(TWArrayObjectAtIndex(keys, i));
        if (!name || IsSettingsKey(c, name)) continue;
        TWKVStoreClearValueForCString(c->settingsStore, name);
        removed++;
    }
    TWKVStoreDeferAutomaticPersist(c->settingsStore, false);
    TWKVStorePersist(c->settingsStore);
    TWObjectRelease(keys);
    TW_LOGI(kTag, "MVConnectionController: Removed %i saved receiver passwords", int(removed));
    return removed;
}
