// MVX11InputCapture: the X11 input back end. It fills an MVInputCapture and
// injects the remote's mouse, scroll, text and special keys with XTest: every
// press has its release, text is typed per Unicode code point (characters the
// keymap lacks go through a spare keycode mapped for the purpose). Its caller
// admits only a paired remote; the injector trusts its caller.
#pragma once

#include <cstdint>

#include "capture/MVInputCapture.h"
#include "capture/linux/MVX11Capture.h"

typedef struct MVX11InputCapture MVX11InputCapture;

// NULL when no X server with XTest answers on displayName (NULL: DISPLAY).
MVX11InputCapture *MVX11InputCaptureCreate(const char *displayName);
void MVX11InputCaptureDestroy(MVX11InputCapture *input);
// The record (owned by the input object).
MVInputCapture *MVX11InputCaptureGetCapture(MVX11InputCapture *input);
// While a display or the extended desktop is captured, moves stay on a
// monitor. The capture must outlive the link; NULL unlinks.
void MVX11InputCaptureSetVideoCapture(MVX11InputCapture *input, MVVideoX11Capture *capture);

// The X keysym of a remote special key (0 escape, 1 return, 2 tab, 3 space,
// 4 left, 5 right, 6 down, 7 up); 0 for any other key.
uint32_t MVVKToKeySym(int32_t key);
