// The machine's network identity from the interface address list and the
// routing table: the link-layer address that serves as the device identity
// and the IPv4 address announced to receivers.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netpacket/packet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

namespace {

// The interface of the IPv4 default route with the lowest metric, or "".
std::string defaultRouteInterface()
{
    FILE *routes = std::fopen("/proc/net/route", "re");
    if (!routes) return {};
    std::string best;
    unsigned long bestMetric = ~0ul;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof(line), routes)) {
        if (header) {
            header = false;
            continue;
        }
        char name[IF_NAMESIZE + 1] = {};
        unsigned long destination = 0, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 0;
        if (std::sscanf(line, "%16s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refs, &use,
                        &metric, &mask) != 8)
            continue;
        if (destination != 0 || mask != 0 || !(flags & RTF_UP)) continue;
        if (metric < bestMetric) {
            bestMetric = metric;
            best = name;
        }
    }
    std::fclose(routes);
    return best;
}

bool usable(const ifaddrs *entry)
{
    unsigned flags = entry->ifa_flags;
    return entry->ifa_addr && entry->ifa_name && (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

bool sixByteAddress(const ifaddrs *entry, uint8_t out[6])
{
    if (entry->ifa_addr->sa_family != AF_PACKET) return false;
    const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
    if (link->sll_halen != 6) return false;
    static const uint8_t zero[6] = {};
    if (std::memcmp(link->sll_addr, zero, 6) == 0) return false;
    std::memcpy(out, link->sll_addr, 6);
    return true;
}

bool linkLocal(in_addr address) { return (ntohl(address.s_addr) & 0xffff0000u) == 0xa9fe0000u; }

} // namespace

TWString *GetMacAddress(int32_t style)
{
    const char *format;
    switch (style) {
    case 0: format = "%02x-%02x-%02x-%02x-%02x-%02x"; break;
    case 1: format = "%02x:%02x:%02x:%02x:%02x:%02x"; break;
    case 2: format = "0x%02x%02x%02x%02x%02x%02x"; break;
    default: return nullptr;
    }
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        TW_LOGE("COMPAT", "DeviceID Fetch Error: %s", "getifaddrs failure");
        return nullptr;
    }
    std::string routed = defaultRouteInterface();
    uint8_t mac[6];
    bool found = false;
    // The default route's interface first, else the first usable one in order.
    for (int pass = 0; pass < 2 && !found; pass++) {
        for (ifaddrs *entry = list; entry && !found; entry = entry->ifa_next) {
            if (!usable(entry)) continue;
            if (pass == 0 && routed != entry->ifa_name) continue;
            found = sixByteAddress(entry, mac);
        }
    }
    freeifaddrs(list);
    if (!found) {
        // Only loopback (a container, a private network): every caller has
        // an identity of its own to fall back on, so this is said once.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            TW_LOGE("COMPAT", "DeviceID Fetch Error: %s", "no interface with a link-layer address");
        return nullptr;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return TWStringWithFormat(format, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
#pragma GCC diagnostic pop
}

TWString *GetIPAddress(void)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return nullptr;
    std::string routed = defaultRouteInterface();
    // Ranked: a routable address on the default route's interface, a routable
    // address anywhere, then a link-local one; interface order within a rank.
    const ifaddrs *best = nullptr;
    int bestRank = 3;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!usable(entry) || entry->ifa_addr->sa_family != AF_INET) continue;
        in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        int rank = linkLocal(address) ? 2 : routed == entry->ifa_name ? 0 : 1;
        if (rank < bestRank) {
            bestRank = rank;
            best = entry;
        }
    }
    TWString *result = nullptr;
    if (best) {
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(best->ifa_addr)->sin_addr, text, sizeof(text)))
            result = TWStringWithCString(text, 0);
    }
    freeifaddrs(list);
    return result;
}
