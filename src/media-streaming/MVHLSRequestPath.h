// The URL grammar of the HLS server. Every path the server hands out starts
// with the server's access token ("/<token>/media_7.m3u8"); the rest is cut
// into tokens at each run of "_" and "." and read strictly: words must match
// exactly, numbers are plain decimal digits within range, and no token may be
// missing or left over. A path only ever selects the current file by its tag
// and numbers inside it: no part of it reaches the file system.
#pragma once

#include <cstddef>
#include <cstdint>

enum MVHLSRequestKind : int {
    kMVHLSRequestNotFound = 0,
    kMVHLSRequestPhoto = 1,    // /photo_<tag>.<extension>
    kMVHLSRequestWebVTT = 2,   // /media_<tag>_segment_<n>_lang_<track>.vtt
    kMVHLSRequestPlaylist = 3, // /<prefix>_<tag>[_subtitle_<index>][_s|_c].m3u8
    kMVHLSRequestSegment = 4,  // /media|ac3media_<tag>_segment_<n>[_s|_c].ts
};

enum MVHLSRequestPrefix : int {
    kMVHLSPrefixNone = 0,
    kMVHLSPrefixMedia,     // "/media": the URL handed out; master playlist when there is one
    kMVHLSPrefixMainMedia, // "/mainmedia"
    kMVHLSPrefixAC3Media,  // "/ac3media"
    kMVHLSPrefixAACMedia,  // "/aacmedia"
    kMVHLSPrefixSubtitle,  // "/subtitle"
};

enum { kMVHLSAccessTokenLength = 32 }; // 128 bits as lower-case hex digits

typedef struct MVHLSRequestPath {
    MVHLSRequestKind kind;
    MVHLSRequestPrefix prefix;
    uint32_t tag;
    int segment;       // segment number (segments and WebVTT), else -1
    int subtitleIndex; // subtitle playlist index or WebVTT track, else -1
    bool scaled;       // "_s"
    bool originalSize; // "_c"
} MVHLSRequestPath;

// Reads a request URI (a query or fragment is ignored). `token` is the
// server's access token (kMVHLSAccessTokenLength characters); a URI that does
// not start with "/<token>/" is kMVHLSRequestNotFound, as is anything else
// outside the grammar. `out` is always filled.
MVHLSRequestKind MVHLSParseRequestPath(const char *uri, const char *token, MVHLSRequestPath *out);

// A served URL ("http://host:port/<token>/...") for the log, with the access
// token replaced by "<redacted>"; any other text unchanged. Writes at most
// `capacity` - 1 characters and a terminator.
void MVHLSRedactURLForLog(const char *url, char *out, size_t capacity);
