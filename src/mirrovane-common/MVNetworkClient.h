// MVNetworkClient: the output hub, the engine's one owner of capture and of
// every output connection. Its client names a receiver by its address text;
// the hub finds or creates the connection of the wanted kind to it, starts and
// stops it, starts and stops the video, audio and media capture as
// connections come and go, runs the timing servers (UDP 7010, 48-byte
// requests, while mirroring runs; UDP 51965, 32-byte requests, while audio
// runs) and the 2.5-s keep-alive, hands every encoded frame to the
// connections that take it and relays every connection event upward through
// one callback set, tagged with an MVConnectionType.
//
// Threads and locks:
//   - Every connection event (connect, disconnect, password, state, ready
//     for frames, display constraints, buffer fill, media state) is taken off
//     the connection's thread and handled on the hub's own thread ("MV Hub
//     Events"), in arrival order. Upward reports of connection events come
//     from that thread; reports of the hub's own operations (end-all, the
//     immediate Cast audio and local audio reports) come from the caller's
//     thread once the operation is done. No report is made while the hub
//     holds any of its mutexes, so the owner may start and stop connections
//     from inside every callback.
//   - One lifecycle mutex orders starts, stops, end-all and the event
//     handlers: the decision that the last connection of a kind is gone, and
//     the stop of capture, timing server and keep-alive that follows, are made
//     in one step. Connections are unlinked from their list under its mutex
//     and destroyed after every hub mutex is released.
//   - The video fan-out runs on the encoder's output thread, the audio
//     fan-out on the audio capture's thread.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "audio-tools/TWAudioFormat.h"
#include "capture/MVAudioCapture.h"
#include "capture/MVAudioCaptureMethod.h"
#include "capture/MVCaptureMethod.h"
#include "capture/MVVideoCapture.h"
#include "googlecast/MVOCastMediaConnection.h"
#include "googlecast/MVOCastMirroringConnection.h"
#include "high-level-airplay-units/MVOAirPlayMediaConnection.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "high-level-airplay-units/MVOMirroringConnection.h"
#include "media-streaming/MVMediaCapture.h"
#include "media-streaming/MVMediaPlaylist.h"
#include "twfoundation/TWObject.h"
#include "twfoundation/timer/TWTimer.h"

typedef struct MVNetworkClient MVNetworkClient;

// The kind of connection named in every upward callback.
typedef int32_t MVConnectionType;
enum : int32_t {
    kMVConnectionTypeAirPlayAudio = 0,
    kMVConnectionTypeAirPlayMirroring = 1,
    kMVConnectionTypeAirPlayMedia = 2,
    kMVConnectionTypeCastMedia = 3,
    kMVConnectionTypeCastMirroring = 4,
    kMVConnectionTypeCastAudio = 5,
    kMVConnectionTypeLocalAudio = 6,
};

// The timing servers the hub runs.
enum : int {
    kMVNetworkClientMirroringTimingPort = 7010,
    kMVNetworkClientMirroringTimingPacketSize = 48,
    kMVNetworkClientAudioTimingPort = 51965,
    kMVNetworkClientAudioTimingPacketSize = 32,
};
// Receivers on this port always get the classic AirPlay audio path.
enum : uint16_t { kMVNetworkClientClassicAudioPort = 47000 };
// The did-disconnect fail type of an audio receiver (AirPlay audio, Cast
// audio, local output) the hub ended because the system's audio could not
// be recorded; MVNetworkClientCopyAudioCaptureFailure says why. A Cast
// receiver that mirrors too keeps its picture: only its audio side ends.
enum : int32_t { kMVNetworkClientFailAudioCapture = 100 };

// Upward callbacks: the hub first, the context last.
typedef void (*MVNetworkClientDidConnectCallback)(MVNetworkClient *hub, MVConnectionType type, TWString *address,
                                                  void *context);
