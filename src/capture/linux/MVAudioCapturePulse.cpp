#include "capture/linux/MVAudioCapturePulse.h"

#include <sys/time.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/linux/MVPulseClient.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWCircularBuffer.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWNotificationCenter.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/TWSynchronizedQueue.h"
#include "twfoundation/compatibility/TWCallbackGate.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

const char *const kMVAudioCapturePulseLoopbackName = "Mirrovane";

namespace {

const char *kTag = "CAPTURE";
const char *kPreferredLoopbackName = "Tarnwick Audio";
const char *kStoreName = "AudioCapture";
const char *kRestoreKey = "RestoreOutputDevice";

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBytesPerFrame = kChannels * sizeof(float);
constexpr size_t kBlockBytes = 8192; // 1024 stereo frames
constexpr uint64_t kPassthroughRingBytes = 352800; // one second
constexpr uint32_t kPassthroughMinLatencyFrames = 22050;
// Silence while the sound server is away: 20 ms a block, as the recording's.
constexpr uint32_t kSilenceFrames = 882;
// How soon the sound server is looked for again: at once after it went away,
// then after waits that double up to the longest. A recording that could not
// be set up again is tried again the same way.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{1000};
// How long a local output waits for its sink on a server that answers before
// it counts as gone: a restarted server may add its devices a moment after it
// answers (PipeWire's session manager does), and a device may be re-made
// under the same name (a profile switch). A chosen input waits as long for
// its source on a server that restarted.
constexpr std::chrono::seconds kOutputGrace{5};
// How long a stream of ours (the recording, a local output's playback) may
// take to start. One that the server has neither started nor refused by then
// has failed: PipeWire's pulse server, while its session manager is not
// running, never answers a new stream at all. Long enough for a busy
// machine, well inside the silence a receiver puts up with (shairport-sync
// hangs up after 20 s of it).
constexpr std::chrono::seconds kStreamStartLimit{8};

struct CapturedBlock {
    uint64_t length;
    int32_t frames;
    struct timeval time;
    TWTimestamp timestamp;
    uint8_t data[kBlockBytes];
};

pa_sample_spec SampleSpec()
{
    return pa_sample_spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
}

// A local output the captured audio is played through to. It is known by its
// sink's name, which a sound server keeps for a device, and not by the sink's
// index, which a restarted server hands out afresh.
struct PassthroughOutput {
    uint32_t id = 0; // the engine's number for it
    std::string sinkName;
    uint32_t sink = PA_INVALID_INDEX; // the sink played to, on the current server
    pa_stream *stream = nullptr;      // NULL while it waits for its sink
    TWCircularBuffer *ring = nullptr;
    uint32_t minLatency = kPassthroughMinLatencyFrames;
    bool recovering = false;
    // The sink's volume and mute as last seen, given to it again when it is
    // made anew (a restarted server starts it at its own).
    bool levelsKnown = false;
    double volume = 1.0;
    bool mute = false;
    // Waiting for its sink on a server that answers, since when.
    bool waiting = false;
    std::chrono::steady_clock::time_point waitingSince;
    // Its stream was asked for and has not started yet (by `startDue`).
    bool starting = false;
    std::chrono::steady_clock::time_point startDue;
    std::string mark; // its stream's, in the server
};

// A stream of ours that was let go of before the server answered it: it is
// ended on the server's side, found there by its mark.
struct UnansweredStream {
    bool record;
    std::string mark;
};

// The engine's numbers for the server's devices. The engine keeps the numbers
// it was given (a local output's, the chosen input's) while a sound server
// that restarts numbers its devices afresh: here a device keeps its number,
// found again by its name, for the back end's life. A name seen for the first
// time gets the server's index when no other name has that number, so that
// while the first server runs the numbers are its own indices.
class DeviceIds {
  public:
    uint32_t IdFor(const std::string &name, uint32_t index)
    {
        auto found = byName_.find(name);
        if (found != byName_.end()) return found->second;
        uint32_t id = index;
        if (index == PA_INVALID_INDEX || taken_.count(index) != 0)
            id = taken_.empty() ? 0 : *taken_.rbegin() + 1;
        byName_.emplace(name, id);
        taken_.insert(id);
        return id;
    }
    // The name of the device with that number; empty when none has it.
    std::string NameOf(int64_t id) const
    {
        for (const auto &entry : byName_) {
            if (int64_t(entry.second) == id) return entry.first;
        }
        return std::string();
    }

  private:
    std::map<std::string, uint32_t> byName_;
    std::set<uint32_t> taken_;
};

bool IsLoopbackName(const std::string &text)
{
    return text == kPreferredLoopbackName || text == kMVAudioCapturePulseLoopbackName;
}

// The format the blocks carry: interleaved 32-bit float stereo at 44.1 kHz,
// the recording stream's own. It is fixed, and set when the capture is made:
// the stream's first blocks can reach the consumer while the stream is still
// being set up, and must never be read against a format not yet filled in.
TWAudioFormat RecorderFormat()
{
    TWAudioFormat format{};
    format.sampleRate = int32_t(kRate);
    format.channels = int32_t(kChannels);
    format.framesPerPacket = 1;
    format.bitsPerSample = format.bitsPerChannel = 32;
    format.bytesPerFrame = format.bytesPerPacket = int32_t(kBytesPerFrame);
    format.formatID = kTWAudioFormatLinearPCM;
    format.formatFlags = kTWAudioFormatFlagIsFloat;
    return format;
}

} // namespace

struct MVAudioCapturePulse {
    MVAudioCaptureMethod *method = nullptr;
    // NULL while no sound server answers: the "Audio Devices" thread looks
    // for one and replaces the client when its server goes away. Read and
    // replaced under `api`.
    std::unique_ptr<MVPulseClient> client;
    uint32_t clientIndex = PA_INVALID_INDEX;
    std::atomic<bool> connected{false};
    std::atomic<bool> closing{false}; // set by the destroy: waits made for the back end end early

    // The public operations take turns.
    std::mutex api;
    std::atomic<bool> isOk{false};
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    int32_t audioMode = TWAudioModeAAC_ELD;
    int64_t loopbackSink = -1;   // sink index of the loopback device
    int64_t loopbackSource = -1; // its monitor
    std::string loopbackSinkName;
    std::string loopbackSourceName;
    // The input chosen, by its source's name; empty for System Audio (the
    // loopback device's monitor).
    std::string inputName;
    // A server that answers anew may list the chosen input a moment later:
    // until `inputGraceUntil` a missing one is waited for (`inputWaiting`,
    // silence meanwhile) before System Audio takes its place.
    std::chrono::steady_clock::time_point inputGraceUntil{};
    bool inputWaiting = false;
    std::string restoreSink; // default sink to give back
    // What the store holds as the sink to give back, once read or written:
    // a write that would change nothing is left out.
    std::optional<std::string> storedRestoreSink;
    bool driverPresent = false;
    std::atomic<double> cachedVolume{1.0};
    TWAudioFormat recorderFormat = RecorderFormat(); // never changes
    DeviceIds sinkIds, sourceIds;

    std::mutex lists; // the published device lists
    TWArray *inputDevices = nullptr;
    TWArray *outputDevices = nullptr;

    // Owned by the main loop's lock (and `api` while no client runs one).
    pa_stream *record = nullptr;
    // The recording was asked for and has not started yet: the notifier
    // settles it once the server answers, or fails it at `recordDue`.
    std::atomic<bool> recordStarting{false};
    std::chrono::steady_clock::time_point recordDue; // under `api`
    std::string recordDevice;                        // under `api`: the source asked for
    std::string recordMark;                          // under `api`: its stream's, in the server
    uint64_t lastMark = 0;                           // under `api`: numbers the streams' marks
    // Under the main loop's lock: streams to end on the server's side.
    std::vector<UnansweredStream> unanswered;
    CapturedBlock *outputBuffer = nullptr;
    std::map<uint32_t, std::unique_ptr<PassthroughOutput>> outputs; // by the engine's number

    TWSynchronizedQueue *queue = nullptr;
    TWSynchronizedQueueThreadLocalCache *producerCache = nullptr;
    std::atomic<int32_t> generation{0};
    std::thread delivery;
    std::vector<std::thread> finished; // delivery threads that stopped themselves

    // The owner's callbacks: once a setter has returned, the callback it
    // replaced is not entered again.
    TWCallbackGate callbacks;
    MVAudioCaptureMethodRawFrameCallback rawFrame = nullptr;
    void *rawContext = nullptr;
    MVAudioCaptureMethodEncodedFrameCallback encodedFrame = nullptr;
    void *encodedContext = nullptr;
    MVAudioCaptureMethodVolumeChangedCallback volumeChanged = nullptr;
    void *volumeContext = nullptr;
    MVAudioCaptureMethodDevicesChangedCallback inputsChanged = nullptr;
    void *inputsContext = nullptr;
    MVAudioCaptureMethodDevicesChangedCallback outputsChanged = nullptr;
    void *outputsContext = nullptr;
    MVAudioCaptureMethodOutputDeviceEndedCallback outputEnded = nullptr;
    void *outputEndedContext = nullptr;
    MVAudioCaptureMethodErrorCallback errorCallback = nullptr;
    void *errorContext = nullptr;
    MVAudioCapturePulseDriverCallback driverChanged = nullptr;
    void *driverContext = nullptr;

    MVAudioCapturePulseServerCallback serverChanged = nullptr;
    void *serverContext = nullptr;
    // What the present server callback heard of the present connection.
    bool toldAnswers = false;
    bool toldReady = false;

    // Silence in place of the recording while running without a server, at
    // the recording's rate from `silentSince`; a new `silenceEpoch` starts the
    // count again.
    std::mutex silenceMutex;
    bool silent = false;
    std::chrono::steady_clock::time_point silentSince;
    uint32_t silenceEpoch = 0;

    // The "Audio Devices" thread: device-list and volume notices, and the
    // sound server's going and coming back.
    std::thread notifier;
    std::mutex noticeMutex;
    std::condition_variable noticeCondition;
    bool devicesDirty = false;
    bool volumeDirty = false;
    bool serverLost = false;   // the client's connection ended
    bool serverNotice = false; // the server callback was set: it hears the present state
    bool outputsDirty = false; // a local output began to wait for its sink
    bool streamsDirty = false; // a stream of ours started, failed or ended
    // A start that recorded nothing, for the owner to hear of (with why);
    // a start that records takes it back.
    bool errorPending = false;
    std::string errorReason;
    bool quit = false;
    double reportedVolume = -1.0;
    int reportedMute = -1;
};

