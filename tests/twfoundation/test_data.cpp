#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <random>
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

std::string bytesOf(TWData *d)
{
    if (!d) return "<NULL>";
    std::string r(reinterpret_cast<char *>(TWDataGetBytes(d)), TWDataGetLength(d));
    TWObjectRelease(d);
    return r;
}

// Runs a shell pipeline with `input` on its standard input; returns its output.
std::string run(const std::string &command, const std::string &input)
{
    char path[] = "/tmp/mv-data-in-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    std::string full = command + " < " + path;
    FILE *p = popen(full.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    unlink(path);
    return out;
}

}  // namespace

TEST(Data, GrowthSteps)
{
    TWData *d = TWDataWithCapacity(0);
    TWDataAppendByte(d, 1);
    EXPECT_EQ(TWDataGetCapacity(d), 1024u);
    TWObjectRelease(d);

    d = TWDataWithCapacity(0);
    std::string chunk(1025, 'z');
    TWDataAppendBytes(d, chunk.data(), 1025);
    EXPECT_EQ(TWDataGetCapacity(d), 2048u);
    TWDataPrependBytes(d, "ab", 2);
    EXPECT_EQ(TWDataGetLength(d), 1027u);
    EXPECT_EQ(TWDataGetBytes(d)[0], 'a');
    EXPECT_EQ(TWDataGetBytes(d)[2], 'z');
    // Prepending bytes that lie inside the buffer itself.
    TWDataPrependBytes(d, TWDataGetBytes(d) + 1, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(TWDataGetBytes(d)), 4), "bzab");
    TWDataReset(d);
    EXPECT_EQ(TWDataGetLength(d), 0u);
    EXPECT_EQ(TWDataGetCapacity(d), 2048u);
    TWObjectRelease(d);

    d = TWDataWithBytes("abc", 3);
    EXPECT_EQ(TWDataGetCapacity(d), 3u);
    TWDataSetLength(d, 5000);  // grows the storage, zero-filled
    EXPECT_GE(TWDataGetCapacity(d), 5000u);
    EXPECT_EQ(TWDataGetBytes(d)[4999], 0);
    TWDataSetLength(d, 2);
    EXPECT_EQ(bytesOf(d), "ab");
}

TEST(Data, SubDataAndNumbers)
{
    TWData *d = TWDataWithBytes("\x01\x02\x03\x04", 4);
    EXPECT_EQ(bytesOf(TWDataSubDataWithRange(d, TWRangeMake(1, 3))), "\x02\x03\x04");
    EXPECT_EQ(TWDataSubDataWithRange(d, TWRangeMake(1, 4)), nullptr);
    EXPECT_EQ(TWDataSubDataWithRange(d, TWRangeMake(UINT64_MAX, 2)), nullptr);
    EXPECT_EQ(TWDataAsNumber(d, true), 0x04030201u);
    EXPECT_EQ(TWDataAsNumber(d, false), 0x01020304u);
    TWObjectRelease(d);
}

TEST(Data, Base64Cases)
{
    struct {
        const char *bytes;
        size_t length;
        const char *text;
    } cases[] = {{"abc", 3, "YWJj"}, {"\0", 1, "AA=="}, {"ab", 2, "YWI="}, {"", 0, ""}};
    for (auto &c : cases) {
        TWData *d = TWDataWithBytes(c.bytes, uint32_t(c.length));
        EXPECT_EQ(take(TWDataBase64EncodedString(d)), c.text);
        TWObjectRelease(d);
        TWString *s = TWStringWithCString(c.text, 0);
        EXPECT_EQ(bytesOf(TWDataWithBase64EncodedString(s)), std::string(c.bytes, c.length));
        TWObjectRelease(s);
    }
    size_t n = 99;
    char *encoded = mvep_base64_encode("abcd", 4, &n);
    EXPECT_EQ(n, 8u);
    EXPECT_STREQ(encoded, "YWJjZA==\n");
    free(encoded);

    // Unpadded text decodes to its full length; 4k+1 characters are invalid.
    struct {
        const char *text;
        const char *bytes;
        size_t length;
    } decodes[] = {{"YWJjZA", "abcd", 4}, {"YWJjZGU", "abcde", 5}, {"YQ", "a", 1}, {"YQ=", "a", 1}, {"", "", 0}};
    for (auto &c : decodes) {
        uint8_t *out = mvep_base64_decode(c.text, strlen(c.text), &n);
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), std::string(c.bytes, c.length)) << c.text;
        free(out);
    }
    for (const char *bad : {"Y", "YWJjZ", "="}) EXPECT_EQ(mvep_base64_decode(bad, strlen(bad), &n), nullptr) << bad;
    TWString *bad = TWStringWithCString("YWJjZ", 0);
    EXPECT_EQ(TWDataWithBase64EncodedString(bad), nullptr);
    TWObjectRelease(bad);
    // An empty text must not be read before its start.
    uint8_t *out = mvep_base64_decode("=", 0, &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, 0u);
    free(out);
}

