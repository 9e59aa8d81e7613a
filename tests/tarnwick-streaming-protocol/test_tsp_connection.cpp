// TSP connections: the same byte stream reassembled in every split gives the
// same packets; tagged connect packets split anywhere; the 33rd unfinished
// packet, oversize packets, invalid opcodes and handshake chunk sizes out of
// range; the type-0 handshake and its version-0 fallback; chunk boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Connection {
    TSPConnection *c = nullptr;
    Connection() { EXPECT_EQ(TSPConnectionCreate(&c), 0); }
    ~Connection() { TSPConnectionDestroy(&c); }
};

// What a reader got out of a stream: opcode, stream id, version and stored bytes of each packet.
struct Got {
    uint32_t opcode, version;
    uint8_t stream;
    Bytes data;
    bool operator==(const Got &o) const
    {
        return opcode == o.opcode && version == o.version && stream == o.stream && data == o.data;
    }
};

Bytes Serialise(TSPPacket *p)
{
    Bytes out;
    std::vector<uint8_t> chunk(70000);
    for (int i = 0; i < TSPPacketGetChunkCount(p); i++) {
        int n = TSPPacketGetChunk(p, uint32_t(i), chunk.data(), uint32_t(chunk.size()));
        EXPECT_GT(n, 0);
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

TSPPacket *Make(uint32_t opcode, uint8_t stream, const Bytes &payload, uint16_t chunkSize = 1024)
{
    TSPPacket *p = nullptr;
    TSPPacketCreate(&p);
    p->chunkSize = chunkSize;
    TSPPacketSetOpcode(p, opcode);
    TSPPacketSetStreamID(p, stream);
    TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
    return p;
}

Bytes Pattern(size_t n, unsigned seed)
{
    Bytes v(n);
    std::mt19937 r(seed);
    for (auto &b : v)
        b = uint8_t(r());
    return v;
}

// Feeds the pieces in order, looping over what each call leaves; stops at an error.
int Feed(TSPConnection *c, const Bytes &stream, const std::vector<size_t> &pieces, std::vector<Got> *got)
{
    size_t at = 0;
    for (size_t piece : pieces) {
        size_t end = std::min(stream.size(), at + piece);
        while (at < end) {
            TSPPacket *p = nullptr;
            int n = TSPConnectionProcessData(c, stream.data() + at, end - at, &p);
            if (n < 0) return n;
            EXPECT_GT(n, 0);
            at += size_t(n);
            if (p) {
                EXPECT_TRUE(TSPPacketIsComplete(p));
                got->push_back(Got{p->opcode, p->version, p->streamID, Bytes(p->data, p->data + p->size)});
                TSPPacketDestroy(&p);
            }
        }
    }
    return 0;
}

TEST(TSPConnection, RandomSplitsOfOneStreamGiveTheSamePackets)
{
    // Interleaved chunks of two multi-chunk packets (as the sender cuts them)
    // and single-chunk ones, with stream ids that tell partial packets apart.
    TSPPacket *video = Make(7, 2, Pattern(5000, 1));
    TSPPacket *control = Make(3, 1, Pattern(2500, 2));
    TSPPacket *command = Make(5, 0, Pattern(40, 3));
    TSPPacket *raw = Make(0, 0, Pattern(3000, 4));
    TSPPacket *empty = Make(4, 7, {});
    Bytes v = Serialise(video), k = Serialise(control);
    // Chunk layout: video 1025 x 4 + last, control 1025 x 2 + last.
    Bytes stream;
    size_t vi = 0, ki = 0;
    auto take = [](const Bytes &s, size_t &i) {
        size_t len = (s[i] & 1) ? 1025 : size_t(s[i + 1] << 8 | s[i + 2]) + 3;
        Bytes c(s.begin() + long(i), s.begin() + long(i + len));
        i += len;
        return c;
    };
    while (vi < v.size() || ki < k.size()) {
        if (vi < v.size()) {
            Bytes c = take(v, vi);
            stream.insert(stream.end(), c.begin(), c.end());
        }
        if (ki < k.size()) {
            Bytes c = take(k, ki);
            stream.insert(stream.end(), c.begin(), c.end());
        }
    }
    for (TSPPacket *p : {command, raw, empty}) {
        Bytes s = Serialise(p);
        stream.insert(stream.end(), s.begin(), s.end());
    }

    std::vector<Got> whole;
    {
        Connection c;
        ASSERT_EQ(Feed(c.c, stream, {stream.size()}, &whole), 0);
    }
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_EQ(whole[0].opcode, 3u); // the control packet's last chunk comes first
    EXPECT_EQ(whole[0].data, Bytes(control->data, control->data + control->size));
    EXPECT_EQ(whole[1].opcode, 7u);
    EXPECT_EQ(whole[1].stream, 2);
    EXPECT_EQ(whole[1].data, Bytes(video->data, video->data + video->size));
    EXPECT_EQ(whole[4].opcode, 4u);
    EXPECT_EQ(whole[4].stream, 7);
    EXPECT_TRUE(whole[4].data.empty());

    std::mt19937 random(33);
    for (size_t limit :
         {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(1100), size_t(5000)}) {
        for (int round = 0; round < 4; round++) {
            std::vector<size_t> pieces;
            for (size_t total = 0; total < stream.size();) {
                size_t n = 1 + random() % limit;
                pieces.push_back(n);
                total += n;
            }
            std::vector<Got> got;
            Connection c;
            ASSERT_EQ(Feed(c.c, stream, pieces, &got), 0) << limit;
            EXPECT_TRUE(got == whole) << "pieces up to " << limit;
        }
    }
    for (TSPPacket *p : {video, control, command, raw, empty})
        TSPPacketDestroy(&p);
}

// A packet starts with the room its opcode's last one needed: one that then
// turns out larger or smaller still comes out whole.
TEST(TSPConnection, PacketsOfOneOpcodeGrowAndShrink)
{
    Bytes stream;
    std::vector<TSPPacket *> sent;
    for (size_t bytes : {3000, 9000, 1500, 40000, 20, 2100}) {
        sent.push_back(Make(7, 1, Pattern(bytes, uint8_t(bytes))));
        Bytes s = Serialise(sent.back());
        stream.insert(stream.end(), s.begin(), s.end());
    }
    for (size_t piece : {stream.size(), size_t(1000), size_t(1025)}) {
        std::vector<size_t> pieces;
        for (size_t total = 0; total < stream.size(); total += piece)
            pieces.push_back(std::min(piece, stream.size() - total));
        std::vector<Got> got;
        Connection c;
        ASSERT_EQ(Feed(c.c, stream, pieces, &got), 0);
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); i++)
            EXPECT_EQ(got[i].data, Bytes(sent[i]->data, sent[i]->data + sent[i]->size)) << i << " " << piece;
    }
    for (TSPPacket *p : sent)
        TSPPacketDestroy(&p);
}

