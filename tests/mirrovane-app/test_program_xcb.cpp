// The mirrovane program itself on a private X server (Xvfb, openbox) and a
// private session bus: under a tray host (trayer) the first launch drops the
// status window down and later launches do not; a second launch hands its
// document to the running program and ends; without a tray host the status
// window is an ordinary window that stays when another window takes the
// focus, is drawn without the tray's outline, and is hidden by its close
// button until the program is launched again; the gear's menu opens beside
// the gear and on the screen at scale 1 and 2; SIGTERM ends the program
// cleanly; a sound server without the loopback sink has it once the program
// has started.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>
#include <regex>

#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_session.h"

extern "C" const char *mv_mirrovane_program(void);  // MV_MIRROVANE_PROGRAM (the build writes it)
extern "C" const char *mv_artefacts_dir(void);      // MV_ARTEFACTS_DIR (the build writes it)

using x11test::Shell;

namespace {

struct Program {
    QProcess process;
    explicit Program(const QStringList &arguments, const QString &folder = QString(), double scale = 1)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (!folder.isEmpty()) process.setWorkingDirectory(folder);
        if (scale != 1) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
            process.setProcessEnvironment(environment);
        }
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
        // processId() is 0 once the program has ended, and kill(0, ...) would
        // signal the whole process group: ctest and every test it runs.
        if (const pid_t pid = pid_t(process.processId()); pid > 0) ::kill(pid, SIGTERM);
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

std::string Trimmed(const std::string &text)
{
    const size_t end = text.find_last_not_of(" \n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// A window's place as xwininfo reports it (the client area, without the
// window manager's frame) and whether it is mapped.
struct WindowInfo {
    QRect rect;
    bool viewable = false;
};

WindowInfo Xwininfo(const std::string &id)
{
    const std::string out = Shell("xwininfo -id " + id + " 2>/dev/null");
    WindowInfo info;
    auto number = [&](const char *label) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(std::string(label) + R"(\s*(-?\d+))"))) return 0;
        return std::stoi(m[1]);
    };
    info.rect = QRect(number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
                      number("Height:"));
    info.viewable = out.find("Map State: IsViewable") != std::string::npos;
    return info;
}

