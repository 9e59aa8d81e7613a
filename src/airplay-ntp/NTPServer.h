// The timing server: a UDP port answered on a thread of its own ("NTP").
// 48-byte requests get the NTP server form, 32-byte requests the AirPlay
// timing form, whatever packet size the server was created with.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct NTPServer NTPServer;

// A new running server, or NULL (with an Error line) when the port cannot be
// bound, so the owner knows it has no timing server.
NTPServer *NTPServerCreateWithPortAndPacketSize(int port, int packetSize);
NTPServer *NTPServerCreateWithPort(int port);
// The same; the thread first sends one 48-byte packet of zero bytes to the
// remote host and port.
NTPServer *NTPServerCreateRemoteWithPortAndPacketSize(int localPort, int packetSize, const char *remoteHost,
                                                      int remotePort);
// Stops the thread and waits for it; no datagram is answered afterwards.
void NTPServerStop(NTPServer *server);
// Stops the server and frees it; NULL does nothing.
void NTPServerDestroy(NTPServer *server);

// Timing requests answered so far from the host (dotted IPv4 text), by every
// server of the process. A receiver ignores sync packets until its first
// timing request has been answered; a sender waits for a rise in this count.
uint64_t NTPServerGetAnsweredCountForHost(const char *host);

// The replies, given the request, the time it arrived and the time the reply
// leaves (microseconds since 1970). `reply` holds 48 or 32 bytes.
void NTPServerBuildReply48(const uint8_t request[48], uint64_t receiveMicros, uint64_t transmitMicros,
                           uint8_t reply[48]);
void NTPServerBuildReply32(const uint8_t request[32], uint64_t receiveMicros, uint64_t transmitMicros,
                           uint8_t reply[32]);