// Received packets are the receiver's: a destroyed one's buffer serves the
// next packet, a held one keeps its bytes through later packets, through
// packets destroyed on another thread and after the connection is gone.
TEST(TSPConnection, ReceivedPacketsOutliveReuseAndTheirConnection)
{
    std::vector<Bytes> payloads;
    Bytes stream;
    for (size_t i = 0; i < 24; i++) {
        TSPPacket *p = Make(7, 1, Pattern(i % 3 ? 30000 + 500 * i : 200000, unsigned(i)));
        payloads.push_back(Bytes(p->data, p->data + p->size)); // stored bytes, stream header included
        Bytes s = Serialise(p);
        stream.insert(stream.end(), s.begin(), s.end());
        TSPPacketDestroy(&p);
    }
    auto *c = new Connection;
    std::vector<TSPPacket *> got;
    size_t at = 0;
    while (at < stream.size()) {
        TSPPacket *p = nullptr;
        int n = TSPConnectionProcessData(c->c, stream.data() + at, std::min<size_t>(stream.size() - at, 4000),
                                         &p);
        ASSERT_GT(n, 0);
        at += size_t(n);
        if (p) got.push_back(p);
    }
    ASSERT_EQ(got.size(), payloads.size());
    delete c;

    // Held packets kept their bytes although others' buffers were reused.
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(Bytes(got[i]->data, got[i]->data + got[i]->size), payloads[i]) << i;
    // Destroyed from two threads at once after the connection went away.
    std::thread other([&] {
        for (size_t i = 0; i < got.size(); i += 2)
            TSPPacketDestroy(&got[i]);
    });
    for (size_t i = 1; i < got.size(); i += 2)
        TSPPacketDestroy(&got[i]);
    other.join();

    // A packet destroyed while its connection lives hands its buffer to the
    // next packet of that size.
    Connection live;
    const uint8_t *first = nullptr;
    for (int round = 0; round < 2; round++) {
        TSPPacket *p = nullptr;
        size_t used = 0;
        Bytes s;
        {
            TSPPacket *m = Make(7, 1, Bytes(payloads[1].begin() + kTSPStreamHeaderV2, payloads[1].end()));
            s = Serialise(m);
            TSPPacketDestroy(&m);
        }
        while (!p && used < s.size()) {
            int n = TSPConnectionProcessData(live.c, s.data() + used, s.size() - used, &p);
            ASSERT_GT(n, 0);
            used += size_t(n);
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p->data, p->data + p->size), payloads[1]);
        if (round == 0)
            first = p->data;
        else
            EXPECT_EQ(p->data, first);
        TSPPacketDestroy(&p);
    }
}

