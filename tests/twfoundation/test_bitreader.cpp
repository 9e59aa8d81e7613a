#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "bitreader_sps.h"
#include "twfoundation/TWBitstreamReader.h"

namespace {

struct Reader {
    TWBitstreamReader *r = TWBitstreamReaderCreate();
    std::vector<uint8_t> bytes;
    explicit Reader(std::vector<uint8_t> b, bool skip = false) : bytes(std::move(b))
    {
        TWBitstreamReaderStart(r, bytes.data(), bytes.size());
        TWBitstreamReaderSetSkipAnnexBEmulationBytes(r, skip);
    }
    ~Reader() { TWBitstreamReaderDestroy(r); }
    operator TWBitstreamReader *() const { return r; }
};

}  // namespace

TEST(BitstreamReader, ExpGolombCodes)
{
    // 1 010 011 00100, then padding: the codes of 0, 1, 2, 3.
    Reader u({0b10100110, 0b01000000});
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(u), 0u);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(u), 1u);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(u), 2u);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(u), 3u);
    Reader s({0b10100110, 0b01000000});
    EXPECT_EQ(TWBitstreamReaderReadSignedExpGolomb(s), 0);
    EXPECT_EQ(TWBitstreamReaderReadSignedExpGolomb(s), 1);
    EXPECT_EQ(TWBitstreamReaderReadSignedExpGolomb(s), -1);
    EXPECT_EQ(TWBitstreamReaderReadSignedExpGolomb(s), 2);
}

TEST(BitstreamReader, ExpGolombAtTheLimitsOf32Bits)
{
    // 31 zeros, a one, 31 ones: 2^31 - 1 + 2^31 - 1, the largest code that fits.
    Reader largest({0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe});
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(largest), 0xfffffffeu);
    Reader largestSigned({0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe});
    EXPECT_EQ(TWBitstreamReaderReadSignedExpGolomb(largestSigned), -INT32_MAX);

    // 32 and more leading zeros cannot be represented: an error value, no
    // out-of-range shift.
    Reader tooLong({0, 0, 0, 0, 0x80, 0, 0, 0, 0});
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(tooLong), kTWBitstreamReaderExpGolombError);
    Reader tooLongSigned({0, 0, 0, 0, 0x80, 0, 0, 0, 0});
    EXPECT_EQ(TWBitstreamReaderReadSignedExpGolomb(tooLongSigned), kTWBitstreamReaderSignedExpGolombError);
    Reader zeros(std::vector<uint8_t>(16, 0));
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(zeros), kTWBitstreamReaderExpGolombError);

    // Codes cut off by the end of the buffer.
    Reader cut({0b00000001});
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(cut), kTWBitstreamReaderExpGolombError);
    Reader empty({});
    EXPECT_EQ(TWBitstreamReaderReadUnsignedExpGolomb(empty), kTWBitstreamReaderExpGolombError);
}

TEST(BitstreamReader, FixedWidthFields)
{
    Reader r({0xb5, 0x12, 0x34, 0x56, 0x78, 0x9a});
    EXPECT_EQ(TWBitstreamReaderBitsRemaining(r), 48u);
    EXPECT_EQ(TWBitstreamReaderReadSignedInt(r, 4), -5); // 1011
    EXPECT_EQ(TWBitstreamReaderReadSignedInt(r, 4), 5);  // 0101
    EXPECT_TRUE(TWBitstreamReaderIsByteAligned(r));
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(r, 0), 0u);
    EXPECT_FALSE(TWBitstreamReaderReadBoolean(r));
    EXPECT_EQ(TWBitstreamReaderGetBitPosition(r), 6);
    EXPECT_FALSE(TWBitstreamReaderIsByteAligned(r));
    EXPECT_EQ(TWBitstreamReaderReadFixed(r, 7), 0x12u);
    EXPECT_EQ(TWBitstreamReaderReadBytes(r, 16), 0x3456u);
    EXPECT_EQ(TWBitstreamReaderGetBytePosition(r), 4u);
    EXPECT_EQ(TWBitstreamReaderBitsRemaining(r), 16u);
    TWBitstreamReaderRewind(r, 12);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(r, 12), 0x456u);
    TWBitstreamReaderRewind(r, 1000); // stops at the start
    EXPECT_EQ(TWBitstreamReaderGetBytePosition(r), 0u);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(r, 32), 0xb5123456u);
    EXPECT_EQ(TWBitstreamReaderReadSignedInt(r, 32), int32_t(0x789a0000)); // past the end reads zeros
    EXPECT_FALSE(TWBitstreamReaderHasMoreData(r));
    EXPECT_EQ(TWBitstreamReaderBitsRemaining(r), 0u);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(r, 8), 0u);
}

