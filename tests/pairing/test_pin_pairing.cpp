// PIN pairing: a client against our own server through messages 1 to 6, the
// sealed keys opened by python3-cryptography's AES-GCM, wrong PINs and
// messages that must be refused.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pairing/AirPlayPinPairingInternal.h"
#include "pairing/pairing.h"
#include "pairing_test_support.h"
#include "twfoundation/twfoundation.h"

using namespace pairing_test;

namespace {

struct Message {
    int result = -1;
    Bytes body;
};

Message step(AirPlayPinPairingContext *context, const Bytes &input)
{
    uint8_t *out = reinterpret_cast<uint8_t *>(1); // must be cleared
    uint32_t outLength = 99;
    Message m;
    m.result =
        AirPlayPinPairingProcessPinSetup(context, input.data(), uint32_t(input.size()), &out, &outLength);
    if (out)
        m.body.assign(out, out + outLength);
    else
        EXPECT_EQ(outLength, 0u);
    std::free(out);
    return m;
}

// A binary property list of string and data values.
Bytes plist(std::initializer_list<std::pair<const char *, TWObject *>> values)
{
    TWDictionary *dictionary = TWDictionaryWithCapacity(4);
    for (const auto &v : values) {
        TWString *key = TWStringWithCString(v.first, 0);
        TWDictionarySetObjectForKey(dictionary, v.second, key);
        TWObjectRelease(key);
        TWObjectRelease(v.second);
    }
    TWData *encoded = TWPlistEncode(dictionary, kTWPlistFormatBinary);
    Bytes out(TWDataGetBytes(encoded), TWDataGetBytes(encoded) + TWDataGetLength(encoded));
    TWObjectRelease(encoded);
    TWObjectRelease(dictionary);
    return out;
}

TWObject *tw_data(const Bytes &bytes)
{
    return TWDataWithBytes(bytes.data(), uint32_t(bytes.size()));
}

TWObject *text(const char *s)
{
    return TWStringWithCString(s, 0);
}

Bytes value(const Bytes &body, const char *key)
{
    TWData *encoded = TWDataWithBytes(body.data(), uint32_t(body.size()));
    TWObject *decoded = TWPlistDecode(encoded);
    TWObject *v = TWDictionaryObjectForCKey(decoded, key);
    Bytes out;
    if (v && TWObjectGetType(v) == kTWObjectTypeData)
        out.assign(TWDataGetBytes(v), TWDataGetBytes(v) + TWDataGetLength(v));
    TWObjectRelease(decoded);
    TWObjectRelease(encoded);
    return out;
}

Bytes sha512Prefix(const char *label, const uint8_t *K, size_t length)
{
    uint8_t digest[64];
    unsigned int n = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha512(), nullptr);
    EVP_DigestUpdate(md, label, strlen(label));
    EVP_DigestUpdate(md, K, length);
    EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    return Bytes(digest, digest + 16);
}

Bytes plus(Bytes iv, int n)
{
    while (n-- > 0)
        for (int i = 15; i >= 0; i--)
            if (++iv[size_t(i)] != 0) break;
    return iv;
}

void giveIdentity(AirPlayPairingContext *p)
{
    p->identityPresent = 0;
    ASSERT_EQ(AirPlayPairingSessionGetIdentity(p, 0, nullptr, nullptr), 0);
}

class PinPairing : public StoreTest {
  protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        serverPairing = AirPlayPairingContextCreate(0);
        clientPairing = AirPlayPairingContextCreate(1);
        giveIdentity(serverPairing);
        TWString *address = TWStringWithCString("192.168.1.20", 0);
        AirPlayPairingContexSetPeerIdentifier(clientPairing, address);
        TWObjectRelease(address);
    }
    void TearDown() override
    {
        AirPlayPinPairingContextDestroy(server);
        AirPlayPinPairingContextDestroy(client);
        AirPlayPairingContextDestroy(serverPairing);
        AirPlayPairingContextDestroy(clientPairing);
        StoreTest::TearDown();
    }
    void make(const char *serverPin, const char *clientPin)
    {
        server = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleServer);
        client = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleClient);
        AirPlayPinPairingContextSetPairingContext(server, serverPairing);
        AirPlayPinPairingContextSetPairingContext(client, clientPairing);
        AirPlayPinPairingContextSetPassword(server, serverPin);
        AirPlayPinPairingContextSetPassword(client, clientPin);
        ASSERT_EQ(AirPlayPinPairingContextSetUsername(client, "AA:BB:CC:DD:EE:FF"), 0);
    }
    Bytes first() { return plist({{"method", text("pin")}, {"user", text("AA:BB:CC:DD:EE:FF")}}); }

    AirPlayPairingContext *serverPairing = nullptr;
    AirPlayPairingContext *clientPairing = nullptr;
    AirPlayPinPairingContext *server = nullptr;
    AirPlayPinPairingContext *client = nullptr;
};

