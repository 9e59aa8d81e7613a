// The RAOP challenge context with a key made at run time by the openssl tool,
// whose pkeyutl also checks and makes the RSA blocks (OAEP, PKCS#1 v1.5).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pairing/pairing.h"
#include "twfoundation/twfoundation.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

int sh(const std::string &command)
{
    return std::system((command + " 2>/dev/null").c_str());
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const void *bytes, size_t length)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(bytes), std::streamsize(length));
}

Bytes decode(const char *text, size_t length)
{
    size_t n = 0;
    uint8_t *bytes = mvep_base64_decode(text, length, &n);
    Bytes out(bytes, bytes + n);
    std::free(bytes);
    return out;
}

std::string encode(const Bytes &bytes)
{
    size_t n = 0;
    char *text = mvep_base64_encode(bytes.data(), bytes.size(), &n);
    std::string out(text, n);
    std::free(text);
    return out;
}

// One RSA key for the whole program, made by openssl, mode 0600.
class AirPlayAES : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/mv-raop-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        key = dir + "/raop.pem";
        ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key), 0);
        chmod(key.c_str(), 0600);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    void SetUp() override { AirPlayAESCtxSetPrivateKeyFile(key.c_str()); }
    void TearDown() override { AirPlayAESCtxSetPrivateKeyFile(nullptr); }

    static std::string dir, key;
};

std::string AirPlayAES::dir, AirPlayAES::key;

} // namespace

TEST_F(AirPlayAES, RolesAnswerOnlyTheirOwnCalls)
{
    AirPlayAESCtx *sender = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
    AirPlayAESCtx *receiver = AirPlayAESCtxCreate(kAirPlayAESRoleReceiver);
    ASSERT_NE(AirPlayAESCtxGetRSA(sender), nullptr);
    size_t length = 99;
    EXPECT_EQ(AirPlayAESCtxGetChallenge(receiver, &length), nullptr);
    EXPECT_EQ(length, 0u);
    char *keyText = reinterpret_cast<char *>(1), *ivText = reinterpret_cast<char *>(1);
    size_t keyLength = 9, ivLength = 9;
    AirPlayAESCtxGenerateKeyAndIV(receiver, &keyText, &keyLength, &ivText, &ivLength);
    EXPECT_EQ(keyText, nullptr);
    EXPECT_EQ(ivText, nullptr);
    EXPECT_EQ(keyLength + ivLength, 0u);
    EXPECT_EQ(AirPlayAESCtxGetResponseWithChallenge(sender, "AAAA", 4, &length), nullptr);
    EXPECT_FALSE(AirPlayAESCtxParseKeyAndIV(sender, "AAAA", 4, "AAAA", 4));
    EXPECT_FALSE(AirPlayAESCtxVerifyResponse(receiver, "AAAA", 4));
    EXPECT_FALSE(AirPlayAESCtxVerifyResponse(sender, "", 0));
    EXPECT_FALSE(AirPlayAESCtxVerifyResponse(sender, "not base64!", 11));
    AirPlayAESCtxDestroy(sender);
    AirPlayAESCtxDestroy(receiver);
    AirPlayAESCtxDestroy(nullptr);
}

