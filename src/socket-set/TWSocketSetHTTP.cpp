// HTTP sets: callbacks, HTTP adders, the request and response writers
// (sealed with the socket's transport cipher when one is on), chunked
// responses, HTTP logging and the layer's small helpers.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "socket-set/TWSocketSetHTTPInternal.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

// ---- hooks ----

static void releasePendingRequest(TWSocketSetSocket *slot)
{
    delete static_cast<TWSocketSetPendingRequest *>(slot->pendingRequest);
    slot->pendingRequest = nullptr;
}

static void releaseCiphers(TWSocketSetSocket *slot)
{
    std::lock_guard<std::mutex> l(slot->slotLock);
    for (void **p : {&slot->readCipher, &slot->writeCipher}) {
        auto *cipher = static_cast<airplay_cipher_context *>(*p);
        if (cipher) {
            airplay_gcm_cleanup(cipher);
            delete cipher;
        }
        *p = nullptr;
    }
    slot->ownsCiphers = false;
}

static void releaseSetCiphers(TWSocketSet *set)
{
    airplay_gcm_cleanup(&set->setReadContext);
    airplay_gcm_cleanup(&set->setWriteContext);
    set->setReadCipher = set->setWriteCipher = nullptr;
}

// Datagrams of a socket with ChaCha20-Poly1305 on leave as one sealed frame.
static uint8_t *sealDatagram(TWSocketSetSocket *slot, const void *bytes, size_t length, size_t *outLength)
{
    *outLength = 0;
    uint8_t *out = nullptr;
    uint32_t n = 0;
    std::lock_guard<std::mutex> l(slot->slotLock);
    auto *cipher = static_cast<airplay_cipher_context *>(slot->writeCipher);
    if (!cipher) return nullptr;
    const auto *p = static_cast<const uint8_t *>(bytes);
    int rc = slot->appendNonce ? airplay_encrypt_chacha20_poly1305_append_nonce(cipher, p, length, &out, &n)
                               : airplay_encrypt_chacha20_poly1305(cipher, p, length, &out, &n);
    if (rc != 0) {
        std::free(out);
        return nullptr;
    }
    *outLength = n;
    return out;
}

void _TWSocketSetHTTPInstallHooks(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        TWSocketSetHooks hooks{};
        hooks.sealDatagram = sealDatagram;
        hooks.releaseCiphers = releaseCiphers;
        hooks.releaseSetCiphers = releaseSetCiphers;
        hooks.releasePendingRequest = releasePendingRequest;
        TWSocketSetInstallHooks(&hooks);
    });
}

// ---- callbacks and adders ----

void HTTPSocketSetSetCallbacks(TWSocketSet *set, SocketSetDisconnectCallback disconnect,
                               SocketSetConnectCallback connect, SocketSetAcceptCallback accept,
                               SocketSetReceiveCallback raw, SocketSetSentCallback sent,
                               SocketSetHTTPRequestCallback request, SocketSetHTTPResponseCallback response,
                               SocketSetPasswordCallback password, void *context)
{
    if (!set) return;
    _TWSocketSetHTTPInstallHooks();
    set->rawDataCallback = raw;
    set->requestCallback = request;
    set->responseCallback = response;
    set->passwordCallback = password;
    SocketSetSetCallbacks(set, disconnect, connect, accept, _TWSocketSetHTTPRecvCallback, sent, context);
}

bool HTTPSocketSetAddSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type, int tag)
{
    return SocketSetAddOptionalSSLSocketToSetWithFlags(set, host, localPort, remotePort, type, tag, true, false, false,
                                                       nullptr, 0);
}

bool HTTPSocketSetAddOptionalSocketToSet(TWSocketSet *set, const char *host, int localPort, int remotePort, int type,
                                         int tag, bool optional)
{
    return SocketSetAddOptionalSSLSocketToSetWithFlags(set, host, localPort, remotePort, type, tag, true, false,
                                                       optional, nullptr, 0);
}

void HTTPSocketSetAddExistingConnectedSocketToSet(TWSocketSet *set, int fd, int tag)
{
    HTTPSocketSetAddExistingOptionalConnectedSocketToSet(set, fd, tag, false);
}

