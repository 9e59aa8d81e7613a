// Shared records of the HTTP layer of the socket set (parser, receive path,
// writers, Digest authentication, transport switches).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "socket-set/TWSocketSetHTTP.h"
#include "socket-set/TWSocketSetInternal.h"

// The parser's scratch area and limits.
enum : size_t {
    kSocketSetHTTPScratchSize = 10240,
    kSocketSetHTTPMaxHeaders = 64,
    kSocketSetHTTPMaxFirstToken = 16,
    // A head that has not ended within this many bytes is refused.
    kSocketSetHTTPMaxHeadLength = 65536,
};

// What the parser fills: the request or the response, by its result.
struct TWSocketSetHTTPMessage {
    MVEPHTTPRequest request;
    MVEPHTTPResponse response;
};

// Parses the message at the start of `bytes`. On a request or response,
// *length becomes the count of bytes after the message, which now come first
// in the buffer, and the body lies right behind them. Texts and the header
// list live in `scratch`. A response read as the answer to a HEAD request
// (answersHead) has no body.
int _TWSocketSetHTTPParseData(TWSocketSet *set, unsigned char *bytes, size_t *length, TWSocketSetHTTPMessage *out,
                              char *scratch, size_t scratchSize, bool answersHead = false);
// The receive routine of every HTTP set.
void _TWSocketSetHTTPRecvCallback(TWSocketSet *set, int tag, unsigned char *bytes, size_t length, void *context);

// The last request written on a socket, kept for the Digest re-send.
struct TWSocketSetPendingRequest {
    std::string method, uri, protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<unsigned char> body;
};

// Installs the HTTP layer's and the transport ciphers' hooks (once).
void _TWSocketSetHTTPInstallHooks(void);

// Ends a socket once the receive routine returns, with the given reason.
void _TWSocketSetHTTPEndSocket(TWSocketSet *set, const SocketSetSlotView &view, int reason);

// Digest, client side: true when the response is a challenge (realm and nonce
// recorded); server side: true when the request may be delivered.
bool _TWSocketSetHTTPSocketNeedsPasswordForResponse(TWSocketSet *set, const SocketSetSlotView &view,
                                                    const MVEPHTTPResponse *response);
bool _TWSocketSetHTTPSocketRequestIsAuthorized(TWSocketSet *set, const SocketSetSlotView &view,
                                               const MVEPHTTPRequest *request);
// The challenge steps after a 401 (re-send or ask the owner).
void _TWSocketSetHTTPHandleChallenge(TWSocketSet *set, const SocketSetSlotView &view);
// Answers a refused request with 401 and a fresh nonce.
void _TWSocketSetHTTPRefuseRequest(TWSocketSet *set, const SocketSetSlotView &view, const MVEPHTTPRequest *request);

// Messages whose bodies are never logged (pairing, SETUP, authentication).
bool _TWSocketSetHTTPIsSensitive(const char *method, const char *uri);
bool _MVEPHTTPHeaderIsSecret(const char *name);
// The Debug line of a received response when HTTP logging is on.
void _TWSocketSetHTTPLogResponse(TWSocketSet *set, int tag, const MVEPHTTPResponse *response);

// Tests only: called on the web request's calling thread with its private
// set, after its deadline thread has started and before its socket is added
// (NULL: nothing is called), so that a test can let the deadline pass in
// between. The call keeps the set's memory while the hook runs.
typedef void (*HTTPSocketSetWebRequestHook)(TWSocketSet *set, void *context);
void _HTTPSocketSetSetWebRequestWillAddSocketHookForTesting(HTTPSocketSetWebRequestHook hook, void *context);
