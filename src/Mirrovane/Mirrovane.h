// Umbrella header of the desktop application's library.
#pragma once

#include "Mirrovane/MVSettingsManager.h"
#include "Mirrovane/MVAlert.h"
#include "Mirrovane/MVMusicController.h"
#include "Mirrovane/MVUITheme.h"
#include "Mirrovane/MVSliders.h"
#include "Mirrovane/MVScrollingLabel.h"
#include "Mirrovane/MVSpinner.h"
#include "Mirrovane/MVStatusItemTableViewCell.h"
#include "Mirrovane/MVAdvancedDeviceCell.h"
#include "Mirrovane/MVPinlinkCell.h"
#include "Mirrovane/MVStatusItemConnectionView.h"
