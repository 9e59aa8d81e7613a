// The Cast channel against npm castv2's TLS Server scripted as a receiver
// (tests/googlecast/cast_receiver.js) in the private test network. The
// heartbeat's ticks are driven by the tests; the channel's clock is moved
// forward where a test needs time to pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cast_peer.h"
#include "cast_test_support.h"
#include "scripted_cast_receiver.h"
#include "googlecast/CastChannelInternal.h"
#include "test-env/private_network.h"
#include "test-env/programs.h"
#include "twfoundation/logger/TWLog.h"

using namespace casttest;

namespace {

// The npm packages are installed (cached) before the test enters the private
// network, which has no route to the registry.
const std::string g_npmPrefix = casttest::prepareCastNpm();
const bool g_inPrivateNetwork = reexecInPrivateNetwork();

const char *const kConnection = "urn:x-cast:com.google.cast.tp.connection";
const char *const kHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
const char *const kReceiver = "urn:x-cast:com.google.cast.receiver";

class CastReceiverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        captureLog(GOOGLECAST_TAG);
    }
    void SetUp() override
    {
        if (!g_inPrivateNetwork) GTEST_SKIP() << "needs root to make a private network namespace";
        ASSERT_TRUE(Installed("node", "nodejs"));
        clearCapturedLog();
        ASSERT_FALSE(g_npmPrefix.empty()) << "scripts/npm-deps did not provide castv2";
        ASSERT_TRUE(makeCertificate(dir));
        receiver = std::make_unique<ScriptedCastReceiver>(g_npmPrefix, "cast_receiver.js", dir);
        port = receiver->waitListening();
        ASSERT_NE(port, 0) << "the receiver did not start";
        CastChannelSetLaunchTimeout(20);
    }
    void TearDown() override
    {
        if (channel) {
            CastStopAndDisconnect(channel, nullptr, nullptr);
            CastChannelContextRelease(channel);
        }
        receiver.reset();
    }

    // A connected channel with a handler of "urn:x-cast:com.example", to which
    // the receiver then sends one message.
    void connectAndSendToHandler(CastMessageHandler handler, void *user)
    {
        channel = CastCreateCastChannelContext(nullptr, nullptr);
        _CastChannelSetManualHeartbeat(channel, true);
        CastAddMessageHandlerCallback(channel, "urn:x-cast:com.example", handler, user);
        CastConnect(channel, "127.0.0.1", port, onReady, onDisconnect, this);
        ASSERT_TRUE(rec.waitFor([&] { return rec.ready == 1; }));
        send(kCastReceiverId, kCastSenderId, "urn:x-cast:com.example", "{}");
    }
    // A connected channel whose heartbeat ticks only when the test says so.
    void connect(int expectedReady = 1)
    {
        channel = CastCreateCastChannelContext(nullptr, nullptr);
        _CastChannelSetManualHeartbeat(channel, true);
        CastSetHeartbeatCallback(channel, Recorder::onPingAnswered, &rec);
        CastConnect(channel, "127.0.0.1", port, onReady, onDisconnect, this);
        ASSERT_TRUE(rec.waitFor([&] { return rec.ready == expectedReady; }));
        EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusConnected);
    }
    static void onReady(CastChannelContext *c, void *user)
    {
        Recorder::onReady(c, &static_cast<CastReceiverTest *>(user)->rec);
    }
    static void onDisconnect(CastChannelContext *, void *user, int reason)
    {
        auto *self = static_cast<CastReceiverTest *>(user);
        self->rec.add([&] {
            self->rec.disconnects.push_back(reason);
            self->appErrorsAtDisconnect.push_back(self->rec.appError);
        });
    }
    // Index of the first message event from `from` on with these fields.
    int message(const std::string &ns, const std::string &src, const std::string &dst,
                const std::string &data, size_t from = 0)
    {
        return receiver->waitFor(
            [&](const Event &e) {
                return e.count("ns") && e.at("ns") == ns && e.at("src") == src && e.at("dst") == dst &&
                       (data.empty() || e.at("data") == data);
            },
            from);
    }
    int countMessages(const std::string &ns, const std::string &data)
    {
        int n = 0;
        for (auto &e : receiver->events())
            if (e.count("ns") && e.at("ns") == ns && e.at("data") == data) n++;
        return n;
    }
    void send(const std::string &src, const std::string &dst, const std::string &ns, const std::string &data)
    {
        receiver->send("{\"cmd\":\"send\",\"src\":" + jsonQuote(src) + ",\"dst\":" + jsonQuote(dst) +
                       ",\"ns\":" + jsonQuote(ns) + ",\"data\":" + jsonQuote(data) + "}");
    }
    void command(const std::string &json)
    {
        size_t from = receiver->count();
        receiver->send(json);
        ASSERT_GE(receiver->waitFor([](const Event &e) { return e.at("event") == "ack"; }, from), 0);
    }
    bool pongSeen()
    {
        CastChannelContextAcquireLock(channel);
        bool seen = !channel->lastPong.isZero();
        CastChannelContextReleaseLock(channel);
        return seen;
    }
    void tick() { _CastHeartbeat(nullptr, channel); }
    // The first PING and its PONG: from then on the receiver counts as alive.
    void firstPing()
    {
        tick();
        ASSERT_GE(message(kHeartbeat, kCastHeartbeatId, kCastHeartbeatId, kCastPayloadPing), 0);
        ASSERT_TRUE(pollUntil([&] { return pongSeen(); }));
    }
    void launch(const char *appId)
    {
        CastChannelContextAcquireLock(channel);
        CastLaunchApp(channel, appId, Recorder::onAppReady, Recorder::onAppError, Recorder::onNotFound,
                      Recorder::onCheckIn, &rec);
        CastChannelContextReleaseLock(channel);
    }
    std::string launchPayload(const char *appId, uint32_t id)
    {
        return std::string("{\"appId\":\"") + appId + "\",\"requestId\":" + std::to_string(id) +
               ",\"type\":\"LAUNCH\"}";
    }

    TempDir dir;
    std::unique_ptr<ScriptedCastReceiver> receiver;
    uint16_t port = 0;
    Recorder rec;
    std::vector<int> appErrorsAtDisconnect;
    CastChannelContext *channel = nullptr;
};

} // namespace

