// Binary property lists ("bplist00"): the writer and the bounds-checked reader.
#include <cmath>

#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlistInternal.h"
#include "twfoundation/TWString.h"

namespace tw::plist {

namespace {

// ---- writer ----

uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

uint64_t bytesHash(const char *p, size_t n, uint64_t seed)
{
    uint64_t h = 1469598103934665603ull ^ seed;
    for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
    return h;
}

uint64_t doubleBits(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    return bits;
}

uint64_t numberBits(const TWObject *o)
{
    const auto &p = o->u.number;
    switch (p.kind) {
    case kTWNumberTypeDouble: return doubleBits(p.value.d);
    case kTWNumberTypeUInt64: return uint64_t(p.high) << 32 | p.value.u32;
    default: return p.value.u32;
    }
}

// Equal as the writer's uniquing sees it: the same tag, number kind and value
// (doubles bit for bit), the same bytes, and containers equal item by item.
bool strictlyEqual(const TWObject *a, const TWObject *b)
{
    if (a == b) return true;
    if (a->type != b->type) return false;
    switch (a->type) {
    case kTWObjectTypeNumber:
        return a->u.number.kind == b->u.number.kind && numberBits(a) == numberBits(b);
    case kTWObjectTypeString:
    case kTWObjectTypeData:
        return a->u.buffer.length == b->u.buffer.length &&
               (a->u.buffer.length == 0 || std::memcmp(a->u.buffer.bytes, b->u.buffer.bytes, a->u.buffer.length) == 0);
    case kTWObjectTypeArray: {
        if (a->u.array.count != b->u.array.count) return false;
        for (uint32_t i = 0; i < a->u.array.count; i++)
            if (!strictlyEqual(a->u.array.items[i], b->u.array.items[i])) return false;
        return true;
    }
    case kTWObjectTypeDictionary: {
        const auto &x = a->u.dictionary, &y = b->u.dictionary;
        if (x.count != y.count) return false;
        for (uint32_t i = 0; i < x.count; i++)
            if (!strictlyEqual(x.keys[i], y.keys[i]) || !strictlyEqual(x.values[i], y.values[i])) return false;
        return true;
    }
    default: return false;
    }
}

class Writer {
public:
    TWData *write(const TWObject *top)
    {
        uint64_t h;
        if (!flatten(top, 0, &h)) return nullptr;
        size_t count = objects_.size();
        unsigned refWidth = widthFor(count);
        Out out(64 + count * 8);
        out.append("bplist00", 8);
        std::vector<uint64_t> offsets(count);
        std::vector<uint16_t> units;
        for (size_t i = 0; i < count; i++) {
            offsets[i] = out.size();
            writeObject(out, objects_[i], uint32_t(i), refWidth, units);
        }
        uint64_t tableOffset = out.size();
        unsigned offsetWidth = widthFor(tableOffset);
        for (uint64_t offset : offsets) appendBE(out, offset, offsetWidth);
        uint8_t trailer[32] = {0};
        trailer[6] = uint8_t(offsetWidth);
        trailer[7] = uint8_t(refWidth);
        putBE(trailer + 8, count, 8);
        putBE(trailer + 16, 0, 8);
        putBE(trailer + 24, tableOffset, 8);
        out.append(trailer, sizeof(trailer));
        return out.toData();
    }

private:
    static unsigned widthFor(uint64_t value)
    {
        if (value < 0x100) return 1;
        if (value < 0x10000) return 2;
        if (value < 0x100000000ull) return 4;
        return 8;
    }
    static void putBE(uint8_t *p, uint64_t v, unsigned width)
    {
        for (unsigned i = 0; i < width; i++) p[i] = uint8_t(v >> (8 * (width - 1 - i)));
    }
    static void appendBE(Out &out, uint64_t v, unsigned width)
    {
        uint8_t *p = reinterpret_cast<uint8_t *>(out.tail(width));
        putBE(p, v, width);
        out.commit(width);
    }
    static void appendInt(Out &out, uint64_t v)
    {
        if (v < 0x100) {
            out.put(char(0x10));
            appendBE(out, v, 1);
        } else if (v <= 0xFFFF) {
            out.put(char(0x11));
            appendBE(out, v, 2);
        } else if (v <= 0xFFFFFFFFull) {
            out.put(char(0x12));
            appendBE(out, v, 4);
        } else {
            out.put(char(0x13));
            appendBE(out, v, 8);
        }
    }
    static void appendMarker(Out &out, uint8_t kind, uint64_t count)
    {
        if (count < 15) {
            out.put(char(kind | count));
        } else {
            out.put(char(kind | 0x0F));
            appendInt(out, count);
        }
    }

