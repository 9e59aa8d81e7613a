// The output hub's record, shared by its two source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "airplay-ntp/NTPServer.h"
#include "h264/TWH264Encoder.h"
#include "mirrovane-common/MVNetworkClient.h"
#include "twfoundation/timer/TWTimer.h"

#define MVNC_TAG "NETWORKCLIENT"

// Which list an entry lives in.
enum MVNCList : int {
    kMVNCListAudio = 0,
    kMVNCListMirroring = 1,
    kMVNCListAirPlayMedia = 2,
    kMVNCListCastMedia = 3,
    kMVNCListCast = 4,
};

// One connection in its list. The entry outlives its connection, so it is
// the connection's callback context.
struct MVNCEntry {
    MVNetworkClient *hub = nullptr;
    MVNCList list = kMVNCListAudio;
    uint64_t serial = 0;
    void *connection = nullptr;
    TWString *address = nullptr;  // as the client gave it (retained)
    // Cast: the next frame this connection gets must carry the parameter
    // sets (under the Cast mutex).
    bool castNeedsParameterSets = true;
};

// A connection event, taken off the connection's thread.
struct MVNCEvent {
    enum Kind : int {
        kDidConnect,
        kDidDisconnect,
        kWantsPassword,
        kAlreadyInUse,
        kStateDidChange,
        kReadyForFrames,
        kDisplayConstraints,
        kBufferFill,
        kMediaStateDidChange,
        kDidDisplayPhoto,
        kAudioCaptureFailed, // the hub's own: a start of the audio capture recorded nothing
        kLocalOutputEnded,   // the hub's own: a local output's device went away (serial, deviceId)
    };
    Kind kind = kDidConnect;
    MVNCList list = kMVNCListAudio;
    uint64_t serial = 0;
    TWString *address = nullptr;  // retained
    int32_t a = 0, b = 0;
    uint8_t flag = 0;
    // Cast: the sides the connection carried when the event happened.
    bool castVideo = false, castAudio = false;
    double duration = 0, position = 0;
    mv_size size{0, 0};
    int64_t deviceId = 0; // a local output's
};

struct MVNCCallbacks {
    MVNetworkClientDidConnectCallback didConnect = nullptr;
    MVNetworkClientDidDisconnectCallback didDisconnect = nullptr;
    MVNetworkClientWantsPasswordCallback wantsPassword = nullptr;
    MVNetworkClientAlreadyInUseCallback alreadyInUse = nullptr;
    MVNetworkClientStateDidChangeCallback mirroringDidChangeState = nullptr;
    MVNetworkClientStateDidChangeCallback audioDidChangeState = nullptr;
    MVNetworkClientStateDidChangeCallback mediaDidChangeState = nullptr;
    MVNetworkClientMediaStatusUpdateCallback mediaStatusUpdate = nullptr;
    MVNetworkClientHasStatsCallback hasStats = nullptr;
    MVNetworkClientLostContentCallback lostContent = nullptr;
    MVNetworkClientVolumeChangedCallback volumeChanged = nullptr;
    MVNetworkClientEventCallback audioInputsChanged = nullptr;
    MVNetworkClientEventCallback audioOutputsChanged = nullptr;
    MVNetworkClientEventCallback reserved = nullptr;
    MVNetworkClientEventCallback mediaReadyToPlay = nullptr;
    MVNetworkClientAudioFrameCallback audioFrame = nullptr;
    MVVideoCaptureEncodedFrameCallback encodedVideoFrame = nullptr;
    MVVideoCaptureEventCallback encoderReconfigured = nullptr;
    MVNetworkClientEventCallback hadFirstFrame = nullptr;
    MVNetworkClientGetInterfacesCallback getInterfaces = nullptr;
    MVNetworkClientSendFailureCallback sendFailure = nullptr;
    void *context = nullptr;
};

// A report made once every hub mutex is released.
struct MVNCReport {
    enum Kind : int { kDidConnect, kDidDisconnect, kMirroringState, kAudioState } kind = kDidConnect;
    MVConnectionType type = 0;
    int32_t a = 0, b = 0;
    TWString *address = nullptr;  // retained
};

// A local audio output. One that ends before its start has reported it
// connected is reported by that start, once, as failed; one that ends later
// is reported by the hub's event thread.
struct MVNCLocalOutput {
    TWString *address = nullptr; // retained
    uint64_t serial = 0;         // tells a start from a later one of the same id
    bool reported = false;       // its start reported it connected
    bool ended = false;          // it ended before that
};

struct MVNetworkClient {
    int32_t mode = 0;

    // The own receiver (under settingsMutex).
    std::mutex settingsMutex;
    TWString *serverAddress = nullptr;
    uint16_t mirroringPort = 0;
    uint16_t audioPort = 0;
    TWString *savedPassword = nullptr;
    TWString *webSocketAddress = nullptr;

    MVOHTTPHeaderSettings *headerSettings = nullptr;
    std::atomic<bool> remoteConnected{false};
    std::atomic<int32_t> videoQuality{1};
    std::atomic<bool> force720p{false};
    std::atomic<bool> stretchAppsToFit{false};
    std::atomic<bool> compatibilityMode{false};
    std::atomic<float> captureUnderscan{0.0f};
    std::atomic<bool> castUnderscanChosen{false};
    std::atomic<float> volumeLevel{-15.0f};
    std::atomic<float> mediaVolumeLevel{0.0f};
    std::atomic<bool> mediaMuted{false};
    std::atomic<bool> enable4KDisplayConstraints{false};
    std::atomic<bool> captureThreadsDisabled{false};
    std::atomic<int32_t> sendFailureTolerance{10};

