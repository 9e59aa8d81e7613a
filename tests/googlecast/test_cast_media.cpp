// The Cast media connection against npm castv2's TLS Server scripted as the
// default media receiver (tests/googlecast/cast_media_receiver.js) in the
// private test network. The file is hosted by a real media session (HLS
// server with FFmpeg); the receiver fetches the URL it is told to load with
// ffprobe, which proves the address and the access token it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "cast_peer.h"
#include "cast_test_support.h"
#include "scripted_cast_receiver.h"
#include "googlecast/googlecast.h"
#include "media-streaming/media-streaming.h"
#include "test-env/private_network.h"
#include "test-env/programs.h"
#include "twfoundation/twfoundation.h"

using namespace casttest;

namespace {

const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = reexecInPrivateNetwork();

const char *const kMedia = "urn:x-cast:com.google.cast.media";
const char *const kReceiver = "urn:x-cast:com.google.cast.receiver";

// The members of a JSON payload (a new dictionary or NULL).
TWDictionary *decode(const std::string &json)
{
    TWString *s = TWStringWithCString(json.c_str(), uint32_t(json.size()));
    TWObject *o = TWPlistDecode(s);
    TWObjectRelease(s);
    return o;
}

struct Calls {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> states;
    std::vector<uint32_t> disconnects;
    int connects = 0;
    std::vector<std::pair<bool, double>> media; // isPlaying, position
    template <typename F> void add(F f)
    {
        std::lock_guard<std::mutex> l(lock);
        f();
        changed.notify_all();
    }
    template <typename P> bool waitFor(P p, double seconds = 30)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::duration<double>(seconds), p);
    }
};

struct Session {
    MVMediaCapture *session = MVMediaCaptureCreate();
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::string> urls;
    // The URL reported for the tag (not for a file it replaced).
    std::string urlFor(uint32_t tag)
    {
        std::string suffix = "/media_" + std::to_string(tag) + ".m3u8", found;
        std::unique_lock<std::mutex> l(lock);
        ready.wait_for(l, std::chrono::seconds(120), [&] {
            for (auto &u : urls)
                if (u.size() > suffix.size() &&
                    u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0)
                    found = u;
            return !found.empty();
        });
        return found;
    }
    static void onReady(MVMediaCapture *, TWString *url, MVHLSFileType, TWString *, void *context)
    {
        auto *self = static_cast<Session *>(context);
        std::lock_guard<std::mutex> l(self->lock);
        self->urls.push_back(url ? TWStringCString(url) : "");
        self->ready.notify_all();
    }
    ~Session() { MVMediaCaptureDestroy(session); }
};

class CastMediaTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!g_inPrivateNetwork) return;
        media = new TempDir();
        std::string cmd =
            "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 "
            "-t 4 -c:v libx264 -g 60 -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -c:a aac " +
            media->file("clip.mp4");
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        hosted = new Session();
        MVMediaCaptureSetCallbacks(hosted->session, nullptr, Session::onReady, nullptr, hosted);
        TWString *path = TWStringWithFormat("%s", media->file("clip.mp4").c_str());
        MVMediaCaptureStart(hosted->session);
        MVMediaCaptureSetSourceFile(hosted->session, path);
        TWObjectRelease(path);
        hostedUrl = hosted->urlFor(MVMediaCaptureGetCurrentTag(hosted->session));
    }
    static void TearDownTestSuite()
    {
        delete hosted;
        delete media;
        hosted = nullptr;
        media = nullptr;
    }
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        ASSERT_TRUE(Installed("node", "nodejs"));
        ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
        ASSERT_FALSE(hostedUrl.empty()) << "the media session reported no URL";
        ASSERT_TRUE(makeCertificate(dir));
        receiver = std::make_unique<ScriptedCastReceiver>(g_npmPrefix, "cast_media_receiver.js", dir);
        port = receiver->waitListening();
        ASSERT_NE(port, 0) << "the receiver did not start";
        connection = MVOCastMediaConnectionCreate();
        TWString *address = TWStringWithCString("127.0.0.1", 9);
        MVOCastMediaConnectionSetAddressAndPort(connection, address, port);
        TWObjectRelease(address);
        MVOCastMediaConnectionSetCallbacks(connection, onConnect, onDisconnect, nullptr, onState, onMedia,
                                           nullptr, &calls);
    }
    void TearDown() override
    {
        MVOCastMediaConnectionDestroy(connection);
        receiver.reset();
    }
    static void onConnect(MVOCastMediaConnection *, void *c)
    {
        static_cast<Calls *>(c)->add([&] { static_cast<Calls *>(c)->connects++; });
    }
    static void onDisconnect(MVOCastMediaConnection *, MVMediaConnectionFailType type, void *c)
    {
        static_cast<Calls *>(c)->add([&] { static_cast<Calls *>(c)->disconnects.push_back(type); });
    }
    static void onState(MVOCastMediaConnection *, MVNCMediaState, MVNCMediaState now, void *c)
    {
        static_cast<Calls *>(c)->add([&] { static_cast<Calls *>(c)->states.push_back(now); });
    }
    static void onMedia(MVOCastMediaConnection *, uint8_t playing, double, double position, void *c)
    {
        static_cast<Calls *>(c)->add([&] {
            static_cast<Calls *>(c)->media.push_back({playing != 0, position});
        });
    }
    void command(const std::string &json)
    {
        size_t from = receiver->count();
        receiver->send(json);
        ASSERT_GE(receiver->waitFor([](const Event &e) { return e.at("event") == "ack"; }, from), 0);
    }
    // Index of the first media-namespace message of this type from `from` on.
    int sent(const std::string &ns, const std::string &type, size_t from = 0, double seconds = 30)
    {
        return receiver->waitFor(
            [&](const Event &e) {
                return e.count("ns") && e.at("ns") == ns &&
                       e.at("data").find("\"type\":\"" + type + "\"") != std::string::npos;
            },
            from, seconds);
    }
    std::string data(int index) { return receiver->events()[size_t(index)].at("data"); }
    void status(const std::string &entries)
    {
        receiver->send(R"({"cmd":"send","src":"media-1","dst":"sender-0","ns":")" + std::string(kMedia) +
                       R"(","data":)" +
                       jsonQuote(R"({"type":"MEDIA_STATUS","requestId":0,"status":[)" + entries + "]}") +
                       "}");
    }
    void connectAndPlay()
    {
        MVOCastMediaConnectionStart(connection);
        ASSERT_TRUE(calls.waitFor([&] { return calls.connects == 1; }));
        TWString *url = TWStringWithFormat("%s", hostedUrl.c_str());
        MVOCastMediaConnectionStartMedia(connection, url, 0.0);
        TWObjectRelease(url);
        ASSERT_TRUE(pollUntil([&] { return MVOCastMediaConnectionGetState(connection) == 224; }, 60));
    }
    bool mediaStateBecomes(uint32_t state)
    {
        return pollUntil([&] { return MVOCastMediaConnectionGetMediaState(connection) == state; });
    }

    static TempDir *media;
    static Session *hosted;
    static std::string hostedUrl;
    TempDir dir;
    std::unique_ptr<ScriptedCastReceiver> receiver;
    uint16_t port = 0;
    Calls calls;
    MVOCastMediaConnection *connection = nullptr;
};

TempDir *CastMediaTest::media = nullptr;
Session *CastMediaTest::hosted = nullptr;
std::string CastMediaTest::hostedUrl;

