// A helper program a test runs for the object's life (avahi-publish, paplay),
// its output dropped; ended with SIGTERM and reaped, and signalled only while
// it has a pid:
//     HelperProgram published({"avahi-publish", "-s", "TV", "_airplay._tcp", "7000"});
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

struct HelperProgram {
    pid_t pid = -1;
    explicit HelperProgram(std::vector<std::string> args)
    {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~HelperProgram()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    HelperProgram(const HelperProgram &) = delete;
    HelperProgram &operator=(const HelperProgram &) = delete;
};
