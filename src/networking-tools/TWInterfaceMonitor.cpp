// The interface monitor: the selected interface names, and the "Network
// Monitor" thread that waits on an rtnetlink socket (link and address
// notices of the kernel) with a slow comparison of the interfaces as fallback.
#include "networking-tools/TWInterfaceMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

static const char *const kTag = "NTWRKTOOLS";

struct TWInterfaceMonitor {
    std::mutex stateLock;
    std::condition_variable stateChanged;
    std::thread thread;
    std::thread::id threadID;
    bool starting = false, stopping = false, destroyPending = false;
    std::atomic<bool> running{false};
    int wakeFD = -1;

    std::mutex listLock;
    bool changed = false;
    TWArray *names = nullptr; // cached selection
    TWArray *include = nullptr, *exclude = nullptr, *order = nullptr;
    void *context = nullptr;
    TWInterfaceMonitorContextFunction retain = nullptr, release = nullptr;
    TWInterfaceMonitorCallback callback = nullptr;
};

namespace {

void replaceArray(TWArray *&field, TWArray *value)
{
    if (value) TWObjectRetain(value);
    if (field) TWObjectRelease(field);
    field = value;
}

bool listed(TWArray *list, TWString *name)
{
    return list && TWArrayContainsObject(list, name);
}

// Under the list lock.
bool selectedLocked(TWInterfaceMonitor *m, TWString *name)
{
    if (m->include && !listed(m->include, name)) return false;
    if (m->exclude && TWArrayCount(m->exclude) > 0 && listed(m->exclude, name)) return false;
    return true;
}

bool selectedName(TWInterfaceMonitor *m, const char *name)
{
    TWString *s = TWStringWithCString(name, 0);
    if (!s) return true;
    std::lock_guard<std::mutex> l(m->listLock);
    bool selected = selectedLocked(m, s);
    TWStringRelease(s);
    return selected;
}

void wake(TWInterfaceMonitor *m)
{
    uint64_t one = 1;
    if (m->wakeFD >= 0) {
        ssize_t ignored = write(m->wakeFD, &one, sizeof(one));
        (void)ignored;
    }
}

void markChanged(TWInterfaceMonitor *m)
{
    std::lock_guard<std::mutex> l(m->listLock);
    replaceArray(m->names, nullptr);
    m->changed = true;
}

int32_t orderIndex(TWArray *order, TWString *name)
{
    return order ? TWArrayIndexOfObject(order, name) : -1;
}

// Under the list lock: the selected names of the current interfaces, sorted.
TWArray *buildNamesLocked(TWInterfaceMonitor *m)
{
    TWList *all = TWInterfaceEnumeratorGetInterfaces();
    std::vector<TWString *> kept;
    for (TWList *n = all; n; n = n->next) {
        TWString *name = TWNetworkInterfaceGetName(static_cast<TWNetworkInterface *>(n->data));
        if (name && selectedLocked(m, name)) kept.push_back(name);
    }
    TWArray *order = m->order;
    std::stable_sort(kept.begin(), kept.end(), [order](TWString *a, TWString *b) {
        int32_t ia = orderIndex(order, a), ib = orderIndex(order, b);
        if (ia >= 0 && ib >= 0) return ia < ib;
        if (ia >= 0 || ib >= 0) return ia >= 0;
        return TWStringCompare(a, b) < 0;
    });
    TWArray *names = TWArrayWithCapacity(kept.empty() ? 1 : uint32_t(kept.size()));
    for (TWString *name : kept)
        TWArrayAddObject(names, name);
    TWListDestroyFull(all, TWInterfaceEnumeratorDestroyNetworkInterface);
    return names;
}

// What the fallback compares: name, addresses and flags of each selected interface.
std::string snapshot(TWInterfaceMonitor *m)
{
    std::string out;
    TWList *all = TWInterfaceEnumeratorGetInterfaces();
    for (TWList *n = all; n; n = n->next) {
        auto *i = static_cast<TWNetworkInterface *>(n->data);
        TWString *name = TWNetworkInterfaceGetName(i);
        if (!name) continue;
        {
            std::lock_guard<std::mutex> l(m->listLock);
            if (!selectedLocked(m, name)) continue;
        }
        for (TWString *s : {name, TWNetworkInterfaceGetIPv4Address(i), TWNetworkInterfaceGetIPv6Address(i)}) {
            out += s ? TWStringCString(s) : "-";
            out += '|';
        }
        out += std::to_string(TWNetworkInterfaceIsUp(i)) + ";";
    }
    TWListDestroyFull(all, TWInterfaceEnumeratorDestroyNetworkInterface);
    return out;
}

int openNetlink()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The interface a link or address notice is about; empty when unknown.
std::string interfaceOf(const nlmsghdr *h)
{
    char name[IF_NAMESIZE + 1] = {};
    if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return "";
        auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        int length = int(IFLA_PAYLOAD(h));
        for (auto *a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type != IFLA_IFNAME) continue;
            size_t n = std::min<size_t>(RTA_PAYLOAD(a), IF_NAMESIZE);
            std::memcpy(name, RTA_DATA(a), n);
            return std::string(name, strnlen(name, n));
        }
        return if_indextoname(unsigned(info->ifi_index), name) ? name : "";
    }
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return "";
    auto *info = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    int length = int(IFA_PAYLOAD(h));
    for (auto *a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type != IFA_LABEL) continue;
        size_t n = std::min<size_t>(RTA_PAYLOAD(a), IF_NAMESIZE);
        std::memcpy(name, RTA_DATA(a), n);
        std::string label(name, strnlen(name, n));
        // An alias label ("eth0:1") belongs to its interface.
        return label.substr(0, label.find(':'));
    }
    return if_indextoname(info->ifa_index, name) ? name : "";
}

