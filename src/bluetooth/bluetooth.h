// Umbrella header of Bluetooth discovery: the enumerator and its scanner back end.
#pragma once
#include "bluetooth/TWBluetoothEnumerate.h"
#include "bluetooth/TWBluetoothScanner.h"
