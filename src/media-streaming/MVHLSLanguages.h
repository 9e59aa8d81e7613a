// The language table shared by the HLS server and the media playlist: 31
// languages, each with its two-letter code, three- and four-letter codes, and
// English and native names. Every function takes and returns NUL-terminated
// texts; returned texts are constants.
#pragma once

enum { kMVHLSLanguageCount = 31 };

// The table's row for a code: two letters against the two-letter column,
// three or four letters against the three code columns (a prefix of the
// cell), anything else against the start of the English then the native name;
// case is ignored. -1 when nothing matches or the code is NULL.
int MVHLSServerGetLanguageIndex(const char *code);
// The native name, the two-letter code and the English name of the code's
// row; NULL when the code has no row.
const char *MVHLSServerGetDisplayNameForCode(const char *code);
const char *MVHLSServerGetc639_1ForCode(const char *code);
const char *MVHLSServerGetc639EnglishNameForCode(const char *code);
// True when both codes have the same row (two unknown codes never match).
bool MVHLSServerDoLanguagesMatch(const char *a, const char *b);
// The two-letter code of the row one of whose code cells equals the code
// exactly (two-letter, then the three code columns); the code itself otherwise.
const char *MVHLSServerGet639_1Code(const char *code);
// The native and English names of the row whose two-letter code equals the
// code exactly; the code itself otherwise.
const char *MVHLSServerGetDisplayNameFor639_1Code(const char *code);
const char *MVHLSServerGetEnglishNameFor639_1Code(const char *code);
