// The connection controller's remote-control service: listener, announcement,
// the remote's arrival and departure, the messages to it, its commands, the
// unlocking of a locked session and the video relayed to it.
#include "mirrovane-common/MVConnectionControllerRemote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "capture/MVInputCapture.h"
#include "capture/MVVideoCapture.h"
#include "media-streaming/MVMediaCapture.h"
#include "media-streaming/MVMediaPlaylist.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "remote/EPRemoteManagerVideo.h"
#include "socket-set/TWSocketSet.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = kMVConnectionControllerLogTag;
constexpr const char *kServiceType = "_mirrovane._tcp.";
constexpr double kMaxPointerCoordinate = 32767.0;
// Virtual keys of the input capture.
constexpr int32_t kKeyEscape = 0;
constexpr int32_t kKeyReturn = 1;
constexpr int32_t kKeyDown = 6;
constexpr auto kLoginKeyPause = std::chrono::milliseconds(400);
constexpr auto kLoginSettle = std::chrono::milliseconds(1500);

bool IsType(TWObject *object, uint32_t type) { return object && TWObjectGetType(object) == type; }

TWObject *Value(TWObject *dictionary, const char *key) {
    return IsType(dictionary, kTWObjectTypeDictionary) ? TWDictionaryObjectForCKey(dictionary, key) : nullptr;
}

TWNumber *NumberValue(TWObject *dictionary, const char *key) {
    TWObject *v = Value(dictionary, key);
    return IsType(v, kTWObjectTypeNumber) ? v : nullptr;
}

TWString *StringValue(TWObject *dictionary, const char *key) {
    TWObject *v = Value(dictionary, key);
    return IsType(v, kTWObjectTypeString) ? v : nullptr;
}

const char *CStringValue(TWObject *dictionary, const char *key) {
    TWString *s = StringValue(dictionary, key);
    return s ? TWStringCString(s) : nullptr;
}

void Put(TWDictionary *dictionary, const char *key, TWObject *value) {
    if (!value) return;
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(dictionary, value, k);
    TWObjectRelease(k);
}

// Puts a new (+1) value and releases it.
void PutNew(TWDictionary *dictionary, const char *key, TWObject *value) {
    Put(dictionary, key, value);
    if (value) TWObjectRelease(value);
}

TWString *NewString(const char *text) { return TWStringWithCString(text ? text : "", 0); }

MVConnectionControllerRemoteCallbacks RemoteCallbacks(MVConnectionController *c) {
    std::lock_guard<std::mutex> hold(c->remoteLock);
    return c->remoteCallbacks;
}

// One use of the manager from another thread (discovery, the hub, the
// application): granted while the relay is open; destruction waits for it.
class RelayUse {
public:
    explicit RelayUse(MVConnectionController *c) : c_(c) {
        std::lock_guard<std::mutex> hold(c_->relayLock);
        granted_ = c_->relayOpen;
        if (granted_) c_->relayUsers++;
    }
    ~RelayUse() {
        if (!granted_) return;
        std::lock_guard<std::mutex> hold(c_->relayLock);
        if (--c_->relayUsers == 0) c_->relayIdle.notify_all();
    }
    RelayUse(const RelayUse &) = delete;
    RelayUse &operator=(const RelayUse &) = delete;
    explicit operator bool() const { return granted_; }

private:
    MVConnectionController *c_;
    bool granted_ = false;
};

bool RemoteAuthorised(MVConnectionController *c) {
    RelayUse use(c);
    return use && EPRemoteManagerHasAuthorizedDirectorConnection(c->remoteManager);
}

// Sends to the admitted director (and with target -1 the students) unless
// the session awaits its login; awaitingLoginToo sends even then.
void SendToRemote(MVConnectionController *c, const char *name, TWObject *value, int target = kEPRemoteTargetDirector,
                  bool awaitingLoginToo = false) {
    if ((c->remoteAwaitingLogin || !c->remoteGreeted) && !awaitingLoginToo) return;
    RelayUse use(c);
    if (!use || !EPRemoteManagerHasAuthorizedDirectorConnection(c->remoteManager)) return;
    EPRemoteManagerSendCommandToRemote(c->remoteManager, target, name, value);
}

// ---- Sleep manager answers ----
TWDictionary *NewLoginRequest(MVConnectionController *c) {
    TWDictionary *request = TWDictionaryWithCapacity(2);
    char *shortName = TWSystemSleepManagerGetDeviceShortUsername(c->sleepManager);
    char *longName = TWSystemSleepManagerGetDeviceLongUsername(c->sleepManager);
    PutNew(request, "short_name", NewString(shortName));
    PutNew(request, "long_name", NewString(longName));
    free(shortName);
    free(longName);
    return request;
}

void AskForLogin(MVConnectionController *c) {
    c->remoteAwaitingLogin = true;
    TWDictionary *request = NewLoginRequest(c);
    // Sent even while awaiting login: it is what the remote waits for.
    SendToRemote(c, "DeviceNeedsLogin", request, kEPRemoteTargetDirector, true);
    TWObjectRelease(request);
}

// The machine's model for the announcement: the DMI product name, else "Linux".
std::string ModelName() {
    std::ifstream in("/sys/class/dmi/id/product_name");
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) return line;
    }
    return "Linux";
}

// ---- Listener ----
void ListenerAccept(TWSocketSet *, int tag, int fd, const struct sockaddr *, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (tag != kMVConnectionControllerRemoteListenTag) return;
    if (c->remoteManager && c->remoteEnabled) {
        EPRemoteManagerAddNewRemote(c->remoteManager, fd);
    } else {
        close(fd);
    }
}

