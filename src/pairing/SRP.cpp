#include "pairing/SRP.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "pairing/SRPInternal.h"
#include "twfoundation/logger/TWLog.h"

struct SRP_METHOD {
    bool server;
};

struct SRPHashDescriptor {
    const char *digest;
    size_t length;    // digest length
    size_t keyLength; // length of K
    bool interleaved;
};

const SRPHashDescriptor kSRPHashDescriptor_SHA512 = {"SHA512", 64, 64, false};
const SRPHashDescriptor kSRPHashDescriptor_SHA1Interleaved = {"SHA1", 20, 40, true};

namespace {

const char *const kTag = "SRP";
const SRP_METHOD kClientMethod = {false};
const SRP_METHOD kServerMethod = {true};
// Bits of the private ephemeral values a and b.
const int kSecretBits = 256;

using Bytes = std::vector<uint8_t>;

struct BNFree {
    void operator()(BIGNUM *n) const { BN_clear_free(n); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

BN newBN()
{
    return BN(BN_new());
}

BN bnFrom(const uint8_t *bytes, size_t length)
{
    return BN(BN_bin2bn(bytes, int(length), nullptr));
}

BN secretBN()
{
    BN n = newBN();
    if (n) BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
}

Bytes toBytes(const BIGNUM *n)
{
    Bytes out(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

Bytes toPadded(const BIGNUM *n, size_t width)
{
    Bytes out(width);
    BN_bn2binpad(n, out.data(), int(width));
    return out;
}

void wipe(Bytes &bytes)
{
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

bool give(SRPBuffer *result, const Bytes &bytes)
{
    if (!result) return false;
    SRPBufferClear(result);
    result->data = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!result->data) return false;
    if (!bytes.empty()) std::memcpy(result->data, bytes.data(), bytes.size());
    result->length = bytes.size();
    return true;
}

// A digest over the given pieces; empty on failure.
Bytes digest(const SRPHashDescriptor *hash, std::initializer_list<std::span<const uint8_t>> parts)
{
    Bytes out(hash->length);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_get_digestbyname(hash->digest), nullptr) == 1;
    for (auto part : parts)
        if (ok && !part.empty()) ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    unsigned int length = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, out.data(), &length) == 1 && length == hash->length;
    EVP_MD_CTX_free(ctx);
    if (!ok) out.clear();
    return out;
}

// K from the premaster secret S: H(S), or the interleaved SHA-1 of RFC 2945.
Bytes sessionKey(const SRPHashDescriptor *hash, const BIGNUM *S)
{
    Bytes s = toBytes(S); // leading zero bytes already dropped
    Bytes key;
    if (!hash->interleaved) {
        key = digest(hash, {s});
    } else {
        size_t start = s.size() % 2;
        Bytes even, odd;
        for (size_t i = start; i < s.size(); i += 2) {
            even.push_back(s[i]);
            odd.push_back(s[i + 1]);
        }
        Bytes g = digest(hash, {even});
        Bytes h = digest(hash, {odd});
        if (g.size() == hash->length && h.size() == hash->length) {
            for (size_t i = 0; i < hash->length; i++) {
                key.push_back(g[i]);
                key.push_back(h[i]);
            }
        }
        wipe(even);
        wipe(odd);
        wipe(g);
        wipe(h);
    }
    wipe(s);
    return key;
}

} // namespace

struct SRP {
    bool server = false;
    const SRPHashDescriptor *hash = nullptr;
    Bytes user;
    Bytes salt;
    BN N, g, k;
    size_t width = 0; // bytes of N
    BN x, v;          // x: client; v: server
    BN secret;        // a or b
    BN pub;           // A or B
    BN peer;          // B or A
    BN u, S;
    Bytes key, m1, m2;
    bool fixedSecret = false;
    bool verified = false;
    BN_CTX *bnContext = nullptr;
    BN_MONT_CTX *mont = nullptr;

    ~SRP()
    {
        wipe(key);
        wipe(m1);
        wipe(m2);
        wipe(user);
        BN_MONT_CTX_free(mont);
        BN_CTX_free(bnContext);
    }

    // Everything that depends on the group, the salt or the password.
    void resetExchange()
    {
        pub.reset();
        peer.reset();
        u.reset();
        S.reset();
        wipe(key);
        wipe(m1);
        wipe(m2);
        verified = false;
        if (!fixedSecret) secret.reset();
    }

