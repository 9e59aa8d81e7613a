// A self-contained MD5 (RFC 1321) with the classic Init/Update/Final shape.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct TWMD5_CTX {
    uint64_t count;     // bytes fed so far
    uint32_t state[4];  // A, B, C, D
    uint8_t buffer[64]; // the partial block
} TWMD5_CTX;

void TWMD5_Init(TWMD5_CTX *context);
void TWMD5_Update(TWMD5_CTX *context, const void *bytes, size_t length);
// Writes the 16-byte digest and wipes the context.
void TWMD5_Final(uint8_t digest[16], TWMD5_CTX *context);
