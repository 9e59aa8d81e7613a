// HomeKit-style pair-setup and pair-verify: a controller against our own
// accessory in one process, the sealed messages opened by python3-cryptography,
// error replies, and messages that must be refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pairing/AirplayHomeKitPairingInternal.h"
#include "pairing/pairing.h"
#include "pairing_test_support.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "socket-set/ciphers/chacha20_poly1305.h"
#include "twfoundation/twfoundation.h"

using namespace pairing_test;

namespace {

struct CtxFree {
    void operator()(AirplayHomeKitPairingCtx *ctx) const { AirplayHomeKitPairingContextDestroy(ctx); }
};
using Ctx = std::unique_ptr<AirplayHomeKitPairingCtx, CtxFree>;

struct Step {
    int result = -1;
    Bytes body; // empty: nothing to send
};

Step process(AirplayHomeKitPairingCtx *ctx, bool verify, const Bytes *input)
{
    uint8_t *out = nullptr;
    uint32_t outLength = 0;
    Step step;
    const uint8_t *in = input ? input->data() : nullptr;
    uint32_t inLength = input ? uint32_t(input->size()) : 0;
    step.result = verify ? AirplayHomeKitPairingProcessVerify(ctx, in, inLength, &out, &outLength)
                         : AirplayHomeKitPairingProcess(ctx, in, inLength, &out, &outLength);
    if (out) step.body.assign(out, out + outLength);
    std::free(out);
    return step;
}

// TLV8 body from (type, value) pairs.
Bytes tlv(std::initializer_list<std::pair<uint8_t, Bytes>> items)
{
    TWTLVBuffer buffer{};
    for (const auto &item : items)
        TWTLVEncode(&buffer, item.first, uint32_t(item.second.size()), item.second.data());
    Bytes out(buffer.bytes, buffer.bytes + buffer.length);
    std::free(buffer.bytes);
    return out;
}

Bytes item(const Bytes &body, uint8_t type)
{
    TWList *list = TWTLVDecode(body.data(), uint32_t(body.size()));
    TWTLVItem *found = TWTLVListGetContextForTag(list, type);
    Bytes out = found ? Bytes(found->value, found->value + found->length) : Bytes();
    TWTLVDestroyList(list);
    return out;
}

Bytes labelNonce(const char *label)
{
    Bytes nonce(12, 0);
    std::memcpy(nonce.data() + 4, label, 8);
    return nonce;
}

Bytes slotKey(const AirplayHomeKitPairingCtx *ctx)
{
    TWData *key = AirplayHomeKitPairingCopyDerivedKey(ctx);
    Bytes out(TWDataGetBytes(key), TWDataGetBytes(key) + TWDataGetLength(key));
    TWObjectRelease(key);
    return out;
}

Bytes cryptor(const AirplayHomeKitPairingCtx *ctx, const char *name)
{
    TWDictionary *cryptors = AirplayHomeKitPairingGetCryptors(ctx);
    TWData *value = TWDictionaryObjectForCKey(cryptors, name);
    Bytes out(TWDataGetBytes(value), TWDataGetBytes(value) + TWDataGetLength(value));
    TWObjectRelease(cryptors);
    return out;
}

std::string ownIdentifier(const AirplayHomeKitPairingCtx *ctx)
{
    return TWStringCString(AirPlayPairingSessionGetPublicIdentifier(ctx->pairing));
}

// Gives a context an identity and identifier of its own (contexts of one
// process otherwise share the stored identity).
void giveIdentity(AirplayHomeKitPairingCtx *ctx, const char *identifier)
{
    AirPlayPairingContext *p = ctx->pairing;
    p->identityPresent = 0;
    ASSERT_EQ(AirPlayPairingSessionGetIdentity(p, 0, nullptr, nullptr), 0);
    TWObjectRelease(p->publicIdentifier);
    p->publicIdentifier = TWStringWithCString(identifier, 0);
}

class HomeKitPairing : public StoreTest {
  protected:
    Ctx controller(const char *code = kAirplayHomeKitPairingDefaultSetupCode)
    {
        Ctx ctx(AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleController));
        AirplayHomeKitPairingContextSetPassword(ctx.get(), code);
        return ctx;
    }
    Ctx accessory(const char *code = kAirplayHomeKitPairingDefaultSetupCode,
                  const char *identifier = "accessory-1")
    {
        Ctx ctx(AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleAccessory));
        AirplayHomeKitPairingContextSetPassword(ctx.get(), code);
        giveIdentity(ctx.get(), identifier);
        return ctx;
    }

    // Runs one exchange to its end; the messages in order (M1, M2, ...).
    std::vector<Step> exchange(AirplayHomeKitPairingCtx *c, AirplayHomeKitPairingCtx *a, bool verify)
    {
        std::vector<Step> messages;
        Step step = process(c, verify, nullptr);
        for (int turn = 0; turn < 6 && step.result == 0 && !step.body.empty(); turn++) {
            messages.push_back(step);
            step = process(turn % 2 ? c : a, verify, &messages.back().body);
        }
        messages.push_back(step);
        return messages;
    }

    // A controller that has sent M1 of pair-setup.
    Ctx afterM1()
    {
        Ctx c = controller();
        EXPECT_EQ(process(c.get(), false, nullptr).result, 0);
        return c;
    }
};