TEST_F(CastMediaTest, LoadsTheLocalAddressWithItsTokenAndFollowsMediaStatus)
{
    connectAndPlay();
    int probe = receiver->waitFor([](const Event &e) { return e.at("event") == "probe"; }, 0, 60);
    ASSERT_GE(probe, 0);
    Event p = receiver->events()[size_t(probe)];
    EXPECT_EQ(p.at("url").find("localhost"), std::string::npos);
    // The host is the channel's local address; the path with its token is kept.
    std::string expected = hostedUrl;
    ASSERT_EQ(expected.find("http://localhost:"), 0u) << expected;
    expected.replace(7, 9, "127.0.0.1");
    EXPECT_EQ(p.at("url"), expected);
    EXPECT_NE(p.at("duration"), "0") << "ffprobe could not read the stream";
    ASSERT_TRUE(mediaStateBecomes(2));
    int load = sent(kMedia, "LOAD");
    TWDictionary *body = decode(data(load));
    TWDictionary *m = TWObjectAsDictionary(TWDictionaryObjectForCKey(body, "media"));
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(m, "streamType")), "BUFFERED");
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(m, "contentType")), "application/x-mpegURL");
    TWObjectRelease(body);

    struct Case {
        const char *entry;
        uint32_t mediaState;
        double position;
    } cases[] = {
        {R"({"mediaSessionId":1,"playerState":"PAUSED","currentTime":1.5})", 3, 1.5},
        {R"({"mediaSessionId":1,"playerState":"BUFFERING","currentTime":2.5})", 2, 2.5},
        {R"({"mediaSessionId":7,"playerState":"PAUSED","currentTime":9})", 2, 2.5}, // another session
        {R"({"mediaSessionId":1,"playerState":"PLAYING","currentTime":3})", 2, 3.0},
        {R"({"mediaSessionId":1,"playerState":"IDLE","idleReason":"FINISHED"})", 4, 3.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        size_t before;
        {
            std::lock_guard<std::mutex> l(calls.lock);
            before = calls.media.size();
        }
        status(c.entry);
        if (std::strstr(c.entry, "\"mediaSessionId\":7")) {
            // Nothing changes: a later status shows the earlier one was ignored.
            command(R"({"cmd":"load"})");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::lock_guard<std::mutex> l(calls.lock);
            EXPECT_EQ(calls.media.size(), before);
        } else {
            ASSERT_TRUE(calls.waitFor([&] { return calls.media.size() > before; }));
        }
        EXPECT_EQ(MVOCastMediaConnectionGetMediaState(connection), c.mediaState);
        if (c.mediaState != 4) {
            EXPECT_DOUBLE_EQ(MVOCastMediaConnectionGetPosition(connection), c.position);
        }
    }
    // PLAY after FINISHED loads the media again from 0.
    size_t from = receiver->count();
    MVOCastMediaConnectionSetRate(connection, 1.0);
    int again = sent(kMedia, "LOAD", from);
    ASSERT_GE(again, 0);
    EXPECT_NE(data(again).find("\"currentTime\":0"), std::string::npos) << data(again);
    EXPECT_LT(sent(kMedia, "PLAY", from, 0.5), 0);
    ASSERT_TRUE(mediaStateBecomes(2));
    // PAUSE and SEEK carry the session id.
    from = receiver->count();
    MVOCastMediaConnectionSetRate(connection, 0.0);
    MVOCastMediaConnectionSeek(connection, 2.0);
    int pause = sent(kMedia, "PAUSE", from);
    int seek = sent(kMedia, "SEEK", from);
    ASSERT_GE(pause, 0);
    ASSERT_GE(seek, 0);
    EXPECT_NE(data(pause).find("\"mediaSessionId\":1"), std::string::npos);
}

