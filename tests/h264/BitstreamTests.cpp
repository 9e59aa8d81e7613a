// Layout conversions, the bit reader, the SPS reader and frame types, on the
// committed libx264 fixtures and on hand-made malformed input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/TWH264Utilities.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFixture(const std::string &name) {
    std::ifstream in(std::string(MV_FIXTURES_DIR) + "/h264/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Units of an Annex B buffer (without start codes).
std::vector<Bytes> Units(const Bytes &annexB) {
    std::vector<TWH264NALUnit> items(256);
    const size_t n = TWH264ParseNALUnits(annexB.data(), annexB.size(), items.data(), items.size());
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; i++) {
        out.emplace_back(items[i].data, items[i].data + items[i].length);
    }
    return out;
}

Bytes LengthPrefixed(const std::vector<Bytes> &units) {
    Bytes out;
    for (const Bytes &u : units) {
        const uint32_t n = (uint32_t)u.size();
        out.insert(out.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes AnnexB(const std::vector<Bytes> &units, bool threeByte = false) {
    Bytes out;
    for (const Bytes &u : units) {
        if (threeByte) {
            out.insert(out.end(), {0, 0, 1});
        } else {
            out.insert(out.end(), {0, 0, 0, 1});
        }
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

const char *kFixtures[] = {"baseline.h264", "main.h264",    "high.h264",       "multislice.h264",
                           "crop420.h264",  "odd444.h264", "interlaced.h264", "crop422.h264", "field422.h264"};

// Writes bits MSB first, with Exp-Golomb codes, for hand-made SPS units.
struct BitWriter {
    Bytes bytes;
    int bit = 0;
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (bit == 0) bytes.push_back(0);
            bytes.back() |= (uint8_t)(((value >> i) & 1) << (7 - bit));
            bit = (bit + 1) & 7;
        }
    }
    void UE(uint32_t v) {
        const uint64_t code = (uint64_t)v + 1;
        int len = 0;
        while ((code >> len) > 1) len++;
        Put(0, len);
        Put((uint32_t)code, len + 1);
    }
    void SE(int32_t v) { UE(v > 0 ? (uint32_t)(2 * v - 1) : (uint32_t)(-2 * (int64_t)v)); }
    Bytes Finish() {
        Put(1, 1);  // rbsp stop bit
        return bytes;
    }
};

// Inserts emulation-prevention bytes as an encoder must.
Bytes Escape(const Bytes &rbsp) {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

struct SPSSpec {
    uint32_t profile = 66, pocType = 0, cycle = 0, widthMbs = 3, heightMbs = 2, bitDepthLuma = 0;
    bool crop = false;
    uint32_t cropRight = 0, cropTop = 0, cropBottom = 0;
};

Bytes MakeSPS(const SPSSpec &s) {
    BitWriter w;
    w.Put(0x67, 8);
    w.Put(s.profile, 8);
    w.Put(0, 8);
    w.Put(30, 8);
    w.UE(0);
    if (s.profile == 100) {
        w.UE(1);                // chroma_format_idc
        w.UE(s.bitDepthLuma);   // bit_depth_luma_minus8
        w.UE(0);
        w.Put(0, 1);
        w.Put(0, 1);
    }
    w.UE(0);  // log2_max_frame_num_minus4
    w.UE(s.pocType);
    if (s.pocType == 0) {
        w.UE(2);
    } else if (s.pocType == 1) {
        w.Put(0, 1);
        w.SE(-1);
        w.SE(2);
        w.UE(s.cycle);
        for (uint32_t i = 0; i < s.cycle && i < 300; i++) w.SE((int32_t)(i % 3) - 1);
    }
    w.UE(1);  // max_num_ref_frames
    w.Put(0, 1);
    w.UE(s.widthMbs - 1);
    w.UE(s.heightMbs - 1);
    w.Put(1, 1);  // frame_mbs_only_flag
    w.Put(1, 1);
    w.Put(s.crop ? 1 : 0, 1);
    if (s.crop) {
        w.UE(0);
        w.UE(s.cropRight);
        w.UE(s.cropTop);
        w.UE(s.cropBottom);
    }
    w.Put(0, 1);  // no VUI
    const Bytes rbsp = w.Finish();
    const Bytes escaped = Escape(Bytes(rbsp.begin() + 1, rbsp.end()));
    Bytes nal(escaped.size() + 1);
    nal[0] = rbsp[0];
    std::copy(escaped.begin(), escaped.end(), nal.begin() + 1);
    return nal;
}

TEST(H264Bitstream, AnnexBAvcCAndLengthPrefixedRoundTripOnEveryFixture) {
    for (const char *name : kFixtures) {
        SCOPED_TRACE(name);
        const Bytes file = ReadFixture(name);
        ASSERT_FALSE(file.empty());
        const std::vector<Bytes> units = Units(file);
        ASSERT_GT(units.size(), 3u);

        // Annex B (4-byte codes) -> length-prefixed in place -> back in place.
        Bytes annexB = AnnexB(units);
        ASSERT_TRUE(TWH264AnnexBToNALU(annexB.data(), annexB.size()));
        EXPECT_EQ(annexB, LengthPrefixed(units));
        ASSERT_TRUE(TWH264NALUToAnnexB(annexB.data(), annexB.size()));
        EXPECT_EQ(annexB, AnnexB(units));

        // 3-byte codes through the sized destination: one more byte per unit.
        const Bytes short3 = AnnexB(units, true);
        size_t needed = 0;
        ASSERT_TRUE(TWH264AnnexBToNALU2(short3.data(), short3.size(), nullptr, &needed));
        EXPECT_EQ(needed, short3.size() + units.size());
        Bytes converted(needed);
        size_t written = 0;
        ASSERT_TRUE(TWH264AnnexBToNALU2(short3.data(), short3.size(), converted.data(), &written));
        EXPECT_EQ(written, needed);
        EXPECT_EQ(converted, LengthPrefixed(units));

        // avcC from the stream and back to Annex B parameter sets.
        // (4-byte start codes only for the first form, as our encoder writes.)
        uint8_t *avcC = nullptr, *fromFile = nullptr;
        size_t avcCLength = 0, fromFileLength = 0;
        const Bytes normalised = AnnexB(units);
        TWH264AnnexBToAvcC(normalised.data(), normalised.size(), &avcC, &avcCLength);
        ASSERT_NE(avcC, nullptr);
        TWH264AnnexBToAvcC2(file.data(), file.size(), &fromFile, &fromFileLength);
        ASSERT_NE(fromFile, nullptr);
        EXPECT_EQ(Bytes(fromFile, fromFile + fromFileLength), Bytes(avcC, avcC + avcCLength));
        free(fromFile);
        const uint8_t *sps = nullptr, *pps = nullptr;
        size_t spsLength = 0, ppsLength = 0;
        ASSERT_TRUE(TWH264AvcCGetParameterSets(avcC, avcCLength, &sps, &spsLength, &pps, &ppsLength));
        EXPECT_EQ(sps[0] & 0x1F, 7);
        EXPECT_EQ(pps[0] & 0x1F, 8);
        EXPECT_EQ(avcC[1], sps[1]);
        EXPECT_EQ(avcC[3], sps[3]);
        uint8_t *params = nullptr;
        size_t paramsLength = 0;
        ASSERT_TRUE(TWH264AvcCToAnnexB(avcC, avcCLength, &params, &paramsLength));
        uint8_t *again = nullptr;
        size_t againLength = 0;
        TWH264AnnexBToAvcC2(params, paramsLength, &again, &againLength);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Bytes(again, again + againLength), Bytes(avcC, avcC + avcCLength));
        uint8_t *extra = nullptr;
        size_t extraLength = 0;
        ASSERT_TRUE(TWH264ExtractExtraDataFromAnnexB(file.data(), file.size(), &extra, &extraLength));
        EXPECT_EQ(Bytes(extra, extra + extraLength), Bytes(params, params + paramsLength));
        free(extra);
        free(again);
        free(params);
        free(avcC);
    }
}

TEST(H264Bitstream, AvcCTakesTheLastSPSAndPPSAndNothingOfTheSlice) {
    const Bytes sps1{0x67, 0x42, 0x00, 0x1E, 0xAA}, sps2{0x67, 0x4D, 0x40, 0x28, 0xBB, 0xCC}, pps{0x68, 0xCE, 0x38},
        slice{0x65, 0x88, 0x84, 0x00};
    const Bytes data = AnnexB({sps1, pps, sps2, slice});
    uint8_t *avcC = nullptr;
    size_t length = 0;
    TWH264AnnexBToAvcC(data.data(), data.size(), &avcC, &length);
    ASSERT_NE(avcC, nullptr);
    const Bytes expected{1, 0x4D, 0x40, 0x28, 0xFF, 0xE1, 0, 6, 0x67, 0x4D, 0x40, 0x28, 0xBB, 0xCC, 1, 0, 3, 0x68, 0xCE, 0x38};
    EXPECT_EQ(Bytes(avcC, avcC + length), expected);
    free(avcC);

    // Missing PPS: nothing is produced.
    const Bytes noPPS = AnnexB({sps1, slice});
    avcC = reinterpret_cast<uint8_t *>(1);
    TWH264AnnexBToAvcC(noPPS.data(), noPPS.size(), &avcC, &length);
    EXPECT_EQ(avcC, nullptr);
}

TEST(H264Bitstream, AvcCReadersCheckCountsAndLengths) {
    const Bytes good{1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    const uint8_t *sps, *pps;
    size_t spsLength, ppsLength;
    ASSERT_TRUE(TWH264AvcCGetParameterSets(good.data(), good.size(), &sps, &spsLength, &pps, &ppsLength));
    EXPECT_EQ(spsLength, 4u);
    EXPECT_EQ(ppsLength, 2u);

    struct Case { const char *what; Bytes avcC; };
    const Case cases[] = {
        {"no SPS count", {1, 0x42, 0, 0x1E, 0xFF, 0xE0, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE}},
        {"SPS runs past the end", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 40, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE}},
        {"no PPS count", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 0, 0, 2, 0x68, 0xCE}},
        {"PPS runs past the end", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 9, 0x68, 0xCE}},
        {"PPS runs one byte past the end", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 3, 0x68, 0xCE}},
        {"cut before the PPS length", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0}},
        {"header only", {1, 0x42, 0, 0x1E, 0xFF, 0xE1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Copy to an exact-size heap buffer so ASan sees any over-read.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.avcC.size()]);
        memcpy(exact.get(), c.avcC.data(), c.avcC.size());
        EXPECT_FALSE(TWH264AvcCGetParameterSets(exact.get(), c.avcC.size(), &sps, &spsLength, &pps, &ppsLength));
        uint8_t *out = nullptr;
        size_t outLength = 0;
        EXPECT_FALSE(TWH264AvcCToAnnexB(exact.get(), c.avcC.size(), &out, &outLength));
        EXPECT_EQ(out, nullptr);
    }

    // The SPS reader: a parameter-set length that runs past the record's end, by one byte or more, is
    // refused (ASan sees an over-read of the exact-size copy).
    for (uint8_t spsLength : {uint8_t(10), uint8_t(40)}) {
        Bytes avcC{1,    0x42, 0,    0x1E, 0xFF, 0xE1, 0,    spsLength, 0x67,
                   0x42, 0,    0x1E, 0x95, 0xA8, 0x28, 0x0F, 0x68};
        std::unique_ptr<uint8_t[]> exact(new uint8_t[avcC.size()]);
        memcpy(exact.get(), avcC.data(), avcC.size());
        TWH264SPS parsed;
        EXPECT_FALSE(TWH264SPSParseFromAvcC(&parsed, exact.get(), avcC.size())) << int(spsLength);
    }
}

