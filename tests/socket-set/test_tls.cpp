// TLS of the socket set against the openssl tools on 127.0.0.1: client
// handshakes to `openssl s_server` (trust, host names, SNI, protocol floor) and
// `openssl s_client` into server sessions that the owner accepted and handed
// in. The test CA and certificates are made at test time in a temp folder.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"
#include "socket-set/socket-set.h"
#include "twfoundation/TWData.h"
#include "test-env/private_network.h"

namespace {

// Ports picked free here stay free: no other program (a second test run
// beside this one) shares the private network's loopback.
const bool g_inPrivateNetwork = reexecInPrivateNetworkWithoutBus();

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Shell(const std::string &command) { return std::system(command.c_str()); }

// A test CA, a leaf it signed for localhost and 127.0.0.1, and a self-signed
// certificate for localhost.
class Certificates {
public:
    Certificates()
    {
        char pattern[] = "/tmp/mv-tls-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::string d = dir_;
        std::string script =
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Mirrovane Test CA' && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=localhost' && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext && "
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
            "-extfile leaf.ext && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout self.key -out self.pem -days 2 -subj '/CN=localhost' "
            "-addext 'subjectAltName=DNS:localhost'";
        ok_ = Shell("(" + script + ") >/dev/null 2>&1") == 0;
    }
    ~Certificates() { Shell("rm -rf " + dir_); }
    bool ok() const { return ok_; }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    bool ok_ = false;
};

Certificates *gCerts = nullptr;

class TLSEnvironment : public ::testing::Environment {
public:
    void SetUp() override { gCerts = new Certificates; }
    void TearDown() override
    {
        delete gCerts;
        gCerts = nullptr;
    }
};
const auto *gEnvironment = ::testing::AddGlobalTestEnvironment(new TLSEnvironment);

// `openssl s_server` answering each line reversed; its output goes to a file.
class SServer {
public:
    SServer(const std::string &cert, const std::string &key, const std::string &extra = "")
        : port_(nettest::FreePort()), log_(gCerts->Path("s_server." + std::to_string(port_) + ".log"))
    {
        std::string command = "exec stdbuf -o0 -e0 openssl s_server -accept 127.0.0.1:" + std::to_string(port_) + " -cert " + cert +
                              " -key " + key + " -servername localhost -cert2 " + cert + " -key2 " + key +
                              " -rev " + extra + " >" + log_ + " 2>&1";
        process_ = std::make_unique<nettest::Process>(std::vector<std::string>{"sh", "-c", command});
        listening_ = nettest::WaitListening(port_);
    }
    int port() const { return port_; }
    bool listening() const { return listening_; }
    std::string Log() const { return ReadFile(log_); }

private:
    int port_;
    std::string log_;
    std::unique_ptr<nettest::Process> process_;
    bool listening_ = false;
};

struct ClientCase {
    const char *name;
    bool selfSigned;         // the server shows the self-signed certificate instead of the CA's leaf
    const char *serverExtra; // further s_server options
    const char *host;        // what the client connects to
    const char *serverName;  // given to the add (NULL: none)
    uint32_t flags;
    bool connects;
    const char *sniSeen;     // the name s_server must report, or NULL for none
};

const ClientCase kClientCases[] = {
    {"LeafOfTrustedCA", false, "", "127.0.0.1", "localhost", 0, true, "localhost"},
    {"WrongHostNameRefused", false, "", "127.0.0.1", "wrong.example", 0, false, nullptr},
    {"AddressMatchedNotSent", false, "", "127.0.0.1", "127.0.0.1", 0, true, nullptr},
    {"HostNameIsTheServerName", false, "", "localhost", nullptr, 0, true, "localhost"},
    {"NoNameSendsNone", false, "", "127.0.0.1", "", 0, true, nullptr},
    {"UntrustedRefused", true, "", "127.0.0.1", "localhost", 0, false, nullptr},
    {"NoVerifyAcceptsUntrusted", true, "", "127.0.0.1", "localhost", kSocketSetFlagTLSNoVerify, true, "localhost"},
    {"TLS11OnlyRefused", false, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", "127.0.0.1", "localhost",
     kSocketSetFlagTLS12 | kSocketSetFlagTLSNoVerify, false, nullptr},
};

void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }

class TLSClient : public ::testing::TestWithParam<ClientCase> {};

}  // namespace

