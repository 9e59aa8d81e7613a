// The HTTP/RTSP receive path fed directly: a table of message streams given
// whole, byte by byte and in random splits, plain and through both transport
// ciphers; and the message records (serialisation, lookups, clones).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "http_recorder.h"
#include "socket-set/TWSocketSetHTTPInternal.h"
#include "twfoundation/twfoundation.h"

namespace {

struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> expected;
    bool splitInvariant;  // the same events however the bytes arrive
};

const std::vector<Case> &Cases()
{
    static const std::vector<Case> cases = {
        {"rtsp response with body", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc",
         {"RES RTSP/1.0 200 OK|cseq=1|content-length=3 [abc]"}, true},
        {"two responses in order",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         {"RES HTTP/1.1 200 OK|content-length=2 [hi]", "RES HTTP/1.1 404 Not Found|content-length=0 []"}, true},
        {"pipelined requests without bodies",
         "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\n\r\n",
         {"REQ POST /a HTTP/1.1|content-length=0 []", "REQ GET /b HTTP/1.1|host=x []", "REQ GET /c HTTP/1.1 []"},
         true},
        {"rtsp responses without content-length",
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n",
         {"RES RTSP/1.0 200 OK|cseq=1 []", "RES RTSP/1.0 200 OK|cseq=2 []"}, true},
        {"status line without reason", "RTSP/1.0 200\r\nCSeq: 3\r\n\r\n", {"RES RTSP/1.0 200 |cseq=3 []"}, true},
        {"every header name lower-cased",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nServer: AirTunes/105.1\r\n"
         "Apple-Response: xyz\r\n\r\n",
         {"RES HTTP/1.1 200 OK|content-length=0|content-type=text/plain|server=AirTunes/105.1|apple-response=xyz []"},
         true},
        {"line feeds alone end lines", "GET /x HTTP/1.1\nA: b\n\n", {"REQ GET /x HTTP/1.1|a=b []"}, true},
        {"empty header list", "GET / HTTP/1.1\r\n\r\n", {"REQ GET / HTTP/1.1 []"}, true},
        {"request body then the next request",
         "SET_PARAMETER rtsp://h/1 RTSP/1.0\r\nContent-Length: 5\r\nCSeq: 9\r\n\r\nvol: OPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n",
         {"REQ SET_PARAMETER rtsp://h/1 RTSP/1.0|content-length=5|cseq=9 [vol: ]", "REQ OPTIONS * RTSP/1.0|cseq=10 []"},
         true},
        {"value spacing", "GET / HTTP/1.1\r\nX:   v  \r\nY:\r\n\r\n", {"REQ GET / HTTP/1.1|x=v  |y= []"}, true},
        {"first token of sixteen", "ABCDEFGHIJKLMNOP / HTTP/1.1\r\n\r\n", {"REQ ABCDEFGHIJKLMNOP / HTTP/1.1 []"}, true},
        {"http response runs to the end without content-length",
         "HTTP/1.1 200 OK\r\nServer: a\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         {"RES HTTP/1.1 200 OK|server=a [HTTP/1.1 200 OK\r\n\r\n]"}, false},
        // Responses that never have a body, whatever their headers say.
        {"event right behind a 101",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n"
         "POST /event HTTP/1.1\r\nContent-Length: 2\r\n\r\nev",
         {"RES HTTP/1.1 101 Switching Protocols|upgrade=PTTH/1.0|connection=Upgrade []",
          "REQ POST /event HTTP/1.1|content-length=2 [ev]"},
         true},
        {"204 and 304 ignore their length",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n"
         "RTSP/1.0 100 Continue\r\nContent-Length: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         {"RES HTTP/1.1 204 No Content|content-length=5 []", "RES HTTP/1.1 304 Not Modified []",
          "RES RTSP/1.0 100 Continue|content-length=x []", "RES HTTP/1.1 200 OK|content-length=2 [hi]"},
         true},
        // Spaces and tabs around a length are not part of it; a repeated
        // equal length is one length.
        {"length with spacing and repeated",
         "POST /a HTTP/1.1\r\nContent-Length:\t 3 \r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
         {"REQ POST /a HTTP/1.1|content-length=3 |content-length=3 [abc]", "REQ GET /b HTTP/1.1 []"}, true},
        {"first token of seventeen", "ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n",
         {"RAW ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n"}, false},
        {"control byte in the first token", std::string("GE\x01T / HTTP/1.1\r\n\r\n"),
         {std::string("RAW GE\x01T / HTTP/1.1\r\n\r\n")}, false},
    };
    return cases;
}

