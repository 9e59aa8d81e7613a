#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "twfoundation/TWData.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

using namespace tw;

namespace {

bool isData(const TWObject *o) { return o && o->type == kTWObjectTypeData; }
bool editable(const TWObject *o) { return isData(o) && !o->constant; }

TWData *makeData(const void *bytes, uint32_t length, uint32_t capacity)
{
    TWObject *d = TWObjectCreate(kTWObjectTypeData);
    auto &b = d->u.buffer;
    b.length = length;
    b.capacity = capacity < length ? length : capacity;
    b.bytes = static_cast<char *>(xmalloc(b.capacity));
    if (length) std::memcpy(b.bytes, bytes, length);
    return d;
}

bool reserve(TWData *d, uint64_t extra)
{
    auto &b = d->u.buffer;
    uint32_t capacity = grownCapacity(b.length, b.capacity, extra, 0);
    if (capacity == 0 && extra) return false;
    if (capacity != b.capacity) {
        b.bytes = static_cast<char *>(xrealloc(b.bytes, capacity));
        b.capacity = capacity;
    }
    return true;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodingTable {
    uint8_t value[256];
    DecodingTable()
    {
        std::memset(value, 0, sizeof(value));
        for (int i = 0; i < 64; i++) value[uint8_t(kAlphabet[i])] = uint8_t(i);
    }
};

const DecodingTable &decodingTable()
{
    static const DecodingTable table;
    return table;
}

char *encodeHex(const uint8_t *bytes, size_t length, const char *digits)
{
    char *out = static_cast<char *>(std::malloc(length * 2 + 1));
    if (!out) return nullptr;
    for (size_t i = 0; i < length; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[length * 2] = 0;
    return out;
}

TWString *stringFromHeap(char *text, size_t length)
{
    if (!text) return nullptr;
    TWString *s = TWStringWithCString(text, uint32_t(length));
    if (!s) s = TWStringCreate(0);
    if (length == 0) {
        TWObjectRelease(s);
        s = TWStringCreate(0);
    }
    std::free(text);
    return s;
}

}  // namespace

TWData *TWDataWithBytes(const void *bytes, uint32_t length)
{
    if (!bytes) length = 0;
    return makeData(bytes, length, length);
}

TWData *TWDataWithCapacity(uint32_t capacity) { return makeData(nullptr, 0, capacity); }

uint8_t *TWDataGetBytes(const TWData *data)
{
    return isData(data) ? reinterpret_cast<uint8_t *>(data->u.buffer.bytes) : nullptr;
}

uint32_t TWDataGetLength(const TWData *data) { return isData(data) ? data->u.buffer.length : 0; }
uint32_t TWDataGetCapacity(const TWData *data) { return isData(data) ? data->u.buffer.capacity : 0; }

void TWDataAppendBytes(TWData *data, const void *bytes, uint32_t count)
{
    if (!editable(data) || !bytes || count == 0 || !reserve(data, count)) return;
    auto &b = data->u.buffer;
    std::memmove(b.bytes + b.length, bytes, count);
    b.length += count;
}

void TWDataAppendByte(TWData *data, uint8_t byte) { TWDataAppendBytes(data, &byte, 1); }

void TWDataPrependBytes(TWData *data, const void *bytes, uint32_t count)
{
    if (!editable(data) || !bytes || count == 0) return;
    // The source may lie inside the buffer that is about to move.
    std::string copy(static_cast<const char *>(bytes), count);
    if (!reserve(data, count)) return;
    auto &b = data->u.buffer;
    std::memmove(b.bytes + count, b.bytes, b.length);
    std::memcpy(b.bytes, copy.data(), count);
    b.length += count;
}

void TWDataPrependByte(TWData *data, uint8_t byte) { TWDataPrependBytes(data, &byte, 1); }

TWData *TWDataCopy(const TWData *data)
{
    if (!isData(data)) return nullptr;
    return makeData(data->u.buffer.bytes, data->u.buffer.length, data->u.buffer.length);
}

void TWDataReset(TWData *data)
{
    if (editable(data)) data->u.buffer.length = 0;
}

void TWDataSetLength(TWData *data, uint32_t length)
{
    if (!editable(data)) return;
    auto &b = data->u.buffer;
    if (length > b.capacity) {
        if (!reserve(data, length - b.length)) return;
    }
    if (length > b.length) std::memset(b.bytes + b.length, 0, length - b.length);
    b.length = length;
}

TWData *TWDataSubDataWithRange(const TWData *data, TWRange range)
{
    if (!isData(data)) return nullptr;
    uint64_t length = data->u.buffer.length;
    if (range.location > length || range.length > length - range.location) return nullptr;
    return makeData(data->u.buffer.bytes + range.location, uint32_t(range.length), uint32_t(range.length));
}

uint64_t TWDataAsNumber(const TWData *data, bool littleEndian)
{
    uint32_t n = TWDataGetLength(data);
    if (n == 0 || n > 8) return 0;
    const uint8_t *p = TWDataGetBytes(data);
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++) v = v << 8 | p[littleEndian ? n - 1 - i : i];
    return v;
}

TWString *TWDataBase64EncodedString(const TWData *data)
{
    if (!isData(data)) return nullptr;
    size_t n = 0;
    char *text = mvep_base64_encode(data->u.buffer.bytes, data->u.buffer.length, &n);
    return stringFromHeap(text, n);
}

TWData *TWDataWithBase64EncodedString(const TWString *string)
{
    if (!string) return nullptr;
    size_t n = 0;
    uint8_t *bytes = mvep_base64_decode(TWStringCString(string), TWStringGetLength(string), &n);
    if (!bytes) return nullptr;
    TWData *d = makeData(bytes, uint32_t(n), uint32_t(n));
    std::free(bytes);
    return d;
}

TWString *TWDataBase16EncodeString(const TWData *data)
{
    if (!isData(data)) return nullptr;
    size_t n = data->u.buffer.length;
    return stringFromHeap(encodeHex(reinterpret_cast<uint8_t *>(data->u.buffer.bytes), n, "0123456789ABCDEF"), n * 2);
}

TWString *TWDataToHexString(const TWData *data)
{
    if (!isData(data)) return nullptr;
    size_t n = data->u.buffer.length;
    return stringFromHeap(encodeHex(reinterpret_cast<uint8_t *>(data->u.buffer.bytes), n, "0123456789abcdef"), n * 2);
}

TWData *TWDataWithBase16String(const TWString *string)
{
    if (!string) return nullptr;
    const char *t = TWStringCString(string);
    uint32_t n = TWStringGetLength(string);
    TWData *d = TWDataWithCapacity(n / 2);
    int high = -1;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t v = tw_nibble_from_char(t[i]);
        if (v == 255) continue;
        if (high < 0) {
            high = v;
        } else {
            TWDataAppendByte(d, uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return d;
}

TWData *TWDataWithHexString(const TWString *string)
{
    if (!string || TWStringGetLength(string) == 0) return nullptr;
    const char *t = TWStringCString(string);
    size_t n = TWStringGetLength(string);
    if (n > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t += 2;
        n -= 2;
    }
    TWData *d = TWDataWithCapacity(uint32_t(n / 2));
    for (size_t i = 0; i + 1 < n; i += 2)
        TWDataAppendByte(d, uint8_t(tw_nibble_from_char(t[i]) << 4 | tw_nibble_from_char(t[i + 1])));
    return d;
}

TWData *TWDataWithHexCharString(const char *text)
{
    if (!text) return nullptr;
    TWString *s = TWStringWithCString(text, 0);
    TWData *d = TWDataWithHexString(s);
    TWObjectRelease(s);
    return d;
}

TWData *TWDataWithRandomBytes(uint32_t length, const int32_t *seed)
{
    if (seed) {
        // Mixed in, but never credited as entropy: a caller's seed is guessable.
        char text[16];
        int n = std::snprintf(text, sizeof(text), "%i", *seed);
        RAND_add(text, n, 0.0);
    }
    TWData *d = makeData(nullptr, 0, length);
    if (length && RAND_bytes(reinterpret_cast<unsigned char *>(d->u.buffer.bytes), int(length)) != 1) {
        TWObjectRelease(d);
        return nullptr;
    }
    d->u.buffer.length = length;
    return d;
}

TWData *TWDataWithContentsOfFile(const char *path)
{
    if (!path) return nullptr;
    FILE *f = std::fopen(path, "rb");
    if (!f) return nullptr;
    TWData *d = TWDataWithCapacity(0);
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        if (uint64_t(TWDataGetLength(d)) + n > UINT32_MAX - 1) {
            std::fclose(f);
            TWObjectRelease(d);
            return nullptr;
        }
        TWDataAppendBytes(d, buffer, uint32_t(n));
    }
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
        TWObjectRelease(d);
        return nullptr;
    }
    return d;
}

int TWDataWriteToFileAtPath(const TWData *data, const char *path)
{
    if (!path) return 1;
    FILE *f = std::fopen(path, "wb");
    if (!f) return 1;
    uint32_t n = TWDataGetLength(data);
    size_t w = n ? std::fwrite(data->u.buffer.bytes, 1, n, f) : 0;
    bool closed = std::fclose(f) == 0;
    return (w == 0 || w != n || !closed) ? 2 : 0;
}

bool TWDataFileExistsAtPath(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool TWDataFileExistsAtTWStringPath(const TWString *path) { return path && TWDataFileExistsAtPath(TWStringCString(path)); }

char *mvep_base64_encode(const void *bytes, size_t length, size_t *outLength)
{
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    size_t n = (length + 2) / 3 * 4;
    char *out = static_cast<char *>(std::malloc(n + 2));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = uint32_t(in[i]) << 16;
        if (i + 1 < length) group |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < length) group |= in[i + 2];
        out[o++] = kAlphabet[group >> 18 & 63];
        out[o++] = kAlphabet[group >> 12 & 63];
        out[o++] = i + 1 < length ? kAlphabet[group >> 6 & 63] : '=';
        out[o++] = i + 2 < length ? kAlphabet[group & 63] : '=';
    }
    out[o] = '\n';
    out[o + 1] = 0;
    if (outLength) *outLength = n;
    return out;
}

