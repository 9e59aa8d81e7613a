// The sleep manager's Linux back end: power assertions are logind inhibitor
// locks ("idle" against display sleep, "sleep" against system sleep), held as
// long as the descriptor logind hands out stays open; the session queries read
// the caller's logind session. Without a system bus every call answers
// "unavailable": false or NULL.
//
// Callers include the connect path, so no call may wait long on the bus: a
// system bus whose logind is missing can hold a call until D-Bus's own 25-s
// timeout (activation that never comes when systemd is absent). Whether
// logind is there is asked of the bus itself first (NameHasOwner, which
// activates nothing), every call has a short timeout, and a missing bus or
// logind is remembered for the manager's life, said once in the log and not
// asked again.
//
// The main display sleeps when DPMS holds the monitor in any power level but
// On, or when the screen saver has blanked the screen; waking forces the DPMS
// level back to On and resets the screen saver, as user input would. Without
// an X server on DISPLAY the display counts as awake.
#include <fcntl.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "twfoundation/compatibility/TWSystemSleepManager.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kLogind = "org.freedesktop.login1";
const char *kLogindPath = "/org/freedesktop/login1";
const char *kManagerInterface = "org.freedesktop.login1.Manager";
const char *kSessionInterface = "org.freedesktop.login1.Session";

// The longest a call to the bus or to logind may take.
constexpr uint64_t kCallTimeoutMicroseconds = 2 * 1000 * 1000;

// Guarded by the manager's lock, which every back-end call holds.
struct LinuxSleepData {
    int inhibitor = -1;
    bool logindMissing = false; // no system bus, no logind on it, or it did not answer in time
};

void markLogindMissing(LinuxSleepData *state, const char *why)
{
    if (!state || state->logindMissing) return;
    state->logindMissing = true;
    // Expected without a login session manager (containers, headless
    // machines): said once, as information.
    TW_LOGI("COMPAT", "TWSystemSleepManager: logind is not available (%s): sleep is not held off while sending",
            why);
}

// A connection to the system bus with logind on it; bus is NULL when either
// is missing (remembered in state).
struct Bus {
    sd_bus *bus = nullptr;
    explicit Bus(LinuxSleepData *state)
    {
        if (state && state->logindMissing) return;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            bus = nullptr;
            markLogindMissing(state, strerror(-r));
            return;
        }
        sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int owned = 0;
        r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", kLogind);
        if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (r < 0 || !owned) {
            markLogindMissing(state, r < 0 ? "the system bus did not answer"
                                           : "no org.freedesktop.login1 on the system bus");
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
    // A call that failed for want of an answer: logind is there in name only.
    static void noteFailure(LinuxSleepData *state, int r)
    {
        if (r == -ETIMEDOUT) markLogindMissing(state, "it did not answer in time");
    }
};

// The object path of the caller's logind session.
std::string sessionPath(LinuxSleepData *state, sd_bus *bus)
{
    std::string id;
    if (const char *env = std::getenv("XDG_SESSION_ID"); env && *env) {
        id = env;
    } else {
        char *session = nullptr;
        if (sd_pid_get_session(0, &session) >= 0 && session) id = session;
        std::free(session);
    }
    if (id.empty()) return "/org/freedesktop/login1/session/auto";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    std::string path;
    int r = sd_bus_call_method(bus, kLogind, kLogindPath, kManagerInterface, "GetSession", &error, &reply, "s",
                               id.c_str());
    if (r >= 0) {
        const char *object = nullptr;
        if (sd_bus_message_read(reply, "o", &object) >= 0 && object) path = object;
    }
    Bus::noteFailure(state, r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return path;
}

bool sessionFlag(LinuxSleepData *state, const char *property, bool *value)
{
    Bus bus(state);
    if (!bus.bus) return false;
    std::string path = sessionPath(state, bus.bus);
    if (path.empty()) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int flag = 0;
    int r = sd_bus_get_property_trivial(bus.bus, kLogind, path.c_str(), kSessionInterface, property, &error, 'b',
                                        &flag);
    sd_bus_error_free(&error);
    Bus::noteFailure(state, r);
    if (r < 0) return false;
    *value = flag != 0;
    return true;
}

void *createData(void) { return new (std::nothrow) LinuxSleepData; }

void destroyData(void *data)
{
    auto *state = static_cast<LinuxSleepData *>(data);
    if (!state) return;
    if (state->inhibitor >= 0) close(state->inhibitor);
    delete state;
}

bool createAssertion(void *data, uint32_t type, const char *name)
{
    auto *state = static_cast<LinuxSleepData *>(data);
    if (!state) return false;
    if (state->inhibitor >= 0) return true;
    Bus bus(state);
    if (!bus.bus) return false;
    const char *what = type == kTWSystemSleepTypeDisplay ? "idle" : "sleep";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus.bus, kLogind, kLogindPath, kManagerInterface, "Inhibit", &error, &reply, "ssss",
                               what, "Mirrovane", name, "block");
    int fd = -1;
    if (r < 0) {
        TW_LOGW("COMPAT", "TWSystemSleepManager: Inhibit(%s) failed: %s", what,
                error.message ? error.message : strerror(-r));
        Bus::noteFailure(state, r);
    } else if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        // The reply owns its descriptor: keep a copy of our own.
        state->inhibitor = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return state->inhibitor >= 0;
}

bool releaseAssertion(void *data)
{
    auto *state = static_cast<LinuxSleepData *>(data);
    if (!state || state->inhibitor < 0) return false;
    close(state->inhibitor);
    state->inhibitor = -1;
    return true;
}

bool isDeviceOnConsole(void *data)
{
    bool active = false;
    return sessionFlag(static_cast<LinuxSleepData *>(data), "Active", &active) && active;
}

bool isDeviceLocked(void *data)
{
    auto *state = static_cast<LinuxSleepData *>(data);
    bool active = false, locked = false;
    if (!sessionFlag(state, "Active", &active)) return false;
    if (!active) return true;
    return sessionFlag(state, "LockedHint", &locked) && locked;
}

char *username(bool longName)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    struct passwd entry {}, *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return nullptr;
    std::string name = found->pw_name ? found->pw_name : "";
    if (longName) {
        std::string gecos = found->pw_gecos ? found->pw_gecos : "";
        name = gecos.substr(0, gecos.find(','));
    }
    return name.empty() ? nullptr : strdup(name.c_str());
}

