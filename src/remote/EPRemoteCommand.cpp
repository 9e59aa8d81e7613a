#include "remote/EPRemoteCommand.h"

#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

// The nesting depth of JSON text, strings skipped; -1 past the limit.
int jsonDepth(const uint8_t *p, size_t n, int limit)
{
    int depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (inString) {
            if (c == '\\')
                i++;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return -1;
            if (depth > deepest) deepest = depth;
        } else if (c == '}' || c == ']') {
            depth--;
        }
    }
    return deepest;
}

} // namespace

TSPPacket *EPRemoteManagerBuildCommandPacket(const char *name, TWObject *value)
{
    if (!name) return nullptr;
    TWDictionary *message = TWDictionaryWithCapacity(2);
    TWString *cmd = TWStringWithCString(name, 0);
    TWDictionarySetObjectForKey(message, cmd, TWSTR("cmd"));
    if (value) TWDictionarySetObjectForKey(message, value, TWSTR("data"));
    TWObject *json = TWPlistEncode(message, kTWPlistFormatJSON);
    TWObjectRelease(cmd);
    TWObjectRelease(message);
    if (!json) {
        TW_LOGE("REMOTE", "Could not write the command %s as JSON", name);
        return nullptr;
    }
    TSPPacket *packet = nullptr;
    if (TSPPacketCreate(&packet) == 0) {
        packet->version = 0;
        TSPPacketSetOpcode(packet, kTSPOpcodeCommand);
        TSPPacketSetStreamID(packet, 0);
        if (TSPPacketSetPayload(packet, TWStringCString(json), TWStringGetLength(json)) != 0)
            TSPPacketDestroy(&packet);
    }
    TWObjectRelease(json);
    return packet;
}

bool EPRemoteDecodeCommand(const uint8_t *bytes, size_t length, size_t maxLength, TWString **command,
                           TWObject **data)
{
    if (command) *command = nullptr;
    if (data) *data = nullptr;
    if (!bytes || length < 2 || length > maxLength || bytes[0] != '{') return false;
    if (jsonDepth(bytes, length, kEPRemoteMaxCommandDepth) < 0) return false;
    TWData *text = TWDataWithBytes(bytes, uint32_t(length));
    TWObject *decoded = TWPlistDecode(text);
    TWObjectRelease(text);
    if (!decoded) return false;
    bool ok = false;
    if (TWObjectGetType(decoded) == kTWObjectTypeDictionary) {
        TWString *cmd = TWDictionaryStringObjectForKey(decoded, TWSTR("cmd"));
        if (cmd && TWObjectGetType(cmd) == kTWObjectTypeString) {
            ok = true;
            if (command) *command = TWStringCopy(cmd);
            TWObject *value = TWDictionaryObjectForKey(decoded, TWSTR("data"));
            if (data && value) *data = TWObjectRetain(value);
        }
    }
    TWObjectRelease(decoded);
    return ok;
}
