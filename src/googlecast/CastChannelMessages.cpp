#include "googlecast/CastChannelMessages.h"

#include <cctype>
#include <cstring>

const char *const kCastNamespaceConnection = "urn:x-cast:com.google.cast.tp.connection";
const char *const kCastNamespaceHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
const char *const kCastNamespaceReceiver = "urn:x-cast:com.google.cast.receiver";
const char *const kCastNamespaceMedia = "urn:x-cast:com.google.cast.media";
const char *const kCastNamespaceWebRTC = "urn:x-cast:com.google.cast.webrtc";

const char *const kCastSenderId = "sender-0";
const char *const kCastReceiverId = "receiver-0";
const char *const kCastHeartbeatId = "Gd@f$vk2ez-1";

const char *const kCastPayloadConnect = "{\"type\": \"CONNECT\"}";
const char *const kCastPayloadPing = "{\"type\": \"PING\"}";
const char *const kCastPayloadPong = "{\"type\": \"PONG\"}";

bool CastFrameLengthIsValid(uint32_t length)
{
    return length >= 1 && length <= kCastMaxMessageLength;
}

bool CastEncodeFrame(const CastMessage &message, std::string *out)
{
    std::string body;
    if (!message.SerializeToString(&body)) return false;
    if (body.empty() || body.size() > kCastMaxMessageLength) return false;
    uint32_t n = uint32_t(body.size());
    const char prefix[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out->reserve(out->size() + kCastFrameHeaderLength + n);
    out->append(prefix, sizeof(prefix));
    out->append(body);
    return true;
}

bool CastPayloadHoldsWord(std::string_view text, std::string_view quotedWord)
{
    return !quotedWord.empty() && text.size() >= quotedWord.size() &&
           text.find(quotedWord) != std::string_view::npos;
}

std::string_view CastMessagePayloadText(const CastMessage &message, bool binaryFlag)
{
    if (message.payload_utf8().empty() && binaryFlag) return message.payload_binary();
    return message.payload_utf8();
}

namespace {

const char kRedacted[] = "<redacted>";

// Replaces the string value of every member named `key`.
void redactMember(std::string &text, std::string_view key)
{
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted.push_back('"');
    quoted.append(key);
    quoted.push_back('"');
    size_t from = 0;
    for (;;) {
        size_t at = text.find(quoted, from);
        if (at == std::string::npos) return;
        size_t i = at + quoted.size();
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            i++;
        if (i >= text.size() || text[i] != ':') {
            from = at + 1;
            continue;
        }
        i++;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            i++;
        if (i >= text.size() || text[i] != '"') {
            from = at + 1;
            continue;
        }
        size_t start = i + 1, end = start;
        while (end < text.size() && text[end] != '"')
            end += text[end] == '\\' ? 2 : 1;
        if (end > text.size()) end = text.size();
        text.replace(start, end - start, kRedacted);
        from = start + sizeof(kRedacted) - 1;
    }
}

bool nameHoldsToken(std::string_view name)
{
    static const char kWord[] = "token";
    if (name.size() < 5) return false;
    for (size_t i = 0; i + 5 <= name.size(); i++) {
        size_t k = 0;
        while (k < 5 && std::tolower(static_cast<unsigned char>(name[i + k])) == kWord[k])
            k++;
        if (k == 5) return true;
    }
    return false;
}

// Replaces the values of query parameters whose name holds "token".
void redactURLTokens(std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '?' && text[i] != '&') continue;
        size_t nameStart = i + 1, j = nameStart;
        while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' ||
                                   text[j] == '-' || text[j] == '.'))
            j++;
        if (j >= text.size() || text[j] != '=' || j == nameStart) continue;
        if (!nameHoldsToken(std::string_view(text).substr(nameStart, j - nameStart))) continue;
        size_t start = j + 1, end = start;
        while (end < text.size() && !std::strchr("&#\"' \t\r\n\\<>", text[end]))
            end++;
        text.replace(start, end - start, kRedacted);
        i = start + sizeof(kRedacted) - 2;
    }
}

// Replaces the media server's access token, the first path part of its URLs
// (32 hexadecimal digits: "http://host:port/<token>/media_1.m3u8").
void redactURLPathTokens(std::string &text)
{
    static const size_t kTokenLength = 32;
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        size_t slash = at + 3;
        while (slash < text.size() && !std::strchr("/?#\"' \t\r\n\\<>", text[slash]))
            slash++;
        if (slash >= text.size() || text[slash] != '/') continue;
        size_t start = slash + 1, end = start;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
            end++;
        if (end - start != kTokenLength) continue;
        if (end < text.size() && !std::strchr("/?#\"' \t\r\n\\<>", text[end])) continue;
        text.replace(start, end - start, kRedacted);
    }
}

} // namespace

std::string CastRedactPayloadForLog(std::string_view text)
{
    std::string copy(text);
    redactMember(copy, "aesKey");
    redactMember(copy, "aesIvMask");
    redactURLTokens(copy);
    redactURLPathTokens(copy);
    return copy;
}
