// HTTP/RTSP messages of the socket set: header lists, requests and responses.
//
// A message handed to a callback of a socket set (or of the one-shot web
// request) is temporary: `cloned` is 0 and its texts, header arrays and body
// live in the set's buffers for the duration of the call. A callee that keeps
// one clones it and releases the clone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twfoundation/TWObject.h"

#include "networking-tools/MVEPHTTPRecords.h"

// Header lists. The serialised form of each pair is name ": " value CR LF.
size_t MVEPHTTPHeadersGetLength(const MVEPHTTPHeaders *headers);
// Writes the serialised pairs (no NUL); 0 and nothing written when the list is
// NULL or empty or `size` is below MVEPHTTPHeadersGetLength.
size_t MVEPHTTPHeadersGetBytes(const MVEPHTTPHeaders *headers, char *buffer, size_t size);
// The value of the first header whose name equals `name` ignoring case, or
// NULL. The list is not changed.
char *MVEPHTTPHeadersGetValue(const MVEPHTTPHeaders *headers, const char *name);
bool MVEPHTTPHeadersCheckEquality(const MVEPHTTPHeaders *a, const MVEPHTTPHeaders *b);
void MVEPHTTPHeadersPrint(const MVEPHTTPHeaders *headers);

MVEPHTTPRequest *MVEPHTTPRequestClone(const MVEPHTTPRequest *request);
MVEPHTTPRequest *MVEPHTTPRequestRetain(MVEPHTTPRequest *request);
void MVEPHTTPRequestRelease(MVEPHTTPRequest *request);
const char *MVEPHTTPRequestGetHeader(const MVEPHTTPRequest *request, const char *name, bool caseInsensitive);
TWDictionary *MVEPHTTPRequestGetHeaders(const MVEPHTTPRequest *request);
TWDictionary *MVEPHTTPRequestGetAll(const MVEPHTTPRequest *request);
// 1 for HTTP, 2 for RTSP, 0 otherwise.
int MVEPHTTPRequestGetProtocol(const MVEPHTTPRequest *request);
void MVEPHTTPRequestPrint(const MVEPHTTPRequest *request);

MVEPHTTPResponse *MVEPHTTPResponseClone(const MVEPHTTPResponse *response);
MVEPHTTPResponse *MVEPHTTPResponseRetain(MVEPHTTPResponse *response);
void MVEPHTTPResponseRelease(MVEPHTTPResponse *response);
const char *MVEPHTTPResponseGetHeader(const MVEPHTTPResponse *response, const char *name, bool caseInsensitive);
TWDictionary *MVEPHTTPResponseGetHeaders(const MVEPHTTPResponse *response);
TWDictionary *MVEPHTTPResponseGetAll(const MVEPHTTPResponse *response);
void MVEPHTTPResponsePrint(const MVEPHTTPResponse *response);
