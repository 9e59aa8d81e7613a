// Media files on FFmpeg: probing and the segment table, external subtitles,
// segment transcoding checked by ffprobe and ffmpeg, audio-only files with
// the placeholder picture, the memory limit, the segment sink, photos, and
// files that try to open other files. Fixtures are made by ffmpeg's lavfi
// sources when a test needs them.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "media-streaming/media-streaming.h"
#include "test-env/private_network.h"
#include "twfoundation/twfoundation.h"

using namespace std::chrono_literals;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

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

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A folder of fixtures for this process, each made when first asked for.
class Fixtures {
  public:
    static Fixtures &Get()
    {
        static Fixtures fixtures;
        return fixtures;
    }
    std::string dir;

    std::string Path(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) return path;
        const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
        const std::string x264 = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -sc_threshold 0 ";
        std::string cmd;
        if (name == "gop2.mp4")
            cmd = ff +
                  "-f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                  "-t 32 -g 60 -keyint_min 60" +
                  x264 + "-x264-params bframes=2 -c:a aac -b:a 64k " + path;
        else if (name == "gop30.mp4")
            cmd = ff + "-f lavfi -i testsrc=size=160x120:rate=30 -t 45 -g 900 -keyint_min 900" + x264 + path;
        else if (name == "song.mp3")
            cmd = ff +
                  "-f lavfi -i sine=frequency=330:sample_rate=44100 -f lavfi -i color=c=red:s=64x64 "
                  "-map 0:a -map 1:v -t 120 -frames:v 1 -c:a libmp3lame -b:a 64k -c:v mjpeg "
                  "-disposition:v attached_pic " +
                  path;
        else if (name == "aac_ac3.mkv" || name == "ac3_aac.mkv") {
            bool aacFirst = name == "aac_ac3.mkv";
            cmd = ff +
                  "-f lavfi -i testsrc=size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                  "-t 4 -map 0:v -map 1:a -map 1:a -g 30" +
                  x264 + "-c:a:0 " + (aacFirst ? "aac" : "ac3") + " -c:a:1 " + (aacFirst ? "ac3" : "aac") +
                  " " + path;
        } else if (name == "film.mkv") {
            // MPEG-4 Part 2 video and MP3 at 48 kHz: both are encoded again.
            cmd = ff +
                  "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 "
                  "-t 25 -g 50 -c:v mpeg4 -q:v 5 -c:a libmp3lame -b:a 96k -ac 2 " +
                  path;
            WriteFile(dir + "/film_eng.srt", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n"
                                             "2\n00:00:12,000 --> 00:00:13,000\nSecond segment\n\n");
            WriteFile(dir + "/film_fre.srt", "1\n00:00:03,000 --> 00:00:04,000\nBonjour\n\n");
            WriteFile(dir + "/other_film.srt", "1\n00:00:01,000 --> 00:00:02,000\nNot this film\n\n");
        } else if (name == "embedded.mkv") {
            WriteFile(dir + "/subs-for-embedding.srt", "1\n00:00:02,000 --> 00:00:03,000\nInside the file\n\n"
                                                       "2\n00:00:11,000 --> 00:00:12,000\nLater on\n\n");
            cmd = ff + "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 -i " +
                  dir + "/subs-for-embedding.srt -t 14 -map 0:v -map 1:a -map 2:s -g 50" + x264 +
                  "-c:a aac -c:s srt -metadata:s:s:0 language=fre " + path;
        } else if (name == "wide.mkv")
            cmd = ff + "-f lavfi -i testsrc=size=4096x1716:rate=10 -t 2 -g 10" + x264 + path;
        else if (name.rfind("photo_", 0) == 0) {
            std::string size = name.substr(6, name.find('.') - 6);
            cmd = ff + "-f lavfi -i testsrc=size=" + size + " -frames:v 1 " + path;
        }
        if (!cmd.empty()) Shell(cmd);
        return path;
    }

  private:
    Fixtures()
    {
        char name[] = "/tmp/mv-media-XXXXXX";
        if (mkdtemp(name)) dir = name;
    }
    ~Fixtures()
    {
        if (!dir.empty() && !std::getenv("MV_TEST_KEEP")) Shell("rm -rf " + dir);
    }
    std::mutex mutex_;
};

// A file record probed without a server.
struct Probed {
    MVHLSMediaFile *file = nullptr;
    int result = -1;
    explicit Probed(const std::string &path, int requestedAudio = -1,
                    MVHLSFileType type = kMVHLSFileTypeMedia)
    {
        TWString *p = TWStringWithCString(path.c_str(), 0);
        MVHLSMediaFileCreate(&file, p, 1);
        TWStringRelease(p);
        file->fileType = type;
        file->requestedAudioStreamIndex = requestedAudio;
        result = MVHLSMediaFileInitialize(file);
    }
    ~Probed() { MVHLSMediaFileRelease(file); }
    std::vector<std::pair<double, double>> Segments()
    {
        std::vector<std::pair<double, double>> out;
        for (MVHLSMediaSegment *s = file->segments; s; s = s->next)
            out.emplace_back(s->start, s->duration);
        return out;
    }
};

