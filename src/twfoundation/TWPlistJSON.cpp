// JSON text: the writer and the forgiving reader of the property-list codec.
#include <cmath>
#include <cstdio>

#include "twfoundation/TWData.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlistInternal.h"
#include "twfoundation/TWString.h"

namespace tw::plist {

namespace {

// ---- writer ----

const char *textOf(const TWObject *o, size_t *length)
{
    if (o->type == kTWObjectTypeString) {
        *length = o->u.buffer.length;
        return o->u.buffer.bytes ? o->u.buffer.bytes : "";
    }
    const char *t = o->u.mstring.text ? o->u.mstring.text : "";
    *length = std::strlen(t);
    return t;
}

void appendEscaped(Out &out, const char *text, size_t length)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t run = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = uint8_t(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text + run, i - run);
        run = i + 1;
        if (c == '"') {
            out.append("\\\"", 2);
        } else if (c == '\\') {
            out.append("\\\\", 2);
        } else {
            char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
        }
    }
    out.append(text + run, length - run);
}

void appendNumber(Out &out, const TWObject *n)
{
    const auto &p = n->u.number;
    switch (p.kind) {
    case kTWNumberTypeUInt32: appendUInt64(out, p.value.u32); break;
    case kTWNumberTypeSInt32: appendSInt64(out, p.value.s32); break;
    case kTWNumberTypeDouble:
        // JSON has no text for infinities and NaN.
        if (std::isfinite(p.value.d))
            appendReal(out, p.value.d);
        else
            out.append("null", 4);
        break;
    case kTWNumberTypeBool: p.value.u32 ? out.append("true", 4) : out.append("false", 5); break;
    case kTWNumberTypeUInt64: appendUInt64(out, uint64_t(p.high) << 32 | p.value.u32); break;
    default: break;
    }
}

uint64_t dateSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return 0;
    return uint64_t(int64_t(seconds));
}

bool encodeItem(Out &out, const TWObject *o, uint32_t depth);

// A key that is not a string is written as the quoted text of its value form.
bool encodeKey(Out &out, const TWObject *key, uint32_t depth)
{
    if (key && (key->type == kTWObjectTypeString || key->type == kTWObjectTypeMutableString)) {
        size_t n;
        const char *t = textOf(key, &n);
        out.put('"');
        appendEscaped(out, t, n);
        out.append("\":", 2);
        return true;
    }
    Out text;
    if (key && key->type == kTWObjectTypeData) {
        appendBase64(text, reinterpret_cast<const uint8_t *>(key->u.buffer.bytes), key->u.buffer.length);
    } else if (key && key->type == kTWObjectTypeValue && key->u.value.kind == kTWValueTypeRange) {
        char buffer[48];
        int n = std::snprintf(buffer, sizeof(buffer), "{%i, %i}", int32_t(key->u.value.location),
                              int32_t(key->u.value.length));
        text.append(buffer, size_t(n));
    } else if (!encodeItem(text, key, depth)) {
        return false;
    }
    out.put('"');
    appendEscaped(out, text.bytes() ? text.bytes() : "", text.size());
    out.append("\":", 2);
    return true;
}

bool encodeItem(Out &out, const TWObject *o, uint32_t depth)
{
    if (depth > uint32_t(kMaxDepth)) return false;
    if (!o) {
        out.append("null", 4);
        return true;
    }
    switch (o->type) {
    case kTWObjectTypeNumber: appendNumber(out, o); break;
    case kTWObjectTypeString:
    case kTWObjectTypeMutableString: {
        size_t n;
        const char *t = textOf(o, &n);
        out.put('"');
        appendEscaped(out, t, n);
        out.put('"');
        break;
    }
    case kTWObjectTypeData:
        out.put('"');
        appendBase64(out, reinterpret_cast<const uint8_t *>(o->u.buffer.bytes), o->u.buffer.length);
        out.put('"');
        break;
    case kTWObjectTypeArray: {
        const auto &a = o->u.array;
        out.append("[\n", 2);
        for (uint32_t i = 0; i < a.count; i++) {
            if (!encodeItem(out, a.items[i], depth + 1)) return false;
            if (i + 1 < a.count)
                out.append(",\n", 2);
            else
                out.put('\n');
        }
        out.indent(depth);
        out.put(']');
        break;
    }
    case kTWObjectTypeDictionary: {
        const auto &d = o->u.dictionary;
        out.put('{');
        for (uint32_t i = 0; i < d.count; i++) {
            if (i) out.put(',');
            if (!encodeKey(out, d.keys[i], depth + 1) || !encodeItem(out, d.values[i], depth + 1)) return false;
        }
        out.put('}');
        break;
    }
    case kTWObjectTypeNull: out.append("null", 4); break;
    case kTWObjectTypeDate:
        if (std::isfinite(o->u.date))
            appendUInt64(out, dateSeconds(o->u.date));
        else
            out.append("null", 4);
        break;
    case kTWObjectTypeValue:
        if (o->u.value.kind == kTWValueTypeRange) {
            char buffer[48];
            int n = std::snprintf(buffer, sizeof(buffer), "\"{%i, %i}\"", int32_t(o->u.value.location),
                                  int32_t(o->u.value.length));
            out.append(buffer, size_t(n));
            break;
        }
        out.append("null", 4);  // a pointer has no JSON form
        break;
    default: out.append("null", 4); break;
    }
    return true;
}

