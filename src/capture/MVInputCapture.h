// MVInputCapture: the record of function pointers through which remote
// control commands reach a platform input back end (mouse, scroll, keyboard
// text and special keys). The back end fills the slots and the context; the
// mouse slot takes the context third, the other slots last.
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct MVInputCapture MVInputCapture;

// Remote mouse types.
enum : int32_t {
    MVInputMouseMoved = 0,
    MVInputMouseLeftDown = 1,
    MVInputMouseLeftUp = 2,
    MVInputMouseRightDown = 3,
    MVInputMouseRightUp = 4,
    MVInputMouseLeftDragged = 5,
    MVInputMouseRightDragged = 6,
    MVInputMouseLeftClick = 10,
    MVInputMouseRightClick = 11,
    MVInputMouseDoubleClick = 12,
};

typedef void (*MVInputCapturePostMouseEventFunction)(MVInputCapture *capture, int32_t type, void *context, float dx,
                                                     float dy);
typedef void (*MVInputCapturePostScrollEventFunction)(MVInputCapture *capture, int32_t type, int32_t dx, int32_t dy,
                                                      void *context);
// The slot borrows the text.
typedef void (*MVInputCapturePostKeyboardEventFunction)(MVInputCapture *capture, int32_t type, TWString *text,
                                                        void *context);
typedef void (*MVInputCaptureGetMousePositionFunction)(MVInputCapture *capture, int32_t *x, int32_t *y,
                                                       void *context);
typedef void (*MVInputCapturePostVirtualKeyCodeEventFunction)(MVInputCapture *capture, int32_t key, void *context);

struct MVInputCapture {
    void *context;
    MVInputCapturePostMouseEventFunction postMouseEvent;
    MVInputCapturePostScrollEventFunction postScrollEvent;
    MVInputCapturePostKeyboardEventFunction postKeyboardEvent;
    MVInputCaptureGetMousePositionFunction getMousePosition;
    MVInputCapturePostVirtualKeyCodeEventFunction postVirtualKeyCodeEvent;
};

// A new zero-filled record owned by the caller; Destroy ignores NULL.
MVInputCapture *MVInputCaptureCreate(void);
void MVInputCaptureDestroy(MVInputCapture *capture);

// Each calls its slot when set.
void MVInputCapturePostMouseEvent(MVInputCapture *capture, int32_t type, float dx, float dy);
void MVInputCapturePostScrollEvent(MVInputCapture *capture, int32_t type, int32_t dx, int32_t dy);
void MVInputCapturePostKeyboardEvent(MVInputCapture *capture, int32_t type, TWString *text);
void MVInputCapturePostVirtualKeyCodeEvent(MVInputCapture *capture, int32_t key);
// Sets both to 0, then asks the slot when set.
void MVInputCaptureGetMousePosition(MVInputCapture *capture, int32_t *x, int32_t *y);
