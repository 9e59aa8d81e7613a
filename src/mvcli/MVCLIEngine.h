// mvcli's engine: the start-up of the desktop program less its interface
// (logging to standard error, the AirPlay pairing store, the H.264 back ends,
// the X11 capture or the test pattern without DISPLAY, PulseAudio when a
// command needs sound, XTest, the connection controller), the output of event
// and status lines (text or one JSON object a line on standard output), the
// main queue with a tick, and the signals.
//
// Everything the engine's callbacks report is posted to the main queue; the
// command runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capture/linux/MVAudioCapturePulse.h"
#include "capture/linux/MVX11Capture.h"
#include "mirrovane-common/MVConnectionController.h"
#include "mvcli/MVCLIArguments.h"

// One field of an output line: a text or a number.
struct MVCLIField {
    std::string key;
    std::string text;
    double number = 0.0;
    bool isNumber = false;
    MVCLIField(std::string k, std::string v) : key(std::move(k)), text(std::move(v)) {}
    MVCLIField(std::string k, double v) : key(std::move(k)), number(v), isNumber(true) {}
};

// Prints one line on standard output: with json one object
// {"event":...,fields...}, else "event: key=value ...".
void MVCLIPrint(bool json, const std::string &event, const std::vector<MVCLIField> &fields);
// JSON string escaping (quotes included).
std::string MVCLIJSONString(const std::string &text);

// What failed and what to try, in one line, for a receiver (may be NULL) the
// engine reported failed with the error type; wantsAudio when audio was asked
// of it (false when it was to play a media file); wasConnected when it had
// been connected, so that it went away rather than could not be reached;
// captureFailure, for kMVConnectionErrorAudioCapture, why the system's audio
// could not be recorded (MVNetworkClientCopyAudioCaptureFailure).
std::string MVCLIFailureText(const MVDevice *device, int32_t errorType, bool wantsAudio,
                             bool wasConnected = false, const std::string &captureFailure = "");
// Why the engine's audio capture last could not record ("" when it never failed).
std::string MVCLIAudioCaptureFailure(MVConnectionController *controller);
// Prints the failure: "failed: MESSAGE" as text, or the "failed" event with
// name, address, message and error_type (when not 0) as JSON.
void MVCLIPrintFailure(bool json, const MVDevice *device, const std::string &message, int32_t errorType);

struct MVCLIEngineConfig {
    bool wantsAudio = false;        // PulseAudio capture
    bool preferTestPattern = false; // the test pattern even with DISPLAY
    int32_t patternWidth = 1280, patternHeight = 720;
    bool remote = false;            // serve the phone remote (never stored)
};

struct MVCLIEngine;

// How long a stop (SIGINT, SIGTERM, `mvcli stop`) may take before the process
// ends at once with 130: long enough for one that makes progress (on a busy
// machine, ending a mirroring session that has just started waits for its
// encoder to open and its threads to end, seconds at times), so that only
// one that hangs (a sound server that does not answer) reaches it.
constexpr std::chrono::milliseconds kMVCLIInterruptGrace{10000};
// How long that forced end then waits for the sound server to give the
// default output back and take away the sink this run made, before it ends
// saying what it left: a server that hangs (or a driver check waiting on one
// that just answered) holds them for good, while a server on a busy machine
// may take seconds to answer a new connection.
constexpr std::chrono::milliseconds kMVCLIForcedCleanupGrace{10000};

// Called on the main queue.
struct MVCLIEngineHandlers {
    std::function<void(MVDevice *device)> connected;
    std::function<void(MVDevice *device, int32_t errorType)> disconnected;
    // `shown` is a copy to read from; the answer goes to `record`, the
    // controller's own.
    std::function<void(MVDevice *shown, MVDevice *record)> wantsPassword;
    std::function<void(MVDevice *device, const std::string &message, int32_t errorType)> error;
    std::function<void()> listChanged;
    std::function<void()> tick;  // every 250 ms
    // SIGINT, SIGTERM or `mvcli stop`: the command ends its work and calls
    // MVCLIEngineFinish (within kMVCLIInterruptGrace, else the process ends
    // with 130 anyway).
    std::function<void()> interrupted;
};

// Blocks SIGINT and SIGTERM in every thread (call before any thread starts).
void MVCLIBlockSignals(void);

// NULL (with the reason in *error) when the engine cannot start.
MVCLIEngine *MVCLIEngineCreate(const MVCLIOptions &options, const MVCLIEngineConfig &config, std::string *error);
void MVCLIEngineSetHandlers(MVCLIEngine *engine, MVCLIEngineHandlers handlers);
// Runs the main queue until MVCLIEngineFinish; answers its exit code.
int MVCLIEngineRun(MVCLIEngine *engine);
void MVCLIEngineFinish(MVCLIEngine *engine, int exitCode);
// Before work on this thread between two runs that the engine may answer at
// once (a local output connects as it is asked): its reports reach the
// handlers again, as during a run. The end of a run had them dropped.
void MVCLIEngineReopen(MVCLIEngine *engine);
// Ends the controller and the capture back ends; restores the default
// sound output when the engine made the loopback sink the default.
void MVCLIEngineDestroy(MVCLIEngine *engine);

MVConnectionController *MVCLIEngineGetController(MVCLIEngine *engine);
MVOHTTPHeaderSettings *MVCLIEngineGetHeaderSettings(MVCLIEngine *engine);
MVVideoX11Capture *MVCLIEngineGetX11Capture(MVCLIEngine *engine);  // NULL on the test pattern
MVAudioCapturePulse *MVCLIEngineGetPulse(MVCLIEngine *engine);     // NULL without sound
bool MVCLIEngineIsJSON(MVCLIEngine *engine);
// Seconds since the engine started (steady clock).
double MVCLIEngineElapsed(MVCLIEngine *engine);
// Whether SIGINT, SIGTERM or `mvcli stop` came: work that holds the main queue
// (a prompt) gives way so that the command's interrupt handler can run.
bool MVCLIEngineWasInterrupted(MVCLIEngine *engine);

// The pid file a streaming mvcli keeps in the configuration folder, so that
// `mvcli stop` finds it. Written by MVCLIEngineClaimPidFile, removed at destroy.
std::string MVCLIPidFilePath(void);
void MVCLIEngineClaimPidFile(MVCLIEngine *engine);
