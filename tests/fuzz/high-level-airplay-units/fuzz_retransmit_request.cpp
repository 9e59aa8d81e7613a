// Retransmit requests as a receiver sends them on the audio control port.
#include <cstddef>
#include <cstdint>

#include "high-level-airplay-units/PacketFormats/airplay_audiopacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint16_t first = 0, count = 0;
    if (MVAudioRetransmitRequestParse(data, size, &first, &count) && size < 8) __builtin_trap();
    return 0;
}
