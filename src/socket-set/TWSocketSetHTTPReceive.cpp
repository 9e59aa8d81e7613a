// The HTTP/RTSP parser and the receive routine of HTTP sets: transport frames
// are opened, bytes are buffered per socket, complete messages are cut out in
// place and handed to the owner, with the Digest steps in between.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "socket-set/TWSocketSetHTTPInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/logger/TWLog.h"

namespace {

// Bytes a socket may hold while a message is incomplete.
constexpr size_t kMaxBuffered = size_t(kSocketSetHTTPMaxBodyLength) + size_t(kSocketSetHTTPMaxHeadLength);

struct Span {
    size_t from = 0, to = 0;
};

// Reads an unsigned decimal Content-Length (trailing spaces allowed); false
// when the value is not a number.
bool readLength(const char *text, uint64_t *out)
{
    uint64_t value = 0;
    size_t digits = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + uint64_t(*p - '0');
    }
    while (*p == ' ' || *p == '\t') p++;
    if (digits == 0 || *p) return false;
    *out = value;
    return true;
}

// The Content-Length of a message: kLengthNone without the header, kLengthBad
// when a value is not a plain decimal number or two values differ.
enum LengthResult { kLengthNone, kLengthGood, kLengthBad };
LengthResult contentLength(const MVEPHTTPHeaders *headers, uint64_t *out)
{
    LengthResult result = kLengthNone;
    for (int k = 0; k < headers->count; k++) {
        if (std::strcmp(headers->names[k], "content-length") != 0) continue;
        uint64_t value;
        if (!readLength(headers->values[k], &value)) return kLengthBad;
        if (result == kLengthGood && value != *out) return kLengthBad;
        *out = value;
        result = kLengthGood;
    }
    return result;
}

}  // namespace

