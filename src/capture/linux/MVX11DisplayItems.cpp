#include "capture/linux/MVX11DisplayItems.h"

#include <poll.h>
#include <png.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNotificationCenter.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {
constexpr const char *kTag = "MVDisplayItems";
constexpr int kIconSize = 64;
template <typename T>
using Reply = std::unique_ptr<T, decltype(&free)>;
template <typename T>
Reply<T> Own(T *p) {
    return Reply<T>(p, &free);
}
}  // namespace

struct MVDisplayItems {
    xcb_connection_t *conn = nullptr;
    std::string displayName;  // empty: the environment's
    // The watcher's own connection, the only one that selects RandR
    // notifications: a reply that another thread reads on conn can pull an
    // event into xcb's queue without the socket waking the watcher's poll, so
    // the events go where only the watcher reads.
    xcb_connection_t *watchConn = nullptr;
    xcb_window_t root = 0;
    xcb_ewmh_connection_t ewmh{};
    bool haveEwmh = false;
    bool haveRes = false;
    xcb_atom_t wmState = 0;
    xcb_atom_t extName = 0;
    std::atomic<uint32_t> realExtDisplay{0};
    std::mutex mutex;  // serialises updates
    MVDisplayItemsDelegate delegate{};
    std::thread watcher;
    int wakePipe[2] = {-1, -1};
};

namespace {

xcb_atom_t InternAtom(xcb_connection_t *conn, const char *name) {
    auto reply = Own(xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), nullptr));
    return reply ? reply->atom : (xcb_atom_t)XCB_ATOM_NONE;
}

struct Monitor {
    MVDisplay display;
    bool extended;
};

std::vector<Monitor> ListMonitors(MVDisplayItems *items) {
    std::vector<Monitor> out;
    auto reply = Own(xcb_randr_get_monitors_reply(items->conn, xcb_randr_get_monitors(items->conn, items->root, 1),
                                                  nullptr));
    if (!reply) return out;
    xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply.get());
    for (; it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t *m = it.data;
        Monitor mon{};
        mon.display.displayId = m->name;
        mon.display.x = m->x;
        mon.display.y = m->y;
        mon.display.rWidth = m->width;
        mon.display.rHeight = m->height;
        mon.display.primary = m->primary != 0;
        mon.extended = m->name == items->extName;
        out.push_back(mon);
    }
    return out;
}

void Notify(MVDisplayItems *items, MVDisplayItemsCallback callback) {
    if (callback != nullptr) callback(items, items->delegate.context);
}

void WatchLoop(MVDisplayItems *items) {
    const int fd = xcb_get_file_descriptor(items->watchConn);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {items->wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        bool changed = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(items->watchConn)) {
            changed = true;
            free(event);
        }
        if (xcb_connection_has_error(items->watchConn)) return;
        if (changed) {
            MVDisplayItemsUpdateDisplays(items);
            Notify(items, items->delegate.updatedDisplays);
            TWNotificationCenterPostNotification(TWNotificationCenterGetDefault(), kMVDisplayItemsDisplaysReconfigured,
                                                 nullptr);
        }
    }
}

// The window property as a string (UTF-8 or Latin-1 as stored).
std::string StringProperty(xcb_connection_t *conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto reply = Own(xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, property, type, 0, 1024),
                                            nullptr));
    if (!reply || reply->format != 8) return "";
    return std::string((const char *)xcb_get_property_value(reply.get()),
                       (size_t)xcb_get_property_value_length(reply.get()));
}

bool HasProperty(xcb_connection_t *conn, xcb_window_t window, xcb_atom_t property) {
    auto reply = Own(xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, property, XCB_ATOM_ANY, 0, 0),
                                            nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
}

struct ClientWindow {
    xcb_window_t window;
    std::string title;
    std::string owner;
    uint32_t pid;
};

uint32_t WindowPid(MVDisplayItems *items, xcb_window_t window) {
    uint32_t pid = 0;
    if (items->haveEwmh &&
        xcb_ewmh_get_wm_pid_reply(&items->ewmh, xcb_ewmh_get_wm_pid(&items->ewmh, window), &pid, nullptr)) {
        return pid;
    }
    if (!items->haveRes) return 0;
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto reply = Own(xcb_res_query_client_ids_reply(items->conn, xcb_res_query_client_ids(items->conn, 1, &spec),
                                                    nullptr));
    if (!reply) return 0;
    xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply.get());
    for (; it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
            return *xcb_res_client_id_value_value(it.data);
        }
    }
    return 0;
}

