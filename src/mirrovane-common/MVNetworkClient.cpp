// The output hub: connections, their lists and events, capture start and
// stop, timing servers and keep-alive.
#include "mirrovane-common/MVNetworkClient.h"

#include <algorithm>
#include <cstdlib>

#include "mirrovane-common/MVNetworkClientInternal.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr double kKeepAliveInterval = 2.5;

bool SameAddress(TWString *a, TWString *b) {
    return a != nullptr && b != nullptr && TWObjectEquals((const TWObject *)a, (const TWObject *)b);
}

std::mutex &MutexOf(MVNetworkClient *hub, MVNCList list) {
    switch (list) {
    case kMVNCListAudio:
        return hub->audioMutex;
    case kMVNCListMirroring:
        return hub->mirroringMutex;
    case kMVNCListAirPlayMedia:
    case kMVNCListCastMedia:
        return hub->mediaMutex;
    case kMVNCListCast:
        break;
    }
    return hub->castMutex;
}

std::vector<MVNCEntry *> &ListOf(MVNetworkClient *hub, MVNCList list) {
    switch (list) {
    case kMVNCListAudio:
        return hub->audioList;
    case kMVNCListMirroring:
        return hub->mirroringList;
    case kMVNCListAirPlayMedia:
        return hub->airPlayMediaList;
    case kMVNCListCastMedia:
        return hub->castMediaList;
    case kMVNCListCast:
        break;
    }
    return hub->castList;
}

TWString *ServerAddressOf(MVNCEntry *e) {
    switch (e->list) {
    case kMVNCListAudio:
        return MVOAudioConnectionGetServerAddress((MVOAudioConnection *)e->connection);
    case kMVNCListMirroring:
        return MVOMirroringConnectionGetServerAddress((MVOMirroringConnection *)e->connection);
    case kMVNCListAirPlayMedia:
        return MVOAirPlayMediaConnectionGetServerAddress((MVOAirPlayMediaConnection *)e->connection);
    case kMVNCListCastMedia:
        return MVOCastMediaConnectionGetServerAddress((MVOCastMediaConnection *)e->connection);
    case kMVNCListCast:
        break;
    }
    return MVOCastMirroringConnectionGetServerAddress((MVOCastMirroringConnection *)e->connection);
}

// The AirPlay kinds also match on the resolved address.
bool EntryMatches(MVNCEntry *e, TWString *address) {
    if (SameAddress(e->address, address) || SameAddress(ServerAddressOf(e), address)) {
        return true;
    }
    switch (e->list) {
    case kMVNCListAudio:
        return SameAddress(MVOAudioConnectionGetResolvedServerAddress((MVOAudioConnection *)e->connection), address);
    case kMVNCListMirroring: {
        TWString *resolved = MVOMirroringConnectionGetResolvedServerAddress((MVOMirroringConnection *)e->connection);
        const bool same = SameAddress(resolved, address);
        TWStringRelease(resolved);
        return same;
    }
    case kMVNCListAirPlayMedia:
        return SameAddress(MVOAirPlayMediaConnectionGetResolvedAddress((MVOAirPlayMediaConnection *)e->connection),
                           address);
    default:
        return false;
    }
}

// Under the list's mutex.
MVNCEntry *FindByAddress(MVNetworkClient *hub, MVNCList list, TWString *address) {
    if (address == nullptr) {
        return nullptr;
    }
    for (MVNCEntry *e : ListOf(hub, list)) {
        if (EntryMatches(e, address)) {
            return e;
        }
    }
    return nullptr;
}

MVNCEntry *FindBySerial(MVNetworkClient *hub, MVNCList list, uint64_t serial) {
    for (MVNCEntry *e : ListOf(hub, list)) {
        if (e->serial == serial) {
            return e;
        }
    }
    return nullptr;
}

void Unlink(MVNetworkClient *hub, MVNCEntry *entry) {
    std::vector<MVNCEntry *> &list = ListOf(hub, entry->list);
    list.erase(std::remove(list.begin(), list.end(), entry), list.end());
}

// Destroys the connection and its entry; never with a hub mutex held.
void DestroyEntry(MVNCEntry *e) {
    if (e == nullptr) {
        return;
    }
    switch (e->list) {
    case kMVNCListAudio:
        MVOAudioConnectionDestroy((MVOAudioConnection *)e->connection);
        break;
    case kMVNCListMirroring:
        MVOMirroringConnectionDestroy((MVOMirroringConnection *)e->connection);
        break;
    case kMVNCListAirPlayMedia:
        MVOAirPlayMediaConnectionDestroy((MVOAirPlayMediaConnection *)e->connection);
        break;
    case kMVNCListCastMedia:
        MVOCastMediaConnectionDestroy((MVOCastMediaConnection *)e->connection);
        break;
    case kMVNCListCast:
        MVOCastMirroringConnectionDestroy((MVOCastMirroringConnection *)e->connection);
        break;
    }
    TWStringRelease(e->address);
    delete e;
}

MVNCEntry *NewEntry(MVNetworkClient *hub, MVNCList list, TWString *address) {
    auto *e = new MVNCEntry();
    e->hub = hub;
    e->list = list;
    e->serial = hub->nextSerial.fetch_add(1);
    e->address = TWStringRetain(address);
    return e;
}

void AddReport(std::vector<MVNCReport> &reports, MVNCReport::Kind kind, MVConnectionType type, int32_t a, int32_t b,
               TWString *address) {
    MVNCReport r;
    r.kind = kind;
    r.type = type;
    r.a = a;
    r.b = b;
    r.address = TWStringRetain(address);
    reports.push_back(r);
}

bool CastHasVideo(MVNCEntry *e) {
    return MVOCastMirroringConnectionGetVideoEnabled((MVOCastMirroringConnection *)e->connection) != 0;
}
bool CastHasAudio(MVNCEntry *e) {
    return MVOCastMirroringConnectionGetAudioEnabled((MVOCastMirroringConnection *)e->connection) != 0;
}

// ---- Capture, timing servers and keep-alive (under lifecycleMutex) ----

void StartVideoCaptureLocked(MVNetworkClient *hub) {
    if (!hub->captureThreadsDisabled.load()) {
        MVVideoCaptureStart(hub->videoCapture);
    }
}

void StopVideoCaptureLocked(MVNetworkClient *hub) {
    MVVideoCaptureStop(hub->videoCapture);
    MVNCFreeBitstream(hub);
}

void StartAudioCaptureLocked(MVNetworkClient *hub) {
    if (hub->audioCapture != nullptr && !hub->captureThreadsDisabled.load()) {
        MVAudioCaptureStart(hub->audioCapture);
    }
}

void UpdateEncoderModesLocked(MVNetworkClient *hub) {
    if (hub->audioCapture != nullptr) {
        MVAudioCaptureSetEncoderModes(hub->audioCapture, MVNetworkClientGetRequiredAudioModes(hub));
    }
}

void EnsureTimingServer(NTPServer **slot, int port, int packetSize) {
    if (*slot == nullptr) {
        *slot = NTPServerCreateWithPortAndPacketSize(port, packetSize);
    }
}

void StopTimingServer(NTPServer **slot) {
    if (*slot != nullptr) {
        NTPServerDestroy(*slot);
        *slot = nullptr;
    }
}

size_t ListSize(MVNetworkClient *hub, MVNCList list) {
    std::lock_guard<std::mutex> lock(MutexOf(hub, list));
    return ListOf(hub, list).size();
}

// Local outputs play the captured audio too: the capture runs while one does.
bool LocalOutputsLeft(MVNetworkClient *hub)
{
    std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
    return !hub->localOutputs.empty();
}

void StopAudioCaptureUnlessLocalOutputsLocked(MVNetworkClient *hub)
{
    if (hub->audioCapture != nullptr && !LocalOutputsLeft(hub)) {
        MVAudioCaptureStop(hub->audioCapture);
    }
}

void KeepAliveTick(TWTimer *, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    {
        std::lock_guard<std::mutex> lock(hub->audioMutex);
        for (MVNCEntry *e : hub->audioList) {
            MVOAudioConnectionSendKeepAlive((MVOAudioConnection *)e->connection);
        }
    }
    {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        for (MVNCEntry *e : hub->mirroringList) {
            MVOMirroringConnectionSendKeepAlive((MVOMirroringConnection *)e->connection);
        }
    }
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        for (MVNCEntry *e : hub->castList) {
            MVOCastMirroringConnectionSendKeepAlive((MVOCastMirroringConnection *)e->connection);
        }
    }
}

void StartKeepAliveLocked(MVNetworkClient *hub) {
    if (hub->keepAliveTimer != nullptr) {
        return;
    }
    TW_LOGI(MVNC_TAG, "Starting Keep Alive Timer...");
    hub->keepAliveTimer = TWTimerCreate(hub, KeepAliveTick, kKeepAliveInterval);
    if (hub->keepAliveTimer == nullptr) {
        return;
    }
    TWString *name = TWStringWithCString("MV Keep Alive", 13);
    TWTimerSetName(hub->keepAliveTimer, name);
    TWStringRelease(name);
    TWTimerSetRepeats(hub->keepAliveTimer, true);
    TWTimerStart(hub->keepAliveTimer);
}

void StopKeepAliveLocked(MVNetworkClient *hub) {
    if (hub->keepAliveTimer == nullptr || ListSize(hub, kMVNCListAudio) != 0 ||
        ListSize(hub, kMVNCListMirroring) != 0 || ListSize(hub, kMVNCListCast) != 0) {
        return;
    }
    TW_LOGI(MVNC_TAG, "Stopping Keep Alive Timer...");
    TWTimerDestroy(hub->keepAliveTimer);
    hub->keepAliveTimer = nullptr;
}

// ---- Removal by address or by entry (under lifecycleMutex) ----

// What to match: an address, or one entry's serial.
struct Match {
    TWString *address = nullptr;
    uint64_t serial = 0;
};

MVNCEntry *Find(MVNetworkClient *hub, MVNCList list, const Match &m) {
    return m.serial != 0 ? FindBySerial(hub, list, m.serial) : FindByAddress(hub, list, m.address);
}

MVNCEntry *RemoveMirroringLocked(MVNetworkClient *hub, const Match &m) {
    MVNCEntry *entry = nullptr;
    bool castEmpty;
    bool mirroringEmpty;
    {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        entry = Find(hub, kMVNCListMirroring, m);
        if (entry == nullptr) {
            TW_LOGI(MVNC_TAG, "Failed to find Mirroring connection for: %s",
                    m.address != nullptr ? TWStringCString(m.address) : "(event)");
            return nullptr;
        }
        Unlink(hub, entry);
        mirroringEmpty = hub->mirroringList.empty();
    }
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        castEmpty = std::none_of(hub->castList.begin(), hub->castList.end(), CastHasVideo);
    }
    if (mirroringEmpty && castEmpty) {
        if (!hub->remoteConnected.load()) {
            StopVideoCaptureLocked(hub);
        }
        StopTimingServer(&hub->mirroringTimingServer);
        StopKeepAliveLocked(hub);
    } else {
        MVNCApplyDisplayConstraints(hub);
    }
    return entry;
}

