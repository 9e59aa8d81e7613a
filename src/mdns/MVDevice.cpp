#include "mdns/MVDevice.h"

#include <new>
#include <string>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "MVDEVICE";

const char *text(const TWString *string) { return string ? TWStringCString(string) : nullptr; }

// For log lines: a missing string prints as "(none)", never as a null %s.
const char *shown(const TWString *string) { return string ? TWStringCString(string) : "(none)"; }

// Replaces *slot with value (retained), releasing the old object.
void replace(TWObject **slot, TWObject *value)
{
    if (*slot == value) return;
    TWObjectRetain(value);
    TWObjectRelease(*slot);
    *slot = value;
}

// The same, but an equal value leaves the field as it is.
void replaceUnlessEqual(TWObject **slot, TWObject *value)
{
    if (*slot && value && TWObjectEquals(*slot, value)) return;
    replace(slot, value);
}

bool isAirPlay(const MVDevice *device) { return (device->supportedProtocols & kMVDeviceProtocolAirPlayFamily) != 0; }

bool anyConnection(const MVDevice *device)
{
    return device->audioConnected || device->mirroringConnected || device->mediaConnected;
}

bool allConnections(const MVDevice *device)
{
    return device->audioConnected && device->mirroringConnected && device->mediaConnected;
}

TWObject *key(const char *name) { return TWStringWithCString(name, uint32_t(std::char_traits<char>::length(name))); }

// Dictionary setters that consume the value they are given.
void put(TWDictionary *dictionary, const char *name, TWObject *value)
{
    TWObject *k = key(name);
    TWDictionarySetObjectForKey(dictionary, value, k);
    TWObjectRelease(k);
    TWObjectRelease(value);
}
void putS32(TWDictionary *d, const char *name, int32_t value) { put(d, name, TWNumberWithSInt32Value(value)); }
void putU32(TWDictionary *d, const char *name, uint32_t value) { put(d, name, TWNumberWithUInt32Value(value)); }
void putBool(TWDictionary *d, const char *name, bool value) { put(d, name, TWNumberWithBoolValue(value)); }
void putDouble(TWDictionary *d, const char *name, double value) { put(d, name, TWNumberWithDoubleValue(value)); }
void putString(TWDictionary *d, const char *name, TWString *value)
{
    if (value) put(d, name, TWObjectRetain(value));
}

void putIdentity(TWDictionary *d, const MVDevice *device)
{
    putString(d, "name", device->name);
    putString(d, "address", device->address);
    putString(d, "ipAddress", device->ipAddress);
    putString(d, "deviceId", device->deviceId);
}

void readIdentity(MVDevice *device, const TWDictionary *d)
{
    MVDeviceSetName(device, TWObjectAsString(TWDictionaryObjectForCKey(d, "name")));
    MVDeviceSetAddress(device, TWObjectAsString(TWDictionaryObjectForCKey(d, "address")));
    MVDeviceSetIPAddress(device, TWObjectAsString(TWDictionaryObjectForCKey(d, "ipAddress")));
    MVDeviceSetDeviceId(device, TWObjectAsString(TWDictionaryObjectForCKey(d, "deviceId")));
}

template <typename T, typename Get> void readNumber(const TWDictionary *d, const char *name, T &field, Get get)
{
    if (TWObject *value = TWDictionaryObjectForCKey(d, name)) field = T(get(value));
}

} // namespace

MVDevice *MVDeviceCreate(void)
{
    MVDevice *device = new (std::nothrow) MVDevice{};
    if (!device) return nullptr;
    device->referenceCount.store(1);
    device->mirroringPort = 7000;
    device->mediaPort = 7000;
    device->maxMediaResWidth = 1920;
    device->maxMediaResHeight = 1080;
    device->supportedProtocols = 7;
    device->audioEnabled = true;
    device->volumeLevel = -15.0f;
    device->audioModes = kMVDeviceAudioModeUnknown;
    return device;
}

