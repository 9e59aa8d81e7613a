// What the client-session tests share: a private configuration folder, the
// captured log, a scripted RTSP receiver on 127.0.0.1 built on a socket set
// (so that it can switch to ChaCha20-Poly1305 framing like a receiver), and a
// recorder of the session's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "high-level-airplay-units/high-level-airplay-units.h"
#include "pairing/AirPlayPairingInternal.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace session_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Waits (generously: the machine may be busy) for a condition.
inline bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

struct LogLines {
    std::mutex lock;
    std::vector<std::pair<TWLogLevel, std::string>> lines;
    static void collect(TWLogLevel level, const char *, const char *message, void *context)
    {
        auto *self = static_cast<LogLines *>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.emplace_back(level, message);
    }
    int count(const std::string &text, TWLogLevel level = kTWLogLevelTrace)
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const auto &line : lines)
            if (line.first >= level && line.second.find(text) != std::string::npos) n++;
        return n;
    }
    bool has(const std::string &text, TWLogLevel level = kTWLogLevelTrace) { return count(text, level) > 0; }
    // A secret of digits written out on its own: the same digits inside a
    // longer hex run (a dump of random key bytes) are not the secret.
    bool hasSecret(const std::string &secret)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto &line : lines) {
            const std::string &text = line.second;
            for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
                size_t end = at + secret.size();
                bool before = at > 0 && std::isxdigit(static_cast<unsigned char>(text[at - 1]));
                bool after = end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]));
                if (!before && !after) return true;
            }
        }
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }
    std::string all()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (const auto &line : lines)
            out += line.second + "\n";
        return out;
    }
};

inline TWString *Str(const char *text)
{
    return TWStringWithCString(text, uint32_t(std::strlen(text)));
}

inline void Set(TWDictionary *d, const char *key, TWObject *value)
{
    TWString *k = Str(key);
    TWDictionarySetObjectForKey(d, value, k);
    TWObjectRelease(k);
    TWObjectRelease(value);
}

inline Bytes Encode(TWObject *object)
{
    TWObject *data = TWPlistEncode(object, 2);
    Bytes out;
    if (data) out.assign(TWDataGetBytes(data), TWDataGetBytes(data) + TWDataGetLength(data));
    if (data) TWObjectRelease(data);
    return out;
}

inline TWObject *Decode(const Bytes &bytes)
{
    TWData *data = TWDataWithBytes(bytes.data(), uint32_t(bytes.size()));
    TWObject *out = TWPlistDecode(data);
    TWObjectRelease(data);
    return out;
}

// An /info body.
inline Bytes InfoBody(int64_t statusFlags, const char *model, const char *pi = nullptr)
{
    TWDictionary *d = TWDictionaryWithCapacity(4);
    Set(d, "statusFlags", TWNumberWithUInt64Value(uint64_t(statusFlags)));
    Set(d, "model", Str(model));
    Set(d, "sourceVersion", Str("220.68"));
    Set(d, "features", TWNumberWithUInt64Value(0x5A7FFFF7ull | (0x1Eull << 32)));
    if (pi) Set(d, "pi", Str(pi));
    Bytes out = Encode(d);
    TWObjectRelease(d);
    return out;
}

// A SETUP reply listing streams {type, dataPort}.
inline Bytes SetupReply(std::vector<std::pair<int, int>> streams, int eventPort = 0)
{
    TWDictionary *d = TWDictionaryWithCapacity(2);
    TWArray *list = TWArrayWithCapacity(2);
    for (auto &s : streams) {
        TWDictionary *e = TWDictionaryWithCapacity(2);
        Set(e, "type", TWNumberWithUInt32Value(uint32_t(s.first)));
        Set(e, "dataPort", TWNumberWithUInt32Value(uint32_t(s.second)));
        TWArrayAddObject(list, e);
        TWObjectRelease(e);
    }
    Set(d, "streams", list);
    if (eventPort) Set(d, "eventPort", TWNumberWithUInt32Value(uint32_t(eventPort)));
    Bytes out = Encode(d);
    TWObjectRelease(d);
    return out;
}

