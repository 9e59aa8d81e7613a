// HTTP/RTSP messages: header serialisation and lookup, clones and their
// reference counts, dictionary views and log forms.
#include "socket-set/MVEPHTTPMessage.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "socket-set/TWSocketSetInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

// Header values that are never written to the log.
bool _MVEPHTTPHeaderIsSecret(const char *name)
{
    return name && (strcasecmp(name, "authorization") == 0 || strcasecmp(name, "proxy-authorization") == 0);
}

static const char *loggedValue(const char *name, const char *value)
{
    return _MVEPHTTPHeaderIsSecret(name) ? "[hidden]" : (value ? value : "");
}

size_t MVEPHTTPHeadersGetLength(const MVEPHTTPHeaders *headers)
{
    if (!headers || headers->count <= 0) return 0;
    size_t total = 0;
    for (int i = 0; i < headers->count; i++)
        total += std::strlen(headers->names[i]) + std::strlen(headers->values[i]) + 4;
    return total;
}

size_t MVEPHTTPHeadersGetBytes(const MVEPHTTPHeaders *headers, char *buffer, size_t size)
{
    size_t needed = MVEPHTTPHeadersGetLength(headers);
    if (needed == 0 || !buffer || size < needed) return 0;
    char *p = buffer;
    for (int i = 0; i < headers->count; i++) {
        size_t n = std::strlen(headers->names[i]), v = std::strlen(headers->values[i]);
        std::memcpy(p, headers->names[i], n);
        p += n;
        *p++ = ':';
        *p++ = ' ';
        std::memcpy(p, headers->values[i], v);
        p += v;
        *p++ = '\r';
        *p++ = '\n';
    }
    return size_t(p - buffer);
}

char *MVEPHTTPHeadersGetValue(const MVEPHTTPHeaders *headers, const char *name)
{
    if (!headers || !name) return nullptr;
    for (int i = 0; i < headers->count; i++)
        if (headers->names[i] && strcasecmp(headers->names[i], name) == 0) return headers->values[i];
    return nullptr;
}

bool MVEPHTTPHeadersCheckEquality(const MVEPHTTPHeaders *a, const MVEPHTTPHeaders *b)
{
    if (a == b) return true;
    if (!a || !b) return false;
    size_t la = MVEPHTTPHeadersGetLength(a), lb = MVEPHTTPHeadersGetLength(b);
    if (la != lb) return false;
    if (la == 0) return true;
    char *x = static_cast<char *>(std::malloc(la)), *y = static_cast<char *>(std::malloc(lb));
    bool equal = x && y && MVEPHTTPHeadersGetBytes(a, x, la) == la && MVEPHTTPHeadersGetBytes(b, y, lb) == lb &&
                 std::memcmp(x, y, la) == 0;
    std::free(x);
    std::free(y);
    return equal;
}

static void appendHeaders(TWString *text, const MVEPHTTPHeaders *headers)
{
    if (!headers) return;
    for (int i = 0; i < headers->count; i++)
        TWStringAppendFormat(text, "\t%s : %s\n", headers->names[i], loggedValue(headers->names[i], headers->values[i]));
}

void MVEPHTTPHeadersPrint(const MVEPHTTPHeaders *headers)
{
    if (!headers) return;
    TWString *text = TWStringWithFormat("HTTP Headers: {\n");
    appendHeaders(text, headers);
    TWStringAppendCString(text, "}\n", 2);
    TW_LOGI(SOCKETSET_TAG, "%s", TWStringCString(text));
    TWObjectRelease(text);
}

// ---- clones ----

static char *copyText(const char *text) { return strdup(text ? text : ""); }

// A deep copy of a header list with `spare` unused slots in both arrays.
static MVEPHTTPHeaders *copyHeaders(const MVEPHTTPHeaders *headers, int spare)
{
    auto *copy = static_cast<MVEPHTTPHeaders *>(std::calloc(1, sizeof(MVEPHTTPHeaders)));
    if (!copy) return nullptr;
    int count = headers ? headers->count : 0;
    if (count < 0) count = 0;
    size_t slots = size_t(count + spare);
    if (slots) {
        copy->names = static_cast<char **>(std::calloc(slots, sizeof(char *)));
        copy->values = static_cast<char **>(std::calloc(slots, sizeof(char *)));
    }
    for (int i = 0; i < count && copy->names && copy->values; i++) {
        copy->names[i] = copyText(headers->names[i]);
        copy->values[i] = copyText(headers->values[i]);
        copy->count = i + 1;
    }
    return copy;
}