char *getLongUsername(void *) { return username(true); }
char *getShortUsername(void *) { return username(false); }

// ---- the display, over X11 ----


template <typename T>
std::unique_ptr<T, decltype(&free)> Own(T *p) {
    return std::unique_ptr<T, decltype(&free)>(p, &free);
}

struct Display {
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    Display() {
        int screen = 0;
        conn = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(conn)) return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem > 0) root = it.data->root;
    }
    ~Display() { xcb_disconnect(conn); }
    bool ok() const { return !xcb_connection_has_error(conn) && root != XCB_WINDOW_NONE; }
    bool has(xcb_extension_t *ext) const {
        const xcb_query_extension_reply_t *data = xcb_get_extension_data(conn, ext);
        return data != nullptr && data->present;
    }
    // DPMS on and able to drive the monitor.
    bool dpmsEnabled(uint16_t *level) const {
        if (!has(&xcb_dpms_id)) return false;
        auto capable = Own(xcb_dpms_capable_reply(conn, xcb_dpms_capable(conn), nullptr));
        if (!capable || !capable->capable) return false;
        auto info = Own(xcb_dpms_info_reply(conn, xcb_dpms_info(conn), nullptr));
        if (!info || !info->state) return false;
        *level = info->power_level;
        return true;
    }
    bool screenSaverOn() const {
        if (!has(&xcb_screensaver_id)) return false;
        auto info = Own(xcb_screensaver_query_info_reply(conn, xcb_screensaver_query_info(conn, root), nullptr));
        return info && info->state == XCB_SCREENSAVER_STATE_ON;
    }
};

bool isDeviceAsleep(void *) {
    Display display;
    if (!display.ok()) return false;
    uint16_t level = XCB_DPMS_DPMS_MODE_ON;
    if (display.dpmsEnabled(&level) && level != XCB_DPMS_DPMS_MODE_ON) return true;
    return display.screenSaverOn();
}

void wakeDevice(void *) {
    Display display;
    if (!display.ok()) {
        TW_LOGE("COMPAT", "TWSystemSleepManager: Attempting to wake computer from sleep, failed to open the display.");
        return;
    }
    uint16_t level = XCB_DPMS_DPMS_MODE_ON;
    if (display.dpmsEnabled(&level) && level != XCB_DPMS_DPMS_MODE_ON) {
        auto error = Own(xcb_request_check(display.conn, xcb_dpms_force_level_checked(display.conn, XCB_DPMS_DPMS_MODE_ON)));
        if (error) TW_LOGE("COMPAT", "TWSystemSleepManager: Failed to wake computer from sleep: %i", (int)error->error_code);
    }
    auto error = Own(xcb_request_check(display.conn, xcb_force_screen_saver_checked(display.conn, XCB_SCREEN_SAVER_RESET)));
    if (error) TW_LOGE("COMPAT", "TWSystemSleepManager: Failed to wake computer from sleep: %i", (int)error->error_code);
}


const TWSystemSleepManagerBackEnd kLinuxBackEnd = {
    createData, destroyData, wakeDevice, isDeviceLocked, isDeviceAsleep, isDeviceOnConsole, getLongUsername, getShortUsername,
    createAssertion, releaseAssertion,
};

} // namespace

const TWSystemSleepManagerBackEnd *TWSystemSleepManagerPlatformBackEnd(void) { return &kLinuxBackEnd; }
