// The sound server restarts under the running mirrovane program (a crash,
// an update, a change of settings): the loopback sink the program made at
// launch is there again in the restarted server, no alert is shown, and
// Audio Only to shairport-sync plays what the restarted server plays,
// without a restart of the program. On Xvfb with openbox, inside the private
// network, with a private sound server and session bus.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRect>

#include <string>

#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "mirrovane-app/program_on_screen.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_network.h"
#include "test-env/private_session.h"
#include "test-env/shairport.h"
#include "test-env/tone_frequency.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

using x11test::Shell;

std::string Sinks()
{
    return Trimmed(Shell("pactl list short sinks | cut -f2"));
}

// The program's visible windows (an alert would be one more).
std::string VisibleWindows(qint64 pid)
{
    return Trimmed(Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | sort"));
}

} // namespace

TEST(ProgramSoundServer, AfterARestartTheSinkIsBackAndAudioOnlyPlays)
{
    ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
    // A second link with an address, so that the network counts as there.
    Shell("ip link show mvs0 >/dev/null 2>&1 || (ip link add mvs0 type veth peer name mvs1 && "
          "ip addr add 10.79.0.1/24 dev mvs0 && ip link set mvs0 up && ip link set mvs1 up)");
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    // A server as a fresh login has it: without the loopback sink.
    PulseTestServer pulse({"module-null-sink sink_name=speakers"});
    ASSERT_TRUE(pulse.ok());
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;

    ShairportOptions airplay;
    airplay.dir = pulse.dir();
    airplay.port = 47000;
    airplay.udpPortBase = 6390;
    airplay.name = "MV Restart Speaker";
    airplay.flags = {"-vv"};
    airplay.stdoutPath = pulse.dir() + "/played.pcm";
    ShairportPeer shairport(airplay);
    const std::string shairportLog = ShairportLogPath(airplay);
    ASSERT_TRUE(qttest::WaitFor([] { return PeerAccepts(47000); }, 30000)) << "shairport-sync did not listen";

    // The pointer rests in a corner, away from rows that open menus on hover.
    Shell("xdotool mousemove --sync 0 0");
    RunningProgram program;
    auto log = [&] { return program.log(8000); };
    QRect window;
    ASSERT_TRUE(qttest::WaitFor([&] { return !(window = StatusWindowArea()).isEmpty(); }, 60000)) << log();
    ASSERT_TRUE(qttest::WaitFor([] { return Sinks() == "speakers\nMirrovane"; }, 60000)) << Sinks() << log();
    const std::string windows = VisibleWindows(program.process.processId());

    ASSERT_TRUE(pulse.Kill());
    ASSERT_TRUE(pulse.StartAgain());
    EXPECT_TRUE(qttest::WaitFor([] { return Sinks() == "speakers\nMirrovane"; }, 60000))
        << "the sink did not come back: " << Sinks() << log();
    EXPECT_TRUE(qttest::WaitFor([&] { return log().find("The sound server is back") != std::string::npos; }, 30000))
        << log();
    EXPECT_EQ(VisibleWindows(program.process.processId()), windows) << "no alert for a server that came back";

    // Audio Only, then shairport-sync's code; the restarted server plays a tone.
    // The row opens its submenu of inputs; the pointer then rests over the
    // Pin Link row's icon until that menu has closed again, so that the click
    // into the field is not the one that closes it.
    Click(window.x() + kAudioOnlyX, window.y() + kAudioOnlyY);
    ASSERT_TRUE(qttest::WaitFor([&] { return VisibleWindows(program.process.processId()) != windows; }, 30000))
        << "the Audio Only row opened no menu of inputs: " << log();
    Shell("xdotool mousemove --sync " + std::to_string(window.x() + kFieldX - 120) + " " +
          std::to_string(window.y() + kFieldY));
    ASSERT_TRUE(qttest::WaitFor([&] { return VisibleWindows(program.process.processId()) == windows; }, 30000))
        << "the menu of inputs stayed open: " << log();
    const std::string failure = TypePinlinkCode(window, PinlinkCode(kMVPinlinkKindAirPlayV1));
    ASSERT_EQ(failure, "") << log();
    ASSERT_TRUE(
        qttest::WaitFor([&] { return ReadFile(shairportLog).find("RECORD") != std::string::npos; }, 60000))
        << "shairport-sync got no stream: " << Tail(ReadFile(shairportLog)) << log();
    EXPECT_TRUE(qttest::WaitFor([] { return Trimmed(Shell("pactl get-default-sink")) == "Mirrovane"; }, 30000))
        << "system audio is not captured from the sink";
    x11test::Client player("paplay " + PulseTestServer::Quote(pulse.MakeTone(1000, 600, 0.5)));
    // Two seconds of it played.
    const std::string played = pulse.dir() + "/played.pcm";
    auto heard = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(played, error);
        return !error && size > 4u * 44100u * 4u && HeardToneFrequency(played) > 0;
    };
    EXPECT_TRUE(qttest::WaitFor(heard, 60000)) << "shairport-sync played nothing: " << log();
    EXPECT_NEAR(HeardToneFrequency(played), 1000.0, 20.0) << played;

    // processId() is 0 once the program has ended, and kill(0, ...) would
    // signal the whole process group: ctest and every test it runs.
    if (const pid_t pid = pid_t(program.process.processId()); pid > 0) ::kill(pid, SIGTERM);
    ASSERT_TRUE(program.process.waitForFinished(60000)) << "the program did not end: " << log();
    EXPECT_EQ(program.process.exitCode(), 0) << log();
    EXPECT_EQ(Trimmed(Shell("pactl get-default-sink")), "speakers");
}
