// The mirroring sender's per-frame packet work at 1080p60 frame sizes (a
// 25 Mbit/s stream: 52 KB average frames, 300 KB key frames): the 128-byte
// header and the payload encrypted with the sender's AES-128-CTR keystream or
// ChaCha20-Poly1305 (header as AAD, nonce advanced per packet), beside the
// same ciphers through OpenSSL EVP alone (what `openssl speed -evp` measures),
// whose figures the run also prints from `openssl speed` itself outside quick
// mode. The run ends with each pair's figures and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "mv_bench.h"
#include "high-level-airplay-units/PacketFormats/airplay_videopacket.h"
#include "socket-set/ciphers/airplay_cipher.h"

namespace {

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIV[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

void Header(uint8_t *header, size_t payload)
{
    initHeader(header, kMVMirrorPacketVideo, mv_size{1920, 1080}, mv_size{1920, 1080}, 1920);
    timeval now{};
    gettimeofday(&now, nullptr);
    headerSetPresentationTime(header, &now);
    headerSetDataLength(header, uint32_t(payload));
}

void SenderAESCTR(benchmark::State &state)
{
    size_t n = size_t(state.range(0));
    std::vector<uint8_t> frame(n, 0x5a), packet(n + kMVMirrorHeaderSize);
    airplay_cipher_context ctx{};
    airplay_init_aes(&ctx, kKey, kIV);
    for (auto _ : state) {
        Header(packet.data(), n);
        airplay_decrypt(&ctx, frame.data(), n, packet.data() + kMVMirrorHeaderSize);
        benchmark::DoNotOptimize(packet.data());
    }
    airplay_gcm_cleanup(&ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void SenderChaCha(benchmark::State &state)
{
    size_t n = size_t(state.range(0));
    std::vector<uint8_t> frame(n, 0x5a), packet(n + 16 + kMVMirrorHeaderSize);
    airplay_cipher_context ctx{};
    airplay_init_chacha20_poly1305(&ctx, kKey);
    for (auto _ : state) {
        Header(packet.data(), n + 16);
        int length = 0;
        airplay_encrypt_chacha20_poly1305_append_aad(&ctx, packet.data(), kMVMirrorHeaderSize, frame.data(),
                                                     n, packet.data() + kMVMirrorHeaderSize, &length);
        for (uint8_t &b : ctx.nonce)
            if (++b != 0) break;
        benchmark::DoNotOptimize(packet.data());
    }
    airplay_gcm_cleanup(&ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void EVPAESCTR(benchmark::State &state)
{
    size_t n = size_t(state.range(0));
    std::vector<uint8_t> frame(n, 0x5a), out(n);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, kIV);
    for (auto _ : state) {
        int length = 0;
        EVP_EncryptUpdate(ctx, out.data(), &length, frame.data(), int(n));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void EVPChaCha(benchmark::State &state)
{
    size_t n = size_t(state.range(0));
    std::vector<uint8_t> frame(n, 0x5a), out(n + 16);
    uint8_t aad[kMVMirrorHeaderSize] = {};
    uint8_t nonce[12] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey, nonce);
    for (auto _ : state) {
        int length = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, nullptr, &length, aad, sizeof(aad));
        EVP_EncryptUpdate(ctx, out.data(), &length, frame.data(), int(n));
        EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
        nonce[4]++;
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void Sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(52 * 1024)->Arg(300 * 1024)->MinTime(MVBenchMinTime(0.5));
}

BENCHMARK(SenderAESCTR)->Apply(Sizes);
BENCHMARK(EVPAESCTR)->Apply(Sizes);
BENCHMARK(SenderChaCha)->Apply(Sizes);
BENCHMARK(EVPChaCha)->Apply(Sizes);

} // namespace

int main(int argc, char **argv)
{
    MVBenchRunWithRatios(argc, argv,
                         {{"SenderAESCTR/53248", "EVPAESCTR/53248"},
                          {"SenderAESCTR/307200", "EVPAESCTR/307200"},
                          {"SenderChaCha/53248", "EVPChaCha/53248"},
                          {"SenderChaCha/307200", "EVPChaCha/307200"}});
    if (!MVBenchQuick()) {
        std::fflush(stdout);
        for (const char *cipher : {"aes-128-ctr", "chacha20-poly1305"}) {
            std::string command = std::string("openssl speed -evp ")
                                      .append(cipher)
                                      .append(" -bytes 53248 -seconds 1 2>/dev/null | tail -1");
            if (std::system(command.c_str()) != 0) std::printf("openssl speed %s did not run\n", cipher);
        }
    }
    return 0;
}
