#include "twfoundation/TWBitstreamReader.h"

#include <climits>
#include <new>

struct TWBitstreamReader {
    const uint8_t *data = nullptr;
    uint64_t length = 0;
    uint64_t position = 0;
    uint8_t bitIndex = 7;
    bool skipEmulationBytes = false;
};

namespace {

bool atEnd(const TWBitstreamReader *r) { return r->position >= r->length; }

// Skips an emulation-prevention byte (the 03 of 00 00 03) when the reader
// stands at its start.
void skipEmulationByte(TWBitstreamReader *r)
{
    if (r->skipEmulationBytes && r->bitIndex == 7 && r->position >= 2 && r->position < r->length &&
        r->data[r->position - 2] == 0 && r->data[r->position - 1] == 0 && r->data[r->position] == 3)
        r->position++;
}

// One bit; 0 past the end, where the reader stays.
uint32_t readBit(TWBitstreamReader *r)
{
    skipEmulationByte(r);
    if (atEnd(r)) return 0;
    uint32_t bit = (r->data[r->position] >> r->bitIndex) & 1u;
    if (r->bitIndex == 0) {
        r->bitIndex = 7;
        r->position++;
    } else {
        r->bitIndex--;
    }
    return bit;
}

uint32_t readBits(TWBitstreamReader *r, uint32_t count)
{
    if (!r) return 0;
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (atEnd(r)) { // the rest reads as zeros
            uint32_t left = count - i;
            value = left >= 32 ? 0 : value << left;
            break;
        }
        value = (value << 1) | readBit(r);
    }
    return value;
}

}  // namespace

TWBitstreamReader *TWBitstreamReaderCreate(void) { return new (std::nothrow) TWBitstreamReader(); }

void TWBitstreamReaderDestroy(TWBitstreamReader *reader) { delete reader; }

void TWBitstreamReaderStart(TWBitstreamReader *reader, const uint8_t *bytes, uint64_t length)
{
    if (!reader) return;
    reader->data = bytes;
    reader->length = bytes ? length : 0;
    reader->position = 0;
    reader->bitIndex = 7;
}

void TWBitstreamReaderSetSkipAnnexBEmulationBytes(TWBitstreamReader *reader, bool skip)
{
    if (reader) reader->skipEmulationBytes = skip;
}

uint32_t TWBitstreamReaderReadUnsignedInt(TWBitstreamReader *reader, uint32_t count) { return readBits(reader, count); }
uint32_t TWBitstreamReaderReadFixed(TWBitstreamReader *reader, uint32_t count) { return readBits(reader, count); }
uint32_t TWBitstreamReaderReadBytes(TWBitstreamReader *reader, uint32_t count) { return readBits(reader, count); }
uint32_t TWBitstreamReaderSkipBits(TWBitstreamReader *reader, uint32_t count) { return readBits(reader, count); }

bool TWBitstreamReaderReadBoolean(TWBitstreamReader *reader) { return readBits(reader, 1) != 0; }

int32_t TWBitstreamReaderReadSignedInt(TWBitstreamReader *reader, uint32_t count)
{
    uint32_t value = readBits(reader, count);
    if (count == 0 || count >= 32) return int32_t(value);
    uint32_t sign = 1u << (count - 1);
    return int32_t((value ^ sign) - sign);
}

uint32_t TWBitstreamReaderReadUnsignedExpGolomb(TWBitstreamReader *reader)
{
    if (!reader) return kTWBitstreamReaderExpGolombError;
    uint32_t zeros = 0;
    for (;;) {
        if (atEnd(reader)) return kTWBitstreamReaderExpGolombError;
        if (readBit(reader)) break;
        // 2^32 - 1 + x no longer fits 32 bits (and 1 << 32 is out of range).
        if (++zeros >= 32) return kTWBitstreamReaderExpGolombError;
    }
    if (zeros == 0) return 0;
    if (TWBitstreamReaderBitsRemaining(reader) < zeros) return kTWBitstreamReaderExpGolombError;
    uint32_t x = readBits(reader, zeros);
    return ((1u << zeros) - 1u) + x;
}

int32_t TWBitstreamReaderReadSignedExpGolomb(TWBitstreamReader *reader)
{
    uint32_t k = TWBitstreamReaderReadUnsignedExpGolomb(reader);
    if (k == kTWBitstreamReaderExpGolombError) return kTWBitstreamReaderSignedExpGolombError;
    int32_t magnitude = int32_t(k / 2 + (k & 1)); // at most 2^31 - 1
    return (k & 1) ? magnitude : -magnitude;
}

void TWBitstreamReaderRewind(TWBitstreamReader *reader, uint64_t count)
{
    if (!reader) return;
    uint64_t now = reader->position * 8 + (7 - reader->bitIndex);
    uint64_t target = count >= now ? 0 : now - count;
    reader->position = target / 8;
    reader->bitIndex = uint8_t(7 - target % 8);
}

const uint8_t *TWBitstreamReaderPassBytes(TWBitstreamReader *reader, uint64_t count)
{
    if (!reader || reader->position >= reader->length || count > reader->length - reader->position) return nullptr;
    const uint8_t *current = reader->data + reader->position;
    reader->position += count;
    return current;
}

uint64_t TWBitstreamReaderBitsRemaining(const TWBitstreamReader *reader)
{
    if (!reader || reader->position >= reader->length) return 0;
    return (reader->length - reader->position) * 8 + reader->bitIndex - 7;
}

bool TWBitstreamReaderHasMoreData(const TWBitstreamReader *reader) { return reader && reader->position < reader->length; }

bool TWBitstreamReaderIsByteAligned(const TWBitstreamReader *reader) { return reader && reader->bitIndex == 7; }

uint8_t TWBitstreamReaderGetBitPosition(const TWBitstreamReader *reader) { return reader ? reader->bitIndex : 7; }

uint64_t TWBitstreamReaderGetBytePosition(const TWBitstreamReader *reader) { return reader ? reader->position : 0; }

int32_t TWBitstreamReaderDistanceToPattern(const TWBitstreamReader *reader, uint32_t pattern, uint32_t bitLength,
                                           int32_t direction)
{
    if (direction != 0 && direction != 1) return INT32_MIN;
    if (!reader || bitLength == 0 || bitLength > 32) return -1;
    // Slide a window over a copy of the reader, so emulation bytes are
    // skipped exactly as a read would skip them.
    TWBitstreamReader scan = *reader;
    const uint64_t mask = (uint64_t(1) << bitLength) - 1;
    uint64_t window = 0;
    uint64_t read = 0;
    int64_t found = -1;
    while (!atEnd(&scan)) {
        window = ((window << 1) | readBit(&scan)) & mask;
        read++;
        if (read >= bitLength && window == (pattern & mask)) {
            found = int64_t(read - bitLength);
            if (direction == 1) break;
        }
        if (read > bitLength && read - bitLength > uint64_t(INT32_MAX)) break; // distance no longer fits
    }
    return found > INT32_MAX ? -1 : int32_t(found);
}