uint8_t *mvep_base64_decode(const char *text, size_t length, size_t *outLength)
{
    if (outLength) *outLength = 0;
    if (!text) length = 0;
    if (length % 4 == 1) return nullptr;
    // Padding counts only among the last two characters.
    size_t effective = length;
    if (effective > 0 && text[effective - 1] == '=') effective--;
    if (effective > 0 && length - effective == 1 && text[effective - 1] == '=') effective--;
    size_t rest = effective % 4;
    if (rest == 1) return nullptr;
    size_t n = effective / 4 * 3 + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
    uint8_t *out = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    if (!out) return nullptr;
    const auto &table = decodingTable();
    size_t o = 0;
    for (size_t i = 0; i < effective; i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; k++) {
            group <<= 6;
            if (i + k < effective) group |= table.value[uint8_t(text[i + k])];
        }
        for (int k = 0; k < 3 && o < n; k++) out[o++] = uint8_t(group >> (16 - 8 * k));
    }
    if (outLength) *outLength = n;
    return out;
}

uint8_t *tw_hex_string_to_bytes(const char *text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text) / 2;
    uint8_t *out = static_cast<uint8_t *>(std::malloc(n + 1));
    if (!out) return nullptr;
    for (size_t i = 0; i < n; i++)
        out[i] = uint8_t(tw_nibble_from_char(text[2 * i]) << 4 | tw_nibble_from_char(text[2 * i + 1]));
    out[n] = 0;
    return out;
}

