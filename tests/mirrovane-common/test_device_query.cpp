// Receiver probing by address inside the private test network (fixed ports
// 7000, 5000, 47000 and 8008 on 127.0.0.1): scripted HTTP/RTSP peers for each
// way the walk ends, the per-request deadline and the overall timer, the real
// receivers shairport-sync and uxplay, and completions racing the timeout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mirrovane-common/MVDeviceQuery.h"
#include "scripted_http_peer.h"
#include "test-env/private_network.h"
#include "test-env/scratch.h"
#include "test-env/shairport.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

using peer_test::Reply;
using peer_test::Request;
using peer_test::ScriptedPeer;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

bool WaitFor(const std::function<bool()> &condition, double seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// What a query reported.
struct Result {
    int status = 0;
    int port = 0;
    int32_t kind = -9;
    std::string body;  // the decoded body's "name" or "model" text, "<none>" without a body
    MVDevice *device = nullptr;
};

struct Results {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Result> all;
    static void Report(int status, int port, TWObject *body, int32_t kind, MVDevice *device, void *context)
    {
        auto *self = static_cast<Results *>(context);
        Result r{status, port, kind, "<none>", device};
        if (body && TWObjectGetType(body) == kTWObjectTypeDictionary) {
            TWObject *text = TWDictionaryObjectForCKey(body, "name");
            if (!text) text = TWDictionaryObjectForCKey(body, "model");
            r.body = text && TWObjectGetType(text) == kTWObjectTypeString ? TWStringCString(text) : "<dictionary>";
        }
        std::lock_guard<std::mutex> g(self->lock);
        self->all.push_back(r);
        self->changed.notify_all();
    }
    // Waits for the first report.
    bool Wait(double seconds = 60)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::duration<double>(seconds), [this] { return !all.empty(); });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return all.size();
    }
    Result First()
    {
        std::lock_guard<std::mutex> g(lock);
        return all.empty() ? Result() : all.front();
    }
};

std::string BinaryPlist(const char *model)
{
    TWString *value = TWStringWithCString(model, 0);
    TWDictionary *info = TWDictionaryWithCapacity(2);
    TWDictionarySetObjectForKey(info, value, TWSTR("model"));
    TWData *data = TWPlistEncode(info, kTWPlistFormatBinary);
    std::string out(reinterpret_cast<const char *>(TWDataGetBytes(data)), TWDataGetLength(data));
    TWObjectRelease(data);
    TWObjectRelease(info);
    TWStringRelease(value);
    return out;
}

const char *kEureka = "{\"name\":\"Living Room\",\"device_info\":{\"manufacturer\":\"Test\"}}";

// The probe's log lines about each answer ("... Res: status, error").
struct AnswerLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void Collect(TWLogLevel, const char *tag, const char *message, void *context)
    {
        if (std::string(tag) != "D_QUERY" || !std::strstr(message, "Res:")) return;
        auto *self = static_cast<AnswerLines *>(context);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.emplace_back(message);
    }
    std::string All()
    {
        std::lock_guard<std::mutex> g(lock);
        std::string out;
        for (auto &l : lines) out += l;
        return out;
    }
};

class DeviceQuery : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private test network (root)";
        MVDeviceQuerySetRequestTimeout(3.0);
        device_ = MVDeviceCreate();
        TWLogStart(kTWLogLevelInfo);
        TWLogEnableCallbackOutput(AnswerLines::Collect, &answers_);
    }
    void TearDown() override
    {
        TWLogEnableCallbackOutput(nullptr, nullptr);
        // Every query has let go of the record: nothing of it is left running.
        if (device_) {
            EXPECT_TRUE(WaitFor([&] { return device_->referenceCount.load() == 1; }));
        }
        MVDeviceRelease(device_);
        MVDeviceQuerySetRequestTimeout(0);
    }
    // Runs one query to 127.0.0.1 and waits for its report.
    Result Run(int32_t type, double timeout = 0)
    {
        Results results;
        EXPECT_TRUE(MVDeviceQueryCreate("127.0.0.1", type, device_, Results::Report, &results, timeout));
        EXPECT_TRUE(results.Wait());
        // Exactly one report: every request of the query has ended by now.
        EXPECT_TRUE(WaitFor([&] { return device_->referenceCount.load() == 1; }));
        EXPECT_EQ(results.Count(), 1u);
        Result r = results.First();
        EXPECT_EQ(r.device, device_);
        return r;
    }
    MVDevice *device_ = nullptr;
    AnswerLines answers_;
};

