// Feeds arbitrary bytes to the property-list reader (xml form) and writes
// whatever it reads back out in all three forms.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "twfoundation/twfoundation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size > UINT32_MAX - 1) return 0;
    TWObject *input = TWStringCreate(uint32_t(size));
    TWStringAppendBytes(input, bytes, uint32_t(size));
    TWObject *tree = TWPlistDecode(input);
    TWObjectRelease(input);
    if (!tree) return 0;
    for (int format : {kTWPlistFormatXML, kTWPlistFormatBinary, kTWPlistFormatJSON}) {
        TWObject *encoded = TWPlistEncode(tree, format);
        TWObject *again = TWPlistDecode(encoded);
        TWObjectRelease(again);
        TWObjectRelease(encoded);
    }
    TWObjectRelease(tree);
    return 0;
}
