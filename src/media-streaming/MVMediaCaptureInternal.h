// The media capture's record. Not part of the public interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "media-streaming/MVMediaCapture.h"
#include "media-streaming/MVReadHookInternal.h"

// Two locks: `operation` serialises the owner's operations (which call the
// server, and may wait for its threads) and every call the session makes into
// its attached playlist for the owner, so that a detach, which takes it too,
// lets the playlist go only once those calls have ended; `state` guards the
// fields the server's and the playlist's handlers write. Handlers never take
// `operation`, so stopping the server from an operation cannot deadlock with
// a handler running on the server's threads. What runs outside `operation`
// (the server's handlers, readers of the current path) reaches the playlist
// through a use counted in `playlistUses`, taken under `state` with the
// playlist itself; a detach waits on `playlistIdle` for the uses to end.
struct MVMediaCapture {
    std::recursive_mutex operation;
    std::mutex state;
    void *context = nullptr;
    MVMediaCaptureErrorCallback error = nullptr;
    MVMediaCaptureMediaReadyCallback mediaReady = nullptr;
    MVMediaCapturePlaylistChangedCallback playlistChanged = nullptr;
    MVMediaCapturePercentInitializedCallback percent = nullptr;
    void *percentContext = nullptr;
    MVHLSServer *server = nullptr;
    uint32_t currentTag = 0;
    int encoderQuality = 0;
    std::atomic<bool> running{false};
    TWString *mediaURL = nullptr;
    TWString *sourcePath = nullptr;
    TWString *mimeType = nullptr;
    MVHLSFileType mediaType = kMVHLSFileTypeMedia;
    double initialPosition = 0.0;
    double duration = 0.0;
    double currentPosition = 0.0;
    bool hardwareAcceleration = false;
    TWString *previousPath = nullptr;
    MVMediaPlaylist *playlist = nullptr;
    int playlistUses = 0;
    std::condition_variable playlistIdle;
    MVReadHook readHook;
};

// ---- For tests ----
// Runs hook(read, context) on the reading thread each time a read of the
// media URL ("media url"), the MIME type ("mime type") or the attached
// playlist ("playlist") has let go of `state` (MVReadHookInternal.h); NULL removes it.
void _MVMediaCaptureSetReadHook(MVMediaCapture *session, void (*hook)(const char *read, void *context),
                                void *context);
