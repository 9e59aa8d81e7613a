// Drives the bit reader over arbitrary bytes: the first byte picks the
// emulation-byte skipping and the mix of operations, the rest is the buffer.
#include <cstddef>
#include <cstdint>

#include "twfoundation/TWBitstreamReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t control = data[0];
    TWBitstreamReader *r = TWBitstreamReaderCreate();
    TWBitstreamReaderStart(r, data + 1, size - 1);
    TWBitstreamReaderSetSkipAnnexBEmulationBytes(r, control & 1);
    uint32_t op = control;
    for (int i = 0; i < 64 && TWBitstreamReaderHasMoreData(r); i++) {
        op = op * 1103515245u + 12345u;
        switch ((op >> 16) % 9) {
        case 0: TWBitstreamReaderReadUnsignedExpGolomb(r); break;
        case 1: TWBitstreamReaderReadSignedExpGolomb(r); break;
        case 2: TWBitstreamReaderReadUnsignedInt(r, (op >> 8) % 40); break;
        case 3: TWBitstreamReaderReadSignedInt(r, (op >> 8) % 33); break;
        case 4: TWBitstreamReaderRewind(r, (op >> 8) % 20); break;
        case 5: TWBitstreamReaderPassBytes(r, (op >> 8) % 4); break;
        case 6: TWBitstreamReaderDistanceToPattern(r, 1, 24, (op >> 8) & 1); break;
        case 7: TWBitstreamReaderSkipBits(r, (op >> 8) % 70); break;
        default: TWBitstreamReaderBitsRemaining(r); TWBitstreamReaderReadBoolean(r); break;
        }
    }
    TWBitstreamReaderDestroy(r);
    return 0;
}