TEST_F(AirPlayAES, ChallengeAndResponse)
{
    AirPlayAESCtx *sender = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
    AirPlayAESCtx *other = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
    AirPlayAESCtx *receiver = AirPlayAESCtxCreate(kAirPlayAESRoleReceiver);
    size_t length = 0;
    char *challenge = AirPlayAESCtxGetChallenge(sender, &length);
    ASSERT_NE(challenge, nullptr);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(std::string(challenge + 22, 3), "==\n");
    EXPECT_EQ(decode(challenge, length).size(), 16u);

    size_t responseLength = 0;
    char *response = AirPlayAESCtxGetResponseWithChallenge(receiver, challenge, length, &responseLength);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(responseLength, 344u);
    EXPECT_TRUE(AirPlayAESCtxVerifyResponse(sender, response, responseLength));
    EXPECT_FALSE(AirPlayAESCtxVerifyResponse(other, response, responseLength));
    // Receivers send the answer without padding.
    std::string unpadded(response, responseLength);
    while (!unpadded.empty() && unpadded.back() == '=')
        unpadded.pop_back();
    EXPECT_TRUE(AirPlayAESCtxVerifyResponse(sender, unpadded.data(), unpadded.size()));

    // openssl recovers challenge | IP text | hardware address text.
    Bytes signature = decode(response, responseLength);
    writeFile(dir + "/sig", signature.data(), signature.size());
    ASSERT_EQ(sh("openssl pkeyutl -verifyrecover -inkey " + key + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                 dir + "/sig -out " + dir + "/recovered"),
              0);
    Bytes expected = decode(challenge, length);
    for (const char *s : {"10.121.150.62", "00:5a:db:e4:e6:fd"})
        expected.insert(expected.end(), s, s + std::strlen(s));
    EXPECT_EQ(readFile(dir + "/recovered"), expected);

    // An answer signed by openssl over the challenge verifies; one over
    // another challenge does not.
    Bytes challengeBytes = decode(challenge, length);
    for (bool right : {true, false}) {
        Bytes message = challengeBytes;
        if (!right) message[0] ^= 1;
        message.insert(message.end(), {192, 168, 1, 2, 1, 2, 3, 4, 5, 6});
        writeFile(dir + "/message", message.data(), message.size());
        ASSERT_EQ(sh("openssl pkeyutl -sign -inkey " + key + " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir +
                     "/message -out " + dir + "/signed"),
                  0);
        std::string text = encode(readFile(dir + "/signed"));
        EXPECT_EQ(AirPlayAESCtxVerifyResponse(sender, text.data(), text.size()), right);
    }
    std::free(response);
    std::free(challenge);
    AirPlayAESCtxDestroy(sender);
    AirPlayAESCtxDestroy(other);
    AirPlayAESCtxDestroy(receiver);
}

TEST_F(AirPlayAES, WrappedKeysUnwrap)
{
    AirPlayAESCtx *sender = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
    AirPlayAESCtx *receiver = AirPlayAESCtxCreate(kAirPlayAESRoleReceiver);
    char *keyText = nullptr, *ivText = nullptr;
    size_t keyLength = 0, ivLength = 0;
    AirPlayAESCtxGenerateKeyAndIV(sender, &keyText, &keyLength, &ivText, &ivLength);
    ASSERT_NE(keyText, nullptr);
    ASSERT_NE(ivText, nullptr);
    EXPECT_EQ(keyLength, 344u);
    EXPECT_EQ(ivLength, 24u);
    uint8_t key[16], iv[16];
    AirPlayAESCtxGetKeyAndIV(sender, key, iv);
    EXPECT_EQ(decode(ivText, ivLength), Bytes(iv, iv + 16));

    // openssl unwraps the OAEP (SHA-1) block to the key.
    Bytes wrapped = decode(keyText, keyLength);
    writeFile(dir + "/wrapped", wrapped.data(), wrapped.size());
    ASSERT_EQ(sh("openssl pkeyutl -decrypt -inkey " + this->key + " -pkeyopt rsa_padding_mode:oaep -in " +
                 dir + "/wrapped -out " + dir + "/unwrapped"),
              0);
    EXPECT_EQ(readFile(dir + "/unwrapped"), Bytes(key, key + 16));

    // The receiver role unwraps it too.
    ASSERT_TRUE(AirPlayAESCtxParseKeyAndIV(receiver, keyText, keyLength, ivText, ivLength));
    uint8_t gotKey[16], gotIV[16];
    AirPlayAESCtxGetKeyAndIV(receiver, gotKey, gotIV);
    EXPECT_EQ(Bytes(gotKey, gotKey + 16), Bytes(key, key + 16));
    EXPECT_EQ(Bytes(gotIV, gotIV + 16), Bytes(iv, iv + 16));

    // A key wrapped by openssl; then a 15-byte IV is refused even though the
    // key was taken, and a wrapped key of another length is refused.
    Bytes fresh(16, 0x3c);
    writeFile(dir + "/fresh", fresh.data(), fresh.size());
    ASSERT_EQ(sh("openssl pkeyutl -encrypt -inkey " + this->key + " -pkeyopt rsa_padding_mode:oaep -in " +
                 dir + "/fresh -out " + dir + "/fresh.wrapped"),
              0);
    std::string freshText = encode(readFile(dir + "/fresh.wrapped"));
    std::string iv15 = encode(Bytes(15, 7));
    EXPECT_FALSE(
        AirPlayAESCtxParseKeyAndIV(receiver, freshText.data(), freshText.size(), iv15.data(), iv15.size()));
    AirPlayAESCtxGetKeyAndIV(receiver, gotKey, gotIV);
    EXPECT_EQ(Bytes(gotKey, gotKey + 16), fresh);
    EXPECT_EQ(Bytes(gotIV, gotIV + 16), Bytes(iv, iv + 16));

    Bytes seventeen(17, 1);
    writeFile(dir + "/17", seventeen.data(), seventeen.size());
    ASSERT_EQ(sh("openssl pkeyutl -encrypt -inkey " + this->key + " -pkeyopt rsa_padding_mode:oaep -in " +
                 dir + "/17 -out " + dir + "/17.wrapped"),
              0);
    std::string text17 = encode(readFile(dir + "/17.wrapped"));
    std::string iv16 = encode(Bytes(16, 8));
    EXPECT_FALSE(
        AirPlayAESCtxParseKeyAndIV(receiver, text17.data(), text17.size(), iv16.data(), iv16.size()));
    wrapped[5] ^= 1;
    std::string broken = encode(wrapped);
    EXPECT_FALSE(
        AirPlayAESCtxParseKeyAndIV(receiver, broken.data(), broken.size(), iv16.data(), iv16.size()));

    std::free(keyText);
    std::free(ivText);
    AirPlayAESCtxDestroy(sender);
    AirPlayAESCtxDestroy(receiver);
    EXPECT_TRUE(AirPlayAESCtxTest());
}

