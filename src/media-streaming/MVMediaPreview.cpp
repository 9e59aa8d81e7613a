#include "media-streaming/MVMediaPreview.h"

#include <cstdlib>
#include <new>

MVMediaPreview *MVMediaPreviewCreate(void)
{
    auto *preview = static_cast<MVMediaPreview *>(std::calloc(1, sizeof(MVMediaPreview)));
    if (!preview) return nullptr;
    new (&preview->referenceCount) std::atomic<int>(1);
    return preview;
}

MVMediaPreview *MVMediaPreviewRetain(MVMediaPreview *preview)
{
    if (preview) preview->referenceCount.fetch_add(1, std::memory_order_relaxed);
    return preview;
}

void MVMediaPreviewDestroy(MVMediaPreview *preview)
{
    if (!preview) return;
    if (preview->referenceCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    std::free(preview->jpegBytes);
    preview->referenceCount.~atomic();
    std::free(preview);
}

bool MVMediaPreviewIsValidInitialPreview(int index, int segmentCount, float brightness)
{
    if (segmentCount == 0) return false;
    float position = float(index) / float(segmentCount);
    return brightness >= 0.3f && double(position) >= 0.05;
}

TWList *TWListAppendPreview(TWList *list, MVMediaPreview *preview)
{
    if (!preview) return list;
    return TWListAppend(list, MVMediaPreviewRetain(preview), sizeof(MVMediaPreview));
}

void MVMediaPreviewTWListDestroyFunction(void *preview, uint64_t)
{
    MVMediaPreviewDestroy(static_cast<MVMediaPreview *>(preview));
}
