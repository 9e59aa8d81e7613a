// Umbrella header of the high-level AirPlay units built so far.
#pragma once

#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
