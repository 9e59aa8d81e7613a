#include "Mirrovane/MVDisplayScreens.h"

#include <QGuiApplication>
#include <QScreen>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

xcb_connection_t *Connection()
{
    return MVX11Connection();
}

template <typename T> struct FreeReply {
    void operator()(T *p) const { free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply<T>>;

} // namespace

xcb_connection_t *MVX11Connection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

uint32_t MVDisplayIdOfScreen(const QScreen *screen)
{
    if (screen == nullptr) return 0;
    const QList<QScreen *> screens = QGuiApplication::screens();
    const qsizetype index = screens.indexOf(const_cast<QScreen *>(screen));
    if (index < 0) return 0;
    xcb_connection_t *connection = Connection();
    if (connection == nullptr) return (uint32_t)index + 1;
    const QByteArray name = screen->name().toUtf8();
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, (uint16_t)name.size(), name.constData()), nullptr);
    if (reply == nullptr) return 0;
    const uint32_t atom = reply->atom;
    free(reply);
    return atom;
}

QScreen *MVScreenWithDisplayId(uint32_t displayId)
{
    if (displayId == 0) return nullptr;
    const QList<QScreen *> screens = QGuiApplication::screens();
    xcb_connection_t *connection = Connection();
    if (connection == nullptr) return displayId <= (uint32_t)screens.size() ? screens[displayId - 1] : nullptr;
    // A number that names no atom answers an error, taken here so that it
    // does not reach Qt's event handling.
    xcb_generic_error_t *error = nullptr;
    xcb_get_atom_name_reply_t *reply =
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, displayId), &error);
    free(error);
    if (reply == nullptr) return nullptr;
    const QString name = QString::fromUtf8(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    free(reply);
    for (QScreen *screen : screens) {
        if (screen->name() == name) return screen;
    }
    return nullptr;
}

QRect MVDisplayBounds(uint32_t displayId)
{
    const QScreen *screen = MVScreenWithDisplayId(displayId);
    return screen != nullptr ? screen->geometry() : QRect();
}

QRect MVDisplayPixelBounds(uint32_t displayId)
{
    const QScreen *screen = MVScreenWithDisplayId(displayId);
    if (screen == nullptr) return QRect();
    xcb_connection_t *connection = Connection();
    if (connection != nullptr) {
        const xcb_screen_t *root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_generic_error_t *error = nullptr;
        Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
            connection, xcb_randr_get_monitors(connection, root != nullptr ? root->root : 0, 1), &error));
        free(error);
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                if (it.data->name == displayId)
                    return QRect(it.data->x, it.data->y, it.data->width, it.data->height);
            }
        }
    }
    // Qt keeps a screen's top left where the server has it and divides its
    // size by the scale.
    const QRect points = screen->geometry();
    const double scale = screen->devicePixelRatio();
    return QRect(points.topLeft(), QSize(qRound(points.width() * scale), qRound(points.height() * scale)));
}

double MVDisplayScale(uint32_t displayId)
{
    const QScreen *screen = MVScreenWithDisplayId(displayId);
    const double scale = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    return scale > 0 ? scale : 1.0;
}

bool MVWindowFrameBounds(uint32_t window, QRect *bounds)
{
    xcb_connection_t *connection = Connection();
    if (connection == nullptr || window == 0) return false;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr) return false;
    // Errors (a window closed meanwhile) are taken with the replies.
    xcb_generic_error_t *error = nullptr;
    const auto attributesCookie = xcb_get_window_attributes(connection, window);
    const auto geometryCookie = xcb_get_geometry(connection, window);
    const auto originCookie = xcb_translate_coordinates(connection, window, screen->root, 0, 0);
    xcb_intern_atom_reply_t *atomReply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, 18, "_NET_FRAME_EXTENTS"), nullptr);
    const xcb_atom_t extentsAtom = atomReply != nullptr ? atomReply->atom : (xcb_atom_t)XCB_ATOM_NONE;
    free(atomReply);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, attributesCookie, &error));
    free(error), error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, &error));
    free(error), error = nullptr;
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(connection, originCookie, &error));
    free(error), error = nullptr;
    if (!attributes || !geometry || !origin || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;

    int64_t left = origin->dst_x, top = origin->dst_y;
    int64_t right = left + geometry->width, bottom = top + geometry->height;
    if (extentsAtom != XCB_ATOM_NONE) {
        Reply<xcb_get_property_reply_t> extents(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, extentsAtom, XCB_ATOM_CARDINAL, 0, 4), &error));
        free(error), error = nullptr;
        if (extents && extents->format == 32 && xcb_get_property_value_length(extents.get()) == 16) {
            // left, right, top, bottom as the manager wrote them: each held
            // to the screen's size.
            const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(extents.get()));
            const int64_t most = std::max<int64_t>(screen->width_in_pixels, screen->height_in_pixels);
            left -= std::min<int64_t>(v[0], most);
            right += std::min<int64_t>(v[1], most);
            top -= std::min<int64_t>(v[2], most);
            bottom += std::min<int64_t>(v[3], most);
        }
    }
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    right = std::min<int64_t>(right, screen->width_in_pixels);
    bottom = std::min<int64_t>(bottom, screen->height_in_pixels);
    if (right <= left || bottom <= top) return false;
    *bounds = QRect((int)left, (int)top, (int)(right - left), (int)(bottom - top));
    return true;
}
