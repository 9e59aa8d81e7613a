// The HLS server against real clients (curl, ffprobe, python3-m3u8) inside
// the private network. Probing and transcoding are stood in for by handlers
// that fill a described segment table and serve MPEG-TS segments that ffmpeg
// makes when the program starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media-streaming/media-streaming.h"
#include "test-env/private_network.h"
#include "twfoundation/twfoundation.h"

using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

// MV_TEST_LOG=1 shows the server's log.
const bool g_logging = [] {
    if (!std::getenv("MV_TEST_LOG")) return false;
    TWLogEnableConsoleOutput();
    TWLogStart(kTWLogLevelVerbose);
    return true;
}();

std::string Shell(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WaitFor(const std::function<bool()> &condition, double seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Waits until value() reaches target while it still moves: false only once it
// has stood still for `stall` seconds short of the target. For work whose pace
// depends on the machine's load (sanitizers, two busy cores), progress is
// judged, not the total time.
bool WaitForProgress(const std::function<int64_t()> &value, int64_t target, double stall = 60)
{
    int64_t last = value();
    auto moved = std::chrono::steady_clock::now();
    while (last < target) {
        std::this_thread::sleep_for(5ms);
        int64_t now = value();
        if (now != last) {
            last = now;
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved > std::chrono::duration<double>(stall)) {
            return false;
        }
    }
    return true;
}

// Three 2-second MPEG-TS segments of a 320x240 H.264 picture with AAC sound.
struct CannedSegments {
    std::string dir;
    std::vector<std::string> segments;
    CannedSegments()
    {
        char name[] = "/tmp/mv-hls-XXXXXX";
        if (!mkdtemp(name)) return;
        dir = name;
        Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 "
              "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -c:v libx264 -pix_fmt yuv420p -g 60 "
              "-keyint_min 60 -sc_threshold 0 -c:a aac -b:a 64k -f hls -hls_time 2 -hls_list_size 0 "
              "-hls_segment_filename " +
              dir + "/seg%d.ts " + dir + "/source.m3u8");
        for (int i = 0; i < 3; i++)
            segments.push_back(ReadFile(dir + "/seg" + std::to_string(i) + ".ts"));
    }
    ~CannedSegments()
    {
        if (!dir.empty()) Shell("rm -rf " + dir);
    }
};

const CannedSegments &Canned()
{
    static CannedSegments canned;
    return canned;
}

struct Track {
    std::string language, name;
    int stream; // -2: a separate subtitle file with its texts ready
};

// What the stand-in prober finds in a file.
struct Spec {
    bool video = true;
    int width = 1280, height = 720, scaledWidth = 0, scaledHeight = 0;
    bool ac3 = false;
    std::vector<double> durations{2.0, 2.0, 2.0};
    std::vector<Track> subtitles;
    bool failInit = false;
    bool gate = false; // initialization waits for Harness::ReleaseInit (or a cancel)
    bool hold = false; // initialization waits for Harness::ReleaseInit, even when cancelled
};

enum class Produce { kCanned, kBig, kFailMidway };

// A running server on an ephemeral port with stand-in handlers.
struct Harness {
    MVHLSServer *server = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, Spec> specs;
    std::map<uint32_t, std::string> urls;
    std::vector<std::string> events;
    bool initReleased = false;

    std::atomic<Produce> produce{Produce::kCanned};
    size_t bigSize = size_t(64) << 20;
    std::atomic<int> waitListeners{0}; // a transcode waits for this many listeners first
    std::atomic<bool> waitForNoListener{false};
    std::atomic<int> transcodes{0}, initializations{0}, transcodesEnded{0};
    std::atomic<bool> sawNoListener{false};
    std::atomic<int64_t> produced{0};

    Harness()
    {
        server =
            MVHLSServerCreate(0, OnReady, OnInfo, OnStatus, OnInitialPreview, OnPreviewList, OnPercent, this);
        MVHLSMediaHandlers handlers{};
        handlers.initialize = Initialize;
        handlers.transcodeSegment = Transcode;
        handlers.photoData = Photo;
        MVHLSServerSetMediaHandlers(server, &handlers, this);
        MVHLSServerStart(server);
    }
    ~Harness()
    {
        ReleaseInit();
        MVHLSServerDestroy(server);
    }

    void Event(const std::string &e)
    {
        std::lock_guard<std::mutex> l(lock);
        events.push_back(e);
        changed.notify_all();
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
    void ReleaseInit()
    {
        std::lock_guard<std::mutex> l(lock);
        initReleased = true;
        changed.notify_all();
    }

    // Adds the file and waits for its URL (with 127.0.0.1 for localhost).
    std::string Add(uint32_t tag, Spec spec, MVHLSFileType type = kMVHLSFileTypeMedia,
                    const char *path = "/media/movie.mkv", bool wait = true)
    {
        {
            std::lock_guard<std::mutex> l(lock);
            specs[tag] = spec;
        }
        TWString *p = TWStringWithCString(path, 0);
        MVHLSServerAddMediaFile(server, p, tag, type, -1);
        TWStringRelease(p);
        if (!wait) return "";
        std::unique_lock<std::mutex> l(lock);
        changed.wait_for(l, 20s, [&] { return urls.count(tag) > 0; });
        return urls.count(tag) ? urls[tag] : "";
    }
    // "http://127.0.0.1:<port>/<token>/"
    std::string Base()
    {
        std::lock_guard<std::mutex> l(lock);
        if (urls.empty()) return "";
        std::string url = urls.begin()->second;
        return url.substr(0, url.rfind('/') + 1);
    }

    static int OnReady(MVHLSServer *, uint32_t tag, TWString *url, MVHLSFileType, TWString *mime,
                       void *context)
    {
        auto *self = static_cast<Harness *>(context);
        std::string u = url ? TWStringCString(url) : "";
        size_t host = u.find("localhost");
        if (host != std::string::npos) u.replace(host, 9, "127.0.0.1");
        {
            std::lock_guard<std::mutex> l(self->lock);
            self->urls[tag] = u;
        }
        self->Event("ready " + std::to_string(tag) + " " + TWStringCString(mime));
        return 0;
    }
    static void OnInfo(MVHLSServer *, uint32_t tag, TWString *, MVHLSFileType, TWString *, double duration,
                       int segments, void *context)
    {
        char text[96];
        std::snprintf(text, sizeof(text), "info %u %.1f %i", tag, duration, segments);
        static_cast<Harness *>(context)->Event(text);
    }
    static void OnStatus(MVHLSServer *, uint32_t tag, TWString *, MVHLSMediaStatus status, void *context)
    {
        static_cast<Harness *>(context)->Event("status " + std::to_string(tag) + " " +
                                               std::to_string(status));
    }
    static void OnInitialPreview(MVHLSServer *, uint32_t tag, TWString *, MVMediaPreview *preview,
                                 void *context)
    {
        static_cast<Harness *>(context)->Event("preview " + std::to_string(tag) +
                                               (preview ? " some" : " none"));
    }
    static void OnPreviewList(MVHLSServer *, uint32_t tag, TWString *, void *context)
    {
        static_cast<Harness *>(context)->Event("list " + std::to_string(tag));
    }
    static void OnPercent(MVHLSServer *, uint32_t tag, TWString *, float fraction, void *context)
    {
        static_cast<Harness *>(context)->Event("percent " + std::to_string(tag) + " " +
                                               std::to_string(int(fraction * 100)));
    }

    static TWString *String(const std::string &s) { return TWStringWithCString(s.c_str(), 0); }

    static int Initialize(MVHLSServer *server, MVHLSMediaFile *file, void *context)
    {
        auto *self = static_cast<Harness *>(context);
        self->initializations++;
        Spec spec;
        {
            std::unique_lock<std::mutex> l(self->lock);
            spec = self->specs[file->tag];
            while ((spec.gate || spec.hold) && !self->initReleased && (spec.hold || !file->cancel) &&
                   MVHLSServerIsRunning(server))
                self->changed.wait_for(l, 10ms);
        }
        if (spec.failInit || file->cancel) return -1;
        if (file->fileType == kMVHLSFileTypePhoto) return 0;
        file->videoStreamIndex = spec.video ? 0 : -1;
        file->audioStreamIndex = 1;
        file->ac3StreamIndex = spec.ac3 ? 2 : -1;
        file->pictureWidth = file->sourceWidth = spec.width;
        file->pictureHeight = file->sourceHeight = spec.height;
        file->scaledWidth = spec.scaledWidth;
        file->scaledHeight = spec.scaledHeight;
        file->audioTracks = TWArrayWithCapacity(2);
        for (int stream : {1, 2}) {
            if (stream == 2 && !spec.ac3) continue;
            TWDictionary *track = TWDictionaryWithCapacity(2);
            TWNumber *index = TWNumberWithSInt32Value(stream);
            TWDictionarySetObjectForKey(track, index, TWSTR("stream_idx"));
            TWObjectRelease(index);
            TWArrayAddObject(file->audioTracks, track);
            TWObjectRelease(track);
        }
        for (size_t i = 0; i < spec.subtitles.size() && i < kMVHLSMaxSubtitleTracks; i++) {
            file->subtitleLanguage[i] = String(spec.subtitles[i].language);
            file->subtitleName[i] = String(spec.subtitles[i].name);
            file->subtitleStreamIndex[i] = spec.subtitles[i].stream;
            file->subtitleSupported[i] = true;
            file->subtitleTrackCount = int(i + 1);
            file->hasSubtitles = true;
        }
        MVHLSMediaFileSetStatus(file, kMVHLSMediaStatusProbed);
        double start = 0;
        for (double d : spec.durations) {
            MVHLSMediaFileAddSegment(file, start, d, 0, 0, -1);
            start += d;
        }
        file->duration = start;
        std::lock_guard<std::mutex> l(file->segmentMutex);
        int n = 0;
        for (MVHLSMediaSegment *s = file->segments; s; s = s->next, n++) {
            for (int i = 0; i < file->subtitleTrackCount; i++) {
                if (file->subtitleStreamIndex[i] != -2) continue;
                std::string text =
                    "WEBVTT\n\nfile track " + std::to_string(i) + " segment " + std::to_string(n);
                s->subtitleText[i] = strdup(text.c_str());
                s->subtitleTextSize[i] = int(text.size());
            }
        }
        return 0;
    }

    static int Listeners(MVHLSTranscodeJob *job)
    {
        std::lock_guard<std::mutex> l(job->mutex);
        return int(TWListCount(job->listeners));
    }

    static bool Transcode(MVHLSServer *server, MVHLSTranscodeJob *job, MVHLSMediaSegment *segment,
                          void *context)
    {
        auto *self = static_cast<Harness *>(context);
        self->transcodes++;
        struct Ended {
            Harness *h;
            ~Ended() { h->transcodesEnded++; }
        } ended{self};
        if (self->waitListeners)
            WaitFor([&] { return Listeners(job) >= self->waitListeners || !MVHLSServerIsRunning(server); });
        if (self->waitForNoListener) {
            WaitFor([&] { return Listeners(job) > 0; });
            self->sawNoListener = WaitFor([&] { return Listeners(job) == 0; });
            return false;
        }
        std::string bytes;
        if (self->produce == Produce::kBig) {
            bytes.resize(self->bigSize);
            for (size_t i = 0; i < bytes.size(); i++)
                bytes[i] = char((i * 7 + i / 65536) & 0xff);
        } else {
            bytes = Canned().segments[size_t(job->segment) % Canned().segments.size()];
        }
        size_t end = self->produce == Produce::kFailMidway ? bytes.size() / 2 : bytes.size();
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        // The big output goes in 1-MiB pieces: the send buffer grows with each
        // piece, and under AddressSanitizer every growth copies it whole.
        const size_t piece = self->produce == Produce::kBig ? size_t(1) << 20 : 65536;
        for (size_t at = 0; at < end;) {
            at = std::min(end, at + piece);
            if (MVHLSTranscodeJobDeliver(job, data, int(at), 1024) == 0) return false;
            self->produced = int64_t(at);
            if (!MVHLSServerIsRunning(server)) return false;
        }
        if (self->produce == Produce::kFailMidway) return false;
        MVHLSMediaFile *file = job->file;
        {
            std::lock_guard<std::mutex> l(file->segmentMutex);
            for (int i = 0; i < file->subtitleTrackCount; i++) {
                if (file->subtitleStreamIndex[i] < 0) continue;
                std::string text = "WEBVTT\n\nembedded track " + std::to_string(i) + " segment " +
                                   std::to_string(job->segment);
                std::free(segment->subtitleText[i]);
                segment->subtitleText[i] = strdup(text.c_str());
                segment->subtitleTextSize[i] = int(text.size());
            }
        }
        auto *copy = static_cast<uint8_t *>(std::malloc(bytes.size()));
        std::memcpy(copy, bytes.data(), bytes.size());
        MVHLSMediaFileStoreSegmentBuffer(file, segment, copy, int(bytes.size()));
        return true;
    }

    static TWData *Photo(MVHLSServer *, MVHLSMediaFile *, int *width, int *height, void *)
    {
        std::string jpeg = ReadFile(std::string(MV_FIXTURES_DIR) + "/images/blue-2x4.jpg");
        *width = 2;
        *height = 4;
        return TWDataWithBytes(jpeg.data(), uint32_t(jpeg.size()));
    }
};

// curl's status code for a URL ("000" when nothing came back).
std::string Status(const std::string &url, const std::string &options = "")
{
    return Shell("curl -s --path-as-is --max-time 20 -o /dev/null -w '%{http_code}' " + options + " '" + url +
                 "'");
}

std::string Get(const std::string &url, const std::string &options = "")
{
    return Shell("curl -s --path-as-is --max-time 20 " + options + " '" + url + "'");
}

// A plain TCP client for what curl hides: the bytes on the wire and the
// server's close.
struct RawClient {
    int fd = -1;
    explicit RawClient(uint16_t port, const char *from = nullptr)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
                close(fd);
                fd = -1;
                return;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawClient() { Close(); }
    void Close()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool Send(const std::string &text)
    {
        return fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    }
    // Reads until the end of a response head: its status line, or "" when
    // the server closed or nothing came for `quiet` seconds.
    std::string ReadStatusLine(double quiet = 20)
    {
        std::string got;
        char buffer[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(quiet * 1000)) <= 0) return "";
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) return "";
            got.append(buffer, size_t(n));
        }
        return got.substr(0, got.find("\r\n"));
    }
    // Reads until the server closes (true) or nothing came for `quiet` seconds.
    bool ReadToEnd(std::string *out, double quiet = 20)
    {
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(quiet * 1000)) <= 0) return false;
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n == 0) return true;
            if (n < 0) return false;
            out->append(buffer, size_t(n));
        }
    }
};

