// A private PulseAudio server for one test (scripts/test-env/pulseaudio), or
// a private PipeWire with its pulse server (scripts/test-env/pipewire), with
// its own configuration folder, and small helpers around the PulseAudio and
// sox command-line tools. The server is stopped by the destructor, and also
// when the test process dies.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "test-env/tone_frequency.h"

class PulseTestServer {
  public:
    // Starts a server with the given modules (e.g. "module-null-sink sink_name=speakers").
    explicit PulseTestServer(const std::vector<std::string> &modules) : modules_(modules)
    {
        if (!MakeDir()) return;
        Finish(Run(PlainStart()));
    }

    // A sound server that dies and is started again (a crash, an update):
    // Kill() ends it at once (SIGKILL), StartAgain() starts a new one on the
    // same socket, with the same modules or those given. For a server made
    // from modules.
    bool Kill()
    {
        return !session_ && !pipeWire_ && !dir_.empty() && (Run(Script() + " stop " + Quote(dir_ + "/server")), true);
    }
    bool StartAgain(const std::vector<std::string> &modules = {})
    {
        if (session_ || pipeWire_ || dir_.empty()) return false;
        if (!modules.empty()) modules_ = modules;
        return Run(PlainStart()) == Env("PULSE_SERVER").second;
    }

    // A server that stops answering, as a hung process does (SIGSTOP), and
    // answers again (SIGCONT). For a server made from modules; pactl waits
    // for a hung server, so ask it nothing meanwhile.
    bool Hang(bool hung)
    {
        if (session_ || pipeWire_ || dir_.empty()) return false;
        const std::string pid = Run("cat " + Quote(dir_ + "/server/pid") + " 2>/dev/null");
        return !pid.empty() && kill(pid_t(std::atoi(pid.c_str())), hung ? SIGSTOP : SIGCONT) == 0;
    }

    // Starts a server as a login session does, running the user's script in
    // the private home when there is one; Restart() ends it with
    // `pulseaudio -k` and starts it again the same way.
    struct Session {};
    explicit PulseTestServer(Session) : session_(true)
    {
        if (!MakeDir()) return;
        Finish(Run(SessionStart()));
    }

    // A private PipeWire as a desktop runs it (PipeWire, its session manager
    // WirePlumber, and pipewire-pulse, which clients reach as a PulseAudio
    // server), with the session manager or without it. Its sinks are made
    // with MakeSink.
    enum class PipeWire { kWithSessionManager, kWithoutSessionManager };
    explicit PulseTestServer(PipeWire kind) : pipeWire_(true)
    {
        if (!MakeDir()) return;
        Finish(Run("MV_PULSE_OWNER_PID=" + std::to_string(getpid()) + " " + PipeWireScript() + " start " +
                   Quote(dir_ + "/server") +
                   (kind == PipeWire::kWithSessionManager ? "" : " --without-session-manager")));
    }

    // A null sink as a desktop's output device (PipeWire only; with
    // PulseAudio, load module-null-sink).
    bool MakeSink(const std::string &name, const std::string &description)
    {
        return pipeWire_ && !dir_.empty() &&
               Run(PipeWireScript() + " sink " + Quote(dir_ + "/server") + " " + Quote(name) + " " +
                   Quote(description) + " && echo made") == "made";
    }

    // WirePlumber started, or ended as a crash ends it (PipeWire only).
    bool SessionManager(bool running)
    {
        return pipeWire_ && !dir_.empty() &&
               Run(PipeWireScript() + " session-manager " + Quote(dir_ + "/server") +
                   (running ? " start" : " stop") + " && echo done") == "done";
    }

    // pipewire-pulse ended at once and started again on the same socket, as
    // an update or a crash of it does; PipeWire keeps its sinks (PipeWire only).
    bool RestartPulse()
    {
        return pipeWire_ && !dir_.empty() &&
               Run(PipeWireScript() + " restart-pulse " + Quote(dir_ + "/server")) == Env("PULSE_SERVER").second;
    }

    bool Restart()
    {
        if (!session_) return false;
        std::string env = "HOME=" + Quote(Home()) + " XDG_RUNTIME_DIR=" + Quote(Home() + "/runtime") +
                          " PULSE_RUNTIME_PATH=" + Quote(Home() + "/runtime") + " ";
        Run(env + "pulseaudio -k 2>&1");
        // Gone once its socket no longer answers.
        if (!WaitFor([] { return Run("timeout 2 pactl info >/dev/null 2>&1 && echo up") != "up"; }, 5000))
            return false;
        std::string server = Run(SessionStart());
        return server.rfind("unix:", 0) == 0;
    }