TEST_F(HomeKitPairing, SetupThenVerifyInProcess)
{
    Ctx c = controller();
    Ctx a = accessory();
    std::vector<Step> setup = exchange(c.get(), a.get(), false);
    ASSERT_EQ(setup.size(), 7u); // M1 to M6 and the controller's last step
    for (const Step &s : setup)
        EXPECT_EQ(s.result, 0);
    EXPECT_EQ(AirplayHomeKitPairingContextGetSetupState(c.get()), 7);
    EXPECT_EQ(AirplayHomeKitPairingContextGetSetupState(a.get()), 6);

    EXPECT_EQ(setup[0].body, (Bytes{0x00, 0x01, 0x00, 0x06, 0x01, 0x01, 0x13, 0x01, 0x00}));
    // M3: state, then A at the group's size as items of 255 and 129 bytes, then the proof.
    const Bytes &m3 = setup[2].body;
    ASSERT_EQ(m3.size(), 3u + 2 + 255 + 2 + 129 + 2 + 64);
    EXPECT_EQ(Bytes(m3.begin(), m3.begin() + 5), (Bytes{0x06, 0x01, 0x03, 0x03, 0xFF}));
    EXPECT_EQ(m3[260], 0x03);
    EXPECT_EQ(m3[261], 129);
    EXPECT_EQ(m3[391], 0x04);
    EXPECT_EQ(m3[392], 64);
    EXPECT_EQ(item(setup[1].body, 2).size(), 16u);  // salt
    EXPECT_EQ(item(setup[1].body, 3).size(), 384u); // B

    // M5 and M6 open with an independent ChaCha20-Poly1305 under the label nonces.
    Bytes setupKey = slotKey(c.get());
    EXPECT_EQ(setupKey, slotKey(a.get()));
    std::string m5 = pythonOpen("chacha", setupKey, labelNonce("PS-Msg05"), item(setup[4].body, 5));
    std::string m6 = pythonOpen("chacha", setupKey, labelNonce("PS-Msg06"), item(setup[5].body, 5));
    std::string m5AsM6 = pythonOpen("chacha", setupKey, labelNonce("PS-Msg06"), item(setup[4].body, 5));
    ASSERT_NE(m5, "FAIL");
    Bytes sub = unhex(m5);
    std::string controllerId = ownIdentifier(c.get());
    EXPECT_EQ(item(sub, 1), Bytes(controllerId.begin(), controllerId.end()));
    EXPECT_EQ(item(sub, 3), Bytes(c->pairing->identityPublic, c->pairing->identityPublic + 32));
    EXPECT_EQ(item(sub, 10).size(), 64u);
    ASSERT_NE(m6, "FAIL");
    EXPECT_EQ(item(unhex(m6), 3), Bytes(a->pairing->identityPublic, a->pairing->identityPublic + 32));
    EXPECT_EQ(m5AsM6, "FAIL"); // the label is part of the nonce
    EXPECT_TRUE(setup.back().body.empty());

    // The controller stored the accessory's key under its identifier.
    EXPECT_TRUE(AirPlayPairingIsPeerKnown("accessory-1"));
    TWString *stored = TWKVStoreGetSecureStringForCString(AirPlayPairingSharedStorage(), "accessory-1");
    EXPECT_EQ(std::string(TWStringCString(stored)), hex(a->pairing->identityPublic, 32));
    TWObjectRelease(stored);

    std::vector<Step> verify = exchange(c.get(), a.get(), true);
    ASSERT_EQ(verify.size(), 5u);
    for (const Step &s : verify)
        EXPECT_EQ(s.result, 0);
    EXPECT_EQ(AirplayHomeKitPairingContextGetVerifyState(c.get()), 4);
    EXPECT_EQ(AirplayHomeKitPairingContextGetVerifyState(a.get()), 4);
    ASSERT_EQ(verify[0].body.size(), 37u);
    EXPECT_EQ(Bytes(verify[0].body.begin(), verify[0].body.begin() + 5),
              (Bytes{0x06, 0x01, 0x01, 0x03, 0x20}));
    EXPECT_EQ(verify[3].body, (Bytes{0x06, 0x01, 0x04}));
    EXPECT_TRUE(verify.back().body.empty());

    Bytes verifyKey = slotKey(c.get());
    EXPECT_EQ(verifyKey, slotKey(a.get()));
    EXPECT_NE(verifyKey, setupKey);
    std::string pv2 = pythonOpen("chacha", verifyKey, labelNonce("PV-Msg02"), item(verify[1].body, 5));
    std::string pv3 = pythonOpen("chacha", verifyKey, labelNonce("PV-Msg03"), item(verify[2].body, 5));
    ASSERT_NE(pv2, "FAIL");
    ASSERT_NE(pv3, "FAIL");
    EXPECT_EQ(item(unhex(pv2), 1), Bytes({'a', 'c', 'c', 'e', 's', 's', 'o', 'r', 'y', '-', '1'}));
    EXPECT_EQ(item(unhex(pv3), 10).size(), 64u);

    // Mirrored control and event keys; the data-stream slots stay zero.
    EXPECT_EQ(cryptor(c.get(), "control-read"), cryptor(a.get(), "control-write"));
    EXPECT_EQ(cryptor(c.get(), "control-write"), cryptor(a.get(), "control-read"));
    EXPECT_EQ(cryptor(c.get(), "events-read"), cryptor(a.get(), "events-write"));
    EXPECT_EQ(cryptor(c.get(), "events-write"), cryptor(a.get(), "events-read"));
    EXPECT_NE(cryptor(c.get(), "control-read"), cryptor(c.get(), "control-write"));
    EXPECT_EQ(cryptor(c.get(), "ds-read"), Bytes(32, 0));

    // An audio packet sealed under the controller's data-stream key opens on the accessory.
    uint8_t cOut[32], cIn[32], aOut[32], aIn[32];
    ASSERT_TRUE(AirplayHomeKitPairingDeriveAudioStreamKey(c.get(), 123456789, cOut, cIn));
    ASSERT_TRUE(AirplayHomeKitPairingDeriveAudioStreamKey(a.get(), 123456789, aOut, aIn));
    airplay_cipher_context sender{}, receiver{};
    airplay_init_chacha20_poly1305(&sender, cOut);
    airplay_init_chacha20_poly1305(&receiver, aOut);
    const char hello[] = "Hello from the client!";
    const uint8_t aad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t packet[64], opened[64];
    uint32_t packetLength = 0, openedLength = 0;
    ASSERT_EQ(airplay_encrypt_chacha20_poly1305_append_nonce_aad(&sender, aad, 8,
                                                                 reinterpret_cast<const uint8_t *>(hello),
                                                                 sizeof(hello), packet, &packetLength),
              0);
    ASSERT_EQ(airplay_decrypt_chacha20_poly1305_audio_packet(&receiver, aad, 8, packet, packetLength, opened,
                                                             &openedLength),
              0);
    EXPECT_STREQ(reinterpret_cast<const char *>(opened), hello);
    airplay_gcm_cleanup(&sender);
    airplay_gcm_cleanup(&receiver);
}