MVNCEntry *RemoveAudioLocked(MVNetworkClient *hub, const Match &m) {
    MVNCEntry *entry = nullptr;
    size_t before;
    {
        std::lock_guard<std::mutex> lock(hub->audioMutex);
        entry = Find(hub, kMVNCListAudio, m);
        if (entry == nullptr) {
            TW_LOGI(MVNC_TAG, "Failed to find audio connection to stop for: %s",
                    m.address != nullptr ? TWStringCString(m.address) : "(event)");
            return nullptr;
        }
        TW_LOGI(MVNC_TAG, "Stopping AirPlay Audio Connection.");
        before = hub->audioList.size();
        Unlink(hub, entry);
    }
    const size_t castCount = ListSize(hub, kMVNCListCast);
    if (before <= 1 && castCount == 0) {
        StopAudioCaptureUnlessLocalOutputsLocked(hub);
        StopTimingServer(&hub->audioTimingServer);
        StopKeepAliveLocked(hub);
    }
    UpdateEncoderModesLocked(hub);
    return entry;
}

// Ends the audio capture (unless local outputs play), the audio timing server
// and the keep-alive when no AirPlay audio connection and no Cast connection
// with audio are left.
void StopAudioIfLastLocked(MVNetworkClient *hub, bool anyCast) {
    bool castAudio;
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        castAudio = anyCast ? !hub->castList.empty()
                            : std::any_of(hub->castList.begin(), hub->castList.end(), CastHasAudio);
    }
    if (ListSize(hub, kMVNCListAudio) == 0 && !castAudio) {
        StopAudioCaptureUnlessLocalOutputsLocked(hub);
        StopTimingServer(&hub->audioTimingServer);
        StopKeepAliveLocked(hub);
    }
    UpdateEncoderModesLocked(hub);
}

// Cast mirroring off: a connection that also carries audio keeps it, unless
// `whole` (the connection itself ended).
MVNCEntry *RemoveCastVideoLocked(MVNetworkClient *hub, const Match &m, bool whole, std::vector<MVNCReport> &reports) {
    MVNCEntry *removed = nullptr;
    bool videoLeft;
    bool castEmpty;
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        MVNCEntry *entry = Find(hub, kMVNCListCast, m);
        if (entry == nullptr) {
            return nullptr;
        }
        if (!whole && CastHasAudio(entry)) {
            if (CastHasVideo(entry)) {
                MVOCastMirroringConnectionSetVideoEnabled((MVOCastMirroringConnection *)entry->connection, 0);
                AddReport(reports, MVNCReport::kMirroringState, kMVConnectionTypeCastMirroring, 96, 0,
                          entry->address);
            }
        } else {
            Unlink(hub, entry);
            removed = entry;
        }
        videoLeft = std::any_of(hub->castList.begin(), hub->castList.end(), CastHasVideo);
        castEmpty = hub->castList.empty();
    }
    const bool mirroringLeft = ListSize(hub, kMVNCListMirroring) != 0;
    if (mirroringLeft || videoLeft) {
        MVNCApplyDisplayConstraints(hub);
        if (castEmpty) {
            MVVideoCaptureSetKeepConstrainedRatio(hub->videoCapture, false);
        }
    } else {
        if (!hub->remoteConnected.load()) {
            StopVideoCaptureLocked(hub);
        }
        if (castEmpty) {
            MVVideoCaptureSetKeepConstrainedRatio(hub->videoCapture, false);
        }
        StopTimingServer(&hub->mirroringTimingServer);
        StopAudioIfLastLocked(hub, false);
    }
    return removed;
}

MVNCEntry *RemoveCastAudioLocked(MVNetworkClient *hub, const Match &m, std::vector<MVNCReport> &reports) {
    MVNCEntry *removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        MVNCEntry *entry = Find(hub, kMVNCListCast, m);
        if (entry == nullptr) {
            return nullptr;
        }
        auto *c = (MVOCastMirroringConnection *)entry->connection;
        if (CastHasAudio(entry)) {
            MVOCastMirroringConnectionSetAudioEnabled(c, 0);
            AddReport(reports, MVNCReport::kAudioState, kMVConnectionTypeCastAudio, 96, 0, entry->address);
        }
        if (!CastHasVideo(entry)) {
            Unlink(hub, entry);
            removed = entry;
        }
    }
    StopAudioIfLastLocked(hub, true);
    return removed;
}

MVNCEntry *RemoveMediaLocked(MVNetworkClient *hub, MVNCList list, const Match &m) {
    MVNCEntry *entry = nullptr;
    bool empty;
    {
        std::lock_guard<std::mutex> lock(hub->mediaMutex);
        entry = Find(hub, list, m);
        if (entry != nullptr) {
            Unlink(hub, entry);
        }
        empty = hub->airPlayMediaList.empty() && hub->castMediaList.empty();
    }
    if (empty) {
        MVMediaCaptureStop(hub->mediaCapture);
    }
    return entry;
}

// ---- Connection callbacks: each only hands the event to the hub's thread ----

MVNCEvent EventOf(MVNCEntry *e, MVNCEvent::Kind kind) {
    MVNCEvent ev;
    ev.kind = kind;
    ev.list = e->list;
    ev.serial = e->serial;
    ev.address = e->address;
    if (e->list == kMVNCListCast) {
        ev.castVideo = CastHasVideo(e);
        ev.castAudio = CastHasAudio(e);
    }
    return ev;
}

void PostSimple(void *context, MVNCEvent::Kind kind) { MVNCPostEvent((MVNCEntry *)context, EventOf((MVNCEntry *)context, kind)); }

void PostValues(void *context, MVNCEvent::Kind kind, int32_t a, int32_t b, uint8_t flag = 0) {
    MVNCEvent ev = EventOf((MVNCEntry *)context, kind);
    ev.a = a;
    ev.b = b;
    ev.flag = flag;
    MVNCPostEvent((MVNCEntry *)context, ev);
}

void PostConstraints(void *context, mv_size size, uint8_t overscanned) {
    MVNCEvent ev = EventOf((MVNCEntry *)context, MVNCEvent::kDisplayConstraints);
    ev.size = size;
    ev.flag = overscanned;
    MVNCPostEvent((MVNCEntry *)context, ev);
}

void PostMediaState(void *context, uint8_t playing, double duration, double position) {
    MVNCEvent ev = EventOf((MVNCEntry *)context, MVNCEvent::kMediaStateDidChange);
    ev.flag = playing;
    ev.duration = duration;
    ev.position = position;
    MVNCPostEvent((MVNCEntry *)context, ev);
}

// AirPlay audio.
void AudioDidConnect(MVOAudioConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kDidConnect); }
void AudioDidDisconnect(MVOAudioConnection *, int32_t fail, void *ctx) {
    PostValues(ctx, MVNCEvent::kDidDisconnect, fail, 0);
}
int AudioWantsPassword(MVOAudioConnection *, uint8_t flag, void *ctx) {
    PostValues(ctx, MVNCEvent::kWantsPassword, 0, 0, flag);
    return 0;
}
void AudioReady(MVOAudioConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kReadyForFrames); }
void AudioInUse(MVOAudioConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kAlreadyInUse); }
void AudioState(MVOAudioConnection *, int32_t o, int32_t n, void *ctx) {
    PostValues(ctx, MVNCEvent::kStateDidChange, o, n);
}
TWObject *AudioGetInterfaces(MVOAudioConnection *, void *ctx);

// AirPlay mirroring.
void MirrorDidConnect(MVOMirroringConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kDidConnect); }
void MirrorDidDisconnect(MVOMirroringConnection *, int32_t fail, void *ctx) {
    PostValues(ctx, MVNCEvent::kDidDisconnect, fail, 0);
}
int MirrorWantsPassword(MVOMirroringConnection *, uint8_t flag, void *ctx) {
    PostValues(ctx, MVNCEvent::kWantsPassword, 0, 0, flag);
    return 0;
}
void MirrorReady(MVOMirroringConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kReadyForFrames); }
void MirrorInUse(MVOMirroringConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kAlreadyInUse); }
void MirrorState(MVOMirroringConnection *, int32_t o, int32_t n, void *ctx) {
    PostValues(ctx, MVNCEvent::kStateDidChange, o, n);
}
void MirrorConstraints(MVOMirroringConnection *, mv_size size, uint8_t overscanned, void *ctx) {
    PostConstraints(ctx, size, overscanned);
}
void MirrorFill(MVOMirroringConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kBufferFill); }

// Cast mirroring.
void CastDidConnect(MVOCastMirroringConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kDidConnect); }
void CastDidDisconnect(MVOCastMirroringConnection *, MVConnectionFailType fail, void *ctx) {
    PostValues(ctx, MVNCEvent::kDidDisconnect, fail, 0);
}
void CastWantsPassword(MVOCastMirroringConnection *, uint8_t flag, void *ctx) {
    PostValues(ctx, MVNCEvent::kWantsPassword, 0, 0, flag);
}
void CastReady(MVOCastMirroringConnection *, void *ctx) {
    // The next frame to any Cast receiver carries the parameter sets again.
    MVNCResetParameterSets(((MVNCEntry *)ctx)->hub);
    PostSimple(ctx, MVNCEvent::kReadyForFrames);
}
void CastInUse(MVOCastMirroringConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kAlreadyInUse); }
void CastState(MVOCastMirroringConnection *, MVNCCastMirroringState o, MVNCCastMirroringState n, void *ctx) {
    PostValues(ctx, MVNCEvent::kStateDidChange, o, n);
}
void CastConstraints(MVOCastMirroringConnection *, mv_size size, uint8_t overscanned, void *ctx) {
    PostConstraints(ctx, size, overscanned);
}
void CastFill(MVOCastMirroringConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kBufferFill); }

// AirPlay media.
void APMediaDidConnect(MVOAirPlayMediaConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kDidConnect); }
void APMediaDidDisconnect(MVOAirPlayMediaConnection *, MVMediaConnectionFailType fail, void *ctx) {
    PostValues(ctx, MVNCEvent::kDidDisconnect, (int32_t)fail, 0);
}
void APMediaWantsPassword(MVOAirPlayMediaConnection *, uint8_t flag, void *ctx) {
    PostValues(ctx, MVNCEvent::kWantsPassword, 0, 0, flag);
}
void APMediaState(MVOAirPlayMediaConnection *, MVNCMediaState o, MVNCMediaState n, void *ctx) {
    PostValues(ctx, MVNCEvent::kStateDidChange, (int32_t)o, (int32_t)n);
}
void APMediaMediaState(MVOAirPlayMediaConnection *, uint8_t playing, double duration, double position, void *ctx) {
    PostMediaState(ctx, playing, duration, position);
}
void APMediaPhoto(MVOAirPlayMediaConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kDidDisplayPhoto); }
void APMediaInUse(MVOAirPlayMediaConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kAlreadyInUse); }

