// Sealing and opening throughput of the transport framings, beside OpenSSL's
// own EVP loop in the same run (what `openssl speed -evp chacha20-poly1305`
// and `-evp aes-128-gcm` time: one context, EVP updates of the message size).
// run.sh also runs `openssl speed` itself.
//
//   BM_OpenSSL            the anchor: EVP updates on one keyed context
//   BM_OpenSSLMessage     OpenSSL's per-message sequence (IV, AAD, data, tag)
//   BM_SealFrame/OpenFrame the framing into the caller's memory (no allocation)
//   BM_Seal/Open          the allocating framing the socket set uses
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "socket-set/ciphers/airplay_cipher.h"

namespace {

enum Kind { kChaCha, kGCM };

void setUp(airplay_cipher_context *c, Kind kind)
{
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9};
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

long sealFrame(airplay_cipher_context *c, Kind kind, const uint8_t *p, size_t n, uint8_t *frame,
               size_t capacity)
{
    return kind == kChaCha ? airplay_seal_chacha20_poly1305_frame(c, p, n, false, frame, capacity)
                           : airplay_seal_gcm_frame(c, p, n, frame, capacity);
}

size_t headerOf(Kind kind)
{
    return kind == kChaCha ? 2 : 4;
}

void BM_OpenSSL(benchmark::State &state, Kind kind, bool encrypt)
{
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9};
    std::vector<uint8_t> buffer(size_t(state.range(0)), 0x5A);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, kind == kChaCha ? EVP_chacha20_poly1305() : EVP_aes_128_gcm(), nullptr, key, iv,
                      encrypt ? 1 : 0);
    for (auto _ : state) {
        int written = 0;
        EVP_CipherUpdate(ctx, buffer.data(), &written, buffer.data(), int(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
}

// OpenSSL's own per-message sequence on one keyed context: IV, AAD, data,
// final, tag (what `openssl speed -aead` times, plus the tag).
void BM_OpenSSLMessage(benchmark::State &state, Kind kind, bool encrypt)
{
    uint8_t key[32] = {1, 2, 3}, iv[16] = {9}, tag[16] = {};
    size_t n = size_t(state.range(0));
    std::vector<uint8_t> buffer(n + 4, 0x5A);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, kind == kChaCha ? EVP_chacha20_poly1305() : EVP_aes_128_gcm(), nullptr, nullptr,
                      nullptr, encrypt ? 1 : 0);
    if (kind == kGCM) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0);
    for (auto _ : state) {
        int written = 0;
        iv[0]++;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0);
        EVP_CipherUpdate(ctx, nullptr, &written, buffer.data(), 2);
        EVP_CipherUpdate(ctx, buffer.data() + 4, &written, buffer.data() + 4, int(n));
        if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        EVP_CipherFinal_ex(ctx, buffer.data() + 4 + n, &written); // fails on decrypt: the tag is made up
        if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
}

