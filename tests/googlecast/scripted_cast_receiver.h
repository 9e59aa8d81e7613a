// A scripted Cast receiver: npm castv2's TLS server running one of the
// scripts beside this file (cast_receiver.js, a mirroring receiver, or
// cast_media_receiver.js, the default media receiver), its JSON events read
// through PeerProcess.
//     const std::string g_npmPrefix = casttest::prepareCastNpm();   // before
//     const bool g_inPrivateNetwork = reexecInPrivateNetwork();     // this
//     casttest::TempDir dir;
//     ASSERT_TRUE(casttest::makeCertificate(dir));
//     casttest::ScriptedCastReceiver receiver(g_npmPrefix, "cast_receiver.js", dir);
//     uint16_t port = receiver.waitListening();
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cast_peer.h"
#include "cast_test_support.h"

namespace casttest {

// The npm prefix that holds castv2. scripts/npm-deps provides it before the
// test runs itself again inside the private network, which finds it in
// MV_NPM_PREFIX. Empty when it could not be had, and when ctest only lists
// the tests.
inline std::string prepareCastNpm()
{
    if (std::getenv("MV_NETNS")) return std::getenv("MV_NPM_PREFIX") ? std::getenv("MV_NPM_PREFIX") : "";
    if (readFile("/proc/self/cmdline").find("--gtest_list_tests") != std::string::npos) return "";
    FILE *p = popen((std::string(MV_SOURCE_DIR) + "/scripts/npm-deps").c_str(), "r");
    if (!p) return "";
    char line[4096] = {0};
    std::string prefix;
    while (fgets(line, sizeof(line), p))
        prefix = line;
    pclose(p);
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r'))
        prefix.pop_back();
    if (!prefix.empty()) setenv("MV_NPM_PREFIX", prefix.c_str(), 1);
    return prefix;
}

class ScriptedCastReceiver : public PeerProcess {
    static std::vector<std::string> Command(const std::string &script, const TempDir &certs, uint16_t port)
    {
        std::vector<std::string> command{"node", std::string(MV_SOURCE_DIR) + "/tests/googlecast/" + script,
                                         certs.file("cert.pem"), certs.file("key.pem")};
        if (port != 0) command.push_back(std::to_string(port));
        return command;
    }

  public:
    // `certs` holds cert.pem and key.pem (makeCertificate). A `port` of 0
    // lets the system choose one.
    ScriptedCastReceiver(const std::string &npmPrefix, const std::string &script, const TempDir &certs,
                         uint16_t port = 0)
        : PeerProcess(Command(script, certs, port), {"NODE_PATH=" + npmPrefix + "/node_modules"})
    {
    }
    // The port it listens on once it says so; 0 when it never did.
    uint16_t waitListening()
    {
        int at = waitFor([](const Event &e) { return e.at("event") == "listening"; });
        return at < 0 ? 0 : uint16_t(std::stoi(events()[size_t(at)].at("port")));
    }
};

} // namespace casttest
