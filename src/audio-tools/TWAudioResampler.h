// Sample-rate and channel-count conversion of interleaved PCM through
// libswresample; the sample format (32-bit float or signed 16-bit) stays the
// same on both sides. Internal to the audio encoders.
#pragma once

#include <cstdint>

struct SwrContext;

class TWAudioResampler {
public:
    enum Status { kOK, kAllocFailed, kInitFailed };

    TWAudioResampler() = default;
    ~TWAudioResampler();
    TWAudioResampler(const TWAudioResampler &) = delete;
    TWAudioResampler &operator=(const TWAudioResampler &) = delete;

    Status open(int inRate, int inChannels, int outRate, int outChannels, bool isFloat);
    bool isOpen() const { return context_ != nullptr; }
    // The most output frames that inFrames input frames (plus what the
    // resampler holds) can produce.
    int maxOutputFrames(int inFrames) const;
    // Converts inFrames interleaved frames into at most outCapacity frames;
    // answers the frames written or a negative libswresample error.
    int convert(uint8_t *out, int outCapacity, const uint8_t *in, int inFrames);
    // How long the input the resampler still holds (its filter's share of
    // earlier calls) lasts, in microseconds; 0 when closed.
    int64_t heldMicros() const;

private:
    SwrContext *context_ = nullptr;
};
