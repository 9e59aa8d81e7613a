#include "mirrovane-common/TWStatsTracker.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "networking-tools/TWHTTPRequest.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWKVStore.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

#define STATS_TAG "STATS"

namespace {

constexpr const char *kSessionValuesKey = "SessionValues";
constexpr const char *kTimedValuesKey = "TimedValues";
constexpr const char *kTotalSessionTimeKey = "total_session_time";
constexpr size_t kFormattedKeySize = 4096;

double monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::atomic<TWStatsClock> gClock{nullptr};

// What one report carried: the session seconds and each timed value's seconds.
struct Carried {
    bool valid = false;
    uint64_t generation = 0;  // of the values it was built from
    double sessionSeconds = 0;
    std::vector<std::pair<std::string, double>> timed;
};

// One upload in flight: it keeps the tracker alive until its answer.
struct Upload {
    TWStatsTracker *tracker;
    Carried carried;
};

}  // namespace

struct TWStatsTracker {
    std::atomic<int32_t> references{1};
    std::atomic<bool> destroyed{false};
    // Guards the values, the timed stats, the session clock, the last report
    // and the generation.
    std::mutex lock;
    // Orders whole store writes, so an older snapshot never lands after a newer one.
    std::mutex persistLock;
    TWDictionary *sessionValues = nullptr;
    TWDictionary *timedValues = nullptr;  // key -> TWValue boxing a TWTimedStat
    double sessionStart = 0;
    double previousSessionSeconds = 0;
    uint64_t generation = 0;  // changes when the storage is removed
    TWKVStore *store = nullptr;
    TWString *url = nullptr;
    TWString *host = nullptr;
    bool verbose = false;
    TWHTTPRequestManager *manager = nullptr;
    TWString *lastText = nullptr;
    Carried lastReport;
};

// ---- the clock and timed values ----

void TWStatsSetClock(TWStatsClock clock) { gClock.store(clock); }

double TWStatsClockNow(void)
{
    TWStatsClock clock = gClock.load();
    return clock ? clock() : monotonicNow();
}

double TWGetTimeInSecondsSinceTime(int64_t seconds, int32_t microseconds)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return double(int64_t(now.tv_sec) - seconds) + double(int64_t(now.tv_usec) - microseconds) / 1e6;
}

TWTimedStat *TWTimedStatCreate(void)
{
    auto *stat = new (std::nothrow) TWTimedStat;
    if (stat) *stat = TWTimedStat{nullptr, false, false, 0, 0};
    return stat;
}

void TWTimedStatSetKey(TWTimedStat *stat, TWString *key)
{
    if (!stat) return;
    TWStringRetain(key);
    TWStringRelease(stat->key);
    stat->key = key;
}

void TWTimedStatStart(TWTimedStat *stat)
{
    if (!stat || stat->running) return;
    stat->running = true;
    stat->sent = false;
    stat->startTime = TWStatsClockNow();
}

void TWTimedStatStop(TWTimedStat *stat)
{
    if (!stat || !stat->running) return;
    stat->running = false;
    stat->totalSeconds += std::max(0.0, TWStatsClockNow() - stat->startTime);
}

double TWTimedStatGetTotalRunningTime(const TWTimedStat *stat)
{
    if (!stat) return 0;
    if (!stat->running) return stat->totalSeconds;
    return stat->totalSeconds + std::max(0.0, TWStatsClockNow() - stat->startTime);
}

void TWTimedStatDestroy(TWTimedStat *stat)
{
    if (!stat) return;
    TWStringRelease(stat->key);
    delete stat;
}

