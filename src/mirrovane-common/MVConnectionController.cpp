// The connection controller: creation, the stores and the settings read back
// at start, the application's callbacks, the events of the hub and of
// discovery, the sleep rule and statistics switching.
#include "mirrovane-common/MVConnectionController.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "pairing/AirPlayPairing.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = kMVConnectionControllerLogTag;
constexpr size_t kSealKeyLength = 16;
constexpr int kMaxRecentMediaSources = 10;

std::mutex g_statsHostsLock;
std::string g_statsProductionHost;
std::string g_statsQAHost;

bool MakeDirectories(const std::string &dir) {
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/') {
            std::string partial = dir.substr(0, i);
            if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool ReadExactly(int fd, uint8_t *out, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    uint8_t extra;
    return read(fd, &extra, 1) == 0;  // nothing more: the file is exactly one key
}

// The sealing key of the settings and secure stores: read from its file
// beside the stores, or made at first start. A file that exists is never
// replaced: a wrong one leaves sealed values unreadable rather than lost.
bool LoadSealKey(std::array<uint8_t, kSealKeyLength> &key) {
    const std::string dir = TWKVStoreGetDirectory();
    const std::string path = dir + "/" + kMVConnectionControllerSealKeyFileName;
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = ReadExactly(fd, key.data(), key.size());
            close(fd);
            if (!ok) TW_LOGE(kTag, "MVConnectionController: The sealing key file is not a 16-byte key; sealed values cannot be read");
            return ok;
        }
        if (errno != ENOENT || !MakeDirectories(dir)) break;
        if (RAND_bytes(key.data(), int(key.size())) != 1) {
            TW_LOGE(kTag, "MVConnectionController: No random bytes for the sealing key");
            return false;
        }
        std::string temp = path + ".XXXXXX";
        int out = mkstemp(temp.data());
        if (out < 0) break;
        bool written = fchmod(out, 0600) == 0 && write(out, key.data(), key.size()) == ssize_t(key.size()) &&
                       fsync(out) == 0;
        close(out);
        // link() never replaces: a key another process made first wins.
        bool linked = written && link(temp.c_str(), path.c_str()) == 0;
        unlink(temp.c_str());
        if (linked) return true;
        OPENSSL_cleanse(key.data(), key.size());
    }
    TW_LOGE(kTag, "MVConnectionController: The sealing key could not be read or made (%s)", std::strerror(errno));
    return false;
}

void SetUpSecureStorage(TWKVStore *store, const std::array<uint8_t, kSealKeyLength> *key) {
    // The store seals every value under a fresh random nonce: no IV is kept.
    if (key) TWKVStoreSetupSecureStorage(store, key->data(), int32_t(key->size()), nullptr, 0);
}

bool IsType(TWObject *object, uint32_t type) { return object && TWObjectGetType(object) == type; }

TWNumber *StoredNumber(TWKVStore *store, const char *key) {
    TWNumber *number = TWKVStoreNumberForCString(store, key);
    return IsType(number, kTWObjectTypeNumber) ? number : nullptr;
}

bool AtAddress(const MVDevice *d, const char *address) {
    auto text = [](TWString *t) { return t ? TWStringCString(t) : nullptr; };
    return CStringEqualToCString(text(d->address), address) || CStringEqualToCString(text(d->ipAddress), address);
}

// The receivers a connection of the kind can belong to.
uint32_t ProtocolsFor(MVConnectionType type) {
    switch (type) {
        case kMVConnectionTypeAirPlayAudio:
        case kMVConnectionTypeAirPlayMirroring:
        case kMVConnectionTypeAirPlayMedia:
            return kMVDeviceProtocolAirPlayFamily;
        case kMVConnectionTypeCastMirroring:
        case kMVConnectionTypeCastAudio:
        case kMVConnectionTypeCastMedia:
            return kMVDeviceProtocolCast | kMVDeviceProtocolCastAudio;
        case kMVConnectionTypeLocalAudio:
            return kMVDeviceProtocolLocalAudio;
    }
    return 0;
}

// The active record for a hub event's address, retained; NULL when the
// receiver is not on the active list. Two receivers can share an address (an
// AirPlay speaker and a Cast receiver on one host): the event speaks for the
// first there whose protocols fit its connection's and, for a state change to
// connected, whose flag of that kind is still down; then for the first that
// fits; then for the first at the address.
MVDevice *CopyActiveDeviceForAddress(MVConnectionController *c, TWString *address, uint32_t protocols = 0,
                                     bool MVDevice::*connected = nullptr) {
    if (!address) return nullptr;
    const char *wanted = TWStringCString(address);
    std::lock_guard<std::mutex> hold(c->stateLock);
    MVDevice *best = nullptr;
    int bestRank = -1;
    for (TWList *node = c->active; node && bestRank < 2; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if (!d || !AtAddress(d, wanted)) continue;
        const bool fits = protocols == 0 || (d->supportedProtocols & protocols) != 0;
        const int rank = fits ? (connected && d->*connected ? 1 : 2) : 0;
        if (rank > bestRank) {
            best = d;
            bestRank = rank;
        }
    }
    return best ? MVDeviceRetain(best) : nullptr;
}

