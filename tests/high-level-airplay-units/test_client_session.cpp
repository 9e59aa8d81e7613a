// The AirPlay client session against scripted receivers on 127.0.0.1 (inside
// the private test network): GET /info, the older AirPlay pairing with the
// receiver side of the pairing engine, replies matched by CSeq, streams,
// feedback, the registry and the failure paths of the negotiation.
#include "session_test_support.h"
#include "test-env/private_network.h"

using namespace session_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

class ClientSession : public SessionTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        SessionTest::SetUp();
    }
    TWAirPlayClientSession *Negotiated(Scripted &s, Events &events)
    {
        TWAirPlayClientSession *session = Open(s.peer.port(), events);
        EXPECT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all();
        EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
        return session;
    }
};

TEST_F(ClientSession, InfoAndLegacyPairingThenTheStoredKeyThenAChangedKey)
{
    {
        Scripted s;
        Events events;
        TWAirPlayClientSession *session = Negotiated(s, events);
        EXPECT_EQ(s.peer.Paths(), (std::vector<std::string>{"GET /info", "POST /pair-setup",
                                                            "POST /pair-verify", "POST /pair-verify"}));
        EXPECT_EQ(TWAirPlayClientGetSessionFlags(session), 68);
        EXPECT_EQ(TWAirPlayClientGetIsHomeKit(session), 0);
        EXPECT_FALSE(TWAirPlayClientSessionGetDeriveStreamKey(session));
        EXPECT_EQ(TWAirPlayClientSessionGetState(session), kTWAirPlayClientSessionStateNegotiated);
        EXPECT_EQ(TWAirPlayClientGetCryptors(session), nullptr);
        // Every request carries its own CSeq, in order.
        auto requests = s.peer.Requests();
        for (size_t i = 0; i < requests.size(); i++)
            EXPECT_EQ(requests[i].cseq, std::to_string(i + 1));
        Close(session);
    }
    EXPECT_TRUE(AirPlayPairingIsPeerKnown("127.0.0.1"));
    {
        // The stored key: pair-verify only.
        Scripted s;
        Events events;
        TWAirPlayClientSession *session = Negotiated(s, events);
        EXPECT_EQ(s.peer.Count("POST /pair-setup"), 0);
        EXPECT_EQ(s.peer.Count("POST /pair-verify"), 2);
        Close(session);
    }
    {
        // The receiver made itself a new key: one re-pair, with a warning.
        uint8_t other[32];
        ASSERT_TRUE(AirPlayRandomBytes(other, sizeof(other)));
        AirPlayPairingSessionSavePeer(nullptr, other, "127.0.0.1");
        Scripted s;
        Events events;
        TWAirPlayClientSession *session = Negotiated(s, events);
        EXPECT_EQ(s.peer.Paths(),
                  (std::vector<std::string>{"GET /info", "POST /pair-verify", "POST /pair-setup",
                                            "POST /pair-verify", "POST /pair-verify"}));
        EXPECT_EQ(log.count("identity changed", kTWLogLevelWarning), 1);
        Close(session);
    }
}

