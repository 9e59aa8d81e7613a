#pragma once
#include "bluetooth/TWBluetoothEnumerate.h"
