// The AirPlay pairing store and identity, the legacy pair-setup and
// pair-verify in both roles, and the HomeKit-style key schedule.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pairing/AirPlayPairingInternal.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "pairing/pairing.h"
#include "twfoundation/twfoundation.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

const char *const kStore = "com.tarnwick.airplay-pairing-storage";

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

Bytes sha512(std::initializer_list<Bytes> parts)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    for (const Bytes &p : parts)
        EVP_DigestUpdate(ctx, p.data(), p.size());
    Bytes out(64);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

Bytes text(const char *s)
{
    return Bytes(s, s + std::strlen(s));
}

// Every test has its own configuration folder and opens the store afresh.
class Pairing : public testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mv-pairing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
    }
    void TearDown() override
    {
        AirPlayPairingSharedStorageCloseForTesting();
        fs::remove_all(root);
    }

    std::string stored(const char *key)
    {
        TWString *value = TWKVStoreGetSecureStringForCString(AirPlayPairingSharedStorage(), key);
        std::string out = value ? TWStringCString(value) : "(none)";
        TWObjectRelease(value);
        return out;
    }
    void put(const char *key, const std::string &value)
    {
        TWString *s = TWStringWithCString(value.c_str(), 0);
        TWKVStoreSetSecureStringForCString(AirPlayPairingSharedStorage(), s, key);
        TWObjectRelease(s);
    }
    std::vector<std::string> keys()
    {
        TWArray *array = TWKVStoreGetKeys(AirPlayPairingSharedStorage());
        std::vector<std::string> out;
        for (uint32_t i = 0; i < TWArrayCount(array); i++)
            out.push_back(TWStringCString(TWArrayObjectAtIndex(array, i)));
        TWObjectRelease(array);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string file()
    {
        std::ifstream in(root + "/config/" + kStore + ".json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root;
};

bool isLowerHex(const std::string &s, size_t length)
{
    return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool isUUID(const std::string &s)
{
    return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-' &&
           s.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

struct Step {
    int result;
    Bytes out;
    uint8_t done;
};

Step setup(AirPlayPairingContext *ctx, const Bytes &in, size_t capacity = 256)
{
    Step s{};
    s.out.assign(capacity, 0);
    size_t length = 0;
    s.result = AirPlayPairingContextProcessPairSetup(ctx, in.empty() ? nullptr : in.data(), in.size(),
                                                     s.out.data(), capacity, &length, &s.done);
    s.out.resize(s.result == 0 && length <= capacity ? length : 0);
    return s;
}

Step verify(AirPlayPairingContext *ctx, const Bytes &in, size_t capacity = 256)
{
    Step s{};
    s.out.assign(capacity, 0);
    size_t length = 0;
    s.result = AirPlayPairingContextProcessPairVerify(ctx, in.empty() ? nullptr : in.data(), in.size(),
                                                      s.out.data(), capacity, &length, &s.done);
    s.out.resize(length);
    return s;
}

// A client and a server context that have exchanged keys by pair-setup.
struct PairedContexts {
    AirPlayPairingContext *client = AirPlayPairingContextCreate(1);
    AirPlayPairingContext *server = AirPlayPairingContextCreate(0);
    PairedContexts()
    {
        TWString *receiver = TWStringWithCString("127.0.0.1:7000", 0);
        TWString *sender = TWStringWithCString("sender-1", 0);
        AirPlayPairingContexSetPeerIdentifier(client, receiver);
        AirPlayPairingContexSetPeerIdentifier(server, sender);
        TWObjectRelease(receiver);
        TWObjectRelease(sender);
        Step ps1 = setup(client, {});
        Step ps2 = setup(server, ps1.out);
        Step done = setup(client, ps2.out);
        EXPECT_EQ(done.result, 0);
        EXPECT_TRUE(done.done);
    }
    ~PairedContexts()
    {
        AirPlayPairingContextDestroy(client);
        AirPlayPairingContextDestroy(server);
    }
};

} // namespace

TEST_F(Pairing, FirstLaunchStoresTheIdentitySealed)
{
    // Without the store nothing is kept or found.
    AirPlayPairingContext *early = AirPlayPairingContextCreate(1);
    EXPECT_FALSE(early->identityPresent);
    EXPECT_FALSE(AirPlayPairingIsPeerKnown("anything"));
    AirPlayPairingClearKnownPeers();
    AirPlayPairingContextDestroy(early);
    EXPECT_FALSE(fs::exists(root + "/config/" + kStore + ".json"));

    ASSERT_NE(AirPlayPairingSharedStorage(), nullptr);
    EXPECT_EQ(AirPlayPairingSharedStorage(), AirPlayPairingSharedStorage());
    AirPlayPairingContext *ctx = AirPlayPairingContextCreate(1);
    std::string pub = stored("my_ed_pub"), priv = stored("my_ed_priv");
    EXPECT_TRUE(isLowerHex(pub, 64)) << pub;
    EXPECT_TRUE(isLowerHex(priv, 64));
    EXPECT_EQ(pub, hex(ctx->identityPublic, 32));
    // The private key is the Ed25519 seed: it gives the public key again.
    uint8_t derived[32], copy[32];
    ASSERT_TRUE(ed25519_create_keypair(derived, copy, unhex(priv).data()));
    EXPECT_EQ(hex(derived, 32), pub);
    // Sealed on disk, owner-only.
    std::string onDisk = file();
    EXPECT_EQ(onDisk.find(pub), std::string::npos);
    EXPECT_EQ(onDisk.find(priv), std::string::npos);
    EXPECT_EQ(fs::status(root + "/config/" + kStore + ".json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A plain context uses the MAC address (not stored); where there is none,
    // a stored UUID.
    TWString *mac = GetMacAddress(1);
    std::string identifier = TWStringCString(AirPlayPairingSessionGetPublicIdentifier(ctx));
    if (mac) {
        EXPECT_EQ(identifier, TWStringCString(mac));
        EXPECT_EQ(stored("my_public_identifier"), "(none)");
    } else {
        EXPECT_TRUE(isUUID(identifier));
        EXPECT_EQ(stored("my_public_identifier"), identifier);
    }
    TWObjectRelease(mac);

    // A HomeKit context stores a UUID, which every later context loads.
    AirplayHomeKitPairingCtx *homeKit = AirplayHomeKitPairingCtxCreate(1);
    std::string uuid = stored("my_public_identifier");
    EXPECT_TRUE(isUUID(uuid)) << uuid;
    EXPECT_EQ(TWStringCString(AirPlayPairingSessionGetPublicIdentifier(homeKit->pairing)), uuid);
    AirPlayPairingContext *later = AirPlayPairingContextCreate(0);
    EXPECT_EQ(TWStringCString(AirPlayPairingSessionGetPublicIdentifier(later)), uuid);
    EXPECT_EQ(hex(later->identityPublic, 32), pub); // one identity for all
    AirplayHomeKitPairingContextDestroy(homeKit);
    AirPlayPairingContextDestroy(later);
    AirPlayPairingContextDestroy(ctx);
}

TEST_F(Pairing, StoredValueLengths)
{
    AirPlayPairingSharedStorage();
    std::string key64(64, 'a'), key63(63, 'a'), key65 = key64 + "\n", key66 = key64 + "ab";
    struct Case {
        std::string value;
        bool known;
    } cases[] = {{key64, true}, {key65, true}, {key63, false}, {key66, false}, {std::string(64, 'g'), true}};
    for (const Case &c : cases) {
        put("receiver", c.value);
        EXPECT_EQ(AirPlayPairingIsPeerKnown("receiver"), c.known) << c.value.size();
    }
    // A value of the right length but not hex is known yet does not load.
    AirPlayPairingContext *ctx = AirPlayPairingContextCreate(1);
    AirPlayPairingSessionLoadPeer(ctx, "receiver");
    EXPECT_FALSE(ctx->paired);
    put("receiver", key66);
    AirPlayPairingSessionLoadPeer(ctx, "receiver");
    EXPECT_FALSE(ctx->paired);
    put("receiver", key65);
    AirPlayPairingSessionLoadPeer(ctx, "receiver");
    EXPECT_TRUE(ctx->paired);
    uint8_t expected[32];
    std::memset(expected, 0xaa, 32);
    EXPECT_TRUE(AirPlayPairingSessionCheckPeer(ctx, expected));
    AirPlayPairingContextDestroy(ctx);

    // A stored public key of 63 characters counts as none: a new identity.
    std::string oldPub = stored("my_ed_pub");
    put("my_ed_pub", oldPub.substr(0, 63));
    AirPlayPairingContext *fresh = AirPlayPairingContextCreate(1);
    EXPECT_TRUE(isLowerHex(stored("my_ed_pub"), 64));
    EXPECT_NE(stored("my_ed_pub"), oldPub);
    EXPECT_EQ(stored("my_ed_pub"), hex(fresh->identityPublic, 32));
    AirPlayPairingContextDestroy(fresh);

    // A public key that does not belong to the stored seed is not used either.
    std::string pub = stored("my_ed_pub");
    put("my_ed_pub", std::string(64, '0'));
    AirPlayPairingContext *mismatch = AirPlayPairingContextCreate(1);
    EXPECT_NE(hex(mismatch->identityPublic, 32), std::string(64, '0'));
    EXPECT_EQ(stored("my_ed_pub"), hex(mismatch->identityPublic, 32));
    AirPlayPairingContextDestroy(mismatch);
}

TEST_F(Pairing, ClearKnownPeersKeepsTheIdentity)
{
    AirPlayPairingSharedStorage();
    AirPlayPairingContext *ctx = AirPlayPairingContextCreate(1);
    put("my_public_identifier", "11111111-2222-4333-8444-555555555555");
    uint8_t ltpk[32] = {1, 2, 3};
    AirPlayPairingSessionSavePeer(ctx, ltpk, "10.0.0.2:7000");
    AirPlayPairingSessionSavePeer(ctx, ltpk, "AA:BB:CC:DD:EE:FF");
    AirPlayPairingSessionSaveUuid("uuid-for-callers");
    EXPECT_TRUE(AirPlayPairingIsPeerKnown("10.0.0.2:7000"));
    AirPlayPairingClearPeer("10.0.0.2:7000");
    EXPECT_FALSE(AirPlayPairingIsPeerKnown("10.0.0.2:7000"));
    EXPECT_TRUE(AirPlayPairingIsPeerKnown("AA:BB:CC:DD:EE:FF"));

    AirPlayPairingClearKnownPeers();
    EXPECT_EQ(keys(), (std::vector<std::string>{"my_ed_priv", "my_ed_pub"}));
    // Written once, with the same result after a restart.
    AirPlayPairingSharedStorageCloseForTesting();
    AirPlayPairingSharedStorage();
    EXPECT_EQ(keys(), (std::vector<std::string>{"my_ed_priv", "my_ed_pub"}));
    AirPlayPairingContextDestroy(ctx);
}

TEST_F(Pairing, ValuesSurviveARestart)
{
    AirPlayPairingSharedStorage();
    AirPlayPairingContext *first = AirPlayPairingContextCreate(1);
    std::string identity = hex(first->identityPublic, 32);
    uint8_t ltpk[32];
    std::memset(ltpk, 0x5c, 32);
    AirPlayPairingSessionSavePeer(first, ltpk, "receiver-a");
    AirPlayPairingSessionSaveUuid("0f0e0d0c-0b0a-4908-8706-050403020100");
    AirPlayPairingContextDestroy(first);

    AirPlayPairingSharedStorageCloseForTesting();
    AirPlayPairingSharedStorage();
    AirPlayPairingContext *second = AirPlayPairingContextCreate(1);
    EXPECT_EQ(hex(second->identityPublic, 32), identity);
    TWString *peer = TWStringWithCString("receiver-a", 0);
    AirPlayPairingContexSetPeerIdentifier(second, peer);
    TWObjectRelease(peer);
    EXPECT_TRUE(AirPlayPairingContextIsPaired(second));
    EXPECT_TRUE(AirPlayPairingSessionCheckPeer(second, ltpk));

    char *copy = nullptr;
    AirPlayPairingSessionLoadUuid(&copy, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "0f0e0d0c-0b0a-4908-8706-050403020100");
    std::free(copy);
    char small[9];
    char *buffer = small;
    AirPlayPairingSessionLoadUuid(&buffer, sizeof(small));
    EXPECT_STREQ(small, "0f0e0d0c"); // cut to the buffer, terminated
    AirPlayPairingContextDestroy(second);
}

TEST_F(Pairing, WithoutAMACAddressTheIdentifierIsAStoredUUID)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        AirPlayPairingSharedStorage();
        AirPlayPairingContext *ctx = AirPlayPairingContextCreate(1);
        std::string identifier = TWStringCString(AirPlayPairingSessionGetPublicIdentifier(ctx));
        bool ok = isUUID(identifier) && stored("my_public_identifier") == identifier;
        AirPlayPairingContext *next = AirPlayPairingContextCreate(1);
        ok = ok && identifier == TWStringCString(AirPlayPairingSessionGetPublicIdentifier(next));
        AirPlayPairingContextDestroy(next);
        AirPlayPairingContextDestroy(ctx);
        AirPlayPairingSharedStorageCloseForTesting();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Pairing, LegacyRoundTripAndLayouts)
{
    AirPlayPairingSharedStorage();
    AirPlayPairingContext *client = AirPlayPairingContextCreate(1);
    AirPlayPairingContext *server = AirPlayPairingContextCreate(0);
    // Two contexts of one installation share the identity; give the server its own.
    server->identityPresent = 0;
    ASSERT_EQ(AirPlayPairingSessionGetIdentity(server, 0, nullptr, nullptr), 0);
    TWString *receiver = TWStringWithCString("127.0.0.1:7000", 0);
    AirPlayPairingContexSetPeerIdentifier(client, receiver);
    EXPECT_FALSE(AirPlayPairingContextIsPaired(client));

    // PS1: the client's public key.
    Step ps1 = setup(client, {});
    ASSERT_EQ(ps1.result, 0);
    EXPECT_EQ(ps1.out, Bytes(client->identityPublic, client->identityPublic + 32));
    EXPECT_FALSE(ps1.done);
    Step ps2 = setup(server, ps1.out);
    ASSERT_EQ(ps2.result, 0);
    EXPECT_EQ(ps2.out, Bytes(server->identityPublic, server->identityPublic + 32));
    Step ps3 = setup(client, ps2.out);
    EXPECT_EQ(ps3.result, 0);
    EXPECT_TRUE(ps3.done);
    EXPECT_EQ(ps3.out.size(), 32u);
    EXPECT_TRUE(AirPlayPairingIsPeerKnown("127.0.0.1:7000"));
    EXPECT_TRUE(AirPlayPairingContextIsPaired(client));

    // PV1: 01 00 00 00, X25519 key, Ed25519 key.
    Step pv1 = verify(client, {});
    ASSERT_EQ(pv1.result, 0);
    ASSERT_EQ(pv1.out.size(), 68u);
    EXPECT_EQ(Bytes(pv1.out.begin(), pv1.out.begin() + 4), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(Bytes(pv1.out.begin() + 36, pv1.out.end()), ps1.out);
    EXPECT_FALSE(pv1.done);

    Step pv2 = verify(server, pv1.out);
    ASSERT_EQ(pv2.result, 0);
    ASSERT_EQ(pv2.out.size(), 96u);
    // The server's signature, opened independently: AES-128-CTR under the
    // labels' digests, Ed25519 over server key | client key.
    Bytes secret(server->sharedSecret, server->sharedSecret + 32);
    Bytes key = sha512({text("Pair-Verify-AES-Key"), secret}),
          iv = sha512({text("Pair-Verify-AES-IV"), secret});
    EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(aes, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
    uint8_t signature[64];
    int n = 0;
    EVP_EncryptUpdate(aes, signature, &n, pv2.out.data() + 32, 64);
    Bytes signed1(pv2.out.begin(), pv2.out.begin() + 32);
    signed1.insert(signed1.end(), pv1.out.begin() + 4, pv1.out.begin() + 36);
    EXPECT_TRUE(ed25519_verify(signature, signed1.data(), 64, server->identityPublic));

    Step pv3 = verify(client, pv2.out);
    ASSERT_EQ(pv3.result, 0);
    ASSERT_EQ(pv3.out.size(), 68u);
    EXPECT_EQ(Bytes(pv3.out.begin(), pv3.out.begin() + 4), (Bytes{0, 0, 0, 0}));
    EXPECT_FALSE(pv3.done);
    // The client's signature takes the next 64 bytes of the same keystream.
    EVP_EncryptUpdate(aes, signature, &n, pv3.out.data() + 4, 64);
    EVP_CIPHER_CTX_free(aes);
    Bytes signed2(pv1.out.begin() + 4, pv1.out.begin() + 36);
    signed2.insert(signed2.end(), pv2.out.begin(), pv2.out.begin() + 32);
    EXPECT_TRUE(ed25519_verify(signature, signed2.data(), 64, client->identityPublic));

    Step last = verify(server, pv3.out);
    EXPECT_EQ(last.result, 0);
    EXPECT_TRUE(last.done);
    EXPECT_TRUE(last.out.empty());
    EXPECT_EQ(Bytes(client->sharedSecret, client->sharedSecret + 32), secret);
    EXPECT_EQ(Bytes(client->ownX25519Private, client->ownX25519Private + 32), Bytes(32, 0)); // wiped

    // Derivations on the shared secret agree on both sides.
    uint8_t a[16], b[16], c[16], d[16];
    AirPlayPairingContextDeriveKey(client, "label", 5, "other", 5, a, b);
    AirPlayPairingContextDeriveKey(server, "label", 5, nullptr, 0, c, nullptr);
    EXPECT_EQ(Bytes(a, a + 16), Bytes(c, c + 16));
    Bytes expected = sha512({text("label"), secret});
    EXPECT_EQ(Bytes(a, a + 16), Bytes(expected.begin(), expected.begin() + 16));
    EXPECT_NE(Bytes(a, a + 16), Bytes(b, b + 16));
    uint8_t streamSecret[16] = {9};
    AirPlayPairingContextDerive128KeyIVWith128KeySecret(nullptr, "K", "I", streamSecret, c, d);
    expected = sha512({text("K"), Bytes(streamSecret, streamSecret + 16)});
    EXPECT_EQ(Bytes(c, c + 16), Bytes(expected.begin(), expected.begin() + 16));

    // The client ends in state 4; a call without input goes back to 1.
    EXPECT_EQ(AirPlayPairingContextGetVerifyState(client), kAirPlayPairingVerifyClientDone);
    EXPECT_EQ(verify(client, {}).result, 0);
    EXPECT_EQ(AirPlayPairingContextGetVerifyState(client), kAirPlayPairingVerifyClientStart);

    TWObjectRelease(receiver);
    AirPlayPairingContextDestroy(client);
    AirPlayPairingContextDestroy(server);
}

TEST_F(Pairing, TamperedOrMisSizedMessagesFailAndReset)
{
    AirPlayPairingSharedStorage();
    struct ClientCase {
        const char *name;
        void (*mutate)(Bytes &pv2, AirPlayPairingContext *client);
        size_t capacity;
    } clientCases[] = {
        {"bad signature", [](Bytes &m, AirPlayPairingContext *) { m[40] ^= 1; }, 256},
        {"short", [](Bytes &m, AirPlayPairingContext *) { m.pop_back(); }, 256},
        {"long", [](Bytes &m, AirPlayPairingContext *) { m.push_back(0); }, 256},
        {"empty", [](Bytes &m, AirPlayPairingContext *) { m.clear(); }, 256},
        {"other server key", [](Bytes &, AirPlayPairingContext *c) { c->peerLTPK[0] ^= 1; }, 256},
        {"low-order X25519 key",
         [](Bytes &m, AirPlayPairingContext *) { std::fill(m.begin(), m.begin() + 32, 0); }, 256},
        {"no room for PV3", [](Bytes &, AirPlayPairingContext *) {}, 67},
    };
    for (const ClientCase &c : clientCases) {
        SCOPED_TRACE(c.name);
        PairedContexts p;
        Step pv1 = verify(p.client, {});
        Step pv2 = verify(p.server, pv1.out);
        ASSERT_EQ(pv2.result, 0);
        c.mutate(pv2.out, p.client);
        Step pv3 = verify(p.client, pv2.out, c.capacity);
        EXPECT_EQ(pv3.result, -1);
        EXPECT_TRUE(pv3.out.empty());
        EXPECT_EQ(AirPlayPairingContextGetVerifyState(p.client), kAirPlayPairingVerifyClientStart);
        EXPECT_EQ(Bytes(p.client->sharedSecret, p.client->sharedSecret + 32), Bytes(32, 0));
    }

    struct ServerCase {
        const char *name;
        bool atPV3;
        void (*mutate)(Bytes &message);
        size_t capacity;
    } serverCases[] = {
        {"PV1 short", false, [](Bytes &m) { m.pop_back(); }, 256},
        {"PV1 long", false, [](Bytes &m) { m.push_back(0); }, 256},
        {"head only", false, [](Bytes &m) { m.resize(4); }, 256},
        {"less than a head", false, [](Bytes &m) { m.resize(3); }, 256},
        {"PV1 with another known client key", false, [](Bytes &m) { m[40] ^= 1; }, 256},
        {"no room for PV2", false, [](Bytes &) {}, 95},
        {"PV3 bad signature", true, [](Bytes &m) { m[10] ^= 1; }, 256},
        {"PV3 short", true, [](Bytes &m) { m.pop_back(); }, 256},
    };
    for (const ServerCase &c : serverCases) {
        SCOPED_TRACE(c.name);
        PairedContexts p;
        Step pv1 = verify(p.client, {});
        Bytes message = pv1.out;
        if (c.atPV3) {
            Step pv2 = verify(p.server, pv1.out);
            message = verify(p.client, pv2.out).out;
        }
        c.mutate(message);
        Step out = verify(p.server, message, c.capacity);
        EXPECT_EQ(out.result, -1);
        EXPECT_FALSE(out.done);
        EXPECT_EQ(AirPlayPairingContextGetVerifyState(p.server), kAirPlayPairingVerifyServerStart);
    }

    // Pair-setup: a server key of the wrong length, or steps out of order.
    PairedContexts p;
    AirPlayPairingContext *fresh = AirPlayPairingContextCreate(1);
    setup(fresh, {});
    EXPECT_EQ(setup(fresh, Bytes(31, 1)).result, -1);
    EXPECT_EQ(setup(p.server, Bytes(33, 1)).result, -1);
    EXPECT_EQ(setup(fresh, {}, 31).result, -1);
    AirPlayPairingContextDestroy(fresh);
}

TEST_F(Pairing, ServerRestartsVerifyOnAFlaggedHead)
{
    AirPlayPairingSharedStorage();
    PairedContexts p;
    Step pv1 = verify(p.client, {});
    ASSERT_EQ(verify(p.server, pv1.out).result, 0);
    // The client starts over (state 5 also starts); the head's bit 0 restarts the server.
    p.client->verifyState = kAirPlayPairingVerifyClientRestart;
    Step again = verify(p.client, {});
    ASSERT_EQ(again.result, 0);
    Step pv2 = verify(p.server, again.out);
    ASSERT_EQ(pv2.result, 0);
    Step pv3 = verify(p.client, pv2.out);
    ASSERT_EQ(pv3.result, 0);
    Step last = verify(p.server, pv3.out);
    EXPECT_EQ(last.result, 0);
    EXPECT_TRUE(last.done);
    EXPECT_EQ(std::memcmp(p.client->sharedSecret, p.server->sharedSecret, 32), 0);
}

// ---- HomeKit-style key schedule ----

TEST_F(Pairing, PairVerifyKeysAreMirrored)
{
    AirPlayPairingSharedStorage();
    AirplayHomeKitPairingCtx *controller = AirplayHomeKitPairingCtxCreate(1);
    AirplayHomeKitPairingCtx *accessory = AirplayHomeKitPairingCtxCreate(0);
    // The controller knows the accessory's key (as after pair-setup).
    std::memcpy(controller->pairing->peerLTPK, accessory->pairing->identityPublic, 32);
    controller->pairing->paired = 1;
    Step pv1 = verify(controller->pairing, {});
    Step pv2 = verify(accessory->pairing, pv1.out);
    Step pv3 = verify(controller->pairing, pv2.out);
    ASSERT_EQ(verify(accessory->pairing, pv3.out).result, 0);
    controller->verifyState = accessory->verifyState = 4;
    AirplayHomeKitPairingDeriveSessionKeys(controller);
    AirplayHomeKitPairingDeriveSessionKeys(accessory);

    auto slot = [](AirplayHomeKitPairingCtx *c, int i) { return Bytes(c->slots[i], c->slots[i] + 32); };
    EXPECT_EQ(slot(controller, kAirplayHomeKitSlotControlRead),
              slot(accessory, kAirplayHomeKitSlotControlWrite));
    EXPECT_EQ(slot(controller, kAirplayHomeKitSlotControlWrite),
              slot(accessory, kAirplayHomeKitSlotControlRead));
    EXPECT_EQ(slot(controller, kAirplayHomeKitSlotEventsRead),
              slot(accessory, kAirplayHomeKitSlotEventsWrite));
    EXPECT_EQ(slot(controller, kAirplayHomeKitSlotEventsWrite),
              slot(accessory, kAirplayHomeKitSlotEventsRead));
    EXPECT_NE(slot(controller, kAirplayHomeKitSlotControlRead),
              slot(controller, kAirplayHomeKitSlotControlWrite));
    EXPECT_NE(slot(controller, kAirplayHomeKitSlotControlRead), Bytes(32, 0));

    // Seven 32-byte values; the data-stream slots stay zero here.
    TWDictionary *cryptors = AirplayHomeKitPairingGetCryptors(controller);
    EXPECT_EQ(TWDictionaryCount(cryptors), 7u);
    const char *names[] = {"key",          "control-read", "control-write", "events-read",
                           "events-write", "ds-read",      "ds-write"};
    for (int i = 0; i < 7; i++) {
        TWData *value = TWDictionaryObjectForCKey(cryptors, names[i]);
        ASSERT_NE(value, nullptr) << names[i];
        EXPECT_EQ(Bytes(TWDataGetBytes(value), TWDataGetBytes(value) + TWDataGetLength(value)),
                  slot(controller, i));
    }
    EXPECT_EQ(slot(controller, kAirplayHomeKitSlotDataStreamRead), Bytes(32, 0));
    TWObjectRelease(cryptors);

    // Data-stream keys from the shared secret: both sides alike.
    uint8_t out1[32], in1[32], out2[32], in2[32];
    ASSERT_TRUE(AirplayHomeKitPairingDeriveAudioStreamKey(controller, 7, out1, in1));
    ASSERT_TRUE(AirplayHomeKitPairingDeriveAudioStreamKey(accessory, 7, out2, in2));
    EXPECT_EQ(Bytes(out1, out1 + 32), Bytes(out2, out2 + 32));
    EXPECT_NE(Bytes(out1, out1 + 32), Bytes(in1, in1 + 32));
    AirplayHomeKitPairingContextDestroy(controller);
    AirplayHomeKitPairingContextDestroy(accessory);
}

TEST_F(Pairing, StreamKeySaltsAndKeyDerivations)
{
    AirPlayPairingSharedStorage();
    AirplayHomeKitPairingCtx *ctx = AirplayHomeKitPairingCtxCreate(1);
    // Without K (and without a pair-verify) nothing is derived or written.
    uint8_t a[32], b[32], key[16], iv[16], info[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    std::memset(a, 0xEE, 32);
    EXPECT_FALSE(AirplayHomeKitPairingDeriveAudioStreamKey(ctx, 1, a, b));
    EXPECT_FALSE(AirplayHomeKitPairingDeriveKey(ctx, "salt", info, a));
    EXPECT_FALSE(AirplayHomeKitPairingDeriveScreenStreamKeyIV(ctx, 1, key, iv));
    EXPECT_FALSE(AirplayHomeKitPairingDeriveTransientKeys(ctx));
    EXPECT_EQ(Bytes(a, a + 32), Bytes(32, 0xEE));
    EXPECT_EQ(AirplayHomeKitPairingCopyComputedKey(ctx), nullptr);

    // Salts print the low 32 bits signed: fixtures made by openssl kdf.
    std::ifstream in(std::string(MV_FIXTURES_DIR) + "/pairing/hkdf.txt");
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string f;
        while (fields >> f)
            row.push_back(f);
        if (row.size() == 5 && row[0] == std::string(64, 'a')) rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 4u);
    std::memset(ctx->pairing->sharedSecret, 0xaa, 32);
    ctx->verifyState = 4;
    ASSERT_TRUE(AirplayHomeKitPairingDeriveAudioStreamKey(ctx, 0xFFFFFFFFull, a, b)); // "-1"
    EXPECT_EQ(hex(a, 32), rows[0][4]);
    EXPECT_EQ(hex(b, 32), rows[1][4]);
    ASSERT_TRUE(AirplayHomeKitPairingDeriveAudioStreamKey(ctx, (1ull << 32) + 5, a, b)); // "5"
    EXPECT_EQ(hex(a, 32), rows[2][4]);
    EXPECT_EQ(hex(b, 32), rows[3][4]);

    // With K: the screen-stream label widens the id with its sign.
    Bytes K(64);
    for (size_t i = 0; i < K.size(); i++)
        K[i] = uint8_t(i * 7);
    ASSERT_TRUE(AirplayHomeKitPairingSetComputedKey(ctx, K.data(), K.size()));
    ASSERT_TRUE(AirplayHomeKitPairingDeriveScreenStreamKeyIV(ctx, -1, key, iv));
    Bytes expectKey = sha512({text("AirPlayStreamKey18446744073709551615"), K});
    Bytes expectIV = sha512({text("AirPlayStreamIV18446744073709551615"), K});
    EXPECT_EQ(Bytes(key, key + 16), Bytes(expectKey.begin(), expectKey.begin() + 16));
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(expectIV.begin(), expectIV.begin() + 16));
    ASSERT_TRUE(AirplayHomeKitPairingDeriveKey(ctx, "MFi-SAP-Salt", info, a));
    uint8_t direct[32];
    crypto_hkdf2(K.data(), 64, "MFi-SAP-Salt", 12, info, 8, 32, direct);
    EXPECT_EQ(Bytes(a, a + 32), Bytes(direct, direct + 32));
    TWData *copy = AirplayHomeKitPairingCopyComputedKey(ctx);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Bytes(TWDataGetBytes(copy), TWDataGetBytes(copy) + TWDataGetLength(copy)), K);
    TWObjectRelease(copy);
    TWData *derived = AirplayHomeKitPairingCopyDerivedKey(ctx);
    EXPECT_EQ(TWDataGetLength(derived), 32u);
    TWObjectRelease(derived);

    // Transient pair-setup on the accessory: control keys from K, mirrored labels.
    AirplayHomeKitPairingCtx *accessory = AirplayHomeKitPairingCtxCreate(0);
    ASSERT_TRUE(AirplayHomeKitPairingSetComputedKey(accessory, K.data(), K.size()));
    ASSERT_TRUE(AirplayHomeKitPairingDeriveTransientKeys(accessory));
    uint8_t controlRead[32];
    crypto_hkdf2(K.data(), 64, "Control-Salt", 12, "Control-Write-Encryption-Key", 28, 32, controlRead);
    EXPECT_EQ(std::memcmp(accessory->slots[kAirplayHomeKitSlotControlRead], controlRead, 32), 0);
    AirplayHomeKitPairingContextDestroy(accessory);
    AirplayHomeKitPairingContextDestroy(ctx);
}

TEST(PairingIdentifiers, GeneratedIdentifiersAreRandomUUIDs)
{
    TWString *a = MVOAirplayMediaConnectionGenerateIdentifier();
    TWString *b = MVOAirplayMediaConnectionGenerateIdentifier();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(isUUID(TWStringCString(a)));
    EXPECT_STRNE(TWStringCString(a), TWStringCString(b));
    TWObjectRelease(a);
    TWObjectRelease(b);
    uint8_t bytes[64] = {};
    EXPECT_TRUE(AirPlayRandomBytes(bytes, sizeof(bytes)));
    EXPECT_NE(Bytes(bytes, bytes + 64), Bytes(64, 0));
}

// The store's sealing key and IV are a setting: values sealed under one key
// are read back under it, not under another, and a change reaches the store
// already open.
TEST_F(Pairing, StorageKeyAndIVSealTheStore)
{
    // The built-in key and IV, to put back at the end.
    const uint8_t builtInKey[16] = {0x61, 0xfd, 0x3a, 0x8e, 0x07, 0xc4, 0xb9, 0x52,
                                    0xd6, 0xa0, 0xe8, 0x3f, 0x14, 0xc7, 0xb2, 0x9d};
    const uint8_t builtInIV[16] = {0xb0, 0x7e, 0x52, 0xd1, 0x9a, 0x4c, 0x8f, 0x36,
                                   0x27, 0xe5, 0xb1, 0xd0, 0x9c, 0x4a, 0x7f, 0x32};
    uint8_t key[16], iv[16];
    std::memset(key, 0x11, sizeof(key));
    std::memset(iv, 0x22, sizeof(iv));

    put("probe", "sealed under the built-in key");
    AirPlayPairingSharedStorageCloseForTesting();
    AirPlayPairingSetStorageKeyAndIV(key, iv);
    EXPECT_NE(stored("probe"), "sealed under the built-in key");
    put("probe-2", "sealed under the new key");
    EXPECT_EQ(file().find("sealed under the new key"), std::string::npos);
    AirPlayPairingSharedStorageCloseForTesting();
    EXPECT_EQ(stored("probe-2"), "sealed under the new key");

    AirPlayPairingSetStorageKeyAndIV(builtInKey, builtInIV); // the open store follows
    EXPECT_EQ(stored("probe"), "sealed under the built-in key");
    EXPECT_NE(stored("probe-2"), "sealed under the new key");
}
