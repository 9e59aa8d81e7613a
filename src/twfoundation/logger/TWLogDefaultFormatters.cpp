// The logger's ready-made formatter hooks: addresses as Pin Link codes and
// texts as digests, so that a log can be shared without the raw values.
#include <cstdlib>
#include <cstring>

#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"
#include "twfoundation/text-utilities/b64.h"

namespace {

void writeText(char *output, size_t capacity, const char *text)
{
    std::memset(output, 0, capacity);
    size_t length = std::strlen(text);
    std::memcpy(output, text, length < capacity - 1 ? length : capacity - 1);
}

} // namespace

void TWLogDefaultFormatIPAddress(char *output, size_t capacity, const char *text)
{
    if (!output || capacity == 0) return;
    char *code = text && text[0] ? MVEPBase30EncodeIP(text) : nullptr;
    if (!code) {
        std::memset(output, 0, capacity);
        return;
    }
    writeText(output, capacity, code);
    std::free(code);
}

void TWLogDefaultSHA256Hash(char *output, size_t capacity, const char *text)
{
    if (!output || capacity == 0) return;
    std::memset(output, 0, capacity);
    if (!text) return;
    // The empty text has a digest like any other (only the address hook keeps an empty answer for it).
    TWHasher *hasher = TWHasherCreate(kTWHasherTypeSHA256);
    if (!hasher) return;
    if (text[0]) TWHasherUpdateCString(hasher, text, std::strlen(text));
    TWData *digest = TWHasherFinalize(hasher);
    TWHasherDestroy(hasher);
    if (!digest) return;
    char encoded[48] = {};
    size_t length = b64_encode(TWDataGetBytes(digest), TWDataGetLength(digest), encoded, sizeof(encoded) - 1);
    TWObjectRelease(digest);
    if (length) writeText(output, capacity, encoded);
}
