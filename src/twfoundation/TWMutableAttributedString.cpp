#include "twfoundation/TWMutableAttributedString.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWMutableString.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

namespace {

constexpr uint32_t kError = kTWAttributedStringStatusError;

struct Run {
    uint64_t location;
    uint64_t length;
    uint64_t end() const { return location + length; }
};

bool isAttributed(const TWObject *o) { return o && o->type == kTWObjectTypeMutableAttributedString; }

TWString *keyFont() { return TWSTR("fn"); }
TWString *keySize() { return TWSTR("fs"); }
TWString *keyUnderline() { return TWSTR("ul"); }
TWString *keyRanges() { return TWSTR("ranges"); }

// Bytes of the character starting at byte `i` of a text of `n` bytes.
size_t characterBytes(const char *t, size_t n, size_t i)
{
    if (t[i] == '\\' && i + 6 <= n && (t[i + 1] == 'u' || t[i + 1] == 'U')) return 6;
    return 1;
}

uint64_t characterCount(const char *t)
{
    if (!t) return 0;
    size_t n = std::strlen(t);
    uint64_t count = 0;
    for (size_t i = 0; i < n; i += characterBytes(t, n, i)) count++;
    return count;
}

uint64_t byteOffset(const char *t, uint64_t position)
{
    if (!t) return 0;
    size_t n = std::strlen(t), i = 0;
    for (uint64_t c = 0; c < position && i < n; c++) i += characterBytes(t, n, i);
    return i;
}

// The text store; a copy has none until it is edited.
TWMutableString *textOf(const TWObject *as) { return as->u.attributed.string; }
TWMutableString *editableText(TWObject *as)
{
    if (!as->u.attributed.string) as->u.attributed.string = TWStringCreateMutable(0);
    return as->u.attributed.string;
}
const char *cText(const TWObject *as) { return textOf(as) ? TWMutableStringCString(textOf(as)) : ""; }

TWArray *formatsOf(TWObject *as)
{
    if (!as->u.attributed.formats) as->u.attributed.formats = TWArrayWithCapacity(10);
    return as->u.attributed.formats;
}

std::vector<Run> runsOf(const TWDictionary *format)
{
    std::vector<Run> runs;
    TWArray *ranges = TWDictionaryArrayObjectForKey(format, keyRanges());
    for (uint32_t i = 0; i < TWArrayCount(ranges); i++) {
        TWRange r = TWValueTWRangeValue(TWArrayObjectAtIndex(ranges, i));
        if (r.location != kTWNotFound) runs.push_back(Run{r.location, r.length});
    }
    return runs;
}

// Writes the runs back in order, empty ones dropped and touching or
// overlapping ones joined.
void storeRuns(TWDictionary *format, std::vector<Run> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.location < b.location; });
    std::vector<Run> joined;
    for (const Run &r : runs) {
        if (r.length == 0) continue;
        if (!joined.empty() && r.location <= joined.back().end()) {
            joined.back().length = std::max(joined.back().end(), r.end()) - joined.back().location;
        } else {
            joined.push_back(r);
        }
    }
    TWArray *ranges = TWArrayWithCapacity(uint32_t(std::max<size_t>(joined.size(), 1)));
    for (const Run &r : joined) {
        // Range values hold 32 bits; positions never exceed a text's 32-bit length.
        TWValue *value = TWValueWithRange(uint32_t(r.location), uint32_t(r.length));
        TWArrayAddObject(ranges, value);
        TWObjectRelease(value);
    }
    TWDictionarySetObjectForKey(format, ranges, keyRanges());
    TWObjectRelease(ranges);
}

template <typename Edit> void editEveryFormat(TWObject *as, Edit edit)
{
    TWArray *formats = formatsOf(as);
    for (uint32_t i = 0; i < TWArrayCount(formats); i++) {
        TWDictionary *format = TWArrayDictionaryObjectAtIndex(formats, i);
        if (!format) continue;
        std::vector<Run> in = runsOf(format), out;
        for (const Run &r : in) edit(r, out);
        storeRuns(format, std::move(out));
    }
}

