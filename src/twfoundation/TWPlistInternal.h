// Shared pieces of the property-list readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "twfoundation/TWObjectInternal.h"

namespace tw::plist {

// Containers nested deeper than this make a reader give NULL and a writer
// stop (a self-containing tree never ends otherwise).
constexpr int kMaxDepth = 512;

// A growable byte buffer whose storage becomes the result's without a copy.
class Out {
public:
    Out() = default;
    explicit Out(size_t capacity) { reserve(capacity); }
    ~Out() { std::free(bytes_); }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;

    void reserve(size_t extra)
    {
        if (length_ + extra + 1 <= capacity_) return;
        size_t grown = capacity_ ? capacity_ * 2 : 256;
        while (grown < length_ + extra + 1) grown *= 2;
        bytes_ = static_cast<char *>(xrealloc(bytes_, grown));
        capacity_ = grown;
    }
    void append(const void *bytes, size_t count)
    {
        reserve(count);
        std::memcpy(bytes_ + length_, bytes, count);
        length_ += count;
    }
    void append(const char *text) { append(text, std::strlen(text)); }
    void put(char c)
    {
        if (length_ + 2 > capacity_) reserve(1);
        bytes_[length_++] = c;
    }
    // Room for `count` bytes written directly at tail(); then commit(count).
    char *tail(size_t count)
    {
        reserve(count);
        return bytes_ + length_;
    }
    void commit(size_t count) { length_ += count; }
    void indent(uint32_t depth)
    {
        char *p = tail(size_t(depth) * 2);
        std::memset(p, ' ', size_t(depth) * 2);
        commit(size_t(depth) * 2);
    }
    size_t size() const { return length_; }
    char *bytes() { return bytes_; }

    TWString *toString();  // NULL when longer than 4 GiB
    TWData *toData();

private:
    char *bytes_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// Shared immortal results of the readers.
TWObject *constantTrue();
TWObject *constantFalse();

// New string (+1) of exactly these bytes.
TWString *newString(const char *bytes, size_t length);
// New data (+1) of exactly these bytes.
TWData *newData(const uint8_t *bytes, size_t length);
// New array (+1) taking over the references in `items`.
TWArray *newArray(std::vector<TWObject *> &items);

// Collects the pairs of a dictionary in order; a key equal to one already
// present replaces that pair's value, as TWDictionarySetObjectForKey does.
class DictionaryBuilder {
public:
    DictionaryBuilder() = default;
    DictionaryBuilder(const DictionaryBuilder &) = delete;
    DictionaryBuilder &operator=(const DictionaryBuilder &) = delete;
    ~DictionaryBuilder();
    void reserve(size_t count);
    // Takes over both references.
    void set(TWObject *value, TWObject *key);
    // New dictionary (+1) with the pairs; the builder is left empty.
    TWDictionary *finish();

private:
    TWObject **keys_ = nullptr;
    TWObject **values_ = nullptr;
    uint32_t count_ = 0, capacity_ = 0;
    std::vector<uint64_t> hashes_;
    std::unordered_multimap<uint64_t, uint32_t> index_;
};

// The real-number text of both text writers: "%f" (six decimals) whenever
// that reads back as the same double, else the shortest exact form.
void appendReal(Out &out, double value);
void appendUInt64(Out &out, uint64_t value);
void appendSInt64(Out &out, int64_t value);
void appendBase64(Out &out, const uint8_t *bytes, size_t length);

// Exact integer text: optional blanks, an optional sign, digits. Sets
// `negative` and the magnitude; false when there are no digits or the
// magnitude does not fit 64 bits. `end` receives the first byte not read.
bool parseInteger(const char *p, const char *limit, bool *negative, uint64_t *magnitude, const char **end);
// Locale-independent double of the text [p, limit); 0 when nothing reads.
double parseReal(const char *p, const char *limit);

// "YYYY-MM-DDThh:mm:ssZ" of whole seconds, rounded down.
size_t formatISODate(double seconds, char *buffer, size_t size);
bool parseISODate(const char *p, const char *limit, double *seconds);

TWObject *decodeBinary(const uint8_t *bytes, size_t length);
TWObject *decodeJSON(const char *text, size_t length);
TWObject *decodeXML(const char *text, size_t length);
TWData *encodeBinary(const TWObject *object);
TWString *encodeJSON(const TWObject *object);
TWString *encodeXML(const TWObject *object);

}  // namespace tw::plist
