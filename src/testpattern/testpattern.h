// Umbrella header of testpattern: the test-pattern generator and its capture method.
#pragma once

#include "testpattern/TWTestPatternGenerator.h"
#include "testpattern/TWTestPatternCaptureMethod.h"
