// Message digests, the Pin Link address code, UUID text and the pattern stub.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWObject.h"

enum : uint32_t {
    kTWHasherTypeMD5 = 0,
    kTWHasherTypeSHA1 = 1,
    kTWHasherTypeSHA256 = 2,
    kTWHasherTypeSHA384 = 3,
    kTWHasherTypeSHA512 = 4,
};

typedef struct TWHasher TWHasher;

// NULL for an unknown type or when the digest cannot be started.
TWHasher *TWHasherCreate(uint32_t type);
void TWHasherUpdateBytes(TWHasher *hasher, const void *bytes, size_t length);
void TWHasherUpdateCString(TWHasher *hasher, const char *text, size_t length);
void TWHasherUpdateData(TWHasher *hasher, const TWData *data);
void TWHasherUpdateString(TWHasher *hasher, const TWString *string);
// The digest (+1); NULL when already finalized.
TWData *TWHasherFinalize(TWHasher *hasher);
void TWHasherDestroy(TWHasher *hasher);

// MD5 of the first `length` bytes of `text` (0 = up to its terminator) as 32
// lower-case hex digits and a NUL in `output` (33 bytes); returns `output`.
char *md5(const char *text, char *output, size_t length);

// Pin Link codes: an IPv4 address in base 30. Results are heap text the caller
// frees; NULL for empty or malformed input.
char *MVEPBase30EncodeIP(const char *address);
char *MVEPBase30DecodeIP(const char *code);
char *MVEPBase30DecodeIPv4(const char *code);

// Writes a new random UUID (36 lower-case characters and a NUL) into a 37-byte
// buffer; false when the random source fails.
bool UUIDGenerateString(char *output);

typedef struct TWRegex TWRegex;
TWRegex *TWRegexCreate(const TWString *pattern, uint32_t options);
TWArray *TWRegexMatch(TWRegex *regex, const TWString *text);
bool TWRegexIsDummy(const TWRegex *regex);
TWString *TWRegexGetPattern(const TWRegex *regex);
void TWRegexDestroy(TWRegex *regex);
