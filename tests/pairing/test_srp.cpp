// The SRP-6a layer: RFC 5054 Appendix B, client and server of both hash
// conventions against each other, wrong passwords and refused public values.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pairing/SRP.h"
#include "pairing/SRPInternal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(std::string text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const Bytes &bytes)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        out += two;
    }
    return out;
}

Bytes take(SRPBuffer &buffer)
{
    Bytes out(buffer.data, buffer.data + buffer.length);
    SRPBufferClear(&buffer);
    return out;
}

Bytes internal(const SRP *srp, SRPInternalValue which)
{
    SRPBuffer buffer{};
    EXPECT_EQ(SRP_get_internal_value(srp, which, &buffer), SRP_SUCCESS);
    return take(buffer);
}

struct Party {
    SRP *srp;
    explicit Party(bool server, const SRPHashDescriptor &hash)
        : srp(SRP_new(server ? SRP6a_server_method() : SRP6a_client_method(), &hash))
    {
    }
    ~Party() { SRP_free(srp); }
};

struct Exchange {
    Bytes A, B, clientK, serverK, M1, M2;
    bool serverVerified = false, clientVerified = false;
    bool shortProofsRefused = true; // each side refused every leading part of the other's proof
};

// True when no leading part (one byte, half, all but one byte) of the proof verifies.
bool RefusesEveryShortProof(SRP *srp, const Bytes &proof)
{
    for (size_t cut : {size_t(1), proof.size() / 2, proof.size() - 1})
        if (cut && cut < proof.size() && SRP_verify(srp, proof.data(), cut) == SRP_SUCCESS) return false;
    return true;
}

// A whole exchange; the client may use another password than the server.
Exchange run(const SRPHashDescriptor &hash, const SRPGroup &group, const Bytes &user,
             const char *serverPassword, const char *clientPassword, const Bytes &salt, const Bytes &a = {},
             const Bytes &b = {})
{
    Exchange e;
    Party server(true, hash), client(false, hash);
    SRPBuffer buffer{};
    EXPECT_EQ(SRP_set_user_raw(server.srp, user.data(), user.size()), SRP_SUCCESS);
    EXPECT_EQ(SRP_set_user_raw(client.srp, user.data(), user.size()), SRP_SUCCESS);
    EXPECT_EQ(SRP_set_params(server.srp, group.modulus, group.modulusLength, group.generator,
                             group.generatorLength, salt.data(), salt.size()),
              SRP_SUCCESS);
    EXPECT_EQ(SRP_set_auth_password(server.srp, serverPassword), SRP_SUCCESS);
    if (!b.empty()) SRP_set_private_value(server.srp, b.data(), b.size());
    EXPECT_EQ(SRP_gen_pub(server.srp, &buffer), SRP_SUCCESS);
    e.B = take(buffer);

    EXPECT_EQ(SRP_set_params(client.srp, group.modulus, group.modulusLength, group.generator,
                             group.generatorLength, salt.data(), salt.size()),
              SRP_SUCCESS);
    if (!a.empty()) SRP_set_private_value(client.srp, a.data(), a.size());
    EXPECT_EQ(SRP_gen_pub(client.srp, &buffer), SRP_SUCCESS);
    e.A = take(buffer);
    EXPECT_EQ(SRP_set_auth_password(client.srp, clientPassword), SRP_SUCCESS);
    EXPECT_EQ(SRP_compute_key(client.srp, &buffer, e.B.data(), e.B.size()), SRP_SUCCESS);
    e.clientK = take(buffer);
    EXPECT_EQ(SRP_respond(client.srp, &buffer), SRP_SUCCESS);
    e.M1 = take(buffer);

    EXPECT_EQ(SRP_compute_key(server.srp, &buffer, e.A.data(), e.A.size()), SRP_SUCCESS);
    e.serverK = take(buffer);
    e.shortProofsRefused = RefusesEveryShortProof(server.srp, e.M1);
    e.serverVerified = SRP_verify(server.srp, e.M1.data(), e.M1.size()) == SRP_SUCCESS;
    if (e.serverVerified) {
        EXPECT_EQ(SRP_respond(server.srp, &buffer), SRP_SUCCESS);
        e.M2 = take(buffer);
        e.shortProofsRefused = e.shortProofsRefused && RefusesEveryShortProof(client.srp, e.M2);
        e.clientVerified = SRP_verify(client.srp, e.M2.data(), e.M2.size()) == SRP_SUCCESS;
    } else {
        EXPECT_EQ(SRP_respond(server.srp, &buffer), SRP_ERROR); // no answer to a wrong proof
    }
    return e;
}

const Bytes kUser{'a', 'l', 'i', 'c', 'e'};

} // namespace

