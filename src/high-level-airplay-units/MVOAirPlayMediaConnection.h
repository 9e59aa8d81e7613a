// MVOAirPlayMediaConnection: plays a media file or shows a photo on one AirPlay
// receiver by URL. The receiver fetches the media itself; this connection says
// what to play, polls the position and follows the receiver's events.
//
// Two TCP connections of one socket set speak HTTP/1.1 to the receiver's
// AirPlay port: the request connection (tag 26) for /server-info, /play,
// /scrub, /rate, /stop, /photo and /setProperty, and the event connection
// (tag 171), turned around with POST /reverse so that the receiver can send its
// playback events as requests. The classic protocol (v1) needs no pairing; the
// v2 protocol (the default) first pairs each connection with the legacy AirPlay
// pair-setup/pair-verify, or with PIN pairing when the receiver asks for a PIN.
//
// Threads: the hub's calls, the socket set's callbacks and the 1-second poll
// share the record under one mutex; the callbacks below are always called
// outside it, and none runs after Stop or Destroy has returned.
#pragma once

#include <cstdint>

#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "twfoundation/TWObject.h"

typedef struct MVOAirPlayMediaConnection MVOAirPlayMediaConnection;

// The state the output hub sees.
typedef uint32_t MVNCMediaState;
enum : uint32_t {
    kMVNCMediaStateNotConnected = 0,
    kMVNCMediaStateConnecting = 32,
    kMVNCMediaStateWaitingOnServerInfo = 66,
    kMVNCMediaStateReadyToPlay = 96,
    kMVNCMediaStateWaitingOnPassword = 128,
    kMVNCMediaStateConnectionFailed = 192,
    kMVNCMediaStateReconnecting = 208,
    kMVNCMediaStateKeepingAlive = 224,
};

// The v2 machine (request connection) and the per-connection pairing states.
typedef uint32_t MVNCMediaV2State;
enum : uint32_t {
    kMVNCMediaV2StateNotConnected = 0,
    kMVNCMediaV2StateConnecting = 32,
    kMVNCMediaV2StateConnectedWaitingOnPairSetup = 64,
    kMVNCMediaV2StateConnectedWaitingOnPairVerify = 65,
    kMVNCMediaV2StateConnectedWaitingOnServerInfo = 66,
    kMVNCMediaV2StateConnectedWaitingOnPairPinStart = 69,
    kMVNCMediaV2StateConnectedWaitingOnPairPinSetup = 70,
    kMVNCMediaV2StateConnectedWaitingOnPairVerify2 = 71,
    kMVNCMediaV2StateConnectedReadyToPlay = 96,
    kMVNCMediaV2StateWaitingOnPassword = 128,
    kMVNCMediaV2StateConnectionFailed = 192,
    kMVNCMediaV2StateReconnecting = 208,
    kMVNCMediaV2StateConnectedKeepingAlive = 224,
};

// Reasons handed to didDisconnect.
typedef uint32_t MVMediaConnectionFailType;
enum : uint32_t {
    kMVMediaConnectionFailNone = 0,
    kMVMediaConnectionFailUnableToConnect = 1,
    kMVMediaConnectionFailDisconnected = 2,
    kMVMediaConnectionFailUnknown = 3,
    kMVMediaConnectionFailHijacked = 5,
};

// Media states: none, loading, playing, paused, stopped.
enum : uint32_t {
    kMVOMediaStateNone = 0,
    kMVOMediaStateLoading = 1,
    kMVOMediaStatePlaying = 2,
    kMVOMediaStatePaused = 3,
    kMVOMediaStateStopped = 4,
};

// Socket tags of the two connections.
enum : int {
    kMVOMediaRequestTag = 26,
    kMVOMediaEventTag = 171,
};

typedef void (*MVOMediaConnectionDidConnect)(MVOAirPlayMediaConnection *connection, void *userData);
typedef void (*MVOMediaConnectionDidDisconnect)(MVOAirPlayMediaConnection *connection,
                                                MVMediaConnectionFailType failType, void *userData);