TEST(H264Bitstream, StartCodeSearch) {
    const Bytes three{0, 0, 1, 0x67, 0x42}, four{0, 0, 0, 1, 0x67, 0x42};
    size_t codeLength = 9;
    EXPECT_EQ(TWH264FindNextAnnexBStart2(three.data(), three.size(), 0, &codeLength), 0u);
    EXPECT_EQ(codeLength, 3u);
    EXPECT_EQ(TWH264FindNextAnnexBStart2(four.data(), four.size(), 0, &codeLength), 0u);
    EXPECT_EQ(codeLength, 4u);
    EXPECT_EQ(TWH264FindNextAnnexBStart(three.data(), three.size(), 0), three.size());
    EXPECT_FALSE(TWH264AnnexBToNALU(const_cast<uint8_t *>(three.data()), 3));
}

TEST(H264Bitstream, LengthPrefixedToAnnexBRefusesBadLengths) {
    struct Case { const char *what; Bytes data; bool ok; };
    const Case cases[] = {
        {"exact", {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}, true},
        {"length past the end", {0, 0, 0, 9, 0x65, 0x88}, false},
        {"one trailing byte", {0, 0, 0, 2, 0x65, 0x88, 0}, false},
        {"three trailing bytes", {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0}, false},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size()]);
        memcpy(exact.get(), c.data.data(), c.data.size());
        EXPECT_EQ(TWH264NALUToAnnexB(exact.get(), c.data.size()), c.ok);
        exact.reset(new uint8_t[c.data.size()]);
        memcpy(exact.get(), c.data.data(), c.data.size());
        uint8_t *p = exact.get();
        EXPECT_EQ(TWH264EncoderNALUToAnnexB(&p, c.data.size(), nullptr, 0, nullptr), c.ok ? 0 : -1);
        EXPECT_EQ(p, exact.get());
    }
}

