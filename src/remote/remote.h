// Umbrella header of the remote control: the host (manager, pairing, file
// browser) and the client that stands in for the phone app.
#pragma once

#include "remote/EPRemoteClient.h"
#include "remote/EPRemoteCommand.h"
#include "remote/EPRemoteManager.h"
#include "remote/EPRemoteManagerVideo.h"
#include "remote/TWMacLinkResolver.h"
#include "remote/TWRemoteFileBrowser.h"
#include "remote/EPRemoteVideoControl.h"