TEST_F(CastMediaTest, VolumeLevelsAreHeldWithinZeroAndOne)
{
    connectAndPlay();
    // The stored volume and mute go out again once playing: two GET_STATUS.
    int first = sent(kReceiver, "GET_STATUS");
    ASSERT_GE(first, 0);
    ASSERT_GE(sent(kReceiver, "GET_STATUS", size_t(first) + 1), 0);
    struct Case {
        float decibels;
        double level;
        bool muted;
    } cases[] = {{-15, 0.5, false}, {-30, 0, true}, {-45, 0, true}, {-144, 0, true}, {0, 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.decibels);
        EXPECT_DOUBLE_EQ(MVOCastMediaConnectionLevelForDecibels(c.decibels), c.level);
        size_t from = receiver->count();
        MVOCastMediaConnectionSetVolumeLevel(connection, c.decibels);
        int at = sent(kReceiver, "SET_VOLUME", from);
        ASSERT_GE(at, 0);
        TWDictionary *body = decode(data(at));
        TWDictionary *volume = TWObjectAsDictionary(TWDictionaryObjectForCKey(body, "volume"));
        ASSERT_NE(volume, nullptr);
        EXPECT_DOUBLE_EQ(TWNumberDoubleValue(TWDictionaryObjectForCKey(volume, "level")), c.level);
        EXPECT_EQ(TWNumberBoolValue(TWDictionaryObjectForCKey(volume, "muted")), c.muted);
        TWObjectRelease(body);
        EXPECT_GT(sent(kReceiver, "GET_STATUS", size_t(at)), at);
    }
}

TEST_F(CastMediaTest, StartMediaDuringStopLoadsAfterTheStopIsAnswered)
{
    connectAndPlay();
    size_t from = receiver->count();
    MVOCastMediaConnectionStopPlaying(connection);
    TWString *url = TWStringWithFormat("%s", hostedUrl.c_str());
    MVOCastMediaConnectionStartMedia(connection, url, 0.0);
    TWObjectRelease(url);
    int stop = sent(kMedia, "STOP", from);
    int load = sent(kMedia, "LOAD", from);
    ASSERT_GE(stop, 0);
    ASSERT_GE(load, 0);
    EXPECT_GT(load, stop);
    ASSERT_TRUE(pollUntil([&] { return MVOCastMediaConnectionGetState(connection) == 224; }));
}

