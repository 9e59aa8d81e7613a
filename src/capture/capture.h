// Umbrella header of capture.
#pragma once

#include "capture/MVAudioCaptureMethod.h"
#include "capture/MVAudioCapture.h"
#include "capture/MVCaptureMethod.h"
#include "capture/MVCaptureStatistics.h"
#include "capture/MVVideoCapture.h"
