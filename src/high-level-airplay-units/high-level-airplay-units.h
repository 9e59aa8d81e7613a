// Umbrella header of the high-level AirPlay units built so far.
#pragma once

#include "high-level-airplay-units/MVOAirPlayMediaConnection.h"
#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "high-level-airplay-units/TWAirPlayInfo.h"