bool HTTPSocketSetAddExistingOptionalConnectedSocketToSet(TWSocketSet *set, int fd, int tag, bool optional)
{
    SocketSetExistingDescriptor d;
    std::memset(&d, 0, sizeof(d));
    d.type = kSocketTypeTCPServer;
    d.fd = fd;
    d.tag = tag;
    d.wantsHTTP = true;
    d.optional = optional;
    return SocketSetAddExistingSocketDescriptorToSet(set, &d);
}

void HTTPSocketSetSetTagWantsHTTP(TWSocketSet *set, int tag, bool wantsHTTP)
{
    if (!set) return;
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) return;
    TWSocketSetSocket &s = set->sockets[i];
    if (s.wantsHTTP == wantsHTTP) return;
    std::lock_guard<std::mutex> h(set->httpLock);
    if (s.httpBuffer) TWObjectRelease(s.httpBuffer);
    s.httpBuffer = wantsHTTP ? TWDataWithCapacity(1024) : nullptr;
    s.wantsHTTP = wantsHTTP;
}

void SocketSetEnableHTTPLogging(TWSocketSet *set, bool on)
{
    if (!set) return;
    set->httpLogging = on;
    if (on) TW_LOGW(SOCKETSET_TAG, "!!! HTTP LOGGING HAS BEEN ENABLED !!!");
}

// ---- message texts ----

