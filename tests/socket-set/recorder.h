// What a socket set's callbacks saw, for the tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net_helpers.h"
#include "socket-set/socket-set.h"

struct Recorder {
    std::mutex lock;
    std::map<int, std::string> received;   // by tag
    std::vector<std::pair<int, size_t>> deliveries; // tag and length of every receive callback
    std::vector<int> disconnects;          // reasons
    std::vector<std::pair<int, int>> socketDisconnects;  // tag, reason
    std::vector<int> connects;             // tags
    std::vector<int> accepted;             // descriptors
    std::atomic<size_t> sentBytes{0};
    // Optional behaviour.
    std::atomic<bool> closeInReceive{false};
    std::atomic<int> closeAnswer{-1};
    std::atomic<bool> echo{false};

    static void OnDisconnect(TWSocketSet *, int reason, void *ctx)
    {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> l(r->lock);
        r->disconnects.push_back(reason);
    }
    static void OnConnect(TWSocketSet *, int tag, void *ctx)
    {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> l(r->lock);
        r->connects.push_back(tag);
    }
    static void OnAccept(TWSocketSet *, int, int fd, const sockaddr *, void *ctx)
    {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> l(r->lock);
        r->accepted.push_back(fd);
    }
    static void OnReceive(TWSocketSet *set, int tag, unsigned char *bytes, size_t length, void *ctx)
    {
        auto *r = static_cast<Recorder *>(ctx);
        {
            std::lock_guard<std::mutex> l(r->lock);
            r->received[tag].append(reinterpret_cast<char *>(bytes), length);
            r->deliveries.emplace_back(tag, length);
        }
        if (r->echo) SocketSetSendDataToSocketWithTag(set, bytes, length, tag);
        if (r->closeInReceive) r->closeAnswer = SocketSetClose(set) ? 1 : 0;
    }
    static void OnSent(TWSocketSet *, int, int, size_t bytes, void *ctx)
    {
        static_cast<Recorder *>(ctx)->sentBytes += bytes;
    }
    static void OnSocketDisconnect(TWSocketSet *, int tag, int reason, void *ctx)
    {
        auto *r = static_cast<Recorder *>(ctx);
        std::lock_guard<std::mutex> l(r->lock);
        r->socketDisconnects.emplace_back(tag, reason);
    }

    void Install(TWSocketSet *set)
    {
        SocketSetSetCallbacks(set, OnDisconnect, OnConnect, OnAccept, OnReceive, OnSent, this);
        SocketSetSetSocketDisconnectCallback(set, OnSocketDisconnect);
    }
    std::string Received(int tag)
    {
        std::lock_guard<std::mutex> l(lock);
        return received[tag];
    }
    std::vector<int> Disconnects()
    {
        std::lock_guard<std::mutex> l(lock);
        return disconnects;
    }
    size_t Connects()
    {
        std::lock_guard<std::mutex> l(lock);
        return connects.size();
    }
    size_t ReceivedSize(int tag)
    {
        std::lock_guard<std::mutex> l(lock);
        auto it = received.find(tag);
        return it == received.end() ? 0 : it->second.size();
    }
    // Polls the count, not a copy of the bytes: a copy of megabytes on each
    // poll holds the lock that the receive callback waits on.
    bool WaitReceived(int tag, size_t bytes, double seconds = 5)
    {
        return nettest::WaitFor([&] { return ReceivedSize(tag) >= bytes; }, seconds);
    }
    bool WaitDisconnect(double seconds = 5)
    {
        return nettest::WaitFor([&] { return !Disconnects().empty(); }, seconds);
    }
};
