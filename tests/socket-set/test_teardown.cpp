// Teardown under load and in races: closes that meet a teardown started by a
// set thread, teardown while the receive thread reads and a direct send is
// blocked, and the silent-peer time-out inside a private network.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "net_helpers.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "recorder.h"

using namespace nettest;

namespace {

// Connects a set to a fresh plain peer; answers the peer's descriptor.
int AdoptPair(TWSocketSet *set, int tag, bool optional = false)
{
    int port = 0;
    int l = Listen(&port);
    if (l < 0) return -1;
    int mine = Connect(port);
    int peer = accept(l, nullptr, nullptr);
    close(l);
    if (!SocketSetAddExistingOptionalConnectedTCPSocketToSet(set, mine, tag, false, optional)) return -1;
    return peer;
}

// The owner's side of the classic race: the peer goes away (the receive
// thread starts a teardown) while the owner closes the set. The owner clears
// its pointer in the disconnect callback under its own lock.
struct Owner {
    std::mutex lock;
    TWSocketSet *set = nullptr;
    std::atomic<int> callbacks{0};
    std::atomic<int> finished{0};
    static void OnDisconnect(TWSocketSet *, int, void *ctx)
    {
        auto *o = static_cast<Owner *>(ctx);
        o->callbacks++;
        {
            std::lock_guard<std::mutex> l(o->lock);
            o->set = nullptr;
        }
        o->finished++;  // the callback's last touch of the owner
    }
};

TEST(SocketSetTeardown, CloseRacingAPeerCloseNeverTouchesAFreedSet)
{
    // The owners outlive the rounds: a disconnect callback that waited for
    // the owner's lock may still be finishing when SocketSetClose returned.
    std::vector<std::unique_ptr<Owner>> owners;
    for (int round = 0; round < 60; round++) {
        owners.push_back(std::make_unique<Owner>());
        Owner &owner = *owners.back();
        TWSocketSet *set = createSocketSet();
        SocketSetSetCallbacks(set, Owner::OnDisconnect, nullptr, nullptr, nullptr, nullptr, &owner);
        owner.set = set;
        int peer = AdoptPair(set, 1);
        ASSERT_GE(peer, 0);
        // Let both sides go at nearly the same moment.
        std::thread closer([&owner, round] {
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
            std::unique_lock<std::mutex> l(owner.lock);
            if (owner.set) {
                SocketSetClose(owner.set);  // may meet the receive thread's teardown
                owner.set = nullptr;
            }
        });
        close(peer);
        closer.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Whoever won each round, its callback ran at most once.
    for (auto &o : owners) {
        EXPECT_TRUE(WaitFor([&] { return o->finished.load() == o->callbacks.load(); }));
        EXPECT_LE(o->callbacks.load(), 1);
    }
}

// A connection that is destroyed after its set ended still writes its
// teardown request; the request kept for a Digest re-send goes with the set
// (the leak check of the sanitizer build sees it otherwise).
TEST(SocketSetTeardown, RequestWrittenAfterCloseIsFreedWithTheSet)
{
    TWSocketSet *set = createSocketSet();
    int port = 0;
    int l = Listen(&port);
    ASSERT_GE(l, 0);
    int mine = Connect(port);
    int peer = accept(l, nullptr, nullptr);
    close(l);
    ASSERT_TRUE(SocketSetAddExistingOptionalConnectedTCPSocketToSet(set, mine, 1, true, false));
    SocketSetRetain(set);
    SocketSetClose(set);
    HTTPSocketSetSendRequestWithMethod(set, "TEARDOWN", "rtsp://127.0.0.1/1", "RTSP/1.0", nullptr, nullptr, 0, 1);
    SocketSetRelease(set);
    close(peer);
}

TEST(SocketSetTeardown, DisconnectCallbackRunsExactlyOnceWhenEverythingFails)
{
    // Several sockets whose peers all vanish at once: every thread sees a
    // failure, one teardown wins.
    for (int round = 0; round < 20; round++) {
        Recorder rec;
        TWSocketSet *set = createSocketSet();
        rec.Install(set);
        std::vector<int> peers;
        for (int tag = 0; tag < 6; tag++) peers.push_back(AdoptPair(set, tag));
        ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, "x", 1, 0));
        for (int p : peers) close(p);
        ASSERT_TRUE(rec.WaitDisconnect());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(rec.Disconnects().size(), 1u);
    }
}

