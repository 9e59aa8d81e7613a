// The classic protocol end to end against a python receiver (HTTP/1.1 on
// loopback) that checks the media URL it is given with ffprobe against a
// `python3 -m http.server` serving a clip, and sends playback events over the
// reversed connection. Inside the private network, where the media server's
// port is this test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "high-level-airplay-units/high-level-airplay-units.h"
#include "pairing/pairing_test_support.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "test-env/private_network.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"

extern char **environ;

namespace {

[[maybe_unused]] const bool g_inPrivateNetwork = reexecInPrivateNetwork();

bool Eventually(const std::function<bool()> &predicate, int seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child process; its standard input is a pipe when asked.
struct Child {
    pid_t pid = -1;
    int input = -1;
    Child(std::vector<std::string> argv, bool pipeInput)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int fds[2] = {-1, -1};
        if (pipeInput && pipe2(fds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
            input = fds[1];
        }
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (fds[0] >= 0) close(fds[0]);
    }
    void Send(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(input, l.data(), l.size()), ssize_t(l.size()));
    }
    ~Child()
    {
        if (input >= 0) close(input);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Hub {
    std::mutex lock;
    std::vector<std::string> events;
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    size_t count(const std::string &prefix)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    static Hub *of(void *u) { return static_cast<Hub *>(u); }
    static void didConnect(MVOAirPlayMediaConnection *, void *u) { of(u)->add("connect"); }
    static void didDisconnect(MVOAirPlayMediaConnection *, MVMediaConnectionFailType f, void *u)
    {
        of(u)->add("disconnect " + std::to_string(f));
    }
    static void wantsPassword(MVOAirPlayMediaConnection *, uint8_t, void *u) { of(u)->add("password"); }
    static void stateDidChange(MVOAirPlayMediaConnection *, MVNCMediaState a, MVNCMediaState b, void *u)
    {
        of(u)->add("state " + std::to_string(a) + "->" + std::to_string(b));
    }
    static void mediaStateDidChange(MVOAirPlayMediaConnection *, uint8_t playing, double d, double p, void *u)
    {
        char text[96];
        std::snprintf(text, sizeof(text), "media %d %.1f %.1f", int(playing), d, p);
        of(u)->add(text);
    }
    static void didDisplayPhoto(MVOAirPlayMediaConnection *, void *u) { of(u)->add("photo"); }
};

class MediaV1Receiver : public pairing_test::StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        std::filesystem::create_directories(root + "/media");
        int status = 0;
        pairing_test::run(
            "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -pix_fmt yuv420p " +
                root + "/media/clip.mp4",
            &status);
        ASSERT_EQ(status, 0);
        mediaPort = 20000 + int(getpid() % 20000);
        media = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-m", "http.server",
                                                                 std::to_string(mediaPort), "--bind",
                                                                 "127.0.0.1", "--directory", root + "/media"},
                                        false);
        logPath = root + "/receiver.log";
        receiver = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(MV_SOURCE_DIR) + "/tests/high-level-airplay-units/media_receiver.py",
                                     "--port-file", root + "/port", "--log", logPath},
            true);
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(root + "/port"); }));
        std::ifstream(root + "/port") >> receiverPort;
        // The media server is up when it answers.
        ASSERT_TRUE(Eventually([&] {
            int rc = 0;
            pairing_test::run(
                "curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(mediaPort) + "/clip.mp4", &rc);
            return rc == 0;
        }));
        settings = MVOHTTPHeaderSettingsCreate();
    }
    void TearDown() override
    {
        MVOAirPlayMediaConnectionDestroy(connection);
        receiver.reset();
        media.reset();
        MVOHTTPHeaderSettingsDestroy(settings);
        StoreTest::TearDown();
    }

    std::vector<std::string> LogLines()
    {
        std::ifstream in(logPath);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    size_t Logged(const std::string &text)
    {
        size_t n = 0;
        for (auto &l : LogLines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string FirstLogged(const std::string &text)
    {
        for (auto &l : LogLines())
            if (l.find(text) != std::string::npos) return l;
        return "";
    }
    MVNCMediaState State() { return MVOAirPlayMediaConnectionGetState(connection); }

    std::string logPath;
    int mediaPort = 0, receiverPort = 0;
    std::unique_ptr<Child> media, receiver;
    MVOHTTPHeaderSettings *settings = nullptr;
    MVOAirPlayMediaConnection *connection = nullptr;
    Hub hub;
};

TEST_F(MediaV1Receiver, PlaysSeeksStopsShowsAPhotoAndFollowsEvents)
{
    connection = MVOAirPlayMediaConnectionCreate(settings);
    TWString *address = TWStringWithCString("127.0.0.1", 0);
    MVOAirPlayMediaConnectionSetAddressAndPort(connection, address, uint16_t(receiverPort));
    TWStringRelease(address);
    MVOAirPlayMediaConnectionSetDoPairSetup(connection, false);
    MVOAirPlayMediaConnectionSetCallbacks(connection, Hub::didConnect, Hub::didDisconnect, Hub::wantsPassword,
                                          Hub::stateDidChange, Hub::mediaStateDidChange, Hub::didDisplayPhoto,
                                          &hub);
    std::string url = "http://localhost:" + std::to_string(mediaPort) + "/clip.mp4";
    TWString *u = TWStringWithCString(url.c_str(), 0);
    MVOAirPlayMediaConnectionStartMedia(connection, u, 0.0);
    TWStringRelease(u);
    MVOAirPlayMediaConnectionStart(connection);

    // /play carries the URL with the request connection's local address,
    // and the receiver can read the media there.
    ASSERT_TRUE(Eventually([&] { return Logged("\"path\": \"/play\"") == 1; }));
    std::string play = FirstLogged("\"path\": \"/play\"");
    EXPECT_NE(play.find("http://127.0.0.1:" + std::to_string(mediaPort) + "/clip.mp4"), std::string::npos)
        << play;
    EXPECT_NE(play.find("mov,mp4,m4a"), std::string::npos) << play;
    EXPECT_TRUE(MVOAirPlayMediaConnectionIsEchoplaneEndpoint(connection));
    EXPECT_EQ(hub.count("connect"), 1u);
    EXPECT_EQ(hub.count("state 0->32"), 0u);

    // The event written right behind the 101 is read.
    ASSERT_TRUE(Eventually([&] { return log.has("Other end is loading"); }));

    // Volume and mute go out after the /play reply and are refused with 404:
    // playback goes on, and the 1-second poll reports the position.
    ASSERT_TRUE(Eventually([&] { return Logged("/setProperty?muted") == 1; }));
    ASSERT_TRUE(Eventually([&] { return Logged("\"path\": \"/scrub\"") >= 2; }));
    ASSERT_TRUE(Eventually([&] { return hub.count("media 1 2.0 1.0") + hub.count("media 0 2.0 1.0") >= 1; }));
    EXPECT_EQ(State(), kMVNCMediaStateKeepingAlive);
    EXPECT_EQ(hub.count("disconnect"), 0u);

    MVOAirPlayMediaConnectionSeek(connection, 1.5);
    ASSERT_TRUE(Eventually([&] { return Logged("/scrub?position=1.500000") == 1; }));
    MVOAirPlayMediaConnectionSetRateV2(connection, 0.0);
    ASSERT_TRUE(Eventually([&] { return Logged("/rate?value=0.000000") == 1; }));

    // Events: each is answered with 200; "params" holds the state when the
    // top level has none.
    receiver->Send(R"({"state": "playing"})");
    ASSERT_TRUE(Eventually([&] { return log.has("Other end is playing"); }));
    receiver->Send(R"({"params": {"state": "paused"}, "sessionID": 1})");
    ASSERT_TRUE(Eventually([&] { return log.has("Other end is paused"); }));
    ASSERT_TRUE(Eventually([&] { return Logged("event-reply") == 3; }));
    EXPECT_EQ(MVOAirPlayMediaConnectionGetMediaState(connection), kMVOMediaStatePaused);

    // A photo while playing.
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9};
    TWData *photo = TWDataWithBytes(jpeg.data(), uint32_t(jpeg.size()));
    TWString *type = TWStringWithCString("image/jpeg", 0);
    MVOAirPlayMediaConnectionDisplayPhoto(connection, photo, type);
    TWObjectRelease(photo);
    TWStringRelease(type);
    ASSERT_TRUE(Eventually([&] { return hub.count("photo") == 1; }));
    std::string put = FirstLogged("\"path\": \"/photo\"");
    EXPECT_NE(put.find("\"jpeg\": true"), std::string::npos);
    EXPECT_NE(put.find("[\"x-apple-assetkey\", \"1\"]"), std::string::npos);

    MVOAirPlayMediaConnectionStopPlaying(connection);
    ASSERT_TRUE(Eventually([&] { return Logged("\"path\": \"/stop\"") == 1; }));
    EXPECT_EQ(State(), kMVNCMediaStateReadyToPlay);

    // Stopped because another sender took over: reported, not answered.
    receiver->Send(R"({"state": "stopped", "hijacked": true, "reason": "ended"})");
    ASSERT_TRUE(Eventually([&] { return hub.count("disconnect 5") == 1; }));
    EXPECT_EQ(hub.count("media 0 -1.0 -1.0"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Logged("event-reply"), 3u);
}

} // namespace
