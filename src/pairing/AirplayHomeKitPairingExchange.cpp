// Pair-setup and pair-verify of the HomeKit-style pairing, both roles.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pairing/AirPlayCurve25519.h"
#include "pairing/AirPlayPairingInternal.h"
#include "pairing/AirplayHomeKitPairing.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "pairing/CryptoHKDF.h"
#include "pairing/SRP.h"
#include "socket-set/ciphers/chacha20_poly1305.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"
#include "twfoundation/TWTLV.h"
#include "twfoundation/logger/TWLog.h"

const char kAirplayHomeKitPairingDefaultSetupCode[] = "0638";

namespace {

const char *const kTag = "HILVLAIRPLAY";
const char kUser[] = "Pair-Setup";

enum : uint8_t {
    kTLVMethod = 0,
    kTLVIdentifier = 1,
    kTLVSalt = 2,
    kTLVPublicKey = 3,
    kTLVProof = 4,
    kTLVEncryptedData = 5,
    kTLVState = 6,
    kTLVError = 7,
    kTLVRetryDelay = 8,
    kTLVSignature = 10,
    kTLVFlags = 19,
};

enum : uint8_t { kFlagMFi = 0x01, kFlagTransient = 0x10 };
enum : size_t { kKeyLength = 32, kSignatureLength = 64, kTagLength = 16 };

const char *const kTLVNames[20] = {
    "HKPPairingTag_TYPE",
    "HKPPairingTag_CLIENTNAME",
    "HKPPairingTag_SALT",
    "HKPPairingTag_SRP_A/B/PublicKey",
    "HKPPairingTag_SRP_M1/M2",
    "HKPPairingTag_MSG",
    "HKPPairingTag_STATE",
    "HKPPairingTag_ERROR",
    "HKPPairingTag_ERROR_RETRY_TIME",
    "Unknown",
    "HKPPairingMsgTag_SIGNATURE",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "HKPPairingTag_FLAGS",
};

using Bytes = std::vector<uint8_t>;

// A decoded TLV8 list, destroyed with its owner.
struct TLVList {
    TWList *list = nullptr;
    TLVList() = default;
    TLVList(const TLVList &) = delete;
    TLVList &operator=(const TLVList &) = delete;
    ~TLVList() { TWTLVDestroyList(list); }
    TWTLVItem *find(uint8_t type) const { return TWTLVListGetContextForTag(list, type); }
};

// An outgoing TLV8 body.
struct TLVWriter {
    TWTLVBuffer buffer{};
    bool ok = true;
    TLVWriter() = default;
    TLVWriter(const TLVWriter &) = delete;
    TLVWriter &operator=(const TLVWriter &) = delete;
    ~TLVWriter() { std::free(buffer.bytes); }
    void add(uint8_t type, const void *value, size_t length)
    {
        ok = ok && length <= 0xFFFF && TWTLVEncode(&buffer, type, uint32_t(length), value);
    }
    void addByte(uint8_t type, uint8_t value) { add(type, &value, 1); }
    // Hands the body over; false (logged) when it could not be built.
    bool give(uint8_t **output, uint32_t *outputLength)
    {
        if (!ok || !buffer.bytes || buffer.length <= 0 || !output || !outputLength) {
            TW_LOGE(kTag, "HKP: Failed to build the outbound message.");
            return false;
        }
        *output = buffer.bytes;
        *outputLength = uint32_t(buffer.length);
        buffer.bytes = nullptr;
        buffer.length = 0;
        return true;
    }
};

const char *side(const AirplayHomeKitPairingCtx *ctx)
{
    return ctx->role == kAirplayHomeKitPairingRoleController ? "HKP-Client" : "HKP-Server";
}

void hkdfText(const uint8_t *ikm, size_t ikmLength, const char *salt, const char *info, uint8_t out[32])
{
    crypto_hkdf2(ikm, uint32_t(ikmLength), salt, std::strlen(salt), info, std::strlen(info), 32, out);
}

void nonceFor(const char *label, uint8_t nonce[8])
{
    std::memcpy(nonce, label, 8);
}

// ciphertext | tag under slot "key".
bool seal(const AirplayHomeKitPairingCtx *ctx, const char *label, const TLVWriter &plain, Bytes &sealed)
{
    if (!plain.ok || plain.buffer.length <= 0) return false;
    size_t n = size_t(plain.buffer.length);
    sealed.assign(n + kTagLength, 0);
    uint8_t nonce[8];
    nonceFor(label, nonce);
    return chacha20_poly1305_encrypt_all_64x64(ctx->slots[kAirplayHomeKitSlotKey], nonce, nullptr, 0,
                                               plain.buffer.bytes, n, sealed.data(), sealed.data() + n);
}

// Opens item 5 under slot "key": 0, or the cipher's result.
int open(const AirplayHomeKitPairingCtx *ctx, const char *label, const TWTLVItem *item, Bytes &plain)
{
    if (item->length <= kTagLength) return kChaCha20Poly1305TagMismatch;
    size_t n = size_t(item->length) - kTagLength;
    plain.assign(n, 0);
    uint8_t nonce[8];
    nonceFor(label, nonce);
    return chacha20_poly1305_decrypt_all_64x64(ctx->slots[kAirplayHomeKitSlotKey], nonce, nullptr, 0,
                                               item->value, n, plain.data(), item->value + n);
}

// An item that must be there with exactly `length` bytes (any non-zero length
// when `length` is 0); logs `missing` when absent.
const TWTLVItem *required(const TLVList &list, uint8_t type, size_t length, const char *missing,
                          const AirplayHomeKitPairingCtx *ctx)
{
    const TWTLVItem *item = list.find(type);
    if (!item) {
        TW_LOGE(kTag, "%s", missing);
        return nullptr;
    }
    if ((length && item->length != length) || item->length == 0) {
        TW_LOGE(kTag, "%s: Tag %i has the wrong length: %i.", side(ctx), int(type), int(item->length));
        return nullptr;
    }
    return item;
}

// An identifier item: UTF-8 text without NUL.
bool identifierText(const TWTLVItem *item, std::string &text, const AirplayHomeKitPairingCtx *ctx)
{
    if (std::memchr(item->value, 0, item->length)) {
        TW_LOGE(kTag, "%s: Peer identifier holds a NUL byte.", side(ctx));
        return false;
    }
    text.assign(reinterpret_cast<const char *>(item->value), item->length);
    return true;
}

// The own identifier as text; empty (logged) when there is none.
std::string ownIdentifier(const AirplayHomeKitPairingCtx *ctx)
{
    const char *text = TWStringCString(AirPlayPairingSessionGetPublicIdentifier(ctx->pairing));
    if (!text || !*text) {
        TW_LOGE(kTag, "%s: No own public identifier.", side(ctx));
        return std::string();
    }
    return text;
}

Bytes concat(std::initializer_list<std::pair<const void *, size_t>> parts)
{
    Bytes out;
    for (const auto &p : parts) {
        const uint8_t *b = static_cast<const uint8_t *>(p.first);
        out.insert(out.end(), b, b + p.second);
    }
    return out;
}

bool signWithIdentity(AirplayHomeKitPairingCtx *ctx, const Bytes &message, uint8_t signature[64])
{
    uint8_t publicKey[32], privateKey[32];
    bool ok = AirPlayPairingSessionGetIdentity(ctx->pairing, 0, publicKey, privateKey) == 0 &&
              ed25519_sign(signature, message.data(), message.size(), publicKey, privateKey);
    OPENSSL_cleanse(privateKey, sizeof(privateKey));
    return ok;
}

// Reads the received list: input present and decodable, logged.
bool decodeInput(const AirplayHomeKitPairingCtx *ctx, const uint8_t *input, uint32_t inputLength,
                 TLVList &list)
{
    bool controller = ctx->role == kAirplayHomeKitPairingRoleController;
    if (!input || inputLength == 0) {
        TW_LOGE(kTag,
                controller ? "HKP-Client: Invalid input message." : "HKP-Server: Invalid input message.");
        return false;
    }
    list.list = TWTLVDecode(input, inputLength);
    if (!list.list) {
        TW_LOGE(kTag, controller ? "HKP-Client: Failed to parse input message."
                                 : "HKP-Server: Failed to parse input message");
        return false;
    }
    AirplayHomeKitPairingLogTLVList(list.list, 1);
    return true;
}

// Item 6 into *state (0 when it is not one byte); false (logged) when absent.
bool readState(const AirplayHomeKitPairingCtx *ctx, const TLVList &list, uint8_t *state)
{
    const TWTLVItem *item = list.find(kTLVState);
    if (!item) {
        TW_LOGE(kTag, "%s: Failed to find required state tag for state: %i.", side(ctx), int(*state));
        return false;
    }
    *state = item->length == 1 ? item->value[0] : 0;
    return true;
}

// The error code of item 7 (logged with its text), -1 for a malformed item.
// An item 7 of 0 ("Reserved") is still an error: it must not read as success.
int errorCode(const AirplayHomeKitPairingCtx *ctx, const TWTLVItem *item)
{
    int code = item->length == 1 ? item->value[0] : -1;
    TW_LOGE(kTag, "%s: Got Error: %i", side(ctx), code);
    if (code >= 0) AirplayHomeKitLogError(code);
    return code <= 0 ? -1 : code;
}

bool makeVerifyKeyPair(AirplayHomeKitPairingCtx *ctx)
{
    AirPlayPairingContext *p = ctx->pairing;
    uint8_t seed[32];
    bool ok = AirPlayRandomBytes(seed, sizeof(seed));
    if (ok) {
        hkdfText(seed, sizeof(seed), "Pair-Verify-ECDH-Salt", "Pair-Verify-ECDH-Info", p->ownX25519Private);
        ok = curve25519_donna(p->ownX25519Public, p->ownX25519Private, kCurve25519BasePoint);
    }
    OPENSSL_cleanse(seed, sizeof(seed));
    if (!ok) TW_LOGE(kTag, "%s: Failed to make the pair-verify key pair.", side(ctx));
    return ok;
}

// shared secret = X25519(own secret, peer key); the own secret is wiped.
bool makeSharedSecret(AirplayHomeKitPairingCtx *ctx)
{
    AirPlayPairingContext *p = ctx->pairing;
    bool ok = curve25519_donna(p->sharedSecret, p->ownX25519Private, p->peerX25519Public);
    OPENSSL_cleanse(p->ownX25519Private, 32);
    if (!ok)
        TW_LOGE(kTag, "%s: Failed to compute the shared secret.", side(ctx));
    else
        hkdfText(p->sharedSecret, 32, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info",
                 ctx->slots[kAirplayHomeKitSlotKey]);
    return ok;
}

// The identifier a pair-verify peer gives must be the one this side expects.
bool checkVerifyPeer(const AirplayHomeKitPairingCtx *ctx, const std::string &received)
{
    const TWString *expected = ctx->pairing->peerIdentifier;
    const char *expectedText = TWStringCString(expected);
    TW_LOGI(kTag, "Got Peer verify ID: %s - %s", expectedText ? expectedText : "(none)", received.c_str());
    if (!expectedText || TWStringGetLength(expected) != received.size() ||
        std::memcmp(expectedText, received.data(), received.size()) != 0) {
        TW_LOGE(kTag, "%s: Pair-verify peer is not the expected peer.", side(ctx));
        return false;
    }
    if (!ctx->pairing->paired) {
        TW_LOGE(kTag, "%s: No key of the peer to verify with.", side(ctx));
        return false;
    }
    return true;
}

// A store key that is one of the store's own entries cannot name a peer.
bool storablePeer(const std::string &identifier)
{
    static const char *const reserved[] = {"my_ed_pub", "my_ed_priv", "my_public_identifier", "UUID_KEY"};
    for (const char *name : reserved)
        if (identifier == name) return false;
    return true;
}

// The sub-list of a sealed item.
bool openSubList(AirplayHomeKitPairingCtx *ctx, const TWTLVItem *sealed, const char *label, TLVList &sub)
{
    Bytes plain;
    int result = open(ctx, label, sealed, plain);
    if (result != 0) {
        TW_LOGE(kTag, "%s: Failed to decode Encrypted message. %i", side(ctx), result);
        return false;
    }
    sub.list = plain.empty() ? nullptr : TWTLVDecode(plain.data(), uint32_t(plain.size()));
    if (!sub.list) {
        TW_LOGE(kTag, "HKP-Client: Failed to get sub list.");
        return false;
    }
    TW_LOGD(kTag, "Sub list length: %i", int(TWListCount(sub.list)));
    AirplayHomeKitPairingLogTLVList(sub.list, 1);
    return true;
}

bool ready(const AirplayHomeKitPairingCtx *ctx, uint8_t **output, uint32_t *outputLength)
{
    if (!ctx || !output || !outputLength) return false;
    if (!ctx->pairing) {
        TW_LOGE(kTag, "%s: No pairing identity.", side(ctx));
        return false;
    }
    return true;
}

Bytes padded(const SRPBuffer &value, size_t width)
{
    Bytes out(width, 0);
    std::memcpy(out.data() + (width - value.length), value.data, value.length);
    return out;
}

// ---- Controller pair-setup ----

int clientBackoff(const TLVList &list)
{
    const TWTLVItem *delayItem = list.find(kTLVRetryDelay);
    if (!delayItem || delayItem->length < 1 || delayItem->length > 8) {
        TW_LOGE(kTag, "HKP-Client: Backoff without a usable retry delay.");
        return -1;
    }
    uint64_t delay = 0;
    for (int i = int(delayItem->length) - 1; i >= 0; i--)
        delay = delay << 8 | delayItem->value[i];
    if (delay < 61)
        TW_LOGW(kTag, "Retry connection in: %f %s.", double(delay), "seconds");
    else
        TW_LOGW(kTag, "Retry connection in: %f %s.", double(delay) / 60.0, "minutes");
    return kAirplayHomeKitPairingErrorBackoff;
}

int clientM2(AirplayHomeKitPairingCtx *ctx, const TLVList &list, uint8_t **output, uint32_t *outputLength)
{
    const char *missing = "HKP-Client: Failed to find required tag for state: 2.";
    const TWTLVItem *salt = required(list, kTLVSalt, kAirplayHomeKitSaltLength, missing, ctx);
    const TWTLVItem *B =
        salt ? required(list, kTLVPublicKey, kAirplayHomeKitPublicValueLength, missing, ctx) : nullptr;
    if (!B) return -1;
    std::memcpy(ctx->salt, salt->value, sizeof(ctx->salt));
    std::memcpy(ctx->B, B->value, sizeof(ctx->B));
    const SRPGroup &group = kSRPGroupRFC5054_3072;
    SRPBuffer A{}, K{}, proof{};
    int result = -1;
    const char *password = ctx->password ? ctx->password : "";
    if (SRP_set_params(ctx->srp, group.modulus, group.modulusLength, group.generator, group.generatorLength,
                       ctx->salt, sizeof(ctx->salt)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Client: Failed to set params!");
    } else if (SRP_gen_pub(ctx->srp, &A) != SRP_SUCCESS || A.length > kAirplayHomeKitPublicValueLength) {
        TW_LOGE(kTag, "HKP-Client: Failed to generate public key!");
    } else if (!ctx->password ||
               SRP_set_auth_password_raw(ctx->srp, reinterpret_cast<const uint8_t *>(password),
                                         std::strlen(password)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Client: Failed to set password!");
    } else if (SRP_compute_key(ctx->srp, &K, ctx->B, sizeof(ctx->B)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Client: Failed to compute key!");
    } else if (SRP_respond(ctx->srp, &proof) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Client: Failed to respond!");
    } else if (AirplayHomeKitPairingSetComputedKey(ctx, K.data, K.length)) {
        // A and B go out at the group's size.
        Bytes a = padded(A, kAirplayHomeKitPublicValueLength);
        TW_LOGD(kTag, "%lu - %lu", static_cast<unsigned long>(a.size()),
                static_cast<unsigned long>(proof.length));
        TLVWriter out;
        out.addByte(kTLVState, 3);
        out.add(kTLVPublicKey, a.data(), a.size());
        out.add(kTLVProof, proof.data, proof.length);
        if (out.give(output, outputLength)) {
            ctx->setupState = 3;
            result = 0;
        }
    }
    SRPBufferClear(&A);
    SRPBufferClear(&K);
    SRPBufferClear(&proof);
    return result;
}

int clientM4(AirplayHomeKitPairingCtx *ctx, const TLVList &list, uint8_t **output, uint32_t *outputLength)
{
    const TWTLVItem *proof = required(list, kTLVProof, kAirplayHomeKitProofLength,
                                      "HKP-Client: Failed to find required tag for state: 4.", ctx);
    if (!proof) return -1;
    if (!ctx->K || SRP_verify(ctx->srp, proof->value, proof->length) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Client: Failed to verify proof!");
        return -1;
    }
    TW_LOGI(kTag, "Client verified proof.");
    ctx->setupState = 5;
    hkdfText(ctx->K, ctx->KLength, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info",
             ctx->slots[kAirplayHomeKitSlotKey]);
    uint8_t X[32], publicKey[32], signature[64];
    hkdfText(ctx->K, ctx->KLength, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", X);
    std::string identifier = ownIdentifier(ctx);
    bool ok =
        !identifier.empty() && AirPlayPairingSessionGetIdentity(ctx->pairing, 0, publicKey, nullptr) == 0 &&
        signWithIdentity(ctx, concat({{X, 32}, {identifier.data(), identifier.size()}, {publicKey, 32}}),
                         signature);
    OPENSSL_cleanse(X, sizeof(X));
    if (!ok) {
        TW_LOGE(kTag, "HKP-Client: Failed to sign.");
        return -1;
    }
    TLVWriter sub;
    sub.add(kTLVIdentifier, identifier.data(), identifier.size());
    sub.add(kTLVPublicKey, publicKey, 32);
    sub.add(kTLVSignature, signature, 64);
    Bytes sealed;
    if (!seal(ctx, "PS-Msg05", sub, sealed)) {
        TW_LOGE(kTag, "HKP-Client: Failed to seal.");
        return -1;
    }
    TLVWriter out;
    out.addByte(kTLVState, 5);
    out.add(kTLVEncryptedData, sealed.data(), sealed.size());
    return out.give(output, outputLength) ? 0 : -1;
}

int clientM6(AirplayHomeKitPairingCtx *ctx, const TLVList &list)
{
    const TWTLVItem *sealed = list.find(kTLVEncryptedData);
    if (!sealed) {
        TW_LOGE(kTag, "HKP-Client: Failed to get Encrypted message.");
        return -1;
    }
    TLVList sub;
    if (!openSubList(ctx, sealed, "PS-Msg06", sub)) return -1;
    const TWTLVItem *name = required(sub, kTLVIdentifier, 0, "HKP-Client: Failed to get Client Name.", ctx);
    const TWTLVItem *ltpk =
        name ? required(sub, kTLVPublicKey, kKeyLength, "HKP-Client: Failed to get Public Key.", ctx)
             : nullptr;
    const TWTLVItem *signature =
        ltpk ? required(sub, kTLVSignature, kSignatureLength, "HKP-Client: Failed to get Signature.", ctx)
             : nullptr;
    std::string identifier;
    if (!signature || !identifierText(name, identifier, ctx)) return -1;
    TW_LOGI(kTag, "Got Peer ID: %s", identifier.c_str());
    uint8_t X[32];
    hkdfText(ctx->K, ctx->KLength, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info", X);
    Bytes message = concat({{X, 32}, {identifier.data(), identifier.size()}, {ltpk->value, 32}});
    OPENSSL_cleanse(X, sizeof(X));
    if (!ed25519_verify(signature->value, message.data(), message.size(), ltpk->value)) {
        TW_LOGE(kTag, "Failed to verify signature ED.");
        return -1;
    }
    if (!storablePeer(identifier)) {
        TW_LOGE(kTag, "HKP-Client: Peer identifier names an entry of the pairing store.");
        return -1;
    }
    AirPlayPairingContext *p = ctx->pairing;
    std::memcpy(p->peerLTPK, ltpk->value, 32);
    p->paired = 1;
    TWString *peer = TWStringWithCString(identifier.c_str(), uint32_t(identifier.size()));
    TWObjectRelease(p->peerIdentifier);
    p->peerIdentifier = peer;
    ctx->setupState = 7;
    AirPlayPairingSessionSavePeer(p, p->peerLTPK, identifier.c_str());
    return 0;
}

// ---- Accessory pair-setup ----

int serverM1(AirplayHomeKitPairingCtx *ctx, const TLVList &list, uint8_t **output, uint32_t *outputLength)
{
    // A new M1 starts the exchange over.
    if (ctx->K || ctx->setupState > 1) AirplayHomeKitSessionReset(ctx);
    ctx->setupState = 1;
    ctx->pairingFlags = 0;
    ctx->method = 0xFF;
    const TWTLVItem *flags = list.find(kTLVFlags);
    if (flags && flags->length == 1) {
        ctx->pairingFlags = flags->value[0];
        if (ctx->pairingFlags & kFlagMFi) TW_LOGI(kTag, "HKP Pairing Flags: kHK_PairingFlag_MFi");
        if (ctx->pairingFlags & kFlagTransient) TW_LOGI(kTag, "HKP Pairing Flags: kHK_PairingFlag_Transient");
        if (!(ctx->pairingFlags & (kFlagMFi | kFlagTransient))) TW_LOGI(kTag, "HKP Pairing Flags: Unknown");
    } else {
        TW_LOGW(kTag, "HKP-Server: Failed to Flags TLV 0.");
    }
    const TWTLVItem *method = list.find(kTLVMethod);
    if (method && method->length == 1)
        ctx->method = method->value[0];
    else
        TW_LOGW(kTag, "HKP-Server: Failed to Type TLV 0.");

    uint8_t salt[kAirplayHomeKitSaltLength];
    if (!AirPlayRandomBytes(salt, sizeof(salt))) return -1;
    const SRPGroup &group = kSRPGroupRFC5054_3072;
    SRPBuffer B{};
    int result = -1;
    if (SRP_set_params(ctx->srp, group.modulus, group.modulusLength, group.generator, group.generatorLength,
                       salt, sizeof(salt)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Server: Failed to set params!");
    } else if (!ctx->password || SRP_set_auth_password(ctx->srp, ctx->password) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Server: Failed to set password!");
    } else if (SRP_gen_pub(ctx->srp, &B) != SRP_SUCCESS || B.length > kAirplayHomeKitPublicValueLength) {
        TW_LOGE(kTag, "HKP-Server: Failed to generate public key!");
    } else {
        Bytes b = padded(B, kAirplayHomeKitPublicValueLength);
        TLVWriter out;
        out.addByte(kTLVState, 2);
        out.add(kTLVSalt, salt, sizeof(salt));
        out.add(kTLVPublicKey, b.data(), b.size());
        if (out.give(output, outputLength)) {
            ctx->setupState = 2;
            result = 0;
        }
    }
    SRPBufferClear(&B);
    return result;
}

bool serverVerified()
{
    TW_LOGI(kTag, "Server verified proof!");
    return true;
}

int serverM3(AirplayHomeKitPairingCtx *ctx, const TLVList &list, uint8_t **output, uint32_t *outputLength)
{
    const TWTLVItem *A =
        required(list, kTLVPublicKey, kAirplayHomeKitPublicValueLength, "HKP-Server: Failed to pk tag.", ctx);
    const TWTLVItem *proof =
        A ? required(list, kTLVProof, kAirplayHomeKitProofLength, "HKP-Server: Failed to get M1 tag.", ctx)
          : nullptr;
    if (!proof) return -1;
    SRPBuffer K{}, M2{};
    int result = -1;
    if (SRP_compute_key(ctx->srp, &K, A->value, A->length) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Server: Failed to compute key!");
    } else if (SRP_verify(ctx->srp, proof->value, proof->length) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Server: Failed to verify!");
        result = kAirplayHomeKitPairingResultUnauthorized;
    } else if (!serverVerified() || SRP_respond(ctx->srp, &M2) != SRP_SUCCESS) {
        TW_LOGE(kTag, "HKP-Server: Failed to respond!");
    } else if (AirplayHomeKitPairingSetComputedKey(ctx, K.data, K.length)) {
        ctx->setupState = 4;
        if ((ctx->pairingFlags & kFlagTransient) || ctx->method == 0)
            AirplayHomeKitPairingDeriveTransientKeys(ctx);
        TLVWriter out;
        out.addByte(kTLVState, 4);
        out.add(kTLVProof, M2.data, M2.length);
        if (out.give(output, outputLength)) result = 0;
    }
    SRPBufferClear(&K);
    SRPBufferClear(&M2);
    return result;
}

int serverM5(AirplayHomeKitPairingCtx *ctx, const TLVList &list, uint8_t **output, uint32_t *outputLength)
{
    const TWTLVItem *sealed = list.find(kTLVEncryptedData);
    if (!sealed) {
        TW_LOGE(kTag, "HKP-Server: Failed to get Encrypted message.");
        return -1;
    }
    hkdfText(ctx->K, ctx->KLength, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info",
             ctx->slots[kAirplayHomeKitSlotKey]);
    TLVList sub;
    if (!openSubList(ctx, sealed, "PS-Msg05", sub)) return -1;
    const TWTLVItem *ltpk =
        required(sub, kTLVPublicKey, kKeyLength, "HKP-Server: Failed to get public key.", ctx);
    const TWTLVItem *signature =
        ltpk ? required(sub, kTLVSignature, kSignatureLength, "HKP-Server: Failed to get Signature.", ctx)
             : nullptr;
    const TWTLVItem *name =
        signature ? required(sub, kTLVIdentifier, 0, "HKP-Server: Failed to get Peer Identifier.", ctx)
                  : nullptr;
    std::string identifier;
    if (!name || !identifierText(name, identifier, ctx)) return -1;
    TW_LOGI(kTag, "HKP-Server: Got Peer Identifier: %s", identifier.c_str());
    uint8_t X[32];
    hkdfText(ctx->K, ctx->KLength, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", X);
    Bytes message = concat({{X, 32}, {identifier.data(), identifier.size()}, {ltpk->value, 32}});
    if (!ed25519_verify(signature->value, message.data(), message.size(), ltpk->value)) {
        OPENSSL_cleanse(X, sizeof(X));
        TW_LOGE(kTag, "HKP-Server: Failed to verify signature ED.");
        return -1;
    }
    AirPlayPairingContext *p = ctx->pairing;
    std::memcpy(p->peerLTPK, ltpk->value, 32);
    p->paired = 1;
    TWString *peer = TWStringWithCString(identifier.c_str(), uint32_t(identifier.size()));
    TWObjectRelease(p->peerIdentifier);
    p->peerIdentifier = peer;
    ctx->setupState = 6;

    hkdfText(ctx->K, ctx->KLength, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info", X);
    std::string own = ownIdentifier(ctx);
    uint8_t publicKey[32], ownSignature[64];
    bool ok =
        !own.empty() && AirPlayPairingSessionGetIdentity(p, 0, publicKey, nullptr) == 0 &&
        signWithIdentity(ctx, concat({{X, 32}, {own.data(), own.size()}, {publicKey, 32}}), ownSignature);
    OPENSSL_cleanse(X, sizeof(X));
    if (!ok) {
        TW_LOGE(kTag, "HKP-Server: Failed to sign.");
        return -1;
    }
    TLVWriter reply;
    reply.add(kTLVIdentifier, own.data(), own.size());
    reply.add(kTLVPublicKey, publicKey, 32);
    reply.add(kTLVSignature, ownSignature, 64);
    Bytes sealedReply;
    if (!seal(ctx, "PS-Msg06", reply, sealedReply)) {
        TW_LOGE(kTag, "HKP-Server: Failed to seal.");
        return -1;
    }
    TLVWriter out;
    out.addByte(kTLVState, 6);
    out.add(kTLVEncryptedData, sealedReply.data(), sealedReply.size());
    return out.give(output, outputLength) ? 0 : -1;
}

// ---- Pair-verify ----

// The signed sub-list of a verify message: identifier and signature over
// first key | own identifier | second key.
bool signedIdentity(AirplayHomeKitPairingCtx *ctx, const uint8_t first[32], const uint8_t second[32],
                    TLVWriter &sub)
{
    std::string own = ownIdentifier(ctx);
    uint8_t signature[64];
    if (own.empty() ||
        !signWithIdentity(ctx, concat({{first, 32}, {own.data(), own.size()}, {second, 32}}), signature)) {
        TW_LOGE(kTag, "%s: Failed to sign.", side(ctx));
        return false;
    }
    sub.add(kTLVIdentifier, own.data(), own.size());
    sub.add(kTLVSignature, signature, 64);
    return true;
}

// Checks the sealed identity of the peer: identifier and signature over
// first key | identifier | second key with the peer's LTPK.
bool checkPeerIdentity(AirplayHomeKitPairingCtx *ctx, const TLVList &sub, const uint8_t first[32],
                       const uint8_t second[32], const char *missingName, const char *missingSignature,
                       const char *badSignature)
{
    const TWTLVItem *name = required(sub, kTLVIdentifier, 0, missingName, ctx);
    const TWTLVItem *signature =
        name ? required(sub, kTLVSignature, kSignatureLength, missingSignature, ctx) : nullptr;
    std::string identifier;
    if (!signature || !identifierText(name, identifier, ctx) || !checkVerifyPeer(ctx, identifier))
        return false;
    Bytes message = concat({{first, 32}, {identifier.data(), identifier.size()}, {second, 32}});
    if (!ed25519_verify(signature->value, message.data(), message.size(), ctx->pairing->peerLTPK)) {
        TW_LOGE(kTag, "%s", badSignature);
        return false;
    }
    return true;
}

int clientVerify(AirplayHomeKitPairingCtx *ctx, const uint8_t *input, uint32_t inputLength, uint8_t **output,
                 uint32_t *outputLength)
{
    AirPlayPairingContext *p = ctx->pairing;
    if (!input && inputLength == 0 && ctx->verifyState == 0) {
        if (!makeVerifyKeyPair(ctx)) return -1;
        TLVWriter out;
        out.addByte(kTLVState, 1);
        out.add(kTLVPublicKey, p->ownX25519Public, 32);
        if (!out.give(output, outputLength)) return -1;
        ctx->verifyState = 1;
        return 0;
    }
    TLVList list;
    if (!decodeInput(ctx, input, inputLength, list)) return -1;
    uint8_t previous = ctx->verifyState;
    if (!readState(ctx, list, &ctx->verifyState)) return -1;
    if (const TWTLVItem *error = list.find(kTLVError)) return errorCode(ctx, error);
    TW_LOGI(kTag, "HKP-Client: Got Verify State: %i", int(ctx->verifyState));
    if (ctx->verifyState == 2 && previous == 1) {
        const TWTLVItem *key =
            required(list, kTLVPublicKey, kKeyLength, "HKP-Client: Failed to get public key.", ctx);
        const TWTLVItem *sealed =
            key ? required(list, kTLVEncryptedData, 0, "HKP-Client: Failed to get Encrypted message.", ctx)
                : nullptr;
        if (!sealed) return -1;
        std::memcpy(p->peerX25519Public, key->value, 32);
        if (!makeSharedSecret(ctx)) return -1;
        TLVList sub;
        if (!openSubList(ctx, sealed, "PV-Msg02", sub) ||
            !checkPeerIdentity(
                ctx, sub, p->peerX25519Public, p->ownX25519Public, "HKP-Client: Failed to get Client Name.",
                "HKP-Client: Failed to get Signature.", "HKP-Client: Failed to verify signature ED."))
            return -1;
        ctx->verifyState = 3;
        TLVWriter reply;
        Bytes sealedReply;
        if (!signedIdentity(ctx, p->ownX25519Public, p->peerX25519Public, reply) ||
            !seal(ctx, "PV-Msg03", reply, sealedReply))
            return -1;
        TLVWriter out;
        out.addByte(kTLVState, 3);
        out.add(kTLVEncryptedData, sealedReply.data(), sealedReply.size());
        return out.give(output, outputLength) ? 0 : -1;
    }
    if (ctx->verifyState == 4 && previous == 3) {
        TW_LOGI(kTag, "Pair-Verify completed.");
        AirplayHomeKitPairingDeriveSessionKeys(ctx);
        return 0;
    }
    TW_LOGE(kTag, "HKP-Client: Invalid State: %i", int(ctx->verifyState));
    return -1;
}

int serverVerify(AirplayHomeKitPairingCtx *ctx, const uint8_t *input, uint32_t inputLength, uint8_t **output,
                 uint32_t *outputLength)
{
    AirPlayPairingContext *p = ctx->pairing;
    TLVList list;
    if (!decodeInput(ctx, input, inputLength, list)) return -1;
    if (const TWTLVItem *error = list.find(kTLVError)) return errorCode(ctx, error);
    uint8_t previous = ctx->verifyState;
    if (!readState(ctx, list, &ctx->verifyState)) return -1;
    TW_LOGI(kTag, "HKP-Server: Got Verify State: %i", int(ctx->verifyState));
    if (ctx->verifyState == 1) {
        const TWTLVItem *key =
            required(list, kTLVPublicKey, kKeyLength, "HKP-Server: Failed to get Public Key.", ctx);
        if (!key) return -1;
        std::memcpy(p->peerX25519Public, key->value, 32);
        if (!makeVerifyKeyPair(ctx) || !makeSharedSecret(ctx)) return -1;
        TLVWriter sub;
        Bytes sealed;
        if (!signedIdentity(ctx, p->ownX25519Public, p->peerX25519Public, sub) ||
            !seal(ctx, "PV-Msg02", sub, sealed))
            return -1;
        TLVWriter out;
        out.addByte(kTLVState, 2);
        out.add(kTLVEncryptedData, sealed.data(), sealed.size());
        out.add(kTLVPublicKey, p->ownX25519Public, 32);
        if (!out.give(output, outputLength)) return -1;
        ctx->verifyState = 2;
        return 0;
    }
    if (ctx->verifyState == 3) {
        if (previous != 2) {
            TW_LOGE(kTag, "HKP-Server: Unexpected Verify State: %i after %i.", 3, int(previous));
            return -1;
        }
        const TWTLVItem *sealed = list.find(kTLVEncryptedData);
        if (!sealed) {
            TW_LOGE(kTag, "HKP-Server: Failed to get Encrypted message.");
            return -1;
        }
        TLVList sub;
        if (!openSubList(ctx, sealed, "PV-Msg03", sub) ||
            !checkPeerIdentity(
                ctx, sub, p->peerX25519Public, p->ownX25519Public, "HKP-Server: Failed to get Client Name.",
                "HKP-Server: Failed to get Signature.", "HKP-Server: Failed to verify signature ED."))
            return -1;
        ctx->verifyState = 4;
        TLVWriter out;
        out.addByte(kTLVState, 4);
        if (!out.give(output, outputLength)) return -1;
        TW_LOGI(kTag, "Server: Pair-Verify completed. (Setting up stream encryption keys)");
        AirplayHomeKitPairingDeriveSessionKeys(ctx);
        return 0;
    }
    return 0;
}

// Nothing of a failed pair-verify is left to derive keys from.
void wipeVerify(AirplayHomeKitPairingCtx *ctx)
{
    AirPlayPairingContext *p = ctx->pairing;
    if (p) {
        OPENSSL_cleanse(p->ownX25519Private, 32);
        OPENSSL_cleanse(p->sharedSecret, 32);
    }
    OPENSSL_cleanse(ctx->slots[kAirplayHomeKitSlotKey], 32);
}

} // namespace

// ---- Settings and states ----

namespace {

void replaceText(char *&field, const char *text)
{
    if (field) {
        OPENSSL_cleanse(field, std::strlen(field));
        std::free(field);
    }
    field = text ? strdup(text) : nullptr;
}

} // namespace

void AirplayHomeKitPairingContextSetUsername(AirplayHomeKitPairingCtx *ctx, const char *username)
{
    if (ctx) replaceText(ctx->username, username);
}

void AirplayHomeKitPairingContextSetPassword(AirplayHomeKitPairingCtx *ctx, const char *password)
{
    if (ctx) replaceText(ctx->password, password);
}

void AirplayHomeKitPairingContextSetPeerIdentifier(AirplayHomeKitPairingCtx *ctx, TWString *identifier)
{
    if (!ctx || !ctx->pairing || !identifier) return;
    if (!AirPlayPairingIsPeerKnown(TWStringCString(identifier))) return;
    AirPlayPairingContexSetPeerIdentifier(ctx->pairing, identifier);
}

int AirplayHomeKitPairingContextGetSetupState(const AirplayHomeKitPairingCtx *ctx)
{
    return ctx ? ctx->setupState : 0;
}

int AirplayHomeKitPairingContextGetVerifyState(const AirplayHomeKitPairingCtx *ctx)
{
    return ctx ? ctx->verifyState : 0;
}

void AirplayHomeKitSessionReset(AirplayHomeKitPairingCtx *ctx)
{
    if (!ctx) return;
    AirplayHomeKitPairingFreeComputedKey(ctx);
    SRP_free(ctx->srp);
    ctx->srp = nullptr;
    ctx->srpMethod = nullptr;
    ctx->setupState = 0;
    OPENSSL_cleanse(ctx->slots[kAirplayHomeKitSlotKey], 32);
    ctx->srpMethod =
        ctx->role == kAirplayHomeKitPairingRoleController ? SRP6a_client_method() : SRP6a_server_method();
    ctx->srp = SRP_new(ctx->srpMethod, &kSRPHashDescriptor_SHA512);
    if (!ctx->srp || SRP_set_user_raw(ctx->srp, reinterpret_cast<const uint8_t *>(kUser),
                                      sizeof(kUser) - 1) != SRP_SUCCESS)
        TW_LOGE(kTag, "HKP: Failed to set username!");
}

// ---- Logging ----

void AirplayHomeKitPairingLogTLVList(TWList *list, int dumpValues)
{
    bool dump = dumpValues == 1 && TWLogGetLevel() <= kTWLogLevelDebug;
    for (TWList *node = TWListFirst(list); node; node = node->next) {
        const TWTLVItem *item = static_cast<const TWTLVItem *>(node->data);
        if (!item) continue;
        const char *name = item->type < 20 ? kTLVNames[item->type] : "Unknown";
        TW_LOGD(kTag, "TLV Type: %s (%i) length: %i", name, int(item->type), int(item->length));
        if (dump && item->length) {
            // Through the logger (never standard output), as hex of at most 512 bytes.
            char hex[2 * 512 + 1];
            size_t n = item->length < 512 ? item->length : 512;
            for (size_t i = 0; i < n; i++)
                std::snprintf(hex + 2 * i, 3, "%02x", item->value[i]);
            hex[2 * n] = 0;
            TW_LOGD(kTag, "TLV value: %s%s", hex, n < item->length ? "..." : "");
        }
    }
}

void AirplayHomeKitLogError(int code)
{
    const char *text;
    switch (code) {
    case 0:
        text = "HKPError: Reserved";
        break;
    case 1:
        text = "HKPError: Unknown";
        break;
    case 2:
        text = "HKPError: Authentication";
        break;
    case 3:
        text = "HKPError: Backoff";
        break;
    case 4:
        text = "HKPError: Unknown Peer";
        break;
    case 5:
        text = "HKPError: Max Peers";
        break;
    case 6:
        text = "HKPError: Max Tries";
        break;
    case 8:
        text = "HKPError: Retry Time";
        break;
    default:
        text = "HKPError: ";
        break;
    }
    TW_LOGE(kTag, "%s", text);
}

// ---- Steps ----

int AirplayHomeKitPairingProcess_Client(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                        uint32_t inputLength, uint8_t **output, uint32_t *outputLength)
{
    if (!ready(ctx, output, outputLength)) return -1;
    if (!input && inputLength == 0 && ctx->setupState == 0) {
        TLVWriter out;
        out.addByte(kTLVMethod, 0);
        out.addByte(kTLVState, 1);
        out.addByte(kTLVFlags, 0);
        if (!out.give(output, outputLength)) return -1;
        ctx->setupState = 1;
        return 0;
    }
    TLVList list;
    if (!decodeInput(ctx, input, inputLength, list)) return -1;
    uint8_t previous = ctx->setupState;
    if (!readState(ctx, list, &ctx->setupState)) return -1;
    if (const TWTLVItem *error = list.find(kTLVError)) {
        int code = errorCode(ctx, error);
        if (code == kAirplayHomeKitPairingErrorBackoff) return clientBackoff(list);
        if (code == kAirplayHomeKitPairingErrorAuthentication) AirplayHomeKitSessionReset(ctx);
        return code;
    }
    TW_LOGI(kTag, "HKP-Client: Got State: %i", int(ctx->setupState));
    uint8_t state = ctx->setupState;
    if ((state == 2 || state == 4 || state == 6) && previous != state - 1) {
        // A reply out of turn would skip the proof of the setup code.
        TW_LOGE(kTag, "HKP-Client: Unexpected State: %i after %i.", int(state), int(previous));
        return -1;
    }
    switch (state) {
    case 2:
        return clientM2(ctx, list, output, outputLength);
    case 4:
        return clientM4(ctx, list, output, outputLength);
    case 6:
        return clientM6(ctx, list);
    default:
        return 0;
    }
}

int AirplayHomeKitPairingProcess_Server(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                        uint32_t inputLength, uint8_t **output, uint32_t *outputLength)
{
    if (!ready(ctx, output, outputLength)) return -1;
    TLVList list;
    if (!decodeInput(ctx, input, inputLength, list)) return -1;
    if (const TWTLVItem *error = list.find(kTLVError)) return errorCode(ctx, error);
    uint8_t previous = ctx->setupState;
    if (!readState(ctx, list, &ctx->setupState)) return -1;
    TW_LOGI(kTag, "HKP-Server: Got State: %i", int(ctx->setupState));
    uint8_t state = ctx->setupState;
    if ((state == 3 || state == 5) && previous != state - 1) {
        TW_LOGE(kTag, "HKP-Server: Unexpected State: %i after %i.", int(state), int(previous));
        return -1;
    }
    switch (state) {
    case 1:
        ctx->setupState = previous; // serverM1 decides whether to start over
        return serverM1(ctx, list, output, outputLength);
    case 3:
        return serverM3(ctx, list, output, outputLength);
    case 5:
        return serverM5(ctx, list, output, outputLength);
    default:
        return 0;
    }
}

int AirplayHomeKitPairingProcessVerify_Client(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                              uint32_t inputLength, uint8_t **output, uint32_t *outputLength)
{
    if (!ready(ctx, output, outputLength)) return -1;
    int result = clientVerify(ctx, input, inputLength, output, outputLength);
    if (result != 0) wipeVerify(ctx);
    return result;
}

int AirplayHomeKitPairingProcessVerify_Server(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                              uint32_t inputLength, uint8_t **output, uint32_t *outputLength)
{
    if (!ready(ctx, output, outputLength)) return -1;
    int result = serverVerify(ctx, input, inputLength, output, outputLength);
    if (result != 0) wipeVerify(ctx);
    return result;
}

int AirplayHomeKitPairingProcess(AirplayHomeKitPairingCtx *ctx, const uint8_t *input, uint32_t inputLength,
                                 uint8_t **output, uint32_t *outputLength)
{
    if (!ctx) return -1;
    return ctx->role == kAirplayHomeKitPairingRoleController
               ? AirplayHomeKitPairingProcess_Client(ctx, input, inputLength, output, outputLength)
               : AirplayHomeKitPairingProcess_Server(ctx, input, inputLength, output, outputLength);
}

int AirplayHomeKitPairingProcessVerify(AirplayHomeKitPairingCtx *ctx, const uint8_t *input,
                                       uint32_t inputLength, uint8_t **output, uint32_t *outputLength)
{
    if (!ctx) return -1;
    return ctx->role == kAirplayHomeKitPairingRoleController
               ? AirplayHomeKitPairingProcessVerify_Client(ctx, input, inputLength, output, outputLength)
               : AirplayHomeKitPairingProcessVerify_Server(ctx, input, inputLength, output, outputLength);
}
