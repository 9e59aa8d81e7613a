#include "mirrovane-common/MVDeviceQuery.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "socket-set/TWSocketSetHTTP.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/timer/TWTimer.h"

#define QUERY_TAG "D_QUERY"

namespace {

enum : int32_t { kKindInfo = 0, kKindAuthSetup = 1, kKindEurekaInfo = 2, kKindApps = 3, kKindMice = 4 };
constexpr size_t kURLBufferSize = 1024;
constexpr size_t kMaximumAddressLength = 253;
// The application's own fixed value; receivers do not check it at this step.
constexpr const char *kActiveRemote = "2641983705";
constexpr const char *kClientInstance = "0874DDA1F6065FDC";

std::atomic<double> gRequestTimeout{kMVDeviceQueryDefaultRequestTimeout};

// A plain host name or dotted address: it goes into URLs and request lines.
bool isPlainHost(const char *address)
{
    size_t length = address ? std::strlen(address) : 0;
    if (length == 0 || length > kMaximumAddressLength) return false;
    for (size_t i = 0; i < length; i++) {
        char c = address[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The first bytes of a body, fit for a log line.
std::string printable(const unsigned char *bytes, size_t length)
{
    std::string text;
    for (size_t i = 0; i < length && i < 256; i++) text += bytes[i] >= 0x20 && bytes[i] < 0x7f ? char(bytes[i]) : '.';
    return text;
}

}  // namespace

struct MVDeviceQueryContext {
    int32_t type = 0;
    int32_t kind = 0;
    int32_t portCount = 0;
    int32_t portIndex = -1;
    int32_t ports[3] = {-1, -1, -1};
    int32_t givenPort = 0;  // above 0: /info and auth-setup are asked on this port alone
    TWString *address = nullptr;  // retained
    MVDeviceQueryCallback callback = nullptr;
    void *callbackContext = nullptr;
    MVDevice *device = nullptr;  // retained for the query's life
    TWTimer *timer = nullptr;
    std::mutex lock;  // guards everything below and the walk's position
    bool noMoreRequests = false;
    bool done = false;
    bool timerArmed = false;  // the timer runs for the request in flight and holds a reference
    int32_t lastPort = -1;    // of the request last sent (or tried)
    int32_t lastKind = 0;
    int lastStatus = -1;
    std::atomic<int32_t> references{1};
};

void MVDeviceQuerySetRequestTimeout(double seconds)
{
    gRequestTimeout.store(seconds > 0 ? seconds : kMVDeviceQueryDefaultRequestTimeout);
}

double MVDeviceQueryGetRequestTimeout(void) { return gRequestTimeout.load(); }

MVDeviceQueryContext *MVDeviceQueryContextCreate(int32_t type)
{
    auto *context = new (std::nothrow) MVDeviceQueryContext;
    if (!context) return nullptr;
    context->type = type;
    switch (type) {
    case kMVDeviceQueryTypeInfo:
    case kMVDeviceQueryTypeAll:
        context->kind = kKindInfo;
        context->portCount = 3;
        context->ports[0] = 7000;
        context->ports[1] = 5000;
        context->ports[2] = 47000;
        break;
    case kMVDeviceQueryTypeAuthSetup:
        context->kind = kKindAuthSetup;
        context->portCount = 1;
        context->ports[0] = 5000;
        break;
    case kMVDeviceQueryTypeEurekaInfo:
    case kMVDeviceQueryTypeApps:
        context->kind = type;
        context->portCount = 1;
        context->ports[0] = 8008;
        break;
    default:
        context->kind = kKindMice;
        context->portCount = 1;
        context->ports[0] = 7250;
        break;
    }
    return context;
}

void MVDeviceQueryContextRelease(MVDeviceQueryContext *context)
{
    if (!context || context->references.fetch_sub(1) != 1) return;
    TWStringRelease(context->address);
    // From the timer's own callback this lets the thread free the timer.
    TWTimerDestroy(context->timer);
    MVDeviceRelease(context->device);
    delete context;
}

static void retainContext(MVDeviceQueryContext *context) { context->references.fetch_add(1); }

bool MVDeviceQueryBuildURLBuffer(MVDeviceQueryContext *context, char *buffer, size_t size)
{
    if (!context || !buffer || size == 0) return false;
    std::lock_guard<std::mutex> guard(context->lock);
    if (context->noMoreRequests) return false;
    context->portIndex++;
    if (context->portIndex >= context->portCount) {
        if (context->type != kMVDeviceQueryTypeAll) return false;
        int32_t next;
        if (context->kind == kKindInfo) {
            next = kKindAuthSetup;
            context->ports[0] = context->givenPort > 0 ? context->givenPort : 5000;
        } else if (context->kind == kKindAuthSetup) {
            next = kKindEurekaInfo;
            context->ports[0] = 8008;
        } else {
            return false;
        }
        context->kind = next;
        context->portCount = 1;
        context->portIndex = 0;
        context->ports[1] = context->ports[2] = -1;
    }
    const char *format;
    switch (context->kind) {
    case kKindInfo: format = "http://%s:%i/info?txtAirPlay&txtRAOP"; break;
    case kKindAuthSetup: format = "rtsp://%s:%i/auth-setup"; break;
    case kKindEurekaInfo: format = "http://%s:%i/setup/eureka_info?params=device_info,detail"; break;
    case kKindApps: format = "http://%s:%i/apps/"; break;
    default: return false;  // port 7250 is listed but never asked
    }
    int32_t port = context->ports[context->portIndex];
    context->lastPort = port;
    context->lastKind = context->kind;
    const char *address = context->address ? TWStringCString(context->address) : "";
    int n = std::snprintf(buffer, size, format, address, port);
    return n > 0 && size_t(n) < size;
}

namespace {

// Takes the armed timer over from the request in flight: stops it and waits
// for its thread outside the lock (its callback takes that lock), then drops
// its reference. A timer callback already under way finds it disarmed.
void disarmTimer(MVDeviceQueryContext *context)
{
    bool owned;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        owned = context->timerArmed;
        context->timerArmed = false;
    }
    if (!owned) return;
    TWTimerStopBlockUntilComplete(context->timer);
    MVDeviceQueryContextRelease(context);
}

// Ends the query with a report, unless it has ended already. The caller's
// reference stays with the caller.
void finish(MVDeviceQueryContext *context, int status, TWObject *body)
{
    int32_t port, kind;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        if (context->done) return;
        context->done = context->noMoreRequests = true;
        port = context->lastPort;
        kind = context->lastKind;
    }
    if (context->callback) context->callback(status, port, body, kind, context->device, context->callbackContext);
}

}  // namespace

bool MVDeviceQueryContextStart(MVDeviceQueryContext *context)
{
    if (!context) return false;
    for (;;) {
        char url[kURLBufferSize];
        if (!MVDeviceQueryBuildURLBuffer(context, url, sizeof(url))) return false;
        int32_t kind;
        {
            std::lock_guard<std::mutex> guard(context->lock);
            if (context->done) return false;
            kind = context->lastKind;
            retainContext(context);  // the request's
            if (context->timer) {
                retainContext(context);  // the timer's, per request
                context->timerArmed = true;
            }
        }
        if (context->timer) TWTimerStart(context->timer);

        char *names[] = {const_cast<char *>("User-Agent"), const_cast<char *>("CSeq"),
                         const_cast<char *>("Client-Instance"), const_cast<char *>("DACP-ID"),
                         const_cast<char *>("Active-Remote")};
        char *values[] = {const_cast<char *>("iTunes/12.6 (Macintosh; OS X 10.12.3)"), const_cast<char *>("1"),
                          const_cast<char *>(kClientInstance), const_cast<char *>(kClientInstance),
                          const_cast<char *>(kActiveRemote)};
        MVEPHTTPHeaders rtspHeaders{names, values, 5};
        bool rtsp = kind == kKindAuthSetup;
        int deadline = int(std::min(gRequestTimeout.load(), 3600.0) * 1000.0);
        TW_LOGI(QUERY_TAG, "Querying address: %s\n", url);
        if (HTTPSocketSetDoAsyncWebRequestWithTimeouts(url, rtsp ? "POST" : "GET", rtsp ? "RTSP/1.0" : "HTTP/1.1",
                                                       rtsp ? &rtspHeaders : nullptr, nullptr, 0, nullptr,
                                                       MVDeviceDeviceQueryAsyncRequestCallback,
                                                       kMVDeviceQuerySocketTag, context, deadline, deadline) == 0)
            return true;
        // Not sent: as a request without a response, on to the next one.
        TW_LOGW(QUERY_TAG, "MV Device Query: the request could not be sent");
        disarmTimer(context);
        MVDeviceQueryContextRelease(context);
    }
}

void MVDeviceDeviceQueryAsyncRequestCallback(MVEPHTTPResponse *response, int error, int, void *pointer)
{
    auto *context = static_cast<MVDeviceQueryContext *>(pointer);
    if (!context) return;
    int status = response ? response->statusCode : -1;
    TW_LOGI(QUERY_TAG, "MV Device Async Request callback. Res: %i, %i\n", status, error);
    if (response) MVEPHTTPResponsePrint(response);
    disarmTimer(context);
    bool ended;
    int32_t kind;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        ended = context->done;
        kind = context->lastKind;
    }
    if (ended) {
        // Reported already (the timeout): this answer is ignored.
        MVDeviceQueryContextRelease(context);
        return;
    }

