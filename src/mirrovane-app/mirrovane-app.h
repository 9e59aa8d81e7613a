// The desktop program: the application delegate, its services and wiring,
// the preferences window and the one-instance claim on the session bus.
#pragma once

#include "mirrovane-app/AppDelegate.h"
#include "mirrovane-app/MVAppServices.h"
#include "mirrovane-app/MVAppWiring.h"
#include "mirrovane-app/MVPreferencesWindowController.h"
#include "mirrovane-app/MVSingleInstance.h"
