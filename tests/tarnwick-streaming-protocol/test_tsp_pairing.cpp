// TSP pairing: the self-test; the PIN proof between a client and a server role
// (raw 32-byte public keys as user names) with right and wrong PINs; identities
// kept per category; saved and timed peers, with session keys sealed in the
// store (checked by python3-cryptography) and the handshake sealing checked by
// the openssl command.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"
#include "twfoundation/TWDate.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

Bytes unhex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void collect(TWLogLevel, const char *, const char *message, void *context)
    {
        auto *self = static_cast<LogLines *>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.push_back(message);
    }
    bool has(const std::string &text)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (const auto &line : lines)
            out.append(line).append("\n");
        return out;
    }
};

class TSPPairing : public testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mv-tsp-pairing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        TSPPairingReloadSharedCache();
        TWLogEnableCallbackOutput(LogLines::collect, &log);
    }
    void TearDown() override
    {
        TWLogEnableCallbackOutput(nullptr, nullptr);
        TSPPairingReloadSharedCache();
        std::filesystem::remove_all(root);
    }

    std::string storeFile(const char *category)
    {
        return root + "/config/com.tarnwick.tsp-storage." + category + ".json";
    }

    std::string root;
    LogLines log;
};

// Client and server contexts of one type, the server knowing the client's key.
struct Pair {
    TSPPairingContext *client, *server;
    Pair(uint32_t type, const char *clientCategory, const char *serverCategory)
    {
        client = TSPPairingContextCreate(type, clientCategory);
        server = TSPPairingContextCreate(type, serverCategory);
        TSPPairingContextSetPeerPublicKey(server, TSPPairingContextGetOwnPublicKey(client));
        TSPPairingContextSetPeerPublicKey(client, TSPPairingContextGetOwnPublicKey(server));
    }
    ~Pair()
    {
        TSPPairingContextDestroy(client);
        TSPPairingContextDestroy(server);
    }
    // Runs the exchange with the given PIN typed on the client: true when both ends agree.
    bool run(const char *serverPin, const char *typedPin)
    {
        TSPPairingContextSetPinCode(server, serverPin);
        TSPPairingContextInitSRP(server, kTSPPairingRoleServer);
        TSPPairingContextInitSRP(client, kTSPPairingRoleClient);
        uint8_t s1[272];
        if (!TSPPairingContextGetServerSaltAndPublic(server, s1)) return false;
        TSPPairingContextClientSetPKAndSalt(client, s1, sizeof(s1));
        TSPPairingContextSetPinCode(client, typedPin);
        uint8_t *proof = nullptr, *answer = nullptr;
        size_t proofLength = 0, answerLength = 0;
        bool ok =
            TSPPairingContextClientProcessUserSuppliedPinCode(client, &proof, &proofLength) &&
            proofLength == 276 &&
            TSPPairingContextServerProcessPubAndProof(server, proof, proofLength, &answer, &answerLength) &&
            answerLength == 20 && TSPPairingContextClientProcessProof(client, answer, answerLength);
        std::free(proof);
        std::free(answer);
        return ok;
    }
};

TEST_F(TSPPairing, SelfTestSucceeds)
{
    EXPECT_TRUE(TSPPairingTest());
    EXPECT_TRUE(log.has("Pairing test succeeded."));
}

TEST_F(TSPPairing, PinProofBetweenClientAndServer)
{
    {
        Pair pair(3, "c", "s");
        ASSERT_TRUE(pair.run("4711", "4711"));
        EXPECT_TRUE(TSPPairingContextIsSessionKeyValid(pair.client));
        EXPECT_TRUE(TSPPairingContextIsSessionKeyValid(pair.server));
        // Both ends seal alike: one seals, the other opens.
        uint8_t plain[32], sealed[32], opened[32];
        for (int i = 0; i < 32; i++)
            plain[i] = uint8_t(i * 7);
        ASSERT_TRUE(TSPPairingContextEncryptDecryptData(pair.client, plain, 32, sealed, true));
        EXPECT_NE(0, std::memcmp(plain, sealed, 32));
        ASSERT_TRUE(TSPPairingContextEncryptDecryptData(pair.server, sealed, 32, opened, false));
        EXPECT_EQ(0, std::memcmp(plain, opened, 32));
        EXPECT_FALSE(TSPPairingContextEncryptDecryptData(pair.server, sealed, 31, opened, false));
    }
    {
        Pair pair(3, "c", "s");
        EXPECT_FALSE(pair.run("4711", "4712"));
        EXPECT_TRUE(log.has("PinPairing-Server: Failed to verify!"));
        EXPECT_FALSE(TSPPairingContextIsSessionKeyValid(pair.server));
        EXPECT_FALSE(TSPPairingContextIsSessionKeyValid(pair.client));
        // A reset and a new verifier keep the PIN: the right PIN now passes.
        EXPECT_TRUE(pair.run("4711", "4711"));
    }
    {
        // The server's user name is the client's key: a server that holds another peer's key refuses.
        Pair pair(3, "c", "s");
        uint8_t other[32] = {1};
        TSPPairingContextSetPeerPublicKey(pair.server, other);
        EXPECT_FALSE(pair.run("4711", "4711"));
    }
}

