// The PulseAudio back end against a private PulseAudio server: a tone played
// while capturing arrives in the blocks, the default sink is taken over and
// given back (also after the capturing process was killed), volume and mute
// changes are reported, the device lists follow the server, and passthrough
// plays on another sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/linux/MVPulseClient.h"
#include "pulse_source_filler.h"
#include "pulse_test_server.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWNotificationCenter.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kLoopbackModule = "module-null-sink sink_name=Mirrovane "
                              "sink_properties=device.description=Mirrovane format=float32le rate=44100 "
                              "channels=2";

std::vector<std::string> StandardSinks()
{
    return {"module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
            "module-null-sink sink_name=headphones sink_properties=device.description=Headphones",
            kLoopbackModule};
}

struct Recorder {
    std::mutex mutex;
    std::vector<float> samples;
    uint32_t blocks = 0;
    bool badBlock = false;
    uint32_t largestBlock = 0;

    // The format the consumer reads each block against: complete from the
    // first block on (a block read as 16-bit plays as noise at another pitch).
    static bool FloatStereo(MVAudioCaptureMethod *method)
    {
        const TWAudioFormat *format = MVAudioCaptureMethodGetRecorderFormat(method);
        return format != nullptr && format->sampleRate == 44100 && format->channels == 2 &&
               format->bytesPerFrame == 8 && (format->formatFlags & kTWAudioFormatFlagIsFloat) != 0;
    }

    static void Callback(MVAudioCaptureMethod *method, const void *data, uint32_t bytes, uint32_t frames,
                         const struct timeval *time, TWTimestamp, double, void *context)
    {
        auto *self = static_cast<Recorder *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->blocks++;
        if (bytes != frames * 8 || frames == 0 || frames > 1024 || time == nullptr || !FloatStereo(method))
            self->badBlock = true;
        self->largestBlock = std::max(self->largestBlock, frames);
        const auto *f = static_cast<const float *>(data);
        self->samples.insert(self->samples.end(), f, f + bytes / 4);
    }
};

std::string Pactl(const std::string &arguments)
{
    return PulseTestServer::Run("pactl " + arguments);
}

// Index of a sink or source by name from `pactl list short <kind>`.
std::string ShortIndex(const std::string &kind, const std::string &name)
{
    std::istringstream lines(Pactl("list short " + kind));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, itemName;
        fields >> index >> itemName;
        if (itemName == name) return index;
    }
    return "";
}

// The ids of a device list, whose reference it takes.
std::set<uint32_t> Ids(TWArray *devices)
{
    std::set<uint32_t> ids;
    for (uint32_t i = 0; devices != nullptr && i < TWArrayCount(devices); i++) {
        ids.insert(
            TWNumberUInt32Value(TWDictionaryObjectForCKey(TWArrayDictionaryObjectAtIndex(devices, i), "Id")));
    }
    TWObjectRelease(devices);
    return ids;
}

// The owner's side of the sound server's comings and goings: what it heard,
// in order, and, as a program that made the loopback sink for its session
// does, the sink made again in each server that lacks it (then `onAnswers`,
// when set, runs in the callback too, before the back end reads the devices).
using State = MVAudioCapturePulseServerState;
const State kGone = kMVAudioCapturePulseServerGone;
const State kAnswers = kMVAudioCapturePulseServerAnswers;
const State kReady = kMVAudioCapturePulseServerReady;

struct ServerLog {
    std::mutex mutex;
    std::vector<State> heard;
    bool makesTheSink = true;
    std::function<void()> onAnswers;
    static void Callback(MVAudioCapturePulse *, State state, void *context)
    {
        auto *self = static_cast<ServerLog *>(context);
        if (state == kAnswers && self->makesTheSink && ShortIndex("sinks", "Mirrovane").empty())
            Pactl(std::string("load-module ") + kLoopbackModule);
        std::function<void()> onAnswers;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            onAnswers = self->onAnswers;
        }
        if (state == kAnswers && onAnswers) onAnswers();
        std::lock_guard<std::mutex> lock(self->mutex);
        self->heard.push_back(state);
    }
    std::vector<State> events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
    bool WaitFor(const std::vector<State> &expected)
    {
        return PulseTestServer::WaitFor([&] { return events() == expected; });
    }
};

class AudioPulseTest : public ::testing::Test {
  protected:
    void SetUpServer(const std::vector<std::string> &modules)
    {
        server_ = std::make_unique<PulseTestServer>(modules);
        ASSERT_TRUE(server_->ok()) << "no PulseAudio server";
    }
    void TearDown() override
    {
        MVAudioCapturePulseDestroy(capture_);
        capture_ = nullptr;
        server_.reset();
    }
    MVAudioCaptureMethod *CreateBackEnd()
    {
        capture_ = MVAudioCapturePulseCreate();
        return MVAudioCapturePulseGetCaptureMethod(capture_);
    }
    // A back end whose owner makes the loopback sink, as the programs do,
    // capturing into `recorder`; NULL when it did not start recording.
    MVAudioCaptureMethod *StartCaptureWithOwner(ServerLog &log, Recorder &recorder)
    {
        MVAudioCaptureMethod *method = CreateBackEnd();
        MVAudioCaptureSetRawFrameCallback(method, Recorder::Callback, &recorder);
        // Set while connected: the owner hears it once and makes its sink.
        MVAudioCapturePulseSetServerCallback(capture_, ServerLog::Callback, &log);
        if (!log.WaitFor({kAnswers, kReady}) ||
            !PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }))
            return nullptr;
        MVAudioCaptureMethodStart(method);
        return PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }) ? method
                                                                                                  : nullptr;
    }

    // Ends the back end (and the log's callback) as it leaves its scope:
    // declared after the locals that the back end's callbacks write to, so
    // that a failed check, which returns at once, leaves nothing running
    // into them.
    struct EndsTheBackEnd {
        AudioPulseTest *test;
        ~EndsTheBackEnd()
        {
            TWLogEnableCallbackOutput(nullptr, nullptr);
            MVAudioCapturePulseDestroy(test->capture_);
            test->capture_ = nullptr;
        }
    };

    std::unique_ptr<PulseTestServer> server_;
    MVAudioCapturePulse *capture_ = nullptr;
};

TEST_F(AudioPulseTest, ToneReachesTheBlocksWhileOurSinkIsTheDefault)
{
    SetUpServer(StandardSinks());
    ASSERT_EQ(Pactl("set-default-sink headphones"), "");
    std::string tone = server_->MakeTone(1000, 0.6, 0.5);
    MVAudioCaptureMethod *method = CreateBackEnd();
    ASSERT_TRUE(MVAudioCaptureMethodIsOK(method));
    // Known before the recording stream exists, whose first blocks may come
    // while it is still being set up.
    EXPECT_TRUE(Recorder::FloatStereo(method));
    Recorder recorder;
    MVAudioCaptureSetRawFrameCallback(method, Recorder::Callback, &recorder);

    MVAudioCaptureMethodStart(method);
    ASSERT_TRUE(MVAudioCaptureMethodIsRunning(method));
    // The default output is taken once the recording has started.
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }))
        << "the recording did not start";
    EXPECT_EQ(Pactl("get-default-sink"), "Mirrovane");
    PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
    // The tone's end is in the blocks once 0.2 s more has been recorded after
    // paplay ended (counted in samples: a busy machine delivers late).
    auto recorded = [&recorder] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.samples.size();
    };
    size_t atTheEnd = recorded();
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return recorded() >= atTheEnd + 2 * 8820; }))
        << "no 0.2 s recorded after the tone within 20 s";
    MVAudioCaptureMethodStop(method);
    EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method));
    EXPECT_EQ(Pactl("get-default-sink"), "headphones");

    // Blocks are whole frames of interleaved float stereo, at most 1024 frames.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_FALSE(recorder.badBlock);
    ASSERT_GT(recorder.samples.size(), size_t(44100)); // the tone's 0.6 s and more

    // Keep only the part where the tone plays and let sox measure it.
    std::vector<float> tonePart;
    for (size_t i = 0; i + 1 < recorder.samples.size(); i += 2) {
        if (std::fabs(recorder.samples[i]) > 0.05f) {
            size_t end = std::min(recorder.samples.size(), i + 44100);
            tonePart.assign(recorder.samples.begin() + long(i), recorder.samples.begin() + long(end));
            break;
        }
    }
    ASSERT_GT(tonePart.size(), size_t(20000));
    std::string raw = server_->dir() + "/captured.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(tonePart.data()),
               std::streamsize(tonePart.size() * sizeof(float)));
    auto stats = PulseTestServer::AnalyseRawFloat(raw);
    EXPECT_NEAR(stats.frequency, 1000.0, 30.0);
    EXPECT_NEAR(stats.maximum, 0.5, 0.05);
}

