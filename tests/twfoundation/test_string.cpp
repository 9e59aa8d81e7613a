#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <unistd.h>

#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/twfoundation.h"

namespace {

std::string take(TWString *s)
{
    if (!s) return "<NULL>";
    std::string r(TWStringCString(s), TWStringGetLength(s));
    TWObjectRelease(s);
    return r;
}

TWString *str(const char *t) { return TWStringWithCString(t, 0); }

}  // namespace

TEST(Strings, ConstructionAndGrowthSteps)
{
    EXPECT_EQ(take(TWStringWithCString("abc", 0)), "abc");
    EXPECT_EQ(take(TWStringWithCString("abc", 2)), "ab");
    EXPECT_EQ(TWStringWithCString(nullptr, 0), nullptr);
    EXPECT_EQ(take(TWStringWithCStringSafely(nullptr, 0)), "");

    TWString *s = TWStringWithCString("abc", 0);
    EXPECT_EQ(s->u.buffer.capacity, 3u);
    TWStringAppendCString(s, "d", 0);  // need = 3 + 1 + 1 - 3 = 2 -> one step
    EXPECT_EQ(s->u.buffer.capacity, 3u + 1024u);
    std::string big(1100, 'x');
    TWStringAppendCString(s, big.c_str(), 0);  // need = 4 + 1100 + 1 - 1027 = 78 -> one more step
    EXPECT_EQ(s->u.buffer.capacity, 3u + 2048u);
    TWStringAppendCString(s, "yz", 100);  // a count past the text appends the whole text
    EXPECT_EQ(TWStringGetLength(s), 1106u);
    EXPECT_EQ(std::string(TWStringCString(s) + 1104), "yz");
    TWObjectRelease(s);

    TWString *c = TWStringCreate(10);
    EXPECT_EQ(c->u.buffer.capacity, 11u);
    TWStringAppendBytes(c, "a\0b", 3);
    EXPECT_EQ(TWStringGetLength(c), 3u);
    TWObjectRelease(c);
}

TEST(Strings, FormatsAreCut)
{
    std::string expansion(5000, 'q');
    TWString *s = TWStringWithFormat("%s", expansion.c_str());
    EXPECT_EQ(TWStringGetLength(s), 4095u);
    std::string huge(40000, 'w');
    TWString *a = TWStringCreate(0);
    TWStringAppendFormat(a, "%s", huge.c_str());
    EXPECT_EQ(TWStringGetLength(a), 32767u);
    TWObjectRelease(s);
    TWObjectRelease(a);
    EXPECT_EQ(take(TWStringWithRange(3, -1)), "{3, -1}");

    char buffer[8];
    EXPECT_EQ(CStringWithFormat(buffer, sizeof(buffer), "%s", "0123456789"), 7);
    EXPECT_STREQ(buffer, "0123456");
}

TEST(Strings, RangesAreChecked)
{
    TWString *s = str("hello world");
    EXPECT_EQ(take(TWStringSubstringWithRange(s, TWRangeMake(6, 5))), "world");
    EXPECT_EQ(take(TWStringSubstringWithRange(s, TWRangeMake(11, 0))), "");
    EXPECT_EQ(TWStringSubstringWithRange(s, TWRangeMake(6, 6)), nullptr);
    EXPECT_EQ(TWStringSubstringWithRange(s, TWRangeMake(12, 0)), nullptr);
    EXPECT_EQ(TWStringSubstringWithRange(s, TWRangeMake(UINT64_MAX, 2)), nullptr);

    TWStringReplace(s, TWRangeMake(6, 6), "x");  // outside: no change
    TWStringReplace(s, TWRangeMake(kTWNotFound, 0), "x");
    TWStringReplace(s, TWRangeMake(UINT64_MAX, 2), "x");
    EXPECT_STREQ(TWStringCString(s), "hello world");
    TWStringReplace(s, TWRangeMake(0, 5), "goodbye, cruel");
    EXPECT_STREQ(TWStringCString(s), "goodbye, cruel world");
    TWStringReplace(s, TWRangeMake(7, 7), "");
    EXPECT_STREQ(TWStringCString(s), "goodbye world");
    TWStringInsertCString(s, ">> ", 0, 0);
    TWStringInsertCString(s, "!", 0, TWStringGetLength(s));
    TWStringInsertCString(s, "?", 0, 999);  // past the end: ignored
    EXPECT_STREQ(TWStringCString(s), ">> goodbye world!");
    TWStringUppercaseString(s);
    EXPECT_STREQ(TWStringCString(s), ">> GOODBYE WORLD!");
    TWObjectRelease(s);

    struct {
        const char *text, *needle;
        uint64_t location, length;
    } searches[] = {
        {"abcabc", "ca", 2, 2}, {"", "a", kTWNotFound, 0}, {"abc", "", 0, 0}, {"abc", "d", kTWNotFound, 0},
    };
    for (auto &c : searches) {
        TWRange r = CStringRangeOfString(c.text, c.needle);
        EXPECT_EQ(r.location, c.location) << c.text << " / " << c.needle;
        EXPECT_EQ(r.length, c.length);
    }
    EXPECT_EQ(CStringRangeOfStringInsensitive("Content-LENGTH: 5", "length").location, 8u);
}

