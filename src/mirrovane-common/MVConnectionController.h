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

// ---- Connecting by Pin Link code or address ----
// A code naming a receiver of the merged list (its address and a kind that
// fits it) connects that receiver and answers NULL; NULL too when the code
// does not decode. Otherwise a new record (the caller's) for the caller to
// connect with MVConnectionControllerConnectToDevice.
MVDevice *MVConnectionControllerConnectToDeviceWithCode(MVConnectionController *controller, const char *code);
// The same for the code of a dotted IPv4 address and a kind 1 to 5; NULL for
// any other kind or an address that makes no code.
MVDevice *MVConnectionControllerConnectToDeviceWithAddress(MVConnectionController *controller, const char *ipAddress,
                                                           int32_t kind);

// ---- Receiver passwords ----
// Uses the password now: the receiver stops waiting for one, its record holds
// it and the hub hands it to the receiver's connections. NULL only clears the
// record's password. The controller's active record equal to the receiver is
// the one changed when there is one.
void MVConnectionControllerSetPasswordForDevice(MVConnectionController *controller, TWString *password,
                                                MVDevice *device);
// The same for a non-NULL password; with save the password is kept sealed
// under the receiver's identifier (device id, else address, else IP
// address), and NULL removes the kept one.
void MVConnectionControllerSetSavedPasswordForDevice(MVConnectionController *controller, TWString *password,
                                                     MVDevice *device, bool save);
// New string (+1) with the receiver's kept password, or NULL.
TWString *MVConnectionControllerGetSavedPasswordForDevice(MVConnectionController *controller, MVDevice *device);
// Removes every kept receiver password; answers how many were removed.
int32_t MVConnectionControllerClearSavedPasswords(MVConnectionController *controller);

// ---- Settings read back at start (the setters persist unless loading) ----
void MVConnectionControllerLoadPreviousSettings(MVConnectionController *controller);
bool MVConnectionControllerIsLoading(MVConnectionController *controller);
void MVConnectionControllerSetActiveSourceType(MVConnectionController *controller, int32_t type);
int32_t MVConnectionControllerGetActiveSourceType(MVConnectionController *controller);
// Audio-only and media mode: turning one on turns the other off and moves
// every active receiver's connections over (mirroring and media stopped and
// audio started; or audio and mirroring stopped and media started).
void MVConnectionControllerSetAudioOnly(MVConnectionController *controller, bool audioOnly);
bool MVConnectionControllerGetAudioOnly(MVConnectionController *controller);
bool MVConnectionControllerGetIsAudioOnly(MVConnectionController *controller);
void MVConnectionControllerSetMediaOnly(MVConnectionController *controller, bool mediaOnly);
bool MVConnectionControllerGetMediaOnly(MVConnectionController *controller);
bool MVConnectionControllerGetIsMediaOnly(MVConnectionController *controller);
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

// ---- Media, playback and receiver settings ----
// Callable from any thread. The media location, the recent media paths and
// the playlist are kept under the controller's media lock, which is never
// held while the hub, the media capture or the application is called.

// Quality levels: the user's quality 0..3 is encoder level 3..6 (anything
// else level 4); back, a level 3..6 gives level - 3, anything else 1.
int32_t MVEncQualityForInt(int32_t quality);
int32_t MVSettingsQualityForEncoderQuality(int32_t level);
// The media capture's 4K mode for the 4K setting and whether all or some of
// the active receivers play 4K media.
int32_t MVConnectionControllerMedia4KModeFor(int32_t setting, bool all4K, bool some4K);

// path may be NULL. Also records it first among the recent media paths.
void MVConnectionControllerSetMediaOnlyLocation(MVConnectionController *controller, TWString *path);
// New reference (+1): the media capture's current file, else the stored
// location; NULL for none.
TWString *MVConnectionControllerGetMediaLocation(MVConnectionController *controller);
void MVConnectionControllerClearRecentMediaSources(MVConnectionController *controller);
// New array (+1) of the recent media paths, newest first (empty for none).
TWArray *MVConnectionControllerGetRecentMediaSources(MVConnectionController *controller);
// The controller takes the playlist; the one it held before is detached from
// the media capture and destroyed. With handOver the hub plays the new one.
void MVConnectionControllerSetMediaPlaylist(MVConnectionController *controller, MVMediaPlaylist *playlist);
void _MVConnectionControllerSetMediaPlaylist(MVConnectionController *controller, MVMediaPlaylist *playlist,
                                             bool handOver);
