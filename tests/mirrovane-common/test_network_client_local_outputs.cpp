// The output hub's local outputs on a private PulseAudio server, with the
// PulseAudio capture back end: headphones (a null sink) play the captured
// audio and are unplugged; their end, once the back end has waited for them,
// is reported at the moment another thread stops the capture under the hub's
// lock (another output stopped, every connection ended). Both end: the stop
// returns, the headphones are reported lost after they were reported
// connected, and the capture is stopped. A deadlock between the two shows
// as the watchdog's message. Headphones unplugged while their start reports
// them are said lost only after they were said connected. Built for
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/pulse_test_server.h"
#include "hub_test_support.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"

using namespace hub_test;

namespace {

const char *kLoopbackModule =
    "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
    "format=float32le rate=44100 channels=2";
const char *kSpeakersModule =
    "module-null-sink sink_name=speakers sink_properties=device.description=Speakers";
const char *kHeadphonesModule =
    "module-null-sink sink_name=headphones sink_properties=device.description=Headphones";

// The engine's number of the output listed under that name, -1 when none is.
int64_t OutputNamed(MVAudioCaptureMethod *method, const std::string &name)
{
    TWArray *outputs = method->getOutputDevices(method);
    int64_t id = -1;
    for (uint32_t i = 0; outputs != nullptr && i < TWArrayCount(outputs); i++) {
        TWDictionary *output = TWArrayDictionaryObjectAtIndex(outputs, i);
        if (name == TWStringCString(TWDictionaryObjectForCKey(output, "Name")))
            id = TWNumberUInt32Value(TWDictionaryObjectForCKey(output, "Id"));
    }
    if (outputs != nullptr) TWObjectRelease(outputs);
    return id;
}

// The module that loaded the sink of that name ("" when none did).
std::string ModuleOfSink(const std::string &name)
{
    std::istringstream lines(PulseTestServer::Run("pactl list short modules"));
    for (std::string line; std::getline(lines, line);)
        if (line.find("sink_name=" + name + " ") != std::string::npos) return line.substr(0, line.find('\t'));
    return "";
}

// The capture's stop reaching the back end: the thread that stops the
// capture holds the hub's lock there. The back end's record with its stop
// slot wrapped to say so; every other slot is the back end's own.
struct StopSeen {
    std::mutex lock;
    std::condition_variable changed;
    bool seen = false;
    void note()
    {
        std::lock_guard<std::mutex> hold(lock);
        seen = true;
        changed.notify_all();
    }
    bool waitFor(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [this] { return seen; });
    }
};
std::atomic<StopSeen *> g_stopSeen{nullptr};
void (*g_backEndStop)(MVAudioCaptureMethod *) = nullptr;

void WatchedStop(MVAudioCaptureMethod *method)
{
    if (StopSeen *seen = g_stopSeen.load()) seen->note();
    g_backEndStop(method);
}

// Holds the hub's report of a local output's end at its log line until the
// test's thread has stopped the capture up to its back end, so that the
// report goes on only while that stop is under way.
struct HoldTheEnd {
    static constexpr const char *kLine = "A local audio output went away";
    StopSeen *stop = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;     // the report is at its line
    bool stopTooLate = false; // the stop did not come while it waited
    static void Callback(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<HoldTheEnd *>(context);
        if (std::strcmp(message, kLine) != 0) return;
        {
            std::lock_guard<std::mutex> hold(self->lock);
            if (self->reached) return;
            self->reached = true;
            self->changed.notify_all();
        }
        if (!self->stop->waitFor(std::chrono::seconds(60))) {
            std::lock_guard<std::mutex> hold(self->lock);
            self->stopTooLate = true;
        }
    }
    bool waitReached(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [this] { return reached; });
    }
};

