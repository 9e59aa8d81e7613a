// Two TSP channels over loopback TCP inside the private network: handshakes
// of types 0 to 4 (the PIN exchange of a first paired connection, the
// reconnection, a type-4 peer forgotten after 300 s, the PIN-failure limit),
// commands, control and stream data, result 250 on the client, a silent
// server, a changed sealed byte, and the newest-client rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick-streaming-protocol/TSPChannelInternal.h"
#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"
#include "test-env/private_network.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDate.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetwork();
const bool g_log = [] {
    if (std::getenv("TSP_TEST_LOG")) {
        TWLogEnableConsoleOutput();
        TWLogStart(kTWLogLevelTrace);
    }
    return true;
}();

// A free TCP port on loopback.
uint16_t FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// What one channel reported, in order.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::vector<int> statuses;
    std::vector<std::string> commands;
    std::vector<std::string> streams;
    std::vector<std::string> controls;
    std::string pin = "1234";

    void Add(std::string entry, int status = -1)
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(entry);
        if (status >= 0) statuses.push_back(status);
        changed.notify_all();
    }
    template <typename P> bool WaitFor(P predicate, int seconds = 20)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(seconds), [&] { return predicate(*this); });
    }
    bool WaitStatus(int status, int seconds = 20, long times = 1)
    {
        return WaitFor(
            [status, times](Events &e) {
                return std::count(e.statuses.begin(), e.statuses.end(), status) >= times;
            },
            seconds);
    }
    // The client asks for the PIN once the server's salt and key arrived.
    bool WaitForPinRequest() { return WaitStatus(kTSPChannelStatusWaitingForPin, 20, 2); }

    static void OnStatus(TSPChannel *, int32_t status, void *context)
    {
        static_cast<Events *>(context)->Add("status " + std::to_string(status), status);
    }
    static void OnAuthFailure(TSPChannel *, void *context)
    {
        static_cast<Events *>(context)->Add("auth failure");
    }
    static void OnEncryptionChanged(TSPChannel *, int32_t type, void *context)
    {
        static_cast<Events *>(context)->Add("encryption changed " + std::to_string(type));
    }
    static const char *OnCode(void *context) { return static_cast<Events *>(context)->pin.c_str(); }
    static void OnCommand(TSPChannel *, const char *command, TWObject *data, void *context)
    {
        Events *e = static_cast<Events *>(context);
        std::string entry = command ? command : "(none)";
        if (data && TWObjectGetType(data) == kTWObjectTypeString)
            entry += std::string(":") + TWStringCString(data);
        std::lock_guard<std::mutex> g(e->lock);
        e->commands.push_back(entry);
        e->changed.notify_all();
    }
    static void OnStream(TSPChannel *, int32_t kind, uint8_t stream, const uint8_t *bytes, uint32_t length,
                         uint64_t timestamp, bool key, uint64_t index, void *context)
    {
        Events *e = static_cast<Events *>(context);
        std::string entry = std::to_string(kind) + "/" + std::to_string(stream) + "/" +
                            std::string(reinterpret_cast<const char *>(bytes), length) + "/" +
                            std::to_string(timestamp) + "/" + std::to_string(key) + "/" +
                            std::to_string(index);
        std::lock_guard<std::mutex> g(e->lock);
        e->streams.push_back(entry);
        e->changed.notify_all();
    }
    static void OnControl(TSPChannel *, int32_t kind, uint8_t stream, int32_t type, const uint8_t *bytes,
                          int32_t length, void *context)
    {
        Events *e = static_cast<Events *>(context);
        std::string entry =
            std::to_string(kind) + "/" + std::to_string(stream) + "/" + std::to_string(type) + "/" +
            (length < 0 ? std::string("-1") : std::string(reinterpret_cast<const char *>(bytes), length));
        std::lock_guard<std::mutex> g(e->lock);
        e->controls.push_back(entry);
        e->changed.notify_all();
    }
};

TSPChannel *MakeChannel(int32_t role, uint16_t port, Events *events, int32_t type, const char *category)
{
    TSPChannel *c = TSPChannelCreate(role, port);
    TSPChannelSetCallbackContext(c, events);
    TSPChannelSetStatusChangeCallback(c, Events::OnStatus);
    TSPChannelSetAuthenticationFailureCallback(c, Events::OnAuthFailure);
    TSPChannelSetEncryptionChangedCallback(c, Events::OnEncryptionChanged);
    TSPChannelSetGetOnscreenCodeCallback(c, Events::OnCode);
    TSPChannelSetHasCommandCallback(c, Events::OnCommand);
    TSPChannelSetHasStreamDataCallback(c, Events::OnStream);
    TSPChannelSetHasControlDataCallback(c, Events::OnControl);
    TSPChannelSetRemoteHost(c, "127.0.0.1");
    TSPChannelSetEncryptionType(c, type);
    if (category) TSPChannelSetEncryptionCategory(c, category);
    return c;
}

