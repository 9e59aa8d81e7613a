// Umbrella header of the Tarnwick streaming protocol (TSP) layers.
#pragma once

#include "tarnwick-streaming-protocol/TSPChannel.h"
#include "tarnwick-streaming-protocol/TSPConnection.h"
#include "tarnwick-streaming-protocol/TSPMulticastManager.h"
#include "tarnwick-streaming-protocol/TSPPacket.h"
#include "tarnwick-streaming-protocol/TSPPairing.h"
#include "tarnwick-streaming-protocol/TSPQOSManager.h"
