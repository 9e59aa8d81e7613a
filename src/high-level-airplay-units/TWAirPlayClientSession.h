// TWAirPlayClientSession: the control session of this sender with one AirPlay
// receiver. One RTSP/1.0 connection (socket tag 199) over which the session
// reads the receiver's GET /info, pairs (HomeKit-style, legacy, PIN or MFi
// SAP), sets up, records and tears down the media streams (type 96 audio,
// type 110 screen) and sends keep-alive feedback. The audio and mirroring
// connections to one receiver share one session through a process-wide
// registry keyed by the receiver's address text.
//
// Replies are matched to their requests by CSeq: the session numbers every
// request it writes and keeps the outstanding ones with their handlers.
// Users that send their own requests on the control connection (FLUSH,
// SET_PARAMETER, GET_PARAMETER) do so through TWAirPlayClientSessionSendRequest
// so that their replies reach them. A request without a reply fails after the
// reply deadline (TWAirPlayClientSessionSetReplyDeadline); waiting for the
// user's PIN does not count.
//
// The session and the registry are locked; no callback runs under a lock.
// Callbacks run on the session's socket-set threads, except a joining user's
// negotiation callback when the session is already negotiated (it runs inside
// TWAirPlayClientSessionForEndpoint). After TWAirPlayClientSessionClearCallbacks
// (or ...ForContext) returns, no callback reaches that user; the record stays
// valid while any of its callbacks is in progress. Log tag "HILVLAIRPLAY".
//
// Nothing here logs a PIN, setup code, key or pairing body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "high-level-airplay-units/TWAirPlayInfo.h"
#include "pairing/AirPlayMFiSAP.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "twfoundation/TWObject.h"

typedef struct TWAirPlayClientSession TWAirPlayClientSession;
typedef struct TWAirPlayClientSessionManager TWAirPlayClientSessionManager;

typedef uint32_t TWAirPlayClientSessionError;
constexpr TWAirPlayClientSessionError kTWAirPlayClientSessionSuccess = 0;
constexpr TWAirPlayClientSessionError kTWAirPlayClientSessionNotFound = 0x8001;
// Also: the connection ended with an error, a stream set-up or RECORD failed.
constexpr TWAirPlayClientSessionError kTWAirPlayClientSessionAlreadyRegistered = 0x8002;
constexpr TWAirPlayClientSessionError kTWAirPlayClientSessionNegotiationFailed = 0x8003;
constexpr TWAirPlayClientSessionError kTWAirPlayClientSessionHandlerRegistered = 0x8004;
constexpr TWAirPlayClientSessionError kTWAirPlayClientSessionBandwidth = 0x8005; // SETUP answered 453
constexpr TWAirPlayClientSessionError kTWAirPlayClientSessionNoSocket = 0xd00f;

// Roles.
enum : int {
    kTWAirPlayClientSessionRoleReceiver = 1,
    kTWAirPlayClientSessionRoleClient = 2,
};

// Socket tags.
enum : int {
    kTWAirPlayClientSessionTagControl = 199,
    kTWAirPlayClientSessionTagEvents = 236,
    kTWAirPlayClientSessionTagTiming = 237,
    kTWAirPlayClientSessionTagReceiverControl = 94,
};

// Stream types the system sets up.
enum : uint8_t {
    kTWAirPlayStreamTypeAudio = 96,
    kTWAirPlayStreamTypeScreen = 110,
};

// States (written in log lines). Negotiated: above 20.
enum : uint32_t {
    kTWAirPlayClientSessionStateConnecting = 0,
    kTWAirPlayClientSessionStatePairSetup = 1,
    kTWAirPlayClientSessionStatePairSetupContinue = 2,
    kTWAirPlayClientSessionStatePairVerify = 3,
    kTWAirPlayClientSessionStatePairVerify2 = 5,
    kTWAirPlayClientSessionStatePinStart = 13,
    kTWAirPlayClientSessionStatePinSetup1 = 15,
    kTWAirPlayClientSessionStatePinSetup2 = 17,
    kTWAirPlayClientSessionStatePinSetup3 = 19,
    kTWAirPlayClientSessionStateNegotiated = 21,
    kTWAirPlayClientSessionStateIdle = 22,
    kTWAirPlayClientSessionStateSetup = 23,
    kTWAirPlayClientSessionStateRecord = 24,
    kTWAirPlayClientSessionStateInfo = 25,
};

typedef void (*TWAirPlayClientSessionNegotiationCallback)(TWAirPlayClientSession *session,
                                                          TWAirPlayClientSessionError error, void *context);
