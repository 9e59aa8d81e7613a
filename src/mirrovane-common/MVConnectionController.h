// MVConnectionController: the engine's top object. It owns the output hub,
// receiver discovery (mDNS and Bluetooth LE), the sleep manager, the
// remote-control host, the engine's three key-value stores, the statistics
// tracker and the receiver lists, and relays every engine event to the
// application through one callback set.
//
// Threads and locks: hub events arrive on the hub's event thread, discovery
// events on the mDNS and Bluetooth threads, the application calls in from any
// thread. The list mutex guards the merged and filtered receiver lists and the
// filter text; the receiver-state lock guards the active and recent lists and
// the receivers' state bytes. Where both are taken, the list mutex comes
// first. Neither is held while the controller calls the hub, the remote
// manager or an application callback.
#pragma once

#include <cstdint>

#include "capture/MVAudioCaptureMethod.h"
#include "capture/MVCaptureMethod.h"
#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "mdns/MVDevice.h"
#include "mdns/TWMDNSEnumerate.h"
#include "media-streaming/MVMediaCapture.h"
#include "mirrovane-common/MVNetworkClient.h"
#include "mirrovane-common/TWStatsTracker.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWObject.h"

typedef struct MVConnectionController MVConnectionController;

// Source types of MVConnectionControllerSetActiveSourceType.
enum : int32_t {
    kMVSourceTypeAudioOnly = 5,
    kMVSourceTypeMediaFile = 6,
    kMVSourceTypePlaylist = 8,
};

// The stores and keys the controller persists.
#define kMVConnectionControllerSettingsStoreName "com.tarnwick.mirrovane-3-storage"
#define kMVConnectionControllerExplodedStoreName "com.tarnwick.mirrovane3"
#define kMVConnectionControllerSecureStoreName "com.tarnwick.mirrovane3-secure"
#define kMVConnectionControllerStatsStoreName "com.tarnwick.mirrovane-3-stats"
#define kMVConnectionControllerRemotesStoreName "com.tarnwick.mvremotes"
// The 16-byte sealing key of the settings and secure stores, made at first
// start beside the stores (mode 0600) and never changed afterwards.
#define kMVConnectionControllerSealKeyFileName "com.tarnwick.mirrovane3.sealkey"

// ---- The application's callbacks (the controller first, the context where shown) ----
typedef void (*MVConnectionControllerDeviceDidConnectCallback)(MVConnectionController *controller, MVDevice *device,
                                                               void *context);
typedef void (*MVConnectionControllerDeviceDidDisconnectCallback)(MVConnectionController *controller,
                                                                  MVDevice *device, int32_t errorType,
                                                                  void *context);
typedef void (*MVConnectionControllerSaveRecentDevicesCallback)(MVConnectionController *controller);
typedef void (*MVConnectionControllerDeviceWantsPasswordCallback)(MVConnectionController *controller,
                                                                  MVDevice *device, void *context);
typedef void (*MVConnectionControllerStatusCallback)(MVConnectionController *controller, bool hasPlayPause,
                                                     int32_t playing, bool hasDurationAndPosition,
                                                     TWObject *previewImage, int32_t mediaState, double duration,
                                                     double position, void *context);
typedef void (*MVConnectionControllerDisplayErrorCallback)(MVConnectionController *controller, TWString *message,
                                                           int32_t errorType, MVDevice *device, void *context);
typedef void (*MVConnectionControllerDeviceListDidUpdateCallback)(MVConnectionController *controller,
                                                                  void *context);
typedef void (*MVConnectionControllerHasStatsCallback)(MVConnectionController *controller, TWString *text,
                                                       void *context);
typedef void (*MVConnectionControllerLostContentCallback)(MVConnectionController *controller, const char *text,
                                                          void *context);
typedef void (*MVConnectionControllerVolumeChangedCallback)(MVConnectionController *controller, void *context,
                                                            double volume);
typedef void (*MVConnectionControllerEventCallback)(MVConnectionController *controller, void *context);
// The media capture's percent-initialized reports, forwarded.
typedef void (*MVConnectionControllerMediaInitializeCallback)(MVConnectionController *controller, void *context,
                                                              TWString *path, float fraction);
typedef void (*MVConnectionControllerHasStatsCaptureReportCallback)(MVConnectionController *controller,
                                                                    void *context);

// ---- Creation ----
// The capture methods are borrowed and must outlive the controller;
// audioCaptureMethod may be NULL. encoderMask -1 allows every encoder.
MVConnectionController *MVConnectionControllerCreate(MVCaptureMethod *videoCaptureMethod, int32_t encoderMask,
                                                     MVAudioCaptureMethod *audioCaptureMethod,
                                                     MVOHTTPHeaderSettings *headerSettings);