// The key-frame times of a file's video, from ffprobe.
std::vector<double> KeyFrameTimes(const std::string &path)
{
    std::string out =
        Shell("ffprobe -v error -skip_frame nokey -select_streams v:0 -show_entries frame=pts_time "
              "-of csv=p=0 '" +
              path + "'");
    std::vector<double> times;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) times.push_back(std::stod(line));
    return times;
}

TEST(MediaProbe, SegmentsAreCutAtTheFirstKeyFrameTenSecondsOn)
{
    std::string path = Fixtures::Get().Path("gop2.mp4");
    Probed probed(path);
    ASSERT_EQ(probed.result, 0);
    // The cuts ffprobe's key frames give: the first key frame at least 9.9 s
    // after the segment's start.
    std::vector<double> keys = KeyFrameTimes(path);
    ASSERT_GT(keys.size(), 10u);
    std::vector<double> cuts{0.0};
    for (double k : keys)
        if (k - cuts.back() >= 9.9) cuts.push_back(k);
    auto segments = probed.Segments();
    ASSERT_EQ(segments.size(), cuts.size());
    for (size_t i = 0; i < cuts.size(); i++)
        EXPECT_NEAR(segments[i].first, cuts[i], 0.001) << "segment " << i;
    EXPECT_NEAR(segments.back().first + segments.back().second, 32.0, 0.1);
    EXPECT_FALSE(probed.file->videoNeedsTranscoding);
    EXPECT_FALSE(probed.file->audioNeedsTranscoding);
    EXPECT_EQ(probed.file->segmentCount, int(cuts.size()));
}

TEST(MediaProbe, KeyFramesThirtySecondsApartForceACutAfterTwentySeconds)
{
    Probed probed(Fixtures::Get().Path("gop30.mp4"));
    ASSERT_EQ(probed.result, 0);
    auto segments = probed.Segments();
    ASSERT_GE(segments.size(), 2u);
    EXPECT_GT(segments[0].second, 19.9);
    EXPECT_LT(segments[0].second, 20.1);
    // A segment that does not start on a key frame needs its video encoded again.
    EXPECT_TRUE(probed.file->videoNeedsTranscoding);
}

TEST(MediaProbe, StreamChoiceAndSizes)
{
    struct Case {
        std::string fixture;
        int requested;
        int audio, ac3, video;
        bool audioTranscode, placeholder;
    };
    const Case cases[] = {
        {"aac_ac3.mkv", -1, 1, -1, 0, false, false}, // AAC first: no AC-3 stream recorded
        {"ac3_aac.mkv", -1, 1, 1, 0, true, false},   // AC-3 first: chosen and the AC-3 stream
        {"aac_ac3.mkv", 2, 2, -1, 0, true, false},   // a requested stream wins over AAC
        {"song.mp3", -1, 0, -1, -1, true, true},     // cover art is not the video
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture + " requested " + std::to_string(c.requested));
        Probed probed(Fixtures::Get().Path(c.fixture), c.requested);
        ASSERT_EQ(probed.result, 0);
        EXPECT_EQ(probed.file->audioStreamIndex, c.audio);
        EXPECT_EQ(probed.file->ac3StreamIndex, c.ac3);
        EXPECT_EQ(probed.file->videoStreamIndex, c.video);
        EXPECT_EQ(probed.file->audioNeedsTranscoding, c.audioTranscode);
        EXPECT_EQ(probed.file->placeholderVideo, c.placeholder);
        EXPECT_GE(TWArrayCount(probed.file->audioTracks), 1u);
    }
    // Audio only: 50-second segments.
    Probed song(Fixtures::Get().Path("song.mp3"));
    auto segments = song.Segments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_NEAR(segments[0].second, 50.0, 0.01);
    EXPECT_NEAR(segments[1].first, 50.0, 0.1);
    EXPECT_NEAR(segments[2].second, 20.0, 0.2);
    // Wider than 1920: the scaled size.
    Probed wide(Fixtures::Get().Path("wide.mkv"));
    ASSERT_EQ(wide.result, 0);
    EXPECT_EQ(wide.file->pictureWidth, 4096);
    EXPECT_EQ(wide.file->scaledWidth, 1920);
    EXPECT_EQ(wide.file->scaledHeight, 804);
}

