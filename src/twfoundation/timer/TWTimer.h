// TWTimer: calls callback(timer, context) on a thread of its own after each
// interval (seconds), repeatedly or once. Periods run on the monotonic clock,
// so a step of the wall clock neither fires a timer early nor holds it back.
//
// Every running timer owns one thread. Stopping returns at once; the thread
// ends by itself and is joined by the next start or by TWTimerDestroy.
// TWTimerDestroy and TWTimerStopBlockUntilComplete called from another thread
// return only when no callback runs and none will; called from inside the
// callback they do not wait for themselves.
#pragma once

#include "twfoundation/TWObject.h"

struct TWTimer;
typedef struct TWTimer TWTimer;
typedef void (*TWTimerCallback)(TWTimer *timer, void *context);

TWTimer *TWTimerCreate(void *context, TWTimerCallback callback, double interval);
void TWTimerStart(TWTimer *timer);
void TWTimerStop(TWTimer *timer);
void TWTimerStopBlockUntilComplete(TWTimer *timer);
void TWTimerRestart(TWTimer *timer);
void TWTimerDestroy(TWTimer *timer);
void TWTimerSetName(TWTimer *timer, TWString *name);
void TWTimerSetRepeats(TWTimer *timer, bool repeats);
void TWTimerSetWaitToStart(TWTimer *timer, bool wait);
void TWTimerSetInterval(TWTimer *timer, double interval);
double TWTimerGetInterval(TWTimer *timer);
void TWTimerSetDuration(TWTimer *timer, double duration);
double TWTimerGetDuration(TWTimer *timer);
void TWTimerSetContext(TWTimer *timer, void *context);
void TWTimerSetCallbackContext(TWTimer *timer, void *context);
void *TWTimerGetCallbackContext(TWTimer *timer);
void TWTimerSetCallback(TWTimer *timer, TWTimerCallback callback);
TWTimerCallback TWTimerGetCallback(TWTimer *timer);
double TWTimerGetDurationSinceStart(TWTimer *timer);
