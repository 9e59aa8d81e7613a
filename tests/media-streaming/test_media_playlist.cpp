// The media playlist: persistence, edits, advancing, the photo timer and
// the per-file setters, with the callbacks counted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "media-streaming/media-streaming.h"
#include "twfoundation/twfoundation.h"

namespace {

struct Counts {
    std::atomic<int> changed{0}, save{0};
    std::vector<uint32_t> removed;
    std::vector<double> photoElapsed;
};

void OnChanged(MVMediaPlaylist *, void *c)
{
    static_cast<Counts *>(c)->changed++;
}
void OnSave(MVMediaPlaylist *, void *c)
{
    static_cast<Counts *>(c)->save++;
}
void OnRemove(MVMediaPlaylist *, uint32_t tag, void *c)
{
    static_cast<Counts *>(c)->removed.push_back(tag);
}
void OnPhoto(MVMediaPlaylist *, double elapsed, double, double, void *c)
{
    static_cast<Counts *>(c)->photoElapsed.push_back(elapsed);
}

TWString *Str(const std::string &text)
{
    return TWStringWithCString(text.c_str(), (uint32_t)text.size());
}

struct Playlist {
    MVMediaPlaylist *p;
    Counts counts;
    explicit Playlist(MVMediaPlaylist *playlist = MVMediaPlaylistCreate(nullptr)) : p(playlist)
    {
        MVMediaPlaylistAddPlaylistChangedCallback(p, OnChanged, &counts);
        MVMediaPlaylistAddPlaylistShouldSaveCallback(p, OnSave, &counts);
        MVMediaPlaylistSetWantsToRemoveHostedFileCallback(p, OnRemove, &counts);
        MVMediaPlaylistSetPhotoTimerCallback(p, OnPhoto, &counts);
    }
    ~Playlist() { MVMediaPlaylistDestroy(p); }
    void Add(const std::string &path)
    {
        TWString *s = Str(path);
        MVMediaPlaylistAddFile(p, s);
        TWObjectRelease(s);
    }
    std::string Path(uint32_t index)
    {
        TWDictionary *entry = MVMediaPlaylistGetMediaFileAtIndex(p, index);
        TWObject *path = entry ? TWDictionaryObjectForCKey(entry, kMVMediaFilePath) : nullptr;
        return path ? TWStringCString(path) : "";
    }
    std::string Current()
    {
        TWDictionary *entry = MVMediaPlaylistGetCurrentMediaFile(p);
        return entry ? TWStringCString(TWDictionaryObjectForCKey(entry, kMVMediaFilePath)) : "";
    }
    void Reset() { counts.changed = counts.save = 0, counts.removed.clear(), counts.photoElapsed.clear(); }
};

// A persistent dictionary parsed from JSON text, as the settings store keeps it.
MVMediaPlaylist *FromJSON(const std::string &json)
{
    TWString *text = Str(json);
    TWObject *dictionary = TWPlistDecode(text);
    TWObjectRelease(text);
    MVMediaPlaylist *p = MVMediaPlaylistCreateWithPersistantDictionary(dictionary);
    if (dictionary) TWObjectRelease(dictionary);
    return p;
}

TEST(MediaPlaylist, PersistentDictionaryIsReadWithItsRules)
{
    const std::string three = R"("files":[{"kMVMediaFilePath":"/m/a.mp4","kMVMediaFileTag":4},)"
                              R"({"kMVMediaFilePath":"/m/b.mp4","kMVMediaFileTag":9},)"
                              R"({"kMVMediaFilePath":"/m/c.jpg","kMVMediaFileTag":2}])";
    struct Case {
        std::string json;
        double displayTime;
        int active;
        bool loops;
    } cases[] = {
        {R"({"display_time":3.0,)" + three + "}", 6.0, 0, true}, // old default, index absent
        {R"({"display_time":4.0,"ActiveMediaIndex":2,)" + three + "}", 4.0, 2, true},
        {R"({"ActiveMediaIndex":5,"media_loops":false,)" + three + "}", 6.0, -1, false},
        {R"({"ActiveMediaIndex":1})", 6.0, -1, true}, // no files
        {R"({"ActiveMediaIndex":-7,)" + three + "}", 6.0, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        MVMediaPlaylist *p = FromJSON(c.json);
        EXPECT_DOUBLE_EQ(MVMediaPlaylistGetPhotoDisplayTime(p), c.displayTime);
        EXPECT_EQ(MVMediaPlaylistGetActiveIndex(p), c.active);
        EXPECT_EQ(MVMediaPlaylistGetLoops(p), c.loops);
        MVMediaPlaylistDestroy(p);
    }
    // The tag counter continues after the largest stored tag.
    MVMediaPlaylist *p = FromJSON("{" + three + "}");
    TWString *path = Str("/m/d.mkv");
    MVMediaPlaylistAddFile(p, path);
    EXPECT_EQ(TWNumberSInt32Value(
                  TWDictionaryObjectForCKey(MVMediaPlaylistGetFileInfoForPath(p, path), kMVMediaFileTag)),
              10);
    TWObjectRelease(path);
    MVMediaPlaylistDestroy(p);
    MVMediaPlaylistDestroy(MVMediaPlaylistCreateWithPersistantDictionary(nullptr));
}

TEST(MediaPlaylist, PersistenceRoundTripsThroughJSON)
{
    TWString *name = Str("Evening");
    Playlist a(MVMediaPlaylistCreate(name));
    TWObjectRelease(name);
    a.Add("/m/one.mp4");
    a.Add("/m/two.jpg");
    a.Add("/m/three.mp3");
    MVMediaPlaylistSetLoops(a.p, false);
    MVMediaPlaylistSetPhotoDisplayTime(a.p, 9.0);
    TWString *two = Str("/m/two.jpg");
    MVMediaPlaylistSetActiveFile(a.p, two);
    MVMediaPlaylistSetPositionForFile(a.p, two, true, 0.0);
    TWObjectRelease(two);
    TWDictionary *saved = MVMediaPlaylistGetPersistantDictionaryRepresentation(a.p);
    TWObject *json = TWPlistEncode(saved, kTWPlistFormatJSON);
    TWObjectRelease(saved);
    ASSERT_NE(json, nullptr);
    TWObject *decoded = TWPlistDecode(json);
    TWObjectRelease(json);
    MVMediaPlaylist *b = MVMediaPlaylistCreateWithPersistantDictionary(decoded);
    TWObjectRelease(decoded);
    EXPECT_EQ(MVMediaPlaylistGetFileCount(b), 3u);
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(b), 1);
    EXPECT_FALSE(MVMediaPlaylistGetLoops(b));
    EXPECT_DOUBLE_EQ(MVMediaPlaylistGetPhotoDisplayTime(b), 9.0);
    TWDictionary *entry = MVMediaPlaylistGetCurrentMediaFile(b);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(entry, kMVMediaFileName)), "two.jpg");
    EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(entry, kMVMediaFileType)), kMVHLSFileTypePhoto);
    EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(entry, kMVMediaFileTag)), 2);
    EXPECT_NE(TWDictionaryObjectForCKey(entry, kMVMediaFilePosition), nullptr);
    TWDictionary *again = MVMediaPlaylistGetPersistantDictionaryRepresentation(b);
    EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(again, "name")), "Evening");
    TWObjectRelease(again);
    MVMediaPlaylistDestroy(b);
}