    const char *role() const { return server ? "server" : "client"; }
};

void SRPBufferClear(SRPBuffer *buffer)
{
    if (!buffer) return;
    if (buffer->data) {
        OPENSSL_cleanse(buffer->data, buffer->length);
        std::free(buffer->data);
    }
    buffer->data = nullptr;
    buffer->length = 0;
}

const SRP_METHOD *SRP6a_client_method(void)
{
    return &kClientMethod;
}

const SRP_METHOD *SRP6a_server_method(void)
{
    return &kServerMethod;
}

SRP_RESULT SRP_initialize_library(void)
{
    return SRP_SUCCESS;
}

SRP *SRP_new(const SRP_METHOD *method, const SRPHashDescriptor *hash)
{
    if (!method || !hash) return nullptr;
    if (!EVP_get_digestbyname(hash->digest)) {
        TW_LOGE(kTag, "SRP: digest %s unavailable.", hash->digest);
        return nullptr;
    }
    SRP *srp = new (std::nothrow) SRP;
    if (!srp) return nullptr;
    srp->server = method->server;
    srp->hash = hash;
    srp->bnContext = BN_CTX_secure_new();
    if (!srp->bnContext) {
        delete srp;
        return nullptr;
    }
    return srp;
}

void SRP_free(SRP *srp)
{
    delete srp;
}

SRP_RESULT SRP_set_username(SRP *srp, const char *username)
{
    if (!username) return SRP_ERROR;
    return SRP_set_user_raw(srp, reinterpret_cast<const uint8_t *>(username), std::strlen(username));
}

SRP_RESULT SRP_set_user_raw(SRP *srp, const uint8_t *user, size_t length)
{
    if (!srp || (!user && length)) return SRP_ERROR;
    wipe(srp->user);
    if (length) srp->user.assign(user, user + length);
    return SRP_SUCCESS;
}

SRP_RESULT SRP_set_params(SRP *srp, const uint8_t *modulus, size_t modulusLength, const uint8_t *generator,
                          size_t generatorLength, const uint8_t *salt, size_t saltLength)
{
    if (!srp || !modulus || !modulusLength || !generator || !generatorLength || (!salt && saltLength))
        return SRP_ERROR;
    BN N = bnFrom(modulus, modulusLength);
    BN g = bnFrom(generator, generatorLength);
    if (!N || !g || BN_num_bits(N.get()) < 512 || !BN_is_odd(N.get())) {
        TW_LOGE(kTag, "SRP: unusable modulus.");
        return SRP_ERROR;
    }
    BN limit(BN_dup(N.get()));
    if (!limit || !BN_sub_word(limit.get(), 1) || BN_cmp(g.get(), limit.get()) >= 0 ||
        BN_cmp(g.get(), BN_value_one()) <= 0) {
        TW_LOGE(kTag, "SRP: unusable generator.");
        return SRP_ERROR;
    }
    size_t width = size_t(BN_num_bytes(N.get()));
    Bytes nBytes = toBytes(N.get());
    Bytes gPadded = toPadded(g.get(), width);
    Bytes kBytes = digest(srp->hash, {nBytes, gPadded});
    BN k = kBytes.empty() ? nullptr : bnFrom(kBytes.data(), kBytes.size());
    BN_MONT_CTX *mont = BN_MONT_CTX_new();
    if (!k || !mont || !BN_MONT_CTX_set(mont, N.get(), srp->bnContext)) {
        BN_MONT_CTX_free(mont);
        return SRP_ERROR;
    }
    BN_MONT_CTX_free(srp->mont);
    srp->mont = mont;
    srp->N = std::move(N);
    srp->g = std::move(g);
    srp->k = std::move(k);
    srp->width = width;
    wipe(srp->salt);
    if (saltLength) srp->salt.assign(salt, salt + saltLength);
    srp->x.reset();
    srp->v.reset();
    srp->resetExchange();
    return SRP_SUCCESS;
}

SRP_RESULT SRP_set_auth_password(SRP *srp, const char *password)
{
    if (!password) return SRP_ERROR;
    return SRP_set_auth_password_raw(srp, reinterpret_cast<const uint8_t *>(password), std::strlen(password));
}

SRP_RESULT SRP_set_auth_password_raw(SRP *srp, const uint8_t *password, size_t length)
{
    if (!srp || !srp->N || (!password && length)) return SRP_ERROR;
    static const uint8_t colon = ':';
    Bytes inner = digest(srp->hash, {srp->user, std::span<const uint8_t>(&colon, 1),
                                     std::span<const uint8_t>(password, length)});
    Bytes xBytes = inner.empty() ? Bytes() : digest(srp->hash, {srp->salt, inner});
    wipe(inner);
    if (xBytes.empty()) return SRP_ERROR;
    BN x = secretBN();
    bool ok = x && BN_bin2bn(xBytes.data(), int(xBytes.size()), x.get());
    wipe(xBytes);
    if (!ok) return SRP_ERROR;
    if (srp->server) {
        BN v = newBN();
        if (!v || !BN_mod_exp_mont_consttime(v.get(), srp->g.get(), x.get(), srp->N.get(), srp->bnContext,
                                             srp->mont))
            return SRP_ERROR;
        srp->v = std::move(v);
        srp->x.reset();
    } else {
        srp->x = std::move(x);
    }
    // A changed password invalidates any key computed so far, but keeps the
    // public value that may already have been sent.
    srp->u.reset();
    srp->S.reset();
    wipe(srp->key);
    wipe(srp->m1);
    wipe(srp->m2);
    srp->verified = false;
    return SRP_SUCCESS;
}

SRP_RESULT SRP_set_private_value(SRP *srp, const uint8_t *value, size_t length)
{
    if (!srp || !value || !length) return SRP_ERROR;
    BN secret = secretBN();
    if (!secret || !BN_bin2bn(value, int(length), secret.get())) return SRP_ERROR;
    srp->secret = std::move(secret);
    srp->fixedSecret = true;
    return SRP_SUCCESS;
}

SRP_RESULT SRP_gen_pub(SRP *srp, SRPBuffer *result)
{
    if (!srp || !srp->N) return SRP_ERROR;
    if (srp->server && !srp->v) {
        TW_LOGE(kTag, "SRP: the server needs the password before its public value.");
        return SRP_ERROR;
    }
    if (!srp->secret) {
        BN secret = secretBN();
        if (!secret || BN_priv_rand(secret.get(), kSecretBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
            TW_LOGE(kTag, "SRP: random source failed.");
            return SRP_ERROR;
        }
        srp->secret = std::move(secret);
    }
    BN pub = newBN();
    if (!pub || !BN_mod_exp_mont_consttime(pub.get(), srp->g.get(), srp->secret.get(), srp->N.get(),
                                           srp->bnContext, srp->mont))
        return SRP_ERROR;
    if (srp->server) {
        // B = (k*v + g^b) mod N
        BN kv = newBN();
        if (!kv || !BN_mod_mul(kv.get(), srp->k.get(), srp->v.get(), srp->N.get(), srp->bnContext) ||
            !BN_mod_add(pub.get(), pub.get(), kv.get(), srp->N.get(), srp->bnContext))
            return SRP_ERROR;
    }
    srp->pub = std::move(pub);
    srp->peer.reset();
    srp->u.reset();
    srp->S.reset();
    wipe(srp->key);
    wipe(srp->m1);
    wipe(srp->m2);
    srp->verified = false;
    if (result && !give(result, toBytes(srp->pub.get()))) return SRP_ERROR;
    return SRP_SUCCESS;
}

SRP_RESULT SRP_compute_key(SRP *srp, SRPBuffer *result, const uint8_t *peerPublic, size_t length)
{
    if (!srp || !srp->N || !srp->pub || !peerPublic || !length || length > srp->width) return SRP_ERROR;
    if (!srp->server && !srp->x) {
        TW_LOGE(kTag, "SRP: the client needs the password before the key.");
        return SRP_ERROR;
    }
    BN_CTX *ctx = srp->bnContext;
    BN peer = bnFrom(peerPublic, length);
    BN reduced = newBN();
    if (!peer || !reduced || !BN_nnmod(reduced.get(), peer.get(), srp->N.get(), ctx)) return SRP_ERROR;
    if (BN_is_zero(reduced.get())) {
        TW_LOGE(kTag, "SRP: %s refused a public value of 0 mod N.", srp->role());
        return SRP_ERROR;
    }
    const BIGNUM *A = srp->server ? peer.get() : srp->pub.get();
    const BIGNUM *B = srp->server ? srp->pub.get() : peer.get();
    Bytes uBytes = digest(srp->hash, {toPadded(A, srp->width), toPadded(B, srp->width)});
    BN u = uBytes.empty() ? nullptr : bnFrom(uBytes.data(), uBytes.size());
    if (!u) return SRP_ERROR;
    if (BN_is_zero(u.get())) {
        TW_LOGE(kTag, "SRP: scrambling parameter is 0.");
        return SRP_ERROR;
    }
    BN S = secretBN();
    if (!S) return SRP_ERROR;
    if (srp->server) {
        // S = (A * v^u) ^ b mod N
        BN base = newBN();
        if (!base || !BN_mod_exp_mont(base.get(), srp->v.get(), u.get(), srp->N.get(), ctx, srp->mont) ||
            !BN_mod_mul(base.get(), base.get(), reduced.get(), srp->N.get(), ctx) ||
            !BN_mod_exp_mont_consttime(S.get(), base.get(), srp->secret.get(), srp->N.get(), ctx, srp->mont))
            return SRP_ERROR;
    } else {
        // S = (B - k * g^x) ^ (a + u * x) mod N
        BN gx = secretBN();
        BN base = secretBN();
        BN exponent = secretBN();
        if (!gx || !base || !exponent ||
            !BN_mod_exp_mont_consttime(gx.get(), srp->g.get(), srp->x.get(), srp->N.get(), ctx, srp->mont) ||
            !BN_mod_mul(gx.get(), gx.get(), srp->k.get(), srp->N.get(), ctx) ||
            !BN_mod_sub(base.get(), reduced.get(), gx.get(), srp->N.get(), ctx) ||
            !BN_mul(exponent.get(), u.get(), srp->x.get(), ctx) ||
            !BN_add(exponent.get(), exponent.get(), srp->secret.get()))
            return SRP_ERROR;
        BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
        if (!BN_mod_exp_mont_consttime(S.get(), base.get(), exponent.get(), srp->N.get(), ctx, srp->mont))
            return SRP_ERROR;
    }
    Bytes key = sessionKey(srp->hash, S.get());
    if (key.size() != srp->hash->keyLength) return SRP_ERROR;

    // M1 = H(H(N) xor H(g) | H(I) | s | A | B | K), M2 = H(A | M1 | K)
    Bytes hN = digest(srp->hash, {toBytes(srp->N.get())});
    Bytes hg = digest(srp->hash, {toBytes(srp->g.get())});
    Bytes hI = digest(srp->hash, {srp->user});
    if (hN.empty() || hg.empty() || hI.empty()) return SRP_ERROR;
    for (size_t i = 0; i < hN.size(); i++)
        hN[i] ^= hg[i];
    Bytes aBytes = toBytes(A);
    Bytes m1 = digest(srp->hash, {hN, hI, srp->salt, aBytes, toBytes(B), key});
    Bytes m2 = m1.empty() ? Bytes() : digest(srp->hash, {aBytes, m1, key});
    if (m2.empty()) return SRP_ERROR;

    if (result && !give(result, key)) return SRP_ERROR;
    srp->peer = std::move(peer);
    srp->u = std::move(u);
    srp->S = std::move(S);
    wipe(srp->key);
    srp->key = std::move(key);
    srp->m1 = std::move(m1);
    srp->m2 = std::move(m2);
    srp->verified = false;
    return SRP_SUCCESS;
}

SRP_RESULT SRP_respond(SRP *srp, SRPBuffer *proof)
{
    if (!srp || !proof || srp->key.empty()) return SRP_ERROR;
    if (srp->server && !srp->verified) {
        TW_LOGE(kTag, "SRP: no answer before the client's proof is verified.");
        return SRP_ERROR;
    }
    return give(proof, srp->server ? srp->m2 : srp->m1) ? SRP_SUCCESS : SRP_ERROR;
}

SRP_RESULT SRP_verify(SRP *srp, const uint8_t *proof, size_t length)
{
    if (!srp || !proof || srp->key.empty()) return SRP_ERROR;
    const Bytes &expected = srp->server ? srp->m1 : srp->m2;
    if (length != expected.size() || CRYPTO_memcmp(proof, expected.data(), length) != 0) {
        srp->verified = false;
        return SRP_ERROR;
    }
    srp->verified = true;
    return SRP_SUCCESS;
}

size_t SRP_get_session_key_length(const SRP *srp)
{
    return srp ? srp->hash->keyLength : 0;
}

size_t SRP_get_proof_length(const SRP *srp)
{
    return srp ? srp->hash->length : 0;
}

SRP_RESULT SRP_get_internal_value(const SRP *srp, SRPInternalValue which, SRPBuffer *result)
{
    if (!srp) return SRP_ERROR;
    const BIGNUM *n = nullptr;
    switch (which) {
    case kSRPValueK:
        n = srp->k.get();
        break;
    case kSRPValueU:
        n = srp->u.get();
        break;
    case kSRPValueV:
        n = srp->v.get();
        break;
    case kSRPValueX:
        n = srp->x.get();
        break;
    case kSRPValuePremaster:
        n = srp->S.get();
        break;
    }
    if (!n) return SRP_ERROR;
    return give(result, toBytes(n)) ? SRP_SUCCESS : SRP_ERROR;
}
