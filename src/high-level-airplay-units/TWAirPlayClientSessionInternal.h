// The session record and the helpers its parts share (the session itself,
// its negotiation and its stream requests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "pairing/AirPlayMFiSAP.h"
#include "pairing/AirPlayPairing.h"
#include "pairing/AirPlayPinPairing.h"
#include "pairing/AirplayHomeKitPairing.h"
#include "twfoundation/timer/TWTimer.h"

#define APS_TAG "HILVLAIRPLAY"

enum { kTWAirPlayStreamTypeCount = 255 };

// What an outstanding request was, so that its reply reaches the right part.
enum class APSRequestKind { Info, Negotiation, PinStart, Pin, Setup, Record, Feedback, Teardown, Other, External };

struct APSOutstanding {
    APSRequestKind kind;
    std::chrono::steady_clock::time_point deadline;
    uint8_t type;
    TWAirPlayClientSessionResponseCallback callback;
    void *context;
};

struct APSWaiter {
    TWAirPlayClientSessionNegotiationCallback callback;
    void *context;
};

// A callback to run once the lock is given up; it is skipped when its user
// cleared its callbacks in the meantime.
struct APSDeferred {
    std::function<void()> run;
    std::function<void()> cleanup; // runs whether or not run does
    void *context;
    uint64_t generation;
    uint64_t contextGeneration;
};
typedef std::vector<APSDeferred> APSDeferredList;

struct APSHeader {
    std::string name;
    std::string value;
};
typedef std::vector<APSHeader> APSHeaderList;

struct TWAirPlayClientSession {
    std::atomic<int32_t> retainCount{1};
    std::recursive_mutex lock;
    std::condition_variable_any callbacksIdle;
    std::vector<std::thread::id> callbacksInFlight;
    uint64_t callbackGeneration = 1;
    std::map<void *, uint64_t> contextGenerations;

    uint32_t state = 0;
    TWString *endpoint = nullptr;
    TWString *resolvedAddress = nullptr;
    TWSocketSet *socketSet = nullptr;
    int role = 0;
    MVOHTTPHeaderSettings *headerSettings = nullptr;
    int adoptedSocket = 0;
    uint16_t port = 0;
    double deviceVolume = 0;
    TWDictionary *info = nullptr;
    std::vector<TWDictionary *> oldInfos;
    TWString *password = nullptr;
    TWArray *passwords = nullptr;
    uint8_t pinPairingStarted = 0;
    uint8_t pairVerifyRetried = 0;
    uint8_t pairSetupRestarted = 0; // after a 511
    uint8_t audioAccessory = 0;
    // The stored receiver key while a pair-setup runs again, to tell whether
    // the receiver's identity changed.
    uint8_t expectedPeerKey[32] = {};
    bool expectingPeerKey = false;
    bool pairSetupPerConnection = false;
    AirPlayPairingContext *pairing = nullptr;
    AirPlayPinPairingContext *pinPairing = nullptr;
    AirplayHomeKitPairingCtx *homeKit = nullptr;
    AirPlayMFiSAPCtx *mfiSAP = nullptr;
    TWData *streamKey = nullptr;
    TWData *streamIV = nullptr;
    uint8_t deriveStreamKey = 0;
    uint64_t connectionIDs[kTWAirPlayStreamTypeCount] = {};
    uint8_t hadAudioFirst = 0;
    int32_t statusFlags = 0;
    uint8_t isHomeKit = 0;
    uint8_t useMFiSAP = 0;
    TWString *peerIdentifier = nullptr;
    uint8_t peerKnown = 0;
    TWString *peerDeviceID = nullptr;
    TWString *macAddress = nullptr;
    TWString *sessionUUID = nullptr;

    void *callbackContext = nullptr;
    TWAirPlayClientSessionNegotiationCallback negotiationCallback = nullptr;
    TWAirPlayClientSessionDidEndCallback didEndCallback = nullptr;
    TWAirPlayClientSessionWantsPasswordCallback wantsPasswordCallback = nullptr;
    std::vector<APSWaiter> waiters;
    bool negotiationReported = false;
    bool waitingForUser = false;

    uint8_t recordSent = 0;
    void *streamContexts[kTWAirPlayStreamTypeCount] = {};
    uint16_t timingPorts[kTWAirPlayStreamTypeCount] = {};
    TWAirPlayClientSessionSetupDoneCallback setupDone[kTWAirPlayStreamTypeCount] = {};
    TWAirPlayClientSessionSetupFailedCallback setupFailed[kTWAirPlayStreamTypeCount] = {};
    TWAirPlayClientSessionRecordCallback recordCallbacks[kTWAirPlayStreamTypeCount] = {};
    uint8_t pendingType = 0;