    static bool uniqued(const TWObject *o)
    {
        return o->type == kTWObjectTypeString || o->type == kTWObjectTypeData ||
               (o->type == kTWObjectTypeNumber && o->u.number.kind != kTWNumberTypeBool);
    }

    // The class of equal items that `o` belongs to, making one when new.
    uint32_t classOf(const TWObject *o, uint64_t h, bool *found)
    {
        auto range = classes_.equal_range(h);
        for (auto it = range.first; it != range.second; ++it) {
            if (strictlyEqual(representatives_[it->second], o)) {
                *found = true;
                return it->second;
            }
        }
        *found = false;
        uint32_t id = uint32_t(representatives_.size());
        representatives_.push_back(o);
        positions_.push_back(0);
        classes_.emplace(h, id);
        return id;
    }

    // Depth first, the object before its contents. Fills `classOfChild_` with
    // the class of every reference of each container.
    bool flatten(const TWObject *o, int depth, uint64_t *hash)
    {
        if (!o || depth > kMaxDepth) return false;
        uint32_t position = uint32_t(objects_.size());
        switch (o->type) {
        case kTWObjectTypeNumber:
        case kTWObjectTypeString:
        case kTWObjectTypeData: {
            uint64_t h = o->type == kTWObjectTypeNumber
                             ? mix(mix(o->type, o->u.number.kind), numberBits(o))
                             : bytesHash(o->u.buffer.bytes, o->u.buffer.length, o->type);
            *hash = h;
            bool found;
            uint32_t id = classOf(o, h, &found);
            lastClass_ = id;
            if (found && uniqued(o)) return true;  // written once; the first one is referenced
            objects_.push_back(o);
            refStart_.push_back(0);
            positions_[id] = position;  // bools: the last one is referenced
            return true;
        }
        case kTWObjectTypeArray:
        case kTWObjectTypeDictionary: {
            objects_.push_back(o);
            bool isArray = o->type == kTWObjectTypeArray;
            uint32_t count = isArray ? o->u.array.count : o->u.dictionary.count;
            size_t start = classOfChild_.size();
            refStart_.push_back(uint32_t(start));
            size_t slots = isArray ? count : size_t(count) * 2;
            classOfChild_.resize(start + slots);
            uint64_t h = mix(o->type, count);
            for (size_t i = 0; i < slots; i++) {
                const TWObject *child = isArray ? o->u.array.items[i]
                                        : i < count ? o->u.dictionary.keys[i]
                                                    : o->u.dictionary.values[i - count];
                uint64_t ch;
                if (!flatten(child, depth + 1, &ch)) return false;
                classOfChild_[start + i] = lastClass_;
                h = mix(h, ch);
            }
            *hash = h;
            bool found;
            uint32_t id = classOf(o, h, &found);
            positions_[id] = position;  // containers: the last one is referenced
            lastClass_ = id;
            return true;
        }
        default: return false;  // null, dates, values, mutable and attributed strings
        }
    }