TEST(Strings, ReplacingOccurrences)
{
    struct {
        const char *text, *target, *replacement, *result;
    } cases[] = {
        {"aa", "aa", "", ""}, {"xaay", "aa", "", "xy"}, {"aaa", "aa", "b", "ba"},
        {"abc", "z", "y", "abc"}, {"a.b.c", ".", "::", "a::b::c"}, {"abc", "", "x", "abc"},
    };
    for (auto &c : cases)
        EXPECT_EQ(take(TWStringByReplacingOccurrancesOfString(c.text, c.target, c.replacement)), c.result) << c.text;
}

TEST(Strings, PathHelpers)
{
    struct {
        const char *path, *last, *extension;
    } cases[] = {
        {"a/b", "b", ""},
        {"a/b/", "b", ""},
        {"a//", "", ""},
        {"abc/", "abc", ""},
        {"/", "/", ""},
        {"C:\\dir\\file.txt", "file.txt", "txt"},
        {"movie.mp4", "movie.mp4", "mp4"},
        {"a.tar.gz", "a.tar.gz", "gz"},
        {"archive", "archive", ""},
        {"dir.v2/movie", "movie", ""},
        {"/media/film.MKV", "film.MKV", "MKV"},
        {"", "", ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(take(TWStringLastPathComponent(c.path)), c.last) << c.path;
        EXPECT_EQ(take(TWStringPathExtension(c.path)), c.extension) << c.path;
    }
    EXPECT_EQ(TWStringLastPathComponent(nullptr), TWStringEmpty());
    EXPECT_EQ(take(TWStringByReplacingLastPathComponent("C:\\a\\b.txt", "c.txt")), "C:\\a\\c.txt");
    EXPECT_EQ(take(TWStringByReplacingLastPathComponent("/a/b.txt", "c.txt")), "/a/c.txt");
    EXPECT_EQ(TWStringByReplacingLastPathComponent("plain", "c"), nullptr);
}

TEST(Strings, WhiteSpace)
{
    TWString *s = str(" \tcaf\xc3\xa9 au\r\nlait \n");
    EXPECT_EQ(take(TWStringByStrippingWhiteSpaceAndNewlineCharacters(s)), "caf\xc3\xa9" "aulait");
    EXPECT_EQ(take(TWStringByTrimmingWhiteSpaceAndNewlineCharacters(s)), "caf\xc3\xa9 au\r\nlait");
    TWObjectRelease(s);
    EXPECT_EQ(TWStringByStrippingWhiteSpaceAndNewlineCharacters(nullptr), nullptr);
}

TEST(Strings, JSONEscapeAndUnescape)
{
    struct {
        const char *text, *escaped;
    } escapes[] = {
        {"\t", "\\u0009"}, {"a\"b", "a\\\"b"}, {"back\\slash", "back\\\\slash"}, {"/\xc3\xa9", "/\xc3\xa9"},
        {"\x1f", "\\u001F"},
    };
    for (auto &c : escapes) {
        TWString *s = str(c.text);
        EXPECT_EQ(take(TWStringByEscapingJSON(s)), c.escaped);
        TWObjectRelease(s);
    }
    struct {
        const char *escaped, *text;
    } unescapes[] = {
        {"\\u00e9", "\xc3\xa9"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"\\uD83D\\uDE00!", "\xf0\x9f\x98\x80!"},
        {"\\b\\f\\n\\r\\t\\/\\\\\\\"", "\b\f\n\r\t/\\\""},
        {"a\\u0000b", "ab"},
        {"\\u12", "12"},      // too short: the escape is dropped
        {"x\\", "x"},         // a trailing backslash
        {"\\uzzzz", "zzzz"},  // not hex
        {"\\ud83dx", "\xef\xbf\xbdx"},  // a high surrogate alone
        {"\\ude00", "\xef\xbf\xbd"},    // a low surrogate alone
        {"\\u20ac", "\xe2\x82\xac"},
    };
    for (auto &c : unescapes) {
        TWString *s = str(c.escaped);
        EXPECT_EQ(take(TWStringByUnescapingJSON(s)), c.text) << c.escaped;
        TWObjectRelease(s);
    }
    EXPECT_EQ(take(TWStringByEscapingJSON(nullptr)), "");
    EXPECT_EQ(take(TWStringByUnescapingJSON(nullptr)), "");
}

TEST(Strings, UTF16Conversions)
{
    const uint16_t smile[] = {0xD83D, 0xDE00, 0x0041, 0x00E9};
    EXPECT_EQ(take(TWStringWithUTF16String(smile, 4, 1)), "\xf0\x9f\x98\x80" "A\xc3\xa9");
    const uint16_t bigEndian[] = {0x4100, 0xAC20};  // "A€" stored big-endian, read on a little-endian host
    EXPECT_EQ(take(TWStringWithUTF16String(bigEndian, 2, 2)), "A\xe2\x82\xac");
    const uint16_t lone[] = {0xD800};
    EXPECT_EQ(TWStringWithUTF16String(lone, 1, 1), nullptr);
    const uint16_t broken[] = {0xD800, 0x0041};
    EXPECT_EQ(TWStringWithUTF16String(broken, 2, 1), nullptr);
    EXPECT_EQ(TWStringWithUTF16String(smile, 4, 0), nullptr);
    const uint16_t withNul[] = {0x0041, 0x0000, 0x0042};
    EXPECT_EQ(take(TWStringWithUTF16String(withNul, 3, 1)), "A");

    uint16_t out[8];
    TWString *s = str("A\xc3\xa9\xf0\x9f\x98\x80");
    ASSERT_EQ(TWStringAsUTF16String(s, out, sizeof(out), 1), 4);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], 0xD83D);
    EXPECT_EQ(out[3], 0xDE00);
    ASSERT_EQ(TWStringAsUTF16String(s, out, sizeof(out), 2), 4);
    EXPECT_EQ(out[0], 0x4100);
    EXPECT_EQ(TWStringAsUTF16String(s, out, 6, 1), -1);  // three units do not hold four
    TWObjectRelease(s);
    struct {
        const char *utf8;
        int32_t result;
    } errors[] = {{"\xe2\x82", -2}, {"\xf4\x90\x80\x80", -3}, {"\xed\xa0\x80", -4}};
    for (auto &e : errors) {
        TWString *bad = str(e.utf8);
        EXPECT_EQ(TWStringAsUTF16String(bad, out, sizeof(out), 1), e.result);
        TWObjectRelease(bad);
    }
}