// Sets every timed entry of the category to `age` seconds ago.
void AgeAll(const char *category, double age)
{
    TWKVStore *store = TSPSharedPairingStoreForCategory(category);
    TWDictionary *timed = TWDictionaryCopy(TWKVStoreDictionaryForCString(store, "timed_peers"));
    ASSERT_NE(timed, nullptr);
    for (uint32_t i = 0; i < TWDictionaryCount(timed); i++) {
        TWNumber *when = TWNumberWithDoubleValue(TWDateNowDouble() - age);
        TWDictionarySetObjectForKey(timed, when, TWDictionaryKeyAtIndex(timed, i));
        TWObjectRelease(when);
    }
    TWKVStoreSetDictionaryForCString(store, timed, "timed_peers");
    TWObjectRelease(timed);
}

class TSPChannelTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mv-tsp-channel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("MIRROVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        TSPPairingReloadSharedCache();
        port = FreePort();
    }
    void TearDown() override
    {
        TSPChannelStopAndRelease(client);
        TSPChannelStopAndRelease(server);
        TSPPairingReloadSharedCache();
        std::filesystem::remove_all(root);
    }
    void Open(int32_t serverType, int32_t clientType, const char *serverCategory = nullptr,
              const char *clientCategory = nullptr)
    {
        server = MakeChannel(kTSPChannelRoleServer, port, &serverEvents, serverType, serverCategory);
        client = MakeChannel(kTSPChannelRoleClient, port, &clientEvents, clientType, clientCategory);
        TSPChannelStart(server);
        TSPChannelStart(client);
    }
    std::string root;
    uint16_t port = 0;
    Events serverEvents, clientEvents;
    TSPChannel *server = nullptr;
    TSPChannel *client = nullptr;
};

// Types 0 and 2: connected both ways; a command, a control block and stream
// data of each kind cross the (sealed) link. Malformed commands are dropped.
TEST_F(TSPChannelTest, UnpairedTypesCarryCommandsControlAndStreamData)
{
    for (int32_t type : {0, 2}) {
        SCOPED_TRACE(type);
        serverEvents.statuses.clear();
        clientEvents.statuses.clear();
        serverEvents.commands.clear();
        serverEvents.streams.clear();
        clientEvents.controls.clear();
        port = FreePort();
        Open(type, type);
        ASSERT_TRUE(clientEvents.WaitStatus(kTSPChannelStatusConnected));
        ASSERT_TRUE(serverEvents.WaitStatus(kTSPChannelStatusConnected));

        TWString *cmd = TWStringWithCString("play", 4);
        TWString *arg = TWStringWithCString("now", 3);
        EXPECT_TRUE(TSPChannelSendCommand(client, cmd, arg));
        TWObjectRelease(cmd);
        TWObjectRelease(arg);
        EXPECT_TRUE(TSPChannelSendStreamData(client, 0, 3, "aud", 3, 77, 0, false));
        EXPECT_TRUE(TSPChannelSendStreamData(client, 1, 4, "vid", 3, 88, 9, true));
        ASSERT_TRUE(
            serverEvents.WaitFor([](Events &e) { return e.commands.size() == 1 && e.streams.size() == 2; }));
        EXPECT_EQ(serverEvents.commands[0], "play:now");
        EXPECT_EQ(serverEvents.streams, (std::vector<std::string>{"0/3/aud/77/0/0", "1/4/vid/88/1/9"}));

        std::vector<uint8_t> big(9000, 'x');
        TSPChannelControlDataBlockBegin(server, 2, 6);
        TSPChannelSetControlData(server, 1, "ab", 2);
        TSPChannelSetControlData(server, 2, big.data(), uint32_t(big.size()));
        TSPChannelControlDataBlockEnd(server);
        ASSERT_TRUE(clientEvents.WaitFor([](Events &e) { return e.controls.size() == 2; }));
        EXPECT_EQ(clientEvents.controls, (std::vector<std::string>{"2/6/1/ab", "2/6/2/-1"}));

        TSPChannelStopAndRelease(client);
        TSPChannelStopAndRelease(server);
        client = server = nullptr;
    }
}