TEST_P(TLSClient, HandshakeAgainstSServer)
{
    const ClientCase &c = GetParam();
    ASSERT_TRUE(gCerts && gCerts->ok());
    ASSERT_TRUE(SocketSetSetTrustedCertificates(ReadFile(gCerts->Path("ca.pem")).c_str()));
    std::string stem = c.selfSigned ? "self" : "leaf";
    SServer server(gCerts->Path(stem + ".pem"), gCerts->Path(stem + ".key"), c.serverExtra);
    ASSERT_TRUE(server.listening());

    Recorder rec;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    SocketSetSetConnectTimeout(set, 2000);
    ASSERT_TRUE(SocketSetAddSSLSocketToSetWithFlags(set, c.host, 0, server.port(), kSocketTypeTCPClient, 1, false,
                                                    true, c.serverName, c.flags));
    if (c.connects) {
        ASSERT_TRUE(nettest::WaitFor([&] { return rec.Connects() == 1; })) << server.Log();
        const char line[] = "hello tls\n";
        // s_server sends its session tickets first: the receive thread must
        // not keep the session's lock while it waits for data.
        ASSERT_TRUE(SocketSetSendDataToSocketWithTag(set, line, sizeof(line) - 1, 1));
        EXPECT_TRUE(rec.WaitReceived(1, 9)) << server.Log();
        EXPECT_EQ("slt olleh", rec.Received(1).substr(0, 9));
        EXPECT_TRUE(rec.Disconnects().empty());
        EXPECT_TRUE(SocketSetClose(set));
    } else {
        ASSERT_TRUE(rec.WaitDisconnect()) << server.Log();
        EXPECT_EQ(std::vector<int>{kConnectSSLError}, rec.Disconnects());
        EXPECT_EQ(0u, rec.Connects());
    }
    std::string log = server.Log();
    if (c.sniSeen) {
        EXPECT_NE(std::string::npos, log.find(std::string("Hostname in TLS extension: \"") + c.sniSeen + "\"")) << log;
    } else if (c.connects) {
        EXPECT_EQ(std::string::npos, log.find("Hostname in TLS extension")) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(SServer, TLSClient, ::testing::ValuesIn(kClientCases),
                         [](const ::testing::TestParamInfo<ClientCase> &info) { return info.param.name; });

// The TLS 1.1 server of the table really speaks TLS 1.1, so its refusal above
// is the protocol floor at work.
TEST(TLSClientFloor, TheTLS11ServerAnswersTLS11Clients)
{
    ASSERT_TRUE(gCerts && gCerts->ok());
    SServer server(gCerts->Path("leaf.pem"), gCerts->Path("leaf.key"), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    ASSERT_TRUE(server.listening());
    std::string command = "echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                          " -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>&1 | grep -q 'Protocol  : TLSv1.1'";
    EXPECT_EQ(0, Shell(command));
}

TEST(TLSServerContext, CertificateAndKeyMustMatch)
{
    ASSERT_TRUE(gCerts && gCerts->ok());
    TWData *cert = TWDataWithContentsOfFile(gCerts->Path("leaf.pem").c_str());
    TWData *key = TWDataWithContentsOfFile(gCerts->Path("leaf.key").c_str());
    TWData *otherKey = TWDataWithContentsOfFile(gCerts->Path("self.key").c_str());
    ASSERT_TRUE(cert && key && otherKey);
    SSL_CTX *context = nullptr;
    TWData *currentCert = nullptr, *currentKey = nullptr;
    EXPECT_EQ(-2, SupportUpdateSecurityParameters(cert, otherKey, nullptr, &context, &currentCert, &currentKey));
    EXPECT_EQ(nullptr, context);
    EXPECT_EQ(0, SupportUpdateSecurityParameters(cert, key, nullptr, &context, &currentCert, &currentKey));
    EXPECT_NE(nullptr, context);
    EXPECT_EQ(cert, currentCert);
    EXPECT_EQ(key, currentKey);
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context));
    SSL_CTX_free(context);
    TWObjectRelease(reinterpret_cast<TWObject *>(currentCert));
    TWObjectRelease(reinterpret_cast<TWObject *>(currentKey));
    for (TWData *d : {cert, key, otherKey}) TWObjectRelease(reinterpret_cast<TWObject *>(d));
}

// `openssl s_client` connects to a listening set; the owner takes the accepted
// descriptor, makes a server session and hands it in, with the handshake done
// by itself or left to the set (flag 0x4). The set echoes what it receives.
class AdoptedServer : public ::testing::TestWithParam<bool> {};

TEST_P(AdoptedServer, SClientIntoAnAdoptedSession)
{
    const bool ownerHandshake = GetParam();
    ASSERT_TRUE(gCerts && gCerts->ok());
    TWData *cert = TWDataWithContentsOfFile(gCerts->Path("leaf.pem").c_str());
    TWData *key = TWDataWithContentsOfFile(gCerts->Path("leaf.key").c_str());
    SSL_CTX *context = nullptr;
    TWData *currentCert = nullptr, *currentKey = nullptr;
    ASSERT_EQ(0, SupportUpdateSecurityParameters(cert, key, nullptr, &context, &currentCert, &currentKey));

    Recorder rec;
    rec.echo = true;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    int port = nettest::FreePort();
    ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", port, 0, kSocketTypeTCPServer, 1, false));

    std::string out = gCerts->Path("s_client." + std::to_string(port) + ".out");
    std::string command = "printf 'adopted hello\\n' | exec timeout 10 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(port) + " -servername localhost -CAfile " + gCerts->Path("ca.pem") +
                          " -verify_return_error -quiet >" + out + " 2>&1";
    nettest::Process client({"sh", "-c", command});
    ASSERT_TRUE(nettest::WaitFor([&] {
        std::lock_guard<std::mutex> l(rec.lock);
        return !rec.accepted.empty();
    }));
    int fd;
    {
        std::lock_guard<std::mutex> l(rec.lock);
        fd = rec.accepted[0];
    }
    SSL *session = SSL_new(context);
    ASSERT_NE(nullptr, session);
    SSL_set_fd(session, fd);
    SocketSetExistingDescriptor d;
    sockaddr_storage peer{};
    SocketSetMakeExistingDescriptorFromRemoteAddress(&d, &peer, fd, 2);
    d.tlsContext = context;
    d.tlsSession = session;
    if (ownerHandshake) {
        ASSERT_EQ(1, SSL_accept(session));
    } else {
        SSL_set_accept_state(session);
        d.flags = kSocketSetFlagTLS12;  // the server handshake is still to be done
    }
    ASSERT_TRUE(SocketSetAddExistingSocketDescriptorToSet(set, &d));

    EXPECT_TRUE(nettest::WaitFor([&] { return ReadFile(out).find("adopted hello") != std::string::npos; }))
        << ReadFile(out);
    EXPECT_EQ("adopted hello\n", rec.Received(2));
    // A close by the owner ends the connection (s_client ends) and leaves
    // freeing the handed-in session to the owner.
    EXPECT_TRUE(SocketSetClose(set));
    EXPECT_NE(-1, client.Wait(5)) << ReadFile(out);
    SSL_free(session);
    SSL_CTX_free(context);
    for (TWData *o : {cert, key, currentCert, currentKey}) TWObjectRelease(reinterpret_cast<TWObject *>(o));
}

INSTANTIATE_TEST_SUITE_P(SClient, AdoptedServer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "HandshakeByOwner" : "HandshakeBySet";
                         });