    if (response && error == 0) {
        if (status == 200 && response->body && response->bodyLength > 0 && response->bodyLength <= UINT32_MAX) {
            TWData *data = TWDataWithBytes(response->body, uint32_t(response->bodyLength));
            TWObject *body = TWPlistDecode(data);
            TWObjectRelease(data);
            if (!body)
                TW_LOGI(QUERY_TAG, "Unable to parse content: %s\n",
                        printable(response->body, response->bodyLength).c_str());
            finish(context, 200, body);
            TWObjectRelease(body);
            MVDeviceQueryContextRelease(context);
            return;
        }
        if (status == 400 && kind == kKindAuthSetup && MVEPHTTPResponseGetHeader(response, "server", true)) {
            finish(context, 400, nullptr);
            MVDeviceQueryContextRelease(context);
            return;
        }
    }

    {
        std::lock_guard<std::mutex> guard(context->lock);
        context->lastStatus = status;
    }
    if (!MVDeviceQueryContextStart(context)) {
        int last;
        {
            std::lock_guard<std::mutex> guard(context->lock);
            last = context->lastStatus;
        }
        finish(context, last, nullptr);
    }
    MVDeviceQueryContextRelease(context);
}

void MVDeviceQueryTimerCallback(TWTimer *timer, void *pointer)
{
    auto *context = static_cast<MVDeviceQueryContext *>(pointer);
    TW_LOGI(QUERY_TAG, "MV Device Query Timer callback.\n");
    if (!context) return;
    bool report = false;
    int32_t port;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        // Disarmed: a completion took the timer over and waits for this callback.
        if (!context->timerArmed) return;
        context->timerArmed = false;
        if (!context->done) {
            context->done = context->noMoreRequests = true;
            report = true;
        }
        port = context->lastPort;
    }
    TWTimerStop(timer);
    // The query type stands in the kind's place on a timeout.
    if (report && context->callback)
        context->callback(-1, port, nullptr, context->type, context->device, context->callbackContext);
    MVDeviceQueryContextRelease(context);
}