void MVConnectionControllerSetMediaLoops(MVConnectionController *controller, bool loops);
bool MVConnectionControllerGetMediaLoops(MVConnectionController *controller);
// The receiver to connect at start (+1) while auto-connect is on, else NULL.
MVDevice *MVConnectionControllerGetLastConnectedDevice(MVConnectionController *controller);
void MVConnectionControllerSetPlayState(MVConnectionController *controller, bool playing);
bool MVConnectionControllerGetPlayPauseStatus(MVConnectionController *controller);
void MVConnectionControllerSetMediaRate(MVConnectionController *controller, double rate);
void MVConnectionControllerSetMediaPosition(MVConnectionController *controller, double seconds);
// -1.0 outside media mode or without an active receiver.
double MVConnectionControllerGetMediaDuration(MVConnectionController *controller);
double MVConnectionControllerGetMediaPosition(MVConnectionController *controller);
void MVConnectionControllerSetShowMouse(MVConnectionController *controller, bool show);
bool MVConnectionControllerGetShowMouse(MVConnectionController *controller);
void MVConnectionControllerSetMute(MVConnectionController *controller, bool muted);
bool MVConnectionControllerGetMute(MVConnectionController *controller);
void MVConnectionControllerSetVolumeLevel(MVConnectionController *controller, float decibels);
float MVConnectionControllerGetVolumeLevel(MVConnectionController *controller);
void MVConnectionControllerSetVolumeLevelForDevice(MVConnectionController *controller, MVDevice *device,
                                                   float decibels);
float MVConnectionControllerGetVolumeLevelForDevice(MVConnectionController *controller, MVDevice *device);
void MVConnectionControllerSetUnderscanForDevice(MVConnectionController *controller, MVDevice *device,
                                                 float fraction);
// New array (+1) of the audio inputs, NULL without an audio capture.
TWArray *MVConnectionControllerGetAudioInputDevices(MVConnectionController *controller);
void MVConnectionControllerSetAudioInputDevice(MVConnectionController *controller, int64_t deviceId);
void MVConnectionControllerSetStretchAppsToFillScreen(MVConnectionController *controller, bool stretch);
bool MVConnectionControllerGetStretchAppsToFillScreen(MVConnectionController *controller);
void MVConnectionControllerSetVideoQuality(MVConnectionController *controller, int32_t quality);
int32_t MVConnectionControllerGetVideoQuality(MVConnectionController *controller);
void MVConnectionControllerSetDesiredFPS(MVConnectionController *controller, float fps);
void MVConnectionControllerSetForce720p(MVConnectionController *controller, bool force);
void MVConnectionControllerSetUseHardwareAcceleration(MVConnectionController *controller, bool use);
void MVConnectionControllerSetUseMediaHardwareAcceleration(MVConnectionController *controller, bool use);
void MVConnectionControllerSetMediaVideoQuality(MVConnectionController *controller, int32_t quality);
int32_t MVConnectionControllerGetMediaVideoQuality(MVConnectionController *controller);
// mode: 0 off, 1 on, 2 the receiver's default.
void MVConnectionControllerSetSubtitleState(MVConnectionController *controller, int32_t mode);
int32_t MVConnectionControllerGetSubtitleState(MVConnectionController *controller);
void MVConnectionControllerSetSubtitleLanguage(MVConnectionController *controller, TWString *language);
// The media capture's language (lent), NULL for none.
const char *MVConnectionControllerGetSubtitleLanguage(MVConnectionController *controller);
void MVConnectionControllerSetSubtitleIndex(MVConnectionController *controller, int32_t index);
void MVConnectionControllerSetMediaAudioStreamIndex(MVConnectionController *controller, int32_t index);
// 0, 1 or 2; see MVConnectionControllerMedia4KModeFor.
void MVConnectionControllerSetMedia4KSettings(MVConnectionController *controller, int32_t setting);
// Gives the media capture the 4K mode for the active receivers (nothing
// without one); in media mode a change restarts the media connections.
void MVConnectionControllerUpdateMedia4KCaptureSettings(MVConnectionController *controller);
void MVConnectionControllerUpdateActiveProtocol(MVConnectionController *controller);
void MVConnectionControllerResolveLocalAddressIfNeeded(MVConnectionController *controller);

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
// A copy (+1) of a receiver record the controller may be changing (one its
// callbacks hand over, one of the active list), taken under the lock the
// controller changes its records under; NULL for NULL. Read a controller's
// record only through such a copy.
MVDevice *MVConnectionControllerCopyDevice(MVConnectionController *controller, MVDevice *device);
bool MVConnectionControllerIsAnyDeviceActive(MVConnectionController *controller);
bool MVConnectionControllerIsDeviceActive(MVConnectionController *controller, MVDevice *device);
bool MVConnectionControllerIsDeviceConnected(MVConnectionController *controller, MVDevice *device);
bool MVConnectionControllerIsAnyDeviceConnected(MVConnectionController *controller);
bool MVConnectionControllerIsDeviceConnectionActive(MVConnectionController *controller, MVDevice *device);
TWString *MVConnectionControllerGetActiveDevicesDisplayString(MVConnectionController *controller);
// Puts the receiver (retained by the list) at the head of the active list
// (in place of an equal record that failed) and adds it to the recents,
// unless an equal record without an error is there already; false then.
// For a receiver whose connecting must wait for something else.
bool MVConnectionControllerAddActiveDevice(MVConnectionController *controller, MVDevice *device);
// Takes the equal record off the active list and releases the list's
// reference; false when there was none.
bool MVConnectionControllerRemoveActiveDevice(MVConnectionController *controller, MVDevice *device);

