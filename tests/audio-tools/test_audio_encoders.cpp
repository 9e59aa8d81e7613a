// The audio encoders: ALAC through libavcodec's decoder bit for bit, Opus
// through libopus, packet sizes and packet times, format completion.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <random>

#include "audio-tools/audio-tools.h"
#include "audio-tools/linux/TWAudioConverter.h"
#include "audio_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

using namespace audiotest;

namespace {

constexpr TWTimestamp kStamp = {77, 5};

// The ALAC "magic cookie" of an AirPlay stream: atom size and type, version,
// then the decoder configuration (frame length, bit depth 16, rice
// parameters 40/10/14, channels, max run 255, sizes unknown, rate).
std::vector<uint8_t> ALACCookie(uint32_t frameLength, uint8_t channels, uint32_t rate) {
    std::vector<uint8_t> c;
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(v >> s));
    };
    be32(36);
    c.insert(c.end(), {'a', 'l', 'a', 'c'});
    be32(0);
    be32(frameLength);
    c.insert(c.end(), {0, 16, 40, 10, 14, channels, 0, 255});
    be32(0);
    be32(0);
    be32(rate);
    return c;
}

// Decodes ALAC packets with libavcodec; answers the interleaved 16-bit
// samples, or fewer than expected when a packet fails or has the wrong size.
std::vector<int16_t> DecodeALAC(const std::vector<Packet> &packets, uint32_t frameLength, int channels) {
    std::vector<int16_t> out;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    std::vector<uint8_t> cookie = ALACCookie(frameLength, uint8_t(channels), 44100);
    EXPECT_EQ(cookie.size(), 36u);
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, cookie.data(), cookie.size());
    ctx->extradata_size = int(cookie.size());
    ctx->sample_rate = 44100;
    av_channel_layout_default(&ctx->ch_layout, channels);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    for (const Packet &p : packets) {
        av_new_packet(pkt, int(p.bytes.size()));
        std::memcpy(pkt->data, p.bytes.data(), p.bytes.size());
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        EXPECT_EQ(avcodec_receive_frame(ctx, frame), 0);
        EXPECT_EQ(frame->nb_samples, int(frameLength));
        EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16P);
        for (int i = 0; i < frame->nb_samples; i++) {
            for (int ch = 0; ch < channels; ch++) {
                out.push_back(reinterpret_cast<const int16_t *>(frame->extended_data[ch])[i]);
            }
        }
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

struct ALACCase {
    int channels;
    bool isFloat;
};

class ALACEncoderTest : public ::testing::TestWithParam<ALACCase> {};

TEST_P(ALACEncoderTest, DecodesBitExactWithThe352FrameCookie) {
    const ALACCase c = GetParam();
    // Noise over the full 16-bit range, both extremes included, fed in blocks
    // of awkward sizes so that packets straddle the calls.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    const size_t frames = 352 * 40 + 100;
    std::vector<int16_t> samples(frames * size_t(c.channels));
    for (auto &s : samples) s = int16_t(dist(random));
    samples[0] = -32768;
    samples[1] = 32767;
    std::vector<uint8_t> bytes;
    if (c.isFloat) {
        for (int16_t s : samples) {
            float f = float(s) / 32768.0f;
            const auto *p = reinterpret_cast<const uint8_t *>(&f);
            bytes.insert(bytes.end(), p, p + 4);
        }
    } else {
        const auto *p = reinterpret_cast<const uint8_t *>(samples.data());
        bytes.assign(p, p + samples.size() * 2);
    }

    TWAudioFormat input = PCMFormat(44100, c.channels, c.isFloat);
    TWAudioFormat output = TargetFormat(44100, c.channels, 352);
    TWALACAudioEncoder *encoder = TWALACAudioEncoderCreate(&input, &output);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(output.formatID, kTWAudioFormatALAC);
    EXPECT_EQ(output.formatFlags, 1);
    EXPECT_EQ(output.framesPerPacket, 352);
    Collector collector;
    TWALACAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    const size_t frameBytes = size_t(input.bytesPerFrame);
    const size_t blocks[] = {1, 351, 512, 4096, 7, 1000};
    size_t offset = 0;
    for (size_t i = 0; offset < bytes.size(); i++) {
        size_t n = std::min(blocks[i % 6] * frameBytes, bytes.size() - offset);
        EXPECT_EQ(TWALACAudioEncoderEncode(encoder, bytes.data() + offset, uint32_t(n), 0, timeval{1, 0}, kStamp, i),
                  0);
        offset += n;
    }
    TWALACAudioEncoderDestroy(encoder);

    ASSERT_EQ(collector.packets.size(), frames / 352);
    for (const Packet &p : collector.packets) {
        EXPECT_EQ(p.encoder, static_cast<void *>(encoder));
    }
    std::vector<int16_t> decoded = DecodeALAC(collector.packets, 352, c.channels);
    ASSERT_EQ(decoded.size(), frames / 352 * 352 * size_t(c.channels));
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), samples.begin()));
}