TEST(H264Bitstream, ParseNALUnitsRejectsMalformedInput) {
    const Bytes good = AnnexB({{0x67, 1, 2}, {0x68, 3}});
    TWH264NALUnit items[4];
    EXPECT_EQ(TWH264ParseNALUnits(good.data(), good.size(), items, 4), 2u);
    EXPECT_EQ(items[0].type, 7u);
    EXPECT_EQ(items[1].length, 2u);
    EXPECT_EQ(TWH264ParseNALUnits(good.data(), good.size(), items, 1), 0u);  // items run out
    const Bytes forbidden = AnnexB({{0xE7, 1, 2}});
    EXPECT_EQ(TWH264ParseNALUnits(forbidden.data(), forbidden.size(), items, 4), 0u);
    const Bytes badLength{0, 0, 0, 9, 0x65};
    EXPECT_EQ(TWH264ParseNALUnits(badLength.data(), badLength.size(), items, 4), 0u);
}

TEST(H264Bitstream, SPSReaderRemovesEmulationPreventionFirst) {
    // Large values are long runs of zero bits, hence 00 00 03 in the unit.
    SPSSpec spec;
    spec.widthMbs = 1u << 21;
    spec.heightMbs = 1u << 20;
    spec.crop = true;
    spec.cropRight = (1u << 20) - 1;
    spec.cropTop = (1u << 20) - 1;
    spec.cropBottom = 1;
    const Bytes nal = MakeSPS(spec);
    bool escaped = false;
    for (size_t i = 2; i < nal.size(); i++) {
        escaped |= nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3;
    }
    ASSERT_TRUE(escaped) << "the hand-made SPS should need emulation prevention";
    TWH264SPS sps;
    ASSERT_TRUE(TWH264ParseRawSPS(&sps, nal.data(), nal.size()));
    EXPECT_EQ(sps.pic_width_in_mbs_minus1, (1 << 21) - 1);
    EXPECT_EQ(sps.frame_crop_right_offset, (1 << 20) - 1);
    EXPECT_EQ(sps.frame_crop_top_offset, (1 << 20) - 1);
    EXPECT_EQ(sps.frame_crop_bottom_offset, 1);
    EXPECT_TRUE(sps.direct_8x8_inference_flag);
    int32_t width = 0, height = 0;
    TWH264SPSGetDimensionAndFrame(&sps, &width, &height, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(width, 16 * (1 << 21) - 2 * ((1 << 20) - 1));
    EXPECT_EQ(height, 16 * (1 << 20) - 2 * (1 << 20));
}

TEST(H264Bitstream, SPSReaderLimits) {
    TWH264SPS sps;
    SPSSpec cycle;
    cycle.pocType = 1;
    cycle.cycle = 255;
    Bytes nal = MakeSPS(cycle);
    ASSERT_TRUE(TWH264ParseRawSPS(&sps, nal.data(), nal.size()));
    EXPECT_EQ(sps.num_ref_frames_in_pic_order_cnt_cycle, 255);
    EXPECT_EQ(sps.offset_for_non_ref_pic, -1);
    EXPECT_EQ(sps.offset_for_top_to_bottom_field, 2);
    cycle.cycle = 256;
    nal = MakeSPS(cycle);
    EXPECT_FALSE(TWH264ParseRawSPS(&sps, nal.data(), nal.size()));

    SPSSpec depth;
    depth.profile = 100;
    depth.bitDepthLuma = 6;
    nal = MakeSPS(depth);
    EXPECT_TRUE(TWH264ParseRawSPS(&sps, nal.data(), nal.size()));
    depth.bitDepthLuma = 7;
    nal = MakeSPS(depth);
    EXPECT_FALSE(TWH264ParseRawSPS(&sps, nal.data(), nal.size()));

    // Every truncation of a valid SPS is refused or read without over-reading.
    SPSSpec plain;
    plain.crop = true;
    plain.cropRight = 3;
    nal = MakeSPS(plain);
    for (size_t n = 0; n < nal.size(); n++) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n + 1]);
        memcpy(exact.get(), nal.data(), n);
        TWH264ParseRawSPS(&sps, exact.get(), n);
    }
    EXPECT_TRUE(TWH264ParseRawSPS(&sps, nal.data(), nal.size()));

    // avcC with an SPS length that does not fit.
    const Bytes avcC{1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 50, 0x67, 0x42};
    EXPECT_FALSE(TWH264SPSParseFromAvcC(&sps, avcC.data(), avcC.size()));
    EXPECT_FALSE(TWH264SPSParseFromAvcC(&sps, avcC.data(), 8));
}

