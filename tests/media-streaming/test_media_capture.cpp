// The media session on a real HLS server with FFmpeg, in the private test
// network: tags of single files, start and stop, stale reports, playlist
// mode, each reported URL fetched by curl and ffprobe, and a playlist let go
// of while the server writes into it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "media-streaming/MVMediaCaptureInternal.h"
#include "media-streaming/media-streaming.h"
#include "test-env/private_network.h"
#include "test-env/watchdog.h"
#include "twfoundation/twfoundation.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

std::mutex g_logLock;
std::vector<std::string> g_log;
void CollectLog(TWLogLevel, const char *tag, const char *message, void *)
{
    if (std::string(tag) != "MEDIACAPTURE") return;
    std::lock_guard<std::mutex> l(g_logLock);
    g_log.push_back(message);
}
size_t LoggedCount(const std::string &text)
{
    std::lock_guard<std::mutex> l(g_logLock);
    size_t n = 0;
    for (auto &line : g_log)
        n += line.find(text) != std::string::npos;
    return n;
}
bool Logged(const std::string &text)
{
    return LoggedCount(text) > 0;
}

// Whether this is one of the HLS server's threads ("MV HLS ...").
bool OnServerThread()
{
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::string(name).rfind("MV HLS", 0) == 0;
}

// The session's log is collected; MV_TEST_LOG=1 also shows it and the server's.
const bool g_logging = [] {
    TWLogEnableCallbackOutput(CollectLog, nullptr);
    if (std::getenv("MV_TEST_LOG")) TWLogEnableConsoleOutput();
    TWLogStart(kTWLogLevelVerbose);
    return true;
}();

bool PollUntil(const std::function<bool()> &done, double seconds = 60)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string Shell(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> urls;
    std::vector<int> errors;
    int playlistChanged = 0;
    template <typename P> bool waitFor(P p, double seconds = 120)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::duration<double>(seconds), p);
    }
};

void OnError(MVMediaCapture *, MVMediaCaptureError code, void *c)
{
    auto *r = static_cast<Reports *>(c);
    std::lock_guard<std::mutex> l(r->lock);
    r->errors.push_back(code);
    r->changed.notify_all();
}
void OnReady(MVMediaCapture *, TWString *url, MVHLSFileType, TWString *, void *c)
{
    auto *r = static_cast<Reports *>(c);
    std::lock_guard<std::mutex> l(r->lock);
    r->urls.push_back(url ? TWStringCString(url) : "");
    r->changed.notify_all();
}
void OnPlaylistChanged(MVMediaCapture *, void *c)
{
    auto *r = static_cast<Reports *>(c);
    std::lock_guard<std::mutex> l(r->lock);
    r->playlistChanged++;
    r->changed.notify_all();
}

class MediaCaptureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!g_inPrivateNetwork) return;
        char pattern[] = "/tmp/mv-capture-XXXXXX";
        folder = mkdtemp(pattern);
        for (const char *name : {"a.mp4", "b.mp4"}) {
            std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i "
                              "sine=frequency=440 -t 3 -c:v libx264 -g 60 -keyint_min 60 -sc_threshold 0 "
                              "-pix_fmt yuv420p -c:a aac " +
                              folder + "/" + name;
            ASSERT_EQ(std::system(cmd.c_str()), 0);
        }
    }
    static void TearDownTestSuite()
    {
        if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    }
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        session = MVMediaCaptureCreate();
        MVMediaCaptureSetCallbacks(session, OnError, OnReady, OnPlaylistChanged, &reports);
    }
    void TearDown() override { MVMediaCaptureDestroy(session); }
    TWString *Path(const char *name) { return TWStringWithFormat("%s/%s", folder.c_str(), name); }
    size_t Urls()
    {
        std::lock_guard<std::mutex> l(reports.lock);
        return reports.urls.size();
    }
    // The URL reported for the session's current tag (an earlier file may
    // still report while it is replaced).
    std::string WaitUrl()
    {
        std::string suffix = "/media_" + std::to_string(MVMediaCaptureGetCurrentTag(session)) + ".m3u8";
        std::string found;
        EXPECT_TRUE(reports.waitFor([&] {
            for (auto &url : reports.urls)
                if (url.size() > suffix.size() &&
                    url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0)
                    found = url;
            return !found.empty();
        })) << suffix;
        return found;
    }
    // The URL's playlist and its stream, read by independent clients.
    void Fetch(const std::string &url)
    {
        int status = -1;
        std::string body = Shell("curl -sf '" + url + "'", &status);
        EXPECT_EQ(status, 0) << url;
        EXPECT_EQ(body.rfind("#EXTM3U", 0), 0u) << body;
        std::string duration =
            Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "'", &status);
        EXPECT_EQ(status, 0) << url;
        EXPECT_GT(std::atof(duration.c_str()), 2.0) << duration;
    }

    static std::string folder;
    MVMediaCapture *session = nullptr;
    Reports reports;
};

