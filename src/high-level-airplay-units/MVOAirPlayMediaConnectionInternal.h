// The media connection's record and the functions its two source files share
// (connection and pairing; playback, poll and events). Every function here
// expects the connection mutex held (MVOMediaScope) unless it says otherwise.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "high-level-airplay-units/MVOAirPlayMediaConnection.h"
#include "high-level-airplay-units/MVOLiveRecordsInternal.h"
#include "pairing/AirPlayPairing.h"
#include "pairing/AirPlayPinPairing.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "twfoundation/timer/TWTimer.h"

#define MEDIA_TAG "MVOMedia"

// What a request on the request connection was, so that its reply is read for
// what it answers (replies come back in the order of the requests).
enum class MVOMediaRequestKind {
    kPairSetup,
    kPairVerify,
    kPairPinStart,
    kPairSetupPin,
    kServerInfo,
    kPlay,
    kStop,
    kScrubPost,
    kRate,
    kSetProperty,
    kPhoto,
    kScrubGet,
    kPlaybackInfo,
};

struct MVOAirPlayMediaConnection {
    // One lock for the record; callbacks and teardown work queued while it is
    // held run once the outermost holder lets go.
    std::recursive_mutex lock;
    int lockDepth = 0;
    std::vector<std::function<void()>> deferred;
    std::atomic<bool> destroying{false};
    // Hub callbacks run holding callbackLock and only while the generation
    // they were queued in lasts: the hub's Stop moves it on and then waits
    // for a running callback, so none runs after Stop returns.
    std::recursive_mutex callbackLock;
    std::atomic<uint32_t> generation{0};

    TWString *address = nullptr;
    TWString *resolvedAddress = nullptr;
    uint16_t port = 0;
    TWString *savedPassword = nullptr;
    MVOHTTPHeaderSettings *headerSettings = nullptr;
    TWString *sessionID = nullptr;
    TWString *playUUID = nullptr;
    // Holds one reference of the connection's own while it names the set.
    TWSocketSet *socketSet = nullptr;
    int connectionTimeout = -1;
    TWTimer *playbackTimer = nullptr;
    AirPlayPairingContext *pairing[2] = {nullptr, nullptr};
    AirPlayPinPairingContext *pinPairing[2] = {nullptr, nullptr};
    MVMediaConnectionFailType failType = 0;
    MVNCMediaState state = 0;
    MVNCMediaV2State v2State = 0;
    MVNCMediaV2State tagState[2] = {0, 0};
    bool v2Protocol = true;
    bool doPairSetup = false;
    bool hasPin = false;
    double airTunesVersion = 0.0;
    bool ownReceiver = false;
    bool playbackError = false;
    TWString *mediaURL = nullptr;
    double startPosition = 0.0;
    bool loops = false;
    TWData *photoData = nullptr;
    TWString *photoContentType = nullptr;
    bool photoPending = false;
    int playRetries = 0;
    double duration = 0.0;
    double position = 0.0;
    uint32_t mediaState = 0;
    bool playPending = false;
    bool forceDisconnected = false;
    bool reconnectEnabled = false;
    bool reconnecting = false;
    float volume = 0.0f;
    bool muted = false;
    double rate = 1.0;
    int holdCount = 0;
    struct timeval connectTime = {0, 0};
    // Re-pairs and restarts made on each connection in this connection attempt.
    int repairs[2] = {0, 0};
    // Kinds of the requests on the request connection still waiting for replies.
    std::deque<MVOMediaRequestKind> pending;

    void *userData = nullptr;
    MVOMediaConnectionDidConnect didConnect = nullptr;
    MVOMediaConnectionDidDisconnect didDisconnect = nullptr;
    MVOMediaConnectionWantsPassword wantsPassword = nullptr;
    MVOMediaConnectionStateDidChange stateDidChange = nullptr;
    MVOMediaConnectionMediaStateDidChange mediaStateDidChange = nullptr;
    MVOMediaConnectionDidDisplayPhoto didDisplayPhoto = nullptr;
    MVOMediaConnectionAlreadyInUse alreadyInUse = nullptr;
    MVOMediaConnectionGetInterfaces getInterfaces = nullptr;
};

// Holds the connection mutex; the outermost scope runs the queued work after
// unlocking.
class MVOMediaScope {
  public:
    explicit MVOMediaScope(MVOAirPlayMediaConnection *connection);
    ~MVOMediaScope();
    MVOMediaScope(const MVOMediaScope &) = delete;
    MVOMediaScope &operator=(const MVOMediaScope &) = delete;

  private:
    MVOAirPlayMediaConnection *c;
};

