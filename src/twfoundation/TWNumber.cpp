#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "twfoundation/TWNumber.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

using namespace tw;

static TWNumber *makeNumber(uint32_t kind)
{
    TWObject *n = TWObjectCreate(kTWObjectTypeNumber);
    n->u.number.kind = kind;
    return n;
}

TWNumber *TWNumberWithUInt32Value(uint32_t value)
{
    TWNumber *n = makeNumber(kTWNumberTypeUInt32);
    n->u.number.value.u32 = value;
    return n;
}

TWNumber *TWNumberWithSInt32Value(int32_t value)
{
    TWNumber *n = makeNumber(kTWNumberTypeSInt32);
    n->u.number.value.s32 = value;
    return n;
}

TWNumber *TWNumberWithDoubleValue(double value)
{
    TWNumber *n = makeNumber(kTWNumberTypeDouble);
    n->u.number.value.d = value;
    return n;
}

TWNumber *TWNumberWithBoolValue(int value)
{
    TWNumber *n = makeNumber(kTWNumberTypeBool);
    n->u.number.value.u32 = value ? 1 : 0;
    return n;
}

TWNumber *TWNumberWithUInt64Value(uint64_t value)
{
    TWNumber *n = makeNumber(kTWNumberTypeUInt64);
    n->u.number.value.u32 = uint32_t(value);
    n->u.number.high = uint32_t(value >> 32);
    return n;
}

static bool settable(TWNumber *n) { return n && n->type == kTWObjectTypeNumber && !n->constant; }

void TWNumberSetUInt32Value(TWNumber *n, uint32_t value)
{
    if (!settable(n)) return;
    n->u.number = {};
    n->u.number.kind = kTWNumberTypeUInt32;
    n->u.number.value.u32 = value;
}

void TWNumberSetSInt32Value(TWNumber *n, int32_t value)
{
    if (!settable(n)) return;
    n->u.number = {};
    n->u.number.kind = kTWNumberTypeSInt32;
    n->u.number.value.s32 = value;
}

void TWNumberSetDoubleValue(TWNumber *n, double value)
{
    if (!settable(n)) return;
    n->u.number.kind = kTWNumberTypeDouble;
    n->u.number.value.d = value;
    n->u.number.high = 0;
}

void TWNumberSetBoolValue(TWNumber *n, int value)
{
    if (!settable(n)) return;
    n->u.number = {};
    n->u.number.kind = kTWNumberTypeBool;
    n->u.number.value.u32 = uint32_t(value);
}

void TWNumberSetUInt64Value(TWNumber *n, uint64_t value)
{
    if (!settable(n)) return;
    n->u.number.kind = kTWNumberTypeUInt64;
    n->u.number.value.u32 = uint32_t(value);
    n->u.number.high = uint32_t(value >> 32);
}

uint32_t TWNumberGetType(const TWNumber *n) { return n ? n->u.number.kind : 0; }

TWNumber *TWNumberCopy(const TWNumber *n)
{
    if (!n || n->type != kTWObjectTypeNumber) return nullptr;
    TWNumber *c = makeNumber(n->u.number.kind);
    c->u.number = n->u.number;
    return c;
}

bool TWNumberOverwrite(TWNumber *destination, const TWNumber *source)
{
    if (!settable(destination) || !source || source->type != kTWObjectTypeNumber) return false;
    destination->u.number.kind = source->u.number.kind;
    if (source->u.number.kind > kTWNumberTypeUInt64) return false;
    destination->u.number = source->u.number;
    return true;
}

static bool isString(const TWObject *o) { return o && o->type == kTWObjectTypeString; }
static const char *text(const TWObject *o) { return o->u.buffer.bytes ? o->u.buffer.bytes : ""; }
static bool isNumber(const TWObject *o) { return o && o->type == kTWObjectTypeNumber; }
static uint64_t u64Of(const TWNumberPayload &p) { return uint64_t(p.high) << 32 | p.value.u32; }

// Truncation toward zero of a double to 64 bits: below 2^63 as a signed
// value, from 2^63 up as unsigned; out-of-range and NaN give 0 / the extremes.
static uint64_t doubleTo64(double d)
{
    if (std::isnan(d)) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    if (d >= 9223372036854775808.0) return uint64_t(d);
    if (d <= -9223372036854775808.0) return uint64_t(INT64_MIN);
    return uint64_t(int64_t(d));
}

uint32_t TWNumberUInt32Value(const TWObject *o)
{
    if (isString(o)) return uint32_t(std::atol(text(o)));
    if (!isNumber(o)) return 0;
    const auto &p = o->u.number;
    switch (p.kind) {
    case kTWNumberTypeUInt32:
    case kTWNumberTypeSInt32: return p.value.u32;
    case kTWNumberTypeDouble: return uint32_t(doubleTo64(p.value.d));
    case kTWNumberTypeBool: return p.value.u32 ? 1 : 0;
    case kTWNumberTypeUInt64: return p.value.u32;
    default: return 0;
    }
}