TEST_F(PinPairing, ClientAgainstServer)
{
    make("4827", "4827");
    EXPECT_EQ(AirPlayPinPairingGetPairState(client), 3u);
    EXPECT_EQ(AirPlayPinPairingGetPairState(server), 0u);
    Message m2 = step(server, first());
    ASSERT_EQ(m2.result, 0);
    EXPECT_EQ(value(m2.body, "pk").size(), 256u);
    EXPECT_EQ(value(m2.body, "salt").size(), 16u);
    Message m3 = step(client, m2.body);
    ASSERT_EQ(m3.result, 0);
    EXPECT_EQ(value(m3.body, "pk").size(), 256u);
    EXPECT_EQ(value(m3.body, "proof").size(), 20u);
    Message m4 = step(server, m3.body);
    ASSERT_EQ(m4.result, 0);
    Message m5 = step(client, m4.body);
    ASSERT_EQ(m5.result, 0);
    Message m6 = step(server, m5.body);
    ASSERT_EQ(m6.result, 0);
    Message end = step(client, m6.body);
    EXPECT_EQ(end.result, 0);
    EXPECT_TRUE(end.body.empty());
    EXPECT_EQ(AirPlayPinPairingGetPairState(client), 6u);
    EXPECT_EQ(AirPlayPinPairingGetPairState(server), 2u);

    // Each side holds the other's key; the client stored the receiver under the connection's address.
    EXPECT_TRUE(AirPlayPairingContextIsPaired(clientPairing));
    EXPECT_EQ(AirPlayPairingContextGetVerifyState(clientPairing), 1u);
    EXPECT_TRUE(AirPlayPairingSessionCheckPeer(clientPairing, serverPairing->identityPublic));
    EXPECT_TRUE(AirPlayPairingSessionCheckPeer(serverPairing, clientPairing->identityPublic));
    TWString *stored = TWKVStoreGetSecureStringForCString(AirPlayPairingSharedStorage(), "192.168.1.20");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(TWStringCString(stored)), hex(serverPairing->identityPublic, 32));
    TWObjectRelease(stored);
    EXPECT_TRUE(log.has("PIN pairing could not save peer without identifier, state 2"));

    // Messages 5 and 6 open with an independent AES-GCM at IV + 1 and IV + 2.
    ASSERT_EQ(client->KLength, 40u);
    Bytes key = sha512Prefix("Pair-Setup-AES-Key", client->K, client->KLength);
    Bytes iv = sha512Prefix("Pair-Setup-AES-IV", client->K, client->KLength);
    auto sealed = [](const Bytes &body) {
        Bytes out = value(body, "epk");
        Bytes tag = value(body, "authTag");
        EXPECT_EQ(out.size(), 32u);
        EXPECT_EQ(tag.size(), 16u);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    };
    EXPECT_EQ(pythonOpen("gcm", key, plus(iv, 1), sealed(m5.body)), hex(clientPairing->identityPublic, 32));
    EXPECT_EQ(pythonOpen("gcm", key, plus(iv, 2), sealed(m6.body)), hex(serverPairing->identityPublic, 32));
    // Message 6 under the IV of message 5 does not open.
    EXPECT_EQ(pythonOpen("gcm", key, plus(iv, 1), sealed(m6.body)), "FAIL");

    // A second message 5 would seal under an IV already used: refused.
    EXPECT_EQ(step(server, m5.body).result, -1);
}

