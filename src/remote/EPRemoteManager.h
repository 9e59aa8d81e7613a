// EPRemoteManager: the computer's side of the remote control. A phone app
// (the director) connects over TCP; the manager wraps the connection in TLS
// (its own RSA-2048 key and self-signed certificate, made once per
// installation and kept 0600 in the settings folder), speaks TSP inside it,
// pairs or challenges the remote (its RSA key), and then hands its commands
// to the connection controller and sends it commands back.
//
// Every connection starts unauthorized. The first becomes the director; one
// that arrives while a director is connected stays pending until it passes
// the challenge (it then replaces the director) or the director's link goes.
// Until a remote is admitted only "HelloWorld", its introduction, the answer
// to its challenge and "PairingDenied" are obeyed; commands are JSON text of
// bounded size and depth.
//
// Threads: the TLS handshakes (each within a time limit) and the teardown of
// links run on the manager's own thread ("EPRemote"); each link's socket set
// runs its receive handler, which calls the controller's callbacks. No
// callback runs while the manager's lock is held; connected and disconnected
// callbacks are serialised, and disconnected fires once for each admitted
// remote. Callbacks never run after EPRemoteManagerDestroy returns, which
// must not be called from a callback.
#pragma once

#include <cstdint>

#include "tarnwick-streaming-protocol/TSPPacket.h"
#include "twfoundation/TWObject.h"

typedef struct EPRemoteManager EPRemoteManager;
typedef struct EPConnectedRemote EPConnectedRemote;
typedef struct TWSocketSet TWSocketSet;

enum : int {
    kEPRemoteDefaultPort = 7400,
    kEPRemoteDirectorSocketTag = 104,
    kEPRemoteStudentTagBase = 4096,
    kEPRemoteVideoDeviceCount = 32,
    // Targets of EPRemoteManagerSendCommandToRemote (n > 0: that student).
    kEPRemoteTargetDirector = 0,
    kEPRemoteTargetEveryone = -1,
    kEPRemoteTargetStudents = -2,
    // How long a TLS handshake may take, by default.
    kEPRemoteDefaultHandshakeMs = 10000,
    // Connections waiting to replace the director, and handshakes at once.
    kEPRemoteMaxPendingRemotes = 4,
    kEPRemoteMaxHandshakes = 16,
};

typedef void (*EPRemoteManagerAuthenticationCallback)(EPRemoteManager *manager, TWString *remoteName,
                                                      int attempt, void *context);
typedef void (*EPRemoteManagerConnectedCallback)(EPRemoteManager *manager, TWString *remoteName,
                                                 int remoteTag, void *context);
typedef void (*EPRemoteManagerDisconnectedCallback)(EPRemoteManager *manager, int unused, int remoteTag,
                                                    void *context);
typedef void (*EPRemoteManagerDevicePropertyCallback)(EPRemoteManager *manager, uint32_t clientIdx,
                                                      TWString *propertyName, TWObject *propertyValue,
                                                      void *context);
typedef void (*EPRemoteManagerLayoutPropertyCallback)(EPRemoteManager *manager, TWString *propertyName,
                                                      TWObject *propertyValue, void *context);
typedef void (*EPRemoteManagerWantsPreCacheCallback)(EPRemoteManager *manager, void *context);
typedef void (*EPRemoteManagerReceivedRemoteCommandCallback)(EPRemoteManager *manager, TWString *command,
                                                             TWObject *data, void *context);

// ---- life ----

// A manager with the settings store of that name ("com.tarnwick.mvremotes");
// without a usable TLS identity it refuses every connection.
EPRemoteManager *EPRemoteManagerCreate(const char *storeName);
void EPRemoteManagerDestroy(EPRemoteManager *manager);
// Time limit of each TLS handshake in milliseconds (at least 100).
void EPRemoteManagerSetHandshakeTimeLimit(EPRemoteManager *manager, int milliseconds);
// The PEM text of the host's TLS certificate (the manager's; NULL without one).
const char *EPRemoteManagerGetCertificatePEM(EPRemoteManager *manager);

// ---- callbacks (set before connections arrive) ----

void EPRemoteManagerSetCallbackContext(EPRemoteManager *manager, void *context);
void EPRemoteManagerSetAuthenticationCallback(EPRemoteManager *manager,
                                              EPRemoteManagerAuthenticationCallback cb);
void EPRemoteManagerSetConnectedCallback(EPRemoteManager *manager, EPRemoteManagerConnectedCallback cb);
void EPRemoteManagerSetDisconnectedCallback(EPRemoteManager *manager, EPRemoteManagerDisconnectedCallback cb);
void EPRemoteManagerSetDevicePropertyCallback(EPRemoteManager *manager,
                                              EPRemoteManagerDevicePropertyCallback cb);
void EPRemoteManagerSetLayoutPropertyCallback(EPRemoteManager *manager,
                                              EPRemoteManagerLayoutPropertyCallback cb);
void EPRemoteManagerSetWantsPreCacheCallback(EPRemoteManager *manager,
                                             EPRemoteManagerWantsPreCacheCallback cb);
