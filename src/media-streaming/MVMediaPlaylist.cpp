#include "media-streaming/MVMediaPlaylist.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "media-streaming/MVMediaPlaylistInternal.h"
#include "media-streaming/MVReadHookInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

#define TAG "MEDIA_PLAYLIST"

const char *const kMVMediaCaptureSupportedFormats[67] = {
    "webm", "mkv",   "flv", "ogv",  "ogg", "drc", "mng",  "avi", "mov",  "qt",  "wmv", "rmvb", "asf",  "mp4",
    "mp2",  "mpeg",  "mpg", "mpe",  "mpv", "m2v", "m4v",  "mts", "m2ts", "svi", "vob", "3gp",  "3g2",  "mxf",
    "roq",  "nsv",   "ts",  "divx", "act", "ac3", "aiff", "aac", "amr",  "au",  "awb", "dct",  "dvf",  "flac",
    "gsm",  "iklax", "ivs", "m4a",  "m4r", "m4p", "mmf",  "mp3", "mpc",  "msv", "ogg", "oga",  "opus", "ra",
    "rm",   "ram",   "sln", "tta",  "vox", "wav", "wma",  "wv",  "jpeg", "jpg", "png",
};

namespace {

constexpr int kSlots = 10;
constexpr uint32_t kRemoveAllTag = 0xFFFFFFFFu;

struct Slot {
    MVMediaPlaylistCallback callback = nullptr;
    void *context = nullptr;
};

// What an operation leaves to be reported once the mutex is released.
struct Events {
    bool changed = false;
    bool save = false;
    bool remove = false;
    uint32_t removeTag = 0;
    bool photo = false;
    double photoElapsed = 0, photoDisplay = 0, photoRate = 0;
    MVMediaPreview *preview = nullptr; // one reference held for the call
    TWString *previewPath = nullptr;   // retained
    bool previewReport = false;
    bool seek = false;
    bool seeking = false;
    float seekSpeed = 0;
    double seekPosition = 0, seekDuration = 0;
    bool load = false;
    TWString *loadPath = nullptr; // retained
    int loadStatus = 0;
    TWTimer *destroyTimer = nullptr;
};

} // namespace

struct MVMediaPlaylist {
    std::recursive_mutex mutex;
    TWString *name = nullptr;
    TWArray *files = nullptr;
    int activeIndex = -1;
    double photoDisplayTime = 6.0;
    TWTimer *photoTimer = nullptr;
    double photoElapsed = 0.0;
    double rate = 1.0;
    float rateSeekSpeed = 10.0f;
    float rateSeekPosition = 0.0f;
    bool rateSeeking = false;
    TWTimer *rateSeekTimer = nullptr;
    bool running = false;
    bool updating = false;
    // A position was recorded without firing should-save (playback reports
    // it so) since a position last fired it.
    bool positionUnsaved = false;
    bool loops = true;
    int tagCounter = 0;
    TWList *previews = nullptr;
    MVMediaPreview *initialPreview = nullptr;
    MVMediaPreview *currentPreview = nullptr;
    int loadStatus = 0;
    Slot shouldSave[kSlots];
    Slot changed[kSlots];
    MVMediaPlaylistPhotoTimerCallback photoCallback = nullptr;
    void *photoContext = nullptr;
    MVMediaPlaylistHasPreviewCallback previewCallback = nullptr;
    void *previewContext = nullptr;
    MVMediaPlaylistLoadStateChangedCallback loadCallback = nullptr;
    void *loadContext = nullptr;
    MVMediaPlaylistSeekRateProgressedCallback seekCallback = nullptr;
    void *seekContext = nullptr;
    MVMediaPlaylistWantsToRemoveHostedFileCallback removeCallback = nullptr;
    void *removeContext = nullptr;
    MVReadHook readHook;
};

