// The mDNS daemon back end on Linux: the native Avahi client API over the
// system bus. One browse run owns one client, its three browsers and the
// resolvers they start, all served by an AvahiSimplePoll on the browse
// thread; its poll function also watches the direct-question socket and wakes
// at least every 0.5 s so that a stop takes effect within that time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "mdns/TWMDNSEnumerateInternal.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimestamp.h"

namespace {

const char *const kTag = "TWMDNSENUM";
const char *const kAvahiTypes[3] = {"_airplay._tcp", "_raop._tcp", "_googlecast._tcp"};
const char *const kBrowseFailures[3] = {"TWMDNSEnumerate: Failed to start Mirroring browsing: %i!\n",
                                        "TWMDNSEnumerate: Failed to start Audio browsing: %i!\n",
                                        "TWMDNSEnumerate: Failed to start Cast browsing: %i!\n"};
const int kSelectPeriodMs = 500;

} // namespace

struct TWMDNSBrowseRun;

namespace {
struct BrowserSlot {
    TWMDNSBrowseRun *run;
    int kind;
};
} // namespace

struct TWMDNSBrowseRun {
    TWMDNSEnumerate *enumerator = nullptr;
    AvahiSimplePoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiServiceBrowser *browsers[3] = {nullptr, nullptr, nullptr};
    BrowserSlot slots[3];
    bool listed[3] = {false, false, false}; // each browser has reported "all for now"
    int clientError = 0;                    // set when the daemon connection fails
    int directSocket = -1;
    bool directReadable = false;
    std::vector<struct pollfd> fds;
};

namespace {

bool settled(const TWMDNSBrowseRun *run) { return run->listed[0] && run->listed[1] && run->listed[2]; }

std::string dotted(const char *type) { return std::string(type) + "."; }

void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata)
{
    TWMDNSBrowseRun *run = static_cast<TWMDNSBrowseRun *>(userdata);
    if (state == AVAHI_CLIENT_FAILURE) {
        run->clientError = avahi_client_errno(client);
        if (run->clientError == 0) run->clientError = AVAHI_ERR_DISCONNECTED;
    }
}

int pollWithDirectSocket(struct pollfd *ufds, unsigned int nfds, int timeout, void *userdata)
{
    TWMDNSBrowseRun *run = static_cast<TWMDNSBrowseRun *>(userdata);
    run->fds.assign(ufds, ufds + nfds);
    if (run->directSocket >= 0) run->fds.push_back({run->directSocket, POLLIN, 0});
    if (timeout < 0 || timeout > kSelectPeriodMs) timeout = kSelectPeriodMs;
    int ready = ::poll(run->fds.data(), nfds_t(run->fds.size()), timeout);
    if (ready < 0) return ready;
    for (unsigned int i = 0; i < nfds; i++) ufds[i].revents = run->fds[i].revents;
    run->directReadable = run->directSocket >= 0 && (run->fds.back().revents & POLLIN);
    return ready;
}

void browseCallback(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol, AvahiBrowserEvent event,
                    const char *name, const char *type, const char *, AvahiLookupResultFlags, void *userdata)
{
    BrowserSlot *slot = static_cast<BrowserSlot *>(userdata);
    TWMDNSBrowseRun *run = slot->run;
    TWMDNSEnumerate *e = run->enumerator;
    switch (event) {
    case AVAHI_BROWSER_FAILURE:
        TW_LOGI(kTag, "mDNS browser callback error: %i\n", avahi_client_errno(run->client));
        break;
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE:
        // Until every browse has listed what the daemon knew, more events
        // are coming; afterwards each event is a batch of its own.
        TWMDNSHandleNewService(e, event == AVAHI_BROWSER_NEW, settled(run), int(interface), name,
                               dotted(type).c_str(), "local.", nullptr);
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        if (!run->listed[slot->kind]) {
            run->listed[slot->kind] = true;
            e->browseSettled = settled(run);
            if (settled(run)) TWMDNSHandleNewService(e, true, true, 0, nullptr, nullptr, nullptr, nullptr);
        }
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
    }
}