namespace {

bool cleanText(const char *text) { return text && !std::strpbrk(text, "\r\n"); }

bool cleanHeaders(const MVEPHTTPHeaders *headers)
{
    if (!headers) return true;
    if (headers->count < 0 || (headers->count > 0 && (!headers->names || !headers->values))) return false;
    for (int i = 0; i < headers->count; i++)
        if (!cleanText(headers->names[i]) || !cleanText(headers->values[i]) || !headers->names[i][0]) return false;
    return true;
}

bool hasExactCSeq(const MVEPHTTPHeaders *headers)
{
    if (!headers) return false;
    for (int i = 0; i < headers->count; i++)
        if (std::strcmp(headers->names[i], "CSeq") == 0) return true;
    return false;
}

bool isRTSP(const char *protocol) { return std::strlen(protocol) >= 4 && std::strncmp(protocol, "RTSP", 4) == 0; }

// The head lines after the first line: headers, Content-Length, CSeq, the
// empty line. `cseq` < 0: no CSeq line.
void appendHead(std::string &text, const MVEPHTTPHeaders *headers, bool contentLength, size_t bodyLength, int cseq)
{
    size_t h = MVEPHTTPHeadersGetLength(headers);
    if (h) {
        size_t at = text.size();
        text.resize(at + h);
        MVEPHTTPHeadersGetBytes(headers, text.data() + at, h);
    }
    char line[64];
    if (contentLength) {
        std::snprintf(line, sizeof(line), "Content-Length: %zu\r\n", bodyLength);
        text += line;
    }
    if (cseq >= 0) {
        std::snprintf(line, sizeof(line), "CSeq: %i\r\n", cseq);
        text += line;
    }
    text += "\r\n";
}

size_t estimate(const char *a, const char *b, const char *c, const MVEPHTTPHeaders *headers, size_t body)
{
    return std::strlen(a) + std::strlen(b) + std::strlen(c) + MVEPHTTPHeadersGetLength(headers) + body + 96;
}

TWSocketSetPendingRequest *makePending(const char *method, const char *uri, const char *protocol,
                                       const MVEPHTTPHeaders *headers, const void *body, size_t length)
{
    auto *p = new TWSocketSetPendingRequest;
    p->method = method;
    p->uri = uri;
    p->protocol = protocol;
    if (headers)
        for (int i = 0; i < headers->count; i++) p->headers.emplace_back(headers->names[i], headers->values[i]);
    if (body && length) p->body.assign(static_cast<const unsigned char *>(body),
                                       static_cast<const unsigned char *>(body) + length);
    return p;
}

// The body part of a logged message.
void appendLoggedBody(TWString *text, const MVEPHTTPHeaders *headers, const void *body, size_t length,
                      bool sensitive)
{
    if (!body || !length) return;
    TWStringAppendCString(text, "\n", 1);
    const char *type = MVEPHTTPHeadersGetValue(headers, "content-type");
    if (!sensitive && type && std::strcmp(type, "application/x-apple-binary-plist") == 0 && length <= UINT32_MAX) {
        TWData *data = TWDataWithBytes(body, uint32_t(length));
        TWObject *plist = TWPlistDecode(data);
        TWString *description = plist ? TWObjectDescription(plist) : nullptr;
        TWStringAppendFormat(text, "Binary Plist: %s",
                             description ? TWStringCString(description) : "[Failed to decode Binary Plist]");
        TWObjectRelease(description);
        TWObjectRelease(plist);
        TWObjectRelease(data);
    } else {
        TWStringAppendFormat(text, "[Binary Content: %zi bytes]", length);
    }
    TWStringAppendCString(text, "\n", 1);
}

void appendLoggedHeaders(TWString *text, const MVEPHTTPHeaders *headers)
{
    if (!headers) return;
    for (int i = 0; i < headers->count; i++)
        TWStringAppendFormat(text, "%s: %s\n", headers->names[i],
                             _MVEPHTTPHeaderIsSecret(headers->names[i]) ? "[hidden]" : headers->values[i]);
}

// Seals the text with the socket's write cipher when one is on and sends it.
bool sealAndSend(TWSocketSet *set, const SocketSetSlotView &view, bool gcm, bool chacha, bool appendNonce,
                 const std::string &text)
{
    if (!gcm && !chacha) return SocketSetSendDataToSocketWithTag(set, text.data(), text.size(), view.tag);
    TWSocketSetSocket &s = set->sockets[view.index];
    // Messages that fit one frame are sealed into a buffer this thread keeps,
    // so a writer allocates nothing per frame; longer ones (split ChaCha20-
    // Poly1305 frames, or over the kept size) get a buffer of their own.
    enum : size_t { kKeptFrameSize = 256 * 1024 };
    // A writer called from a callback inside the send below finds it busy.
    static thread_local std::vector<uint8_t> kept;
    static thread_local bool keptBusy = false;
    const auto *p = reinterpret_cast<const uint8_t *>(text.data());
    size_t n = text.size();
    bool oneFrame = !keptBusy && (gcm || n <= 65535) && n + 26 <= kKeptFrameSize;
    uint8_t *frame = nullptr;
    uint32_t frameLength = 0;
    long sealed = -1;
    int rc = -1;
    if (oneFrame && kept.size() < n + 26) kept.resize(std::max(n + 26, size_t(4096)));
    {
        std::lock_guard<std::mutex> l(s.slotLock);
        auto *cipher = static_cast<airplay_cipher_context *>(s.writeCipher);
        if (cipher && s.generation == view.generation) {
            if (oneFrame && gcm)
                sealed = airplay_seal_gcm_frame(cipher, p, n, kept.data(), kept.size());
            else if (oneFrame)
                sealed =
                    airplay_seal_chacha20_poly1305_frame(cipher, p, n, appendNonce, kept.data(), kept.size());
            else if (appendNonce)
                rc = airplay_encrypt_chacha20_poly1305_append_nonce(cipher, p, n, &frame, &frameLength);
            else
                rc = airplay_encrypt_chacha20_poly1305(cipher, p, n, &frame, &frameLength);
        }
    }
    if (sealed >= 0) {
        keptBusy = true;
        bool ok = SocketSetSendDataToSocketWithTag(set, kept.data(), size_t(sealed), view.tag);
        keptBusy = false;
        return ok;
    }
    if (rc != 0 || !frame) {
        std::free(frame);
        TW_LOGE(SOCKETSET_TAG, "SocketSet: Failed to Encrypt transport data!");
        return false;
    }
    bool ok = SocketSetSendDataToSocketWithTag(set, frame, frameLength, view.tag);
    std::free(frame);
    return ok;
}

struct SlotState {
    SocketSetSlotView view;
    bool gcm = false, chacha = false, appendNonce = false;
};

// Finds the tag's socket and reads what the writers need under the guard;
// `cseq` (when given) takes the next CSeq number.
bool slotState(TWSocketSet *set, int tag, SlotState *state, int *cseq)
{
    std::lock_guard<std::mutex> g(set->guard);
    int i = _TWSocketSetFindSlotLocked(set, tag);
    if (i < 0) return false;
    TWSocketSetSocket &s = set->sockets[i];
    state->view.index = i;
    state->view.fd = s.fd;
    state->view.tag = tag;
    state->view.generation = s.generation;
    state->view.connected = s.connected;
    state->gcm = s.gcm;
    state->chacha = s.chacha;
    state->appendNonce = s.appendNonce;
    if (cseq) *cseq = s.cseq++;
    return true;
}

}  // namespace

