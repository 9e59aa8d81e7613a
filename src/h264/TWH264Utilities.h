// Pure functions over H.264 bytes: the three byte layouts (Annex B,
// length-prefixed "NALU", avcC) and the conversions between them, a bit
// reader with Exp-Golomb codes, the SPS reader, frame types and a splitter
// into NAL units. Every length read from the data is checked against it.
#pragma once

#include <cstddef>
#include <cstdint>

// Bitstream format codes.
enum : int32_t {
    kTWH264FormatNALU = 0,    // 4-byte big-endian length before each unit
    kTWH264FormatAnnexB = 1,  // start codes
    kTWH264FormatDetect = 2,  // Annex B when the data begins with 00 00 00 01
};

enum : uint32_t {
    kTWH264NALUnitTypeSlice = 1,
    kTWH264NALUnitTypeIDR = 5,
    kTWH264NALUnitTypeSEI = 6,
    kTWH264NALUnitTypeSPS = 7,
    kTWH264NALUnitTypePPS = 8,
    kTWH264NALUnitTypeAUD = 9,
};

typedef enum {
    TWH264FrameTypeUnknown = 0,
    TWH264FrameTypeP = 1,
    TWH264FrameTypeB = 2,
    TWH264FrameTypeI = 3,
    TWH264FrameTypeIDR = 4,
    TWH264FrameTypeSP = 5,
    TWH264FrameTypeSI = 6,
} TWH264FrameType;

const char *TWH264FrameTypeToString(TWH264FrameType type);

// Bit reader, most significant bit first.
typedef struct {
    const uint8_t *data;
    uint64_t length;       // bytes
    uint64_t bitPosition;  // bits consumed
} TWH264Reader;

void TWH264ReaderInit(TWH264Reader *reader, const uint8_t *data, uint64_t length);
bool TWH264ReaderGetNextBits(TWH264Reader *reader, uint32_t n, uint32_t *value);
bool TWH264ReaderGetNextGolumbUnsignedInt(TWH264Reader *reader, uint32_t *value);
bool TWH264ReaderGetNextGolumbSignedInt(TWH264Reader *reader, int32_t *value);

// Position-based readers: n bits (0 for n > 32; fewer when the data ends).
uint32_t TWH264ReadBitsFromData(const uint8_t *data, uint64_t length, uint32_t n, uint64_t *bytePosition,
                                uint32_t *bitPosition);
// ue(v) and se(v); -1 (resp. INT64_MIN) when the data ends first.
int64_t TWH264ReadGolumbFromData(const uint8_t *data, uint64_t length, uint64_t *bytePosition,
                                 uint32_t *bitPosition);
int64_t TWH264ReadSignedGolumbFromData(const uint8_t *data, uint64_t length, uint64_t *bytePosition,
                                       uint32_t *bitPosition);

// Copies a NAL unit's payload with the emulation-prevention bytes (the 03 of
// 00 00 03) removed. Returns the bytes written (at most capacity).
size_t TWH264RemoveEmulationPrevention(const uint8_t *data, size_t length, uint8_t *out, size_t capacity);

// Sequence parameter set, fields as named in ITU-T H.264 7.3.2.1.1.
typedef struct TWH264SPS {
    int32_t profile_idc;
    bool constraint_set0_flag, constraint_set1_flag, constraint_set2_flag;
    bool constraint_set3_flag, constraint_set4_flag, constraint_set5_flag;
    int32_t level_idc;
    int32_t seq_parameter_set_id;
    int32_t chroma_format_idc;
    bool separate_colour_plane_flag;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    bool qpprime_y_zero_transform_bypass_flag;
    bool seq_scaling_matrix_present_flag;
    int32_t ScalingList4x4[6][16];
    int32_t ScalingList8x8[6][64];
    int32_t log2_max_frame_num_minus4;
    int32_t pic_order_cnt_type;
    int32_t log2_max_pic_order_cnt_lsb_minus4;
    bool delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t ExpectedDeltaPerPicOrderCntCycle;
    int32_t offset_for_ref_frame[255];
    int32_t max_num_ref_frames;
    bool gaps_in_frame_num_value_allowed_flag;
    int32_t pic_width_in_mbs_minus1;
    int32_t pic_height_in_map_units_minus1;
    bool frame_mbs_only_flag;
    bool mb_adaptive_frame_field_flag;
    bool direct_8x8_inference_flag;
    bool frame_cropping_flag;
    int32_t frame_crop_left_offset;
    int32_t frame_crop_right_offset;
    int32_t frame_crop_top_offset;
    int32_t frame_crop_bottom_offset;
    int32_t ChromaArrayType;
} TWH264SPS;

