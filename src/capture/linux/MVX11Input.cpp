#include "capture/linux/MVX11Input.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {
constexpr const char *kTag = "MVX11Input";
constexpr uint32_t kShiftL = 0xffe1, kBackSpace = 0xff08, kReturn = 0xff0d, kTab = 0xff09;
constexpr size_t kSpareKeys = 4;

template <typename T>
std::unique_ptr<T, decltype(&free)> Own(T *p) {
    return std::unique_ptr<T, decltype(&free)>(p, &free);
}
}  // namespace

struct MVX11InputCapture {
    MVInputCapture *record = nullptr;
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = 0;
    std::atomic<MVVideoX11Capture *> video{nullptr};
    std::mutex mutex;  // one command at a time
    // Keycodes with no symbols, borrowed in turn for missing characters.
    std::vector<xcb_keycode_t> spare;
    size_t nextSpare = 0;
    std::vector<xcb_keycode_t> remapped;
};

namespace {

MVX11InputCapture *InputOf(void *context) { return static_cast<MVX11InputCapture *>(context); }

void Fake(MVX11InputCapture *in, uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_test_fake_input(in->conn, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? in->root : XCB_NONE, x,
                        y, 0);
}

bool Pointer(MVX11InputCapture *in, int32_t *x, int32_t *y) {
    auto reply = Own(xcb_query_pointer_reply(in->conn, xcb_query_pointer(in->conn, in->root), nullptr));
    if (!reply) return false;
    *x = reply->root_x, *y = reply->root_y;
    return true;
}

bool OnSomeMonitor(MVX11InputCapture *in, int32_t x, int32_t y) {
    auto reply = Own(xcb_randr_get_monitors_reply(in->conn, xcb_randr_get_monitors(in->conn, in->root, 1), nullptr));
    if (!reply) return true;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t *m = it.data;
        if (x >= m->x && y >= m->y && x < m->x + m->width && y < m->y + m->height) return true;
    }
    return false;
}

void PostMouse(MVInputCapture *, int32_t type, void *context, float dx, float dy) {
    MVX11InputCapture *in = InputOf(context);
    std::lock_guard<std::mutex> lock(in->mutex);
    int32_t x = 0, y = 0;
    if (!Pointer(in, &x, &y)) return;
    uint8_t button = 0;
    switch (type) {
        case MVInputMouseLeftClick:
        case MVInputMouseRightClick:
        case MVInputMouseDoubleClick: {
            button = type == MVInputMouseRightClick ? 3 : 1;
            for (int i = 0; i < (type == MVInputMouseDoubleClick ? 2 : 1); ++i) {
                Fake(in, XCB_BUTTON_PRESS, button);
                Fake(in, XCB_BUTTON_RELEASE, button);
            }
            xcb_flush(in->conn);
            return;
        }
        case MVInputMouseMoved:
        case MVInputMouseLeftDown:
        case MVInputMouseLeftUp:
        case MVInputMouseRightDown:
        case MVInputMouseRightUp:
        case MVInputMouseLeftDragged:
        case MVInputMouseRightDragged:
            break;
        default:
            return;  // unknown types post nothing
    }
    int32_t nx = x + (int32_t)dx, ny = y - (int32_t)dy;
    MVVideoX11Capture *video = in->video.load();
    if (video != nullptr) {
        const int32_t captureType = MVVideoX11CaptureGetCaptureType(video);
        int32_t rx, ry, rw, rh;
        if ((captureType == 0 || captureType == 1) && MVVideoX11CaptureGetGlobalCaptureRect(video, &rx, &ry, &rw, &rh) &&
            !(nx >= rx && ny >= ry && nx < rx + rw && ny < ry + rh) && !OnSomeMonitor(in, nx, ny)) {
            nx = x, ny = y;
        }
    }
    Fake(in, XCB_MOTION_NOTIFY, 0, (int16_t)nx, (int16_t)ny);
    if (type == MVInputMouseLeftDown || type == MVInputMouseRightDown) {
        Fake(in, XCB_BUTTON_PRESS, type == MVInputMouseLeftDown ? 1 : 3);
    } else if (type == MVInputMouseLeftUp || type == MVInputMouseRightUp) {
        Fake(in, XCB_BUTTON_RELEASE, type == MVInputMouseLeftUp ? 1 : 3);
    }
    xcb_flush(in->conn);
}