namespace {

void destroyBoxedStat(void *pointer) { TWTimedStatDestroy(static_cast<TWTimedStat *>(pointer)); }

// Adds a stat to the dictionary, which then owns it.
void addStatLocked(TWStatsTracker *tracker, TWTimedStat *stat)
{
    if (!tracker->timedValues) tracker->timedValues = TWDictionaryWithCapacity(8);
    TWValue *box = TWValueWithValueAndDestroyCallback(stat, destroyBoxedStat);
    TWDictionarySetObjectForKey(tracker->timedValues, box, stat->key);
    TWObjectRelease(box);
}

TWTimedStat *statForKeyLocked(TWStatsTracker *tracker, const TWString *key)
{
    if (!tracker->timedValues || !key) return nullptr;
    TWObject *box = TWDictionaryObjectForKey(tracker->timedValues, key);
    return box ? static_cast<TWTimedStat *>(TWValueGetPointer(box)) : nullptr;
}

TWTimedStat *statAtLocked(TWStatsTracker *tracker, uint32_t index)
{
    return static_cast<TWTimedStat *>(TWValueGetPointer(TWDictionaryValueAtIndex(tracker->timedValues, index)));
}

double sessionSecondsLocked(const TWStatsTracker *tracker, double now)
{
    return tracker->previousSessionSeconds + std::max(0.0, now - tracker->sessionStart);
}

// The report: "total_session_time", the session values, every unsent timed
// value. `carried` (may be NULL) gets what it holds.
TWDictionary *reportLocked(TWStatsTracker *tracker, Carried *carried)
{
    double now = TWStatsClockNow();
    TWDictionary *report = TWDictionaryWithCapacity(16);
    double session = sessionSecondsLocked(tracker, now);
    TWNumber *number = TWNumberWithDoubleValue(session);
    TWDictionarySetObjectForKey(report, number, TWSTR("total_session_time"));
    TWObjectRelease(number);
    if (carried) {
        carried->valid = true;
        carried->generation = tracker->generation;
        carried->sessionSeconds = session;
    }
    for (uint32_t i = 0; i < TWDictionaryCount(tracker->sessionValues); i++)
        TWDictionarySetObjectForKey(report, TWDictionaryValueAtIndex(tracker->sessionValues, i),
                                    TWDictionaryKeyAtIndex(tracker->sessionValues, i));
    for (uint32_t i = 0; i < TWDictionaryCount(tracker->timedValues); i++) {
        TWTimedStat *stat = statAtLocked(tracker, i);
        if (!stat || stat->sent) continue;
        double seconds = TWTimedStatGetTotalRunningTime(stat);
        number = TWNumberWithDoubleValue(seconds);
        TWDictionarySetObjectForKey(report, number, stat->key);
        TWObjectRelease(number);
        if (carried) carried->timed.emplace_back(TWStringCString(stat->key), seconds);
    }
    return report;
}

TWString *reportTextLocked(TWStatsTracker *tracker, Carried *carried)
{
    TWDictionary *report = reportLocked(tracker, carried);
    TWString *text = TWPlistEncode(report, kTWPlistFormatJSON);
    TWObjectRelease(report);
    return text;
}

void freeTracker(TWStatsTracker *tracker)
{
    // The manager may be freed from inside its own callback (the last upload
    // let go of the tracker): it finishes once that callback returns.
    TWHTTPRequestManagerDestroy(tracker->manager);
    TWObjectRelease(tracker->sessionValues);
    TWObjectRelease(tracker->timedValues);
    TWKVStoreDestroy(tracker->store);
    TWObjectRelease(tracker->url);
    TWObjectRelease(tracker->host);
    TWObjectRelease(tracker->lastText);
    delete tracker;
}

std::string formatKey(const char *format, va_list args)
{
    char buffer[kFormattedKeySize];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n < 0) return std::string();
    return std::string(buffer);
}

// Takes what a report carried away from the values and marks the timed
// values it held as sent; then persists. A report built before the storage
// was removed changes nothing.
void persist(TWStatsTracker *tracker, const uint64_t *generation);

