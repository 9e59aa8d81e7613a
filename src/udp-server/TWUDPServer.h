// TWUDPServer: one UDP socket with a receive thread of its own ("UDP RX") and
// a receive callback. It binds IPv4-only, IPv6-only or dual-stack, can hunt
// upwards for a free port, join an IPv4 multicast group, connect to a fixed
// destination and run non-blocking with tracking of blocked sends.
//
// Reference-counted: the creator holds one reference, the running receive
// thread another. TWUDPServerShutdown ends the creator's part; once it has
// returned no receive callback runs any more (called from inside the receive
// callback it only marks the server, and that callback is the last).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWList.h"

typedef struct TWUDPServer TWUDPServer;

// Option flags.
enum : uint32_t {
    kTWUDPServerOptionReuse = 0x1,              // SO_REUSEADDR and SO_REUSEPORT
    kTWUDPServerOptionMulticastLoopback = 0x2,  // IP_MULTICAST_LOOP
    kTWUDPServerOptionNonBlocking = 0x4,        // non-blocking socket, blocked-send tracking
};

// Bind modes.
enum : uint32_t { kTWUDPServerBindDualStack = 0, kTWUDPServerBindIPv4Only = 1, kTWUDPServerBindIPv6Only = 2 };

// States.
enum : uint32_t {
    kTWUDPServerStateCreated = 0,
    kTWUDPServerStateLaunching = 1,
    kTWUDPServerStateRunning = 2,
    kTWUDPServerStateFailed = 3,
    kTWUDPServerStateShutDown = 4,
};

// Called on the receive thread once it bound the socket: (server, port, server).
typedef void (*TWUDPServerLaunchedCallback)(TWUDPServer *server, uint16_t port, TWUDPServer *same);
typedef void (*TWUDPServerReceiveCallback)(TWUDPServer *server, unsigned char *bytes, long length,
                                           struct sockaddr *from, uint32_t fromLength, void *context);
// Returns a list of TWNetworkInterface records that the server takes over.
typedef TWList *(*TWUDPServerInterfacesCallback)(TWUDPServer *server, void *context);

TWUDPServer *TWUDPServerCreate(uint16_t port, uint16_t huntStart, uint32_t flags, TWUDPServerLaunchedCallback launched,
                               TWUDPServerReceiveCallback receive, void *context);
// Starts the receive thread; with bindNow the socket is bound on the caller's
// thread first. Answers the bound port (bindNow; 0 on failure) or the
// requested one.
uint16_t TWUDPServerLaunch(TWUDPServer *server, bool bindNow);
// Takes and clears the caller's pointer and drops the caller's reference.
void TWUDPServerShutdown(TWUDPServer **server);

long TWUDPServerSendTo(TWUDPServer *server, const unsigned char *bytes, size_t length, const struct sockaddr *to,
                       socklen_t toLength);
// Sends `count` datagrams (one iovec each) to the same destination in order,
// by sendmmsg. Answers how many went out, from the first on; when that is
// fewer than `count` the send of the next one failed (errno says why, and a
// blocked send is tracked as by TWUDPServerSendTo). -1 when the first failed.
long TWUDPServerSendManyTo(TWUDPServer *server, const struct iovec *datagrams, size_t count,
                           const struct sockaddr *to, socklen_t toLength);
bool TWUDPServerWaitForUnblock(TWUDPServer *server, struct timeval *timeout);
// 0 the last send went out, 1 writable after waiting, 2 blocked.
uint32_t TWUDPServerWasLastSendBlocked(TWUDPServer *server);
bool TWUDPServerIsReady(TWUDPServer *server);

void TWUDPServerSetBindIPV4Only(TWUDPServer *server, uint32_t address);
void TWUDPServerSetBindIPV6(TWUDPServer *server, bool v6only, const uint8_t address[16]);
void TWUDPServerSetOutputBufferSize(TWUDPServer *server, uint64_t a, uint64_t b);
void TWUDPServerSetReceiveBufferSize(TWUDPServer *server, uint64_t a, uint64_t b);
void TWUDPServerSetGetInterfacesCallback(TWUDPServer *server, TWUDPServerInterfacesCallback callback);
void TWUPDServerSetIPv4MulticastAddress(TWUDPServer *server, const char *group);
void TWUDPServerSetConnectionOrientedDestination(TWUDPServer *server, const void *address, size_t length);

TWUDPServer *TWUDPServerRetain(TWUDPServer *server);
void TWUDPServerRelease(TWUDPServer *server);
int TWUDPServerGetFileDescriptor(TWUDPServer *server);
uint32_t TWUDPServerGetState(TWUDPServer *server);
void TWUDPServerSetOpaqueContext(TWUDPServer *server, void *context);
void *TWUDPServerGetOpaqueContext(TWUDPServer *server);