void Clicks(MVX11InputCapture *in, int32_t amount, uint8_t positive, uint8_t negative) {
    if (amount == 0) return;
    const uint8_t button = amount > 0 ? positive : negative;
    // Pixel units: about one wheel step per ten pixels, at least one.
    const int32_t steps = std::min<int32_t>(20, std::max<int32_t>(1, std::abs(amount) / 10));
    for (int32_t i = 0; i < steps; ++i) {
        Fake(in, XCB_BUTTON_PRESS, button);
        Fake(in, XCB_BUTTON_RELEASE, button);
    }
}

void PostScroll(MVInputCapture *, int32_t, int32_t dx, int32_t dy, void *context) {
    MVX11InputCapture *in = InputOf(context);
    std::lock_guard<std::mutex> lock(in->mutex);
    Clicks(in, -dy, 4, 5);  // wheel 1 = -dy: up is button 4
    Clicks(in, dx, 7, 6);
    xcb_flush(in->conn);
}

// Presses and releases the key that gives keysym, with Shift when the keymap
// has it in the shifted column; maps a spare keycode when it has none.
void TypeKeySym(MVX11InputCapture *in, uint32_t keysym) {
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(in->conn);
    if (symbols == nullptr) return;
    xcb_keycode_t code = 0;
    bool shift = false;
    const xcb_setup_t *setup = xcb_get_setup(in->conn);
    for (int k = setup->min_keycode; k <= setup->max_keycode && code == 0; ++k) {
        if (xcb_key_symbols_get_keysym(symbols, (xcb_keycode_t)k, 0) == keysym) {
            code = (xcb_keycode_t)k;
        } else if (xcb_key_symbols_get_keysym(symbols, (xcb_keycode_t)k, 1) == keysym) {
            code = (xcb_keycode_t)k, shift = true;
        }
    }
    xcb_key_symbols_free(symbols);
    if (code == 0) {
        if (in->spare.empty()) {
            TW_LOGW(kTag, "No spare keycode to type U+%04X", keysym & 0xFFFFFF);
            return;
        }
        code = in->spare[in->nextSpare++ % in->spare.size()];
        const xcb_keysym_t syms[2] = {keysym, keysym};
        xcb_change_keyboard_mapping(in->conn, 1, code, 2, syms);
        in->remapped.push_back(code);
        // Clients read the new mapping before they see the key.
        free(xcb_get_input_focus_reply(in->conn, xcb_get_input_focus(in->conn), nullptr));
    }
    xcb_key_symbols_t *mods = xcb_key_symbols_alloc(in->conn);
    xcb_keycode_t *shiftCodes = mods != nullptr ? xcb_key_symbols_get_keycode(mods, kShiftL) : nullptr;
    const xcb_keycode_t shiftCode = shiftCodes != nullptr ? shiftCodes[0] : 0;
    free(shiftCodes);
    if (mods != nullptr) xcb_key_symbols_free(mods);
    if (shift && shiftCode != 0) Fake(in, XCB_KEY_PRESS, shiftCode);
    Fake(in, XCB_KEY_PRESS, code);
    Fake(in, XCB_KEY_RELEASE, code);
    if (shift && shiftCode != 0) Fake(in, XCB_KEY_RELEASE, shiftCode);
    free(xcb_get_input_focus_reply(in->conn, xcb_get_input_focus(in->conn), nullptr));
}

uint32_t KeySymForCodePoint(uint32_t cp) {
    if (cp == '\n' || cp == '\r') return kReturn;
    if (cp == '\t') return kTab;
    if (cp == '\b') return kBackSpace;
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 0x01000000u | cp;
}