TEST_F(CastReceiverTest, ConnectHeartbeatLaunchCheckInAndStop)
{
    connect();
    EXPECT_GE(message(kConnection, kCastSenderId, kCastReceiverId, "{\"type\": \"CONNECT\"}"), 0);

    // PINGs on the first tick and every fifth after.
    firstPing();
    for (int i = 0; i < 5; i++)
        tick();
    EXPECT_TRUE(pollUntil([&] { return countMessages(kHeartbeat, kCastPayloadPing) == 2; }));
    EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusConnected);

    // The receiver's own PINGs are answered back to their source.
    size_t from = receiver->count();
    send(kCastReceiverId, kCastSenderId, kHeartbeat, "{\"type\":\"PING\"}");
    EXPECT_GE(message(kHeartbeat, kCastSenderId, kCastReceiverId, kCastPayloadPong, from), 0);
    send(kCastHeartbeatId, kCastHeartbeatId, kHeartbeat, "{\"type\": \"PING\"}");
    EXPECT_GE(message(kHeartbeat, kCastHeartbeatId, kCastHeartbeatId, kCastPayloadPong, from), 0);
    EXPECT_TRUE(rec.waitFor([&] { return rec.pingsAnswered == 2; }));

    // Keys and URL tokens never reach a log line.
    from = receiver->count();
    EXPECT_GT(
        CastSendMessage(channel, kCastNamespaceWebRTC,
                        "{\"type\":\"OFFER\",\"offer\":{\"aesKey\":\"0f1e2d3c4b5a69788796a5b4c3d2e1f0\","
                        "\"aesIvMask\":\"00112233445566778899aabbccddeeff\"}}",
                        CastMessage::STRING, "web-1", kCastSenderId, 0),
        0);
    EXPECT_GE(message(kCastNamespaceWebRTC, kCastSenderId, "web-1", "", from), 0);
    send("web-1", kCastSenderId, kCastNamespaceMedia,
         "{\"contentId\":\"http://h/a.m3u8?token=SECRETTOKEN\"}");
    ASSERT_TRUE(pollUntil([] { return logged("CastDefaultRx In"); }));
    EXPECT_FALSE(logged("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
    EXPECT_FALSE(logged("00112233445566778899aabbccddeeff"));
    EXPECT_FALSE(logged("SECRETTOKEN"));
    EXPECT_TRUE(logged("\"aesKey\":\"<redacted>\""));

    uint32_t id = _CastChannelGetNextRequestId(channel);
    launch("CC1AD845");
    EXPECT_GE(message(kReceiver, kCastSenderId, kCastReceiverId, launchPayload("CC1AD845", id)), 0);
    ASSERT_TRUE(rec.waitFor([&] { return rec.appReady == 1; }));
    EXPECT_GE(message(kConnection, kCastSenderId, "web-7", kCastPayloadConnect), 0);
    TWString *transport = CastChannelCopyApplicationTransportId(channel);
    ASSERT_NE(transport, nullptr);
    EXPECT_STREQ(TWStringCString(transport), "web-7");
    TWObjectRelease(transport);

    tick();
    EXPECT_EQ(rec.checkIns, 1);

    CastCloseApp(channel, 0);
    EXPECT_GE(message(kReceiver, kCastSenderId, kCastReceiverId,
                      "{\"sessionId\":\"session-7\",\"requestId\":" + std::to_string(id + 1) +
                          ",\"type\":\"STOP\"}"),
              0);
    EXPECT_EQ(CastChannelGetApplicationStatus(channel), CastApplicationStatusStopped);

    CastStopAndDisconnect(channel, nullptr, nullptr);
    CastStopAndDisconnect(channel, nullptr, nullptr);
    EXPECT_EQ(rec.disconnects, std::vector<int>{0});
    EXPECT_GE(receiver->waitFor([](const Event &e) { return e.at("event") == "closed"; }), 0);
}

TEST_F(CastReceiverTest, LaunchErrorAndClosesFromTheApplicationAndThePlatform)
{
    connect();
    command("{\"cmd\":\"launch\",\"mode\":\"error\"}");
    launch("NOPE");
    ASSERT_TRUE(rec.waitFor([&] { return rec.notFound.size() == 1; }));
    EXPECT_EQ(rec.notFound[0], "NOPE");
    EXPECT_EQ(rec.appReady, 0);

    command("{\"cmd\":\"launch\",\"mode\":\"status\",\"transportId\":\"web-8\",\"sessionId\":\"s8\"}");
    launch("CC1AD845");
    ASSERT_TRUE(rec.waitFor([&] { return rec.appReady == 1; }));

    // The application's connection closes: its error callback, the channel stays.
    send("web-8", kCastSenderId, kConnection, "{\"type\":\"CLOSE\"}");
    ASSERT_TRUE(rec.waitFor([&] { return rec.appError == 1; }));
    EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusConnected);
    EXPECT_TRUE(rec.disconnects.empty());

    // The platform closes: the application's error callback, then the disconnect callback.
    send(kCastReceiverId, kCastSenderId, kConnection, "{\"type\":\"CLOSE\"}");
    ASSERT_TRUE(rec.waitFor([&] { return rec.disconnects.size() == 1; }));
    EXPECT_EQ(rec.disconnects[0], 0);
    EXPECT_EQ(appErrorsAtDisconnect[0], 2);
    EXPECT_TRUE(logged("Cast device sent \"CLOSE\" on \"receiver-0\""));
}

