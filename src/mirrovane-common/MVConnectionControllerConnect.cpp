// The connection controller's connect logic: which hub connections a
// receiver gets when it is picked, the probe of a receiver known only by its
// address, how the connections follow a change of source or mode, how the
// hub's states become connected and failed receivers, and disconnecting.
//
// Every change of a receiver's state bytes or of the active and recent lists
// is made under the receiver-state lock; the hub and the application's
// callbacks are called without it. The waits (the probe's answer, mirroring
// after audio, audio switched on) hold a reference on the record and no lock,
// and check afterwards that the receiver still wants what they start.
#include <cstring>
#include <list>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bonjour-services/MVBonjourService.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVDeviceQuery.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = kMVConnectionControllerLogTag;
using namespace std::chrono_literals;

constexpr auto kProbeConnectDelay = 500ms;
constexpr auto kMirroringAfterAudioDelay = 750ms;
constexpr auto kAudioSwitchDelay = 250ms;

bool IsSpeaker(const MVDevice *d) {
    return d->deviceType == kMVDeviceTypeSpeaker || d->deviceType == kMVDeviceTypeAudioAccessory;
}

bool HasConnection(const MVDevice *d) { return d->audioConnected || d->mirroringConnected || d->mediaConnected; }

bool IsCast(uint32_t protocols) { return protocols & (kMVDeviceProtocolCast | kMVDeviceProtocolCastAudio); }

std::string AddressKey(const MVDevice *d) {
    TWString *address = MVDeviceGetAddress(d);
    return address ? TWStringCString(address) : "";
}

bool NameContains(const MVDevice *d, const char *text) {
    return d->name && std::strstr(TWStringCString(d->name), text) != nullptr;
}

// A copy of the record taken under the receiver-state lock: the hub is called
// with its values after the lock is released.
struct Snapshot {
    MVDevice *d = nullptr;
    Snapshot(MVConnectionController *c, MVDevice *device) : d(MVConnectionControllerCopyDevice(c, device)) {}
    explicit Snapshot(MVDevice *copy) : d(copy) {}
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    ~Snapshot() {
        if (d) MVDeviceRelease(d);
    }
    MVDevice *operator->() const { return d; }
    TWString *address() const { return MVDeviceGetAddress(d); }
};

// The record's equal on the active list, swapped for the record itself so
// that the hub's events land on the newest one. Under the state lock.
void PutOnActiveListLocked(MVConnectionController *c, MVDevice *device) {
    for (TWList *node = c->active; node; node = node->next) {
        auto *old = static_cast<MVDevice *>(node->data);
        if (!MVDeviceEquals(old, device)) continue;
        if (old == device) return;
        device->audioConnected = old->audioConnected;
        device->mirroringConnected = old->mirroringConnected;
        device->mediaConnected = old->mediaConnected;
        device->switchingToMedia = old->switchingToMedia;
        node->data = MVDeviceRetain(device);
        MVDeviceRelease(old);
        return;
    }
    c->active = MVDeviceAppend(c->active, device);
}

// Takes the receiver's equal off the active list; answers the record taken
// off (the list's reference, for the caller to release) or NULL.
MVDevice *TakeFromActiveListLocked(MVConnectionController *c, const MVDevice *device) {
    MVDevice *match = TWListGetMatchingDevice(c->active, device);
    if (!match) return nullptr;
    c->active = MVDeviceRemoveFromList(c->active, match, false);
    return match;
}

bool AnyActiveConnectedLocked(MVConnectionController *c) {
    for (TWList *node = c->active; node; node = node->next)
        if (HasConnection(static_cast<MVDevice *>(node->data))) return true;
    return false;
}

// Whether the record is on the active list (itself or an equal) and marked active.
bool StillActiveLocked(MVConnectionController *c, const MVDevice *device) {
    MVDevice *match = TWListGetMatchingDevice(c->active, device);
    return match && match->isActive && device->isActive;
}

// ---- The recurring steps ----
// An audio port of 0 means the receiver answers audio on its mirroring port.
void FixUpPorts(MVConnectionController *c, MVDevice *device) {
    std::lock_guard<std::mutex> hold(c->stateLock);
    if (device->audioPort != 0) return;
    device->supportedProtocols = kMVDeviceProtocolAirPlayFamily;
    device->audioPort = device->mirroringPort != 0 ? device->mirroringPort : 7000;
}

void StartAirPlayAudio(MVConnectionController *c, MVDevice *device, bool allowV2 = true) {
    TWAudioMode mode = TWAudioMode(MVConnectionControllerGetDeviceAudioMode(c, device));
    Snapshot s(c, device);
    const bool v2 = allowV2 && s->sourceVersion >= 199.0 && !s->isLegacyAirPlay;
    // RSA/AES only when the receiver asks for it alone: one that also lists
    // "et" 0 (shairport-sync lists "0,1") takes audio in the clear, and its
    // RSA/AES sequence does not reach streaming.
    const bool aes = (s->airplayEncryptionTypes & 3) == 2;
    MVNetworkClientStartAirPlayAudioConnectionV2(c->hub, s.address(), uint16_t(s->audioPort), mode, s->savedPassword,
                                                 v2, aes);
}

void StartLocalAudio(MVConnectionController *c, MVDevice *device) {
    Snapshot s(c, device);
    MVNetworkClientStartLocalAudioConnection(c->hub, s.address(), s->audioPort);
    if (MVAudioCapture *capture = MVNetworkClientGetAudioCapture(c->hub))
        MVAudioCaptureSetVolumeForDevice(capture, MVNetworkClientCaptureVolumeForDecibels(s->volumeLevel),
                                         s->audioPort);
}

void StartCastAudio(MVConnectionController *c, MVDevice *device, bool speaker) {
    TWAudioMode mode = TWAudioMode(MVConnectionControllerGetDeviceAudioMode(c, device));
    Snapshot s(c, device);
    MVNetworkClientStartGoogleCastAudioConnection(c->hub, s.address(), uint16_t(s->audioPort), mode,
                                                  s->savedPassword, speaker);
}

void SetVolumeForAddress(MVConnectionController *c, MVDevice *device) {
    Snapshot s(c, device);
    MVNetworkClientSetVolumeLevelForAddress(c->hub, s.address(), s->volumeLevel);
}

