// What a receiver says about itself, as a peer could send it: the first byte
// picks the reader (an /info property list, a TXT feature mask, a source
// version or a model text); the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "high-level-airplay-units/TWAirPlayInfo.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/logger/TWLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        TWLogStart(kTWLogLevelError);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t kind = data[0] % 4;
    const uint8_t *body = data + 1;
    size_t length = size - 1;
    if (kind == 0) {
        TWData *bytes = TWDataWithBytes(body, uint32_t(length));
        TWObject *decoded = bytes ? TWPlistDecode(bytes) : nullptr;
        TWAirPlayLogInfo(decoded);
        if (decoded) TWObjectRelease(decoded);
        if (bytes) TWObjectRelease(bytes);
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(body), length);
    text = text.c_str(); // a C text ends at its first NUL
    if (kind == 1) {
        uint64_t mask = TWAirPlayConvertTXTUint64(text.c_str());
        TWString *again = TWAirPlayConvertUint64ToTXTString(mask);
        if (again) TWObjectRelease(again);
        TWAirPlayLogFeaturesCompare2(mask, ~mask);
    } else if (kind == 2) {
        TWAirPlayVersion version;
        TWAirPlayParseAirPlayVersion(text.c_str(), &version);
    } else {
        TWAirPlayModel model;
        TWAirPlayParseATVModel(text.c_str(), &model);
    }
    return 0;
}