struct Request {
    std::string method, uri, cseq, contentType, hkp;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    std::string header(const std::string &name) const
    {
        for (auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
};

// A receiver on 127.0.0.1: accepts one control connection and hands every
// request to the script, which answers now (Reply) or later (Hold, then
// Reply with the held request).
class ScriptedReceiver {
  public:
    using Script = std::function<void(ScriptedReceiver &, const Request &)>;
    static constexpr int kTag = 7;

    explicit ScriptedReceiver(Script script) : script_(std::move(script))
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 4);
        acceptor_ = std::thread([this] {
            while (true) {
                int fd = accept(listen_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard<std::mutex> g(lock_);
                if (stopping_) {
                    close(fd);
                    return;
                }
                TWSocketSet *set = nullptr;
                SocketSetCreate(&set);
                SocketSetRetain(set); // the set may end itself when the peer goes
                HTTPSocketSetSetCallbacks(set, nullptr, nullptr, nullptr, nullptr, nullptr, OnRequest,
                                          nullptr, nullptr, this);
                HTTPSocketSetAddExistingConnectedSocketToSet(set, fd, kTag);
                sets_.push_back(set);
                current_ = set;
            }
        });
    }
    ~ScriptedReceiver()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        acceptor_.join();
        std::vector<TWSocketSet *> sets;
        {
            std::lock_guard<std::mutex> g(lock_);
            sets.swap(sets_);
        }
        for (TWSocketSet *set : sets) {
            HTTPSocketSetSetCallbacks(set, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
            SocketSetClose(set);
            SocketSetRelease(set);
        }
    }

    uint16_t port() const { return port_; }

    void Reply(const Request &to, int status, const Bytes &body = {}, const char *contentType = nullptr,
               std::vector<std::pair<std::string, std::string>> extra = {})
    {
        std::vector<std::string> names{"CSeq"}, values{to.cseq};
        if (contentType) {
            names.push_back("Content-Type");
            values.push_back(contentType);
        }
        for (auto &e : extra) {
            names.push_back(e.first);
            values.push_back(e.second);
        }
        std::vector<char *> n, v;
        for (size_t i = 0; i < names.size(); i++) {
            n.push_back(names[i].data());
            v.push_back(values[i].data());
        }
        MVEPHTTPHeaders headers{n.data(), v.data(), int(n.size())};
        TWSocketSet *set = Current();
        HTTPSocketSetSendResponseWithProtocol(set, "RTSP/1.0", status, status == 200 ? "OK" : "Error",
                                              &headers, body.data(), body.size(), kTag);
    }
    void Hold(const Request &request)
    {
        std::lock_guard<std::mutex> g(lock_);
        held_.push_back(request);
    }
    std::vector<Request> Held()
    {
        std::lock_guard<std::mutex> g(lock_);
        return held_;
    }
    // Switches the connection to ChaCha20-Poly1305 framing (receiver keys).
    void Encrypt(const uint8_t read[32], const uint8_t write[32])
    {
        SocketSetSetEnableCHACHATransportWithInfoForTag(Current(), read, 32, write, 32, kTag, false);
    }
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    std::vector<std::string> Paths()
    {
        std::vector<std::string> out;
        for (auto &r : Requests())
            out.push_back(r.method + " " + r.uri);
        return out;
    }
    int Count(const std::string &methodAndPath)
    {
        int n = 0;
        for (auto &p : Paths())
            if (p == methodAndPath) n++;
        return n;
    }
    size_t Connections()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sets_.size();
    }

