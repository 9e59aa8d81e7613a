// Framing, decoding and dispatch of the Cast channel, checked against
// protoc as an independent encoder and decoder; the receiver-namespace
// handling of launches. Bytes are fed through CastProcessMessage into a
// channel that has no socket (an inbound channel without a session).
#include <gtest/gtest.h>

#include "cast_test_support.h"
#include <google/protobuf/descriptor.pb.h>

#include "googlecast/CastChannelInternal.h"
#include "socket-set/TWSocketSet.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"

using namespace casttest;

namespace {

struct Channel {
    Recorder rec;
    CastChannelContext *c = nullptr;
    Channel()
    {
        c = CastCreateCastChannelContext(nullptr, nullptr);
        CastSetMessageReceivedDefaultCallback(c, Recorder::onMessage, &rec);
        CastSetMessageReceivedFailureCallback(c, Recorder::onFailure, &rec);
        EXPECT_EQ(CastChannelFromInboundConnectionWithSSL(c, nullptr, nullptr, &rec, Recorder::onTimeout,
                                                          Recorder::onDisconnect),
                  c);
    }
    ~Channel()
    {
        CastStopAndDisconnect(c, nullptr, nullptr);
        CastChannelContextRelease(c);
    }
};

std::string golden(const std::string &ns = "urn:x-cast:com.example", const std::string &payload = "{\"a\":1}")
{
    int status = 0;
    std::string body = protoc("encode", envelopeText(ns, "receiver-0", "sender-0", payload), &status);
    EXPECT_EQ(status, 0);
    return body;
}

} // namespace

TEST(CastFraming, GoldenFrameDecodesOnceAtEverySplitPoint)
{
    std::string frame = frameOf(golden());
    ASSERT_GT(frame.size(), 20u);
    for (size_t split = 0; split <= frame.size(); split++) {
        Channel ch;
        feed(ch.c, frame.substr(0, split));
        feed(ch.c, frame.substr(split));
        ASSERT_EQ(ch.rec.messages.size(), 1u) << "split at " << split;
        const Envelope &e = ch.rec.messages[0];
        EXPECT_EQ(e.ns, "urn:x-cast:com.example");
        EXPECT_EQ(e.src, "receiver-0");
        EXPECT_EQ(e.dst, "sender-0");
        EXPECT_EQ(e.payload, "{\"a\":1}");
        EXPECT_TRUE(ch.rec.failures.empty());
    }
}

TEST(CastFraming, TwoFramesInOneDeliveryAreDispatchedInOrder)
{
    Channel ch;
    feed(ch.c, frameOf(golden("urn:x-cast:one", "1")) + frameOf(golden("urn:x-cast:two", "2")));
    ASSERT_EQ(ch.rec.messages.size(), 2u);
    EXPECT_EQ(ch.rec.messages[0].ns, "urn:x-cast:one");
    EXPECT_EQ(ch.rec.messages[1].ns, "urn:x-cast:two");
}

TEST(CastFraming, LargestFrameIsAcceptedAndProducedOneLargerIsNot)
{
    CastMessage m = CastBuildMessage(nullptr, "urn:x-cast:big", "", CastMessage::BINARY, "a", "b");
    std::string payload(65536 - m.ByteSizeLong() - 4, 'x');
    while (true) {
        m.set_payload_binary(payload);
        if (m.ByteSizeLong() >= 65536) break;
        payload += 'x';
    }
    ASSERT_EQ(m.ByteSizeLong(), 65536u);
    std::string frame;
    ASSERT_TRUE(CastEncodeFrame(m, &frame));
    EXPECT_EQ(frame.size(), 65540u);
    EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x01\x00\x00", 4));

    Channel ch;
    feed(ch.c, frame);
    ASSERT_EQ(ch.rec.messages.size(), 1u);
    EXPECT_EQ(ch.rec.messages[0].payload.size(), payload.size());
    EXPECT_TRUE(ch.rec.disconnects.empty());

    m.set_payload_binary(payload + "x");
    std::string tooLong;
    EXPECT_FALSE(CastEncodeFrame(m, &tooLong));
    EXPECT_TRUE(tooLong.empty());
}

