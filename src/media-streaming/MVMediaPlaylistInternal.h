// The media playlist's hooks for tests. Not part of the public interface.
#pragma once

#include "media-streaming/MVMediaPlaylist.h"

// ---- For tests ----
// Runs hook(read, context) on the reading thread each time a read that hands
// out the file list, the current entry (or its path) or a copy of the
// persistent dictionary has let go of the playlist's lock
// (MVReadHookInternal.h); NULL removes it.
void _MVMediaPlaylistSetReadHook(MVMediaPlaylist *playlist, void (*hook)(const char *read, void *context),
                                 void *context);