TEST_F(AirPlayAES, TheKeyIsASettingWithoutABuiltInValue)
{
    struct Case {
        const char *name;
        bool configured;
        mode_t mode;
    } cases[] = {{"unset", false, 0600}, {"group-readable", true, 0640}, {"world-readable", true, 0604}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = dir + "/copy.pem";
        fs::copy_file(key, copy, fs::copy_options::overwrite_existing);
        chmod(copy.c_str(), c.mode);
        unsetenv("MIRROVANE_RAOP_PRIVATE_KEY");
        AirPlayAESCtxSetPrivateKeyFile(c.configured ? copy.c_str() : nullptr);
        AirPlayAESCtx *sender = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(AirPlayAESCtxGetRSA(sender), nullptr);
        size_t length = 0;
        char *challenge = AirPlayAESCtxGetChallenge(sender, &length); // no RSA needed for this
        EXPECT_NE(challenge, nullptr);
        std::free(challenge);
        char *keyText = nullptr, *ivText = nullptr;
        size_t keyLength = 0, ivLength = 0;
        AirPlayAESCtxGenerateKeyAndIV(sender, &keyText, &keyLength, &ivText, &ivLength);
        EXPECT_EQ(keyText, nullptr); // the RSA step failed
        EXPECT_NE(ivText, nullptr);
        std::free(ivText);
        AirPlayAESCtxDestroy(sender);
    }
    // The environment variable names the file when the setting is unset.
    setenv("MIRROVANE_RAOP_PRIVATE_KEY", key.c_str(), 1);
    AirPlayAESCtxSetPrivateKeyFile(nullptr);
    AirPlayAESCtx *sender = AirPlayAESCtxCreate(kAirPlayAESRoleSender);
    EXPECT_NE(AirPlayAESCtxGetRSA(sender), nullptr);
    AirPlayAESCtxDestroy(sender);
    unsetenv("MIRROVANE_RAOP_PRIVATE_KEY");
}