// RFC 5054 Appendix B: the SHA-1 core over the 1024-bit group.
TEST(SRP, RFC5054AppendixB)
{
    Bytes salt = unhex("BEB25379 D1A8581E B5A72767 3A2441EE");
    Bytes a = unhex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
    Bytes b = unhex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
    const SRPGroup &group = kSRPGroupRFC5054_1024;
    Party server(true, kSRPHashDescriptor_SHA1Interleaved), client(false, kSRPHashDescriptor_SHA1Interleaved);
    SRPBuffer buffer{};
    for (SRP *srp : {server.srp, client.srp}) {
        ASSERT_EQ(SRP_set_username(srp, "alice"), SRP_SUCCESS);
        ASSERT_EQ(SRP_set_params(srp, group.modulus, group.modulusLength, group.generator, 1, salt.data(),
                                 salt.size()),
                  SRP_SUCCESS);
        ASSERT_EQ(SRP_set_auth_password(srp, "password123"), SRP_SUCCESS);
    }
    SRP_set_private_value(server.srp, b.data(), b.size());
    SRP_set_private_value(client.srp, a.data(), a.size());
    EXPECT_EQ(internal(server.srp, kSRPValueK), unhex("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"));
    EXPECT_EQ(internal(client.srp, kSRPValueX), unhex("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"));
    EXPECT_EQ(
        internal(server.srp, kSRPValueV),
        unhex("7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 "
              "0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 "
              "52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 "
              "DB2BE315 E2099AFB"));
    ASSERT_EQ(SRP_gen_pub(client.srp, &buffer), SRP_SUCCESS);
    Bytes A = take(buffer);
    EXPECT_EQ(
        A, unhex("61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B "
                 "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 "
                 "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 "
                 "72FAC47B 0769447B"));
    ASSERT_EQ(SRP_gen_pub(server.srp, &buffer), SRP_SUCCESS);
    Bytes B = take(buffer);
    EXPECT_EQ(
        B, unhex("BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 "
                 "5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE "
                 "7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 "
                 "A8E3FB00 4B117B58"));
    ASSERT_EQ(SRP_compute_key(client.srp, &buffer, B.data(), B.size()), SRP_SUCCESS);
    Bytes clientK = take(buffer);
    ASSERT_EQ(SRP_compute_key(server.srp, &buffer, A.data(), A.size()), SRP_SUCCESS);
    Bytes serverK = take(buffer);
    Bytes S =
        unhex("B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C "
              "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB "
              "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE "
              "8A469FFE CA686E5A");
    EXPECT_EQ(internal(client.srp, kSRPValueU), unhex("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"));
    EXPECT_EQ(internal(client.srp, kSRPValuePremaster), S);
    EXPECT_EQ(internal(server.srp, kSRPValuePremaster), S);
    EXPECT_EQ(clientK.size(), 40u);
    EXPECT_EQ(clientK, serverK);
}

TEST(SRP, BothConventionsAgreeBetweenRolesAndRefuseAWrongPassword)
{
    struct Case {
        const char *name;
        const SRPHashDescriptor &hash;
        const SRPGroup &group;
        size_t keyLength, proofLength;
    } cases[] = {
        {"SHA-512 / 3072", kSRPHashDescriptor_SHA512, kSRPGroupRFC5054_3072, 64, 64},
        {"SHA-1 interleaved / 2048", kSRPHashDescriptor_SHA1Interleaved, kSRPGroupRFC5054_2048, 40, 20},
    };
    Bytes salt(16, 0x5a);
    Bytes rawUser(32, 0xC3); // raw bytes as user name, as a public key would be
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange good = run(c.hash, c.group, rawUser, "3141", "3141", salt);
        EXPECT_EQ(good.clientK.size(), c.keyLength);
        EXPECT_EQ(good.clientK, good.serverK);
        EXPECT_EQ(good.M1.size(), c.proofLength);
        EXPECT_TRUE(good.serverVerified);
        EXPECT_TRUE(good.clientVerified);
        EXPECT_TRUE(good.shortProofsRefused); // a proof cut short is refused though its bytes match

        Exchange wrong = run(c.hash, c.group, rawUser, "3141", "3142", salt);
        EXPECT_NE(wrong.clientK, wrong.serverK);
        EXPECT_FALSE(wrong.serverVerified);
    }
}

