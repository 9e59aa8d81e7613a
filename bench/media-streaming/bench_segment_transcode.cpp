// One 10-second 1080p segment encoded again (MPEG-4 video and AC-3 sound in,
// H.264 and AAC-LC in MPEG-TS out) by the HLS server's transcoder, beside the
// ffmpeg CLI doing the same work with the same libx264 and aac settings in
// the same run. The "realtime" counter is the media seconds made per second.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "media-streaming/media-streaming.h"
#include "mv_bench.h"
#include "twfoundation/twfoundation.h"

namespace {

int Run(const std::string &command)
{
    return std::system(command.c_str());
}

// The source: 10 s of 1920x1080 at 25 frames a second (2 s at 320x240 in quick mode).
struct Source {
    std::string dir, path;
    double seconds = MVBenchQuick() ? 2.0 : 10.0;
    Source()
    {
        char name[] = "/tmp/mv-bench-transcode-XXXXXX";
        if (!mkdtemp(name)) return;
        dir = name;
        path = dir + "/source.mkv";
        std::string size = MVBenchQuick() ? "320x240" : "1920x1080";
        Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
            ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(int(seconds)) +
            " -c:v mpeg4 -q:v 3 -g 50 -c:a ac3 -ac 2 " + path);
    }
    ~Source()
    {
        if (!dir.empty()) Run("rm -rf " + dir);
    }
};

Source &TheSource()
{
    static Source source;
    return source;
}

void SegmentTranscode(benchmark::State &state)
{
    Source &source = TheSource();
    MVHLSServer *server = MVHLSServerCreate(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    MVHLSServerStart(server);
    MVHLSMediaFile *file = nullptr;
    TWString *path = TWStringWithCString(source.path.c_str(), 0);
    MVHLSMediaFileCreate(&file, path, 1);
    TWStringRelease(path);
    file->server = server;
    if (MVHLSMediaFileInitialize(file) != 0 || file->segmentCount < 1) {
        state.SkipWithError("the source could not be probed");
        MVHLSMediaFileRelease(file);
        MVHLSServerDestroy(server);
        return;
    }
    MVHLSMediaSegment *segment = MVHLSMediaFileGetSegment(file, 0);
    MVHLSProgressListener listener{0, nullptr}; // takes the bytes and sends them nowhere
    // Filled as a request for "media_N_segment_0.ts" fills it.
    MVHLSTranscodeJob job{};
    job.file = file;
    job.segment = 0;
    job.audioStreamIndex = file->audioStreamIndex;
    job.transcodeQuality = MVHLSServerGetTranscodeQuality(server);
    job.ac3 = false;
    job.originalSize = false;
    job.scaled = false;
    job.listeners = TWListAppend(nullptr, &listener, sizeof(listener));
    int64_t bytes = 0;
    for (auto _ : state) {
        listener.bytesDelivered = 0;
        if (!MVHLSMediaFileTranscodeSegmentIfNeeded(server, &job, segment)) {
            state.SkipWithError("the segment was not made");
            break;
        }
        bytes = segment->bufferSize;
        MVHLSMediaFileFreeSegmentBuffer(file, -1, segment, true);
    }
    state.counters["realtime"] =
        benchmark::Counter(source.seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["segment_bytes"] = double(bytes);
    TWListDestroy(job.listeners);
    MVHLSMediaFileRelease(file);
    MVHLSServerDestroy(server);
}
BENCHMARK(SegmentTranscode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(MVBenchIterations(5));

// The same segment by the ffmpeg CLI: libx264 with the encoder's preset, tune
// and rate (the server's quality), no B-frames, CAVLC, Main profile, a key
// frame at most every 3 s of the 25-fps source; aac at 64 kbit/s, 44.1 kHz stereo.
void FFmpegCLI(benchmark::State &state)
{
    Source &source = TheSource();
    MVHLSServer *server = MVHLSServerCreate(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    int kbps = TWH264EncoderBitrateForQuality(MVHLSServerGetTranscodeQuality(server)) / 1000;
    MVHLSServerDestroy(server);
    std::string command =
        "ffmpeg -nostdin -loglevel error -y -i " + source.path + " -map 0 -c:v libx264 -preset " +
        kTWH264X264Preset + " -tune " + kTWH264X264Tune + " -profile:v main -pix_fmt yuv420p -b:v " +
        std::to_string(kbps) + "k -maxrate " + std::to_string(kbps) + "k -bufsize " + std::to_string(kbps) +
        "k -x264-params bframes=0:cabac=0:keyint=75:scenecut=0 -c:a aac -b:a 64k -ar 44100 "
        "-ac 2 -f mpegts " +
        source.dir + "/cli.ts";
    for (auto _ : state) {
        if (Run(command) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
    struct stat st {};
    if (stat((source.dir + "/cli.ts").c_str(), &st) == 0) state.counters["segment_bytes"] = double(st.st_size);
    state.counters["realtime"] =
        benchmark::Counter(source.seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FFmpegCLI)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(MVBenchIterations(5));

} // namespace

int main(int argc, char **argv)
{
    return MVBenchRunWithRatios(argc, argv, {{"SegmentTranscode", "FFmpegCLI"}});
}
