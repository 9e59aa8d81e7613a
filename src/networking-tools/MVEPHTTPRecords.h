// The plain HTTP/RTSP message records shared by the socket set's HTTP layer and
// the HTTP client: a header list and a response. Messages handed to callbacks
// are lent for the call only (cloned 0).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#ifndef MV_EPHTTP_RECORDS
#define MV_EPHTTP_RECORDS

// Header pairs in order; duplicates allowed, lookups return the first match.
typedef struct MVEPHTTPHeaders {
    char **names;
    char **values;
    int count;
} MVEPHTTPHeaders;

typedef struct MVEPHTTPResponse {
    bool cloned;
    std::atomic<uint32_t> referenceCount;
    char *reason;
    char *protocol;
    MVEPHTTPHeaders *headers;
    void *body;
    size_t bodyLength;
    int statusCode;
} MVEPHTTPResponse;

#endif
