// MVVideoX11Capture: the X11 capture back end. It fills an MVCaptureMethod
// and delivers 'BGRA' frames of a display (a RandR monitor), a rectangle of
// the screen, a window or all windows of an application, or the extended
// desktop (a RandR monitor added on an enlarged screen). Displays and
// rectangles are read with MIT-SHM straight into shared-memory buffers that
// the pipeline hands back; windows are read from their Composite pixmaps; the
// cursor comes from XFixes; with a dynamic frame rate, Damage on the root
// decides whether anything changed since the last frame.
#pragma once

#include <cstdint>

#include "capture/MVCaptureMethod.h"
#include "capture/linux/MVX11DisplayItems.h"
#include "twfoundation/TWObject.h"

typedef struct MVVideoX11Capture MVVideoX11Capture;

// NULL when no X server answers on displayName (NULL: DISPLAY) or it lacks
// MIT-SHM.
MVVideoX11Capture *MVVideoX11CaptureCreate(const char *displayName);
// Call after the pipeline made over the method was destroyed.
void MVVideoX11CaptureDestroy(MVVideoX11Capture *capture);

MVCaptureMethod *MVVideoX11CaptureGetCaptureMethod(MVVideoX11Capture *capture);
MVDisplayItems *MVVideoX11CaptureGetDisplayItems(MVVideoX11Capture *capture);
// The primary monitor's id (the first one without a primary).
uint32_t MVVideoX11CaptureGetMainDisplay(MVVideoX11Capture *capture);
int32_t MVVideoX11CaptureGetCaptureType(MVVideoX11Capture *capture);

// The settings handed over through MVVideoCaptureSetInfo: a new dictionary
// with these values. activeWindow and activeApp are -1 for none, activeDisplay
// 0xFFFFFFFF for none; activeRect is in root coordinates (origin top left).
TWDictionary *MVVideoX11CaptureInfoCreate(int32_t captureType, uint32_t activeDisplay, uint64_t activeWindow,
                                          uint64_t activeApp, bool showMouseCursor, MVCaptureRect activeRect);

// Whether notification windows (_NET_WM_WINDOW_TYPE_NOTIFICATION) are kept
// in captures of a display or of a rectangle of the screen; the info made
// above keeps them.
void MVVideoX11CaptureInfoSetShowsNotificationCenter(TWDictionary *info, bool shows);

// Whether the X server lets this process read the screen.
bool MVVideoX11CaptureTestCapture(MVVideoX11Capture *capture);
// Offered for the facade; always 0.
int32_t MVVideoX11CaptureDidCaptureRectChange(MVVideoX11Capture *capture);

// The captured area in root coordinates, freshly looked up; false (and
// zeros) when the source is gone.
bool MVVideoX11CaptureGetGlobalCaptureRect(MVVideoX11Capture *capture, int32_t *x, int32_t *y, int32_t *width,
                                           int32_t *height);

// Extended desktop mode: 1 = 1280x720, 2 = 1920x1080.
void MVVideoX11CaptureUpdateExtendedDisplayMode(MVVideoX11Capture *capture, int32_t mode);
// How long the capture thread waits for the extended desktop to appear.
void MVVideoX11CaptureSetExtendedDisplayTimeout(MVVideoX11Capture *capture, int32_t milliseconds);