    ~PulseTestServer()
    {
        if (dir_.empty()) return;
        Run((pipeWire_ ? PipeWireScript() : Script()) + " stop " + Quote(session_ ? Home() : dir_ + "/server"));
        RestoreEnv("HOME", savedHome_);
        RestoreEnv("XDG_CONFIG_HOME", savedConfig_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The private home (HOME and XDG_CONFIG_HOME point into it while the
    // server lives, so that no test touches the user's own configuration).
    std::string Home() const { return dir_ + "/home"; }

    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }

    // Standard output of a shell command, without the trailing newline.
    static std::string Run(const std::string &command)
    {
        std::string output;
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return output;
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, count);
        pclose(pipe);
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
            output.pop_back();
        return output;
    }

    static std::string Quote(const std::string &text)
    {
        std::string quoted = "'";
        for (char c : text)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

    // Polls until the condition holds or the time runs out.
    static bool WaitFor(const std::function<bool()> &condition, int milliseconds = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Writes a stereo sine WAV file with sox.
    std::string MakeTone(int frequency, double seconds, double amplitude) const
    {
        std::string path = dir_ + "/tone" + std::to_string(frequency) + ".wav";
        Run("sox -n -r 44100 -c 2 -b 16 " + Quote(path) + " synth " + std::to_string(seconds) + " sine " +
            std::to_string(frequency) + " vol " + std::to_string(amplitude));
        return path;
    }

    // The tone's pitch (measured by its periods, see tone_frequency.h) and
    // sox's maximum amplitude of raw stereo float32 samples.
    struct ToneStats {
        double frequency = 0;
        double maximum = 0;
    };
    static ToneStats AnalyseRawFloat(const std::string &path)
    {
        std::string text =
            Run("sox -t raw -e floating-point -b 32 -r 44100 -c 2 " + Quote(path) + " -n remix 1 stat 2>&1");
        ToneStats stats;
        stats.frequency = HeardToneFrequencyOfFloat(path);
        stats.maximum = Field(text, "Maximum amplitude:");
        return stats;
    }

  private:
    bool MakeDir()
    {
        char pattern[] = "/tmp/mv-pulse-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr) return false;
        dir_ = made;
        std::filesystem::create_directories(Home() + "/.config");
        savedHome_ = Env("HOME");
        savedConfig_ = Env("XDG_CONFIG_HOME");
        setenv("HOME", Home().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (Home() + "/.config").c_str(), 1);
        return true;
    }

    void Finish(const std::string &server)
    {
        if (server.rfind("unix:", 0) != 0) return;
        setenv("PULSE_SERVER", server.c_str(), 1);
        std::filesystem::create_directories(dir_ + "/config");
        setenv("MIRROVANE_CONFIG_DIR", (dir_ + "/config").c_str(), 1);
        ok_ = true;
    }

    std::string PlainStart() const
    {
        std::string command = "MV_PULSE_OWNER_PID=" + std::to_string(getpid()) + " " + Script() + " start " +
                              Quote(dir_ + "/server");
        for (const auto &module : modules_)
            command.append(" ").append(Quote(module));
        return command;
    }

    std::string SessionStart() const
    {
        return "MV_PULSE_OWNER_PID=" + std::to_string(getpid()) + " " + Script() + " start-session " + Quote(Home());
    }

    static std::pair<bool, std::string> Env(const char *name)
    {
        const char *value = std::getenv(name);
        return {value != nullptr, value != nullptr ? value : ""};
    }

    static void RestoreEnv(const char *name, const std::pair<bool, std::string> &saved)
    {
        if (saved.first)
            setenv(name, saved.second.c_str(), 1);
        else
            unsetenv(name);
    }

    static std::string Script() { return Quote(std::string(MV_SOURCE_DIR) + "/scripts/test-env/pulseaudio"); }
    static std::string PipeWireScript() { return Quote(std::string(MV_SOURCE_DIR) + "/scripts/test-env/pipewire"); }

    static double Field(const std::string &text, const std::string &name)
    {
        size_t at = text.find(name);
        return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + name.size());
    }

    std::vector<std::string> modules_;
    std::string dir_;
    bool ok_ = false;
    bool session_ = false;
    bool pipeWire_ = false;
    std::pair<bool, std::string> savedHome_, savedConfig_;
};
