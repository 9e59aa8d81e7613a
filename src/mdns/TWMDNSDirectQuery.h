// Unicast DNS questions sent straight to UDP port 5353 of one receiver, and
// the parser of their answers. The answers come from the network: every read
// is checked against the datagram, names are capped at 255 bytes and
// compression pointers may only point backwards inside the datagram.
#pragma once

#include <cstddef>
#include <cstdint>

// One answer of a direct question: the owner name with a trailing "local"
// removed ("_airplay._tcp.") and the first label of the answer's data (the
// instance name).
typedef struct TWMDNSDirectAnswer {
    char ownerName[256];
    char instanceName[64];
} TWMDNSDirectAnswer;

enum { kTWMDNSDirectAnswersMax = 3 };

// Writes a PTR question for `name` (e.g. "_airplay._tcp.local") into the
// buffer. Answers the length written, or -1 when the buffer is smaller than
// the name's length + 17 bytes or a label is longer than 63 bytes.
int TWMDNSCreateDirectServiceQuery(const char *name, uint8_t *buffer, size_t size);

// Parses a reply and fills at most three answers that carry both names.
// Answers how many were filled; 0 for a reply that is ignored.
int TWMDNSParseDirectQueryResponseForNames(const uint8_t *packet, size_t length,
                                           TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax]);