TEST(TSPConnection, TaggedConnectPacketSplitAnywhere)
{
    const std::string tags[] = {
        "", "t", "remote-7", std::string(249, 'x'), std::string(250, 'y'), std::string(300, 'z')};
    for (const std::string &tag : tags) {
        Connection client;
        TSPPacket *hello = TSPConnectionGetTaggedConnectPacket(client.c, tag.c_str());
        ASSERT_NE(hello, nullptr);
        EXPECT_EQ(TSPConnectionGetState(client.c), 1);
        size_t n = std::min<size_t>(tag.size(), 250);
        Bytes wire = Serialise(hello);
        ASSERT_EQ(wire.size(), n ? 38 + n : 37) << tag.size();
        // A tagged handshake chunk ends where its tag does, even with the next
        // packet in the same read. (Nothing follows an untagged one until the
        // server answers it: a byte behind it would read as a tag length.)
        TSPPacket *after = Make(5, 0, Pattern(10, 9));
        Bytes tail = Serialise(after);
        if (n) wire.insert(wire.end(), tail.begin(), tail.end());
        const size_t expectedPackets = n ? 2 : 1;
        const size_t helloLength = n ? 38 + n : 37;
        for (size_t split = 1; split < wire.size(); split++) {
            // A tagged packet cut right after its 37th byte cannot be told from an
            // untagged one (nothing in the first 37 bytes says a tag follows).
            if (n && split == 37) continue;
            Connection server;
            std::vector<Got> got;
            ASSERT_EQ(Feed(server.c, wire, {split, wire.size()}, &got), 0) << tag.size() << " at " << split;
            ASSERT_EQ(got.size(), expectedPackets) << tag.size() << " at " << split;
            EXPECT_EQ(got[0].opcode, 1u);
            EXPECT_EQ(got[0].data.size(), helloLength - 3);
            if (n) {
                EXPECT_EQ(got[1].opcode, 5u);
            }
        }
        // The server keeps the tag.
        Connection server;
        TSPPacket *p = nullptr;
        ASSERT_EQ(TSPConnectionProcessData(server.c, wire.data(), wire.size(), &p), int(helloLength));
        TSPPacket *reply = nullptr;
        EXPECT_EQ(TSPConnectionProcessHandshake(server.c, p, &reply), 2);
        if (n)
            EXPECT_EQ(std::string(TSPConnectionGetTag(server.c)), tag.substr(0, n));
        else
            EXPECT_EQ(TSPConnectionGetTag(server.c), nullptr);
        TSPPacketDestroy(&reply);
        TSPPacketDestroy(&p);
        TSPPacketDestroy(&hello);
        TSPPacketDestroy(&after);
    }
}