// Splits an HTTP answer into head and body, decoding a chunked body; `framed`
// is false when the chunk framing is broken or the last chunk is missing.
void SplitAnswer(const std::string &answer, std::string *head, std::string *body, bool *framed)
{
    size_t end = answer.find("\r\n\r\n");
    *head = answer.substr(0, end);
    *framed = false;
    body->clear();
    if (end == std::string::npos) return;
    size_t at = end + 4;
    for (;;) {
        size_t line = answer.find("\r\n", at);
        if (line == std::string::npos) return;
        size_t size = std::stoul(answer.substr(at, line - at), nullptr, 16);
        at = line + 2;
        if (size == 0) {
            *framed = answer.compare(at, std::string::npos, "\r\n") == 0;
            return;
        }
        if (at + size + 2 > answer.size()) return;
        body->append(answer, at, size);
        at += size + 2;
    }
}

uint16_t PortOf(const std::string &base)
{
    size_t colon = base.find(':', 7);
    return uint16_t(std::stoi(base.substr(colon + 1)));
}

class HLSServer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network (root)";
        ASSERT_EQ(Canned().segments.size(), 3u);
        ASSERT_GT(Canned().segments[0].size(), 1000u);
    }
};

TEST_F(HLSServer, GrammarAndItsNotFoundAnswers)
{
    Harness h;
    MVHLSServerSetSubtitleMode(h.server, 1);
    Spec spec;
    spec.subtitles = {{"en", "English", -2}};
    std::string url = h.Add(7, spec);
    ASSERT_FALSE(url.empty());
    std::string base = h.Base();
    std::string root = "http://127.0.0.1:" + std::to_string(PortOf(base));
    std::string otherToken = root + "/" + std::string(32, '0') + "/";
    struct Case {
        std::string url, status;
    } cases[] = {
        {base + "media_7.m3u8", "200"},
        {root + "/media_7.m3u8", "404"},      // no token
        {otherToken + "media_7.m3u8", "404"}, // another token
        {base + "abc", "404"},                // three characters
        {base + "media_7_segment_1.mp4", "404"},
        {base + "media_8.m3u8", "404"}, // not the current file
        {base + "media_7_subtitle_0.m3u8", "200"},
        {base + "media_7_subtitle_1.m3u8", "404"}, // one track only
        {base + "media_7_segment_0_lang_0.vtt", "200"},
        {base + "media_7_segment_0_lang_1.vtt", "404"},
        {base + "media_7_segment_0_lang_16.vtt", "404"},
        {base + "media_7_segment_3_lang_0.vtt", "404"},
        {base + "media_7_segment_3.ts", "404"}, // beyond the table
        {base + "media_7_segment_99999999999.ts", "404"},
        {base + "media_7_segment_-1.ts", "404"},
        {base + "media_7_segment_0.ts", "200"},
        {base + "photo_7.jpg", "404"}, // not a photo
        {base + "../../etc/passwd", "404"},
        {root + "/" + std::string(32, '0') + "/../" + base.substr(root.size() + 1) + "media_7.m3u8", "404"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Status(c.url), c.status) << c.url;
    // A 404 has no body and the connection serves on.
    std::string two = Get(base + "abc" + "' '" + base + "media_7.m3u8", "-i");
    EXPECT_EQ(two.rfind("HTTP/1.1 404 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << two;
}

// Connections are capped per peer address and in all: one beyond either
// cap is answered 503 and closed, and a closed connection frees its place.
TEST_F(HLSServer, ConnectionsAreCappedInAllAndPerPeer)
{
    Harness h;
    ASSERT_FALSE(h.Add(7, Spec{}).empty());
    std::string base = h.Base();
    uint16_t port = PortOf(base);
    std::string request = "GET " + base.substr(base.find('/', 7)) + "media_7.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    // A served connection answers its request and stays open.
    auto served = [&](const char *from) {
        auto client = std::make_unique<RawClient>(port, from);
        std::string status = client->Send(request) ? client->ReadStatusLine() : "";
        held.push_back(std::move(client));
        return status == "HTTP/1.1 200 OK";
    };
    // A refused one is answered at once (nothing is sent to it) and closed.
    auto refused = [&](const char *from) {
        RawClient client(port, from);
        std::string answer;
        return client.ReadToEnd(&answer, 10) &&
               answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0;
    };
    const char *peers[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    static_assert(kMVHLSMaxConnections == 4 * kMVHLSMaxConnectionsPerPeer);
    for (const char *peer : peers) {
        for (int i = 0; i < kMVHLSMaxConnectionsPerPeer; i++)
            ASSERT_TRUE(served(peer)) << peer << " " << i;
        EXPECT_TRUE(refused(peer)) << peer;
    }
    EXPECT_TRUE(refused("127.0.0.5")); // the total is reached
    // A connection that ends frees its place, once the server has seen it go.
    held.front()->Close();
    held.erase(held.begin());
    bool again = false;
    for (int attempt = 0; attempt < 100 && !again; attempt++) {
        auto client = std::make_unique<RawClient>(port, "127.0.0.1");
        again = client->Send(request) && client->ReadStatusLine(10) == "HTTP/1.1 200 OK";
        if (!again) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(again);
}

TEST_F(HLSServer, HeadersChunkingCloseAndRangeIgnored)
{
    Harness h;
    MVHLSServerSetSubtitleMode(h.server, 1);
    Spec spec;
    spec.subtitles = {{"en", "English", -2}};
    ASSERT_FALSE(h.Add(7, spec).empty());
    std::string base = h.Base();

    std::string playlist = Get(base + "media_7.m3u8", "-i");
    EXPECT_NE(playlist.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << playlist;
    EXPECT_NE(playlist.find("Content-Type: application/x-mpegURL\r\n"), std::string::npos);
    std::string vtt = Get(base + "media_7_segment_1_lang_0.vtt", "-i");
    EXPECT_NE(vtt.find("Content-Type: text/vtt\r\n"), std::string::npos) << vtt;
    EXPECT_NE(vtt.find("\r\n\r\nWEBVTT\n\nfile track 0 segment 1"), std::string::npos);

    // On the wire: chunked, the last chunk, then the server closes.
    RawClient client(PortOf(base));
    std::string path = base.substr(base.find('/', 7)) + "media_7_segment_1.ts";
    ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nRange: bytes=100-\r\n\r\n"));
    std::string answer, head, body;
    EXPECT_TRUE(client.ReadToEnd(&answer)) << "the server keeps the connection after the last chunk";
    bool framed;
    SplitAnswer(answer, &head, &body, &framed);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Access-Control-Allow-Origin: *"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: video/MP2T"), std::string::npos);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_TRUE(framed);
    EXPECT_TRUE(body == Canned().segments[1])
        << body.size() << " bytes, the whole segment from byte 0 expected";

    // From the held buffer, byte for byte: the same head, the segment as one
    // chunk, the last chunk.
    RawClient again(PortOf(base));
    ASSERT_TRUE(again.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string held;
    EXPECT_TRUE(again.ReadToEnd(&held));
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", Canned().segments[1].size());
    std::string expected = answer.substr(0, answer.find("\r\n\r\n") + 4) + size + Canned().segments[1] +
                           "\r\n0\r\n\r\n";
    EXPECT_TRUE(held == expected) << held.size() << " bytes, " << expected.size() << " expected";

    // The same through curl --raw.
    std::string raw = Get(base + "media_7_segment_1.ts", "--raw -H 'Range: bytes=10-'");
    ASSERT_GE(raw.size(), 5u);
    EXPECT_EQ(raw.substr(raw.size() - 5), "0\r\n\r\n");
    EXPECT_EQ(h.transcodes.load(), 1);
}

// A held segment of several MiB answers every connection byte for byte the
// same, one connection right after another (each connection's set and
// threads come and go with it), whatever the Range header asks, and a
// receiver that leaves midway changes nothing for the next.
TEST_F(HLSServer, AHeldSegmentAnswersEveryConnectionAlikeAndOutlivesAReceiverLeavingMidway)
{
    Harness h;
    h.produce = Produce::kBig;
    h.bigSize = size_t(6) << 20;
    ASSERT_FALSE(h.Add(7, Spec{}).empty());
    std::string base = h.Base();
    std::string request = "GET " + base.substr(base.find('/', 7)) + "media_7_segment_0.ts HTTP/1.1\r\nHost: x\r\n";
    auto fetch = [&](const std::string &extra) {
        RawClient client(PortOf(base));
        std::string answer;
        if (!client.Send(request + extra + "\r\n") || !client.ReadToEnd(&answer, 60)) return std::string();
        return answer;
    };
    std::string streamed = fetch(""), head, body;
    bool framed;
    SplitAnswer(streamed, &head, &body, &framed);
    ASSERT_TRUE(framed);
    ASSERT_EQ(body.size(), h.bigSize);
    bool same = true;
    for (size_t i = 0; i < body.size() && same; i++)
        same = body[i] == char((i * 7 + i / 65536) & 0xff);
    ASSERT_TRUE(same);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
    std::string expected = head + "\r\n\r\n" + size + body + "\r\n0\r\n\r\n";

    for (const char *extra : {"", "Range: bytes=100-\r\n", "Range: bytes=0-99\r\n", "", "", "", "", ""}) {
        std::string held = fetch(extra);
        EXPECT_TRUE(held == expected) << "\"" << extra << "\": " << held.size() << " bytes, " << expected.size()
                                      << " expected";
    }

    {
        RawClient leaving(PortOf(base));
        ASSERT_TRUE(leaving.Send(request + "\r\n"));
        EXPECT_EQ(leaving.ReadStatusLine(60), "HTTP/1.1 200 OK");
    } // gone with most of the answer unread
    EXPECT_TRUE(fetch("") == expected);
    EXPECT_EQ(h.transcodes.load(), 1);
}

TEST_F(HLSServer, PhotoAnswer)
{
    Harness h;
    std::string url = h.Add(9, Spec{}, kMVHLSFileTypePhoto, "/pictures/c.JPG");
    ASSERT_NE(url.find("/photo_9.JPG"), std::string::npos) << url;
    std::string answer = Get(url, "-i");
    std::string jpeg = ReadFile(std::string(MV_FIXTURES_DIR) + "/images/blue-2x4.jpg");
    EXPECT_NE(answer.find("Content-Type: image/jpeg\r\n"), std::string::npos) << answer.substr(0, 200);
    ASSERT_GE(answer.size(), jpeg.size());
    EXPECT_TRUE(answer.substr(answer.size() - jpeg.size()) == jpeg);
    EXPECT_EQ(Status(h.Base() + "photo_8.JPG"), "404");
}

TEST_F(HLSServer, ConcurrentRequestsShareOneJobAndHeldBuffersMatchTheirVariant)
{
    Harness h;
    h.waitListeners = 2;
    Spec spec;
    spec.ac3 = true;
    ASSERT_FALSE(h.Add(7, spec).empty());
    std::string url = h.Base() + "media_7_segment_0.ts";
    std::string first, second;
    std::thread a([&] { first = Get(url); });
    std::thread b([&] { second = Get(url); });
    a.join();
    b.join();
    EXPECT_TRUE(first == Canned().segments[0]) << first.size();
    EXPECT_TRUE(second == Canned().segments[0]) << second.size();
    EXPECT_EQ(h.transcodes.load(), 1);

    h.waitListeners = 0;
    EXPECT_TRUE(Get(url) == Canned().segments[0]); // from memory
    EXPECT_EQ(h.transcodes.load(), 1);
    MVHLSServerSetAudioTrackIndexForFile(h.server, 5, 7); // no such track: refused
    EXPECT_EQ(MVHLSServerGetAudioTrackIndexForFile(h.server, 7), 1);
    MVHLSServerSetAudioTrackIndexForFile(h.server, 2, 7);
    EXPECT_EQ(MVHLSServerGetAudioTrackIndexForFile(h.server, 7), 2);
    EXPECT_TRUE(Get(url) == Canned().segments[0]); // another audio track: transcoded again
    EXPECT_EQ(h.transcodes.load(), 2);
    MVHLSServerSetTranscodeQuality(h.server, 2);
    EXPECT_TRUE(Get(h.Base() + "ac3media_7_segment_0.ts") == Canned().segments[0]);
    EXPECT_EQ(h.transcodes.load(), 3);
}

TEST_F(HLSServer, ADisconnectRemovesItsListener)
{
    Harness h;
    h.waitForNoListener = true;
    ASSERT_FALSE(h.Add(7, Spec{}).empty());
    std::string base = h.Base();
    {
        RawClient client(PortOf(base));
        ASSERT_TRUE(
            client.Send("GET " + base.substr(base.find('/', 7)) + "media_7_segment_0.ts HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(WaitFor([&] { return h.transcodes.load() == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return h.transcodesEnded.load() == 1; }));
    EXPECT_TRUE(h.sawNoListener.load());
    // The server serves on.
    h.waitForNoListener = false;
    EXPECT_EQ(Status(base + "media_7.m3u8"), "200");
}

TEST_F(HLSServer, FailureAfterTheFirstChunksAbortsTheConnection)
{
    Harness h;
    h.produce = Produce::kFailMidway;
    ASSERT_FALSE(h.Add(7, Spec{}).empty());
    std::string base = h.Base();
    RawClient client(PortOf(base));
    ASSERT_TRUE(
        client.Send("GET " + base.substr(base.find('/', 7)) + "media_7_segment_2.ts HTTP/1.1\r\n\r\n"));
    std::string answer, head, body;
    EXPECT_TRUE(client.ReadToEnd(&answer));
    bool framed;
    SplitAnswer(answer, &head, &body, &framed);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_FALSE(framed) << "a failed segment must not end like a complete one";
    EXPECT_EQ(answer.find("404"), std::string::npos);
    EXPECT_LT(body.size(), Canned().segments[2].size());
}

TEST_F(HLSServer, AFailedTranscodeForWebVTTAnswers404)
{
    Harness h;
    h.produce = Produce::kFailMidway;
    MVHLSServerSetSubtitleMode(h.server, 1);
    Spec spec;
    spec.subtitles = {{"en", "English", 3}}; // inside the media file: made by the transcode
    ASSERT_FALSE(h.Add(7, spec).empty());
    EXPECT_EQ(Status(h.Base() + "media_7_segment_1_lang_0.vtt"), "404");
    EXPECT_EQ(h.transcodes.load(), 1);
    h.produce = Produce::kCanned;
    EXPECT_EQ(Get(h.Base() + "media_7_segment_1_lang_0.vtt"), "WEBVTT\n\nembedded track 0 segment 1");
}

// The send buffer of a receiver that does not read fills up to its limit; the
// transcode then waits instead of losing data, and goes on once it reads.
TEST_F(HLSServer, BackPressureHoldsTheTranscodeUntilTheReceiverReads)
{
    Harness h;
    h.produce = Produce::kBig;
    ASSERT_FALSE(h.Add(7, Spec{}).empty());
    std::string base = h.Base();
    RawClient client(PortOf(base));
    ASSERT_TRUE(
        client.Send("GET " + base.substr(base.find('/', 7)) + "media_7_segment_0.ts HTTP/1.1\r\n\r\n"));
    // Wait until production stalls.
    int64_t last = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            int64_t now = h.produced.load();
            bool still = now > 0 && now == last;
            last = now;
            if (!still) std::this_thread::sleep_for(300ms);
            return still;
        },
        120));
    EXPECT_LT(h.produced.load(), int64_t(h.bigSize)) << "nothing held the transcode back";
    std::string answer, head, body;
    EXPECT_TRUE(client.ReadToEnd(&answer, 60));
    bool framed;
    SplitAnswer(answer, &head, &body, &framed);
    EXPECT_TRUE(framed);
    ASSERT_EQ(body.size(), h.bigSize);
    bool same = true;
    for (size_t i = 0; i < body.size() && same; i++)
        same = body[i] == char((i * 7 + i / 65536) & 0xff);
    EXPECT_TRUE(same);
}

TEST_F(HLSServer, ReceiverLeavingDuringBackPressureEndsTheTranscode)
{
    Harness h;
    h.produce = Produce::kBig;
    ASSERT_FALSE(h.Add(7, Spec{}).empty());
    std::string base = h.Base();
    {
        RawClient client(PortOf(base));
        ASSERT_TRUE(
            client.Send("GET " + base.substr(base.find('/', 7)) + "media_7_segment_0.ts HTTP/1.1\r\n\r\n"));
        // Most of the 40-MiB send buffer is full: the transcode is at, or
        // close to, the point where it waits for room.
        ASSERT_TRUE(WaitForProgress([&] { return h.produced.load(); }, (int64_t(32) << 20) + 1))
            << "production stopped at " << h.produced.load();
    }
    ASSERT_TRUE(WaitFor([&] { return h.transcodesEnded.load() == 1; }, 60));
    EXPECT_LT(h.produced.load(), int64_t(h.bigSize));
    EXPECT_EQ(Status(base + "media_7.m3u8"), "200");
}

TEST_F(HLSServer, FfprobeReadsTheStream)
{
    Harness h;
    std::string url = h.Add(7, Spec{});
    ASSERT_FALSE(url.empty());
    std::string out = Shell("timeout 60 ffprobe -v error -show_entries stream=codec_name,width,height "
                            "-show_entries format=duration -of default=nw=1 '" +
                            url + "'");
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
    size_t at = out.find("duration=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NEAR(std::stod(out.substr(at + 9)), 6.0, 0.5);
}

struct PlaylistCase {
    const char *name;
    Spec spec;
    int fourK = 1, subtitleMode = 0;
    const char *origin = nullptr;
    std::vector<std::string> masterHas, masterLacks;
    std::string media = ""; // a playlist named by the master playlist
    std::vector<std::string> mediaHas = {};
};

Spec With(std::function<void(Spec &)> change)
{
    Spec s;
    change(s);
    return s;
}

TEST_F(HLSServer, PlaylistCasesPassTheChecker)
{
    const Spec fourK = With([](Spec &s) {
        s.width = 3840;
        s.height = 2160;
        s.scaledWidth = 1920;
        s.scaledHeight = 1080;
    });
    const std::vector<Track> twoEnglish{
        {"en", "English", -2}, {"fr", "Français", -2}, {"en", "English SDH", 3}};
    PlaylistCase cases[] = {
        {"plain",
         Spec{},
         1,
         0,
         nullptr,
         {"#EXT-X-TARGETDURATION:20\n", "#EXTINF:2.00,\nmedia_7_segment_0.ts\n", "media_7_segment_2.ts\n",
          "#EXT-X-ENDLIST\n"},
         {"EXT-X-STREAM-INF"}},
        {"ac3",
         With([](Spec &s) { s.ac3 = true; }),
         1,
         0,
         nullptr,
         {"\naacmedia_7.m3u8\n", "RESOLUTION=1280x720,CODECS=\"ac-3,avc1.42e01e\"\nac3media_7.m3u8\n"},
         {"ENDLIST"},
         "ac3media_7.m3u8",
         {"ac3media_7_segment_0.ts\n"}},
        {"ac3 from the Cast origin",
         With([](Spec &s) { s.ac3 = true; }),
         1,
         0,
         "https://www.gstatic.com",
         {"aacmedia_7.m3u8\n"},
         {"ac3media"},
         "aacmedia_7.m3u8",
         {"\nmedia_7_segment_0.ts\n"}},
        {"4K mode 1",
         fourK,
         1,
         0,
         nullptr,
         {"RESOLUTION=3840x2160\naacmedia_7_c.m3u8\n", "RESOLUTION=1920x1080\naacmedia_7_s.m3u8\n"},
         {"ac3"},
         "aacmedia_7_s.m3u8",
         {"media_7_segment_0_s.ts\n"}},
        {"4K mode 1 original size",
         fourK,
         1,
         0,
         nullptr,
         {},
         {},
         "aacmedia_7_c.m3u8",
         {"media_7_segment_1_c.ts\n"}},
        {"4K mode 2 with AC-3",
         With([&](Spec &s) {
             s = fourK;
             s.ac3 = true;
         }),
         2,
         0,
         nullptr,
         {"RESOLUTION=1920x1080,CODECS=\"ac-3,avc1.42e01e\"\nac3media_7.m3u8\n", "\naacmedia_7.m3u8\n"},
         {"_c.m3u8", "_s.m3u8", "3840"},
         "ac3media_7.m3u8",
         {"ac3media_7_segment_0.ts\n"}},
        {"4K mode 2 plain", fourK, 2, 0, nullptr, {"media_7_segment_0.ts\n"}, {"STREAM-INF"}},
        {"audio only",
         With([](Spec &s) {
             s.video = false;
             s.durations = {50, 50, 12.5};
         }),
         1,
         0,
         nullptr,
         {"#EXT-X-TARGETDURATION:60\n", "#EXTINF:12.50,\n"},
         {}},
        {"subtitles off",
         With([&](Spec &s) { s.subtitles = twoEnglish; }),
         1,
         0,
         nullptr,
         {"aacmedia_7.m3u8\n"},
         {"EXT-X-MEDIA", "SUBTITLES="}},
        {"subtitles on, two tracks in the preferred language",
         With([&](Spec &s) { s.subtitles = twoEnglish; }),
         1,
         1,
         nullptr,
         {"NAME=\"English\",DEFAULT=YES,URI=\"media_7_subtitle_0.m3u8\"",
          "NAME=\"English SDH\",DEFAULT=NO,URI=\"media_7_subtitle_2.m3u8\"", "LANGUAGE=\"fr\"",
          "BANDWIDTH=400000,SUBTITLES=\"subs\"\naacmedia_7.m3u8\n"},
         {"AUTOSELECT"},
         "media_7_subtitle_1.m3u8",
         {"media_7_segment_0_lang_1.vtt\n", "#EXT-X-ENDLIST\n"}},
        {"subtitles automatic",
         With([&](Spec &s) { s.subtitles = twoEnglish; }),
         1,
         2,
         nullptr,
         {"DEFAULT=YES,URI", "DEFAULT=NO,AUTOSELECT=YES,URI=\"media_7_subtitle_1.m3u8\""},
         {}},
        {"long segment",
         With([](Spec &s) {
             s.durations = {10, 24.6, 3};
         }),
         1,
         0,
         nullptr,
         {"#EXT-X-TARGETDURATION:25\n", "#EXTINF:24.60,\n"},
         {}},
        {"hostile track name and unknown language",
         With([](Spec &s) {
             s.subtitles = {{"xx", "Evil\"\r\n#EXT-X-ENDLIST\x01", -2}, {"eng", "", -2}};
         }),
         1,
         1,
         nullptr,
         {"NAME=\"Evil#EXT-X-ENDLIST\",DEFAULT=NO", "NAME=\"Track 2\",DEFAULT=YES", "LANGUAGE=\"en\""},
         {"LANGUAGE=\"xx\""}},
    };
    char dir[] = "/tmp/mv-m3u8-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    for (const PlaylistCase &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        MVHLSServerSet4KMode(h.server, c.fourK);
        MVHLSServerSetSubtitleMode(h.server, c.subtitleMode);
        std::string url = h.Add(7, c.spec);
        ASSERT_FALSE(url.empty());
        std::string origin = c.origin ? std::string("-H 'Origin: ") + c.origin + "'" : "";
        std::vector<std::string> files;
        std::string master = Get(url, origin);
        for (const std::string &s : c.masterHas)
            EXPECT_NE(master.find(s), std::string::npos) << s << "\n" << master;
        for (const std::string &s : c.masterLacks)
            EXPECT_EQ(master.find(s), std::string::npos) << s << "\n" << master;
        files.push_back(std::string(dir) + "/master.m3u8");
        std::ofstream(files.back()) << master;
        if (!c.media.empty()) {
            std::string media = Get(h.Base() + c.media, origin);
            for (const std::string &s : c.mediaHas)
                EXPECT_NE(media.find(s), std::string::npos) << s << "\n" << media;
            files.push_back(std::string(dir) + "/media.m3u8");
            std::ofstream(files.back()) << media;
        }
        std::string command = std::string("/usr/bin/python3 ") + MV_SOURCE_DIR + "/tests/media-streaming/check_playlists.py";
        for (const std::string &f : files)
            command += " " + f;
        EXPECT_EQ(Shell(command + " 2>&1"), "ok\n");
        if (c.subtitleMode == 0 && !c.spec.subtitles.empty()) {
            EXPECT_EQ(Status(h.Base() + "media_7_subtitle_0.m3u8"), "404");
        }
    }
    Shell(std::string("rm -rf ") + dir);
}

TEST_F(HLSServer, PlaylistRequestWaitsForInitialization)
{
    Harness h;
    ASSERT_FALSE(h.Add(6, Spec{}).empty()); // for the token
    std::string base = h.Base();
    Spec gated;
    gated.gate = true;
    h.Add(8, gated, kMVHLSFileTypeMedia, "/media/b.mkv", false);
    std::string status;
    std::atomic<bool> answered{false};
    std::thread request([&] {
        status = Status(base + "media_8.m3u8");
        answered = true;
    });
    ASSERT_TRUE(WaitFor([&] { return h.initializations.load() == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(answered.load()) << "answered before the file was ready";
    h.ReleaseInit();
    request.join();
    EXPECT_EQ(status, "200");

    // A file whose initialization fails: 404, and it stops being current.
    Spec failing;
    failing.failInit = true;
    h.Add(9, failing, kMVHLSFileTypeMedia, "/media/c.mkv", false);
    EXPECT_EQ(Status(base + "media_9.m3u8"), "404");
    EXPECT_EQ(MVHLSServerGetStatusForFile(h.server, 9), 0);
    EXPECT_EQ(Status(base + "media_9.m3u8"), "404");
}

TEST_F(HLSServer, StopClosesWaitingConnectionsAndStartListensOnTheSamePort)
{
    Harness h;
    h.waitListeners = 99; // the transcode waits until the server stops
    std::string url = h.Add(7, Spec{});
    ASSERT_FALSE(url.empty());
    std::string base = h.Base();
    uint16_t port = MVHLSServerGetPort(h.server);
    std::string segment;
    std::thread request([&] { segment = Status(base + "media_7_segment_0.ts"); });
    ASSERT_TRUE(WaitFor([&] { return h.transcodes.load() == 1; }));
    EXPECT_TRUE(MVHLSServerStop(h.server));
    request.join();
    EXPECT_EQ(segment, "000") << "a dropped request gets its connection closed, no answer";
    EXPECT_EQ(Status(url), "000");

    ASSERT_TRUE(MVHLSServerStart(h.server));
    EXPECT_EQ(MVHLSServerGetPort(h.server), port);
    EXPECT_EQ(Status(url), "404"); // no current file after the stop
    h.waitListeners = 0;
    h.Add(7, Spec{}, kMVHLSFileTypeMedia, "/media/movie.mkv", false);
    EXPECT_EQ(Status(url), "200");
}

TEST_F(HLSServer, ReAddingTheCurrentFileRepeatsItsCallbacks)
{
    Harness h;
    Spec spec;
    spec.subtitles = {{"sv", "Svenska", -2}, {"de", "Deutsch", -2}};
    ASSERT_FALSE(h.Add(7, spec).empty());
    ASSERT_TRUE(WaitFor([&] { return h.Events().size() >= 5; }));
    auto before = h.Events();
    EXPECT_EQ(before[0], "status 7 2");
    EXPECT_EQ(before[1], "status 7 3");
    EXPECT_EQ(before[2], "status 7 4");
    EXPECT_EQ(before[3], "ready 7 application/x-mpegURL");
    EXPECT_EQ(before[4], "info 7 6.0 3");
    h.Add(7, spec, kMVHLSFileTypeMedia, "/media/movie.mkv", false);
    auto after = h.Events();
    std::vector<std::string> repeated(after.begin() + long(before.size()), after.end());
    EXPECT_EQ(repeated, (std::vector<std::string>{"ready 7 application/x-mpegURL", "info 7 6.0 3",
                                                  "preview 7 none", "status 7 4", "list 7", "percent 7 0"}));
    EXPECT_EQ(h.initializations.load(), 1);

    // Subtitle selection takes -1 or a track that exists.
    MVHLSServerSetSubtitleLanguage(h.server, "fr");
    EXPECT_STREQ(MVHLSServerGetSubtitleLanguage(h.server), "fr");
    MVHLSServerSetSubtitleIndexForFile(h.server, 7, 1);
    EXPECT_STREQ(MVHLSServerGetSubtitleLanguage(h.server), "German");
    MVHLSServerSetSubtitleIndexForFile(h.server, 7, 2);
    MVHLSServerSetSubtitleIndexForFile(h.server, 7, -7);
    EXPECT_STREQ(MVHLSServerGetSubtitleLanguage(h.server), "German");
    MVHLSServerSetSubtitleIndexForFile(h.server, 7, -1);
    EXPECT_STREQ(MVHLSServerGetSubtitleLanguage(h.server), "fr");
    TWArray *languages = MVHLSServerGetSubtitleLanguagesForFile(h.server, 7);
    ASSERT_EQ(TWArrayCount(languages), 2u);
    TWObject *second = TWArrayObjectAtIndex(languages, 1);
    EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(second, "sub_index")), 1);
    EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(second, "stream_index")), -2);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(second, "lang_name")), "Deutsch");
    TWObjectRelease(languages);
    EXPECT_EQ(MVHLSServerGetSubtitleLanguagesForFile(h.server, 8), nullptr);
}

// A file added again while it is still being probed is reported ready once,
// when its initialization ends, and its URL is served from then on.
TEST_F(HLSServer, ReAddingAFileStillBeingProbedReportsItReadyOnlyWhenItIs)
{
    Harness h;
    Spec gated;
    gated.gate = true;
    h.Add(8, gated, kMVHLSFileTypeMedia, "/media/b.mkv", false);
    ASSERT_TRUE(WaitFor([&] { return h.initializations.load() == 1; }));
    h.Add(8, gated, kMVHLSFileTypeMedia, "/media/b.mkv", false);
    auto readies = [&] {
        auto events = h.Events();
        return std::count(events.begin(), events.end(), "ready 8 application/x-mpegURL");
    };
    EXPECT_EQ(readies(), 0);
    EXPECT_EQ(MVHLSServerGetStatusForFile(h.server, 8), kMVHLSMediaStatusOpening);
    h.ReleaseInit();
    ASSERT_TRUE(WaitFor([&] { return readies() == 1; }));
    EXPECT_EQ(MVHLSServerGetStatusForFile(h.server, 8), kMVHLSMediaStatusInitialized);
    std::string url;
    {
        std::lock_guard<std::mutex> l(h.lock);
        url = h.urls[8];
    }
    EXPECT_EQ(Status(url), "200");
    EXPECT_EQ(readies(), 1);
    EXPECT_EQ(h.initializations.load(), 1);
}

TEST_F(HLSServer, SwitchingAwayCancelsAnInitializationAndAFailedFileIsRetried)
{
    Harness h;
    Spec gated;
    gated.gate = true;
    h.Add(7, gated, kMVHLSFileTypeMedia, "/media/a.mkv", false);
    ASSERT_TRUE(WaitFor([&] { return h.initializations.load() == 1; }));
    ASSERT_FALSE(h.Add(8, Spec{}, kMVHLSFileTypeMedia, "/media/b.mkv").empty());
    auto events = h.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "status 7 1"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "ready 7 application/x-mpegURL"), events.end())
        << "a cancelled initialization is reported ready with status 1";

    h.ReleaseInit();
    {
        std::lock_guard<std::mutex> l(h.lock);
        h.urls.erase(7);
    }
    ASSERT_FALSE(h.Add(7, Spec{}, kMVHLSFileTypeMedia, "/media/a.mkv").empty());
    EXPECT_EQ(h.initializations.load(), 3);
    EXPECT_EQ(MVHLSServerGetStatusForFile(h.server, 7), kMVHLSMediaStatusInitialized);
    EXPECT_EQ(MVHLSServerGetStatusForFile(h.server, 8), 0); // not current
    MVHLSServerRemoveMediaFile(h.server, 7);
    EXPECT_EQ(MVHLSServerGetStatusForFile(h.server, 7), 0);
}

