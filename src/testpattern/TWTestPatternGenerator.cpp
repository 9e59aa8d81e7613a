#include "testpattern/TWTestPatternGenerator.h"
#include "testpattern/TWTestPatternGeneratorInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimestamp.h"

static const char *const kTag = "TESTPATTERN";

namespace {

constexpr int32_t kMaximumSide = 16384;
constexpr int kCircleCount = 16;
constexpr int kBorderWidth = 20;
constexpr int kCornerRadius = 40;

struct Colour {
    uint8_t red, green, blue;
};

struct Circle {
    uint8_t sizeCode = 0;  // 0: not yet born; 1 to 3: radius 12, 7, 23
    uint8_t velocityCodeX = 0, velocityCodeY = 0;  // velocity = code - 7 pixels a frame
    uint16_t x = 0, y = 0;
    Colour colour{};
};

int RadiusForSizeCode(uint8_t code) {
    switch (code) {
    case 1: return 12;
    case 2: return 7;
    default: return 23;
    }
}

}  // namespace

struct TWTestPatternGenerator {
    int32_t width = 0;
    int32_t height = 0;
    TWTimestamp previousFrame{};
    int32_t pattern = 0;
    int32_t borderStyle = 0;
    Colour background{0, 0, 0};
    Colour foreground{15, 243, 28};
    Colour border{255, 0, 0};
    uint16_t phase = 0;
    Circle circles[kCircleCount];
    uint64_t random = 0x9E3779B97F4A7C15ull;

    uint32_t Next() {  // xorshift64*
        random ^= random >> 12;
        random ^= random << 25;
        random ^= random >> 27;
        return (uint32_t)((random * 0x2545F4914F6CDD1Dull) >> 32);
    }
};

namespace {

struct Canvas {
    uint8_t *pixels;
    int32_t width, height;

    void Put(int32_t x, int32_t y, Colour c) {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return;
        }
        uint8_t *p = pixels + ((size_t)y * (size_t)width + (size_t)x) * 4;
        p[0] = c.red;
        p[1] = c.green;
        p[2] = c.blue;
        p[3] = 255;
    }

    // Fills the rectangle [x0, x1) x [y0, y1), clipped to the canvas: one row
    // is drawn pixel by pixel and copied to the others.
    void FillRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Colour c) {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0);
        x1 = std::min(x1, width), y1 = std::min(y1, height);
        if (x0 >= x1 || y0 >= y1) {
            return;
        }
        const uint8_t bytes[4] = {c.red, c.green, c.blue, 255};
        uint8_t *first = pixels + ((size_t)y0 * (size_t)width + (size_t)x0) * 4;
        for (int32_t x = x0; x < x1; x++) {
            memcpy(first + (size_t)(x - x0) * 4, bytes, 4);
        }
        const size_t rowBytes = (size_t)(x1 - x0) * 4, stride = (size_t)width * 4;
        for (int32_t y = y0 + 1; y < y1; y++) {
            memcpy(first + (size_t)(y - y0) * stride, first, rowBytes);
        }
    }

    void Fill(Colour c) { FillRect(0, 0, width, height, c); }

    // Points of one quarter circle for offsets 0, 0.5, ... up to the radius,
    // mirrored into the quadrant given by the signs, plus its two axis points.
    void QuarterCircle(int32_t cx, int32_t cy, int radius, int sx, int sy, Colour c) {
        const double r = radius;
        for (double f = 0.0; f <= r; f += 0.5) {
            const int g = (int)std::lround(std::sqrt(r * r - f * f));
            const int fi = (int)f;
            Put(cx + sx * fi, cy + sy * g, c);
            Put(cx + sx * g, cy + sy * fi, c);
        }
        Put(cx + sx * radius, cy, c);
        Put(cx, cy + sy * radius, c);
    }

    void CircleOutline(int32_t cx, int32_t cy, int radius, Colour c) {
        QuarterCircle(cx, cy, radius, 1, 1, c);
        QuarterCircle(cx, cy, radius, -1, 1, c);
        QuarterCircle(cx, cy, radius, 1, -1, c);
        QuarterCircle(cx, cy, radius, -1, -1, c);
    }
};

