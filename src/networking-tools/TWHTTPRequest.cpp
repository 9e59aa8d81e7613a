// The HTTP client: requests, the manager and its delivery thread on a libcurl
// multi handle.
#include "networking-tools/TWHTTPRequest.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"

#define HTTP_TAG "HTTPREQUEST"

namespace {

const char *const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
const char *const kVersions[] = {"HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"};

// A body kept in memory may not grow past this; a larger one fails the request.
constexpr size_t kMaximumBodyInMemory = 64u << 20;
constexpr int kLegacyHeaderPairs = 64;

void releaseObject(TWObject *object)
{
    if (object) TWObjectRelease(object);
}

std::once_flag gCurlOnce;

}  // namespace

struct TWHTTPRequest {
    std::atomic<int> references{1};
    uint64_t id = uint64_t(-1);
    int tag = -1;
    int method = kTWHTTPMethodGET;
    int version = kTWHTTPVersion11;
    TWDictionary *headers = nullptr;
    TWData *body = nullptr;
    TWString *url = nullptr;
    bool storeToFile = false;
    void *context = nullptr;
    TWHTTPRequestLegacyResponseCallback legacy = nullptr;
    TWHTTPRequestErrorCallback error = nullptr;
    TWHTTPRequestResponseCallback response = nullptr;
    TWHTTPRequestResponseWithFileCallback responseWithFile = nullptr;
    TWHTTPRequestFileProgressCallback progress = nullptr;
    TWHTTPRequestDestroyCallback destroy = nullptr;
};

namespace {

// One running transfer: what its completion needs, captured when it starts.
struct Task {
    TWHTTPRequestManager *manager = nullptr;
    TWHTTPRequest *request = nullptr;  // retained while the transfer runs
    uint64_t id = 0;
    int tag = 0;
    int version = kTWHTTPVersion11;
    void *context = nullptr;
    bool log = false;
    bool storeToFile = false;
    TWHTTPRequestLegacyResponseCallback legacy = nullptr;
    TWHTTPRequestErrorCallback error = nullptr;
    TWHTTPRequestResponseCallback response = nullptr;
    TWHTTPRequestResponseWithFileCallback responseWithFile = nullptr;
    TWHTTPRequestFileProgressCallback progress = nullptr;

    CURL *easy = nullptr;
    curl_slist *headerList = nullptr;
    std::string url;
    std::string body;
    std::string method;
    std::string trustedPEM;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::string responseBody;
    FILE *file = nullptr;
    std::string filePath;
    bool tooLarge = false;
};

}  // namespace

struct TWHTTPRequestManager {
    std::mutex lock;  // the id counter, the defaults, the queue
    uint64_t nextId = 1;
    TWString *defaultContentType = nullptr;
    TWString *defaultHost = nullptr;
    TWString *defaultUserAgent = nullptr;
    std::string trustedPEM;
    std::atomic<bool> log{false};
    std::atomic<void *> defaultContext{nullptr};
    std::atomic<TWHTTPRequestFileFallbackCallback> fileFallback{nullptr};

    CURLM *multi = nullptr;
    std::thread worker;
    std::thread::id workerId;
    std::deque<Task *> pending;  // under the lock
    std::atomic<bool> stopping{false};
    std::atomic<bool> freeWhenDone{false};
};

// ---- texts ----

const char *TWHTTPRequestMethodToString(int method)
{
    return method >= 0 && method < int(std::size(kMethods)) ? kMethods[method] : nullptr;
}

const char *TWHTTPRequestVersionToString(int version)
{
    return version >= 0 && version < int(std::size(kVersions)) ? kVersions[version] : nullptr;
}

