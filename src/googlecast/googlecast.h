// Umbrella header of the Cast sender: the channel layer and the mirroring and
// media connections.
#pragma once

#include "googlecast/CastChannel.h"
#include "googlecast/CastChannelMessages.h"
#include "googlecast/CastReceiverApplications.h"
#include "googlecast/MVOCastMediaConnection.h"
#include "googlecast/MVOCastMirroringConnection.h"