// Raw TXT bytes (length-prefixed strings) of a string list.
std::vector<uint8_t> txtBytes(AvahiStringList *txt)
{
    size_t size = 0;
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item))
        size += 1 + std::min<size_t>(avahi_string_list_get_size(item), 255);
    std::vector<uint8_t> bytes(std::max<size_t>(size, 1));
    size_t written = avahi_string_list_serialize(txt, bytes.data(), bytes.size());
    bytes.resize(std::min<size_t>(written, 0xFFFF));
    return bytes;
}

void resolveCallback(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                     const char *, const char *type, const char *, const char *hostName, const AvahiAddress *address,
                     uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
{
    MVDevice *record = static_cast<MVDevice *>(userdata);
    TWMDNSEnumerate *e = record->enumerator;
    if (event == AVAHI_RESOLVER_FOUND) {
        char ip[AVAHI_ADDRESS_STR_MAX] = "";
        if (address && address->proto == AVAHI_PROTO_INET) avahi_address_snprint(ip, sizeof(ip), address);
        std::vector<uint8_t> bytes = txtBytes(txt);
        TWMDNSHandleResolved(e, record, dotted(type).c_str(), hostName, port, bytes.data(), uint16_t(bytes.size()),
                             ip[0] ? ip : nullptr);
    } else {
        TWMDNSHandleResolveFailed(e, record, avahi_client_errno(avahi_service_resolver_get_client(resolver)));
    }
    avahi_service_resolver_free(resolver);
}

AvahiIfIndex avahiInterface(int interfaceIndex) { return interfaceIndex > 0 ? interfaceIndex : AVAHI_IF_UNSPEC; }

void freeRun(TWMDNSBrowseRun *run)
{
    for (AvahiServiceBrowser *&browser : run->browsers) {
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
    }
    if (run->client) avahi_client_free(run->client); // also frees the resolvers still open
    run->client = nullptr;
    if (run->poll) avahi_simple_poll_free(run->poll);
    run->poll = nullptr;
}

int directSocketOf(TWMDNSEnumerate *e)
{
    std::lock_guard<std::mutex> lock(e->queryLock);
    return e->directSocket;
}

void readDirectSocket(TWMDNSEnumerate *e, int fd)
{
    uint8_t datagram[1024];
    struct sockaddr_in from {};
    socklen_t fromLength = sizeof(from);
    ssize_t received = recvfrom(fd, datagram, sizeof(datagram), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                                &fromLength);
    if (received <= 0 || from.sin_family != AF_INET) return;
    char sender[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender))) return;
    TWMDNSHandleDirectDatagram(e, datagram, size_t(received), sender);
}

