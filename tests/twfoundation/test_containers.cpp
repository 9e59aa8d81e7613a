#include <gtest/gtest.h>

#include <string>
#include <strings.h>
#include <vector>

#include "twfoundation/twfoundation.h"

namespace {

std::vector<std::string> texts(TWArray *a, bool release = true)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < TWArrayCount(a); i++) {
        TWObject *o = TWArrayObjectAtIndex(a, i);
        out.push_back(TWObjectGetType(o) == kTWObjectTypeString ? TWStringCString(o) : "<?>");
    }
    if (release) TWObjectRelease(a);
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(Arrays, GrowthInsertRemove)
{
    TWArray *a = TWArrayWithCapacity(8);
    TWString *s = TWStringWithCString("x", 0);
    for (int i = 0; i < 8; i++) TWArrayAddObject(a, s);
    EXPECT_EQ(TWArrayCapacity(a), 8u);
    TWArrayAddObject(a, s);
    EXPECT_EQ(TWArrayCapacity(a), 16u);
    EXPECT_EQ(TWObjectGetRetainCount(s), 10);
    TWObjectRelease(a);
    EXPECT_EQ(TWObjectGetRetainCount(s), 1);
    TWObjectRelease(s);

    a = TWArrayWithCapacity(0);
    TWArrayAddObject(a, TWSTR("b"));
    EXPECT_EQ(TWArrayCapacity(a), 8u);
    TWArrayInsertObjectAtIndex(a, TWSTR("a"), 0);
    TWArrayInsertObjectAtIndex(a, TWSTR("d"), 2);
    TWArrayInsertObjectAtIndex(a, TWSTR("c"), 2);
    TWArrayInsertObjectAtIndex(a, TWSTR("z"), 9);  // past the end: ignored
    EXPECT_EQ(texts(a, false), (V{"a", "b", "c", "d"}));
    TWArrayReplaceObjectAtIndex(a, 3, TWSTR("D"));
    TWArrayReplaceObjectAtIndex(a, 4, TWSTR("E"));
    TWArrayRemoveObjectAtIndex(a, 0);
    TWArrayRemoveObjectAtIndex(a, 7);
    EXPECT_EQ(texts(a, false), (V{"b", "c", "D"}));
    TWString *c = TWStringWithCString("c", 0);
    EXPECT_TRUE(TWArrayContainsObject(a, c));
    EXPECT_EQ(TWArrayIndexOfObject(a, c), 1);
    EXPECT_TRUE(TWArrayRemoveObject(a, c));
    EXPECT_FALSE(TWArrayRemoveObject(a, c));
    EXPECT_EQ(TWArrayIndexOfObject(a, c), 0x7fffffff);
    EXPECT_EQ(TWArrayIndexOfObject(nullptr, c), 0x7fffffff);
    EXPECT_EQ(TWArrayObjectAtIndex(a, 5), nullptr);
    EXPECT_EQ(TWArrayStringObjectAtIndex(a, 0), TWSTR("b"));
    EXPECT_EQ(TWArrayNumberObjectAtIndex(a, 0), nullptr);
    TWObjectRelease(c);
    TWObjectRelease(a);
    EXPECT_EQ(TWArrayCount(nullptr), 0u);
    EXPECT_EQ(texts(TWArrayWithCStrings("p", "q", nullptr)), (V{"p", "q"}));
}