void ListenerDisconnect(TWSocketSet *, int, void *) {}

// Opens the listener; the switch lock is held.
void StartListenerLocked(MVConnectionController *c) {
    if (c->remoteListenerStarted) return;
    TWSocketSet *set = createSocketSet();
    if (!set) {
        TW_LOGI(kTag, "Error - failed to listen on Remote Control port");
        return;
    }
    SocketSetSetIdentifier(set, "MVRemoteListen");
    SocketSetSetCallbacks(set, ListenerDisconnect, nullptr, ListenerAccept, nullptr, nullptr, c);
    if (!SocketSetAddSocketToSet(set, nullptr, kMVConnectionControllerRemotePort, 0, kSocketTypeTCPServer,
                                 kMVConnectionControllerRemoteListenTag, false)) {
        TW_LOGI(kTag, "Error - failed to listen on Remote Control port");
        SocketSetClose(set);
        return;
    }
    c->remoteListener = set;
    c->remoteListenerStarted = true;
}

void StopListenerLocked(MVConnectionController *c) {
    TWSocketSet *set = c->remoteListener;
    c->remoteListener = nullptr;
    c->remoteListenerStarted = false;
    if (set) SocketSetClose(set);
}

// ---- Bringing the remote up to date ----
void BringRemoteUpToDate(MVConnectionController *c) {
    c->remoteAwaitingLogin = false;
    MVConnectionControllerRemoteCallbacks cb = RemoteCallbacks(c);
    if (cb.connected) {
        TWString *name = EPRemoteManagerGetConnectedRemoteName(c->remoteManager);
        name = name ? TWStringCopy(name) : nullptr;
        cb.connected(c, name, 0, cb.context);
        if (name) TWObjectRelease(name);
    }
    MVConnectionControllerSetIsDeviceListVisible(c, true);
    MVConnectionControllerRefreshMDNS(c);
    MVConnectionControllerUpdateRemoteDestinations(c);
    MVConnectionControllerUpdateSources(c);
    MVConnectionControllerUpdateRemote(c);
    MVConnectionControllerSendRemoteSongInfo(c);
    MVNetworkClientSetRemoteConnected(c->hub, true);
    if (!c->audioOnly && !c->mediaOnly) {
        MVVideoCapture *capture = MVNetworkClientGetVideoCapture(c->hub);
        // A remote admitted while frames flow gets the video-control packet
        // with the next frame, and that frame is a key frame.
        c->remoteResolutionPending = true;
        if (capture && MVVideoCaptureIsRunning(capture)) MVVideoCaptureForceKeyFrame(capture);
        MVNetworkClientEnableVideoCapture(c->hub, true);
    }
    TWSystemSleepManagerDisableSleep(c->sleepManager, true);
    MVConnectionControllerUpdateTimedStats(c);
    if (TWStatsTracker *tracker = MVConnectionControllerCopyStatsTracker(c)) {
        TWDictionary *paired = EPRemoteManagerGetPairedRemotes(c->remoteManager);
        TWNumber *count = TWNumberWithDoubleValue(paired ? double(TWDictionaryCount(paired)) : 0.0);
        TWStatsTrackerSetSessionObjectValue(tracker, count, "num_paired_remotes");
        TWObjectRelease(count);
        if (paired) TWObjectRelease(paired);
        bool defer;
        {
            std::lock_guard<std::mutex> hold(c->statsLock);
            defer = c->deferStatsPersistence;
        }
        if (!defer) TWStatsTrackerPersist(tracker);
        TWStatsTrackerRelease(tracker);
    }
}

// ---- Manager callbacks (the remote link's receive thread) ----
void RemoteAuthentication(EPRemoteManager *, TWString *name, int attempt, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    MVConnectionControllerRemoteCallbacks cb = RemoteCallbacks(c);
    if (cb.authentication) cb.authentication(c, name, attempt, cb.context);
}

void RemoteConnected(EPRemoteManager *, TWString *, int tag, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (tag != 0) return;  // students are not ours
    TWSystemSleepManagerWakeDevice(c->sleepManager);
    if (TWSystemSleepManagerIsDeviceLocked(c->sleepManager)) {
        AskForLogin(c);
        c->remoteGreeted = true;
        return;
    }
    c->remoteGreeted = true;
    BringRemoteUpToDate(c);
}

void RemoteDisconnected(EPRemoteManager *, int, int tag, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (tag != 0) return;
    c->remoteGreeted = false;
    c->remoteAwaitingLogin = false;
    MVConnectionControllerRemoteCallbacks cb = RemoteCallbacks(c);
    if (cb.disconnected) cb.disconnected(c, 0, cb.context);
    MVConnectionControllerSetIsDeviceListVisible(c, false);
    MVNetworkClientSetRemoteConnected(c->hub, false);
    MVNetworkClientEnableVideoCapture(c->hub, false);
    MVConnectionControllerUpdateTimedStats(c);
    MVConnectionControllerAllowSleepIfIdle(c);
}

void HandleCommand(MVConnectionController *c, TWString *command, TWObject *value);

void RemoteCommand(EPRemoteManager *, TWString *command, TWObject *value, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (!command) return;
    HandleCommand(c, command, value);
}

