// A scripted HTTP/RTSP peer on 127.0.0.1 for the connection-control tests:
// it listens on one port, reads each request (head and Content-Length body),
// records it and answers as its script says: a status with headers and a
// body, silence (the connection stays open, unanswered), or a close. Answers
// can be held back until the test lets them go.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer_test {

struct Request {
    std::string method, uri, protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string &name) const
    {
        for (auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
    bool has(const std::string &name) const
    {
        for (auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
        return false;
    }
};

struct Reply {
    enum Kind { Answer, Silent, Close } kind = Answer;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    static Reply Status(int status, std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {})
    {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    }
    static Reply Quiet()
    {
        Reply r;
        r.kind = Silent;
        return r;
    }
    static Reply Hangup()
    {
        Reply r;
        r.kind = Close;
        return r;
    }
};

class ScriptedPeer {
  public:
    using Script = std::function<Reply(const Request &)>;

    // Port 0 picks a free one. Check Listening() before use.
    ScriptedPeer(int port, Script script) : script_(std::move(script))
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(listen_, 16) != 0) {
            close(listen_);
            listen_ = -1;
            return;
        }
        socklen_t len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~ScriptedPeer()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
            held_ = false;
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (auto &t : connections_) t.join();
        if (listen_ >= 0) close(listen_);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    bool Listening() const { return listen_ >= 0; }
    int port() const { return port_; }

    // While held, answers wait (the request is recorded at once).
    void Hold()
    {
        std::lock_guard<std::mutex> g(lock_);
        held_ = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_.size();
    }
    // Answers written so far.
    size_t Answered()
    {
        std::lock_guard<std::mutex> g(lock_);
        return answered_;
    }

  private:
    void Accept()
    {
        for (;;) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) {
                close(fd);
                return;
            }
            fds_.push_back(fd);
            connections_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Reads more bytes into `buffer`; false at the end or on stop.
    bool ReadMore(int fd, std::string &buffer)
    {
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer.append(chunk, size_t(n));
        return true;
    }

    void Serve(int fd)
    {
        std::string buffer;
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!ReadMore(fd, buffer)) return Finish(fd);
            Request r;
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            size_t s1 = first.find(' '), s2 = first.rfind(' ');
            if (s1 == std::string::npos || s2 == s1) return Finish(fd);
            r.method = first.substr(0, s1);
            r.uri = first.substr(s1 + 1, s2 - s1 - 1);
            r.protocol = first.substr(s2 + 1);
            size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (at < head.size()) {
                size_t next = head.find("\r\n", at);
                if (next == std::string::npos) next = head.size();
                std::string line = head.substr(at, next - at);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    size_t v = line.find_first_not_of(' ', colon + 1);
                    r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
                }
                at = next + 2;
            }
            size_t length = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
            while (buffer.size() < length)
                if (!ReadMore(fd, buffer)) return Finish(fd);
            r.body = buffer.substr(0, length);
            buffer.erase(0, length);
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(r);
            }
            Reply reply = script_(r);
            {
                std::unique_lock<std::mutex> g(lock_);
                changed_.wait(g, [this] { return !held_ || stopping_; });
                if (stopping_) return Finish(fd);
            }
            if (reply.kind == Reply::Close) return Finish(fd);
            if (reply.kind == Reply::Silent) {
                // Unanswered: wait for the other side (or the end of the test).
                while (ReadMore(fd, buffer)) {
                }
                return Finish(fd);
            }
            std::string text = r.protocol + " " + std::to_string(reply.status) + " Scripted\r\n";
            std::string cseq = r.header("CSeq");
            if (!cseq.empty()) text += "CSeq: " + cseq + "\r\n";
            for (auto &h : reply.headers) text += h.first + ": " + h.second + "\r\n";
            text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
            send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            std::lock_guard<std::mutex> g(lock_);
            answered_++;
        }
    }

    void Finish(int fd)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = fds_.begin(); it != fds_.end(); ++it)
            if (*it == fd) {
                fds_.erase(it);
                break;
            }
        close(fd);
    }

    Script script_;
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool held_ = false;
    size_t answered_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
    std::vector<Request> requests_;
};

}  // namespace peer_test