typedef void (*MVNetworkClientDidDisconnectCallback)(MVNetworkClient *hub, int32_t failType, MVConnectionType type,
                                                     TWString *address, void *context);
typedef void (*MVNetworkClientWantsPasswordCallback)(MVNetworkClient *hub, uint8_t flag, MVConnectionType type,
                                                     TWString *address, void *context);
typedef void (*MVNetworkClientAlreadyInUseCallback)(MVNetworkClient *hub, MVConnectionType type, TWString *address,
                                                    void *context);
typedef void (*MVNetworkClientStateDidChangeCallback)(MVNetworkClient *hub, int32_t oldState, int32_t newState,
                                                      TWString *address, void *context);
// address is NULL for playlist events.
typedef void (*MVNetworkClientMediaStatusUpdateCallback)(MVNetworkClient *hub, TWString *address,
                                                         uint32_t mediaState, double rate, double duration,
                                                         double position, void *context);
typedef void (*MVNetworkClientHasStatsCallback)(MVNetworkClient *hub, TWString *text, void *context);
typedef void (*MVNetworkClientLostContentCallback)(MVNetworkClient *hub, const char *text, void *context);
typedef void (*MVNetworkClientVolumeChangedCallback)(MVNetworkClient *hub, double volume, void *context);
typedef void (*MVNetworkClientEventCallback)(MVNetworkClient *hub, void *context);
// The answer is handed to connections that ask for the interfaces to use.
typedef TWObject *(*MVNetworkClientGetInterfacesCallback)(MVNetworkClient *hub, void *context);
typedef void (*MVNetworkClientSendFailureCallback)(MVNetworkClient *hub, MVConnectionType type, TWString *address,
                                                   int32_t failureType, void *context);
typedef void (*MVNetworkClientAudioFrameCallback)(MVAudioCapture *capture, const void *data, uint32_t length,
                                                  struct timeval time, uint64_t elapsedMilliseconds, TWAudioMode mode,
                                                  void *context);

// ---- Creation and configuration ----
// mode is kept only. The capture methods are borrowed and must outlive the
// hub; audioCaptureMethod may be NULL (no audio capture). availableEncoders
// is the H.264 encoder type mask the video capture may open.
MVNetworkClient *MVNetworkClientCreate(int32_t mode, MVCaptureMethod *videoCaptureMethod, int32_t availableEncoders,
                                       MVAudioCaptureMethod *audioCaptureMethod,
                                       MVOHTTPHeaderSettings *headerSettings);
// Ends every connection silently, then the captures and the hub's thread.
void MVNetworkClientDestroy(MVNetworkClient *hub);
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
                                 void *context);
// The single slots (called with the context of MVNetworkClientSetCallbacks).
void MVNetworkClientSetMediaReadyToPlayCallback(MVNetworkClient *hub, MVNetworkClientEventCallback callback);
// Called first for every encoded frame, on the encoder's thread, with the
// frame as delivered (4-byte length-prefixed NAL units); it must copy what it
// keeps and return quickly.
void MVNetworkClientSetEncodedVideoFrameCallback(MVNetworkClient *hub, MVVideoCaptureEncodedFrameCallback callback);
void MVNetworkClientSetEncoderReconfiguredCallback(MVNetworkClient *hub, MVVideoCaptureEventCallback callback);
void MVNetworkClientSetAudioFrameCallback(MVNetworkClient *hub, MVNetworkClientAudioFrameCallback callback);
void MVNetworkClientSetHadFirstFrameCallback(MVNetworkClient *hub, MVNetworkClientEventCallback callback);
void MVNetworkClientSetGetInterfacesCallback(MVNetworkClient *hub, MVNetworkClientGetInterfacesCallback callback);
void MVNetworkClientSetSendFailureCallback(MVNetworkClient *hub, MVNetworkClientSendFailureCallback callback);

void MVNetworkClientSetServerAddress(MVNetworkClient *hub, TWString *address, uint16_t mirroringPort,
                                     uint16_t audioPort);
