// The HTTP client against real servers on 127.0.0.1: python's http.server for
// GET, POST and downloads, `openssl s_server -WWW` with a test CA for HTTPS;
// and the request records, legacy conversion and callback order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "networking-tools/TWHTTPRequest.h"
#include "socket-set/net_helpers.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWString.h"
#include "test-env/private_network.h"

namespace {

// Ports picked free here stay free: no other program (a second test run
// beside this one) shares the private network's loopback.
const bool g_inPrivateNetwork = reexecInPrivateNetworkWithoutBus();

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// A temp folder with the served files and, for HTTPS, a test CA and leaves.
class Folder {
public:
    Folder()
    {
        char pattern[] = "/tmp/mv-http-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~Folder() { std::system(("rm -rf " + path_).c_str()); }
    std::string Path(const std::string &name = "") const { return name.empty() ? path_ : path_ + "/" + name; }
    bool MakeCertificates()
    {
        std::string script =
            "cd " + path_ + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj '/CN=Mirrovane Test CA' && "
            "for n in localhost other.example; do "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr "
            "-subj /CN=$n && printf \"subjectAltName=DNS:$n\\n\" > $n.ext && "
            "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 "
            "-extfile $n.ext || exit 1; done";
        return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }

private:
    std::string path_;
};

// What one request's callbacks saw, in order.
struct Outcome {
    std::mutex lock;
    std::vector<std::string> events;
    int legacyReason = -1, legacyTag = 0, legacyStatus = 0;
    bool legacyBodyNull = false;
    size_t legacyBodyLength = 0;
    std::string legacyBody, legacyProtocol;
    std::map<std::string, std::string> legacyHeaders;
    int status = -1;
    std::string body;
    bool bodyNull = false;
    bool headersNull = false;
    std::string version;
    uint64_t errorId = 0;
    std::vector<float> progress;
    std::string filePath, fileContents;
    bool fileExistsAfter = true;

    void Add(const std::string &event)
    {
        std::lock_guard<std::mutex> l(lock);
        events.push_back(event);
    }
    bool Has(const std::string &event)
    {
        std::lock_guard<std::mutex> l(lock);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }

    static void OnLegacy(MVEPHTTPResponse *r, int reason, int tag, void *c)
    {
        auto *o = static_cast<Outcome *>(c);
        {
            std::lock_guard<std::mutex> l(o->lock);
            o->legacyReason = reason;
            o->legacyTag = tag;
            if (r) {
                EXPECT_FALSE(r->cloned);
                o->legacyStatus = r->statusCode;
                o->legacyBodyNull = r->body == nullptr;
                o->legacyBodyLength = r->bodyLength;
                if (r->body) o->legacyBody.assign(reinterpret_cast<char *>(r->body), r->bodyLength);
                o->legacyProtocol = r->protocol ? r->protocol : "";
                for (int i = 0; i < r->headers->count; i++) o->legacyHeaders[r->headers->names[i]] = r->headers->values[i];
            }
        }
        o->Add(r ? "legacy" : "legacy-failed");
    }
    static void OnError(uint64_t id, void *c)
    {
        auto *o = static_cast<Outcome *>(c);
        {
            std::lock_guard<std::mutex> l(o->lock);
            o->errorId = id;
        }
        o->Add("error");
    }
    static void OnResponse(uint64_t, TWString *version, int status, TWDictionary *headers, TWData *body, void *c)
    {
        auto *o = static_cast<Outcome *>(c);
        {
            std::lock_guard<std::mutex> l(o->lock);
            o->status = status;
            o->version = version ? TWStringCString(version) : "";
            o->headersNull = headers == nullptr;
            o->bodyNull = body == nullptr;
            if (body) o->body.assign(reinterpret_cast<char *>(TWDataGetBytes(body)), TWDataGetLength(body));
        }
        o->Add("response");
    }
    static void OnFile(uint64_t, TWString *, int status, TWDictionary *, TWString *path, void *c)
    {
        auto *o = static_cast<Outcome *>(c);
        {
            std::lock_guard<std::mutex> l(o->lock);
            o->status = status;
            o->filePath = TWStringCString(path);
            o->fileContents = ReadFile(o->filePath);
        }
        o->Add("file");
    }
    static void OnProgress(uint64_t, void *c, float progress)
    {
        auto *o = static_cast<Outcome *>(c);
        std::lock_guard<std::mutex> l(o->lock);
        o->progress.push_back(progress);
    }
    static void OnDestroy(void *c) { static_cast<Outcome *>(c)->Add("destroy"); }

