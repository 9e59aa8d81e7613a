#include "twfoundation/TWStatsCapture.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimer.h"

namespace {

constexpr const char *kTag = "STATSCAPTURE";
constexpr uint32_t kLatencySlots = 10;

enum CalculationKind : uint32_t { kCountsPerSecond = 0, kLatency = 1 };

struct Calculation {
    TWString *label;
    uint32_t kind;
    uint32_t first;
    uint32_t second;
};

struct Snapshot {
    TWString *label;
    uint32_t step;
    std::vector<uint32_t> stats;
};

struct Stamp {
    bool set = false;
    TWTimestamp time{};
};

struct TimestampRing {
    std::vector<Stamp> slots;
    uint32_t newest = 0;
    uint64_t count = 0;
};

uint64_t microseconds(TWTimestamp t) { return uint64_t(t.seconds) * 1000000u + uint64_t(t.nanoseconds) / 1000u; }

// Microseconds from `earlier` to `later`, or nothing when `later` is earlier.
bool elapsed(TWTimestamp later, TWTimestamp earlier, uint64_t &out)
{
    if (TWTimestampCompare(later, earlier) < 0) return false;
    out = TWTimestampDiff(later, earlier);
    return true;
}

void setNumber(TWDictionary *d, const char *key, TWNumber *number)
{
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(d, number, k);
    TWObjectRelease(k);
    TWObjectRelease(number);
}

void setObject(TWDictionary *d, const char *key, TWObject *object)
{
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(d, object, k);
    TWObjectRelease(k);
}

}  // namespace

struct TWStatsCaptureNode {
    std::atomic<int32_t> references{2}; // the manager's list and the caller
    TWString *label = nullptr;
    uint32_t mask = 0;
    std::mutex mutex;
    std::vector<TimestampRing> timestamps;
    std::vector<uint64_t> counts;
    // What the previous report saw.
    bool reported = false;
    TWTimestamp reportTime{};
    std::vector<uint64_t> reportCounts;
    std::vector<int64_t> snapshotSlots; // per snapshot series: the last slot reported, -1 none

    void clearLocked()
    {
        for (TimestampRing &ring : timestamps) {
            std::fill(ring.slots.begin(), ring.slots.end(), Stamp{});
            ring.newest = 0;
            ring.count = 0;
        }
        std::fill(counts.begin(), counts.end(), 0);
        reported = false;
        std::fill(reportCounts.begin(), reportCounts.end(), 0);
        std::fill(snapshotSlots.begin(), snapshotSlots.end(), -1);
    }
};

struct TWStatsCaptureManager {
    uint32_t slots = 0;
    uint32_t mask = 0;
    std::mutex mutex; // everything below
    std::vector<TWString *> countingStats;
    std::vector<TWString *> timestampStats;
    std::vector<Calculation> calculations;
    std::vector<Snapshot> snapshots;
    std::vector<TWStatsCaptureNode *> nodes;
    bool ready = false;
    struct timeval readyWallClock {};
    TWTimestamp readyTimestamp{};
    TWCPUUsage *cpu = nullptr;
    TWStatsCaptureReportCallback callback = nullptr;
    void *context = nullptr;
    std::mutex timerMutex; // the report timer; taken before `mutex`, never while a report is made
    TWTimer *timer = nullptr;
};

