// The test pattern as a capture method: a back end for MVVideoCapture that
// delivers generated frames (capture type 5), so the whole pipeline runs
// without a display.
#pragma once

#include <cstdint>

#include "capture/MVCaptureMethod.h"
#include "testpattern/TWTestPatternGenerator.h"

// A method record (name "TESTPATTERN", pixel type 'RGBA', capture type
// TWCaptureTestPattern) whose frames are width x height in the given pattern
// and border style, drawn at the method's fps. NULL for a bad size. The
// caller owns the record and destroys it after the capture that uses it.
MVCaptureMethod *TWTestPatternCaptureMethodCreate(int32_t width, int32_t height, int32_t pattern,
                                                  int32_t borderStyle);
void TWTestPatternCaptureMethodDestroy(MVCaptureMethod *method);
// The method's generator (borrowed), for its colours; change them only while
// the capture is stopped.
TWTestPatternGenerator *TWTestPatternCaptureMethodGetGenerator(MVCaptureMethod *method);