// The copy of the persistent dictionary has the representation's keys and
// values and shares nothing with the playlist: the playlist's later edits
// (in its entries, its list, a Clear) leave it as it was. A playlist read
// from a dictionary shares no entry with it either.
TEST(MediaPlaylist, PersistentCopySharesNothingWithThePlaylist)
{
    auto json = [](TWObject *object) {
        TWObject *text = TWPlistEncode(object, kTWPlistFormatJSON);
        std::string out = text ? TWStringCString(text) : "";
        if (text) TWObjectRelease(text);
        return out;
    };
    Playlist empty;
    TWDictionary *emptyCopy = MVMediaPlaylistCopyPersistantDictionaryRepresentation(empty.p);
    TWDictionary *emptyLive = MVMediaPlaylistGetPersistantDictionaryRepresentation(empty.p);
    EXPECT_EQ(json(emptyCopy), json(emptyLive));
    TWObject *emptyFiles = TWDictionaryObjectForCKey(emptyCopy, "files");
    ASSERT_NE(TWObjectAsArray(emptyFiles), nullptr) << json(emptyCopy);
    EXPECT_EQ(TWArrayCount(emptyFiles), 0u);
    TWObjectRelease(emptyCopy);
    TWObjectRelease(emptyLive);

    TWString *name = Str("Evening");
    Playlist pl(MVMediaPlaylistCreate(name));
    TWObjectRelease(name);
    pl.Add("/m/a.mp4");
    pl.Add("/m/b.jpg");
    TWString *a = Str("/m/a.mp4");
    TWDictionary *track = TWDictionaryWithCapacity(1);
    TWNumber *index = TWNumberWithSInt32Value(1);
    TWDictionarySetObjectForKey(track, index, __TWStringMakeConstantString("stream_idx"));
    TWObjectRelease(index);
    TWArray *tracks = TWArrayWithObjects(track, nullptr);
    TWObjectRelease(track);
    MVMediaPlaylistSetAudioTracksForFile(pl.p, a, tracks);
    MVMediaPlaylistSetPositionForFile(pl.p, a, true, 7.5);

    TWDictionary *copy = MVMediaPlaylistCopyPersistantDictionaryRepresentation(pl.p);
    TWDictionary *live = MVMediaPlaylistGetPersistantDictionaryRepresentation(pl.p);
    const std::string before = json(copy);
    EXPECT_EQ(before, json(live)) << "the copy differs from the representation";
    TWObjectRelease(live);
    TWArray *files = TWObjectAsArray(TWDictionaryObjectForCKey(copy, "files"));
    ASSERT_EQ(TWArrayCount(files), 2u);
    EXPECT_NE(TWArrayObjectAtIndex(files, 0), MVMediaPlaylistGetMediaFileAtIndex(pl.p, 0));

    // The server's list of tracks is edited in place, and so is the entry.
    TWDictionarySetObjectForKey(TWArrayDictionaryObjectAtIndex(tracks, 0), a, __TWStringMakeConstantString("x"));
    MVMediaPlaylistSetDurationForFile(pl.p, a, 61.0);
    MVMediaPlaylistSetPositionForFile(pl.p, a, true, 9.0);
    MVMediaPlaylistSwapFiles(pl.p, 0, 1);
    MVMediaPlaylistSetLoops(pl.p, false);
    MVMediaPlaylistRemoveFileAtPath(pl.p, a);
    EXPECT_EQ(json(copy), before);
    MVMediaPlaylistRemoveAllFiles(pl.p);
    EXPECT_EQ(json(copy), before);

    // Read back, then edited: the dictionary read from stays as it was.
    MVMediaPlaylist *read = MVMediaPlaylistCreateWithPersistantDictionary(copy);
    MVMediaPlaylistSetDurationForFile(read, a, 99.0);
    MVMediaPlaylistSetPositionForFile(read, a, true, 11.0);
    EXPECT_EQ(json(copy), before);
    MVMediaPlaylistDestroy(read);
    TWObjectRelease(copy);
    TWObjectRelease(tracks);
    TWObjectRelease(a);
}

