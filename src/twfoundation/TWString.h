// TWString: UTF-8 bytes with a byte length, always NUL-terminated; and the
// CString... helpers on plain NUL-terminated texts.
#pragma once

#include "twfoundation/TWObject.h"

#define TW_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

TWString *TWStringWithCString(const char *text, uint32_t length);
TWString *TWStringWithCStringSafely(const char *text, uint32_t length);
TWString *TWStringCreate(uint32_t room);
TWString *TWStringWithFormat(const char *format, ...) TW_PRINTF(1, 2);
TWString *TWStringWithFormatV(const char *format, va_list args) TW_PRINTF(1, 0);
TWString *TWStringCopy(const TWString *string);
TWString *TWStringWithTWNumber(const TWNumber *number);
TWString *TWStringWithRange(int32_t location, int32_t length);
// NULL when the range does not lie inside the string.
TWString *TWStringSubstringWithRange(const TWString *string, TWRange range);
const char *TWStringCString(const TWString *string);
uint32_t TWStringGetLength(const TWString *string);
TWString *TWStringRetain(TWString *string);
void TWStringRelease(TWString *string);
int TWStringIntValue(const TWString *string);
double TWStringDoubleValue(const TWString *string);
// 0 when a sorts before b, 1 when equal, 2 when after (ASCII case folded).
int TWStringCompare(const TWString *a, const TWString *b);

void TWStringAppendCString(TWString *string, const char *text, uint32_t count);
void TWStringAppendBytes(TWString *string, const void *bytes, uint32_t count);
void TWStringAppendFormat(TWString *string, const char *format, ...) TW_PRINTF(2, 3);
void TWStringAppendFormatV(TWString *string, const char *format, va_list args) TW_PRINTF(2, 0);
void TWStringSetTWString(TWString *string, const TWString *source);
// Replaces the bytes of the range; a range outside the string changes nothing.
void TWStringReplace(TWString *string, TWRange range, const char *replacement);
void TWStringInsertCString(TWString *string, const char *text, uint32_t unused, uint32_t index);
void TWStringUppercaseString(TWString *string);
void TWStringEscapeSpecialCharacters(TWString *string);

TWString *TWStringByReplacingOccurrancesOfString(const char *text, const char *target, const char *replacement);
TWString *TWStringLastPathComponent(const char *path);
TWString *TWStringPathExtension(const char *path);
TWString *TWStringByReplacingLastPathComponent(const char *path, const char *replacement);
TWString *TWStringByStrippingWhiteSpaceAndNewlineCharacters(const TWString *string);
TWString *TWStringByTrimmingWhiteSpaceAndNewlineCharacters(const TWString *string);
TWString *TWStringByEscapingJSON(const TWString *string);
TWString *TWStringByUnescapingJSON(const TWString *string);
TWString *TWStringWithUTF16String(const uint16_t *units, uint32_t count, int byteOrder);
TWString *TWStringWithContentsOfFile(const char *path);
TWString *TWStringWithContentsOfProcess(void);

TWRange CStringRangeOfString(const char *text, const char *needle);
TWRange CStringRangeOfStringInsensitive(const char *text, const char *needle);
TWRange TWStringRangeOfString(const TWString *string, const TWString *needle);
int32_t TWStringAsUTF16String(const TWString *string, uint16_t *buffer, uint32_t bufferSize, int byteOrder);
int TWStringWriteToFileAtPath(const TWString *string, const char *path);

int TWCStringCompare(const char *a, const char *b);
bool CStringEqualToCString(const char *a, const char *b);
bool CStringEqualToCStringInsensitive(const char *a, const char *b);
int CStringIntValue(const char *text);
double CStringDoubleValue(const char *text);
uint32_t CStringNumberOfOccurancesOfString(const char *text, const char *target);
uint32_t CStringNumberOfOccurancesOfCharacters(const char *text, const char *set);
int CStringWithFormat(char *buffer, size_t size, const char *format, ...) TW_PRINTF(3, 4);

// The helpers below write into a caller's buffer of `size` bytes (NUL
// included). They return the length written, or -1 without writing more than
// an empty text when the result does not fit.
int CStringLowercaseString(const char *source, char *destination, size_t size);
int CStringUppercaseString(const char *source, char *destination, size_t size);
int CStringByPercentEscapingString(const char *source, char *destination, size_t size);
// Returns the number of replacements, or -1 when the result does not fit.
int CStringByReplacingCharsInStringWithString(const char *source, const char *set, const char *replacement,
                                              char *destination, size_t size);
int CStringReplacingCharWithString(const char *source, char character, const char *replacement,
                                   char *destination, size_t size);
int CStringStripMultiByteChars(const char *source, char *destination, size_t size);

// Immortal constant string over the literal (cached by the literal's address).
TWString *__TWStringMakeConstantString(const char *literal);

// A constant TWString for a literal, made once per use site.
#define TWSTR(literal)                                                                                       \
    ([]() -> TWString * {                                                                                    \
        static TWString *const s_constant = __TWStringMakeConstantString("" literal);                        \
        return s_constant;                                                                                   \
    }())

// The shared constant empty string.
TWString *TWStringEmpty(void);
