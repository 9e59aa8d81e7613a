// MVVideoCapture: turns the frames of a capture method into H.264 frames.
//
// Three threads do the work: "Video Capture" paces frames to the desired rate,
// holds back while the receivers' send queues are full, follows changes of the
// captured content's size and (re)builds the later stages; "Capture Scale"
// (only when a conversion is needed) converts each frame to 'y420' at the
// capture size; "Capture Encode" owns the H.264 encoder and feeds it. Between
// the stages sit queues that drop the oldest frame when full, so latency never
// builds up. Every buffer the method delivers, and every output of the
// transform, goes back to the method's closeImage slot.
//
// Threads and callbacks: the setters, Start, Stop, pause and fill updates may
// be called from any thread. encodedFrame and stats run on the encoder's output
// thread; error, hadFirstFrame, encoderReconfigured, raw-frame and
// thread-ended on the capture thread. No callback runs after Stop has
// returned, except when Stop is called from one of the pipeline's own threads
// (a callback): it then returns at once and the capture thread ends by itself;
// the next Start, Stop or Destroy from another thread waits for it.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "capture/MVCaptureMethod.h"
#include "h264/TWPixelBuffer.h"
#include "twfoundation/TWObject.h"

typedef void (*MVVideoCaptureEncodedFrameCallback)(MVVideoCapture *capture, const uint8_t *avcC,
                                                   uint64_t avcCLength, const uint8_t *frame, uint64_t frameLength,
                                                   mv_size encodedSize, int32_t extraValue0, int32_t extraValue1,
                                                   int32_t extraValue2, struct timeval handOverTime,
                                                   int32_t frameIndex, uint64_t presentationTime, void *context);
typedef void (*MVVideoCaptureStatsCallback)(MVVideoCapture *capture, double captureRate, double scaleRate,
                                            double colorRate, double encodeRate, double latency, void *context);
// Code 1: a capture size that is not positive or that the method refused;
// code 2: the source is lost; code 3: no H.264 encoder of the available
// types opened (the capture stops).
typedef void (*MVVideoCaptureErrorCallback)(MVVideoCapture *capture, uint32_t code, void *context);
typedef void (*MVVideoCaptureEventCallback)(MVVideoCapture *capture, void *context);
typedef void (*MVVideoCaptureRawPixelBufferCallback)(MVVideoCapture *capture, TWPixelBufferRef buffer,
                                                     void *userData);

enum : uint32_t {
    kMVVideoCaptureErrorCaptureSize = 1,
    kMVVideoCaptureErrorSourceLost = 2,
    kMVVideoCaptureErrorNoEncoder = 3,
};

// Sets the method's owner to the new capture and its fps to 30. Starts nothing.
MVVideoCapture *MVVideoCaptureCreate(MVCaptureMethod *method);
// Stops the capture (waiting for its threads) and frees it. Not from a callback.
void MVVideoCaptureDestroy(MVVideoCapture *capture);

void MVVideoCaptureSetCallbacks(MVVideoCapture *capture, MVVideoCaptureEncodedFrameCallback encodedFrame,
                                MVVideoCaptureStatsCallback stats, MVVideoCaptureErrorCallback error,
                                MVVideoCaptureEventCallback encoderReconfigured, void *context);
void MVVideoCaptureSetHadFirstFrameCallback(MVVideoCapture *capture, MVVideoCaptureEventCallback callback);
void MVVideoCaptureSetCaptureThreadEndedCallback(MVVideoCapture *capture, MVVideoCaptureEventCallback callback);
// The callback borrows every captured frame before it is queued.
void MVVideoCaptureSetRawPixelBufferCallback(MVVideoCapture *capture, MVVideoCaptureRawPixelBufferCallback callback,
                                             void *userData);

// Settings. Those that reconfigure make a running capture rebuild its size,
// transform and encoder before the next frame.
void MVVideoCaptureSetAirPlayConstraints(MVVideoCapture *capture, bool overscanned, mv_size constraints);
mv_size MVVideoCaptureGetDeviceConstraints(MVVideoCapture *capture);
void MVVideoCaptureSetCaptureType(MVVideoCapture *capture, int32_t type);
int32_t MVVideoCaptureGetCaptureType(MVVideoCapture *capture);
MVCaptureMethod *MVVideoCaptureGetCaptureMethod(MVVideoCapture *capture);
void MVVideoCaptureGetCurrentGlobalCoordinates(MVVideoCapture *capture, float *x, float *y, float *width,
                                               float *height);
void MVVideoCaptureSetAvailableEncoders(MVVideoCapture *capture, int32_t mask);
// Platform settings for the method, handed over with their reference; the
// capture thread passes them on before its next frame. Settings replaced
// before that are released.
void MVVideoCaptureSetInfo(MVVideoCapture *capture, TWObject *info);
void MVVideoCaptureSetVideoQuality(MVVideoCapture *capture, int32_t quality);
int32_t MVVideoCaptureGetVideoQuality(MVVideoCapture *capture);
void MVVideoCaptureSetEncoderQuality(MVVideoCapture *capture, int32_t quality);
int32_t MVVideoCaptureGetEncoderQuality(MVVideoCapture *capture);
// The rate is kept within 1 and the maximum (60); it is read for every frame.
void MVVideoCaptureSetDesiredFPS(MVVideoCapture *capture, double fps);
double MVVideoCaptureGetDesiredFPS(MVVideoCapture *capture);
double MVVideoCaptureGetMaxFPS(MVVideoCapture *capture);
void MVVideoCaptureSetEncodingDisabled(MVVideoCapture *capture, bool disabled);
bool MVVideoCaptureGetEncodingDisabled(MVVideoCapture *capture);
void MVVideoCaptureSetUnderscan(MVVideoCapture *capture, float underscan);
float MVVideoCaptureGetUnderscan(MVVideoCapture *capture);
void MVVideoCaptureSetDynamicFrameRate(MVVideoCapture *capture, bool dynamic);
void MVVideoCaptureSetForce720P(MVVideoCapture *capture, bool force);
void MVVideoCaptureSetOnlyScaleIfNeeded(MVVideoCapture *capture, bool only);
void MVVideoCaptureSetUseHardwareAcceleration(MVVideoCapture *capture, bool use);
void MVVideoCaptureSetKeepConstrainedRatio(MVVideoCapture *capture, bool keep);
void MVVideoCaptureSetStretchAppsToFit(MVVideoCapture *capture, bool stretch);
void MVVideoCaptureSetUseCompatibilityMode(MVVideoCapture *capture, bool use);

// Control.
void MVVideoCaptureStart(MVVideoCapture *capture);
void MVVideoCaptureStop(MVVideoCapture *capture);
bool MVVideoCaptureIsRunning(MVVideoCapture *capture);
bool MVVideoCaptureIsPlaying(MVVideoCapture *capture);
void MVVideoCaptureSetPauseState(MVVideoCapture *capture, bool paused);
// The fullest of the receivers' send queues, 0 to 1: above 0.5 frames are held
// back, at 1 none are taken.
void MVVideoCaptureBufferFillUpdate(MVVideoCapture *capture, double fill);
void MVVideoCaptureForceKeyFrame(MVVideoCapture *capture);

bool MVVideoDoesSourceFit(MVVideoCapture *capture, int32_t width, int32_t height);
// The capture size for content of this size under the current settings.
mv_size MVVideoDetermineCaptureSize(MVVideoCapture *capture, int32_t contentWidth, int32_t contentHeight);