TEST(TSPConnection, TagsAreLoggedEscaped)
{
    const uint8_t text[] = {'a', '\n', 0x1b, '[', '2', 'J', '\\', 0xff};
    char out[64];
    TSPEscapeForLog(text, sizeof(text), out, sizeof(out));
    EXPECT_STREQ(out, "a\\x0a\\x1b[2J\\x5c\\xff");
    TSPEscapeForLog(text, sizeof(text), out, 5);
    EXPECT_STREQ(out, "a");
}

// The first chunk of an unfinished packet of opcode 6 and the given stream id.
Bytes FirstChunk(uint8_t stream)
{
    Bytes c(1025, 0x55);
    c[0] = 0x99; // version 2, opcode 6, first, more
    c[1] = stream;
    return c;
}

TEST(TSPConnection, ThirtyThirdUnfinishedPacketIsRefused)
{
    Connection c;
    for (uint8_t s = 0; s < 32; s++) {
        Bytes chunk = FirstChunk(s);
        TSPPacket *p = nullptr;
        ASSERT_EQ(TSPConnectionProcessData(c.c, chunk.data(), chunk.size(), &p), 1025);
        EXPECT_EQ(p, nullptr);
    }
    Bytes chunk = FirstChunk(32);
    TSPPacket *p = nullptr;
    EXPECT_EQ(TSPConnectionProcessData(c.c, chunk.data(), chunk.size(), &p), kTSPReadErrorQueuesFull);
    // A middle chunk without a start, then finishing stream 5 still works.
    Bytes mid = FirstChunk(40);
    mid[0] = 0x9B;
    EXPECT_EQ(TSPConnectionProcessData(c.c, mid.data(), mid.size(), &p), kTSPReadErrorNoStart);
    const uint8_t end[] = {0x9A, 0x00, 0x02, 5, 0x77};
    ASSERT_EQ(TSPConnectionProcessData(c.c, end, sizeof(end), &p), 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->streamID, 5);
    EXPECT_EQ(p->size, 1024u);
    TSPPacketDestroy(&p);
}

TEST(TSPConnection, HostileStreamsBreakTheLink)
{
    struct Case {
        const char *name;
        Bytes stream;
        int error;
    };
    // A video packet that never ends: 16 MiB of middle chunks.
    Bytes endless = FirstChunk(1);
    endless[0] = 0x9D; // opcode 7
    Bytes middle = endless;
    middle[0] = 0x9F;
    for (int i = 0; i < 16500; i++)
        endless.insert(endless.end(), middle.begin(), middle.end());
    // 32 video packets that each grow towards their cap together pass the
    // connection's total.
    Bytes many;
    for (uint8_t s = 0; s < 32; s++) {
        Bytes first = FirstChunk(s);
        first[0] = 0x9D;
        many.insert(many.end(), first.begin(), first.end());
    }
    for (int round = 0; round < 1100; round++)
        for (uint8_t s = 0; s < 32; s++) {
            Bytes m = FirstChunk(s);
            m[0] = 0x9F;
            many.insert(many.end(), m.begin(), m.end());
        }
    const Case cases[] = {
        {"opcode 14", {0x38, 0, 1, 0}, kTSPReadErrorBadOpcode},
        {"opcode 15", {0x3C}, kTSPReadErrorBadOpcode},
        {"last chunk longer than the reader", {0x14, 0xFF, 0xFF, 0}, kTSPReadErrorOversize},
        {"endless video packet", endless, kTSPReadErrorOversize},
        {"32 growing packets", many, kTSPReadErrorOversize},
    };
    for (const Case &c : cases) {
        Connection conn;
        std::vector<Got> got;
        EXPECT_EQ(Feed(conn.c, c.stream, {c.stream.size()}, &got), c.error) << c.name;
        // Every later call fails the same way.
        const uint8_t fine[] = {0x14, 0x00, 0x01, 0x00};
        TSPPacket *p = nullptr;
        EXPECT_EQ(TSPConnectionProcessData(conn.c, fine, sizeof(fine), &p), c.error) << c.name;
        EXPECT_EQ(p, nullptr);
    }
    // A last chunk whose length field has the high bit set reads unsigned.
    Connection conn;
    Bytes big(0x8000 + 3, 0x11);
    big[0] = 0x14; // opcode 5, last
    big[1] = 0x80;
    big[2] = 0x00;
    std::vector<Got> got;
    ASSERT_EQ(Feed(conn.c, big, {big.size()}, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), 0x8000u - 1);
}

