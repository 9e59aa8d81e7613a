// The HLS server's URL grammar over arbitrary request paths. An input whose
// first byte is even is put behind the server's token, so the grammar past
// the token is explored; an odd first byte gives the path as it came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media-streaming/MVHLSRequestPath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char kToken[] = "00112233445566778899aabbccddeeff";
    if (size == 0) return 0;
    std::string uri;
    if ((data[0] & 1) == 0) uri = std::string("/") + kToken;
    uri.append(reinterpret_cast<const char *>(data + 1), size - 1);
    MVHLSRequestPath path;
    MVHLSRequestKind kind = MVHLSParseRequestPath(uri.c_str(), kToken, &path);
    if (path.kind != kind) std::abort();
    switch (kind) {
    case kMVHLSRequestNotFound:
        if (path.segment != -1 || path.subtitleIndex != -1 || path.tag != 0) std::abort();
        break;
    case kMVHLSRequestSegment:
    case kMVHLSRequestWebVTT:
        if (path.segment < 0) std::abort();
        if (kind == kMVHLSRequestWebVTT && path.subtitleIndex < 0) std::abort();
        break;
    case kMVHLSRequestPlaylist:
        if (path.prefix == kMVHLSPrefixNone || (path.scaled && path.originalSize)) std::abort();
        break;
    case kMVHLSRequestPhoto:
        break;
    }
    // Nothing is accepted without the token in front.
    if (kind != kMVHLSRequestNotFound && uri.compare(0, 34, std::string("/") + kToken + "/") != 0) std::abort();
    return 0;
}
