#include "capture/linux/MVPulseClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "twfoundation/logger/TWLog.h"

namespace {

const char *kTag = "CAPTURE";

void Signal(pa_threaded_mainloop *loop)
{
    pa_threaded_mainloop_signal(loop, 0);
}

struct SuccessWait {
    pa_threaded_mainloop *loop;
    bool success = false;
};

void SuccessCallback(pa_context *, int success, void *userdata)
{
    auto *wait = static_cast<SuccessWait *>(userdata);
    wait->success = success != 0;
    Signal(wait->loop);
}

std::string Text(const char *text)
{
    return text != nullptr ? std::string(text) : std::string();
}

template <typename T> struct ListWait {
    pa_threaded_mainloop *loop;
    std::vector<T> *items;
};

} // namespace

const MVPulseSink *MVPulseSnapshot::sinkNamed(const std::string &name) const
{
    for (const auto &sink : sinks) {
        if (sink.name == name) return &sink;
    }
    return nullptr;
}

const MVPulseSink *MVPulseSnapshot::sinkWithIndex(uint32_t index) const
{
    for (const auto &sink : sinks) {
        if (sink.index == index) return &sink;
    }
    return nullptr;
}

const MVPulseSource *MVPulseSnapshot::sourceWithIndex(uint32_t index) const
{
    for (const auto &source : sources) {
        if (source.index == index) return &source;
    }
    return nullptr;
}

const MVPulseSource *MVPulseSnapshot::sourceNamed(const std::string &name) const
{
    for (const auto &source : sources) {
        if (source.name == name) return &source;
    }
    return nullptr;
}

double MVPulseVolumeToScalar(const pa_cvolume &volume)
{
    if (!pa_cvolume_valid(&volume)) return 1.0;
    double scalar = double(pa_cvolume_avg(&volume)) / double(PA_VOLUME_NORM);
    return std::clamp(scalar, 0.0, 1.0);
}

std::unique_ptr<MVPulseClient> MVPulseClient::Connect(const char *clientName, const char *threadName,
                                                      int timeoutMilliseconds, const std::atomic<bool> *cancel,
                                                      bool quiet)
{
    const TWLogLevel failure = quiet ? kTWLogLevelDebug : kTWLogLevelWarning;
    std::unique_ptr<MVPulseClient> client(new MVPulseClient);
    client->loop_ = pa_threaded_mainloop_new();
    if (client->loop_ == nullptr) {
        TW_LOGW(kTag, "PulseAudio: no main loop");
        return nullptr;
    }
    pa_threaded_mainloop_set_name(client->loop_, threadName);
    client->context_ = pa_context_new(pa_threaded_mainloop_get_api(client->loop_), clientName);
    if (client->context_ == nullptr) {
        TW_LOGW(kTag, "PulseAudio: no context");
        return nullptr;
    }
    pa_context_set_state_callback(client->context_, StateCallback, client.get());
    if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // No sound server (a headless machine): those who need sound say so.
        TW_LOG_AT(quiet ? kTWLogLevelDebug : kTWLogLevelInfo, kTag, "PulseAudio: cannot connect: %s",
               pa_strerror(pa_context_errno(client->context_)));
        return nullptr;
    }
    if (pa_threaded_mainloop_start(client->loop_) < 0) {
        TW_LOGW(kTag, "PulseAudio: main loop did not start");
        return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        pa_context_state_t state;
        {
            MVPulseLock lock(client->loop_);
            state = pa_context_get_state(client->context_);
        }
        if (state == PA_CONTEXT_READY) break;
        if (PA_CONTEXT_IS_GOOD(state) && cancel != nullptr && cancel->load()) return nullptr;
        if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() >= deadline) {
            if (PA_CONTEXT_IS_GOOD(state)) {
                TW_LOG_AT(failure, kTag, "PulseAudio: the server did not answer within %d ms", timeoutMilliseconds);
            } else {
                TW_LOG_AT(failure, kTag, "PulseAudio: no server answered (%s)",
                       pa_strerror(pa_context_errno(client->context_)));
            }
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return client;
}

void MVPulseClient::StateCallback(pa_context *context, void *userdata)
{
    auto *self = static_cast<MVPulseClient *>(userdata);
    pa_context_state_t state = pa_context_get_state(context);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !self->lost_) {
        self->lost_ = true;
        if (self->lostHandler_) self->lostHandler_();
    }
    Signal(self->loop_);
}