TEST_F(CastMediaTest, SubtitleTrackFollowsModeAndLanguage)
{
    const std::string tracks =
        R"([{"trackId":1,"type":"TEXT","trackContentType":"text/vtt","language":"en"},)"
        R"({"trackId":2,"type":"TEXT","trackContentType":"text/vtt","language":"de"}])";
    struct Case {
        int mode;
        const char *language;
        int active; // the track in activeTrackIds, or 0 for no EDIT_TRACKS_INFO
    } cases[] = {{1, "fr", 1}, {2, "fr", 0}, {2, "de", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        command(R"({"cmd":"load","mode":"playing","tracks":)" + tracks + "}");
        MVOCastMediaConnectionSetSubtitleSettings(connection, c.mode, c.language);
        size_t from = receiver->count();
        if (MVOCastMediaConnectionGetState(connection) != 224) {
            connectAndPlay();
        } else {
            TWString *url = TWStringWithFormat("%s", hostedUrl.c_str());
            MVOCastMediaConnectionStartMedia(connection, url, 0.0);
            TWObjectRelease(url);
        }
        ASSERT_TRUE(mediaStateBecomes(2));
        ASSERT_TRUE(pollUntil([&] { return MVOCastMediaConnectionGetDuration(connection) > 0; }));
        int edit = sent(kMedia, "EDIT_TRACKS_INFO", from, c.active ? 30 : 1);
        if (c.active) {
            ASSERT_GE(edit, 0);
            TWDictionary *body = decode(data(edit));
            TWArray *ids = TWObjectAsArray(TWDictionaryObjectForCKey(body, "activeTrackIds"));
            ASSERT_NE(ids, nullptr);
            ASSERT_EQ(TWArrayCount(ids), 1u);
            EXPECT_EQ(TWNumberSInt32Value(TWArrayObjectAtIndex(ids, 0)), c.active);
            TWObjectRelease(body);
        } else {
            EXPECT_LT(edit, 0);
        }
    }
}

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void collect(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<LogLines *>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.push_back(message);
    }
    bool has(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string with(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (const auto &line : lines)
            if (line.find(text) != std::string::npos) out += line + "\n";
        return out;
    }
};

// A channel that never comes up (nothing listening) ends the connection as
// the other failures do: failed, then stopped, and the owner is told once.
TEST_F(CastMediaTest, NothingListeningEndsInOneDidDisconnect)
{
    // A port of this private network that nothing listens on.
    TWString *address = TWStringWithCString("127.0.0.1", 9);
    MVOCastMediaConnectionSetAddressAndPort(connection, address, 9);
    TWObjectRelease(address);
    MVOCastMediaConnectionStart(connection);
    ASSERT_TRUE(calls.waitFor([&] { return !calls.disconnects.empty(); }, 60));
    EXPECT_EQ(MVOCastMediaConnectionGetState(connection), 0u);
    std::lock_guard<std::mutex> l(calls.lock);
    EXPECT_EQ(calls.disconnects.size(), 1u);
    EXPECT_NE(calls.disconnects[0], 0u);
    EXPECT_EQ(calls.connects, 0);
    EXPECT_NE(std::find(calls.states.begin(), calls.states.end(), 192u), calls.states.end());
}

TEST_F(CastMediaTest, FailuresEndInDidDisconnectThree)
{
    // The failed load is logged without the URL's access token (at any level).
    size_t tokenAt = hostedUrl.find('/', std::strlen("http://"));
    ASSERT_NE(tokenAt, std::string::npos);
    std::string token = hostedUrl.substr(tokenAt + 1, hostedUrl.find('/', tokenAt + 1) - tokenAt - 1);
    ASSERT_EQ(token.size(), 32u) << hostedUrl;
    // Kept past the test: switching the callback off does not wait for a
    // line a closing socket thread is writing at that moment.
    static LogLines log;
    {
        std::lock_guard<std::mutex> guard(log.lock);
        log.lines.clear();
    }
    TWLogStart(kTWLogLevelVerbose);
    TWLogEnableCallbackOutput(LogLines::collect, &log);
    struct Quiet {
        ~Quiet() { TWLogEnableCallbackOutput(nullptr, nullptr); }
    } quiet;

    struct Case {
        const char *setup;
        int launches;
    } cases[] = {{R"({"cmd":"load","mode":"fail"})", 1},
                 {R"({"cmd":"launch","mode":"error"})", 3},
                 {R"({"cmd":"launch","mode":"silent"})", 1}}; // never confirmed: the launch limit
    CastChannelSetLaunchTimeout(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        command(c.setup);
        size_t from = receiver->count();
        {
            std::lock_guard<std::mutex> l(calls.lock);
            calls.disconnects.clear();
            calls.connects = 0;
        }
        MVOCastMediaConnectionStart(connection);
        TWString *url = TWStringWithFormat("%s", hostedUrl.c_str());
        MVOCastMediaConnectionStartMedia(connection, url, 0.0);
        TWObjectRelease(url);
        ASSERT_TRUE(calls.waitFor([&] { return !calls.disconnects.empty(); }, 60));
        EXPECT_EQ(calls.disconnects, std::vector<uint32_t>{3});
        EXPECT_EQ(MVOCastMediaConnectionGetState(connection), 0u);
        // The fake's events reach the test through its output pipe, which
        // can lag behind our own disconnect report on a busy machine.
        auto countLaunches = [&] {
            int n = 0;
            std::vector<Event> events = receiver->events();
            for (size_t i = from; i < events.size(); ++i)
                if (events[i].count("ns") && events[i].at("ns") == kReceiver &&
                    events[i].at("data").find("\"LAUNCH\"") != std::string::npos)
                    n++;
            return n;
        };
        casttest::pollUntil([&] { return countLaunches() >= c.launches; });
        EXPECT_EQ(countLaunches(), c.launches);
        EXPECT_FALSE(log.has(token)) << log.with(token);
        EXPECT_FALSE(log.has(token.substr(0, 16)));
        if (std::strstr(c.setup, "\"load\"")) {
            EXPECT_TRUE(log.has("Cast device failed to load media 'http://"));
        }
        command(R"({"cmd":"load","mode":"playing"})");
        command(R"({"cmd":"launch","mode":"status"})");
    }
    CastChannelSetLaunchTimeout(20);
}

} // namespace