// Cast media.
void CMediaDidConnect(MVOCastMediaConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kDidConnect); }
void CMediaDidDisconnect(MVOCastMediaConnection *, MVMediaConnectionFailType fail, void *ctx) {
    PostValues(ctx, MVNCEvent::kDidDisconnect, (int32_t)fail, 0);
}
void CMediaWantsPassword(MVOCastMediaConnection *, uint8_t flag, void *ctx) {
    PostValues(ctx, MVNCEvent::kWantsPassword, 0, 0, flag);
}
void CMediaState(MVOCastMediaConnection *, MVNCMediaState, MVNCMediaState, void *) {}
void CMediaMediaState(MVOCastMediaConnection *, uint8_t playing, double duration, double position, void *ctx) {
    PostMediaState(ctx, playing, duration, position);
}
void CMediaPhoto(MVOCastMediaConnection *, void *ctx) { PostSimple(ctx, MVNCEvent::kDidDisplayPhoto); }

// Get interfaces: answered from the hub's callback.
TWObject *AnswerInterfaces(void *ctx, const char *what) {
    MVNetworkClient *hub = ((MVNCEntry *)ctx)->hub;
    TW_LOGI(MVNC_TAG, "%s get interfaces", what);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    return cb.getInterfaces != nullptr ? cb.getInterfaces(hub, cb.context) : nullptr;
}
TWObject *AudioGetInterfaces(MVOAudioConnection *, void *ctx) { return AnswerInterfaces(ctx, "AirPlay audio"); }
TWObject *MirrorGetInterfaces(MVOMirroringConnection *, void *ctx) {
    return AnswerInterfaces(ctx, "AirPlay mirroring");
}
TWList *CastGetInterfaces(TWUDPServer *, void *ctx) {
    return (TWList *)AnswerInterfaces(ctx, "Cast mirroring");
}
void *APMediaGetInterfaces(MVOAirPlayMediaConnection *, void *ctx) {
    return AnswerInterfaces(ctx, "AirPlay media");
}
void *CMediaGetInterfaces(MVOCastMediaConnection *, void *ctx) { return AnswerInterfaces(ctx, "Cast media"); }

bool HasGetInterfaces(MVNetworkClient *hub) { return MVNCCallbacksOf(hub).getInterfaces != nullptr; }

// ---- Event thread ----

void ReportStateChange(MVNetworkClient *hub, const MVNCCallbacks &cb, MVNetworkClientStateDidChangeCallback f,
                       int32_t o, int32_t n, TWString *address) {
    if (f != nullptr) {
        f(hub, o, n, address, cb.context);
    }
}

bool IsLinked(MVNetworkClient *hub, const MVNCEvent &ev) {
    std::lock_guard<std::mutex> lock(MutexOf(hub, ev.list));
    return FindBySerial(hub, ev.list, ev.serial) != nullptr;
}

void HandleDidDisconnect(MVNetworkClient *hub, const MVNCEvent &ev) {
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    std::vector<MVNCReport> reports;
    MVNCEntry *removed = nullptr;
    bool hadVideo = false, hadAudio = false;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        Match m;
        m.serial = ev.serial;
        switch (ev.list) {
        case kMVNCListAudio:
            TW_LOGI(MVNC_TAG, "Audio Disconnect.");
            removed = RemoveAudioLocked(hub, m);
            break;
        case kMVNCListMirroring:
            TW_LOGI(MVNC_TAG, "Mirroring Disconnect");
            removed = RemoveMirroringLocked(hub, m);
            break;
        case kMVNCListCast: {
            {
                // The sides it carries now (a stop may have turned one off
                // since the event).
                std::lock_guard<std::mutex> lock(hub->castMutex);
                MVNCEntry *e = FindBySerial(hub, kMVNCListCast, ev.serial);
                if (e != nullptr) {
                    hadVideo = CastHasVideo(e);
                    hadAudio = CastHasAudio(e);
                }
            }
            // The connection has ended: both of its sides go.
            std::vector<MVNCReport> none;
            removed = RemoveCastVideoLocked(hub, m, true, none);
            if (removed != nullptr) {
                StopAudioIfLastLocked(hub, true);
            }
            break;
        }
        case kMVNCListAirPlayMedia:
        case kMVNCListCastMedia:
            removed = RemoveMediaLocked(hub, ev.list, m);
            break;
        }
    }
    if (removed == nullptr) {
        return;  // already stopped by its owner
    }
    DestroyEntry(removed);
    if (cb.didDisconnect == nullptr) {
        return;
    }
    switch (ev.list) {
    case kMVNCListAudio:
        cb.didDisconnect(hub, ev.a, kMVConnectionTypeAirPlayAudio, ev.address, cb.context);
        break;
    case kMVNCListMirroring:
        cb.didDisconnect(hub, ev.a, kMVConnectionTypeAirPlayMirroring, ev.address, cb.context);
        break;
    case kMVNCListCast:
        if (hadVideo) {
            cb.didDisconnect(hub, ev.a, kMVConnectionTypeCastMirroring, ev.address, cb.context);
        }
        if (hadAudio) {
            cb.didDisconnect(hub, ev.a, kMVConnectionTypeCastAudio, ev.address, cb.context);
        }
        break;
    case kMVNCListAirPlayMedia:
        cb.didDisconnect(hub, ev.a, kMVConnectionTypeAirPlayMedia, ev.address, cb.context);
        break;
    case kMVNCListCastMedia:
        cb.didDisconnect(hub, ev.a, kMVConnectionTypeCastMedia, ev.address, cb.context);
        break;
    }
}

// The Cast kinds an event of a Cast connection speaks for (video first).
void CastSides(MVNetworkClient *hub, const MVNCEvent &ev, bool *video, bool *audio) {
    std::lock_guard<std::mutex> lock(hub->castMutex);
    MVNCEntry *e = FindBySerial(hub, kMVNCListCast, ev.serial);
    *video = e != nullptr && CastHasVideo(e);
    *audio = e != nullptr && CastHasAudio(e);
}

void HandleReady(MVNetworkClient *hub, const MVNCEvent &ev) {
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    switch (ev.list) {
    case kMVNCListAudio: {
        MVOAudioConnection *connection = nullptr;
        {
            std::lock_guard<std::mutex> lock(hub->audioMutex);
            MVNCEntry *e = FindBySerial(hub, kMVNCListAudio, ev.serial);
            if (e == nullptr) {
                return;
            }
            connection = (MVOAudioConnection *)e->connection;
        }
        StartAudioCaptureLocked(hub);
        StartKeepAliveLocked(hub);
        // The connection stays alive while the lifecycle mutex is held.
        MVNCSendSongInfo(hub, connection);
        break;
    }
    case kMVNCListMirroring:
        if (!IsLinked(hub, ev)) {
            return;
        }
        if (MVVideoCaptureIsRunning(hub->videoCapture)) {
            MVVideoCaptureForceKeyFrame(hub->videoCapture);
        } else {
            StartVideoCaptureLocked(hub);
        }
        break;
    case kMVNCListCast: {
        bool video, audio;
        CastSides(hub, ev, &video, &audio);
        if (video) {
            MVVideoCaptureSetKeepConstrainedRatio(hub->videoCapture, true);
            StartVideoCaptureLocked(hub);
        }
        MVNCResetParameterSets(hub);
        if (audio) {
            UpdateEncoderModesLocked(hub);
            StartAudioCaptureLocked(hub);
        }
        break;
    }
    default:
        break;
    }
}

void HandleDisplayConstraints(MVNetworkClient *hub, const MVNCEvent &ev) {
    std::unique_lock<std::mutex> life(hub->lifecycleMutex);
    if (ev.list == kMVNCListMirroring) {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        MVNCEntry *e = FindBySerial(hub, kMVNCListMirroring, ev.serial);
        if (e == nullptr) {
            return;
        }
        auto *c = (MVOMirroringConnection *)e->connection;
        if (!MVOMirroringConnectionUnderscanIsManual(c) && ev.flag != 0) {
            MVOMirroringConnectionSetUnderscan(c, 0.05f);
        }
    } else {
        if (!IsLinked(hub, ev)) {
            return;
        }
        if (!hub->castUnderscanChosen.load()) {
            life.unlock();
            MVNetworkClientSetUnderscanForAddress(hub, ev.address, 0.05f);
            life.lock();
        }
    }
    MVNCApplyDisplayConstraints(hub);
    if (ev.list == kMVNCListCast) {
        MVVideoCaptureSetKeepConstrainedRatio(hub->videoCapture, true);
    }
}

// The audio capture could not record: every receiver that was to get that
// audio ends as a failed one does, with the hub's own fail type (its reason
// is MVNetworkClientCopyAudioCaptureFailure's): the AirPlay audio and Cast
// audio connections that take frames, and the local outputs. A Cast
// connection that also mirrors keeps its picture. A start made since then
// that records (the capture runs) makes the report stale.
void HandleAudioCaptureFailed(MVNetworkClient *hub)
{
    std::vector<MVNCEntry *> removed;
    std::vector<MVNCReport> reports;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        if (hub->audioCapture == nullptr || MVAudioCaptureIsRunning(hub->audioCapture)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(hub->audioMutex);
            for (MVNCEntry *e : std::vector<MVNCEntry *>(hub->audioList)) {
                if (MVOAudioConnectionGetState((MVOAudioConnection *)e->connection) ==
                    kMVOAudioStateStreaming) {
                    Unlink(hub, e);
                    removed.push_back(e);
                    AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeAirPlayAudio,
                              kMVNetworkClientFailAudioCapture, 0, e->address);
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(hub->castMutex);
            for (MVNCEntry *e : std::vector<MVNCEntry *>(hub->castList)) {
                auto *c = (MVOCastMirroringConnection *)e->connection;
                if (!CastHasAudio(e) ||
                    MVOCastMirroringConnectionGetState(c) != MVNCCastMirroringStateStreaming) {
                    continue;
                }
                if (CastHasVideo(e)) {
                    MVOCastMirroringConnectionSetAudioEnabled(c, 0);
                } else {
                    Unlink(hub, e);
                    removed.push_back(e);
                }
                AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeCastAudio,
                          kMVNetworkClientFailAudioCapture, 0, e->address);
            }
        }
        std::vector<int64_t> outputs;
        {
            std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
            for (auto it = hub->localOutputs.begin(); it != hub->localOutputs.end();) {
                if (!it->second.reported) {
                    ++it; // its start reports it, and starts the capture again
                    continue;
                }
                outputs.push_back(it->first);
                AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeLocalAudio,
                          kMVNetworkClientFailAudioCapture, 0, it->second.address);
                TWStringRelease(it->second.address);
                it = hub->localOutputs.erase(it);
            }
        }
        for (int64_t id : outputs) {
            MVAudioCaptureRemoveOutputDevice(hub->audioCapture, id);
        }
        if (!reports.empty()) {
            TW_LOGW(MVNC_TAG, "The system's audio could not be recorded: its receivers end");
        }
        // What the ended connections ran goes as when they stop.
        StopAudioIfLastLocked(hub, false);
    }
    for (MVNCEntry *e : removed) {
        DestroyEntry(e);
    }
    MVNCDeliverReports(hub, reports);
}

