// The connection controller's stores: a first start in an empty
// configuration folder, what a second process reads back, sealed passwords
// under the key made at first start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "controller_test_support.h"
#include "scripted_http_peer.h"
#include "test-env/private_network.h"

using namespace ctrl_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
const char *kPassword = "pw-Zq83-secret";

// Runs this program's test `name` in a new process; its exit status.
int RunChild(const std::string &name) {
    pid_t child = fork();
    if (child == 0) {
        setenv("MV_CTRL_CHILD", "1", 1);
        std::string filter = "--gtest_filter=" + name;
        execl("/proc/self/exe", "self", filter.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ControllerStores, FirstStartThenASecondProcessReadsWhatWasStored) {
    if (std::getenv("MV_CTRL_CHILD")) GTEST_SKIP();
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    {
        TestController c;
        // The defaults of a first start.
        EXPECT_TRUE(MVConnectionControllerGetRemoteEnabled(c));
        EXPECT_TRUE(MVConnectionControllerGetAlwaysTranscodeMediaStreams(c));
        EXPECT_EQ(MVConnectionControllerGetMedia4KSettings(c), 1);
        EXPECT_EQ(MVConnectionControllerCopyRecentDevices(c), nullptr);
        EXPECT_NE(MVConnectionControllerGetMediaPlaylist(c), nullptr);
        EXPECT_FALSE(MVConnectionControllerGetAudioOnly(c));
        EXPECT_FALSE(MVConnectionControllerGetMediaOnly(c));
        EXPECT_EQ(MVConnectionControllerGetActiveSourceType(c), 0);
        EXPECT_EQ(MVConnectionControllerGetFirstActiveProtocol(c), 55);
        EXPECT_FALSE(MVConnectionControllerIsLoading(c));
        // The sealing key: made at once, 16 bytes, readable by its owner only.
        EXPECT_EQ(Mode(config.path), 0700u);
        EXPECT_EQ(Mode(config.file(kMVConnectionControllerSealKeyFileName)), 0600u);
        EXPECT_EQ(ReadFile(config.file(kMVConnectionControllerSealKeyFileName)).size(), 16u);

        MVConnectionControllerSetAutoConnectsToLastDestination(c, true);
        MVConnectionControllerSetActiveSourceType(c, kMVSourceTypeAudioOnly);
        MVConnectionControllerSetAlwaysTranscodeMediaStreams(c, false);
        // Recents, newest first: the speaker is the newest.
        MVDevice *typed = TypedDevice("Typed Box", "127.0.0.9", true);
        MVDevice *speaker = TypedDevice("Porch Speaker", "127.0.0.8", true);
        speaker->deviceType = kMVDeviceTypeSpeaker;
        _MVConnectionControllerAddRecentDevice(c, typed);
        _MVConnectionControllerAddRecentDevice(c, speaker);
        MVDeviceRelease(typed);
        MVDeviceRelease(speaker);
        TWString *pw = Str(kPassword);
        EXPECT_TRUE(MVConnectionControllerSetSealedString(c, pw, "AA:BB:CC:DD:EE:01"));
        TWStringRelease(pw);
        TWString *opened = MVConnectionControllerCopySealedString(c, "AA:BB:CC:DD:EE:01");
        ASSERT_NE(opened, nullptr);
        EXPECT_STREQ(TWStringCString(opened), kPassword);
        TWStringRelease(opened);
    }
    const std::string settings = config.settingsFile();
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(Mode(settings), 0600u);
    // No plaintext password anywhere in the folder.
    EXPECT_EQ(GrepFolder(config.path, kPassword), "") << "plaintext password stored";

    const std::string before = ReadFile(settings);
    EXPECT_EQ(RunChild("ControllerStores.ChildReadsWhatTheFirstStored"), 0);
    // Loading wrote none of the keys it read back.
    EXPECT_EQ(ReadFile(settings), before);

    // A different key file: the sealed value cannot be opened, nothing fails.
    {
        std::ofstream key(config.file(kMVConnectionControllerSealKeyFileName), std::ios::binary | std::ios::trunc);
        key << "0123456789abcdef";
    }
    {
        TestController c;
        EXPECT_EQ(MVConnectionControllerCopySealedString(c, "AA:BB:CC:DD:EE:01"), nullptr);
        TWList *recents = MVConnectionControllerCopyRecentDevices(c);
        EXPECT_EQ(TWListCount(recents), 2u);
        MVConnectionControllerReleaseDeviceList(recents);
    }
    EXPECT_EQ(ReadFile(config.file(kMVConnectionControllerSealKeyFileName)), "0123456789abcdef") << "key replaced";
}

TEST(ControllerStores, ChildReadsWhatTheFirstStored) {
    if (!std::getenv("MV_CTRL_CHILD")) GTEST_SKIP() << "run by the test above in its own process";
    TestController c;
    EXPECT_TRUE(MVConnectionControllerGetAudioOnly(c));
    EXPECT_EQ(MVConnectionControllerGetActiveSourceType(c), kMVSourceTypeAudioOnly);
    EXPECT_TRUE(MVConnectionControllerGetAutoConnectsToLastDestination(c));
    EXPECT_FALSE(MVConnectionControllerGetAlwaysTranscodeMediaStreams(c));
    TWList *recents = MVConnectionControllerCopyRecentDevices(c);
    EXPECT_EQ(Names(recents), (std::vector<std::string>{"Porch Speaker", "Typed Box"}));
    for (TWList *node = recents; node; node = node->next)
        EXPECT_TRUE(static_cast<MVDevice *>(node->data)->recentDevice);
    MVConnectionControllerReleaseDeviceList(recents);
    // Auto-connect picks the first recent that is not a speaker.
    MVDevice *last = MVConnectionControllerCopyLastConnectedDevice(c);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(TWStringCString(last->name), "Typed Box");
    MVDeviceRelease(last);
    TWString *opened = MVConnectionControllerCopySealedString(c, "AA:BB:CC:DD:EE:01");
    ASSERT_NE(opened, nullptr) << "sealed value not readable after a restart";
    EXPECT_STREQ(TWStringCString(opened), kPassword);
    TWStringRelease(opened);
}

// Statistics: off by default; with no host nothing is sent; enabled against
// the QA host the report reaches that host's report path; switching off while
// the upload waits for its answer is safe and removes the stored values.
TEST(ControllerStores, StatisticsSwitching) {
    if (std::getenv("MV_CTRL_CHILD")) GTEST_SKIP();
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ConfigDir config;
    peer_test::ScriptedPeer production(0, [](const peer_test::Request &) {
        return peer_test::Reply::Status(200, "ok");
    });
    peer_test::ScriptedPeer qa(0, [](const peer_test::Request &) { return peer_test::Reply::Status(200, "ok"); });
    ASSERT_TRUE(production.Listening() && qa.Listening());
    TestController c;
    EXPECT_EQ(MVConnectionControllerCopyStatsTracker(c), nullptr) << "statistics on by default";

    MVConnectionControllerSetStatsHosts("", "");
    MVConnectionControllerEnableStatsTracking(c, true, false, false);
    TWStatsTracker *tracker = MVConnectionControllerCopyStatsTracker(c);
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(TWStatsTrackerGetDestinationHost(tracker), nullptr);
    TWStatsTrackerRelease(tracker);
    MVConnectionControllerEnableStatsTracking(c, false, false, false);
    EXPECT_EQ(MVConnectionControllerCopyStatsTracker(c), nullptr);

    MVConnectionControllerSetStatsHosts(("http://127.0.0.1:" + std::to_string(production.port())).c_str(),
                                        ("http://127.0.0.1:" + std::to_string(qa.port())).c_str());
    // A value stored in an earlier run is sent as soon as statistics are on.
    {
        TestController earlier;
        MVConnectionControllerEnableStatsTracking(earlier, true, false, true);
        TWStatsTracker *t = MVConnectionControllerCopyStatsTracker(earlier);
        TWNumber *quality = TWNumberWithUInt32Value(2);
        TWStatsTrackerSetSessionObjectValue(t, quality, "video_quality");
        TWObjectRelease(quality);
        TWStatsTrackerPersist(t);
        TWStatsTrackerRelease(t);
    }
    EXPECT_TRUE(qa.Requests().empty()) << "sent with nothing to send";
    qa.Hold();
    MVConnectionControllerEnableStatsTracking(c, true, true, true);
    for (int i = 0; i < 1000 && qa.Requests().empty(); i++) usleep(10000);
    ASSERT_EQ(qa.Requests().size(), 1u);
    const peer_test::Request request = qa.Requests()[0];
    EXPECT_NE(request.body.find("video_quality"), std::string::npos) << request.body;
    for (int i = 0; i < 1000 && qa.Requests().empty(); i++) usleep(10000);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/Mirrovane3/Mac/StatsReport");
    EXPECT_EQ(request.body.rfind("{\"total_session_time\"", 0), 0u) << request.body;
    EXPECT_TRUE(production.Requests().empty());
    // Off while the answer is held back; the answer then finds no tracker.
    MVConnectionControllerEnableStatsTracking(c, false, false, false);
    qa.Release();
    usleep(300000);
    EXPECT_EQ(MVConnectionControllerCopyStatsTracker(c), nullptr);
    EXPECT_EQ(GrepFolder(config.path, "total_session_time"), "") << "stored statistics left behind";
    MVConnectionControllerSetStatsHosts("", "");
}

// The stored source type read back at start: the source mode it switches on.
TEST(ControllerStores, StoredSourceTypeAtStart) {
    if (std::getenv("MV_CTRL_CHILD")) GTEST_SKIP();
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    struct Case {
        int32_t type;
        bool audioOnly, mediaOnly;
    };
    const Case cases[] = {{kMVSourceTypeAudioOnly, true, false},
                          {kMVSourceTypeMediaFile, false, true},
                          {kMVSourceTypePlaylist, false, true},  // no stored playlist: the empty one
                          {3, false, false}};
    for (const Case &k : cases) {
        ConfigDir config;
        {
            TestController c;
            MVConnectionControllerSetActiveSourceType(c, k.type);
        }
        TestController c;
        EXPECT_EQ(MVConnectionControllerGetActiveSourceType(c), k.type);
        EXPECT_EQ(MVConnectionControllerGetAudioOnly(c), k.audioOnly) << k.type;
        EXPECT_EQ(MVConnectionControllerGetMediaOnly(c), k.mediaOnly) << k.type;
        EXPECT_NE(MVConnectionControllerGetMediaPlaylist(c), nullptr);
        EXPECT_EQ(GrepFolder(config.path, "RecentPlaylists"), "") << "playlist stored without one";
    }
}
