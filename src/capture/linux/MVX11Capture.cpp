#include "capture/linux/MVX11Capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/uio.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "capture/MVVideoCapture.h"
#include "h264/TWPixelBuffer.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = "MVVideoX11Capture";
constexpr size_t kPoolSize = 8;
constexpr uint32_t kNoDisplay = 0xFFFFFFFFu;
constexpr uint64_t kNone = ~0ULL;

template <typename T>
std::unique_ptr<T, decltype(&free)> Own(T *p) {
    return std::unique_ptr<T, decltype(&free)>(p, &free);
}

// One shared-memory segment known to the server; a buffer's plane 0 points
// into it. It belongs to the buffer and goes with the buffer's last release.
struct ShmSegment {
    xcb_connection_t *conn = nullptr;
    xcb_shm_seg_t seg = 0;
    uint8_t *addr = nullptr;
    size_t size = 0;
};

ShmSegment *ShmSegmentCreate(xcb_connection_t *conn, size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void *addr = shmat(id, nullptr, 0);
    if (addr == (void *)-1) {
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    auto *segment = new ShmSegment();
    segment->conn = conn;
    segment->seg = xcb_generate_id(conn);
    segment->addr = static_cast<uint8_t *>(addr);
    segment->size = size;
    auto error = Own(xcb_request_check(conn, xcb_shm_attach_checked(conn, segment->seg, (uint32_t)id, 0)));
    // Marked for removal now: it goes away once both sides detached.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        shmdt(addr);
        delete segment;
        return nullptr;
    }
    return segment;
}

void ShmSegmentDestroy(ShmSegment *segment) {
    if (segment == nullptr) return;
    xcb_shm_detach(segment->conn, segment->seg);
    xcb_flush(segment->conn);
    shmdt(segment->addr);
    delete segment;
}

void ShmBufferDestroyed(TWPixelBufferRef buffer) {
    ShmSegmentDestroy(static_cast<ShmSegment *>(TWPixelBufferGetContext(buffer)));
}

// A retained 'BGRA' buffer over a fresh segment of width x height pixels.
TWPixelBufferRef ShmBufferCreate(xcb_connection_t *conn, uint32_t width, uint32_t height) {
    ShmSegment *segment = ShmSegmentCreate(conn, (size_t)width * height * 4);
    if (segment == nullptr) return nullptr;
    TWPixelBufferRef buffer = TWPixelBufferInitRetainedBufferWithParams(TWPixelBufferTypeBGRA32, width, height, false);
    if (buffer == nullptr) {
        ShmSegmentDestroy(segment);
        return nullptr;
    }
    TWPixelBufferSetPreservePlanes(buffer, true);
    TWPixelBufferSetNumberOfPlanes(buffer, 1);
    TWPixelBufferSetPlane(buffer, segment->addr, 0);
    TWPixelBufferSetStride(buffer, (int32_t)width * 4, 0);
    TWPixelBufferSetIsContiguous(buffer, true);
    TWPixelBufferSetIsFullRange(buffer, true);
    TWPixelBufferSetContext(buffer, segment);
    TWPixelBufferSetDestroyCallbackFunction(buffer, ShmBufferDestroyed);
    return buffer;
}

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

Rect Union(const Rect &a, const Rect &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int32_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect Intersect(const Rect &a, const Rect &b) {
    const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int32_t x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    return x1 > x0 && y1 > y0 ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{};
}

struct Window {
    xcb_window_t id;
    Rect bounds;  // root coordinates, without border
};

}  // namespace

struct MVVideoX11Capture {
    MVCaptureMethod *method = nullptr;
    MVDisplayItems *items = nullptr;
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = 0;
    uint16_t screenWidthMM = 0, screenHeightMM = 0;
    bool haveComposite = false, haveXFixes = false, haveDamage = false;
    uint8_t damageEventBase = 0;
    xcb_damage_damage_t damage = 0;

    // Settings; written on the capture thread, read by the input thread too.
    std::mutex mutex;
    int32_t captureType = 0;
    uint32_t activeDisplay = kNoDisplay;
    uint64_t activeWindow = 0;
    uint64_t activeApp = 0;
    bool showMouseCursor = true;
    bool showsNotificationCenter = true;
    Rect activeRect;

    // Capture thread only.
    std::vector<TWPixelBufferRef> pool;  // our references; plane 0 in shm
    uint32_t poolWidth = 0, poolHeight = 0;
    ShmSegment *scratch = nullptr;  // window images of an application canvas
    std::vector<Window> currentWindowList;
    bool windowListCached = false;
    std::set<xcb_window_t> redirected;
    bool damaged = true;
    bool deliveredOnce = false;
    Rect lastRect;

    // Extended desktop.
    std::atomic<int32_t> extMode{2};
    std::atomic<int32_t> extTimeoutMs{5000};
    std::atomic<bool> extModeChanged{false};
    bool force720p = false;  // the method's value last seen
    bool extInitialized = false;
    bool extCreated = false;
    uint16_t savedWidth = 0, savedHeight = 0, savedWidthMM = 0, savedHeightMM = 0;
};