TEST_F(AudioPulseTest, PlayingStreamsMoveToOurSinkAndBack)
{
    SetUpServer(StandardSinks());
    // Long enough to be still playing on a loaded machine; killed at the end.
    std::string tone = server_->MakeTone(440, 12.0, 0.3);
    // A stream already playing on the default sink.
    std::string player = "paplay --latency-msec=20 --device=speakers " + PulseTestServer::Quote(tone) +
                         " >/dev/null 2>&1 & echo $!";
    std::string pid = PulseTestServer::Run(player);
    auto streamSink = [] {
        std::istringstream fields(Pactl("list short sink-inputs"));
        std::string index, sink;
        fields >> index >> sink;
        return sink;
    };
    std::string speakers = ShortIndex("sinks", "speakers");
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return streamSink() == speakers; }));

    MVAudioCaptureMethod *method = CreateBackEnd();
    MVAudioCaptureMethodStart(method);
    const std::string ours = ShortIndex("sinks", "Mirrovane");
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return streamSink() == ours; }))
        << "the playing stream did not move to our sink once the recording started";
    MVAudioCaptureMethodStop(method);
    EXPECT_EQ(streamSink(), speakers);
    EXPECT_EQ(Pactl("get-default-sink"), "speakers");
    PulseTestServer::Run("kill " + pid);
}

// Started again as a helper (see below): captures until it is killed, after
// telling the descriptor named by the variable that capture runs.
const char *kHelperVariable = "MV_PULSE_CAPTURE_UNTIL_KILLED";
[[maybe_unused]] const bool kIsHelper = [] {
    const char *descriptor = getenv(kHelperVariable);
    if (descriptor == nullptr) return false;
    MVAudioCapturePulse *capture = MVAudioCapturePulseCreate();
    MVAudioCaptureMethodStart(MVAudioCapturePulseGetCaptureMethod(capture));
    PulseTestServer::WaitFor([capture] { return MVAudioCapturePulseIsRecording(capture); });
    char byte = MVAudioCapturePulseIsRecording(capture) ? '1' : '0';
    (void)!write(atoi(descriptor), &byte, 1);
    for (;;)
        pause();
}();

// The capturing process dies with SIGKILL; the next back end gives the sink
// that was default before back, which the store remembered.
TEST_F(AudioPulseTest, DefaultSinkComesBackAfterAKilledRun)
{
    SetUpServer(StandardSinks());
    ASSERT_EQ(Pactl("set-default-sink headphones"), "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The helper is this program started afresh, with the same environment.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; entry++)
        environment.push_back(*entry);
    environment.push_back(std::string(kHelperVariable) + "=" + std::to_string(ready[1]));
    std::vector<char *> envp;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        execve(self, argv, envp.data());
        _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(byte, '1');
    EXPECT_EQ(Pactl("get-default-sink"), "Mirrovane");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(Pactl("get-default-sink"), "Mirrovane");

    CreateBackEnd();
    EXPECT_TRUE(MVAudioCapturePulseIsOk(capture_));
    EXPECT_EQ(Pactl("get-default-sink"), "headphones");
}

struct VolumeLog {
    std::mutex mutex;
    std::vector<double> volumes;
    static void Callback(MVAudioCaptureMethod *, double volume, void *context)
    {
        auto *self = static_cast<VolumeLog *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->volumes.push_back(volume);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return volumes.size();
    }
    double last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return volumes.empty() ? -1.0 : volumes.back();
    }
};

TEST_F(AudioPulseTest, VolumeAndMuteChangesReachTheCallback)
{
    SetUpServer(StandardSinks());
    MVAudioCaptureMethod *method = CreateBackEnd();
    VolumeLog log;
    method->setVolumeChangedCallback(method, VolumeLog::Callback, &log);
    MVAudioCaptureMethodStart(method);

    Pactl("set-sink-volume Mirrovane 50%");
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return std::fabs(log.last() - 0.5) < 0.01; }));
    EXPECT_NEAR(method->getVolume(method), 0.5, 0.01);
    size_t before = log.count();
    Pactl("set-sink-mute Mirrovane 1");
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return log.count() > before; }));
    EXPECT_TRUE(method->getMute(method));

    // And the other way: our calls reach the server.
    method->setMute(method, false);
    method->setVolume(method, 0.25);
    EXPECT_NE(Pactl("get-sink-mute Mirrovane").find("no"), std::string::npos);
    EXPECT_NE(Pactl("get-sink-volume Mirrovane").find("25%"), std::string::npos);
    method->setVolumeForDevice(method, 0.75, std::stoll(ShortIndex("sinks", "speakers")));
    EXPECT_NE(Pactl("get-sink-volume speakers").find("75%"), std::string::npos);
    MVAudioCaptureMethodStop(method);
}

struct ChangeCount {
    std::atomic<int> inputs{0}, outputs{0};
};

TEST_F(AudioPulseTest, DeviceListsFollowTheServer)
{
    SetUpServer(StandardSinks());
    MVAudioCaptureMethod *method = CreateBackEnd();
    ChangeCount changes;
    method->setInputDevicesChangedCallback(
        method, [](MVAudioCaptureMethod *, void *c) { static_cast<ChangeCount *>(c)->inputs++; }, &changes);
    method->setOutputDevicesChangedCallback(
        method, [](MVAudioCaptureMethod *, void *c) { static_cast<ChangeCount *>(c)->outputs++; }, &changes);

    // Outputs: every sink but ours. Inputs: the sources that are not a
    // monitor, and our monitor as "System Audio", active by default.
    auto expectedOutputs = [] {
        std::set<uint32_t> ids;
        std::istringstream lines(Pactl("list short sinks"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string index, name;
            fields >> index >> name;
            if (name != "Mirrovane") ids.insert(uint32_t(std::stoul(index)));
        }
        return ids;
    };
    EXPECT_EQ(Ids(method->getOutputDevices(method)), expectedOutputs());
    // The list is the caller's own: it outlives the lists that replace it.
    TWArray *inputs = MVAudioCaptureMethodGetInputDevices(method);
    ASSERT_EQ(TWArrayCount(inputs), 1u); // null sinks have nothing but monitors

    // A new sink and a new (non-monitor) source appear with notices.
    Pactl("load-module module-null-sink sink_name=usb sink_properties=device.description=USB");
    Pactl("load-module module-null-source source_name=mic description=Mic");
    EXPECT_TRUE(
        PulseTestServer::WaitFor([&] { return Ids(method->getOutputDevices(method)) == expectedOutputs(); }));
    std::string mic = ShortIndex("sources", "mic");
    ASSERT_FALSE(mic.empty());
    EXPECT_TRUE(PulseTestServer::WaitFor([&] {
        return Ids(MVAudioCaptureMethodGetInputDevices(method)).count(uint32_t(std::stoul(mic))) == 1;
    }));
    // A second change replaces the list once more.
    Pactl("load-module module-null-source source_name=line description=Line");
    std::string line = ShortIndex("sources", "line");
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(PulseTestServer::WaitFor([&] {
        return Ids(MVAudioCaptureMethodGetInputDevices(method)).count(uint32_t(std::stoul(line))) == 1;
    }));
    ASSERT_EQ(TWArrayCount(inputs), 1u);
    TWDictionary *system = TWArrayDictionaryObjectAtIndex(inputs, 0);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(system, "Name")), "System Audio");
    EXPECT_EQ(TWNumberUInt32Value(TWDictionaryObjectForCKey(system, "Id")),
              uint32_t(std::stoul(ShortIndex("sources", "Mirrovane.monitor"))));
    EXPECT_EQ(TWNumberUInt32Value(TWDictionaryObjectForCKey(system, "Active")), 1u);
    TWObjectRelease(inputs);
    EXPECT_GT(changes.outputs.load(), 0);
    EXPECT_GT(changes.inputs.load(), 0);
}

// The loopback device's arrival is posted as a notification, and devices
// without ports have no data sources.
TEST_F(AudioPulseTest, DriverArrivalIsPostedAndPortlessDevicesHaveNoSources)
{
    SetUpServer({"module-null-sink sink_name=speakers sink_properties=device.description=Speakers"});
    std::atomic<int> posted{0};
    const uint64_t token = TWNotificationCenterAddObserver(
        TWNotificationCenterGetDefault(), kMVAudioCapturePulseFoundAudioDriverNotification,
        [](const char *, void *, void *context) { static_cast<std::atomic<int> *>(context)->fetch_add(1); },
        &posted);
    MVAudioCaptureMethod *method = CreateBackEnd();
    EXPECT_FALSE(method->isOK(method));
    Pactl(std::string("load-module ") + kLoopbackModule);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return posted.load() == 1; }));
    EXPECT_TRUE(method->isOK(method));
    TWArray *sources = MVAudioCapturePulseAudioSources(capture_, std::stoll(ShortIndex("sinks", "speakers")));
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(TWArrayCount(sources), 0u);
    TWObjectRelease(sources);
    TWNotificationCenterRemoveObserver(TWNotificationCenterGetDefault(), token);
}

