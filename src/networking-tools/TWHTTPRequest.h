// TWHTTPRequest and TWHTTPRequestManager: asynchronous HTTP client requests
// (libcurl). A request is reference-counted; the manager numbers requests,
// applies default headers, optionally logs requests and responses, and
// delivers each outcome through the request's callbacks on the manager's own
// delivery thread, one callback at a time: a request's callbacks come strictly
// in order (progress, then legacy, error, response or response-with-file, and
// destroy when its last reference goes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "networking-tools/MVEPHTTPRecords.h"
#include "twfoundation/TWObject.h"

typedef struct TWHTTPRequest TWHTTPRequest;
typedef struct TWHTTPRequestManager TWHTTPRequestManager;

// Method codes.
enum : int {
    kTWHTTPMethodGET = 0,
    kTWHTTPMethodHEAD,
    kTWHTTPMethodPOST,
    kTWHTTPMethodPUT,
    kTWHTTPMethodDELETE,
    kTWHTTPMethodCONNECT,
    kTWHTTPMethodOPTIONS,
    kTWHTTPMethodTRACE,
    kTWHTTPMethodPATCH,
};
// Version codes.
enum : int { kTWHTTPVersion10 = 0, kTWHTTPVersion11, kTWHTTPVersion2, kTWHTTPVersion3 };

// Transport failures reach the legacy callback as this reason.
enum : int { kTWHTTPRequestTimeoutReason = 0x3008 };

typedef void (*TWHTTPRequestLegacyResponseCallback)(MVEPHTTPResponse *response, int reason, int tag, void *context);
typedef void (*TWHTTPRequestErrorCallback)(uint64_t id, void *context);
typedef void (*TWHTTPRequestResponseCallback)(uint64_t id, TWString *version, int statusCode, TWDictionary *headers,
                                              TWData *body, void *context);
typedef void (*TWHTTPRequestResponseWithFileCallback)(uint64_t id, TWString *version, int statusCode,
                                                      TWDictionary *headers, TWString *filePath, void *context);
typedef void (*TWHTTPRequestFileProgressCallback)(uint64_t id, void *context, float progress);
typedef void (*TWHTTPRequestDestroyCallback)(void *context);
typedef void (*TWHTTPRequestFileFallbackCallback)(void *context);

// ---- manager ----

TWHTTPRequestManager *TWHTTPRequestManagerCreate(void);
// Cancels running requests (each gets its failure callbacks before this
// returns) and frees the manager. From inside a callback the manager is freed
// once that callback returns.
void TWHTTPRequestManagerDestroy(TWHTTPRequestManager *manager);
void TWHTTPRequestManagerSetDefaultCallbackContext(TWHTTPRequestManager *manager, void *context);
void TWHTTPRequestManagerSetFileFallbackCallback(TWHTTPRequestManager *manager,
                                                 TWHTTPRequestFileFallbackCallback callback);
void TWHTTPRequestManagerSetDefaultContentType(TWHTTPRequestManager *manager, TWString *value);
void TWHTTPRequestManagerSetDefaultHost(TWHTTPRequestManager *manager, TWString *value);
void TWHTTPRequestManagerSetDefaultUserAgent(TWHTTPRequestManager *manager, TWString *value);
void TWHTTPRequestManagerSetLogMessages(TWHTTPRequestManager *manager, bool log);
// The certificates HTTPS peers are verified against: a PEM bundle of CA
// certificates. NULL or empty: the system's CA bundle. Verification of the
// certificate and of the host name is always on.
void TWHTTPRequestManagerSetTrustedCertificates(TWHTTPRequestManager *manager, const char *pemBundle);

TWHTTPRequest *TWHTTPRequestManagerBuildRequest(TWHTTPRequestManager *manager, TWString *url);
bool TWHTTPRequestManagerSend(TWHTTPRequestManager *manager, TWHTTPRequest *request);
// Builds, sends and releases a request. Answers 1 when it was sent, 0 (and
// sends nothing, calls nothing) for an unknown method or version.
int TWHTTPRequestManagerDoAsyncWebRequest(TWHTTPRequestManager *manager, const char *url, const char *method,
                                          const char *version, MVEPHTTPHeaders *headers, const void *body,
                                          size_t length, void *unused, TWHTTPRequestLegacyResponseCallback callback,
                                          int tag, void *context);
