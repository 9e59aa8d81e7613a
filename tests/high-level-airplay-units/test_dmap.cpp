#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "high-level-airplay-units/MVDMAPWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SongInfo {
    char *artist = nullptr, *album = nullptr, *title = nullptr;
    char *answered = nullptr;
    SongInfo(const Bytes &b)
    {
        answered = DMAPReadAirPlaySongInfo(b.data(), b.size(), &artist, &album, &title);
    }
    ~SongInfo()
    {
        std::free(artist);
        std::free(album);
        std::free(title);
    }
    static std::string text(const char *s) { return s ? s : "(none)"; }
};

Bytes chunk(const char *code, const std::string &value)
{
    Bytes b;
    b.reserve(8 + value.size());
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(code[i]));
    uint32_t n = uint32_t(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(n >> shift));
    for (char ch : value) b.push_back(uint8_t(ch));
    return b;
}

Bytes container(const char *code, const std::vector<Bytes> &inner)
{
    std::string body;
    for (const Bytes &b : inner)
        body.append(b.begin(), b.end());
    return chunk(code, body);
}

} // namespace

TEST(DMAP, SongItemLayoutAndReadBack)
{
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof(out));
    size_t length = 0;
    ASSERT_TRUE(DMAPMetadata("T", "A", "B", out, sizeof(out), &length));
    ASSERT_EQ(length, 35u);
    Bytes want = container("mlit", {chunk("asal", "B"), chunk("asar", "A"), chunk("minm", "T")});
    EXPECT_EQ(Bytes(out, out + length), want);
    EXPECT_EQ(out[35], 0xEE); // nothing written past the item

    SongInfo info(Bytes(out, out + length));
    EXPECT_EQ(SongInfo::text(info.artist), "A");
    EXPECT_EQ(SongInfo::text(info.album), "B");
    EXPECT_EQ(SongInfo::text(info.title), "T");
    EXPECT_EQ(info.answered, info.title);
}

TEST(DMAP, MetadataRefusesWhatDoesNotFit)
{
    size_t length = 99;
    uint8_t small[34];
    EXPECT_FALSE(DMAPMetadata("T", "A", "B", small, sizeof(small), &length)); // one byte short
    EXPECT_EQ(length, 0u);
    // The three chunks' headers take 24 bytes of the 4096-byte work area.
    std::vector<uint8_t> big(5000);
    std::string fits(4096 - 24 - 2, 'x');
    EXPECT_TRUE(DMAPMetadata(fits.c_str(), "a", "b", big.data(), big.size(), &length));
    EXPECT_EQ(length, 4096u + 8);
    std::string tooLong(4096 - 24 - 1, 'x');
    EXPECT_FALSE(DMAPMetadata(tooLong.c_str(), "a", "b", big.data(), big.size(), &length));
    EXPECT_TRUE(DMAPMetadata(nullptr, nullptr, nullptr, big.data(), big.size(), &length));
    EXPECT_EQ(length, 32u);
}

TEST(DMAP, ChunkWritersStayInsideTheBuffer)
{
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(WriteCharChunk("mikd", 2, buf, sizeof(buf), 0), 9);
    EXPECT_EQ(WriteShortChunk("mcty", 0x0102, buf, 9, 0), -1); // 10 bytes needed
    EXPECT_EQ(WriteShortChunk("mcty", 0x0102, buf, 10, 0), 10);
    EXPECT_EQ(buf[8], 1);
    EXPECT_EQ(buf[9], 2);
    EXPECT_EQ(WriteLongChunk("miid", 0x1122334455667788ull, buf, sizeof(buf), 0), 12);
    EXPECT_EQ(ReadInt(buf, 4), 4u);
    EXPECT_EQ(ReadInt(buf, 8), 0x55667788u);
    std::memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(WriteStringChunk("minm", "abcdefgh", buf, sizeof(buf), 0), 16);
    EXPECT_EQ(WriteStringChunk("minm", "abcdefghi", buf, sizeof(buf), 0), -1);
    EXPECT_EQ(WriteStringChunk("minm", "a", buf, sizeof(buf), 17), -1); // position past the end
    EXPECT_EQ(WriteStringChunk("min", "a", buf, sizeof(buf), 0), -1);   // codes are 4 letters
    uint8_t wide[8];
    WriteLong(wide, 0, 0x8000000000000001ull);
    EXPECT_EQ(ReadInt(wide, 0), 0x80000000u);
    EXPECT_EQ(ReadShort(wide, 6), 1);
}

TEST(DMAP, CodeTable)
{
    struct Case {
        const char *code;
        int type;
    } cases[] = {{"mlit", 12}, {"minm", 9},  {"asal", 9}, {"asar", 9},   {"miid", 5},  {"asaa", 9},
                 {"f?ch", 1},  {"zzzz", -1}, {"mli", -1}, {"mlitx", -1}, {nullptr, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(GetCodeDataType(c.code), c.type) << (c.code ? c.code : "null");
    ASSERT_NE(ChunkTypeFromType(12), nullptr);
    EXPECT_STREQ(ChunkTypeFromType(12)->name, "container");
    EXPECT_EQ(ChunkTypeFromType(-1), nullptr);
    EXPECT_EQ(ChunkTypeFromType(2), nullptr);
    EXPECT_EQ(ChunkTypeFromType(13), nullptr);
}

TEST(DMAP, ReaderChecksEveryLength)
{
    std::string longTitle(200, 't'); // a length byte of 0x80 and above is unsigned
    struct Case {
        const char *name;
        Bytes data;
        std::string artist, album, title;
    } cases[] = {
        {"unsigned length", container("mlit", {chunk("minm", longTitle)}), "(none)", "(none)", longTitle},
        {"not a container", chunk("minm", "0123456789abc"), "(none)", "(none)", "(none)"},
        {"unknown first code", container("zzzz", {chunk("minm", "T")}), "(none)", "(none)", "(none)"},
        {"shorter than 13", container("mlit", {Bytes{'m', 'i', 'n', 'm'}}), "(none)", "(none)", "(none)"},
        {"unknown codes skipped",
         container("mlit", {Bytes{'q', 'q', 'q', 'q'}, chunk("asar", "A"), chunk("miid", "1234")}), "A",
         "(none)", "(none)"},
        {"empty string absent", container("mlit", {chunk("minm", ""), chunk("asal", "B")}), "(none)", "B",
         "(none)"},
        {"repeated chunk keeps the last", container("mlit", {chunk("minm", "one"), chunk("minm", "two")}),
         "(none)", "(none)", "two"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SongInfo info(c.data);
        EXPECT_EQ(SongInfo::text(info.artist), c.artist);
        EXPECT_EQ(SongInfo::text(info.album), c.album);
        EXPECT_EQ(SongInfo::text(info.title), c.title);
    }

    // A chunk that runs past the data ends the walk; the chunks before it count.
    Bytes cut = container("mlit", {chunk("asar", "A"), chunk("minm", "Title")});
    cut.resize(cut.size() - 2);
    SongInfo truncated(cut);
    EXPECT_EQ(SongInfo::text(truncated.artist), "A");
    EXPECT_EQ(truncated.title, nullptr);

    // The walk stays inside the container: what follows it is not read.
    Bytes outer = container("mlit", {chunk("asar", "A")});
    Bytes after = chunk("minm", "outside");
    outer.insert(outer.end(), after.begin(), after.end());
    SongInfo bounded(outer);
    EXPECT_EQ(bounded.title, nullptr);
}
