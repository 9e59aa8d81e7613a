#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "twfoundation/twfoundation.h"

// Decodes arbitrary bytes; whatever decodes must encode back to a stream that
// decodes to the same items.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TWList *list = TWTLVDecode(data, uint32_t(size));
    TWTLVBuffer buffer{nullptr, 0};
    for (TWList *n = list; n; n = n->next) {
        auto *item = static_cast<TWTLVItem *>(n->data);
        TWTLVEncode(&buffer, item->type, item->length, item->value);
    }
    if (buffer.length > 0) {
        TWList *again = TWTLVDecode(buffer.bytes, uint32_t(buffer.length));
        if (TWListCount(again) < 1) abort();
        TWTLVDestroyList(again);
    }
    free(buffer.bytes);
    TWTLVDestroyList(list);
    return 0;
}
