// Umbrella header of the UDP server.
#pragma once

#include "udp-server/TWUDPServer.h"