TEST(SocketSetTeardown, CloseWhileReceivingAndADirectSendIsBlocked)
{
    for (int round = 0; round < 3; round++) {
        Recorder rec;
        TWSocketSet *set = createSocketSet();
        rec.Install(set);
        // Tag 1: a peer that floods the receive thread.
        int flood = AdoptPair(set, 1);
        // Tag 2: a peer that never reads; direct sends to it end up blocked.
        int stalled = AdoptPair(set, 2);
        ASSERT_GE(flood, 0);
        ASSERT_GE(stalled, 0);
        disableSendBufferForTag(set, 2);
        std::atomic<bool> stop{false};
        std::thread flooder([&] {
            std::vector<char> block(65536, 'f');
            while (!stop) {
                pollfd p{flood, POLLOUT, 0};
                if (poll(&p, 1, 20) == 1 && send(flood, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
            }
        });
        std::atomic<int> sendResult{-1};
        std::atomic<bool> sending{false};
        std::vector<char> big(16 * 1024 * 1024, 's');
        std::thread sender([&] {
            sending = true;
            sendResult = SocketSetSendDataToSocketWithTag(set, big.data(), big.size(), 2) ? 1 : 0;
        });
        ASSERT_TRUE(rec.WaitReceived(1, 256 * 1024));
        ASSERT_TRUE(WaitFor([&] { return sending.load(); }));
        // Bytes reaching the stalled peer show the sender is inside the send,
        // however slowly a loaded machine scheduled it.
        ASSERT_TRUE(WaitFor([&] {
            int queued = 0;
            return ioctl(stalled, FIONREAD, &queued) == 0 && queued > 0;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sender is blocked inside send()
        EXPECT_TRUE(SocketSetClose(set));
        // Close returned: the direct send has been waited for and failed (its
        // caller stores the result just after leaving the send).
        sender.join();
        EXPECT_EQ(sendResult.load(), 0);
        stop = true;
        flooder.join();
        close(flood);
        close(stalled);
        EXPECT_TRUE(rec.Disconnects().empty());
    }
}

TEST(SocketSetTeardown, SilentPeerEndsTheSetWithTimeout)
{
    // Inside a private network: once loopback goes down, keep-alive probes
    // get no answer and the read ends with ETIMEDOUT.
    int code = InPrivateNetwork([] {
        Recorder rec;
        TWSocketSet *set = createSocketSet();
        rec.Install(set);
        int port = 0;
        int l = Listen(&port);
        if (l < 0) return 2;
        SocketSetSetKeepalive(set, true, 1, 1, 1);
        if (!SocketSetAddSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 1, false)) return 3;
        int peer = accept(l, nullptr, nullptr);
        if (peer < 0 || !WaitFor([&] {
                std::lock_guard<std::mutex> g(rec.lock);
                return !rec.connects.empty();
            }))
            return 4;
        if (std::system("ip link set lo down") != 0) return 5;
        if (!rec.WaitDisconnect(10)) return 6;
        auto reasons = rec.Disconnects();
        close(peer);
        close(l);
        return reasons == std::vector<int>{kTimeoutError} ? 0 : 7;
    });
    EXPECT_EQ(code, 0);
}

TEST(SocketSetTeardown, MulticastRoundTripInAPrivateNetwork)
{
    int code = InPrivateNetwork([] {
        Recorder rec;
        TWSocketSet *set = createSocketSet();
        rec.Install(set);
        const int port = 5599;
        SocketSetDescriptor d;
        SocketSetMakeUDPDescriptorForLocalPort(&d, kSocketSetFamilyIPv4, port, 1);
        d.type = kSocketTypeMulticastReceiver;
        auto *group = reinterpret_cast<sockaddr_in *>(&d.remoteAddress);
        group->sin_family = AF_INET;
        inet_pton(AF_INET, "239.255.42.99", &group->sin_addr);
        if (!SocketSetAddSocketDescriptorToSet(set, &d)) return 2;

        SocketSetDescriptor t;
        sockaddr_storage to{};
        auto *dest = reinterpret_cast<sockaddr_in *>(&to);
        dest->sin_family = AF_INET;
        dest->sin_port = htons(port);
        inet_pton(AF_INET, "239.255.42.99", &dest->sin_addr);
        SocketSetMakeUDPClientDescriptorFromRemoteAddress(&t, &to, 0, port, 2);
        t.type = kSocketTypeMulticastTransmitter;
        if (!SocketSetAddSocketDescriptorToSet(set, &t)) return 3;
        if (!SocketSetSendDataToSocketWithTag(set, "group hello", 11, 2)) return 4;
        if (!rec.WaitReceived(1, 11)) return 5;
        if (rec.Received(1) != "group hello") return 6;
        // Receivers refuse to send.
        if (SocketSetSendDataToSocketWithTag(set, "x", 1, 1)) return 7;
        return SocketSetClose(set) ? 0 : 8;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