  private:
    TWSocketSet *Current()
    {
        std::lock_guard<std::mutex> g(lock_);
        return current_;
    }
    static void OnRequest(TWSocketSet *, int, MVEPHTTPRequest *request, void *context)
    {
        auto *self = static_cast<ScriptedReceiver *>(context);
        Request r;
        r.method = request->method ? request->method : "";
        r.uri = request->uri ? request->uri : "";
        if (request->headers)
            for (int i = 0; i < request->headers->count; i++)
                r.headers.emplace_back(request->headers->names[i], request->headers->values[i]);
        r.cseq = r.header("CSeq");
        r.contentType = r.header("Content-Type");
        r.hkp = r.header("X-Apple-HKP");
        if (request->body) r.body.assign(request->body, request->body + request->bodyLength);
        {
            std::lock_guard<std::mutex> g(self->lock_);
            self->requests_.push_back(r);
        }
        self->script_(*self, r);
    }

    Script script_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    bool stopping_ = false;
    std::vector<TWSocketSet *> sets_;
    TWSocketSet *current_ = nullptr;
    std::vector<Request> requests_;
    std::vector<Request> held_;
};

// The receiver's half of the older AirPlay pairing, with the pairing engine in
// its server role: the /pair-setup answer, and the /pair-verify answer with
// the engine's result (0 when verified).
inline Bytes LegacyPairSetup(AirPlayPairingContext *pairing, const Request &q)
{
    uint8_t out[128];
    size_t length = 0;
    uint8_t done = 0;
    pairing->setupState = kAirPlayPairingSetupServerStart;
    AirPlayPairingContextProcessPairSetup(pairing, q.body.data(), q.body.size(), out, sizeof(out), &length, &done);
    return Bytes(out, out + length);
}

inline int LegacyPairVerify(AirPlayPairingContext *pairing, const Request &q, Bytes *reply)
{
    uint8_t out[128];
    size_t length = 0;
    uint8_t done = 0;
    if (q.body.size() == 68 && q.body[0] == 1) pairing->verifyState = kAirPlayPairingVerifyServerStart;
    int result = AirPlayPairingContextProcessPairVerify(pairing, q.body.data(), q.body.size(), out, sizeof(out),
                                                        &length, &done);
    reply->assign(out, out + length);
    return result;
}

// A receiver that pairs the older way and answers the rest (SETUP, RECORD,
// feedback) as the test says through `streams`, else with a bare 200.
struct LegacyReceiver {
    int64_t statusFlags = 68;
    std::string model = "AppleTV3,2";
    AirPlayPairingContext *pairing = AirPlayPairingContextCreate(0);
    std::function<void(ScriptedReceiver &, const Request &)> streams;
    int pairSetupStatus = 200; // another status answers /pair-setup with it, no body
    bool silentPairSetup = false;

    ~LegacyReceiver() { AirPlayPairingContextDestroy(pairing); }

    void operator()(ScriptedReceiver &r, const Request &q)
    {
        if (q.uri == "/info") {
            r.Reply(q, 200, InfoBody(statusFlags, model.c_str()), "application/x-apple-binary-plist");
        } else if (q.uri == "/pair-setup") {
            if (silentPairSetup) return;
            if (pairSetupStatus != 200) return r.Reply(q, pairSetupStatus);
            r.Reply(q, 200, LegacyPairSetup(pairing, q), "application/octet-stream");
        } else if (q.uri == "/pair-verify") {
            Bytes reply;
            int result = LegacyPairVerify(pairing, q, &reply);
            r.Reply(q, result == 0 ? 200 : 470, reply, "application/octet-stream");
        } else if (streams) {
            streams(r, q);
        } else {
            r.Reply(q, 200);
        }
    }
};

// A LegacyReceiver listening on 127.0.0.1; the test sets it up through
// `receiver` before the session connects.
struct Scripted {
    std::shared_ptr<LegacyReceiver> receiver = std::make_shared<LegacyReceiver>();
    ScriptedReceiver peer{[r = receiver](ScriptedReceiver &s, const Request &q) { (*r)(s, q); }};
};

// The session's callbacks, recorded.
struct Events {
    std::mutex lock;
    std::vector<TWAirPlayClientSessionError> negotiation;
    std::vector<TWAirPlayClientSessionError> ended;
    std::vector<int> passwordRetries;
    std::vector<std::pair<int, TWAirPlayClientSessionError>> setupFailed;
    std::vector<std::pair<int, int>> setupDone; // type, data port
    std::vector<std::pair<int, TWAirPlayClientSessionError>> record;