// Ends every connection the receiver may have, by its protocol. The record
// may also be a recent one that the list refresh writes to: it is read from
// a copy taken under the state lock.
void StopConnections(MVConnectionController *c, MVDevice *device) {
    Snapshot d(c, device);
    if (!d.d) return;
    TWString *address = d.address();
    if (d->supportedProtocols & kMVDeviceProtocolLocalAudio) {
        MVNetworkClientStopLocaLAudioConnection(c->hub, address, d->audioPort);
    } else if (IsCast(d->supportedProtocols)) {
        MVNetworkClientStopGoogleCastAudioConnection(c->hub, address);
        MVNetworkClientStopGoogleCastMirroringConnection(c->hub, address);
        MVNetworkClientStopGoogleCastMediaConnection(c->hub, address);
    } else if (d->supportedProtocols & kMVDeviceProtocolTSP) {
        MVNetworkClientStopTSPMirroringConnection(c->hub, address);
        MVNetworkClientStopTSPAudioConnection(c->hub, address);
    } else {
        MVNetworkClientStopAirPlayAudioConnection(c->hub, address);
        MVNetworkClientStopAirPlayMirroringConnection(c->hub, address);
        MVNetworkClientStopAirPlayMediaConnection(c->hub, address);
    }
}

// The usage statistics and the remote's receiver list after a change of a
// receiver's connections.
void AfterConnectionChange(MVConnectionController *c) {
    MVConnectionControllerUpdateRemoteDestinations(c);
    MVConnectionControllerUpdateTimedStats(c);
}

void DidConnect(MVConnectionController *c, MVDevice *device) {
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.deviceDidConnect) cb.deviceDidConnect(c, device, cb.context);
    _MVConnectionControllerUpdateStateForDevice(c, device);
    AfterConnectionChange(c);
}

// The connections of the current mode (first match wins).
void StartConnectionsForMode(MVConnectionController *c, MVDevice *device) {
    uint32_t protocols;
    bool speakerOrAudioOnly, speaker;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        protocols = device->supportedProtocols;
        speaker = device->deviceType == kMVDeviceTypeSpeaker;
        speakerOrAudioOnly = IsSpeaker(device) || device->isAudioOnly;
    }
    if (c->audioOnly) {
        if (protocols & kMVDeviceProtocolLocalAudio) {
            StartLocalAudio(c, device);
        } else if (IsCast(protocols)) {
            StartCastAudio(c, device, speaker);
        } else if (protocols & kMVDeviceProtocolTSP) {
            // nothing: the maker's receiver takes no audio-only connection
        } else {
            FixUpPorts(c, device);
            StartAirPlayAudio(c, device);
            SetVolumeForAddress(c, device);
        }
        return;
    }
    if (c->mediaOnly) {
        Snapshot s(c, device);
        if (protocols & kMVDeviceProtocolCast) {
            MVNetworkClientStartGoogleCastMediaConnection(c->hub, s.address(), uint16_t(s->mediaPort),
                                                          s->savedPassword);
        } else if (protocols & kMVDeviceProtocolAirPlayMedia) {
            MVNetworkClientStartAirPlayMediaConnectionV2(c->hub, s.address(), uint16_t(s->mediaPort),
                                                         s->savedPassword, !s->isLegacyAirPlay, s->hasPin);
        }
        return;
    }
    if (!speakerOrAudioOnly) {
        if (protocols & kMVDeviceProtocolLocalAudio) {
            StartLocalAudio(c, device);
        } else if (protocols & kMVDeviceProtocolCast) {
            Snapshot s(c, device);
            MVNetworkClientStartGoogleCastMirroringConnection(c->hub, s.address(), uint16_t(s->mirroringPort),
                                                              s->savedPassword);
        } else if (protocols & kMVDeviceProtocolTSP) {
            Snapshot s(c, device);
            MVNetworkClientStartTSPMirroringConnection(c->hub, s.address(), uint16_t(s->mirroringPort));
        } else {
            // Audio first; mirroring follows once audio is up. Without an audio
            // capture no audio connection can come up: mirroring starts at once.
            FixUpPorts(c, device);
            if (MVNetworkClientGetAudioCapture(c->hub)) {
                StartAirPlayAudio(c, device);
            } else {
                Snapshot s(c, device);
                MVNetworkClientStartAirPlayMirroringConnectionV2(c->hub, s.address(), uint16_t(s->audioPort),
                                                                 s->savedPassword, true);
            }
            Snapshot s(c, device);
            if (s->isUnderscanSet) MVNetworkClientSetUnderscanForAddress(c->hub, s.address(), s->underscan);
        }
    } else if (protocols & kMVDeviceProtocolCastAudio) {
        StartCastAudio(c, device, true);
    } else {
        StartAirPlayAudio(c, device);
        SetVolumeForAddress(c, device);
    }
}

bool ConnectToDevice(MVConnectionController *c, MVDevice *device, bool fromProbe);

// ---- The probe's answer ----
void ClassifyLocked(MVDevice *d, int status, int port, TWObject *body, int32_t kind) {
    const std::string address = AddressKey(d);
    auto rename = [&](const char *suffix) {
        TWString *name = TWStringWithFormat("%s (%s)", address.c_str(), suffix);
        MVDeviceSetName(d, name);
        TWStringRelease(name);
    };
    if (status == 400 && kind == kMVDeviceQueryTypeAuthSetup) {
        d->probed = true;
        d->supportedProtocols = kMVDeviceProtocolAirPlayAudio;
        d->audioPort = port;
        d->sourceVersion = 105.1;
        d->audioModes = kMVDeviceAudioModeL16 | kMVDeviceAudioModeALAC | kMVDeviceAudioModeAAC;
        d->isAudioOnly = true;
        rename("AirPlayV1");
        return;
    }
    d->probed = true;
    if (status != 200 || !body) return;
    auto dict = [](TWObject *o, const char *key) -> TWObject * {
        if (!o || TWObjectGetType(o) != kTWObjectTypeDictionary) return nullptr;
        TWObject *value = TWDictionaryObjectForCKey(o, key);
        return value && TWObjectGetType(value) == kTWObjectTypeDictionary ? value : nullptr;
    };
    if (kind == kMVDeviceQueryTypeEurekaInfo) {
        d->supportedProtocols = kMVDeviceProtocolCast;
        d->mirroringPort = d->audioPort = d->mediaPort = 8009;
        rename("CastV1");
        TWObject *capabilities = dict(dict(body, "device_info"), "capabilities");
        TWObject *display = capabilities ? TWDictionaryObjectForCKey(capabilities, "display_supported") : nullptr;
        if (display && TWObjectGetType(display) == kTWObjectTypeNumber && !TWNumberBoolValue(display)) {
            d->supportedProtocols = kMVDeviceProtocolCastAudio;
            d->isAudioOnly = true;
        }
    } else if (kind == kMVDeviceQueryTypeInfo) {
        d->supportedProtocols = kMVDeviceProtocolAirPlayFamily;
        d->sourceVersion = 220.68;
        if (port > 0 && port != d->audioPort) d->audioPort = port;
        bool ownReceiver = false;
        TWObject *txt = TWObjectGetType(body) == kTWObjectTypeDictionary ? TWDictionaryObjectForCKey(body, "txtAirPlay")
                                                                         : nullptr;
        if (txt && TWObjectGetType(txt) == kTWObjectTypeData) {
            TWDictionary *entries = MVBonjourServiceGetDictForTXTRecord(static_cast<TWData *>(txt));
            TWObject *model = entries ? TWDictionaryObjectForCKey(entries, "rmodel") : nullptr;
            ownReceiver = model && TWObjectGetType(model) == kTWObjectTypeString && TWStringGetLength(model) > 0;
            if (entries) TWObjectRelease(entries);
        }
        if (ownReceiver) {
            d->isLegacyAirPlay = true;
            d->sourceVersion = 198.0;
            d->mirroringPort = 7100;
            d->audioPort = 47000;
            d->mediaPort = 7000;
        }
        rename(d->isLegacyAirPlay ? "AirPlayV1" : "AirPlayV2");
    }
}

