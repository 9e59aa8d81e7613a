// Interface records and the interface enumerator (getifaddrs).
#include "networking-tools/TWNetworkInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>

#include "networking-tools/TWNetworking.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "NTWRKTOOLS";

struct TWNetworkInterface {
    TWString *name = nullptr;
    TWString *description = nullptr;
    TWString *ipv4 = nullptr;
    TWString *ipv6 = nullptr;
    TWString *mac = nullptr;
    TWString *displayName = nullptr;
    int32_t flags = 0;
};

static TWString *retained(TWString *s) { return s ? TWStringRetain(s) : nullptr; }

static void replace(TWString *&field, TWString *value)
{
    TWString *old = field;
    field = retained(value);
    if (old) TWStringRelease(old);
}

TWNetworkInterface *TWNetworkInterfaceCreateFoundation(TWString *name, TWString *ipv4, TWString *ipv6, TWString *mac,
                                                       int32_t flags)
{
    auto *r = new (std::nothrow) TWNetworkInterface;
    if (!r) return nullptr;
    r->name = retained(name);
    r->ipv4 = retained(ipv4);
    r->ipv6 = retained(ipv6);
    r->mac = retained(mac);
    r->flags = flags;
    return r;
}

TWNetworkInterface *TWNetworkInterfaceCreate(const char *name, const char *ipv4, const char *ipv6, const char *mac,
                                             int32_t flags)
{
    TWString *n = TWStringWithCString(name, 0);
    TWString *a4 = TWStringWithCString(ipv4, 0);
    TWString *a6 = TWStringWithCString(ipv6, 0);
    TWString *m = TWStringWithCString(mac, 0);
    TWNetworkInterface *r = TWNetworkInterfaceCreateFoundation(n, a4, a6, m, flags);
    for (TWString *s : {n, a4, a6, m})
        if (s) TWStringRelease(s);
    return r;
}

TWNetworkInterface *TWNetworkInterfaceCopy(const TWNetworkInterface *i)
{
    if (!i) return nullptr;
    TWNetworkInterface *r = TWNetworkInterfaceCreateFoundation(i->name, i->ipv4, i->ipv6, i->mac, i->flags);
    if (!r) return nullptr;
    r->displayName = retained(i->displayName);
    r->description = retained(i->description);
    return r;
}

void TWNetworkInterfaceDestroy(TWNetworkInterface *i)
{
    if (!i) return;
    for (TWString *s : {i->name, i->description, i->ipv4, i->ipv6, i->mac, i->displayName})
        if (s) TWStringRelease(s);
    delete i;
}

void TWNetworkInterfaceSetDisplayName(TWNetworkInterface *i, TWString *name)
{
    if (i) replace(i->displayName, name);
}

void TWNetworkInterfaceSetDescription(TWNetworkInterface *i, TWString *description)
{
    if (i) replace(i->description, description);
}

TWString *TWNetworkInterfaceGetName(const TWNetworkInterface *i) { return i ? i->name : nullptr; }
TWString *TWNetworkInterfaceGetDisplayName(const TWNetworkInterface *i) { return i ? i->displayName : nullptr; }
TWString *TWNetworkInterfaceGetDescription(const TWNetworkInterface *i) { return i ? i->description : nullptr; }
TWString *TWNetworkInterfaceGetIPv4Address(const TWNetworkInterface *i) { return i ? i->ipv4 : nullptr; }
TWString *TWNetworkInterfaceGetIPv6Address(const TWNetworkInterface *i) { return i ? i->ipv6 : nullptr; }
TWString *TWNetworkInterfaceGetMACAddress(const TWNetworkInterface *i) { return i ? i->mac : nullptr; }
bool TWNetworkInterfaceHasIPv4Address(const TWNetworkInterface *i) { return i && i->ipv4; }
bool TWNetworkInterfaceHasIPv6Address(const TWNetworkInterface *i) { return i && i->ipv6; }
bool TWNetworkInterfaceHasMACAddress(const TWNetworkInterface *i) { return i && i->mac; }
bool TWNetworkInterfaceIsLoopback(const TWNetworkInterface *i) { return i && (i->flags & kTWNetworkInterfaceFlagLoopback); }
bool TWNetworkInterfaceIsUp(const TWNetworkInterface *i) { return i && (i->flags & kTWNetworkInterfaceFlagUp); }
bool TWNetworkInterfaceIsMulticast(const TWNetworkInterface *i)
{
    return i && (i->flags & kTWNetworkInterfaceFlagMulticast);
}

bool TWNetworkInterfaceIsLinkLocal(const TWNetworkInterface *i)
{
    if (!i) return false;
    // The address decides, not its spelling: 169.254.0.0/16 and fe80::/10.
    if (i->ipv4) {
        in_addr a{};
        if (inet_pton(AF_INET, TWStringCString(i->ipv4), &a) != 1) return false;
        uint32_t host = ntohl(a.s_addr);
        return (host >> 16) == 0xA9FE;
    }
    if (i->ipv6) {
        // Drop a "%scope" suffix before parsing.
        char text[INET6_ADDRSTRLEN + 64];
        std::strncpy(text, TWStringCString(i->ipv6), sizeof(text) - 1);
        text[sizeof(text) - 1] = 0;
        if (char *pct = std::strchr(text, '%')) *pct = 0;
        in6_addr a{};
        if (inet_pton(AF_INET6, text, &a) != 1) return false;
        return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
    }
    return false;
}

