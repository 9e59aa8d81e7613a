#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "twfoundation/TWStatsCapture.h"
#include "twfoundation/compatibility/TWProcessorTicks.h"
#include "twfoundation/logger/TWLog.h"

struct TWCPUUsage {
    std::mutex mutex;
    uint32_t processors = 1;
    bool warned = false;
    // The counters of the previous measurement by processor number; a
    // processor not yet seen counts from boot.
    std::map<uint32_t, tw::ProcessorTicks> previous;
};

TWCPUUsage *TWCPUUsageCreate(void)
{
    auto *usage = new (std::nothrow) TWCPUUsage;
    if (!usage) return nullptr;
    std::vector<tw::ProcessorTicks> ticks;
    if (tw::readProcessorTicks(ticks)) usage->processors = uint32_t(ticks.size());
    return usage;
}

double TWCPUUsageGet(TWCPUUsage *usage)
{
    if (!usage) return 0;
    std::vector<tw::ProcessorTicks> ticks;
    std::lock_guard<std::mutex> lock(usage->mutex);
    if (!tw::readProcessorTicks(ticks)) {
        if (!usage->warned) TW_LOGW("STATSCAPTURE", "The processors' load counters cannot be read");
        usage->warned = true;
        return 0;
    }
    usage->processors = uint32_t(ticks.size());
    double shares = 0;
    for (const tw::ProcessorTicks &now : ticks) {
        tw::ProcessorTicks before = usage->previous[now.processor];
        // Counters only grow; a smaller value (a processor that went offline
        // and came back) counts from zero.
        auto since = [](uint64_t a, uint64_t b) { return a >= b ? a - b : a; };
        uint64_t busy = since(now.user, before.user) + since(now.system, before.system) + since(now.nice, before.nice);
        uint64_t idle = since(now.idle, before.idle);
        if (busy + idle) shares += double(busy) / double(busy + idle);
        usage->previous[now.processor] = now;
    }
    return 100.0 * shares / double(usage->processors);
}

void TWCPUUsageDestroy(TWCPUUsage *usage) { delete usage; }