void markSent(TWStatsTracker *tracker, const Carried &carried)
{
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        if (carried.valid && carried.generation != tracker->generation) return;
        double now = TWStatsClockNow();
        double left = sessionSecondsLocked(tracker, now) - (carried.valid ? carried.sessionSeconds : 0);
        tracker->previousSessionSeconds = std::max(0.0, left);
        tracker->sessionStart = now;
        for (const auto &[key, seconds] : carried.timed) {
            TWString *keyText = TWStringWithCString(key.c_str(), uint32_t(key.size()));
            TWTimedStat *stat = statForKeyLocked(tracker, keyText);
            TWStringRelease(keyText);
            if (!stat || stat->sent) continue;
            double remaining = std::max(0.0, TWTimedStatGetTotalRunningTime(stat) - seconds);
            stat->totalSeconds = remaining;
            if (stat->running) stat->startTime = now;
            stat->sent = true;
        }
        generation = tracker->generation;
    }
    // Not when the storage was removed in the meantime.
    persist(tracker, &generation);
}

}  // namespace

// ---- the tracker ----

TWStatsTracker *TWStatsTrackerCreate(const char *storeName, const char *destinationURL, bool verbose)
{
    auto *tracker = new (std::nothrow) TWStatsTracker;
    if (!tracker) return nullptr;
    tracker->verbose = verbose;
    if (destinationURL && *destinationURL) {
        tracker->url = TWStringWithCString(destinationURL, 0);
        TWArray *parts = TWStringComponentsSeperatedByString(tracker->url, "/");
        if (TWArrayCount(parts) >= 2) {
            tracker->host = TWStringCopy(TWArrayObjectAtIndex(parts, 1));
            if (verbose) TW_LOGI(STATS_TAG, "[STATS] Destination host: %s", TWStringCString(tracker->host));
        }
        TWObjectRelease(parts);
    }
    if (!tracker->host) TW_LOGD(STATS_TAG, "StatsTracker: Invalid destination URL.");

    tracker->manager = TWHTTPRequestManagerCreate();
    TWHTTPRequestManagerSetDefaultCallbackContext(tracker->manager, tracker);
    if (storeName) tracker->store = TWKVStoreWithName(storeName);

    bool loaded = false;
    if (TWDictionary *stored = TWKVStoreDictionaryForCString(tracker->store, kSessionValuesKey)) {
        tracker->sessionValues = TWDictionaryCopy(stored);
        if (TWObject *total = TWDictionaryObjectForCKey(tracker->sessionValues, kTotalSessionTimeKey)) {
            if (TWObjectGetType(total) == kTWObjectTypeNumber)
                tracker->previousSessionSeconds = std::max(0.0, TWNumberDoubleValue(total));
            TWDictionaryRemoveObjectForCKey(tracker->sessionValues, kTotalSessionTimeKey);
        }
        loaded = TWDictionaryCount(tracker->sessionValues) > 0 || tracker->previousSessionSeconds > 0;
    }
    if (TWDictionary *stored = TWKVStoreDictionaryForCString(tracker->store, kTimedValuesKey)) {
        for (uint32_t i = 0; i < TWDictionaryCount(stored); i++) {
            TWObject *key = TWDictionaryKeyAtIndex(stored, i);
            TWObject *value = TWDictionaryValueAtIndex(stored, i);
            if (TWObjectGetType(key) != kTWObjectTypeString || TWObjectGetType(value) != kTWObjectTypeNumber) continue;
            TWTimedStat *stat = TWTimedStatCreate();
            if (!stat) continue;
            TWTimedStatSetKey(stat, key);
            stat->totalSeconds = std::max(0.0, TWNumberDoubleValue(value));
            addStatLocked(tracker, stat);
            loaded = true;
        }
    }

    tracker->sessionStart = TWStatsClockNow();
    if (char *language = TWLocaleGetSystemLanguageCode()) {
        TWString *text = TWStringWithCString(language, 0);
        std::free(language);
        TWStatsTrackerSetSessionObjectValue(tracker, text, "language_code");
        TWStringRelease(text);
    }
    if (verbose && loaded) {
        TWString *text = TWStatsTrackerGetCurrentStats(tracker);
        TW_LOGI(STATS_TAG, "Previous stats: %s", text ? TWStringCString(text) : "");
        TWStringRelease(text);
    }
    return tracker;
}

