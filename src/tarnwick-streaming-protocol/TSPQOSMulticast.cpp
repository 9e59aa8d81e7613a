// The sender's side of multicast delivery. Until a multicast manager can be
// made nothing is prepared, so every packet goes out over its unicast link.
#include "tarnwick-streaming-protocol/TSPQOSManagerInternal.h"
#include "twfoundation/logger/TWLog.h"

int _TSPQOSMulticastPrepare(TSPMulticastManager *, TSPPacket *)
{
    TW_LOGW("TSP QOS", "Multicast delivery is not available");
    return -1;
}

int _TSPQOSMulticastSendChunk(TSPMulticastManager *, TSPPacket *, uint32_t)
{
    return 0;
}

void _TSPQOSMulticastAddClient(TSPMulticastManager *) {}

void _TSPQOSMulticastRemoveClient(TSPMulticastManager *) {}
