// Umbrella header of the timing server.
#pragma once

#include "airplay-ntp/NTPServer.h"
