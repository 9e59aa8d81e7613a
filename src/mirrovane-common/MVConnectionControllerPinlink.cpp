// Connecting by Pin Link code or by address: a code naming a receiver that
// discovery lists connects that receiver; any other code becomes a new
// receiver record for the caller to connect, and its address is asked
// directly over mDNS so that a receiver which answers joins the list.
#include <mutex>
#include <string>

#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "mirrovane-common/MVPinlink.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = kMVConnectionControllerLogTag;

bool SameText(TWString *a, const std::string &b) { return a && b == TWStringCString(a); }

// Whether a listed receiver is the one a code of the kind names.
bool FitsKind(const MVDevice *d, int32_t kind) {
    switch (kind) {
        case kMVPinlinkKindAirPlayV1:
            return (d->supportedProtocols & kMVDeviceProtocolAirPlayAudio) && d->sourceVersion < 201.0;
        case kMVPinlinkKindAirPlayV2:
            return (d->supportedProtocols & kMVDeviceProtocolAirPlayAudio) && d->sourceVersion > 200.0;
        case kMVPinlinkKindCast:
            return (d->supportedProtocols & kMVDeviceProtocolCast) != 0;
        default:
            return false;  // unknown, the maker's protocol and display receivers are never matched
    }
}

// The first receiver of the merged list at the address that fits the kind
// (+1), or NULL. Taken under the list mutex and returned retained: connecting
// sends the remote a new list, which takes that mutex again.
MVDevice *CopyKnownDevice(MVConnectionController *c, const std::string &address, int32_t kind) {
    std::lock_guard<std::mutex> hold(c->listMutex);
    for (TWList *node = c->merged; node; node = node->next) {
        auto *d = static_cast<MVDevice *>(node->data);
        if ((SameText(d->ipAddress, address) || SameText(d->address, address)) && FitsKind(d, kind))
            return MVDeviceRetain(d);
    }
    return nullptr;
}

}  // namespace

MVDevice *MVConnectionControllerConnectToDeviceWithCode(MVConnectionController *c, const char *code) {
    if (!c || !code) return nullptr;
    int32_t kind = kMVPinlinkKindUnknown;
    TWString *decoded = MVConnectionControllerDecodePinlink(code, &kind);
    if (!decoded) return nullptr;
    const std::string address = TWStringCString(decoded);
    TWStringRelease(decoded);
    const char *shown = kind != kMVPinlinkKindUnknown ? code + 1 : code;
    TW_LOGI(kTag, "MVConnectionController: Attempting to Pin Link with code: %s ip: %s protocol: %s", shown,
            address.c_str(), MVPinlinkKindProtocolName(kind));

    if (MVDevice *known = CopyKnownDevice(c, address, kind)) {
        TW_LOGI(kTag, "MVConnectionController: Pin Link: Found mDNS device named: %s",
                known->name ? TWStringCString(known->name) : "");
        MVConnectionControllerConnectToDevice(c, known);
        MVDeviceRelease(known);
        return nullptr;
    }

    MVDevice *device = MVPinlinkCreateDeviceForCode(code, nullptr);
    if (!device) return nullptr;
    const char *const *types = nullptr;
    const int32_t count = MVPinlinkKindServiceTypes(kind, &types);
    if (count > 0 && c->mdns) TWMDNSEnumerateCheckoutSuspectedDevice(c->mdns, device, 0, types, count);
    return device;
}

MVDevice *MVConnectionControllerConnectToDeviceWithAddress(MVConnectionController *c, const char *ipAddress,
                                                           int32_t kind) {
    if (!c || !ipAddress) return nullptr;
    TWString *code = MVPinlinkCreateCodeForAddress(ipAddress, kind);
    if (!code) return nullptr;
    MVDevice *device = MVConnectionControllerConnectToDeviceWithCode(c, TWStringCString(code));
    TWStringRelease(code);
    return device;
}