ClientWindow Describe(MVDisplayItems *items, xcb_window_t window) {
    ClientWindow client{window, "", "", 0};
    if (items->haveEwmh) client.title = StringProperty(items->conn, window, items->ewmh._NET_WM_NAME, items->ewmh.UTF8_STRING);
    if (client.title.empty()) client.title = StringProperty(items->conn, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    xcb_icccm_get_wm_class_reply_t cls;
    if (xcb_icccm_get_wm_class_reply(items->conn, xcb_icccm_get_wm_class(items->conn, window), &cls, nullptr)) {
        client.owner = cls.class_name != nullptr ? cls.class_name : "";
        xcb_icccm_get_wm_class_reply_wipe(&cls);
    }
    if (client.owner.empty()) client.owner = "<Unknown>";
    client.pid = WindowPid(items, window);
    return client;
}

bool IsViewable(xcb_connection_t *conn, xcb_window_t window, bool *overrideRedirect) {
    auto attrs = Own(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
    if (!attrs) return false;
    if (overrideRedirect != nullptr) *overrideRedirect = attrs->override_redirect != 0;
    return attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Top-level client windows, bottom to top: the window manager's client list
// when one runs, else the root's mapped children (or the child of each that
// carries WM_STATE, for reparenting managers without EWMH).
std::vector<xcb_window_t> ClientWindows(MVDisplayItems *items) {
    std::vector<xcb_window_t> out;
    if (items->haveEwmh) {
        xcb_ewmh_get_windows_reply_t list;
        if (xcb_ewmh_get_client_list_stacking_reply(&items->ewmh, xcb_ewmh_get_client_list_stacking(&items->ewmh, 0),
                                                    &list, nullptr) ||
            xcb_ewmh_get_client_list_reply(&items->ewmh, xcb_ewmh_get_client_list(&items->ewmh, 0), &list,
                                           nullptr)) {
            for (uint32_t i = 0; i < list.windows_len; ++i) {
                if (IsViewable(items->conn, list.windows[i], nullptr)) out.push_back(list.windows[i]);
            }
            xcb_ewmh_get_windows_reply_wipe(&list);
            return out;
        }
    }
    auto tree = Own(xcb_query_tree_reply(items->conn, xcb_query_tree(items->conn, items->root), nullptr));
    if (!tree) return out;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        bool overrideRedirect = false;
        if (!IsViewable(items->conn, children[i], &overrideRedirect) || overrideRedirect) continue;
        xcb_window_t client = XCB_WINDOW_NONE;
        if (HasProperty(items->conn, children[i], items->wmState)) {
            client = children[i];
        } else {
            auto sub = Own(xcb_query_tree_reply(items->conn, xcb_query_tree(items->conn, children[i]), nullptr));
            if (sub) {
                const xcb_window_t *grand = xcb_query_tree_children(sub.get());
                for (int j = 0; j < xcb_query_tree_children_length(sub.get()); ++j) {
                    if (HasProperty(items->conn, grand[j], items->wmState)) {
                        client = grand[j];
                        break;
                    }
                }
            }
            // No window manager: a named top-level window is a client.
            if (client == XCB_WINDOW_NONE && HasProperty(items->conn, children[i], XCB_ATOM_WM_CLASS)) {
                client = children[i];
            }
        }
        if (client != XCB_WINDOW_NONE) out.push_back(client);
    }
    return out;
}

// Whether the window's EWMH type says it is no application window: a dock
// or panel, the desktop, or a notification.
bool HasWindowType(MVDisplayItems *items, xcb_window_t window, std::initializer_list<xcb_atom_t> types) {
    if (!items->haveEwmh) return false;
    xcb_ewmh_get_atoms_reply_t reply;
    if (!xcb_ewmh_get_wm_window_type_reply(&items->ewmh, xcb_ewmh_get_wm_window_type(&items->ewmh, window), &reply,
                                           nullptr)) {
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i < reply.atoms_len && !found; ++i) {
        for (xcb_atom_t type : types) found = found || reply.atoms[i] == type;
    }
    xcb_ewmh_get_atoms_reply_wipe(&reply);
    return found;
}

bool IsShellWindow(MVDisplayItems *items, xcb_window_t window) {
    return HasWindowType(items, window,
                         {items->ewmh._NET_WM_WINDOW_TYPE_DOCK, items->ewmh._NET_WM_WINDOW_TYPE_DESKTOP,
                          items->ewmh._NET_WM_WINDOW_TYPE_NOTIFICATION});
}

bool IsSkippedOwner(const std::string &name) {
    static const char *const kSkipped[] = {"Mirrovane", "Mirrovane 2", "Mirrovane 3", "SystemUIServer",
                                           "Window Server", "Dock", "NotificationCenter", "Notification Center"};
    for (const char *skip : kSkipped) {
        if (name == skip) return true;
    }
    return false;
}

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Picks the icon closest to kIconSize from _NET_WM_ICON (ARGB words) and
// encodes it as RGBA PNG, scaled down by nearest neighbour when larger.
std::vector<uint8_t> IconPNG(MVDisplayItems *items, xcb_window_t window) {
    std::vector<uint8_t> png;
    if (!items->haveEwmh) return png;
    xcb_ewmh_get_wm_icon_reply_t icons;
    if (!xcb_ewmh_get_wm_icon_reply(&items->ewmh, xcb_ewmh_get_wm_icon(&items->ewmh, window), &icons, nullptr)) {
        return png;
    }
    xcb_ewmh_wm_icon_iterator_t best{};
    bool found = false;
    for (xcb_ewmh_wm_icon_iterator_t it = xcb_ewmh_get_wm_icon_iterator(&icons); it.rem > 0;
         xcb_ewmh_get_wm_icon_next(&it)) {
        if (it.width == 0 || it.height == 0 || it.width > 4096 || it.height > 4096) continue;
        const auto score = [](uint32_t w) { return w >= (uint32_t)kIconSize ? w - kIconSize : 100000 - w; };
        if (!found || score(it.width) < score(best.width)) {
            best = it;
            found = true;
        }
    }
    if (found) {
        const uint32_t w = std::min<uint32_t>(best.width, kIconSize), h = std::min<uint32_t>(best.height, kIconSize);
        std::vector<uint8_t> rgba((size_t)w * h * 4);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t argb = best.data[(size_t)(y * best.height / h) * best.width + x * best.width / w];
                uint8_t *p = &rgba[((size_t)y * w + x) * 4];
                p[0] = (uint8_t)(argb >> 16), p[1] = (uint8_t)(argb >> 8), p[2] = (uint8_t)argb,
                p[3] = (uint8_t)(argb >> 24);
            }
        }
        png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = writer != nullptr ? png_create_info_struct(writer) : nullptr;
        if (info != nullptr && setjmp(png_jmpbuf(writer)) == 0) {
            png_set_write_fn(writer, &png, PngWrite, nullptr);
            png_set_IHDR(writer, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_write_info(writer, info);
            for (uint32_t y = 0; y < h; ++y) png_write_row(writer, &rgba[(size_t)y * w * 4]);
            png_write_end(writer, nullptr);
        } else {
            png.clear();
        }
        png_destroy_write_struct(&writer, &info);
    }
    xcb_ewmh_get_wm_icon_reply_wipe(&icons);
    return png;
}

// Stores value under a C-string key and drops the caller's references.
void SetOwned(TWDictionary *dict, TWObject *value, const char *key) {
    TWObject *k = TWStringWithCString(key, (uint32_t)strlen(key));
    TWDictionarySetObjectForKey(dict, value, k);
    TWObjectRelease(k);
    TWObjectRelease(value);
}

TWDictionary *SourceDictionary(int32_t type, const std::string &name, const char *fallback, int32_t identifier) {
    TWDictionary *dict = TWDictionaryWithCapacity(4);
    const std::string &shown = name.empty() ? std::string(fallback) : name;
    SetOwned(dict, TWNumberWithSInt32Value(type), "kMVRemoteSourceType");
    SetOwned(dict, TWStringWithCString(shown.c_str(), (uint32_t)shown.size()), "kMVRemoteSourceName");
    SetOwned(dict, TWNumberWithSInt32Value(identifier), "kMVRemoteSourceIdentifier");
    return dict;
}

}  // namespace

