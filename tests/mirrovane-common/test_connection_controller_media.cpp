// The connection controller's media, playback and receiver settings: the
// quality and 4K rules, recent media paths, volume and muting, per-receiver
// volume of local outputs, replacing a playlist the media capture plays, and
// the stored playlist while the phone and the HLS server's threads edit it.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "../capture/audio_capture_test_backend.h"
#include "controller_test_support.h"
#include "hub_test_support.h"
#include "mirrovane-common/MVConnectionControllerInternal.h"
#include "media-streaming/MVMediaCapture.h"
#include "media-streaming/MVMediaPlaylistInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "test-env/private_network.h"

using namespace ctrl_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

std::vector<std::string> Strings(TWArray *array) {
    std::vector<std::string> out;
    for (uint32_t i = 0; array && i < TWArrayCount(array); i++)
        out.push_back(TWStringCString(TWArrayObjectAtIndex(array, i)));
    return out;
}

MVDevice *DeviceWithWidth(const std::string &name, int32_t width) {
    MVDevice *d = TypedDevice(name, "127.0.0." + std::to_string(width % 200 + 1) + ":" + name, true);
    d->maxMediaResWidth = width;
    return d;
}

TWNumber *StoredNumber(MVConnectionController *c, const char *key) {
    return TWKVStoreNumberForCString(MVConnectionControllerGetSettingsStore(c), key);
}

// The playlist stored in the settings store's file ("RecentPlaylists",
// element 0) as read back from disk: its loops flag, its files' paths and
// their positions (-1 when absent).
struct StoredPlaylist {
    bool found = false, loops = false;
    std::vector<std::string> paths;
    std::vector<double> positions;
};

StoredPlaylist ReadStoredPlaylist(const ConfigDir &config) {
    StoredPlaylist out;
    const std::string file = config.settingsFile();
    TWData *contents = file.empty() ? nullptr : TWDataWithContentsOfFile(file.c_str());
    TWObject *tree = contents ? TWPlistDecode(contents) : nullptr;
    if (contents) TWObjectRelease(contents);
    TWObject *playlists = tree ? TWDictionaryObjectForCKey(tree, "RecentPlaylists") : nullptr;
    TWObject *playlist = playlists ? TWArrayObjectAtIndex(playlists, 0) : nullptr;
    TWObject *files = playlist ? TWDictionaryObjectForCKey(playlist, "files") : nullptr;
    out.found = files != nullptr;
    TWObject *loops = playlist ? TWDictionaryObjectForCKey(playlist, "media_loops") : nullptr;
    out.loops = loops && TWNumberBoolValue(loops);
    for (uint32_t i = 0; i < TWArrayCount(files); i++) {
        TWObject *entry = TWArrayObjectAtIndex(files, i);
        TWObject *path = TWDictionaryObjectForCKey(entry, kMVMediaFilePath);
        TWObject *position = TWDictionaryObjectForCKey(entry, kMVMediaFilePosition);
        out.paths.push_back(path ? TWStringCString(path) : "");
        out.positions.push_back(position ? TWNumberDoubleValue(position) : -1);
    }
    if (tree) TWObjectRelease(tree);
    return out;
}

// A playlist of the given files, the controller's from here on (stored, not
// handed to the hub).
MVMediaPlaylist *SetPlaylist(MVConnectionController *c, const std::vector<TWString *> &paths) {
    TWArray *files = TWArrayWithCapacity(uint32_t(paths.size()));
    for (TWString *path : paths) TWArrayAddObject(files, path);
    MVMediaPlaylist *playlist = MVMediaPlaylistCreateWithFiles(nullptr, files);
    TWObjectRelease(files);
    _MVConnectionControllerSetMediaPlaylist(c, playlist, false);
    return playlist;
}

std::vector<TWString *> Paths(std::initializer_list<const char *> names) {
    std::vector<TWString *> out;
    for (const char *name : names) out.push_back(Str(name));
    return out;
}

