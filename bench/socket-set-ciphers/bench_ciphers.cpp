// Sealing and opening throughput of the transport framings, to set beside
// `openssl speed -evp chacha20-poly1305` and `-evp aes-128-gcm` (see run.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "socket-set/ciphers/airplay_cipher.h"

namespace {

enum Kind { kChaCha, kGCM };

void setUp(airplay_cipher_context *c, Kind kind)
{
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9};
    *c = {};
    if (kind == kChaCha)
        airplay_init_chacha20_poly1305(c, key);
    else
        airplay_decrypt_init_gcm(c, iv, 16, key, 16);
}

int seal(airplay_cipher_context *c, Kind kind, const uint8_t *p, size_t n, uint8_t **out, uint32_t *length)
{
    return kind == kChaCha ? airplay_encrypt_chacha20_poly1305(c, p, n, out, length)
                           : airplay_encrypt_gcm(c, p, n, out, length);
}

void BM_Seal(benchmark::State &state, Kind kind)
{
    airplay_cipher_context c;
    setUp(&c, kind);
    std::vector<uint8_t> plain(size_t(state.range(0)), 0x5A);
    for (auto _ : state) {
        uint8_t *out = nullptr;
        uint32_t length = 0;
        seal(&c, kind, plain.data(), plain.size(), &out, &length);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    airplay_gcm_cleanup(&c);
}

void BM_Open(benchmark::State &state, Kind kind)
{
    airplay_cipher_context w, r;
    setUp(&w, kind);
    std::vector<uint8_t> plain(size_t(state.range(0)), 0x5A);
    // Frames sealed ahead, opened in order by a reader in step with the writer.
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 256; i++) {
        uint8_t *out = nullptr;
        uint32_t length = 0;
        seal(&w, kind, plain.data(), plain.size(), &out, &length);
        frames.emplace_back(out, out + length);
        free(out);
    }
    size_t next = 0;
    setUp(&r, kind);
    for (auto _ : state) {
        if (next == frames.size()) {
            state.PauseTiming();
            airplay_gcm_cleanup(&r);
            setUp(&r, kind);
            next = 0;
            state.ResumeTiming();
        }
        uint8_t *out = nullptr;
        uint32_t length = 0;
        int rc = kind == kChaCha
                     ? airplay_decrypt_chacha20_poly1305(&r, frames[next].data(), frames[next].size(), &out, &length)
                     : airplay_decrypt_gcm(&r, frames[next].data(), frames[next].size(), &out, &length);
        if (rc != 0) state.SkipWithError("open failed");
        next++;
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    airplay_gcm_cleanup(&w);
    airplay_gcm_cleanup(&r);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Seal, chacha20_poly1305, kChaCha)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_Open, chacha20_poly1305, kChaCha)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_Seal, aes_128_gcm, kGCM)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_Open, aes_128_gcm, kGCM)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_MAIN();