INSTANTIATE_TEST_SUITE_P(Formats, ALACEncoderTest,
                         ::testing::Values(ALACCase{2, false}, ALACCase{2, true}, ALACCase{1, false}),
                         [](const auto &info) {
                             return std::string(info.param.channels == 2 ? "Stereo" : "Mono") +
                                    (info.param.isFloat ? "Float" : "Int16");
                         });

// A music-like signal: a few notes with their harmonics, decaying and
// overlapping, the two channels alike but not equal, with a little noise.
std::vector<int16_t> MusicLike(size_t frames) {
    std::vector<int16_t> out(frames * 2);
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 30.0);
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 164.81};
    for (size_t i = 0; i < frames; i++) {
        const double t = double(i) / 44100.0;
        double left = 0, right = 0;
        for (size_t n = 0; n < 5; n++) {
            const double start = double(n) * 0.35;
            if (t < start) continue;
            const double envelope = std::exp(-(t - start) * 1.5);
            for (int h = 1; h <= 4; h++) {
                const double v = envelope * std::sin(2 * M_PI * notes[n] * h * t) / (h * h);
                left += v * (n % 2 == 0 ? 1.0 : 0.6);
                right += v * (n % 2 == 0 ? 0.6 : 1.0);
            }
        }
        out[2 * i] = int16_t(std::clamp(left * 6000.0 + noise(random), -32768.0, 32767.0));
        out[2 * i + 1] = int16_t(std::clamp(right * 6000.0 + noise(random), -32768.0, 32767.0));
    }
    return out;
}

// Guards the way the packets are held to 352 frames: should a later FFmpeg
// stop honouring a frame size lowered after opening, the packets come out
// uncompressed or of another length, and this fails.
TEST(ALACEncoder, MusicIsCompressedToAboutHalfIn352FramePackets) {
    const size_t frames = 352 * 500;  // 4 s
    std::vector<int16_t> samples = MusicLike(frames);
    TWAudioFormat input = PCMFormat(44100, 2, false);
    TWAudioFormat output = TargetFormat(44100, 2, 352);
    TWALACAudioEncoder *encoder = TWALACAudioEncoderCreate(&input, &output);
    ASSERT_NE(encoder, nullptr);
    Collector collector;
    TWALACAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    EXPECT_EQ(TWALACAudioEncoderEncode(encoder, samples.data(), uint32_t(samples.size() * 2), uint32_t(frames),
                                       timeval{1, 0}, kStamp, 0),
              0);
    TWALACAudioEncoderDestroy(encoder);
    ASSERT_EQ(collector.packets.size(), 500u);
    size_t compressed = 0;
    for (const Packet &p : collector.packets) compressed += p.bytes.size();
    const double ratio = double(compressed) / double(samples.size() * 2);
    std::printf("ALAC: %zu bytes of PCM in %zu bytes of packets (%.3f)\n", samples.size() * 2, compressed, ratio);
    EXPECT_LT(ratio, 0.6);
    EXPECT_GT(ratio, 0.2);
    std::vector<int16_t> decoded = DecodeALAC(collector.packets, 352, 2);  // checks 352 frames each
    ASSERT_EQ(decoded.size(), samples.size());
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), samples.begin()));
}

// The uncompressed form, used where FFmpeg's encoder cannot be held to the
// packet length, decodes bit for bit too.
TEST(ALACEncoder, UncompressedFormDecodesBitExact) {
    std::vector<int16_t> samples = MusicLike(352 * 4);
    auto codec = TWAudioPacketCodecCreateALACEscape(352, 2, false);
    ASSERT_NE(codec, nullptr);
    std::vector<Packet> packets;
    for (size_t i = 0; i < 4; i++) {
        ASSERT_EQ(codec->send(reinterpret_cast<const uint8_t *>(samples.data() + i * 704)), 0);
        const uint8_t *bytes = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(codec->receive(&bytes, &length), 0);
        EXPECT_LE(int(length), codec->maxPacketSize());
        Packet p{};
        p.bytes.assign(bytes, bytes + length);
        packets.push_back(p);
    }
    std::vector<int16_t> decoded = DecodeALAC(packets, 352, 2);
    ASSERT_EQ(decoded.size(), samples.size());
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), samples.begin()));
}