// ---- reader ----

class Reader {
public:
    Reader(const char *text, size_t length) : p_(text), end_(text + length) {}

    // One value; NULL for "nothing" (the end of the text or of a container).
    TWObject *value(int depth)
    {
        closed_ = false;
        while (p_ < end_) {
            char c = *p_;
            switch (c) {
            case '"': return string();
            case '[': return array(depth);
            case '{': return object(depth);
            case ']':
            case '}': p_++; closed_ = true; return nullptr;
            case 't':
            case 'T': skipWord(); return constantTrue();
            case 'f':
            case 'F': skipWord(); return constantFalse();
            case 'n':
            case 'N': skipWord(); return TWNullCreate();
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                p_++;
            }
        }
        return nullptr;
    }

    bool failed() const { return failed_; }

private:
    void skipWord()
    {
        p_++;
        while (p_ < end_ && ((*p_ >= 'a' && *p_ <= 'z') || (*p_ >= 'A' && *p_ <= 'Z'))) p_++;
    }

    TWObject *string()
    {
        const char *start = ++p_;
        bool escaped = false;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\') {
                escaped = true;
                if (end_ - p_ < 2) break;
                p_ += 2;  // the escaped character belongs to the string
                continue;
            }
            p_++;
        }
        if (p_ >= end_ || *p_ != '"') {  // no closing quote
            p_ = end_;
            return nullptr;
        }
        const char *stop = p_++;
        TWString *raw = newString(start, size_t(stop - start));
        if (!escaped) return raw;
        TWString *text = TWStringByUnescapingJSON(raw);
        TWObjectRelease(raw);
        return text;
    }

    TWObject *number()
    {
        const char *start = p_;
        bool negative = *p_ == '-';
        if (negative) p_++;
        const char *digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        bool real = false;
        if (p_ < end_ && *p_ == '.') {
            real = true;
            p_++;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E') && p_ > digits) {
            const char *q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) q++;
            if (q < end_ && *q >= '0' && *q <= '9') {
                real = true;
                while (q < end_ && *q >= '0' && *q <= '9') q++;
                p_ = q;
            }
        }
        if (real) return TWNumberWithDoubleValue(parseReal(start, p_));
        bool neg;
        uint64_t magnitude;
        if (!parseInteger(start, p_, &neg, &magnitude, nullptr)) {
            if (p_ == digits) return TWNumberWithUInt64Value(0);  // a lone "-"
            return TWNumberWithDoubleValue(parseReal(start, p_));  // beyond 64 bits
        }
        if (!negative) return TWNumberWithUInt64Value(magnitude);
        if (magnitude == 0) return TWNumberWithUInt64Value(0);
        if (magnitude <= 0x80000000ull) return TWNumberWithSInt32Value(int32_t(-int64_t(magnitude)));
        return TWNumberWithDoubleValue(-double(magnitude));
    }

    TWObject *array(int depth)
    {
        p_++;
        if (depth >= kMaxDepth) {
            failed_ = true;
            p_ = end_;
            return nullptr;
        }
        std::vector<TWObject *> items;
        while (TWObject *item = value(depth + 1)) items.push_back(item);
        if (!closed_) failed_ = true;  // the text ended inside the array
        if (failed_) {
            for (TWObject *item : items) TWObjectRelease(item);
            return nullptr;
        }
        return newArray(items);
    }

    TWObject *object(int depth)
    {
        p_++;
        if (depth >= kMaxDepth) {
            failed_ = true;
            p_ = end_;
            return nullptr;
        }
        DictionaryBuilder builder;
        for (;;) {
            TWObject *key = value(depth + 1);
            if (!key) break;
            TWObject *item = value(depth + 1);
            if (!item) {
                TWObjectRelease(key);
                break;
            }
            builder.set(item, key);
        }
        if (!closed_) failed_ = true;  // the text ended inside the object
        if (failed_) return nullptr;
        return builder.finish();
    }

    const char *p_;
    const char *end_;
    bool failed_ = false;
    // The last value() ended at a closing bracket or brace (not at the end of
    // the text): a container that does not end this way was cut short.
    bool closed_ = false;
};

}  // namespace

TWString *encodeJSON(const TWObject *object)
{
    Out out(1024);
    if (object && !encodeItem(out, object, 0)) return nullptr;
    return out.toString();
}

TWObject *decodeJSON(const char *text, size_t length)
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
