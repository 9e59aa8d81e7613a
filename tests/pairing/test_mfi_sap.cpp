// MFi SAP: the client against M2 messages made by python3-cryptography and the
// openssl tool (a test CA and accessory certificate, X25519, the RSA
// signature, AES-CTR); the server's M2 checked with openssl pkeyutl.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "pairing/pairing.h"
#include "pairing_test_support.h"

using namespace pairing_test;

namespace {

struct CtxFree {
    void operator()(AirPlayMFiSAPCtx *ctx) const { AirPlayMFiSAPCtxDestroy(ctx); }
};
using Ctx = std::unique_ptr<AirPlayMFiSAPCtx, CtxFree>;

struct Result {
    int result = -1;
    uint8_t done = 0;
    Bytes out;
};

Result process(AirPlayMFiSAPCtx *ctx, const Bytes &in)
{
    Result r;
    uint8_t *out = nullptr;
    size_t outLength = 0;
    r.result =
        AirPlayMFiSAPCtxProcess(ctx, in.empty() ? nullptr : in.data(), in.size(), &out, &outLength, &r.done);
    if (out) r.out.assign(out, out + outLength);
    std::free(out);
    return r;
}

void writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::string folder;

class MFiSAP : public StoreTest {
  protected:
    // A test CA with an accessory certificate, and a second CA the client does not trust.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/mv-mfi-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        int status = 0;
        run("cd " + folder +
                " && for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out "
                "$ca.pem"
                " -subj /CN=$ca -days 2 2>/dev/null || exit 1; done"
                " && for who in ca:accessory other:rogue; do ca=${who%%:*}; name=${who#*:};"
                " openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj /CN=$name "
                "2>/dev/null"
                " && openssl x509 -req -in $name.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -days 2"
                " -out $name.pem 2>/dev/null && openssl x509 -in $name.pem -outform DER -out $name.der || "
                "exit 1;"
                " done && cp accessory.key raop.key && chmod 600 raop.key",
            &status);
        ASSERT_EQ(status, 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder); }

    void SetUp() override
    {
        StoreTest::SetUp();
        AirPlayMFiSAPSetCABundleFile((folder + "/ca.pem").c_str());
        AirPlayAESCtxSetPrivateKeyFile((folder + "/raop.key").c_str());
    }
    void TearDown() override
    {
        AirPlayMFiSAPSetCABundleFile(nullptr);
        AirPlayAESCtxSetPrivateKeyFile(nullptr);
        StoreTest::TearDown();
    }

    // A client that has sent M1, and the accessory's M2 for it with the
    // keystream's next 32 bytes.
    struct Exchange {
        Ctx client;
        Bytes m1, m2, following;
    };
    Exchange start(const char *name = "accessory")
    {
        Exchange e;
        e.client.reset(AirPlayMFiSAPCtxCreate(kAirPlayMFiSAPRoleClient));
        Result m1 = process(e.client.get(), {});
        EXPECT_EQ(m1.result, 0);
        e.m1 = m1.out;
        std::string out = run(std::string("/usr/bin/python3 ") + MV_SOURCE_DIR + "/tests/pairing/mfi_m2.py " + hex(e.m1) +
                              " " + folder + "/" + name + ".key " + folder + "/" + name + ".der");
        size_t newline = out.find('\n');
        EXPECT_NE(newline, std::string::npos) << out;
        if (newline != std::string::npos) {
            e.m2 = unhex(out.substr(0, newline));
            e.following = unhex(out.substr(newline + 1));
        }
        return e;
    }
};

