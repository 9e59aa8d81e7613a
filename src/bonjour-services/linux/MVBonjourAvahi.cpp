// Registrations through the Avahi daemon: one client on a threaded poll per
// link, one entry group per registration.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "bonjour-services/MVBonjourRegistration.h"
#include "twfoundation/logger/TWLog.h"

namespace {
const char *const kTag = "BONJOUR";

void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *)
{
    if (state == AVAHI_ENTRY_GROUP_COLLISION)
        TW_LOGW(kTag, "MVBonjourService: name collision for a published service\n");
    else if (state == AVAHI_ENTRY_GROUP_FAILURE)
        TW_LOGW(kTag, "MVBonjourService: registration failed: %s\n",
                avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
}

std::string withoutTrailingDot(std::string text)
{
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}
} // namespace

struct MVBonjourLink {
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
};

struct MVBonjourRegistration {
    AvahiEntryGroup *group = nullptr;
};

MVBonjourLink *MVBonjourLinkCreate(int *error)
{
    auto *link = new MVBonjourLink;
    link->poll = avahi_threaded_poll_new();
    if (!link->poll) {
        *error = AVAHI_ERR_NO_MEMORY;
        delete link;
        return nullptr;
    }
    link->client =
        avahi_client_new(avahi_threaded_poll_get(link->poll), AvahiClientFlags(0), nullptr, nullptr, error);
    if (!link->client || avahi_threaded_poll_start(link->poll) < 0) {
        if (link->client) {
            avahi_client_free(link->client);
            *error = AVAHI_ERR_FAILURE;
        }
        avahi_threaded_poll_free(link->poll);
        delete link;
        return nullptr;
    }
    return link;
}

void MVBonjourLinkDestroy(MVBonjourLink *link)
{
    if (!link) return;
    avahi_threaded_poll_stop(link->poll);
    avahi_client_free(link->client); // frees and so withdraws the groups still open
    avahi_threaded_poll_free(link->poll);
    delete link;
}

MVBonjourRegistration *MVBonjourRegister(MVBonjourLink *link, bool localOnly, const char *name,
                                         const char *type, const char *host, uint16_t port,
                                         const uint8_t *txt, size_t txtLength, int *error)
{
    std::vector<std::string> types;
    std::string all = type ? type : "";
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        types.push_back(withoutTrailingDot(all.substr(start, end - start)));
        start = end + 1;
    }
    AvahiStringList *list = nullptr;
    if (txtLength > 0 && avahi_string_list_parse(txt, txtLength, &list) < 0) {
        *error = AVAHI_ERR_INVALID_RECORD;
        return nullptr;
    }
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    if (localOnly) interface = AvahiIfIndex(if_nametoindex("lo"));
    std::string hostName = host ? withoutTrailingDot(host) : "";

    avahi_threaded_poll_lock(link->poll);
    auto *registration = new MVBonjourRegistration;
    registration->group = avahi_entry_group_new(link->client, groupCallback, nullptr);
    int result = registration->group ? 0 : avahi_client_errno(link->client);
    if (result == 0)
        result = avahi_entry_group_add_service_strlst(
            registration->group, interface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name, types[0].c_str(),
            nullptr, hostName.empty() ? nullptr : hostName.c_str(), port, list);
    for (size_t i = 1; result == 0 && i < types.size(); i++) {
        std::string subtype = types[i] + "._sub." + types[0];
        result = avahi_entry_group_add_service_subtype(registration->group, interface, AVAHI_PROTO_UNSPEC,
                                                       AvahiPublishFlags(0), name, types[0].c_str(), nullptr,
                                                       subtype.c_str());
    }
    if (result == 0) result = avahi_entry_group_commit(registration->group);
    if (result < 0 || result > 0) {
        if (registration->group) avahi_entry_group_free(registration->group);
        delete registration;
        registration = nullptr;
        *error = result;
    }
    avahi_threaded_poll_unlock(link->poll);
    avahi_string_list_free(list);
    return registration;
}

void MVBonjourRegistrationFree(MVBonjourLink *link, MVBonjourRegistration *registration)
{
    if (!registration) return;
    if (link) {
        avahi_threaded_poll_lock(link->poll);
        avahi_entry_group_free(registration->group);
        avahi_threaded_poll_unlock(link->poll);
    }
    delete registration;
}
