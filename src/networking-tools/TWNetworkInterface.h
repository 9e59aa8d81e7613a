// TWNetworkInterface: one network interface of this machine (name, address
// texts, flags), and the enumerator that lists them from getifaddrs.
#pragma once

#include <cstdint>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWList.h"
#include "twfoundation/TWString.h"

enum : int32_t {
    kTWNetworkInterfaceFlagLoopback = 1 << 0,
    kTWNetworkInterfaceFlagUp = 1 << 1,
    kTWNetworkInterfaceFlagMulticast = 1 << 2,
};

typedef struct TWNetworkInterface TWNetworkInterface;

// New records (+1). The address texts may be NULL.
TWNetworkInterface *TWNetworkInterfaceCreateFoundation(TWString *name, TWString *ipv4, TWString *ipv6, TWString *mac,
                                                       int32_t flags);
TWNetworkInterface *TWNetworkInterfaceCreate(const char *name, const char *ipv4, const char *ipv6, const char *mac,
                                             int32_t flags);
TWNetworkInterface *TWNetworkInterfaceCopy(const TWNetworkInterface *interface);
void TWNetworkInterfaceDestroy(TWNetworkInterface *interface);

void TWNetworkInterfaceSetDisplayName(TWNetworkInterface *interface, TWString *name);
void TWNetworkInterfaceSetDescription(TWNetworkInterface *interface, TWString *description);

// Getters lend the record's strings.
TWString *TWNetworkInterfaceGetName(const TWNetworkInterface *interface);
TWString *TWNetworkInterfaceGetDisplayName(const TWNetworkInterface *interface);
TWString *TWNetworkInterfaceGetDescription(const TWNetworkInterface *interface);
TWString *TWNetworkInterfaceGetIPv4Address(const TWNetworkInterface *interface);
TWString *TWNetworkInterfaceGetIPv6Address(const TWNetworkInterface *interface);
TWString *TWNetworkInterfaceGetMACAddress(const TWNetworkInterface *interface);
bool TWNetworkInterfaceHasIPv4Address(const TWNetworkInterface *interface);
bool TWNetworkInterfaceHasIPv6Address(const TWNetworkInterface *interface);
bool TWNetworkInterfaceHasMACAddress(const TWNetworkInterface *interface);
bool TWNetworkInterfaceIsLoopback(const TWNetworkInterface *interface);
bool TWNetworkInterfaceIsUp(const TWNetworkInterface *interface);
bool TWNetworkInterfaceIsMulticast(const TWNetworkInterface *interface);
// IPv4 169.254.0.0/16 when the record has an IPv4 address, else IPv6 fe80::/10.
bool TWNetworkInterfaceIsLinkLocal(const TWNetworkInterface *interface);

// A new list of new records, one per interface in address-list order; NULL
// when there is none or the address list cannot be read. The caller destroys
// it with TWListDestroyFull(list, TWInterfaceEnumeratorDestroyNetworkInterface).
TWList *TWInterfaceEnumeratorGetInterfaces(void);
// The record of that name (+1), NULL when there is none.
TWNetworkInterface *TWInterfaceEnumeratorLookUp(TWString *name);
// A new list of copies, one for each name of the array that has an interface,
// in the array's order.
TWList *TWInterfaceEnumeratorLookUpAll(TWArray *names);
// TWNetworkInterfaceDestroy in the shape of a list destroy function.
void TWInterfaceEnumeratorDestroyNetworkInterface(void *interface, uint64_t size);
