// Digest authentication of HTTP sets (RFC 2069: MD5, no qop). As a client a
// set answers a 401 challenge by writing its last request again with an
// Authorization header; as a server it challenges requests on sockets that
// hold passwords, except for the pairing and information paths.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socket-set/TWSocketSetHTTPInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"

namespace {

const char kUser[] = "iTunes";
const char kServerRealm[] = "AirPlay";

void freeText(void *d, uint64_t) { std::free(d); }

TWList *listFromStrings(const std::vector<std::string> &strings)
{
    TWList *list = nullptr;
    for (const auto &p : strings)
        if (char *t = strdup(p.c_str())) list = TWListAppend(list, t, std::strlen(t) + 1);
    return list;
}

std::vector<std::string> stringsFromArray(TWArray *passwords)
{
    std::vector<std::string> out;
    if (!passwords) return out;
    for (uint32_t k = 0; k < TWArrayCount(passwords); k++)
        if (TWString *p = TWArrayStringObjectAtIndex(passwords, k)) out.emplace_back(TWStringCString(p));
    return out;
}

// Calls visit(key, value) for each key=value parameter of a Digest header
// after its scheme. Values are tokens up to a comma or quoted strings with
// backslash escapes; spaces around keys and token values are dropped.
template <typename Visit>
void forEachParameter(const char *text, Visit visit)
{
    const char *p = text;
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (*p) {
        while (*p == ',' || isSpace(*p)) p++;
        if (!*p) break;
        const char *keyStart = p;
        while (*p && *p != '=' && *p != ',') p++;
        const char *keyEnd = p;
        while (keyEnd > keyStart && isSpace(keyEnd[-1])) keyEnd--;
        if (*p != '=') continue;
        p++;
        while (isSpace(*p)) p++;
        std::string value;
        if (*p == '"') {
            p++;
            while (*p && *p != '"') {
                if (*p == '\\' && p[1]) p++;
                value += *p++;
            }
            if (*p == '"') p++;
            while (*p && *p != ',') p++;
        } else {
            const char *valueStart = p;
            while (*p && *p != ',') p++;
            const char *valueEnd = p;
            while (valueEnd > valueStart && isSpace(valueEnd[-1])) valueEnd--;
            value.assign(valueStart, valueEnd);
        }
        visit(std::string(keyStart, keyEnd), value);
    }
}

// The value after "Digest ", or NULL.
const char *digestParameters(const char *header)
{
    if (!header || std::strlen(header) <= 6 || std::strncmp(header, "Digest ", 7) != 0) return nullptr;
    return header + 7;
}

void keep(char *to, size_t size, const std::string &value)
{
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(to, value.data(), n);
    to[n] = 0;
}

// Paths served without authentication (the request's path, compared whole).
bool bypassesAuthentication(const char *uri)
{
    const char *path = uri;
    if (const char *scheme = std::strstr(uri, "://")) {
        path = std::strchr(scheme + 3, '/');
        if (!path) return false;
    }
    if (std::strcmp(path, "/info?txtAirPlay&txtRAOP") == 0) return true;
    size_t length = std::strcspn(path, "?#");
    static const char *const kOpen[] = {"/server-info",  "/reverse",        "/authenticate", "/fp-setup",
                                        "/pair-setup-pin", "/pair-pin-start", "/pair-setup",   "/pair-verify"};
    for (const char *open : kOpen)
        if (std::strlen(open) == length && std::strncmp(path, open, length) == 0) return true;
    return false;
}

// 32 lower-case hex digits from the CSPRNG; false when it fails.
bool makeNonce(char out[33])
{
    unsigned char random[16];
    out[0] = 0;
    if (RAND_bytes(random, sizeof(random)) != 1) return false;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = digits[random[i] >> 4];
        out[2 * i + 1] = digits[random[i] & 15];
    }
    out[32] = 0;
    return true;
}

std::vector<std::string> slotPasswords(TWSocketSet *set, const SocketSetSlotView &view)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(set->guard);
    if (!_TWSocketSetViewIsCurrent(set, view)) return out;
    for (TWList *n = set->sockets[view.index].passwords; n; n = n->next)
        out.emplace_back(static_cast<const char *>(n->data));
    return out;
}

}  // namespace

void _TWSocketSetHTTPCreateAuthHash(char *out, void *, const char *uri, const char *method, const char *realm,
                                    const char *user, const char *password, const char *nonce)
{
    if (!out) return;
    auto text = [](const char *t) { return std::string(t ? t : ""); };
    char ha1[33], ha2[33], response[33];
    std::string a = text(user) + ":" + text(realm) + ":" + text(password);
    std::string b = text(method) + ":" + text(uri);
    md5(a.c_str(), ha1, a.size());
    md5(b.c_str(), ha2, b.size());
    std::string c = std::string(ha1) + ":" + text(nonce) + ":" + ha2;
    md5(c.c_str(), response, c.size());
    strlwr(response);
    std::memcpy(out, response, 33);
}

