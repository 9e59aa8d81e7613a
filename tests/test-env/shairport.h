// shairport-sync as a peer of the tests: a configuration file and its log in
// a folder of the test's, its standard output (the PCM with "-o stdout") in a
// file, killed and reaped by the owner.
//     ShairportOptions o;
//     o.dir = dir, o.port = 7004, o.name = "MV Test", o.arguments = {"--password=x"};
//     ShairportPeer peer(o);
// shairplay (the RSA/AES receiver) starts the same way with ShairplayOptions.
// A test that connects to the same shairport-sync more than once waits for
// ShairportIdle between the sessions (the log at -vvv).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ShairportOptions {
    std::string dir;                        // shairport.conf is written here; the log goes to dir/shairport.log
    int port = 5000;                        // its RTSP port (-p; 0 leaves its own, 5000)
    int udpPortBase = 6310;                 // udp_port_base (udp_port_range is 10)
    std::string name;                       // the advertised name; none when empty
    std::string extraConfig;                // further configuration lines (a metadata group of its own
                                            // names its pipe and cover-art cache in a test folder)
    std::string output = "stdout";          // the output backend (-o)
    std::string stdoutPath = "/dev/null";   // where its standard output goes
    std::vector<std::string> flags = {"-u"};  // options before -p (-u: log to stderr)
    std::vector<std::string> arguments;     // options after -p PORT
};

// Where StartShairportSync has the log written.
inline std::string ShairportLogPath(const ShairportOptions &o) { return o.dir + "/shairport.log"; }

// Writes the configuration and starts shairport-sync; the child's pid (or -1).
inline pid_t StartShairportSync(const ShairportOptions &o) {
    const std::string conf = o.dir + "/shairport.conf", log = ShairportLogPath(o);
    {
        std::ofstream out(conf);
        out << "general = { mdns_backend = \"avahi\"; udp_port_base = " << o.udpPortBase << "; udp_port_range = 10; ";
        if (!o.name.empty()) out << "name = \"" << o.name << "\"; ";
        out << "};\n" << o.extraConfig;
        // Its metadata pipe and cover-art cache are otherwise fixed paths in
        // /tmp that every shairport-sync on the machine would share.
        if (o.extraConfig.find("metadata") == std::string::npos)
            out << "metadata = { pipe_name = \"" << o.dir << "/metadata.pipe\"; cover_art_cache_directory = \"" << o.dir
                << "/coverart\"; };\n";
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = {"shairport-sync", "-c", conf, "-o", o.output};
    args.insert(args.end(), o.flags.begin(), o.flags.end());
    if (o.port > 0) {
        args.push_back("-p");
        args.push_back(std::to_string(o.port));
    }
    args.insert(args.end(), o.arguments.begin(), o.arguments.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (!freopen(o.stdoutPath.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Kills (SIGTERM unless told) and reaps a started peer.
inline void StopShairportSync(pid_t pid, int signal = SIGTERM) {
    if (pid <= 0) return;
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
}

// A shairport-sync peer for the object's life.
struct ShairportPeer {
    pid_t pid = -1;
    explicit ShairportPeer(const ShairportOptions &options) : pid(StartShairportSync(options)) {}
    ~ShairportPeer() { StopShairportSync(pid); }
    ShairportPeer(const ShairportPeer &) = delete;
    ShairportPeer &operator=(const ShairportPeer &) = delete;
};

// Why the shairport-sync writing this log would turn a new session away;
// empty when it would take one. It answers an ANNOUNCE with 453 while an
// earlier session holds its player, and a session lets go of the player a
// while after the sender hung up (longer on a loaded machine), so a test that
// connects to it again first waits until this is empty. Counting lines after
// an offset is not enough: a late line of an earlier connection can stand in
// for the session that is still ending. Idle is when every session that took
// the player let go of it and every connection ended. Needs the log at
// verbosity 3 ("-vvv" in ShairportOptions::flags); only the last process
// started into the log counts (a killed one leaves its connections open).
inline std::string ShairportBusy(const std::string &logPath) {
    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t start = log.rfind(" Started!\n");
    if (start == std::string::npos) return "no start of shairport-sync in " + logPath;
    if (log.find("log verbosity is 3.", start) == std::string::npos)
        return "shairport-sync does not log at verbosity 3 (-vvv) in " + logPath;
    std::set<long> open, holding;  // connection numbers
    for (size_t at = log.find("Connection ", start); at != std::string::npos; at = log.find("Connection ", at + 1)) {
        char *end = nullptr;
        const long number = std::strtol(log.c_str() + at + 11, &end, 10);
        if (end == log.c_str() + at + 11 || end[0] != ':' || end[1] != ' ') continue;
        const std::string_view rest(end + 2, std::min<size_t>(64, size_t(log.c_str() + log.size() - (end + 2))));
        if (rest.starts_with("new connection")) open.insert(number);
        else if (rest.starts_with("terminated.")) open.erase(number);
        else if (rest.starts_with("ANNOUNCE has acquired play lock.")) holding.insert(number);
        // The first at a session's end; the second when its ANNOUNCE fails.
        else if (rest.starts_with("Unlocking play lock.") ||
                 rest.starts_with("Error in handling ANNOUNCE. Unlocking the play lock."))
            holding.erase(number);
    }
    std::string busy;
    for (long n : holding) busy += "connection " + std::to_string(n) + " holds the player; ";
    for (long n : open) busy += "connection " + std::to_string(n) + " is open; ";
    return busy;
}

inline bool ShairportIdle(const std::string &logPath) { return ShairportBusy(logPath).empty(); }

// shairplay as a peer: it reads airport.key from its working folder `dir`;
// its standard output and errors go to `log`.
struct ShairplayOptions {
    std::string dir;
    int port = 5000;                        // its RTSP port (-o)
    std::string name = "MVTest";            // the advertised name (-a)
    std::string log = "/dev/null";
    std::vector<std::string> arguments;     // further options (--ao_driver=...)
};

// Starts shairplay; the child's pid (or -1). StopShairportSync ends it.
inline pid_t StartShairplay(const ShairplayOptions &o) {
    std::vector<std::string> args = {"shairplay", "-a", o.name, "-o", std::to_string(o.port)};
    args.insert(args.end(), o.arguments.begin(), o.arguments.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(o.dir.c_str()) != 0 || !freopen(o.log.c_str(), "w", stdout) || dup2(1, 2) < 0) _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// True when a peer accepts TCP connections on 127.0.0.1:port.
inline bool PeerAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    // A connection to itself (its source port the port asked for) is no
    // peer: see test-env/ephemeral_ports.h.
    sockaddr_in self{};
    socklen_t size = sizeof(self);
    if (ok && getsockname(fd, reinterpret_cast<sockaddr *>(&self), &size) == 0 && self.sin_port == a.sin_port)
        ok = false;
    close(fd);
    return ok;
}

// Waits up to `seconds` for a started peer to listen on its port.
inline bool WaitForPeerPort(int port, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!PeerAccepts(port)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
