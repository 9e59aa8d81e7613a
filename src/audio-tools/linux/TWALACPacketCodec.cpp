// ALAC packets of a fixed frame count. FFmpeg's "alac" encoder always makes
// 4096-frame packets, while AirPlay receivers expect 352, so the frames are
// written here. Each packet is one uncompressed ("escape") ALAC frame: a
// single-channel (SCE) or channel-pair (CPE) element with the samples
// interleaved at 16 bits, then the end tag.
#include <cmath>
#include <vector>

#include "audio-tools/linux/TWAudioConverter.h"

namespace {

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

class ALACCodec final : public TWAudioPacketCodec {
public:
    ALACCodec(int framesPerPacket, int channels, bool inputIsFloat)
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
            writer.put(uint16_t(sampleAt(frames, i)), 16);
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
    int16_t sampleAt(const uint8_t *frames, size_t index) const {
        if (!isFloat_) {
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

    int framesPerPacket_;
    int channels_;
    bool isFloat_;
    std::vector<uint8_t> packet_;
    uint32_t length_ = 0;
    bool ready_ = false;
};

} // namespace

std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateALAC(int framesPerPacket, int channels,
                                                                 bool inputIsFloat) {
    if (framesPerPacket <= 0 || channels < 1 || channels > 2) {
        return nullptr;
    }
    return std::make_unique<ALACCodec>(framesPerPacket, channels, inputIsFloat);
}
