// MVMediaPreview: one JPEG still of a media file, reference counted. Made by
// the server's preview generation, kept by the playlist for the poster image
// and for scrubbing.
#pragma once

#include <atomic>
#include <cstdint>

#include "twfoundation/TWList.h"

typedef struct MVMediaPreview {
    std::atomic<int> referenceCount;
    int width;
    int height;
    uint8_t *jpegBytes; // owned; malloc'ed, freed with the record
    int jpegSize;
    int index;                     // ordinal in its file; a photo's single preview has 1
    double time;                   // seconds from the start of the media (0.0 for a photo)
    float brightness;              // mean luminance measure; 0.0 for a photo
    int64_t presentationTimestamp; // in the stream's time base
} MVMediaPreview;

// A preview with one reference and every other field zero.
MVMediaPreview *MVMediaPreviewCreate(void);
// One more reference; NULL passes through.
MVMediaPreview *MVMediaPreviewRetain(MVMediaPreview *preview);
// Drops one reference; the last one frees the JPEG bytes and the record.
// NULL is ignored.
void MVMediaPreviewDestroy(MVMediaPreview *preview);
// Whether a preview makes a good poster: bright enough (>= 0.3) and not from
// the very start (index / segment count >= 0.05).
bool MVMediaPreviewIsValidInitialPreview(int index, int segmentCount, float brightness);
// Appends the preview to the list with one reference of its own; a NULL
// preview leaves the list unchanged.
TWList *TWListAppendPreview(TWList *list, MVMediaPreview *preview);
// The destroy function for TWListDestroyFull over preview lists.
void MVMediaPreviewTWListDestroyFunction(void *preview, uint64_t size);