void DrawFading(TWTestPatternGenerator *g, Canvas &canvas) {
    const uint16_t phase = g->phase;
    g->phase = (uint16_t)(g->phase + 546);
    double x = (double)phase / 65535.0 * 2.0;
    if (x > 1.0) {
        x = 2.0 - x;
    }
    auto mix = [x](uint8_t from, uint8_t to) { return (uint8_t)(int)(from + (to - from) * x); };
    canvas.Fill(Colour{mix(g->background.red, g->foreground.red), mix(g->background.green, g->foreground.green),
                       mix(g->background.blue, g->foreground.blue)});
}

void DrawRandom(TWTestPatternGenerator *g, Canvas &canvas) {
    const size_t count = (size_t)canvas.width * (size_t)canvas.height;
    for (size_t i = 0; i < count; i++) {
        uint8_t *p = canvas.pixels + i * 4;
        p[0] = (uint8_t)(g->Next() % 255);
        p[1] = (uint8_t)(g->Next() % 255);
        p[2] = (uint8_t)(g->Next() % 255);
        p[3] = 255;
    }
}

void MoveAxis(uint16_t &position, uint8_t &velocityCode, int32_t limit) {
    const int32_t velocity = (int32_t)velocityCode - 7;
    const int32_t next = (int32_t)position + velocity;
    if (next < 0) {
        position = 0;
        velocityCode = (uint8_t)(14 - velocityCode);
    } else if (next >= limit) {
        position = (uint16_t)(limit - 1);
        velocityCode = (uint8_t)(14 - velocityCode);
    } else {
        position = (uint16_t)next;
    }
}

void DrawCircles(TWTestPatternGenerator *g, Canvas &canvas) {
    canvas.Fill(g->background);
    for (Circle &circle : g->circles) {
        if (circle.sizeCode == 0) {
            circle.sizeCode = (uint8_t)(1 + g->Next() % 3);
            circle.velocityCodeX = (uint8_t)(g->Next() % 15);
            circle.velocityCodeY = (uint8_t)(g->Next() % 15);
            circle.x = (uint16_t)(g->Next() % (uint32_t)canvas.width);
            circle.y = (uint16_t)(g->Next() % (uint32_t)canvas.height);
            circle.colour = Colour{(uint8_t)g->Next(), (uint8_t)g->Next(), (uint8_t)g->Next()};
        }
        g->foreground = circle.colour;
        canvas.CircleOutline(circle.x, circle.y, RadiusForSizeCode(circle.sizeCode), circle.colour);
        MoveAxis(circle.x, circle.velocityCodeX, canvas.width);
        MoveAxis(circle.y, circle.velocityCodeY, canvas.height);
    }
}

void DrawBorder(TWTestPatternGenerator *g, Canvas &canvas) {
    const int32_t w = canvas.width, h = canvas.height;
    const Colour c = g->border;
    switch (g->borderStyle) {
    case kTWTestPatternBorderLine:
    case kTWTestPatternBorderThick: {
        const int32_t n = g->borderStyle == kTWTestPatternBorderLine ? 1 : kBorderWidth;
        canvas.FillRect(0, 0, w, n, c);
        canvas.FillRect(0, h - n, w, h, c);
        canvas.FillRect(0, 0, n, h, c);
        canvas.FillRect(w - n, 0, w, h, c);
        break;
    }
    case kTWTestPatternBorderRounded: {
        const int32_t n = kBorderWidth, r = kCornerRadius;
        canvas.FillRect(r, 0, w - r, n, c);
        canvas.FillRect(r, h - n, w - r, h, c);
        canvas.FillRect(0, r, n, h - r, c);
        canvas.FillRect(w - n, r, w, h - r, c);
        for (int i = 0; i < n; i++) {
            const int radius = r - i;
            canvas.QuarterCircle(r, r, radius, -1, -1, c);
            canvas.QuarterCircle(w - 1 - r, r, radius, 1, -1, c);
            canvas.QuarterCircle(r, h - 1 - r, radius, -1, 1, c);
            canvas.QuarterCircle(w - 1 - r, h - 1 - r, radius, 1, 1, c);
        }
        break;
    }
    default: break;
    }
}

// Waits until one frame interval has passed since the previous frame.
void Pace(TWTestPatternGenerator *g, double frameRate) {
    const double rate = std::isnan(frameRate) ? 1.0 : std::clamp(frameRate, 1.0, kTWTestPatternMaximumFrameRate);
    const uint64_t interval = (uint64_t)(1000000.0 / rate);
    for (int i = 0; i < 10000 && !TWTimestampIsZero(g->previousFrame) &&
                    TWTimestampDiff(TWTimestampNow(), g->previousFrame) < interval;
         i++) {
        usleep(1000);
    }
    g->previousFrame = TWTimestampNow();
}

