// ALAC packets of a fixed frame count (352 for AirPlay receivers).
//
// Compressed packets come from FFmpeg's "alac" encoder. It opens with its own
// 4096-frame packets, but encodes whatever frame count each frame carries and
// then writes that count into the element header; lowering the context's
// frame size after opening lets libavcodec accept frames of 352. (A test
// guards this: it fails should a later FFmpeg stop honouring it.)
//
// Where that encoder is missing or refuses, each packet is one uncompressed
// ("escape") ALAC frame written here: a single-channel (SCE) or channel-pair
// (CPE) element with the samples interleaved at 16 bits, then the end tag.
#include <cmath>
#include <vector>

#include "audio-tools/linux/TWAudioConverter.h"
#include "audio-tools/linux/TWFFmpegPacketCodecInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "AUDIOENCOD";

int16_t SampleAt(const uint8_t *frames, size_t index, bool isFloat) {
    if (!isFloat) {
        return reinterpret_cast<const int16_t *>(frames)[index];
    }
    float value = reinterpret_cast<const float *>(frames)[index] * 32768.0f;
    if (!(value > -32768.0f)) { // also catches NaN
        return value != value ? 0 : -32768;
    }
    if (value >= 32767.0f) {
        return 32767;
    }
    return int16_t(std::lrintf(value));
}

// Most significant bit first, through a 64-bit accumulator; values of up to
// 32 bits.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t> &buffer) : out_(buffer.data()) {}

    void put(uint32_t value, int bits) {
        accumulator_ = (accumulator_ << bits) | (uint64_t(value) & ((uint64_t(1) << bits) - 1));
        pending_ += bits;
        while (pending_ >= 8) {
            pending_ -= 8;
            out_[length_++] = uint8_t(accumulator_ >> pending_);
        }
    }

    // Pads the last byte with zero bits; answers the byte count.
    size_t finish() {
        if (pending_ > 0) {
            out_[length_++] = uint8_t(accumulator_ << (8 - pending_));
            pending_ = 0;
        }
        return length_;
    }

private:
    uint8_t *out_;
    uint64_t accumulator_ = 0;
    int pending_ = 0;
    size_t length_ = 0;
};

enum { kElementSCE = 0, kElementCPE = 1, kElementEnd = 7 };

class ALACEscapeCodec final : public TWAudioPacketCodec {
public:
    ALACEscapeCodec(int framesPerPacket, int channels, bool inputIsFloat)
        : framesPerPacket_(framesPerPacket), channels_(channels), isFloat_(inputIsFloat) {
        packet_.assign(size_t(maxPacketSize()), 0);
    }

    int framesPerPacket() const override { return framesPerPacket_; }
    // Element header (23 bits), the samples, the end tag, rounded up to bytes.
    int maxPacketSize() const override { return (23 + framesPerPacket_ * channels_ * 16 + 3 + 7) / 8; }

    int send(const uint8_t *frames) override {
        BitWriter writer(packet_);
        writer.put(channels_ == 2 ? kElementCPE : kElementSCE, 3);
        writer.put(0, 4);  // element instance
        writer.put(0, 12); // unused
        writer.put(0, 1);  // no sample count: the packet has the configured frame count
        writer.put(0, 2);  // no extra bytes shifted out
        writer.put(1, 1);  // not compressed
        const size_t samples = size_t(framesPerPacket_) * size_t(channels_);
        for (size_t i = 0; i < samples; i++) {
            writer.put(uint16_t(SampleAt(frames, i, isFloat_)), 16);
        }
        writer.put(kElementEnd, 3);
        length_ = uint32_t(writer.finish());
        ready_ = true;
        return 0;
    }

    int receive(const uint8_t **packet, uint32_t *length) override {
        if (!ready_) {
            return kNeedsMoreInput;
        }
        ready_ = false;
        *packet = packet_.data();
        *length = length_;
        return 0;
    }

private:
    int framesPerPacket_;
    int channels_;
    bool isFloat_;
    std::vector<uint8_t> packet_;
    uint32_t length_ = 0;
    bool ready_ = false;
};

class ALACFFmpegCodec final : public TWFFmpegPacketCodec {
public:
    bool open(int framesPerPacket, int channels, bool inputIsFloat) {
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
        if (codec == nullptr) {
            TW_LOGW(kTag, "FFmpeg has no ALAC encoder");
            return false;
        }
        if (!allocate(codec, AV_SAMPLE_FMT_S16P, 44100, channels)) {
            return false;
        }
        context_->time_base = AVRational{1, 44100};
        int status = avcodec_open2(context_, codec, nullptr);
        if (status < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(status, text, sizeof(text));
            TW_LOGW(kTag, "FFmpeg's ALAC encoder did not open: %s", text);
            return false;
        }
        // Packets of our length: libavcodec checks frames against this.
        if (framesPerPacket > context_->frame_size) {
            TW_LOGW(kTag, "FFmpeg's ALAC encoder takes at most %d frames a packet", context_->frame_size);
            return false;
        }
        context_->frame_size = framesPerPacket;
        if (!allocateFrame(framesPerPacket)) {
            return false;
        }
        framesPerPacket_ = framesPerPacket;
        channels_ = channels;
        isFloat_ = inputIsFloat;
        return true;
    }

    int framesPerPacket() const override { return framesPerPacket_; }
    // No larger than the escape form: the encoder falls back to it by itself
    // when compression does not pay; the frame count adds 32 bits.
    int maxPacketSize() const override { return (23 + 32 + framesPerPacket_ * channels_ * 16 + 3 + 7) / 8; }

    int send(const uint8_t *frames) override {
        return sendFrame(framesPerPacket_, [&] {
            for (int ch = 0; ch < channels_; ch++) {
                int16_t *plane = reinterpret_cast<int16_t *>(frame_->extended_data[ch]);
                for (int i = 0; i < framesPerPacket_; i++) {
                    plane[i] = SampleAt(frames, size_t(i) * size_t(channels_) + size_t(ch), isFloat_);
                }
            }
        });
    }

private:
    int framesPerPacket_ = 0;
};

} // namespace

std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateALAC(int framesPerPacket, int channels,
                                                                 bool inputIsFloat) {
    if (framesPerPacket <= 0 || channels < 1 || channels > 2) {
        return nullptr;
    }
    auto compressed = std::make_unique<ALACFFmpegCodec>();
    if (compressed->open(framesPerPacket, channels, inputIsFloat)) {
        return compressed;
    }
    TW_LOGW(kTag, "ALAC packets go out uncompressed");
    return TWAudioPacketCodecCreateALACEscape(framesPerPacket, channels, inputIsFloat);
}

std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateALACEscape(int framesPerPacket, int channels,
                                                                       bool inputIsFloat) {
    if (framesPerPacket <= 0 || channels < 1 || channels > 2) {
        return nullptr;
    }
    return std::make_unique<ALACEscapeCodec>(framesPerPacket, channels, inputIsFloat);
}
