// HTTP sets against real peers on 127.0.0.1: the writers' exact bytes, a
// server answering nc and curl (pipelined requests, chunked responses, Digest
// with curl --digest), Digest as a client, sealed connections through a relay
// that may change a byte, sealed datagrams, and the one-shot web request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_recorder.h"
#include "net_helpers.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "socket-set/TWSocketSetHTTPInternal.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "twfoundation/twfoundation.h"
#include "test-env/private_network.h"

using namespace nettest;

namespace {

// Ports picked free here stay free: no other program (a second test run
// beside this one) shares the private network's loopback.
const bool g_inPrivateNetwork = reexecInPrivateNetworkWithoutBus();

std::string Shell(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Reads from a plain socket until `n` bytes came or a second passed quietly.
std::string ReadSome(int fd, size_t n)
{
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        out.append(buffer, size_t(got));
    }
    return out;
}

const uint8_t kKeyA[32] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
const uint8_t kKeyB[32] = {9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3, 9, 3};
const uint8_t kIVA[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIVB[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

enum class Seal { kNone, kChaCha, kGCM };

// Enables the transport cipher of a tag; `server` swaps the directions.
void EnableSeal(TWSocketSet *set, Seal seal, int tag, bool server)
{
    const uint8_t *readKey = server ? kKeyA : kKeyB, *writeKey = server ? kKeyB : kKeyA;
    const uint8_t *readIV = server ? kIVA : kIVB, *writeIV = server ? kIVB : kIVA;
    if (seal == Seal::kChaCha) SocketSetSetEnableCHACHATransportWithInfoForTag(set, readKey, 32, writeKey, 32, tag, false);
    if (seal == Seal::kGCM)
        SocketSetSetEnableGCMTransportWithInfoForTag(set, readKey, 16, readIV, 16, writeKey, 16, writeIV, 16, tag);
}

// An HTTP set listening on 127.0.0.1 that adopts every connection (with a
// transport cipher when asked) and hands requests to `handler` (default:
// 200 with "you asked for <uri>").
struct Server : HTTPRecorder {
    TWSocketSet *set = nullptr;
    int port = 0;
    std::atomic<int> nextTag{100};
    std::atomic<int> accepted{0};
    Seal seal = Seal::kNone;
    std::function<void(TWSocketSet *, int, MVEPHTTPRequest *)> handler;

    explicit Server(const char *password = nullptr, Seal s = Seal::kNone,
                    std::function<void(TWSocketSet *, int, MVEPHTTPRequest *)> h = nullptr)
        : seal(s), handler(std::move(h))
    {
        set = createSocketSet();
        SocketSetSetIdentifier(set, "srv");
        HTTPSocketSetSetCallbacks(set, OnDisconnect, nullptr, OnAccept, OnRaw, nullptr, OnServerRequest, nullptr,
                                  nullptr, this);
        SocketSetSetSocketDisconnectCallback(set, OnSocketDisconnect);
        if (password) SocketSetSetPassword(set, password);
        answer = true;
        for (int attempt = 0; attempt < 5 && !port; attempt++) {
            int p = FreePort();
            if (SocketSetAddSocketToSet(set, "127.0.0.1", p, 0, kSocketTypeTCPServer, 1, false)) port = p;
        }
    }
    ~Server()
    {
        if (Disconnects().empty()) SocketSetClose(set);
    }
    static void OnAccept(TWSocketSet *set, int, int fd, const sockaddr *, void *ctx)
    {
        auto *self = static_cast<Server *>(ctx);
        int tag = self->nextTag++;
        // Connections come and go; the set serves on.
        HTTPSocketSetAddExistingOptionalConnectedSocketToSet(set, fd, tag, true);
        EnableSeal(set, self->seal, tag, true);
        self->accepted++;
    }
    static void OnServerRequest(TWSocketSet *set, int tag, MVEPHTTPRequest *r, void *ctx)
    {
        auto *self = static_cast<Server *>(ctx);
        if (self->handler) {
            self->Add("REQ " + std::string(r->method) + " " + r->uri);
            self->handler(set, tag, r);
            return;
        }
        OnRequest(set, tag, r, ctx);
    }
    std::string URL(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(HTTPWriters, OptionsExampleCSeqAndContentLengthByteForByte)
{
    int port = 0;
    int listener = Listen(&port);
    ASSERT_GE(listener, 0);
    HTTPRecorder rec;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    ASSERT_TRUE(HTTPSocketSetAddSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 9));
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor([&] { return rec.connects > 0; }));

    char *ua[] = {const_cast<char *>("User-Agent")}, *x[] = {const_cast<char *>("X")};
    MVEPHTTPHeaders agent{ua, x, 1};
    ASSERT_TRUE(HTTPSocketSetSendRequestWithMethod(set, "OPTIONS", "*", "RTSP/1.0", &agent, nullptr, 0, 9));
    const std::string options = "OPTIONS * RTSP/1.0\r\nUser-Agent: X\r\nContent-Length: 0\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(ReadSome(peer, options.size()), options);

    char *own[] = {const_cast<char *>("CSeq")}, *seven[] = {const_cast<char *>("7")};
    MVEPHTTPHeaders ownCSeq{own, seven, 1};
    char *lower[] = {const_cast<char *>("cseq")};
    MVEPHTTPHeaders lowerCSeq{lower, seven, 1};
    EXPECT_TRUE(HTTPSocketSetSendRequestWithMethod(set, "GET_PARAMETER", "/v", "RTSP/1.0", &ownCSeq, "ab", 2, 9));
    EXPECT_TRUE(HTTPSocketSetSendRequestWithMethod(set, "FLUSH", "/v", "RTSP/1.0", &lowerCSeq, nullptr, 0, 9));
    EXPECT_TRUE(HTTPSocketSetSendResponseWithProtocol(set, "RTSP/1.0", 200, "OK", nullptr, nullptr, 0, 9));
    // A length without bytes sends a Content-Length of what is sent: nothing.
    EXPECT_TRUE(HTTPSocketSetSendRequestWithMethod(set, "GET", "/info", "HTTP/1.1", nullptr, nullptr, 10, 9));
    const std::string rest = "GET_PARAMETER /v RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 2\r\n\r\nab"
                             "FLUSH /v RTSP/1.0\r\ncseq: 7\r\nContent-Length: 0\r\nCSeq: 2\r\n\r\n"
                             "RTSP/1.0 200 OK\r\nContent-Length: 0\r\nCSeq: 3\r\n\r\n"
                             "GET /info HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(ReadSome(peer, rest.size()), rest);

    // Line breaks never reach the wire; unknown tags send nothing.
    char *bad[] = {const_cast<char *>("X-Evil")}, *injected[] = {const_cast<char *>("a\r\nInjected: 1")};
    MVEPHTTPHeaders evil{bad, injected, 1};
    EXPECT_FALSE(HTTPSocketSetSendRequestWithMethod(set, "GET", "/", "HTTP/1.1", &evil, nullptr, 0, 9));
    EXPECT_FALSE(HTTPSocketSetSendRequestWithMethod(set, "GET", "/\r\nX: 1", "HTTP/1.1", nullptr, nullptr, 0, 9));
    EXPECT_FALSE(HTTPSocketSetSendResponseWithProtocol(set, "HTTP/1.1", 200, "OK\n", nullptr, nullptr, 0, 9));
    EXPECT_FALSE(HTTPSocketSetSendRequestWithMethod(set, "GET", "/", "HTTP/1.1", nullptr, nullptr, 0, 77));
    EXPECT_EQ(ReadSome(peer, 1), "");

    char *built = nullptr;
    int builtLength = 0;
    ASSERT_TRUE(HTTPSocketBuildPacketBufferWithProtocol("HTTP/1.1", 404, "Not Found", nullptr, "no", 2, &built, &builtLength));
    EXPECT_EQ(std::string(built, size_t(builtLength)), "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
    std::free(built);

    SocketSetClose(set);
    close(peer);
    close(listener);
}

TEST(HTTPServer, PipelinedRequestsFromNcAndCurlAreAnsweredInOrder)
{
    Server server;
    ASSERT_NE(server.port, 0);
    // nc keeps its side open for a second after sending, then leaves.
    std::string out = Shell("(printf 'GET /one HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /two HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; "
                            "sleep 1) | timeout 10 nc -q 0 127.0.0.1 " +
                            std::to_string(server.port));
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\nyou asked for /one"
                   "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\nyou asked for /two");
    out = Shell("timeout 10 curl -s " + server.URL("/a") + " " + server.URL("/b"));
    EXPECT_EQ(out, "you asked for /ayou asked for /b");
    auto events = server.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "REQ GET /one HTTP/1.1|host=x []");
    EXPECT_EQ(events[1], "REQ GET /two HTTP/1.1|host=x []");
}

TEST(HTTPServer, ChunkedResponsesAsCurlRawSeesThem)
{
    std::string big(300, 'z');
    Server server(nullptr, Seal::kNone, [&](TWSocketSet *set, int tag, MVEPHTTPRequest *) {
        char *n[] = {const_cast<char *>("Content-Type")}, *v[] = {const_cast<char *>("text/plain")};
        MVEPHTTPHeaders h{n, v, 1};
        HTTPSocketSetStartChunkedResponseWithProtocol(set, "HTTP/1.1", 200, "OK", &h, "hello", 5, tag);
        HTTPSocketSetSendChunkInResponse(set, big.data(), big.size(), tag);
        HTTPSocketSetEndChunkedResponse(set, nullptr, 0, tag);
    });
    ASSERT_NE(server.port, 0);
    EXPECT_EQ(Shell("timeout 10 curl -s --raw " + server.URL("/c")), "5\r\nhello\r\n12c\r\n" + big + "\r\n0\r\n\r\n");
    EXPECT_EQ(Shell("timeout 10 curl -s " + server.URL("/c")), "hello" + big);
    std::string head = Shell("timeout 10 curl -s -D - -o /dev/null " + server.URL("/c"));
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST(HTTPServer, DigestWithCurlAndTheOpenPaths)
{
    Server server("s3cret");
    ASSERT_NE(server.port, 0);
    auto code = [&](const std::string &options, const std::string &path) {
        return Shell("timeout 10 curl -s -o /dev/null -w '%{http_code}' " + options + " '" + server.URL(path) + "'");
    };
    EXPECT_EQ(code("--digest -u user:s3cret", "/x"), "200");
    EXPECT_EQ(code("--digest -u user:wrong", "/x"), "401");
    EXPECT_EQ(code("", "/x"), "401");
    EXPECT_EQ(code("", "/pair-verify"), "200");
    EXPECT_EQ(code("", "/pair-verify?x=1"), "200");
    EXPECT_EQ(code("", "/info?txtAirPlay&txtRAOP"), "200");
    EXPECT_EQ(code("", "/x/pair-verify"), "401");
    EXPECT_EQ(code("", "/pair-verifyX"), "401");
    EXPECT_EQ(code("", "/info"), "401");
    // Shorter than an open path, or a prefix of one, is not open.
    for (const char *path : {"/", "/pair", "/pair-", "/pair-setup-", "/server-inf", "/reverse/", "/info?txtAirPlay"})
        EXPECT_EQ(code("", path), "401") << path;
    std::string head = Shell("timeout 10 curl -s -D - -o /dev/null " + server.URL("/x"));
    EXPECT_TRUE(std::regex_search(head, std::regex("WWW-Authenticate: Digest realm=\"AirPlay\", nonce=\"[0-9a-f]{32}\"\r\n")))
        << head;
    // Two challenges never share a nonce.
    std::string again = Shell("timeout 10 curl -s -D - -o /dev/null " + server.URL("/x"));
    std::smatch a, b;
    std::regex nonce("nonce=\"([0-9a-f]{32})\"");
    ASSERT_TRUE(std::regex_search(head, a, nonce));
    ASSERT_TRUE(std::regex_search(again, b, nonce));
    EXPECT_NE(a[1], b[1]);
}

// Reads one response (head and Content-Length body) from a plain socket.
std::string ReadResponse(int fd)
{
    std::string out;
    for (;;) {
        size_t end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::smatch m;
            size_t body = 0;
            std::string head = out.substr(0, end);
            if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)"))) body = std::stoul(m[1]);
            if (out.size() >= end + 4 + body) return out;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return out;
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0) return out;
        out.append(buffer, size_t(got));
    }
}

// Digest binds an answer to the nonce of the challenge it answered: an
// Authorization header captured from curl's exchange is refused on a new
// connection and against a later challenge, where a fresh answer passes.
TEST(HTTPServer, DigestAnswerReplayedAgainstALaterChallengeIsRefused)
{
    Server server("s3cret");
    ASSERT_NE(server.port, 0);
    std::string trace = Shell("timeout 10 curl -s -v -o /dev/null -w '%{http_code}' --digest -u user:s3cret '" +
                              server.URL("/x") + "' 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(trace, m, std::regex("> Authorization: (Digest [^\r\n]*)"))) << trace;
    const std::string captured = m[1];
    ASSERT_NE(trace.find("200"), std::string::npos) << trace;

    int fd = Connect(server.port);
    ASSERT_GE(fd, 0);
    auto status = [&](const std::string &authorization, std::string *response = nullptr) {
        std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n";
        if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
        request += "\r\n";
        EXPECT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
        std::string answer = ReadResponse(fd);
        if (response) *response = answer;
        return answer.substr(0, 12);
    };
    // Before any challenge on this connection, and after a new one.
    EXPECT_EQ(status(captured), "HTTP/1.1 401");
    std::string challenge;
    EXPECT_EQ(status("", &challenge), "HTTP/1.1 401");
    ASSERT_TRUE(std::regex_search(challenge, m, std::regex("nonce=\"([0-9a-f]{32})\"")));
    const std::string nonce = m[1];
    EXPECT_EQ(captured.find(nonce), std::string::npos);
    EXPECT_EQ(status(captured), "HTTP/1.1 401");
    // Every refusal brings a new challenge; the answer to the one in force passes.
    EXPECT_EQ(status("", &challenge), "HTTP/1.1 401");
    ASSERT_TRUE(std::regex_search(challenge, m, std::regex("nonce=\"([0-9a-f]{32})\"")));
    const std::string current = m[1];
    char hash[33];
    _TWSocketSetHTTPCreateAuthHash(hash, nullptr, "/x", "GET", "AirPlay", "user", "s3cret", current.c_str());
    EXPECT_EQ(status("Digest username=\"user\", realm=\"AirPlay\", nonce=\"" + current + "\", uri=\"/x\", response=\"" +
                     hash + "\""),
              "HTTP/1.1 200");
    close(fd);
}

TEST(HTTPClient, DigestReSendWithTheRightAndAWrongPassword)
{
    Server server("s3cret");
    ASSERT_NE(server.port, 0);
    for (const char *password : {"s3cret", "nope"}) {
        HTTPRecorder rec;
        rec.passwordOnAsk = password;
        TWSocketSet *set = createSocketSet();
        rec.Install(set);
        ASSERT_TRUE(HTTPSocketSetAddSocketToSet(set, "127.0.0.1", 0, server.port, kSocketTypeTCPClient, 3));
        ASSERT_TRUE(WaitFor([&] { return rec.connects > 0; }));
        ASSERT_TRUE(HTTPSocketSetSendRequestWithMethod(set, "GET", "/y", "HTTP/1.1", nullptr, nullptr, 0, 3));
        if (std::string(password) == "s3cret") {
            ASSERT_TRUE(rec.WaitEvents(1));
            EXPECT_EQ(rec.Events()[0], "RES HTTP/1.1 200 OK|content-length=16 [you asked for /y]");
            EXPECT_EQ(rec.PasswordAsks(), std::vector<bool>{false});
            // The socket stays authorized: the next request needs no answer.
            ASSERT_TRUE(HTTPSocketSetSendRequestWithMethod(set, "GET", "/z", "HTTP/1.1", nullptr, nullptr, 0, 3));
            ASSERT_TRUE(rec.WaitEvents(2));
            EXPECT_EQ(rec.Events()[1], "RES HTTP/1.1 200 OK|content-length=16 [you asked for /z]");
            EXPECT_EQ(rec.PasswordAsks().size(), 1u);
        } else {
            ASSERT_TRUE(WaitFor([&] { return rec.PasswordAsks().size() >= 2; }));
            EXPECT_EQ(rec.PasswordAsks(), (std::vector<bool>{false, true}));
            EXPECT_TRUE(rec.Events().empty());
        }
        SocketSetClose(set);
    }
}

TEST(HTTPClient, ChallengeWithQuotedSpacesIsAnsweredByteForByte)
{
    int port = 0;
    int listener = Listen(&port);
    HTTPRecorder rec;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    SocketSetSetPassword(set, "pw");
    ASSERT_TRUE(HTTPSocketSetAddSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 4));
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return rec.connects > 0; }));
    ASSERT_TRUE(HTTPSocketSetSendRequestWithMethod(set, "OPTIONS", "*", "RTSP/1.0", nullptr, nullptr, 0, 4));
    std::string first = ReadSome(peer, 50);
    EXPECT_EQ(first, "OPTIONS * RTSP/1.0\r\nContent-Length: 0\r\nCSeq: 1\r\n\r\n");
    const std::string challenge = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"
                                  "WWW-Authenticate: Digest realm=\"my realm\", nonce=\"abc, def\"\r\n\r\n";
    ASSERT_EQ(write(peer, challenge.data(), challenge.size()), ssize_t(challenge.size()));
    std::string expectedHash = Shell("h1=$(printf '%s' 'iTunes:my realm:pw' | md5sum | cut -c1-32); "
                                   "h2=$(printf '%s' 'OPTIONS:*' | md5sum | cut -c1-32); "
                                   "printf '%s' \"$h1:abc, def:$h2\" | md5sum | cut -c1-32");
    expectedHash.resize(32);
    const std::string resend = "OPTIONS * RTSP/1.0\r\nAuthorization: Digest username=\"iTunes\", realm=\"my realm\", "
                               "nonce=\"abc, def\", uri=\"*\", response=\"" +
                               expectedHash + "\"\r\nContent-Length: 0\r\nCSeq: 2\r\n\r\n";
    EXPECT_EQ(ReadSome(peer, resend.size()), resend);
    EXPECT_TRUE(rec.PasswordAsks().empty());
    // A 401 without a challenge is an ordinary response.
    const std::string plain401 = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n";
    ASSERT_EQ(write(peer, plain401.data(), plain401.size()), ssize_t(plain401.size()));
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_EQ(rec.Events()[0], "RES RTSP/1.0 401 Unauthorized|cseq=2 []");
    SocketSetClose(set);
    close(peer);
    close(listener);
}