// Cuts `input` into pieces: whole (mode 0), byte by byte (mode 1) or at
// random places (mode >= 2, seeded by the mode).
std::vector<std::string> Split(const std::string &input, int mode)
{
    if (mode == 0) return {input};
    std::vector<std::string> pieces;
    if (mode == 1) {
        for (char c : input) pieces.emplace_back(1, c);
        return pieces;
    }
    std::mt19937 random{uint32_t(mode)};
    size_t at = 0;
    while (at < input.size()) {
        size_t n = 1 + random() % 9;
        pieces.push_back(input.substr(at, n));
        at += n;
    }
    return pieces;
}

enum class Seal { kNone, kChaCha, kGCM };

const uint8_t kKeyA[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kKeyB[32] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const uint8_t kIV[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};

// A set holding one adopted socket whose receive routine the test calls
// itself, so every split arrives exactly as given.
struct Feeder {
    HTTPRecorder rec;
    TWSocketSet *set = nullptr;
    int pair[2] = {-1, -1};
    airplay_cipher_context peer{};  // seals what the peer sends
    Seal seal = Seal::kNone;
    static constexpr int kTag = 5;

    explicit Feeder(Seal s) : seal(s)
    {
        set = createSocketSet();
        rec.Install(set);
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        HTTPSocketSetAddExistingConnectedSocketToSet(set, pair[0], kTag);
        if (seal == Seal::kChaCha) {
            SocketSetSetEnableCHACHATransportWithInfoForTag(set, kKeyA, 32, kKeyB, 32, kTag, false);
            airplay_init_chacha20_poly1305(&peer, kKeyA);
        } else if (seal == Seal::kGCM) {
            SocketSetSetEnableGCMTransportWithInfoForTag(set, kKeyA, 16, kIV, 16, kKeyB, 16, kIV, 16, kTag);
            airplay_decrypt_init_gcm(&peer, kIV, 16, kKeyA, 16);
        }
    }
    ~Feeder()
    {
        SocketSetClose(set);
        close(pair[1]);
        airplay_gcm_cleanup(&peer);
    }
    void Raw(const std::string &bytes)
    {
        std::string copy = bytes;
        _TWSocketSetHTTPRecvCallback(set, kTag, reinterpret_cast<unsigned char *>(copy.data()), copy.size(), &rec);
    }
    // Seals the whole message, then delivers the frame in the given pieces.
    void Send(const std::string &input, int mode)
    {
        if (seal == Seal::kNone) {
            for (auto &piece : Split(input, mode)) Raw(piece);
            return;
        }
        uint8_t *frame = nullptr;
        uint32_t n = 0;
        const auto *p = reinterpret_cast<const uint8_t *>(input.data());
        int rc = seal == Seal::kGCM ? airplay_encrypt_gcm(&peer, p, input.size(), &frame, &n)
                                    : airplay_encrypt_chacha20_poly1305(&peer, p, input.size(), &frame, &n);
        ASSERT_EQ(rc, 0);
        std::string sealed(reinterpret_cast<char *>(frame), n);
        std::free(frame);
        for (auto &piece : Split(sealed, mode)) Raw(piece);
    }
    int EndReason()
    {
        std::lock_guard<std::mutex> g(set->guard);
        int i = _TWSocketSetFindSlotLocked(set, kTag);
        return i < 0 ? -1 : set->sockets[i].endReason.load();
    }
};

TEST(HTTPReceive, TableWholeByteByByteAndRandomSplits)
{
    for (const Case &c : Cases()) {
        for (int mode = 0; mode < (c.splitInvariant ? 12 : 1); mode++) {
            Feeder f(Seal::kNone);
            f.Send(c.input, mode);
            EXPECT_EQ(f.rec.Events(), c.expected) << c.name << " mode " << mode;
            EXPECT_EQ(f.EndReason(), 0) << c.name;
        }
    }
}

TEST(HTTPReceive, SealedStreamsOpenToTheSameMessages)
{
    for (Seal seal : {Seal::kChaCha, Seal::kGCM}) {
        for (const Case &c : Cases()) {
            if (!c.splitInvariant) continue;
            for (int mode : {0, 1, 7}) {
                Feeder f(seal);
                f.Send(c.input, mode);
                EXPECT_EQ(f.rec.Events(), c.expected) << c.name << " mode " << mode << " seal " << int(seal);
            }
        }
        // Each message in a frame of its own, all in one read.
        Feeder f(seal);
        f.Send("GET /1 HTTP/1.1\r\n\r\n", 0);
        f.Send("GET /2 HTTP/1.1\r\n\r\n", 0);
        EXPECT_EQ(f.rec.Events(), (std::vector<std::string>{"REQ GET /1 HTTP/1.1 []", "REQ GET /2 HTTP/1.1 []"}));
    }
}

TEST(HTTPReceive, PlainTextOnASealedSocketIsDroppedAndAFailedFrameEndsIt)
{
    for (Seal seal : {Seal::kChaCha, Seal::kGCM}) {
        Feeder f(seal);
        f.Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(f.rec.Events().empty());
        EXPECT_EQ(f.EndReason(), 0);
        f.Send("GET /sealed HTTP/1.1\r\n\r\n", 0);
        EXPECT_EQ(f.rec.Events(), std::vector<std::string>{"REQ GET /sealed HTTP/1.1 []"});

        // A changed byte: the frame fails, nothing is delivered, the socket ends.
        uint8_t *frame = nullptr;
        uint32_t n = 0;
        std::string text = "GET /changed HTTP/1.1\r\n\r\n";
        const auto *p = reinterpret_cast<const uint8_t *>(text.data());
        ASSERT_EQ(seal == Seal::kGCM ? airplay_encrypt_gcm(&f.peer, p, text.size(), &frame, &n)
                                     : airplay_encrypt_chacha20_poly1305(&f.peer, p, text.size(), &frame, &n),
                  0);
        frame[n / 2] ^= 0x01;
        f.Raw(std::string(reinterpret_cast<char *>(frame), n));
        std::free(frame);
        EXPECT_EQ(f.rec.Events().size(), 1u);
        EXPECT_EQ(f.EndReason(), kSSLError);
    }
}

TEST(HTTPReceive, PeerChosenSizesAndHeaderCountsEndTheSocket)
{
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 65; i++) many.append("H").append(std::to_string(i)).append(": v\r\n");
    many += "\r\n";
    std::string sixty_four = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 64; i++) sixty_four += "H: v\r\n";
    sixty_four += "\r\n";
    struct {
        std::string input;
        int reason;
    } rows[] = {
        {many, kRecvFailError},
        {"POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\nx", kRecvFailError},
        {"GET / HTTP/1.1\r\n" + std::string(70000, ' '), kRecvFailError},
        {sixty_four, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", 0},
        // A length that is not one plain number: where the body ends is not
        // known, so the socket ends rather than read the body as a request.
        {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nGET / HTTP/1.1\r\n\r\n", kRecvFailError},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nGET / HTTP/1.1\r\n\r\n", kRecvFailError},
        {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nGET / HTTP/1.1\r\n\r\n", kRecvFailError},
        {"POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\nGET / HTTP/1.1\r\n\r\n", kRecvFailError},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\nGET / HTTP/1.1\r\n\r\n", kRecvFailError},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nGET / HTTP/1.1\r\n\r\n", kRecvFailError},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", kRecvFailError},
    };
    for (auto &row : rows) {
        Feeder f(Seal::kNone);
        f.Raw(row.input);
        EXPECT_EQ(f.EndReason(), row.reason) << row.input.substr(0, 40);
        if (row.reason) {
            EXPECT_TRUE(f.rec.Events().empty());
        }
    }
}