TEST(Data, Base64AndHexMatchCoreutils)
{
    std::mt19937 random(1234);
    std::string all;
    std::string expectedBase64, expectedHex;
    std::vector<std::string> buffers;
    for (int length = 0; length <= 100; length++) {
        std::string b(length, '\0');
        for (auto &c : b) c = char(random());
        buffers.push_back(b);
    }
    for (const auto &b : buffers) {
        std::string base64 = run("base64 -w0", b);
        std::string hex = run("xxd -p -c 1000", b);
        if (!hex.empty() && hex.back() == '\n') hex.pop_back();

        TWData *d = TWDataWithBytes(b.data(), uint32_t(b.size()));
        EXPECT_EQ(take(TWDataBase64EncodedString(d)), base64) << b.size();
        EXPECT_EQ(take(TWDataToHexString(d)), hex) << b.size();
        char *lower = tw_bytes_to_hex_string(b.data(), b.size());
        EXPECT_EQ(std::string(lower), hex);
        free(lower);
        std::string upper = hex;
        for (auto &c : upper) c = char(toupper(c));
        EXPECT_EQ(take(TWDataBase16EncodeString(d)), upper);
        TWObjectRelease(d);

        // And back: what coreutils wrote decodes to the same bytes.
        TWString *s = TWStringWithCString(base64.c_str(), 0);
        EXPECT_EQ(bytesOf(TWDataWithBase64EncodedString(s)), b);
        TWObjectRelease(s);
        std::string decoded = run("base64 -d", base64);
        EXPECT_EQ(decoded, b);
        if (!b.empty()) {
            TWString *h = TWStringWithCString(hex.c_str(), 0);
            EXPECT_EQ(bytesOf(TWDataWithHexString(h)), b);
            EXPECT_EQ(bytesOf(TWDataWithBase16String(h)), b);
            TWObjectRelease(h);
            uint8_t *raw = tw_hex_string_to_bytes(hex.c_str());
            EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), b.size()), b);
            free(raw);
            EXPECT_EQ(run("xxd -r -p", hex), b);
        }
    }
}

TEST(Data, HexParsing)
{
    struct {
        const char *text;
        std::string bytes;
    } base16[] = {{"0a:1B", std::string("\x0a\x1b", 2)}, {"abc", std::string("\xab", 1)}, {"--", ""}};
    for (auto &c : base16) {
        TWString *s = TWStringWithCString(c.text, 0);
        EXPECT_EQ(bytesOf(TWDataWithBase16String(s)), c.bytes) << c.text;
        TWObjectRelease(s);
    }
    EXPECT_EQ(bytesOf(TWDataWithHexCharString("0x0102")), std::string("\x01\x02", 2));
    EXPECT_EQ(bytesOf(TWDataWithHexCharString("0x")).size(), 1u);
    EXPECT_EQ(TWDataWithHexCharString(""), nullptr);
    EXPECT_EQ(tw_nibble_from_char('F'), 15);
    EXPECT_EQ(tw_nibble_from_char('g'), 255);
    EXPECT_EQ(tw_nibble_to_char(10), 'a');
    EXPECT_EQ(tw_nibble_to_char(16), '*');
}

TEST(Data, TXTLookup)
{
    // Items: "deviceid=AA:BB", "flag", "model=X" — and one that overruns the data.
    std::string txt;
    auto item = [&](const std::string &s) {
        txt += char(s.size());
        txt += s;
    };
    item("deviceid=AA:BB");
    item("flag");
    item("model=X");
    uint8_t length = 99;
    const uint8_t *v = tw_txt_get_value_ptr(uint16_t(txt.size()), txt.data(), "DeviceID", &length);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), length), "AA:BB");
    v = tw_txt_get_value_ptr(uint16_t(txt.size()), txt.data(), "model", &length);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), length), "X");
    EXPECT_EQ(tw_txt_get_value_ptr(uint16_t(txt.size()), txt.data(), "flag", &length), nullptr);
    EXPECT_EQ(length, 0);

    std::string overrun = std::string(1, char(20)) + "pk=123";
    EXPECT_EQ(tw_txt_get_value_ptr(uint16_t(overrun.size()), overrun.data(), "pk", &length), nullptr);
    std::string emptyValue = std::string(1, char(3)) + "pk=";
    v = tw_txt_get_value_ptr(uint16_t(emptyValue.size()), emptyValue.data(), "pk", &length);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(length, 0);
}

TEST(Data, RandomBytesAndFiles)
{
    int32_t seed = 42;
    TWData *a = TWDataWithRandomBytes(32, &seed), *b = TWDataWithRandomBytes(32, &seed);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(TWDataGetLength(a), 32u);
    EXPECT_FALSE(TWObjectEquals(a, b));  // the seed never makes the output repeatable
    TWData *empty = TWDataWithRandomBytes(0, nullptr);
    EXPECT_EQ(TWDataGetLength(empty), 0u);

    char path[] = "/tmp/mv-data-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    EXPECT_EQ(TWDataWriteToFileAtPath(empty, path), 2);
    EXPECT_EQ(TWDataWriteToFileAtPath(a, path), 0);
    EXPECT_TRUE(TWDataFileExistsAtPath(path));
    TWData *back = TWDataWithContentsOfFile(path);
    EXPECT_TRUE(TWObjectEquals(back, a));
    unlink(path);
    EXPECT_FALSE(TWDataFileExistsAtPath(path));
    EXPECT_FALSE(TWDataFileExistsAtTWStringPath(nullptr));
    EXPECT_EQ(TWDataWriteToFileAtPath(a, "/nonexistent-dir/x"), 1);
    for (TWObject *o : {a, b, empty, back}) TWObjectRelease(o);

    testing::internal::CaptureStdout();
    tw_log_bytes("\x01\xff", 2, 2);
    tw_log_bytes("\x01\xff", 2, 4);
    tw_log_bytes("A~\x7f", 3, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "uint8_t *harr[2] = {0x01, 0xff};\n01ffA~");
}
