// The client session against uxplay (a real AirPlay receiver) inside the
// private test network, on its RTSP port 7000: /info, the older pairing seen
// in uxplay's debug log, the stored key on a second run, a changed receiver
// key, a corrupted last pair-verify message (through a relay that spoils it)
// and a SETUP that uxplay cannot serve without FairPlay.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "session_test_support.h"
#include "test-env/private_network.h"
#include "test-env/programs.h"

using namespace session_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
constexpr uint16_t kUxPlayPort = 7000;

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

[[maybe_unused]] int CountOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

bool Accepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// uxplay with its debug log in a file, ended with the object.
struct UxPlay {
    pid_t pid = -1;
    std::string logPath;
    explicit UxPlay(const std::string &folder)
    {
        logPath = folder + "/uxplay.log";
        pid = fork();
        if (pid == 0) {
            int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            setpgid(0, 0);
            execlp("stdbuf", "stdbuf", "-oL", "-eL", "uxplay", "-n", "MVTest", "-nh", "-p", "-vs", "fakesink",
                   "-as", "fakesink", "-d", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~UxPlay()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string Log() { return ReadFile(logPath); }
};

// A relay on 127.0.0.1 to uxplay that can spoil the last pair-verify
// message (68 bytes starting 00 00 00 00) on its way.
struct Relay {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> spoiled{0};
    std::thread thread;
    Relay()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(listener, 1);
        thread = std::thread([this] { Run(); });
    }
    ~Relay()
    {
        stop = true;
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
    }
    void Run()
    {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) return;
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kUxPlayPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(client);
            close(server);
            return;
        }
        std::string pending; // client bytes of the request being read
        while (!stop) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(fds, 2, 100) <= 0) continue;
            char buffer[8192];
            if (fds[1].revents) {
                ssize_t n = read(server, buffer, sizeof(buffer));
                if (n <= 0) break;
                if (write(client, buffer, size_t(n)) != n) break;
            }
            if (fds[0].revents) {
                ssize_t n = read(client, buffer, sizeof(buffer));
                if (n <= 0) break;
                pending.append(buffer, size_t(n));
                // Whole requests only: head, then Content-Length bytes.
                while (true) {
                    size_t end = pending.find("\r\n\r\n");
                    if (end == std::string::npos) break;
                    size_t length = 0;
                    size_t at = pending.find("Content-Length: ");
                    if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
                    if (pending.size() < end + 4 + length) break;
                    std::string request = pending.substr(0, end + 4 + length);
                    pending.erase(0, end + 4 + length);
                    if (request.rfind("POST /pair-verify", 0) == 0 && length == 68 &&
                        request.compare(end + 4, 4, std::string(4, '\0')) == 0) {
                        request.back() = char(request.back() ^ 0x01);
                        spoiled++;
                    }
                    if (write(server, request.data(), request.size()) != ssize_t(request.size())) break;
                }
            }
        }
        close(client);
        close(server);
    }
};

class SessionUxPlay : public SessionTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        ASSERT_TRUE(Installed("uxplay", "uxplay"));
        SessionTest::SetUp();
        uxplay = std::make_unique<UxPlay>(root);
        ASSERT_TRUE(WaitFor([&] { return Accepts(kUxPlayPort) || !Missing().empty(); })) << uxplay->Log();
        ASSERT_EQ(Missing(), "") << uxplay->Log();
    }
    void TearDown() override
    {
        uxplay.reset();
        SessionTest::TearDown();
    }
    TWAirPlayClientSession *Negotiate(uint16_t port, Events &events)
    {
        TWAirPlayClientSession *session = Open(port, events);
        EXPECT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all() << uxplay->Log();
        return session;
    }
    // uxplay exits at once without one of its GStreamer plugins; which
    // package brings it.
    std::string Missing()
    {
        std::string text = uxplay->Log();
        if (text.find("Required gstreamer plugin") == std::string::npos) return "";
        return "uxplay lacks GStreamer plugins: install the Debian packages gstreamer1.0-plugins-base "
               "('app', 'playback'), gstreamer1.0-plugins-good ('autodetect'), gstreamer1.0-plugins-bad "
               "('videoparsersbad') and gstreamer1.0-libav (scripts/install-deps installs them)";
    }
    std::unique_ptr<UxPlay> uxplay;
};

