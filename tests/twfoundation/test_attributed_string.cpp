#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "twfoundation/twfoundation.h"

namespace {

TWDictionary *attributes(const char *font, uint32_t size, uint32_t underline)
{
    TWDictionary *d = TWDictionaryWithCapacity(3);
    TWString *f = TWStringWithCString(font, 0);
    TWNumber *s = TWNumberWithUInt32Value(size), *u = TWNumberWithUInt32Value(underline);
    TWDictionarySetObjectForKey(d, f, TWSTR("fn"));
    TWDictionarySetObjectForKey(d, s, TWSTR("fs"));
    TWDictionarySetObjectForKey(d, u, TWSTR("ul"));
    TWObjectRelease(f);
    TWObjectRelease(s);
    TWObjectRelease(u);
    return d;
}

std::string text(const TWMutableAttributedString *as)
{
    TWString *s = TWMutableAttributedStringGetString(as);
    std::string out = TWStringCString(s);
    TWObjectRelease(s);
    return out;
}

// "Font{location,length}..." per format, in the order the formats were made.
std::string runs(const TWMutableAttributedString *as)
{
    std::string out;
    for (uint32_t i = 0; i < TWMutableAttributedStringNumberOfFormats(as); i++) {
        if (i) out += ' ';
        TWDictionary *format = TWMutableAttributedStringFormatAtIndex(as, i);
        out += TWStringCString(TWDictionaryStringObjectForKey(format, TWSTR("fn")));
        TWArray *ranges = TWMutableAttributedStringRangesForFormatAtIndex(as, i);
        for (uint32_t k = 0; k < TWArrayCount(ranges); k++) {
            TWRange r = TWValueTWRangeValue(TWArrayObjectAtIndex(ranges, k));
            out.append("{").append(std::to_string(r.location)).append(",").append(std::to_string(r.length)).append("}");
        }
    }
    return out;
}

TWString *str(const char *t) { return TWStringWithCString(t, 0); }

}  // namespace

class AttributedString : public testing::Test {
protected:
    void TearDown() override
    {
        TWObjectRelease(as);
        TWObjectRelease(bold);
        TWObjectRelease(italic);
    }
    TWMutableAttributedString *as = TWMutableAttributedStringCreate();
    TWDictionary *bold = attributes("Bold", 12, 0);
    TWDictionary *italic = attributes("Italic", 12, 1);

    uint32_t insert(const char *t, uint32_t at, TWDictionary *a)
    {
        TWString *s = str(t);
        uint32_t status = TWMutableAttributedStringInsertStringAtIndexWithAttributes(as, s, at, a);
        TWObjectRelease(s);
        return status;
    }
    uint32_t replace(const char *t, uint32_t location, uint32_t length)
    {
        TWString *s = str(t);
        uint32_t status = TWMutableAttributedStringReplaceCharactersInRange(as, s, location, length);
        TWObjectRelease(s);
        return status;
    }
};