std::string SinkInputsOn(const std::string &sink)
{
    std::string index = ShortIndex("sinks", sink), on;
    std::istringstream lines(Pactl("list short sink-inputs"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string input, target;
        fields >> input >> target;
        if (!index.empty() && target == index) on += input + " ";
    }
    return on;
}

TEST_F(AudioPulseTest, PassthroughPlaysOnAnotherSink)
{
    SetUpServer(StandardSinks());
    std::string tone = server_->MakeTone(1000, 2.0, 0.5);
    MVAudioCaptureMethod *method = CreateBackEnd();
    int64_t headphones = std::stoll(ShortIndex("sinks", "headphones"));
    method->addOutputDevice(method, headphones);
    MVAudioCaptureMethodStart(method);
    // The recording and its stream to the headphones start once the server
    // has answered, which on a busy machine can be after the tone.
    ASSERT_TRUE(PulseTestServer::WaitFor([&] {
        return MVAudioCapturePulseIsRecording(capture_) && SinkInputsOn("headphones") != "";
    })) << "the passthrough to the headphones did not start";
    std::string raw = server_->dir() + "/heard.f32";
    // Record the headphones' monitor while the tone plays into our sink, and
    // a second more for what the passthrough still holds.
    PulseTestServer::Run("parec --latency-msec=20 -d headphones.monitor --format=float32le --rate=44100 "
                         "--channels=2 " +
                         PulseTestServer::Quote(raw) + " & recording=$!; paplay --latency-msec=20 " +
                         PulseTestServer::Quote(tone) + "; sleep 1; kill $recording; wait");
    MVAudioCaptureMethodStop(method);
    method->removeOutputDevice(method, headphones);
    auto stats = PulseTestServer::AnalyseRawFloat(raw);
    EXPECT_NEAR(stats.frequency, 1000.0, 50.0);
    EXPECT_NEAR(stats.maximum, 0.5, 0.05);
}

TEST_F(AudioPulseTest, WithoutOurSinkNothingStarts)
{
    SetUpServer({"module-null-sink sink_name=speakers"});
    MVAudioCaptureMethod *method = CreateBackEnd();
    EXPECT_FALSE(MVAudioCaptureMethodIsOK(method));
    MVAudioCaptureMethodStart(method);
    EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method));
    EXPECT_EQ(Pactl("get-default-sink"), "speakers");
    // The sink appears later (the driver is installed): capture becomes possible.
    Pactl(std::string("load-module ") + kLoopbackModule);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }));
}

// What the owner heard of failures, in order, and whether each came on the
// thread that made the start (it must not: that thread may hold locks the
// owner's handler takes).
struct ErrorLog {
    std::mutex mutex;
    std::vector<std::pair<MVAudioCaptureError, std::string>> heard;
    std::thread::id starter = std::this_thread::get_id();
    bool onTheStarter = false;
    static void Callback(MVAudioCaptureMethod *, MVAudioCaptureError error, const char *reason, void *context)
    {
        auto *self = static_cast<ErrorLog *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->heard.emplace_back(error, reason != nullptr ? reason : "(null)");
        self->onTheStarter = self->onTheStarter || std::this_thread::get_id() == self->starter;
    }
    std::vector<std::pair<MVAudioCaptureError, std::string>> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
};

// A start that records nothing is reported to the owner with its reason,
// from the back end's own thread: the sound server refuses to record the
// loopback device (as PipeWire does without its session manager; here its
// streams are full), the server has no loopback sink, or no server answers.
// The capture does not run, the person's default output is as it was, and
// once the cause is gone a start records, with nothing more reported.
TEST_F(AudioPulseTest, AStartThatRecordsNothingIsReportedWithItsReason)
{
    const std::vector<std::string> sinks = StandardSinks();
    enum Cause { kRefused, kNoSink, kNoServer };
    struct Case {
        const char *what;
        Cause cause;
        const char *reason;
    } cases[] = {
        {"the server refuses the recording", kRefused,
         "the sound server did not record Mirrovane.monitor (Too large)"},
        {"no loopback sink", kNoSink, "the sound server has no Mirrovane sink to record"},
        {"no sound server", kNoServer, "no sound server answers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUpServer(c.cause == kNoSink ? std::vector<std::string>{sinks[0], sinks[1]} : sinks);
        ASSERT_EQ(Pactl("set-default-sink headphones"), "");
        std::unique_ptr<SourceFiller> filler;
        if (c.cause == kRefused) {
            filler = std::make_unique<SourceFiller>("Mirrovane.monitor");
            ASSERT_TRUE(filler->full) << "the loopback device's monitor could not be filled";
        }
        if (c.cause == kNoServer) {
            ASSERT_TRUE(server_->Kill());
        }
        ErrorLog errors;
        MVAudioCaptureMethod *method = CreateBackEnd();
        EndsTheBackEnd ends{this};
        method->setErrorCallback(method, ErrorLog::Callback, &errors);
        MVAudioCaptureMethodStart(method);
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return !errors.get().empty(); })) << "no failure reported";
        EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method)) << "running once its failure was reported";
        ASSERT_EQ(errors.get().size(), 1u);
        EXPECT_EQ(errors.get()[0].first, kMVAudioCaptureErrorCannotRecord);
        EXPECT_EQ(errors.get()[0].second, c.reason);
        EXPECT_FALSE(errors.onTheStarter) << "reported from inside the start";
        if (c.cause != kNoServer) {
            EXPECT_EQ(Pactl("get-default-sink"), "headphones");
        }

        // The cause goes: the next start records.
        switch (c.cause) {
        case kRefused:
            filler.reset();
            break;
        case kNoSink:
            Pactl(std::string("load-module ") + kLoopbackModule);
            break;
        case kNoServer:
            ASSERT_TRUE(server_->StartAgain());
            break;
        }
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }));
        MVAudioCaptureMethodStart(method);
        EXPECT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }))
            << "the next start did not record";
        EXPECT_EQ(Pactl("get-default-sink"), "Mirrovane");
        MVAudioCaptureMethodStop(method);
        EXPECT_EQ(errors.get().size(), 1u) << "last reported: " << errors.get().back().second;
    }
}

// The engine's lines about the sound server.
struct ServerLines {
    std::mutex mutex;
    std::vector<std::pair<TWLogLevel, std::string>> lines;
    static void Callback(TWLogLevel level, const char *, const char *message, void *context)
    {
        auto *self = static_cast<ServerLines *>(context);
        if (std::strstr(message, "sound server") == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, message);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (auto &line : lines)
            all += std::string(1, TWLogLevelToID(line.first)) + " " + line.second + "\n";
        return all;
    }
};

size_t Recorded(Recorder &recorder)
{
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.samples.size();
}

// The pitch of the recorded samples from `from` on, where the tone plays.
double PitchFrom(Recorder &recorder, size_t from, const std::string &dir)
{
    std::vector<float> tonePart;
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        for (size_t i = from - from % 2; i + 1 < recorder.samples.size(); i += 2) {
            if (std::fabs(recorder.samples[i]) > 0.05f) {
                size_t end = std::min(recorder.samples.size(), i + 44100);
                tonePart.assign(recorder.samples.begin() + long(i), recorder.samples.begin() + long(end));
                break;
            }
        }
    }
    if (tonePart.size() < 20000) return 0.0;
    std::string raw = dir + "/part.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(tonePart.data()), std::streamsize(tonePart.size() * sizeof(float)));
    return PulseTestServer::AnalyseRawFloat(raw).frequency;
}

// The sound server dies during a capture and is started again: the capture
// goes on with silence in the gap, the owner makes its sink again in the new
// server before the devices are read, the default output is taken again, the
// restarted server's audio is recorded, and at the end the new server gets
// its own default back. Each change is logged once.
TEST_F(AudioPulseTest, CaptureFollowsTheSoundServerAcrossARestart)
{
    SetUpServer({"module-null-sink sink_name=speakers", "module-null-sink sink_name=headphones"});
    const std::string ownDefault = Pactl("get-default-sink");
    ASSERT_FALSE(ownDefault.empty());
    std::string tone = server_->MakeTone(1000, 1.0, 0.5);
    ServerLines lines;
    TWLogEnableCallbackOutput(ServerLines::Callback, &lines);
    Recorder recorder;
    ServerLog log;
    MVAudioCaptureMethod *method = StartCaptureWithOwner(log, recorder);
    ASSERT_NE(method, nullptr) << "no capture on the sink made by the owner";
    EXPECT_EQ(Pactl("get-default-sink"), "Mirrovane");

    ASSERT_TRUE(server_->Kill());
    ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone})) << "the owner did not hear that the server went away";
    EXPECT_FALSE(MVAudioCapturePulseIsConnected(capture_));
    // Silence keeps coming, as whole blocks of zeros: two seconds of it.
    const size_t atTheGap = Recorded(recorder);
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= atTheGap + 2 * 88200; }))
        << "no silence while the server was away";
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        size_t loud = 0;
        for (size_t i = atTheGap + 8820; i < recorder.samples.size(); i++)
            loud += recorder.samples[i] != 0.0f;
        EXPECT_EQ(loud, 0u);
        EXPECT_FALSE(recorder.badBlock);
    }
    EXPECT_TRUE(MVAudioCaptureMethodIsRunning(method));

    ASSERT_TRUE(server_->StartAgain());
    ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone, kAnswers, kReady}))
        << "the owner did not hear that the server is back and recorded";
    EXPECT_TRUE(MVAudioCapturePulseIsRecording(capture_));
    // The sink made again, the default output taken again.
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "Mirrovane"; }))
        << Pactl("get-default-sink");
    EXPECT_TRUE(MVAudioCaptureMethodIsOK(method));
    const size_t atTheReturn = Recorded(recorder);
    PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
    const size_t afterTheTone = Recorded(recorder);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= afterTheTone + 2 * 8820; }))
        << "no 0.2 s recorded after the tone within 20 s";
    EXPECT_NEAR(PitchFrom(recorder, atTheReturn, server_->dir()), 1000.0, 30.0);

    MVAudioCaptureMethodStop(method);
    EXPECT_EQ(Pactl("get-default-sink"), ownDefault);
    TWLogEnableCallbackOutput(nullptr, nullptr);
    EXPECT_EQ(lines.text(), "W The sound server went away: sending silence until it is back\n"
                            "I The sound server is back\n");
}

