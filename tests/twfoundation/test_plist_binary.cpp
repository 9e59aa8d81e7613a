// Binary property lists: the exact layout of the writer and a reader that
// refuses malformed input without reading outside it.
#include <gtest/gtest.h>

#include <vector>

#include "plist_test_util.h"
#include "twfoundation/twfoundation.h"

using namespace plisttest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes header() { return Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}; }

Bytes trailer(uint8_t offsetWidth, uint8_t refWidth, uint64_t count, uint64_t top, uint64_t table)
{
    Bytes t(32, 0);
    t[6] = offsetWidth;
    t[7] = refWidth;
    for (int i = 0; i < 8; i++) {
        t[8 + i] = uint8_t(count >> (56 - 8 * i));
        t[16 + i] = uint8_t(top >> (56 - 8 * i));
        t[24 + i] = uint8_t(table >> (56 - 8 * i));
    }
    return t;
}

// A file of the given objects (each a byte run) with 1-byte offsets.
Bytes file(const std::vector<Bytes> &objects, uint64_t top = 0, uint8_t refWidth = 1)
{
    Bytes out = header();
    Bytes offsets;
    for (const auto &o : objects) {
        offsets.push_back(uint8_t(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    Bytes t = trailer(1, refWidth, objects.size(), top, table);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

TWDictionary *dictionary(std::initializer_list<std::pair<const char *, TWObject *>> pairs)
{
    TWDictionary *d = TWDictionaryWithCapacity(4);
    for (const auto &[k, v] : pairs) {
        TWString *key = TWStringWithCString(k, 0);
        TWDictionarySetObjectForKey(d, v, key);
        TWObjectRelease(key);
        TWObjectRelease(v);
    }
    return d;
}

TEST(PlistBinary, WritesTheExactLayout)
{
    TWDictionary *d = dictionary({{"a", TWNumberWithUInt32Value(1)}});
    Bytes expected = header();
    Bytes body = {0xD1, 0x01, 0x02, 0x51, 0x61, 0x10, 0x01, 0x08, 0x0B, 0x0D};
    expected.insert(expected.end(), body.begin(), body.end());
    Bytes t = trailer(1, 1, 3, 0, 15);
    expected.insert(expected.end(), t.begin(), t.end());
    EXPECT_EQ(encodeBytes(d, kTWPlistFormatBinary), expected);
    TWObjectRelease(d);
}

TEST(PlistBinary, UniquingAndReferences)
{
    // Equal strings are written once; equal booleans are both written and the
    // references name the last one.
    TWDictionary *d = dictionary({{"a", TWStringWithCString("v", 0)},
                                  {"b", TWStringWithCString("v", 0)},
                                  {"c", TWNumberWithBoolValue(1)},
                                  {"d", TWNumberWithBoolValue(1)}});
    Bytes b = encodeBytes(d, kTWPlistFormatBinary);
    // Objects: dict, a, b, c, d, "v", true, true.
    ASSERT_GE(b.size(), 8u + 9u);
    Bytes dict(b.begin() + 8, b.begin() + 8 + 9);
    EXPECT_EQ(dict, (Bytes{0xD4, 1, 2, 3, 4, 5, 5, 7, 7}));
    EXPECT_EQ(b[b.size() - 32 + 15], 8);  // eight objects
    TWObject *back = decodeBytes(b);
    EXPECT_TRUE(TWObjectEquals(back, d));
    TWObjectRelease(back);
    TWObjectRelease(d);

    // Equal containers are both written; references name the last.
    TWArray *a = TWArrayWithCapacity(2);
    for (int i = 0; i < 2; i++) {
        TWArray *inner = TWArrayWithObjects(TWSTR("x"), nullptr);
        TWArrayAddObject(a, inner);
        TWObjectRelease(inner);
    }
    b = encodeBytes(a, kTWPlistFormatBinary);
    // Objects: outer, inner, "x", inner.
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 11), (Bytes{0xA2, 3, 3}));
    TWObjectRelease(a);

    // Numbers of different kinds or doubles of different sign stay apart.
    TWArray *n = TWArrayWithCapacity(4);
    TWObject *items[] = {TWNumberWithUInt32Value(1), TWNumberWithUInt64Value(1), TWNumberWithDoubleValue(0.0),
                         TWNumberWithDoubleValue(-0.0)};
    for (TWObject *item : items) {
        TWArrayAddObject(n, item);
        TWObjectRelease(item);
    }
    b = encodeBytes(n, kTWPlistFormatBinary);
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 13), (Bytes{0xA4, 1, 2, 3, 4}));
    TWObject *nb = decodeBytes(b);
    EXPECT_TRUE(std::signbit(TWNumberDoubleValue(TWArrayObjectAtIndex(nb, 3))));
    TWObjectRelease(nb);
    TWObjectRelease(n);
}

