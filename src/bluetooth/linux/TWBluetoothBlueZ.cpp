// The shared scanner on BlueZ over the system bus: discovery on the first
// adapter in periods, advertisements read from the devices' ManufacturerData.
// One thread ("mv.bluetooth") owns the bus connection and the period timing.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bluetooth/TWBluetoothEnumerate.h"
#include "bluetooth/TWBluetoothScanner.h"
#include "twfoundation/logger/TWLog.h"

namespace {
const char *const kTag = "BLUETOOTH";
constexpr auto kScanPeriod = std::chrono::seconds(3);
constexpr auto kPause = std::chrono::seconds(5);

struct Scanner {
    std::mutex lock; // guards both dictionaries
    std::map<std::string, std::string> current;
    std::map<std::string, std::string> upcoming;
    std::mutex delegateLock; // held while the delegate is told
    TWBluetoothScannerDelegate delegateFunction = nullptr;
    void *delegate = nullptr;
    std::atomic<bool> supported{false};
    std::atomic<bool> scanning{false};
    // Start-up: at most one thread at a time. A failed start is tried again
    // at the next use (its warning is logged once), and a thread that lost
    // its bus ends, so the next use starts the scanner again.
    std::mutex startLock;
    bool threadRunning = false;
    bool warned = false;
    sd_bus *bus = nullptr; // the thread's own while it runs
    std::string adapter;
};

Scanner &scanner()
{
    static Scanner *shared = new Scanner; // lives for the whole process, as its thread does
    return *shared;
}

// Reads Name and ManufacturerData out of a Device1 property array (a{sv}).
void readDeviceProperties(sd_bus_message *m, std::string *name,
                          std::vector<std::pair<uint16_t, std::vector<uint8_t>>> *data)
{
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char *key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) break;
        if (strcmp(key, "Name") == 0 && sd_bus_message_enter_container(m, 'v', "s") > 0) {
            const char *value = nullptr;
            if (sd_bus_message_read(m, "s", &value) >= 0 && value) *name = value;
            sd_bus_message_exit_container(m);
        } else if (strcmp(key, "ManufacturerData") == 0 &&
                   sd_bus_message_enter_container(m, 'v', "a{qv}") > 0) {
            sd_bus_message_enter_container(m, 'a', "{qv}");
            while (sd_bus_message_enter_container(m, 'e', "qv") > 0) {
                uint16_t company = 0;
                sd_bus_message_read(m, "q", &company);
                if (sd_bus_message_enter_container(m, 'v', "ay") > 0) {
                    const void *bytes = nullptr;
                    size_t length = 0;
                    if (sd_bus_message_read_array(m, 'y', &bytes, &length) >= 0)
                        data->push_back(
                            {company, std::vector<uint8_t>(static_cast<const uint8_t *>(bytes),
                                                           static_cast<const uint8_t *>(bytes) + length)});
                    sd_bus_message_exit_container(m);
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

// Any Device1 change during a period: read the device's current name and
// manufacturer data.
void inspectDevice(sd_bus *bus, const char *path)
{
    Scanner &s = scanner();
    if (!s.scanning || !path || strncmp(path, s.adapter.c_str(), s.adapter.size()) != 0) return;
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(bus, "org.bluez", path, "org.freedesktop.DBus.Properties", "GetAll", nullptr,
                           &reply, "s", "org.bluez.Device1") < 0)
        return;
    std::string name;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> data;
    readDeviceProperties(reply, &name, &data);
    sd_bus_message_unref(reply);
    for (const auto &[company, bytes] : data) {
        std::string address = TWBluetoothReceiverAddress(company, bytes.data(), bytes.size());
        if (!address.empty()) TWBluetoothScannerSawAdvertisement(address, name.empty() ? "Apple TV" : name);
    }
}

int onInterfacesAdded(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *path = nullptr;
    if (sd_bus_message_read(m, "o", &path) >= 0) inspectDevice(sd_bus_message_get_bus(m), path);
    return 0;
}

int onPropertiesChanged(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) >= 0 && interface &&
        strcmp(interface, "org.bluez.Device1") == 0)
        inspectDevice(sd_bus_message_get_bus(m), sd_bus_message_get_path(m));
    return 0;
}

// The first object with org.bluez.Adapter1 whose Powered is true.
std::string findAdapter(sd_bus *bus)
{
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                           nullptr, &reply, "") < 0)
        return "";
    std::string found;
    sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (found.empty() && sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
        const char *path = nullptr;
        sd_bus_message_read(reply, "o", &path);
        sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
        while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
            const char *interface = nullptr;
            sd_bus_message_read(reply, "s", &interface);
            if (interface && strcmp(interface, "org.bluez.Adapter1") == 0) {
                int powered = 0;
                sd_bus_get_property_trivial(bus, "org.bluez", path, "org.bluez.Adapter1", "Powered", nullptr,
                                            'b', &powered);
                if (powered) found = path;
            }
            sd_bus_message_skip(reply, "a{sv}");
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    return found;
}