TEST_F(CastReceiverTest, StoppedReceiverTimesOutAndTheChannelReconnectsSilentlyOnce)
{
    connect();
    launch("CC1AD845");
    ASSERT_TRUE(rec.waitFor([&] { return rec.appReady == 1; }));
    firstPing();

    receiver->signal(SIGSTOP);
    // Eleven seconds pass before the next PING (the fifth tick from now).
    _CastChannelAdvanceClock(channel, 11);
    for (int i = 0; i < 4; i++)
        tick();
    EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusConnected);
    tick(); // PING, unanswered
    tick(); // the last PONG lies more than 10 s before it
    EXPECT_TRUE(logged("Cast channel appears to have timed out. Disconnecting."));
    EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusReconnecting);

    size_t from = receiver->count();
    receiver->signal(SIGCONT);
    int second = receiver->waitFor(
        [](const Event &e) { return e.at("event") == "connection" && e.at("count") == "2"; }, from);
    ASSERT_GE(second, 0);
    EXPECT_GE(message(kConnection, kCastSenderId, kCastReceiverId, kCastPayloadConnect, size_t(second)), 0);
    EXPECT_GE(message(kConnection, kCastSenderId, "web-7", kCastPayloadConnect, size_t(second)), 0);
    ASSERT_TRUE(pollUntil([&] { return CastChannelGetStatus(channel) == CastChannelStatusConnected; }));
    {
        std::lock_guard<std::mutex> l(rec.lock);
        EXPECT_EQ(rec.ready, 1) << "a reconnection calls no ready callback";
        EXPECT_TRUE(rec.disconnects.empty());
    }

    // A second loss within 11 s of the reconnection reaches the owner.
    command("{\"cmd\":\"drop\"}");
    ASSERT_TRUE(rec.waitFor([&] { return rec.disconnects.size() == 1; }));
    EXPECT_EQ(rec.disconnects[0], int(kRecvDisconnectError));
    EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusDisconnected);
}

