#include "mdns/TWMDNSEnumerate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mdns/TWMDNSDirectQuery.h"
#include "mdns/TWMDNSEnumerateInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimestamp.h"

namespace {

const char *const kTag = "TWMDNSENUM";
const char *const kTypes[3] = {"_airplay._tcp.", "_raop._tcp.", "_googlecast._tcp."};

// A question sent to one address. The device is the queue's own: the
// caller's record (a Pin Link receiver being connected, say) goes on being
// written on the caller's threads, so the answer path works on a copy of
// what it needs, taken when the question is asked.
struct QueryEntry {
    MVDevice *device;
    TWString *type;
};

// The address, the IPv4 address and the protocols of the caller's record,
// with the bits to add.
MVDevice *NewQueryDevice(MVDevice *device, uint32_t protocols)
{
    MVDevice *copy = MVDeviceCreate();
    MVDeviceSetAddress(copy, device->address);
    MVDeviceSetIPAddress(copy, device->ipAddress);
    copy->supportedProtocols = device->supportedProtocols | protocols;
    return copy;
}

const char *text(const TWString *s) { return s ? TWStringCString(s) : nullptr; }

TWString *string(const char *t) { return t ? TWStringWithCString(t, uint32_t(std::strlen(t))) : nullptr; }

void setString(MVDevice *d, void (*setter)(MVDevice *, TWString *), const char *value)
{
    TWString *s = string(value);
    setter(d, s);
    TWStringRelease(s);
}

std::vector<std::string> split(const std::string &value, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = value.find(separator, start);
        parts.push_back(value.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool contains(const std::string &haystack, const char *needle) { return haystack.find(needle) != std::string::npos; }

// A TXT value that is present and non-empty.
bool txtValue(const uint8_t *txt, uint16_t length, const char *key, std::string &out)
{
    uint8_t valueLength = 0;
    const uint8_t *value = tw_txt_get_value_ptr(length, txt, key, &valueLength);
    if (!value || valueLength == 0) return false;
    out.assign(reinterpret_cast<const char *>(value), valueLength);
    return true;
}

bool txtHasKey(const uint8_t *txt, uint16_t length, const char *key)
{
    return tw_txt_get_value_ptr(length, txt, key, nullptr) != nullptr;
}

// The whole text is a decimal number.
bool wholeNumber(const std::string &value, long &out)
{
    if (value.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtol(value.c_str(), &end, 10);
    return errno == 0 && end && *end == 0;
}

bool trueFlag(const std::string &value) { return !value.empty() && (value[0] == '1' || value[0] == 't' || value[0] == 'T'); }

void narrowToSpeaker(MVDevice *d, int32_t type)
{
    d->deviceType = type;
    d->supportedProtocols = kMVDeviceProtocolAirPlayAudio;
}

std::string normalizeDeviceId(const std::string &value, bool disabled)
{
    if (disabled) return value;
    std::string out;
    for (char c : value)
        if (c != ':') out.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return out;
}

void wallClockNow(MVDevice *d)
{
    struct timeval now {};
    gettimeofday(&now, nullptr);
    d->lastSeenSeconds = now.tv_sec;
    d->lastSeenMicroseconds = int32_t(now.tv_usec);
}

double secondsSince(const MVDevice *d)
{
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return double(now.tv_sec - d->lastSeenSeconds) + double(now.tv_usec - d->lastSeenMicroseconds) / 1e6;
}

void forget(MVDevice *d)
{
    d->isVisible = false;
    d->isResolving = false;
    MVDeviceSetAddress(d, nullptr);
}

// Every visible record that the current browse run did not announce is gone.
// The list lock is held.
void staleCheck(TWMDNSEnumerate *e)
{
    int32_t count = e->browseCount.load();
    TW_LOGV(kTag, "TWMDNSEnumerate Check device status refresh count: %i browser has no more coming: %i list is visible: %i\n",
            count, e->noMoreComing.load(), e->listVisible.load());
    for (TWList *list : e->services) {
        for (TWList *node = list; node; node = node->next) {
            MVDevice *d = static_cast<MVDevice *>(node->data);
            if (!d->isVisible || d->browseGeneration == count) continue;
            TW_LOGV(kTag, "removing stale device: %s refresh ver: %i/%i last seen: %f\n", text(d->name),
                    d->browseGeneration, count, secondsSince(d));
            forget(d);
        }
    }
}

void releaseDevices(TWList *list)
{
    for (TWList *node = list; node; node = node->next) MVDeviceRelease(static_cast<MVDevice *>(node->data));
    TWListDestroy(list);
}

void releaseQueue(TWList *queue)
{
    for (TWList *node = queue; node; node = node->next) {
        QueryEntry *entry = static_cast<QueryEntry *>(node->data);
        MVDeviceRelease(entry->device);
        TWStringRelease(entry->type);
        delete entry;
    }
    TWListDestroy(queue);
}

void updateTimerFired(TWTimer *, void *context)
{
    TWMDNSEnumerate *e = static_cast<TWMDNSEnumerate *>(context);
    if (e->devicesUpdated) e->devicesUpdated(e, e->context);
}

void stopInternal(TWMDNSEnumerate *e, bool join)
{
    for (;;) {
        bool wasRunning = e->running.exchange(false);
        if (wasRunning) {
            e->stopping = true;
            TWTimer *timer;
            {
                std::lock_guard<std::mutex> lock(e->timerLock);
                timer = e->windowTimer;
                e->windowTimer = nullptr;
            }
            TWTimerDestroy(timer); // from the timer's own callback this does not wait
        }
        bool again = false;
        if (join) {
            if (wasRunning) TW_LOGD(kTag, "Waiting to join stopping thread\n");
            {
                std::lock_guard<std::mutex> lock(e->threadLock);
                // A run started since `running` was read (a refresh restarting
                // beside this stop) sets it only once its thread is under way:
                // that run is stopped too, never joined while it browses on.
                again = e->starting.load() || e->running.load();
                if (!again && e->browseThread.joinable() && e->browseThread.get_id() != std::this_thread::get_id())
                    e->browseThread.join();
            }
            if (wasRunning && !again) TW_LOGD(kTag, "Join is complete\n");
        }
        if (wasRunning) e->stopping = false;
        if (!again) return;
        while (e->starting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Counts a window end for Destroy from its start to its last use of the
// enumerator.
struct WindowEndScope {
    TWMDNSEnumerate *e;
    explicit WindowEndScope(TWMDNSEnumerate *enumerator) : e(enumerator)
    {
        std::lock_guard<std::mutex> lock(e->timerLock);
        e->windowEndsRunning++;
    }
    ~WindowEndScope()
    {
        // Notified under the lock: Destroy may free the enumerator as soon as
        // it has the lock again.
        std::lock_guard<std::mutex> lock(e->timerLock);
        if (--e->windowEndsRunning == 0) e->windowEndsDone.notify_all();
    }
};

void windowEnded(TWTimer *, void *context)
{
    TWMDNSEnumerate *e = static_cast<TWMDNSEnumerate *>(context);
    WindowEndScope scope(e);
    bool visible = e->listVisible.load();
    TW_LOGI(kTag, "TWMDNSBrowser time expired stopping browsing. Devices visible: %i\n", visible);
    if (visible) {
        // The window timer repeats, so the next window has already begun.
        if (e->devicesUpdated) TWTimerRestart(e->updateTimer);
        return;
    }
    e->noMoreComing = true;
    {
        std::lock_guard<std::mutex> lock(e->listLock);
        staleCheck(e);
    }
    stopInternal(e, true);
}

void threadProc(TWMDNSEnumerate *e)
{
    TWThreadSetName("MDNS Enumerate");
    for (int polls = 0; e->stopping.load(); polls++) {
        if (polls >= 501) {
            TW_LOGD(kTag, "mDNS gave up waiting for a previous operation to stop, waiting on server start: %i, was waiting on server start: %i\n", 0, 0);
            e->running = false;
            e->starting = false;
            e->stopping = false;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    e->running = true;
    e->starting = false;
    TWMDNSBackendBrowseAll(e);
    // A run that ended by itself (a failure) was not stopped: clear the flag
    // here so that a later start begins a new run.
    e->running.exchange(false);
    if (e->didStop) e->didStop(e, e->context);
}

// Marks the AirPlay/RAOP (or Cast) records of a vanished service gone. The list lock is held.
void removeService(TWMDNSEnumerate *e, TWMDNSServiceKind kind, const char *instance, const char *name)
{
    bool isGoogle = kind == kTWMDNSKindCast;
    TW_LOGV(kTag, "TWMDNS Remove device with name: %s isGoogle: %i\n", name, isGoogle);
    const char *mergedName = name;
    auto byInstance = [&](TWMDNSServiceKind k) -> MVDevice * {
        auto found = e->byInstance[k].find(instance);
        return found == e->byInstance[k].end() ? nullptr : found->second;
    };
    if (isGoogle) {
        if (MVDevice *d = byInstance(kTWMDNSKindCast)) {
            mergedName = text(d->name);
            forget(d);
        }
    } else {
        MVDevice *own = byInstance(kind);
        MVDevice *raop = kind == kTWMDNSKindRAOP ? own : TWListGetMVDeviceForName(e->services[kTWMDNSKindRAOP], name);
        MVDevice *airplay =
            kind == kTWMDNSKindAirPlay ? own : TWListGetMVDeviceForName(e->services[kTWMDNSKindAirPlay], name);
        if (raop) forget(raop);
        if (airplay) forget(airplay);
    }
    uint32_t bits = isGoogle ? kMVDeviceProtocolCast : kMVDeviceProtocolAirPlayFamily;
    for (TWList *node = e->merged; node && mergedName; node = node->next) {
        MVDevice *entry = static_cast<MVDevice *>(node->data);
        if ((entry->supportedProtocols & bits) && CStringEqualToCString(text(entry->name), mergedName)) {
            forget(entry);
            break;
        }
    }
}

bool sameAddress(const MVDevice *device, const char *address)
{
    return device && CStringEqualToCString(text(device->address), address);
}

// A visible, resolved service record of any kind that is the same receiver
// as the merged entry. The list lock is held.
bool announcedElsewhere(TWMDNSEnumerate *e, const MVDevice *entry)
{
    for (TWList *list : e->services)
        for (TWList *node = list; node; node = node->next) {
            const MVDevice *r = static_cast<MVDevice *>(node->data);
            if (r->isVisible && r->address && r->name && MVDeviceEquals(r, entry)) return true;
        }
    return false;
}

} // namespace

TWMDNSServiceKind TWMDNSKindForType(const char *type)
{
    if (!type) return kTWMDNSKindNone;
    for (int k = 0; k < 3; k++) {
        size_t length = std::strlen(kTypes[k]) - 1; // with or without the final "."
        if (std::strncmp(type, kTypes[k], length) == 0 && (type[length] == 0 || std::strcmp(type + length, ".") == 0))
            return TWMDNSServiceKind(k);
    }
    return kTWMDNSKindNone;
}

TWMDNSEnumerate *TWMDNSEnumerateCreate(TWMDNSEnumerateCallback devicesUpdated, void *context)
{
    TWMDNSEnumerate *e = new (std::nothrow) TWMDNSEnumerate;
    if (!e) return nullptr;
    e->devicesUpdated = devicesUpdated;
    e->context = context;
    e->updateTimer = TWTimerCreate(e, updateTimerFired, 0.75);
    if (!e->updateTimer) {
        delete e;
        return nullptr;
    }
    TWTimerSetRepeats(e->updateTimer, false);
    TWString *name = TWSTR("MDNS Update");
    TWTimerSetName(e->updateTimer, name);
    return e;
}

void TWMDNSEnumerateDestroy(TWMDNSEnumerate *e)
{
    if (!e) return;
    // A refresh under way ends with a start, which takes the thread lock:
    // joined outside it.
    std::thread refresh;
    {
        std::lock_guard<std::mutex> lock(e->threadLock);
        refresh = std::move(e->refreshThread);
    }
    if (refresh.joinable()) refresh.join();
    while (e->starting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopInternal(e, true);
    TWTimerDestroy(e->updateTimer);
    TWTimer *window;
    {
        std::lock_guard<std::mutex> lock(e->timerLock);
        window = e->windowTimer;
        e->windowTimer = nullptr;
    }
    TWTimerDestroy(window); // joins a window end that still runs on it
    {
        // A window end that stopped the browse took its timer with it and
        // goes on without one: wait until it has left.
        std::unique_lock<std::mutex> lock(e->timerLock);
        e->windowEndsDone.wait(lock, [e] { return e->windowEndsRunning == 0; });
    }
    for (TWList *list : e->services) releaseDevices(list);
    releaseDevices(e->merged);
    releaseDevices(e->retired);
    releaseQueue(e->queryQueue);
    TWListDestroy(e->pendingResolves);
    delete e;
}

void TWMDNSEnumerateStart(TWMDNSEnumerate *e)
{
    if (!e) return;
    std::lock_guard<std::mutex> lock(e->threadLock);
    if (e->running.load() || e->starting.load()) return;
    e->starting = true;
    if (e->browseThread.joinable()) {
        // A run that ended by itself: its thread is leaving or gone.
        if (e->browseThread.get_id() == std::this_thread::get_id())
            e->browseThread.detach();
        else
            e->browseThread.join();
    }
    e->browseThread = std::thread(threadProc, e);
}

void TWMDNSEnumerateStop(TWMDNSEnumerate *e)
{
    if (e) stopInternal(e, true);
}

void TWMDNSEnumerateRefresh(TWMDNSEnumerate *e)
{
    if (!e || e->refreshing.exchange(true)) return;
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(e->threadLock);
        previous = std::move(e->refreshThread);
    }
    if (previous.joinable()) previous.join(); // it cleared `refreshing` as its last step
    std::lock_guard<std::mutex> lock(e->threadLock);
    e->refreshThread = std::thread([e] {
        TWThreadSetName("MDNS Refresh");
        TW_LOGI(kTag, "Refreshing MDNS, waiting on server start: %i\n", 0);
        stopInternal(e, true);
        TW_LOGI(kTag, "Restarting after refresh\n");
        TWMDNSEnumerateStart(e);
        e->refreshing = false;
    });
}

void TWMDNSRestartServer(TWMDNSEnumerate *e)
{
    if (!e) return;
    TW_LOGI(kTag, "TWMDNSEnumerate Restart Server.\n");
    stopInternal(e, true);
    {
        std::lock_guard<std::mutex> lock(e->listLock);
        for (TWList *&list : e->services) {
            releaseDevices(list);
            list = nullptr;
        }
        for (auto &map : e->byInstance) map.clear();
        releaseDevices(e->merged);
        releaseDevices(e->retired);
        e->merged = e->retired = nullptr;
    }
    TW_LOGI(kTag, "TWMDNSEnumerate restarting Enumerate.\n");
    TWMDNSEnumerateStart(e);
}

static TWList *mergedDevicesLocked(TWMDNSEnumerate *e);

TWList *TWMDNSEnumerateGetDevices(TWMDNSEnumerate *e)
{
    if (!e) return nullptr;
    std::lock_guard<std::mutex> lock(e->listLock);
    return mergedDevicesLocked(e);
}

TWList *TWMDNSEnumerateCopyDevices(TWMDNSEnumerate *e)
{
    if (!e) return nullptr;
    std::lock_guard<std::mutex> lock(e->listLock);
    TWList *copy = nullptr;
    for (TWList *node = mergedDevicesLocked(e); node; node = node->next) {
        MVDevice *record = MVDeviceCopy(static_cast<MVDevice *>(node->data));
        if (!record) continue;
        copy = MVDeviceAppend(copy, record);
        MVDeviceRelease(record);
    }
    return copy;
}

static TWList *mergedDevicesLocked(TWMDNSEnumerate *e)
{
    for (int kind : {kTWMDNSKindAirPlay, kTWMDNSKindRAOP, kTWMDNSKindCast}) {
        for (TWList *node = e->services[kind]; node; node = node->next) {
            MVDevice *record = static_cast<MVDevice *>(node->data);
            if (!record->isVisible) {
                // Unlinked entries stay alive until a restart or Destroy: the
                // owner may still be using them. An entry that another service
                // of the receiver still announces stays listed.
                for (TWList *m = e->merged; m; m = m->next) {
                    if (!MVDeviceEquals(static_cast<MVDevice *>(m->data), record)) continue;
                    if (announcedElsewhere(e, static_cast<MVDevice *>(m->data))) break;
                    e->retired = TWListAppend(e->retired, m->data, m->size);
                    e->merged = TWListRemoveLink(e->merged, m);
                    TWListFree(m);
                    break;
                }
                continue;
            }
            if (!record->address || !record->name) continue;
            MVDevice *entry = TWListGetMatchingDevice(e->merged, record);
            if (!entry) {
                MVDevice *copy = MVDeviceCopy(record);
                e->merged = MVDeviceAppend(e->merged, copy);
                MVDeviceRelease(copy);
                continue;
            }
            if (kind == kTWMDNSKindRAOP) {
                if (record->deviceType == kMVDeviceTypeAudioAccessory && entry->deviceType == kMVDeviceTypeAppleTV)
                    narrowToSpeaker(entry, kMVDeviceTypeAudioAccessory);
                record->mirroringPort = entry->mirroringPort;
                record->mediaPort = entry->mediaPort;
                record->maxMediaResWidth = entry->maxMediaResWidth;
                record->maxMediaResHeight = entry->maxMediaResHeight;
            }
            MVDeviceUpdateIfIneeded(entry, record);
        }
    }
    e->merged = TWListSortUsingFunction(e->merged, MVDeviceNameCompare, nullptr);
    return e->merged;
}

void TWMDNSEnumerateSetIsListVisible(TWMDNSEnumerate *e, bool visible) { if (e) e->listVisible = visible; }
bool TWMDNSEnumerateIsRunning(TWMDNSEnumerate *e) { return e && e->running.load(); }
bool TWMDNSEnumerateGetIsMdnsResponderServiceRunning(TWMDNSEnumerate *e) { return e && e->responderRunning.load(); }
void TWMDNSEnumerateSetSaveMDNSRecordInMVDevice(TWMDNSEnumerate *e, bool keep) { if (e) e->keepTxtRecords = keep; }
void TWMDNSEnumerateSetResolveIPAddressInBrowse(TWMDNSEnumerate *e, bool r) { if (e) e->resolveIPAddressInBrowse = r; }
void TWMDNSEnumerateDisableDeviceIDNormalization(TWMDNSEnumerate *e, bool d) { if (e) e->normalizationDisabled = d; }
void TWMDNSEnumerateSetDidStartCallback(TWMDNSEnumerate *e, TWMDNSEnumerateCallback c) { if (e) e->didStart = c; }
void TWMDNSSetDirectQueryCallback(TWMDNSEnumerate *e, TWMDNSEnumerateDeviceCallback c) { if (e) e->resolveFinished = c; }
void TWMDNSSetDidStopCallback(TWMDNSEnumerate *e, TWMDNSEnumerateCallback c) { if (e) e->didStop = c; }

void TWMDNSEnumerateSetBrowseTimeInterval(TWMDNSEnumerate *e, double seconds)
{
    if (!e || !(seconds > 0)) return;
    std::lock_guard<std::mutex> lock(e->timerLock);
    e->windowLength = seconds;
}

double TWMDNSEnumerateGetBrowseProgressDuration(TWMDNSEnumerate *e)
{
    if (!e) return -1.0;
    std::lock_guard<std::mutex> lock(e->timerLock);
    return e->windowTimer ? TWTimerGetDurationSinceStart(e->windowTimer) : -1.0;
}

void TWMDNSEnumerateCheckoutSuspectedLostDevice(void) {}

void TWMDNSStartWindowTimer(TWMDNSEnumerate *e)
{
    TWTimer *old, *timer;
    {
        std::lock_guard<std::mutex> lock(e->timerLock);
        old = e->windowTimer; // left stopped by a run that ended by itself
        timer = TWTimerCreate(e, windowEnded, e->windowLength);
        e->windowTimer = timer;
        if (timer) {
            TWTimerSetRepeats(timer, true);
            TWTimerSetName(timer, TWSTR("MDNS Window"));
            TWTimerStart(timer);
        }
    }
    TWTimerDestroy(old);
}

void TWMDNSStopWindowTimer(TWMDNSEnumerate *e)
{
    // The browse thread only stops the timer: a window end may be joining
    // this very thread, so waiting here for its callback could never end.
    // The stopped timer is freed by the next run, a stop or Destroy.
    std::lock_guard<std::mutex> lock(e->timerLock);
    TWTimerStop(e->windowTimer);
}

TWList *TWMDNSTakePendingResolves(TWMDNSEnumerate *e)
{
    std::lock_guard<std::mutex> lock(e->listLock);
    TWList *pending = e->pendingResolves;
    e->pendingResolves = nullptr;
    return pending;
}

void TWMDNSResolveDeviceTxtRecord(TWMDNSEnumerate *e, MVDevice *device)
{
    if (!e || !device) return;
    std::lock_guard<std::mutex> lock(e->listLock);
    device->resolveOnly = true;
    device->enumerator = e;
    e->pendingResolves = TWListAppend(e->pendingResolves, device, sizeof(MVDevice));
}

void TWMDNSHandleNewService(TWMDNSEnumerate *e, bool added, bool batchEnded, int interfaceIndex, const char *instance,
                            const char *serviceType, const char *domain, MVDevice *found)
{
    {
        std::lock_guard<std::mutex> lock(e->listLock);
        TWMDNSServiceKind kind = TWMDNSKindForType(serviceType);
        if (instance && kind != kTWMDNSKindNone) {
            std::string name = instance, deviceId;
            bool named = true;
            if (kind == kTWMDNSKindRAOP) {
                std::vector<std::string> parts = split(instance, '@');
                named = parts.size() == 2 && !parts[1].empty();
                if (named) {
                    name = parts[1];
                    deviceId = parts[0];
                    for (char &c : deviceId) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                }
            }
            if (!named) {
                // Without "MAC@name" the service can never be merged or found again.
                TW_LOGV(kTag, "Ignoring audio service without a receiver name: %s\n", instance);
            } else if (added) {
                auto &index = e->byInstance[kind];
                auto at = index.find(instance);
                MVDevice *record = at == index.end() ? nullptr : at->second;
                if (!record) {
                    record = MVDeviceCreate();
                    record->enumerator = e;
                    setString(record, MVDeviceSetName, name.c_str());
                    if (!deviceId.empty()) setString(record, MVDeviceSetDeviceId, deviceId.c_str());
                    e->services[kind] = MVDeviceAppend(e->services[kind], record);
                    MVDeviceRelease(record);
                    index[instance] = record;
                }
                if (found) {
                    record->supportedProtocols |= found->supportedProtocols;
                    if (found->ipAddress) MVDeviceSetIPAddress(record, found->ipAddress);
                }
                record->browseGeneration = e->browseCount.load();
                wallClockNow(record);
                if (!record->address && !record->isResolving) {
                    record->isResolving = true;
                    if (!TWMDNSBackendStartResolve(e, record, interfaceIndex, instance, kTypes[kind], domain))
                        record->isResolving = false; // the next announcement tries again
                }
                record->isVisible = true;
            } else {
                TW_LOGV(kTag, "Service %s was removed. isGoogle: %i\n", instance, kind == kTWMDNSKindCast);
                removeService(e, kind, instance, name.c_str());
            }
        }
        if (batchEnded) {
            e->noMoreComing = true;
            TW_LOGV(kTag, "mDNS no more devices incoming!\n");
            staleCheck(e);
        }
    }
    if (batchEnded && e->devicesUpdated) TWTimerRestart(e->updateTimer);
}

void TWMDNSApplyTxtRecord(TWMDNSEnumerate *e, MVDevice *d, TWMDNSServiceKind kind, const uint8_t *txt,
                          uint16_t txtLength)
{
    std::string v;
    if (txtValue(txt, txtLength, "rmodel", v)) d->isLegacyAirPlay = true;
    if (kind == kTWMDNSKindRAOP) {
        if (txtValue(txt, txtLength, "cn", v)) {
            static const uint32_t modes[] = {kMVDeviceAudioModeL16, kMVDeviceAudioModeALAC, kMVDeviceAudioModeAAC,
                                             kMVDeviceAudioModeAAC_ELD};
            uint32_t audioModes = 0;
            for (const std::string &part : split(v, ',')) {
                long n;
                if (wholeNumber(part, n) && n >= 0 && n <= 3) audioModes |= modes[n];
            }
            d->audioModes = audioModes;
        }
        if (txtValue(txt, txtLength, "vs", v)) std::sscanf(v.c_str(), "%lf", &d->sourceVersion);
        if (txtValue(txt, txtLength, "et", v)) {
            for (const std::string &part : split(v, ',')) {
                long n;
                if (wholeNumber(part, n) && n >= 0 && n < 32) d->airplayEncryptionTypes |= 1u << n;
            }
        }
        if (txtValue(txt, txtLength, "sf", v)) d->statusFlags = uint32_t(std::strtoul(v.c_str(), nullptr, 0));
    }
    if (txtValue(txt, txtLength, "manufacturer", v) && v == "Sonos") narrowToSpeaker(d, kMVDeviceTypeSpeaker);
    for (const char *key : {"features", "ft"}) {
        if (!txtValue(txt, txtLength, key, v)) continue;
        // One or two hexadecimal numbers: the low 32 bits, then the high 32 bits.
        std::vector<std::string> parts = split(v, ',');
        if (parts.size() > 2) continue;
        uint64_t features = std::strtoull(parts[0].c_str(), nullptr, 16);
        if (parts.size() == 2) features |= std::strtoull(parts[1].c_str(), nullptr, 16) << 32;
        d->features = int64_t(features);
        if ((features & 0x200) && (features & 0x80))
            d->supportedProtocols = 0x7;
        else if (features & 0x200)
            narrowToSpeaker(d, kMVDeviceTypeSpeaker);
    }
    if (kind == kTWMDNSKindAirPlay) {
        if (txtValue(txt, txtLength, "flags", v)) d->statusFlags = uint32_t(std::strtoul(v.c_str(), nullptr, 0));
        if (txtValue(txt, txtLength, "model", v)) {
            std::string model = v;
            for (size_t at; (at = model.find("AppleTV")) != std::string::npos;) model.erase(at, 7);
            long major;
            if (wholeNumber(split(model, ',')[0], major) && major >= 6) {
                d->maxMediaResWidth = 3840;
                d->maxMediaResHeight = 2160;
            }
            if (contains(v, "AudioAccessory")) narrowToSpeaker(d, kMVDeviceTypeAudioAccessory);
        }
        if (txtValue(txt, txtLength, "manufacturer", v) && !contains(v, "Apple") && (d->features & 0x200) &&
            (d->features & 0x80))
            d->deviceType = kMVDeviceTypeThirdPartyAirPlay;
    }
    if (txtValue(txt, txtLength, "srcvers", v)) std::sscanf(v.c_str(), "%lf", &d->sourceVersion);
    bool keepIds = e && e->normalizationDisabled.load();
    if (kind == kTWMDNSKindCast && !d->deviceId && txtValue(txt, txtLength, "id", v))
        setString(d, MVDeviceSetDeviceId, normalizeDeviceId(v, keepIds).c_str());
    if (!d->deviceId && txtValue(txt, txtLength, "deviceid", v))
        setString(d, MVDeviceSetDeviceId, normalizeDeviceId(v, keepIds).c_str());
    if (d->deviceType == kMVDeviceTypeUnknown && txtValue(txt, txtLength, "am", v)) {
        if (contains(v, "AirPort") || !contains(v, "AppleTV")) narrowToSpeaker(d, kMVDeviceTypeSpeaker);
        if (contains(v, "AudioAccessory")) narrowToSpeaker(d, kMVDeviceTypeAudioAccessory);
    }
    if (kind == kTWMDNSKindRAOP && !txtHasKey(txt, txtLength, "am") && d->deviceType == kMVDeviceTypeUnknown)
        narrowToSpeaker(d, kMVDeviceTypeSpeaker);
    if (d->deviceType == kMVDeviceTypeUnknown) {
        if (txtValue(txt, txtLength, "rmodel", v)) {
            d->deviceType = contains(v, "MacBook")   ? kMVDeviceTypeMacBook
                            : contains(v, "MacPro")  ? kMVDeviceTypeMacPro
                            : contains(v, "Macmini") ? kMVDeviceTypeMacMini
                            : contains(v, "PC")      ? kMVDeviceTypePC
                            : contains(v, "Android") ? kMVDeviceTypeAndroid
                                                     : kMVDeviceTypeOtherHost;
        } else {
            d->deviceType = kMVDeviceTypeAppleTV;
        }
    }
    if (txtValue(txt, txtLength, "pin", v) && trueFlag(v)) d->hasPin = true;
    if (txtValue(txt, txtLength, "pw", v) && trueFlag(v)) d->hasPassword = true;
}

void TWMDNSHandleResolved(TWMDNSEnumerate *e, MVDevice *d, const char *fullName, const char *hostTarget,
                          uint16_t port, const uint8_t *txt, uint16_t txtLength, const char *ipAddress)
{
    TWMDNSServiceKind kind = TWMDNSKindForType(fullName);
    bool lookUp = false;
    {
        std::lock_guard<std::mutex> lock(e->listLock);
        TWData *record = e->keepTxtRecords.load() ? TWDataWithBytes(txt, txtLength) : nullptr;
        std::string v;
        switch (kind) {
        case kTWMDNSKindRAOP:
            d->audioPort = port;
            if (port == 47000) d->mirroringPort = 7100;
            d->supportedProtocols |= kMVDeviceProtocolAirPlayAudio;
            if (record) MVDeviceSetAudioTxtRecord(d, record);
            break;
        case kTWMDNSKindAirPlay:
            d->mediaPort = port;
            d->mirroringPort = d->audioPort == 47000 ? 7100 : port;
            d->supportedProtocols |= kMVDeviceProtocolAirPlayMirroring | kMVDeviceProtocolAirPlayMedia;
            if (record) MVDeviceSetMirroringTxtRecord(d, record);
            break;
        case kTWMDNSKindCast:
            d->mirroringPort = d->audioPort = d->mediaPort = port;
            d->supportedProtocols = kMVDeviceProtocolCast | kMVDeviceProtocolCastAudio;
            d->deviceType = kMVDeviceTypeCast;
            d->audioModes = kMVDeviceAudioModeOpus;
            d->underscan = 0.05f;
            if (txtValue(txt, txtLength, "fn", v)) setString(d, MVDeviceSetName, v.c_str());
            if (txtValue(txt, txtLength, "md", v)) {
                if (v == "Chromecast Audio" || contains(v, "Music Flow")) {
                    d->supportedProtocols = kMVDeviceProtocolCastAudio;
                    d->deviceType = kMVDeviceTypeSpeaker;
                }
                if (v == "Chromecast Ultra") {
                    d->maxMediaResWidth = 3840;
                    d->maxMediaResHeight = 2160;
                }
            }
            if (record) MVDeviceSetMirroringTxtRecord(d, record);
            break;
        case kTWMDNSKindNone: break;
        }
        TWObjectRelease(record);
        TWMDNSApplyTxtRecord(e, d, kind, txt, txtLength);
        if (!d->address) setString(d, MVDeviceSetAddress, hostTarget);
        // The resolve answers the address too, so connecting never depends on
        // a ".local" name look-up; link-local addresses are not used.
        if (ipAddress && *ipAddress && std::strncmp(ipAddress, "169", 3) != 0)
            setString(d, MVDeviceSetIPAddress, ipAddress);
        lookUp = !d->ipAddress && e->resolveIPAddressInBrowse.load() && d->address;
    }
    if (lookUp) {
        TWString *address = TWMDNSGetAddressForDevice(nullptr, d);
        std::lock_guard<std::mutex> lock(e->listLock);
        if (address) MVDeviceSetIPAddress(d, address);
        TWStringRelease(address);
    }
    bool resolveOnly;
    {
        std::lock_guard<std::mutex> lock(e->listLock);
        d->isResolving = false;
        resolveOnly = d->resolveOnly;
        if (!resolveOnly && kind != kTWMDNSKindNone) MVDeviceListUpdateMatchingDevices(e->services[kind], d);
    }
    if (resolveOnly && e->resolveFinished) e->resolveFinished(e, d, e->context);
}

void TWMDNSForgetUnfinishedResolves(TWMDNSEnumerate *e)
{
    std::lock_guard<std::mutex> lock(e->listLock);
    for (int kind : {kTWMDNSKindAirPlay, kTWMDNSKindRAOP, kTWMDNSKindCast}) {
        for (TWList *node = e->services[kind]; node; node = node->next)
            static_cast<MVDevice *>(node->data)->isResolving = false;
    }
}

void TWMDNSHandleResolveFailed(TWMDNSEnumerate *e, MVDevice *d, int error)
{
    TW_LOGI(kTag, "mDNS: Resolve Callback error: %i\n", error);
    bool resolveOnly;
    {
        std::lock_guard<std::mutex> lock(e->listLock);
        resolveOnly = d->resolveOnly;
        if (resolveOnly) {
            d->isResolving = false;
            d->resolveFailed = true;
        }
    }
    if (resolveOnly && e->resolveFinished) e->resolveFinished(e, d, e->context);
}

void TWMDNSOpenDirectSocket(TWMDNSEnumerate *e)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TW_LOGI(kTag, "mDNS: Failed to create socket for direct FD\n");
        return;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in any {};
    any.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
        TW_LOGI(kTag, "mDNS: Failed to bind for direct FD\n");
        close(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(e->queryLock);
    e->directSocket = fd;
}

void TWMDNSCloseDirectSocket(TWMDNSEnumerate *e)
{
    TWList *queue;
    {
        std::lock_guard<std::mutex> lock(e->queryLock);
        if (e->directSocket >= 0) close(e->directSocket);
        e->directSocket = -1;
        queue = e->queryQueue;
        e->queryQueue = nullptr;
    }
    releaseQueue(queue);
}

int TWMDNSDirectSocket(TWMDNSEnumerate *e)
{
    std::lock_guard<std::mutex> lock(e->queryLock);
    return e->directSocket;
}

void TWMDNSEnumerateCheckoutSuspectedDevice(TWMDNSEnumerate *e, MVDevice *device, uint32_t protocols,
                                            const char *const *serviceTypes, int32_t count)
{
    if (!e || !device) return;
    const char *address = text(device->address);
    {
        std::lock_guard<std::mutex> lock(e->listLock);
        if (MVDevice *entry = TWListGetMVDeviceForAddress(e->merged, address)) {
            entry->supportedProtocols |= protocols;
            return;
        }
    }
    std::lock_guard<std::mutex> lock(e->queryLock);
    for (TWList *node = e->queryQueue; node; node = node->next) {
        if (sameAddress(static_cast<QueryEntry *>(node->data)->device, address)) {
            TW_LOGV(kTag, "mDNS: Already in query queue\n");
            return;
        }
    }
    if (e->directSocket < 0 || count <= 0 || !serviceTypes || !address) return;
    MVDevice *asked = NewQueryDevice(device, protocols);
    address = text(asked->address);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    bool valid = inet_pton(AF_INET, address, &to.sin_addr) == 1;
    for (int32_t i = 0; i < count; i++) {
        if (!serviceTypes[i]) continue;
        std::string name = std::string(serviceTypes[i]) + "local";
        uint8_t question[512];
        int length = TWMDNSCreateDirectServiceQuery(name.c_str(), question, sizeof(question));
        if (length < 0) continue;
        QueryEntry *entry = new QueryEntry{MVDeviceRetain(asked), string(serviceTypes[i])};
        e->queryQueue = TWListAppend(e->queryQueue, entry, sizeof(QueryEntry));
        if (!valid || sendto(e->directSocket, question, size_t(length), 0, reinterpret_cast<sockaddr *>(&to),
                             sizeof(to)) != length)
            TW_LOGI(kTag, "mDNS: Failed to direct query %s\n", address);
    }
    MVDeviceRelease(asked);
}

void TWMDNSHandleDirectDatagram(TWMDNSEnumerate *e, const uint8_t *bytes, size_t length, const char *sender)
{
    {
        // Only an address that was asked may answer.
        std::lock_guard<std::mutex> lock(e->queryLock);
        bool asked = false;
        for (TWList *node = e->queryQueue; node && !asked; node = node->next)
            asked = sameAddress(static_cast<QueryEntry *>(node->data)->device, sender);
        if (!asked) return;
    }
    TWMDNSDirectAnswer answers[kTWMDNSDirectAnswersMax];
    int count = TWMDNSParseDirectQueryResponseForNames(bytes, length, answers);
    for (int i = 0; i < count; i++) {
        QueryEntry *match = nullptr;
        {
            std::lock_guard<std::mutex> lock(e->queryLock);
            for (TWList *node = e->queryQueue; node; node = node->next) {
                QueryEntry *entry = static_cast<QueryEntry *>(node->data);
                if (sameAddress(entry->device, sender) && CStringEqualToCString(text(entry->type), answers[i].ownerName)) {
                    match = entry;
                    e->queryQueue = TWListRemoveLink(e->queryQueue, node);
                    TWListFree(node);
                    break;
                }
            }
        }
        if (!match) continue;
        // The queue's copy carries the bits to add to the listed receiver.
        TWMDNSHandleNewService(e, true, e->browseSettled, 0, answers[i].instanceName, answers[i].ownerName, "local.",
                               match->device);
        MVDeviceRelease(match->device);
        TWStringRelease(match->type);
        delete match;
    }
}

bool TWMDNSParseMirroringMDNSRecordData(MVDevice *d, TWData *record)
{
    if (!d || !record || TWDataGetLength(record) == 0) return false;
    const uint8_t *txt = TWDataGetBytes(record);
    uint16_t length = uint16_t(std::min<uint32_t>(TWDataGetLength(record), 0xFFFF));
    std::string v;
    if ((d->supportedProtocols & kMVDeviceProtocolCast) && !d->deviceId && txtValue(txt, length, "id", v))
        setString(d, MVDeviceSetDeviceId, normalizeDeviceId(v, false).c_str());
    if (d->supportedProtocols & kMVDeviceProtocolAirPlayMirroring) {
        if (!d->deviceId && txtValue(txt, length, "deviceid", v))
            setString(d, MVDeviceSetDeviceId, normalizeDeviceId(v, false).c_str());
        if (txtValue(txt, length, "rmodel", v)) {
            d->isLegacyAirPlay = true;
            d->deviceType = contains(v, "MacBook")   ? kMVDeviceTypeMacBook
                            : contains(v, "MacPro")  ? kMVDeviceTypeMacPro
                            : contains(v, "Macmini") ? kMVDeviceTypeMacMini
                            : contains(v, "PC")      ? kMVDeviceTypePC
                            : contains(v, "Android") ? kMVDeviceTypeAndroid
                                                     : kMVDeviceTypeOtherHost;
        }
        if (txtValue(txt, length, "srcvers", v)) std::sscanf(v.c_str(), "%lf", &d->sourceVersion);
    }
    if (txtValue(txt, length, "pin", v) && trueFlag(v)) d->hasPin = true;
    if (txtValue(txt, length, "pw", v) && trueFlag(v)) d->hasPassword = true;
    return true;
}

bool TWMDNSParseMirroringMDNSRecord(MVDevice *d, TWString *base64Record)
{
    if (!d || !base64Record || TWStringGetLength(base64Record) == 0) return false;
    size_t length = 0;
    uint8_t *bytes = mvep_base64_decode(TWStringCString(base64Record), TWStringGetLength(base64Record), &length);
    if (!bytes) return false;
    TWData *record = TWDataWithBytes(bytes, uint32_t(length));
    std::free(bytes);
    bool ok = TWMDNSParseMirroringMDNSRecordData(d, record);
    TWObjectRelease(record);
    return ok;
}

TWString *TWMDNSGetAddressForDevice(void *, MVDevice *device)
{
    if (!device || !device->address) return nullptr;
    int error = 0;
    TWString *answered = nullptr;
    TWString *address = TWMDNSBackendLookupAddress(text(device->address), &answered, &error);
    TWStringRelease(answered);
    if (error) TW_LOGI(kTag, "mDNS: Get Address Info Failed: %i\n", error);
    if (address && std::strncmp(text(address), "169", 3) == 0) {
        TWStringRelease(address);
        address = nullptr;
    }
    if (!address && !error) TW_LOGI(kTag, "Failed to get address info on device name: %s\n", text(device->address));
    return address;
}

void TWMDNSGetAddressForDeviceAsync(void *context, MVDevice *device, TWMDNSAddressCallback callback, void *extra)
{
    if (!device) return;
    MVDeviceRetain(device);
    device->queryPending = true;
    std::thread([context, device, callback, extra] {
        TWThreadSetName("MDNS Address");
        TW_LOGI(kTag, "Resolve Address Thread Start.\n");
        TWString *address = TWMDNSGetAddressForDevice(nullptr, device);
        if (address && device->name)
            TW_LOGI(kTag, "Resolved %s to Service address: %s name: %s\n", text(device->address), text(address),
                    text(device->name));
        if (!address) device->queryPending = false;
        if (callback) callback(context, device, address, address ? 0 : -1, extra);
        TWStringRelease(address);
        MVDeviceRelease(device);
        TW_LOGI(kTag, "Resolve Address Thread Exit.\n");
    }).detach();
}

bool TWMDNSQueryDevice(TWMDNSEnumerate *e, MVDevice *device, TWString *hostName)
{
    if (!device) return false;
    device->isResolving = true;
    device->resolveFailed = false;
    device->enumerator = e;
    int error = 0;
    TWString *answered = nullptr;
    TWString *address = hostName ? TWMDNSBackendLookupAddress(text(hostName), &answered, &error) : nullptr;
    if (address && std::strncmp(text(address), "169", 3) != 0) {
        MVDeviceSetIPAddress(device, address);
        MVDeviceSetAddress(device, answered ? answered : hostName);
        TW_LOGI(kTag, "Service address: %s name: %s\n", text(address), text(device->address));
    } else {
        if (error) TW_LOGI(kTag, "mDNS: Failed to DNSServiceGetAddrInfo: %i\n", error);
        device->resolveFailed = true;
    }
    TWStringRelease(address);
    TWStringRelease(answered);
    device->isResolving = false;
    return !device->resolveFailed;
}