void MVNetworkClientSetSavedPassword(MVNetworkClient *hub, TWString *password);
void MVNetworkClientSetWebSocketAddress(MVNetworkClient *hub, TWString *address);
void MVNetworkClientSetSendFailureToleranceThreshold(MVNetworkClient *hub, int32_t threshold);
void MVNetworkClientSetAvailableH264Encoders(MVNetworkClient *hub, int32_t mask);
void MVNetworkClientSetDisableCaptureThreads(MVNetworkClient *hub, bool disable);
// While a phone remote is connected, the last mirroring stop keeps capture.
void MVNetworkClientSetRemoteConnected(MVNetworkClient *hub, bool connected);
MVVideoCapture *MVNetworkClientGetVideoCapture(MVNetworkClient *hub);
MVAudioCapture *MVNetworkClientGetAudioCapture(MVNetworkClient *hub);
MVMediaCapture *MVNetworkClientGetMediaCapture(MVNetworkClient *hub);

// ---- Connections by receiver address ----
void MVNetworkClientStartAirPlayMirroringConnectionV2(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                      TWString *savedPassword, bool usePairingSession);
void MVNetworkClientStartAirPlayMirroringConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                    TWString *savedPassword);
void MVNetworkClientStopAirPlayMirroringConnection(MVNetworkClient *hub, TWString *address);
int32_t MVNetworkClientGetAirPlayMirroringState(MVNetworkClient *hub, TWString *address);

void MVNetworkClientStartAirPlayAudioConnectionV2(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                  TWAudioMode audioMode, TWString *savedPassword,
                                                  bool usePairingSession, bool useAESEncryption);
void MVNetworkClientStartAirPlayAudioConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                TWAudioMode audioMode, TWString *savedPassword);
void MVNetworkClientStopAirPlayAudioConnection(MVNetworkClient *hub, TWString *address);
int32_t MVNetworkClientGetAirPlayAudioState(MVNetworkClient *hub, TWString *address);

void MVNetworkClientStartAirPlayMediaConnectionV2(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                  TWString *savedPassword, bool doPairSetup, bool hasPin);
void MVNetworkClientStartAirPlayMediaConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                TWString *savedPassword);
void MVNetworkClientStopAirPlayMediaConnection(MVNetworkClient *hub, TWString *address);
int32_t MVNetworkClientGetAirPlayMediaState(MVNetworkClient *hub, TWString *address);

void MVNetworkClientStartGoogleCastMirroringConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                       TWString *savedPassword);
void MVNetworkClientStopGoogleCastMirroringConnection(MVNetworkClient *hub, TWString *address);
int32_t MVNetworkClientGetGoogleCastMirroringState(MVNetworkClient *hub, TWString *address);
// audioMode is not used.
void MVNetworkClientStartGoogleCastAudioConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                   TWAudioMode audioMode, TWString *savedPassword, bool isAudioOnly);
void MVNetworkClientStopGoogleCastAudioConnection(MVNetworkClient *hub, TWString *address);

void MVNetworkClientStartGoogleCastMediaConnection(MVNetworkClient *hub, TWString *address, uint16_t port,
                                                   TWString *savedPassword);
void MVNetworkClientStopGoogleCastMediaConnection(MVNetworkClient *hub, TWString *address);
int32_t MVNetworkClientGetGoogleCastMediaState(MVNetworkClient *hub, TWString *address);

// A local output plays the captured audio, and the audio capture runs while
// one does. It is reported connected, or, when the capture ends it at once
// (the sound server does not list its output), failed without having
// connected.
void MVNetworkClientStartLocalAudioConnection(MVNetworkClient *hub, TWString *address, int64_t deviceId);
void MVNetworkClientStopLocaLAudioConnection(MVNetworkClient *hub, TWString *address, int64_t deviceId);
// Why the audio capture last could not record, in a few words (a new
// string), NULL when it never failed.
TWString *MVNetworkClientCopyAudioCaptureFailure(MVNetworkClient *hub);

