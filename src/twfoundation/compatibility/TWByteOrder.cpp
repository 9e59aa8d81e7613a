#include <cctype>
#include <cstring>

#include "twfoundation/compatibility/TWCompatibility.h"

uint32_t swab32(uint32_t value) { return __builtin_bswap32(value); }

static void flipWords(void *destination, const void *source, int count)
{
    for (int i = 0; i < count; i++) {
        uint32_t word;
        std::memcpy(&word, static_cast<const uint8_t *>(source) + 4 * i, 4);
        word = swab32(word);
        std::memcpy(static_cast<uint8_t *>(destination) + 4 * i, &word, 4);
    }
}

void flip32(void *destination, const void *source) { flipWords(destination, source, 8); }
void flip64(void *destination, const void *source) { flipWords(destination, source, 16); }
void flip80(void *destination, const void *source) { flipWords(destination, source, 20); }

void be32enc(void *address, uint32_t value)
{
    auto *p = static_cast<uint8_t *>(address);
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

void le32enc(void *address, uint32_t value)
{
    auto *p = static_cast<uint8_t *>(address);
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

void be32enc_vect(uint32_t *destination, const uint32_t *source, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) be32enc(destination + i, source[i]);
}

void le32enc_vect(uint32_t *destination, const uint32_t *source, uint32_t count)
{
    if (destination != source) std::memmove(destination, source, size_t(count) * 4);
}

void endian_flip32(void *, const void *) {}

char *tw_strlwr(char *text)
{
    if (!text) return text;
    for (char *p = text; *p; p++) *p = char(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

char *tw_strlwrs(char *text, size_t length)
{
    if (!text) return text;
    for (size_t i = 0; i < length; i++) text[i] = char(std::tolower(static_cast<unsigned char>(text[i])));
    return text;
}

bool TW_FD_ISSET(int descriptor, const fd_set *set)
{
    if (descriptor < 0 || descriptor >= FD_SETSIZE || !set) return false;
    return FD_ISSET(descriptor, set);
}