// A response read after a HEAD request has no body, even with a length: the
// next response starts right behind its head.
TEST(HTTPReceive, ResponseToHeadHasNoBody)
{
    Feeder f(Seal::kNone);
    ASSERT_TRUE(HTTPSocketSetSendRequestWithMethod(f.set, "HEAD", "/video.m3u8", "HTTP/1.1", nullptr, nullptr, 0,
                                                   Feeder::kTag));
    f.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0);
    EXPECT_EQ(f.rec.Events(), (std::vector<std::string>{"RES HTTP/1.1 200 OK|content-length=5 []",
                                                        "RES HTTP/1.1 404 Not Found|content-length=0 []"}));
    EXPECT_EQ(f.EndReason(), 0);
    // After a GET the same length is a body again.
    ASSERT_TRUE(HTTPSocketSetSendRequestWithMethod(f.set, "GET", "/video.m3u8", "HTTP/1.1", nullptr, nullptr, 0,
                                                   Feeder::kTag));
    f.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0);
    EXPECT_EQ(f.rec.Events().back(), "RES HTTP/1.1 200 OK|content-length=5 [hello]");
}

TEST(HTTPParser, CallerBufferParseGivesClones)
{
    const std::string text = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"raop\"\r\nCSeq: 4\r\n\r\n";
    MVEPHTTPRequest *request = nullptr;
    MVEPHTTPResponse *response = nullptr;
    EXPECT_EQ(SocketSetParseHTTP(reinterpret_cast<const unsigned char *>(text.data()), text.size(), &request, &response),
              kTWHTTPParseResponse);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(request, nullptr);
    EXPECT_TRUE(response->cloned);
    EXPECT_EQ(response->statusCode, 401);
    EXPECT_STREQ(MVEPHTTPResponseGetHeader(response, "www-authenticate", false), "Digest realm=\"raop\"");
    MVEPHTTPResponseRelease(response);
    EXPECT_EQ(SocketSetParseHTTP(reinterpret_cast<const unsigned char *>("GET / HT"), 8, &request, &response),
              kTWHTTPParseIncomplete);
    EXPECT_EQ(SocketSetParseHTTP(nullptr, 0, &request, &response), kTWHTTPParseIncomplete);
}

