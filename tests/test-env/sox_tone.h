// The pitch of the tone a receiver played, as sox measures it: a raw file of
// 16-bit little-endian PCM (44.1 kHz stereo), its left channel brought to full
// scale (a receiver may play it softly), from the first sound on (the silence
// a receiver writes before it is cut off), one second taken a little after the
// start. -1 when sox finds nothing to measure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline double SoxToneFrequency(const std::string &path)
{
    const std::string command = "sox -t raw -e signed-integer -b 16 -r 44100 -c 2 '" + path +
                                "' -n remix 1 norm silence 1 0.05 10% trim 0.2 1 stat 2>&1";
    std::string text;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    const std::string field = "Rough   frequency:";
    const size_t at = text.find(field);
    const double frequency = at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + field.size());
    return frequency > 0 ? frequency : -1.0;
}