// ---- passwords ----

void SocketSetSetPassword(TWSocketSet *set, const char *password)
{
    if (!set) return;
    TWArray *array = TWArrayWithCapacity(1);
    if (password) {
        TWString *s = TWStringWithCString(password, uint32_t(std::strlen(password)));
        TWArrayAddObject(array, s);
        TWObjectRelease(s);
    }
    SocketSetSetPasswords(set, array);
    TWObjectRelease(array);
}

void SocketSetSetPasswordsForTag(TWSocketSet *set, TWArray *passwords, int tag)
{
    if (!set) return;
    std::vector<std::string> strings = stringsFromArray(passwords);
    std::lock_guard<std::mutex> g(set->guard);
    for (int i = 0; i <= set->highest && i < kSocketSetMaxSockets; i++) {
        TWSocketSetSocket &s = set->sockets[i];
        if (!s.inUse || s.tag != tag) continue;
        TWListDestroyFull(s.passwords, freeText);
        s.passwords = listFromStrings(strings);
    }
}

void SocketSetSetPasswordForTag(TWSocketSet *set, const char *password, int tag)
{
    if (!set) return;
    TWArray *array = TWArrayWithCapacity(1);
    if (password) {
        TWString *s = TWStringWithCString(password, uint32_t(std::strlen(password)));
        TWArrayAddObject(array, s);
        TWObjectRelease(s);
    }
    SocketSetSetPasswordsForTag(set, array, tag);
    TWObjectRelease(array);
}

void SocketSetSetPasswords(TWSocketSet *set, TWArray *passwords)
{
    if (!set) return;
    std::vector<std::string> strings = stringsFromArray(passwords);
    struct Resend {
        int tag;
        std::string realm, nonce;
        TWSocketSetPendingRequest request;
    };
    std::vector<Resend> resends;
    {
        std::lock_guard<std::mutex> g(set->guard);
        TWListDestroyFull(set->passwords, freeText);
        set->passwords = listFromStrings(strings);
        if (strings.empty()) return;
        for (int i = 0; i < kSocketSetMaxSockets; i++) {
            TWSocketSetSocket &s = set->sockets[i];
            if (s.inUse) {
                TWListDestroyFull(s.passwords, freeText);
                s.passwords = listFromStrings(strings);
            }
            std::lock_guard<std::mutex> h(set->httpLock);
            if (s.inUse && s.httpState[0] && s.pendingRequest) {
                s.httpState[1] = 1;  // a password was tried
                resends.push_back({s.tag, s.realm, s.nonce, *static_cast<TWSocketSetPendingRequest *>(s.pendingRequest)});
            }
            s.httpState[0] = 0;
        }
    }
    for (Resend &r : resends) {
        TWSocketSetPendingRequest &q = r.request;
        char hash[33];
        _TWSocketSetHTTPCreateAuthHash(hash, nullptr, q.uri.c_str(), q.method.c_str(), r.realm.c_str(), kUser,
                                       strings.front().c_str(), r.nonce.c_str());
        std::string value = "Digest username=\"" + std::string(kUser) + "\", realm=\"" + r.realm + "\", nonce=\"" +
                            r.nonce + "\", uri=\"" + q.uri + "\", response=\"" + hash + "\"";
        if (value.size() > 1023) value.resize(1023);
        bool replaced = false;
        for (auto &h : q.headers)
            if (h.first == "Authorization") {
                h.second = value;
                replaced = true;
                break;
            }
        if (!replaced) q.headers.emplace_back("Authorization", value);
        std::vector<char *> names, values;
        for (auto &h : q.headers) {
            names.push_back(h.first.data());
            values.push_back(h.second.data());
        }
        MVEPHTTPHeaders headers{names.data(), values.data(), int(names.size())};
        HTTPSocketSetSendRequestWithMethod(set, q.method.c_str(), q.uri.c_str(), q.protocol.c_str(), &headers,
                                           q.body.empty() ? nullptr : q.body.data(), q.body.size(), r.tag);
    }
}

// ---- client side ----

bool _TWSocketSetHTTPSocketNeedsPasswordForResponse(TWSocketSet *set, const SocketSetSlotView &view,
                                                    const MVEPHTTPResponse *response)
{
    const char *challenge = MVEPHTTPHeadersGetValue(response->headers, "www-authenticate");
    if (response->statusCode != 401 || !challenge) return false;
    TWSocketSetSocket &s = set->sockets[view.index];
    bool tried;
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.generation != view.generation) return true;
        s.httpState[0] = 1;
        tried = s.httpState[1] != 0;
        s.realm[0] = s.nonce[0] = 0;
        if (const char *parameters = digestParameters(challenge))
            forEachParameter(parameters, [&](const std::string &key, const std::string &value) {
                if (key == "realm") keep(s.realm, sizeof(s.realm), value);
                if (key == "nonce") keep(s.nonce, sizeof(s.nonce), value);
            });
    }
    if (tried) {
        // The password sent was refused: forget the socket's passwords.
        std::lock_guard<std::mutex> g(set->guard);
        if (_TWSocketSetViewIsCurrent(set, view)) {
            TWListDestroyFull(s.passwords, freeText);
            s.passwords = nullptr;
        }
    }
    return true;
}

