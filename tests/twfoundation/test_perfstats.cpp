#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "twfoundation/twfoundation.h"

namespace {

TWDictionary *nodeOf(TWDictionary *report, uint32_t index)
{
    return TWArrayDictionaryObjectAtIndex(TWDictionaryArrayObjectForKey(report, TWSTR("Nodes")), index);
}

// The "Value" of the calculation with that label in a node of the report.
double value(TWDictionary *node, const char *label, std::string *type = nullptr)
{
    TWArray *reports = TWDictionaryArrayObjectForKey(node, TWSTR("Reports"));
    for (uint32_t i = 0; i < TWArrayCount(reports); i++) {
        TWDictionary *r = TWArrayDictionaryObjectAtIndex(reports, i);
        if (std::string(TWStringCString(TWDictionaryStringObjectForKey(r, TWSTR("Label")))) != label) continue;
        if (type) *type = TWStringCString(TWDictionaryStringObjectForKey(r, TWSTR("Type")));
        return TWNumberDoubleValue(TWDictionaryObjectForKey(r, TWSTR("Value")));
    }
    ADD_FAILURE() << "no report " << label;
    return -1;
}

TWTimestamp at(uint64_t microseconds) { return TWTimestampCreate(microseconds); }

struct ProcStat {
    uint64_t busy = 0, total = 0;
};

// The all-processor line of /proc/stat, read independently of the library.
ProcStat readProcStat()
{
    ProcStat s;
    FILE *f = std::fopen("/proc/stat", "r");
    if (!f) return s;
    unsigned long long user, nice, system, idle, iowait, irq, softirq;
    if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait, &irq,
                    &softirq) == 7) {
        s.busy = user + nice + system + irq + softirq;
        s.total = s.busy + idle + iowait;
    }
    std::fclose(f);
    return s;
}

}  // namespace

TEST(StatsCapture, SlotCountMustBeAPowerOfTwo)
{
    for (uint32_t bad : {0u, 3u, 12u, 1000u}) EXPECT_EQ(TWStatsCaptureManagerCreate(bad), nullptr) << bad;
    for (uint32_t good : {1u, 8u, 1024u}) {
        TWStatsCaptureManager *m = TWStatsCaptureManagerCreate(good);
        EXPECT_NE(m, nullptr) << good;
        TWStatsCaptureManagerDestroy(m);
    }
}

TEST(StatsCapture, LatencyOverTheNewestSlots)
{
    TWStatsCaptureManager *m = TWStatsCaptureManagerCreate(8);
    uint32_t captured = TWStatsCaptureManagerAddTimestampStat(m, TWSTR("captured"));
    uint32_t encoded = TWStatsCaptureManagerAddTimestampStat(m, TWSTR("encoded"));
    TWStatsCaptureManagerAddLatencyCalculation(m, TWSTR("encode"), captured, encoded);
    TWStatsCaptureNode *node = TWStatsCaptureManagerAddNode(m, TWSTR("video"));

    TWDictionary *report = TWStatsCaptureManagerGenerateReport(m);
    std::string type;
    EXPECT_EQ(value(nodeOf(report, 0), "encode", &type), 0); // nothing recorded yet
    EXPECT_EQ(type, "Latency");
    TWObjectRelease(report);

    for (uint32_t slot = 0; slot < 8; slot++) {
        TWStatsCaptureNodeSetTimestamp(node, captured, slot, at(1000000 + slot * 1000));
        TWStatsCaptureNodeSetTimestamp(node, encoded, slot, at(1000000 + slot * 1000 + 100));
    }
    EXPECT_EQ(TWTimestampDiff(TWStatsCaptureNodeGetTimestampHead(node, encoded), at(1000000)), 7100u);
    report = TWStatsCaptureManagerGenerateReport(m);
    EXPECT_DOUBLE_EQ(value(nodeOf(report, 0), "encode"), 100);
    TWObjectRelease(report);

    // Slot 10 is slot 2 of the ring; slots 0 and 1, passed over, are cleared,
    // so they no longer count. Slot 3 then holds a newer start than its end
    // (two different frames) and does not count either.
    TWStatsCaptureNodeSetTimestamp(node, captured, 10, at(1000000 + 2 * 1000));
    TWStatsCaptureNodeSetTimestamp(node, encoded, 10, at(1000000 + 2 * 1000 + 400));
    TWStatsCaptureNodeSetTimestamp(node, captured, 11, at(9000000));
    report = TWStatsCaptureManagerGenerateReport(m);
    EXPECT_DOUBLE_EQ(value(nodeOf(report, 0), "encode"), (400.0 + 4 * 100) / 5);
    TWObjectRelease(report);

    TWStatsCaptureNodeReset(node);
    EXPECT_TRUE(TWTimestampIsZero(TWStatsCaptureNodeGetTimestampHead(node, encoded)));
    report = TWStatsCaptureManagerGenerateReport(m);
    EXPECT_EQ(value(nodeOf(report, 0), "encode"), 0);
    TWObjectRelease(report);
    TWStatsCaptureNodeRelease(node);
    TWStatsCaptureManagerDestroy(m);
}