bool TWHTTPContentTypeIsPrintable(const char *type)
{
    if (!type) return false;
    for (const char *prefix : {"application/json", "text/plain", "application/xml", "application/x-www-form-urlencoded",
                               "text/"})
        if (std::strncmp(type, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

// ---- requests ----

static TWString *headerValue(TWHTTPRequest *request, const char *name)
{
    if (!request || !request->headers) return nullptr;
    TWObject *v = TWDictionaryObjectForCKey(request->headers, name);
    return v && TWObjectGetType(v) == kTWObjectTypeString ? v : nullptr;
}

static TWHTTPRequest *newRequest(TWString *url)
{
    auto *request = new (std::nothrow) TWHTTPRequest;
    if (!request) return nullptr;
    request->headers = TWDictionaryWithCapacity(8);
    request->url = url ? TWStringCopy(url) : nullptr;
    return request;
}

TWHTTPRequest *TWHTTPRequestRetain(TWHTTPRequest *request)
{
    if (request) request->references.fetch_add(1);
    return request;
}

void TWHTTPRequestRelease(TWHTTPRequest *request)
{
    if (!request || request->references.fetch_sub(1) != 1) return;
    if (request->destroy) request->destroy(request->context);
    releaseObject(request->headers);
    releaseObject(request->body);
    releaseObject(request->url);
    delete request;
}

void TWHTTPRequestSetHeader(TWHTTPRequest *request, TWString *name, TWString *value)
{
    if (!request || !name) return;
    if (value)
        TWDictionarySetObjectForKey(request->headers, value, name);
    else
        TWDictionaryRemoveObjectForKey(request->headers, name);
}

void TWHTTPRequestSetHeaders(TWHTTPRequest *request, TWDictionary *headers)
{
    if (!request || !headers) return;
    for (uint32_t i = 0; i < TWDictionaryCount(headers); i++)
        TWHTTPRequestSetHeader(request, TWDictionaryKeyAtIndex(headers, i), TWDictionaryValueAtIndex(headers, i));
}

void TWHTTPRequestSetContentType(TWHTTPRequest *request, TWString *value)
{
    TWHTTPRequestSetHeader(request, TWSTR("Content-Type"), value);
}
void TWHTTPRequestSetHost(TWHTTPRequest *request, TWString *value) { TWHTTPRequestSetHeader(request, TWSTR("Host"), value); }
void TWHTTPRequestSetUserAgent(TWHTTPRequest *request, TWString *value)
{
    TWHTTPRequestSetHeader(request, TWSTR("User-Agent"), value);
}
TWString *TWHTTPRequestGetContentType(TWHTTPRequest *request) { return headerValue(request, "Content-Type"); }
TWString *TWHTTPRequestGetHost(TWHTTPRequest *request) { return headerValue(request, "Host"); }
TWString *TWHTTPRequestGetUserAgent(TWHTTPRequest *request) { return headerValue(request, "User-Agent"); }

void TWHTTPRequestSetMethod(TWHTTPRequest *request, int method)
{
    if (request) request->method = method;
}
int TWHTTPRequestGetMethod(TWHTTPRequest *request) { return request ? request->method : -1; }
void TWHTTPRequestSetVersion(TWHTTPRequest *request, int version)
{
    if (request) request->version = version;
}
int TWHTTPRequestGetVersion(TWHTTPRequest *request) { return request ? request->version : -1; }

TWString *TWHTTPRequestGetProtocol(TWHTTPRequest *request)
{
    switch (request ? request->version : -1) {
    case kTWHTTPVersion10: return TWSTR("HTTP/1.0");
    case kTWHTTPVersion11: return TWSTR("HTTP/1.1");
    case kTWHTTPVersion2: return TWSTR("HTTP/2");
    case kTWHTTPVersion3: return TWSTR("HTTP/3");
    default: return nullptr;
    }
}

void TWHTTPRequestSetURL(TWHTTPRequest *request, TWString *url)
{
    if (!request) return;
    TWString *copy = url ? TWStringCopy(url) : nullptr;
    releaseObject(request->url);
    request->url = copy;
}
TWString *TWHTTPRequestGetURL(TWHTTPRequest *request) { return request ? request->url : nullptr; }
TWDictionary *TWHTTPRequestGetHeaders(TWHTTPRequest *request) { return request ? request->headers : nullptr; }
uint64_t TWHTTPRequestGetTag(TWHTTPRequest *request) { return request ? request->id : uint64_t(-1); }

static void setBody(TWHTTPRequest *request, TWData *body)
{
    if (body) TWObjectRetain(body);
    releaseObject(request->body);
    request->body = body;
}

void TWHTTPRequestSetRawDataBody(TWHTTPRequest *request, TWData *body)
{
    if (request) setBody(request, body);
}

void TWHTTPRequestSetRawTextBody(TWHTTPRequest *request, TWString *text)
{
    if (!request) return;
    TWData *data = text ? TWDataWithBytes(TWStringCString(text), TWStringGetLength(text)) : nullptr;
    setBody(request, data);
    releaseObject(data);
}

void TWHTTPRequestSetDataBody(TWHTTPRequest *request, TWData *body)
{
    if (!request) return;
    setBody(request, body);
    TWHTTPRequestSetContentType(request, TWSTR("application/octet-stream"));
}

void TWHTTPRequestSetTextBody(TWHTTPRequest *request, TWString *text)
{
    if (!request) return;
    TWHTTPRequestSetRawTextBody(request, text);
    TWHTTPRequestSetContentType(request, TWSTR("text/plain"));
}

void TWHTTPRequestSetJSONBody(TWHTTPRequest *request, TWObject *object)
{
    if (!request) return;
    TWObject *json = object ? TWPlistEncode(object, kTWPlistFormatJSON) : nullptr;
    TWHTTPRequestSetRawTextBody(request, json);
    releaseObject(json);
    TWHTTPRequestSetContentType(request, TWSTR("application/json"));
}

void TWHTTPRequestSetStoreToFile(TWHTTPRequest *request, bool storeToFile)
{
    if (request) request->storeToFile = storeToFile;
}

template <typename T> static T exchangeField(TWHTTPRequest *request, T TWHTTPRequest::*field, T value)
{
    if (!request) return T{};
    T previous = request->*field;
    request->*field = value;
    return previous;
}

void *TWHTTPRequestSetCallbackContext(TWHTTPRequest *request, void *context)
{
    return exchangeField(request, &TWHTTPRequest::context, context);
}
TWHTTPRequestLegacyResponseCallback TWHTTPRequestSetLegacyResponseCallback(TWHTTPRequest *request,
                                                                           TWHTTPRequestLegacyResponseCallback cb)
{
    return exchangeField(request, &TWHTTPRequest::legacy, cb);
}
TWHTTPRequestErrorCallback TWHTTPRequestSetErrorCallback(TWHTTPRequest *request, TWHTTPRequestErrorCallback cb)
{
    return exchangeField(request, &TWHTTPRequest::error, cb);
}
TWHTTPRequestResponseCallback TWHTTPRequestSetResponseCallback(TWHTTPRequest *request,
                                                               TWHTTPRequestResponseCallback cb)
{
    return exchangeField(request, &TWHTTPRequest::response, cb);
}
TWHTTPRequestResponseWithFileCallback TWHTTPRequestSetResponseWithFileCallback(TWHTTPRequest *request,
                                                                               TWHTTPRequestResponseWithFileCallback cb)
{
    return exchangeField(request, &TWHTTPRequest::responseWithFile, cb);
}
TWHTTPRequestFileProgressCallback TWHTTPRequestSetFileProgressCallback(TWHTTPRequest *request,
                                                                       TWHTTPRequestFileProgressCallback cb)
{
    return exchangeField(request, &TWHTTPRequest::progress, cb);
}
TWHTTPRequestDestroyCallback TWHTTPRequestSetDestroyCallback(TWHTTPRequest *request, TWHTTPRequestDestroyCallback cb)
{
    return exchangeField(request, &TWHTTPRequest::destroy, cb);
}

bool TWHTTPRequestIsPrintable(TWHTTPRequest *request)
{
    TWString *type = TWHTTPRequestGetContentType(request);
    return type && TWHTTPContentTypeIsPrintable(TWStringCString(type));
}

TWString *TWHTTPRequestToString(TWHTTPRequest *request)
{
    if (!request) return nullptr;
    const char *method = TWHTTPRequestMethodToString(request->method);
    const char *version = TWHTTPRequestVersionToString(request->version);
    std::string text = "Request " + std::to_string(request->id) + "\n\n";
    text += std::string(method ? method : "(null)") + " " + (request->url ? TWStringCString(request->url) : "") + " " +
            (version ? version : "(null)") + "\n";
    for (uint32_t i = 0; i < TWDictionaryCount(request->headers); i++) {
        if (i) text += "\n";
        TWObject *k = TWDictionaryKeyAtIndex(request->headers, i), *v = TWDictionaryValueAtIndex(request->headers, i);
        text += std::string(TWStringCString(k)) + ": " + TWStringCString(v);
    }
    uint32_t length = request->body ? TWDataGetLength(request->body) : 0;
    if (length > 0) {
        text += "\n\n";
        if (TWHTTPRequestIsPrintable(request))
            text.append(reinterpret_cast<const char *>(TWDataGetBytes(request->body)), length);
        else
            text += "[Binary data of " + std::to_string(length) + " bytes]";
    }
    return TWStringWithCString(text.c_str(), uint32_t(text.size()));
}

// ---- manager: configuration and requests ----

static void setDefault(TWHTTPRequestManager *manager, TWString **field, TWString *value)
{
    if (!manager) return;
    if (value) TWObjectRetain(value);
    std::lock_guard<std::mutex> l(manager->lock);
    releaseObject(*field);
    *field = value;
}

void TWHTTPRequestManagerSetDefaultContentType(TWHTTPRequestManager *m, TWString *v)
{
    if (m) setDefault(m, &m->defaultContentType, v);
}
void TWHTTPRequestManagerSetDefaultHost(TWHTTPRequestManager *m, TWString *v)
{
    if (m) setDefault(m, &m->defaultHost, v);
}
void TWHTTPRequestManagerSetDefaultUserAgent(TWHTTPRequestManager *m, TWString *v)
{
    if (m) setDefault(m, &m->defaultUserAgent, v);
}
void TWHTTPRequestManagerSetDefaultCallbackContext(TWHTTPRequestManager *m, void *context)
{
    if (m) m->defaultContext = context;
}
void TWHTTPRequestManagerSetFileFallbackCallback(TWHTTPRequestManager *m, TWHTTPRequestFileFallbackCallback cb)
{
    if (m) m->fileFallback = cb;
}
void TWHTTPRequestManagerSetLogMessages(TWHTTPRequestManager *m, bool log)
{
    if (m) m->log = log;
}
void TWHTTPRequestManagerSetTrustedCertificates(TWHTTPRequestManager *m, const char *pem)
{
    if (!m) return;
    std::lock_guard<std::mutex> l(m->lock);
    m->trustedPEM = pem ? pem : "";
}

TWHTTPRequest *TWHTTPRequestManagerBuildRequest(TWHTTPRequestManager *manager, TWString *url)
{
    TWHTTPRequest *request = newRequest(url);
    if (!request || !manager) return request;
    std::lock_guard<std::mutex> l(manager->lock);
    request->id = manager->nextId++;
    if (manager->defaultContentType) TWHTTPRequestSetContentType(request, manager->defaultContentType);
    if (manager->defaultHost) TWHTTPRequestSetHost(request, manager->defaultHost);
    if (manager->defaultUserAgent) TWHTTPRequestSetUserAgent(request, manager->defaultUserAgent);
    request->context = manager->defaultContext.load();
    return request;
}

void TWHTTPRequestManagerLogRequest(TWHTTPRequestManager *, TWHTTPRequest *request)
{
    TWString *text = TWHTTPRequestToString(request);
    if (!text) return;
    TW_LOGD(HTTP_TAG, "%s", TWStringCString(text));
    TWObjectRelease(text);
}

static int indexOf(const char *text, const char *const *table, size_t count)
{
    if (!text) return -1;
    for (size_t i = 0; i < count; i++)
        if (std::strcmp(text, table[i]) == 0) return int(i);
    return -1;
}

TWHTTPRequest *TWHTTPRequestManagerConvertLegacy(TWHTTPRequestManager *manager, const char *url, const char *method,
                                                 const char *version, MVEPHTTPHeaders *headers, const void *body,
                                                 size_t length, void *, TWHTTPRequestLegacyResponseCallback callback,
                                                 int tag, void *context)
{
    int methodCode = indexOf(method, kMethods, std::size(kMethods));
    int versionCode = indexOf(version, kVersions, std::size(kVersions));
    if (!url || methodCode < 0 || versionCode < 0) {
        TW_LOGW(HTTP_TAG, "Unsupported request: method \"%s\", version \"%s\"", method ? method : "(null)",
                version ? version : "(null)");
        return nullptr;
    }
    TWString *urlText = TWStringWithCString(url, 0);
    TWHTTPRequest *request = TWHTTPRequestManagerBuildRequest(manager, urlText);
    releaseObject(urlText);
    if (!request) return nullptr;
    request->tag = tag;
    request->method = methodCode;
    request->version = versionCode;
    if (headers) {
        for (int i = 0; i < headers->count; i++) {
            if (!headers->names[i] || !headers->values[i]) continue;
            TWString *n = TWStringWithCString(headers->names[i], 0), *v = TWStringWithCStringSafely(headers->values[i], 0);
            TWHTTPRequestSetHeader(request, n, v);
            releaseObject(n);
            releaseObject(v);
        }
    }
    if (body && length > 0 && length <= UINT32_MAX) {
        TWData *data = TWDataWithBytes(body, uint32_t(length));
        setBody(request, data);
        releaseObject(data);
    }
    request->context = context;
    request->legacy = callback;
    return request;
}

int TWHTTPRequestManagerDoAsyncWebRequest(TWHTTPRequestManager *manager, const char *url, const char *method,
                                          const char *version, MVEPHTTPHeaders *headers, const void *body,
                                          size_t length, void *unused, TWHTTPRequestLegacyResponseCallback callback,
                                          int tag, void *context)
{
    TWHTTPRequest *request = TWHTTPRequestManagerConvertLegacy(manager, url, method, version, headers, body, length,
                                                               unused, callback, tag, context);
    if (!request) return 0;
    bool sent = TWHTTPRequestManagerSend(manager, request);
    TWHTTPRequestRelease(request);
    return sent ? 1 : 0;
}

// ---- transfers ----

static size_t onBody(char *bytes, size_t size, size_t count, void *user)
{
    auto *task = static_cast<Task *>(user);
    size_t n = size * count;
    if (task->file) return fwrite(bytes, 1, n, task->file);
    if (task->responseBody.size() + n > kMaximumBodyInMemory) {
        task->tooLarge = true;
        return 0;
    }
    task->responseBody.append(bytes, n);
    return n;
}

static size_t onHeader(char *bytes, size_t size, size_t count, void *user)
{
    auto *task = static_cast<Task *>(user);
    size_t n = size * count;
    std::string line(bytes, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a redirect or an interim answer) starts over.
        task->responseHeaders.clear();
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        task->reason = second == std::string::npos ? "" : line.substr(second + 1);
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return n;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    task->responseHeaders.emplace_back(line.substr(0, colon), start == std::string::npos ? "" : line.substr(start));
    return n;
}

static int onProgress(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto *task = static_cast<Task *>(user);
    if (task->storeToFile && task->progress && total > 0)
        task->progress(task->id, task->context, float(double(now) / double(total)));
    return task->manager->stopping ? 1 : 0;  // a destroyed manager cancels its transfers
}

static bool hasLineBreak(const char *text) { return std::strpbrk(text, "\r\n") != nullptr; }

// Prepares the transfer on the caller's thread. False when it cannot start.
static bool prepare(Task *task, TWHTTPRequest *request)
{
    task->easy = curl_easy_init();
    if (!task->easy) return false;
    CURL *e = task->easy;
    curl_easy_setopt(e, CURLOPT_URL, task->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, task);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request made over TLS never goes on in the clear.
    bool secure = strncasecmp(task->url.c_str(), "https:", 6) == 0;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);  // 60 s without data is a time-out
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (!task->trustedPEM.empty()) {
        curl_blob blob{task->trustedPEM.data(), task->trustedPEM.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, task);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, task);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, task);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (task->version == kTWHTTPVersion10) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    if (task->version == kTWHTTPVersion11) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    if (task->version == kTWHTTPVersion2) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));

    switch (request->method) {
    case kTWHTTPMethodGET:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
    case kTWHTTPMethodHEAD:
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        break;
    case kTWHTTPMethodPOST:
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        break;
    default:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, task->method.c_str());
        break;
    }
    if (request->body && TWDataGetLength(request->body) > 0) {
        task->body.assign(reinterpret_cast<const char *>(TWDataGetBytes(request->body)), TWDataGetLength(request->body));
    }
    if (!task->body.empty() || request->method == kTWHTTPMethodPOST) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, task->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(task->body.size()));
    }

    // Every header but Host (the URL gives it); no "Expect: 100-continue" wait.
    for (uint32_t i = 0; i < TWDictionaryCount(request->headers); i++) {
        const char *name = TWStringCString(TWDictionaryKeyAtIndex(request->headers, i));
        const char *value = TWStringCString(TWDictionaryValueAtIndex(request->headers, i));
        if (!name || !value || strcasecmp(name, "Host") == 0) continue;
        if (!*name || hasLineBreak(name) || hasLineBreak(value) || std::strchr(name, ':')) {
            TW_LOGW(HTTP_TAG, "Header \"%s\" not sent: it would break the request", name);
            continue;
        }
        std::string line = std::string(name) + (*value ? ": " + std::string(value) : ";");
        task->headerList = curl_slist_append(task->headerList, line.c_str());
    }
    task->headerList = curl_slist_append(task->headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, task->headerList);

    if (task->storeToFile) {
        const char *folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/mirrovane-download-XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back(0);
        int fd = mkstemp(path.data());
        if (fd < 0 || !(task->file = fdopen(fd, "wb"))) {
            if (fd >= 0) close(fd);
            TW_LOGE(HTTP_TAG, "No file for the download of request %llu", static_cast<unsigned long long>(task->id));
            return false;
        }
        task->filePath = path.data();
    }
    return true;
}