TEST(H264Bitstream, ExpGolombReaders) {
    // 1 | 010 | 011 | 00100 | 00111 -> 0, 1, 2, 3, 6
    const Bytes data{0xA6, 0x43, 0x80};
    TWH264Reader r;
    TWH264ReaderInit(&r, data.data(), data.size());
    const uint32_t expected[] = {0, 1, 2, 3, 6};
    for (uint32_t e : expected) {
        uint32_t v = 99;
        ASSERT_TRUE(TWH264ReaderGetNextGolumbUnsignedInt(&r, &v));
        EXPECT_EQ(v, e);
    }
    uint32_t v = 0;
    EXPECT_FALSE(TWH264ReaderGetNextGolumbUnsignedInt(&r, &v));  // only zero bits left

    const Bytes zeros(5, 0);
    TWH264ReaderInit(&r, zeros.data(), zeros.size());
    EXPECT_FALSE(TWH264ReaderGetNextGolumbUnsignedInt(&r, &v));  // more than 31 leading zeros

    uint64_t byte = 0;
    uint32_t bit = 0;
    EXPECT_EQ(TWH264ReadGolumbFromData(data.data(), data.size(), &byte, &bit), 0);
    EXPECT_EQ(TWH264ReadSignedGolumbFromData(data.data(), data.size(), &byte, &bit), 1);   // code 1 -> +1
    EXPECT_EQ(TWH264ReadSignedGolumbFromData(data.data(), data.size(), &byte, &bit), -1);  // code 2 -> -1
    byte = data.size();
    EXPECT_EQ(TWH264ReadGolumbFromData(data.data(), data.size(), &byte, &bit), -1);
}