// Runs a handshake packet through the peer: the result and the reply.
int Step(TSPConnection *to, TSPPacket *packet, TSPPacket **reply)
{
    Bytes wire = Serialise(packet);
    TSPPacket *p = nullptr;
    int n = TSPConnectionProcessData(to, wire.data(), wire.size(), &p);
    EXPECT_EQ(n, int(wire.size()));
    if (!p) return -100;
    int result = TSPConnectionProcessHandshake(to, p, reply);
    TSPPacketDestroy(&p);
    return result;
}

TEST(TSPConnection, TypeZeroHandshakeAgreesOnChunkSizeAndVersion)
{
    Connection client, server;
    TSPConnectionSetChunkSize(client.c, 4000);
    TSPPacket *hello = TSPConnectionGetConnectPacket(client.c);
    ASSERT_NE(hello, nullptr);
    ASSERT_EQ(hello->size, 34u);
    for (int i = 2; i < 34; i++)
        hello->data[i] = uint8_t(i); // the key field is echoed
    TSPPacket *sHello = nullptr, *makeKey = nullptr, *keyMade = nullptr, *none = nullptr;
    ASSERT_EQ(Step(server.c, hello, &sHello), 2);
    ASSERT_NE(sHello, nullptr);
    EXPECT_EQ(TSPConnectionGetChunkSize(server.c), 4000);
    ASSERT_EQ(sHello->size, 34u);
    EXPECT_EQ(0, std::memcmp(sHello->data + 2, hello->data + 2, 32));
    ASSERT_EQ(Step(client.c, sHello, &makeKey), 3);
    ASSERT_EQ(makeKey->size, 66u);
    EXPECT_EQ(makeKey->data[1], 3);
    EXPECT_EQ(Bytes(makeKey->data + 2, makeKey->data + 34), Bytes(32, 0x00));
    EXPECT_EQ(Bytes(makeKey->data + 34, makeKey->data + 66), Bytes(32, 0xFF));
    ASSERT_EQ(Step(server.c, makeKey, &keyMade), 4);
    EXPECT_TRUE(TSPConnectionIsConnected(server.c));
    EXPECT_EQ(Bytes(keyMade->data + 2, keyMade->data + 34), Bytes(32, 0x00));
    EXPECT_EQ(Step(client.c, keyMade, &none), 4);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(TSPConnectionIsConnected(client.c));
    // Connected: the chunk size stays, a further handshake is out of sequence.
    TSPConnectionSetChunkSize(client.c, 2000);
    EXPECT_EQ(TSPConnectionGetChunkSize(client.c), 4000);
    TSPPacket *again = TSPConnectionGetConnectPacket(client.c);
    TSPPacket *ignored = nullptr;
    EXPECT_EQ(Step(server.c, again, &ignored), kTSPHandshakeErrorWrongSequence);
    EXPECT_EQ(ignored, nullptr);
    for (TSPPacket *p : {hello, sHello, makeKey, keyMade, again})
        TSPPacketDestroy(&p);
}

TEST(TSPConnection, VersionZeroHelloFallsBackToDefaultChunkSize)
{
    Connection client, server;
    TSPConnectionSetPacketVersion(client.c, 0);
    TSPConnectionSetChunkSize(client.c, 5000);
    TSPConnectionSetChunkSize(server.c, 3000);
    TSPPacket *hello = TSPConnectionGetConnectPacket(client.c);
    EXPECT_EQ(hello->version, 0u);
    TSPPacket *reply = nullptr;
    ASSERT_EQ(Step(server.c, hello, &reply), 2);
    EXPECT_EQ(TSPConnectionGetChunkSize(server.c), 1024);
    EXPECT_EQ(TSPConnectionGetPacketVersion(server.c), 0);
    EXPECT_EQ(reply->version, 0u);
    TSPPacket *p = nullptr;
    TSPConnectionNewPacket(server.c, &p);
    EXPECT_EQ(p->chunkSize, 1024);
    EXPECT_EQ(p->version, 0u);
    // The client cuts at the same size as the server from then on.
    TSPPacket *makeKey = nullptr;
    ASSERT_EQ(Step(client.c, reply, &makeKey), 3);
    EXPECT_EQ(TSPConnectionGetChunkSize(client.c), 1024);
    for (TSPPacket *q : {hello, reply, p, makeKey})
        TSPPacketDestroy(&q);
}

