// MVDisplayItems on X11: the lists of displays (RandR monitors) and of
// applications with their windows (EWMH client list, or the window tree with
// WM_STATE where no window manager runs), described as the remote control's
// source dictionaries. Docks and panels, the desktop and notifications
// (by their EWMH window types) are no applications. The extended desktop is the monitor named
// kMVExtendedMonitorName; it is reported, not listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "twfoundation/TWObject.h"

#define kMVExtendedMonitorName "MIRROVANE-EXT"

typedef struct MVDisplay {
    uint32_t displayId;  // the monitor's name atom
    std::string name;
    int32_t rWidth;
    int32_t rHeight;
    int32_t x;
    int32_t y;
    bool primary;
} MVDisplay;

typedef struct MVApplication MVApplication;
struct MVApplication {
    uint64_t identifier;  // process id of an application, window id of a window
    std::string name;
    MVApplication *parent;  // not owned; NULL for an application
    std::vector<MVApplication *> windows;  // owned
    std::vector<uint8_t> iconPNG;          // filled on first use
    bool iconLoaded;
    uint32_t iconWindow;  // where _NET_WM_ICON is read
    uint64_t processId;   // a window's process, 0 when unknown
};

// An audio device as the user interface lists it; the facade fills it.
typedef struct MVAudioDevice {
    std::string name;
    int32_t Id;
    int32_t isActive;  // used as a boolean
} MVAudioDevice;

typedef struct MVDisplayItems MVDisplayItems;

// Names posted on the default TWNotificationCenter: the reconfiguration
// notice with no object, the extended-desktop notices with the items.
#define kMVDisplayItemsDisplaysReconfigured "MVDisplayItemsDisplaysReconfigured"
#define kMVDisplayItemsFoundExtendedDisplay "MVDisplayItemsFoundExtendedDisplay"
#define kMVDisplayItemsLostExtendedDisplay "MVDisplayItemsLostExtendedDisplay"

// Delegate callbacks; each gets the items and the context given with them.
// They run on the thread that called the update that noticed the change, or
// on the watcher thread ("MVDisplayWatch") for RandR change notifications.
typedef void (*MVDisplayItemsCallback)(MVDisplayItems *items, void *context);
typedef struct MVDisplayItemsDelegate {
    MVDisplayItemsCallback foundExtendedDisplay;
    MVDisplayItemsCallback lostExtendedDisplay;
    MVDisplayItemsCallback updatedDisplays;
    void *context;
} MVDisplayItemsDelegate;

// Opens its own connection to the X server named by DISPLAY (NULL: the
// environment's); NULL when no server answers.
MVDisplayItems *MVDisplayItemsCreate(const char *displayName);
void MVDisplayItemsDestroy(MVDisplayItems *items);
// Set before the first update; callbacks never run after Destroy returned.
void MVDisplayItemsSetDelegate(MVDisplayItems *items, const MVDisplayItemsDelegate *delegate);

// Rebuild the lists; the answers are copies owned by the caller.
std::vector<MVDisplay> MVDisplayItemsUpdateDisplays(MVDisplayItems *items);
// Applications are owned by the caller: free them with MVApplicationListFree.
std::vector<MVApplication *> MVDisplayItemsUpdateApplications(MVDisplayItems *items);
void MVApplicationListFree(std::vector<MVApplication *> &list);

uint32_t MVDisplayItemsGetRealExtDisplay(MVDisplayItems *items);
void MVDisplayItemsSetRealExtDisplay(MVDisplayItems *items, uint32_t display);
// The extended desktop monitor's geometry; false when there is none.
bool MVDisplayItemsGetMonitorBounds(MVDisplayItems *items, uint32_t displayId, int32_t *x, int32_t *y,
                                   int32_t *width, int32_t *height);

// The root's viewable children, bottom to top, each marked when the window
// (or the client window a manager framed) is a notification
// (_NET_WM_WINDOW_TYPE_NOTIFICATION).
typedef struct MVTopLevelWindow {
    uint32_t window;
    bool notification;
} MVTopLevelWindow;
std::vector<MVTopLevelWindow> MVDisplayItemsTopLevelWindows(MVDisplayItems *items);

bool MVApplicationDoesApplicationContainWindow(const MVApplication *app, uint64_t window);
MVApplication *MVApplicationChildForIdentifier(const MVApplication *app, uint64_t window);
// Raises and focuses the application's windows (or the window) through
// _NET_ACTIVE_WINDOW; without a window manager the windows are raised.
bool MVApplicationBringApplicationToFront(MVDisplayItems *items, const MVApplication *app);
bool MVApplicationBringWindowToFront(MVDisplayItems *items, const MVApplication *window);
// The PNG icon (64x64 at most, from _NET_WM_ICON), NULL without an icon; new.
TWData *MVApplicationIconData(MVDisplayItems *items, MVApplication *app);

// Source dictionaries for the remote control (new, owned by the caller).
TWDictionary *MVDisplayRemoteSourceDictionary(const MVDisplay *display);
TWDictionary *MVExtendedDesktopRemoteSourceDictionary(void);
TWDictionary *MVApplicationRemoteSourceDictionary(MVDisplayItems *items, MVApplication *app);