TEST(MediaProbe, SubtitleFilesOfTheFilmBecomeWebVTTPerSegment)
{
    std::string path = Fixtures::Get().Path("film.mkv");
    Probed probed(path);
    ASSERT_EQ(probed.result, 0);
    ASSERT_EQ(probed.file->subtitleTrackCount, 2); // other_film.srt is not the film's
    EXPECT_STREQ(TWStringCString(probed.file->subtitleLanguage[0]), "en");
    EXPECT_STREQ(TWStringCString(probed.file->subtitleLanguage[1]), "fr");
    EXPECT_EQ(probed.file->subtitleStreamIndex[0], -2);
    EXPECT_TRUE(probed.file->videoNeedsTranscoding);
    EXPECT_TRUE(probed.file->audioNeedsTranscoding);
    MVHLSMediaSegment *first = probed.file->segments;
    ASSERT_TRUE(first && first->next);
    std::string text0(first->subtitleText[0], size_t(first->subtitleTextSize[0]));
    std::string text1(first->next->subtitleText[0], size_t(first->next->subtitleTextSize[0]));
    EXPECT_NE(text0.find(
                  "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0, LOCAL:00:00:00.000\n\n1\n00:00:01.000 --> 00:00:02.500\n"
                  "Hello\n\n"),
              std::string::npos)
        << text0;
    EXPECT_NE(text1.find("2\n00:00:12.000 --> 00:00:13.000\nSecond segment"), std::string::npos) << text1;
    EXPECT_EQ(text0.find("Not this film"), std::string::npos);
    // A segment without cues still has a document.
    std::string last(first->next->next->subtitleText[1], size_t(first->next->next->subtitleTextSize[1]));
    EXPECT_EQ(last, "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0, LOCAL:00:00:00.000\n\n");
}

TEST(MediaProbe, RelatedFileNamesAndCueTimes)
{
    struct Case {
        const char *subtitle, *language;
    };
    const Case names[] = {{"/m/film_eng.srt", "eng"},
                          {"/m/film.srt", "eng"},
                          {"/m/film.en.srt", ".en"},
                          {"/m/film_fre.ass", "fre"}};
    for (const Case &c : names) {
        char language[32];
        MVHLSSubtitleLanguageTextForPath("/m/film.webm", c.subtitle, language, sizeof(language));
        EXPECT_STREQ(language, c.language) << c.subtitle;
    }
    const std::pair<double, const char *> times[] = {{59.9996, "00:01:00.000"},
                                                     {0.0, "00:00:00.000"},
                                                     {3661.25, "01:01:01.250"},
                                                     {12.0004, "00:00:12.000"}};
    for (const auto &t : times) {
        char text[32];
        MVHLSFormatCueTime(t.first, text, sizeof(text));
        EXPECT_STREQ(text, t.second) << t.first;
    }
    // Names that only look alike, or have an extension that is merely a prefix, are not related.
    std::string dir = Fixtures::Get().dir + "/related";
    Shell("mkdir -p " + dir + " && cd " + dir +
          " && touch movie.mkv movie_eng.srt movie.SRT moviex.srt movie.s other_movie.srt movie.txt.bak");
    TWString *media = TWStringWithCString((dir + "/movie.mkv").c_str(), 0);
    TWArray *extensions = MVHLSServerGetValidSubtitleExtensions();
    TWArray *related = MVHLSServerFindRelatedFiles2(nullptr, media, extensions);
    std::vector<std::string> found;
    for (uint32_t i = 0; i < TWArrayCount(related); i++)
        found.push_back(TWStringCString(TWArrayStringObjectAtIndex(related, i)));
    EXPECT_EQ(found, (std::vector<std::string>{dir + "/movie.SRT", dir + "/movie_eng.srt"}));
    TWObjectRelease(related);
    // The older name gives the same list; a folder with no such file, none.
    related = MVHLSServerFindRelatedFiles(nullptr, media, extensions);
    EXPECT_EQ(TWArrayCount(related), 2u);
    TWObjectRelease(related);
    Shell("mkdir -p " + dir + "/empty");
    TWString *alone = TWStringWithCString((dir + "/empty/movie.mkv").c_str(), 0);
    EXPECT_EQ(MVHLSServerFindRelatedFiles(nullptr, alone, extensions), nullptr);
    TWStringRelease(alone);
    TWObjectRelease(extensions);
    TWStringRelease(media);
}