TEST(StatsCapture, LatencyAveragesTenSlotsOfALargerRing)
{
    TWStatsCaptureManager *m = TWStatsCaptureManagerCreate(16);
    uint32_t a = TWStatsCaptureManagerAddTimestampStat(m, TWSTR("a"));
    uint32_t b = TWStatsCaptureManagerAddTimestampStat(m, TWSTR("b"));
    TWStatsCaptureManagerAddLatencyCalculation(m, TWSTR("a to b"), a, b);
    TWStatsCaptureNode *node = TWStatsCaptureManagerAddNode(m, TWSTR("n"));
    for (uint32_t slot = 0; slot < 16; slot++) {
        TWStatsCaptureNodeSetTimestamp(node, a, slot, at(5000000));
        TWStatsCaptureNodeSetTimestamp(node, b, slot, at(5000000 + slot * 10));
    }
    TWDictionary *report = TWStatsCaptureManagerGenerateReport(m);
    EXPECT_DOUBLE_EQ(value(nodeOf(report, 0), "a to b"), 105); // slots 15 down to 6
    TWObjectRelease(report);
    TWStatsCaptureNodeRelease(node);
    TWStatsCaptureManagerDestroy(m);
}

TEST(StatsCapture, CountsPerSecond)
{
    TWStatsCaptureManager *m = TWStatsCaptureManagerCreate(4);
    uint32_t frames = TWStatsCaptureManagerAddCountingStat(m, TWSTR("frames"));
    TWStatsCaptureManagerAddCountPerSecondCalculation(m, TWSTR("fps"), frames);
    TWStatsCaptureNode *node = TWStatsCaptureManagerAddNode(m, TWSTR("encoder"));
    TWStatsCaptureNodeIncrementCount(node, frames, 1000);
    TWStatsCaptureNodeIncrementCount(node, 99, 1); // no such stat: ignored

    auto before = std::chrono::steady_clock::now();
    TWDictionary *report = TWStatsCaptureManagerGenerateReport(m);
    auto afterFirst = std::chrono::steady_clock::now();
    std::string type;
    EXPECT_EQ(value(nodeOf(report, 0), "fps", &type), 0); // the first report has no previous one
    EXPECT_EQ(type, "Counts Per Second");
    TWObjectRelease(report);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TWStatsCaptureNodeIncrementCount(node, frames, 500);
    auto beforeSecond = std::chrono::steady_clock::now();
    report = TWStatsCaptureManagerGenerateReport(m);
    auto after = std::chrono::steady_clock::now();
    double longest = std::chrono::duration<double>(after - before).count();
    double shortest = std::chrono::duration<double>(beforeSecond - afterFirst).count();
    double fps = value(nodeOf(report, 0), "fps");
    EXPECT_GE(fps, 500 / longest - 1);
    EXPECT_LE(fps, 500 / shortest + 1);
    TWObjectRelease(report);

    TWStatsCaptureNodeRelease(node);
    TWStatsCaptureManagerDestroy(m);
}

