// The connection controller's receiver lists: the merged and filtered list
// the user and the remote see, the recent receivers and their persistence,
// the active-list queries and the audio mode for a receiver.
#include <cctype>
#include <cstring>

#include "audio-tools/TWAACAudioEncoder.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "pairing/AirPlayPairing.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = kMVConnectionControllerLogTag;
constexpr int kShownRecents = 5;

bool IsSpeaker(const MVDevice *d) {
    return d->deviceType == kMVDeviceTypeSpeaker || d->deviceType == kMVDeviceTypeAudioAccessory;
}

bool HasConnection(const MVDevice *d) { return d->audioConnected || d->mirroringConnected || d->mediaConnected; }

void ReleaseRecord(void *data) { MVDeviceRelease(static_cast<MVDevice *>(data)); }

// A new list holding one more reference on each record.
TWList *RetainedCopy(TWList *list) {
    TWList *copy = nullptr;
    for (TWList *node = list; node; node = node->next) copy = MVDeviceAppend(copy, static_cast<MVDevice *>(node->data));
    return copy;
}

// The caller's list: a copy of each record, taken while no rebuild or event
// can change it. The controller's records are updated by every rebuild on
// other threads, so a caller never reads them unlocked.
TWList *SnapshotLocked(MVConnectionController *c, TWList *list) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    TWList *copy = nullptr;
    for (TWList *node = list; node; node = node->next) {
        MVDevice *d = MVDeviceCopy(static_cast<MVDevice *>(node->data));
        if (!d) continue;
        copy = MVDeviceAppend(copy, d);
        MVDeviceRelease(d);
    }
    return copy;
}

bool ContainsAddress(TWList *list, TWString *address) {
    return address && TWListContainsDeviceAddress(list, TWStringCString(address));
}

// Local audio outputs: one record per PulseAudio sink, by name.
TWList *CopyLocalOutputs(MVConnectionController *c) {
    MVAudioCapture *capture = MVNetworkClientGetAudioCapture(c->hub);
    TWArray *outputs = capture ? MVAudioCaptureGetOutputDevices(capture) : nullptr;
    if (!outputs) return nullptr;
    TWList *list = nullptr;
    for (uint32_t i = 0; i < TWArrayCount(outputs); i++) {
        TWObject *entry = TWArrayObjectAtIndex(outputs, i);
        if (!entry || TWObjectGetType(entry) != kTWObjectTypeDictionary) continue;
        TWObject *name = TWDictionaryObjectForCKey(entry, "Name");
        TWObject *id = TWDictionaryObjectForCKey(entry, "Id");
        if (!name || TWObjectGetType(name) != kTWObjectTypeString) continue;
        if (ContainsAddress(list, name)) continue;
        MVDevice *device = MVDeviceCreate();
        device->deviceType = kMVDeviceTypeLocalAudio;
        device->supportedProtocols = kMVDeviceProtocolLocalAudio;
        device->audioPort = id ? int32_t(TWNumberSInt32Value(id)) : 0;
        device->mirroringPort = 0;
        device->mediaPort = 0;
        MVDeviceSetName(device, name);
        MVDeviceSetAddress(device, name);
        list = MVDeviceAppend(list, device);
        MVDeviceRelease(device);
    }
    TWObjectRelease(outputs);
    return list;
}

void CopyProbeBytes(MVDevice *to, const MVDevice *from) {
    to->queryPending = from->queryPending;
    to->waitingOnPassword = from->waitingOnPassword;
    to->probed = from->probed;
}

void CopyConnectionFlags(MVDevice *to, const MVDevice *from) {
    to->audioConnected = from->audioConnected;
    to->mirroringConnected = from->mirroringConnected;
    to->mediaConnected = from->mediaConnected;
}