void TWInterfaceEnumeratorDestroyNetworkInterface(void *interface, uint64_t)
{
    TWNetworkInterfaceDestroy(static_cast<TWNetworkInterface *>(interface));
}

TWList *TWInterfaceEnumeratorGetInterfaces(void)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        TW_LOGE(kTag, "Enumerator failed to get the interfaces: %i", errno);
        return nullptr;
    }
    // The first 32 entries of each kind, in address-list order.
    enum { kMax = 32 };
    ifaddrs *links[kMax], *v4[kMax], *v6[kMax];
    int nLinks = 0, n4 = 0, n6 = 0;
    for (ifaddrs *a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name) continue;
        switch (a->ifa_addr->sa_family) {
        case AF_PACKET: if (nLinks < kMax) links[nLinks++] = a; break;
        case AF_INET: if (n4 < kMax) v4[n4++] = a; break;
        case AF_INET6: if (n6 < kMax) v6[n6++] = a; break;
        default: break;
        }
    }
    TWList *result = nullptr;
    for (int l = 0; l < nLinks; l++) {
        ifaddrs *link = links[l];
        // The kernel's own interface list stands for the system configuration's.
        if (if_nametoindex(link->ifa_name) == 0) continue;
        int32_t flags = 0;
        if (link->ifa_flags & IFF_UP) flags |= kTWNetworkInterfaceFlagUp;
        if (link->ifa_flags & IFF_LOOPBACK) flags |= kTWNetworkInterfaceFlagLoopback;
        if (link->ifa_flags & IFF_MULTICAST) flags |= kTWNetworkInterfaceFlagMulticast;

        TWString *name = TWStringWithCString(link->ifa_name, 0);
        TWString *mac = nullptr;
        auto *ll = reinterpret_cast<const sockaddr_ll *>(link->ifa_addr);
        uint8_t bytes[6] = {0};
        std::memcpy(bytes, ll->sll_addr, ll->sll_halen < 6 ? ll->sll_halen : 6);
        mac = TWNetworkingMACAddressToString(bytes);
        TWString *a4 = nullptr, *a6 = nullptr;
        for (int k = 0; k < n4 && !a4; k++)
            if (std::strcmp(v4[k]->ifa_name, link->ifa_name) == 0) a4 = TWNetworkingIPAddressToString(v4[k]->ifa_addr);
        for (int k = 0; k < n6 && !a6; k++)
            if (std::strcmp(v6[k]->ifa_name, link->ifa_name) == 0) a6 = TWNetworkingIPAddressToString(v6[k]->ifa_addr);

        TWNetworkInterface *record = TWNetworkInterfaceCreateFoundation(name, a4, a6, mac, flags);
        if (record) {
            // Linux has no localized names: the display name is the name.
            TWNetworkInterfaceSetDisplayName(record, name);
            result = TWListAppend(result, record, sizeof(TWNetworkInterface));
        }
        for (TWString *s : {name, mac, a4, a6})
            if (s) TWStringRelease(s);
    }
    freeifaddrs(all);
    return result;
}

TWNetworkInterface *TWInterfaceEnumeratorLookUp(TWString *name)
{
    if (!name) return nullptr;
    TWList *all = TWInterfaceEnumeratorGetInterfaces();
    TWNetworkInterface *found = nullptr;
    for (TWList *n = all; n; n = n->next) {
        auto *i = static_cast<TWNetworkInterface *>(n->data);
        if (!found && i->name && CStringEqualToCString(TWStringCString(i->name), TWStringCString(name))) {
            found = i;  // kept; every other record is destroyed below
            n->data = nullptr;
        }
    }
    TWListDestroyFull(all, TWInterfaceEnumeratorDestroyNetworkInterface);
    return found;
}

TWList *TWInterfaceEnumeratorLookUpAll(TWArray *names)
{
    if (!names) return nullptr;
    TWList *all = TWInterfaceEnumeratorGetInterfaces();
    TWList *result = nullptr;
    uint32_t count = TWArrayCount(names);
    for (uint32_t k = 0; k < count; k++) {
        TWString *wanted = TWArrayStringObjectAtIndex(names, k);
        if (!wanted) continue;
        for (TWList *n = all; n; n = n->next) {
            auto *i = static_cast<TWNetworkInterface *>(n->data);
            if (i->name && CStringEqualToCString(TWStringCString(i->name), TWStringCString(wanted))) {
                if (TWNetworkInterface *copy = TWNetworkInterfaceCopy(i))
                    result = TWListAppend(result, copy, sizeof(TWNetworkInterface));
                break;
            }
        }
    }
    TWListDestroyFull(all, TWInterfaceEnumeratorDestroyNetworkInterface);
    return result;
}