// The run proper; the caller frees what it made.
int browse(TWMDNSEnumerate *e, TWMDNSBrowseRun *run)
{
    TW_LOGD(kTag, "Starting to connect to mDNS");
    TWTimestamp began = TWTimestampNow();
    int error = 0;
    run->poll = avahi_simple_poll_new();
    if (!run->poll) return AVAHI_ERR_NO_MEMORY;
    avahi_simple_poll_set_func(run->poll, pollWithDirectSocket, run);
    run->client = avahi_client_new(avahi_simple_poll_get(run->poll), AvahiClientFlags(0), clientCallback, run, &error);
    TW_LOGD(kTag, "Finished connecting to mDNS: %i (%llu)", error,
            static_cast<unsigned long long>(TWTimestampDiff(TWTimestampNow(), began)));
    if (!run->client) {
        // No daemon, or no system bus to reach it through.
        if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR || error == AVAHI_ERR_BAD_STATE) {
            TW_LOGI(kTag, "TWMDNSEnumerate: mDNS Service not running!\n");
            e->responderRunning = false;
        } else {
            TW_LOGI(kTag, "TWMDNSEnumerate: could not connect to mDNS: %s\n", avahi_strerror(error));
        }
        return error ? error : AVAHI_ERR_FAILURE;
    }
    e->responderRunning = true;
    e->browsing = true;
    TWMDNSStartWindowTimer(e);
    TW_LOGD(kTag, "mDNS Select Loop Starting\n");

    for (int kind = 0; kind < 3; kind++) {
        run->slots[kind] = {run, kind};
        run->browsers[kind] = avahi_service_browser_new(run->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                        kAvahiTypes[kind], "local", AvahiLookupFlags(0),
                                                        browseCallback, &run->slots[kind]);
        if (!run->browsers[kind]) {
            error = avahi_client_errno(run->client);
            TW_LOGI(kTag, kBrowseFailures[kind], error);
            return error;
        }
    }

    TWMDNSOpenDirectSocket(e);
    run->directSocket = directSocketOf(e);
    TW_LOGD(kTag, "mDNS enumeration started");

    while (e->running.load()) {
        TWList *pending = TWMDNSTakePendingResolves(e);
        for (TWList *node = pending; node; node = node->next) {
            MVDevice *device = static_cast<MVDevice *>(node->data);
            bool cast = device->supportedProtocols & kMVDeviceProtocolCast;
            const char *name = device->name ? TWStringCString(device->name) : "";
            if (!avahi_service_resolver_new(run->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name,
                                            cast ? kAvahiTypes[kTWMDNSKindCast] : kAvahiTypes[kTWMDNSKindAirPlay],
                                            "local", AVAHI_PROTO_INET, AvahiLookupFlags(0), resolveCallback, device)) {
                int failure = avahi_client_errno(run->client);
                TW_LOGI(kTag, "mDNS: Resolve Failed: %i\n", failure);
                TWMDNSHandleResolveFailed(e, device, failure);
            }
        }
        TWListDestroy(pending);

        run->directReadable = false;
        int result = avahi_simple_poll_iterate(run->poll, kSelectPeriodMs);
        if (result < 0) {
            TW_LOGI(kTag, "mDNS: select failed\n");
            error = AVAHI_ERR_FAILURE;
            break;
        }
        if (run->clientError) {
            error = run->clientError;
            TW_LOGI(kTag, "DNSServiceProcessResult: error == %d\n", error);
            break;
        }
        if (run->directReadable) readDirectSocket(e, run->directSocket);
        if (!e->running.load()) TW_LOGI(kTag, "mDNS Select Loop closing on timeout\n");
    }
    return error;
}

} // namespace

int TWMDNSBackendBrowseAll(TWMDNSEnumerate *e)
{
    int32_t count = ++e->browseCount;
    e->noMoreComing = false;
    e->browseSettled = false;
    TW_LOGI(kTag, "TWMDNSEnumerate: Beginning browse: %i\n", count);
    TWTimestampPrime();

    TWMDNSBrowseRun run;
    run.enumerator = e;
    e->run = &run;
    int error = browse(e, &run);
    TW_LOGI(kTag, "DNSService Finished getting devices\n");
    // Every run ends the same way, whether stopped or failed: nothing of it
    // is left behind, and the window timer no longer fires.
    TWMDNSCloseDirectSocket(e);
    freeRun(&run);
    e->run = nullptr;
    // Resolves still open went with the run's client: the next run starts them again.
    TWMDNSForgetUnfinishedResolves(e);
    if (e->devicesUpdated) e->devicesUpdated(e, e->context);
    TWMDNSStopWindowTimer(e);
    e->browsing = false;
    return error;
}

bool TWMDNSBackendStartResolve(TWMDNSEnumerate *e, MVDevice *record, int interfaceIndex, const char *name,
                               const char *serviceType, const char *domain)
{
    TWMDNSBrowseRun *run = e->run;
    if (!run || !run->client) return false;
    std::string type = serviceType;
    if (!type.empty() && type.back() == '.') type.pop_back();
    std::string zone = domain ? domain : "local";
    if (!zone.empty() && zone.back() == '.') zone.pop_back();
    if (avahi_service_resolver_new(run->client, avahiInterface(interfaceIndex), AVAHI_PROTO_INET, name, type.c_str(),
                                   zone.c_str(), AVAHI_PROTO_INET, AvahiLookupFlags(0), resolveCallback, record))
        return true;
    TW_LOGI(kTag, "mDNS: Resolve Failed: %i\n", avahi_client_errno(run->client));
    return false;
}

