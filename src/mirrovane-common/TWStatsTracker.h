// TWStatsTracker: usage statistics for the statistics service. Session values
// (settings such as the language or the video quality) and timed values (how
// many seconds something was active) are kept across launches in a key-value
// store of the tracker's own and sent, when asked, as one JSON object in an
// HTTP POST to the destination URL.
//
// Nothing is sent without a destination host: a tracker made with an empty
// or NULL URL collects and stores but never uploads. Run times are measured
// on a monotonic clock. An accepted report takes away only what it carried:
// time accrued while it was on its way stays for the next one.
//
// The tracker is reference counted: whoever uses it on another thread (an
// upload in flight, a connection event) holds a reference, so destroying it
// (statistics switched off) while such a use runs is safe. After destruction
// a late upload answer changes and stores nothing.
#pragma once

#include <cstdint>

#include "socket-set/MVEPHTTPMessage.h"
#include "twfoundation/TWObject.h"

typedef struct TWStatsTracker TWStatsTracker;

// One timed value. Times are seconds on the statistics clock.
typedef struct TWTimedStat {
    TWString *key;        // retained
    bool running;
    bool sent;            // reported; left out of reports until started again
    double totalSeconds;  // accumulated while stopped, not yet reported
    double startTime;     // of the current run
} TWTimedStat;

TWTimedStat *TWTimedStatCreate(void);
void TWTimedStatSetKey(TWTimedStat *stat, TWString *key);
void TWTimedStatStart(TWTimedStat *stat);
void TWTimedStatStop(TWTimedStat *stat);
double TWTimedStatGetTotalRunningTime(const TWTimedStat *stat);
void TWTimedStatDestroy(TWTimedStat *stat);

// Seconds elapsed since a wall-clock time (seconds and microseconds since 1970).
double TWGetTimeInSecondsSinceTime(int64_t seconds, int32_t microseconds);

// The statistics clock: seconds on CLOCK_MONOTONIC unless a test set its own
// (NULL restores the monotonic clock). Process-wide.
typedef double (*TWStatsClock)(void);
void TWStatsSetClock(TWStatsClock clock);
double TWStatsClockNow(void);

// A new tracker on the named store, sending to the URL (may be NULL or empty:
// then it never sends). The destination host is the second non-empty
// "/"-separated part of the URL.
TWStatsTracker *TWStatsTrackerCreate(const char *storeName, const char *destinationURL, bool verbose);
TWStatsTracker *TWStatsTrackerRetain(TWStatsTracker *tracker);
void TWStatsTrackerRelease(TWStatsTracker *tracker);
// The owner's end: later upload answers are ignored, and the tracker goes
// with its last reference. NULL is ignored.
void TWStatsTrackerDestroy(TWStatsTracker *tracker);

// The destination host (borrowed; NULL when the URL has none).
TWString *TWStatsTrackerGetDestinationHost(TWStatsTracker *tracker);

void TWStatsTrackerSetSessionObjectValue(TWStatsTracker *tracker, TWObject *value, const char *key);

void TWStatsTrackerStartTiming(TWStatsTracker *tracker, const char *key);
void TWStatsTrackerStartTimingWithKeyFormat(TWStatsTracker *tracker, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void _TWStatsTrackerStartTiming(TWStatsTracker *tracker, TWString *key);
void TWStatsTrackerStopTiming(TWStatsTracker *tracker, const char *key);
void TWStatsTrackerStopTimingWithKeyFormat(TWStatsTracker *tracker, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool TWStatsTrackerIsKeyTiming(TWStatsTracker *tracker, const char *key);
bool TWStatsTrackerIsKeyFormatTiming(TWStatsTracker *tracker, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// New array of the keys of the running timed values (NULL when none exist).
TWArray *TWStatsTrackerGetCurrentTimedStats(TWStatsTracker *tracker);
// New string with the report: "total_session_time", the session values, then
// every timed value not marked sent, as JSON.
TWString *TWStatsTrackerGetCurrentStats(TWStatsTracker *tracker);

void TWStatsTrackerPersist(TWStatsTracker *tracker);
void TWStatsTrackerRemoveStorage(TWStatsTracker *tracker);
// Takes what the last report built for sending carried away from the values
// (session time, timed totals), marks those timed values sent, and persists.
void TWStatsTrackerMarkStatsSent(TWStatsTracker *tracker);
// Sends the report; false (nothing sent) without a host or anything to send.
bool TWStatsTrackerSendStats(TWStatsTracker *tracker);
// The upload's answer (on the request manager's thread).
void TWStatsSendResponseCallback(MVEPHTTPResponse *response, int error, int tag, void *context);