void Release(std::vector<TWString *> &paths) {
    for (TWString *path : paths) TWObjectRelease(path);
}

}  // namespace

TEST(ControllerMediaRules, QualityLevelsBothWays) {
    struct Case {
        int32_t quality, level;
    } forward[] = {{0, 3}, {3, 6}, {7, 4}, {-1, 4}};
    for (auto &k : forward) EXPECT_EQ(MVEncQualityForInt(k.quality), k.level) << k.quality;
    struct Back {
        int32_t level, quality;
    } back[] = {{2, 1}, {3, 0}, {6, 3}, {7, 1}};
    for (auto &k : back) EXPECT_EQ(MVSettingsQualityForEncoderQuality(k.level), k.quality) << k.level;
}

TEST(ControllerMediaRules, Media4KModeTable) {
    // setting, then the mode with all, some and none of the receivers 4K.
    int32_t table[][4] = {{0, 0, 1, 2}, {1, 1, 1, 2}, {2, 2, 2, 2}, {9, 1, 1, 1}};
    for (auto &row : table) {
        EXPECT_EQ(MVConnectionControllerMedia4KModeFor(row[0], true, true), row[1]) << row[0];
        EXPECT_EQ(MVConnectionControllerMedia4KModeFor(row[0], false, true), row[2]) << row[0];
        EXPECT_EQ(MVConnectionControllerMedia4KModeFor(row[0], false, false), row[3]) << row[0];
    }
}

class ControllerMedia : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network"; }
    ConfigDir config;
};

TEST_F(ControllerMedia, FourKDecisionOverTheActiveReceivers) {
    TestController c;
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(MVConnectionControllerGetNetworkClient(c));
    MVMediaCaptureSet4KMode(media, 7);
    MVConnectionControllerUpdateMedia4KCaptureSettings(c);  // nobody active: untouched
    EXPECT_EQ(MVMediaCaptureGet4KMode(media), 7);

    MVDevice *uhd = DeviceWithWidth("uhd", 3840), *hd = DeviceWithWidth("hd", 1920);
    MVConnectionControllerAddActiveDevice(c, uhd);
    MVConnectionControllerAddActiveDevice(c, hd);
    MVConnectionControllerSetMedia4KSettings(c, 0);
    EXPECT_EQ(MVMediaCaptureGet4KMode(media), 1);  // one of two
    hd->maxMediaResWidth = 4096;
    MVConnectionControllerUpdateMedia4KCaptureSettings(c);
    EXPECT_EQ(MVMediaCaptureGet4KMode(media), 0);  // both
    MVConnectionControllerSetMedia4KSettings(c, 2);
    EXPECT_EQ(MVMediaCaptureGet4KMode(media), 2);
    EXPECT_EQ(TWNumberSInt32Value(StoredNumber(c, "Media4KSettings")), 2);
    MVDeviceRelease(uhd);
    MVDeviceRelease(hd);
}

TEST_F(ControllerMedia, RecentMediaPathsKeepTenNewestFirstWithoutRepeats) {
    TestController c;
    for (int i = 1; i <= 11; i++) {
        TWString *path = Str("/nonexistent/film" + std::to_string(i) + ".mp4");
        MVConnectionControllerSetMediaOnlyLocation(c, path);
        TWStringRelease(path);
    }
    TWArray *recent = MVConnectionControllerGetRecentMediaSources(c);
    std::vector<std::string> paths = Strings(recent);
    TWObjectRelease(recent);
    ASSERT_EQ(paths.size(), 10u);
    EXPECT_EQ(paths.front(), "/nonexistent/film11.mp4");
    EXPECT_EQ(paths.back(), "/nonexistent/film2.mp4");  // film1 dropped

    TWString *again = Str("/nonexistent/film5.mp4");
    MVConnectionControllerSetMediaOnlyLocation(c, again);
    TWStringRelease(again);
    std::vector<std::string> stored = Strings(
        TWKVStoreArrayForCString(MVConnectionControllerGetSettingsStore(c), "RecentMediaSources"));
    ASSERT_EQ(stored.size(), 10u);
    EXPECT_EQ(stored[0], "/nonexistent/film5.mp4");
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "/nonexistent/film5.mp4"), 1);

    MVConnectionControllerClearRecentMediaSources(c);
    recent = MVConnectionControllerGetRecentMediaSources(c);
    EXPECT_EQ(TWArrayCount(recent), 0u);
    TWObjectRelease(recent);
    EXPECT_EQ(TWKVStoreArrayForCString(MVConnectionControllerGetSettingsStore(c), "RecentMediaSources"), nullptr);
}