MVDevice *CopyActiveDeviceForConnection(MVConnectionController *c, TWString *address, MVConnectionType type) {
    return CopyActiveDeviceForAddress(c, address, ProtocolsFor(type));
}

void LogIgnored(const char *event, TWString *address) {
    TW_LOGD(kTag, "MVConnectionController: %s for a receiver that is not active: ignored", event);
    (void)address;
}

// ---- Hub events ----
void HubDidConnect(MVNetworkClient *, MVConnectionType type, TWString *address, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVDevice *device = CopyActiveDeviceForConnection(c, address, type);
    if (!device) {
        LogIgnored("Did connect", address);
        return;
    }
    if (type == kMVConnectionTypeAirPlayMedia || type == kMVConnectionTypeCastMedia) {
        {
            std::lock_guard<std::mutex> hold(c->stateLock);
            MVDevice *previous = c->lastConnected;
            c->lastConnected = MVDeviceRetain(device);
            if (previous) MVDeviceRelease(previous);
        }
        _MVConnectionControllerSetMediaConnectionStatusForDevice(c, device, true);
    }
    TWSystemSleepManagerSetSleepType(c->sleepManager, (c->audioOnly || c->mediaOnly) ? kTWSystemSleepTypeIdle
                                                                                       : kTWSystemSleepTypeDisplay);
    TWSystemSleepManagerDisableSleep(c->sleepManager, true);
    MVDeviceRelease(device);
}

void HubDidDisconnect(MVNetworkClient *, int32_t failType, MVConnectionType type, TWString *address, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVDevice *device = CopyActiveDeviceForConnection(c, address, type);
    if (!device) {
        LogIgnored("Did disconnect", address);
        return;
    }
    MVConnectionControllerHandleDeviceDisconnect(c, failType, type, device);
    MVConnectionControllerAllowSleepIfIdle(c);
    MVDeviceRelease(device);
}

void HubWantsPassword(MVNetworkClient *, uint8_t flag, MVConnectionType type, TWString *address, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVDevice *device = CopyActiveDeviceForConnection(c, address, type);
    if (!device) {
        TW_LOGD(kTag, "MVConnectionController: Got request for a password, but device was not found.");
        return;
    }
    MVConnectionControllerHandleDeviceWantsPassword(c, flag, type, device);
    MVDeviceRelease(device);
}

void HubAlreadyInUse(MVNetworkClient *, MVConnectionType type, TWString *address, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVDevice *device = CopyActiveDeviceForConnection(c, address, type);
    if (!device) {
        LogIgnored("Already in use", address);
        return;
    }
    MVConnectionControllerHandleDeviceInUse(c, type, device);
    MVDeviceRelease(device);
}

void HubMirroringDidChangeState(MVNetworkClient *hub, int32_t, int32_t newState, TWString *address, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (newState != 96) return;
    // AirPlay or Cast mirroring, as the hub holds it for the address.
    const bool airplay = MVNetworkClientGetAirPlayMirroringConnectionForAddress(hub, address) != nullptr;
    const bool cast = MVNetworkClientGetGoogleCastMirroringConnectionForAddress(hub, address) != nullptr;
    const uint32_t protocols = airplay == cast ? 0
                               : airplay      ? ProtocolsFor(kMVConnectionTypeAirPlayMirroring)
                                              : ProtocolsFor(kMVConnectionTypeCastMirroring);
    MVDevice *device = CopyActiveDeviceForAddress(c, address, protocols, &MVDevice::mirroringConnected);
    if (!device) {
        LogIgnored("Mirroring state", address);
        return;
    }
    float underscan = float(MVNetworkClientGetUnderscanForAddress(hub, address));
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->underscan = underscan;
    }
    _MVConnectionControllerSetMirroringConnectionStatusForDevice(c, device, true);
    MVDeviceRelease(device);
}

void HubAudioDidChangeState(MVNetworkClient *hub, int32_t, int32_t newState, TWString *address, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (newState != 96) return;
    // AirPlay audio, or Cast audio riding on the Cast connection, as the hub
    // holds them for the address.
    const bool airplay = MVNetworkClientGetAirPlayAudioConnectionForAddress(hub, address) != nullptr;
    const bool cast = MVNetworkClientGetGoogleCastMirroringConnectionForAddress(hub, address) != nullptr;
    const uint32_t protocols = airplay != cast ? ProtocolsFor(airplay ? kMVConnectionTypeAirPlayAudio
                                                                      : kMVConnectionTypeCastAudio)
                               : kMVDeviceProtocolAirPlayAudio | kMVDeviceProtocolCast | kMVDeviceProtocolCastAudio |
                                     kMVDeviceProtocolLocalAudio;
    MVDevice *device = CopyActiveDeviceForAddress(c, address, protocols, &MVDevice::audioConnected);
    if (!device) {
        LogIgnored("Audio state", address);
        return;
    }
    _MVConnectionControllerSetAudioConnectionStatusForDevice(c, device, true);
    MVDeviceRelease(device);
}