TEST_F(TSPPairing, ServerDrawsPinFromCallbackOrRandom)
{
    TSPPairingContext *server = TSPPairingContextCreate(2, nullptr);
    ASSERT_NE(server, nullptr);
    TSPPairingSetGetOnscreenCodeCallback(server,
                                         [](void *context) { return static_cast<const char *>(context); });
    TSPPairingSetCallbackContext(server, const_cast<char *>("9031"));
    TSPPairingContextInitSRP(server, kTSPPairingRoleServer);
    ASSERT_NE(TSPPairingContextGetPinCode(server), nullptr);
    EXPECT_STREQ(TSPPairingContextGetPinCode(server), "9031");
    TSPPairingContextDestroy(server);

    server = TSPPairingContextCreate(2, nullptr);
    TSPPairingContextInitSRP(server, kTSPPairingRoleServer);
    const char *pin = TSPPairingContextGetPinCode(server);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(std::strlen(pin), 4u);
    EXPECT_EQ(std::strspn(pin, "0123456789"), 4u);
    // A fresh verifier keeps the PIN but draws a new salt and B.
    uint8_t first[272], second[272];
    ASSERT_TRUE(TSPPairingContextGetServerSaltAndPublic(server, first));
    std::string kept = pin;
    TSPPairingContextInitSRP(server, kTSPPairingRoleServer);
    ASSERT_TRUE(TSPPairingContextGetServerSaltAndPublic(server, second));
    EXPECT_EQ(kept, TSPPairingContextGetPinCode(server));
    EXPECT_NE(0, std::memcmp(first, second, 16));
    EXPECT_NE(0, std::memcmp(first + 16, second + 16, 256));
    TSPPairingContextDestroy(server);
    // The PIN never reaches the log.
    EXPECT_EQ(log.all().find(kept), std::string::npos);

    EXPECT_EQ(TSPPairingContextCreate(5, nullptr), nullptr);
    EXPECT_TRUE(log.has("Invalid TSP Encryption type specified: 5"));
}

TEST_F(TSPPairing, ClientRefusesEarlyOrMalformedInput)
{
    TSPPairingContext *client = TSPPairingContextCreate(2, nullptr);
    TSPPairingContextInitSRP(client, kTSPPairingRoleClient);
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t length = 7;
    EXPECT_FALSE(TSPPairingContextClientProcessUserSuppliedPinCode(client, &out, &length));
    EXPECT_TRUE(TSPPairingContextIsWaitingForPin(client));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(length, 0u);
    TSPPairingContextSetPinCode(client, "1234");
    EXPECT_FALSE(TSPPairingContextClientProcessUserSuppliedPinCode(client, &out, &length));
    EXPECT_TRUE(log.has("Waiting on Server in key."));
    EXPECT_EQ(out, nullptr);

    uint8_t bytes[300] = {};
    TSPPairingContextClientSetPKAndSalt(client, bytes, 271);
    EXPECT_TRUE(log.has("PinPairing-Client: s1 payload length: 271 should be 272"));
    EXPECT_FALSE(TSPPairingContextClientProcessUserSuppliedPinCode(client, &out, &length));
    // B = 0 (mod N) is refused by the SRP layer.
    TSPPairingContextClientSetPKAndSalt(client, bytes, 272);
    EXPECT_FALSE(TSPPairingContextClientProcessUserSuppliedPinCode(client, &out, &length));
    EXPECT_TRUE(log.has("PinPairing-Client: Failed to compute key!"));
    EXPECT_FALSE(TSPPairingContextClientProcessProof(client, bytes, 19));
    EXPECT_TRUE(log.has("PinPairing-Client: s2 payload length: 19 should be 20"));
    TSPPairingContextDestroy(client);

    TSPPairingContext *server = TSPPairingContextCreate(2, nullptr);
    TSPPairingContextInitSRP(server, kTSPPairingRoleServer);
    EXPECT_FALSE(TSPPairingContextServerProcessPubAndProof(server, bytes, 275, &out, &length));
    EXPECT_TRUE(log.has("PinPairing-Server: s1 payload length: 275 should be 276"));
    EXPECT_FALSE(TSPPairingContextServerProcessPubAndProof(server, bytes, 276, &out, &length));
    EXPECT_EQ(out, nullptr);
    TSPPairingContextDestroy(server);
}

