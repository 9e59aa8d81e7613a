// The AirPlay screen-mirroring connection: sends the encoded screen to one
// receiver as mirroring packets (PacketFormats/airplay_videopacket.h) on a TCP
// connection. Two ways to reach the receiver:
//   - the classic path: HTTP/1.1 on port 7100 (tag 8): GET /stream.xml for the
//     receiver's display, POST /stream with a property list, then packets on
//     the same connection;
//   - the session path: the receiver's shared TWAirPlayClientSession pairs,
//     sets up stream 110 (timing port 7010) and records it; packets go to the
//     data port on the connection's own TCP connection (tag 9), encrypted with
//     keys from the session (AES-128-CTR, ChaCha20-Poly1305 or MFi SAP).
//
// One sender thread ("MV Mirroring") per started connection takes queued
// frames and writes the packets; the output hub queues frames with SendFrame
// and paces capture on GetVideoOutputBufferFill. No callback runs after
// Destroy returns. Stop joins the sender thread, except when called on one of
// the connection's own callback threads: the thread then ends on its own and
// the next Start or Destroy joins it. Log tag "MVMIRROR".
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/MVCaptureMethod.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "twfoundation/TWObject.h"

typedef struct MVOMirroringConnection MVOMirroringConnection;
typedef struct MVMirroringFrame MVMirroringFrame;

// MVNCMirroringState.
enum : int32_t {
    kMVNCMirroringStateNotConnected = 0,
    kMVNCMirroringStateConnecting = 32,
    kMVNCMirroringStateStreamInfoRequested = 64,
    kMVNCMirroringStateStreamInfoReceived = 65,
    kMVNCMirroringStateStreaming = 96,
    kMVNCMirroringStateWaitingForPassword = 128,
    kMVNCMirroringStateFailed = 192,
};

// Socket tags of the connection's socket set.
enum : int {
    kMVOMirroringClassicTag = 8,
    kMVOMirroringDataTag = 9,
};

enum : uint16_t {
    kMVOMirroringClassicPort = 7100,
    kMVOMirroringTimingPort = 7010,
};
enum : uint8_t { kMVOMirroringStreamType = 110 };
// The buffer fill is queued frames / 48. The queue holds at most this many
// frames (a fill of 2.0; the hub stops capturing at 1.0, so only a stalled
// receiver reaches it): past it frames are dropped up to the next key frame.
enum : int64_t { kMVOMirroringMaxQueuedFrames = 96 };

typedef void (*MVOMirroringDidConnectCallback)(MVOMirroringConnection *connection, void *context);
typedef void (*MVOMirroringDidDisconnectCallback)(MVOMirroringConnection *connection, int32_t failType,
                                                  void *context);
// flag: 1 when a password was tried and refused.
typedef int (*MVOMirroringWantsPasswordCallback)(MVOMirroringConnection *connection, uint8_t flag,
                                                 void *context);
typedef void (*MVOMirroringReadyForFramesCallback)(MVOMirroringConnection *connection, void *context);
typedef void (*MVOMirroringAlreadyInUseCallback)(MVOMirroringConnection *connection, void *context);
typedef void (*MVOMirroringStateDidChangeCallback)(MVOMirroringConnection *connection, int32_t oldState,
                                                   int32_t newState, void *context);
typedef void (*MVOMirroringHasDisplayConstraintsCallback)(MVOMirroringConnection *connection, mv_size size,
                                                          uint8_t overscanned, void *context);
typedef void (*MVOMirroringHasUpdatedVideoBufferFillCallback)(MVOMirroringConnection *connection,
                                                              void *context);
typedef TWObject *(*MVOMirroringGetInterfacesCallback)(MVOMirroringConnection *connection, void *context);

// The header settings are borrowed and must outlive the connection.
MVOMirroringConnection *MVOMirroringConnectionCreate(MVOHTTPHeaderSettings *settings);
void MVOMirroringConnectionDestroy(MVOMirroringConnection *connection);
// Any port other than 7100 turns the session path on.
void MVOMirroringConnectionSetAddressAndPort(MVOMirroringConnection *connection, TWString *address,
                                             uint16_t port);
// Off also sets the port to 7100.
void MVOMirroringConnectionSetUsePairingSession(MVOMirroringConnection *connection, bool use);
void MVOMirroringConnectionSetSavedPassword(MVOMirroringConnection *connection, TWString *password);
void MVOMirroringConnectionSetCallbacks(
    MVOMirroringConnection *connection, MVOMirroringDidConnectCallback didConnect,
    MVOMirroringDidDisconnectCallback didDisconnect, MVOMirroringWantsPasswordCallback wantsPassword,
    MVOMirroringReadyForFramesCallback readyForFrames, MVOMirroringAlreadyInUseCallback alreadyInUse,
    MVOMirroringStateDidChangeCallback stateDidChange,
    MVOMirroringHasDisplayConstraintsCallback hasDisplayConstraints,
    MVOMirroringHasUpdatedVideoBufferFillCallback hasUpdatedFill, void *context);
