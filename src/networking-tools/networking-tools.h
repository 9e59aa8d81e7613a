// Umbrella header of the network-interface records and socket-address helpers.
#pragma once

#include "networking-tools/TWNetworkInterface.h"
#include "networking-tools/TWNetworking.h"
#include "networking-tools/TWHTTPRequest.h"
#include "networking-tools/TWInterfaceMonitor.h"
