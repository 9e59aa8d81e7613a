// Inside the video relay: the control record, shared with the manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "h264/TWH264Decoder.h"
#include "h264/TWH264Encoder.h"
#include "h264/TWPixelBufferTransform.h"
#include "h264/TWVP8Decoder.h"
#include "remote/EPRemoteVideoControl.h"
#include "twfoundation/TWQueue.h"

struct EPRemoteVideoControl {
    std::mutex lock; // the fields below up to the thread's
    int deviceIndex = 0;
    bool enabled = true;
    int dataType = 0;
    int codecType = 0;
    int relayCountdown = 0;
    bool transcode = false;
    bool h264Source = false;
    uint8_t sourceTag = 0;
    int orientation = 0, rotation = 0;
    bool locked = false;
    int width = 0, height = 0;
    int outputWidth = 0, outputHeight = 0;
    bool scaleInHalf = false;
    int decodeWidth = 0, decodeHeight = 0;
    int xOffset = 0, yOffset = 0;
    TWData *codecData = nullptr;
    int preCacheCount = 0;
    bool codecDataChanged = false;
    bool thumbnailsSupported = false;
    int thumbnailWidth = 0, thumbnailHeight = 0;
    float frameRate = 15.0f;

    TWQueue *queue = nullptr;

    // The worker thread and its handshake.
    std::mutex threadLock;
    std::condition_variable threadChanged;
    std::thread worker;
    bool starting = false, stopping = false, active = false;
    bool forceKeyFrame = false;

    TWH264EncoderRef encoder = nullptr;
    TWPixelBufferTransformRef transform = nullptr;
    int64_t lastEncodeMicros = 0;
    TWH264DecoderRef decoder = nullptr;
    TWVP8DecoderRef vp8 = nullptr;
    TWPixelBufferTransformRef thumbnailTransform = nullptr;

    void *owner = nullptr;
    EPRemoteVideoControlFrameCallback frameCallback = nullptr;
    EPRemoteVideoControlRawDataCallback rawDataCallback = nullptr;
    EPRemoteVideoControlCodecDataChangedCallback codecDataChangedCallback = nullptr;
    EPRemoteVideoControlEncodedFrameCallback encodedFrameCallback = nullptr;
};

// The worker threads, their queues' destroy functions and the codec callbacks.
void EPRemoteVideoControlEncodingThread(EPRemoteVideoControl *control);
void EPRemoteVideoControlDecodingThread(EPRemoteVideoControl *control);
void EPRemoteVideoControlTranscodeQueueFree(void *pixelBuffer);
void EPRemoteVideoControlDecodeQueueFree(void *frame);
void EPRemoteVideoControlH264FrameEncoderCallback(TWH264EncoderRef encoder, TWH264EncoderStatus status,
                                                  const uint8_t *avcC, uint64_t avcCLength,
                                                  const uint8_t *frame, uint64_t frameLength, uint64_t pts,
                                                  uint64_t dts, void *control);
void EPRemoteVideoControlDecoderCallback(TWH264DecoderRef decoder, int32_t status, TWPixelBufferRef picture,
                                         void *frameContext, void *control);
void EPRemoteVideoControlTWVP8DecodedFrame(TWVP8DecoderRef decoder, int32_t status, TWPixelBufferRef picture,
                                           void *frameContext, void *control);

// The manager's relay (EPRemoteManagerVideo.cpp).
bool _EPRemoteVideoControlTranscodes(EPRemoteVideoControl *control, bool alwaysTranscode);