// A local output that played ended by itself: reported as a connection that
// was lost, as a receiver that leaves is, and the capture goes when nothing
// else uses it. One stopped since (by its owner, with every connection, or
// as the capture failed) was spoken for there; a later start of the same
// device is another output.
void HandleLocalOutputEnded(MVNetworkClient *hub, const MVNCEvent &ev)
{
    TWString *address = nullptr;
    {
        std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
        auto found = hub->localOutputs.find(ev.deviceId);
        if (found == hub->localOutputs.end() || found->second.serial != ev.serial) {
            return;
        }
        address = found->second.address;
        hub->localOutputs.erase(found);
    }
    TW_LOGW(MVNC_TAG, "A local audio output went away");
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        StopAudioIfLastLocked(hub, false);
    }
    std::vector<MVNCReport> reports;
    // Any non-zero reason: a failure, not a disconnect the user asked for.
    AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeLocalAudio, 1, 0, address);
    TWStringRelease(address);
    MVNCDeliverReports(hub, reports);
}

void HandleEvent(MVNetworkClient *hub, const MVNCEvent &ev) {
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    switch (ev.kind) {
    case MVNCEvent::kAudioCaptureFailed:
        HandleAudioCaptureFailed(hub);
        return;
    case MVNCEvent::kLocalOutputEnded:
        HandleLocalOutputEnded(hub, ev);
        return;
    case MVNCEvent::kDidDisconnect:
        HandleDidDisconnect(hub, ev);
        return;
    case MVNCEvent::kReadyForFrames:
        HandleReady(hub, ev);
        return;
    case MVNCEvent::kDisplayConstraints:
        HandleDisplayConstraints(hub, ev);
        return;
    case MVNCEvent::kBufferFill:
        MVNetworkClientUpdateVideoOutputBufferFill(hub);
        return;
    case MVNCEvent::kMediaStateDidChange:
        MVNCHandleMediaStateDidChange(hub, ev);
        return;
    case MVNCEvent::kDidDisplayPhoto:
        MVNCHandleDidDisplayPhoto(hub);
        return;
    default:
        break;
    }
    // Connect, password, in use and state changes are relayed by kind.
    MVConnectionType types[2] = {-1, -1};
    switch (ev.list) {
    case kMVNCListAudio:
        types[0] = kMVConnectionTypeAirPlayAudio;
        break;
    case kMVNCListMirroring:
        types[0] = kMVConnectionTypeAirPlayMirroring;
        break;
    case kMVNCListAirPlayMedia:
        types[0] = kMVConnectionTypeAirPlayMedia;
        break;
    case kMVNCListCastMedia:
        types[0] = kMVConnectionTypeCastMedia;
        break;
    case kMVNCListCast: {
        // As the connection was when the event happened.
        int n = 0;
        if (ev.castVideo) {
            types[n++] = kMVConnectionTypeCastMirroring;
        }
        if (ev.castAudio) {
            types[n++] = kMVConnectionTypeCastAudio;
        }
        break;
    }
    }
    switch (ev.kind) {
    case MVNCEvent::kDidConnect:
        for (MVConnectionType t : types) {
            if (t >= 0 && cb.didConnect != nullptr) {
                cb.didConnect(hub, t, ev.address, cb.context);
            }
        }
        break;
    case MVNCEvent::kWantsPassword:
        // A Cast connection asks once, for its video side when it has one.
        if (types[0] >= 0 && cb.wantsPassword != nullptr) {
            cb.wantsPassword(hub, ev.flag, types[0], ev.address, cb.context);
        }
        break;
    case MVNCEvent::kAlreadyInUse:
        if (ev.list == kMVNCListCastMedia) {
            break;
        }
        for (MVConnectionType t : types) {
            if (t >= 0 && cb.alreadyInUse != nullptr) {
                cb.alreadyInUse(hub, t, ev.address, cb.context);
            }
        }
        break;
    case MVNCEvent::kStateDidChange:
        switch (ev.list) {
        case kMVNCListAudio:
            ReportStateChange(hub, cb, cb.audioDidChangeState, ev.a, ev.b, ev.address);
            break;
        case kMVNCListMirroring:
            ReportStateChange(hub, cb, cb.mirroringDidChangeState, ev.a, ev.b, ev.address);
            break;
        case kMVNCListAirPlayMedia:
            ReportStateChange(hub, cb, cb.mediaDidChangeState, ev.a, ev.b, ev.address);
            break;
        case kMVNCListCastMedia:
            break;
        case kMVNCListCast:
            for (MVConnectionType t : types) {
                if (t == kMVConnectionTypeCastMirroring) {
                    ReportStateChange(hub, cb, cb.mirroringDidChangeState, ev.a, ev.b, ev.address);
                } else if (t == kMVConnectionTypeCastAudio) {
                    ReportStateChange(hub, cb, cb.audioDidChangeState, MVNCCastMirroringState2MVNCAudioState(ev.a),
                                      MVNCCastMirroringState2MVNCAudioState(ev.b), ev.address);
                }
            }
            break;
        }
        if (ev.b == 96 && (ev.list == kMVNCListMirroring || ev.list == kMVNCListCast)) {
            std::lock_guard<std::mutex> life(hub->lifecycleMutex);
            if (IsLinked(hub, ev)) {
                StartKeepAliveLocked(hub);
            }
        }
        break;
    default:
        break;
    }
}

void EventThreadMain(MVNetworkClient *hub) {
    TWThreadSetName("MV Hub Events");
    std::unique_lock<std::mutex> lock(hub->eventMutex);
    for (;;) {
        hub->eventCondition.wait(lock, [hub] { return !hub->events.empty() || !hub->eventsRunning; });
        if (hub->events.empty()) {
            return;
        }
        MVNCEvent ev = hub->events.front();
        hub->events.pop_front();
        lock.unlock();
        HandleEvent(hub, ev);
        TWStringRelease(ev.address);
        lock.lock();
    }
}

// ---- Capture callbacks of the hub itself ----

void VideoError(MVVideoCapture *, uint32_t code, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (code == kMVVideoCaptureErrorCaptureSize || code == kMVVideoCaptureErrorSourceLost) {
        if (cb.lostContent != nullptr) {
            cb.lostContent(hub, "The item currently mirroring is no longer available", cb.context);
        }
        return;
    }
    TW_LOGE(MVNC_TAG, "Video capture error: %u", code);
    TWString *own = nullptr;
    {
        std::lock_guard<std::mutex> lock(hub->settingsMutex);
        own = TWStringRetain(hub->serverAddress);
    }
    if (own != nullptr) {
        MVNetworkClientLockedConnection<MVOMirroringConnection> found =
            MVNetworkClientLockAirPlayMirroringConnectionForAddress(hub, own);
        if (found) {
            MVOMirroringConnectionSetError(found.get());
        }
    }
    TWStringRelease(own);
}

void VideoHadFirstFrame(MVVideoCapture *, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.hadFirstFrame != nullptr) {
        cb.hadFirstFrame(hub, cb.context);
    }
}

// On the capture's thread: kept for the owner, handled on the hub's thread.
void AudioCaptureError(MVAudioCapture *, MVAudioCaptureError error, const char *reason, void *context)
{
    auto *hub = static_cast<MVNetworkClient *>(context);
    if (error != kMVAudioCaptureErrorCannotRecord) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(hub->settingsMutex);
        hub->audioCaptureFailure = reason != nullptr ? reason : "";
    }
    MVNCEvent ev;
    ev.kind = MVNCEvent::kAudioCaptureFailed;
    MVNCPostHubEvent(hub, ev);
}

void AudioVolumeChanged(MVAudioCapture *, double volume, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.volumeChanged != nullptr) {
        cb.volumeChanged(hub, volume, cb.context);
    }
}

void AudioInputsChanged(MVAudioCapture *, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.audioInputsChanged != nullptr) {
        cb.audioInputsChanged(hub, cb.context);
    }
}

void AudioOutputsChanged(MVAudioCapture *, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (cb.audioOutputsChanged != nullptr) {
        cb.audioOutputsChanged(hub, cb.context);
    }
}

// A local output whose device went away (or was not there). This runs inside
// the capture's handler, which a stop of the capture waits for, and the paths
// that stop the capture hold the lifecycle mutex meanwhile: so it takes no
// lock of the hub's but the local outputs' own (never held across a call).
// One whose start has not reported it yet is left to that start; the end of
// one that plays goes to the hub's thread (HandleLocalOutputEnded).
void AudioOutputDeviceEnded(MVAudioCapture *, int64_t deviceId, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    MVNCEvent ev;
    ev.kind = MVNCEvent::kLocalOutputEnded;
    ev.deviceId = deviceId;
    bool leftToItsStart;
    {
        std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
        auto found = hub->localOutputs.find(deviceId);
        if (found == hub->localOutputs.end()) {
            return;
        }
        leftToItsStart = !found->second.reported;
        if (leftToItsStart) {
            found->second.ended = true;
        }
        ev.serial = found->second.serial;
    }
    if (leftToItsStart) {
        TW_LOGI(MVNC_TAG, "A local audio output ended before its start reported it");
        return;
    }
    MVNCPostHubEvent(hub, ev);
}

void AudioDiscontinuity(MVAudioCapture *, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    std::lock_guard<std::mutex> lock(hub->audioMutex);
    for (MVNCEntry *e : hub->audioList) {
        auto *c = (MVOAudioConnection *)e->connection;
        if (MVOAudioConnectionGetState(c) == kMVOAudioStateStreaming) {
            MVOAudioConnectionSetPauseState(c, true);
        }
    }
}

void MediaError(MVMediaCapture *, MVMediaCaptureError code, void *context) {
    auto *hub = static_cast<MVNetworkClient *>(context);
    TW_LOGE(MVNC_TAG, "Media capture error: %i", code);
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    if (code == kMVMediaCaptureErrorNoCurrentFile && cb.lostContent != nullptr) {
        cb.lostContent(hub, "The current media item is no longer available", cb.context);
    }
}

// Retained copies of the own receiver.
struct OwnReceiver {
    TWString *address = nullptr;
    TWString *password = nullptr;
    uint16_t mirroringPort = 0, audioPort = 0;
    ~OwnReceiver() {
        TWStringRelease(address);
        TWStringRelease(password);
    }
};

void CopyOwnReceiver(MVNetworkClient *hub, OwnReceiver *own) {
    std::lock_guard<std::mutex> lock(hub->settingsMutex);
    own->address = TWStringRetain(hub->serverAddress);
    own->password = TWStringRetain(hub->savedPassword);
    own->mirroringPort = hub->mirroringPort;
    own->audioPort = hub->audioPort;
}

void ReplaceString(std::mutex &m, TWString **slot, TWString *value) {
    TWString *old;
    {
        std::lock_guard<std::mutex> lock(m);
        old = *slot;
        *slot = TWStringRetain(value);
    }
    TWStringRelease(old);
}

template <typename T>
MVNetworkClientLockedConnection<T> LockFirst(MVNetworkClient *hub, MVNCList list, TWString *address) {
    std::unique_lock<std::mutex> lock(MutexOf(hub, list));
    MVNCEntry *e = FindByAddress(hub, list, address);
    return MVNetworkClientLockedConnection<T>(std::move(lock), e != nullptr ? (T *)e->connection : nullptr);
}

}  // namespace

// ---- Shared helpers ----

MVNCCallbacks MVNCCallbacksOf(MVNetworkClient *hub) {
    std::lock_guard<std::mutex> lock(hub->callbacksMutex);
    return hub->callbacks;
}

void MVNCPostEvent(MVNCEntry *entry, MVNCEvent event)
{
    MVNCPostHubEvent(entry->hub, event);
}