std::string MediaCaptureTest::folder;

TEST_F(MediaCaptureTest, SameFileTwiceGetsTwoTagsAndTheFirstIsRemoved)
{
    TWString *a = Path("a.mp4");
    MVMediaCaptureStart(session);
    MVMediaCaptureSetSourceFile(session, a);
    uint32_t first = MVMediaCaptureGetCurrentTag(session);
    std::string url1 = WaitUrl();
    Fetch(url1);
    // The log names the URL without its access token.
    size_t tokenStart = url1.find('/', url1.find("://") + 3) + 1;
    std::string token = url1.substr(tokenStart, url1.find('/', tokenStart) - tokenStart);
    ASSERT_EQ(token.size(), 32u) << url1;
    EXPECT_TRUE(PollUntil([] { return Logged("/<redacted>/media_"); }));
    EXPECT_FALSE(Logged(token));
    MVMediaCaptureSetSourceFile(session, a);
    uint32_t second = MVMediaCaptureGetCurrentTag(session);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(MVHLSServerGetStatusForFile(MVMediaCaptureGetServer(session), first), 0);
    std::string url2 = WaitUrl();
    EXPECT_NE(url1, url2);
    Fetch(url2);
    // The first file's URL is no longer served.
    int status = 0;
    Shell("curl -sf -o /dev/null '" + url1 + "'", &status);
    EXPECT_NE(status, 0);
    TWObjectRelease(a);
}

TEST_F(MediaCaptureTest, StartStopStartHostsThePreviousPathUnderANewTag)
{
    TWString *a = Path("a.mp4");
    MVMediaCaptureSetSourceFile(session, a);
    TWObjectRelease(a);
    // Given while stopped, the file waits for the start to host it: hosted
    // before too, it would be initialized twice (the start restarts the
    // server, which drops what it hosted).
    EXPECT_EQ(MVMediaCaptureGetCurrentTag(session), 0u);
    MVMediaCaptureStart(session);
    WaitUrl();
    uint32_t first = MVMediaCaptureGetCurrentTag(session);
    MVMediaCaptureStop(session);
    EXPECT_EQ(MVMediaCaptureGetMediaURL(session), nullptr);
    EXPECT_FALSE(MVMediaCaptureIsRunning(session));
    MVMediaCaptureStart(session);
    EXPECT_NE(MVMediaCaptureGetCurrentTag(session), first);
    Fetch(WaitUrl());
    EXPECT_NE(MVMediaCaptureGetMediaURL(session), nullptr);
}

TEST_F(MediaCaptureTest, StaleMediaReadyDropsItsTag)
{
    // A file is hosted under a tag that is no longer current: its report
    // removes it instead of replacing the current file.
    TWString *a = Path("a.mp4");
    TWString *b = Path("b.mp4");
    MVMediaCaptureStart(session);
    MVMediaCaptureSetSourceFile(session, a);
    std::string url = WaitUrl();
    MVHLSServer *server = MVMediaCaptureGetServer(session);
    const uint32_t stale = 4242;
    ASSERT_TRUE(MVHLSServerAddMediaFile(server, b, stale, kMVHLSFileTypeMedia, -1));
    // Once b is initialized its report must take it off the server: its URL
    // (the same token, its own tag) ends up unserved.
    ASSERT_TRUE(PollUntil([&] { return Logged("Media FIle status changed: 4 - " + folder + "/b.mp4"); }));
    std::string staleUrl = url.substr(0, url.rfind('/')) + "/media_4242.m3u8";
    EXPECT_TRUE(PollUntil(
        [&] { return Shell("curl -s -o /dev/null -w '%{http_code}' '" + staleUrl + "'") == "404"; }));
    {
        std::lock_guard<std::mutex> l(reports.lock);
        EXPECT_EQ(reports.urls.size(), 1u);
    }
    EXPECT_STREQ(TWStringCString(MVMediaCaptureGetMediaURL(session)), url.c_str());
    TWObjectRelease(a);
    TWObjectRelease(b);
}

