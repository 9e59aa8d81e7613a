// EPRemoteClient: the phone's half of the remote control. It connects to the
// host over TLS (TLS 1.2 or later), pins the host's certificate once it has
// been admitted and refuses a changed one afterwards, runs the TSP handshake
// (packet version 0, no encryption), introduces itself with its name, its
// RSA public key and a pair code, answers the host's challenges with its
// private key, keeps the host's device list and layout settings and routes
// the host's commands to its callbacks.
//
// Its identity lives in the key store "com.tarnwick.epremoteclient": the
// public key as PEM text under "PublicKey"; the private key in a 0600 file
// beside the stores (never in the store, never logged).
//
// All callbacks run on the socket set's receive thread. Calls that change the
// device list or layout settings are serialised by the owner with that
// thread. Connect, Disconnect and Destroy must not be called from a callback
// (a Disconnect there only asks the link to end).
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct EPRemoteClient EPRemoteClient;
typedef struct EPRemoteVideoControl EPRemoteVideoControl;
typedef struct _TWPixelBuffer *TWPixelBufferRef;

enum : int {
    kEPRemoteClientSocketTag = 104,
    kEPRemoteClientMulticastTag = 147,
    kEPRemoteClientVideoSlots = 32,
};

typedef void (*EPRemoteClientCallback)(EPRemoteClient *client, void *context);
typedef void (*EPRemoteClientDisconnectedCallback)(EPRemoteClient *client, int reason, void *context);
typedef void (*EPRemoteClientCodeCallback)(EPRemoteClient *client, TWString *code, void *context);
typedef void (*EPRemoteClientCommandCallback)(EPRemoteClient *client, TWString *command, TWObject *data,
                                              void *context);
typedef void (*EPRemoteClientDeviceCallback)(EPRemoteClient *client, int deviceIndex, void *context);
typedef void (*EPRemoteClientBytesCallback)(EPRemoteClient *client, int deviceIndex, const uint8_t *bytes,
                                            size_t length, void *context);
typedef void (*EPRemoteClientFrameCallback)(EPRemoteClient *client, int deviceIndex, TWPixelBufferRef frame,
                                            void *context);
typedef void (*EPRemoteClientDataCallback)(EPRemoteClient *client, TWObject *data, void *context);
typedef void (*EPRemoteClientBrowserCallback)(EPRemoteClient *client, TWDictionary *data,
                                              void *browserContext);

EPRemoteClient *EPRemoteClientCreate(void);
// The same with another key store (several remotes on one computer).
EPRemoteClient *EPRemoteClientCreateWithStoreName(const char *storeName);
void EPRemoteClientDestroy(EPRemoteClient *client);

// Connects (disconnecting first): 0 once the link runs, negative on failure.
int EPRemoteClientConnectToRemote(EPRemoteClient *client, const char *host, int port);
void EPRemoteClientDisconnect(EPRemoteClient *client);
bool EPRemoteClientIsAuthorized(EPRemoteClient *client);

// The 4-digit code the user types on the host (the client's; NULL before the
// introduction).
TWString *EPRemoteClientGetPairCode(EPRemoteClient *client);
void EPRemoteSetRemoteName(EPRemoteClient *client, TWString *name);
void EPRemoteSetRemoteVersionString(EPRemoteClient *client, TWString *version);
// The public key's PEM text (the client's).
TWString *EPRemoteClientGetPublicKey(EPRemoteClient *client);

EPRemoteVideoControl *EPRemoteClientGetVideoControlForDevice(EPRemoteClient *client, int deviceIndex);
TWArray *EPRemoteClientGetDeviceList(EPRemoteClient *client);
TWDictionary *EPRemoteClientGetDeviceObjectForIdx(EPRemoteClient *client, int deviceIndex);
TWObject *EPRemoteClientGetDeviceProperty(EPRemoteClient *client, int deviceIndex, TWString *key);
TWDictionary *EPRemoteClientGetLayoutProperties(EPRemoteClient *client);
TWObject *EPRemoteClientGetLayoutProperty(EPRemoteClient *client, TWString *key);

void EPRemoteClientSetDeviceProperty(EPRemoteClient *client, int deviceIndex, TWString *name,
                                     TWObject *value);
void EPRemoteClientSetLayoutProperty(EPRemoteClient *client, TWString *name, TWObject *value);
void EPRemoteClientCancelPairing(EPRemoteClient *client);
void EPRemoteClientSendRemoteCommand(EPRemoteClient *client, const char *command, TWObject *data);
void EPRemoteSendValidateResponse(EPRemoteClient *client, TWData *data);

void EPRemoteClientSetCallbackContext(EPRemoteClient *client, void *context);
void EPRemoteClientSetNeedsToPairCallback(EPRemoteClient *client, EPRemoteClientCallback cb);
void EPRemoteClientSetPairingDeniedCallback(EPRemoteClient *client, EPRemoteClientCallback cb);
void EPRemoteClientSetConnectedCallback(EPRemoteClient *client, EPRemoteClientCallback cb);
void EPRemoteClientSetDisconnectedCallback(EPRemoteClient *client, EPRemoteClientDisconnectedCallback cb);
void EPRemoteClientSetDeviceListUpdatedCallback(EPRemoteClient *client, EPRemoteClientCallback cb);
void EPRemoteClientSetLayoutUpdatedCallback(EPRemoteClient *client, EPRemoteClientCallback cb);
void EPRemoteClientSetGotPLCodeCallback(EPRemoteClient *client, EPRemoteClientCodeCallback cb);
void EPRemoteClientSetReceivedRemoteCommandCallback(EPRemoteClient *client, EPRemoteClientCommandCallback cb);
void EPRemoteClientSetGotVideoControlCallback(EPRemoteClient *client, EPRemoteClientDeviceCallback cb);
void EPRemoteClientSetHasVideoEncodedFrameCallback(EPRemoteClient *client, EPRemoteClientBytesCallback cb);
void EPRemoteClientSetHasVideoFrameCallback(EPRemoteClient *client, EPRemoteClientFrameCallback cb);
void EPRemoteClientSetHasThumbnailCallback(EPRemoteClient *client, EPRemoteClientBytesCallback cb);
void EPRemoteClientSetHasJPEGVideoFrameCallback(EPRemoteClient *client, EPRemoteClientBytesCallback cb);
void EPRemoteClientSetHasMDNSRecordsCallback(EPRemoteClient *client, EPRemoteClientDataCallback cb);
void EPRemoteClientSetHasLessondeckInfoCallback(EPRemoteClient *client, EPRemoteClientDataCallback cb);
void EPRemoteClientSetHasLessondeckJSResponseCallback(EPRemoteClient *client, EPRemoteClientDataCallback cb);
void EPRemoteClientSetFileBrowserContext(EPRemoteClient *client, void *browserContext);
void EPRemoteClientSetFileBrowserListingCallback(EPRemoteClient *client, EPRemoteClientBrowserCallback cb);
void EPRemoteClientSetFileBrowserIconsCallback(EPRemoteClient *client, EPRemoteClientBrowserCallback cb);
