// Xvfb -> X11 capture -> pipeline -> x264 -> file -> ffprobe: the stream
// decodes at the display's size.
#include <gtest/gtest.h>

#include <unistd.h>

#include "capture/MVVideoCapture.h"
#include "capture/linux/MVX11Capture.h"
#include "h264/TWH264Encoder.h"
#include "h264/linux/TWH264X264Encoder.h"
#include "test-env/held.h"
#include "video_capture_test_source.h"
#include "x11_test_env.h"

using videotest::EncodedFrame;
using videotest::Owner;

namespace {

std::string Field(const std::string &text, const std::string &key) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST(X11Pipeline, DisplayThroughX264DecodesAtTheDisplaySize) {
    TWH264X264EncoderRegister();
    x11test::Client clock("xclock -update 1 -geometry 300x300+100+100");
    Owner owner; // outlives the capture's callbacks
    Held<MVVideoX11Capture, MVVideoX11CaptureDestroy> x11(MVVideoX11CaptureCreate(nullptr));
    ASSERT_NE(x11, nullptr);
    MVCaptureMethod *method = MVVideoX11CaptureGetCaptureMethod(x11.get());
    method->getQueueDepth = [](MVCaptureMethod *) -> int32_t { return 4; };
    Held<MVVideoCapture, MVVideoCaptureDestroy> capture(MVVideoCaptureCreate(method));
    MVVideoCaptureSetAvailableEncoders(capture.get(), (int32_t)kTWH264EncoderTypeSoftware);
    MVVideoCaptureSetAirPlayConstraints(capture.get(), false, mv_size{1920, 1080});
    MVVideoCaptureSetDesiredFPS(capture.get(), 30);
    MVVideoCaptureSetInfo(capture.get(), MVVideoX11CaptureInfoCreate(
                                             TWCaptureDisplay, MVVideoX11CaptureGetMainDisplay(x11.get()),
                                             ~0ULL, ~0ULL, true, MVCaptureRect{0, 0, 0, 0}));
    owner.keepData = true;
    owner.Attach(capture.get());
    MVVideoCaptureStart(capture.get());
    ASSERT_TRUE(owner.WaitFor([&] { return owner.frames.size() >= 30; }));
    MVVideoCaptureStop(capture.get());
    capture.reset();
    x11.reset();

    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_TRUE(owner.errors.empty());
    char path[] = "/tmp/mv-x11-XXXXXX.h264";
    const int fd = mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    AtScopeEnd removeFile([&] { unlink(path); });
    FILE *file = fdopen(fd, "wb");
    TWH264BitstreamContextRef context = nullptr;
    AtScopeEnd closeFile([&] {
        TWH264BitstreamContextFree(context);
        fclose(file);
    });
    for (const EncodedFrame &f : owner.frames) {
        EXPECT_TRUE(mv_size_equal(f.size, mv_size{1920, 1080}));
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
    closeFile.Now();
    const std::string probe = x11test::Shell(
        std::string("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                    "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 ") +
        path + " 2>&1");
    EXPECT_EQ(Field(probe, "codec_name"), "h264") << probe;
    EXPECT_EQ(Field(probe, "width"), "1920") << probe;
    EXPECT_EQ(Field(probe, "height"), "1080") << probe;
    EXPECT_EQ(Field(probe, "nb_read_frames"), std::to_string(owner.frames.size())) << probe;
}

}  // namespace