TEST(StatsCapture, ReportLayoutAndSnapshots)
{
    TWStatsCaptureManager *m = TWStatsCaptureManagerCreate(8);
    uint32_t a = TWStatsCaptureManagerAddTimestampStat(m, TWSTR("a"));
    uint32_t b = TWStatsCaptureManagerAddTimestampStat(m, TWSTR("b"));
    const uint32_t series[] = {a, b};
    TWStatsCaptureManagerAddTimestampSnapshot(m, TWSTR("frame"), 2, series, 2);
    TWStatsCaptureNode *first = TWStatsCaptureManagerAddNode(m, TWSTR("first"));
    TWStatsCaptureNode *second = TWStatsCaptureManagerAddNode(m, TWSTR("second"));
    TWStatsCaptureManagerReady(m);

    TWDictionary *report = TWStatsCaptureManagerGenerateReport(m);
    EXPECT_GT(TWNumberUInt64Value(TWDictionaryObjectForKey(report, TWSTR("LocalTimeSeconds"))), 1600000000u);
    EXPECT_LT(TWNumberUInt32Value(TWDictionaryObjectForKey(report, TWSTR("LocalTimeMicroseconds"))), 1000000u);
    EXPECT_EQ(TWNumberGetType(TWDictionaryNumberObjectForKey(report, TWSTR("CPUUsage"))), kTWNumberTypeDouble);
    uint64_t ready = TWNumberUInt64Value(TWDictionaryObjectForKey(report, TWSTR("LocalTimestamp")));
    EXPECT_GT(ready, 0u);
    EXPECT_EQ(TWArrayCount(TWDictionaryArrayObjectForKey(report, TWSTR("Nodes"))), 2u);
    EXPECT_STREQ(TWStringCString(TWDictionaryStringObjectForKey(nodeOf(report, 1), TWSTR("Label"))), "second");
    EXPECT_EQ(TWDictionaryObjectForKey(nodeOf(report, 0), TWSTR("Snapshots")), nullptr);
    TWObjectRelease(report);

    // "Index,a,b" of each snapshot of the first node.
    auto snapshots = [&]() {
        TWDictionary *r = TWStatsCaptureManagerGenerateReport(m);
        std::string out;
        TWArray *list = TWDictionaryArrayObjectForKey(nodeOf(r, 0), TWSTR("Snapshots"));
        for (uint32_t i = 0; i < TWArrayCount(list); i++) {
            TWDictionary *s = TWArrayDictionaryObjectAtIndex(list, i);
            EXPECT_STREQ(TWStringCString(TWDictionaryStringObjectForKey(s, TWSTR("Label"))), "frame");
            out += std::to_string(TWNumberUInt32Value(TWDictionaryObjectForKey(s, TWSTR("Index"))));
            TWArray *times = TWDictionaryArrayObjectForKey(s, TWSTR("Snapshots"));
            // To the nearest 10 us: the ready time is known here only to the microsecond.
            for (uint32_t k = 0; k < TWArrayCount(times); k++)
                out.append(",").append(std::to_string((TWNumberUInt64Value(TWArrayObjectAtIndex(times, k)) + 5) / 10 * 10));
            out += ";";
        }
        TWObjectRelease(r);
        return out;
    };
    for (uint32_t slot = 0; slot < 4; slot++) TWStatsCaptureNodeSetTimestamp(first, a, slot, at(ready + 100 * (slot + 1)));
    for (uint32_t slot = 0; slot < 3; slot++) TWStatsCaptureNodeSetTimestamp(first, b, slot, at(ready + 1000 + 10 * slot));
    EXPECT_EQ(snapshots(), "3,400,0;"); // the newest slot first
    for (uint32_t slot = 4; slot < 9; slot++) TWStatsCaptureNodeSetTimestamp(first, a, slot, at(ready + 100 * (slot + 1)));
    EXPECT_EQ(snapshots(), "5,600,0;7,800,0;"); // every second slot since slot 3, up to the newest (8 = slot 0)
    EXPECT_EQ(snapshots(), "");                 // nothing new
    TWStatsCaptureNodeSetTimestamp(first, a, 9, at(ready - 5)); // before ready: 0
    TWStatsCaptureNodeSetTimestamp(first, b, 9, at(ready + 70));
    EXPECT_EQ(snapshots(), "1,0,70;"); // slot 9 is ring slot 1, the second after slot 7
    TWStatsCaptureNodeRelease(first);
    TWStatsCaptureNodeRelease(second);
    TWStatsCaptureManagerDestroy(m);
}