    void Install(TWHTTPRequest *request)
    {
        TWHTTPRequestSetCallbackContext(request, this);
        TWHTTPRequestSetLegacyResponseCallback(request, OnLegacy);
        TWHTTPRequestSetErrorCallback(request, OnError);
        TWHTTPRequestSetResponseCallback(request, OnResponse);
        TWHTTPRequestSetResponseWithFileCallback(request, OnFile);
        TWHTTPRequestSetFileProgressCallback(request, OnProgress);
        TWHTTPRequestSetDestroyCallback(request, OnDestroy);
    }
    bool WaitDestroyed(double seconds = 10)
    {
        return nettest::WaitFor([&] { return Has("destroy"); }, seconds);
    }
};

// Sends a request built for the URL with the callbacks of `outcome`.
void Send(TWHTTPRequestManager *manager, const std::string &url, Outcome *outcome,
          const std::function<void(TWHTTPRequest *)> &configure = nullptr)
{
    TWString *u = TWStringWithCString(url.c_str(), 0);
    TWHTTPRequest *request = TWHTTPRequestManagerBuildRequest(manager, u);
    TWObjectRelease(u);
    outcome->Install(request);
    if (configure) configure(request);
    EXPECT_TRUE(TWHTTPRequestManagerSend(manager, request));
    TWHTTPRequestRelease(request);
}

// The python server of the tests (`python3 -m http.server` for GET, the echo
// script for POST).
class PythonServer {
public:
    PythonServer(const std::string &folder, bool echo) : port_(nettest::FreePort())
    {
        std::vector<std::string> args;
        if (echo)
            args = {"/usr/bin/python3", std::string(MV_SOURCE_DIR) + "/tests/networking-tools/http_echo_server.py",
                    std::to_string(port_), folder};
        else
            args = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder, std::to_string(port_)};
        process_ = std::make_unique<nettest::Process>(args);
        // python starts slowly on a busy machine.
        listening_ = nettest::WaitFor(
            [this] {
                int fd = nettest::Connect(port_);
                if (fd >= 0) close(fd);
                return fd >= 0;
            },
            30);
    }
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    bool listening() const { return listening_; }

private:
    int port_;
    std::unique_ptr<nettest::Process> process_;
    bool listening_ = false;
};

}  // namespace

TEST(HTTPRequest, IdsTextsAndPrintableTypes)
{
    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    ASSERT_NE(nullptr, manager);
    TWHTTPRequest *first = TWHTTPRequestManagerBuildRequest(manager, TWSTR("http://127.0.0.1/"));
    TWHTTPRequest *second = TWHTTPRequestManagerBuildRequest(manager, TWSTR("http://127.0.0.1/"));
    TWHTTPRequest *alone = TWHTTPRequestManagerBuildRequest(nullptr, TWSTR("http://127.0.0.1/"));
    EXPECT_EQ(1u, TWHTTPRequestGetTag(first));
    EXPECT_EQ(2u, TWHTTPRequestGetTag(second));
    EXPECT_EQ(uint64_t(-1), TWHTTPRequestGetTag(alone));
    EXPECT_EQ(kTWHTTPMethodGET, TWHTTPRequestGetMethod(first));
    EXPECT_STREQ("HTTP/1.1", TWStringCString(TWHTTPRequestGetProtocol(first)));
    TWHTTPRequestSetVersion(first, 7);
    EXPECT_EQ(nullptr, TWHTTPRequestGetProtocol(first));
    for (TWHTTPRequest *r : {first, second, alone}) TWHTTPRequestRelease(r);
    TWHTTPRequestManagerDestroy(manager);

    EXPECT_STREQ("PATCH", TWHTTPRequestMethodToString(8));
    EXPECT_EQ(nullptr, TWHTTPRequestMethodToString(9));
    EXPECT_EQ(nullptr, TWHTTPRequestMethodToString(-1));
    EXPECT_STREQ("HTTP/3", TWHTTPRequestVersionToString(3));
    EXPECT_EQ(nullptr, TWHTTPRequestVersionToString(4));
    const std::pair<const char *, bool> types[] = {{"application/json; charset=utf-8", true}, {"text/html", true},
                                                   {"application/xml", true}, {"application/octet-stream", false},
                                                   {"image/png", false}, {nullptr, false}};
    for (auto &[type, printable] : types) EXPECT_EQ(printable, TWHTTPContentTypeIsPrintable(type)) << (type ? type : "");
}