TWStatsTracker *TWStatsTrackerRetain(TWStatsTracker *tracker)
{
    if (tracker) tracker->references.fetch_add(1);
    return tracker;
}

void TWStatsTrackerRelease(TWStatsTracker *tracker)
{
    if (tracker && tracker->references.fetch_sub(1) == 1) freeTracker(tracker);
}

void TWStatsTrackerDestroy(TWStatsTracker *tracker)
{
    if (!tracker) return;
    tracker->destroyed.store(true);
    TWStatsTrackerRelease(tracker);
}

TWString *TWStatsTrackerGetDestinationHost(TWStatsTracker *tracker) { return tracker ? tracker->host : nullptr; }

void TWStatsTrackerSetSessionObjectValue(TWStatsTracker *tracker, TWObject *value, const char *key)
{
    if (!tracker || !value || !key) return;
    TWString *keyText = TWStringWithCString(key, 0);
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        if (!tracker->sessionValues) tracker->sessionValues = TWDictionaryWithCapacity(8);
        TWDictionarySetObjectForKey(tracker->sessionValues, value, keyText);
    }
    TWStringRelease(keyText);
}

void _TWStatsTrackerStartTiming(TWStatsTracker *tracker, TWString *key)
{
    if (!tracker || !key) return;
    std::lock_guard<std::mutex> guard(tracker->lock);
    if (TWTimedStat *stat = statForKeyLocked(tracker, key)) {
        TWTimedStatStart(stat);  // a running stat keeps its start
        return;
    }
    TWTimedStat *stat = TWTimedStatCreate();
    if (!stat) return;
    TWString *copy = TWStringCopy(key);
    TWTimedStatSetKey(stat, copy);
    TWStringRelease(copy);
    TWTimedStatStart(stat);
    addStatLocked(tracker, stat);
}

void TWStatsTrackerStartTiming(TWStatsTracker *tracker, const char *key)
{
    if (!tracker || !key) return;
    TWString *text = TWStringWithCString(key, 0);
    _TWStatsTrackerStartTiming(tracker, text);
    TWStringRelease(text);
}

void TWStatsTrackerStartTimingWithKeyFormat(TWStatsTracker *tracker, const char *format, ...)
{
    if (!tracker || !format) return;
    va_list args;
    va_start(args, format);
    std::string key = formatKey(format, args);
    va_end(args);
    TWStatsTrackerStartTiming(tracker, key.c_str());
}

void TWStatsTrackerStopTiming(TWStatsTracker *tracker, const char *key)
{
    if (!tracker || !key) return;
    TWString *text = TWStringWithCString(key, 0);
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        TWTimedStatStop(statForKeyLocked(tracker, text));
    }
    TWStringRelease(text);
}

void TWStatsTrackerStopTimingWithKeyFormat(TWStatsTracker *tracker, const char *format, ...)
{
    if (!tracker || !format) return;
    va_list args;
    va_start(args, format);
    std::string key = formatKey(format, args);
    va_end(args);
    TWStatsTrackerStopTiming(tracker, key.c_str());
}

bool TWStatsTrackerIsKeyTiming(TWStatsTracker *tracker, const char *key)
{
    if (!tracker || !key) return false;
    TWString *text = TWStringWithCString(key, 0);
    bool running;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        TWTimedStat *stat = statForKeyLocked(tracker, text);
        running = stat && stat->running;
    }
    TWStringRelease(text);
    return running;
}

bool TWStatsTrackerIsKeyFormatTiming(TWStatsTracker *tracker, const char *format, ...)
{
    if (!tracker || !format) return false;
    va_list args;
    va_start(args, format);
    std::string key = formatKey(format, args);
    va_end(args);
    return TWStatsTrackerIsKeyTiming(tracker, key.c_str());
}

