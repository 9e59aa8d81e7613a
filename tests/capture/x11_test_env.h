// Shared by the X11 tests: a test program re-runs itself under
// scripts/test-env/xvfb (a private Xvfb server) unless it already runs under
// it, plus small helpers to start X clients and the window manager, run
// commands and read xwd dumps.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace x11test {

// Runs before main: re-executes this program under the Xvfb script, with the
// same arguments. Listing the tests needs no server.
struct ReexecUnderXvfb {
    ReexecUnderXvfb() {
        if (std::getenv("MV_XVFB_RUNNING") != nullptr) return;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\0', at);
            args.push_back(all.substr(at, end - at));
            at = end == std::string::npos ? all.size() : end + 1;
        }
        for (const std::string &a : args) {
            if (a.rfind("--gtest_list_tests", 0) == 0) return;
        }
        static std::string script = std::string(MV_SOURCE_DIR) + "/scripts/test-env/xvfb";
        static std::string self;
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return;
        self.assign(path, (size_t)n);
        std::vector<char *> argv{script.data(), self.data()};
        for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
        argv.push_back(nullptr);
        execv(script.c_str(), argv.data());
        perror("execv xvfb");
        _exit(127);
    }
};
inline ReexecUnderXvfb reexecUnderXvfb;

inline std::string Shell(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    pclose(pipe);
    return out;
}

// A program started in the background (an X client, a window manager, a
// tray host) and ended when this goes, on every path of a test: SIGTERM to
// its process group, SIGKILL if it is still there after a grace period. If
// the test program dies without running destructors (a crash, an abort,
// Qt's exit on a lost X connection), the kernel sends the child SIGKILL, so
// nothing a test started outlives it. Construct it on the thread that runs
// the tests: the kernel ties that signal to the thread that forked. Its cache
// folder ($XDG_CACHE_HOME, where openbox writes its log) is one of its own,
// removed with it, so that no two clients (of tests running side by side)
// write the same file in the user's ~/.cache. Its standard error goes to a
// file in that folder (unless the command sends it elsewhere itself), so
// that a wait that runs out can say why the program ended.
struct Client;
inline std::mutex &ClientsLock() {
    static std::mutex lock;
    return lock;
}
inline std::vector<const Client *> &LiveClients() {
    static std::vector<const Client *> clients;
    return clients;
}

inline std::string ReadTail(const std::string &path, size_t lines) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
    size_t at = all.size();
    for (size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n) at = all.rfind('\n', at - 1);
    if (at != std::string::npos && at < all.size() && all[at] == '\n') ++at;
    if (at == std::string::npos) at = 0;
    return all.substr(at);
}