TEST(HTTPRequest, BodiesAndTheLogText)
{
    TWHTTPRequest *request = TWHTTPRequestManagerBuildRequest(nullptr, TWSTR("http://127.0.0.1/x"));
    TWHTTPRequestSetMethod(request, kTWHTTPMethodPOST);
    TWHTTPRequestSetTextBody(request, TWSTR("hello"));
    EXPECT_STREQ("text/plain", TWStringCString(TWHTTPRequestGetContentType(request)));
    TWString *text = TWHTTPRequestToString(request);
    EXPECT_STREQ("Request 18446744073709551615\n\nPOST http://127.0.0.1/x HTTP/1.1\nContent-Type: text/plain\n\nhello",
                 TWStringCString(text));
    TWObjectRelease(text);

    const uint8_t bytes[3] = {0, 1, 2};
    TWData *data = TWDataWithBytes(bytes, 3);
    TWHTTPRequestSetDataBody(request, data);
    TWObjectRelease(data);
    EXPECT_STREQ("application/octet-stream", TWStringCString(TWHTTPRequestGetContentType(request)));
    text = TWHTTPRequestToString(request);
    EXPECT_NE(nullptr, std::strstr(TWStringCString(text), "[Binary data of 3 bytes]"));
    TWObjectRelease(text);

    TWHTTPRequestSetHeader(request, TWSTR("Content-Type"), nullptr);
    EXPECT_EQ(nullptr, TWHTTPRequestGetContentType(request));
    TWHTTPRequestRelease(request);
}

// A legacy call with a method or version it does not know sends nothing,
// calls nothing and answers failure.
TEST(HTTPRequestManager, LegacyCallRefusesUnknownMethodOrVersion)
{
    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    Outcome outcome;
    const std::pair<const char *, const char *> refused[] = {{"get", "HTTP/1.1"}, {"FETCH", "HTTP/1.1"},
                                                             {"GET", "http/1.1"}, {"GET", "HTTP/1.2"}};
    for (auto &[method, version] : refused)
        EXPECT_EQ(0, TWHTTPRequestManagerDoAsyncWebRequest(manager, "http://127.0.0.1:9/", method, version, nullptr,
                                                           nullptr, 0, nullptr, Outcome::OnLegacy, 1, &outcome))
            << method << " " << version;
    TWHTTPRequestManagerDestroy(manager);
    EXPECT_TRUE(outcome.Events().empty());
}

TEST(HTTPRequestManager, GetFromPythonHttpServer)
{
    Folder folder;
    WriteFile(folder.Path("hello.txt"), "hello from python\n");
    WriteFile(folder.Path("empty.txt"), "");
    PythonServer server(folder.Path(), false);
    ASSERT_TRUE(server.listening());
    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    TWHTTPRequestManagerSetLogMessages(manager, true);

    Outcome full;
    Send(manager, server.Url("/hello.txt"), &full);
    ASSERT_TRUE(full.WaitDestroyed());
    EXPECT_EQ((std::vector<std::string>{"legacy", "response", "destroy"}), full.Events());
    EXPECT_EQ(200, full.legacyStatus);
    EXPECT_EQ("hello from python\n", full.legacyBody);
    EXPECT_EQ("HTTP/1.1", full.legacyProtocol);
    EXPECT_EQ("18", full.legacyHeaders["Content-Length"]);
    EXPECT_EQ(1, full.legacyTag) << "without a tag, the low 32 bits of the id";
    EXPECT_EQ(200, full.status);
    EXPECT_EQ("hello from python\n", full.body);
    EXPECT_EQ("HTTP/1.1", full.version);

    Outcome empty;
    Send(manager, server.Url("/empty.txt"), &empty);
    ASSERT_TRUE(empty.WaitDestroyed());
    EXPECT_EQ(200, empty.legacyStatus);
    EXPECT_TRUE(empty.legacyBodyNull);
    EXPECT_EQ(0u, empty.legacyBodyLength);
    EXPECT_TRUE(empty.bodyNull);

    Outcome missing;
    Send(manager, server.Url("/missing.txt"), &missing);
    ASSERT_TRUE(missing.WaitDestroyed());
    EXPECT_EQ((std::vector<std::string>{"legacy", "response", "destroy"}), missing.Events())
        << "an error status is an answer, not a failure";
    EXPECT_EQ(404, missing.status);

    // A folder without its slash is redirected (301 with a Location) to its listing: the answer
    // carries the listing's headers only, none of the redirect's.
    std::filesystem::create_directory(folder.Path("sub"));
    WriteFile(folder.Path("sub/inner.txt"), "x");
    Outcome redirected;
    Send(manager, server.Url("/sub"), &redirected);
    ASSERT_TRUE(redirected.WaitDestroyed());
    EXPECT_EQ(200, redirected.legacyStatus);
    EXPECT_NE(redirected.legacyBody.find("inner.txt"), std::string::npos);
    EXPECT_EQ(redirected.legacyHeaders.count("Location"), 0u);
    EXPECT_EQ(redirected.legacyHeaders["Content-Length"], std::to_string(redirected.legacyBody.size()));
    TWHTTPRequestManagerDestroy(manager);
}