char *tw_bytes_to_hex_string(const void *bytes, size_t length)
{
    if (!bytes) length = 0;
    return encodeHex(static_cast<const uint8_t *>(bytes), length, "0123456789abcdef");
}

uint8_t tw_nibble_from_char(char c)
{
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return 255;
}

char tw_nibble_to_char(uint8_t value) { return value < 16 ? "0123456789abcdef"[value] : '*'; }

const uint8_t *tw_txt_get_value_ptr(uint16_t txtLength, const void *txt, const char *key, uint8_t *outValueLength)
{
    if (outValueLength) *outValueLength = 0;
    if (!txt || !key) return nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(txt);
    size_t keyLength = std::strlen(key);
    size_t i = 0;
    while (i < txtLength) {
        size_t itemLength = p[i];
        const uint8_t *item = p + i + 1;
        bool inside = i + 1 + itemLength <= txtLength;
        if (inside && itemLength > keyLength && strncasecmp(reinterpret_cast<const char *>(item), key, keyLength) == 0 &&
            item[keyLength] == '=') {
            if (outValueLength) *outValueLength = uint8_t(itemLength - keyLength - 1);
            return item + keyLength + 1;
        }
        i += 1 + itemLength;
    }
    return nullptr;
}

void tw_log_bytes(const void *bytes, size_t length, int style)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (!p) length = 0;
    if (style == 2) std::printf("uint8_t *harr[%zu] = {", length);
    for (size_t i = 0; i < length; i++) {
        switch (style) {
        case 0: std::putchar(p[i]); break;
        case 1:
            if (p[i] <= '~') std::putchar(p[i]);
            break;
        case 2: std::printf(i + 1 < length ? "0x%02hhx, " : "0x%02hhx", p[i]); break;
        case 3: std::printf("0x%02hhx ", p[i]); break;
        case 4: std::printf("%02hhx", p[i]); break;
        default: break;
        }
    }
    if (style == 2) std::printf("};\n");
}