static void freeTask(Task *task)
{
    if (task->easy) curl_easy_cleanup(task->easy);
    curl_slist_free_all(task->headerList);
    if (task->file) fclose(task->file);
    if (!task->filePath.empty()) unlink(task->filePath.c_str());
    TWHTTPRequestRelease(task->request);
    delete task;
}

static TWDictionary *headerDictionary(const Task *task)
{
    TWDictionary *d = TWDictionaryWithCapacity(uint32_t(task->responseHeaders.size()));
    for (auto &[name, value] : task->responseHeaders) {
        TWString *key = TWStringWithCStringSafely(name.c_str(), uint32_t(name.size()));
        TWObject *old = TWDictionaryObjectForKey(d, key);
        std::string combined = old ? std::string(TWStringCString(old)) + ", " + value : value;
        TWString *v = TWStringWithCStringSafely(combined.c_str(), uint32_t(combined.size()));
        TWDictionarySetObjectForKey(d, v, key);
        releaseObject(key);
        releaseObject(v);
    }
    return d;
}

static void logResponse(const Task *task, int status, const char *bodyText)
{
    const char *version = TWHTTPRequestVersionToString(task->version);
    std::string text = "Response to Request " + std::to_string(task->id) + "\n\n";
    char line[128];
    std::snprintf(line, sizeof(line), "%s %i %s", version ? version : "(null)", status, task->reason.c_str());
    text += line;
    std::string contentType;
    for (auto &[name, value] : task->responseHeaders) {
        text += "\n" + name + ": " + value;
        if (strcasecmp(name.c_str(), "Content-Type") == 0) contentType = value;
    }
    if (bodyText) {
        text += bodyText;
    } else if (!task->responseBody.empty()) {
        text += "\n\n";
        if (TWHTTPContentTypeIsPrintable(contentType.c_str()))
            text += task->responseBody;
        else
            text += "[Binary data of " + std::to_string(task->responseBody.size()) + " bytes]";
    }
    TW_LOGD(HTTP_TAG, "%s", text.c_str());
}