TEST(TSPConnection, HandshakeResultsForBadPackets)
{
    struct Case {
        const char *name;
        uint32_t opcode;
        uint16_t chunkSize;
        Bytes payload;
        int32_t serverType;
        int result;
        bool linkBroken;
    };
    Bytes hello(34, 0);
    hello[1] = 1;
    Bytes typed = hello;
    typed[0] = 5;
    Bytes shortHello(30, 0);
    shortHello[1] = 1;
    Bytes changed = {7, 250};
    const Case cases[] = {
        {"not opcode 1", 5, 1024, hello, 0, 252, false},
        {"one byte", 1, 1024, {0}, 0, 252, false},
        {"changed encryption, short", 1, 1024, changed, 0, 250, false},
        {"under 22 bytes", 1, 1024, {0, 1, 0, 0}, 0, 252, false},
        {"out of sequence",
         1,
         1024,
         {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         251,
         false},
        {"hello too short for its key", 1, 1024, shortHello, 0, 253, false},
        {"other encryption type", 1, 1024, typed, 0, 250, false},
        {"type 1 answers fillers", 1, 1024, Bytes(), 1, 250, false},
        {"chunk size 0", 1, 0, hello, 0, 252, true},
        {"chunk size 1", 1, 1, hello, 0, 252, true},
        {"chunk size 71", 1, 71, hello, 0, 252, true},
        {"chunk size 60001", 1, 60001, hello, 0, 252, true},
        {"chunk size 65535", 1, 65535, hello, 0, 252, true},
        {"chunk size 72", 1, 72, hello, 0, 2, false},
        {"chunk size 60000", 1, 60000, hello, 0, 2, false},
    };
    for (const Case &c : cases) {
        Connection server;
        TSPConnectionSetEncryptionType(server.c, c.serverType);
        Bytes payload = c.payload.empty() ? hello : c.payload;
        TSPPacket *p = Make(c.opcode, 0, payload, c.chunkSize);
        TSPPacket *reply = nullptr;
        EXPECT_EQ(TSPConnectionProcessHandshake(server.c, p, &reply), c.result) << c.name;
        EXPECT_EQ(reply != nullptr, c.result == 2) << c.name;
        if (c.result == 2) {
            EXPECT_EQ(TSPConnectionGetChunkSize(server.c), c.chunkSize) << c.name;
        }
        if (c.linkBroken) {
            EXPECT_EQ(TSPConnectionGetChunkSize(server.c), 1024) << c.name;
        }
        const uint8_t fine[] = {0x14, 0x00, 0x01, 0x00};
        TSPPacket *q = nullptr;
        int read = TSPConnectionProcessData(server.c, fine, sizeof(fine), &q);
        EXPECT_EQ(read, c.linkBroken ? kTSPReadErrorLinkFailed : 4) << c.name;
        TSPPacketDestroy(&q);
        TSPPacketDestroy(&reply);
        TSPPacketDestroy(&p);
    }
    // A client answered with another chunk size in SKeyMade reports 239.
    Connection client;
    TSPPacket *hello2 = TSPConnectionGetConnectPacket(client.c);
    Bytes shello(34, 0);
    shello[1] = 2;
    TSPPacket *sHello = Make(1, 0, shello, 1024);
    TSPPacket *makeKey = nullptr;
    EXPECT_EQ(TSPConnectionProcessHandshake(client.c, sHello, &makeKey), 3);
    TSPPacketDestroy(&makeKey);
    TSPPacketDestroy(&sHello);
    Bytes made(34, 0);
    made[1] = 4;
    TSPPacket *keyMade = Make(1, 0, made, 2048);
    EXPECT_EQ(TSPConnectionProcessHandshake(client.c, keyMade, nullptr), kTSPHandshakeErrorChunkSize);
    TSPPacketDestroy(&keyMade);
    TSPPacketDestroy(&hello2);
}

TEST(TSPConnection, KeyedTypesFailClosedWithoutKeys)
{
    // No connect packet for type 1, nor for the paired types before their category.
    for (int32_t type : {1, 3, 4}) {
        Connection c;
        TSPConnectionSetEncryptionType(c.c, type);
        EXPECT_EQ(TSPConnectionGetConnectPacket(c.c), nullptr) << type;
    }
    // A hello with a low-order key (no shared secret) never connects and gets no reply.
    Connection server;
    TSPConnectionSetEncryptionType(server.c, 2);
    Bytes hello(34, 0);
    hello[0] = 2;
    hello[1] = 1;
    TSPPacket *p = Make(1, 0, hello);
    TSPPacket *reply = nullptr;
    EXPECT_EQ(TSPConnectionProcessHandshake(server.c, p, &reply), kTSPHandshakeErrorBadKey);
    EXPECT_EQ(reply, nullptr);
    EXPECT_FALSE(TSPConnectionIsConnected(server.c));
    TSPPacketDestroy(&p);
    // Auth info is kept (and wiped) by the connection.
    TSPConnectionSetEncryptionAuthInfo(server.c, "1234");
    EXPECT_STREQ(TSPConnectionGetEncryptionAuthInfo(server.c), "1234");
    TSPConnectionSetEncryptionAuthInfo(server.c, nullptr);
    EXPECT_EQ(TSPConnectionGetEncryptionAuthInfo(server.c), nullptr);
}

TEST(TSPConnection, ChunkSizeSetterKeepsTheRange)
{
    Connection c;
    for (uint32_t bad : {0u, 71u, 60001u, 70000u})
        TSPConnectionSetChunkSize(c.c, bad);
    EXPECT_EQ(TSPConnectionGetChunkSize(c.c), 1024);
    TSPConnectionSetChunkSize(c.c, 72);
    EXPECT_EQ(TSPConnectionGetChunkSize(c.c), 72);
    TSPConnectionSetChunkSize(c.c, 60000);
    EXPECT_EQ(TSPConnectionGetChunkSize(c.c), 60000);
}

TEST(TSPConnection, ChunkBoundaries)
{
    TSPPacket *a = Make(7, 1, Pattern(3000, 5));
    TSPPacket *b = Make(5, 0, Pattern(10, 6));
    Bytes s = Serialise(a), t = Serialise(b);
    s.insert(s.end(), t.begin(), t.end());
    uint32_t count = 0;
    EXPECT_EQ(TSPConnectionFindChunkBoundaries(nullptr, s.data(), s.size(), &count), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(TSPConnectionFindChunkBoundaries(nullptr, s.data(), s.size() - 1, &count), t.size() - 1);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(TSPConnectionFindChunkBoundaries(nullptr, s.data(), 1500, &count), 1500u - 1025);
    EXPECT_EQ(count, 1u);
    const uint8_t badOpcode[] = {0x38, 0, 0, 0};
    EXPECT_EQ(TSPConnectionFindChunkBoundaries(nullptr, badOpcode, 4, &count), 3u);
    const uint8_t badVersion[] = {0xD4, 0, 1, 0};
    EXPECT_EQ(TSPConnectionFindChunkBoundaries(nullptr, badVersion, 4, &count), 3u);
    Connection c;
    TSPConnectionSetChunkSize(c.c, 100);
    a->chunkSize = 100;
    Bytes small = Serialise(a);
    EXPECT_EQ(TSPConnectionFindChunkBoundaries(c.c, small.data(), small.size(), &count), 0u);
    EXPECT_EQ(count, uint32_t(TSPPacketGetChunkCount(a)));
    TSPPacketDestroy(&a);
    TSPPacketDestroy(&b);
}

} // namespace
