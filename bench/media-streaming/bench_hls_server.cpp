// Fetching one 8 MiB MPEG-TS segment over loopback from the HLS server, beside
// nginx (Debian's defaults, a private configuration on an ephemeral loopback
// port) serving the same bytes from a file: from a held buffer, and while a
// transcode hands the bytes over in 64 KiB pieces. Besides the throughput,
// each reports the server's CPU time per fetch (ours: the process's CPU time
// less the fetching thread's; nginx: its worker processes'), and the end
// prints the CPU ratio.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <fstream>
#include <string>
#include <thread>

#include "media-streaming/media-streaming.h"
#include "mv_bench.h"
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

double ThreadCPU()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double ProcessCPU()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the children of `parent` (nginx's workers), from /proc.
double ChildrenCPU(pid_t parent)
{
    double total = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    static const double tick = double(sysconf(_SC_CLK_TCK));
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name: state ppid ... utime (14th) stime (15th).
        char state;
        long ppid;
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state, &ppid,
                        &utime, &stime) != 4)
            continue;
        if (pid_t(ppid) == parent) total += double(utime + stime) / tick;
    }
    closedir(proc);
    return total;
}

std::map<std::string, double> g_cpuPerFetch; // milliseconds, by benchmark

void ReportCPU(benchmark::State &state, const char *name, double seconds)
{
    double perFetch = state.iterations() ? seconds * 1e3 / double(state.iterations()) : 0;
    state.counters["cpu_ms_per_fetch"] = perFetch;
    g_cpuPerFetch[name] = perFetch;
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
    double process = ProcessCPU(), own = ThreadCPU();
    for (auto _ : state)
        bytes += Fetch(s.Port(), s.base + "media_7_segment_0.ts");
    ReportCPU(state, "HLSServerHeldSegment", (ProcessCPU() - process) - (ThreadCPU() - own));
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["transcodes"] = s.transcodes.load();
}
BENCHMARK(HLSServerHeldSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(MVBenchMinTime(2));

void HLSServerStreamedWhileTranscoding(benchmark::State &state)
{
    Server s;
    size_t bytes = 0;
    int quality = 0;
    double process = ProcessCPU(), own = ThreadCPU();
    for (auto _ : state) {
        MVHLSServerSetTranscodeQuality(s.server, ++quality); // another variant each time
        bytes += Fetch(s.Port(), s.base + "media_7_segment_0.ts");
    }
    // The transcode handler's own copy is counted too.
    ReportCPU(state, "HLSServerStreamedWhileTranscoding", (ProcessCPU() - process) - (ThreadCPU() - own));
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["transcodes"] = s.transcodes.load();
}
BENCHMARK(HLSServerStreamedWhileTranscoding)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(MVBenchMinTime(2));

// A free loopback port (bound and let go; nginx takes it right after).
uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The same bytes as a file served by nginx with Debian's default http
// settings (sendfile, tcp_nopush, gzip, access log, automatic workers).
void Nginx(benchmark::State &state)
{
    char dir[] = "/tmp/mv-bench-nginx-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    chmod(dir, 0755); // the workers run as another user
    std::string d = dir;
    std::ofstream(d + "/segment.ts", std::ios::binary) << Pattern();
    chmod((d + "/segment.ts").c_str(), 0644);
    uint16_t port = FreePort();
    {
        std::ofstream conf(d + "/nginx.conf");
        conf << "worker_processes auto;\npid " << d << "/nginx.pid;\nerror_log " << d
             << "/error.log;\ndaemon off;\nevents { worker_connections 768; }\nhttp {\n"
             << "  sendfile on;\n  tcp_nopush on;\n  types_hash_max_size 2048;\n"
             << "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
             << "  access_log " << d << "/access.log;\n  gzip on;\n"
             << "  client_body_temp_path " << d << "/body;\n"
             << "  server { listen 127.0.0.1:" << port << "; root " << d << "; }\n}\n";
    }
    pid_t child = fork();
    if (child == 0) {
        std::string conf = d + "/nginx.conf";
        execlp("nginx", "nginx", "-p", dir, "-c", conf.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    size_t got = 0;
    for (int i = 0; i < 400 && got == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        got = Fetch(port, "/segment.ts");
    }
    if (got == 0) state.SkipWithError("nginx did not answer (is it installed?)");
    size_t bytes = 0;
    double workers = ChildrenCPU(child);
    if (got)
        for (auto _ : state)
            bytes += Fetch(port, "/segment.ts");
    if (got) ReportCPU(state, "Nginx", ChildrenCPU(child) - workers);
    state.SetBytesProcessed(int64_t(bytes));
    kill(child, SIGQUIT); // finish what is under way, then end
    waitpid(child, nullptr, 0);
    std::string rm = "rm -rf " + d;
    if (std::system(rm.c_str()) != 0) state.SkipWithError("cleanup failed");
}
BENCHMARK(Nginx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(MVBenchMinTime(2));

} // namespace

int main(int argc, char **argv)
{
    MVBenchRunWithRatios(argc, argv, {{"HLSServerHeldSegment", "Nginx"}, {"HLSServerStreamedWhileTranscoding", "Nginx"}});
    for (const char *ours : {"HLSServerHeldSegment", "HLSServerStreamedWhileTranscoding"}) {
        auto a = g_cpuPerFetch.find(ours), b = g_cpuPerFetch.find("Nginx");
        if (a == g_cpuPerFetch.end() || b == g_cpuPerFetch.end() || b->second <= 0) continue;
        std::printf("cpu ratio %s %.3f ms per fetch | Nginx %.3f ms per fetch | %.3fx\n", ours, a->second, b->second,
                    a->second / b->second);
    }
    return 0;
}
