// The client's multicast receiver: the host announces each packet it sends to
// the group over the TLS link (item 7), sets the group up (item 9) and may
// pass a datagram along the link (item 8). Datagrams from the group (tag 147)
// go through the multicast manager, which keeps only announced stream data;
// delivered packets are put together apart from the link's own reassembly, so
// nothing from the group can touch a packet half received over TLS.
#include <cstring>

#include "remote/EPRemoteClientInternal.h"
#include "tarnwick-streaming-protocol/TSPMulticastManager.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "REMOTE";

uint32_t readLE32(const uint8_t *b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void sendSetup(EPRemoteClient *c, bool flaresReceived)
{
    TSPPacket *p = TSPMulticastManagerGetSetupPacket(c->multicast, flaresReceived);
    if (!p) return;
    _EPRemoteClientQueue(c, p);
    TSPPacketDestroy(&p);
}

// Puts the delivered packet together from its chunks and hands it on.
void deliver(EPRemoteClient *c, uint32_t id)
{
    uint32_t count = TSPMulticastManagerGetPacketChunkCount(c->multicast, id);
    TSPConnection *scratch = nullptr;
    if (count == 0 || TSPConnectionCreate(&scratch) != 0) return;
    // The host cuts group packets like link packets: the link's chunk size.
    TSPConnectionSetPacketVersion(scratch, TSPConnectionGetPacketVersion(c->connection));
    TSPConnectionSetChunkSize(scratch, TSPConnectionGetChunkSize(c->connection));
    static thread_local uint8_t chunk[kTSPMulticastMaxDatagram];
    TSPPacket *whole = nullptr;
    for (uint32_t i = 0; i < count && !whole; i++) {
        uint32_t n = TSPMulticastManagerGetPacketGetChunk(c->multicast, id, i, chunk, sizeof(chunk));
        for (uint32_t at = 0; at < n && !whole;) {
            int used = TSPConnectionProcessData(scratch, chunk + at, n - at, &whole);
            if (used < 1) {
                TW_LOGW(kTag, "Multicast packet %u did not read back", id);
                at = n;
                i = count;
                break;
            }
            at += uint32_t(used);
        }
    }
    TSPConnectionDestroy(&scratch);
    if (!whole) return;
    uint32_t op = TSPPacketGetOpcode(whole);
    if (op == kTSPOpcodeStream0 || op == kTSPOpcodeStream1 || op == kTSPOpcodeStream2) {
        TW_LOGD(kTag, "Delivered multicast packet %u", id);
        _EPRemoteClientDispatch(c, whole);
    } else
        TW_LOGW(kTag, "Multicast packet %u of opcode %u dropped", id, op);
    TSPPacketDestroy(&whole);
}

} // namespace

void _EPRemoteClientMulticastDatagram(EPRemoteClient *c, const uint8_t *bytes, size_t length)
{
    if (!c->multicast) return;
    bool hadFlare = TSPMulticastManagerFlareReceived(c->multicast);
    int64_t result = TSPMulticastManagerProcessData(c->multicast, bytes, length);
    if (!hadFlare || result == -1) {
        if (!hadFlare && result != -1)
            TW_LOGI(kTag, "Received data but not flare, telling the server we hear it anyway");
        if (result == -1) TW_LOGI(kTag, "Multicast flare received");
        sendSetup(c, true);
        if (result == -1) return;
    }
    if (result > 0) {
        uint32_t id = uint32_t(result);
        deliver(c, id);
        TSPPacket *ack = nullptr;
        TSPMulticastManagerGetAckPacket(c->multicast, id, &ack);
        if (ack) {
            _EPRemoteClientQueue(c, ack);
            TSPPacketDestroy(&ack);
        }
        TSPMulticastManagerDoneWithPacket(c->multicast, id);
    }
    TSPPacket *again = nullptr;
    TSPMulticastManagerGetNextPacketRerequest(c->multicast, &again);
    if (again) {
        _EPRemoteClientQueue(c, again);
        TSPPacketDestroy(&again);
    }
}

void _EPRemoteClientHandleMulticast(EPRemoteClient *c, TSPPacket *packet)
{
    int count = TSPPacketGetControlMsgCount(packet);
    if (count < 1) {
        TW_LOGW(
            kTag,
            "Remote client sent less than one controls in a multicast control packet - invalid, ignoring");
        return;
    }
    static thread_local uint8_t item[kTSPMulticastMaxDatagram];
    for (int i = 0; i < count; i++) {
        int type = TSPPacketGetControlDataType(packet, i);
        int n = TSPPacketGetControlData(packet, i, item, sizeof(item));
        switch (type) {
        case kTSPControlDataMulticastPlaceholder:
            // The host queued a packet for the group: only announced ids are delivered.
            if (n == 8 && c->multicast) {
                TW_LOGD(kTag, "Multicast packet %u announced with %u chunks", readLE32(item),
                        readLE32(item + 4));
                TSPMulticastManagerAnnouncePacket(c->multicast, readLE32(item), readLE32(item + 4));
            } else
                TW_LOGW(kTag, "Invalid multicast announcement of %i bytes", n);
            break;
        case kTSPControlDataMulticast:
            if (n > 0) _EPRemoteClientMulticastDatagram(c, item, size_t(n));
            break;
        case kTSPControlDataMulticastSetup: {
            if (n != int(kTSPMulticastSetupLength)) {
                TW_LOGW(kTag, "Invalid kTSPControlDataMulticastSetup packet - length was %i vs %i", n,
                        int(kTSPMulticastSetupLength));
                break;
            }
            if (!c->multicast) break;
            TWSocketSet *set;
            {
                std::lock_guard<std::mutex> l(c->lock);
                set = c->setDone ? nullptr : c->set;
            }
            TSPMulticastManagerRegisterReceiverOnSocketSet(c->multicast, set, readLE32(item),
                                                           kEPRemoteClientMulticastTag);
            sendSetup(c, false);
            break;
        }
        default:
            TW_LOGW(kTag, "Unrecognized control type %i in multicast control packet", type);
            break;
        }
    }
}