TEST_F(MediaCaptureTest, PlaylistModeHostsTheActiveEntryAndRecordsWhatTheServerLearns)
{
    MVMediaPlaylist *playlist = MVMediaPlaylistCreate(nullptr);
    TWString *a = Path("a.mp4");
    TWString *b = Path("b.mp4");
    MVMediaPlaylistAddFile(playlist, a);
    MVMediaPlaylistAddFile(playlist, b);
    MVMediaCaptureSetMediaPlaylist(session, playlist);
    EXPECT_TRUE(MVMediaCaptureIsRunning(session));
    Fetch(WaitUrl());
    EXPECT_EQ(MVMediaCaptureGetCurrentTag(session), 1u);
    TWDictionary *entry = MVMediaPlaylistGetFileInfoForPath(playlist, a);
    ASSERT_TRUE(
        reports.waitFor([&] { return TWDictionaryObjectForCKey(entry, kMVMediaFileNumberOfSegments); }));
    EXPECT_GT(TWNumberDoubleValue(TWDictionaryObjectForCKey(entry, kMVMediaFileDuration)), 2.0);
    EXPECT_EQ(MVMediaPLaylistGetCurrentLoadStatus(playlist), kMVMediaLoadStatusLoaded);
    // Attaching it again changes nothing.
    MVMediaCaptureSetMediaPlaylist(session, playlist);
    // The video was played: the playlist moves on and the session hosts the next.
    MVMediaPlaylistSetCurrentMediaFileDisplayed(playlist);
    Fetch(WaitUrl());
    EXPECT_EQ(MVMediaCaptureGetCurrentTag(session), 2u);
    EXPECT_STREQ(TWStringCString(MVMediaCaptureGetMediaFilePath(session)), TWStringCString(b));
    // Switching to a single file, then clearing the playlist, keeps the single file.
    MVMediaCaptureSetSourceFile(session, a);
    std::string single = WaitUrl();
    MVMediaPlaylistRemoveAllFiles(playlist);
    Fetch(single);
    // A playlist without a current file reports error 2.
    MVMediaCaptureSetMediaPlaylist(session, playlist);
    ASSERT_TRUE(reports.waitFor([&] { return !reports.errors.empty(); }));
    EXPECT_EQ(reports.errors.back(), kMVMediaCaptureErrorNoCurrentFile);
    MVMediaCaptureDestroy(session);
    session = nullptr;
    MVMediaPlaylistDestroy(playlist);
    TWObjectRelease(a);
    TWObjectRelease(b);
}

// Playing the next file hosts the playlist's next entry; without a playlist
// it does nothing.
TEST_F(MediaCaptureTest, PlayNextHostsThePlaylistsNextFile)
{
    TWString *a = Path("a.mp4");
    TWString *b = Path("b.mp4");
    MVMediaCaptureSetSourceFile(session, a);
    MVMediaCaptureStart(session);
    WaitUrl();
    uint32_t single = MVMediaCaptureGetCurrentTag(session);
    MVMediaCapturePlayNext(session);
    EXPECT_EQ(MVMediaCaptureGetCurrentTag(session), single);

    MVMediaPlaylist *playlist = MVMediaPlaylistCreate(nullptr);
    MVMediaPlaylistAddFile(playlist, a);
    MVMediaPlaylistAddFile(playlist, b);
    MVMediaCaptureSetMediaPlaylist(session, playlist);
    WaitUrl();
    EXPECT_STREQ(TWStringCString(MVMediaCaptureGetMediaFilePath(session)), TWStringCString(a));
    uint32_t first = MVMediaCaptureGetCurrentTag(session);
    MVMediaCapturePlayNext(session);
    EXPECT_NE(MVMediaCaptureGetCurrentTag(session), first);
    EXPECT_STREQ(TWStringCString(MVMediaCaptureGetMediaFilePath(session)), TWStringCString(b));
    Fetch(WaitUrl());
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(playlist), 1);
    MVMediaCaptureDestroy(session);
    session = nullptr;
    MVMediaPlaylistDestroy(playlist);
    TWObjectRelease(a);
    TWObjectRelease(b);
}

