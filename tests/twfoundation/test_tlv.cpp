#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "twfoundation/twfoundation.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    uint8_t type;
    Bytes value;
    bool operator==(const Decoded &o) const { return type == o.type && value == o.value; }
};

// The items of a decode, or nothing with `ok` false when it failed.
std::vector<Decoded> decode(const Bytes &wire, bool *ok)
{
    TWList *list = TWTLVDecode(wire.data(), uint32_t(wire.size()));
    *ok = list != nullptr;
    std::vector<Decoded> out;
    for (TWList *n = list; n; n = n->next) {
        auto *item = static_cast<TWTLVItem *>(n->data);
        out.push_back({item->type, Bytes(item->value, item->value + item->length)});
    }
    TWTLVDestroyList(list);
    return out;
}

}  // namespace

TEST(TLV8, EncodeFragments)
{
    TWTLVBuffer buffer{nullptr, 0};
    uint8_t one = 1;
    ASSERT_TRUE(TWTLVEncode(&buffer, 6, 1, &one));
    EXPECT_EQ(Bytes(buffer.bytes, buffer.bytes + buffer.length), (Bytes{6, 1, 1}));
    ASSERT_TRUE(TWTLVEncode(&buffer, 9, 0, nullptr));  // nothing appended
    EXPECT_EQ(buffer.length, 3);
    free(buffer.bytes);

    for (uint32_t size : {255u, 256u, 300u, 510u, 765u, 65535u}) {
        Bytes value(size);
        for (uint32_t i = 0; i < size; i++) value[i] = uint8_t(i * 7);
        TWTLVBuffer b{nullptr, 0};
        ASSERT_TRUE(TWTLVEncode(&b, 3, size, value.data()));
        uint32_t fragments = (size + 254) / 255;
        ASSERT_EQ(uint32_t(b.length), size + 2 * fragments);
        if (size == 300) {
            EXPECT_EQ(b.bytes[0], 3);
            EXPECT_EQ(b.bytes[1], 0xFF);
            EXPECT_EQ(b.bytes[257], 3);
            EXPECT_EQ(b.bytes[258], 0x2D);
        }
        bool ok;
        auto items = decode(Bytes(b.bytes, b.bytes + b.length), &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(items.size(), 1u) << size;
        EXPECT_EQ(items[0].value, value);
        free(b.bytes);
    }
}

TEST(TLV8, DecodeCases)
{
    const struct {
        const char *name;
        Bytes wire;
        bool ok;
        std::vector<Decoded> items;
    } cases[] = {
        {"value past the end", {1, 2, 0xAA}, false, {}},
        {"header cut", {5, 1, 0xAA, 7}, false, {}},
        {"two short items of one type", {5, 1, 0xAA, 5, 1, 0xBB}, true, {{5, {0xAA}}, {5, {0xBB}}}},
        {"empty value", {4, 0, 6, 1, 3}, true, {{4, {}}, {6, {3}}}},
        {"empty input", {}, false, {}},
    };
    for (const auto &c : cases) {
        bool ok;
        auto items = decode(c.wire, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(items, c.items) << c.name;
    }

    // A 255-byte fragment followed by a cut fragment of the same type.
    Bytes wire{2, 255};
    wire.insert(wire.end(), 255, 0x11);
    Bytes truncated = wire;
    truncated.insert(truncated.end(), {2, 10, 1, 2});
    bool ok;
    decode(truncated, &ok);
    EXPECT_FALSE(ok);
    // A 255-byte fragment followed by another type ends the value.
    Bytes other = wire;
    other.insert(other.end(), {7, 1, 9});
    auto items = decode(other, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value.size(), 255u);
    EXPECT_EQ(items[1], (Decoded{7, {9}}));

    // Joined fragments longer than 65535 bytes are refused, not wrapped.
    Bytes huge;
    for (int i = 0; i < 258; i++) {
        huge.push_back(1);
        huge.push_back(255);
        huge.insert(huge.end(), 255, uint8_t(i));
    }
    decode(huge, &ok);
    EXPECT_FALSE(ok);

    Bytes lookup{5, 1, 0xAA, 6, 2, 0xBB, 0xCC};
    TWList *list = TWTLVDecode(lookup.data(), uint32_t(lookup.size()));
    ASSERT_NE(list, nullptr);
    TWTLVItem *six = TWTLVListGetContextForTag(list, 6);
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(six->length, 2);
    EXPECT_EQ(TWTLVListGetContextForTag(list, 9), nullptr);
    TWTLVDestroyList(list);
    TWTLVDestroyList(nullptr);
}
