#include "h264/TWFFmpegUtilities.h"

#include <atomic>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {
struct UsageCounter {
    std::atomic<int32_t> value{0};
    std::atomic<int32_t> limit{0};
};
UsageCounter gCounter;
std::once_flag gCounterOnce;
}  // namespace

void TWFFmpegInitializeHardwareCodecUsageCounterOnce(void) {
    std::call_once(gCounterOnce, [] {
        gCounter.value.store(1);
        gCounter.limit.store(2);
    });
}

void TWFFmpegIncrementHardwareCodecUsageCounterValue(void) {
    TWFFmpegInitializeHardwareCodecUsageCounterOnce();
    gCounter.value.fetch_add(1);
}

void TWFFmpegDecrementHardwareCodecUsageCounterValue(void) {
    TWFFmpegInitializeHardwareCodecUsageCounterOnce();
    gCounter.value.fetch_sub(1);
}

int32_t TWFFmpegGetHardwareCodecUsageCounterValue(void) {
    TWFFmpegInitializeHardwareCodecUsageCounterOnce();
    return gCounter.value.load();
}

int32_t TWFFmpegGetHardwareCodecUsageCounterLimit(void) {
    TWFFmpegInitializeHardwareCodecUsageCounterOnce();
    return gCounter.limit.load();
}

void TWFFmpegSetHardwareCodecUsageCounterLimit(int32_t n) {
    TWFFmpegInitializeHardwareCodecUsageCounterOnce();
    gCounter.limit.store(n + 1);
}

bool TWFFmpegCheckH264ProfileSupport(const TWH264SPS *sps, const AVCodec *codec) {
    if (sps == nullptr || codec == nullptr || codec->id != AV_CODEC_ID_H264 || !av_codec_is_decoder(codec) ||
        codec->profiles == nullptr) {
        return false;
    }
    for (const AVProfile *p = codec->profiles; p->profile != FF_PROFILE_UNKNOWN; p++) {
        if (p->profile == sps->profile_idc) {
            return true;
        }
    }
    return false;
}

bool TWFFmpegH264ProfileIsBaseline(const TWH264SPS *sps) {
    return sps != nullptr && (sps->profile_idc == 66 || sps->profile_idc == 578);
}

bool TWFFmpegH264ProfileIsMain(const TWH264SPS *sps) { return sps != nullptr && sps->profile_idc == 77; }

bool TWFFmpegH264ProfileIsHigh(const TWH264SPS *sps) {
    if (sps == nullptr) {
        return false;
    }
    switch (sps->profile_idc) {
    case 100: case 110: case 118: case 122: case 128: case 144: case 244: case 2158: case 2170: case 2292:
        return true;
    default:
        return false;
    }
}