namespace {

MVAudioCapturePulse *Self(MVAudioCaptureMethod *method)
{
    return method != nullptr ? static_cast<MVAudioCapturePulse *>(method->context) : nullptr;
}

void PostNotice(MVAudioCapturePulse *capture, bool devices, bool volume, bool outputs = false)
{
    std::lock_guard<std::mutex> lock(capture->noticeMutex);
    capture->devicesDirty = capture->devicesDirty || devices;
    capture->volumeDirty = capture->volumeDirty || volume;
    capture->outputsDirty = capture->outputsDirty || outputs;
    capture->noticeCondition.notify_all();
}

// A stream of ours was asked for, or started, failed or ended: the notifier
// settles it.
void PostStreamNotice(MVAudioCapturePulse *capture)
{
    std::lock_guard<std::mutex> lock(capture->noticeMutex);
    capture->streamsDirty = true;
    capture->noticeCondition.notify_all();
}

TWDictionary *DeviceDictionary(const std::string &name, uint32_t id, int active, const std::string &sid = "")
{
    TWDictionary *device = TWDictionaryWithCapacity(4);
    TWString *text = TWStringWithCString(name.c_str(), uint32_t(name.size()));
    TWNumber *number = TWNumberWithUInt32Value(id);
    TWDictionarySetObjectForKey(device, text, TWSTR("Name"));
    TWDictionarySetObjectForKey(device, number, TWSTR("Id"));
    TWObjectRelease(text);
    TWObjectRelease(number);
    if (active >= 0) {
        TWNumber *flag = TWNumberWithUInt32Value(uint32_t(active));
        TWDictionarySetObjectForKey(device, flag, TWSTR("Active"));
        TWObjectRelease(flag);
    }
    if (!sid.empty()) {
        TWString *source = TWStringWithCString(sid.c_str(), uint32_t(sid.size()));
        TWDictionarySetObjectForKey(device, source, TWSTR("sid"));
        TWObjectRelease(source);
    }
    return device;
}

// Adds a device's entries: one per data source when it has two or more.
void AddEntries(std::vector<MVAudioDeviceEntry> &entries, uint32_t id, const std::string &name,
                const std::vector<MVPulsePort> &ports)
{
    if (ports.size() >= 2) {
        for (const auto &port : ports)
            entries.push_back(MVAudioDeviceEntry{id, port.description.empty() ? port.name : port.description,
                                                 port.name});
    } else if (ports.size() == 1 && !ports.front().description.empty()) {
        entries.push_back(MVAudioDeviceEntry{id, ports.front().description, ""});
    } else {
        entries.push_back(MVAudioDeviceEntry{id, name, ""});
    }
}

// ---- Remembering the sink to give back ----

// What the store holds ("" for nothing); read once, then known from what
// this back end wrote.
std::string StoredRestoreSinkLocked(MVAudioCapturePulse *capture)
{
    if (capture->storedRestoreSink) return *capture->storedRestoreSink;
    std::string name;
    TWKVStore *store = TWKVStoreWithName(kStoreName);
    if (store == nullptr) return name;
    TWObject *value = TWKVStoreStringForCString(store, kRestoreKey);
    if (value != nullptr) name = TWStringCString(value);
    TWKVStoreDestroy(store);
    capture->storedRestoreSink = name;
    return name;
}

// Records the sink to give back ("" forgets it); only a change is written,
// so that a step made over and over (a resume the server keeps refusing)
// does not write the same record each time.
void StoreRestoreSinkLocked(MVAudioCapturePulse *capture, const std::string &name)
{
    if (StoredRestoreSinkLocked(capture) == name) return;
    TWKVStore *store = TWKVStoreWithName(kStoreName);
    if (store == nullptr) return;
    if (name.empty()) {
        TWKVStoreClearValueForCString(store, kRestoreKey);
    } else {
        TWString *text = TWStringWithCString(name.c_str(), uint32_t(name.size()));
        TWKVStoreSetStringForCString(store, text, kRestoreKey);
        TWObjectRelease(text);
    }
    if (TWKVStorePersist(store)) {
        capture->storedRestoreSink = name;
    } else {
        // Read afresh next time: what the file holds is not known.
        capture->storedRestoreSink.reset();
        TW_LOGW(kTag, "Could not record the default output device to restore");
    }
    TWKVStoreDestroy(store);
}

// ---- Streams of the loopback device ----

// Moves every stream on `from` (any sink when PA_INVALID_INDEX), except our
// own and those already there, to `to`.
void MoveStreams(MVAudioCapturePulse *capture, uint32_t from, uint32_t to)
{
    std::vector<MVPulseSinkInput> inputs;
    if (!capture->client->GetSinkInputs(&inputs)) return;
    for (const auto &input : inputs) {
        if (input.client == capture->clientIndex || input.sink == to) continue;
        if (from != PA_INVALID_INDEX && input.sink != from) continue;
        if (!capture->client->MoveSinkInput(input.index, to)) {
            TW_LOGW(kTag, "Could not move stream %u to sink %u", input.index, to);
        }
    }
}

// Gives the default output back: the remembered sink (or, when it is gone,
// the first other sink) becomes the default again when the loopback device
// still is, and the streams on the loopback device go with it.
bool SelectDefaultDeviceLocked(MVAudioCapturePulse *capture)
{
    if (!capture->client) return false;
    MVPulseSnapshot snapshot;
    if (!capture->client->GetSnapshot(&snapshot)) return false;
    const MVPulseSink *loopback = snapshot.sinkNamed(capture->loopbackSinkName);
    if (loopback == nullptr) return true;
    std::string target =
        capture->restoreSink.empty() ? StoredRestoreSinkLocked(capture) : capture->restoreSink;
    const MVPulseSink *sink = target.empty() ? nullptr : snapshot.sinkNamed(target);
    if (sink == nullptr || sink->index == loopback->index) {
        sink = nullptr;
        for (const auto &candidate : snapshot.sinks) {
            if (candidate.index != loopback->index) {
                sink = &candidate;
                break;
            }
        }
    }
    if (sink == nullptr) return snapshot.defaultSink != loopback->name;
    bool ok = true;
    if (snapshot.defaultSink == loopback->name) {
        ok = capture->client->SetDefaultSink(sink->name);
        if (!ok) TW_LOGE(kTag, "Could not restore %s as the default audio output device", sink->name.c_str());
    }
    MoveStreams(capture, loopback->index, sink->index);
    if (ok) StoreRestoreSinkLocked(capture, "");
    return ok;
}

// Engine set-up: finds the loopback device and what to give back.
bool SetupAudioEngineLocked(MVAudioCapturePulse *capture)
{
    if (capture->loopbackSink < 0 || !capture->client) {
        TW_LOGW(kTag, "Failed to locate the Mirrovane audio driver device");
        return false;
    }
    MVPulseSnapshot snapshot;
    if (!capture->client->GetSnapshot(&snapshot)) return false;
    TW_LOGI(kTag, "default devices: out=%s, in=%s", snapshot.defaultSink.c_str(),
            snapshot.defaultSource.c_str());
    if (snapshot.defaultSink == capture->loopbackSinkName) {
        TW_LOGI(kTag, "Mirrovane was still the stolen output device, we will restore to the built-in");
        if (capture->restoreSink.empty()) capture->restoreSink = StoredRestoreSinkLocked(capture);
    } else {
        TW_LOGI(kTag, "Identified %s as default audio output device to restore when we are done",
                snapshot.defaultSink.c_str());
        capture->restoreSink = snapshot.defaultSink;
    }
    if (!capture->running.load()) SelectDefaultDeviceLocked(capture);
    return true;
}

// ---- Recording ----

void DeliverBytes(MVAudioCapturePulse *capture, const uint8_t *bytes, size_t count)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    TWTimestamp timestamp = TWTimestampNow();
    // A quantum larger than a block goes out over several blocks.
    while (count >= kBytesPerFrame && capture->outputBuffer != nullptr) {
        size_t chunk = std::min(count - count % kBytesPerFrame, kBlockBytes);
        CapturedBlock *block = capture->outputBuffer;
        std::memcpy(block->data, bytes, chunk);
        block->length = chunk;
        block->frames = int32_t(chunk / kBytesPerFrame);
        block->time = now;
        block->timestamp = timestamp;
        // Also for an output whose stream is on its way: it plays from the
        // moment it was asked for.
        for (auto &entry : capture->outputs) {
            if (entry.second->stream != nullptr)
                TWCircularBufferWriteBytes(entry.second->ring, block->data, chunk);
        }
        capture->outputBuffer = static_cast<CapturedBlock *>(
            TWSynchronizedQueueTryEnqueue(capture->queue, capture->producerCache, block, true));
        bytes += chunk;
        count -= chunk;
    }
}

// On the main loop's thread, with its lock held.
void ReadCallback(pa_stream *stream, size_t, void *userdata)
{
    auto *capture = static_cast<MVAudioCapturePulse *>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void *data = nullptr;
        size_t count = 0;
        if (pa_stream_peek(stream, &data, &count) < 0 || count == 0) break;
        if (data != nullptr) DeliverBytes(capture, static_cast<const uint8_t *>(data), count);
        pa_stream_drop(stream);
    }
}

// On the main loop's thread, with its lock held.
void StreamStateCallback(pa_stream *, void *userdata)
{
    PostStreamNotice(static_cast<MVAudioCapturePulse *>(userdata));
}

// Ends a stream of ours, its callbacks first; with its main loop locked.
// libpulse can only end a stream that the server has answered: one still on
// its way is ended on the server's side by the notifier (EndUnanswered).
void ReleaseStream(MVAudioCapturePulse *capture, pa_stream *stream, bool record, const std::string &mark)
{
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        capture->unanswered.push_back(UnansweredStream{record, mark});
        PostStreamNotice(capture);
    } else {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
}

// The streams let go of before the server answered them end on its side;
// with `api` held and the main loop unlocked.
void EndUnansweredLocked(MVAudioCapturePulse *capture)
{
    if (!capture->client) return;
    std::vector<UnansweredStream> streams;
    {
        MVPulseLock lock(capture->client->loop());
        streams.swap(capture->unanswered);
    }
    for (const auto &stream : streams) {
        if (!capture->client->KillStreamMarked(stream.record, stream.mark))
            TW_LOGW(kTag, "Could not end a stream the sound server never started");
    }
}

std::string NextMarkLocked(MVAudioCapturePulse *capture)
{
    return std::to_string(++capture->lastMark);
}

// The source recorded: the chosen input, or the loopback device's monitor.
std::string RecordedSourceLocked(const MVAudioCapturePulse *capture)
{
    return capture->inputName.empty() ? capture->loopbackSourceName : capture->inputName;
}

bool SelectInputLocked(MVAudioCapturePulse *capture, const std::string &name);
double EffectiveVolumeLocked(MVAudioCapturePulse *capture, bool *mute);

// Asks the server to record the chosen input (or System Audio). The stream
// starts, is refused or runs out of time later, on the server's time: the
// notifier settles it (SettleRecordingLocked), so that no caller waits for
// it and a stop ends it at once. False, with what went wrong in `why` when
// given, when it could not even be asked for.
bool BeginRecordingLocked(MVAudioCapturePulse *capture, std::string *why = nullptr)
{
    MVPulseLock lock(capture->client->loop());
    if (capture->record != nullptr) return true;
    const std::string device = RecordedSourceLocked(capture);
    if (device.empty()) {
        TW_LOGE(kTag, "Can't record: no audio input");
        if (why != nullptr) *why = "there is no audio input to record";
        return false;
    }
    pa_sample_spec spec = SampleSpec();
    const std::string mark = NextMarkLocked(capture);
    pa_stream *stream = capture->client->NewMarkedStreamLocked("Mirrovane system audio", spec, mark);
    if (stream == nullptr) {
        TW_LOGE(kTag, "Can't create the recording stream");
        if (why != nullptr) *why = "the recording stream could not be made";
        return false;
    }
    pa_stream_set_state_callback(stream, StreamStateCallback, capture);
    pa_stream_set_read_callback(stream, ReadCallback, capture);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof(attributes));
    attributes.fragsize = uint32_t(pa_usec_to_bytes(20000, &spec));
    if (pa_stream_connect_record(stream, device.c_str(), &attributes,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
        const char *error = pa_strerror(pa_context_errno(capture->client->context()));
        TW_LOGE(kTag, "Can't record from %s: %s", device.c_str(), error);
        if (why != nullptr)
            *why = "the sound server did not record " + device + " (" + (error != nullptr ? error : "no reason") +
                   ")";
        ReleaseStream(capture, stream, true, mark);
        return false;
    }
    capture->record = stream;
    capture->recordMark = mark;
    capture->recordDevice = device;
    capture->recordDue = std::chrono::steady_clock::now() + kStreamStartLimit;
    capture->recordStarting = true;
    PostStreamNotice(capture);
    return true;
}

