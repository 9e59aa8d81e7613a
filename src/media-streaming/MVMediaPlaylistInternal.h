// The media playlist's hooks for tests. Not part of the public interface.
#pragma once

#include "media-streaming/MVMediaPlaylist.h"

// ---- For tests ----
// Runs hook(read, context) on the reading thread each time a read that hands
// out the file list or the current entry (or its path) has let go of the
// playlist's lock (MVReadHookInternal.h); NULL removes it.
void _MVMediaPlaylistSetReadHook(MVMediaPlaylist *playlist, void (*hook)(const char *read, void *context),
                                 void *context);
