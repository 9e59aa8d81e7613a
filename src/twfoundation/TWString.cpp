#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <string>
#include <unordered_map>

#include "twfoundation/TWNumber.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

using namespace tw;

namespace {

bool isString(const TWObject *o) { return o && o->type == kTWObjectTypeString; }

// Text of a string or mutable string; "" for anything else.
const char *textOf(const TWObject *o)
{
    if (!o) return "";
    if (o->type == kTWObjectTypeString) return o->u.buffer.bytes ? o->u.buffer.bytes : "";
    if (o->type == kTWObjectTypeMutableString) return o->u.mstring.text ? o->u.mstring.text : "";
    return "";
}

TWString *makeString(const char *bytes, uint32_t length, uint32_t capacity)
{
    TWObject *s = TWObjectCreate(kTWObjectTypeString);
    auto &b = s->u.buffer;
    b.length = length;
    b.capacity = capacity;
    b.bytes = static_cast<char *>(xmalloc(size_t(capacity > length ? capacity : length) + 1));
    if (length) std::memcpy(b.bytes, bytes, length);
    b.bytes[length] = 0;
    return s;
}

// Makes room for `extra` more bytes (plus the NUL) in 1024-byte steps.
bool reserve(TWString *s, uint64_t extra)
{
    auto &b = s->u.buffer;
    uint32_t capacity = grownCapacity(b.length, b.capacity, extra, 1);
    if (capacity == 0) return false;
    if (capacity != b.capacity || !b.bytes) {
        b.bytes = static_cast<char *>(xrealloc(b.bytes, size_t(capacity) + 1));
        b.capacity = capacity;
    }
    return true;
}

bool editable(const TWObject *s) { return isString(s) && !s->constant; }

TWString *fromStd(const std::string &text) { return makeString(text.data(), uint32_t(text.size()), uint32_t(text.size())); }

void appendUTF8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (which has at least four bytes); -1 when any is not hex.
int32_t readUnit(const char *p)
{
    int32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hexValue(p[i]);
        if (h < 0) return -1;
        v = v << 4 | h;
    }
    return v;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes `text` into the caller's buffer; -1 (and an empty text) when it does not fit.
int deliver(const std::string &text, char *destination, size_t size)
{
    if (!destination || size == 0) return -1;
    if (text.size() + 1 > size) {
        destination[0] = 0;
        return -1;
    }
    std::memmove(destination, text.data(), text.size());
    destination[text.size()] = 0;
    return int(text.size());
}

}  // namespace

TWString *TWStringWithCString(const char *text, uint32_t length)
{
    if (!text) return nullptr;
    // An explicit length takes exactly that many bytes (which may hold NULs).
    uint32_t n = length ? length : uint32_t(std::strlen(text));
    return makeString(text, n, n);
}

TWString *TWStringWithCStringSafely(const char *text, uint32_t length)
{
    if (!text) return makeString("", 0, 0);
    return TWStringWithCString(text, length);
}

TWString *TWStringCreate(uint32_t room) { return makeString("", 0, room == UINT32_MAX ? room : room + 1); }

TWString *TWStringWithFormatV(const char *format, va_list args)
{
    char buffer[4096];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n < 0) n = 0;
    if (n > 4095) n = 4095;
    return makeString(buffer, uint32_t(n), uint32_t(n));
}

TWString *TWStringWithFormat(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    TWString *s = TWStringWithFormatV(format, args);
    va_end(args);
    return s;
}

TWString *TWStringCopy(const TWString *string)
{
    if (!string) return nullptr;
    const char *t = textOf(string);
    uint32_t n = isString(string) ? string->u.buffer.length : uint32_t(std::strlen(t));
    return makeString(t, n, n);
}

TWString *TWStringWithTWNumber(const TWNumber *number)
{
    if (!number || number->type != kTWObjectTypeNumber) return nullptr;
    switch (TWNumberGetType(number)) {
    case kTWNumberTypeUInt32: return TWStringWithFormat("%u", TWNumberUInt32Value(number));
    case kTWNumberTypeSInt32:
    case kTWNumberTypeBool: return TWStringWithFormat("%i", TWNumberSInt32Value(number));
    case kTWNumberTypeDouble: return TWStringWithFormat("%f", TWNumberDoubleValue(number));
    case kTWNumberTypeUInt64: return TWStringWithFormat("%llu", (unsigned long long)TWNumberUInt64Value(number));
    default: return nullptr;
    }
}

