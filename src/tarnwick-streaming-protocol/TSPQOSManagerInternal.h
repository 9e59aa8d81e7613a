// The sender's calls into the multicast manager (TSPQOSMulticast.cpp).
#pragma once

#include "tarnwick-streaming-protocol/TSPQOSManager.h"

// Gives the packet a multicast id and caches its chunks: bytes cached, 0 when
// it was prepared before, negative on failure (the packet keeps id 0 and
// goes out over unicast).
int _TSPQOSMulticastPrepare(TSPMulticastManager *multicast, TSPPacket *packet);
// Sends one chunk of a prepared packet to the group: the chunk's bytes or 0.
int _TSPQOSMulticastSendChunk(TSPMulticastManager *multicast, TSPPacket *packet, uint32_t index);
void _TSPQOSMulticastAddClient(TSPMulticastManager *multicast);
void _TSPQOSMulticastRemoveClient(TSPMulticastManager *multicast);
