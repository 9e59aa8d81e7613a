// {location, length} pairs passed by value; location 0x7fffffff with length 0
// means "not found" or "no range".
#pragma once

#include <cstdint>

typedef struct TWRange {
    uint64_t location;
    uint64_t length;
} TWRange;

#define kTWNotFound 0x7fffffffu

inline TWRange TWRangeMake(uint64_t location, uint64_t length) { return TWRange{location, length}; }
inline TWRange TWRangeNotFound() { return TWRange{kTWNotFound, 0}; }

// location + length.
uint64_t TWMaxRange(TWRange range);
bool TWRangeEqualsRange(TWRange a, TWRange b);
// True when location - range.location (unsigned) is below range.length.
bool TWRangeContainsLocation(TWRange range, uint64_t location);
bool TWRangeContainsRange(TWRange range, TWRange inner);
// True when the location lies from the range's start up to and including its end.
bool TWRangeCanAppendRange(TWRange range, uint64_t location);
// The range lengthened by the other's length.
TWRange TWRangeAppendRange(TWRange range, TWRange other);
// {larger location, smaller end - larger location} when the ranges overlap or
// touch (touching gives length 0); not found otherwise.
TWRange TWRangeIntersection(TWRange a, TWRange b);
// 1 when the ranges share a position: `before` and `after` get the parts of
// `range` outside `other` (not found when empty). 0 otherwise, both not found.
int TWRangeSplitIntersection(TWRange range, TWRange other, TWRange *before, TWRange *after);
// "{a, b}" read into a range ({0, 0} when the text has another shape).
TWRange TWRangeFromString(const char *text);

struct TWObject;
// The range written in a string as "{a, b}"; not found for NULL or another shape.
TWRange TWStringRangeValue(const struct TWObject *string);