// The legacy call as its users make it: POST with a body and headers; a Host
// header in any case is left to the URL.
TEST(HTTPRequestManager, LegacyPostToPythonEchoServer)
{
    Folder folder;
    PythonServer server(folder.Path(), true);
    ASSERT_TRUE(server.listening());
    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    Outcome outcome;
    char n0[] = "X-Test", v0[] = "yes", n1[] = "hOsT", v1[] = "evil.example", n2[] = "Content-Type",
         v2[] = "application/json";
    char *names[] = {n0, n1, n2}, *values[] = {v0, v1, v2};
    MVEPHTTPHeaders headers{names, values, 3};
    const char body[] = "{\"stats\":[1,2,3]}";
    EXPECT_EQ(1, TWHTTPRequestManagerDoAsyncWebRequest(manager, server.Url("/upload").c_str(), "POST", "HTTP/1.1",
                                                       &headers, body, sizeof(body) - 1, nullptr, Outcome::OnLegacy,
                                                       1, &outcome));
    ASSERT_TRUE(nettest::WaitFor([&] { return outcome.Has("legacy"); }, 10));
    EXPECT_EQ(0, outcome.legacyReason);
    EXPECT_EQ(1, outcome.legacyTag);
    EXPECT_EQ(201, outcome.legacyStatus);
    const std::string &echo = outcome.legacyBody;
    EXPECT_NE(std::string::npos, echo.find("\"body\": \"{\\\"stats\\\":[1,2,3]}\"")) << echo;
    EXPECT_NE(std::string::npos, echo.find("\"host\": [\"127.0.0.1:" + std::to_string(server.port()) + "\"]")) << echo;
    EXPECT_NE(std::string::npos, echo.find("\"x-test\": \"yes\"")) << echo;
    EXPECT_NE(std::string::npos, echo.find("\"content-type\": \"application/json\"")) << echo;
    TWHTTPRequestManagerDestroy(manager);
}

TEST(HTTPRequestManager, TransportFailureCallbacksInOrder)
{
    int port = nettest::FreePort();  // nothing listens there
    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    Outcome outcome;
    Send(manager, "http://127.0.0.1:" + std::to_string(port) + "/", &outcome,
         [](TWHTTPRequest *r) { TWHTTPRequestSetMethod(r, kTWHTTPMethodPUT); });
    ASSERT_TRUE(outcome.WaitDestroyed());
    EXPECT_EQ((std::vector<std::string>{"legacy-failed", "error", "response", "destroy"}), outcome.Events());
    EXPECT_EQ(kTWHTTPRequestTimeoutReason, outcome.legacyReason);
    EXPECT_EQ(1u, outcome.errorId);
    EXPECT_EQ(0, outcome.status);
    EXPECT_TRUE(outcome.headersNull);
    EXPECT_TRUE(outcome.bodyNull);
    TWHTTPRequestManagerDestroy(manager);
}

TEST(HTTPRequestManager, DownloadToFileWithProgress)
{
    Folder folder;
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = char('a' + i % 26);
    WriteFile(folder.Path("big.bin"), big);
    PythonServer server(folder.Path(), false);
    ASSERT_TRUE(server.listening());
    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    Outcome outcome;
    Send(manager, server.Url("/big.bin"), &outcome, [](TWHTTPRequest *r) { TWHTTPRequestSetStoreToFile(r, true); });
    ASSERT_TRUE(outcome.WaitDestroyed());
    EXPECT_EQ((std::vector<std::string>{"file", "destroy"}), outcome.Events());
    EXPECT_EQ(200, outcome.status);
    EXPECT_TRUE(outcome.fileContents == big);
    EXPECT_NE(0, access(outcome.filePath.c_str(), F_OK)) << "the file goes once its callback returned";
    ASSERT_GE(outcome.progress.size(), 2u);
    EXPECT_FLOAT_EQ(100.0f, outcome.progress.back());
    for (size_t i = 1; i + 1 < outcome.progress.size(); i++) EXPECT_LE(outcome.progress[i - 1], outcome.progress[i]);
    TWHTTPRequestManagerDestroy(manager);
}

// A peer that accepts but never answers: Destroy cancels the request, whose
// failure callbacks all run before Destroy returns.
TEST(HTTPRequestManager, DestroyCancelsRunningRequests)
{
    int port = 0;
    int listener = nettest::Listen(&port);
    ASSERT_GE(listener, 0);
    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    Outcome outcome;
    Send(manager, "http://127.0.0.1:" + std::to_string(port) + "/", &outcome);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    TWHTTPRequestManagerDestroy(manager);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ((std::vector<std::string>{"legacy-failed", "error", "response", "destroy"}), outcome.Events());
    close(listener);
}

