// Pieces the AirPlay audio and mirroring connections share: the guard that
// keeps their callbacks from running past Destroy, the RTSP header list, the
// failure kind of a socket error, and the state and disconnect reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "high-level-airplay-units/TWAirPlayClientSession.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "twfoundation/TWString.h"

// Callbacks of a connection in progress on the threads of its socket set,
// session and timer, and the end of the connection. Destroy closes the guard
// and then waits for the callbacks on other threads to drain. The depth of
// callbacks on the calling thread is counted per kind of connection.
template <class Connection> class MVOCallbackGuard {
public:
    // Entered by every callback; the callback goes on only when `live`.
    class Scope {
    public:
        explicit Scope(MVOCallbackGuard &guard) : guard_(guard)
        {
            guard_.active_++;
            depth()++;
            live = !guard_.closed_;
        }
        ~Scope()
        {
            depth()--;
            guard_.active_--;
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
        bool live;

    private:
        MVOCallbackGuard &guard_;
    };

    void close() { closed_ = true; }
    bool closed() const { return closed_; }

    // True on a thread that is inside a callback of a connection of this kind.
    static bool inCallback() { return depth() > 0; }

    // Waits for the callbacks running on other threads (a Destroy called from
    // one of them waits only for the others).
    void waitForOthers() const
    {
        while (active_ > depth())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    static int &depth()
    {
        static thread_local int callbackDepth = 0;
        return callbackDepth;
    }
    std::atomic<int> active_{0};
    std::atomic<bool> closed_{false};
};

// Header pairs of one request, in order.
struct MVOHeaderList {
    std::vector<std::string> names, values;
    std::vector<char *> namePtrs, valuePtrs;
    MVEPHTTPHeaders list{};
    void add(const char *name, const std::string &value)
    {
        names.emplace_back(name);
        values.push_back(value);
    }
    const MVEPHTTPHeaders *get()
    {
        namePtrs.clear();
        valuePtrs.clear();
        for (size_t i = 0; i < names.size(); i++) {
            namePtrs.push_back(names[i].data());
            valuePtrs.push_back(values[i].data());
        }
        list = MVEPHTTPHeaders{namePtrs.data(), valuePtrs.data(), int(names.size())};
        return &list;
    }
};

inline std::string MVOSettingText(TWString *value)
{
    return value ? TWStringCString(value) : "";
}

// The failure kind and its log text for a socket set's disconnect reason.
inline int32_t MVOFailTypeForReason(int reason, const char **text)
{
    if (reason == kRecvDisconnectError || reason == kRecvFailError) {
        *text = "Disconnected by host";
        return kMVConnectionFailDisconnectedByHost;
    }
    if (reason == kConnectError) {
        *text = "Unable to Connect: Firewall?";
        return kMVConnectionFailUnableToConnect;
    }
    *text = "Unknown Error";
    return kMVConnectionFailUnknown;
}

// Reports a state change once, when the state really changes.
template <class Connection> void MVOConnectionSetState(Connection *c, int32_t state)
{
    int32_t old = c->state.exchange(state);
    if (old != state && c->stateDidChange) c->stateDidChange(c, old, state, c->context);
}

template <class Connection> void MVOConnectionDisconnected(Connection *c, int32_t failType)
{
    c->failType = failType;
    if (c->didDisconnect) c->didDisconnect(c, failType, c->context);
}

// Detaches a connection from the session it held and drops its reference.
inline void MVOReleaseSession(TWAirPlayClientSession *session, void *context)
{
    if (!session) return;
    TWAirPlayClientSessionClearCallbacksForContext(session, context);
    TWAirPlayClientSessionRelease(session);
}
