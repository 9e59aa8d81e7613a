// What an HTTP set's callbacks saw, as one line of text per event, for the
// HTTP tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net_helpers.h"
#include "socket-set/TWSocketSetHTTP.h"

struct HTTPRecorder {
    std::mutex lock;
    std::vector<std::string> events;     // "REQ ...", "RES ...", "RAW ..."
    std::vector<int> disconnects;
    std::vector<std::pair<int, int>> socketDisconnects;
    std::vector<bool> passwordAsks;      // passwordTried of each ask
    std::atomic<int> connects{0};
    // Optional behaviour: answer each request with 200 and its body.
    std::atomic<bool> answer{false};
    std::atomic<const char *> passwordOnAsk{nullptr};

    static std::string Headers(const MVEPHTTPHeaders *h)
    {
        std::string s;
        for (int i = 0; h && i < h->count; i++) s += std::string("|") + h->names[i] + "=" + h->values[i];
        return s;
    }
    static std::string Body(const unsigned char *b, size_t n)
    {
        return n ? std::string(reinterpret_cast<const char *>(b), n) : std::string();
    }
    void Add(std::string e)
    {
        std::lock_guard<std::mutex> l(lock);
        // Raw bytes delivered in pieces read as one event.
        if (e.rfind("RAW ", 0) == 0 && !events.empty() && events.back().rfind("RAW ", 0) == 0)
            events.back() += e.substr(4);
        else
            events.push_back(std::move(e));
    }
    static void OnRequest(TWSocketSet *set, int tag, MVEPHTTPRequest *r, void *ctx)
    {
        auto *self = static_cast<HTTPRecorder *>(ctx);
        self->Add("REQ " + std::string(r->method) + " " + r->uri + " " + r->protocol + Headers(r->headers) + " [" +
                  Body(r->body, r->bodyLength) + "]");
        if (self->answer) {
            const char *cseq = MVEPHTTPHeadersGetValue(r->headers, "cseq");
            char *names[] = {const_cast<char *>("CSeq")};
            char *values[] = {const_cast<char *>(cseq ? cseq : "")};
            MVEPHTTPHeaders h{names, values, cseq ? 1 : 0};
            std::string body = "you asked for " + std::string(r->uri);
            HTTPSocketSetSendResponseWithProtocol(set, r->protocol, 200, "OK", &h, body.data(), body.size(), tag);
        }
    }
    static void OnResponse(TWSocketSet *, int, MVEPHTTPResponse *r, void *ctx)
    {
        static_cast<HTTPRecorder *>(ctx)->Add("RES " + std::string(r->protocol) + " " + std::to_string(r->statusCode) +
                                              " " + r->reason + Headers(r->headers) + " [" +
                                              Body(r->body, r->bodyLength) + "]");
    }
    static void OnRaw(TWSocketSet *, int, unsigned char *bytes, size_t n, void *ctx)
    {
        static_cast<HTTPRecorder *>(ctx)->Add("RAW " + std::string(reinterpret_cast<char *>(bytes), n));
    }
    static void OnDisconnect(TWSocketSet *, int reason, void *ctx)
    {
        auto *self = static_cast<HTTPRecorder *>(ctx);
        std::lock_guard<std::mutex> l(self->lock);
        self->disconnects.push_back(reason);
    }
    static void OnSocketDisconnect(TWSocketSet *, int tag, int reason, void *ctx)
    {
        auto *self = static_cast<HTTPRecorder *>(ctx);
        std::lock_guard<std::mutex> l(self->lock);
        self->socketDisconnects.emplace_back(tag, reason);
    }
    static void OnConnect(TWSocketSet *, int, void *ctx) { static_cast<HTTPRecorder *>(ctx)->connects++; }
    static void OnPassword(TWSocketSet *set, int, char *, int, bool tried, void *ctx)
    {
        auto *self = static_cast<HTTPRecorder *>(ctx);
        {
            std::lock_guard<std::mutex> l(self->lock);
            self->passwordAsks.push_back(tried);
        }
        if (const char *p = self->passwordOnAsk.exchange(nullptr)) SocketSetSetPassword(set, p);
    }

    void Install(TWSocketSet *set)
    {
        HTTPSocketSetSetCallbacks(set, OnDisconnect, OnConnect, nullptr, OnRaw, nullptr, OnRequest, OnResponse,
                                  OnPassword, this);
        SocketSetSetSocketDisconnectCallback(set, OnSocketDisconnect);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
    std::vector<int> Disconnects()
    {
        std::lock_guard<std::mutex> l(lock);
        return disconnects;
    }
    std::vector<bool> PasswordAsks()
    {
        std::lock_guard<std::mutex> l(lock);
        return passwordAsks;
    }
    std::vector<std::pair<int, int>> SocketDisconnects()
    {
        std::lock_guard<std::mutex> l(lock);
        return socketDisconnects;
    }
    bool WaitEvents(size_t n, double seconds = 5)
    {
        return nettest::WaitFor([&] { return Events().size() >= n; }, seconds);
    }
    bool WaitDisconnect(double seconds = 5)
    {
        return nettest::WaitFor([&] { return !Disconnects().empty(); }, seconds);
    }
};
