// MVDevice: the engine's record of one receiver (AirPlay, Google Cast, the
// maker's own receiver, a local output or a typed address), with its
// comparisons, merges, list helpers and dictionary forms.
//
// The record is reference counted and has public fields; it has no lock of
// its own: whoever owns a list of records guards the records in it.
#pragma once

#include <atomic>
#include <cstdint>

#include "twfoundation/TWList.h"
#include "twfoundation/TWObject.h"

struct TWMDNSEnumerate;

// Bits of MVDevice.supportedProtocols.
enum : uint32_t {
    kMVDeviceProtocolAirPlayAudio = 0x1,
    kMVDeviceProtocolAirPlayMirroring = 0x2,
    kMVDeviceProtocolAirPlayMedia = 0x4,
    kMVDeviceProtocolCast = 0x8,
    kMVDeviceProtocolBluetoothLE = 0x10,
    kMVDeviceProtocolBluetoothLEConfirmed = 0x20,
    kMVDeviceProtocolLocalAudio = 0x40,
    kMVDeviceProtocolCastAudio = 0x80,
    kMVDeviceProtocolTSP = 0x100,
    kMVDeviceProtocolDisplay = 0x200,
    kMVDeviceProtocolAirPlayFamily = 0x37,
};

// Values of MVDevice.deviceType.
enum : int32_t {
    kMVDeviceTypeUnknown = 0,
    kMVDeviceTypeMacBook = 1,
    kMVDeviceTypeMacMini = 2,
    kMVDeviceTypePC = 3,
    kMVDeviceTypeOtherHost = 4,
    kMVDeviceTypeAppleTV = 5,
    kMVDeviceTypeAndroid = 6,
    kMVDeviceTypeSpeaker = 7,
    kMVDeviceTypeTyped = 8,
    kMVDeviceTypeCast = 9,
    kMVDeviceTypeLocalAudio = 10,
    kMVDeviceTypeMacPro = 11,
    kMVDeviceTypeAudioAccessory = 12,
    kMVDeviceTypeThirdPartyAirPlay = 13,
};

// TWAudioMode bits (shared with capture and the audio connections).
enum : uint32_t {
    kMVDeviceAudioModeUnknown = 1,
    kMVDeviceAudioModeL16 = 2,
    kMVDeviceAudioModeALAC = 4,
    kMVDeviceAudioModeAAC = 8,
    kMVDeviceAudioModeAAC_ELD = 16,
    kMVDeviceAudioModeOpus = 32,
};

typedef struct MVDevice {
    std::atomic<int32_t> referenceCount;
    bool isLegacyAirPlay;
    int32_t deviceType;
    TWString *name;
    TWString *address;
    TWString *ipAddress;
    TWString *webSocketAddress;
    TWString *deviceId;
    int32_t mirroringPort;
    int32_t audioPort;
    int32_t mediaPort;
    bool hasPin;
    bool hasPassword;
    TWString *savedPassword;
    double sourceVersion;
    uint32_t airplayEncryptionTypes;
    uint32_t statusFlags;
    bool isAudioOnly;
    int32_t forcedProtocol;
    int32_t maxMediaResWidth;
    int32_t maxMediaResHeight;
    uint32_t supportedProtocols;
    int64_t features;
    int32_t browseGeneration;
    int64_t lastSeenSeconds;
    int32_t lastSeenMicroseconds;
    bool queryPending;
    bool waitingOnPassword;
    int32_t hasError; // 0, or the error type of the receiver's last failure (1 to 7)
    bool isActive;
    bool recentDevice;
    bool isVisible;
    bool isResolving;
    bool audioConnected;
    bool mirroringConnected;
    bool mediaConnected;
    bool audioEnabled;
    bool switchingToMedia;
    int32_t mediaState;
    bool previouslyConnected;
    float volumeLevel;
    bool isVolumeLevelManual;
    float underscan;
    bool isUnderscanSet;
    uint32_t audioModes;
    struct TWMDNSEnumerate *enumerator; // not retained
    bool probed;
    bool resolveOnly;
    bool resolveFailed;
    TWString *displayName;
    TWData *mirroringTxtRecord;
    TWData *audioTxtRecord;
    TWString *macAddress;
    TWString *roomName;
    bool useRouterAddress;
    TWString *routerAddress;
} MVDevice;

