// Performance statistics: TWStatsCaptureManager gathers timing and counting
// statistics from the stages of a pipeline and turns them, on a timer, into
// report dictionaries; TWCPUUsage measures the processors' busy share.
//
// Every pipeline object instrumented is a node. A node keeps, per timestamp
// stat, a ring of capture slots (one per frame in flight, the slot number
// taken modulo the ring size), and a value per counting stat. Nodes may be
// fed from any thread; reports are made on the caller's thread or on the
// manager's "Stats Capture" timer thread.
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"
#include "twfoundation/timer/TWTimestamp.h"

struct TWCPUUsage;
typedef struct TWCPUUsage TWCPUUsage;

TWCPUUsage *TWCPUUsageCreate(void);
// Percentage (0 to 100) of processor time spent busy since the previous call
// (since boot at the first), averaged over the logical processors.
double TWCPUUsageGet(TWCPUUsage *usage);
void TWCPUUsageDestroy(TWCPUUsage *usage);

struct TWStatsCaptureManager;
typedef struct TWStatsCaptureManager TWStatsCaptureManager;
struct TWStatsCaptureNode;
typedef struct TWStatsCaptureNode TWStatsCaptureNode;

// Receives each report (lent for the call) on the timer thread.
typedef void (*TWStatsCaptureReportCallback)(TWStatsCaptureManager *manager, TWDictionary *report, void *context);

#define kTWStatsCaptureInvalidIndex UINT32_MAX

// NULL unless `captureSlots` is a power of two above 0.
TWStatsCaptureManager *TWStatsCaptureManagerCreate(uint32_t captureSlots);
void TWStatsCaptureManagerDestroy(TWStatsCaptureManager *manager);
// Define a stat (the label is retained); answer its index.
uint32_t TWStatsCaptureManagerAddCountingStat(TWStatsCaptureManager *manager, TWString *label);
uint32_t TWStatsCaptureManagerAddTimestampStat(TWStatsCaptureManager *manager, TWString *label);
// A "Counts Per Second" report of a counting stat.
void TWStatsCaptureManagerAddCountPerSecondCalculation(TWStatsCaptureManager *manager, TWString *label,
                                                       uint32_t countingIndex);
// A "Latency" report: the mean microseconds from one timestamp stat to
// another over the last 10 slots.
void TWStatsCaptureManagerAddLatencyCalculation(TWStatsCaptureManager *manager, TWString *label, uint32_t fromIndex,
                                                uint32_t toIndex);
// A snapshot series: for every `step`-th slot, the microseconds from the
// ready time to each of the `count` timestamp stats in that slot.
void TWStatsCaptureManagerAddTimestampSnapshot(TWStatsCaptureManager *manager, TWString *label, uint32_t step,
                                               const uint32_t *indices, uint32_t count);
// A node sized for the definitions made so far, with a reference for the
// caller (the manager holds another until it is destroyed).
TWStatsCaptureNode *TWStatsCaptureManagerAddNode(TWStatsCaptureManager *manager, TWString *label);
void TWStatsCaptureManagerReady(TWStatsCaptureManager *manager);
// Makes a report every `intervalMilliseconds` on a timer thread and hands it
// to the report callback; nothing when already generating.
void TWStatsCaptureManagerStartGeneratingReports(TWStatsCaptureManager *manager, uint32_t intervalMilliseconds);
// Returns when no report callback runs or will run (except when called from
// the callback itself).
void TWStatsCaptureManagerStopGeneratingReports(TWStatsCaptureManager *manager);
bool TWStatsCaptureManagerIsGeneratingReports(TWStatsCaptureManager *manager);
void TWStatsCaptureManagerSetHasReportCallback(TWStatsCaptureManager *manager, TWStatsCaptureReportCallback callback);
void TWStatsCaptureManagerSetCallbackContext(TWStatsCaptureManager *manager, void *context);
// New report dictionary (+1):
//   "LocalTimeSeconds", "LocalTimeMicroseconds": the wall clock at ready;
//   "LocalTimestamp": the monotonic time at ready, in microseconds;
//   "CPUUsage": the processors' busy percentage since the previous report;
//   "Nodes": per node {"Label", "Reports": [{"Label", "Type", "Value"}],
//            "Snapshots" (when any): [{"Label", "Index", "Snapshots": [us...]}]}.
TWDictionary *TWStatsCaptureManagerGenerateReport(TWStatsCaptureManager *manager);

TWStatsCaptureNode *TWStatsCaptureNodeRetain(TWStatsCaptureNode *node);
void TWStatsCaptureNodeRelease(TWStatsCaptureNode *node);
void TWStatsCaptureNodeIncrementCount(TWStatsCaptureNode *node, uint32_t index, uint64_t amount);
// Records now (or the given time) in the slot of a timestamp stat; slots
// skipped since the stat's newest slot are cleared.
void TWStatsCaptureNodeTimestamp(TWStatsCaptureNode *node, uint32_t stat, uint32_t slot);
void TWStatsCaptureNodeSetTimestamp(TWStatsCaptureNode *node, uint32_t stat, uint32_t slot, TWTimestamp timestamp);
// The newest timestamp of the stat (zero when none).
TWTimestamp TWStatsCaptureNodeGetTimestampHead(TWStatsCaptureNode *node, uint32_t stat);
void TWStatsCaptureNodeReset(TWStatsCaptureNode *node);
