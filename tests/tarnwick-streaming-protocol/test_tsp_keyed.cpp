// Keyed TSP links (types 2 to 4), both ends ours: the handshakes, the PIN
// exchange of a first paired connection and the four-packet reconnection, the
// limit on failed PIN proofs, type-4 peers forgotten after 300 s, sequences
// outside the state table, and sealed packets (a changed byte or a replay
// breaks the link).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"
#include "twfoundation/TWDate.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

// Feeds the bytes to the connection: the complete packet, or NULL with *error set.
TSPPacket *Receive(TSPConnection *c, const Bytes &bytes, int *error = nullptr)
{
    size_t at = 0;
    TSPPacket *got = nullptr;
    while (at < bytes.size()) {
        TSPPacket *p = nullptr;
        int n = TSPConnectionProcessData(c, bytes.data() + at, bytes.size() - at, &p);
        if (n < 0) {
            if (error) *error = n;
            TSPPacketDestroy(&got);
            return nullptr;
        }
        at += size_t(n);
        if (p) {
            TSPPacketDestroy(&got);
            got = p;
        }
    }
    return got;
}

struct End {
    TSPConnection *c = nullptr;
    End(int32_t type, const char *category, const char *pin = nullptr)
    {
        TSPConnectionCreate(&c);
        TSPConnectionSetEncryptionType(c, type);
        if (pin) TSPConnectionSetEncryptionAuthInfo(c, pin);
        if (category) TSPConnectionSetEncryptionCategory(c, category);
    }
    ~End() { TSPConnectionDestroy(&c); }
};

// Passes a handshake packet over the wire form to `to`: the result and the reply (owned by the caller).
int Pass(TSPPacket *packet, TSPConnection *to, TSPPacket **reply)
{
    *reply = nullptr;
    Bytes wire = Serialise(packet);
    TSPPacket *received = Receive(to, wire);
    if (!received) return -1;
    int result = TSPConnectionProcessHandshake(to, received, reply);
    TSPPacketDestroy(&received);
    return result;
}

// Runs packets back and forth from `first` (sent to `to`) until no reply;
// the results in order.
std::vector<int> Exchange(TSPPacket *first, TSPConnection *to, TSPConnection *other)
{
    std::vector<int> results;
    TSPPacket *packet = first;
    TSPConnection *receiver = to, *sender = other;
    while (packet && results.size() < 20) {
        TSPPacket *reply = nullptr;
        results.push_back(Pass(packet, receiver, &reply));
        TSPPacketDestroy(&packet);
        packet = reply;
        std::swap(receiver, sender);
    }
    TSPPacketDestroy(&packet);
    return results;
}

// Seals a packet on `from` and opens it on `to`: the payload that arrived.
Bytes Send(TSPConnection *from, TSPConnection *to, uint32_t opcode, uint8_t stream, const Bytes &payload,
           Bytes *wireOut = nullptr, int *error = nullptr)
{
    TSPPacket *p = nullptr;
    TSPConnectionNewPacket(from, &p);
    TSPPacketSetOpcode(p, opcode);
    TSPPacketSetStreamID(p, stream);
    TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
    TSPConnectionEncryptPacket(from, p);
    Bytes wire = Serialise(p);
    TSPPacketDestroy(&p);
    if (wireOut) *wireOut = wire;
    TSPPacket *got = Receive(to, wire, error);
    Bytes out;
    if (got) out.assign(TSPPacketGetPayload(got), TSPPacketGetPayload(got) + TSPPacketGetPayloadSize(got));
    TSPPacketDestroy(&got);
    return out;
}

class TSPKeyed : public testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mv-tsp-keyed-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        TSPPairingReloadSharedCache();
    }
    void TearDown() override
    {
        TSPPairingReloadSharedCache();
        std::filesystem::remove_all(root);
    }
    std::string root;
};