// Opens a gap of `length` at `location`: runs from there move up, a run
// across it is split in two.
void openGap(TWObject *as, uint64_t location, uint64_t length)
{
    editEveryFormat(as, [&](const Run &r, std::vector<Run> &out) {
        if (r.location >= location) {
            out.push_back(Run{r.location + length, r.length});
        } else if (r.end() > location) {
            out.push_back(Run{r.location, location - r.location});
            out.push_back(Run{location + length, r.end() - location});
        } else {
            out.push_back(r);
        }
    });
}

// The format equal to the attributes, added (copied from them) when missing.
TWDictionary *formatFor(TWObject *as, const TWDictionary *attributes)
{
    // Compared in the stored form, so attributes without "fs" or "ul" (or with
    // numbers of another kind) find the format made from them earlier.
    TWDictionary *format = TWMutableAttributedAttributeDictionaryCopy(attributes);
    if (TWDictionary *found = TWMutableAttributedStringFindFormat(as, format)) {
        TWObjectRelease(format);
        return found;
    }
    TWArray *ranges = TWArrayWithCapacity(1);
    TWDictionarySetObjectForKey(format, ranges, keyRanges());
    TWObjectRelease(ranges);
    TWArrayAddObject(formatsOf(as), format);
    TWObjectRelease(format);
    return format;
}

void addRun(TWObject *as, const TWDictionary *attributes, uint64_t location, uint64_t length)
{
    if (!attributes) return;
    TWDictionary *format = formatFor(as, attributes);
    std::vector<Run> runs = runsOf(format);
    runs.push_back(Run{location, length});
    storeRuns(format, std::move(runs));
}

TWObject *copyAttributedString(const TWObject *source)
{
    if (!isAttributed(source)) return nullptr;
    TWObject *copy = TWObjectCreate(kTWObjectTypeMutableAttributedString);
    copy->u.attributed.string = nullptr;
    copy->u.attributed.formats =
        source->u.attributed.formats ? TWObjectCopy(source->u.attributed.formats) : TWArrayWithCapacity(10);
    return copy;
}

// TWObjectCopy of an attributed string comes here.
[[maybe_unused]] const bool s_copyHookInstalled = (tw::attributedStringCopy = copyAttributedString, true);

}  // namespace

TWMutableAttributedString *TWMutableAttributedStringCreate(void)
{
    TWObject *as = TWObjectCreate(kTWObjectTypeMutableAttributedString);
    as->u.attributed.string = TWStringCreateMutable(0);
    as->u.attributed.formats = TWArrayWithCapacity(10);
    return as;
}

TWMutableAttributedString *TWMutableAttributedStringCopy(const TWMutableAttributedString *string)
{
    return copyAttributedString(string);
}

TWString *TWMutableAttributedStringGetString(const TWMutableAttributedString *string)
{
    if (!isAttributed(string)) return nullptr;
    return TWStringWithCStringSafely(cText(string), 0);
}

TWDictionary *TWMutableAttributedStringDictionaryRepresentation(const TWMutableAttributedString *string)
{
    if (!isAttributed(string)) return nullptr;
    TWString *content = TWStringWithCStringSafely(cText(string), 0);
    TWStringEscapeSpecialCharacters(content);
    TWDictionary *out = TWDictionaryWithCapacity(2);
    TWDictionarySetObjectForKey(out, content, TWSTR("content"));
    TWObjectRelease(content);
    if (string->u.attributed.formats) TWDictionarySetObjectForKey(out, string->u.attributed.formats, TWSTR("formats"));
    return out;
}

uint32_t TWMutableAttributedStringNumberOfFormats(const TWMutableAttributedString *string)
{
    return isAttributed(string) ? TWArrayCount(string->u.attributed.formats) : 0;
}

