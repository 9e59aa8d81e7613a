#include "image-tools/TWVideoImageCapture.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimestamp.h"

static const char *const kTag = "IMAGE CAPTURE";
const uint64_t kTWVideoImageCaptureMaxImagePixels = 8192ULL * 8192ULL;
static const long kMaxFileBytes = 256L * 1024 * 1024;
static const uint64_t kFadeMicroseconds = 1000000;

namespace {

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// An image scaled to its rectangle, premultiplied R, G, B, A.
struct Image {
    Rect rect;
    std::vector<uint8_t> pixels;
};

enum State { kNothingDrawn = 0, kFading = 1, kSteady = 2 };

enum LoadResult { kNotAnImage, kUndecodable, kLoaded };

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // straight alpha
};

bool ReadFile(const char *path, std::vector<uint8_t> *bytes) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    bool ok = fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? ftell(file) : -1;
    ok = ok && size > 0 && size <= kMaxFileBytes && fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        bytes->resize((size_t)size);
        ok = fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
    }
    fclose(file);
    return ok;
}

bool SizeAllowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && (uint64_t)width * (uint64_t)height <= kTWVideoImageCaptureMaxImagePixels;
}

LoadResult DecodeJPEG(const std::vector<uint8_t> &bytes, Decoded *out) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) {
        return kUndecodable;
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    LoadResult result = kNotAnImage;
    if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) == 0) {
        result = kUndecodable;
        if (SizeAllowed(width, height)) {
            out->width = width;
            out->height = height;
            out->rgba.resize((size_t)width * height * 4);
            if (tjDecompress2(handle, bytes.data(), bytes.size(), out->rgba.data(), width, width * 4, height,
                              TJPF_RGBA, 0) == 0 ||
                tjGetErrorCode(handle) == TJERR_WARNING) {
                result = kLoaded;
            }
        }
    }
    tjDestroy(handle);
    return result;
}

LoadResult DecodePNG(const std::vector<uint8_t> &bytes, Decoded *out) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        return kNotAnImage;
    }
    if (!SizeAllowed(image.width, image.height)) {
        png_image_free(&image);
        return kUndecodable;
    }
    image.format = PNG_FORMAT_RGBA;
    out->width = (int)image.width;
    out->height = (int)image.height;
    out->rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return kUndecodable;
    }
    return kLoaded;
}

// The largest rectangle of the image's aspect ratio inside the canvas, centred.
Rect Fit(int imageWidth, int imageHeight, int canvasWidth, int canvasHeight) {
    Rect r;
    const double scale = std::min((double)canvasWidth / imageWidth, (double)canvasHeight / imageHeight);
    r.width = std::max(1, (int)std::lround(imageWidth * scale));
    r.height = std::max(1, (int)std::lround(imageHeight * scale));
    r.width = std::min(r.width, canvasWidth);
    r.height = std::min(r.height, canvasHeight);
    r.x = (canvasWidth - r.width) / 2;
    r.y = (canvasHeight - r.height) / 2;
    return r;
}

std::shared_ptr<Image> Prepare(const Decoded &decoded, int canvasWidth, int canvasHeight) {
    auto image = std::make_shared<Image>();
    image->rect = Fit(decoded.width, decoded.height, canvasWidth, canvasHeight);
    const Rect &r = image->rect;
    image->pixels.resize((size_t)r.width * r.height * 4);
    if (r.width == decoded.width && r.height == decoded.height) {
        image->pixels = decoded.rgba;
    } else {
        SwsContext *scaler = sws_getContext(decoded.width, decoded.height, AV_PIX_FMT_RGBA, r.width, r.height,
                                            AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (scaler == nullptr) {
            return nullptr;
        }
        const uint8_t *src[4] = {decoded.rgba.data(), nullptr, nullptr, nullptr};
        const int srcStride[4] = {decoded.width * 4, 0, 0, 0};
        uint8_t *dst[4] = {image->pixels.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {r.width * 4, 0, 0, 0};
        sws_scale(scaler, src, srcStride, 0, decoded.height, dst, dstStride);
        sws_freeContext(scaler);
    }
    for (size_t i = 0; i < image->pixels.size(); i += 4) {
        const unsigned a = image->pixels[i + 3];
        for (size_t c = 0; c < 3; c++) {
            image->pixels[i + c] = (uint8_t)((image->pixels[i + c] * a + 127) / 255);
        }
    }
    return image;
}

uint8_t ColourByte(float component) {
    const float c = std::clamp(component, 0.0f, 1.0f);
    return (uint8_t)std::lround(c * 255.0f);
}

}  // namespace

struct _TWVideoImageCapture {
    std::mutex mutex;
    State state = kNothingDrawn;
    float red = 0, green = 0, blue = 0;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> canvas;  // R, G, B, A rows of width x 4 bytes
    std::shared_ptr<Image> current;
    TWTimestamp currentSetAt{};
    std::shared_ptr<Image> previous;
    bool dirty = true;
};

TWVideoImageCaptureRef TWVideoImageCaptureCreate(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || !SizeAllowed(width, height)) {
        TW_LOGE(kTag, "Cannot make a %ix%i canvas", width, height);
        return nullptr;
    }
    TWTimestampPrime();
    auto *capture = new (std::nothrow) _TWVideoImageCapture();
    if (capture == nullptr) {
        return nullptr;
    }
    capture->width = width;
    capture->height = height;
    capture->canvas.assign((size_t)width * height * 4, 0);
    return capture;
}