TEST_F(ControllerMedia, VolumeWhileMediaIsMutedUnmutesAndStoresBoth) {
    TestController c;
    MVConnectionControllerSetMediaOnly(c, true);
    MVConnectionControllerSetMute(c, true);
    ASSERT_TRUE(MVConnectionControllerGetMute(c));
    MVConnectionControllerSetVolumeLevel(c, -12.5f);
    EXPECT_FALSE(MVConnectionControllerGetMute(c));
    EXPECT_FLOAT_EQ(MVConnectionControllerGetVolumeLevel(c), -12.5f);
    ASSERT_NE(StoredNumber(c, "MediaMuted"), nullptr);
    EXPECT_FALSE(TWNumberBoolValue(StoredNumber(c, "MediaMuted")));
    EXPECT_DOUBLE_EQ(TWNumberDoubleValue(StoredNumber(c, "VolumeLevel")), -12.5);
    MVConnectionControllerSetMediaOnly(c, false);
    EXPECT_DOUBLE_EQ(MVConnectionControllerGetMediaDuration(c), -1.0);
}

TEST_F(ControllerMedia, LocalOutputVolumeGoesToItsDeviceWithinZeroToOne) {
    TestAudioBackEnd backEnd;
    TestController c(backEnd.record());
    MVDevice *local = TypedDevice("Speakers", "local:4", true);
    local->supportedProtocols = kMVDeviceProtocolLocalAudio;
    local->audioPort = 4;
    struct {
        float decibels;
        double volume;
    } table[] = {{-30.0f, 0.0}, {0.0f, 1.0}, {-144.0f, 0.0}, {-15.0f, 0.5}};
    for (auto &k : table) {
        MVConnectionControllerSetVolumeLevelForDevice(c, local, k.decibels);
        ASSERT_FALSE(backEnd.volumes.empty());
        EXPECT_DOUBLE_EQ(backEnd.volumes.back(), k.volume) << k.decibels;
        EXPECT_EQ(backEnd.volumeDevice, 4);
        EXPECT_FLOAT_EQ(local->volumeLevel, k.decibels);
    }
    EXPECT_FALSE(local->isVolumeLevelManual);
    MVDeviceRelease(local);
}

TEST_F(ControllerMedia, AutoConnectChoosesTheNewestRecentThatIsNotASpeaker) {
    TestController c;
    MVDevice *speaker = TypedDevice("Speaker", "10.0.0.1", true), *tv = TypedDevice("TV", "10.0.0.2", true);
    speaker->deviceType = kMVDeviceTypeSpeaker;
    TWList *recents = MVDeviceAppend(MVDeviceAppend(nullptr, speaker), tv);
    MVConnectionControllerSetRecentDevices(c, recents);
    EXPECT_EQ(MVConnectionControllerGetLastConnectedDevice(c), nullptr);  // auto-connect off
    MVConnectionControllerSetAutoConnectsToLastDestination(c, true);
    MVDevice *last = MVConnectionControllerGetLastConnectedDevice(c);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(TWStringCString(last->name), "TV");
    MVDeviceRelease(last);
    MVConnectionControllerReleaseDeviceList(recents);
    MVDeviceRelease(speaker);
    MVDeviceRelease(tv);
}

