#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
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

} // namespace

TEST(TextUtilities, DigestsMatchCoreutilsInRandomChunks)
{
    const struct {
        uint32_t type;
        const char *tool;
        uint32_t size;
    } kinds[] = {{kTWHasherTypeMD5, "md5sum", 16},
                 {kTWHasherTypeSHA1, "sha1sum", 20},
                 {kTWHasherTypeSHA256, "sha256sum", 32},
                 {kTWHasherTypeSHA384, "sha384sum", 48},
                 {kTWHasherTypeSHA512, "sha512sum", 64}};
    std::mt19937 random(99);
    for (size_t length : {0ul, 1ul, 55ul, 56ul, 63ul, 64ul, 65ul, 1ul << 20}) {
        std::string input(length, '\0');
        for (auto &c : input)
            c = char(random());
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
            EXPECT_EQ(TWHasherFinalize(h), nullptr); // once only
            TWObjectRelease(digest);
            TWHasherDestroy(h);
        }
    }
    EXPECT_EQ(TWHasherCreate(9), nullptr);
    TWHasherDestroy(TWHasherCreate(kTWHasherTypeSHA1)); // unfinished: discarded

    TWHasher *h = TWHasherCreate(kTWHasherTypeSHA256);
    TWString *s = TWStringWithCString("abc", 0);
    TWData *d = TWDataWithBytes("abc", 3);
    TWHasherUpdateString(h, s);
    TWHasherUpdateData(h, d);
    TWData *digest = TWHasherFinalize(h);
    EXPECT_EQ(hexOf(digest), coreutilsDigest("sha256sum", "abcabc"));
    for (TWObject *o : {s, d, digest})
        TWObjectRelease(o);
    TWHasherDestroy(h);

    char out[33];
    EXPECT_STREQ(md5("abc", out, 0), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(md5("abcdef", out, 3), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(TextUtilities, PinLinkCodes)
{
    const struct {
        const char *address, *code;
    } pairs[] = {{"192.168.1.10", "4D0CD2Q"},
                 {"0.0.0.0", "0"},
                 {"255.255.255.255", "5QMCPQF"},
                 {"10.0.0.1", "6R3NFB"}};
    for (auto &p : pairs) {
        EXPECT_EQ(take(MVEPBase30EncodeIP(p.address)), p.code);
        EXPECT_EQ(take(MVEPBase30DecodeIP(p.code)), p.address);
        EXPECT_EQ(take(MVEPBase30DecodeIPv4(p.code)), p.address);
    }
    EXPECT_EQ(take(MVEPBase30DecodeIP("4d0cd2q")), "192.168.1.10");
    for (const char *bad :
         {"", "5QMCPQG", "ZZZZZZZZ", "4D0CD2Q!", "4D0-CD", "10000000000000000000000000000000000"})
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

namespace {

// What a coreutils tool prints for the bytes (whole output).
std::string coreutilsOutput(const std::string &command, const std::string &bytes)
{
    char path[] = "/tmp/mv-b64-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    FILE *p = popen((command + " " + path).c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    pclose(p);
    unlink(path);
    return out;
}

std::string encode2(const std::string &bytes, unsigned flags, int lineLen, B64_RC *rc)
{
    size_t needed = b64_encode2(bytes.data(), bytes.size(), nullptr, 0, flags, lineLen, rc);
    std::string out(needed, '\0');
    size_t written = b64_encode2(bytes.data(), bytes.size(), out.data(), out.size(), flags, lineLen, rc);
    out.resize(written);
    return out;
}

std::string withoutCR(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

} // namespace

TEST(TextCodecs, Base64AgreesWithCoreutilsAndTheFoundationCoder)
{
    std::mt19937 random(127);
    for (size_t length : {0ul, 1ul, 2ul, 3ul, 47ul, 48ul, 49ul, 57ul, 58ul, 1000ul, 7777ul}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (auto &c : bytes)
            c = char(random());
        B64_RC rc;
        // No line breaks: base64 -w 0 and mvep_base64_encode (which adds a newline).
        std::string flat = encode2(bytes, B64_F_LINE_LEN_INFINITE, 0, &rc);
        EXPECT_EQ(rc, B64_RC_OK);
        EXPECT_EQ(flat, coreutilsOutput("base64 -w 0", bytes));
        EXPECT_EQ(b64_encode(bytes.data(), bytes.size(), nullptr, 0), flat.size());
        size_t mvLength = 0;
        char *mv = mvep_base64_encode(bytes.data(), bytes.size(), &mvLength);
        EXPECT_EQ(withoutCR(std::string(mv)), flat + "\n");
        free(mv);
        // Lines of 64, 76 and a given 8: CR LF between lines, none after the last.
        for (auto [flags, lineLen, wrap] :
             {std::tuple{B64_F_LINE_LEN_64, 0, 64}, std::tuple{B64_F_LINE_LEN_76, 0, 76},
              std::tuple{B64_F_LINE_LEN_USE_PARAM, 8, 8}}) {
            std::string lines = encode2(bytes, flags, lineLen, &rc);
            std::string expected = coreutilsOutput("base64 -w " + std::to_string(wrap), bytes);
            if (!expected.empty()) expected.pop_back(); // coreutils ends with a newline
            EXPECT_EQ(withoutCR(lines), expected) << wrap;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\r'),
                      std::count(lines.begin(), lines.end(), '\n'));
        }
        // Decoding: back to the bytes, also across the line breaks; the
        // foundation decoder agrees.
        std::string lines = encode2(bytes, B64_F_LINE_LEN_76, 0, &rc);
        std::string back(b64_decode(lines.data(), lines.size(), nullptr, 0), '\0');
        EXPECT_GE(back.size(), bytes.size());
        const char *bad = nullptr;
        back.resize(b64_decode2(lines.data(), lines.size(), back.data(), back.size(), B64_F_STOP_ON_BAD_CHAR,
                                &bad, &rc));
        EXPECT_EQ(rc, B64_RC_OK);
        EXPECT_EQ(back, bytes);
        size_t mvDecoded = 0;
        uint8_t *decoded = mvep_base64_decode(flat.data(), flat.size(), &mvDecoded);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded), mvDecoded), bytes);
        free(decoded);
    }
}