// A log callback for a scope: made after the hub and gone before it, so that
// the hub's lines never reach what the test's scope has let go.
struct LogHook {
    LogHook(TWLogCallback callback, void *context) { TWLogEnableCallbackOutput(callback, context); }
    ~LogHook() { TWLogEnableCallbackOutput(nullptr, nullptr); }
    LogHook(const LogHook &) = delete;
    LogHook &operator=(const LogHook &) = delete;
};

// Seen lines of the log, by their text.
struct LogSeen {
    std::mutex lock;
    std::vector<std::string> lines;
    static void Callback(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<LogSeen *>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.emplace_back(message);
    }
    bool has(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(lock);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

class NetworkClientLocalOutputs : public ::testing::Test {
  protected:
    void TearDown() override { g_stopSeen = nullptr; }
};

} // namespace

// "Headphones" play beside another output (or alone); they are unplugged,
// and when the back end reports their end (after its grace), the test's
// thread stops the capture under the hub's lock: by stopping the other
// output, or by ending every connection. The report is held at its line
// until that stop has reached the back end.
TEST_F(NetworkClientLocalOutputs, AnEndReportedWhileTheCaptureStopsUnderTheHubsLock)
{
    struct Case {
        const char *what;
        bool speakersPlay;
        std::function<void(MVNetworkClient *, TWString *speakers, int64_t speakersId)> stop;
    } cases[] = {
        {"the speakers' output is stopped", true,
         [](MVNetworkClient *hub, TWString *speakers, int64_t id) {
             MVNetworkClientStopLocaLAudioConnection(hub, speakers, id);
         }},
        {"every connection is ended", false,
         [](MVNetworkClient *hub, TWString *, int64_t) {
             MVNetworkClientDisconnectAllAirPlayConnections(hub);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PulseTestServer pulse({kLoopbackModule, kSpeakersModule, kHeadphonesModule});
        ASSERT_TRUE(pulse.ok());
        std::unique_ptr<MVAudioCapturePulse, void (*)(MVAudioCapturePulse *)> backEnd(
            MVAudioCapturePulseCreate(), MVAudioCapturePulseDestroy);
        ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd.get()));
        MVAudioCaptureMethod watched = *MVAudioCapturePulseGetCaptureMethod(backEnd.get());
        g_backEndStop = watched.stop;
        watched.stop = WatchedStop;
        int64_t headphonesId = -1, speakersId = -1;
        ASSERT_TRUE(PulseTestServer::WaitFor([&] {
            headphonesId = OutputNamed(&watched, "Headphones");
            speakersId = OutputNamed(&watched, "Speakers");
            return headphonesId >= 0 && speakersId >= 0;
        })) << "the outputs are not listed";
        std::unique_ptr<TWString, void (*)(TWString *)> headphonesName(Str("Headphones"), TWStringRelease),
            speakersName(Str("Speakers"), TWStringRelease);
        TWString *headphones = headphonesName.get(), *speakers = speakersName.get();
        StopSeen stopSeen;
        HoldTheEnd hold;
        hold.stop = &stopSeen;
        TestHub t(1, 320, 240, &watched);
        MVAudioCapture *capture = MVNetworkClientGetAudioCapture(t.hub);
        MVNetworkClientStartLocalAudioConnection(t.hub, headphones, headphonesId);
        if (c.speakersPlay) MVNetworkClientStartLocalAudioConnection(t.hub, speakers, speakersId);
        ASSERT_EQ(t.reports.count("audio 0 96 Headphones"), 1u) << t.reports.text();
        ASSERT_TRUE(MVAudioCaptureIsRunning(capture));

        Watchdog watchdog(std::chrono::seconds(150),
                          std::string("the stop of the capture while ") + c.what +
                              " under the hub's lock, and the report of the unplugged "
                              "headphones' end");
        {
            LogHook hook(HoldTheEnd::Callback, &hold);
            const std::string module = ModuleOfSink("headphones");
            ASSERT_NE(module, "");
            PulseTestServer::Run("pactl unload-module " + module);
            ASSERT_TRUE(hold.waitReached(std::chrono::seconds(60)))
                << "the headphones' end was not reported\n"
                << t.reports.text();
            g_stopSeen = &stopSeen;
            c.stop(t.hub, speakers, speakersId);
            ASSERT_TRUE(WaitUntil([&] { return t.reports.count("disconnect 1 6 Headphones") == 1; }, 60s))
                << "the headphones were not reported lost\n"
                << t.reports.text();
        }
        g_stopSeen = nullptr;
        EXPECT_FALSE(hold.stopTooLate) << "the capture was not stopped while the end was reported";

        // Connected, then lost, once; a stop the user asked for is no
        // failure; nothing uses the capture any more.
        const std::vector<std::string> lines = t.reports.all();
        auto at = [&](const std::string &line) {
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        EXPECT_LT(at("connect 6 Headphones"), at("audio 0 96 Headphones")) << t.reports.text();
        EXPECT_LT(at("audio 0 96 Headphones"), at("disconnect 1 6 Headphones")) << t.reports.text();
        EXPECT_EQ(t.reports.countPrefix("disconnect"), 1u) << t.reports.text();
        EXPECT_FALSE(MVAudioCaptureIsRunning(capture));
    }
}

// The headphones are unplugged while their start reports them connected, and
// the back end reports their end (after its grace) before that start is
// done: the person hears that they were connected, then that they were lost,
// once; the capture is not left running for them.
TEST_F(NetworkClientLocalOutputs, AnEndDuringItsStartsReportComesAfterIt)
{
    PulseTestServer pulse({kLoopbackModule, kHeadphonesModule});
    ASSERT_TRUE(pulse.ok());
    std::unique_ptr<MVAudioCapturePulse, void (*)(MVAudioCapturePulse *)> backEnd(MVAudioCapturePulseCreate(),
                                                                                  MVAudioCapturePulseDestroy);
    ASSERT_TRUE(MVAudioCapturePulseIsOk(backEnd.get()));
    MVAudioCaptureMethod *method = MVAudioCapturePulseGetCaptureMethod(backEnd.get());
    int64_t id = -1;
    ASSERT_TRUE(PulseTestServer::WaitFor([&] { return (id = OutputNamed(method, "Headphones")) >= 0; }))
        << "the headphones are not listed";
    std::unique_ptr<TWString, void (*)(TWString *)> headphones(Str("Headphones"), TWStringRelease);
    LogSeen log;
    std::atomic<bool> unplugged{false}, endCame{false};
    TestHub t(1, 320, 240, method);
    LogHook hook(LogSeen::Callback, &log);
    Watchdog watchdog(std::chrono::seconds(150),
                      "the start of the headphones, unplugged as it reported them");
    // On the start's thread, inside its report: unplugged, and on once the
    // end is either left to the start or reported on its own.
    t.reports.onReport = [&](const std::string &line) {
        if (line != "connect 6 Headphones" || unplugged.exchange(true)) return;
        PulseTestServer::Run("pactl unload-module " + ModuleOfSink("headphones"));
        endCame = WaitUntil(
            [&] {
                return log.has("A local audio output ended before its start reported it") ||
                       t.reports.count("disconnect 1 6 Headphones") == 1;
            },
            60s);
    };
    MVNetworkClientStartLocalAudioConnection(t.hub, headphones.get(), id);
    ASSERT_TRUE(endCame) << "the headphones' end did not come\n" << t.reports.text();
    ASSERT_TRUE(WaitUntil([&] { return t.reports.count("disconnect 1 6 Headphones") == 1; }, 60s))
        << "the headphones were not reported lost\n"
        << t.reports.text();
    EXPECT_EQ(t.reports.all(), (std::vector<std::string>{"connect 6 Headphones", "audio 0 96 Headphones",
                                                         "disconnect 1 6 Headphones"}));
    EXPECT_FALSE(MVAudioCaptureIsRunning(MVNetworkClientGetAudioCapture(t.hub)));
}