namespace {

MVVideoX11Capture *CaptureOf(MVCaptureMethod *method) { return static_cast<MVVideoX11Capture *>(method->context); }

bool MonitorBounds(MVVideoX11Capture *c, uint32_t display, Rect *out) {
    return MVDisplayItemsGetMonitorBounds(c->items, display, &out->x, &out->y, &out->width, &out->height);
}

Rect RootBounds(MVVideoX11Capture *c) {
    auto geometry = Own(xcb_get_geometry_reply(c->conn, xcb_get_geometry(c->conn, c->root), nullptr));
    return geometry ? Rect{0, 0, geometry->width, geometry->height} : Rect{};
}

bool WindowBounds(MVVideoX11Capture *c, xcb_window_t window, Rect *out) {
    auto geometry = Own(xcb_get_geometry_reply(c->conn, xcb_get_geometry(c->conn, window), nullptr));
    if (!geometry) return false;
    auto at = Own(xcb_translate_coordinates_reply(c->conn, xcb_translate_coordinates(c->conn, window, c->root, 0, 0),
                                                  nullptr));
    if (!at) return false;
    auto attrs = Own(xcb_get_window_attributes_reply(c->conn, xcb_get_window_attributes(c->conn, window), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    *out = Rect{at->dst_x, at->dst_y, geometry->width, geometry->height};
    return true;
}

// The windows of the active window or application, bottom to top.
std::vector<Window> WindowList(MVVideoX11Capture *c, int32_t type, uint64_t window, uint64_t app) {
    std::vector<Window> list;
    if (type == TWCaptureWindow) {
        Window w{(xcb_window_t)window, {}};
        if (window != kNone && WindowBounds(c, w.id, &w.bounds)) list.push_back(w);
        return list;
    }
    std::vector<MVApplication *> apps = MVDisplayItemsUpdateApplications(c->items);
    for (MVApplication *a : apps) {
        for (MVApplication *child : a->windows) {
            if (child->processId != app) continue;
            Window w{(xcb_window_t)child->identifier, {}};
            if (WindowBounds(c, w.id, &w.bounds)) list.push_back(w);
        }
    }
    MVApplicationListFree(apps);
    return list;
}

const std::vector<Window> &CachedWindowList(MVVideoX11Capture *c) {
    if (!c->windowListCached) {
        c->currentWindowList = WindowList(c, c->captureType, c->activeWindow, c->activeApp);
        c->windowListCached = true;
    }
    return c->currentWindowList;
}

// ---- extended desktop ----

struct ExtSize {
    uint16_t width, height;
};
ExtSize ExtModeSize(int32_t mode) { return mode == 1 ? ExtSize{1280, 720} : ExtSize{1920, 1080}; }

void CleanupExternalDisplayCapture(MVVideoX11Capture *c) {
    if (c->extCreated) {
        const xcb_atom_t name = [&] {
            auto reply = Own(xcb_intern_atom_reply(
                c->conn, xcb_intern_atom(c->conn, 0, strlen(kMVExtendedMonitorName), kMVExtendedMonitorName), nullptr));
            return reply ? reply->atom : (xcb_atom_t)XCB_ATOM_NONE;
        }();
        auto e1 = Own(xcb_request_check(c->conn, xcb_randr_delete_monitor_checked(c->conn, c->root, name)));
        auto e2 = Own(xcb_request_check(c->conn, xcb_randr_set_screen_size_checked(c->conn, c->root, c->savedWidth,
                                                                                  c->savedHeight, c->savedWidthMM,
                                                                                  c->savedHeightMM)));
        if (e1 || e2) TW_LOGW(kTag, "Removing the extended desktop failed");
        c->extCreated = false;
    }
    c->extInitialized = false;
    MVDisplayItemsUpdateDisplays(c->items);
    MVDisplayItemsSetRealExtDisplay(c->items, 0);
}

// RRSetMonitor with no outputs, sent as one raw request: libxcb's generated
// call miscounts the length of the variable-size monitor record.
xcb_void_cookie_t SetMonitor(xcb_connection_t *conn, xcb_window_t root, const xcb_randr_monitor_info_t &info) {
    struct Request {
        uint8_t major;
        uint8_t minor;
        uint16_t length;
        uint32_t window;
        xcb_randr_monitor_info_t info;
    } request{};
    static_assert(sizeof(Request) == 32, "RRSetMonitor with no outputs is 32 bytes");
    request.major = xcb_get_extension_data(conn, &xcb_randr_id)->major_opcode;
    request.minor = XCB_RANDR_SET_MONITOR;
    request.length = sizeof(Request) / 4;
    request.window = root;
    request.info = info;
    request.info.nOutput = 0;
    struct iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_protocol_request_t protocol{1, nullptr, 0, 1};
    return xcb_void_cookie_t{xcb_send_request(conn, XCB_REQUEST_RAW | XCB_REQUEST_CHECKED, parts + 2, &protocol)};
}

// Enlarges the screen by the extended desktop's width and defines a monitor
// on the new area.
bool BeginExtendingDisplay(MVVideoX11Capture *c) {
    TW_LOGI(kTag, "enabling extended display!");
    auto geometry = Own(xcb_get_geometry_reply(c->conn, xcb_get_geometry(c->conn, c->root), nullptr));
    if (!geometry) return false;
    const ExtSize ext = ExtModeSize(c->extMode.load());
    c->savedWidth = geometry->width;
    c->savedHeight = geometry->height;
    c->savedWidthMM = c->screenWidthMM;
    c->savedHeightMM = c->screenHeightMM;
    const uint32_t width = (uint32_t)geometry->width + ext.width;
    const uint32_t height = std::max<uint32_t>(geometry->height, ext.height);
    if (width > 32767) return false;
    const auto mm = [](uint32_t pixels) { return (uint32_t)(pixels * 25.4 / 96.0 + 0.5); };
    auto error = Own(xcb_request_check(c->conn, xcb_randr_set_screen_size_checked(c->conn, c->root, (uint16_t)width,
                                                                                (uint16_t)height, mm(width),
                                                                                mm(height))));
    if (error) {
        TW_LOGW(kTag, "The screen cannot grow to %ux%u for the extended desktop", width, height);
        return false;
    }
    c->extCreated = true;
    auto atom = Own(xcb_intern_atom_reply(
        c->conn, xcb_intern_atom(c->conn, 0, strlen(kMVExtendedMonitorName), kMVExtendedMonitorName), nullptr));
    if (!atom) return false;
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    info.primary = 0;
    info.automatic = 0;
    info.nOutput = 0;
    info.x = (int16_t)geometry->width;
    info.y = 0;
    info.width = ext.width;
    info.height = ext.height;
    info.width_in_millimeters = mm(ext.width);
    info.height_in_millimeters = mm(ext.height);
    error = Own(xcb_request_check(c->conn, SetMonitor(c->conn, c->root, info)));
    if (error) {
        TW_LOGW(kTag, "Defining the extended desktop monitor failed");
        return false;
    }
    return true;
}

// Sets the extended desktop up and waits, bounded and leaving when the
// pipeline stops, until the display list reports it. False: lost.
bool EnsureExtendedDisplay(MVVideoX11Capture *c) {
    if (c->extInitialized) return c->activeDisplay != kNoDisplay;
    if (!BeginExtendingDisplay(c)) {
        CleanupExternalDisplayCapture(c);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->extTimeoutMs.load());
    for (;;) {
        MVDisplayItemsUpdateDisplays(c->items);
        const uint32_t found = MVDisplayItemsGetRealExtDisplay(c->items);
        if (found != 0) {
            TW_LOGI(kTag, "Found Extended display");
            std::lock_guard<std::mutex> lock(c->mutex);
            c->activeDisplay = found;
            c->extInitialized = true;
            return true;
        }
        const bool stopping = c->method->owner != nullptr && !MVVideoCaptureIsRunning(c->method->owner);
        if (stopping || std::chrono::steady_clock::now() >= deadline) {
            TW_LOGW(kTag, stopping ? "Stopped while waiting for the extended display"
                                   : "The extended display did not appear in time");
            CleanupExternalDisplayCapture(c);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// ---- source geometry ----

// The extended desktop is 1280x720 while the pipeline forces 720p, else
// 1920x1080; a change made while it exists takes effect by re-creating it.
void FollowForce720p(MVVideoX11Capture *c) {
    const bool force = c->method->force720p.load();
    if (force != c->force720p) {
        c->force720p = force;
        MVVideoX11CaptureUpdateExtendedDisplayMode(c, force ? 1 : 2);
    }
    if (c->extModeChanged.exchange(false) && c->extInitialized) CleanupExternalDisplayCapture(c);
}

bool IsCaptureTypeLost(MVVideoX11Capture *c) {
    Rect r;
    switch (c->captureType) {
        case TWCaptureDisplay:
            return !MonitorBounds(c, c->activeDisplay, &r);
        case TWCaptureExtDisplay:
            FollowForce720p(c);
            return !EnsureExtendedDisplay(c) || !MonitorBounds(c, c->activeDisplay, &r);
        case TWCaptureRect:
            return c->activeDisplay != kNoDisplay && !MonitorBounds(c, c->activeDisplay, &r);
        case TWCaptureWindow:
        case TWCaptureApp:
            return CachedWindowList(c).empty();
        default:
            return false;
    }
}

Rect CaptureRect(MVVideoX11Capture *c, bool fresh) {
    Rect r;
    switch (c->captureType) {
        case TWCaptureDisplay:
        case TWCaptureExtDisplay:
            if (!MonitorBounds(c, c->activeDisplay, &r)) return Rect{};
            return r;
        case TWCaptureRect:
            return Intersect(c->activeRect, RootBounds(c));
        case TWCaptureWindow:
        case TWCaptureApp: {
            const std::vector<Window> list =
                fresh ? WindowList(c, c->captureType, c->activeWindow, c->activeApp) : CachedWindowList(c);
            for (const Window &w : list) r = Union(r, w.bounds);
            return r;
        }
        default:
            return Rect{};
    }
}

// ---- frames ----

void PumpEvents(MVVideoX11Capture *c) {
    while (xcb_generic_event_t *event = xcb_poll_for_event(c->conn)) {
        if (c->haveDamage && (event->response_type & 0x7f) == c->damageEventBase + XCB_DAMAGE_NOTIFY) {
            c->damaged = true;
        }
        free(event);
    }
    if (c->damaged && c->haveDamage) xcb_damage_subtract(c->conn, c->damage, XCB_NONE, XCB_NONE);
}

TWPixelBufferRef PoolBuffer(MVVideoX11Capture *c, uint32_t width, uint32_t height) {
    if (width != c->poolWidth || height != c->poolHeight) {
        for (TWPixelBufferRef b : c->pool) TWPixelBufferRelease(b);
        c->pool.clear();
        c->poolWidth = width;
        c->poolHeight = height;
    }
    for (TWPixelBufferRef b : c->pool) {
        if (TWPixelBufferRetainCount(b) == 1) return TWPixelBufferRetain(b);
    }
    if (c->pool.size() >= kPoolSize) {
        TW_LOGE(kTag, "Failed to get a pixel buffer from the pool for capture");
        return nullptr;
    }
    TWPixelBufferRef b = ShmBufferCreate(c->conn, width, height);
    if (b == nullptr) {
        TW_LOGE(kTag, "Failed to make a shared-memory buffer of %ux%u", width, height);
        return nullptr;
    }
    c->pool.push_back(b);
    return TWPixelBufferRetain(b);
}

bool ShmGet(MVVideoX11Capture *c, xcb_drawable_t drawable, const Rect &r, xcb_shm_seg_t seg, uint32_t offset) {
    auto reply = Own(xcb_shm_get_image_reply(
        c->conn,
        xcb_shm_get_image(c->conn, drawable, (int16_t)r.x, (int16_t)r.y, (uint16_t)r.width, (uint16_t)r.height,
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, offset),
        nullptr));
    return reply != nullptr;
}

// Reads a window's contents from its Composite pixmap into a segment laid
// out as width x height pixels (the window's size).
bool WindowImage(MVVideoX11Capture *c, xcb_window_t window, const Rect &bounds, xcb_shm_seg_t seg) {
    if (c->redirected.insert(window).second) {
        xcb_composite_redirect_window(c->conn, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // The new pixmap starts as a copy of the screen, with whatever covered
        // the window: have the client paint it anew.
        xcb_clear_area(c->conn, 1, window, 0, 0, 0, 0);
        // A manager's frame holds the client: have that repaint too.
        auto tree = Own(xcb_query_tree_reply(c->conn, xcb_query_tree(c->conn, window), nullptr));
        if (tree) {
            const xcb_window_t *children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                xcb_clear_area(c->conn, 1, children[i], 0, 0, 0, 0);
            }
        }
        xcb_flush(c->conn);
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(c->conn);
    auto error = Own(xcb_request_check(c->conn, xcb_composite_name_window_pixmap_checked(c->conn, window, pixmap)));
    if (error) {
        TW_LOGE(kTag, "Failed to capture the window image: %i", (int)error->error_code);
        return false;
    }
    const bool ok = ShmGet(c, pixmap, Rect{0, 0, bounds.width, bounds.height}, seg, 0);
    xcb_free_pixmap(c->conn, pixmap);
    if (!ok) TW_LOGE(kTag, "Failed to capture the window image: %i", 0);
    return ok;
}

void DrawCursor(MVVideoX11Capture *c, TWPixelBufferRef buffer, const Rect &area) {
    if (!c->haveXFixes) return;
    auto cursor = Own(xcb_xfixes_get_cursor_image_reply(c->conn, xcb_xfixes_get_cursor_image(c->conn), nullptr));
    if (!cursor) return;
    const uint32_t *pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    const int32_t left = cursor->x - cursor->xhot - area.x, top = cursor->y - cursor->yhot - area.y;
    uint8_t *plane = TWPixelBufferGetPlane(buffer, 0);
    const int32_t stride = TWPixelBufferGetStride(buffer, 0);
    const int32_t width = (int32_t)TWPixelBufferGetWidth(buffer), height = (int32_t)TWPixelBufferGetHeight(buffer);
    for (int32_t y = std::max(0, -top); y < cursor->height && top + y < height; ++y) {
        uint8_t *row = plane + (size_t)(top + y) * stride;
        for (int32_t x = std::max(0, -left); x < cursor->width && left + x < width; ++x) {
            const uint32_t argb = pixels[(size_t)y * cursor->width + x];  // premultiplied
            const uint32_t a = argb >> 24;
            if (a == 0) continue;
            uint8_t *p = row + (size_t)(left + x) * 4;
            const uint32_t inv = 255 - a;
            p[0] = (uint8_t)((argb & 0xff) + p[0] * inv / 255);
            p[1] = (uint8_t)(((argb >> 8) & 0xff) + p[1] * inv / 255);
            p[2] = (uint8_t)(((argb >> 16) & 0xff) + p[2] * inv / 255);
            p[3] = 255;
        }
    }
}

// Copies the windows of the list, bottom to top, onto a canvas of the
// area's size (cleared first), each read from its Composite pixmap.
bool ComposeWindows(MVVideoX11Capture *c, const std::vector<Window> &list, const Rect &area, ShmSegment *canvas) {
    memset(canvas->addr, 0, (size_t)area.width * area.height * 4);
    for (const Window &w : list) {
        const Rect part = Intersect(w.bounds, area);
        if (part.empty()) continue;
        const size_t need = (size_t)w.bounds.width * w.bounds.height * 4;
        if (c->scratch == nullptr || c->scratch->size < need) {
            ShmSegmentDestroy(c->scratch);
            c->scratch = ShmSegmentCreate(c->conn, need);
            if (c->scratch == nullptr) return false;
        }
        if (!WindowImage(c, w.id, w.bounds, c->scratch->seg)) continue;
        for (int32_t y = 0; y < part.height; ++y) {
            const uint8_t *from =
                c->scratch->addr + ((size_t)(part.y - w.bounds.y + y) * w.bounds.width + (part.x - w.bounds.x)) * 4;
            uint8_t *to = canvas->addr + ((size_t)(part.y - area.y + y) * area.width + (part.x - area.x)) * 4;
            memcpy(to, from, (size_t)part.width * 4);
        }
    }
    return true;
}

// Paints out the notification windows over the area of a screen image: what
// lies under each is rebuilt from the windows below it (nothing where only
// the root shows).
void HideNotifications(MVVideoX11Capture *c, const Rect &area, ShmSegment *canvas) {
    const std::vector<MVTopLevelWindow> tops = MVDisplayItemsTopLevelWindows(c->items);
    for (size_t i = 0; i < tops.size(); ++i) {
        if (!tops[i].notification) continue;
        Rect bounds;
        if (!WindowBounds(c, tops[i].window, &bounds)) continue;
        const Rect part = Intersect(bounds, area);
        if (part.empty()) continue;
        std::vector<Window> below;
        for (size_t j = 0; j < i; ++j) {
            Window w{tops[j].window, {}};
            if (!tops[j].notification && WindowBounds(c, w.id, &w.bounds) && !Intersect(w.bounds, part).empty()) {
                below.push_back(w);
            }
        }
        for (int32_t y = 0; y < part.height; ++y) {
            memset(canvas->addr + ((size_t)(part.y - area.y + y) * area.width + (part.x - area.x)) * 4, 0,
                   (size_t)part.width * 4);
        }
        for (const Window &w : below) {
            const size_t need = (size_t)w.bounds.width * w.bounds.height * 4;
            if (c->scratch == nullptr || c->scratch->size < need) {
                ShmSegmentDestroy(c->scratch);
                c->scratch = ShmSegmentCreate(c->conn, need);
                if (c->scratch == nullptr) return;
            }
            if (!WindowImage(c, w.id, w.bounds, c->scratch->seg)) continue;
            const Rect sub = Intersect(w.bounds, part);
            for (int32_t y = 0; y < sub.height; ++y) {
                const uint8_t *from =
                    c->scratch->addr + ((size_t)(sub.y - w.bounds.y + y) * w.bounds.width + (sub.x - w.bounds.x)) * 4;
                uint8_t *to = canvas->addr + ((size_t)(sub.y - area.y + y) * area.width + (sub.x - area.x)) * 4;
                memcpy(to, from, (size_t)sub.width * 4);
            }
        }
    }
}

TWPixelBufferRef CaptureImage(MVCaptureMethod *method) {
    MVVideoX11Capture *c = CaptureOf(method);
    PumpEvents(c);
    const int32_t type = c->captureType;
    if (type == TWCaptureTestPattern) return nullptr;
    // A rectangle is limited to a window, to an application, or to the
    // screen of a display; with none of them there is nothing to capture.
    const bool rectOfWindow = type == TWCaptureRect && c->activeWindow != kNone;
    const bool rectOfApp = type == TWCaptureRect && !rectOfWindow && c->activeApp != kNone;
    if (type == TWCaptureRect && !rectOfWindow && !rectOfApp && c->activeDisplay == kNoDisplay) return nullptr;
    const Rect area = CaptureRect(c, false);
    c->windowListCached = false;
    if (area.empty()) return nullptr;
    if (area.x != c->lastRect.x || area.y != c->lastRect.y || area.width != c->lastRect.width ||
        area.height != c->lastRect.height) {
        c->damaged = true;
        c->lastRect = area;
    }
    if (method->dynamicFrameRate.load() && c->haveDamage && !c->damaged && c->deliveredOnce) return nullptr;
    TWPixelBufferRef buffer = PoolBuffer(c, (uint32_t)area.width, (uint32_t)area.height);
    if (buffer == nullptr) return nullptr;
    auto *segment = static_cast<ShmSegment *>(TWPixelBufferGetContext(buffer));
    bool ok = false;
    if (type == TWCaptureWindow || type == TWCaptureApp) {
        const std::vector<Window> list = WindowList(c, type, c->activeWindow, c->activeApp);
        if (list.size() == 1 && list[0].bounds.width == area.width && list[0].bounds.height == area.height) {
            ok = WindowImage(c, list[0].id, list[0].bounds, segment->seg);
        } else {
            // Several windows: composite them, bottom to top, onto one canvas.
            ok = !list.empty() && ComposeWindows(c, list, area, segment);
        }
    } else if (rectOfWindow || rectOfApp) {
        // Only the window's (or the application's) own pixels, wherever
        // other windows cover them; the rest of the rectangle stays clear.
        const std::vector<Window> list = rectOfWindow ? WindowList(c, TWCaptureWindow, c->activeWindow, kNone)
                                                      : WindowList(c, TWCaptureApp, kNone, c->activeApp);
        ok = !list.empty() && ComposeWindows(c, list, area, segment);
    } else {
        ok = ShmGet(c, c->root, area, segment->seg, 0);
        if (ok && !c->showsNotificationCenter) HideNotifications(c, area, segment);
    }
    if (!ok) {
        TWPixelBufferRelease(buffer);
        return nullptr;
    }
    if (c->showMouseCursor) DrawCursor(c, buffer, area);
    c->damaged = false;
    c->deliveredOnce = true;
    return buffer;
}

void CloseImage(MVCaptureMethod *, TWPixelBufferRef buffer) { TWPixelBufferRelease(buffer); }

mv_size GetContentSize(MVCaptureMethod *method) {
    if (method->context == nullptr) return mv_size{0, 0};
    const Rect r = CaptureRect(CaptureOf(method), false);
    return mv_size{(float)r.width, (float)r.height};
}

bool GetHandlesOutputScaling(MVCaptureMethod *) { return false; }
int32_t SetScaledSize(MVCaptureMethod *method, mv_size) {
    MVVideoX11Capture *c = CaptureOf(method);
    if (c->captureType == TWCaptureExtDisplay) FollowForce720p(c);
    return 0;
}

bool IsWindowLost(MVCaptureMethod *method) {
    MVVideoX11Capture *c = CaptureOf(method);
    c->windowListCached = false;
    return IsCaptureTypeLost(c);
}

void Unredirect(MVVideoX11Capture *c) {
    for (xcb_window_t w : c->redirected) {
        xcb_composite_unredirect_window(c->conn, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    c->redirected.clear();
    xcb_flush(c->conn);
}

void ReleasePool(MVVideoX11Capture *c) {
    for (TWPixelBufferRef b : c->pool) TWPixelBufferRelease(b);
    c->pool.clear();
    c->poolWidth = c->poolHeight = 0;
    ShmSegmentDestroy(c->scratch);
    c->scratch = nullptr;
}

void Stop(MVCaptureMethod *method) {
    MVVideoX11Capture *c = CaptureOf(method);
    CleanupExternalDisplayCapture(c);
    Unredirect(c);
    ReleasePool(c);
    c->deliveredOnce = false;
}

int64_t IntValue(TWDictionary *info, const char *key, int64_t fallback) {
    TWObject *value = TWDictionaryObjectForCKey(info, key);
    return value != nullptr ? (int64_t)TWNumberUInt64Value(value) : fallback;
}

void InfoDidChange(MVCaptureMethod *method, TWObject *info) {
    MVVideoX11Capture *c = CaptureOf(method);
    const int32_t type = (int32_t)IntValue(info, "captureType", -1);
    TW_LOGI(kTag, "MVVideoX11Capture: Setting capture type from %s to %s", TWStringCString(TWCaptureTypeToString(c->captureType)),
            TWStringCString(TWCaptureTypeToString(type)));
    if (method->owner != nullptr) MVVideoCaptureSetCaptureType(method->owner, type);
    method->captureType.store(type);
    const bool typeChanged = type != c->captureType;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->captureType = type;
        if (type != TWCaptureExtDisplay) c->activeDisplay = (uint32_t)IntValue(info, "activeDisplay", kNoDisplay);
        c->activeWindow = (uint64_t)IntValue(info, "activeWindow", -1);
        c->activeApp = (uint64_t)IntValue(info, "activeApp", -1);
        c->showMouseCursor = IntValue(info, "showMouseCursor", 0) != 0;
        c->showsNotificationCenter = IntValue(info, "showsNotificationCenter", 0) != 0;
        c->activeRect = Rect{(int32_t)TWNumberDoubleValue(TWDictionaryObjectForCKey(info, "activeRectX")),
                             (int32_t)TWNumberDoubleValue(TWDictionaryObjectForCKey(info, "activeRectY")),
                             (int32_t)TWNumberDoubleValue(TWDictionaryObjectForCKey(info, "activeRectWidth")),
                             (int32_t)TWNumberDoubleValue(TWDictionaryObjectForCKey(info, "activeRectHeight"))};
    }
    if (typeChanged && type != TWCaptureExtDisplay) CleanupExternalDisplayCapture(c);
    c->windowListCached = false;
    c->damaged = true;
    TWObjectRelease(info);
}

TWArray *GetDisplays(MVCaptureMethod *method) {
    MVVideoX11Capture *c = CaptureOf(method);
    std::vector<MVDisplay> displays = MVDisplayItemsUpdateDisplays(c->items);
    TWArray *array = TWArrayWithCapacity((uint32_t)displays.size() + 1);
    for (const MVDisplay &d : displays) {
        TWDictionary *dict = MVDisplayRemoteSourceDictionary(&d);
        TWArrayAddObject(array, dict);
        TWObjectRelease(dict);
    }
    TWDictionary *ext = MVExtendedDesktopRemoteSourceDictionary();
    TWArrayAddObject(array, ext);
    TWObjectRelease(ext);
    return array;
}

TWArray *GetApplications(MVCaptureMethod *method) {
    MVVideoX11Capture *c = CaptureOf(method);
    std::vector<MVApplication *> apps = MVDisplayItemsUpdateApplications(c->items);
    TWArray *array = nullptr;
    if (!apps.empty()) {
        array = TWArrayWithCapacity((uint32_t)apps.size());
        for (MVApplication *a : apps) {
            TWDictionary *dict = MVApplicationRemoteSourceDictionary(c->items, a);
            TWArrayAddObject(array, dict);
            TWObjectRelease(dict);
        }
    }
    MVApplicationListFree(apps);
    return array;
}

void GetCurrentGlobalCoordinates(MVCaptureMethod *method, float *x, float *y, float *width, float *height) {
    *x = *y = *width = *height = 0;
    if (method->context == nullptr) return;
    const Rect r = CaptureRect(CaptureOf(method), false);
    *x = (float)r.x, *y = (float)r.y, *width = (float)r.width, *height = (float)r.height;
}

bool HasExtension(xcb_connection_t *conn, xcb_extension_t *ext) {
    const xcb_query_extension_reply_t *data = xcb_get_extension_data(conn, ext);
    return data != nullptr && data->present;
}

}  // namespace

MVVideoX11Capture *MVVideoX11CaptureCreate(const char *displayName) {
    int screenNumber = 0;
    xcb_connection_t *conn = xcb_connect(displayName, &screenNumber);
    if (conn == nullptr || xcb_connection_has_error(conn) || !HasExtension(conn, &xcb_shm_id)) {
        TW_LOGW(kTag, "No X server with MIT-SHM to capture from");
        if (conn != nullptr) xcb_disconnect(conn);
        return nullptr;
    }
    MVDisplayItems *items = MVDisplayItemsCreate(displayName);
    MVCaptureMethod *method = items != nullptr ? MVCaptureMethodCreate() : nullptr;
    if (method == nullptr) {
        MVDisplayItemsDestroy(items);
        xcb_disconnect(conn);
        return nullptr;
    }
    auto *c = new MVVideoX11Capture();
    c->conn = conn;
    c->items = items;
    c->method = method;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    c->root = it.data->root;
    c->screenWidthMM = it.data->width_in_millimeters;
    c->screenHeightMM = it.data->height_in_millimeters;
    if (HasExtension(conn, &xcb_composite_id)) {
        auto v = Own(xcb_composite_query_version_reply(conn, xcb_composite_query_version(conn, 0, 4), nullptr));
        c->haveComposite = v != nullptr;
    }
    if (HasExtension(conn, &xcb_xfixes_id)) {
        auto v = Own(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
        c->haveXFixes = v != nullptr;
    }
    if (HasExtension(conn, &xcb_damage_id)) {
        auto v = Own(xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
        if (v) {
            c->haveDamage = true;
            c->damageEventBase = xcb_get_extension_data(conn, &xcb_damage_id)->first_event;
            c->damage = xcb_generate_id(conn);
            xcb_damage_create(conn, c->damage, c->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
    }
    auto randr = Own(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    (void)randr;
    xcb_flush(conn);
    c->activeDisplay = MVVideoX11CaptureGetMainDisplay(c);

    method->name = TWStringWithCString("X11", 3);
    method->pixelType = TWPixelBufferTypeBGRA32;
    method->context = c;
    method->infoDidChange = InfoDidChange;
    method->isWindowLost = IsWindowLost;
    method->captureImage = CaptureImage;
    method->closeImage = CloseImage;
    method->setScaledSize = SetScaledSize;
    method->getContentSize = GetContentSize;
    method->getHandlesOutputScaling = GetHandlesOutputScaling;
    method->stop = Stop;
    method->getDisplays = GetDisplays;
    method->getApplications = GetApplications;
    method->getCurrentGlobalCoordinates = GetCurrentGlobalCoordinates;
    return c;
}

void MVVideoX11CaptureDestroy(MVVideoX11Capture *capture) {
    if (capture == nullptr) return;
    CleanupExternalDisplayCapture(capture);
    Unredirect(capture);
    ReleasePool(capture);
    MVCaptureMethodDestroy(capture->method);
    MVDisplayItemsDestroy(capture->items);
    xcb_disconnect(capture->conn);
    delete capture;
}

MVCaptureMethod *MVVideoX11CaptureGetCaptureMethod(MVVideoX11Capture *capture) {
    return capture != nullptr ? capture->method : nullptr;
}

MVDisplayItems *MVVideoX11CaptureGetDisplayItems(MVVideoX11Capture *capture) {
    return capture != nullptr ? capture->items : nullptr;
}

uint32_t MVVideoX11CaptureGetMainDisplay(MVVideoX11Capture *capture) {
    if (capture == nullptr) return kNoDisplay;
    std::vector<MVDisplay> displays = MVDisplayItemsUpdateDisplays(capture->items);
    for (const MVDisplay &d : displays) {
        if (d.primary) return d.displayId;
    }
    return displays.empty() ? kNoDisplay : displays.front().displayId;
}

int32_t MVVideoX11CaptureGetCaptureType(MVVideoX11Capture *capture) {
    if (capture == nullptr) return -1;
    std::lock_guard<std::mutex> lock(capture->mutex);
    return capture->captureType;
}

TWDictionary *MVVideoX11CaptureInfoCreate(int32_t captureType, uint32_t activeDisplay, uint64_t activeWindow,
                                          uint64_t activeApp, bool showMouseCursor, MVCaptureRect activeRect) {
    TWDictionary *info = TWDictionaryWithCapacity(10);
    const auto set = [info](const char *key, TWObject *value) {
        TWString *k = TWStringWithCString(key, (uint32_t)strlen(key));
        TWDictionarySetObjectForKey(info, value, k);
        TWObjectRelease(k);
        TWObjectRelease(value);
    };
    set("captureType", TWNumberWithSInt32Value(captureType));
    set("activeDisplay", TWNumberWithUInt32Value(activeDisplay));
    set("activeWindow", TWNumberWithUInt64Value(activeWindow));
    set("activeApp", TWNumberWithUInt64Value(activeApp));
    set("showMouseCursor", TWNumberWithBoolValue(showMouseCursor ? 1 : 0));
    set("showsNotificationCenter", TWNumberWithBoolValue(1));
    set("activeRectX", TWNumberWithDoubleValue(activeRect.x));
    set("activeRectY", TWNumberWithDoubleValue(activeRect.y));
    set("activeRectWidth", TWNumberWithDoubleValue(activeRect.width));
    set("activeRectHeight", TWNumberWithDoubleValue(activeRect.height));
    return info;
}

bool MVVideoX11CaptureGetGlobalCaptureRect(MVVideoX11Capture *capture, int32_t *x, int32_t *y, int32_t *width,
                                           int32_t *height) {
    *x = *y = *width = *height = 0;
    if (capture == nullptr) return false;
    int32_t type;
    uint32_t display;
    uint64_t window, app;
    Rect rect;
    {
        std::lock_guard<std::mutex> lock(capture->mutex);
        type = capture->captureType, display = capture->activeDisplay, window = capture->activeWindow;
        app = capture->activeApp, rect = capture->activeRect;
    }
    Rect r;
    if (type == TWCaptureDisplay || type == TWCaptureExtDisplay) {
        if (!MonitorBounds(capture, display, &r)) return false;
    } else if (type == TWCaptureRect) {
        r = Intersect(rect, RootBounds(capture));
    } else if (type == TWCaptureWindow || type == TWCaptureApp) {
        for (const Window &w : WindowList(capture, type, window, app)) r = Union(r, w.bounds);
    }
    if (r.empty()) return false;
    *x = r.x, *y = r.y, *width = r.width, *height = r.height;
    return true;
}

void MVVideoX11CaptureUpdateExtendedDisplayMode(MVVideoX11Capture *capture, int32_t mode) {
    if (capture == nullptr || (mode != 1 && mode != 2)) return;
    TW_LOGI(kTag, mode == 1 ? "Setting extended display mode to 1280x720" : "Setting extended display mode to 1920x1080");
    if (capture->extMode.exchange(mode) != mode) capture->extModeChanged = true;
}

void MVVideoX11CaptureSetExtendedDisplayTimeout(MVVideoX11Capture *capture, int32_t milliseconds) {
    if (capture != nullptr) capture->extTimeoutMs = milliseconds;
}

void MVVideoX11CaptureInfoSetShowsNotificationCenter(TWDictionary *info, bool shows) {
    if (info == nullptr) return;
    TWString *key = TWStringWithCString("showsNotificationCenter", 23);
    TWNumber *value = TWNumberWithBoolValue(shows ? 1 : 0);
    TWDictionarySetObjectForKey(info, value, key);
    TWObjectRelease(key);
    TWObjectRelease(value);
}

bool MVVideoX11CaptureTestCapture(MVVideoX11Capture *capture) {
    if (capture == nullptr) return false;
    // Reading one pixel of the root is what every capture needs the server
    // to allow.
    xcb_generic_error_t *error = nullptr;
    auto reply = Own(xcb_get_image_reply(
        capture->conn, xcb_get_image(capture->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, capture->root, 0, 0, 1, 1, ~0u),
        &error));
    const bool allowed = reply != nullptr && error == nullptr;
    if (!allowed) {
        TW_LOGW(kTag, "Unable to capture screen! The X server refused to let Mirrovane read the screen (%i)",
                error != nullptr ? (int)error->error_code : -1);
    }
    free(error);
    return allowed;
}

int32_t MVVideoX11CaptureDidCaptureRectChange(MVVideoX11Capture *) { return 0; }
