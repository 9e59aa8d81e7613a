// The one-shot web request: one HTTP or RTSP request on a private HTTP set,
// whose single answer (the response, or NULL with a reason) reaches the
// caller once, within a connect time-out and an overall deadline.
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket-set/TWSocketSetHTTPInternal.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

int HTTPSocketSetParseURL(const char *url, char *scheme, char *host, uint16_t *port, char *path)
{
    if (port) *port = 0;
    if (scheme) scheme[0] = 0;
    if (host) host[0] = 0;
    if (path) path[0] = 0;
    if (!url) return -1;
    std::string text(url);
    std::string s, h, portText;
    std::string p(1, '/'); // the path when the URL names none
    size_t colon = text.find(':');
    size_t at = 0;
    if (colon != std::string::npos) {
        s = text.substr(0, colon);
        at = colon + 1;
        while (at < text.size() && text[at] == '/') at++;
    }
    size_t end = text.find_first_of(":/", at);
    if (end == std::string::npos) {
        h = text.substr(at);
    } else {
        h = text.substr(at, end - at);
        size_t slash = text.find('/', end);
        if (text[end] == ':') portText = text.substr(end + 1, slash == std::string::npos ? std::string::npos : slash - end - 1);
        if (slash != std::string::npos) p = text.substr(slash);
    }
    if (s.size() >= kHTTPSocketSetURLSchemeSize || h.size() >= kHTTPSocketSetURLHostSize ||
        p.size() >= kHTTPSocketSetURLPathSize || portText.size() > 5)
        return -1;
    unsigned long number = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return -1;
        number = number * 10 + unsigned(c - '0');
    }
    if (number > 65535) return -1;
    if (number == 0) number = strcasecmp(s.c_str(), "https") == 0 ? 443 : 80;
    if (scheme) std::memcpy(scheme, s.c_str(), s.size() + 1);
    if (host) std::memcpy(host, h.c_str(), h.size() + 1);
    if (path) std::memcpy(path, p.c_str(), p.size() + 1);
    if (port) *port = uint16_t(number);
    return 0;
}

namespace {

struct AsyncRequest {
    TWSocketSet *set = nullptr;
    std::string url, host, method, path, protocol;
    uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasHeaders = false;
    std::vector<unsigned char> body;
    int tag = 0;
    HTTPSocketSetWebRequestCallback callback = nullptr;
    void *context = nullptr;

