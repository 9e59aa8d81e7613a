// MVCaptureMethod: the record of function pointers through which the video
// capture pipeline reaches a platform back end (grab a frame, know the size
// of what is captured, list sources, switch the source), plus the few
// settings the pipeline writes and the back end reads. Also mv_size and the
// capture types.
//
// The back end allocates the record with MVCaptureMethodCreate, fills name,
// pixelType, context and its slots, and hands it to MVVideoCaptureCreate.
// From then on the pipeline writes the settings fields from its callers'
// threads and the back end reads them on the capture thread, so the shared
// fields are atomics (sizes are read and written as one snapshot).
#pragma once

#include <atomic>
#include <cstdint>

#include "h264/TWPixelBuffer.h"
#include "twfoundation/TWObject.h"

typedef struct mv_size {
    float width;
    float height;
} mv_size;

static inline bool mv_size_equal(mv_size a, mv_size b) { return a.width == b.width && a.height == b.height; }

typedef struct MVCaptureRect {
    float x;
    float y;
    float width;
    float height;
} MVCaptureRect;

// Capture types, shared with the output hub, the application and the remote.
enum : int32_t {
    TWCaptureDisplay = 0,
    TWCaptureExtDisplay = 1,
    TWCaptureRect = 2,
    TWCaptureWindow = 3,
    TWCaptureApp = 4,
    TWCaptureTestPattern = 5,
};

// The constant name of a capture type ("TWCaptureDisplay", ...), the empty
// string for any other value.
TWString *TWCaptureTypeToString(int32_t type);

typedef struct MVVideoCapture MVVideoCapture;
typedef struct MVCaptureMethod MVCaptureMethod;

// Slots. Each gets the record first; the back end finds itself in context.
// infoDidChange takes ownership of the platform settings object.
typedef void (*MVCaptureMethodInfoDidChangeFunction)(MVCaptureMethod *method, TWObject *info);
typedef bool (*MVCaptureMethodIsWindowLostFunction)(MVCaptureMethod *method);
// A new buffer the pipeline holds until it hands it back through closeImage,
// or NULL when there is no frame this time.
typedef TWPixelBufferRef (*MVCaptureMethodCaptureImageFunction)(MVCaptureMethod *method);
typedef void (*MVCaptureMethodCloseImageFunction)(MVCaptureMethod *method, TWPixelBufferRef buffer);
typedef int32_t (*MVCaptureMethodSetScaledSizeFunction)(MVCaptureMethod *method, mv_size size);
typedef mv_size (*MVCaptureMethodGetContentSizeFunction)(MVCaptureMethod *method);
typedef bool (*MVCaptureMethodGetHandlesOutputScalingFunction)(MVCaptureMethod *method);
typedef void (*MVCaptureMethodStopFunction)(MVCaptureMethod *method);
typedef void (*MVCaptureMethodWillStartCaptureFunction)(MVCaptureMethod *method);
typedef TWArray *(*MVCaptureMethodGetDisplaysFunction)(MVCaptureMethod *method);
typedef TWArray *(*MVCaptureMethodGetApplicationsFunction)(MVCaptureMethod *method);
typedef bool (*MVCaptureMethodGetIsImageFlippedFunction)(MVCaptureMethod *method);
typedef void (*MVCaptureMethodGetCurrentGlobalCoordinatesFunction)(MVCaptureMethod *method, float *x, float *y,
                                                                   float *width, float *height);
typedef bool (*MVCaptureMethodGetExtraFunction)(MVCaptureMethod *method, int32_t kind, void **out);
typedef void (*MVCaptureMethodForceKeyFrameFunction)(MVCaptureMethod *method);
typedef int32_t (*MVCaptureMethodGetQueueDepthFunction)(MVCaptureMethod *method);