    void writeObject(Out &out, const TWObject *o, uint32_t index, unsigned refWidth, std::vector<uint16_t> &units)
    {
        switch (o->type) {
        case kTWObjectTypeNumber: {
            const auto &p = o->u.number;
            switch (p.kind) {
            case kTWNumberTypeUInt32: appendInt(out, p.value.u32); break;
            case kTWNumberTypeSInt32: appendInt(out, uint64_t(int64_t(p.value.s32))); break;
            case kTWNumberTypeUInt64: appendInt(out, uint64_t(p.high) << 32 | p.value.u32); break;
            case kTWNumberTypeDouble:
                out.put(char(0x23));
                appendBE(out, doubleBits(p.value.d), 8);
                break;
            case kTWNumberTypeBool: out.put(char(p.value.u32 ? 0x09 : 0x08)); break;
            default: appendInt(out, 0); break;
            }
            break;
        }
        case kTWObjectTypeString: {
            const char *t = o->u.buffer.bytes ? o->u.buffer.bytes : "";
            uint32_t n = o->u.buffer.length;
            bool ascii = true;
            for (uint32_t i = 0; i < n; i++)
                if (uint8_t(t[i]) >= 0x80) {
                    ascii = false;
                    break;
                }
            if (ascii) {
                appendMarker(out, 0x50, n);
                out.append(t, n);
                break;
            }
            units.resize(n);
            int32_t count = TWStringAsUTF16String(o, units.data(), n * 2, 2);  // big-endian units
            if (count < 0) {
                out.append("\x57" "BADUTF8", 8);
                break;
            }
            appendMarker(out, 0x60, uint64_t(count));
            out.append(units.data(), size_t(count) * 2);
            break;
        }
        case kTWObjectTypeData:
            appendMarker(out, 0x40, o->u.buffer.length);
            out.append(o->u.buffer.bytes, o->u.buffer.length);
            break;
        case kTWObjectTypeArray:
        case kTWObjectTypeDictionary: {
            bool isArray = o->type == kTWObjectTypeArray;
            uint32_t count = isArray ? o->u.array.count : o->u.dictionary.count;
            appendMarker(out, isArray ? 0xA0 : 0xD0, count);
            size_t start = refStart_[index], slots = isArray ? count : size_t(count) * 2;
            uint8_t *p = reinterpret_cast<uint8_t *>(out.tail(slots * refWidth));
            for (size_t i = 0; i < slots; i++) putBE(p + i * refWidth, positions_[classOfChild_[start + i]], refWidth);
            out.commit(slots * refWidth);
            break;
        }
        default: break;
        }
    }

    std::vector<const TWObject *> objects_;
    std::vector<uint32_t> refStart_;      // per object: first slot in classOfChild_
    std::vector<uint32_t> classOfChild_;  // per reference: the class it points to
    std::vector<const TWObject *> representatives_;
    std::vector<uint32_t> positions_;  // per class: the object that references name
    std::unordered_multimap<uint64_t, uint32_t> classes_;
    uint32_t lastClass_ = 0;
};

// ---- reader ----

class Reader {
public:
    Reader(const uint8_t *bytes, size_t length) : b_(bytes), n_(length) {}
    ~Reader()
    {
        for (TWObject *key : keys_) TWObjectRelease(key);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    TWObject *read()
    {
        const uint8_t *t = b_ + n_ - 32;
        offsetWidth_ = t[6];
        refWidth_ = t[7];
        count_ = be(t + 8, 8);
        uint64_t top = be(t + 16, 8);
        table_ = be(t + 24, 8);
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) return nullptr;
        if (count_ == 0 || top >= count_ || table_ < 9 || table_ > n_ - 32) return nullptr;
        if (count_ > (n_ - 32 - table_) / offsetWidth_) return nullptr;
        onPath_.assign(count_, 0);
        // Shared references may repeat an object many times over; a decode
        // that grows far beyond its input is refused.
        budget_ = uint64_t(n_) * 16 + 4096;
        return object(top, 0);
    }

private:
    uint64_t be(const uint8_t *p, unsigned width) const
    {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; i++) v = v << 8 | p[i];
        return v;
    }

    // The object of index `index`, refusing cycles and excessive depth.
    TWObject *object(uint64_t index, int depth)
    {
        if (index >= count_ || depth > kMaxDepth || onPath_[index] || budget_ == 0) return nullptr;
        budget_--;
        uint64_t offset = be(b_ + table_ + index * offsetWidth_, offsetWidth_);
        if (offset < 8 || offset >= table_) return nullptr;
        onPath_[index] = 1;
        TWObject *o = at(offset, depth);
        onPath_[index] = 0;
        return o;
    }