TEST(H264Bitstream, FrameTypes) {
    const Bytes sps{0x67, 0x42, 0, 0x1E}, pps{0x68, 0xCE};
    const Bytes idr{0x65, 0x88};  // first_mb 0, slice_type 7 (0001000)
    const Bytes p{0x41, 0x9A};    // first_mb 0, slice_type 5 (00110)
    EXPECT_TRUE(TWH264FrameIsKeyframe(AnnexB({sps, pps, idr}).data(), AnnexB({sps, pps, idr}).size()));
    const Bytes pFrame = LengthPrefixed({p});
    EXPECT_FALSE(TWH264FrameIsKeyframe(pFrame.data(), pFrame.size()));
    EXPECT_EQ(TWH264GetFrameType(pFrame.data(), pFrame.size()), TWH264FrameTypeP);
    const Bytes idrFrame = LengthPrefixed({sps, pps, idr});
    EXPECT_EQ(TWH264GetFrameTypeNALU(idrFrame.data(), idrFrame.size()), TWH264FrameTypeIDR);
    EXPECT_TRUE(TWH264EncoderPacketIsKeyframe(idrFrame.data(), (uint32_t)idrFrame.size()));
    const Bytes paramsOnly = LengthPrefixed({sps, pps});
    EXPECT_FALSE(TWH264EncoderPacketIsKeyframe(paramsOnly.data(), (uint32_t)paramsOnly.size()));
    const Bytes corrupt = LengthPrefixed({{0x41, 0x8B}});  // slice_type 10
    EXPECT_EQ(TWH264GetFrameTypeNALU(corrupt.data(), corrupt.size()), TWH264FrameTypeUnknown);
    EXPECT_STREQ(TWH264FrameTypeToString((TWH264FrameType)7), "TWH264FrameTypeUnknown");
    EXPECT_STREQ(TWH264FrameTypeToString(TWH264FrameTypeIDR), "TWH264FrameTypeIDR");
}

}  // namespace