// Before the handshake ends nothing is sent as stream data.
TEST_F(TSPChannelTest, StreamDataWaitsForTheHandshake)
{
    client = MakeChannel(kTSPChannelRoleClient, port, &clientEvents, 0, nullptr);
    EXPECT_FALSE(TSPChannelSendStreamData(client, 0, 1, "x", 1, 0, 0, false));
    TSPChannelStart(client); // nobody listens
    EXPECT_FALSE(TSPChannelSendStreamData(client, 0, 1, "x", 1, 0, 0, false));
    ASSERT_TRUE(clientEvents.WaitStatus(kTSPChannelStatusFailed));
}

// A first type-3 connection goes through the PIN exchange; the next one
// reconnects without a PIN. Type 4 forgets the peer after 300 s.
TEST_F(TSPChannelTest, PairedFirstConnectionThenReconnection)
{
    for (int32_t type : {3, 4}) {
        SCOPED_TRACE(type);
        std::string sc = "srv" + std::to_string(type), cc = "cli" + std::to_string(type);
        port = FreePort();
        serverEvents.statuses.clear();
        clientEvents.statuses.clear();
        Open(type, type, sc.c_str(), cc.c_str());
        ASSERT_TRUE(clientEvents.WaitForPinRequest());
        EXPECT_TRUE(TSPChannelProcessAuth(client, "1234"));
        ASSERT_TRUE(clientEvents.WaitStatus(kTSPChannelStatusConnected));
        ASSERT_TRUE(serverEvents.WaitStatus(kTSPChannelStatusConnected));

        TWData *clientKey = TSPChannelGetEncryptionPublicKey(client);
        ASSERT_NE(clientKey, nullptr);
        EXPECT_TRUE(TSPChannelIsEncryptionPeerKnown(server, clientKey));
        char *hex = TSPChannelGetEncryptionPeerPublicKey(server);
        ASSERT_NE(hex, nullptr);
        EXPECT_EQ(std::string(hex).size(), 64u);
        free(hex);
        TWObjectRelease(clientKey);
        TSPChannelStopAndRelease(client);
        TSPChannelStopAndRelease(server);
        client = server = nullptr;

        // Reconnection: no PIN asked.
        serverEvents.statuses.clear();
        clientEvents.statuses.clear();
        port = FreePort();
        Open(type, type, sc.c_str(), cc.c_str());
        ASSERT_TRUE(
            clientEvents.WaitFor([](Events &e) { return !e.statuses.empty() && e.statuses.back() >= 2; }));
        ASSERT_TRUE(clientEvents.WaitStatus(kTSPChannelStatusConnected));
        EXPECT_EQ(clientEvents.statuses, (std::vector<int>{1, 3}));
        TSPChannelStopAndRelease(client);
        TSPChannelStopAndRelease(server);
        client = server = nullptr;
        if (type != 4) continue;

        // Type 4: once the last use lies 301 s back the PIN is asked again.
        AgeAll(sc.c_str(), 301);
        AgeAll(cc.c_str(), 301);
        serverEvents.statuses.clear();
        clientEvents.statuses.clear();
        port = FreePort();
        Open(type, type, sc.c_str(), cc.c_str());
        ASSERT_TRUE(clientEvents.WaitForPinRequest());
        TSPChannelStopAndRelease(client);
        TSPChannelStopAndRelease(server);
        client = server = nullptr;
    }
}

// A wrong PIN keeps the client waiting (249), then the server gives up and
// the link drops; the server reports every failure.
TEST_F(TSPChannelTest, WrongPinsEndTheLink)
{
    Open(3, 3, "srvw", "cliw");
    ASSERT_TRUE(clientEvents.WaitForPinRequest());
    int tries = 0;
    for (; tries < 8 && TSPChannelGetStatus(client) == kTSPChannelStatusWaitingForPin; tries++) {
        long asked;
        {
            std::lock_guard<std::mutex> g(clientEvents.lock);
            asked = std::count(clientEvents.statuses.begin(), clientEvents.statuses.end(), 2);
        }
        TSPChannelProcessAuth(client, "9999");
        clientEvents.WaitFor([asked](Events &e) {
            // The refusal (249) and the fresh exchange after it each ask again.
            return std::count(e.statuses.begin(), e.statuses.end(), 2) >= asked + 2 || e.statuses.back() >= 4;
        });
    }
    EXPECT_LE(tries, 6);
    ASSERT_TRUE(clientEvents.WaitFor(
        [](Events &e) { return !e.statuses.empty() && (e.statuses.back() == 4 || e.statuses.back() == 5); }));
    std::lock_guard<std::mutex> g(serverEvents.lock);
    EXPECT_GE(std::count(serverEvents.log.begin(), serverEvents.log.end(), "auth failure"), 1);
    for (int s : serverEvents.statuses)
        EXPECT_NE(s, kTSPChannelStatusConnected);
}