TEST(MediaProbe, FilesNamingOtherFilesOrURLsFailToOpen)
{
    std::string real = Fixtures::Get().Path("aac_ac3.mkv");
    std::string dir = Fixtures::Get().dir;
    Shell("cp '" + real + "' " + dir + "/real.mkv");
    const std::pair<std::string, std::string> crafted[] = {
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:4,\nreal.mkv\n#EXT-X-ENDLIST\n"},
        {"remote.m3u8",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:4,\nhttp://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n"},
        {"movie.mkv", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:4,\nreal.mkv\n#EXT-X-ENDLIST\n"},
        {"concat.mkv", "ffconcat version 1.0\nfile real.mkv\n"},
        {"concat2.mp4", "ffconcat version 1.0\nfile http://127.0.0.1:9/x.ts\n"},
    };
    for (const auto &c : crafted) {
        WriteFile(dir + "/" + c.first, c.second);
        Probed probed(dir + "/" + c.first);
        EXPECT_EQ(probed.result, -1) << c.first;
        EXPECT_EQ(probed.file->segmentCount, 0) << c.first;
    }
    Probed plain(dir + "/real.mkv");
    EXPECT_EQ(plain.result, 0);
}

// ---- the segment sink and the memory limit ----

std::string Packet(int pid, int counter, bool payload = true)
{
    std::string p(188, '\xff');
    p[0] = 0x47;
    p[1] = char((pid >> 8) & 0x1f);
    p[2] = char(pid & 0xff);
    p[3] = char((payload ? 0x10 : 0x20) | (counter & 15));
    return p;
}

int CounterAt(const MVHLSAVIOBuffer *sink, int packet)
{
    return sink->bytes[packet * 188 + 3] & 15;
}

TEST(MediaSink, GrowsByWholeMebibytesSeeksWithinAndKeepsCountersRunning)
{
    MVHLSAVIOBuffer *sink = MVHLSAVIOBufferCreate(20971520);
    ASSERT_TRUE(sink);
    std::vector<uint8_t> big(20971520, 0);
    ASSERT_EQ(MVHLSAVIOBufferWrite(sink, big.data(), int(big.size())), int(big.size()));
    EXPECT_EQ(sink->capacity, 20971520);
    uint8_t one = 1;
    ASSERT_EQ(MVHLSAVIOBufferWrite(sink, &one, 1), 1);
    EXPECT_EQ(sink->capacity, 22020096);
    EXPECT_EQ(MVHLSAVIOBufferSeek(sink, -1, SEEK_SET), -22);
    EXPECT_EQ(MVHLSAVIOBufferSeek(sink, 0, SEEK_END), -22);
    EXPECT_EQ(MVHLSAVIOBufferSeek(sink, -1, SEEK_END), 20971520);
    uint8_t back[4];
    EXPECT_EQ(MVHLSAVIOBufferRead(sink, back, 4), 1);
    EXPECT_EQ(back[0], 1);
    MVHLSAVIOBufferDestroy(sink, 0);

    // Counters go on per PID from where the previous segment ended, the
    // program tables included; a packet without payload repeats its PID's counter.
    sink = MVHLSAVIOBufferCreate(4096);
    MVHLSContinuityTableSet(&sink->counters, 0, 7);
    MVHLSContinuityTableSet(&sink->counters, 0x100, 15);
    std::string stream = Packet(0, 0) + Packet(0x1000, 0) + Packet(0x100, 0) + Packet(0x100, 1) +
                         Packet(0x100, 1, false) + Packet(0, 0);
    // Written in odd pieces: only whole packets are rewritten.
    for (size_t i = 0; i < stream.size(); i += 100) {
        std::string piece = stream.substr(i, 100);
        MVHLSAVIOBufferWrite(sink, reinterpret_cast<uint8_t *>(piece.data()), int(piece.size()));
    }
    int expected[] = {7, 0, 15, 0, 0, 8};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(CounterAt(sink, i), expected[i]) << "packet " << i;
    EXPECT_EQ(MVHLSContinuityTableGet(&sink->counters, 0), 9);
    EXPECT_EQ(MVHLSContinuityTableGet(&sink->counters, 0x100), 1);
    EXPECT_EQ(MVHLSContinuityTableGet(&sink->counters, 0x1000), 1);
    MVHLSAVIOBufferDestroy(sink, 0);
}

TEST(MediaSink, KeepFitFreesTheLeastRecentlyUsedBuffersDownToTwentyMebibytes)
{
    MVHLSMediaFile *file = nullptr;
    TWString *path = TWStringWithCString("/x.mkv", 0);
    MVHLSMediaFileCreate(&file, path, 3);
    TWStringRelease(path);
    const int sizes[] = {9 << 20, 8 << 20, 8 << 20}; // 25 MiB
    const int used[] = {200, 100, 300};              // segment 1 is the oldest, then 0
    for (int i = 0; i < 3; i++) {
        MVHLSMediaFileAddSegment(file, i * 10.0, 10.0, 0, 0, -1);
        MVHLSMediaSegment *s = MVHLSMediaFileGetSegment(file, i);
        MVHLSMediaFileStoreSegmentBuffer(file, s, static_cast<uint8_t *>(std::calloc(1, size_t(sizes[i]))),
                                         sizes[i]);
        s->lastUseSeconds = used[i];
    }
    EXPECT_EQ(file->bufferedBytes, 25 << 20);
    MVHLSMediaFileKeepFit(file);
    EXPECT_EQ(file->bufferedBytes, 17 << 20);
    EXPECT_TRUE(MVHLSMediaFileGetSegment(file, 0)->hasBuffer);
    EXPECT_FALSE(MVHLSMediaFileGetSegment(file, 1)->hasBuffer);
    EXPECT_TRUE(MVHLSMediaFileGetSegment(file, 1)->endCountersKnown);
    EXPECT_TRUE(MVHLSMediaFileGetSegment(file, 2)->hasBuffer);
    MVHLSMediaFileRelease(file);
}

// ---- through the server ----

struct Server {
    MVHLSServer *server = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, std::string> urls;
    std::map<uint32_t, int> statuses;

    Server()
    {
        server = MVHLSServerCreate(0, OnReady, nullptr, OnStatus, nullptr, nullptr, nullptr, this);
        MVHLSServerStart(server);
    }
    ~Server() { MVHLSServerDestroy(server); }

    // Adds the file and waits until it is initialized; its URL (with
    // 127.0.0.1 for localhost), or "" when it failed.
    std::string Add(uint32_t tag, const std::string &path, MVHLSFileType type = kMVHLSFileTypeMedia)
    {
        TWString *p = TWStringWithCString(path.c_str(), 0);
        MVHLSServerAddMediaFile(server, p, tag, type, -1);
        TWStringRelease(p);
        std::unique_lock<std::mutex> l(lock);
        changed.wait_for(l, 120s,
                         [&] { return (statuses[tag] == 4 && !urls[tag].empty()) || statuses[tag] == 1; });
        return statuses[tag] == 4 ? urls[tag] : "";
    }
    static int OnReady(MVHLSServer *, uint32_t tag, TWString *url, MVHLSFileType, TWString *, void *context)
    {
        auto *self = static_cast<Server *>(context);
        std::string u = url ? TWStringCString(url) : "";
        size_t host = u.find("localhost");
        if (host != std::string::npos) u.replace(host, 9, "127.0.0.1");
        std::lock_guard<std::mutex> l(self->lock);
        self->urls[tag] = u;
        self->changed.notify_all();
        return 0;
    }
    static void OnStatus(MVHLSServer *, uint32_t tag, TWString *, MVHLSMediaStatus status, void *context)
    {
        auto *self = static_cast<Server *>(context);
        std::lock_guard<std::mutex> l(self->lock);
        self->statuses[tag] = status;
        self->changed.notify_all();
    }
};

// The lines of a log that contain the text.
std::string LinesWith(const std::string &log, const std::string &text)
{
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) out += line + "\n";
    return out;
}

std::string Base(const std::string &url)
{
    return url.substr(0, url.rfind('/') + 1);
}

// Fetches the URL into the file: the HTTP status, with curl's complaint after
// it when the transfer did not finish. A segment answers with 200 as its first
// chunk goes out and is made while it is sent, so a transfer cut short still
// reads 200: only curl's own status tells a whole segment from part of one.
// Making a segment again takes minutes under ThreadSanitizer on a busy
// machine; the limit only keeps a hung server from outliving the test.
std::string Fetch(const std::string &url, const std::string &to)
{
    int status = -1;
    std::string out =
        Shell("curl -sS --max-time 600 -o '" + to + "' -w '%{http_code}' '" + url + "' 2>&1", &status);
    if (status != 0) out += " (curl ended with status " + std::to_string(status) + " for " + url + ")";
    return out;
}

TEST(MediaTranscode, ConsecutiveSegmentsFormOneCleanStream)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    std::string url = s.Add(5, Fixtures::Get().Path("film.mkv"));
    ASSERT_FALSE(url.empty());
    std::string dir = Fixtures::Get().dir;
    ASSERT_EQ(Fetch(Base(url) + "media_5_segment_0.ts", dir + "/s0.ts"), "200");
    ASSERT_EQ(Fetch(Base(url) + "media_5_segment_1.ts", dir + "/s1.ts"), "200");
    Shell("cat " + dir + "/s0.ts " + dir + "/s1.ts > " + dir + "/joined.ts");
    // Encoded again: H.264 from our encoder and AAC-LC at 44.1 kHz.
    std::string streams =
        Shell("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,width,height "
              "-of compact " +
              dir + "/s0.ts");
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac|profile=LC|sample_rate=44100"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=320|height=240"), std::string::npos) << streams;
    std::string log = Shell("ffmpeg -nostdin -v debug -i " + dir + "/joined.ts -map 0 -f null - 2>&1");
    for (const char *bad : {"continuity", "Non-monotonous", "non monotonically", "corrupt", "Invalid"})
        EXPECT_EQ(LinesWith(log, bad), "");
    // The whole presentation, playlists, segments and subtitles, through ffmpeg's HLS reader.
    int status = -1;
    std::string all = Shell("ffmpeg -nostdin -v error -i '" + url + "' -map 0 -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << all;
    std::string vtt = Shell("curl -s '" + Base(url) + "media_5_segment_1_lang_0.vtt'");
    EXPECT_NE(vtt.find("Second segment"), std::string::npos) << vtt;
}