// What became of the recording asked for.
enum class Recording {
    kNotAsked, // none is on its way
    kPending,  // the server has not answered yet, and it is not late
    kStarted,  // it records: the default output is taken now
    kFailed,   // refused, or not started in time: let go of, with why
};

Recording SettleRecordingLocked(MVAudioCapturePulse *capture, std::string *why)
{
    if (!capture->client || capture->record == nullptr || !capture->recordStarting.load())
        return Recording::kNotAsked;
    const std::string &device = capture->recordDevice;
    bool late = false;
    {
        MVPulseLock lock(capture->client->loop());
        pa_stream_state_t state = pa_stream_get_state(capture->record);
        if (state == PA_STREAM_READY) {
            const TWAudioFormat &format = capture->recorderFormat;
            const pa_buffer_attr *granted = pa_stream_get_buffer_attr(capture->record);
            TW_LOGI(kTag, "Input Format: %d Hz, %d channels, interleaved float32; bufferSizeFrames: %d",
                    format.sampleRate, format.channels,
                    granted != nullptr ? int(granted->fragsize / kBytesPerFrame) : 0);
            if (capture->paused.load()) {
                pa_operation *operation = pa_stream_cork(capture->record, 1, nullptr, nullptr);
                if (operation != nullptr) pa_operation_unref(operation);
            }
        } else if (PA_STREAM_IS_GOOD(state) && std::chrono::steady_clock::now() < capture->recordDue) {
            return Recording::kPending;
        } else {
            late = PA_STREAM_IS_GOOD(state);
            if (!late) {
                const char *error = pa_strerror(pa_context_errno(capture->client->context()));
                TW_LOGE(kTag, "Can't record from %s: %s", device.c_str(), error);
                *why = "the sound server did not record " + device + " (" + (error != nullptr ? error : "no reason") +
                       ")";
            }
            ReleaseStream(capture, capture->record, true, capture->recordMark);
            capture->record = nullptr;
            capture->recordStarting = false;
        }
    }
    if (capture->record != nullptr) {
        // The recording runs: only now is the default output taken, so that a
        // start the server refuses leaves the person's default output alone.
        if (!SelectInputLocked(capture, capture->inputName))
            TW_LOGW(kTag, "Failed to select our own audio device, continuing anyway...");
        capture->cachedVolume = EffectiveVolumeLocked(capture, nullptr);
        // Recording counts from here: the default output is ours.
        capture->recordStarting = false;
        return Recording::kStarted;
    }
    if (late) {
        const long long limit = (long long)kStreamStartLimit.count();
        TW_LOGE(kTag, "Can't record from %s: the sound server did not start the recording within %lld s",
                device.c_str(), limit);
        *why = "the sound server did not start recording " + device + " within " + std::to_string(limit) + " s";
        // PipeWire links a new stream to its device only through its session
        // manager: without one the stream waits for good.
        MVPulseSnapshot snapshot;
        if (capture->client->GetSnapshot(&snapshot) && snapshot.serverName.find("PipeWire") != std::string::npos)
            *why += "; PipeWire's session manager (such as WirePlumber) may not be running";
    }
    return Recording::kFailed;
}

void TeardownAudioRecorderLocked(MVAudioCapturePulse *capture)
{
    if (!capture->client) return;
    MVPulseLock lock(capture->client->loop());
    if (capture->record == nullptr) return;
    ReleaseStream(capture, capture->record, true, capture->recordMark);
    capture->record = nullptr;
    capture->recordStarting = false;
}

// ---- Input choice and volume ----

// Records `name` from now on ("" for System Audio, which takes the default
// output: the loopback device becomes it and the playing streams move onto
// it). False when the device is not there or the default could not be set.
bool SelectInputLocked(MVAudioCapturePulse *capture, const std::string &name)
{
    MVPulseSnapshot snapshot;
    if (!capture->client || !capture->client->GetSnapshot(&snapshot)) return false;
    if (!name.empty()) {
        if (snapshot.sourceNamed(name) == nullptr) return false;
        capture->inputName = name;
        return true;
    }
    const MVPulseSink *loopback =
        capture->loopbackSinkName.empty() ? nullptr : snapshot.sinkNamed(capture->loopbackSinkName);
    if (loopback == nullptr) return false;
    if (snapshot.defaultSink != loopback->name && !snapshot.defaultSink.empty()) {
        capture->restoreSink = snapshot.defaultSink;
    }
    // Remember what to give back before taking the default over, so
    // that the next run can still give it back after a crash.
    if (!capture->restoreSink.empty()) StoreRestoreSinkLocked(capture, capture->restoreSink);
    bool ok = capture->client->SetDefaultSink(loopback->name);
    if (ok) MoveStreams(capture, PA_INVALID_INDEX, loopback->index);
    PostNotice(capture, false, true);
    if (!ok) return false;
    capture->inputName.clear();
    return true;
}

// The engine's number of the input recorded.
int64_t InputIdLocked(MVAudioCapturePulse *capture, const MVPulseSnapshot &snapshot)
{
    const std::string name = RecordedSourceLocked(capture);
    const MVPulseSource *source = name.empty() ? nullptr : snapshot.sourceNamed(name);
    return source != nullptr ? int64_t(capture->sourceIds.IdFor(source->name, source->index)) : -1;
}

// The input an engine number names, as kept in `inputName`: "" for System
// Audio, and for a number no input has.
std::string InputNameForIdLocked(MVAudioCapturePulse *capture, int64_t id)
{
    std::string name = capture->sourceIds.NameOf(id);
    if (name.empty()) {
        TW_LOGW(kTag, "No audio input has the id %lld: recording System Audio", (long long)id);
        return std::string();
    }
    return name == capture->loopbackSourceName ? std::string() : name;
}

void NoteLevels(PassthroughOutput *output, const MVPulseSink &sink)
{
    output->levelsKnown = true;
    output->volume = MVPulseVolumeToScalar(sink.volume);
    output->mute = sink.mute;
}

// Local outputs remember their sinks' volume and mute as they change: those
// that play on the sink the snapshot shows (one taken before an output was
// made again says nothing of it).
void NoteOutputLevelsLocked(MVAudioCapturePulse *capture, const MVPulseSnapshot &snapshot)
{
    for (auto &entry : capture->outputs) {
        PassthroughOutput *output = entry.second.get();
        const MVPulseSink *sink = output->stream != nullptr ? snapshot.sinkWithIndex(output->sink) : nullptr;
        if (sink != nullptr && sink->name == output->sinkName) NoteLevels(output, *sink);
    }
}

// The capture volume: the loopback sink's volume times its monitor's while
// recording the loopback device, otherwise the input's own volume.
double EffectiveVolumeLocked(MVAudioCapturePulse *capture, bool *mute)
{
    MVPulseSnapshot snapshot;
    if (mute != nullptr) *mute = false;
    if (!capture->client || !capture->client->GetSnapshot(&snapshot)) return capture->cachedVolume;
    NoteOutputLevelsLocked(capture, snapshot);
    const std::string recorded = RecordedSourceLocked(capture);
    const MVPulseSource *input = recorded.empty() ? nullptr : snapshot.sourceNamed(recorded);
    const MVPulseSink *loopback =
        capture->loopbackSinkName.empty() ? nullptr : snapshot.sinkNamed(capture->loopbackSinkName);
    if (mute != nullptr && loopback != nullptr) *mute = loopback->mute;
    if (input == nullptr) return capture->cachedVolume;
    double volume = MVPulseVolumeToScalar(input->volume);
    if (capture->inputName.empty() && loopback != nullptr) volume *= MVPulseVolumeToScalar(loopback->volume);
    capture->cachedVolume = volume;
    return volume;
}

// ---- Passthrough ----

// On the main loop's thread: fills what the server asks for from the ring,
// with silence while it refills.
void PassthroughWriteCallback(pa_stream *stream, size_t requested, void *userdata)
{
    auto *output = static_cast<PassthroughOutput *>(userdata);
    void *buffer = nullptr;
    size_t bytes = requested - requested % kBytesPerFrame;
    if (bytes == 0 || pa_stream_begin_write(stream, &buffer, &bytes) < 0 || buffer == nullptr) return;
    bytes -= bytes % kBytesPerFrame;
    size_t read = 0;
    uint64_t needed = uint64_t(output->minLatency) * kBytesPerFrame;
    if (!(output->recovering && TWCircularBufferGetLength(output->ring) < needed)) {
        read = size_t(TWCircularBufferReadBytes(output->ring, buffer, bytes));
        if (read == bytes) {
            output->recovering = false;
        } else {
            TW_LOGD(kTag, "Audio Buffer down to %i frames, skipping until caught up",
                    int(read / kBytesPerFrame));
            output->recovering = true;
        }
    }
    std::memset(static_cast<uint8_t *>(buffer) + read, 0, bytes - read);
    int outOfRange = 0;
    const auto *samples = static_cast<const float *>(buffer);
    for (size_t i = 0; i < read / sizeof(float); i++) {
        if (!(samples[i] >= -10.0f && samples[i] <= 10.0f)) outOfRange++;
    }
    if (outOfRange > 0) TW_LOGW(kTag, "Buffer contained %i out of range samples!", outOfRange);
    pa_stream_write(stream, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

// With the stream's main loop locked.
void ClosePassthroughLocked(MVAudioCapturePulse *capture, PassthroughOutput *output)
{
    if (output->stream != nullptr) {
        ReleaseStream(capture, output->stream, false, output->mark);
        output->stream = nullptr;
    }
    output->sink = PA_INVALID_INDEX;
    output->starting = false;
}

// Asks the server to play an output through its sink on the current server;
// one that played before gets the sink's volume and mute as they were. The
// stream starts on the server's time, and the notifier settles it
// (SettleOutputsLocked). False when it could not even be asked for.
bool OpenPassthroughLocked(MVAudioCapturePulse *capture, PassthroughOutput *output, const MVPulseSink &sink)
{
    if (output->levelsKnown) {
        uint8_t channels = pa_cvolume_valid(&sink.volume) ? sink.volume.channels : uint8_t(kChannels);
        capture->client->SetSinkVolume(sink.index, channels, output->volume);
        capture->client->SetSinkMute(sink.index, output->mute);
    }
    MVPulseLock lock(capture->client->loop());
    ClosePassthroughLocked(capture, output);
    pa_sample_spec spec = SampleSpec();
    const std::string mark = NextMarkLocked(capture);
    pa_stream *stream = capture->client->NewMarkedStreamLocked("Mirrovane passthrough", spec, mark);
    if (stream == nullptr) {
        TW_LOGE(kTag, "Could not instantiate output component: %s", output->sinkName.c_str());
        return false;
    }
    // What the ring held is from before: the output starts afresh.
    TWCircularBufferFlush(output->ring);
    output->recovering = false;
    pa_stream_set_state_callback(stream, StreamStateCallback, capture);
    pa_stream_set_write_callback(stream, PassthroughWriteCallback, output);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof(attributes));
    attributes.tlength = uint32_t(pa_usec_to_bytes(50000, &spec));
    if (pa_stream_connect_playback(stream, sink.name.c_str(), &attributes,
                                   pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE), nullptr,
                                   nullptr) < 0) {
        TW_LOGE(kTag, "Failed to start output unit: %s",
                pa_strerror(pa_context_errno(capture->client->context())));
        ReleaseStream(capture, stream, false, mark);
        return false;
    }
    output->stream = stream;
    output->mark = mark;
    output->sink = sink.index;
    output->starting = true;
    output->startDue = std::chrono::steady_clock::now() + kStreamStartLimit;
    PostStreamNotice(capture);
    return true;
}

