// Helpers of the output hub's tests: a hub on the test pattern with the
// upward reports recorded, and a TCP listener that accepts and never answers
// (a receiver that keeps a connection in its connecting state).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h264/linux/TWH264X264Encoder.h"
#include "mirrovane-common/MVNetworkClient.h"
#include "test-env/watchdog.h"
#include "testpattern/TWTestPatternCaptureMethod.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace hub_test {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

inline TWString *Str(const std::string &s) { return TWStringWithCString(s.c_str(), uint32_t(s.size())); }

// One upward report, as text: "connect 4 127.0.0.1", "disconnect 0 1 127.0.0.1",
// "mirror 0 96 127.0.0.1", "audio 96 0 127.0.0.1", "password 4", "inuse 1".
struct Reports {
    std::mutex lock;
    std::vector<std::string> lines;
    // Called with each report, outside the lock (set before the hub runs).
    std::function<void(const std::string &)> onReport;
    void add(const std::string &s) {
        {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(s);
        }
        if (onReport) onReport(s);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }
    size_t count(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (auto &l : lines) n += l == s;
        return n;
    }
    size_t countPrefix(const std::string &s) {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (auto &l : lines) n += l.rfind(s, 0) == 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        lines.clear();
    }
    std::string text() {
        std::string out;
        for (auto &l : all()) out += l + "\n";
        return out;
    }
    static std::string A(TWString *a) { return a ? TWStringCString(a) : "-"; }
    static void connect(MVNetworkClient *, MVConnectionType t, TWString *a, void *c) {
        static_cast<Reports *>(c)->add("connect " + std::to_string(t) + " " + A(a));
    }
    static void disconnect(MVNetworkClient *, int32_t f, MVConnectionType t, TWString *a, void *c) {
        static_cast<Reports *>(c)->add("disconnect " + std::to_string(f) + " " + std::to_string(t) + " " + A(a));
    }
    static void password(MVNetworkClient *, uint8_t, MVConnectionType t, TWString *, void *c) {
        static_cast<Reports *>(c)->add("password " + std::to_string(t));
    }
    static void inUse(MVNetworkClient *, MVConnectionType t, TWString *, void *c) {
        static_cast<Reports *>(c)->add("inuse " + std::to_string(t));
    }
    static void mirror(MVNetworkClient *, int32_t o, int32_t n, TWString *a, void *c) {
        static_cast<Reports *>(c)->add("mirror " + std::to_string(o) + " " + std::to_string(n) + " " + A(a));
    }
    static void audio(MVNetworkClient *, int32_t o, int32_t n, TWString *a, void *c) {
        static_cast<Reports *>(c)->add("audio " + std::to_string(o) + " " + std::to_string(n) + " " + A(a));
    }
    static void media(MVNetworkClient *, int32_t o, int32_t n, TWString *a, void *c) {
        static_cast<Reports *>(c)->add("media " + std::to_string(o) + " " + std::to_string(n) + " " + A(a));
    }
    static void status(MVNetworkClient *, TWString *a, uint32_t state, double rate, double, double, void *c) {
        static_cast<Reports *>(c)->add("status " + std::to_string(state) + " " + std::to_string(int(rate)) + " " +
                                       A(a));
    }
    void install(MVNetworkClient *hub) {
        MVNetworkClientSetCallbacks(hub, connect, disconnect, password, inUse, mirror, audio, media, status, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, this);
    }
};

// Accepts connections and keeps them open without a word; records the first
// bytes of each.
class SilentListener {
public:
    explicit SilentListener(uint16_t wanted = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);  // every 127.x address of the private network
        a.sin_port = htons(wanted);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 16);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentListener() {
        stop_ = true;
        thread_.join();
        for (int c : clients_) close(c);
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string firstBytes() {
        std::lock_guard<std::mutex> hold(lock_);
        return first_;
    }
    size_t accepted() {
        std::lock_guard<std::mutex> hold(lock_);
        return clients_.size();
    }
    // The accepted connections the peer has ended.
    size_t ended() {
        std::lock_guard<std::mutex> hold(lock_);
        return ended_.size();
    }
    // Ends every accepted connection from this side (the peer reads its end).
    void hangUp() {
        std::lock_guard<std::mutex> hold(lock_);
        for (int c : clients_) shutdown(c, SHUT_RDWR);
    }

private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> hold(lock_);
                for (int c : clients_)
                    if (std::find(ended_.begin(), ended_.end(), c) == ended_.end()) fds.push_back({c, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(fd_, nullptr, nullptr);
                std::lock_guard<std::mutex> hold(lock_);
                if (c >= 0) clients_.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[512];
                ssize_t n = recv(fds[i].fd, buffer, sizeof(buffer), 0);
                std::lock_guard<std::mutex> hold(lock_);
                if (n > 0 && first_.empty()) first_.assign(buffer, size_t(n));
                // A connection the peer ended stays readable for ever: it is
                // polled no more (and closed with the others), or this thread
                // would spin on it.
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ended_.push_back(fds[i].fd);
            }
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<int> clients_;
    std::vector<int> ended_;  // accepted connections that the peer ended
    std::string first_;
};

// The tests' watchdog (a hang aborts the program).
using ::Watchdog;

// A hub on a 320 x 240 test pattern with the x264 encoder registered.
struct TestHub {
    MVCaptureMethod *method = nullptr;
    MVOHTTPHeaderSettings *settings = MVOHTTPHeaderSettingsCreate();
    MVNetworkClient *hub = nullptr;
    Reports reports;
    explicit TestHub(int32_t encoderMask = 1, int width = 320, int height = 240,
                     MVAudioCaptureMethod *audioMethod = nullptr) {
        if (std::getenv("MV_HUB_LOG")) {
            TWLogStart(kTWLogLevelVerbose);
            TWLogEnableConsoleOutput();
        }
        TWH264X264EncoderRegister();
        method = TWTestPatternCaptureMethodCreate(width, height, kTWTestPatternMovingCircles, kTWTestPatternBorderLine);
        hub = MVNetworkClientCreate(0, method, encoderMask, audioMethod, settings);
        MVNetworkClientSetCaptureType(hub, 5);
        reports.install(hub);
    }
    ~TestHub() {
        MVNetworkClientDestroy(hub);
        TWTestPatternCaptureMethodDestroy(method);
        MVOHTTPHeaderSettingsDestroy(settings);
    }
};

// Whether a UDP port on 127.0.0.1 is taken (by a timing server).
inline bool UdpPortInUse(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0;
    close(fd);
    return taken;
}

}  // namespace hub_test
