// A sound server that refuses to record a source: record streams are opened
// on it up to the server's limit (PulseAudio allows 256 a source), so that no
// other recording of it starts until the filler goes. Needs a connection of
// its own to the server (PULSE_SERVER).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/linux/MVPulseClient.h"

struct SourceFiller {
    std::unique_ptr<MVPulseClient> client;
    std::vector<pa_stream *> streams;
    bool full = false; // the server refused one more: the source is full
    explicit SourceFiller(const std::string &source)
    {
        client = MVPulseClient::Connect("Test filler", "Test Filler");
        if (!client) return;
        MVPulseLock lock(client->loop());
        pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
        while (streams.size() < 1000) {
            pa_stream *stream = pa_stream_new(client->context(), "filler", &spec, nullptr);
            if (stream == nullptr) break;
            pa_stream_set_state_callback(
                stream,
                [](pa_stream *, void *loop) {
                    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
                },
                client->loop());
            // Held to the source: a server may move streams that were on its
            // default source when the default changes (PulseAudio does).
            if (pa_stream_connect_record(stream, source.c_str(), nullptr,
                                         pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE)) <
                    0 ||
                !Ready(stream)) {
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_unref(stream);
                full = pa_context_errno(client->context()) == PA_ERR_TOOLARGE;
                break;
            }
            streams.push_back(stream);
        }
    }
    // Waits until the server has answered the stream: true when it records.
    bool Ready(pa_stream *stream)
    {
        while (pa_stream_get_state(stream) == PA_STREAM_CREATING &&
               pa_context_get_state(client->context()) == PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(client->loop());
        return pa_stream_get_state(stream) == PA_STREAM_READY;
    }
    ~SourceFiller()
    {
        if (!client) return;
        // Each stream ends once the server answers its removal, so that a
        // recording started right after the filler goes finds room (closing
        // the connection alone frees them whenever the server gets to it).
        {
            MVPulseLock lock(client->loop());
            for (pa_stream *stream : streams) pa_stream_disconnect(stream);
            for (pa_stream *stream : streams) {
                while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) &&
                       pa_context_get_state(client->context()) == PA_CONTEXT_READY)
                    pa_threaded_mainloop_wait(client->loop());
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_unref(stream);
            }
        }
        client.reset();
    }
};
