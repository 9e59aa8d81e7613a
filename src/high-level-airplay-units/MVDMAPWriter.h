// DMAP tagged chunks for song information: a 4-letter code, a big-endian
// 32-bit length, then the value. The song item is the container "mlit" with
// the string chunks "asal" (album), "asar" (artist) and "minm" (title).
//
// Writers take the buffer's capacity and refuse (answer -1, write nothing)
// what does not fit; readers check every length against the data.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct MVDMAPChunkType {
    int type;
    const char *name;
    int size; // 0: variable
} MVDMAPChunkType;

enum : int {
    kMVDMAPTypeChar = 1,
    kMVDMAPTypeShort = 3,
    kMVDMAPTypeLong = 5,
    kMVDMAPTypeLongLong = 7,
    kMVDMAPTypeString = 9,
    kMVDMAPTypeDate = 10,
    kMVDMAPTypeVersion = 11,
    kMVDMAPTypeContainer = 12,
};

// The inner chunks of a song item are assembled in a work area of this size.
enum : size_t { kMVDMAPWorkAreaSize = 4096 };

// The type number of a 4-letter code (first row of the table wins), -1 when unknown.
int GetCodeDataType(const char *code);
// The row of a type number; NULL for -1 or an unknown type.
const MVDMAPChunkType *ChunkTypeFromType(int type);

// Big-endian integers at buffer + position (the caller checks the room).
void WriteInt(uint8_t *buffer, size_t position, uint32_t value);
uint32_t ReadInt(const uint8_t *buffer, size_t position);
void WriteShort(uint8_t *buffer, size_t position, uint16_t value);
uint16_t ReadShort(const uint8_t *buffer, size_t position);
void WriteLong(uint8_t *buffer, size_t position, uint64_t value);

// Chunk writers: answer the position after the chunk, or -1 (nothing
// written) when the chunk does not fit `capacity` or the code is not 4 bytes.
// A string chunk carries the text without a terminator and writes nothing
// past it. A long chunk declares length 4 and carries the low 32 bits.
long WriteStringChunk(const char *code, const char *text, uint8_t *buffer, size_t capacity, size_t position);
long WriteCharChunk(const char *code, uint8_t value, uint8_t *buffer, size_t capacity, size_t position);
long WriteShortChunk(const char *code, uint16_t value, uint8_t *buffer, size_t capacity, size_t position);
long WriteLongChunk(const char *code, uint64_t value, uint8_t *buffer, size_t capacity, size_t position);

// Writes the song item into output (capacity bytes): "mlit", the inner
// length, then "asal", "asar", "minm". NULL texts count as empty. False with
// a log line when the inner chunks exceed the 4096-byte work area or the item
// exceeds the capacity; *outputLength is the inner length + 8 on success.
bool DMAPMetadata(const char *title, const char *artist, const char *album, uint8_t *output, size_t capacity,
                  size_t *outputLength);

// Reads a song item. Outputs (any may be NULL) become new NUL-terminated
// copies the caller frees with free(), or NULL for an absent chunk. Answers
// the title (the same pointer as *title, not a second copy), NULL when the
// data is not a song item.
char *DMAPReadAirPlaySongInfo(const uint8_t *data, size_t length, char **artist, char **album, char **title);

// Diagnostics on the standard output: the chunks of a container, and the
// data as text (NUL bytes shown as '|', at most 10007 bytes).
void DMAPRead(const uint8_t *data, size_t length);
void PrintDMAP(const uint8_t *data, size_t length);
