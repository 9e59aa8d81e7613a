// Umbrella header of the high-level AirPlay units built so far.
#pragma once

#include "high-level-airplay-units/MVDMAPWriter.h"
#include "high-level-airplay-units/MVOAirPlayMediaConnection.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "high-level-airplay-units/MVOAudioConnectionIcon.h"
#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"
#include "high-level-airplay-units/MVOMirroringConnection.h"
#include "high-level-airplay-units/PacketFormats/airplay_audiopacket.h"
#include "high-level-airplay-units/PacketFormats/airplay_videopacket.h"
#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "high-level-airplay-units/TWAirPlayInfo.h"