// What the probe learned, onto the receiver's active record when the user
// connected an equal copy meanwhile.
void CopyProbeResultLocked(MVDevice *to, const MVDevice *from) {
    MVDeviceSetName(to, from->name);
    to->supportedProtocols = from->supportedProtocols;
    to->mirroringPort = from->mirroringPort;
    to->audioPort = from->audioPort;
    to->mediaPort = from->mediaPort;
    to->sourceVersion = from->sourceVersion;
    to->isLegacyAirPlay = from->isLegacyAirPlay;
    to->audioModes = from->audioModes;
    to->isAudioOnly = from->isAudioOnly;
    to->probed = from->probed;
}

// ---- Connecting ----
// Answers false when the receiver was already active and nothing changed.
bool ConnectSteps(MVConnectionController *c, MVDevice *device, bool fromProbe) {
    bool anyConnected, probeInFlight;
    const std::string key = AddressKey(device);
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        MVDevice *active = TWListGetMatchingDevice(c->active, device);
        // Active without an error (connected, connecting or probing): once.
        if (!fromProbe && active && !active->hasError) return false;
        device->hasError = kMVConnectionErrorNone;
        device->isActive = true;
        anyConnected = AnyActiveConnectedLocked(c);
        PutOnActiveListLocked(c, device);
        probeInFlight = !fromProbe && c->probing.count(key) > 0;
    }
    if (!MVNetworkClientIsPlaying(c->hub) && !anyConnected) {
        TW_LOGI(kTag, "Capture is Paused, connecting to new device... Un-Pausing Capture");
        MVNetworkClientSetPauseState(c->hub, false);
    }
    _MVConnectionControllerAddRecentDevice(c, device);
    // The probe already in flight connects the receiver when it answers.
    if (probeInFlight) return true;

    int32_t queryType = -1, queryPort = 0;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        if (device->deviceType == kMVDeviceTypeTyped) {
            if (device->name && device->sourceVersion == 0.0 && device->probed) {
                if (NameContains(device, "(AirPlayV1)") || device->forcedProtocol == 1) {
                    device->sourceVersion = 198.0;
                    device->isLegacyAirPlay = true;
                } else if (NameContains(device, "(AirPlayV2)") || device->forcedProtocol == 2) {
                    device->sourceVersion = 300.0;
                    device->isLegacyAirPlay = false;
                }
            }
            device->queryPending = false;
            if (!device->probed) {
                switch (device->forcedProtocol) {
                    case 3: queryType = kMVDeviceQueryTypeEurekaInfo; break;
                    case 5: queryType = kMVDeviceQueryTypeMice; break;
                    case 1:
                    case 2:
                    case 4: break;
                    default:
                        queryType = kMVDeviceQueryTypeAll;
                        // A port given with the address is the one asked: the
                        // walk of fixed ports is for an address alone.
                        queryPort = device->audioPort;
                        break;
                }
            }
            if (queryType >= 0) {
                c->probing.insert(key);
                device->queryPending = true;
            }
        }
    }
    if (queryType >= 0) {
        if (MVConnectionControllerEnterWork(c)) {
            if (MVDeviceQueryCreateForPort(key.c_str(), queryPort, queryType, device,
                                           MVConnectionControllerDeviceQueryCallback, c, 0)) {
                TW_LOGI(kTag, "Async Resolving .local address to ip...");
                return true;
            }
            MVConnectionControllerLeaveWork(c);
        }
        std::lock_guard<std::mutex> hold(c->stateLock);
        c->probing.erase(key);
        device->queryPending = false;
    }
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->queryPending = false;
        TW_LOGI(kTag, "Connect to service: %s video port: %i audio port: %i media port: %i", key.c_str(),
                device->mirroringPort, device->audioPort, device->mediaPort);
    }
    MVConnectionControllerUpdateMedia4KCaptureSettings(c);
    StartConnectionsForMode(c, device);
    return true;
}

bool ConnectToDevice(MVConnectionController *c, MVDevice *device, bool fromProbe) {
    if (!ConnectSteps(c, device, fromProbe)) return false;
    AfterConnectionChange(c);
    return true;
}

// The mirroring connection that follows audio, for a receiver still active,
// with audio up (or failed for want of the system's audio: the picture goes
// without it), mirroring not yet up and the mode still mirroring.
void StartMirroringAfterAudio(MVConnectionController *c, MVDevice *device) {
    MVDevice *copy = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        const bool audioDone = device->audioConnected || device->hasError == kMVConnectionErrorAudioCapture;
        if (StillActiveLocked(c, device) && audioDone && !device->mirroringConnected && !c->audioOnly &&
            !c->mediaOnly)
            copy = MVDeviceCopy(device);
    }
    if (!copy) return;
    Snapshot s(copy);
    MVNetworkClientStartAirPlayMirroringConnectionV2(c->hub, s.address(), uint16_t(s->audioPort), s->savedPassword,
                                                     true);
}

// Runs the step for the receiver after the delay on a thread of its own, so
// that the thread that reported the receiver's event (the hub's one event
// thread) goes on at once. Counted as work: the step is skipped when the
// controller closes meanwhile, and destruction joins the thread.
void RunAfterDelay(MVConnectionController *c, MVDevice *device, std::chrono::milliseconds delay,
                   void (*step)(MVConnectionController *, MVDevice *)) {
    std::list<MVConnectionController::Waiter> finished;
    std::unique_lock<std::mutex> hold(c->waitLock);
    if (c->closing) return;
    for (auto it = c->waiters.begin(); it != c->waiters.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), c->waiters, it);
        it = next;
    }
    MVConnectionController::Waiter *waiter = &c->waiters.emplace_back();
    MVDeviceRetain(device);
    try {
        // The thread marks itself done under waitLock, held here until it is stored.
        waiter->thread = std::thread([c, device, delay, step, waiter] {
            TWThreadSetName("MV Mirror Wait");
            if (MVConnectionControllerWait(c, delay)) step(c, device);
            MVDeviceRelease(device);
            std::lock_guard<std::mutex> done(c->waitLock);
            waiter->done = true;
            c->waitsInFlight--;
            c->waitChanged.notify_all();
        });
        c->waitsInFlight++;
    } catch (const std::system_error &) {
        c->waiters.pop_back();
        hold.unlock();
        MVDeviceRelease(device);
        TW_LOGW(kTag, "No thread for the receiver's wait: it goes on at once");
        step(c, device);
    }
    if (hold.owns_lock()) hold.unlock();
    for (auto &w : finished) w.thread.join();
}

