// mvcli's library: the command line, the engine start-up, the commands and
// the in-process loopback receiver.
#pragma once

#include "mvcli/MVCLIArguments.h"
#include "mvcli/MVCLICommands.h"
#include "mvcli/MVCLIEngine.h"
#include "mvcli/MVCLILoopbackReceiver.h"
#include "mvcli/MVCLIRun.h"