// `openssl s_client` into a session handed to the set: when the socket is
// removed, or the whole set closed, the peer sees a close_notify alert before
// the end of the stream, not a bare TCP close.
class CloseNotify : public ::testing::TestWithParam<bool> {};

TEST_P(CloseNotify, SClientSeesTheAlert)
{
    const bool removeSocket = GetParam();
    ASSERT_TRUE(gCerts && gCerts->ok());
    TWData *cert = TWDataWithContentsOfFile(gCerts->Path("leaf.pem").c_str());
    TWData *key = TWDataWithContentsOfFile(gCerts->Path("leaf.key").c_str());
    SSL_CTX *context = nullptr;
    TWData *currentCert = nullptr, *currentKey = nullptr;
    ASSERT_EQ(0, SupportUpdateSecurityParameters(cert, key, nullptr, &context, &currentCert, &currentKey));

    Recorder rec;
    rec.echo = true;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    int port = nettest::FreePort();
    ASSERT_TRUE(SocketSetAddSocketToSet(set, "127.0.0.1", port, 0, kSocketTypeTCPServer, 1, false));

    // -quiet keeps s_client on after its input ends; -msg prints the alerts.
    std::string out = gCerts->Path("s_client.notify." + std::to_string(port) + ".out");
    std::string command = "printf 'ping\\n' | exec timeout 10 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(port) + " -servername localhost -CAfile " + gCerts->Path("ca.pem") +
                          " -verify_return_error -quiet -msg >" + out + " 2>&1";
    nettest::Process client({"sh", "-c", command});
    ASSERT_TRUE(nettest::WaitFor([&] {
        std::lock_guard<std::mutex> l(rec.lock);
        return !rec.accepted.empty();
    }));
    int fd;
    {
        std::lock_guard<std::mutex> l(rec.lock);
        fd = rec.accepted[0];
    }
    // The server handshake is left to the set; the session stays the test's.
    SSL *session = SSL_new(context);
    ASSERT_NE(nullptr, session);
    SSL_set_fd(session, fd);
    SSL_set_accept_state(session);
    SocketSetExistingDescriptor d;
    sockaddr_storage peer{};
    SocketSetMakeExistingDescriptorFromRemoteAddress(&d, &peer, fd, 2);
    d.tlsContext = context;
    d.tlsSession = session;
    d.flags = kSocketSetFlagTLS12;
    d.optional = true;
    ASSERT_TRUE(SocketSetAddExistingSocketDescriptorToSet(set, &d));
    ASSERT_TRUE(rec.WaitReceived(2, 5)) << ReadFile(out);
    EXPECT_TRUE(nettest::WaitFor([&] { return ReadFile(out).find("ping") != std::string::npos; }));

    if (removeSocket) {
        EXPECT_TRUE(SocketSetRemoveSocketFromSet(set, 2));
    } else {
        EXPECT_TRUE(SocketSetClose(set));
    }
    EXPECT_NE(-1, client.Wait(5)) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("close_notify")) << ReadFile(out);
    if (removeSocket) {
        EXPECT_TRUE(SocketSetClose(set));
    }
    SSL_free(session);
    SSL_CTX_free(context);
    for (TWData *o : {cert, key, currentCert, currentKey}) TWObjectRelease(reinterpret_cast<TWObject *>(o));
}