MVDisplayItems *MVDisplayItemsCreate(const char *displayName) {
    int screenNumber = 0;
    xcb_connection_t *conn = xcb_connect(displayName, &screenNumber);
    if (conn == nullptr || xcb_connection_has_error(conn)) {
        TW_LOGW(kTag, "Cannot connect to the X server");
        if (conn != nullptr) xcb_disconnect(conn);
        return nullptr;
    }
    auto *items = new MVDisplayItems();
    items->conn = conn;
    if (displayName != nullptr) items->displayName = displayName;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    items->root = it.data->root;
    items->haveEwmh = xcb_ewmh_init_atoms_replies(&items->ewmh, xcb_ewmh_init_atoms(conn, &items->ewmh), nullptr) != 0;
    const xcb_query_extension_reply_t *res = xcb_get_extension_data(conn, &xcb_res_id);
    items->haveRes = res != nullptr && res->present;
    items->wmState = InternAtom(conn, "WM_STATE");
    items->extName = InternAtom(conn, kMVExtendedMonitorName);
    auto version = Own(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    if (!version) TW_LOGE(kTag, "RandR is missing: monitors cannot be listed");
    return items;
}

namespace {

// The watcher's connection, asking for RandR's change notifications; NULL
// when the server does not answer or lacks RandR.
xcb_connection_t *ConnectWatcher(MVDisplayItems *items) {
    xcb_connection_t *conn = xcb_connect(items->displayName.empty() ? nullptr : items->displayName.c_str(), nullptr);
    if (conn == nullptr || xcb_connection_has_error(conn)) {
        if (conn != nullptr) xcb_disconnect(conn);
        return nullptr;
    }
    auto version = Own(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    if (!version) {
        xcb_disconnect(conn);
        return nullptr;
    }
    xcb_randr_select_input(conn, items->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    xcb_flush(conn);
    return conn;
}

}  // namespace

void MVDisplayItemsSetDelegate(MVDisplayItems *items, const MVDisplayItemsDelegate *delegate) {
    if (items == nullptr || delegate == nullptr || items->watcher.joinable()) return;
    items->delegate = *delegate;
    items->watchConn = ConnectWatcher(items);
    if (items->watchConn == nullptr) {
        TW_LOGE(kTag, "Error registering for display reconfiguration alerts");
        return;
    }
    if (pipe(items->wakePipe) != 0) {
        TW_LOGE(kTag, "Cannot watch display changes");
        xcb_disconnect(items->watchConn);
        items->watchConn = nullptr;
        return;
    }
    items->watcher = std::thread([items] {
        pthread_setname_np(pthread_self(), "MVDisplayWatch");
        WatchLoop(items);
    });
}

void MVDisplayItemsDestroy(MVDisplayItems *items) {
    if (items == nullptr) return;
    if (items->watcher.joinable()) {
        const char byte = 1;
        if (write(items->wakePipe[1], &byte, 1) != 1) TW_LOGE(kTag, "Cannot wake the display watcher");
        items->watcher.join();
    }
    for (int fd : items->wakePipe) {
        if (fd >= 0) close(fd);
    }
    if (items->watchConn != nullptr) xcb_disconnect(items->watchConn);
    if (items->haveEwmh) xcb_ewmh_connection_wipe(&items->ewmh);
    xcb_disconnect(items->conn);
    delete items;
}

std::vector<MVDisplay> MVDisplayItemsUpdateDisplays(MVDisplayItems *items) {
    std::vector<MVDisplay> displays;
    if (items == nullptr) return displays;
    MVDisplayItemsCallback found = nullptr, lost = nullptr;
    bool lostNow = false, foundNew = false;
    {
        std::lock_guard<std::mutex> lock(items->mutex);
        std::vector<Monitor> monitors = ListMonitors(items);
        bool sawExtended = false;
        int index = 0;
        for (Monitor &m : monitors) {
            ++index;
            if (m.extended) {
                sawExtended = true;
                if (items->realExtDisplay.load() == 0) {
                    items->realExtDisplay = m.display.displayId;
                    TW_LOGI(kTag, "Found MVExtended display driver");
                    foundNew = true;
                }
                continue;
            }
            char name[96];
            snprintf(name, sizeof name, "Display %i (%zi x %zi)", index, (ssize_t)m.display.rWidth,
                     (ssize_t)m.display.rHeight);
            m.display.name = name;
            displays.push_back(m.display);
        }
        if (!sawExtended && items->realExtDisplay.load() != 0) {
            items->realExtDisplay = 0;
            lost = items->delegate.lostExtendedDisplay;
            lostNow = true;
        }
        if (foundNew) found = items->delegate.foundExtendedDisplay;
    }
    Notify(items, lost);
    if (lostNow) {
        TWNotificationCenterPostNotification(TWNotificationCenterGetDefault(), kMVDisplayItemsLostExtendedDisplay, items);
    }
    Notify(items, found);
    if (foundNew) {
        TWNotificationCenterPostNotification(TWNotificationCenterGetDefault(), kMVDisplayItemsFoundExtendedDisplay,
                                             items);
    }
    return displays;
}

bool MVDisplayItemsGetMonitorBounds(MVDisplayItems *items, uint32_t displayId, int32_t *x, int32_t *y,
                                   int32_t *width, int32_t *height) {
    if (items == nullptr) return false;
    std::lock_guard<std::mutex> lock(items->mutex);
    for (const Monitor &m : ListMonitors(items)) {
        if (m.display.displayId == displayId) {
            *x = m.display.x, *y = m.display.y, *width = m.display.rWidth, *height = m.display.rHeight;
            return true;
        }
    }
    return false;
}

std::vector<MVApplication *> MVDisplayItemsUpdateApplications(MVDisplayItems *items) {
    std::vector<MVApplication *> apps;
    if (items == nullptr) return apps;
    std::lock_guard<std::mutex> lock(items->mutex);
    std::map<std::string, std::vector<ClientWindow>> groups;  // sorted by name
    for (xcb_window_t window : ClientWindows(items)) {
        if (IsShellWindow(items, window)) continue;
        ClientWindow client = Describe(items, window);
        groups[client.owner].push_back(client);
    }
    for (auto &[owner, windows] : groups) {
        if (IsSkippedOwner(owner) || (getpid() == (pid_t)windows.front().pid && windows.front().pid != 0)) continue;
        auto *app = new MVApplication();
        app->identifier = windows.front().pid;
        app->name = owner;
        app->iconWindow = windows.front().window;
        app->processId = windows.front().pid;
        for (const ClientWindow &w : windows) {
            auto *child = new MVApplication();
            child->identifier = w.window;
            child->name = w.title.empty() ? owner : w.title;
            child->parent = app;
            child->iconWindow = w.window;
            child->processId = w.pid;
            app->windows.push_back(child);
        }
        apps.push_back(app);
    }
    return apps;
}

std::vector<MVTopLevelWindow> MVDisplayItemsTopLevelWindows(MVDisplayItems *items) {
    std::vector<MVTopLevelWindow> out;
    if (items == nullptr) return out;
    std::lock_guard<std::mutex> lock(items->mutex);
    auto tree = Own(xcb_query_tree_reply(items->conn, xcb_query_tree(items->conn, items->root), nullptr));
    if (!tree) return out;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const std::initializer_list<xcb_atom_t> notification = {items->ewmh._NET_WM_WINDOW_TYPE_NOTIFICATION};
    for (int i = 0; i < count; ++i) {
        if (!IsViewable(items->conn, children[i], nullptr)) continue;
        bool isNotification = HasWindowType(items, children[i], notification);
        if (!isNotification) {
            // A framing manager keeps the type on the client inside the frame.
            auto sub = Own(xcb_query_tree_reply(items->conn, xcb_query_tree(items->conn, children[i]), nullptr));
            if (sub) {
                const xcb_window_t *grand = xcb_query_tree_children(sub.get());
                for (int j = 0; j < xcb_query_tree_children_length(sub.get()) && !isNotification; ++j) {
                    isNotification = HasWindowType(items, grand[j], notification);
                }
            }
        }
        out.push_back(MVTopLevelWindow{children[i], isNotification});
    }
    return out;
}

void MVApplicationListFree(std::vector<MVApplication *> &list) {
    for (MVApplication *app : list) {
        for (MVApplication *w : app->windows) delete w;
        delete app;
    }
    list.clear();
}

uint32_t MVDisplayItemsGetRealExtDisplay(MVDisplayItems *items) { return items ? items->realExtDisplay.load() : 0; }
void MVDisplayItemsSetRealExtDisplay(MVDisplayItems *items, uint32_t display) {
    if (items != nullptr) items->realExtDisplay = display;
}

bool MVApplicationDoesApplicationContainWindow(const MVApplication *app, uint64_t window) {
    return MVApplicationChildForIdentifier(app, window) != nullptr;
}

MVApplication *MVApplicationChildForIdentifier(const MVApplication *app, uint64_t window) {
    if (app == nullptr) return nullptr;
    for (MVApplication *w : app->windows) {
        if (w->identifier == window) return w;
    }
    return nullptr;
}

namespace {
bool Activate(MVDisplayItems *items, xcb_window_t window) {
    xcb_window_t wm = XCB_WINDOW_NONE;
    if (items->haveEwmh &&
        xcb_ewmh_get_supporting_wm_check_reply(&items->ewmh, xcb_ewmh_get_supporting_wm_check(&items->ewmh, items->root),
                                               &wm, nullptr) &&
        wm != XCB_WINDOW_NONE) {
        xcb_ewmh_request_change_active_window(&items->ewmh, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                              XCB_CURRENT_TIME, XCB_WINDOW_NONE);
    } else {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(items->conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(items->conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    return xcb_flush(items->conn) > 0;
}
}  // namespace

bool MVApplicationBringApplicationToFront(MVDisplayItems *items, const MVApplication *app) {
    if (items == nullptr || app == nullptr || app->windows.empty()) {
        TW_LOGI(kTag, "Could not bring application with PID %lli to front because it doesn't exist",
                app ? (long long)app->identifier : -1LL);
        return false;
    }
    std::lock_guard<std::mutex> lock(items->mutex);
    bool ok = true;
    for (const MVApplication *w : app->windows) ok = Activate(items, (xcb_window_t)w->identifier) && ok;
    if (!ok) TW_LOGI(kTag, "Failed to bring application with PID %lli to the front", (long long)app->identifier);
    return ok;
}

bool MVApplicationBringWindowToFront(MVDisplayItems *items, const MVApplication *window) {
    if (items == nullptr || window == nullptr) return false;
    std::lock_guard<std::mutex> lock(items->mutex);
    return Activate(items, (xcb_window_t)window->identifier);
}

TWData *MVApplicationIconData(MVDisplayItems *items, MVApplication *app) {
    if (items == nullptr || app == nullptr) return nullptr;
    if (!app->iconLoaded) {
        std::lock_guard<std::mutex> lock(items->mutex);
        app->iconPNG = IconPNG(items, app->iconWindow);
        app->iconLoaded = true;
    }
    return app->iconPNG.empty() ? nullptr : TWDataWithBytes(app->iconPNG.data(), (uint32_t)app->iconPNG.size());
}

TWDictionary *MVDisplayRemoteSourceDictionary(const MVDisplay *display) {
    return SourceDictionary(0, display->name, "Display", (int32_t)display->displayId);
}

TWDictionary *MVExtendedDesktopRemoteSourceDictionary(void) { return SourceDictionary(1, "Extend Desktop", "", 0); }

TWDictionary *MVApplicationRemoteSourceDictionary(MVDisplayItems *items, MVApplication *app) {
    if (app->parent != nullptr) return SourceDictionary(3, app->name, "Application", (int32_t)app->identifier);
    TWDictionary *dict = SourceDictionary(4, app->name, "Application", (int32_t)app->identifier);
    if (TWData *icon = MVApplicationIconData(items, app)) {
        SetOwned(dict, icon, "kMVRemoteSourceIconData");
    }
    if (app->windows.size() > 1) {
        TWArray *children = TWArrayWithCapacity((uint32_t)app->windows.size() + 1);
        for (MVApplication *w : app->windows) {
            TWDictionary *child = MVApplicationRemoteSourceDictionary(items, w);
            TWArrayAddObject(children, child);
            TWObjectRelease(child);
        }
        TWDictionary *all = SourceDictionary(4, "All Windows", "Application", (int32_t)app->identifier);
        TWArrayAddObject(children, all);
        TWObjectRelease(all);
        SetOwned(dict, children, "kMVRemoteSourceChildren");
    }
    return dict;
}
