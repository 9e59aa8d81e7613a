// TWCaptureStats: per-frame stage times of the video capture pipeline, turned
// into rates (frames a second each stage could sustain) and the latency from
// the start of a capture to the end of its encoding.
//
// Each stage stamps its start and end in a ring of 256 times indexed by the
// frame's 8-bit index; times are wall-clock seconds since 1970 with
// microsecond resolution, 0 meaning never stamped. The capture, scale and
// encode threads stamp while the encoder's output thread reports; every
// field is atomic, and a report may mix a frame's old and new times.
#pragma once

#include <cstdint>

typedef struct TWCaptureStats TWCaptureStats;

TWCaptureStats *TWCaptureStatsCreate(void);
void TWCaptureStatsDestroy(TWCaptureStats *stats);

void TWCaptureStatsCaptureFPSStart(TWCaptureStats *stats, uint8_t index);  // also counts a capture
void TWCaptureStatsCaptureFPSEnd(TWCaptureStats *stats, uint8_t index);
void TWCaptureStatsScaleFPSStart(TWCaptureStats *stats, uint8_t index);
void TWCaptureStatsScaleFPSEnd(TWCaptureStats *stats, uint8_t index);
void TWCaptureStatsColorConvertFPSStart(TWCaptureStats *stats, uint8_t index);
void TWCaptureStatsColorConvertFPSEnd(TWCaptureStats *stats, uint8_t index);
void TWCaptureStatsEncodeFPSStart(TWCaptureStats *stats, uint8_t index);
void TWCaptureStatsEncodeFPSEnd(TWCaptureStats *stats, uint8_t index);  // also counts an encoding

// Stores the time now.
void _TWCaptureStatsGenericSet(double *out);

// At most once a second: the rates of the capture, scale, colour-conversion
// and encode stages over the (up to) ten frames encoded before the latest one,
// and their mean latency in milliseconds. False, outputs untouched, when the
// last report is less than a second old.
bool TWCaptureStatsReportIfReady(TWCaptureStats *stats, double *captureRate, double *scaleRate, double *colorRate,
                                 double *encodeRate, double *latency);

// The clock the record reads (seconds since 1970); NULL restores the wall
// clock. For replaying recorded stage times in tests and benchmarks.
typedef double (*TWCaptureStatsClock)(void *context);
void TWCaptureStatsSetClock(TWCaptureStats *stats, TWCaptureStatsClock clock, void *context);