namespace {

struct Lookup {
    bool done = false;
    int error = 0;
    std::string address, name;
};

void hostCallback(AvahiHostNameResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char *name,
                  const AvahiAddress *address, AvahiLookupResultFlags, void *userdata)
{
    Lookup *lookup = static_cast<Lookup *>(userdata);
    if (lookup->done) return;
    lookup->done = true;
    if (event != AVAHI_RESOLVER_FOUND) {
        lookup->error = AVAHI_ERR_TIMEOUT;
        return;
    }
    char text[AVAHI_ADDRESS_STR_MAX] = "";
    if (address) avahi_address_snprint(text, sizeof(text), address);
    lookup->address = text;
    if (name) lookup->name = name;
}

} // namespace

TWString *TWMDNSBackendLookupAddress(const char *hostName, TWString **answeredName, int *error)
{
    if (answeredName) *answeredName = nullptr;
    *error = 0;
    if (!hostName || !*hostName) return nullptr;
    AvahiSimplePoll *poll = avahi_simple_poll_new();
    if (!poll) {
        *error = AVAHI_ERR_NO_MEMORY;
        return nullptr;
    }
    Lookup lookup;
    AvahiClient *client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, error);
    AvahiHostNameResolver *resolver =
        client ? avahi_host_name_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, hostName, AVAHI_PROTO_INET,
                                              AvahiLookupFlags(0), hostCallback, &lookup)
               : nullptr;
    if (client && !resolver) *error = avahi_client_errno(client);
    // The daemon gives up on a name after about five seconds; so do we.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (resolver && !lookup.done && std::chrono::steady_clock::now() < deadline)
        if (avahi_simple_poll_iterate(poll, 100) != 0) break;
    if (resolver && !lookup.done) *error = AVAHI_ERR_TIMEOUT;
    if (resolver) avahi_host_name_resolver_free(resolver);
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    if (lookup.error) *error = lookup.error;
    if (lookup.address.empty()) return nullptr;
    if (answeredName && !lookup.name.empty())
        *answeredName = TWStringWithCString(lookup.name.c_str(), uint32_t(lookup.name.size()));
    return TWStringWithCString(lookup.address.c_str(), uint32_t(lookup.address.size()));
}

TWString *TWMDNSCopyUnavailableReason(void)
{
    AvahiSimplePoll *poll = avahi_simple_poll_new();
    if (!poll) return TWStringWithCString("out of memory", 0);
    int error = 0;
    AvahiClient *client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (client) {
        // A daemon that is there but not (yet) serving counts as unavailable too.
        AvahiClientState state = avahi_client_get_state(client);
        if (state == AVAHI_CLIENT_FAILURE) error = avahi_client_errno(client);
        avahi_client_free(client);
    }
    avahi_simple_poll_free(poll);
    if (client && error == 0) return nullptr;
    std::string why;
    switch (error) {
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_BAD_STATE: {
        // Avahi says "no daemon" for a missing bus too: ask the bus itself.
        sd_bus *bus = nullptr;
        const bool busThere = sd_bus_open_system(&bus) >= 0;
        sd_bus_flush_close_unref(bus);
        why = busThere ? "the Avahi daemon (avahi-daemon) is not running"
                       : "the Avahi daemon cannot be reached: there is no system bus (dbus-daemon is not running)";
        break;
    }
    default:
        why = std::string("the Avahi daemon answered: ") + avahi_strerror(error);
        break;
    }
    return TWStringWithCString(why.c_str(), uint32_t(why.size()));
}