TWArray *TWStatsTrackerGetCurrentTimedStats(TWStatsTracker *tracker)
{
    if (!tracker) return nullptr;
    std::lock_guard<std::mutex> guard(tracker->lock);
    if (!tracker->timedValues) return nullptr;
    TWArray *keys = TWArrayWithCapacity(8);
    for (uint32_t i = 0; i < TWDictionaryCount(tracker->timedValues); i++) {
        TWTimedStat *stat = statAtLocked(tracker, i);
        if (stat && stat->running) TWArrayAddObject(keys, stat->key);
    }
    return keys;
}

TWString *TWStatsTrackerGetCurrentStats(TWStatsTracker *tracker)
{
    if (!tracker) return nullptr;
    std::lock_guard<std::mutex> guard(tracker->lock);
    return reportTextLocked(tracker, nullptr);
}

void TWStatsTrackerPersist(TWStatsTracker *tracker) { persist(tracker, nullptr); }

namespace {

// Writes both keys; with `generation`, only while the values are still of it.
void persist(TWStatsTracker *tracker, const uint64_t *generation)
{
    if (!tracker || !tracker->store) return;
    std::lock_guard<std::mutex> order(tracker->persistLock);
    TWDictionary *session = nullptr, *timed = nullptr;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        if (generation && *generation != tracker->generation) return;
        session = tracker->sessionValues ? TWDictionaryCopy(tracker->sessionValues) : TWDictionaryWithCapacity(1);
        TWNumber *total = TWNumberWithDoubleValue(sessionSecondsLocked(tracker, TWStatsClockNow()));
        TWDictionarySetObjectForKey(session, total, TWSTR("total_session_time"));
        TWObjectRelease(total);
        for (uint32_t i = 0; i < TWDictionaryCount(tracker->timedValues); i++) {
            TWTimedStat *stat = statAtLocked(tracker, i);
            if (!stat || stat->sent) continue;
            if (!timed) timed = TWDictionaryWithCapacity(8);
            TWNumber *seconds = TWNumberWithDoubleValue(TWTimedStatGetTotalRunningTime(stat));
            TWDictionarySetObjectForKey(timed, seconds, stat->key);
            TWObjectRelease(seconds);
        }
    }
    // One write of the file for both keys.
    TWKVStoreDeferAutomaticPersist(tracker->store, true);
    TWKVStoreSetDictionaryForCString(tracker->store, session, kSessionValuesKey);
    if (timed)
        TWKVStoreSetDictionaryForCString(tracker->store, timed, kTimedValuesKey);
    else
        TWKVStoreClearValueForCString(tracker->store, kTimedValuesKey);
    TWKVStoreDeferAutomaticPersist(tracker->store, false);
    if (!TWKVStorePersist(tracker->store)) TW_LOGW(STATS_TAG, "StatsTracker: the statistics could not be stored");
    TWObjectRelease(session);
    TWObjectRelease(timed);
}

}  // namespace

void TWStatsTrackerRemoveStorage(TWStatsTracker *tracker)
{
    if (!tracker || !tracker->store) return;
    std::lock_guard<std::mutex> order(tracker->persistLock);
    TWDictionary *session, *timed;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        session = tracker->sessionValues;
        timed = tracker->timedValues;
        tracker->sessionValues = tracker->timedValues = nullptr;
        tracker->generation++;
        tracker->lastReport = Carried();
    }
    TWKVStoreDeferAutomaticPersist(tracker->store, true);
    TWKVStoreClearValueForCString(tracker->store, kSessionValuesKey);
    TWKVStoreClearValueForCString(tracker->store, kTimedValuesKey);
    TWKVStoreDeferAutomaticPersist(tracker->store, false);
    TWKVStorePersist(tracker->store);
    TWObjectRelease(session);
    TWObjectRelease(timed);
}

