// The connection controller's record, shared by its source files.
#pragma once

#include <atomic>
#include <mutex>

#include "bluetooth/TWBluetoothEnumerate.h"
#include "bonjour-services/MVBonjourService.h"
#include "mirrovane-common/MVConnectionController.h"
#include "remote/EPRemoteManager.h"
#include "twfoundation/compatibility/TWSystemSleepManager.h"

#define kMVConnectionControllerLogTag "MV_CONTROL"

struct MVConnectionControllerCallbacks {
    MVConnectionControllerDeviceDidConnectCallback deviceDidConnect = nullptr;
    MVConnectionControllerDeviceDidDisconnectCallback deviceDidDisconnect = nullptr;
    MVConnectionControllerSaveRecentDevicesCallback saveRecentDevices = nullptr;
    MVConnectionControllerDeviceWantsPasswordCallback deviceWantsPassword = nullptr;
    MVConnectionControllerStatusCallback status = nullptr;
    MVConnectionControllerDisplayErrorCallback displayError = nullptr;
    MVConnectionControllerDeviceListDidUpdateCallback deviceListDidUpdate = nullptr;
    MVConnectionControllerHasStatsCallback hasStats = nullptr;
    MVConnectionControllerLostContentCallback lostContent = nullptr;
    MVConnectionControllerVolumeChangedCallback volumeChanged = nullptr;
    MVConnectionControllerEventCallback audioInputDevicesChanged = nullptr;
    MVConnectionControllerEventCallback audioOutputDevicesChanged = nullptr;
    MVConnectionControllerMediaInitializeCallback mediaInitialize = nullptr;
    MVConnectionControllerHasStatsCaptureReportCallback hasStatsCaptureReport = nullptr;
    void *context = nullptr;
};

struct MVConnectionController {
    std::atomic<int32_t> activeSourceType{0};
    MVNetworkClient *hub = nullptr;
    std::atomic<bool> loading{false};
    std::atomic<bool> filterSpeakersWhenMediaActive{false};
    TWKVStore *settingsStore = nullptr;
    TWKVStore *explodedStore = nullptr;
    TWKVStore *secureStore = nullptr;
    TWBluetoothEnumerate *bluetooth = nullptr;
    TWMDNSEnumerate *mdns = nullptr;
    TWMDNSEnumerate *ownedMdns = nullptr;  // the one made at creation, ended at destruction
    TWSystemSleepManager *sleepManager = nullptr;

    // The tracker and the statistics flags, under statsLock.
    std::mutex statsLock;
    TWStatsTracker *statsTracker = nullptr;
    bool deferStatsPersistence = false;
    bool statsVerbose = false;

    std::atomic<bool> remoteEnabled{false};
    std::atomic<bool> remoteListenerStarted{false};
    std::atomic<bool> remoteResolutionPending{false};
    EPRemoteManager *remoteManager = nullptr;
    MVBonjourService *bonjourService = nullptr;

    // Settings read at start and changed by the setters, under settingsLock.
    std::mutex settingsLock;
    TWArray *recentMediaSources = nullptr;  // of path strings
    MVMediaPlaylist *playlist = nullptr;
    int32_t media4KSettings = 1;
    int32_t lastUsedProtocol = 55;
    TWString *mediaLocation = nullptr;
    bool alwaysTranscodeMedia = true;
    bool autoConnectToLastDestination = false;

    // Receiver lists. listMutex: merged, filtered, filterText. stateLock:
    // active, recents, lastConnected and the records' state bytes. Where both
    // are held, listMutex is taken first. Every list holds one reference on
    // each of its records.
    std::mutex listMutex;
    TWList *merged = nullptr;
    TWList *filtered = nullptr;
    TWString *filterText = nullptr;
    std::mutex stateLock;
    TWList *recents = nullptr;
    TWList *active = nullptr;
    MVDevice *lastConnected = nullptr;  // retained

    std::atomic<bool> audioOnly{false};
    std::atomic<bool> mediaOnly{false};
    std::atomic<bool> showMouse{true};
    std::atomic<bool> remoteAwaitingLogin{false};
    std::atomic<bool> networkReachable{true};

    std::atomic<void *> inputCapture{nullptr};

    std::mutex callbackLock;
    MVConnectionControllerCallbacks callbacks;
};

// A copy of the callbacks, taken under their lock, to call without it.
MVConnectionControllerCallbacks MVConnectionControllerGetCallbacks(MVConnectionController *controller);
void MVConnectionControllerNotifyDeviceListDidUpdate(MVConnectionController *controller);
// Sleep is allowed again when no active receiver has a connection.
void MVConnectionControllerAllowSleepIfIdle(MVConnectionController *controller);
// The receivers' state bytes for a hub event, under the receiver-state lock.
void MVConnectionControllerSetDeviceConnectionFlag(MVConnectionController *controller, MVDevice *device,
                                                   MVConnectionType type, bool connected);

// ---- Entry points of later work ----
// A hub did-disconnect for an active receiver (error reporting, removal from
// the active list, the audio fall-back). Here the receiver's flag of that
// connection kind is cleared.
void MVConnectionControllerHandleDeviceDisconnect(MVConnectionController *controller, int32_t failType,
                                                  MVConnectionType type, MVDevice *device);
// A receiver asks for a password (saved passwords, the application's prompt).
void MVConnectionControllerHandleDeviceWantsPassword(MVConnectionController *controller, uint8_t flag,
                                                     MVConnectionType type, MVDevice *device);
// A receiver is already in use: reported with error type 2.
void MVConnectionControllerHandleDeviceInUse(MVConnectionController *controller, MVConnectionType type,
                                             MVDevice *device);
// Sends the fresh receiver list (or the media info) to an authorised remote.
void MVConnectionControllerUpdateRemoteDestinations(MVConnectionController *controller);
void MVConnectionControllerSendRemoteMediaInfo(MVConnectionController *controller, MVDevice *device);