// ---- Hub slots: video for the remote ----
void HubEncodedFrame(MVVideoCapture *, const uint8_t *avcC, uint64_t avcCLength, const uint8_t *frame,
                     uint64_t frameLength, mv_size encodedSize, int32_t, int32_t, int32_t, struct timeval handOverTime,
                     int32_t, uint64_t, void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (!frame || frameLength == 0 || frameLength > UINT32_MAX) return;
    RelayUse use(c);
    if (!use || c->remoteAwaitingLogin || !c->remoteGreeted ||
        !EPRemoteManagerHasAuthorizedDirectorConnection(c->remoteManager))
        return;
    if (c->remoteResolutionPending.exchange(false)) {
        EPRemoteManagerDeviceResolutionChanged(c->remoteManager, 0, int(encodedSize.width), int(encodedSize.height), 0,
                                               0, 0, 0, false, avcC, int(avcCLength), kEPRemoteVideoCodecH264, false,
                                               true, 0);
    }
    uint64_t pts = uint64_t(handOverTime.tv_sec) * 1000000u + uint64_t(handOverTime.tv_usec);
    EPRemoteManagerSendFrame(c->remoteManager, 0, frame, uint32_t(frameLength), pts);
}

void HubEncoderReconfigured(MVVideoCapture *, void *context) {
    static_cast<MVConnectionController *>(context)->remoteResolutionPending = true;
}

void HubMediaReadyToPlay(MVNetworkClient *, void *context) {
    MVConnectionControllerUpdateRemote(static_cast<MVConnectionController *>(context));
}

// ---- Commands ----
bool IsDictionary(TWObject *value) { return IsType(value, kTWObjectTypeDictionary); }
bool IsNumber(TWObject *value) { return IsType(value, kTWObjectTypeNumber); }

void LogUnknownDevice(TWString *command) { TW_LOGW(kTag, "%s: Failed to find device!", TWStringCString(command)); }

// A path from the remote that the media capture may open: an existing
// regular file with a media extension.
bool IsAcceptableMediaPath(TWString *path) {
    if (!path) return false;
    const char *text = TWStringCString(path);
    struct stat st {};
    return text[0] != '\0' && stat(text, &st) == 0 && S_ISREG(st.st_mode) && MVMediaCaptureIsExtensionForPathSupported(text);
}

// Returns false when the command is not passed on.
bool HandleInputEvent(MVConnectionController *c, TWObject *value) {
    auto *input = static_cast<MVInputCapture *>(MVConnectionControllerGetInputCapture(c));
    if (!input) return false;
    TWNumber *typeNumber = NumberValue(value, "type");
    if (!typeNumber) return true;
    int32_t type = TWNumberSInt32Value(typeNumber);
    float x = 0, y = 0;
    if ((type >= 0 && type <= 6) || (type >= 10 && type <= 12)) {
        if (MVConnectionControllerRemotePointFromEvent(value, &x, &y)) MVInputCapturePostMouseEvent(input, type, x, y);
    } else if (type == 7) {
        if (MVConnectionControllerRemotePointFromEvent(value, &x, &y))
            MVInputCapturePostScrollEvent(input, type, int32_t(x), int32_t(y));
    } else if (type == 8 || type == 9) {
        if (TWString *text = StringValue(value, "value")) MVInputCapturePostKeyboardEvent(input, type, text);
    }
    return true;
}

void HandlePlaylistCommand(MVConnectionController *c, TWObject *value) {
    TWString *cmd = StringValue(value, "cmd");
    if (!cmd) return;
    std::string name = TWStringCString(cmd);
    {
        std::shared_lock<std::shared_mutex> use(c->playlistUseLock);
        MVMediaPlaylist *playlist = MVConnectionControllerGetMediaPlaylist(c);
        if (!playlist) return;
        uint32_t count = MVMediaPlaylistGetFileCount(playlist);
        TWString *path = StringValue(value, "kMVRemoteSourceIdentifier");
        TWNumber *first = NumberValue(value, "first_index");
        TWNumber *second = NumberValue(value, "second_index");
        auto inRange = [count](TWNumber *n) {
            if (!n) return false;
            double d = TWNumberDoubleValue(n);
            return std::isfinite(d) && d >= 0 && d < double(count) && d == std::floor(d);
        };
        if (name == "Add") {
            if (IsAcceptableMediaPath(path)) MVMediaPlaylistAddFile(playlist, path);
        } else if (name == "Remove") {
            if (path) MVMediaPlaylistRemoveFileAtPath(playlist, path);
        } else if (name == "Swap") {
            if (inRange(first) && inRange(second))
                MVMediaPlaylistSwapFiles(playlist, TWNumberSInt32Value(first), TWNumberSInt32Value(second));
        } else if (name == "Clear") {
            MVMediaPlaylistRemoveAllFiles(playlist);
        }
        MVConnectionControllerStorePlaylist(c, playlist);
    }
    MVConnectionControllerUpdateSources(c);
}

// Returns false when the command is not passed on.
bool HandleSetSelectedSource(MVConnectionController *c, TWObject *value) {
    TWNumber *typeNumber = NumberValue(value, "kMVRemoteSourceType");
    if (!typeNumber) {
        TW_LOGE(kTag, "No source type given");
        return false;
    }
    int32_t type = TWNumberSInt32Value(typeNumber);
    TWObject *identifier = Value(value, "kMVRemoteSourceIdentifier");
    if (type == kMVRemoteSourceTypePlaylist) {
        MVConnectionControllerHandOverPlaylist(c, [identifier](MVMediaPlaylist *playlist) {
            if (IsType(identifier, kTWObjectTypeString) && MVMediaPlaylistContainsFile(playlist, identifier))
                MVMediaPlaylistSetActiveFile(playlist, identifier);
            return true;
        });
        MVConnectionControllerSetMediaOnly(c, true);
        MVConnectionControllerUpdateRemote(c);
    } else if (type == kMVRemoteSourceTypeMediaFile) {
        if (IsType(identifier, kTWObjectTypeString)) {
            if (IsAcceptableMediaPath(identifier)) {
                MVConnectionControllerSetMediaOnlyLocation(c, identifier);
                MVConnectionControllerSetMediaOnly(c, true);
                MVConnectionControllerUpdateRemote(c);
            } else {
                TW_LOGW(kTag, "The remote named a file that is not a media file: ignored");
            }
        }
    } else if (type == kMVRemoteSourceTypeAudioOnly) {
        MVConnectionControllerSetAudioOnly(c, true);
        MVConnectionControllerSetSelectedSource(c, value);
    }
    return true;
}