INSTANTIATE_TEST_SUITE_P(SClient, CloseNotify, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "SocketRemoved" : "SetClosed";
                         });

// A TLS peer that completes its handshake and then reads nothing: a direct
// write to it fails at the socket's time limit and ends the set.
TEST(TLSDirectWrite, StalledPeerFailsAtTheTimeLimit)
{
    ASSERT_TRUE(gCerts && gCerts->ok());
    TWData *cert = TWDataWithContentsOfFile(gCerts->Path("leaf.pem").c_str());
    TWData *key = TWDataWithContentsOfFile(gCerts->Path("leaf.key").c_str());
    SSL_CTX *context = nullptr;
    TWData *currentCert = nullptr, *currentKey = nullptr;
    ASSERT_EQ(0, SupportUpdateSecurityParameters(cert, key, nullptr, &context, &currentCert, &currentKey));
    int port = 0;
    int l = nettest::Listen(&port);
    int far = nettest::Connect(port);
    int near = accept(l, nullptr, nullptr);
    close(l);
    int small = 4096;
    setsockopt(near, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(far, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    SSL_CTX *clientContext = SSL_CTX_new(TLS_client_method());
    SSL *client = SSL_new(clientContext);
    SSL_set_fd(client, far);
    std::thread handshake([client] { SSL_connect(client); });
    SSL *session = SSL_new(context);
    SSL_set_fd(session, near);
    ASSERT_EQ(1, SSL_accept(session));
    handshake.join();

    Recorder rec;
    TWSocketSet *set = createSocketSet();
    rec.Install(set);
    ASSERT_TRUE(SocketSetAddExistingConnectedSSLTCPSocketToSet(set, near, 3, false, context, session));
    disableSendBufferForTag(set, 3);
    SocketSetSetSendTimeLimitForTag(set, 3, 200);
    std::vector<char> block(8 * 1024 * 1024, 't');
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SocketSetSendDataToSocketWithTag(set, block.data(), block.size(), 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_TRUE(rec.WaitDisconnect());
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{kSendError});
    SSL_free(client);
    SSL_CTX_free(clientContext);
    close(far);
    SSL_free(session);
    SSL_CTX_free(context);
    for (TWData *o : {cert, key, currentCert, currentKey}) TWObjectRelease(reinterpret_cast<TWObject *>(o));
}