// ---- Connecting and disconnecting ----
// Error types of a receiver's failure (MVDevice.hasError, the device did
// disconnect and display error callbacks).
enum : int32_t {
    kMVConnectionErrorNone = 0,
    kMVConnectionErrorUnknown = 1,         // a mirroring or media connection that never came up ended
    kMVConnectionErrorInUse = 2,           // the receiver is in use
    kMVConnectionErrorCouldNotConnect = 3, // a mirroring or media connection that had been up ended
    kMVConnectionErrorTypedAddress = 4,    // a receiver added by address lost a connection
    kMVConnectionErrorSilent = 5,          // no message; never reported by the engine itself
    kMVConnectionErrorAudio = 6,           // audio lost, or any failure while mirroring stays up
    // The system's audio could not be recorded for it (the hub's reason:
    // MVNetworkClientCopyAudioCaptureFailure); one that mirrors keeps its
    // picture.
    kMVConnectionErrorAudioCapture = 7,
};

// Connects the receiver in the current mode (mirroring, audio only or
// media). The record itself is kept on the active list (retained) and
// follows the connections' state; a receiver known only by its address is
// probed first and connected once the probe has answered. A receiver already
// active without an error is left as it is. Failures arrive later through the
// device did disconnect and display error callbacks.
void MVConnectionControllerConnectToDevice(MVConnectionController *controller, MVDevice *device);
// Switches a receiver's audio on (it must be a recent receiver whose audio is
// not connected) or off (it must be active).
void MVConnectionControllerConnectToDeviceWithAudio(MVConnectionController *controller, MVDevice *device);
void MVConnectionControllerDisconnectAudioFromDevice(MVConnectionController *controller, MVDevice *device);
// Ends the receiver's connections and takes it off the active list. A
// receiver that failed with nothing running keeps its error on the active
// list, and nothing is stopped, until its error state is cleared; one whose
// sound failed while its picture goes on (or is still to follow) ends like
// any other, its error cleared.
void MVConnectionControllerDisconnectFromDevice(MVConnectionController *controller, MVDevice *device);
void MVConnectionControllerDisconnectAllDevices(MVConnectionController *controller);
// At exit: Cast receivers are stopped; AirPlay sessions end with the process.
void MVConnectionControllerApplicationWillClose(MVConnectionController *controller);
// Clears the error mark; a receiver left without a connection goes inactive
// and off the active list.
void MVConnectionControllerClearDeviceErrorState(MVConnectionController *controller, MVDevice *device);

// A new capture source (e.g. MVVideoX11CaptureInfoCreate's dictionary; the
// controller takes its own reference): every active receiver mirrors it, and
// audio-only and media mode end.
void MVConnectionControllerSetMirrorCaptureInfo(MVConnectionController *controller, TWObject *info);
// 0 display, 1 extended desktop, 2 rectangle, 3 window, 4 application.
void MVConnectionControllerSetCaptureType(MVConnectionController *controller, int32_t type);
int32_t MVConnectionControllerGetCaptureType(MVConnectionController *controller);
bool MVConnectionControllerIsMirrorCaptureRunning(MVConnectionController *controller);

// Brings the timed usage statistics up to date with the active receivers.
void MVConnectionControllerUpdateTimedStats(MVConnectionController *controller);

// The message format of an error type (new string), NULL for 5 and outside 1 to 7.
TWString *MVConnectionControllerGetErrorMessageFormat(int32_t type);
// The message with the receiver's name filled in (new string), NULL for 5
// and outside 1 to 7. (The display error callback's message for 7 also says
// why the audio could not be recorded.)
TWString *MVConnectionControllerErrorMessageForDevice(MVDevice *device, int32_t type);

// The probe's answer for a receiver added by address (MVDeviceQueryCallback):
// classifies the receiver, waits 500 ms and connects it when it is still
// active.
void MVConnectionControllerDeviceQueryCallback(int status, int port, TWObject *body, int32_t kind, MVDevice *device,
                                               void *controller);

// The hub's connection states for a receiver, and the failure report that
// sets its error mark and tells the application.
void _MVConnectionControllerSetAudioConnectionStatusForDevice(MVConnectionController *controller, MVDevice *device,
                                                              bool connected);
void _MVConnectionControllerSetMirroringConnectionStatusForDevice(MVConnectionController *controller,
                                                                  MVDevice *device, bool connected);
void _MVConnectionControllerSetMediaConnectionStatusForDevice(MVConnectionController *controller, MVDevice *device,
                                                              bool connected);
void _MVConnectionControllerReportDeviceDisconnectIfNeeded(MVConnectionController *controller, MVDevice *device,
                                                           int32_t type);
