// TWTimestamp: a value of the monotonic clock (time since boot), unsigned
// seconds in the low half and signed nanoseconds in the high half of one
// 64-bit word.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct TWTimestamp {
    uint32_t seconds;
    int32_t nanoseconds;
} TWTimestamp;

void TWTimestampPrime(void);
TWTimestamp TWTimestampNow(void);
// Microseconds from earlier to later; the later timestamp comes first.
uint64_t TWTimestampDiff(TWTimestamp later, TWTimestamp earlier);
int TWTimestampCompare(TWTimestamp a, TWTimestamp b);
TWTimestamp TWTimestampZero(void);
bool TWTimestampIsZero(TWTimestamp timestamp);
TWTimestamp TWTimestampCreate(uint64_t microseconds);
int TWTimestampString(TWTimestamp timestamp, char *buffer, size_t size);
TWTimestamp TWTimestampFromString(const char *text);
