// A Base64 coder (standard alphabet, "=" padding) with line and strictness
// options, beside the plain mvep_base64_* of TWData.h.
#pragma once

#include <cstddef>

typedef enum B64_RC {
    B64_RC_OK = 0,                  // "Operation was successful"
    B64_RC_INSUFFICIENT_BUFFER = 1, // "The given translation buffer was not of sufficient size"
    B64_RC_TRUNCATED_INPUT = 2,     // "The input did not represent a fully formed stream of octet couplings"
    B64_RC_DATA_ERROR = 3,          // "Invalid data"
} B64_RC;

enum : unsigned {
    // Line mode, the low 4 bits of the flags of b64_encode2.
    B64_F_LINE_LEN_USE_PARAM = 0x0000, // lines of lineLen characters (a multiple of 4; 0: no breaks)
    B64_F_LINE_LEN_INFINITE = 0x0001,  // no line breaks
    B64_F_LINE_LEN_64 = 0x0002,
    B64_F_LINE_LEN_76 = 0x0003,
    B64_F_LINE_LEN_MASK = 0x000f,
    // Strictness of b64_decode2; without these, characters outside the
    // alphabet are skipped. CR and LF are always allowed.
    B64_F_STOP_ON_UNKNOWN_CHAR =
        0x0100, // printable characters and controls outside the alphabet, white space aside
    B64_F_STOP_ON_UNEXPECTED_WS = 0x0200, // space, tab, backspace, vertical tab
    B64_F_STOP_ON_BAD_CHAR = 0x0300,
};

// Without a destination, the size needed: 4 characters for every 3 bytes or
// part of them, plus 2 (CR LF) for every line break. With one, the characters
// written (no terminator), or 0 when it is too small.
size_t b64_encode(const void *src, size_t srcSize, char *dest, size_t destLen);
size_t b64_encode2(const void *src, size_t srcSize, char *dest, size_t destLen, unsigned flags, int lineLen,
                   B64_RC *rc);
// Without a destination, the most bytes the text can give (3 for every 4
// characters or part of them). With one, the bytes written, or 0 on a failure
// (*rc says which; *badChar points at the first refused character).
size_t b64_decode(const char *src, size_t srcLen, void *dest, size_t destSize);
size_t b64_decode2(const char *src, size_t srcLen, void *dest, size_t destSize, unsigned flags,
                   const char **badChar, B64_RC *rc);
// The text of a result code ("" for an unknown code) and its length.
const char *b64_getErrorString(B64_RC code);
size_t b64_getErrorStringLength(B64_RC code);
