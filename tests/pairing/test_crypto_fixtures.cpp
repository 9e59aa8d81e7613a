// HKDF/HMAC-SHA512, X25519, Ed25519 and AES-128-CTR against values made by the
// openssl command-line tool (tests/fixtures/pairing/make-fixtures.sh).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pairing/pairing.h"
#include "socket-set/ciphers/airplay_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &text)
{
    Bytes out;
    if (text == "-") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::vector<std::string>> fixture(const char *name)
{
    std::ifstream in(std::string(MV_FIXTURES_DIR) + "/pairing/" + name);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field)
            row.push_back(field);
        if (!row.empty()) rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << name;
    return rows;
}

Bytes hkdf(const Bytes &ikm, const Bytes &salt, const Bytes &info, size_t length)
{
    Bytes out(length, 0xEE);
    crypto_hkdf2(ikm.data(), uint32_t(ikm.size()), salt.data(), salt.size(), info.data(), info.size(), length,
                 out.data());
    return out;
}

Bytes hmac(const Bytes &key, const Bytes &message, size_t split = 0)
{
    CryptoHMACContext ctx;
    CryptoHMACInit(&ctx, key.data(), key.size());
    CryptoHMACUpdate(&ctx, message.data(), split);
    CryptoHMACUpdate(&ctx, message.data() + split, message.size() - split);
    Bytes mac(64);
    CryptoHMACFinal(&ctx, mac.data());
    return mac;
}

Bytes sha512(const Bytes &in)
{
    Bytes out(64);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha512(), nullptr);
    return out;
}

} // namespace

TEST(PairingCrypto, HKDFMatchesOpenSSL)
{
    for (const auto &row : fixture("hkdf.txt")) {
        Bytes expected = unhex(row[4]);
        EXPECT_EQ(hkdf(unhex(row[0]), unhex(row[1]), unhex(row[2]), std::stoul(row[3])), expected) << row[3];
    }
}

TEST(PairingCrypto, HKDFEdgeCases)
{
    Bytes ikm(22, 0x0b), salt{1, 2, 3}, info{'x'};
    // An empty salt is a salt of 64 zero bytes.
    EXPECT_EQ(hkdf(ikm, {}, info, 42), hkdf(ikm, Bytes(64, 0), info, 42));
    // Shorter outputs are prefixes; 100 bytes take a second expand block.
    Bytes full = hkdf(ikm, salt, info, 100);
    EXPECT_EQ(hkdf(ikm, salt, info, 32), Bytes(full.begin(), full.begin() + 32));
    EXPECT_EQ(hkdf(ikm, salt, info, 64), Bytes(full.begin(), full.begin() + 64));
    // Zero bytes out writes nothing; an impossible length leaves the buffer.
    Bytes untouched(8, 0xEE);
    crypto_hkdf2(ikm.data(), uint32_t(ikm.size()), salt.data(), salt.size(), info.data(), info.size(), 0,
                 untouched.data());
    EXPECT_EQ(untouched, Bytes(8, 0xEE));
    Bytes big(255 * 64 + 1, 0xEE);
    crypto_hkdf2(ikm.data(), uint32_t(ikm.size()), salt.data(), salt.size(), nullptr, 0, big.size(),
                 big.data());
    EXPECT_EQ(big, Bytes(big.size(), 0xEE));
}

TEST(PairingCrypto, HMACMatchesOpenSSL)
{
    for (const auto &row : fixture("hmac.txt")) {
        Bytes key = unhex(row[0]), message = unhex(row[1]), expected = unhex(row[2]);
        EXPECT_EQ(hmac(key, message), expected) << row[0].size() / 2 << "-byte key";
        EXPECT_EQ(hmac(key, message, message.size() / 2), expected) << "split update";
        // Keys longer than the 128-byte block are replaced by their digest.
        if (key.size() > 128) {
            EXPECT_EQ(hmac(sha512(key), message), expected);
        } else if (key.size() == 128) {
            EXPECT_NE(hmac(sha512(key), message), expected);
        }
    }
}

