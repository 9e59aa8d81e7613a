// Server-side TLS helpers: the server-name reader on ClientHellos captured
// from `openssl s_client -servername` (TLS 1.2 and 1.3), cut and oversized
// ones; the server context from PEM files made by `openssl req`; the error
// printer and the old locking interface.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "socket-set/socket-set.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fixture(const char *name)
{
    std::ifstream in(std::string(MV_FIXTURES_DIR) + "/tls/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A minimal ClientHello record carrying one host name.
Bytes clientHello(const std::string &name)
{
    Bytes ext;
    auto u16 = [](Bytes &b, size_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    };
    u16(ext, 0);               // server_name
    u16(ext, name.size() + 5); // extension length
    u16(ext, name.size() + 3); // list length
    ext.push_back(0);          // host_name
    u16(ext, name.size());
    ext.insert(ext.end(), name.begin(), name.end());
    Bytes body(2 + 32, 0x11); // version, random
    body[0] = body[1] = 3;
    body.push_back(0); // no session id
    u16(body, 2);
    u16(body, 0x1301);
    body.push_back(1);
    body.push_back(0);
    u16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes record(3, 0);
    record[0] = 22;
    record[1] = 3;
    record[2] = 1;
    u16(record, body.size() + 4);
    record.push_back(1);
    record.push_back(uint8_t(body.size() >> 16));
    u16(record, body.size() & 0xFFFF);
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

struct Fields {
    char f[7][64];
    int parse(const Bytes &b, size_t length)
    {
        std::memset(f, 'x', sizeof(f));
        // An allocation of exactly the length, so ASan sees any read past it.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length ? length : 1]);
        if (length) std::memcpy(exact.get(), b.data(), length);
        return ParseDataFromTLSSNI_2(exact.get(), length, f[0], 64, f[1], 64, f[2], 64, f[3], 64, f[4], 64,
                                     f[5], 64, f[6], 64);
    }
    int parse(const Bytes &b) { return parse(b, b.size()); }
};

} // namespace

TEST(TLSServerName, CapturedClientHellos)
{
    Fields x;
    ASSERT_EQ(x.parse(fixture("clienthello-tls12.bin")), 0);
    EXPECT_STREQ(x.f[0], "sess-4f2a");
    EXPECT_STREQ(x.f[1], "user-17");
    EXPECT_STREQ(x.f[2], "alice");
    EXPECT_STREQ(x.f[3], ""); // no further field
    EXPECT_STREQ(x.f[6], "");

    ASSERT_EQ(x.parse(fixture("clienthello-tls13.bin")), 0);
    EXPECT_STREQ(x.f[2], "alice");
    EXPECT_STREQ(x.f[3], "f4");
    EXPECT_STREQ(x.f[6], "f7");
    EXPECT_EQ(ParseDataFromTLSSNI_test(fixture("clienthello-tls13.bin").data(),
                                       fixture("clienthello-tls13.bin").size(), x.f[0], 64, x.f[1], 64,
                                       x.f[2], 64, x.f[3], 64, x.f[4], 64, x.f[5], 64, x.f[6], 64),
              0);

    // Five pairs: the sixth and seventh fields are not asked for.
    Bytes hello = fixture("clienthello-tls13.bin");
    char a[16], b[16], c[16], d[16], e[16];
    ASSERT_EQ(ParseDataFromTLSSNI(hello.data(), hello.size(), a, 16, b, 16, c, 16, d, 16, e, 16), 0);
    EXPECT_STREQ(e, "f5");
    // A field longer than its buffer fails (nothing is cut).
    EXPECT_EQ(ParseDataFromTLSSNI(hello.data(), hello.size(), a, 9, b, 16, c, 16, d, 16, e, 16), -401);

    // A plain host name has no session and user fields.
    EXPECT_EQ(x.parse(fixture("clienthello-plain-host.bin")), -401);
}

TEST(TLSServerName, CutMalformedAndOversized)
{
    Fields x;
    // Every cut of a real hello fails cleanly (ASan watches the reads).
    for (const char *name : {"clienthello-tls12.bin", "clienthello-tls13.bin"}) {
        Bytes hello = fixture(name);
        for (size_t cut = 0; cut < hello.size(); cut++) {
            Bytes part(hello.begin(), hello.begin() + long(cut));
            int rc = x.parse(part);
            EXPECT_NE(rc, 0) << name << " cut at " << cut;
            if (cut < 43) {
                EXPECT_TRUE(rc == -400 || rc == -401) << cut;
            }
        }
    }
    struct Case {
        const char *what;
        Bytes bytes;
        int rc;
    };
    Bytes alert = clientHello("a:b:c");
    alert[0] = 21;
    Bytes serverHello = clientHello("a:b:c");
    serverHello[5] = 2;
    Bytes sslv2 = clientHello("a:b:c");
    sslv2[9] = 2;
    Bytes noExtensions = clientHello("a:b:c");
    noExtensions.resize(5 + 4 + 2 + 32 + 1 + 2 + 2 + 2); // ends after the compression methods
    Bytes lying = clientHello("a:b:c");
    lying[lying.size() - 8] = 0xFF; // the name length runs past the data
    Bytes withNul = clientHello(std::string("a:b\0x:c", 7));
    Bytes shortRecord = clientHello("a:b:c");
    shortRecord[3] = 0;
    shortRecord[4] = 0x23; // the record ends inside the hello's fixed part
    shortRecord.resize(45);
    const Case cases[] = {
        {"minimal", clientHello("s:u:n"), 0},
        {"not a handshake", alert, -401},
        {"not a client hello", serverHello, -401},
        {"not TLS", sslv2, -401},
        {"no extensions", noExtensions, -403},
        {"length past the data", lying, -401},
        {"NUL in the name", withNul, -401},
        {"record shorter than its hello", shortRecord, -401},
        {"two fields", clientHello("sid:uid"), -401},
        {"empty field", clientHello("sid::un"), -401},
        {"1024 bytes", clientHello("s:u:" + std::string(1020, 'n')), -401}, // fits no 64-byte buffer
        {"1025 bytes", clientHello("s:u:" + std::string(1021, 'n')), -401},
    };
    for (const Case &c : cases)
        EXPECT_EQ(x.parse(c.bytes), c.rc) << c.what;

    // At the limit with buffers big enough: 1024 bytes pass, 1025 do not.
    std::vector<char> big(1100);
    char s[4], u[4];
    Bytes limit = clientHello("s:u:" + std::string(1020, 'n'));
    EXPECT_EQ(ParseDataFromTLSSNI(limit.data(), limit.size(), s, 4, u, 4, big.data(), big.size(), nullptr, 0,
                                  nullptr, 0),
              0);
    EXPECT_EQ(std::strlen(big.data()), 1020u);
    Bytes over = clientHello("s:u:" + std::string(1021, 'n'));
    EXPECT_EQ(ParseDataFromTLSSNI(over.data(), over.size(), s, 4, u, 4, big.data(), big.size(), nullptr, 0,
                                  nullptr, 0),
              -401);
    EXPECT_EQ(ParseDataFromTLSSNI(nullptr, 0, s, 4, u, 4, big.data(), big.size(), nullptr, 0, nullptr, 0),
              -400);
}

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char pattern[] = "/tmp/mv-tls-server-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { EXPECT_EQ(std::system(("rm -rf " + path).c_str()), 0); }
};

} // namespace