TEST(ALACEncoder, FloatInputIsRoundedAndClipped) {
    const float in[] = {1.5f, -2.0f, 0.25f, -0.25f, 1.0f / 65536.0f, NAN};
    std::vector<float> block(352 * 2, 0.0f);
    std::copy(std::begin(in), std::end(in), block.begin());
    TWAudioFormat input = PCMFormat(44100, 2, true);
    TWAudioFormat output = TargetFormat(44100, 2, 352);
    TWALACAudioEncoder *encoder = TWALACAudioEncoderCreate(&input, &output);
    ASSERT_NE(encoder, nullptr);
    Collector collector;
    TWALACAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    TWALACAudioEncoderEncode(encoder, block.data(), uint32_t(block.size() * 4), 352, timeval{0, 0}, kStamp, 0);
    TWALACAudioEncoderDestroy(encoder);
    ASSERT_EQ(collector.packets.size(), 1u);
    std::vector<int16_t> decoded = DecodeALAC(collector.packets, 352, 2);
    ASSERT_EQ(decoded.size(), 704u);
    const int16_t expected[] = {32767, -32768, 8192, -8192, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), decoded.begin()));
}

// Samples left over from earlier calls date the next call's first packet back
// by their duration; every further packet of the call is one packet later.
TEST(ConverterEncoder, PacketTimesAccountForHeldSamplesAndAdvancePerPacket) {
    TWAudioFormat input = PCMFormat(44100, 2, false);
    TWAudioFormat output = TargetFormat(44100, 2, 352);
    TWALACAudioEncoder *encoder = TWALACAudioEncoderCreate(&input, &output);
    ASSERT_NE(encoder, nullptr);
    Collector collector;
    TWALACAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    auto first = Sine(44100, 2, 32, 1000, 0.5, false);
    TWALACAudioEncoderEncode(encoder, first.data(), uint32_t(first.size()), 32, timeval{10, 0}, kStamp, 1);
    EXPECT_TRUE(collector.packets.empty());
    auto second = Sine(44100, 2, 352 * 3, 1000, 0.5, false, 32);
    TWALACAudioEncoderEncode(encoder, second.data(), uint32_t(second.size()), 352 * 3, timeval{20, 300}, kStamp, 42);
    TWALACAudioEncoderDestroy(encoder);
    ASSERT_EQ(collector.packets.size(), 3u);
    // 32 / 44100 s = 725 us; 352 / 44100 s = 7981.9 us.
    const int64_t start = 20000300 - 725;
    const int64_t expected[] = {start, start + 7981, start + 15963};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(Micros(collector.packets[i].time), expected[i]) << i;
        EXPECT_EQ(collector.packets[i].value, 42u);
        EXPECT_EQ(collector.packets[i].timestamp.seconds, kStamp.seconds);
        EXPECT_EQ(collector.packets[i].timestamp.nanoseconds, kStamp.nanoseconds);
    }
    // Borrowing from the seconds.
    EXPECT_EQ(collector.packets[0].time.tv_sec, 19);
    EXPECT_EQ(collector.packets[0].time.tv_usec, 999575);
}

