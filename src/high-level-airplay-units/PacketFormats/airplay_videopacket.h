// The 128-byte header in front of every packet of the screen-mirroring
// stream. All fields are little-endian:
//   0  u32 payload length        4 u8 type (0 video, 1 codec data, 2 heartbeat)
//   6  u8 6 (types 0, 1) or 0x1E (type 2)
//   8  u32 time fraction        12 u32 time seconds since Unix 1329095810
//   16 f32 source width (type 1) 20 f32 source height (type 1)
//   40 f32 source width          44 f32 source height
//   48 f32 horizontal offset     52 f32 vertical offset
//   56 f32 scaled width - 1      60 f32 scaled height - 1
// every other byte 0. These functions only fill the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "capture/MVCaptureMethod.h"

enum : uint8_t {
    kMVMirrorPacketVideo = 0,
    kMVMirrorPacketCodecData = 1,
    kMVMirrorPacketHeartbeat = 2,
};

enum : size_t { kMVMirrorHeaderSize = 128 };
// Unix time of the stream's clock origin (seconds): the time at offset 12
// counts from here, as does the mirroring timing responder.
enum : uint32_t { kMVMirrorTimeBase = 1329095810u };

// Zeroes the 128 bytes, then writes the type's marker bytes. Type 1 also
// writes the source size at 16 and 20; types 0 and 1 the geometry at 40..60:
// with s = referenceWidth / target.width (float), offsets
// trunc((target - source) * 0.5 * s) and scaled sizes source * s - 1. A
// target width not above 0 leaves the geometry zero. Other types: all zero.
void initHeader(uint8_t header[kMVMirrorHeaderSize], uint8_t type, mv_size sourceSize, mv_size targetSize,
                float referenceWidth);
// Rebases time->tv_sec onto the stream's origin (written back into *time),
// stores it at offset 12 and floor(usec / 1e6 * 4294967295.0) at offset 8.
void headerSetPresentationTime(uint8_t header[kMVMirrorHeaderSize], struct timeval *time);
void headerSetDataLength(uint8_t header[kMVMirrorHeaderSize], uint32_t length);
