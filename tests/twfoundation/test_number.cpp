#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "twfoundation/twfoundation.h"

namespace {

struct Expect {
    const char *name;
    TWObject *(*make)();
    uint32_t u32;
    int32_t s32;
    uint64_t u64;
    double d;
    bool b;
};

}  // namespace

TEST(Numbers, ConversionTable)
{
    const Expect cases[] = {
        {"s32 -1", [] { return TWNumberWithSInt32Value(-1); }, 4294967295u, -1, 4294967295ull, -1.0, true},
        {"double 3.9", [] { return TWNumberWithDoubleValue(3.9); }, 3, 3, 3, 3.9, true},
        {"double -0.5", [] { return TWNumberWithDoubleValue(-0.5); }, 0, 0, 0, -0.5, true},
        {"double 1e10", [] { return TWNumberWithDoubleValue(1e10); }, uint32_t(10000000000ull), INT32_MIN,
         10000000000ull, 1e10, true},
        {"double -1.0", [] { return TWNumberWithDoubleValue(-1.0); }, 0xffffffffu, -1, UINT64_MAX, -1.0, true},
        {"double 2^63", [] { return TWNumberWithDoubleValue(9223372036854775808.0); }, 0, INT32_MIN,
         9223372036854775808ull, 9223372036854775808.0, true},
        {"bool 7", [] { return TWNumberWithBoolValue(7); }, 1, 1, 1, 1.0, true},
        {"u64 2^32", [] { return TWNumberWithUInt64Value(4294967296ull); }, 0, 0, 4294967296ull, 4294967296.0, true},
        {"u64 max", [] { return TWNumberWithUInt64Value(UINT64_MAX); }, 0xffffffffu, -1, UINT64_MAX, 18446744073709551615.0, true},
        {"u32 0", [] { return TWNumberWithUInt32Value(0); }, 0, 0, 0, 0.0, false},
        {"string 42abc", [] { return TWStringWithCString("42abc", 0); }, 42, 42, 42, 42.0, true},
        {"string ' 7'", [] { return TWStringWithCString(" 7", 0); }, 7, 7, 7, 7.0, true},
        {"string empty", [] { return TWStringWithCString("", 0); }, 0, 0, 0, 0.0, false},
        {"string true", [] { return TWStringWithCString("true", 0); }, 0, 0, 0, 0.0, false},
        {"string -1", [] { return TWStringWithCString("-1", 0); }, 0xffffffffu, -1, UINT64_MAX, -1.0, false},
        {"string 2", [] { return TWStringWithCString("2", 0); }, 2, 2, 2, 2.0, true},
        {"string 1.5", [] { return TWStringWithCString("1.5", 0); }, 1, 1, 1, 1.5, true},
        {"string 8589934592", [] { return TWStringWithCString("8589934592", 0); }, 0, 0, 8589934592ull, 8589934592.0, true},
        {"null", [] { return (TWObject *)nullptr; }, 0, 0, 0, 0.0, false},
        {"data", [] { return TWDataWithBytes("\x05\x00\x00\x00", 4); }, 0, 0, 0, 0.0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TWObject *n = c.make();
        EXPECT_EQ(TWNumberUInt32Value(n), c.u32);
        EXPECT_EQ(TWNumberSInt32Value(n), c.s32);
        EXPECT_EQ(TWNumberUInt64Value(n), c.u64);
        EXPECT_DOUBLE_EQ(TWNumberDoubleValue(n), c.d);
        EXPECT_EQ(TWNumberBoolValue(n), c.b);
        TWObjectRelease(n);
    }
    TWNumber *nan = TWNumberWithDoubleValue(NAN);
    EXPECT_TRUE(TWNumberBoolValue(nan));
    EXPECT_EQ(TWNumberSInt32Value(nan), INT32_MIN);
    TWObjectRelease(nan);
}

TEST(Numbers, SettersCopyOverwriteAndText)
{
    TWNumber *n = TWNumberWithUInt32Value(1);
    TWNumberSetUInt64Value(n, 1ull << 33);
    EXPECT_EQ(TWNumberGetType(n), kTWNumberTypeUInt64);
    EXPECT_EQ(TWNumberUInt64Value(n), 1ull << 33);
    TWNumberSetSInt32Value(n, -5);
    EXPECT_EQ(TWNumberUInt64Value(n), 4294967291ull);  // no stale high half
    TWNumberSetBoolValue(n, 2);
    EXPECT_TRUE(TWNumberBoolValue(n));
    EXPECT_EQ(TWNumberUInt32Value(n), 1u);

    TWNumber *copy = TWNumberCopy(n);
    EXPECT_EQ(TWNumberGetType(copy), kTWNumberTypeBool);
    EXPECT_EQ(TWNumberCopy(nullptr), nullptr);
    TWNumber *d = TWNumberWithDoubleValue(2.25);
    EXPECT_TRUE(TWNumberOverwrite(copy, d));
    EXPECT_EQ(TWNumberGetType(copy), kTWNumberTypeDouble);
    EXPECT_DOUBLE_EQ(TWNumberDoubleValue(copy), 2.25);

    struct {
        TWObject *n;
        const char *value, *text;
    } forms[] = {
        {TWNumberWithUInt32Value(4000000000u), "4000000000", "4000000000"},
        {TWNumberWithSInt32Value(-7), "-7", "-7"},
        {TWNumberWithDoubleValue(1.5), "1.500000", "1.500000"},
        {TWNumberWithBoolValue(1), "true", "1"},
        {TWNumberWithBoolValue(0), "false", "0"},
        {TWNumberWithUInt64Value(18446744073709551615ull), "18446744073709551615", "18446744073709551615"},
    };
    for (auto &f : forms) {
        TWString *v = TWNumberStringValue(f.n), *t = TWStringWithTWNumber(f.n);
        EXPECT_STREQ(TWStringCString(v), f.value);
        EXPECT_STREQ(TWStringCString(t), f.text);
        TWObjectRelease(v);
        TWObjectRelease(t);
        TWObjectRelease(f.n);
    }
    TWObjectRelease(n);
    TWObjectRelease(copy);
    TWObjectRelease(d);
}