TEST_F(SessionUxPlay, InfoPairingTheStoredKeyAndAChangedKey)
{
    {
        Events events;
        TWAirPlayClientSession *session = Negotiate(kUxPlayPort, events);
        EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
        TWDictionary *info = TWAirPlayClientSessionGetInfo(session);
        EXPECT_EQ(TWNumberSInt32Value(TWDictionaryObjectForCKey(info, "statusFlags")), 68);
        EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(info, "model")), "AppleTV3,2");
        EXPECT_EQ(TWArrayCount(TWDictionaryObjectForCKey(info, "displays")), 1u);
        EXPECT_EQ(TWAirPlayClientGetSessionFlags(session), 68);
        EXPECT_EQ(TWAirPlayClientGetIsHomeKit(session), 0);
        Close(session);
    }
    std::string text = uxplay->Log();
    EXPECT_EQ(CountOf(text, "POST /pair-setup RTSP/1.0"), 1);
    EXPECT_EQ(CountOf(text, "pair-verify: signature is verified"), 1);
    {
        // A second run verifies with the stored key.
        Events events;
        TWAirPlayClientSession *session = Negotiate(kUxPlayPort, events);
        EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
        // uxplay verifies only after a pair-setup on the same connection; the
        // key it gives matches the stored one.
        EXPECT_EQ(log.count("The receiver's key matches the stored key.", kTWLogLevelInfo), 1);
        EXPECT_EQ(log.count("identity changed"), 0);
        Close(session);
    }
    ASSERT_TRUE(WaitFor([&] { return CountOf(uxplay->Log(), "pair-verify: signature is verified") == 2; }));
    {
        // The receiver's key no longer matches the stored one: one re-pair
        // and a warning.
        uint8_t other[32];
        ASSERT_TRUE(AirPlayRandomBytes(other, sizeof(other)));
        AirPlayPairingSessionSavePeer(nullptr, other, "127.0.0.1");
        Events events;
        TWAirPlayClientSession *session = Negotiate(kUxPlayPort, events);
        EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
        EXPECT_EQ(log.count("identity changed", kTWLogLevelWarning), 1);
        Close(session);
    }
    ASSERT_TRUE(WaitFor([&] { return CountOf(uxplay->Log(), "pair-verify: signature is verified") == 3; }));
}

TEST_F(SessionUxPlay, ASpoiledLastPairVerifyMessageIsRefusedAndReported)
{
    Relay relay;
    Events events;
    TWAirPlayClientSession *session = Negotiate(relay.port, events);
    EXPECT_EQ(relay.spoiled.load(), 1);
    // uxplay answers the spoiled message 200 and then drops the connection:
    // the session reports the end with an error, and nothing can be set up.
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::ended).size() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::ended), std::vector<TWAirPlayClientSessionError>{0x8002});
    EXPECT_EQ(CountOf(uxplay->Log(), "Incorrect pair-verify signature"), 1);
    EXPECT_EQ(CountOf(uxplay->Log(), "pair-verify: signature is verified"), 0);
    EXPECT_EQ(TWAirPlayClientSessionGetSocketSetForTag(session, 199), nullptr);
    Close(session);
}

TEST_F(SessionUxPlay, SetupOfTheScreenStreamFailsAndIsReported)
{
    Events events;
    TWAirPlayClientSession *session = Negotiate(kUxPlayPort, events);
    ASSERT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
    TWAirPlayClientSessionSetupStream(session, 110, 7010, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    // uxplay answers the SETUP but, with no FairPlay set-up before it, drops
    // the connection at once: the end is reported with an error.
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::ended).size() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::ended), std::vector<TWAirPlayClientSessionError>{0x8002});
    EXPECT_EQ(events.Get(&Events::setupDone), (std::vector<std::pair<int, int>>{{110, 7100}}));
    EXPECT_TRUE(events.Get(&Events::setupFailed).empty());
    EXPECT_EQ(CountOf(uxplay->Log(), "Mirroring not initialized at SETUP"), 1);
    // RECORD after the drop is neither sent nor answered.
    TWAirPlayClientSessionDoRecordForStream(session, 110, Events::OnRecord, nullptr);
    EXPECT_TRUE(events.Get(&Events::record).empty());

    // uxplay's XML print of the body it received, read by python3's plistlib.
    std::string text = uxplay->Log();
    size_t at = text.find("SETUP rtsp://127.0.0.1/");
    ASSERT_NE(at, std::string::npos);
    size_t begin = text.find("<?xml", at), end = text.find("</plist>", at);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    std::string xmlPath = root + "/setup.xml";
    std::ofstream(xmlPath) << text.substr(begin, end + 8 - begin);
    std::string fields;
    FILE *pipe = popen(
        ("/usr/bin/python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); s=d[\"streams\"][0]; "
         "print(d[\"deviceID\"], d[\"macAddress\"], d[\"sessionUUID\"], d[\"timingPort\"], d[\"et\"], "
         "d[\"model\"], s[\"type\"], s[\"streamConnectionID\"])' " +
         xmlPath)
            .c_str(),
        "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    if (fgets(line, sizeof(line), pipe)) fields = line;
    pclose(pipe);
    std::string mac = TWStringCString(TWAirPlayClientSessionGetMACAddress(session));
    std::string expected =
        mac + " " + mac + " " + TWStringCString(TWAirPlayClientSessionGetSessionUUID(session)) +
        " 7010 1 Mirrovane2,6 110 " +
        std::to_string(TWAirPlayClientSessionGetConnectionIDForStream(session, 110)) + "\n";
    EXPECT_EQ(fields, expected);
    Close(session);
}

} // namespace
