// The usage-statistics tracker against a loopback HTTP sink: the report's
// form and its POST, which answers clear the values, time measured on an
// injected clock, values that survive a restart, an upload that ends after
// statistics were switched off, and the destination host.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mirrovane-common/TWStatsTracker.h"
#include "scripted_http_peer.h"
#include "test-env/scratch.h"
#include "test-env/threads.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

using peer_test::Reply;
using peer_test::Request;
using peer_test::ScriptedPeer;

namespace {

constexpr const char *kStore = "com.tarnwick.mirrovane-3-stats";

// The injected statistics clock.
std::atomic<double> g_now{1000.0};
double TestClock() { return g_now.load(); }

bool WaitFor(const std::function<bool()> &condition, double seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void Collect(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<LogLines *>(context);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.emplace_back(message);
    }
    int Count(const std::string &text)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (auto &l : lines)
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
};

// The report as key/number pairs in order (strings as their text).
std::vector<std::pair<std::string, std::string>> Pairs(const std::string &json)
{
    std::vector<std::pair<std::string, std::string>> out;
    TWString *text = TWStringWithCString(json.c_str(), 0);
    TWObject *decoded = TWPlistDecode(text);
    TWStringRelease(text);
    if (!decoded || TWObjectGetType(decoded) != kTWObjectTypeDictionary) {
        TWObjectRelease(decoded);
        return out;
    }
    for (uint32_t i = 0; i < TWDictionaryCount(decoded); i++) {
        TWObject *value = TWDictionaryValueAtIndex(decoded, i);
        std::string v;
        if (TWObjectGetType(value) == kTWObjectTypeNumber) {
            std::ostringstream s;
            s << TWNumberDoubleValue(value);
            v = s.str();
        } else if (TWObjectGetType(value) == kTWObjectTypeString) {
            v = TWStringCString(value);
        }
        out.emplace_back(TWStringCString(TWDictionaryKeyAtIndex(decoded, i)), v);
    }
    TWObjectRelease(decoded);
    return out;
}

std::string Report(TWStatsTracker *tracker)
{
    TWString *text = TWStatsTrackerGetCurrentStats(tracker);
    std::string out = text ? TWStringCString(text) : "";
    TWStringRelease(text);
    return out;
}

using Pairs_t = std::vector<std::pair<std::string, std::string>>;

class StatsTracker : public testing::Test {
  protected:
    void SetUp() override
    {
        folder_ = MakeScratchFolder("mv-stats");
        ASSERT_FALSE(folder_.empty());
        setenv("MIRROVANE_CONFIG_DIR", folder_.c_str(), 1);
        // No language code unless a test asks for one.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "C", 1);
        g_now = 1000.0;
        TWStatsSetClock(TestClock);
        TWLogEnableCallbackOutput(LogLines::Collect, &log_);
    }
    void TearDown() override
    {
        TWLogEnableCallbackOutput(nullptr, nullptr);
        TWStatsSetClock(nullptr);
        // An upload outlives its tracker and stores its outcome when it ends:
        // the folder goes once the last request thread has.
        EXPECT_TRUE(WaitFor([] { return ThreadsNamed("HTTP Requests") == 0; }));
        std::filesystem::remove_all(folder_);
    }
    std::string Url(const ScriptedPeer &peer)
    {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + "/Mirrovane3/Mac/StatsReport";
    }
    std::string StoreFile()
    {
        std::ifstream file(folder_ / (std::string(kStore) + ".json"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Sends and waits for the answer to have been handled.
    void SendAndWait(TWStatsTracker *tracker, ScriptedPeer &peer)
    {
        int before = log_.Count("[STATS] Send stats callback, error:");
        int outcomes = Outcomes();
        size_t requests = peer.Count();
        ASSERT_TRUE(TWStatsTrackerSendStats(tracker));
        ASSERT_TRUE(WaitFor([&] { return log_.Count("[STATS] Send stats callback, error:") > before; }));
        // The callback logs what the answer meant after its first line.
        ASSERT_TRUE(WaitFor([&] { return Outcomes() > outcomes; }));
        (void)requests;
    }

    // Lines that end the response callback: sent, refused, empty or failed.
    int Outcomes()
    {
        int n = log_.Count("[STATS] Stats sent") + log_.Count("[STATS] Send stats callback, response code:") +
                log_.Count("[STATS] Send stats callback, no response");
        for (const char *what : {"select", "accept", "disconnect", "fail", "connect", "send", "connect ssl",
                                 "timeout", "empty", "ssl", "unknown"})
            n += log_.Count(std::string("[STATS] Send stats callback, ") + what + " error");
        return n;
    }

    std::filesystem::path folder_;
    LogLines log_;
};

TEST_F(StatsTracker, PostsTheReportAsJSONAndAnAcceptedOneClearsIt)
{
    ScriptedPeer peer(0, [](const Request &) { return Reply::Status(200, "{}"); });
    ASSERT_TRUE(peer.Listening());
    TWStatsTracker *tracker = TWStatsTrackerCreate(kStore, Url(peer).c_str(), true);
    TWNumber *quality = TWNumberWithUInt32Value(2);
    TWStatsTrackerSetSessionObjectValue(tracker, quality, "video_quality");
    TWObjectRelease(quality);
    TWString *mode = TWStringWithCString("display", 0);
    TWStatsTrackerSetSessionObjectValue(tracker, mode, "capture_mode");
    TWStringRelease(mode);
    TWStatsTrackerStartTiming(tracker, "airplay_mirroring");
    g_now = 1004.0;
    TWStatsTrackerStopTiming(tracker, "airplay_mirroring");
    TWStatsTrackerStartTimingWithKeyFormat(tracker, "receivers_%d", 1);
    g_now = 1010.0;

    SendAndWait(tracker, peer);
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Request &r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.uri, "/Mirrovane3/Mac/StatsReport");
    EXPECT_EQ(r.protocol, "HTTP/1.1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(Pairs(r.body), (Pairs_t{{"total_session_time", "10"},
                                      {"video_quality", "2"},
                                      {"capture_mode", "display"},
                                      {"airplay_mirroring", "4"},
                                      {"receivers_1", "6"}}));
    EXPECT_EQ(r.body.rfind("{\"total_session_time\":", 0), 0u) << r.body;
    EXPECT_EQ(log_.Count("[STATS] Stats sent"), 1);

