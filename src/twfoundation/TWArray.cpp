#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

using namespace tw;

namespace {

bool isArray(const TWObject *o) { return o && o->type == kTWObjectTypeArray; }
bool editable(const TWObject *o) { return isArray(o) && !o->constant; }

void ensureRoom(TWArrayPayload &a)
{
    if (a.count < a.capacity) return;
    a.capacity += 8;
    a.items = static_cast<TWObject **>(xrealloc(a.items, size_t(a.capacity) * sizeof(TWObject *)));
    std::memset(a.items + a.count, 0, size_t(a.capacity - a.count) * sizeof(TWObject *));
}

// Quicksort on [low, high] with the middle item as pivot; `greater(a, b)`
// tells whether a sorts after b.
template <typename Greater>
void quicksort(TWObject **items, int64_t low, int64_t high, Greater greater)
{
    while (low < high) {
        int64_t middle = (low + high) / 2;
        std::swap(items[low], items[middle]);
        TWObject *pivot = items[low];
        int64_t left = low + 1, right = high;
        while (true) {
            while (left <= right && !greater(items[left], pivot)) left++;
            while (left <= right && greater(items[right], pivot)) right--;
            if (left >= right) break;
            std::swap(items[left], items[right]);
        }
        std::swap(items[low], items[right]);
        // The smaller side by recursion keeps the stack shallow.
        if (right - low < high - right) {
            quicksort(items, low, right - 1, greater);
            low = right + 1;
        } else {
            quicksort(items, right + 1, high, greater);
            high = right - 1;
        }
    }
}

TWArray *split(const char *text, const char *separator, bool byCharacters)
{
    TWArray *parts = TWArrayWithCapacity(0);
    size_t sl = byCharacters ? 1 : std::strlen(separator);
    bool found = false;
    auto matches = [&](const char *p) {
        if (byCharacters) return std::strchr(separator, *p) != nullptr;
        return sl > 0 && std::strncmp(p, separator, sl) == 0;
    };
    std::string gathered;
    auto flush = [&]() {
        if (!gathered.empty()) {
            TWString *s = TWStringWithCString(gathered.data(), uint32_t(gathered.size()));
            TWArrayAddObject(parts, s);
            TWObjectRelease(s);
            gathered.clear();
        }
    };
    for (const char *p = text; *p;) {
        if (matches(p)) {
            found = true;
            flush();
            p += sl;
        } else {
            gathered += *p++;
        }
    }
    if (!found) {
        TWString *whole = TWStringWithCString(text, 0);
        TWArrayAddObject(parts, whole);
        TWObjectRelease(whole);
        return parts;
    }
    flush();
    return parts;
}

}  // namespace

TWArray *TWArrayWithCapacity(uint32_t capacity)
{
    TWObject *a = TWObjectCreate(kTWObjectTypeArray);
    a->u.array.capacity = capacity;
    a->u.array.items = static_cast<TWObject **>(xcalloc(capacity, sizeof(TWObject *)));
    return a;
}

TWArray *TWArrayWithObjects(TWObject *first, ...)
{
    uint32_t count = 0;
    va_list args;
    va_start(args, first);
    for (TWObject *o = first; o; o = va_arg(args, TWObject *)) count++;
    va_end(args);
    TWArray *a = TWArrayWithCapacity(count);
    va_start(args, first);
    for (TWObject *o = first; o; o = va_arg(args, TWObject *)) TWArrayAddObject(a, o);
    va_end(args);
    return a;
}

TWArray *TWArrayWithCStrings(const char *first, ...)
{
    TWArray *a = TWArrayWithCapacity(0);
    va_list args;
    va_start(args, first);
    for (const char *t = first; t; t = va_arg(args, const char *)) {
        TWString *s = TWStringWithCString(t, 0);
        TWArrayAddObject(a, s);
        TWObjectRelease(s);
    }
    va_end(args);
    return a;
}

TWArray *TWArrayCopy(const TWArray *array)
{
    if (!isArray(array)) return nullptr;
    TWArray *c = TWArrayWithCapacity(array->u.array.capacity);
    for (uint32_t i = 0; i < array->u.array.count; i++) {
        TWObject *item = TWObjectCopy(array->u.array.items[i]);
        if (!item) continue;
        TWArrayAddObject(c, item);
        TWObjectRelease(item);
    }
    return c;
}

uint32_t TWArrayCount(const TWArray *array) { return isArray(array) ? array->u.array.count : 0; }
uint32_t TWArrayCapacity(const TWArray *array) { return isArray(array) ? array->u.array.capacity : 0; }

TWObject *TWArrayObjectAtIndex(const TWArray *array, uint32_t index)
{
    if (!isArray(array) || index >= array->u.array.count) return nullptr;
    return array->u.array.items[index];
}