std::vector<std::string> Lines(ScriptedPeer &peer)
{
    std::vector<std::string> out;
    for (auto &r : peer.Requests()) out.push_back(r.method + " " + r.uri + " " + r.protocol);
    return out;
}

TEST_F(DeviceQuery, InfoWithABinaryPlistEndsTheWalkAtOnce)
{
    ScriptedPeer airplay(7000, [](const Request &) {
        return Reply::Status(200, BinaryPlist("AppleTV3,2"), {{"Content-Type", "application/x-apple-binary-plist"}});
    });
    ScriptedPeer other(5000, [](const Request &) { return Reply::Status(200, BinaryPlist("wrong")); });
    ASSERT_TRUE(airplay.Listening() && other.Listening());
    Result r = Run(kMVDeviceQueryTypeAll);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.port, 7000);
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.body, "AppleTV3,2");
    EXPECT_EQ(Lines(airplay), std::vector<std::string>{"GET /info?txtAirPlay&txtRAOP HTTP/1.1"});
    EXPECT_EQ(other.Count(), 0u);
}

TEST_F(DeviceQuery, WalkMovesOnUntilAnAnswerIdentifiesTheReceiver)
{
    struct Case {
        const char *what;
        std::map<int, std::function<Reply(const Request &)>> peers;
        int status, port;
        int32_t kind;
        std::string body;
    } cases[] = {
        {"an empty 200 moves on",
         {{7000, [](const Request &) { return Reply::Status(200); }},
          {5000, [](const Request &) { return Reply::Status(200, BinaryPlist("AudioAccessory")); }}},
         200, 5000, 0, "AudioAccessory"},
        {"a Cast receiver after the whole walk",
         {{7000, [](const Request &) { return Reply::Status(404, "no"); }},
          {5000, [](const Request &) { return Reply::Status(404, "no"); }},
          {47000, [](const Request &) { return Reply::Hangup(); }},
          {8008, [](const Request &) { return Reply::Status(200, kEureka, {{"Content-Type", "application/json"}}); }}},
         200, 8008, 2, "Living Room"},
        {"an audio-only receiver refuses auth-setup with a Server header",
         {{5000, [](const Request &r) {
               return r.method == "POST" ? Reply::Status(400, "", {{"Server", "AirTunes/366.0"}})
                                         : Reply::Status(404);
           }}},
         400, 5000, 1, "<none>"},
        {"a 400 without Server moves on; the walk ends with the last status",
         {{5000, [](const Request &) { return Reply::Status(400); }},
          {8008, [](const Request &) { return Reply::Status(500, "busy"); }}},
         500, 8008, 2, "<none>"},
        {"an undecodable 200 body still ends the walk",
         {{7000, [](const Request &) { return Reply::Status(200, "not a property list"); }}},
         200, 7000, 0, "<none>"},
        {"nobody at all", {}, -1, 8008, 2, "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<ScriptedPeer>> peers;
        for (auto &[port, script] : c.peers) {
            peers.push_back(std::make_unique<ScriptedPeer>(port, script));
            ASSERT_TRUE(peers.back()->Listening()) << port;
        }
        Result r = Run(kMVDeviceQueryTypeAll);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.body, c.body);
    }

    // The whole walk in order, with the RTSP probe's headers.
    std::vector<std::string> order;
    std::mutex lock;
    auto recordAnd404 = [&](int port) {
        return [&, port](const Request &r) {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(std::to_string(port) + " " + r.method + " " + r.uri + " " + r.protocol);
            return Reply::Status(404);
        };
    };
    ScriptedPeer p7000(7000, recordAnd404(7000)), p5000(5000, recordAnd404(5000)), p47000(47000, recordAnd404(47000)),
        p8008(8008, recordAnd404(8008));
    Result r = Run(kMVDeviceQueryTypeAll);
    EXPECT_EQ(r.status, 404);
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> g(lock);
        seen = order;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"7000 GET /info?txtAirPlay&txtRAOP HTTP/1.1",
                                               "5000 GET /info?txtAirPlay&txtRAOP HTTP/1.1",
                                               "47000 GET /info?txtAirPlay&txtRAOP HTTP/1.1",
                                               "5000 POST /auth-setup RTSP/1.0",
                                               "8008 GET /setup/eureka_info?params=device_info,detail HTTP/1.1"}));
    Request rtsp = p5000.Requests().at(1);
    EXPECT_EQ(rtsp.header("CSeq"), "1");
    EXPECT_EQ(rtsp.header("User-Agent"), "iTunes/12.6 (Macintosh; OS X 10.12.3)");
    EXPECT_EQ(rtsp.header("Client-Instance"), "0874DDA1F6065FDC");
    EXPECT_EQ(rtsp.header("DACP-ID"), "0874DDA1F6065FDC");
    EXPECT_EQ(rtsp.header("Active-Remote").size(), 10u);
    EXPECT_FALSE(p7000.Requests().at(0).has("CSeq"));
}

