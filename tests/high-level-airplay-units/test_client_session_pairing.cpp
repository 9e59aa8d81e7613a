// HomeKit-style and PIN negotiation of the client session on a loopback RTSP
// connection (inside the private test network) to a receiver built from the
// pairing engines' receiver roles: the fixed setup code, a refused code and
// the PIN prompt, /pair-pin-start, the PIN exchange after a 470, and the
// control connection framed with ChaCha20-Poly1305 after HomeKit pair-verify
// but left plain after the older pairing.
#include "pairing/AirPlayPinPairing.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "session_test_support.h"
#include "test-env/private_network.h"

using namespace session_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

const char kAccessoryId[] = "accessory-1";

// The HomeKit accessory: pair-setup with its own setup code, pair-verify,
// then framed RTSP.
struct HomeKitReceiver {
    int64_t flags = 4;
    std::string code = "3141";
    AirplayHomeKitPairingCtx *ctx = nullptr;
    int verifyRequests = 0;
    int answer511 = 0; // pair-verify requests answered 511 (the accessory forgot the controller)

    ~HomeKitReceiver()
    {
        if (ctx) AirplayHomeKitPairingContextDestroy(ctx);
    }
    void Fresh()
    {
        if (ctx) AirplayHomeKitPairingContextDestroy(ctx);
        ctx = AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleAccessory);
        AirplayHomeKitPairingContextSetPassword(ctx, code.c_str());
        // An identity of its own (contexts of one process share the stored one).
        AirPlayPairingContext *p = ctx->pairing;
        p->identityPresent = 0;
        ASSERT_EQ(AirPlayPairingSessionGetIdentity(p, 0, nullptr, nullptr), 0);
        TWObjectRelease(p->publicIdentifier);
        p->publicIdentifier = TWStringWithCString(kAccessoryId, 0);
    }
    void operator()(ScriptedReceiver &r, const Request &q)
    {
        if (q.uri == "/info")
            return r.Reply(q, 200, InfoBody(flags, "AppleTV5,3", kAccessoryId),
                           "application/x-apple-binary-plist");
        if (q.uri == "/pair-pin-start") return r.Reply(q, 200);
        if (q.uri == "/pair-setup" || q.uri == "/pair-verify") {
            bool verify = q.uri == "/pair-verify";
            if (verify && answer511 > 0) {
                answer511--;
                return r.Reply(q, 511);
            }
            const uint8_t m1[] = {6, 1, 1};
            bool first =
                std::search(q.body.begin(), q.body.end(), std::begin(m1), std::end(m1)) != q.body.end();
            if (!verify && first) Fresh();
            uint8_t *out = nullptr;
            uint32_t outLength = 0;
            int result = verify ? AirplayHomeKitPairingProcessVerify(
                                      ctx, q.body.data(), uint32_t(q.body.size()), &out, &outLength)
                                : AirplayHomeKitPairingProcess(ctx, q.body.data(), uint32_t(q.body.size()),
                                                               &out, &outLength);
            Bytes body = out ? Bytes(out, out + outLength) : Bytes{};
            std::free(out);
            // A wrong setup code: M4 with an authentication error.
            if (result == kAirplayHomeKitPairingResultUnauthorized) body = {6, 1, 4, 7, 1, 2};
            r.Reply(q, 200, body, "application/octet-stream");
            if (verify && ++verifyRequests % 2 == 0 && result == 0) {
                TWDictionary *keys = AirplayHomeKitPairingGetCryptors(ctx);
                r.Encrypt(TWDataGetBytes(TWDictionaryObjectForCKey(keys, "control-read")),
                          TWDataGetBytes(TWDictionaryObjectForCKey(keys, "control-write")));
                TWObjectRelease(keys);
            }
            return;
        }
        if (q.method == "SETUP")
            return r.Reply(q, 200, SetupReply({{110, 7100}}), "application/x-apple-binary-plist");
        r.Reply(q, 200);
    }
};

// An older receiver that asks for a PIN: /pair-setup answered 470, then the
// PIN exchange with the engine's server role, then pair-verify.
struct PinReceiver {
    std::string pin = "4321";
    AirPlayPairingContext *pairing = AirPlayPairingContextCreate(0);
    AirPlayPinPairingContext *pinContext = nullptr;