typedef void (*MVOMediaConnectionWantsPassword)(MVOAirPlayMediaConnection *connection, uint8_t flag,
                                                void *userData);
typedef void (*MVOMediaConnectionStateDidChange)(MVOAirPlayMediaConnection *connection,
                                                 MVNCMediaState oldState, MVNCMediaState newState,
                                                 void *userData);
typedef void (*MVOMediaConnectionMediaStateDidChange)(MVOAirPlayMediaConnection *connection, uint8_t playing,
                                                      double duration, double position, void *userData);
typedef void (*MVOMediaConnectionDidDisplayPhoto)(MVOAirPlayMediaConnection *connection, void *userData);
typedef void (*MVOMediaConnectionAlreadyInUse)(MVOAirPlayMediaConnection *connection, void *userData);
typedef void *(*MVOMediaConnectionGetInterfaces)(MVOAirPlayMediaConnection *connection, void *userData);

// ---- Set-up and control (the output hub) ----

// The header settings are lent and must outlive the connection. v2 protocol on,
// rate 1.0, connection time-out -1. NULL when memory runs out.
MVOAirPlayMediaConnection *MVOAirPlayMediaConnectionCreate(MVOHTTPHeaderSettings *headerSettings);
// Stops, closes the sockets and frees everything; NULL-safe. Waits for the
// callbacks of its socket set and timer that are under way on other threads:
// nothing of the connection is used once it returns. Not from inside one of
// the connection's own callbacks.
void MVOAirPlayMediaConnectionDestroy(MVOAirPlayMediaConnection *connection);

// Retains the address and stores the numeric address found for it.
void MVOAirPlayMediaConnectionSetAddressAndPort(MVOAirPlayMediaConnection *connection, TWString *address,
                                                uint16_t port);
// false also turns the v2 protocol off (classic protocol).
void MVOAirPlayMediaConnectionSetDoPairSetup(MVOAirPlayMediaConnection *connection, bool doPairSetup);
void MVOAirPlayMediaConnectionSetHasPin(MVOAirPlayMediaConnection *connection, bool hasPin);
void MVOAirPlayMediaConnectionSetCallbacks(MVOAirPlayMediaConnection *connection,
                                           MVOMediaConnectionDidConnect didConnect,
                                           MVOMediaConnectionDidDisconnect didDisconnect,
                                           MVOMediaConnectionWantsPassword wantsPassword,
                                           MVOMediaConnectionStateDidChange stateDidChange,
                                           MVOMediaConnectionMediaStateDidChange mediaStateDidChange,
                                           MVOMediaConnectionDidDisplayPhoto didDisplayPhoto, void *userData);
void MVOAirPlayMediaConnectionSetAlreadyInUseCallback(MVOAirPlayMediaConnection *connection,
                                                      MVOMediaConnectionAlreadyInUse alreadyInUse);
// Stored; never called.
void MVOAirPlayMediaConnectionSetGetInterfacesCallback(MVOAirPlayMediaConnection *connection,
                                                       MVOMediaConnectionGetInterfaces callback);
// The receiver's password or PIN (retained; NULL forgets it).
void MVOAirPlayMediaConnectionSetSavedPassword(MVOAirPlayMediaConnection *connection, TWString *password);
void MVOAirPlayMediaConnectionSetLoops(MVOAirPlayMediaConnection *connection, bool loops);
void MVOAirPlayMediaConnectionSetConnectionTimeout(MVOAirPlayMediaConnection *connection, int timeout);
void MVOAirPlayMediaConnectionSetEnableReConnect(MVOAirPlayMediaConnection *connection, bool enable);