void BM_SealFrame(benchmark::State &state, Kind kind)
{
    airplay_cipher_context c{};
    setUp(&c, kind);
    size_t n = size_t(state.range(0));
    // The message is built where the ciphertext goes and sealed in place.
    std::vector<uint8_t> frame(n + 26, 0x5A);
    for (auto _ : state) {
        long length = sealFrame(&c, kind, frame.data() + headerOf(kind), n, frame.data(), frame.size());
        if (length < 0) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    airplay_gcm_cleanup(&c);
}

void BM_OpenFrame(benchmark::State &state, Kind kind)
{
    airplay_cipher_context w{}, r{};
    setUp(&w, kind);
    setUp(&r, kind);
    size_t n = size_t(state.range(0));
    std::vector<uint8_t> plain(n, 0x5A), frame(n + 26), scratch(n + 26);
    long length = sealFrame(&w, kind, plain.data(), n, frame.data(), frame.size());
    // One frame opened again and again into a scratch buffer: the reader's
    // counter goes back one step before each open.
    uint8_t iv[16], nonce[8];
    std::copy(r.iv, r.iv + 16, iv);
    std::copy(r.nonce, r.nonce + 8, nonce);
    for (auto _ : state) {
        std::copy(iv, iv + 16, r.iv);
        std::copy(nonce, nonce + 8, r.nonce);
        size_t plainLength = 0, frameLength = 0;
        int rc = kind == kChaCha
                     ? airplay_open_chacha20_poly1305_frame(&r, frame.data(), size_t(length), scratch.data(),
                                                            &plainLength, &frameLength)
                     : airplay_open_gcm_frame(&r, frame.data(), size_t(length), scratch.data(), &plainLength,
                                              &frameLength);
        if (rc != 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(scratch.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    airplay_gcm_cleanup(&w);
    airplay_gcm_cleanup(&r);
}

void BM_Seal(benchmark::State &state, Kind kind)
{
    airplay_cipher_context c{};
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
    airplay_cipher_context w{}, r{};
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
            setUp(&r, kind);
            next = 0;
            state.ResumeTiming();
        }
        uint8_t *out = nullptr;
        uint32_t length = 0;
        int rc = kind == kChaCha
                     ? airplay_decrypt_chacha20_poly1305(&r, frames[next].data(), frames[next].size(), &out,
                                                         &length)
                     : airplay_decrypt_gcm(&r, frames[next].data(), frames[next].size(), &out, &length);
        if (rc != 0) state.SkipWithError("open failed");
        next++;
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    airplay_gcm_cleanup(&w);
    airplay_gcm_cleanup(&r);
}

} // namespace

BENCHMARK_CAPTURE(BM_OpenSSL, chacha20_poly1305_encrypt, kChaCha, true)->Arg(16384);
BENCHMARK_CAPTURE(BM_OpenSSLMessage, chacha20_poly1305_encrypt, kChaCha, true)->Arg(16384);
BENCHMARK_CAPTURE(BM_SealFrame, chacha20_poly1305, kChaCha)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_Seal, chacha20_poly1305, kChaCha)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_OpenSSL, chacha20_poly1305_decrypt, kChaCha, false)->Arg(16384);
BENCHMARK_CAPTURE(BM_OpenSSLMessage, chacha20_poly1305_decrypt, kChaCha, false)->Arg(16384);
BENCHMARK_CAPTURE(BM_OpenFrame, chacha20_poly1305, kChaCha)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_Open, chacha20_poly1305, kChaCha)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_OpenSSL, aes_128_gcm_encrypt, kGCM, true)->Arg(16384);
BENCHMARK_CAPTURE(BM_OpenSSLMessage, aes_128_gcm_encrypt, kGCM, true)->Arg(16384);
BENCHMARK_CAPTURE(BM_SealFrame, aes_128_gcm, kGCM)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_Seal, aes_128_gcm, kGCM)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_OpenSSL, aes_128_gcm_decrypt, kGCM, false)->Arg(16384);
BENCHMARK_CAPTURE(BM_OpenSSLMessage, aes_128_gcm_decrypt, kGCM, false)->Arg(16384);
BENCHMARK_CAPTURE(BM_OpenFrame, aes_128_gcm, kGCM)->Arg(1024)->Arg(16384)->Arg(65535);
BENCHMARK_CAPTURE(BM_Open, aes_128_gcm, kGCM)->Arg(1024)->Arg(16384)->Arg(65535);
namespace {

// AES-128-CBC audio payloads (whole blocks from the stored IV, the tail in the
// clear): ours on the kept ECB context, beside the obvious per-packet EVP
// sequence (a new CBC context for every packet, as the decryption does).
void BM_AudioCBCEncrypt(benchmark::State &state)
{
    airplay_cipher_context c{};
    uint8_t key[16] = {1, 2, 3}, iv[16] = {9};
    airplay_init_aes(&c, key, iv);
    std::vector<uint8_t> in(size_t(state.range(0)), 0x5A), out(in.size());
    for (auto _ : state) {
        airplay_audio_encrypt(&c, in.data(), int(in.size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    airplay_gcm_cleanup(&c);
}

void BM_AudioCBCOpenSSLPerPacket(benchmark::State &state)
{
    uint8_t key[16] = {1, 2, 3}, iv[16] = {9};
    std::vector<uint8_t> in(size_t(state.range(0)), 0x5A), out(in.size());
    int whole = int(in.size()) & ~15;
    for (auto _ : state) {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int written = 0;
        EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out.data(), &written, in.data(), whole);
        EVP_CIPHER_CTX_free(c);
        std::copy(in.begin() + whole, in.end(), out.begin() + whole);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_AudioCBCEncrypt)->Arg(37)->Arg(700)->Arg(1408);
BENCHMARK(BM_AudioCBCOpenSSLPerPacket)->Arg(37)->Arg(700)->Arg(1408);
BENCHMARK_MAIN();