// A client of type 2 meets a server of type 0: result 250 on the client calls
// the authentication failure callback, then the encryption changed callback
// with the server's type.
TEST_F(TSPChannelTest, ChangedEncryptionCallsBothCallbacksInOrder)
{
    Open(0, 2);
    ASSERT_TRUE(clientEvents.WaitFor([](Events &e) {
        for (const std::string &l : e.log)
            if (l.rfind("encryption changed", 0) == 0) return true;
        return false;
    }));
    std::lock_guard<std::mutex> g(clientEvents.lock);
    std::vector<std::string> order;
    for (const std::string &l : clientEvents.log)
        if (l.rfind("status", 0) != 0) order.push_back(l);
    EXPECT_EQ(order, (std::vector<std::string>{"auth failure", "encryption changed 0"}));
}

// A server that accepts but never answers: the client fails after a second.
TEST_F(TSPChannelTest, SilentServerFailsTheClient)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l, 4), 0);
    client = MakeChannel(kTSPChannelRoleClient, port, &clientEvents, 0, nullptr);
    TSPChannelStart(client);
    EXPECT_TRUE(clientEvents.WaitStatus(kTSPChannelStatusFailed));
    EXPECT_EQ(clientEvents.statuses.front(), kTSPChannelStatusConnecting);
    close(l);
}

// With type 1 the client sends no connect packet: the server drops it after a second.
TEST_F(TSPChannelTest, FillerOnlyClientIsDroppedByTheServer)
{
    Open(1, 1);
    EXPECT_TRUE(serverEvents.WaitStatus(kTSPChannelStatusFailed));
}

// A peer built from a bare connection over a plain socket, to send what a
// channel never would.
struct RawPeer {
    int fd = -1;
    TSPConnection *c = nullptr;

    bool Connect(uint16_t port, int32_t type)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return false;
        SendConnectPacket(type);
        return Handshake();
    }
    // Makes the connection with the encryption type and sends its connect packet.
    void SendConnectPacket(int32_t type)
    {
        TSPConnectionCreate(&c);
        TSPConnectionSetEncryptionType(c, type);
        TSPPacket *p = TSPConnectionGetConnectPacket(c);
        Write(p, false);
        TSPPacketDestroy(&p);
    }
    // Answers the other end until the handshake has ended: false when the
    // link ends first.
    bool Handshake()
    {
        uint8_t buffer[4096];
        while (!TSPConnectionIsConnected(c)) {
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) return false;
            for (size_t at = 0; at < size_t(n);) {
                TSPPacket *got = nullptr;
                int used = TSPConnectionProcessData(c, buffer + at, size_t(n) - at, &got);
                if (used < 1) return false;
                at += size_t(used);
                if (!got) continue;
                TSPPacket *reply = nullptr;
                TSPConnectionProcessHandshake(c, got, &reply);
                if (reply) Write(reply, true);
                TSPPacketDestroy(&reply);
                TSPPacketDestroy(&got);
            }
        }
        return true;
    }
    // Sends the packet, sealed once connected; `flip` changes its last byte.
    void Write(TSPPacket *p, bool seal, bool flip = false)
    {
        if (seal) TSPConnectionEncryptPacket(c, p);
        std::vector<uint8_t> wire, chunk(70000);
        for (int i = 0; i < TSPPacketGetChunkCount(p); i++) {
            int n = TSPPacketGetChunk(p, uint32_t(i), chunk.data(), uint32_t(chunk.size()));
            wire.insert(wire.end(), chunk.begin(), chunk.begin() + n);
        }
        if (flip) wire.back() ^= 1;
        (void)!write(fd, wire.data(), wire.size());
    }
    void SendCommand(uint8_t stream, int items, bool flip = false)
    {
        TWDictionary *d = TWDictionaryWithCapacity(1);
        TWString *key = TWStringWithCString("cmd", 3), *value = TWStringWithCString("raw", 3);
        TWDictionarySetObjectForKey(d, value, key);
        TWObject *encoded = TWPlistEncode(d, kTWPlistFormatBinary);
        TSPPacket *p = nullptr;
        TSPConnectionNewPacket(c, &p);
        TSPPacketSetOpcode(p, kTSPOpcodeCommand);
        TSPPacketSetStreamID(p, stream);
        for (int i = 0; i < items; i++)
            TSPPacketAddControlData(p, kTSPControlDataCommand, TWDataGetBytes(encoded),
                                    TWDataGetLength(encoded));
        Write(p, true, flip);
        TSPPacketDestroy(&p);
        TWObjectRelease(encoded);
        TWObjectRelease(key);
        TWObjectRelease(value);
        TWObjectRelease(d);
    }
    ~RawPeer()
    {
        if (fd >= 0) close(fd);
        TSPConnectionDestroy(&c);
    }
};