// Local outputs whose playback was on its way: one that plays waits no more;
// one that the server refused, or did not start in time, is let go of and
// waits for its sink as one that is not there does (and ends after the same
// grace).
void SettleOutputsLocked(MVAudioCapturePulse *capture)
{
    if (!capture->client) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto &entry : capture->outputs) {
        PassthroughOutput *output = entry.second.get();
        if (output->stream == nullptr || !output->starting) continue;
        std::string error;
        {
            MVPulseLock lock(capture->client->loop());
            pa_stream_state_t state = pa_stream_get_state(output->stream);
            if (state == PA_STREAM_READY) {
                output->starting = false;
            } else if (PA_STREAM_IS_GOOD(state) && now < output->startDue) {
                continue;
            } else {
                error = PA_STREAM_IS_GOOD(state)
                            ? "not started within " + std::to_string((long long)kStreamStartLimit.count()) + " s"
                            : std::string(pa_strerror(pa_context_errno(capture->client->context())));
                ClosePassthroughLocked(capture, output);
            }
        }
        if (output->stream != nullptr) {
            if (output->waiting) {
                output->waiting = false;
                TW_LOGI(kTag, "Playing through %s again", output->sinkName.c_str());
            }
            continue;
        }
        TW_LOGE(kTag, "Failed to start output unit: %s: %s", output->sinkName.c_str(), error.c_str());
        if (!output->waiting) {
            output->waiting = true;
            output->waitingSince = now;
            PostNotice(capture, false, false, true);
        }
    }
}

// Local outputs follow their sinks by name: one whose sink went (or came back
// under another index) waits for it, and one that waits plays again once its
// sink is there.
void ReconcileOutputsLocked(MVAudioCapturePulse *capture, const MVPulseSnapshot &snapshot)
{
    const auto now = std::chrono::steady_clock::now();
    for (auto &entry : capture->outputs) {
        PassthroughOutput *output = entry.second.get();
        const MVPulseSink *sink = snapshot.sinkNamed(output->sinkName);
        bool lost = false;
        if (output->stream != nullptr) {
            if (sink != nullptr && sink->index == output->sink) {
                if (!output->starting) NoteLevels(output, *sink);
                continue;
            }
            MVPulseLock lock(capture->client->loop());
            ClosePassthroughLocked(capture, output);
            lost = true;
        }
        if (sink != nullptr && OpenPassthroughLocked(capture, output, *sink)) {
            // Played again once its stream starts; until then it waits.
            if (lost && !output->waiting) {
                output->waiting = true;
                output->waitingSince = now;
            }
            continue;
        }
        if (!output->waiting) {
            output->waiting = true;
            output->waitingSince = now;
            TW_LOGW(kTag, "The output %s is not there: waiting for it", output->sinkName.c_str());
            PostNotice(capture, false, false, true);
        }
    }
}

// Rebuilds the device lists; answers whether the loopback device came or went.
// A chosen input that is gone gives way to System Audio (*inputGone set),
// after its grace on a server that answers anew; one waited for that is
// there now sets *inputBack.
bool UpdateDeviceListLocked(MVAudioCapturePulse *capture, bool *inputGone = nullptr,
                            bool *inputBack = nullptr)
{
    MVPulseSnapshot snapshot;
    if (!capture->client || !capture->client->GetSnapshot(&snapshot)) return false;

    // The loopback device: "Tarnwick Audio" before "Mirrovane", by sink name
    // or description; another loopback driver as the fallback.
    const MVPulseSink *loopback = nullptr;
    const MVPulseSink *fallback = nullptr;
    for (const auto &sink : snapshot.sinks) {
        bool preferred = sink.name == kPreferredLoopbackName || sink.description == kPreferredLoopbackName;
        if (preferred ||
            ((IsLoopbackName(sink.name) || IsLoopbackName(sink.description)) && loopback == nullptr)) {
            if (loopback == nullptr || preferred) loopback = &sink;
        }
        if (sink.description == "Soundflower (2ch)" || sink.description == "Loopback Audio") fallback = &sink;
    }
    bool present = loopback != nullptr;
    if (loopback == nullptr && fallback != nullptr) {
        TW_LOGI(
            kTag,
            "Found the Soundflower or Loopback audio driver but not the Mirrovane driver. Using Soundflower "
            "or Loopback Audio");
        loopback = fallback;
    }
    capture->loopbackSink = loopback != nullptr ? int64_t(loopback->index) : -1;
    capture->loopbackSinkName = loopback != nullptr ? loopback->name : std::string();
    capture->loopbackSource = loopback != nullptr ? int64_t(loopback->monitorSource) : -1;
    const MVPulseSource *monitor =
        loopback != nullptr ? snapshot.sourceWithIndex(loopback->monitorSource) : nullptr;
    capture->loopbackSourceName = monitor != nullptr ? monitor->name : std::string();
    // The chosen input, by its name: when this server has it no more (it was
    // unplugged, or a restarted server lacks it) System Audio is recorded,
    // and the lists below say so. A server that answers anew may list it a
    // moment later: until its grace ends it is waited for.
    if (!capture->inputName.empty() && snapshot.sourceNamed(capture->inputName) == nullptr) {
        if (std::chrono::steady_clock::now() < capture->inputGraceUntil) {
            if (!capture->inputWaiting)
                TW_LOGW(kTag, "The chosen audio input %s is not there: waiting for it",
                        capture->inputName.c_str());
            capture->inputWaiting = true;
        } else {
            TW_LOGW(kTag, "The chosen audio input %s is gone: recording System Audio",
                    capture->inputName.c_str());
            capture->inputName.clear();
            capture->inputWaiting = false;
            if (inputGone != nullptr) *inputGone = true;
        }
    } else if (capture->inputWaiting) {
        TW_LOGI(kTag, "The chosen audio input %s is there", capture->inputName.c_str());
        capture->inputWaiting = false;
        if (inputBack != nullptr) *inputBack = true;
    }

    // Inputs: the sources that are not a monitor, and the loopback device's
    // monitor as "System Audio". Outputs: every sink but the loopback device
    // and AirPlay (RAOP) sinks. Each under the engine's number for it.
    const int64_t active = InputIdLocked(capture, snapshot);
    const auto inputEntries = MVAudioCapturePulseInputEntries(snapshot, capture->loopbackSource);
    TWArray *inputs = TWArrayWithCapacity(uint32_t(inputEntries.size()));
    for (const auto &entry : inputEntries) {
        const MVPulseSource *source = snapshot.sourceWithIndex(entry.id);
        if (source == nullptr) continue;
        uint32_t id = capture->sourceIds.IdFor(source->name, source->index);
        TWDictionary *device = DeviceDictionary(entry.name, id, int64_t(id) == active ? 1 : 0, entry.sid);
        TWArrayAddObject(inputs, device);
        TWObjectRelease(device);
    }
    const auto outputEntries = MVAudioCapturePulseOutputEntries(snapshot, capture->loopbackSink);
    TWArray *outputs = TWArrayWithCapacity(uint32_t(outputEntries.size()));
    for (const auto &entry : outputEntries) {
        const MVPulseSink *sink = snapshot.sinkWithIndex(entry.id);
        if (sink == nullptr) continue;
        TWDictionary *device =
            DeviceDictionary(entry.name, capture->sinkIds.IdFor(sink->name, sink->index), -1, entry.sid);
        TWArrayAddObject(outputs, device);
        TWObjectRelease(device);
    }
    {
        // A list that did not change stays the same object. Callers hold
        // references of their own to the lists they were given.
        std::lock_guard<std::mutex> lock(capture->lists);
        if (TWObjectEquals(inputs, capture->inputDevices)) {
            TWObjectRelease(inputs);
        } else {
            std::swap(inputs, capture->inputDevices);
            TWObjectRelease(inputs);
        }
        if (TWObjectEquals(outputs, capture->outputDevices)) {
            TWObjectRelease(outputs);
        } else {
            std::swap(outputs, capture->outputDevices);
            TWObjectRelease(outputs);
        }
    }
    ReconcileOutputsLocked(capture, snapshot);

    bool flipped = present != capture->driverPresent;
    if (flipped) {
        capture->driverPresent = present;
        capture->isOk = SetupAudioEngineLocked(capture);
    }
    return flipped;
}

// ---- Delivery ----

// Silence stands in for the recording while the sound server is away.
void BeginSilenceLocked(MVAudioCapturePulse *capture)
{
    std::lock_guard<std::mutex> lock(capture->silenceMutex);
    capture->silent = true;
    capture->silentSince = std::chrono::steady_clock::now();
    capture->silenceEpoch++;
}

void EndSilenceLocked(MVAudioCapturePulse *capture)
{
    std::lock_guard<std::mutex> lock(capture->silenceMutex);
    capture->silent = false;
}

bool IsSilent(MVAudioCapturePulse *capture)
{
    std::lock_guard<std::mutex> lock(capture->silenceMutex);
    return capture->silent;
}

struct timespec MonotonicTime(std::chrono::steady_clock::time_point time)
{
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec value;
    value.tv_sec = time_t(seconds.count());
    value.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    return value;
}

void DeliverBlock(MVAudioCapturePulse *capture, const CapturedBlock *block)
{
    MVAudioCaptureMethodRawFrameCallback callback;
    void *context;
    TWCallbackGate::Call call(capture->callbacks, [&] {
        callback = capture->rawFrame;
        context = capture->rawContext;
    });
    if (callback != nullptr) {
        callback(capture->method, block->data, uint32_t(block->length), uint32_t(block->frames), &block->time,
                 block->timestamp, capture->cachedVolume.load(), context);
    }
}