// Reads every queued notice; true when one concerns a selected interface
// (or notices were lost, so anything may have changed).
bool drainNetlink(TWInterfaceMonitor *m, int fd)
{
    bool relevant = false;
    alignas(nlmsghdr) char buffer[16384];
    while (true) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        ssize_t got =
            recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (got < 0) {
            if (errno == ENOBUFS) {
                relevant = true;
                continue;
            }
            break; // EAGAIN: nothing more
        }
        if (from.nl_pid != 0) continue; // only the kernel speaks here
        int length = int(got);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, unsigned(length));
             h = NLMSG_NEXT(h, length)) {
            switch (h->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR: {
                std::string name = interfaceOf(h);
                if (name.empty() || selectedName(m, name.c_str())) relevant = true;
                break;
            }
            default:
                break;
            }
        }
    }
    return relevant;
}

void run(TWInterfaceMonitor *m)
{
    TWThreadSetName("Network Monitor");
    // Listening, and the picture changes are compared against, come before
    // the start is announced: a change made right after the start returned
    // is a notice, or a difference from that picture, never neither.
    int netlink = openNetlink();
    if (netlink < 0)
        TW_LOGW(kTag, "No rtnetlink notices (%s): interfaces are compared every %i s", strerror(errno),
                int(kTWInterfaceMonitorPollSeconds));
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::seconds(kTWInterfaceMonitorPollSeconds);
    std::string last = snapshot(m);
    auto nextPoll = Clock::now() + interval;
    {
        std::lock_guard<std::mutex> l(m->stateLock);
        m->starting = false;
        m->stateChanged.notify_all();
    }
    while (m->running.load()) {
        TWInterfaceMonitorCallback callback = nullptr;
        void *context = nullptr;
        bool changed = false;
        {
            std::lock_guard<std::mutex> l(m->listLock);
            if (m->changed) {
                TW_LOGI(kTag, "Generating a new list of interfaces when from the monitor");
                replaceArray(m->names, nullptr);
                m->changed = false;
                changed = true;
                callback = m->callback;
                context = m->context;
            }
        }
        if (changed) {
            last = snapshot(m);
            if (callback) callback(m, context);
            continue; // the callback may have stopped the monitor
        }

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now()).count();
        pollfd fds[2] = {{m->wakeFD, POLLIN, 0}, {netlink, POLLIN, 0}};
        int ready = poll(fds, netlink >= 0 ? 2 : 1, int(std::max<long long>(wait, 0)));
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            ssize_t ignored = read(m->wakeFD, &count, sizeof(count));
            (void)ignored;
        }
        if (ready > 0 && netlink >= 0 && (fds[1].revents & POLLIN)) {
            bool relevant = drainNetlink(m, netlink);
            if (relevant) {
                // One change often comes as a few notices: let them settle.
                for (int i = 0; i < 5 && m->running.load(); i++) {
                    pollfd more{netlink, POLLIN, 0};
                    if (poll(&more, 1, 20) <= 0) break;
                    drainNetlink(m, netlink);
                }
                markChanged(m);
            }
        }
        if (Clock::now() >= nextPoll) {
            std::string now = snapshot(m);
            if (now != last) markChanged(m);
            last = now;
            nextPoll = Clock::now() + interval;
        }
    }
    if (netlink >= 0) close(netlink);
    bool destroy;
    {
        std::lock_guard<std::mutex> l(m->stateLock);
        m->stopping = false;
        destroy = m->destroyPending;
        m->stateChanged.notify_all();
    }
    if (destroy) {
        // Destroyed from its own callback: the thread ends the monitor.
        TWInterfaceMonitorDestroy(m);
    }
}

