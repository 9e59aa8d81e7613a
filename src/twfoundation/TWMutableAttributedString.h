// TWMutableAttributedString: a text with runs of formatting, kept as plain
// foundation objects so that it can be written out as a dictionary.
//
// A format is a dictionary {"fn": font name (string), "fs": font size and
// "ul": underline (unsigned 32-bit numbers), "ranges": array of range values}.
// Two formats are equal when "fn", "fs" and "ul" are. Positions count
// characters of the text, where an escape of six bytes (a backslash, "u" or
// "U", four more bytes) is one character and every other byte is one.
//
// Functions that answer a status give 0 on success and
// kTWAttributedStringStatusError when the position or range does not fit the
// text.
#pragma once

#include "twfoundation/TWObject.h"

#define kTWAttributedStringStatusError UINT32_MAX

TWMutableAttributedString *TWMutableAttributedStringCreate(void);
// A new attributed string with copies of the formats; its text is empty,
// since a mutable string cannot be copied. NULL for NULL.
TWMutableAttributedString *TWMutableAttributedStringCopy(const TWMutableAttributedString *string);
TWString *TWMutableAttributedStringGetString(const TWMutableAttributedString *string);
// {"content": the text with special characters escaped, "formats": the formats}.
TWDictionary *TWMutableAttributedStringDictionaryRepresentation(const TWMutableAttributedString *string);
uint32_t TWMutableAttributedStringNumberOfFormats(const TWMutableAttributedString *string);
TWDictionary *TWMutableAttributedStringFormatAtIndex(const TWMutableAttributedString *string, uint32_t index);
TWArray *TWMutableAttributedStringRangesForFormatAtIndex(const TWMutableAttributedString *string, uint32_t index);

// Inserts the text at a position inside the text or at its end; later runs
// move up, and the new text gets a run of the format equal to the attributes
// (a new one copied from them when there is none). NULL attributes leave the
// new text without a format.
uint32_t TWMutableAttributedStringInsertStringAtIndexWithAttributes(TWMutableAttributedString *string,
                                                                    const TWString *text, uint32_t position,
                                                                    const TWDictionary *attributes);
// Deletes characters; runs after them move down, runs that meet them are cut.
uint32_t TWMutableAttributedStringDeleteCharactersInRange(TWMutableAttributedString *string, uint32_t location,
                                                          uint32_t length);
// Replaces characters (the range is cut at the end of the text). Runs after
// the range move by the change in length, runs that meet it are cut at its
// edges, and a run covering the whole range covers the replacement.
uint32_t TWMutableAttributedStringReplaceCharactersInRange(TWMutableAttributedString *string, const TWString *text,
                                                           uint32_t location, uint32_t length);
// Removes the range from every format, then gives it to the format equal to
// the attributes.
uint32_t TWMutableAttributedStringSetAttributesInRange(TWMutableAttributedString *string,
                                                       const TWDictionary *attributes, uint32_t location,
                                                       uint32_t length);
// Replaces the whole text and all formats by one format covering the text.
void TWMutableAttributedStringSetStringWithAttributes(TWMutableAttributedString *string, const TWString *text,
                                                      const TWDictionary *attributes);
// Removes the range from every format's runs; with `shift`, runs after it
// move down by its length.
void TWMutableAttributedStringDeleteAttributeRanges(TWMutableAttributedString *string, uint32_t location,
                                                    uint32_t length, bool shift);
// The runs' side of an insertion of `length` characters at `location`.
void TWMutableAttributedStringInsertAttributesWithRange(TWMutableAttributedString *string,
                                                        const TWDictionary *attributes, uint32_t location,
                                                        uint32_t length);
// {"fn": a copy of the font name, "fs" and "ul": unsigned 32-bit numbers}.
TWDictionary *TWMutableAttributedAttributeDictionaryCopy(const TWDictionary *attributes);
TWDictionary *TWMutableAttributedStringFindFormat(const TWMutableAttributedString *string,
                                                  const TWDictionary *attributes);
bool TWMutableAttributedFormatIsEqual(const TWDictionary *format, const TWDictionary *other);

// Byte offset of the character at `position`; positions at or past the end
// give the length of the text.
uint32_t FindUnicodeOffsetWithBaseIndex(const char *text, uint32_t position);
// {byte offset of the character at `location`, bytes of `count` characters}.
TWRange UnicodeUpdatedDeleteRangeAndOffset(const char *text, uint32_t location, uint32_t count);