// On the delivery thread: the outcome of one transfer, in callback order.
static void complete(Task *task, CURLcode result)
{
    long status = 0;
    if (result == CURLE_OK) curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
    bool failed = result != CURLE_OK;
    if (failed)
        TW_LOGW(HTTP_TAG, "Request %llu failed: %s%s", static_cast<unsigned long long>(task->id),
                curl_easy_strerror(result), task->tooLarge ? " (body too large)" : "");
    TWString *versionText = nullptr;
    if (const char *v = TWHTTPRequestVersionToString(task->version)) versionText = TWStringWithCString(v, 0);

    if (task->storeToFile) {
        if (task->file) {
            fclose(task->file);
            task->file = nullptr;
        }
        if (failed) {
            if (task->log) logResponse(task, int(status), "");
            if (task->error) task->error(task->id, task->context);
        } else {
            if (task->progress) task->progress(task->id, task->context, 100.0f);
            if (task->log) {
                std::string saved = "\n[Body saved to file://" + task->filePath;
                logResponse(task, int(status), saved.c_str());
            }
            if (task->responseWithFile) {
                TWDictionary *headers = headerDictionary(task);
                TWString *path = TWStringWithCString(task->filePath.c_str(), 0);
                task->responseWithFile(task->id, versionText, int(status), headers, path, task->context);
                releaseObject(path);
                releaseObject(headers);
            }
        }
    } else {
        if (task->log && !failed) logResponse(task, int(status), nullptr);
        if (task->legacy) {
            if (failed) {
                task->legacy(nullptr, kTWHTTPRequestTimeoutReason, task->tag, task->context);
            } else {
                int pairs = int(std::min<size_t>(task->responseHeaders.size(), kLegacyHeaderPairs));
                std::vector<char *> names(size_t(pairs) + 1), values(size_t(pairs) + 1);
                for (int i = 0; i < pairs; i++) {
                    names[size_t(i)] = task->responseHeaders[size_t(i)].first.data();
                    values[size_t(i)] = task->responseHeaders[size_t(i)].second.data();
                }
                MVEPHTTPHeaders list{names.data(), values.data(), pairs};
                std::string protocol = TWHTTPRequestVersionToString(task->version);
                MVEPHTTPResponse response;
                response.cloned = false;
                response.referenceCount = 0;
                response.reason = nullptr;
                response.protocol = protocol.data();
                response.headers = &list;
                response.body = task->responseBody.empty()
                                    ? nullptr
                                    : reinterpret_cast<unsigned char *>(task->responseBody.data());
                response.bodyLength = task->responseBody.size();
                response.statusCode = int(status);
                task->legacy(&response, 0, task->tag, task->context);
            }
        }
        if (failed && task->error) task->error(task->id, task->context);
        if (task->response) {
            TWDictionary *headers = failed ? nullptr : headerDictionary(task);
            TWData *body = !failed && !task->responseBody.empty()
                               ? TWDataWithBytes(task->responseBody.data(), uint32_t(task->responseBody.size()))
                               : nullptr;
            task->response(task->id, versionText, failed ? 0 : int(status), headers, body, task->context);
            releaseObject(headers);
            releaseObject(body);
        }
    }
    releaseObject(versionText);
    freeTask(task);
}

