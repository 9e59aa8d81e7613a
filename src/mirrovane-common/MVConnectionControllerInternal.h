// The connection controller's record, shared by its source files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "bluetooth/TWBluetoothEnumerate.h"
#include "bonjour-services/MVBonjourService.h"
#include "mirrovane-common/MVConnectionController.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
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

struct MVConnectionControllerRemoteCallbacks {
    MVConnectionControllerRemoteAuthenticationCallback authentication = nullptr;
    MVConnectionControllerRemoteConnectedCallback connected = nullptr;
    MVConnectionControllerRemoteDisconnectedCallback disconnected = nullptr;
    MVConnectionControllerRemoteCommandCallback command = nullptr;
    void *context = nullptr;
};

struct TWSocketSet;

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
    MVOHTTPHeaderSettings *headerSettings = nullptr;  // borrowed
    // Orders the switching of the service (listener and announcement); no
    // callback takes it.
    std::mutex remoteSwitchLock;
    TWSocketSet *remoteListener = nullptr;  // under remoteSwitchLock
    // The source tree, the selected source and the remote callbacks.
    std::mutex remoteLock;
    TWArray *remoteSources = nullptr;
    TWDictionary *selectedSource = nullptr;
    MVConnectionControllerRemoteCallbacks remoteCallbacks;
    std::atomic<bool> remoteDeviceLoginEnabled{false};
    std::atomic<bool> remoteLoginRunning{false};
    std::atomic<bool> force720p{false};
    // Other threads use the remote manager only while the relay is open,
    // each counted as a user; destruction closes it and waits for the users
    // to leave before the manager ends. No lock is held while they use it.
    std::mutex relayLock;
    std::condition_variable relayIdle;
    int relayUsers = 0;
    bool relayOpen = false;

    // Settings read at start and changed by the setters, under settingsLock.
    std::mutex settingsLock;
    TWArray *recentMediaSources = nullptr;  // of path strings
    MVMediaPlaylist *playlist = nullptr;
    int32_t media4KSettings = 1;
    int32_t lastUsedProtocol = 55;
    TWString *mediaLocation = nullptr;
    // Shared by the controller's calls into its playlist (made without
    // settingsLock); held exclusively only while the playlist is swapped for
    // another, so that no use of the replaced one is under way then or after.
    std::shared_mutex playlistUseLock;
    // The stored playlist ("RecentPlaylists"), under settingsLock. Each store
    // of the playlist takes a ticket and then a copy of it; the copy waits for
    // the writer unless a copy with a later ticket was written or waits
    // already. One thread at a time is the writer and writes the waiting
    // copies, so a later copy is never overwritten by an earlier one and the
    // store ends with a copy taken after the playlist's last change.
    uint64_t playlistTickets = 0;             // the last ticket given
    uint64_t playlistNewestTicket = 0;        // the newest copy's, written or waiting
    TWDictionary *playlistWaiting = nullptr;  // the copy the writer writes next
    bool playlistWriting = false;             // a thread is the writer
    TWDictionary *playlistWritten = nullptr;  // the writer's last copy; only the writer reads it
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
    // The admitted remote was told where it stands (asked to log in, or
    // brought up to date): until then nothing else goes to it.
    std::atomic<bool> remoteGreeted{false};
    std::atomic<bool> networkReachable{true};

    std::atomic<void *> inputCapture{nullptr};

    std::mutex callbackLock;
    MVConnectionControllerCallbacks callbacks;

    // Addresses with a probe in flight (under stateLock): one probe per
    // receiver, whatever the number of connects meanwhile.
    std::set<std::string> probing;

    // The connect logic's waits (probe answer, mirroring after audio, audio
    // switched on) and probes in flight, under waitLock: destruction wakes
    // the waits and lets every one of them end before the hub goes.
    std::mutex waitLock;
    std::condition_variable waitChanged;
    int waitsInFlight = 0;
    bool closing = false;
    // The threads of the waits that belong to one receiver (mirroring after
    // its audio), so that no event thread sleeps for them; a thread marks
    // itself done as it ends and is joined at the next start or at the end.
    struct Waiter {
        std::thread thread;
        bool done = false;
    };
    std::list<Waiter> waiters;
};