bool MVDeviceQueryCreate(const char *address, int32_t type, MVDevice *device, MVDeviceQueryCallback callback,
                         void *context, double timeoutSeconds)
{
    return MVDeviceQueryCreateForPort(address, 0, type, device, callback, context, timeoutSeconds);
}

bool MVDeviceQueryCreateForPort(const char *address, int32_t port, int32_t type, MVDevice *device,
                                MVDeviceQueryCallback callback, void *context, double timeoutSeconds)
{
    if (type < 0 || type > kMVDeviceQueryTypeAll || type == kMVDeviceQueryTypeMice) return false;
    if (!isPlainHost(address)) {
        TW_LOGW(QUERY_TAG, "MV Device Query: refused an address that is no plain host name or IPv4 address");
        return false;
    }
    MVDeviceQueryContext *query = MVDeviceQueryContextCreate(type);
    if (!query) return false;
    if (port > 0 && port <= 65535 && (query->kind == kKindInfo || query->kind == kKindAuthSetup)) {
        query->givenPort = port;
        query->portCount = 1;
        query->ports[0] = port;
        query->ports[1] = query->ports[2] = -1;
    }
    query->address = TWStringWithCString(address, 0);
    query->callback = callback;
    query->callbackContext = context;
    query->device = MVDeviceRetain(device);
    if (timeoutSeconds > 0) {
        query->timer = TWTimerCreate(query, MVDeviceQueryTimerCallback, timeoutSeconds);
        TWTimerSetRepeats(query->timer, false);
        TWTimerSetName(query->timer, TWSTR("MV Device Query"));
    }
    bool sent = MVDeviceQueryContextStart(query);
    MVDeviceQueryContextRelease(query);  // creation's reference: the requests and the timer hold theirs
    return sent;
}
