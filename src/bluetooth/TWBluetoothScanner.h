// Internal: the shared scanner behind TWBluetoothEnumerate.
#pragma once

#include <map>
#include <string>

typedef void (*TWBluetoothScannerDelegate)(void *delegate);

// Starts the shared scanner on first use (no-op afterwards).
void TWBluetoothScannerSpoolUp(void);
bool TWBluetoothScannerIsSupported(void);
// Receivers of the last finished period: address text -> name.
std::map<std::string, std::string> TWBluetoothScannerDevices(void);
// Replaces the delegate; returns once no call to the previous one is running.
void TWBluetoothScannerSetDelegate(TWBluetoothScannerDelegate function, void *delegate);
// Clears the delegate only when it is this one.
void TWBluetoothScannerClearDelegate(void *delegate);
// Records one advertisement (from the back end).
void TWBluetoothScannerSawAdvertisement(const std::string &address, const std::string &name);