TWH264SPS *TWH264SPSCreate(void);
void TWH264SPSDestroy(TWH264SPS *sps);
void TWH264SPSReset(TWH264SPS *sps);
// Reads an SPS NAL unit (with its 1-byte header) up to the cropping offsets;
// emulation-prevention bytes are removed first.
bool TWH264ParseRawSPS(TWH264SPS *sps, const uint8_t *data, size_t length);
bool _TWH264SPSParseScalingList(TWH264Reader *reader, int32_t size, int32_t *values, bool *useDefault);
bool TWH264SPSParseFromAvcC(TWH264SPS *sps, const uint8_t *avcC, size_t length);
// Picture size after cropping and the cropping offsets (each may be NULL).
void TWH264SPSGetDimensionAndFrame(const TWH264SPS *sps, int32_t *width, int32_t *height, int32_t *cropLeft,
                                   int32_t *cropRight, int32_t *cropTop, int32_t *cropBottom);

// avcC: the first SPS and the first PPS, found by the record's counts and
// lengths (all checked). Pointers point into avcC.
bool TWH264AvcCGetParameterSets(const uint8_t *avcC, size_t length, const uint8_t **sps, size_t *spsLength,
                                const uint8_t **pps, size_t *ppsLength);
// Builds an avcC (malloc) from one SPS and one PPS; false when they cannot form one.
bool TWH264AvcCCreate(const uint8_t *sps, size_t spsLength, const uint8_t *pps, size_t ppsLength, uint8_t **avcC,
                      size_t *avcCLength);

// Layout conversions; buffers handed out are malloc'ed and freed by the caller.
size_t TWH264FindNextAnnexBStart(const uint8_t *data, size_t length, size_t from);
size_t TWH264FindNextAnnexBStart2(const uint8_t *data, size_t length, size_t from, size_t *startCodeLength);
void TWH264AnnexBToAvcC(const uint8_t *data, size_t length, uint8_t **avcC, size_t *avcCLength);
void TWH264AnnexBToAvcC2(const uint8_t *data, size_t length, uint8_t **avcC, size_t *avcCLength);
bool TWH264AvcCToAnnexB(const uint8_t *avcC, size_t length, uint8_t **out, size_t *outLength);
bool TWH264AnnexBToNALU(uint8_t *data, size_t length);
// Length-prefixed units for 3- and 4-byte start codes. With a NULL destination
// only tests for a start code, and sets outLength to the bytes the output
// needs (length plus one per 3-byte start code): size the destination by it.
bool TWH264AnnexBToNALU2(const uint8_t *data, size_t length, uint8_t *destination, size_t *outLength);
bool TWH264NALUToAnnexB(uint8_t *data, size_t length);
bool TWH264NALUToAnnexB2(uint8_t *data, size_t length);
bool TWH264ExtractExtraDataFromAnnexB(const uint8_t *data, size_t length, uint8_t **out, size_t *outLength);

typedef struct {
    const uint8_t *data;  // the unit's first (header) byte
    uint64_t length;
    uint32_t type;
} TWH264NALUnit;

size_t TWH264ParseNALUnits(const uint8_t *data, size_t length, TWH264NALUnit *items, size_t maximum);

// Frame types.
TWH264FrameType TWH264GetFrameTypeNALU(const uint8_t *data, size_t length);
TWH264FrameType TWH264GetFrameTypeAnnexB(const uint8_t *data, size_t length);
TWH264FrameType TWH264GetFrameTypeWithFormat(const uint8_t *data, size_t length, int32_t format);
TWH264FrameType TWH264GetFrameType(const uint8_t *data, size_t length);
bool TWH264FrameIsKeyframe(const uint8_t *data, size_t length);
bool TWH264FrameIsKeyframeWithFormat(const uint8_t *data, size_t length, int32_t format);