TEST_F(HomeKitPairing, SetupKeysAgreeAndTheAccessoryDrawsTransientKeys)
{
    // Both sides with an empty setup code, through M5.
    Ctx c = controller("");
    Ctx a = accessory("");
    Step step = process(c.get(), false, nullptr);
    for (int turn = 0; turn < 4; turn++) {
        ASSERT_EQ(step.result, 0);
        step = process(turn % 2 ? c.get() : a.get(), false, &step.body);
    }
    ASSERT_EQ(step.result, 0);
    EXPECT_EQ(AirplayHomeKitPairingContextGetSetupState(c.get()), 5);
    TWData *cK = AirplayHomeKitPairingCopyComputedKey(c.get());
    TWData *aK = AirplayHomeKitPairingCopyComputedKey(a.get());
    ASSERT_NE(cK, nullptr);
    ASSERT_EQ(TWDataGetLength(cK), 64u);
    EXPECT_TRUE(TWObjectEquals(cK, aK));
    // The accessory drew its control keys from K at M3 (method 0, no flags).
    EXPECT_EQ(a->method, 0);
    EXPECT_EQ(a->pairingFlags, 0);
    uint8_t expected[32];
    const char salt[] = "Control-Salt", info[] = "Control-Read-Encryption-Key";
    crypto_hkdf2(TWDataGetBytes(aK), 64, salt, strlen(salt), info, strlen(info), 32, expected);
    EXPECT_EQ(cryptor(a.get(), "control-write"), Bytes(expected, expected + 32));
    TWObjectRelease(cK);
    TWObjectRelease(aK);

    // Slot "key" agrees once the accessory has opened M5: transport frames
    // sealed under the controller's key open under the accessory's.
    ASSERT_EQ(process(a.get(), false, &step.body).result, 0);
    Bytes key = slotKey(c.get());
    ASSERT_EQ(key, slotKey(a.get()));
    airplay_cipher_context sender{}, receiver{};
    airplay_init_chacha20_poly1305(&sender, key.data());
    Bytes accessoryKey = slotKey(a.get());
    airplay_init_chacha20_poly1305(&receiver, accessoryKey.data());
    for (int i = 0; i < 3; i++) {
        uint8_t *frame = nullptr, *plain = nullptr;
        uint32_t frameLength = 0, plainLength = 0;
        ASSERT_EQ(airplay_encrypt_chacha20_poly1305(&sender, reinterpret_cast<const uint8_t *>("Hello"), 5,
                                                    &frame, &frameLength),
                  0);
        EXPECT_EQ(airplay_decrypt_chacha20_poly1305(&receiver, frame, frameLength, &plain, &plainLength), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLength), "Hello");
        std::free(frame);
        std::free(plain);
    }
    airplay_gcm_cleanup(&sender);
    airplay_gcm_cleanup(&receiver);
}