TEST_F(CastReceiverTest, FirstConnectionThroughARetryIsReportedAsReady)
{
    command("{\"cmd\":\"refuse\",\"count\":1}");
    connect();
    EXPECT_TRUE(logged("Failed to connect to cast channel."));
    EXPECT_GE(message(kConnection, kCastSenderId, kCastReceiverId, kCastPayloadConnect), 0);
    // The heartbeat runs as after any first connection.
    tick();
    EXPECT_GE(message(kHeartbeat, kCastHeartbeatId, kCastHeartbeatId, kCastPayloadPing), 0);
}

TEST_F(CastReceiverTest, UnansweredLaunchTimesOutToTheErrorCallback)
{
    connect();
    firstPing();
    command("{\"cmd\":\"launch\",\"mode\":\"silent\"}");
    uint32_t id = _CastChannelGetNextRequestId(channel);
    launch("CC1AD845");
    ASSERT_GE(message(kReceiver, kCastSenderId, kCastReceiverId, launchPayload("CC1AD845", id)), 0);
    tick();
    EXPECT_EQ(rec.appError, 0);
    _CastChannelAdvanceClock(channel, 21);
    tick();
    EXPECT_EQ(rec.appError, 1);
    EXPECT_TRUE(rec.notFound.empty());
    EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusConnected);
}

TEST_F(CastReceiverTest, ReconnectionThatNeverConnectsClosesAtTheSixthTick)
{
    connect();
    firstPing();
    receiver->signal(SIGSTOP);
    _CastChannelAdvanceClock(channel, 11);
    for (int i = 0; i < 6; i++)
        tick();
    ASSERT_EQ(CastChannelGetStatus(channel), CastChannelStatusReconnecting);
    for (int i = 0; i < 6; i++)
        tick();
    EXPECT_TRUE(rec.disconnects.empty());
    tick();
    EXPECT_TRUE(logged("Cast channel timed out during connect. Closing."));
    EXPECT_EQ(rec.disconnects, std::vector<int>{0});
    EXPECT_EQ(CastChannelGetStatus(channel), CastChannelStatusClosing);
}

TEST_F(CastReceiverTest, StreamOutOfStepEndsTheConnectionAndTheChannelReconnects)
{
    connect();
    launch("CC1AD845");
    ASSERT_TRUE(rec.waitFor([&] { return rec.appReady == 1; }));
    size_t from = receiver->count();
    command("{\"cmd\":\"raw\",\"hex\":\"00010001\"}");
    EXPECT_GE(receiver->waitFor([](const Event &e) { return e.at("event") == "closed"; }, from), 0);
    int second = receiver->waitFor(
        [](const Event &e) { return e.at("event") == "connection" && e.at("count") == "2"; }, from);
    ASSERT_GE(second, 0);
    EXPECT_GE(message(kConnection, kCastSenderId, kCastReceiverId, kCastPayloadConnect, size_t(second)), 0);
    EXPECT_GE(message(kConnection, kCastSenderId, "web-7", kCastPayloadConnect, size_t(second)), 0);
    EXPECT_TRUE(logged("Received an invalid message header size. Ignoring messages. 65537"));
    ASSERT_TRUE(pollUntil([&] { return CastChannelGetStatus(channel) == CastChannelStatusConnected; }));
    EXPECT_TRUE(rec.disconnects.empty());
    EXPECT_EQ(rec.ready, 1);
}

TEST_F(CastReceiverTest, BareConnectionSpeaksNoPlatformProtocol)
{
    channel = CastCreateCastChannelContext(nullptr, nullptr);
    CastSetMessageReceivedDefaultCallback(channel, Recorder::onMessage, &rec);
    CastConnectBare(channel, "127.0.0.1", port, onReady, onDisconnect, this);
    ASSERT_TRUE(rec.waitFor([&] { return rec.ready == 1; }));
    EXPECT_GT(CastSendMessage(channel, "urn:x-cast:com.example", "{}", CastMessage::STRING, "x", "y", 0), 0);
    int first = receiver->waitFor([](const Event &e) { return e.at("event") == "message"; });
    ASSERT_GE(first, 0);
    EXPECT_EQ(receiver->events()[size_t(first)].at("ns"), "urn:x-cast:com.example");
    // Its PINGs go to no heartbeat handler.
    send(kCastReceiverId, kCastSenderId, kHeartbeat, "{\"type\":\"PING\"}");
    ASSERT_TRUE(rec.waitFor([&] { return rec.messages.size() == 1; }));
    EXPECT_EQ(rec.pingsAnswered, 0);
}

