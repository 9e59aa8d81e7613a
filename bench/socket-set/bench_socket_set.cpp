// Loopback throughput of the socket set beside socat moving the same bytes:
// one TCP socket sending through the send ring, and 96 sockets receiving at
// once.
#include <benchmark/benchmark.h>

#include "mv_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "socket-set/socket-set.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const size_t kTotal = 256u << 20;  // bytes moved per iteration
const size_t kPiece = 64u << 10;

int ListenAny(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, 128);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A connected pair: *mine goes to the set, the answer is the peer.
int Pair(int *mine)
{
    int port;
    int l = ListenAny(&port);
    *mine = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connect(*mine, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int peer = accept(l, nullptr, nullptr);
    close(l);
    return peer;
}

void Drain(int fd, size_t bytes)
{
    std::vector<char> buffer(1 << 20);
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        got += size_t(n);
    }
}

void BM_SendRingOneSocket(benchmark::State &state)
{
    TWLogUpdateLevel(kTWLogLevelError);
    TWSocketSet *set = createSocketSet();
    int mine;
    int peer = Pair(&mine);
    SocketSetAddExistingConnectedTCPSocketToSet(set, mine, 1, false);
    std::vector<char> piece(kPiece, 'r');
    for (auto _ : state) {
        std::thread reader(Drain, peer, kTotal);
        for (size_t sent = 0; sent < kTotal; sent += kPiece) {
            // Back-pressure through the fill query, as the streaming callers do.
            while (TWSocketSetGetSendBufferSizeForTag(set, 1) > (8u << 20)) std::this_thread::yield();
            SocketSetSendDataToSocketWithTag(set, piece.data(), piece.size(), 1);
        }
        reader.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    SocketSetClose(set);
    close(peer);
}
BENCHMARK(BM_SendRingOneSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(MVBenchMinTime(2));

struct Counter {
    std::atomic<size_t> bytes{0};
};

void OnReceive(TWSocketSet *, int, unsigned char *, size_t length, void *ctx)
{
    static_cast<Counter *>(ctx)->bytes.fetch_add(length, std::memory_order_relaxed);
}

void BM_Receive96Sockets(benchmark::State &state)
{
    TWLogUpdateLevel(kTWLogLevelError);
    TWSocketSet *set = createSocketSet();
    Counter counter;
    SocketSetSetCallbacks(set, nullptr, nullptr, nullptr, OnReceive, nullptr, &counter);
    std::vector<int> peers;
    for (int tag = 0; tag < 96; tag++) {
        int mine;
        peers.push_back(Pair(&mine));
        SocketSetAddExistingConnectedTCPSocketToSet(set, mine, tag, false);
    }
    const size_t each = kTotal / 96;
    for (auto _ : state) {
        size_t start = counter.bytes.load();
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; w++)
            writers.emplace_back([&, w] {
                std::vector<char> piece(kPiece, 'w');
                for (int p = w; p < 96; p += 4)
                    for (size_t sent = 0; sent < each;) {
                        ssize_t n = write(peers[size_t(p)], piece.data(), std::min(kPiece, each - sent));
                        if (n <= 0) return;
                        sent += size_t(n);
                    }
            });
        for (auto &t : writers) t.join();
        while (counter.bytes.load() - start < each * 96) std::this_thread::yield();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(each * 96));
    SocketSetClose(set);
    for (int p : peers) close(p);
}
BENCHMARK(BM_Receive96Sockets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(MVBenchMinTime(2));

// socat moving the same bytes over loopback: one sender, one receiver.
void BM_SocatLoopback(benchmark::State &state)
{
    for (auto _ : state) {
        int port;
        int l = ListenAny(&port);
        close(l);
        std::string rx = "socat -b 131072 -u TCP-LISTEN:" + std::to_string(port) + ",reuseaddr OPEN:/dev/null & sleep 0.2; ";
        std::string tx = "head -c " + std::to_string(kTotal) + " /dev/zero | socat -b 131072 -u STDIN TCP:127.0.0.1:" +
                         std::to_string(port) + "; wait";
        // Only the transfer is timed, not the start-up pause.
        std::string cmd = "sh -c '" + rx + "start=$(date +%s%N); " + tx +
                          "; end=$(date +%s%N); echo $((end - start))'";
        FILE *p = popen(cmd.c_str(), "r");
        long long ns = 0;
        if (p) {
            if (fscanf(p, "%lld", &ns) != 1) ns = 0;
            pclose(p);
        }
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_SocatLoopback)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(MVBenchIterations(5));

}  // namespace