// A callback of the connection's socket set or playback timer, which hold
// nothing but the connection's address: it goes on only while the connection
// lives (`entered`), and then holds the connection mutex as MVOMediaScope does.
// Destroy waits for the callbacks inside before it frees the record; one that
// comes later finds it gone without reading it.
class MVOMediaCallbackScope {
  public:
    explicit MVOMediaCallbackScope(MVOAirPlayMediaConnection *connection);
    bool entered() const { return inside_.entered; }

  private:
    MVOLiveRecords::Scope inside_;
    std::optional<MVOMediaScope> locked_;
};

// Queues work to run outside the lock; hub callbacks are dropped once the
// connection is being destroyed.
void MVOMediaDefer(MVOAirPlayMediaConnection *c, std::function<void()> work);
void MVOMediaNotify(MVOAirPlayMediaConnection *c, std::function<void()> callback);

int MVOMediaTagIndex(int tag);
void MVOAirPlayMediaConnectionSetConnectionState(MVOAirPlayMediaConnection *c, MVNCMediaState state);
void MVOAirPlayMediaConnectionSetConnectionV2State(MVOAirPlayMediaConnection *c, MVNCMediaV2State state,
                                                   int tag);
// The state changes of the playback path: through the v2 state on the v2 protocol.
void MVOMediaSetReadyOrPlayingState(MVOAirPlayMediaConnection *c, MVNCMediaState state);
// Ends the connection's playback timer (destroyed outside the lock).
void MVOMediaDropPlaybackTimer(MVOAirPlayMediaConnection *c);
// Fails with fail type 2 and reports it (alreadyInUse for 453).
void MVOMediaFailWithStatus(MVOAirPlayMediaConnection *c, int status);

// Header lists built in order.
class MVOMediaHeaders {
  public:
    void add(const char *name, const char *value);
    void add(const char *name, TWString *value);
    const MVEPHTTPHeaders *get();

  private:
    std::vector<std::string> names, values;
    std::vector<char *> namePointers, valuePointers;
    MVEPHTTPHeaders headers{};
};

// Sends a request on the request connection and remembers what it was.
// Requests on the event connection are not remembered (their replies follow
// its pairing state).
bool MVOMediaSendRequest(MVOAirPlayMediaConnection *c, MVOMediaRequestKind kind, const char *method,
                         const char *uri, const char *protocol, MVOMediaHeaders &headers, const void *body,
                         size_t length, int tag);
void MVOAirPlayMediaConnectionStartLocked(MVOAirPlayMediaConnection *c);
void MVOAirPlayMediaConnectionStopLocked(MVOAirPlayMediaConnection *c);
// Makes a session id when there is none; false when the random source fails.
bool MVOMediaEnsureSessionID(MVOAirPlayMediaConnection *c);

// Pairing (connection file).
int MVOMediaConnectionProcessPairSetupVerify(MVOAirPlayMediaConnection *c, MVEPHTTPResponse *response,
                                             TWSocketSet *set, int tag);
int MVOMediaConnectionProcessPinPairSetup(MVOAirPlayMediaConnection *c, MVEPHTTPResponse *response,
                                          TWSocketSet *set, int tag);
int MVOAirPlayMediaConnectionRequestPairVerify(MVOAirPlayMediaConnection *c, int tag);
void MVOAirPlayMediaConnectionRepair(MVOAirPlayMediaConnection *c, TWSocketSet *set, int tag);
void MVOAirPlayMediaConnectionPostPairPinStart(MVOAirPlayMediaConnection *c, int tag);
const char *LogMediaSocketError(int socketError);

// Playback (playback file).
void MVOMediaPlayOrSendPhoto(MVOAirPlayMediaConnection *c);
void MVOMediaHandlePlaybackReply(MVOAirPlayMediaConnection *c, MVOMediaRequestKind kind,
                                 MVEPHTTPResponse *response);
void MVOMediaStopPlayingLocked(MVOAirPlayMediaConnection *c);
// The poll and the event callback keep their plain names inside a namespace
// of their own, so that other units' callbacks of the same name cannot clash.
bool MVOAirPlayMediaConnectionHandlePlaybackInfoResponse(MVOAirPlayMediaConnection *c,
                                                         MVEPHTTPResponse *response);
bool MVOAirPlayMediaConnectionHandleEventDict(MVOAirPlayMediaConnection *c, TWDictionary *event);
namespace MVOMedia {
void ScrubTimerProc(TWTimer *timer, void *connection);
// The socket set's request callback: the receiver's events.
void SocketSetDidReceiveHTTPRequest(TWSocketSet *set, int tag, MVEPHTTPRequest *request, void *context);
} // namespace MVOMedia
