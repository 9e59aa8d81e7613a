#include "capture/MVCaptureStatistics.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace {

enum Ring : int { kCaptureStart, kCaptureEnd, kScaleStart, kScaleEnd, kColorStart, kColorEnd, kEncodeStart,
                  kEncodeEnd, kRingCount };

double WallClockNow(void *) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)now.tv_sec + (double)now.tv_usec / 1000000.0;
}

}  // namespace

struct TWCaptureStats {
    std::atomic<int32_t> captureCount{0};
    std::atomic<int32_t> encodeCount{0};
    std::atomic<uint8_t> lastCaptureIndex{0};
    std::atomic<uint8_t> lastEncodedIndex{0};
    std::atomic<double> lastReportTime{0.0};
    std::atomic<double> times[kRingCount][256] = {};
    std::atomic<TWCaptureStatsClock> clock{WallClockNow};
    std::atomic<void *> clockContext{nullptr};

    double Now() const { return clock.load(std::memory_order_relaxed)(clockContext.load(std::memory_order_relaxed)); }
    void Stamp(int ring, uint8_t index) { times[ring][index].store(Now(), std::memory_order_relaxed); }
    double At(int ring, uint8_t index) const { return times[ring][index].load(std::memory_order_relaxed); }
};

TWCaptureStats *TWCaptureStatsCreate(void) { return new (std::nothrow) TWCaptureStats(); }

void TWCaptureStatsDestroy(TWCaptureStats *stats) { delete stats; }

void TWCaptureStatsSetClock(TWCaptureStats *stats, TWCaptureStatsClock clock, void *context) {
    stats->clockContext.store(context);
    stats->clock.store(clock != nullptr ? clock : WallClockNow);
}

void TWCaptureStatsCaptureFPSStart(TWCaptureStats *stats, uint8_t index) {
    stats->Stamp(kCaptureStart, index);
    stats->lastCaptureIndex.store(index, std::memory_order_relaxed);
    stats->captureCount.fetch_add(1, std::memory_order_relaxed);
}
void TWCaptureStatsCaptureFPSEnd(TWCaptureStats *stats, uint8_t index) { stats->Stamp(kCaptureEnd, index); }
void TWCaptureStatsScaleFPSStart(TWCaptureStats *stats, uint8_t index) { stats->Stamp(kScaleStart, index); }
void TWCaptureStatsScaleFPSEnd(TWCaptureStats *stats, uint8_t index) { stats->Stamp(kScaleEnd, index); }
void TWCaptureStatsColorConvertFPSStart(TWCaptureStats *stats, uint8_t index) { stats->Stamp(kColorStart, index); }
void TWCaptureStatsColorConvertFPSEnd(TWCaptureStats *stats, uint8_t index) { stats->Stamp(kColorEnd, index); }
void TWCaptureStatsEncodeFPSStart(TWCaptureStats *stats, uint8_t index) { stats->Stamp(kEncodeStart, index); }
void TWCaptureStatsEncodeFPSEnd(TWCaptureStats *stats, uint8_t index) {
    stats->Stamp(kEncodeEnd, index);
    stats->lastEncodedIndex.store(index, std::memory_order_relaxed);
    stats->encodeCount.fetch_add(1, std::memory_order_relaxed);
}

void _TWCaptureStatsGenericSet(double *out) {
    if (out != nullptr) {
        *out = WallClockNow(nullptr);
    }
}

bool TWCaptureStatsReportIfReady(TWCaptureStats *stats, double *captureRate, double *scaleRate, double *colorRate,
                                 double *encodeRate, double *latency) {
    const double now = stats->Now();
    if (now - stats->lastReportTime.load() < 1.0) {
        return false;
    }
    stats->lastReportTime.store(now);

    double sums[4] = {}, latencySum = 0.0;
    int counts[4] = {}, latencyCount = 0;
    const int n = std::min(stats->encodeCount.load(), 10);
    const uint8_t last = stats->lastEncodedIndex.load();
    for (int k = n; k >= 1; k--) {
        const uint8_t index = (uint8_t)(last - k);
        for (int stage = 0; stage < 4; stage++) {
            const double start = stats->At(2 * stage, index), end = stats->At(2 * stage + 1, index);
            if (start != 0.0 && end != 0.0) {
                sums[stage] += end - start;
                counts[stage]++;
                if (stage == 3) {
                    const double captureStart = stats->At(kCaptureStart, index);
                    if (captureStart != 0.0 && stats->At(kCaptureEnd, index) != 0.0) {
                        latencySum += end - captureStart;
                        latencyCount++;
                    }
                }
            }
        }
    }
    double rates[4];
    for (int stage = 0; stage < 4; stage++) {
        rates[stage] = counts[stage] > 0 && sums[stage] > 0.0 ? 1.0 / (sums[stage] / counts[stage]) : 0.0;
    }
    if (captureRate) *captureRate = rates[0];
    if (scaleRate) *scaleRate = rates[1];
    if (colorRate) *colorRate = rates[2];
    if (encodeRate) *encodeRate = rates[3];
    if (latency) *latency = latencyCount > 0 ? latencySum / latencyCount * 1000.0 : 0.0;
    return true;
}