    // Receiver role.
    TWAirPlayClientSessionSetupStreamCallback setupStreamCallback = nullptr;
    TWAirPlayClientSessionRecordStreamCallback recordStreamCallback = nullptr;
    TWAirPlayClientSessionTeardownStreamCallback teardownStreamCallback = nullptr;
    TWObject *infoReply = nullptr;  // what GET /info answers; NULL: an empty dictionary
    std::vector<TWAirPlayClientSessionHandler *> handlers;
    bool serverVerified = false;

    int nextCSeq = 1;
    std::map<int, APSOutstanding> outstanding;
    // Signalled under `lock` whenever a request leaves `outstanding` or the socket set goes.
    std::condition_variable_any repliesChanged;
    TWTimer *deadlineTimer = nullptr;
};

// ---- shared helpers (session file) ----

// True on a thread inside one of a session's socket-set or timer callbacks,
// where a wait for a reply would hold up the thread that delivers it.
bool APSInSessionCallback();

// Queues a callback for the given user context (run by APSRunDeferred).
void APSDefer(TWAirPlayClientSession *s, APSDeferredList &list, void *context, std::function<void()> run);
void APSRunDeferred(TWAirPlayClientSession *s, APSDeferredList &list);
// Writes an RTSP/1.0 request on the control connection with the next CSeq
// and records it; false (nothing recorded) when it could not be written.
// Called with the lock held.
bool APSSendLocked(TWAirPlayClientSession *s, APSRequestKind kind, uint8_t type, const char *method,
                   const char *uri, const APSHeaderList &headers, const void *body, size_t length,
                   TWAirPlayClientSessionResponseCallback callback = nullptr, void *context = nullptr);
// Header values of the settings; empty when unset.
std::string APSDacpID(TWAirPlayClientSession *s);
std::string APSActiveRemote(TWAirPlayClientSession *s);
std::string APSUserAgent(TWAirPlayClientSession *s);
std::string APSDeviceName(TWAirPlayClientSession *s);
std::string APSDeviceID(TWAirPlayClientSession *s);
// Reports the end of the negotiation (once) to the creator and the joiners.
void APSFinishNegotiation(TWAirPlayClientSession *s, TWAirPlayClientSessionError error,
                          APSDeferredList &deferred);
void APSAskForPassword(TWAirPlayClientSession *s, int8_t retry, APSDeferredList &deferred);
bool APSIsNegotiated(const TWAirPlayClientSession *s);

// ---- receiver role (receiver file) ----

// A request on tag 94; the accept callback of the event listener.
void APSReceiverHandleRequest(TWAirPlayClientSession *s, int tag, MVEPHTTPRequest *request);
void APSReceiverAccept(TWSocketSet *set, int listenTag, int fd, const struct sockaddr *peer, void *context);
void APSReceiverFreeHandlers(TWAirPlayClientSession *s);

// ---- negotiation (negotiation file) ----

// Each with the lock held; response may be NULL.
void _AirPlaySessionStartNegotiation(TWAirPlayClientSession *s, APSDeferredList &deferred);
// A reply to a negotiation or PIN request.
void APSHandleNegotiationReply(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                               APSDeferredList &deferred);
int _TWAirPlayClientSessionProcessAirPortHomeKit(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                                 APSDeferredList &deferred);
int _TWAirPlayClientSessionProcessClientPairSetupVerify(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                                        APSDeferredList &deferred);
int _TWAirPlayClientSessionProcessClientPairPinSetup(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                                     APSDeferredList &deferred);
void _TWAirPlayClientSessionSendPinPairStart(TWAirPlayClientSession *s);
int _TWAirPlayClientSessionProcessAuthSetup(TWAirPlayClientSession *s, MVEPHTTPResponse *response,
                                            APSDeferredList &deferred);
void APSResumeWithPassword(TWAirPlayClientSession *s, APSDeferredList &deferred);

// ---- streams (streams file) ----

void APSHandleSetupReply(TWAirPlayClientSession *s, uint8_t type, MVEPHTTPResponse *response,
                         APSDeferredList &deferred);
void APSHandleRecordReply(TWAirPlayClientSession *s, uint8_t type, MVEPHTTPResponse *response,
                          APSDeferredList &deferred);
void APSClearStreamType(TWAirPlayClientSession *s, uint8_t type);
