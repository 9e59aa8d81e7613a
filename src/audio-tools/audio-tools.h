// Umbrella header of the audio encoders.
#pragma once

#include "audio-tools/TWAudioFormat.h"
#include "audio-tools/TWAACAudioEncoder.h"
#include "audio-tools/TWALACAudioEncoder.h"
#include "audio-tools/TWOpusAudioEncoder.h"
#include "audio-tools/TWAudioResampler.h"
#include "audio-tools/linux/TWAudioConverter.h"
