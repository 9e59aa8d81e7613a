// TWMutableString: an editable text with a work buffer.
#pragma once

#include "twfoundation/TWObject.h"

TWMutableString *TWStringCreateMutable(uint32_t size);
const char *TWMutableStringCString(const TWMutableString *string);
uint32_t TWMutableStringGetLength(const TWMutableString *string);
bool TWMutableStringInsertCString(TWMutableString *string, const char *text, uint32_t index);
bool TWMutableStringInsertTWString(TWMutableString *string, const TWString *text, uint32_t index);
bool TWMutableStringDelete(TWMutableString *string, uint32_t location, uint32_t length);
bool TWMutableStringReplace(TWMutableString *string, uint32_t location, uint32_t length, const char *text);
bool TWMutableStringReplaceWithTWString(TWMutableString *string, uint32_t location, uint32_t length,
                                       const TWString *text);
bool TWMutableStringReplaceOccurancesOfStringWithString(TWMutableString *string, const char *target,
                                                        const char *replacement);
TWMutableString *TWMutableStringCopy(const TWMutableString *string);