    ~PinReceiver()
    {
        if (pinContext) AirPlayPinPairingContextDestroy(pinContext);
        AirPlayPairingContextDestroy(pairing);
    }
    void operator()(ScriptedReceiver &r, const Request &q)
    {
        if (q.uri == "/info")
            return r.Reply(q, 200, InfoBody(68, "AppleTV3,2"), "application/x-apple-binary-plist");
        if (q.uri == "/pair-setup") return r.Reply(q, 470);
        if (q.uri == "/pair-pin-start") {
            if (pinContext) AirPlayPinPairingContextDestroy(pinContext);
            pinContext = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleServer);
            AirPlayPinPairingContextSetPairingContext(pinContext, pairing);
            AirPlayPinPairingContextSetPassword(pinContext, pin.c_str());
            return r.Reply(q, 200);
        }
        if (q.uri == "/pair-setup-pin") {
            uint8_t *out = nullptr;
            uint32_t outLength = 0;
            int result = AirPlayPinPairingProcessPinSetup(pinContext, q.body.data(), uint32_t(q.body.size()),
                                                          &out, &outLength);
            Bytes body = out ? Bytes(out, out + outLength) : Bytes{};
            std::free(out);
            if (result == kAirPlayPinPairingResultUnauthorized) return r.Reply(q, 470);
            return r.Reply(q, result == 0 ? 200 : 500, body, "application/x-apple-binary-plist");
        }
        if (q.uri == "/pair-verify") {
            uint8_t out[128];
            size_t length = 0;
            uint8_t done = 0;
            if (q.body.size() == 68 && q.body[0] == 1)
                pairing->verifyState = kAirPlayPairingVerifyServerStart;
            int result = AirPlayPairingContextProcessPairVerify(pairing, q.body.data(), q.body.size(), out,
                                                                sizeof(out), &length, &done);
            return r.Reply(q, result == 0 ? 200 : 470, Bytes(out, out + length), "application/octet-stream");
        }
        if (q.method == "SETUP")
            return r.Reply(q, 200, SetupReply({{96, 6000}}), "application/x-apple-binary-plist");
        r.Reply(q, 200);
    }
};

class SessionPairing : public SessionTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        SessionTest::SetUp();
    }
    void SetPassword(TWAirPlayClientSession *session, const char *pin)
    {
        TWString *text = Str(pin);
        TWAirPlayClientSessionSetPassword(session, text);
        TWObjectRelease(text);
    }
};

TEST_F(SessionPairing, HomeKitFixedCodeRefusedThenThePinThenFramedRequests)
{
    auto receiver = std::make_shared<HomeKitReceiver>();
    ScriptedReceiver peer([receiver](ScriptedReceiver &r, const Request &q) { (*receiver)(r, q); });
    Events events;
    TWAirPlayClientSession *session = Open(peer.port(), events);
    // "0638" is refused by the accessory: the user is asked for the PIN.
    ASSERT_TRUE(WaitFor([&] { return events.Passwords() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::passwordRetries), std::vector<int>{0});
    EXPECT_EQ(events.Negotiations(), 0u);
    EXPECT_EQ(TWAirPlayClientGetSessionFlags(session), 0x84);
    EXPECT_EQ(peer.Paths(), (std::vector<std::string>{"GET /info", "POST /pair-setup", "POST /pair-setup"}));
    for (const Request &q : peer.Requests()) {
        if (q.method == "POST") {
            EXPECT_EQ(q.hkp, "1");
        }
    }

    SetPassword(session, "3141");
    ASSERT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
    EXPECT_EQ(peer.Count("POST /pair-setup"), 2 + 3);
    EXPECT_EQ(peer.Count("POST /pair-verify"), 2);
    EXPECT_TRUE(log.has("HK Pair Verify complete."));
    EXPECT_FALSE(log.has("3141")) << "the PIN was logged";

    // The next request is framed: the receiver reads it only through its cipher.
    TWAirPlayClientSessionSetupStream(session, 110, 7010, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupDone).size() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::setupDone), (std::vector<std::pair<int, int>>{{110, 7100}}));

    TWDictionary *cryptors = TWAirPlayClientGetCryptors(session);
    ASSERT_NE(cryptors, nullptr);
    for (const char *key : {"control-read", "control-write", "ds2-read", "ds2-write"})
        EXPECT_EQ(TWDataGetLength(TWDictionaryObjectForCKey(cryptors, key)), 32u) << key;
    TWObjectRelease(cryptors);
    Close(session);
}

