#include "high-level-airplay-units/MVOHTTPHeaderSettings.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"

struct MVOHTTPHeaderSettings {
    TWString *deviceName;
    TWString *userAgent;
    TWString *dacpId;
    TWString *activeRemote;
    TWString *deviceId;
    TWString *ipAddress;
};

namespace {

void replace(TWString **slot, TWString *value)
{
    TWObjectRetain(value);
    TWObjectRelease(*slot);
    *slot = value;
}

} // namespace

MVOHTTPHeaderSettings *MVOHTTPHeaderSettingsCreate(void)
{
    auto *settings = static_cast<MVOHTTPHeaderSettings *>(std::calloc(1, sizeof(MVOHTTPHeaderSettings)));
    if (!settings) return nullptr;
    settings->deviceName = TWSTR("Mirrovane 3");
    settings->userAgent = TWSTR("MirrovaneM/200.30");
    settings->dacpId = TWSTR("ED9DB8D1A10E0B40");
    settings->activeRemote = TWSTR("4720395861");
    settings->deviceId = TWSTR("0xd44d963ddb42");
    settings->ipAddress = TWSTR("192.168.100.164");
    return settings;
}

void MVOHTTPHeaderSettingsDestroy(MVOHTTPHeaderSettings *settings)
{
    if (!settings) return;
    TWObjectRelease(settings->deviceName);
    TWObjectRelease(settings->userAgent);
    TWObjectRelease(settings->dacpId);
    TWObjectRelease(settings->activeRemote);
    TWObjectRelease(settings->deviceId);
    TWObjectRelease(settings->ipAddress);
    std::free(settings);
}

void MVOHTTPHeaderSettingsSetDeviceName(MVOHTTPHeaderSettings *settings, const char *name)
{
    if (!settings) return;
    TWString *value = name ? TWStringWithCString(name, 0) : nullptr;
    replace(&settings->deviceName, value);
    TWObjectRelease(value);
}

void MVOHTTPHeaderSettingsSetUserAgent(MVOHTTPHeaderSettings *settings, const char *userAgent)
{
    if (!settings) return;
    TWString *value = userAgent ? TWStringWithCString(userAgent, 0) : nullptr;
    replace(&settings->userAgent, value);
    TWObjectRelease(value);
}

void MVOHTTPHeaderSettingsSetDeviceID(MVOHTTPHeaderSettings *settings, TWString *deviceID)
{
    if (settings) replace(&settings->deviceId, deviceID);
}

void MVOHTTPHeaderSettingsSetIPAddress(MVOHTTPHeaderSettings *settings, TWString *address)
{
    if (settings) replace(&settings->ipAddress, address);
}

void MVOHTTPHeaderSettingsFillFromThisHost(MVOHTTPHeaderSettings *settings)
{
    if (!settings) return;
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0])
        MVOHTTPHeaderSettingsSetDeviceName(settings, host);
    TWString *mac = GetMacAddress(2);
    if (mac) MVOHTTPHeaderSettingsSetDeviceID(settings, mac);
    TWObjectRelease(mac);
    TWString *ip = GetIPAddress();
    if (ip) MVOHTTPHeaderSettingsSetIPAddress(settings, ip);
    TWObjectRelease(ip);
}

TWString *MVOHTTPHeaderSettingsGetDeviceName(const MVOHTTPHeaderSettings *s)
{
    return s ? s->deviceName : nullptr;
}
TWString *MVOHTTPHeaderSettingsGetUserAgent(const MVOHTTPHeaderSettings *s)
{
    return s ? s->userAgent : nullptr;
}
TWString *MVOHTTPHeaderSettingsGetDacpID(const MVOHTTPHeaderSettings *s)
{
    return s ? s->dacpId : nullptr;
}
TWString *MVOHTTPHeaderSettingsGetActiveRemote(const MVOHTTPHeaderSettings *s)
{
    return s ? s->activeRemote : nullptr;
}
TWString *MVOHTTPHeaderSettingsGetDeviceID(const MVOHTTPHeaderSettings *s)
{
    return s ? s->deviceId : nullptr;
}
TWString *MVOHTTPHeaderSettingsGetIPAddress(const MVOHTTPHeaderSettings *s)
{
    return s ? s->ipAddress : nullptr;
}
