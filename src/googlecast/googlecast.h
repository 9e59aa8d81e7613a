// Umbrella header of the Cast sender's channel layer.
#pragma once

#include "googlecast/CastChannel.h"
#include "googlecast/CastChannelMessages.h"
#include "googlecast/CastReceiverApplications.h"