TEST_F(HomeKitPairing, VerifyAloneWithAStoredPeer)
{
    Ctx a = accessory();
    {
        Ctx first = controller();
        ASSERT_EQ(exchange(first.get(), a.get(), false).back().result, 0);
    }
    // A later connection knows the receiver from the store.
    Ctx c = controller();
    TWString *id = TWStringWithCString("accessory-1", 0);
    AirplayHomeKitPairingContextSetPeerIdentifier(c.get(), id);
    TWObjectRelease(id);
    EXPECT_TRUE(AirPlayPairingContextIsPaired(c->pairing));
    std::vector<Step> verify = exchange(c.get(), a.get(), true);
    EXPECT_EQ(verify.back().result, 0);
    EXPECT_EQ(AirplayHomeKitPairingContextGetVerifyState(c.get()), 4);

    // An identifier the store does not know leaves the context without a peer: M2 fails.
    Ctx unknown = controller();
    id = TWStringWithCString("accessory-2", 0);
    AirplayHomeKitPairingContextSetPeerIdentifier(unknown.get(), id);
    TWObjectRelease(id);
    EXPECT_FALSE(AirPlayPairingContextIsPaired(unknown->pairing));
    Step m1 = process(unknown.get(), true, nullptr);
    Step m2 = process(a.get(), true, &m1.body);
    EXPECT_EQ(process(unknown.get(), true, &m2.body).result, -1);
}