struct Client {
    pid_t pid = -1;
    std::string cache;
    std::string command;
    int forkError = 0;
    explicit Client(const std::string &command_) : command(command_) {
        char folder[] = "/tmp/mv-x-client-XXXXXX";
        if (mkdtemp(folder) != nullptr) cache = folder;
        // Everything the child needs is made before the fork: the test
        // program has other threads, so the child may only make
        // async-signal-safe calls until it execs.
        const std::string line =
            (cache.empty() ? std::string() : "exec 2>'" + cache + "/stderr'; XDG_CACHE_HOME='" + cache + "' ") +
            "exec " + command;
        const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            execv("/bin/sh", const_cast<char *const *>(argv));
            _exit(127);
        }
        // Also here, so that a stop right after the fork finds the group.
        if (pid > 0) setpgid(pid, pid);
        if (pid < 0) forkError = errno;
        std::lock_guard<std::mutex> hold(ClientsLock());
        LiveClients().push_back(this);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() {
        {
            std::lock_guard<std::mutex> hold(ClientsLock());
            auto &clients = LiveClients();
            clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
        }
        if (pid <= 0) return;
        if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-pid, SIGKILL);  // anything it started that is still in its group
        if (!cache.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(cache, ignored);
        }
    }
    // False once the program has ended (it is not reaped here).
    bool Running() const {
        siginfo_t info{};
        return pid > 0 && waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    // "running", or how it ended, with the last lines of its standard error.
    std::string State() const {
        if (pid <= 0) return std::string("never started (fork: ") + std::strerror(forkError) + ")";
        siginfo_t info{};
        std::string state;
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            state = std::string("unknown (") + std::strerror(errno) + ")";
        else if (info.si_pid == 0) {
            // What the process runs now: the command, or still the fork of
            // this program if it never reached the command.
            std::ifstream exe("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::string line;
            std::getline(exe, line, '\0');
            state = "running" + (line.empty() ? std::string() : " as " + line);
        }
        else if (info.si_code == CLD_EXITED)
            state = "exited with status " + std::to_string(info.si_status);
        else
            state = std::string("killed by signal ") + std::to_string(info.si_status) + " (" +
                    strsignal(info.si_status) + ")";
        const std::string errors = cache.empty() ? std::string() : ReadTail(cache + "/stderr", 8);
        return state + (errors.empty() ? "; nothing on its standard error" : "; its standard error ends:\n" + errors);
    }
};

// What the X server at $DISPLAY shows this program: whether a connection
// reaches it and which process serves the socket it reaches (the Xvfb that
// scripts/test-env/xvfb started for this test, or another), and its
// top-level windows with their names and map states.
inline std::string DescribeServer() {
    const char *display = std::getenv("DISPLAY");
    std::string text = std::string("DISPLAY=") + (display ? display : "(unset)");
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t *)> c(xcb_connect(nullptr, &screenNumber),
                                                                      xcb_disconnect);
    if (const int error = xcb_connection_has_error(c.get()))
        return text + ": no connection to the X server (xcb error " + std::to_string(error) + ")";
    struct ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(xcb_get_file_descriptor(c.get()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
        const char *ours = std::getenv("MV_XVFB_PID");
        if (peer.pid == 0)
            text += ": served by a process outside this PID namespace";
        else
            text += ": served by pid " + std::to_string(peer.pid) +
                    (ours == nullptr                 ? std::string()
                     : std::atoi(ours) == peer.pid ? std::string(" (this test's Xvfb)")
                                                   : std::string(" (not this test's Xvfb, pid ") + ours + ")");
    }
    // The socket file the server made at its start, or another server's.
    if (const char *inode = std::getenv("MV_XVFB_SOCKET_INODE"); inode && *inode && display && display[0] == ':') {
        struct stat file{};
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(std::atoi(display + 1));
        if (stat(path.c_str(), &file) != 0)
            text += "; " + path + " is gone";
        else if (std::to_string(file.st_ino) != inode)
            text += "; " + path + " is no longer the socket this test's Xvfb made (another server replaced it)";
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    std::unique_ptr<xcb_query_tree_reply_t, void (*)(void *)> tree(
        xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), screen->root), nullptr), std::free);
    if (!tree) return text + "; it does not answer a window-tree request";
    const int count = xcb_query_tree_children_length(tree.get());
    text += "; it answers, " + std::to_string(count) + " top-level windows";
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    int shown = 0;
    for (int i = count - 1; i >= 0 && shown < 24; --i) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, void (*)(void *)> attributes(
            xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), children[i]), nullptr),
            std::free);
        std::unique_ptr<xcb_get_property_reply_t, void (*)(void *)> name(
            xcb_get_property_reply(
                c.get(), xcb_get_property(c.get(), 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                nullptr),
            std::free);
        if (!attributes || attributes->map_state == XCB_MAP_STATE_UNMAPPED) continue;
        ++shown;
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", children[i]);
        text += std::string(shown == 1 ? ": " : ", ") + id;
        if (name && xcb_get_property_value_length(name.get()) > 0)
            text += " '" + std::string(static_cast<const char *>(xcb_get_property_value(name.get())),
                                       (size_t)xcb_get_property_value_length(name.get())) + "'";
        text += attributes->map_state == XCB_MAP_STATE_VIEWABLE ? " viewable" : " mapped, not viewable";
    }
    if (shown == 0) text += ", none mapped";
    return text;
}

// The clients this program started that are still in scope, each with its
// state (for a wait's report).
inline std::string DescribeClients() {
    std::lock_guard<std::mutex> hold(ClientsLock());
    std::string text;
    for (const Client *client : LiveClients())
        text += "\n  '" + client->command + "' (pid " + std::to_string(client->pid) + "): " + client->State();
    return text.empty() ? std::string("\n  (no client started by this test is in scope)") : text;
}

// Everything a wait that ran out saw, for its failure message.
inline std::string DescribeX11(const std::string &what) {
    return "x11test: " + what + "\n" + DescribeServer() + "\nclients:" + DescribeClients();
}

