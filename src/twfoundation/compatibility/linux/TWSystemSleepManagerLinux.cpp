// The sleep manager's Linux back end: power assertions are logind inhibitor
// locks ("idle" against display sleep, "sleep" against system sleep), held as
// long as the descriptor logind hands out stays open; the session queries read
// the caller's logind session. Without a system bus every call answers
// "unavailable": false or NULL.
#include <fcntl.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

struct LinuxSleepData {
    int inhibitor = -1;
};

struct Bus {
    sd_bus *bus = nullptr;
    Bus()
    {
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            TW_LOGW("COMPAT", "TWSystemSleepManager: no system bus: %s", strerror(-r));
            bus = nullptr;
        }
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// The object path of the caller's logind session.
std::string sessionPath(sd_bus *bus)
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
    if (sd_bus_call_method(bus, kLogind, kLogindPath, kManagerInterface, "GetSession", &error, &reply, "s",
                           id.c_str()) >= 0) {
        const char *object = nullptr;
        if (sd_bus_message_read(reply, "o", &object) >= 0 && object) path = object;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return path;
}

bool sessionFlag(const char *property, bool *value)
{
    Bus bus;
    if (!bus.bus) return false;
    std::string path = sessionPath(bus.bus);
    if (path.empty()) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int flag = 0;
    int r = sd_bus_get_property_trivial(bus.bus, kLogind, path.c_str(), kSessionInterface, property, &error, 'b',
                                        &flag);
    sd_bus_error_free(&error);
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
    Bus bus;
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

bool isDeviceOnConsole(void *)
{
    bool active = false;
    return sessionFlag("Active", &active) && active;
}

bool isDeviceLocked(void *)
{
    bool active = false, locked = false;
    if (!sessionFlag("Active", &active)) return false;
    if (!active) return true;
    return sessionFlag("LockedHint", &locked) && locked;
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

// Waking and the display's sleep state belong to the X11 layer; left empty.
const TWSystemSleepManagerBackEnd kLinuxBackEnd = {
    createData, destroyData, nullptr, isDeviceLocked, nullptr, isDeviceOnConsole, getLongUsername, getShortUsername,
    createAssertion, releaseAssertion,
};

} // namespace

const TWSystemSleepManagerBackEnd *TWSystemSleepManagerPlatformBackEnd(void) { return &kLinuxBackEnd; }