TEST(Strings, EscapeSpecialCharacters)
{
    TWString *s = TWStringWithCString("a\tb\n\"/\\\0", 8);
    TWStringEscapeSpecialCharacters(s);
    EXPECT_EQ(take(s), "a\\tb\\n\\\"\\/\\\\\\0");
}

TEST(Strings, CStringHelpersRespectTheBufferSize)
{
    char small[4], big[64];
    EXPECT_EQ(CStringLowercaseString("ABCdef", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(CStringLowercaseString("ABCdef", big, sizeof(big)), 6);
    EXPECT_STREQ(big, "abcdef");
    strcpy(big, "MiXeD");
    EXPECT_EQ(CStringUppercaseString(big, big, sizeof(big)), 5);  // in place
    EXPECT_STREQ(big, "MIXED");
    EXPECT_EQ(CStringByPercentEscapingString("a b/c?d=e&f", big, sizeof(big)), 19);
    EXPECT_STREQ(big, "a b%2Fc%3Fd%3De%26f");
    EXPECT_EQ(CStringByPercentEscapingString("////", big, 12), -1);
    EXPECT_EQ(CStringByReplacingCharsInStringWithString("a-b_c", "-_", "..", big, sizeof(big)), 2);
    EXPECT_STREQ(big, "a..b..c");
    EXPECT_EQ(CStringReplacingCharWithString("a b c", ' ', "%20", big, sizeof(big)), 9);
    EXPECT_STREQ(big, "a%20b%20c");
    EXPECT_EQ(CStringStripMultiByteChars("caf\xc3\xa9!", big, sizeof(big)), 4);
    EXPECT_STREQ(big, "caf!");
    EXPECT_EQ(CStringStripMultiByteChars("x", nullptr, 0), -1);

    EXPECT_EQ(CStringNumberOfOccurancesOfString("aaaa", "aa"), 3u);
    EXPECT_EQ(CStringNumberOfOccurancesOfCharacters("a,b;c", ",;"), 2u);
    EXPECT_TRUE(CStringEqualToCString("a", "a"));
    EXPECT_FALSE(CStringEqualToCString(nullptr, nullptr));
    EXPECT_TRUE(CStringEqualToCStringInsensitive("RTSP", "rtsp"));
    EXPECT_FALSE(CStringEqualToCStringInsensitive("RTSP", "rtsp/"));
    EXPECT_EQ(TWCStringCompare("a", "B"), 0);
    EXPECT_EQ(TWCStringCompare("b", "B"), 1);
    EXPECT_EQ(TWCStringCompare("c", "B"), 2);
    EXPECT_EQ(CStringIntValue(nullptr), 0);
    EXPECT_DOUBLE_EQ(CStringDoubleValue("2.5x"), 2.5);
}

TEST(Strings, Files)
{
    char path[] = "/tmp/mv-string-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TWString *empty = TWStringCreate(0);
    EXPECT_EQ(TWStringWriteToFileAtPath(empty, path), 2);
    TWString *s = TWStringWithCString("line\n", 0);
    EXPECT_EQ(TWStringWriteToFileAtPath(s, path), 0);
    EXPECT_EQ(take(TWStringWithContentsOfFile(path)), "line\n");
    EXPECT_EQ(TWStringWriteToFileAtPath(s, "/nonexistent-dir/x"), 1);
    EXPECT_EQ(TWStringWithContentsOfFile("/nonexistent-dir/x"), nullptr);
    unlink(path);
    TWObjectRelease(s);
    TWObjectRelease(empty);
}
