// EPRemoteVideoControl: one video source (device index 0 to 31) of the remote
// control. On the host it describes the stream relayed to remotes (size,
// rotation, codec data) and can re-encode the device's pictures for students
// on its own thread; on the remote it is built from a received video-control
// packet and decodes the frames that follow on its decoding thread.
//
// Callbacks: the frame and raw-data callbacks run on the decoding thread (or
// the caller of EPRemoteVideoControlDecodePacket), the codec-data-changed and
// encoded-frame callbacks on the encoding thread. None runs after
// EPRemoteVideoControlDestroy returns; Destroy must not be called from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/TWPixelBuffer.h"
#include "tarnwick-streaming-protocol/TSPPacket.h"
#include "twfoundation/TWObject.h"

typedef struct EPRemoteVideoControl EPRemoteVideoControl;

enum : int {
    kEPRemoteVideoDataEncoded = 0,
    kEPRemoteVideoDataPixelBuffer = 1,
    kEPRemoteVideoDataRaw = 2,
    kEPRemoteVideoCodecH264 = 0,
    kEPRemoteVideoCodecVP8 = 1,
    // Control-data items of a video-control packet.
    kEPRemoteVideoItemCodecData = 3,
    kEPRemoteVideoItemPlist = 5,
    // Largest control item a receiver reads.
    kEPRemoteVideoMaxItem = 8192,
    // Largest side of a picture announced by a peer (frame, decode and
    // thumbnail sizes, byte streams), and the largest pre-cache count.
    kEPRemoteVideoMaxSide = 16384,
    kEPRemoteVideoMaxPreCache = 1024,
};

typedef void (*EPRemoteVideoControlFrameCallback)(EPRemoteVideoControl *control, TWPixelBufferRef frame,
                                                  void *owner);
// The bytes are a copy that the callee owns and frees with free().
typedef void (*EPRemoteVideoControlRawDataCallback)(EPRemoteVideoControl *control, uint8_t *bytes,
                                                    uint32_t size, void *owner);
typedef void (*EPRemoteVideoControlCodecDataChangedCallback)(EPRemoteVideoControl *control, void *owner);
typedef void (*EPRemoteVideoControlEncodedFrameCallback)(EPRemoteVideoControl *control, const uint8_t *bytes,
                                                         uint32_t size, uint64_t pts, uint64_t dts,
                                                         void *owner);
typedef void (*EPRemoteVideoControlThreadFunction)(EPRemoteVideoControl *control);

// ---- life ----

// Enabled, frame rate 15.0, everything else zero.
EPRemoteVideoControl *EPRemoteVideoControlCreate(void);
void EPRemoteVideoControlDestroy(EPRemoteVideoControl *control);

// ---- stream description ----

// Stores the frame information; true when any of it changed. The output size
// is the frame size, or half of it when scaling in half for a source that is
// not H.264 and both sides are even.
bool EPRemoteVideoControlSetFrameInfo(EPRemoteVideoControl *control, int width, int height, int xOffset,
                                      int yOffset, int locked, int rotation, int orientation);
// Stores the codec data (avcC); true when it changed.
bool EPRemoteVideoControlSetAvcc(EPRemoteVideoControl *control, const uint8_t *bytes, uint32_t length);
bool EPRemoteVideoControlNeedsToRelay(EPRemoteVideoControl *control, const uint8_t *codecData,
                                      uint32_t length, int width, int height, int xOffset, int yOffset,
                                      bool locked);
// A new video-control packet (opcode 3, stream id = device index).
TSPPacket *EPRemoteVideoControlPacketRepresentationPreCache(EPRemoteVideoControl *control, int preCacheCount);
TSPPacket *EPRemoteVideoControlPacketRepresentation(EPRemoteVideoControl *control);

// ---- re-encoding for students (host) ----