// Relays one connection between a client and the server, changing one byte
// of the client's bytes when asked.
struct Relay {
    int listener = -1, port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    bool tamper;
    explicit Relay(int target, bool change) : tamper(change)
    {
        listener = Listen(&port);
        thread = std::thread([this, target] {
            pollfd l{listener, POLLIN, 0};
            if (poll(&l, 1, 5000) <= 0) return;
            int a = accept(listener, nullptr, nullptr);
            int b = Connect(target);
            size_t forwarded = 0;
            while (!stop) {
                pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
                if (poll(p, 2, 50) <= 0) continue;
                char buffer[4096];
                if (p[0].revents) {
                    ssize_t n = read(a, buffer, sizeof(buffer));
                    if (n <= 0) break;
                    for (ssize_t k = 0; k < n; k++, forwarded++)
                        if (tamper && forwarded == 12) buffer[k] ^= 0x20;
                    if (write(b, buffer, size_t(n)) != n) break;
                }
                if (p[1].revents) {
                    ssize_t n = read(b, buffer, sizeof(buffer));
                    if (n <= 0) break;
                    if (write(a, buffer, size_t(n)) != n) break;
                }
            }
            close(a);
            close(b);
        });
    }
    ~Relay()
    {
        stop = true;
        thread.join();
        close(listener);
    }
};