void MVNCPostHubEvent(MVNetworkClient *hub, MVNCEvent event)
{
    event.address = TWStringRetain(event.address);
    {
        std::lock_guard<std::mutex> lock(hub->eventMutex);
        if (hub->eventsRunning) {
            hub->events.push_back(event);
            hub->eventCondition.notify_one();
            return;
        }
    }
    TWStringRelease(event.address);
}

void MVNCDeliverReports(MVNetworkClient *hub, std::vector<MVNCReport> &reports) {
    const MVNCCallbacks cb = MVNCCallbacksOf(hub);
    for (MVNCReport &r : reports) {
        switch (r.kind) {
        case MVNCReport::kDidConnect:
            if (cb.didConnect != nullptr) {
                cb.didConnect(hub, r.type, r.address, cb.context);
            }
            break;
        case MVNCReport::kDidDisconnect:
            if (cb.didDisconnect != nullptr) {
                cb.didDisconnect(hub, r.a, r.type, r.address, cb.context);
            }
            break;
        case MVNCReport::kMirroringState:
            ReportStateChange(hub, cb, cb.mirroringDidChangeState, r.a, r.b, r.address);
            break;
        case MVNCReport::kAudioState:
            ReportStateChange(hub, cb, cb.audioDidChangeState, r.a, r.b, r.address);
            break;
        }
        TWStringRelease(r.address);
    }
    reports.clear();
}

// ---- Creation and configuration ----

MVNetworkClient *MVNetworkClientCreate(int32_t mode, MVCaptureMethod *videoCaptureMethod, int32_t availableEncoders,
                                       MVAudioCaptureMethod *audioCaptureMethod,
                                       MVOHTTPHeaderSettings *headerSettings) {
    if (videoCaptureMethod == nullptr) {
        TW_LOGE(MVNC_TAG, "A hub needs a video capture method");
        return nullptr;
    }
    auto *hub = new MVNetworkClient();
    hub->mode = mode;
    hub->videoCaptureMethod = videoCaptureMethod;
    hub->availableEncoders.store(availableEncoders);
    hub->headerSettings = headerSettings;

    hub->videoCapture = MVVideoCaptureCreate(videoCaptureMethod);
    MVVideoCaptureSetAvailableEncoders(hub->videoCapture, availableEncoders);
    MVVideoCaptureSetUseHardwareAcceleration(hub->videoCapture, true);
    MVVideoCaptureSetCallbacks(hub->videoCapture, MVNCVideoEncodedFrame, MVNCVideoHasStats, VideoError,
                               MVNCVideoEncoderReconfigured, hub);
    MVVideoCaptureSetHadFirstFrameCallback(hub->videoCapture, VideoHadFirstFrame);
    MVVideoCaptureSetVideoQuality(hub->videoCapture, 1);

    if (audioCaptureMethod != nullptr) {
        hub->audioCapture = MVAudioCaptureCreate(audioCaptureMethod);
        MVAudioCaptureSetCallbacks(hub->audioCapture, MVNCAudioEncodedFrame, AudioCaptureError, AudioVolumeChanged,
                                   AudioInputsChanged, AudioOutputsChanged, hub);
        MVAudioCaptureSetDiscontinuityCallback(hub->audioCapture, AudioDiscontinuity);
        MVAudioCaptureSetOutputDeviceEndedCallback(hub->audioCapture, AudioOutputDeviceEnded);
    }

    hub->mediaCapture = MVMediaCaptureCreate();
    MVMediaCaptureSetCallbacks(hub->mediaCapture, MediaError, MVNCMediaIsReady, MVNCMediaFileChanging, hub);

    hub->eventThread = std::thread(EventThreadMain, hub);
    return hub;
}

void MVNetworkClientDestroy(MVNetworkClient *hub) {
    if (hub == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(hub->callbacksMutex);
        hub->callbacks = MVNCCallbacks();
    }
    MVNetworkClientDisconnectAllAirPlayConnectionsAlertingUI(hub, false);
    MVVideoCaptureStop(hub->videoCapture);
    {
        std::lock_guard<std::mutex> lock(hub->eventMutex);
        hub->eventsRunning = false;
        hub->eventCondition.notify_all();
    }
    hub->eventThread.join();
    for (MVNCEvent &ev : hub->events) {
        TWStringRelease(ev.address);
    }
    MVVideoCaptureDestroy(hub->videoCapture);
    MVNCFreeBitstream(hub);
    if (hub->audioCapture != nullptr) {
        MVAudioCaptureDestroy(hub->audioCapture);
    }
    for (auto &output : hub->localOutputs) {
        TWStringRelease(output.second.address);
    }
    MVMediaCaptureDestroy(hub->mediaCapture);
    TWStringRelease(hub->serverAddress);
    TWStringRelease(hub->savedPassword);
    TWStringRelease(hub->webSocketAddress);
    TWStringRelease(hub->songArtist);
    TWStringRelease(hub->songAlbum);
    TWStringRelease(hub->songTitle);
    if (hub->songArtwork != nullptr) {
        TWObjectRelease((TWObject *)hub->songArtwork);
    }
    delete hub;
}

void MVNetworkClientSetCallbacks(MVNetworkClient *hub, MVNetworkClientDidConnectCallback didConnect,
                                 MVNetworkClientDidDisconnectCallback didDisconnect,
                                 MVNetworkClientWantsPasswordCallback wantsPassword,
                                 MVNetworkClientAlreadyInUseCallback alreadyInUse,
                                 MVNetworkClientStateDidChangeCallback mirroringDidChangeState,
                                 MVNetworkClientStateDidChangeCallback audioDidChangeState,
                                 MVNetworkClientStateDidChangeCallback mediaDidChangeState,
                                 MVNetworkClientMediaStatusUpdateCallback mediaStatusUpdate,
                                 MVNetworkClientHasStatsCallback hasStats,
                                 MVNetworkClientLostContentCallback lostContent,
                                 MVNetworkClientVolumeChangedCallback volumeChanged,
                                 MVNetworkClientEventCallback audioInputsChanged,
                                 MVNetworkClientEventCallback audioOutputsChanged, MVNetworkClientEventCallback reserved,
                                 void *context) {
    std::lock_guard<std::mutex> lock(hub->callbacksMutex);
    MVNCCallbacks &c = hub->callbacks;
    c.didConnect = didConnect;
    c.didDisconnect = didDisconnect;
    c.wantsPassword = wantsPassword;
    c.alreadyInUse = alreadyInUse;
    c.mirroringDidChangeState = mirroringDidChangeState;
    c.audioDidChangeState = audioDidChangeState;
    c.mediaDidChangeState = mediaDidChangeState;
    c.mediaStatusUpdate = mediaStatusUpdate;
    c.hasStats = hasStats;
    c.lostContent = lostContent;
    c.volumeChanged = volumeChanged;
    c.audioInputsChanged = audioInputsChanged;
    c.audioOutputsChanged = audioOutputsChanged;
    c.reserved = reserved;
    c.context = context;
}

#define MVNC_SETTER(name, field, type)                            \
    void name(MVNetworkClient *hub, type callback) {              \
        std::lock_guard<std::mutex> lock(hub->callbacksMutex);    \
        hub->callbacks.field = callback;                          \
    }
MVNC_SETTER(MVNetworkClientSetMediaReadyToPlayCallback, mediaReadyToPlay, MVNetworkClientEventCallback)
MVNC_SETTER(MVNetworkClientSetEncodedVideoFrameCallback, encodedVideoFrame, MVVideoCaptureEncodedFrameCallback)
MVNC_SETTER(MVNetworkClientSetEncoderReconfiguredCallback, encoderReconfigured, MVVideoCaptureEventCallback)
MVNC_SETTER(MVNetworkClientSetAudioFrameCallback, audioFrame, MVNetworkClientAudioFrameCallback)
MVNC_SETTER(MVNetworkClientSetHadFirstFrameCallback, hadFirstFrame, MVNetworkClientEventCallback)
MVNC_SETTER(MVNetworkClientSetGetInterfacesCallback, getInterfaces, MVNetworkClientGetInterfacesCallback)
MVNC_SETTER(MVNetworkClientSetSendFailureCallback, sendFailure, MVNetworkClientSendFailureCallback)
#undef MVNC_SETTER

void MVNetworkClientSetServerAddress(MVNetworkClient *hub, TWString *address, uint16_t mirroringPort,
                                     uint16_t audioPort) {
    ReplaceString(hub->settingsMutex, &hub->serverAddress, address);
    std::lock_guard<std::mutex> lock(hub->settingsMutex);
    hub->mirroringPort = mirroringPort;
    hub->audioPort = audioPort;
}

void MVNetworkClientSetSavedPassword(MVNetworkClient *hub, TWString *password) {
    ReplaceString(hub->settingsMutex, &hub->savedPassword, password);
}

void MVNetworkClientSetWebSocketAddress(MVNetworkClient *hub, TWString *address) {
    ReplaceString(hub->settingsMutex, &hub->webSocketAddress, address);
}

void MVNetworkClientSetSendFailureToleranceThreshold(MVNetworkClient *hub, int32_t threshold) {
    hub->sendFailureTolerance.store(threshold);
}

void MVNetworkClientSetAvailableH264Encoders(MVNetworkClient *hub, int32_t mask) {
    hub->availableEncoders.store(mask);
    MVVideoCaptureSetAvailableEncoders(hub->videoCapture, mask);
}

void MVNetworkClientSetDisableCaptureThreads(MVNetworkClient *hub, bool disable) {
    hub->captureThreadsDisabled.store(disable);
}

void MVNetworkClientSetRemoteConnected(MVNetworkClient *hub, bool connected) { hub->remoteConnected.store(connected); }

MVVideoCapture *MVNetworkClientGetVideoCapture(MVNetworkClient *hub) { return hub->videoCapture; }
MVAudioCapture *MVNetworkClientGetAudioCapture(MVNetworkClient *hub) { return hub->audioCapture; }
MVMediaCapture *MVNetworkClientGetMediaCapture(MVNetworkClient *hub) { return hub->mediaCapture; }

// ---- AirPlay mirroring ----

void MVNetworkClientStartAirPlayMirroringConnectionV2(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                      TWString *savedPassword, bool usePairingSession) {
    if (address == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    MVOMirroringConnection *connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(hub->mirroringMutex);
        MVNCEntry *e = FindByAddress(hub, kMVNCListMirroring, address);
        if (e == nullptr) {
            e = NewEntry(hub, kMVNCListMirroring, address);
            auto *c = MVOMirroringConnectionCreate(hub->headerSettings);
            e->connection = c;
            MVOMirroringConnectionSetAddressAndPort(c, address, port);
            MVOMirroringConnectionSetUsePairingSession(c, usePairingSession);
            if (usePairingSession) {
                MVOMirroringConnectionSetAddressAndPort(c, address, port);
            }
            MVOMirroringConnectionSetSavedPassword(c, savedPassword);
            MVOMirroringConnectionSetCallbacks(c, MirrorDidConnect, MirrorDidDisconnect, MirrorWantsPassword,
                                               MirrorReady, MirrorInUse, MirrorState, MirrorConstraints, MirrorFill,
                                               e);
            if (HasGetInterfaces(hub)) {
                MVOMirroringConnectionSetGetInterfacesCallback(c, MirrorGetInterfaces);
            }
            hub->mirroringList.push_back(e);
        }
        connection = (MVOMirroringConnection *)e->connection;
    }
    EnsureTimingServer(&hub->mirroringTimingServer, kMVNetworkClientMirroringTimingPort,
                       kMVNetworkClientMirroringTimingPacketSize);
    // Alive while the lifecycle mutex is held: only its holder unlinks.
    MVOMirroringConnectionStart(connection);
}

void MVNetworkClientStartAirPlayMirroringConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                    TWString *savedPassword) {
    MVNetworkClientStartAirPlayMirroringConnectionV2(hub, address, port, savedPassword, false);
}

void MVNetworkClientStopAirPlayMirroringConnection(MVNetworkClient *hub, TWString *address) {
    MVNCEntry *removed;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        Match m;
        m.address = address;
        removed = RemoveMirroringLocked(hub, m);
    }
    DestroyEntry(removed);
}

int32_t MVNetworkClientGetAirPlayMirroringState(MVNetworkClient *hub, TWString *address) {
    auto found = MVNetworkClientLockAirPlayMirroringConnectionForAddress(hub, address);
    return found ? MVOMirroringConnectionGetState(found.get()) : 0;
}

// ---- AirPlay audio ----

void MVNetworkClientStartAirPlayAudioConnectionV2(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                  TWAudioMode audioMode, TWString *savedPassword,
                                                  bool usePairingSession, bool useAESEncryption) {
    if (address == nullptr) {
        return;
    }
    TW_LOGI(MVNC_TAG, "Connect to AirPlayAudioConnection: %s : %i", TWStringCString(address), (int)port);
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    MVOAudioConnection *connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(hub->audioMutex);
        MVNCEntry *e = FindByAddress(hub, kMVNCListAudio, address);
        if (e == nullptr) {
            e = NewEntry(hub, kMVNCListAudio, address);
            const bool session = usePairingSession && port != kMVNetworkClientClassicAudioPort;
            auto *c = MVOAudioConnectionCreate(hub->headerSettings, session);
            e->connection = c;
            MVOAudioConnectionSetAddressAndPort(c, address, port);
            MVOAudioConnectionSetAudioMode(c, audioMode);
            MVOAudioConnectionSetUseAESEncryption(c, useAESEncryption);
            MVOAudioConnectionSetSavedPassword(c, savedPassword);
            MVOAudioConnectionSetCallbacks(c, AudioDidConnect, AudioDidDisconnect, AudioWantsPassword, AudioReady,
                                           AudioInUse, AudioState, e);
            if (HasGetInterfaces(hub)) {
                MVOAudioConnectionSetGetInterfacesCallback(c, AudioGetInterfaces);
            }
            hub->audioList.push_back(e);
        }
        connection = (MVOAudioConnection *)e->connection;
    }
    UpdateEncoderModesLocked(hub);
    EnsureTimingServer(&hub->audioTimingServer, kMVNetworkClientAudioTimingPort,
                       kMVNetworkClientAudioTimingPacketSize);
    MVOAudioConnectionStart(connection);
}

void MVNetworkClientStartAirPlayAudioConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                TWAudioMode audioMode, TWString *savedPassword) {
    MVNetworkClientStartAirPlayAudioConnectionV2(hub, address, port, audioMode, savedPassword, false, false);
}

void MVNetworkClientStopAirPlayAudioConnection(MVNetworkClient *hub, TWString *address) {
    MVNCEntry *removed;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        Match m;
        m.address = address;
        removed = RemoveAudioLocked(hub, m);
    }
    DestroyEntry(removed);
}

int32_t MVNetworkClientGetAirPlayAudioState(MVNetworkClient *hub, TWString *address) {
    auto found = MVNetworkClientLockAirPlayAudioConnectionForAddress(hub, address);
    return found ? MVOAudioConnectionGetState(found.get()) : 0;
}

// ---- Cast mirroring and Cast audio ----

static MVNCEntry *NewCastEntry(MVNetworkClient *hub, TWString *address, uint16_t port, TWString *savedPassword) {
    MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
    if (c == nullptr) {
        TW_LOGE(MVNC_TAG, "Could not create a Cast mirroring connection to %s", TWStringCString(address));
        return nullptr;
    }
    MVNCEntry *e = NewEntry(hub, kMVNCListCast, address);
    e->connection = c;
    MVOCastMirroringConnectionSetAddressAndPort(c, address, port);
    MVOCastMirroringConnectionSetSavedPassword(c, savedPassword);
    MVOCastMirroringConnectionSetCallbacks(c, CastDidConnect, CastDidDisconnect, CastWantsPassword, CastReady,
                                           CastInUse, CastState, CastConstraints, CastFill, e);
    if (HasGetInterfaces(hub)) {
        MVOCastMirroringConnectionSetGetInterfacesCallback(c, CastGetInterfaces);
    }
    return e;
}

void MVNetworkClientStartGoogleCastMirroringConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                       TWString *savedPassword) {
    if (address == nullptr) {
        return;
    }
    std::vector<MVNCReport> reports;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        MVOCastMirroringConnection *toStart = nullptr;
        bool enabledOnExisting = false;
        {
            std::lock_guard<std::mutex> lock(hub->castMutex);
            MVNCEntry *e = FindByAddress(hub, kMVNCListCast, address);
            if (e == nullptr) {
                e = NewCastEntry(hub, address, port, savedPassword);
                if (e == nullptr) {
                    return;
                }
                hub->castList.push_back(e);
                // A new connection carries video only until audio is asked for.
                MVOCastMirroringConnectionSetAudioEnabled((MVOCastMirroringConnection *)e->connection, 0);
                MVOCastMirroringConnectionSetVideoEnabled((MVOCastMirroringConnection *)e->connection, 1);
                toStart = (MVOCastMirroringConnection *)e->connection;
            } else if (!CastHasVideo(e)) {
                MVOCastMirroringConnectionSetVideoEnabled((MVOCastMirroringConnection *)e->connection, 1);
                e->castNeedsParameterSets = true;
                enabledOnExisting = true;
                AddReport(reports, MVNCReport::kDidConnect, kMVConnectionTypeCastMirroring, 0, 0, address);
                AddReport(reports, MVNCReport::kMirroringState, kMVConnectionTypeCastMirroring, 0, 96, address);
            }
        }
        if (enabledOnExisting) {
            MVVideoCaptureSetKeepConstrainedRatio(hub->videoCapture, true);
            MVNCResetParameterSets(hub);
            StartVideoCaptureLocked(hub);
        }
        if (toStart != nullptr) {
            MVOCastMirroringConnectionStart(toStart);
        }
    }
    MVNCDeliverReports(hub, reports);
}

void MVNetworkClientStopGoogleCastMirroringConnection(MVNetworkClient *hub, TWString *address) {
    std::vector<MVNCReport> reports;
    MVNCEntry *removed;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        Match m;
        m.address = address;
        removed = RemoveCastVideoLocked(hub, m, false, reports);
    }
    DestroyEntry(removed);
    MVNCDeliverReports(hub, reports);
}

int32_t MVNetworkClientGetGoogleCastMirroringState(MVNetworkClient *hub, TWString *address) {
    auto found = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, address);
    return found ? MVOCastMirroringConnectionGetState(found.get()) : 0;
}

void MVNetworkClientStartGoogleCastAudioConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                   TWAudioMode, TWString *savedPassword, bool isAudioOnly) {
    if (address == nullptr) {
        return;
    }
    std::vector<MVNCReport> reports;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        MVOCastMirroringConnection *toStart = nullptr;
        bool enabledOnExisting = false;
        {
            std::lock_guard<std::mutex> lock(hub->castMutex);
            MVNCEntry *e = FindByAddress(hub, kMVNCListCast, address);
            if (e == nullptr) {
                e = NewCastEntry(hub, address, port, savedPassword);
                if (e == nullptr) {
                    return;
                }
                auto *c = (MVOCastMirroringConnection *)e->connection;
                hub->castList.push_back(e);
                MVOCastMirroringConnectionSetAudioEnabled(c, 1);
                MVOCastMirroringConnectionSetVideoEnabled(c, 0);
                MVOCastMirroringConnectionSetIsAudioOnly(c, isAudioOnly ? 1 : 0);
                toStart = c;
            } else if (CastHasAudio(e)) {
                toStart = (MVOCastMirroringConnection *)e->connection;
            } else {
                auto *c = (MVOCastMirroringConnection *)e->connection;
                MVOCastMirroringConnectionSetAudioEnabled(c, 1);
                MVOCastMirroringConnectionSetIsAudioOnly(c, isAudioOnly ? 1 : 0);
                enabledOnExisting = true;
                AddReport(reports, MVNCReport::kDidConnect, kMVConnectionTypeCastAudio, 0, 0, address);
                AddReport(reports, MVNCReport::kAudioState, kMVConnectionTypeCastAudio, 0, 96, address);
            }
        }
        if (enabledOnExisting) {
            UpdateEncoderModesLocked(hub);
            StartAudioCaptureLocked(hub);
        }
        if (toStart != nullptr) {
            MVOCastMirroringConnectionStart(toStart);
        }
    }
    MVNCDeliverReports(hub, reports);
}

void MVNetworkClientStopGoogleCastAudioConnection(MVNetworkClient *hub, TWString *address) {
    std::vector<MVNCReport> reports;
    MVNCEntry *removed;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        Match m;
        m.address = address;
        removed = RemoveCastAudioLocked(hub, m, reports);
    }
    DestroyEntry(removed);
    MVNCDeliverReports(hub, reports);
}

// ---- AirPlay media and Cast media ----