    MVCaptureMethod *videoCaptureMethod = nullptr;
    std::atomic<int32_t> availableEncoders{0};
    std::atomic<bool> useHardwareAcceleration{true};
    std::atomic<bool> useMediaHardwareAcceleration{false};

    MVVideoCapture *videoCapture = nullptr;
    MVAudioCapture *audioCapture = nullptr;
    MVMediaCapture *mediaCapture = nullptr;

    // The local audio outputs playing, by device id, so that one that ends
    // by itself is reported by address.
    std::mutex localOutputsMutex;
    std::map<int64_t, MVNCLocalOutput> localOutputs;
    uint64_t nextLocalOutputSerial = 1; // under localOutputsMutex
    // Why the audio capture last could not record (under settingsMutex).
    std::string audioCaptureFailure;

    // The Annex B state of the Cast path. Held by the video fan-out for the
    // whole of a frame, so that it is freed only when no fan-out uses it.
    std::mutex fanOutMutex;
    TWH264BitstreamContextRef bitstream = nullptr;

    std::atomic<bool> mediaLoops{false};
    // Song information: replaced under songMutex; readers take references.
    std::mutex songMutex;
    TWString *songArtist = nullptr;
    TWString *songAlbum = nullptr;
    TWString *songTitle = nullptr;
    TWData *songArtwork = nullptr;

    // Orders starts, stops, end-all and the event handlers. Taken before a
    // list mutex, never held across a report.
    std::mutex lifecycleMutex;
    // The list mutexes; the hub holds at most one at a time.
    std::mutex audioMutex;
    std::mutex mirroringMutex;
    std::mutex mediaMutex;
    std::mutex castMutex;
    std::mutex reservedMutex;
    std::vector<MVNCEntry *> mirroringList;
    std::vector<MVNCEntry *> audioList;
    std::vector<MVNCEntry *> airPlayMediaList;
    std::vector<MVNCEntry *> castMediaList;
    std::vector<MVNCEntry *> castList;
    std::vector<void *> reservedList;
    std::atomic<uint64_t> nextSerial{1};

    // Under lifecycleMutex.
    NTPServer *audioTimingServer = nullptr;
    NTPServer *mirroringTimingServer = nullptr;
    TWTimer *keepAliveTimer = nullptr;

    std::mutex callbacksMutex;
    MVNCCallbacks callbacks;

    // The event thread.
    std::mutex eventMutex;
    std::condition_variable eventCondition;
    std::deque<MVNCEvent> events;
    bool eventsRunning = true;
    std::thread eventThread;
};

MVNCCallbacks MVNCCallbacksOf(MVNetworkClient *hub);
void MVNCPostEvent(MVNCEntry *entry, MVNCEvent event);
// An event of the hub's own, handled on its thread like a connection's.
void MVNCPostHubEvent(MVNetworkClient *hub, MVNCEvent event);
// Runs the reports collected by an operation, then releases their addresses.
void MVNCDeliverReports(MVNetworkClient *hub, std::vector<MVNCReport> &reports);
// Frees the Cast Annex B state (waits for a video fan-out in progress).
void MVNCFreeBitstream(MVNetworkClient *hub);
// Clears the mark that the parameter sets were sent.
void MVNCResetParameterSets(MVNetworkClient *hub);
// Under lifecycleMutex: the desired rate and the display constraints.
void MVNCApplyDisplayConstraints(MVNetworkClient *hub);
// Media event handlers (on the hub's thread).
void MVNCHandleMediaStateDidChange(MVNetworkClient *hub, const MVNCEvent &event);
void MVNCHandleDidDisplayPhoto(MVNetworkClient *hub);
// Capture callbacks of the data side.
void MVNCVideoEncodedFrame(MVVideoCapture *capture, const uint8_t *avcC, uint64_t avcCLength, const uint8_t *frame,
                           uint64_t frameLength, mv_size encodedSize, int32_t extraValue0, int32_t extraValue1,
                           int32_t extraValue2, struct timeval handOverTime, int32_t frameIndex,
                           uint64_t presentationTime, void *context);
void MVNCVideoHasStats(MVVideoCapture *capture, double captureRate, double scaleRate, double colorRate,
                       double encodeRate, double latency, void *context);
void MVNCVideoEncoderReconfigured(MVVideoCapture *capture, void *context);
void MVNCAudioEncodedFrame(MVAudioCapture *capture, const void *data, uint32_t length, struct timeval time,
                           uint64_t elapsedMilliseconds, TWAudioMode mode, void *context);
void MVNCMediaIsReady(MVMediaCapture *session, TWString *url, MVHLSFileType type, TWString *mimeType,
                      void *context);
void MVNCMediaFileChanging(MVMediaCapture *session, void *context);
// Hands the media capture's current item to one new media connection.
void MVNCHandOverAirPlayMedia(MVNetworkClient *hub, MVOAirPlayMediaConnection *connection);
void MVNCHandOverCastMedia(MVNetworkClient *hub, MVOCastMediaConnection *connection);
// Sends the stored artwork and song information to one audio connection.
void MVNCSendSongInfo(MVNetworkClient *hub, MVOAudioConnection *connection);