TEST(PlistBinary, ObjectEncodings)
{
    struct Case {
        TWObject *object;
        Bytes encoded;
    } cases[] = {
        {TWStringWithCString("", 0), {0x50}},
        {TWStringWithCString("\xC3\xA9", 0), {0x61, 0x00, 0xE9}},
        {TWStringWithCString("\xF0\x9F\x98\x80", 0), {0x62, 0xD8, 0x3D, 0xDE, 0x00}},
        {TWStringWithCString("\xC3", 0), {0x57, 'B', 'A', 'D', 'U', 'T', 'F', '8'}},
        {TWStringWithCString("abcdefghijklmnop", 0),
         {0x5F, 0x10, 0x10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}},
        {TWNumberWithSInt32Value(-1), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {TWNumberWithSInt32Value(300), {0x11, 0x01, 0x2C}},
        {TWNumberWithUInt32Value(255), {0x10, 0xFF}},
        {TWNumberWithUInt32Value(65536), {0x12, 0x00, 0x01, 0x00, 0x00}},
        {TWNumberWithUInt64Value(1ull << 32), {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
        {TWNumberWithDoubleValue(1.5), {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {TWNumberWithBoolValue(0), {0x08}},
        {TWDataWithBytes("\x01\x02", 2), {0x42, 0x01, 0x02}},
    };
    for (auto &c : cases) {
        Bytes b = encodeBytes(c.object, kTWPlistFormatBinary);
        ASSERT_GT(b.size(), 40u);
        EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 8 + long(c.encoded.size())), c.encoded) << canonical(c.object);
        TWObjectRelease(c.object);
    }

    // -1 comes back as its 64-bit pattern.
    TWObject *minusOne = TWNumberWithSInt32Value(-1);
    TWObject *back = decodeBytes(encodeBytes(minusOne, kTWPlistFormatBinary));
    EXPECT_EQ(TWNumberGetType(back), uint32_t(kTWNumberTypeUInt64));
    EXPECT_EQ(TWNumberUInt64Value(back), UINT64_MAX);
    TWObjectRelease(back);
    TWObjectRelease(minusOne);

    // Objects without a binary form fail the whole encode.
    TWObject *unwritable[] = {TWDateWithDouble(5), TWNullCreate(), TWStringCreateMutable(8), TWValueWithRange(1, 2)};
    for (TWObject *u : unwritable) {
        TWDictionary *d = dictionary({{"k", u}});
        EXPECT_EQ(TWPlistEncode(d, kTWPlistFormatBinary), nullptr);
        TWObjectRelease(d);
    }
    EXPECT_EQ(TWPlistEncode(nullptr, kTWPlistFormatBinary), nullptr);
}

TEST(PlistBinary, ReadsMarkersAndHonoursTheTopObject)
{
    // Placeholders for kinds without an object here.
    struct Case {
        Bytes object;
        const char *text;
    } placeholders[] = {{{0x00}, "<Unhandled Null>"},
                        {{0x33, 0, 0, 0, 0, 0, 0, 0, 0}, "<Unhandled Date>"},
                        {{0x80, 0x01}, "<Unhandled UID>"}};
    for (const auto &c : placeholders) {
        TWObject *o = decodeBytes(file({c.object}));
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(TWStringCString(o), c.text);
        TWObjectRelease(o);
    }

    // Integers wider than 8 bytes keep their last 8; narrow ones are 32-bit.
    Bytes wide = {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A};
    TWObject *o = decodeBytes(file({wide}));
    EXPECT_EQ(TWNumberGetType(o), uint32_t(kTWNumberTypeUInt64));
    EXPECT_EQ(TWNumberUInt64Value(o), 42u);
    TWObjectRelease(o);
    o = decodeBytes(file({{0x22, 0x3F, 0xC0, 0, 0}}));  // 4-byte float 1.5
    EXPECT_EQ(TWNumberDoubleValue(o), 1.5);
    TWObjectRelease(o);
    o = decodeBytes(file({{0xC2, 1, 1}, {0x51, 'z'}}));  // a set reads as an array
    EXPECT_EQ(canonical(o), "[s7a.s7a.]");
    TWObjectRelease(o);

    // The top object need not come first.
    o = decodeBytes(file({{0x51, 'a'}, {0x10, 0x07}, {0xD1, 0x00, 0x01}}, 2));
    EXPECT_EQ(canonical(o), "{s61.i7}");
    TWObjectRelease(o);
}

TEST(PlistBinary, RefusesMalformedInput)
{
    struct Case {
        const char *name;
        Bytes bytes;
    };
    Bytes deep = header();
    {
        // 600 nested arrays.
        std::vector<Bytes> objects;
        for (int i = 0; i < 600; i++) objects.push_back(i < 599 ? Bytes{0xA1, 0, uint8_t(i + 1)} : Bytes{0xA0});
        Bytes out = header();
        Bytes offsets;
        for (const auto &ob : objects) {
            uint64_t at = out.size();
            offsets.push_back(uint8_t(at >> 8));
            offsets.push_back(uint8_t(at));
            out.insert(out.end(), ob.begin(), ob.end());
        }
        uint64_t table = out.size();
        out.insert(out.end(), offsets.begin(), offsets.end());
        Bytes t = trailer(2, 2, objects.size(), 0, table);
        out.insert(out.end(), t.begin(), t.end());
        deep = out;
    }
    Bytes laughs;
    {
        // 60 levels, each array naming the next level twice: 2^60 objects if expanded.
        std::vector<Bytes> objects;
        for (int i = 0; i < 60; i++) objects.push_back(i < 59 ? Bytes{0xA2, uint8_t(i + 1), uint8_t(i + 1)} : Bytes{0x09});
        laughs = file(objects);
    }
    Case cases[] = {
        {"truncated integer", file({{0x13, 0, 0, 0}})},
        {"truncated wide integer", file({{0x17, 0, 0, 0}})},
        {"truncated double", file({{0x23, 0, 0}})},
        {"truncated float", file({{0x22, 0}})},
        {"unknown real size", file({{0x21, 0, 0}})},
        {"unknown marker", file({{0x70}})},
        {"unknown simple marker", file({{0x0F}})},
        {"extended count past the end", file({{0x5F, 0x13, 0xFF}})},
        {"extended count not an integer", file({{0x5F, 0x51, 'a'}})},
        {"UTF-16 run past the end", file({{0x65, 0x00, 0x41}})},
        {"huge UTF-16 count", file({{0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"array references past the table", file({{0xAF, 0x10, 0x40, 0x00}})},
        {"reference out of range", file({{0xA1, 0x05}})},
        {"item fails", file({{0xA2, 0x01, 0x02}, {0x09}, {0x70}})},
        {"dictionary value fails", file({{0xD1, 0x01, 0x02}, {0x51, 'a'}, {0x0F}})},
        {"array holds itself", file({{0xA1, 0x00}})},
        {"cycle through two", file({{0xA1, 0x01}, {0xD1, 0x01, 0x00}})},
        {"nesting too deep", deep},
        {"expansion too large", laughs},
    };
    for (const auto &c : cases) {
        TWObject *o = decodeBytes(c.bytes);
        EXPECT_EQ(o, nullptr) << c.name << ": " << canonical(o);
        TWObjectRelease(o);
    }

    // Trailers that do not describe the file.
    Bytes good = file({{0x09}});
    EXPECT_NE(decodeBytes(good), nullptr);
    size_t t = good.size() - 32;
    struct Edit {
        size_t at;
        uint8_t value;
    } edits[] = {{t + 6, 0}, {t + 6, 9}, {t + 7, 0}, {t + 15, 0}, {t + 15, 2}, {t + 23, 1},
                 {t + 31, 0xFF}, {t + 24, 0x80}, {t + 31, 4}, {8 + 1, 0xF0}};
    for (const auto &e : edits) {
        Bytes bad = good;
        bad[e.at] = e.value;
        EXPECT_EQ(decodeBytes(bad), nullptr) << "byte " << e.at << " = " << int(e.value);
    }

    // Recognition: too short, wrong prefix, fewer than 40 bytes.
    Bytes shortPrefix = {'b', 'p', 'l', 'i', 's', 't'};
    EXPECT_EQ(decodeBytes(shortPrefix), nullptr);
    Bytes b39 = header();
    b39.resize(39, 0);
    EXPECT_EQ(decodeBytes(b39), nullptr);
    Bytes wrong = good;
    wrong[6] = '1';
    EXPECT_EQ(decodeBytes(wrong), nullptr);
    Bytes version = good;
    version[7] = '1';  // the last digit of the version is not checked
    TWObject *o = decodeBytes(version);
    EXPECT_TRUE(o && TWNumberBoolValue(o));

    // Data and ASCII strings that would run past the end read as empty.
    o = decodeBytes(file({{0x45, 1, 2}}));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(TWDataGetLength(o), 0u);
    TWObjectRelease(o);
    o = decodeBytes(file({{0x55, 'a'}}));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(TWStringGetLength(o), 0u);
    TWObjectRelease(o);
}

TEST(PlistBinary, RoundTripsLargeTrees)
{
    for (uint64_t seed : {1u, 2u, 3u}) {
        RandomTree gen(seed);
        TWObject *tree = gen.make(1500);
        Bytes b = encodeBytes(tree, kTWPlistFormatBinary);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b[b.size() - 32 + 7], 2) << "references of two bytes";
        TWObject *back = decodeBytes(b);
        EXPECT_EQ(canonical(back), canonical(tree));
        TWObjectRelease(back);
        TWObjectRelease(tree);
    }
}

}  // namespace