TWDictionary *TWMutableAttributedStringFormatAtIndex(const TWMutableAttributedString *string, uint32_t index)
{
    if (!isAttributed(string) || index >= TWArrayCount(string->u.attributed.formats)) return nullptr;
    return TWArrayDictionaryObjectAtIndex(string->u.attributed.formats, index);
}

TWArray *TWMutableAttributedStringRangesForFormatAtIndex(const TWMutableAttributedString *string, uint32_t index)
{
    TWDictionary *format = TWMutableAttributedStringFormatAtIndex(string, index);
    return format ? TWDictionaryArrayObjectForKey(format, keyRanges()) : nullptr;
}

uint32_t TWMutableAttributedStringInsertStringAtIndexWithAttributes(TWMutableAttributedString *string,
                                                                    const TWString *text, uint32_t position,
                                                                    const TWDictionary *attributes)
{
    if (!isAttributed(string) || !text) return kError;
    if (position > characterCount(cText(string))) return kError;
    const char *inserted = TWStringCString(text);
    if (!TWMutableStringInsertCString(editableText(string), inserted, uint32_t(byteOffset(cText(string), position))))
        return kError;
    TWMutableAttributedStringInsertAttributesWithRange(string, attributes, position,
                                                       uint32_t(characterCount(inserted)));
    return 0;
}

uint32_t TWMutableAttributedStringDeleteCharactersInRange(TWMutableAttributedString *string, uint32_t location,
                                                          uint32_t length)
{
    if (!isAttributed(string)) return kError;
    uint64_t count = characterCount(cText(string));
    if (location > count || length > count - location) return kError;
    if (length == 0) return 0;
    TWRange bytes = UnicodeUpdatedDeleteRangeAndOffset(cText(string), location, length);
    if (!TWMutableStringDelete(editableText(string), uint32_t(bytes.location), uint32_t(bytes.length)))
        return kError;
    TWMutableAttributedStringDeleteAttributeRanges(string, location, length, true);
    return 0;
}

uint32_t TWMutableAttributedStringReplaceCharactersInRange(TWMutableAttributedString *string, const TWString *text,
                                                           uint32_t location, uint32_t length)
{
    if (!isAttributed(string)) return kError;
    uint64_t count = characterCount(cText(string));
    if (location > count) return kError;
    uint64_t removed = std::min<uint64_t>(length, count - location);
    const char *replacement = text ? TWStringCString(text) : "";
    TWRange bytes = UnicodeUpdatedDeleteRangeAndOffset(cText(string), location, uint32_t(removed));
    if (!TWMutableStringReplace(editableText(string), uint32_t(bytes.location), uint32_t(bytes.length), replacement))
        return kError;
    const uint64_t added = characterCount(replacement);
    const uint64_t start = location, end = location + removed;
    // Positions before the range stay, positions after it move by the change
    // in length; a run's edge inside the range moves to the range's edge, so
    // a run covering the whole range covers the replacement.
    editEveryFormat(string, [&](const Run &r, std::vector<Run> &out) {
        uint64_t s = r.location, e = r.end();
        uint64_t ns = s <= start ? s : (s >= end ? s - removed + added : start + added);
        uint64_t ne = e <= start ? e : (e >= end ? e - removed + added : start);
        if (ne > ns) out.push_back(Run{ns, ne - ns});
    });
    return 0;
}

uint32_t TWMutableAttributedStringSetAttributesInRange(TWMutableAttributedString *string,
                                                       const TWDictionary *attributes, uint32_t location,
                                                       uint32_t length)
{
    if (!isAttributed(string)) return kError;
    uint64_t count = characterCount(cText(string));
    if (location > count || length > count - location) return kError;
    TWMutableAttributedStringDeleteAttributeRanges(string, location, length, false);
    if (length) addRun(string, attributes, location, length);
    return 0;
}

