// Pin Link codes are typed by users and sent by remotes; what decodes must be
// a plain dotted IPv4 address (it goes into URLs and request lines), and the
// code made back from it must decode to the same address and kind.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mirrovane-common/MVPinlink.h"
#include "twfoundation/TWString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string code(reinterpret_cast<const char *>(data), size);
    int32_t kind = -1;
    TWString *address = MVConnectionControllerDecodePinlink(code.c_str(), &kind);
    if (kind < 0 || kind > 5) __builtin_trap();
    if (!address) return 0;
    const char *text = TWStringCString(address);
    in_addr parsed;
    if (inet_pton(AF_INET, text, &parsed) != 1) __builtin_trap();

    if (kind > 0) {
        TWString *back = MVPinlinkCreateCodeForAddress(text, kind);
        if (!back) __builtin_trap();
        int32_t backKind = -1;
        TWString *again = MVConnectionControllerDecodePinlink(TWStringCString(back), &backKind);
        if (!again || backKind != kind) __builtin_trap();
        in_addr reparsed;
        if (inet_pton(AF_INET, TWStringCString(again), &reparsed) != 1 || reparsed.s_addr != parsed.s_addr)
            __builtin_trap();
        TWStringRelease(again);
        TWStringRelease(back);
    }
    MVDevice *device = MVPinlinkCreateDeviceForCode(code.c_str(), nullptr);
    if (!device || TWStringGetLength(device->name) > 255 || device->forcedProtocol != kind) __builtin_trap();
    MVDeviceRelease(device);
    TWStringRelease(address);
    return 0;
}
