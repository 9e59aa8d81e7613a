// JSON and XML property lists: the writers' exact text and the forgiving,
// depth-limited readers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plist_test_util.h"
#include "twfoundation/twfoundation.h"

using namespace plisttest;

namespace {

const std::string kFrame =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

void set(TWDictionary *d, const char *key, TWObject *value)
{
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(d, value, k);
    TWObjectRelease(k);
    TWObjectRelease(value);
}

void add(TWArray *a, TWObject *value)
{
    TWArrayAddObject(a, value);
    TWObjectRelease(value);
}

std::string json(TWObject *o)
{
    std::string s = encodeText(o, kTWPlistFormatJSON);
    TWObjectRelease(o);
    return s;
}

TEST(PlistJSON, WritesTheExactText)
{
    EXPECT_EQ(json(TWDictionaryWithCapacity(1)), "{}");
    EXPECT_EQ(json(TWArrayWithCapacity(1)), "[\n]");
    EXPECT_EQ(encodeText(nullptr, kTWPlistFormatJSON), "");

    TWDictionary *d = TWDictionaryWithCapacity(2);
    set(d, "cmd", TWStringWithCString("play", 0));
    TWArray *a = TWArrayWithCapacity(2);
    add(a, TWNumberWithUInt32Value(1));
    add(a, TWNumberWithUInt32Value(2));
    set(d, "data", a);
    EXPECT_EQ(json(d), "{\"cmd\":\"play\",\"data\":[\n1,\n2\n  ]}");

    struct Case {
        TWObject *object;
        const char *text;
    } cases[] = {
        {TWStringWithCString("a\"b\nc\\", 0), "\"a\\\"b\\u000Ac\\\\\""},
        {TWNumberWithSInt32Value(-7), "-7"},
        {TWNumberWithUInt64Value(UINT64_MAX), "18446744073709551615"},
        {TWNumberWithBoolValue(1), "true"},
        {TWNumberWithDoubleValue(0.5), "0.500000"},
        {TWNumberWithDoubleValue(-15), "-15.000000"},
        {TWNumberWithDoubleValue(0.1), "0.100000"},
        // Values that six decimals would change are written exactly.
        {TWNumberWithDoubleValue(0.1234567), "0.1234567"},
        {TWNumberWithDoubleValue(1e-7), "1e-07"},
        {TWNumberWithDoubleValue(1e300), "1e+300"},
        {TWNumberWithDoubleValue(INFINITY), "null"},
        {TWNumberWithDoubleValue(NAN), "null"},
        {TWDataWithBytes("ABC", 3), "\"QUJD\""},
        {TWDataWithBytes("", 0), "\"\""},
        {TWNullCreate(), "null"},
        {TWDateWithDouble(86400.9), "86400"},
        {TWValueWithRange(3, 4), "\"{3, 4}\""},
        {TWValueWithValue(nullptr), "null"},
    };
    for (auto &c : cases) EXPECT_EQ(json(c.object), c.text);

    // A key that is not a string becomes quoted text; every key stays "text":.
    d = TWDictionaryWithCapacity(3);
    TWObject *keys[] = {TWNumberWithUInt32Value(5), TWDataWithBytes("A", 1), TWValueWithValue(nullptr)};
    const char *values[] = {"five", "data", "pointer"};
    for (int i = 0; i < 3; i++) {
        TWString *v = TWStringWithCString(values[i], 0);
        TWDictionarySetObjectForKey(d, v, keys[i]);
        TWObjectRelease(v);
        TWObjectRelease(keys[i]);
    }
    EXPECT_EQ(json(d), "{\"5\":\"five\",\"QQ==\":\"data\",\"null\":\"pointer\"}");
}

TEST(PlistJSON, ReadsValuesOfEachKind)
{
    TWObject *o = decodeText("{\"a\":1,\"b\":-1,\"c\":1.5,\"d\":true,\"e\":null,\"f\":false,\"g\":\"x\\u00e9\\ny\"}");
    ASSERT_NE(o, nullptr);
    auto kind = [&](const char *key) { return TWNumberGetType(TWDictionaryObjectForCKey(o, key)); };
    EXPECT_EQ(kind("a"), uint32_t(kTWNumberTypeUInt64));
    EXPECT_EQ(kind("b"), uint32_t(kTWNumberTypeSInt32));
    EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(o, "b")), -1);
    EXPECT_EQ(kind("c"), uint32_t(kTWNumberTypeDouble));
    EXPECT_EQ(TWObjectGetRetainCount(TWDictionaryObjectForCKey(o, "d")), -1);  // the shared constant
    EXPECT_EQ(TWObjectGetType(TWDictionaryObjectForCKey(o, "e")), uint32_t(kTWObjectTypeNull));
    EXPECT_FALSE(TWNumberBoolValue(TWDictionaryObjectForCKey(o, "f")));
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(o, "g")), "x\xC3\xA9\ny");
    TWObjectRelease(o);

    // Numbers: exact integers, negatives past 32 bits as doubles, exponents.
    struct Case {
        const char *text;
        const char *canonical;
    } numbers[] = {
        {"[18446744073709551615]", "[i18446744073709551615]"},
        {"[9007199254740993]", "[i9007199254740993]"},
        {"[-2147483648]", "[i18446744071562067968]"},
        {"[-0]", "[i0]"},
        {"[1e3]", "[r408f400000000000]"},
        {"[-2.5E-1]", "[rbfd0000000000000]"},
        {"{\"k\":1,\"k\":2}", "{s6b.i2}"},
        {"{\"k\":1,\"j\"}", "{s6b.i1}"},
        // Text that ends inside a container is refused, not read in part.
        {"[12,", "<NULL>"},
        {"[1,2", "<NULL>"},
        {"[\"a\",tru", "<NULL>"},
        {"[\"unterminated", "<NULL>"},
        {"[\"ends in a backslash\\", "<NULL>"},
        {"{\"k\":[1]", "<NULL>"},
        {"[[]", "<NULL>"},
        {" \n\t{\"a\":[]}", "{s61.[]}"},        // leading white space
        {"\xEF\xBB\xBF[1]", "[i1]"},            // byte-order mark
    };
    for (const auto &c : numbers) {
        TWObject *v = decodeText(c.text);
        EXPECT_EQ(canonical(v), c.canonical) << c.text;
        TWObjectRelease(v);
    }
    o = decodeText("[-2147483649]");
    EXPECT_EQ(TWNumberGetType(TWArrayObjectAtIndex(o, 0)), uint32_t(kTWNumberTypeDouble));
    EXPECT_EQ(TWNumberDoubleValue(TWArrayObjectAtIndex(o, 0)), -2147483649.0);
    TWObjectRelease(o);

    for (const char *bad : {"", " ", "x[1]", "1", "\xEF\xBB\xBF"}) EXPECT_EQ(decodeText(bad), nullptr) << bad;
}