// "DeviceLogin": types the user's password into the locked session. The
// lock is checked again right before any key goes out, so that an unlocked
// session never gets the password in whatever window has focus.
void HandleDeviceLogin(MVConnectionController *c, TWObject *value) {
    if (!IsType(value, kTWObjectTypeString)) return;
    if (!c->remoteDeviceLoginEnabled) {
        TW_LOGI(kTag, "A remote asked to unlock the session; remote login is switched off");
        return;
    }
    if (!c->remoteAwaitingLogin) return;
    if (c->remoteLoginRunning.exchange(true)) return;
    auto *input = static_cast<MVInputCapture *>(MVConnectionControllerGetInputCapture(c));
    auto stillLocked = [c] { return TWSystemSleepManagerIsDeviceLocked(c->sleepManager) && RemoteAuthorised(c); };
    bool typed = input != nullptr;
    if (typed && !TWSystemSleepManagerIsDeviceOnConsole(c->sleepManager)) {
        for (int32_t key : {kKeyEscape, kKeyDown, kKeyReturn}) {
            if (!stillLocked()) {
                typed = false;
                break;
            }
            MVInputCapturePostVirtualKeyCodeEvent(input, key);
            std::this_thread::sleep_for(kLoginKeyPause);
        }
    }
    if (typed && stillLocked()) {
        MVInputCapturePostKeyboardEvent(input, 8, value);
        std::this_thread::sleep_for(kLoginKeyPause);
        if (stillLocked()) MVInputCapturePostVirtualKeyCodeEvent(input, kKeyReturn);
        std::this_thread::sleep_for(kLoginSettle);
    }
    c->remoteLoginRunning = false;
    if (!RemoteAuthorised(c)) return;
    if (!TWSystemSleepManagerIsDeviceLocked(c->sleepManager)) {
        BringRemoteUpToDate(c);
    } else {
        AskForLogin(c);
    }
}

void HandleDestinationPassword(MVConnectionController *c, TWString *command, TWObject *value) {
    if (!IsDictionary(value)) return;
    MVDevice *device = _MVConnectionControllerGetDestinationDeviceWithRemoteDictionary(c, value);
    if (!device) return;
    if (TWString *password = StringValue(value, "pw")) {
        MVConnectionControllerSetPasswordForDevice(c, password, device);
    } else {
        MVConnectionControllerDisconnectFromDevice(c, device);
        MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
        if (cb.deviceDidDisconnect) cb.deviceDidDisconnect(c, device, 0, cb.context);
    }
    (void)command;
    MVDeviceRelease(device);
}

void HandleDestinationSetting(MVConnectionController *c, TWString *command, TWObject *value) {
    if (!IsDictionary(value)) return;
    MVDevice *device = _MVConnectionControllerGetDestinationDeviceWithRemoteDictionary(c, value);
    if (!device) {
        LogUnknownDevice(command);
        return;
    }
    if (TWNumber *audio = NumberValue(value, "audioEnabled")) {
        if (TWNumberBoolValue(audio)) {
            MVConnectionControllerConnectToDeviceWithAudio(c, device);
        } else {
            MVConnectionControllerDisconnectAudioFromDevice(c, device);
        }
    }
    if (TWNumber *volume = NumberValue(value, "volumeLevel")) {
        double v = TWNumberDoubleValue(volume);
        if (std::isfinite(v)) MVConnectionControllerSetVolumeLevelForDevice(c, device, float(v));
    }
    if (TWNumber *underscan = NumberValue(value, "underscan")) {
        double u = TWNumberDoubleValue(underscan);
        if (std::isfinite(u)) MVConnectionControllerSetUnderscanForDevice(c, device, float(u));
    }
    MVDeviceRelease(device);
}

