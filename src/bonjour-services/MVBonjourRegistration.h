// Internal: the link to the system's mDNS daemon that holds this process's
// service registrations. One link per running publisher; freeing it withdraws
// every registration made through it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct MVBonjourLink MVBonjourLink;
typedef struct MVBonjourRegistration MVBonjourRegistration;

// NULL (with *error set) when the daemon cannot be reached.
MVBonjourLink *MVBonjourLinkCreate(int *error);
void MVBonjourLinkDestroy(MVBonjourLink *link);

// Registers one service. type may carry sub-types after commas
// ("_googlecast._tcp.,_0F3B9D1C"); host NULL means this host; localOnly
// publishes on the loopback interface only. NULL with *error on failure.
MVBonjourRegistration *MVBonjourRegister(MVBonjourLink *link, bool localOnly, const char *name,
                                         const char *type, const char *host, uint16_t port,
                                         const uint8_t *txt, size_t txtLength, int *error);
// Withdraws one registration.
void MVBonjourRegistrationFree(MVBonjourLink *link, MVBonjourRegistration *registration);