MVDevice *MVDeviceRetain(MVDevice *device)
{
    if (device) device->referenceCount.fetch_add(1, std::memory_order_relaxed);
    return device;
}

void MVDeviceRelease(MVDevice *device)
{
    if (!device) return;
    if (device->referenceCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    TWObject *fields[] = {device->name,          device->address,           device->ipAddress,
                          device->webSocketAddress, device->deviceId,       device->savedPassword,
                          device->displayName,   device->mirroringTxtRecord, device->audioTxtRecord,
                          device->macAddress,    device->roomName,          device->routerAddress};
    for (TWObject *field : fields) TWObjectRelease(field);
    delete device;
}

MVDevice *MVDeviceCopy(const MVDevice *device)
{
    if (!device) return nullptr;
    MVDevice *copy = MVDeviceCreate();
    if (!copy) return nullptr;
    copy->isLegacyAirPlay = device->isLegacyAirPlay;
    copy->deviceType = device->deviceType;
    copy->name = TWStringCopy(device->name);
    copy->address = TWStringCopy(device->address);
    copy->ipAddress = TWStringCopy(device->ipAddress);
    copy->webSocketAddress = TWObjectRetain(device->webSocketAddress);
    copy->deviceId = TWStringCopy(device->deviceId);
    copy->mirroringPort = device->mirroringPort;
    copy->audioPort = device->audioPort;
    copy->mediaPort = device->mediaPort;
    copy->hasPin = device->hasPin;
    copy->hasPassword = device->hasPassword;
    copy->savedPassword = TWStringCopy(device->savedPassword);
    copy->sourceVersion = device->sourceVersion;
    copy->airplayEncryptionTypes = device->airplayEncryptionTypes;
    copy->isAudioOnly = device->isAudioOnly;
    copy->forcedProtocol = device->forcedProtocol;
    copy->maxMediaResWidth = device->maxMediaResWidth;
    copy->maxMediaResHeight = device->maxMediaResHeight;
    copy->supportedProtocols = device->supportedProtocols;
    copy->features = device->features;
    copy->browseGeneration = device->browseGeneration;
    copy->lastSeenSeconds = device->lastSeenSeconds;
    copy->lastSeenMicroseconds = device->lastSeenMicroseconds;
    copy->waitingOnPassword = device->waitingOnPassword;
    copy->hasError = device->hasError;
    copy->isActive = device->isActive;
    copy->recentDevice = device->recentDevice;
    copy->isVisible = device->isVisible;
    copy->audioConnected = device->audioConnected;
    copy->mirroringConnected = device->mirroringConnected;
    copy->mediaConnected = device->mediaConnected;
    copy->audioEnabled = device->audioEnabled;
    copy->switchingToMedia = device->switchingToMedia;
    copy->mediaState = device->mediaState;
    copy->previouslyConnected = device->previouslyConnected;
    copy->volumeLevel = device->volumeLevel;
    copy->isVolumeLevelManual = device->isVolumeLevelManual;
    copy->underscan = device->underscan;
    copy->isUnderscanSet = device->isUnderscanSet;
    copy->mirroringTxtRecord = TWDataCopy(device->mirroringTxtRecord);
    copy->audioTxtRecord = TWDataCopy(device->audioTxtRecord);
    copy->macAddress = TWStringCopy(device->macAddress);
    copy->useRouterAddress = device->useRouterAddress;
    copy->routerAddress = TWStringCopy(device->routerAddress);
    return copy;
}

void MVDeviceUpdateIfIneeded(MVDevice *target, const MVDevice *source)
{
    if (!target || !source || target == source) return;
    if (source->name) MVDeviceSetName(target, source->name);
    if (source->address) MVDeviceSetAddress(target, source->address);
    if (source->ipAddress) MVDeviceSetIPAddress(target, source->ipAddress);
    if (source->webSocketAddress) MVDeviceSetWebSocketAddress(target, source->webSocketAddress);
    if (!target->mirroringTxtRecord && source->mirroringTxtRecord)
        MVDeviceSetMirroringTxtRecord(target, source->mirroringTxtRecord);
    if (!target->audioTxtRecord && source->audioTxtRecord) MVDeviceSetAudioTxtRecord(target, source->audioTxtRecord);
    if (!target->macAddress && source->macAddress) MVDeviceSetMacAddress(target, source->macAddress);
    target->mirroringPort = source->mirroringPort;
    target->audioPort = source->audioPort;
    target->mediaPort = source->mediaPort;
    target->lastSeenSeconds = source->lastSeenSeconds;
    target->lastSeenMicroseconds = source->lastSeenMicroseconds;
    target->browseGeneration = source->browseGeneration;
    target->audioModes = source->audioModes;
    target->sourceVersion = source->sourceVersion;
    target->forcedProtocol = source->forcedProtocol;
    target->isVolumeLevelManual = source->isVolumeLevelManual;
    target->maxMediaResWidth = source->maxMediaResWidth;
    target->maxMediaResHeight = source->maxMediaResHeight;
    if (source->features != 0) target->features = source->features;
    if (source->isAudioOnly) target->isAudioOnly = true;
    if (source->isLegacyAirPlay) target->isLegacyAirPlay = true;
    uint32_t protocols = target->supportedProtocols | source->supportedProtocols;
    // A Cast receiver is never AirPlay at the same time: the Cast bit wins.
    if (protocols & kMVDeviceProtocolCast) protocols = kMVDeviceProtocolCast;
    target->supportedProtocols = protocols;
    if (target->airplayEncryptionTypes == 0) target->airplayEncryptionTypes = source->airplayEncryptionTypes;
}

MVDevice *MVDeviceWithDictionary(TWDictionary *)
{
    TW_LOGE(kTag, "Attempted to load a device from a dictionary without mDNS support enabled");
    return MVDeviceCreate();
}

void MVDeviceLoadFromDictionary(MVDevice *, TWDictionary *)
{
    TW_LOGE(kTag, "Attempted to load a device from a dictionary without mDNS support enabled");
}

void MVDeviceSetName(MVDevice *d, TWString *v) { if (d) replaceUnlessEqual(&d->name, v); }
void MVDeviceSetDisplayName(MVDevice *d, TWString *v) { if (d) replaceUnlessEqual(&d->displayName, v); }
void MVDeviceSetRoomName(MVDevice *d, TWString *v) { if (d) replaceUnlessEqual(&d->roomName, v); }
void MVDeviceSetAddress(MVDevice *d, TWString *v) { if (d) replaceUnlessEqual(&d->address, v); }
void MVDeviceSetIPAddress(MVDevice *d, TWString *v) { if (d) replaceUnlessEqual(&d->ipAddress, v); }
void MVDeviceSetRouterAddress(MVDevice *d, TWString *v) { if (d) replaceUnlessEqual(&d->routerAddress, v); }
void MVDeviceSetDeviceId(MVDevice *d, TWString *v) { if (d) replace(&d->deviceId, v); }
void MVDeviceSetSavedPassword(MVDevice *d, TWString *v) { if (d) replace(&d->savedPassword, v); }
void MVDeviceSetMacAddress(MVDevice *d, TWString *v) { if (d) replace(&d->macAddress, v); }
void MVDeviceSetWebSocketAddress(MVDevice *d, TWString *v) { if (d) replace(&d->webSocketAddress, v); }
void MVDeviceSetMirroringTxtRecord(MVDevice *d, TWData *v) { if (d) replace(&d->mirroringTxtRecord, v); }
void MVDeviceSetAudioTxtRecord(MVDevice *d, TWData *v) { if (d) replace(&d->audioTxtRecord, v); }

TWString *MVDeviceGetAddress(const MVDevice *device)
{
    if (!device) return nullptr;
    if (device->useRouterAddress && device->routerAddress) return device->routerAddress;
    return device->ipAddress ? device->ipAddress : device->address;
}

TWString *MVDeviceGetIdentifier(const MVDevice *device)
{
    if (!device) return nullptr;
    if (device->deviceId) return device->deviceId;
    return device->address ? device->address : device->ipAddress;
}

TWString *MVDeviceGetWebSocketAddress(const MVDevice *device) { return device ? device->webSocketAddress : nullptr; }

bool MVDeviceIsConnected(const MVDevice *device)
{
    return device && anyConnection(device) && !device->waitingOnPassword;
}

bool MVDeviceIsConnecting(const MVDevice *device)
{
    return device && !device->hasError && device->isActive && !MVDeviceIsConnected(device);
}

bool MVDeviceIsMediaCapable(const MVDevice *device)
{
    return device && (device->supportedProtocols & (kMVDeviceProtocolAirPlayMedia | kMVDeviceProtocolCast));
}

uint32_t MVDeviceGetAudioMode(const MVDevice *device)
{
    static const uint32_t preferred[] = {kMVDeviceAudioModeAAC_ELD, kMVDeviceAudioModeALAC, kMVDeviceAudioModeAAC,
                                         kMVDeviceAudioModeOpus, kMVDeviceAudioModeL16};
    if (device)
        for (uint32_t mode : preferred)
            if (device->audioModes & mode) return mode;
    return kMVDeviceAudioModeAAC_ELD;
}

void MVDeviceLogSupportedAudioModes(const MVDevice *device)
{
    if (!device) return;
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{kMVDeviceAudioModeAAC_ELD, " TWAudioModeAAC_ELD"}, {kMVDeviceAudioModeALAC, " TWAudioModeALAC"},
                 {kMVDeviceAudioModeAAC, " TWAudioModeAAC"},         {kMVDeviceAudioModeL16, " TWAudioModeL16"},
                 {kMVDeviceAudioModeUnknown, " TWAudioModeUnknown"}, {kMVDeviceAudioModeOpus, " TWAudioModeOpus"}};
    std::string line = "MVDevice Supported AudioModes:";
    for (const auto &entry : names)
        if (device->audioModes & entry.bit) line += entry.name;
    line += "\n";
    TW_LOGI(kTag, "%s", line.c_str());
}