namespace {

TWDictionary *nodeReport(TWStatsCaptureManager *m, TWStatsCaptureNode *node, TWTimestamp now)
{
    std::lock_guard<std::mutex> lock(node->mutex);
    TWDictionary *entry = TWDictionaryWithCapacity(3);
    setObject(entry, "Label", node->label ? node->label : TWStringEmpty());

    TWArray *reports = TWArrayWithCapacity(uint32_t(m->calculations.size()) + 1);
    uint64_t sincePrevious = node->reported ? TWTimestampDiff(now, node->reportTime) : 0;
    for (const Calculation &c : m->calculations) {
        double value = 0;
        const char *type = nullptr;
        switch (c.kind) {
        case kCountsPerSecond:
            type = "Counts Per Second";
            if (node->reported && sincePrevious > 0 && c.first < node->counts.size() &&
                node->counts[c.first] >= node->reportCounts[c.first])
                value = double(node->counts[c.first] - node->reportCounts[c.first]) * 1000000.0 / double(sincePrevious);
            break;
        case kLatency: {
            type = "Latency";
            if (c.first >= node->timestamps.size() || c.second >= node->timestamps.size()) break;
            const TimestampRing &from = node->timestamps[c.first], &to = node->timestamps[c.second];
            if (to.count == 0) break;
            uint64_t sum = 0, n = 0;
            for (uint32_t k = 0; k < std::min(kLatencySlots, node->mask + 1); k++) {
                uint32_t slot = (to.newest - k) & node->mask;
                const Stamp &a = from.slots[slot], &b = to.slots[slot];
                uint64_t us = 0;
                // A slot whose end comes before its start holds times of two
                // different frames; it does not count.
                if (a.set && b.set && elapsed(b.time, a.time, us)) {
                    sum += us;
                    n++;
                }
            }
            if (n) value = double(sum) / double(n);
            break;
        }
        default: TW_LOGE(kTag, "Unimplemented calculation type %i", int(c.kind)); continue;
        }
        TWDictionary *report = TWDictionaryWithCapacity(3);
        setObject(report, "Label", c.label);
        TWString *typeString = TWStringWithCString(type, 0);
        setObject(report, "Type", typeString);
        TWObjectRelease(typeString);
        setNumber(report, "Value", TWNumberWithDoubleValue(value));
        TWArrayAddObject(reports, report);
        TWObjectRelease(report);
    }
    setObject(entry, "Reports", reports);
    TWObjectRelease(reports);
    node->reported = true;
    node->reportTime = now;
    node->reportCounts = node->counts;

    TWArray *snapshots = TWArrayWithCapacity(8);
    for (size_t d = 0; d < m->snapshots.size() && d < node->snapshotSlots.size(); d++) {
        const Snapshot &series = m->snapshots[d];
        if (series.stats.empty() || series.stats[0] >= node->timestamps.size()) continue;
        const TimestampRing &lead = node->timestamps[series.stats[0]];
        if (lead.count == 0) continue;
        std::vector<uint32_t> slots;
        int64_t &last = node->snapshotSlots[d];
        if (last < 0) {
            slots.push_back(lead.newest);
        } else {
            uint32_t distance = (lead.newest - uint32_t(last)) & node->mask;
            for (uint32_t k = series.step; k <= distance; k += series.step) slots.push_back((uint32_t(last) + k) & node->mask);
        }
        for (uint32_t slot : slots) {
            TWArray *times = TWArrayWithCapacity(uint32_t(series.stats.size()));
            for (uint32_t stat : series.stats) {
                uint64_t us = 0;
                if (stat < node->timestamps.size()) {
                    const Stamp &s = node->timestamps[stat].slots[slot];
                    if (!s.set || !elapsed(s.time, m->readyTimestamp, us)) us = 0;
                }
                TWNumber *n = TWNumberWithUInt64Value(us);
                TWArrayAddObject(times, n);
                TWObjectRelease(n);
            }
            TWDictionary *snapshot = TWDictionaryWithCapacity(3);
            setObject(snapshot, "Label", series.label);
            setNumber(snapshot, "Index", TWNumberWithUInt32Value(slot));
            setObject(snapshot, "Snapshots", times);
            TWObjectRelease(times);
            TWArrayAddObject(snapshots, snapshot);
            TWObjectRelease(snapshot);
            last = slot;
        }
    }
    if (TWArrayCount(snapshots)) setObject(entry, "Snapshots", snapshots);
    TWObjectRelease(snapshots);
    return entry;
}

void reportTimerFired(TWTimer *, void *context)
{
    auto *m = static_cast<TWStatsCaptureManager *>(context);
    TWDictionary *report = TWStatsCaptureManagerGenerateReport(m);
    TWStatsCaptureReportCallback callback;
    void *callbackContext;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        callback = m->callback;
        callbackContext = m->context;
    }
    // The manager is not touched after the callback, which may stop the
    // reports or destroy the manager.
    if (callback) callback(m, report, callbackContext);
    TWObjectRelease(report);
}

uint32_t addLabel(std::vector<TWString *> &list, TWString *label)
{
    TWObjectRetain(label);
    list.push_back(label);
    return uint32_t(list.size() - 1);
}

}  // namespace

TWStatsCaptureManager *TWStatsCaptureManagerCreate(uint32_t captureSlots)
{
    if (captureSlots == 0) {
        TW_LOGE(kTag, "captureSlots != 0");
        return nullptr;
    }
    if ((captureSlots & (captureSlots - 1)) != 0) {
        TW_LOGE(kTag, "IsPowerOfTwo(captureSlots)");
        return nullptr;
    }
    TWTimestampPrime();
    auto *m = new (std::nothrow) TWStatsCaptureManager;
    if (!m) return nullptr;
    m->slots = captureSlots;
    m->mask = captureSlots - 1;
    m->cpu = TWCPUUsageCreate();
    return m;
}

