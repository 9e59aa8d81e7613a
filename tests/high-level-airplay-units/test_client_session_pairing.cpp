// HomeKit-style and PIN negotiation of the client session on a loopback RTSP
// connection (inside the private test network) to a receiver built from the
// pairing engines' receiver roles: the fixed setup code, a refused code and
// the PIN prompt, /pair-pin-start, the PIN exchange after a 470, and the
// control connection framed with ChaCha20-Poly1305 after HomeKit pair-verify
// but left plain after the older pairing.
#include "high-level-airplay-units/TWAirPlayClientSessionInternal.h"
#include "pairing/AirPlayMFiSAP.h"
#include "pairing/AirPlayPinPairing.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "session_test_support.h"
#include "pairing/pairing_test_support.h"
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
            Bytes reply;
            int result = LegacyPairVerify(pairing, q, &reply);
            return r.Reply(q, result == 0 ? 200 : 470, reply, "application/octet-stream");
        }
        if (q.method == "SETUP")
            return r.Reply(q, 200, SetupReply({{96, 6000}}), "application/x-apple-binary-plist");
        r.Reply(q, 200);
    }
};

// An MFi accessory: answers POST /auth-setup with the M2 of
// tests/pairing/mfi_m2.py (python3-cryptography) for its key and certificate,
// and keeps the keystream bytes that follow the signature.
struct MFiAccessory {
    std::string key, certificate;
    std::mutex lock;
    Bytes following; // the accessory's sealing of 32 zero bytes
    void operator()(ScriptedReceiver &r, const Request &q)
    {
        if (q.uri == "/info")
            return r.Reply(q, 200, InfoBody(68, "AppleTV3,2"), "application/x-apple-binary-plist");
        if (q.uri == "/auth-setup") {
            std::string out = pairing_test::run("/usr/bin/python3 " + std::string(MV_SOURCE_DIR) + "/tests/pairing/mfi_m2.py " +
                                                pairing_test::hex(q.body) + " " + key + " " + certificate);
            size_t newline = out.find('\n');
            if (newline == std::string::npos) return r.Reply(q, 500);
            {
                std::lock_guard<std::mutex> hold(lock);
                following = pairing_test::unhex(out.substr(newline + 1));
            }
            return r.Reply(q, 200, pairing_test::unhex(out.substr(0, newline)), "application/octet-stream");
        }
        if (q.method == "SETUP")
            return r.Reply(q, 200, SetupReply({{110, 7100}}), "application/x-apple-binary-plist");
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
    EXPECT_FALSE(log.hasSecret("3141")) << "the PIN was logged";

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
    EXPECT_FALSE(log.hasSecret("4321")) << "the PIN was logged";
    // After the older pairing the control connection stays plain.
    TWAirPlayClientSessionSetupStream(session, 96, 51965, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupDone).size() == 1; })) << log.all();
    EXPECT_EQ(TWAirPlayClientGetCryptors(session), nullptr);
    Close(session);
}

// MFi SAP instead of pairing when the session is told to use it (nothing in
// the sender does): POST /auth-setup with M1, the accessory's M2 checked
// against the CA bundle setting, and the session's keystream then continues
// the accessory's. An accessory whose certificate another CA signed fails the
// negotiation, as does any accessory while no CA bundle is set.
TEST_F(SessionPairing, MFiSAPAuthenticatesAnAccessoryOfTheConfiguredCA)
{
    std::string folder = root + "/mfi";
    std::filesystem::create_directories(folder);
    int status = 0;
    pairing_test::run(
        "cd " + folder +
            " && for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem"
            " -subj /CN=$ca -days 2 2>/dev/null || exit 1; done"
            " && for who in ca:accessory other:rogue; do ca=${who%%:*}; name=${who#*:};"
            " openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj /CN=$name 2>/dev/null"
            " && openssl x509 -req -in $name.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -days 2"
            " -out $name.pem 2>/dev/null && openssl x509 -in $name.pem -outform DER -out $name.der || exit 1;"
            " done",
        &status);
    ASSERT_EQ(status, 0);

    struct Case {
        const char *accessory;
        bool caBundle;
        TWAirPlayClientSessionError outcome;
    } cases[] = {{"accessory", true, 0}, {"rogue", true, 0x8003}, {"accessory", false, 0x8003}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.accessory) + (c.caBundle ? " with" : " without") + " the CA bundle");
        if (c.caBundle)
            setenv("MIRROVANE_MFI_CA_BUNDLE", (folder + "/ca.pem").c_str(), 1);
        else
            unsetenv("MIRROVANE_MFI_CA_BUNDLE");
        auto accessory = std::make_shared<MFiAccessory>();
        accessory->key = folder + "/" + c.accessory + ".key";
        accessory->certificate = folder + "/" + c.accessory + ".der";
        std::atomic<bool> holdInfo{true};
        ScriptedReceiver peer([&, accessory](ScriptedReceiver &r, const Request &q) {
            if (q.uri == "/info" && holdInfo) return r.Hold(q);
            (*accessory)(r, q);
        });
        Events events;
        log.clear();
        TWAirPlayClientSession *session = Open(peer.port(), events);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(WaitFor([&] { return peer.Held().size() == 1; }));
        {
            std::lock_guard<std::recursive_mutex> hold(session->lock);
            session->useMFiSAP = 1;
        }
        holdInfo = false;
        peer.Reply(peer.Held()[0], 200, InfoBody(68, "AppleTV3,2"), "application/x-apple-binary-plist");
        ASSERT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all();
        EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{c.outcome});
        EXPECT_EQ(peer.Count("POST /pair-setup") + peer.Count("POST /pair-verify"), 0);
        ASSERT_EQ(peer.Count("POST /auth-setup"), 1);
        for (const Request &q : peer.Requests()) {
            if (q.uri != "/auth-setup") continue;
            ASSERT_EQ(q.body.size(), 33u);
            EXPECT_EQ(q.body[0], 1);
            EXPECT_EQ(q.header("Content-Type"), "application/octet-stream");
            EXPECT_EQ(q.header("Client-Instance"), "7DE716BAA3C43E9D");
            EXPECT_FALSE(q.header("Dacp-Id").empty());
            EXPECT_FALSE(q.header("Active-Remote").empty());
        }
        if (c.outcome == 0) {
            EXPECT_TRUE(log.has("Auth-Setup is Done!"));
            EXPECT_TRUE(TWAirPlayClientGetIsMFiSAP(session));
            AirPlayMFiSAPCtx *sap = TWAirPlayClientGetMFiSAP(session);
            ASSERT_NE(sap, nullptr);
            // The session's keystream runs on from the accessory's: its
            // sealing of 32 zero bytes opens to them.
            Bytes sealed;
            {
                std::lock_guard<std::mutex> hold(accessory->lock);
                sealed = accessory->following;
            }
            ASSERT_EQ(sealed.size(), 32u);
            uint8_t opened[32];
            EXPECT_EQ(AirPlayMFiSAPCtxDecrypt(sap, sealed.data(), sealed.size(), opened), 32u);
            EXPECT_EQ(Bytes(opened, opened + 32), Bytes(32, 0));
        } else {
            EXPECT_TRUE(log.has("AirPlayMFiSAPCtxProcess Failure")) << log.all();
            // A refused accessory leaves no keystream to encrypt with.
            AirPlayMFiSAPCtx *sap = TWAirPlayClientGetMFiSAP(session);
            EXPECT_TRUE(!sap || !AirPlayMFiSAPCtxGetAES(sap));
        }
        Close(session);
    }
    unsetenv("MIRROVANE_MFI_CA_BUNDLE");
}

} // namespace