// A playlist the media capture still plays is replaced without hand-over
// (as the remote's playlist commands do): the capture lets go of it before it
// is freed, and play-state changes racing the replacement stay safe.
TEST_F(ControllerMedia, ReplacedPlaylistIsDetachedBeforeItIsFreed) {
    TestController c;
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(MVConnectionControllerGetNetworkClient(c));
    TWString *name = Str("first");
    MVMediaPlaylist *first = MVMediaPlaylistCreate(name);
    TWStringRelease(name);
    MVConnectionControllerSetMediaPlaylist(c, first);
    ASSERT_EQ(MVMediaCaptureGetMediaPlaylist(media), first);

    std::atomic<bool> done{false};
    std::thread toggler([&] {
        for (int i = 0; !done; i++) MVConnectionControllerSetPlayState(c, i % 2 == 0);
    });
    for (int i = 0; i < 50; i++) {
        TWString *n = Str("next" + std::to_string(i));
        _MVConnectionControllerSetMediaPlaylist(c, MVMediaPlaylistCreate(n), false);
        TWStringRelease(n);
    }
    done = true;
    toggler.join();
    EXPECT_EQ(MVMediaCaptureGetMediaPlaylist(media), nullptr);
    EXPECT_NE(MVConnectionControllerGetMediaPlaylist(c), nullptr);
    EXPECT_NE(TWKVStoreArrayForCString(MVConnectionControllerGetSettingsStore(c), "RecentPlaylists"), nullptr);
}

