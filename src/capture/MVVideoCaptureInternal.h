// The decisions of the video capture pipeline as pure functions: the size
// rules, the frame interval and the back-pressure wait. The capture thread
// calls them with a snapshot of its settings and its clock; tests call them
// with chosen values.
#pragma once

#include <cstdint>

#include "capture/MVCaptureMethod.h"

struct MVVideoCaptureSizeSettings {
    mv_size constraints{1920.0f, 1080.0f};
    int32_t captureType = TWCaptureDisplay;
    bool force720p = false;
    bool onlyScaleIfNeeded = false;
    bool keepConstrainedRatio = false;
    bool stretchAppsToFit = false;
    float underscan = 0.0f;
};

// The size rules for content of w x h. Every result is even, as 4:2:0
// encoding needs.
mv_size MVVideoCaptureSizeForContent(const MVVideoCaptureSizeSettings &settings, int32_t width, int32_t height);
// The rules followed by the keep-constrained-ratio replacement: the size the
// capture thread encodes at.
mv_size MVVideoCaptureChooseCaptureSize(const MVVideoCaptureSizeSettings &settings, int32_t width, int32_t height);

// A frame rate kept within [1, maximum]; NaN counts as the minimum.
double MVVideoCaptureClampFPS(double fps, double maximum);
// Microseconds between frames: trunc(1,000,000 / rate) of the clamped rate.
int64_t MVVideoCaptureFrameInterval(double fps, double maximum);

// One round's wait. Times are microseconds of one monotonic clock.
struct MVVideoCaptureWait {
    int64_t target;   // wait until this time has passed
    int64_t holdOff;  // the hold-off to keep for the next round
};
// The deadline is one interval after the previous capture. Above a fill of
// 0.5 frames are also held off until now + (fill - 0.5) x 2 s (a fill above 1
// counts as 1), renewed whenever the previous hold-off has passed or the fill
// is 1 or more.
MVVideoCaptureWait MVVideoCapturePlanWait(int64_t previousCapture, double fps, double maximumFPS, double fill,
                                          int64_t now, int64_t holdOff);
// False when the fill is 1 or more: that round takes no frame.
bool MVVideoCaptureFillTakesFrames(double fill);