TWArray *TWArrayArrayObjectAtIndex(const TWArray *a, uint32_t i) { return TWObjectAsArray(TWArrayObjectAtIndex(a, i)); }
TWData *TWArrayDataObjectAtIndex(const TWArray *a, uint32_t i) { return TWObjectAsData(TWArrayObjectAtIndex(a, i)); }
TWDictionary *TWArrayDictionaryObjectAtIndex(const TWArray *a, uint32_t i)
{
    return TWObjectAsDictionary(TWArrayObjectAtIndex(a, i));
}
TWNumber *TWArrayNumberObjectAtIndex(const TWArray *a, uint32_t i) { return TWObjectAsNumber(TWArrayObjectAtIndex(a, i)); }
TWString *TWArrayStringObjectAtIndex(const TWArray *a, uint32_t i) { return TWObjectAsString(TWArrayObjectAtIndex(a, i)); }

void TWArrayAddObject(TWArray *array, TWObject *object)
{
    if (!editable(array)) return;
    TWArrayInsertObjectAtIndex(array, object, array->u.array.count);
}

void TWArrayInsertObjectAtIndex(TWArray *array, TWObject *object, uint32_t index)
{
    if (!editable(array)) return;
    auto &a = array->u.array;
    if (index > a.count) return;
    ensureRoom(a);
    std::memmove(a.items + index + 1, a.items + index, size_t(a.count - index) * sizeof(TWObject *));
    a.items[index] = TWObjectRetain(object);
    a.count++;
}

void TWArrayReplaceObjectAtIndex(TWArray *array, uint32_t index, TWObject *object)
{
    if (!editable(array) || index >= array->u.array.count) return;
    TWObject *old = array->u.array.items[index];
    array->u.array.items[index] = TWObjectRetain(object);
    TWObjectRelease(old);
}

void TWArrayRemoveObjectAtIndex(TWArray *array, uint32_t index)
{
    if (!editable(array)) return;
    auto &a = array->u.array;
    if (index >= a.count) return;
    TWObject *old = a.items[index];
    std::memmove(a.items + index, a.items + index + 1, size_t(a.count - index - 1) * sizeof(TWObject *));
    a.count--;
    a.items[a.count] = nullptr;
    TWObjectRelease(old);
}

bool TWArrayRemoveObject(TWArray *array, const TWObject *object)
{
    int32_t index = TWArrayIndexOfObject(array, object);
    if (index == int32_t(kTWNotFound) || !editable(array)) return false;
    TWArrayRemoveObjectAtIndex(array, uint32_t(index));
    return true;
}

bool TWArrayContainsObject(const TWArray *array, const TWObject *object)
{
    return TWArrayIndexOfObject(array, object) != int32_t(kTWNotFound);
}

int32_t TWArrayIndexOfObject(const TWArray *array, const TWObject *object)
{
    if (!isArray(array) || !object) return int32_t(kTWNotFound);
    for (uint32_t i = 0; i < array->u.array.count; i++)
        if (TWObjectEquals(array->u.array.items[i], object)) return int32_t(i);
    return int32_t(kTWNotFound);
}

void TWArraySort(TWArray *array)
{
    if (!editable(array) || array->u.array.count < 2) return;
    quicksort(array->u.array.items, 0, int64_t(array->u.array.count) - 1,
              [](TWObject *a, TWObject *b) { return TWObjectCompare(a, b) > 0; });
}

void TWArraySortEx(TWArray *array, TWArrayComparator comparator)
{
    if (!editable(array) || !comparator || array->u.array.count < 2) return;
    quicksort(array->u.array.items, 0, int64_t(array->u.array.count) - 1,
              [comparator](TWObject *a, TWObject *b) { return comparator(a, b) > 0; });
}

void TWArraySortWithKeyPath(TWArray *array, const TWObject *key)
{
    if (!editable(array) || array->u.array.count < 2) return;
    quicksort(array->u.array.items, 0, int64_t(array->u.array.count) - 1, [key](TWObject *a, TWObject *b) {
        return TWObjectCompare(TWDictionaryObjectForKey(TWObjectAsDictionary(a), key),
                               TWDictionaryObjectForKey(TWObjectAsDictionary(b), key)) > 0;
    });
}

TWArray *TWStringComponentsSeperatedByString(const TWString *string, const char *separator)
{
    if (!string) return nullptr;
    return CStringComponentsSeperatedByString(TWStringCString(string), separator);
}

TWArray *CStringComponentsSeperatedByString(const char *text, const char *separator)
{
    if (!text) return nullptr;
    return split(text, separator ? separator : "", false);
}

TWArray *TWStringComponentsSeperatedByCharacters(const TWString *string, const char *set)
{
    if (!string) return nullptr;
    return CStringComponentsSeperatedByCharacters(TWStringCString(string), set);
}

TWArray *CStringComponentsSeperatedByCharacters(const char *text, const char *set)
{
    if (!text) return nullptr;
    return split(text, set ? set : "", true);
}