bool MVDeviceEquals(const MVDevice *a, const MVDevice *b)
{
    if (a == b) return true;
    if (!a || !b) return false;
    bool aCast = a->supportedProtocols & kMVDeviceProtocolCast, bCast = b->supportedProtocols & kMVDeviceProtocolCast;
    if (aCast != bCast || isAirPlay(a) != isAirPlay(b)) return false;
    if ((a->supportedProtocols ^ b->supportedProtocols) & kMVDeviceProtocolTSP) return false;
    if ((aCast && isAirPlay(b)) || (bCast && isAirPlay(a))) return false;
    // Two receivers can share a host (and so its name and address): known
    // device ids that differ always tell them apart.
    if (a->deviceId && b->deviceId && TWStringGetLength(a->deviceId) > 0 && TWStringGetLength(b->deviceId) > 0 &&
        !TWObjectEquals(a->deviceId, b->deviceId))
        return false;
    if (a->address && b->address) return TWObjectEquals(a->address, b->address);
    if (a->ipAddress && b->ipAddress) return TWObjectEquals(a->ipAddress, b->ipAddress);
    if (a->deviceId && b->deviceId) return TWObjectEquals(a->deviceId, b->deviceId);
    return false;
}

int MVDeviceNameCompare(void *a, void *b, void *)
{
    return TWStringCompare(static_cast<MVDevice *>(a)->name, static_cast<MVDevice *>(b)->name);
}

