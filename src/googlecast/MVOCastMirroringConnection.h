// MVOCastMirroringConnection: mirrors the screen and sound (or the sound
// alone) to one Cast receiver. Its own thread, "Cast Mirroring", opens a Cast
// channel to the receiver, launches the receiver's mirroring application,
// offers one Opus audio and one H.264 video stream on the webrtc namespace,
// takes the receiver's UDP port from the answer and then streams both media as
// Cast RTP from a local UDP socket, applying the receiver's RTCP feedback.
// The connection encodes nothing: it is fed finished Opus frames (48 kHz,
// stereo, 480 samples) and H.264 access units in Annex B form.
//
// Threads: the owner's (configuration, Start, Stop, Destroy, volume and
// switches), the video and audio producers (SendFrame, SendAudioFrame), the
// channel's socket threads, the UDP server's "UDP RX", the connect timer and
// the connection's own thread. Failures seen on the channel's threads or the
// timer end the connection's thread without waiting for it; Stop and Destroy
// wait for it. No callback of the connection's thread or UDP server runs
// after Stop or Destroy has returned; Destroy also waits for callbacks in
// progress on the channel's threads.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "capture/MVCaptureMethod.h"
#include "twfoundation/TWObject.h"
#include "twfoundation/TWString.h"
#include "udp-server/TWUDPServer.h"

typedef struct _MVOCastMirroringConnection MVOCastMirroringConnection;

// Why a connection failed.
typedef int32_t MVConnectionFailType;
enum : int32_t {
    MVConnectionFailTypeNone = 0,
    MVConnectionFailTypeUnableToConnect = 1,
    MVConnectionFailTypeDisconnectedByHost = 2,
    MVConnectionFailTypeUnknown = 3,
};

typedef int32_t MVNCCastMirroringState;
enum : int32_t {
    MVNCCastMirroringStateNotConnected = 0,
    MVNCCastMirroringStateConnecting = 32,
    MVNCCastMirroringStateChannelReady = 64, // application launching, OFFER sent
    MVNCCastMirroringStateUnused65 = 65,     // recognised, never entered
    MVNCCastMirroringStateAnswered = 66,
    MVNCCastMirroringStateStreaming = 96,
    MVNCCastMirroringStateFailed = 192,
};

typedef int32_t MVNCAudioState;

// The callback set, in slot order.
typedef void (*MVOCastMirroringDidConnectCallback)(MVOCastMirroringConnection *connection, void *context);
typedef void (*MVOCastMirroringDidDisconnectCallback)(MVOCastMirroringConnection *connection,
                                                      MVConnectionFailType failType, void *context);
typedef void (*MVOCastMirroringWantsPasswordCallback)(MVOCastMirroringConnection *connection, uint8_t flag,
                                                      void *context);
typedef void (*MVOCastMirroringReadyForFramesCallback)(MVOCastMirroringConnection *connection, void *context);
typedef void (*MVOCastMirroringAlreadyInUseCallback)(MVOCastMirroringConnection *connection, void *context);
typedef void (*MVOCastMirroringStateDidChangeCallback)(MVOCastMirroringConnection *connection,
                                                       MVNCCastMirroringState oldState,
                                                       MVNCCastMirroringState newState, void *context);
typedef void (*MVOCastMirroringHasDisplayConstraintsCallback)(MVOCastMirroringConnection *connection,
                                                              mv_size constraints, uint8_t overscanned,
                                                              void *context);
typedef void (*MVOCastMirroringHasUpdatedVideoBufferFillCallback)(MVOCastMirroringConnection *connection,
                                                                  void *context);

// ---- Life ----
// A new connection: no timeout set (the process-wide default applies),
// random 30-bit OFFER sequence number and SSRCs (distinct). NULL when the
// random source fails.
MVOCastMirroringConnection *MVOCastMirroringConnectionCreate(void);
// NULL-safe: Stop, closes a channel still held, frees the record. Not from
// the callbacks that run on the connection's own thread (ReadyForFrames and
// the StateDidChange calls made there).
void MVOCastMirroringConnectionDestroy(MVOCastMirroringConnection *connection);
// Resolves the name (a 169.254/16 first answer is skipped when the resolver
// has a second), else parses dotted IPv4 text; keeps the address and port.
void MVOCastMirroringConnectionSetAddressAndPort(MVOCastMirroringConnection *connection, TWString *address,
                                                 uint16_t port);