TEST(BitstreamReader, EmulationPreventionBytes)
{
    Reader skipping({0x00, 0x00, 0x03, 0x01}, true);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(skipping, 24), 0x000001u);
    EXPECT_FALSE(TWBitstreamReaderHasMoreData(skipping));
    Reader raw({0x00, 0x00, 0x03, 0x01});
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(raw, 24), 0x000003u);
    // Only a 03 after two zeros is skipped, and the zeros count from the
    // buffer, so 00 00 03 03 keeps the second 03.
    Reader twice({0x00, 0x00, 0x03, 0x03, 0x80}, true);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(twice, 24), 0x000003u);
    // A trailing 03 is skipped without reading past the buffer.
    Reader trailing({0x00, 0x00, 0x03}, true);
    EXPECT_EQ(TWBitstreamReaderReadUnsignedInt(trailing, 24), 0u);
    EXPECT_FALSE(TWBitstreamReaderHasMoreData(trailing));
}

TEST(BitstreamReader, PassBytesAndPatterns)
{
    Reader r({0xff, 0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x01, 0x41});
    const uint8_t *bytes = r.bytes.data();
    EXPECT_EQ(TWBitstreamReaderDistanceToPattern(r, 0x000001, 24, 1), 8);
    EXPECT_EQ(TWBitstreamReaderDistanceToPattern(r, 0x000001, 24, 0), 40);
    EXPECT_EQ(TWBitstreamReaderDistanceToPattern(r, 0xabcdef, 24, 1), -1);
    EXPECT_EQ(TWBitstreamReaderDistanceToPattern(r, 1, 1, 2), INT32_MIN);
    EXPECT_EQ(TWBitstreamReaderGetBytePosition(r), 0u); // searching does not move
    TWBitstreamReaderReadUnsignedInt(r, 3);
    EXPECT_EQ(TWBitstreamReaderDistanceToPattern(r, 0x000001, 24, 1), 5);

    EXPECT_EQ(TWBitstreamReaderPassBytes(r, 4), bytes);
    EXPECT_EQ(TWBitstreamReaderGetBytePosition(r), 4u);
    EXPECT_EQ(TWBitstreamReaderGetBitPosition(r), 4); // the bit index stays
    EXPECT_EQ(TWBitstreamReaderPassBytes(r, 6), nullptr); // only 5 bytes left
    EXPECT_EQ(TWBitstreamReaderGetBytePosition(r), 4u);
    EXPECT_EQ(TWBitstreamReaderPassBytes(r, 5), bytes + 4);
    EXPECT_EQ(TWBitstreamReaderPassBytes(r, 0), nullptr);
    EXPECT_EQ(TWBitstreamReaderBitsRemaining(r), 0u);
}

TEST(BitstreamReader, SequenceParameterSetsOfTheFixtures)
{
    struct Case {
        const char *file;
        uint32_t profile, chromaFormat, width, height;
    } cases[] = {
        {"sps-testsrc-94x50-high.h264", 100, 1, 94, 50},
        {"sps-testsrc-80x48-baseline.h264", 66, 1, 80, 48},
        {"sps-testsrc-70x34-high444.h264", 244, 3, 70, 34},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        auto sps = parseSpsFile(std::string(MV_FIXTURES_DIR) + "/h264/" + c.file);
        ASSERT_TRUE(sps.has_value());
        EXPECT_EQ(sps->profile, c.profile);
        EXPECT_EQ(sps->chromaFormat, c.chromaFormat);
        EXPECT_EQ(sps->width, c.width);
        EXPECT_EQ(sps->height, c.height);
    }
}