// Empty once the window manager started as `wm` handles requests, otherwise
// what was waited for. Taking the manager's selection and setting
// _NET_SUPPORTING_WM_CHECK is not enough: openbox does both early in its
// start, and a window mapped before it reaches its event loop can wait,
// unmapped and unmanaged, until some later event wakes openbox (under load
// xlogo stayed at its requested place with no frame). So this asks for a
// frame's extents (_NET_REQUEST_FRAME_EXTENTS for an unmapped window of its
// own), as a client about to map does, until the manager answers: only its
// event loop answers, and every ask wakes that loop.
inline std::string AwaitWindowManager(const Client &wm, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t *)> c(xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return DescribeX11("no connection to the X server");
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    auto atom = [&](const char *name) {
        std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void *)> reply(
            xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, (uint16_t)std::strlen(name), name), nullptr),
            std::free);
        return reply ? reply->atom : (xcb_atom_t)XCB_ATOM_NONE;
    };
    const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS"), extents = atom("_NET_FRAME_EXTENTS");
    const xcb_window_t probe = xcb_generate_id(c.get());
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!wm.Running()) return DescribeX11("the window manager ended before it handled a request");
        xcb_client_message_event_t ask{};
        ask.response_type = XCB_CLIENT_MESSAGE;
        ask.format = 32;
        ask.window = probe;
        ask.type = request;
        xcb_send_event(c.get(), 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&ask));
        xcb_flush(c.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::unique_ptr<xcb_get_property_reply_t, void (*)(void *)> answer(
            xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, probe, extents, XCB_ATOM_CARDINAL, 0, 4),
                                   nullptr),
            std::free);
        if (answer && xcb_get_property_value_length(answer.get()) == 16) return std::string();
    }
    return DescribeX11("the window manager did not answer a frame-extents request within " +
                       std::to_string(limit.count()) + " s");
}

// openbox as the window manager, started and waited for: once `failure` is
// empty it manages every window mapped from then on.
struct WindowManager {
    Client process{"openbox --sm-disable"};
    const std::string failure = AwaitWindowManager(process);
};

// Waits up to 30 s of the monotonic clock for `xdotool search --onlyvisible
// --name <name>` to find a window; its id, or 0 after writing on standard
// error what the wait saw (xdotool's last answer, the X server and its
// windows, the clients started by this test). A client started on a loaded
// machine can take seconds to map its first window.
inline uint32_t WaitForWindow(const std::string &name) {
    char errors[] = "/tmp/mv-xdotool-XXXXXX";
    const int fd = mkstemp(errors);
    if (fd >= 0) close(fd);
    const std::string command = "xdotool search --onlyvisible --name '" + name + "'";
    const std::string redirect = fd >= 0 ? std::string(" 2>'") + errors + "'" : std::string(" 2>/dev/null");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = -1, tries = 0;
    do {
        std::string out;
        if (FILE *pipe = popen((command + redirect).c_str(), "r")) {
            std::array<char, 4096> chunk;
            size_t n;
            while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
            status = pclose(pipe);
        }
        ++tries;
        if (!out.empty()) {
            if (fd >= 0) unlink(errors);
            return (uint32_t)std::strtoul(out.c_str(), nullptr, 10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    std::string last = "`" + command + "` found nothing in " + std::to_string(tries) + " tries within 30 s; the last ";
    last += status == -1 ? std::string("could not run")
                         : WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                             : "ended by signal " + std::to_string(WTERMSIG(status));
    const std::string said = fd >= 0 ? ReadTail(errors, 8) : std::string();
    last += said.empty() ? ", saying nothing on its standard error" : ", saying:\n" + said;
    if (fd >= 0) unlink(errors);
    std::fprintf(stderr, "%s\n", DescribeX11(last).c_str());
    return 0;
}

// An xwd dump of 24/32-bit true colour: pixel (x, y) as 0xRRGGBB.
struct Xwd {
    std::string bytes;
    uint32_t headerSize = 0, width = 0, height = 0, bytesPerLine = 0, bitsPerPixel = 0, byteOrder = 0, ncolors = 0;
    uint32_t Field(int i) const {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + i * 4;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
    bool Load(const std::string &command) {
        bytes = Shell(command);
        if (bytes.size() < 100) return false;
        headerSize = Field(0), width = Field(4), height = Field(5), byteOrder = Field(7);
        bitsPerPixel = Field(11), bytesPerLine = Field(12), ncolors = Field(19);
        return bitsPerPixel == 32 && bytes.size() >= headerSize + ncolors * 12 + (size_t)bytesPerLine * height;
    }
    uint32_t Pixel(uint32_t x, uint32_t y) const {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + headerSize + ncolors * 12 +
                        (size_t)y * bytesPerLine + x * 4;
        const uint32_t v = byteOrder == 0 ? ((uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0])
                                          : ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
        return v & 0xFFFFFF;
    }
};

}  // namespace x11test
