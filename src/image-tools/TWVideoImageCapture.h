// TWVideoImageCapture: renders a slideshow of still images (JPEG or PNG) into
// video frames. A canvas of fixed size is filled with the background colour,
// the current image is drawn fitted inside it (aspect ratio kept, centred),
// and for one second after an image is replaced the previous image
// cross-fades into the new one. Setting an image or the colour may happen on
// one thread while another renders.
#pragma once

#include <cstdint>

#include "h264/TWPixelBuffer.h"
#include "twfoundation/TWString.h"

typedef struct _TWVideoImageCapture *TWVideoImageCaptureRef;

// Largest image accepted from a file, in pixels.
extern const uint64_t kTWVideoImageCaptureMaxImagePixels;

TWVideoImageCaptureRef TWVideoImageCaptureCreate(int32_t width, int32_t height);
// Loads the image of the file at `path`. A file that is not a readable JPEG
// or PNG changes nothing; one whose picture cannot be decoded leaves no
// current image (the previous one still fades out).
void TWVideoImageCaptureSetNextImage(TWVideoImageCaptureRef capture, TWString *path);
// Components 0..1.
void TWVideoImageCaptureSetBackgroundColor(TWVideoImageCaptureRef capture, float red, float green, float blue);
// A new 'RGBA' buffer (bytes R, G, B, A; stride width x 4) holding a copy of
// the canvas, owned by the caller; NULL on failure.
TWPixelBufferRef TWVideoImageCaptureRender(TWVideoImageCaptureRef capture);
void TWVideoImageCaptureDestroy(TWVideoImageCaptureRef capture);
