#include "twfoundation/timer/TWTimestamp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static_assert(sizeof(TWTimestamp) == 8, "a timestamp is one 64-bit word");

void TWTimestampPrime(void)
{
    // clock_gettime needs no set-up; kept so that every user may call it.
}

TWTimestamp TWTimestampNow(void)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return TWTimestamp{uint32_t(now.tv_sec), int32_t(now.tv_nsec)};
}

uint64_t TWTimestampDiff(TWTimestamp later, TWTimestamp earlier)
{
    uint32_t seconds = later.seconds - earlier.seconds; // wraps when the order is wrong
    int64_t nanoseconds = int64_t(later.nanoseconds) - earlier.nanoseconds;
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += 1000000000;
    }
    return uint64_t(seconds) * 1000000u + uint64_t(nanoseconds) / 1000u;
}

int TWTimestampCompare(TWTimestamp a, TWTimestamp b)
{
    if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
    if (a.nanoseconds != b.nanoseconds) return a.nanoseconds < b.nanoseconds ? -1 : 1;
    return 0;
}

TWTimestamp TWTimestampZero(void) { return TWTimestamp{0, 0}; }

bool TWTimestampIsZero(TWTimestamp timestamp) { return timestamp.seconds == 0 && timestamp.nanoseconds == 0; }

TWTimestamp TWTimestampCreate(uint64_t microseconds)
{
    return TWTimestamp{uint32_t(microseconds / 1000000u), int32_t((microseconds % 1000000u) * 1000u)};
}

int TWTimestampString(TWTimestamp timestamp, char *buffer, size_t size)
{
    return std::snprintf(buffer, size, "%u.%.9i", timestamp.seconds, timestamp.nanoseconds);
}

TWTimestamp TWTimestampFromString(const char *text)
{
    if (!text) return TWTimestampZero();
    const char *dot = std::strchr(text, '.');
    if (!dot || std::strchr(dot + 1, '.')) return TWTimestampZero();
    std::string seconds(text, size_t(dot - text));
    unsigned long long s = std::strtoull(seconds.c_str(), nullptr, 10);
    unsigned long long n = std::strtoull(dot + 1, nullptr, 10);
    return TWTimestamp{uint32_t(s), int32_t(uint32_t(n))};
}
