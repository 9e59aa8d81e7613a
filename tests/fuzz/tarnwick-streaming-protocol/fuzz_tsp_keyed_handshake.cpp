// The paired handshakes (types 3 and 4) read PIN-exchange payloads from a peer
// that has proven nothing yet. A real client and server are brought to a stage
// the input picks, then the input's payloads go to one end as handshake
// packets, and its last bytes through reassembly (sealed data once connected).
//
// Input: byte 0 picks the type (bit 0), the stage (bits 1-2) and the end
// (bit 3); then records of a 2-byte big-endian length and that many payload
// bytes; a record of length 0xFFFF ends them and the rest is raw stream bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"
#include "twfoundation/logger/TWLog.h"

namespace {

int Pass(TSPPacket *packet, TSPConnection *to, TSPPacket **reply)
{
    *reply = nullptr;
    return packet ? TSPConnectionProcessHandshake(to, packet, reply) : -1;
}

// Runs up to `steps` packets back and forth starting with `packet` sent to `to`.
void Run(TSPPacket *packet, TSPConnection *to, TSPConnection *other, int steps)
{
    for (int i = 0; i < steps && packet; i++) {
        TSPPacket *reply = nullptr;
        Pass(packet, to, &reply);
        TSPPacketDestroy(&packet);
        packet = reply;
        TSPConnection *t = to;
        to = other;
        other = t;
    }
    TSPPacketDestroy(&packet);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/tmp/mv-fuzz-tsp-XXXXXX";
    if (mkdtemp(pattern)) setenv("MIRROVANE_CONFIG_DIR", pattern, 1);
    TWLogUpdateLevel(kTWLogLevelError + 1);
    // The pairing stores stay open for the process: open them before the first input.
    TSPSharedPairingStoreForCategory("fuzz-client");
    TSPSharedPairingStoreForCategory("fuzz-server");
    std::atexit(TSPPairingReloadSharedCache);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const int32_t type = (mode & 1) ? kTSPEncryptionPairedTimed : kTSPEncryptionPaired;
    const int stage = (mode >> 1) & 3;
    TSPConnection *client = nullptr, *server = nullptr;
    TSPConnectionCreate(&client);
    TSPConnectionCreate(&server);
    TSPConnectionSetEncryptionType(client, type);
    TSPConnectionSetEncryptionType(server, type);
    TSPConnectionSetEncryptionAuthInfo(server, "1234");
    TSPConnectionSetEncryptionCategory(client, "fuzz-client");
    TSPConnectionSetEncryptionCategory(server, "fuzz-server");
    // Stage 0: fresh; 1: after CHello and SHello; 2: waiting for the PIN; 3: connected.
    if (stage >= 1) Run(TSPConnectionGetConnectPacket(client), server, client, stage == 1 ? 1 : 4);
    if (stage == 3) Run(TSPConnectionProcessAuth(client, "1234"), server, client, 6);
    TSPConnection *target = (mode & 8) ? client : server;

    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length == 0xFFFF) break;
        if (length > size - at) length = size - at;
        TSPPacket *p = nullptr;
        TSPConnectionNewPacket(target, &p);
        TSPPacketSetOpcode(p, kTSPOpcodeHandshake);
        TSPPacketSetPayload(p, data + at, uint32_t(length));
        TSPPacket *reply = nullptr;
        TSPConnectionProcessHandshake(target, p, &reply);
        if (reply && reply->size > 300) __builtin_trap();
        TSPPacketDestroy(&reply);
        TSPPacketDestroy(&p);
        at += length;
    }
    while (at < size) {
        TSPPacket *p = nullptr;
        int used = TSPConnectionProcessData(target, data + at, size - at, &p);
        TSPPacketDestroy(&p);
        if (used <= 0) break;
        at += size_t(used);
    }
    TSPConnectionDestroy(&client);
    TSPConnectionDestroy(&server);
    return 0;
}
