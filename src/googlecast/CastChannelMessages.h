// What travels on a Cast v2 channel: the CastMessage envelope (generated from
// "cast_channel_auto.proto"), the frame that carries one envelope on the TLS
// stream, the namespaces and endpoint ids that address envelopes, and the
// fixed JSON texts of the platform protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "googlecast/cast_channel_auto.pb.h"

using CastMessage = extensions::core_api::cast_channel::CastMessage;
using CastMessage_PayloadType = extensions::core_api::cast_channel::CastMessage_PayloadType;
using CastMessage_ProtocolVersion = extensions::core_api::cast_channel::CastMessage_ProtocolVersion;

// Frame: a 4-byte big-endian length N (1..65536), then N bytes of envelope.
enum : uint32_t {
    kCastFrameHeaderLength = 4,
    kCastMaxMessageLength = 65536,
    kCastMaxFrameLength = kCastFrameHeaderLength + kCastMaxMessageLength,
};

// Namespaces.
extern const char *const kCastNamespaceConnection; // "urn:x-cast:com.google.cast.tp.connection"
extern const char *const kCastNamespaceHeartbeat;  // "urn:x-cast:com.google.cast.tp.heartbeat"
extern const char *const kCastNamespaceReceiver;   // "urn:x-cast:com.google.cast.receiver"
extern const char *const kCastNamespaceMedia;      // "urn:x-cast:com.google.cast.media"
extern const char *const kCastNamespaceWebRTC;     // "urn:x-cast:com.google.cast.webrtc"

// Endpoint ids.
extern const char *const kCastSenderId;    // "sender-0": this sender
extern const char *const kCastReceiverId;  // "receiver-0": the receiver platform
extern const char *const kCastHeartbeatId; // "Gd@f$vk2ez-1": both ends of our PINGs

// Fixed payloads, byte-exact.
extern const char *const kCastPayloadConnect; // {"type": "CONNECT"}
extern const char *const kCastPayloadPing;    // {"type": "PING"}
extern const char *const kCastPayloadPong;    // {"type": "PONG"}

// True for a length prefix that may start a frame (1..65536).
bool CastFrameLengthIsValid(uint32_t length);

// Serializes the envelope into one frame (prefix and body) appended to `out`.
// False, with `out` unchanged, when serializing fails or the envelope is
// empty or longer than 65536 bytes.
bool CastEncodeFrame(const CastMessage &message, std::string *out);

// True when `text` holds the quoted word (quotation marks included, e.g.
// "\"PING\"") anywhere: a plain substring search, no JSON parsing.
bool CastPayloadHoldsWord(std::string_view text, std::string_view quotedWord);

// The text of the envelope's payload as the built-in handlers read it:
// payload_utf8, or payload_binary when that is empty and `binaryFlag` is set.
std::string_view CastMessagePayloadText(const CastMessage &message, bool binaryFlag);

// A copy of a payload text fit for a log line: the values of the "aesKey"
// and "aesIvMask" members and of URL query parameters whose name holds
// "token" are replaced by "<redacted>".
std::string CastRedactPayloadForLog(std::string_view text);
