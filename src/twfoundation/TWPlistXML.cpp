// XML property lists: the writer and the forgiving reader of the codec.
#include <cmath>
#include <cstdio>

#include "twfoundation/TWData.h"
#include "twfoundation/TWDate.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWPlistInternal.h"
#include "twfoundation/TWString.h"

namespace tw::plist {

namespace {

const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// ---- writer ----

void appendEscaped(Out &out, const char *text, size_t length)
{
    size_t run = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        const char *entity;
        if (c == '&')
            entity = "&amp;";
        else if (c == '<')
            entity = "&lt;";
        else if (c == '>')
            entity = "&gt;";
        else
            continue;
        out.append(text + run, i - run);
        out.append(entity);
        run = i + 1;
    }
    out.append(text + run, length - run);
}

// Items that the XML form has no element for.
bool writesNothing(const TWObject *o)
{
    return !o || o->type == kTWObjectTypeNull || o->type == kTWObjectTypeValue ||
           o->type == kTWObjectTypeMutableAttributedString || o->type > kTWObjectTypeDate;
}

bool encodeItem(Out &out, const TWObject *o, uint32_t depth, bool key)
{
    if (depth > uint32_t(kMaxDepth)) return false;
    out.indent(depth);
    if (!o) return true;
    switch (o->type) {
    case kTWObjectTypeNumber: {
        const auto &p = o->u.number;
        switch (p.kind) {
        case kTWNumberTypeUInt32:
            out.append("<integer>", 9);
            appendUInt64(out, p.value.u32);
            out.append("</integer>", 10);
            break;
        case kTWNumberTypeSInt32:
            out.append("<integer>", 9);
            appendSInt64(out, p.value.s32);
            out.append("</integer>", 10);
            break;
        case kTWNumberTypeDouble:
            out.append("<real>", 6);
            appendReal(out, p.value.d);
            out.append("</real>", 7);
            break;
        case kTWNumberTypeBool: out.append(p.value.u32 ? "<true/>" : "<false/>"); break;
        case kTWNumberTypeUInt64:
            out.append("<integer>", 9);
            appendUInt64(out, uint64_t(p.high) << 32 | p.value.u32);
            out.append("</integer>", 10);
            break;
        default: break;
        }
        break;
    }
    case kTWObjectTypeString:
    case kTWObjectTypeMutableString: {
        const char *t;
        size_t n;
        if (o->type == kTWObjectTypeString) {
            t = o->u.buffer.bytes ? o->u.buffer.bytes : "";
            n = o->u.buffer.length;
        } else {
            t = o->u.mstring.text ? o->u.mstring.text : "";
            n = std::strlen(t);
        }
        out.append(key ? "<key>" : "<string>");
        appendEscaped(out, t, n);
        out.append(key ? "</key>" : "</string>");
        break;
    }
    case kTWObjectTypeData:
        out.append("<data>", 6);
        appendBase64(out, reinterpret_cast<const uint8_t *>(o->u.buffer.bytes), o->u.buffer.length);
        out.append("</data>", 7);
        break;
    case kTWObjectTypeArray: {
        const auto &a = o->u.array;
        out.append("<array>\n", 8);
        for (uint32_t i = 0; i < a.count; i++) {
            if (!encodeItem(out, a.items[i], depth + 1, false)) return false;
            out.put('\n');
        }
        out.indent(depth);
        out.append("</array>", 8);
        break;
    }
    case kTWObjectTypeDictionary: {
        const auto &d = o->u.dictionary;
        out.append("<dict>\n", 7);
        for (uint32_t i = 0; i < d.count; i++) {
            // A pair whose key or value has no element is left out, so that
            // keys and values stay paired for the reader.
            if (writesNothing(d.keys[i]) || writesNothing(d.values[i])) continue;
            if (!encodeItem(out, d.keys[i], depth + 1, true)) return false;
            out.put('\n');
            if (!encodeItem(out, d.values[i], depth + 1, false)) return false;
            out.put('\n');
        }
        out.indent(depth);
        out.append("</dict>", 7);
        break;
    }
    case kTWObjectTypeDate: {
        char buffer[48];
        size_t n = formatISODate(o->u.date, buffer, sizeof(buffer));
        out.append("<date>", 6);
        out.append(buffer, n);
        out.append("</date>", 7);
        break;
    }
    default: break;  // null, values and attributed strings have no element
    }
    return true;
}

// ---- reader ----

bool startsWith(const char *p, const char *limit, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return size_t(limit - p) >= n && std::memcmp(p, prefix, n) == 0;
}

// Appends the text [p, limit) with the predefined entities and numeric
// character references decoded; anything else is kept as it stands.
void appendDecoded(Out &out, const char *p, const char *limit)
{
    while (p < limit) {
        const char *amp = static_cast<const char *>(std::memchr(p, '&', size_t(limit - p)));
        if (!amp) {
            out.append(p, size_t(limit - p));
            return;
        }
        out.append(p, size_t(amp - p));
        p = amp;
        const char *semi = static_cast<const char *>(std::memchr(p, ';', size_t(limit - p) < 12 ? size_t(limit - p) : 12));
        if (!semi) {
            out.put(*p++);
            continue;
        }
        const char *name = p + 1;
        size_t n = size_t(semi - name);
        char single = 0;
        uint32_t cp = UINT32_MAX;
        if (n == 3 && std::memcmp(name, "amp", 3) == 0) single = '&';
        else if (n == 2 && std::memcmp(name, "lt", 2) == 0) single = '<';
        else if (n == 2 && std::memcmp(name, "gt", 2) == 0) single = '>';
        else if (n == 4 && std::memcmp(name, "quot", 4) == 0) single = '"';
        else if (n == 4 && std::memcmp(name, "apos", 4) == 0) single = '\'';
        else if (n >= 2 && name[0] == '#') {
            bool hex = name[1] == 'x' || name[1] == 'X';
            const char *d = name + (hex ? 2 : 1);
            uint32_t v = 0;
            bool ok = d < semi;
            for (; d < semi && ok; d++) {
                int digit = (*d >= '0' && *d <= '9') ? *d - '0'
                            : hex && (*d >= 'a' && *d <= 'f') ? *d - 'a' + 10
                            : hex && (*d >= 'A' && *d <= 'F') ? *d - 'A' + 10
                                                              : -1;
                if (digit < 0) ok = false;
                else v = v * (hex ? 16 : 10) + uint32_t(digit);
                if (v > 0x10FFFF) ok = false;
            }
            if (ok && v != 0 && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
        }
        if (single) {
            out.put(single);
        } else if (cp != UINT32_MAX) {
            char u[4];
            size_t k;
            if (cp < 0x80) {
                u[0] = char(cp);
                k = 1;
            } else if (cp < 0x800) {
                u[0] = char(0xC0 | cp >> 6);
                u[1] = char(0x80 | (cp & 0x3F));
                k = 2;
            } else if (cp < 0x10000) {
                u[0] = char(0xE0 | cp >> 12);
                u[1] = char(0x80 | (cp >> 6 & 0x3F));
                u[2] = char(0x80 | (cp & 0x3F));
                k = 3;
            } else {
                u[0] = char(0xF0 | cp >> 18);
                u[1] = char(0x80 | (cp >> 12 & 0x3F));
                u[2] = char(0x80 | (cp >> 6 & 0x3F));
                u[3] = char(0x80 | (cp & 0x3F));
                k = 4;
            }
            out.append(u, k);
        } else {
            out.append(p, size_t(semi + 1 - p));  // not an entity we know: kept
        }
        p = semi + 1;
    }
}

class Reader {
public:
    Reader(const char *text, size_t length) : p_(text), end_(text + length) {}

    TWObject *value(int depth)
    {
        for (;;) {
            const char *lt = find('<');
            if (!lt) return nullptr;
            const char *tag = lt + 1;
            if (startsWith(tag, end_, "!--")) {  // a comment runs to "-->"
                p_ = tag + 3;
                for (;;) {
                    const char *dash = find('-');
                    if (!dash) return nullptr;
                    p_ = dash + 1;
                    if (startsWith(dash, end_, "-->")) {
                        p_ = dash + 3;
                        break;
                    }
                }
                continue;
            }
            p_ = tag;
            const char *gt = find('>');
            if (!gt) return nullptr;
            p_ = gt + 1;
            bool selfClosing = gt > tag && gt[-1] == '/';
            if (startsWith(tag, gt, "dict")) return container(depth, true, selfClosing);
            if (startsWith(tag, gt, "array")) return container(depth, false, selfClosing);
            if (startsWith(tag, gt, "key") || startsWith(tag, gt, "string")) return text(selfClosing, 's');
            if (startsWith(tag, gt, "integer")) return text(selfClosing, 'i');
            if (startsWith(tag, gt, "real")) return text(selfClosing, 'r');
            if (startsWith(tag, gt, "data")) return text(selfClosing, 'd');
            if (startsWith(tag, gt, "date")) return text(selfClosing, 't');
            if (gt - tag == 5 && std::memcmp(tag, "true/", 5) == 0) return constantTrue();
            if (gt - tag == 6 && std::memcmp(tag, "false/", 6) == 0) return constantFalse();
            if (startsWith(tag, gt, "true") || startsWith(tag, gt, "false")) {
                TWObject *v = tag[0] == 't' ? constantTrue() : constantFalse();
                const char *close = find('>');
                p_ = close ? close + 1 : end_;
                return v;
            }
            if (startsWith(tag, gt, "/")) return nullptr;
            // Declarations, the DOCTYPE, "plist" and unknown tags are skipped.
        }
    }

    bool failed() const { return failed_; }

private:
    const char *find(char c)
    {
        if (p_ >= end_) return nullptr;
        return static_cast<const char *>(std::memchr(p_, c, size_t(end_ - p_)));
    }

    TWObject *container(int depth, bool dictionary, bool empty)
    {
        if (depth >= kMaxDepth) {
            failed_ = true;
            p_ = end_;
            return nullptr;
        }
        if (dictionary) {
            DictionaryBuilder builder;
            while (!empty) {
                TWObject *key = value(depth + 1);
                if (!key) break;
                TWObject *item = value(depth + 1);
                if (!item) {
                    TWObjectRelease(key);
                    break;
                }
                builder.set(item, key);
            }
            if (failed_) return nullptr;
            return builder.finish();
        }
        std::vector<TWObject *> items;
        while (!empty) {
            TWObject *item = value(depth + 1);
            if (!item) break;
            items.push_back(item);
        }
        if (failed_) {
            for (TWObject *item : items) TWObjectRelease(item);
            return nullptr;
        }
        return newArray(items);
    }

    // A text element: its text runs to the next "<"; then the scan moves past
    // the closing tag.
    TWObject *text(bool empty, char kind)
    {
        const char *start = p_, *stop = p_;
        if (!empty) {
            const char *lt = find('<');
            stop = lt ? lt : end_;
            p_ = stop;
            const char *gt = find('>');
            p_ = gt ? gt + 1 : end_;
        }
        switch (kind) {
        case 's': {
            if (!std::memchr(start, '&', size_t(stop - start))) return newString(start, size_t(stop - start));
            Out decoded(size_t(stop - start));
            appendDecoded(decoded, start, stop);
            return decoded.toString();
        }
        case 'i': {
            bool negative;
            uint64_t magnitude;
            if (!parseInteger(start, stop, &negative, &magnitude, nullptr)) {
                // No digits give 0; digits beyond 64 bits give the nearest double.
                const char *q = start;
                while (q < stop && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r' || *q == '-' || *q == '+'))
                    q++;
                if (q < stop && *q >= '0' && *q <= '9') return TWNumberWithDoubleValue(parseReal(start, stop));
                return TWNumberWithUInt64Value(0);
            }
            if (!negative) return TWNumberWithUInt64Value(magnitude);
            // A negative integer keeps its 64-bit two's-complement pattern.
            if (magnitude <= 0x8000000000000000ull) return TWNumberWithUInt64Value(0 - magnitude);
            return TWNumberWithDoubleValue(-double(magnitude));
        }
        case 'r': return TWNumberWithDoubleValue(parseReal(start, stop));
        case 'd': {
            size_t n = size_t(stop - start);
            char *stripped = StringStripData(start, &n);
            size_t length = 0;
            uint8_t *bytes = mvep_base64_decode(stripped, n, &length);
            std::free(stripped);
            TWData *data = bytes ? newData(bytes, length) : newData(nullptr, 0);
            std::free(bytes);
            return data;
        }
        default: {
            double seconds = 0;
            parseISODate(start, stop, &seconds);
            return TWDateWithDouble(seconds);
        }
        }
    }

    const char *p_;
    const char *end_;
    bool failed_ = false;
};

}  // namespace

TWString *encodeXML(const TWObject *object)
{
    Out out(1024);
    out.append(kHeader, sizeof(kHeader) - 1);
    if (object) {
        if (!encodeItem(out, object, 0, false)) return nullptr;
        out.put('\n');
    }
    out.append("</plist>\n");
    return out.toString();
}

TWObject *decodeXML(const char *text, size_t length)
{
    Reader reader(text, length);
    TWObject *result = reader.value(0);
    if (reader.failed()) {
        TWObjectRelease(result);
        return nullptr;
    }
    return result;
}

}  // namespace tw::plist