TEST(StatsCapture, NodesOutliveTheManager)
{
    TWStatsCaptureManager *m = TWStatsCaptureManagerCreate(2);
    uint32_t count = TWStatsCaptureManagerAddCountingStat(m, TWSTR("n"));
    TWStatsCaptureNode *node = TWStatsCaptureManagerAddNode(m, TWSTR("kept"));
    TWStatsCaptureNodeRetain(node);
    TWStatsCaptureManagerDestroy(m);
    TWStatsCaptureNodeIncrementCount(node, count, 1);
    TWStatsCaptureNodeTimestamp(node, 0, 0); // no timestamp stats: ignored
    TWStatsCaptureNodeRelease(node);
    TWStatsCaptureNodeRelease(node);
}

namespace {

struct Reports {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
    bool stopFromCallback = false;
    bool sawNodes = true;

    static void callback(TWStatsCaptureManager *manager, TWDictionary *report, void *context)
    {
        // All under the lock: a stop from inside the callback does not wait
        // for it, so the test may end as soon as it sees the count.
        auto *self = static_cast<Reports *>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->count++;
        self->sawNodes = self->sawNodes && TWDictionaryArrayObjectForKey(report, TWSTR("Nodes")) != nullptr;
        if (self->stopFromCallback) TWStatsCaptureManagerStopGeneratingReports(manager);
        self->arrived.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
    int seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
};

}  // namespace

TEST(StatsCapture, ReportsOnATimer)
{
    Reports reports;
    TWStatsCaptureManager *m = TWStatsCaptureManagerCreate(4);
    TWStatsCaptureNode *node = TWStatsCaptureManagerAddNode(m, TWSTR("n"));
    TWStatsCaptureManagerSetHasReportCallback(m, Reports::callback);
    TWStatsCaptureManagerSetCallbackContext(m, &reports);
    EXPECT_FALSE(TWStatsCaptureManagerIsGeneratingReports(m));
    TWStatsCaptureManagerStartGeneratingReports(m, 10);
    TWStatsCaptureManagerStartGeneratingReports(m, 10); // already generating
    EXPECT_TRUE(TWStatsCaptureManagerIsGeneratingReports(m));
    EXPECT_TRUE(reports.waitFor(3));
    TWStatsCaptureManagerStopGeneratingReports(m);
    EXPECT_FALSE(TWStatsCaptureManagerIsGeneratingReports(m));
    int stopped = reports.seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reports.seen(), stopped); // nothing after the stop returned
    EXPECT_TRUE(reports.sawNodes); // no callback runs now

    // Stopping from inside the report callback.
    {
        std::lock_guard<std::mutex> lock(reports.mutex);
        reports.stopFromCallback = true;
    }
    TWStatsCaptureManagerStartGeneratingReports(m, 10);
    EXPECT_TRUE(reports.waitFor(stopped + 1));
    for (int i = 0; i < 100 && TWStatsCaptureManagerIsGeneratingReports(m); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(TWStatsCaptureManagerIsGeneratingReports(m));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reports.seen(), stopped + 1);

    // Destroy ends a running report timer.
    {
        std::lock_guard<std::mutex> lock(reports.mutex);
        reports.stopFromCallback = false;
    }
    TWStatsCaptureManagerStartGeneratingReports(m, 10);
    EXPECT_TRUE(reports.waitFor(stopped + 2));
    TWStatsCaptureNodeRelease(node);
    TWStatsCaptureManagerDestroy(m);
    int destroyed = reports.seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reports.seen(), destroyed);
}

TEST(CPUUsage, AgreesWithProcStatOverABusyLoop)
{
    TWCPUUsage *usage = TWCPUUsageCreate();
    ASSERT_NE(usage, nullptr);
    double sinceBoot = TWCPUUsageGet(usage);
    EXPECT_GE(sinceBoot, 0);
    EXPECT_LE(sinceBoot, 100);

    ProcStat before = readProcStat();
    std::atomic<bool> run{true};
    std::vector<std::thread> busy;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; i++)
        busy.emplace_back([&run] {
            volatile uint64_t x = 0;
            while (run.load(std::memory_order_relaxed)) x = x + 1;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    run = false;
    for (auto &t : busy) t.join();
    double share = TWCPUUsageGet(usage);
    ProcStat after = readProcStat();
    ASSERT_GT(after.total, before.total);
    double expected = 100.0 * double(after.busy - before.busy) / double(after.total - before.total);
    EXPECT_NEAR(share, expected, 5.0);
    EXPECT_GT(share, 0);
    TWCPUUsageDestroy(usage);
}