TEST(TLSInitServerCTX, FromPEMFiles)
{
    TempDir dir;
    std::string d = dir.path;
    std::string make =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout a.key "
        "-out a.pem -days 2 -subj /CN=a && openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout b.key -out b.pem -days 2 -subj /CN=b && cat a.pem "
        "a.key > both.pem";
    ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0);

    SSL_CTX *ctx = InitServerCTX((d + "/a.pem").c_str(), (d + "/a.key").c_str());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
    ctx = InitServerCTX((d + "/both.pem").c_str(), nullptr); // one file holding both
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
    // Each failure answers NULL and the process goes on.
    EXPECT_EQ(InitServerCTX((d + "/a.pem").c_str(), (d + "/b.key").c_str()),
              nullptr); // key of another certificate
    EXPECT_EQ(InitServerCTX((d + "/missing.pem").c_str(), (d + "/a.key").c_str()), nullptr);
    EXPECT_EQ(InitServerCTX((d + "/a.pem").c_str(), nullptr), nullptr); // no key in the file
    EXPECT_EQ(InitServerCTX(nullptr, nullptr), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(TLSInitServerCTX, ErrorPrinterAndOldLockingInterface)
{
    MVEPInitOpenSSL();
    EXPECT_NE(EVP_get_cipherbyname("aes-128-gcm"), nullptr);
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    _TWSocketSetPrintSSLError2("Unable to connect to %s.\n", "receiver", stream);
    std::fclose(stream);
    std::string printed(text, size);
    free(text);
    EXPECT_EQ(printed.rfind("Unable to connect to receiver.\nError: no ciphers available\n", 0), 0u)
        << printed;
    EXPECT_NE(printed.find("bad length"), std::string::npos);
    EXPECT_NE(printed.find("bad packet"), std::string::npos);
    EXPECT_EQ(ERR_peek_error(), 0ul);

    SSLMutexBufferSetupOnce();
    SSLMutexBufferSetupOnce();
    SSLThreadingLockingFunction(1, 0);
    SSLThreadingLockingFunction(0, 0);
    SSLThreadingLockingFunction(1, 5); // out of the table: ignored
    EXPECT_EQ(SSLThreadingIDFunction(), static_cast<unsigned long>(pthread_self()));
}