// A command packet with stream id 1 or with two items calls nothing; a
// changed byte of a sealed packet ends the server's link.
TEST_F(TSPChannelTest, MalformedCommandsAndChangedBytes)
{
    server = MakeChannel(kTSPChannelRoleServer, port, &serverEvents, 2, nullptr);
    TSPChannelStart(server);
    RawPeer peer;
    bool connected = false;
    for (int attempt = 0; attempt < 50 && !connected; attempt++) {
        connected = peer.Connect(port, 2);
        if (!connected) {
            if (peer.fd >= 0) close(peer.fd);
            peer.fd = -1;
            TSPConnectionDestroy(&peer.c);
            usleep(20000);
        }
    }
    ASSERT_TRUE(connected);
    ASSERT_TRUE(serverEvents.WaitStatus(kTSPChannelStatusConnected));

    peer.SendCommand(1, 1);
    peer.SendCommand(0, 2);
    peer.SendCommand(0, 1);
    ASSERT_TRUE(serverEvents.WaitFor([](Events &e) { return e.commands.size() == 1; }));
    EXPECT_EQ(serverEvents.commands, std::vector<std::string>{"raw"});

    peer.SendCommand(0, 1, true);
    ASSERT_TRUE(serverEvents.WaitFor([](Events &e) {
        return e.statuses.back() == kTSPChannelStatusDisconnected ||
               e.statuses.back() == kTSPChannelStatusFailed;
    }));
    peer.SendCommand(0, 1);
    usleep(100000);
    std::lock_guard<std::mutex> g(serverEvents.lock);
    EXPECT_EQ(serverEvents.commands.size(), 1u);
}

// A plain TCP socket to the port on loopback, retried while the server
// starts listening.
int ConnectPlain(uint16_t port)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) return fd;
        close(fd);
        usleep(20000);
    }
    return -1;
}

// Before the handshake ends nothing crosses the link: a command, control or
// stream packet sent first ends the server's link undelivered, and a client
// still in its handshake sends no command or control block.
TEST_F(TSPChannelTest, NothingCrossesBeforeTheHandshake)
{
    for (int32_t type : {0, 2}) {
        SCOPED_TRACE(type);
        for (uint32_t opcode : {kTSPOpcodeCommand, kTSPOpcodeControl0, kTSPOpcodeStream0}) {
            SCOPED_TRACE(opcode);
            port = FreePort();
            serverEvents.statuses.clear();
            server = MakeChannel(kTSPChannelRoleServer, port, &serverEvents, type, nullptr);
            TSPChannelStart(server);
            RawPeer peer;
            peer.fd = ConnectPlain(port);
            ASSERT_GE(peer.fd, 0);
            TSPConnectionCreate(&peer.c);
            TSPConnectionSetEncryptionType(peer.c, type);
            if (opcode == kTSPOpcodeCommand) {
                peer.SendCommand(0, 1); // not sealed: no keys yet
            } else {
                TSPPacket *p = nullptr;
                TSPConnectionNewPacket(peer.c, &p);
                TSPPacketSetOpcode(p, opcode);
                TSPPacketSetStreamID(p, 1);
                if (opcode == kTSPOpcodeControl0)
                    TSPPacketAddControlData(p, 1, "early", 5);
                else
                    TSPPacketSetPayload(p, "early", 5);
                peer.Write(p, false);
                TSPPacketDestroy(&p);
            }
            EXPECT_TRUE(serverEvents.WaitStatus(kTSPChannelStatusFailed));
            // The server's end of the link is gone.
            uint8_t byte;
            EXPECT_LE(read(peer.fd, &byte, 1), 0);
            {
                std::lock_guard<std::mutex> g(serverEvents.lock);
                EXPECT_TRUE(serverEvents.commands.empty());
                EXPECT_TRUE(serverEvents.controls.empty());
                EXPECT_TRUE(serverEvents.streams.empty());
            }
            TSPChannelStopAndRelease(server);
            server = nullptr;
        }
    }

    // A listener that never answers the connect packet.
    port = FreePort();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    client = MakeChannel(kTSPChannelRoleClient, port, &clientEvents, 2, nullptr);
    TSPChannelStart(client);
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    TWString *cmd = TWStringWithCString("play", 4);
    EXPECT_FALSE(TSPChannelSendCommand(client, cmd, nullptr));
    TWObjectRelease(cmd);
    TSPChannelControlDataBlockBegin(client, 0, 1);
    TSPChannelSetControlData(client, 1, "ab", 2);
    TSPChannelControlDataBlockEnd(client);
    TSPChannelWaitUntilIdlingEmpty(client);
    // Everything the client wrote until its connect timeout failed it: only
    // the connect packet.
    ASSERT_TRUE(clientEvents.WaitStatus(kTSPChannelStatusFailed));
    TSPChannelStopAndRelease(client);
    client = nullptr;
    TSPConnection *reader = nullptr;
    TSPConnectionCreate(&reader);
    std::vector<uint32_t> opcodes;
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = read(accepted, buffer, sizeof(buffer))) > 0) {
        for (size_t at = 0; at < size_t(n);) {
            TSPPacket *got = nullptr;
            int used = TSPConnectionProcessData(reader, buffer + at, size_t(n) - at, &got);
            ASSERT_GE(used, 1);
            at += size_t(used);
            if (got) opcodes.push_back(TSPPacketGetOpcode(got));
            TSPPacketDestroy(&got);
        }
    }
    EXPECT_EQ(opcodes, std::vector<uint32_t>{kTSPOpcodeHandshake});
    TSPConnectionDestroy(&reader);
    close(accepted);
    close(listener);
}

} // namespace