namespace {

// Starts the media connection to `address` in `list`, made by `make` (which
// sets it up, volume and mute included) and handed to the media capture by
// `handOver` when the hub has none yet. The media capture starts before the
// media mutex is taken: it may report at once.
template <typename Connection, typename Make>
void StartMediaConnection(MVNetworkClient *hub, MVNCList list, TWString *address, Make make,
                          void (*handOver)(MVNetworkClient *, Connection *), void (*start)(Connection *)) {
    if (address == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    bool exists;
    {
        std::lock_guard<std::mutex> lock(hub->mediaMutex);
        exists = FindByAddress(hub, list, address) != nullptr;
    }
    if (!exists) {
        MVMediaCaptureStart(hub->mediaCapture);
    }
    Connection *connection;
    {
        std::lock_guard<std::mutex> lock(hub->mediaMutex);
        MVNCEntry *e = FindByAddress(hub, list, address);
        if (e == nullptr) {
            e = NewEntry(hub, list, address);
            Connection *c = make(e);
            e->connection = c;
            ListOf(hub, list).push_back(e);
            handOver(hub, c);
        }
        connection = (Connection *)e->connection;
    }
    start(connection);
}

}  // namespace

void MVNetworkClientStartAirPlayMediaConnectionV2(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                  TWString *savedPassword, bool doPairSetup, bool hasPin) {
    auto make = [&](MVNCEntry *e) {
        auto *c = MVOAirPlayMediaConnectionCreate(hub->headerSettings);
        MVOAirPlayMediaConnectionSetDoPairSetup(c, doPairSetup);
        MVOAirPlayMediaConnectionSetHasPin(c, hasPin);
        MVOAirPlayMediaConnectionSetAddressAndPort(c, address, port);
        MVOAirPlayMediaConnectionSetSavedPassword(c, savedPassword);
        MVOAirPlayMediaConnectionSetLoops(c, hub->mediaLoops.load());
        MVOAirPlayMediaConnectionSetCallbacks(c, APMediaDidConnect, APMediaDidDisconnect, APMediaWantsPassword,
                                              APMediaState, APMediaMediaState, APMediaPhoto, e);
        if (HasGetInterfaces(hub)) {
            MVOAirPlayMediaConnectionSetGetInterfacesCallback(c, APMediaGetInterfaces);
        }
        MVOAirPlayMediaConnectionSetAlreadyInUseCallback(c, APMediaInUse);
        MVOAirPlayMediaConnectionSetVolumeLevel(c, hub->mediaVolumeLevel.load());
        MVOAirPlayMediaConnectionSetMuted(c, hub->mediaMuted.load());
        return c;
    };
    StartMediaConnection<MVOAirPlayMediaConnection>(hub, kMVNCListAirPlayMedia, address, make,
                                                    MVNCHandOverAirPlayMedia, MVOAirPlayMediaConnectionStart);
}

void MVNetworkClientStartAirPlayMediaConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                TWString *savedPassword) {
    MVNetworkClientStartAirPlayMediaConnectionV2(hub, address, port, savedPassword, false, false);
}

void MVNetworkClientStopAirPlayMediaConnection(MVNetworkClient *hub, TWString *address) {
    MVNCEntry *removed[2] = {nullptr, nullptr};
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        Match m;
        m.address = address;
        removed[0] = RemoveMediaLocked(hub, kMVNCListAirPlayMedia, m);
        if (removed[0] == nullptr) {
            TW_LOGW(MVNC_TAG, "Couldn't Find AirPlay media connection to stop.");
        } else {
            removed[1] = RemoveMediaLocked(hub, kMVNCListAirPlayMedia, m);
        }
    }
    DestroyEntry(removed[0]);
    DestroyEntry(removed[1]);
}

int32_t MVNetworkClientGetAirPlayMediaState(MVNetworkClient *hub, TWString *address) {
    auto found = MVNetworkClientLockAirPlayMediaConnectionForAddress(hub, address);
    return found ? (int32_t)MVOAirPlayMediaConnectionGetState(found.get()) : 0;
}

void MVNetworkClientStartGoogleCastMediaConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                   TWString *savedPassword) {
    auto make = [&](MVNCEntry *e) {
        auto *c = MVOCastMediaConnectionCreate();
        MVOCastMediaConnectionSetAddressAndPort(c, address, port);
        MVOCastMediaConnectionSetSavedPassword(c, savedPassword);
        MVOCastMediaConnectionSetLoops(c, hub->mediaLoops.load() ? 1 : 0);
        MVOCastMediaConnectionSetSubtitleSettings(c, MVMediaCaptureGetSubtitleMode(hub->mediaCapture),
                                                  MVMediaCaptureGetSubtitleLanguage(hub->mediaCapture));
        MVOCastMediaConnectionSetCallbacks(c, CMediaDidConnect, CMediaDidDisconnect, CMediaWantsPassword,
                                           CMediaState, CMediaMediaState, CMediaPhoto, e);
        if (HasGetInterfaces(hub)) {
            MVOCastMediaConnectionSetGetInterfaces(c, CMediaGetInterfaces);
        }
        MVOCastMediaConnectionSetVolumeLevel(c, hub->mediaVolumeLevel.load());
        MVOCastMediaConnectionSetMuted(c, hub->mediaMuted.load() ? 1 : 0);
        return c;
    };
    StartMediaConnection<MVOCastMediaConnection>(hub, kMVNCListCastMedia, address, make, MVNCHandOverCastMedia,
                                                 MVOCastMediaConnectionStart);
}

void MVNetworkClientStopGoogleCastMediaConnection(MVNetworkClient *hub, TWString *address) {
    MVNCEntry *removed;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        Match m;
        m.address = address;
        removed = RemoveMediaLocked(hub, kMVNCListCastMedia, m);
    }
    DestroyEntry(removed);
}

int32_t MVNetworkClientGetGoogleCastMediaState(MVNetworkClient *hub, TWString *address) {
    auto found = MVNetworkClientLockGoogleCastMediaConnectionForAddress(hub, address);
    return found ? (int32_t)MVOCastMediaConnectionGetState(found.get()) : 0;
}

// ---- Local audio outputs ----

namespace {

// After a step of a local output's start: whether the output this start made
// is still there. Not when it was stopped meanwhile (nothing to say), nor
// when the capture ended it (reported failed here, as one that goes away
// is; `connected`: after it was said to be connected). One that stays is
// marked reported when `connected`.
bool LocalOutputStays(MVNetworkClient *hub, int64_t deviceId, uint64_t serial, TWString *address,
                      bool connected)
{
    {
        std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
        auto found = hub->localOutputs.find(deviceId);
        if (found == hub->localOutputs.end() || found->second.serial != serial) {
            return false;
        }
        if (!found->second.ended) {
            found->second.reported = found->second.reported || connected;
            return true;
        }
        TWStringRelease(found->second.address);
        hub->localOutputs.erase(found);
    }
    if (connected) {
        TW_LOGW(MVNC_TAG, "A local audio output went away as it started");
    } else {
        TW_LOGW(MVNC_TAG, "A local audio output is not there: it ends");
    }
    std::vector<MVNCReport> reports;
    // Any non-zero reason: a failure, as for one that went away.
    AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeLocalAudio, 1, 0, address);
    MVNCDeliverReports(hub, reports);
    return false;
}

}  // namespace

// A local output plays the captured audio through a sound output of this
// machine: it is added to the capture, reported connected, and the capture
// runs for it. One the capture ends at once (the sound server does not list
// its output) is reported failed instead, and never connected; one whose
// output goes and does not come back in time ends later
// (HandleLocalOutputEnded). A capture that cannot record ends it as it ends
// every receiver of that audio.
void MVNetworkClientStartLocalAudioConnection(MVNetworkClient *hub, TWString *address, int64_t deviceId) {
    if (hub->audioCapture == nullptr) {
        TW_LOGW(MVNC_TAG, "A local audio output without an audio capture: it ends");
        std::vector<MVNCReport> reports;
        AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeLocalAudio, 1, 0, address);
        MVNCDeliverReports(hub, reports);
        return;
    }
    uint64_t serial = 0;
    bool playing = false, starting = false;
    {
        std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
        auto inserted = hub->localOutputs.emplace(deviceId, MVNCLocalOutput());
        MVNCLocalOutput &output = inserted.first->second;
        if (inserted.second) {
            output.address = TWStringRetain(address);
            output.serial = serial = hub->nextLocalOutputSerial++;
        } else if (output.reported) {
            // It plays already: said again, for this address.
            TWString *previous = output.address;
            output.address = TWStringRetain(address);
            TWStringRelease(previous);
            playing = true;
        } else {
            starting = true; // another start reports it
        }
    }
    if (starting) {
        return;
    }
    if (playing) {
        std::vector<MVNCReport> reports;
        AddReport(reports, MVNCReport::kDidConnect, kMVConnectionTypeLocalAudio, 0, 0, address);
        AddReport(reports, MVNCReport::kAudioState, kMVConnectionTypeLocalAudio, 0, 96, address);
        MVNCDeliverReports(hub, reports);
        return;
    }
    MVAudioCaptureAddOutputDevice(hub->audioCapture, deviceId);
    if (!LocalOutputStays(hub, deviceId, serial, address, false)) {
        return;
    }
    std::vector<MVNCReport> reports;
    AddReport(reports, MVNCReport::kDidConnect, kMVConnectionTypeLocalAudio, 0, 0, address);
    AddReport(reports, MVNCReport::kAudioState, kMVConnectionTypeLocalAudio, 0, 96, address);
    MVNCDeliverReports(hub, reports);
    // It counts as reported only now: an end the capture reports before
    // this is this start's to report, so that nobody hears of the output's
    // end before it was said to be connected.
    if (!LocalOutputStays(hub, deviceId, serial, address, true)) {
        return;
    }
    // Reported first: a capture that cannot record reports its receivers
    // ended, which must come after they were connected.
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    if (LocalOutputsLeft(hub)) {
        StartAudioCaptureLocked(hub);
    }
}

void MVNetworkClientStopLocaLAudioConnection(MVNetworkClient *hub, TWString *, int64_t deviceId) {
    TWString *address = nullptr;
    {
        std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
        auto found = hub->localOutputs.find(deviceId);
        if (found != hub->localOutputs.end()) {
            address = found->second.address;
            hub->localOutputs.erase(found);
        }
    }
    TWStringRelease(address);
    if (hub->audioCapture != nullptr) {
        MVAudioCaptureRemoveOutputDevice(hub->audioCapture, deviceId);
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        StopAudioIfLastLocked(hub, false);
    }
}

TWString *MVNetworkClientCopyAudioCaptureFailure(MVNetworkClient *hub)
{
    std::lock_guard<std::mutex> lock(hub->settingsMutex);
    if (hub->audioCaptureFailure.empty()) {
        return nullptr;
    }
    return TWStringWithCString(hub->audioCaptureFailure.c_str(), uint32_t(hub->audioCaptureFailure.size()));
}

// ---- The maker's receiver protocol: nothing fills these ----

void MVNetworkClientStartTSPMirroringConnection(MVNetworkClient *, TWString *, uint16_t) {}
void MVNetworkClientStartTSPAudioConnection(MVNetworkClient *, TWString *, uint16_t) {}
void MVNetworkClientStopTSPMirroringConnection(MVNetworkClient *, TWString *) {}
void MVNetworkClientStopTSPAudioConnection(MVNetworkClient *, TWString *) {}
void MVNetworkClientSendStatsCaptureReport(MVNetworkClient *) {}
void MVNetworkClientSendFailure(MVNetworkClient *, MVConnectionType, TWString *, int32_t) {}
void MVNetworkClientSendAudioInfo(MVNetworkClient *) {}
void MVNetworkClientSendAudioData(MVNetworkClient *) {}
void MVNetworkClientSendVideoInfo(MVNetworkClient *) {}
void MVNetworkClientSendVideoData(MVNetworkClient *) {}
void MVNetworkClientSendStopStreaming(MVNetworkClient *) {}

void ReconnectTSPTimerCallback(TWTimer *timer, void *context) {
    auto *record = static_cast<MVNetworkClientReconnectRecord *>(context);
    if (record == nullptr) {
        return;
    }
    TWStringRelease(record->address);
    if (record->object != nullptr) {
        TWObjectRelease(record->object);
    }
    TWTimer *own = record->timer != nullptr ? record->timer : timer;
    free(record);
    TWTimerDestroy(own);
}

// ---- The own receiver ----