TEST_F(MFiSAP, ClientAcceptsATrustedAccessory)
{
    Exchange e = start();
    ASSERT_EQ(e.m1.size(), 33u);
    EXPECT_EQ(e.m1[0], 0x01);
    EXPECT_EQ(AirPlayMFiSAPCtxGetState(e.client.get()), kAirPlayMFiSAPStateDone);
    Result r = process(e.client.get(), e.m2);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.done, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(log.has("MFi SAP X509 PEM: "));
    ASSERT_NE(AirPlayMFiSAPCtxGetAES(e.client.get()), nullptr);

    // The keystream goes on after the signature: two encryptions differ and
    // match the accessory's keystream.
    uint8_t zeros[16] = {}, first[16], second[16];
    EXPECT_EQ(AirPlayMFiSAPCtxEncrypt(e.client.get(), zeros, 16, first), 16u);
    EXPECT_EQ(AirPlayMFiSAPCtxEncrypt(e.client.get(), zeros, 16, second), 16u);
    EXPECT_NE(Bytes(first, first + 16), Bytes(second, second + 16));
    Bytes both(first, first + 16);
    both.insert(both.end(), second, second + 16);
    EXPECT_EQ(both, e.following);

    // Decryption runs the same keystream: what the accessory sealed from 32 zero bytes opens to them.
    Exchange d = start();
    ASSERT_EQ(process(d.client.get(), d.m2).result, 0);
    ASSERT_EQ(d.following.size(), 32u);
    uint8_t opened[32];
    EXPECT_EQ(AirPlayMFiSAPCtxDecrypt(d.client.get(), d.following.data(), 32, opened), 32u);
    EXPECT_EQ(Bytes(opened, opened + 32), Bytes(32, 0));

    // The exchange runs once: a replayed M2 is refused and the keystream stays.
    EXPECT_EQ(process(e.client.get(), e.m2).result, -1);
    EXPECT_TRUE(log.has("M2 was already processed."));
    EXPECT_NE(AirPlayMFiSAPCtxGetAES(e.client.get()), nullptr);
}