void HandleCommand(MVConnectionController *c, TWString *command, TWObject *value) {
    const std::string name = TWStringCString(command);
    bool passOn = true;
    if (name == "InputEvent") {
        passOn = HandleInputEvent(c, value);
    } else if (name == "kMVRemotePlayState") {
        if (IsNumber(value)) MVConnectionControllerSetPlayState(c, TWNumberSInt32Value(value) != 0);
    } else if (name == "kMVRemoteConnectToDestinationCommand") {
        if (IsDictionary(value)) {
            if (MVDevice *device = _MVConnectionControllerGetDestinationDeviceWithRemoteDictionary(c, value)) {
                MVConnectionControllerConnectToDevice(c, device);
                MVDeviceRelease(device);
            } else {
                LogUnknownDevice(command);
            }
        }
    } else if (name == "ConnectWithPLCode") {
        if (IsType(value, kTWObjectTypeString)) {
            // A listed receiver is connected by the call; a new record is ours.
            if (MVDevice *device = MVConnectionControllerConnectToDeviceWithCode(c, TWStringCString(value))) {
                MVConnectionControllerConnectToDevice(c, device);
                MVDeviceRelease(device);
            }
        }
    } else if (name == "RefreshDestinations") {
        MVConnectionControllerRefreshMDNS(c);
        MVConnectionControllerUpdateRemoteDestinations(c);
    } else if (name == "kMVRemoteDisconnectFromDestinationCommand") {
        if (IsDictionary(value)) {
            if (MVDevice *device = _MVConnectionControllerGetDestinationDeviceWithRemoteDictionary(c, value)) {
                MVConnectionControllerDisconnectFromDevice(c, device);
                MVDeviceRelease(device);
            } else {
                LogUnknownDevice(command);
            }
        }
    } else if (name == "kMVRemoteDestinationSettingCommand") {
        HandleDestinationSetting(c, command, value);
    } else if (name == "kMVRemoteDisconnectFromAllDestinationsCommand") {
        MVConnectionControllerDisconnectAllDevices(c);
    } else if (name == "kMVRemoteDestinationPassword") {
        HandleDestinationPassword(c, command, value);
    } else if (name == "kMVRemoteMediaPosition") {
        if (IsNumber(value)) {
            double position = TWNumberDoubleValue(value);
            if (std::isfinite(position)) MVConnectionControllerSetMediaPosition(c, position);
        }
    } else if (name == "kMVRemoteVolume") {
        if (IsNumber(value)) {
            double volume = TWNumberDoubleValue(value);
            if (std::isfinite(volume)) MVConnectionControllerSetVolumeLevel(c, float(volume));
        }
    } else if (name == "ClearRecentMediaSources") {
        MVConnectionControllerClearRecentMediaSources(c);
    } else if (name == "kMVRemoteSetSelectedSourceCommand") {
        if (IsDictionary(value)) passOn = HandleSetSelectedSource(c, value);
    } else if (name == "kMVRemoteSourcePlaylistCommand") {
        if (IsDictionary(value)) HandlePlaylistCommand(c, value);
    } else if (name == "kMVRemoteSources") {
        MVConnectionControllerUpdateSources(c);
    } else if (name == "DeviceLogin") {
        HandleDeviceLogin(c, value);
        return;  // never passed on
    }
    if (!passOn) return;
    MVConnectionControllerRemoteCallbacks cb = RemoteCallbacks(c);
    if (cb.command) cb.command(c, command, value, cb.context);
}

// ---- Source tree ----
TWDictionary *NewSource(int32_t type, const char *name, TWObject *identifier, TWArray *children) {
    TWDictionary *source = TWDictionaryWithCapacity(4);
    PutNew(source, "kMVRemoteSourceType", TWNumberWithSInt32Value(type));
    if (name) PutNew(source, "kMVRemoteSourceName", NewString(name));
    Put(source, "kMVRemoteSourceIdentifier", identifier);
    Put(source, "kMVRemoteSourceChildren", children);
    return source;
}

TWArray *NewSourceTree(MVConnectionController *c) {
    TWArray *tree = TWArrayWithCapacity(8);
    MVCaptureMethod *method = MVVideoCaptureGetCaptureMethod(MVNetworkClientGetVideoCapture(c->hub));
    if (TWArray *displays = method ? MVCaptureMethodGetDisplays(method) : nullptr) {
        for (uint32_t i = 0; i < TWArrayCount(displays); i++) TWArrayAddObject(tree, TWArrayObjectAtIndex(displays, i));
        TWObjectRelease(displays);
    }
    TWArray *applications = method ? MVCaptureMethodGetApplications(method) : nullptr;
    if (applications && TWArrayCount(applications) == 0) {
        TWObjectRelease(applications);
        applications = nullptr;
    }
    TWDictionary *application = NewSource(kMVRemoteSourceTypeApplication, "Application", nullptr, applications);
    TWArrayAddObject(tree, application);
    TWObjectRelease(application);
    if (applications) TWObjectRelease(applications);
    TWDictionary *audio = NewSource(kMVRemoteSourceTypeAudioOnly, "Audio Only", nullptr, nullptr);
    TWArrayAddObject(tree, audio);
    TWObjectRelease(audio);

    TWArray *media = TWArrayWithCapacity(8);
    TWDictionary *browse = NewSource(kMVRemoteSourceTypeBrowse, "Browse for Media", nullptr, nullptr);
    TWArrayAddObject(media, browse);
    TWObjectRelease(browse);
    TWArray *entries = TWArrayWithCapacity(8);
    // A copy of the list, made under the playlist's lock: the remote's
    // commands and the HLS server's threads change and free the entries.
    TWArray *files = nullptr;
    {
        std::shared_lock<std::shared_mutex> use(c->playlistUseLock);
        if (MVMediaPlaylist *playlist = MVConnectionControllerGetMediaPlaylist(c))
            files = MVMediaPlaylistCopyFiles(playlist);
    }
    for (uint32_t i = 0; i < TWArrayCount(files); i++) {
        TWObject *file = TWArrayObjectAtIndex(files, i);
        TWString *path = StringValue(file, "kMVMediaFilePath");
        TWString *fileName = StringValue(file, "kMVMediaFileName");
        if (!path) continue;
        TWDictionary *entry = NewSource(kMVRemoteSourceTypeMediaFile, nullptr, path, nullptr);
        Put(entry, "kMVRemoteSourceName", fileName);
        TWArrayAddObject(entries, entry);
        TWObjectRelease(entry);
    }
    if (files) TWObjectRelease(files);
    TWDictionary *playlistSource = NewSource(kMVRemoteSourceTypePlaylist, "Playlist", nullptr, entries);
    TWObjectRelease(entries);
    TWArrayAddObject(media, playlistSource);
    TWObjectRelease(playlistSource);
    if (TWArray *recents = MVConnectionControllerCopyRecentMediaSources(c)) {
        for (uint32_t i = 0; i < TWArrayCount(recents); i++) {
            TWObject *path = TWArrayObjectAtIndex(recents, i);
            if (!IsType(path, kTWObjectTypeString)) continue;
            TWString *last = TWStringLastPathComponent(TWStringCString(path));
            TWDictionary *entry =
                NewSource(kMVRemoteSourceTypeMediaFile, last ? TWStringCString(last) : "", path, nullptr);
            if (last) TWObjectRelease(last);
            TWArrayAddObject(media, entry);
            TWObjectRelease(entry);
        }
        TWObjectRelease(recents);
    }
    TWDictionary *mediaSource = NewSource(kMVRemoteSourceTypeMediaFile, "Media", nullptr, media);
    TWObjectRelease(media);
    TWArrayAddObject(tree, mediaSource);
    TWObjectRelease(mediaSource);
    return tree;
}