TEST(HTTPTransport, SealedConnectionsAndAChangedByteEndsTheSocket)
{
    for (Seal seal : {Seal::kChaCha, Seal::kGCM}) {
        for (bool tamper : {false, true}) {
            Server server(nullptr, seal);
            ASSERT_NE(server.port, 0);
            Relay relay(server.port, tamper);
            HTTPRecorder rec;
            TWSocketSet *client = createSocketSet();
            rec.Install(client);
            // The server may end the connection: the client set stays.
            SocketSetSetCanBeEmpty(client, true);
            ASSERT_TRUE(
                HTTPSocketSetAddOptionalSocketToSet(client, "127.0.0.1", 0, relay.port, kSocketTypeTCPClient, 26, true));
            EnableSeal(client, seal, 26, false);
            ASSERT_TRUE(WaitFor([&] { return rec.connects > 0 && server.accepted > 0; }));
            ASSERT_TRUE(HTTPSocketSetSendRequestWithMethod(client, "GET", "/sealed", "HTTP/1.1", nullptr, nullptr, 0, 26));
            if (!tamper) {
                ASSERT_TRUE(rec.WaitEvents(1));
                EXPECT_EQ(rec.Events()[0], "RES HTTP/1.1 200 OK|content-length=21 [you asked for /sealed]");
                EXPECT_EQ(server.Events(), std::vector<std::string>{"REQ GET /sealed HTTP/1.1|content-length=0 []"});
            } else {
                ASSERT_TRUE(WaitFor([&] { return server.SocketDisconnects().size() == 1; }));
                EXPECT_EQ(server.SocketDisconnects(), (std::vector<std::pair<int, int>>{{100, kSSLError}}));
                EXPECT_TRUE(server.Events().empty());
                EXPECT_TRUE(rec.Events().empty());
            }
            SocketSetClose(client);
        }
    }
}

