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
// Callbacks run on the back end's own threads ("Audio Capture Mac" for
// blocks, "Audio Devices" for device, volume, driver and server notices),
// never after MVAudioCapturePulseDestroy has returned, and never after the
// stop slot has returned for blocks (unless the stop was made from inside a
// block).
#pragma once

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
// reads the devices again, sets the engine up as at creation, and a running
// capture takes the default output again and records once more.
// Called on the "Audio Devices" thread, with connected false when the server
// went away and true each time the back end has connected to one; when set
// while connected, it is called once with true soon after. The engine logs
// each change once (Warning when the server went away, Info when it is back).
typedef void (*MVAudioCapturePulseServerCallback)(MVAudioCapturePulse *capture, bool connected, void *context);
void MVAudioCapturePulseSetServerCallback(MVAudioCapturePulse *capture, MVAudioCapturePulseServerCallback callback,
                                          void *context);
// Whether a sound server answers the back end now.
bool MVAudioCapturePulseIsConnected(MVAudioCapturePulse *capture);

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