// Every cut of a real document (a settings store written by the encoder)
// short of its closing brace is refused as a whole.
TEST(PlistJSON, TruncatedDocumentsAreRefused)
{
    std::string document =
        "{\"ReceiverName\":\"Living room \\\"TV\\\"\",\"Volume\":0.75,\"Muted\":false,\"Port\":7000,"
        "\"Offset\":-12,\"Recent\":[\"a.mp4\",\"b\\u00e9.mkv\",[1,2,{\"x\":null}]],"
        "\"Nested\":{\"Deep\":{\"List\":[true,3.5,\"\"]}},\"Last\":\"end\"}";
    TWObject *whole = decodeText(document);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(TWDictionaryCount(whole), 8u);
    TWString *encoded = TWPlistEncode(whole, kTWPlistFormatJSON);
    ASSERT_NE(encoded, nullptr);
    std::string written = TWStringCString(encoded);
    TWObjectRelease(encoded);
    TWObjectRelease(whole);
    for (const std::string &text : {document, written}) {
        size_t last = text.rfind('}');
        ASSERT_NE(last, std::string::npos);
        for (size_t cut = 1; cut <= last; cut++) {
            TWObject *o = decodeText(text.substr(0, cut));
            EXPECT_EQ(o, nullptr) << cut << ": " << text.substr(0, cut);
            TWObjectRelease(o);
        }
        TWObject *o = decodeText(text.substr(0, last + 1));
        EXPECT_NE(o, nullptr);
        TWObjectRelease(o);
    }
}