// A server that never comes back: the capture stays silent until it is
// stopped; a capture started meanwhile is silent too; a back end made
// without a server finds one that starts later and records its audio.
TEST_F(AudioPulseTest, WithoutAServerSilenceUntilOneAnswers)
{
    SetUpServer(StandardSinks());
    std::string tone = server_->MakeTone(1000, 1.0, 0.5);
    ASSERT_TRUE(server_->Kill());
    MVAudioCaptureMethod *method = CreateBackEnd();
    EXPECT_FALSE(MVAudioCaptureMethodIsOK(method));
    MVAudioCaptureMethodStart(method);
    EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method)) << "nothing to record from yet";

    ASSERT_TRUE(server_->StartAgain());
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }))
        << "the server that started later was not found";
    Recorder recorder;
    MVAudioCaptureSetRawFrameCallback(method, Recorder::Callback, &recorder);
    MVAudioCaptureMethodStart(method);
    ASSERT_TRUE(MVAudioCaptureMethodIsRunning(method));
    PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
    const size_t afterTheTone = Recorded(recorder);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= afterTheTone + 2 * 8820; }));
    EXPECT_NEAR(PitchFrom(recorder, 0, server_->dir()), 1000.0, 30.0);
    MVAudioCaptureMethodStop(method);

    // Gone for good: a start is silent, and a stop ends the blocks.
    ASSERT_TRUE(server_->Kill());
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return !MVAudioCapturePulseIsConnected(capture_); }));
    MVAudioCaptureMethodStart(method);
    ASSERT_TRUE(MVAudioCaptureMethodIsRunning(method));
    const size_t atTheStart = Recorded(recorder);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= atTheStart + 88200; }))
        << "no silence from a capture started without a server";
    MVAudioCaptureMethodStop(method);
    EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method));
    const size_t atTheStop = Recorded(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Recorded(recorder), atTheStop) << "blocks after the stop returned";
}

// An owner that sets its callback while the back end is between hearing of a
// server and taking it into use (here held there by the callback it had
// before) is told of that server all the same.
TEST_F(AudioPulseTest, ACallbackSetWhileAServerIsTakenIntoUseHearsOfIt)
{
    SetUpServer(StandardSinks());
    ASSERT_TRUE(server_->Kill());
    CreateBackEnd();
    struct Holder {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false, letGo = false;
        static void Callback(MVAudioCapturePulse *, State state, void *context)
        {
            auto *self = static_cast<Holder *>(context);
            if (state != kAnswers) return;
            std::unique_lock<std::mutex> lock(self->mutex);
            self->inside = true;
            self->changed.notify_all();
            self->changed.wait_for(lock, std::chrono::seconds(60), [self] { return self->letGo; });
        }
        void Release()
        {
            std::lock_guard<std::mutex> lock(mutex);
            letGo = true;
            changed.notify_all();
        }
        ~Holder() { Release(); }
    } holder;
    MVAudioCapturePulseSetServerCallback(capture_, Holder::Callback, &holder);
    ASSERT_TRUE(server_->StartAgain());
    {
        std::unique_lock<std::mutex> lock(holder.mutex);
        ASSERT_TRUE(holder.changed.wait_for(lock, std::chrono::seconds(60), [&] { return holder.inside; }))
            << "the back end did not find the server";
    }
    ServerLog log;
    MVAudioCapturePulseSetServerCallback(capture_, ServerLog::Callback, &log);
    holder.Release();
    EXPECT_TRUE(log.WaitFor({kAnswers, kReady})) << log.events().size();
}

// The pitch and loudness heard on a sink (its monitor recorded) while a tone
// plays into the default sink, or into `into` when given.
PulseTestServer::ToneStats HeardOnSink(PulseTestServer &server, const std::string &sink,
                                       const std::string &tone, const std::string &into = "")
{
    std::string raw = server.dir() + "/heard-" + sink + ".f32";
    std::remove(raw.c_str());
    PulseTestServer::Run("timeout 3 parec --latency-msec=20 -d " + PulseTestServer::Quote(sink + ".monitor") +
                         " --format=float32le --rate=44100 --channels=2 " + PulseTestServer::Quote(raw) +
                         " & paplay --latency-msec=20 " +
                         (into.empty() ? "" : "-d " + PulseTestServer::Quote(into) + " ") +
                         PulseTestServer::Quote(tone) + "; wait");
    return PulseTestServer::AnalyseRawFloat(raw);
}

// The ids of the local outputs that ended by themselves, in order.
struct EndedOutputs {
    std::mutex mutex;
    std::vector<int64_t> ids;
    static void Callback(MVAudioCaptureMethod *, int64_t id, void *context)
    {
        auto *self = static_cast<EndedOutputs *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ids.push_back(id);
    }
    std::vector<int64_t> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
};

// The id of the output listed under that name, -1 when none is.
int64_t OutputNamed(MVAudioCaptureMethod *method, const std::string &name)
{
    TWArray *outputs = method->getOutputDevices(method);
    int64_t id = -1;
    for (uint32_t i = 0; outputs != nullptr && i < TWArrayCount(outputs); i++) {
        TWDictionary *output = TWArrayDictionaryObjectAtIndex(outputs, i);
        if (name == TWStringCString(TWDictionaryObjectForCKey(output, "Name")))
            id = TWNumberUInt32Value(TWDictionaryObjectForCKey(output, "Id"));
    }
    TWObjectRelease(outputs);
    return id;
}

std::string SinkVolume(const std::string &sink)
{
    return Pactl("get-sink-volume " + PulseTestServer::Quote(sink));
}

// A local output follows its sink across restarts of the sound server, by
// the sink's name: it plays the restarted server's audio, at the volume it
// had, also when that server numbers its sinks otherwise; volume and removal
// by the engine's number reach that sink. A server that comes back without
// the sink ends the output, and the owner hears of it.
TEST_F(AudioPulseTest, LocalOutputsFollowTheirSinksAcrossRestarts)
{
    const std::string speakers =
        "module-null-sink sink_name=speakers sink_properties=device.description=Speakers";
    const std::string headphones =
        "module-null-sink sink_name=headphones sink_properties=device.description=Headphones";
    struct Case {
        const char *what;
        std::vector<std::string> restarted;
        bool headphonesBack;
    } cases[] = {
        {"the same sinks", {speakers, headphones}, true},
        {"another sink loaded first",
         {"module-null-sink sink_name=usb sink_properties=device.description=USB", speakers, headphones},
         true},
        {"no headphones", {speakers}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUpServer({speakers, headphones});
        const std::string tone = server_->MakeTone(1500, 2.0, 0.5);
        const int64_t id = std::stoll(ShortIndex("sinks", "headphones"));
        MVAudioCaptureMethod *method = CreateBackEnd();
        EndedOutputs ended;
        method->setOutputDeviceEndedCallback(method, EndedOutputs::Callback, &ended);
        ServerLog log;
        MVAudioCapturePulseSetServerCallback(capture_, ServerLog::Callback, &log);
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady}));
        ASSERT_TRUE(PulseTestServer::WaitFor([&] {
            return Ids(method->getOutputDevices(method)).count(id) == 1;
        })) << "the headphones are not listed";
        method->addOutputDevice(method, id);
        method->setVolumeForDevice(method, 0.7, id);
        MVAudioCaptureMethodStart(method);
        ASSERT_NE(SinkVolume("headphones").find("70%"), std::string::npos) << SinkVolume("headphones");
        ASSERT_TRUE(PulseTestServer::WaitFor([] { return SinkInputsOn("headphones") != ""; }))
            << "no stream on the headphones";

        ASSERT_TRUE(server_->Kill());
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone}));
        ASSERT_TRUE(server_->StartAgain(c.restarted));
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone, kAnswers, kReady}));
        if (c.headphonesBack) {
            // Made again, as loud as it was, and playing what the restarted
            // server plays.
            EXPECT_TRUE(PulseTestServer::WaitFor([] { return SinkInputsOn("headphones") != ""; }))
                << "no stream on the headphones of the restarted server";
            EXPECT_NE(SinkVolume("headphones").find("70%"), std::string::npos) << SinkVolume("headphones");
            auto heard = HeardOnSink(*server_, "headphones", tone);
            EXPECT_NEAR(heard.frequency, 1500.0, 50.0);
            EXPECT_NEAR(heard.maximum, 0.5 * 0.7 * 0.7 * 0.7, 0.05); // 70 % on PulseAudio's cubic scale
            // The engine's number still names the headphones, whatever their
            // index now is.
            method->setVolumeForDevice(method, 0.5, id);
            EXPECT_NE(SinkVolume("headphones").find("50%"), std::string::npos) << SinkVolume("headphones");
            EXPECT_NE(SinkVolume("speakers").find("100%"), std::string::npos) << SinkVolume("speakers");
            method->removeOutputDevice(method, id);
            EXPECT_EQ(SinkInputsOn("headphones"), "");
            // The list still names them by that number, and an engine that
            // kept it (a receiver record) plays them again with it.
            EXPECT_EQ(OutputNamed(method, "Headphones"), id);
            method->addOutputDevice(method, id);
            EXPECT_TRUE(PulseTestServer::WaitFor([] { return SinkInputsOn("headphones") != ""; }))
                << "no stream on the headphones";
            EXPECT_EQ(SinkInputsOn("speakers"), "");
            method->removeOutputDevice(method, id);
            EXPECT_EQ(ended.get(), std::vector<int64_t>{});
        } else {
            EXPECT_TRUE(PulseTestServer::WaitFor([&] { return !ended.get().empty(); }, 60000))
                << "the output of a sink the restarted server lacks did not end";
            EXPECT_EQ(ended.get(), std::vector<int64_t>{id});
            EXPECT_EQ(Ids(method->getOutputDevices(method)).count(id), 0u);
            method->removeOutputDevice(method, id); // already gone: nothing happens
        }
        MVAudioCaptureMethodStop(method);
    }
}