TEST_F(ClientSession, RepliesAreMatchedByCSeqNotByState)
{
    Scripted s;
    std::atomic<int> flushReplies{0};
    std::string flushStatus;
    s.receiver->streams = [&](ScriptedReceiver &r, const Request &q) {
        if (q.method == "SETUP" || q.method == "RECORD") return r.Hold(q);
        if (q.method == "FLUSH" || q.uri == "/feedback") {
            // Answer this one first, then the held SETUP or RECORD.
            r.Reply(q, q.method == "FLUSH" ? 200 : 200, {}, nullptr, {{"X-Which", q.method}});
            for (const Request &held : r.Held()) {
                if (held.method == "SETUP")
                    r.Reply(held, 200, SetupReply({{96, 6001}}), "application/x-apple-binary-plist");
                else
                    r.Reply(held, 200);
            }
            return;
        }
        r.Reply(q, 200);
    };
    Events events;
    TWAirPlayClientSession *session = Negotiated(s, events);

    TWAirPlayClientSessionSetupStream(session, 96, 51965, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    ASSERT_TRUE(WaitFor([&] { return s.peer.Held().size() == 1; }));
    auto onFlush = [](TWAirPlayClientSession *, MVEPHTTPResponse *response, void *c) {
        auto *n = static_cast<std::atomic<int> *>(c);
        if (response && MVEPHTTPResponseGetHeader(response, "X-Which", true) &&
            std::string(MVEPHTTPResponseGetHeader(response, "X-Which", true)) == "FLUSH")
            (*n)++;
    };
    ASSERT_TRUE(TWAirPlayClientSessionSendRequest(session, "FLUSH", "rtsp://127.0.0.1/1", nullptr, nullptr, 0,
                                                  onFlush, &flushReplies));
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupDone).size() == 1; })) << log.all();
    EXPECT_EQ(flushReplies.load(), 1);
    EXPECT_EQ(events.Get(&Events::setupDone), (std::vector<std::pair<int, int>>{{96, 6001}}));
    EXPECT_TRUE(events.Get(&Events::setupFailed).empty());
    EXPECT_TRUE(TWAirPlayClientSessionHasAudio(session));
    EXPECT_TRUE(TWAirPlayClientSessionHadAudioFirst(session));

    // Feedback answered while RECORD waits: RECORD's own reply still reaches it.
    TWAirPlayClientSessionDoRecordForStream(session, 96, Events::OnRecord, nullptr);
    ASSERT_TRUE(WaitFor([&] { return s.peer.Held().size() == 2; }));
    TWAirplaySessionSendFeedback(session);
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::record).size() == 1; })) << log.all();
    EXPECT_EQ(events.Get(&Events::record),
              (std::vector<std::pair<int, TWAirPlayClientSessionError>>{{96, 0}}));
    // A second RECORD is answered at once, without a request.
    TWAirPlayClientSessionDoRecordForStream(session, 96, Events::OnRecord, nullptr);
    EXPECT_EQ(events.Get(&Events::record).size(), 2u);
    EXPECT_EQ(s.peer.Count("RECORD " + std::string("rtsp://127.0.0.1/") +
                           std::to_string(TWAirPlayClientSessionGetConnectionIDForStream(session, 96))),
              1);

    // The volume of a text/parameters reply is read whatever the request.
    Close(session);
}

TEST_F(ClientSession, SetupBodyNamesThisMachineAndAFreshSession)
{
    std::vector<Bytes> bodies;
    std::mutex lock;
    Scripted s;
    s.receiver->streams = [&](ScriptedReceiver &r, const Request &q) {
        if (q.method == "SETUP") {
            std::lock_guard<std::mutex> g(lock);
            bodies.push_back(q.body);
            EXPECT_EQ(q.header("rmodel"), "PC1,1");
            EXPECT_EQ(q.header("x-apple-client-name"), "Mirrovane 3");
            EXPECT_EQ(q.header("Active-Remote"), "");
            EXPECT_EQ(q.contentType, "application/x-apple-binary-plist");
        }
        r.Reply(q, 453);
    };
    std::string uuids[2], macs[2];
    for (int run = 0; run < 2; run++) {
        Events events;
        TWAirPlayClientSession *session = Negotiated(s, events);
        TWDictionary *fields = TWDictionaryWithCapacity(1);
        Set(fields, "audioFormat", TWNumberWithUInt32Value(0x40000));
        TWAirPlayClientSessionSetupStream(session, 110, 7010, fields, Events::OnSetupDone,
                                          Events::OnSetupFailed, nullptr);
        TWObjectRelease(fields);
        ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupFailed).size() == 1; }));
        EXPECT_EQ(events.Get(&Events::setupFailed),
                  (std::vector<std::pair<int, TWAirPlayClientSessionError>>{{110, 0x8005}}));
        // The failed type is cleared, so a new SETUP can follow.
        EXPECT_FALSE(TWAirPlayClientSessionHasMirroring(session));
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(bodies.size(), size_t(run + 1));
        TWObject *body = Decode(bodies.back());
        ASSERT_NE(body, nullptr);
        std::string mac = TWStringCString(TWAirPlayClientSessionGetMACAddress(session));
        EXPECT_EQ(mac.size(), 17u);
        EXPECT_NE(mac, "AC:BC:32:D1:FF:FD");
        macs[run] = mac;
        EXPECT_EQ(std::string(TWStringCString(TWDictionaryObjectForCKey(body, "deviceID"))), mac);
        EXPECT_EQ(std::string(TWStringCString(TWDictionaryObjectForCKey(body, "macAddress"))), mac);
        uuids[run] = TWStringCString(TWDictionaryObjectForCKey(body, "sessionUUID"));
        EXPECT_EQ(uuids[run], TWStringCString(TWAirPlayClientSessionGetSessionUUID(session)));
        TWObject *streams = TWDictionaryObjectForCKey(body, "streams");
        TWObject *stream = TWArrayObjectAtIndex(streams, 0);
        EXPECT_EQ(TWNumberUInt32Value(TWDictionaryObjectForCKey(stream, "type")), 110u);
        EXPECT_EQ(TWNumberUInt32Value(TWDictionaryObjectForCKey(stream, "audioFormat")), 0x40000u);
        EXPECT_EQ(TWNumberUInt32Value(TWDictionaryObjectForCKey(body, "timingPort")), 7010u);
        TWObjectRelease(body);
        Close(session);
    }
    EXPECT_NE(uuids[0], uuids[1]);
    // This machine's address (here, with no link-layer address in the test
    // network, the random one kept in the pairing store) stays the same.
    EXPECT_EQ(macs[0], macs[1]);
}

