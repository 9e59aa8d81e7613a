// Fetching one 8 MiB MPEG-TS segment over loopback from the HLS server, beside
// python3's http.server sending the same bytes from a file: from a held
// buffer, and while a transcode hands the bytes over in 64 KiB pieces.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "media-streaming/media-streaming.h"
#include "twfoundation/twfoundation.h"

namespace {

const size_t kSegment = 8u << 20;

std::string Pattern()
{
    std::string bytes(kSegment, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char(i * 31 + (i >> 12));
    return bytes;
}

// GET over a fresh connection, read to the server's close; answers the bytes read.
size_t Fetch(uint16_t port, const std::string &path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return 0;
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        close(fd);
        return 0;
    }
    static char buffer[1 << 18];
    size_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        total += size_t(n);
    }
    close(fd);
    return total;
}

struct Server {
    MVHLSServer *server;
    std::string base; // "/<token>/"
    std::string bytes = Pattern();
    std::atomic<int> transcodes{0};

    Server()
    {
        server = MVHLSServerCreate(0, OnReady, nullptr, nullptr, nullptr, nullptr, nullptr, this);
        MVHLSMediaHandlers handlers{};
        handlers.initialize = [](MVHLSServer *, MVHLSMediaFile *file, void *) {
            file->videoStreamIndex = 0;
            file->audioStreamIndex = 1;
            MVHLSMediaFileAddSegment(file, 0, 10, 0, 0, -1);
            return 0;
        };
        handlers.transcodeSegment = [](MVHLSServer *, MVHLSTranscodeJob *job, MVHLSMediaSegment *segment,
                                       void *context) {
            auto *self = static_cast<Server *>(context);
            self->transcodes++;
            const auto *data = reinterpret_cast<const uint8_t *>(self->bytes.data());
            for (size_t at = 0; at < self->bytes.size();) {
                at = std::min(self->bytes.size(), at + (64u << 10));
                if (MVHLSTranscodeJobDeliver(job, data, int(at), 1024) == 0) return false;
            }
            auto *copy = static_cast<uint8_t *>(std::malloc(self->bytes.size()));
            std::memcpy(copy, self->bytes.data(), self->bytes.size());
            MVHLSMediaFileStoreSegmentBuffer(job->file, segment, copy, int(self->bytes.size()));
            return true;
        };
        MVHLSServerSetMediaHandlers(server, &handlers, this);
        MVHLSServerStart(server);
        TWString *path = TWStringWithCString("/bench/movie.mkv", 0);
        MVHLSServerAddMediaFile(server, path, 7, kMVHLSFileTypeMedia, -1);
        TWStringRelease(path);
        for (int i = 0; i < 2000 && base.empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Server() { MVHLSServerDestroy(server); }
    static int OnReady(MVHLSServer *, uint32_t, TWString *url, MVHLSFileType, TWString *, void *context)
    {
        std::string u = TWStringCString(url);
        size_t path = u.find('/', 7);
        static_cast<Server *>(context)->base = u.substr(path, u.rfind('/') + 1 - path);
        return 0;
    }
    uint16_t Port() { return MVHLSServerGetPort(server); }
};

void HLSServerHeldSegment(benchmark::State &state)
{
    Server s;
    Fetch(s.Port(), s.base + "media_7_segment_0.ts"); // transcoded once, then held
    size_t bytes = 0;
    for (auto _ : state)
        bytes += Fetch(s.Port(), s.base + "media_7_segment_0.ts");
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["transcodes"] = s.transcodes.load();
}
BENCHMARK(HLSServerHeldSegment)->Unit(benchmark::kMillisecond)->UseRealTime();

void HLSServerStreamedWhileTranscoding(benchmark::State &state)
{
    Server s;
    size_t bytes = 0;
    int quality = 0;
    for (auto _ : state) {
        MVHLSServerSetTranscodeQuality(s.server, ++quality); // another variant each time
        bytes += Fetch(s.Port(), s.base + "media_7_segment_0.ts");
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["transcodes"] = s.transcodes.load();
}
BENCHMARK(HLSServerStreamedWhileTranscoding)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as a file served by python3 -m http.server.
void PythonHttpServer(benchmark::State &state)
{
    char dir[] = "/tmp/mv-bench-hls-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::ofstream(std::string(dir) + "/segment.ts", std::ios::binary) << Pattern();
    int port = 20000 + int(getpid() % 20000);
    pid_t child = fork();
    if (child == 0) {
        std::string p = std::to_string(port);
        execlp("python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory",
               dir, static_cast<char *>(nullptr));
        _exit(127);
    }
    size_t got = 0;
    for (int i = 0; i < 400 && got == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        got = Fetch(uint16_t(port), "/segment.ts");
    }
    size_t bytes = 0;
    for (auto _ : state)
        bytes += Fetch(uint16_t(port), "/segment.ts");
    state.SetBytesProcessed(int64_t(bytes));
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::string rm = std::string("rm -rf ") + dir;
    if (std::system(rm.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(PythonHttpServer)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