TWString *TWStringWithRange(int32_t location, int32_t length) { return TWStringWithFormat("{%i, %i}", location, length); }

TWString *TWStringSubstringWithRange(const TWString *string, TWRange range)
{
    if (!isString(string)) return nullptr;
    uint64_t length = string->u.buffer.length;
    if (range.location > length || range.length > length - range.location) return nullptr;
    return makeString(string->u.buffer.bytes + range.location, uint32_t(range.length), uint32_t(range.length));
}

const char *TWStringCString(const TWString *string)
{
    if (!string) return nullptr;
    return textOf(string);
}

uint32_t TWStringGetLength(const TWString *string)
{
    if (!string) return 0;
    if (isString(string)) return string->u.buffer.length;
    return uint32_t(std::strlen(textOf(string)));
}

TWString *TWStringRetain(TWString *string) { return TWObjectRetain(string); }
void TWStringRelease(TWString *string) { TWObjectRelease(string); }

int TWStringIntValue(const TWString *string) { return string ? std::atoi(textOf(string)) : 0; }
double TWStringDoubleValue(const TWString *string) { return string ? std::atof(textOf(string)) : 0.0; }

int TWStringCompare(const TWString *a, const TWString *b) { return TWCStringCompare(textOf(a), textOf(b)); }

void TWStringAppendCString(TWString *string, const char *text, uint32_t count)
{
    if (!editable(string) || !text) return;
    size_t available = count ? strnlen(text, count) : std::strlen(text);
    TWStringAppendBytes(string, text, uint32_t(available));
}

void TWStringAppendBytes(TWString *string, const void *bytes, uint32_t count)
{
    if (!editable(string) || !bytes || count == 0) return;
    if (!reserve(string, count)) return;
    auto &b = string->u.buffer;
    std::memmove(b.bytes + b.length, bytes, count);
    b.length += count;
    b.bytes[b.length] = 0;
}

void TWStringAppendFormatV(TWString *string, const char *format, va_list args)
{
    if (!editable(string) || !format) return;
    char buffer[32768];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n <= 0) return;
    if (n > 32767) n = 32767;
    TWStringAppendBytes(string, buffer, uint32_t(n));
}

void TWStringAppendFormat(TWString *string, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    TWStringAppendFormatV(string, format, args);
    va_end(args);
}

void TWStringSetTWString(TWString *string, const TWString *source)
{
    if (!editable(string)) return;
    std::string copy = source ? std::string(textOf(source), TWStringGetLength(source)) : std::string();
    auto &b = string->u.buffer;
    if (copy.size() + 1 > size_t(b.capacity) + 1 || !b.bytes) {
        b.bytes = static_cast<char *>(xrealloc(b.bytes, copy.size() + 1));
        b.capacity = uint32_t(copy.size());
    }
    std::memcpy(b.bytes, copy.data(), copy.size());
    b.length = uint32_t(copy.size());
    b.bytes[b.length] = 0;
}

void TWStringReplace(TWString *string, TWRange range, const char *replacement)
{
    if (!editable(string) || range.location == kTWNotFound) return;
    auto &b = string->u.buffer;
    if (range.location > b.length || range.length > b.length - range.location) return;
    const char *r = replacement ? replacement : "";
    std::string result(b.bytes, range.location);
    result += r;
    result.append(b.bytes + range.location + range.length, b.length - range.location - range.length);
    if (result.size() > b.length && !reserve(string, result.size() - b.length)) return;
    std::memcpy(b.bytes, result.data(), result.size());
    b.length = uint32_t(result.size());
    b.bytes[b.length] = 0;
}

void TWStringInsertCString(TWString *string, const char *text, uint32_t, uint32_t index)
{
    if (!editable(string) || !text) return;
    auto &b = string->u.buffer;
    if (index > b.length) return;
    size_t n = std::strlen(text);
    if (n == 0 || !reserve(string, n)) return;
    std::memmove(b.bytes + index + n, b.bytes + index, b.length - index);
    std::memcpy(b.bytes + index, text, n);
    b.length += uint32_t(n);
    b.bytes[b.length] = 0;
}

void TWStringUppercaseString(TWString *string)
{
    if (!editable(string)) return;
    auto &b = string->u.buffer;
    for (uint32_t i = 0; i < b.length; i++)
        if (b.bytes[i] >= 'a' && b.bytes[i] <= 'z') b.bytes[i] = char(b.bytes[i] - 32);
}

