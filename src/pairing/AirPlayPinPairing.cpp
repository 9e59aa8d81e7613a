#include "pairing/AirPlayPinPairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pairing/AirPlayPairingInternal.h"
#include "pairing/AirPlayPinPairingInternal.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "HILVLAIRPLAY";
const char kAESKeyLabel[] = "Pair-Setup-AES-Key";
const char kAESIVLabel[] = "Pair-Setup-AES-IV";

// A retained object released with its owner.
struct Ref {
    TWObject *object = nullptr;
    explicit Ref(TWObject *o = nullptr) : object(o) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { TWObjectRelease(object); }
    TWObject *get() const { return object; }
};

const char *side(const AirPlayPinPairingContext *context)
{
    return context->role == kAirPlayPinPairingRoleClient ? "AirplayPinPairing-Client"
                                                         : "AirplayPinPairing-Server";
}

bool invalid(const AirPlayPinPairingContext *context)
{
    TW_LOGE(kTag, "%s: Invalid message for state: %i!", side(context), int(context->pairState));
    return false;
}

// A data value of exactly `length` bytes (any non-zero length for 0).
const TWData *dataValue(const TWDictionary *message, const char *key, size_t length)
{
    TWObject *value = TWDictionaryObjectForCKey(message, key);
    if (!value || TWObjectGetType(value) != kTWObjectTypeData) return nullptr;
    uint32_t n = TWDataGetLength(value);
    if (n == 0 || (length && n != length)) return nullptr;
    return value;
}

const TWString *stringValue(const TWDictionary *message, const char *key)
{
    TWObject *value = TWDictionaryObjectForCKey(message, key);
    if (!value || TWObjectGetType(value) != kTWObjectTypeString || TWStringGetLength(value) == 0)
        return nullptr;
    return value;
}

void setData(TWDictionary *message, const char *key, const void *bytes, size_t length)
{
    Ref value(TWDataWithBytes(bytes, uint32_t(length)));
    Ref name(TWStringWithCString(key, 0));
    TWDictionarySetObjectForKey(message, value.get(), name.get());
}

// The reply as a binary property list.
bool reply(const AirPlayPinPairingContext *context, const TWDictionary *message, uint8_t **output,
           uint32_t *outputLength)
{
    Ref encoded(TWPlistEncode(message, kTWPlistFormatBinary));
    uint32_t n = encoded.get() ? TWDataGetLength(encoded.get()) : 0;
    uint8_t *bytes = n ? static_cast<uint8_t *>(std::malloc(n)) : nullptr;
    if (!bytes) {
        TW_LOGE(kTag, "AirplayPinPairing: Failed to generate outbound message for state: %i!",
                int(context->pairState));
        return false;
    }
    std::memcpy(bytes, TWDataGetBytes(encoded.get()), n);
    *output = bytes;
    *outputLength = n;
    return true;
}

