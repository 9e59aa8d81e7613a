// TWNumber: one numeric or boolean value that keeps the kind it was made with;
// every getter converts from that kind and also parses a TWString in its place.
#pragma once

#include "twfoundation/TWObject.h"

enum : uint32_t {
    kTWNumberTypeUInt32 = 0,
    kTWNumberTypeSInt32 = 1,
    kTWNumberTypeDouble = 2,
    kTWNumberTypeBool = 3,
    kTWNumberTypeUInt64 = 4,
};

TWNumber *TWNumberWithUInt32Value(uint32_t value);
TWNumber *TWNumberWithSInt32Value(int32_t value);
TWNumber *TWNumberWithDoubleValue(double value);
TWNumber *TWNumberWithBoolValue(int value);
TWNumber *TWNumberWithUInt64Value(uint64_t value);

void TWNumberSetUInt32Value(TWNumber *number, uint32_t value);
void TWNumberSetSInt32Value(TWNumber *number, int32_t value);
void TWNumberSetDoubleValue(TWNumber *number, double value);
void TWNumberSetBoolValue(TWNumber *number, int value);
void TWNumberSetUInt64Value(TWNumber *number, uint64_t value);

uint32_t TWNumberGetType(const TWNumber *number);
TWNumber *TWNumberCopy(const TWNumber *number);
bool TWNumberOverwrite(TWNumber *destination, const TWNumber *source);

uint32_t TWNumberUInt32Value(const TWObject *number);
int32_t TWNumberSInt32Value(const TWObject *number);
uint64_t TWNumberUInt64Value(const TWObject *number);
double TWNumberDoubleValue(const TWObject *number);
bool TWNumberBoolValue(const TWObject *number);

TWString *TWNumberStringValue(const TWNumber *number);

// An immortal constant number; `value` carries the unsigned, bool and 64-bit
// kinds, `svalue` the signed kind and `dvalue` the double kind.
TWNumber *__TWNumberMakeConstant(uint32_t kind, uint64_t value, int32_t svalue, double dvalue);