    // The element count of the marker at `offset`; `next` gets the first byte
    // after the marker and count. False when the count cannot be read.
    bool length(uint64_t offset, uint64_t *count, uint64_t *next) const
    {
        uint8_t low = b_[offset] & 0x0F;
        if (low != 0x0F) {
            *count = low;
            *next = offset + 1;
            return true;
        }
        uint64_t p = offset + 1;
        if (p >= table_ || (b_[p] & 0xF0) != 0x10 || (b_[p] & 0x0F) > 3) return false;
        unsigned width = 1u << (b_[p] & 0x0F);
        if (width > table_ - p - 1) return false;
        *count = be(b_ + p + 1, width);
        *next = p + 1 + width;
        return true;
    }

    TWObject *at(uint64_t offset, int depth)
    {
        uint8_t marker = b_[offset];
        uint8_t low = marker & 0x0F;
        uint64_t room = table_ - offset - 1;  // bytes after the marker
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x00) return TWSTR("<Unhandled Null>");
            if (marker == 0x08) return constantFalse();
            if (marker == 0x09) return constantTrue();
            return nullptr;
        case 0x1: {
            if (low >= 8) return TWNumberWithUInt32Value(0);
            uint64_t width = uint64_t(1) << low;
            if (width > room) return nullptr;
            uint64_t v = be(b_ + offset + 1 + (width > 8 ? width - 8 : 0), unsigned(width > 8 ? 8 : width));
            if (width >= 8) return TWNumberWithUInt64Value(v);
            return TWNumberWithUInt32Value(uint32_t(v));
        }
        case 0x2:
            if (low == 2 && room >= 4) {
                uint32_t bits = uint32_t(be(b_ + offset + 1, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                return TWNumberWithDoubleValue(double(f));
            }
            if (low == 3 && room >= 8) {
                uint64_t bits = be(b_ + offset + 1, 8);
                double d;
                std::memcpy(&d, &bits, 8);
                return TWNumberWithDoubleValue(d);
            }
            return nullptr;
        case 0x3: return TWSTR("<Unhandled Date>");
        case 0x4:
        case 0x5: {
            uint64_t count, start;
            if (!length(offset, &count, &start)) return nullptr;
            bool fits = count <= table_ - start && count <= UINT32_MAX - 1;
            const uint8_t *p = b_ + start;
            if (marker >> 4 == 0x4) return newData(p, fits ? size_t(count) : 0);
            return newString(reinterpret_cast<const char *>(p), fits ? size_t(count) : 0);
        }
        case 0x6: {
            uint64_t count, start;
            if (!length(offset, &count, &start)) return nullptr;
            if (count > (table_ - start) / 2 || count > UINT32_MAX / 3) return nullptr;
            if (count == 0) return TWStringEmpty();
            TWString *s = utf16(b_ + start, count);
            return s ? s : TWStringEmpty();
        }
        case 0x8: return TWSTR("<Unhandled UID>");
        case 0xA:
        case 0xC:
        case 0xD: {
            uint64_t count, start;
            if (!length(offset, &count, &start)) return nullptr;
            bool dictionary = marker >> 4 == 0xD;
            uint64_t refs = table_ - start;
            if (count > refs / refWidth_ / (dictionary ? 2 : 1)) return nullptr;
            return dictionary ? readDictionary(start, count, depth) : readArray(start, count, depth);
        }
        default: return nullptr;
        }
    }

    // The index that the reference at `position` names (its bytes were
    // checked to lie before the offset table).
    uint64_t ref(uint64_t position) const { return be(b_ + position, refWidth_); }

