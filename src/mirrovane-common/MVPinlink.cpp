#include "mirrovane-common/MVPinlink.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "twfoundation/TWString.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"

namespace {

struct KindInfo {
    char prefix;
    const char *protocolName;
    int32_t mirroringPort, audioPort, mediaPort;
};

// Indexed by kind; kind 0 keeps the record's default ports.
const KindInfo kKinds[] = {
    {0, "Unknown", 0, 0, 0},
    {'!', "AirPlayV1", 7100, 47000, 7000},
    {'@', "AirPlayV2", 7000, 7000, 7000},
    {'#', "CastV1", 8009, 8009, 8009},
    {'$', "TSP", 55200, 55200, 55200},
    {'%', "Mice", 7250, 7250, 7250},
};
constexpr int32_t kKindCount = int32_t(sizeof(kKinds) / sizeof(kKinds[0]));

const char *const kAirPlayServices[] = {"_airplay._tcp.", "_raop._tcp."};
const char *const kCastServices[] = {"_googlecast._tcp."};
const char *const kDisplayServices[] = {"_display._tcp."};

// Prefixes that are dropped without giving a kind.
bool isSkippedPrefix(char c) { return c == '&' || c == '(' || c == ')' || c == '*' || c == '^'; }

int32_t kindOfPrefix(char c)
{
    for (int32_t kind = 1; kind < kKindCount; kind++)
        if (kKinds[kind].prefix == c) return kind;
    return kMVPinlinkKindUnknown;
}

// The kind and where the address starts.
const char *splitCode(const char *code, int32_t *kind)
{
    *kind = kindOfPrefix(code[0]);
    if (*kind != kMVPinlinkKindUnknown || (code[0] && isSkippedPrefix(code[0]))) return code + 1;
    return code;
}

}  // namespace

TWString *MVConnectionControllerDecodePinlink(const char *code, int32_t *kindOut)
{
    if (kindOut) *kindOut = kMVPinlinkKindUnknown;
    if (!code) return nullptr;
    int32_t kind;
    const char *address = splitCode(code, &kind);
    if (!*address) return nullptr;
    if (kindOut) *kindOut = kind;
    if (std::strchr(address, '.')) {
        // Exactly four decimal octets, nothing before or after them.
        in_addr parsed;
        if (inet_pton(AF_INET, address, &parsed) != 1) return nullptr;
        return TWStringWithCString(address, 0);
    }
    char *dotted = MVEPBase30DecodeIP(address);
    if (!dotted) return nullptr;
    TWString *result = TWStringWithCString(dotted, 0);
    std::free(dotted);
    return result;
}

const char *MVPinlinkKindProtocolName(int32_t kind)
{
    return kind > 0 && kind < kKindCount ? kKinds[kind].protocolName : kKinds[0].protocolName;
}

int32_t MVPinlinkKindServiceTypes(int32_t kind, const char *const **types)
{
    const char *const *list = nullptr;
    int32_t count = 0;
    switch (kind) {
    case kMVPinlinkKindAirPlayV1:
    case kMVPinlinkKindAirPlayV2:
        list = kAirPlayServices;
        count = 2;
        break;
    case kMVPinlinkKindCast:
        list = kCastServices;
        count = 1;
        break;
    case kMVPinlinkKindDisplay:
        list = kDisplayServices;
        count = 1;
        break;
    default:
        break;
    }
    if (types) *types = list;
    return count;
}

MVDevice *MVPinlinkCreateDeviceForCode(const char *code, int32_t *kindOut)
{
    int32_t kind = kMVPinlinkKindUnknown;
    TWString *address = MVConnectionControllerDecodePinlink(code, &kind);
    if (kindOut) *kindOut = kind;
    if (!address) return nullptr;
    MVDevice *device = MVDeviceCreate();
    if (!device) {
        TWStringRelease(address);
        return nullptr;
    }
    const char *shown = kind != kMVPinlinkKindUnknown ? code + 1 : code;
    std::string name = std::string(shown) + " (" + MVPinlinkKindProtocolName(kind) + ")";
    if (name.size() > 255) name.resize(255);
    TWString *nameText = TWStringWithCString(name.c_str(), uint32_t(name.size()));
    MVDeviceSetName(device, nameText);
    TWStringRelease(nameText);
    MVDeviceSetAddress(device, address);
    MVDeviceSetIPAddress(device, address);
    TWStringRelease(address);
    device->deviceType = kMVDeviceTypeTyped;
    device->forcedProtocol = kind;
    if (kind != kMVPinlinkKindUnknown) {
        device->mirroringPort = kKinds[kind].mirroringPort;
        device->audioPort = kKinds[kind].audioPort;
        device->mediaPort = kKinds[kind].mediaPort;
    }
    switch (kind) {
    case kMVPinlinkKindAirPlayV1:
        device->sourceVersion = 198.0;
        device->isLegacyAirPlay = true;
        break;
    case kMVPinlinkKindAirPlayV2:
        device->sourceVersion = 300.0;
        break;
    case kMVPinlinkKindCast:
        device->supportedProtocols = kMVDeviceProtocolCast;
        break;
    case kMVPinlinkKindTSP:
        device->supportedProtocols = kMVDeviceProtocolTSP;
        break;
    case kMVPinlinkKindDisplay:
        device->supportedProtocols = kMVDeviceProtocolDisplay;
        break;
    default:
        break;
    }
    return device;
}

TWString *MVPinlinkCreateCodeForAddress(const char *ipAddress, int32_t kind)
{
    if (kind < kMVPinlinkKindAirPlayV1 || kind >= kKindCount || !ipAddress) return nullptr;
    char *code = MVEPBase30EncodeIP(ipAddress);
    if (!code) return nullptr;
    std::string text = std::string(1, kKinds[kind].prefix) + code;
    std::free(code);
    return TWStringWithCString(text.c_str(), uint32_t(text.size()));
}
