// Quitting the mirrovane program while it streams, as a user quits it: the
// gear menu's Quit (a real click) and SIGTERM. The program runs on Xvfb with
// openbox inside the private network, with a private sound server and session
// bus; Pin Link codes typed into its status window connect shairport-sync
// (AirPlay audio) and a castv2 receiver (Cast mirroring with its audio).
// While it streams the system's default output is the program's capture
// sink; after the quit the program has ended with status 0, the default
// output is the one from before, the Cast receiver got its STOP,
// shairport-sync saw the session end and nothing of the program is left.
// The same holds when the Cast receiver hangs before it answers.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRect>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "capture/pulse_test_server.h"
#include "mirrovane-app/program_on_screen.h"
#include "capture/x11_test_env.h"
#include "googlecast/scripted_cast_receiver.h"
#include "mirrovane-common/MVPinlink.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_network.h"
#include "test-env/private_session.h"
#include "test-env/shairport.h"
#include "twfoundation/TWString.h"


namespace {

const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = reexecInPrivateNetwork();

using x11test::Shell;

// Datagrams arriving on a UDP port of loopback (where the Cast ANSWER sends
// the mirroring stream), counted on a thread of their own.
class UdpSink {
  public:
    UdpSink()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        timeval wait{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        reader_ = std::thread([this] {
            char buffer[2048];
            while (!stop_)
                if (recv(fd_, buffer, sizeof(buffer), 0) > 0) ++packets_;
        });
    }
    ~UdpSink()
    {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    int packets() const { return packets_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> packets_{0};
    std::thread reader_;
};

// The sinks the playing streams are on, by name ("speakers Mirrovane ").
std::string SinksOfStreams()
{
    std::map<std::string, std::string> names;
    std::istringstream sinks(Shell("pactl list short sinks"));
    for (std::string index, name, rest; sinks >> index >> name && std::getline(sinks, rest);)
        names[index] = name;
    std::istringstream inputs(Shell("pactl list short sink-inputs"));
    std::string found;
    for (std::string index, sink, rest; inputs >> index >> sink && std::getline(inputs, rest);)
        found += (names.count(sink) ? names[sink] : sink) + " ";
    return found;
}

constexpr int kQuitDX = 72, kQuitDY = 90;

enum class QuitBy { GearMenu, Sigterm };

struct QuitCase {
    const char *name;
    QuitBy by;
    // The Cast receiver hangs (SIGSTOP) before it is asked: the quit meets
    // the engine's Cast thread still waiting in the TLS handshake.
    bool castReceiverHangs;
};

void PrintTo(const QuitCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class ProgramQuit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(ProgramQuit, WhileStreamingRestoresTheOutputAndStopsTheReceivers)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
    // A second link with an address, so that the network counts as there.
    Shell("ip link show mvq0 >/dev/null 2>&1 || (ip link add mvq0 type veth peer name mvq1 && "
          "ip addr add 10.78.0.1/24 dev mvq0 && ip link set mvq0 up && ip link set mvq1 up)");
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    PulseTestServer pulse(
        {"module-null-sink sink_name=speakers",
         "module-null-sink sink_name=Mirrovane sink_properties=device.description=Mirrovane "
         "format=float32le rate=44100 channels=2"});
    ASSERT_TRUE(pulse.ok());
    Shell("pactl set-default-sink speakers");
    ASSERT_EQ(Trimmed(Shell("pactl get-default-sink")), "speakers");
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    // A player's stream on the output from before.
    x11test::Client player("paplay " + PulseTestServer::Quote(pulse.MakeTone(440, 600, 0.3)));
    ASSERT_TRUE(qttest::WaitFor([] { return SinksOfStreams() == "speakers "; }, 20000)) << SinksOfStreams();

    // shairport-sync on the port an AirPlay 1 Pin Link code names.
    ShairportOptions airplay;
    airplay.dir = pulse.dir();
    airplay.port = 47000;
    airplay.udpPortBase = 6370;
    airplay.name = "MV Quit Speaker";
    airplay.flags = {"-vv"};
    ShairportPeer shairport(airplay);
    const std::string shairportLog = pulse.dir() + "/shairport.log";
    ASSERT_TRUE(qttest::WaitFor([] { return PeerAccepts(47000); }, 30000)) << "shairport-sync did not listen";

    // The Cast receiver on the port a Cast Pin Link code names.
    casttest::TempDir certs;
    ASSERT_TRUE(casttest::makeCertificate(certs));
    casttest::ScriptedCastReceiver cast(g_npmPrefix, "cast_receiver.js", certs, 8009);
    ASSERT_GE(cast.waitFor([](const casttest::Event &e) { return e.at("event") == "listening"; }, 0, 60), 0);
    UdpSink castStream;
    ASSERT_NE(castStream.port(), 0);
    const QuitCase &c = GetParam();
    if (c.castReceiverHangs) cast.signal(SIGSTOP);

    RunningProgram program;
    auto log = [&] { return program.log(); };
    QRect window;
    ASSERT_TRUE(qttest::WaitFor([&] { return !(window = StatusWindowArea()).isEmpty(); }, 60000)) << log();
    QThread::msleep(500);

    // Both codes typed into the Pin Link field, each with Return.
    for (int32_t kind : {kMVPinlinkKindAirPlayV1, kMVPinlinkKindCast}) {
        const std::string failure = TypePinlinkCode(window, PinlinkCode(kind));
        ASSERT_EQ(failure, "") << log();
    }

    // Cast mirroring: the OFFER answered with the test's port.
    if (!c.castReceiverHangs) {
        const int offer = cast.waitFor(
            [](const casttest::Event &e) {
                return e.count("data") && e.at("data").find("\"OFFER\"") != std::string::npos;
            },
            0, 60);
        ASSERT_GE(offer, 0) << "no Cast OFFER (did the click reach the Pin Link field?): " << log();
        const std::string source = cast.events()[size_t(offer)].at("src");
        cast.send("{\"cmd\":\"send\",\"src\":\"web-7\",\"dst\":" + casttest::jsonQuote(source) +
                  ",\"ns\":\"urn:x-cast:com.google.cast.webrtc\",\"data\":" +
                  casttest::jsonQuote(
                      "{\"type\":\"ANSWER\",\"result\":\"ok\",\"seqNum\":1,\"answer\":{\"udpPort\":" +
                      std::to_string(castStream.port()) + ",\"sendIndexes\":[0,1]}}") +
                  "}");
        EXPECT_TRUE(qttest::WaitFor([&] { return castStream.packets() > 20; }, 60000))
            << "no Cast stream: " << log();
    }
    EXPECT_TRUE(
        qttest::WaitFor([&] { return ReadFile(shairportLog).find("RECORD") != std::string::npos; }, 60000))
        << "shairport-sync got no stream: " << Tail(ReadFile(shairportLog)) << "\nshairport-sync is "
        << ChildState(shairport.pid) << ", port 47000 " << (PeerAccepts(47000) ? "accepts" : "refuses")
        << "\nthe program: " << program.log(16000);
    // The sink is taken over as the recording starts, once a receiver is
    // ready for sound: after the packets and the RECORD seen above.
    EXPECT_TRUE(qttest::WaitFor([] { return Trimmed(Shell("pactl get-default-sink")) == "Mirrovane"; }, 60000))
        << "system audio is captured from its sink: " << Trimmed(Shell("pactl get-default-sink"));

    const size_t castFrom = cast.count();
    const size_t shairportFrom = ReadFile(shairportLog).size();
    QElapsedTimer quitting;
    quitting.start();
    if (c.by == QuitBy::GearMenu) {
        // The gear at the window's bottom right, then, once its menu is on
        // the screen (one more window of the program's shown), the menu's
        // last item. A loaded machine may take seconds to show the menu.
        const std::string windows =
            "xdotool search --onlyvisible --pid " + std::to_string(program.process.processId()) + " 2>/dev/null";
        auto shown = [&] {
            const std::string ids = Trimmed(x11test::Shell(windows));
            return ids.empty() ? 0 : 1 + int(std::count(ids.begin(), ids.end(), '\n'));
        };
        const int before = shown();
        Click(window.right() - 19, window.bottom() - 19);
        ASSERT_TRUE(qttest::WaitFor([&] { return shown() > before; }, 30000))
            << "the gear's menu did not open (" << before << " windows before the click): " << log();
        Click(window.right() + kQuitDX, window.bottom() + kQuitDY);
    } else {
        // processId() is 0 once the program has ended, and kill(0, ...) would
        // signal the whole process group: ctest and every test it runs.
        if (const pid_t pid = pid_t(program.process.processId()); pid > 0) ::kill(pid, SIGTERM);
    }
    ASSERT_TRUE(program.process.waitForFinished(60000)) << "the program did not end: " << log();
    RecordProperty("quit_ms", int(quitting.elapsed()));
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit) << log();
    EXPECT_EQ(program.process.exitCode(), 0) << log();

    EXPECT_EQ(Trimmed(Shell("pactl get-default-sink")), "speakers");
    EXPECT_EQ(SinksOfStreams(), "speakers ") << "the player's stream is back on the output";
    if (c.castReceiverHangs) {
        // It never got as far as a session: nothing to stop.
        cast.signal(SIGCONT);
    } else {
        // The receiver application's session is stopped.
        EXPECT_GE(cast.waitFor(
                      [](const casttest::Event &e) {
                          if (e.at("event") != "message" || !e.count("data")) return false;
                          const std::string &data = e.at("data");
                          return data.find("\"type\":\"STOP\"") != std::string::npos &&
                                 data.find("\"session-7\"") != std::string::npos;
                      },
                      castFrom, 30),
                  0)
            << "the Cast receiver got no STOP: " << log();
    }
    EXPECT_TRUE(qttest::WaitFor(
        [&] {
            const std::string after = ReadFile(shairportLog).substr(shairportFrom);
            return after.find("TEARDOWN") != std::string::npos ||
                   after.find(": terminated.") != std::string::npos;
        },
        30000))
        << "shairport-sync did not see the session end: "
        << Tail(ReadFile(shairportLog).substr(shairportFrom));
    EXPECT_EQ(ProgramProcesses(), "");
    // The status window updated while both streamed: none of Qt's connects
    // met a missing object.
    program.log();
    EXPECT_EQ(program.output.find("invalid nullptr parameter"), std::string::npos) << Tail(program.output);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramQuit,
                         ::testing::Values(QuitCase{"GearMenuQuit", QuitBy::GearMenu, false},
                                           QuitCase{"Sigterm", QuitBy::Sigterm, false},
                                           QuitCase{"SigtermWithTheCastReceiverHanging", QuitBy::Sigterm,
                                                    true}),
                         [](const ::testing::TestParamInfo<QuitCase> &info) { return info.param.name; });
