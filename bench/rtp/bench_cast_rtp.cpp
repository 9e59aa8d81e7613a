// Packetising and encrypting a 1080p30 H.264 stream into Cast RTP (admit,
// AES-128-CTR, 1453-byte packets, send to a null sink, acknowledge), beside
// plain EVP AES-128-CTR over the same frames in the same run; run.sh adds
// `openssl speed -evp aes-128-ctr`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "mv_bench.h"
#include "rtp/CastRTPSourceStream.h"
#include "twfoundation/TWData.h"

namespace {

// About 8 Mbit/s at 30 frames per second: 30 KB delta frames and a 200 KB
// key frame every 60 frames.
struct Frames {
    std::vector<std::vector<uint8_t>> frames;
    size_t bytes = 0;
    Frames()
    {
        std::mt19937 random(1080);
        for (int i = 0; i < 60; i++) {
            size_t size = i == 0 ? 200000 : 25000 + random() % 10000;
            std::vector<uint8_t> f(size);
            for (auto &b : f)
                b = uint8_t(random());
            bytes += size;
            frames.push_back(std::move(f));
        }
    }
};

const Frames &Stream1080p30()
{
    static Frames frames;
    return frames;
}

int64_t Sink(void *, const uint8_t *bytes, size_t length)
{
    benchmark::DoNotOptimize(bytes);
    return int64_t(length);
}

// Media packets reach the sink as the mirroring loop takes them: headers and
// payload apart.
int64_t PiecesSink(void *, const uint8_t *header, size_t headerLength, const uint8_t *payload,
                   size_t payloadLength)
{
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(payload);
    return int64_t(headerLength + payloadLength);
}

void BM_CastRTPPacketiseEncryptSend(benchmark::State &state)
{
    const Frames &input = Stream1080p30();
    uint8_t keyBytes[16] = {1, 2, 3}, maskBytes[16] = {4, 5, 6};
    TWData *key = TWDataWithBytes(keyBytes, 16);
    TWData *mask = TWDataWithBytes(maskBytes, 16);
    timeval start{};
    gettimeofday(&start, nullptr);
    CastRTPSourceStream *stream = CastRTPSourceStreamCreate(1, 96, key, mask, Sink, nullptr, &start,
                                                            CastRTPSourceStreamGetVideoRTPTimestamp, 24);
    CastRTPSourceStreamSetPiecesSendCallback(stream, PiecesSink);
    CastRTCPSegmentAckNack ack{};
    ack.mediaSsrc = 1;
    size_t frames = 0;
    for (auto _ : state) {
        for (const auto &f : input.frames) {
            timeval now{};
            gettimeofday(&now, nullptr);
            CastRTPSourceAddFrameToQueue(stream, f.data(), f.size(), &now, &f == &input.frames[0]);
            while (CastRTPSourceStreamSendNextFromQueue(stream, &now) > 0) {
            }
            ack.ackFrameId = uint8_t(CastRTPSourceStreamGetLastFrameId(stream));
            CastRTPSourceStreamHandleAckNack(stream, &ack);
            frames++;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.bytes));
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    CastRTPSourceStreamDestroy(stream);
    TWObjectRelease(key);
    TWObjectRelease(mask);
}

// The anchor: AES-128-CTR alone over the same frames, one keystream per frame.
void BM_EVPAES128CTRSameFrames(benchmark::State &state)
{
    const Frames &input = Stream1080p30();
    uint8_t key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    std::vector<uint8_t> out(200000);
    size_t frames = 0;
    for (auto _ : state) {
        for (const auto &f : input.frames) {
            int n = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(ctx, out.data(), &n, f.data(), int(f.size()));
            benchmark::DoNotOptimize(out.data());
            frames++;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.bytes));
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    EVP_CIPHER_CTX_free(ctx);
}

} // namespace

BENCHMARK(BM_CastRTPPacketiseEncryptSend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EVPAES128CTRSameFrames)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return MVBenchRunWithRatios(argc, argv, {{"BM_CastRTPPacketiseEncryptSend", "BM_EVPAES128CTRSameFrames"}});
}