bool onMonitorThread(TWInterfaceMonitor *m)
{
    return std::this_thread::get_id() == m->threadID;
}

} // namespace

TWInterfaceMonitor *TWInterfaceMonitorCreate(void)
{
    auto *m = new (std::nothrow) TWInterfaceMonitor;
    if (!m) return nullptr;
    m->wakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m->wakeFD < 0) {
        TW_LOGE(kTag, "Could not create the monitor's wake-up descriptor: %s", strerror(errno));
        delete m;
        return nullptr;
    }
    return m;
}

void TWInterfaceMonitorDestroy(TWInterfaceMonitor *m)
{
    if (!m) return;
    bool finishing;
    {
        std::lock_guard<std::mutex> l(m->stateLock);
        // The monitor thread itself, at its end, after a destroy from its callback.
        finishing = m->destroyPending && onMonitorThread(m) && !m->running.load();
    }
    if (!finishing) {
        if (TWInterfaceMonitorIsStarted(m)) {
            TW_LOGE(kTag, "Destroying a network monitor while it is still running. This is an error!");
            TWInterfaceMonitorStop(m);
        }
        std::lock_guard<std::mutex> l(m->stateLock);
        if (onMonitorThread(m)) {
            m->destroyPending = true; // from the callback: the thread frees the monitor when it ends
            return;
        }
    }
    if (m->thread.joinable()) m->thread.join();
    for (TWArray **a : {&m->names, &m->include, &m->exclude, &m->order})
        replaceArray(*a, nullptr);
    if (m->retain && m->release) m->release(m->context);
    if (m->wakeFD >= 0) close(m->wakeFD);
    delete m;
}

bool TWInterfaceMonitorStart(TWInterfaceMonitor *m)
{
    if (!m) return false;
    std::unique_lock<std::mutex> l(m->stateLock);
    if (m->running.load()) return true;
    if (onMonitorThread(m) && m->stopping) return false; // its own thread is still ending
    m->stateChanged.wait(l, [m] { return !m->stopping; });
    if (m->running.load()) return true;
    if (m->starting) return true;
    if (m->thread.joinable()) m->thread.join();
    m->starting = true;
    m->running.store(true);
    try {
        m->thread = std::thread(run, m);
    } catch (...) {
        m->starting = false;
        m->running.store(false);
        TW_LOGE(kTag, "Could not start the network monitor");
        return false;
    }
    m->threadID = m->thread.get_id();
    // Returns once the monitor listens (see run).
    m->stateChanged.wait(l, [m] { return !m->starting; });
    return true;
}

void TWInterfaceMonitorStop(TWInterfaceMonitor *m)
{
    if (!m) return;
    std::unique_lock<std::mutex> l(m->stateLock);
    bool own = onMonitorThread(m);
    if (!own) m->stateChanged.wait(l, [m] { return !m->starting; });
    if (!m->running.load()) {
        // A stop under way elsewhere: wait for it, so no callback follows.
        if (!own) m->stateChanged.wait(l, [m] { return !m->stopping; });
        return;
    }
    m->stopping = true;
    m->running.store(false);
    wake(m);
    std::thread thread = std::move(m->thread);
    l.unlock();
    if (own) {
        thread.detach(); // it ends when the callback returns
    } else if (thread.joinable()) {
        thread.join();
    }
}

