// Umbrella header of capture.
#pragma once

#include "capture/MVAudioCaptureMethod.h"
#include "capture/MVAudioCapture.h"
#include "capture/MVCaptureMethod.h"
#include "capture/MVCaptureStatistics.h"
#include "capture/MVVideoCapture.h"
#include "capture/MVInputCapture.h"
#include "capture/linux/MVX11DisplayItems.h"
#include "capture/linux/MVX11Capture.h"
#include "capture/linux/MVX11Input.h"
#include "capture/linux/MVExtFramebufferDriver.h"
#include "capture/linux/MVPulseClient.h"
#include "capture/linux/MVAudioCapturePulse.h"