// The playlist's owner lets go of it (detaches it from the session, then
// frees it) while the server's initialization thread writes what it learns
// about the file into it: the detach returns only once that write has ended.
// The owner comes at the worst moment, from the session's hook right after the
// server's thread has taken the playlist; there the owner's detach and free
// run on a thread of their own, waited for until the playlist is freed or the
// detach says it waits for the server's thread. Before, the detach went
// through and the server's thread wrote into the freed playlist
// (ThreadSanitizer reports it; under AddressSanitizer the freed lock holds the
// server's thread, so ending the session hangs until the watchdog ends the
// program).
TEST_F(MediaCaptureTest, PlaylistLetGoOfWhileTheServerWritesIntoItIsFreedOnceTheWriteHasEnded)
{
    Watchdog watchdog(std::chrono::seconds(240));
    const char *waits = "Letting go of the playlist once the server's handlers are done with it";
    struct Race {
        Race(MVMediaCapture *s, const char *w) : session(s), waits(w), waitedBefore(LoggedCount(w)) {}
        MVMediaCapture *session;
        MVMediaPlaylist *playlist = MVMediaPlaylistCreate(nullptr);
        const char *waits;
        size_t waitedBefore;
        std::mutex lock;
        std::condition_variable changed;
        bool armed = true, reached = false, freed = false, hookDone = false;
        std::thread owner;
    } race(session, waits);
    TWString *a = Path("a.mp4");
    MVMediaPlaylistAddFile(race.playlist, a);
    TWObjectRelease(a);
    _MVMediaCaptureSetReadHook(
        session,
        [](const char *read, void *context) {
            auto *r = static_cast<Race *>(context);
            if (std::string(read) != "playlist" || !OnServerThread()) return;
            {
                std::lock_guard<std::mutex> l(r->lock);
                if (!r->armed) return;
                r->armed = false;
                r->reached = true;
            }
            r->owner = std::thread([r] {
                MVMediaCaptureDetachMediaPlaylist(r->session, r->playlist);
                MVMediaPlaylistDestroy(r->playlist);
                std::lock_guard<std::mutex> l(r->lock);
                r->freed = true;
                r->changed.notify_all();
            });
            EXPECT_TRUE(PollUntil([r] {
                std::lock_guard<std::mutex> l(r->lock);
                return r->freed || LoggedCount(r->waits) > r->waitedBefore;
            })) << "the detach neither ended nor said that it waits";
            std::lock_guard<std::mutex> l(r->lock);
            r->hookDone = true;
            r->changed.notify_all();
        },
        &race);
    MVMediaCaptureSetMediaPlaylist(session, race.playlist);
    {
        std::unique_lock<std::mutex> l(race.lock);
        EXPECT_TRUE(race.changed.wait_for(l, std::chrono::seconds(120), [&] {
            return race.freed && race.hookDone;
        })) << (race.reached ? "the detach did not end" : "the server's thread did not take the playlist");
    }
    _MVMediaCaptureSetReadHook(session, nullptr, nullptr);
    if (race.owner.joinable()) race.owner.join();
    EXPECT_EQ(MVMediaCaptureGetMediaPlaylist(session), nullptr);
    MVMediaCaptureDestroy(session); // within the watchdog's time
    session = nullptr;
}

TEST(MediaCaptureDefaults, WithoutAServer)
{
    EXPECT_STREQ(MVMediaCaptureGetSubtitleLanguage(nullptr), "en");
    EXPECT_EQ(MVMediaCaptureGet4KMode(nullptr), 1);
    EXPECT_EQ(MVMediaCaptureGetSubtitleMode(nullptr), 0);
    EXPECT_TRUE(MVMediaCaptureIsOK());
}

} // namespace
