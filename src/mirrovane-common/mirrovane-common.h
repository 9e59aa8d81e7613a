// The engine's connection control: the output hub, receiver probing, the
// connection controller with its remote-control service, and the usage
// statistics.
#pragma once

#include "mirrovane-common/MVConnectionController.h"
#include "mirrovane-common/MVConnectionControllerRemote.h"
#include "mirrovane-common/MVDeviceQuery.h"
#include "mirrovane-common/MVNetworkClient.h"
#include "mirrovane-common/MVPinlink.h"
#include "mirrovane-common/TWStatsTracker.h"
