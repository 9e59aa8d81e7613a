// For the test-pattern capture method: frames drawn into buffers it recycles
// instead of a new allocation per frame.
#pragma once

#include "testpattern/TWTestPatternGenerator.h"

// Paces like TWTestPatternGeneratorGetPixelBuffer, then draws into an 'RGBA'
// buffer of the generator's size with stride width x 4. False (nothing drawn,
// no wait) for any other buffer.
bool TWTestPatternGeneratorDrawIntoPixelBuffer(TWTestPatternGenerator *generator, TWPixelBufferRef buffer,
                                               double frameRate);