// Audio encoded again joins across segments: the segments decoded in order
// give the source's samples to within one AAC frame, and no boundary leaves
// a gap of more than one frame.
TEST(MediaTranscode, ReEncodedAudioIsContinuousAcrossSegments)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    std::string source = Fixtures::Get().Path("film.mkv"); // MP3 at 48 kHz: encoded again
    std::string url = s.Add(11, source);
    ASSERT_FALSE(url.empty());
    std::string dir = Fixtures::Get().dir;
    MVHLSMediaFile *file = MVHLSServerMediaFileForTag(s.server, 11, true);
    ASSERT_NE(file, nullptr);
    int segments = file->segmentCount;
    ASSERT_GE(segments, 3);
    std::string files;
    for (int i = 0; i < segments; i++) {
        std::string to = dir + "/a" + std::to_string(i) + ".ts";
        ASSERT_EQ(Fetch(Base(url) + "media_11_segment_" + std::to_string(i) + ".ts", to), "200");
        files += to + " ";
    }
    Shell("cat " + files + "> " + dir + "/audio_joined.ts");
    auto samples = [&](const std::string &path) {
        std::string bytes = Shell("ffmpeg -nostdin -v error -i " + path +
                                  " -map 0:a -ar 44100 -ac 2 -f s16le - | wc -c");
        return std::stol(bytes) / 4;
    };
    long expected = samples(source), got = samples(dir + "/audio_joined.ts");
    EXPECT_GT(expected, 44100L * 24);
    EXPECT_LE(std::labs(got - expected), 1024L) << "source " << expected << " segments " << got;
    // Packet times: each packet starts where the one before ended, to within a frame.
    std::string packets = Shell("ffprobe -v error -select_streams a -show_entries packet=pts,duration -of csv=p=0 " +
                                dir + "/audio_joined.ts");
    std::istringstream in(packets);
    std::string line;
    long previousEnd = -1, worst = 0, count = 0;
    while (std::getline(in, line)) {
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        long pts = std::stol(line.substr(0, comma)), duration = std::stol(line.substr(comma + 1));
        if (previousEnd >= 0) worst = std::max(worst, std::labs(pts - previousEnd));
        previousEnd = pts + duration;
        count++;
    }
    EXPECT_GT(count, 1000);
    EXPECT_LE(worst, 90000L * 1024 / 44100) << "largest jump between packets, in 1/90000 s";
}

