// TLV8: items of a 1-byte type, a 1-byte length and the value, where values
// longer than 255 bytes travel as consecutive fragments of the same type.
#pragma once

#include <cstdint>

#include "twfoundation/TWList.h"

typedef struct TWTLVBuffer {
    uint8_t *bytes;  // grown by the encoder, freed by the caller
    int32_t length;
} TWTLVBuffer;

typedef struct TWTLVItem {
    uint8_t type;
    uint16_t length;
    uint8_t *value;
} TWTLVItem;

// Appends one item (split into fragments); only the low 16 bits of `length`
// count; a length of 0 appends nothing. False when the buffer cannot grow.
bool TWTLVEncode(TWTLVBuffer *buffer, uint8_t type, uint32_t length, const void *value);
// A new list of items in wire order with fragments joined; NULL for an empty
// input, for a fragment that runs past the end, and for a joined value over
// 65535 bytes.
TWList *TWTLVDecode(const void *bytes, uint32_t length);
TWTLVItem *TWTLVListGetContextForTag(TWList *list, uint8_t type);
void TWTLVDestroyList(TWList *list);
