// The language table, preview records, the path helpers and the URL grammar.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media-streaming/media-streaming.h"
#include "twfoundation/twfoundation.h"

namespace {

std::string text(const char *s)
{
    return s ? s : "(null)";
}

TEST(Languages, CodesOfEveryFormFindTheirRow)
{
    struct Case {
        const char *code;
        int row;
    } cases[] = {
        {"EN", 0},       {"en", 0},     {"eng", 0},        {"engs", 0},  {"engl", -1},   {"English", 0},
        {"Engli", 0},    {"swe", 10},   {"swq", 10},       {"spa", 6},   {"esp", 6},     {"xx", -1},
        {"fre", 1},      {"fr", 1},     {"ger", -1},       {"deu", 2},   {"nor", 30},    {"no", 30},
        {"", 0},         {"e", 0},      {"Norweigian", 9}, {"Norsk", 9}, {"Deutsch", 2}, {"français", 1},
        {"Klingon", -1}, {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MVHLSServerGetLanguageIndex(c.code), c.row) << text(c.code);

    EXPECT_EQ(text(MVHLSServerGetDisplayNameForCode("xx")), "(null)");
    EXPECT_EQ(text(MVHLSServerGetDisplayNameForCode("ger")), "(null)");
    EXPECT_EQ(text(MVHLSServerGetDisplayNameForCode("swe")), "Svenska");
    EXPECT_EQ(text(MVHLSServerGetc639_1ForCode("dut")), "nl");
    EXPECT_EQ(text(MVHLSServerGetc639EnglishNameForCode("chi")), "Chinese");
    EXPECT_EQ(text(MVHLSServerGetc639EnglishNameForCode(nullptr)), "(null)");
    EXPECT_EQ(text(MVHLSServerGetDisplayNameForCode("may")), "بهاس ملايو\u200E");
}

TEST(Languages, MatchingAndExactTwoLetterLookups)
{
    EXPECT_TRUE(MVHLSServerDoLanguagesMatch("fre", "fr"));
    EXPECT_TRUE(MVHLSServerDoLanguagesMatch("English", "EN"));
    EXPECT_FALSE(MVHLSServerDoLanguagesMatch("xx", "yy")); // both -1
    EXPECT_FALSE(MVHLSServerDoLanguagesMatch("en", "de"));

    struct Case {
        const char *code, *twoLetter;
    } cases[] = {{"ger", "ger"}, {"deu", "de"},  {"nor", "no"}, {"fre", "fr"}, {"esp", "es"},
                 {"engs", "en"}, {"ENG", "ENG"}, {"sv", "sv"},  {"xx", "xx"}};
    for (const Case &c : cases)
        EXPECT_EQ(text(MVHLSServerGet639_1Code(c.code)), c.twoLetter) << c.code;

    EXPECT_EQ(text(MVHLSServerGetDisplayNameFor639_1Code("no")), "Norsk");
    EXPECT_EQ(text(MVHLSServerGetDisplayNameFor639_1Code("NO")), "NO");
    EXPECT_EQ(text(MVHLSServerGetEnglishNameFor639_1Code("nb")), "Norweigian Bokmål");
    EXPECT_EQ(text(MVHLSServerGetEnglishNameFor639_1Code("qq")), "qq");
}

TEST(MediaPreview, InitialPreviewValidity)
{
    struct Case {
        int index, segments;
        float brightness;
        bool valid;
    } cases[] = {{1, 20, 0.3f, true}, {0, 20, 0.3f, false}, {1, 20, 0.29f, false},
                 {5, 20, 1.0f, true}, {1, 21, 0.9f, false}, {1, 0, 0.9f, false}};
    for (const Case &c : cases)
        EXPECT_EQ(MVMediaPreviewIsValidInitialPreview(c.index, c.segments, c.brightness), c.valid)
            << c.index << "/" << c.segments << " " << c.brightness;
}

TEST(MediaPreview, RetainTwiceDestroyThreeTimesAndLists)
{
    MVMediaPreview *preview = MVMediaPreviewCreate();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->referenceCount.load(), 1);
    EXPECT_EQ(preview->jpegBytes, nullptr);
    EXPECT_EQ(preview->index, 0);
    preview->jpegBytes = static_cast<uint8_t *>(std::malloc(16));
    preview->jpegSize = 16;
    EXPECT_EQ(MVMediaPreviewRetain(preview), preview);
    MVMediaPreviewRetain(preview);
    MVMediaPreviewDestroy(preview);
    MVMediaPreviewDestroy(preview);
    EXPECT_EQ(preview->referenceCount.load(), 1);
    // The list holds a reference of its own; destroying the list drops it.
    TWList *list = TWListAppendPreview(nullptr, preview);
    EXPECT_EQ(TWListAppendPreview(list, nullptr), list);
    EXPECT_EQ(preview->referenceCount.load(), 2);
    MVMediaPreviewDestroy(preview);
    TWListDestroyFull(list, MVMediaPreviewTWListDestroyFunction); // frees it (LeakSanitizer checks)
    EXPECT_EQ(MVMediaPreviewRetain(nullptr), nullptr);
    MVMediaPreviewDestroy(nullptr);
}

TEST(PathHelpers, TypeAndMimeTypeFromTheLastComponentsExtension)
{
    struct Case {
        const char *path;
        MVHLSFileType type;
        const char *mime;
    } cases[] = {
        {"/photos/c.JPG", kMVHLSFileTypePhoto, "image/jpeg"},
        {"/a/b.jpeg", kMVHLSFileTypePhoto, "image/jpeg"},
        {"x.Png", kMVHLSFileTypePhoto, "image/png"},
        {"scan.tiff", kMVHLSFileTypePhoto, "image/tiff"},
        {"anim.gif", kMVHLSFileTypePhoto, "image/gif"},
        {"/media/.PNG files/movie.mkv", kMVHLSFileTypeMedia, "application/x-mpegURL"},
        {"/media/holiday.png.mp4", kMVHLSFileTypeMedia, "application/x-mpegURL"},
        {"/media/my.jpgstuff/clip", kMVHLSFileTypeMedia, "application/x-mpegURL"},
        {"noextension", kMVHLSFileTypeMedia, "application/x-mpegURL"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MVHLSServerFileTypeForFile(c.path), c.type) << c.path;
        EXPECT_EQ(text(TWStringCString(MVHLSMediaFileMimeTypeForFile(c.path))), c.mime) << c.path;
    }
    TWString *path = TWStringWithCString("/p/c.JPG", 0);
    TWString *extension = MVHLSServerGetFileExtensionForPath(path);
    EXPECT_EQ(text(TWStringCString(extension)), "JPG");
    TWStringRelease(extension);
    TWStringRelease(path);
    TWString *shortPath = TWStringWithCString("a", 0);
    EXPECT_EQ(MVHLSServerGetFileExtensionForPath(shortPath), nullptr);
    EXPECT_EQ(MVHLSServerGetFileExtensionForPath(nullptr), nullptr);
    TWStringRelease(shortPath);
}

// "/" followed by the two parts.
std::string slash(const std::string &first, const std::string &second)
{
    std::string text("/");
    text.append(first);
    text.append(second);
    return text;
}

TEST(RequestPath, GrammarTable)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string t = "/" + token;
    struct Case {
        std::string uri;
        MVHLSRequestKind kind;
        MVHLSRequestPrefix prefix = kMVHLSPrefixNone;
        uint32_t tag = 0;
        int segment = -1, sub = -1;
        bool scaled = false, original = false;
    } cases[] = {
        {t + "/media_7.m3u8", kMVHLSRequestPlaylist, kMVHLSPrefixMedia, 7, -1, -1, false, false},
        {t + "/media_7.m3u8?x=1", kMVHLSRequestPlaylist, kMVHLSPrefixMedia, 7, -1, -1, false, false},
        {t + "/aacmedia_7_c.m3u8", kMVHLSRequestPlaylist, kMVHLSPrefixAACMedia, 7, -1, -1, false, true},
        {t + "/ac3media_7_s.m3u8", kMVHLSRequestPlaylist, kMVHLSPrefixAC3Media, 7, -1, -1, true, false},
        {t + "/mainmedia_7.m3u8", kMVHLSRequestPlaylist, kMVHLSPrefixMainMedia, 7, -1, -1, false, false},
        {t + "/media_7_subtitle_2.m3u8", kMVHLSRequestPlaylist, kMVHLSPrefixMedia, 7, -1, 2, false, false},
        {t + "/media_4294967295.m3u8", kMVHLSRequestPlaylist, kMVHLSPrefixMedia, 4294967295u, -1, -1, false,
         false},
        {t + "/media_7_segment_3.ts", kMVHLSRequestSegment, kMVHLSPrefixMedia, 7, 3, -1, false, false},
        {t + "/ac3media_7_segment_0_c.ts", kMVHLSRequestSegment, kMVHLSPrefixAC3Media, 7, 0, -1, false, true},
        {t + "/media_7_segment_12_lang_1.vtt", kMVHLSRequestWebVTT, kMVHLSPrefixMedia, 7, 12, 1, false,
         false},
        {t + "/photo_9.JPG", kMVHLSRequestPhoto, kMVHLSPrefixNone, 9, -1, -1, false, false},
        // Refused.
        {"/media_7.m3u8", kMVHLSRequestNotFound},
        {"/" + std::string(32, 'f') + "/media_7.m3u8", kMVHLSRequestNotFound},
        {t + "media_7.m3u8", kMVHLSRequestNotFound},
        {t + "/abc", kMVHLSRequestNotFound},
        {t + "/a", kMVHLSRequestNotFound},
        {t + "/media_7_segment_3.mp4", kMVHLSRequestNotFound},
        {t + "/media_7_segment_-1.ts", kMVHLSRequestNotFound},
        {t + "/media_7_segment_1x.ts", kMVHLSRequestNotFound},
        {t + "/media_7_segment_2147483648.ts", kMVHLSRequestNotFound},
        {t + "/media_4294967296.m3u8", kMVHLSRequestNotFound},
        {t + "/media_7_segment_3_x.ts", kMVHLSRequestNotFound},
        {t + "/media_7_segment_3_s_s.ts", kMVHLSRequestNotFound},
        {t + "/video_7_segment_3.ts", kMVHLSRequestNotFound},
        {t + "/media_7_segment_1_lang_-1.vtt", kMVHLSRequestNotFound},
        {t + "/media_7_segment_1_lang.vtt", kMVHLSRequestNotFound},
        {t + "/media_7_subtitle.m3u8", kMVHLSRequestNotFound},
        {t + "/media_7_subtitle_x.m3u8", kMVHLSRequestNotFound},
        {t + "/media.m3u8", kMVHLSRequestNotFound},
        {t + "/media_7_8.m3u8", kMVHLSRequestNotFound},
        {t + "/photo_x.jpg", kMVHLSRequestNotFound},
        {t + "/x/photo_9.jpg", kMVHLSRequestNotFound},
        {t + "/../../etc/passwd", kMVHLSRequestNotFound},
        {t + "/media_7.m3u8/../photo_1.jpg", kMVHLSRequestNotFound},
        {t + "/media_%37.m3u8", kMVHLSRequestNotFound},
        {t + "/" + std::string(300, '1') + ".ts", kMVHLSRequestNotFound},
        // A token that matches only in part.
        {slash(token.substr(0, 16), std::string(16, '0')) + "/media_7.m3u8", kMVHLSRequestNotFound},
        {slash(std::string(16, '0'), token.substr(16)) + "/media_7.m3u8", kMVHLSRequestNotFound},
        {slash(token.substr(0, 31), "0") + "/media_7.m3u8", kMVHLSRequestNotFound},
        {slash(token.substr(0, 16), "") + "/media_7.m3u8", kMVHLSRequestNotFound},
        {slash(token, "0") + "/media_7.m3u8", kMVHLSRequestNotFound},
        {slash(token.substr(1), "") + "/media_7.m3u8", kMVHLSRequestNotFound},
    };
    for (const Case &c : cases) {
        MVHLSRequestPath path;
        EXPECT_EQ(MVHLSParseRequestPath(c.uri.c_str(), token.c_str(), &path), c.kind) << c.uri;
        EXPECT_EQ(path.kind, c.kind);
        if (c.kind == kMVHLSRequestNotFound) continue;
        EXPECT_EQ(path.prefix, c.prefix) << c.uri;
        EXPECT_EQ(path.tag, c.tag) << c.uri;
        EXPECT_EQ(path.segment, c.segment) << c.uri;
        EXPECT_EQ(path.subtitleIndex, c.sub) << c.uri;
        EXPECT_EQ(path.scaled, c.scaled) << c.uri;
        EXPECT_EQ(path.originalSize, c.original) << c.uri;
    }
    MVHLSRequestPath path;
    EXPECT_EQ(MVHLSParseRequestPath(nullptr, token.c_str(), &path), kMVHLSRequestNotFound);
    EXPECT_EQ(MVHLSParseRequestPath((t + "/media_7.m3u8").c_str(), "short", &path), kMVHLSRequestNotFound);
}