// Whether a record passes the filter text (not "" and not "#").
bool PassesFilter(const MVDevice *d, const char *filter) {
    if (!d->name || TWStringGetLength(d->name) == 0) return false;
    if (filter[0] == '#' && filter[1] != '\0' && filter[2] == '\0') {
        switch (std::toupper(static_cast<unsigned char>(filter[1]))) {
            case 'A':
                if (d->supportedProtocols & kMVDeviceProtocolAirPlayFamily) return true;
                break;
            case 'C':
                if (d->supportedProtocols & (kMVDeviceProtocolCast | kMVDeviceProtocolCastAudio)) return true;
                break;
            case 'R':
                if (d->recentDevice) return true;
                break;
            case 'S':
                if (IsSpeaker(d)) return true;
                break;
            default:
                break;
        }
    }
    return CStringRangeOfStringInsensitive(TWStringCString(d->name), filter).location != kTWNotFound;
}

void StoreRecents(MVConnectionController *c, TWArray *array) {
    if (!c->settingsStore) return;
    if (!array) {
        TWKVStoreClearValueForCString(c->settingsStore, "RecentDestinations");
    } else {
        TWKVStoreSetArrayForCString(c->settingsStore, array, "RecentDestinations");
    }
}

// The array to store for the recent list (NULL when empty), built under the
// receiver-state lock.
TWArray *RecentsArrayLocked(MVConnectionController *c) {
    if (!c->recents) return nullptr;
    TWArray *array = TWArrayWithCapacity(TWListCount(c->recents));
    for (TWList *node = c->recents; node; node = node->next) {
        TWDictionary *dict = MVDeviceRecentDeviceDict(static_cast<MVDevice *>(node->data));
        if (dict) {
            TWArrayAddObject(array, dict);
            TWObjectRelease(dict);
        }
    }
    return array;
}

}  // namespace

void MVConnectionControllerReleaseDeviceList(TWList *list) {
    if (list) TWListDestroyFull(list, [](void *data, uint64_t) { ReleaseRecord(data); });
}

