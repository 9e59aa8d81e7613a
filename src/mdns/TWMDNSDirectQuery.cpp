#include "mdns/TWMDNSDirectQuery.h"

#include <cstring>

#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "TWMDNSENUM";
const size_t kHeaderLength = 12;
const size_t kNameMax = 255;

uint16_t read16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Reads the name at *offset, labels joined by ".", into out (NUL-terminated,
// at most kNameMax bytes). One compression pointer is followed, and only to
// an earlier position of the datagram. On success *offset is just past the
// name as it stands at *offset.
bool readName(const uint8_t *packet, size_t length, size_t *offset, char out[kNameMax + 1])
{
    size_t position = *offset, end = 0, written = 0;
    bool jumped = false;
    out[0] = 0;
    for (;;) {
        if (position >= length) return false;
        uint8_t byte = packet[position];
        if (byte == 0) {
            if (!jumped) end = position + 1;
            break;
        }
        if ((byte & 0xC0) == 0xC0) {
            if (position + 1 >= length) return false;
            if (jumped) {
                TW_LOGI(kTag, "Invalid double reference\n!");
                return false;
            }
            size_t target = size_t(byte & 0x3F) << 8 | packet[position + 1];
            if (target >= position) return false; // only backwards, so no loops
            end = position + 2;
            jumped = true;
            position = target;
            continue;
        }
        if (byte & 0xC0) return false; // extended label types are not used by mDNS
        size_t label = byte;
        if (position + 1 + label > length) return false;
        size_t needed = label + (written ? 1 : 0);
        if (written + needed > kNameMax) return false;
        if (written) out[written++] = '.';
        std::memcpy(out + written, packet + position + 1, label);
        written += label;
        out[written] = 0;
        position += 1 + label;
    }
    *offset = end;
    return true;
}

} // namespace

int TWMDNSCreateDirectServiceQuery(const char *name, uint8_t *buffer, size_t size)
{
    if (!name || !buffer) return -1;
    size_t nameLength = std::strlen(name);
    if (size < nameLength + 17) return -1;
    std::memset(buffer, 0, kHeaderLength);
    buffer[5] = 1; // QDCOUNT
    size_t position = kHeaderLength;
    const char *label = name;
    while (*label) {
        const char *dot = std::strchr(label, '.');
        size_t labelLength = dot ? size_t(dot - label) : std::strlen(label);
        if (labelLength > 63) return -1;
        if (labelLength) {
            buffer[position++] = uint8_t(labelLength);
            std::memcpy(buffer + position, label, labelLength);
            position += labelLength;
        }
        label += labelLength + (dot ? 1 : 0);
    }
    buffer[position++] = 0;
    buffer[position++] = 0;
    buffer[position++] = 12; // PTR
    buffer[position++] = 0;
    buffer[position++] = 1; // IN
    return int(position);
}

int TWMDNSParseDirectQueryResponseForNames(const uint8_t *packet, size_t length,
                                           TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax])
{
    if (!packet || !answers || length < kHeaderLength + 1) return 0;
    if (read16(packet) != 0) return 0;
    uint16_t questions = read16(packet + 4), answerCount = read16(packet + 6);
    size_t offset = kHeaderLength;
    char name[kNameMax + 1];
    for (uint16_t i = 0; i < questions; i++) {
        if (!readName(packet, length, &offset, name) || offset + 4 > length) return 0;
        offset += 4;
    }
    int stored = 0;
    for (uint16_t i = 0; i < answerCount && stored < kTWMDNSDirectAnswersMax; i++) {
        if (!readName(packet, length, &offset, name) || offset + 10 > length) break;
        size_t dataLength = read16(packet + offset + 8);
        offset += 10;
        if (offset + dataLength > length) break;
        const uint8_t *data = packet + offset;
        offset += dataLength;

        size_t nameLength = std::strlen(name);
        if (nameLength > 5 && std::strcmp(name + nameLength - 5, "local") == 0) name[nameLength - 5] = 0;
        if (dataLength == 0 || name[0] == 0) continue;
        size_t label = data[0];
        if (label == 0 || (label & 0xC0) || 1 + label > dataLength) continue;
        TWMDNSDirectAnswer &answer = answers[stored];
        std::memcpy(answer.ownerName, name, std::strlen(name) + 1);
        std::memcpy(answer.instanceName, data + 1, label);
        answer.instanceName[label] = 0;
        if (answer.instanceName[0] == 0) continue; // a label that starts with NUL names nothing
        stored++;
    }
    return stored;
}
