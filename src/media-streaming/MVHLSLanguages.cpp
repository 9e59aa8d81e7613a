#include "media-streaming/MVHLSLanguages.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

namespace {

const char *const c639_1[kMVHLSLanguageCount] = {
    "en", "fr", "de", "ja", "nl", "it", "es", "da", "fi", "nb", "sv", "ko", "zh", "ru", "pl", "pt",
    "id", "tr", "hu", "el", "ca", "hi", "th", "ms", "cs", "sk", "vi", "ro", "uk", "hr", "no"};
const char *const c639_2a[kMVHLSLanguageCount] = {"eng", "fra", "deu", "jpn", "nld", "ita", "spa", "dan",
                                                  "fin", "nob", "swq", "kor", "zho", "rus", "pol", "por",
                                                  "ind", "tur", "hun", "ell", "cat", "hin", "tha", "msa",
                                                  "ces", "slk", "vie", "ron", "ukr", "hrv", "nor"};
const char *const c639_2b[kMVHLSLanguageCount] = {"eng", "fre", "deu", "jpn", "dut", "ita", "esp", "dan",
                                                  "fin", "nob", "swe", "kor", "chi", "rus", "pol", "por",
                                                  "ind", "tur", "hun", "gre", "cat", "hin", "tha", "may",
                                                  "cze", "slo", "vie", "rum", "ukr", "hrv", "nor"};
const char *const c639_3[kMVHLSLanguageCount] = {"engs", "fras", "deus", "jpn",  "nld", "itas", "spa",  "dan",
                                                 "fin",  "nob",  "swq",  "kor",  "zho", "rus",  "pols", "por",
                                                 "ind",  "tur",  "hun",  "ells", "cat", "hins", "tha",  "msa",
                                                 "ces",  "slk",  "vie",  "ron",  "ukr", "hrv",  "nor"};
const char *const c639_eng_name[kMVHLSLanguageCount] = {
    "English",    "French",     "German",   "Japanese",  "Dutch",
    "Italian",    "Spanish",    "Danish",   "Finnish",   "Norweigian Bokmål",
    "Swedish",    "Korean",     "Chinese",  "Russian",   "Polish",
    "Portuguese", "Indonesian", "Turkish",  "Hungarian", "Greek",
    "Catalan",    "Hindi",      "Thai",     "Malay",     "Czech",
    "Slovak",     "Vietnamese", "Romanian", "Ukrainian", "Croatian",
    "Norweigian"};
const char *const c639_native_name[kMVHLSLanguageCount] = {"English",
                                                           "français",
                                                           "Deutsch",
                                                           "日本語",
                                                           "Nederlands",
                                                           "italiano",
                                                           "español",
                                                           "dansk",
                                                           "suomi",
                                                           "Norsk bokmål",
                                                           "Svenska",
                                                           "한국어",
                                                           "中文",
                                                           "Русский",
                                                           "język polski",
                                                           "português",
                                                           "Bahasa Indonesia",
                                                           "Türkçe",
                                                           "magyar",
                                                           "ελληνικά",
                                                           "català",
                                                           "हिन्दी",
                                                           "ไทย",
                                                           "بهاس ملايو\u200E",
                                                           "čeština",
                                                           "slovenčina",
                                                           "Việt",
                                                           "imba română",
                                                           "українська мова",
                                                           "hrvatski jezik",
                                                           "Norsk"};

// A cell matches a code of n characters when its first n characters equal
// the code's, ignoring ASCII case; a shorter cell never matches.
bool cellMatches(const char *cell, const char *code, size_t n)
{
    return std::strlen(cell) >= n && strncasecmp(cell, code, n) == 0;
}

int findIn(const char *const column[], const char *code, size_t n)
{
    for (int row = 0; row < kMVHLSLanguageCount; row++)
        if (cellMatches(column[row], code, n)) return row;
    return -1;
}

int findExact(const char *const column[], const char *code)
{
    for (int row = 0; row < kMVHLSLanguageCount; row++)
        if (std::strcmp(column[row], code) == 0) return row;
    return -1;
}

} // namespace

int MVHLSServerGetLanguageIndex(const char *code)
{
    if (!code) return -1;
    size_t n = std::strlen(code);
    int row;
    if (n == 2) return findIn(c639_1, code, 2);
    if (n == 3 || n == 4) {
        if ((row = findIn(c639_2a, code, n)) >= 0) return row;
        if ((row = findIn(c639_2b, code, n)) >= 0) return row;
        return findIn(c639_3, code, n);
    }
    if ((row = findIn(c639_eng_name, code, n)) >= 0) return row;
    return findIn(c639_native_name, code, n);
}

const char *MVHLSServerGetDisplayNameForCode(const char *code)
{
    int row = MVHLSServerGetLanguageIndex(code);
    return row < 0 ? nullptr : c639_native_name[row];
}

const char *MVHLSServerGetc639_1ForCode(const char *code)
{
    int row = MVHLSServerGetLanguageIndex(code);
    return row < 0 ? nullptr : c639_1[row];
}

const char *MVHLSServerGetc639EnglishNameForCode(const char *code)
{
    int row = MVHLSServerGetLanguageIndex(code);
    return row < 0 ? nullptr : c639_eng_name[row];
}

bool MVHLSServerDoLanguagesMatch(const char *a, const char *b)
{
    int row = MVHLSServerGetLanguageIndex(a);
    return row >= 0 && row == MVHLSServerGetLanguageIndex(b);
}

const char *MVHLSServerGet639_1Code(const char *code)
{
    if (!code) return nullptr;
    for (const char *const *column : {c639_1, c639_2a, c639_2b, c639_3}) {
        int row = findExact(column, code);
        if (row >= 0) return c639_1[row];
    }
    return code;
}

const char *MVHLSServerGetDisplayNameFor639_1Code(const char *code)
{
    if (!code) return nullptr;
    int row = findExact(c639_1, code);
    return row < 0 ? code : c639_native_name[row];
}

const char *MVHLSServerGetEnglishNameFor639_1Code(const char *code)
{
    if (!code) return nullptr;
    int row = findExact(c639_1, code);
    return row < 0 ? code : c639_eng_name[row];
}