bool sha512Prefix(const char *label, size_t labelLength, const uint8_t *secret, size_t length,
                  uint8_t out[16])
{
    uint8_t digest[64];
    unsigned int n = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(md, label, labelLength) == 1 && EVP_DigestUpdate(md, secret, length) == 1 &&
              EVP_DigestFinal_ex(md, digest, &n) == 1;
    EVP_MD_CTX_free(md);
    if (ok) std::memcpy(out, digest, 16);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

// Key and IV from K into both cipher contexts.
bool setUpCiphers(AirPlayPinPairingContext *context)
{
    if (!context->K || !context->KLength) return false;
    bool ok =
        sha512Prefix(kAESKeyLabel, sizeof(kAESKeyLabel) - 1, context->K, context->KLength, context->aesKey) &&
        sha512Prefix(kAESIVLabel, sizeof(kAESIVLabel) - 1, context->K, context->KLength, context->aesIV);
    if (!ok) return false;
    airplay_gcm_cleanup(&context->sealing);
    airplay_gcm_cleanup(&context->opening);
    airplay_decrypt_init_gcm(&context->sealing, context->aesIV, 16, context->aesKey, 16);
    airplay_decrypt_init_gcm(&context->opening, context->aesIV, 16, context->aesKey, 16);
    return true;
}

// Seals the own Ed25519 public key into "epk" and "authTag".
bool sealOwnKey(AirPlayPinPairingContext *context, TWDictionary *message)
{
    uint8_t publicKey[32];
    if (!context->pairing || AirPlayPairingSessionGetIdentity(context->pairing, 0, publicKey, nullptr) != 0)
        return false;
    uint8_t *sealed = nullptr, *tag = nullptr;
    uint32_t sealedLength = 0, tagLength = 0;
    bool ok =
        airplay_encrypt_gcm2(&context->sealing, publicKey, 32, &sealed, &sealedLength, &tag, &tagLength) == 0;
    if (ok) {
        setData(message, "epk", sealed, sealedLength);
        setData(message, "authTag", tag, tagLength);
    }
    std::free(sealed);
    std::free(tag);
    return ok;
}

// Opens the peer's sealed key (32 bytes) into the pairing context.
bool openPeerKey(AirPlayPinPairingContext *context, const TWData *epk, const TWData *tag)
{
    uint8_t *plain = nullptr;
    int plainLength = 0;
    bool ok = context->pairing &&
              airplay_decrypt_gcm2(&context->opening, TWDataGetBytes(epk), TWDataGetLength(epk),
                                   TWDataGetBytes(tag), TWDataGetLength(tag), &plain, &plainLength) == 0 &&
              plainLength == 32;
    if (ok) std::memcpy(context->pairing->peerLTPK, plain, 32);
    std::free(plain);
    return ok;
}

void savePeer(AirPlayPinPairingContext *context, int state)
{
    AirPlayPairingContext *pairing = context->pairing;
    const char *identifier = TWStringCString(pairing->peerIdentifier);
    if (identifier && *identifier)
        AirPlayPairingSessionSavePeer(pairing, pairing->peerLTPK, identifier);
    else
        TW_LOGW(kTag, "PIN pairing could not save peer without identifier, state %i", state);
}

bool keepKey(AirPlayPinPairingContext *context, const SRPBuffer &K)
{
    if (context->K) {
        OPENSSL_cleanse(context->K, context->KLength);
        std::free(context->K);
    }
    context->K = static_cast<uint8_t *>(std::malloc(K.length ? K.length : 1));
    context->KLength = context->K ? K.length : 0;
    if (context->K) std::memcpy(context->K, K.data, K.length);
    return context->K != nullptr;
}

std::vector<uint8_t> padded(const SRPBuffer &value, size_t width)
{
    std::vector<uint8_t> out(width, 0);
    std::memcpy(out.data() + (width - value.length), value.data, value.length);
    return out;
}

const SRPGroup &group()
{
    return kSRPGroupRFC5054_2048;
}

// ---- Server ----

int serverStart(AirPlayPinPairingContext *context, const TWDictionary *message, uint8_t **output,
                uint32_t *outputLength)
{
    const TWString *method = stringValue(message, "method");
    const TWString *user = stringValue(message, "user");
    if (!method || !user || !context->password) return invalid(context), -1;
    if (SRP_set_username(context->srp, TWStringCString(user)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Server: Failed to set username!");
        return -1;
    }
    uint8_t salt[kAirPlayPinPairingSaltLength];
    if (!AirPlayRandomBytes(salt, sizeof(salt))) return -1;
    if (SRP_set_params(context->srp, group().modulus, group().modulusLength, group().generator,
                       group().generatorLength, salt, sizeof(salt)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Server: Failed to set params!");
        return -1;
    }
    if (SRP_set_auth_password(context->srp, context->password) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Server: Failed to set password!");
        return -1;
    }
    SRPBuffer B{};
    if (SRP_gen_pub(context->srp, &B) != SRP_SUCCESS || B.length > group().modulusLength) {
        SRPBufferClear(&B);
        TW_LOGE(kTag, "AirplayPinPairing-Server: Failed to generate public key!");
        return -1;
    }
    std::vector<uint8_t> b = padded(B, group().modulusLength);
    SRPBufferClear(&B);
    Ref out(TWDictionaryWithCapacity(2));
    setData(out.get(), "pk", b.data(), b.size());
    setData(out.get(), "salt", salt, sizeof(salt));
    if (!reply(context, out.get(), output, outputLength)) return -1;
    context->pairState = kAirPlayPinPairingStateServerWaitProof;
    return 0;
}

int serverProof(AirPlayPinPairingContext *context, const TWDictionary *message, uint8_t **output,
                uint32_t *outputLength)
{
    const TWData *A = dataValue(message, "pk", group().modulusLength);
    const TWData *proof = dataValue(message, "proof", kAirPlayPinPairingProofLength);
    if (!A || !proof) return invalid(context), -1;
    SRPBuffer K{}, M2{};
    int result = -1;
    if (SRP_compute_key(context->srp, &K, TWDataGetBytes(A), TWDataGetLength(A)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Server: Failed to compute key!");
    } else if (SRP_verify(context->srp, TWDataGetBytes(proof), TWDataGetLength(proof)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Server: Failed to verify!");
        result = kAirPlayPinPairingResultUnauthorized;
    } else if (SRP_respond(context->srp, &M2) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Server: Failed to respond!");
    } else if (keepKey(context, K)) {
        Ref out(TWDictionaryWithCapacity(1));
        setData(out.get(), "proof", M2.data, M2.length);
        if (reply(context, out.get(), output, outputLength)) {
            context->pairState = kAirPlayPinPairingStateServerWaitKey;
            result = 0;
        }
    }
    SRPBufferClear(&K);
    SRPBufferClear(&M2);
    return result;
}

int serverKey(AirPlayPinPairingContext *context, const TWDictionary *message, uint8_t **output,
              uint32_t *outputLength)
{
    const TWData *epk = dataValue(message, "epk", 32);
    const TWData *tag = dataValue(message, "authTag", 16);
    // One exchange of keys per context: running it again would seal under IVs already used.
    if (!epk || !tag || !context->pairing || context->keysExchanged || !setUpCiphers(context) ||
        !openPeerKey(context, epk, tag))
        return invalid(context), -1;
    std::memcpy(context->sealing.iv, context->opening.iv, 16);
    Ref out(TWDictionaryWithCapacity(2));
    if (!sealOwnKey(context, out.get())) return invalid(context), -1;
    context->keysExchanged = true;
    savePeer(context, int(context->pairState));
    return reply(context, out.get(), output, outputLength) ? 0 : -1;
}

// ---- Client ----

int clientPublicValue(AirPlayPinPairingContext *context, const TWDictionary *message, uint8_t **output,
                      uint32_t *outputLength)
{
    const TWData *B = dataValue(message, "pk", group().modulusLength);
    const TWData *salt = dataValue(message, "salt", kAirPlayPinPairingSaltLength);
    if (!B || !salt) return invalid(context), -1;
    SRPBuffer A{}, K{}, M1{};
    int result = -1;
    if (SRP_set_params(context->srp, group().modulus, group().modulusLength, group().generator,
                       group().generatorLength, TWDataGetBytes(salt), TWDataGetLength(salt)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Client: Failed to set params!");
    } else if (SRP_gen_pub(context->srp, &A) != SRP_SUCCESS || A.length > group().modulusLength) {
        TW_LOGE(kTag, "AirplayPinPairing-Client: Failed to generate public key!");
    } else if (!context->password || SRP_set_auth_password(context->srp, context->password) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Client: Failed to set password!");
    } else if (SRP_compute_key(context->srp, &K, TWDataGetBytes(B), TWDataGetLength(B)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Client: Failed to compute key!");
    } else if (SRP_respond(context->srp, &M1) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Client: Failed to respond!");
    } else if (keepKey(context, K)) {
        std::vector<uint8_t> a = padded(A, group().modulusLength);
        Ref out(TWDictionaryWithCapacity(2));
        setData(out.get(), "pk", a.data(), a.size());
        setData(out.get(), "proof", M1.data, M1.length);
        if (reply(context, out.get(), output, outputLength)) {
            context->pairState = kAirPlayPinPairingStateClientWaitProof;
            result = 0;
        }
    }
    SRPBufferClear(&A);
    SRPBufferClear(&K);
    SRPBufferClear(&M1);
    return result;
}

int clientProof(AirPlayPinPairingContext *context, const TWDictionary *message, uint8_t **output,
                uint32_t *outputLength)
{
    const TWData *proof = dataValue(message, "proof", kAirPlayPinPairingProofLength);
    if (!proof) return invalid(context), -1;
    if (SRP_verify(context->srp, TWDataGetBytes(proof), TWDataGetLength(proof)) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing-Client: Failed to verify!");
        return -1;
    }
    Ref out(TWDictionaryWithCapacity(2));
    if (!setUpCiphers(context) || !sealOwnKey(context, out.get())) return invalid(context), -1;
    if (!reply(context, out.get(), output, outputLength)) return -1;
    context->pairState = kAirPlayPinPairingStateClientWaitKey;
    return 0;
}

int clientKey(AirPlayPinPairingContext *context, const TWDictionary *message)
{
    const TWData *epk = dataValue(message, "epk", 32);
    const TWData *tag = dataValue(message, "authTag", 16);
    if (!epk || !tag || !context->pairing) return invalid(context), -1;
    std::memcpy(context->opening.iv, context->sealing.iv, 16);
    if (!openPeerKey(context, epk, tag)) {
        TW_LOGE(kTag, "AirplayPinPairing-Client: Failed to decrypt message for state: %i!",
                int(context->pairState));
        return -1;
    }
    context->pairing->paired = 1;
    context->pairing->verifyState = 1;
    savePeer(context, int(context->pairState));
    context->pairState = kAirPlayPinPairingStateClientDone;
    return 0;
}

void freeText(char *&text)
{
    if (text) {
        OPENSSL_cleanse(text, std::strlen(text));
        std::free(text);
    }
    text = nullptr;
}

} // namespace

AirPlayPinPairingContext *AirPlayPinPairingContextCreate(uint32_t role)
{
    auto *context = static_cast<AirPlayPinPairingContext *>(std::calloc(1, sizeof(AirPlayPinPairingContext)));
    if (!context) return nullptr;
    bool client = role == kAirPlayPinPairingRoleClient;
    context->role = client ? kAirPlayPinPairingRoleClient : kAirPlayPinPairingRoleServer;
    context->pairState =
        client ? kAirPlayPinPairingStateClientWaitPublicValue : kAirPlayPinPairingStateServerWaitStart;
    context->srpMethod = client ? SRP6a_client_method() : SRP6a_server_method();
    context->srp = SRP_new(context->srpMethod, &kSRPHashDescriptor_SHA1Interleaved);
    if (!context->srp) TW_LOGE(kTag, "AirplayPinPairing: Error No SRP Context!");
    return context;
}

void AirPlayPinPairingContextDestroy(AirPlayPinPairingContext *context)
{
    if (!context) return;
    freeText(context->username);
    freeText(context->password);
    TWObjectRelease(context->passwords);
    if (context->K) {
        OPENSSL_cleanse(context->K, context->KLength);
        std::free(context->K);
    }
    SRP_free(context->srp);
    airplay_gcm_cleanup(&context->sealing);
    airplay_gcm_cleanup(&context->opening);
    OPENSSL_cleanse(context, sizeof(*context));
    std::free(context);
}

void AirPlayPinPairingContextSetPairingContext(AirPlayPinPairingContext *context,
                                               AirPlayPairingContext *pairing)
{
    if (context) context->pairing = pairing;
}

int AirPlayPinPairingContextSetUsername(AirPlayPinPairingContext *context, const char *username)
{
    if (!context) return -1;
    if (!context->srp) {
        TW_LOGE(kTag, "AirplayPinPairing: Error No SRP Context!");
        return -1;
    }
    if (!username || SRP_set_username(context->srp, username) != SRP_SUCCESS) {
        TW_LOGE(kTag, "AirplayPinPairing: Failed to set username!");
        return -1;
    }
    freeText(context->username);
    context->username = strdup(username);
    return 0;
}

void AirPlayPinPairingContextSetPassword(AirPlayPinPairingContext *context, const char *password)
{
    if (!context) return;
    if (!password) {
        AirPlayPinPairingContextSetPasswords(context, nullptr);
        return;
    }
    Ref text(TWStringWithCString(password, 0));
    Ref list(TWArrayWithCapacity(1));
    TWArrayAddObject(list.get(), text.get());
    AirPlayPinPairingContextSetPasswords(context, list.get());
}

void AirPlayPinPairingContextSetPasswords(AirPlayPinPairingContext *context, TWArray *passwords)
{
    if (!context) return;
    TWObjectRelease(context->passwords);
    context->passwords = passwords ? TWArrayCopy(passwords) : nullptr;
    freeText(context->password);
    if (TWArrayCount(context->passwords) > 0) {
        const char *first = TWStringCString(TWArrayStringObjectAtIndex(context->passwords, 0));
        if (first) context->password = strdup(first);
    }
}

uint32_t AirPlayPinPairingGetPairState(const AirPlayPinPairingContext *context)
{
    return context ? context->pairState : 0;
}

int AirPlayPinPairingProcessPinSetup(AirPlayPinPairingContext *context, const uint8_t *input,
                                     uint32_t inputLength, uint8_t **output, uint32_t *outputLength)
{
    if (output) *output = nullptr;
    if (outputLength) *outputLength = 0;
    if (!context || !input || inputLength == 0 || !output || !outputLength) return -1;
    Ref encoded(TWDataWithBytes(input, inputLength));
    Ref decoded(TWPlistDecode(encoded.get()));
    if (!decoded.get() || TWObjectGetType(decoded.get()) != kTWObjectTypeDictionary) {
        TW_LOGE(kTag, "AirplayPinPairing: Failed To Process setup message!");
        return -1;
    }
    const TWDictionary *message = decoded.get();
    switch (context->pairState) {
    case kAirPlayPinPairingStateServerWaitStart:
        if (context->role != kAirPlayPinPairingRoleServer) return -1;
        return serverStart(context, message, output, outputLength);
    case kAirPlayPinPairingStateServerWaitProof:
        return serverProof(context, message, output, outputLength);
    case kAirPlayPinPairingStateServerWaitKey:
        return serverKey(context, message, output, outputLength);
    case kAirPlayPinPairingStateClientWaitPublicValue:
        return clientPublicValue(context, message, output, outputLength);
    case kAirPlayPinPairingStateClientWaitProof:
        return clientProof(context, message, output, outputLength);
    case kAirPlayPinPairingStateClientWaitKey:
        return clientKey(context, message);
    default:
        return -1;
    }
}

// ---- Self-tests ----

namespace {

const char kTestUser[] = "00:11:22:33:44:55";
const char kTestPin[] = "3939";

} // namespace

bool AirPlayPinPairingTest2(void)
{
    SRP_initialize_library();
    SRP *server = SRP_new(SRP6a_server_method(), &kSRPHashDescriptor_SHA1Interleaved);
    SRP *client = SRP_new(SRP6a_client_method(), &kSRPHashDescriptor_SHA1Interleaved);
    uint8_t salt[kAirPlayPinPairingSaltLength];
    SRPBuffer A{}, B{}, serverK{}, clientK{}, M1{}, M2{};
    const char *failure = nullptr;
    const SRPGroup &g = group();
    if (!server || !client || !AirPlayRandomBytes(salt, sizeof(salt)))
        failure = "AirplayPinPairing: Error No SRP Context!";
    else if (SRP_set_username(server, kTestUser) || SRP_set_username(client, kTestUser))
        failure = "AirplayPinPairing: Failed to set username!";
    else if (SRP_set_params(server, g.modulus, g.modulusLength, g.generator, g.generatorLength, salt,
                            sizeof(salt)))
        failure = "AirplayPinPairing-Server: Failed to set params!";
    else if (SRP_set_auth_password(server, kTestPin))
        failure = "AirplayPinPairing-Server: Failed to set password!";
    else if (SRP_gen_pub(server, &B))
        failure = "AirplayPinPairing-Server: Failed to Gen pub!";
    else if (SRP_set_params(client, g.modulus, g.modulusLength, g.generator, g.generatorLength, salt,
                            sizeof(salt)))
        failure = "AirplayPinPairing-Client: Failed to set params!";
    else if (SRP_gen_pub(client, &A))
        failure = "AirplayPinPairing-Client: Failed to gen pub!";
    else if (SRP_set_auth_password(client, kTestPin))
        failure = "AirplayPinPairing-Client: Failed to set password!";
    else if (SRP_compute_key(client, &clientK, B.data, B.length))
        failure = "AirplayPinPairing-Client: Failed to compute key!";
    else if (SRP_respond(client, &M1))
        failure = "AirplayPinPairing-Client: Failed to respond!";
    else if (SRP_compute_key(server, &serverK, A.data, A.length))
        failure = "AirplayPinPairing-Server: Failed to compute key!";
    else if (SRP_verify(server, M1.data, M1.length))
        failure = "AirplayPinPairing-Server: Failed to verify!";
    else if (SRP_respond(server, &M2))
        failure = "AirplayPinPairing-Server: Failed to respond!";
    else if (SRP_verify(client, M2.data, M2.length))
        failure = "AirplayPinPairing-Client: Failed to verify!";
    for (SRPBuffer *b : {&A, &B, &serverK, &clientK, &M1, &M2})
        SRPBufferClear(b);
    SRP_free(server);
    SRP_free(client);
    if (failure)
        TW_LOGE(kTag, "%s", failure);
    else
        TW_LOGI(kTag, "AirPlayPinPairingTest2() Test Succeeded!");
    return !failure;
}

bool AirPlayPinPairingTest(void)
{
    AirPlayPairingContext *serverPairing = AirPlayPairingContextCreate(0);
    AirPlayPairingContext *clientPairing = AirPlayPairingContextCreate(1);
    AirPlayPinPairingContext *server = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleServer);
    AirPlayPinPairingContext *client = AirPlayPinPairingContextCreate(kAirPlayPinPairingRoleClient);
    bool ok = serverPairing && clientPairing && server && client;
    if (ok) {
        AirPlayPinPairingContextSetPairingContext(server, serverPairing);
        AirPlayPinPairingContextSetPairingContext(client, clientPairing);
        AirPlayPinPairingContextSetPassword(server, kTestPin);
        AirPlayPinPairingContextSetPassword(client, kTestPin);
        ok = AirPlayPinPairingContextSetUsername(client, kTestUser) == 0;
    }
    // Message 1, as the connection that starts the exchange makes it.
    uint8_t *message = nullptr;
    uint32_t length = 0;
    if (ok) {
        Ref first(TWDictionaryWithCapacity(2));
        Ref method(TWStringWithCString("pin", 0)), user(TWStringWithCString(kTestUser, 0));
        Ref methodKey(TWStringWithCString("method", 0)), userKey(TWStringWithCString("user", 0));
        TWDictionarySetObjectForKey(first.get(), method.get(), methodKey.get());
        TWDictionarySetObjectForKey(first.get(), user.get(), userKey.get());
        ok = reply(client, first.get(), &message, &length);
    }
    for (int round = 1; ok && round <= 3; round++) {
        uint8_t *answer = nullptr;
        uint32_t answerLength = 0;
        int result = AirPlayPinPairingProcessPinSetup(server, message, length, &answer, &answerLength);
        std::free(message);
        message = nullptr;
        if (result != 0 || !answer) {
            TW_LOGE(kTag, "Pin Pairing Server failed %i.", round);
            std::free(answer);
            ok = false;
            break;
        }
        result = AirPlayPinPairingProcessPinSetup(client, answer, answerLength, &message, &length);
        std::free(answer);
        if (result != 0 || (round < 3 && !message)) {
            TW_LOGE(kTag, "Pin Pairing Client failed %i.", round);
            ok = false;
        }
    }
    std::free(message);
    ok = ok && AirPlayPinPairingGetPairState(client) == kAirPlayPinPairingStateClientDone;
    if (ok) TW_LOGI(kTag, "AirPlayPinPairingTest() Test Succeeded!");
    AirPlayPinPairingContextDestroy(server);
    AirPlayPinPairingContextDestroy(client);
    AirPlayPairingContextDestroy(serverPairing);
    AirPlayPairingContextDestroy(clientPairing);
    return ok;
}