static void deliveryThread(TWHTTPRequestManager *manager)
{
    TWThreadSetName("HTTP Requests");
    std::vector<Task *> running;
    for (;;) {
        std::deque<Task *> arrived;
        {
            std::lock_guard<std::mutex> l(manager->lock);
            arrived.swap(manager->pending);
        }
        for (Task *task : arrived) {
            if (curl_multi_add_handle(manager->multi, task->easy) == CURLM_OK)
                running.push_back(task);
            else
                complete(task, CURLE_FAILED_INIT);
        }
        if (manager->stopping) break;
        int active = 0;
        curl_multi_perform(manager->multi, &active);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(manager->multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Task *task = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &task);
            CURLcode result = message->data.result;
            curl_multi_remove_handle(manager->multi, message->easy_handle);
            running.erase(std::remove(running.begin(), running.end(), task), running.end());
            if (task) complete(task, result);
        }
        if (manager->stopping) break;
        curl_multi_poll(manager->multi, nullptr, 0, 1000, nullptr);
    }

    // Cancelled: every transfer still running, and any that arrived meanwhile.
    {
        std::lock_guard<std::mutex> l(manager->lock);
        for (Task *task : manager->pending) running.push_back(task);
        manager->pending.clear();
    }
    for (Task *task : running) {
        curl_multi_remove_handle(manager->multi, task->easy);
        complete(task, CURLE_ABORTED_BY_CALLBACK);
    }
    if (manager->freeWhenDone) {
        manager->worker.detach();
        curl_multi_cleanup(manager->multi);
        releaseObject(manager->defaultContentType);
        releaseObject(manager->defaultHost);
        releaseObject(manager->defaultUserAgent);
        delete manager;
    }
}