    // Accepted: the session time starts again, and the timed values it carried
    // are left out until they run again (a running one keeps running).
    ASSERT_TRUE(WaitFor([&] { return StoreFile().find("TimedValues") == std::string::npos; })) << StoreFile();
    g_now = 1012.0;
    EXPECT_EQ(Pairs(Report(tracker)), (Pairs_t{{"total_session_time", "2"},
                                               {"video_quality", "2"},
                                               {"capture_mode", "display"}}));
    EXPECT_TRUE(TWStatsTrackerIsKeyFormatTiming(tracker, "receivers_%d", 1));
    TWStatsTrackerStartTiming(tracker, "airplay_mirroring");
    g_now = 1015.0;
    EXPECT_EQ(Pairs(Report(tracker)).back(), (std::pair<std::string, std::string>{"airplay_mirroring", "3"}));
    TWStatsTrackerDestroy(tracker);
}

TEST_F(StatsTracker, KeepsEverythingUnlessTheAnswerIs200WithABody)
{
    struct Case {
        const char *what;
        Reply reply;
        const char *logged;
    } cases[] = {
        {"500 with a body", Reply::Status(500, "{\"error\":1}"), "response code: 500 not expected"},
        {"200 without a body", Reply::Status(200), "[STATS] Send stats callback, no response"},
        {"connection closed", Reply::Hangup(), "[STATS] Send stats callback, timeout error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = c.reply;
        ScriptedPeer peer(0, [reply](const Request &) { return reply; });
        TWStatsTracker *tracker = TWStatsTrackerCreate(kStore, Url(peer).c_str(), false);
        g_now = 1000.0;
        TWStatsTrackerStartTiming(tracker, "audio_only");
        g_now = 1003.0;
        std::string before = Report(tracker);
        SendAndWait(tracker, peer);
        EXPECT_EQ(peer.Count(), 1u);
        EXPECT_GE(log_.Count(c.logged), 1);
        EXPECT_EQ(Report(tracker), before);
        EXPECT_EQ(log_.Count("[STATS] Stats sent"), 0);
        TWStatsTrackerRemoveStorage(tracker);
        TWStatsTrackerDestroy(tracker);
    }

    // Nobody listening.
    int port;
    {
        ScriptedPeer gone(0, [](const Request &) { return Reply::Status(200, "{}"); });
        port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Mirrovane3/Mac/StatsReport";
    TWStatsTracker *tracker = TWStatsTrackerCreate(kStore, url.c_str(), false);
    TWStatsTrackerStartTiming(tracker, "audio_only");
    g_now = 1005.0;
    std::string before = Report(tracker);
    int before_errors = log_.Count("[STATS] Send stats callback, timeout error");
    ASSERT_TRUE(TWStatsTrackerSendStats(tracker));
    ASSERT_TRUE(WaitFor([&] { return log_.Count("[STATS] Send stats callback, timeout error") > before_errors; }));
    EXPECT_EQ(Report(tracker), before);
    TWStatsTrackerDestroy(tracker);
}

TEST_F(StatsTracker, TimesRunsOnTheInjectedClock)
{
    TWStatsTracker *tracker = TWStatsTrackerCreate(kStore, nullptr, false);
    g_now = 1000.0;
    TWStatsTrackerStartTiming(tracker, "cast_mirroring");
    g_now = 1002.5;
    EXPECT_EQ(Pairs(Report(tracker)).back(), (std::pair<std::string, std::string>{"cast_mirroring", "2.5"}));
    TWStatsTrackerStartTiming(tracker, "cast_mirroring");  // running: keeps its start
    g_now = 1003.0;
    EXPECT_EQ(Pairs(Report(tracker)).back().second, "3");
    TWArray *running = TWStatsTrackerGetCurrentTimedStats(tracker);
    ASSERT_EQ(TWArrayCount(running), 1u);
    EXPECT_STREQ(TWStringCString(TWArrayObjectAtIndex(running, 0)), "cast_mirroring");
    TWObjectRelease(running);
    TWStatsTrackerStopTiming(tracker, "cast_mirroring");
    TWStatsTrackerStopTiming(tracker, "unknown");  // ignored
    g_now = 1010.0;
    EXPECT_EQ(Pairs(Report(tracker)).back().second, "3");
    EXPECT_FALSE(TWStatsTrackerIsKeyTiming(tracker, "cast_mirroring"));
    TWStatsTrackerStartTiming(tracker, "cast_mirroring");
    g_now = 1011.0;
    EXPECT_EQ(Pairs(Report(tracker)).back().second, "4");
    // A clock that goes back never makes a negative run.
    g_now = 900.0;
    EXPECT_EQ(Pairs(Report(tracker)).back().second, "3");
    TWStatsTrackerDestroy(tracker);
}

// Time that accrues while an accepted report is on its way is kept: the
// session time and the running value count on from what the report carried,
// and a value started meanwhile stays in the next report.
TEST_F(StatsTracker, TimeAccruedWhileTheReportIsOnItsWayIsKept)
{
    ScriptedPeer peer(0, [](const Request &) { return Reply::Status(200, "ok"); });
    peer.Hold();
    TWStatsTracker *tracker = TWStatsTrackerCreate(kStore, Url(peer).c_str(), false);
    TWStatsTrackerStartTiming(tracker, "cast_mirroring");
    g_now = 1010.0;
    ASSERT_TRUE(TWStatsTrackerSendStats(tracker));
    ASSERT_TRUE(WaitFor([&] { return peer.Count() == 1; }));
    EXPECT_EQ(Pairs(peer.Requests()[0].body),
              (Pairs_t{{"total_session_time", "10"}, {"cast_mirroring", "10"}}));
    g_now = 1012.0;
    TWStatsTrackerStartTiming(tracker, "local_audio");
    g_now = 1015.0;
    peer.Release();
    ASSERT_TRUE(WaitFor([&] { return log_.Count("[STATS] Stats sent") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return Pairs(Report(tracker)).front().second == "5"; })) << Report(tracker);
    EXPECT_EQ(Pairs(Report(tracker)), (Pairs_t{{"total_session_time", "5"}, {"local_audio", "3"}}));
    g_now = 1020.0;
    TWStatsTrackerStopTiming(tracker, "cast_mirroring");
    TWStatsTrackerStartTiming(tracker, "cast_mirroring");
    EXPECT_EQ(Pairs(Report(tracker)),
              (Pairs_t{{"total_session_time", "10"}, {"cast_mirroring", "10"}, {"local_audio", "8"}}));
    TWStatsTrackerDestroy(tracker);
}

TEST_F(StatsTracker, ValuesSurviveARestartUntilAReportIsAccepted)
{
    ScriptedPeer peer(0, [](const Request &) { return Reply::Status(200, "ok"); });
    {
        TWStatsTracker *first = TWStatsTrackerCreate(kStore, Url(peer).c_str(), false);
        TWString *language = TWStringWithCString("fr-FR", 0);
        TWStatsTrackerSetSessionObjectValue(first, language, "language_code");
        TWStringRelease(language);
        TWStatsTrackerStartTiming(first, "airplay_audio");
        g_now = 1007.0;
        TWStatsTrackerStopTiming(first, "airplay_audio");
        TWStatsTrackerStartTiming(first, "receivers_2");
        g_now = 1010.0;
        TWStatsTrackerPersist(first);
        TWStatsTrackerDestroy(first);
    }
    EXPECT_EQ(std::filesystem::status(folder_ / (std::string(kStore) + ".json")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    g_now = 50.0;  // the next launch's clock has nothing to do with the last one's
    TWStatsTracker *second = TWStatsTrackerCreate(kStore, Url(peer).c_str(), true);
    g_now = 52.0;
    EXPECT_EQ(Pairs(Report(second)), (Pairs_t{{"total_session_time", "12"},
                                              {"language_code", "fr-FR"},
                                              {"airplay_audio", "7"},
                                              {"receivers_2", "3"}}));
    EXPECT_FALSE(TWStatsTrackerIsKeyTiming(second, "receivers_2"));  // stored values come back stopped
    EXPECT_EQ(log_.Count("Previous stats: "), 1);
    SendAndWait(second, peer);
    EXPECT_EQ(log_.Count("[STATS] Stats sent"), 1);
    // The accepted report is stored by the answer's thread.
    ASSERT_TRUE(WaitFor([&] { return StoreFile().find("TimedValues") == std::string::npos; })) << StoreFile();
    TWStatsTrackerDestroy(second);

    TWStatsTracker *third = TWStatsTrackerCreate(kStore, Url(peer).c_str(), false);
    EXPECT_EQ(Pairs(Report(third)), (Pairs_t{{"total_session_time", "0"}, {"language_code", "fr-FR"}}));
    TWStatsTrackerDestroy(third);
}

// Statistics switched off while an upload is on its way: the answer arrives
// after the tracker's owner let go of it; the tracker goes with the upload,
// and the removed values are not written back.
TEST_F(StatsTracker, SwitchingOffWhileAnUploadIsOnItsWayIsSafe)
{
    ScriptedPeer peer(0, [](const Request &) { return Reply::Status(200, "ok"); });
    peer.Hold();
    TWStatsTracker *tracker = TWStatsTrackerCreate(kStore, Url(peer).c_str(), false);
    TWStatsTrackerStartTiming(tracker, "airplay_media");
    g_now = 1003.0;
    TWStatsTrackerPersist(tracker);
    ASSERT_NE(StoreFile().find("SessionValues"), std::string::npos);
    ASSERT_TRUE(TWStatsTrackerSendStats(tracker));
    ASSERT_TRUE(WaitFor([&] { return peer.Count() == 1; }));
    TWStatsTrackerRemoveStorage(tracker);
    TWStatsTrackerDestroy(tracker);
    EXPECT_EQ(ThreadsNamed("HTTP Requests"), 1);  // kept alive by the upload
    peer.Release();
    ASSERT_TRUE(WaitFor([&] { return log_.Count("[STATS] Stats sent") == 1; }));
    ASSERT_TRUE(WaitFor([] { return ThreadsNamed("HTTP Requests") == 0; }));
    EXPECT_EQ(StoreFile().find("SessionValues"), std::string::npos) << StoreFile();
    EXPECT_EQ(StoreFile().find("TimedValues"), std::string::npos) << StoreFile();
}

TEST_F(StatsTracker, DestinationHostAndNothingToSend)
{
    struct Case {
        const char *url;
        const char *host;
    } cases[] = {
        {"https://stats.example.com/Mirrovane3/Mac/StatsReport", "stats.example.com"},
        {"http://127.0.0.1:8080//Mirrovane3/Mac/StatsReport", "127.0.0.1:8080"},
        {"/Mirrovane3/Mac/StatsReport", "Mac"},
        {"stats.example.com", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        TWStatsTracker *tracker = TWStatsTrackerCreate(kStore, c.url, false);
        TWString *host = TWStatsTrackerGetDestinationHost(tracker);
        if (c.host) {
            ASSERT_NE(host, nullptr) << c.url;
            EXPECT_STREQ(TWStringCString(host), c.host);
        } else {
            EXPECT_EQ(host, nullptr) << (c.url ? c.url : "NULL");
            TWStatsTrackerStartTiming(tracker, "airplay_audio");
            EXPECT_FALSE(TWStatsTrackerSendStats(tracker));  // values, but nowhere to send them
        }
        TWStatsTrackerDestroy(tracker);
    }

    // Neither session nor timed values: nothing goes out.
    ScriptedPeer peer(0, [](const Request &) { return Reply::Status(200, "ok"); });
    TWStatsTracker *empty = TWStatsTrackerCreate(kStore, Url(peer).c_str(), false);
    EXPECT_FALSE(TWStatsTrackerSendStats(empty));
    TWStatsTrackerDestroy(empty);
    // With the system's language the report has a value to send.
    setenv("LANG", "de_DE.UTF-8", 1);
    TWStatsTracker *withLanguage = TWStatsTrackerCreate(kStore, Url(peer).c_str(), false);
    EXPECT_EQ(Pairs(Report(withLanguage)), (Pairs_t{{"total_session_time", "0"}, {"language_code", "de-DE"}}));
    SendAndWait(withLanguage, peer);
    TWStatsTrackerDestroy(withLanguage);
    EXPECT_EQ(peer.Count(), 1u);
    EXPECT_TRUE(TWStatsTrackerSendStats(nullptr) == false);
}

}  // namespace
