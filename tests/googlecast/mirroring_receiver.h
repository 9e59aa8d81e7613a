// The receiving end of Cast mirroring for the tests: one UDP port feeding two
// Cast RTP receiver streams (audio and video, told apart by SSRC), which
// answer the sender with their feedback. It can drop about one media datagram
// in a hundred on the way in, so that the sender must repair the frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "rtp/rtp.h"
#include "udp-server/TWUDPServer.h"

namespace casttest {

struct ReceivedFrame {
    std::vector<uint8_t> bytes;
    bool key = false;
    bool gap = false;
};

class MirroringReceiver {
  public:
    // SSRCs of the sender's streams, key and mask as 32 hexadecimal digits.
    bool start(uint32_t audioSsrc, uint32_t videoSsrc, const std::string &keyHex, const std::string &maskHex,
               bool lossy)
    {
        audioSsrc_ = audioSsrc;
        videoSsrc_ = videoSsrc;
        lossy_ = lossy;
        audio_ = makeStream(0x5150, audioSsrc, 48000, keyHex, maskHex, &audioFrames_);
        video_ = makeStream(0x5151, videoSsrc, 90000, keyHex, maskHex, &videoFrames_);
        if (!audio_ || !video_) return false;
        udp_ = TWUDPServerCreate(0, 0, 0, nullptr, receive, this);
        TWUDPServerSetBindIPV4Only(udp_, htonl(INADDR_LOOPBACK));
        TWUDPServerSetReceiveBufferSize(udp_, 1 << 21, 1 << 21);
        port_ = TWUDPServerLaunch(udp_, true);
        return port_ != 0;
    }
    ~MirroringReceiver() { stop(); }
    void stop()
    {
        if (audio_) CastRTPInboundStreamShutdownScheduler(audio_);
        if (video_) CastRTPInboundStreamShutdownScheduler(video_);
        TWUDPServerShutdown(&udp_);
        CastRTPInboundStreamDestroy(audio_);
        CastRTPInboundStreamDestroy(video_);
        audio_ = video_ = nullptr;
    }
    uint16_t port() const { return port_; }
    int dropped() const { return dropped_.load(); }
    int feedbackSent() const { return feedbackSent_.load(); }
    std::vector<ReceivedFrame> videoFrames()
    {
        std::lock_guard<std::mutex> l(lock_);
        return videoFrames_.frames;
    }
    std::vector<ReceivedFrame> audioFrames()
    {
        std::lock_guard<std::mutex> l(lock_);
        return audioFrames_.frames;
    }

  private:
    struct Sink {
        MirroringReceiver *owner;
        std::vector<ReceivedFrame> frames;
    };

    CastRTPInboundStream *makeStream(uint32_t own, uint32_t sender, uint32_t rate, const std::string &keyHex,
                                     const std::string &maskHex, Sink *sink)
    {
        sink->owner = this;
        // A scheduler pass delivers every frame that is due: one that comes
        // late on a loaded machine would otherwise drop the oldest frames
        // past its cap, and the tests judge what the sender repairs, not
        // the player's pipeline.
        CastRTPInboundStream *s = CastRTPInboundStreamCreate(256);
        if (!s) return nullptr;
        CastRTPInboundStreamConfigure(s, own, sender, rate, 400);
        CastRTPInboundStreamSetAESKeyAndIVMask(s, keyHex.c_str(), maskHex.c_str());
        if (!CastRTPInboundStreamInitAES(s)) return nullptr;
        CastRTPInboundStreamSetSendFeedbackCallback(s, feedback, this);
        CastRTPInboundStreamSetFrameReadyCallback(s, ready, sink);
        if (!CastRTPInboundStreamLaunchScheduler(s)) return nullptr;
        return s;
    }
    static uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

    static void receive(TWUDPServer *, unsigned char *bytes, long length, sockaddr *from, uint32_t fromLength,
                        void *context)
    {
        auto *r = static_cast<MirroringReceiver *>(context);
        if (length < 12) return;
        {
            std::lock_guard<std::mutex> l(r->lock_);
            std::memcpy(&r->sender_, from, std::min<size_t>(fromLength, sizeof(r->sender_)));
            r->senderLength_ = fromLength;
        }
        if (bytes[1] == kRTCPTypeSenderReport) {
            CastRTPInboundStream *s = r->streamFor(be32(bytes + 4));
            if (!s) return;
            if (RTCPPacketSenderReport *sr = RTCPPacketSenderReportFromBytes(bytes, size_t(length))) {
                CastRTPInboundStreamAddRTCPSenderReport(s, sr);
                RTCPPacketSenderReportDestroy(sr);
            }
            return;
        }
        CastRTPInboundStream *s = r->streamFor(be32(bytes + 8));
        if (!s) return;
        if (r->lossy_ && r->random_() % 100 == 0) {
            r->dropped_++;
            return;
        }
        if (CastRTPPacket *p = CastRTPPacketDeserialize(bytes, size_t(length)))
            CastRTPInboundStreamAddRTPPacket(s, p);
    }
    CastRTPInboundStream *streamFor(uint32_t ssrc)
    {
        return ssrc == audioSsrc_ ? audio_ : ssrc == videoSsrc_ ? video_ : nullptr;
    }
    static void feedback(CastRTPInboundStream *, const uint8_t *bytes, size_t length, void *context)
    {
        auto *r = static_cast<MirroringReceiver *>(context);
        sockaddr_storage to{};
        socklen_t toLength;
        {
            std::lock_guard<std::mutex> l(r->lock_);
            to = r->sender_;
            toLength = r->senderLength_;
        }
        if (toLength == 0) return;
        r->feedbackSent_++;
        TWUDPServerSendTo(r->udp_, bytes, length, reinterpret_cast<sockaddr *>(&to), toLength);
    }
    static void ready(CastRTPInboundStream *, void *context, CastRTPFrame *frame, bool gap)
    {
        auto *sink = static_cast<Sink *>(context);
        size_t n = 0;
        const uint8_t *bytes = CastRTPFrameGetBytes(frame, &n);
        std::lock_guard<std::mutex> l(sink->owner->lock_);
        sink->frames.push_back(
            ReceivedFrame{std::vector<uint8_t>(bytes, bytes + n), CastRTPFrameIsKeyFrame(frame), gap});
    }

    TWUDPServer *udp_ = nullptr;
    uint16_t port_ = 0;
    CastRTPInboundStream *audio_ = nullptr, *video_ = nullptr;
    uint32_t audioSsrc_ = 0, videoSsrc_ = 0;
    bool lossy_ = false;
    std::mt19937 random_{29};
    std::atomic<int> dropped_{0}, feedbackSent_{0};
    std::mutex lock_;
    sockaddr_storage sender_{};
    socklen_t senderLength_ = 0;
    Sink audioFrames_, videoFrames_;
};

} // namespace casttest