void TWStringEscapeSpecialCharacters(TWString *string)
{
    if (!editable(string)) return;
    auto &b = string->u.buffer;
    std::string out;
    out.reserve(b.length + 16);
    for (uint32_t i = 0; i < b.length; i++) {
        char c = b.bytes[i];
        switch (c) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '/': out += "\\/"; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    b.length = 0;
    b.bytes[0] = 0;
    TWStringAppendBytes(string, out.data(), uint32_t(out.size()));
}

TWString *TWStringByReplacingOccurrancesOfString(const char *text, const char *target, const char *replacement)
{
    if (!text) return nullptr;
    size_t tl = target ? std::strlen(target) : 0;
    if (tl == 0) return TWStringWithCString(text, 0);  // nothing to find: an unchanged copy
    const char *r = replacement ? replacement : "";
    std::string out;
    const char *p = text;
    while (*p) {
        if (std::strncmp(p, target, tl) == 0) {
            out += r;
            p += tl;
        } else {
            out += *p++;
        }
    }
    return fromStd(out);
}

// Last component of `path` with the given separators (the algorithm shared by
// the path component and, with ".", the extension).
static std::string lastComponent(const char *path, const char *separators)
{
    size_t n = std::strlen(path);
    if (n == 0) return std::string();
    bool endsWithSep = std::strchr(separators, path[n - 1]) != nullptr;
    // Scan from the end for a separator that is not the last byte.
    for (size_t i = n - 1; i-- > 0;) {
        if (std::strchr(separators, path[i])) {
            size_t start = i + 1;
            size_t end = endsWithSep ? n - 1 : n;
            if (end <= start) return std::string();
            return std::string(path + start, end - start);
        }
    }
    if (endsWithSep && n >= 2) return std::string(path, n - 1);
    return std::string(path, n);
}

TWString *TWStringLastPathComponent(const char *path)
{
    if (!path) return TWStringEmpty();
    std::string c = lastComponent(path, "/\\");
    if (c.empty()) return TWStringEmpty();
    return fromStd(c);
}

TWString *TWStringPathExtension(const char *path)
{
    if (!path) return TWStringEmpty();
    std::string name = lastComponent(path, "/\\");
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return fromStd(std::string());
    return fromStd(name.substr(dot + 1));
}

TWString *TWStringByReplacingLastPathComponent(const char *path, const char *replacement)
{
    if (!path) return nullptr;
    const char *slash = std::strrchr(path, '/');
    const char *backslash = std::strrchr(path, '\\');
    const char *sep = slash > backslash ? slash : backslash;
    if (!sep) return nullptr;
    std::string out(path, size_t(sep - path) + 1);
    out += replacement ? replacement : "";
    return fromStd(out);
}

TWString *TWStringByStrippingWhiteSpaceAndNewlineCharacters(const TWString *string)
{
    if (!string) return nullptr;
    const char *t = textOf(string);
    uint32_t n = TWStringGetLength(string);
    std::string out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; i++)
        if (!isBlank(uint8_t(t[i]))) out += t[i];
    return fromStd(out);
}

TWString *TWStringByTrimmingWhiteSpaceAndNewlineCharacters(const TWString *string)
{
    if (!string) return nullptr;
    const char *t = textOf(string);
    size_t start = 0, end = TWStringGetLength(string);
    while (start < end && isBlank(uint8_t(t[start]))) start++;
    while (end > start && isBlank(uint8_t(t[end - 1]))) end--;
    return fromStd(std::string(t + start, end - start));
}

TWString *TWStringByEscapingJSON(const TWString *string)
{
    if (!string) return makeString("", 0, 0);
    const char *t = textOf(string);
    uint32_t n = TWStringGetLength(string);
    std::string out;
    out.reserve(n + 8);
    for (uint32_t i = 0; i < n; i++) {
        uint8_t c = uint8_t(t[i]);
        if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04X", c);
            out += esc;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += char(c);
        }
    }
    return fromStd(out);
}

