// Digest authentication against a real RTSP receiver: shairport-sync with a
// password, inside private network, mount and process namespaces with their
// own D-Bus and Avahi daemons (shairport-sync will not start without mDNS).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "http_recorder.h"
#include "net_helpers.h"
#include "socket-set/TWSocketSetHTTP.h"

using namespace nettest;

namespace {

// Runs `body` as the first process of new network, mount and PID namespaces
// (so every daemon it starts dies with it) with a private /run and loopback
// up; answers the body's exit code.
int InPrivateNamespaces(const std::function<int()> &body, unsigned seconds = 40)
{
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(90);
        pid_t inner = fork();
        if (inner == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
            if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) _exit(92);
            if (std::system("ip link set lo up && ip link set lo multicast on") != 0) _exit(93);
            alarm(seconds);
            _exit(body());
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    int status = 0;
    waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Write(const char *path, const std::string &text) { std::ofstream(path) << text; }

int StartReceiver(int port, const char *password)
{
    mkdir("/run/dbus", 0755);
    if (std::system("dbus-daemon --system --fork --nopidfile") != 0) return 10;
    if (!WaitFor([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; })) return 11;
    Write("/run/mv-avahi.conf", "[server]\nallow-interfaces=lo\nuse-ipv6=no\nenable-dbus=yes\n"
                                "[publish]\npublish-workstation=no\n");
    if (std::system("avahi-daemon -f /run/mv-avahi.conf --no-drop-root --no-chroot -D 2>/dev/null") != 0) return 12;
    Write("/run/mv-shairport.conf", "general = { mdns_backend = \"avahi\"; };\n");
    std::string command = "shairport-sync -c /run/mv-shairport.conf -o dummy -u -p " + std::to_string(port) +
                          " --password=" + password + " >/run/shairport.log 2>&1 &";
    if (std::system(command.c_str()) != 0) return 13;
    if (!WaitFor([port] {
            int fd = Connect(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        }, 15))
        return 14;
    return 0;
}

// One OPTIONS on an HTTP set; answers 0 when the receiver challenged, we were
// asked for the password (`asks`) and the outcome matched `wantOK`.
int Options(int port, const char *password, bool wantOK)
{
    HTTPRecorder rec;
    rec.passwordOnAsk = password;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    SocketSetSetCanBeEmpty(set, true);
    if (!HTTPSocketSetAddOptionalSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 199, true)) return 20;
    if (!WaitFor([&] { return rec.connects > 0; })) return 21;
    char *names[] = {const_cast<char *>("User-Agent")}, *values[] = {const_cast<char *>("Mirrovane/1.0")};
    MVEPHTTPHeaders headers{names, values, 1};
    if (!HTTPSocketSetSendRequestWithMethod(set, "OPTIONS", "*", "RTSP/1.0", &headers, nullptr, 0, 199)) return 22;
    int result = 0;
    if (wantOK) {
        if (!rec.WaitEvents(1, 10)) result = 23;
        else if (rec.Events()[0].rfind("RES RTSP/1.0 200 OK", 0) != 0) result = 24;
        else if (rec.PasswordAsks() != std::vector<bool>{false}) result = 25;
    } else {
        if (!WaitFor([&] { return rec.PasswordAsks().size() >= 2; }, 10)) result = 26;
        else if (rec.PasswordAsks() != (std::vector<bool>{false, true}) || !rec.Events().empty()) result = 27;
    }
    if (result) {
        for (auto &e : rec.Events()) std::fprintf(stderr, "event: %s\n", e.c_str());
    }
    SocketSetClose(set);
    return result;
}

int Scenario()
{
    const int port = 5000;
    if (int started = StartReceiver(port, "secret")) return started;
    if (int r = Options(port, "secret", true)) return r;
    if (int r = Options(port, "wrong", false)) return 30 + r;
    // The one-shot request with the password answers once with the 200.
    struct Answer {
        std::mutex lock;
        std::vector<std::string> seen;
    } answer;
    auto on = [](MVEPHTTPResponse *r, int reason, int, void *ctx) {
        auto *a = static_cast<Answer *>(ctx);
        std::lock_guard<std::mutex> l(a->lock);
        a->seen.push_back(std::to_string(reason) + " " + (r ? std::to_string(r->statusCode) : "-"));
    };
    if (HTTPSocketSetDoAsyncWebRequest("rtsp://127.0.0.1:5000/", "OPTIONS", "RTSP/1.0", nullptr, nullptr, 0,
                                       "secret", on, 11, &answer) != 0)
        return 60;
    if (!WaitFor([&] {
            std::lock_guard<std::mutex> l(answer.lock);
            return !answer.seen.empty();
        }, 10))
        return 61;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> l(answer.lock);
    return answer.seen == std::vector<std::string>{"0 200"} ? 0 : 62;
}

TEST(HTTPShairport, DigestIsRefusedAndThenAcceptedByShairportSync)
{
    int rc = InPrivateNamespaces([] {
        int r = Scenario();
        if (r) std::system("tail -20 /run/shairport.log >&2");
        return r;
    });
    EXPECT_EQ(rc, 0) << "see the codes in this file: 1x receiver start-up, 2x right password, 5x wrong password, "
                        "6x one-shot request";
}

}  // namespace
