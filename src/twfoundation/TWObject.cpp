#include "twfoundation/TWObjectInternal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <openssl/crypto.h>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWMutableString.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

// OpenSSL frees its state from an exit handler of its own, while threads that
// close TLS links or hash in the background may still be using it: a process
// that exits then would crash under them. Its state is left for the system to
// reclaim instead. This must be OpenSSL's first initialisation, hence a
// constructor in the object that every program of ours links.
__attribute__((constructor(101))) static void TWKeepOpenSSLUntilTheProcessEnds()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace tw {

TWObject *(*attributedStringCopy)(const TWObject *object) = nullptr;

void *xmalloc(size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p) std::abort();
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) std::abort();
    return p;
}

void *xrealloc(void *pointer, size_t size)
{
    void *p = std::realloc(pointer, size ? size : 1);
    if (!p) std::abort();
    return p;
}

uint32_t grownCapacity(uint32_t length, uint32_t capacity, uint64_t extra, uint32_t reserve)
{
    uint64_t required = uint64_t(length) + extra + reserve;
    if (required <= capacity) return capacity;
    uint64_t need = required - capacity;
    uint64_t grown = uint64_t(capacity) + (need + 1023) / 1024 * 1024;
    if (grown > UINT32_MAX) return 0;  // caller refuses the edit
    return uint32_t(grown);
}

void destroyContents(TWObject *object)
{
    switch (object->type) {
    case kTWObjectTypeString:
    case kTWObjectTypeData:
        std::free(object->u.buffer.bytes);
        break;
    case kTWObjectTypeArray: {
        auto &a = object->u.array;
        for (uint32_t i = 0; i < a.count; i++) TWObjectRelease(a.items[i]);
        std::free(a.items);
        break;
    }
    case kTWObjectTypeDictionary: {
        auto &d = object->u.dictionary;
        for (uint32_t i = 0; i < d.count; i++) {
            TWObjectRelease(d.keys[i]);
            TWObjectRelease(d.values[i]);
        }
        std::free(d.keys);
        std::free(d.values);
        break;
    }
    case kTWObjectTypeMutableString:
        std::free(object->u.mstring.text);
        std::free(object->u.mstring.scratch);
        break;
    case kTWObjectTypeValue:
        if (object->u.value.kind == kTWValueTypePointer && object->u.value.destroy)
            object->u.value.destroy(object->u.value.pointer);
        break;
    case kTWObjectTypeMutableAttributedString:
        TWObjectRelease(object->u.attributed.string);
        TWObjectRelease(object->u.attributed.formats);
        break;
    default:
        break;
    }
    std::memset(&object->u, 0, sizeof(object->u));
}

bool copyContentsInto(TWObject *object, const TWObject *source)
{
    std::memset(&object->u, 0, sizeof(object->u));
    switch (source->type) {
    case kTWObjectTypeNumber:
        if (source->u.number.kind > kTWNumberTypeUInt64) return false;
        object->u.number = source->u.number;
        break;
    case kTWObjectTypeString:
    case kTWObjectTypeData: {
        const auto &s = source->u.buffer;
        uint32_t extra = source->type == kTWObjectTypeString ? 1 : 0;
        object->u.buffer.length = s.length;
        object->u.buffer.capacity = s.length;
        object->u.buffer.bytes = static_cast<char *>(xmalloc(size_t(s.length) + extra));
        if (s.length) std::memcpy(object->u.buffer.bytes, s.bytes, s.length);
        if (extra) object->u.buffer.bytes[s.length] = 0;
        break;
    }
    case kTWObjectTypeArray: {
        const auto &s = source->u.array;
        auto &a = object->u.array;
        a.count = s.count;
        a.capacity = s.count;
        a.items = static_cast<TWObject **>(xcalloc(s.count, sizeof(TWObject *)));
        for (uint32_t i = 0; i < s.count; i++) a.items[i] = TWObjectRetain(s.items[i]);
        break;
    }
    case kTWObjectTypeDictionary: {
        const auto &s = source->u.dictionary;
        auto &d = object->u.dictionary;
        d.count = s.count;
        d.capacity = s.count;
        d.keys = static_cast<TWObject **>(xcalloc(s.count, sizeof(TWObject *)));
        d.values = static_cast<TWObject **>(xcalloc(s.count, sizeof(TWObject *)));
        for (uint32_t i = 0; i < s.count; i++) {
            d.keys[i] = TWObjectRetain(s.keys[i]);
            d.values[i] = TWObjectRetain(s.values[i]);
        }
        break;
    }
    case kTWObjectTypeValue:
        object->u.value = source->u.value;
        object->u.value.destroy = nullptr;
        break;
    case kTWObjectTypeNull:
        break;
    case kTWObjectTypeDate:
        object->u.date = source->u.date;
        break;
    default:
        return false;
    }
    return true;
}

