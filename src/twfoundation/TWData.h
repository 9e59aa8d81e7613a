// TWData: a growable byte buffer; and the byte codecs shared by the engine
// (base64, hexadecimal, random bytes, files, TXT record lookup).
#pragma once

#include "twfoundation/TWObject.h"

TWData *TWDataWithBytes(const void *bytes, uint32_t length);
TWData *TWDataWithCapacity(uint32_t capacity);
uint8_t *TWDataGetBytes(const TWData *data);
uint32_t TWDataGetLength(const TWData *data);
void TWDataAppendBytes(TWData *data, const void *bytes, uint32_t count);
void TWDataAppendByte(TWData *data, uint8_t byte);
void TWDataPrependBytes(TWData *data, const void *bytes, uint32_t count);
void TWDataPrependByte(TWData *data, uint8_t byte);
TWData *TWDataCopy(const TWData *data);
void TWDataReset(TWData *data);
// Sets the length, enlarging the buffer (zero-filled) when it is too small.
void TWDataSetLength(TWData *data, uint32_t length);
uint32_t TWDataGetCapacity(const TWData *data);
TWData *TWDataSubDataWithRange(const TWData *data, TWRange range);
uint64_t TWDataAsNumber(const TWData *data, bool littleEndian);
TWString *TWDataBase64EncodedString(const TWData *data);
// NULL when the text is not valid base64.
TWData *TWDataWithBase64EncodedString(const TWString *string);
TWString *TWDataBase16EncodeString(const TWData *data);
TWString *TWDataToHexString(const TWData *data);
TWData *TWDataWithBase16String(const TWString *string);
TWData *TWDataWithHexString(const TWString *string);
TWData *TWDataWithHexCharString(const char *text);
// Random bytes from the CSPRNG; NULL when it fails. A seed, when given, is
// mixed in but never counted as entropy.
TWData *TWDataWithRandomBytes(uint32_t length, const int32_t *seed);
TWData *TWDataWithContentsOfFile(const char *path);
int TWDataWriteToFileAtPath(const TWData *data, const char *path);
bool TWDataFileExistsAtPath(const char *path);
bool TWDataFileExistsAtTWStringPath(const TWString *path);

// Standard base64 with "=" padding: heap text followed by "\n" and NUL; the out
// length counts neither. The caller frees the result.
char *mvep_base64_encode(const void *bytes, size_t length, size_t *outLength);
// Decoded heap bytes; NULL when the text is not valid base64 (a length of
// 4k+1) or memory runs out. An empty text gives a non-NULL empty result.
uint8_t *mvep_base64_decode(const char *text, size_t length, size_t *outLength);
uint8_t *tw_hex_string_to_bytes(const char *text);
char *tw_bytes_to_hex_string(const void *bytes, size_t length);
uint8_t tw_nibble_from_char(char character);
char tw_nibble_to_char(uint8_t value);
const uint8_t *tw_txt_get_value_ptr(uint16_t txtLength, const void *txt, const char *key, uint8_t *outValueLength);
void tw_log_bytes(const void *bytes, size_t length, int style);