// 48 kHz input dated every 10 ms becomes 44.1 kHz packets: each packet is
// one packet's duration at the output rate after the one before, whatever
// the samples still held at each call (counted at the output rate).
TEST(ConverterEncoder, ResampledPacketTimesFollowTheOutputRate) {
    struct Row {
        const char *name;
        bool alac;
        int framesPerPacket;
    };
    for (const Row &row : {Row{"ALAC", true, 352}, Row{"AAC", false, 1024}}) {
        TWAudioFormat input = PCMFormat(48000, 2, true);
        TWAudioFormat output = TargetFormat(44100, 2, row.framesPerPacket, row.alac ? 0 : kTWAudioFormatAAC);
        Collector collector;
        void *encoder = row.alac ? static_cast<void *>(TWALACAudioEncoderCreate(&input, &output))
                                 : static_cast<void *>(TWAACAudioEncoderCreate(&input, &output));
        ASSERT_NE(encoder, nullptr) << row.name;
        if (row.alac) {
            TWALACAudioEncoderSetCallbacks(static_cast<TWALACAudioEncoder *>(encoder), Collector::Callback, &collector);
        } else {
            TWAACAudioEncoderSetCallbacks(static_cast<TWAACAudioEncoder *>(encoder), Collector::Callback, &collector);
        }
        const int64_t start = 50000000;
        for (int call = 0; call < 200; call++) {
            auto block = Sine(48000, 2, 480, 440, 0.5, true, size_t(call) * 480);
            const int64_t at = start + int64_t(call) * 10000;
            const timeval time{time_t(at / 1000000), suseconds_t(at % 1000000)};
            if (row.alac) {
                TWALACAudioEncoderEncode(static_cast<TWALACAudioEncoder *>(encoder), block.data(),
                                         uint32_t(block.size()), 480, time, kStamp, 0);
            } else {
                TWAACAudioEncoderEncode(static_cast<TWAACAudioEncoder *>(encoder), block.data(),
                                        uint32_t(block.size()), 480, time, kStamp, 0);
            }
        }
        if (row.alac) {
            TWALACAudioEncoderDestroy(static_cast<TWALACAudioEncoder *>(encoder));
        } else {
            TWAACAudioEncoderDestroy(static_cast<TWAACAudioEncoder *>(encoder));
        }
        // Two seconds in: about 2 * 44100 / packet frames packets out.
        ASSERT_GE(collector.packets.size(), size_t(2 * 44100 / row.framesPerPacket - 3)) << row.name;
        // ALAC has no codec delay: its first packet holds the first samples.
        const int64_t first = Micros(collector.packets[0].time);
        if (row.alac) {
            EXPECT_EQ(first, start);
        }
        // Rounding to whole frames moves a time by a sample or so (23 us);
        // samples held in the resampler or counted at the input rate would
        // move it by 300 us or more.
        for (size_t i = 1; i < collector.packets.size(); i++) {
            const double expected = double(first) + double(i) * row.framesPerPacket * 1e6 / 44100.0;
            EXPECT_NEAR(double(Micros(collector.packets[i].time)), expected, 60.0) << row.name << " packet " << i;
        }
    }
}

TEST(AACEncoder, FormatChoiceAndELDUnavailable) {
    TWAudioFormat input = PCMFormat(44100, 2, true);
    TWAudioFormat eld = TargetFormat(44100, 2, 480, 0);
    EXPECT_EQ(TWAACAudioEncoderCreate(&input, &eld), nullptr);
    EXPECT_EQ(eld.formatID, kTWAudioFormatAAC_ELD);
    EXPECT_FALSE(TWAACAudioEncoderIsFormatAvailable(kTWAudioFormatAAC_ELD));
    EXPECT_TRUE(TWAACAudioEncoderIsFormatAvailable(kTWAudioFormatAAC));

    TWAudioFormat lc = TargetFormat(44100, 2, 0, kTWAudioFormatAAC);
    TWAACAudioEncoder *encoder = TWAACAudioEncoderCreate(&input, &lc);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(lc.formatID, kTWAudioFormatAAC);
    EXPECT_EQ(lc.framesPerPacket, 1024);
    // One second gives packets of 1024 frames after the encoder's priming,
    // each 1024 / 44100 s after the one before.
    Collector collector;
    TWAACAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    auto tone = Sine(44100, 2, 44100, 1000, 0.5, true);
    TWAACAudioEncoderEncode(encoder, tone.data(), uint32_t(tone.size()), 44100, timeval{3, 0}, kStamp, 9);
    TWAACAudioEncoderDestroy(encoder);
    ASSERT_GE(collector.packets.size(), 41u);
    for (size_t i = 0; i < collector.packets.size(); i++) {
        EXPECT_EQ(Micros(collector.packets[i].time), 3000000 + int64_t(i) * 1024 * 1000000 / 44100);
        EXPECT_GT(collector.packets[i].bytes.size(), 0u);
        EXPECT_LE(collector.packets[i].bytes.size(), 768u * 2);
    }
    TWAACAudioEncoderDestroy(nullptr);
    TWALACAudioEncoderDestroy(nullptr);
    TWOpusAudioEncoderDestroy(nullptr);
}

TEST(OpusEncoder, ResamplesOnlyWhenRateOrChannelsDiffer) {
    TWAudioFormat target = TargetFormat(48000, 2, 480);
    struct {
        TWAudioFormat input;
        bool resampling;
    } cases[] = {{PCMFormat(44100, 2, true), true}, {PCMFormat(48000, 2, false), false},
                 {PCMFormat(48000, 1, true), true}};
    for (auto &c : cases) {
        TWOpusAudioEncoder *encoder = TWOpusAudioEncoderCreate(&c.input, &target);
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(TWOpusAudioEncoderIsResampling(encoder), c.resampling) << c.input.sampleRate;
        TWOpusAudioEncoderDestroy(encoder);
    }
}