static void indent(TWString *out, uint32_t depth)
{
    for (uint32_t i = 0; i < depth; i++) TWStringAppendBytes(out, "  ", 2);
}

static void appendNumber(TWString *out, const TWObject *n)
{
    switch (n->u.number.kind) {
    case kTWNumberTypeUInt32: TWStringAppendFormat(out, "%u", n->u.number.value.u32); break;
    case kTWNumberTypeSInt32: TWStringAppendFormat(out, "%i", n->u.number.value.s32); break;
    case kTWNumberTypeDouble: TWStringAppendFormat(out, "%f", n->u.number.value.d); break;
    case kTWNumberTypeBool: TWStringAppendCString(out, n->u.number.value.u32 ? "true" : "false", 0); break;
    case kTWNumberTypeUInt64: TWStringAppendFormat(out, "%llu", (unsigned long long)TWNumberUInt64Value(n)); break;
    default: break;
    }
}

static void appendText(TWString *out, const TWObject *s)
{
    const char *text = s->type == kTWObjectTypeString ? s->u.buffer.bytes : s->u.mstring.text;
    TWStringAppendFormat(out, "%s", text ? text : "");
}

static void appendDate(TWString *out, double seconds)
{
    time_t t = time_t(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    TWStringAppendFormat(out, "<Date(%02d/%02d/%4d)>", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

// The description (print = false) and print (print = true) forms differ only
// in the dictionary separator, the data header and what dates show.
static void render(TWString *out, const TWObject *object, uint32_t depth, bool print)
{
    if (!object) return;
    indent(out, depth);
    switch (object->type) {
    case kTWObjectTypeNumber: appendNumber(out, object); break;
    case kTWObjectTypeString:
    case kTWObjectTypeMutableString: appendText(out, object); break;
    case kTWObjectTypeData: {
        const auto &b = object->u.buffer;
        if (print)
            TWStringAppendFormat(out, "<Data(%i)>: 0x", int(b.length));
        else
            TWStringAppendFormat(out, "<Data(%u)>: 0x", b.length);
        static const char digits[] = "0123456789abcdef";
        for (uint32_t i = 0; i < b.length; i++) {
            char pair[2] = {digits[uint8_t(b.bytes[i]) >> 4], digits[uint8_t(b.bytes[i]) & 15]};
            TWStringAppendBytes(out, pair, 2);
        }
        break;
    }
    case kTWObjectTypeArray: {
        TWStringAppendCString(out, "Array (\n", 0);
        const auto &a = object->u.array;
        for (uint32_t i = 0; i < a.count; i++) {
            render(out, a.items[i], depth + 1, print);
            TWStringAppendCString(out, ",\n", 0);
        }
        indent(out, depth);
        TWStringAppendCString(out, ")", 0);
        break;
    }
    case kTWObjectTypeDictionary: {
        TWStringAppendCString(out, "Dictionary {\n", 0);
        const auto &d = object->u.dictionary;
        for (uint32_t i = 0; i < d.count; i++) {
            render(out, d.keys[i], depth + 1, print);
            TWStringAppendCString(out, print ? ":" : "  =>", 0);
            render(out, d.values[i], 1, print);
            TWStringAppendCString(out, ",\n", 0);
        }
        indent(out, depth);
        TWStringAppendCString(out, "}", 0);
        break;
    }
    case kTWObjectTypeNull: TWStringAppendCString(out, "(null)", 0); break;
    case kTWObjectTypeDate:
        if (!print) appendDate(out, object->u.date);
        break;
    default: break;
    }
}

void describe(TWString *out, const TWObject *object, uint32_t depth) { render(out, object, depth, false); }

}  // namespace tw

using namespace tw;

TWObject *TWObjectCreate(uint32_t type)
{
    void *memory = xmalloc(sizeof(TWObject));
    TWObject *object = static_cast<TWObject *>(memory);
    object->type = type;
    new (&object->retainCount) std::atomic<int32_t>(1);
    object->constant = 0;
    std::memset(&object->u, 0, sizeof(object->u));
    return object;
}

TWObject *TWObjectRetain(TWObject *object)
{
    if (object && !object->constant) object->retainCount.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void TWObjectRelease(TWObject *object)
{
    if (!object || object->constant) return;
    if (object->retainCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    destroyContents(object);
    std::free(object);
}

uint32_t TWObjectGetType(const TWObject *object) { return object ? object->type : 0; }

int32_t TWObjectGetRetainCount(const TWObject *object)
{
    if (!object) return 0;
    if (object->constant) return -1;
    return object->retainCount.load(std::memory_order_relaxed);
}

bool TWObjectGetMutability(const TWObject *object) { return object && !object->constant; }

TWObject *TWObjectCopy(const TWObject *object)
{
    if (!object) return nullptr;
    switch (object->type) {
    case kTWObjectTypeArray: return TWArrayCopy(object);
    case kTWObjectTypeDictionary: return TWDictionaryCopy(object);
    case kTWObjectTypeMutableString: return nullptr;
    case kTWObjectTypeValue: return TWValueCopy(object);
    case kTWObjectTypeMutableAttributedString: return attributedStringCopy ? attributedStringCopy(object) : nullptr;
    default: break;
    }
    TWObject *copy = TWObjectCreate(object->type);
    if (!copyContentsInto(copy, object)) {
        std::free(copy);
        return nullptr;
    }
    return copy;
}

static bool numbersEqual(const TWNumberPayload &a, const TWNumberPayload &b)
{
    switch (a.kind) {
    case kTWNumberTypeUInt32:
    case kTWNumberTypeSInt32:
        if (b.kind == kTWNumberTypeUInt32 || b.kind == kTWNumberTypeSInt32) return a.value.u32 == b.value.u32;
        if (b.kind == kTWNumberTypeDouble) {
            double d = b.value.d;
            int32_t truncated = (std::isfinite(d) && d > -2147483649.0 && d < 2147483648.0) ? int32_t(d) : INT32_MIN;
            return uint32_t(truncated) == a.value.u32;
        }
        return false;
    case kTWNumberTypeDouble:
        if (b.kind == kTWNumberTypeDouble) return a.value.d == b.value.d;
        if (b.kind == kTWNumberTypeSInt32) return a.value.d == double(b.value.s32);
        if (b.kind == kTWNumberTypeUInt32) return a.value.d == double(b.value.u32);
        return false;
    case kTWNumberTypeBool: {
        bool truth = a.value.u32 != 0;
        if (b.kind == kTWNumberTypeUInt32 || b.kind == kTWNumberTypeSInt32 || b.kind == kTWNumberTypeBool)
            return truth == (b.value.u32 != 0);
        if (b.kind == kTWNumberTypeDouble) return truth == (b.value.d != 0.0);  // NaN counts as true
        return false;
    }
    case kTWNumberTypeUInt64:
        return b.kind == kTWNumberTypeUInt64 && a.value.u32 == b.value.u32 && a.high == b.high;
    default: return false;
    }
}

static bool isText(const TWObject *o)
{
    return o->type == kTWObjectTypeString || o->type == kTWObjectTypeMutableString;
}

static const char *textOf(const TWObject *o)
{
    const char *t = o->type == kTWObjectTypeString ? o->u.buffer.bytes : o->u.mstring.text;
    return t ? t : "";
}

bool TWObjectEquals(const TWObject *a, const TWObject *b)
{
    if (a == b) return true;
    if (!a || !b) return false;
    switch (a->type) {
    case kTWObjectTypeNumber:
        return b->type == kTWObjectTypeNumber && numbersEqual(a->u.number, b->u.number);
    case kTWObjectTypeString:
    case kTWObjectTypeMutableString:
        return isText(b) && std::strcmp(textOf(a), textOf(b)) == 0;
    case kTWObjectTypeData:
        return b->type == kTWObjectTypeData && a->u.buffer.length == b->u.buffer.length &&
               (a->u.buffer.length == 0 || std::memcmp(a->u.buffer.bytes, b->u.buffer.bytes, a->u.buffer.length) == 0);
    case kTWObjectTypeArray: {
        if (b->type != kTWObjectTypeArray || a->u.array.count != b->u.array.count) return false;
        for (uint32_t i = 0; i < a->u.array.count; i++)
            if (!TWObjectEquals(a->u.array.items[i], b->u.array.items[i])) return false;
        return true;
    }
    case kTWObjectTypeDictionary: {
        const auto &da = a->u.dictionary, &db = b->u.dictionary;
        if (b->type != kTWObjectTypeDictionary || da.count != db.count) return false;
        for (uint32_t i = 0; i < da.count; i++)
            if (!TWObjectEquals(da.keys[i], db.keys[i]) || !TWObjectEquals(da.values[i], db.values[i]))
                return false;
        return true;
    }
    case kTWObjectTypeNull: return b->type == kTWObjectTypeNull;
    case kTWObjectTypeValue: {
        if (b->type != kTWObjectTypeValue || a->u.value.kind != b->u.value.kind) return false;
        if (a->u.value.kind == kTWValueTypeRange)
            return a->u.value.location == b->u.value.location && a->u.value.length == b->u.value.length;
        return a->u.value.pointer == b->u.value.pointer;
    }
    case kTWObjectTypeDate: return b->type == kTWObjectTypeDate && a->u.date == b->u.date;
    default: return false;
    }
}

int32_t TWObjectCompare(const TWObject *a, const TWObject *b)
{
    if (!a || !b || a->type != kTWObjectTypeString || b->type != kTWObjectTypeString) return 0;
    int r = strcasecmp(textOf(a), textOf(b));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

TWString *TWObjectDescription(const TWObject *object)
{
    TWString *out = TWStringCreate(0);
    if (!object) return out;
    render(out, object, 0, false);
    TWStringAppendBytes(out, "\n", 1);
    return out;
}

void TWObjectPrint(const TWObject *object)
{
    if (!object) {
        std::fputs("<NULL Object>\n", stdout);
        return;
    }
    TWString *out = TWStringCreate(2047);
    render(out, object, 0, true);
    std::fwrite(TWStringCString(out), 1, TWStringGetLength(out), stdout);
    std::fputc('\n', stdout);
    TWObjectRelease(out);
}

void TWObjectLPrint(void *, const TWObject *object) { TWObjectPrint(object); }

static TWObject *castTo(TWObject *o, uint32_t type) { return (o && o->type == type) ? o : nullptr; }
TWArray *TWObjectAsArray(TWObject *o) { return castTo(o, kTWObjectTypeArray); }
TWData *TWObjectAsData(TWObject *o) { return castTo(o, kTWObjectTypeData); }
TWDictionary *TWObjectAsDictionary(TWObject *o) { return castTo(o, kTWObjectTypeDictionary); }
TWNumber *TWObjectAsNumber(TWObject *o) { return castTo(o, kTWObjectTypeNumber); }
TWString *TWObjectAsString(TWObject *o) { return castTo(o, kTWObjectTypeString); }

bool TWObjectOverwrite(TWObject *destination, const TWObject *source)
{
    if (!destination || !source || destination->constant) return false;
    if (destination == source) return true;
    // Build the new contents before dropping the old ones: the source may be
    // held (directly or deeper) by the destination.
    // Nothing of the source is read once the old contents are gone.
    TWObject scratch;
    scratch.type = source->type;
    bool ok = copyContentsInto(&scratch, source);
    destroyContents(destination);
    if (!ok) {
        destination->type = kTWObjectTypeNull;
        return false;
    }
    destination->type = scratch.type;
    std::memcpy(&destination->u, &scratch.u, sizeof(scratch.u));
    return true;
}

TWNull *TWNullCreate(void) { return TWObjectCreate(kTWObjectTypeNull); }

TWValue *TWValueWithValue(void *pointer) { return TWValueWithValueAndDestroyCallback(pointer, nullptr); }

TWValue *TWValueWithValueAndDestroyCallback(void *pointer, TWValueDestroyCallback callback)
{
    TWObject *v = TWObjectCreate(kTWObjectTypeValue);
    v->u.value.kind = kTWValueTypePointer;
    v->u.value.pointer = pointer;
    v->u.value.destroy = callback;
    return v;
}

TWValue *TWValueWithRange(uint32_t location, uint32_t length)
{
    TWObject *v = TWObjectCreate(kTWObjectTypeValue);
    v->u.value.kind = kTWValueTypeRange;
    v->u.value.location = location;
    v->u.value.length = length;
    return v;
}

void *TWValueGetPointer(const TWValue *value)
{
    if (!value || value->type != kTWObjectTypeValue || value->u.value.kind != kTWValueTypePointer) return nullptr;
    return value->u.value.pointer;
}

TWRange TWValueTWRangeValue(const TWValue *value)
{
    if (!value || value->type != kTWObjectTypeValue || value->u.value.kind != kTWValueTypeRange)
        return TWRangeNotFound();
    return TWRangeMake(value->u.value.location, value->u.value.length);
}

TWValue *TWValueCopy(const TWValue *value)
{
    if (!value || value->type != kTWObjectTypeValue) return nullptr;
    if (value->u.value.kind == kTWValueTypeRange) return TWValueWithRange(value->u.value.location, value->u.value.length);
    return TWValueWithValue(value->u.value.pointer);
}
