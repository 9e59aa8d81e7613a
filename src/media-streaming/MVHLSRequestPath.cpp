#include "media-streaming/MVHLSRequestPath.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxTokens = 8;
constexpr size_t kMaxPathLength = 256;

// Cuts at every run of '_' and '.'; false when there are too many tokens.
bool split(std::string_view path, std::string_view *tokens, size_t *count)
{
    *count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); i++) {
        bool separator = i == path.size() || path[i] == '_' || path[i] == '.';
        if (!separator) continue;
        if (i > start) {
            if (*count == kMaxTokens) return false;
            tokens[(*count)++] = path.substr(start, i - start);
        }
        start = i + 1;
    }
    return true;
}

// Plain decimal digits, at most `limit`.
bool number(std::string_view text, uint64_t limit, uint64_t *out)
{
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value > limit) return false;
    *out = value;
    return true;
}

bool tag(std::string_view text, uint32_t *out)
{
    uint64_t value;
    if (!number(text, UINT32_MAX, &value)) return false;
    *out = uint32_t(value);
    return true;
}

bool index(std::string_view text, int *out)
{
    uint64_t value;
    if (!number(text, INT_MAX, &value)) return false;
    *out = int(value);
    return true;
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

MVHLSRequestPrefix playlistPrefix(std::string_view t)
{
    if (t == "/media") return kMVHLSPrefixMedia;
    if (t == "/mainmedia") return kMVHLSPrefixMainMedia;
    if (t == "/ac3media") return kMVHLSPrefixAC3Media;
    if (t == "/aacmedia") return kMVHLSPrefixAACMedia;
    if (t == "/subtitle") return kMVHLSPrefixSubtitle;
    return kMVHLSPrefixNone;
}

// An optional "s" or "c" at tokens[*at]; moves past it.
void variant(const std::string_view *tokens, size_t count, size_t *at, MVHLSRequestPath *out)
{
    if (*at + 1 >= count) return; // the last token is the extension
    if (tokens[*at] == "s") {
        out->scaled = true;
        (*at)++;
    } else if (tokens[*at] == "c") {
        out->originalSize = true;
        (*at)++;
    }
}

MVHLSRequestKind parse(std::string_view path, MVHLSRequestPath *out)
{
    std::string_view t[kMaxTokens];
    size_t n;
    if (path.size() < 4 || !split(path, t, &n)) return kMVHLSRequestNotFound;

    if (t[0] == "/photo") {
        if (n != 3 || !tag(t[1], &out->tag)) return kMVHLSRequestNotFound;
        return kMVHLSRequestPhoto;
    }
    if (endsWith(path, ".vtt")) {
        if (n != 7 || t[0] != "/media" || !tag(t[1], &out->tag) || t[2] != "segment" ||
            !index(t[3], &out->segment) || t[4] != "lang" || !index(t[5], &out->subtitleIndex) ||
            t[6] != "vtt")
            return kMVHLSRequestNotFound;
        out->prefix = kMVHLSPrefixMedia;
        return kMVHLSRequestWebVTT;
    }
    if (endsWith(path, ".m3u8")) {
        out->prefix = playlistPrefix(t[0]);
        if (out->prefix == kMVHLSPrefixNone || n < 3 || !tag(t[1], &out->tag)) return kMVHLSRequestNotFound;
        size_t at = 2;
        if (at + 1 < n && t[at] == "subtitle") {
            if (at + 2 >= n || !index(t[at + 1], &out->subtitleIndex)) return kMVHLSRequestNotFound;
            at += 2;
        }
        variant(t, n, &at, out);
        if (at + 1 != n || t[at] != "m3u8") return kMVHLSRequestNotFound;
        return kMVHLSRequestPlaylist;
    }
    if (t[0] == "/media")
        out->prefix = kMVHLSPrefixMedia;
    else if (t[0] == "/ac3media")
        out->prefix = kMVHLSPrefixAC3Media;
    else
        return kMVHLSRequestNotFound;
    if (n < 5 || !tag(t[1], &out->tag) || t[2] != "segment" || !index(t[3], &out->segment))
        return kMVHLSRequestNotFound;
    size_t at = 4;
    variant(t, n, &at, out);
    if (at + 1 != n || t[at] != "ts") return kMVHLSRequestNotFound;
    return kMVHLSRequestSegment;
}

} // namespace

MVHLSRequestKind MVHLSParseRequestPath(const char *uri, const char *token, MVHLSRequestPath *out)
{
    MVHLSRequestPath clean{kMVHLSRequestNotFound, kMVHLSPrefixNone, 0, -1, -1, false, false};
    if (!out) return kMVHLSRequestNotFound;
    *out = clean;
    if (!uri || !token || std::strlen(token) != kMVHLSAccessTokenLength) return kMVHLSRequestNotFound;
    std::string_view path(uri, strnlen(uri, kMaxPathLength + 1));
    if (path.size() > kMaxPathLength) return kMVHLSRequestNotFound;
    size_t end = path.find_first_of("?#");
    if (end != std::string_view::npos) path = path.substr(0, end);
    // "/<token>/..." with the rest keeping its leading "/".
    if (path.size() < kMVHLSAccessTokenLength + 2 || path[0] != '/' ||
        path[kMVHLSAccessTokenLength + 1] != '/' ||
        CRYPTO_memcmp(path.data() + 1, token, kMVHLSAccessTokenLength) != 0)
        return kMVHLSRequestNotFound;
    MVHLSRequestKind kind = parse(path.substr(kMVHLSAccessTokenLength + 1), out);
    if (kind == kMVHLSRequestNotFound) *out = clean;
    out->kind = kind;
    return kind;
}

void MVHLSRedactURLForLog(const char *url, char *out, size_t capacity)
{
    if (!out || capacity == 0) return;
    std::string_view text = url ? url : "(null)";
    std::string redacted(text);
    size_t scheme = text.find("://");
    size_t start = scheme == std::string_view::npos ? std::string_view::npos : text.find('/', scheme + 3);
    if (start != std::string_view::npos) {
        size_t end = text.find_first_of("/?#", start + 1);
        if (end == std::string_view::npos) end = text.size();
        if (end - start - 1 == kMVHLSAccessTokenLength)
            redacted = std::string(text.substr(0, start + 1)) + "<redacted>" + std::string(text.substr(end));
    }
    size_t n = std::min(redacted.size(), capacity - 1);
    std::memcpy(out, redacted.data(), n);
    out[n] = 0;
}
