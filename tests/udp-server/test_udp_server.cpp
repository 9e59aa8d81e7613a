// The UDP server on 127.0.0.1: binding and port hunting, datagrams from socat,
// sends, and the end of callbacks at shutdown. Inside the private network, so
// that the ports it takes and expects free (65535 among them) are its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket-set/net_helpers.h"
#include "test-env/private_network.h"
#include "udp-server/TWUDPServer.h"

using namespace std::chrono_literals;

namespace {

[[maybe_unused]] const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct Inbox {
    std::mutex lock;
    std::vector<std::string> datagrams;
    sockaddr_storage lastFrom{};
    uint32_t lastFromLength = 0;
    std::atomic<int> launchedPort{0};

    static void OnReceive(TWUDPServer *, unsigned char *bytes, long length, sockaddr *from, uint32_t fromLength,
                          void *context)
    {
        auto *inbox = static_cast<Inbox *>(context);
        std::lock_guard<std::mutex> l(inbox->lock);
        inbox->datagrams.emplace_back(reinterpret_cast<char *>(bytes), size_t(length > 0 ? length : 0));
        std::memcpy(&inbox->lastFrom, from, std::min<size_t>(fromLength, sizeof(inbox->lastFrom)));
        inbox->lastFromLength = fromLength;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(lock);
        return datagrams.size();
    }
};

// Occupies a UDP port on every IPv4 address (port 0: any free one).
struct BusyPort {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    explicit BusyPort(int wanted = 0)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(wanted));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return;
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~BusyPort() { close(fd); }
};

std::atomic<int> gLaunchedPort{0};

void SendTo(int port, const std::string &text)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = nettest::Loopback(port);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    close(fd);
}

}  // namespace

TEST(UDPServer, BindNowAnswersTheEphemeralPort)
{
    Inbox inbox;
    TWUDPServer *server = TWUDPServerCreate(0, 0, kTWUDPServerOptionNonBlocking, nullptr, Inbox::OnReceive, &inbox);
    uint16_t port = TWUDPServerLaunch(server, true);
    EXPECT_NE(0, port);
    EXPECT_TRUE(TWUDPServerIsReady(server));
    EXPECT_EQ(kTWUDPServerStateRunning, TWUDPServerGetState(server));
    TWUDPServerShutdown(&server);
    EXPECT_EQ(nullptr, server);
}