TEST(MediaPlaylist, AddingChecksExtensionsAndDuplicates)
{
    struct Case {
        const char *path;
        bool added;
    } cases[] = {
        {"/m/film.MKV", true},     {"/m/notes.txt", false},    {"/m/film.MKV", false}, // duplicate
        {"/m/clip.webm", true},    {"/m/noext", false},        {"/m.d/noext", false},
        {"http://h/x.mp4", false}, {"file:///m/x.mp4", false}, {"/m/p.JPeG", true},
    };
    Playlist pl;
    uint32_t count = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        pl.Reset();
        pl.Add(c.path);
        count += c.added;
        EXPECT_EQ(MVMediaPlaylistGetFileCount(pl.p), count);
        EXPECT_EQ(pl.counts.save, c.added ? 1 : 0);
        // Only the first file added becomes active and fires changed.
        EXPECT_EQ(pl.counts.changed, c.added && count == 1 ? 1 : 0);
    }
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(pl.p), 0);
    EXPECT_FALSE(MVMediaCaptureIsExtensionSupported(""));
    EXPECT_FALSE(MVMediaCaptureIsExtensionSupported(std::string(50, 'a').c_str()));
    EXPECT_TRUE(MVMediaCaptureIsExtensionSupported("OGG"));
}

TEST(MediaPlaylist, RemovingKeepsTheRightEntryActive)
{
    struct Case {
        int active;
        const char *remove;
        const char *nowActive;
        int changed;
        uint32_t tag;
    } cases[] = {
        {2, "/m/c.mp4", "/m/a.mp4", 1, 3}, // the active last of three: entry 0
        {2, "/m/a.mp4", "/m/c.mp4", 0, 1}, // before the active one: same file stays
        {0, "/m/b.mp4", "/m/a.mp4", 0, 2},
        {1, "/m/x.mp4", "/m/b.mp4", 0, 0}, // not in the list: nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remove);
        Playlist pl;
        for (const char *path : {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"})
            pl.Add(path);
        TWString *active = Str(pl.Path((uint32_t)c.active));
        MVMediaPlaylistSetActiveFile(pl.p, active);
        TWObjectRelease(active);
        pl.Reset();
        TWString *path = Str(c.remove);
        MVMediaPlaylistRemoveFileAtPath(pl.p, path);
        TWObjectRelease(path);
        EXPECT_EQ(pl.Current(), c.nowActive);
        EXPECT_EQ(pl.counts.changed, c.changed);
        if (c.tag) {
            ASSERT_EQ(pl.counts.removed.size(), 1u);
            EXPECT_EQ(pl.counts.removed[0], c.tag);
        } else {
            EXPECT_TRUE(pl.counts.removed.empty());
        }
    }
}

// Files inserted at, before or after the playing entry's index leave the same
// file playing; an index past the end appends.
TEST(MediaPlaylist, InsertingKeepsThePlayingFile)
{
    struct Case {
        int active, index;
        bool many;
        std::vector<std::string> order;
    } cases[] = {
        {1, 1, true, {"/m/a.mp4", "/m/x.mp4", "/m/y.mp4", "/m/b.mp4", "/m/c.mp4"}},
        {1, 1, false, {"/m/a.mp4", "/m/x.mp4", "/m/b.mp4", "/m/c.mp4"}},
        {0, 0, true, {"/m/x.mp4", "/m/y.mp4", "/m/a.mp4", "/m/b.mp4", "/m/c.mp4"}},
        {0, 0, false, {"/m/x.mp4", "/m/a.mp4", "/m/b.mp4", "/m/c.mp4"}},
        {1, 2, true, {"/m/a.mp4", "/m/b.mp4", "/m/x.mp4", "/m/y.mp4", "/m/c.mp4"}},
        {2, 1, false, {"/m/a.mp4", "/m/x.mp4", "/m/b.mp4", "/m/c.mp4"}},
        {2, 3, false, {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4", "/m/x.mp4"}},
        {2, 99, true, {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4", "/m/x.mp4", "/m/y.mp4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.active) + " at " + std::to_string(c.index) + (c.many ? " many" : " one"));
        Playlist pl;
        for (const char *path : {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"})
            pl.Add(path);
        TWString *active = Str(pl.Path(uint32_t(c.active)));
        std::string playing = TWStringCString(active);
        MVMediaPlaylistSetActiveFile(pl.p, active);
        TWObjectRelease(active);
        pl.Reset();
        TWString *x = Str("/m/x.mp4"), *y = Str("/m/y.mp4");
        if (c.many) {
            TWArray *paths = TWArrayWithObjects(x, y, nullptr);
            MVMediaPlaylistInsertFilesAtIndex(pl.p, paths, c.index);
            TWObjectRelease(paths);
        } else {
            MVMediaPlaylistInsertFileAtIndex(pl.p, x, c.index);
        }
        TWObjectRelease(x);
        TWObjectRelease(y);
        std::vector<std::string> order;
        for (uint32_t i = 0; i < MVMediaPlaylistGetFileCount(pl.p); i++)
            order.push_back(pl.Path(i));
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(pl.Current(), playing);
        EXPECT_EQ(pl.counts.changed, 0);
        EXPECT_EQ(pl.counts.save, 1);
    }
}

// A playlist made from a list of paths takes each as it is, the first active.
TEST(MediaPlaylist, CreatedWithFilesTakesEveryPathFirstActive)
{
    TWString *a = Str("/m/a.mp4"), *notes = Str("/m/notes.txt"), *again = Str("/m/a.mp4");
    TWArray *paths = TWArrayWithObjects(a, notes, again, nullptr);
    Playlist pl(MVMediaPlaylistCreateWithFiles(nullptr, paths));
    EXPECT_EQ(MVMediaPlaylistGetFileCount(pl.p), 3u);
    EXPECT_EQ(pl.Path(1), "/m/notes.txt");
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(pl.p), 0);
    EXPECT_EQ(pl.Current(), "/m/a.mp4");
    TWArray *none = TWArrayWithCapacity(0);
    Playlist empty(MVMediaPlaylistCreateWithFiles(nullptr, none));
    EXPECT_EQ(MVMediaPlaylistGetFileCount(empty.p), 0u);
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(empty.p), -1);
    EXPECT_EQ(MVMediaPlaylistGetCurrentMediaFile(empty.p), nullptr);
    for (TWObject *o : {static_cast<TWObject *>(a), static_cast<TWObject *>(notes),
                        static_cast<TWObject *>(again), static_cast<TWObject *>(paths),
                        static_cast<TWObject *>(none)})
        TWObjectRelease(o);
}

TEST(MediaPlaylist, SwapMoveAndRemoveAll)
{
    Playlist pl;
    for (const char *path : {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4", "/m/d.mp4"})
        pl.Add(path);
    TWString *b = Str("/m/b.mp4");
    MVMediaPlaylistSetActiveFile(pl.p, b);
    TWObjectRelease(b);
    pl.Reset();
    MVMediaPlaylistSwapFiles(pl.p, 1, 3);
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(pl.p), 3);
    EXPECT_EQ(pl.Current(), "/m/b.mp4");
    EXPECT_EQ(pl.counts.changed, 0);
    EXPECT_EQ(pl.counts.save, 1);
    MVMediaPlaylistSwapFiles(pl.p, 0, 4); // out of range
    EXPECT_EQ(pl.counts.save, 1);
    MVMediaPlaylistMoveFiles(pl.p, 3, 0);
    EXPECT_EQ(pl.Current(), "/m/b.mp4");
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(pl.p), 0);
    EXPECT_EQ(pl.Path(1), "/m/a.mp4");
    MVMediaPlaylistMoveFiles(pl.p, 1, 99);
    EXPECT_EQ(pl.Path(3), "/m/a.mp4");
    EXPECT_EQ(pl.Current(), "/m/b.mp4");
    pl.Reset();
    MVMediaPlaylistRemoveAllFiles(pl.p);
    EXPECT_EQ(MVMediaPlaylistGetActiveIndex(pl.p), -1);
    EXPECT_EQ(pl.counts.changed, 1);
    EXPECT_EQ(pl.counts.save, 1);
    ASSERT_EQ(pl.counts.removed.size(), 1u);
    EXPECT_EQ(pl.counts.removed[0], 0xFFFFFFFFu);
}

TEST(MediaPlaylist, AdvancingWithAndWithoutLoops)
{
    for (bool loops : {true, false}) {
        SCOPED_TRACE(loops);
        Playlist pl;
        for (const char *path : {"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"})
            pl.Add(path);
        MVMediaPlaylistSetLoops(pl.p, loops);
        MVMediaPlaylistStart(pl.p);
        TWString *c = Str("/m/c.mp4");
        MVMediaPlaylistSetActiveFile(pl.p, c);
        TWObjectRelease(c);
        pl.Reset();
        // A played video moves on and fires changed.
        MVMediaPlaylistSetCurrentMediaFileDisplayed(pl.p);
        EXPECT_EQ(pl.counts.changed, 1);
        EXPECT_EQ(MVMediaPlaylistGetActiveIndex(pl.p), loops ? 0 : -1);
        EXPECT_TRUE(TWNumberBoolValue(
            TWDictionaryObjectForCKey(MVMediaPlaylistGetMediaFileAtIndex(pl.p, 2), kMVMediaFilePlayed)));
        if (!loops) {
            EXPECT_EQ(MVMediaPlaylistGetNextMediaFile(pl.p), nullptr);
            MVMediaPlaylistStop(pl.p); // the rate becomes 0.0
            MVMediaPlaylistSetRate(pl.p, 1.0);
            EXPECT_EQ(pl.Current(), "/m/a.mp4");
        }
    }
}

TEST(MediaPlaylist, PhotoTimerCountsTheDisplayTimeThenAdvances)
{
    Playlist pl;
    pl.Add("/m/p.jpg");
    pl.Add("/m/v.mp4");
    MVMediaPlaylistStart(pl.p);
    MVMediaPlaylistSetCurrentMediaFileDisplayed(pl.p); // a photo: starts the timer
    // Pausing stops the timer; the ticks are driven here instead of by the clock.
    MVMediaPlaylistSetRate(pl.p, 0.0);
    pl.Reset();
    for (int i = 0; i < 6; ++i)
        MVMediaPlaylistPhotoTimer(nullptr, pl.p);
    EXPECT_EQ(pl.counts.photoElapsed, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    EXPECT_EQ(pl.Current(), "/m/v.mp4");
    EXPECT_EQ(pl.counts.changed, 1);
    EXPECT_EQ(pl.counts.save, 1);
}

TEST(MediaPlaylist, SettersFireShouldSaveOnlyOnChangeAndOncePerBatch)
{
    Playlist pl;
    pl.Add("/m/a.mp4");
    TWString *a = Str("/m/a.mp4");
    // Positions as playback reports them: saved while paused.
    struct Position {
        bool save;
        double seconds;
        int saves;
    } positions[] = {
        {true, 12.0, 1},
        {true, 12.0, 0},  // unchanged
        {false, 13.0, 0}, // playing
        {true, 13.0, 1},  // paused where playing last reported: saved now
        {true, 13.0, 0},
    };
    for (const Position &position : positions) {
        pl.Reset();
        MVMediaPlaylistSetPositionForFile(pl.p, a, position.save, position.seconds);
        EXPECT_EQ(pl.counts.save, position.saves) << position.save << " " << position.seconds;
    }
    pl.Reset();
    MVMediaPlaylistBeginUpdates(pl.p);
    MVMediaPlaylistSetDurationForFile(pl.p, a, 60.0);
    MVMediaPlaylistSetDurationForFile(pl.p, a, 0.0); // ignored
    MVMediaPlaylistSetNumberOfSegmentsForFile(pl.p, a, 10);
    MVMediaPlaylistSetSelectedSubtitleIndexForFile(pl.p, a, 2);
    MVMediaPlaylistEndUpdates(pl.p);
    EXPECT_EQ(pl.counts.save, 1);
    TWDictionary *entry = MVMediaPlaylistGetCurrentMediaFile(pl.p);
    EXPECT_DOUBLE_EQ(TWNumberDoubleValue(TWDictionaryObjectForCKey(entry, kMVMediaFileDuration)), 60.0);
    MVMediaPlaylistSetSelectedSubtitleIndexForFile(pl.p, a, -1);
    EXPECT_EQ(TWDictionaryObjectForCKey(entry, kMVMediaFileSelectedSubtitleIndex), nullptr);
    TWObjectRelease(a);
}

TEST(MediaPlaylist, PreviewForPositionPicksTheNearest)
{
    Playlist pl;
    pl.Add("/m/a.mp4");
    TWList *list = nullptr;
    for (double t : {0.0, 10.0, 20.0}) {
        MVMediaPreview *preview = MVMediaPreviewCreate();
        preview->time = t;
        preview->brightness = 0.5f;
        list = TWListAppendPreview(list, preview);
        MVMediaPreviewDestroy(preview);
    }
    TWString *a = Str("/m/a.mp4");
    MVMediaPlaylistSetPreviewListForFile(pl.p, a, list);
    TWListDestroyFull(list, MVMediaPreviewTWListDestroyFunction);
    struct Case {
        double position, expected;
    } cases[] = {{-5, 0}, {4, 0}, {5, 10}, {6, 10}, {20, 20}, {99, 20}};
    for (const Case &c : cases) {
        MVMediaPreview *preview = MVMediaPlaylistGetCurrentPreviewForPosition(pl.p, c.position);
        ASSERT_NE(preview, nullptr);
        EXPECT_DOUBLE_EQ(preview->time, c.expected) << c.position;
    }
    TWObjectRelease(a);
}

// Edits on one thread while both timers tick and another thread writes what
// the server learns: run under ThreadSanitizer.
TEST(MediaPlaylist, ConcurrentEditsTicksAndWrites)
{
    Playlist pl;
    for (const char *path : {"/m/a.jpg", "/m/b.mp4", "/m/c.jpg"})
        pl.Add(path);
    MVMediaPlaylistSetPhotoDisplayTime(pl.p, 2.0);
    MVMediaPlaylistStart(pl.p);
    MVMediaPlaylistSetCurrentMediaFileDisplayed(pl.p);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            MVMediaPlaylistPhotoTimer(nullptr, pl.p);
            MVMediaPlaylistRateSeekTimer(nullptr, pl.p);
        }
    });
    std::thread writer([&] {
        TWString *b = Str("/m/b.mp4");
        for (int i = 0; !stop; ++i) {
            MVMediaPlaylistBeginUpdates(pl.p);
            MVMediaPlaylistSetDurationForFile(pl.p, b, 100.0 + i);
            MVMediaPlaylistSetNumberOfSegmentsForFile(pl.p, b, i);
            MVMediaPlaylistEndUpdates(pl.p);
            MVMediaPlaylistSetFileLoadStatusForFile(pl.p, b, i % 4);
            MVMediaPlaylistSetPositionForFile(pl.p, b, true, i);
        }
        TWObjectRelease(b);
    });
    for (int i = 0; i < 300; ++i) {
        pl.Add("/m/x" + std::to_string(i % 7) + ".mp4");
        MVMediaPlaylistSwapFiles(pl.p, 0, (int)(i % 3));
        MVMediaPlaylistBeginRateSeek(pl.p, 10.0f);
        TWString *x = Str("/m/x" + std::to_string((i + 3) % 7) + ".mp4");
        MVMediaPlaylistRemoveFileAtPath(pl.p, x);
        TWObjectRelease(x);
        MVMediaPlaylistEndRateSeek(pl.p);
        MVMediaPlaylistSetRate(pl.p, i % 2 ? 1.0 : 0.0);
        TWDictionary *saved = MVMediaPlaylistGetPersistantDictionaryRepresentation(pl.p);
        TWObjectRelease(saved);
    }
    stop = true;
    ticker.join();
    writer.join();
    EXPECT_GE(MVMediaPlaylistGetFileCount(pl.p), 3u);
}

} // namespace
