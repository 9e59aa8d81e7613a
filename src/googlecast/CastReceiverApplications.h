// Receiver applications on a Cast channel: launching an application by its
// id, learning its transport and session ids from RECEIVER_STATUS, opening a
// virtual connection to it, checking in once a heartbeat while it runs, and
// asking for its session to stop.
#pragma once

#include <cstdint>

#include "googlecast/CastChannel.h"
#include "twfoundation/TWObject.h"

typedef uint32_t CastApplicationStatus;
enum : uint32_t {
    CastApplicationStatusNone = 0,
    CastApplicationStatusLaunching = 1,
    CastApplicationStatusRunning = 2,
    CastApplicationStatusStopped = 3,
};

typedef void (*CastApplicationCallback)(CastChannelContext *channel, void *user);
typedef void (*CastApplicationNotFoundCallback)(CastChannelContext *channel, void *user,
                                                TWString *applicationId);

// Sends LAUNCH for the application to "receiver-0" (call it when the
// channel is connected, normally from its ready callback). ready: the
// application runs and CONNECT went to its transport (lock held). error:
// the launch failed without a notFound callback, the launch was not
// confirmed within the launch limit, the application's connection was
// closed, or the receiver closed the channel while the application ran.
// notFound: the receiver answered LAUNCH_ERROR. checkIn: once a heartbeat
// tick while the application runs (timer thread, lock held). Any may be NULL.
void CastLaunchApp(CastChannelContext *channel, const char *applicationId, CastApplicationCallback ready,
                   CastApplicationCallback error, CastApplicationNotFoundCallback notFound,
                   CastApplicationCallback checkIn, void *user);
// Asks the receiver to stop the application's session (nothing without a
// session id). With directWrite the STOP is written at once, bypassing the
// send buffer. Clears the ready, error and check-in callbacks.
void CastCloseApp(CastChannelContext *channel, signed char directWrite);

CastApplicationStatus CastChannelGetApplicationStatus(CastChannelContext *channel);
// New references, or NULL when none is held: the destination of the
// application's own messages, and the session id named by STOP.
TWString *CastChannelCopyApplicationTransportId(CastChannelContext *channel);
TWString *CastChannelCopyApplicationSessionId(CastChannelContext *channel);

// How long a launch may go unconfirmed before the error callback (default
// 20 s; checked on the heartbeat's ticks). Process-wide.
void CastChannelSetLaunchTimeout(double seconds);
double CastChannelGetLaunchTimeout(void);