// The maker's own receiver protocol and the reports to it: nothing to do.
void MVNetworkClientStartTSPMirroringConnection(MVNetworkClient *hub, TWString *address, uint16_t port);
void MVNetworkClientStartTSPAudioConnection(MVNetworkClient *hub, TWString *address, uint16_t port);
void MVNetworkClientStopTSPMirroringConnection(MVNetworkClient *hub, TWString *address);
void MVNetworkClientStopTSPAudioConnection(MVNetworkClient *hub, TWString *address);
void MVNetworkClientSendStatsCaptureReport(MVNetworkClient *hub);
void MVNetworkClientSendFailure(MVNetworkClient *hub, MVConnectionType type, TWString *address,
                                int32_t failureType);
void MVNetworkClientSendAudioInfo(MVNetworkClient *hub);
void MVNetworkClientSendAudioData(MVNetworkClient *hub);
void MVNetworkClientSendVideoInfo(MVNetworkClient *hub);
void MVNetworkClientSendVideoData(MVNetworkClient *hub);
void MVNetworkClientSendStopStreaming(MVNetworkClient *hub);

// The reconnect timer of the maker's receiver protocol: the callback releases
// the record's two objects (the address first), frees the record and destroys
// its timer. Nothing schedules it.
typedef struct MVNetworkClientReconnectRecord {
    TWString *address;
    TWObject *object;
    TWTimer *timer;
} MVNetworkClientReconnectRecord;
void ReconnectTSPTimerCallback(TWTimer *timer, void *record);

// The own receiver (MVNetworkClientSetServerAddress); nothing without one.
void MVNetworkClientStartMirroring(MVNetworkClient *hub);
void MVNetworkClientStartMirroringV2(MVNetworkClient *hub, bool usePairingSession);
void MVNetworkClientStartAudio(MVNetworkClient *hub);
void MVNetworkClientStopMirroring(MVNetworkClient *hub);
void MVNetworkClientStopAudio(MVNetworkClient *hub);
void MVNetworkClientDisconnect(MVNetworkClient *hub);
int32_t MVNetworkClientGetMirroringState(MVNetworkClient *hub);
int32_t MVNetworkClientGetAudioState(MVNetworkClient *hub);

// ---- Lookups ----
// The first connection of the kind whose address (for the AirPlay kinds also
// the resolved address) equals the address; NULL for none or a NULL address.
// The answer names the connection only while the list's mutex is held: a
// caller that uses it takes the scoped form below, which holds that mutex
// for its own lifetime (it must not start, stop or end connections while it
// lives).
MVOMirroringConnection *MVNetworkClientGetAirPlayMirroringConnectionForAddress(MVNetworkClient *hub,
                                                                               TWString *address);
MVOAudioConnection *MVNetworkClientGetAirPlayAudioConnectionForAddress(MVNetworkClient *hub, TWString *address);
MVOAirPlayMediaConnection *MVNetworkClientGetAirPlayMediaConnectionForAddress(MVNetworkClient *hub,
                                                                              TWString *address);
MVOCastMirroringConnection *MVNetworkClientGetGoogleCastMirroringConnectionForAddress(MVNetworkClient *hub,
                                                                                      TWString *address);
MVOCastMediaConnection *MVNetworkClientGetGoogleCastMediaConnectionForAddress(MVNetworkClient *hub,
                                                                              TWString *address);

// A connection found by address with its list's mutex held until the guard
// goes; get() is NULL when there is none.
template <typename T>
class MVNetworkClientLockedConnection {
public:
    MVNetworkClientLockedConnection(std::unique_lock<std::mutex> lock, T *connection)
        : lock_(std::move(lock)), connection_(connection) {}
    MVNetworkClientLockedConnection(MVNetworkClientLockedConnection &&) = default;
    MVNetworkClientLockedConnection &operator=(MVNetworkClientLockedConnection &&) = default;
    T *get() const { return connection_; }
    explicit operator bool() const { return connection_ != nullptr; }

private:
    std::unique_lock<std::mutex> lock_;
    T *connection_;
};
MVNetworkClientLockedConnection<MVOMirroringConnection> MVNetworkClientLockAirPlayMirroringConnectionForAddress(
    MVNetworkClient *hub, TWString *address);
