// TSPChannel: a complete TSP endpoint. It owns a socket set, a TSPConnection
// and a TSPQOSManager, plays one of three roles (server, client, legacy
// query), drives the handshake with encryption and PIN pairing, and reports
// status, control data, stream data and commands through callbacks.
//
// Reference counted; every socket-set and timer callback holds a reference
// while it runs, so the owner may release the channel from inside a callback.
// Only TCP is supported (WebSocket and WASM transports only log).
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket-set/TWSocketSet.h"
#include "twfoundation/TWObject.h"

typedef struct TSPChannel TSPChannel;

enum : int32_t { kTSPChannelRoleServer = 0, kTSPChannelRoleClient = 1, kTSPChannelRoleLegacyQuery = 2 };
enum : int32_t {
    kTSPChannelStatusCreated = 0,
    kTSPChannelStatusConnecting = 1,
    kTSPChannelStatusWaitingForPin = 2,
    kTSPChannelStatusConnected = 3,
    kTSPChannelStatusDisconnected = 4,
    kTSPChannelStatusFailed = 5,
};
enum : int32_t {
    kTSPChannelTransportTCP = 0,
    kTSPChannelTransportWebSocket = 1,
    kTSPChannelTransportWASM = 2
};
// Socket tags in the channel's socket set.
enum : int {
    kTSPChannelTagListener = 32,
    kTSPChannelTagServerClient = 48,
    kTSPChannelTagClient = 16,
    kTSPChannelTagQuery = 5
};
enum : uint32_t { kTSPChannelControlItemBuffer = 8192 };

typedef void (*TSPChannelContextCallback)(TSPChannel *channel, void *context);
typedef TWList *(*TSPChannelInterfacesCallback)(TSPChannel *channel, void *context);
typedef void (*TSPChannelStatusChangeCallback)(TSPChannel *channel, int32_t status, void *context);
// One item of a received control packet; length -1 when it did not fit 8192 bytes.
typedef void (*TSPChannelHasControlDataCallback)(TSPChannel *channel, int32_t kind, uint8_t streamID,
                                                 int32_t itemType, const uint8_t *bytes, int32_t length,
                                                 void *context);
typedef void (*TSPChannelHasStreamDataCallback)(TSPChannel *channel, int32_t kind, uint8_t streamID,
                                                const uint8_t *bytes, uint32_t length, uint64_t timestamp,
                                                bool keyFrame, uint64_t frameIndex, void *context);
typedef void (*TSPChannelHasCommandCallback)(TSPChannel *channel, const char *command, TWObject *data,
                                             void *context);
typedef void (*TSPChannelSocketProblemCallback)(TSPChannel *channel, uint16_t port, void *context);
typedef void (*TSPChannelEncryptionChangedCallback)(TSPChannel *channel, int32_t peerType, void *context);
typedef const char *(*TSPChannelGetOnscreenCodeCallback)(void *context);
typedef void (*TSPChannelAuthenticationFailureCallback)(TSPChannel *channel, void *context);

TSPChannel *TSPChannelCreate(int32_t role, uint16_t port);
void TSPChannelRetain(TSPChannel *channel);
void TSPChannelRelease(TSPChannel *channel);
void TSPChannelStop(TSPChannel *channel);
void TSPChannelStopAndRelease(TSPChannel *channel);
// Called by the last release.
void TSPChannelDestroy(TSPChannel *channel);

void TSPChannelSetCallbackContext(TSPChannel *channel, void *context);
void *TSPChannelGetCallbackContext(TSPChannel *channel);
void TSPChannelSetCallbackContextRetain(TSPChannel *channel, TSPChannelContextCallback callback);
void TSPChannelSetCallbackContextRelease(TSPChannel *channel, TSPChannelContextCallback callback);
void TSPChannelSetInterfacesCallback(TSPChannel *channel, TSPChannelInterfacesCallback callback);
void TSPChannelSetStatusChangeCallback(TSPChannel *channel, TSPChannelStatusChangeCallback callback);
void TSPChannelSetHasControlDataCallback(TSPChannel *channel, TSPChannelHasControlDataCallback callback);
void TSPChannelSetHasStreamDataCallback(TSPChannel *channel, TSPChannelHasStreamDataCallback callback);
void TSPChannelSetHasCommandCallback(TSPChannel *channel, TSPChannelHasCommandCallback callback);
void TSPChannelSetSocketProblemCallback(TSPChannel *channel, TSPChannelSocketProblemCallback callback);
void TSPChannelSetEncryptionChangedCallback(TSPChannel *channel,
                                            TSPChannelEncryptionChangedCallback callback);
