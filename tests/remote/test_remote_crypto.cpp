// The remote's RSA transforms against `openssl pkeyutl` (its pair codes and
// challenge answers recover here, ours there), key checks, the command
// decoder's bounds, and the connection-time texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "remote/EPRemoteCryptoInternal.h"
#include "remote/EPRemoteManagerInternal.h"
#include "remote/remote.h"
#include "twfoundation/twfoundation.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Scratch {
    std::string dir;
    Scratch()
    {
        char t[] = "/tmp/mvrsaXXXXXX";
        dir = mkdtemp(t);
    }
    ~Scratch()
    {
        std::string c = "rm -rf '" + dir + "'";
        (void)!std::system(c.c_str());
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(const std::string &command)
{
    return std::system((command + " 2>/dev/null").c_str());
}

TEST(RemoteRSA, PkeyutlAndOursAgree)
{
    Scratch s;
    ASSERT_EQ(run("openssl genrsa -out " + s.path("k.pem") + " 2048"), 0);
    ASSERT_EQ(run("openssl rsa -in " + s.path("k.pem") + " -RSAPublicKey_out -out " + s.path("pub.pem")), 0);
    std::string pub = readFile(s.path("pub.pem")), priv = readFile(s.path("k.pem"));
    EVP_PKEY *publicKey = epremote::PublicKeyFromPEM(pub.data(), pub.size());
    EVP_PKEY *privateKey = epremote::PrivateKeyFromPEM(priv.data(), priv.size());
    ASSERT_TRUE(publicKey && privateKey);

    const std::string inputs[] = {"4821", std::string(48, '\x01'), std::string(147, '\xFE')};
    for (const std::string &input : inputs) {
        // Theirs, recovered here.
        writeFile(s.path("in"), input);
        // pkeyutl signs inputs up to a digest's length; rsautl does the same transform for longer ones.
        std::string tool = input.size() <= 64 ? "openssl pkeyutl -sign -pkeyopt rsa_padding_mode:pkcs1"
                                              : "openssl rsautl -sign";
        ASSERT_EQ(
            run(tool + " -inkey " + s.path("k.pem") + " -in " + s.path("in") + " -out " + s.path("sig")), 0);
        std::string theirs = readFile(s.path("sig"));
        Bytes plain;
        ASSERT_TRUE(epremote::PublicDecrypt(publicKey, reinterpret_cast<const uint8_t *>(theirs.data()),
                                            theirs.size(), plain));
        EXPECT_EQ(std::string(plain.begin(), plain.end()), input);
        // One byte short, or altered, does not recover.
        EXPECT_FALSE(epremote::PublicDecrypt(publicKey, reinterpret_cast<const uint8_t *>(theirs.data()),
                                             theirs.size() - 1, plain));
        std::string altered = theirs;
        altered[10] ^= 1;
        EXPECT_FALSE(epremote::PublicDecrypt(publicKey, reinterpret_cast<const uint8_t *>(altered.data()),
                                             altered.size(), plain));
        // Ours, recovered there.
        Bytes ours;
        ASSERT_TRUE(epremote::PrivateEncrypt(privateKey, reinterpret_cast<const uint8_t *>(input.data()),
                                             input.size(), ours));
        writeFile(s.path("ours"), std::string(ours.begin(), ours.end()));
        ASSERT_EQ(run("openssl pkeyutl -verifyrecover -pubin -inkey " + s.path("pub.pem") +
                      " -pkeyopt rsa_padding_mode:pkcs1 -in " + s.path("ours") + " -out " + s.path("back")),
                  0);
        EXPECT_EQ(readFile(s.path("back")), input);
    }
    EVP_PKEY_free(publicKey);
    EVP_PKEY_free(privateKey);
}

TEST(RemoteRSA, PublicKeysOutsideTheRulesAreRefused)
{
    Scratch s;
    struct Case {
        const char *options;
        int bits;
        bool accepted;
    } cases[] = {{"", 1024, false}, {"", 2048, true}, {"-3", 2048, false}, {"", 4096, true}};
    for (const Case &c : cases) {
        std::string make("openssl genrsa ");
        make.append(c.options)
            .append(" -out ")
            .append(s.path("k.pem"))
            .append(" ")
            .append(std::to_string(c.bits));
        ASSERT_EQ(run(make), 0);
        for (const char *form : {"-RSAPublicKey_out", "-pubout"}) {
            ASSERT_EQ(run("openssl rsa -in " + s.path("k.pem") + " " + form + " -out " + s.path("p.pem")), 0);
            std::string pem = readFile(s.path("p.pem"));
            EVP_PKEY *key = epremote::PublicKeyFromPEM(pem.data(), pem.size());
            EXPECT_EQ(key != nullptr, c.accepted) << c.bits << c.options << " " << form;
            EVP_PKEY_free(key);
        }
    }
    EXPECT_EQ(epremote::PublicKeyFromPEM("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n", 36), nullptr);
}

TEST(RemoteRSA, SecretFilesMustBePrivate)
{
    Scratch s;
    ASSERT_TRUE(epremote::WriteSecretFile(s.path("sub/key.pem"), "secret"));
    struct stat st;
    ASSERT_EQ(stat(s.path("sub/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text;
    bool missing = true;
    EXPECT_TRUE(epremote::ReadSecretFile(s.path("sub/key.pem"), text, &missing));
    EXPECT_EQ(text, "secret");
    chmod(s.path("sub/key.pem").c_str(), 0644);
    EXPECT_FALSE(epremote::ReadSecretFile(s.path("sub/key.pem"), text, &missing));
    EXPECT_FALSE(missing);
    EXPECT_FALSE(epremote::ReadSecretFile(s.path("none"), text, &missing));
    EXPECT_TRUE(missing);
}

TEST(RemoteCommand, DecodesOnlyBoundedJSONDictionariesWithACommand)
{
    std::string deep(40, '[');
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"cmd":"HelloWorld"})", true},
        {R"({"cmd":"X","data":{"a":[1,2,{"b":"}]"}]}})", true},
        {R"(["cmd","HelloWorld"])", false},
        {R"({"data":1})", false},
        {R"({"cmd":5})", false},
        {R"( {"cmd":"X"})", false},
        {"<?xml version=\"1.0\"?><plist><dict><key>cmd</key><string>X</string></dict></plist>", false},
        {"bplist00", false},
        {R"({"cmd":"X","data":)" + deep + "1" + std::string(40, ']') + "}", false},
    };
    for (const Case &c : cases) {
        TWString *cmd = nullptr;
        TWObject *data = nullptr;
        bool ok = EPRemoteDecodeCommand(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size(), 4096,
                                        &cmd, &data);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (cmd) TWObjectRelease(cmd);
        if (data) TWObjectRelease(data);
    }
    std::string big = R"({"cmd":"X","data":")" + std::string(5000, 'a') + "\"}";
    EXPECT_FALSE(EPRemoteDecodeCommand(reinterpret_cast<const uint8_t *>(big.data()), big.size(), 4096,
                                       nullptr, nullptr));

    // Our packet reads back; byte data travels as base64 text.
    uint8_t raw[3] = {0, 0xFF, 7};
    TWData *bytes = TWDataWithBytes(raw, 3);
    TSPPacket *p = EPRemoteManagerBuildCommandPacket("kEPRemoteValidateCommand", bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->version, 0u);
    EXPECT_EQ(p->opcode, uint32_t(kTSPOpcodeCommand));
    TWString *cmd = nullptr;
    TWObject *data = nullptr;
    ASSERT_TRUE(EPRemoteDecodeCommand(TSPPacketGetPayload(p), TSPPacketGetPayloadSize(p), 4096, &cmd, &data));
    EXPECT_STREQ(TWStringCString(cmd), "kEPRemoteValidateCommand");
    ASSERT_EQ(TWObjectGetType(data), kTWObjectTypeString);
    TWData *back = TWDataWithBase64EncodedString(data);
    EXPECT_TRUE(TWObjectEquals(back, bytes));
    for (TWObject *o : {static_cast<TWObject *>(bytes), cmd, data, back})
        TWObjectRelease(o);
    TSPPacketDestroy(&p);
}

TEST(RemoteTime, ConnectionTimeTexts)
{
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        time_t when;
        const char *date, *time;
    } cases[] = {
        {1709597100, "3/5/2024", "0:05 AM"},  // 2024-03-05 00:05
        {1709641800, "3/5/2024", "12:30 PM"}, // 2024-03-05 12:30
        {1709683140, "3/5/2024", "11:59 PM"}, // 2024-03-05 23:59
        {1709636400, "3/5/2024", "11:00 AM"},
    };
    for (const Case &c : cases) {
        TWString *date = nullptr, *time = nullptr;
        TWNumber *seconds = nullptr;
        _EPRemoteFormatConnectionTime(c.when, &date, &time, &seconds);
        EXPECT_STREQ(TWStringCString(date), c.date);
        EXPECT_STREQ(TWStringCString(time), c.time);
        EXPECT_EQ(TWNumberUInt64Value(seconds), uint64_t(c.when));
        TWObjectRelease(date);
        TWObjectRelease(time);
        TWObjectRelease(seconds);
    }
}

} // namespace