// Ends the receiver's connections and takes it off the active list. A
// failed receiver with nothing running keeps its mark on the active list
// until its error state is cleared, and nothing is stopped for it. One that
// still sends something (its picture beside a sound that failed, or the
// picture still to follow that sound) is still in use: the person's
// disconnect (endRunning) ends all of it and clears its mark. A failure's own
// disconnect (endRunning false) leaves every failed receiver as it is.
void DisconnectDevice(MVConnectionController *c, MVDevice *device, bool endRunning) {
    if (!c || !device) return;
    MVDevice *taken = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        MVDevice *match = TWListGetMatchingDevice(c->active, device);
        // Read before the flags below are cleared: the record may be the
        // active one itself. A failure left a receiver with nothing running
        // inactive.
        const bool running = match && (HasConnection(match) || match->switchingToMedia || match->isActive);
        const bool ends = match && (!match->hasError || (endRunning && running));
        device->audioConnected = device->mirroringConnected = device->mediaConnected = false;
        device->isActive = false;
        device->waitingOnPassword = false;
        if (ends) {
            if (match->hasError) {
                device->hasError = match->hasError = kMVConnectionErrorNone;
                if (MVDevice *recent = TWListGetMatchingDevice(c->recents, device))
                    recent->hasError = kMVConnectionErrorNone;
            }
            taken = TakeFromActiveListLocked(c, match);
            taken->audioConnected = taken->mirroringConnected = taken->mediaConnected = false;
            taken->isActive = false;
            taken->waitingOnPassword = false;
        }
    }
    if (taken) {
        StopConnections(c, taken);
        MVDeviceRelease(taken);
    }
    MVConnectionControllerAllowSleepIfIdle(c);
    MVConnectionControllerUpdateTimedStats(c);
    MVConnectionControllerUpdateRemoteDestinations(c);
}

void Report(MVConnectionController *c, MVDevice *device, int32_t type, bool updateStats = true) {
    _MVConnectionControllerReportDeviceDisconnectIfNeeded(c, device, type);
    if (updateStats) MVConnectionControllerUpdateTimedStats(c);
}

// Leaves audio-only or media mode when a new source is chosen.
void LeaveSourceModes(MVConnectionController *c) {
    const bool wasAudioOnly = c->audioOnly.exchange(false);
    if (wasAudioOnly) MVConnectionControllerNotifyRemoteStatus(c);
    const bool wasMediaOnly = c->mediaOnly.exchange(false);
    if (wasMediaOnly) MVConnectionControllerNotifyRemoteStatus(c);
}

void SwitchRemoteVideo(MVConnectionController *c, bool on) {
    if (MVConnectionControllerHasAuthorizedRemote(c)) MVNetworkClientEnableVideoCapture(c->hub, on);
}

}  // namespace

// ---- The waits ----
bool MVConnectionControllerEnterWork(MVConnectionController *c) {
    std::lock_guard<std::mutex> hold(c->waitLock);
    if (c->closing) return false;
    c->waitsInFlight++;
    return true;
}

void MVConnectionControllerLeaveWork(MVConnectionController *c) {
    std::lock_guard<std::mutex> hold(c->waitLock);
    c->waitsInFlight--;
    c->waitChanged.notify_all();
}

bool MVConnectionControllerWait(MVConnectionController *c, std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> hold(c->waitLock);
    return !c->waitChanged.wait_for(hold, time, [c] { return c->closing; });
}

void MVConnectionControllerEndWork(MVConnectionController *c) {
    std::list<MVConnectionController::Waiter> ended;
    {
        std::unique_lock<std::mutex> hold(c->waitLock);
        c->closing = true;
        c->waitChanged.notify_all();
        c->waitChanged.wait(hold, [c] { return c->waitsInFlight == 0; });
        ended.swap(c->waiters);
    }
    for (auto &w : ended) w.thread.join();
}

bool MVConnectionControllerHasAuthorizedRemote(MVConnectionController *c) {
    return MVConnectionControllerIsRemoteConnected(c);
}

// ---- Error messages ----
TWString *MVConnectionControllerGetErrorMessageFormat(int32_t type) {
    static const char *const kFormats[] = {
        nullptr,
        "You were disconnected from %s, an unknown error occurred.",
        "%s is already in use. Please try again later.",
        "Could not connect to %s.",
        "Could not connect to %s. Would you like to remove it from the list or try again?",
        nullptr,
        "Audio could not be connected to %s.",
        "The system's audio could not be recorded for %s.",
    };
    if (type < 1 || type > kMVConnectionErrorAudioCapture || !kFormats[type]) return nullptr;
    return TWStringWithCString(kFormats[type], uint32_t(std::strlen(kFormats[type])));
}

TWString *MVConnectionControllerErrorMessageForDevice(MVDevice *device, int32_t type) {
    TWString *format = MVConnectionControllerGetErrorMessageFormat(type);
    if (!format) return nullptr;
    // The name is put in as text: it never acts as a format of its own.
    std::string text = TWStringCString(format);
    TWStringRelease(format);
    const std::string name = device && device->name ? TWStringCString(device->name) : "";
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, name);
    return TWStringWithCString(text.c_str(), uint32_t(text.size()));
}

// ---- Connecting ----
void MVConnectionControllerConnectToDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return;
    MVDeviceRetain(device);
    ConnectToDevice(c, device, false);
    MVDeviceRelease(device);
}