void DeliveryThread(MVAudioCapturePulse *capture, int32_t generation)
{
    TWThreadSetName("Audio Capture Mac");
    TWSynchronizedQueue *queue = TWSynchronizedQueueRetain(capture->queue);
    int32_t status = generation;
    void *block = nullptr;
    // The silence of this generation: blocks of zeros, counted from the
    // moment the server went away so that they keep the recording's rate.
    auto quiet = std::make_unique<CapturedBlock>();
    std::memset(quiet.get(), 0, sizeof(CapturedBlock));
    uint32_t epoch = 0;
    std::chrono::steady_clock::time_point since;
    uint64_t silentFrames = 0;
    for (;;) {
        bool silent;
        {
            std::lock_guard<std::mutex> lock(capture->silenceMutex);
            silent = capture->silent && !capture->paused.load();
            if (silent && capture->silenceEpoch != epoch) {
                epoch = capture->silenceEpoch;
                since = capture->silentSince;
                silentFrames = 0;
            }
        }
        auto now = std::chrono::steady_clock::now();
        // Without silence to give the wait only looks out for it now and then.
        auto next = now + std::chrono::milliseconds(100);
        if (silent) {
            auto frameTime = [since](uint64_t frames) {
                return since + std::chrono::microseconds(frames * 1000000 / kRate);
            };
            while (frameTime(silentFrames + kSilenceFrames) <= now) {
                quiet->length = uint64_t(kSilenceFrames) * kBytesPerFrame;
                quiet->frames = int32_t(kSilenceFrames);
                gettimeofday(&quiet->time, nullptr);
                quiet->timestamp = TWTimestampNow();
                DeliverBlock(capture, quiet.get());
                silentFrames += kSilenceFrames;
            }
            next = frameTime(silentFrames + kSilenceFrames);
        }
        struct timespec deadline = MonotonicTime(next);
        block = TWSynchronizedQueueDequeue(queue, true, &deadline, &status, block);
        if (block == nullptr) {
            if (status != generation) break;
            continue;
        }
        DeliverBlock(capture, static_cast<CapturedBlock *>(block));
    }
    if (block != nullptr) TWSynchronizedQueueReleaseBuffer(queue, block);
    TWSynchronizedQueueRelease(queue);
}

void JoinFinished(std::vector<std::thread> *threads)
{
    auto self = std::this_thread::get_id();
    for (auto it = threads->begin(); it != threads->end();) {
        if (it->get_id() != self) {
            it->join();
            it = threads->erase(it);
        } else {
            ++it;
        }
    }
}

// Ends the delivery of the current generation; answers the thread to join.
std::thread EndDeliveryLocked(MVAudioCapturePulse *capture)
{
    int32_t next = ++capture->generation;
    TWSynchronizedQueueAnnounceStatus(capture->queue, next);
    if (capture->client) {
        MVPulseLock lock(capture->client->loop());
        TWSynchronizedQueueThreadLocalForceFlushIntermediates(capture->queue, capture->producerCache);
        TWSynchronizedQueueDump(capture->queue);
    } else {
        TWSynchronizedQueueDump(capture->queue);
    }
    return std::move(capture->delivery);
}

// Joins a delivery thread unless it is the caller (a stop from inside a
// block), which is then joined later.
void FinishDelivery(MVAudioCapturePulse *capture, std::thread thread)
{
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> lock(capture->api);
        capture->finished.push_back(std::move(thread));
        return;
    }
    thread.join();
}

// ---- Start and stop ----

// A start that records nothing: the owner hears of it, with why, from the
// notifier (never from inside the start, whose caller may hold its own
// locks). A later start that records takes the report back if it is still
// to come.
void ReportStartFailureLocked(MVAudioCapturePulse *capture, const std::string &why)
{
    TW_LOGW(kTag, "The system's audio cannot be recorded: %s", why.c_str());
    std::lock_guard<std::mutex> lock(capture->noticeMutex);
    capture->errorPending = true;
    capture->errorReason = why;
    capture->noticeCondition.notify_all();
}

void WithdrawStartFailureLocked(MVAudioCapturePulse *capture)
{
    std::lock_guard<std::mutex> lock(capture->noticeMutex);
    capture->errorPending = false;
}

// A start whose recording failed: nothing runs, the default output is left
// (or given back) as it was, and the owner hears why. Answers the delivery
// thread to join.
std::thread FailStartLocked(MVAudioCapturePulse *capture, const std::string &why)
{
    capture->running = false;
    SelectDefaultDeviceLocked(capture);
    ReportStartFailureLocked(capture, why);
    return EndDeliveryLocked(capture);
}

std::thread StartLocked(MVAudioCapturePulse *capture)
{
    if (!capture->isOk.load()) {
        ReportStartFailureLocked(capture, capture->client ? "the sound server has no Mirrovane sink to record"
                                                          : "no sound server answers");
        return std::thread();
    }
    if (capture->paused.load()) {
        TW_LOGI(kTag, "Mac Audio Capture Is Paused...");
        return std::thread();
    }
    capture->running = true;
    WithdrawStartFailureLocked(capture);
    if (!capture->client || capture->inputWaiting) {
        // The sound server went away and is not back yet, or a server that
        // answers anew does not list the chosen input yet: silence until
        // there is something to record, when recording starts.
        std::thread previous = EndDeliveryLocked(capture);
        capture->delivery = std::thread(DeliveryThread, capture, capture->generation.load());
        BeginSilenceLocked(capture);
        return previous;
    }
    MVPulseSnapshot snapshot;
    if (!capture->inputName.empty() &&
        (!capture->client->GetSnapshot(&snapshot) || snapshot.sourceNamed(capture->inputName) == nullptr)) {
        TW_LOGW(kTag, "Failed to select our own audio device, continuing anyway...");
        capture->inputName.clear();
        PostNotice(capture, true, false);
    }
    // A new generation of blocks: what an earlier run left is discarded.
    std::thread previous = EndDeliveryLocked(capture);
    int32_t generation = capture->generation.load();
    capture->delivery = std::thread(DeliveryThread, capture, generation);
    // The recording is asked for; the default output is taken once it runs.
    std::string why;
    if (!BeginRecordingLocked(capture, &why)) {
        if (previous.joinable()) capture->finished.push_back(std::move(previous));
        return FailStartLocked(capture, why);
    }
    return previous;
}

void Start(MVAudioCapturePulse *capture)
{
    std::thread previous;
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        finished.swap(capture->finished);
        if (!capture->running.load()) previous = StartLocked(capture);
    }
    JoinFinished(&finished);
    FinishDelivery(capture, std::move(previous));
    if (!finished.empty()) {
        std::lock_guard<std::mutex> lock(capture->api);
        for (auto &thread : finished)
            capture->finished.push_back(std::move(thread));
    }
}

void Stop(MVAudioCapturePulse *capture)
{
    std::thread delivery;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        if (!capture->running.load()) return;
        capture->running = false;
        EndSilenceLocked(capture);
        TeardownAudioRecorderLocked(capture);
        delivery = EndDeliveryLocked(capture);
        SelectDefaultDeviceLocked(capture);
    }
    FinishDelivery(capture, std::move(delivery));
}

void SetPaused(MVAudioCapturePulse *capture, bool paused)
{
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        if (capture->paused.load() == paused) return;
        capture->paused = paused;
        // Silence (no server, a refused resume, an input waited for)
        // counts again from here, at a pause and at its end: the paused span
        // is neither made up for nor sent twice.
        if (capture->running.load() && IsSilent(capture)) BeginSilenceLocked(capture);
        if (capture->running.load() && capture->isOk.load() && capture->client) {
            // A recording that has not started yet is corked once it does.
            MVPulseLock loopLock(capture->client->loop());
            if (capture->record != nullptr && !capture->recordStarting.load()) {
                pa_operation *operation = pa_stream_cork(capture->record, paused ? 1 : 0, nullptr, nullptr);
                if (operation != nullptr) pa_operation_unref(operation);
            }
        } else if (!capture->running.load() && !paused) {
            start = true;
        }
    }
    if (start) Start(capture);
}

// ---- Passthrough outputs ----

// Puts an output in or takes it out of the table; with a client, under its
// main loop's lock, whose thread walks the table.
void InsertOutputLocked(MVAudioCapturePulse *capture, std::unique_ptr<PassthroughOutput> output)
{
    uint32_t id = output->id;
    if (!capture->client) {
        capture->outputs[id] = std::move(output);
        return;
    }
    MVPulseLock lock(capture->client->loop());
    capture->outputs[id] = std::move(output);
}

void EraseOutputLocked(MVAudioCapturePulse *capture, uint32_t id)
{
    std::unique_ptr<PassthroughOutput> output;
    auto it = capture->outputs.find(id);
    if (it == capture->outputs.end()) return;
    if (capture->client) {
        MVPulseLock lock(capture->client->loop());
        ClosePassthroughLocked(capture, it->second.get());
        output = std::move(it->second);
        capture->outputs.erase(it);
    } else {
        output = std::move(it->second);
        capture->outputs.erase(it);
    }
    TWCircularBufferDestroy(output->ring);
}

void ReportOutputsEnded(MVAudioCapturePulse *capture, const std::vector<int64_t> &ended)
{
    MVAudioCaptureMethodOutputDeviceEndedCallback callback;
    void *context;
    TWCallbackGate::Call call(capture->callbacks, [&] {
        callback = capture->outputEnded;
        context = capture->outputEndedContext;
    });
    for (int64_t id : ended) {
        if (callback != nullptr) callback(capture->method, id, context);
    }
}

// A local output plays through the sink the engine's number names, found by
// its name. One whose sink the server does not list now (unplugged, or a
// server that restarted without it), or whose number no output ever had,
// ends at once: the owner hears of it before the add returns, and it never
// counts as playing. Without a server it waits for one, as every output does
// then; one whose sink will not play waits for it a while.
void AddOutputDevice(MVAudioCapturePulse *capture, int64_t id)
{
    bool endsNow = false;
    {
        std::lock_guard<std::mutex> api(capture->api);
        if (id >= 0 && id <= int64_t(UINT32_MAX) && capture->outputs.count(uint32_t(id)) != 0) return;
        auto output = std::make_unique<PassthroughOutput>();
        output->id = uint32_t(id);
        output->sinkName = id >= 0 && id <= int64_t(UINT32_MAX) ? capture->sinkIds.NameOf(id) : std::string();
        MVPulseSnapshot snapshot;
        const bool listed = capture->client && capture->client->GetSnapshot(&snapshot);
        const MVPulseSink *sink = listed ? snapshot.sinkNamed(output->sinkName) : nullptr;
        if (output->sinkName.empty()) {
            TW_LOGW(kTag, "No audio output has the id %lld: it ended", (long long)id);
            endsNow = true;
        } else if (listed && sink == nullptr) {
            TW_LOGW(kTag, "The output %s is not there: it ended", output->sinkName.c_str());
            endsNow = true;
        } else if ((output->ring = TWCircularBufferCreate(kPassthroughRingBytes)) == nullptr) {
            TW_LOGE(kTag, "Could not instantiate output component: %lld", (long long)id);
            endsNow = true;
        } else {
            if (sink != nullptr && !OpenPassthroughLocked(capture, output.get(), *sink)) {
                output->waiting = true;
                output->waitingSince = std::chrono::steady_clock::now();
            }
            const bool waiting = output->waiting;
            if (output->stream != nullptr) NoteLevels(output.get(), *sink);
            InsertOutputLocked(capture, std::move(output));
            if (waiting) PostNotice(capture, false, false, true);
        }
    }
    if (endsNow) ReportOutputsEnded(capture, {id});
}

// ---- Notices ----

