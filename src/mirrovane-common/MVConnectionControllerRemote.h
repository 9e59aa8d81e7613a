// The connection controller's remote-control service: the listener on TCP
// 7400 whose connections go to the remote-control host, the
// "_mirrovane._tcp." announcement, the remote's commands and the messages
// that keep its screens up to date, and the encoded video relayed to it.
//
// Remote callbacks and commands arrive on the remote link's receive thread;
// the application's remote callbacks run there with no controller lock held.
#pragma once

#include <cstdint>

#include "mirrovane-common/MVConnectionController.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"

// The listening port and its socket tag.
enum : int32_t {
    kMVConnectionControllerRemotePort = 7400,
    kMVConnectionControllerRemoteListenTag = 64,
};

// Source types of the remote's source dictionaries.
enum : int32_t {
    kMVRemoteSourceTypeDisplay = 0,
    kMVRemoteSourceTypeExtendedDesktop = 1,
    kMVRemoteSourceTypeWindow = 3,
    kMVRemoteSourceTypeApplication = 4,
    kMVRemoteSourceTypeAudioOnly = 5,
    kMVRemoteSourceTypeMediaFile = 6,
    kMVRemoteSourceTypeBrowse = 7,
    kMVRemoteSourceTypePlaylist = 8,
};

// authentication: the remote asks to pair (attempt 0; -1 once refused), the
// user types the code the remote shows. connected: a validated remote was
// brought up to date (its name, 0). disconnected: the remote went away.
// command: after the controller handled a command.
typedef void (*MVConnectionControllerRemoteAuthenticationCallback)(MVConnectionController *controller,
                                                                   TWString *remoteName, int32_t attempt,
                                                                   void *context);
typedef void (*MVConnectionControllerRemoteConnectedCallback)(MVConnectionController *controller,
                                                              TWString *remoteName, int32_t unused, void *context);
typedef void (*MVConnectionControllerRemoteDisconnectedCallback)(MVConnectionController *controller,
                                                                 int32_t reason, void *context);
typedef void (*MVConnectionControllerRemoteCommandCallback)(MVConnectionController *controller, TWString *command,
                                                            TWObject *value, void *context);

void MVConnectionControllerSetRemoteCallbacks(MVConnectionController *controller,
                                              MVConnectionControllerRemoteAuthenticationCallback authentication,
                                              MVConnectionControllerRemoteConnectedCallback connected,
                                              MVConnectionControllerRemoteDisconnectedCallback disconnected,
                                              MVConnectionControllerRemoteCommandCallback command, void *context);

bool MVConnectionControllerIsRemoteEnabled(MVConnectionController *controller);
// Process-wide, before controllers are made: false keeps remote control off
// at creation whatever is stored (a program that serves the remote only when
// asked); true (the default) switches it as stored.
void MVConnectionControllerSetRemoteStartsWithStoredValue(bool value);
bool MVConnectionControllerGetRemoteStartsWithStoredValue(void);
// The same switch as MVConnectionControllerSetRemoteEnabled; with persist
// false the stored "RemoteEnabled" stays as it is (a program that serves the
// remote only for its own run).
void _MVConnectionControllerSetRemoteEnabled(MVConnectionController *controller, bool enabled, bool persist);
// An admitted remote is connected and the session is not waiting for its
// login.
bool MVConnectionControllerIsRemoteConnected(MVConnectionController *controller);
bool MVConnectionControllerIsRemoteAwaitingLogin(MVConnectionController *controller);
// Publishes the service record (and starts it while remote control is on).
void MVConnectionControllerRefreshRemoteBroadcast(MVConnectionController *controller);

// Pairing.
void MVConnectionControllerVerifyRemoteAuthCode(MVConnectionController *controller, TWString *code);
void MVConnectionControllerDenyRemotePairing(MVConnectionController *controller);
// New dictionary of the paired remotes keyed by id.
TWDictionary *MVConnectionControllerGetPairedRemotes(MVConnectionController *controller);
void MVConnectionControllerUnpairRemote(MVConnectionController *controller, int32_t id);
// New text (+1): the numeric network address of the remote asking to be
// paired, for the prompt beside the name it claims; NULL when none asks.
TWString *MVConnectionControllerCopyPendingRemoteAddress(MVConnectionController *controller);

// "DeviceLogin" (the remote types the user's password into a locked
// session) is refused unless this is on; off by default, stored as
// "RemoteDeviceLoginEnabled".
void MVConnectionControllerSetRemoteDeviceLoginEnabled(MVConnectionController *controller, bool enabled);
bool MVConnectionControllerGetRemoteDeviceLoginEnabled(MVConnectionController *controller);

// Outgoing messages (each only to an admitted remote).
void MVConnectionControllerUpdateSources(MVConnectionController *controller);
void MVConnectionControllerSetSources(MVConnectionController *controller, TWArray *sources);
// The source tree last kept (+1), or NULL.
TWArray *MVConnectionControllerCopySources(MVConnectionController *controller);
void MVConnectionControllerSetSelectedSource(MVConnectionController *controller, TWDictionary *source);
// The status message.
void MVConnectionControllerUpdateRemote(MVConnectionController *controller);
void MVConnectionControllerSendRemoteSongInfo(MVConnectionController *controller);
void MVConnectionControllerSetSongInfo(MVConnectionController *controller, TWString *track, TWString *artist,
                                       TWString *album, TWData *artwork);

// The receiver a remote's description names (+1), from the merged list of
// the last MVConnectionControllerGetDevices call; NULL when none.
MVDevice *_MVConnectionControllerGetDestinationDeviceWithRemoteDictionary(MVConnectionController *controller,
                                                                          TWObject *description);
// An "InputEvent" value that names a point: true with the point when "x"
// and "y" are numbers within +-32767 (NaN and infinities refused).
bool MVConnectionControllerRemotePointFromEvent(TWDictionary *event, float *x, float *y);
