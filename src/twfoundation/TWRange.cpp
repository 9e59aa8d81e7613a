#include "twfoundation/TWRange.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "twfoundation/TWString.h"

uint64_t TWMaxRange(TWRange range) { return range.location + range.length; }

bool TWRangeEqualsRange(TWRange a, TWRange b) { return a.location == b.location && a.length == b.length; }

bool TWRangeContainsLocation(TWRange range, uint64_t location) { return location - range.location < range.length; }

bool TWRangeContainsRange(TWRange range, TWRange inner)
{
    return inner.location >= range.location && TWMaxRange(inner) <= TWMaxRange(range);
}

bool TWRangeCanAppendRange(TWRange range, uint64_t location)
{
    return location >= range.location && location <= TWMaxRange(range);
}

TWRange TWRangeAppendRange(TWRange range, TWRange other) { return TWRangeMake(range.location, range.length + other.length); }

TWRange TWRangeIntersection(TWRange a, TWRange b)
{
    if (TWMaxRange(a) < b.location || TWMaxRange(b) < a.location) return TWRangeNotFound();
    uint64_t start = a.location > b.location ? a.location : b.location;
    uint64_t end = TWMaxRange(a) < TWMaxRange(b) ? TWMaxRange(a) : TWMaxRange(b);
    return TWRangeMake(start, end - start);
}

int TWRangeSplitIntersection(TWRange range, TWRange other, TWRange *before, TWRange *after)
{
    TWRange b = TWRangeNotFound(), a = TWRangeNotFound();
    uint64_t start = range.location > other.location ? range.location : other.location;
    uint64_t end = TWMaxRange(range) < TWMaxRange(other) ? TWMaxRange(range) : TWMaxRange(other);
    int shared = start < end ? 1 : 0;
    if (shared) {
        if (range.location < other.location) b = TWRangeMake(range.location, other.location - range.location);
        if (TWMaxRange(range) > TWMaxRange(other))
            a = TWRangeMake(TWMaxRange(other), TWMaxRange(range) - TWMaxRange(other));
    }
    if (before) *before = b;
    if (after) *after = a;
    return shared;
}

namespace {

// Splits "{a, b}" at ", " into exactly two numbers; false for another shape.
bool parsePair(const char *text, TWRange *out)
{
    if (!text) return false;
    const char *comma = std::strstr(text, ", ");
    if (!comma || std::strstr(comma + 2, ", ")) return false;
    std::string first(text, size_t(comma - text)), second(comma + 2);
    auto strip = [](std::string &s, char c) {
        std::string kept;
        for (char ch : s)
            if (ch != c) kept += ch;
        s.swap(kept);
    };
    strip(first, '{');
    strip(second, '}');
    out->location = uint32_t(std::atol(first.c_str()));
    out->length = uint32_t(std::atol(second.c_str()));
    return true;
}

}  // namespace

TWRange TWRangeFromString(const char *text)
{
    TWRange r;
    return parsePair(text, &r) ? r : TWRangeMake(0, 0);
}

TWRange TWStringRangeValue(const TWString *string)
{
    TWRange r;
    if (!string || !parsePair(TWStringCString(string), &r)) return TWRangeNotFound();
    return r;
}