// A copy of the callbacks, taken under their lock, to call without it.
MVConnectionControllerCallbacks MVConnectionControllerGetCallbacks(MVConnectionController *controller);
void MVConnectionControllerNotifyDeviceListDidUpdate(MVConnectionController *controller);
// Sleep is allowed again when no active receiver has a connection.
void MVConnectionControllerAllowSleepIfIdle(MVConnectionController *controller);
// The receivers' state bytes for a hub event, under the receiver-state lock.
void MVConnectionControllerSetDeviceConnectionFlag(MVConnectionController *controller, MVDevice *device,
                                                   MVConnectionType type, bool connected);

// The remote-control service's part of creation (manager callbacks, hub
// slots) and of destruction (listener, announcement, manager), which runs
// before the hub ends.
void MVConnectionControllerRemoteAttach(MVConnectionController *controller);
void MVConnectionControllerRemoteDetach(MVConnectionController *controller);
// Sends a command to the admitted remote (nothing while the session awaits
// its login, or once the remote service has ended).
void MVConnectionControllerSendToRemote(MVConnectionController *controller, const char *name, TWObject *value);
// Stores a copy of the playlist as the recent one, when it is the
// controller's playlist, without handing it to the hub. The caller keeps the
// playlist alive meanwhile: it holds playlistUseLock (shared), or runs inside
// one of the playlist's callbacks, or is the loading of the settings. A copy
// equal to the one last written is not written again.
void MVConnectionControllerStorePlaylist(MVConnectionController *controller, MVMediaPlaylist *playlist);
// The controller's playlist stores itself through its should-save callbacks
// from the time it is taken on until it is let go of (before it is freed).
void MVConnectionControllerListenToPlaylist(MVConnectionController *controller, MVMediaPlaylist *playlist);
void MVConnectionControllerStopListeningToPlaylist(MVConnectionController *controller, MVMediaPlaylist *playlist);
// Hands the controller's playlist to the hub: the one current when it runs,
// read and handed over under playlistUseLock (shared), so that a replacement
// can neither free it meanwhile nor be followed by it. prepare (may be empty)
// runs on it first; false leaves the hand-over out.
void MVConnectionControllerHandOverPlaylist(MVConnectionController *controller,
                                           const std::function<bool(MVMediaPlaylist *)> &prepare = {});

// The connect logic's waits. Enter counts one piece of work that may wait or
// run later (false once the controller is closing); Leave ends it. Wait
// sleeps without any lock of the controller held, and answers false when
// the controller started closing meanwhile.
bool MVConnectionControllerEnterWork(MVConnectionController *controller);
void MVConnectionControllerLeaveWork(MVConnectionController *controller);
bool MVConnectionControllerWait(MVConnectionController *controller, std::chrono::milliseconds time);
// Wakes the waits and waits until every piece of work has ended.
void MVConnectionControllerEndWork(MVConnectionController *controller);
// The remote's status message after a change of the source mode (the
// remote-control service fills it in).
void MVConnectionControllerNotifyRemoteStatus(MVConnectionController *controller);
// Whether an authorised remote is connected and not awaiting login.
bool MVConnectionControllerHasAuthorizedRemote(MVConnectionController *controller);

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
void MVConnectionControllerSendRemoteMediaInfo(MVConnectionController *controller, double duration, double position,
                                              int32_t state);
// The remote's source tree, sent to an authorised remote.
void MVConnectionControllerUpdateSources(MVConnectionController *controller);
// Persists a number in the settings store unless the settings are being read
// back; takes the caller's reference.
void MVConnectionControllerStoreNumber(MVConnectionController *controller, TWNumber *number, const char *key);
// Records a session value in the usage statistics (nothing without a
// tracker); takes the caller's reference.
void MVConnectionControllerRecordStat(MVConnectionController *controller, TWObject *value, const char *key);