namespace {

using Lock = std::unique_lock<std::recursive_mutex>;

TWString *key(const char *literal)
{
    return __TWStringMakeConstantString(literal);
}

TWObject *entryValue(TWDictionary *entry, const char *name)
{
    return entry ? TWDictionaryObjectForCKey(entry, name) : nullptr;
}

void setNumber(TWDictionary *entry, const char *name, TWNumber *number)
{
    TWDictionarySetObjectForKey(entry, number, key(name));
    TWObjectRelease(number);
}

int entryInt(TWDictionary *entry, const char *name, int fallback)
{
    TWObject *value = entryValue(entry, name);
    return value ? TWNumberSInt32Value(value) : fallback;
}

double entryDouble(TWDictionary *entry, const char *name, double fallback)
{
    TWObject *value = entryValue(entry, name);
    return value ? TWNumberDoubleValue(value) : fallback;
}

uint32_t fileCount(MVMediaPlaylist *p)
{
    return p->files ? TWArrayCount(p->files) : 0;
}

int indexOfPath(MVMediaPlaylist *p, TWString *path)
{
    if (!p->files || !path) return -1;
    uint32_t count = TWArrayCount(p->files);
    for (uint32_t i = 0; i < count; ++i) {
        TWDictionary *entry = TWArrayDictionaryObjectAtIndex(p->files, i);
        TWObject *entryPath = entryValue(entry, kMVMediaFilePath);
        if (entryPath && TWObjectEquals(entryPath, path)) return (int)i;
    }
    return -1;
}

TWDictionary *entryForPath(MVMediaPlaylist *p, TWString *path)
{
    int index = indexOfPath(p, path);
    return index < 0 ? nullptr : TWArrayDictionaryObjectAtIndex(p->files, (uint32_t)index);
}

TWDictionary *currentLocked(MVMediaPlaylist *p)
{
    if (p->activeIndex < 0 || !p->files || (uint32_t)p->activeIndex >= TWArrayCount(p->files)) return nullptr;
    return TWArrayDictionaryObjectAtIndex(p->files, (uint32_t)p->activeIndex);
}

void ensureFiles(MVMediaPlaylist *p, uint32_t room)
{
    if (!p->files) p->files = TWArrayWithCapacity(room ? room : 4);
}

// Paths are local files only: anything that names a protocol is refused.
bool acceptablePath(TWString *path)
{
    if (!path) return false;
    const char *text = TWStringCString(path);
    if (!text || !*text || std::strstr(text, "://")) return false;
    return MVMediaCaptureIsExtensionForPathSupported(text);
}

void stopPhotoTimerLocked(MVMediaPlaylist *p)
{
    if (p->photoTimer) TWTimerStop(p->photoTimer);
}

TWDictionary *createEntryLocked(MVMediaPlaylist *p, TWString *path)
{
    const char *text = TWStringCString(path);
    TWDictionary *entry = TWDictionaryWithCapacity(14);
    TWDictionarySetObjectForKey(entry, path, key(kMVMediaFilePath));
    TWString *name = TWStringLastPathComponent(text);
    if (name) {
        TWDictionarySetObjectForKey(entry, name, key(kMVMediaFileName));
        TWObjectRelease(name);
    }
    setNumber(entry, kMVMediaFileType, TWNumberWithSInt32Value(MVHLSServerFileTypeForFile(text)));
    TWString *mime = MVHLSMediaFileMimeTypeForFile(text);
    if (mime) TWDictionarySetObjectForKey(entry, mime, key(kMVMediaFileMimeType));
    setNumber(entry, kMVMediaFileDuration, TWNumberWithDoubleValue(0.0));
    p->tagCounter += 1;
    setNumber(entry, kMVMediaFileTag, TWNumberWithSInt32Value(p->tagCounter));
    setNumber(entry, kMVMediaFilePlayed, TWNumberWithBoolValue(0));
    return entry;
}

void clearPreviewsLocked(MVMediaPlaylist *p)
{
    TWListDestroyFull(p->previews, MVMediaPreviewTWListDestroyFunction);
    p->previews = nullptr;
}

TWDictionary *advanceLocked(MVMediaPlaylist *p)
{
    uint32_t count = fileCount(p);
    if (p->activeIndex == -1 || count == 0) return nullptr;
    p->activeIndex += 1;
    if ((uint32_t)p->activeIndex >= count) p->activeIndex = p->loops ? 0 : -1;
    return currentLocked(p);
}

MVMediaPreview *previewForPositionLocked(MVMediaPlaylist *p, double seconds)
{
    if (!p->previews || !currentLocked(p)) return nullptr;
    MVMediaPreview *before = nullptr;
    for (TWList *node = TWListFirst(p->previews); node; node = node->next) {
        auto *preview = static_cast<MVMediaPreview *>(node->data);
        if (!preview) continue;
        if (preview->time == seconds) return preview;
        if (preview->time > seconds) {
            if (!before) return preview;
            float toBefore = (float)(seconds - before->time);
            float toAfter = (float)(preview->time - seconds);
            return toBefore < toAfter ? before : preview;
        }
        before = preview;
    }
    return before;
}

MVMediaPreview *initialPreviewLocked(MVMediaPlaylist *p)
{
    if (p->initialPreview) return p->initialPreview;
    TWDictionary *entry = currentLocked(p);
    if (!p->previews || !entry) return nullptr;
    TWObject *segments = entryValue(entry, kMVMediaFileNumberOfSegments);
    if (!segments) return nullptr;
    int segmentCount = TWNumberSInt32Value(segments);
    MVMediaPreview *last = nullptr;
    for (TWList *node = TWListFirst(p->previews); node; node = node->next) {
        auto *preview = static_cast<MVMediaPreview *>(node->data);
        if (!preview) continue;
        last = preview;
        if (segmentCount < 5) {
            if (preview->brightness >= 0.3f) return preview;
        } else if (MVMediaPreviewIsValidInitialPreview(preview->index, segmentCount, preview->brightness)) {
            return preview;
        }
    }
    return segmentCount < 5 ? nullptr : last;
}

// Replaces the current preview with the one for the position and queues the
// has-preview report when it changed.
void updateCurrentPreviewLocked(MVMediaPlaylist *p, double seconds, TWString *path, Events &events)
{
    MVMediaPreview *preview = previewForPositionLocked(p, seconds);
    if (!preview || preview == p->initialPreview || preview == p->currentPreview) return;
    MVMediaPreviewDestroy(p->currentPreview);
    p->currentPreview = MVMediaPreviewRetain(preview);
    events.previewReport = true;
    events.preview = MVMediaPreviewRetain(preview);
    events.previewPath = path ? TWStringRetain(path) : nullptr;
}

void setActiveIndexLocked(MVMediaPlaylist *p, int index, Events &events)
{
    if (p->running) stopPhotoTimerLocked(p);
    p->activeIndex = index;
    events.changed = true;
    events.save = true;
}

void fire(MVMediaPlaylist *p, Events &events)
{
    Slot changed[kSlots], save[kSlots];
    MVMediaPlaylistPhotoTimerCallback photo;
    void *photoContext;
    MVMediaPlaylistHasPreviewCallback preview;
    void *previewContext;
    MVMediaPlaylistLoadStateChangedCallback load;
    void *loadContext;
    MVMediaPlaylistSeekRateProgressedCallback seek;
    void *seekContext;
    MVMediaPlaylistWantsToRemoveHostedFileCallback remove;
    void *removeContext;
    {
        Lock lock(p->mutex);
        std::copy(std::begin(p->changed), std::end(p->changed), changed);
        std::copy(std::begin(p->shouldSave), std::end(p->shouldSave), save);
        photo = p->photoCallback;
        photoContext = p->photoContext;
        preview = p->previewCallback;
        previewContext = p->previewContext;
        load = p->loadCallback;
        loadContext = p->loadContext;
        seek = p->seekCallback;
        seekContext = p->seekContext;
        remove = p->removeCallback;
        removeContext = p->removeContext;
    }
    if (events.destroyTimer) TWTimerDestroy(events.destroyTimer);
    if (events.photo && photo)
        photo(p, events.photoElapsed, events.photoDisplay, events.photoRate, photoContext);
    if (events.seek && seek)
        seek(p, events.seeking, events.seekSpeed, events.seekPosition, events.seekDuration, seekContext);
    if (events.previewReport && preview) preview(p, events.preview, events.previewPath, previewContext);
    if (events.load && load) load(p, events.loadPath, events.loadStatus, loadContext);
    if (events.changed)
        for (auto &slot : changed)
            if (slot.callback) slot.callback(p, slot.context);
    if (events.save)
        for (auto &slot : save)
            if (slot.callback) slot.callback(p, slot.context);
    if (events.remove && remove) remove(p, events.removeTag, removeContext);
    MVMediaPreviewDestroy(events.preview);
    if (events.previewPath) TWObjectRelease(events.previewPath);
    if (events.loadPath) TWObjectRelease(events.loadPath);
}

void addSlot(Slot *slots, MVMediaPlaylistCallback callback, void *context)
{
    if (!callback) return;
    for (int i = 0; i < kSlots; ++i)
        if (slots[i].callback == callback && slots[i].context == context) return;
    for (int i = 0; i < kSlots; ++i) {
        if (!slots[i].callback) {
            slots[i] = {callback, context};
            return;
        }
    }
}

void removeSlot(Slot *slots, MVMediaPlaylistCallback callback, void *context)
{
    for (int i = 0; i < kSlots; ++i)
        if (slots[i].callback == callback && slots[i].context == context) slots[i] = {};
}

void removeAtIndexLocked(MVMediaPlaylist *p, uint32_t index, Events &events)
{
    TWDictionary *entry = TWArrayDictionaryObjectAtIndex(p->files, index);
    int tag = entryInt(entry, kMVMediaFileTag, 0);
    TWArrayRemoveObjectAtIndex(p->files, index);
    if ((int)index == p->activeIndex) {
        if ((uint32_t)p->activeIndex >= TWArrayCount(p->files)) p->activeIndex = 0;
        clearPreviewsLocked(p);
        events.changed = true;
    } else if ((int)index < p->activeIndex) {
        p->activeIndex -= 1;
    }
    events.save = true;
    if (tag != -1) {
        events.remove = true;
        events.removeTag = (uint32_t)tag;
    }
}

// Adds the supported, new paths at index (or the end for -1); returns how
// many were added.
uint32_t insertLocked(MVMediaPlaylist *p, TWArray *paths, int index)
{
    ensureFiles(p, TWArrayCount(paths));
    uint32_t added = 0;
    uint32_t count = TWArrayCount(paths);
    for (uint32_t i = 0; i < count; ++i) {
        TWString *path = TWArrayStringObjectAtIndex(paths, i);
        if (!acceptablePath(path) || indexOfPath(p, path) >= 0) continue;
        TWDictionary *entry = createEntryLocked(p, path);
        if (index < 0 || (uint32_t)index + added >= TWArrayCount(p->files)) {
            TWArrayAddObject(p->files, entry);
        } else {
            TWArrayInsertObjectAtIndex(p->files, entry, (uint32_t)index + added);
        }
        TWObjectRelease(entry);
        ++added;
    }
    if (index >= 0 && added && p->activeIndex >= index) p->activeIndex += (int)added;
    return added;
}

void applyFirstActiveRule(MVMediaPlaylist *p, Events &events)
{
    if (p->activeIndex == -1 || fileCount(p) == 1) {
        p->activeIndex = 0;
        events.changed = true;
    }
}

void ensurePhotoTimerLocked(MVMediaPlaylist *p)
{
    if (p->photoTimer) return;
    p->photoTimer = TWTimerCreate(p, MVMediaPlaylistPhotoTimer, 1.0);
    TWTimerSetRepeats(p->photoTimer, true);
    TWTimerSetName(p->photoTimer, TWSTR("MV Photo Timer"));
}

bool activeIsPhotoLocked(MVMediaPlaylist *p)
{
    TWDictionary *entry = currentLocked(p);
    return entry && entryInt(entry, kMVMediaFileType, 0) == kMVHLSFileTypePhoto;
}

void saveUnlessBatch(MVMediaPlaylist *p, Events &events)
{
    if (!p->updating) events.save = true;
}

} // namespace