// Paths with more parts than any form of the grammar: refused, each parsed
// from its own heap copy so that AddressSanitizer sees any write or read
// past what is kept.
TEST(RequestPath, PathsWithTooManyPartsAreRefused)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string t = "/" + token;
    std::vector<std::string> uris;
    for (const char *end : {".ts", ".m3u8", ".vtt", ".jpg"})
        for (size_t parts : {8, 9, 16, 64, 110})
            for (const char *part : {"_7", "_segment", ".", "__"}) {
                std::string uri = t + "/media";
                for (size_t i = 0; i < parts; i++)
                    uri += part;
                uris.push_back(uri + end);
            }
    uris.push_back(t + "/media_7_segment_1_lang_2_x_y_z.vtt");
    uris.push_back(t + "/photo_9_1_2_3_4_5_6_7_8_9.jpg");
    uris.push_back(t + "/media_7_subtitle_1_s_c_s_c_s.m3u8");
    for (const std::string &uri : uris) {
        auto copy = std::make_unique<char[]>(uri.size() + 1);
        std::memcpy(copy.get(), uri.c_str(), uri.size() + 1);
        MVHLSRequestPath path;
        EXPECT_EQ(MVHLSParseRequestPath(copy.get(), token.c_str(), &path), kMVHLSRequestNotFound) << uri;
        EXPECT_EQ(path.kind, kMVHLSRequestNotFound);
        EXPECT_EQ(path.tag, 0u);
        EXPECT_EQ(path.segment, -1);
    }
}

TEST(RequestPath, URLsForTheLogHideTheAccessToken)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char *url, *logged;
    } cases[] = {
        {"http://localhost:8080/0123456789abcdef0123456789abcdef/media_7.m3u8",
         "http://localhost:8080/<redacted>/media_7.m3u8"},
        {"http://localhost:8080/0123456789abcdef0123456789abcdef/photo_9.JPG",
         "http://localhost:8080/<redacted>/photo_9.JPG"},
        {"http://[::1]:80/0123456789abcdef0123456789abcdef", "http://[::1]:80/<redacted>"},
        {"http://localhost:8080/media_7.m3u8", "http://localhost:8080/media_7.m3u8"},
        {"file:///tmp/a.mp4", "file:///tmp/a.mp4"},
        {nullptr, "(null)"},
    };
    for (const Case &c : cases) {
        char out[256];
        MVHLSRedactURLForLog(c.url, out, sizeof(out));
        EXPECT_STREQ(out, c.logged);
    }
    char small[12];
    MVHLSRedactURLForLog(cases[0].url, small, sizeof(small));
    EXPECT_STREQ(small, "http://loca");
}

} // namespace