void TWStatsCaptureManagerDestroy(TWStatsCaptureManager *manager)
{
    if (!manager) return;
    TWStatsCaptureManagerStopGeneratingReports(manager);
    for (TWString *label : manager->countingStats) TWObjectRelease(label);
    for (TWString *label : manager->timestampStats) TWObjectRelease(label);
    for (Calculation &c : manager->calculations) TWObjectRelease(c.label);
    for (Snapshot &s : manager->snapshots) TWObjectRelease(s.label);
    for (TWStatsCaptureNode *node : manager->nodes) TWStatsCaptureNodeRelease(node);
    TWCPUUsageDestroy(manager->cpu);
    delete manager;
}

uint32_t TWStatsCaptureManagerAddCountingStat(TWStatsCaptureManager *manager, TWString *label)
{
    if (!manager) return kTWStatsCaptureInvalidIndex;
    std::lock_guard<std::mutex> lock(manager->mutex);
    return addLabel(manager->countingStats, label);
}

uint32_t TWStatsCaptureManagerAddTimestampStat(TWStatsCaptureManager *manager, TWString *label)
{
    if (!manager) return kTWStatsCaptureInvalidIndex;
    std::lock_guard<std::mutex> lock(manager->mutex);
    return addLabel(manager->timestampStats, label);
}

void TWStatsCaptureManagerAddCountPerSecondCalculation(TWStatsCaptureManager *manager, TWString *label,
                                                       uint32_t countingIndex)
{
    if (!manager) return;
    std::lock_guard<std::mutex> lock(manager->mutex);
    manager->calculations.push_back(Calculation{TWObjectRetain(label), kCountsPerSecond, countingIndex, 0});
}

void TWStatsCaptureManagerAddLatencyCalculation(TWStatsCaptureManager *manager, TWString *label, uint32_t fromIndex,
                                                uint32_t toIndex)
{
    if (!manager) return;
    std::lock_guard<std::mutex> lock(manager->mutex);
    manager->calculations.push_back(Calculation{TWObjectRetain(label), kLatency, fromIndex, toIndex});
}

void TWStatsCaptureManagerAddTimestampSnapshot(TWStatsCaptureManager *manager, TWString *label, uint32_t step,
                                               const uint32_t *indices, uint32_t count)
{
    if (!manager || (count && !indices)) return;
    std::lock_guard<std::mutex> lock(manager->mutex);
    Snapshot s{TWObjectRetain(label), step ? step : 1, std::vector<uint32_t>(indices, indices + count)};
    manager->snapshots.push_back(std::move(s));
}

TWStatsCaptureNode *TWStatsCaptureManagerAddNode(TWStatsCaptureManager *manager, TWString *label)
{
    if (!manager) return nullptr;
    auto *node = new (std::nothrow) TWStatsCaptureNode;
    if (!node) return nullptr;
    std::lock_guard<std::mutex> lock(manager->mutex);
    node->label = TWObjectRetain(label);
    node->mask = manager->mask;
    node->timestamps.resize(manager->timestampStats.size());
    for (TimestampRing &ring : node->timestamps) ring.slots.resize(manager->slots);
    node->counts.assign(manager->countingStats.size(), 0);
    node->reportCounts.assign(manager->countingStats.size(), 0);
    node->snapshotSlots.assign(manager->snapshots.size(), -1);
    manager->nodes.push_back(node);
    return node;
}

void TWStatsCaptureManagerReady(TWStatsCaptureManager *manager)
{
    if (!manager) return;
    std::lock_guard<std::mutex> lock(manager->mutex);
    gettimeofday(&manager->readyWallClock, nullptr);
    manager->readyTimestamp = TWTimestampNow();
    manager->ready = true;
}

void TWStatsCaptureManagerStartGeneratingReports(TWStatsCaptureManager *manager, uint32_t intervalMilliseconds)
{
    if (!manager) return;
    std::lock_guard<std::mutex> timerLock(manager->timerMutex);
    if (manager->timer) return;
    TWTimer *timer = TWTimerCreate(manager, reportTimerFired, intervalMilliseconds / 1000.0);
    if (!timer) {
        TW_LOGE(kTag, "Cannot create the report timer");
        return;
    }
    TWTimerSetName(timer, TWSTR("Stats Capture"));
    TWTimerSetRepeats(timer, true);
    manager->timer = timer;
    TWTimerStart(timer);
}

void TWStatsCaptureManagerStopGeneratingReports(TWStatsCaptureManager *manager)
{
    if (!manager) return;
    TWTimer *timer;
    {
        std::lock_guard<std::mutex> timerLock(manager->timerMutex);
        timer = manager->timer;
        manager->timer = nullptr;
    }
    if (!timer) return;
    // Waits for a report in progress unless called from its callback.
    TWTimerStopBlockUntilComplete(timer);
    TWTimerDestroy(timer);
}

