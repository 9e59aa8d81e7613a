// The plain HTTP/RTSP message records shared by the socket set's HTTP layer and
// the HTTP client: a header list and a response. Messages handed to callbacks
// are lent for the call only (cloned 0).
#pragma once

#include <cstddef>
#include <cstdint>

// Header pairs in order; duplicates allowed, lookups return the first match.
typedef struct MVEPHTTPHeaders {
    char **names;
    char **values;
    int count;
} MVEPHTTPHeaders;

typedef struct MVEPHTTPRequest {
    bool cloned;
    uint32_t referenceCount;  // changed atomically
    char *method;
    char *uri;
    char *protocol;
    MVEPHTTPHeaders *headers;  // never NULL in a clone or a parsed message
    unsigned char *body;
    size_t bodyLength;
} MVEPHTTPRequest;

typedef struct MVEPHTTPResponse {
    bool cloned;
    uint32_t referenceCount;  // changed atomically
    char *reason;
    char *protocol;
    MVEPHTTPHeaders *headers;
    unsigned char *body;
    size_t bodyLength;
    int statusCode;
} MVEPHTTPResponse;
