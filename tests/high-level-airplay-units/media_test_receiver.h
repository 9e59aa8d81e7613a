// A scripted AirPlay media receiver for the media connection's tests: a TCP
// listener on loopback that reads HTTP/RTSP requests with its own small
// parser, records them, answers pairing with the project's server-role
// engines (legacy pair-setup/verify and PIN pairing) and the playback
// requests with fixed replies that a test can override, and sends playback
// events over a reversed connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pairing/AirPlayPairing.h"
#include "pairing/AirPlayPinPairing.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"

namespace media_test {

struct Message {
    int connection = 0;
    bool response = false; // an answer to an event the receiver sent
    std::string method, uri, protocol;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;

    std::string header(const std::string &name) const
    {
        for (auto &h : headers)
            if (h.first == name) return h.second;
        return "";
    }
    bool has(const std::string &name) const
    {
        for (auto &h : headers)
            if (h.first == name) return true;
        return false;
    }
    std::string line() const { return method + " " + uri; }
};

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool none = false;    // no answer at all
    std::string trailing; // bytes written right behind the reply
};

inline Reply Status(int status, const char *reason)
{
    Reply r;
    r.status = status;
    r.reason = reason;
    return r;
}

inline Reply NoReply()
{
    Reply r;
    r.none = true;
    return r;
}

// A binary property list of a dictionary given as TW objects.
inline std::string EncodePlist(TWDictionary *dictionary)
{
    TWObject *encoded = TWPlistEncode(dictionary, kTWPlistFormatBinary);
    std::string out(reinterpret_cast<const char *>(TWDataGetBytes(encoded)), TWDataGetLength(encoded));
    TWObjectRelease(encoded);
    return out;
}

inline std::string EventRequest(const std::string &plist)
{
    return "POST /event HTTP/1.1\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: " +
           std::to_string(plist.size()) + "\r\nX-Apple-Session-ID: s\r\n\r\n" + plist;
}

class Receiver {
  public:
    // Consulted before the built-in answers; nullopt falls through to them.
    std::function<std::optional<Reply>(const Message &)> script;
    std::string server = "AirTunes/366.0";
    std::string pin = "1234";
    double duration = 120.0, position = 30.0;