bool MVMediaCaptureIsExtensionSupported(const char *extension)
{
    if (!extension) return false;
    size_t length = std::strlen(extension);
    if (length == 0 || length >= 50) return false;
    char lower[50];
    for (size_t i = 0; i <= length; ++i) {
        char c = extension[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    if (std::strcmp(lower, "webm") == 0) return true;
    for (const char *format : kMVMediaCaptureSupportedFormats)
        if (std::strcmp(lower, format) == 0) return true;
    return false;
}

bool MVMediaCaptureIsExtensionForPathSupported(const char *path)
{
    if (!path) return false;
    const char *dot = std::strrchr(path, '.');
    const char *slash = std::strrchr(path, '/');
    if (!dot || (slash && slash > dot)) return false;
    return MVMediaCaptureIsExtensionSupported(dot + 1);
}

MVMediaPlaylist *MVMediaPlaylistCreate(TWString *name)
{
    auto *playlist = new MVMediaPlaylist();
    if (name) playlist->name = TWStringRetain(name);
    return playlist;
}

MVMediaPlaylist *MVMediaPlaylistCreateWithPersistantDictionary(TWDictionary *dictionary)
{
    MVMediaPlaylist *p = MVMediaPlaylistCreate(nullptr);
    if (!dictionary || TWObjectGetType(dictionary) != kTWObjectTypeDictionary) return p;
    TWString *name = TWObjectAsString(TWDictionaryObjectForCKey(dictionary, "name"));
    if (name) p->name = TWStringRetain(name);
    TWObject *display = TWDictionaryObjectForCKey(dictionary, "display_time");
    if (display) p->photoDisplayTime = TWNumberDoubleValue(display);
    TWObject *loops = TWDictionaryObjectForCKey(dictionary, "media_loops");
    if (loops) p->loops = TWNumberDoubleValue(loops) != 0.0;
    if (p->photoDisplayTime == 3.0) p->photoDisplayTime = 6.0;
    if (!(p->photoDisplayTime > 0.0)) p->photoDisplayTime = 6.0;
    TWObject *active = TWDictionaryObjectForCKey(dictionary, "ActiveMediaIndex");
    if (active) p->activeIndex = TWNumberSInt32Value(active);
    TWArray *files = TWObjectAsArray(TWDictionaryObjectForCKey(dictionary, "files"));
    if (files) {
        // Keep only dictionaries, so that every entry can be read as one, and
        // copies of them: the dictionary read from may live on (the settings
        // store keeps what it read), and the entries are edited in place.
        p->files = TWArrayWithCapacity(TWArrayCount(files));
        for (uint32_t i = 0; i < TWArrayCount(files); ++i) {
            TWDictionary *entry = TWArrayDictionaryObjectAtIndex(files, i);
            if (!entry || TWObjectGetType(entry) != kTWObjectTypeDictionary) continue;
            TWDictionary *copy = TWDictionaryCopy(entry);
            TWArrayAddObject(p->files, copy);
            TWObjectRelease(copy);
        }
        if (p->activeIndex == -1) p->activeIndex = 0;
        for (uint32_t i = 0; i < TWArrayCount(p->files); ++i) {
            int tag = entryInt(TWArrayDictionaryObjectAtIndex(p->files, i), kMVMediaFileTag, 0);
            if (tag > p->tagCounter) p->tagCounter = tag;
        }
        if ((uint32_t)p->activeIndex >= TWArrayCount(p->files)) p->activeIndex = -1;
    } else {
        p->activeIndex = -1;
    }
    return p;
}

MVMediaPlaylist *MVMediaPlaylistCreateWithFiles(TWString *name, TWArray *paths)
{
    MVMediaPlaylist *p = MVMediaPlaylistCreate(name);
    ensureFiles(p, paths ? TWArrayCount(paths) : 0);
    uint32_t count = paths ? TWArrayCount(paths) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        TWString *path = TWArrayStringObjectAtIndex(paths, i);
        if (!path || TWObjectGetType(path) != kTWObjectTypeString) continue;
        TWDictionary *entry = createEntryLocked(p, path);
        TWArrayAddObject(p->files, entry);
        TWObjectRelease(entry);
    }
    if (TWArrayCount(p->files) > 0) p->activeIndex = 0;
    return p;
}

namespace {

// The file list and every entry, copied (the caller holds the lock).
TWArray *copyFilesLocked(MVMediaPlaylist *p)
{
    return p->files ? TWArrayCopy(p->files) : TWArrayWithCapacity(0);
}

// The persistent dictionary with `files` under "files".
TWDictionary *persistentDictionaryLocked(MVMediaPlaylist *p, TWArray *files)
{
    TWDictionary *dictionary = TWDictionaryWithCapacity(5);
    if (p->name) TWDictionarySetObjectForKey(dictionary, p->name, key("name"));
    setNumber(dictionary, "display_time", TWNumberWithDoubleValue(p->photoDisplayTime));
    setNumber(dictionary, "media_loops", TWNumberWithBoolValue(p->loops));
    TWDictionarySetObjectForKey(dictionary, files, key("files"));
    setNumber(dictionary, "ActiveMediaIndex", TWNumberWithSInt32Value(p->activeIndex));
    return dictionary;
}

} // namespace

TWDictionary *MVMediaPlaylistGetPersistantDictionaryRepresentation(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    ensureFiles(p, 0);
    return persistentDictionaryLocked(p, p->files);
}

TWDictionary *MVMediaPlaylistCopyPersistantDictionaryRepresentation(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    TWArray *files = copyFilesLocked(p);
    TWDictionary *dictionary = persistentDictionaryLocked(p, files);
    TWObjectRelease(files);
    return MVReadHookHandOut(p->readHook, lock, "persistent dictionary", dictionary);
}

void MVMediaPlaylistDestroy(MVMediaPlaylist *p)
{
    if (!p) return;
    TWTimer *photo, *seek;
    {
        Lock lock(p->mutex);
        photo = p->photoTimer;
        seek = p->rateSeekTimer;
        p->photoTimer = p->rateSeekTimer = nullptr;
    }
    // Destroy waits for a running tick, which may be waiting for the mutex.
    TWTimerDestroy(photo);
    TWTimerDestroy(seek);
    {
        Lock lock(p->mutex);
        if (p->files) TWObjectRelease(p->files);
        if (p->name) TWObjectRelease(p->name);
        p->files = p->name = nullptr;
        clearPreviewsLocked(p);
        MVMediaPreviewDestroy(p->initialPreview);
        MVMediaPreviewDestroy(p->currentPreview);
    }
    delete p;
}

TWDictionary *MVMediaFileCreate(MVMediaPlaylist *p, TWString *path)
{
    if (!p || !path) return nullptr;
    Lock lock(p->mutex);
    return createEntryLocked(p, path);
}

void MVMediaPlaylistAddPlaylistShouldSaveCallback(MVMediaPlaylist *p, MVMediaPlaylistCallback callback,
                                                  void *context)
{
    if (!p) return;
    Lock lock(p->mutex);
    addSlot(p->shouldSave, callback, context);
}

void MVMediaPlaylistRemovePlaylistShouldSaveCallback(MVMediaPlaylist *p, MVMediaPlaylistCallback callback,
                                                     void *context)
{
    if (!p) return;
    Lock lock(p->mutex);
    removeSlot(p->shouldSave, callback, context);
}

void MVMediaPlaylistAddPlaylistChangedCallback(MVMediaPlaylist *p, MVMediaPlaylistCallback callback,
                                               void *context)
{
    if (!p) return;
    Lock lock(p->mutex);
    addSlot(p->changed, callback, context);
}

void MVMediaPlaylistRemovePlaylistChangedCallback(MVMediaPlaylist *p, MVMediaPlaylistCallback callback,
                                                  void *context)
{
    if (!p) return;
    Lock lock(p->mutex);
    removeSlot(p->changed, callback, context);
}

#define MV_SET_SINGLE(function, type, field, contextField)                                                   \
    void function(MVMediaPlaylist *p, type callback, void *context)                                          \
    {                                                                                                        \
        if (!p) return;                                                                                      \
        Lock lock(p->mutex);                                                                                 \
        p->field = callback;                                                                                 \
        p->contextField = context;                                                                           \
    }

MV_SET_SINGLE(MVMediaPlaylistSetPhotoTimerCallback, MVMediaPlaylistPhotoTimerCallback, photoCallback,
              photoContext)
MV_SET_SINGLE(MVMediaPlaylistSetHasPreviewCallback, MVMediaPlaylistHasPreviewCallback, previewCallback,
              previewContext)
MV_SET_SINGLE(MVMediaPlaylistSetFileLoadStateChangedCallback, MVMediaPlaylistLoadStateChangedCallback,
              loadCallback, loadContext)
MV_SET_SINGLE(MVMediaPlaylistSetSeekRateProgressedCallback, MVMediaPlaylistSeekRateProgressedCallback,
              seekCallback, seekContext)
MV_SET_SINGLE(MVMediaPlaylistSetWantsToRemoveHostedFileCallback,
              MVMediaPlaylistWantsToRemoveHostedFileCallback, removeCallback, removeContext)

void _MVMediaPlaylistSetReadHook(MVMediaPlaylist *p, void (*hook)(const char *read, void *context),
                                 void *context)
{
    if (!p) return;
    Lock lock(p->mutex);
    p->readHook = {hook, context};
}

void MVMediaPlaylistPerformPlaylistChangedCallback(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    events.changed = true;
    fire(p, events);
}

void MVMediaPlaylistPerformShouldSaveCallback(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    events.save = true;
    fire(p, events);
}

TWArray *MVMediaPlaylistGetFiles(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    ensureFiles(p, 0);
    return MVReadHookHandOut(p->readHook, lock, "files", p->files);
}

TWArray *MVMediaPlaylistCopyFiles(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    TWArray *copy = copyFilesLocked(p);
    return MVReadHookHandOut(p->readHook, lock, "files", copy);
}

uint32_t MVMediaPlaylistGetFileCount(MVMediaPlaylist *p)
{
    if (!p) return 0;
    Lock lock(p->mutex);
    return fileCount(p);
}

void MVMediaPlaylistAddFile(MVMediaPlaylist *p, TWString *path)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        ensureFiles(p, 0);
        if (indexOfPath(p, path) >= 0 || !acceptablePath(path)) return;
        TWDictionary *entry = createEntryLocked(p, path);
        TWArrayAddObject(p->files, entry);
        TWObjectRelease(entry);
        applyFirstActiveRule(p, events);
        events.save = true;
    }
    fire(p, events);
}

