// Reads the picture size and profile from an H.264 sequence parameter set with
// TWBitstreamReader: the fields of ITU-T H.264 clause 7.3.2.1.1 up to the
// frame cropping, then the cropped size of clause 7.4.2.1.1.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "twfoundation/TWBitstreamReader.h"

struct SpsInfo {
    uint32_t profile = 0;
    uint32_t constraints = 0;
    uint32_t level = 0;
    uint32_t chromaFormat = 1;
    uint32_t width = 0;
    uint32_t height = 0;
};

inline std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payload (after the one-byte header) of the first NAL unit of `type` in an
// Annex B stream, emulation-prevention bytes left in place.
inline std::vector<uint8_t> findNal(const std::vector<uint8_t> &stream, uint8_t type)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); k++) {
        size_t begin = starts[k];
        if (begin >= stream.size() || (stream[begin] & 0x1f) != type) continue;
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > begin && stream[end - 1] == 0) end--; // the zero of a 4-byte start code
        return std::vector<uint8_t>(stream.begin() + long(begin) + 1, stream.begin() + long(end));
    }
    return {};
}

inline void skipScalingList(TWBitstreamReader *r, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        if (next != 0) next = (last + TWBitstreamReaderReadSignedExpGolomb(r) + 256) % 256;
        last = next == 0 ? last : next;
    }
}

inline std::optional<SpsInfo> parseSps(const std::vector<uint8_t> &payload)
{
    if (payload.empty()) return std::nullopt;
    TWBitstreamReader *r = TWBitstreamReaderCreate();
    TWBitstreamReaderStart(r, payload.data(), payload.size());
    TWBitstreamReaderSetSkipAnnexBEmulationBytes(r, true);
    SpsInfo info;
    info.profile = TWBitstreamReaderReadUnsignedInt(r, 8);
    info.constraints = TWBitstreamReaderReadUnsignedInt(r, 8);
    info.level = TWBitstreamReaderReadUnsignedInt(r, 8);
    TWBitstreamReaderReadUnsignedExpGolomb(r); // seq_parameter_set_id
    bool separatePlanes = false;
    switch (info.profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        info.chromaFormat = TWBitstreamReaderReadUnsignedExpGolomb(r);
        if (info.chromaFormat == 3) separatePlanes = TWBitstreamReaderReadBoolean(r);
        TWBitstreamReaderReadUnsignedExpGolomb(r); // bit_depth_luma_minus8
        TWBitstreamReaderReadUnsignedExpGolomb(r); // bit_depth_chroma_minus8
        TWBitstreamReaderReadBoolean(r);           // qpprime_y_zero_transform_bypass_flag
        if (TWBitstreamReaderReadBoolean(r)) {     // seq_scaling_matrix_present_flag
            int lists = info.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++)
                if (TWBitstreamReaderReadBoolean(r)) skipScalingList(r, i < 6 ? 16 : 64);
        }
        break;
    default: break;
    }
    TWBitstreamReaderReadUnsignedExpGolomb(r); // log2_max_frame_num_minus4
    uint32_t pocType = TWBitstreamReaderReadUnsignedExpGolomb(r);
    if (pocType == 0) {
        TWBitstreamReaderReadUnsignedExpGolomb(r);
    } else if (pocType == 1) {
        TWBitstreamReaderReadBoolean(r);
        TWBitstreamReaderReadSignedExpGolomb(r);
        TWBitstreamReaderReadSignedExpGolomb(r);
        uint32_t cycle = TWBitstreamReaderReadUnsignedExpGolomb(r);
        for (uint32_t i = 0; i < cycle && i < 256; i++) TWBitstreamReaderReadSignedExpGolomb(r);
    }
    TWBitstreamReaderReadUnsignedExpGolomb(r); // max_num_ref_frames
    TWBitstreamReaderReadBoolean(r);           // gaps_in_frame_num_value_allowed_flag
    uint32_t widthMbs = TWBitstreamReaderReadUnsignedExpGolomb(r) + 1;
    uint32_t heightUnits = TWBitstreamReaderReadUnsignedExpGolomb(r) + 1;
    uint32_t frameMbsOnly = TWBitstreamReaderReadBoolean(r) ? 1 : 0;
    if (!frameMbsOnly) TWBitstreamReaderReadBoolean(r);
    TWBitstreamReaderReadBoolean(r); // direct_8x8_inference_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (TWBitstreamReaderReadBoolean(r)) {
        cropLeft = TWBitstreamReaderReadUnsignedExpGolomb(r);
        cropRight = TWBitstreamReaderReadUnsignedExpGolomb(r);
        cropTop = TWBitstreamReaderReadUnsignedExpGolomb(r);
        cropBottom = TWBitstreamReaderReadUnsignedExpGolomb(r);
    }
    bool overrun = !TWBitstreamReaderHasMoreData(r);
    TWBitstreamReaderDestroy(r);
    if (overrun) return std::nullopt;
    uint32_t arrayType = separatePlanes ? 0 : info.chromaFormat;
    uint32_t cropX = (arrayType == 1 || arrayType == 2) ? 2 : 1; // SubWidthC, or 1 without chroma arrays
    uint32_t cropY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly); // SubHeightC likewise
    info.width = widthMbs * 16 - cropX * (cropLeft + cropRight);
    info.height = (2 - frameMbsOnly) * heightUnits * 16 - cropY * (cropTop + cropBottom);
    return info;
}

inline std::optional<SpsInfo> parseSpsFile(const std::string &path) { return parseSps(findNal(readFile(path), 7)); }