void HubMediaDidChangeState(MVNetworkClient *, int32_t oldState, int32_t newState, TWString *address,
                            void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (oldState != 128 || newState != 96) return;
    MVDevice *device = CopyActiveDeviceForAddress(c, address, ProtocolsFor(kMVConnectionTypeAirPlayMedia),
                                                  &MVDevice::mediaConnected);
    if (!device) {
        LogIgnored("Media state", address);
        return;
    }
    _MVConnectionControllerSetMediaConnectionStatusForDevice(c, device, true);
    MVDeviceRelease(device);
}

void HubMediaStatusUpdate(MVNetworkClient *, TWString *address, uint32_t mediaState, double rate, double duration,
                          double position, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVDevice *device = CopyActiveDeviceForAddress(c, address);
    if (device) {
        int32_t previous;
        {
            std::lock_guard<std::mutex> hold(c->stateLock);
            previous = device->mediaState;
            device->mediaState = int32_t(mediaState);
        }
        if (previous != int32_t(mediaState))
            TW_LOGI(kTag, "Media State Changed from: %i to %i", previous, int32_t(mediaState));
    }
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.status)
        cb.status(c, rate >= 0.0, int32_t(rate), duration > 0.0, nullptr, int32_t(mediaState), duration, position,
                  cb.context);
    // Every update reaches the remote, those of the playlist's own timers
    // (which name no receiver) included, with the update's values.
    MVConnectionControllerSendRemoteMediaInfo(c, duration, position, int32_t(mediaState));
    if (device) MVDeviceRelease(device);
}

void HubHasStats(MVNetworkClient *, TWString *text, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.hasStats) cb.hasStats(c, text, cb.context);
}

void HubLostContent(MVNetworkClient *, const char *text, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.lostContent) cb.lostContent(c, text, cb.context);
}

void HubVolumeChanged(MVNetworkClient *, double volume, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.volumeChanged) cb.volumeChanged(c, cb.context, volume);
}

void HubAudioInputsChanged(MVNetworkClient *, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.audioInputDevicesChanged) cb.audioInputDevicesChanged(c, cb.context);
}

void HubAudioOutputsChanged(MVNetworkClient *, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.audioOutputDevicesChanged) cb.audioOutputDevicesChanged(c, cb.context);
}

void MediaPercentInitialized(MVMediaCapture *, TWString *path, void *context, float fraction) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.mediaInitialize) cb.mediaInitialize(c, cb.context, path, fraction);
}

// ---- Discovery events ----
void MDNSDeviceListChanged(TWMDNSEnumerate *, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerNotifyDeviceListDidUpdate(c);
    MVConnectionControllerUpdateRemoteDestinations(c);
}

void MDNSDidStart(TWMDNSEnumerate *, void *) {}

// A receiver seen over Bluetooth LE is only a hint: the mDNS side asks its
// address directly.
void BluetoothDeviceListChanged(TWBluetoothEnumerate *handle, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    static const char *const kServiceTypes[] = {"_airplay._tcp.", "_raop._tcp."};
    TWList *list = TWBluetoothEnumerateGetDevices(handle);
    for (TWList *node = list; node; node = node->next) {
        TWMDNSEnumerateCheckoutSuspectedDevice(c->mdns, static_cast<MVDevice *>(node->data),
                                               kMVDeviceProtocolBluetoothLE | kMVDeviceProtocolBluetoothLEConfirmed,
                                               kServiceTypes, 2);
    }
    MVConnectionControllerReleaseDeviceList(list);
}

void DevicePropertyEmpty(EPRemoteManager *, uint32_t, TWString *, TWObject *, void *) {}
void LayoutPropertyEmpty(EPRemoteManager *, TWString *, TWObject *, void *) {}

void StoreLoaded(TWKVStore *store, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    c->settingsStore = store;
    MVConnectionControllerLoadPreviousSettings(c);
}

// Persists a setter's value unless the settings are being read back.
void StoreBool(MVConnectionController *c, bool value, const char *key) {
    if (c->loading || !c->settingsStore) return;
    TWNumber *number = TWNumberWithBoolValue(value);
    TWKVStoreSetNumberForCString(c->settingsStore, number, key);
    TWObjectRelease(number);
}

void StoreInt(MVConnectionController *c, int32_t value, const char *key) {
    if (c->loading || !c->settingsStore) return;
    TWNumber *number = TWNumberWithSInt32Value(value);
    TWKVStoreSetNumberForCString(c->settingsStore, number, key);
    TWObjectRelease(number);
}

}  // namespace

