// What a Cast mirroring connection reads from the receiver: the webrtc
// ANSWER (first byte even) and the compound RTCP datagrams of its UDP port
// (first byte odd), applied to a connection waiting for its answer and to
// its two streams holding a few sent frames.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "googlecast/MVOCastMirroringConnectionInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

int64_t Sink(void *, const uint8_t *, size_t length)
{
    return int64_t(length);
}

void Fill(MVOCastMirroringConnection *, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        TWLogUpdateLevel(kTWLogLevelError + 1);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const bool rtcp = data[0] & 1;
    data++;
    size--;
    MVOCastMirroringConnection *c = MVOCastMirroringConnectionCreate();
    if (!c) return 0;
    c->receiverRtpAddress.sin_family = AF_INET;
    c->receiverRtpAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MVOCastMirroringConnectionSetCallbacks(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           Fill, nullptr);
    if (rtcp) {
        // Fixed SSRCs, so that seeds can name the streams.
        c->audioSsrc = 0x0A0A0A0A;
        c->videoSsrc = 0x0B0B0B0B;
        timeval start{1000, 0};
        c->audioStream = CastRTPSourceStreamCreate(c->audioSsrc, 127, nullptr, nullptr, Sink, nullptr, &start,
                                                   CastRTPSourceStreamGetAudioRTPTimestamp, 80);
        c->videoStream = CastRTPSourceStreamCreate(c->videoSsrc, 96, nullptr, nullptr, Sink, nullptr, &start,
                                                   CastRTPSourceStreamGetVideoRTPTimestamp, 24);
        std::vector<uint8_t> frame(5000, 0x33);
        for (int i = 0; i < 4; i++) {
            timeval t{1000, i * 33000};
            CastRTPSourceAddFrameToQueue(c->videoStream, frame.data(), frame.size(), &t, i == 0);
            CastRTPSourceAddFrameToQueue(c->audioStream, frame.data(), 100, &t, true);
        }
        while (CastRTPSourceStreamSendNextFromQueue(c->videoStream, &start) > 0) {
        }
        while (CastRTPSourceStreamSendNextFromQueue(c->audioStream, &start) > 0) {
        }
        std::vector<unsigned char> bytes(data, data + size);
        sockaddr_in from = c->receiverRtpAddress;
        MVOCastMirroringReceivedUDPData(nullptr, bytes.data(), long(bytes.size()),
                                        reinterpret_cast<sockaddr *>(&from), sizeof(from), c);
        while (CastRTPSourceStreamSendNextFromMissingQueue(c->videoStream, &start, nullptr) > 0) {
        }
    } else {
        CastChannelContext *channel = CastCreateCastChannelContext(nullptr, nullptr);
        c->state = MVNCCastMirroringStateChannelReady;
        CastMessage m = CastBuildMessage(nullptr, kCastNamespaceWebRTC,
                                         std::string(reinterpret_cast<const char *>(data), size),
                                         CastMessage::STRING, kCastSenderId, "web-1");
        _MVOCastWebRTCNamespaceHandler(&m, channel, c);
        CastChannelContextRelease(channel);
    }
    MVOCastMirroringConnectionDestroy(c);
    return 0;
}