// The playlist chosen as the source is replaced while the hub takes it
// over: the hand-over keeps the playlist it read in use, so the replacement
// frees it only after the hand-over (and detaches it from the capture
// first). The replacement comes at the worst moment: from the capture's
// report that the (empty) playlist has nothing to play, which it makes in
// the middle of taking the playlist; it runs there whenever the controller
// lets it (the hand-over then locks the freed playlist: ThreadSanitizer
// reports it; under AddressSanitizer the freed lock holds the hand-over
// until the watchdog ends the program), else once the hand-over is done.
TEST_F(ControllerMedia, PlaylistChosenWhileReplacedIsHandedOverBeforeItIsFreed) {
    TestController c;
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(MVConnectionControllerGetNetworkClient(c));
    struct Race {
        MVConnectionController *c;
        MVMediaPlaylist *next = nullptr;
        bool tried = false, replacedDuringHandOver = false;
    } race{c.controller};
    TWString *name = Str("next");
    race.next = MVMediaPlaylistCreate(name);
    TWStringRelease(name);
    MVConnectionControllerSetCallbacks(
        c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        [](MVConnectionController *, const char *, void *context) {
            auto *r = static_cast<Race *>(context);
            if (r->tried) return;
            r->tried = true;
            bool free = false;  // asked on a thread of its own: this one may hold it
            std::thread([&] {
                free = r->c->playlistUseLock.try_lock();
                if (free) r->c->playlistUseLock.unlock();
            }).join();
            if (!free) return;
            _MVConnectionControllerSetMediaPlaylist(r->c, r->next, false);
            r->replacedDuringHandOver = true;
        },
        nullptr, nullptr, nullptr, &race);
    MVMediaPlaylist *chosen = MVConnectionControllerGetMediaPlaylist(c);
    {
        // A freed playlist's lock may hold the hand-over for ever.
        hub_test::Watchdog watchdog(std::chrono::seconds(60));
        MVConnectionControllerSetActiveSourceType(c, kMVSourceTypePlaylist);
    }
    ASSERT_TRUE(race.tried) << "the capture made no report while taking the playlist";
    EXPECT_FALSE(race.replacedDuringHandOver);
    EXPECT_EQ(MVMediaCaptureGetMediaPlaylist(media), chosen);
    if (!race.replacedDuringHandOver) _MVConnectionControllerSetMediaPlaylist(c, race.next, false);
    // Replaced: the capture let go of the chosen playlist before it was freed.
    EXPECT_EQ(MVMediaCaptureGetMediaPlaylist(media), nullptr);
    EXPECT_EQ(MVConnectionControllerGetMediaPlaylist(c), race.next);
    MVConnectionControllerSetCallbacks(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The playlist is chosen as the source (a hand-over of the controller's
// playlist, as the phone's choice of the playlist makes too) while a new
// playlist replaces it: the choice comes at the worst moment, from the
// capture's report that the new (empty) playlist has nothing to play, made
// while the replacement hands that playlist to the hub. Whichever hand-over
// comes last, the capture ends with the controller's new playlist; before,
// the choice handed over the playlist being replaced, which the replacement
// then detached, and the capture was left with none.
TEST_F(ControllerMedia, PlaylistChosenDuringAReplacementLeavesTheNewOneInTheCapture) {
    TestController c;
    MVMediaCapture *media = MVNetworkClientGetMediaCapture(MVConnectionControllerGetNetworkClient(c));
    struct Race {
        MVConnectionController *c;
        bool chosen = false;
    } race{c.controller};
    MVConnectionControllerSetCallbacks(
        c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        [](MVConnectionController *, const char *, void *context) {
            auto *r = static_cast<Race *>(context);
            if (r->chosen) return;
            r->chosen = true;
            MVConnectionControllerSetActiveSourceType(r->c, kMVSourceTypePlaylist);
        },
        nullptr, nullptr, nullptr, &race);
    TWString *name = Str("next");
    MVMediaPlaylist *next = MVMediaPlaylistCreate(name);
    TWStringRelease(name);
    {
        hub_test::Watchdog watchdog(std::chrono::seconds(60));
        MVConnectionControllerSetMediaPlaylist(c, next);
    }
    ASSERT_TRUE(race.chosen) << "the capture made no report while taking the playlist";
    EXPECT_EQ(MVConnectionControllerGetMediaPlaylist(c), next);
    EXPECT_EQ(MVMediaCaptureGetMediaPlaylist(media), next) << "the capture was left without the current playlist";
    MVConnectionControllerSetCallbacks(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The phone edits the controller's playlist (a Swap, a Remove, a Clear) and
// the HLS server's thread writes what it learned into an entry, while another
// thread changes settings, each change writing the whole settings store, the
// stored playlist with it. What the store holds must be a copy of its own:
// before, it held the playlist's live file list, which the store encoded
// without the playlist's lock while the edits moved and freed its entries
// (ThreadSanitizer: data race between the encode and the edits); and a Clear
// let go of that list without the store hearing of it, so the playlist on
// disk kept the files the phone had cleared.
TEST_F(ControllerMedia, StoredPlaylistIsACopyThatTheEditsDoNotReach) {
    TestController c;
    std::vector<TWString *> paths = Paths({"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"});
    MVMediaPlaylist *playlist = SetPlaylist(c, paths);
    EXPECT_EQ(ReadStoredPlaylist(config).paths.size(), 3u) << "the playlist was not stored";

    // Both threads start together; nothing else orders their steps.
    std::latch start(2);
    std::thread phone([&] {
        start.arrive_and_wait();
        MVMediaPlaylistSetDurationForFile(playlist, paths[0], 61.5);
        MVMediaPlaylistSwapFiles(playlist, 0, 2);
        MVMediaPlaylistRemoveFileAtPath(playlist, paths[1]);
        MVMediaPlaylistRemoveAllFiles(playlist);
    });
    std::thread settings([&] {
        start.arrive_and_wait();
        MVConnectionControllerSetMedia4KSettings(c, 2);
        MVConnectionControllerSetAlwaysTranscodeMediaStreams(c, false);
        MVConnectionControllerSetMedia4KSettings(c, 0);
    });
    phone.join();
    settings.join();
    const StoredPlaylist stored = ReadStoredPlaylist(config);
    EXPECT_TRUE(stored.found);
    EXPECT_TRUE(stored.paths.empty()) << "the phone's Clear never reached the stored playlist; it lists "
                                      << stored.paths.size() << " files";
    Release(paths);
}

// Two stores of the playlist at once: the phone removes a file right after a
// store on this thread (of a change of the loops) has copied the playlist,
// and the Remove's own store, of a later copy, is written first. The earlier
// copy must then be dropped, not written over the later one: the playlist on
// disk is without the removed file (and does not loop).
TEST_F(ControllerMedia, AnEarlierCopyOfThePlaylistIsNeverStoredOverALaterOne) {
    TestController c;
    std::vector<TWString *> paths = Paths({"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"});
    MVMediaPlaylist *playlist = SetPlaylist(c, paths);
    struct Race {
        std::thread::id storer = std::this_thread::get_id();
        MVMediaPlaylist *playlist;
        TWString *removed;
        bool armed = true, done = false;
    } race{std::this_thread::get_id(), playlist, paths[1]};
    _MVMediaPlaylistSetReadHook(
        playlist,
        [](const char *read, void *context) {
            auto *r = static_cast<Race *>(context);
            if (std::string(read) != "persistent dictionary" || std::this_thread::get_id() != r->storer || !r->armed)
                return;
            r->armed = false;
            std::thread([r] { MVMediaPlaylistRemoveFileAtPath(r->playlist, r->removed); }).join();
            r->done = true;
        },
        &race);
    MVConnectionControllerSetMediaLoops(c, false);
    _MVMediaPlaylistSetReadHook(playlist, nullptr, nullptr);
    EXPECT_TRUE(race.done) << "the change of the loops stored no copy of the playlist";
    const StoredPlaylist stored = ReadStoredPlaylist(config);
    EXPECT_EQ(stored.paths, (std::vector<std::string>{"/m/a.mp4", "/m/c.mp4"}));
    EXPECT_FALSE(stored.loops);
    Release(paths);
}

// Positions as the hub records them from a receiver's reports: while paused
// each is saved, and reaches the stored playlist on disk with no other write
// to the store, also when it is the position the receiver last reported
// while playing (as a receiver reports its pause); while playing nothing is
// written. The next start reads the position back, and the playlist it loads
// stores its own changes in turn.
TEST_F(ControllerMedia, PausedPositionReachesTheStoredPlaylist) {
    std::vector<TWString *> paths = Paths({"/m/a.mp4", "/m/b.mp4"});
    {
        TestController c;
        MVMediaPlaylist *playlist = SetPlaylist(c, paths);
        struct Report {
            bool paused;
            double seconds, stored;
        } reports[] = {{true, 42.5, 42.5}, {false, 50.0, 42.5}, {false, 51.0, 42.5}, {true, 51.0, 51.0},
                       {true, 51.0, 51.0}};
        for (const Report &report : reports) {
            SCOPED_TRACE(std::string(report.paused ? "paused at " : "playing at ") + std::to_string(report.seconds));
            MVMediaPlaylistSetPositionForFile(playlist, paths[0], report.paused, report.seconds);
            const StoredPlaylist stored = ReadStoredPlaylist(config);
            EXPECT_EQ(stored.positions, (std::vector<double>{report.stored, -1}));
        }
    }
    TestController next;
    MVMediaPlaylist *loaded = MVConnectionControllerGetMediaPlaylist(next);
    TWDictionary *entry = MVMediaPlaylistCopyCurrentMediaFile(loaded);
    EXPECT_NE(entry, nullptr) << "no playlist read back";
    if (entry) {
        EXPECT_EQ(TWNumberDoubleValue(TWDictionaryObjectForCKey(entry, kMVMediaFilePosition)), 51.0);
        TWObjectRelease(entry);
    }
    MVMediaPlaylistSetPositionForFile(loaded, paths[0], true, 12.0);
    EXPECT_EQ(ReadStoredPlaylist(config).positions, (std::vector<double>{12.0, -1}));
    Release(paths);
}