typedef void (*TWAirPlayClientSessionDidEndCallback)(TWAirPlayClientSession *session,
                                                     TWAirPlayClientSessionError error, void *context);
// text is always NULL and number 0; retry is 1 when the receiver refused the
// previous PIN.
typedef void (*TWAirPlayClientSessionWantsPasswordCallback)(TWAirPlayClientSession *session, const char *text,
                                                            int number, int8_t retry, void *context);
typedef void (*TWAirPlayClientSessionSetupDoneCallback)(TWAirPlayClientSession *session, int type,
                                                        uint16_t dataPort, TWDictionary *stream,
                                                        void *streamContext, void *context);
typedef void (*TWAirPlayClientSessionSetupFailedCallback)(TWAirPlayClientSession *session, int type,
                                                          TWAirPlayClientSessionError error,
                                                          void *streamContext, void *context);
typedef void (*TWAirPlayClientSessionRecordCallback)(TWAirPlayClientSession *session, int type,
                                                     TWAirPlayClientSessionError error, void *streamContext,
                                                     void *context);
// The reply to a request sent through TWAirPlayClientSessionSendRequest, lent
// for the call; NULL when the connection ended or the deadline passed first.
typedef void (*TWAirPlayClientSessionResponseCallback)(TWAirPlayClientSession *session,
                                                       MVEPHTTPResponse *response, void *context);

// ---- Creation, joining, release ----

// Creates the session of an endpoint or joins the registered one. password:
// a TWString (client role) or NULL. A join of a negotiated session runs the
// negotiation callback with 0 before returning; a join during negotiation is
// told the outcome (0 or 0x8003) when the negotiation ends. *out holds a
// reference of the caller's either way. 0, 0x8001 (nothing registered and
// createIfMissing false), 0x8002 (registered meanwhile) or 0xd00f.
TWAirPlayClientSessionError TWAirPlayClientSessionForEndpoint(
    TWAirPlayClientSession **out, TWString *endpoint, int role, MVOHTTPHeaderSettings *headerSettings,
    int adoptedSocket, uint16_t port, TWAirPlayClientSessionNegotiationCallback negotiation,
    TWAirPlayClientSessionDidEndCallback didEnd, TWAirPlayClientSessionWantsPasswordCallback wantsPassword,
    TWObject *password, void *context, bool createIfMissing);
TWAirPlayClientSession *TWAirPlayClientSessionRetain(TWAirPlayClientSession *session);
// The new count; when only the registry's reference would be left, the
// session leaves the registry (and is destroyed) and the result is 1.
int TWAirPlayClientSessionRelease(TWAirPlayClientSession *session);
// Called by Release only.
TWAirPlayClientSessionError TWAirPlayClientSessionDestroy(TWAirPlayClientSession **session);
// Drops the creator's callbacks (negotiation, did-end, wants-password and
// context); waits for one in progress on another thread.
void TWAirPlayClientSessionClearCallbacks(TWAirPlayClientSession *session);
// Drops every callback given with this context: the creator's, a joiner's
// pending negotiation callback, stream callbacks and request handlers.
void TWAirPlayClientSessionClearCallbacksForContext(TWAirPlayClientSession *session, void *context);
// Keeps the password (PIN) and resumes pairing in the states that wait for it.
void TWAirPlayClientSessionSetPassword(TWAirPlayClientSession *session, TWString *password);
void TWAirPlayClientSessionSendGetInfoRequest(TWAirPlayClientSession *session);

// Reply deadline in milliseconds for requests of every session (default
// 15000); values below 100 are raised to 100.
void TWAirPlayClientSessionSetReplyDeadline(int milliseconds);
int TWAirPlayClientSessionGetReplyDeadline(void);

// ---- Queries ----

TWString *TWAirPlayClientSessionGetEndpoint(TWAirPlayClientSession *session);
TWString *TWAirPlayClientSessionGetResolvedAddress(TWAirPlayClientSession *session);
// Lent; valid until the session is destroyed (a new /info reply keeps the old
// dictionary alive with the session).
TWDictionary *TWAirPlayClientSessionGetInfo(TWAirPlayClientSession *session);
int32_t TWAirPlayClientGetSessionFlags(TWAirPlayClientSession *session);
uint8_t TWAirPlayClientGetIsHomeKit(TWAirPlayClientSession *session);
bool TWAirPlayClientGetIsMFiSAP(TWAirPlayClientSession *session);
AirPlayMFiSAPCtx *TWAirPlayClientGetMFiSAP(TWAirPlayClientSession *session);
bool TWAirPlayClientSessionHadAudioFirst(TWAirPlayClientSession *session);
bool TWAirPlayClientSessionHasAudio(TWAirPlayClientSession *session);
bool TWAirPlayClientSessionHasMirroring(TWAirPlayClientSession *session);
uint64_t TWAirPlayClientSessionGetConnectionIDForStream(TWAirPlayClientSession *session, uint8_t type);
float TWAirPlayClientSessionGetDeviceVolume(TWAirPlayClientSession *session);
uint32_t TWAirPlayClientSessionGetState(TWAirPlayClientSession *session);
bool TWAirPlayClientSessionGetDeriveStreamKey(TWAirPlayClientSession *session);
uint8_t TWAirPlayClientSessionIsAudioAccessory(TWAirPlayClientSession *session);
int TWAirPlayClientSessionGetTagForControlRequests(void);
// The session's socket set (any tag), NULL after a disconnect. Its lifetime
// is the session's; send control requests through SendRequest below.
TWSocketSet *TWAirPlayClientSessionGetSocketSetForTag(TWAirPlayClientSession *session, int tag);