void ReportDeviceLists(MVAudioCapturePulse *capture, bool flipped, bool present)
{
    MVAudioCaptureMethodDevicesChangedCallback outputs, inputs;
    MVAudioCapturePulseDriverCallback driver;
    void *outputsContext, *inputsContext, *driverContext;
    TWCallbackGate::Call call(capture->callbacks, [&] {
        outputs = capture->outputsChanged;
        outputsContext = capture->outputsContext;
        inputs = capture->inputsChanged;
        inputsContext = capture->inputsContext;
        driver = capture->driverChanged;
        driverContext = capture->driverContext;
    });
    if (flipped && driver != nullptr) driver(capture, present, driverContext);
    if (flipped) {
        TWNotificationCenterPostNotification(TWNotificationCenterGetDefault(),
                                             kMVAudioCapturePulseFoundAudioDriverNotification, nullptr);
    }
    if (outputs != nullptr) outputs(capture->method, outputsContext);
    if (inputs != nullptr) inputs(capture->method, inputsContext);
}

void ReportVolume(MVAudioCapturePulse *capture, bool always)
{
    bool mute = false;
    double volume;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        volume = EffectiveVolumeLocked(capture, &mute);
    }
    if (!always && std::fabs(volume - capture->reportedVolume) < 1e-6 && int(mute) == capture->reportedMute)
        return;
    capture->reportedVolume = volume;
    capture->reportedMute = int(mute);
    MVAudioCaptureMethodVolumeChangedCallback callback;
    void *context;
    TWCallbackGate::Call call(capture->callbacks, [&] {
        callback = capture->volumeChanged;
        context = capture->volumeContext;
    });
    if (callback != nullptr) callback(capture->method, volume, context);
}

// Local outputs that waited for their sinks longer than the grace end; the
// owner hears of each. Answers when the next one is due, if any waits.
std::optional<std::chrono::steady_clock::time_point> EndWaitingOutputs(MVAudioCapturePulse *capture)
{
    std::vector<int64_t> ended;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        if (!capture->client) return next;
        const auto now = std::chrono::steady_clock::now();
        for (auto &entry : capture->outputs) {
            const PassthroughOutput *output = entry.second.get();
            if (!output->waiting || output->starting) continue;
            auto due = output->waitingSince + kOutputGrace;
            if (due <= now) {
                ended.push_back(entry.first);
            } else if (!next || due < *next) {
                next = due;
            }
        }
        for (int64_t id : ended) {
            TW_LOGW(kTag, "The output %s did not come back: it ended",
                    capture->outputs[uint32_t(id)]->sinkName.c_str());
            EraseOutputLocked(capture, uint32_t(id));
        }
    }
    ReportOutputsEnded(capture, ended);
    return next;
}

// ---- The sound server going and coming back ----

// Tells the owner where the server stands, each state once per connection.
void TellServer(MVAudioCapturePulse *capture, MVAudioCapturePulseServerState state)
{
    MVAudioCapturePulseServerCallback callback = nullptr;
    void *context = nullptr;
    TWCallbackGate::Call call(capture->callbacks, [&] {
        switch (state) {
        case kMVAudioCapturePulseServerGone:
            capture->toldAnswers = capture->toldReady = false;
            break;
        case kMVAudioCapturePulseServerAnswers:
            if (capture->toldAnswers) return;
            capture->toldAnswers = true;
            break;
        case kMVAudioCapturePulseServerReady:
            if (capture->toldReady || !capture->toldAnswers) return;
            capture->toldReady = true;
            break;
        }
        callback = capture->serverChanged;
        context = capture->serverContext;
    });
    if (callback != nullptr) callback(capture, state, context);
}

// On the main loop's thread: only marks what changed for the notifier.
void OnServerEvent(MVAudioCapturePulse *capture, pa_subscription_event_type_t type, uint32_t)
{
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    bool listChange = kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        PostNotice(capture, true, false);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        PostNotice(capture, listChange, !listChange);
    }
}

// Takes a connected client into use: its server's notices and its end reach
// the notifier.
void TakeClientLocked(MVAudioCapturePulse *capture, std::unique_ptr<MVPulseClient> client)
{
    capture->client = std::move(client);
    capture->clientIndex = capture->client->clientIndex();
    capture->connected = true;
    capture->client->Subscribe(
        pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                               PA_SUBSCRIPTION_MASK_SERVER),
        [capture](pa_subscription_event_type_t type, uint32_t index) { OnServerEvent(capture, type, index); });
    capture->client->SetLostHandler([capture] {
        std::lock_guard<std::mutex> lock(capture->noticeMutex);
        capture->serverLost = true;
        capture->noticeCondition.notify_all();
    });
}

// The server went away: what lived in it goes with the client, local outputs
// wait for their sinks, and a running capture goes on with silence. False
// when the client still answers (a notice that came late).
bool LoseServer(MVAudioCapturePulse *capture)
{
    std::unique_ptr<MVPulseClient> old;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        if (!capture->client || capture->client->isConnected()) return false;
        TeardownAudioRecorderLocked(capture);
        {
            // What the recording left on its way to the delivery goes first.
            MVPulseLock loopLock(capture->client->loop());
            TWSynchronizedQueueThreadLocalForceFlushIntermediates(capture->queue, capture->producerCache);
            // Local outputs played through streams of that server; each is
            // made again, by its sink's name, in the next one.
            for (auto &entry : capture->outputs) {
                ClosePassthroughLocked(capture, entry.second.get());
                entry.second->waiting = false;
            }
            // What it never answered went with it.
            capture->unanswered.clear();
        }
        old = std::move(capture->client);
        capture->clientIndex = PA_INVALID_INDEX;
        capture->connected = false;
        if (capture->running.load()) BeginSilenceLocked(capture);
    }
    old.reset(); // ends its main loop's thread
    TW_LOGW(kTag, "The sound server went away: sending silence until it is back");
    TellServer(capture, kMVAudioCapturePulseServerGone);
    return true;
}

enum class Resumed { kNotNeeded, kYes, kNoDevice, kFailed, kPending };

// A running capture that is silent while a server answers records again: the
// recording is asked for, and only once it runs (SettleStreams) is the
// default output taken once more and the silence ended, so that a try that
// fails leaves the person's default output as it was (it is given back if the
// server had it on the loopback device). Until the loopback device is there
// (a server that makes it late) silence goes on.
Resumed ResumeRecordingLocked(MVAudioCapturePulse *capture)
{
    if (!IsSilent(capture) || !capture->running.load() || !capture->client) return Resumed::kNotNeeded;
    if (capture->record != nullptr) return Resumed::kPending; // asked for already
    if (capture->loopbackSink < 0) {
        TW_LOGW(kTag, "Failed to locate the Mirrovane audio driver device: sending silence until it is there");
        return Resumed::kNoDevice;
    }
    // The chosen input is waited for: silence until it is there, or until
    // System Audio takes its place.
    if (capture->inputWaiting) return Resumed::kNoDevice;
    if (!BeginRecordingLocked(capture)) {
        TW_LOGW(kTag, "The sound server cannot be recorded: sending silence and trying again");
        SelectDefaultDeviceLocked(capture);
        return Resumed::kFailed;
    }
    return Resumed::kPending;
}

// The streams of ours on their way: the recording (a start's or a resume's)
// and local outputs' playback. A start whose recording failed ends with its
// reason for the owner; a resume that failed is tried again (*resumed).
void SettleStreams(MVAudioCapturePulse *capture, Resumed *resumed)
{
    std::thread delivery;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        // Silence stands in for the recording of a resume, not of a start.
        const bool resuming = IsSilent(capture);
        std::string why;
        switch (SettleRecordingLocked(capture, &why)) {
        case Recording::kStarted:
            if (resuming) {
                EndSilenceLocked(capture);
                *resumed = Resumed::kYes;
            }
            break;
        case Recording::kFailed:
            if (resuming) {
                TW_LOGW(kTag, "The sound server cannot be recorded: sending silence and trying again");
                SelectDefaultDeviceLocked(capture);
                *resumed = Resumed::kFailed;
            } else {
                delivery = FailStartLocked(capture, why);
            }
            break;
        case Recording::kNotAsked:
        case Recording::kPending:
            break;
        }
        SettleOutputsLocked(capture);
        EndUnansweredLocked(capture);
    }
    FinishDelivery(capture, std::move(delivery));
}

// When the next stream on its way is due to have started, if one is.
std::optional<std::chrono::steady_clock::time_point> StreamsDueLocked(MVAudioCapturePulse *capture)
{
    std::optional<std::chrono::steady_clock::time_point> due;
    if (capture->recordStarting.load()) due = capture->recordDue;
    for (const auto &entry : capture->outputs) {
        const PassthroughOutput *output = entry.second.get();
        if (output->starting && (!due || output->startDue < *due)) due = output->startDue;
    }
    return due;
}

// Whether the owner may hear that the back end is back: a running capture
// records (and is not silent for want of a server or a device, nor waiting
// for its recording to start).
bool ReadyNow(MVAudioCapturePulse *capture)
{
    return capture->connected.load() &&
           (!capture->running.load() || (!IsSilent(capture) && !capture->recordStarting.load()));
}

// A server answers (again): the owner makes what it needs there, the devices
// are read and the engine set up as at creation, and a running capture takes
// the default output again and records once more.
Resumed FindServer(MVAudioCapturePulse *capture, std::unique_ptr<MVPulseClient> client, bool again)
{
    TellServer(capture, kMVAudioCapturePulseServerAnswers);
    bool flipped, present;
    Resumed resumed;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        TakeClientLocked(capture, std::move(client));
        // Its devices may come a moment after it answers (PipeWire's session
        // manager adds them): the chosen input is waited for as long as a
        // local output is.
        capture->inputGraceUntil = std::chrono::steady_clock::now() + kOutputGrace;
        flipped = UpdateDeviceListLocked(capture);
        // A presence that did not change set nothing up: the new server may
        // still have our sink as its default from a run it lost.
        if (!flipped && capture->driverPresent) capture->isOk = SetupAudioEngineLocked(capture);
        present = capture->driverPresent;
        resumed = ResumeRecordingLocked(capture);
    }
    if (again) {
        TW_LOGI(kTag, "The sound server is back");
    } else {
        TW_LOGI(kTag, "A sound server answers now");
    }
    ReportDeviceLists(capture, flipped, present);
    ReportVolume(capture, false);
    return resumed;
}

