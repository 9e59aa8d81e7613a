// Umbrella header of the socket set.
#pragma once

#include "socket-set/TWSocketSet.h"