// Stored only.
void MVOMirroringConnectionSetGetInterfacesCallback(MVOMirroringConnection *connection,
                                                    MVOMirroringGetInterfacesCallback callback);
// Acts in state 0 or 192 only.
void MVOMirroringConnectionStart(MVOMirroringConnection *connection);
void MVOMirroringConnectionStop(MVOMirroringConnection *connection);
// A local failure (video capture): state 192, fail type 3, then Stop.
void MVOMirroringConnectionSetError(MVOMirroringConnection *connection);
// In state 96: a heartbeat, and POST /feedback on a session without audio.
void MVOMirroringConnectionSendKeepAlive(MVOMirroringConnection *connection);

int32_t MVOMirroringConnectionGetState(MVOMirroringConnection *connection);
int32_t MVOMirroringConnectionGetFailType(MVOMirroringConnection *connection);
TWString *MVOMirroringConnectionGetServerAddress(MVOMirroringConnection *connection);
// A new string (the caller releases it): the session's resolved address, or empty.
TWString *MVOMirroringConnectionGetResolvedServerAddress(MVOMirroringConnection *connection);
mv_size MVOMirroringConnectionGetDisplayConstraints(MVOMirroringConnection *connection);
uint8_t MVOMirroringConnectionGetIsOverscanned(MVOMirroringConnection *connection);
// Stores the fraction and forces a codec-data packet before the next frame.
void MVOMirroringConnectionSetUnderscan(MVOMirroringConnection *connection, float underscan);
float MVOMirroringConnectionGetUnderscan(MVOMirroringConnection *connection);
uint8_t MVOMirroringConnectionUnderscanIsManual(MVOMirroringConnection *connection);
// Seconds before streaming must have begun; -1 (default) or 0: none.
void MVOMirroringConnectionSetConnectionTimeout(MVOMirroringConnection *connection, int seconds);
void MVOMirroringConnectionSetDeviceId(MVOMirroringConnection *connection, TWString *deviceId);
TWString *MVOMirroringConnectionGetDeviceId(MVOMirroringConnection *connection);

// Frames: codec data is the avcC record, frame data one access unit of
// 4-byte length-prefixed NAL units. Accepted in state 96 only (copied).
void MVOMirroringConnectionSendFrame(MVOMirroringConnection *connection, const uint8_t *codecData,
                                     uint64_t codecLength, const uint8_t *frameData, uint64_t frameLength,
                                     int horizontalOffset, mv_size sourceSize, mv_size targetSize,
                                     mv_size displaySize, int verticalOffset);
// In state 96: queued frames / 48.0; else 0.
double MVOMirroringConnectionGetVideoOutputBufferFill(MVOMirroringConnection *connection);
// The classic-path POST /stream body (binary property list); the caller releases it.
TWData *MVOMirroringConnectionCreateStreamPlist(MVOMirroringConnection *connection);
// The sender loop (run by the sender thread in state 96).
void MVOMirroringConnectionSendPackets(MVOMirroringConnection *connection);

MVMirroringFrame *MVMirroringFrameCreate(const uint8_t *codecData, uint64_t codecLength,
                                         const uint8_t *frameData, uint64_t frameLength, mv_size sourceSize,
                                         mv_size targetSize, mv_size displaySize);
void MVMirroringFrameDestroy(MVMirroringFrame *frame);
// True when the access unit holds an IDR slice (NAL type 5).
bool MVMirroringFrameDataIsKeyFrame(const uint8_t *frameData, uint64_t frameLength);

// The display rule on a session's /info dictionary: 1280 x 720 overscanned
// unless "displays"[0] or "receiverHDRCapability" say otherwise.
void MVOMirroringDisplayFromInfo(TWDictionary *info, mv_size *size, uint8_t *overscanned);
// "sourceVersion" of a /info dictionary (string or number; 150 when absent).
double MVOMirroringSourceVersionFromInfo(TWDictionary *info);

// Tests only: the stream cipher the data connection uses (0 none, 1 AES-CTR
// with its key and IV, 2 ChaCha20-Poly1305 with its 32-byte key in key).
int MVOMirroringConnectionCopyStreamKeyForTesting(MVOMirroringConnection *connection, uint8_t key[32],
                                                  uint8_t iv[16]);
