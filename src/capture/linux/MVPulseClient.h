// MVPulseClient: one connection to the PulseAudio server (which PipeWire also
// serves) on a threaded main loop of its own, with blocking helpers for the
// few requests the audio back end and the driver installer make: the server's
// sinks, sources, streams and modules, the default sink, volumes, mute and
// module loading. Internal to the engine's Linux layer.
//
// The helpers lock the main loop themselves and wait for the server's answer;
// they must not be called from the main loop's thread (they answer failure
// there). Code that runs on that thread (stream callbacks, the subscription
// handler) holds the loop's lock already.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A port of a sink or source: one of the device's data sources (speakers,
// headphones, line out...).
struct MVPulsePort {
    std::string name;
    std::string description;
    bool available = true; // false when the server knows it is unplugged
};

struct MVPulseSink {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string driver;
    std::string driverVersion; // our own property "mirrovane.driver.version", empty when absent
    std::string sessionMark;   // our own property "mirrovane.session": the process that made it for its session
    uint32_t monitorSource = PA_INVALID_INDEX;
    uint32_t ownerModule = PA_INVALID_INDEX;
    pa_cvolume volume{};
    bool mute = false;
    std::vector<MVPulsePort> ports;
};

struct MVPulseSource {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    uint32_t monitorOfSink = PA_INVALID_INDEX;
    pa_cvolume volume{};
    bool mute = false;
    std::vector<MVPulsePort> ports;
};

struct MVPulseSinkInput {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    uint32_t client = PA_INVALID_INDEX;
};

struct MVPulseModule {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string argument;
};

struct MVPulseSnapshot {
    std::string serverName; // "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)" and the like
    std::string defaultSink;
    std::string defaultSource;
    std::vector<MVPulseSink> sinks;
    std::vector<MVPulseSource> sources;

    const MVPulseSink *sinkNamed(const std::string &name) const;
    const MVPulseSink *sinkWithIndex(uint32_t index) const;
    const MVPulseSource *sourceWithIndex(uint32_t index) const;
    const MVPulseSource *sourceNamed(const std::string &name) const;
};

// A PulseAudio volume as the engine's scalar (100 % = 1.0), within 0..1.
double MVPulseVolumeToScalar(const pa_cvolume &volume);

class MVPulseClient {
  public:
    // Connects to the server named by the environment (PULSE_SERVER, else the
    // user's session server); never starts a server. NULL (and a Warning)
    // when no server answers within the time-out. Without a server the
    // connection fails at once; a server that is there but busy may take
    // seconds to answer (over 5 s on a loaded machine), and a back end that
    // gave up on it stays without sound, so the limit is generous.
    // `cancel`, when given, ends the wait early once it is set; `quiet` logs a
    // failure at Debug (for a caller that keeps looking for a server).
    static std::unique_ptr<MVPulseClient> Connect(const char *clientName, const char *threadName,
                                                  int timeoutMilliseconds = 20000,
                                                  const std::atomic<bool> *cancel = nullptr, bool quiet = false);
    ~MVPulseClient();
    MVPulseClient(const MVPulseClient &) = delete;
    MVPulseClient &operator=(const MVPulseClient &) = delete;

    pa_threaded_mainloop *loop() const { return loop_; }
    pa_context *context() const { return context_; }
    bool isConnected() const;
    uint32_t clientIndex() const;

    // Called once when the connection to the server ends (the server went
    // away, or dropped this client): on the main loop's thread with the loop
    // locked, or at once on the caller's thread when it has ended already.
    // The client is of no further use then; a new one must be connected.
    void SetLostHandler(std::function<void()> handler);

    // Called on the main loop's thread, with the loop locked, for every event
    // of the mask; set before Subscribe.
    using EventHandler = std::function<void(pa_subscription_event_type_t type, uint32_t index)>;
    bool Subscribe(pa_subscription_mask_t mask, EventHandler handler);

    bool GetSnapshot(MVPulseSnapshot *snapshot);
    bool GetSinkInputs(std::vector<MVPulseSinkInput> *inputs);
    bool GetModules(std::vector<MVPulseModule> *modules);
    bool SetDefaultSink(const std::string &name);
    bool MoveSinkInput(uint32_t input, uint32_t sink);
    bool SetSinkVolume(uint32_t sink, uint8_t channels, double scalar);
    bool SetSinkVolume(uint32_t sink, const pa_cvolume &volume);
    bool SetSourceVolume(uint32_t source, uint8_t channels, double scalar);
    bool SetSinkMute(uint32_t sink, bool mute);
    // The module's index, or PA_INVALID_INDEX when the server refused it.
    uint32_t LoadModule(const std::string &name, const std::string &argument);
    bool UnloadModule(uint32_t index);

    // Waits for an operation while the caller holds the loop's lock; false
    // when it did not complete (NULL, cancelled, connection lost).
    bool WaitLocked(pa_operation *operation);

    // A new stream that carries `mark` (the property "mirrovane.stream"),
    // by which KillStreamMarked finds it in the server; the caller holds the
    // loop's lock. NULL when it could not be made.
    pa_stream *NewMarkedStreamLocked(const char *name, const pa_sample_spec &spec, const std::string &mark);
    // Ends a stream of this client's on the server's side, found by its mark
    // (a record stream when `record`, else a playback stream). libpulse lets
    // go of a stream only once the server has answered it; one the server
    // never answers (PipeWire's pulse server without its session manager)
    // would stay there for the connection's life. True when none is left.
    bool KillStreamMarked(bool record, const std::string &mark);

  private:
    MVPulseClient() = default;
    bool onLoopThread(const char *what) const;

    static void StateCallback(pa_context *context, void *userdata);

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    EventHandler handler_;
    std::function<void()> lostHandler_; // under the loop's lock
    bool lost_ = false;                 // under the loop's lock
};

// Locks a client's main loop for a scope.
class MVPulseLock {
  public:
    explicit MVPulseLock(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MVPulseLock() { pa_threaded_mainloop_unlock(loop_); }
    MVPulseLock(const MVPulseLock &) = delete;
    MVPulseLock &operator=(const MVPulseLock &) = delete;

  private:
    pa_threaded_mainloop *loop_;
};
