// Helpers of the audio tests: test tones, packet collection and the
// signal-to-noise ratio of a decoded tone.
#pragma once

#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio-tools/TWAudioFormat.h"

namespace audiotest {

inline TWAudioFormat PCMFormat(int rate, int channels, bool isFloat) {
    TWAudioFormat f{};
    f.sampleRate = rate;
    f.channels = channels;
    f.framesPerPacket = 1;
    f.bitsPerSample = f.bitsPerChannel = isFloat ? 32 : 16;
    f.bytesPerFrame = f.bytesPerPacket = channels * (isFloat ? 4 : 2);
    f.formatID = kTWAudioFormatLinearPCM;
    f.formatFlags = isFloat ? kTWAudioFormatFlagIsFloat : 0;
    return f;
}

inline TWAudioFormat TargetFormat(int rate, int channels, int framesPerPacket, int32_t formatID = 0) {
    TWAudioFormat f{};
    f.sampleRate = rate;
    f.channels = channels;
    f.framesPerPacket = framesPerPacket;
    f.formatID = formatID;
    return f;
}

// A sine of the given frequency and amplitude (full scale 1.0) on every
// channel, as interleaved float or 16-bit bytes, starting at frame `first`.
inline std::vector<uint8_t> Sine(int rate, int channels, size_t frames, double frequency, double amplitude,
                                 bool isFloat, size_t first = 0) {
    std::vector<uint8_t> bytes(frames * size_t(channels) * (isFloat ? 4 : 2));
    for (size_t i = 0; i < frames; i++) {
        double v = amplitude * std::sin(2.0 * M_PI * frequency * double(first + i) / rate);
        for (int ch = 0; ch < channels; ch++) {
            size_t index = i * size_t(channels) + size_t(ch);
            if (isFloat) {
                float f = float(v);
                std::memcpy(bytes.data() + index * 4, &f, 4);
            } else {
                int16_t s = int16_t(std::lrint(v * 32767.0));
                std::memcpy(bytes.data() + index * 2, &s, 2);
            }
        }
    }
    return bytes;
}

struct Packet {
    void *encoder;
    std::vector<uint8_t> bytes;
    struct timeval time;
    TWTimestamp timestamp;
    uint64_t value;
};

struct Collector {
    std::mutex mutex;
    std::vector<Packet> packets;

    static void Callback(void *encoder, const void *data, uint32_t length, struct timeval time, TWTimestamp timestamp,
                         uint64_t value, void *context) {
        auto *self = static_cast<Collector *>(context);
        const auto *p = static_cast<const uint8_t *>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->packets.push_back({encoder, std::vector<uint8_t>(p, p + length), time, timestamp, value});
    }
};

inline int64_t Micros(const struct timeval &t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

// Signal-to-noise ratio in dB of a tone of known frequency: the tone is fitted
// (sine, cosine and offset, by least squares) to samples [skip, end) and
// everything the fit does not explain counts as noise. Delay and phase do not
// matter; a dropped, repeated or misplaced packet, a wrong rate or a wrong
// channel order do.
inline double ToneSNR(const std::vector<float> &samples, int rate, double frequency, size_t skip) {
    double m[3][3] = {}, r[3] = {};
    for (size_t n = skip; n < samples.size(); n++) {
        double b[3] = {std::sin(2 * M_PI * frequency * double(n) / rate),
                       std::cos(2 * M_PI * frequency * double(n) / rate), 1.0};
        for (int i = 0; i < 3; i++) {
            r[i] += b[i] * samples[n];
            for (int j = 0; j < 3; j++) {
                m[i][j] += b[i] * b[j];
            }
        }
    }
    auto det = [](double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double d = det(m), x[3];
    for (int k = 0; k < 3; k++) {
        double t[3][3];
        std::memcpy(t, m, sizeof(t));
        for (int i = 0; i < 3; i++) {
            t[i][k] = r[i];
        }
        x[k] = det(t) / d;
    }
    double signal = 0, noise = 0;
    for (size_t n = skip; n < samples.size(); n++) {
        double fit = x[0] * std::sin(2 * M_PI * frequency * double(n) / rate) +
                     x[1] * std::cos(2 * M_PI * frequency * double(n) / rate);
        signal += fit * fit;
        double e = samples[n] - fit - x[2];
        noise += e * e;
    }
    return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

} // namespace audiotest