    // Big-endian UTF-16 units as a new string that ends at the first NUL;
    // NULL for a high surrogate without its low half.
    static TWString *utf16(const uint8_t *p, uint64_t count)
    {
        TWObject *s = TWObjectCreate(kTWObjectTypeString);
        char *out = static_cast<char *>(xmalloc(size_t(count) * 3 + 1));
        size_t o = 0;
        for (uint64_t i = 0; i < count; i++) {
            uint32_t u = uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
            if (u == 0) break;
            if (u < 0x80) {
                out[o++] = char(u);
                continue;
            }
            if (u >= 0xD800 && u <= 0xDBFF) {
                uint32_t low = i + 1 < count ? (uint32_t(p[2 * i + 2]) << 8 | p[2 * i + 3]) : 0;
                if (low < 0xDC00 || low > 0xDFFF) {
                    std::free(out);
                    TWObjectRelease(s);
                    return nullptr;
                }
                u = 0x10000 + ((u & 0x3FF) << 10 | (low & 0x3FF));
                i++;
                out[o++] = char(0xF0 | u >> 18);
                out[o++] = char(0x80 | (u >> 12 & 0x3F));
                out[o++] = char(0x80 | (u >> 6 & 0x3F));
                out[o++] = char(0x80 | (u & 0x3F));
            } else if (u < 0x800) {
                out[o++] = char(0xC0 | u >> 6);
                out[o++] = char(0x80 | (u & 0x3F));
            } else {
                out[o++] = char(0xE0 | u >> 12);
                out[o++] = char(0x80 | (u >> 6 & 0x3F));
                out[o++] = char(0x80 | (u & 0x3F));
            }
        }
        out[o] = 0;
        s->u.buffer.bytes = out;
        s->u.buffer.length = uint32_t(o);
        s->u.buffer.capacity = uint32_t(o);
        return s;
    }

    // Dictionary keys that are strings are read once per object and shared by
    // every dictionary that names them (keys are never edited in place).
    TWObject *dictionaryKey(uint64_t index, int depth)
    {
        if (index < keys_.size() && keys_[index]) return TWObjectRetain(keys_[index]);
        TWObject *key = object(index, depth);
        if (key && key->type == kTWObjectTypeString && !key->constant && index < count_) {
            if (keys_.empty()) keys_.assign(count_, nullptr);
            keys_[index] = TWObjectRetain(key);
        }
        return key;
    }

    TWObject *readArray(uint64_t start, uint64_t count, int depth)
    {
        TWObject *a = TWObjectCreate(kTWObjectTypeArray);
        a->u.array.items = static_cast<TWObject **>(xmalloc(size_t(count ? count : 1) * sizeof(TWObject *)));
        a->u.array.capacity = uint32_t(count ? count : 1);
        for (uint64_t i = 0; i < count; i++) {
            TWObject *item = object(ref(start + i * refWidth_), depth + 1);
            if (!item) {
                TWObjectRelease(a);
                return nullptr;
            }
            a->u.array.items[a->u.array.count++] = item;
        }
        return a;
    }

    TWObject *readDictionary(uint64_t start, uint64_t count, int depth)
    {
        DictionaryBuilder builder;
        builder.reserve(size_t(count));
        for (uint64_t i = 0; i < count; i++) {
            TWObject *key = dictionaryKey(ref(start + i * refWidth_), depth + 1);
            if (!key) return nullptr;
            TWObject *value = object(ref(start + (count + i) * refWidth_), depth + 1);
            if (!value) {
                TWObjectRelease(key);
                return nullptr;
            }
            builder.set(value, key);
        }
        return builder.finish();
    }

    const uint8_t *b_;
    size_t n_;
    unsigned offsetWidth_ = 0, refWidth_ = 0;
    uint64_t count_ = 0, table_ = 0, budget_ = 0;
    std::vector<uint8_t> onPath_;
    std::vector<TWObject *> keys_;
};

}  // namespace

TWData *encodeBinary(const TWObject *object)
{
    Writer writer;
    return writer.write(object);
}

TWObject *decodeBinary(const uint8_t *bytes, size_t length)
{
    if (!bytes || length < 40) return nullptr;
    Reader reader(bytes, length);
    return reader.read();
}

}  // namespace tw::plist
