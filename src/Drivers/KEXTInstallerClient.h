// The installer's network client: property-list requests to the helper that
// listens on TCP port 3209 of this machine. A request is a 4-byte
// little-endian length and a binary property list; the helper answers in the
// same form, echoing the request.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "twfoundation/TWObject.h"

#define kKEXTInstallerClientPort 3209
// The largest message, its length field included.
#define kKEXTInstallerClientBufferSize (10u * 1024u * 1024u)

// The IPv4 address made from the kernel's host id. The C library derives the
// host id from the machine's own address with its 16-bit halves swapped
// (when /etc/hostid does not set one), so swapping them back gives that
// address again.
struct in_addr client_host_id_address(long hostId);

// A TCP connection to port 3209 of the host id's address: the socket, or -1.
int client_connect(void);
// The same to any address and port (host byte order): the socket, or -1.
int client_connect_to(struct in_addr address, uint16_t port);

// Sends the request and reads the reply (3 s receive time-out) into *reply
// (new, owned by the caller, NULL on failure). True when the reply equals the
// request; false on any write, read or parse failure, for a request that
// cannot be written as a binary property list or does not fit the buffer,
// and for a reply that announces more than the buffer holds.
bool client_send_request(int socket, TWObject *request, TWObject **reply);
