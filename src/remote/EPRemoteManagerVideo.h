// The host's video relay: each video source (device 0 to 31, the screen is
// 0) has one EPRemoteVideoControl; its encoded frames go to the admitted
// director and students over TSP after a video-control packet. Video only
// ever goes to remotes that have been admitted.
#pragma once

#include <cstdint>

#include "h264/TWPixelBuffer.h"
#include "remote/EPRemoteManager.h"
#include "remote/EPRemoteVideoControl.h"

// The device's stream changed (size rounded down to multiples of 4 when
// either side is not one).
void EPRemoteManagerDeviceResolutionChanged(EPRemoteManager *manager, int deviceIndex, int width, int height,
                                            int xOffset, int yOffset, int rotation, int orientation,
                                            bool locked, const uint8_t *codecData, int codecDataLength,
                                            int codecType, bool transcode, bool h264Source,
                                            uint8_t sourceTag);
// Relays one encoded frame (4-byte length-prefixed NAL units) of the device.
void EPRemoteManagerSendFrame(EPRemoteManager *manager, int deviceIndex, const uint8_t *frame,
                              uint32_t length, uint64_t timestamp);
bool EPRemoteManagerHasVideoControlForClient(EPRemoteManager *manager, int deviceIndex);
void EPRemoteManagerSendThumbnail(EPRemoteManager *manager, TWData *jpeg, int width, int height,
                                  int deviceIndex);
void EPRemoteManagerSendDecodedPixelBuffer(EPRemoteManager *manager, int deviceIndex,
                                           TWPixelBufferRef buffer);
void EPRemoteManagerDisableVideoForClient(EPRemoteManager *manager, int deviceIndex, uint8_t sourceTag);

// The manager's handlers given to every control (owner = the manager).
void EPRemoteManagerVideoTranscodeResolutionChangedCallback(EPRemoteVideoControl *control, void *manager);
void EPRemoteManagerVideoTranscodeHasFrameCallback(EPRemoteVideoControl *control, const uint8_t *bytes,
                                                   uint32_t length, uint64_t pts, uint64_t dts,
                                                   void *manager);
