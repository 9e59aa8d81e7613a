// The record behind MVOCastMirroringConnection and the operations shared by
// the connection, its send loop and their tests.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "googlecast/CastChannel.h"
#include "googlecast/MVOCastMirroringConnection.h"
#include "rtp/CastRTPSourceStream.h"
#include "twfoundation/TWData.h"
#include "twfoundation/timer/TWTimer.h"

#define MVMIRROR_TAG "MVMIRROR"

// What the send loop waits for next.
enum : int32_t {
    kMVOCastWaitGoOn = 0,
    kMVOCastWaitSocketBlocked = 1,
    kMVOCastWaitVideoPacing = 2,
    kMVOCastWaitSlotBudget = 3,
    kMVOCastWaitNothingToSend = 4,
};

// The per-slot datagram cap: the largest of the last three slot values.
struct MVOCastMirroringSlotBudget {
    int32_t recent[3] = {0, 0, 0};
    uint32_t index = 0;
};
// Stores the value for a slot that starts with `unsent` packets queued (10
// under 30, else unsent / 3 up to 20) and answers the new cap.
int32_t MVOCastMirroringSlotBudgetNext(MVOCastMirroringSlotBudget *budget, uint32_t unsent);

// Datagrams the streams handed to the send callback that have not left yet,
// oldest first. The loop sends them together, by sendmmsg, before it waits
// and whenever the batch is full; what a blocked socket did not take stays,
// in order, for the next try.
struct MVOCastOutgoingBatch {
    static constexpr uint32_t kCapacity = 32;
    static constexpr uint32_t kDatagramBytes = 1500;
    std::vector<uint8_t> bytes; // kCapacity slots of kDatagramBytes, made on first use
    uint16_t lengths[kCapacity] = {};
    uint32_t first = 0; // the oldest datagram's slot
    uint32_t count = 0;
};

struct _MVOCastMirroringConnection {
    TWString *serverAddress = nullptr; // under configMutex
    uint16_t port = 0;
    std::atomic<uint8_t> audioEnabled{1};
    std::atomic<uint8_t> videoEnabled{1};
    std::atomic<uint8_t> isAudioOnly{0};
    std::atomic<uint8_t> keepChannelOnCleanup{0};
    std::mutex configMutex;

    // The thread; threadMutex guards the handle and threadEnded.
    std::thread thread;
    std::thread::id threadId;
    std::mutex threadMutex;
    std::condition_variable threadEndedCondition;
    bool threadEnded = true;
    std::atomic<bool> stopRequested{false};

    std::mutex connectMutex;
    std::condition_variable connectCondition;
    bool answered = false; // under connectMutex

    std::mutex queueMutex; // both streams, waitReason and the loop's counters
    std::condition_variable sendCondition;
    std::condition_variable spareCondition; // CastMirroringOutputBufferTickler only
    int32_t waitReason = kMVOCastWaitGoOn;
    MVOCastOutgoingBatch outgoing; // under queueMutex

    TWUDPServer *udpServer = nullptr;
    sockaddr_in receiverRtpAddress{};   // set before streaming starts, read-only after
    sockaddr_in6 receiverRtpAddress6{}; // the same as an IPv4-mapped address
    bool sendToMapped = false;          // the socket is IPv6 (dual-stack)

    std::mutex channelMutex; // the pointer, not the channel
    CastChannelContext *channel = nullptr;

    uint32_t audioSsrc = 0, videoSsrc = 0;
    uint16_t receiverUdpPort = 0;
    CastRTPSourceStream *audioStream = nullptr; // under queueMutex
    CastRTPSourceStream *videoStream = nullptr; // under queueMutex
    struct timeval startTime {};
    std::atomic<uint32_t> offerSequenceNumber{0};

    std::atomic<int32_t> connectionTimeout{0};
    bool connectionTimeoutSet = false;
    std::mutex timerMutex;
    TWTimer *connectTimer = nullptr; // under timerMutex

    mv_size displayConstraints{0, 0};
    std::atomic<uint8_t> isOverscanned{0};
    TWData *aesKey = nullptr;    // 16 bytes, made when the application is ready
    TWData *aesIvMask = nullptr; // 16 bytes

