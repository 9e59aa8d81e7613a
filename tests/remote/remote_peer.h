// Helpers of the remote-control link tests: a host on 127.0.0.1:7400 with a
// listener that hands accepted sockets to the manager, an event log for
// callbacks, our client with its callbacks recorded, a raw remote that speaks
// TLS and TSP byte by byte, and `openssl s_client` as a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/EPRemoteCryptoInternal.h"
#include "remote/remote.h"
#include "socket-set/TWSocketSetTLS.h"
#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"
#include "twfoundation/twfoundation.h"

namespace remotetest {

using Bytes = std::vector<uint8_t>;
const int kPort = 7400;
const int kStudentPort = 7401; // the test's own listener for students

// Lines recorded by callbacks, waited for with a generous limit.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> l(lock);
        lines.push_back(line);
        changed.notify_all();
    }
    int count(const std::string &line)
    {
        std::lock_guard<std::mutex> l(lock);
        int n = 0;
        for (const std::string &s : lines)
            n += s == line;
        return n;
    }
    bool waitFor(const std::string &line, int times = 1, double seconds = 30)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::duration<double>(seconds), [&] {
            int n = 0;
            for (const std::string &s : lines)
                n += s == line;
            return n >= times;
        });
    }
};

// Log lines of the process, for messages the host logs.
inline Events &LogLines()
{
    static Events events;
    return events;
}

inline void CaptureLog()
{
    static bool once = [] {
        TWLogEnableCallbackOutput([](TWLogLevel, const char *, const char *message,
                                     void *) { LogLines().add(message ? message : ""); },
                                  nullptr);
        TWLogStart(kTWLogLevelVerbose);
        return true;
    }();
    (void)once;
}

struct Host {
    EPRemoteManager *manager = nullptr;
    Events events;
    int listener = -1;
    int studentListener = -1;
    int stopPipe[2] = {-1, -1};
    std::thread accepting;