int _TWSocketSetHTTPParseData(TWSocketSet *, unsigned char *bytes, size_t *length, TWSocketSetHTTPMessage *out,
                              char *scratch, size_t scratchSize, bool answersHead)
{
    if (!scratch || !length || !out) return kTWHTTPParseNotMessage;
    const size_t n = *length;
    if (n == 0 || !bytes) return kTWHTTPParseIncomplete;
    // A head that is still open: wait for more, unless it is already too long.
    auto incomplete = [n] { return n > kSocketSetHTTPMaxHeadLength ? kTWHTTPParseOverflow : kTWHTTPParseIncomplete; };

    size_t used = 0;
    auto copy = [&](Span s, bool lower, size_t *offset) {
        size_t len = s.to - s.from;
        if (len >= scratchSize - used) return false;
        char *to = scratch + used;
        for (size_t k = 0; k < len; k++)
            to[k] = lower ? char(std::tolower(bytes[s.from + k])) : char(bytes[s.from + k]);
        to[len] = 0;
        *offset = used;
        used += len + 1;
        return true;
    };

    // First line: three tokens. The first is printable and short.
    size_t i = 0;
    while (i < n && bytes[i] != ' ') {
        if (bytes[i] < 0x20 || bytes[i] > 0x7E || i >= kSocketSetHTTPMaxFirstToken) return kTWHTTPParseNotMessage;
        i++;
    }
    if (i == n) return incomplete();
    if (i == 0) return kTWHTTPParseNotMessage;
    Span t1{0, i}, t2, t3;
    while (i < n && bytes[i] == ' ') i++;
    t2.from = i;
    while (i < n && bytes[i] != ' ' && bytes[i] != '\r' && bytes[i] != '\n') i++;
    if (i == n) return incomplete();
    t2.to = i;
    t3.from = t3.to = i;
    if (bytes[i] == ' ') {
        while (i < n && bytes[i] == ' ') i++;
        t3.from = i;
        while (i < n && bytes[i] != '\r' && bytes[i] != '\n') i++;
        if (i == n) return incomplete();
        t3.to = i;
    }
    size_t o1, o2, o3;
    if (!copy(t1, false, &o1) || !copy(t2, false, &o2) || !copy(t3, false, &o3)) return kTWHTTPParseNotMessage;

    // Header lines up to the first empty line.
    size_t names[kSocketSetHTTPMaxHeaders], values[kSocketSetHTTPMaxHeaders];
    size_t count = 0;
    int lineEnds = 0;
    for (;;) {
        if (i >= n) return incomplete();
        unsigned char c = bytes[i];
        if (c == '\r' || c == ' ') {
            i++;
            continue;
        }
        if (c == '\n') {
            i++;
            if (++lineEnds == 2) break;
            continue;
        }
        Span name{i, i}, value;
        while (i < n && bytes[i] != ':' && bytes[i] != '\r' && bytes[i] != '\n') i++;
        if (i == n) return incomplete();
        name.to = i;
        value.from = value.to = i;
        if (bytes[i] == ':') {
            i++;
            while (i < n && (bytes[i] == ' ' || bytes[i] == '\t')) i++;
            value.from = i;
            while (i < n && bytes[i] != '\r' && bytes[i] != '\n') i++;
            if (i == n) return incomplete();
            value.to = i;
        }
        if (count == kSocketSetHTTPMaxHeaders) {
            TW_LOGW(SOCKETSET_TAG, "HTTP Header Overflow!");
            return kTWHTTPParseOverflow;
        }
        if ((name.to - name.from) + (value.to - value.from) + 2 > scratchSize - used) {
            TW_LOGW(SOCKETSET_TAG, "HTTP Buffer Overflow!");
            return kTWHTTPParseOverflow;
        }
        copy(name, true, &names[count]);
        copy(value, false, &values[count]);
        count++;
        lineEnds = 0;
    }
    const size_t head = i;

    // The header list and its arrays follow the texts.
    size_t at = (used + alignof(MVEPHTTPHeaders) - 1) & ~(alignof(MVEPHTTPHeaders) - 1);
    size_t need = sizeof(MVEPHTTPHeaders) + 2 * count * sizeof(char *);
    if (at > scratchSize || need > scratchSize - at) return kTWHTTPParseNotMessage;
    auto *headers = reinterpret_cast<MVEPHTTPHeaders *>(scratch + at);
    auto **nameArray = reinterpret_cast<char **>(scratch + at + sizeof(MVEPHTTPHeaders));
    char **valueArray = nameArray + count;
    for (size_t k = 0; k < count; k++) {
        nameArray[k] = scratch + names[k];
        valueArray[k] = scratch + values[k];
    }
    headers->names = count ? nameArray : nullptr;
    headers->values = count ? valueArray : nullptr;
    headers->count = int(count);

    // The body: Content-Length bytes; without one, nothing, except for an
    // HTTP response, which then runs to the end of what has arrived. A
    // response to HEAD and one with status 1xx, 204 or 304 has none, whatever
    // its headers say (what follows a 101 already speaks the new protocol).
    // A length that is not one plain number cannot frame the message.
    bool isResponse = t1.to - t1.from >= 4 && (std::memcmp(bytes, "HTTP", 4) == 0 || std::memcmp(bytes, "RTSP", 4) == 0);
    bool httpResponse = isResponse && std::memcmp(bytes, "HTTP", 4) == 0;
    long code = isResponse ? std::strtol(scratch + o2, nullptr, 10) : 0;
    bool bodiless = isResponse && (answersHead || (code >= 100 && code < 200) || code == 204 || code == 304);
    size_t bodyLength = 0;
    uint64_t declared = 0;
    LengthResult lengthResult = contentLength(headers, &declared);
    if (lengthResult == kLengthBad && !bodiless) {
        TW_LOGW(SOCKETSET_TAG, "HTTP message with a malformed Content-Length refused");
        return kTWHTTPParseMalformed;
    }
    if (bodiless) {
        bodyLength = 0;
    } else if (lengthResult == kLengthGood) {
        if (declared > kSocketSetHTTPMaxBodyLength) {
            TW_LOGW(SOCKETSET_TAG, "HTTP body of %llu bytes refused", static_cast<unsigned long long>(declared));
            return kTWHTTPParseOverflow;
        }
        if (n - head < declared) return kTWHTTPParseIncomplete;
        bodyLength = size_t(declared);
    } else if (httpResponse) {
        bodyLength = n - head;
    }

    // What follows the message moves to the front; the body right behind it.
    size_t consumed = head + bodyLength, rest = n - consumed;
    if (rest) std::rotate(bytes, bytes + consumed, bytes + n);
    unsigned char *body = bodyLength ? bytes + rest + head : nullptr;
    *length = rest;

    if (isResponse) {
        MVEPHTTPResponse &r = out->response;
        std::memset(&r, 0, sizeof(r));
        r.protocol = scratch + o1;
        r.statusCode = int(std::clamp(code, long(INT32_MIN), long(INT32_MAX)));
        r.reason = scratch + o3;
        r.headers = headers;
        r.body = body;
        r.bodyLength = bodyLength;
        return kTWHTTPParseResponse;
    }
    MVEPHTTPRequest &q = out->request;
    std::memset(&q, 0, sizeof(q));
    q.method = scratch + o1;
    q.uri = scratch + o2;
    q.protocol = scratch + o3;
    q.headers = headers;
    q.body = body;
    q.bodyLength = bodyLength;
    return kTWHTTPParseRequest;
}