int32_t TWNumberSInt32Value(const TWObject *o)
{
    if (isString(o)) return int32_t(uint32_t(std::atol(text(o))));
    if (!isNumber(o)) return 0;
    const auto &p = o->u.number;
    switch (p.kind) {
    case kTWNumberTypeUInt32:
    case kTWNumberTypeSInt32: return p.value.s32;
    case kTWNumberTypeDouble: {
        double d = std::trunc(p.value.d);
        if (!(d >= -2147483648.0 && d <= 2147483647.0)) return INT32_MIN;
        return int32_t(d);
    }
    case kTWNumberTypeBool: return p.value.u32 ? 1 : 0;
    case kTWNumberTypeUInt64: return int32_t(p.value.u32);
    default: return 0;
    }
}

uint64_t TWNumberUInt64Value(const TWObject *o)
{
    if (isString(o)) return uint64_t(std::atoll(text(o)));
    if (!isNumber(o)) return 0;
    const auto &p = o->u.number;
    switch (p.kind) {
    case kTWNumberTypeUInt32:
    case kTWNumberTypeSInt32: return p.value.u32;
    case kTWNumberTypeDouble: return doubleTo64(p.value.d);
    case kTWNumberTypeBool: return p.value.u32 ? 1 : 0;
    case kTWNumberTypeUInt64: return u64Of(p);
    default: return 0;
    }
}

double TWNumberDoubleValue(const TWObject *o)
{
    if (isString(o)) return std::atof(text(o));
    if (!isNumber(o)) return 0.0;
    const auto &p = o->u.number;
    switch (p.kind) {
    case kTWNumberTypeUInt32: return double(p.value.u32);
    case kTWNumberTypeSInt32: return double(p.value.s32);
    case kTWNumberTypeDouble: return p.value.d;
    case kTWNumberTypeBool: return p.value.u32 ? 1.0 : 0.0;
    case kTWNumberTypeUInt64: return double(u64Of(p));
    default: return 0.0;
    }
}

bool TWNumberBoolValue(const TWObject *o)
{
    if (isString(o)) return std::atol(text(o)) > 0;
    if (!isNumber(o)) return false;
    const auto &p = o->u.number;
    switch (p.kind) {
    case kTWNumberTypeUInt32:
    case kTWNumberTypeSInt32:
    case kTWNumberTypeBool: return p.value.u32 != 0;
    case kTWNumberTypeDouble: return p.value.d != 0.0;
    case kTWNumberTypeUInt64: return p.value.u32 != 0 || p.high != 0;
    default: return false;
    }
}

TWString *TWNumberStringValue(const TWNumber *n)
{
    TWString *s = TWStringCreate(63);
    if (!isNumber(n)) return s;
    const auto &p = n->u.number;
    switch (p.kind) {
    case kTWNumberTypeUInt32: TWStringAppendFormat(s, "%u", p.value.u32); break;
    case kTWNumberTypeSInt32: TWStringAppendFormat(s, "%i", p.value.s32); break;
    case kTWNumberTypeDouble: TWStringAppendFormat(s, "%f", p.value.d); break;
    case kTWNumberTypeBool: TWStringAppendCString(s, p.value.u32 ? "true" : "false", 0); break;
    case kTWNumberTypeUInt64: TWStringAppendFormat(s, "%llu", (unsigned long long)u64Of(p)); break;
    default: break;
    }
    return s;
}

TWNumber *__TWNumberMakeConstant(uint32_t kind, uint64_t value, int32_t svalue, double dvalue)
{
    static std::mutex lock;
    // Never destroyed, so the constants stay reachable until the very end.
    static auto &table = *new std::vector<TWObject *>();
    TWNumberPayload p{};
    p.kind = kind;
    switch (kind) {
    case kTWNumberTypeSInt32: p.value.s32 = svalue; break;
    case kTWNumberTypeDouble: p.value.d = dvalue; break;
    case kTWNumberTypeBool: p.value.u32 = value ? 1 : 0; break;
    default:
        p.value.u32 = uint32_t(value);
        if (kind == kTWNumberTypeUInt64) p.high = uint32_t(value >> 32);
        break;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (table.empty()) table.reserve(200);
    for (TWObject *c : table) {
        const auto &q = c->u.number;
        if (q.kind != p.kind) continue;
        if (kind == kTWNumberTypeDouble ? q.value.d == p.value.d : (q.value.u32 == p.value.u32 && q.high == p.high))
            return c;
    }
    if (table.size() == table.capacity()) table.reserve(table.capacity() + 100);
    TWObject *c = makeNumber(kind);
    c->u.number = p;
    c->constant = 1;
    table.push_back(c);
    return c;
}