// Client pairs with server through the PIN exchange; the results seen in order.
std::vector<int> PairWithPin(End &client, End &server, const char *typed)
{
    std::vector<int> seen = Exchange(TSPConnectionGetConnectPacket(client.c), server.c, client.c);
    if (seen != std::vector<int>{2, 10, 11, 10}) return seen;
    TSPPacket *auth = TSPConnectionProcessAuth(client.c, typed);
    if (!auth) return seen;
    std::vector<int> more = Exchange(auth, server.c, client.c);
    seen.insert(seen.end(), more.begin(), more.end());
    return seen;
}

TEST_F(TSPKeyed, EphemeralLinkSealsBothDirections)
{
    End client(2, nullptr), server(2, nullptr);
    EXPECT_EQ(Exchange(TSPConnectionGetConnectPacket(client.c), server.c, client.c),
              (std::vector<int>{2, 3, 4, 4}));
    ASSERT_TRUE(TSPConnectionIsConnected(client.c));
    ASSERT_TRUE(TSPConnectionIsConnected(server.c));

    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i % 251);
    Bytes wire1, wire2;
    EXPECT_EQ(Send(client.c, server.c, 6, 3, payload, &wire1), payload);
    EXPECT_EQ(Send(client.c, server.c, 6, 3, payload, &wire2), payload);
    EXPECT_EQ(Send(server.c, client.c, 6, 3, payload), payload);
    EXPECT_EQ(Send(server.c, client.c, 5, 0, Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
    // The same packet twice never looks the same, and the plaintext is not on the wire.
    EXPECT_NE(wire1, wire2);
    EXPECT_EQ(std::search(wire1.begin(), wire1.end(), payload.begin(), payload.begin() + 64), wire1.end());

    // A replayed packet breaks the link.
    int error = 0;
    EXPECT_EQ(Receive(server.c, wire1, &error), nullptr);
    EXPECT_EQ(error, kTSPReadErrorLinkFailed);
}

// A replay of the newest packet (its counter equal to the highest seen) is
// refused as an older one is; counters run per opcode and stream, so
// packets of others do not move a stream's window.
TEST_F(TSPKeyed, ReplaysOfTheNewestAndOlderPacketsAreRefused)
{
    for (int replayed : {2, 1, 0}) {
        SCOPED_TRACE(replayed);
        End client(2, nullptr), server(2, nullptr);
        Exchange(TSPConnectionGetConnectPacket(client.c), server.c, client.c);
        ASSERT_TRUE(TSPConnectionIsConnected(server.c));
        std::vector<Bytes> wires(3);
        for (size_t i = 0; i < wires.size(); i++)
            EXPECT_EQ(Send(client.c, server.c, 6, 3, Bytes{uint8_t(i)}, &wires[i]), Bytes{uint8_t(i)});
        // Many packets of another stream and opcode come between.
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(Send(client.c, server.c, 5, 0, Bytes{7}), Bytes{7});
        int error = 0;
        EXPECT_EQ(Receive(server.c, wires[size_t(replayed)], &error), nullptr);
        EXPECT_EQ(error, kTSPReadErrorLinkFailed);
    }
}

// The key maker's proof and the answer's proof use separate keystreams: an
// answer made from the key maker's proof by XOR with the two public keys
// (which a shared keystream would make valid) is refused.
TEST_F(TSPKeyed, KeyMadeProofCannotBeMadeFromTheKeyMakersProof)
{
    End client(2, nullptr), server(2, nullptr);
    TSPPacket *hello = TSPConnectionGetConnectPacket(client.c);
    ASSERT_NE(hello, nullptr);
    Bytes clientPublic(TSPPacketGetPayload(hello) + 2, TSPPacketGetPayload(hello) + 34);
    TSPPacket *sHello = nullptr, *makeKey = nullptr, *keyMade = nullptr;
    EXPECT_EQ(Pass(hello, server.c, &sHello), kTSPHandshakeSHello);
    TSPPacketDestroy(&hello);
    ASSERT_NE(sHello, nullptr);
    Bytes serverPublic(TSPPacketGetPayload(sHello) + 2, TSPPacketGetPayload(sHello) + 34);
    EXPECT_EQ(Pass(sHello, client.c, &makeKey), kTSPHandshakeCMakeKey);
    TSPPacketDestroy(&sHello);
    ASSERT_NE(makeKey, nullptr);
    ASSERT_EQ(TSPPacketGetPayloadSize(makeKey), 66u);
    Bytes forged(32);
    for (size_t i = 0; i < 32; i++)
        forged[i] = TSPPacketGetPayload(makeKey)[34 + i] ^ clientPublic[i] ^ serverPublic[i];
    EXPECT_EQ(Pass(makeKey, server.c, &keyMade), kTSPHandshakeSKeyMade);
    TSPPacketDestroy(&makeKey);
    ASSERT_NE(keyMade, nullptr);
    ASSERT_EQ(TSPPacketGetPayloadSize(keyMade), 34u);
    EXPECT_NE(Bytes(keyMade->data + 2, keyMade->data + 34), forged);
    std::memcpy(keyMade->data + 2, forged.data(), 32);
    TSPPacket *none = nullptr;
    EXPECT_EQ(Pass(keyMade, client.c, &none), kTSPHandshakeErrorBadKey);
    TSPPacketDestroy(&keyMade);
    TSPPacketDestroy(&none);
    EXPECT_FALSE(TSPConnectionIsConnected(client.c));
}

// One end seals on one thread while it opens the peer's packets on another:
// both fill the stream-key cache of the same (opcode, stream) pairs.
TEST_F(TSPKeyed, SealAndOpenFromTwoThreads)
{
    End client(2, nullptr), server(2, nullptr);
    Exchange(TSPConnectionGetConnectPacket(client.c), server.c, client.c);
    ASSERT_TRUE(TSPConnectionIsConnected(client.c));
    std::vector<Bytes> incoming;
    for (int i = 0; i < 200; i++) {
        TSPPacket *p = nullptr;
        TSPConnectionNewPacket(server.c, &p);
        TSPPacketSetOpcode(p, 6 + i % 2);
        TSPPacketSetStreamID(p, uint8_t(i % 40));
        Bytes payload(64, uint8_t(i));
        TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
        TSPConnectionEncryptPacket(server.c, p);
        incoming.push_back(Serialise(p));
        TSPPacketDestroy(&p);
    }
    int opened = 0;
    std::thread reader([&] {
        for (size_t i = 0; i < incoming.size(); i++) {
            TSPPacket *p = Receive(client.c, incoming[i]);
            if (p && TSPPacketGetPayloadSize(p) == 64 && TSPPacketGetPayload(p)[0] == uint8_t(i)) opened++;
            TSPPacketDestroy(&p);
        }
    });
    std::vector<Bytes> outgoing;
    for (int i = 0; i < 200; i++) {
        TSPPacket *p = nullptr;
        TSPConnectionNewPacket(client.c, &p);
        TSPPacketSetOpcode(p, 6 + i % 2);
        TSPPacketSetStreamID(p, uint8_t(i % 40));
        Bytes payload(64, uint8_t(i));
        TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
        TSPConnectionEncryptPacket(client.c, p);
        outgoing.push_back(Serialise(p));
        TSPPacketDestroy(&p);
    }
    reader.join();
    EXPECT_EQ(opened, 200);
    int ok = 0;
    for (size_t i = 0; i < outgoing.size(); i++) {
        TSPPacket *p = Receive(server.c, outgoing[i]);
        if (p && TSPPacketGetPayload(p)[0] == uint8_t(i)) ok++;
        TSPPacketDestroy(&p);
    }
    EXPECT_EQ(ok, 200);
}

TEST_F(TSPKeyed, ChangedByteBreaksTheLink)
{
    for (size_t offset : {size_t(5), size_t(40), size_t(0)}) {
        End client(2, nullptr), server(2, nullptr);
        Exchange(TSPConnectionGetConnectPacket(client.c), server.c, client.c);
        TSPPacket *p = nullptr;
        TSPConnectionNewPacket(client.c, &p);
        TSPPacketSetOpcode(p, 5);
        Bytes payload(60, 0x41);
        TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
        TSPConnectionEncryptPacket(client.c, p);
        Bytes wire = Serialise(p);
        TSPPacketDestroy(&p);
        // Offset 0 counts from the end: the tag's last byte.
        size_t at = offset ? offset : wire.size() - 1;
        wire[at] ^= 0x01;
        int error = 0;
        EXPECT_EQ(Receive(server.c, wire, &error), nullptr) << offset;
        EXPECT_EQ(error, kTSPReadErrorLinkFailed) << offset;
        // And nothing more is read from it.
        EXPECT_TRUE(Send(client.c, server.c, 5, 0, Bytes{1}).empty());
    }
}

TEST_F(TSPKeyed, EphemeralAlteredProofIsRefused)
{
    End client(2, nullptr), server(2, nullptr);
    TSPPacket *hello = TSPConnectionGetConnectPacket(client.c), *shello = nullptr, *makeKey = nullptr,
              *reply = nullptr;
    ASSERT_EQ(Pass(hello, server.c, &shello), 2);
    ASSERT_EQ(Pass(shello, client.c, &makeKey), 3);
    makeKey->data[40] ^= 0x80;
    EXPECT_EQ(Pass(makeKey, server.c, &reply), kTSPHandshakeErrorBadKey);
    EXPECT_EQ(reply, nullptr);
    EXPECT_FALSE(TSPConnectionIsConnected(server.c));
    TSPPacketDestroy(&hello);
    TSPPacketDestroy(&shello);
    TSPPacketDestroy(&makeKey);
}

TEST_F(TSPKeyed, PairedFirstConnectionThenFourPacketReconnection)
{
    {
        End client(3, "kc"), server(3, "ks", "4821");
        EXPECT_STREQ(TSPConnectionGetEncryptionAuthInfo(server.c), "4821");
        // CHello, SHello (unknown), CWaitingAuth, SWaitingAuth; the user types the PIN;
        // HasAuth, HasProof, (verified) CMakeKey, SKeyMade.
        EXPECT_EQ(PairWithPin(client, server, "4821"), (std::vector<int>{2, 10, 11, 10, 13, 3, 4, 4}));
        ASSERT_TRUE(TSPConnectionIsConnected(client.c));
        ASSERT_TRUE(TSPConnectionIsConnected(server.c));
        EXPECT_EQ(Send(client.c, server.c, 7, 2, Bytes(500, 7)), Bytes(500, 7));
        EXPECT_EQ(Send(server.c, client.c, 5, 0, Bytes(10, 9)), Bytes(10, 9));
    }
    {
        End client(3, "kc"), server(3, "ks", "4821");
        EXPECT_EQ(Exchange(TSPConnectionGetConnectPacket(client.c), server.c, client.c),
                  (std::vector<int>{2, 3, 4, 4}));
        ASSERT_TRUE(TSPConnectionIsConnected(server.c));
        EXPECT_EQ(Send(client.c, server.c, 6, 1, Bytes(40, 1)), Bytes(40, 1));
    }
    // The server forgot the client: the PIN exchange runs again.
    TSPPairingClearKnownPeersForCategory("ks");
    {
        End client(3, "kc"), server(3, "ks", "4821");
        EXPECT_EQ(PairWithPin(client, server, "4821"), (std::vector<int>{2, 10, 11, 10, 13, 3, 4, 4}));
    }
}

TEST_F(TSPKeyed, WrongPinsAreLimited)
{
    End client(3, "wc"), server(3, "ws", "1357");
    std::vector<int> seen = PairWithPin(client, server, "0000");
    // Refused with a fresh salt and B; the client offers its verifier again and waits for a PIN.
    EXPECT_EQ(seen, (std::vector<int>{2, 10, 11, 10, 249, 10, 11, 10}));
    // The right PIN still passes after a failure.
    TSPPacket *auth = TSPConnectionProcessAuth(client.c, "1357");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(Exchange(auth, server.c, client.c), (std::vector<int>{13, 3, 4, 4}));

    End client2(3, "wc2"), server2(3, "ws2", "1357");
    seen = PairWithPin(client2, server2, "1111");
    for (int i = 1; i < 5; i++) {
        TSPPacket *again = TSPConnectionProcessAuth(client2.c, "1111");
        ASSERT_NE(again, nullptr) << i;
        std::vector<int> more = Exchange(again, server2.c, client2.c);
        seen.insert(seen.end(), more.begin(), more.end());
    }
    // The fifth failure gets no fresh verifier: the link is dropped and the PIN is gone.
    EXPECT_EQ(seen.back(), kTSPHandshakeErrorAuthFailed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kTSPHandshakeErrorAuthFailed), 5);
    EXPECT_EQ(TSPConnectionGetEncryptionAuthInfo(server2.c), nullptr);
    uint8_t byte = 0x04;
    TSPPacket *p = nullptr;
    EXPECT_LT(TSPConnectionProcessData(server2.c, &byte, 1, &p), 0);
}

