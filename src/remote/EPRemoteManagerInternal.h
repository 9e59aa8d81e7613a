// Inside the remote-control host: the manager and its links.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/EPRemoteManager.h"
#include "remote/TWRemoteFileBrowser.h"
#include "socket-set/TWSocketSet.h"
#include "tarnwick-streaming-protocol/TSPConnection.h"
#include "tarnwick-streaming-protocol/TSPQOSManager.h"
#include "twfoundation/TWKVStore.h"

typedef struct EPRemoteVideoControl EPRemoteVideoControl;

// One TLS link: the director, a connection waiting to replace it, or a
// student. The pairing fields are guarded by the manager's lock.
struct EPConnectedRemote {
    int tag = 0; // 0 for the director and pending links, 4096 and up for students
    bool student = false;
    std::atomic<bool> authorized{false};
    std::atomic<bool> admitted{false}; // connected callback sent, disconnected owed
    TWSocketSet *set = nullptr;        // retained
    TSPQOSManager *qos = nullptr;
    TSPConnection *connection = nullptr;
    EPRemoteManager *manager = nullptr;
    TWString *name = nullptr;
    std::string peerAddress; // numeric, set before the link is reachable
    SSL *tlsSession = nullptr;
    bool waitingForKeyFrame = true;
    bool connectedStateSent = false;
    std::mutex deviceLocks[kEPRemoteVideoDeviceCount];
    // Pairing state of this link.
    TWString *pendingPairCode = nullptr;
    TWString *publicKeyText = nullptr;
    EVP_PKEY *publicKey = nullptr;
    uint8_t challenge[256] = {};
    size_t challengeLength = 0;
    int version[4] = {0, 0, 0, 0};
    // Life.
    std::atomic<int> references{1};  // the manager's list holds one
    std::atomic<bool> ending{false}; // no more bytes are read
    bool attached = false;           // reachable from the manager
    bool setDone = false;            // the set's disconnect callback has run
    bool freeQueued = false;
    TWRemoteFileBrowserHost *browser = nullptr; // students
};

struct EPRemoteHandshake {
    int fd = -1;
    SSL *session = nullptr;
    int flags = 0;
    short events = POLLIN;
    bool student = false;
    std::chrono::steady_clock::time_point deadline;
};

struct EPRemoteJob {
    enum Kind { Close, Free, Handshake } kind;
    EPConnectedRemote *link = nullptr;
    int fd = -1;
    bool student = false;
};

struct EPRemoteManager {
    std::mutex lock;
    // Serialises the authentication, connected and disconnected callbacks and
    // is held while they run. They may wait for other components: the
    // controller stops the screen capture in its disconnected callback, and
    // that stop waits for the encoder thread, which relays frames through
    // `videoLock`. So it is only ever taken with no other lock of the manager
    // held. The callback slots are written under it and under `lock`, so that
    // a path holding `lock` may read them.
    std::recursive_mutex callbackLock;
    std::condition_variable changed;

    std::mutex videoLock; // the video relay's slots and controls; taken before `lock`
    EPRemoteVideoControl *videoControls[kEPRemoteVideoDeviceCount] = {};
    int videoDataType = 0;
    TWString *pinlinkCode = nullptr;
    bool sendEncodedFramesToDirector = false;
    bool alwaysTranscode = false;
    bool scaleInHalf = false;

    EPConnectedRemote *director = nullptr;
    std::vector<EPConnectedRemote *> pending, students, all;
    EPConnectedRemote *pairingSubject = nullptr;
    TWString *connectedName = nullptr;
    int studentTagCounter = 0;
    int studentCount = 0;
    TWSocketSet *spareStudentSet = nullptr;

    void *context = nullptr;
    EPRemoteManagerAuthenticationCallback authentication = nullptr;
    EPRemoteManagerConnectedCallback connected = nullptr;
    EPRemoteManagerDisconnectedCallback disconnected = nullptr;
    EPRemoteManagerDevicePropertyCallback deviceProperty = nullptr;
    EPRemoteManagerLayoutPropertyCallback layoutProperty = nullptr;
    EPRemoteManagerWantsPreCacheCallback wantsPreCache = nullptr;
    EPRemoteManagerReceivedRemoteCommandCallback receivedCommand = nullptr;

    TWKVStore *store = nullptr;
    TWDictionary *paired = nullptr;
    uint32_t nextRemoteID = 1;

    SSL_CTX *tls = nullptr;
    TWData *certificate = nullptr;
    TWData *privateKey = nullptr;
    std::string certificateText;

    std::mutex browserLock;
    TWRemoteFileBrowserHost *browser = nullptr;
    TWString *lastBrowserPath = nullptr;

    // The manager's thread.
    std::thread service;
    int wake[2] = {-1, -1};
    std::deque<EPRemoteJob> jobs;
    bool stopping = false;
    int handshakeMs = kEPRemoteDefaultHandshakeMs;
    int handshakes = 0;
};

// Reads one command payload from the link and obeys it (its receive thread).
void _EPRemoteHandleCommandPayload(EPRemoteManager *m, EPConnectedRemote *link, const uint8_t *bytes,
                                   size_t length);

// Pairing (EPRemoteManagerPairing.cpp), on a link's receive thread.
void _EPRemoteHandleInfo(EPRemoteManager *m, EPConnectedRemote *link, TWObject *data);
void _EPRemoteHandleValidate(EPRemoteManager *m, EPConnectedRemote *link, TWObject *data);
// Lock held: sends the link a new challenge.
void _EPRemoteSendChallengeLocked(EPRemoteManager *m, EPConnectedRemote *link);
// Lock held: the link's name in the paired record is brought up to date.
void _EPRemoteUpdateConnectionTimeLocked(EPRemoteManager *m, EPConnectedRemote *link);
void _EPRemoteSavePairedLocked(EPRemoteManager *m);
// The connection time texts for a moment (local time).
void _EPRemoteFormatConnectionTime(time_t when, TWString **date, TWString **time, TWNumber **seconds);

// Links (EPRemoteManager.cpp). A pointer taken out of the lock is retained
// under it and released afterwards; the last release frees the link.
void _EPRemoteRetainLocked(EPConnectedRemote *link);
void _EPRemoteRelease(EPConnectedRemote *link);
// Queues a command to one link (lock not held).
void _EPRemoteSendToLink(EPRemoteManager *m, EPConnectedRemote *link, const char *name, TWObject *value);
// Lock held: queues a packet copy on the link.
void _EPRemoteQueueLocked(EPConnectedRemote *link, TSPPacket *packet);
// Ends a link: detached, state cleared, disconnected fired once when it was
// admitted, its set closed on the manager's thread. Lock not held.
void _EPRemoteEndLink(EPRemoteManager *m, EPConnectedRemote *link);
// Makes a link that passed its challenge the director (or admits the student).
void _EPRemoteAdmit(EPRemoteManager *m, EPConnectedRemote *link);
// The authentication callback (lock not held).
void _EPRemoteCallAuthentication(EPRemoteManager *m, TWString *name, int attempt);
// A readable copy of text from a remote for log lines.
std::string _EPRemoteForLog(const TWString *text);

// The hook of the video relay: video-control packets for a newly admitted
// remote (none while no device has a control).
void _EPRemoteSendVideoControls(EPRemoteManager *m, EPConnectedRemote *student);
// The last student has gone: every enabled control stops re-encoding.
void _EPRemoteVideoStopEncoders(EPRemoteManager *m);
// The manager ends: every control goes (no callback after).
void _EPRemoteVideoDestroyControls(EPRemoteManager *m);