void MVPulseClient::SetLostHandler(std::function<void()> handler)
{
    MVPulseLock lock(loop_);
    lostHandler_ = std::move(handler);
    // Ended before the handler was there: it hears of it now.
    pa_context_state_t state = pa_context_get_state(context_);
    if (!lost_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) lost_ = true;
    if (lost_ && lostHandler_) lostHandler_();
}

MVPulseClient::~MVPulseClient()
{
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool MVPulseClient::onLoopThread(const char *what) const
{
    if (pa_threaded_mainloop_in_thread(loop_)) {
        TW_LOGE(kTag, "PulseAudio: %s called on the main loop's own thread", what);
        return true;
    }
    return false;
}

bool MVPulseClient::isConnected() const
{
    MVPulseLock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

uint32_t MVPulseClient::clientIndex() const
{
    MVPulseLock lock(loop_);
    return pa_context_get_index(context_);
}

bool MVPulseClient::WaitLocked(pa_operation *operation)
{
    if (operation == nullptr) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_operation_cancel(operation);
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

pa_stream *MVPulseClient::NewMarkedStreamLocked(const char *name, const pa_sample_spec &spec,
                                                const std::string &mark)
{
    pa_proplist *properties = pa_proplist_new();
    if (properties == nullptr) return nullptr;
    pa_proplist_sets(properties, "mirrovane.stream", mark.c_str());
    pa_stream *stream = pa_stream_new_with_proplist(context_, name, &spec, nullptr, properties);
    pa_proplist_free(properties);
    return stream;
}

bool MVPulseClient::KillStreamMarked(bool record, const std::string &mark)
{
    if (onLoopThread("KillStreamMarked")) return false;
    MVPulseLock lock(loop_);
    struct Find {
        pa_threaded_mainloop *loop;
        uint32_t client;
        const std::string &mark;
        uint32_t found = PA_INVALID_INDEX;
        void Note(uint32_t index, uint32_t owner, const pa_proplist *properties)
        {
            const char *value = pa_proplist_gets(properties, "mirrovane.stream");
            if (owner == client && value != nullptr && mark == value) found = index;
        }
    } find{loop_, pa_context_get_index(context_), mark};
    pa_operation *list;
    if (record) {
        list = pa_context_get_source_output_info_list(
            context_,
            [](pa_context *, const pa_source_output_info *info, int eol, void *userdata) {
                auto *find = static_cast<Find *>(userdata);
                if (eol == 0 && info != nullptr) find->Note(info->index, info->client, info->proplist);
                if (eol != 0) Signal(find->loop);
            },
            &find);
    } else {
        list = pa_context_get_sink_input_info_list(
            context_,
            [](pa_context *, const pa_sink_input_info *info, int eol, void *userdata) {
                auto *find = static_cast<Find *>(userdata);
                if (eol == 0 && info != nullptr) find->Note(info->index, info->client, info->proplist);
                if (eol != 0) Signal(find->loop);
            },
            &find);
    }
    if (!WaitLocked(list)) return false;
    if (find.found == PA_INVALID_INDEX) return true;
    SuccessWait wait{loop_};
    pa_operation *kill = record ? pa_context_kill_source_output(context_, find.found, SuccessCallback, &wait)
                                : pa_context_kill_sink_input(context_, find.found, SuccessCallback, &wait);
    return WaitLocked(kill) && wait.success;
}

bool MVPulseClient::Subscribe(pa_subscription_mask_t mask, EventHandler handler)
{
    if (onLoopThread("Subscribe")) return false;
    MVPulseLock lock(loop_);
    handler_ = std::move(handler);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context *, pa_subscription_event_type_t type, uint32_t index, void *userdata) {
            auto *self = static_cast<MVPulseClient *>(userdata);
            if (self->handler_) self->handler_(type, index);
        },
        this);
    SuccessWait wait{loop_};
    return WaitLocked(pa_context_subscribe(context_, mask, SuccessCallback, &wait)) && wait.success;
}

bool MVPulseClient::GetSnapshot(MVPulseSnapshot *snapshot)
{
    if (onLoopThread("GetSnapshot")) return false;
    *snapshot = MVPulseSnapshot();
    MVPulseLock lock(loop_);
    struct ServerWait {
        pa_threaded_mainloop *loop;
        MVPulseSnapshot *snapshot;
    } serverWait{loop_, snapshot};
    bool ok = WaitLocked(pa_context_get_server_info(
        context_,
        [](pa_context *, const pa_server_info *info, void *userdata) {
            auto *wait = static_cast<ServerWait *>(userdata);
            if (info != nullptr) {
                wait->snapshot->serverName = Text(info->server_name);
                wait->snapshot->defaultSink = Text(info->default_sink_name);
                wait->snapshot->defaultSource = Text(info->default_source_name);
            }
            Signal(wait->loop);
        },
        &serverWait));
    ListWait<MVPulseSink> sinks{loop_, &snapshot->sinks};
    ok = ok && WaitLocked(pa_context_get_sink_info_list(
                   context_,
                   [](pa_context *, const pa_sink_info *info, int eol, void *userdata) {
                       auto *wait = static_cast<ListWait<MVPulseSink> *>(userdata);
                       if (eol == 0 && info != nullptr) {
                           MVPulseSink sink;
                           sink.index = info->index;
                           sink.name = Text(info->name);
                           sink.description = Text(info->description);
                           sink.driver = Text(info->driver);
                           sink.driverVersion =
                               Text(pa_proplist_gets(info->proplist, "mirrovane.driver.version"));
                           sink.sessionMark = Text(pa_proplist_gets(info->proplist, "mirrovane.session"));
                           sink.monitorSource = info->monitor_source;
                           sink.ownerModule = info->owner_module;
                           sink.volume = info->volume;
                           sink.mute = info->mute != 0;
                           for (uint32_t i = 0; i < info->n_ports && info->ports != nullptr; i++) {
                               const pa_sink_port_info *port = info->ports[i];
                               if (port == nullptr) continue;
                               sink.ports.push_back(MVPulsePort{Text(port->name), Text(port->description),
                                                                port->available != PA_PORT_AVAILABLE_NO});
                           }
                           wait->items->push_back(std::move(sink));
                       }
                       if (eol != 0) Signal(wait->loop);
                   },
                   &sinks));
    ListWait<MVPulseSource> sources{loop_, &snapshot->sources};
    ok = ok && WaitLocked(pa_context_get_source_info_list(
                   context_,
                   [](pa_context *, const pa_source_info *info, int eol, void *userdata) {
                       auto *wait = static_cast<ListWait<MVPulseSource> *>(userdata);
                       if (eol == 0 && info != nullptr) {
                           MVPulseSource source;
                           source.index = info->index;
                           source.name = Text(info->name);
                           source.description = Text(info->description);
                           source.monitorOfSink = info->monitor_of_sink;
                           source.volume = info->volume;
                           source.mute = info->mute != 0;
                           for (uint32_t i = 0; i < info->n_ports && info->ports != nullptr; i++) {
                               const pa_source_port_info *port = info->ports[i];
                               if (port == nullptr) continue;
                               source.ports.push_back(MVPulsePort{Text(port->name), Text(port->description),
                                                                  port->available != PA_PORT_AVAILABLE_NO});
                           }
                           wait->items->push_back(std::move(source));
                       }
                       if (eol != 0) Signal(wait->loop);
                   },
                   &sources));
    return ok;
}

bool MVPulseClient::GetSinkInputs(std::vector<MVPulseSinkInput> *inputs)
{
    if (onLoopThread("GetSinkInputs")) return false;
    inputs->clear();
    MVPulseLock lock(loop_);
    ListWait<MVPulseSinkInput> wait{loop_, inputs};
    return WaitLocked(pa_context_get_sink_input_info_list(
        context_,
        [](pa_context *, const pa_sink_input_info *info, int eol, void *userdata) {
            auto *wait = static_cast<ListWait<MVPulseSinkInput> *>(userdata);
            if (eol == 0 && info != nullptr) wait->items->push_back({info->index, info->sink, info->client});
            if (eol != 0) Signal(wait->loop);
        },
        &wait));
}

bool MVPulseClient::GetModules(std::vector<MVPulseModule> *modules)
{
    if (onLoopThread("GetModules")) return false;
    modules->clear();
    MVPulseLock lock(loop_);
    ListWait<MVPulseModule> wait{loop_, modules};
    return WaitLocked(pa_context_get_module_info_list(
        context_,
        [](pa_context *, const pa_module_info *info, int eol, void *userdata) {
            auto *wait = static_cast<ListWait<MVPulseModule> *>(userdata);
            if (eol == 0 && info != nullptr)
                wait->items->push_back({info->index, Text(info->name), Text(info->argument)});
            if (eol != 0) Signal(wait->loop);
        },
        &wait));
}

bool MVPulseClient::SetDefaultSink(const std::string &name)
{
    if (onLoopThread("SetDefaultSink")) return false;
    MVPulseLock lock(loop_);
    SuccessWait wait{loop_};
    return WaitLocked(pa_context_set_default_sink(context_, name.c_str(), SuccessCallback, &wait)) &&
           wait.success;
}

bool MVPulseClient::MoveSinkInput(uint32_t input, uint32_t sink)
{
    if (onLoopThread("MoveSinkInput")) return false;
    MVPulseLock lock(loop_);
    SuccessWait wait{loop_};
    return WaitLocked(pa_context_move_sink_input_by_index(context_, input, sink, SuccessCallback, &wait)) &&
           wait.success;
}

namespace {
pa_cvolume ScalarVolume(uint8_t channels, double scalar)
{
    pa_cvolume volume;
    double clamped = std::clamp(scalar, 0.0, 1.0);
    pa_cvolume_set(&volume, std::clamp<uint8_t>(channels, 1, PA_CHANNELS_MAX),
                   pa_volume_t(std::lround(clamped * double(PA_VOLUME_NORM))));
    return volume;
}
} // namespace

bool MVPulseClient::SetSinkVolume(uint32_t sink, uint8_t channels, double scalar)
{
    if (onLoopThread("SetSinkVolume")) return false;
    pa_cvolume volume = ScalarVolume(channels, scalar);
    MVPulseLock lock(loop_);
    SuccessWait wait{loop_};
    return WaitLocked(pa_context_set_sink_volume_by_index(context_, sink, &volume, SuccessCallback, &wait)) &&
           wait.success;
}

bool MVPulseClient::SetSinkVolume(uint32_t sink, const pa_cvolume &volume)
{
    if (onLoopThread("SetSinkVolume") || !pa_cvolume_valid(&volume)) return false;
    MVPulseLock lock(loop_);
    SuccessWait wait{loop_};
    return WaitLocked(pa_context_set_sink_volume_by_index(context_, sink, &volume, SuccessCallback, &wait)) &&
           wait.success;
}

bool MVPulseClient::SetSourceVolume(uint32_t source, uint8_t channels, double scalar)
{
    if (onLoopThread("SetSourceVolume")) return false;
    pa_cvolume volume = ScalarVolume(channels, scalar);
    MVPulseLock lock(loop_);
    SuccessWait wait{loop_};
    return WaitLocked(
               pa_context_set_source_volume_by_index(context_, source, &volume, SuccessCallback, &wait)) &&
           wait.success;
}

bool MVPulseClient::SetSinkMute(uint32_t sink, bool mute)
{
    if (onLoopThread("SetSinkMute")) return false;
    MVPulseLock lock(loop_);
    SuccessWait wait{loop_};
    return WaitLocked(
               pa_context_set_sink_mute_by_index(context_, sink, mute ? 1 : 0, SuccessCallback, &wait)) &&
           wait.success;
}

uint32_t MVPulseClient::LoadModule(const std::string &name, const std::string &argument)
{
    if (onLoopThread("LoadModule")) return PA_INVALID_INDEX;
    MVPulseLock lock(loop_);
    struct IndexWait {
        pa_threaded_mainloop *loop;
        uint32_t index = PA_INVALID_INDEX;
    } wait{loop_};
    bool ok = WaitLocked(pa_context_load_module(
        context_, name.c_str(), argument.c_str(),
        [](pa_context *, uint32_t index, void *userdata) {
            auto *wait = static_cast<IndexWait *>(userdata);
            wait->index = index;
            Signal(wait->loop);
        },
        &wait));
    return ok ? wait.index : PA_INVALID_INDEX;
}

bool MVPulseClient::UnloadModule(uint32_t index)
{
    if (onLoopThread("UnloadModule")) return false;
    MVPulseLock lock(loop_);
    SuccessWait wait{loop_};
    return WaitLocked(pa_context_unload_module(context_, index, SuccessCallback, &wait)) && wait.success;
}
