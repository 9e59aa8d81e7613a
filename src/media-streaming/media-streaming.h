// Umbrella header of media-file streaming: the HLS server, its file records
// and handler interface, its URL grammar, the language table and previews.
#pragma once

#include "media-streaming/MVHLSAVIOBuffer.h"
#include "media-streaming/MVHLSLanguages.h"
#include "media-streaming/MVHLSMediaFFmpeg.h"
#include "media-streaming/MVHLSMediaFile.h"
#include "media-streaming/MVHLSRequestPath.h"
#include "media-streaming/MVHLSServer.h"
#include "media-streaming/MVMediaCapture.h"
#include "media-streaming/MVMediaPlaylist.h"
#include "media-streaming/MVMediaPreview.h"