TEST(PairingCrypto, X25519MatchesOpenSSL)
{
    for (const auto &row : fixture("x25519.txt")) {
        Bytes a = unhex(row[0]), publicA = unhex(row[1]), b = unhex(row[2]), publicB = unhex(row[3]);
        Bytes shared = unhex(row[4]);
        uint8_t out[32];
        ASSERT_TRUE(curve25519_donna(out, a.data(), kCurve25519BasePoint));
        EXPECT_EQ(Bytes(out, out + 32), publicA);
        ASSERT_TRUE(curve25519_donna(out, a.data(), publicB.data()));
        EXPECT_EQ(Bytes(out, out + 32), shared);
        ASSERT_TRUE(curve25519_donna(out, b.data(), publicA.data()));
        EXPECT_EQ(Bytes(out, out + 32), shared);
    }
    // A low-order peer point (all zeros) gives no secret.
    uint8_t zero[32] = {}, secret[32] = {1}, out[32];
    EXPECT_FALSE(curve25519_donna(out, secret, zero));
}

TEST(PairingCrypto, Ed25519MatchesOpenSSL)
{
    for (const auto &row : fixture("ed25519.txt")) {
        Bytes seed = unhex(row[0]), pub = unhex(row[1]), message = unhex(row[2]), signature = unhex(row[3]);
        uint8_t publicKey[32], privateKey[32], out[64];
        ASSERT_TRUE(ed25519_create_keypair(publicKey, privateKey, seed.data()));
        EXPECT_EQ(Bytes(publicKey, publicKey + 32), pub);
        EXPECT_EQ(Bytes(privateKey, privateKey + 32), seed); // the seed is what is kept
        ASSERT_TRUE(ed25519_sign(out, message.data(), message.size(), publicKey, privateKey));
        EXPECT_EQ(Bytes(out, out + 64), signature);
        EXPECT_TRUE(ed25519_verify(signature.data(), message.data(), message.size(), pub.data()));
        signature[10] ^= 1;
        EXPECT_FALSE(ed25519_verify(signature.data(), message.data(), message.size(), pub.data()));
    }
}

TEST(PairingCrypto, AESCTRMatchesOpenSSLInAnySplit)
{
    for (const auto &row : fixture("aes_ctr.txt")) {
        Bytes key = unhex(row[0]), iv = unhex(row[1]), plain = unhex(row[2]), expected = unhex(row[3]);
        for (size_t split : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(99)}) {
            airplay_cipher_context *state = nullptr;
            ASSERT_EQ(AES_CTR_INIT(&state, key.data(), iv.data()), 0);
            Bytes out(plain.size());
            EXPECT_EQ(AES_CTR_UPDATE(state, plain.data(), split, out.data()), split);
            EXPECT_EQ(AES_CTR_UPDATE(state, plain.data() + split, plain.size() - split, out.data() + split),
                      plain.size() - split);
            EXPECT_EQ(out, expected) << "split " << split;
            EXPECT_EQ(AES_CTR_FINAL(state), 0);
        }
    }
    // Each key gets its own state: a second key does not reuse the first's schedule.
    auto rows = fixture("aes_ctr.txt");
    Bytes key = unhex(rows[0][0]), iv = unhex(rows[0][1]), other(16, 0x42);
    airplay_cipher_context *first = nullptr, *second = nullptr;
    ASSERT_EQ(AES_CTR_INIT(&first, key.data(), iv.data()), 0);
    ASSERT_EQ(AES_CTR_INIT(&second, other.data(), iv.data()), 0);
    uint8_t a[16] = {}, b[16] = {}, zero[16] = {};
    AES_CTR_UPDATE(first, zero, 16, a);
    AES_CTR_UPDATE(second, zero, 16, b);
    EXPECT_NE(Bytes(a, a + 16), Bytes(b, b + 16));
    AES_CTR_FINAL(first);
    AES_CTR_FINAL(second);
}