// Sets every timed entry of the category to `age` seconds ago.
void AgeAll(const char *category, double age)
{
    TWKVStore *store = TSPSharedPairingStoreForCategory(category);
    TWDictionary *timed = TWDictionaryCopy(TWKVStoreDictionaryForCString(store, "timed_peers"));
    ASSERT_NE(timed, nullptr);
    for (uint32_t i = 0; i < TWDictionaryCount(timed); i++) {
        TWNumber *when = TWNumberWithDoubleValue(TWDateNowDouble() - age);
        TWDictionarySetObjectForKey(timed, when, TWDictionaryKeyAtIndex(timed, i));
        TWObjectRelease(when);
    }
    TWKVStoreSetDictionaryForCString(store, timed, "timed_peers");
    TWObjectRelease(timed);
}

TEST_F(TSPKeyed, TimedPeersAreForgottenAfter300Seconds)
{
    {
        End client(4, "tc"), server(4, "ts", "2468");
        ASSERT_EQ(PairWithPin(client, server, "2468"), (std::vector<int>{2, 10, 11, 10, 13, 3, 4, 4}));
    }
    AgeAll("tc", 200);
    AgeAll("ts", 200);
    {
        End client(4, "tc"), server(4, "ts", "2468");
        EXPECT_EQ(Exchange(TSPConnectionGetConnectPacket(client.c), server.c, client.c),
                  (std::vector<int>{2, 3, 4, 4}));
    }
    AgeAll("tc", 301);
    AgeAll("ts", 301);
    {
        End client(4, "tc"), server(4, "ts", "2468");
        EXPECT_EQ(PairWithPin(client, server, "2468"), (std::vector<int>{2, 10, 11, 10, 13, 3, 4, 4}));
    }
}

TEST_F(TSPKeyed, PairedSequencesFollowTheStateTable)
{
    End server(3, "ss", "1234");
    Bytes payload(278, 0);
    payload[0] = 3;
    struct Case {
        uint8_t sequence;
        uint32_t length;
    } cases[] = {{12, 278}, {13, 22}, {4, 34}, {3, 66}, {11, 274}};
    for (const Case &c : cases) {
        TSPPacket *p = nullptr;
        TSPConnectionNewPacket(server.c, &p);
        TSPPacketSetOpcode(p, kTSPOpcodeHandshake);
        payload[1] = c.sequence;
        TSPPacketSetPayload(p, payload.data(), c.length);
        TSPPacket *reply = nullptr;
        EXPECT_EQ(TSPConnectionProcessHandshake(server.c, p, &reply), kTSPHandshakeErrorWrongSequence)
            << int(c.sequence);
        EXPECT_EQ(reply, nullptr);
        TSPPacketDestroy(&p);
    }
    EXPECT_EQ(TSPConnectionGetState(server.c), 0);
}

} // namespace