TEST_F(ClientSession, SetupFailuresAndRefusedTypes)
{
    struct Case {
        const char *name;
        int status;
        Bytes body;
        TWAirPlayClientSessionError expected;
    } cases[] = {
        {"453 not enough bandwidth", 453, {}, 0x8005},
        {"500", 500, {}, 0x8002},
        {"200 without the type", 200, SetupReply({{110, 7100}}), 0x8002},
        {"200 with a body that is no property list", 200, Bytes{'x', 'y'}, 0x8002},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.receiver->streams = [&](ScriptedReceiver &r, const Request &q) {
            r.Reply(q, c.status, c.body, c.body.empty() ? nullptr : "application/x-apple-binary-plist");
        };
        Events events;
        TWAirPlayClientSession *session = Negotiated(s, events);
        TWAirPlayClientSessionSetupStream(session, 96, 51965, nullptr, Events::OnSetupDone,
                                          Events::OnSetupFailed, nullptr);
        ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupFailed).size() == 1; }));
        EXPECT_EQ(events.Get(&Events::setupFailed)[0].second, c.expected);
        Close(session);
    }
    // Type 255 is no stream type; a SETUP before negotiation gives 0x8003.
    AirPlayPairingClearPeer("127.0.0.1");
    Scripted s;
    s.receiver->silentPairSetup = true;
    Events events;
    TWAirPlayClientSession *session = Open(s.peer.port(), events);
    ASSERT_TRUE(WaitFor([&] { return s.peer.Count("POST /pair-setup") == 1; }));
    TWAirPlayClientSessionSetupStream(session, 255, 1, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    TWAirPlayClientSessionSetupStream(session, 96, 1, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    EXPECT_EQ(events.Get(&Events::setupFailed),
              (std::vector<std::pair<int, TWAirPlayClientSessionError>>{{255, 0x8002}, {96, 0x8003}}));
    EXPECT_EQ(s.peer.Count("SETUP rtsp://127.0.0.1/0"), 0);
    Close(session);
}

TEST_F(ClientSession, JoinersAndTheRegistry)
{
    Scripted s;
    std::atomic<bool> holdInfo{true};
    Request infoRequest;
    auto receiver = s.receiver;
    ScriptedReceiver peer([&, receiver](ScriptedReceiver &r, const Request &q) {
        if (q.uri == "/info" && holdInfo) return r.Hold(q);
        (*receiver)(r, q);
    });
    Events first, second, third;
    TWAirPlayClientSession *a = Open(peer.port(), first);
    ASSERT_TRUE(WaitFor([&] { return peer.Held().size() == 1; }));
    // A second user during negotiation is not told anything yet...
    TWAirPlayClientSession *b = Open(peer.port(), second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(second.Negotiations(), 0u) << log.all();
    EXPECT_EQ(TWAirPlayClientSessionGetRetainCount(a), 3);
    EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 1u);
    // ...but is told the outcome with everybody else.
    holdInfo = false;
    peer.Reply(peer.Held()[0], 200, InfoBody(68, "AppleTV3,2"), "application/x-apple-binary-plist");
    ASSERT_TRUE(WaitFor([&] { return first.Negotiations() == 1 && second.Negotiations() == 1; }))
        << log.all();
    EXPECT_EQ(second.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
    // A user joining a negotiated session is told 0 before the call returns.
    TWAirPlayClientSession *c = Open(peer.port(), third);
    EXPECT_EQ(third.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0});
    EXPECT_EQ(TWAirPlayClientSessionGetRetainCount(a), 4);
    // Not found without create-if-missing.
    TWAirPlayClientSession *none = nullptr;
    TWString *other = Str("127.0.0.2");
    EXPECT_EQ(TWAirPlayClientSessionForEndpoint(&none, other, 2, settings, 0, 1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, false),
              0x8001u);
    TWObjectRelease(other);
    EXPECT_EQ(TWAirPlayClientSessionRelease(c), 3);
    EXPECT_EQ(TWAirPlayClientSessionRelease(b), 2);
    EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 1u);
    // The last user's release takes the registry's reference with it.
    TWAirPlayClientSessionClearCallbacks(a);
    EXPECT_EQ(TWAirPlayClientSessionRelease(a), 1);
    EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 0u);
}

