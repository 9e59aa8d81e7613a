#include "twfoundation/text-utilities/TWTextUtilities.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

static const char *kTag = "TEXTUTILS";

struct TWHasher {
    uint32_t type;
    bool finalized;
    EVP_MD_CTX *context;
};

static const EVP_MD *digestFor(uint32_t type)
{
    switch (type) {
    case kTWHasherTypeMD5: return EVP_md5();
    case kTWHasherTypeSHA1: return EVP_sha1();
    case kTWHasherTypeSHA256: return EVP_sha256();
    case kTWHasherTypeSHA384: return EVP_sha384();
    case kTWHasherTypeSHA512: return EVP_sha512();
    default: return nullptr;
    }
}

TWHasher *TWHasherCreate(uint32_t type)
{
    const EVP_MD *md = digestFor(type);
    if (!md) {
        TW_LOGW(kTag, "Unknown digest type %u", type);
        return nullptr;
    }
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        TW_LOGE(kTag, "Could not start digest type %u", type);
        return nullptr;
    }
    return new TWHasher{type, false, context};
}

void TWHasherUpdateBytes(TWHasher *hasher, const void *bytes, size_t length)
{
    if (!hasher || hasher->finalized || !bytes || length == 0) return;
    EVP_DigestUpdate(hasher->context, bytes, length);
}

void TWHasherUpdateCString(TWHasher *hasher, const char *text, size_t length) { TWHasherUpdateBytes(hasher, text, length); }

void TWHasherUpdateData(TWHasher *hasher, const TWData *data)
{
    if (data) TWHasherUpdateBytes(hasher, TWDataGetBytes(data), TWDataGetLength(data));
}

void TWHasherUpdateString(TWHasher *hasher, const TWString *string)
{
    if (string) TWHasherUpdateBytes(hasher, TWStringCString(string), TWStringGetLength(string));
}

TWData *TWHasherFinalize(TWHasher *hasher)
{
    if (!hasher || hasher->finalized) return nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    hasher->finalized = true;
    if (EVP_DigestFinal_ex(hasher->context, digest, &length) != 1) {
        TW_LOGE(kTag, "Digest type %u failed", hasher->type);
        return nullptr;
    }
    return TWDataWithBytes(digest, length);
}

void TWHasherDestroy(TWHasher *hasher)
{
    if (!hasher) return;
    EVP_MD_CTX_free(hasher->context);  // an unfinished digest is discarded
    delete hasher;
}

char *md5(const char *text, char *output, size_t length)
{
    if (!output) return nullptr;
    if (!text) text = "";
    if (length == 0) length = std::strlen(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text, length, digest, &n, EVP_md5(), nullptr) != 1 || n != 16) {
        output[0] = 0;
        return output;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; i++) {
        output[2 * i] = hex[digest[i] >> 4];
        output[2 * i + 1] = hex[digest[i] & 15];
    }
    output[32] = 0;
    return output;
}

static const char kBase30[] = "0123456789ABCDEFGHIJKLMNOPQRST";

// Four dotted decimal parts of 0 to 255, nothing else.
static bool parseIPv4(const char *text, uint32_t *out)
{
    uint32_t value = 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (*p < '0' || *p > '9') return false;
        uint32_t octet = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            octet = octet * 10 + uint32_t(*p++ - '0');
            if (++digits > 3 || octet > 255) return false;
        }
        value = value << 8 | octet;
        if (part < 3 && *p++ != '.') return false;
    }
    if (*p) return false;
    *out = value;
    return true;
}

char *MVEPBase30EncodeIP(const char *address)
{
    uint32_t value;
    if (!address || !*address || !parseIPv4(address, &value)) return nullptr;
    char digits[16];
    int n = 0;
    do {
        digits[n++] = kBase30[value % 30];
        value /= 30;
    } while (value);
    char *out = static_cast<char *>(std::malloc(size_t(n) + 1));
    if (!out) return nullptr;
    for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    out[n] = 0;
    return out;
}

// Reads a base-30 code; false when it is empty, holds another character or
// (when `strict`) does not fit 32 bits.
static bool readBase30(const char *code, bool strict, uint32_t *out)
{
    if (!code || !*code) return false;
    uint64_t value = 0;
    bool overflow = false;
    size_t length = 0;
    for (const char *p = code; *p; p++, length++) {
        char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'T')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 't')
            digit = c - 'a' + 10;
        else
            return false;
        value = value * 30 + uint64_t(digit);
        if (value > UINT32_MAX) {
            overflow = true;
            value &= UINT32_MAX;
        }
        if (length > 64) return false;  // no address is that long
    }
    if (strict && overflow) return false;
    *out = uint32_t(value);
    return true;
}

static char *dotted(uint32_t value)
{
    char *out = static_cast<char *>(std::malloc(16));
    if (!out) return nullptr;
    std::snprintf(out, 16, "%u.%u.%u.%u", value >> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255);
    return out;
}

char *MVEPBase30DecodeIP(const char *code)
{
    uint32_t value;
    if (!readBase30(code, true, &value)) return nullptr;
    char *out = dotted(value);
    if (out) TW_LOGD(kTag, "Decoded Address: \"%s\"\n", out);
    return out;
}

char *MVEPBase30DecodeIPv4(const char *code)
{
    uint32_t value;
    if (!readBase30(code, true, &value)) return nullptr;
    return dotted(value);
}

bool UUIDGenerateString(char *output)
{
    if (!output) return false;
    unsigned char b[16];
    if (RAND_bytes(b, sizeof(b)) != 1) {
        output[0] = 0;
        TW_LOGE(kTag, "No random bytes for a UUID");
        return false;
    }
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::snprintf(output, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return true;
}

struct TWRegex {
    TWString *pattern;
    uint32_t options;
};

TWRegex *TWRegexCreate(const TWString *pattern, uint32_t options)
{
    return new TWRegex{pattern ? TWStringCopy(pattern) : TWStringCreate(0), options};
}

TWArray *TWRegexMatch(TWRegex *, const TWString *) { return nullptr; }
bool TWRegexIsDummy(const TWRegex *) { return true; }
TWString *TWRegexGetPattern(const TWRegex *regex) { return regex ? regex->pattern : nullptr; }

void TWRegexDestroy(TWRegex *regex)
{
    if (!regex) return;
    TWObjectRelease(regex->pattern);
    delete regex;
}