struct MVCaptureMethod {
    TWString *name;  // owned
    uint8_t reserved0[2];
    std::atomic<int32_t> captureType;  // kept in step by the back end
    MVCaptureRect captureRect;         // not used
    std::atomic<bool> keepConstrainedRatio;
    std::atomic<bool> force720p;
    int32_t reserved1;
    uint32_t pixelType;  // the back end's native pixel type
    std::atomic<mv_size> constraints;
    std::atomic<mv_size> captureSize;
    uint8_t reserved2;
    std::atomic<float> underscan;
    std::atomic<double> fps;
    std::atomic<bool> fpsChanged;
    std::atomic<bool> dynamicFrameRate;
    std::atomic<int32_t> extraValue0;
    std::atomic<int32_t> extraValue1;
    std::atomic<int32_t> extraValue2;
    // Set by a back end (from any thread) to have the stages rebuilt before
    // the next frame; cleared by the capture thread.
    std::atomic<bool> needsReconfigure;
    void *context;
    MVVideoCapture *owner;

    MVCaptureMethodInfoDidChangeFunction infoDidChange;
    MVCaptureMethodIsWindowLostFunction isWindowLost;
    MVCaptureMethodCaptureImageFunction captureImage;
    MVCaptureMethodCloseImageFunction closeImage;
    MVCaptureMethodSetScaledSizeFunction setScaledSize;
    MVCaptureMethodGetContentSizeFunction getContentSize;
    MVCaptureMethodGetHandlesOutputScalingFunction getHandlesOutputScaling;
    MVCaptureMethodStopFunction stop;
    MVCaptureMethodWillStartCaptureFunction willStartCapture;
    MVCaptureMethodGetDisplaysFunction getDisplays;
    MVCaptureMethodGetApplicationsFunction getApplications;
    MVCaptureMethodGetIsImageFlippedFunction getIsImageFlipped;
    MVCaptureMethodGetCurrentGlobalCoordinatesFunction getCurrentGlobalCoordinates;
    MVCaptureMethodGetExtraFunction getExtra;
    MVCaptureMethodForceKeyFrameFunction forceKeyFrame;
    MVCaptureMethodGetQueueDepthFunction getQueueDepth;
};

// A zero-filled record with constraints {1280, 720} and fps 30; the caller
// owns it.
MVCaptureMethod *MVCaptureMethodCreate(void);
// Releases name and frees the record; NULL is ignored.
void MVCaptureMethodDestroy(MVCaptureMethod *method);

// Wrappers. Those marked (context) do nothing and answer the default while
// context is NULL; all answer the default when their slot is empty.
void MVCaptureMethodSetInfo(MVCaptureMethod *method, TWObject *info);  // (context); releases info when not handed on
TWPixelBufferRef MVCaptureMethodCaptureImage(MVCaptureMethod *method);
void MVCaptureMethodCloseCaptureImage(MVCaptureMethod *method, TWPixelBufferRef buffer);
// Stores the size in captureSize first, then (context) calls the slot; 0 otherwise.
int32_t MVCaptureMethodSetCaptureSize(MVCaptureMethod *method, mv_size size);
mv_size MVCaptureMethodGetCapturedContentSize(MVCaptureMethod *method);  // (context) {0, 0}
bool MVCaptureMethodGetHandlesOutputScaling(MVCaptureMethod *method);    // (context) false
void MVCaptureMethodStop(MVCaptureMethod *method);                       // (context)
TWArray *MVCaptureMethodGetDisplays(MVCaptureMethod *method);            // new array or NULL
TWArray *MVCaptureMethodGetApplications(MVCaptureMethod *method);        // new array or NULL
bool MVCaptureMethodGetIsCapturedImageFlipped(MVCaptureMethod *method);  // (context) false
bool MVCaptureMethodGetExtra(MVCaptureMethod *method, int32_t kind, void **out);
// How many frames each pipeline queue may hold: the slot's answer, at least
// 1; 1 when the slot is empty.
int32_t MVCaptureMethodGetQueueDepth(MVCaptureMethod *method);