TEST(MediaTranscode, CopiedStreamsKeepTheirTimesAcrossSegments)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    std::string url = s.Add(6, Fixtures::Get().Path("gop2.mp4"));
    ASSERT_FALSE(url.empty());
    std::string dir = Fixtures::Get().dir;
    std::string files;
    for (int i = 0; i < 3; i++) {
        std::string to = dir + "/c" + std::to_string(i) + ".ts";
        ASSERT_EQ(Fetch(Base(url) + "media_6_segment_" + std::to_string(i) + ".ts", to), "200");
        files += to + " ";
    }
    Shell("cat " + files + "> " + dir + "/copied.ts");
    std::string log = Shell("ffmpeg -nostdin -v debug -i " + dir + "/copied.ts -map 0 -f null - 2>&1");
    for (const char *bad : {"continuity", "Non-monotonous", "non monotonically", "corrupt"})
        EXPECT_EQ(LinesWith(log, bad), "");
    // Every frame of the source is there once: 30 s of the 32 at 30 frames a second.
    std::string frames =
        Shell("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
              "-of csv=p=0 " +
              dir + "/copied.ts");
    std::vector<double> keys = KeyFrameTimes(Fixtures::Get().Path("gop2.mp4"));
    EXPECT_NEAR(std::stod(frames), 30 * 30.0, 31) << frames;
}

TEST(MediaTranscode, AudioOnlyFilesGetAPlaceholderKeyFrameEveryTwoSeconds)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    std::string url = s.Add(7, Fixtures::Get().Path("song.mp3"));
    ASSERT_FALSE(url.empty());
    std::string playlist = Shell("curl -s '" + url + "'");
    EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:60"), std::string::npos) << playlist;
    std::string to = Fixtures::Get().dir + "/a1.ts";
    ASSERT_EQ(Fetch(Base(url) + "media_7_segment_1.ts", to), "200");
    std::string packets =
        Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 " + to);
    std::istringstream in(packets);
    std::string line;
    std::vector<double> times;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        EXPECT_NE(line.find('K'), std::string::npos) << line;
        times.push_back(std::stod(line));
    }
    ASSERT_EQ(times.size(), 25u) << packets;
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_NEAR(times[i] - times[i - 1], 2.0, 0.001);
    std::string audio =
        Shell("ffprobe -v error -select_streams a -show_entries stream=codec_name,profile -of compact " + to);
    EXPECT_NE(audio.find("codec_name=aac|profile=LC"), std::string::npos) << audio;
}

TEST(MediaTranscode, WidePicturesAnnouncedScaledAreMadeAtTheScaledSize)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    std::string url = s.Add(8, Fixtures::Get().Path("wide.mkv"));
    ASSERT_FALSE(url.empty());
    std::string dir = Fixtures::Get().dir;
    ASSERT_EQ(Fetch(Base(url) + "media_8_segment_0_s.ts", dir + "/w_s.ts"), "200");
    ASSERT_EQ(Fetch(Base(url) + "media_8_segment_0_c.ts", dir + "/w_c.ts"), "200");
    const char *probe =
        "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 -i ";
    EXPECT_EQ(Shell(probe + dir + "/w_s.ts | head -1"), "1920,804\n");
    EXPECT_EQ(Shell(probe + dir + "/w_c.ts | head -1"), "4096,1716\n");
}