// ---- Creation ----
MVConnectionController *MVConnectionControllerCreate(MVCaptureMethod *videoCaptureMethod, int32_t encoderMask,
                                                     MVAudioCaptureMethod *audioCaptureMethod,
                                                     MVOHTTPHeaderSettings *headerSettings) {
    auto *c = new MVConnectionController;
    c->sleepManager = TWSystemSleepManagerCreate();

    c->ownedMdns = TWMDNSEnumerateCreate(MDNSDeviceListChanged, c);
    c->mdns = c->ownedMdns;
    TWMDNSEnumerateSetDidStartCallback(c->mdns, MDNSDidStart);
    TWMDNSEnumerateStart(c->mdns);

    c->bluetooth = TWBluetoothEnumerateCreate(BluetoothDeviceListChanged, c);

    c->hub = MVNetworkClientCreate(0, videoCaptureMethod, encoderMask, audioCaptureMethod, headerSettings);
    MVNetworkClientSetCallbacks(c->hub, HubDidConnect, HubDidDisconnect, HubWantsPassword, HubAlreadyInUse,
                                HubMirroringDidChangeState, HubAudioDidChangeState, HubMediaDidChangeState,
                                HubMediaStatusUpdate, HubHasStats, HubLostContent, HubVolumeChanged,
                                HubAudioInputsChanged, HubAudioOutputsChanged, nullptr, c);
    MVMediaCaptureSetPercentInitializedCallback(MVNetworkClientGetMediaCapture(c->hub), MediaPercentInitialized, c);

    c->remoteManager = EPRemoteManagerCreate(kMVConnectionControllerRemotesStoreName);
    EPRemoteManagerSetSendEncodedFramesToDirector(c->remoteManager, true);
    EPRemoteManagerSetVideoDataType(c->remoteManager, 0);
    EPRemoteManagerSetCallbackContext(c->remoteManager, c);
    EPRemoteManagerSetDevicePropertyCallback(c->remoteManager, DevicePropertyEmpty);
    EPRemoteManagerSetLayoutPropertyCallback(c->remoteManager, LayoutPropertyEmpty);

    MVBonjourServiceCreate(&c->bonjourService);
    MVBonjourServiceSetAirPlayDisabled(c->bonjourService, true);
    MVBonjourServiceSetChromecastDisabled(c->bonjourService, true);
    c->headerSettings = headerSettings;
    MVConnectionControllerRemoteAttach(c);

    c->explodedStore = TWKVStoreExplodedStoreWithName(kMVConnectionControllerExplodedStoreName);
    // Calls StoreLoaded before it returns; sealed values are not readable yet.
    TWKVStore *settings = TWKVAsyncStoreWithName(kMVConnectionControllerSettingsStoreName, StoreLoaded, c);
    c->settingsStore = settings;

    std::array<uint8_t, kSealKeyLength> key{};
    bool haveKey = LoadSealKey(key);
    SetUpSecureStorage(c->settingsStore, haveKey ? &key : nullptr);
    c->secureStore = TWKVSecureStoreWithName(kMVConnectionControllerSecureStoreName);
    SetUpSecureStorage(c->secureStore, haveKey ? &key : nullptr);
    OPENSSL_cleanse(key.data(), key.size());

    AirPlayPairingSharedStorage();

    // An empty playlist unless loading made one.
    MVMediaPlaylist *empty = MVMediaPlaylistCreate(nullptr);
    MVConnectionControllerListenToPlaylist(c, empty);
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (!c->playlist) std::swap(c->playlist, empty);
    }
    if (empty) {
        MVConnectionControllerStopListeningToPlaylist(c, empty);
        MVMediaPlaylistDestroy(empty);
    }
    return c;
}

void MVConnectionControllerDestroy(MVConnectionController *c) {
    if (!c) return;
    // The connect logic's waits and probes end first: they call the hub.
    MVConnectionControllerEndWork(c);
    // The remote service first (its callbacks use discovery and the hub),
    // then the event sources, so that no callback runs on a half-freed record.
    MVConnectionControllerRemoteDetach(c);
    TWBluetoothEnumerateDestroy(c->bluetooth);
    TWMDNSEnumerateDestroy(c->ownedMdns);
    MVNetworkClientDestroy(c->hub);
    MVBonjourServiceDestroy(c->bonjourService);
    TWSystemSleepManagerDestroy(c->sleepManager);
    {
        std::lock_guard<std::mutex> hold(c->statsLock);
        if (c->statsTracker) TWStatsTrackerDestroy(c->statsTracker);
    }
    {
        std::lock_guard<std::mutex> hold(c->listMutex);
        MVConnectionControllerReleaseDeviceList(c->merged);
        MVConnectionControllerReleaseDeviceList(c->filtered);
        if (c->filterText) TWObjectRelease(c->filterText);
    }
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        MVConnectionControllerReleaseDeviceList(c->recents);
        MVConnectionControllerReleaseDeviceList(c->active);
        if (c->lastConnected) MVDeviceRelease(c->lastConnected);
    }
    // Set aside before it is freed: a timer tick of it that ends meanwhile
    // finds it no longer current and stores nothing.
    MVMediaPlaylist *playlist = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        playlist = c->playlist;
        c->playlist = nullptr;
    }
    if (playlist) {
        MVConnectionControllerStopListeningToPlaylist(c, playlist);
        MVMediaPlaylistDestroy(playlist);
    }
    if (c->playlistWaiting) TWObjectRelease(c->playlistWaiting);
    if (c->playlistWritten) TWObjectRelease(c->playlistWritten);
    if (c->recentMediaSources) TWObjectRelease(c->recentMediaSources);
    if (c->mediaLocation) TWObjectRelease(c->mediaLocation);
    TWKVStoreDestroy(c->settingsStore);
    TWKVStoreDestroy(c->explodedStore);
    TWKVStoreDestroy(c->secureStore);
    delete c;
}