int MVDeviceRecentCompare(void *left, void *right, void *)
{
    const MVDevice *a = static_cast<MVDevice *>(left), *b = static_cast<MVDevice *>(right);
    if (!anyConnection(a)) return anyConnection(b) ? 0 : 1;
    if (!allConnections(b)) return 2;
    return allConnections(a) ? 1 : 0;
}

bool TWListContainsDevice(TWList *list, const MVDevice *device) { return TWListGetMatchingDevice(list, device); }

MVDevice *TWListGetMatchingDevice(TWList *list, const MVDevice *device)
{
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (MVDeviceEquals(entry, device)) return entry;
    }
    return nullptr;
}

bool TWListContainsDeviceAddress(TWList *list, const char *address) { return TWListGetMVDeviceForAddress(list, address); }

MVDevice *TWListGetMVDeviceForAddress(TWList *list, const char *address)
{
    if (!address) return nullptr;
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (CStringEqualToCString(text(entry->address), address) || CStringEqualToCString(text(entry->ipAddress), address))
            return entry;
    }
    return nullptr;
}

static bool identityMatches(const MVDevice *entry, const char *address, const char *ipAddress, const char *deviceId)
{
    return CStringEqualToCString(text(entry->address), address) ||
           CStringEqualToCString(text(entry->ipAddress), ipAddress) ||
           CStringEqualToCString(text(entry->deviceId), deviceId);
}