TEST(MediaTranscode, VariantsCarryTheirOwnAudioAndEmbeddedSubtitlesBecomeWebVTT)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    std::string url = s.Add(10, Fixtures::Get().Path("ac3_aac.mkv"));
    ASSERT_FALSE(url.empty());
    std::string dir = Fixtures::Get().dir;
    const char *probe =
        "ffprobe -v error -select_streams a -show_entries stream=codec_name,profile,sample_rate "
        "-of compact=p=0 -i ";
    // The AC-3 track is the chosen one: AAC-LC made from it, or AC-3 as it is.
    ASSERT_EQ(Fetch(Base(url) + "media_10_segment_0.ts", dir + "/v_aac.ts"), "200");
    ASSERT_EQ(Fetch(Base(url) + "ac3media_10_segment_0.ts", dir + "/v_ac3.ts"), "200");
    EXPECT_EQ(Shell(probe + dir + "/v_aac.ts | head -1"), "codec_name=aac|profile=LC|sample_rate=44100\n");
    EXPECT_EQ(Shell(probe + dir + "/v_ac3.ts | head -1").rfind("codec_name=ac3|", 0), 0u);

    url = s.Add(11, Fixtures::Get().Path("embedded.mkv"));
    ASSERT_FALSE(url.empty());
    MVHLSServerSetSubtitleMode(s.server, 1);
    std::string master = Shell("curl -s '" + url + "'");
    EXPECT_NE(master.find("LANGUAGE=\"fr\""), std::string::npos) << master;
    // Each text comes once its segment has been made.
    ASSERT_EQ(Fetch(Base(url) + "media_11_segment_0_lang_0.vtt", dir + "/first.vtt"), "200");
    ASSERT_EQ(Fetch(Base(url) + "media_11_segment_1_lang_0.vtt", dir + "/second.vtt"), "200");
    std::string first = ReadFile(dir + "/first.vtt"), second = ReadFile(dir + "/second.vtt");
    EXPECT_EQ(first.rfind("WEBVTT\n\n", 0), 0u) << first;
    // (The muxer moved every time by the 23 ms of the sound's priming.)
    EXPECT_NE(first.find("1\n00:00:02.023 --> 00:00:03.023\nInside the file"), std::string::npos) << first;
    EXPECT_EQ(first.find("Later on"), std::string::npos) << first;
    EXPECT_NE(second.find("1\n00:00:11.023 --> 00:00:12.023\nLater on"), std::string::npos) << second;
}

TEST(MediaTranscode, VideoIsMadeAtTheQualitysBitRateWhateverTheFrameRate)
{
    // Noisy MPEG-4 sources at film, PAL, NTSC and 60-frame rates, 6 s each
    // (one segment): the H.264 made from each carries the quality's bit rate.
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    std::string dir = Fixtures::Get().dir;
    const double expected = TWH264EncoderBitrateForQuality(MVHLSServerGetTranscodeQuality(s.server));
    uint32_t tag = 40;
    for (int rate : {24, 25, 30, 60}) {
        SCOPED_TRACE(rate);
        std::string source = dir + "/rate" + std::to_string(rate) + ".mkv";
        Shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=" +
              std::to_string(rate) +
              ",noise=alls=30:allf=t -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -g " +
              std::to_string(rate * 2) + " -c:v mpeg4 -q:v 2 -c:a ac3 -ac 2 " + source);
        std::string url = s.Add(tag, source);
        ASSERT_FALSE(url.empty());
        std::string out = dir + "/rate" + std::to_string(rate) + ".ts";
        ASSERT_EQ(Fetch(Base(url) + "media_" + std::to_string(tag) + "_segment_0.ts", out), "200");
        tag++;
        std::string sizes =
            Shell("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 " + out);
        std::istringstream lines(sizes);
        double bytes = 0;
        int packets = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
            bytes += std::strtod(line.c_str(), nullptr);
            packets++;
        }
        ASSERT_GT(packets, rate * 5) << sizes.substr(0, 200);
        double bitRate = bytes * 8 / (double(packets) / rate);
        EXPECT_NEAR(bitRate, expected, expected * 0.1) << packets << " frames";
    }
}

TEST(MediaTranscode, ATranscodeWithoutListenersStopsAndKeepsNoBuffer)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    ASSERT_FALSE(s.Add(9, Fixtures::Get().Path("film.mkv")).empty());
    MVHLSMediaFile *file = MVHLSServerMediaFileForTag(s.server, 9, true);
    ASSERT_TRUE(file);
    MVHLSTranscodeJob job{}; // zeroed like the server's own jobs
    job.file = file;
    job.segment = 0;
    job.transcodeQuality = 4;
    job.listeners = nullptr; // its lone listener has gone
    MVHLSMediaSegment *segment = MVHLSMediaFileGetSegment(file, 0);
    EXPECT_FALSE(MVHLSMediaFileTranscodeSegmentIfNeeded(s.server, &job, segment));
    EXPECT_FALSE(segment->hasBuffer);
    EXPECT_EQ(file->bufferedBytes, 0);
}