void EPRemoteVideoControlStartEncoding(EPRemoteVideoControl *control);
void EPRemoteVideoControlStopEncoding(EPRemoteVideoControl *control);
// Queues a picture (retained) for the encoder; at most 3 wait.
void EPRemoteVideoControlTranscodePixelBuffer(EPRemoteVideoControl *control, TWPixelBufferRef buffer);
void EPRemoteVideoControlSignalForKeyframe(EPRemoteVideoControl *control);
// The worker-thread handshake: a start waits for a stop to finish and the
// reverse; the thread is joined by EPRemoteVideoControlStopThread.
void EPRemoteVideoControlStartThread(EPRemoteVideoControl *control,
                                     EPRemoteVideoControlThreadFunction function);
void EPRemoteVideoControlStopThread(EPRemoteVideoControl *control);

// ---- receiving (remote) ----

// Reads a video-control packet into the control (a new one for NULL) and
// (re)opens its decoders when the codec data changed. NULL, and the control
// left unchanged, for a packet whose items or sizes are refused.
EPRemoteVideoControl *EPRemoteVideoControlWithPacket(EPRemoteVideoControl *control, TSPPacket *packet);
// One received frame; true when accepted.
bool EPRemoteVideoControlDecodePacket(EPRemoteVideoControl *control, const uint8_t *payload, uint32_t size);

// The pixel-buffer byte stream: width, height (u32), plane count (u64, 3),
// one u32 stride a plane, then plane 0 (stride x height bytes) and planes 1
// and 2 (stride x height/2 bytes), little-endian. The reader refuses anything
// that does not fit `size`; it gives a 'y420' buffer (+1).
TWPixelBufferRef TWPixelBufferFromByteStream(const uint8_t *bytes, uint32_t size);
// A new malloc'ed stream of a 3-plane buffer, or NULL.
uint8_t *TWPixelBufferToByteStream(TWPixelBufferRef buffer, uint32_t *size);

// ---- fields ----

void EPRemoteVideoControlSetOwner(EPRemoteVideoControl *control, void *owner);
void EPRemoteVideoControlSetFrameCallback(EPRemoteVideoControl *control,
                                          EPRemoteVideoControlFrameCallback cb);
void EPRemoteVideoControlSetRawDataCallback(EPRemoteVideoControl *control,
                                            EPRemoteVideoControlRawDataCallback cb);
void EPRemoteVideoControlSetEncoderCallbacks(EPRemoteVideoControl *control,
                                             EPRemoteVideoControlCodecDataChangedCallback codecDataChanged,
                                             EPRemoteVideoControlEncodedFrameCallback encodedFrame);
void EPRemoteVideoControlSetDeviceIndex(EPRemoteVideoControl *control, int index);
int EPRemoteVideoControlGetDeviceIndex(EPRemoteVideoControl *control);
void EPRemoteVideoControlSetEnabled(EPRemoteVideoControl *control, bool enabled);
bool EPRemoteVideoControlIsEnabled(EPRemoteVideoControl *control);
void EPRemoteVideoControlSetScaleInHalf(EPRemoteVideoControl *control, bool half);
void EPRemoteVideoControlSetDataType(EPRemoteVideoControl *control, int type);
int EPRemoteVideoControlGetDataType(EPRemoteVideoControl *control);
int EPRemoteVideoControlGetCodecType(EPRemoteVideoControl *control);
void EPRemoteVideoControlGetFrameSize(EPRemoteVideoControl *control, int *width, int *height);
void EPRemoteVideoControlGetOutputSize(EPRemoteVideoControl *control, int *width, int *height);
void EPRemoteVideoControlGetDecodeSize(EPRemoteVideoControl *control, int *width, int *height);
void EPRemoteVideoControlGetOffsets(EPRemoteVideoControl *control, int *x, int *y);
int EPRemoteVideoControlGetPreCacheCount(EPRemoteVideoControl *control);
void EPRemoteVideoControlGetThumbnailSize(EPRemoteVideoControl *control, int *width, int *height);
bool EPRemoteVideoControlThumbnailsSupported(EPRemoteVideoControl *control);
// A new copy of the codec data, or NULL.
TWData *EPRemoteVideoControlCopyCodecData(EPRemoteVideoControl *control);