void _TWSocketSetHTTPHandleChallenge(TWSocketSet *set, const SocketSetSlotView &view)
{
    SocketSetPasswordCallback wanted = set->passwordCallback.load();
    if (!wanted) return;
    std::vector<std::string> passwords = slotPasswords(set, view);
    if (!passwords.empty()) {
        SocketSetSetPassword(set, passwords.front().c_str());
        return;
    }
    bool tried;
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        tried = set->sockets[view.index].httpState[1] != 0;
    }
    wanted(set, view.tag, nullptr, 0, tried, set->context.load());
}

// ---- server side ----

bool _TWSocketSetHTTPSocketRequestIsAuthorized(TWSocketSet *set, const SocketSetSlotView &view,
                                               const MVEPHTTPRequest *request)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    if (bypassesAuthentication(request->uri ? request->uri : "")) return true;
    if (s.passwordDisabled) return true;
    std::vector<std::string> passwords = slotPasswords(set, view);
    if (passwords.empty()) return true;
    std::string expectedNonce;
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.httpState[2]) return true;
        expectedNonce = s.serverNonce;
    }

    const char *parameters = digestParameters(MVEPHTTPHeadersGetValue(request->headers, "authorization"));
    if (!parameters) return false;
    std::string uri, response, username, realm, nonce;
    bool tooLong = false;
    forEachParameter(parameters, [&](const std::string &key, const std::string &value) {
        std::string *to = key == "uri" ? &uri : key == "response" ? &response : key == "username" ? &username
                          : key == "realm" ? &realm : key == "nonce" ? &nonce : nullptr;
        if (!to) return;
        size_t limit = (to == &uri || to == &response) ? 1023 : 63;
        if (value.size() > limit) tooLong = true;
        *to = value;
    });
    if (tooLong || uri.empty() || response.empty() || username.empty() || realm.empty() || nonce.empty()) return false;
    if (expectedNonce.empty() || nonce != expectedNonce || response.size() != 32) return false;

    for (const std::string &password : passwords) {
        char hash[33];
        _TWSocketSetHTTPCreateAuthHash(hash, nullptr, uri.c_str(), request->method, realm.c_str(), username.c_str(),
                                       password.c_str(), nonce.c_str());
        if (CRYPTO_memcmp(hash, response.data(), 32) != 0) continue;
        {
            std::lock_guard<std::mutex> h(set->httpLock);
            if (s.generation == view.generation) s.httpState[2] = 1;
        }
        if (SocketSetAuthorizationCallback cb = set->becameAuthorizedCallback.load()) cb(set, view.tag, set->context.load());
        return true;
    }
    return false;
}

void _TWSocketSetHTTPRefuseRequest(TWSocketSet *set, const SocketSetSlotView &view, const MVEPHTTPRequest *request)
{
    TWSocketSetSocket &s = set->sockets[view.index];
    char nonce[33];
    if (!makeNonce(nonce)) TW_LOGE(SOCKETSET_TAG, "No random nonce for a Digest challenge; the request stays refused");
    {
        std::lock_guard<std::mutex> h(set->httpLock);
        if (s.generation == view.generation) std::memcpy(s.serverNonce, nonce, sizeof(nonce));
    }
    std::string challenge = std::string("Digest realm=\"") + kServerRealm + "\", nonce=\"" + nonce + "\"";
    // An RTSP answer carries the request's CSeq.
    const char *cseq = MVEPHTTPHeadersGetValue(request->headers, "cseq");
    char *names[2] = {const_cast<char *>("WWW-Authenticate"), const_cast<char *>("CSeq")};
    char *values[2] = {challenge.data(), const_cast<char *>(cseq ? cseq : "")};
    MVEPHTTPHeaders headers{names, values, cseq ? 2 : 1};
    HTTPSocketSetSendResponseWithProtocol(set, request->protocol, 401, "Unauthorized", &headers, nullptr, 0, view.tag);
    if (set->deferredClose || !set->running) return;

    if (SocketSetAuthorizationCallback cb = set->unauthorizedCallback.load()) {
        cb(set, view.tag, set->context.load());
        if (set->deferredClose || !set->running) return;
    }
    if (SocketSetPasswordCallback wanted = set->passwordCallback.load())
        wanted(set, view.tag, nullptr, 0, false, set->context.load());
}