TWHTTPRequestManager *TWHTTPRequestManagerCreate(void)
{
    std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto *manager = new (std::nothrow) TWHTTPRequestManager;
    if (!manager) return nullptr;
    manager->multi = curl_multi_init();
    if (!manager->multi) {
        TW_LOGE(HTTP_TAG, "Unable to create the transfer session");
        delete manager;
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> l(manager->lock);
        manager->worker = std::thread(deliveryThread, manager);
        manager->workerId = manager->worker.get_id();
    } catch (...) {
        TW_LOGE(HTTP_TAG, "Unable to start the delivery thread");
        curl_multi_cleanup(manager->multi);
        delete manager;
        return nullptr;
    }
    return manager;
}

void TWHTTPRequestManagerDestroy(TWHTTPRequestManager *manager)
{
    if (!manager) return;
    bool onWorker;
    {
        std::lock_guard<std::mutex> l(manager->lock);
        onWorker = std::this_thread::get_id() == manager->workerId;
        if (onWorker) manager->freeWhenDone = true;
        manager->stopping = true;
    }
    curl_multi_wakeup(manager->multi);
    if (onWorker) return;  // the delivery thread frees the manager after this callback
    manager->worker.join();
    curl_multi_cleanup(manager->multi);
    releaseObject(manager->defaultContentType);
    releaseObject(manager->defaultHost);
    releaseObject(manager->defaultUserAgent);
    delete manager;
}

