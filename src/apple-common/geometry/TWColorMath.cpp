#include "apple-common/geometry/TWColorMath.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

TWRGBA TWColorComponentsGetRGBA(const double *components, size_t count)
{
    if (components == nullptr) return TWRGBA{};
    switch (count) {
    case 2:
        return TWRGBA{components[0], components[0], components[0], components[1]};
    case 3:
        return TWRGBA{components[0], components[1], components[2], 1.0};
    case 4:
        return TWRGBA{components[0], components[1], components[2], components[3]};
    default:
        return TWRGBA{};
    }
}

void TWRGBAGetHSV(TWRGBA color, double *hue, double *saturation, double *value)
{
    const double r = color.red, g = color.green, b = color.blue;
    const double max = std::max({r, g, b});
    const double delta = max - std::min({r, g, b});
    const double s = max == 0 ? 0 : delta / max;
    double h = -1;
    if (s != 0) {
        if (r == max)
            h = (g - b) / delta;
        else if (g == max)
            h = 2 + (b - r) / delta;
        else
            h = 4 + (r - g) / delta;
        h *= 60;
        if (h < 0) h += 360;
        h /= 360;
    }
    if (hue) *hue = h;
    if (saturation) *saturation = s;
    if (value) *value = max;
}

double perceptualGlossFractionForColor(const double *components, size_t count)
{
    if (components == nullptr || count < 3) return 0;
    return std::pow(0.299 * components[0] + 0.587 * components[1] + 0.114 * components[2], 0.2);
}

std::string TWColorTextFromRGBA(TWRGBA color)
{
    std::string text = "{";
    const double parts[4] = {color.red, color.green, color.blue, color.alpha};
    for (int i = 0; i < 4; ++i) {
        char number[64];
        const auto result =
            std::to_chars(number, number + sizeof number, parts[i], std::chars_format::fixed, 6);
        text.append(number, result.ec == std::errc() ? result.ptr : number);
        text += i < 3 ? "," : "}";
    }
    return text;
}

namespace {
// The leading number of a part, after white space and an optional '+', or 0.
double LeadingNumber(std::string_view part)
{
    size_t at = 0;
    while (at < part.size() && (part[at] == ' ' || part[at] == '\t' || part[at] == '\n'))
        ++at;
    if (at < part.size() && part[at] == '+') ++at;
    double value = 0;
    const auto result = std::from_chars(part.data() + at, part.data() + part.size(), value);
    return result.ec == std::errc() && std::isfinite(value) ? value : 0;
}
} // namespace

std::optional<TWRGBA> TWColorTextToRGBA(std::string_view text)
{
    std::string bare;
    for (char c : text)
        if (c != '{' && c != '}') bare += c;
    std::vector<std::string_view> parts;
    std::string_view rest = bare;
    for (;;) {
        const size_t comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (parts.size() != 4) return std::nullopt;
    return TWRGBA{LeadingNumber(parts[0]), LeadingNumber(parts[1]), LeadingNumber(parts[2]),
                  LeadingNumber(parts[3])};
}

bool TWGetRGBAFromCGImageRawBuffer(const uint8_t *buffer, size_t bufferSize, size_t bytesPerPixel,
                                   size_t bytesPerRow, float *red, float *green, float *blue, double x,
                                   double y, float *alpha)
{
    if (buffer == nullptr || bytesPerPixel < 4) return false;
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0) return false;
    const double column = std::trunc(x), row = std::trunc(y);
    if (column >= 65536.0 * 65536.0 || row >= 65536.0 * 65536.0) return false;
    // The whole pixel must sit inside its row and the row inside the buffer.
    const size_t c = (size_t)column, r = (size_t)row;
    if (bytesPerRow < 4 || c > (bytesPerRow - 4) / bytesPerPixel) return false;
    if (bytesPerRow != 0 && r > bufferSize / bytesPerRow) return false;
    const size_t offset = r * bytesPerRow + c * bytesPerPixel;
    if (offset > bufferSize || bufferSize - offset < 4) return false;
    const uint8_t *p = buffer + offset;
    if (red) *red = p[0] / 255.0f;
    if (green) *green = p[1] / 255.0f;
    if (blue) *blue = p[2] / 255.0f;
    if (alpha) *alpha = p[3] / 255.0f;
    return true;
}