TEST_F(ClientSession, TeardownOfTheLastStreamLeavesTheRegistry)
{
    Scripted s;
    s.receiver->streams = [](ScriptedReceiver &r, const Request &q) {
        if (q.method == "SETUP") {
            TWObject *body = Decode(q.body);
            int type = int(TWNumberUInt32Value(TWDictionaryObjectForCKey(
                TWArrayObjectAtIndex(TWDictionaryObjectForCKey(body, "streams"), 0), "type")));
            TWObjectRelease(body);
            return r.Reply(q, 200, SetupReply({{type, 7000 + type}}), "application/x-apple-binary-plist");
        }
        r.Reply(q, 200, Bytes{'v', 'o', 'l', 'u', 'm', 'e', ':', ' ', '-', '2', '0', '.', '0'},
                "text/parameters");
    };
    Events events;
    TWAirPlayClientSession *session = Negotiated(s, events);
    TWAirPlayClientSessionSetupStream(session, 110, 7010, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupDone).size() == 1; }));
    EXPECT_FALSE(TWAirPlayClientSessionHadAudioFirst(session));
    TWAirPlayClientSessionSetupStream(session, 96, 51965, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::setupDone).size() == 2; }));
    EXPECT_FALSE(TWAirPlayClientSessionHadAudioFirst(session));
    // The stream key is made once per session.
    uint8_t key1[16], iv1[16], key2[16], iv2[16];
    TWAirPlayClientSessionDeriveAudioKeyAndIV(session, key1, iv1);
    TWAirPlayClientSessionDeriveAudioKeyAndIV(session, key2, iv2);
    EXPECT_EQ(0, std::memcmp(key1, key2, 16));
    TWAirPlayClientSessionDeriveKeyAndIV(session, "AirPlayStreamKey1", "AirPlayStreamIV1", key1, iv1);
    EXPECT_NE(0, std::memcmp(key1, iv1, 16));
    TWAirplaySessionSendFeedback(session);
    ASSERT_TRUE(WaitFor([&] { return TWAirPlayClientSessionGetDeviceVolume(session) == -20.0f; }));

    TWAirPlayClientSessionTeardownStream(session, 110);
    EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 1u);
    TWAirPlayClientSessionTeardownStream(session, 96);
    EXPECT_EQ(TWAirPlayClientSessionManagerCount(), 0u);
    EXPECT_EQ(TWAirPlayClientSessionGetRetainCount(session), 1);
    ASSERT_TRUE(WaitFor([&] {
        int n = 0;
        for (const Request &q : s.peer.Requests())
            n += q.method == "TEARDOWN";
        return n == 2;
    }));
    TWAirPlayClientSessionClearCallbacks(session);
    EXPECT_EQ(TWAirPlayClientSessionRelease(session), 0);
}

TEST_F(ClientSession, NegotiationEndsInsteadOfWaitingForever)
{
    struct Case {
        const char *name;
        int64_t flags;
        const char *model;
        int pairSetupStatus;
        bool silent;
        std::vector<std::string> paths;
    } cases[] = {
        {"an audio accessory refusing pair-setup",
         68,
         "AudioAccessory1,1",
         403,
         false,
         {"GET /info", "POST /pair-setup"}},
        {"511 twice", 68, "AppleTV3,2", 511, false, {"GET /info", "POST /pair-setup", "POST /pair-setup"}},
        {"no reply", 68, "AppleTV3,2", 200, true, {"GET /info", "POST /pair-setup"}},
        {"GET /info refused", 68, "AppleTV3,2", 200, false, {"GET /info"}},
    };
    TWAirPlayClientSessionSetReplyDeadline(400);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.receiver->statusFlags = c.flags;
        s.receiver->model = c.model;
        s.receiver->pairSetupStatus = c.pairSetupStatus;
        s.receiver->silentPairSetup = c.silent;
        auto receiver = s.receiver;
        bool refuseInfo = std::string(c.name) == "GET /info refused";
        ScriptedReceiver peer([&, receiver](ScriptedReceiver &r, const Request &q) {
            if (refuseInfo && q.uri == "/info") return r.Reply(q, 403);
            (*receiver)(r, q);
        });
        Events events;
        TWAirPlayClientSession *session = Open(peer.port(), events);
        ASSERT_TRUE(WaitFor([&] { return events.Negotiations() == 1; })) << log.all();
        EXPECT_EQ(events.Get(&Events::negotiation), std::vector<TWAirPlayClientSessionError>{0x8003});
        EXPECT_EQ(events.Passwords(), 0u);
        EXPECT_EQ(peer.Paths(), c.paths);
        Close(session);
    }
}