void MVConnectionControllerDeviceQueryCallback(int status, int port, TWObject *body, int32_t kind, MVDevice *device,
                                               void *context) {
    auto *c = static_cast<MVConnectionController *>(context);
    if (!c) return;
    if (!device) {
        MVConnectionControllerLeaveWork(c);
        return;
    }
    MVDeviceRetain(device);  // the query's reference ends with this call
    const std::string key = AddressKey(device);
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        // A receiver that came with its port keeps it: the probe asked there
        // and only tells what answers.
        const int32_t given[3] = {device->mirroringPort, device->audioPort, device->mediaPort};
        ClassifyLocked(device, status, port, body, kind);
        if (given[1] != 0) {
            device->mirroringPort = given[0];
            device->audioPort = given[1];
            device->mediaPort = given[2];
        }
    }
    if (status == 200 && body) {
        // The answer goes to the log: standard output belongs to the program.
        TWString *text = TWObjectDescription(body);
        TW_LOGD(kTag, "Probe answer from %s: %s", key.c_str(), TWStringCString(text));
        TWStringRelease(text);
    }
    const bool open = MVConnectionControllerWait(c, kProbeConnectDelay);
    MVDevice *target = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        c->probing.erase(key);
        device->queryPending = false;
        // The user may have disconnected it meanwhile, or connected an equal copy.
        MVDevice *active = TWListGetMatchingDevice(c->active, device);
        if (open && active && active->isActive) {
            if (active != device) {
                CopyProbeResultLocked(active, device);
                active->queryPending = false;
            }
            target = MVDeviceRetain(active);
        }
    }
    if (target) {
        ConnectToDevice(c, target, true);
        MVDeviceRelease(target);
    } else {
        TW_LOGI(kTag, "The probed receiver is no longer active: not connected");
    }
    MVDeviceRelease(device);
    MVConnectionControllerLeaveWork(c);
}

// ---- Connections coming up and going down ----
void _MVConnectionControllerSetAudioConnectionStatusForDevice(MVConnectionController *c, MVDevice *device,
                                                              bool connected) {
    if (!c || !device) return;
    bool mirrorNext;
    double version;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->audioConnected = connected;
        if (!connected) return;
        device->previouslyConnected = true;
        mirrorNext = (device->supportedProtocols & kMVDeviceProtocolAirPlayMirroring) && !c->audioOnly &&
                     !c->mediaOnly;
        version = device->sourceVersion;
    }
    DidConnect(c, device);
    if (!mirrorNext) return;
    // Newer receivers want a pause between audio and mirroring: it is this
    // receiver's own, and StartMirroringAfterAudio checks its state again.
    if (version >= 800.0) {
        RunAfterDelay(c, device, kMirroringAfterAudioDelay, StartMirroringAfterAudio);
    } else if (MVConnectionControllerEnterWork(c)) {
        StartMirroringAfterAudio(c, device);
        MVConnectionControllerLeaveWork(c);
    }
}

void _MVConnectionControllerSetMirroringConnectionStatusForDevice(MVConnectionController *c, MVDevice *device,
                                                                  bool connected) {
    if (!c || !device) return;
    bool wantsAudio, legacy;
    uint32_t protocols;
    bool speaker;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->mirroringConnected = connected;
        if (!connected) return;
        device->previouslyConnected = true;
        wantsAudio = device->audioEnabled && !device->audioConnected;
        legacy = device->isLegacyAirPlay;
        protocols = device->supportedProtocols;
        speaker = device->deviceType == kMVDeviceTypeSpeaker;
    }
    DidConnect(c, device);
    if (!wantsAudio) return;
    if (IsCast(protocols)) {
        StartCastAudio(c, device, speaker);
    } else if (legacy && !(protocols & kMVDeviceProtocolTSP)) {
        StartAirPlayAudio(c, device, false);
    }
}

void _MVConnectionControllerSetMediaConnectionStatusForDevice(MVConnectionController *c, MVDevice *device,
                                                              bool connected) {
    if (!c || !device) return;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->mediaConnected = connected;
        if (!connected) return;
        device->switchingToMedia = false;
        device->previouslyConnected = true;
    }
    DidConnect(c, device);
}

void MVConnectionControllerHandleDeviceDisconnect(MVConnectionController *c, int32_t failType, MVConnectionType type,
                                                  MVDevice *device) {
    if (!c || !device) return;
    int32_t report = 0;
    bool skip = false;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->waitingOnPassword = false;
        const bool typed = device->deviceType == kMVDeviceTypeTyped;
        switch (type) {
            case kMVConnectionTypeAirPlayAudio:
            case kMVConnectionTypeCastAudio:
            case kMVConnectionTypeLocalAudio:
                device->audioConnected = false;
                // The system's audio could not be recorded: not the
                // receiver's fault, whatever way it was added.
                report = failType == kMVNetworkClientFailAudioCapture ? kMVConnectionErrorAudioCapture
                         : typed                                      ? kMVConnectionErrorTypedAddress
                                                                      : kMVConnectionErrorAudio;
                break;
            case kMVConnectionTypeAirPlayMirroring:
            case kMVConnectionTypeCastMirroring: {
                const bool wasUp = device->mirroringConnected;
                device->mirroringConnected = false;
                report = typed ? kMVConnectionErrorTypedAddress : wasUp ? kMVConnectionErrorCouldNotConnect : 1;
                // The switch to media stopped it: no failure.
                skip = c->mediaOnly && device->switchingToMedia;
                break;
            }
            case kMVConnectionTypeAirPlayMedia:
            case kMVConnectionTypeCastMedia: {
                const bool wasUp = device->mediaConnected;
                const int32_t reason = failType != kMVConnectionErrorSilent ? 1 : 0;
                device->mediaConnected = false;
                device->switchingToMedia = false;
                report = typed ? kMVConnectionErrorTypedAddress
                         : wasUp ? (reason ? kMVConnectionErrorCouldNotConnect : 0)
                                 : reason;
                break;
            }
            default:
                return;
        }
    }
    if (skip) return;
    Report(c, device, report);
}

void MVConnectionControllerHandleDeviceInUse(MVConnectionController *c, MVConnectionType, MVDevice *device) {
    Report(c, device, kMVConnectionErrorInUse);
}

