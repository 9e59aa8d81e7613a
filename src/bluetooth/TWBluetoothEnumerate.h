// TWBluetoothEnumerate: receivers that announce their IPv4 address in
// Bluetooth LE advertisements. One shared scanner per process scans in
// periods of 3 s separated by 5 s pauses and keeps the receivers of the last
// finished period; the handle's callback runs after every period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "twfoundation/TWList.h"

typedef struct TWBluetoothEnumerate TWBluetoothEnumerate;
typedef void (*TWBluetoothEnumerateCallback)(TWBluetoothEnumerate *handle, void *context);

// New handle (+1); its listener becomes the shared scanner's delegate,
// replacing any earlier one.
TWBluetoothEnumerate *TWBluetoothEnumerateCreate(TWBluetoothEnumerateCallback callback, void *context);
// New list of new MVDevice records (type 5), one per receiver of the last
// finished period; NULL when there is none. The caller destroys the list and
// releases the records.
TWList *TWBluetoothEnumerateGetDevices(TWBluetoothEnumerate *handle);
bool TWBluetoothEnumerateIsSupported(void);
// Clears the delegate when it is this handle's; no callback runs afterwards.
void TWBluetoothEnumerateDestroy(TWBluetoothEnumerate *handle);

// The receiver address carried by manufacturer data of company 0x004C as
// BlueZ hands it (without the company identifier): 09 06 xx xx a b c d.
// Empty when the data does not have that form or the address is not inside
// the subnet of an up, non-loopback local interface.
std::string TWBluetoothReceiverAddress(uint16_t company, const uint8_t *data, size_t length);