TEST(Arrays, Sorting)
{
    EXPECT_EQ(texts([] {
                  TWArray *a = TWArrayWithCStrings("b", "A", "c", nullptr);
                  TWArraySort(a);
                  return a;
              }()),
              (V{"A", "b", "c"}));

    // A larger shuffled set, with duplicates and bytes above 127.
    std::vector<std::string> words = {"delta", "Alpha", "\xc3\xa9t\xc3\xa9", "charlie", "bravo", "alpha2",
                                      "echo",  "delta", "Zulu",             "yankee",  "x",     "\xe2\x82\xac"};
    TWArray *a = TWArrayWithCapacity(0);
    for (auto &w : words) {
        TWString *s = TWStringWithCString(w.c_str(), 0);
        TWArrayAddObject(a, s);
        TWObjectRelease(s);
    }
    TWArraySort(a);
    V sorted = texts(a);
    for (size_t i = 1; i < sorted.size(); i++) EXPECT_LE(strcasecmp(sorted[i - 1].c_str(), sorted[i].c_str()), 0);
    EXPECT_EQ(sorted.size(), words.size());

    TWArray *nums = TWArrayWithCapacity(0);
    for (int v : {5, 3, 9, 1, 7, 3}) {
        TWNumber *n = TWNumberWithSInt32Value(v);
        TWArrayAddObject(nums, n);
        TWObjectRelease(n);
    }
    TWArraySortEx(nums, [](TWObject *x, TWObject *y) -> int8_t {
        int32_t a = TWNumberSInt32Value(x), b = TWNumberSInt32Value(y);
        return int8_t(a < b ? -1 : a > b);
    });
    std::vector<int> order;
    for (uint32_t i = 0; i < TWArrayCount(nums); i++) order.push_back(TWNumberSInt32Value(TWArrayObjectAtIndex(nums, i)));
    EXPECT_EQ(order, (std::vector<int>{1, 3, 3, 5, 7, 9}));
    TWObjectRelease(nums);

    TWArray *dicts = TWArrayWithCapacity(0);
    for (const char *name : {"Kitchen", "bedroom", "Attic"}) {
        TWString *s = TWStringWithCString(name, 0);
        TWDictionary *d = TWDictionaryWithObjectsAndKeys(s, TWSTR("name"), nullptr);
        TWArrayAddObject(dicts, d);
        TWObjectRelease(d);
        TWObjectRelease(s);
    }
    TWArraySortWithKeyPath(dicts, TWSTR("name"));
    V names;
    for (uint32_t i = 0; i < TWArrayCount(dicts); i++)
        names.push_back(TWStringCString(TWDictionaryObjectForCKey(TWArrayObjectAtIndex(dicts, i), "name")));
    EXPECT_EQ(names, (V{"Attic", "bedroom", "Kitchen"}));
    TWObjectRelease(dicts);
}

TEST(Arrays, Splitting)
{
    struct {
        const char *text, *separator;
        V parts;
    } cases[] = {
        {"a,,b", ",", {"a", "b"}},    {"/a//b/", "/", {"a", "b"}},    {"", ",", {""}},
        {",,,", ",", {}},             {"abc", ",", {"abc"}},          {"k: v\r\nk2: v2", "\r\n", {"k: v", "k2: v2"}},
        {"a::b:c", "::", {"a", "b:c"}},
    };
    for (auto &c : cases) EXPECT_EQ(texts(CStringComponentsSeperatedByString(c.text, c.separator)), c.parts) << c.text;
    EXPECT_EQ(texts(CStringComponentsSeperatedByCharacters("a b\tc  d", " \t")), (V{"a", "b", "c", "d"}));
    TWString *s = TWStringWithCString("1.2.3", 0);
    EXPECT_EQ(texts(TWStringComponentsSeperatedByString(s, ".")), (V{"1", "2", "3"}));
    EXPECT_EQ(texts(TWStringComponentsSeperatedByCharacters(s, ".")), (V{"1", "2", "3"}));
    TWObjectRelease(s);
    EXPECT_EQ(TWStringComponentsSeperatedByString(nullptr, "."), nullptr);
}