void MVMediaPlaylistAddFiles(MVMediaPlaylist *p, TWArray *paths)
{
    MVMediaPlaylistInsertFilesAtIndex(p, paths, -1);
}

void MVMediaPlaylistInsertFilesAtIndex(MVMediaPlaylist *p, TWArray *paths, int index)
{
    if (!p || !paths) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (insertLocked(p, paths, index) == 0) return;
        applyFirstActiveRule(p, events);
        events.save = true;
    }
    fire(p, events);
}

void MVMediaPlaylistInsertFileAtIndex(MVMediaPlaylist *p, TWString *path, int index)
{
    if (!p || !path || index < 0) return;
    TWArray *paths = TWArrayWithObjects(path, nullptr);
    Events events;
    {
        Lock lock(p->mutex);
        if (insertLocked(p, paths, index) > 0) events.save = true;
    }
    TWObjectRelease(paths);
    fire(p, events);
}

void MVMediaPlaylistRemoveFileAtPath(MVMediaPlaylist *p, TWString *path)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        int index = indexOfPath(p, path);
        if (index < 0) return;
        removeAtIndexLocked(p, (uint32_t)index, events);
    }
    fire(p, events);
}

void MVMediaPlaylistRemoveFileAtIndex(MVMediaPlaylist *p, int index)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (index < 0 || (uint32_t)index >= fileCount(p)) return;
        removeAtIndexLocked(p, (uint32_t)index, events);
    }
    fire(p, events);
}