void _MVConnectionControllerReportDeviceDisconnectIfNeeded(MVConnectionController *c, MVDevice *device,
                                                           int32_t type) {
    if (!c || !device) return;
    MVDeviceRetain(device);
    bool mirroring, keepsPicture;
    double version;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        mirroring = device->mirroringConnected;
        // Mirroring with sound whose sound could not be recorded: the
        // picture goes on (or, for AirPlay, whose mirroring follows its
        // audio, begins), and only the sound is said to be missing.
        keepsPicture =
            type == kMVConnectionErrorAudioCapture && !c->audioOnly && !c->mediaOnly &&
            (device->supportedProtocols & (kMVDeviceProtocolAirPlayMirroring | kMVDeviceProtocolCast)) &&
            !(device->supportedProtocols & kMVDeviceProtocolLocalAudio) && StillActiveLocked(c, device);
        version = device->sourceVersion;
    }
    if (!mirroring && !keepsPicture) DisconnectDevice(c, device, false);
    bool idle, startPicture = false;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        // The mark names the latest failure, except that the sound's (6, 7)
        // never hides a failure of more: a picture that fails after the
        // sound did is what the receiver then shows and offers.
        const bool soundMark =
            device->hasError == kMVConnectionErrorAudio || device->hasError == kMVConnectionErrorAudioCapture;
        if (type != kMVConnectionErrorNone && (!device->hasError || soundMark)) device->hasError = type;
        if (device->mirroringConnected || keepsPicture)
            device->hasError = type == kMVConnectionErrorAudioCapture ? type : kMVConnectionErrorAudio;
        idle = !HasConnection(device) && !device->switchingToMedia && !keepsPicture;
        if (type != 0 && idle) device->isActive = false;
        startPicture = keepsPicture && !device->mirroringConnected && !IsCast(device->supportedProtocols);
    }
    if (startPicture) {
        if (version >= 800.0) {
            RunAfterDelay(c, device, kMirroringAfterAudioDelay, StartMirroringAfterAudio);
        } else if (MVConnectionControllerEnterWork(c)) {
            StartMirroringAfterAudio(c, device);
            MVConnectionControllerLeaveWork(c);
        }
    }
    MVConnectionControllerCallbacks cb = MVConnectionControllerGetCallbacks(c);
    if (cb.deviceDidDisconnect) cb.deviceDidDisconnect(c, device, type, cb.context);
    if (type != 0 && cb.displayError) {
        if (TWString *message = MVConnectionControllerErrorMessageForDevice(device, type)) {
            // Why the system's audio could not be recorded ends the message.
            TWString *reason = type == kMVConnectionErrorAudioCapture
                                   ? MVNetworkClientCopyAudioCaptureFailure(c->hub)
                                   : nullptr;
            if (reason) {
                std::string text = TWStringCString(message);
                if (!text.empty() && text.back() == '.') text.pop_back();
                text.append(": ").append(TWStringCString(reason)).append(".");
                TWStringRelease(message);
                TWStringRelease(reason);
                message = TWStringWithCString(text.c_str(), uint32_t(text.size()));
            }
            cb.displayError(c, message, type, device, cb.context);
            TWStringRelease(message);
        }
    }
    MVConnectionControllerUpdateRemoteDestinations(c);
    MVDeviceRelease(device);
}

// ---- Disconnecting ----
void MVConnectionControllerDisconnectFromDevice(MVConnectionController *c, MVDevice *device) {
    DisconnectDevice(c, device, true);
}

void MVConnectionControllerDisconnectAllDevices(MVConnectionController *c) {
    if (!c) return;
    TWList *taken;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        taken = c->active;
        c->active = nullptr;
        for (TWList *node = taken; node; node = node->next) {
            auto *d = static_cast<MVDevice *>(node->data);
            d->audioConnected = d->mirroringConnected = d->mediaConnected = false;
            d->isActive = false;
            d->waitingOnPassword = false;
            d->hasError = kMVConnectionErrorNone;
        }
        for (TWList *node = c->recents; node; node = node->next)
            static_cast<MVDevice *>(node->data)->hasError = kMVConnectionErrorNone;
    }
    for (TWList *node = taken; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if (d->supportedProtocols & kMVDeviceProtocolLocalAudio)
            MVNetworkClientStopLocaLAudioConnection(c->hub, MVDeviceGetAddress(d), d->audioPort);
    }
    MVConnectionControllerReleaseDeviceList(taken);
    MVNetworkClientDisconnectAllAirPlayConnections(c->hub);
    TWSystemSleepManagerDisableSleep(c->sleepManager, false);
    MVConnectionControllerUpdateTimedStats(c);
    MVConnectionControllerUpdateRemoteDestinations(c);
}

void MVConnectionControllerApplicationWillClose(MVConnectionController *c) {
    if (!c) return;
    TWList *cast = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        for (TWList *node = c->active; node;) {
            auto *d = static_cast<MVDevice *>(node->data);
            node = node->next;
            if (!(d->supportedProtocols & kMVDeviceProtocolCast)) continue;
            c->active = MVDeviceRemoveFromList(c->active, d, false);
            cast = TWListAppend(cast, d, 0);  // the active list's reference moves here
        }
    }
    for (TWList *node = cast; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        TWString *address = MVDeviceGetAddress(d);
        MVNetworkClientStopGoogleCastAudioConnection(c->hub, address);
        MVNetworkClientStopGoogleCastMirroringConnection(c->hub, address);
        MVNetworkClientStopGoogleCastMediaConnection(c->hub, address);
    }
    MVConnectionControllerReleaseDeviceList(cast);
}

void MVConnectionControllerClearDeviceErrorState(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return;
    MVDevice *taken = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        device->hasError = kMVConnectionErrorNone;
        if (MVDevice *recent = TWListGetMatchingDevice(c->recents, device)) recent->hasError = kMVConnectionErrorNone;
        MVDevice *match = TWListGetMatchingDevice(c->active, device);
        if (match) match->hasError = kMVConnectionErrorNone;
        if (!HasConnection(device) && (!match || !HasConnection(match))) {
            device->isActive = false;
            if (match) {
                match->isActive = false;
                taken = TakeFromActiveListLocked(c, match);
            }
        }
    }
    if (taken) {
        // A receiver disconnected while its error was shown may still have a
        // connection the hub runs (mirroring that outlived its audio).
        StopConnections(c, taken);
        MVDeviceRelease(taken);
        MVConnectionControllerAllowSleepIfIdle(c);
    }
}

// ---- Audio on and off ----
void MVConnectionControllerConnectToDeviceWithAudio(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return;
    uint32_t protocols;
    bool speaker, connected;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        MVDevice *recent = TWListGetMatchingDevice(c->recents, device);
        if (!recent || recent->audioConnected) return;
        device->hasError = kMVConnectionErrorNone;
        device->audioEnabled = true;
        protocols = device->supportedProtocols;
        speaker = device->deviceType == kMVDeviceTypeSpeaker;
        // A receiver that is not connected (disconnected meanwhile, say from
        // the phone, while an alert about its sound was still open) gets its
        // sound with its next connect, not now.
        MVDevice *active = TWListGetMatchingDevice(c->active, device);
        connected = active && active->isActive;
    }
    MVDeviceRetain(device);
    if (!connected) {
        // nothing to start
    } else if (protocols & kMVDeviceProtocolLocalAudio) {
        StartLocalAudio(c, device);
    } else if (IsCast(protocols)) {
        StartCastAudio(c, device, speaker);
    } else if (protocols & kMVDeviceProtocolTSP) {
        // the maker's receiver: nothing
    } else if (MVConnectionControllerEnterWork(c)) {
        bool still = false;
        if (MVConnectionControllerWait(c, kAudioSwitchDelay)) {
            // Switched off again, or disconnected, meanwhile: nothing to start.
            std::lock_guard<std::mutex> hold(c->stateLock);
            MVDevice *active = TWListGetMatchingDevice(c->active, device);
            still = device->audioEnabled && active && active->isActive && !active->audioConnected;
        }
        if (still) {
            StartAirPlayAudio(c, device);
            SetVolumeForAddress(c, device);
        }
        MVConnectionControllerLeaveWork(c);
    }
    _MVConnectionControllerUpdateStateForDevice(c, device);
    MVDeviceRelease(device);
}