TEST(PlistJSON, RepeatedKeysReplaceInPlace)
{
    std::string text = "{";
    for (int i = 0; i < 20; i++) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k3\":\"again\"}";
    TWObject *o = decodeText(text);
    ASSERT_EQ(TWDictionaryCount(o), 20u);
    EXPECT_STREQ(TWStringCString(TWDictionaryKeyAtIndex(o, 3)), "k3");
    EXPECT_STREQ(TWStringCString(TWDictionaryValueAtIndex(o, 3)), "again");
    TWObjectRelease(o);
}

TEST(PlistJSON, RoundTripKeepsOrderAndNarrowsKinds)
{
    TWDictionary *d = TWDictionaryWithCapacity(4);
    set(d, "z", TWNumberWithUInt32Value(7));
    set(d, "a", TWDateWithDouble(12.75));
    set(d, "m", TWDataWithBytes("ABC", 3));
    set(d, "q", TWNumberWithDoubleValue(0.1234567));
    TWObject *back = decodeText(encodeText(d, kTWPlistFormatJSON));
    EXPECT_EQ(canonical(back), "{s7a.i7s61.i12s6d.s51554a44.s71.r3fbf9adbb8f8da72}");
    EXPECT_EQ(TWNumberGetType(TWDictionaryObjectForCKey(back, "z")), uint32_t(kTWNumberTypeUInt64));
    TWObjectRelease(back);
    TWObjectRelease(d);
}

TEST(PlistText, DepthLimit)
{
    for (const char *open : {"[", "<array>"}) {
        std::string ok, deep;
        for (int i = 0; i < 500; i++) ok += open;
        std::string opens = ok;
        for (int i = 0; i < 100000; i++) deep += open;
        if (open[0] == '<') {
            ok = kFrame + ok;
            deep = kFrame + deep;
            opens = ok;
        } else {
            ok += std::string(500, ']'); // JSON cut short inside an array is refused
        }
        TWObject *o = decodeText(ok);
        EXPECT_NE(o, nullptr) << open;
        TWObjectRelease(o);
        EXPECT_EQ(decodeText(deep), nullptr) << open;
        EXPECT_EQ(decodeText(opens + "{" + deep), nullptr) << open;
    }
    // Writers stop at a tree that holds itself.
    TWArray *loop = TWArrayWithCapacity(1);
    TWArrayAddObject(loop, loop);
    EXPECT_EQ(TWPlistEncode(loop, kTWPlistFormatJSON), nullptr);
    EXPECT_EQ(TWPlistEncode(loop, kTWPlistFormatXML), nullptr);
    EXPECT_EQ(TWPlistEncode(loop, kTWPlistFormatBinary), nullptr);
    TWArrayRemoveObjectAtIndex(loop, 0);
    TWObjectRelease(loop);
}

TEST(PlistXML, WritesTheExactText)
{
    EXPECT_EQ(encodeText(nullptr, kTWPlistFormatXML), kFrame + "</plist>\n");
    TWDictionary *d = TWDictionaryWithCapacity(4);
    set(d, "a", TWStringWithCString("x<y & z>", 0));
    TWArray *a = TWArrayWithCapacity(2);
    add(a, TWNumberWithSInt32Value(-1));
    add(a, TWNumberWithDoubleValue(0.5));
    add(a, TWNumberWithBoolValue(1));
    add(a, TWDataWithBytes("AB", 2));
    set(d, "b", a);
    set(d, "skipped", TWNullCreate());
    set(d, "when", TWDateWithDouble(86400));
    set(d, "empty", TWDictionaryWithCapacity(1));
    std::string expected = kFrame +
                           "<dict>\n"
                           "  <key>a</key>\n"
                           "  <string>x&lt;y &amp; z&gt;</string>\n"
                           "  <key>b</key>\n"
                           "  <array>\n"
                           "    <integer>-1</integer>\n"
                           "    <real>0.500000</real>\n"
                           "    <true/>\n"
                           "    <data>QUI=</data>\n"
                           "  </array>\n"
                           "  <key>when</key>\n"
                           "  <date>1970-01-02T00:00:00Z</date>\n"
                           "  <key>empty</key>\n"
                           "  <dict>\n"
                           "  </dict>\n"
                           "</dict>\n"
                           "</plist>\n";
    EXPECT_EQ(encodeText(d, kTWPlistFormatXML), expected);
    EXPECT_EQ(encodeText(d, 7), expected);  // any other format number writes XML

    // Read back: the pair without an element is gone, the rest is paired.
    TWObject *back = decodeText(expected);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TWDictionaryCount(back), 4u);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(back, "a")), "x<y & z>");
    TWObject *when = TWDictionaryObjectForCKey(back, "when");
    EXPECT_EQ(TWObjectGetType(when), uint32_t(kTWObjectTypeDate));
    EXPECT_EQ(TWDateToDouble(when), 86400);
    EXPECT_EQ(TWDictionaryCount(TWDictionaryObjectForCKey(back, "empty")), 0u);
    EXPECT_EQ(canonical(TWDictionaryObjectForCKey(back, "b")), "[i18446744073709551615r3fe0000000000000Td4142.]");
    TWObjectRelease(back);
    TWObjectRelease(d);
}