// ---- Callbacks ----
void MVConnectionControllerSetCallbacks(
    MVConnectionController *c, MVConnectionControllerDeviceDidConnectCallback deviceDidConnect,
    MVConnectionControllerDeviceDidDisconnectCallback deviceDidDisconnect,
    MVConnectionControllerSaveRecentDevicesCallback saveRecentDevices,
    MVConnectionControllerDeviceWantsPasswordCallback deviceWantsPassword,
    MVConnectionControllerStatusCallback status, MVConnectionControllerDisplayErrorCallback displayError,
    MVConnectionControllerDeviceListDidUpdateCallback deviceListDidUpdate,
    MVConnectionControllerHasStatsCallback hasStats, MVConnectionControllerLostContentCallback lostContent,
    MVConnectionControllerVolumeChangedCallback volumeChanged,
    MVConnectionControllerEventCallback audioInputDevicesChanged,
    MVConnectionControllerEventCallback audioOutputDevicesChanged, void *context) {
    if (!c) return;
    std::lock_guard<std::mutex> hold(c->callbackLock);
    MVConnectionControllerCallbacks &cb = c->callbacks;
    cb.deviceDidConnect = deviceDidConnect;
    cb.deviceDidDisconnect = deviceDidDisconnect;
    cb.saveRecentDevices = saveRecentDevices;
    cb.deviceWantsPassword = deviceWantsPassword;
    cb.status = status;
    cb.displayError = displayError;
    cb.deviceListDidUpdate = deviceListDidUpdate;
    cb.hasStats = hasStats;
    cb.lostContent = lostContent;
    cb.volumeChanged = volumeChanged;
    cb.audioInputDevicesChanged = audioInputDevicesChanged;
    cb.audioOutputDevicesChanged = audioOutputDevicesChanged;
    cb.context = context;
}

void MVConnectionControllerSetMediaInitializeCallback(MVConnectionController *c,
                                                      MVConnectionControllerMediaInitializeCallback callback) {
    if (!c) return;
    std::lock_guard<std::mutex> hold(c->callbackLock);
    c->callbacks.mediaInitialize = callback;
}

void MVConnectionControllerSetHasStatsCaptureReportCallback(
    MVConnectionController *c, MVConnectionControllerHasStatsCaptureReportCallback callback) {
    if (!c) return;
    std::lock_guard<std::mutex> hold(c->callbackLock);
    c->callbacks.hasStatsCaptureReport = callback;
}

MVConnectionControllerCallbacks MVConnectionControllerGetCallbacks(MVConnectionController *c) {
    std::lock_guard<std::mutex> hold(c->callbackLock);
    return c->callbacks;
}

void MVConnectionControllerNotifyDeviceListDidUpdate(MVConnectionController *c) {
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.deviceListDidUpdate) cb.deviceListDidUpdate(c, cb.context);
}

void MVConnectionControllerSetInputCapture(MVConnectionController *c, void *inputCapture) {
    if (c) c->inputCapture = inputCapture;
}

void *MVConnectionControllerGetInputCapture(MVConnectionController *c) { return c ? c->inputCapture.load() : nullptr; }

// ---- Owned objects ----
MVNetworkClient *MVConnectionControllerGetNetworkClient(MVConnectionController *c) { return c ? c->hub : nullptr; }

TWKVStore *MVConnectionControllerGetSettingsStore(MVConnectionController *c) {
    return c ? c->settingsStore : nullptr;
}

TWStatsTracker *MVConnectionControllerCopyStatsTracker(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->statsLock);
    return c->statsTracker ? TWStatsTrackerRetain(c->statsTracker) : nullptr;
}

void MVConnectionControllerSetResourcePath(MVConnectionController *c, const char *path) {
    if (c) MVNetworkClientSetResourcePath(c->hub, path);
}

void MVConnectionControllerSetMediaCustomFileReferenceCallbacks(MVConnectionController *c,
                                                                MVHLSServerOpenFileCallback open,
                                                                MVHLSServerCloseFileCallback close, void *context) {
    if (!c) return;
    if (MVMediaCapture *media = MVNetworkClientGetMediaCapture(c->hub))
        MVMediaCaptureSetCustomFileReferenceCallback(media, open, close, context);
}

void MVConnectionControllerSetMDNSEnumerate(MVConnectionController *c, TWMDNSEnumerate *enumerator) {
    if (c) c->mdns = enumerator;
}

void MVConnectionControllerRefreshMDNS(MVConnectionController *c) {
    if (c) TWMDNSEnumerateRefresh(c->mdns);
}

void MVConnectionControllerRestartMDNSService(MVConnectionController *c) {
    if (c) TWMDNSRestartServer(c->mdns);
}

void MVConnectionControllerSetIsNetworkReachable(MVConnectionController *c, bool reachable) {
    if (!c) return;
    if (c->networkReachable.exchange(reachable) != reachable)
        TW_LOGI(kTag, "MVConnectionController: Network reachability changed: %i", int(reachable));
}

bool MVConnectionControllerGetIsNetworkReachable(MVConnectionController *c) {
    return c ? c->networkReachable.load() : false;
}

