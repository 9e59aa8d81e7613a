// Socket-address helpers.
#include "networking-tools/TWNetworking.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

void TWNetworkingBuildIPv4Address(const char *address, int32_t port, struct sockaddr_in *out)
{
    if (!out) return;
    out->sin_family = AF_INET;
    if (address) inet_pton(AF_INET, address, &out->sin_addr);
    out->sin_port = htons(uint16_t(port));
}

int TWNetworkingBuildIPv4AddressFromString(const TWString *address, int32_t port, struct sockaddr_in *out)
{
    if (!out || !address) return 0;
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, TWStringCString(address), &out->sin_addr) == 1 ? 1 : 0;
}

TWString *TWNetworkingIPAddressToString(const struct sockaddr *address)
{
    if (!address) return nullptr;
    char text[INET6_ADDRSTRLEN] = {0};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof(text));
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof(text));
    } else {
        return nullptr;
    }
    return TWStringWithCString(text, 0);
}

uint16_t TWNetworkingSocketAddressPort(const struct sockaddr *address)
{
    if (!address) return 0;
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    return 0;
}

bool TWNetworkingCompareIPAddresses(const struct sockaddr *a, const struct sockaddr *b)
{
    if (!a || !b || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

bool TWNetworkingCompareSocketAddresses(const struct sockaddr *a, const struct sockaddr *b)
{
    return TWNetworkingCompareIPAddresses(a, b) && TWNetworkingSocketAddressPort(a) == TWNetworkingSocketAddressPort(b);
}

bool TWNetworkingSocketAddressIsAny(const struct sockaddr *address)
{
    if (!address) return false;
    if (address->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
    return false;
}

TWString *TWNetworkingMACAddressToString(const uint8_t *b)
{
    if (!b) return nullptr;
    return TWStringWithFormat("%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX", b[0], b[1], b[2], b[3], b[4], b[5]);
}