namespace {

// True once the server listening on `port` took the connection whose local
// end is `fd` off its accept queue: the kernel shows the server's end of it
// and no connection waiting on any listener on the port.
bool AcceptedByServer(uint16_t port, int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) return false;
    const unsigned client = ntohs(local.sin_port);
    bool serverEnd = false;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE *f = std::fopen(table, "r");
        if (!f) continue;
        char line[512];
        if (!std::fgets(line, sizeof(line), f)) { // the header
            std::fclose(f);
            continue;
        }
        while (std::fgets(line, sizeof(line), f)) {
            char localAddress[64], remoteAddress[64];
            unsigned state = 0, txQueue = 0, rxQueue = 0;
            if (std::sscanf(line, " %*d: %63s %63s %x %x:%x", localAddress, remoteAddress, &state, &txQueue,
                            &rxQueue) != 5)
                continue;
            unsigned localPort = unsigned(std::strtoul(std::strrchr(localAddress, ':') + 1, nullptr, 16));
            unsigned remotePort = unsigned(std::strtoul(std::strrchr(remoteAddress, ':') + 1, nullptr, 16));
            if (localPort != port) continue;
            if (state == 0x0A && rxQueue > 0) { // a listener whose accept queue holds connections
                std::fclose(f);
                return false;
            }
            if (state == 0x01 && remotePort == client) serverEnd = true;
        }
        std::fclose(f);
    }
    return serverEnd;
}

// A plain client that says nothing, connected to the server listening on
// `port` and taken off its accept queue by it: its descriptor, or -1 (with a
// test failure) when the connect or the accept did not happen.
int ConnectSilentClient(uint16_t port)
{
    int silent = -1;
    for (int attempt = 0; attempt < 50 && silent < 0; attempt++) {
        silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(silent, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(silent);
            silent = -1;
            usleep(20000);
        }
    }
    if (silent < 0) {
        ADD_FAILURE() << "no connection to the server on port " << port;
        return -1;
    }
    bool accepted = false;
    for (int wait = 0; wait < 2000 && !(accepted = AcceptedByServer(port, silent)); wait++)
        usleep(10000);
    if (!accepted) {
        ADD_FAILURE() << "the server did not accept the connection within 20 s";
        close(silent);
        return -1;
    }
    return silent;
}