bool TWHTTPRequestManagerSend(TWHTTPRequestManager *manager, TWHTTPRequest *request)
{
    if (!manager || !request || !request->url) return false;
    if (manager->log) TWHTTPRequestManagerLogRequest(manager, request);
    const char *method = TWHTTPRequestMethodToString(request->method);
    if (!method || !TWHTTPRequestVersionToString(request->version)) {
        TW_LOGW(HTTP_TAG, "Request %llu has no valid method or version", static_cast<unsigned long long>(request->id));
        return false;
    }
    auto *task = new (std::nothrow) Task;
    if (!task) return false;
    task->manager = manager;
    task->request = TWHTTPRequestRetain(request);
    task->id = request->id;
    task->tag = request->tag != -1 ? request->tag : int(uint32_t(request->id));
    task->version = request->version;
    task->context = request->context;
    task->log = manager->log;
    task->storeToFile = request->storeToFile;
    task->legacy = request->legacy;
    task->error = request->error;
    task->response = request->response;
    task->responseWithFile = request->responseWithFile;
    task->progress = request->progress;
    task->url = TWStringCString(request->url);
    task->method = method;
    {
        std::lock_guard<std::mutex> l(manager->lock);
        task->trustedPEM = manager->trustedPEM;
    }
    if (!prepare(task, request)) {
        freeTask(task);
        return false;
    }
    {
        std::lock_guard<std::mutex> l(manager->lock);
        if (manager->stopping) {
            freeTask(task);
            return false;
        }
        manager->pending.push_back(task);
    }
    curl_multi_wakeup(manager->multi);
    return true;
}
