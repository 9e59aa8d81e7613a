#include "twfoundation/text-utilities/b64.h"

#include <cstdint>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 outside the alphabet, -2 for the padding character.
int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -2;
    return -1;
}

bool refused(char c, unsigned flags)
{
    auto u = static_cast<unsigned char>(c);
    bool whiteSpace = c == ' ' || c == '\t' || c == '\b' || c == '\v';
    if ((flags & B64_F_STOP_ON_UNEXPECTED_WS) && whiteSpace) return true;
    if (flags & B64_F_STOP_ON_UNKNOWN_CHAR) {
        if (c == '\r' || c == '\n') return false;
        if (u < 0x20 || u == 0x7f) return !whiteSpace; // tab, backspace and vertical tab: the other flag's
        if (c == ' ') return false;
        return true; // printable (or beyond ASCII) and not in the alphabet
    }
    return false;
}

void set(B64_RC *rc, B64_RC value)
{
    if (rc) *rc = value;
}

} // namespace

size_t b64_encode2(const void *src, size_t srcSize, char *dest, size_t destLen, unsigned flags, int lineLen,
                   B64_RC *rc)
{
    set(rc, B64_RC_OK);
    switch (flags & B64_F_LINE_LEN_MASK) {
    case B64_F_LINE_LEN_USE_PARAM:
        if (lineLen < 0 || lineLen % 4 != 0) {
            set(rc, B64_RC_DATA_ERROR);
            return 0;
        }
        break;
    case B64_F_LINE_LEN_INFINITE:
        lineLen = 0;
        break;
    case B64_F_LINE_LEN_64:
        lineLen = 64;
        break;
    case B64_F_LINE_LEN_76:
        lineLen = 76;
        break;
    default:
        set(rc, B64_RC_DATA_ERROR);
        return 0;
    }
    if (srcSize > (SIZE_MAX / 4 - 2) * 3 / 2) {
        set(rc, B64_RC_DATA_ERROR);
        return 0;
    }
    size_t characters = (srcSize + 2) / 3 * 4;
    size_t total = characters;
    if (lineLen > 0 && characters > 0) total += 2 * ((characters - 1) / size_t(lineLen));
    if (!dest) return total;
    if (destLen < total) {
        set(rc, B64_RC_INSUFFICIENT_BUFFER);
        return 0;
    }
    const auto *p = static_cast<const uint8_t *>(src);
    char *out = dest;
    size_t onLine = 0;
    auto put = [&](char c) {
        if (lineLen > 0 && onLine == size_t(lineLen)) {
            *out++ = '\r';
            *out++ = '\n';
            onLine = 0;
        }
        *out++ = c;
        onLine++;
    };
    for (size_t i = 0; i < srcSize; i += 3) {
        uint32_t group = uint32_t(p[i]) << 16;
        size_t have = srcSize - i < 3 ? srcSize - i : 3;
        if (have > 1) group |= uint32_t(p[i + 1]) << 8;
        if (have > 2) group |= p[i + 2];
        put(kAlphabet[group >> 18 & 63]);
        put(kAlphabet[group >> 12 & 63]);
        put(have > 1 ? kAlphabet[group >> 6 & 63] : '=');
        put(have > 2 ? kAlphabet[group & 63] : '=');
    }
    return size_t(out - dest);
}

size_t b64_encode(const void *src, size_t srcSize, char *dest, size_t destLen)
{
    return b64_encode2(src, srcSize, dest, destLen, B64_F_LINE_LEN_INFINITE, 0, nullptr);
}

size_t b64_decode2(const char *src, size_t srcLen, void *dest, size_t destSize, unsigned flags,
                   const char **badChar, B64_RC *rc)
{
    set(rc, B64_RC_OK);
    if (badChar) *badChar = nullptr;
    if (!dest) return (srcLen / 4 + (srcLen % 4 ? 1 : 0)) * 3;
    auto *out = static_cast<uint8_t *>(dest);
    size_t written = 0;
    uint32_t group = 0;
    int inGroup = 0, padding = 0;
    for (size_t i = 0; i < srcLen; i++) {
        char c = src[i];
        int v = valueOf(c);
        if (v == -1) {
            if (refused(c, flags)) {
                if (badChar) *badChar = src + i;
                set(rc, B64_RC_DATA_ERROR);
                return 0;
            }
            continue;
        }
        // Padding ends a group of at least two characters; nothing but
        // padding may follow it within the group, and no data after it.
        if (v == -2) {
            if (inGroup < 2 || inGroup + padding >= 4) {
                if (badChar) *badChar = src + i;
                set(rc, B64_RC_DATA_ERROR);
                return 0;
            }
            padding++;
            if (inGroup + padding == 4) {
                size_t bytes = size_t(inGroup - 1);
                if (written + bytes > destSize) {
                    set(rc, B64_RC_INSUFFICIENT_BUFFER);
                    return 0;
                }
                group <<= 6 * (4 - inGroup);
                out[written++] = uint8_t(group >> 16);
                if (bytes > 1) out[written++] = uint8_t(group >> 8);
                inGroup = 0;
                group = 0;
                padding = -1; // closed: only skipped characters may follow
            }
            continue;
        }
        if (padding != 0) {
            if (badChar) *badChar = src + i;
            set(rc, B64_RC_DATA_ERROR);
            return 0;
        }
        group = group << 6 | uint32_t(v);
        if (++inGroup == 4) {
            if (written + 3 > destSize) {
                set(rc, B64_RC_INSUFFICIENT_BUFFER);
                return 0;
            }
            out[written++] = uint8_t(group >> 16);
            out[written++] = uint8_t(group >> 8);
            out[written++] = uint8_t(group);
            inGroup = 0;
            group = 0;
        }
    }
    if (inGroup != 0 || padding > 0) {
        set(rc, B64_RC_TRUNCATED_INPUT);
        return 0;
    }
    return written;
}

size_t b64_decode(const char *src, size_t srcLen, void *dest, size_t destSize)
{
    return b64_decode2(src, srcLen, dest, destSize, 0, nullptr, nullptr);
}

const char *b64_getErrorString(B64_RC code)
{
    switch (code) {
    case B64_RC_OK:
        return "Operation was successful";
    case B64_RC_INSUFFICIENT_BUFFER:
        return "The given translation buffer was not of sufficient size";
    case B64_RC_TRUNCATED_INPUT:
        return "The input did not represent a fully formed stream of octet couplings";
    case B64_RC_DATA_ERROR:
        return "Invalid data";
    }
    return "";
}

size_t b64_getErrorStringLength(B64_RC code)
{
    return std::strlen(b64_getErrorString(code));
}
