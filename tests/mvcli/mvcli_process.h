// The mvcli program as the tests run it: a child with its standard output and
// error read into strings, a scratch folder, the fields of a JSON line, a shell
// command's output, and shairport-sync as a receiver with its log and the PCM
// it plays.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "test-env/helper_program.h"
#include "test-env/shairport.h"

namespace mvcli_test {

inline std::string Program() {
    const char *path = std::getenv("MVCLI_PROGRAM");
    return path ? path : "mvcli";
}

// A running mvcli with its standard output and error read into strings.
struct Process {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string stdoutText, stderrText;

    // fd3: when given, the text is readable on the program's descriptor 3.
    explicit Process(const std::vector<std::string> &args, const std::string *fd3 = nullptr) {
        int o[2], e[2], t[2] = {-1, -1};
        if (pipe(o) != 0 || pipe(e) != 0) return;
        if (fd3 && pipe(t) == 0) {
            if (write(t[1], fd3->data(), fd3->size()) != ssize_t(fd3->size())) return;
            close(t[1]);
        }
        pid = fork();
        if (pid == 0) {
            setsid();  // no controlling terminal: nobody to ask a password
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            if (t[0] >= 0) dup2(t[0], 3);
            dup2(o[1], 1);
            dup2(e[1], 2);
            close(o[0]);
            close(e[0]);
            unsetenv("DISPLAY");
            std::vector<char *> argv;
            std::string program = Program();
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (auto &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        if (t[0] >= 0) close(t[0]);
        out = o[0];
        err = e[0];
    }
    ~Process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
    // Reads what is there (waiting up to ms); false at the end of both.
    bool pump(int ms) {
        pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (poll(p, 2, ms) <= 0) return true;
        bool open = false;
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) {
                open = true;
                continue;
            }
            char buffer[4096];
            ssize_t n = read(p[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? stdoutText : stderrText).append(buffer, size_t(n));
                open = true;
            }
        }
        return open;
    }
    bool waitForOutput(const std::string &text, int seconds) { return waitFor(stdoutText, text, seconds); }
    bool waitForError(const std::string &text, int seconds) { return waitFor(stderrText, text, seconds); }
    bool waitFor(const std::string &stream, const std::string &text, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (stream.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
            if (!pump(200)) break;
        return stream.find(text) != std::string::npos;
    }
    // Sends a signal while the program has not been reaped; after wait()
    // has seen it end, pid is -1, and kill(-1, ...) would signal every
    // process this test may signal.
    void signal(int number) {
        if (pid > 0) kill(pid, number);
    }
    // The exit code (-1 when killed by a signal or when it did not end in time).
    int wait(int seconds = 120) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            pump(100);
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                while (pump(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }
};

struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/mvcli-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline std::string Field(const std::string &line, const std::string &key) {
    std::smatch m;
    std::regex r("\"" + key + "\":(\"[^\"]*\"|[-0-9.]+)");
    return std::regex_search(line, m, r) ? m[1].str() : std::string();
}

// shairport-sync on `port` (RTSP) and udp_port_base upwards, writing the PCM
// it plays to dir/played.pcm and its verbose log to dir/shairport.log (which
// tells when it is idle: ShairportIdle).
struct Shairport {
    std::string log, pcm;
    ShairportPeer peer;
    explicit Shairport(const std::string &dir, const char *password = nullptr, int port = 5000, int udpBase = 6330)
        : log(dir + "/shairport.log"), pcm(dir + "/played.pcm"), peer(Options(dir, password, port, udpBase)) {}
    // Its log at -vvv.
    static ShairportOptions Options(const std::string &dir, const char *password, int port, int udpBase) {
        ShairportOptions o;
        o.dir = dir;
        o.port = port;
        o.udpPortBase = udpBase;
        o.name = "MV CLI Speaker " + std::to_string(port);
        o.stdoutPath = dir + "/played.pcm";
        o.flags = {"-u", "-vvv"};
        if (password) o.arguments = {std::string("--password=") + password};
        return o;
    }
    std::string text() const {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

inline std::string Shell(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), p)) out += buffer;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The text in single quotes for the shell.
inline std::string Quoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The sinks' names and the default sink of the sound server PULSE_SERVER
// names, as pactl tells them.
inline std::string SoundServerState() {
    return Shell("pactl list short sinks | cut -f2") + "\ndefault=" + Shell("pactl get-default-sink");
}

// A terminal for a program that reads one (a password prompt, a pairing
// code): a tmux server of the test's own, its socket in `dir` (one found at
// the default socket may run in another network namespace, or be the
// user's), with one pane running a shell command. Everything in it ends with
// the object.
struct Terminal {
    std::string tmux;
    explicit Terminal(const std::string &dir) : tmux("tmux -S " + Quoted(dir + "/tmux.sock") + " ") {}
    ~Terminal() { Shell(tmux + "kill-server 2>/dev/null"); }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    // False when tmux did not start the pane.
    bool start(const std::string &command, int width = 160, int height = 60) {
        return Shell(tmux + "new-session -d -s mv -x " + std::to_string(width) + " -y " + std::to_string(height) +
                     " " + Quoted(command) + " && echo started") == "started";
    }
    // All the pane shows, lines that wrapped joined again.
    std::string pane() const { return Shell(tmux + "capture-pane -p -J -S - -t mv"); }
    // Types the text as it is; press() sends keys by name (Enter, C-c).
    void type(const std::string &text) const { Shell(tmux + "send-keys -t mv -l " + Quoted(text)); }
    void press(const std::string &keys) const { Shell(tmux + "send-keys -t mv " + keys); }
    // Waits up to `seconds` until the pane satisfies `done`; answers what it
    // showed last either way.
    std::string waitFor(const std::function<bool(const std::string &)> &done, int seconds) const {
        std::string text;
        for (int i = 0; i < seconds * 5; i++) {
            text = pane();
            if (done(text)) break;
            usleep(200 * 1000);
        }
        return text;
    }
};

using Child = HelperProgram;

// Waits up to `seconds` until avahi-browse resolves a service of `type` whose
// instance name holds `name` (spaces as avahi-browse writes them, \032).
inline bool AvahiResolves(const std::string &type, const std::string &name, int seconds = 30) {
    for (int i = 0; i < seconds * 5; i++) {
        std::string browsed = Shell("avahi-browse -rpt " + type + " 2>/dev/null | grep '^='");
        if (browsed.find(name) != std::string::npos) return true;
        usleep(200 * 1000);
    }
    return false;
}

}  // namespace mvcli_test
