// Umbrella header of the socket set.
#pragma once

#include "socket-set/TWSocketSet.h"
#include "socket-set/TWSocketSetTLS.h"