// ---- Stores ----
TWString *MVConnectionControllerGetValueFromKVStoreAsString(MVConnectionController *c, TWString *key,
                                                            int32_t which) {
    if (!c || !key) return nullptr;
    TWKVStore *store = which == 0 ? c->settingsStore : which == 1 ? c->explodedStore : which == 2 ? c->secureStore
                                                                                                  : nullptr;
    if (!store) return nullptr;
    const char *name = TWStringCString(key);
    if (store != c->explodedStore) {
        // Sealed strings are opened; plain ones are returned as they are.
        if (TWString *opened = TWKVStoreGetSecureStringForCString(store, name)) return opened;
    }
    TWObject *value = TWKVStoreStringForCString(store, name);
    return IsType(value, kTWObjectTypeString) ? TWStringCopy(value) : nullptr;
}

void MVConnectionControllerStoreValueInKVStore(MVConnectionController *c, TWString *key, TWString *value,
                                               bool secure, bool deferPersist) {
    if (!c || !key) return;
    TWKVStore *store = secure ? c->secureStore : c->explodedStore;
    TWKVStoreDeferAutomaticPersist(store, true);
    if (!value) {
        TWKVStoreClearValueForKey(store, key);
    } else if (secure) {
        TWKVStoreSetSecureStringForCString(store, value, TWStringCString(key));
    } else {
        TWKVStoreSetStringForCString(store, value, TWStringCString(key));
    }
    TWKVStoreDeferAutomaticPersist(store, false);
    if (!deferPersist) TWKVStorePersist(store);
}

bool MVConnectionControllerSetSealedString(MVConnectionController *c, TWString *value, const char *key) {
    if (!c || !key) return false;
    if (!value) {
        TWKVStoreClearValueForCString(c->settingsStore, key);
        return true;
    }
    return TWKVStoreSetSecureStringForCString(c->settingsStore, value, key);
}

TWString *MVConnectionControllerCopySealedString(MVConnectionController *c, const char *key) {
    return c && key ? TWKVStoreGetSecureStringForCString(c->settingsStore, key) : nullptr;
}

// ---- Settings read back at start ----
void MVConnectionControllerLoadPreviousSettings(MVConnectionController *c) {
    if (!c || !c->settingsStore) return;
    TWKVStore *store = c->settingsStore;
    c->loading = true;

    // 1. Recent media paths whose files still exist.
    TWArray *sources = TWArrayWithCapacity(kMaxRecentMediaSources);
    TWArray *stored = TWKVStoreArrayForCString(store, "RecentMediaSources");
    if (IsType(stored, kTWObjectTypeArray)) {
        for (uint32_t i = 0; i < TWArrayCount(stored) && TWArrayCount(sources) < kMaxRecentMediaSources; i++) {
            TWObject *path = TWArrayObjectAtIndex(stored, i);
            struct stat st;
            if (IsType(path, kTWObjectTypeString) && stat(TWStringCString(path), &st) == 0)
                TWArrayAddObject(sources, path);
        }
    }

    // 2. Recent receivers, in stored order.
    TWList *recents = nullptr;
    TWArray *destinations = TWKVStoreArrayForCString(store, "RecentDestinations");
    if (IsType(destinations, kTWObjectTypeArray)) {
        for (uint32_t i = 0; i < TWArrayCount(destinations); i++) {
            TWObject *dict = TWArrayObjectAtIndex(destinations, i);
            if (!IsType(dict, kTWObjectTypeDictionary)) continue;
            MVDevice *device = MVDeviceCreateWithRecentDeviceDict(dict);
            if (!device) continue;
            device->recentDevice = true;
            recents = MVDeviceAppend(recents, device);
            MVDeviceRelease(device);
        }
    }

    // 3. Auto-connect: the first recent that is not a speaker.
    TWNumber *autoConnect = StoredNumber(store, "AutoConnectsToLastDestination");
    bool autoConnectValue = autoConnect ? TWNumberBoolValue(autoConnect) : false;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        MVConnectionControllerReleaseDeviceList(c->recents);
        c->recents = recents;
        if (autoConnectValue) {
            for (TWList *node = c->recents; node; node = node->next) {
                auto *device = static_cast<MVDevice *>(node->data);
                if (device->deviceType != kMVDeviceTypeSpeaker) {
                    if (c->lastConnected) MVDeviceRelease(c->lastConnected);
                    c->lastConnected = MVDeviceRetain(device);
                    break;
                }
            }
        }
    }

    // 4. Always transcode.
    TWNumber *transcode = StoredNumber(store, "AlwaysTranscodeMedia");
    bool transcodeValue = transcode ? TWNumberBoolValue(transcode) : true;
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(c->hub);
    if (media) MVMediaCaptureSetAlwaysTranscodeVideo(media, transcodeValue);

    // 5. The stored playlist.
    MVMediaPlaylist *playlist = nullptr;
    TWArray *playlists = TWKVStoreArrayForCString(store, "RecentPlaylists");
    if (IsType(playlists, kTWObjectTypeArray) && TWArrayCount(playlists) > 0) {
        TWObject *dict = TWArrayObjectAtIndex(playlists, 0);
        if (IsType(dict, kTWObjectTypeDictionary)) playlist = MVMediaPlaylistCreateWithPersistantDictionary(dict);
        if (playlist) MVNetworkClientSetMediaLoops(c->hub, MVMediaPlaylistGetLoops(playlist));
    }

    // 6. Media encoder quality.
    if (TWNumber *quality = StoredNumber(store, "MediaEncoderQuality"))
        MVNetworkClientSetMediaEncoderQuality(c->hub, TWNumberSInt32Value(quality));

    int32_t media4K = 1;
    if (TWNumber *mode = StoredNumber(store, "Media4KSettings")) media4K = TWNumberSInt32Value(mode);
    int32_t lastProtocol = 55;
    if (TWNumber *protocol = StoredNumber(store, "LastUsedProtocol")) lastProtocol = TWNumberSInt32Value(protocol);
    if (playlist) MVConnectionControllerListenToPlaylist(c, playlist);
    MVMediaPlaylist *replaced = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (c->recentMediaSources) TWObjectRelease(c->recentMediaSources);
        c->recentMediaSources = sources;
        c->autoConnectToLastDestination = autoConnectValue;
        c->alwaysTranscodeMedia = transcodeValue;
        if (playlist) {
            replaced = c->playlist;
            c->playlist = playlist;
        }
        c->media4KSettings = media4K;
        c->lastUsedProtocol = lastProtocol;
    }
    if (replaced) {
        MVConnectionControllerStopListeningToPlaylist(c, replaced);
        MVMediaPlaylistDestroy(replaced);
    }

    // 7. Remote control.
    TWNumber *remote = StoredNumber(store, "RemoteEnabled");
    if (MVConnectionControllerGetRemoteStartsWithStoredValue())
        MVConnectionControllerSetRemoteEnabled(c, remote ? TWNumberBoolValue(remote) : true);

    // 8. The source mode.
    if (TWNumber *source = StoredNumber(store, "ActiveSourceType")) {
        int32_t type = TWNumberSInt32Value(source);
        if (type == kMVSourceTypeMediaFile || type == kMVSourceTypePlaylist) MVConnectionControllerSetMediaOnly(c, true);
        if (type == kMVSourceTypePlaylist && playlist) {
            // Handing the playlist over stores it again, as every playlist change does.
            MVNetworkClientSetMediaPlaylist(c->hub, playlist);
            MVConnectionControllerStorePlaylist(c, playlist);
        }
        MVConnectionControllerSetActiveSourceType(c, type);
    }

    // 9. and 10. Volume and mute.
    if (TWNumber *volume = StoredNumber(store, "VolumeLevel")) {
        float level = float(TWNumberDoubleValue(volume));
        MVNetworkClientSetMediaVolumeLevel(c->hub, level);
        MVNetworkClientSetVolumeLevel(c->hub, level);
    }
    if (TWNumber *muted = StoredNumber(store, "MediaMuted"))
        MVNetworkClientSetMediaMuted(c->hub, TWNumberBoolValue(muted));

    // 11. The 4K mode goes to the media capture unchanged.
    if (media) MVMediaCaptureSet4KMode(media, media4K);

    c->loading = false;
}