TEST_F(PinPairing, WrongPinIsRefused)
{
    make("4827", "4828");
    Message m2 = step(server, first());
    Message m3 = step(client, m2.body);
    ASSERT_EQ(m3.result, 0);
    Message m4 = step(server, m3.body);
    EXPECT_EQ(m4.result, kAirPlayPinPairingResultUnauthorized);
    EXPECT_TRUE(m4.body.empty());
    EXPECT_EQ(AirPlayPinPairingGetPairState(server), 1u);
    // A server that answers anyway: the client refuses its proof.
    Message refused = step(client, plist({{"proof", tw_data(Bytes(20, 0x5a))}}));
    EXPECT_EQ(refused.result, -1);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_TRUE(log.has("AirplayPinPairing-Client: Failed to verify!"));
    EXPECT_EQ(AirPlayPinPairingGetPairState(client), 4u);
    EXPECT_FALSE(AirPlayPairingContextIsPaired(clientPairing));
}

TEST_F(PinPairing, RefusedMessages)
{
    struct Case {
        const char *name;
        bool toServer;
        Bytes message;
    } cases[] = {
        {"not a property list", false, Bytes{'b', 'p', 'l', 'i', 's', 't'}},
        {"salt missing", false, plist({{"pk", tw_data(Bytes(256, 7))}})},
        {"salt of 15 bytes", false, plist({{"pk", tw_data(Bytes(256, 7))}, {"salt", tw_data(Bytes(15, 1))}})},
        {"B of 255 bytes", false, plist({{"pk", tw_data(Bytes(255, 7))}, {"salt", tw_data(Bytes(16, 1))}})},
        {"B as text", false, plist({{"pk", text("seven")}, {"salt", tw_data(Bytes(16, 1))}})},
        {"B of 0 mod N", false, plist({{"pk", tw_data(Bytes(256, 0))}, {"salt", tw_data(Bytes(16, 1))}})},
        {"user missing", true, plist({{"method", text("pin")}})},
        {"user as data", true, plist({{"method", text("pin")}, {"user", tw_data(Bytes(4, 'a'))}})},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make("4827", "4827");
        AirPlayPinPairingContext *target = k.toServer ? server : client;
        uint32_t before = AirPlayPinPairingGetPairState(target);
        Message m = step(target, k.message);
        EXPECT_EQ(m.result, -1);
        EXPECT_TRUE(m.body.empty());
        EXPECT_EQ(AirPlayPinPairingGetPairState(target), before);
        AirPlayPinPairingContextDestroy(server);
        AirPlayPinPairingContextDestroy(client);
        server = client = nullptr;
    }

    // Later messages with a short proof, a short key or a wrong tag.
    make("4827", "4827");
    Message m2 = step(server, first());
    Message m3 = step(client, m2.body);
    EXPECT_EQ(
        step(server, plist({{"pk", tw_data(value(m3.body, "pk"))}, {"proof", tw_data(Bytes(19, 1))}})).result,
        -1);
    Message m4 = step(server, m3.body);
    Message m5 = step(client, m4.body);
    ASSERT_EQ(m5.result, 0);
    Bytes epk = value(m5.body, "epk"), tag = value(m5.body, "authTag");
    EXPECT_EQ(
        step(server, plist({{"epk", tw_data(Bytes(epk.begin(), epk.end() - 1))}, {"authTag", tw_data(tag)}}))
            .result,
        -1);
    EXPECT_EQ(step(client, plist({{"epk", tw_data(epk)}, {"authTag", tw_data(Bytes(16, 0))}})).result, -1);
    EXPECT_TRUE(log.has("AirplayPinPairing-Client: Failed to decrypt message for state: 5!"));
    EXPECT_FALSE(AirPlayPairingContextIsPaired(clientPairing));
    EXPECT_EQ(AirPlayPinPairingProcessPinSetup(client, nullptr, 0, nullptr, nullptr), -1);
}

TEST_F(PinPairing, SelfTests)
{
    EXPECT_TRUE(AirPlayPinPairingTest2());
    EXPECT_TRUE(log.has("AirPlayPinPairingTest2() Test Succeeded!"));
    EXPECT_TRUE(AirPlayPinPairingTest());
    EXPECT_TRUE(log.has("AirPlayPinPairingTest() Test Succeeded!"));
}

} // namespace