TEST_F(SessionPairing, AKnownHomeKitPeerGoesStraightToPairVerify)
{
    auto receiver = std::make_shared<HomeKitReceiver>();
    receiver->code = kAirplayHomeKitPairingDefaultSetupCode;
    {
        ScriptedReceiver peer([receiver](ScriptedReceiver &r, const Request &q) { (*receiver)(r, q); });
        Events events;
        TWAirPlayClientSession *session = Open(peer.port(), events);
        ASSERT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all();
        EXPECT_EQ(events.Passwords(), 0u);
        Close(session);
    }
    ASSERT_TRUE(AirPlayPairingIsPeerKnown(kAccessoryId));
    receiver->verifyRequests = 0;
    ScriptedReceiver peer([receiver](ScriptedReceiver &r, const Request &q) { (*receiver)(r, q); });
    Events events;
    TWAirPlayClientSession *session = Open(peer.port(), events);
    ASSERT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
    EXPECT_EQ(peer.Paths(),
              (std::vector<std::string>{"GET /info", "POST /pair-verify", "POST /pair-verify"}));
    Close(session);
}

TEST_F(SessionPairing, HomeKitReceiverWithAPinAsksAndStartsPinDisplay)
{
    auto receiver = std::make_shared<HomeKitReceiver>();
    receiver->flags = 0x84;
    ScriptedReceiver peer([receiver](ScriptedReceiver &r, const Request &q) { (*receiver)(r, q); });
    Events events;
    TWAirPlayClientSession *session = Open(peer.port(), events);
    ASSERT_TRUE(WaitFor([&] { return peer.Count("POST /pair-pin-start") == 1 && events.Passwords() == 1; }));
    EXPECT_EQ(peer.Requests().back().hkp, "6");
    ASSERT_TRUE(WaitFor([&] { return log.has("waiting on user password"); }));
    EXPECT_EQ(events.Negotiations(), 0u);
    EXPECT_EQ(TWAirPlayClientSessionGetState(session), kTWAirPlayClientSessionStatePinStart);
    Close(session);
}

TEST_F(SessionPairing, LegacyReceiverAsking470ForAPin)
{
    auto receiver = std::make_shared<PinReceiver>();
    ScriptedReceiver peer([receiver](ScriptedReceiver &r, const Request &q) { (*receiver)(r, q); });
    Events events;
    TWAirPlayClientSession *session = Open(peer.port(), events);
    ASSERT_TRUE(WaitFor([&] { return events.Passwords() == 1 && peer.Count("POST /pair-pin-start") == 1; }));
    EXPECT_EQ(events.Get(&Events::passwordRetries), std::vector<int>{0});
    EXPECT_EQ(peer.Requests().back().hkp, "");

    // A wrong PIN is refused: the user is asked again, with retry set.
    SetPassword(session, "0000");
    ASSERT_TRUE(WaitFor([&] { return events.Passwords() == 2; })) << log.all();
    EXPECT_EQ(events.Get(&Events::passwordRetries), (std::vector<int>{0, 1}));
    EXPECT_EQ(events.Negotiations(), 0u);

    SetPassword(session, "4321");
    ASSERT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
    EXPECT_TRUE(log.has("Pin Pairing finished."));
    EXPECT_EQ(peer.Count("POST /pair-verify"), 2);
    auto requests = peer.Requests();
    ASSERT_GE(requests.size(), 3u);
    // The PIN exchange's first message names this sender.
    for (const Request &q : requests) {
        if (q.uri != "/pair-setup-pin") continue;
        TWObject *first = Decode(q.body);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(first, "method")), "pin");
        EXPECT_STREQ(TWStringCString(TWDictionaryObjectForCKey(first, "user")), "0xd44d963ddb42");
        TWObjectRelease(first);
        break;
    }
    EXPECT_FALSE(log.has("4321")) << "the PIN was logged";
    // After the older pairing the control connection stays plain.
    TWAirPlayClientSessionSetupStream(session, 96, 51965, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupDone).size() == 1; })) << log.all();
    EXPECT_EQ(TWAirPlayClientGetCryptors(session), nullptr);
    Close(session);
}

} // namespace
