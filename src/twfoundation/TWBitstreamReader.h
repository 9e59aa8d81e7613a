// TWBitstreamReader: reads a byte buffer bit by bit, most significant bit
// first, with the Exp-Golomb codes of H.264 and optional skipping of the
// emulation-prevention bytes (00 00 03) of Annex B streams.
//
// The buffer is borrowed. Reads never touch memory outside it: bits past the
// end read as 0 and leave the reader at the end.
#pragma once

#include <cstdint>

struct TWBitstreamReader;
typedef struct TWBitstreamReader TWBitstreamReader;

// Answered by TWBitstreamReaderReadUnsignedExpGolomb for a code that does not
// fit 32 bits (32 or more leading zeros) or runs past the end of the buffer;
// no valid code has this value (the largest is 2^32 - 2).
#define kTWBitstreamReaderExpGolombError UINT32_MAX
// The same for TWBitstreamReaderReadSignedExpGolomb (the smallest valid value
// is -(2^31 - 1)).
#define kTWBitstreamReaderSignedExpGolombError INT32_MIN

TWBitstreamReader *TWBitstreamReaderCreate(void);
void TWBitstreamReaderDestroy(TWBitstreamReader *reader);
void TWBitstreamReaderStart(TWBitstreamReader *reader, const uint8_t *bytes, uint64_t length);
void TWBitstreamReaderSetSkipAnnexBEmulationBytes(TWBitstreamReader *reader, bool skip);

// Each reads `count` bits (bits, also for ReadBytes) and returns them with the
// first bit most significant; only the last 32 bits read remain for a count
// above 32. 0 for count 0.
uint32_t TWBitstreamReaderReadUnsignedInt(TWBitstreamReader *reader, uint32_t count);
uint32_t TWBitstreamReaderReadFixed(TWBitstreamReader *reader, uint32_t count);
uint32_t TWBitstreamReaderReadBytes(TWBitstreamReader *reader, uint32_t count);
uint32_t TWBitstreamReaderSkipBits(TWBitstreamReader *reader, uint32_t count);
bool TWBitstreamReaderReadBoolean(TWBitstreamReader *reader);
// `count` bits sign-extended from the top bit of the field.
int32_t TWBitstreamReaderReadSignedInt(TWBitstreamReader *reader, uint32_t count);
// ue(v) and se(v) of H.264 clause 9.1.
uint32_t TWBitstreamReaderReadUnsignedExpGolomb(TWBitstreamReader *reader);
int32_t TWBitstreamReaderReadSignedExpGolomb(TWBitstreamReader *reader);

// Steps back `count` bits, stopping at the start of the buffer.
void TWBitstreamReaderRewind(TWBitstreamReader *reader, uint64_t count);
// Returns the current byte and advances the byte position by `count` (the bit
// index stays); NULL, without moving, when fewer than `count` bytes remain.
const uint8_t *TWBitstreamReaderPassBytes(TWBitstreamReader *reader, uint64_t count);
uint64_t TWBitstreamReaderBitsRemaining(const TWBitstreamReader *reader);
bool TWBitstreamReaderHasMoreData(const TWBitstreamReader *reader);
bool TWBitstreamReaderIsByteAligned(const TWBitstreamReader *reader);
// The bit index within the current byte (7 = most significant bit next).
uint8_t TWBitstreamReaderGetBitPosition(const TWBitstreamReader *reader);
uint64_t TWBitstreamReaderGetBytePosition(const TWBitstreamReader *reader);
// Bits from the current position to the first (direction 1) or last
// (direction 0) place where the next `bitLength` bits (1 to 32) equal
// `pattern`; -1 when there is none; INT32_MIN for another direction. The
// reader does not move.
int32_t TWBitstreamReaderDistanceToPattern(const TWBitstreamReader *reader, uint32_t pattern, uint32_t bitLength,
                                           int32_t direction);
