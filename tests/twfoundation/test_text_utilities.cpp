#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "twfoundation/twfoundation.h"

namespace {

std::string hexOf(TWData *d)
{
    char *hex = tw_bytes_to_hex_string(TWDataGetBytes(d), TWDataGetLength(d));
    std::string s(hex);
    free(hex);
    return s;
}

// The digest that a coreutils tool prints for the bytes.
std::string coreutilsDigest(const char *tool, const std::string &bytes)
{
    char path[] = "/tmp/mv-digest-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    std::string command = std::string(tool) + " " + path;
    FILE *p = popen(command.c_str(), "r");
    char out[256] = {};
    EXPECT_NE(fgets(out, sizeof(out), p), nullptr);
    pclose(p);
    unlink(path);
    std::string line(out);
    return line.substr(0, line.find(' '));
}

std::string take(char *text)
{
    if (!text) return "<NULL>";
    std::string s(text);
    free(text);
    return s;
}

}  // namespace

TEST(TextUtilities, DigestsMatchCoreutilsInRandomChunks)
{
    const struct {
        uint32_t type;
        const char *tool;
        uint32_t size;
    } kinds[] = {{kTWHasherTypeMD5, "md5sum", 16},       {kTWHasherTypeSHA1, "sha1sum", 20},
                  {kTWHasherTypeSHA256, "sha256sum", 32}, {kTWHasherTypeSHA384, "sha384sum", 48},
                  {kTWHasherTypeSHA512, "sha512sum", 64}};
    std::mt19937 random(99);
    for (size_t length : {0ul, 1ul, 55ul, 56ul, 63ul, 64ul, 65ul, 1ul << 20}) {
        std::string input(length, '\0');
        for (auto &c : input) c = char(random());
        for (const auto &k : kinds) {
            TWHasher *h = TWHasherCreate(k.type);
            ASSERT_NE(h, nullptr);
            for (size_t at = 0; at < length;) {
                size_t chunk = std::min<size_t>(length - at, random() % 200 + (random() % 4 == 0 ? 5000 : 0));
                TWHasherUpdateBytes(h, input.data() + at, chunk);
                at += chunk;
            }
            TWData *digest = TWHasherFinalize(h);
            ASSERT_NE(digest, nullptr);
            EXPECT_EQ(TWDataGetLength(digest), k.size);
            EXPECT_EQ(hexOf(digest), coreutilsDigest(k.tool, input)) << k.tool << " " << length;
            EXPECT_EQ(TWHasherFinalize(h), nullptr);  // once only
            TWObjectRelease(digest);
            TWHasherDestroy(h);
        }
    }
    EXPECT_EQ(TWHasherCreate(9), nullptr);
    TWHasherDestroy(TWHasherCreate(kTWHasherTypeSHA1));  // unfinished: discarded

    TWHasher *h = TWHasherCreate(kTWHasherTypeSHA256);
    TWString *s = TWStringWithCString("abc", 0);
    TWData *d = TWDataWithBytes("abc", 3);
    TWHasherUpdateString(h, s);
    TWHasherUpdateData(h, d);
    TWData *digest = TWHasherFinalize(h);
    EXPECT_EQ(hexOf(digest), coreutilsDigest("sha256sum", "abcabc"));
    for (TWObject *o : {s, d, digest}) TWObjectRelease(o);
    TWHasherDestroy(h);

    char out[33];
    EXPECT_STREQ(md5("abc", out, 0), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(md5("abcdef", out, 3), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(TextUtilities, PinLinkCodes)
{
    const struct {
        const char *address, *code;
    } pairs[] = {{"192.168.1.10", "4D0CD2Q"}, {"0.0.0.0", "0"}, {"255.255.255.255", "5QMCPQF"}, {"10.0.0.1", "6R3NFB"}};
    for (auto &p : pairs) {
        EXPECT_EQ(take(MVEPBase30EncodeIP(p.address)), p.code);
        EXPECT_EQ(take(MVEPBase30DecodeIP(p.code)), p.address);
        EXPECT_EQ(take(MVEPBase30DecodeIPv4(p.code)), p.address);
    }
    EXPECT_EQ(take(MVEPBase30DecodeIP("4d0cd2q")), "192.168.1.10");
    for (const char *bad : {"", "5QMCPQG", "ZZZZZZZZ", "4D0CD2Q!", "4D0-CD", "10000000000000000000000000000000000"})
        EXPECT_EQ(MVEPBase30DecodeIP(bad), nullptr) << bad;
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1.2.3.4 ", "01234.1.1.1"})
        EXPECT_EQ(MVEPBase30EncodeIP(bad), nullptr) << bad;
    EXPECT_EQ(MVEPBase30DecodeIP(nullptr), nullptr);
}

TEST(TextUtilities, UUIDsAndPatternStub)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        char uuid[37];
        ASSERT_TRUE(UUIDGenerateString(uuid));
        std::string s(uuid);
        ASSERT_EQ(s.size(), 36u);
        for (size_t k = 0; k < s.size(); k++) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(s[k], '-');
            else
                EXPECT_TRUE(isxdigit(s[k]) && !isupper(s[k])) << s;
        }
        EXPECT_EQ(s[14], '4');
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 100u);

    TWString *p = TWStringWithCString("^dev.*", 0);
    TWRegex *r = TWRegexCreate(p, 0);
    EXPECT_TRUE(TWRegexIsDummy(r));
    EXPECT_EQ(TWRegexMatch(r, p), nullptr);
    EXPECT_TRUE(TWObjectEquals(TWRegexGetPattern(r), p));
    TWRegexDestroy(r);
    TWObjectRelease(p);
}
