// MVAudioCaptureMethod: the record of function pointers through which a
// platform audio back end offers its device, its raw PCM blocks, device lists,
// volume and mute. The back end makes it with MVAudioCaptureMethodCreate,
// fills the slots it supports and keeps it for its own lifetime; every slot
// receives the record first. Empty slots make the wrappers below do nothing
// or answer 0/false/NULL.
//
// What the back end promises its owner: no callback is entered after the
// slot that replaced or cleared it has returned (unless that slot was called
// from inside the callback itself), and no block after its stop has returned
// (unless stopped from inside a block). The owner frees what the contexts
// name only then.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "audio-tools/TWAudioFormat.h"
#include "twfoundation/TWObject.h"
#include "twfoundation/timer/TWTimestamp.h"

typedef struct MVAudioCaptureMethod MVAudioCaptureMethod;

// What went wrong in a back end, as its owner hears of it.
typedef int32_t MVAudioCaptureError;
enum : MVAudioCaptureError {
    kMVAudioCaptureErrorNone = 0,
    // A start that records nothing: the sound server refused the recording
    // or did not start it within a few seconds, or there is nothing to
    // record from (no loopback device, no server).
    // The back end is not running afterwards; a later start tries again.
    kMVAudioCaptureErrorCannotRecord = 1,
};

// Packets the back end encoded itself.
typedef void (*MVAudioCaptureMethodEncodedFrameCallback)(MVAudioCaptureMethod *method, const void *data,
                                                         uint32_t length, struct timeval time, void *context);
// Interleaved samples in the back end's recorder format, valid during the
// call; time is the wall-clock capture time (or NULL), timestamp the
// monotonic one, volume the back end's current capture volume.
typedef void (*MVAudioCaptureMethodRawFrameCallback)(MVAudioCaptureMethod *method, const void *data,
                                                     uint32_t byteCount, uint32_t frameCount,
                                                     const struct timeval *time, TWTimestamp timestamp, double volume,
                                                     void *context);
// Called with the context given with the raw-frame callback.
typedef void (*MVAudioCaptureMethodDiscontinuityCallback)(MVAudioCaptureMethod *method, void *context);
typedef void (*MVAudioCaptureMethodDevicesChangedCallback)(MVAudioCaptureMethod *method, void *context);
typedef void (*MVAudioCaptureMethodVolumeChangedCallback)(MVAudioCaptureMethod *method, double volume,
                                                          void *context);
// A passthrough output that ended by itself: its device went away and did
// not come back in time, or it was not there when the output was added (then
// on the adding thread, before the add returns). The back end has let it go
// (a remove of its id does nothing more).
typedef void (*MVAudioCaptureMethodOutputDeviceEndedCallback)(MVAudioCaptureMethod *method, int64_t deviceID,
                                                              void *context);
// A failure of the back end, with its reason in a few words (valid during
// the call).
typedef void (*MVAudioCaptureMethodErrorCallback)(MVAudioCaptureMethod *method, MVAudioCaptureError error,
                                                  const char *reason, void *context);

