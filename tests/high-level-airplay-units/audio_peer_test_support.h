// What the AirPlay audio tests against real receivers (shairport-sync,
// shairplay) share: the connection's callbacks recorded, an ALAC tone, the
// tone sent at its play rate, and sox's measure of what the receiver played.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio-tools/TWALACAudioEncoder.h"
#include "high-level-airplay-units/MVOAudioConnection.h"
#include "twfoundation/TWString.h"

namespace audio_peer_test {

// The NTP era second the RTP timestamps count from.
const uint32_t kClockBase = 1329095810;

inline bool WaitFor(const std::function<bool()> &ready, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

inline std::string Read(const char *path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The audio connection's callbacks, counted.
struct Events {
    std::atomic<int> connected{0}, ready{0}, disconnected{0}, failType{-1};
    static void DidConnect(MVOAudioConnection *, void *c) { static_cast<Events *>(c)->connected++; }
    static void DidDisconnect(MVOAudioConnection *, int32_t type, void *c)
    {
        static_cast<Events *>(c)->failType = type;
        static_cast<Events *>(c)->disconnected++;
    }
    // Answers the prompts from `answers` in turn and records each prompt's flag.
    std::vector<const char *> answers;
    std::vector<int> prompts;
    std::mutex lock;
    static int WantsPassword(MVOAudioConnection *c, uint8_t flag, void *context)
    {
        auto *e = static_cast<Events *>(context);
        const char *answer = nullptr;
        {
            std::lock_guard<std::mutex> hold(e->lock);
            e->prompts.push_back(flag);
            if (e->prompts.size() <= e->answers.size()) answer = e->answers[e->prompts.size() - 1];
        }
        if (answer) {
            TWString *text = TWStringWithCString(answer, uint32_t(std::strlen(answer)));
            MVOAudioConnectionSetSavedPassword(c, text);
            TWStringRelease(text);
        }
        return 0;
    }
    static void Ready(MVOAudioConnection *, void *c) { static_cast<Events *>(c)->ready++; }
    static void InUse(MVOAudioConnection *, void *) {}
    static void State(MVOAudioConnection *, int32_t, int32_t, void *) {}
};

// 44.1 kHz stereo sine packets of 352 frames through the ALAC encoder.
inline std::vector<std::vector<uint8_t>> EncodeTone(double seconds, double frequency, double amplitude)
{
    TWAudioFormat input{};
    input.sampleRate = 44100;
    input.channels = 2;
    input.framesPerPacket = 1;
    input.bitsPerSample = input.bitsPerChannel = 16;
    input.bytesPerFrame = input.bytesPerPacket = 4;
    input.formatID = kTWAudioFormatLinearPCM;
    TWAudioFormat output{};
    output.sampleRate = 44100;
    output.channels = 2;
    output.framesPerPacket = 352;
    std::vector<std::vector<uint8_t>> packets;
    TWALACAudioEncoder *encoder = TWALACAudioEncoderCreate(&input, &output);
    if (!encoder) return packets;
    TWALACAudioEncoderSetCallbacks(
        encoder,
        [](void *, const void *data, uint32_t length, struct timeval, TWTimestamp, uint64_t, void *context) {
            auto *list = static_cast<std::vector<std::vector<uint8_t>> *>(context);
            const auto *p = static_cast<const uint8_t *>(data);
            list->emplace_back(p, p + length);
        },
        &packets);
    size_t frames = size_t(seconds * 44100);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; i++)
        pcm[2 * i] = pcm[2 * i + 1] =
            int16_t(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / 44100)));
    TWALACAudioEncoderEncode(encoder, pcm.data(), uint32_t(pcm.size() * 2), uint32_t(frames), timeval{0, 0},
                             {}, 0);
    TWALACAudioEncoderDestroy(encoder);
    return packets;
}

// Sends the packets paced at their play rate, with an optional gap before one.
inline void Stream(MVOAudioConnection *c, const std::vector<std::vector<uint8_t>> &packets, size_t gapBefore)
{
    auto start = std::chrono::system_clock::now();
    auto offset = std::chrono::microseconds(0);
    for (size_t i = 0; i < packets.size(); i++) {
        if (i == gapBefore) offset += std::chrono::milliseconds(200);
        auto due = start + offset + std::chrono::microseconds(int64_t(i) * 352 * 1000000 / 44100);
        std::this_thread::sleep_until(due);
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        MVOAudioConnectionSendFrame(c, packets[i].data(), packets[i].size(),
                                    uint32_t(now / 1000000 - kClockBase), uint32_t(now % 1000000));
    }
}

// "Rough   frequency:  1001" and friends from sox's stat of the left channel
// of 44.1 kHz 16-bit stereo PCM in `file`.
inline double SoxStat(const std::string &file, const std::string &field)
{
    std::string command = "sox -t raw -r 44100 -e signed -b 16 -c 2 " + file + " -n remix 1 stat 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    char line[256];
    double value = -1;
    while (fgets(line, sizeof(line), p)) {
        std::string s(line);
        if (s.rfind(field, 0) == 0) value = std::atof(s.substr(s.find(':') + 1).c_str());
    }
    pclose(p);
    return value;
}

} // namespace audio_peer_test
