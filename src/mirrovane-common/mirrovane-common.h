// The engine's connection control.
#pragma once

#include "mirrovane-common/MVNetworkClient.h"