TEST_F(DeviceQuery, SingleTypesAskOneThing)
{
    ScriptedPeer cast(8008, [](const Request &r) {
        return r.uri == "/apps/" ? Reply::Status(200, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>name"
                                                      "</key><string>apps</string></dict></plist>")
                                 : Reply::Status(200, kEureka);
    });
    ScriptedPeer audio(5000, [](const Request &) { return Reply::Status(400, "", {{"Server", "AirTunes/105.1"}}); });
    Result apps = Run(kMVDeviceQueryTypeApps);
    EXPECT_EQ(apps.status, 200);
    EXPECT_EQ(apps.kind, 3);
    EXPECT_EQ(apps.body, "apps");
    Result eureka = Run(kMVDeviceQueryTypeEurekaInfo);
    EXPECT_EQ(eureka.kind, 2);
    EXPECT_EQ(eureka.body, "Living Room");
    Result auth = Run(kMVDeviceQueryTypeAuthSetup);
    EXPECT_EQ(auth.status, 400);
    EXPECT_EQ(auth.port, 5000);
    EXPECT_EQ(auth.kind, 1);
    // Type 0 asks only /info: the RTSP peer on 5000 answers it 400 with a
    // Server header, which ends nothing for an HTTP request.
    Result info = Run(kMVDeviceQueryTypeInfo);
    EXPECT_EQ(info.status, -1);
    EXPECT_EQ(info.port, 47000);
    EXPECT_EQ(info.kind, 0);

    // Nothing is sent and nothing reported for type 4, an unknown type or an
    // address that is no plain host.
    Results none;
    EXPECT_FALSE(MVDeviceQueryCreate("127.0.0.1", kMVDeviceQueryTypeMice, device_, Results::Report, &none, 0));
    EXPECT_FALSE(MVDeviceQueryCreate("127.0.0.1", 6, device_, Results::Report, &none, 0));
    EXPECT_FALSE(MVDeviceQueryCreate("127.0.0.1", -1, device_, Results::Report, &none, 0));
    for (const char *address : {"1.2.3.4/x", "a@b.c.d", "127.0.0.1\r\nHost: x", "127.0.0.1:80", "", "[::1]"})
        EXPECT_FALSE(MVDeviceQueryCreate(address, kMVDeviceQueryTypeAll, device_, Results::Report, &none, 0))
            << address;
    EXPECT_FALSE(MVDeviceQueryCreate(nullptr, kMVDeviceQueryTypeAll, device_, Results::Report, &none, 0));
    EXPECT_EQ(none.Count(), 0u);
    EXPECT_EQ(cast.Count() + audio.Count(), 4u);

    // The steps: the walk of type 5 URL by URL.
    MVDeviceQueryContext *context = MVDeviceQueryContextCreate(kMVDeviceQueryTypeAll);
    char url[1024];
    std::vector<std::string> urls;
    while (MVDeviceQueryBuildURLBuffer(context, url, sizeof(url))) urls.push_back(url);
    EXPECT_EQ(urls.size(), 5u);
    EXPECT_EQ(urls.back(), "http://:8008/setup/eureka_info?params=device_info,detail");
    MVDeviceQueryContextRelease(context);
    context = MVDeviceQueryContextCreate(kMVDeviceQueryTypeMice);
    EXPECT_FALSE(MVDeviceQueryBuildURLBuffer(context, url, sizeof(url)));
    MVDeviceQueryContextRelease(context);
}

