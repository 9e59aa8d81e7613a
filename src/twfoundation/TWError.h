// TWError: a plain error record (code, tag and a message string it owns).
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct TWError TWError;

TWError *TWErrorCreate(int32_t tag, int32_t code, const char *message);
// The message is cut at 1023 bytes.
TWError *TWErrorCreateWithFormat(int32_t tag, int32_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void TWErrorDestroy(TWError *error);
int32_t TWErrorGetCode(const TWError *error);
int32_t TWErrorGetTag(const TWError *error);
// Borrowed; the constant empty string for NULL.
TWString *TWErrorGetMessage(const TWError *error);
const char *TWErrorGetNativeMessage(const TWError *error);
void TWErrorGetAll(const TWError *error, int32_t *tag, int32_t *code, TWString **message);