namespace {

struct SlowHandler {
    std::atomic<bool> entered{false}, finished{false};
    static void run(const CastMessage *, CastChannelContext *, void *user)
    {
        auto *self = static_cast<SlowHandler *>(user);
        self->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        self->finished = true;
    }
};

} // namespace

TEST_F(CastReceiverTest, CloseWaitsForAHandlerInProgressAndNothingRunsAfter)
{
    SlowHandler slow;
    ASSERT_NO_FATAL_FAILURE(connectAndSendToHandler(SlowHandler::run, &slow));
    ASSERT_TRUE(pollUntil([&] { return slow.entered.load(); }));
    CastStopAndDisconnect(channel, nullptr, nullptr);
    EXPECT_TRUE(slow.finished.load());
    EXPECT_EQ(rec.disconnects, std::vector<int>{0});
    CastChannelContextRelease(channel);
    channel = nullptr;
}

namespace {

// A handler that stays in progress until the test lets it go; the order in
// which the handler and the owner's wait end is recorded.
struct HeldHandler {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false, ownWaitReturned = false;
    std::vector<std::string> order;
    static void run(const CastMessage *, CastChannelContext *channel, void *user)
    {
        auto *self = static_cast<HeldHandler *>(user);
        // Waiting from inside a callback does not wait for itself.
        CastChannelWaitForOwnerCallbacks(channel);
        std::unique_lock<std::mutex> l(self->mutex);
        self->ownWaitReturned = self->entered = true;
        self->changed.notify_all();
        self->changed.wait(l, [self] { return self->released; });
        self->order.push_back("handler");
    }
    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> l(mutex);
        order.push_back(what);
        changed.notify_all();
    }
};

} // namespace

// An owner that cleared its callbacks waits for one already taken out and
// running on the channel's thread before it frees what the callback uses.
TEST_F(CastReceiverTest, OwnerWaitsForACallbackTakenOutBeforeItCleared)
{
    HeldHandler held;
    ASSERT_NO_FATAL_FAILURE(connectAndSendToHandler(HeldHandler::run, &held));
    {
        std::unique_lock<std::mutex> l(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(l, std::chrono::seconds(60), [&] { return held.entered; }));
        EXPECT_TRUE(held.ownWaitReturned);
    }
    CastChannelClearOwnerCallbacks(channel);
    std::thread owner([&] {
        CastChannelWaitForOwnerCallbacks(channel);
        held.note("owner");
    });
    {
        // The owner's wait must not end while the handler runs.
        std::unique_lock<std::mutex> l(held.mutex);
        held.changed.wait_for(l, std::chrono::milliseconds(500), [&] { return !held.order.empty(); });
        held.released = true;
        held.changed.notify_all();
    }
    owner.join();
    EXPECT_EQ(held.order, (std::vector<std::string>{"handler", "owner"}));
    CastStopAndDisconnect(channel, nullptr, nullptr);
    EXPECT_TRUE(rec.disconnects.empty()) << "a cleared owner was called back";
    CastChannelContextRelease(channel);
    channel = nullptr;
}

// No receiver at the port: the first attempt fails and the retry begins at
// once. The owner stops the channel while the retry's own failure comes in on
// its connect thread; the retired connection must not be freed under the stop.
TEST(CastChannelStop, StopWhileTheRetryFailsOnItsOwnThread)
{
    int closedPort = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
        closedPort = ntohs(a.sin_port);
        close(fd); // bound, never listening: connections are refused
    }
    std::atomic<int> disconnects{0};
    for (int round = 0; round < 100; round++) {
        CastChannelContext *channel = CastCreateCastChannelContext(nullptr, nullptr);
        ASSERT_TRUE(channel);
        _CastChannelSetManualHeartbeat(channel, true);
        CastConnect(channel, "127.0.0.1", uint16_t(closedPort), nullptr,
                    [](CastChannelContext *, void *user, int) { ++*static_cast<std::atomic<int> *>(user); },
                    &disconnects);
        while (CastChannelGetStatus(channel) == CastChannelStatusConnecting) std::this_thread::yield();
        CastStopAndDisconnect(channel, nullptr, nullptr);
        CastChannelContextRelease(channel);
    }
    EXPECT_EQ(disconnects.load(), 100) << "each owner hears of its channel's end once";
}