// A server that prefers the newest client replaces one still in the
// handshake; a server that does not keeps it.
TEST_F(TSPChannelTest, NewestClientReplacesOneStillInTheHandshake)
{
    for (bool prefersNewest : {true, false}) {
        SCOPED_TRACE(prefersNewest);
        port = FreePort();
        serverEvents.statuses.clear();
        clientEvents.statuses.clear();
        server = MakeChannel(kTSPChannelRoleServer, port, &serverEvents, 0, nullptr);
        TSPChannelSetServerPrefersNewestClient(server, prefersNewest);
        TSPChannelStart(server);
        // The silent client is accepted first (the server's poll thread
        // accepts in order, so the newcomer comes after it).
        int silent = ConnectSilentClient(port);
        ASSERT_GE(silent, 0);
        client = MakeChannel(kTSPChannelRoleClient, port, &clientEvents, 0, nullptr);
        TSPChannelStart(client);
        if (prefersNewest) {
            EXPECT_TRUE(clientEvents.WaitStatus(kTSPChannelStatusConnected));
        } else {
            // The server closes the newcomer: the client sees the link end.
            EXPECT_TRUE(clientEvents.WaitFor(
                [](Events &e) { return !e.statuses.empty() && e.statuses.back() >= 4; }));
            std::lock_guard<std::mutex> g(clientEvents.lock);
            EXPECT_EQ(std::count(clientEvents.statuses.begin(), clientEvents.statuses.end(), 3), 0);
        }
        close(silent);
        TSPChannelStopAndRelease(client);
        TSPChannelStopAndRelease(server);
        client = server = nullptr;
    }
}

// Holds every firing of a channel's connect timeout, before it decides, until
// the test lets it go.
struct TimeoutGate {
    std::mutex lock;
    std::condition_variable changed;
    int fired = 0;              // firings that reached the gate
    int released = 0;           // firings let go, in order
    std::vector<pid_t> threads; // the thread that brought each firing

    static void OnFire(TSPChannel *, void *context)
    {
        TimeoutGate *gate = static_cast<TimeoutGate *>(context);
        std::unique_lock<std::mutex> g(gate->lock);
        const int mine = ++gate->fired;
        gate->threads.push_back(gettid());
        gate->changed.notify_all();
        // Bounded, so that a test that fails before it lets go still ends.
        gate->changed.wait_for(g, std::chrono::seconds(60), [gate, mine] { return gate->released >= mine; });
    }
    bool WaitFired(int count, int seconds)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(seconds), [this, count] { return fired >= count; });
    }
    // Lets the firings go up to the `count`th.
    void Release(int count)
    {
        std::lock_guard<std::mutex> g(lock);
        released = std::max(released, count);
        changed.notify_all();
    }
    void ReleaseAll() { Release(INT_MAX); }
    // Waits until the `n`th firing, let go, has returned from the timer's
    // callback, and so has decided. A timer's one thread brings its firings
    // one after another and ends once it is stopped and back from its last
    // one: the next firing at the gate or the end of that thread shows it.
    bool WaitReturned(int n, int seconds)
    {
        std::unique_lock<std::mutex> g(lock);
        if (fired < n) return false;
        const std::string task = "/proc/self/task/" + std::to_string(threads[size_t(n) - 1]);
        for (int wait = 0; wait < seconds * 100; wait++) {
            if (changed.wait_for(g, std::chrono::milliseconds(10), [this, n] { return fired > n; }))
                return true;
            std::error_code error;
            if (!std::filesystem::exists(task, error)) return true;
        }
        return false;
    }
};