bool _TWSocketSetHTTPIsSensitive(const char *method, const char *uri)
{
    if (method && std::strcmp(method, "SETUP") == 0) return true;
    if (!uri) return false;
    static const char *const kinds[] = {"pair-", "auth", "fp-setup", "pin"};
    for (const char *k : kinds)
        if (std::strstr(uri, k)) return true;
    return false;
}

bool HTTPSocketSetSendRequestWithMethod(TWSocketSet *set, const char *method, const char *uri, const char *protocol,
                                        const MVEPHTTPHeaders *headers, const void *body, size_t length, int tag)
{
    if (!set) return false;
    if (!cleanText(method) || !cleanText(uri) || !cleanText(protocol) || !method[0] || !cleanHeaders(headers)) {
        TW_LOGW(SOCKETSET_TAG, "Refusing to write a request with a line break in its method, URI or headers");
        return false;
    }
    _TWSocketSetHTTPInstallHooks();
    size_t bodyLength = body ? length : 0;
    bool wantsCSeq = isRTSP(protocol) && !hasExactCSeq(headers);
    bool miracast = set->miracast;

    // The socket: the CSeq number, and the request kept for a Digest re-send.
    SlotState state;
    int cseq = -1;
    TWSocketSetPendingRequest *pending = makePending(method, uri, protocol, headers, body, bodyLength);
    TWSocketSetPendingRequest *previous = nullptr;
    {
        std::lock_guard<std::mutex> g(set->guard);
        int i = _TWSocketSetFindSlotLocked(set, tag);
        if (i < 0) {
            delete pending;
            return false;
        }
        TWSocketSetSocket &s = set->sockets[i];
        state.view.index = i;
        state.view.fd = s.fd;
        state.view.tag = tag;
        state.view.generation = s.generation;
        state.view.connected = s.connected;
        state.gcm = s.gcm;
        state.chacha = s.chacha;
        state.appendNonce = s.appendNonce;
        if (wantsCSeq) cseq = s.cseq++;
        previous = static_cast<TWSocketSetPendingRequest *>(s.pendingRequest);
        s.pendingRequest = pending;
    }
    delete previous;

    std::string text;
    text.reserve(estimate(method, uri, protocol, headers, bodyLength));
    text += method;
    text += ' ';
    text += uri;
    text += ' ';
    text += protocol;
    text += "\r\n";
    appendHead(text, headers, !(miracast && bodyLength == 0), bodyLength, cseq);
    if (bodyLength) text.append(static_cast<const char *>(body), bodyLength);

    if (set->httpLogging) {
        TWString *log = TWStringWithFormat("---> Request on tag %i (0x%04x):\n%s %s %s\n", tag, tag, method, uri, protocol);
        if (bodyLength || !miracast) TWStringAppendFormat(log, "Content-Length: %zu\n", bodyLength);
        if (cseq >= 0) TWStringAppendFormat(log, "CSeq: %i\n", cseq);
        appendLoggedHeaders(log, headers);
        appendLoggedBody(log, headers, body, bodyLength, _TWSocketSetHTTPIsSensitive(method, uri));
        TWStringAppendCString(log, "--->", 4);
        TW_LOGD(SOCKETSET_TAG, "%s", TWStringCString(log));
        TWObjectRelease(log);
    }
    // Nothing is sealed for a socket that cannot send yet, so both ends'
    // counters stay in step.
    if ((state.gcm || state.chacha) && !state.view.connected) return false;
    return sealAndSend(set, state.view, state.gcm, state.chacha, state.appendNonce, text);
}