void TSPChannelSetGetOnscreenCodeCallback(TSPChannel *channel, TSPChannelGetOnscreenCodeCallback callback);
void TSPChannelSetAuthenticationFailureCallback(TSPChannel *channel,
                                                TSPChannelAuthenticationFailureCallback callback);

void TSPChannelSetRemoteHost(TSPChannel *channel, const char *host);
// The remote host; the text stays the channel's.
const char *TSPChannelGetRemoteHost(TSPChannel *channel);
void TSPChannelSetWebSocketAddress(TSPChannel *channel, const char *address);
void TSPChannelUseWASM(TSPChannel *channel, const char *address);
uint16_t TSPChannelGetPort(TSPChannel *channel);
int32_t TSPChannelGetRole(TSPChannel *channel);
int32_t TSPChannelGetStatus(TSPChannel *channel);
int32_t TSPChannelGetTransportType(TSPChannel *channel);
void TSPChannelSetConnectionTag(TSPChannel *channel, const char *tag);
// The tag the peer sent, or NULL; the text stays the connection's.
const char *TSPChannelGetConnectionTag(TSPChannel *channel);

void TSPChannelSetEncryptionType(TSPChannel *channel, int32_t type);
void TSPChannelSetEncryptionCategory(TSPChannel *channel, const char *category);
void TSPChannelSetEncryptionAuthInfo(TSPChannel *channel, const char *pin);
// The connection's shown PIN, a new string the caller frees, or NULL.
char *TSPChannelGetEncryptionAuthInfo(TSPChannel *channel);
// The category identity's 32-byte public key (a new TWData), or NULL without a category.
TWData *TSPChannelGetEncryptionPublicKey(TSPChannel *channel);
bool TSPChannelIsEncryptionPeerKnown(TSPChannel *channel, TWData *peerKey);
// The connection's peer public key as 64 hex digits (a new string the caller frees), or NULL.
char *TSPChannelGetEncryptionPeerPublicKey(TSPChannel *channel);
void TSPChannelSetEncryptionPeerPublicKey(TSPChannel *channel, TWData *peerKey);
void TSPChannelSetEncryptionData(TSPChannel *channel, TWData *data);
void TSPChannelUpdateEncryptionPeer(TSPChannel *channel);
bool TSPChannelProcessAuth(TSPChannel *channel, const char *pin);

// 72 to 60000 inclusive, else ignored.
void TSPChannelSetChunkSize(TSPChannel *channel, uint32_t size);
void TSPChannelSetServerUsesExternalListenSocket(TSPChannel *channel, bool external);
void TSPChannelSetServerPrefersNewestClient(TSPChannel *channel, bool prefersNewest);
void TSPChannelSetQuerySentinel(TSPChannel *channel, TWObject *sentinel);
TWObject *TSPChannelGetQuerySentinel(TSPChannel *channel);
void TSPChannelSetConnectionTimeout(TSPChannel *channel, int32_t milliseconds);
void TSPChannelEnableKeepAlive(TSPChannel *channel, bool on, int idle, int interval, int count);

void TSPChannelStart(TSPChannel *channel);
void TSPChannelReset(TSPChannel *channel);
void TSPChannelHandleNewSocket(TSPChannel *channel, int fd);
void TSPChannelWaitUntilIdlingEmpty(TSPChannel *channel);

bool TSPChannelSendCommand(TSPChannel *channel, TWObject *command, TWObject *data);
void TSPChannelControlDataBlockBegin(TSPChannel *channel, int32_t kind, uint8_t streamID);
void TSPChannelSetControlData(TSPChannel *channel, uint8_t itemType, const void *bytes, uint32_t length);
void TSPChannelControlDataBlockEnd(TSPChannel *channel);
bool TSPChannelSendStreamData(TSPChannel *channel, int32_t kind, uint8_t streamID, const void *bytes,
                              uint32_t length, uint64_t timestamp, uint64_t frameIndex, bool keyFrame);