TEST(SRP, RefusesDegeneratePublicValues)
{
    const SRPGroup &group = kSRPGroupRFC5054_2048;
    Bytes salt(16, 1);
    Bytes N(group.modulus, group.modulus + group.modulusLength);
    Bytes zero(1, 0);
    for (bool server : {false, true}) {
        Party party(server, kSRPHashDescriptor_SHA1Interleaved);
        ASSERT_EQ(SRP_set_username(party.srp, "user"), SRP_SUCCESS);
        ASSERT_EQ(SRP_set_params(party.srp, group.modulus, group.modulusLength, group.generator, 1,
                                 salt.data(), 16),
                  SRP_SUCCESS);
        ASSERT_EQ(SRP_set_auth_password(party.srp, "1234"), SRP_SUCCESS);
        SRPBuffer buffer{};
        ASSERT_EQ(SRP_gen_pub(party.srp, &buffer), SRP_SUCCESS);
        SRPBufferClear(&buffer);
        for (const Bytes &bad : {zero, N}) {
            EXPECT_EQ(SRP_compute_key(party.srp, &buffer, bad.data(), bad.size()), SRP_ERROR) << server;
            EXPECT_EQ(buffer.data, nullptr);
        }
        Bytes tooLong(N.size() + 1, 0xFF);
        EXPECT_EQ(SRP_compute_key(party.srp, &buffer, tooLong.data(), tooLong.size()), SRP_ERROR);
        // Without a key there is no proof to give or check.
        EXPECT_EQ(SRP_respond(party.srp, &buffer), SRP_ERROR);
        EXPECT_EQ(SRP_verify(party.srp, zero.data(), zero.size()), SRP_ERROR);
    }
    // Out-of-order calls fail instead of computing with missing values.
    Party client(false, kSRPHashDescriptor_SHA512);
    SRPBuffer buffer{};
    EXPECT_EQ(SRP_gen_pub(client.srp, &buffer), SRP_ERROR);
    Party server(true, kSRPHashDescriptor_SHA512);
    ASSERT_EQ(
        SRP_set_params(server.srp, group.modulus, group.modulusLength, group.generator, 1, salt.data(), 16),
        SRP_SUCCESS);
    EXPECT_EQ(SRP_gen_pub(server.srp, &buffer), SRP_ERROR); // no verifier yet
    // An even modulus or a generator of 1 is refused.
    Bytes even = N;
    even.back() &= 0xFE;
    uint8_t one = 1;
    EXPECT_EQ(SRP_set_params(server.srp, even.data(), even.size(), group.generator, 1, salt.data(), 16),
              SRP_ERROR);
    EXPECT_EQ(SRP_set_params(server.srp, N.data(), N.size(), &one, 1, salt.data(), 16), SRP_ERROR);
}

// SHA-512 over the 3072-bit group against Debian's python3-srp. Its RFC 5054
// mode pads g inside H(g) of the proof, where this layer (as HomeKit pairing
// peers do) hashes g unpadded: there the session keys agree and the proofs
// differ. In its plain mode with k given (k = H(N | PAD(g))) and A and B of
// full width, all values agree.
TEST(SRP, AgreesWithPython)
{
    const SRPGroup &group = kSRPGroupRFC5054_3072;
    Bytes N(group.modulus, group.modulus + group.modulusLength);
    Bytes salt = unhex("8c6f1e2d3a4b5c6d7e8f901a2b3c4d5e");
    Bytes a = unhex("3a1f5e7c9b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c6e8b0d1f3a");
    Bytes b = unhex("7d2e9c4a6b8f1d3e5a7c9b0e2f4a6c8d1b3e5f7a9c0d2e4f6a8b1c3d5e7f9a0b");
    Bytes user{'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};
    Exchange ours = run(kSRPHashDescriptor_SHA512, group, user, "0638", "0638", salt, a, b);
    ASSERT_TRUE(ours.clientVerified);
    ASSERT_EQ(ours.A.size(), N.size());
    ASSERT_EQ(ours.B.size(), N.size());

    Party probe(true, kSRPHashDescriptor_SHA512);
    SRP_set_params(probe.srp, group.modulus, group.modulusLength, group.generator, 1, salt.data(),
                   salt.size());
    std::string k = hex(internal(probe.srp, kSRPValueK));

    auto python = [&](const std::string &mode, const std::string &kArg) {
        std::string command = std::string("/usr/bin/python3 ") + MV_SOURCE_DIR + "/tests/pairing/srp_reference.py " + mode +
                              " SHA512 " + hex(N) + " 05 Pair-Setup 0638 " + hex(salt) + " " + hex(a) + " " +
                              hex(b) + " " + kArg;
        FILE *pipe = popen(command.c_str(), "r");
        std::vector<std::string> lines;
        char line[2048];
        while (pipe && fgets(line, sizeof(line), pipe)) {
            std::string text(line);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            lines.push_back(text);
        }
        EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << command;
        return lines;
    };
    std::vector<std::string> rfc = python("rfc5054", "");
    ASSERT_EQ(rfc.size(), 5u);
    EXPECT_EQ(rfc[0], hex(ours.A));
    EXPECT_EQ(rfc[1], hex(ours.B));
    EXPECT_EQ(rfc[2], hex(ours.clientK));
    EXPECT_NE(rfc[3], hex(ours.M1)); // H(PAD(g)) against H(g)

    std::vector<std::string> plain = python("k", k);
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[2], hex(ours.clientK));
    EXPECT_EQ(plain[3], hex(ours.M1));
    EXPECT_EQ(plain[4], hex(ours.M2));
}