static void responseHead(std::string &text, const char *protocol, int statusCode, const char *reason)
{
    char code[16];
    std::snprintf(code, sizeof(code), "%i", statusCode);
    text += protocol;
    text += ' ';
    text += code;
    text += ' ';
    text += reason;
    text += "\r\n";
}

bool HTTPSocketSetSendResponseWithProtocol(TWSocketSet *set, const char *protocol, int statusCode, const char *reason,
                                           const MVEPHTTPHeaders *headers, const void *body, size_t length, int tag)
{
    if (!set) return false;
    if (!cleanText(protocol) || !cleanText(reason) || !cleanHeaders(headers)) {
        TW_LOGW(SOCKETSET_TAG, "Refusing to write a response with a line break in its status line or headers");
        return false;
    }
    size_t bodyLength = body ? length : 0;
    bool wantsCSeq = isRTSP(protocol) && !hasExactCSeq(headers);
    SlotState state;
    int cseq = -1;
    if (!slotState(set, tag, &state, wantsCSeq ? &cseq : nullptr)) return false;

    std::string text;
    text.reserve(estimate(protocol, reason, "", headers, bodyLength));
    responseHead(text, protocol, statusCode, reason);
    appendHead(text, headers, !(set->miracast && bodyLength == 0), bodyLength, cseq);
    size_t headLength = text.size();
    if (bodyLength) text.append(static_cast<const char *>(body), bodyLength);

    if (state.view.connected && (state.gcm || state.chacha))
        return sealAndSend(set, state.view, state.gcm, state.chacha, state.appendNonce, text);
    if (set->httpLogging)
        TW_LOGW(SOCKETSET_TAG, "Response Sent: \"%.*s\" [%zu body bytes]", int(headLength), text.data(), bodyLength);
    return SocketSetSendDataToSocketWithTag(set, text.data(), text.size(), tag);
}

// The head of a chunked response; false when refused.
static bool chunkedHead(std::string &text, const char *protocol, int statusCode, const char *reason,
                        const MVEPHTTPHeaders *headers)
{
    if (!cleanText(protocol) || !cleanText(reason) || !cleanHeaders(headers)) {
        TW_LOGW(SOCKETSET_TAG, "Refusing to write a response with a line break in its status line or headers");
        return false;
    }
    text.reserve(estimate(protocol, reason, "", headers, 0));
    responseHead(text, protocol, statusCode, reason);
    size_t h = MVEPHTTPHeadersGetLength(headers);
    if (h) {
        size_t at = text.size();
        text.resize(at + h);
        MVEPHTTPHeadersGetBytes(headers, text.data() + at, h);
    }
    text += "Transfer-Encoding: chunked\r\n\r\n";
    return true;
}

// One chunk as pieces: its size line, the bytes (when any) and the CRLF after
// them. `size` holds the size line. Answers the number of pieces.
static int chunkPieces(iovec *pieces, char (&size)[32], const void *bytes, size_t length)
{
    int n = 0;
    pieces[n++] = iovec{size, size_t(std::snprintf(size, sizeof(size), "%zx\r\n", length))};
    if (length) pieces[n++] = iovec{const_cast<void *>(bytes), length};
    pieces[n++] = iovec{const_cast<char *>("\r\n"), 2};
    return n;
}

void HTTPSocketSetStartChunkedResponseWithProtocol(TWSocketSet *set, const char *protocol, int statusCode,
                                                   const char *reason, const MVEPHTTPHeaders *headers,
                                                   const void *body, size_t length, int tag)
{
    if (!set) return;
    std::string text;
    if (!chunkedHead(text, protocol, statusCode, reason, headers)) return;
    iovec pieces[4];
    char size[32];
    pieces[0] = iovec{text.data(), text.size()};
    int n = 1;
    if (body && length) n += chunkPieces(pieces + 1, size, body, length);
    SocketSetSendVectorToSocketWithTag(set, pieces, n, tag);
}

