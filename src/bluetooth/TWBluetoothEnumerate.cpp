#include "bluetooth/TWBluetoothEnumerate.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "bluetooth/TWBluetoothScanner.h"
#include "mdns/MVDevice.h"
#include "twfoundation/TWString.h"

struct TWBluetoothEnumerate {
    TWBluetoothEnumerateCallback callback = nullptr;
    void *context = nullptr;
};

namespace {
void notify(void *delegate)
{
    auto *handle = static_cast<TWBluetoothEnumerate *>(delegate);
    if (handle->callback) handle->callback(handle, handle->context);
}

// An advertised address is unauthenticated, and discovery then sends
// unicast DNS questions to it: only addresses on a directly attached
// network are taken.
bool isOnLocalSubnet(in_addr_t address)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool local = false;
    for (ifaddrs *entry = list; entry && !local; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        in_addr_t own = reinterpret_cast<sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr;
        in_addr_t mask = reinterpret_cast<sockaddr_in *>(entry->ifa_netmask)->sin_addr.s_addr;
        local = mask != 0 && (own & mask) == (address & mask);
    }
    freeifaddrs(list);
    return local;
}

TWString *text(const std::string &value)
{
    return TWStringWithCString(value.c_str(), uint32_t(value.size()));
}
} // namespace

std::string TWBluetoothReceiverAddress(uint16_t company, const uint8_t *data, size_t length)
{
    if (company != 0x004C || !data || length < 8 || data[0] != 0x09 || data[1] != 0x06) return "";
    char address[16];
    snprintf(address, sizeof(address), "%i.%i.%i.%i", data[4], data[5], data[6], data[7]);
    in_addr parsed{};
    memcpy(&parsed.s_addr, data + 4, 4);
    if (!isOnLocalSubnet(parsed.s_addr)) return "";
    return address;
}

TWBluetoothEnumerate *TWBluetoothEnumerateCreate(TWBluetoothEnumerateCallback callback, void *context)
{
    auto *handle = new TWBluetoothEnumerate;
    handle->callback = callback;
    handle->context = context;
    TWBluetoothScannerSetDelegate(notify, handle);
    TWBluetoothScannerSpoolUp();
    return handle;
}

TWList *TWBluetoothEnumerateGetDevices(TWBluetoothEnumerate *)
{
    TWList *list = nullptr;
    for (const auto &[address, name] : TWBluetoothScannerDevices()) {
        MVDevice *device = MVDeviceCreate();
        device->address = text(address);
        device->ipAddress = text(address);
        device->name = text(name);
        device->audioPort = 5000;
        device->audioModes = 28;
        device->deviceType = 5;
        device->supportedProtocols = 0x15;
        device->isVisible = true;
        list = TWListAppend(list, device, 0);
    }
    return list;
}

bool TWBluetoothEnumerateIsSupported(void)
{
    return TWBluetoothScannerIsSupported();
}

void TWBluetoothEnumerateDestroy(TWBluetoothEnumerate *handle)
{
    if (!handle) return;
    TWBluetoothScannerClearDelegate(handle);
    delete handle;
}