TWString *TWStringByUnescapingJSON(const TWString *string)
{
    if (!string) return makeString("", 0, 0);
    const char *t = textOf(string);
    size_t n = TWStringGetLength(string);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        char c = t[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= n) break;  // a lone trailing backslash
        c = t[i];
        switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            if (n - (i + 1) < 4) break;  // too short: the escape is dropped
            int32_t unit = readUnit(t + i + 1);
            if (unit < 0) break;  // not hex: the "\u" is dropped, the digits stay
            i += 4;
            uint32_t cp = uint32_t(unit);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate needs an escaped low surrogate right after it.
                if (n - (i + 1) >= 6 && t[i + 1] == '\\' && t[i + 2] == 'u') {
                    int32_t low = readUnit(t + i + 3);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp & 0x3FF) << 10 | (uint32_t(low) & 0x3FF));
                        i += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else {
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            if (cp != 0) appendUTF8(out, cp);
            break;
        }
        default: out += c; break;
        }
    }
    return fromStd(out);
}

TWString *TWStringWithUTF16String(const uint16_t *units, uint32_t count, int byteOrder)
{
    if (byteOrder != 1 && byteOrder != 2) return nullptr;
    if (!units && count) return nullptr;
    auto unitAt = [&](uint32_t i) -> uint32_t {
        uint16_t u = units[i];
        return byteOrder == 2 ? uint16_t(u >> 8 | u << 8) : u;
    };
    std::string out;
    out.reserve(count * 2);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t u = unitAt(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= count) return nullptr;
            uint32_t low = unitAt(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return nullptr;
            u = 0x10000 + ((u & 0x3FF) << 10 | (low & 0x3FF));
            i++;
        }
        appendUTF8(out, u);
    }
    out.resize(std::strlen(out.c_str()));  // the text ends at its first NUL
    return fromStd(out);
}

TWString *TWStringWithContentsOfFile(const char *path)
{
    if (!path) return nullptr;
    FILE *f = std::fopen(path, "rb");
    if (!f) return nullptr;
    std::string content;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        content.append(buffer, n);
        if (content.size() > UINT32_MAX - 1) {
            std::fclose(f);
            return nullptr;
        }
    }
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) return nullptr;
    return fromStd(content);
}

TWString *TWStringWithContentsOfProcess(void) { return nullptr; }

TWRange CStringRangeOfString(const char *text, const char *needle)
{
    if (!text || !needle) return TWRangeNotFound();
    if (!*needle) return TWRangeMake(0, 0);
    if (!*text) return TWRangeNotFound();
    const char *hit = std::strstr(text, needle);
    if (!hit) return TWRangeNotFound();
    return TWRangeMake(uint64_t(hit - text), std::strlen(needle));
}

TWRange CStringRangeOfStringInsensitive(const char *text, const char *needle)
{
    if (!text || !needle) return TWRangeNotFound();
    if (!*needle) return TWRangeMake(0, 0);
    if (!*text) return TWRangeNotFound();
    const char *hit = strcasestr(text, needle);
    if (!hit) return TWRangeNotFound();
    return TWRangeMake(uint64_t(hit - text), std::strlen(needle));
}

TWRange TWStringRangeOfString(const TWString *string, const TWString *needle)
{
    if (!string || !needle) return TWRangeNotFound();
    return CStringRangeOfString(textOf(string), textOf(needle));
}

int32_t TWStringAsUTF16String(const TWString *string, uint16_t *buffer, uint32_t bufferSize, int byteOrder)
{
    if (!string) return -1;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(textOf(string));
    const uint8_t *end = p + TWStringGetLength(string);
    uint32_t capacity = buffer ? bufferSize / 2 : 0;
    uint32_t written = 0;
    auto put = [&](uint32_t unit) -> bool {
        if (written >= capacity) return false;
        uint16_t u = uint16_t(unit);
        buffer[written++] = byteOrder == 2 ? uint16_t(u >> 8 | u << 8) : u;
        return true;
    };
    static const uint32_t offsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                        0x03C82080u, 0xFA082080u, 0x82082080u};
    while (p < end) {
        uint8_t lead = *p;
        int extra = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
        if (end - p <= extra) return -2;
        uint32_t cp = 0;
        for (int i = 0; i <= extra; i++) {
            cp += *p++;
            if (i < extra) cp <<= 6;
        }
        cp -= offsets[extra];
        if (cp > 0x10FFFF) return -3;
        if (cp >= 0xD800 && cp <= 0xDFFF) return -4;
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            if (!put(0xD800 + (cp >> 10)) || !put(0xDC00 + (cp & 0x3FF))) return -1;
        } else if (!put(cp)) {
            return -1;
        }
    }
    return int32_t(written);
}

