// Umbrella header of the interface kit (Qt 6 Widgets).
#pragma once

#include "apple-common/geometry/TWColorMath.h"
#include "apple-common/geometry/TWGeometry.h"
#include "apple-common/TWDrawing.h"
#include "apple-common/TWView.h"
#include "apple-common/TWButton.h"
#include "apple-common/TWTextField.h"
#include "apple-common/TWStatusAppearance.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWTableViewCell.h"
#include "apple-common/TWTableView.h"
#include "apple-common/TWContextMenu.h"
#include "apple-common/TWStatusItemView.h"
#include "apple-common/TWStatusItemWindowController.h"