TEST(UDPServer, HuntsToTheNextPortAndStopsAt65535)
{
    // The hunt starts on a taken port and moves up to the next free one. The
    // port is a fixed one well below 65535: in the private network the
    // kernel's own ports (a bind to port 0) come from 56000-65535.
    BusyPort taken(40000);
    ASSERT_EQ(40000, taken.port);
    int expected = taken.port + 1;
    while (BusyPort(expected).port == 0) expected++;
    TWUDPServer *server = TWUDPServerCreate(0, uint16_t(taken.port), 0, nullptr, Inbox::OnReceive, nullptr);
    TWUDPServerSetBindIPV4Only(server, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(expected, TWUDPServerLaunch(server, true));
    TWUDPServerShutdown(&server);

    // With the last port taken there is nowhere to go: failure, not a wrap to 0.
    BusyPort last(65535);
    if (last.port != 65535 && BusyPort(65535).port != 0) GTEST_SKIP() << "port 65535 could not be taken";
    server = TWUDPServerCreate(0, 65535, 0, nullptr, Inbox::OnReceive, nullptr);
    TWUDPServerSetBindIPV4Only(server, 0);
    EXPECT_EQ(0, TWUDPServerLaunch(server, true));
    EXPECT_FALSE(TWUDPServerIsReady(server));
    EXPECT_EQ(kTWUDPServerStateFailed, TWUDPServerGetState(server));
    TWUDPServerShutdown(&server);
}

TEST(UDPServer, ReceivesFromSocatAndSendsBack)
{
    Inbox inbox;
    // Bound by the thread: the launched callback reports the port.
    TWUDPServer *server = TWUDPServerCreate(
        0, 0, 0,
        [](TWUDPServer *, uint16_t port, TWUDPServer *) { gLaunchedPort = port; }, Inbox::OnReceive, &inbox);
    TWUDPServerLaunch(server, false);
    ASSERT_TRUE(nettest::WaitFor([&] { return TWUDPServerGetState(server) == kTWUDPServerStateRunning; }));
    sockaddr_in6 bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(0, getsockname(TWUDPServerGetFileDescriptor(server), reinterpret_cast<sockaddr *>(&bound), &len));
    int port = ntohs(bound.sin6_port);
    ASSERT_TRUE(nettest::WaitFor([&] { return gLaunchedPort.load() == port; }));

    for (const char *text : {"hello", "world"}) {
        nettest::Process socat({"sh", "-c",
                                std::string("printf ") + text + " | socat -u - UDP4-SENDTO:127.0.0.1:" +
                                    std::to_string(port)});
        EXPECT_EQ(0, socat.Wait());
    }
    ASSERT_TRUE(nettest::WaitFor([&] { return inbox.Count() == 2; }));
    {
        std::lock_guard<std::mutex> l(inbox.lock);
        EXPECT_EQ("hello", inbox.datagrams[0]);
        EXPECT_EQ("world", inbox.datagrams[1]);
    }

    // A reply to a plain socket, addressed as the server saw that socket.
    int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = nettest::Loopback(port);
    ASSERT_EQ(4, sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    ASSERT_TRUE(nettest::WaitFor([&] { return inbox.Count() == 3; }));
    sockaddr_storage from;
    uint32_t fromLength;
    {
        std::lock_guard<std::mutex> l(inbox.lock);
        from = inbox.lastFrom;
        fromLength = inbox.lastFromLength;
    }
    const unsigned char pong[] = "pong";
    EXPECT_EQ(4, TWUDPServerSendTo(server, pong, 4, reinterpret_cast<sockaddr *>(&from), fromLength));
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    char buffer[16];
    EXPECT_EQ(4, recv(client, buffer, sizeof(buffer), 0));
    EXPECT_EQ(0, std::memcmp(buffer, "pong", 4));
    close(client);
    TWUDPServerShutdown(&server);
}

TEST(UDPServer, ShutdownOfAServerNeverLaunched)
{
    TWUDPServer *server = TWUDPServerCreate(0, 0, 0, nullptr, Inbox::OnReceive, nullptr);
    TWUDPServerShutdown(&server);
    EXPECT_EQ(nullptr, server);
    TWUDPServerShutdown(&server);  // nothing left to do
}

// The owner frees the callback's context right after Shutdown returns; a
// callback still running, or starting afterwards, would use freed memory.
TEST(UDPServer, NoCallbackAfterShutdownReturns)
{
    struct Slow {
        std::atomic<int> entered{0};
        std::atomic<bool> *shutdownReturned;
        std::atomic<int> *late;
    };
    std::atomic<bool> shutdownReturned{false};
    std::atomic<int> late{0};
    auto *context = new Slow;
    context->shutdownReturned = &shutdownReturned;
    context->late = &late;
    auto onReceive = [](TWUDPServer *, unsigned char *, long, sockaddr *, uint32_t, void *c) {
        auto *slow = static_cast<Slow *>(c);
        if (slow->shutdownReturned->load()) (*slow->late)++;
        slow->entered++;
        std::this_thread::sleep_for(30ms);
        if (slow->shutdownReturned->load()) (*slow->late)++;
    };
    TWUDPServer *server = TWUDPServerCreate(0, 0, 0, nullptr, onReceive, context);
    TWUDPServerSetBindIPV4Only(server, htonl(INADDR_LOOPBACK));
    int port = TWUDPServerLaunch(server, true);
    ASSERT_NE(0, port);

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            SendTo(port, "x");
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(nettest::WaitFor([&] { return context->entered.load() >= 2; }));
    TWUDPServerShutdown(&server);
    shutdownReturned = true;
    delete context;
    std::this_thread::sleep_for(300ms);  // the receive thread notices the shutdown meanwhile
    stop = true;
    sender.join();
    EXPECT_EQ(0, late.load());
}

TEST(UDPServer, ShutdownFromInsideTheCallback)
{
    // Static: the receive thread ends on its own after the test, so the
    // record it last wrote must outlive the test's frame.
    static struct Owner {
        TWUDPServer *server = nullptr;
        std::atomic<int> calls{0};
    } owner;
    auto onReceive = [](TWUDPServer *, unsigned char *, long, sockaddr *, uint32_t, void *c) {
        auto *o = static_cast<Owner *>(c);
        o->calls++;
        TWUDPServerShutdown(&o->server);
    };
    owner.server = TWUDPServerCreate(0, 0, 0, nullptr, onReceive, &owner);
    TWUDPServerSetBindIPV4Only(owner.server, htonl(INADDR_LOOPBACK));
    int port = TWUDPServerLaunch(owner.server, true);
    ASSERT_NE(0, port);
    SendTo(port, "one");
    ASSERT_TRUE(nettest::WaitFor([&] { return owner.calls.load() == 1; }));
    SendTo(port, "two");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1, owner.calls.load());
}

// The buffer sizes reach the socket, whether set before the launch or on a
// running server (Linux reports twice the size it was given).
TEST(UDPServer, BufferSizesAreAppliedToTheSocket)
{
    struct Case {
        bool ipv4Only;
        bool afterLaunch;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.ipv4Only ? "IPv4" : "dual stack") +
                     (k.afterLaunch ? ", after" : ", before"));
        Inbox inbox;
        TWUDPServer *server =
            TWUDPServerCreate(0, 0, kTWUDPServerOptionNonBlocking, nullptr, Inbox::OnReceive, &inbox);
        if (k.ipv4Only) TWUDPServerSetBindIPV4Only(server, htonl(INADDR_LOOPBACK));
        auto set = [&] {
            TWUDPServerSetOutputBufferSize(server, k.ipv4Only ? 150000 : 1, k.ipv4Only ? 1 : 150000);
            TWUDPServerSetReceiveBufferSize(server, k.ipv4Only ? 170000 : 1, k.ipv4Only ? 1 : 170000);
        };
        if (!k.afterLaunch) set();
        ASSERT_NE(0, TWUDPServerLaunch(server, true));
        if (k.afterLaunch) set();
        int fd = TWUDPServerGetFileDescriptor(server);
        ASSERT_GE(fd, 0);
        int send = 0, receive = 0;
        socklen_t length = sizeof(int);
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &length));
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &length));
        EXPECT_EQ(send, 2 * 150000);
        EXPECT_EQ(receive, 2 * 170000);
        TWUDPServerShutdown(&server);
    }
}

