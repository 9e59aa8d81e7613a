// What a receiver sends the media connection while media plays: the classic
// /scrub text, the /playback-info property list and the events over the
// reversed connection. The first byte chooses which; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "high-level-airplay-units/MVOAirPlayMediaConnectionInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

MVOAirPlayMediaConnection *Connection()
{
    static MVOHTTPHeaderSettings *settings = MVOHTTPHeaderSettingsCreate();
    static MVOAirPlayMediaConnection *connection = MVOAirPlayMediaConnectionCreate(settings);
    return connection;
}

void Quiet(TWLogLevel, const char *, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static bool once = (TWLogEnableCallbackOutput(Quiet, nullptr), true);
    (void)once;
    MVOAirPlayMediaConnection *c = Connection();
    MVOMediaScope scope(c);
    // Playing, with no sockets: whatever the input asks to send goes nowhere.
    c->state = kMVNCMediaStateKeepingAlive;
    c->v2State = kMVNCMediaV2StateConnectedKeepingAlive;
    c->tagState[0] = kMVNCMediaV2StateConnectedKeepingAlive;
    c->holdCount = 0;
    c->mediaState = kMVOMediaStatePlaying;

    uint8_t choice = data[0] % 3;
    unsigned char *body = size > 1 ? const_cast<unsigned char *>(data + 1) : nullptr;
    char nameType[] = "content-type";
    char valueText[] = "text/parameters";
    char valuePlist[] = "text/x-apple-plist+xml";
    char *names[] = {nameType};
    char *values[] = {choice == 0 ? valueText : valuePlist};
    MVEPHTTPHeaders headers{names, values, 1};
    if (choice < 2) {
        MVEPHTTPResponse response{};
        char protocol[] = "HTTP/1.1", reason[] = "OK";
        response.protocol = protocol;
        response.reason = reason;
        response.statusCode = 200;
        response.headers = &headers;
        response.body = body;
        response.bodyLength = size - 1;
        MVOMediaHandlePlaybackReply(c, choice == 0 ? MVOMediaRequestKind::kScrubGet : MVOMediaRequestKind::kPlaybackInfo,
                                    &response);
    } else {
        MVEPHTTPRequest request{};
        char method[] = "POST", uri[] = "/event", protocol[] = "HTTP/1.1";
        request.method = method;
        request.uri = uri;
        request.protocol = protocol;
        request.headers = &headers;
        request.body = body;
        request.bodyLength = size - 1;
        MVOMedia::SocketSetDidReceiveHTTPRequest(nullptr, kMVOMediaEventTag, &request, c);
    }
    return 0;
}