TEST(MediaPhotos, PhotosFitIn1280By720AndRepeatsComeFromTheCache)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    struct Case {
        const char *name, *size;
    };
    const Case cases[] = {{"photo_4000x3000.jpg", "960x720"},
                          {"photo_1024x768.png", "960x720"},
                          {"photo_640x480.jpg", "640x480"}};
    Server s;
    uint32_t tag = 20;
    for (const Case &c : cases) {
        std::string path = Fixtures::Get().Path(c.name);
        std::string url = s.Add(tag, path, kMVHLSFileTypePhoto);
        ASSERT_FALSE(url.empty()) << c.name;
        std::string first = Fixtures::Get().dir + "/first.jpg", second = Fixtures::Get().dir + "/second.jpg";
        ASSERT_EQ(Fetch(url, first), "200");
        EXPECT_EQ(Shell("identify -format '%wx%h %m' " + first), std::string(c.size) + " JPEG") << c.name;
        // The source is gone: the answer comes from what was made before.
        std::string moved = path + ".away";
        std::rename(path.c_str(), moved.c_str());
        ASSERT_EQ(Fetch(url, second), "200");
        EXPECT_EQ(ReadFile(first), ReadFile(second));
        std::rename(moved.c_str(), path.c_str());
        tag++;
    }
}

TEST(MediaPhotos, ScaledSizesFitTheBoxInMultiplesOfFour)
{
    struct Case {
        int width, height, maxWidth, maxHeight, outWidth, outHeight;
    } cases[] = {
        {4000, 3000, 1280, 720, 960, 720},  {1920, 1080, 1280, 720, 1280, 720},
        {1000, 1000, 1280, 720, 720, 720},  {641, 479, 1280, 720, 960, 720},
        {1366, 768, 1280, 720, 1280, 716},  {100, 3000, 1280, 720, 24, 720},
        {0, 100, 1280, 720, 0, 0},          {100, -1, 1280, 720, 0, 0},
    };
    for (const Case &c : cases) {
        int w = -1, h = -1;
        MVHLSServerGetScaledSize(nullptr, c.width, c.height, c.maxWidth, c.maxHeight, &w, &h);
        EXPECT_EQ(w, c.outWidth) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.outHeight) << c.width << "x" << c.height;
    }
}

// The photo's stored picture, as it is in the file, and cached; nothing for
// a file that is not a photo or cannot be read.
TEST(MediaPhotos, PhotoDataIsThePictureAsStored)
{
    std::string path = Fixtures::Get().Path("photo_640x480.jpg");
    TWString *p = TWStringWithCString(path.c_str(), 0);
    MVHLSMediaFile *file = nullptr;
    ASSERT_EQ(MVHLSMediaFileCreate(&file, p, 30), 0);
    EXPECT_EQ(MVHLSMediaFileGetPhotoData(nullptr, file), nullptr); // a media file
    file->fileType = kMVHLSFileTypePhoto;
    TWData *data = MVHLSMediaFileGetPhotoData(nullptr, file);
    ASSERT_NE(data, nullptr);
    std::string bytes(reinterpret_cast<const char *>(TWDataGetBytes(data)), TWDataGetLength(data));
    EXPECT_EQ(bytes, ReadFile(path));
    TWData *again = MVHLSMediaFileGetPhotoData(nullptr, file);
    EXPECT_EQ(again, data); // from the cache
    TWObjectRelease(again);
    TWObjectRelease(data);
    MVHLSMediaFileRelease(file);
    TWStringRelease(p);

    TWString *missing = TWStringWithCString((Fixtures::Get().dir + "/no-such-photo.jpg").c_str(), 0);
    ASSERT_EQ(MVHLSMediaFileCreate(&file, missing, 31), 0);
    file->fileType = kMVHLSFileTypePhoto;
    EXPECT_EQ(MVHLSMediaFileGetPhotoData(nullptr, file), nullptr);
    MVHLSMediaFileRelease(file);
    TWStringRelease(missing);
}

TEST(MediaPhotos, PreviewsAreMadeAcrossTheTimelineWhenEnabled)
{
    if (!g_inPrivateNetwork) GTEST_SKIP() << "needs the private network";
    Server s;
    MVHLSServerSetPreviewSegmentsEnabled(s.server, 1);
    ASSERT_FALSE(s.Add(30, Fixtures::Get().Path("gop2.mp4")).empty());
    MVHLSMediaFile *file = MVHLSServerMediaFileForTag(s.server, 30, true);
    ASSERT_TRUE(file);
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!file->previewsComplete && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(file->previewsComplete);
    std::vector<double> times;
    {
        std::lock_guard<std::mutex> lock(file->previewMutex);
        for (TWList *node = file->previews; node; node = node->next) {
            auto *preview = static_cast<MVMediaPreview *>(node->data);
            times.push_back(preview->time);
            EXPECT_EQ(preview->width, 1280);
            EXPECT_EQ(preview->height, 720);
            EXPECT_GT(preview->brightness, 0.0f);
            ASSERT_GT(preview->jpegSize, 2);
            EXPECT_EQ(preview->jpegBytes[0], 0xff);
            EXPECT_EQ(preview->jpegBytes[1], 0xd8);
        }
    }
    // One still about every 8.5 seconds, from the start: 0, ~10, ~20, ~30.
    ASSERT_GE(times.size(), 3u);
    EXPECT_NEAR(times[0], 0.0, 0.1);
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_GE(times[i] - times[i - 1], 8.5);
    std::vector<uint8_t> white(8 * 8 * 3, 255);
    EXPECT_NEAR(MVHLSPreviewBrightness(white.data(), 8, 8, 24), 37.0 / 12.0, 1e-5);
}

} // namespace
