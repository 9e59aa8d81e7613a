// Every parser of H.264 bytes on the same input: NAL splitting, SPS and avcC
// readers, layout conversions and frame types. Output buffers are sized
// exactly so the sanitizers see any write past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/TWH264Utilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<TWH264NALUnit> units(64);
    const size_t count = TWH264ParseNALUnits(data, size, units.data(), units.size());
    TWH264SPS sps;
    for (size_t i = 0; i < count; i++) {
        if (units[i].type == kTWH264NALUnitTypeSPS && TWH264ParseRawSPS(&sps, units[i].data, units[i].length)) {
            int32_t w, h;
            TWH264SPSGetDimensionAndFrame(&sps, &w, &h, nullptr, nullptr, nullptr, nullptr);
        }
    }
    TWH264ParseRawSPS(&sps, data, size);
    TWH264SPSParseFromAvcC(&sps, data, size);

    uint8_t *out = nullptr;
    size_t outLength = 0;
    if (TWH264AvcCToAnnexB(data, size, &out, &outLength)) free(out);
    out = nullptr;
    TWH264AnnexBToAvcC(data, size, &out, &outLength);
    free(out);
    out = nullptr;
    TWH264AnnexBToAvcC2(data, size, &out, &outLength);
    free(out);
    out = nullptr;
    if (TWH264ExtractExtraDataFromAnnexB(data, size, &out, &outLength)) free(out);

    size_t needed = 0;
    if (TWH264AnnexBToNALU2(data, size, nullptr, &needed)) {
        std::vector<uint8_t> destination(needed);
        TWH264AnnexBToNALU2(data, size, destination.data(), &outLength);
    }

    std::vector<uint8_t> copy(data, data + size);
    TWH264AnnexBToNALU(copy.data(), copy.size());
    copy.assign(data, data + size);
    TWH264NALUToAnnexB(copy.data(), copy.size());

    // The encoder-side rewrite with a context, the input's first half as avcC.
    copy.assign(data, data + size);
    uint8_t *frame = copy.data();
    TWH264BitstreamContextRef context = nullptr;
    const int64_t n = TWH264EncoderNALUToAnnexB(&frame, copy.size(), data, size / 2, &context);
    if (n > 0) free(frame);
    TWH264BitstreamContextFree(context);

    for (int32_t format : {kTWH264FormatNALU, kTWH264FormatAnnexB, kTWH264FormatDetect}) {
        TWH264GetFrameTypeWithFormat(data, size, format);
    }
    TWH264EncoderPacketIsKeyframe(data, (uint32_t)size);
    uint64_t byte = 0;
    uint32_t bit = 0;
    while (TWH264ReadGolumbFromData(data, size, &byte, &bit) >= 0) {
    }
    return 0;
}
