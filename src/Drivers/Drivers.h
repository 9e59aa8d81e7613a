// Umbrella header of Drivers.
#pragma once

#include "Drivers/KEXTInstaller.h"
#include "Drivers/MVDriverHelper.h"
