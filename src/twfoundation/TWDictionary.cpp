#include <algorithm>
#include <cstdarg>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

using namespace tw;

namespace {

bool isDictionary(const TWObject *o) { return o && o->type == kTWObjectTypeDictionary; }
bool editable(const TWObject *o) { return isDictionary(o) && !o->constant; }

void ensureRoom(TWDictionaryPayload &d)
{
    if (d.count < d.capacity) return;
    d.capacity += 8;
    d.keys = static_cast<TWObject **>(xrealloc(d.keys, size_t(d.capacity) * sizeof(TWObject *)));
    d.values = static_cast<TWObject **>(xrealloc(d.values, size_t(d.capacity) * sizeof(TWObject *)));
    std::memset(d.keys + d.count, 0, size_t(d.capacity - d.count) * sizeof(TWObject *));
    std::memset(d.values + d.count, 0, size_t(d.capacity - d.count) * sizeof(TWObject *));
}

}  // namespace

// Setting requires the same tag and, for numbers, the same kind or neither a bool.
bool tw::dictionaryKeyReplaces(const TWObject *given, const TWObject *stored)
{
    if (!TWObjectEquals(given, stored)) return false;
    if (!given || !stored) return true;
    if (given->type != stored->type) return false;
    if (given->type == kTWObjectTypeNumber) {
        uint32_t a = given->u.number.kind, b = stored->u.number.kind;
        return a == b || (a != kTWNumberTypeBool && b != kTWNumberTypeBool);
    }
    return true;
}

namespace {

bool keyMatchesStrict(const TWObject *given, const TWObject *stored)
{
    if (!TWObjectEquals(given, stored)) return false;
    if (!given || !stored) return true;
    if (given->type != stored->type) return false;
    return given->type != kTWObjectTypeNumber || given->u.number.kind == stored->u.number.kind;
}

int64_t indexOfKey(const TWDictionary *d, const TWObject *key)
{
    if (!isDictionary(d)) return -1;
    for (uint32_t i = 0; i < d->u.dictionary.count; i++)
        if (TWObjectEquals(key, d->u.dictionary.keys[i])) return i;
    return -1;
}

int64_t indexOfCKey(const TWDictionary *d, const char *key)
{
    if (!isDictionary(d) || !key) return -1;
    for (uint32_t i = 0; i < d->u.dictionary.count; i++) {
        const TWObject *k = d->u.dictionary.keys[i];
        if (k && k->type == kTWObjectTypeString && std::strcmp(TWStringCString(k), key) == 0) return i;
    }
    return -1;
}

void removeAt(TWDictionaryPayload &d, uint32_t index)
{
    TWObject *key = d.keys[index], *value = d.values[index];
    size_t tail = size_t(d.count - index - 1) * sizeof(TWObject *);
    std::memmove(d.keys + index, d.keys + index + 1, tail);
    std::memmove(d.values + index, d.values + index + 1, tail);
    d.count--;
    d.keys[d.count] = nullptr;
    d.values[d.count] = nullptr;
    TWObjectRelease(key);
    TWObjectRelease(value);
}

TWObject *deconstantized(TWObject *o);

void deconstantizeArray(TWArray *array)
{
    for (uint32_t i = 0; i < TWArrayCount(array); i++) {
        TWObject *item = TWArrayObjectAtIndex(array, i);
        TWObject *replacement = deconstantized(item);
        if (replacement != item) {
            TWArrayReplaceObjectAtIndex(array, i, replacement);
            TWObjectRelease(replacement);
        } else if (item && item->type == kTWObjectTypeDictionary) {
            TWDictionaryDeconstantize(item);
        }
    }
}

// A copy (+1) of a constant, or the object itself (not retained).
TWObject *deconstantized(TWObject *o)
{
    if (o && o->constant) return TWObjectCopy(o);
    return o;
}

TWObject *recursiveSearch(const TWDictionary *d, bool (*match)(const TWObject *key, const void *ctx), const void *ctx,
                          bool searchArrays, int depth)
{
    if (!isDictionary(d) || depth > 256) return nullptr;
    const auto &p = d->u.dictionary;
    for (uint32_t i = 0; i < p.count; i++)
        if (match(p.keys[i], ctx)) return p.values[i];
    for (uint32_t i = 0; i < p.count; i++) {
        TWObject *v = p.values[i];
        if (isDictionary(v)) {
            if (TWObject *found = recursiveSearch(v, match, ctx, searchArrays, depth + 1)) return found;
        } else if (searchArrays && v && v->type == kTWObjectTypeArray) {
            for (uint32_t k = 0; k < TWArrayCount(v); k++) {
                TWObject *item = TWArrayObjectAtIndex(v, k);
                if (!isDictionary(item)) continue;
                if (TWObject *found = recursiveSearch(item, match, ctx, searchArrays, depth + 1)) return found;
            }
        }
    }
    return nullptr;
}

}  // namespace

