// The server's media handlers on FFmpeg: probing, segment transcoding, the
// memory limit, photos and previews.
#include "media-streaming/MVHLSMediaFFmpeg.h"

namespace {

int initialize(MVHLSServer *, MVHLSMediaFile *file, void *)
{
    return MVHLSMediaFileInitialize(file);
}

bool transcodeSegment(MVHLSServer *server, MVHLSTranscodeJob *job, MVHLSMediaSegment *segment, void *)
{
    return MVHLSMediaFileTranscodeSegmentIfNeeded(server, job, segment);
}

void keepFit(MVHLSServer *, MVHLSMediaFile *file, void *)
{
    MVHLSMediaFileKeepFit(file);
}

TWData *photoData(MVHLSServer *server, MVHLSMediaFile *file, int *width, int *height, void *)
{
    return MVHLSMediaFileGetPhotoDataScaled(server, file, width, height);
}

void startPreviews(MVHLSServer *, MVHLSMediaFile *file, void *)
{
    MVHLSMediaFileStartPreviewThread(file);
}

const MVHLSMediaHandlers kHandlers = {initialize, transcodeSegment, keepFit, photoData, startPreviews};

} // namespace

const MVHLSMediaHandlers *MVHLSFFmpegMediaHandlers(void)
{
    return &kHandlers;
}