// Ends everything the controller owns (no callback runs once it returns),
// then frees the record.
void MVConnectionControllerDestroy(MVConnectionController *controller);

void MVConnectionControllerSetCallbacks(
    MVConnectionController *controller, MVConnectionControllerDeviceDidConnectCallback deviceDidConnect,
    MVConnectionControllerDeviceDidDisconnectCallback deviceDidDisconnect,
    MVConnectionControllerSaveRecentDevicesCallback saveRecentDevices,
    MVConnectionControllerDeviceWantsPasswordCallback deviceWantsPassword,
    MVConnectionControllerStatusCallback status, MVConnectionControllerDisplayErrorCallback displayError,
    MVConnectionControllerDeviceListDidUpdateCallback deviceListDidUpdate,
    MVConnectionControllerHasStatsCallback hasStats, MVConnectionControllerLostContentCallback lostContent,
    MVConnectionControllerVolumeChangedCallback volumeChanged,
    MVConnectionControllerEventCallback audioInputDevicesChanged,
    MVConnectionControllerEventCallback audioOutputDevicesChanged, void *context);
void MVConnectionControllerSetMediaInitializeCallback(MVConnectionController *controller,
                                                      MVConnectionControllerMediaInitializeCallback callback);
void MVConnectionControllerSetHasStatsCaptureReportCallback(MVConnectionController *controller,
                                                            MVConnectionControllerHasStatsCaptureReportCallback callback);
void MVConnectionControllerSetInputCapture(MVConnectionController *controller, void *inputCapture);
void *MVConnectionControllerGetInputCapture(MVConnectionController *controller);

// ---- Owned objects (borrowed) ----
MVNetworkClient *MVConnectionControllerGetNetworkClient(MVConnectionController *controller);
TWKVStore *MVConnectionControllerGetSettingsStore(MVConnectionController *controller);
// The statistics tracker with a new reference for the caller (NULL while
// statistics are off); the caller releases it with TWStatsTrackerRelease.
TWStatsTracker *MVConnectionControllerCopyStatsTracker(MVConnectionController *controller);

void MVConnectionControllerSetResourcePath(MVConnectionController *controller, const char *path);
void MVConnectionControllerSetMediaCustomFileReferenceCallbacks(MVConnectionController *controller,
                                                                MVHLSServerOpenFileCallback open,
                                                                MVHLSServerCloseFileCallback close, void *context);
void MVConnectionControllerSetMDNSEnumerate(MVConnectionController *controller, TWMDNSEnumerate *enumerator);
void MVConnectionControllerRefreshMDNS(MVConnectionController *controller);
void MVConnectionControllerRestartMDNSService(MVConnectionController *controller);
void MVConnectionControllerSetIsNetworkReachable(MVConnectionController *controller, bool reachable);
bool MVConnectionControllerGetIsNetworkReachable(MVConnectionController *controller);

// ---- Stores ----
// which: 0 the settings store, 1 the exploded store, 2 the secure store.
// New string (+1) when the key holds a string (sealed strings are opened),
// else NULL.
TWString *MVConnectionControllerGetValueFromKVStoreAsString(MVConnectionController *controller, TWString *key,
                                                            int32_t which);
void MVConnectionControllerStoreValueInKVStore(MVConnectionController *controller, TWString *key, TWString *value,
                                               bool secure, bool deferPersist);
// Sealed strings of the settings store (saved receiver passwords). Get
// answers a new string (+1), NULL when absent or when it cannot be opened.
bool MVConnectionControllerSetSealedString(MVConnectionController *controller, TWString *value, const char *key);
TWString *MVConnectionControllerCopySealedString(MVConnectionController *controller, const char *key);

// ---- Settings read back at start (the setters persist unless loading) ----
void MVConnectionControllerLoadPreviousSettings(MVConnectionController *controller);
bool MVConnectionControllerIsLoading(MVConnectionController *controller);
void MVConnectionControllerSetActiveSourceType(MVConnectionController *controller, int32_t type);
int32_t MVConnectionControllerGetActiveSourceType(MVConnectionController *controller);
void MVConnectionControllerSetAudioOnly(MVConnectionController *controller, bool audioOnly);
bool MVConnectionControllerGetAudioOnly(MVConnectionController *controller);
void MVConnectionControllerSetMediaOnly(MVConnectionController *controller, bool mediaOnly);
bool MVConnectionControllerGetMediaOnly(MVConnectionController *controller);
void MVConnectionControllerSetRemoteEnabled(MVConnectionController *controller, bool enabled);
bool MVConnectionControllerGetRemoteEnabled(MVConnectionController *controller);
void MVConnectionControllerSetAutoConnectsToLastDestination(MVConnectionController *controller, bool value);
bool MVConnectionControllerGetAutoConnectsToLastDestination(MVConnectionController *controller);
void MVConnectionControllerSetAlwaysTranscodeMediaStreams(MVConnectionController *controller, bool value);
bool MVConnectionControllerGetAlwaysTranscodeMediaStreams(MVConnectionController *controller);
int32_t MVConnectionControllerGetMedia4KSettings(MVConnectionController *controller);
MVMediaPlaylist *MVConnectionControllerGetMediaPlaylist(MVConnectionController *controller);
// New array (+1) of the recent media paths, newest first.
TWArray *MVConnectionControllerCopyRecentMediaSources(MVConnectionController *controller);
int32_t MVConnectionControllerGetFirstActiveProtocol(MVConnectionController *controller);
// The receiver chosen for the next connection (+1), or NULL.
MVDevice *MVConnectionControllerCopyLastConnectedDevice(MVConnectionController *controller);