TWDictionary *TWDictionaryWithCapacity(uint32_t capacity)
{
    TWObject *d = TWObjectCreate(kTWObjectTypeDictionary);
    d->u.dictionary.capacity = capacity;
    d->u.dictionary.keys = static_cast<TWObject **>(xcalloc(capacity, sizeof(TWObject *)));
    d->u.dictionary.values = static_cast<TWObject **>(xcalloc(capacity, sizeof(TWObject *)));
    return d;
}

TWDictionary *TWDictionaryWithObjectsAndKeys(TWObject *firstValue, ...)
{
    uint32_t pairs = 0;
    va_list args;
    va_start(args, firstValue);
    for (TWObject *v = firstValue; v;) {
        TWObject *k = va_arg(args, TWObject *);
        if (!k) break;
        pairs++;
        v = va_arg(args, TWObject *);
    }
    va_end(args);
    TWDictionary *d = TWDictionaryWithCapacity(pairs);
    va_start(args, firstValue);
    for (TWObject *v = firstValue; v;) {
        TWObject *k = va_arg(args, TWObject *);
        if (!k) break;
        TWDictionarySetObjectForKey(d, v, k);
        v = va_arg(args, TWObject *);
    }
    va_end(args);
    return d;
}

TWDictionary *TWDictionaryCopy(const TWDictionary *dictionary)
{
    if (!isDictionary(dictionary)) return nullptr;
    const auto &p = dictionary->u.dictionary;
    TWDictionary *c = TWDictionaryWithCapacity(p.capacity);
    auto &q = c->u.dictionary;
    for (uint32_t i = 0; i < p.count; i++) {
        ensureRoom(q);
        q.keys[q.count] = TWObjectCopy(p.keys[i]);
        q.values[q.count] = TWObjectCopy(p.values[i]);
        q.count++;
    }
    return c;
}

uint32_t TWDictionaryCount(const TWDictionary *d) { return isDictionary(d) ? d->u.dictionary.count : 0; }
uint32_t TWDictionaryCapacity(const TWDictionary *d) { return isDictionary(d) ? d->u.dictionary.capacity : 0; }

TWObject *TWDictionaryKeyAtIndex(const TWDictionary *d, uint32_t index)
{
    if (!isDictionary(d) || index >= d->u.dictionary.count) return nullptr;
    return d->u.dictionary.keys[index];
}

TWObject *TWDictionaryValueAtIndex(const TWDictionary *d, uint32_t index)
{
    if (!isDictionary(d) || index >= d->u.dictionary.count) return nullptr;
    return d->u.dictionary.values[index];
}

void TWDictionarySetObjectForKey(TWDictionary *dictionary, TWObject *value, TWObject *key)
{
    if (!editable(dictionary)) return;
    auto &d = dictionary->u.dictionary;
    for (uint32_t i = 0; i < d.count; i++) {
        if (!tw::dictionaryKeyReplaces(key, d.keys[i])) continue;
        TWObject *old = d.values[i];
        d.values[i] = TWObjectRetain(value);
        TWObjectRelease(old);
        return;
    }
    ensureRoom(d);
    d.keys[d.count] = TWObjectRetain(key);
    d.values[d.count] = TWObjectRetain(value);
    d.count++;
}

TWObject *TWDictionaryObjectForKey(const TWDictionary *d, const TWObject *key)
{
    int64_t i = indexOfKey(d, key);
    return i < 0 ? nullptr : d->u.dictionary.values[i];
}

TWObject *TWDictionaryObjectForCKey(const TWDictionary *d, const char *key)
{
    int64_t i = indexOfCKey(d, key);
    return i < 0 ? nullptr : d->u.dictionary.values[i];
}

TWObject *TWDictionaryObjectForStrictKey(const TWDictionary *d, const TWObject *key)
{
    if (!isDictionary(d)) return nullptr;
    for (uint32_t i = 0; i < d->u.dictionary.count; i++)
        if (keyMatchesStrict(key, d->u.dictionary.keys[i])) return d->u.dictionary.values[i];
    return nullptr;
}