void TWMutableAttributedStringSetStringWithAttributes(TWMutableAttributedString *string, const TWString *text,
                                                      const TWDictionary *attributes)
{
    if (!isAttributed(string)) return;
    TWMutableString *store = editableText(string);
    const char *replacement = text ? TWStringCString(text) : "";
    TWMutableStringReplace(store, 0, TWMutableStringGetLength(store), replacement);
    TWArray *formats = formatsOf(string);
    while (TWArrayCount(formats)) TWArrayRemoveObjectAtIndex(formats, TWArrayCount(formats) - 1);
    if (attributes) {
        formatFor(string, attributes);
        addRun(string, attributes, 0, characterCount(replacement));
    }
}

void TWMutableAttributedStringDeleteAttributeRanges(TWMutableAttributedString *string, uint32_t location,
                                                    uint32_t length, bool shift)
{
    if (!isAttributed(string) || length == 0) return;
    const uint64_t start = location, end = uint64_t(location) + length;
    editEveryFormat(string, [&](const Run &r, std::vector<Run> &out) {
        if (r.end() <= start) {
            out.push_back(r);
        } else if (r.location >= end) {
            out.push_back(Run{shift ? r.location - length : r.location, r.length});
        } else {
            if (r.location < start) out.push_back(Run{r.location, start - r.location});
            if (r.end() > end) out.push_back(Run{shift ? start : end, r.end() - end});
        }
    });
}

void TWMutableAttributedStringInsertAttributesWithRange(TWMutableAttributedString *string,
                                                        const TWDictionary *attributes, uint32_t location,
                                                        uint32_t length)
{
    if (!isAttributed(string) || length == 0) return;
    openGap(string, location, length);
    addRun(string, attributes, location, length);
}

TWDictionary *TWMutableAttributedAttributeDictionaryCopy(const TWDictionary *attributes)
{
    if (!attributes) return nullptr;
    TWDictionary *copy = TWDictionaryWithCapacity(4);
    if (TWObject *font = TWObjectCopy(TWDictionaryObjectForKey(attributes, keyFont()))) {
        TWDictionarySetObjectForKey(copy, font, keyFont());
        TWObjectRelease(font);
    }
    TWNumber *size = TWNumberWithUInt32Value(TWNumberUInt32Value(TWDictionaryObjectForKey(attributes, keySize())));
    TWDictionarySetObjectForKey(copy, size, keySize());
    TWObjectRelease(size);
    TWNumber *underline =
        TWNumberWithUInt32Value(TWNumberUInt32Value(TWDictionaryObjectForKey(attributes, keyUnderline())));
    TWDictionarySetObjectForKey(copy, underline, keyUnderline());
    TWObjectRelease(underline);
    return copy;
}

TWDictionary *TWMutableAttributedStringFindFormat(const TWMutableAttributedString *string,
                                                  const TWDictionary *attributes)
{
    if (!isAttributed(string) || !attributes) return nullptr;
    TWArray *formats = string->u.attributed.formats;
    for (uint32_t i = 0; i < TWArrayCount(formats); i++) {
        TWDictionary *format = TWArrayDictionaryObjectAtIndex(formats, i);
        if (format && TWMutableAttributedFormatIsEqual(format, attributes)) return format;
    }
    return nullptr;
}

bool TWMutableAttributedFormatIsEqual(const TWDictionary *format, const TWDictionary *other)
{
    if (!format || !other) return format == other;
    for (TWString *key : {keyFont(), keySize(), keyUnderline()})
        if (!TWObjectEquals(TWDictionaryObjectForKey(format, key), TWDictionaryObjectForKey(other, key)))
            return false;
    return true;
}

uint32_t FindUnicodeOffsetWithBaseIndex(const char *text, uint32_t position)
{
    return uint32_t(byteOffset(text, position));
}

TWRange UnicodeUpdatedDeleteRangeAndOffset(const char *text, uint32_t location, uint32_t count)
{
    uint64_t start = byteOffset(text, location);
    uint64_t end = byteOffset(text, uint64_t(location) + count);
    return TWRangeMake(start, end - start);
}