TEST_F(AttributedString, EditsKeepRunsConsistent)
{
    struct Step {
        const char *what;
        std::function<uint32_t()> edit;
        const char *text;
        const char *runs;
    } steps[] = {
        {"insert into empty", [&] { return insert("Hello", 0, bold); }, "Hello", "Bold{0,5}"},
        {"append other format", [&] { return insert(" world", 5, italic); }, "Hello world", "Bold{0,5} Italic{5,6}"},
        {"insert splits a run", [&] { return insert("XX", 2, italic); }, "HeXXllo world",
         "Bold{0,2}{4,3} Italic{2,2}{7,6}"},
        {"insert at the end", [&] { return insert("!", 13, bold); }, "HeXXllo world!",
         "Bold{0,2}{4,3}{13,1} Italic{2,2}{7,6}"},
        {"insert inside an equal run", [&] { return insert("b", 1, bold); }, "HbeXXllo world!",
         "Bold{0,3}{5,3}{14,1} Italic{3,2}{8,6}"},
        {"delete joins the runs around it", [&] { return TWMutableAttributedStringDeleteCharactersInRange(as, 3, 2); },
         "Hbello world!", "Bold{0,6}{12,1} Italic{6,6}"},
        {"delete across runs", [&] { return TWMutableAttributedStringDeleteCharactersInRange(as, 4, 4); },
         "Hbelorld!", "Bold{0,4}{8,1} Italic{4,4}"},
        {"insert without attributes", [&] { return insert("--", 2, nullptr); }, "Hb--elorld!",
         "Bold{0,2}{4,2}{10,1} Italic{6,4}"},
        {"set attributes", [&] { return TWMutableAttributedStringSetAttributesInRange(as, italic, 0, 3); },
         "Hb--elorld!", "Bold{4,2}{10,1} Italic{0,3}{6,4}"},
        {"replace a whole run, growing", [&] { return replace("EEE", 4, 2); }, "Hb--EEEorld!",
         "Bold{4,3}{11,1} Italic{0,3}{7,4}"},
        {"replace across runs, shrinking", [&] { return replace("y", 1, 4); }, "HyEEorld!",
         "Bold{2,2}{8,1} Italic{0,1}{4,4}"},
        {"replace past the end is cut", [&] { return replace("?", 8, 5); }, "HyEEorld?",
         "Bold{2,2}{8,1} Italic{0,1}{4,4}"},
        {"insert beyond the end", [&] { return insert("x", 10, bold); }, "HyEEorld?", "Bold{2,2}{8,1} Italic{0,1}{4,4}"},
        {"delete beyond the end", [&] { return TWMutableAttributedStringDeleteCharactersInRange(as, 5, 5); },
         "HyEEorld?", "Bold{2,2}{8,1} Italic{0,1}{4,4}"},
        {"set attributes beyond the end",
         [&] { return TWMutableAttributedStringSetAttributesInRange(as, bold, 8, 2); }, "HyEEorld?",
         "Bold{2,2}{8,1} Italic{0,1}{4,4}"},
        {"replace beyond the end", [&] { return replace("x", 10, 0); }, "HyEEorld?", "Bold{2,2}{8,1} Italic{0,1}{4,4}"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        bool shouldFail = std::string(step.what).find("beyond") != std::string::npos;
        EXPECT_EQ(step.edit(), shouldFail ? kTWAttributedStringStatusError : 0u);
        EXPECT_EQ(text(as), step.text);
        EXPECT_EQ(runs(as), step.runs);
    }
}

TEST_F(AttributedString, AttributeRangesWithoutText)
{
    TWMutableAttributedStringSetStringWithAttributes(as, TWSTR("abcdefghij"), bold);
    EXPECT_EQ(runs(as), "Bold{0,10}");
    TWMutableAttributedStringDeleteAttributeRanges(as, 2, 3, false);
    EXPECT_EQ(runs(as), "Bold{0,2}{5,5}");
    TWMutableAttributedStringDeleteAttributeRanges(as, 6, 2, true);
    EXPECT_EQ(runs(as), "Bold{0,2}{5,3}");
    TWMutableAttributedStringInsertAttributesWithRange(as, italic, 1, 2);
    EXPECT_EQ(runs(as), "Bold{0,1}{3,1}{7,3} Italic{1,2}");
    // Attributes given with numbers of another kind (or none) find the format
    // made from them earlier rather than adding another.
    TWDictionary *loose = TWDictionaryWithCapacity(1);
    TWDictionarySetObjectForKey(loose, TWSTR("Bold"), TWSTR("fn"));
    TWNumber *twelve = TWNumberWithSInt32Value(12);
    TWDictionarySetObjectForKey(loose, twelve, TWSTR("fs"));
    TWObjectRelease(twelve);
    EXPECT_EQ(TWMutableAttributedStringSetAttributesInRange(as, loose, 9, 1), 0u);
    EXPECT_EQ(runs(as), "Bold{0,1}{3,1}{7,3} Italic{1,2}");
    TWObjectRelease(loose);
    TWMutableAttributedStringSetStringWithAttributes(as, TWSTR("new"), italic);
    EXPECT_EQ(text(as), "new");
    EXPECT_EQ(runs(as), "Italic{0,3}");
}

TEST_F(AttributedString, EscapesCountAsOneCharacter)
{
    const char *t = "a\\u00e9b\\U0041";
    EXPECT_EQ(FindUnicodeOffsetWithBaseIndex(t, 0), 0u);
    EXPECT_EQ(FindUnicodeOffsetWithBaseIndex(t, 2), 7u);
    EXPECT_EQ(FindUnicodeOffsetWithBaseIndex(t, 3), 8u);
    EXPECT_EQ(FindUnicodeOffsetWithBaseIndex(t, 4), 14u); // the end
    EXPECT_EQ(FindUnicodeOffsetWithBaseIndex(t, 99), 14u);
    TWRange r = UnicodeUpdatedDeleteRangeAndOffset(t, 1, 2);
    EXPECT_EQ(r.location, 1u);
    EXPECT_EQ(r.length, 7u);
    // A cut-off escape is plain bytes.
    EXPECT_EQ(FindUnicodeOffsetWithBaseIndex("x\\u12", 3), 3u);

    EXPECT_EQ(insert(t, 0, bold), 0u);
    EXPECT_EQ(runs(as), "Bold{0,4}");
    EXPECT_EQ(TWMutableAttributedStringDeleteCharactersInRange(as, 1, 1), 0u);
    EXPECT_EQ(text(as), "ab\\U0041");
    EXPECT_EQ(insert("\\u2022", 3, italic), 0u);
    EXPECT_EQ(text(as), "ab\\U0041\\u2022");
    EXPECT_EQ(runs(as), "Bold{0,3} Italic{3,1}");
}

TEST_F(AttributedString, CopyAndDictionaryForm)
{
    insert("say \"hi\"\n", 0, bold);
    TWDictionary *dictionary = TWMutableAttributedStringDictionaryRepresentation(as);
    EXPECT_STREQ(TWStringCString(TWDictionaryStringObjectForKey(dictionary, TWSTR("content"))), "say \\\"hi\\\"\\n");
    TWArray *formats = TWDictionaryArrayObjectForKey(dictionary, TWSTR("formats"));
    ASSERT_EQ(TWArrayCount(formats), 1u);
    EXPECT_EQ(TWArrayObjectAtIndex(formats, 0), TWMutableAttributedStringFormatAtIndex(as, 0));
    TWObjectRelease(dictionary);
    EXPECT_EQ(TWMutableAttributedStringDictionaryRepresentation(nullptr), nullptr);

    // A copy has copies of the formats and no text (a mutable string cannot be
    // copied); it can be edited on its own.
    TWObject *copy = TWObjectCopy(as);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(TWObjectGetType(copy), kTWObjectTypeMutableAttributedString);
    EXPECT_EQ(text(copy), "");
    EXPECT_EQ(runs(copy), "Bold{0,9}");
    EXPECT_NE(TWMutableAttributedStringFormatAtIndex(copy, 0), TWMutableAttributedStringFormatAtIndex(as, 0));
    TWMutableAttributedStringDeleteAttributeRanges(as, 0, 9, true);
    EXPECT_EQ(runs(copy), "Bold{0,9}");
    TWString *x = str("x");
    EXPECT_EQ(TWMutableAttributedStringInsertStringAtIndexWithAttributes(copy, x, 0, italic), 0u);
    TWObjectRelease(x);
    EXPECT_EQ(text(copy), "x");
    TWObjectRelease(copy);
    EXPECT_EQ(TWMutableAttributedStringCopy(nullptr), nullptr);
    EXPECT_EQ(TWMutableAttributedStringFormatAtIndex(as, 5), nullptr);
    EXPECT_EQ(TWMutableAttributedStringRangesForFormatAtIndex(as, 5), nullptr);
}

TEST_F(AttributedString, FormatsCompareByFontSizeAndUnderline)
{
    TWDictionary *copy = TWMutableAttributedAttributeDictionaryCopy(bold);
    EXPECT_TRUE(TWMutableAttributedFormatIsEqual(copy, bold));
    EXPECT_NE(TWDictionaryObjectForKey(copy, TWSTR("fn")), TWDictionaryObjectForKey(bold, TWSTR("fn")));
    EXPECT_EQ(TWNumberGetType(TWDictionaryNumberObjectForKey(copy, TWSTR("fs"))), kTWNumberTypeUInt32);
    TWDictionary *underlined = attributes("Bold", 12, 1), *bigger = attributes("Bold", 14, 0);
    EXPECT_FALSE(TWMutableAttributedFormatIsEqual(copy, underlined));
    EXPECT_FALSE(TWMutableAttributedFormatIsEqual(copy, bigger));
    EXPECT_FALSE(TWMutableAttributedFormatIsEqual(copy, italic));
    insert("ab", 0, bold);
    insert("cd", 2, underlined);
    EXPECT_EQ(TWMutableAttributedStringNumberOfFormats(as), 2u);
    EXPECT_EQ(TWMutableAttributedStringFindFormat(as, underlined), TWMutableAttributedStringFormatAtIndex(as, 1));
    EXPECT_EQ(TWMutableAttributedStringFindFormat(as, bigger), nullptr);
    TWObjectRelease(copy);
    TWObjectRelease(underlined);
    TWObjectRelease(bigger);
}
