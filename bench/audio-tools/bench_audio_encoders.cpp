// Encoding speed of each audio encoder as a multiple of real time
// (counter x_realtime: seconds of audio encoded per second), fed the way the
// capture feeds them: 512-frame blocks of 44.1 kHz stereo float. For
// comparison, FFmpeg's ALAC encoder left at its own 4096-frame packets (ours is
// the same encoder held to 352-frame packets).
#include <benchmark/benchmark.h>

#include "audio-tools/audio-tools.h"
#include "audio-tools/audio_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 512;

// One second of a 1 kHz tone with a little noise, so that no encoder sees
// pure silence or a trivially predictable signal.
std::vector<uint8_t> OneSecond(bool isFloat, int rate = kRate) {
    auto bytes = audiotest::Sine(rate, 2, size_t(rate), 1000, 0.5, isFloat);
    uint32_t seed = 1;
    if (isFloat) {
        auto *f = reinterpret_cast<float *>(bytes.data());
        for (size_t i = 0; i < bytes.size() / 4; i++) {
            seed = seed * 1664525u + 1013904223u;
            f[i] += float(int32_t(seed) >> 8) * 1e-9f;
        }
    }
    return bytes;
}

void NoPacket(void *, const void *, uint32_t, struct timeval, TWTimestamp, uint64_t, void *context) {
    ++*static_cast<uint64_t *>(context);
}

template <typename Encode> void Run(benchmark::State &state, const std::vector<uint8_t> &second, size_t frameBytes,
                                    int blockFrames, Encode encode) {
    const size_t blockBytes = size_t(blockFrames) * frameBytes;
    for (auto _ : state) {
        for (size_t offset = 0; offset + blockBytes <= second.size(); offset += blockBytes) {
            encode(second.data() + offset, uint32_t(blockBytes));
        }
    }
    const double seconds = double(second.size() / blockBytes * blockBytes) / double(second.size());
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * seconds, benchmark::Counter::kIsRate);
}

void BM_AAC_LC(benchmark::State &state) {
    TWAudioFormat in = audiotest::PCMFormat(kRate, 2, true);
    TWAudioFormat out = audiotest::TargetFormat(kRate, 2, 1024, kTWAudioFormatAAC);
    TWAACAudioEncoder *encoder = TWAACAudioEncoderCreate(&in, &out);
    uint64_t packets = 0;
    TWAACAudioEncoderSetCallbacks(encoder, NoPacket, &packets);
    auto second = OneSecond(true);
    Run(state, second, 8, kBlock, [&](const uint8_t *p, uint32_t n) {
        TWAACAudioEncoderEncode(encoder, p, n, n / 8, timeval{0, 0}, {0, 0}, 0);
    });
    TWAACAudioEncoderDestroy(encoder);
}
BENCHMARK(BM_AAC_LC)->Unit(benchmark::kMillisecond);

void BM_ALAC_352(benchmark::State &state) {
    TWAudioFormat in = audiotest::PCMFormat(kRate, 2, true);
    TWAudioFormat out = audiotest::TargetFormat(kRate, 2, 352);
    TWALACAudioEncoder *encoder = TWALACAudioEncoderCreate(&in, &out);
    uint64_t packets = 0;
    TWALACAudioEncoderSetCallbacks(encoder, NoPacket, &packets);
    auto second = OneSecond(true);
    Run(state, second, 8, kBlock, [&](const uint8_t *p, uint32_t n) {
        TWALACAudioEncoderEncode(encoder, p, n, n / 8, timeval{0, 0}, {0, 0}, 0);
    });
    TWALACAudioEncoderDestroy(encoder);
}
BENCHMARK(BM_ALAC_352)->Unit(benchmark::kMillisecond);

void BM_Opus_From44100Float(benchmark::State &state) {
    TWAudioFormat in = audiotest::PCMFormat(kRate, 2, true);
    TWAudioFormat out = audiotest::TargetFormat(48000, 2, 480);
    TWOpusAudioEncoder *encoder = TWOpusAudioEncoderCreate(&in, &out);
    uint64_t packets = 0;
    TWOpusAudioEncoderSetCallbacks(encoder, NoPacket, &packets);
    auto second = OneSecond(true);
    Run(state, second, 8, kBlock, [&](const uint8_t *p, uint32_t n) {
        TWOpusAudioEncoderEncode(encoder, p, n, n / 8, timeval{0, 0}, {0, 0}, 0);
    });
    TWOpusAudioEncoderDestroy(encoder);
}
BENCHMARK(BM_Opus_From44100Float)->Unit(benchmark::kMillisecond);

void BM_Opus_48000Int16NoResampling(benchmark::State &state) {
    TWAudioFormat in = audiotest::PCMFormat(48000, 2, false);
    TWAudioFormat out = audiotest::TargetFormat(48000, 2, 480);
    TWOpusAudioEncoder *encoder = TWOpusAudioEncoderCreate(&in, &out);
    uint64_t packets = 0;
    TWOpusAudioEncoderSetCallbacks(encoder, NoPacket, &packets);
    auto second = OneSecond(false, 48000);
    Run(state, second, 4, kBlock, [&](const uint8_t *p, uint32_t n) {
        TWOpusAudioEncoderEncode(encoder, p, n, n / 4, timeval{0, 0}, {0, 0}, 0);
    });
    TWOpusAudioEncoderDestroy(encoder);
}
BENCHMARK(BM_Opus_48000Int16NoResampling)->Unit(benchmark::kMillisecond);

// FFmpeg's ALAC encoder (compressing, 4096-frame packets, 16-bit planar input
// prepared beforehand): the reference for our 352-frame packets.
void BM_FFmpegALAC_4096(benchmark::State &state) {
    const AVCodec *codec = avcodec_find_encoder_by_name("alac");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    ctx->sample_rate = kRate;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        state.SkipWithError("alac encoder");
        return;
    }
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_S16P;
    frame->nb_samples = ctx->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    AVPacket *packet = av_packet_alloc();
    auto second = OneSecond(false);
    const auto *samples = reinterpret_cast<const int16_t *>(second.data());
    const int frames = kRate / ctx->frame_size * ctx->frame_size;
    for (auto _ : state) {
        for (int start = 0; start < frames; start += ctx->frame_size) {
            av_frame_make_writable(frame);
            for (int ch = 0; ch < 2; ch++) {
                auto *plane = reinterpret_cast<int16_t *>(frame->extended_data[ch]);
                for (int i = 0; i < ctx->frame_size; i++) plane[i] = samples[size_t(start + i) * 2 + size_t(ch)];
            }
            avcodec_send_frame(ctx, frame);
            while (avcodec_receive_packet(ctx, packet) == 0) av_packet_unref(packet);
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * frames / kRate, benchmark::Counter::kIsRate);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}
BENCHMARK(BM_FFmpegALAC_4096)->Unit(benchmark::kMillisecond);

} // namespace
