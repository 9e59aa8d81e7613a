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