TWHTTPRequest *TWHTTPRequestManagerConvertLegacy(TWHTTPRequestManager *manager, const char *url, const char *method,
                                                 const char *version, MVEPHTTPHeaders *headers, const void *body,
                                                 size_t length, void *unused,
                                                 TWHTTPRequestLegacyResponseCallback callback, int tag, void *context);
void TWHTTPRequestManagerLogRequest(TWHTTPRequestManager *manager, TWHTTPRequest *request);

// ---- request ----

TWHTTPRequest *TWHTTPRequestRetain(TWHTTPRequest *request);
void TWHTTPRequestRelease(TWHTTPRequest *request);
void TWHTTPRequestSetHeader(TWHTTPRequest *request, TWString *name, TWString *value);
void TWHTTPRequestSetHeaders(TWHTTPRequest *request, TWDictionary *headers);
void TWHTTPRequestSetContentType(TWHTTPRequest *request, TWString *value);
void TWHTTPRequestSetHost(TWHTTPRequest *request, TWString *value);
void TWHTTPRequestSetUserAgent(TWHTTPRequest *request, TWString *value);
TWString *TWHTTPRequestGetContentType(TWHTTPRequest *request);
TWString *TWHTTPRequestGetHost(TWHTTPRequest *request);
TWString *TWHTTPRequestGetUserAgent(TWHTTPRequest *request);
void TWHTTPRequestSetMethod(TWHTTPRequest *request, int method);
int TWHTTPRequestGetMethod(TWHTTPRequest *request);
void TWHTTPRequestSetVersion(TWHTTPRequest *request, int version);
int TWHTTPRequestGetVersion(TWHTTPRequest *request);
TWString *TWHTTPRequestGetProtocol(TWHTTPRequest *request);
void TWHTTPRequestSetURL(TWHTTPRequest *request, TWString *url);
TWString *TWHTTPRequestGetURL(TWHTTPRequest *request);
TWDictionary *TWHTTPRequestGetHeaders(TWHTTPRequest *request);
uint64_t TWHTTPRequestGetTag(TWHTTPRequest *request);
void TWHTTPRequestSetDataBody(TWHTTPRequest *request, TWData *body);
void TWHTTPRequestSetJSONBody(TWHTTPRequest *request, TWObject *object);
void TWHTTPRequestSetTextBody(TWHTTPRequest *request, TWString *text);
void TWHTTPRequestSetRawDataBody(TWHTTPRequest *request, TWData *body);
void TWHTTPRequestSetRawTextBody(TWHTTPRequest *request, TWString *text);
void TWHTTPRequestSetStoreToFile(TWHTTPRequest *request, bool storeToFile);
void *TWHTTPRequestSetCallbackContext(TWHTTPRequest *request, void *context);
TWHTTPRequestLegacyResponseCallback TWHTTPRequestSetLegacyResponseCallback(TWHTTPRequest *request,
                                                                           TWHTTPRequestLegacyResponseCallback cb);
TWHTTPRequestErrorCallback TWHTTPRequestSetErrorCallback(TWHTTPRequest *request, TWHTTPRequestErrorCallback cb);
TWHTTPRequestResponseCallback TWHTTPRequestSetResponseCallback(TWHTTPRequest *request,
                                                               TWHTTPRequestResponseCallback cb);
TWHTTPRequestResponseWithFileCallback TWHTTPRequestSetResponseWithFileCallback(
    TWHTTPRequest *request, TWHTTPRequestResponseWithFileCallback cb);
TWHTTPRequestFileProgressCallback TWHTTPRequestSetFileProgressCallback(TWHTTPRequest *request,
                                                                       TWHTTPRequestFileProgressCallback cb);
TWHTTPRequestDestroyCallback TWHTTPRequestSetDestroyCallback(TWHTTPRequest *request, TWHTTPRequestDestroyCallback cb);

const char *TWHTTPRequestMethodToString(int method);
const char *TWHTTPRequestVersionToString(int version);
bool TWHTTPRequestIsPrintable(TWHTTPRequest *request);
bool TWHTTPContentTypeIsPrintable(const char *contentType);
TWString *TWHTTPRequestToString(TWHTTPRequest *request);
