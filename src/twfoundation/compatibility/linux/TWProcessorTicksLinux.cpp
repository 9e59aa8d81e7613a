#include <cstdio>
#include <cstring>

#include "twfoundation/compatibility/TWProcessorTicks.h"

// /proc/stat has a line "cpuN user nice system idle iowait irq softirq steal
// guest guest_nice" per online processor. Interrupt time counts as system
// time and time waiting for I/O as idle time, as in the four counters
// (user, system, idle, nice) that the measurement works with; stolen time is
// neither.
bool tw::readProcessorTicks(std::vector<ProcessorTicks> &ticks)
{
    ticks.clear();
    FILE *file = std::fopen("/proc/stat", "re");
    if (!file) return false;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
        unsigned number = 0;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        int fields = std::sscanf(line + 3, "%u %llu %llu %llu %llu %llu %llu %llu", &number, &user, &nice, &system,
                                 &idle, &iowait, &irq, &softirq);
        if (fields < 5) continue;
        ProcessorTicks t;
        t.processor = number;
        t.user = user;
        t.nice = nice;
        t.system = system + irq + softirq;
        t.idle = idle + iowait;
        ticks.push_back(t);
    }
    std::fclose(file);
    return !ticks.empty();
}