int SocketSetParseHTTP(const unsigned char *bytes, size_t length, MVEPHTTPRequest **request,
                       MVEPHTTPResponse **response)
{
    if (request) *request = nullptr;
    if (response) *response = nullptr;
    if (!bytes || length == 0) return kTWHTTPParseIncomplete;
    std::vector<unsigned char> copy(bytes, bytes + length);
    std::vector<char> scratch(kSocketSetHTTPScratchSize);
    TWSocketSetHTTPMessage message;
    size_t left = length;
    int result = _TWSocketSetHTTPParseData(nullptr, copy.data(), &left, &message, scratch.data(), scratch.size());
    if (result == kTWHTTPParseRequest && request) *request = MVEPHTTPRequestClone(&message.request);
    if (result == kTWHTTPParseResponse && response) *response = MVEPHTTPResponseClone(&message.response);
    return result;
}

// ---- the receive routine ----

void _TWSocketSetHTTPEndSocket(TWSocketSet *set, const SocketSetSlotView &view, int reason)
{
    std::lock_guard<std::mutex> g(set->guard);
    if (!_TWSocketSetViewIsCurrent(set, view)) return;
    TWSocketSetSocket &s = set->sockets[view.index];
    s.endReason = reason;
    s.closeAfterReceive = true;
}

namespace {

bool setEnded(TWSocketSet *set) { return set->deferredClose || !set->running; }

bool socketEnding(TWSocketSet *set, const SocketSetSlotView &view)
{
    return set->sockets[view.index].generation != view.generation || set->sockets[view.index].endReason != 0;
}

// True when the last request written on the socket was a HEAD, whose
// response carries no body.
bool lastRequestWasHead(TWSocketSet *set, const SocketSetSlotView &view)
{
    std::lock_guard<std::mutex> g(set->guard);
    if (!_TWSocketSetViewIsCurrent(set, view)) return false;
    const auto *pending = static_cast<const TWSocketSetPendingRequest *>(set->sockets[view.index].pendingRequest);
    return pending && pending->method == "HEAD";
}

// Hands every buffered byte to the raw-data callback and empties the buffer.
void deliverRaw(TWSocketSet *set, const SocketSetSlotView &view, void *context)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    TWData *held;
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        held = s.httpBuffer;
        if (!held || s.generation != view.generation || TWDataGetLength(held) == 0) return;
        TWObjectRetain(held);
    }
    if (SocketSetReceiveCallback raw = set->rawDataCallback.load())
        raw(set, view.tag, TWDataGetBytes(held), TWDataGetLength(held), context);
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.httpBuffer == held) TWDataReset(held);
    }
    TWObjectRelease(held);
}

void deliverRequest(TWSocketSet *set, const SocketSetSlotView &view, MVEPHTTPRequest *request, void *context)
{
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        set->sockets[view.index].httpState[0] = 0;  // no longer challenged
    }
    if (!_TWSocketSetHTTPSocketRequestIsAuthorized(set, view, request)) {
        _TWSocketSetHTTPRefuseRequest(set, view, request);
        return;
    }
    if (SocketSetHTTPRequestCallback cb = set->requestCallback.load()) cb(set, view.tag, request, context);
}

void deliverResponse(TWSocketSet *set, const SocketSetSlotView &view, MVEPHTTPResponse *response, void *context)
{
    if (_TWSocketSetHTTPSocketNeedsPasswordForResponse(set, view, response)) {
        _TWSocketSetHTTPHandleChallenge(set, view);
        return;
    }
    if (set->httpLogging) _TWSocketSetHTTPLogResponse(set, view.tag, response);
    if (SocketSetHTTPResponseCallback cb = set->responseCallback.load()) cb(set, view.tag, response, context);
}