bool TWStatsCaptureManagerIsGeneratingReports(TWStatsCaptureManager *manager)
{
    if (!manager) return false;
    std::lock_guard<std::mutex> timerLock(manager->timerMutex);
    return manager->timer != nullptr;
}

void TWStatsCaptureManagerSetHasReportCallback(TWStatsCaptureManager *manager, TWStatsCaptureReportCallback callback)
{
    if (!manager) return;
    std::lock_guard<std::mutex> lock(manager->mutex);
    manager->callback = callback;
}

void TWStatsCaptureManagerSetCallbackContext(TWStatsCaptureManager *manager, void *context)
{
    if (!manager) return;
    std::lock_guard<std::mutex> lock(manager->mutex);
    manager->context = context;
}

TWDictionary *TWStatsCaptureManagerGenerateReport(TWStatsCaptureManager *manager)
{
    if (!manager) return nullptr;
    double cpu = TWCPUUsageGet(manager->cpu);
    std::lock_guard<std::mutex> lock(manager->mutex);
    TWDictionary *report = TWDictionaryWithCapacity(5);
    setNumber(report, "LocalTimeSeconds", TWNumberWithUInt64Value(uint64_t(manager->readyWallClock.tv_sec)));
    setNumber(report, "LocalTimeMicroseconds", TWNumberWithUInt32Value(uint32_t(manager->readyWallClock.tv_usec)));
    setNumber(report, "LocalTimestamp", TWNumberWithUInt64Value(microseconds(manager->readyTimestamp)));
    setNumber(report, "CPUUsage", TWNumberWithDoubleValue(cpu));
    TWArray *nodes = TWArrayWithCapacity(uint32_t(manager->nodes.size()) + 1);
    TWTimestamp now = TWTimestampNow();
    for (TWStatsCaptureNode *node : manager->nodes) {
        TWDictionary *entry = nodeReport(manager, node, now);
        TWArrayAddObject(nodes, entry);
        TWObjectRelease(entry);
    }
    setObject(report, "Nodes", nodes);
    TWObjectRelease(nodes);
    return report;
}

TWStatsCaptureNode *TWStatsCaptureNodeRetain(TWStatsCaptureNode *node)
{
    if (node) node->references.fetch_add(1, std::memory_order_relaxed);
    return node;
}

void TWStatsCaptureNodeRelease(TWStatsCaptureNode *node)
{
    if (!node || node->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    TWObjectRelease(node->label);
    delete node;
}

void TWStatsCaptureNodeIncrementCount(TWStatsCaptureNode *node, uint32_t index, uint64_t amount)
{
    if (!node) return;
    std::lock_guard<std::mutex> lock(node->mutex);
    if (index < node->counts.size()) node->counts[index] += amount;
}

void TWStatsCaptureNodeTimestamp(TWStatsCaptureNode *node, uint32_t stat, uint32_t slot)
{
    TWStatsCaptureNodeSetTimestamp(node, stat, slot, TWTimestampNow());
}

void TWStatsCaptureNodeSetTimestamp(TWStatsCaptureNode *node, uint32_t stat, uint32_t slot, TWTimestamp timestamp)
{
    if (!node) return;
    std::lock_guard<std::mutex> lock(node->mutex);
    if (stat >= node->timestamps.size()) return;
    TimestampRing &ring = node->timestamps[stat];
    slot &= node->mask;
    if (ring.count > 0 && slot != ring.newest) {
        // Slots passed over since the newest one hold times of older frames.
        for (uint32_t s = (ring.newest + 1) & node->mask; s != slot; s = (s + 1) & node->mask) ring.slots[s] = Stamp{};
    }
    ring.slots[slot] = Stamp{true, timestamp};
    ring.newest = slot;
    ring.count++;
}

TWTimestamp TWStatsCaptureNodeGetTimestampHead(TWStatsCaptureNode *node, uint32_t stat)
{
    if (!node) return TWTimestampZero();
    std::lock_guard<std::mutex> lock(node->mutex);
    if (stat >= node->timestamps.size() || node->timestamps[stat].count == 0) return TWTimestampZero();
    const TimestampRing &ring = node->timestamps[stat];
    return ring.slots[ring.newest].time;
}

void TWStatsCaptureNodeReset(TWStatsCaptureNode *node)
{
    if (!node) return;
    std::lock_guard<std::mutex> lock(node->mutex);
    node->clearLocked();
}