void MVMediaPlaylistRemoveAllFiles(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (!p->files) return;
        TWObjectRelease(p->files);
        p->files = nullptr;
        p->activeIndex = -1;
        clearPreviewsLocked(p);
        events.changed = events.save = events.remove = true;
        events.removeTag = kRemoveAllTag;
    }
    fire(p, events);
}

void MVMediaPlaylistSwapFiles(MVMediaPlaylist *p, int first, int second)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        uint32_t count = fileCount(p);
        if ((uint32_t)first >= count || (uint32_t)second >= count) return;
        if (first != second) {
            TWDictionary *a = (TWDictionary *)TWObjectRetain(TWArrayObjectAtIndex(p->files, (uint32_t)first));
            TWDictionary *b = TWArrayObjectAtIndex(p->files, (uint32_t)second);
            TWArrayReplaceObjectAtIndex(p->files, (uint32_t)first, b);
            TWArrayReplaceObjectAtIndex(p->files, (uint32_t)second, a);
            TWObjectRelease(a);
            if (p->activeIndex == first) {
                p->activeIndex = second;
            } else if (p->activeIndex == second) {
                p->activeIndex = first;
            }
        }
        events.save = true;
    }
    fire(p, events);
}

void MVMediaPlaylistMoveFiles(MVMediaPlaylist *p, int from, int to)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        uint32_t count = fileCount(p);
        if (from < 0 || (uint32_t)from >= count || from == to) return;
        if ((uint32_t)to >= count) to = (int)count - 1;
        if (from == to) return;
        TWDictionary *entry = (TWDictionary *)TWObjectRetain(TWArrayObjectAtIndex(p->files, (uint32_t)from));
        TWArrayRemoveObjectAtIndex(p->files, (uint32_t)from);
        TWArrayInsertObjectAtIndex(p->files, entry, (uint32_t)to);
        TWObjectRelease(entry);
        int active = p->activeIndex;
        if (active == from) {
            p->activeIndex = to;
        } else if (from < to && active > from && active <= to) {
            p->activeIndex = active - 1;
        } else if (to < from && active >= to && active < from) {
            p->activeIndex = active + 1;
        }
        events.save = true;
    }
    fire(p, events);
}

void MVMediaPlaylistSetActiveFile(MVMediaPlaylist *p, TWString *path)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        int index = indexOfPath(p, path);
        if (index < 0) return;
        setActiveIndexLocked(p, index, events);
    }
    fire(p, events);
}

bool MVMediaPlaylistContainsFile(MVMediaPlaylist *p, TWString *path)
{
    if (!p) return false;
    Lock lock(p->mutex);
    return indexOfPath(p, path) >= 0;
}

TWDictionary *MVMediaPlaylistGetFileInfoForPath(MVMediaPlaylist *p, TWString *path)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    return entryForPath(p, path);
}

TWDictionary *MVMediaPlaylistGetMediaFileAtIndex(MVMediaPlaylist *p, uint32_t index)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    return index < fileCount(p) ? TWArrayDictionaryObjectAtIndex(p->files, index) : nullptr;
}

TWDictionary *MVMediaPlaylistGetCurrentMediaFile(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    return MVReadHookHandOut(p->readHook, lock, "current entry", currentLocked(p));
}

TWDictionary *MVMediaPlaylistCopyCurrentMediaFile(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    TWDictionary *entry = currentLocked(p);
    return MVReadHookHandOut(p->readHook, lock, "current entry", entry ? TWDictionaryCopy(entry) : nullptr);
}

