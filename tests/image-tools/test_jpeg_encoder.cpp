// The JPEG encoder read back by independent tools: ImageMagick's identify
// for size, quality and interlacing, djpeg for the pixels (each 32-bit type
// in its own byte order) and the markers for a baseline frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "h264/TWPixelBuffer.h"
#include "image-tools/TWJPEGEncoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string RunCommand(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/mv-jpeg-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }
    void Write(const uint8_t *data, size_t n) const {
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char *>(data), (std::streamsize)n);
    }

private:
    std::string path_;
};

// A buffer of this type whose every pixel is (r, g, b) written in the type's
// byte order, with `pad` spare bytes at the end of each row.
TWPixelBufferRef Solid(TWPixelBufferType type, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b,
                       int32_t pad = 0) {
    const int32_t bpp = type == TWPixelBufferTypeRGB24 ? 3 : 4;
    const int32_t stride = (int32_t)w * bpp + pad;
    TWPixelBufferRef buffer = TWPixelBufferCreateRetained(type, w, h);
    auto *plane = static_cast<uint8_t *>(calloc((size_t)stride * h, 1));
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *p = plane + (size_t)y * stride + (size_t)x * bpp;
            switch (type) {
            case TWPixelBufferTypeRGB24: p[0] = r; p[1] = g; p[2] = b; break;
            case TWPixelBufferTypeRGBA32: p[0] = r; p[1] = g; p[2] = b; p[3] = 255; break;
            case TWPixelBufferTypeBGRA32: p[0] = b; p[1] = g; p[2] = r; p[3] = 255; break;
            default: p[0] = 255; p[1] = r; p[2] = g; p[3] = b; break;  // ARGB
            }
        }
    }
    TWPixelBufferSetPlane(buffer, plane, 0);
    TWPixelBufferSetStride(buffer, stride, 0);
    return buffer;
}

Bytes Encode(TWJPEGEncoderRef encoder, TWPixelBufferRef buffer) {
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    if (!TWJPEGEncoderEncode(encoder, buffer, &bytes, &length)) return {};
    Bytes out(bytes, bytes + length);
    free(bytes);
    return out;
}

bool HasMarker(const Bytes &jpeg, uint8_t marker) {
    for (size_t i = 0; i + 1 < jpeg.size(); i++)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
    return false;
}

TEST(JPEGEncoder, SizeQualityAndBaselineAsIdentifySeesThem) {
    TWJPEGEncoderRef encoder = TWJPEGEncoderCreate();
    ASSERT_NE(encoder, nullptr);
    struct Case {
        float quality;  // < 0: leave the default
        uint32_t w, h;
        int32_t pad;
        const char *expected;
    } cases[] = {
        {-1, 2, 2, 0, "2 2 70 None JPEG"},  // 2x2 'RGBX' with a stride of 6 bytes; default quality 0.7
        {0.4f, 2, 2, 0, "2 2 40 None JPEG"},
        {0.4f, 333, 97, 5, "333 97 40 None JPEG"},
        {1.0f, 17, 9, 1, "17 9 100 None JPEG"},
    };
    for (const Case &c : cases) {
        if (c.quality >= 0) TWJPEGEncoderSetImageCompression(encoder, c.quality);
        TWPixelBufferRef buffer = Solid(TWPixelBufferTypeRGB24, c.w, c.h, 200, 40, 90, c.pad);
        const Bytes jpeg = Encode(encoder, buffer);
        TWPixelBufferRelease(buffer);
        ASSERT_FALSE(jpeg.empty());
        TempFile file;
        file.Write(jpeg.data(), jpeg.size());
        EXPECT_EQ(RunCommand("identify -format '%w %h %Q %[interlace] %m' " + file.path() + " 2>&1"), c.expected);
        EXPECT_TRUE(HasMarker(jpeg, 0xC0)) << "baseline frame (SOF0)";
        EXPECT_FALSE(HasMarker(jpeg, 0xC2)) << "no progressive frame";
    }
    TWJPEGEncoderDestroy(encoder);
}

TEST(JPEGEncoder, EachTypeIsReadInItsOwnByteOrder) {
    TWJPEGEncoderRef encoder = TWJPEGEncoderCreate();
    TWJPEGEncoderSetImageCompression(encoder, 0.9f);
    for (TWPixelBufferType type : {TWPixelBufferTypeRGB24, TWPixelBufferTypeRGBA32, TWPixelBufferTypeBGRA32,
                                   TWPixelBufferTypeARGB32}) {
        TWPixelBufferRef buffer = Solid(type, 16, 16, 230, 20, 60, 8);
        const Bytes jpeg = Encode(encoder, buffer);
        TWPixelBufferRelease(buffer);
        ASSERT_FALSE(jpeg.empty()) << TWPixelBufferTypeToString(type);
        TempFile file;
        file.Write(jpeg.data(), jpeg.size());
        // djpeg writes a binary PPM: header "P6\n16 16\n255\n", then R, G, B.
        const std::string ppm = RunCommand("djpeg -pnm " + file.path());
        ASSERT_GT(ppm.size(), 16u * 16u * 3u) << TWPixelBufferTypeToString(type);
        const auto *pixel = reinterpret_cast<const uint8_t *>(ppm.data() + ppm.size() - 16 * 16 * 3 + (8 * 16 + 8) * 3);
        EXPECT_NEAR(pixel[0], 230, 6) << TWPixelBufferTypeToString(type);
        EXPECT_NEAR(pixel[1], 20, 6) << TWPixelBufferTypeToString(type);
        EXPECT_NEAR(pixel[2], 60, 6) << TWPixelBufferTypeToString(type);
    }
    TWJPEGEncoderDestroy(encoder);
}

TEST(JPEGEncoder, RefusesWhatIsNotPackedRGB) {
    TWJPEGEncoderRef encoder = TWJPEGEncoderCreate();
    uint8_t *bytes = reinterpret_cast<uint8_t *>(1);
    uint32_t length = 1;
    // Planar YUV is refused before its planes are looked at: this one has none.
    for (TWPixelBufferType type : {TWPixelBufferTypeYUV420, TWPixelBufferTypeNV12, TWPixelBufferTypeNV21,
                                   TWPixelBufferTypeYV12, TWPixelBufferTypeYUY2}) {
        TWPixelBufferRef buffer = TWPixelBufferCreateRetained(type, 16, 16);
        TWPixelBufferSetPlane(buffer, reinterpret_cast<uint8_t *>(8), 0);  // never touched
        EXPECT_FALSE(TWJPEGEncoderEncode(encoder, buffer, &bytes, &length));
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(length, 0u);
        TWPixelBufferSetPlane(buffer, nullptr, 0);
        TWPixelBufferRelease(buffer);
    }
    // A stride shorter than a row, and a buffer without planes.
    TWPixelBufferRef narrow = Solid(TWPixelBufferTypeRGBA32, 8, 8, 1, 2, 3);
    TWPixelBufferSetStride(narrow, 31, 0);
    EXPECT_FALSE(TWJPEGEncoderEncode(encoder, narrow, &bytes, &length));
    TWPixelBufferRelease(narrow);
    TWPixelBufferRef empty = TWPixelBufferCreateRetained(TWPixelBufferTypeRGBA32, 8, 8);
    EXPECT_FALSE(TWJPEGEncoderEncode(encoder, empty, &bytes, &length));
    TWPixelBufferRelease(empty);
    EXPECT_FALSE(TWJPEGEncoderEncode(encoder, nullptr, &bytes, &length));
    TWJPEGEncoderDestroy(encoder);
    TWJPEGEncoderDestroy(nullptr);
}

}  // namespace