TEST(CastFraming, InvalidLengthEndsTheConnectionAndTheNextDeliveryStartsAfresh)
{
    const uint32_t lengths[] = {0, 65537, 0xffffffffu};
    std::string good = frameOf(golden());
    for (uint32_t n : lengths) {
        Channel ch;
        std::string bad{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        feed(ch.c, bad + good);
        EXPECT_TRUE(ch.rec.messages.empty()) << n;
        ASSERT_EQ(ch.rec.disconnects.size(), 1u) << n;
        EXPECT_EQ(ch.rec.disconnects[0], int(kRecvFailError));
        EXPECT_EQ(CastChannelGetStatus(ch.c), CastChannelStatusDisconnected);
        feed(ch.c, good);
        EXPECT_EQ(ch.rec.messages.size(), 1u) << n;
        EXPECT_EQ(ch.rec.disconnects.size(), 1u);
    }
}

TEST(CastFraming, UndecodableEnvelopesReachTheFailureCallbackWithTheirFrame)
{
    std::string complete = golden();
    // Each required field left out in turn, an enum number outside its enum,
    // and bytes that are not protobuf at all.
    struct Case {
        const char *name;
        std::string body;
    };
    std::vector<Case> cases;
    const char *fields[] = {"protocol_version: CASTV2_1_0 ", "source_id: \"receiver-0\" ",
                            "destination_id: \"sender-0\" ", "namespace: \"urn:x-cast:com.example\" ",
                            "payload_type: STRING "};
    for (const char *field : fields) {
        std::string text = envelopeText("urn:x-cast:com.example", "receiver-0", "sender-0", "x");
        size_t at = text.find(field);
        ASSERT_NE(at, std::string::npos) << field;
        text.erase(at, std::strlen(field));
        cases.push_back({field, protoc("encode", text)});
    }
    std::string payloadType2 = complete;
    size_t at = payloadType2.find(std::string("\x28\x00", 2));
    ASSERT_NE(at, std::string::npos);
    payloadType2[at + 1] = 2;
    cases.push_back({"payload_type 2", payloadType2});
    cases.push_back({"not protobuf", std::string("\xff\xff\xff\xff\x0f", 5)});

    for (const Case &k : cases) {
        Channel ch;
        feed(ch.c, frameOf(k.body) + frameOf(complete));
        ASSERT_EQ(ch.rec.failures.size(), 1u) << k.name;
        EXPECT_EQ(ch.rec.failures[0], std::string("\x08\x00", 2) + k.body) << k.name;
        ASSERT_EQ(ch.rec.messages.size(), 1u) << k.name << ": the next frame is read";
        EXPECT_TRUE(ch.rec.disconnects.empty());
    }

    // A known newer protocol version is read like 1.0.
    Channel ch;
    std::string v3 = protoc(
        "encode", "protocol_version: CASTV2_1_3 " +
                      envelopeText("n", "s", "d", "p").substr(strlen("protocol_version: CASTV2_1_0 ")));
    feed(ch.c, frameOf(v3));
    EXPECT_EQ(ch.rec.messages.size(), 1u);
    EXPECT_TRUE(ch.rec.failures.empty());
}

TEST(CastFraming, BodyFedBackByTheFailureCallbackIsReadAsTheFailedFrame)
{
    // The failure callback hands the channel a good body of the same length:
    // it is read as that frame, whole or in two pieces, and the frame that
    // follows in the first delivery is read after it.
    std::string good = golden("urn:x-cast:one", "1");
    std::string bad = good;
    size_t at = bad.find(std::string("\x28\x00", 2));
    ASSERT_NE(at, std::string::npos);
    bad[at + 1] = 2; // payload_type outside its enum
    for (size_t split : {good.size(), size_t(7)}) {
        struct FeedBack {
            std::string body;
            size_t split;
            int calls = 0;
        } back{good, split};
        Channel ch;
        CastSetMessageReceivedFailureCallback(
            ch.c,
            [](CastChannelContext *c, TWData *, void *user) {
                auto *b = static_cast<FeedBack *>(user);
                if (b->calls++) return;
                feed(c, b->body.substr(0, b->split));
                if (b->split < b->body.size()) feed(c, b->body.substr(b->split));
            },
            &back);
        feed(ch.c, frameOf(bad) + frameOf(golden("urn:x-cast:two", "2")));
        EXPECT_EQ(back.calls, 1) << split;
        ASSERT_EQ(ch.rec.messages.size(), 2u) << split;
        EXPECT_EQ(ch.rec.messages[0].ns, "urn:x-cast:one");
        EXPECT_EQ(ch.rec.messages[1].ns, "urn:x-cast:two");
    }
}

TEST(CastFraming, OurFramesReadBackByProtoc)
{
    struct Case {
        CastMessage_PayloadType type;
        std::string payload;
        const char *expected;
    } cases[] = {
        {CastMessage::STRING, kCastPayloadConnect, "payload_utf8: \"{\\\"type\\\": \\\"CONNECT\\\"}\""},
        {CastMessage::BINARY, std::string("\x01\x00\x02", 3), "payload_binary: \"\\001\\000\\002\""},
    };
    for (const Case &k : cases) {
        CastMessage m = CastBuildMessage(nullptr, kCastNamespaceConnection, k.payload, k.type,
                                         kCastReceiverId, kCastSenderId);
        std::string frame;
        ASSERT_TRUE(CastEncodeFrame(m, &frame));
        uint32_t n = uint32_t(uint8_t(frame[0])) << 24 | uint32_t(uint8_t(frame[1])) << 16 |
                     uint32_t(uint8_t(frame[2])) << 8 | uint8_t(frame[3]);
        ASSERT_EQ(n + 4, frame.size());
        int status = 0;
        std::string text = protoc("decode", frame.substr(4), &status);
        ASSERT_EQ(status, 0);
        EXPECT_NE(text.find("protocol_version: CASTV2_1_0"), std::string::npos) << text;
        EXPECT_NE(text.find("source_id: \"sender-0\""), std::string::npos) << text;
        EXPECT_NE(text.find("destination_id: \"receiver-0\""), std::string::npos) << text;
        EXPECT_NE(text.find("namespace: \"urn:x-cast:com.google.cast.tp.connection\""), std::string::npos)
            << text;
        EXPECT_NE(text.find(k.expected), std::string::npos) << text;
        EXPECT_EQ(text.find("continued"), std::string::npos);
    }
}

TEST(CastDispatch, NewestEntryOfANamespaceAnswersAndOthersGoToTheDefault)
{
    Channel ch;
    Recorder first, second;
    CastAddMessageHandlerCallback(ch.c, "urn:x-cast:a", Recorder::onMessage, &first);
    CastAddMessageHandlerCallback(ch.c, "urn:x-cast:a", Recorder::onMessage, &second);
    feed(ch.c, frameOf(golden("urn:x-cast:a")) + frameOf(golden("urn:x-cast:b")));
    EXPECT_TRUE(first.messages.empty());
    EXPECT_EQ(second.messages.size(), 1u);
    ASSERT_EQ(ch.rec.messages.size(), 1u);
    EXPECT_EQ(ch.rec.messages[0].ns, "urn:x-cast:b");

    EXPECT_TRUE(CastRemoveMessageHandlerCallback(ch.c, "urn:x-cast:a", nullptr));
    feed(ch.c, frameOf(golden("urn:x-cast:a")));
    EXPECT_EQ(first.messages.size(), 1u);
    EXPECT_TRUE(CastRemoveMessageHandlerCallback(ch.c, "urn:x-cast:a", nullptr));
    EXPECT_FALSE(CastRemoveMessageHandlerCallback(ch.c, "urn:x-cast:a", nullptr));
}

TEST(CastMessages, FixedTextsAndWordSearch)
{
    EXPECT_EQ(std::strlen(kCastPayloadConnect), 19u);
    EXPECT_EQ(std::strlen(kCastPayloadPing), 16u);
    EXPECT_EQ(std::strlen(kCastPayloadPong), 16u);
    struct {
        const char *text;
        bool ping;
    } cases[] = {
        {"{\"type\": \"PING\"}", true},
        {"{\"type\":\"PING\"}", true},
        {"{\"type\": \"PINGX\"}", false},
        {"\"PIN", false},
        {"", false},
        {"PING", false},
    };
    for (auto &k : cases)
        EXPECT_EQ(CastPayloadHoldsWord(k.text, "\"PING\""), k.ping) << k.text;
}

TEST(CastMessages, SecretsAreRedactedForLogs)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {R"({"offer":{"aesKey":"00112233","aesIvMask":"4455"}})",
         R"({"offer":{"aesKey":"<redacted>","aesIvMask":"<redacted>"}})"},
        {R"({"aesKey" : "a\"b", "x":1})", R"({"aesKey" : "<redacted>", "x":1})"},
        {R"({"contentId":"http://h/x.m3u8?access_token=SECRET&b=1"})",
         R"({"contentId":"http://h/x.m3u8?access_token=<redacted>&b=1"})"},
        {R"({"u":"http://h/?a=1&Token=S#f"})", R"({"u":"http://h/?a=1&Token=<redacted>#f"})"},
        {R"({"media":{"contentId":"http://127.0.0.1:8000/7f123e4f7f55b2be82bc0e8b893a45ae/media_1.m3u8"}})",
         R"({"media":{"contentId":"http://127.0.0.1:8000/<redacted>/media_1.m3u8"}})"},
        {R"({"a":"https://h/7F123E4F7F55B2BE82BC0E8B893A45AE","b":"http://h/7f123e4f7f55b2be82bc0e8b893a45ae?x"})",
         R"({"a":"https://h/<redacted>","b":"http://h/<redacted>?x"})"},
        // Only a whole first path part of that form.
        {R"({"u":"http://h/7f123e4f7f55b2be82bc0e8b893a45a/x","v":"http://h/a/7f123e4f7f55b2be82bc0e8b893a45ae"})",
         R"({"u":"http://h/7f123e4f7f55b2be82bc0e8b893a45a/x","v":"http://h/a/7f123e4f7f55b2be82bc0e8b893a45ae"})"},
        {R"({"u":"http://h/7f123e4f7f55b2be82bc0e8b893a45ae0/x.ts"})",
         R"({"u":"http://h/7f123e4f7f55b2be82bc0e8b893a45ae0/x.ts"})"},
        {R"({"type": "PING"})", R"({"type": "PING"})"},
        {R"({"aesKey":1})", R"({"aesKey":1})"},
    };
    for (auto &k : cases)
        EXPECT_EQ(CastRedactPayloadForLog(k.in), k.out) << k.in;
}

TEST(CastCommands, RequestIdsStartBelow2To30AndAreConsumedWhenNothingIsSent)
{
    for (int i = 0; i < 20; i++) {
        CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
        EXPECT_LT(_CastChannelGetNextRequestId(c), 1u << 30);
        CastChannelContextRelease(c);
    }
    CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
    CastChannelSetStatus(c, CastChannelStatusConnecting);
    uint32_t next = _CastChannelGetNextRequestId(c);
    TWDictionary *body = TWDictionaryWithCapacity(2);
    EXPECT_EQ(
        CastSendCommand(c, "GET_STATUS", kCastNamespaceReceiver, body, kCastReceiverId, kCastSenderId, 0),
        next);
    EXPECT_EQ(_CastChannelGetNextRequestId(c), next + 1);
    EXPECT_EQ(CastSendMessage(c, kCastNamespaceReceiver, "{}", CastMessage::STRING, "a", "b", 0), -1);
    // The caller's dictionary gained the two members, in order.
    TWObject *json = TWPlistEncode(body, kTWPlistFormatJSON);
    EXPECT_EQ(std::string(TWStringCString(json)),
              "{\"requestId\":" + std::to_string(next) + ",\"type\":\"GET_STATUS\"}");
    TWObjectRelease(json);
    TWObjectRelease(body);
    CastChannelContextRelease(c);
}

TEST(CastChannelLock, SharedLockIsRetainedOnceForTheChannelAndRecursive)
{
    CastChannelContextLock *lock = CastChannelContextLockCreate();
    CastChannelContextLockRetain(lock); // the channel's reference
    CastChannelContext *c = CastCreateCastChannelContext(&lock, nullptr);
    CastChannelContextAcquireLock(c);
    CastChannelContextLockLock(lock); // the same recursive lock
    CastChannelSetStatus(c, CastChannelStatusClosing);
    CastChannelContextLockUnlock(lock);
    CastChannelContextReleaseLock(c);
    EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusClosing);
    CastChannelContextRelease(c);
    EXPECT_EQ(CastChannelContextLockRelease(lock), nullptr);
    EXPECT_EQ(CastChannelContextLockRelease(nullptr), nullptr);
}

// ---- receiver applications ----

namespace {

struct AppChannel : Channel {
    uint32_t launchId = 0;
    AppChannel(bool withNotFound = true)
    {
        CastAddMessageHandlerCallback(c, kCastNamespaceReceiver, _CastRecieveReceiverMessage, nullptr);
        CastLaunchApp(c, "APP", Recorder::onAppReady, Recorder::onAppError,
                      withNotFound ? Recorder::onNotFound : nullptr, Recorder::onCheckIn, &rec);
        launchId = _CastChannelGetNextRequestId(c) - 1;
    }
    void receive(const std::string &json)
    {
        CastMessage m = CastBuildMessage(nullptr, kCastNamespaceReceiver, json, CastMessage::STRING,
                                         kCastSenderId, kCastReceiverId);
        std::string frame;
        ASSERT_TRUE(CastEncodeFrame(m, &frame));
        feed(c, frame);
    }
    std::string status(uint32_t id, const std::string &apps)
    {
        return "{\"type\":\"RECEIVER_STATUS\",\"requestId\":" + std::to_string(id) +
               ",\"status\":{\"applications\":[" + apps + "]}}";
    }
    static std::string app(const char *appId, const char *transport)
    {
        return std::string("{\"appId\":\"") + appId + "\",\"transportId\":\"" + transport +
               "\",\"sessionId\":\"s-" + transport + "\"}";
    }
    std::string transport()
    {
        TWString *t = CastChannelCopyApplicationTransportId(c);
        std::string s = t ? TWStringCString(t) : "";
        TWObjectRelease(t);
        return s;
    }
};

} // namespace

TEST(CastApplications, ReceiverStatusCases)
{
    struct Case {
        const char *name;
        std::function<void(AppChannel &)> run;
        int ready;
        CastApplicationStatus status;
        const char *transport;
    } cases[] = {
        {"another request id",
         [](AppChannel &a) { a.receive(a.status(a.launchId + 1, AppChannel::app("APP", "t1"))); }, 0,
         CastApplicationStatusLaunching, ""},
        {"the launch's request id",
         [](AppChannel &a) { a.receive(a.status(a.launchId, AppChannel::app("APP", "t1"))); }, 1,
         CastApplicationStatusRunning, "t1"},
        {"another application",
         [](AppChannel &a) { a.receive(a.status(a.launchId, AppChannel::app("OTHER", "t1"))); }, 0,
         CastApplicationStatusLaunching, ""},
        {"listed twice: the last runs, the earlier stops it",
         [](AppChannel &a) {
             a.receive(
                 a.status(a.launchId, AppChannel::app("APP", "t1") + "," + AppChannel::app("APP", "t2")));
         },
         1, CastApplicationStatusStopped, ""},
        {"running, then the same transport",
         [](AppChannel &a) {
             a.receive(a.status(a.launchId, AppChannel::app("APP", "t1")));
             a.receive(a.status(a.launchId + 5, AppChannel::app("APP", "t1")));
         },
         1, CastApplicationStatusRunning, "t1"},
        {"running, then a new transport",
         [](AppChannel &a) {
             a.receive(a.status(a.launchId, AppChannel::app("APP", "t1")));
             a.receive(a.status(a.launchId + 5, AppChannel::app("APP", "t2")));
         },
         1, CastApplicationStatusStopped, ""},
        {"members of other kinds",
         [](AppChannel &a) {
             a.receive("{\"type\":\"RECEIVER_STATUS\",\"requestId\":\"" + std::to_string(a.launchId) +
                       "\",\"status\":{\"applications\":[" + AppChannel::app("APP", "t1") + "]}}");
             a.receive(a.status(a.launchId, "{\"appId\":\"APP\",\"transportId\":7,\"sessionId\":\"s\"}"));
             a.receive("[1,2]");
             a.receive("<plist><dict/></plist>");
         },
         0, CastApplicationStatusLaunching, ""},
    };
    for (Case &k : cases) {
        AppChannel a;
        k.run(a);
        EXPECT_EQ(a.rec.appReady, k.ready) << k.name;
        EXPECT_EQ(CastChannelGetApplicationStatus(a.c), k.status) << k.name;
        EXPECT_EQ(a.transport(), k.transport) << k.name;
    }
}

TEST(CastApplications, LaunchErrorCases)
{
    {
        AppChannel a;
        a.receive("{\"type\":\"LAUNCH_ERROR\",\"requestId\":" + std::to_string(a.launchId) +
                  ",\"reason\":7}");
        a.receive("{\"type\":\"LAUNCH_ERROR\",\"requestId\":" + std::to_string(a.launchId + 1) +
                  ",\"reason\":\"NOT_FOUND\"}");
        EXPECT_TRUE(a.rec.notFound.empty());
        a.receive("{\"type\":\"LAUNCH_ERROR\",\"requestId\":" + std::to_string(a.launchId) +
                  ",\"reason\":\"NOT_FOUND\"}");
        ASSERT_EQ(a.rec.notFound.size(), 1u);
        EXPECT_EQ(a.rec.notFound[0], "APP");
        EXPECT_EQ(a.rec.appError, 0);
    }
    {
        AppChannel a(false);
        a.receive("{\"type\":\"LAUNCH_ERROR\",\"requestId\":" + std::to_string(a.launchId) +
                  ",\"reason\":\"NOT_FOUND\"}");
        EXPECT_EQ(a.rec.appError, 1);
    }
}

TEST(CastApplications, CloseBeforeRunningChangesNothing)
{
    AppChannel a;
    uint32_t next = _CastChannelGetNextRequestId(a.c);
    CastCloseApp(a.c, 1);
    EXPECT_EQ(CastChannelGetApplicationStatus(a.c), CastApplicationStatusLaunching);
    EXPECT_EQ(_CastChannelGetNextRequestId(a.c), next);
}

TEST(CastApplications, UnconfirmedLaunchReachesTheErrorCallbackAfterTheLimit)
{
    CastChannelSetLaunchTimeout(20);
    AppChannel a;
    _CastHeartbeat(nullptr, a.c);
    EXPECT_EQ(a.rec.appError, 0);
    // The receiver answers the PING, so the next tick finds it alive.
    CastMessage pong = CastBuildMessage(nullptr, kCastNamespaceHeartbeat, kCastPayloadPong,
                                        CastMessage::STRING, kCastHeartbeatId, kCastHeartbeatId);
    std::string frame;
    ASSERT_TRUE(CastEncodeFrame(pong, &frame));
    feed(a.c, frame);
    _CastChannelAdvanceClock(a.c, 21);
    _CastHeartbeat(nullptr, a.c);
    EXPECT_EQ(a.rec.appError, 1);
    EXPECT_TRUE(a.rec.notFound.empty());
    // A late confirmation does not start it any more.
    a.receive(a.status(a.launchId, AppChannel::app("APP", "t1")));
    EXPECT_EQ(a.rec.appReady, 0);
    EXPECT_EQ(CastChannelGetApplicationStatus(a.c), CastApplicationStatusStopped);
}

TEST(CastInbound, PingsReachTheHeartbeatHandlerOnlyWithATimeoutCallback)
{
    CastMessage ping = CastBuildMessage(nullptr, kCastNamespaceHeartbeat, kCastPayloadPing,
                                        CastMessage::STRING, kCastSenderId, kCastReceiverId);
    std::string frame;
    ASSERT_TRUE(CastEncodeFrame(ping, &frame));
    for (bool withTimeout : {true, false}) {
        Recorder rec;
        CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
        CastSetMessageReceivedDefaultCallback(c, Recorder::onMessage, &rec);
        CastSetHeartbeatCallback(c, Recorder::onPingAnswered, &rec);
        ASSERT_EQ(CastChannelFromInboundConnectionWithSSL(c, nullptr, nullptr, &rec,
                                                          withTimeout ? Recorder::onTimeout : nullptr,
                                                          Recorder::onDisconnect),
                  c);
        EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusConnected);
        feed(c, frame);
        EXPECT_EQ(rec.pingsAnswered, withTimeout ? 1 : 0);
        EXPECT_EQ(rec.messages.size(), withTimeout ? 0u : 1u);
        CastChannelContextRelease(c);
    }
}

TEST(CastMessages, SchemaIsTheWholeFileOfTheProtocol)
{
    const google::protobuf::FileDescriptor *file = CastMessage::descriptor()->file();
    EXPECT_EQ(file->name(), "cast_channel_auto.proto");
    EXPECT_EQ(file->package(), "extensions.core_api.cast_channel");
    EXPECT_EQ(file->message_type_count(), 5);
    EXPECT_EQ(file->enum_type_count(), 2);
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(proto.ByteSizeLong(), 1558u);
}

TEST(CastChannelFlags, BinaryPayloadFlagMovesStringPayloads)
{
    void *flag = reinterpret_cast<void *>(1);
    Recorder rec;
    CastChannelContext *c = CastCreateCastChannelContext(nullptr, &flag);
    CastSetHeartbeatCallback(c, Recorder::onPingAnswered, &rec);
    CastChannelFromInboundConnectionWithSSL(c, nullptr, nullptr, &rec, Recorder::onTimeout,
                                            Recorder::onDisconnect);
    CastMessage m =
        CastBuildMessage(c, kCastNamespaceHeartbeat, kCastPayloadPing, CastMessage::STRING, "a", "b");
    EXPECT_EQ(m.payload_type(), CastMessage::STRING);
    EXPECT_FALSE(m.has_payload_utf8());
    EXPECT_EQ(m.payload_binary(), kCastPayloadPing);
    std::string frame;
    ASSERT_TRUE(CastEncodeFrame(m, &frame));
    feed(c, frame);
    EXPECT_EQ(rec.pingsAnswered, 1);
    flag = nullptr;
    feed(c, frame);
    EXPECT_EQ(rec.pingsAnswered, 1) << "without the flag the binary text is not read";
    CastChannelContextRelease(c);
}

TEST(CastInbound, LossReportsTimeoutThenDisconnectOnlyForATimeout)
{
    for (int reason : {int(kTimeoutError), int(kRecvDisconnectError)}) {
        std::vector<std::string> order;
        struct Calls {
            static void timeout(CastChannelContext *, void *user, int r)
            {
                static_cast<std::vector<std::string> *>(user)->push_back("timeout " + std::to_string(r));
            }
            static void disconnect(CastChannelContext *, void *user, int r)
            {
                static_cast<std::vector<std::string> *>(user)->push_back("disconnect " + std::to_string(r));
            }
        };
        CastChannelContext *c = CastCreateCastChannelContext(nullptr, nullptr);
        CastChannelFromInboundConnectionWithSSL(c, nullptr, nullptr, &order, Calls::timeout,
                                                Calls::disconnect);
        // The loss as the connection's socket set reports it.
        CastChannelContextAcquireLock(c);
        CastSocketLink *link = _CastChannelAttachSocketSet(c, nullptr);
        CastChannelContextReleaseLock(c);
        _CastSocketDisconnectCallback(nullptr, reason, link);
        std::vector<std::string> expected;
        if (reason == kTimeoutError) expected.push_back("timeout " + std::to_string(reason));
        expected.push_back("disconnect " + std::to_string(reason));
        EXPECT_EQ(order, expected);
        EXPECT_EQ(CastChannelGetStatus(c), CastChannelStatusDisconnected);
        CastStopAndDisconnect(c, nullptr, nullptr);
        EXPECT_EQ(order, expected);
        CastChannelContextRelease(c);
    }
}
