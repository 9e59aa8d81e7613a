// Layout of the object record, shared by the foundation library's own files.
// Code outside twfoundation/ goes through the public functions.
#pragma once

#include <atomic>
#include <cstdint>

#include "twfoundation/TWObject.h"

struct TWNumberPayload {
    uint32_t kind;
    union {
        uint32_t u32;
        int32_t s32;
        double d;
    } value;
    uint32_t high;  // high half of an unsigned 64-bit number
};

struct TWBufferPayload {  // strings and data
    uint32_t length;
    uint32_t capacity;
    char *bytes;
};

struct TWArrayPayload {
    uint32_t count;
    uint32_t capacity;
    TWObject **items;
};

struct TWDictionaryPayload {
    uint32_t count;
    uint32_t capacity;
    TWObject **keys;
    TWObject **values;
};

struct TWValuePayload {
    uint32_t kind;
    void *pointer;
    TWValueDestroyCallback destroy;
    uint32_t location;
    uint32_t length;
};

struct TWMutableStringPayload {
    uint32_t length;
    uint32_t size;
    uint32_t fixedSize;
    char *text;
    char *scratch;
};

struct TWAttributedStringPayload {
    TWObject *string;   // TWMutableString
    TWObject *formats;  // TWArray
};

struct TWObject {
    uint32_t type;
    std::atomic<int32_t> retainCount;
    uint32_t constant;
    union {
        TWNumberPayload number;
        TWBufferPayload buffer;
        TWArrayPayload array;
        TWDictionaryPayload dictionary;
        TWValuePayload value;
        TWMutableStringPayload mstring;
        TWAttributedStringPayload attributed;
        double date;
    } u;
};

namespace tw {

// Frees what the object holds (not the record) and zeroes the payload.
void destroyContents(TWObject *object);
// Fills `object` (whose payload is empty) with a copy of `source`'s contents;
// false when the source's kind cannot be copied in place.
bool copyContentsInto(TWObject *object, const TWObject *source);
// Allocation helpers that abort on exhaustion (the object model does not
// report allocation failures to its callers).
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *pointer, size_t size);
// Growth of string and data buffers: the new capacity when `extra` more bytes
// must fit beside `length` (1024-byte steps).
uint32_t grownCapacity(uint32_t length, uint32_t capacity, uint64_t extra, uint32_t reserve);
// Appends the description form of `object` at depth `depth` to `out`.
void describe(TWString *out, const TWObject *object, uint32_t depth);
// The dictionary's rule for a key that replaces a stored one: equal, of the
// same tag, and for numbers of the same kind or neither a bool.
bool dictionaryKeyReplaces(const TWObject *given, const TWObject *stored);
// Hook for the attributed string's copy; set by its own file.
extern TWObject *(*attributedStringCopy)(const TWObject *object);

}  // namespace tw