// Sends an RTSP/1.0 request on the control connection with the session's CSeq
// and hands its reply to callback (which may be NULL). The URI is used as
// given. false when the connection is gone or the request was refused.
bool TWAirPlayClientSessionSendRequest(TWAirPlayClientSession *session, const char *method, const char *uri,
                                       const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                       TWAirPlayClientSessionResponseCallback callback, void *context);

// ---- Streams, feedback and keys ----

// Types 0 to 254; 255 is refused (setup-failed with 0x8002).
void TWAirPlayClientSessionSetupStream(TWAirPlayClientSession *session, uint8_t type, uint16_t timingPort,
                                       TWDictionary *streamFields,
                                       TWAirPlayClientSessionSetupDoneCallback setupDone,
                                       TWAirPlayClientSessionSetupFailedCallback setupFailed,
                                       void *streamContext);
void TWAirPlayClientSessionDoRecordForStream(TWAirPlayClientSession *session, uint8_t type,
                                             TWAirPlayClientSessionRecordCallback record,
                                             void *streamContext);
void TWAirPlayClientSessionTeardownStream(TWAirPlayClientSession *session, uint8_t type);
void TWAirplaySessionSendFeedback(TWAirPlayClientSession *session);
void TWAirplaySessionGetLogs(TWAirPlayClientSession *session);
void TWAirplaySessionGetHistory(TWAirPlayClientSession *session);
void TWAirPlayClientSessionSendEventCommand(TWAirPlayClientSession *session, TWObject *object);
void TWAirPlayClientSessionDeriveAudioKeyAndIV(TWAirPlayClientSession *session, uint8_t key[16],
                                               uint8_t iv[16]);
void TWAirPlayClientSessionDeriveKeyAndIV(TWAirPlayClientSession *session, const char *keyLabel,
                                          const char *ivLabel, uint8_t key[16], uint8_t iv[16]);
void TWAirPlayClientSessionDeriveHomeKitKey(TWAirPlayClientSession *session, const char *salt,
                                            const uint8_t info[8], uint8_t key[32]);
// New dictionary of 32-byte keys (the caller releases it); NULL without
// HomeKit pairing.
TWDictionary *TWAirPlayClientGetCryptors(TWAirPlayClientSession *session);

// The SETUP body values that identify this machine: "deviceID" and
// "macAddress" are this machine's MAC address ("aa:bb:..", or a random one
// kept in the pairing store when there is none); "sessionUUID" is new per
// session. Lent.
TWString *TWAirPlayClientSessionGetMACAddress(TWAirPlayClientSession *session);
TWString *TWAirPlayClientSessionGetSessionUUID(TWAirPlayClientSession *session);

// ---- Registry ----

TWAirPlayClientSessionManager *TWAirPlayClientSessionManagerShared(void);
// 0 with *out the session (no reference added), or 0x8001.
TWAirPlayClientSessionError TWAirPlayClientSessionManagerFindSession(TWAirPlayClientSession **out,
                                                                     TWString *key);
// 0 (the registry holds a reference) or 0x8002.
TWAirPlayClientSessionError TWAirPlayClientSessionManagerAddSession(TWAirPlayClientSession *session);
// Removes this session's own entry only: 0, or 0x8001.
TWAirPlayClientSessionError TWAirPlayClientSessionManagerRemoveSession(TWAirPlayClientSession *session);
// Sessions listed (diagnosis and tests).
uint32_t TWAirPlayClientSessionManagerCount(void);
int32_t TWAirPlayClientSessionGetRetainCount(TWAirPlayClientSession *session);

// Derive-stream-key rule on the receiver's status flags.
bool TWAirPlayClientSessionStatusFlagsDeriveStreamKey(int32_t flags);
