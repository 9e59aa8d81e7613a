// The desktop program as a person drives it on the test's X server: its
// status window found and clicked where its rows are, Pin Link codes typed
// into it, and what the tests read around it (its output, files, the
// program's processes).
#pragma once

#include <QProcess>
#include <QRect>
#include <QThread>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "capture/pulse_test_server.h"
#include "capture/x11_test_env.h"
#include "mirrovane-common/MVPinlink.h"
#include "qt-test/qt_test_support.h"
#include "test-env/shairport.h"
#include "twfoundation/TWString.h"

extern "C" const char *mv_mirrovane_program(void);  // MV_MIRROVANE_PROGRAM (the build writes it)

inline std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Tail(const std::string &text, size_t size = 4000)
{
    return text.size() > size ? text.substr(text.size() - size) : text;
}

inline std::string PinlinkCode(int32_t kind)
{
    TWString *code = MVPinlinkCreateCodeForAddress("127.0.0.1", kind);
    const std::string text = code ? TWStringCString(code) : "";
    if (code) TWStringRelease(code);
    return text;
}

inline void Click(int x, int y)
{
    x11test::Shell("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

inline std::string StatusWindowId()
{
    return Trimmed(x11test::Shell("xdotool search --onlyvisible --name '^Mirrovane$' 2>/dev/null | head -1"));
}

// The status window's client area on the screen, empty until it is mapped.
inline QRect StatusWindowArea()
{
    const std::string id = StatusWindowId();
    if (id.empty()) return {};
    const std::string info = x11test::Shell("xwininfo -id " + id + " 2>/dev/null");
    auto field = [&](const char *name) {
        const size_t at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
    };
    const QRect area(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
                     field("Height:"));
    return area.x() >= 0 && area.width() > 0 ? area : QRect();
}

// The program started as a person starts it (no arguments), its output
// (standard output and error) gathered; killed at the end of the test when it
// still runs.
struct RunningProgram {
    QProcess process;
    std::string output;
    RunningProgram()
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QString::fromUtf8(MV_MIRROVANE_PROGRAM), {});
    }
    ~RunningProgram()
    {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(10000);
    }
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;
    // The end of what it wrote so far.
    std::string log(size_t size = 4000)
    {
        output += process.readAll().toStdString();
        return Tail(output, size);
    }
};

// Whether a child is still running, or how it ended (left for its owner to
// reap).
inline std::string ChildState(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return "unknown";
    if (info.si_pid == 0) return "running";
    if (info.si_code == CLD_EXITED) return "exited with " + std::to_string(info.si_status);
    return "ended by signal " + std::to_string(info.si_status);
}

// Processes still running the program's binary.
inline std::string ProgramProcesses()
{
    const std::string program = std::filesystem::canonical(MV_MIRROVANE_PROGRAM).string();
    std::string found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().rfind(program, 0) == 0) found += pid + " ";
    }
    return found;
}

// Where the Pin Link field and the Audio Only row are, from the status
// window's top left corner (the ordinary window without a tray host, at 96
// dpi, one display: five source rows above the field).
constexpr int kFieldX = 145, kFieldY = 364;
constexpr int kAudioOnlyX = 120, kAudioOnlyY = 263;

// Types a code into the status window's Pin Link field, with Return; what
// went wrong, or "". Keys go to the window with the input focus, which the
// window manager hands out: a click that comes while a loaded window manager
// is not ready for it leaves the focus where it was, and the typing is lost.
// So the window is activated through the window manager first, as a person
// would see it come to the front before typing.
inline std::string TypePinlinkCode(const QRect &window, const std::string &code)
{
    const std::string id = StatusWindowId();
    x11test::Shell("timeout 30 xdotool windowactivate --sync " + id + " >/dev/null 2>&1");
    Click(window.x() + kFieldX, window.y() + kFieldY);
    if (!qttest::WaitFor([&] { return Trimmed(x11test::Shell("xdotool getwindowfocus 2>/dev/null")) == id; },
                         30000))
        return "the status window did not get the input focus: " +
               x11test::Shell("xdotool getwindowfocus getwindowname 2>&1");
    x11test::Shell("xdotool type --delay 30 " + PulseTestServer::Quote(code));
    x11test::Shell("xdotool key Return");
    QThread::msleep(500);
    return "";
}