TEST(PlistXML, ReadsForgivingly)
{
    struct Case {
        const char *body;
        const char *canonical;
    } cases[] = {
        // Entities and numeric references; unknown ones and bare "&", ">" stay.
        {"<string>&amp;&lt;&gt;&quot;&apos;&#233;&#x1F600;&bogus; a & b > c</string>",
         "s263c3e2227c3a9f09f988026626f6775733b206120262062203e2063."},
        {"<dict><key>k</key><date>2024-02-29T12:00:00Z</date><key>n</key><integer>3</integer></dict>",
         "{s6b.?s6e.i3}"},
        {"<array><dict/><array/><string/><string></string><true></true><false/></array>", "[{}[]s.s.TF]"},
        {"<array><integer>-5</integer><integer> 18446744073709551615 </integer><integer>x</integer></array>",
         "[i18446744073709551611i18446744073709551615i0]"},
        {"<array><real>0.1</real><real>1e-7</real></array>", "[r3fb999999999999ar3e7ad7f29abcaf48]"},
        {"<array><data>\n\tQUJD\n\tRA==\n</data><data>QUJDR</data></array>", "[d41424344.d.]"},
        {"<!-- a comment with <tags> and > signs --><array><integer>2</integer></array>",
         "[i2]"},
        {"<dict><key>a</key><integer>1</integer><key>dangling</key></dict>", "{s61.i1}"},
        {"<array><string>cut", "[s637574.]"},
    };
    for (const auto &c : cases) {
        TWObject *o = decodeText(kFrame + c.body + "</plist>");
        EXPECT_EQ(canonical(o), c.canonical) << c.body;
        TWObjectRelease(o);
    }
    TWObject *o = decodeText(kFrame + "<dict><key>d</key><date>2024-02-29T12:00:00Z</date></dict>");
    EXPECT_EQ(TWDateToDouble(TWDictionaryObjectForCKey(o, "d")), 1709208000);
    TWObjectRelease(o);
}

TEST(PlistEntryPoints, HelpersAndCanonicalText)
{
    TWString *text = TWStringWithCString(" QU\tJD\r\n", 0);
    TWData *data = TWPlistStringToData(text);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(TWDataGetBytes(data)), TWDataGetLength(data)), "ABC");
    EXPECT_EQ(TWPlistStringToData(data), nullptr);
    TWObjectRelease(data);
    TWObjectRelease(text);

    size_t n = 7;
    char *stripped = StringStripData("a b\tc\nd", &n);
    EXPECT_STREQ(stripped, "abcd");
    EXPECT_EQ(n, 4u);
    std::free(stripped);

    TWObject *o = decodeText("{\"b\":1,\"a\":[\"x\",\"y\"],\"C\":null}");
    TWString *hash = TWObjectMakeHash(o);
    EXPECT_STREQ(TWStringCString(hash), "a:0:x:1:y:b:1:C:null");
    TWObjectRelease(hash);
    TWObjectRelease(o);

    TWString *encoded = TWStringWithCString("{\"b\":1,\"a\":2}", 0);
    o = TWPlistDecodeSorted(encoded);
    EXPECT_STREQ(TWStringCString(TWDictionaryKeyAtIndex(o, 0)), "a");
    TWObjectRelease(o);
    TWObjectRelease(encoded);
    EXPECT_EQ(TWPlistDecode(nullptr), nullptr);
    TWObject *number = TWNumberWithUInt32Value(1);
    EXPECT_EQ(TWPlistDecode(number), nullptr);
    TWObjectRelease(number);
}

}  // namespace
