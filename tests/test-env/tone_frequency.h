// The pitch of the test tone in what a receiver played: a raw file of 16-bit
// little-endian PCM (44.1 kHz stereo unless said), left channel.
//
// A loaded machine may drop or repeat a packet on the way, and a receiver may
// play a burst of noise for a lost one. Counted over the whole file (as sox's
// "Rough frequency" does) a few such seams move the figure by several per
// cent. So the wave's periods are measured instead: in 100-ms windows where
// there is sound (within 18 dB of the upper quartile's level, never the
// dither of silence however soft the volume), from each rise through a
// quarter of the window's peak to the next (noise around zero never counts
// twice). A seam makes one odd period among hundreds: the median period
// picks the tone's, and the periods near it give the pitch. -1 when the file
// holds no sound.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

inline double ToneFrequencyOf(const std::vector<int16_t> &left, int rate)
{
    const size_t window = size_t(rate / 10);
    struct Window {
        size_t start;
        double level;
        int peak;
    };
    std::vector<Window> windows;
    for (size_t start = 0; start + window <= left.size(); start += window) {
        double energy = 0;
        int peak = 0;
        for (size_t i = start; i < start + window; i++) {
            energy += double(left[i]) * left[i];
            peak = std::max(peak, std::abs(int(left[i])));
        }
        if (peak > 0) windows.push_back({start, std::sqrt(energy / double(window)), peak});
    }
    if (windows.empty()) return -1;
    std::vector<double> levels;
    for (const Window &w : windows) levels.push_back(w.level);
    std::nth_element(levels.begin(), levels.begin() + long(levels.size() * 3 / 4), levels.end());
    const double floor = levels[levels.size() * 3 / 4] / 8;

    std::vector<double> periods;
    for (const Window &w : windows) {
        if (w.level < floor) continue;
        const int h = std::max(w.peak / 4, 1);
        long last = -1;
        bool low = false;
        for (size_t i = w.start; i < w.start + window; i++) {
            if (left[i] <= -h) low = true;
            if (low && left[i] >= h) {
                low = false;
                if (last >= 0) periods.push_back(double(long(i) - last));
                last = long(i);
            }
        }
    }
    if (periods.empty()) return -1;
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    size_t count = 0;
    for (double p : periods)
        if (std::abs(p - median) <= median / 10) {
            sum += p;
            count++;
        }
    return count ? rate / (sum / double(count)) : -1;
}

inline double HeardToneFrequency(const std::string &path, int rate = 44100, int channels = 2)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<int16_t> left;
    std::vector<int16_t> frame(size_t(std::max(channels, 1)));
    while (in.read(reinterpret_cast<char *>(frame.data()), std::streamsize(frame.size() * sizeof(int16_t))))
        left.push_back(frame[0]);
    return ToneFrequencyOf(left, rate);
}

// The same for 32-bit float PCM (what the sound server's float recordings hold).
inline double HeardToneFrequencyOfFloat(const std::string &path, int rate = 44100, int channels = 2)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<int16_t> left;
    std::vector<float> frame(size_t(std::max(channels, 1)));
    while (in.read(reinterpret_cast<char *>(frame.data()), std::streamsize(frame.size() * sizeof(float)))) {
        const float v = std::isfinite(frame[0]) ? std::clamp(frame[0], -1.0f, 1.0f) : 0.0f;
        left.push_back(int16_t(std::lround(v * 32767.0f)));
    }
    return ToneFrequencyOf(left, rate);
}
