// TWMDNSEnumerate: finds AirPlay and Google Cast receivers by mDNS.
//
// It browses "_airplay._tcp.", "_raop._tcp." and "_googlecast._tcp." in
// "local." on a thread of its own ("MDNS Enumerate"), resolves each new
// service once, keeps one list of service records per kind and merges them
// on demand into one receiver list sorted by name. Browsing runs in windows
// (20 s unless changed): while the receiver list is on screen a new window
// simply starts; otherwise browsing stops at the end of the window until the
// owner refreshes. The devices-updated callback follows each burst of changes
// by 0.75 s; it runs on a timer thread or the browse thread, never with an
// enumerator lock held, and never after TWMDNSEnumerateDestroy has returned.
#pragma once

#include <cstdint>

#include "mdns/MVDevice.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWObject.h"

struct TWMDNSEnumerate;
typedef struct TWMDNSEnumerate TWMDNSEnumerate;

typedef void (*TWMDNSEnumerateCallback)(TWMDNSEnumerate *enumerator, void *context);
typedef void (*TWMDNSEnumerateDeviceCallback)(TWMDNSEnumerate *enumerator, MVDevice *device, void *context);
// callback(context, device, ipAddress (borrowed, NULL on failure), error (0 or -1), extra)
typedef void (*TWMDNSAddressCallback)(void *context, MVDevice *device, TWString *ipAddress, int32_t error, void *extra);

TWMDNSEnumerate *TWMDNSEnumerateCreate(TWMDNSEnumerateCallback devicesUpdated, void *context);
// Stops and joins every thread of the enumerator, then frees it.
void TWMDNSEnumerateDestroy(TWMDNSEnumerate *enumerator);
void TWMDNSEnumerateStart(TWMDNSEnumerate *enumerator);
void TWMDNSEnumerateStop(TWMDNSEnumerate *enumerator);
void TWMDNSEnumerateRefresh(TWMDNSEnumerate *enumerator);
void TWMDNSRestartServer(TWMDNSEnumerate *enumerator);
// The merged receiver list (borrowed; changes at the next call).
TWList *TWMDNSEnumerateGetDevices(TWMDNSEnumerate *enumerator);
// The same list as new copies of its records, taken under the enumerator's
// lock (its browse thread changes the records it lends); the caller releases
// each record and destroys the list.
TWList *TWMDNSEnumerateCopyDevices(TWMDNSEnumerate *enumerator);
void TWMDNSEnumerateSetIsListVisible(TWMDNSEnumerate *enumerator, bool visible);
bool TWMDNSEnumerateIsRunning(TWMDNSEnumerate *enumerator);
bool TWMDNSEnumerateGetIsMdnsResponderServiceRunning(TWMDNSEnumerate *enumerator);
void TWMDNSEnumerateSetSaveMDNSRecordInMVDevice(TWMDNSEnumerate *enumerator, bool keep);
void TWMDNSEnumerateSetResolveIPAddressInBrowse(TWMDNSEnumerate *enumerator, bool resolve);
void TWMDNSEnumerateSetBrowseTimeInterval(TWMDNSEnumerate *enumerator, double seconds);
double TWMDNSEnumerateGetBrowseProgressDuration(TWMDNSEnumerate *enumerator);
void TWMDNSEnumerateDisableDeviceIDNormalization(TWMDNSEnumerate *enumerator, bool disabled);
void TWMDNSEnumerateSetDidStartCallback(TWMDNSEnumerate *enumerator, TWMDNSEnumerateCallback callback);
void TWMDNSSetDirectQueryCallback(TWMDNSEnumerate *enumerator, TWMDNSEnumerateDeviceCallback callback);
void TWMDNSSetDidStopCallback(TWMDNSEnumerate *enumerator, TWMDNSEnumerateCallback callback);

// Whether discovery can work now: NULL when the mDNS daemon answers, else a
// new text saying why it cannot (no system bus, no Avahi daemon running...).
// Connects to the daemon once and waits for nothing else.
TWString *TWMDNSCopyUnavailableReason(void);

// Checks a receiver found elsewhere: adds the bits to a listed receiver with
// its address, or asks the receiver's address directly for each service type
// ("_airplay._tcp." ...).
void TWMDNSEnumerateCheckoutSuspectedDevice(TWMDNSEnumerate *enumerator, MVDevice *device, uint32_t protocols,
                                            const char *const *serviceTypes, int32_t count);
void TWMDNSEnumerateCheckoutSuspectedLostDevice(void);

// IPv4 look-ups of a receiver's host name through the mDNS daemon.
TWString *TWMDNSGetAddressForDevice(void *unused, MVDevice *device);
void TWMDNSGetAddressForDeviceAsync(void *context, MVDevice *device, TWMDNSAddressCallback callback, void *extra);
bool TWMDNSQueryDevice(TWMDNSEnumerate *enumerator, MVDevice *device, TWString *hostName);

// Reads only the TXT record of a known receiver (resolve-finished callback).
void TWMDNSResolveDeviceTxtRecord(TWMDNSEnumerate *enumerator, MVDevice *device);

// Applies a stored AirPlay or Cast TXT record to a device.
bool TWMDNSParseMirroringMDNSRecordData(MVDevice *device, TWData *record);
bool TWMDNSParseMirroringMDNSRecord(MVDevice *device, TWString *base64Record);