void EPRemoteManagerSetReceivedRemoteCommandCallback(EPRemoteManager *manager,
                                                     EPRemoteManagerReceivedRemoteCommandCallback cb);

// ---- connections ----

// Takes over an accepted TCP socket: its TLS handshake runs on the manager's
// thread, then it becomes the director or waits (see above).
void EPRemoteManagerAddNewRemote(EPRemoteManager *manager, int socket);
// The same for a student (tag 4096 and up).
void EPRemoteManagerAddNewStudent(EPRemoteManager *manager, int socket);
// Closes the director's link: flags, name and pairing state are cleared, and
// disconnected fires when it had been admitted.
void EPRemoteManagerCloseConnection(EPRemoteManager *manager);
bool EPRemoteManagerHasDirectorConnection(EPRemoteManager *manager);
bool EPRemoteManagerHasAuthorizedDirectorConnection(EPRemoteManager *manager);
bool EPRemoteManagerDirectorSupportsThumbnailImages(EPRemoteManager *manager);
// The director's name (the manager's, not retained) or NULL.
TWString *EPRemoteManagerGetConnectedRemoteName(EPRemoteManager *manager);
void EPRemoteManagerSetConnectedRemoteName(EPRemoteManager *manager, TWString *name);
int EPRemoteManagerStudentConnectionCount(EPRemoteManager *manager);
// Admits a remote: the director (NULL) or a student.
void EPRemoteManagerSetupConnectedState(EPRemoteManager *manager, EPConnectedRemote *student);

// ---- sending ----

void EPRemoteManagerSendCommandToRemote(EPRemoteManager *manager, int target, const char *name,
                                        TWObject *value);
void EPRemoteManagerSendCommand(EPRemoteManager *manager, const char *name, TWObject *value);
// To the student, or to the director when the student is NULL.
void EPRemoteManagerSendRemoteCommand(EPRemoteManager *manager, EPConnectedRemote *student, const char *name,
                                      TWObject *value);
// Sends to the target and destroys the packet in every case.
void EPRemoteManagerSendPacketToRemote(EPRemoteManager *manager, int target, TSPPacket *packet);
void EPRemoteManagerUpdateClientList(EPRemoteManager *manager, TWObject *value, int target);
void EPRemoteManagerUpdateLayoutSettings(EPRemoteManager *manager, TWObject *value, int target);
void EPRemoteManagerSetDisplayPinlinkCode(EPRemoteManager *manager, TWString *code);
void EPRemoteManagerSendPinlinkCode(EPRemoteManager *manager);

// ---- settings ----

void EPRemoteManagerSetSendEncodedFramesToDirector(EPRemoteManager *manager, bool send);
void EPRemoteManagerSetVideoDataType(EPRemoteManager *manager, int type);
int EPRemoteManagerGetVideoDataType(EPRemoteManager *manager);
void EPRemoteManagerSetAlwaysTranscodeVideoStreamsToStudent(EPRemoteManager *manager, bool always);
void EPRemoteManagerSetScaleTranscodedVideoStreamsInHalf(EPRemoteManager *manager, bool half);

// ---- pairing and the paired remotes ("PairedRemotes") ----

// The code the user typed for the remote that asked to be paired.
void EPRemoteManagerVerifyAuthenticationCode(EPRemoteManager *manager, int attempt, TWString *code);
// New text (+1) of the numeric address of the remote that asked to be
// paired (what the prompt can trust: the name is only the remote's claim), or
// NULL when none is asking.
TWString *EPRemoteManagerCopyPairingRemoteAddress(EPRemoteManager *manager);
// Sends "PairingDenied" to the remote that asked to be paired.
void EPRemoteManagerDenyPairing(EPRemoteManager *manager);
// New dictionary: each record under its "id" number.
TWDictionary *EPRemoteManagerGetPairedRemotes(EPRemoteManager *manager);
void EPRemoteManagerUnpairRemote(EPRemoteManager *manager, int id);
// A new copy of the record with that "id", or NULL.
TWDictionary *EPRemoteManagerGetRemoteForID(EPRemoteManager *manager, int id);
// Sends the director a new challenge.
void EPRemoteManagerValidateRemote(EPRemoteManager *manager);
void EPRemoteManagerUpdatePairedRemoteConnectionTime(EPRemoteManager *manager);
// New texts and number for now: "M/D/YYYY", "H:MM AM" and seconds since 1970.
void EPRemoteManagerGetConnectionTimeInfo(TWString **date, TWString **time, TWNumber **seconds);

// ---- students' records ----

EPConnectedRemote *EPConnectedRemoteCreate(void);
void EPConnectedRemoteStop(EPConnectedRemote *remote);
// Frees a record whose socket set has ended (or never started).
void EPConnectedRemoteDestroy(EPConnectedRemote *remote);
// The student whose socket set is `set`, or whose tag is the non-zero tag.
EPConnectedRemote *EPRemoteManagerGetRemoteWithTag(EPRemoteManager *manager, int tag, TWSocketSet *set);
