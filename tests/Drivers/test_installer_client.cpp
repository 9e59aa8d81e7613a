// The installer's network client against a peer written with python's
// plistlib, inside the private network: the request arrives as a binary
// property list the peer can read, an echoed reply counts as success, and a
// different, oversized or missing reply does not. The network needs no bus or
// Avahi, whose start a loaded machine only makes slower.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Drivers/KEXTInstallerClient.h"
#include "test-env/private_network.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

namespace {

const bool g_inPrivateNetwork = reexecInPrivateNetworkWithoutBus();

// The python peer, started and waited for until it listens; ended when the
// object goes (it never ends by itself).
struct Peer {
    pid_t pid = -1;
    int output = -1;
    explicit Peer(const char *mode)
    {
        const std::string script = std::string(MV_SOURCE_DIR) + "/tests/Drivers/plist_echo_server.py";
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", script.c_str(), "3209", mode, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        output = out[0];
        char line[16];
        if (pid > 0 && read(output, line, sizeof(line)) <= 0) ADD_FAILURE() << "the " << mode << " peer never listened";
    }
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) close(output);
    }
};

TWDictionary *Request()
{
    TWDictionary *request = TWDictionaryWithCapacity(3);
    TWString *command = TWStringWithCString("install", 7);
    TWNumber *version = TWNumberWithUInt32Value(3);
    uint8_t bytes[] = {0, 1, 2, 250};
    TWData *blob = TWDataWithBytes(bytes, sizeof(bytes));
    const auto set = [request](const char *key, TWObject *value) {
        TWString *k = TWStringWithCString(key, uint32_t(strlen(key)));
        TWDictionarySetObjectForKey(request, value, k);
        TWObjectRelease(k);
    };
    set("command", command);
    set("version", version);
    set("blob", blob);
    TWObjectRelease(command);
    TWObjectRelease(version);
    TWObjectRelease(blob);
    return request;
}

TEST(InstallerClient, EchoedRequestSucceedsAndOtherRepliesFail)
{
    ASSERT_TRUE(g_inPrivateNetwork);
    struct in_addr loopback {};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    struct Case {
        const char *mode;
        bool ok, hasReply;
    } cases[] = {
        {"echo", true, true}, {"other", false, true}, {"huge", false, false}, {"silent", false, false}};
    for (const Case &c : cases) {
        // Said unbuffered, so that a run that is cut off shows how far it got.
        std::fprintf(stderr, "case %s\n", c.mode);
        Peer peer(c.mode);
        int fd = client_connect_to(loopback, kKEXTInstallerClientPort);
        ASSERT_GE(fd, 0) << c.mode;
        TWDictionary *request = Request();
        TWObject *reply = nullptr;
        // The silent peer never closes: the call returns by its own receive
        // time-out or not at all.
        EXPECT_EQ(client_send_request(fd, request, &reply), c.ok) << c.mode;
        EXPECT_EQ(reply != nullptr, c.hasReply) << c.mode;
        TWObjectRelease(reply);
        TWObjectRelease(request);
        close(fd);
    }
}

TEST(InstallerClient, NoPeerAndUnwritableRequestsFail)
{
    ASSERT_TRUE(g_inPrivateNetwork);
    struct in_addr loopback {};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    EXPECT_EQ(client_connect_to(loopback, kKEXTInstallerClientPort), -1);
    TWObject *reply = nullptr;
    EXPECT_FALSE(client_send_request(-1, nullptr, &reply));
    EXPECT_EQ(reply, nullptr);
    // A request that does not fit the buffer is refused before anything is sent.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    std::string big(kKEXTInstallerClientBufferSize, 'x');
    TWData *data = TWDataWithBytes(big.data(), uint32_t(big.size()));
    EXPECT_FALSE(client_send_request(pair[0], data, &reply));
    char byte;
    EXPECT_EQ(recv(pair[1], &byte, 1, 0), -1);
    TWObjectRelease(data);
    close(pair[0]);
    close(pair[1]);
    // The host id's halves are swapped back into an address: 127.0.0.1 is
    // stored by the C library as 0x0100007f with its halves swapped.
    EXPECT_EQ(client_host_id_address(0x007f0100).s_addr, htonl(0x7f000001));
}

} // namespace
