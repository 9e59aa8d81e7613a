// MVOCastMediaConnection: plays one media file (video, audio or photo) on a
// Cast receiver through its default media application "CC1AD845". This
// machine serves the file itself (the HLS server); the connection makes the
// receiver load that URL, relays play, pause, seek, stop, subtitle-track and
// volume commands, and follows MEDIA_STATUS to report the player state,
// duration and position. Its callbacks have the AirPlay media connection's
// slot order.
//
// The connection uses one Cast channel and has no thread of its own. Its
// state is guarded by the channel's lock, which it creates and shares with
// every channel it opens; callbacks run with that lock held.
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct _MVOCastMediaConnection MVOCastMediaConnection;

// The same values as the AirPlay media connection's states and failures:
// 0 not connected, 32 connecting, 66 waiting on server info (launching),
// 96 ready to play, 128 waiting on password, 192 failed, 224 keeping alive
// (playing). Failures: 1 unable to connect, 2 disconnected by host, 3 unknown
// or local error, 5 another sender took the receiver over.
typedef uint32_t MVNCMediaState;
typedef uint32_t MVMediaConnectionFailType;

typedef void (*MVOCastMediaConnectionDidConnectCallback)(MVOCastMediaConnection *connection, void *context);
typedef void (*MVOCastMediaConnectionDidDisconnectCallback)(MVOCastMediaConnection *connection,
                                                            MVMediaConnectionFailType failType,
                                                            void *context);
typedef void (*MVOCastMediaConnectionWantsPasswordCallback)(MVOCastMediaConnection *connection, uint8_t flag,
                                                            void *context);
typedef void (*MVOCastMediaConnectionStateDidChangeCallback)(MVOCastMediaConnection *connection,
                                                             MVNCMediaState oldState, MVNCMediaState newState,
                                                             void *context);
// Duration and position are -1.0 when not known.
typedef void (*MVOCastMediaConnectionMediaStateDidChangeCallback)(MVOCastMediaConnection *connection,
                                                                  uint8_t isPlaying, double duration,
                                                                  double position, void *context);
typedef void (*MVOCastMediaConnectionDidDisplayPhotoCallback)(MVOCastMediaConnection *connection,
                                                              void *context);
typedef void *(*MVOCastMediaConnectionGetInterfacesCallback)(MVOCastMediaConnection *connection,
                                                             void *context);

MVOCastMediaConnection *MVOCastMediaConnectionCreate(void);
void MVOCastMediaConnectionDestroy(MVOCastMediaConnection *connection);
void MVOCastMediaConnectionSetAddressAndPort(MVOCastMediaConnection *connection, TWString *address,
                                             uint16_t port);
void MVOCastMediaConnectionSetCallbacks(MVOCastMediaConnection *connection,
                                        MVOCastMediaConnectionDidConnectCallback didConnect,
                                        MVOCastMediaConnectionDidDisconnectCallback didDisconnect,
                                        MVOCastMediaConnectionWantsPasswordCallback wantsPassword,
                                        MVOCastMediaConnectionStateDidChangeCallback stateDidChange,
                                        MVOCastMediaConnectionMediaStateDidChangeCallback mediaStateDidChange,
                                        MVOCastMediaConnectionDidDisplayPhotoCallback didDisplayPhoto,
                                        void *context);
// Stored only.
void MVOCastMediaConnectionSetGetInterfaces(MVOCastMediaConnection *connection,
                                            MVOCastMediaConnectionGetInterfacesCallback callback);
void MVOCastMediaConnectionStart(MVOCastMediaConnection *connection);
void MVOCastMediaConnectionStop(MVOCastMediaConnection *connection);
// Does nothing: Cast receivers ask for no password.
void MVOCastMediaConnectionSetSavedPassword(MVOCastMediaConnection *connection, TWString *password);

void MVOCastMediaConnectionSetMediaType(MVOCastMediaConnection *connection, int type);
void MVOCastMediaConnectionSetMediaMimeType(MVOCastMediaConnection *connection, TWString *mimeType);
void MVOCastMediaConnectionSetLoops(MVOCastMediaConnection *connection, uint8_t loops);
// Mode 0 off, 1 on (falling back to the first WebVTT track), other values:
// only a track in the language.
void MVOCastMediaConnectionSetSubtitleSettings(MVOCastMediaConnection *connection, int mode,
                                               const char *language);

// Playback. URLs with the host "localhost" are sent with the channel's local
// address in its place.
void MVOCastMediaConnectionStartMedia(MVOCastMediaConnection *connection, TWString *url, double startSeconds);
void MVOCastMediaConnectionStartPlaying(MVOCastMediaConnection *connection);
void MVOCastMediaConnectionStopPlaying(MVOCastMediaConnection *connection);
void MVOCastMediaConnectionSeek(MVOCastMediaConnection *connection, double seconds);
void MVOCastMediaConnectionSetRate(MVOCastMediaConnection *connection, double rate);
void MVOCastMediaConnectionSetMuted(MVOCastMediaConnection *connection, uint8_t muted);
void MVOCastMediaConnectionSetVolumeLevel(MVOCastMediaConnection *connection, float decibels);

MVNCMediaState MVOCastMediaConnectionGetState(MVOCastMediaConnection *connection);
// 0 none, 1 loading, 2 playing, 3 paused, 4 finished.
uint32_t MVOCastMediaConnectionGetMediaState(MVOCastMediaConnection *connection);
TWString *MVOCastMediaConnectionGetServerAddress(MVOCastMediaConnection *connection);
TWString *MVOCastMediaConnectionGetMediaURL(MVOCastMediaConnection *connection);
double MVOCastMediaConnectionGetRate(MVOCastMediaConnection *connection);
double MVOCastMediaConnectionGetDuration(MVOCastMediaConnection *connection);
double MVOCastMediaConnectionGetPosition(MVOCastMediaConnection *connection);
// The receiver volume level sent for a volume in decibels: 1 - |dB / 30|,
// held to [0, 1].
double MVOCastMediaConnectionLevelForDecibels(float decibels);
// The URL as it may be logged: the access token (the first path segment)
// replaced by "<token>". A new string.
TWString *MVOCastMediaConnectionCopyRedactedURL(TWString *url);
