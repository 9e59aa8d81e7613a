// The displays the application's windows are placed on: Qt's screens, which
// on X11 are the RandR monitors, named by their display number (the atom of
// the monitor's name, as MVDisplayItemsUpdateDisplays reports it). Off X11 a
// screen's number is its place in Qt's screen list, counted from 1. Main
// thread only.
#pragma once

#include <QRect>

#include <cstdint>

class QScreen;
struct xcb_connection_t;

// The screen of the display number, or null.
QScreen *MVScreenWithDisplayId(uint32_t displayId);
// The display number of the screen; 0 for none.
uint32_t MVDisplayIdOfScreen(const QScreen *screen);
// The display's bounds in global coordinates (points, y down); the zero rect
// when no screen has the number.
QRect MVDisplayBounds(uint32_t displayId);
// The display's bounds in the X server's pixels (its RandR monitor; off X11
// the screen's geometry at its scale), the units the capture works in; the
// zero rect when no screen has the number.
QRect MVDisplayPixelBounds(uint32_t displayId);
// How many of the display's pixels make one point (Qt's device pixel ratio
// of the screen, e.g. 2 with QT_SCALE_FACTOR=2); 1 when no screen has the
// number.
double MVDisplayScale(uint32_t displayId);

// Qt's connection to the X server; null off X11.
xcb_connection_t *MVX11Connection();

// The bounds of another client's top-level window in global pixels,
// with the frame its window manager draws around it (_NET_FRAME_EXTENTS),
// clamped to the X screen. False when the window is gone, not viewable, or
// lies wholly off the screen.
bool MVWindowFrameBounds(uint32_t window, QRect *bounds);