    std::mutex lock;
    std::condition_variable finishedCondition;
    bool delivered = false;   // the callback had its answer
    bool finished = false;    // the final step ran (or the deadline took over)
    bool connected = false;
    std::chrono::steady_clock::time_point deadline;
};

// The set's context: the request, shared with the deadline thread.
struct Holder {
    std::shared_ptr<AsyncRequest> request;
};

std::shared_ptr<AsyncRequest> requestOf(void *context)
{
    return context ? static_cast<Holder *>(context)->request : nullptr;
}

// Claims the final step; true for the one caller that gets it. `deliver`
// tells whether the callback still has to be answered.
bool claimFinish(AsyncRequest &r, bool *deliver)
{
    std::lock_guard<std::mutex> l(r.lock);
    if (r.finished) return false;
    r.finished = true;
    *deliver = !r.delivered;
    r.delivered = true;
    r.finishedCondition.notify_all();
    return true;
}

// The final step on the set's thread: answer when nobody did, forget the
// context and close the set (deferred until the callback returns). The
// holder is freed by the deadline thread once the set is gone.
void finish(TWSocketSet *set, void *context, int reason, bool closeSet)
{
    std::shared_ptr<AsyncRequest> r = requestOf(context);
    if (!r) return;
    bool deliver = false;
    if (!claimFinish(*r, &deliver)) return;
    SocketSetSetCallbackContext(set, nullptr);
    if (deliver) r->callback(nullptr, reason, r->tag, r->context);
    if (closeSet) SocketSetClose(set);
}

void didConnect(TWSocketSet *set, int tag, void *context)
{
    std::shared_ptr<AsyncRequest> r = requestOf(context);
    if (!r) return;
    {
        std::lock_guard<std::mutex> l(r->lock);
        r->connected = true;
    }
    std::vector<char *> names, values;
    for (auto &h : r->headers) {
        names.push_back(h.first.data());
        values.push_back(h.second.data());
    }
    MVEPHTTPHeaders headers{names.data(), values.data(), int(names.size())};
    HTTPSocketSetSendRequestWithMethod(set, r->method.c_str(), r->path.c_str(), r->protocol.c_str(),
                                       r->hasHeaders ? &headers : nullptr, r->body.empty() ? nullptr : r->body.data(),
                                       r->body.size(), tag);
}

void didReceiveResponse(TWSocketSet *set, int tag, MVEPHTTPResponse *response, void *context)
{
    std::shared_ptr<AsyncRequest> r = requestOf(context);
    if (!r) return;
    {
        std::lock_guard<std::mutex> l(r->lock);
        if (r->delivered) return;
        r->delivered = true;
    }
    r->callback(response, 0, r->tag, r->context);
    SocketSetShutdown(set, tag);
}

void wantsPassword(TWSocketSet *, int, char *, int, bool, void *) {}

void socketDidDisconnect(TWSocketSet *set, int, int reason, void *context)
{
    std::shared_ptr<AsyncRequest> r = requestOf(context);
    if (!r) return;
    bool connected;
    {
        std::lock_guard<std::mutex> l(r->lock);
        connected = r->connected;
    }
    // A socket that never connected failed its connect.
    if (!connected && reason < 0) reason = kConnectError;
    finish(set, context, reason, true);
}

void setDidDisconnect(TWSocketSet *set, int reason, void *context)
{
    // The set is ending by itself: no close.
    finish(set, context, reason, false);
}

// Answers with kTimeoutError when the deadline passes first and closes the
// set from here (its threads are joined, so no callback comes afterwards).
// Then it waits until nothing but itself holds the set, so no callback can
// still use the context, and frees it.
void watchDeadline(std::shared_ptr<AsyncRequest> r, Holder *holder)
{
    TWThreadSetName("HTTP Deadline");
    TWSocketSet *set = r->set;
    bool expired;
    {
        std::unique_lock<std::mutex> l(r->lock);
        expired = !r->finishedCondition.wait_until(l, r->deadline, [&] { return r->finished; });
    }
    bool deliver = false;
    if (expired && claimFinish(*r, &deliver)) {
        TW_LOGW(SOCKETSET_TAG, "Web request to %s timed out", r->url.c_str());
        if (deliver) r->callback(nullptr, kTimeoutError, r->tag, r->context);
        SocketSetClose(set);
    }
    while (set->references.load() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete holder;
    _TWSocketSetRelease(set);
}

std::mutex gWillAddSocketLock;
HTTPSocketSetWebRequestHook gWillAddSocket = nullptr;
void *gWillAddSocketContext = nullptr;

void runWillAddSocketHook(TWSocketSet *set)
{
    HTTPSocketSetWebRequestHook hook;
    void *context;
    {
        std::lock_guard<std::mutex> l(gWillAddSocketLock);
        hook = gWillAddSocket;
        context = gWillAddSocketContext;
    }
    if (hook) hook(set, context);
}

}  // namespace

void _HTTPSocketSetSetWebRequestWillAddSocketHookForTesting(HTTPSocketSetWebRequestHook hook, void *context)
{
    std::lock_guard<std::mutex> l(gWillAddSocketLock);
    gWillAddSocket = hook;
    gWillAddSocketContext = hook ? context : nullptr;
}

int HTTPSocketSetDoAsyncWebRequestWithTimeouts(const char *url, const char *method, const char *protocol,
                                               const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                               const char *password, HTTPSocketSetWebRequestCallback callback,
                                               int tag, void *context, int connectTimeoutMs, int deadlineMs)
{
    if (!url || !method || !protocol || !callback) return -1;
    char scheme[kHTTPSocketSetURLSchemeSize], host[kHTTPSocketSetURLHostSize], path[kHTTPSocketSetURLPathSize];
    uint16_t port = 0;
    if (HTTPSocketSetParseURL(url, scheme, host, &port, path) != 0 || !host[0]) {
        TW_LOGW(SOCKETSET_TAG, "Web request refused: the URL does not fit");
        return -1;
    }
    if (std::strpbrk(method, "\r\n") || std::strpbrk(protocol, "\r\n") || std::strpbrk(path, "\r\n ")) {
        TW_LOGW(SOCKETSET_TAG, "Web request refused: line break in its request line");
        return -1;
    }

    auto r = std::make_shared<AsyncRequest>();
    r->url = url;
    r->host = host;
    r->port = port;
    r->method = method;
    r->path = path;
    r->protocol = protocol;
    if (headers) {
        r->hasHeaders = true;
        for (int i = 0; i < headers->count; i++) r->headers.emplace_back(headers->names[i], headers->values[i]);
    }
    if (body && length) r->body.assign(static_cast<const unsigned char *>(body),
                                       static_cast<const unsigned char *>(body) + length);
    r->tag = tag;
    r->callback = callback;
    r->context = context;
    r->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs > 0 ? deadlineMs : 1);