MVNetworkClientLockedConnection<MVOAudioConnection> MVNetworkClientLockAirPlayAudioConnectionForAddress(
    MVNetworkClient *hub, TWString *address);
MVNetworkClientLockedConnection<MVOAirPlayMediaConnection> MVNetworkClientLockAirPlayMediaConnectionForAddress(
    MVNetworkClient *hub, TWString *address);
MVNetworkClientLockedConnection<MVOCastMirroringConnection>
MVNetworkClientLockGoogleCastMirroringConnectionForAddress(MVNetworkClient *hub, TWString *address);
MVNetworkClientLockedConnection<MVOCastMediaConnection> MVNetworkClientLockGoogleCastMediaConnectionForAddress(
    MVNetworkClient *hub, TWString *address);

// ---- Other operations ----
// Hands the password to every connection to the address; true when one took it.
bool MVNetworkClientSetPasswordForServerAddress(MVNetworkClient *hub, TWString *password, TWString *address);
void MVNetworkClientDisconnectAllAirPlayConnections(MVNetworkClient *hub);
// Ends every connection of every kind; with alertUI, didDisconnect(0, 1) for
// each AirPlay mirroring connection and (0, 4) / (0, 5) for each Cast
// mirroring connection, once all are gone.
void MVNetworkClientDisconnectAllAirPlayConnectionsAlertingUI(MVNetworkClient *hub, bool alertUI);
TWAudioMode MVNetworkClientGetRequiredAudioModes(MVNetworkClient *hub);
void MVNetworkClientSetAirPlayAudioMode(MVNetworkClient *hub, TWAudioMode mode);
bool MVNetworkClientIsPlaying(MVNetworkClient *hub);
void MVNetworkClientStartKeepAlive(MVNetworkClient *hub);
void MVNetworkClientStopKeepAlive(MVNetworkClient *hub);

// ---- Display and capture settings ----
mv_size MVNetworkClientDetermineDisplayConstraints(MVNetworkClient *hub);
void MVNetworkClientUpdateVideoOutputBufferFill(MVNetworkClient *hub);
void MVNetworkClientSetDesiredFPS(MVNetworkClient *hub, double fps);
void MVNetworkClientSetEncoderQuality(MVNetworkClient *hub, int32_t quality);
void MVNetworkClientSetCaptureType(MVNetworkClient *hub, int32_t type);
int32_t MVNetworkClientGetCaptureType(MVNetworkClient *hub);
void MVNetworkClientSetVideoQuality(MVNetworkClient *hub, int32_t quality);
void MVNetworkClientSetUnderscan(MVNetworkClient *hub, float fraction);
void MVNetworkClientSetForce720P(MVNetworkClient *hub, bool force);
void MVNetworkClientSetUseHardwareAcceleration(MVNetworkClient *hub, bool use);
void MVNetworkClientSetStretchAppsToFit(MVNetworkClient *hub, bool stretch);
void MVNetworkClientSetUseMediaHardwareAcceleration(MVNetworkClient *hub, bool use);
void MVNetworkClientSetResourcePath(MVNetworkClient *hub, const char *path);
void MVNetworkClientSetUseCompatibilityMode(MVNetworkClient *hub, bool use);
void MVNetworkClientSetEnable4KDisplayConstraints(MVNetworkClient *hub, bool enable);
void MVNetworkClientEnableVideoCapture(MVNetworkClient *hub, bool enable);
void MVNetworkClientSetPauseState(MVNetworkClient *hub, bool paused);
void MVNetworkClientSetVolumeLevel(MVNetworkClient *hub, float decibels);
float MVNetworkClientGetVolumeLevel(MVNetworkClient *hub);
void MVNetworkClientSetMuted(MVNetworkClient *hub, bool muted);
bool MVNetworkClientGetMuted(MVNetworkClient *hub);
float MVNetworkClientGetVolumeForAddress(MVNetworkClient *hub, TWString *address);
void MVNetworkClientSetVolumeLevelForAddress(MVNetworkClient *hub, TWString *address, float decibels);
double MVNetworkClientGetUnderscanForAddress(MVNetworkClient *hub, TWString *address);
void MVNetworkClientSetUnderscanForAddress(MVNetworkClient *hub, TWString *address, float fraction);
// Each may be NULL. Strings are copied, the artwork (PNG) retained.
void MVNetworkClientSetSongInfo(MVNetworkClient *hub, TWString *artist, TWString *album, TWString *title,
                                TWData *artwork);