void TWStatsTrackerMarkStatsSent(TWStatsTracker *tracker)
{
    if (!tracker) return;
    Carried carried;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        carried = tracker->lastReport;
    }
    markSent(tracker, carried);
}

bool TWStatsTrackerSendStats(TWStatsTracker *tracker)
{
    if (!tracker || !tracker->url || !tracker->host) return false;
    auto *upload = new (std::nothrow) Upload{nullptr, Carried()};
    if (!upload) return false;
    TWString *text = nullptr;
    {
        std::lock_guard<std::mutex> guard(tracker->lock);
        if (TWDictionaryCount(tracker->sessionValues) == 0 && TWDictionaryCount(tracker->timedValues) == 0) {
            delete upload;
            return false;
        }
        text = reportTextLocked(tracker, &upload->carried);
        if (text) {
            TWObjectRelease(tracker->lastText);
            tracker->lastText = TWStringRetain(text);
            tracker->lastReport = upload->carried;
        }
    }
    if (!text) {
        TW_LOGD(STATS_TAG, "StatsTracker: No stats to send!");
        delete upload;
        return false;
    }
    if (tracker->verbose) {
        TW_LOGI(STATS_TAG, "[STATS] Stats to send: %s", TWStringCString(text));
        TW_LOGI(STATS_TAG, "[STATS] Sending stats to %s", TWStringCString(tracker->url));
    }
    upload->tracker = TWStatsTrackerRetain(tracker);
    char *names[] = {const_cast<char *>("Host"), const_cast<char *>("Content-Type")};
    char *values[] = {const_cast<char *>(TWStringCString(tracker->host)), const_cast<char *>("application/json")};
    MVEPHTTPHeaders headers{names, values, 2};
    int sent = TWHTTPRequestManagerDoAsyncWebRequest(tracker->manager, TWStringCString(tracker->url), "POST",
                                                     "HTTP/1.1", &headers, TWStringCString(text),
                                                     TWStringGetLength(text), nullptr, TWStatsSendResponseCallback,
                                                     0, upload);
    TWStringRelease(text);
    if (!sent) {
        TW_LOGW(STATS_TAG, "StatsTracker: the report could not be sent");
        TWStatsTrackerRelease(upload->tracker);
        delete upload;
        return false;
    }
    return true;
}

void TWStatsSendResponseCallback(MVEPHTTPResponse *response, int error, int, void *context)
{
    auto *upload = static_cast<Upload *>(context);
    if (!upload) return;
    TWStatsTracker *tracker = upload->tracker;
    TW_LOGI(STATS_TAG, "[STATS] Send stats callback, error: %i response: %i", error, response ? 1 : 0);
    if (error) {
        TW_LOGE(STATS_TAG, "[STATS] Send stats callback, error: %i", error);
        const char *what;
        switch (error) {
        case 0x3001: what = "select"; break;
        case 0x3002: what = "accept"; break;
        case 0x3003: what = "disconnect"; break;
        case 0x3004: what = "fail"; break;
        case 0x3005: what = "connect"; break;
        case 0x3006: what = "send"; break;
        case 0x3007: what = "connect ssl"; break;
        case 0x3008: what = "timeout"; break;
        case 0x3009: what = "empty"; break;
        case 0x300A: what = "ssl"; break;
        default: what = "unknown"; break;
        }
        TW_LOGE(STATS_TAG, "[STATS] Send stats callback, %s error", what);
    } else if (response && response->bodyLength > 0) {
        if (response->statusCode != 200) {
            TW_LOGE(STATS_TAG, "[STATS] Send stats callback, response code: %i not expected", response->statusCode);
        } else {
            TW_LOGE(STATS_TAG, "[STATS] Stats sent");
            // Statistics switched off meanwhile: nothing is changed or stored.
            if (!tracker->destroyed.load()) markSent(tracker, upload->carried);
        }
    } else {
        TW_LOGE(STATS_TAG, "[STATS] Send stats callback, no response");
    }
    delete upload;
    TWStatsTrackerRelease(tracker);
}