    TWSocketSet *set = createSocketSet();
    if (!set) return -1;
    r->set = set;
    auto *holder = new Holder{r};
    SocketSetSetCanBeEmpty(set, true);
    SocketSetSetConnectTimeout(set, connectTimeoutMs);
    HTTPSocketSetSetCallbacks(set, setDidDisconnect, didConnect, nullptr, nullptr, nullptr, nullptr,
                              didReceiveResponse, wantsPassword, holder);
    SocketSetSetSocketDisconnectCallback(set, socketDidDisconnect);
    if (password) SocketSetSetPassword(set, password);

    // This call keeps the set's memory while it uses the set: a deadline that
    // passes before the socket is added makes the deadline thread answer,
    // close the set and let it go.
    SocketSetReference keep(set);
    // The deadline thread keeps the set's memory until it ends.
    _TWSocketSetRetain(set);
    try {
        std::thread(watchDeadline, r, holder).detach();
    } catch (...) {
        TW_LOGE(SOCKETSET_TAG, "Web request refused: no deadline thread");
        SocketSetSetCallbackContext(set, nullptr);
        SocketSetClose(set);
        _TWSocketSetRelease(set);
        delete holder;
        return -1;
    }
    runWillAddSocketHook(set);
    bool tls = strcasecmp(scheme, "https") == 0;
    if (!SocketSetAddOptionalSSLSocketToSetWithFlags(set, host, 0, port, kSocketTypeTCPClient, tag, true, tls, true,
                                                     nullptr, 0)) {
        // The deadline passed first: the request had its answer and its set
        // is closed, so it is under way as far as the caller goes.
        bool answered;
        {
            std::lock_guard<std::mutex> l(r->lock);
            answered = r->finished;
            r->delivered = r->finished = true;
            r->finishedCondition.notify_all();
        }
        if (answered) return 0;
        // No answer is owed: end quietly; the deadline thread frees the rest.
        SocketSetSetCallbackContext(set, nullptr);
        SocketSetClose(set);
        return -1;
    }
    return 0;
}

int HTTPSocketSetDoAsyncWebRequest(const char *url, const char *method, const char *protocol,
                                   const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                   const char *password, HTTPSocketSetWebRequestCallback callback, int tag,
                                   void *context)
{
    return HTTPSocketSetDoAsyncWebRequestWithTimeouts(url, method, protocol, headers, body, length, password, callback,
                                                      tag, context, kHTTPSocketSetWebRequestConnectTimeoutMs,
                                                      kHTTPSocketSetWebRequestDeadlineMs);
}
