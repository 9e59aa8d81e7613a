// Helpers of the decoder tests: fixture reading, access-unit splitting and
// the packed picture bytes that ffmpeg's framemd5 hashes.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "h264/TWPixelBuffer.h"
#include "h264/TWH264Utilities.h"

namespace dectest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Unit {
    size_t start;     // first byte of the start code
    size_t payload;   // first byte of the unit
    size_t end;       // one past the unit
};

// NAL units of an Annex B stream, with their start codes.
inline std::vector<Unit> Units(const Bytes &s) {
    std::vector<Unit> units;
    size_t i = 0;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            if (!units.empty()) units.back().end = start;
            units.push_back({start, i + 3, s.size()});
            i += 3;
        } else {
            i++;
        }
    }
    return units;
}

// Splits an Annex B stream into access units (a new one starts at a
// parameter set, SEI or delimiter after a slice, or at a slice whose
// first_mb_in_slice is 0). Each access unit keeps its start codes.
inline std::vector<Bytes> AccessUnits(const Bytes &s) {
    std::vector<Bytes> out;
    Bytes current;
    bool hasSlice = false;
    for (const Unit &u : Units(s)) {
        if (u.payload >= u.end) continue;
        const uint8_t type = s[u.payload] & 0x1f;
        const bool slice = type == 1 || type == 5;
        const bool firstSlice = slice && u.payload + 1 < u.end && (s[u.payload + 1] & 0x80) != 0;
        const bool opener = type == 6 || type == 7 || type == 8 || type == 9;
        if (hasSlice && (opener || firstSlice)) {
            out.push_back(current);
            current.clear();
            hasSlice = false;
        }
        current.insert(current.end(), s.begin() + u.start, s.begin() + u.end);
        hasSlice = hasSlice || slice;
    }
    if (hasSlice) out.push_back(current);
    return out;
}

// The first SPS and PPS of a stream as an avcC record.
inline Bytes AvcC(const Bytes &s) {
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsLength = 0, ppsLength = 0;
    for (const Unit &u : Units(s)) {
        size_t end = u.end;
        while (end > u.payload && s[end - 1] == 0) end--;  // trailing zero bytes before a 4-byte start code
        const uint8_t type = s[u.payload] & 0x1f;
        if (type == 7 && sps == nullptr) { sps = &s[u.payload]; spsLength = end - u.payload; }
        if (type == 8 && pps == nullptr) { pps = &s[u.payload]; ppsLength = end - u.payload; }
    }
    uint8_t *avcC = nullptr;
    size_t avcCLength = 0;
    Bytes out;
    if (sps && pps && TWH264AvcCCreate(sps, spsLength, pps, ppsLength, &avcC, &avcCLength)) {
        out.assign(avcC, avcC + avcCLength);
    }
    free(avcC);
    return out;
}

// Annex B access unit to 4-byte length-prefixed units.
inline Bytes ToLengthPrefixed(const Bytes &au) {
    size_t needed = 0;
    if (!TWH264AnnexBToNALU2(au.data(), au.size(), nullptr, &needed)) return {};
    Bytes out(needed);
    TWH264AnnexBToNALU2(au.data(), au.size(), out.data(), &needed);
    out.resize(needed);
    return out;
}

// Bytes of a picture packed row after row with no padding, plane after plane,
// the way ffmpeg's rawvideo (and so framemd5) lays it out.
inline Bytes Packed(TWPixelBufferRef b) {
    const uint32_t w = TWPixelBufferGetWidth(b), h = TWPixelBufferGetHeight(b);
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    Bytes out;
    auto rows = [&](size_t plane, size_t bytes, size_t count) {
        const uint8_t *p = TWPixelBufferGetPlane(b, plane);
        const int32_t stride = TWPixelBufferGetStride(b, plane);
        for (size_t r = 0; r < count; r++) out.insert(out.end(), p + r * stride, p + r * stride + bytes);
    };
    switch (TWPixelBufferGetType(b)) {
    case TWPixelBufferTypeYUV420: rows(0, w, h); rows(1, cw, ch); rows(2, cw, ch); break;
    case TWPixelBufferTypeNV12: rows(0, w, h); rows(1, 2 * cw, ch); break;
    case TWPixelBufferTypeRGB24: rows(0, 3 * w, h); break;
    default: rows(0, 4 * w, h); break;
    }
    return out;
}

}  // namespace dectest