// Lifetime and merging.
MVDevice *MVDeviceCreate(void);
MVDevice *MVDeviceRetain(MVDevice *device);
void MVDeviceRelease(MVDevice *device);
MVDevice *MVDeviceCopy(const MVDevice *device);
void MVDeviceUpdateIfIneeded(MVDevice *target, const MVDevice *source);
MVDevice *MVDeviceWithDictionary(TWDictionary *dictionary);
void MVDeviceLoadFromDictionary(MVDevice *device, TWDictionary *dictionary);

// Setters: the record retains the new object and releases the old one; NULL clears.
void MVDeviceSetName(MVDevice *device, TWString *value);
void MVDeviceSetDisplayName(MVDevice *device, TWString *value);
void MVDeviceSetRoomName(MVDevice *device, TWString *value);
void MVDeviceSetAddress(MVDevice *device, TWString *value);
void MVDeviceSetIPAddress(MVDevice *device, TWString *value);
void MVDeviceSetRouterAddress(MVDevice *device, TWString *value);
void MVDeviceSetDeviceId(MVDevice *device, TWString *value);
void MVDeviceSetSavedPassword(MVDevice *device, TWString *value);
void MVDeviceSetMacAddress(MVDevice *device, TWString *value);
void MVDeviceSetWebSocketAddress(MVDevice *device, TWString *value);
void MVDeviceSetMirroringTxtRecord(MVDevice *device, TWData *value);
void MVDeviceSetAudioTxtRecord(MVDevice *device, TWData *value);

// Getters (borrowed) and predicates.
TWString *MVDeviceGetAddress(const MVDevice *device);
TWString *MVDeviceGetIdentifier(const MVDevice *device);
TWString *MVDeviceGetWebSocketAddress(const MVDevice *device);
bool MVDeviceIsConnected(const MVDevice *device);
bool MVDeviceIsConnecting(const MVDevice *device);
bool MVDeviceIsMediaCapable(const MVDevice *device);
uint32_t MVDeviceGetAudioMode(const MVDevice *device);
void MVDeviceLogSupportedAudioModes(const MVDevice *device);
bool MVDeviceEquals(const MVDevice *a, const MVDevice *b);
// For TWListSortUsingFunction: 0 before, 1 equal, 2 after.
int MVDeviceNameCompare(void *a, void *b, void *context);
int MVDeviceRecentCompare(void *a, void *b, void *context);

// Lists of records (TWList node data is the record; a list holds one reference each).
bool TWListContainsDevice(TWList *list, const MVDevice *device);
MVDevice *TWListGetMatchingDevice(TWList *list, const MVDevice *device);
bool TWListContainsDeviceAddress(TWList *list, const char *address);
MVDevice *TWListGetMVDeviceForAddress(TWList *list, const char *address);
MVDevice *TWListGetMVDeviceWithInfo(TWList *list, const char *address, const char *ipAddress, const char *deviceId,
                                    int32_t protocols);
MVDevice *TWListGetMVDeviceWithInfoMirroring(TWList *list, const char *address, const char *ipAddress,
                                             const char *deviceId, int32_t protocols);
int32_t MVDeviceListIndexOfDevice(TWList *list, const MVDevice *device);
MVDevice *TWListGetDeviceForDeviceId(TWList *list, const char *deviceId);
MVDevice *TWListGetMVDeviceForName(TWList *list, const char *name);
void MVDeviceListUpdateMatchingDevices(TWList *list, const MVDevice *device);
TWList *MVDeviceAppend(TWList *list, MVDevice *device);
TWList *MVDevicePrepend(TWList *list, MVDevice *device);
TWList *MVDeviceRemoveFromList(TWList *list, const MVDevice *device, bool release);
void MVDevicePrintTWList(TWList *list);

// Dictionary forms: new dictionaries and records (+1).
TWDictionary *MVDeviceRemoteDestinationDict(const MVDevice *device);
MVDevice *MVDeviceCreateWithRemoteDestinationDict(const TWDictionary *dictionary);
TWDictionary *MVDeviceRecentDeviceDict(const MVDevice *device);
MVDevice *MVDeviceCreateWithRecentDeviceDict(const TWDictionary *dictionary);
TWDictionary *MVDeviceCreateTesselEndpointConfiguration(const MVDevice *device);