bool HTTPSocketSetSendChunkedResponseNowWithProtocol(TWSocketSet *set, const char *protocol, int statusCode,
                                                     const char *reason, const MVEPHTTPHeaders *headers,
                                                     const void *body, size_t length, int tag)
{
    if (!set || (!body && length)) return false;
    std::string text;
    if (!chunkedHead(text, protocol, statusCode, reason, headers)) return false;
    iovec pieces[7];
    char size[32], last[32];
    pieces[0] = iovec{text.data(), text.size()};
    int n = 1;
    if (length) n += chunkPieces(pieces + n, size, body, length);
    n += chunkPieces(pieces + n, last, nullptr, 0);
    return SocketSetSendVectorNowToSocketWithTag(set, pieces, n, tag);
}

void HTTPSocketSetSendChunkInResponse(TWSocketSet *set, const void *bytes, size_t length, int tag)
{
    if (!set || (!bytes && length)) return;
    iovec pieces[3];
    char size[32];
    int n = chunkPieces(pieces, size, bytes, length);
    SocketSetSendVectorToSocketWithTag(set, pieces, n, tag);
}

void HTTPSocketSetEndChunkedResponse(TWSocketSet *set, const void *bytes, size_t length, int tag)
{
    if (!set) return;
    if (bytes && length) HTTPSocketSetSendChunkInResponse(set, bytes, length, tag);
    HTTPSocketSetSendChunkInResponse(set, nullptr, 0, tag);
}

bool HTTPSocketBuildPacketBufferWithProtocol(const char *protocol, int statusCode, const char *reason,
                                             const MVEPHTTPHeaders *headers, const void *body, size_t length,
                                             char **outBuffer, int *outLength)
{
    if (outBuffer) *outBuffer = nullptr;
    if (outLength) *outLength = 0;
    if (!outBuffer || !outLength || !cleanText(protocol) || !cleanText(reason) || !cleanHeaders(headers)) return false;
    size_t bodyLength = body ? length : 0;
    std::string text;
    responseHead(text, protocol, statusCode, reason);
    appendHead(text, headers, true, bodyLength, -1);
    if (bodyLength) text.append(static_cast<const char *>(body), bodyLength);
    if (text.size() > size_t(INT32_MAX)) return false;
    char *buffer = static_cast<char *>(std::malloc(text.size() + 1));
    if (!buffer) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    *outBuffer = buffer;
    *outLength = int(text.size());
    return true;
}

void _TWSocketSetHTTPLogResponse(TWSocketSet *set, int tag, const MVEPHTTPResponse *response)
{
    bool sensitive = false;
    {
        std::lock_guard<std::mutex> g(set->guard);
        int i = _TWSocketSetFindSlotLocked(set, tag);
        auto *pending = i < 0 ? nullptr : static_cast<TWSocketSetPendingRequest *>(set->sockets[i].pendingRequest);
        if (pending) sensitive = _TWSocketSetHTTPIsSensitive(pending->method.c_str(), pending->uri.c_str());
    }
    TWString *log = TWStringWithFormat("<--- Resposne on tag %i (0x%04x):\n%s %i %s\n", tag, tag, response->protocol,
                                       response->statusCode, response->reason);
    appendLoggedHeaders(log, response->headers);
    appendLoggedBody(log, response->headers, response->body, response->bodyLength, sensitive);
    TWStringAppendCString(log, "<---", 4);
    TW_LOGD(SOCKETSET_TAG, "%s", TWStringCString(log));
    TWObjectRelease(log);
}

// ---- small helpers ----

void _TWSocketSetReportSocketOptionFailureWithError(int) {}

int MVEPSocketFamilyFromAddressFamily(int addressFamily)
{
    return addressFamily == AF_INET ? 1 : addressFamily == AF_INET6 ? 2 : 0;
}

int MVEPAddressFamilyFromSocketFamily(int family) { return family == 1 ? AF_INET : family == 2 ? AF_INET6 : 0; }

int SocketSetGetActiveSocketCount(TWSocketSet *set)
{
    if (!set) return 0;
    std::lock_guard<std::mutex> g(set->guard);
    int count = 0;
    for (int i = 0; i <= set->highest && i < kSocketSetMaxSockets; i++)
        if (set->sockets[i].inUse) count++;
    return count;
}