TEST_F(HomeKitPairing, VerifyRefusesAnotherKeyOrIdentifier)
{
    struct Case {
        const char *name;
        const char *identifier; // the accessory's identifier during pair-verify
        bool newKey;            // the accessory signs with another key
        const char *logged;
    } cases[] = {
        {"another key", "accessory-1", true, "HKP-Client: Failed to verify signature ED."},
        {"another identifier", "accessory-X", false, "not the expected peer"},
        {"a prefix of the identifier", "accessory-", false, "not the expected peer"},
        {"the identifier and more", "accessory-12", false, "not the expected peer"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Ctx c = controller();
        Ctx a = accessory();
        ASSERT_EQ(exchange(c.get(), a.get(), false).back().result, 0);
        AirPlayPairingContext *p = a->pairing;
        if (k.newKey) giveIdentity(a.get(), k.identifier);
        TWObjectRelease(p->publicIdentifier);
        p->publicIdentifier = TWStringWithCString(k.identifier, 0);
        log.clear();
        Step m1 = process(c.get(), true, nullptr);
        Step m2 = process(a.get(), true, &m1.body);
        ASSERT_EQ(m2.result, 0);
        Step m3 = process(c.get(), true, &m2.body);
        EXPECT_EQ(m3.result, -1);
        EXPECT_TRUE(m3.body.empty());
        EXPECT_TRUE(log.has(k.logged));
        // Nothing of the failed exchange is left to derive keys from.
        EXPECT_EQ(Bytes(c->pairing->sharedSecret, c->pairing->sharedSecret + 32), Bytes(32, 0));
        EXPECT_EQ(slotKey(c.get()), Bytes(32, 0));
        uint8_t out[32], in[32];
        EXPECT_FALSE(AirplayHomeKitPairingDeriveAudioStreamKey(c.get(), 1, out, in));
    }
}

TEST_F(HomeKitPairing, ErrorReplies)
{
    struct Case {
        const char *name;
        Bytes reply;
        int result;
        const char *logged;
    } cases[] = {
        {"backoff 30 s", tlv({{6, {2}}, {7, {3}}, {8, {30}}}), 3, "Retry connection in: 30.000000 seconds."},
        {"backoff 60 s", tlv({{6, {2}}, {7, {3}}, {8, {60}}}), 3, "Retry connection in: 60.000000 seconds."},
        {"backoff 120 s", tlv({{6, {2}}, {7, {3}}, {8, {120, 0}}}), 3,
         "Retry connection in: 2.000000 minutes."},
        {"backoff without delay", tlv({{6, {2}}, {7, {3}}}), -1, "HKPError: Backoff"},
        {"backoff delay of 9 bytes", tlv({{6, {2}}, {7, {3}}, {8, Bytes(9, 1)}}), -1, "retry delay"},
        {"two-byte error", tlv({{6, {2}}, {7, {2, 0}}}), -1, "HKP-Client: Got Error: -1"},
        {"reserved error 0", tlv({{6, {2}}, {7, {0}}}), -1, "HKPError: Reserved"},
        {"max peers", tlv({{6, {2}}, {7, {5}}}), 5, "HKPError: Max Peers"},
        {"no state", tlv({{7, {2}}}), -1, "Failed to find required state tag"},
        {"unexpected state 5", tlv({{6, {5}}}), 0, "HKP-Client: Got State: 5"},
        {"M4 before M3", tlv({{6, {4}}, {4, Bytes(64, 1)}}), -1, "Unexpected State: 4 after 1"},
        {"M6 before M5", tlv({{6, {6}}, {5, Bytes(40, 1)}}), -1, "Unexpected State: 6 after 1"},
        {"not TLV8", Bytes{6, 5, 1}, -1, "HKP-Client: Failed to parse input message."},
        {"salt of 15 bytes", tlv({{6, {2}}, {2, Bytes(15, 1)}, {3, Bytes(384, 1)}}), -1, "wrong length"},
        {"B of 383 bytes", tlv({{6, {2}}, {2, Bytes(16, 1)}, {3, Bytes(383, 1)}}), -1, "wrong length"},
        {"B missing", tlv({{6, {2}}, {2, Bytes(16, 1)}}), -1, "Failed to find required tag for state: 2."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Ctx c = afterM1();
        log.clear();
        Step step = process(c.get(), false, &k.reply);
        EXPECT_EQ(step.result, k.result);
        EXPECT_TRUE(step.body.empty());
        EXPECT_TRUE(log.has(k.logged));
    }
}

TEST_F(HomeKitPairing, AuthenticationErrorResetsForAnotherCode)
{
    Ctx c = afterM1();
    Bytes reply = tlv({{6, {4}}, {7, {2}}});
    EXPECT_EQ(process(c.get(), false, &reply).result, 2);
    EXPECT_EQ(AirplayHomeKitPairingContextGetSetupState(c.get()), 0);
    // The user types the receiver's PIN; pair-setup runs again on the same context.
    AirplayHomeKitPairingContextSetPassword(c.get(), "4711");
    Ctx a = accessory("4711");
    std::vector<Step> setup = exchange(c.get(), a.get(), false);
    EXPECT_EQ(setup.back().result, 0);
    EXPECT_EQ(AirplayHomeKitPairingContextGetSetupState(c.get()), 7);
}

TEST_F(HomeKitPairing, RefusedMessages)
{
    // A wrong setup code: the accessory answers M3 with 401 and nothing to send.
    {
        Ctx c = controller("1111");
        Ctx a = accessory("2222");
        std::vector<Step> setup = exchange(c.get(), a.get(), false);
        ASSERT_EQ(setup.size(), 4u);
        EXPECT_EQ(setup.back().result, kAirplayHomeKitPairingResultUnauthorized);
        EXPECT_TRUE(log.has("HKP-Server: Failed to verify!"));
    }
    // M3 with items of the wrong size, and M5 before M3 on the accessory.
    struct Case {
        const char *name;
        Bytes m3;
        const char *logged;
    } cases[] = {
        {"A of 383 bytes", tlv({{6, {3}}, {3, Bytes(383, 1)}, {4, Bytes(64, 1)}}), "wrong length"},
        {"proof of 65 bytes", tlv({{6, {3}}, {3, Bytes(384, 1)}, {4, Bytes(65, 1)}}), "wrong length"},
        {"proof missing", tlv({{6, {3}}, {3, Bytes(384, 1)}}), "HKP-Server: Failed to get M1 tag."},
        {"M5 before M3", tlv({{6, {5}}, {5, Bytes(40, 1)}}), "Unexpected State: 5 after 2"},
        {"error item", tlv({{6, {3}}, {7, {1}}}), "HKP-Server: Got Error: 1"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Ctx c = controller();
        Ctx a = accessory();
        Step m1 = process(c.get(), false, nullptr);
        ASSERT_EQ(process(a.get(), false, &m1.body).result, 0);
        log.clear();
        Step step = process(a.get(), false, &k.m3);
        EXPECT_NE(step.result, 0);
        EXPECT_TRUE(step.body.empty());
        EXPECT_TRUE(log.has(k.logged));
    }
    // A sealed M6 whose key item is 31 bytes: the seal opens, the item is refused.
    {
        Ctx c = controller();
        Ctx a = accessory();
        Step m1 = process(c.get(), false, nullptr);
        Step m2 = process(a.get(), false, &m1.body);
        Step m3 = process(c.get(), false, &m2.body);
        Step m4 = process(a.get(), false, &m3.body);
        ASSERT_EQ(process(c.get(), false, &m4.body).result, 0);
        Bytes sub = tlv({{1, {'x'}}, {3, Bytes(31, 7)}, {10, Bytes(64, 7)}});
        Bytes sealed(sub.size() + 16);
        Bytes key = slotKey(c.get());
        ASSERT_TRUE(chacha20_poly1305_encrypt_all_64x64(
            key.data(), reinterpret_cast<const uint8_t *>("PS-Msg06"), nullptr, 0, sub.data(), sub.size(),
            sealed.data(), sealed.data() + sub.size()));
        Bytes m6 = tlv({{6, {6}}, {5, sealed}});
        log.clear();
        EXPECT_EQ(process(c.get(), false, &m6).result, -1);
        EXPECT_TRUE(log.has("wrong length"));
        EXPECT_NE(AirplayHomeKitPairingContextGetSetupState(c.get()), 7);
    }
    // Pair-verify M2 with a 31-byte key; and an M1 without input is refused once verify has begun.
    {
        Ctx c = controller();
        Step m1 = process(c.get(), true, nullptr);
        EXPECT_EQ(process(c.get(), true, nullptr).result, -1);
        Bytes m2 = tlv({{6, {2}}, {5, Bytes(40, 1)}, {3, Bytes(31, 1)}});
        Ctx c2 = controller();
        process(c2.get(), true, nullptr);
        EXPECT_EQ(process(c2.get(), true, &m2).result, -1);
        Bytes m4 = tlv({{6, {4}}});
        Ctx c3 = controller();
        process(c3.get(), true, nullptr);
        EXPECT_EQ(process(c3.get(), true, &m4).result, -1); // M4 right after M1
        EXPECT_EQ(cryptor(c3.get(), "control-read"), Bytes(32, 0));
    }
}

} // namespace