// Decodes UTF-8; malformed bytes are skipped.
std::vector<uint32_t> CodePoints(const char *text) {
    std::vector<uint32_t> out;
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    while (*p != 0) {
        uint32_t cp;
        int extra;
        if (*p < 0x80) cp = *p, extra = 0;
        else if ((*p & 0xE0) == 0xC0) cp = *p & 0x1F, extra = 1;
        else if ((*p & 0xF0) == 0xE0) cp = *p & 0x0F, extra = 2;
        else if ((*p & 0xF8) == 0xF0) cp = *p & 0x07, extra = 3;
        else {
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = cp << 6 | (*p & 0x3F);
        }
        if (ok) out.push_back(cp);
    }
    return out;
}

// The keycode whose plain or shifted symbol is keysym, or 0.
xcb_keycode_t KeycodeFor(xcb_key_symbols_t *symbols, const xcb_setup_t *setup, uint32_t keysym) {
    for (int k = setup->min_keycode; k <= setup->max_keycode; ++k) {
        if (xcb_key_symbols_get_keysym(symbols, (xcb_keycode_t)k, 0) == keysym ||
            xcb_key_symbols_get_keysym(symbols, (xcb_keycode_t)k, 1) == keysym)
            return (xcb_keycode_t)k;
    }
    return 0;
}

// Maps spare keycodes for the characters of keysyms[from..] that the keymap
// lacks, all before any of them is typed, and answers where the run that
// fits the spares ends. Xlib clients reload changed keys only when they look
// a key up, and forget a change that arrives while they reload an earlier
// one: a mapping changed between two typed characters can reach such a
// client too late, and the character comes out as nothing. Changed together
// ahead of the keys, every change is in before the first key is looked up.
size_t MapMissingKeySyms(MVX11InputCapture *in, const std::vector<uint32_t> &keysyms, size_t from) {
    if (in->spare.empty()) return keysyms.size();  // TypeKeySym reports each one
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(in->conn);
    if (symbols == nullptr) return keysyms.size();
    const xcb_setup_t *setup = xcb_get_setup(in->conn);
    std::vector<uint32_t> missing;
    std::vector<xcb_keycode_t> keep;  // spares holding a character of this run
    std::vector<xcb_keycode_t> chosen;
    size_t end = from;
    for (; end < keysyms.size(); ++end) {
        const uint32_t keysym = keysyms[end];
        if (std::find(missing.begin(), missing.end(), keysym) != missing.end()) continue;
        if (const xcb_keycode_t code = KeycodeFor(symbols, setup, keysym)) {
            keep.push_back(code);
            continue;
        }
        // The next spare that no character of this run uses.
        xcb_keycode_t code = 0;
        for (size_t tries = 0; tries < in->spare.size() && code == 0; ++tries) {
            const xcb_keycode_t candidate = in->spare[in->nextSpare++ % in->spare.size()];
            if (std::find(keep.begin(), keep.end(), candidate) == keep.end() &&
                std::find(chosen.begin(), chosen.end(), candidate) == chosen.end())
                code = candidate;
        }
        if (code == 0) break;  // typed first; the rest get spares afterwards
        missing.push_back(keysym);
        chosen.push_back(code);
    }
    xcb_key_symbols_free(symbols);
    for (size_t i = 0; i < chosen.size(); ++i) {
        const xcb_keysym_t syms[2] = {missing[i], missing[i]};
        xcb_change_keyboard_mapping(in->conn, 1, chosen[i], 2, syms);
        in->remapped.push_back(chosen[i]);
    }
    if (!chosen.empty()) free(xcb_get_input_focus_reply(in->conn, xcb_get_input_focus(in->conn), nullptr));
    return end > from ? end : from + 1;
}