TWString *MVMediaPlaylistCopyCurrentMediaFilePath(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    TWString *path = TWObjectAsString(entryValue(currentLocked(p), kMVMediaFilePath));
    return MVReadHookHandOut(p->readHook, lock, "current entry", path ? TWStringRetain(path) : nullptr);
}

int MVMediaPlaylistGetActiveIndex(MVMediaPlaylist *p)
{
    if (!p) return -1;
    Lock lock(p->mutex);
    return p->activeIndex;
}

TWDictionary *MVMediaPlaylistGetNextMediaFile(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    return advanceLocked(p);
}

TWDictionary *MVMediaPlaylistGetPreviousMediaFile(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    TWDictionary *entry;
    TWString *path = nullptr;
    {
        Lock lock(p->mutex);
        uint32_t count = fileCount(p);
        if (count == 0) return nullptr;
        int was = p->activeIndex;
        if (was > 0) {
            p->activeIndex = was - 1;
            if ((uint32_t)p->activeIndex >= count) p->activeIndex = (int)count - 1;
            return currentLocked(p);
        }
        if (p->loops || was == -1)
            p->activeIndex = (int)count - 1;
        else
            p->activeIndex = 0;
        entry = currentLocked(p);
        path = TWObjectAsString(entryValue(entry, kMVMediaFilePath));
        if (path) TWStringRetain(path);
    }
    MVMediaPlaylistSetPositionForFile(p, path, true, 0.0);
    if (path) TWObjectRelease(path);
    return entry;
}

void MVMediaPlaylistRestartIfNeeded(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (p->loops || currentLocked(p) || fileCount(p) == 0) return;
        setActiveIndexLocked(p, 0, events);
    }
    fire(p, events);
}

TWDictionary *MVMediaPlaylistGetSelectedAudioTrack(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    TWDictionary *entry = currentLocked(p);
    TWArray *tracks = TWObjectAsArray(entryValue(entry, kMVMediaFileAudioTracks));
    TWObject *selected = entryValue(entry, kMVMediaFileSelectedAudioTrackIndex);
    if (!tracks || !selected) return nullptr;
    int want = TWNumberSInt32Value(selected);
    for (uint32_t i = 0; i < TWArrayCount(tracks); ++i) {
        TWDictionary *track = TWObjectAsDictionary(TWArrayObjectAtIndex(tracks, i));
        TWObject *index = track ? TWDictionaryObjectForCKey(track, "stream_idx") : nullptr;
        if (index && TWNumberSInt32Value(index) == want) return track;
    }
    return nullptr;
}

void MVMediaPlaylistPrint(MVMediaPlaylist *p)
{
    if (!p) {
        TW_LOGI(TAG, "MVMediaPlaylist instance is NULL.\n");
        return;
    }
    Lock lock(p->mutex);
    if (!p->files || TWArrayCount(p->files) == 0) {
        TW_LOGI(TAG, "MVMediaPlaylist No files in playlist.\n");
        return;
    }
    TW_LOGI(TAG, "MVMediaPlaylist files: \n");
    TWString *text = TWObjectDescription(p->files);
    if (text) {
        TW_LOGI(TAG, "%s", TWStringCString(text));
        TWObjectRelease(text);
    }
}

void MVMediaPlaylistStart(MVMediaPlaylist *p)
{
    if (!p) return;
    Lock lock(p->mutex);
    p->running = true;
}

void MVMediaPlaylistStop(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (!p->running) return;
        p->running = false;
        stopPhotoTimerLocked(p);
        p->photoElapsed = 0.0;
        p->rate = 0.0;
        events.save = true;
    }
    fire(p, events);
}

bool MVMediaPlaylistIsRunning(MVMediaPlaylist *p)
{
    if (!p) return false;
    Lock lock(p->mutex);
    return p->running;
}

void MVMediaPlaylistSetCurrentMediaFileDisplayed(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        TWDictionary *entry = currentLocked(p);
        if (!entry) {
            TW_LOGI(TAG, "MVMediaPlaylist: Set Current Media displayed when there is no current media!\n");
            return;
        }
        setNumber(entry, kMVMediaFilePlayed, TWNumberWithBoolValue(1));
        if (entryInt(entry, kMVMediaFileType, 0) == kMVHLSFileTypeMedia) {
            stopPhotoTimerLocked(p);
            if (entryValue(entry, kMVMediaFilePosition))
                setNumber(entry, kMVMediaFilePosition, TWNumberWithDoubleValue(0.0));
            advanceLocked(p);
            events.changed = true;
        } else {
            ensurePhotoTimerLocked(p);
            p->photoElapsed = 0.0;
            p->rate = 1.0;
            TWTimerSetRepeats(p->photoTimer, true);
            TWTimerStart(p->photoTimer);
        }
        events.save = true;
    }
    fire(p, events);
}

void MVMediaPlaylistPhotoTimer(TWTimer *, void *context)
{
    auto *p = static_cast<MVMediaPlaylist *>(context);
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        p->photoElapsed += 1.0;
        events.photo = true;
        events.photoDisplay = p->photoDisplayTime;
        events.photoRate = p->rate;
        if (p->photoElapsed >= p->photoDisplayTime) {
            p->photoElapsed = p->photoDisplayTime;
            stopPhotoTimerLocked(p);
            advanceLocked(p);
            events.changed = events.save = true;
        }
        events.photoElapsed = p->photoElapsed;
    }
    fire(p, events);
}

void MVMediaPlaylistSetRate(MVMediaPlaylist *p, double rate)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (rate == p->rate) return;
        p->rate = rate;
        if (rate > 0.0) {
            if (currentLocked(p)) {
                if (activeIsPhotoLocked(p) && p->photoTimer) TWTimerStart(p->photoTimer);
            } else if (rate == 1.0) {
                if (!advanceLocked(p) && fileCount(p) > 0) setActiveIndexLocked(p, 0, events);
            }
        } else {
            stopPhotoTimerLocked(p);
        }
    }
    fire(p, events);
}

double MVMediaPlaylistGetRate(MVMediaPlaylist *p)
{
    if (!p) return 0.0;
    Lock lock(p->mutex);
    return p->rate;
}

