// Plain colour arithmetic for the interface kit: components to RGBA, HSV, the
// gloss fraction, the colour text form "{r,g,b,a}", and reading one pixel out
// of a raw 32-bit RGBA buffer. No toolkit dependency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Red, green, blue and alpha in 0..1.
struct TWRGBA {
    double red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const TWRGBA &) const = default;
};

// Components as a colour stores them: 2 → grey and alpha, 3 → RGB (alpha 1),
// 4 → RGBA; any other count gives all four 0.
TWRGBA TWColorComponentsGetRGBA(const double *components, size_t count);

// Hue in 0..1 (-1 for a colour without saturation), saturation and value in 0..1.
void TWRGBAGetHSV(TWRGBA color, double *hue, double *saturation, double *value);

// (0.299 r + 0.587 g + 0.114 b) ^ 0.2 of the first three components; 0 when
// fewer than three are given.
double perceptualGlossFractionForColor(const double *components, size_t count);

// "{r,g,b,a}" with six decimals each, independent of the locale.
std::string TWColorTextFromRGBA(TWRGBA color);
// The colour of a text written like "{r,g,b,a}" (braces optional, anywhere);
// nothing unless it splits at "," into exactly four parts. A part that is not
// a number reads as 0 (a leading number is taken, as in "0.5px").
std::optional<TWRGBA> TWColorTextToRGBA(std::string_view text);

// Reads the pixel at (x, y) of a buffer whose pixels start with the bytes
// red, green, blue, alpha, each divided by 255. The buffer holds bufferSize
// bytes with rows of bytesPerRow bytes (any padding included). False, leaving
// the outputs untouched, when the position lies outside the buffer, a
// coordinate is negative or not finite, or a pixel is smaller than 4 bytes.
bool TWGetRGBAFromCGImageRawBuffer(const uint8_t *buffer, size_t bufferSize, size_t bytesPerPixel,
                                   size_t bytesPerRow, float *red, float *green, float *blue, double x,
                                   double y, float *alpha);
