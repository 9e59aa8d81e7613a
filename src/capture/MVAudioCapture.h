// MVAudioCapture: the platform-neutral audio capture object. It sits on a
// back end's MVAudioCaptureMethod, dates each raw block, feeds it to the
// encoders of the requested modes (AAC-ELD, then ALAC, then Opus) and hands
// every packet to the owner with its TWAudioMode. Volume, mute, device choice
// and local passthrough go to the back end; its change notices come back.
//
// Threads: blocks and packets arrive on the back end's delivery thread;
// Start, Stop and the mode setters may be called from any other thread.
// No owner callback runs after MVAudioCaptureStop (for packets) or
// MVAudioCaptureDestroy (for anything) has returned; the owner must not hold a
// lock in those calls that its callbacks also take. Stop may be called from
// inside an owner callback.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "audio-tools/TWAudioFormat.h"
#include "capture/MVAudioCaptureMethod.h"

typedef struct MVAudioCapture MVAudioCapture;

typedef void (*MVAudioCaptureEncodedFrameCallback)(MVAudioCapture *capture, const void *data, uint32_t length,
                                                   struct timeval time, uint64_t elapsedMilliseconds,
                                                   TWAudioMode mode, void *context);
// A failure of the back end (kMVAudioCaptureErrorCannotRecord: a start
// recorded nothing), with its reason in a few words, valid during the call.
// On a thread of the back end's, never inside the start that failed.
typedef void (*MVAudioCaptureErrorCallback)(MVAudioCapture *capture, MVAudioCaptureError error,
                                            const char *reason, void *context);
typedef void (*MVAudioCaptureVolumeChangedCallback)(MVAudioCapture *capture, double volume, void *context);
typedef void (*MVAudioCaptureDevicesChangedCallback)(MVAudioCapture *capture, void *context);
typedef void (*MVAudioCaptureDiscontinuityCallback)(MVAudioCapture *capture, void *context);
// A passthrough output (MVAudioCaptureAddOutputDevice) that ended by itself:
// its device went away, or was not there when it was added (then before the
// add returns). The back end has let it go already.
typedef void (*MVAudioCaptureOutputDeviceEndedCallback)(MVAudioCapture *capture, int64_t deviceID,
                                                        void *context);

// Installs the capture's handlers in the record. The record must outlive the
// capture object.
MVAudioCapture *MVAudioCaptureCreate(MVAudioCaptureMethod *method);
// Stops, takes the handlers out of the record and frees the capture.
void MVAudioCaptureDestroy(MVAudioCapture *capture);
void MVAudioCaptureSetCallbacks(MVAudioCapture *capture, MVAudioCaptureEncodedFrameCallback encodedFrame,
                                MVAudioCaptureErrorCallback error, MVAudioCaptureVolumeChangedCallback volumeChanged,
                                MVAudioCaptureDevicesChangedCallback inputDevicesChanged,
                                MVAudioCaptureDevicesChangedCallback outputDevicesChanged, void *context);
// The owner's handler for gaps a back end reports; called with the context of
// MVAudioCaptureSetCallbacks.
void MVAudioCaptureSetDiscontinuityCallback(MVAudioCapture *capture, MVAudioCaptureDiscontinuityCallback callback);
// The owner's handler for passthrough outputs that ended by themselves;
// called with the context of MVAudioCaptureSetCallbacks.
void MVAudioCaptureSetOutputDeviceEndedCallback(MVAudioCapture *capture,
                                                MVAudioCaptureOutputDeviceEndedCallback callback);

// When the back end is not running, the next block restarts the elapsed count.
void MVAudioCaptureStart(MVAudioCapture *capture);
// Stops the back end, waits for a block in progress, then ends the encoders:
// the first block after the next start makes fresh ones.
void MVAudioCaptureStop(MVAudioCapture *capture);
void MVAudioCaptureSetPauseState(MVAudioCapture *capture, bool paused);
void MVAudioCaptureSetAudioMode(MVAudioCapture *capture, TWAudioMode mode);
TWAudioMode MVAudioCaptureGetAudioMode(MVAudioCapture *capture);
void MVAudioCaptureSetEncoderModes(MVAudioCapture *capture, TWAudioMode modes);
TWAudioMode MVAudioCaptureGetAudioModes(MVAudioCapture *capture);
bool MVAudioCaptureIsPlaying(MVAudioCapture *capture);
bool MVAudioCaptureIsOK(MVAudioCapture *capture);
bool MVAudioCaptureIsRunning(MVAudioCapture *capture);

// Volumes are the back end's scalar, 0.0 to 1.0; values outside are clamped.
double MVAudioCaptureGetVolume(MVAudioCapture *capture);
void MVAudioCaptureSetVolume(MVAudioCapture *capture, double volume);
bool MVAudioCaptureGetMute(MVAudioCapture *capture);
void MVAudioCaptureSetMute(MVAudioCapture *capture, bool mute);
void MVAudioCaptureSetVolumeForDevice(MVAudioCapture *capture, double volume, int64_t deviceID);
// A receiver volume in dB (-30..0, -144 for mute) as the scalar above:
// (dB + 30) / 30 within 0..1.
double MVAudioCaptureVolumeFromDecibels(float decibels);

// The device lists are new references (+1), NULL without a list: the back
// end replaces its lists when devices come and go.
TWArray *MVAudioCaptureGetInputDevices(MVAudioCapture *capture);
void MVAudioCaptureSetInputDevice(MVAudioCapture *capture, int64_t deviceID);
TWArray *MVAudioCaptureGetOutputDevices(MVAudioCapture *capture);
void MVAudioCaptureAddOutputDevice(MVAudioCapture *capture, int64_t deviceID);
void MVAudioCaptureRemoveOutputDevice(MVAudioCapture *capture, int64_t deviceID);