void TWVideoImageCaptureSetNextImage(TWVideoImageCaptureRef capture, TWString *path) {
    if (capture == nullptr || path == nullptr) {
        return;
    }
    std::vector<uint8_t> bytes;
    Decoded decoded;
    LoadResult result = kNotAnImage;
    if (ReadFile(TWStringCString(path), &bytes)) {
        if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
            result = DecodeJPEG(bytes, &decoded);
        } else if (bytes.size() >= 8 && memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
            result = DecodePNG(bytes, &decoded);
        }
    }
    if (result == kNotAnImage) {
        TW_LOGE(kTag, "Failed to load next image");
        return;
    }
    std::shared_ptr<Image> image;
    if (result == kLoaded) {
        image = Prepare(decoded, capture->width, capture->height);
    }
    if (image == nullptr) {
        TW_LOGE(kTag, "Failed to get image from source");
    }
    std::shared_ptr<Image> released;  // the image before the previous one, freed outside the lock
    {
        std::lock_guard<std::mutex> lock(capture->mutex);
        released = std::move(capture->previous);
        capture->previous = std::move(capture->current);
        capture->current = std::move(image);
        capture->currentSetAt = TWTimestampNow();
        capture->dirty = true;
    }
}

void TWVideoImageCaptureSetBackgroundColor(TWVideoImageCaptureRef capture, float red, float green, float blue) {
    if (capture == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->red = red;
    capture->green = green;
    capture->blue = blue;
    capture->dirty = true;
}

// Draws premultiplied pixels over the opaque canvas at the given opacity (0..256).
static void Draw(std::vector<uint8_t> &canvas, int32_t canvasWidth, const Image &image, unsigned opacity) {
    const Rect &r = image.rect;
    for (int32_t row = 0; row < r.height; row++) {
        uint8_t *out = canvas.data() + ((size_t)(r.y + row) * canvasWidth + r.x) * 4;
        const uint8_t *in = image.pixels.data() + (size_t)row * r.width * 4;
        for (int32_t x = 0; x < r.width; x++, out += 4, in += 4) {
            const unsigned a = (in[3] * opacity) >> 8;  // source alpha at this opacity
            for (int c = 0; c < 3; c++) {
                out[c] = (uint8_t)(((in[c] * opacity) >> 8) + (out[c] * (255 - a) + 127) / 255);
            }
        }
    }
}

TWPixelBufferRef TWVideoImageCaptureRender(TWVideoImageCaptureRef capture) {
    if (capture == nullptr) {
        return nullptr;
    }
    TWPixelBufferRef buffer =
        TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeRGBA32, (uint32_t)capture->width,
                                                  (uint32_t)capture->height, true);
    std::lock_guard<std::mutex> lock(capture->mutex);
    if (capture->dirty || capture->state == kFading) {
        const uint8_t fill[4] = {ColourByte(capture->red), ColourByte(capture->green), ColourByte(capture->blue), 255};
        for (size_t i = 0; i < capture->canvas.size(); i += 4) {
            memcpy(&capture->canvas[i], fill, 4);
        }
        const uint64_t t = TWTimestampDiff(TWTimestampNow(), capture->currentSetAt);
        unsigned fade = 256;
        if (t < kFadeMicroseconds) {
            capture->state = kFading;
            fade = (unsigned)(t * 256 / kFadeMicroseconds);
            if (capture->previous != nullptr) {
                Draw(capture->canvas, capture->width, *capture->previous, 256);
            }
        } else {
            capture->state = kSteady;
        }
        if (capture->current != nullptr) {
            Draw(capture->canvas, capture->width, *capture->current, fade);
        }
        capture->dirty = false;
    }
    if (buffer == nullptr || TWPixelBufferGetPlane(buffer, 0) == nullptr ||
        TWPixelBufferGetStride(buffer, 0) != capture->width * 4) {
        TW_LOGW(kTag, "No image was generated");
        TWPixelBufferRelease(buffer);
        return nullptr;
    }
    memcpy(TWPixelBufferGetPlane(buffer, 0), capture->canvas.data(), capture->canvas.size());
    return buffer;
}

void TWVideoImageCaptureDestroy(TWVideoImageCaptureRef capture) { delete capture; }
