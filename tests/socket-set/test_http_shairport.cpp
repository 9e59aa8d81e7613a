// Digest authentication against a real RTSP receiver: shairport-sync with a
// password, inside private network, mount and process namespaces with their
// own D-Bus and Avahi daemons (shairport-sync will not start without mDNS).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "http_recorder.h"
#include "net_helpers.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "test-env/private_namespaces.h"
#include "test-env/shairport.h"

using namespace nettest;

namespace {

int StartReceiver(int port, const char *password)
{
    if (int e = StartPrivateBusAndAvahi()) return e;
    ShairportOptions o;
    o.dir = "/run";
    o.port = port;
    o.output = "dummy";
    o.arguments = {std::string("--password=") + password};
    if (StartShairportSync(o) <= 0) return 13; // the namespace ends it with the test
    if (!WaitForPeerPort(port, 15)) return 14;
    return 0;
}

// One OPTIONS on an HTTP set; answers 0 when the receiver challenged, we were
// asked for the password (`asks`) and the outcome matched `wantOK`.
int Options(int port, const char *password, bool wantOK)
{
    HTTPRecorder rec;
    rec.passwordOnAsk = password;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    SocketSetSetCanBeEmpty(set, true);
    if (!HTTPSocketSetAddOptionalSocketToSet(set, "127.0.0.1", 0, port, kSocketTypeTCPClient, 199, true)) return 20;
    if (!WaitFor([&] { return rec.connects > 0; })) return 21;
    char *names[] = {const_cast<char *>("User-Agent")}, *values[] = {const_cast<char *>("Mirrovane/1.0")};
    MVEPHTTPHeaders headers{names, values, 1};
    if (!HTTPSocketSetSendRequestWithMethod(set, "OPTIONS", "*", "RTSP/1.0", &headers, nullptr, 0, 199)) return 22;
    int result = 0;
    if (wantOK) {
        if (!rec.WaitEvents(1, 10)) result = 23;
        else if (rec.Events()[0].rfind("RES RTSP/1.0 200 OK", 0) != 0) result = 24;
        else if (rec.PasswordAsks() != std::vector<bool>{false}) result = 25;
    } else {
        if (!WaitFor([&] { return rec.PasswordAsks().size() >= 2; }, 10)) result = 26;
        else if (rec.PasswordAsks() != (std::vector<bool>{false, true}) || !rec.Events().empty()) result = 27;
    }
    if (result) {
        for (auto &e : rec.Events()) std::fprintf(stderr, "event: %s\n", e.c_str());
    }
    SocketSetClose(set);
    return result;
}

int Scenario()
{
    const int port = 5000;
    if (int started = StartReceiver(port, "secret")) return started;
    if (int r = Options(port, "secret", true)) return r;
    if (int r = Options(port, "wrong", false)) return 30 + r;
    // The one-shot request with the password answers once with the 200.
    struct Answer {
        std::mutex lock;
        std::vector<std::string> seen;
    } answer;
    auto on = [](MVEPHTTPResponse *r, int reason, int, void *ctx) {
        auto *a = static_cast<Answer *>(ctx);
        std::lock_guard<std::mutex> l(a->lock);
        a->seen.push_back(std::to_string(reason) + " " + (r ? std::to_string(r->statusCode) : "-"));
    };
    if (HTTPSocketSetDoAsyncWebRequest("rtsp://127.0.0.1:5000/", "OPTIONS", "RTSP/1.0", nullptr, nullptr, 0,
                                       "secret", on, 11, &answer) != 0)
        return 60;
    if (!WaitFor([&] {
            std::lock_guard<std::mutex> l(answer.lock);
            return !answer.seen.empty();
        }, 10))
        return 61;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> l(answer.lock);
    return answer.seen == std::vector<std::string>{"0 200"} ? 0 : 62;
}

TEST(HTTPShairport, DigestIsRefusedAndThenAcceptedByShairportSync)
{
    int rc = InPrivateNamespaces([] {
        int r = Scenario();
        if (r) std::system("tail -20 /run/shairport.log >&2");
        return r;
    }, 40);
    EXPECT_EQ(rc, 0) << "see the codes in this file: 1x receiver start-up, 2x right password, 5x wrong password, "
                        "6x one-shot request";
}

}  // namespace