void MVOCastMirroringConnectionSetCallbacks(
    MVOCastMirroringConnection *connection, MVOCastMirroringDidConnectCallback didConnect,
    MVOCastMirroringDidDisconnectCallback didDisconnect, MVOCastMirroringWantsPasswordCallback wantsPassword,
    MVOCastMirroringReadyForFramesCallback readyForFrames, MVOCastMirroringAlreadyInUseCallback alreadyInUse,
    MVOCastMirroringStateDidChangeCallback stateDidChange,
    MVOCastMirroringHasDisplayConstraintsCallback hasDisplayConstraints,
    MVOCastMirroringHasUpdatedVideoBufferFillCallback hasUpdatedFill, void *context);
// Stored, never called.
void MVOCastMirroringConnectionSetGetInterfacesCallback(MVOCastMirroringConnection *connection,
                                                        TWUDPServerInterfacesCallback callback);
// Only in state 0 or 192.
void MVOCastMirroringConnectionStart(MVOCastMirroringConnection *connection);
// Ends the connection's thread and waits for it (it never waits when called
// on that thread).
void MVOCastMirroringConnectionStop(MVOCastMirroringConnection *connection);
// Nothing to do: Cast receivers take no password and the channel keeps
// itself alive.
void MVOCastMirroringConnectionSetSavedPassword(MVOCastMirroringConnection *connection, TWString *password);
void MVOCastMirroringConnectionSendKeepAlive(MVOCastMirroringConnection *connection);

// ---- Media ----
// One H.264 access unit (Annex B); dropped unless video is on or `force`,
// and while no video stream exists.
void MVOCastMirroringConnectionSendFrame(MVOCastMirroringConnection *connection, const uint8_t *data,
                                         size_t length, struct timeval captureTime, uint8_t isKeyFrame,
                                         uint8_t force);
// One Opus frame; dropped while no audio stream exists.
void MVOCastMirroringConnectionSendAudioFrame(MVOCastMirroringConnection *connection, const uint8_t *data,
                                              size_t length, struct timeval captureTime);

// ---- Switches and state ----
uint8_t MVOCastMirroringConnectionGetAudioEnabled(MVOCastMirroringConnection *connection);
void MVOCastMirroringConnectionSetAudioEnabled(MVOCastMirroringConnection *connection, uint8_t enabled);
uint8_t MVOCastMirroringConnectionGetVideoEnabled(MVOCastMirroringConnection *connection);
// Turning video off while streaming sends the built-in audio-only picture.
void MVOCastMirroringConnectionSetVideoEnabled(MVOCastMirroringConnection *connection, uint8_t enabled);
uint8_t MVOCastMirroringConnectionGetIsAudioOnly(MVOCastMirroringConnection *connection);
// Before Start: the receiver takes audio only (its audio mirroring application).
void MVOCastMirroringConnectionSetIsAudioOnly(MVOCastMirroringConnection *connection, uint8_t audioOnly);
MVNCCastMirroringState MVOCastMirroringConnectionGetState(MVOCastMirroringConnection *connection);
TWString *MVOCastMirroringConnectionGetServerAddress(MVOCastMirroringConnection *connection);
mv_size MVOCastMirroringConnectionGetDisplayConstraints(MVOCastMirroringConnection *connection);
uint8_t MVOCastMirroringConnectionGetIsOverscanned(MVOCastMirroringConnection *connection);
// Seconds from Start until the answer must have come; -1 for none. Without a
// call the process-wide default applies.
void MVOCastMirroringConnectionSetConnectionTimeout(MVOCastMirroringConnection *connection, int32_t seconds);
double MVOCastMirroringConnectionGetVideoOutputBufferFill(MVOCastMirroringConnection *connection);
// 10^(dB / 30) to the receiver; -144 dB (the mute value) and below mute it.
// Only while streaming.
void MVOCastMirroringConnectionSetVolumeLevel(MVOCastMirroringConnection *connection, float decibels);
// 0, 32 and 96 unchanged; 64, 65 and 66 give 32; anything else 160.
MVNCAudioState MVNCCastMirroringState2MVNCAudioState(MVNCCastMirroringState state);

// ---- Settings (process-wide) ----
// The launch-and-answer limit of connections whose owner set none (default
// 20 s; 0 or less turns it off).
void MVOCastMirroringConnectionSetDefaultConnectionTimeout(int32_t seconds);
int32_t MVOCastMirroringConnectionGetDefaultConnectionTimeout(void);

// The built-in audio-only picture: one 1920 x 1080 Baseline IDR access unit
// with its parameter sets, Annex B.
const uint8_t *MVOCastMirroringAudioOnlyPicture(size_t *length);
