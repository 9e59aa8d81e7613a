// TWTestPatternGenerator: synthetic video frames paced to a frame rate, and
// random audio bytes, for running the encoders, the capture pipeline and the
// connections without a real source.
//
// One generator belongs to one thread at a time: frames and colour changes
// are not synchronised with each other.
#pragma once

#include <cstdint>

#include "h264/TWPixelBuffer.h"
#include "twfoundation/TWObject.h"

typedef struct TWTestPatternGenerator TWTestPatternGenerator;

enum : int32_t {
    kTWTestPatternSolid = 0,          // every pixel the background
    kTWTestPatternFading = 1,         // fading between background and foreground, ~120 frames a cycle
    kTWTestPatternRandom = 2,         // random pixels
    kTWTestPatternMovingCircles = 3,  // sixteen bouncing circle outlines on the background
};

enum : int32_t {
    kTWTestPatternBorderNone = 0,
    kTWTestPatternBorderLine = 1,     // a one-pixel frame
    kTWTestPatternBorderRounded = 2,  // a 20-pixel frame with corners of radius 40
    kTWTestPatternBorderThick = 3,    // a 20-pixel frame
};

// Frame rates are kept within [1, 1000].
#define kTWTestPatternMaximumFrameRate 1000.0

// Black background, foreground (15, 243, 28), red border. NULL for a size
// that is not positive or above 16384 on a side.
TWTestPatternGenerator *TWTestPatternGeneratorCreate(int32_t width, int32_t height, int32_t pattern,
                                                     int32_t borderStyle);
// Frees the generator and sets the caller's pointer to NULL.
void TWTestPatternGeneratorDestroy(TWTestPatternGenerator **generator);

void TWTestPatternGeneratorSetBackgroundColor(TWTestPatternGenerator *generator, uint8_t red, uint8_t green,
                                              uint8_t blue);
void TWTestPatternGeneratorSetForegroundColor(TWTestPatternGenerator *generator, uint8_t red, uint8_t green,
                                              uint8_t blue);
void TWTestPatternGeneratorSetBorderColor(TWTestPatternGenerator *generator, uint8_t red, uint8_t green,
                                          uint8_t blue);

// Waits until one frame interval has passed since the previous frame (1 ms
// steps, at most 10 s), then draws a new retained 'RGBA' buffer (+1) of the
// generator's size: one plane, stride width x 4, bytes red, green, blue, 255,
// owned by the buffer.
TWPixelBufferRef TWTestPatternGeneratorGetPixelBuffer(TWTestPatternGenerator *generator, double frameRate);
// A new TWData (+1) of that many random bytes; NULL when the random source fails.
TWData *TWTestPatternGeneratorGetAudioSample(TWTestPatternGenerator *generator, uint32_t size);
