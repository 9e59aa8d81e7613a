// Two ends of a TSP link over a loopback TCP connection, each with its own
// socket set, TSP connection and quality-of-service sender. Each end records
// the raw bytes and the packets it received, and answers handshakes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "socket-set/socket-set.h"
#include "tarnwick-streaming-protocol/tarnwick-streaming-protocol.h"

namespace tsptest {

using Bytes = std::vector<uint8_t>;
enum { kLinkTag = 104 };

struct Received {
    uint32_t opcode;
    uint32_t version;
    uint8_t stream;
    Bytes data;
};

// A connected TCP pair on 127.0.0.1.
inline bool TCPPair(int fds[2])
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(l);
        return false;
    }
    fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fds[0], reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(l);
        close(fds[0]);
        return false;
    }
    fds[1] = accept(l, nullptr, nullptr);
    close(l);
    return fds[1] >= 0;
}

struct End {
    TWSocketSet *set = nullptr;
    TSPConnection *connection = nullptr;
    TSPQOSManager *qos = nullptr;
    End *peer = nullptr;
    bool answerHandshakes = true;
    bool keepRaw = true;
    bool keepPackets = true;

    std::mutex lock;
    std::condition_variable changed;
    Bytes raw;
    std::vector<Received> packets;
    std::vector<int> handshakeResults;
    int readError = 0;
    std::vector<int> disconnects;
    bool setGone = false;
    size_t receivedBytes = 0;
    size_t packetCount = 0;

    End()
    {
        TSPConnectionCreate(&connection);
        TSPQOSManagerCreate(&qos, connection);
        set = createSocketSet();
        SocketSetSetIdentifier(set, "tsp test");
        SocketSetSetCallbacks(set, OnDisconnect, nullptr, nullptr, OnReceive, nullptr, this);
    }
    // The first end to go closes the link; the other one then waits for its
    // set's disconnect callback to finish before it goes too.
    ~End()
    {
        Close();
        if (peer) {
            peer->WaitFor([p = peer] { return p->setGone; }, 10);
            peer->peer = nullptr;
        }
    }
    // Stops the sender, takes the set away from it and closes the set (no
    // callback runs afterwards), then frees the sender and the connection.
    void Close()
    {
        TSPQOSManagerStop(qos);
        TSPQOSManagerSetSocketSet(qos, nullptr, 0);
        bool close;
        {
            std::lock_guard<std::mutex> l(lock);
            close = set && !setGone;
            setGone = true;
        }
        if (close) SocketSetClose(set);
        set = nullptr;
        TSPQOSManagerDestroy(&qos);
        TSPConnectionDestroy(&connection);
    }
    bool Adopt(int fd)
    {
        if (!SocketSetAddExistingConnectedTCPSocketToSet(set, fd, kLinkTag, false)) return false;
        TSPQOSManagerSetSocketSet(qos, set, kLinkTag);
        return true;
    }

    static void OnDisconnect(TWSocketSet *, int reason, void *context)
    {
        auto *e = static_cast<End *>(context);
        std::lock_guard<std::mutex> l(e->lock);
        TSPQOSManagerSetSocketSet(e->qos, nullptr, 0); // the set ends after this callback
        e->disconnects.push_back(reason);
        e->setGone = true;
        e->changed.notify_all();
    }
    static void OnReceive(TWSocketSet *, int, unsigned char *bytes, size_t length, void *context)
    {
        auto *e = static_cast<End *>(context);
        {
            // The raw bytes are kept before the read's packets are counted, so
            // a test that sees a packet also sees every byte that carried it.
            std::lock_guard<std::mutex> l(e->lock);
            if (e->keepRaw) e->raw.insert(e->raw.end(), bytes, bytes + length);
        }
        size_t at = 0;
        while (at < length) {
            TSPPacket *p = nullptr;
            int n = TSPConnectionProcessData(e->connection, bytes + at, length - at, &p);
            if (n <= 0) {
                std::lock_guard<std::mutex> l(e->lock);
                e->readError = n;
                break;
            }
            at += size_t(n);
            if (!p) continue;
            int result = 0;
            if (p->opcode == kTSPOpcodeHandshake && e->answerHandshakes) {
                TSPPacket *reply = nullptr;
                result = TSPConnectionProcessHandshake(e->connection, p, &reply);
                if (reply) TSPQOSManagerSendPacket(e->qos, reply);
                TSPPacketDestroy(&reply);
            }
            std::lock_guard<std::mutex> l(e->lock);
            if (p->opcode == kTSPOpcodeHandshake) e->handshakeResults.push_back(result);
            if (e->keepPackets)
                e->packets.push_back(
                    Received{p->opcode, p->version, p->streamID, Bytes(p->data, p->data + p->size)});
            e->packetCount++;
            TSPPacketDestroy(&p);
        }
        std::lock_guard<std::mutex> l(e->lock);
        e->receivedBytes += length;
        e->changed.notify_all();
    }

    // Waits (up to a generous limit) until the condition holds under the lock.
    bool WaitFor(const std::function<bool()> &ready, double seconds = 30)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::duration<double>(seconds), ready);
    }
};

// Connects two ends over a fresh TCP pair.
inline bool Link(End &a, End &b)
{
    int fds[2];
    if (!TCPPair(fds) || !a.Adopt(fds[0]) || !b.Adopt(fds[1])) return false;
    a.peer = &b;
    b.peer = &a;
    return true;
}

inline TSPPacket *MakePacket(TSPConnection *connection, uint32_t opcode, uint8_t stream, const Bytes &payload)
{
    TSPPacket *p = nullptr;
    if (connection)
        TSPConnectionNewPacket(connection, &p);
    else
        TSPPacketCreate(&p);
    TSPPacketSetOpcode(p, opcode);
    TSPPacketSetStreamID(p, stream);
    TSPPacketSetPayload(p, payload.data(), uint32_t(payload.size()));
    return p;
}

// The opcodes of the chunks in a raw stream cut at `chunkSize`.
inline std::vector<int> ChunkOpcodes(const Bytes &raw, size_t chunkSize = 1024)
{
    std::vector<int> out;
    for (size_t at = 0; at < raw.size();) {
        uint8_t head = raw[at];
        out.push_back((head >> 2) & 15);
        size_t length = (head & 1) ? chunkSize + 1 : size_t(raw[at + 1] << 8 | raw[at + 2]) + 3;
        if (((head >> 2) & 15) == 1) length = raw[at + 4] == 3 ? 69 : 37;
        at += length;
    }
    return out;
}

} // namespace tsptest