// Many datagrams in one call (more than one sendmmsg takes at a time) arrive
// whole and in order, to an address given with the call and to the fixed
// destination of a connected server alike.
TEST(UDPServer, SendManyToDeliversEveryDatagramInOrder)
{
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "address per call");
        Inbox inbox;
        TWUDPServer *receiver = TWUDPServerCreate(0, 0, 0, nullptr, Inbox::OnReceive, &inbox);
        TWUDPServerSetBindIPV4Only(receiver, htonl(INADDR_LOOPBACK));
        TWUDPServerSetReceiveBufferSize(receiver, 1 << 20, 1 << 20);
        uint16_t port = TWUDPServerLaunch(receiver, true);
        ASSERT_NE(0, port);
        sockaddr_in to = nettest::Loopback(port);

        TWUDPServer *sender = TWUDPServerCreate(0, 0, kTWUDPServerOptionNonBlocking, nullptr, nullptr, nullptr);
        TWUDPServerSetBindIPV4Only(sender, htonl(INADDR_LOOPBACK));
        if (connected) TWUDPServerSetConnectionOrientedDestination(sender, &to, sizeof(to));
        ASSERT_NE(0, TWUDPServerLaunch(sender, true));

        std::vector<std::string> sent;
        std::vector<iovec> datagrams;
        for (int i = 0; i < 150; i++)
            sent.push_back("datagram " + std::to_string(i) + std::string(size_t(i), 'x'));
        for (auto &s : sent)
            datagrams.push_back(iovec{s.data(), s.size()});
        EXPECT_EQ(150, TWUDPServerSendManyTo(sender, datagrams.data(), datagrams.size(),
                                             reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        EXPECT_EQ(0u, TWUDPServerWasLastSendBlocked(sender));
        auto end = std::chrono::steady_clock::now() + 10s;
        while (inbox.Count() < sent.size() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        {
            std::lock_guard<std::mutex> l(inbox.lock);
            EXPECT_EQ(sent, inbox.datagrams);
        }
        EXPECT_EQ(-1, TWUDPServerSendManyTo(nullptr, datagrams.data(), 1, nullptr, 0));
        TWUDPServerShutdown(&sender);
        TWUDPServerShutdown(&receiver);
    }
}
