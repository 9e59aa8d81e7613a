// The AirPlay session's receiver role on a TCP listener of one loopback
// address, for the output hub's tests and benchmark: it pairs (the older
// way), answers SETUP of stream 110 with a packet sink's port and RECORD.
#pragma once

#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "hub_test_support.h"

namespace hub_test {

// The session's receiver role on a listener: pairs, answers SETUP of stream
// 110 with the packet sink's port.
struct RoleReceiver {
    std::atomic<uint16_t> videoPort{0};
    static void Negotiation(TWAirPlayClientSession *, TWAirPlayClientSessionError, void *) {}
    static void Password(TWAirPlayClientSession *, const char *, int, int8_t, void *) {}
    static void Setup(TWAirPlayClientSession *, uint32_t, TWDictionary *, uint16_t *port, TWDictionary *, void *c) {
        *port = static_cast<RoleReceiver *>(c)->videoPort.load();
    }
    static void Record(TWAirPlayClientSession *, uint32_t, int, int, void *) {}
    static void Teardown(TWAirPlayClientSession *, uint32_t, void *) {}
};

class RoleListener {
public:
    RoleListener(MVOHTTPHeaderSettings *settings, RoleReceiver *receiver, uint32_t address = INADDR_LOOPBACK)
        : settings_(settings), receiver_(receiver) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return;
            int fd = accept(fd_, nullptr, nullptr);
            TWAirPlayClientSession *s = nullptr;
            TWString *endpoint = Str("hub-sender-" + std::to_string(port_));
            TWAirPlayClientSessionForEndpoint(&s, endpoint, kTWAirPlayClientSessionRoleReceiver, settings_, fd, 0,
                                              RoleReceiver::Negotiation, nullptr, RoleReceiver::Password, nullptr,
                                              receiver_, true);
            TWStringRelease(endpoint);
            if (s == nullptr) return;
            TWAirPlayClientSessionSetSetupStreamCallback(s, RoleReceiver::Setup);
            TWAirPlayClientSessionSetRecordStreamCallback(s, RoleReceiver::Record);
            TWAirPlayClientSessionSetTeardownStreamCallback(s, RoleReceiver::Teardown);
            TWAirPlayClientSessionStart(s);
            served_ = s;
        });
    }
    ~RoleListener() { close(); }
    uint16_t port() const { return port_; }
    // Ends the receiver's side of the session (its sockets close).
    void close() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (TWAirPlayClientSession *s = served_.exchange(nullptr)) {
            TWAirPlayClientSessionClearCallbacks(s);
            TWAirPlayClientSessionManagerRemoveSession(s);
            TWAirPlayClientSessionRelease(s);
        }
    }

private:
    MVOHTTPHeaderSettings *settings_;
    RoleReceiver *receiver_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<TWAirPlayClientSession *> served_{nullptr};
};

}  // namespace hub_test