void MVConnectionControllerDisconnectAudioFromDevice(MVConnectionController *c, MVDevice *device) {
    if (!c || !device) return;
    MVDevice *record = nullptr;  // the active record (+1)
    MVDevice *taken = nullptr;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        MVDevice *match = TWListGetMatchingDevice(c->active, device);
        if (!match) return;
        record = MVDeviceRetain(match);
        for (MVDevice *d : {device, match}) d->audioEnabled = d->audioConnected = false;
        if (c->audioOnly || IsSpeaker(match)) {
            device->isActive = match->isActive = false;
            taken = TakeFromActiveListLocked(c, match);
        }
    }
    _MVConnectionControllerUpdateStateForDevice(c, device);
    TWString *address = MVDeviceGetAddress(record);
    if (record->supportedProtocols & kMVDeviceProtocolLocalAudio) {
        MVNetworkClientStopLocaLAudioConnection(c->hub, address, record->audioPort);
    } else if (record->supportedProtocols & kMVDeviceProtocolCast) {
        MVNetworkClientStopGoogleCastAudioConnection(c->hub, address);
    } else if (record->supportedProtocols & kMVDeviceProtocolTSP) {
        // the maker's receiver: nothing
    } else {
        MVNetworkClientStopAirPlayAudioConnection(c->hub, address);
    }
    if (taken) MVDeviceRelease(taken);
    MVDeviceRelease(record);
    MVConnectionControllerAllowSleepIfIdle(c);
    MVConnectionControllerUpdateTimedStats(c);
}

// ---- Source and modes ----
void MVConnectionControllerSetMirrorCaptureInfo(MVConnectionController *c, TWObject *info) {
    if (!c) return;
    if (MVVideoCapture *capture = MVNetworkClientGetVideoCapture(c->hub)) {
        if (info) TWObjectRetain(info);  // handed over to the capture
        MVVideoCaptureSetInfo(capture, info);
    }
    TWList *active = MVConnectionControllerGetActiveDevices(c);
    for (TWList *node = active; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        bool skip;
        uint32_t protocols;
        bool legacy;
        {
            std::lock_guard<std::mutex> hold(c->stateLock);
            skip = d->mirroringConnected || IsSpeaker(d);
            protocols = d->supportedProtocols;
            legacy = d->isLegacyAirPlay;
        }
        if (c->mediaOnly) {
            if (protocols & kMVDeviceProtocolCast)
                MVNetworkClientStopGoogleCastMediaConnection(c->hub, MVDeviceGetAddress(d));
            else
                MVNetworkClientStopAirPlayMediaConnection(c->hub, MVDeviceGetAddress(d));
        }
        if (skip) continue;
        if (protocols & kMVDeviceProtocolCast) {
            Snapshot s(c, d);
            MVNetworkClientStartGoogleCastMirroringConnection(c->hub, s.address(), uint16_t(s->mirroringPort),
                                                              s->savedPassword);
        } else if (protocols & kMVDeviceProtocolTSP) {
            Snapshot s(c, d);
            MVNetworkClientStartTSPMirroringConnection(c->hub, s.address(), uint16_t(s->mirroringPort));
        } else if (legacy) {
            Snapshot s(c, d);
            MVNetworkClientStartAirPlayMirroringConnectionV2(c->hub, s.address(), uint16_t(s->mirroringPort),
                                                             s->savedPassword, false);
        } else {
            FixUpPorts(c, d);
            Snapshot s(c, d);
            if (!MVNetworkClientGetAudioCapture(c->hub)) {
                // No audio to wait for.
                MVNetworkClientStartAirPlayMirroringConnectionV2(c->hub, s.address(), uint16_t(s->audioPort),
                                                                 s->savedPassword, true);
            } else if (MVNetworkClientGetAirPlayAudioState(c->hub, s.address()) == 96) {
                TW_LOGD(kTag, "Audio connection already exists. Starting mirroring connection");
                MVNetworkClientStartAirPlayMirroringConnectionV2(c->hub, s.address(), uint16_t(s->audioPort),
                                                                 s->savedPassword, true);
            } else {
                TW_LOGD(kTag, "No audio connection yet. Delaying mirroring until audio connection");
                StartAirPlayAudio(c, d);
            }
        }
    }
    MVConnectionControllerReleaseDeviceList(active);
    SwitchRemoteVideo(c, true);
    LeaveSourceModes(c);
}

void MVConnectionControllerSetCaptureType(MVConnectionController *c, int32_t type) {
    if (!c) return;
    const int32_t previous = MVNetworkClientGetCaptureType(c->hub);
    MVNetworkClientSetCaptureType(c->hub, type);
    bool tracker;
    {
        std::lock_guard<std::mutex> hold(c->statsLock);
        tracker = c->statsTracker != nullptr;
    }
    if (tracker && previous != type && MVConnectionControllerIsAnyDeviceConnected(c) &&
        (type == 1 || type == 3 || type == 4))
        MVConnectionControllerUpdateTimedStats(c);
}

int32_t MVConnectionControllerGetCaptureType(MVConnectionController *c) {
    return c ? MVNetworkClientGetCaptureType(c->hub) : 0;
}

bool MVConnectionControllerIsMirrorCaptureRunning(MVConnectionController *c) {
    MVVideoCapture *capture = c ? MVNetworkClientGetVideoCapture(c->hub) : nullptr;
    return capture && MVVideoCaptureIsRunning(capture);
}