TEST_F(MFiSAP, MalformedM2IsRefusedBeforeAnyKey)
{
    auto setBE32 = [](Bytes &m, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            m[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    Exchange e = start();
    ASSERT_FALSE(e.m2.empty());
    size_t certificateLength = e.m2.size() - 40 - 256;
    struct Case {
        const char *name;
        Bytes m2;
        const char *logged;
    } cases[] = {
        {"39 bytes", Bytes(e.m2.begin(), e.m2.begin() + 39), "M2 length < 40: 39"},
        {"certificate past the end", e.m2, "Cert Length > "},
        {"certificate length 0", e.m2, "Cert Length <= 0"},
        {"signature past the end", e.m2, "Sig Length > "},
        {"signature length 0", e.m2, "Sig Length <= 0"},
        {"trailing byte", e.m2, "after the signature"},
    };
    setBE32(cases[1].m2, 32, uint32_t(e.m2.size()));
    setBE32(cases[2].m2, 32, 0);
    setBE32(cases[3].m2, 36 + certificateLength, 257);
    setBE32(cases[4].m2, 36 + certificateLength, 0);
    cases[5].m2.push_back(0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Exchange fresh = start();
        log.clear();
        Result r = process(fresh.client.get(), k.m2);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.done, 0);
        EXPECT_TRUE(log.has(k.logged));
        EXPECT_FALSE(log.has("AES_CTR"));
        EXPECT_EQ(AirPlayMFiSAPCtxGetAES(fresh.client.get()), nullptr);
    }
}

TEST_F(MFiSAP, UntrustedOrTamperedAccessoryIsRefused)
{
    uint8_t zeros[16] = {}, out[16];
    {
        Exchange e = start("rogue");
        EXPECT_EQ(process(e.client.get(), e.m2).result, -1);
        EXPECT_TRUE(log.has("not trusted"));
        EXPECT_EQ(AirPlayMFiSAPCtxGetAES(e.client.get()), nullptr);
        EXPECT_EQ(AirPlayMFiSAPCtxEncrypt(e.client.get(), zeros, 16, out), 0u);
    }
    {
        Exchange e = start();
        e.m2.back() ^= 1; // the signature
        EXPECT_EQ(process(e.client.get(), e.m2).result, -1);
        EXPECT_TRUE(log.has("signature does not verify"));
    }
    {
        // Without a CA bundle the exchange fails closed.
        AirPlayMFiSAPSetCABundleFile(nullptr);
        unsetenv("MIRROVANE_MFI_CA_BUNDLE");
        Exchange e = start();
        EXPECT_EQ(process(e.client.get(), e.m2).result, -1);
        EXPECT_TRUE(log.has("no CA bundle configured"));
    }
}

TEST_F(MFiSAP, ServerSignsWithTheRAOPKey)
{
    Ctx client(AirPlayMFiSAPCtxCreate(kAirPlayMFiSAPRoleClient));
    Ctx server(AirPlayMFiSAPCtxCreate(kAirPlayMFiSAPRoleServer));
    Result m1 = process(client.get(), {});
    Result m2 = process(server.get(), m1.out);
    ASSERT_EQ(m2.result, 0);
    EXPECT_EQ(m2.done, 0);
    EXPECT_EQ(AirPlayMFiSAPCtxGetState(server.get()), kAirPlayMFiSAPStateDone);
    EXPECT_EQ(AirPlayMFiSAPCtxGetAES(server.get()), nullptr); // version 1: clear signature, no keystream

    // M2: own key, the RAOP public key in DER, the signature in the clear.
    const Bytes &m = m2.out;
    ASSERT_GT(m.size(), 40u);
    size_t keyLength = size_t(m[32]) << 24 | size_t(m[33]) << 16 | size_t(m[34]) << 8 | m[35];
    ASSERT_LT(keyLength + 40, m.size());
    Bytes der(m.begin() + 36, m.begin() + 36 + long(keyLength));
    size_t at = 36 + keyLength;
    size_t signatureLength =
        size_t(m[at]) << 24 | size_t(m[at + 1]) << 16 | size_t(m[at + 2]) << 8 | m[at + 3];
    ASSERT_EQ(at + 4 + signatureLength, m.size());
    Bytes signature(m.begin() + long(at) + 4, m.end());
    Bytes block = unhex("3021300906052b0e03021a05000414");
    block.insert(block.end(), m.begin(), m.begin() + 32);
    block.insert(block.end(), m1.out.begin() + 1, m1.out.end());
    std::string dir = root;
    writeFile(dir + "/pub.der", der);
    writeFile(dir + "/sig.bin", signature);
    writeFile(dir + "/block.bin", block);
    // The signed block is longer than a digest, so pkeyutl checks it by recovering it.
    int status = -1;
    run("openssl pkeyutl -verifyrecover -pubin -keyform DER -inkey " + dir + "/pub.der -in " + dir +
            "/sig.bin -pkeyopt rsa_padding_mode:pkcs1 -out " + dir + "/recovered.bin && cmp " + dir +
            "/recovered.bin " + dir + "/block.bin",
        &status);
    EXPECT_EQ(status, 0);
    // The key is the RAOP key of the setting.
    std::string expected =
        run("openssl pkey -in " + folder + "/raop.key -pubout -outform DER | od -An -tx1 | tr -d ' \\n'");
    EXPECT_EQ(hex(der), expected);

    // A second M1 on a finished context is not answered.
    EXPECT_EQ(process(server.get(), m1.out).result, 0);
    EXPECT_TRUE(log.has("AirPlayMFiSAPCtxProcess_server: Unknown State! 3"));
}

TEST_F(MFiSAP, ServerRefusesABadM1OrAMissingKey)
{
    Bytes good(33, 9);
    good[0] = 1;
    Bytes version2 = good, short32(good.begin(), good.end() - 1), long34 = good;
    version2[0] = 2;
    long34.push_back(0);
    for (const Bytes &m1 : {version2, short32, long34}) {
        Ctx server(AirPlayMFiSAPCtxCreate(kAirPlayMFiSAPRoleServer));
        Result r = process(server.get(), m1);
        EXPECT_EQ(r.result, -1);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(AirPlayMFiSAPCtxGetState(server.get()), 0);
    }
    AirPlayAESCtxSetPrivateKeyFile((folder + "/missing.key").c_str());
    Ctx keyless(AirPlayMFiSAPCtxCreate(kAirPlayMFiSAPRoleServer));
    EXPECT_EQ(process(keyless.get(), good).result, -1);
    Ctx other(AirPlayMFiSAPCtxCreate(7));
    EXPECT_EQ(process(other.get(), good).result, -1);
}

} // namespace
