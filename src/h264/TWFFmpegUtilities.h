// Helpers shared by the FFmpeg-based codecs: the process-wide count of open
// hardware codecs and the H.264 profile checks against libavcodec.
#pragma once

#include <cstdint>

#include "h264/TWH264Utilities.h"

struct AVCodec;

// Hardware codec usage: {value, limit}, made once with value 1 and limit 2, so
// that "value < limit" lets one hardware decoder (H.264 or VP8) be open at a
// time. Every function runs the one-time set-up first.
void TWFFmpegInitializeHardwareCodecUsageCounterOnce(void);
void TWFFmpegIncrementHardwareCodecUsageCounterValue(void);
void TWFFmpegDecrementHardwareCodecUsageCounterValue(void);
int32_t TWFFmpegGetHardwareCodecUsageCounterValue(void);
int32_t TWFFmpegGetHardwareCodecUsageCounterLimit(void);
// Allows n hardware codecs at a time (limit = n + 1).
void TWFFmpegSetHardwareCodecUsageCounterLimit(int32_t n);

// True when codec is libavcodec's H.264 decoder and lists the SPS's
// profile_idc among its profiles.
bool TWFFmpegCheckH264ProfileSupport(const TWH264SPS *sps, const struct AVCodec *codec);
bool TWFFmpegH264ProfileIsBaseline(const TWH264SPS *sps);
bool TWFFmpegH264ProfileIsMain(const TWH264SPS *sps);
bool TWFFmpegH264ProfileIsHigh(const TWH264SPS *sps);
