// Helpers of the property-list tests: a canonical text of a tree that the
// Python side of the interoperability test writes the same way, a seeded
// random tree, and small file and process helpers.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "twfoundation/twfoundation.h"

namespace plisttest {

inline std::string hex(const void *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Integers as their value modulo 2^64 (the binary form keeps negative numbers
// as 64-bit two's-complement patterns), doubles bit for bit, strings and data
// as hexadecimal, containers in order.
inline std::string canonical(const TWObject *o)
{
    if (!o) return "<NULL>";
    switch (TWObjectGetType(o)) {
    case kTWObjectTypeNumber:
        switch (TWNumberGetType(o)) {
        case kTWNumberTypeBool: return TWNumberBoolValue(o) ? "T" : "F";
        case kTWNumberTypeDouble: {
            double d = TWNumberDoubleValue(o);
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            char b[24];
            std::snprintf(b, sizeof(b), "r%016" PRIx64, bits);
            return b;
        }
        case kTWNumberTypeSInt32: return std::string("i").append(std::to_string(uint64_t(int64_t(TWNumberSInt32Value(o)))));
        default: return std::string("i").append(std::to_string(TWNumberUInt64Value(o)));
        }
    case kTWObjectTypeString: return std::string("s").append(hex(TWStringCString(o), TWStringGetLength(o))).append(".");
    case kTWObjectTypeData: return std::string("d").append(hex(TWDataGetBytes(o), TWDataGetLength(o))).append(".");
    case kTWObjectTypeArray: {
        std::string out = "[";
        for (uint32_t i = 0; i < TWArrayCount(o); i++) out += canonical(TWArrayObjectAtIndex(o, i));
        return out + "]";
    }
    case kTWObjectTypeDictionary: {
        std::string out = "{";
        for (uint32_t i = 0; i < TWDictionaryCount(o); i++)
            out += canonical(TWDictionaryKeyAtIndex(o, i)) + canonical(TWDictionaryValueAtIndex(o, i));
        return out + "}";
    }
    case kTWObjectTypeNull: return "n";
    default: return "?";
    }
}

// A random tree of a few hundred objects: integers at the 2^8, 2^16, 2^32
// and 2^63 boundaries, negatives, doubles, booleans, ASCII and non-ASCII
// strings (with the characters XML must escape), data, nested containers.
class RandomTree {
public:
    explicit RandomTree(uint64_t seed) : rng_(seed) {}

    TWObject *make(uint32_t targetObjects = 400)
    {
        budget_ = targetObjects;
        TWDictionary *top = TWDictionaryWithCapacity(8);
        uint32_t i = 0;
        while (budget_ > 0) {
            TWString *key = key_(i++);
            TWObject *value = item(0);
            TWDictionarySetObjectForKey(top, value, key);
            TWObjectRelease(key);
            TWObjectRelease(value);
        }
        return top;
    }

private:
    uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }

    TWString *key_(uint32_t i)
    {
        static const char *const names[] = {"name", "features", "ü-key", "a&b<c>", "deviceID", "日本", "x"};
        std::string k = names[pick(7)];
        k.append("-").append(std::to_string(i));
        return TWStringWithCString(k.c_str(), 0);
    }

    TWString *string()
    {
        static const char *const pieces[] = {"a",  "Hello", " ", "&", "<", ">", "\"", "'", "é", "ß",   "日本語",
                                             "😀", "x\ty", "{", "}", "\\", "/", "€",  "0", "Ω", "tail "};
        std::string s;
        uint32_t n = pick(8);
        for (uint32_t i = 0; i < n; i++) s += pieces[pick(21)];
        if (pick(4) == 0) s += std::string(pick(40), 'q');  // long enough for the extended count
        return TWStringWithCString(s.c_str(), uint32_t(s.size()));
    }

    TWObject *number()
    {
        static const uint64_t unsignedValues[] = {0,          1,           254,         255,        256,
                                                  65535,      65536,       65537,       0xFFFFFFFF, 0x100000000ull,
                                                  1ull << 62, (1ull << 63) - 1, 1ull << 63, ~0ull, 1234567890123ull};
        static const int32_t signedValues[] = {-1, -2, -128, -129, -255, -256, -32768, -65536, INT32_MIN, 7};
        static const double doubles[] = {0.5, -1.25, 0.1, 1e-7, 1e300, -0.0, 3.141592653589793, 1e17, 123456.789};
        switch (pick(5)) {
        case 0: {
            uint64_t v = unsignedValues[pick(15)];
            return v <= 0xFFFFFFFF && pick(2) ? TWNumberWithUInt32Value(uint32_t(v)) : TWNumberWithUInt64Value(v);
        }
        case 1: return TWNumberWithSInt32Value(signedValues[pick(10)]);
        case 2: return TWNumberWithDoubleValue(doubles[pick(9)]);
        case 3: return TWNumberWithDoubleValue(double(int64_t(rng_() % 2000001) - 1000000) / 1024.0);
        default: return TWNumberWithBoolValue(int(pick(2)));
        }
    }

    TWObject *item(int depth)
    {
        if (budget_ > 0) budget_--;
        uint32_t kind = pick(depth < 4 ? 8 : 5);
        switch (kind) {
        case 0:
        case 1: return number();
        case 2:
        case 3: return string();
        case 4: {
            std::vector<uint8_t> bytes(pick(3) == 0 ? pick(40) : pick(8));
            for (auto &b : bytes) b = uint8_t(rng_());
            return TWDataWithBytes(bytes.data(), uint32_t(bytes.size()));
        }
        case 5: {
            TWArray *a = TWArrayWithCapacity(4);
            uint32_t n = pick(pick(4) == 0 ? 20 : 6);
            for (uint32_t i = 0; i < n && budget_ > 0; i++) {
                TWObject *v = item(depth + 1);
                TWArrayAddObject(a, v);
                TWObjectRelease(v);
            }
            return a;
        }
        default: {
            TWDictionary *d = TWDictionaryWithCapacity(4);
            uint32_t n = pick(pick(4) == 0 ? 18 : 6);
            for (uint32_t i = 0; i < n && budget_ > 0; i++) {
                TWString *k = key_(i);
                TWObject *v = item(depth + 1);
                TWDictionarySetObjectForKey(d, v, k);
                TWObjectRelease(k);
                TWObjectRelease(v);
            }
            return d;
        }
        }
    }

    std::mt19937_64 rng_;
    uint32_t budget_ = 0;
};

inline TWData *bytes(const std::vector<uint8_t> &v) { return TWDataWithBytes(v.data(), uint32_t(v.size())); }

inline TWObject *decodeBytes(const std::vector<uint8_t> &v)
{
    TWData *d = bytes(v);
    TWObject *o = TWPlistDecode(d);
    TWObjectRelease(d);
    return o;
}

inline TWObject *decodeText(const std::string &text)
{
    TWString *s = TWStringWithCString(text.c_str(), uint32_t(text.size()));
    TWObject *o = TWPlistDecode(s);
    TWObjectRelease(s);
    return o;
}

inline std::vector<uint8_t> encodeBytes(const TWObject *o, int format)
{
    TWObject *e = TWPlistEncode(o, format);
    std::vector<uint8_t> out;
    if (!e) return out;
    const uint8_t *p = format == kTWPlistFormatBinary ? TWDataGetBytes(e)
                                                      : reinterpret_cast<const uint8_t *>(TWStringCString(e));
    uint32_t n = format == kTWPlistFormatBinary ? TWDataGetLength(e) : TWStringGetLength(e);
    out.assign(p, p + n);
    TWObjectRelease(e);
    return out;
}

inline std::string encodeText(const TWObject *o, int format)
{
    auto v = encodeBytes(o, format);
    return std::string(v.begin(), v.end());
}

}  // namespace plisttest