int TWStringWriteToFileAtPath(const TWString *string, const char *path)
{
    if (!path) return 1;
    FILE *f = std::fopen(path, "wb");
    if (!f) return 1;
    uint32_t n = TWStringGetLength(string);
    size_t w = n ? std::fwrite(textOf(string), 1, n, f) : 0;
    bool closed = std::fclose(f) == 0;
    return (w == 0 || w != n || !closed) ? 2 : 0;
}

int TWCStringCompare(const char *a, const char *b)
{
    int r = strcasecmp(a ? a : "", b ? b : "");
    return r < 0 ? 0 : (r == 0 ? 1 : 2);
}

bool CStringEqualToCString(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

bool CStringEqualToCStringInsensitive(const char *a, const char *b)
{
    return a && b && std::strlen(a) == std::strlen(b) && strcasecmp(a, b) == 0;
}

int CStringIntValue(const char *text) { return text ? std::atoi(text) : 0; }
double CStringDoubleValue(const char *text) { return text ? std::atof(text) : 0.0; }

uint32_t CStringNumberOfOccurancesOfString(const char *text, const char *target)
{
    if (!text || !target || !*target) return 0;
    uint32_t count = 0;
    size_t tl = std::strlen(target);
    for (const char *p = text; *p; p++)
        if (std::strncmp(p, target, tl) == 0) count++;
    return count;
}

uint32_t CStringNumberOfOccurancesOfCharacters(const char *text, const char *set)
{
    if (!text || !set) return 0;
    uint32_t count = 0;
    for (const char *p = text; *p; p++)
        if (std::strchr(set, *p)) count++;
    return count;
}

int CStringWithFormat(char *buffer, size_t size, const char *format, ...)
{
    if (!buffer || size == 0) return 0;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    return int(std::strlen(buffer));
}

int CStringLowercaseString(const char *source, char *destination, size_t size)
{
    std::string out(source ? source : "");
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return deliver(out, destination, size);
}

int CStringUppercaseString(const char *source, char *destination, size_t size)
{
    std::string out(source ? source : "");
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return deliver(out, destination, size);
}

int CStringByPercentEscapingString(const char *source, char *destination, size_t size)
{
    static const char reserved[] = "!#$&'()*+,/:;=?@[]";
    std::string out;
    for (const char *p = source ? source : ""; *p; p++) {
        if (std::strchr(reserved, *p)) {
            char esc[4];
            std::snprintf(esc, sizeof(esc), "%%%02X", uint8_t(*p));
            out += esc;
        } else {
            out += *p;
        }
    }
    return deliver(out, destination, size);
}

int CStringByReplacingCharsInStringWithString(const char *source, const char *set, const char *replacement,
                                              char *destination, size_t size)
{
    std::string out;
    int count = 0;
    for (const char *p = source ? source : ""; *p; p++) {
        if (set && std::strchr(set, *p)) {
            out += replacement ? replacement : "";
            count++;
        } else {
            out += *p;
        }
    }
    return deliver(out, destination, size) < 0 ? -1 : count;
}

int CStringReplacingCharWithString(const char *source, char character, const char *replacement,
                                   char *destination, size_t size)
{
    std::string out;
    for (const char *p = source ? source : ""; *p; p++) {
        if (*p == character)
            out += replacement ? replacement : "";
        else
            out += *p;
    }
    return deliver(out, destination, size);
}

int CStringStripMultiByteChars(const char *source, char *destination, size_t size)
{
    std::string out;
    for (const char *p = source ? source : ""; *p; p++)
        if (uint8_t(*p) < 0x80) out += *p;
    return deliver(out, destination, size);
}

TWString *__TWStringMakeConstantString(const char *literal)
{
    static std::mutex lock;
    // Never destroyed, so the constants stay reachable until the very end.
    static auto &table = *new std::unordered_map<const char *, TWObject *>(300);
    if (!literal) return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    auto it = table.find(literal);
    if (it != table.end()) return it->second;
    TWObject *s = TWObjectCreate(kTWObjectTypeString);
    uint32_t n = uint32_t(std::strlen(literal));
    s->constant = 1;
    s->u.buffer.length = n;
    s->u.buffer.capacity = n + 1;
    s->u.buffer.bytes = const_cast<char *>(literal);
    table.emplace(literal, s);
    return s;
}

TWString *TWStringEmpty(void) { return __TWStringMakeConstantString(""); }
