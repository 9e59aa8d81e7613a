// A TSP connection reads whatever a peer sends before any authentication:
// bytes go through chunk reassembly in pieces the input chooses, handshake
// packets through the state machine, and every packet that comes out through
// the payload and control-item readers and back into chunks.
//
// Input: byte 0 picks the reader's role and chunk size, byte 1 the size of the
// pieces the rest is fed in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"

namespace {

void Exercise(TSPConnection *connection, TSPPacket *p)
{
    if (p->opcode == kTSPOpcodeHandshake) {
        TSPPacket *reply = nullptr;
        TSPConnectionProcessHandshake(connection, p, &reply);
        if (reply && reply->size > 300) __builtin_trap();
        TSPPacketDestroy(&reply);
    }
    const uint8_t *payload = TSPPacketGetPayload(p);
    uint32_t size = TSPPacketGetPayloadSize(p);
    if (size > p->size || (size && payload < p->data)) __builtin_trap();
    TSPPacketGetTimestamp(p);
    TSPPacketGetFrameIndex(p);
    TSPPacketGetIsKeyframe(p);
    int items = TSPPacketGetControlMsgCount(p);
    uint8_t item[256];
    for (int i = 0; i < items && i < 64; i++) {
        TSPPacketGetControlDataType(p, i);
        int n = TSPPacketGetControlData(p, i, item, sizeof(item));
        if (n > int(sizeof(item))) __builtin_trap();
        TSPPacketGetControlData(p, i, nullptr, 0);
    }
    std::vector<uint8_t> chunk(kTSPMaxChunkLength);
    int chunks = TSPPacketGetChunkCount(p);
    for (int i = 0; i < chunks && i < 4; i++) {
        int n = TSPPacketGetChunk(p, uint32_t(i), chunk.data(), uint32_t(chunk.size()));
        if (n > int(chunk.size())) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    TSPConnection *connection = nullptr;
    if (TSPConnectionCreate(&connection) != 0) return 0;
    const uint8_t mode = data[0];
    static const uint32_t kChunkSizes[] = {1024, 72, 100, 1472, 60000};
    TSPConnectionSetChunkSize(connection, kChunkSizes[mode % 5]);
    if (mode & 0x08) TSPConnectionSetEncryptionType(connection, kTSPEncryptionFillerOnly);
    if (mode & 0x10) {
        // The client side: answers arrive after our connect packet.
        TSPPacket *hello = TSPConnectionGetConnectPacket(connection);
        TSPPacketDestroy(&hello);
    }
    const size_t piece = data[1] ? data[1] : 65536;
    const uint8_t *bytes = data + 2;
    size_t left = size - 2;
    uint32_t chunks = 0;
    if (TSPConnectionFindChunkBoundaries(connection, bytes, left, &chunks) > left) __builtin_trap();
    while (left > 0) {
        size_t n = left < piece ? left : piece;
        size_t at = 0;
        while (at < n) {
            TSPPacket *p = nullptr;
            int used = TSPConnectionProcessData(connection, bytes + at, n - at, &p);
            if (used < 0) {
                if (p) __builtin_trap();
                break;
            }
            if (used == 0 || size_t(used) > n - at) __builtin_trap();
            at += size_t(used);
            if (p) {
                if (!TSPPacketIsComplete(p)) __builtin_trap();
                Exercise(connection, p);
                TSPPacketDestroy(&p);
            }
        }
        if (at < n) break; // the link failed
        bytes += n;
        left -= n;
    }
    TSPConnectionDestroy(&connection);
    return 0;
}
