// The platform's per-processor load counters, for TWCPUUsage (internal).
#pragma once

#include <cstdint>
#include <vector>

namespace tw {

struct ProcessorTicks {
    uint32_t processor = 0; // the processor's number
    uint64_t user = 0;
    uint64_t system = 0;
    uint64_t idle = 0;
    uint64_t nice = 0;
};

// One entry per online logical processor; false when the counters cannot be read.
bool readProcessorTicks(std::vector<ProcessorTicks> &ticks);

}  // namespace tw
