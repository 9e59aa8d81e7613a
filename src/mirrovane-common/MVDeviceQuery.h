// MVDeviceQuery: finds out what kind of receiver answers at an address typed
// in or taken from a Pin Link code. It sends one HTTP or RTSP request at a
// time, walking a fixed list of ports and request kinds, and reports the
// first answer that identifies a receiver, or the failure, to one callback,
// exactly once per query that sent a request.
//
// Query types: 0 GET /info?txtAirPlay&txtRAOP on 7000, 5000, 47000; 1 RTSP
// POST /auth-setup on 5000; 2 GET /setup/eureka_info on 8008; 3 GET /apps/ on
// 8008; 4 none (the query fails at once); 5 the walk of 0, then 1, then 2.
//
// Every request has a deadline of its own (MVDeviceQuerySetRequestTimeout),
// so a walk past silent ports ends in bounded time even without the query's
// optional overall timer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mdns/MVDevice.h"
#include "socket-set/MVEPHTTPMessage.h"
#include "twfoundation/TWObject.h"

enum : int32_t {
    kMVDeviceQueryTypeInfo = 0,
    kMVDeviceQueryTypeAuthSetup = 1,
    kMVDeviceQueryTypeEurekaInfo = 2,
    kMVDeviceQueryTypeApps = 3,
    kMVDeviceQueryTypeMice = 4,
    kMVDeviceQueryTypeAll = 5,
};

// The socket tag of the probe's requests.
enum : int { kMVDeviceQuerySocketTag = 11 };

// The result: the HTTP or RTSP status (-1 without any response), the port of
// the last request (-1 when none), the decoded body (TWPlistDecode of the
// response body, borrowed for the call; NULL when none or undecodable), the
// query kind (on a timeout: the query type), the receiver record given at
// creation (borrowed for the call) and the context.
typedef void (*MVDeviceQueryCallback)(int status, int port, TWObject *body, int32_t kind, MVDevice *device,
                                      void *context);

typedef struct MVDeviceQueryContext MVDeviceQueryContext;

// Starts a query. The record is retained for the query's life. A timeout
// above 0 arms a one-shot timer per request that ends the query with -1.
// True when a request went out; false (nothing reported) for type 4, a type
// above 5, an address that is not a plain host name or IPv4 address, or when
// no request could be sent.
bool MVDeviceQueryCreate(const char *address, int32_t type, MVDevice *device, MVDeviceQueryCallback callback,
                         void *context, double timeoutSeconds);

// The same for a receiver whose port is known (a port typed with its
// address): /info and auth-setup are asked on that port alone, in place of
// the walk of fixed ports; eureka_info stays on 8008. A port of 0 is the walk.
bool MVDeviceQueryCreateForPort(const char *address, int32_t port, int32_t type, MVDevice *device,
                                MVDeviceQueryCallback callback, void *context, double timeoutSeconds);

// The deadline of each request (seconds, connecting included); process-wide.
// Default kMVDeviceQueryDefaultRequestTimeout; values at or below 0 restore it.
constexpr double kMVDeviceQueryDefaultRequestTimeout = 3.0;
void MVDeviceQuerySetRequestTimeout(double seconds);
double MVDeviceQueryGetRequestTimeout(void);

// The steps, for the owner of a context.
MVDeviceQueryContext *MVDeviceQueryContextCreate(int32_t type);
void MVDeviceQueryContextRelease(MVDeviceQueryContext *context);
// Advances to the next request and writes its URL; false when there is none.
bool MVDeviceQueryBuildURLBuffer(MVDeviceQueryContext *context, char *buffer, size_t size);
// Builds and sends the next request; false when none went out.
bool MVDeviceQueryContextStart(MVDeviceQueryContext *context);
// A request's completion and the timeout.
void MVDeviceDeviceQueryAsyncRequestCallback(MVEPHTTPResponse *response, int error, int tag, void *context);
struct TWTimer;
void MVDeviceQueryTimerCallback(struct TWTimer *timer, void *context);