bool MVConnectionControllerIsLoading(MVConnectionController *c) { return c && c->loading; }

void MVConnectionControllerSetActiveSourceType(MVConnectionController *c, int32_t type) {
    if (!c || c->activeSourceType.exchange(type) == type) return;
    if (type == kMVSourceTypeAudioOnly) MVConnectionControllerSetAudioOnly(c, true);
    if (type == kMVSourceTypeMediaFile || type == kMVSourceTypePlaylist) MVConnectionControllerSetMediaOnly(c, true);
    if (type == kMVSourceTypePlaylist) {
        MVConnectionControllerHandOverPlaylist(c, [c](MVMediaPlaylist *playlist) {
            MVMediaCapture *media = MVNetworkClientGetMediaCapture(c->hub);
            return media && MVMediaCaptureGetMediaPlaylist(media) != playlist;
        });
    }
    StoreInt(c, type, "ActiveSourceType");
}

int32_t MVConnectionControllerGetActiveSourceType(MVConnectionController *c) { return c ? c->activeSourceType.load() : 0; }

bool MVConnectionControllerGetAudioOnly(MVConnectionController *c) { return c && c->audioOnly; }

bool MVConnectionControllerGetMediaOnly(MVConnectionController *c) { return c && c->mediaOnly; }

bool MVConnectionControllerGetRemoteEnabled(MVConnectionController *c) { return c && c->remoteEnabled; }

void MVConnectionControllerSetAutoConnectsToLastDestination(MVConnectionController *c, bool value) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (c->autoConnectToLastDestination == value) return;
        c->autoConnectToLastDestination = value;
    }
    StoreBool(c, value, "AutoConnectsToLastDestination");
    if (!value) return;
    // The receiver to connect next: the newest recent that is not a speaker.
    std::lock_guard<std::mutex> hold(c->stateLock);
    if (!c->recents) return;
    MVDevice *chosen = nullptr;
    for (TWList *node = c->recents; node; node = node->next) {
        auto *device = static_cast<MVDevice *>(node->data);
        if (device->deviceType != kMVDeviceTypeSpeaker) {
            chosen = MVDeviceRetain(device);
            break;
        }
    }
    if (c->lastConnected) MVDeviceRelease(c->lastConnected);
    c->lastConnected = chosen;
}