// The selected source for the status (+1), or NULL.
TWDictionary *NewSelectedSource(MVConnectionController *c) {
    if (c->mediaOnly) {
        MVMediaCapture *media = MVNetworkClientGetMediaCapture(c->hub);
        bool playlist = media && MVMediaCaptureGetMediaPlaylist(media);
        TWString *path = media ? MVMediaCaptureCopyMediaFilePath(media) : nullptr;
        TWDictionary *source =
            NewSource(playlist ? kMVRemoteSourceTypePlaylist : kMVRemoteSourceTypeMediaFile, nullptr, path, nullptr);
        if (path) TWObjectRelease(path);
        return source;
    }
    if (c->audioOnly) return NewSource(kMVRemoteSourceTypeAudioOnly, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> hold(c->remoteLock);
    return c->selectedSource ? TWDictionaryCopy(c->selectedSource) : nullptr;
}

}  // namespace

// ---- Creation and destruction ----
void MVConnectionControllerRemoteAttach(MVConnectionController *c) {
    EPRemoteManager *m = c->remoteManager;
    EPRemoteManagerSetAuthenticationCallback(m, RemoteAuthentication);
    EPRemoteManagerSetConnectedCallback(m, RemoteConnected);
    EPRemoteManagerSetDisconnectedCallback(m, RemoteDisconnected);
    EPRemoteManagerSetReceivedRemoteCommandCallback(m, RemoteCommand);
    {
        std::lock_guard<std::mutex> hold(c->relayLock);
        c->relayOpen = m != nullptr;
    }
    MVNetworkClientSetEncodedVideoFrameCallback(c->hub, HubEncodedFrame);
    MVNetworkClientSetEncoderReconfiguredCallback(c->hub, HubEncoderReconfigured);
    MVNetworkClientSetMediaReadyToPlayCallback(c->hub, HubMediaReadyToPlay);
}

void MVConnectionControllerSendToRemote(MVConnectionController *c, const char *name, TWObject *value) {
    if (c && name) SendToRemote(c, name, value);
}

void MVConnectionControllerRemoteDetach(MVConnectionController *c) {
    {
        std::lock_guard<std::mutex> hold(c->remoteSwitchLock);
        StopListenerLocked(c);
        MVBonjourServiceStop(c->bonjourService);
    }
    {
        std::unique_lock<std::mutex> hold(c->relayLock);
        c->relayOpen = false;
        c->relayIdle.wait(hold, [c] { return c->relayUsers == 0; });
    }
    EPRemoteManagerDestroy(c->remoteManager);  // no manager callback runs after this
    std::lock_guard<std::mutex> hold(c->remoteLock);
    if (c->remoteSources) TWObjectRelease(c->remoteSources);
    if (c->selectedSource) TWObjectRelease(c->selectedSource);
    c->remoteSources = nullptr;
    c->selectedSource = nullptr;
}

// ---- Switching the service ----
namespace {
std::atomic<bool> g_remoteStartsWithStoredValue{true};
}  // namespace

void MVConnectionControllerSetRemoteStartsWithStoredValue(bool value) { g_remoteStartsWithStoredValue = value; }

bool MVConnectionControllerGetRemoteStartsWithStoredValue(void) { return g_remoteStartsWithStoredValue; }

void MVConnectionControllerSetRemoteEnabled(MVConnectionController *c, bool enabled) {
    _MVConnectionControllerSetRemoteEnabled(c, enabled, true);
}

void _MVConnectionControllerSetRemoteEnabled(MVConnectionController *c, bool enabled, bool persist) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->remoteSwitchLock);
        if (c->remoteEnabled == enabled && (!enabled || c->remoteListenerStarted)) return;
        c->remoteEnabled = enabled;
        if (enabled) {
            StartListenerLocked(c);
        } else {
            MVBonjourServiceStop(c->bonjourService);
            StopListenerLocked(c);
        }
    }
    if (enabled) MVConnectionControllerRefreshRemoteBroadcast(c);
    if (persist && !c->loading && c->settingsStore) {
        TWNumber *number = TWNumberWithBoolValue(enabled);
        TWKVStoreSetNumberForCString(c->settingsStore, number, "RemoteEnabled");
        TWObjectRelease(number);
    }
}

bool MVConnectionControllerIsRemoteEnabled(MVConnectionController *c) { return c && c->remoteEnabled; }