TEST(Dictionaries, KeyRules)
{
    TWDictionary *d = TWDictionaryWithCapacity(0);
    TWNumber *u1 = TWNumberWithUInt32Value(1), *s1 = TWNumberWithSInt32Value(1), *t = TWNumberWithBoolValue(1);
    TWString *v1 = TWStringWithCString("one", 0), *v2 = TWStringWithCString("two", 0), *v3 = TWStringWithCString("three", 0);

    TWDictionarySetObjectForKey(d, v1, u1);
    TWDictionarySetObjectForKey(d, v2, t);  // a bool never replaces a non-bool key
    EXPECT_EQ(TWDictionaryCount(d), 2u);
    TWDictionarySetObjectForKey(d, v3, s1);  // same value, other integer kind: replaces
    EXPECT_EQ(TWDictionaryCount(d), 2u);
    EXPECT_EQ(TWDictionaryKeyAtIndex(d, 0), u1);  // the stored key stays
    EXPECT_EQ(TWDictionaryObjectForKey(d, u1), v3);
    EXPECT_EQ(TWDictionaryObjectForStrictKey(d, s1), nullptr);
    EXPECT_EQ(TWDictionaryObjectForStrictKey(d, u1), v3);
    EXPECT_EQ(TWObjectGetRetainCount(v1), 1);  // the replaced value was released

    TWDictionarySetObjectForKey(d, v3, s1);  // the same value again: counts unchanged
    EXPECT_EQ(TWObjectGetRetainCount(v3), 2);

    TWString *keyText = TWStringWithCString("name", 0);
    TWMutableString *mkey = TWStringCreateMutable(0);
    TWMutableStringInsertCString(mkey, "mname", 0);
    TWDictionarySetObjectForKey(d, v1, keyText);
    TWDictionarySetObjectForKey(d, v2, mkey);
    EXPECT_EQ(TWDictionaryObjectForCKey(d, "name"), v1);
    EXPECT_EQ(TWDictionaryObjectForCKey(d, "mname"), nullptr);  // not a plain string key
    EXPECT_EQ(TWDictionaryObjectForCKey(d, "1"), nullptr);
    EXPECT_EQ(TWDictionaryObjectForKey(d, mkey), v2);

    TWString *copy = TWDictionaryStringValueForKey(d, keyText);
    EXPECT_NE(copy, v1);
    EXPECT_STREQ(TWStringCString(copy), "one");
    TWObjectRelease(copy);
    TWNumber *n = TWNumberWithDoubleValue(2.5);
    TWDictionarySetObjectForKey(d, n, TWSTR("rate"));
    TWString *rate = TWDictionaryStringValueForKey(d, TWSTR("rate"));
    EXPECT_STREQ(TWStringCString(rate), "2.500000");
    TWObjectRelease(rate);
    EXPECT_EQ(TWDictionaryStringValueForKey(d, TWSTR("absent")), nullptr);
    EXPECT_EQ(TWDictionaryNumberObjectForKey(d, TWSTR("rate")), n);
    EXPECT_EQ(TWDictionaryStringObjectForKey(d, TWSTR("rate")), nullptr);

    TWDictionaryRemoveObjectForKey(d, u1);
    TWDictionaryRemoveObjectForCKey(d, "name");
    EXPECT_EQ(TWDictionaryCount(d), 3u);
    EXPECT_EQ(TWObjectGetRetainCount(v3), 1);
    TWArray *kv = TWArrayWithCapacity(0);
    TWDictionaryGetKeysAndValues(d, kv);
    EXPECT_EQ(TWArrayCount(kv), 6u);
    EXPECT_EQ(TWArrayObjectAtIndex(kv, 0), t);
    EXPECT_EQ(TWArrayObjectAtIndex(kv, 3), v2);
    TWObjectRelease(kv);

    for (TWObject *o : {d, (TWObject *)u1, (TWObject *)s1, (TWObject *)t, (TWObject *)v1, (TWObject *)v2,
                        (TWObject *)v3, (TWObject *)keyText, (TWObject *)mkey, (TWObject *)n})
        TWObjectRelease(o);
}

TEST(Dictionaries, ConstructionGrowthAndSortKeys)
{
    TWDictionary *one = TWDictionaryWithObjectsAndKeys(TWSTR("v"), TWSTR("k"), TWSTR("dropped"), nullptr);
    EXPECT_EQ(TWDictionaryCount(one), 1u);
    TWObjectRelease(one);

    TWDictionary *d = TWDictionaryWithCapacity(0);
    const char *keys[] = {"delta", "Alpha", "charlie", "bravo", "Echo", "foxtrot", "golf", "hotel", "india"};
    for (const char *k : keys) {
        TWString *key = TWStringWithCString(k, 0), *value = TWStringWithFormat("v-%s", k);
        TWDictionarySetObjectForKey(d, value, key);
        TWObjectRelease(key);
        TWObjectRelease(value);
    }
    EXPECT_EQ(TWDictionaryCapacity(d), 16u);
    TWDictionarySortKeys(d);
    V order;
    for (uint32_t i = 0; i < TWDictionaryCount(d); i++) {
        std::string k = TWStringCString(TWDictionaryKeyAtIndex(d, i));
        order.push_back(k);
        EXPECT_EQ(std::string(TWStringCString(TWDictionaryValueAtIndex(d, i))), "v-" + k);
    }
    EXPECT_EQ(order, (V{"Alpha", "bravo", "charlie", "delta", "Echo", "foxtrot", "golf", "hotel", "india"}));
    TWArray *ks = TWArrayWithCapacity(0);
    TWDictionaryGetKeys(d, ks);
    EXPECT_EQ(texts(ks), order);
    TWObjectRelease(d);
}