// The module that loaded a sink or source with that name ("" when none).
std::string ModuleOf(const std::string &name)
{
    std::istringstream lines(Pactl("list short modules"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("sink_name=" + name + " ") != std::string::npos ||
            line.find("source_name=" + name + " ") != std::string::npos)
            return line.substr(0, line.find('\t'));
    }
    return "";
}

// A local output for an output the sound server does not list ends before
// the add returns and plays nothing: one unplugged since it was listed (the
// engine still knows its number), and a number no output ever had. Plugged
// in again, the output plays under its old number.
TEST_F(AudioPulseTest, ALocalOutputWhoseSinkIsNotListedEndsAtOnce)
{
    const std::string headphonesModule =
        "module-null-sink sink_name=headphones sink_properties=device.description=Headphones";
    SetUpServer(StandardSinks());
    EndedOutputs ended;
    MVAudioCaptureMethod *method = CreateBackEnd();
    EndsTheBackEnd ends{this};
    method->setOutputDeviceEndedCallback(method, EndedOutputs::Callback, &ended);
    const int64_t headphones = std::stoll(ShortIndex("sinks", "headphones"));
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return OutputNamed(method, "Headphones") == headphones; }));
    ASSERT_EQ(Pactl("unload-module " + ModuleOf("headphones")), "");
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return OutputNamed(method, "Headphones") == -1; }));
    MVAudioCaptureMethodStart(method);
    struct Case {
        const char *what;
        int64_t id;
    } cases[] = {{"unplugged since it was listed", headphones}, {"a number no output had", 4242}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = ended.get().size();
        method->addOutputDevice(method, c.id);
        ASSERT_EQ(ended.get().size(), before + 1) << "not ended before the add returned";
        EXPECT_EQ(ended.get().back(), c.id);
        EXPECT_EQ(Pactl("list short sink-inputs"), "") << "it plays somewhere";
        method->removeOutputDevice(method, c.id); // gone already: nothing happens
    }
    ASSERT_NE(Pactl("load-module " + headphonesModule), "");
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return OutputNamed(method, "Headphones") == headphones; }));
    const size_t before = ended.get().size();
    method->addOutputDevice(method, headphones);
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return SinkInputsOn("headphones") != ""; }))
        << "no stream on the headphones";
    EXPECT_EQ(ended.get().size(), before);
    method->removeOutputDevice(method, headphones);
    MVAudioCaptureMethodStop(method);
}

// Counts the input list's changes and reads which input is active.
struct InputWatch {
    std::atomic<int> changes{0};
    static void Callback(MVAudioCaptureMethod *, void *context)
    {
        static_cast<InputWatch *>(context)->changes++;
    }
};

// The name of the active input, "" when none is.
std::string ActiveInput(MVAudioCaptureMethod *method)
{
    TWArray *inputs = MVAudioCaptureMethodGetInputDevices(method);
    std::string name;
    for (uint32_t i = 0; inputs != nullptr && i < TWArrayCount(inputs); i++) {
        TWDictionary *input = TWArrayDictionaryObjectAtIndex(inputs, i);
        if (TWNumberUInt32Value(TWDictionaryObjectForCKey(input, "Active")) == 1)
            name = TWStringCString(TWDictionaryObjectForCKey(input, "Name"));
    }
    TWObjectRelease(inputs);
    return name;
}

// The engine's log lines that hold a text, in order.
struct MatchingLines {
    explicit MatchingLines(const char *text) : filter(text) {}
    const char *filter;
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Callback(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<MatchingLines *>(context);
        if (std::strstr(message, self->filter) == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(message);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (auto &line : lines)
            all += line + "\n";
        return all;
    }
};

// A "microphone" that carries what is played into its feed.
const std::vector<std::string> kMic = {
    "module-null-sink sink_name=micfeed sink_properties=device.description=Feed",
    "module-remap-source master=micfeed.monitor source_name=mic "
    "source_properties=device.description=Mic"};

// A chosen microphone is found again by its name in a restarted server that
// numbers its sources otherwise (its old number now another input's), and is
// recorded, also when the server lists it only a moment after it answers (as
// PipeWire's session manager adds devices): silence until then, and the
// owner hears that the server is back once the microphone is recorded. One
// the restarted server lacks gives way to System Audio, which the input list
// says.
TEST_F(AudioPulseTest, TheChosenInputIsFoundAgainByItsName)
{
    const std::vector<std::string> &mic = kMic;
    const std::string speakers =
        "module-null-sink sink_name=speakers sink_properties=device.description=Speakers";
    // Another input that takes the microphone's old number.
    const std::vector<std::string> other = {
        "module-null-sink sink_name=otherfeed sink_properties=device.description=OtherFeed",
        "module-remap-source master=otherfeed.monitor source_name=other "
        "source_properties=device.description=Other"};
    struct Case {
        const char *what;
        std::vector<std::string> restarted;
        bool micBack;
        bool listedLater; // the microphone's modules are loaded once the back end waits for it
    } cases[] = {
        {"sources numbered otherwise", {other[0], other[1], mic[0], mic[1], speakers}, true, false},
        {"the microphone listed a moment later", {speakers}, true, true},
        {"no microphone", {speakers}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUpServer({mic[0], mic[1], speakers});
        const std::string high = server_->MakeTone(1500, 1.0, 0.5);
        const std::string low = server_->MakeTone(600, 1.0, 0.5);
        const int64_t micId = std::stoll(ShortIndex("sources", "mic"));
        MVAudioCaptureMethod *method = CreateBackEnd();
        InputWatch watch;
        method->setInputDevicesChangedCallback(method, InputWatch::Callback, &watch);
        Recorder recorder;
        MVAudioCaptureSetRawFrameCallback(method, Recorder::Callback, &recorder);
        ServerLog log;
        MatchingLines waiting("The chosen audio input mic is not there: waiting for it");
        EndsTheBackEnd ends{this};
        MVAudioCapturePulseSetServerCallback(capture_, ServerLog::Callback, &log);
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady}));
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }));
        method->setInputDevice(method, micId);
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return ActiveInput(method) == "Mic"; }))
            << ActiveInput(method);
        MVAudioCaptureMethodStart(method);

        ASSERT_TRUE(server_->Kill());
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone}));
        const int changesBefore = watch.changes.load();
        TWLogEnableCallbackOutput(MatchingLines::Callback, &waiting);
        ASSERT_TRUE(server_->StartAgain(c.restarted));
        if (c.listedLater) {
            ASSERT_TRUE(PulseTestServer::WaitFor([&] { return !waiting.text().empty(); }))
                << "the back end does not wait for the microphone";
            EXPECT_EQ(log.events(), (std::vector<State>{kAnswers, kReady, kGone, kAnswers}));
            EXPECT_FALSE(MVAudioCapturePulseIsRecording(capture_));
            ASSERT_NE(Pactl("load-module " + mic[0]), "");
            ASSERT_NE(Pactl("load-module " + mic[1]), "");
        }
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone, kAnswers, kReady}));
        TWLogEnableCallbackOutput(nullptr, nullptr);
        EXPECT_GT(watch.changes.load(), changesBefore) << "the owner was not told of the inputs";
        const size_t atTheReturn = Recorded(recorder);
        if (c.micBack) {
            if (!c.listedLater) {
                ASSERT_EQ(ShortIndex("sources", "other"), std::to_string(micId))
                    << "the old number is not another's";
            }
            EXPECT_EQ(ActiveInput(method), "Mic");
            // The microphone's feed, not the other input's, is recorded.
            PulseTestServer::Run("paplay --latency-msec=20 -d otherfeed " + PulseTestServer::Quote(low) +
                                 " & paplay --latency-msec=20 -d micfeed " + PulseTestServer::Quote(high) +
                                 "; wait");
        } else {
            EXPECT_EQ(ActiveInput(method), "System Audio");
            EXPECT_EQ(Pactl("get-default-sink"), "Mirrovane");
            PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(high));
        }
        const size_t afterTheTone = Recorded(recorder);
        EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= afterTheTone + 2 * 8820; }));
        EXPECT_NEAR(PitchFrom(recorder, atTheReturn, server_->dir()), 1500.0, 40.0);
        MVAudioCaptureMethodStop(method);
    }
}

