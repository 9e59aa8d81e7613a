// Remote-control command packets: an opcode-5 TSP packet (version 0, stream
// 0) whose payload is the JSON text of {"cmd": name, "data": value}; byte data
// travels as base64 text. Both the host and the client read and write them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnwick-streaming-protocol/TSPPacket.h"
#include "twfoundation/TWObject.h"

enum : uint32_t {
    // Largest command payload read from a remote that has not been admitted,
    // and from an admitted one (the TSP packet cap).
    kEPRemoteMaxUnauthorizedCommand = 16 * 1024,
    kEPRemoteMaxCommand = 1024 * 1024,
    // Deepest nesting of arrays and dictionaries a command may have.
    kEPRemoteMaxCommandDepth = 32,
};

// A new command packet, or NULL. `value` may be NULL (no "data").
TSPPacket *EPRemoteManagerBuildCommandPacket(const char *name, TWObject *value);

// Decodes a received command payload: only JSON text whose first byte is "{",
// at most `maxLength` bytes and kEPRemoteMaxCommandDepth levels deep, that
// decodes to a dictionary with a string "cmd". True with *command (new) and
// *data (new, NULL when absent).
bool EPRemoteDecodeCommand(const uint8_t *bytes, size_t length, size_t maxLength, TWString **command,
                           TWObject **data);