void MVMediaPlaylistSetLoops(MVMediaPlaylist *p, bool loops)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (p->loops == loops) return;
        p->loops = loops;
        events.save = true;
    }
    fire(p, events);
}

bool MVMediaPlaylistGetLoops(MVMediaPlaylist *p)
{
    if (!p) return false;
    Lock lock(p->mutex);
    return p->loops;
}

double MVMediaPlaylistGetPhotoDisplayTime(MVMediaPlaylist *p)
{
    if (!p) return 0.0;
    Lock lock(p->mutex);
    return p->photoDisplayTime;
}

void MVMediaPlaylistSetPhotoDisplayTime(MVMediaPlaylist *p, double seconds)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (!(seconds > 0.0) || seconds == p->photoDisplayTime) return;
        p->photoDisplayTime = seconds;
        events.save = true;
    }
    fire(p, events);
}

void MVMediaPlaylistStartPhotoTimerIfNeeded(MVMediaPlaylist *p)
{
    if (!p) return;
    Lock lock(p->mutex);
    if (!p->running || !activeIsPhotoLocked(p)) return;
    ensurePhotoTimerLocked(p);
    TWTimerStart(p->photoTimer);
}

void MVMediaPlaylistStopPhotoTimerIfNeeded(MVMediaPlaylist *p)
{
    if (!p) return;
    TWTimer *timer = nullptr;
    {
        Lock lock(p->mutex);
        if (p->running && (activeIsPhotoLocked(p) || !currentLocked(p))) return;
        timer = p->photoTimer;
        p->photoTimer = nullptr;
    }
    TWTimerDestroy(timer);
}

bool MVMediaPlaylistIsRateSeeking(MVMediaPlaylist *p)
{
    if (!p) return false;
    Lock lock(p->mutex);
    return p->rateSeeking;
}

void MVMediaPlaylistBeginRateSeek(MVMediaPlaylist *p, float speed)
{
    if (!p) return;
    Lock lock(p->mutex);
    if (p->rateSeeking) return;
    p->rateSeeking = true;
    p->rateSeekSpeed = speed;
    TWDictionary *entry = currentLocked(p);
    if (!entry || entryInt(entry, kMVMediaFileType, 0) != kMVHLSFileTypeMedia) {
        TW_LOGI(TAG, "MVMediaPlaylist: Invalid file to begin rate seeking.\n");
        p->rateSeeking = false;
        return;
    }
    p->rateSeekPosition = (float)entryDouble(entry, kMVMediaFilePosition, 0.0);
    if (!p->rateSeekTimer) {
        p->rateSeekTimer = TWTimerCreate(p, MVMediaPlaylistRateSeekTimer, 0.1);
        TWTimerSetRepeats(p->rateSeekTimer, true);
        TWTimerSetName(p->rateSeekTimer, TWSTR("MV Rate Seek"));
    }
    TWTimerStart(p->rateSeekTimer);
}

void MVMediaPlaylistRateSeekTimer(TWTimer *, void *context)
{
    auto *p = static_cast<MVMediaPlaylist *>(context);
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        double duration = entryDouble(currentLocked(p), kMVMediaFileDuration, 0.0);
        double position = p->rateSeekPosition + p->rateSeekSpeed * 0.17;
        if (position >= duration)
            position = duration;
        else if (position <= 0.0)
            position = 0.0;
        p->rateSeekPosition = (float)position;
        events.seek = true;
        events.seeking = p->rateSeeking;
        events.seekSpeed = p->rateSeekSpeed;
        events.seekPosition = position;
        events.seekDuration = duration;
        updateCurrentPreviewLocked(p, position, nullptr, events);
    }
    fire(p, events);
}

void MVMediaPlaylistEndRateSeek(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    TWString *path = nullptr;
    double position;
    {
        Lock lock(p->mutex);
        if (!p->rateSeeking) return;
        p->rateSeeking = false;
        if (p->rateSeekTimer) TWTimerStop(p->rateSeekTimer);
        events.destroyTimer = p->rateSeekTimer;
        p->rateSeekTimer = nullptr;
        position = p->rateSeekPosition;
        events.seek = true;
        events.seeking = false;
        events.seekSpeed = p->rateSeekSpeed;
        events.seekPosition = position;
        events.seekDuration = entryDouble(currentLocked(p), kMVMediaFileDuration, 0.0);
        path = TWObjectAsString(entryValue(currentLocked(p), kMVMediaFilePath));
        if (path) TWStringRetain(path);
    }
    fire(p, events);
    if (path) {
        MVMediaPlaylistSetPositionForFile(p, path, true, position);
        TWObjectRelease(path);
    }
}

void MVMediaPlaylistBeginUpdates(MVMediaPlaylist *p)
{
    if (!p) return;
    Lock lock(p->mutex);
    p->updating = true;
}

void MVMediaPlaylistEndUpdates(MVMediaPlaylist *p)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        if (!p->updating) return;
        p->updating = false;
        events.save = true;
    }
    fire(p, events);
}

namespace {

// Runs edit on the entry of the path under the mutex; edit returns whether
// something changed, which fires should-save unless a batch is open.
template <typename Edit> void editEntry(MVMediaPlaylist *p, TWString *path, Edit edit)
{
    if (!p || !path) return;
    Events events;
    {
        Lock lock(p->mutex);
        TWDictionary *entry = entryForPath(p, path);
        if (!entry || !edit(entry)) return;
        saveUnlessBatch(p, events);
    }
    fire(p, events);
}

bool setOrRemoveObject(TWDictionary *entry, const char *name, TWObject *value)
{
    TWObject *old = TWDictionaryObjectForCKey(entry, name);
    if (!value) {
        if (!old) return false;
        TWDictionaryRemoveObjectForCKey(entry, name);
        return true;
    }
    if (old && TWObjectEquals(old, value)) return false;
    TWDictionarySetObjectForKey(entry, value, key(name));
    return true;
}

} // namespace

void MVMediaPlaylistSetDurationForFile(MVMediaPlaylist *p, TWString *path, double duration)
{
    editEntry(p, path, [&](TWDictionary *entry) {
        if (duration == 0.0 || entryDouble(entry, kMVMediaFileDuration, 0.0) == duration) return false;
        setNumber(entry, kMVMediaFileDuration, TWNumberWithDoubleValue(duration));
        return true;
    });
}