// Serves the bus until the deadline; false as soon as the bus is gone.
bool serveUntil(sd_bus *bus, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return false;
        if (r > 0) continue;
        uint64_t wait =
            uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count());
        if (sd_bus_wait(bus, wait) < 0) return false;
    }
}

void finishPeriod()
{
    Scanner &s = scanner();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.current.swap(s.upcoming);
        s.upcoming.clear();
    }
    s.scanning = false;
    std::lock_guard<std::mutex> guard(s.delegateLock);
    if (s.delegateFunction) s.delegateFunction(s.delegate);
}

void run()
{
    Scanner &s = scanner();
    sd_bus *bus = s.bus;
    sd_bus_match_signal(bus, nullptr, "org.bluez", nullptr, "org.freedesktop.DBus.ObjectManager",
                        "InterfacesAdded", onInterfacesAdded, nullptr);
    sd_bus_match_signal(bus, nullptr, "org.bluez", nullptr, "org.freedesktop.DBus.Properties",
                        "PropertiesChanged", onPropertiesChanged, nullptr);
    bool connected = true;
    while (connected) {
        s.scanning = true;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus, "org.bluez", s.adapter.c_str(), "org.bluez.Adapter1", "StartDiscovery",
                               &error, nullptr, "") < 0)
            TW_LOGW(kTag, "TWCoreBluetoothManager: discovery did not start: %s\n",
                    error.message ? error.message : "");
        sd_bus_error_free(&error);
        connected = serveUntil(bus, std::chrono::steady_clock::now() + kScanPeriod);
        if (!connected) break;
        sd_bus_call_method(bus, "org.bluez", s.adapter.c_str(), "org.bluez.Adapter1", "StopDiscovery", nullptr,
                           nullptr, "");
        finishPeriod();
        connected = serveUntil(bus, std::chrono::steady_clock::now() + kPause);
    }
    // The system bus went away (a restart, a logout): stop here instead of
    // starting periods that end at once; the next use connects again. One
    // last, empty period tells the owner that what it had is gone.
    TW_LOGW(kTag, "TWCoreBluetoothManager: the system bus is gone, Bluetooth LE discovery stops\n");
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.upcoming.clear();
    }
    finishPeriod();
    sd_bus_flush_close_unref(bus);
    std::lock_guard<std::mutex> guard(s.startLock);
    s.bus = nullptr;
    s.supported = false;
    s.threadRunning = false;
}

// Under the start lock.
bool start()
{
    Scanner &s = scanner();
    if (sd_bus_open_system(&s.bus) < 0) {
        if (!s.warned)
            TW_LOGI(kTag, "TWCoreBluetoothManager: no system bus, Bluetooth LE discovery is unavailable\n");
        s.warned = true;
        s.bus = nullptr;
        return false;
    }
    s.adapter = findAdapter(s.bus);
    if (s.adapter.empty()) {
        if (!s.warned)
            TW_LOGI(kTag, "TWCoreBluetoothManager: no powered Bluetooth adapter, discovery is unavailable\n");
        s.warned = true;
        sd_bus_flush_close_unref(s.bus);
        s.bus = nullptr;
        return false;
    }
    s.warned = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.current.clear();
        s.upcoming.clear();
    }
    s.supported = true;
    s.threadRunning = true;
    std::thread([] {
        pthread_setname_np(pthread_self(), "mv.bluetooth");
        run();
    }).detach();
    return true;
}
} // namespace

void TWBluetoothScannerSpoolUp(void)
{
    Scanner &s = scanner();
    std::lock_guard<std::mutex> guard(s.startLock);
    if (!s.threadRunning) start();
}
bool TWBluetoothScannerIsSupported(void)
{
    TWBluetoothScannerSpoolUp();
    return scanner().supported;
}

std::map<std::string, std::string> TWBluetoothScannerDevices(void)
{
    std::lock_guard<std::mutex> guard(scanner().lock);
    return scanner().current;
}

void TWBluetoothScannerSetDelegate(TWBluetoothScannerDelegate function, void *delegate)
{
    std::lock_guard<std::mutex> guard(scanner().delegateLock);
    scanner().delegateFunction = function;
    scanner().delegate = delegate;
}

void TWBluetoothScannerClearDelegate(void *delegate)
{
    std::lock_guard<std::mutex> guard(scanner().delegateLock);
    if (scanner().delegate != delegate) return;
    scanner().delegateFunction = nullptr;
    scanner().delegate = nullptr;
}

void TWBluetoothScannerSawAdvertisement(const std::string &address, const std::string &name)
{
    std::lock_guard<std::mutex> guard(scanner().lock);
    scanner().upcoming[address] = name;
}