TEST(TextCodecs, Base64Errors)
{
    EXPECT_STREQ(b64_getErrorString(B64_RC_OK), "Operation was successful");
    EXPECT_STREQ(b64_getErrorString(B64_RC_INSUFFICIENT_BUFFER),
                 "The given translation buffer was not of sufficient size");
    EXPECT_STREQ(b64_getErrorString(B64_RC_TRUNCATED_INPUT),
                 "The input did not represent a fully formed stream of octet couplings");
    EXPECT_STREQ(b64_getErrorString(B64_RC_DATA_ERROR), "Invalid data");
    EXPECT_EQ(b64_getErrorStringLength(B64_RC_DATA_ERROR), 12u);

    struct Case {
        const char *text;
        unsigned flags;
        B64_RC rc;
        const char *decoded; // or the bad character's offset, as text
        int badAt;
    };
    const Case cases[] = {
        {"aGVsbG8=", 0, B64_RC_OK, "hello", -1},
        {"aGVs bG8=", 0, B64_RC_OK, "hello", -1}, // lenient: skipped
        {"aGVs*bG8=", 0, B64_RC_OK, "hello", -1},
        {"aGVs\r\nbG8=", B64_F_STOP_ON_BAD_CHAR, B64_RC_OK, "hello", -1}, // CR LF always allowed
        {"aGVs bG8=", B64_F_STOP_ON_UNEXPECTED_WS, B64_RC_DATA_ERROR, nullptr, 4},
        {"aGVs\tbG8=", B64_F_STOP_ON_UNEXPECTED_WS, B64_RC_DATA_ERROR, nullptr, 4},
        {"aGVs bG8=", B64_F_STOP_ON_UNKNOWN_CHAR, B64_RC_OK, "hello", -1},
        {"aGVs*bG8=", B64_F_STOP_ON_UNKNOWN_CHAR, B64_RC_DATA_ERROR, nullptr, 4},
        {"aGVs\x01"
         "bG8=",
         B64_F_STOP_ON_UNKNOWN_CHAR, B64_RC_DATA_ERROR, nullptr, 4},
        {"aGVsbG8", 0, B64_RC_TRUNCATED_INPUT, nullptr, -1},
        {"aGVsbG8=aGVs", 0, B64_RC_DATA_ERROR, nullptr, 8}, // data after the padding
        {"a===", 0, B64_RC_DATA_ERROR, nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[32] = {};
        const char *bad = nullptr;
        B64_RC rc = B64_RC_OK;
        size_t n = b64_decode2(c.text, std::strlen(c.text), out, sizeof(out), c.flags, &bad, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.decoded) {
            EXPECT_EQ(std::string(out, n), c.decoded);
        } else {
            EXPECT_EQ(n, 0u);
        }
        if (c.badAt >= 0) {
            EXPECT_EQ(bad, c.text + c.badAt);
        }
    }
    // Too small a destination, and a line length that is not a multiple of 4.
    B64_RC rc;
    char small[4];
    EXPECT_EQ(b64_decode2("aGVsbG8=", 8, small, sizeof(small), 0, nullptr, &rc), 0u);
    EXPECT_EQ(rc, B64_RC_INSUFFICIENT_BUFFER);
    EXPECT_EQ(b64_encode2("hello", 5, small, sizeof(small), B64_F_LINE_LEN_INFINITE, 0, &rc), 0u);
    EXPECT_EQ(rc, B64_RC_INSUFFICIENT_BUFFER);
    EXPECT_EQ(b64_encode2("hello", 5, nullptr, 0, B64_F_LINE_LEN_USE_PARAM, 6, &rc), 0u);
    EXPECT_EQ(rc, B64_RC_DATA_ERROR);
    // The sizes without a destination.
    EXPECT_EQ(b64_encode2(small, 4, nullptr, 0, B64_F_LINE_LEN_USE_PARAM, 4, &rc), 8u + 2u);
    EXPECT_EQ(b64_decode("aGVsbG8", 7, nullptr, 0), 6u);
}

TEST(TextCodecs, MD5AgreesWithCoreutilsAndTheHasher)
{
    std::mt19937 random(5);
    for (size_t length : {0ul, 1ul, 3ul, 55ul, 56ul, 63ul, 64ul, 65ul, 119ul, 120ul, 128ul, 100000ul}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (auto &c : bytes)
            c = char(random());
        TWMD5_CTX ctx;
        TWMD5_Init(&ctx);
        for (size_t at = 0; at < length;) {
            size_t chunk = std::min<size_t>(length - at, random() % 150);
            TWMD5_Update(&ctx, bytes.data() + at, chunk);
            at += chunk;
        }
        uint8_t digest[16];
        TWMD5_Final(digest, &ctx);
        TWData *d = TWDataWithBytes(digest, 16);
        std::string ours = hexOf(d);
        TWObjectRelease(d);
        EXPECT_EQ(ours, coreutilsDigest("md5sum", bytes));
        TWHasher *h = TWHasherCreate(kTWHasherTypeMD5);
        TWHasherUpdateBytes(h, bytes.data(), bytes.size());
        TWData *theirs = TWHasherFinalize(h);
        EXPECT_EQ(ours, hexOf(theirs));
        TWObjectRelease(theirs);
        TWHasherDestroy(h);
    }
    // RFC 1321's test suite.
    const std::pair<const char *, const char *> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[text, hex] : suite) {
        TWMD5_CTX ctx;
        TWMD5_Init(&ctx);
        TWMD5_Update(&ctx, text, std::strlen(text));
        uint8_t digest[16];
        TWMD5_Final(digest, &ctx);
        TWData *d = TWDataWithBytes(digest, 16);
        EXPECT_EQ(hexOf(d), hex);
        TWObjectRelease(d);
    }
}