TEST_F(TSPPairing, IdentityPerCategory)
{
    uint8_t pub1[32], priv1[32], pub2[32], priv2[32];
    ASSERT_EQ(TSPPairingGetIdentity("ident", pub1, priv1), 0);
    ASSERT_EQ(TSPPairingGetIdentity("ident", pub2, priv2), 0);
    EXPECT_EQ(hex(pub1, 32), hex(pub2, 32));
    EXPECT_EQ(hex(priv1, 32), hex(priv2, 32));
    // Survives a reload of the stores (read back from the file).
    TSPPairingReloadSharedCache();
    ASSERT_EQ(TSPPairingGetIdentity("ident", pub2, priv2), 0);
    EXPECT_EQ(hex(pub1, 32), hex(pub2, 32));
    // The public key is X25519(private, 9), as openssl derives it.
    std::string der = "302e020100300506032b656e04220420" + hex(priv1, 32);
    std::string derived =
        run("echo " + der +
            " | xxd -r -p | openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64");
    EXPECT_EQ(derived, hex(pub1, 32));

    // The file is private and holds neither key in the clear.
    struct stat st {};
    ASSERT_EQ(stat(storeFile("ident").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(storeFile("ident"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(hex(priv1, 32)), std::string::npos);
    EXPECT_EQ(text.str().find(hex(pub1, 32)), std::string::npos);

    // A stored public key of 63 characters is replaced by a fresh identity.
    TWKVStore *store = TSPSharedPairingStoreForCategory("ident");
    TWString *shortKey = TWStringWithCString(hex(pub1, 32).substr(0, 63).c_str(), 0);
    ASSERT_TRUE(TWKVStoreSetSecureStringForCString(store, shortKey, "my_pub_key"));
    TWObjectRelease(shortKey);
    ASSERT_EQ(TSPPairingGetIdentity("ident", pub2, priv2), 0);
    EXPECT_NE(hex(pub1, 32), hex(pub2, 32));
    uint8_t pub3[32], priv3[32];
    ASSERT_EQ(TSPPairingGetIdentity("ident", pub3, priv3), 0);
    EXPECT_EQ(hex(pub2, 32), hex(pub3, 32));

    // No category: a fresh pair each time.
    ASSERT_EQ(TSPPairingGetIdentity(nullptr, pub2, priv2), 0);
    ASSERT_EQ(TSPPairingGetIdentity(nullptr, pub3, priv3), 0);
    EXPECT_NE(hex(pub2, 32), hex(pub3, 32));
}

// Sets the peer's timed entry to `age` seconds ago.
void agePeer(const char *category, const uint8_t *peer, double age)
{
    TWKVStore *store = TSPSharedPairingStoreForCategory(category);
    TWDictionary *timed = TWDictionaryCopy(TWKVStoreDictionaryForCString(store, "timed_peers"));
    TWString *key = TWStringWithCString(hex(peer, 32).c_str(), 0);
    TWNumber *when = TWNumberWithDoubleValue(TWDateNowDouble() - age);
    TWDictionarySetObjectForKey(timed, when, key);
    TWKVStoreSetDictionaryForCString(store, timed, "timed_peers");
    TWObjectRelease(when);
    TWObjectRelease(key);
    TWObjectRelease(timed);
}

TEST_F(TSPPairing, SavedAndTimedPeers)
{
    // Type 3: saved without a timed entry; loads with the same session key.
    {
        Pair pair(3, "client3", "server3");
        ASSERT_TRUE(pair.run("1111", "1111"));
        const uint8_t *peer = TSPPairingContextGetPeerPublicKey(pair.server);
        EXPECT_FALSE(TSPPairingIsPeerKnown("server3", peer));
        ASSERT_TRUE(TSPPairingContextSavePeer(pair.server));
        EXPECT_TRUE(TSPPairingIsPeerKnown("server3", peer));
        EXPECT_FLOAT_EQ(TSPPairingGetEveryTimePinTimeRemaining("server3", peer), -1.0f);

        TSPPairingReloadSharedCache();
        TSPPairingContext *again = TSPPairingContextCreate(3, "server3");
        ASSERT_TRUE(TSPPairingContextLoadPeer(again, peer));
        uint8_t plain[32] = {1, 2, 3}, sealed[32], opened[32];
        ASSERT_TRUE(TSPPairingContextEncryptDecryptData(pair.client, plain, 32, sealed, true));
        ASSERT_TRUE(TSPPairingContextEncryptDecryptData(again, sealed, 32, opened, false));
        EXPECT_EQ(0, std::memcmp(plain, opened, 32));
        TSPPairingContextDestroy(again);

        // The session key is kept sealed (nonce, tag and 40 sealed bytes), not as plain hex.
        TWDictionary *saved =
            TWKVStoreDictionaryForCString(TSPSharedPairingStoreForCategory("server3"), "saved_peers");
        TWObject *value = TWDictionaryObjectForCKey(saved, hex(peer, 32).c_str());
        ASSERT_NE(value, nullptr);
        std::string stored = TWStringCString(value);
        EXPECT_EQ(stored.rfind("g1:", 0), 0u);
        EXPECT_EQ(stored.size(), 3u + 2 * (12 + 16 + 40));

        TSPPairingRemovePeer(hex(peer, 32).c_str(), "server3");
        EXPECT_FALSE(TSPPairingIsPeerKnown("server3", peer));
    }
    // Type 4: known within 300 s of the last pairing or use.
    {
        Pair pair(4, "client4", "server4");
        ASSERT_TRUE(pair.run("2222", "2222"));
        ASSERT_TRUE(TSPPairingContextSavePeer(pair.server));
        uint8_t peer[32];
        std::memcpy(peer, TSPPairingContextGetPeerPublicKey(pair.server), 32);
        struct Case {
            double age;
            bool known;
        } cases[] = {{10, true}, {299, true}, {301, false}, {-60, false}};
        for (const Case &c : cases) {
            agePeer("server4", peer, c.age);
            float remaining = TSPPairingGetEveryTimePinTimeRemaining("server4", peer);
            TSPPairingContext *context = TSPPairingContextCreate(4, "server4");
            EXPECT_EQ(TSPPairingContextLoadPeer(context, peer), c.known) << c.age;
            EXPECT_EQ(TSPPairingContextIsSessionKeyValid(context), c.known) << c.age;
            if (c.known) {
                EXPECT_NEAR(remaining, 300 - c.age, 5) << c.age;
                // A use restarts the clock.
                TSPPairingContextUpdatePeer(context);
                EXPECT_GT(TSPPairingGetEveryTimePinTimeRemaining("server4", peer), 295.0f);
            } else {
                EXPECT_FLOAT_EQ(remaining, -1.0f) << c.age;
            }
            TSPPairingContextDestroy(context);
        }
        EXPECT_TRUE(log.has(" remaining..."));
        // A timed entry of a wrong form counts as unknown.
        TWKVStore *store = TSPSharedPairingStoreForCategory("server4");
        TWDictionary *timed = TWDictionaryCopy(TWKVStoreDictionaryForCString(store, "timed_peers"));
        TWString *key = TWStringWithCString(hex(peer, 32).c_str(), 0);
        TWString *junk = TWStringWithCString("yesterday", 0);
        TWDictionarySetObjectForKey(timed, junk, key);
        TWKVStoreSetDictionaryForCString(store, timed, "timed_peers");
        TWObjectRelease(junk);
        TWObjectRelease(key);
        TWObjectRelease(timed);
        TSPPairingContext *context = TSPPairingContextCreate(4, "server4");
        EXPECT_FALSE(TSPPairingContextLoadPeer(context, peer));
        TSPPairingContextDestroy(context);

        TSPPairingClearKnownPeersForCategory("server4");
        EXPECT_FALSE(TSPPairingIsPeerKnown("server4", peer));
    }
    // Saving needs a peer, a key and a category.
    TSPPairingContext *bare = TSPPairingContextCreate(2, nullptr);
    EXPECT_FALSE(TSPPairingContextSavePeer(bare));
    EXPECT_TRUE(log.has("PinPairing: Attempting to save peer with no peer public!"));
    uint8_t peer[32] = {9};
    EXPECT_FALSE(TSPPairingContextLoadPeer(bare, peer));
    EXPECT_TRUE(log.has("PinPairing: Attempting to load a peer with no category set."));
    TSPPairingContextDestroy(bare);
    EXPECT_FALSE(TSPPairingIsPeerKnown("server4", nullptr));
}

// A session key sealed by python3-cryptography under the store key loads, and
// the handshake sealing under it matches `openssl enc -aes-128-cbc`; a tampered
// sealed value loads as unknown.
TEST_F(TSPPairing, SealingMatchesIndependentTools)
{
    const std::string storeKey = "e3a9170c5bd2486f93c1a5e7d02b8f46";
    Bytes session(40);
    for (size_t i = 0; i < session.size(); i++)
        session[i] = uint8_t(0x30 + i);
    std::string nonce = "00112233445566778899aabb";
    std::string sealed =
        run("/usr/bin/python3 -c \"import sys; from cryptography.hazmat.primitives.ciphers.aead "
            "import AESGCM; n=bytes.fromhex('" +
            nonce + "'); c=AESGCM(bytes.fromhex('" + storeKey + "')).encrypt(n, bytes.fromhex('" +
            hex(session.data(), session.size()) + "'), None); print((n + c[-16:] + c[:-16]).hex())\"");
    ASSERT_EQ(sealed.size(), 2u * (12 + 16 + 40)) << sealed;

    uint8_t peer[32];
    for (int i = 0; i < 32; i++)
        peer[i] = uint8_t(0xa0 + i);
    auto storeSealed = [&](const std::string &value) {
        TWKVStore *store = TSPSharedPairingStoreForCategory("tools");
        TWDictionary *saved = TWDictionaryWithCapacity(0);
        TWString *key = TWStringWithCString(hex(peer, 32).c_str(), 0);
        TWString *text = TWStringWithCString(value.c_str(), 0);
        TWDictionarySetObjectForKey(saved, text, key);
        TWKVStoreSetDictionaryForCString(store, saved, "saved_peers");
        TWObjectRelease(text);
        TWObjectRelease(key);
        TWObjectRelease(saved);
    };
    storeSealed("g1:" + sealed);
    TSPPairingContext *context = TSPPairingContextCreate(3, "tools");
    ASSERT_TRUE(TSPPairingContextLoadPeer(context, peer));

    uint8_t plain[32], out[32];
    for (int i = 0; i < 32; i++)
        plain[i] = uint8_t(i);
    ASSERT_TRUE(TSPPairingContextEncryptDecryptData(context, plain, 32, out, true));
    auto digest16 = [&](const char *label) {
        return run(std::string("(printf '") + label + "'; echo " + hex(session.data(), session.size()) +
                   " | xxd -r -p) | openssl dgst -sha512 -binary | head -c 16 | xxd -p -c 64");
    };
    std::string expected =
        run("echo " + hex(plain, 32) + " | xxd -r -p | openssl enc -aes-128-cbc -nopad -K " +
            digest16("KXQLinkageBrineKey") + " -iv " + digest16("KXQLinkageBrineIV") + " | xxd -p -c 64");
    EXPECT_EQ(expected.size(), 64u);
    EXPECT_EQ(hex(out, 32), expected);
    TSPPairingContextDestroy(context);

    // One changed byte of the sealed key: unknown, no key.
    std::string tampered = sealed;
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    storeSealed("g1:" + tampered);
    context = TSPPairingContextCreate(3, "tools");
    EXPECT_FALSE(TSPPairingContextLoadPeer(context, peer));
    EXPECT_FALSE(TSPPairingContextIsSessionKeyValid(context));
    // A plain hex key as older stores kept it is not taken either.
    storeSealed(hex(session.data(), session.size()));
    EXPECT_FALSE(TSPPairingContextLoadPeer(context, peer));
    TSPPairingContextDestroy(context);

    // The store key is a setting: another key cannot open what the default sealed.
    storeSealed("g1:" + sealed);
    uint8_t otherKey[16] = {1}, otherIV[16] = {2};
    TSPPairingSetStorageKeyAndIV(otherKey, otherIV);
    context = TSPPairingContextCreate(3, "tools");
    EXPECT_FALSE(TSPPairingContextLoadPeer(context, peer));
    Bytes defKey = unhex(storeKey), defIV = unhex("4d8b2e61f07ca395b84e1d27c6f0a593");
    TSPPairingSetStorageKeyAndIV(defKey.data(), defIV.data());
    EXPECT_TRUE(TSPPairingContextLoadPeer(context, peer));
    TSPPairingContextDestroy(context);
}

} // namespace