void Draw(TWTestPatternGenerator *g, uint8_t *pixels) {
    Canvas canvas{pixels, g->width, g->height};
    switch (g->pattern) {
    case kTWTestPatternFading: DrawFading(g, canvas); break;
    case kTWTestPatternRandom: DrawRandom(g, canvas); break;
    case kTWTestPatternMovingCircles: DrawCircles(g, canvas); break;
    default: canvas.Fill(g->background); break;
    }
    DrawBorder(g, canvas);
}

}  // namespace

TWTestPatternGenerator *TWTestPatternGeneratorCreate(int32_t width, int32_t height, int32_t pattern,
                                                     int32_t borderStyle) {
    if (width <= 0 || height <= 0 || width > kMaximumSide || height > kMaximumSide) {
        TW_LOGE(kTag, "Test pattern: bad size %ix%i", (int)width, (int)height);
        return nullptr;
    }
    auto *g = new (std::nothrow) TWTestPatternGenerator();
    if (g == nullptr) {
        return nullptr;
    }
    g->width = width;
    g->height = height;
    g->pattern = pattern;
    g->borderStyle = borderStyle;
    TWTimestampPrime();
    return g;
}

void TWTestPatternGeneratorDestroy(TWTestPatternGenerator **generator) {
    if (generator == nullptr) {
        return;
    }
    delete *generator;
    *generator = nullptr;
}

void TWTestPatternGeneratorSetBackgroundColor(TWTestPatternGenerator *g, uint8_t red, uint8_t green, uint8_t blue) {
    g->background = Colour{red, green, blue};
}
void TWTestPatternGeneratorSetForegroundColor(TWTestPatternGenerator *g, uint8_t red, uint8_t green, uint8_t blue) {
    g->foreground = Colour{red, green, blue};
}
void TWTestPatternGeneratorSetBorderColor(TWTestPatternGenerator *g, uint8_t red, uint8_t green, uint8_t blue) {
    g->border = Colour{red, green, blue};
}

TWPixelBufferRef TWTestPatternGeneratorGetPixelBuffer(TWTestPatternGenerator *g, double frameRate) {
    if (g == nullptr) {
        return nullptr;
    }
    Pace(g, frameRate);
    const size_t stride = (size_t)g->width * 4;
    auto *pixels = static_cast<uint8_t *>(malloc(stride * (size_t)g->height));
    if (pixels == nullptr) {
        TW_LOGE(kTag, "Test pattern: out of memory for a %ix%i frame", (int)g->width, (int)g->height);
        return nullptr;
    }
    TWPixelBufferRef buffer =
        TWPixelBufferCreateRetained(TWPixelBufferTypeRGBA32, (uint32_t)g->width, (uint32_t)g->height);
    if (buffer == nullptr) {
        free(pixels);
        return nullptr;
    }
    // The buffer owns the plane and frees it with itself.
    TWPixelBufferSetNumberOfPlanes(buffer, 1);
    TWPixelBufferSetPlane(buffer, pixels, 0);
    TWPixelBufferSetStride(buffer, (int32_t)stride, 0);
    TWPixelBufferSetIsFullRange(buffer, true);
    Draw(g, pixels);
    return buffer;
}

bool TWTestPatternGeneratorDrawIntoPixelBuffer(TWTestPatternGenerator *g, TWPixelBufferRef buffer, double frameRate) {
    if (g == nullptr || buffer == nullptr || TWPixelBufferGetType(buffer) != TWPixelBufferTypeRGBA32 ||
        (int32_t)TWPixelBufferGetWidth(buffer) != g->width || (int32_t)TWPixelBufferGetHeight(buffer) != g->height ||
        TWPixelBufferGetStride(buffer, 0) != g->width * 4 || TWPixelBufferGetPlane(buffer, 0) == nullptr) {
        return false;
    }
    Pace(g, frameRate);
    Draw(g, TWPixelBufferGetPlane(buffer, 0));
    return true;
}

TWData *TWTestPatternGeneratorGetAudioSample(TWTestPatternGenerator *, uint32_t size) {
    return TWDataWithRandomBytes(size, nullptr);
}