bool MVConnectionControllerIsRemoteConnected(MVConnectionController *c) {
    return c && c->remoteGreeted && !c->remoteAwaitingLogin && RemoteAuthorised(c);
}

bool MVConnectionControllerIsRemoteAwaitingLogin(MVConnectionController *c) { return c && c->remoteAwaitingLogin; }

void MVConnectionControllerRefreshRemoteBroadcast(MVConnectionController *c) {
    if (!c) return;
    TWString *deviceId = c->headerSettings ? MVOHTTPHeaderSettingsGetDeviceID(c->headerSettings) : nullptr;
    if (!deviceId || TWStringGetLength(deviceId) == 0) {
        TW_LOGV(kTag, "Cannot refresh remote broadcast without device ID");
        return;
    }
    TWDictionary *record = TWDictionaryWithCapacity(6);
    Put(record, kMVBSPublishNameKey, MVOHTTPHeaderSettingsGetDeviceName(c->headerSettings));
    Put(record, kMVBSDeviceIdKey, deviceId);
    Put(record, kMVBSHostKey, MVOHTTPHeaderSettingsGetIPAddress(c->headerSettings));
    char host[256] = "";
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0')
        PutNew(record, kMVBSHostNameKey, TWStringWithFormat("%s.local", host));
    PutNew(record, kMVBSPortKey, TWNumberWithSInt32Value(kMVConnectionControllerRemotePort));
    TWDictionary *txt = TWDictionaryWithCapacity(3);
    PutNew(txt, "arv", NewString("1.0"));
    Put(txt, "deviceid", deviceId);
    PutNew(txt, "rmodel", NewString(ModelName().c_str()));
    PutNew(record, kMVBSTxtDictKey, txt);
    TWDictionary *records = TWDictionaryWithCapacity(1);
    PutNew(records, kServiceType, record);
    std::lock_guard<std::mutex> hold(c->remoteSwitchLock);
    MVBonjourServiceSetPublishRecords(c->bonjourService, records);
    TWObjectRelease(records);
    if (c->remoteEnabled) {
        TW_LOGI(kTag, "Starting MV Remote Broadcast.");
        MVBonjourServiceStart(c->bonjourService);
    }
}

void MVConnectionControllerSetRemoteCallbacks(MVConnectionController *c,
                                              MVConnectionControllerRemoteAuthenticationCallback authentication,
                                              MVConnectionControllerRemoteConnectedCallback connected,
                                              MVConnectionControllerRemoteDisconnectedCallback disconnected,
                                              MVConnectionControllerRemoteCommandCallback command, void *context) {
    if (!c) return;
    std::lock_guard<std::mutex> hold(c->remoteLock);
    c->remoteCallbacks = {authentication, connected, disconnected, command, context};
}

// ---- Pairing ----
void MVConnectionControllerVerifyRemoteAuthCode(MVConnectionController *c, TWString *code) {
    if (c) EPRemoteManagerVerifyAuthenticationCode(c->remoteManager, 0, code);
}

void MVConnectionControllerDenyRemotePairing(MVConnectionController *c) {
    if (c) EPRemoteManagerDenyPairing(c->remoteManager);
}

TWDictionary *MVConnectionControllerGetPairedRemotes(MVConnectionController *c) {
    return c ? EPRemoteManagerGetPairedRemotes(c->remoteManager) : nullptr;
}

void MVConnectionControllerUnpairRemote(MVConnectionController *c, int32_t id) {
    if (c) EPRemoteManagerUnpairRemote(c->remoteManager, id);
}

TWString *MVConnectionControllerCopyPendingRemoteAddress(MVConnectionController *c) {
    return c ? EPRemoteManagerCopyPairingRemoteAddress(c->remoteManager) : nullptr;
}

void MVConnectionControllerSetRemoteDeviceLoginEnabled(MVConnectionController *c, bool enabled) {
    if (!c) return;
    c->remoteDeviceLoginEnabled = enabled;
    if (!c->loading && c->settingsStore) {
        TWNumber *number = TWNumberWithBoolValue(enabled);
        TWKVStoreSetNumberForCString(c->settingsStore, number, "RemoteDeviceLoginEnabled");
        TWObjectRelease(number);
    }
}

bool MVConnectionControllerGetRemoteDeviceLoginEnabled(MVConnectionController *c) {
    return c && c->remoteDeviceLoginEnabled;
}

// ---- Outgoing messages ----
void MVConnectionControllerUpdateRemoteDestinations(MVConnectionController *c) {
    if (!c || !MVConnectionControllerIsRemoteConnected(c)) return;
    TWArray *destinations = TWArrayWithCapacity(16);
    TWList *list = MVConnectionControllerGetDevices(c);
    for (TWList *node = list; node; node = node->next) {
        TWDictionary *dict = MVDeviceRemoteDestinationDict(static_cast<MVDevice *>(node->data));
        if (!dict) continue;
        TWArrayAddObject(destinations, dict);
        TWObjectRelease(dict);
    }
    MVConnectionControllerReleaseDeviceList(list);
    SendToRemote(c, "kMVRemoteDestinations", destinations);
    TWObjectRelease(destinations);
}

void MVConnectionControllerSendRemoteMediaInfo(MVConnectionController *c, double duration, double position,
                                              int32_t state) {
    if (!c || !MVConnectionControllerIsRemoteConnected(c)) return;
    TWDictionary *info = TWDictionaryWithCapacity(3);
    PutNew(info, "kMVRemoteMediaDuration", TWNumberWithDoubleValue(duration));
    PutNew(info, "kMVRemoteMediaPosition", TWNumberWithDoubleValue(position));
    PutNew(info, "kMVRemoteMediaState", TWNumberWithSInt32Value(state));
    SendToRemote(c, "kMVRemoteMediaInfo", info);
    TWObjectRelease(info);
}