// ---- The merged list ----
TWList *MVConnectionControllerGetDevices(MVConnectionController *c) {
    if (!c) return nullptr;
    if (!c->networkReachable) {
        TW_LOGI(kTag, "MVConnectionController: Get devices but network isn't reachable.");
        return nullptr;
    }
    // The audio capture is asked before any controller lock is taken.
    TWList *outputs = CopyLocalOutputs(c);
    const bool filterSpeakers = c->mediaOnly && c->filterSpeakersWhenMediaActive;

    std::lock_guard<std::mutex> listHold(c->listMutex);
    MVConnectionControllerReleaseDeviceList(c->merged);
    c->merged = nullptr;
    TWList *live = TWMDNSEnumerateCopyDevices(c->mdns);
    live = TWListSortUsingFunction(live, MVDeviceNameCompare, nullptr);
    TWList *merged = nullptr;
    {
        std::lock_guard<std::mutex> stateHold(c->stateLock);
        // Receivers in use first, as their recent records.
        for (TWList *node = c->active; node; node = node->next) {
            auto *a = static_cast<MVDevice *>(node->data);
            if (!HasConnection(a) && !a->hasError) continue;
            MVDevice *recent = TWListGetMatchingDevice(c->recents, a);
            if (!recent) continue;
            recent->recentDevice = true;
            if (MVDeviceListIndexOfDevice(merged, recent) < 0) merged = MVDeviceAppend(merged, recent);
        }
        // This machine's audio outputs.
        for (TWList *node = outputs; node; node = node->next) {
            auto *o = static_cast<MVDevice *>(node->data);
            if (!ContainsAddress(merged, o->address)) merged = MVDeviceAppend(merged, o);
        }
        // Up to five recent receivers.
        int added = 0;
        for (TWList *node = c->recents; node && added < kShownRecents; node = node->next) {
            auto *r = static_cast<MVDevice *>(node->data);
            MVDevice *shown = nullptr;
            MVDevice *l = TWListGetMatchingDevice(live, r);
            MVDevice *a = TWListGetMatchingDevice(c->active, r);
            if (l) {
                r->supportedProtocols = l->supportedProtocols;
                r->isLegacyAirPlay = l->isLegacyAirPlay;
                r->hasPin = l->hasPin;
                r->hasPassword = l->hasPassword;
                r->maxMediaResWidth = l->maxMediaResWidth;
                r->maxMediaResHeight = l->maxMediaResHeight;
                if (a) {
                    CopyProbeBytes(l, a);
                    a->audioPort = l->audioPort;
                    a->mirroringPort = l->mirroringPort;
                    a->mediaPort = l->mediaPort;
                    a->audioModes = l->audioModes;
                    a->supportedProtocols = l->supportedProtocols;
                    a->maxMediaResWidth = l->maxMediaResWidth;
                    a->maxMediaResHeight = l->maxMediaResHeight;
                    CopyConnectionFlags(l, a);
                } else {
                    l->audioConnected = l->mirroringConnected = l->mediaConnected = false;
                }
                l->audioEnabled = r->audioEnabled;
                l->volumeLevel = r->volumeLevel;
                l->isVolumeLevelManual = r->isVolumeLevelManual;
                l->underscan = r->underscan;
                l->isUnderscanSet = true;
                if (l->hasPassword || l->hasPin) {
                    if (!l->savedPassword && r->savedPassword) MVDeviceSetSavedPassword(l, r->savedPassword);
                } else if (r->savedPassword) {
                    MVDeviceSetSavedPassword(l, nullptr);
                }
                shown = l;
            } else if (a) {
                CopyConnectionFlags(r, a);
                CopyProbeBytes(r, a);
                shown = r;
            } else if (r->deviceType == kMVDeviceTypeTyped && r->previouslyConnected) {
                shown = r;
            }
            if (!shown) continue;
            if (filterSpeakers && IsSpeaker(shown)) continue;
            if (TWListContainsDevice(merged, shown)) continue;
            shown->recentDevice = true;
            merged = MVDeviceAppend(merged, shown);
            added++;
        }
        // Everything else found on the network, in name order.
        for (TWList *node = live; node; node = node->next) {
            auto *l = static_cast<MVDevice *>(node->data);
            if (TWListContainsDevice(merged, l)) continue;
            if (filterSpeakers && IsSpeaker(l)) continue;
            l->recentDevice = false;
            merged = MVDeviceAppend(merged, l);
        }
    }
    MVConnectionControllerReleaseDeviceList(live);
    MVConnectionControllerReleaseDeviceList(outputs);
    c->merged = merged;

    const char *filter = c->filterText ? TWStringCString(c->filterText) : "";
    if (filter[0] == '\0' || std::strcmp(filter, "#") == 0) return SnapshotLocked(c, c->merged);
    MVConnectionControllerReleaseDeviceList(c->filtered);
    c->filtered = nullptr;
    {
        std::lock_guard<std::mutex> stateHold(c->stateLock);  // the records' recent flags
        for (TWList *node = c->merged; node; node = node->next) {
            auto *d = static_cast<MVDevice *>(node->data);
            if (PassesFilter(d, filter)) c->filtered = MVDeviceAppend(c->filtered, d);
        }
    }
    return SnapshotLocked(c, c->filtered);
}

void MVConnectionControllerApplyDeviceFilter(MVConnectionController *c, const char *text) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->listMutex);
        if (c->filterText) TWObjectRelease(c->filterText);
        c->filterText = text && *text ? TWStringWithCString(text, uint32_t(std::strlen(text))) : nullptr;
    }
    if (!text || std::strcmp(text, "#") != 0) MVConnectionControllerNotifyDeviceListDidUpdate(c);
}

TWString *MVConnectionControllerCopyDeviceFilter(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->listMutex);
    return c->filterText ? TWStringCopy(c->filterText) : nullptr;
}

void MVConnectionControllerFilterSpeakersWhenMediaIsActive(MVConnectionController *c, bool filter) {
    if (c) c->filterSpeakersWhenMediaActive = filter;
}