// Appends plaintext to the socket's buffer and delivers every complete
// message in it, in order.
void process(TWSocketSet *set, const SocketSetSlotView &view, const unsigned char *bytes, size_t length,
             void *context)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    bool overLimit = false;
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        TWData *buffer = s.httpBuffer;
        if (!buffer || s.generation != view.generation) return;
        if (size_t(TWDataGetLength(buffer)) + length > kMaxBuffered) {
            TWDataReset(buffer);
            overLimit = true;
        } else if (length) {
            TWDataAppendBytes(buffer, bytes, uint32_t(length));
        }
    }
    if (overLimit) {
        TW_LOGE(SOCKETSET_TAG, "HTTP receive buffer of tag %i over its limit", view.tag);
        _TWSocketSetHTTPEndSocket(set, view, kRecvFailError);
        return;
    }
    for (;;) {
        char scratch[kSocketSetHTTPScratchSize];
        TWSocketSetHTTPMessage message;
        int result;
        TWData *held = nullptr;
        const bool answersHead = lastRequestWasHead(set, view);
        {
            std::lock_guard<std::mutex> h(set->httpLock);
            TWData *buffer = s.httpBuffer;
            if (!buffer || s.generation != view.generation) return;
            size_t left = TWDataGetLength(buffer);
            if (left == 0) return;
            result = _TWSocketSetHTTPParseData(set, TWDataGetBytes(buffer), &left, &message, scratch, sizeof(scratch),
                                               answersHead);
            if (result == kTWHTTPParseRequest || result == kTWHTTPParseResponse) {
                TWDataSetLength(buffer, uint32_t(left));  // the body stays readable behind the rest
                held = buffer;
                TWObjectRetain(held);
            } else if (result == kTWHTTPParseOverflow || result == kTWHTTPParseMalformed) {
                TWDataReset(buffer);
            }
        }
        switch (result) {
        case kTWHTTPParseRequest:
            deliverRequest(set, view, &message.request, context);
            break;
        case kTWHTTPParseResponse:
            deliverResponse(set, view, &message.response, context);
            break;
        case kTWHTTPParseOverflow:
            TW_LOGE(SOCKETSET_TAG, "Socket TWHTTPParseOverflow");
            _TWSocketSetHTTPEndSocket(set, view, kRecvFailError);
            return;
        case kTWHTTPParseMalformed:
            // Its end cannot be found, so nothing after it can be read either.
            _TWSocketSetHTTPEndSocket(set, view, kRecvFailError);
            return;
        case kTWHTTPParseNotMessage:
            deliverRaw(set, view, context);
            return;
        default:
            return;  // incomplete: wait for more bytes
        }
        TWObjectRelease(held);
        if (setEnded(set) || socketEnding(set, view)) return;
    }
}

}  // namespace

void _TWSocketSetHTTPRecvCallback(TWSocketSet *set, int tag, unsigned char *bytes, size_t length, void *context)
{
    SocketSetSlotView view;
    bool wantsHTTP, gcm, chacha;
    {
        std::lock_guard<std::mutex> g(set->guard);
        int i = _TWSocketSetFindSlotLocked(set, tag);
        if (i < 0) {
            TW_LOGI(SOCKETSET_TAG, "Socket Set Recv on a NULL socket");
            return;
        }
        TWSocketSetSocket &s = set->sockets[i];
        view.index = i;
        view.fd = s.fd;
        view.tag = tag;
        view.generation = s.generation;
        wantsHTTP = s.wantsHTTP;
        gcm = s.gcm;
        chacha = s.chacha;
    }
    if (set->disconnecting) {
        TW_LOGW(SOCKETSET_TAG, "Aborting receive callback because socket is disconnecting");
        return;
    }
    TWSocketSetSocket &s = set->sockets[view.index];
    if (!wantsHTTP) {
        if (SocketSetReceiveCallback raw = set->rawDataCallback.load()) raw(set, tag, bytes, length, context);
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.httpBuffer && s.generation == view.generation) TWDataReset(s.httpBuffer);
        return;
    }
    if (!gcm && !chacha) {
        process(set, view, bytes, length, context);
        return;
    }

    // Only what was sealed is delivered: plain text (a peer's unsealed HTTP
    // at a frame boundary) is dropped, and a frame that fails to open ends
    // the socket, as both ends' counters are then out of step.
    uint8_t *plain = nullptr;
    uint32_t plainLength = 0;
    int rc = -1;
    bool plainText = false;
    {
        std::lock_guard<std::mutex> l(s.slotLock);
        auto *cipher = static_cast<airplay_cipher_context *>(s.readCipher);
        if (s.generation != view.generation || !cipher) return;
        bool atBoundary = !cipher->partial && (!cipher->partialBuffer || TWDataGetLength(cipher->partialBuffer) == 0);
        if (atBoundary && length > 4 && std::memcmp(bytes, "HTTP", 4) == 0)
            plainText = true;
        else if (chacha)
            rc = airplay_decrypt_chacha20_poly1305(cipher, bytes, length, &plain, &plainLength);
        else
            rc = airplay_decrypt_gcm(cipher, bytes, length, &plain, &plainLength);
    }
    if (plainText) {
        TW_LOGE(SOCKETSET_TAG, "SocketSet skipped plain-text HTTP data on GCM channel (%zu bytes dropped)", length);
        return;
    }
    if (rc == -2) return;
    if (rc != 0) {
        TW_LOGE(SOCKETSET_TAG, "Socket Set: Failed to decrypt GCM Transport data: %i", rc);
        std::free(plain);
        _TWSocketSetHTTPEndSocket(set, view, kSSLError);
        return;
    }
    process(set, view, plain, plainLength, context);
    std::free(plain);
}
