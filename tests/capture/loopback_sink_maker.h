// Another program that made the loopback sink "Mirrovane" for its own
// session and still runs (a second copy of the desktop program, mvcli beside
// it): a process that loads the sink into the test's PulseAudio server as the
// driver installer makes one for a session (same module arguments, marked
// with "mirrovane.session" = "<process number>-<16 hex digits>") and then
// keeps running until the object ends. The mark names the maker itself, or
// the process number given: a program in another process namespace that
// shares the sound server (a sandboxed one) may carry any number, this test
// program's own included.
//     LoopbackSinkMaker maker(kMVLoopbackAudioDriverVersion);
//     ASSERT_TRUE(maker.ok()) << maker.why();
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "capture/pulse_test_server.h"

extern char **environ;

class LoopbackSinkMaker {
  public:
    // `version`: the driver version the sink carries (this program's own, or
    // it offers to update the sink); `named`: the process number the mark
    // names, 0 for the maker itself.
    explicit LoopbackSinkMaker(const std::string &version, pid_t named = 0)
    {
        std::random_device device;
        char random[20];
        std::snprintf(random, sizeof(random), "%08x%08x", unsigned(device()), unsigned(device()));
        // $1 the random part, $2 the number named (empty: the shell's own,
        // which stays the maker's as it becomes sleep), $3 the version.
        const char *script =
            "mark=\"${2:-$$}-$1\"\n"
            "pactl load-module module-null-sink sink_name=Mirrovane "
            "\"sink_properties='device.description=Mirrovane mirrovane.driver.version=$3 "
            "mirrovane.session=$mark'\" format=float32le rate=44100 channels=2 >/dev/null || exit 1\n"
            "exec sleep 3600\n";
        const std::string name = named != 0 ? std::to_string(named) : std::string();
        const char *argv[] = {"/bin/sh", "-c",         script,          "sink-maker",
                              random,    name.c_str(), version.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid_ = -1;
            why_ = "the maker did not start";
            return;
        }
        mark_ = (named != 0 ? name : std::to_string(pid_)) + "-" + random;
        // Made once the server lists the sink with the mark (pactl has
        // returned then, and the shell goes on to sleep).
        const std::string property = "mirrovane.session = \"" + mark_ + "\"";
        bool ended = false;
        ok_ = PulseTestServer::WaitFor(
            [&] {
                ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
                return ended || PulseTestServer::Run("pactl list sinks").find(property) != std::string::npos;
            },
            60000);
        if (ended) {
            pid_ = -1;
            ok_ = false;
            why_ = "the maker ended: the server did not load its sink";
        } else if (!ok_) {
            why_ = "the server did not list the sink marked " + mark_ + " within a minute";
        }
    }

    ~LoopbackSinkMaker()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    LoopbackSinkMaker(const LoopbackSinkMaker &) = delete;
    LoopbackSinkMaker &operator=(const LoopbackSinkMaker &) = delete;

    // True when the sink is there with the mark and the maker runs.
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    const std::string &mark() const { return mark_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string mark_, why_;
};