MVDevice *TWListGetMVDeviceWithInfo(TWList *list, const char *address, const char *ipAddress, const char *deviceId,
                                    int32_t protocols)
{
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (identityMatches(entry, address, ipAddress, deviceId) && entry->supportedProtocols == uint32_t(protocols))
            return entry;
    }
    return nullptr;
}

MVDevice *TWListGetMVDeviceWithInfoMirroring(TWList *list, const char *address, const char *ipAddress,
                                             const char *deviceId, int32_t protocols)
{
    uint32_t asked = uint32_t(protocols);
    if (!(asked & kMVDeviceProtocolAirPlayMirroring)) return nullptr;
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (!identityMatches(entry, address, ipAddress, deviceId)) continue;
        if ((entry->supportedProtocols & kMVDeviceProtocolAirPlayMirroring) ||
            ((asked & kMVDeviceProtocolCast) && (entry->supportedProtocols & kMVDeviceProtocolCast)))
            return entry;
    }
    return nullptr;
}

int32_t MVDeviceListIndexOfDevice(TWList *list, const MVDevice *device)
{
    if (!device) return -1;
    int32_t index = 0;
    for (TWList *node = list; node; node = node->next, index++) {
        const MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (CStringEqualToCString(text(entry->address), text(device->address))) return index;
        if (entry->ipAddress && device->ipAddress &&
            CStringEqualToCString(text(entry->ipAddress), text(device->ipAddress)))
            return index;
    }
    return -1;
}

MVDevice *TWListGetDeviceForDeviceId(TWList *list, const char *deviceId)
{
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (CStringEqualToCString(text(entry->deviceId), deviceId)) return entry;
    }
    return nullptr;
}

MVDevice *TWListGetMVDeviceForName(TWList *list, const char *name)
{
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (CStringEqualToCString(text(entry->name), name)) return entry;
    }
    return nullptr;
}

void MVDeviceListUpdateMatchingDevices(TWList *list, const MVDevice *device)
{
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (MVDeviceEquals(entry, device)) MVDeviceUpdateIfIneeded(entry, device);
    }
}

TWList *MVDeviceAppend(TWList *list, MVDevice *device)
{
    return TWListAppend(list, MVDeviceRetain(device), sizeof(MVDevice));
}

TWList *MVDevicePrepend(TWList *list, MVDevice *device)
{
    return TWListPrepend(list, MVDeviceRetain(device), sizeof(MVDevice));
}

TWList *MVDeviceRemoveFromList(TWList *list, const MVDevice *device, bool release)
{
    for (TWList *node = list; node; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if (!MVDeviceEquals(entry, device)) continue;
        list = TWListRemoveLink(list, node);
        TWListFree(node);
        if (release) MVDeviceRelease(entry);
        return list;
    }
    return list;
}