void MVConnectionControllerSetAudioOnly(MVConnectionController *c, bool audioOnly) {
    if (!c || c->audioOnly.exchange(audioOnly) == audioOnly) return;
    if (audioOnly) {
        c->mediaOnly = false;
        TWList *active = MVConnectionControllerGetActiveDevices(c);
        for (TWList *node = active; node; node = node->next) {
            auto *d = static_cast<MVDevice *>(node->data);
            uint32_t protocols;
            bool speaker;
            {
                std::lock_guard<std::mutex> hold(c->stateLock);
                d->mediaConnected = d->mirroringConnected = false;
                protocols = d->supportedProtocols;
                speaker = d->deviceType == kMVDeviceTypeSpeaker;
            }
            TWString *address = MVDeviceGetAddress(d);
            if (protocols & (kMVDeviceProtocolLocalAudio | kMVDeviceProtocolTSP)) {
                // A local output plays audio already; the maker's receiver has no audio-only form.
            } else if (protocols & kMVDeviceProtocolCast) {
                MVNetworkClientStopGoogleCastMediaConnection(c->hub, address);
                MVNetworkClientStopGoogleCastMirroringConnection(c->hub, address);
                StartCastAudio(c, d, speaker);
            } else {
                MVNetworkClientStopAirPlayMediaConnection(c->hub, address);
                MVNetworkClientStopAirPlayMirroringConnection(c->hub, address);
                StartAirPlayAudio(c, d);
            }
        }
        MVConnectionControllerReleaseDeviceList(active);
        SwitchRemoteVideo(c, false);
    }
    MVConnectionControllerNotifyRemoteStatus(c);
}

bool MVConnectionControllerGetIsAudioOnly(MVConnectionController *c) { return c && c->audioOnly; }

void MVConnectionControllerSetMediaOnly(MVConnectionController *c, bool mediaOnly) {
    if (!c || c->mediaOnly.exchange(mediaOnly) == mediaOnly) return;
    if (mediaOnly) {
        c->audioOnly = false;
        TWList *active = MVConnectionControllerGetActiveDevices(c);
        for (TWList *node = active; node; node = node->next) {
            auto *d = static_cast<MVDevice *>(node->data);
            uint32_t protocols;
            {
                std::lock_guard<std::mutex> hold(c->stateLock);
                protocols = d->supportedProtocols;
                d->mirroringConnected = d->audioConnected = false;
                if (!(protocols & (kMVDeviceProtocolCast | kMVDeviceProtocolLocalAudio))) d->switchingToMedia = true;
            }
            Snapshot s(c, d);
            if (protocols & kMVDeviceProtocolLocalAudio) {
                // A local output has no media form: its audio ends.
                MVNetworkClientStopLocaLAudioConnection(c->hub, s.address(), s->audioPort);
            } else if (protocols & kMVDeviceProtocolCast) {
                MVNetworkClientStopGoogleCastMirroringConnection(c->hub, s.address());
                MVNetworkClientStopGoogleCastAudioConnection(c->hub, s.address());
                MVNetworkClientStartGoogleCastMediaConnection(c->hub, s.address(), uint16_t(s->mediaPort),
                                                              s->savedPassword);
            } else {
                MVNetworkClientStopAirPlayAudioConnection(c->hub, s.address());
                MVNetworkClientStopAirPlayMirroringConnection(c->hub, s.address());
                MVNetworkClientStartAirPlayMediaConnectionV2(c->hub, s.address(), uint16_t(s->mediaPort),
                                                             s->savedPassword, !s->isLegacyAirPlay, s->hasPin);
            }
        }
        MVConnectionControllerReleaseDeviceList(active);
        SwitchRemoteVideo(c, false);
    }
    MVConnectionControllerNotifyRemoteStatus(c);
}

bool MVConnectionControllerGetIsMediaOnly(MVConnectionController *c) { return c && c->mediaOnly; }

// ---- Timed statistics ----
void MVConnectionControllerUpdateTimedStats(MVConnectionController *c) {
    if (!c) return;
    TWStatsTracker *tracker = MVConnectionControllerCopyStatsTracker(c);
    if (!tracker) return;
    static const char *const kKeys[] = {
        "mv_mirroring_connected", "mv_audio_connected",         "mv_media_connected",
        "cast_mirroring_connected", "cast_media_connected",     "single_app_connected",
        "extended_desktop_connected", "media_connected",        "remote_connected",
    };
    enum { kMirroring, kAudio, kMedia, kCastMirroring, kCastMedia, kSingleApp, kExtended, kAnyMedia, kRemote, kCount };
    bool running[kCount] = {};
    bool needed[kCount] = {};
    if (TWArray *timers = TWStatsTrackerGetCurrentTimedStats(tracker)) {
        std::vector<std::string> stop;
        for (uint32_t i = 0; i < TWArrayCount(timers); i++) {
            TWObject *key = TWArrayObjectAtIndex(timers, i);
            if (!key || TWObjectGetType(key) != kTWObjectTypeString) continue;
            const std::string text = TWStringCString(key);
            for (int k = 0; k < kCount; k++)
                if (text == kKeys[k]) running[k] = true;
            if (text.find("devices_connected_") != std::string::npos ||
                text.find("cast_conn_cnt_") != std::string::npos || text.find("mv_conn_cnt_") != std::string::npos)
                stop.push_back(text);
        }
        TWObjectRelease(timers);
        for (auto &key : stop) TWStatsTrackerStopTiming(tracker, key.c_str());
    }
    int airplay = 0, cast = 0, total = 0;
    {
        std::lock_guard<std::mutex> hold(c->stateLock);
        for (TWList *node = c->active; node; node = node->next) {
            auto *d = static_cast<MVDevice *>(node->data);
            if (!d->isActive) continue;
            total++;
            if (d->supportedProtocols & kMVDeviceProtocolCast) {
                cast++;
                if (d->mediaConnected) {
                    needed[kCastMedia] = needed[kAnyMedia] = true;
                } else if (d->mirroringConnected) {
                    needed[kCastMirroring] = true;
                }
            } else {
                airplay++;
                if (d->mediaConnected) needed[kMedia] = needed[kAnyMedia] = true;
                if (d->mirroringConnected) needed[kMirroring] = true;
                if (d->audioConnected) needed[kAudio] = true;
            }
        }
    }
    const int32_t captureType = MVNetworkClientGetCaptureType(c->hub);
    needed[kRemote] = MVConnectionControllerHasAuthorizedRemote(c);
    needed[kSingleApp] = total > 0 && (captureType == 3 || captureType == 4);
    needed[kExtended] = total > 0 && captureType == 1;
    for (int k = 0; k < kCount; k++) {
        if (needed[k] && !running[k]) TWStatsTrackerStartTiming(tracker, kKeys[k]);
        if (!needed[k] && running[k]) TWStatsTrackerStopTiming(tracker, kKeys[k]);
    }
    if (airplay > 0) TWStatsTrackerStartTimingWithKeyFormat(tracker, "mv_conn_cnt_%i", airplay);
    if (cast > 0) TWStatsTrackerStartTimingWithKeyFormat(tracker, "cast_conn_cnt_%i", cast);
    if (total > 0) TWStatsTrackerStartTimingWithKeyFormat(tracker, "devices_connected_%i", total);
    TWStatsTrackerPersist(tracker);
    TWStatsTrackerRelease(tracker);
}
