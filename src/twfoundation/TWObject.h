// The reference-counted object model of the foundation library: every value
// the engine passes around (numbers, strings, data, arrays, dictionaries,
// null, values, dates, mutable and attributed strings) is one TWObject.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "twfoundation/TWRange.h"

struct TWObject;
typedef struct TWObject TWObject;
typedef TWObject TWNumber;
typedef TWObject TWString;
typedef TWObject TWData;
typedef TWObject TWArray;
typedef TWObject TWDictionary;
typedef TWObject TWNull;
typedef TWObject TWMutableString;
typedef TWObject TWValue;
typedef TWObject TWMutableAttributedString;
typedef TWObject TWDate;

enum : uint32_t {
    kTWObjectTypeNumber = 1,
    kTWObjectTypeString = 2,
    kTWObjectTypeData = 3,
    kTWObjectTypeArray = 4,
    kTWObjectTypeDictionary = 5,
    kTWObjectTypeNull = 6,
    kTWObjectTypeMutableString = 7,
    kTWObjectTypeValue = 8,
    kTWObjectTypeMutableAttributedString = 9,
    kTWObjectTypeDate = 10,
};

enum : uint32_t {
    kTWValueTypeRange = 0,
    kTWValueTypePointer = 1,
};

typedef void (*TWValueDestroyCallback)(void *pointer);

TWObject *TWObjectCreate(uint32_t type);
TWObject *TWObjectRetain(TWObject *object);
void TWObjectRelease(TWObject *object);
uint32_t TWObjectGetType(const TWObject *object);
int32_t TWObjectGetRetainCount(const TWObject *object);
bool TWObjectGetMutability(const TWObject *object);
TWObject *TWObjectCopy(const TWObject *object);
bool TWObjectEquals(const TWObject *a, const TWObject *b);
// Case-insensitive order of two strings: -1 when a sorts first, 1 when b
// sorts first, 0 when equal or when either is not a string.
int32_t TWObjectCompare(const TWObject *a, const TWObject *b);
TWString *TWObjectDescription(const TWObject *object);
void TWObjectPrint(const TWObject *object);
void TWObjectLPrint(void *ignored, const TWObject *object);
TWArray *TWObjectAsArray(TWObject *object);
TWData *TWObjectAsData(TWObject *object);
TWDictionary *TWObjectAsDictionary(TWObject *object);
TWNumber *TWObjectAsNumber(TWObject *object);
TWString *TWObjectAsString(TWObject *object);
// Turns the destination into a copy of the source in place, keeping the
// record and its retain count.
bool TWObjectOverwrite(TWObject *destination, const TWObject *source);

TWNull *TWNullCreate(void);

TWValue *TWValueWithValue(void *pointer);
TWValue *TWValueWithValueAndDestroyCallback(void *pointer, TWValueDestroyCallback callback);
TWValue *TWValueWithRange(uint32_t location, uint32_t length);
void *TWValueGetPointer(const TWValue *value);
TWRange TWValueTWRangeValue(const TWValue *value);
TWValue *TWValueCopy(const TWValue *value);