void MVNetworkClientStartMirroringV2(MVNetworkClient *hub, bool usePairingSession) {
    OwnReceiver own;
    CopyOwnReceiver(hub, &own);
    if (own.address == nullptr) {
        return;
    }
    MVNetworkClientStopAirPlayMirroringConnection(hub, own.address);
    MVNetworkClientStartAirPlayMirroringConnectionV2(hub, own.address, own.mirroringPort, own.password,
                                                     usePairingSession);
}

void MVNetworkClientStartMirroring(MVNetworkClient *hub) { MVNetworkClientStartMirroringV2(hub, false); }

void MVNetworkClientStartAudio(MVNetworkClient *hub) {
    OwnReceiver own;
    CopyOwnReceiver(hub, &own);
    if (own.address != nullptr) {
        MVNetworkClientStartAirPlayAudioConnectionV2(hub, own.address, own.audioPort, TWAudioModeAAC_ELD,
                                                     own.password, false, false);
    }
}

void MVNetworkClientStopMirroring(MVNetworkClient *hub) {
    OwnReceiver own;
    CopyOwnReceiver(hub, &own);
    if (own.address != nullptr) {
        MVNetworkClientStopAirPlayMirroringConnection(hub, own.address);
    }
}

void MVNetworkClientStopAudio(MVNetworkClient *hub) {
    OwnReceiver own;
    CopyOwnReceiver(hub, &own);
    if (own.address != nullptr) {
        MVNetworkClientStopAirPlayAudioConnection(hub, own.address);
    }
}

void MVNetworkClientDisconnect(MVNetworkClient *hub) {
    MVNetworkClientStopMirroring(hub);
    MVNetworkClientStopAudio(hub);
}

int32_t MVNetworkClientGetMirroringState(MVNetworkClient *hub) {
    OwnReceiver own;
    CopyOwnReceiver(hub, &own);
    return own.address != nullptr ? MVNetworkClientGetAirPlayMirroringState(hub, own.address) : 0;
}

int32_t MVNetworkClientGetAudioState(MVNetworkClient *hub) {
    OwnReceiver own;
    CopyOwnReceiver(hub, &own);
    return own.address != nullptr ? MVNetworkClientGetAirPlayAudioState(hub, own.address) : 0;
}

// ---- Lookups ----

MVNetworkClientLockedConnection<MVOMirroringConnection> MVNetworkClientLockAirPlayMirroringConnectionForAddress(
    MVNetworkClient *hub, TWString *address) {
    return LockFirst<MVOMirroringConnection>(hub, kMVNCListMirroring, address);
}
MVNetworkClientLockedConnection<MVOAudioConnection> MVNetworkClientLockAirPlayAudioConnectionForAddress(
    MVNetworkClient *hub, TWString *address) {
    return LockFirst<MVOAudioConnection>(hub, kMVNCListAudio, address);
}
MVNetworkClientLockedConnection<MVOAirPlayMediaConnection> MVNetworkClientLockAirPlayMediaConnectionForAddress(
    MVNetworkClient *hub, TWString *address) {
    return LockFirst<MVOAirPlayMediaConnection>(hub, kMVNCListAirPlayMedia, address);
}
MVNetworkClientLockedConnection<MVOCastMirroringConnection>
MVNetworkClientLockGoogleCastMirroringConnectionForAddress(MVNetworkClient *hub, TWString *address) {
    return LockFirst<MVOCastMirroringConnection>(hub, kMVNCListCast, address);
}
MVNetworkClientLockedConnection<MVOCastMediaConnection> MVNetworkClientLockGoogleCastMediaConnectionForAddress(
    MVNetworkClient *hub, TWString *address) {
    return LockFirst<MVOCastMediaConnection>(hub, kMVNCListCastMedia, address);
}

MVOMirroringConnection *MVNetworkClientGetAirPlayMirroringConnectionForAddress(MVNetworkClient *hub,
                                                                               TWString *address) {
    return MVNetworkClientLockAirPlayMirroringConnectionForAddress(hub, address).get();
}
MVOAudioConnection *MVNetworkClientGetAirPlayAudioConnectionForAddress(MVNetworkClient *hub, TWString *address) {
    return MVNetworkClientLockAirPlayAudioConnectionForAddress(hub, address).get();
}
MVOAirPlayMediaConnection *MVNetworkClientGetAirPlayMediaConnectionForAddress(MVNetworkClient *hub,
                                                                              TWString *address) {
    return MVNetworkClientLockAirPlayMediaConnectionForAddress(hub, address).get();
}
MVOCastMirroringConnection *MVNetworkClientGetGoogleCastMirroringConnectionForAddress(MVNetworkClient *hub,
                                                                                      TWString *address) {
    return MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, address).get();
}
MVOCastMediaConnection *MVNetworkClientGetGoogleCastMediaConnectionForAddress(MVNetworkClient *hub,
                                                                              TWString *address) {
    return MVNetworkClientLockGoogleCastMediaConnectionForAddress(hub, address).get();
}

// ---- Other operations ----

bool MVNetworkClientSetPasswordForServerAddress(MVNetworkClient *hub, TWString *password, TWString *address) {
    bool took = false;
    if (auto c = MVNetworkClientLockAirPlayAudioConnectionForAddress(hub, address)) {
        MVOAudioConnectionSetSavedPassword(c.get(), password);
        took = true;
    }
    if (auto c = MVNetworkClientLockAirPlayMirroringConnectionForAddress(hub, address)) {
        MVOMirroringConnectionSetSavedPassword(c.get(), password);
        took = true;
    }
    if (auto c = MVNetworkClientLockAirPlayMediaConnectionForAddress(hub, address)) {
        MVOAirPlayMediaConnectionSetSavedPassword(c.get(), password);
        took = true;
    }
    if (auto c = MVNetworkClientLockGoogleCastMediaConnectionForAddress(hub, address)) {
        MVOCastMediaConnectionSetSavedPassword(c.get(), password);
        took = true;
    }
    if (auto c = MVNetworkClientLockGoogleCastMirroringConnectionForAddress(hub, address)) {
        MVOCastMirroringConnectionSetSavedPassword(c.get(), password);
        took = true;
    }
    return took;
}

void MVNetworkClientDisconnectAllAirPlayConnections(MVNetworkClient *hub) {
    MVNetworkClientDisconnectAllAirPlayConnectionsAlertingUI(hub, false);
}

void MVNetworkClientDisconnectAllAirPlayConnectionsAlertingUI(MVNetworkClient *hub, bool alertUI) {
    std::vector<MVNCEntry *> removed;
    std::vector<MVNCReport> reports;
    {
        std::lock_guard<std::mutex> life(hub->lifecycleMutex);
        if (!hub->remoteConnected.load()) {
            StopVideoCaptureLocked(hub);
        }
        // Local outputs end with the capture, silently as the rest.
        std::map<int64_t, MVNCLocalOutput> outputs;
        {
            std::lock_guard<std::mutex> lock(hub->localOutputsMutex);
            outputs.swap(hub->localOutputs);
        }
        for (auto &output : outputs) {
            if (hub->audioCapture != nullptr) {
                MVAudioCaptureRemoveOutputDevice(hub->audioCapture, output.first);
            }
            TWStringRelease(output.second.address);
        }
        if (hub->audioCapture != nullptr) {
            MVAudioCaptureStop(hub->audioCapture);
        }
        MVMediaCaptureStop(hub->mediaCapture);
        {
            std::lock_guard<std::mutex> lock(hub->mediaMutex);
            for (MVNCEntry *e : hub->airPlayMediaList) {
                MVOAirPlayMediaConnectionStopPlaying((MVOAirPlayMediaConnection *)e->connection);
            }
            for (MVNCEntry *e : hub->castMediaList) {
                MVOCastMediaConnectionStopPlaying((MVOCastMediaConnection *)e->connection);
            }
        }
        if (hub->keepAliveTimer != nullptr) {
            TWTimerDestroy(hub->keepAliveTimer);
            hub->keepAliveTimer = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(hub->mirroringMutex);
            for (MVNCEntry *e : hub->mirroringList) {
                if (alertUI) {
                    AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeAirPlayMirroring, 0, 0,
                              e->address);
                }
                removed.push_back(e);
            }
            hub->mirroringList.clear();
        }
        {
            std::lock_guard<std::mutex> lock(hub->castMutex);
            for (MVNCEntry *e : hub->castList) {
                if (alertUI && CastHasVideo(e)) {
                    AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeCastMirroring, 0, 0, e->address);
                }
                if (alertUI && CastHasAudio(e)) {
                    AddReport(reports, MVNCReport::kDidDisconnect, kMVConnectionTypeCastAudio, 0, 0, e->address);
                }
                removed.push_back(e);
            }
            hub->castList.clear();
        }
        {
            std::lock_guard<std::mutex> lock(hub->audioMutex);
            removed.insert(removed.end(), hub->audioList.begin(), hub->audioList.end());
            hub->audioList.clear();
        }
        {
            std::lock_guard<std::mutex> lock(hub->mediaMutex);
            removed.insert(removed.end(), hub->airPlayMediaList.begin(), hub->airPlayMediaList.end());
            removed.insert(removed.end(), hub->castMediaList.begin(), hub->castMediaList.end());
            hub->airPlayMediaList.clear();
            hub->castMediaList.clear();
        }
        {
            std::lock_guard<std::mutex> lock(hub->reservedMutex);
            hub->reservedList.clear();
        }
        StopTimingServer(&hub->audioTimingServer);
        StopTimingServer(&hub->mirroringTimingServer);
        UpdateEncoderModesLocked(hub);
    }
    for (MVNCEntry *e : removed) {
        DestroyEntry(e);
    }
    MVNCDeliverReports(hub, reports);
}

TWAudioMode MVNetworkClientGetRequiredAudioModes(MVNetworkClient *hub) {
    TWAudioMode modes = 0;
    {
        std::lock_guard<std::mutex> lock(hub->audioMutex);
        for (MVNCEntry *e : hub->audioList) {
            modes |= MVOAudioConnectionGetAudioMode((MVOAudioConnection *)e->connection);
        }
    }
    bool opus;
    {
        std::lock_guard<std::mutex> lock(hub->castMutex);
        opus = !hub->castList.empty();
    }
    if (!opus) {
        std::lock_guard<std::mutex> lock(hub->reservedMutex);
        opus = !hub->reservedList.empty();
    }
    if (opus) {
        modes |= TWAudioModeOpus;
    }
    return modes;
}

void MVNetworkClientSetAirPlayAudioMode(MVNetworkClient *hub, TWAudioMode mode) {
    if (hub->audioCapture != nullptr && MVAudioCaptureGetAudioMode(hub->audioCapture) != mode) {
        MVAudioCaptureSetAudioMode(hub->audioCapture, mode);
    }
}

bool MVNetworkClientIsPlaying(MVNetworkClient *hub) {
    return (hub->audioCapture != nullptr && MVAudioCaptureIsPlaying(hub->audioCapture)) ||
           MVVideoCaptureIsPlaying(hub->videoCapture);
}

void MVNetworkClientStartKeepAlive(MVNetworkClient *hub) {
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    StartKeepAliveLocked(hub);
}

void MVNetworkClientStopKeepAlive(MVNetworkClient *hub) {
    std::lock_guard<std::mutex> life(hub->lifecycleMutex);
    StopKeepAliveLocked(hub);
}
