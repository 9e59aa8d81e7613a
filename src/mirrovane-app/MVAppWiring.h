// The real engine and status window behind the application delegate.
#pragma once

#include "mirrovane-app/AppDelegate.h"

AppDelegate::Factories MVAppDefaultFactories();