static void freeHeaders(MVEPHTTPHeaders *headers)
{
    if (!headers) return;
    for (int i = 0; i < headers->count; i++) {
        std::free(headers->names[i]);
        std::free(headers->values[i]);
    }
    std::free(headers->names);
    std::free(headers->values);
    std::free(headers);
}

static unsigned char *copyBody(const unsigned char *body, size_t length)
{
    if (!body || length == 0) return nullptr;
    auto *copy = static_cast<unsigned char *>(std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, body, length);
    copy[length] = 0;
    return copy;
}

MVEPHTTPRequest *MVEPHTTPRequestClone(const MVEPHTTPRequest *request)
{
    if (!request) return nullptr;
    auto *c = static_cast<MVEPHTTPRequest *>(std::calloc(1, sizeof(MVEPHTTPRequest)));
    if (!c) return nullptr;
    c->cloned = true;
    c->referenceCount = 1;
    c->method = copyText(request->method);
    c->uri = copyText(request->uri);
    c->protocol = copyText(request->protocol);
    c->headers = copyHeaders(request->headers, 1);  // room for an added header
    c->body = copyBody(request->body, request->bodyLength);
    c->bodyLength = c->body ? request->bodyLength : 0;
    return c;
}

MVEPHTTPResponse *MVEPHTTPResponseClone(const MVEPHTTPResponse *response)
{
    if (!response) return nullptr;
    auto *c = static_cast<MVEPHTTPResponse *>(std::calloc(1, sizeof(MVEPHTTPResponse)));
    if (!c) return nullptr;
    c->cloned = true;
    c->referenceCount = 1;
    c->reason = copyText(response->reason);
    c->protocol = copyText(response->protocol);
    c->headers = copyHeaders(response->headers, 0);
    c->body = copyBody(response->body, response->bodyLength);
    c->bodyLength = c->body ? response->bodyLength : 0;
    c->statusCode = response->statusCode;
    return c;
}

MVEPHTTPRequest *MVEPHTTPRequestRetain(MVEPHTTPRequest *request)
{
    if (!request) return nullptr;
    if (!request->cloned) {
        TW_LOGE(SOCKETSET_TAG, "Attempted to retain a non-cloned request, which is an error");
        return request;
    }
    std::atomic_ref<uint32_t>(request->referenceCount).fetch_add(1);
    return request;
}

MVEPHTTPResponse *MVEPHTTPResponseRetain(MVEPHTTPResponse *response)
{
    if (!response) return nullptr;
    if (!response->cloned) {
        TW_LOGE(SOCKETSET_TAG, "Attempted to retain a non-cloned response, which is an error");
        return response;
    }
    std::atomic_ref<uint32_t>(response->referenceCount).fetch_add(1);
    return response;
}

void MVEPHTTPRequestRelease(MVEPHTTPRequest *request)
{
    if (!request) return;
    if (!request->cloned) {
        TW_LOGE(SOCKETSET_TAG, "Attempted to release a non-cloned request, which is an error");
        return;
    }
    if (std::atomic_ref<uint32_t>(request->referenceCount).fetch_sub(1) != 1) return;
    MVEPHTTPRequestPrint(request);
    freeHeaders(request->headers);
    std::free(request->method);
    std::free(request->uri);
    std::free(request->protocol);
    std::free(request->body);
    std::free(request);
}

void MVEPHTTPResponseRelease(MVEPHTTPResponse *response)
{
    if (!response) return;
    if (!response->cloned) {
        TW_LOGE(SOCKETSET_TAG, "Attempted to release a non-cloned response, which is an error");
        return;
    }
    if (std::atomic_ref<uint32_t>(response->referenceCount).fetch_sub(1) != 1) return;
    freeHeaders(response->headers);
    std::free(response->reason);
    std::free(response->protocol);
    std::free(response->body);
    std::free(response);
}

// ---- lookups and views ----

static const char *findHeader(const MVEPHTTPHeaders *headers, const char *name, bool caseInsensitive)
{
    if (!headers || !name) return nullptr;
    for (int i = 0; i < headers->count; i++) {
        const char *n = headers->names[i];
        if (n && (caseInsensitive ? strcasecmp(n, name) : std::strcmp(n, name)) == 0) return headers->values[i];
    }
    return nullptr;
}

