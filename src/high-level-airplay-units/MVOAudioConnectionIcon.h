// The built-in 1024-pixel application icon (PNG) that the audio connection
// offers as album artwork.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t kMVOAudioConnectionIconPNG[];
extern const size_t kMVOAudioConnectionIconPNGLength;