void NotifierThread(MVAudioCapturePulse *capture)
{
    TWThreadSetName("Audio Devices");
    using Clock = std::chrono::steady_clock;
    // The search for a server, and the next try of a recording that could
    // not be set up again: each waits longer after each failure, up to the
    // longest wait.
    auto searchDelay = kFirstRetry;
    auto searchAt = Clock::now() + searchDelay;
    auto resumeDelay = kFirstRetry;
    std::optional<Clock::time_point> resumeAt;
    std::optional<Clock::time_point> outputsDue;
    std::optional<Clock::time_point> inputDue; // the grace of a chosen input waited for ends
    std::optional<Clock::time_point> streamsDue; // a stream of ours on its way is late
    bool lostOne = false; // a server went away since the start
    auto afterResume = [&](Resumed resumed) {
        if (resumed == Resumed::kFailed) {
            resumeAt = Clock::now() + resumeDelay;
            resumeDelay = std::min(resumeDelay * 2, kLongestRetry);
        } else if (resumed == Resumed::kYes) {
            resumeAt.reset();
            resumeDelay = kFirstRetry;
        } else if (resumed == Resumed::kPending) {
            resumeAt.reset(); // settled when its stream starts or fails
        }
    };
    for (;;) {
        bool devices, volume, lost, tellOwner, failed, streams;
        std::string failure;
        {
            std::unique_lock<std::mutex> lock(capture->noticeMutex);
            auto due = [capture] {
                return capture->quit || capture->devicesDirty || capture->volumeDirty ||
                       capture->serverLost || capture->serverNotice || capture->outputsDirty ||
                       capture->errorPending || capture->streamsDirty;
            };
            std::optional<Clock::time_point> wakeAt;
            if (!capture->connected.load()) {
                wakeAt = searchAt;
            } else {
                wakeAt = resumeAt;
                for (const auto &at : {outputsDue, inputDue, streamsDue}) {
                    if (at && (!wakeAt || *at < *wakeAt)) wakeAt = at;
                }
            }
            if (wakeAt) {
                capture->noticeCondition.wait_until(lock, *wakeAt, due);
            } else {
                capture->noticeCondition.wait(lock, due);
            }
            if (capture->quit) return;
            devices = capture->devicesDirty;
            volume = capture->volumeDirty;
            lost = capture->serverLost;
            tellOwner = capture->serverNotice;
            failed = capture->errorPending;
            failure = capture->errorReason;
            streams = capture->streamsDirty;
            capture->devicesDirty = capture->volumeDirty = capture->serverLost = capture->serverNotice = false;
            capture->outputsDirty = capture->errorPending = capture->streamsDirty = false;
        }
        if (failed) {
            MVAudioCaptureMethodErrorCallback callback;
            void *context;
            TWCallbackGate::Call call(capture->callbacks, [&] {
                callback = capture->errorCallback;
                context = capture->errorContext;
            });
            if (callback != nullptr)
                callback(capture->method, kMVAudioCaptureErrorCannotRecord, failure.c_str(), context);
        }
        // A chosen input's grace that ended: the lists are read again, and
        // System Audio takes its place when it is still not there.
        if (inputDue && Clock::now() >= *inputDue) {
            inputDue.reset();
            devices = true;
        }
        if (lost && LoseServer(capture)) {
            lostOne = true;
            searchDelay = kFirstRetry;
            searchAt = Clock::now() + searchDelay;
            resumeAt.reset();
            resumeDelay = kFirstRetry;
            outputsDue.reset();
            streamsDue.reset();
            continue;
        }
        if (!capture->connected.load()) {
            if (Clock::now() < searchAt) continue;
            auto client =
                MVPulseClient::Connect("Mirrovane", "Audio Pulse I/O", 20000, &capture->closing, true);
            if (client) {
                afterResume(FindServer(capture, std::move(client), lostOne));
            } else {
                searchDelay = std::min(searchDelay * 2, kLongestRetry);
                searchAt = Clock::now() + searchDelay;
                TW_LOGD(
                    kTag, "No sound server answers: looking again in %lld ms",
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(searchDelay).count());
                continue;
            }
        } else {
            if (tellOwner) TellServer(capture, kMVAudioCapturePulseServerAnswers);
            if (streams || (streamsDue && Clock::now() >= *streamsDue)) {
                Resumed resumed = Resumed::kNotNeeded;
                SettleStreams(capture, &resumed);
                afterResume(resumed);
            }
            if (devices) {
                bool flipped, present, inputGone = false, inputBack = false;
                Resumed resumed = Resumed::kNotNeeded;
                {
                    std::lock_guard<std::mutex> lock(capture->api);
                    flipped = UpdateDeviceListLocked(capture, &inputGone, &inputBack);
                    present = capture->driverPresent;
                    if ((inputGone || capture->inputWaiting || (flipped && !present)) &&
                        capture->running.load() && !IsSilent(capture)) {
                        // The device recorded went away (the input chosen,
                        // or the loopback device): silence until another
                        // records, System Audio in the input's place.
                        TeardownAudioRecorderLocked(capture);
                        BeginSilenceLocked(capture);
                    }
                    if ((flipped && present) || inputGone || inputBack)
                        resumed = ResumeRecordingLocked(capture);
                }
                afterResume(resumed);
                ReportDeviceLists(capture, flipped, present);
            }
            if (resumeAt && Clock::now() >= *resumeAt) {
                Resumed resumed;
                {
                    std::lock_guard<std::mutex> lock(capture->api);
                    resumed = ResumeRecordingLocked(capture);
                }
                if (resumed == Resumed::kNotNeeded || resumed == Resumed::kNoDevice) resumeAt.reset();
                afterResume(resumed);
            }
            if (volume || devices) ReportVolume(capture, false);
        }
        if (!capture->connected.load()) continue;
        {
            std::lock_guard<std::mutex> lock(capture->api);
            if (capture->inputWaiting) {
                inputDue = capture->inputGraceUntil;
            } else {
                inputDue.reset();
            }
            streamsDue = StreamsDueLocked(capture);
        }
        outputsDue = EndWaitingOutputs(capture);
        if (ReadyNow(capture)) TellServer(capture, kMVAudioCapturePulseServerReady);
    }
}

// ---- The record's slots ----

void FillMethod(MVAudioCapturePulse *capture)
{
    MVAudioCaptureMethod *m = capture->method;
    m->context = capture;
    m->init = [](MVAudioCaptureMethod *) {};
    // Also without the loopback device: that start fails, and says so.
    m->start = [](MVAudioCaptureMethod *method) {
        MVAudioCapturePulse *self = Self(method);
        if (self && !self->running.load()) Start(self);
    };
    m->stop = [](MVAudioCaptureMethod *method) { Stop(Self(method)); };
    // This back end delivers raw blocks only; the callback is kept, never called.
    m->setEncodedFrameCallback = [](MVAudioCaptureMethod *method,
                                    MVAudioCaptureMethodEncodedFrameCallback callback, void *context) {
        Self(method)->callbacks.Replace([&] {
            Self(method)->encodedFrame = callback;
            Self(method)->encodedContext = context;
        });
    };
    m->setRawFrameCallback = [](MVAudioCaptureMethod *method, MVAudioCaptureMethodRawFrameCallback callback,
                                void *context) {
        Self(method)->callbacks.Replace([&] {
            Self(method)->rawFrame = callback;
            Self(method)->rawContext = context;
        });
    };
    m->isOK = [](MVAudioCaptureMethod *method) { return Self(method)->isOk.load(); };
    m->isRunning = [](MVAudioCaptureMethod *method) { return Self(method)->running.load(); };
    m->isPlaying = [](MVAudioCaptureMethod *method) { return !Self(method)->paused.load(); };
    m->setPauseState = [](MVAudioCaptureMethod *method, uint8_t paused) {
        SetPaused(Self(method), paused == 1);
    };
    m->setAudioMode = [](MVAudioCaptureMethod *method, TWAudioMode mode) {
        std::lock_guard<std::mutex> lock(Self(method)->api);
        Self(method)->audioMode = mode;
    };
    m->getRecorderFormat = [](MVAudioCaptureMethod *method, TWAudioFormat **format) {
        *format = &Self(method)->recorderFormat;
    };
    m->getInputDevices = [](MVAudioCaptureMethod *method) {
        std::lock_guard<std::mutex> lock(Self(method)->lists);
        return TWObjectRetain(Self(method)->inputDevices);
    };
    m->getOutputDevices = [](MVAudioCaptureMethod *method) {
        std::lock_guard<std::mutex> lock(Self(method)->lists);
        return TWObjectRetain(Self(method)->outputDevices);
    };
    m->setInputDevice = [](MVAudioCaptureMethod *method, int64_t id) {
        MVAudioCapturePulse *capture = Self(method);
        std::string name;
        {
            std::lock_guard<std::mutex> lock(capture->api);
            name = InputNameForIdLocked(capture, id);
        }
        if (capture->running.load()) {
            Stop(capture);
            std::thread previous;
            {
                std::lock_guard<std::mutex> lock(capture->api);
                capture->inputName = name;
                capture->inputWaiting = false;
                if (!capture->running.load()) previous = StartLocked(capture);
            }
            FinishDelivery(capture, std::move(previous));
        } else {
            std::lock_guard<std::mutex> lock(capture->api);
            capture->inputName = name;
            capture->inputWaiting = false;
        }
        PostNotice(capture, true, true);
    };
    m->addOutputDevice = [](MVAudioCaptureMethod *method, int64_t id) { AddOutputDevice(Self(method), id); };
    // Also for an output whose device is gone (it waits for it): once
    // removed, it does not come back with the device.
    m->removeOutputDevice = [](MVAudioCaptureMethod *method, int64_t id) {
        MVAudioCapturePulse *capture = Self(method);
        std::lock_guard<std::mutex> lock(capture->api);
        if (id >= 0 && id <= int64_t(UINT32_MAX)) EraseOutputLocked(capture, uint32_t(id));
    };
    m->setInputDevicesChangedCallback =
        [](MVAudioCaptureMethod *method, MVAudioCaptureMethodDevicesChangedCallback callback, void *context) {
            Self(method)->callbacks.Replace([&] {
                Self(method)->inputsChanged = callback;
                Self(method)->inputsContext = context;
            });
        };
    m->setOutputDevicesChangedCallback =
        [](MVAudioCaptureMethod *method, MVAudioCaptureMethodDevicesChangedCallback callback, void *context) {
            Self(method)->callbacks.Replace([&] {
                Self(method)->outputsChanged = callback;
                Self(method)->outputsContext = context;
            });
        };
    m->setErrorCallback = [](MVAudioCaptureMethod *method, MVAudioCaptureMethodErrorCallback callback,
                             void *context) {
        Self(method)->callbacks.Replace([&] {
            Self(method)->errorCallback = callback;
            Self(method)->errorContext = context;
        });
    };
    m->setOutputDeviceEndedCallback = [](MVAudioCaptureMethod *method,
                                         MVAudioCaptureMethodOutputDeviceEndedCallback callback,
                                         void *context) {
        Self(method)->callbacks.Replace([&] {
            Self(method)->outputEnded = callback;
            Self(method)->outputEndedContext = context;
        });
    };
    m->getVolume = [](MVAudioCaptureMethod *method) {
        std::lock_guard<std::mutex> lock(Self(method)->api);
        return EffectiveVolumeLocked(Self(method), nullptr);
    };
    m->setVolume = [](MVAudioCaptureMethod *method, double volume) {
        MVAudioCapturePulse *capture = Self(method);
        std::lock_guard<std::mutex> lock(capture->api);
        capture->cachedVolume = volume;
        MVPulseSnapshot snapshot;
        if (!capture->client || !capture->client->GetSnapshot(&snapshot)) return;
        if (capture->inputName.empty()) {
            const MVPulseSink *loopback =
                capture->loopbackSinkName.empty() ? nullptr : snapshot.sinkNamed(capture->loopbackSinkName);
            const MVPulseSource *monitor = snapshot.sourceNamed(capture->loopbackSourceName);
            if (loopback != nullptr) capture->client->SetSinkVolume(loopback->index, kChannels, volume);
            if (monitor != nullptr) capture->client->SetSourceVolume(monitor->index, kChannels, 1.0);
        } else if (const MVPulseSource *input = snapshot.sourceNamed(capture->inputName)) {
            capture->client->SetSourceVolume(input->index, kChannels, volume);
        }
    };
    m->setVolumeChangedCallback = [](MVAudioCaptureMethod *method,
                                     MVAudioCaptureMethodVolumeChangedCallback callback, void *context) {
        Self(method)->callbacks.Replace([&] {
            Self(method)->volumeChanged = callback;
            Self(method)->volumeContext = context;
        });
    };
    m->getMute = [](MVAudioCaptureMethod *method) {
        bool mute = false;
        std::lock_guard<std::mutex> lock(Self(method)->api);
        EffectiveVolumeLocked(Self(method), &mute);
        return mute;
    };
    m->setMute = [](MVAudioCaptureMethod *method, bool mute) {
        MVAudioCapturePulse *capture = Self(method);
        std::lock_guard<std::mutex> lock(capture->api);
        if (capture->loopbackSink < 0 || !capture->client ||
            !capture->client->SetSinkMute(uint32_t(capture->loopbackSink), mute)) {
            TW_LOGW(kTag, "error setting mute");
        }
    };
    // The output device by the engine's number: the sink of that name on the
    // server that runs now. A local output remembers the volume for a sink
    // made anew (also one set while no server answers).
    m->setVolumeForDevice = [](MVAudioCaptureMethod *method, double volume, int64_t id) {
        MVAudioCapturePulse *capture = Self(method);
        std::lock_guard<std::mutex> lock(capture->api);
        auto found = id >= 0 && id <= int64_t(UINT32_MAX) ? capture->outputs.find(uint32_t(id))
                                                          : capture->outputs.end();
        if (found != capture->outputs.end()) {
            found->second->levelsKnown = true;
            found->second->volume = std::clamp(volume, 0.0, 1.0);
        }
        uint32_t index = PA_INVALID_INDEX;
        if (found != capture->outputs.end() && found->second->stream != nullptr) {
            index = found->second->sink;
        } else if (capture->client) {
            MVPulseSnapshot snapshot;
            const std::string name = capture->sinkIds.NameOf(id);
            const MVPulseSink *sink =
                !name.empty() && capture->client->GetSnapshot(&snapshot) ? snapshot.sinkNamed(name) : nullptr;
            if (sink != nullptr) index = sink->index;
        }
        if (index == PA_INVALID_INDEX) {
            if (found == capture->outputs.end())
                TW_LOGW(kTag, "Could not set the volume of output device %lld", (long long)id);
            return;
        }
        if (!capture->client || !capture->client->SetSinkVolume(index, kChannels, volume)) {
            TW_LOGW(kTag, "Could not set the volume of output device %lld", (long long)id);
        }
    };
}

} // namespace