// A chosen microphone unplugged while it is recorded, the server running:
// System Audio takes its place at once, without the wait a restarted server
// gets (the default output taken, what plays recorded), and the owner hears
// of the inputs.
TEST_F(AudioPulseTest, AChosenInputUnpluggedWhileRecordedGivesWayToSystemAudio)
{
    SetUpServer({kMic[0], kMic[1], "module-null-sink sink_name=speakers", kLoopbackModule});
    ASSERT_EQ(Pactl("set-default-sink speakers"), "");
    const std::string high = server_->MakeTone(1500, 1.0, 0.5);
    MVAudioCaptureMethod *method = CreateBackEnd();
    InputWatch watch;
    method->setInputDevicesChangedCallback(method, InputWatch::Callback, &watch);
    Recorder recorder;
    MatchingLines inputLines("The chosen audio input");
    EndsTheBackEnd ends{this};
    TWLogEnableCallbackOutput(MatchingLines::Callback, &inputLines);
    MVAudioCaptureSetRawFrameCallback(method, Recorder::Callback, &recorder);
    method->setInputDevice(method, std::stoll(ShortIndex("sources", "mic")));
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return ActiveInput(method) == "Mic"; }))
        << ActiveInput(method);
    MVAudioCaptureMethodStart(method);
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }))
        << "the microphone was not recorded";
    EXPECT_EQ(Pactl("get-default-sink"), "speakers") << "a microphone leaves the default output alone";
    const int changesBefore = watch.changes.load();

    ASSERT_EQ(Pactl("unload-module " + ModuleOf("mic")), "");
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return ActiveInput(method) == "System Audio"; }))
        << ActiveInput(method);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return watch.changes.load() > changesBefore; }))
        << "the owner was not told of the inputs";
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return Pactl("get-default-sink") == "Mirrovane"; }))
        << Pactl("get-default-sink");
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }));
    const size_t atTheSwitch = Recorded(recorder);
    PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(high));
    const size_t afterTheTone = Recorded(recorder);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= afterTheTone + 2 * 8820; }));
    EXPECT_NEAR(PitchFrom(recorder, atTheSwitch, server_->dir()), 1500.0, 40.0);
    MVAudioCaptureMethodStop(method);
    EXPECT_EQ(Pactl("get-default-sink"), "speakers");
    EXPECT_EQ(inputLines.text(), "The chosen audio input mic is gone: recording System Audio\n");
}

// Which version of a file is on disk: a write replaces the file (a new
// inode) and dates it.
std::pair<ino_t, int64_t> FileVersion(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

size_t Occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

// The server comes back, but refuses to record the loopback device: the
// capture goes on with silence; the person's default output is theirs, also
// when the restarted server starts with the loopback device as its default
// (it is given back); the record of the sink to give back is not written
// again at each try; a pause meanwhile is not made up for at its end; and
// the recording is tried again until the server takes it, when the default
// output is taken and the audio recorded.
TEST_F(AudioPulseTest, AResumeTheServerRefusesGivesTheDefaultBackAndIsTriedAgain)
{
    const std::string speakers = "module-null-sink sink_name=speakers";
    const std::string headphones = "module-null-sink sink_name=headphones";
    struct Case {
        const char *what;
        std::vector<std::string> restarted;
        bool startsOnOurSink;
    } cases[] = {
        {"the restarted server starts on its own default", {speakers, headphones}, false},
        {"the restarted server starts on our sink", {kLoopbackModule, speakers, headphones}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUpServer({speakers, headphones});
        ASSERT_EQ(Pactl("set-default-sink headphones"), "");
        std::string tone = server_->MakeTone(1000, 1.0, 0.5);
        ServerLines lines;
        TWLogEnableCallbackOutput(ServerLines::Callback, &lines);
        Recorder recorder;
        ServerLog log;
        MVAudioCaptureMethod *method = StartCaptureWithOwner(log, recorder);
        ASSERT_NE(method, nullptr) << "no capture on the sink made by the owner";
        ASSERT_EQ(Pactl("get-default-sink"), "Mirrovane");
        std::mutex fillerMutex;
        std::unique_ptr<SourceFiller> filler;
        std::string defaultAtTheReturn;
        EndsTheBackEnd ends{this};
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.onAnswers = [&] {
                std::lock_guard<std::mutex> hold(fillerMutex);
                defaultAtTheReturn = Pactl("get-default-sink");
                filler = std::make_unique<SourceFiller>("Mirrovane.monitor");
            };
        }
        ASSERT_TRUE(server_->Kill());
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone}));
        ASSERT_TRUE(server_->StartAgain(c.restarted));
        auto refusals = [&] { return Occurrences(lines.text(), "The sound server cannot be recorded"); };
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return refusals() >= 1; })) << lines.text();
        // The person's default: the restarted server's own, or, when it
        // starts on our sink, the one they had.
        std::string expectedDefault;
        {
            std::lock_guard<std::mutex> hold(fillerMutex);
            ASSERT_TRUE(filler && filler->full) << "the loopback device's monitor could not be filled";
            ASSERT_EQ(defaultAtTheReturn == "Mirrovane", c.startsOnOurSink) << defaultAtTheReturn;
            expectedDefault = c.startsOnOurSink ? "headphones" : defaultAtTheReturn;
        }
        EXPECT_EQ(Pactl("get-default-sink"), expectedDefault);
        EXPECT_TRUE(MVAudioCaptureMethodIsRunning(method));
        EXPECT_FALSE(MVAudioCapturePulseIsRecording(capture_));
        // Silence goes on meanwhile, and the owner has not heard that it is back.
        const size_t atTheFailure = Recorded(recorder);
        EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= atTheFailure + 88200; }));
        EXPECT_EQ(log.events(), (std::vector<State>{kAnswers, kReady, kGone, kAnswers}));
        EXPECT_EQ(Pactl("get-default-sink"), expectedDefault);
        // The tries that fail write nothing: the record says the same. (A
        // try is done with the record before the next one is logged.)
        const std::string store = std::string(TWKVStoreGetDirectory()) + "/AudioCapture.json";
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return refusals() >= 2; })) << lines.text();
        const size_t triesBefore = refusals();
        const auto written = FileVersion(store);
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return refusals() >= triesBefore + 3; })) << lines.text();
        EXPECT_EQ(FileVersion(store), written) << "the record was written again by a try that failed";

        // Paused while silent: nothing meanwhile (a block under way may end),
        // and at the end silence at the recording's rate from then on, not
        // the paused span at once.
        MVAudioCaptureMethodSetPausedState(method, 1);
        const size_t atThePause = Recorded(recorder);
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the span paused
        const size_t atTheEnd = Recorded(recorder);
        EXPECT_LE(atTheEnd, atThePause + 2 * 882) << "silence while paused";
        const auto unpaused = std::chrono::steady_clock::now();
        MVAudioCaptureMethodSetPausedState(method, 0);
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) > atTheEnd; }))
            << "no silence after the pause";
        const size_t delivered = (Recorded(recorder) - atTheEnd) / 2; // frames
        const double since =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - unpaused).count();
        EXPECT_LE(delivered, size_t(since * 44100) + 882)
            << "frames at the end of a pause of 2 s, " << since << " s after it";

        {
            std::lock_guard<std::mutex> hold(fillerMutex);
            filler.reset();
        }
        ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone, kAnswers, kReady})) << lines.text();
        EXPECT_EQ(Pactl("get-default-sink"), "Mirrovane");
        const size_t atTheReturn = Recorded(recorder);
        PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
        const size_t afterTheTone = Recorded(recorder);
        EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= afterTheTone + 2 * 8820; }));
        EXPECT_NEAR(PitchFrom(recorder, atTheReturn, server_->dir()), 1000.0, 30.0);
        MVAudioCaptureMethodStop(method);
        EXPECT_EQ(Pactl("get-default-sink"), expectedDefault);
        TWLogEnableCallbackOutput(nullptr, nullptr);
    }
}