bool TWInterfaceMonitorIsStarted(TWInterfaceMonitor *m)
{
    if (!m) return false;
    return m->running.load();
}

void TWInterfaceMonitorSetInterfaces(TWInterfaceMonitor *m, TWArray *include, TWArray *exclude,
                                     TWArray *order)
{
    if (!m) return;
    {
        std::lock_guard<std::mutex> l(m->listLock);
        replaceArray(m->include, include);
        replaceArray(m->exclude, exclude);
        replaceArray(m->order, order);
        replaceArray(m->names, nullptr);
        m->changed = true;
    }
    wake(m);
}

bool TWInterfaceMonitorUseAllInterfaces(TWInterfaceMonitor *m)
{
    if (!m) return true;
    std::lock_guard<std::mutex> l(m->listLock);
    return !m->include && !m->exclude;
}

void TWInterfaceMonitorExternalNetworkChanged(TWInterfaceMonitor *m)
{
    if (!m) return;
    markChanged(m);
    wake(m);
}

TWArray *TWInterfaceMonitorCopyInterfaces(TWInterfaceMonitor *m)
{
    if (!m) return nullptr;
    std::lock_guard<std::mutex> l(m->listLock);
    if (!m->names) m->names = buildNamesLocked(m);
    return m->names ? TWObjectRetain(m->names) : nullptr;
}

TWList *TWInterfaceMonitorGetInterfaceDetails(TWInterfaceMonitor *m)
{
    TWArray *names = TWInterfaceMonitorCopyInterfaces(m);
    if (!names) return nullptr;
    TWList *details = TWInterfaceEnumeratorLookUpAll(names);
    TWObjectRelease(names);
    return details;
}

TWArray *TWInterfaceMonitorGetAllInterfaces(void)
{
    TWList *all = TWInterfaceEnumeratorGetInterfaces();
    uint32_t count = 0;
    for (TWList *n = all; n; n = n->next)
        count++;
    TWArray *result = TWArrayWithCapacity(count ? count : 1);
    TWString *nameKey = TWStringWithCString("name", 0), *idKey = TWStringWithCString("id", 0),
             *loopbackKey = TWStringWithCString("isLoopback", 0);
    for (TWList *n = all; n; n = n->next) {
        auto *i = static_cast<TWNetworkInterface *>(n->data);
        TWString *display = TWNetworkInterfaceGetDisplayName(i), *name = TWNetworkInterfaceGetName(i);
        TWString *displayValue = display ? TWObjectRetain(display) : TWStringWithCString("INVALID NAME", 0);
        TWString *idValue = name ? TWObjectRetain(name) : TWStringWithCString("INVALID ID", 0);
        TWNumber *loopback = TWNumberWithBoolValue(TWNetworkInterfaceIsLoopback(i));
        TWDictionary *entry = TWDictionaryWithCapacity(3);
        TWDictionarySetObjectForKey(entry, displayValue, nameKey);
        TWDictionarySetObjectForKey(entry, idValue, idKey);
        TWDictionarySetObjectForKey(entry, loopback, loopbackKey);
        TWArrayAddObject(result, entry);
        for (TWObject *o : {displayValue, idValue, loopback, entry})
            TWObjectRelease(o);
    }
    for (TWObject *o : {nameKey, idKey, loopbackKey})
        TWObjectRelease(o);
    TWListDestroyFull(all, TWInterfaceEnumeratorDestroyNetworkInterface);
    return result;
}

void TWInterfaceMonitorSetCallbackContext(TWInterfaceMonitor *m, void *context,
                                          TWInterfaceMonitorContextFunction retain,
                                          TWInterfaceMonitorContextFunction release)
{
    if (!m) return;
    if (retain && release) retain(context);
    void *old;
    TWInterfaceMonitorContextFunction oldRetain, oldRelease;
    {
        std::lock_guard<std::mutex> l(m->listLock);
        old = m->context;
        oldRetain = m->retain;
        oldRelease = m->release;
        m->context = context;
        m->retain = retain;
        m->release = release;
    }
    if (oldRetain && oldRelease) oldRelease(old);
}

void TWInterfaceMonitorSetDidUpdateInterfacesCallback(TWInterfaceMonitor *m,
                                                      TWInterfaceMonitorCallback callback)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->listLock);
    m->callback = callback;
}
