// MVAudioCapturePulse: the Linux back end of system-audio capture, on the
// PulseAudio client API (served by PulseAudio and by PipeWire's pulse server).
//
// The loopback device is a null sink named "Mirrovane" (loaded by the driver
// installer). While capturing, that sink is the default output and the
// streams that were playing are moved onto it; its monitor is recorded at
// 44100 Hz, stereo, interleaved 32-bit float, in blocks of at most 1024
// frames that the "Audio Capture Mac" thread hands to the raw-frame callback
// of the MVAudioCaptureMethod record. On stop (and, after a crash, at the next
// creation) the previous default sink is given back and the streams return to
// it; the sink to give back is kept in the key-value store "AudioCapture" so
// that it survives a crash.
//
// The back end also keeps the input (sources) and output (sinks) device lists
// with their change notices, reports volume and mute changes of the device it
// records, and can play the captured audio through to other sinks.
//
// A start asks the server for the recording and returns: the stream starts
// on the server's time, and only once it records is the default output
// taken. A recording the server refuses, or does not start within a few
// seconds (PipeWire's pulse server never answers while its session manager
// is not running), is let go of and reported through the error callback with
// the reason; a stop ends one on its way at once. Local outputs' playback
// starts the same way.
//
// Callbacks run on the back end's own threads ("Audio Capture Mac" for
// blocks, "Audio Devices" for device, volume, driver, error and server
// notices), never after MVAudioCapturePulseDestroy has returned, never after
// the stop slot has returned for blocks (unless the stop was made from inside
// a block), and never after the slot that replaced or cleared them has
// returned (unless it was called from inside that callback).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/MVAudioCaptureMethod.h"

struct MVPulseSnapshot;

typedef struct MVAudioCapturePulse MVAudioCapturePulse;

// The sink name (and description) of the loopback device.
extern const char *const kMVAudioCapturePulseLoopbackName; // "Mirrovane"

// Connects to the sound server, reads the devices and sets up the engine
// (giving back a default sink left over from a crashed run). A back end is
// returned even without a server or a loopback device; it then answers
// isOK false (and goes on looking for a server).
MVAudioCapturePulse *MVAudioCapturePulseCreate(void);
// Stops capture and the passthrough outputs and frees the back end and its
// record. Not to be called from inside the back end's own callbacks.
void MVAudioCapturePulseDestroy(MVAudioCapturePulse *capture);
// The filled record; its context is the back end. Lent for the back end's life.
MVAudioCaptureMethod *MVAudioCapturePulseGetCaptureMethod(MVAudioCapturePulse *capture);

bool MVAudioCapturePulseIsOk(MVAudioCapturePulse *capture);
bool MVAudioCapturePulseIsRunning(MVAudioCapturePulse *capture);
// Gives the system its default output back (called on quit, also while
// capturing); true when nothing failed.
bool MVAudioCapturePulseSelectDefaultDevice(MVAudioCapturePulse *capture);
// Rebuilds the device lists now (they also follow the server's notices) and
// reports them through the device-list callbacks.
void MVAudioCapturePulseUpdateDeviceList(MVAudioCapturePulse *capture);

// Posted on the default TWNotificationCenter (no object) on the "Audio
// Devices" thread whenever the loopback device comes or goes.
#define kMVAudioCapturePulseFoundAudioDriverNotification "MVAudioMacCaptureFoundAudioDriverNotification"

// The same as a callback: called on the "Audio Devices" thread whenever the
// loopback device comes or goes.
typedef void (*MVAudioCapturePulseDriverCallback)(MVAudioCapturePulse *capture, bool present, void *context);
void MVAudioCapturePulseSetAudioDriverCallback(MVAudioCapturePulse *capture,
                                               MVAudioCapturePulseDriverCallback callback, void *context);

// The sound server's going and coming back (PulseAudio and PipeWire restart
// after a crash, an update or a change of settings). The back end follows it:
// while no server answers, a running capture goes on delivering silence at
// the recording's rate, and the server is looked for again; once one answers
// (again, or for the first time when the back end was made without one) the
// owner hears of it first, so that it can make in that server what it had
// made in the last (the loopback sink of its session), then the back end
// reads the devices again, sets the engine up as at creation, local outputs
// play again through their sinks (found by name, with their volume and mute),
// the chosen input is found again by its name (System Audio when it is gone),
// and a running capture takes the default output again and records once
// more.
// Called on the "Audio Devices" thread, each state once per connection:
typedef enum MVAudioCapturePulseServerState {
    kMVAudioCapturePulseServerGone = 0,    // the server went away: silence
    kMVAudioCapturePulseServerAnswers = 1, // a server answers; its devices are read next
    // The back end uses that server: its devices are read and, when a
    // capture runs, it records again. A capture that cannot record yet (no
    // loopback device there, or a recording the server refused, which is
    // tried again) makes this wait until it does.
    kMVAudioCapturePulseServerReady = 2,
} MVAudioCapturePulseServerState;
// When set, the callback hears the present state soon after (Answers, then
// Ready, while a server answers). The engine logs each change once (Warning
// when the server went away, Info when it is back).
typedef void (*MVAudioCapturePulseServerCallback)(MVAudioCapturePulse *capture,
                                                  MVAudioCapturePulseServerState state, void *context);
void MVAudioCapturePulseSetServerCallback(MVAudioCapturePulse *capture, MVAudioCapturePulseServerCallback callback,
                                          void *context);
// Whether a sound server answers the back end now.
bool MVAudioCapturePulseIsConnected(MVAudioCapturePulse *capture);
// Whether a capture runs and records the sound server (not silence, nor a
// recording still on its way).
bool MVAudioCapturePulseIsRecording(MVAudioCapturePulse *capture);
// Set once the back end is being destroyed: a long wait made in one of its
// callbacks (a connect to the sound server in the server callback) that
// watches it ends early, so that the destroy keeps its own bound.
const std::atomic<bool> *MVAudioCapturePulseGetClosingFlag(MVAudioCapturePulse *capture);

// The data sources of a device: its PulseAudio ports, as {"id" (the port's
// name), "name" (its description)} dictionaries, the sink's (output) first,
// then the source's (input); a new array, empty for an unknown device.
TWArray *MVAudioCapturePulseAudioSources(MVAudioCapturePulse *capture, int64_t deviceId);

// One entry of the working device lists: a device, or, for a device with two
// or more data sources, one of them ("sid" set). A device with one source is
// named after it, one without after itself.
struct MVAudioDeviceEntry {
    uint32_t id;
    std::string name;
    std::string sid; // the port's name; empty for a whole device
};
// The input entries (sources that are not monitors, and the loopback monitor
// as "System Audio") and the output entries (sinks but the loopback sink and
// AirPlay sinks), in the server's order.
std::vector<MVAudioDeviceEntry> MVAudioCapturePulseInputEntries(const MVPulseSnapshot &snapshot,
                                                                int64_t loopbackSource);
std::vector<MVAudioDeviceEntry> MVAudioCapturePulseOutputEntries(const MVPulseSnapshot &snapshot,
                                                                 int64_t loopbackSink);
