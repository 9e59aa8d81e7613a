// Building, printing and comparing IPv4 and IPv6 socket addresses.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdint>

#include "twfoundation/TWString.h"

// Fills family, address and port (network order); the caller zeroes the
// structure first. The ...FromString form answers 1 for a valid IPv4 text, 0 otherwise.
void TWNetworkingBuildIPv4Address(const char *address, int32_t port, struct sockaddr_in *out);
int TWNetworkingBuildIPv4AddressFromString(const TWString *address, int32_t port, struct sockaddr_in *out);
// New text (+1) of the address, NULL for a family other than IPv4 and IPv6.
TWString *TWNetworkingIPAddressToString(const struct sockaddr *address);
// The port in host order, 0 for another family.
uint16_t TWNetworkingSocketAddressPort(const struct sockaddr *address);
// Same family (IPv4 or IPv6) and address bytes; ports, flow and scope ignored.
bool TWNetworkingCompareIPAddresses(const struct sockaddr *a, const struct sockaddr *b);
// The same, and the ports are equal too.
bool TWNetworkingCompareSocketAddresses(const struct sockaddr *a, const struct sockaddr *b);
bool TWNetworkingSocketAddressIsAny(const struct sockaddr *address);
// New text (+1) "AA:BB:CC:DD:EE:FF".
TWString *TWNetworkingMACAddressToString(const uint8_t *bytes);
