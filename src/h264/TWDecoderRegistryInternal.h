// The front half the H.264 and VP8 decoders share: the description of a
// registered back end, and Open's walk over the registered back ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h264/TWCodecRegistryInternal.h"
#include "h264/TWFFmpegUtilities.h"
#include "twfoundation/logger/TWLog.h"

// A registered back end of decoders whose record is `Decoder`.
template <typename Decoder> struct TWDecoderRegistration {
    using Type = decltype(Decoder::type);
    Type type = 0;
    std::string description = "Unknown";
    bool noPool = false;
    int32_t (*close)(Decoder *) = nullptr;
    int32_t (*decode)(Decoder *, const uint8_t *, uint64_t, int64_t, int64_t, int64_t, void *) = nullptr;
    int32_t (*flush)(Decoder *) = nullptr;
    int32_t (*open)(Decoder *) = nullptr;
};

// Tries the back ends within d->typeMask in registration order and keeps the
// first that opens (0): its functions stay in the record, isOpen is set, a
// hardware one (a type without a bit in `softwareMask`) is counted against
// the process-wide limit and skipped while the limit is reached. `codec`
// names the codec in the log lines. Returns 0 with the chosen registration in
// *chosen, or the last back end's code (1 when none was tried).
template <typename Registration, typename Decoder>
int32_t TWDecoderOpenFirstBackEnd(const std::vector<Registration> &candidates, Decoder *d, uint32_t softwareMask,
                                  const char *codec, const Registration **chosen)
{
    static const char *const tag = "H264";
    int32_t result = 1;
    for (const Registration &r : candidates) {
        if ((r.type & ~d->typeMask) != 0 || r.open == nullptr) {
            continue;
        }
        const char *description = TWCodecRegistryKeepDescription(r.description);
        const bool hardware = (r.type & softwareMask) == 0;
        if (hardware && TWFFmpegGetHardwareCodecUsageCounterValue() >= TWFFmpegGetHardwareCodecUsageCounterLimit()) {
            TW_LOGD(tag, "Skipping the %s %s Decoder due to hardware acceleration limit reached", description, codec);
            continue;
        }
        TW_LOGD(tag, "Attempting the %s %s Decoder", description, codec);
        d->type = r.type;
        d->description = description;
        d->close = r.close;
        d->decode = r.decode;
        d->flush = r.flush;
        d->open = r.open;
        d->backEnd = nullptr;
        result = r.open(d);
        if (result == 0) {
            TW_LOGD(tag, "Using the %s %s Decoder", description, codec);
            if (hardware) {
                TWFFmpegIncrementHardwareCodecUsageCounterValue();
            }
            d->isOpen = true;
            *chosen = &r;
            return 0;
        }
        if (result == 1) {
            TW_LOGE(tag, "%s %s Decoder not available", description, codec);
        } else if (result == 2) {
            TW_LOGE(tag, "Failed to initialize the %s %s Decoder", description, codec);
        } else {
            TW_LOGE(tag, "Unknown error trying to open the %s %s Decoder", description, codec);
        }
    }
    return result;
}

// Decode and Flush of either decoder: `refused` or `noFlush` without a back
// end function.
template <typename Decoder>
int32_t TWDecoderDecodeFrame(Decoder *d, int32_t refused, const uint8_t *data, uint64_t length, int64_t dts,
                             int64_t pts, int64_t duration, void *frameContext)
{
    if (d == nullptr || d->decode == nullptr) {
        return refused;
    }
    d->frameCount++;
    return d->decode(d, data, length, dts, pts, duration, frameContext);
}

template <typename Decoder> int32_t TWDecoderFlushBackEnd(Decoder *d, int32_t noFlush)
{
    if (d == nullptr || d->flush == nullptr) {
        return noFlush;
    }
    return d->flush(d);
}
