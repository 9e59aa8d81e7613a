// Ten seconds of the test pattern through the whole pipeline at 30 fps:
// about 300 encoded frames with their indexes and presentation times, written
// as an H.264 elementary stream that ffprobe decodes at the expected size and
// rate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/MVVideoCapture.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "testpattern/TWTestPatternCaptureMethod.h"
#include "video_capture_test_source.h"

using videotest::EncodedFrame;
using videotest::Owner;

namespace {

std::string RunCommand(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 512> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    pclose(pipe);
    return out;
}

std::string Field(const std::string &text, const std::string &key) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST(VideoCaptureFFprobe, TenSecondsOfTestPatternAt30fps) {
    TWH264X264EncoderRegister();
    MVCaptureMethod *method =
        TWTestPatternCaptureMethodCreate(640, 480, kTWTestPatternMovingCircles, kTWTestPatternBorderRounded);
    ASSERT_NE(method, nullptr);
    // Room for the frames that come while the encoder opens on a busy machine.
    method->getQueueDepth = [](MVCaptureMethod *) -> int32_t { return 4; };
    MVVideoCapture *capture = MVVideoCaptureCreate(method);
    MVVideoCaptureSetAvailableEncoders(capture, (int32_t)kTWH264EncoderTypeSoftware);
    MVVideoCaptureSetCaptureType(capture, TWCaptureTestPattern);
    MVVideoCaptureSetAirPlayConstraints(capture, false, mv_size{640, 480});
    MVVideoCaptureSetDesiredFPS(capture, 30);
    Owner owner;
    owner.keepData = true;
    owner.Attach(capture);

    MVVideoCaptureStart(capture);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    MVVideoCaptureStop(capture);
    MVVideoCaptureDestroy(capture);
    TWTestPatternCaptureMethodDestroy(method);

    std::lock_guard<std::mutex> lock(owner.mutex);
    const std::vector<EncodedFrame> &frames = owner.frames;
    std::printf("%zu frames, last presentation time %llu ms\n", frames.size(), (unsigned long long)frames.back().pts);
    // Frames are paced from the end of each capture, so a little under 300 on
    // an idle machine (about 290 here). A loaded machine captures and encodes
    // fewer and drops some (the queue holds four): the checks below bound the
    // rate from above (never faster than asked) and judge order, not speed.
    ASSERT_GE(frames.size(), 30u);
    ASSERT_LE(frames.size(), 301u);
    EXPECT_EQ(frames[0].index, 1);
    EXPECT_EQ(frames[0].pts, 0u);
    EXPECT_TRUE(frames[0].key);
    // Indexes are an 8-bit count of capture attempts: after 255 comes 0.
    int attempt = 1;
    bool wrapped = false;
    for (size_t i = 1; i < frames.size(); i++) {
        const int32_t step = (frames[i].index - frames[i - 1].index + 256) % 256;
        EXPECT_GE(step, 1) << "frame " << i;
        attempt += step;
        wrapped |= frames[i].index < frames[i - 1].index;
        EXPECT_GT(frames[i].pts, frames[i - 1].pts) << i;
        EXPECT_TRUE(mv_size_equal(frames[i].size, mv_size{640, 480}));
    }
    EXPECT_EQ(wrapped, attempt >= 256);
    // Milliseconds since the first frame: within the 10 s run, and frames
    // are at least a 30th of a second apart on average.
    EXPECT_LE(frames.back().pts, 10100u);
    const double meanStep = (double)frames.back().pts / (double)(frames.size() - 1);
    EXPECT_GE(meanStep, 33.0);

    char path[] = "/tmp/mv-capture-XXXXXX.h264";
    const int fd = mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    FILE *file = fdopen(fd, "wb");
    TWH264BitstreamContextRef context = nullptr;
    for (const EncodedFrame &f : frames) {
        std::vector<uint8_t> data = f.data;
        uint8_t *bytes = data.data();
        const int64_t n = TWH264EncoderNALUToAnnexB(&bytes, data.size(), f.avcC.data(), f.avcC.size(), &context);
        ASSERT_GE(n, 0);
        if (n > 0) {
            fwrite(bytes, 1, (size_t)n, file);
            free(bytes);
        } else {
            fwrite(data.data(), 1, data.size(), file);
        }
    }
    TWH264BitstreamContextFree(context);
    fclose(file);

    const std::string probe = RunCommand(std::string("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                              "stream=codec_name,width,height,r_frame_rate,nb_read_frames "
                                              "-of default=noprint_wrappers=1 ") +
                                  path + " 2>&1");
    unlink(path);
    EXPECT_EQ(Field(probe, "codec_name"), "h264") << probe;
    EXPECT_EQ(Field(probe, "width"), "640") << probe;
    EXPECT_EQ(Field(probe, "height"), "480") << probe;
    EXPECT_EQ(Field(probe, "r_frame_rate"), "30/1") << probe;
    EXPECT_EQ(Field(probe, "nb_read_frames"), std::to_string(frames.size())) << probe;
}

}  // namespace
