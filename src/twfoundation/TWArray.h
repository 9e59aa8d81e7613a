// TWArray: an ordered list of objects that it retains.
#pragma once

#include "twfoundation/TWObject.h"

typedef int8_t (*TWArrayComparator)(TWObject *a, TWObject *b);

TWArray *TWArrayWithCapacity(uint32_t capacity);
TWArray *TWArrayWithObjects(TWObject *first, ...);
TWArray *TWArrayWithCStrings(const char *first, ...);
TWArray *TWArrayCopy(const TWArray *array);
uint32_t TWArrayCount(const TWArray *array);
uint32_t TWArrayCapacity(const TWArray *array);
TWObject *TWArrayObjectAtIndex(const TWArray *array, uint32_t index);
TWArray *TWArrayArrayObjectAtIndex(const TWArray *array, uint32_t index);
TWData *TWArrayDataObjectAtIndex(const TWArray *array, uint32_t index);
TWDictionary *TWArrayDictionaryObjectAtIndex(const TWArray *array, uint32_t index);
TWNumber *TWArrayNumberObjectAtIndex(const TWArray *array, uint32_t index);
TWString *TWArrayStringObjectAtIndex(const TWArray *array, uint32_t index);
void TWArrayAddObject(TWArray *array, TWObject *object);
void TWArrayInsertObjectAtIndex(TWArray *array, TWObject *object, uint32_t index);
void TWArrayReplaceObjectAtIndex(TWArray *array, uint32_t index, TWObject *object);
void TWArrayRemoveObjectAtIndex(TWArray *array, uint32_t index);
bool TWArrayRemoveObject(TWArray *array, const TWObject *object);
bool TWArrayContainsObject(const TWArray *array, const TWObject *object);
int32_t TWArrayIndexOfObject(const TWArray *array, const TWObject *object);
void TWArraySort(TWArray *array);
void TWArraySortEx(TWArray *array, TWArrayComparator comparator);
void TWArraySortWithKeyPath(TWArray *array, const TWObject *key);

TWArray *TWStringComponentsSeperatedByString(const TWString *string, const char *separator);
TWArray *CStringComponentsSeperatedByString(const char *text, const char *separator);
TWArray *TWStringComponentsSeperatedByCharacters(const TWString *string, const char *set);
TWArray *CStringComponentsSeperatedByCharacters(const char *text, const char *set);
