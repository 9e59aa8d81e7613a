// Umbrella header of Drivers.
#pragma once

#include "Drivers/KEXTInstaller.h"
#include "Drivers/KEXTInstallerClient.h"
#include "Drivers/MVDriverHelper.h"
