// Quick mode for the benchmark programs. With MV_BENCH_QUICK set to a value
// other than 0 (the test command sets it when it runs every benchmark once),
// each benchmark makes one short pass: the run proves that the program still
// builds and works; its figures mean nothing.
#pragma once

#include <cstdint>
#include <cstdlib>

inline bool MVBenchQuick()
{
    static const bool quick = [] {
        const char *value = std::getenv("MV_BENCH_QUICK");
        return value != nullptr && value[0] != 0 && !(value[0] == '0' && value[1] == 0);
    }();
    return quick;
}

// The minimum measuring time of a benchmark, shortened in quick mode.
inline double MVBenchMinTime(double seconds) { return MVBenchQuick() ? 0.01 : seconds; }

// A fixed iteration count, one in quick mode.
inline int64_t MVBenchIterations(int64_t iterations) { return MVBenchQuick() ? 1 : iterations; }

// A run length in seconds (capture for N seconds), at most two in quick mode.
inline int MVBenchSeconds(int seconds) { return MVBenchQuick() && seconds > 2 ? 2 : seconds; }