void MVConnectionControllerUpdateSources(MVConnectionController *c) {
    if (!c || !MVConnectionControllerIsRemoteConnected(c)) return;
    TWArray *tree = NewSourceTree(c);
    MVConnectionControllerSetSources(c, tree);
    SendToRemote(c, "kMVRemoteSources", tree);
    TWObjectRelease(tree);
}

void MVConnectionControllerSetSources(MVConnectionController *c, TWArray *sources) {
    if (!c) return;
    TWArray *old;
    {
        std::lock_guard<std::mutex> hold(c->remoteLock);
        old = c->remoteSources;
        c->remoteSources = sources ? (TWArray *)TWObjectRetain(sources) : nullptr;
    }
    if (old) TWObjectRelease(old);
}

TWArray *MVConnectionControllerCopySources(MVConnectionController *c) {
    if (!c) return nullptr;
    std::lock_guard<std::mutex> hold(c->remoteLock);
    return c->remoteSources ? (TWArray *)TWObjectRetain(c->remoteSources) : nullptr;
}

void MVConnectionControllerSetSelectedSource(MVConnectionController *c, TWDictionary *source) {
    if (!c) return;
    TWDictionary *old;
    {
        std::lock_guard<std::mutex> hold(c->remoteLock);
        old = c->selectedSource;
        c->selectedSource = IsDictionary(source) ? TWDictionaryCopy(source) : nullptr;
    }
    if (old) TWObjectRelease(old);
    MVConnectionControllerUpdateRemote(c);
}

void MVConnectionControllerUpdateRemote(MVConnectionController *c) {
    if (!c || !MVConnectionControllerIsRemoteConnected(c)) return;
    TWDictionary *status = TWDictionaryWithCapacity(6);
    PutNew(status, "kMVRemotePlayState", TWNumberWithBoolValue(MVConnectionControllerGetPlayPauseStatus(c)));
    double volume = MVConnectionControllerGetVolumeLevel(c);
    PutNew(status, "kMVRemoteVolume", TWNumberWithDoubleValue(volume));
    PutNew(status, "kMVRemoteStretchApps", TWNumberWithBoolValue(MVConnectionControllerGetStretchAppsToFillScreen(c)));
    PutNew(status, "kMVRemoteForce720p", TWNumberWithBoolValue(c->force720p));
    PutNew(status, "kMVRemoteShowMouseCursor", TWNumberWithBoolValue(c->showMouse));
    PutNew(status, "kMVRemoteSelectedSource", NewSelectedSource(c));
    SendToRemote(c, "kMVRemoteStatus", status);
    TWObjectRelease(status);
}

void MVConnectionControllerNotifyRemoteStatus(MVConnectionController *c) { MVConnectionControllerUpdateRemote(c); }

void MVConnectionControllerSendRemoteSongInfo(MVConnectionController *c) {
    if (!c || !MVConnectionControllerIsRemoteConnected(c)) return;
    TWDictionary *info = MVNetworkClientCopySongInfo(c->hub);
    SendToRemote(c, "SongInfo", info, kEPRemoteTargetEveryone);
    TWObjectRelease(info);
}

void MVConnectionControllerSetSongInfo(MVConnectionController *c, TWString *track, TWString *artist, TWString *album,
                                       TWData *artwork) {
    if (!c) return;
    MVNetworkClientSetSongInfo(c->hub, artist, album, track, artwork);
    MVConnectionControllerSendRemoteSongInfo(c);
}

// ---- Lookups ----
MVDevice *_MVConnectionControllerGetDestinationDeviceWithRemoteDictionary(MVConnectionController *c,
                                                                          TWObject *description) {
    if (!c || !IsDictionary(description)) return nullptr;
    const char *address = CStringValue(description, "address");
    const char *ip = CStringValue(description, "ip");
    const char *deviceId = CStringValue(description, "deviceId");
    std::lock_guard<std::mutex> hold(c->listMutex);
    MVDevice *found = nullptr;
    if (Value(description, "supportedProtocols")) {
        // A description the remote was sent names the receiver's protocols too.
        TWNumber *protocols = NumberValue(description, "supportedProtocols");
        if (protocols && (address || ip || deviceId))
            found = TWListGetMVDeviceWithInfo(c->merged, address, ip, deviceId, int32_t(TWNumberUInt32Value(protocols)));
    } else if (address) {
        found = TWListGetMVDeviceForAddress(c->merged, address);
    } else if (ip) {
        found = TWListGetMVDeviceForAddress(c->merged, ip);
    } else if (deviceId) {
        found = TWListGetDeviceForDeviceId(c->merged, deviceId);
    }
    return found ? MVDeviceRetain(found) : nullptr;
}

bool MVConnectionControllerRemotePointFromEvent(TWDictionary *event, float *x, float *y) {
    TWNumber *nx = NumberValue(event, "x");
    TWNumber *ny = NumberValue(event, "y");
    if (!nx || !ny) return false;
    double dx = TWNumberDoubleValue(nx), dy = TWNumberDoubleValue(ny);
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > kMaxPointerCoordinate ||
        std::fabs(dy) > kMaxPointerCoordinate)
        return false;
    *x = float(dx);
    *y = float(dy);
    return true;
}
