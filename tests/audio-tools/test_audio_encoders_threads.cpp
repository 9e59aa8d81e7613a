// Encoders of the same kind working on two threads at once keep their data
// apart: each gives exactly the packets it gives alone.
#include <gtest/gtest.h>

#include <thread>

#include "audio-tools/audio-tools.h"
#include "audio_test_util.h"

using namespace audiotest;

namespace {

std::vector<Packet> EncodeAAC(const std::vector<std::vector<uint8_t>> &blocks) {
    TWAudioFormat input = PCMFormat(44100, 2, true);
    TWAudioFormat output = TargetFormat(44100, 2, 1024, kTWAudioFormatAAC);
    TWAACAudioEncoder *encoder = TWAACAudioEncoderCreate(&input, &output);
    Collector collector;
    if (encoder == nullptr) return {};
    TWAACAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    for (const auto &block : blocks) {
        TWAACAudioEncoderEncode(encoder, block.data(), uint32_t(block.size()), 0, timeval{0, 0}, {0, 0}, 0);
    }
    TWAACAudioEncoderDestroy(encoder);
    return std::move(collector.packets);
}

TEST(AudioEncoderThreads, TwoAACEncodersAtOnceMatchTheirSoloOutput) {
    std::vector<std::vector<uint8_t>> a, b;
    for (size_t first = 0; first < 44100; first += 512) {
        a.push_back(Sine(44100, 2, 512, 1000, 0.5, true, first));
        b.push_back(Sine(44100, 2, 512, 3000, 0.25, true, first));
    }
    const auto soloA = EncodeAAC(a), soloB = EncodeAAC(b);
    ASSERT_FALSE(soloA.empty());
    std::vector<Packet> bothA, bothB;
    std::thread ta([&] { bothA = EncodeAAC(a); });
    std::thread tb([&] { bothB = EncodeAAC(b); });
    ta.join();
    tb.join();
    ASSERT_EQ(bothA.size(), soloA.size());
    ASSERT_EQ(bothB.size(), soloB.size());
    for (size_t i = 0; i < soloA.size(); i++) EXPECT_EQ(bothA[i].bytes, soloA[i].bytes) << i;
    for (size_t i = 0; i < soloB.size(); i++) EXPECT_EQ(bothB[i].bytes, soloB[i].bytes) << i;
}

} // namespace