TEST(HTTPTransport, DatagramsLeaveSealed)
{
    for (bool appendNonce : {false, true}) {
        int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &len);
        TWSocketSet *set = createSocketSet();
        HTTPRecorder rec;
        rec.Install(set);
        ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", 0, ntohs(a.sin_port), kSocketTypeUDPClient, 8, false));
        SocketSetSetEnableCHACHATransportWithInfoForTag(set, kKeyB, 32, kKeyA, 32, 8, appendNonce);
        ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, "hello", 5, 8));
        ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, "again", 5, 8));
        airplay_cipher_context peer{};
        airplay_init_chacha20_poly1305(&peer, kKeyA);
        for (const char *expected : {"hello", "again"}) {
            unsigned char datagram[256];
            ssize_t n = recv(receiver, datagram, sizeof(datagram), 0);
            ASSERT_EQ(n, appendNonce ? 31 : 23);
            uint8_t *plain = nullptr;
            uint32_t plainLength = 0;
            ASSERT_EQ(airplay_decrypt_chacha20_poly1305(&peer, datagram, 23, &plain, &plainLength), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLength), expected);
            std::free(plain);
        }
        airplay_gcm_cleanup(&peer);
        SocketSetClose(set);
        close(receiver);
    }
}

// ---- the one-shot web request ----

struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;  // "<reason> <status> <body>"
    static void On(MVEPHTTPResponse *r, int reason, int tag, void *ctx)
    {
        auto *self = static_cast<Answers *>(ctx);
        std::string s = std::to_string(reason) + " " + std::to_string(tag);
        if (r) s += " " + std::to_string(r->statusCode) + " " + HTTPRecorder::Body(r->body, r->bodyLength);
        std::lock_guard<std::mutex> l(self->lock);
        self->seen.push_back(s);
        self->changed.notify_all();
    }
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> l(lock);
        return seen;
    }
    bool WaitForAnswer(int seconds)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(seconds), [this] { return !seen.empty(); });
    }
};

TEST(HTTPWebRequest, URLSplittingAndOverLongParts)
{
    struct {
        const char *url, *scheme, *host;
        uint16_t port;
        const char *path;
    } rows[] = {
        {"http://10.0.0.5:7000/info?txtAirPlay&txtRAOP", "http", "10.0.0.5", 7000, "/info?txtAirPlay&txtRAOP"},
        {"http://10.0.0.5", "http", "10.0.0.5", 80, "/"},
        {"HTTPS://10.0.0.5", "HTTPS", "10.0.0.5", 443, "/"},
        {"rtsp://10.0.0.5/auth-setup", "rtsp", "10.0.0.5", 80, "/auth-setup"},
        {"http://host:8008", "http", "host", 8008, "/"},
    };
    for (auto &row : rows) {
        char scheme[kHTTPSocketSetURLSchemeSize], host[kHTTPSocketSetURLHostSize], path[kHTTPSocketSetURLPathSize];
        uint16_t port = 0;
        ASSERT_EQ(HTTPSocketSetParseURL(row.url, scheme, host, &port, path), 0) << row.url;
        EXPECT_STREQ(scheme, row.scheme);
        EXPECT_STREQ(host, row.host);
        EXPECT_EQ(port, row.port) << row.url;
        EXPECT_STREQ(path, row.path);
    }
    std::string longHost = "http://" + std::string(1024, 'h') + "/";
    std::string longPath = "http://h/" + std::string(1023, 'p');
    EXPECT_EQ(HTTPSocketSetParseURL(longHost.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(HTTPSocketSetParseURL(longPath.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(HTTPSocketSetParseURL("http://h:99999/", nullptr, nullptr, nullptr, nullptr), -1);
    Answers answers;
    EXPECT_EQ(HTTPSocketSetDoAsyncWebRequest(longPath.c_str(), "GET", "HTTP/1.1", nullptr, nullptr, 0, nullptr,
                                             Answers::On, 11, &answers),
              -1);
}

TEST(HTTPWebRequest, OneAnswerForAResponseARefusalAndASilentPeer)
{
    Server server("pw");
    ASSERT_NE(server.port, 0);
    int silentPort = 0;
    int silent = Listen(&silentPort);
    // A peer that hangs up at once: a TLS handshake with it fails. Its
    // request has a generous deadline, which only a peer that never hung up
    // would reach: making the client's first TLS context (the system's
    // trusted certificates are read) takes seconds under ThreadSanitizer on
    // a busy machine, and the handshake that sees the hang-up comes after it.
    int hangUpPort = 0;
    int hangUp = Listen(&hangUpPort);
    Answers ok, withPassword, refused, quiet, unanswered, tls;
    ASSERT_EQ(HTTPSocketSetDoAsyncWebRequestWithTimeouts(("https://127.0.0.1:" + std::to_string(hangUpPort) + "/").c_str(),
                                                         "GET", "HTTP/1.1", nullptr, nullptr, 0, nullptr, Answers::On,
                                                         16, &tls, 20000, 40000),
              0);
    ASSERT_EQ(HTTPSocketSetDoAsyncWebRequest(server.URL("/info?txtAirPlay&txtRAOP").c_str(), "GET", "HTTP/1.1",
                                             nullptr, nullptr, 0, nullptr, Answers::On, 11, &ok),
              0);
    ASSERT_EQ(HTTPSocketSetDoAsyncWebRequest(server.URL("/x").c_str(), "GET", "HTTP/1.1", nullptr, nullptr, 0, "pw",
                                             Answers::On, 12, &withPassword),
              0);
    ASSERT_EQ(HTTPSocketSetDoAsyncWebRequest(("http://127.0.0.1:" + std::to_string(FreePort()) + "/").c_str(), "GET",
                                             "HTTP/1.1", nullptr, nullptr, 0, nullptr, Answers::On, 13, &refused),
              0);
    ASSERT_EQ(HTTPSocketSetDoAsyncWebRequestWithTimeouts(("http://127.0.0.1:" + std::to_string(silentPort) + "/").c_str(),
                                                         "GET", "HTTP/1.1", nullptr, nullptr, 0, nullptr, Answers::On,
                                                         14, &quiet, 1000, 400),
              0);
    // A challenge without a password waits: the deadline answers.
    ASSERT_EQ(HTTPSocketSetDoAsyncWebRequestWithTimeouts(server.URL("/x").c_str(), "GET", "HTTP/1.1", nullptr, nullptr,
                                                         0, nullptr, Answers::On, 15, &unanswered, 1000, 400),
              0);
    pollfd p{hangUp, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 40000), 1) << "the TLS request did not connect within 40 s";
    close(accept(hangUp, nullptr, nullptr));
    ASSERT_TRUE(WaitFor(
        [&] {
            return !ok.Seen().empty() && !withPassword.Seen().empty() && !refused.Seen().empty() &&
                   !quiet.Seen().empty() && !unanswered.Seen().empty() && !tls.Seen().empty();
        },
        60))
        << "a request had no answer within 60 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // room for a second answer, which must not come
    EXPECT_EQ(ok.Seen(), std::vector<std::string>{"0 11 200 you asked for /info?txtAirPlay&txtRAOP"});
    EXPECT_EQ(withPassword.Seen(), std::vector<std::string>{"0 12 200 you asked for /x"});
    EXPECT_EQ(refused.Seen(), std::vector<std::string>{std::to_string(kConnectError) + " 13"});
    EXPECT_EQ(quiet.Seen(), std::vector<std::string>{std::to_string(kTimeoutError) + " 14"});
    EXPECT_EQ(unanswered.Seen(), std::vector<std::string>{std::to_string(kTimeoutError) + " 15"});
    EXPECT_EQ(tls.Seen(), std::vector<std::string>{std::to_string(kConnectSSLError) + " 16"});
    close(silent);
    close(hangUp);
}

// The deadline passes while the call has yet to add the request's socket:
// the call is held there until the deadline has answered and closed the set,
// so the add fails. The deadline's answer (a time-out) is the request's one
// answer, and the call says the request is under way: a refusal would tell
// the caller that no answer comes, while it has had one.
TEST(HTTPWebRequest, DeadlineThatPassesBeforeTheSocketIsAddedIsTheOneAnswer)
{
    struct Held {
        Answers answers;
        bool answeredFirst = false, closedFirst = false;
        static void WillAdd(TWSocketSet *set, void *context)
        {
            auto *self = static_cast<Held *>(context);
            self->answeredFirst = self->answers.WaitForAnswer(60);
            self->closedFirst = self->answeredFirst && WaitFor([set] { return !SocketSetIsValid(set); }, 60);
        }
    } held;
    struct ClearHook {
        ~ClearHook() { _HTTPSocketSetSetWebRequestWillAddSocketHookForTesting(nullptr, nullptr); }
    } clearHook;
    _HTTPSocketSetSetWebRequestWillAddSocketHookForTesting(Held::WillAdd, &held);
    const std::string url = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
    EXPECT_EQ(HTTPSocketSetDoAsyncWebRequestWithTimeouts(url.c_str(), "GET", "HTTP/1.1", nullptr, nullptr, 0, nullptr,
                                                         Answers::On, 17, &held.answers, 1000, 1),
              0)
        << "the request that had its answer was refused";
    ASSERT_TRUE(held.answeredFirst) << "the 1-ms deadline did not answer within 60 s";
    ASSERT_TRUE(held.closedFirst) << "the deadline did not close the set within 60 s of its answer";
    EXPECT_EQ(held.answers.Seen(), std::vector<std::string>{std::to_string(kTimeoutError) + " 17"});
}

}  // namespace