// New dictionary of what the hub holds: "album", "artist", "track", "artwork".
TWDictionary *MVNetworkClientCopySongInfo(MVNetworkClient *hub);

// ---- Media ----
void MVNetworkClientSetMediaFile(MVNetworkClient *hub, TWString *path);
TWString *MVNetworkClientGetMediaFile(MVNetworkClient *hub);
void MVNetworkClientSetMediaPlaylist(MVNetworkClient *hub, MVMediaPlaylist *playlist);
void MVNetworkClientSetMediaLoops(MVNetworkClient *hub, bool loops);
bool MVNetworkClientGetMediaLoops(MVNetworkClient *hub);
void MVNetworkClientSetRateForMediaConnection(MVNetworkClient *hub, TWString *address, double rate);
void MVNetworkClientSeekForMediaConnection(MVNetworkClient *hub, TWString *address, double seconds);
double MVNetworkClientGetRateForMediaConnection(MVNetworkClient *hub, TWString *address);
double MVNetworkClientGetDurationForMediaConnection(MVNetworkClient *hub, TWString *address);
double MVNetworkClientGetPositionForMediaConnection(MVNetworkClient *hub, TWString *address);
void MVNetworkClientSetMediaVolumeLevel(MVNetworkClient *hub, float level);
void MVNetworkClientSetMediaMuted(MVNetworkClient *hub, bool muted);
void MVNetworkClientSetMediaEncoderQuality(MVNetworkClient *hub, int quality);
void MVNetworkClientSetSubtitleMode(MVNetworkClient *hub, int mode);
void MVNetworkClientSetSubtitleIndex(MVNetworkClient *hub, int index);
void MVNetworkClientSetSubtitleLanguage(MVNetworkClient *hub, TWString *language);
void MVNetworkClientSetAudioStreamIndex(MVNetworkClient *hub, int index);
void MVNetworkClientRestartMediaConnections(MVNetworkClient *hub);
double MVNetworkClientGetCurrentMediaPositionInSeconds(MVNetworkClient *hub);
double MVNetworkClientGetCurrentMediaPosition(MVNetworkClient *hub);

// ---- Pure rules, also used by the hub ----
// The capture volume for a receiver volume: (dB + 30) / 30 within 0..1.
double MVNetworkClientCaptureVolumeForDecibels(float decibels);
// Folds one receiver's display into the running result (a later receiver
// larger in either dimension replaces it), and the force-720p cap.
mv_size MVNetworkClientFoldDisplayConstraints(mv_size result, mv_size display);
mv_size MVNetworkClientCapDisplayConstraints(mv_size result, bool force720p);
// The size the frames to an AirPlay receiver are marked with: the device
// constraints scaled by (receiverUnderscan - captureUnderscan + 1) when the
// receiver's underscan is above 0.
mv_size MVNetworkClientScaledDeviceConstraints(mv_size device, float receiverUnderscan, float captureUnderscan);
