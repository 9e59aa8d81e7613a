// The converter-based encoders (AAC and ALAC) on Linux: PCM gathered in a
// pending buffer, handed one packet's worth at a time to a packet codec, and
// each finished packet passed to the encoder's callback with its own time.
// Internal to the audio encoders.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio-tools/TWAudioFormat.h"
#include "audio-tools/TWAudioResampler.h"

// One codec behind the converter. Its input is interleaved frames of the
// output channel count in the sample format of the encoder's input (32-bit
// float or signed 16-bit).
class TWAudioPacketCodec {
public:
    static constexpr int kNeedsMoreInput = 500;

    virtual ~TWAudioPacketCodec() = default;
    virtual int framesPerPacket() const = 0;
    virtual int maxPacketSize() const = 0;
    // Takes exactly framesPerPacket() frames; answers 0 or a negative error.
    virtual int send(const uint8_t *frames) = 0;
    // The next finished packet (0), kNeedsMoreInput, or a negative error. The
    // packet stays valid until the next call.
    virtual int receive(const uint8_t **packet, uint32_t *length) = 0;
};

// FFmpeg's native AAC-LC encoder.
std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateAAC(int sampleRate, int channels, bool inputIsFloat);
// Compressed ALAC from FFmpeg's encoder held to framesPerPacket (16-bit
// samples, one or two channels); the uncompressed form where that fails.
std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateALAC(int framesPerPacket, int channels, bool inputIsFloat);
// Uncompressed ("escape") ALAC frames of our own.
std::unique_ptr<TWAudioPacketCodec> TWAudioPacketCodecCreateALACEscape(int framesPerPacket, int channels,
                                                                       bool inputIsFloat);

class TWAudioConverter {
public:
    static constexpr size_t kStagingBytes = 32768;

    // Checks the input format and sets up the pending buffer and, when rate or
    // channel count differ, the resampler. Logs and answers false on failure.
    bool open(const TWAudioFormat &input, const TWAudioFormat &output, std::unique_ptr<TWAudioPacketCodec> codec);

    void setCallback(TWAudioEncoderHasFrameCallback callback, void *context, void *handle) {
        callback_ = callback;
        context_ = context;
        handle_ = handle;
    }

    void encode(const uint8_t *bytes, uint32_t count, struct timeval time, TWTimestamp timestamp, uint64_t value);

    // Frames waiting in the pending buffer (for tests and the timing rule).
    uint32_t heldFrames() const { return uint32_t(pendingBytes_ / pendingFrameBytes_); }

private:
    void drain(int64_t baseMicros, uint32_t &packetIndex, TWTimestamp timestamp, uint64_t value, bool &failed);

    TWAudioFormat input_{};
    TWAudioFormat output_{};
    std::unique_ptr<TWAudioPacketCodec> codec_;
    TWAudioResampler resampler_;
    int sampleBytes_ = 0;        // 4 for float, 2 for 16-bit
    size_t inputFrameBytes_ = 0; // one input frame
    size_t pendingFrameBytes_ = 0;
    int pendingRate_ = 0;
    std::vector<uint8_t> pending_; // output rate x 8 bytes
    size_t pendingBytes_ = 0;
    std::vector<uint8_t> staging_; // this encoder's own staging buffer
    TWAudioEncoderHasFrameCallback callback_ = nullptr;
    void *context_ = nullptr;
    void *handle_ = nullptr;
};
