// Umbrella header of capture.
#pragma once

#include "capture/MVAudioCaptureMethod.h"
#include "capture/MVAudioCapture.h"