const char *MVEPHTTPRequestGetHeader(const MVEPHTTPRequest *request, const char *name, bool caseInsensitive)
{
    return request ? findHeader(request->headers, name, caseInsensitive) : nullptr;
}

const char *MVEPHTTPResponseGetHeader(const MVEPHTTPResponse *response, const char *name, bool caseInsensitive)
{
    return response ? findHeader(response->headers, name, caseInsensitive) : nullptr;
}

static TWDictionary *headersDictionary(const MVEPHTTPHeaders *headers)
{
    TWDictionary *d = TWDictionaryWithCapacity(headers ? uint32_t(headers->count) : 0);
    if (!d || !headers) return d;
    for (int i = 0; i < headers->count; i++) {
        TWString *name = TWStringWithCString(headers->names[i], uint32_t(std::strlen(headers->names[i])));
        TWString *value = TWStringWithCString(headers->values[i], uint32_t(std::strlen(headers->values[i])));
        TWArray *list = TWDictionaryArrayObjectForKey(d, name);
        if (list) {
            TWArrayAddObject(list, value);
        } else {
            list = TWArrayWithCapacity(1);
            TWArrayAddObject(list, value);
            TWDictionarySetObjectForKey(d, list, name);
            TWObjectRelease(list);
        }
        TWObjectRelease(value);
        TWObjectRelease(name);
    }
    return d;
}

static TWDictionary *allDictionary(const MVEPHTTPHeaders *headers, const unsigned char *body, size_t length,
                                   const char *protocol)
{
    TWDictionary *d = TWDictionaryWithCapacity(3);
    if (!d) return nullptr;
    bool hasBody = body && length;
    TWString *content = TWStringWithCString(hasBody ? reinterpret_cast<const char *>(body) : "",
                                            hasBody ? uint32_t(length) : 0);
    TWDictionary *h = headersDictionary(headers);
    TWString *p = TWStringWithCString(protocol ? protocol : "", protocol ? uint32_t(std::strlen(protocol)) : 0);
    TWDictionarySetObjectForKey(d, content, TWSTR("content"));
    TWDictionarySetObjectForKey(d, h, TWSTR("headers"));
    TWDictionarySetObjectForKey(d, p, TWSTR("protocol"));
    TWObjectRelease(content);
    TWObjectRelease(h);
    TWObjectRelease(p);
    return d;
}

TWDictionary *MVEPHTTPRequestGetHeaders(const MVEPHTTPRequest *request)
{
    return request ? headersDictionary(request->headers) : nullptr;
}

TWDictionary *MVEPHTTPResponseGetHeaders(const MVEPHTTPResponse *response)
{
    return response ? headersDictionary(response->headers) : nullptr;
}

TWDictionary *MVEPHTTPRequestGetAll(const MVEPHTTPRequest *request)
{
    return request ? allDictionary(request->headers, request->body, request->bodyLength, request->protocol) : nullptr;
}

TWDictionary *MVEPHTTPResponseGetAll(const MVEPHTTPResponse *response)
{
    return response ? allDictionary(response->headers, response->body, response->bodyLength, response->protocol)
                    : nullptr;
}

int MVEPHTTPRequestGetProtocol(const MVEPHTTPRequest *request)
{
    if (!request || !request->protocol) return 0;
    if (std::strstr(request->protocol, "HTTP")) return 1;
    if (std::strstr(request->protocol, "RTSP")) return 2;
    return 0;
}

void MVEPHTTPRequestPrint(const MVEPHTTPRequest *request)
{
    if (!request) return;
    TWString *text = TWStringWithFormat("%s Request: %s %s: {\n", request->protocol ? request->protocol : "",
                                        request->method ? request->method : "", request->uri ? request->uri : "");
    appendHeaders(text, request->headers);
    TWStringAppendCString(text, "}", 1);
    TW_LOGI(SOCKETSET_TAG, "%s", TWStringCString(text));
    TWObjectRelease(text);
}

void MVEPHTTPResponsePrint(const MVEPHTTPResponse *response)
{
    if (!response) return;
    TWString *text = TWStringWithFormat("HTTP Response: code %i protocol %s: {\n", response->statusCode,
                                        response->protocol ? response->protocol : "");
    appendHeaders(text, response->headers);
    TWStringAppendCString(text, "}\n", 2);
    TW_LOGI(SOCKETSET_TAG, "%s", TWStringCString(text));
    TWObjectRelease(text);
}