    static void OnNegotiation(TWAirPlayClientSession *, TWAirPlayClientSessionError e, void *c)
    {
        auto *self = static_cast<Events *>(c);
        std::lock_guard<std::mutex> g(self->lock);
        self->negotiation.push_back(e);
    }
    static void OnEnd(TWAirPlayClientSession *, TWAirPlayClientSessionError e, void *c)
    {
        auto *self = static_cast<Events *>(c);
        std::lock_guard<std::mutex> g(self->lock);
        self->ended.push_back(e);
    }
    static void OnPassword(TWAirPlayClientSession *, const char *, int, int8_t retry, void *c)
    {
        auto *self = static_cast<Events *>(c);
        std::lock_guard<std::mutex> g(self->lock);
        self->passwordRetries.push_back(retry);
    }
    static void OnSetupDone(TWAirPlayClientSession *, int type, uint16_t port, TWDictionary *, void *,
                            void *c)
    {
        auto *self = static_cast<Events *>(c);
        std::lock_guard<std::mutex> g(self->lock);
        self->setupDone.emplace_back(type, port);
    }
    static void OnSetupFailed(TWAirPlayClientSession *, int type, TWAirPlayClientSessionError e, void *,
                              void *c)
    {
        auto *self = static_cast<Events *>(c);
        std::lock_guard<std::mutex> g(self->lock);
        self->setupFailed.emplace_back(type, e);
    }
    static void OnRecord(TWAirPlayClientSession *, int type, TWAirPlayClientSessionError e, void *, void *c)
    {
        auto *self = static_cast<Events *>(c);
        std::lock_guard<std::mutex> g(self->lock);
        self->record.emplace_back(type, e);
    }
    size_t Negotiations()
    {
        std::lock_guard<std::mutex> g(lock);
        return negotiation.size();
    }
    size_t Passwords()
    {
        std::lock_guard<std::mutex> g(lock);
        return passwordRetries.size();
    }
    template <typename T> T Get(T Events::*member)
    {
        std::lock_guard<std::mutex> g(lock);
        return this->*member;
    }
};

// A private configuration folder with the pairing store open, and the log.
class SessionTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mv-aps-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        ASSERT_NE(AirPlayPairingSharedStorage(), nullptr);
        TWLogStart(kTWLogLevelVerbose);
        TWLogEnableCallbackOutput(LogLines::collect, &log);
        settings = MVOHTTPHeaderSettingsCreate();
        TWAirPlayClientSessionSetReplyDeadline(15000);
    }
    void TearDown() override
    {
        EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 0u) << "a session was left registered";
        MVOHTTPHeaderSettingsDestroy(settings);
        TWLogEnableCallbackOutput(nullptr, nullptr);
        AirPlayPairingSharedStorageCloseForTesting();
        std::filesystem::remove_all(root);
    }

    // A client session to the receiver on 127.0.0.1.
    TWAirPlayClientSession *Open(uint16_t port, Events &events, TWString *password = nullptr)
    {
        TWAirPlayClientSession *session = nullptr;
        TWString *endpoint = Str("127.0.0.1");
        EXPECT_EQ(TWAirPlayClientSessionForEndpoint(&session, endpoint, kTWAirPlayClientSessionRoleClient,
                                                    settings, 0, port, Events::OnNegotiation, Events::OnEnd,
                                                    Events::OnPassword, password, &events, true),
                  0u);
        TWObjectRelease(endpoint);
        return session;
    }
    void Close(TWAirPlayClientSession *session)
    {
        TWAirPlayClientSessionClearCallbacks(session);
        TWAirPlayClientSessionRelease(session);
    }

    std::string root;
    LogLines log;
    MVOHTTPHeaderSettings *settings = nullptr;
};

} // namespace session_test