// ---- Statistics ----
// The statistics hosts ("https://stats.example"), empty by default: no
// report is sent until one is set. Process-wide.
void MVConnectionControllerSetStatsHosts(const char *productionHost, const char *qaHost);
void MVConnectionControllerEnableStatsTracking(MVConnectionController *controller, bool enable, bool verbose,
                                               bool qa);
void MVConnectionControllerSetDeferStatsPersistance(MVConnectionController *controller, bool defer);

// ---- Receiver lists ----
// New list (the caller's) of the merged or filtered receivers: a copy of each
// record as it was at this moment (the controller's own records change on
// other threads), found again by MVDeviceEquals in every call that takes a
// receiver. Release it with MVConnectionControllerReleaseDeviceList. NULL
// when the network is unreachable.
TWList *MVConnectionControllerGetDevices(MVConnectionController *controller);
void MVConnectionControllerReleaseDeviceList(TWList *list);
void MVConnectionControllerApplyDeviceFilter(MVConnectionController *controller, const char *text);
// New string (+1) of the filter text, or NULL.
TWString *MVConnectionControllerCopyDeviceFilter(MVConnectionController *controller);
void MVConnectionControllerFilterSpeakersWhenMediaIsActive(MVConnectionController *controller, bool filter);
void MVConnectionControllerSetIsDeviceListVisible(MVConnectionController *controller, bool visible);
uint32_t MVConnectionControllerGetDeviceAudioMode(MVConnectionController *controller, MVDevice *device);

void _MVConnectionControllerAddRecentDevice(MVConnectionController *controller, MVDevice *device);
void MVConnectionControllerSaveRecentDevices(MVConnectionController *controller);
void MVConnectionControllerRemoveRecentDevice(MVConnectionController *controller, MVDevice *device);
void MVConnectionControllerClearRecentDevices(MVConnectionController *controller);
// Installs the records (each retained) only when there are no recents yet.
void MVConnectionControllerSetRecentDevices(MVConnectionController *controller, TWList *list);
bool MVConnectionControllerIsDeviceRecent(MVConnectionController *controller, MVDevice *device);
void _MVConnectionControllerUpdateStateForDevice(MVConnectionController *controller, MVDevice *device);
// New list of the recent receivers, each retained (release with
// MVConnectionControllerReleaseDeviceList).
TWList *MVConnectionControllerCopyRecentDevices(MVConnectionController *controller);

// New list of the active receivers, each retained (release with
// MVConnectionControllerReleaseDeviceList). The controller's own list
// changes on other threads, so it is never lent.
TWList *MVConnectionControllerGetActiveDevices(MVConnectionController *controller);
// The active record equal to the receiver (+1), or NULL.
MVDevice *MVConnectionControllerActiveDeviceForDevice(MVConnectionController *controller, MVDevice *device);
bool MVConnectionControllerIsAnyDeviceActive(MVConnectionController *controller);
bool MVConnectionControllerIsDeviceActive(MVConnectionController *controller, MVDevice *device);
bool MVConnectionControllerIsDeviceConnected(MVConnectionController *controller, MVDevice *device);
bool MVConnectionControllerIsAnyDeviceConnected(MVConnectionController *controller);
bool MVConnectionControllerIsDeviceConnectionActive(MVConnectionController *controller, MVDevice *device);
TWString *MVConnectionControllerGetActiveDevicesDisplayString(MVConnectionController *controller);
// Puts the receiver (retained by the list) at the head of the active list,
// unless an equal record is there already; false then.
bool MVConnectionControllerAddActiveDevice(MVConnectionController *controller, MVDevice *device);
// Takes the equal record off the active list and releases the list's
// reference; false when there was none.
bool MVConnectionControllerRemoveActiveDevice(MVConnectionController *controller, MVDevice *device);