bool MVConnectionControllerGetAutoConnectsToLastDestination(MVConnectionController *c) {
    if (!c) return false;
    std::lock_guard<std::mutex> hold(c->settingsLock);
    return c->autoConnectToLastDestination;
}

void MVConnectionControllerSetAlwaysTranscodeMediaStreams(MVConnectionController *c, bool value) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->settingsLock);
        if (c->alwaysTranscodeMedia == value) return;
        c->alwaysTranscodeMedia = value;
    }
    if (MVMediaCapture *media = MVNetworkClientGetMediaCapture(c->hub)) MVMediaCaptureSetAlwaysTranscodeVideo(media, value);
    StoreBool(c, value, "AlwaysTranscodeMedia");
}

bool MVConnectionControllerGetAlwaysTranscodeMediaStreams(MVConnectionController *c) {
    if (!c) return false;
    std::lock_guard<std::mutex> hold(c->settingsLock);
    return c->alwaysTranscodeMedia;
}

int32_t MVConnectionControllerGetMedia4KSettings(MVConnectionController *c) {
    if (!c) return 1;
    std::lock_guard<std::mutex> hold(c->settingsLock);
    return c->media4KSettings;
}

MVMediaPlaylist *MVConnectionControllerGetMediaPlaylist(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->settingsLock);
    return c->playlist;
}

TWArray *MVConnectionControllerCopyRecentMediaSources(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->settingsLock);
    return c->recentMediaSources ? TWArrayCopy(c->recentMediaSources) : TWArrayWithCapacity(0);
}

int32_t MVConnectionControllerGetFirstActiveProtocol(MVConnectionController *c) {
    if (!c) return 55;
    std::lock_guard<std::mutex> hold(c->settingsLock);
    return c->lastUsedProtocol;
}

MVDevice *MVConnectionControllerCopyLastConnectedDevice(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->stateLock);
    return c->lastConnected ? MVDeviceRetain(c->lastConnected) : nullptr;
}

// ---- Sleep ----
void MVConnectionControllerAllowSleepIfIdle(MVConnectionController *c) {
    bool anyConnected = MVConnectionControllerIsAnyDeviceConnected(c);
    if (!anyConnected) TWSystemSleepManagerDisableSleep(c->sleepManager, false);
}

void MVConnectionControllerSetDeviceConnectionFlag(MVConnectionController *c, MVDevice *device,
                                                   MVConnectionType type, bool connected) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    switch (type) {
        case kMVConnectionTypeAirPlayAudio:
        case kMVConnectionTypeCastAudio:
        case kMVConnectionTypeLocalAudio:
            device->audioConnected = connected;
            break;
        case kMVConnectionTypeAirPlayMirroring:
        case kMVConnectionTypeCastMirroring:
            device->mirroringConnected = connected;
            break;
        default:
            device->mediaConnected = connected;
            break;
    }
    if (connected) device->previouslyConnected = true;
}

// ---- Entry points that later work completes ----

// ---- Statistics ----
void MVConnectionControllerSetStatsHosts(const char *productionHost, const char *qaHost) {
    std::lock_guard<std::mutex> hold(g_statsHostsLock);
    g_statsProductionHost = productionHost ? productionHost : "";
    g_statsQAHost = qaHost ? qaHost : "";
}

void MVConnectionControllerEnableStatsTracking(MVConnectionController *c, bool enable, bool verbose, bool qa) {
    if (!c) return;
    TWStatsTracker *old = nullptr;
    TWStatsTracker *fresh = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->statsLock);
        c->statsVerbose = verbose;
        if (enable && c->statsTracker) return;
        if (!enable) {
            old = c->statsTracker;
            c->statsTracker = nullptr;
        }
    }
    if (old) {
        TWStatsTrackerRemoveStorage(old);
        TWStatsTrackerDestroy(old);  // an upload in flight holds its own reference
        return;
    }
    if (!enable) return;
    std::string host;
    {
        std::lock_guard<std::mutex> hold(g_statsHostsLock);
        host = qa ? g_statsQAHost : g_statsProductionHost;
    }
    std::string endpoint;
    if (!host.empty()) endpoint = host + "/Mirrovane3/Mac/StatsReport";
    fresh = TWStatsTrackerCreate(kMVConnectionControllerStatsStoreName, endpoint.c_str(), verbose);
    if (!fresh) return;
    {
        std::lock_guard<std::mutex> hold(c->statsLock);
        if (c->statsTracker) {  // enabled twice at once: keep the first
            old = fresh;
            fresh = nullptr;
        } else {
            c->statsTracker = TWStatsTrackerRetain(fresh);
        }
    }
    if (old) {
        TWStatsTrackerDestroy(old);
        return;
    }
    TWStatsTrackerSendStats(fresh);
    TWStatsTrackerRelease(fresh);
}

void MVConnectionControllerSetDeferStatsPersistance(MVConnectionController *c, bool defer) {
    if (!c) return;
    TWStatsTracker *tracker = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->statsLock);
        c->deferStatsPersistence = defer;
        if (!defer && c->statsTracker) tracker = TWStatsTrackerRetain(c->statsTracker);
    }
    if (tracker) {
        TWStatsTrackerPersist(tracker);
        TWStatsTrackerRelease(tracker);
    }
}