// Visible windows of the process.
std::vector<std::string> VisibleWindows(qint64 pid)
{
    std::vector<std::string> ids;
    const std::string out = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    for (const QString &id : QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        ids.push_back(id.toStdString());
    return ids;
}

// The status window's id ("" until it is mapped): the program's visible
// window at least 200 pixels high.
std::string StatusWindowId(qint64 pid)
{
    for (const std::string &id : VisibleWindows(pid)) {
        const WindowInfo info = Xwininfo(id);
        if (info.viewable && info.rect.height() >= 200) return id;
    }
    return {};
}

void Click(QPoint at)
{
    Shell("xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
}

QString Artefact(const QString &name)
{
    const QString dir = QString::fromUtf8(MV_ARTEFACTS_DIR);
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// The root window as a person sees it.
QImage ImportRoot(const QString &name)
{
    const QString file = Artefact(name);
    Shell("import -window root '" + file.toStdString() + "'");
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// Left, right, top and bottom of the window manager's frame around a window.
std::vector<int> FrameExtents(const std::string &id)
{
    const std::string out = Shell("xprop -id " + id + " _NET_FRAME_EXTENTS 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))"))) return {};
    return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// Pixels of the area that are black or nearly so.
int BlackPixels(const QImage &shot, const QRect &area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            if (qRed(pixel) < 24 && qGreen(pixel) < 24 && qBlue(pixel) < 24) ++count;
        }
    return count;
}

} // namespace

TEST(AppProgramXcb, TrayHostFirstLaunchOnly)
{
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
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
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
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
    // Still one program and one status window (the window shown again for
    // the file may be between its unmapping and mapping for a moment).
    EXPECT_EQ(first.process.state(), QProcess::Running);
    EXPECT_TRUE(qttest::WaitFor([&] { return StatusWindows(first.process.processId()) == 1; }, 30000))
        << StatusWindows(first.process.processId());
    EXPECT_EQ(first.terminate(), 0) << first.output().toStdString();
}

// Without a tray host the status window is an ordinary window: another
// window taking the focus leaves it, it has the window manager's frame and
// no black band or corners where the tray keeps room for its arrow, and its
// close button hides it (the program runs on, and launching it again shows
// the window again, also from the task bar's minimised state).
TEST(AppProgramXcb, OrdinaryWindowStaysUntilItsCloseButton)
{
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    Shell("xsetroot -solid '#286e3c'");
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    // The pointer rests in a corner, away from both windows. Where Xvfb
    // leaves it, at the centre of the screen, the status window shows up
    // under it with the Media row there, and the row's submenu opens and
    // takes the focus: on a loaded machine, after the other window took it.
    Shell("xdotool mousemove 1910 1070");
    Program program({});
    ASSERT_TRUE(WaitForInstance()) << program.output().toStdString();
    const qint64 pid = program.process.processId();
    std::string id;
    ASSERT_TRUE(qttest::WaitFor([&] { return !(id = StatusWindowId(pid)).empty(); }, 60000))
        << program.output().toStdString();
    std::vector<int> frame;
    ASSERT_TRUE(qttest::WaitFor([&] { return (frame = FrameExtents(id)).size() == 4; }, 30000));
    EXPECT_GT(frame[2], 10) << "no title bar";

    // Another window takes the focus; the status window stays mapped.
    x11test::Client other("xedit -title Other -geometry 300x200+10+10");
    uint32_t editor = 0;
    ASSERT_NE(editor = x11test::WaitForWindow("^Other$"), 0u);
    Shell("timeout 30 xdotool windowactivate --sync " + std::to_string(editor) + " >/dev/null 2>&1");
    ASSERT_TRUE(qttest::WaitFor(
        [&] { return Trimmed(Shell("xdotool getactivewindow 2>/dev/null")) == std::to_string(editor); }, 30000))
        << "the other window did not take the focus";
    // Past the tray's fade and its unmapping (0.6 s together), with room for
    // a loaded machine.
    QThread::sleep(3);
    WindowInfo status = Xwininfo(id);
    EXPECT_TRUE(status.viewable) << "the status window went with the focus";

    // Opaque to its edges: no black in its top rows (the tray's arrow room)
    // nor in its corners.
    const QImage shot = ImportRoot(QStringLiteral("program-ordinary-window.png"));
    ASSERT_FALSE(shot.isNull());
    const QRect top(status.rect.x(), status.rect.y(), status.rect.width(), 10);
    EXPECT_EQ(BlackPixels(shot, top), 0) << "black in the top 10 px";
    const QRect bottomCorners[] = {QRect(status.rect.bottomLeft() - QPoint(0, 9), QSize(10, 10)),
                                   QRect(status.rect.bottomRight() - QPoint(9, 9), QSize(10, 10))};
    for (const QRect &corner : bottomCorners) EXPECT_EQ(BlackPixels(shot, corner), 0) << "a black corner";

    // The close button at the right end of openbox's title bar.
    const int title = frame[2];
    const QPoint close(status.rect.right() + frame[1] - title / 2, status.rect.top() - title / 2 - 1);
    Click(close);
    EXPECT_TRUE(qttest::WaitFor([&] { return !Xwininfo(id).viewable; }, 30000)) << "the close button did not close it";
    EXPECT_EQ(program.process.state(), QProcess::Running) << "closing the window ended the program";

    // Launched again: the window comes back.
    auto relaunch = [&] {
        Program again({});
        EXPECT_TRUE(again.process.waitForFinished(60000));
        EXPECT_EQ(again.process.exitCode(), 0) << again.output().toStdString();
        return qttest::WaitFor([&] { return !StatusWindowId(pid).empty(); }, 30000);
    };
    EXPECT_TRUE(relaunch()) << "not shown again after it was closed";
    // Minimised, then launched again: restored.
    id = StatusWindowId(pid);
    ASSERT_FALSE(id.empty());
    Shell("timeout 30 xdotool windowminimize --sync " + id + " >/dev/null 2>&1");
    ASSERT_TRUE(qttest::WaitFor([&] { return !Xwininfo(id).viewable; }, 30000)) << "not minimised";
    EXPECT_TRUE(relaunch()) << "not restored after it was minimised";
    EXPECT_EQ(program.terminate(), 0) << program.output().toStdString();
}

// The gear's menu opens beside the gear (its rectangle touches the gear's
// row and column) and inside the screen, with the tray at the top right
// corner of the screen and without a tray host, at scale 1 and 2.
struct GearCase {
    bool trayHost;
    double scale;
};

void PrintTo(const GearCase &c, std::ostream *out)
{
    *out << (c.trayHost ? "tray at the top right" : "no tray host") << ", scale " << c.scale;
}

class GearMenu : public testing::TestWithParam<GearCase> {};

TEST_P(GearMenu, OpensBesideTheGearOnTheScreen)
{
    const GearCase c = GetParam();
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    Shell("xsetroot -solid '#286e3c'");
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    std::unique_ptr<x11test::Client> tray;
    if (c.trayHost)
        tray = std::make_unique<x11test::Client>(
            "trayer --edge top --align right --widthtype request --height 24 --SetDockType true "
            "--SetPartialStrut true --transparent false --tint 0x303030 --expand false");
    Program program({}, QString(), c.scale);
    ASSERT_TRUE(WaitForInstance()) << program.output().toStdString();
    const qint64 pid = program.process.processId();
    std::string id;
    ASSERT_TRUE(qttest::WaitFor([&] { return !(id = StatusWindowId(pid)).empty(); }, 60000))
        << program.output().toStdString();
    QThread::msleep(500);
    const QRect window = Xwininfo(id).rect;
    const QRect screen(0, 0, 1920, 1080);
    if (c.trayHost) {
        EXPECT_GT(window.right(), screen.width() - 100) << "the tray is not at the right";
    }

    // The gear: 24 points square, 8 from the window's right edge and 5 from
    // its bottom edge.
    const int s = int(c.scale);
    const QRect gear(window.right() + 1 - 32 * s, window.bottom() + 1 - 29 * s, 24 * s, 24 * s);
    const std::vector<std::string> before = VisibleWindows(pid);
    Click(gear.center());
    std::string menuId;
    ASSERT_TRUE(qttest::WaitFor(
        [&] {
            for (const std::string &candidate : VisibleWindows(pid)) {
                if (std::find(before.begin(), before.end(), candidate) != before.end()) continue;
                const WindowInfo info = Xwininfo(candidate);
                if (info.viewable && info.rect.width() >= 150 * s) {
                    menuId = candidate;
                    return true;
                }
            }
            return false;
        },
        30000))
        << "no menu opened";
    QThread::msleep(300);
    const QRect menu = Xwininfo(menuId).rect;
    ImportRoot(QStringLiteral("program-gear-menu-%1-%2x.png")
                   .arg(c.trayHost ? QStringLiteral("tray") : QStringLiteral("window"))
                   .arg(s));
    EXPECT_TRUE(screen.contains(menu)) << "menu at " << menu.x() << "," << menu.y() << " " << menu.width() << "x"
                                       << menu.height();
    EXPECT_TRUE(menu.top() <= gear.bottom() + 1 && menu.bottom() + 1 >= gear.top())
        << "menu rows " << menu.top() << ".." << menu.bottom() << ", gear " << gear.top() << ".." << gear.bottom();
    EXPECT_TRUE(menu.left() <= gear.right() + 1 && menu.right() + 1 >= gear.left())
        << "menu columns " << menu.left() << ".." << menu.right() << ", gear " << gear.left() << ".."
        << gear.right();
    EXPECT_EQ(program.terminate(), 0) << program.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(TrayAndScale, GearMenu,
                         testing::Values(GearCase{true, 1}, GearCase{true, 2}, GearCase{false, 1},
                                         GearCase{false, 2}),
                         [](const testing::TestParamInfo<GearCase> &info) {
                             return std::string(info.param.trayHost ? "TopRightTray" : "NoTrayHost") + "Scale" +
                                    std::to_string(int(info.param.scale));
                         });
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
    x11test::WindowManager wm;
    ASSERT_TRUE(wm.failure.empty()) << wm.failure;
    Program program({});
    ASSERT_TRUE(WaitForInstance()) << program.output().toStdString();
    EXPECT_TRUE(qttest::WaitFor([&] { return sinks() == "speakers\nMirrovane"; }, 60000))
        << sinks() << "\n" << program.output().toStdString();
    EXPECT_EQ(program.terminate(), 0) << program.output().toStdString();
}