TEST(Dictionaries, CopyDeconstantizeAndSearch)
{
    TWDictionary *inner = TWDictionaryWithObjectsAndKeys(TWSTR("deep"), TWSTR("target"), nullptr);
    TWDictionary *inArray = TWDictionaryWithObjectsAndKeys(TWSTR("listed"), TWSTR("only-in-array"), nullptr);
    TWArray *list = TWArrayWithObjects(TWSTR("c"), inArray, nullptr);
    TWDictionary *d = TWDictionaryWithObjectsAndKeys(inner, TWSTR("inner"), list, TWSTR("list"), nullptr);

    EXPECT_STREQ(TWStringCString(TWDictionaryRecursivelySearchWithKey(d, TWSTR("target"), false)), "deep");
    EXPECT_EQ(TWDictionaryRecursivelySearchWithKey(d, TWSTR("only-in-array"), false), nullptr);
    EXPECT_STREQ(TWStringCString(TWDictionaryRecursivelySearchWithKey(d, TWSTR("only-in-array"), true)), "listed");
    EXPECT_EQ(TWDictionaryRecursivelySearchWithKey(nullptr, TWSTR("x"), true), nullptr);
    TWValue *pattern = TWValueWithValue(nullptr);
    EXPECT_EQ(TWDictionaryRecursivelySearchWithRegex(d, pattern, true), nullptr);
    TWObjectRelease(pattern);

    TWDictionary *copy = TWDictionaryCopy(d);
    EXPECT_TRUE(TWObjectEquals(copy, d));
    EXPECT_EQ(TWObjectGetRetainCount(TWDictionaryKeyAtIndex(copy, 0)), 1);  // constants were copied
    TWObjectRelease(copy);

    TWDictionaryDeconstantize(d);
    EXPECT_NE(TWObjectGetRetainCount(TWDictionaryKeyAtIndex(d, 0)), -1);
    TWDictionary *innerNow = TWDictionaryObjectForCKey(d, "inner");
    EXPECT_NE(TWObjectGetRetainCount(TWDictionaryValueAtIndex(innerNow, 0)), -1);
    TWArray *listNow = TWDictionaryObjectForCKey(d, "list");
    EXPECT_NE(TWObjectGetRetainCount(TWArrayObjectAtIndex(listNow, 0)), -1);
    EXPECT_NE(TWObjectGetRetainCount(TWDictionaryKeyAtIndex(TWArrayObjectAtIndex(listNow, 1), 0)), -1);
    EXPECT_STREQ(TWStringCString(TWDictionaryRecursivelySearchWithKey(d, TWSTR("target"), false)), "deep");

    for (TWObject *o : {d, inner, inArray, list}) TWObjectRelease(o);
}

TEST(MutableStrings, Editing)
{
    TWMutableString *m = TWStringCreateMutable(0);
    EXPECT_STREQ(TWMutableStringCString(nullptr), "(null)");
    EXPECT_EQ(TWMutableStringGetLength(nullptr), 0u);
    EXPECT_TRUE(TWMutableStringInsertCString(m, "world", 0));
    EXPECT_TRUE(TWMutableStringInsertCString(m, "hello ", 0));
    EXPECT_FALSE(TWMutableStringInsertCString(m, "x", 99));
    TWString *bang = TWStringWithCString("!", 0);
    EXPECT_TRUE(TWMutableStringInsertTWString(m, bang, 11));
    EXPECT_STREQ(TWMutableStringCString(m), "hello world!");
    EXPECT_TRUE(TWMutableStringReplace(m, 0, 5, "goodbye"));
    EXPECT_TRUE(TWMutableStringDelete(m, 7, 6));
    EXPECT_STREQ(TWMutableStringCString(m), "goodbye!");
    EXPECT_FALSE(TWMutableStringDelete(m, 7, 2));
    EXPECT_TRUE(TWMutableStringReplaceWithTWString(m, 7, 1, bang));
    EXPECT_TRUE(TWMutableStringReplaceOccurancesOfStringWithString(m, "o", "0"));
    EXPECT_STREQ(TWMutableStringCString(m), "g00dbye!");
    EXPECT_EQ(TWMutableStringGetLength(m), 8u);

    // Growing past the initial 8192 bytes.
    std::string big(9000, 'b');
    EXPECT_TRUE(TWMutableStringInsertCString(m, big.c_str(), 0));
    EXPECT_EQ(TWMutableStringGetLength(m), 9008u);
    EXPECT_EQ(std::string(TWMutableStringCString(m) + 9000), "g00dbye!");
    EXPECT_EQ(TWMutableStringCopy(m), nullptr);

    TWMutableString *fixed = TWStringCreateMutable(4);
    EXPECT_TRUE(TWMutableStringInsertCString(fixed, "abc", 0));
    EXPECT_FALSE(TWMutableStringInsertCString(fixed, "d", 3));  // would not fit its fixed size
    EXPECT_STREQ(TWMutableStringCString(fixed), "abc");
    for (TWObject *o : {m, bang, fixed}) TWObjectRelease(o);
}
