#include "h264/TWH264Utilities.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "H264";

static uint32_t ReadBE32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static void WriteBE32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static bool IsStartCode4(const uint8_t *data, size_t length, size_t at) {
    return at + 4 <= length && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1;
}

const char *TWH264FrameTypeToString(TWH264FrameType type) {
    switch (type) {
    case TWH264FrameTypeP: return "TWH264FrameTypeP";
    case TWH264FrameTypeB: return "TWH264FrameTypeB";
    case TWH264FrameTypeI: return "TWH264FrameTypeI";
    case TWH264FrameTypeIDR: return "TWH264FrameTypeIDR";
    case TWH264FrameTypeSP: return "TWH264FrameTypeSP";
    case TWH264FrameTypeSI: return "TWH264FrameTypeSI";
    default: return "TWH264FrameTypeUnknown";
    }
}

// --- Bit readers ----------------------------------------------------------------

void TWH264ReaderInit(TWH264Reader *reader, const uint8_t *data, uint64_t length) {
    reader->data = data;
    reader->length = length;
    reader->bitPosition = 0;
}

bool TWH264ReaderGetNextBits(TWH264Reader *reader, uint32_t n, uint32_t *value) {
    if (n > 32 || reader->bitPosition > reader->length * 8 || n > reader->length * 8 - reader->bitPosition) {
        return false;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t bit = reader->bitPosition++;
        v = (v << 1) | ((reader->data[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    *value = v;
    return true;
}

bool TWH264ReaderGetNextGolumbUnsignedInt(TWH264Reader *reader, uint32_t *value) {
    uint32_t zeros = 0, bit = 0;
    for (;;) {
        if (!TWH264ReaderGetNextBits(reader, 1, &bit)) {
            return false;
        }
        if (bit == 1) {
            break;
        }
        if (++zeros > 31) {
            return false;
        }
    }
    uint32_t rest = 0;
    if (!TWH264ReaderGetNextBits(reader, zeros, &rest)) {
        return false;
    }
    *value = (uint32_t)((1ull << zeros) - 1 + rest);
    return true;
}

bool TWH264ReaderGetNextGolumbSignedInt(TWH264Reader *reader, int32_t *value) {
    uint32_t k = 0;
    if (!TWH264ReaderGetNextGolumbUnsignedInt(reader, &k)) {
        return false;
    }
    *value = (k & 1) ? (int32_t)((k + 1ull) / 2) : -(int32_t)(k / 2);
    return true;
}

uint32_t TWH264ReadBitsFromData(const uint8_t *data, uint64_t length, uint32_t n, uint64_t *bytePosition,
                                uint32_t *bitPosition) {
    if (n > 32) {
        return 0;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < n && *bytePosition < length; i++) {
        v = (v << 1) | ((data[*bytePosition] >> (7 - *bitPosition)) & 1);
        if (++*bitPosition == 8) {
            *bitPosition = 0;
            ++*bytePosition;
        }
    }
    return v;
}

int64_t TWH264ReadGolumbFromData(const uint8_t *data, uint64_t length, uint64_t *bytePosition,
                                 uint32_t *bitPosition) {
    if (*bytePosition >= length || *bitPosition > 7) {
        return -1;
    }
    uint32_t zeros = 0;
    for (;;) {
        if (*bytePosition >= length) {
            return -1;
        }
        if (TWH264ReadBitsFromData(data, length, 1, bytePosition, bitPosition) == 1) {
            break;
        }
        if (++zeros > 31) {
            return -1;
        }
    }
    const uint64_t before = *bytePosition * 8 + *bitPosition;
    const uint32_t rest = TWH264ReadBitsFromData(data, length, zeros, bytePosition, bitPosition);
    if (*bytePosition * 8 + *bitPosition - before < zeros) {
        return -1;
    }
    return (int64_t)((1ull << zeros) - 1 + rest);
}

int64_t TWH264ReadSignedGolumbFromData(const uint8_t *data, uint64_t length, uint64_t *bytePosition,
                                       uint32_t *bitPosition) {
    const int64_t k = TWH264ReadGolumbFromData(data, length, bytePosition, bitPosition);
    if (k < 0) {
        return INT64_MIN;
    }
    return (k & 1) ? (k + 1) / 2 : -(k / 2);
}

size_t TWH264RemoveEmulationPrevention(const uint8_t *data, size_t length, uint8_t *out, size_t capacity) {
    size_t written = 0, zeros = 0;
    for (size_t i = 0; i < length && written < capacity; i++) {
        const uint8_t byte = data[i];
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out[written++] = byte;
    }
    return written;
}

// --- SPS --------------------------------------------------------------------------

static const int32_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
static const int32_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
static const int32_t kDefault8x8Intra[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                             23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                             27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                             31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
static const int32_t kDefault8x8Inter[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                             21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                             24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                             27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

TWH264SPS *TWH264SPSCreate(void) { return static_cast<TWH264SPS *>(calloc(1, sizeof(TWH264SPS))); }
void TWH264SPSDestroy(TWH264SPS *sps) { free(sps); }
void TWH264SPSReset(TWH264SPS *sps) {
    if (sps != nullptr) {
        memset(sps, 0, sizeof(*sps));
    }
}

bool _TWH264SPSParseScalingList(TWH264Reader *reader, int32_t size, int32_t *values, bool *useDefault) {
    int32_t last = 8, next = 8;
    *useDefault = false;
    for (int32_t j = 0; j < size; j++) {
        if (next != 0) {
            int32_t delta = 0;
            if (!TWH264ReaderGetNextGolumbSignedInt(reader, &delta)) {
                return false;
            }
            if (delta < -128 || delta > 127) {
                TW_LOGV(kTag, "TWH264SPSParse: Parse Error: scaling list %s @ %d delta_scale was %d (-128 >= delta_scale <= 127)",
                        size == 16 ? "4x4" : "8x8", j, delta);
                return false;
            }
            next = (last + delta + 256) % 256;
            if (j == 0 && next == 0) {
                *useDefault = true;
                return true;
            }
        }
        values[j] = next == 0 ? last : next;
        last = values[j];
    }
    return true;
}

static void FillFlat(TWH264SPS *sps) {
    for (auto &list : sps->ScalingList4x4) {
        for (int32_t &v : list) v = 16;
    }
    for (auto &list : sps->ScalingList8x8) {
        for (int32_t &v : list) v = 16;
    }
}

static bool ParseScalingMatrix(TWH264Reader *r, TWH264SPS *sps) {
    const int32_t lists = sps->chroma_format_idc != 3 ? 8 : 12;
    for (int32_t i = 0; i < lists; i++) {
        uint32_t present = 0;
        if (!TWH264ReaderGetNextBits(r, 1, &present)) {
            return false;
        }
        const bool is4x4 = i < 6;
        int32_t *list = is4x4 ? sps->ScalingList4x4[i] : sps->ScalingList8x8[i - 6];
        const int32_t size = is4x4 ? 16 : 64;
        const bool intra = is4x4 ? i < 3 : ((i - 6) % 2 == 0);
        const int32_t *fallbackDefault =
            is4x4 ? (intra ? kDefault4x4Intra : kDefault4x4Inter) : (intra ? kDefault8x8Intra : kDefault8x8Inter);
        if (present) {
            bool useDefault = false;
            if (!_TWH264SPSParseScalingList(r, size, list, &useDefault)) {
                return false;
            }
            if (useDefault) {
                memcpy(list, fallbackDefault, sizeof(int32_t) * size);
            }
        } else if (i == 0 || i == 3 || i == 6 || i == 7) {
            memcpy(list, fallbackDefault, sizeof(int32_t) * size);
        } else if (is4x4) {
            memcpy(list, sps->ScalingList4x4[i - 1], sizeof(int32_t) * 16);
        } else {
            memcpy(list, sps->ScalingList8x8[i - 6 - 2], sizeof(int32_t) * 64);
        }
    }
    if (lists == 8) {
        // 4:4:4's Cb/Cr 8x8 lists are not coded for other formats; keep them flat.
        for (int32_t i = 2; i < 6; i++) {
            for (int32_t &v : sps->ScalingList8x8[i]) v = 16;
        }
    }
    return true;
}

#define SPS_BITS(n, dst)                                     \
    do {                                                     \
        uint32_t v_ = 0;                                     \
        if (!TWH264ReaderGetNextBits(&r, (n), &v_)) return false; \
        (dst) = v_;                                          \
    } while (0)
#define SPS_UE(dst)                                                  \
    do {                                                             \
        uint32_t v_ = 0;                                             \
        if (!TWH264ReaderGetNextGolumbUnsignedInt(&r, &v_)) return false; \
        if (v_ > INT32_MAX) return false;                            \
        (dst) = (int32_t)v_;                                         \
    } while (0)
#define SPS_SE(dst)                                                \
    do {                                                           \
        int32_t v_ = 0;                                            \
        if (!TWH264ReaderGetNextGolumbSignedInt(&r, &v_)) return false; \
        (dst) = v_;                                                \
    } while (0)

static bool ParseSPSPayload(TWH264SPS *sps, const uint8_t *rbsp, size_t length) {
    TWH264Reader r;
    TWH264ReaderInit(&r, rbsp, length);
    uint32_t flags = 0;
    SPS_BITS(8, sps->profile_idc);
    SPS_BITS(8, flags);
    sps->constraint_set0_flag = flags & 0x80;
    sps->constraint_set1_flag = flags & 0x40;
    sps->constraint_set2_flag = flags & 0x20;
    sps->constraint_set3_flag = flags & 0x10;
    sps->constraint_set4_flag = flags & 0x08;
    sps->constraint_set5_flag = flags & 0x04;
    SPS_BITS(8, sps->level_idc);
    SPS_UE(sps->seq_parameter_set_id);
    if (sps->seq_parameter_set_id >= 32) {
        TW_LOGV(kTag, "TWH264SPSParse: Parse Error: Unknown seq_parameter_set_id value = %d", sps->seq_parameter_set_id);
        return false;
    }
    switch (sps->profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 244: {
        SPS_UE(sps->chroma_format_idc);
        if (sps->chroma_format_idc > 3) {
            TW_LOGV(kTag, "TWH264SPSParse: Parse Error: Unknown chroma_format_idc value = %d", sps->chroma_format_idc);
            return false;
        }
        if (sps->chroma_format_idc == 3) {
            SPS_BITS(1, sps->separate_colour_plane_flag);
        }
        SPS_UE(sps->bit_depth_luma_minus8);
        if (sps->bit_depth_luma_minus8 > 6) {
            TW_LOGV(kTag, "TWH264SPSParse: Parse Error: bit_depth_luma value was %lld", sps->bit_depth_luma_minus8 + 8LL);
            return false;
        }
        SPS_UE(sps->bit_depth_chroma_minus8);
        if (sps->bit_depth_chroma_minus8 > 6) {
            TW_LOGV(kTag, "TWH264SPSParse: Parse Error: bit_depth_chroma value was %lld", sps->bit_depth_chroma_minus8 + 8LL);
            return false;
        }
        SPS_BITS(1, sps->qpprime_y_zero_transform_bypass_flag);
        SPS_BITS(1, sps->seq_scaling_matrix_present_flag);
        if (sps->seq_scaling_matrix_present_flag) {
            if (!ParseScalingMatrix(&r, sps)) {
                return false;
            }
        } else {
            FillFlat(sps);
        }
        break;
    }
    default:
        sps->chroma_format_idc = 1;
        FillFlat(sps);
        break;
    }
    sps->ChromaArrayType = sps->separate_colour_plane_flag ? 0 : sps->chroma_format_idc;

    SPS_UE(sps->log2_max_frame_num_minus4);
    if (sps->log2_max_frame_num_minus4 > 12) {
        TW_LOGV(kTag, "TWH264SPSParse: Parse Error: log2_max_frame_num value was %lld", sps->log2_max_frame_num_minus4 + 4LL);
        return false;
    }
    SPS_UE(sps->pic_order_cnt_type);
    if (sps->pic_order_cnt_type > 2) {
        TW_LOGV(kTag, "TWH264SPSParse: Parse Error: pic_order_cnt_type value was %d", sps->pic_order_cnt_type);
        return false;
    }
    if (sps->pic_order_cnt_type == 0) {
        SPS_UE(sps->log2_max_pic_order_cnt_lsb_minus4);
        if (sps->log2_max_pic_order_cnt_lsb_minus4 > 12) {
            TW_LOGV(kTag, "TWH264SPSParse: Parse Error: log2_max_pic_order_cnt_lsb value was %lld MAX(12)",
                    sps->log2_max_pic_order_cnt_lsb_minus4 + 4LL);
            return false;
        }
    } else if (sps->pic_order_cnt_type == 1) {
        SPS_BITS(1, sps->delta_pic_order_always_zero_flag);
        SPS_SE(sps->offset_for_non_ref_pic);
        SPS_SE(sps->offset_for_top_to_bottom_field);
        SPS_UE(sps->num_ref_frames_in_pic_order_cnt_cycle);
        if (sps->num_ref_frames_in_pic_order_cnt_cycle > 255) {
            TW_LOGV(kTag, "TWH264SPSParse: Parse Error: num_ref_frames_in_pic_order_cnt_cycle value was %d MAX(255)",
                    sps->num_ref_frames_in_pic_order_cnt_cycle);
            return false;
        }
        int64_t sum = 0;
        for (int32_t i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; i++) {
            SPS_SE(sps->offset_for_ref_frame[i]);
            sum += sps->offset_for_ref_frame[i];
        }
        sps->ExpectedDeltaPerPicOrderCntCycle = (int32_t)(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
    }
    SPS_UE(sps->max_num_ref_frames);
    SPS_BITS(1, sps->gaps_in_frame_num_value_allowed_flag);
    if (sps->gaps_in_frame_num_value_allowed_flag) {
        TW_LOGV(kTag, "TWH264SPSParse: Parse Error: gaps_in_frame_num_value_allowed_flag value TRUE");
    }
    SPS_UE(sps->pic_width_in_mbs_minus1);
    SPS_UE(sps->pic_height_in_map_units_minus1);
    SPS_BITS(1, sps->frame_mbs_only_flag);
    if (!sps->frame_mbs_only_flag) {
        SPS_BITS(1, sps->mb_adaptive_frame_field_flag);
    }
    SPS_BITS(1, sps->direct_8x8_inference_flag);
    SPS_BITS(1, sps->frame_cropping_flag);
    if (sps->frame_cropping_flag) {
        SPS_UE(sps->frame_crop_left_offset);
        SPS_UE(sps->frame_crop_right_offset);
        SPS_UE(sps->frame_crop_top_offset);
        SPS_UE(sps->frame_crop_bottom_offset);
    }
    return true;
}

bool TWH264ParseRawSPS(TWH264SPS *sps, const uint8_t *data, size_t length) {
    if (sps == nullptr || data == nullptr || length < 2) {
        return false;
    }
    TWH264SPSReset(sps);
    std::vector<uint8_t> rbsp(length - 1);
    const size_t n = TWH264RemoveEmulationPrevention(data + 1, length - 1, rbsp.data(), rbsp.size());
    return ParseSPSPayload(sps, rbsp.data(), n);
}

bool TWH264SPSParseFromAvcC(TWH264SPS *sps, const uint8_t *avcC, size_t length) {
    if (avcC == nullptr || length <= 8) {
        TW_LOGV(kTag, "TWH264SPSParseFromAvcC: SPS cannot be found in Avcc w/ length %u", (unsigned)length);
        return false;
    }
    const size_t spsLength = (size_t)avcC[6] << 8 | avcC[7];
    if ((avcC[5] & 0x1F) == 0 || spsLength > length - 8) {
        TW_LOGV(kTag, "TWH264SPSParseFromAvcC: SPS Length (%u) > AvcC Length w/ Offset (%u)", (unsigned)spsLength,
                (unsigned)length);
        return false;
    }
    return TWH264ParseRawSPS(sps, avcC + 8, spsLength);
}

void TWH264SPSGetDimensionAndFrame(const TWH264SPS *sps, int32_t *width, int32_t *height, int32_t *cropLeft,
                                   int32_t *cropRight, int32_t *cropTop, int32_t *cropBottom) {
    // Crop units of 7.4.2.1.1: chroma subsampling decides the step (2 for 4:2:0).
    const int64_t subWidth = (sps->ChromaArrayType == 1 || sps->ChromaArrayType == 2) ? 2 : 1;
    const int64_t subHeight = sps->ChromaArrayType == 1 ? 2 : 1;
    const int64_t fieldFactor = 2 - (sps->frame_mbs_only_flag ? 1 : 0);
    const int64_t unitX = sps->ChromaArrayType == 0 ? 1 : subWidth;
    const int64_t unitY = (sps->ChromaArrayType == 0 ? 1 : subHeight) * fieldFactor;
    const int64_t w = 16 * ((int64_t)sps->pic_width_in_mbs_minus1 + 1) -
                      unitX * ((int64_t)sps->frame_crop_left_offset + sps->frame_crop_right_offset);
    const int64_t h = 16 * fieldFactor * ((int64_t)sps->pic_height_in_map_units_minus1 + 1) -
                      unitY * ((int64_t)sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
    auto clamp = [](int64_t v) { return (int32_t)(v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : v); };
    if (width) *width = clamp(w);
    if (height) *height = clamp(h);
    if (cropLeft) *cropLeft = sps->frame_crop_left_offset;
    if (cropRight) *cropRight = sps->frame_crop_right_offset;
    if (cropTop) *cropTop = sps->frame_crop_top_offset;
    if (cropBottom) *cropBottom = sps->frame_crop_bottom_offset;
}

// --- avcC ---------------------------------------------------------------------------

bool TWH264AvcCGetParameterSets(const uint8_t *avcC, size_t length, const uint8_t **sps, size_t *spsLength,
                                const uint8_t **pps, size_t *ppsLength) {
    if (avcC == nullptr || length < 7 || avcC[0] != 1) {
        return false;
    }
    size_t at = 5;
    const size_t spsCount = avcC[at++] & 0x1F;
    if (spsCount == 0) {
        return false;
    }
    const uint8_t *firstSPS = nullptr;
    size_t firstSPSLength = 0;
    for (size_t i = 0; i < spsCount; i++) {
        if (length - at < 2) return false;
        const size_t n = (size_t)avcC[at] << 8 | avcC[at + 1];
        at += 2;
        if (n == 0 || n > length - at) return false;
        if (i == 0) {
            firstSPS = avcC + at;
            firstSPSLength = n;
        }
        at += n;
    }
    if (length - at < 3) return false;
    const size_t ppsCount = avcC[at++];
    if (ppsCount == 0) return false;
    const size_t n = (size_t)avcC[at] << 8 | avcC[at + 1];
    at += 2;
    if (n == 0 || n > length - at) return false;
    if (sps) *sps = firstSPS;
    if (spsLength) *spsLength = firstSPSLength;
    if (pps) *pps = avcC + at;
    if (ppsLength) *ppsLength = n;
    return true;
}

bool TWH264AvcCCreate(const uint8_t *sps, size_t spsLength, const uint8_t *pps, size_t ppsLength, uint8_t **avcC,
                      size_t *avcCLength) {
    if (sps == nullptr || pps == nullptr || spsLength < 4 || ppsLength < 1 || spsLength > 0xFFFF ||
        ppsLength > 0xFFFF) {
        return false;
    }
    const size_t total = 6 + 2 + spsLength + 1 + 2 + ppsLength;
    auto *out = static_cast<uint8_t *>(malloc(total));
    if (out == nullptr) {
        return false;
    }
    size_t at = 0;
    out[at++] = 1;
    out[at++] = sps[1];
    out[at++] = sps[2];
    out[at++] = sps[3];
    out[at++] = 0xFF;
    out[at++] = 0xE1;
    out[at++] = (uint8_t)(spsLength >> 8);
    out[at++] = (uint8_t)spsLength;
    memcpy(out + at, sps, spsLength);
    at += spsLength;
    out[at++] = 1;
    out[at++] = (uint8_t)(ppsLength >> 8);
    out[at++] = (uint8_t)ppsLength;
    memcpy(out + at, pps, ppsLength);
    *avcC = out;
    *avcCLength = total;
    return true;
}

// --- Layout conversions --------------------------------------------------------------

size_t TWH264FindNextAnnexBStart(const uint8_t *data, size_t length, size_t from) {
    if (data == nullptr || length < 4) {
        return length;
    }
    for (size_t i = from; i < length - 4; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
            return i;
        }
    }
    return length;
}

size_t TWH264FindNextAnnexBStart2(const uint8_t *data, size_t length, size_t from, size_t *startCodeLength) {
    if (startCodeLength) *startCodeLength = 0;
    if (data == nullptr || length < 4) {
        return length;
    }
    for (size_t i = from; i < length - 4; i++) {
        if (data[i] != 0 || data[i + 1] != 0) {
            continue;
        }
        if (data[i + 2] == 1) {
            if (startCodeLength) *startCodeLength = 3;
            return i;
        }
        if (data[i + 2] == 0 && data[i + 3] == 1) {
            if (startCodeLength) *startCodeLength = 4;
            return i;
        }
    }
    return length;
}

// Walks the units of an Annex B buffer; fn(unit, unitLength) returns false to stop.
template <typename Fn>
static bool WalkAnnexB(const uint8_t *data, size_t length, bool fourByteOnly, Fn fn) {
    size_t codeLength = 0;
    size_t start = fourByteOnly ? TWH264FindNextAnnexBStart(data, length, 0)
                                : TWH264FindNextAnnexBStart2(data, length, 0, &codeLength);
    if (fourByteOnly) codeLength = 4;
    if (start >= length) {
        return false;
    }
    while (start < length) {
        const size_t unit = start + codeLength;
        size_t nextCode = 0;
        const size_t next = fourByteOnly ? TWH264FindNextAnnexBStart(data, length, unit)
                                         : TWH264FindNextAnnexBStart2(data, length, unit, &nextCode);
        if (!fn(data + unit, next - unit)) {
            break;
        }
        start = next;
        codeLength = fourByteOnly ? 4 : nextCode;
    }
    return true;
}

static void BuildAvcCFromAnnexB(const uint8_t *data, size_t length, bool fourByteOnly, uint8_t **avcC,
                                size_t *avcCLength) {
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsLength = 0, ppsLength = 0;
    WalkAnnexB(data, length, fourByteOnly, [&](const uint8_t *unit, size_t n) {
        if (n > 0 && (unit[0] & 0x1F) == kTWH264NALUnitTypeSPS) {
            sps = unit;
            spsLength = n;
        } else if (n > 0 && (unit[0] & 0x1F) == kTWH264NALUnitTypePPS) {
            pps = unit;
            ppsLength = n;
        }
        return true;
    });
    *avcC = nullptr;
    *avcCLength = 0;
    TWH264AvcCCreate(sps, spsLength, pps, ppsLength, avcC, avcCLength);
}

static void CopyOut(const uint8_t *data, size_t length, uint8_t **out, size_t *outLength) {
    *out = static_cast<uint8_t *>(malloc(length ? length : 1));
    if (*out == nullptr) {
        *outLength = 0;
        return;
    }
    memcpy(*out, data, length);
    *outLength = length;
}

void TWH264AnnexBToAvcC(const uint8_t *data, size_t length, uint8_t **avcC, size_t *avcCLength) {
    if (data == nullptr || length < 4) {
        return;
    }
    if (!IsStartCode4(data, length, 0)) {
        CopyOut(data, length, avcC, avcCLength);
        return;
    }
    BuildAvcCFromAnnexB(data, length, true, avcC, avcCLength);
}

void TWH264AnnexBToAvcC2(const uint8_t *data, size_t length, uint8_t **avcC, size_t *avcCLength) {
    if (data == nullptr || length < 4) {
        return;
    }
    if (data[0] != 0 && data[1] != 0 && data[2] != 0 && data[2] != 1 && data[3] != 1) {
        CopyOut(data, length, avcC, avcCLength);
        return;
    }
    BuildAvcCFromAnnexB(data, length, false, avcC, avcCLength);
}

bool TWH264AvcCToAnnexB(const uint8_t *avcC, size_t length, uint8_t **out, size_t *outLength) {
    if (avcC == nullptr) {
        return false;
    }
    if (length >= 5 && IsStartCode4(avcC, length, 0)) {
        CopyOut(avcC, length, out, outLength);
        return *out != nullptr;
    }
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsLength = 0, ppsLength = 0;
    if (!TWH264AvcCGetParameterSets(avcC, length, &sps, &spsLength, &pps, &ppsLength)) {
        return false;
    }
    const size_t total = 4 + spsLength + 4 + ppsLength;
    auto *buffer = static_cast<uint8_t *>(malloc(total));
    if (buffer == nullptr) {
        return false;
    }
    WriteBE32(buffer, 1);
    memcpy(buffer + 4, sps, spsLength);
    WriteBE32(buffer + 4 + spsLength, 1);
    memcpy(buffer + 8 + spsLength, pps, ppsLength);
    *out = buffer;
    *outLength = total;
    return true;
}

bool TWH264AnnexBToNALU(uint8_t *data, size_t length) {
    if (data == nullptr || length < 4) {
        return false;
    }
    size_t start = TWH264FindNextAnnexBStart(data, length, 0);
    if (start >= length) {
        return false;
    }
    while (start < length) {
        const size_t next = TWH264FindNextAnnexBStart(data, length, start + 4);
        WriteBE32(data + start, (uint32_t)(next - start - 4));
        start = next;
    }
    return true;
}

bool TWH264AnnexBToNALU2(const uint8_t *data, size_t length, uint8_t *destination, size_t *outLength) {
    size_t needed = 0;
    const bool found = WalkAnnexB(data, length, false, [&](const uint8_t *, size_t n) {
        needed += 4 + n;
        return true;
    });
    if (outLength) *outLength = found ? needed : 0;
    if (!found || destination == nullptr) {
        return found;
    }
    size_t at = 0;
    WalkAnnexB(data, length, false, [&](const uint8_t *unit, size_t n) {
        WriteBE32(destination + at, (uint32_t)n);
        memcpy(destination + at + 4, unit, n);
        at += 4 + n;
        return true;
    });
    if (outLength) *outLength = at;
    return true;
}

bool TWH264NALUToAnnexB2(uint8_t *data, size_t length) {
    size_t at = 0;
    while (at < length) {
        const size_t remaining = length - at;
        if (remaining < 4) {
            TW_LOGE(kTag, "Oh no! Bad NAL length. Remaining: %li, Current: %li (0x%x 0x%x 0x%x 0x%x), Length: %li",
                    (long)remaining, -1L, 0u, 0u, 0u, 0u, (long)length);
            return false;
        }
        const uint64_t n = ReadBE32(data + at);
        if (n > remaining - 4) {
            TW_LOGE(kTag, "Oh no! Bad NAL length. Remaining: %li, Current: %li (0x%x 0x%x 0x%x 0x%x), Length: %li",
                    (long)remaining, (long)n, data[at], data[at + 1], data[at + 2], data[at + 3], (long)length);
            return false;
        }
        if (n == 1) {
            TW_LOGI(kTag, "1 length NAL!");
        }
        WriteBE32(data + at, 1);
        at += 4 + n;
    }
    return true;
}

bool TWH264NALUToAnnexB(uint8_t *data, size_t length) {
    if (length == 0 || (length >= 5 && IsStartCode4(data, length, 0))) {
        return true;
    }
    if (data == nullptr) {
        return false;
    }
    return TWH264NALUToAnnexB2(data, length);
}

bool TWH264ExtractExtraDataFromAnnexB(const uint8_t *data, size_t length, uint8_t **out, size_t *outLength) {
    // Each unit with the start code in front of it: remember where the code began.
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsLength = 0, ppsLength = 0;
    size_t codeLength = 0;
    size_t start = TWH264FindNextAnnexBStart2(data, length, 0, &codeLength);
    while (start < length && (sps == nullptr || pps == nullptr)) {
        size_t nextCode = 0;
        const size_t unit = start + codeLength;
        const size_t next = TWH264FindNextAnnexBStart2(data, length, unit, &nextCode);
        if (next > unit) {
            const uint32_t type = data[unit] & 0x1F;
            if (type == kTWH264NALUnitTypeSPS && sps == nullptr) {
                sps = data + start;
                spsLength = next - start;
            } else if (type == kTWH264NALUnitTypePPS && pps == nullptr) {
                pps = data + start;
                ppsLength = next - start;
            }
        }
        start = next;
        codeLength = nextCode;
    }
    if (sps == nullptr || pps == nullptr) {
        return false;
    }
    auto *buffer = static_cast<uint8_t *>(malloc(spsLength + ppsLength));
    if (buffer == nullptr) {
        return false;
    }
    memcpy(buffer, sps, spsLength);
    memcpy(buffer + spsLength, pps, ppsLength);
    *out = buffer;
    *outLength = spsLength + ppsLength;
    return true;
}

size_t TWH264ParseNALUnits(const uint8_t *data, size_t length, TWH264NALUnit *items, size_t maximum) {
    if (data == nullptr || items == nullptr) {
        return 0;
    }
    size_t at = 0, count = 0;
    while (at < length) {
        const size_t remaining = length - at;
        if (remaining < 3) {
            return 0;
        }
        size_t unit = 0, unitLength = 0;
        const bool code3 = data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
        const bool code4 = !code3 && remaining >= 4 && IsStartCode4(data, length, at);
        if (code3 || code4) {
            unit = at + (code3 ? 3 : 4);
            size_t nextCode = 0;
            size_t next = TWH264FindNextAnnexBStart2(data, length, unit, &nextCode);
            if (next >= length) {
                next = length;
            }
            unitLength = next - unit;
            at = next;
        } else {
            if (remaining < 4) {
                return 0;
            }
            const uint64_t n = ReadBE32(data + at);
            if (n > remaining - 4) {
                return 0;
            }
            unit = at + 4;
            unitLength = (size_t)n;
            at = unit + unitLength;
        }
        if (unitLength == 0 || (data[unit] & 0x80) != 0 || count >= maximum) {
            return 0;
        }
        items[count].data = data + unit;
        items[count].length = unitLength;
        items[count].type = data[unit] & 0x1F;
        count++;
    }
    return count;
}

// --- Frame types --------------------------------------------------------------------------

static TWH264FrameType SliceFrameType(const uint8_t *unit, size_t length) {
    if (length < 2) {
        return TWH264FrameTypeUnknown;
    }
    // The two codes sit in the first bytes after the header; unescape a few.
    uint8_t header[16];
    const size_t n = TWH264RemoveEmulationPrevention(unit + 1, length - 1, header, sizeof header);
    TWH264Reader r;
    TWH264ReaderInit(&r, header, n);
    uint32_t firstMb = 0, sliceType = 0;
    if (!TWH264ReaderGetNextGolumbUnsignedInt(&r, &firstMb) || !TWH264ReaderGetNextGolumbUnsignedInt(&r, &sliceType)) {
        return TWH264FrameTypeUnknown;
    }
    switch (sliceType) {
    case 0: case 5: return TWH264FrameTypeP;
    case 1: case 6: return TWH264FrameTypeB;
    case 2: case 7: return (unit[0] & 0x1F) == kTWH264NALUnitTypeIDR ? TWH264FrameTypeIDR : TWH264FrameTypeI;
    case 3: case 8: return TWH264FrameTypeSP;
    case 4: case 9: return TWH264FrameTypeSI;
    default: return TWH264FrameTypeUnknown;  // corrupt slice header
    }
}

static bool IsSlice(const uint8_t *unit, size_t length) {
    if (length == 0) return false;
    const uint32_t type = unit[0] & 0x1F;
    return type == kTWH264NALUnitTypeSlice || type == kTWH264NALUnitTypeIDR;
}

TWH264FrameType TWH264GetFrameTypeNALU(const uint8_t *data, size_t length) {
    if (data == nullptr) {
        return TWH264FrameTypeUnknown;
    }
    size_t at = 0;
    while (length - at >= 4) {
        const uint64_t n = ReadBE32(data + at);
        if (n > length - at - 4) {
            return TWH264FrameTypeUnknown;
        }
        if (IsSlice(data + at + 4, (size_t)n)) {
            return SliceFrameType(data + at + 4, (size_t)n);
        }
        at += 4 + n;
    }
    return TWH264FrameTypeUnknown;
}

TWH264FrameType TWH264GetFrameTypeAnnexB(const uint8_t *data, size_t length) {
    TWH264FrameType type = TWH264FrameTypeUnknown;
    if (data == nullptr) {
        return type;
    }
    WalkAnnexB(data, length, false, [&](const uint8_t *unit, size_t n) {
        if (IsSlice(unit, n)) {
            type = SliceFrameType(unit, n);
            return false;
        }
        return true;
    });
    return type;
}

TWH264FrameType TWH264GetFrameTypeWithFormat(const uint8_t *data, size_t length, int32_t format) {
    if (format == kTWH264FormatAnnexB || (format == kTWH264FormatDetect && data != nullptr && IsStartCode4(data, length, 0))) {
        return TWH264GetFrameTypeAnnexB(data, length);
    }
    return TWH264GetFrameTypeNALU(data, length);
}

TWH264FrameType TWH264GetFrameType(const uint8_t *data, size_t length) {
    return TWH264GetFrameTypeWithFormat(data, length, kTWH264FormatDetect);
}

bool TWH264FrameIsKeyframeWithFormat(const uint8_t *data, size_t length, int32_t format) {
    const TWH264FrameType type = TWH264GetFrameTypeWithFormat(data, length, format);
    return type == TWH264FrameTypeI || type == TWH264FrameTypeIDR;
}

bool TWH264FrameIsKeyframe(const uint8_t *data, size_t length) {
    return TWH264FrameIsKeyframeWithFormat(data, length, kTWH264FormatDetect);
}