// HTTPS against `openssl s_server -WWW`: certificate and host name are checked
// against the trusted CA.
struct HTTPSCase {
    const char *name;
    const char *leaf;  // the certificate s_server shows
    bool trustTestCA;
    bool succeeds;
};

void PrintTo(const HTTPSCase &c, std::ostream *os) { *os << c.name; }

class HTTPS : public ::testing::TestWithParam<HTTPSCase> {};

TEST_P(HTTPS, AgainstSServerWWW)
{
    const HTTPSCase &c = GetParam();
    Folder folder;
    ASSERT_TRUE(folder.MakeCertificates());
    WriteFile(folder.Path("page.txt"), "served over TLS\n");
    int port = nettest::FreePort();
    std::string leaf = folder.Path(c.leaf);
    std::string command = "cd " + folder.Path() + " && exec openssl s_server -WWW -accept 127.0.0.1:" +
                          std::to_string(port) + " -cert " + leaf + ".pem -key " + leaf + ".key >/dev/null 2>&1";
    nettest::Process server({"sh", "-c", command});
    ASSERT_TRUE(nettest::WaitListening(port));

    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    if (c.trustTestCA) TWHTTPRequestManagerSetTrustedCertificates(manager, ReadFile(folder.Path("ca.pem")).c_str());
    Outcome outcome;
    Send(manager, "https://localhost:" + std::to_string(port) + "/page.txt", &outcome);
    ASSERT_TRUE(outcome.WaitDestroyed());
    if (c.succeeds) {
        EXPECT_EQ((std::vector<std::string>{"legacy", "response", "destroy"}), outcome.Events());
        EXPECT_EQ(200, outcome.status);
        EXPECT_EQ("served over TLS\n", outcome.body);
    } else {
        EXPECT_EQ((std::vector<std::string>{"legacy-failed", "error", "response", "destroy"}), outcome.Events());
        EXPECT_EQ(0, outcome.status);
    }
    TWHTTPRequestManagerDestroy(manager);
}

// A request made to an https address follows redirects only to https: a
// 302 to a plain http address fails the request, one within https is followed.
TEST(HTTPRequestManager, HTTPSRedirectsOnlyToHTTPS)
{
    Folder folder;
    ASSERT_TRUE(folder.MakeCertificates());
    WriteFile(folder.Path("hello.txt"), "hello from python\n");
    PythonServer plain(folder.Path(), false);
    ASSERT_TRUE(plain.listening());
    int port = nettest::FreePort();
    nettest::Process server({"/usr/bin/python3", std::string(MV_SOURCE_DIR) + "/tests/networking-tools/https_redirect_server.py",
                             std::to_string(port), folder.Path("localhost.pem"), folder.Path("localhost.key"),
                             plain.Url("/hello.txt")});
    ASSERT_TRUE(nettest::WaitListening(port));

    TWHTTPRequestManager *manager = TWHTTPRequestManagerCreate();
    TWHTTPRequestManagerSetTrustedCertificates(manager, ReadFile(folder.Path("ca.pem")).c_str());
    std::string base = "https://localhost:" + std::to_string(port);
    Outcome away;
    Send(manager, base + "/away", &away);
    ASSERT_TRUE(away.WaitDestroyed());
    EXPECT_EQ((std::vector<std::string>{"legacy-failed", "error", "response", "destroy"}), away.Events());
    EXPECT_EQ(0, away.status);
    EXPECT_EQ(away.body.find("hello from python"), std::string::npos);

    Outcome here;
    Send(manager, base + "/here", &here);
    ASSERT_TRUE(here.WaitDestroyed());
    EXPECT_EQ((std::vector<std::string>{"legacy", "response", "destroy"}), here.Events());
    EXPECT_EQ(200, here.status);
    EXPECT_EQ("served over TLS\n", here.body);
    TWHTTPRequestManagerDestroy(manager);
}

const HTTPSCase kHTTPSCases[] = {
    {"LeafOfTrustedCA", "localhost", true, true},
    {"UntrustedCARefused", "localhost", false, false},
    {"WrongHostNameRefused", "other.example", true, false},
};
INSTANTIATE_TEST_SUITE_P(SServerWWW, HTTPS, ::testing::ValuesIn(kHTTPSCases),
                         [](const ::testing::TestParamInfo<HTTPSCase> &info) { return info.param.name; });