// Accepted in states 0, 192 and 208 only.
void MVOAirPlayMediaConnectionStart(MVOAirPlayMediaConnection *connection);
void MVOAirPlayMediaConnectionStop(MVOAirPlayMediaConnection *connection);
// Fails the connection (fail type 3) without a callback.
void MVOAirPlayMediaConnectionSetError(MVOAirPlayMediaConnection *connection);

// ---- Getters ----
MVNCMediaState MVOAirPlayMediaConnectionGetState(MVOAirPlayMediaConnection *connection);
uint32_t MVOAirPlayMediaConnectionGetMediaState(MVOAirPlayMediaConnection *connection);
// Lent.
TWString *MVOAirPlayMediaConnectionGetServerAddress(MVOAirPlayMediaConnection *connection);
TWString *MVOAirPlayMediaConnectionGetResolvedAddress(MVOAirPlayMediaConnection *connection);
bool MVOAirPlayMediaConnectionIsEchoplaneEndpoint(MVOAirPlayMediaConnection *connection);
bool MVOAirPlayMediaConnectionHasAirPlayPlaybackError(MVOAirPlayMediaConnection *connection);
double MVOAirPlayMediaConnectionGetRate(MVOAirPlayMediaConnection *connection);
double MVOAirPlayMediaConnectionGetDuration(MVOAirPlayMediaConnection *connection);
double MVOAirPlayMediaConnectionGetPosition(MVOAirPlayMediaConnection *connection);
float MVOAirPlayMediaConnectionGetVolumeLevel(MVOAirPlayMediaConnection *connection);
// Tag 26's state for 26, the event connection's for any other tag.
MVNCMediaV2State MVOAirPlayMediaconnectionGetStateForTag(MVOAirPlayMediaConnection *connection, int tag);

// Names as logged ("Unknown State" for other values).
const char *MVOAirPlayMediaStateToString(MVNCMediaState state);
const char *MVOAirPlayMediaV2StateToString(MVNCMediaV2State state);
// The connection state shown for a v2 state.
MVNCMediaState MVOAirPlayMediaV2StateShownState(MVNCMediaV2State state);

// ---- Playback (the output hub) ----

// New media: the URL (retained) and the start position, a fraction 0..1 of
// the duration. Plays at once when ready, else as soon as the connection is.
void MVOAirPlayMediaConnectionStartMedia(MVOAirPlayMediaConnection *connection, TWString *url,
                                         double startPosition);
void MVOAirPlayMediaConnectionStartPlaying(MVOAirPlayMediaConnection *connection);
void MVOAirPlayMediaConnectionStopPlaying(MVOAirPlayMediaConnection *connection);
// Position in seconds.
void MVOAirPlayMediaConnectionSeek(MVOAirPlayMediaConnection *connection, double position);
// 0 pauses, 1 plays.
void MVOAirPlayMediaConnectionSetRate(MVOAirPlayMediaConnection *connection, double rate);
void MVOAirPlayMediaConnectionSetRateV2(MVOAirPlayMediaConnection *connection, double rate);
void MVOAirPlayMediaConnectionSetVolumeLevel(MVOAirPlayMediaConnection *connection, float dB);
void MVOAirPlayMediaConnectionSetMuted(MVOAirPlayMediaConnection *connection, bool muted);
// The photo bytes and their content type (both retained) replace the kept ones.
void MVOAirPlayMediaConnectionDisplayPhoto(MVOAirPlayMediaConnection *connection, TWData *photo,
                                           TWString *contentType);
void _MVOAirPlayMediaConnectionDisplayPhoto(MVOAirPlayMediaConnection *connection);

// A new 36-character session or play identifier from the CSPRNG; NULL when the
// random source fails.
TWString *MVOAirplayMediaConnectionGenerateSessionID(void);
// The numeric IPv4 address for a host name, avoiding link-local
// (169.254.0.0/16) addresses; the name itself when nothing better is found;
// NULL for NULL.
TWString *MVOMediaConnectionResolveServerAddress(TWString *address);