TEST_F(HLSServer, ATagRemovedWhileQueuedAndAddedAgainIsInitialized)
{
    Harness h;
    Spec held;
    held.hold = true;
    h.Add(6, held, kMVHLSFileTypeMedia, "/media/a.mkv", false);
    ASSERT_TRUE(WaitFor([&] { return h.initializations.load() == 1; }));
    h.Add(7, Spec{}, kMVHLSFileTypeMedia, "/media/b.mkv", false); // queued behind 6
    MVHLSServerRemoveMediaFile(h.server, 7);
    h.Add(7, Spec{}, kMVHLSFileTypeMedia, "/media/b.mkv", false); // a new record
    h.ReleaseInit();
    ASSERT_TRUE(
        WaitFor([&] { return MVHLSServerGetStatusForFile(h.server, 7) == kMVHLSMediaStatusInitialized; }));
    EXPECT_EQ(MVHLSServerGetStatusForFile(h.server, 7), kMVHLSMediaStatusInitialized);
}

// Log lines of the server, for what no client can see.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void Callback(TWLogLevel, const char *tag, const char *message, void *context)
    {
        auto *self = static_cast<LogLines *>(context);
        if (std::strcmp(tag, "MVHLS") != 0) return;
        std::lock_guard<std::mutex> l(self->lock);
        self->lines.emplace_back(message);
    }
    bool Has(const std::string &text)
    {
        std::lock_guard<std::mutex> l(lock);
        for (const std::string &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(HLSServer, AnInitializationWaitEndsWhenTheReceiverLeaves)
{
    static LogLines log;
    TWLogEnableCallbackOutput(LogLines::Callback, &log);
    TWLogStart(kTWLogLevelDebug);
    {
        Harness h;
        ASSERT_FALSE(h.Add(6, Spec{}).empty()); // for the token
        std::string base = h.Base();
        Spec held;
        held.hold = true;
        h.Add(8, held, kMVHLSFileTypeMedia, "/media/b.mkv", false);
        ASSERT_TRUE(WaitFor([&] { return h.initializations.load() == 2; }));
        {
            RawClient client(PortOf(base));
            ASSERT_TRUE(
                client.Send("GET " + base.substr(base.find('/', 7)) + "media_8.m3u8 HTTP/1.1\r\n\r\n"));
            ASSERT_TRUE(WaitFor([&] { return log.Has("Requesting m3u8: /media_8.m3u8"); }));
        }
        // The request leaves its wait, and its connection ends, while the
        // file is still being initialized.
        EXPECT_TRUE(WaitFor([&] { return log.Has("HLS Server got a disconnect"); }));
        EXPECT_EQ(h.initializations.load(), 2);
        EXPECT_NE(MVHLSServerGetStatusForFile(h.server, 8), kMVHLSMediaStatusInitialized);
    }
    TWLogEnableCallbackOutput(nullptr, nullptr);
}

} // namespace