// Silent peers: each request ends at its own deadline, so the walk ends in
// bounded time even without a timer; with a timer the timeout reports -1
// (the query type in the kind's place) and the late answer is ignored.
TEST_F(DeviceQuery, SilentPeersEndByTheDeadline)
{
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    for (int port : {7000, 5000, 47000, 8008})
        silent.push_back(std::make_unique<ScriptedPeer>(port, [](const Request &) { return Reply::Quiet(); }));
    MVDeviceQuerySetRequestTimeout(1.5);
    Result walked = Run(kMVDeviceQueryTypeAll);
    EXPECT_EQ(walked.status, -1);
    EXPECT_EQ(walked.port, 8008);
    EXPECT_EQ(walked.kind, 2);
    size_t asked = 0;
    for (auto &p : silent) asked += p->Count();
    EXPECT_EQ(asked, 5u);  // every step was asked and given up

    MVDeviceQuerySetRequestTimeout(3.0);
    Result timedOut = Run(kMVDeviceQueryTypeAll, 0.2);
    EXPECT_EQ(timedOut.status, -1);
    EXPECT_EQ(timedOut.port, 7000);
    EXPECT_EQ(timedOut.kind, kMVDeviceQueryTypeAll);
    EXPECT_EQ(silent[0]->Count(), 2u);  // no request after the timeout
    EXPECT_EQ(silent[1]->Count(), 2u);
}

