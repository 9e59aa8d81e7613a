// MVOHTTPHeaderSettings: the values with which every request to an AirPlay
// receiver identifies this sender (name, user agent, DACP id, Active-Remote,
// device id) and the sender's IP address. The owner creates one record at
// start-up and lends it to every AirPlay connection, which read it when they
// build request headers; setters run at start-up only.
//
// Defaults: deviceName "Mirrovane 3", userAgent "MirrovaneM/200.30", dacpId
// "ED9DB8D1A10E0B40", activeRemote "4720395861", deviceId "0xd44d963ddb42",
// ipAddress "192.168.100.164".
#pragma once

#include "twfoundation/TWObject.h"

typedef struct MVOHTTPHeaderSettings MVOHTTPHeaderSettings;

// NULL when memory runs out.
MVOHTTPHeaderSettings *MVOHTTPHeaderSettingsCreate(void);
void MVOHTTPHeaderSettingsDestroy(MVOHTTPHeaderSettings *settings);

// A new string copied from the text; NULL leaves the value empty (none).
void MVOHTTPHeaderSettingsSetDeviceName(MVOHTTPHeaderSettings *settings, const char *name);
void MVOHTTPHeaderSettingsSetUserAgent(MVOHTTPHeaderSettings *settings, const char *userAgent);
// Retains the given string (NULL leaves the value empty).
void MVOHTTPHeaderSettingsSetDeviceID(MVOHTTPHeaderSettings *settings, TWString *deviceID);
void MVOHTTPHeaderSettingsSetIPAddress(MVOHTTPHeaderSettings *settings, TWString *address);

// The start-up fill: the host's name, the MAC address ("0x" and 12 hex digits)
// and the IPv4 address of this machine. A value the machine does not have
// (no MAC address or no address besides loopback) keeps its current value.
void MVOHTTPHeaderSettingsFillFromThisHost(MVOHTTPHeaderSettings *settings);

// Lent values; NULL when empty.
TWString *MVOHTTPHeaderSettingsGetDeviceName(const MVOHTTPHeaderSettings *settings);
TWString *MVOHTTPHeaderSettingsGetUserAgent(const MVOHTTPHeaderSettings *settings);
TWString *MVOHTTPHeaderSettingsGetDacpID(const MVOHTTPHeaderSettings *settings);
TWString *MVOHTTPHeaderSettingsGetActiveRemote(const MVOHTTPHeaderSettings *settings);
TWString *MVOHTTPHeaderSettingsGetDeviceID(const MVOHTTPHeaderSettings *settings);
TWString *MVOHTTPHeaderSettingsGetIPAddress(const MVOHTTPHeaderSettings *settings);
