// Receivers that need mDNS run inside private network, mount and PID
// namespaces with their own D-Bus and Avahi daemons, so every daemon a test
// starts dies with it and nothing reaches the machine's own bus or network:
//     EXPECT_EQ(InPrivateNamespaces([] {
//         if (int e = StartPrivateBusAndAvahi()) return e;
//         ...
//     }), 0);
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "test-env/ephemeral_ports.h"

// Runs `body` as the first process of new network, mount and PID namespaces
// with a private /run, a /proc of the new PID namespace and loopback up
// (multicast on), ended by SIGALRM after `seconds`; answers the body's exit
// code (90-95: the namespaces could not be made, 128 + N: the body died of
// signal N, -1: the outer child did). Without its own /proc, the body's
// programs would see every process of the machine under pids that mean other
// processes here (pkill, a pid's start time).
inline int InPrivateNamespaces(const std::function<int()> &body, unsigned seconds = 60)
{
    pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(90);
        pid_t inner = fork();
        if (inner == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
            if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) _exit(92);
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(95);
            if (std::system("ip link set lo up && ip link set lo multicast on") != 0) _exit(93);
            if (!UseHighEphemeralPorts()) _exit(94);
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

// Inside InPrivateNamespaces: a system D-Bus and an Avahi daemon on loopback.
// 0 when both run; 10: dbus-daemon failed, 11: its socket never came, 12:
// avahi-daemon failed.
inline int StartPrivateBusAndAvahi()
{
    mkdir("/run/dbus", 0755);
    if (std::system("dbus-daemon --system --fork --nopidfile") != 0) return 10;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access("/run/dbus/system_bus_socket", F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= end) return 11;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream("/run/mv-avahi.conf") << "[server]\nallow-interfaces=lo\nuse-ipv6=no\nenable-dbus=yes\n"
                                           "[publish]\npublish-workstation=no\n";
    if (std::system("avahi-daemon -f /run/mv-avahi.conf --no-drop-root --no-chroot -D 2>/dev/null") != 0)
        return 12;
    return 0;
}