TEST(HTTPMessages, HeaderSerialisationAndLookups)
{
    char *names[] = {const_cast<char *>("Content-Type"), const_cast<char *>("Content-Length"),
                     const_cast<char *>("Server")};
    char *values[] = {const_cast<char *>("text/plain"), const_cast<char *>("0"), const_cast<char *>("AirTunes")};
    MVEPHTTPHeaders h{names, values, 3};
    const std::string wire = "Content-Type: text/plain\r\nContent-Length: 0\r\nServer: AirTunes\r\n";
    ASSERT_EQ(MVEPHTTPHeadersGetLength(&h), wire.size());
    std::string buffer(wire.size(), '\0');
    EXPECT_EQ(MVEPHTTPHeadersGetBytes(&h, buffer.data(), buffer.size()), wire.size());
    EXPECT_EQ(buffer, wire);
    EXPECT_EQ(MVEPHTTPHeadersGetBytes(&h, buffer.data(), buffer.size() - 1), 0u);
    MVEPHTTPHeaders empty{nullptr, nullptr, 0};
    EXPECT_EQ(MVEPHTTPHeadersGetLength(&empty), 0u);
    EXPECT_EQ(MVEPHTTPHeadersGetBytes(&empty, buffer.data(), buffer.size()), 0u);

    // Case-insensitive lookups leave the names as they were.
    EXPECT_STREQ(MVEPHTTPHeadersGetValue(&h, "content-length"), "0");
    EXPECT_STREQ(MVEPHTTPHeadersGetValue(&h, "SERVER"), "AirTunes");
    EXPECT_STREQ(names[0], "Content-Type");
    EXPECT_STREQ(names[2], "Server");
    EXPECT_EQ(MVEPHTTPHeadersGetValue(nullptr, "server"), nullptr);
    EXPECT_TRUE(MVEPHTTPHeadersCheckEquality(&h, &h));
    EXPECT_FALSE(MVEPHTTPHeadersCheckEquality(&h, &empty));
    EXPECT_TRUE(MVEPHTTPHeadersCheckEquality(nullptr, nullptr));
}

TEST(HTTPMessages, ClonesOwnTheirCopiesAndCountReferences)
{
    char *names[] = {const_cast<char *>("CSeq"), const_cast<char *>("X-Apple-Device-ID"),
                     const_cast<char *>("cseq")};
    char *values[] = {const_cast<char *>("1"), const_cast<char *>("0xAB"), const_cast<char *>("2")};
    MVEPHTTPHeaders h{names, values, 3};
    std::string body = "abc";
    char method[] = "SETUP", uri[] = "rtsp://10.0.0.5/1", protocol[] = "RTSP/1.0";
    MVEPHTTPRequest temporary{false, 0, method, uri, protocol, &h,
                              reinterpret_cast<unsigned char *>(body.data()), body.size()};
    MVEPHTTPRequest *clone = MVEPHTTPRequestClone(&temporary);
    ASSERT_NE(clone, nullptr);
    method[0] = 'X';
    body[0] = 'X';
    EXPECT_STREQ(clone->method, "SETUP");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(clone->body), clone->bodyLength), "abc");
    EXPECT_STREQ(MVEPHTTPRequestGetHeader(clone, "cseq", false), "2");
    EXPECT_STREQ(MVEPHTTPRequestGetHeader(clone, "cseq", true), "1");
    EXPECT_EQ(MVEPHTTPRequestGetProtocol(clone), 2);
    TWDictionary *all = MVEPHTTPRequestGetAll(clone);
    TWDictionary *headers = TWDictionaryDictionaryObjectForKey(all, TWSTR("headers"));
    EXPECT_EQ(TWDictionaryCount(headers), 3u);
    EXPECT_STREQ(TWStringCString(TWDictionaryStringObjectForKey(all, TWSTR("content"))), "abc");
    TWObjectRelease(all);
    EXPECT_EQ(MVEPHTTPRequestRetain(clone), clone);
    MVEPHTTPRequestRelease(clone);
    MVEPHTTPRequestRelease(clone);  // the last: freed (the sanitizer sees a leak otherwise)
    // Temporary messages are never counted or freed.
    MVEPHTTPRequestRetain(&temporary);
    MVEPHTTPRequestRelease(&temporary);
    EXPECT_EQ(temporary.referenceCount, 0u);

    char p1[] = "HTTP/1.0", p2[] = "XYZ/1";
    MVEPHTTPRequest a{false, 0, method, uri, p1, &h, nullptr, 0}, b{false, 0, method, uri, p2, &h, nullptr, 0};
    EXPECT_EQ(MVEPHTTPRequestGetProtocol(&a), 1);
    EXPECT_EQ(MVEPHTTPRequestGetProtocol(&b), 0);
}

}  // namespace
