#include "twfoundation/TWPlist.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <ctime>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlistInternal.h"
#include "twfoundation/TWString.h"

namespace tw::plist {

TWString *Out::toString()
{
    if (length_ > UINT32_MAX - 1) return nullptr;
    reserve(0);
    bytes_[length_] = 0;
    TWObject *s = TWObjectCreate(kTWObjectTypeString);
    s->u.buffer.bytes = bytes_;
    s->u.buffer.length = uint32_t(length_);
    s->u.buffer.capacity = uint32_t(capacity_ - 1 > UINT32_MAX ? UINT32_MAX : capacity_ - 1);
    bytes_ = nullptr;
    length_ = capacity_ = 0;
    return s;
}

TWData *Out::toData()
{
    if (length_ > UINT32_MAX) return nullptr;
    reserve(0);
    TWObject *d = TWObjectCreate(kTWObjectTypeData);
    d->u.buffer.bytes = bytes_;
    d->u.buffer.length = uint32_t(length_);
    d->u.buffer.capacity = uint32_t(capacity_ > UINT32_MAX ? UINT32_MAX : capacity_);
    bytes_ = nullptr;
    length_ = capacity_ = 0;
    return d;
}

TWObject *constantTrue()
{
    static TWObject *const value = __TWNumberMakeConstant(kTWNumberTypeBool, 1, 0, 0);
    return value;
}

TWObject *constantFalse()
{
    static TWObject *const value = __TWNumberMakeConstant(kTWNumberTypeBool, 0, 0, 0);
    return value;
}

TWString *newString(const char *bytes, size_t length)
{
    TWObject *s = TWObjectCreate(kTWObjectTypeString);
    s->u.buffer.bytes = static_cast<char *>(xmalloc(length + 1));
    if (length) std::memcpy(s->u.buffer.bytes, bytes, length);
    s->u.buffer.bytes[length] = 0;
    s->u.buffer.length = uint32_t(length);
    s->u.buffer.capacity = uint32_t(length);
    return s;
}

TWData *newData(const uint8_t *bytes, size_t length)
{
    TWObject *d = TWObjectCreate(kTWObjectTypeData);
    d->u.buffer.bytes = static_cast<char *>(xmalloc(length));
    if (length) std::memcpy(d->u.buffer.bytes, bytes, length);
    d->u.buffer.length = uint32_t(length);
    d->u.buffer.capacity = uint32_t(length);
    return d;
}

TWArray *newArray(std::vector<TWObject *> &items)
{
    TWObject *a = TWObjectCreate(kTWObjectTypeArray);
    size_t n = items.size();
    a->u.array.items = static_cast<TWObject **>(xmalloc((n ? n : 1) * sizeof(TWObject *)));
    if (n) std::memcpy(a->u.array.items, items.data(), n * sizeof(TWObject *));
    a->u.array.count = uint32_t(n);
    a->u.array.capacity = uint32_t(n ? n : 1);
    items.clear();
    return a;
}

namespace {

uint64_t hashBytes(const void *bytes, size_t length, uint64_t seed)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint64_t h = 1469598103934665603ull ^ seed;
    for (size_t i = 0; i < length; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Equal keys (as the dictionary's own set sees them) always hash alike: text
// up to its first NUL for strings, the bytes for data, and one shared bucket
// for every number (numbers of different kinds compare across kinds).
uint64_t keyHash(const TWObject *key)
{
    if (!key) return 0;
    switch (key->type) {
    case kTWObjectTypeString: {
        const char *t = key->u.buffer.bytes ? key->u.buffer.bytes : "";
        return hashBytes(t, std::strlen(t), key->type);
    }
    case kTWObjectTypeData: return hashBytes(key->u.buffer.bytes, key->u.buffer.length, key->type);
    default: return key->type;
    }
}

}  // namespace

DictionaryBuilder::~DictionaryBuilder()
{
    for (uint32_t i = 0; i < count_; i++) {
        TWObjectRelease(keys_[i]);
        TWObjectRelease(values_[i]);
    }
    std::free(keys_);
    std::free(values_);
}

void DictionaryBuilder::reserve(size_t count)
{
    if (count <= capacity_) return;
    if (count > UINT32_MAX - 1) count = UINT32_MAX - 1;
    keys_ = static_cast<TWObject **>(xrealloc(keys_, count * sizeof(TWObject *)));
    values_ = static_cast<TWObject **>(xrealloc(values_, count * sizeof(TWObject *)));
    capacity_ = uint32_t(count);
    hashes_.reserve(count);
}

void DictionaryBuilder::set(TWObject *value, TWObject *key)
{
    constexpr uint32_t kLinear = 16;
    uint64_t h = keyHash(key);
    uint32_t found = UINT32_MAX;
    if (count_ <= kLinear) {
        for (uint32_t i = 0; i < count_ && found == UINT32_MAX; i++)
            if (hashes_[i] == h && tw::dictionaryKeyReplaces(key, keys_[i])) found = i;
    } else {
        if (index_.empty())
            for (uint32_t i = 0; i < count_; i++) index_.emplace(hashes_[i], i);
        auto range = index_.equal_range(h);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second < found && tw::dictionaryKeyReplaces(key, keys_[it->second])) found = it->second;
        if (found == UINT32_MAX) index_.emplace(h, count_);
    }
    if (found != UINT32_MAX) {
        TWObjectRelease(values_[found]);
        values_[found] = value;
        TWObjectRelease(key);
        return;
    }
    if (count_ == capacity_) reserve(capacity_ ? size_t(capacity_) * 2 : 4);
    keys_[count_] = key;
    values_[count_] = value;
    hashes_.push_back(h);
    count_++;
}

TWDictionary *DictionaryBuilder::finish()
{
    if (capacity_ == 0) reserve(1);
    TWObject *d = TWObjectCreate(kTWObjectTypeDictionary);
    auto &p = d->u.dictionary;
    p.keys = keys_;
    p.values = values_;
    p.count = count_;
    p.capacity = capacity_;
    keys_ = values_ = nullptr;
    count_ = capacity_ = 0;
    hashes_.clear();
    index_.clear();
    return d;
}

void appendUInt64(Out &out, uint64_t value)
{
    char *p = out.tail(24);
    auto r = std::to_chars(p, p + 24, value);
    out.commit(size_t(r.ptr - p));
}

void appendSInt64(Out &out, int64_t value)
{
    char *p = out.tail(24);
    auto r = std::to_chars(p, p + 24, value);
    out.commit(size_t(r.ptr - p));
}

void appendReal(Out &out, double value)
{
    char buffer[64];
    if (std::isfinite(value) && std::fabs(value) < 1e17) {
        auto r = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
        double back = 0;
        std::from_chars(buffer, r.ptr, back);
        if (std::memcmp(&back, &value, sizeof(double)) == 0) {
            out.append(buffer, size_t(r.ptr - buffer));
            return;
        }
    }
    if (!std::isfinite(value)) {
        // The "%f" texts of the C library.
        out.append(std::isnan(value) ? (std::signbit(value) ? "-nan" : "nan") : (value < 0 ? "-inf" : "inf"));
        return;
    }
    auto r = std::to_chars(buffer, buffer + sizeof(buffer), value);
    size_t n = size_t(r.ptr - buffer);
    out.append(buffer, n);
    if (!std::memchr(buffer, '.', n) && !std::memchr(buffer, 'e', n)) out.append(".0", 2);
}

void appendBase64(Out &out, const uint8_t *in, size_t length)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char *o = out.tail((length + 2) / 3 * 4);
    char *start = o;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t g = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        o[0] = kAlphabet[g >> 18];
        o[1] = kAlphabet[g >> 12 & 63];
        o[2] = kAlphabet[g >> 6 & 63];
        o[3] = kAlphabet[g & 63];
        o += 4;
    }
    if (i < length) {
        uint32_t g = uint32_t(in[i]) << 16;
        if (i + 1 < length) g |= uint32_t(in[i + 1]) << 8;
        o[0] = kAlphabet[g >> 18];
        o[1] = kAlphabet[g >> 12 & 63];
        o[2] = i + 1 < length ? kAlphabet[g >> 6 & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    out.commit(size_t(o - start));
}

bool parseInteger(const char *p, const char *limit, bool *negative, uint64_t *magnitude, const char **end)
{
    while (p < limit && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    *negative = false;
    if (p < limit && (*p == '-' || *p == '+')) *negative = *p++ == '-';
    const char *digits = p;
    uint64_t v = 0;
    bool overflow = false;
    for (; p < limit && *p >= '0' && *p <= '9'; p++) {
        unsigned d = unsigned(*p - '0');
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        v = v * 10 + d;
    }
    if (end) *end = p;
    *magnitude = v;
    return p != digits && !overflow;
}

double parseReal(const char *p, const char *limit)
{
    while (p < limit && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    if (p < limit && *p == '+') p++;
    double v = 0;
    auto r = std::from_chars(p, limit, v);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the C library's rounding.
        std::string text(p, size_t(limit - p));
        return std::strtod(text.c_str(), nullptr);
    }
    return r.ec == std::errc() ? v : 0;
}

size_t formatISODate(double seconds, char *buffer, size_t size)
{
    double f = std::isfinite(seconds) ? std::floor(seconds) : 0;
    if (f < -6.7e16) f = -6.7e16;
    if (f > 6.7e16) f = 6.7e16;
    time_t t = time_t(f);
    struct tm tm {};
    gmtime_r(&t, &tm);
    int n = std::snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? 0 : size_t(n) >= size ? size - 1 : size_t(n);
}

bool parseISODate(const char *p, const char *limit, double *seconds)
{
    char text[64];
    size_t n = size_t(limit - p) < sizeof(text) - 1 ? size_t(limit - p) : sizeof(text) - 1;
    std::memcpy(text, p, n);
    text[n] = 0;
    struct tm tm {};
    if (std::sscanf(text, " %d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *seconds = double(timegm(&tm));
    return true;
}

}  // namespace tw::plist

using namespace tw;
using namespace tw::plist;

TWObject *TWPlistEncode(const TWObject *object, int format)
{
    switch (format) {
    case kTWPlistFormatBinary: return object ? encodeBinary(object) : nullptr;
    case kTWPlistFormatJSON: return encodeJSON(object);
    default: return encodeXML(object);
    }
}

TWObject *TWPlistDecode(const TWObject *encoded)
{
    if (!encoded || (encoded->type != kTWObjectTypeString && encoded->type != kTWObjectTypeData)) return nullptr;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(encoded->u.buffer.bytes);
    size_t n = encoded->u.buffer.length;
    if (!p || n < 2) return nullptr;
    if (p[0] == 'b') {
        if (n < 7 || std::memcmp(p, "bplist0", 7) != 0 || n < 40) return nullptr;
        return decodeBinary(p, n);
    }
    // A byte-order mark and leading white space come before the first value.
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        n -= 3;
    }
    while (n > 0 && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
        p++;
        n--;
    }
    if (n == 0) return nullptr;
    // The text ends at its first NUL, as a C string would.
    if (const void *nul = std::memchr(p, 0, n)) n = size_t(static_cast<const uint8_t *>(nul) - p);
    const char *text = reinterpret_cast<const char *>(p);
    if (*p == '"' || *p == '[' || *p == '{') return decodeJSON(text, n);
    if (*p == '<') return decodeXML(text, n);
    return nullptr;
}

TWObject *TWPlistDecodeSorted(const TWObject *encoded)
{
    TWObject *result = TWPlistDecode(encoded);
    if (result && result->type == kTWObjectTypeDictionary) TWDictionarySortKeys(result);
    return result;
}

char *StringStripData(const char *text, size_t *length)
{
    size_t n = length ? *length : 0;
    if (!text) n = 0;
    char *out = static_cast<char *>(xmalloc(n + 1));
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') out[o++] = c;
    }
    out[o] = 0;
    if (length) *length = o;
    return out;
}

TWData *TWPlistStringToData(const TWObject *string)
{
    if (!string || string->type != kTWObjectTypeString) return nullptr;
    size_t n = string->u.buffer.length;
    char *stripped = StringStripData(string->u.buffer.bytes, &n);
    size_t decodedLength = 0;
    uint8_t *decoded = mvep_base64_decode(stripped, n, &decodedLength);
    std::free(stripped);
    if (!decoded) return nullptr;
    TWData *data = newData(decoded, decodedLength);
    std::free(decoded);
    return data;
}

namespace {

void hashObject(Out &out, const TWObject *object, int depth)
{
    if (!object || depth > kMaxDepth) return;
    switch (object->type) {
    case kTWObjectTypeNumber: {
        const auto &n = object->u.number;
        char buffer[64];
        switch (n.kind) {
        case kTWNumberTypeUInt32: appendUInt64(out, n.value.u32); break;
        case kTWNumberTypeSInt32: appendSInt64(out, n.value.s32); break;
        case kTWNumberTypeDouble:
            std::snprintf(buffer, sizeof(buffer), "%g", n.value.d);
            out.append(buffer);
            break;
        case kTWNumberTypeBool: out.append(n.value.u32 ? "true" : "false"); break;
        case kTWNumberTypeUInt64: appendUInt64(out, TWNumberUInt64Value(object)); break;
        default: break;
        }
        break;
    }
    case kTWObjectTypeString:
    case kTWObjectTypeMutableString: out.append(TWStringCString(object)); break;
    case kTWObjectTypeData:
        appendBase64(out, reinterpret_cast<const uint8_t *>(object->u.buffer.bytes), object->u.buffer.length);
        break;
    case kTWObjectTypeNull: out.append("null"); break;
    case kTWObjectTypeDate: {
        double s = object->u.date;
        appendUInt64(out, std::isfinite(s) && std::fabs(s) < 9.2e18 ? uint64_t(int64_t(s)) : 0);
        break;
    }
    case kTWObjectTypeArray: {
        const auto &a = object->u.array;
        for (uint32_t i = 0; i < a.count; i++) {
            if (i) out.put(':');
            appendUInt64(out, i);
            out.put(':');
            hashObject(out, a.items[i], depth + 1);
        }
        break;
    }
    case kTWObjectTypeDictionary: {
        TWArray *keys = TWArrayWithCapacity(object->u.dictionary.count);
        TWDictionaryGetKeys(object, keys);
        TWArraySort(keys);
        for (uint32_t i = 0; i < TWArrayCount(keys); i++) {
            TWObject *key = TWArrayObjectAtIndex(keys, i);
            if (i) out.put(':');
            hashObject(out, key, depth + 1);
            out.put(':');
            hashObject(out, TWDictionaryObjectForStrictKey(object, key), depth + 1);
        }
        TWObjectRelease(keys);
        break;
    }
    default: break;
    }
}

}  // namespace

TWString *TWObjectMakeHash(const TWObject *object)
{
    Out out;
    hashObject(out, object, 0);
    return out.toString();
}