void MVDevicePrintTWList(TWList *list)
{
    for (TWList *node = list; node; node = node->next) {
        const MVDevice *d = static_cast<MVDevice *>(node->data);
        TW_LOGD(kTag, "Device: %s (%p) IP: %s did: %s protocol: %s audio port: %i isEnabled: %i\n", shown(d->name),
                static_cast<const void *>(d), shown(d->address), shown(d->deviceId), isAirPlay(d) ? "AirPlay" : "Cast",
                d->audioPort, d->isVisible);
    }
}

TWDictionary *MVDeviceRemoteDestinationDict(const MVDevice *device)
{
    if (!device) return nullptr;
    TWDictionary *d = TWDictionaryWithCapacity(24);
    putS32(d, "deviceType", device->deviceType);
    putS32(d, "supportedProtocols", int32_t(device->supportedProtocols));
    putS32(d, "audioPort", device->audioPort);
    putS32(d, "mirroringPort", device->mirroringPort);
    putS32(d, "mediaPort", device->mediaPort);
    putBool(d, "audioConnected", device->audioConnected);
    putBool(d, "mirroringConnected", device->mirroringConnected);
    putBool(d, "mediaConnected", device->mediaConnected);
    putBool(d, "audioEnabled", device->audioEnabled);
    putBool(d, "recentDevice", device->recentDevice);
    putBool(d, "isActive", device->isActive);
    putBool(d, "waitingOnPassword", device->waitingOnPassword);
    putBool(d, "hasError", device->hasError);
    putDouble(d, "underscan", device->underscan);
    putDouble(d, "volumeLevel", device->volumeLevel);
    putIdentity(d, device);
    return d;
}

MVDevice *MVDeviceCreateWithRemoteDestinationDict(const TWDictionary *d)
{
    MVDevice *device = MVDeviceCreate();
    if (!device || !d) return device;
    readIdentity(device, d);
    readNumber(d, "deviceType", device->deviceType, TWNumberSInt32Value);
    readNumber(d, "supportedProtocols", device->supportedProtocols, TWNumberUInt32Value);
    readNumber(d, "audioConnected", device->audioConnected, TWNumberBoolValue);
    readNumber(d, "mirroringConnected", device->mirroringConnected, TWNumberBoolValue);
    readNumber(d, "mediaConnected", device->mediaConnected, TWNumberBoolValue);
    readNumber(d, "audioEnabled", device->audioEnabled, TWNumberBoolValue);
    readNumber(d, "underscan", device->underscan, TWNumberDoubleValue);
    readNumber(d, "volumeLevel", device->volumeLevel, TWNumberDoubleValue);
    return device;
}

TWDictionary *MVDeviceRecentDeviceDict(const MVDevice *device)
{
    if (!device) return nullptr;
    TWDictionary *d = TWDictionaryWithCapacity(24);
    putS32(d, "deviceType", device->deviceType);
    putU32(d, "supportedProtocols", device->supportedProtocols);
    putS32(d, "forcedProtocol", device->forcedProtocol);
    putU32(d, "airplayEncryptionTypes", device->airplayEncryptionTypes);
    putS32(d, "audioPort", device->audioPort);
    putS32(d, "mirroringPort", device->mirroringPort);
    putS32(d, "mediaPort", device->mediaPort);
    putDouble(d, "underscan", device->underscan);
    putDouble(d, "volumeLevel", device->volumeLevel);
    putBool(d, "isVolumeLevelManual", device->isVolumeLevelManual);
    putBool(d, "audioEnabled", device->audioEnabled);
    putBool(d, "previouslyConnected", device->previouslyConnected);
    putS32(d, "maxMediaResWidth", device->maxMediaResWidth);
    putS32(d, "maxMediaResHeight", device->maxMediaResHeight);
    putIdentity(d, device);
    return d;
}