// Local outputs added, removed and asked for their data sources on one
// thread while the server dies: nothing crashes, and an output removed while
// no server answers does not come back with the server.
TEST_F(AudioPulseTest, LocalOutputsChangedWhileTheServerDies)
{
    SetUpServer(StandardSinks());
    const std::string tone = server_->MakeTone(1000, 2.0, 0.5);
    const int64_t id = std::stoll(ShortIndex("sinks", "headphones"));
    MVAudioCaptureMethod *method = CreateBackEnd();
    MVAudioCaptureMethodStart(method);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread churn([&] {
        while (!stop.load()) {
            method->addOutputDevice(method, id);
            TWObjectRelease(MVAudioCapturePulseAudioSources(capture_, id));
            method->removeOutputDevice(method, id);
            rounds++;
        }
    });
    // Every round holds the back end's lock, so the loss of the server comes
    // between two of them, or while one waits for the lock.
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return rounds.load() >= 20; }));
    ASSERT_TRUE(server_->Kill());
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return !MVAudioCapturePulseIsConnected(capture_); }));
    const int atTheLoss = rounds.load();
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return rounds.load() >= atTheLoss + 20; }));
    stop = true;
    churn.join();
    method->addOutputDevice(method, id);
    method->removeOutputDevice(method, id);

    ASSERT_TRUE(server_->StartAgain());
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }));
    EXPECT_EQ(SinkInputsOn("headphones"), "");
    EXPECT_LT(HeardOnSink(*server_, "headphones", tone).maximum, 0.01);
    MVAudioCaptureMethodStop(method);
}

// The engine's Debug lines of its search for a sound server.
struct SearchLines {
    std::mutex mutex;
    std::vector<long long> delays; // each failed try's wait before the next
    static void Callback(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<SearchLines *>(context);
        const char *at = std::strstr(message, "No sound server answers: looking again in ");
        if (at == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->delays.push_back(std::atoll(at + std::strlen("No sound server answers: looking again in ")));
    }
    std::vector<long long> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return delays;
    }
};

// A server away far longer than the search's longest wait: the waits between
// the back end's tries grow to one second and stay there, so the server is
// found by the first or second try after it is back.
TEST_F(AudioPulseTest, AServerAwayLongIsFoundWithinASecondOfItsReturn)
{
    SetUpServer(StandardSinks());
    const TWLogLevel level = TWLogGetLevel();
    SearchLines search;
    TWLogEnableCallbackOutput(SearchLines::Callback, &search);
    TWLogUpdateLevel(kTWLogLevelDebug);
    MVAudioCaptureMethod *method = CreateBackEnd();
    ASSERT_TRUE(server_->Kill());
    // Away until the back end has waited the longest wait four times.
    auto atTheCeiling = [&] {
        auto delays = search.get();
        return std::count(delays.begin(), delays.end(), 1000LL);
    };
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return atTheCeiling() >= 4; }, 60000));
    ASSERT_TRUE(server_->StartAgain());
    const size_t triesAtTheReturn = search.get().size();
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }));
    TWLogEnableCallbackOutput(nullptr, nullptr);
    TWLogUpdateLevel(level);
    auto delays = search.get();
    // One try may have failed as the server started.
    EXPECT_LE(delays.size(), triesAtTheReturn + 1);
    ASSERT_FALSE(delays.empty());
    EXPECT_EQ(delays.front(), 200);
    for (size_t i = 1; i < delays.size(); i++) {
        EXPECT_EQ(delays[i], std::min(delays[i - 1] * 2, 1000LL)) << "try " << i;
    }
}

// The server restarts while nothing is captured and has the loopback device
// as its default output again (a server that restored it): the person's
// default output is given back.
TEST_F(AudioPulseTest, AnIdleRestartWithOurSinkAsTheDefaultGivesTheDefaultBack)
{
    const std::string speakers = "module-null-sink sink_name=speakers";
    const std::string headphones = "module-null-sink sink_name=headphones";
    SetUpServer({speakers, headphones});
    ASSERT_EQ(Pactl("set-default-sink headphones"), "");
    MVAudioCaptureMethod *method = CreateBackEnd();
    ServerLog log;
    std::string defaultAtTheReturn;
    MVAudioCapturePulseSetServerCallback(capture_, ServerLog::Callback, &log);
    ASSERT_TRUE(log.WaitFor({kAnswers, kReady}));
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.onAnswers = [&] { defaultAtTheReturn = Pactl("get-default-sink"); };
    }
    ASSERT_TRUE(server_->Kill());
    ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone}));
    // Our sink first: the restarted server takes it as its default.
    ASSERT_TRUE(server_->StartAgain({kLoopbackModule, speakers, headphones}));
    ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone, kAnswers, kReady}));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(defaultAtTheReturn, "Mirrovane") << "the restarted server did not start on our sink";
    }
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "headphones"; }))
        << Pactl("get-default-sink");
    EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method));
}

// A local output removed while it waits for its sink (unplugged, the server
// running) stays removed: the sink plugged in again plays nothing of ours,
// and the owner hears of no end.
TEST_F(AudioPulseTest, ALocalOutputRemovedWhileItWaitsForItsSinkStaysRemoved)
{
    const std::string headphonesModule =
        "module-null-sink sink_name=headphones sink_properties=device.description=Headphones";
    SetUpServer(StandardSinks());
    MVAudioCaptureMethod *method = CreateBackEnd();
    EndsTheBackEnd ends{this};
    EndedOutputs ended;
    method->setOutputDeviceEndedCallback(method, EndedOutputs::Callback, &ended);
    MatchingLines waiting("The output headphones is not there: waiting for it");
    TWLogEnableCallbackOutput(MatchingLines::Callback, &waiting);
    const int64_t headphones = std::stoll(ShortIndex("sinks", "headphones"));
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return OutputNamed(method, "Headphones") == headphones; }));
    MVAudioCaptureMethodStart(method);
    method->addOutputDevice(method, headphones);
    ASSERT_TRUE(PulseTestServer::WaitFor([] { return SinkInputsOn("headphones") != ""; }))
        << "no stream on the headphones";

    ASSERT_EQ(Pactl("unload-module " + ModuleOf("headphones")), "");
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return !waiting.text().empty(); }))
        << "the output does not wait for its sink";
    method->removeOutputDevice(method, headphones);
    ASSERT_NE(Pactl("load-module " + headphonesModule), "");
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return OutputNamed(method, "Headphones") == headphones; }))
        << "the headphones plugged in again are not listed";
    // Listed means the back end has read the devices since the sink came
    // back, and so would have played to it by now.
    EXPECT_EQ(SinkInputsOn("headphones"), "") << "the removed output plays again";
    EXPECT_EQ(ended.get(), std::vector<int64_t>{}) << "a removed output was reported as ended";
    MVAudioCaptureMethodStop(method);
}

// Capture objects made on one back end and destroyed while its delivery
// thread hands over blocks and its notifier reports volume changes: none is
// entered once its destroy has returned (AddressSanitizer names a freed
// capture entered), and each owner heard of packets and volumes before.
TEST_F(AudioPulseTest, ACaptureDestroyedWhileTheBackEndDeliversIsNotEnteredAgain)
{
    SetUpServer(StandardSinks());
    MVAudioCaptureMethod *method = CreateBackEnd();
    EndsTheBackEnd ends{this};
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(method); }));
    struct Owner {
        std::atomic<int> packets{0}, volumes{0}, afterDestroy{0};
        std::atomic<bool> destroyed{false};
        static void Packet(MVAudioCapture *, const void *, uint32_t, struct timeval, uint64_t, TWAudioMode,
                           void *context)
        {
            auto *self = static_cast<Owner *>(context);
            self->packets++;
            if (self->destroyed.load()) self->afterDestroy++;
        }
        static void Volume(MVAudioCapture *, double, void *context)
        {
            auto *self = static_cast<Owner *>(context);
            self->volumes++;
            if (self->destroyed.load()) self->afterDestroy++;
        }
    };
    // The loopback sink's volume changes all the time: each change is a
    // notice the back end's notifier hands to the capture of the moment.
    std::atomic<bool> stop{false};
    std::thread changes([&] {
        for (int level = 0; !stop.load(); level++)
            Pactl("set-sink-volume Mirrovane " + std::to_string(level % 2 == 0 ? 40 : 60) + "%");
    });
    std::vector<std::unique_ptr<Owner>> owners;
    for (int run = 0; run < 10; run++) {
        owners.push_back(std::make_unique<Owner>());
        Owner &owner = *owners.back();
        MVAudioCapture *capture = MVAudioCaptureCreate(method);
        MVAudioCaptureSetCallbacks(capture, Owner::Packet, nullptr, Owner::Volume, nullptr, nullptr, &owner);
        MVAudioCaptureSetEncoderModes(capture, TWAudioModeALAC);
        MVAudioCaptureStart(capture);
        const bool heard = PulseTestServer::WaitFor(
            [&] { return owner.packets.load() >= 2 && owner.volumes.load() >= 1; });
        MVAudioCaptureDestroy(capture);
        owner.destroyed = true;
        if (!heard) {
            ADD_FAILURE() << "run " << run << ": " << owner.packets.load() << " packets and "
                          << owner.volumes.load() << " volume changes before the destroy";
            break;
        }
    }
    stop = true;
    changes.join();
    for (const auto &owner : owners)
        EXPECT_EQ(owner->afterDestroy.load(), 0);
}

// ---- On PipeWire, the sound server of today's desktops ----