TWArray *TWDictionaryArrayObjectForKey(const TWDictionary *d, const TWObject *k)
{
    return TWObjectAsArray(TWDictionaryObjectForKey(d, k));
}
TWData *TWDictionaryDataObjectForKey(const TWDictionary *d, const TWObject *k)
{
    return TWObjectAsData(TWDictionaryObjectForKey(d, k));
}
TWDictionary *TWDictionaryDictionaryObjectForKey(const TWDictionary *d, const TWObject *k)
{
    return TWObjectAsDictionary(TWDictionaryObjectForKey(d, k));
}
TWNumber *TWDictionaryNumberObjectForKey(const TWDictionary *d, const TWObject *k)
{
    return TWObjectAsNumber(TWDictionaryObjectForKey(d, k));
}
TWString *TWDictionaryStringObjectForKey(const TWDictionary *d, const TWObject *k)
{
    return TWObjectAsString(TWDictionaryObjectForKey(d, k));
}

TWString *TWDictionaryStringValueForKey(const TWDictionary *d, const TWObject *key)
{
    TWObject *v = TWDictionaryObjectForKey(d, key);
    if (!v) return nullptr;
    if (v->type == kTWObjectTypeString) return TWStringCopy(v);
    if (v->type == kTWObjectTypeNumber) return TWStringWithTWNumber(v);
    return nullptr;
}

void TWDictionaryRemoveObjectForKey(TWDictionary *d, const TWObject *key)
{
    if (!editable(d) || !key) return;
    int64_t i = indexOfKey(d, key);
    if (i >= 0) removeAt(d->u.dictionary, uint32_t(i));
}

void TWDictionaryRemoveObjectForCKey(TWDictionary *d, const char *key)
{
    if (!editable(d)) return;
    int64_t i = indexOfCKey(d, key);
    if (i >= 0) removeAt(d->u.dictionary, uint32_t(i));
}

void TWDictionaryGetKeys(const TWDictionary *d, TWArray *array)
{
    if (!isDictionary(d)) return;
    for (uint32_t i = 0; i < d->u.dictionary.count; i++) TWArrayAddObject(array, d->u.dictionary.keys[i]);
}

void TWDictionaryGetKeysAndValues(const TWDictionary *d, TWArray *array)
{
    if (!isDictionary(d)) return;
    for (uint32_t i = 0; i < d->u.dictionary.count; i++) TWArrayAddObject(array, d->u.dictionary.keys[i]);
    for (uint32_t i = 0; i < d->u.dictionary.count; i++) TWArrayAddObject(array, d->u.dictionary.values[i]);
}

void TWDictionarySortKeys(TWDictionary *dictionary)
{
    if (!editable(dictionary)) return;
    auto &d = dictionary->u.dictionary;
    if (d.count < 2) return;
    // Sort the pairs by their keys, each value staying with its own key.
    std::vector<uint32_t> order(d.count);
    for (uint32_t i = 0; i < d.count; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&d](uint32_t a, uint32_t b) { return TWObjectCompare(d.keys[a], d.keys[b]) < 0; });
    TWObject **keys = static_cast<TWObject **>(xcalloc(d.capacity, sizeof(TWObject *)));
    TWObject **values = static_cast<TWObject **>(xcalloc(d.capacity, sizeof(TWObject *)));
    for (uint32_t i = 0; i < d.count; i++) {
        keys[i] = d.keys[order[i]];
        values[i] = d.values[order[i]];
    }
    std::free(d.keys);
    std::free(d.values);
    d.keys = keys;
    d.values = values;
}

void TWDictionaryDeconstantize(TWDictionary *dictionary)
{
    if (!editable(dictionary)) return;
    auto &d = dictionary->u.dictionary;
    for (uint32_t i = 0; i < d.count; i++) {
        TWObject *key = deconstantized(d.keys[i]);
        if (key != d.keys[i]) {
            TWObjectRelease(d.keys[i]);
            d.keys[i] = key;
        }
        TWObject *value = deconstantized(d.values[i]);
        if (value != d.values[i]) {
            TWObjectRelease(d.values[i]);
            d.values[i] = value;
        }
        if (isDictionary(value))
            TWDictionaryDeconstantize(value);
        else if (value && value->type == kTWObjectTypeArray)
            deconstantizeArray(value);
    }
}

TWObject *TWDictionaryRecursivelySearchWithKey(const TWDictionary *dictionary, const TWObject *key, bool searchArrays)
{
    if (!key) return nullptr;
    return recursiveSearch(
        dictionary, [](const TWObject *k, const void *ctx) { return TWObjectEquals(static_cast<const TWObject *>(ctx), k); },
        key, searchArrays, 0);
}

TWObject *TWDictionaryRecursivelySearchWithRegex(const TWDictionary *, const TWValue *, bool)
{
    // Pattern matching is not part of the foundation library: nothing matches.
    return nullptr;
}