void MVMediaPlaylistSetNumberOfSegmentsForFile(MVMediaPlaylist *p, TWString *path, int count)
{
    editEntry(p, path, [&](TWDictionary *entry) {
        TWObject *old = entryValue(entry, kMVMediaFileNumberOfSegments);
        if (old && TWNumberSInt32Value(old) == count) return false;
        setNumber(entry, kMVMediaFileNumberOfSegments, TWNumberWithSInt32Value(count));
        return true;
    });
}

void MVMediaPlaylistSetSubtitleLanguagesForFile(MVMediaPlaylist *p, TWString *path, TWArray *languages)
{
    editEntry(p, path, [&](TWDictionary *entry) {
        return setOrRemoveObject(entry, kMVMediaFileSubtitleLanguages, languages);
    });
}

void MVMediaPlaylistSetAudioTracksForFile(MVMediaPlaylist *p, TWString *path, TWArray *tracks)
{
    editEntry(p, path,
              [&](TWDictionary *entry) { return setOrRemoveObject(entry, kMVMediaFileAudioTracks, tracks); });
}

void MVMediaPlaylistSetSelectedAudioTrackForFile(MVMediaPlaylist *p, TWString *path, int index)
{
    editEntry(p, path, [&](TWDictionary *entry) {
        TWObject *old = entryValue(entry, kMVMediaFileSelectedAudioTrackIndex);
        if (old && TWNumberSInt32Value(old) == index) return false;
        setNumber(entry, kMVMediaFileSelectedAudioTrackIndex, TWNumberWithSInt32Value(index));
        return true;
    });
}

void MVMediaPlaylistSetSelectedSubtitleIndexForFile(MVMediaPlaylist *p, TWString *path, int index)
{
    editEntry(p, path, [&](TWDictionary *entry) {
        TWObject *old = entryValue(entry, kMVMediaFileSelectedSubtitleIndex);
        if (index == -1) {
            if (!old) return false;
            TWDictionaryRemoveObjectForCKey(entry, kMVMediaFileSelectedSubtitleIndex);
            return true;
        }
        if (old && TWNumberSInt32Value(old) == index) return false;
        setNumber(entry, kMVMediaFileSelectedSubtitleIndex, TWNumberWithSInt32Value(index));
        return true;
    });
}

void MVMediaPlaylistSetSelectedSubtitleLanguageForFile(MVMediaPlaylist *p, TWString *path, TWString *language)
{
    editEntry(p, path, [&](TWDictionary *entry) {
        return setOrRemoveObject(entry, kMVMediaFileSelectedSubtitleLanguage, language);
    });
}

void MVMediaPlaylistSetPositionForFile(MVMediaPlaylist *p, TWString *path, bool save, double seconds)
{
    if (!p || !path) return;
    Events events;
    {
        Lock lock(p->mutex);
        TWDictionary *entry = entryForPath(p, path);
        if (!entry) return;
        const bool saveNow = save && !p->updating;
        TWObject *old = entryValue(entry, kMVMediaFilePosition);
        if (old && TWNumberDoubleValue(old) == seconds) {
            // A receiver that pauses reports the position it last reported
            // while playing, which was recorded without a save: saved now.
            if (!saveNow || !p->positionUnsaved) return;
        } else {
            setNumber(entry, kMVMediaFilePosition, TWNumberWithDoubleValue(seconds));
            updateCurrentPreviewLocked(p, seconds, path, events);
        }
        p->positionUnsaved = !saveNow;
        events.save = saveNow;
    }
    fire(p, events);
}

void MVMediaPlaylistSetFileLoadStatusForFile(MVMediaPlaylist *p, TWString *path, int status)
{
    if (!p || !path) return;
    Events events;
    {
        Lock lock(p->mutex);
        TWObject *activePath = entryValue(currentLocked(p), kMVMediaFilePath);
        if (!activePath || !TWObjectEquals(activePath, path)) return;
        p->loadStatus = status;
        events.load = true;
        events.loadPath = TWStringRetain(path);
        events.loadStatus = status;
    }
    fire(p, events);
}

int MVMediaPLaylistGetCurrentLoadStatus(MVMediaPlaylist *p)
{
    if (!p) return 0;
    Lock lock(p->mutex);
    return p->loadStatus;
}

void MVMediaPlaylistSetPreviewForFile(MVMediaPlaylist *p, TWString *path, MVMediaPreview *preview)
{
    if (!p) return;
    Events events;
    {
        Lock lock(p->mutex);
        MVMediaPreviewRetain(preview);
        MVMediaPreviewDestroy(p->initialPreview);
        p->initialPreview = preview;
        events.previewReport = true;
        events.preview = MVMediaPreviewRetain(preview);
        events.previewPath = path ? TWStringRetain(path) : nullptr;
    }
    fire(p, events);
}

void MVMediaPlaylistSetPreviewListForFile(MVMediaPlaylist *p, TWString *path, TWList *previews)
{
    if (!p) return;
    TWList *list = nullptr;
    uint64_t total = 0;
    uint32_t count = 0;
    for (TWList *node = TWListFirst(previews); node; node = node->next) {
        auto *preview = static_cast<MVMediaPreview *>(node->data);
        if (!preview) continue;
        list = TWListAppendPreview(list, preview);
        total += (uint64_t)(preview->jpegSize > 0 ? preview->jpegSize : 0);
        ++count;
    }
    Events events;
    {
        Lock lock(p->mutex);
        clearPreviewsLocked(p);
        p->previews = list;
        if (count > 0) {
            TW_LOGI(TAG, "Added previews: %i - %f mb (%llu) bytes\n", (int)count,
                    (float)((double)total / 1048576.0), (unsigned long long)total);
            MVMediaPreview *initial = initialPreviewLocked(p);
            if (initial) {
                events.previewReport = true;
                events.preview = MVMediaPreviewRetain(initial);
                events.previewPath = path ? TWStringRetain(path) : nullptr;
            }
        }
    }
    fire(p, events);
}

MVMediaPreview *MVMediaPlaylistGetCurrentInitialPreview(MVMediaPlaylist *p)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    return initialPreviewLocked(p);
}

MVMediaPreview *MVMediaPlaylistGetCurrentPreviewForPosition(MVMediaPlaylist *p, double seconds)
{
    if (!p) return nullptr;
    Lock lock(p->mutex);
    return previewForPositionLocked(p, seconds);
}