// What a run must leave in the sound server as it found it: the sinks, by
// name, and the default output.
std::string SinksAndDefault()
{
    std::string state;
    std::istringstream lines(Pactl("list short sinks"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        state += name + "\n";
    }
    return state + "default=" + Pactl("get-default-sink");
}

// The streams of ours the server holds: the recording, and local outputs'
// playback.
size_t OurStreams()
{
    const std::string streams = Pactl("list source-outputs") + Pactl("list sink-inputs");
    return Occurrences(streams, "media.name = \"Mirrovane system audio\"") +
           Occurrences(streams, "media.name = \"Mirrovane passthrough\"");
}

class AudioPipeWireTest : public AudioPulseTest {
  protected:
    // A private PipeWire with a desktop's outputs, with its session manager
    // or without it (as after it crashed): then the pulse server takes a new
    // stream and never starts it.
    void SetUpPipeWire(bool sessionManager)
    {
        server_ = std::make_unique<PulseTestServer>(sessionManager
                                                        ? PulseTestServer::PipeWire::kWithSessionManager
                                                        : PulseTestServer::PipeWire::kWithoutSessionManager);
        ASSERT_TRUE(server_->ok()) << "no PipeWire";
        ASSERT_TRUE(server_->MakeSink("speakers", "Speakers"));
        ASSERT_TRUE(server_->MakeSink("headphones", "Headphones"));
        if (sessionManager) {
            ASSERT_EQ(Pactl("set-default-sink headphones"), "");
            ASSERT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "headphones"; }))
                << Pactl("get-default-sink");
        }
    }

    // A back end on PipeWire without its session manager, with our sink made
    // as the programs make it, its failures reported to `errors`; `before`
    // is what the server held before the back end came.
    void SetUpWithoutTheSessionManager(ErrorLog &errors, MVAudioCaptureMethod **method, std::string *before)
    {
        SetUpPipeWire(false);
        ASSERT_NE(Pactl(std::string("load-module ") + kLoopbackModule), "");
        *before = SinksAndDefault();
        *method = CreateBackEnd();
        (*method)->setErrorCallback(*method, ErrorLog::Callback, &errors);
        ASSERT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCaptureMethodIsOK(*method); }));
    }
};

const char *kNeverStarted = "the sound server did not start recording Mirrovane.monitor within 8 s; PipeWire's "
                            "session manager (such as WirePlumber) may not be running";

// Without its session manager PipeWire never starts the recording: the start
// fails once its time is up, with a reason a person can act on, from the
// back end's own thread; the stream is let go of and the sound server is as
// it was found. Once the session manager runs, the next start records.
TEST_F(AudioPipeWireTest, WithoutItsSessionManagerAStartFailsWithItsReasonAndLeavesTheServerAsFound)
{
    ErrorLog errors;
    MVAudioCaptureMethod *method = nullptr;
    std::string before;
    EndsTheBackEnd ends{this};
    ASSERT_NO_FATAL_FAILURE(SetUpWithoutTheSessionManager(errors, &method, &before));
    MVAudioCaptureMethodStart(method);
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return !errors.get().empty(); }, 60000)) << "no failure reported";
    EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method)) << "running once its failure was reported";
    ASSERT_EQ(errors.get().size(), 1u);
    EXPECT_EQ(errors.get()[0].first, kMVAudioCaptureErrorCannotRecord);
    EXPECT_EQ(errors.get()[0].second, kNeverStarted);
    EXPECT_FALSE(errors.onTheStarter) << "reported from inside the start";
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return OurStreams() == 0; }))
        << "a stream of ours is left in the server:\n" << Pactl("list source-outputs");
    EXPECT_EQ(SinksAndDefault(), before);

    ASSERT_TRUE(server_->SessionManager(true));
    ASSERT_EQ(Pactl("set-default-sink headphones"), "");
    ASSERT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "headphones"; }));
    MVAudioCaptureMethodStart(method);
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }))
        << "no recording with the session manager running";
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "Mirrovane"; }))
        << Pactl("get-default-sink");
    MVAudioCaptureMethodStop(method);
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "headphones"; }))
        << Pactl("get-default-sink");
    EXPECT_EQ(errors.get().size(), 1u) << "last reported: " << errors.get().back().second;
}

// A stop, or the back end's destroy, while the recording is awaited ends the
// wait: the stream goes, no failure is reported, and the server is as found.
// After a stop a start records once the session manager runs.
TEST_F(AudioPipeWireTest, AStopOrDestroyWhileTheRecordingIsAwaitedEndsIt)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        TearDown();
        ErrorLog errors;
        MVAudioCaptureMethod *method = nullptr;
        std::string before;
        EndsTheBackEnd ends{this};
        ASSERT_NO_FATAL_FAILURE(SetUpWithoutTheSessionManager(errors, &method, &before));
        MVAudioCaptureMethodStart(method);
        ASSERT_TRUE(PulseTestServer::WaitFor([] { return OurStreams() == 1; }))
            << "the server holds no stream of ours";
        ASSERT_TRUE(errors.get().empty()) << "failed before the stop: " << errors.get()[0].second;
        EXPECT_TRUE(MVAudioCaptureMethodIsRunning(method));
        EXPECT_FALSE(MVAudioCapturePulseIsRecording(capture_));
        if (destroy) {
            MVAudioCapturePulseDestroy(capture_);
            capture_ = nullptr;
        } else {
            MVAudioCaptureMethodStop(method);
            EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method));
        }
        EXPECT_TRUE(errors.get().empty()) << "reported: " << errors.get()[0].second;
        EXPECT_TRUE(PulseTestServer::WaitFor([] { return OurStreams() == 0; }))
            << "a stream of ours is left in the server:\n" << Pactl("list source-outputs");
        EXPECT_EQ(SinksAndDefault(), before);
        if (destroy) continue;

        ASSERT_TRUE(server_->SessionManager(true));
        MVAudioCaptureMethodStart(method);
        EXPECT_TRUE(PulseTestServer::WaitFor([&] { return MVAudioCapturePulseIsRecording(capture_); }))
            << "no recording with the session manager running";
        MVAudioCaptureMethodStop(method);
        EXPECT_TRUE(errors.get().empty()) << "reported: " << errors.get()[0].second;
    }
}

// With its session manager PipeWire records the system's audio: a tone
// played into the default output reaches the owner; a restart of its pulse
// server (which takes the sink the owner made with it) is followed as
// PulseAudio's is, the sink made again and the tone recorded again; and at
// the end the server is as it was found.
TEST_F(AudioPipeWireTest, TheSystemsAudioIsRecordedAcrossARestartOfThePulseServer)
{
    SetUpPipeWire(true);
    const std::string before = SinksAndDefault();
    const std::string tone = server_->MakeTone(1000, 1.0, 0.5);
    Recorder recorder;
    ServerLog log;
    MVAudioCaptureMethod *method = StartCaptureWithOwner(log, recorder);
    ASSERT_NE(method, nullptr) << "no capture on the sink made by the owner";
    EndsTheBackEnd ends{this};
    ASSERT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "Mirrovane"; }))
        << Pactl("get-default-sink");
    auto toneHeard = [&](const char *when) {
        SCOPED_TRACE(when);
        const size_t from = Recorded(recorder);
        PulseTestServer::Run("paplay --latency-msec=20 " + PulseTestServer::Quote(tone));
        const size_t afterTheTone = Recorded(recorder);
        EXPECT_TRUE(PulseTestServer::WaitFor([&] { return Recorded(recorder) >= afterTheTone + 2 * 8820; }))
            << "no 0.2 s recorded after the tone";
        EXPECT_NEAR(PitchFrom(recorder, from, server_->dir()), 1000.0, 30.0);
    };
    toneHeard("the first server");

    ASSERT_TRUE(server_->RestartPulse());
    ASSERT_TRUE(log.WaitFor({kAnswers, kReady, kGone, kAnswers, kReady}))
        << "the back end did not record the restarted pulse server";
    ASSERT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "Mirrovane"; }))
        << Pactl("get-default-sink");
    toneHeard("the restarted server");

    MVAudioCaptureMethodStop(method);
    EXPECT_TRUE(PulseTestServer::WaitFor([] { return Pactl("get-default-sink") == "headphones"; }))
        << Pactl("get-default-sink");
    MVAudioCapturePulseDestroy(capture_);
    capture_ = nullptr;
    // The owner takes its sink away at its end, as the programs do.
    ASSERT_EQ(Pactl("unload-module " + ModuleOf("Mirrovane")), "");
    EXPECT_TRUE(PulseTestServer::WaitFor([&] { return SinksAndDefault() == before; })) << SinksAndDefault();
}

TEST(AudioPulseNoServer, AnswersNotOk)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/mirrovane-test", 1);
    MVAudioCapturePulse *capture = MVAudioCapturePulseCreate();
    ASSERT_NE(capture, nullptr);
    MVAudioCaptureMethod *method = MVAudioCapturePulseGetCaptureMethod(capture);
    EXPECT_FALSE(MVAudioCaptureMethodIsOK(method));
    MVAudioCaptureMethodStart(method);
    EXPECT_FALSE(MVAudioCaptureMethodIsRunning(method));
    MVAudioCapturePulseDestroy(capture);
}

} // namespace