    Receiver()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        listen(listener, 8);
        acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~Receiver()
    {
        running = false;
        shutdown(listener, SHUT_RDWR);
        acceptor.join();
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto &c : connections)
                shutdown(c->fd, SHUT_RDWR);
        }
        for (auto &c : connections) {
            c->reader.join();
            close(c->fd);
            if (c->pairing) AirPlayPairingContextDestroy(c->pairing);
            if (c->pin) AirPlayPinPairingContextDestroy(c->pin);
        }
        close(listener);
    }

    int port = 0;

    std::vector<Message> Messages()
    {
        std::lock_guard<std::mutex> g(lock);
        return messages;
    }
    std::vector<Message> Requests(const std::string &uriPrefix)
    {
        std::vector<Message> out;
        for (auto &m : Messages())
            if (!m.response && m.uri.rfind(uriPrefix, 0) == 0) out.push_back(m);
        return out;
    }
    size_t Count(const std::string &uriPrefix) { return Requests(uriPrefix).size(); }
    std::vector<std::string> Lines()
    {
        std::vector<std::string> out;
        for (auto &m : Messages())
            out.push_back(m.response ? "reply " + std::to_string(m.status) : m.line());
        return out;
    }

    // Polls the predicate (it may look at anything) until it holds.
    static bool WaitFor(const std::function<bool()> &predicate, int seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool WaitCount(const std::string &uriPrefix, size_t n, int seconds = 20)
    {
        return WaitFor([&] { return Count(uriPrefix) >= n; }, seconds);
    }

    // Writes an event request on the reversed connection.
    bool SendEvent(TWDictionary *event)
    {
        std::string bytes = EventRequest(EncodePlist(event));
        std::lock_guard<std::mutex> g(lock);
        for (auto &c : connections)
            if (c->reversed) return WriteAll(c->fd, bytes);
        return false;
    }
    size_t EventReplies()
    {
        size_t n = 0;
        for (auto &m : Messages())
            n += m.response;
        return n;
    }
    // Ends every open connection (the peer sees the sockets close).
    void DropConnections()
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto &c : connections)
            shutdown(c->fd, SHUT_RDWR);
    }

  private:
    struct Connection {
        int id = 0;
        int fd = -1;
        bool reversed = false;
        AirPlayPairingContext *pairing = nullptr;
        AirPlayPinPairingContext *pin = nullptr;
        std::thread reader;
    };

    static bool WriteAll(int fd, const std::string &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }

    void AcceptLoop()
    {
        while (running) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            Connection *raw = c.get();
            std::lock_guard<std::mutex> g(lock);
            c->id = int(connections.size()) + 1;
            connections.push_back(std::move(c));
            raw->reader = std::thread([this, raw] { ReadLoop(raw); });
        }
    }

    // One message from the front of the buffer; false while incomplete.
    static bool Parse(std::string &buffer, Message &m)
    {
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = buffer.substr(0, end);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        size_t s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
        if (first.rfind("HTTP/", 0) == 0 || first.rfind("RTSP/", 0) == 0) {
            m.response = true;
            m.protocol = first.substr(0, s1);
            m.status = std::atoi(first.c_str() + s1 + 1);
        } else {
            m.method = first.substr(0, s1);
            m.uri = first.substr(s1 + 1, s2 - s1 - 1);
            m.protocol = first.substr(s2 + 1);
        }
        size_t length = 0;
        size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            size_t e = head.find("\r\n", at);
            if (e == std::string::npos) e = head.size();
            std::string l = head.substr(at, e - at);
            size_t colon = l.find(':');
            if (colon != std::string::npos) {
                std::string name = l.substr(0, colon), value = l.substr(colon + 1);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                value.erase(0, value.find_first_not_of(' '));
                if (name == "content-length") length = size_t(std::atol(value.c_str()));
                m.headers.emplace_back(name, value);
            }
            at = e + 2;
        }
        if (buffer.size() < end + 4 + length) return false;
        m.body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        return true;
    }

    void ReadLoop(Connection *c)
    {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            ssize_t n = recv(c->fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            buffer.append(chunk, size_t(n));
            Message m;
            while (Parse(buffer, m)) {
                m.connection = c->id;
                Reply r = m.response ? media_test::NoReply() : Answer(c, m);
                {
                    std::lock_guard<std::mutex> g(lock);
                    messages.push_back(m);
                }
                if (!r.none) {
                    std::string out = m.protocol + " " + std::to_string(r.status) + " " + r.reason + "\r\n";
                    if (m.has("cseq")) out += "CSeq: " + m.header("cseq") + "\r\n";
                    out += "Server: " + server + "\r\n";
                    for (auto &h : r.headers)
                        out += h.first + ": " + h.second + "\r\n";
                    if (r.status != 101) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
                    out += "\r\n" + r.body + r.trailing;
                    WriteAll(c->fd, out);
                }
                m = Message();
            }
        }
    }

    Reply Answer(Connection *c, const Message &m)
    {
        if (script)
            if (auto r = script(m)) {
                if (r->status == 101) c->reversed = true;
                return *r;
            }
        Reply r;
        const auto *body = reinterpret_cast<const uint8_t *>(m.body.data());
        uint8_t out[256];
        size_t length = 0;
        uint8_t done = 0;
        if (m.uri == "/pair-setup" || m.uri == "/pair-verify") {
            if (!c->pairing) c->pairing = AirPlayPairingContextCreate(0);
            int rc = m.uri == "/pair-setup"
                         ? AirPlayPairingContextProcessPairSetup(c->pairing, body, m.body.size(), out,
                                                                 sizeof(out), &length, &done)
                         : AirPlayPairingContextProcessPairVerify(c->pairing, body, m.body.size(), out,
                                                                  sizeof(out), &length, &done);
            if (rc != 0) return media_test::Status(470, "Connection Authorization Required");
            r.body.assign(reinterpret_cast<const char *>(out), length);
            return r;
        }
        if (m.uri == "/pair-pin-start") return r;
        if (m.uri == "/pair-setup-pin") {
            TWData *data = TWDataWithBytes(m.body.data(), uint32_t(m.body.size()));
            TWObject *decoded = TWPlistDecode(data);
            TWObjectRelease(data);
            bool first = decoded && TWDictionaryObjectForCKey(decoded, "method");
            if (decoded) TWObjectRelease(decoded);
            if (first) {
                if (c->pin) AirPlayPinPairingContextDestroy(c->pin);
                if (!c->pairing) {
                    c->pairing = AirPlayPairingContextCreate(0);
                    TWString *id = TWStringWithCString("sender", 0);
                    AirPlayPairingContexSetPeerIdentifier(c->pairing, id);
                    TWStringRelease(id);
                }
                c->pin = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleServer);
                AirPlayPinPairingContextSetPairingContext(c->pin, c->pairing);
                AirPlayPinPairingContextSetPassword(c->pin, pin.c_str());
            }
            uint8_t *reply = nullptr;
            uint32_t replyLength = 0;
            int rc = c->pin ? AirPlayPinPairingProcessPinSetup(c->pin, body, uint32_t(m.body.size()), &reply,
                                                               &replyLength)
                            : -1;
            if (rc == kAirPlayPinPairingResultUnauthorized) return media_test::Status(470, "Wrong PIN");
            if (rc != 0) return media_test::Status(500, "Internal Server Error");
            r.body.assign(reinterpret_cast<const char *>(reply), replyLength);
            std::free(reply);
            return r;
        }
        if (m.uri == "/server-info") {
            r.headers.emplace_back("Content-Type", "text/x-apple-plist+xml");
            r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>deviceid</key><string>58:55:CA:1A:E2:88</string></dict></plist>\n";
            return r;
        }
        if (m.uri == "/reverse") {
            c->reversed = true;
            Reply s = media_test::Status(101, "Switching Protocols");
            s.headers = {{"Upgrade", "PTTH/1.0"}, {"Connection", "Upgrade"}};
            return s;
        }
        if (m.method == "GET" && m.uri == "/scrub") {
            char text[128];
            std::snprintf(text, sizeof(text), "duration: %f\nposition: %f\n", duration, position);
            r.headers.emplace_back("Content-Type", "text/parameters");
            r.body = text;
            return r;
        }
        if (m.uri == "/playback-info") {
            char text[1024];
            std::snprintf(text, sizeof(text),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>duration</key><dict><key>timescale</key><integer>1000</integer>"
                          "<key>value</key><integer>%lld</integer></dict>"
                          "<key>position</key><dict><key>timescale</key><integer>1000</integer>"
                          "<key>value</key><integer>%lld</integer></dict>"
                          "<key>rate</key><real>1.0</real><key>readyToPlay</key><true/>"
                          "<key>playbackState</key><string>playing</string></dict></plist>\n",
                          static_cast<long long>(duration * 1000), static_cast<long long>(position * 1000));
            r.headers.emplace_back("Content-Type", "text/x-apple-plist+xml");
            r.body = text;
            return r;
        }
        return r;
    }

    int listener = -1;
    std::atomic<bool> running{true};
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<Message> messages;
};

} // namespace media_test
