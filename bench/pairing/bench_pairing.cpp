// One whole SRP-6a exchange (both roles) beside the modular exponentiations it
// cannot avoid, done directly with OpenSSL in the same run; and one legacy
// pair-verify (both roles) and one HomeKit-style pair-verify (both roles, TLV8
// and sealed sub-lists) beside their X25519 and Ed25519 operations alone.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pairing/AirPlayPairingInternal.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "pairing/pairing.h"
#include "twfoundation/TWString.h"

namespace {

void exchange(const SRPHashDescriptor &hash, const SRPGroup &group)
{
    static const uint8_t salt[16] = {1, 2, 3, 4};
    SRP *server = SRP_new(SRP6a_server_method(), &hash);
    SRP *client = SRP_new(SRP6a_client_method(), &hash);
    SRPBuffer B{}, A{}, K{}, M1{}, M2{}, serverK{};
    SRP_set_username(server, "Pair-Setup");
    SRP_set_username(client, "Pair-Setup");
    SRP_set_params(server, group.modulus, group.modulusLength, group.generator, 1, salt, 16);
    SRP_set_auth_password(server, "0638");
    SRP_gen_pub(server, &B);
    SRP_set_params(client, group.modulus, group.modulusLength, group.generator, 1, salt, 16);
    SRP_gen_pub(client, &A);
    SRP_set_auth_password(client, "0638");
    SRP_compute_key(client, &K, B.data, B.length);
    SRP_respond(client, &M1);
    SRP_compute_key(server, &serverK, A.data, A.length);
    if (SRP_verify(server, M1.data, M1.length) != SRP_SUCCESS) std::abort();
    SRP_respond(server, &M2);
    if (SRP_verify(client, M2.data, M2.length) != SRP_SUCCESS) std::abort();
    for (SRPBuffer *b : {&B, &A, &K, &M1, &M2, &serverK})
        SRPBufferClear(b);
    SRP_free(server);
    SRP_free(client);
}

void BM_SRPExchange_SHA512_3072(benchmark::State &state)
{
    for (auto _ : state)
        exchange(kSRPHashDescriptor_SHA512, kSRPGroupRFC5054_3072);
}
BENCHMARK(BM_SRPExchange_SHA512_3072)->Unit(benchmark::kMillisecond);

void BM_SRPExchange_SHA1_2048(benchmark::State &state)
{
    for (auto _ : state)
        exchange(kSRPHashDescriptor_SHA1Interleaved, kSRPGroupRFC5054_2048);
}
BENCHMARK(BM_SRPExchange_SHA1_2048)->Unit(benchmark::kMillisecond);

// The floor: the same exponentiations done directly, with exponents of the
// same sizes: g^x (x and u are 512-bit digests), g^b, g^a (256 bits), v^u,
// the server's premaster power b and the client's a + u*x (about 1024 bits).
void BM_OpenSSLExponentiations_3072(benchmark::State &state)
{
    const SRPGroup &group = kSRPGroupRFC5054_3072;
    BIGNUM *N = BN_bin2bn(group.modulus, int(group.modulusLength), nullptr);
    BIGNUM *g = BN_bin2bn(group.generator, 1, nullptr);
    BN_CTX *ctx = BN_CTX_new();
    BN_MONT_CTX *mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, N, ctx);
    BIGNUM *e1024 = BN_new(), *e512 = BN_new(), *e256 = BN_new(), *r = BN_new(), *base = BN_new();
    BN_rand(e1024, 1024, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_rand(e512, 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_rand(e256, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_rand_range(base, N);
    for (BIGNUM *e : {e1024, e512, e256})
        BN_set_flags(e, BN_FLG_CONSTTIME);
    for (auto _ : state) {
        BN_mod_exp_mont_consttime(r, g, e512, N, ctx, mont);     // v = g^x
        BN_mod_exp_mont_consttime(r, g, e256, N, ctx, mont);     // g^b
        BN_mod_exp_mont_consttime(r, g, e256, N, ctx, mont);     // A = g^a
        BN_mod_exp_mont_consttime(r, g, e512, N, ctx, mont);     // client g^x
        BN_mod_exp_mont(r, base, e512, N, ctx, mont);            // v^u
        BN_mod_exp_mont_consttime(r, base, e256, N, ctx, mont);  // server premaster
        BN_mod_exp_mont_consttime(r, base, e1024, N, ctx, mont); // client premaster
        benchmark::DoNotOptimize(r);
    }
    for (BIGNUM *n : {N, g, e1024, e512, e256, r, base})
        BN_free(n);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_OpenSSLExponentiations_3072)->Unit(benchmark::kMillisecond);

void BM_LegacyPairVerify(benchmark::State &state)
{
    AirPlayPairingContext *client = AirPlayPairingContextCreate(1);
    AirPlayPairingContext *server = AirPlayPairingContextCreate(0);
    uint8_t ps1[32], ps2[32], pv1[68], pv2[96], pv3[68];
    size_t n = 0;
    uint8_t done = 0;
    AirPlayPairingContextProcessPairSetup(client, nullptr, 0, ps1, 32, &n, &done);
    AirPlayPairingContextProcessPairSetup(server, ps1, 32, ps2, 32, &n, &done);
    AirPlayPairingContextProcessPairSetup(client, ps2, 32, ps1, 32, &n, &done);
    for (auto _ : state) {
        AirPlayPairingContextProcessPairVerify(client, nullptr, 0, pv1, sizeof(pv1), &n, &done);
        AirPlayPairingContextProcessPairVerify(server, pv1, 68, pv2, sizeof(pv2), &n, &done);
        AirPlayPairingContextProcessPairVerify(client, pv2, 96, pv3, sizeof(pv3), &n, &done);
        if (AirPlayPairingContextProcessPairVerify(server, pv3, 68, pv2, sizeof(pv2), &n, &done) != 0)
            std::abort();
        AirPlayPairingContextProcessPairVerify(client, nullptr, 0, pv1, sizeof(pv1), &n, &done);
    }
    AirPlayPairingContextDestroy(client);
    AirPlayPairingContextDestroy(server);
}
BENCHMARK(BM_LegacyPairVerify)->Unit(benchmark::kMicrosecond);

// Controller and accessory through M1 to M4, their identities and the
// accessory's key set as a finished pair-setup leaves them.
void BM_HomeKitPairVerify(benchmark::State &state)
{
    AirplayHomeKitPairingCtx *c = AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleController);
    AirplayHomeKitPairingCtx *a = AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleAccessory);
    AirPlayPairingContext *cp = c->pairing, *ap = a->pairing;
    AirPlayPairingSessionGetIdentity(cp, 0, nullptr, nullptr);
    ap->identityPresent = 0;
    AirPlayPairingSessionGetIdentity(ap, 0, nullptr, nullptr);
    TWObjectRelease(cp->publicIdentifier);
    TWObjectRelease(ap->publicIdentifier);
    cp->publicIdentifier = TWStringWithCString("controller", 0);
    ap->publicIdentifier = TWStringWithCString("accessory", 0);
    cp->peerIdentifier = TWStringWithCString("accessory", 0);
    ap->peerIdentifier = TWStringWithCString("controller", 0);
    std::memcpy(cp->peerLTPK, ap->identityPublic, 32);
    std::memcpy(ap->peerLTPK, cp->identityPublic, 32);
    cp->paired = ap->paired = 1;
    for (auto _ : state) {
        c->verifyState = 0;
        uint8_t *message = nullptr;
        uint32_t length = 0;
        int result = AirplayHomeKitPairingProcessVerify(c, nullptr, 0, &message, &length);
        for (int turn = 0; turn < 3 && result == 0; turn++) {
            uint8_t *reply = nullptr;
            uint32_t replyLength = 0;
            result =
                AirplayHomeKitPairingProcessVerify(turn % 2 ? c : a, message, length, &reply, &replyLength);
            std::free(message);
            message = reply;
            length = replyLength;
        }
        if (result != 0 || AirplayHomeKitPairingProcessVerify(c, message, length, &message, &length) != 0)
            std::abort();
        std::free(message);
    }
    AirplayHomeKitPairingContextDestroy(c);
    AirplayHomeKitPairingContextDestroy(a);
}
BENCHMARK(BM_HomeKitPairVerify)->Unit(benchmark::kMicrosecond);

// Its unavoidable work: two X25519 key pairs, two shared secrets, two
// signatures and two verifications.
void BM_Curve25519Operations(benchmark::State &state)
{
    uint8_t a[32] = {1}, b[32] = {2}, pa[32], pb[32], s[32], sig[64], pub[32], priv[32], message[64] = {};
    ed25519_create_keypair(pub, priv, a);
    for (auto _ : state) {
        curve25519_donna(pa, a, kCurve25519BasePoint);
        curve25519_donna(pb, b, kCurve25519BasePoint);
        curve25519_donna(s, a, pb);
        curve25519_donna(s, b, pa);
        for (int i = 0; i < 2; i++) {
            ed25519_sign(sig, message, 64, pub, priv);
            benchmark::DoNotOptimize(ed25519_verify(sig, message, 64, pub));
        }
    }
}
BENCHMARK(BM_Curve25519Operations)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
