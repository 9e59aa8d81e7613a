// The multicast receiver reads datagrams anyone on the LAN may send. Input:
// records of a 2-byte big-endian length and a datagram; a record whose first
// byte is 0xA5 announces the id and count in its next 8 bytes instead. After
// every record the receiver is asked for a re-request; delivered packets are
// read back and released.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"
#include "twfoundation/logger/TWLog.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    TWLogUpdateLevel(kTWLogLevelError + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TSPMulticastManager *m = nullptr;
    if (TSPMulticastManagerCreate(&m) != 0) return 0;
    size_t at = 0;
    uint8_t chunk[kTSPMulticastMaxChunkBytes + 1];
    while (at + 2 <= size) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t *record = data + at;
        at += length;
        if (length >= 9 && record[0] == 0xA5) {
            uint32_t id, count;
            std::memcpy(&id, record + 1, 4);
            std::memcpy(&count, record + 5, 4);
            TSPMulticastManagerAnnouncePacket(m, id, count);
            continue;
        }
        int64_t id = TSPMulticastManagerProcessData(m, record, length);
        if (id > 0) {
            uint32_t count = TSPMulticastManagerGetPacketChunkCount(m, uint32_t(id));
            if (count == 0 || count > kTSPMulticastMaxChunks) __builtin_trap();
            for (uint32_t j = 0; j < count; j++)
                if (TSPMulticastManagerGetPacketGetChunk(m, uint32_t(id), j, chunk, sizeof(chunk)) == 0)
                    __builtin_trap();
            TSPPacket *ack = nullptr;
            TSPMulticastManagerGetAckPacket(m, uint32_t(id), &ack);
            TSPPacketDestroy(&ack);
            TSPMulticastManagerDoneWithPacket(m, uint32_t(id));
        }
        TSPPacket *request = nullptr;
        TSPMulticastManagerGetNextPacketRerequest(m, &request);
        TSPPacketDestroy(&request);
        if (TSPMulticastManagerCachedPackets(m) > kTSPMulticastMaxCachedPackets ||
            TSPMulticastManagerCachedBytes(m) > kTSPMulticastMaxCachedBytes)
            __builtin_trap();
    }
    TSPMulticastManagerDestroy(&m);
    return 0;
}
