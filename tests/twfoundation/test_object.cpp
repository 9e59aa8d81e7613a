#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/twfoundation.h"

namespace {

struct Owned {
    TWObject *o;
    explicit Owned(TWObject *object) : o(object) {}
    ~Owned() { TWObjectRelease(o); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    operator TWObject *() const { return o; }
};

std::string describe(TWObject *o)
{
    TWString *d = TWObjectDescription(o);
    std::string s(TWStringCString(d), TWStringGetLength(d));
    TWObjectRelease(d);
    return s;
}

}  // namespace

TEST(ObjectModel, ConstantsAreImmortal)
{
    TWString *k = TWSTR("deviceid");
    EXPECT_EQ(TWObjectGetRetainCount(k), -1);
    EXPECT_FALSE(TWObjectGetMutability(k));
    for (int i = 0; i < 5; i++) TWObjectRetain(k);
    for (int i = 0; i < 10; i++) TWObjectRelease(k);
    EXPECT_STREQ(TWStringCString(k), "deviceid");
    static const char literal[] = "literal";
    EXPECT_EQ(__TWStringMakeConstantString(literal), __TWStringMakeConstantString(literal));

    // Edits never touch a constant; copying gives an ordinary string.
    TWStringAppendCString(k, "x", 0);
    EXPECT_STREQ(TWStringCString(k), "deviceid");
    Owned copy(TWObjectCopy(k));
    EXPECT_EQ(TWObjectGetRetainCount(copy), 1);
    EXPECT_TRUE(TWObjectGetMutability(copy));
    EXPECT_TRUE(TWObjectEquals(copy, k));

    TWNumber *c1 = __TWNumberMakeConstant(kTWNumberTypeUInt32, 7, 0, 0);
    EXPECT_EQ(c1, __TWNumberMakeConstant(kTWNumberTypeUInt32, 7, 0, 0));
    EXPECT_NE(c1, __TWNumberMakeConstant(kTWNumberTypeSInt32, 0, 7, 0));
    EXPECT_EQ(TWObjectGetRetainCount(c1), -1);
    TWNumberSetUInt32Value(c1, 9);
    EXPECT_EQ(TWNumberUInt32Value(c1), 7u);
}

TEST(ObjectModel, EqualityRules)
{
    Owned u5(TWNumberWithUInt32Value(5)), d57(TWNumberWithDoubleValue(5.7)), s5(TWNumberWithSInt32Value(5));
    Owned b1(TWNumberWithBoolValue(1)), dn(TWNumberWithDoubleValue(NAN)), l5(TWNumberWithUInt64Value(5));
    Owned l5b(TWNumberWithUInt64Value(5)), dneg(TWNumberWithDoubleValue(-1.0)), sneg(TWNumberWithSInt32Value(-1));
    struct Case {
        TWObject *a, *b;
        bool equal;
    } cases[] = {
        {nullptr, nullptr, true}, {u5, nullptr, false}, {nullptr, u5, false},
        {u5, d57, true},   // the integer side truncates the double
        {d57, u5, false},  // not symmetric
        {u5, s5, true},    {s5, u5, true},   {u5, b1, false}, {b1, u5, true},
        {b1, dn, true},    // NaN counts as true
        {dn, b1, false},   {u5, l5, false}, {l5, u5, false}, {l5, l5b, true},
        {dneg, sneg, true}, {sneg, dneg, true},
    };
    for (const auto &c : cases) EXPECT_EQ(TWObjectEquals(c.a, c.b), c.equal) << describe(c.a) << " vs " << describe(c.b);

    Owned s1(TWStringWithCString("Abc", 0)), s2(TWStringWithCString("Abc", 0)), s3(TWStringWithCString("abc", 0));
    Owned m(TWStringCreateMutable(0));
    TWMutableStringInsertCString(m, "Abc", 0);
    EXPECT_TRUE(TWObjectEquals(s1, s2));
    EXPECT_FALSE(TWObjectEquals(s1, s3));
    EXPECT_TRUE(TWObjectEquals(s1, m));
    EXPECT_TRUE(TWObjectEquals(m, s1));

    Owned e1(TWDataWithBytes(nullptr, 0)), e2(TWDataWithCapacity(16));
    EXPECT_TRUE(TWObjectEquals(e1, e2));

    TWString *ka = TWSTR("a"), *kb = TWSTR("b");
    Owned d1(TWDictionaryWithObjectsAndKeys(u5.o, ka, s5.o, kb, nullptr));
    Owned d2(TWDictionaryWithObjectsAndKeys(s5.o, kb, u5.o, ka, nullptr));
    Owned d3(TWDictionaryWithObjectsAndKeys(u5.o, ka, s5.o, kb, nullptr));
    EXPECT_FALSE(TWObjectEquals(d1, d2));  // insertion order matters
    EXPECT_TRUE(TWObjectEquals(d1, d3));
    Owned a1(TWArrayWithObjects(u5.o, s1.o, nullptr)), a2(TWArrayWithObjects(u5.o, s2.o, nullptr));
    EXPECT_TRUE(TWObjectEquals(a1, a2));

    Owned r1(TWValueWithRange(1, 2)), r2(TWValueWithRange(1, 2)), r3(TWValueWithRange(1, 3));
    EXPECT_TRUE(TWObjectEquals(r1, r2));
    EXPECT_FALSE(TWObjectEquals(r1, r3));
    Owned n1(TWNullCreate()), n2(TWNullCreate());
    EXPECT_TRUE(TWObjectEquals(n1, n2));
}

TEST(ObjectModel, CompareUsesTheFullComparison)
{
    // Byte differences above 127 must not flip the order.
    Owned a(TWStringWithCString("a", 0)), high(TWStringWithCString("\xe9", 0)), A(TWStringWithCString("A", 0));
    Owned b(TWStringWithCString("b", 0)), n(TWNumberWithUInt32Value(1));
    EXPECT_EQ(TWObjectCompare(a, high), -1);
    EXPECT_EQ(TWObjectCompare(high, a), 1);
    EXPECT_EQ(TWObjectCompare(a, A), 0);
    EXPECT_EQ(TWObjectCompare(b, A), 1);
    EXPECT_EQ(TWObjectCompare(a, n), 0);
    EXPECT_EQ(TWObjectCompare(nullptr, a), 0);
}

TEST(ObjectModel, DescriptionAndPrintForms)
{
    EXPECT_EQ(describe(nullptr), "");
    Owned empty(TWArrayWithCapacity(0));
    EXPECT_EQ(describe(empty), "Array (\n)\n");
    Owned one(TWNumberWithUInt32Value(1));
    Owned dict(TWDictionaryWithObjectsAndKeys(one.o, TWSTR("a"), nullptr));
    EXPECT_EQ(describe(dict), "Dictionary {\n  a  =>  1,\n}\n");

    Owned data(TWDataWithBytes("\x01\xab", 2));
    Owned neg(TWNumberWithSInt32Value(-3)), dbl(TWNumberWithDoubleValue(0.5)), t(TWNumberWithBoolValue(1));
    Owned big(TWNumberWithUInt64Value(1ull << 40)), nul(TWNullCreate()), str(TWStringWithCString("x", 0));
    Owned nested(TWArrayWithObjects(data.o, neg.o, dbl.o, t.o, big.o, nul.o, nullptr));
    Owned outer(TWArrayWithObjects(str.o, nested.o, nullptr));
    EXPECT_EQ(describe(outer), "Array (\n"
                               "  x,\n"
                               "  Array (\n"
                               "    <Data(2)>: 0x01ab,\n"
                               "    -3,\n"
                               "    0.500000,\n"
                               "    true,\n"
                               "    1099511627776,\n"
                               "    (null),\n"
                               "  ),\n"
                               ")\n");

    testing::internal::CaptureStdout();
    TWObjectPrint(dict);
    TWObjectPrint(nullptr);
    TWObjectLPrint(nullptr, data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dictionary {\n  a:  1,\n}\n<NULL Object>\n<Data(2)>: 0x01ab\n");
}

TEST(ObjectModel, CopiesAreDeepAndValueCallbacksRunOnce)
{
    static int destroyed;
    destroyed = 0;
    int target = 0;
    TWValue *v = TWValueWithValueAndDestroyCallback(&target, [](void *p) {
        EXPECT_EQ(*static_cast<int *>(p), 0);
        destroyed++;
    });
    TWValue *copy = TWObjectCopy(v);
    EXPECT_EQ(TWValueGetPointer(copy), &target);
    TWObjectRetain(v);
    TWObjectRelease(v);
    EXPECT_EQ(destroyed, 0);
    TWObjectRelease(copy);  // a copy never calls the callback
    EXPECT_EQ(destroyed, 0);
    TWObjectRelease(v);
    EXPECT_EQ(destroyed, 1);

    Owned range(TWValueWithRange(3, 4));
    TWRange r = TWValueTWRangeValue(range);
    EXPECT_EQ(r.location, 3u);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(TWValueTWRangeValue(nullptr).location, kTWNotFound);
    EXPECT_EQ(TWValueGetPointer(range), nullptr);

    Owned inner(TWStringWithCString("in", 0));
    Owned m(TWStringCreateMutable(0));
    Owned arr(TWArrayWithObjects(inner.o, m.o, nullptr));
    Owned arrCopy(TWObjectCopy(arr));
    EXPECT_EQ(TWArrayCount(arrCopy), 1u);  // the mutable string cannot be copied
    EXPECT_NE(TWArrayObjectAtIndex(arrCopy, 0), inner.o);
    EXPECT_TRUE(TWObjectEquals(TWArrayObjectAtIndex(arrCopy, 0), inner));
    EXPECT_EQ(TWObjectCopy(m), nullptr);
    EXPECT_EQ(TWObjectCopy(nullptr), nullptr);
}

TEST(ObjectModel, CastsLendOnlyTheirKind)
{
    Owned s(TWStringWithCString("s", 0)), m(TWStringCreateMutable(0)), d(TWDataWithCapacity(0));
    EXPECT_EQ(TWObjectAsString(s), s.o);
    EXPECT_EQ(TWObjectAsString(m), nullptr);
    EXPECT_EQ(TWObjectAsData(d), d.o);
    EXPECT_EQ(TWObjectAsArray(d), nullptr);
    EXPECT_EQ(TWObjectAsNumber(nullptr), nullptr);
}

TEST(ObjectModel, OverwriteInPlace)
{
    // With itself: unchanged and true.
    Owned s(TWStringWithCString("same", 0));
    EXPECT_TRUE(TWObjectOverwrite(s, s));
    EXPECT_STREQ(TWStringCString(s), "same");

    // With a source that the destination holds (and that dies with the old contents).
    TWArray *holder = TWArrayWithCapacity(0);
    TWArray *child = TWArrayWithCapacity(0);
    TWString *leaf = TWStringWithCString("leaf", 0);
    TWArrayAddObject(child, leaf);
    TWObjectRelease(leaf);
    TWArrayAddObject(holder, child);
    TWObjectRelease(child);  // only the holder keeps the child now
    EXPECT_TRUE(TWObjectOverwrite(holder, child));
    ASSERT_EQ(TWArrayCount(holder), 1u);
    EXPECT_STREQ(TWStringCString(TWArrayObjectAtIndex(holder, 0)), "leaf");
    TWObjectRelease(holder);

    // A dictionary holding its own source value.
    TWDictionary *dict = TWDictionaryWithCapacity(0);
    TWString *val = TWStringWithCString("v", 0);
    TWDictionarySetObjectForKey(dict, val, TWSTR("k"));
    TWObjectRelease(val);
    EXPECT_TRUE(TWObjectOverwrite(dict, val));
    EXPECT_EQ(TWObjectGetType(dict), kTWObjectTypeString);
    EXPECT_STREQ(TWStringCString(dict), "v");
    TWObjectRelease(dict);

    // Kind changes keep the record and its count.
    Owned n(TWNumberWithUInt32Value(1));
    TWObjectRetain(n);
    Owned src(TWDataWithBytes("ab", 2));
    EXPECT_TRUE(TWObjectOverwrite(n, src));
    EXPECT_EQ(TWObjectGetType(n), kTWObjectTypeData);
    EXPECT_EQ(TWObjectGetRetainCount(n), 2);
    EXPECT_TRUE(TWObjectEquals(n, src));
    TWObjectRelease(n);

    // Uncopyable sources turn the destination into null; constants refuse.
    Owned target(TWStringWithCString("t", 0));
    Owned m(TWStringCreateMutable(0));
    EXPECT_FALSE(TWObjectOverwrite(target, m));
    EXPECT_EQ(TWObjectGetType(target), kTWObjectTypeNull);
    EXPECT_FALSE(TWObjectOverwrite(TWSTR("c"), src));
    EXPECT_FALSE(TWObjectOverwrite(nullptr, src));
}