void PostKeyboard(MVInputCapture *, int32_t, TWString *text, void *context) {
    MVX11InputCapture *in = InputOf(context);
    std::lock_guard<std::mutex> lock(in->mutex);
    const char *utf8 = text != nullptr ? TWStringCString(text) : nullptr;
    if (utf8 == nullptr || *utf8 == 0) {
        TypeKeySym(in, kBackSpace);
    } else {
        std::vector<uint32_t> keysyms;
        for (uint32_t cp : CodePoints(utf8)) {
            if (const uint32_t keysym = KeySymForCodePoint(cp)) keysyms.push_back(keysym);
        }
        for (size_t from = 0; from < keysyms.size();) {
            const size_t end = MapMissingKeySyms(in, keysyms, from);
            for (size_t i = from; i < end; ++i) TypeKeySym(in, keysyms[i]);
            from = end;
        }
    }
    xcb_flush(in->conn);
}

void PostVirtualKey(MVInputCapture *, int32_t key, void *context) {
    const uint32_t keysym = MVVKToKeySym(key);
    if (keysym == 0) return;
    MVX11InputCapture *in = InputOf(context);
    std::lock_guard<std::mutex> lock(in->mutex);
    TypeKeySym(in, keysym);
    xcb_flush(in->conn);
}

void FindSpareKeycodes(MVX11InputCapture *in) {
    const xcb_setup_t *setup = xcb_get_setup(in->conn);
    const uint8_t count = (uint8_t)(setup->max_keycode - setup->min_keycode + 1);
    auto reply = Own(xcb_get_keyboard_mapping_reply(
        in->conn, xcb_get_keyboard_mapping(in->conn, setup->min_keycode, count), nullptr));
    if (!reply) return;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int per = reply->keysyms_per_keycode;
    // From the top: low keycodes are real keys on most keymaps.
    for (int k = count - 1; k >= 0 && in->spare.size() < kSpareKeys; --k) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && syms[k * per + i] == 0;
        if (empty) in->spare.push_back((xcb_keycode_t)(setup->min_keycode + k));
    }
}

}  // namespace

uint32_t MVVKToKeySym(int32_t key) {
    static const uint32_t kKeys[8] = {0xff1b, kReturn, kTab, 0x20, 0xff51, 0xff53, 0xff54, 0xff52};
    return key >= 0 && key < 8 ? kKeys[key] : 0;
}

MVX11InputCapture *MVX11InputCaptureCreate(const char *displayName) {
    int screenNumber = 0;
    xcb_connection_t *conn = xcb_connect(displayName, &screenNumber);
    const xcb_query_extension_reply_t *xtest =
        conn != nullptr && !xcb_connection_has_error(conn) ? xcb_get_extension_data(conn, &xcb_test_id) : nullptr;
    MVInputCapture *record = xtest != nullptr && xtest->present ? MVInputCaptureCreate() : nullptr;
    if (record == nullptr) {
        TW_LOGW(kTag, "No X server with XTest for remote input");
        if (conn != nullptr) xcb_disconnect(conn);
        return nullptr;
    }
    auto *in = new MVX11InputCapture();
    in->conn = conn;
    in->record = record;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    in->root = it.data->root;
    free(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    FindSpareKeycodes(in);
    record->context = in;
    record->postMouseEvent = PostMouse;
    record->postScrollEvent = PostScroll;
    record->postKeyboardEvent = PostKeyboard;
    record->postVirtualKeyCodeEvent = PostVirtualKey;
    return in;
}

void MVX11InputCaptureDestroy(MVX11InputCapture *input) {
    if (input == nullptr) return;
    // Borrowed keycodes go back to having no symbols.
    for (xcb_keycode_t code : input->remapped) {
        const xcb_keysym_t none[2] = {0, 0};
        xcb_change_keyboard_mapping(input->conn, 1, code, 2, none);
    }
    xcb_flush(input->conn);
    xcb_disconnect(input->conn);
    MVInputCaptureDestroy(input->record);
    delete input;
}

MVInputCapture *MVX11InputCaptureGetCapture(MVX11InputCapture *input) {
    return input != nullptr ? input->record : nullptr;
}

void MVX11InputCaptureSetVideoCapture(MVX11InputCapture *input, MVVideoX11Capture *capture) {
    if (input != nullptr) input->video = capture;
}
