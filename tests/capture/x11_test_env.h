// Shared by the X11 tests: a test program re-runs itself under
// scripts/test-env/xvfb (a private Xvfb server) unless it already runs under
// it, plus small helpers to start X clients, run commands and read xwd dumps.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
// the tests: the kernel ties that signal to the thread that forked.
struct Client {
    pid_t pid = -1;
    explicit Client(const std::string &command) {
        // Everything the child needs is made before the fork: the test
        // program has other threads, so the child may only make
        // async-signal-safe calls until it execs.
        const std::string line = "exec " + command;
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
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() {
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
    }
};

// Waits up to 5 s for `xdotool search --onlyvisible --name <name>` to find a
// window; its id or 0.
inline uint32_t WaitForWindow(const std::string &name) {
    for (int i = 0; i < 100; ++i) {
        const std::string out = Shell("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null");
        if (!out.empty()) return (uint32_t)std::strtoul(out.c_str(), nullptr, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