TEST_F(ClientSession, PairingChosenFromStatusFlagsAndModel)
{
    struct Case {
        int64_t flags;
        const char *model;
        const char *firstRequest; // the first pairing request and its X-Apple-HKP
        const char *hkp;
        uint8_t isHomeKit, audioAccessory;
        bool derive;
    } cases[] = {
        {0x204, "AppleTV3,2", "POST /pair-setup", "", 0, 0, false},     // 0x284: the older pairing
        {0x04, "AppleTV3,2", "POST /pair-setup", "1", 0, 0, false},     // HomeKit by the flags
        {0x84, "AppleTV5,3", "POST /pair-pin-start", "6", 0, 0, false}, // HomeKit with a PIN
        {0x200, "AppleTV5,3", "POST /pair-setup", "", 0, 0, false},     // the model clears is-HomeKit
        {0x200, "AudioAccessory1,1", "POST /pair-setup", "1", 1, 1, false},
        {0x10644, "AirPort10,115", "POST /pair-setup", "1", 1, 0, false},
        {0x10000, "AppleTV3,2", "POST /pair-setup", "", 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.flags));
        AirPlayPairingClearPeer("127.0.0.1");
        ScriptedReceiver peer([&](ScriptedReceiver &r, const Request &q) {
            if (q.uri == "/info")
                r.Reply(q, 200, InfoBody(c.flags, c.model), "application/x-apple-binary-plist");
            // Pairing requests stay unanswered.
        });
        Events events;
        TWAirPlayClientSession *session = Open(peer.port(), events);
        ASSERT_TRUE(WaitFor([&] { return peer.Requests().size() == 2; }));
        EXPECT_EQ(peer.Paths()[1], c.firstRequest);
        EXPECT_EQ(peer.Requests()[1].hkp, c.hkp);
        EXPECT_EQ(TWAirPlayClientGetIsHomeKit(session), c.isHomeKit);
        EXPECT_EQ(TWAirPlayClientSessionIsAudioAccessory(session), c.audioAccessory);
        EXPECT_EQ(TWAirPlayClientSessionGetDeriveStreamKey(session), c.derive);
        Close(session);
    }
}

TEST_F(ClientSession, ADroppedConnectionIsReportedOnce)
{
    Events events;
    TWAirPlayClientSession *session = nullptr;
    {
        Scripted s;
        session = Negotiated(s, events);
    }
    ASSERT_TRUE(WaitFor([&] { return events.Get(&Events::ended).size() == 1; }));
    EXPECT_EQ(TWAirPlayClientSessionGetSocketSetForTag(session, 1), nullptr);
    // Nothing is sent and nothing is answered after the drop.
    TWAirPlayClientSessionSetupStream(session, 96, 1, nullptr, Events::OnSetupDone, Events::OnSetupFailed,
                                      nullptr);
    TWAirplaySessionSendFeedback(session);
    EXPECT_TRUE(events.Get(&Events::setupFailed).empty());
    EXPECT_EQ(events.Get(&Events::ended).size(), 1u);
    Close(session);
}

// Hangs the receiver up once the session's end has taken its set (the line
// it logs right before closing the set), and waits until the set has ended
// by itself: the end then closes a set that went on its own.
struct HangUpAtTheEnd {
    LogLines *log;
    std::function<void()> hangUp;
    std::atomic<bool> done{false};
    static void Callback(TWLogLevel level, const char *tag, const char *message, void *context)
    {
        auto *self = static_cast<HangUpAtTheEnd *>(context);
        LogLines::collect(level, tag, message, self->log);
        if (std::strstr(message, "Cleaning up sockets.") != nullptr && !self->done.exchange(true)) self->hangUp();
    }
};

TEST_F(ClientSession, EndedAsItsSetEndsByItself)
{
    Events events;
    auto s = std::make_unique<Scripted>();
    TWAirPlayClientSession *session = Negotiated(*s, events);
    HangUpAtTheEnd hook{&log, [&] {
        s.reset();
        EXPECT_TRUE(WaitFor([&] { return log.has("APS Closing"); }));
        // The set's last thread lets go just after the callback returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }};
    TWLogEnableCallbackOutput(HangUpAtTheEnd::Callback, &hook);
    Close(session);
    TWLogEnableCallbackOutput(LogLines::collect, &log);
    EXPECT_TRUE(hook.done);
}

} // namespace