struct MVAudioCaptureMethod {
    void (*init)(MVAudioCaptureMethod *method);
    void (*start)(MVAudioCaptureMethod *method);
    void (*stop)(MVAudioCaptureMethod *method);
    void (*setEncodedFrameCallback)(MVAudioCaptureMethod *method, MVAudioCaptureMethodEncodedFrameCallback callback,
                                    void *context);
    void (*setRawFrameCallback)(MVAudioCaptureMethod *method, MVAudioCaptureMethodRawFrameCallback callback,
                                void *context);
    bool (*isOK)(MVAudioCaptureMethod *method);
    bool (*isRunning)(MVAudioCaptureMethod *method);
    // The format is lent for the life of the capture object.
    void (*setOutputFormat)(MVAudioCaptureMethod *method, TWAudioFormat *format);
    bool (*isPlaying)(MVAudioCaptureMethod *method);
    void (*setPauseState)(MVAudioCaptureMethod *method, uint8_t paused);
    void (*setAudioMode)(MVAudioCaptureMethod *method, TWAudioMode mode);
    void (*getRecorderFormat)(MVAudioCaptureMethod *method, TWAudioFormat **format);
    void (*setHasDataDiscontinuityCallback)(MVAudioCaptureMethod *method,
                                            MVAudioCaptureMethodDiscontinuityCallback callback);
    // The device lists answer a new reference (+1): a back end replaces its
    // lists when devices come and go, so a lent one could go under a caller.
    TWArray *(*getInputDevices)(MVAudioCaptureMethod *method);
    void (*setInputDevice)(MVAudioCaptureMethod *method, int64_t deviceID);
    TWArray *(*getOutputDevices)(MVAudioCaptureMethod *method);
    void (*addOutputDevice)(MVAudioCaptureMethod *method, int64_t deviceID);
    void (*removeOutputDevice)(MVAudioCaptureMethod *method, int64_t deviceID);
    void (*setInputDevicesChangedCallback)(MVAudioCaptureMethod *method,
                                           MVAudioCaptureMethodDevicesChangedCallback callback, void *context);
    void (*setOutputDevicesChangedCallback)(MVAudioCaptureMethod *method,
                                            MVAudioCaptureMethodDevicesChangedCallback callback, void *context);
    double (*getVolume)(MVAudioCaptureMethod *method);
    void (*setVolume)(MVAudioCaptureMethod *method, double volume);
    void (*setVolumeChangedCallback)(MVAudioCaptureMethod *method,
                                     MVAudioCaptureMethodVolumeChangedCallback callback, void *context);
    bool (*getMute)(MVAudioCaptureMethod *method);
    void (*setMute)(MVAudioCaptureMethod *method, bool mute);
    void (*setVolumeForDevice)(MVAudioCaptureMethod *method, double volume, int64_t deviceID);
    void (*setOutputDeviceEndedCallback)(MVAudioCaptureMethod *method,
                                         MVAudioCaptureMethodOutputDeviceEndedCallback callback,
                                         void *context);
    void (*setErrorCallback)(MVAudioCaptureMethod *method, MVAudioCaptureMethodErrorCallback callback,
                             void *context);
    void *context; // the back end's own object
};

// A zero-filled record for a back end to fill; ended by the back end with
// MVAudioCaptureMethodDestroy.
MVAudioCaptureMethod *MVAudioCaptureMethodCreate(void);
void MVAudioCaptureMethodDestroy(MVAudioCaptureMethod *method);

// Wrappers. Start, Stop, IsPlaying and GetRecorderFormat accept NULL.
void MVAudioCaptureMethodStart(MVAudioCaptureMethod *method);
void MVAudioCaptureMethodStop(MVAudioCaptureMethod *method);
void MVAudioCaptureSetEncodedFrameCallback(MVAudioCaptureMethod *method,
                                           MVAudioCaptureMethodEncodedFrameCallback callback, void *context);
void MVAudioCaptureSetRawFrameCallback(MVAudioCaptureMethod *method, MVAudioCaptureMethodRawFrameCallback callback,
                                       void *context);
bool MVAudioCaptureMethodIsOK(MVAudioCaptureMethod *method);
bool MVAudioCaptureMethodIsRunning(MVAudioCaptureMethod *method);
void MVAudioCaptureMethodSetOutputFormat(MVAudioCaptureMethod *method, TWAudioFormat *format);
bool MVAudioCaptureMethodIsPlaying(MVAudioCaptureMethod *method);
void MVAudioCaptureMethodSetPausedState(MVAudioCaptureMethod *method, uint8_t paused);
void MVAudioCaptureMethodSetAudioMode(MVAudioCaptureMethod *method, TWAudioMode mode);
TWAudioFormat *MVAudioCaptureMethodGetRecorderFormat(MVAudioCaptureMethod *method);
void MVAudioCaptureMethodSetHasDataDiscontinuityCallback(MVAudioCaptureMethod *method,
                                                         MVAudioCaptureMethodDiscontinuityCallback callback);
// A new reference (+1), NULL without a list.
TWArray *MVAudioCaptureMethodGetInputDevices(MVAudioCaptureMethod *method);
void MVAudioCaptureMethodSetInputDevice(MVAudioCaptureMethod *method, int64_t deviceID);