MVAudioCapturePulse *MVAudioCapturePulseCreate(void)
{
    auto *capture = new MVAudioCapturePulse;
    capture->method = MVAudioCaptureMethodCreate();
    capture->queue = TWSynchronizedQueueCreate(sizeof(CapturedBlock));
    if (capture->method == nullptr || capture->queue == nullptr) {
        MVAudioCaptureMethodDestroy(capture->method);
        TWSynchronizedQueueRelease(capture->queue);
        delete capture;
        return nullptr;
    }
    TWSynchronizedQueueSetOverfillPolicy(capture->queue, kTWSynchronizedQueueOverfillRecycleOldest, 10);
    capture->outputBuffer =
        static_cast<CapturedBlock *>(TWSynchronizedQueueGetAvailableBuffer(capture->queue));
    capture->producerCache = TWSynchronizedQueueThreadLocalCacheCreate(capture->queue, 10, 10,
                                                                       kTWSynchronizedQueueCacheDropOldest);
    capture->inputDevices = TWArrayWithCapacity(0);
    capture->outputDevices = TWArrayWithCapacity(0);
    FillMethod(capture);

    if (auto client = MVPulseClient::Connect("Mirrovane", "Audio Pulse I/O")) {
        std::lock_guard<std::mutex> lock(capture->api);
        TakeClientLocked(capture, std::move(client));
        UpdateDeviceListLocked(capture);
        if (!capture->driverPresent) capture->isOk = SetupAudioEngineLocked(capture);
    } else {
        // No sound server at all: said where the client could not connect.
        // The notifier looks for one from now on.
        TW_LOGI(kTag, "Failed to locate the Mirrovane audio driver device");
    }
    capture->notifier = std::thread(NotifierThread, capture);
    return capture;
}

void MVAudioCapturePulseDestroy(MVAudioCapturePulse *capture)
{
    if (capture == nullptr) return;
    capture->closing = true;
    Stop(capture);
    {
        std::lock_guard<std::mutex> lock(capture->noticeMutex);
        capture->quit = true;
        capture->noticeCondition.notify_all();
    }
    if (capture->notifier.joinable()) capture->notifier.join();
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        finished.swap(capture->finished);
        std::vector<uint32_t> ids;
        for (auto &entry : capture->outputs)
            ids.push_back(entry.first);
        for (uint32_t id : ids)
            EraseOutputLocked(capture, id);
        EndUnansweredLocked(capture);
    }
    JoinFinished(&finished);
    for (auto &thread : finished)
        thread.detach(); // only a destroy from inside a block leaves one
    capture->client.reset();
    if (capture->outputBuffer != nullptr)
        TWSynchronizedQueueReleaseBuffer(capture->queue, capture->outputBuffer);
    TWSynchronizedQueueThreadLocalCacheDestroy(capture->producerCache);
    TWSynchronizedQueueRelease(capture->queue);
    TWObjectRelease(capture->inputDevices);
    TWObjectRelease(capture->outputDevices);
    MVAudioCaptureMethodDestroy(capture->method);
    delete capture;
}

MVAudioCaptureMethod *MVAudioCapturePulseGetCaptureMethod(MVAudioCapturePulse *capture)
{
    return capture != nullptr ? capture->method : nullptr;
}

bool MVAudioCapturePulseIsOk(MVAudioCapturePulse *capture)
{
    return capture != nullptr && capture->isOk.load();
}

bool MVAudioCapturePulseIsRunning(MVAudioCapturePulse *capture)
{
    return capture != nullptr && capture->running.load();
}

bool MVAudioCapturePulseIsRecording(MVAudioCapturePulse *capture)
{
    return capture != nullptr && capture->running.load() && capture->connected.load() && !IsSilent(capture) &&
           !capture->recordStarting.load();
}

bool MVAudioCapturePulseSelectDefaultDevice(MVAudioCapturePulse *capture)
{
    if (capture == nullptr) return false;
    std::lock_guard<std::mutex> lock(capture->api);
    return SelectDefaultDeviceLocked(capture);
}

void MVAudioCapturePulseUpdateDeviceList(MVAudioCapturePulse *capture)
{
    if (capture == nullptr) return;
    bool flipped, present;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        flipped = UpdateDeviceListLocked(capture);
        present = capture->driverPresent;
    }
    ReportDeviceLists(capture, flipped, present);
}

void MVAudioCapturePulseSetServerCallback(MVAudioCapturePulse *capture, MVAudioCapturePulseServerCallback callback,
                                          void *context)
{
    if (capture == nullptr) return;
    capture->callbacks.Replace([&] {
        capture->serverChanged = callback;
        capture->serverContext = context;
        capture->toldAnswers = capture->toldReady = false;
    });
    // The notifier tells it where the server stands: at once when one
    // answers now, else when one does (also when that happens just now).
    std::lock_guard<std::mutex> lock(capture->noticeMutex);
    capture->serverNotice = true;
    capture->noticeCondition.notify_all();
}

bool MVAudioCapturePulseIsConnected(MVAudioCapturePulse *capture)
{
    return capture != nullptr && capture->connected.load();
}

const std::atomic<bool> *MVAudioCapturePulseGetClosingFlag(MVAudioCapturePulse *capture)
{
    return capture != nullptr ? &capture->closing : nullptr;
}

void MVAudioCapturePulseSetAudioDriverCallback(MVAudioCapturePulse *capture,
                                               MVAudioCapturePulseDriverCallback callback, void *context)
{
    if (capture == nullptr) return;
    capture->callbacks.Replace([&] {
        capture->driverChanged = callback;
        capture->driverContext = context;
    });
}

std::vector<MVAudioDeviceEntry> MVAudioCapturePulseInputEntries(const MVPulseSnapshot &snapshot,
                                                                int64_t loopbackSource)
{
    std::vector<MVAudioDeviceEntry> entries;
    for (const auto &source : snapshot.sources) {
        bool isLoopback = int64_t(source.index) == loopbackSource;
        if (source.monitorOfSink != PA_INVALID_INDEX && !isLoopback) continue;
        if (isLoopback) {
            entries.push_back(MVAudioDeviceEntry{source.index, "System Audio", ""});
            continue;
        }
        AddEntries(entries, source.index, source.description, source.ports);
    }
    return entries;
}

std::vector<MVAudioDeviceEntry> MVAudioCapturePulseOutputEntries(const MVPulseSnapshot &snapshot,
                                                                 int64_t loopbackSink)
{
    std::vector<MVAudioDeviceEntry> entries;
    for (const auto &sink : snapshot.sinks) {
        if (int64_t(sink.index) == loopbackSink) continue;
        if (sink.driver.find("raop") != std::string::npos) continue;
        AddEntries(entries, sink.index, sink.description.empty() ? std::string("Unknown") : sink.description,
                   sink.ports);
    }
    return entries;
}

TWArray *MVAudioCapturePulseAudioSources(MVAudioCapturePulse *capture, int64_t deviceId)
{
    TWArray *sources = TWArrayWithCapacity(4);
    if (capture == nullptr || deviceId < 0) return sources;
    MVPulseSnapshot snapshot;
    std::string sinkName, sourceName;
    {
        std::lock_guard<std::mutex> lock(capture->api);
        if (!capture->client || !capture->client->GetSnapshot(&snapshot)) return sources;
        sinkName = capture->sinkIds.NameOf(deviceId);
        sourceName = capture->sourceIds.NameOf(deviceId);
    }
    const auto add = [sources](const std::vector<MVPulsePort> &ports) {
        for (const auto &port : ports) {
            TWDictionary *entry = TWDictionaryWithCapacity(2);
            TWString *id = TWStringWithCString(port.name.c_str(), uint32_t(port.name.size()));
            TWString *name = TWStringWithCString(port.description.c_str(), uint32_t(port.description.size()));
            TWDictionarySetObjectForKey(entry, id, TWSTR("id"));
            TWDictionarySetObjectForKey(entry, name, TWSTR("name"));
            TWObjectRelease(id);
            TWObjectRelease(name);
            TWArrayAddObject(sources, entry);
            TWObjectRelease(entry);
        }
    };
    // Sinks and sources are numbered apart: the id names a sink for the
    // output scope and a source for the input scope.
    if (const MVPulseSink *sink = sinkName.empty() ? nullptr : snapshot.sinkNamed(sinkName)) add(sink->ports);
    if (const MVPulseSource *source = sourceName.empty() ? nullptr : snapshot.sourceNamed(sourceName))
        add(source->ports);
    return sources;
}