    std::atomic<int32_t> failType{MVConnectionFailTypeNone};
    std::atomic<int32_t> state{MVNCCastMirroringStateNotConnected};
    std::atomic<uint8_t> isRunning{0};

    MVOCastMirroringDidConnectCallback didConnect = nullptr;
    MVOCastMirroringDidDisconnectCallback didDisconnect = nullptr;
    MVOCastMirroringWantsPasswordCallback wantsPassword = nullptr;
    MVOCastMirroringReadyForFramesCallback readyForFrames = nullptr;
    MVOCastMirroringAlreadyInUseCallback alreadyInUse = nullptr;
    MVOCastMirroringStateDidChangeCallback stateDidChange = nullptr;
    MVOCastMirroringHasDisplayConstraintsCallback hasDisplayConstraints = nullptr;
    MVOCastMirroringHasUpdatedVideoBufferFillCallback hasUpdatedVideoBufferFill = nullptr;
    void *context = nullptr;
    TWUDPServerInterfacesCallback getInterfaces = nullptr;

    // Callbacks in progress on the channel's threads and the timer's, which
    // Destroy waits for.
    std::mutex callbackMutex;
    std::condition_variable callbackCondition;
    int32_t callbacksInProgress = 0;

    // Counters of the send loop (under queueMutex), for tests and benchmarks.
    uint64_t loopPasses = 0;
    uint64_t waits[5] = {0, 0, 0, 0, 0};
    uint64_t datagramsSent = 0;
    int32_t slotBudget = 10;
    int32_t highestSlotBudget = 10;
};

void MVOCastMirroringConnectionSetConnectionState(MVOCastMirroringConnection *connection,
                                                  MVNCCastMirroringState state);
// A failure: fail type 3 and state 192, then the connection's thread is told
// to end (not waited for: this runs on the channel's threads).
void MVOCastMirroringConnectionSetError(MVOCastMirroringConnection *connection);

// The webrtc namespace's handler (the channel's receive thread): takes the
// ANSWER to our OFFER.
void _MVOCastWebRTCNamespaceHandler(const CastMessage *message, CastChannelContext *channel,
                                    void *connection);

// ---- The send loop and the feedback path ----
// Runs on the connection's thread until Stop; ends with the cleanup.
void MVOCastMirroringConnectionSendPackets(MVOCastMirroringConnection *connection);
int64_t CastMirroringSendPacketCallback(void *connection, const uint8_t *bytes, size_t length);
int64_t CastMirroringSendPacketPiecesCallback(void *connection, const uint8_t *header, size_t headerLength,
                                              const uint8_t *payload, size_t payloadLength);
void MVOCastMirroringReceivedUDPData(TWUDPServer *server, unsigned char *bytes, long length,
                                     struct sockaddr *from, uint32_t fromLength, void *connection);
void CastMirroringOutputBufferTickler(TWUDPServer *server, void *connection);
// Sends the waiting datagrams (under queueMutex). Answers kMVOCastWaitGoOn
// when none is left, else what to wait for before the next try:
// kMVOCastWaitSocketBlocked for a blocked socket, kMVOCastWaitSlotBudget for
// any other failure.
int32_t MVOCastMirroringFlushOutgoing(MVOCastMirroringConnection *connection);
// The thread's cleanup: UDP server, state 0, timer, application and channel,
// streams.
void MVOCastMirroringConnectionCleanupThread(MVOCastMirroringConnection *connection);
// Binds the UDP socket, makes both streams and runs the send loop (from the
// connection's thread once the answer came). False (after cleanup) when the
// socket could not be set up.
bool _MVOCastMirroringStartStreaming(MVOCastMirroringConnection *connection);

// ---- For tests and benchmarks ----
// Streams to `receiver` without a channel: key and IV mask as given (16
// bytes each), then the "Cast Mirroring" thread runs the streaming part
// alone. Stop ends it as usual.
bool _MVOCastMirroringConnectionStartStreamingForTesting(MVOCastMirroringConnection *connection,
                                                         const sockaddr_in *receiver, const uint8_t key[16],
                                                         const uint8_t ivMask[16]);