// Completion and timeout of one request at about the same moment, many
// times: exactly one report per query, no deadlock, every query freed.
TEST_F(DeviceQuery, CompletionRacingTheTimeoutReportsOnce)
{
    ScriptedPeer airplay(7000, [](const Request &) { return Reply::Status(200, BinaryPlist("AppleTV5,3")); });
    // How long an answered query takes here (the median of a few).
    std::vector<double> took;
    for (int i = 0; i < 9; i++) {
        auto start = std::chrono::steady_clock::now();
        Run(kMVDeviceQueryTypeAll);
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    const double typical = took[took.size() / 2];
    constexpr int kQueries = 1000;
    constexpr int kInFlight = 8;
    std::vector<std::unique_ptr<Results>> results;
    int answered = 0, timedOut = 0;
    for (int i = 0; i < kQueries; i += kInFlight) {
        std::vector<Results *> batch;
        for (int j = 0; j < kInFlight && i + j < kQueries; j++) {
            results.push_back(std::make_unique<Results>());
            // Timeouts from a quarter to twice the typical answer time.
            double timeout = typical * (0.25 + 0.25 * ((i + j) % 8));
            ASSERT_TRUE(MVDeviceQueryCreate("127.0.0.1", kMVDeviceQueryTypeAll, device_, Results::Report,
                                            results.back().get(), timeout));
            batch.push_back(results.back().get());
        }
        for (Results *r : batch) ASSERT_TRUE(r->Wait()) << "query " << i << " never reported";
    }
    ASSERT_TRUE(WaitFor([&] { return device_->referenceCount.load() == 1; }, 120));
    for (auto &r : results) {
        ASSERT_EQ(r->Count(), 1u);
        Result first = r->First();
        if (first.status == 200) {
            answered++;
            EXPECT_EQ(first.kind, 0);
        } else {
            timedOut++;
            EXPECT_EQ(first.status, -1);
            EXPECT_EQ(first.kind, kMVDeviceQueryTypeAll);
        }
    }
    EXPECT_EQ(answered + timedOut, kQueries);
    std::printf("typical answer %.1f ms; answers first: %d, timeouts first: %d\n", typical * 1000, answered,
                timedOut);
}

// ---- real receivers ----

// A receiver process of its own process group, ended with the object.
struct Receiver {
    pid_t pid = -1;
    std::string logPath;
    Receiver(const std::string &log, const std::vector<std::string> &args) : logPath(log)
    {
        pid = fork();
        if (pid == 0) {
            int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            setpgid(0, 0);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Receiver()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string Log()
    {
        std::ifstream file(logPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

std::string Scratch(const char *name)
{
    std::string folder = MakeScratchFolder(name);
    EXPECT_FALSE(folder.empty());
    return folder;
}

// shairport-sync (AirPlay 1 audio, RTSP on 5000): it answers the walk's
// GET /info on 5000 without identifying itself and auth-setup with 400 and
// its Server header, so type 5 ends on auth-setup: kind 1.
TEST_F(DeviceQuery, ShairportSyncIsAnAudioOnlyReceiver)
{
    std::string folder = Scratch("mv-query-shairport");
    ShairportOptions o;
    o.dir = folder;
    o.udpPortBase = 6410;
    o.output = "dummy";
    o.flags = {"-vv", "-u"};
    ShairportPeer shairport(o);
    auto log = [&] {
        std::ifstream file(folder + "/shairport.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    ASSERT_TRUE(WaitForPeerPort(5000, 20)) << log();
    Result r = Run(kMVDeviceQueryTypeAll);
    EXPECT_EQ(r.status, 400) << log();
    EXPECT_EQ(r.port, 5000);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.body, "<none>");
    // 7000 refused (0x3005), GET /info on 5000 answered 400 (an HTTP request:
    // the walk goes on), 47000 refused, auth-setup answered 400 with "Server".
    EXPECT_EQ(answers_.All(), "MV Device Async Request callback. Res: -1, 12293\n"
                              "MV Device Async Request callback. Res: 400, 0\n"
                              "MV Device Async Request callback. Res: -1, 12293\n"
                              "MV Device Async Request callback. Res: 400, 0\n");
    std::filesystem::remove_all(folder);
}

// A port given with the address is asked in place of the walk's fixed ports.
TEST_F(DeviceQuery, AGivenPortIsAskedInPlaceOfTheWalk)
{
    std::string folder = Scratch("mv-query-given-port");
    ShairportOptions o;
    o.dir = folder;
    o.port = 5123;
    o.udpPortBase = 6410;
    o.output = "dummy";
    o.flags = {"-vv", "-u"};
    ShairportPeer shairport(o);
    auto log = [&] {
        std::ifstream file(folder + "/shairport.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    ASSERT_TRUE(WaitForPeerPort(5123, 20)) << log();
    Results results;
    ASSERT_TRUE(MVDeviceQueryCreateForPort("127.0.0.1", 5123, kMVDeviceQueryTypeAll, device_, Results::Report,
                                           &results, 0));
    ASSERT_TRUE(results.Wait());
    EXPECT_TRUE(WaitFor([&] { return device_->referenceCount.load() == 1; }));
    Result r = results.First();
    EXPECT_EQ(r.status, 400) << log();
    EXPECT_EQ(r.port, 5123);
    EXPECT_EQ(r.kind, 1);
    // GET /info on 5123 answered 400 (the walk goes on), auth-setup on 5123 answered.
    EXPECT_EQ(answers_.All(), "MV Device Async Request callback. Res: 400, 0\n"
                              "MV Device Async Request callback. Res: 400, 0\n");
    std::filesystem::remove_all(folder);
}

// uxplay ignores requests without a CSeq header, so the walk's HTTP /info on
// 7000 gets no answer: the request's deadline passes it, and the rest of the
// walk finds nothing (uxplay serves no RTSP on 5000 and no Cast).
TEST_F(DeviceQuery, UxPlayIsPassedWithinTheDeadlines)
{
    std::string folder = Scratch("mv-query-uxplay");
    Receiver uxplay(folder + "/uxplay.log", {"stdbuf", "-oL", "-eL", "uxplay", "-n", "MVQuery", "-nh", "-p", "-vs",
                                             "fakesink", "-as", "fakesink", "-d"});
    ASSERT_TRUE(WaitFor([] { return PeerAccepts(7000); }, 20)) << uxplay.Log();
    MVDeviceQuerySetRequestTimeout(1.0);
    auto start = std::chrono::steady_clock::now();
    Result r = Run(kMVDeviceQueryTypeAll);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, -1) << uxplay.Log();
    EXPECT_EQ(r.port, 8008);
    EXPECT_EQ(r.kind, 2);
    // No answer on 7000 until the 1-s deadline (0x3008), then four refusals (0x3005).
    EXPECT_EQ(answers_.All(), "MV Device Async Request callback. Res: -1, 12296\n"
                              "MV Device Async Request callback. Res: -1, 12293\n"
                              "MV Device Async Request callback. Res: -1, 12293\n"
                              "MV Device Async Request callback. Res: -1, 12293\n"
                              "MV Device Async Request callback. Res: -1, 12293\n");
    std::printf("uxplay walk: %.2f s\n", seconds);
    std::filesystem::remove_all(folder);
}

}  // namespace
