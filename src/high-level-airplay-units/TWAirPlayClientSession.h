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
// True with the audio key and IV written; false (nothing written) before SETUP made the stream key.
bool TWAirPlayClientSessionDeriveAudioKeyAndIV(TWAirPlayClientSession *session, uint8_t key[16],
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

// ---- Receiver role ----
//
// A session created with role 1 and a socket a sender has already connected
// answers that sender's side of the protocol on it (tag 94): legacy and PIN
// pair-setup and pair-verify, GET /info, OPTIONS, SETUP, RECORD, TEARDOWN and
// /feedback, and requests its owner registers handlers for. SETUP, RECORD,
// TEARDOWN and registered handlers are served only after a completed
// pair-verify; a failed pairing step is refused and fails the negotiation
// (negotiation callback with 0x8003). Runs on the session's socket-set thread.

// type: the stream's "type"; stream: its entry of the request; *dataPort: the
// port to announce (0 when none); reply: the reply entry, which the callback
// may add to.
typedef void (*TWAirPlayClientSessionSetupStreamCallback)(TWAirPlayClientSession *session, uint32_t type,
                                                          TWDictionary *stream, uint16_t *dataPort,
                                                          TWDictionary *reply, void *context);
typedef void (*TWAirPlayClientSessionRecordStreamCallback)(TWAirPlayClientSession *session, uint32_t type,
                                                           int unused1, int unused2, void *context);
// Only its presence is consulted: TEARDOWN is answered 200 when one is set.
typedef void (*TWAirPlayClientSessionTeardownStreamCallback)(TWAirPlayClientSession *session, uint32_t type,
                                                             void *context);
// 0 handled, 2 or 3 not handled (the next matching handler is tried), any
// other value failed (answered 500). The request is lent for the call.
typedef int (*TWAirPlayClientSessionRequestHandler)(TWAirPlayClientSession *session, MVEPHTTPRequest *request,
                                                    int tag, void *callbackContext, void *handlerContext);
typedef struct TWAirPlayClientSessionHandler TWAirPlayClientSessionHandler;

enum : int {
    kTWAirPlayClientSessionTagEventListener = 229,
    kTWAirPlayClientSessionTagEventAccepted = 230,
};
enum : uint16_t { kTWAirPlayClientSessionReceiverTimingPort = 54460 };

// Adds the adopted socket as tag 94 (HTTP framing) when that tag has none
// yet and answers that call's result (1 or 0); otherwise the descriptor
// already on tag 94.
int TWAirPlayClientSessionStart(TWAirPlayClientSession *session);
void TWAirPlayClientSessionSetCallbackContext(TWAirPlayClientSession *session, void *context);
void TWAirPlayClientSessionSetSetupStreamCallback(TWAirPlayClientSession *session,
                                                  TWAirPlayClientSessionSetupStreamCallback callback);
void TWAirPlayClientSessionSetRecordStreamCallback(TWAirPlayClientSession *session,
                                                   TWAirPlayClientSessionRecordStreamCallback callback);
void TWAirPlayClientSessionSetTeardownStreamCallback(TWAirPlayClientSession *session,
                                                     TWAirPlayClientSessionTeardownStreamCallback callback);
// The dictionary GET /info answers (retained; NULL: an empty one, the default),
// e.g. the "displays" a receiver shows.
void TWAirPlayClientSessionSetInfoReply(TWAirPlayClientSession *session, TWDictionary *info);
// Handlers are matched by method and path: without the exact flag on either
// side a request path that begins with the handler's path matches. Register
// and deregister before the connection starts. 0, or 0x8004 when a handler of
// the same method, path and flag exists.
TWAirPlayClientSessionError
TWAirPlayClientSessionRegisterHandler(TWAirPlayClientSession *session, TWString *method, TWString *path,
                                      int exact, TWAirPlayClientSessionRequestHandler handler,
                                      void *handlerContext);
// 0, or 0x8001 when the record is not registered.
TWAirPlayClientSessionError TWAirPlayClientSessionDeregisterHandler(TWAirPlayClientSession *session,
                                                                    TWAirPlayClientSessionHandler *handler);
// The first matching handler registered after `after` (from the start when NULL).
TWAirPlayClientSessionHandler *_TWAirPlayClientSessionFindHandler(TWAirPlayClientSession *session,
                                                                  const char *method, const char *path,
                                                                  int exact,
                                                                  TWAirPlayClientSessionHandler *after);
// Offers a request to the matching handlers (prefix matching); true when one
// handled it or failed (then answered 500 on `tag`).
bool _AirPlaySessionSocketHandleExternalRequest(TWAirPlayClientSession *session, int tag,
                                                MVEPHTTPRequest *request);
// One pair-setup or pair-verify step of the receiver role, answered on tag
// 94: 0, or -1 when the step failed (refused, negotiation failed).
int _TWAirPlayClientSessionProcessServerPairSetupVerify(TWAirPlayClientSession *session,
                                                        MVEPHTTPRequest *request);
// The negotiation callback with 0x8003.
void _TWAirplaySessionFailNegotiation(TWAirPlayClientSession *session);
// Does nothing; -1.
int _TWAirPlayClientSessionProcessServerPairPinSetup(TWAirPlayClientSession *session);
// Whether a sender completed pair-verify on this receiver-role session.
bool TWAirPlayClientSessionIsPairVerified(TWAirPlayClientSession *session);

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