MVDevice *MVDeviceCreateWithRecentDeviceDict(const TWDictionary *d)
{
    MVDevice *device = MVDeviceCreate();
    if (!device) return nullptr;
    device->recentDevice = true;
    if (!d) return device;
    readNumber(d, "deviceType", device->deviceType, TWNumberSInt32Value);
    readNumber(d, "supportedProtocols", device->supportedProtocols, TWNumberUInt32Value);
    readNumber(d, "forcedProtocol", device->forcedProtocol, TWNumberSInt32Value);
    readNumber(d, "airplayEncryptionTypes", device->airplayEncryptionTypes, TWNumberUInt32Value);
    readNumber(d, "audioPort", device->audioPort, TWNumberSInt32Value);
    readNumber(d, "mirroringPort", device->mirroringPort, TWNumberSInt32Value);
    readNumber(d, "mediaPort", device->mediaPort, TWNumberSInt32Value);
    readNumber(d, "underscan", device->underscan, TWNumberDoubleValue);
    readNumber(d, "volumeLevel", device->volumeLevel, TWNumberDoubleValue);
    readNumber(d, "isVolumeLevelManual", device->isVolumeLevelManual, TWNumberBoolValue);
    readNumber(d, "audioEnabled", device->audioEnabled, TWNumberBoolValue);
    readNumber(d, "previouslyConnected", device->previouslyConnected, TWNumberBoolValue);
    TWObject *width = TWDictionaryObjectForCKey(d, "maxMediaResWidth");
    TWObject *height = TWDictionaryObjectForCKey(d, "maxMediaResHeight");
    if (width && height) {
        device->maxMediaResWidth = TWNumberSInt32Value(width);
        device->maxMediaResHeight = TWNumberSInt32Value(height);
    }
    readIdentity(device, d);
    return device;
}

TWDictionary *MVDeviceCreateTesselEndpointConfiguration(const MVDevice *device)
{
    if (!device) return nullptr;
    TWDictionary *d = TWDictionaryWithCapacity(8);
    putString(d, "displayName", device->displayName ? device->displayName : device->name);
    bool cast = false;
    if (device->supportedProtocols & kMVDeviceProtocolAirPlayMirroring) {
        put(d, "deviceType", key("AirPlay"));
    } else if (device->supportedProtocols & kMVDeviceProtocolCast) {
        put(d, "deviceType", key("Cast"));
        cast = true;
    }
    TWArray *manual = TWArrayWithCapacity(1);
    if (device->ipAddress) TWArrayAddObject(manual, device->ipAddress);
    put(d, "manualIpAddresses", manual);

    TWDictionary *identifiers = TWDictionaryWithCapacity(3);
    putString(identifiers, "deviceid", device->deviceId);
    putString(identifiers, "mac", device->macAddress);
    putString(identifiers, "ip", device->ipAddress);
    put(d, "identifiers", identifiers);

    auto record = [device](int32_t port, TWData *txt) {
        TWDictionary *r = TWDictionaryWithCapacity(4);
        TWArray *addresses = TWArrayWithCapacity(1);
        if (device->address) TWArrayAddObject(addresses, device->address);
        put(r, "addresses", addresses);
        putString(r, "name", device->name);
        putS32(r, "port", port);
        if (txt) put(r, "txtRecord", TWObjectRetain(txt));
        return r;
    };
    TWDictionary *records = TWDictionaryWithCapacity(2);
    put(records, cast ? "_googlecast" : "_airplay", record(device->mirroringPort, device->mirroringTxtRecord));
    if (device->audioTxtRecord) put(records, "_raop", record(device->audioPort, device->audioTxtRecord));
    put(d, "lastKnownMdnsRecords", records);

    TWDictionary *preferences = TWDictionaryWithCapacity(1);
    putDouble(preferences, "underscan", device->underscan);
    put(d, "preferences", preferences);
    return d;
}
