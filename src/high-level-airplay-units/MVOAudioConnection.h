// The AirPlay audio connection: streams encoded audio frames to one receiver
// as RTP over UDP with an RTSP control channel. Three ways to reach the
// receiver, chosen when the connection is set up:
//   - the shared AirPlay session (TWAirPlayClientSession): pairing, SETUP of
//     stream type 96 and RECORD through the session;
//   - the classic RTSP sequence on the connection's own RTSP connection
//     (ANNOUNCE, SETUP, RECORD, GET_PARAMETER, SET_PARAMETER), logged "V2";
//   - the RSA/AES sequence (OPTIONS with an Apple-Challenge, ANNOUNCE with an
//     RSA-wrapped AES key, two SETUPs, RECORD, SET_PARAMETER), logged "V1".
// Packets: high-level-airplay-units/PacketFormats/airplay_audiopacket.h.
//
// The connection has no thread of its own: its work runs on socket-set,
// session and timer threads and on the caller's thread for SendFrame. No
// callback runs after Stop or Destroy has returned (unless Stop is called
// from one of the connection's own callbacks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "socket-set/MVEPHTTPMessage.h"
#include "audio-tools/TWAudioFormat.h"
#include "twfoundation/TWObject.h"

typedef struct MVOAudioConnection MVOAudioConnection;
// TWAudioMode (audio-tools/TWAudioFormat.h): 4 ALAC, 8 AAC-LC, 16 AAC-ELD.

// audio_state values.
enum : int32_t {
    kMVOAudioStateNotConnected = 0,
    kMVOAudioStateConnecting = 32,
    kMVOAudioStateStreaming = 96,
};

// MVConnectionFailType, the argument of the did-disconnect callback.
enum : int32_t {
    kMVConnectionFailNone = 0,
    kMVConnectionFailUnableToConnect = 1,
    kMVConnectionFailDisconnectedByHost = 2,
    kMVConnectionFailUnknown = 3,
};

// Socket tags of the connection's own socket set.
enum : int {
    kMVOAudioRTSPTag = 9,
    kMVOAudioVideoTag = 16,
    kMVOAudioEventTag = 17,
    kMVOAudioControlTag = 18,
    kMVOAudioDataTag = 19,
};

// The port of the audio timing responder the output hub runs (NTP server,
// 32-byte packets), announced to every receiver.
enum : uint16_t { kMVOAudioTimingPort = 51965 };
// The largest frame SendFrame takes (room for the ChaCha20-Poly1305 overhead
// in a 32768-byte packet).
enum : size_t { kMVOAudioMaxFrameLength = 32732 };
enum : int { kMVOAudioRetransmitSlots = 200 };

typedef void (*MVOAudioConnectionDidConnectCallback)(MVOAudioConnection *connection, void *context);
typedef void (*MVOAudioConnectionDidDisconnectCallback)(MVOAudioConnection *connection, int32_t failType,
                                                        void *context);
// flag: 1 when a password was tried and refused. The owner answers with
// MVOAudioConnectionSetSavedPassword; the result is passed back to the caller.
typedef int (*MVOAudioConnectionWantsPasswordCallback)(MVOAudioConnection *connection, uint8_t flag,
                                                       void *context);
typedef void (*MVOAudioConnectionReadyForFramesCallback)(MVOAudioConnection *connection, void *context);
typedef void (*MVOAudioConnectionAlreadyInUseCallback)(MVOAudioConnection *connection, void *context);
typedef void (*MVOAudioConnectionStateDidChangeCallback)(MVOAudioConnection *connection, int32_t oldState,
                                                         int32_t newState, void *context);
typedef TWObject *(*MVOAudioConnectionGetInterfacesCallback)(MVOAudioConnection *connection, void *context);

// useSession true: the session path; false: the classic RTSP path. The header
// settings are borrowed and must outlive the connection.
MVOAudioConnection *MVOAudioConnectionCreate(MVOHTTPHeaderSettings *settings, bool useSession);
void MVOAudioConnectionDestroy(MVOAudioConnection *connection);