TEST(OpusEncoder, FullPacketWaitsForMoreAndLaterPacketsStep10ms) {
    TWAudioFormat input = PCMFormat(48000, 2, false);
    TWAudioFormat target = TargetFormat(48000, 2, 480);
    TWOpusAudioEncoder *encoder = TWOpusAudioEncoderCreate(&input, &target);
    ASSERT_NE(encoder, nullptr);
    Collector collector;
    TWOpusAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    auto a = Sine(48000, 2, 480, 1000, 0.5, false);
    EXPECT_TRUE(TWOpusAudioEncoderEncode(encoder, a.data(), uint32_t(a.size()), 480, timeval{5, 0}, kStamp, 1));
    EXPECT_TRUE(collector.packets.empty());
    auto b = Sine(48000, 2, 481, 1000, 0.5, false, 480);
    EXPECT_TRUE(
        TWOpusAudioEncoderEncode(encoder, b.data(), uint32_t(b.size()), 481, timeval{5, 995000}, kStamp, 2));
    ASSERT_EQ(collector.packets.size(), 2u);
    EXPECT_EQ(Micros(collector.packets[0].time), 5995000);
    EXPECT_EQ(Micros(collector.packets[1].time), 6005000);
    EXPECT_EQ(collector.packets[1].time.tv_sec, 6); // microseconds carried into seconds
    // One frame is kept: 479 more complete a packet but leave exactly 480
    // pending, which waits.
    auto c = Sine(48000, 2, 479, 1000, 0.5, false, 961);
    TWOpusAudioEncoderEncode(encoder, c.data(), uint32_t(c.size()), 479, timeval{6, 0}, kStamp, 3);
    EXPECT_EQ(collector.packets.size(), 2u);
    TWOpusAudioEncoderDestroy(encoder);
}

// A block larger than the carry buffer is taken in several passes; nothing
// is lost.
TEST(OpusEncoder, LargeBlockIsEncodedWhole) {
    TWAudioFormat input = PCMFormat(44100, 2, true);
    TWAudioFormat target = TargetFormat(48000, 2, 480);
    TWOpusAudioEncoder *encoder = TWOpusAudioEncoderCreate(&input, &target);
    ASSERT_NE(encoder, nullptr);
    Collector collector;
    TWOpusAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    auto tone = Sine(44100, 2, 44100 * 2, 1000, 0.5, true);
    EXPECT_TRUE(TWOpusAudioEncoderEncode(encoder, tone.data(), uint32_t(tone.size()), 0, timeval{0, 0}, kStamp, 0));
    TWOpusAudioEncoderDestroy(encoder);
    // Two seconds are 200 packets; the resampler and the carry buffer hold
    // back less than two.
    EXPECT_GE(collector.packets.size(), 198u);
    EXPECT_LE(collector.packets.size(), 200u);
    EXPECT_EQ(Micros(collector.packets.back().time), int64_t(collector.packets.size() - 1) * 10000);
}

// A 1 kHz tone at -6 dBFS, 44.1 kHz float stereo as the capture records it,
// through the encoder at libopus's default rate for the restricted-low-delay
// application and back through libopus's decoder.
TEST(OpusEncoder, ToneSurvivesLibopusDecoding) {
    TWAudioFormat input = PCMFormat(44100, 2, true);
    TWAudioFormat target = TargetFormat(48000, 2, 480);
    TWOpusAudioEncoder *encoder = TWOpusAudioEncoderCreate(&input, &target);
    ASSERT_NE(encoder, nullptr);
    Collector collector;
    TWOpusAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    for (size_t first = 0; first < 44100; first += 441) {
        auto block = Sine(44100, 2, 441, 1000, 0.5, true, first);
        TWOpusAudioEncoderEncode(encoder, block.data(), uint32_t(block.size()), 441, timeval{0, 0}, kStamp, 0);
    }
    TWOpusAudioEncoderDestroy(encoder);
    ASSERT_GE(collector.packets.size(), 98u);

    int error = 0;
    OpusDecoder *decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<float> left, right, pcm(5760 * 2);
    for (const Packet &p : collector.packets) {
        int n = opus_decode_float(decoder, p.bytes.data(), opus_int32(p.bytes.size()), pcm.data(), 5760, 0);
        ASSERT_EQ(n, 480);
        for (int i = 0; i < n; i++) {
            left.push_back(pcm[size_t(i) * 2]);
            right.push_back(pcm[size_t(i) * 2 + 1]);
        }
    }
    opus_decoder_destroy(decoder);
    const double snrLeft = ToneSNR(left, 48000, 1000, 4800);
    const double snrRight = ToneSNR(right, 48000, 1000, 4800);
    RecordProperty("snr_db", std::to_string(snrLeft));
    EXPECT_GT(snrLeft, 25.0);
    EXPECT_GT(snrRight, 25.0);
}

} // namespace