// True once the descriptor has something to read or its end has come, within `seconds`.
bool Readable(int fd, int seconds)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// A server that prefers the newest client takes a newcomer in place of a
// client that never spoke while the silent one's connect timeout is already
// firing. The firing is held, and let go to decide while the newcomer is in
// its handshake: either it has said nothing yet (the server's timer runs
// again, for it) or its connect packet has been answered (the timer is
// stopped). Either way the firing must leave the newcomer alone: its
// handshake ends afterwards, and only the stop ends its link.
TEST_F(TSPChannelTest, TimeoutOfAReplacedClientLeavesTheNewcomerAlone)
{
    // Every way out lets the firings go and stops the server, which returns
    // once they are over, before the gate goes.
    struct LetGo {
        TimeoutGate &gate;
        TSPChannel *server;
        ~LetGo()
        {
            gate.ReleaseAll();
            TSPChannelStop(server);
            _TSPChannelSetConnectTimeoutHookForTesting(server, nullptr, nullptr);
        }
    };
    for (bool connectPacketAnswered : {false, true}) {
        SCOPED_TRACE(connectPacketAnswered ? "the newcomer's connect packet was answered"
                                           : "the newcomer said nothing yet");
        port = FreePort();
        serverEvents.statuses.clear();
        TimeoutGate gate;
        server = MakeChannel(kTSPChannelRoleServer, port, &serverEvents, 0, nullptr);
        TSPChannelSetServerPrefersNewestClient(server, true);
        _TSPChannelSetConnectTimeoutHookForTesting(server, TimeoutGate::OnFire, &gate);
        TSPChannelStart(server);
        {
            RawPeer silent, newcomer; // hang up after the stop
            LetGo letGo{gate, server};
            silent.fd = ConnectSilentClient(port);
            ASSERT_GE(silent.fd, 0);
            ASSERT_TRUE(gate.WaitFired(1, 60))
                << "the silent client's connect timeout did not fire within 60 s";
            newcomer.fd = ConnectPlain(port);
            ASSERT_GE(newcomer.fd, 0) << "the newcomer did not connect";
            // The server closes the silent client's socket under the lock
            // under which it then takes the newcomer and starts its timer
            // again: the firing, let go from here on, decides after that.
            ASSERT_TRUE(Readable(silent.fd, 60)) << "the server did not let the silent client go within 60 s";
            char byte;
            ASSERT_LE(read(silent.fd, &byte, 1), 0) << "the server wrote to the silent client";
            if (connectPacketAnswered) {
                newcomer.SendConnectPacket(0);
                // The server stops its timer before it answers; the answer
                // stays unread until the firing has decided.
                ASSERT_TRUE(Readable(newcomer.fd, 60))
                    << "the server did not answer the connect packet within 60 s";
            }
            {
                std::lock_guard<std::mutex> g(serverEvents.lock);
                ASSERT_TRUE(serverEvents.statuses.empty()) << "the newcomer is no longer in its handshake";
            }
            gate.Release(1);
            ASSERT_TRUE(gate.WaitReturned(1, 60)) << "the silent client's firing did not return within 60 s";
            // The newcomer's own firing, if it comes meanwhile, stays held
            // until the stop.
            if (!connectPacketAnswered) newcomer.SendConnectPacket(0);
            ASSERT_TRUE(newcomer.Handshake()) << "the server dropped the newcomer in its handshake";
            ASSERT_TRUE(serverEvents.WaitStatus(kTSPChannelStatusConnected, 60))
                << "the server did not end the newcomer's handshake within 60 s";
        }
        {
            // Only the stop ended the newcomer's link: the silent client's
            // firing neither dropped it nor failed the server.
            std::lock_guard<std::mutex> g(serverEvents.lock);
            EXPECT_EQ(serverEvents.statuses,
                      (std::vector<int>{kTSPChannelStatusConnected, kTSPChannelStatusDisconnected}));
        }
        TSPChannelStopAndRelease(server);
        server = nullptr;
    }
}

// When the server's link ends by itself (the client hangs up), the status
// report runs on the socket set's thread. A Stop called meanwhile returns
// only once that report is over: the owner may free what the report uses as
// soon as Stop has returned.
TEST_F(TSPChannelTest, StopReturnsAfterTheReportOfALinkThatEndedByItself)
{
    struct Held : Events {
        std::thread::id owner = std::this_thread::get_id();
        std::vector<std::string> order;
        bool stopReturned = false;
        // The end of the link is reported on another thread; the report
        // holds on until Stop has returned, for at most a few seconds, so
        // that a Stop that does not wait for it is seen returning first.
        static void OnStatus(TSPChannel *, int32_t status, void *context)
        {
            Held *self = static_cast<Held *>(context);
            std::unique_lock<std::mutex> g(self->lock);
            self->statuses.push_back(status);
            if (status == kTSPChannelStatusFailed && std::this_thread::get_id() != self->owner) {
                self->order.push_back("report");
                self->changed.notify_all();
                self->changed.wait_for(g, std::chrono::seconds(3), [self] { return self->stopReturned; });
                self->order.push_back("report done");
            }
            self->changed.notify_all();
        }
    } held;
    server = MakeChannel(kTSPChannelRoleServer, port, &held, 0, nullptr);
    TSPChannelSetStatusChangeCallback(server, Held::OnStatus);
    TSPChannelStart(server);
    int silent = ConnectSilentClient(port);
    ASSERT_GE(silent, 0);
    close(silent);
    ASSERT_TRUE(held.WaitFor([](Events &e) { return !static_cast<Held &>(e).order.empty(); }))
        << "the server reported no end of its link";
    TSPChannelStop(server);
    {
        std::lock_guard<std::mutex> g(held.lock);
        held.order.push_back("stop returned");
        held.stopReturned = true;
        held.changed.notify_all();
    }
    ASSERT_TRUE(held.WaitFor([](Events &e) { return static_cast<Held &>(e).order.size() == 3; }))
        << "the report did not end";
    {
        std::lock_guard<std::mutex> g(held.lock);
        EXPECT_EQ(held.order, (std::vector<std::string>{"report", "report done", "stop returned"}));
    }
    TSPChannelStopAndRelease(server);
    server = nullptr;
}

} // namespace
