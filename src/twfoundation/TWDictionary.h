// TWDictionary: key/value pairs in insertion order, keys found by TWObjectEquals.
#pragma once

#include "twfoundation/TWObject.h"

TWDictionary *TWDictionaryWithCapacity(uint32_t capacity);
TWDictionary *TWDictionaryWithObjectsAndKeys(TWObject *firstValue, ...);
TWDictionary *TWDictionaryCopy(const TWDictionary *dictionary);
uint32_t TWDictionaryCount(const TWDictionary *dictionary);
uint32_t TWDictionaryCapacity(const TWDictionary *dictionary);
TWObject *TWDictionaryKeyAtIndex(const TWDictionary *dictionary, uint32_t index);
TWObject *TWDictionaryValueAtIndex(const TWDictionary *dictionary, uint32_t index);
void TWDictionarySetObjectForKey(TWDictionary *dictionary, TWObject *value, TWObject *key);
TWObject *TWDictionaryObjectForKey(const TWDictionary *dictionary, const TWObject *key);
TWObject *TWDictionaryObjectForCKey(const TWDictionary *dictionary, const char *key);
TWObject *TWDictionaryObjectForStrictKey(const TWDictionary *dictionary, const TWObject *key);
TWArray *TWDictionaryArrayObjectForKey(const TWDictionary *dictionary, const TWObject *key);
TWData *TWDictionaryDataObjectForKey(const TWDictionary *dictionary, const TWObject *key);
TWDictionary *TWDictionaryDictionaryObjectForKey(const TWDictionary *dictionary, const TWObject *key);
TWNumber *TWDictionaryNumberObjectForKey(const TWDictionary *dictionary, const TWObject *key);
TWString *TWDictionaryStringObjectForKey(const TWDictionary *dictionary, const TWObject *key);
// New string (+1): a copy of a string value or the text of a number value.
TWString *TWDictionaryStringValueForKey(const TWDictionary *dictionary, const TWObject *key);
void TWDictionaryRemoveObjectForKey(TWDictionary *dictionary, const TWObject *key);
void TWDictionaryRemoveObjectForCKey(TWDictionary *dictionary, const char *key);
void TWDictionaryGetKeys(const TWDictionary *dictionary, TWArray *array);
void TWDictionaryGetKeysAndValues(const TWDictionary *dictionary, TWArray *array);
void TWDictionarySortKeys(TWDictionary *dictionary);
void TWDictionaryDeconstantize(TWDictionary *dictionary);
TWObject *TWDictionaryRecursivelySearchWithKey(const TWDictionary *dictionary, const TWObject *key,
                                               bool searchArrays);
TWObject *TWDictionaryRecursivelySearchWithRegex(const TWDictionary *dictionary, const TWValue *pattern,
                                                 bool searchArrays);