    explicit Host(const std::string &store, int handshakeMs = 10000)
    {
        manager = EPRemoteManagerCreate(store.c_str());
        EPRemoteManagerSetHandshakeTimeLimit(manager, handshakeMs);
        EPRemoteManagerSetCallbackContext(manager, this);
        EPRemoteManagerSetAuthenticationCallback(
            manager, [](EPRemoteManager *, TWString *name, int attempt, void *c) {
                static_cast<Host *>(c)->events.add("auth " +
                                                   std::string(name ? TWStringCString(name) : "(null)") +
                                                   " " + std::to_string(attempt));
            });
        EPRemoteManagerSetConnectedCallback(manager, [](EPRemoteManager *, TWString *name, int tag, void *c) {
            static_cast<Host *>(c)->events.add("connected " +
                                               std::string(name ? TWStringCString(name) : "(null)") + " " +
                                               std::to_string(tag));
        });
        EPRemoteManagerSetDisconnectedCallback(manager, [](EPRemoteManager *, int, int tag, void *c) {
            static_cast<Host *>(c)->events.add("disconnected " + std::to_string(tag));
        });
        EPRemoteManagerSetDevicePropertyCallback(
            manager, [](EPRemoteManager *, uint32_t, TWString *, TWObject *, void *c) {
                static_cast<Host *>(c)->events.add("device property");
            });
        EPRemoteManagerSetReceivedRemoteCommandCallback(
            manager, [](EPRemoteManager *, TWString *cmd, TWObject *, void *c) {
                static_cast<Host *>(c)->events.add("command " + std::string(TWStringCString(cmd)));
            });
        listener = listenOn(kPort);
        studentListener = listenOn(kStudentPort);
        if (listener < 0 || studentListener < 0 || pipe(stopPipe) != 0) return;
        accepting = std::thread([this] {
            for (;;) {
                pollfd p[3] = {{listener, POLLIN, 0}, {studentListener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
                poll(p, 3, -1);
                if (p[2].revents) return;
                for (int i = 0; i < 2; i++) {
                    if (!p[i].revents) continue;
                    int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) continue;
                    if (i == 0)
                        EPRemoteManagerAddNewRemote(manager, fd);
                    else
                        EPRemoteManagerAddNewStudent(manager, fd);
                }
            }
        });
    }
    static int listenOn(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    ~Host()
    {
        if (accepting.joinable()) {
            (void)!write(stopPipe[1], "x", 1);
            accepting.join();
        }
        close(listener);
        close(studentListener);
        close(stopPipe[0]);
        close(stopPipe[1]);
        EPRemoteManagerDestroy(manager);
    }
};

struct Client {
    EPRemoteClient *client = nullptr;
    Events events;
    explicit Client(const std::string &store, const char *name = "Phone")
    {
        client = EPRemoteClientCreateWithStoreName(store.c_str());
        if (!client) return;
        TWString *n = TWStringWithCString(name, 0);
        EPRemoteSetRemoteName(client, n);
        TWObjectRelease(n);
        EPRemoteClientSetCallbackContext(client, this);
        EPRemoteClientSetNeedsToPairCallback(
            client, [](EPRemoteClient *, void *c) { static_cast<Client *>(c)->events.add("needs to pair"); });
        EPRemoteClientSetPairingDeniedCallback(client, [](EPRemoteClient *, void *c) {
            static_cast<Client *>(c)->events.add("pairing denied");
        });
        EPRemoteClientSetConnectedCallback(
            client, [](EPRemoteClient *, void *c) { static_cast<Client *>(c)->events.add("connected"); });
        EPRemoteClientSetDisconnectedCallback(client, [](EPRemoteClient *, int, void *c) {
            static_cast<Client *>(c)->events.add("disconnected");
        });
        EPRemoteClientSetGotPLCodeCallback(client, [](EPRemoteClient *, TWString *code, void *c) {
            static_cast<Client *>(c)->events.add("pinlink " + std::string(code ? TWStringCString(code) : ""));
        });
        EPRemoteClientSetReceivedRemoteCommandCallback(
            client, [](EPRemoteClient *, TWString *cmd, TWObject *, void *c) {
                static_cast<Client *>(c)->events.add("command " + std::string(TWStringCString(cmd)));
            });
    }
    ~Client() { EPRemoteClientDestroy(client); }
    int connect(int port = kPort) { return EPRemoteClientConnectToRemote(client, "127.0.0.1", port); }
    std::string code() { return TWStringCString(EPRemoteClientGetPairCode(client)); }
};

// Types the client's code on the host once it has asked.
inline void TypeCode(Host &host, Client &client, int attempt = 0)
{
    TWString *code = TWStringWithCString(client.code().c_str(), 0);
    EPRemoteManagerVerifyAuthenticationCode(host.manager, attempt, code);
    TWObjectRelease(code);
}

// A remote written by hand: TLS, then TSP chunks written and read directly.
struct RawRemote {
    int fd = -1;
    SSL_CTX *context = nullptr;
    SSL *session = nullptr;
    TSPConnection *connection = nullptr;
    std::mutex tlsLock;

    bool open()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(kPort);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return false;
        timeval t{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
        if (_TWSocketSetConnectSSL(&tlsLock, fd, nullptr, kSocketSetFlagTLSNoVerify | kSocketSetFlagTLS12,
                                   &context, &session) != 0)
            return false;
        TSPConnectionCreate(&connection);
        TSPConnectionSetPacketVersion(connection, 0);
        return true;
    }
    ~RawRemote()
    {
        SSL_free(session);
        SSL_CTX_free(context);
        TSPConnectionDestroy(&connection);
        if (fd >= 0) close(fd);
    }
    bool write(const void *bytes, size_t length)
    {
        return _TWSocketWriteSSL(&tlsLock, session, bytes, length) == long(length);
    }
    bool send(TSPPacket *p)
    {
        bool ok = p != nullptr;
        uint8_t chunk[70000];
        for (int i = 0; ok && i < TSPPacketGetChunkCount(p); i++) {
            int n = TSPPacketGetChunk(p, uint32_t(i), chunk, sizeof(chunk));
            ok = n > 0 && write(chunk, size_t(n));
        }
        TSPPacketDestroy(&p);
        return ok;
    }
    bool command(const char *name, TWObject *data)
    {
        return send(EPRemoteManagerBuildCommandPacket(name, data));
    }
    // The next packet, or NULL at the end of the stream or after the limit.
    TSPPacket *next()
    {
        static thread_local Bytes pending;
        for (;;) {
            if (!pending.empty()) {
                TSPPacket *p = nullptr;
                int n = TSPConnectionProcessData(connection, pending.data(), pending.size(), &p);
                if (n < 0) return nullptr;
                pending.erase(pending.begin(), pending.begin() + n);
                if (p) return p;
                if (n > 0) continue;
            }
            uint8_t buffer[16384];
            int got = SSL_read(session, buffer, sizeof(buffer));
            if (got <= 0) {
                pending.clear();
                return nullptr;
            }
            pending.insert(pending.end(), buffer, buffer + got);
        }
    }
    // Runs the client's side of the TSP handshake.
    bool handshake()
    {
        if (!send(TSPConnectionGetConnectPacket(connection))) return false;
        for (int i = 0; i < 2; i++) {
            TSPPacket *p = next();
            if (!p) return false;
            TSPPacket *reply = nullptr;
            TSPConnectionProcessHandshake(connection, p, &reply);
            TSPPacketDestroy(&p);
            if (reply && !send(reply)) return false;
            if (TSPConnectionIsConnected(connection)) return true;
        }
        return TSPConnectionIsConnected(connection);
    }
    // The next command's name and data (new), skipping other packets.
    std::string nextCommand(TWObject **data = nullptr)
    {
        while (TSPPacket *p = next()) {
            TWString *cmd = nullptr;
            TWObject *value = nullptr;
            bool ok = p->opcode == kTSPOpcodeCommand &&
                      EPRemoteDecodeCommand(TSPPacketGetPayload(p), TSPPacketGetPayloadSize(p), 1 << 20, &cmd,
                                            &value);
            TSPPacketDestroy(&p);
            if (!ok) continue;
            std::string name = TWStringCString(cmd);
            TWObjectRelease(cmd);
            if (data)
                *data = value;
            else if (value)
                TWObjectRelease(value);
            return name;
        }
        return "";
    }
    // Whether the host has closed the link (a read ends).
    bool closedByHost()
    {
        while (TSPPacket *p = next())
            TSPPacketDestroy(&p);
        return true;
    }
};

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    explicit Child(const std::vector<std::string> &argv)
    {
        int i[2], o[2];
        if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(i[0], 0);
            dup2(o[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        ::close(i[0]);
        ::close(o[1]);
        in = i[1];
        out = o[0];
    }
    ~Child()
    {
        closeInput();
        if (out >= 0) ::close(out);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    void closeInput()
    {
        if (in >= 0) ::close(in);
        in = -1;
    }
    bool write(const Bytes &b) { return ::write(in, b.data(), b.size()) == ssize_t(b.size()); }
    // Reads exactly n bytes (false on end or after the limit).
    bool read(size_t n, Bytes &got, double seconds = 20)
    {
        got.clear();
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (got.size() < n) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            uint8_t b[4096];
            ssize_t r = ::read(out, b, std::min(sizeof(b), n - got.size()));
            if (r <= 0) return false;
            got.insert(got.end(), b, b + r);
        }
        return true;
    }
    // Reads until the end of the output; false after the limit.
    bool readToEnd(std::string &all, double seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char b[4096];
            ssize_t r = ::read(out, b, sizeof(b));
            if (r <= 0) return true;
            all.append(b, size_t(r));
        }
    }
    // The exit status once the child ends within the limit, else -1.
    int wait(double seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

} // namespace remotetest
