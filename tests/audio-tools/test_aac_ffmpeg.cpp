// AAC packets wrapped in ADTS are read by the ffmpeg tools as AAC-LC
// 44.1 kHz stereo, and a 1 kHz tone comes back through ffmpeg's decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "audio-tools/audio-tools.h"
#include "audio_test_util.h"

using namespace audiotest;

namespace {

// The 7-byte ADTS header without CRC: MPEG-4, LC, 44.1 kHz (index 4), the
// channel configuration, the frame length including the header.
void AppendADTS(std::string &out, const std::vector<uint8_t> &frame, int channels) {
    const size_t length = frame.size() + 7;
    const uint8_t header[7] = {0xFF,
                               0xF1,
                               uint8_t((1 << 6) | (4 << 2) | (channels >> 2)),
                               uint8_t(((channels & 3) << 6) | (length >> 11)),
                               uint8_t((length >> 3) & 0xFF),
                               uint8_t(((length & 7) << 5) | 0x1F),
                               0xFC};
    out.append(reinterpret_cast<const char *>(header), 7);
    out.append(reinterpret_cast<const char *>(frame.data()), frame.size());
}

std::string RunCommand(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(AACEncoderFFmpeg, ADTSStreamDecodesAsLC44100StereoAndKeepsTheTone) {
    TWAudioFormat input = PCMFormat(44100, 2, true);
    TWAudioFormat output = TargetFormat(44100, 2, 1024, kTWAudioFormatAAC);
    TWAACAudioEncoder *encoder = TWAACAudioEncoderCreate(&input, &output);
    ASSERT_NE(encoder, nullptr);
    Collector collector;
    TWAACAudioEncoderSetCallbacks(encoder, Collector::Callback, &collector);
    // Two seconds in blocks of 512 frames, as the capture delivers them.
    for (size_t first = 0; first < 2 * 44100; first += 512) {
        auto block = Sine(44100, 2, 512, 1000, 0.5, true, first);
        TWAACAudioEncoderEncode(encoder, block.data(), uint32_t(block.size()), 512, timeval{0, 0}, {0, 0}, 0);
    }
    TWAACAudioEncoderDestroy(encoder);
    ASSERT_GE(collector.packets.size(), 80u);

    std::string adts;
    for (const Packet &p : collector.packets) AppendADTS(adts, p.bytes, 2);
    char path[] = "/tmp/mv-aac-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, adts.data(), adts.size()), ssize_t(adts.size()));
    close(fd);

    std::string probe = RunCommand(std::string("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                                        "-of default=nw=1 ") + path);
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;

    std::string pcm = RunCommand(std::string("ffmpeg -v error -i ") + path + " -f f32le -c:a pcm_f32le -");
    unlink(path);
    const size_t frames = pcm.size() / 8;
    ASSERT_GE(frames, size_t(1.9 * 44100));
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; i++) {
        std::memcpy(&left[i], pcm.data() + i * 8, 4);
        std::memcpy(&right[i], pcm.data() + i * 8 + 4, 4);
    }
    const double snrLeft = ToneSNR(left, 44100, 1000, 4410);
    const double snrRight = ToneSNR(right, 44100, 1000, 4410);
    RecordProperty("snr_db", std::to_string(snrLeft));
    EXPECT_GT(snrLeft, 35.0);
    EXPECT_GT(snrRight, 35.0);
}

} // namespace