void MVConnectionControllerSetIsDeviceListVisible(MVConnectionController *c, bool visible) {
    if (c) TWMDNSEnumerateSetIsListVisible(c->mdns, visible);
}

// ---- Audio mode ----
uint32_t MVConnectionControllerGetDeviceAudioMode(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return kMVDeviceAudioModeALAC;
    uint32_t offered;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        offered = device->audioModes;
    }
    // Modes without an encoder on this machine are passed over.
    auto available = [](uint32_t mode) {
        if (mode == kMVDeviceAudioModeAAC_ELD) return TWAACAudioEncoderIsFormatAvailable(kTWAudioFormatAAC_ELD);
        if (mode == kMVDeviceAudioModeAAC) return TWAACAudioEncoderIsFormatAvailable(kTWAudioFormatAAC);
        return true;
    };
    if (c->audioOnly && (offered & kMVDeviceAudioModeALAC)) return kMVDeviceAudioModeALAC;
    for (uint32_t mode : {kMVDeviceAudioModeAAC_ELD, kMVDeviceAudioModeALAC, kMVDeviceAudioModeAAC,
                          kMVDeviceAudioModeOpus, kMVDeviceAudioModeL16}) {
        if ((offered & mode) && available(mode)) return mode;
    }
    return available(kMVDeviceAudioModeAAC_ELD) ? kMVDeviceAudioModeAAC_ELD : kMVDeviceAudioModeALAC;
}

// ---- Recents ----
void _MVConnectionControllerAddRecentDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return;
    MVDeviceRetain(device);
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->recentDevice = true;
        c->recents = MVDeviceRemoveFromList(c->recents, device, true);
        c->recents = MVDevicePrepend(c->recents, device);
    }
    MVDeviceRelease(device);
    MVConnectionControllerSaveRecentDevices(c);
}

void MVConnectionControllerSaveRecentDevices(MVConnectionController *c) {
    if (!c) return;
    TWArray *array;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        array = RecentsArrayLocked(c);
    }
    StoreRecents(c, array);
    if (array) TWObjectRelease(array);
}

void MVConnectionControllerRemoveRecentDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return;
    MVDeviceRetain(device);  // it may be the lists' own record
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        c->recents = MVDeviceRemoveFromList(c->recents, device, true);
        c->active = MVDeviceRemoveFromList(c->active, device, true);
    }
    MVDeviceRelease(device);
    MVConnectionControllerSaveRecentDevices(c);
}

void MVConnectionControllerClearRecentDevices(MVConnectionController *c) {
    if (!c) return;
    AirPlayPairingClearKnownPeers();
    bool had;
    {
        std::lock_guard<std::mutex> listHold(c->listMutex);
        std::lock_guard<std::mutex> stateHold(c->stateLock);
        had = c->recents != nullptr;
        if (had) {
            for (TWList *node = c->recents; node; node = node->next) {
                auto *d = static_cast<MVDevice *>(node->data);
                if (!HasConnection(d)) d->recentDevice = false;
            }
            for (TWList *node = c->merged; node; node = node->next) {
                auto *d = static_cast<MVDevice *>(node->data);
                if (!HasConnection(d)) d->recentDevice = false;
            }
            MVConnectionControllerReleaseDeviceList(c->recents);
            c->recents = nullptr;
        }
    }
    if (had) MVConnectionControllerSaveRecentDevices(c);
}

void MVConnectionControllerSetRecentDevices(MVConnectionController *c, TWList *list) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        if (c->recents) return;
        c->recents = RetainedCopy(list);
    }
    MVConnectionControllerSaveRecentDevices(c);
}

bool MVConnectionControllerIsDeviceRecent(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return false;
    std::lock_guard<std::mutex> hold(c->stateLock);
    return device->recentDevice;
}

void _MVConnectionControllerUpdateStateForDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        for (TWList *list : {c->recents, c->active}) {
            MVDevice *match = TWListGetMatchingDevice(list, device);
            if (match && match != device) {
                match->audioEnabled = device->audioEnabled;
                match->previouslyConnected = device->previouslyConnected;
            }
        }
    }
    MVConnectionControllerSaveRecentDevices(c);
}

TWList *MVConnectionControllerCopyRecentDevices(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->stateLock);
    return RetainedCopy(c->recents);
}

// ---- The active list ----
TWList *MVConnectionControllerGetActiveDevices(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->stateLock);
    return RetainedCopy(c->active);
}

MVDevice *MVConnectionControllerActiveDeviceForDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return nullptr;
    std::lock_guard<std::mutex> hold(c->stateLock);
    MVDevice *match = TWListGetMatchingDevice(c->active, device);
    return match ? MVDeviceRetain(match) : nullptr;
}

MVDevice *MVConnectionControllerCopyDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return nullptr;
    std::lock_guard<std::mutex> hold(c->stateLock);
    return MVDeviceCopy(device);
}

bool MVConnectionControllerIsAnyDeviceActive(MVConnectionController *c) {
    if (!c) return false;
    std::lock_guard<std::mutex> hold(c->stateLock);
    return c->active != nullptr;
}

bool MVConnectionControllerIsDeviceActive(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return false;
    std::lock_guard<std::mutex> hold(c->stateLock);
    MVDevice *match = TWListGetMatchingDevice(c->active, device);
    return match && !match->hasError;
}

bool MVConnectionControllerIsDeviceConnected(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return false;
    std::lock_guard<std::mutex> hold(c->stateLock);
    MVDevice *match = TWListGetMatchingDevice(c->active, device);
    return match && HasConnection(match);
}

bool MVConnectionControllerIsAnyDeviceConnected(MVConnectionController *c) {
    if (!c) return false;
    std::lock_guard<std::mutex> hold(c->stateLock);
    for (TWList *node = c->active; node; node = node->next)
        if (HasConnection(static_cast<MVDevice *>(node->data))) return true;
    return false;
}

bool MVConnectionControllerIsDeviceConnectionActive(MVConnectionController *c, MVDevice *device) {
    MVDevice *match = MVConnectionControllerActiveDeviceForDevice(c, device);
    if (!match) return false;
    TWString *address = MVDeviceGetAddress(match);
    bool active = address && (MVNetworkClientGetAirPlayMirroringConnectionForAddress(c->hub, address) ||
                              MVNetworkClientGetAirPlayAudioConnectionForAddress(c->hub, address));
    MVDeviceRelease(match);
    return active;
}

TWString *MVConnectionControllerGetActiveDevicesDisplayString(MVConnectionController *c) {
    if (!c) return nullptr;
    TWString *text = TWStringCreate(1024);
    std::lock_guard<std::mutex> hold(c->stateLock);
    bool first = true;
    for (TWList *node = c->active; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if (!d->name) continue;
        if (!first) TWStringAppendCString(text, ", ", 2);
        TWStringAppendCString(text, TWStringCString(d->name), TWStringGetLength(d->name));
        first = false;
    }
    return text;
}

bool MVConnectionControllerAddActiveDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return false;
    MVDeviceRetain(device);
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        MVDevice *match = TWListGetMatchingDevice(c->active, device);
        if (match && !match->hasError) {
            MVDeviceRelease(device);
            return false;
        }
        // A failed record gives way to the new one.
        if (match) c->active = MVDeviceRemoveFromList(c->active, match, true);
        device->isActive = true;
        c->active = MVDevicePrepend(c->active, device);
    }
    _MVConnectionControllerAddRecentDevice(c, device);
    MVDeviceRelease(device);
    return true;
}

bool MVConnectionControllerRemoveActiveDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return false;
    MVDeviceRetain(device);
    bool removed;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        removed = TWListContainsDevice(c->active, device);
        c->active = MVDeviceRemoveFromList(c->active, device, true);
    }
    MVDeviceRelease(device);
    return removed;
}
