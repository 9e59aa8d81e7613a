// Peer processes of the Cast channel tests: a child whose standard output is
// read line by line (JSON events) and whose standard input takes commands.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"

extern char **environ;

namespace casttest {

using Event = std::map<std::string, std::string>;

// The members of a flat JSON object line, numbers as decimal text.
inline Event parseEvent(const std::string &line)
{
    Event e;
    TWData *d = TWDataWithBytes(line.data(), uint32_t(line.size()));
    TWObject *o = TWPlistDecode(d);
    TWObjectRelease(d);
    if (o && TWObjectGetType(o) == kTWObjectTypeDictionary) {
        for (uint32_t i = 0; i < TWDictionaryCount(o); i++) {
            TWObject *k = TWDictionaryKeyAtIndex(o, i);
            TWObject *v = TWDictionaryValueAtIndex(o, i);
            if (TWObjectGetType(v) == kTWObjectTypeNumber)
                e[TWStringCString(k)] = std::to_string(TWNumberUInt64Value(v));
            else if (TWObjectGetType(v) == kTWObjectTypeString)
                e[TWStringCString(k)] = TWStringCString(v);
        }
    }
    TWObjectRelease(o);
    return e;
}

inline std::string jsonQuote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class PeerProcess {
  public:
    PeerProcess(std::vector<std::string> args, std::vector<std::string> extraEnv = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char **e = environ; *e; e++)
            envText.push_back(*e);
        for (auto &e : extraEnv)
            envText.push_back(e);
        std::vector<char *> envp;
        for (auto &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        reader_ = std::thread([this] { readLines(); });
    }
    ~PeerProcess()
    {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (output_ >= 0) close(output_);
    }
    bool running() const { return pid_ > 0; }
    void closeInput()
    {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    void signal(int number) { kill(pid_, number); }
    void send(const std::string &line)
    {
        std::string l = line + "\n";
        if (write(input_, l.data(), l.size()) < 0) {
        }
    }
    // Waits for an event (from index `from` on) that satisfies `match`;
    // answers its index, or -1.
    int waitFor(const std::function<bool(const Event &)> &match, size_t from = 0, double seconds = 20)
    {
        std::unique_lock<std::mutex> l(lock_);
        int found = -1;
        changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] {
            for (size_t i = from; i < events_.size(); i++)
                if (match(events_[i])) {
                    found = int(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> l(lock_);
        return events_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(lock_);
        return events_.size();
    }

  private:
    void readLines()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(output_, buffer, sizeof(buffer));
            if (n <= 0) break;
            pending.append(buffer, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                Event e = parseEvent(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                std::lock_guard<std::mutex> l(lock_);
                events_.push_back(e);
                changed_.notify_all();
            }
        }
    }
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

inline bool pollUntil(const std::function<bool()> &done, double seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace casttest
