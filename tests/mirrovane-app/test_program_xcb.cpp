// The mirrovane program itself on a private X server (Xvfb, openbox) and a
// private session bus: under a tray host (trayer) the first launch drops the
// status window down and later launches do not; a second launch hands its
// document to the running program and ends; without a tray host the status
// window is an ordinary window; SIGTERM ends the program cleanly; a sound
// server without the loopback sink has it once the program has started.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_session.h"

extern "C" const char *mv_mirrovane_program(void);  // MV_MIRROVANE_PROGRAM (the build writes it)

namespace {

struct Program {
    QProcess process;
    explicit Program(const QStringList &arguments, const QString &folder = QString())
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (!folder.isEmpty()) process.setWorkingDirectory(folder);
        process.start(QString::fromUtf8(MV_MIRROVANE_PROGRAM), arguments);
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    QString output()
    {
        collected += QString::fromUtf8(process.readAll());
        return collected;
    }
    // SIGTERM, then the exit status (-1 when it did not end).
    int terminate()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(60000)) return -1;
        output();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    QString collected;
};

// Visible windows of the process at least 200 points high (the status
// window, not the tray icon).
int StatusWindows(qint64 pid)
{
    const std::string ids =
        x11test::Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    int count = 0;
    for (const QString &id : QString::fromStdString(ids).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString geometry = QString::fromStdString(
            x11test::Shell("xdotool getwindowgeometry " + id.toStdString() + " 2>/dev/null"));
        const qsizetype at = geometry.indexOf(QLatin1String("Geometry: "));
        if (at < 0) continue;
        const QStringList size = geometry.mid(at + 10).section(QLatin1Char('\n'), 0, 0).split(QLatin1Char('x'));
        if (size.size() == 2 && size[1].toInt() >= 200) ++count;
    }
    return count;
}

bool WaitForInstance()
{
    return PrivateSession::waitForName(QStringLiteral("com.tarnwick.mirrovane3"), true, 60000);
}

} // namespace

TEST(AppProgramXcb, TrayHostFirstLaunchOnly)
{
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    x11test::Client wm("openbox --sm-disable");
    x11test::Client tray("trayer --edge bottom --align right --widthtype pixel --width 120 --height 24");
    {
        Program first({});
        ASSERT_TRUE(WaitForInstance()) << first.output().toStdString();
        EXPECT_TRUE(qttest::WaitFor([&] { return StatusWindows(first.process.processId()) == 1; }, 60000))
            << first.output().toStdString();
        EXPECT_EQ(first.terminate(), 0) << first.output().toStdString();
    }
    ASSERT_TRUE(PrivateSession::waitForName(QStringLiteral("com.tarnwick.mirrovane3"), false));
    Program later({});
    ASSERT_TRUE(WaitForInstance()) << later.output().toStdString();
    // Give it the time the first launch needed to show the window.
    QThread::sleep(4);
    EXPECT_EQ(StatusWindows(later.process.processId()), 0);
    EXPECT_EQ(later.terminate(), 0) << later.output().toStdString();
}

TEST(AppProgramXcb, SecondLaunchHandsOverItsDocumentWithoutATrayHost)
{
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    x11test::Client wm("openbox --sm-disable");
    QTemporaryDir media;
    ASSERT_TRUE(media.isValid());
    QFile movie(media.filePath(QStringLiteral("Movie.MKV")));
    ASSERT_TRUE(movie.open(QIODevice::WriteOnly));
    movie.close();

    Program first({});
    ASSERT_TRUE(WaitForInstance()) << first.output().toStdString();
    // No tray host: an ordinary window titled "Mirrovane".
    EXPECT_NE(x11test::WaitForWindow("^Mirrovane$"), 0u);
    EXPECT_TRUE(qttest::WaitFor([&] { return StatusWindows(first.process.processId()) == 1; }, 60000));

    Program second({QStringLiteral("Movie.MKV")}, media.path());
    ASSERT_TRUE(second.process.waitForFinished(60000));
    EXPECT_EQ(second.process.exitCode(), 0) << second.output().toStdString();
    const QString line = QStringLiteral("application open file: ") + media.filePath(QStringLiteral("Movie.MKV"));
    EXPECT_TRUE(qttest::WaitFor([&] { return first.output().contains(line); }, 30000)) << first.output().toStdString();
    // Still one program and one status window.
    EXPECT_EQ(first.process.state(), QProcess::Running);
    EXPECT_EQ(StatusWindows(first.process.processId()), 1);
    EXPECT_EQ(first.terminate(), 0) << first.output().toStdString();
}

// A sound server as a fresh login has it, without the loopback sink: the
// program makes the sink as it starts (no preferences, no question) and still
// quits cleanly.
TEST(AppProgramXcb, LaunchMakesTheMissingLoopbackSink)
{
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    PulseTestServer pulse({"module-null-sink sink_name=speakers"});
    ASSERT_TRUE(pulse.ok());
    auto sinks = [] { return PulseTestServer::Run("pactl list short sinks | cut -f2"); };
    ASSERT_EQ(sinks(), "speakers");
    x11test::Client wm("openbox --sm-disable");
    Program program({});
    ASSERT_TRUE(WaitForInstance()) << program.output().toStdString();
    EXPECT_TRUE(qttest::WaitFor([&] { return sinks() == "speakers\nMirrovane"; }, 60000))
        << sinks() << "\n" << program.output().toStdString();
    EXPECT_EQ(program.terminate(), 0) << program.output().toStdString();
}
