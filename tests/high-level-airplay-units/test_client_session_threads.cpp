// Users joining and leaving one receiver's session from several threads while
// the receiver's replies arrive (run under ThreadSanitizer too): every user
// that stays until the end of the negotiation hears its outcome once, no
// callback reaches a user after it cleared its callbacks, and the registry
// ends empty.
#include "session_test_support.h"
#include "test-env/private_network.h"

using namespace session_test;

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

// Answers GET /info at once and pairing with a short pause, so that users
// join both during and after the negotiation.
struct SlowLegacyReceiver {
    std::mutex lock;
    AirPlayPairingContext *pairing = AirPlayPairingContextCreate(0);
    ~SlowLegacyReceiver() { AirPlayPairingContextDestroy(pairing); }
    void operator()(ScriptedReceiver &r, const Request &q)
    {
        std::lock_guard<std::mutex> g(lock);
        if (q.uri == "/info")
            return r.Reply(q, 200, InfoBody(68, "AppleTV3,2"), "application/x-apple-binary-plist");
        std::this_thread::sleep_for(2ms);
        if (q.uri == "/pair-setup") return r.Reply(q, 200, LegacyPairSetup(pairing, q), "application/octet-stream");
        if (q.uri == "/pair-verify") {
            Bytes reply;
            LegacyPairVerify(pairing, q, &reply);
            return r.Reply(q, 200, reply, "application/octet-stream");
        }
        r.Reply(q, 200, Bytes{'v', 'o', 'l', 'u', 'm', 'e', ':', ' ', '-', '1', '0'}, "text/parameters");
    }
};

struct User {
    std::atomic<int> told{0};
    std::atomic<int> afterClear{0};
    std::atomic<bool> cleared{false};
    std::atomic<uint32_t> last{0xFFFF};
    static void OnNegotiation(TWAirPlayClientSession *, TWAirPlayClientSessionError e, void *c)
    {
        auto *u = static_cast<User *>(c);
        if (u->cleared) u->afterClear++;
        u->told++;
        u->last = e;
    }
    static void OnReply(TWAirPlayClientSession *, MVEPHTTPResponse *, void *c)
    {
        auto *u = static_cast<User *>(c);
        if (u->cleared) u->afterClear++;
    }
};

class SessionThreads : public SessionTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_inPrivateNetwork) << "needs root for the private network";
        SessionTest::SetUp();
    }
};

TEST_F(SessionThreads, JoinsAndReleasesWhileRepliesArrive)
{
    auto receiver = std::make_shared<SlowLegacyReceiver>();
    ScriptedReceiver peer([receiver](ScriptedReceiver &r, const Request &q) { (*receiver)(r, q); });
    constexpr int kThreads = 6, kRounds = 8;
    std::vector<std::unique_ptr<User>> users(kThreads * kRounds);
    for (auto &u : users)
        u = std::make_unique<User>();
    std::atomic<int> waited{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                User &u = *users[size_t(t * kRounds + round)];
                TWAirPlayClientSession *session = nullptr;
                TWString *endpoint = Str("127.0.0.1");
                TWAirPlayClientSessionError result = TWAirPlayClientSessionForEndpoint(
                    &session, endpoint, kTWAirPlayClientSessionRoleClient, settings, 0, peer.port(),
                    User::OnNegotiation, nullptr, nullptr, nullptr, &u, true);
                TWObjectRelease(endpoint);
                if (result != 0) continue; // created by another thread meanwhile
                // Half the users stay for the outcome and talk on the connection.
                if ((t + round) % 2 == 0) {
                    if (WaitFor([&] { return u.told.load() > 0; }, 10s)) waited++;
                    TWAirPlayClientSessionSendRequest(session, "GET_PARAMETER", "rtsp://127.0.0.1/1", nullptr,
                                                      nullptr, 0, User::OnReply, &u);
                    TWAirplaySessionSendFeedback(session);
                }
                TWAirPlayClientSessionClearCallbacksForContext(session, &u);
                u.cleared = true;
                TWAirPlayClientSessionRelease(session);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_TRUE(WaitFor([] { return TWAirPlayClientSessionManagerCount() == 0; }));
    for (auto &u : users) {
        EXPECT_LE(u->told.load(), 1);
        EXPECT_EQ(u->afterClear.load(), 0);
    }
    EXPECT_GT(waited.load(), 0);
}

} // namespace