void MVOAudioConnectionSetAddressAndPort(MVOAudioConnection *connection, TWString *address, uint16_t port);
void MVOAudioConnectionSetAudioMode(MVOAudioConnection *connection, TWAudioMode mode);
TWAudioMode MVOAudioConnectionGetAudioMode(MVOAudioConnection *connection);
uint32_t MVOAudioConnectionGetAudioLatencyForMode(TWAudioMode mode);
// true selects the RSA/AES sequence (and a flush before streaming); needs the
// RSA key setting of pairing/airplay_aes.h.
void MVOAudioConnectionSetUseAESEncryption(MVOAudioConnection *connection, bool use);
void MVOAudioConnectionSetSavedPassword(MVOAudioConnection *connection, TWString *password);
void MVOAudioConnectionSetCallbacks(MVOAudioConnection *connection,
                                    MVOAudioConnectionDidConnectCallback didConnect,
                                    MVOAudioConnectionDidDisconnectCallback didDisconnect,
                                    MVOAudioConnectionWantsPasswordCallback wantsPassword,
                                    MVOAudioConnectionReadyForFramesCallback readyForFrames,
                                    MVOAudioConnectionAlreadyInUseCallback alreadyInUse,
                                    MVOAudioConnectionStateDidChangeCallback stateDidChange, void *context);
// Stored, never called.
void MVOAudioConnectionSetGetInterfacesCallback(MVOAudioConnection *connection,
                                                MVOAudioConnectionGetInterfacesCallback callback);

// Acts only in state 0.
void MVOAudioConnectionStart(MVOAudioConnection *connection);
void MVOAudioConnectionStop(MVOAudioConnection *connection);

int32_t MVOAudioConnectionGetState(MVOAudioConnection *connection);
int32_t MVOAudioConnectionGetFailType(MVOAudioConnection *connection);
TWString *MVOAudioConnectionGetServerAddress(MVOAudioConnection *connection);
// The session's resolved address; an empty string without a session (borrowed).
TWString *MVOAudioConnectionGetResolvedServerAddress(MVOAudioConnection *connection);
// The address the connection itself resolved the receiver's name to (borrowed).
TWString *MVOAudioConnectionGetResolvedAddress(MVOAudioConnection *connection);
// The numeric IPv4 text of a host name; a link-local (169.254/16) first
// answer is passed over for another address of the name; the name itself
// when none resolves. New reference.
TWString *MVOAudioConnectionResolveServerAddress(const char *name);

// One encoded frame of the connection's mode, acted on in state 96 only.
// seconds/microseconds: the frame's capture time on the timing responder's
// clock. Frames longer than kMVOAudioMaxFrameLength are refused (logged).
void MVOAudioConnectionSendFrame(MVOAudioConnection *connection, const uint8_t *data, size_t length,
                                 uint32_t seconds, uint32_t microseconds);
void MVOAudioConnectionSetPauseState(MVOAudioConnection *connection, bool pause);
void MVOAudioConnectionSendKeepAlive(MVOAudioConnection *connection);
// dB: -144 (mute) or -30..0; anything else is ignored. Changes in state 96 go
// out after 0.5 s, so a burst sends one request.
void MVOAudioConnectionSetVolumeLevel(MVOAudioConnection *connection, float dB);
float MVOAudioConnectionGetVolumeLevel(MVOAudioConnection *connection);
void MVOAudioConnectionSendAlbumArtwork(MVOAudioConnection *connection, const uint8_t *png, size_t length);
// Song information is not sent.
void MVOAudioConnectionSendSongInfo(MVOAudioConnection *connection, const char *title, const char *artist,
                                    const char *album);
void MVOAudioConnectionRequestVolumeLevel(MVOAudioConnection *connection);
void MVOAudioConnectionResetInitializeRTPTime(MVOAudioConnection *connection);
// Logs a response's status code, headers and body (the body as text, at most 4 KiB).
void MVOAudioConnectionLogResponse(const MVEPHTTPResponse *response);

// The ANNOUNCE body for a mode; key lines (base64 texts, each with its line
// feed) only when both are given. New string.
TWString *MVOAudioConnectionCopySDP(uint32_t sessionID, const char *address, TWAudioMode mode,
                                    const char *rsaKeyText, const char *ivText);
// The "Transport" of a SETUP. rsaStep: 0 classic, 1 first RSA/AES SETUP,
// 2 second RSA/AES SETUP. New string.
TWString *MVOAudioConnectionCopyTransport(int rsaStep, TWAudioMode mode, uint16_t timingPort,
                                          uint16_t controlPort);

// Ports read from a SETUP answer's "Transport" (0 where absent); false when a
// present port is not a number in 0..65535. An audio port of 0 fails the SETUP
// step; a video port of 0 means none.
typedef struct MVOAudioTransportPorts {
    uint32_t server, control, timing, event;
} MVOAudioTransportPorts;
bool MVOAudioConnectionParseTransport(const char *transport, MVOAudioTransportPorts *ports);
