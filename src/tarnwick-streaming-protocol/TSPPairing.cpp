// TSP pairing: identities, the PIN-proven SRP-6a exchange and the peer store.
#include "tarnwick-streaming-protocol/TSPPairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "pairing/AirPlayCurve25519.h"
#include "pairing/SRP.h"
#include "twfoundation/TWDate.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

constexpr const char *kTag = "TSPPairing";
constexpr size_t kSaltLength = 16;
constexpr size_t kSRPPublicLength = 256;
constexpr size_t kSessionKeyLength = 40;
constexpr size_t kProofLength = 20;
constexpr const char kSealedPrefix[] = "g1:"; // sealed session keys in "saved_peers"
constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;

std::mutex g_lock; // stores table, store key, and every read-modify-write of a store's dictionaries
std::map<std::string, TWKVStore *> g_stores;
uint8_t g_storeKey[16] = {0xe3, 0xa9, 0x17, 0x0c, 0x5b, 0xd2, 0x48, 0x6f,
                          0x93, 0xc1, 0xa5, 0xe7, 0xd0, 0x2b, 0x8f, 0x46};
uint8_t g_storeIV[16] = {0x4d, 0x8b, 0x2e, 0x61, 0xf0, 0x7c, 0xa3, 0x95,
                         0xb8, 0x4e, 0x1d, 0x27, 0xc6, 0xf0, 0xa5, 0x93};

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string toHex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// Decodes 2*length hex digits from the start of text (which holds at least that many).
bool fromHex(const char *text, uint8_t *out, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        int high = hexValue(text[2 * i]);
        int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = uint8_t(high << 4 | low);
    }
    return true;
}

void wipe(std::string &s)
{
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

bool gcm(bool encrypt, const uint8_t key[16], const uint8_t nonce[kNonceLength], const uint8_t *in,
         size_t length, uint8_t *out, uint8_t tag[kTagLength])
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1;
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagLength), tag) == 1;
    if (ok) ok = EVP_CipherFinal_ex(ctx, out + n, &n) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagLength), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// "g1:" + hex(nonce | tag | sealed session key), under the store key. Empty on failure.
std::string sealSessionKey(const uint8_t key[kSessionKeyLength])
{
    uint8_t blob[kNonceLength + kTagLength + kSessionKeyLength];
    uint8_t storeKey[16];
    {
        std::lock_guard<std::mutex> guard(g_lock);
        std::memcpy(storeKey, g_storeKey, 16);
    }
    bool ok = RAND_bytes(blob, int(kNonceLength)) == 1 &&
              gcm(true, storeKey, blob, key, kSessionKeyLength, blob + kNonceLength + kTagLength,
                  blob + kNonceLength);
    OPENSSL_cleanse(storeKey, sizeof(storeKey));
    if (!ok) {
        TW_LOGE(kTag, "PinPairing: Failed to seal a session key.");
        return std::string();
    }
    return std::string(kSealedPrefix).append(toHex(blob, sizeof(blob)));
}

bool unsealSessionKey(const char *text, size_t length, uint8_t key[kSessionKeyLength])
{
    constexpr size_t prefix = sizeof(kSealedPrefix) - 1;
    constexpr size_t blobLength = kNonceLength + kTagLength + kSessionKeyLength;
    if (length != prefix + 2 * blobLength || std::strncmp(text, kSealedPrefix, prefix) != 0) return false;
    uint8_t blob[blobLength];
    if (!fromHex(text + prefix, blob, blobLength)) return false;
    uint8_t storeKey[16];
    {
        std::lock_guard<std::mutex> guard(g_lock);
        std::memcpy(storeKey, g_storeKey, 16);
    }
    uint8_t plain[kSessionKeyLength];
    bool ok = gcm(false, storeKey, blob, blob + kNonceLength + kTagLength, kSessionKeyLength, plain,
                  blob + kNonceLength);
    if (ok) std::memcpy(key, plain, kSessionKeyLength);
    OPENSSL_cleanse(plain, sizeof(plain));
    OPENSSL_cleanse(storeKey, sizeof(storeKey));
    return ok;
}

TWKVStore *storeLocked(const char *category)
{
    auto it = g_stores.find(category);
    if (it != g_stores.end()) return it->second;
    TWString *name = TWStringWithFormat("com.tarnwick.tsp-storage.%s", category);
    TWKVStore *store = TWKVStoreWithName(TWStringCString(name));
    TWObjectRelease(name);
    if (!store) {
        TW_LOGE(kTag, "PinPairing: Failed to open the pairing store of a category.");
        return nullptr;
    }
    TWKVStoreSetupSecureStorage(store, g_storeKey, 16, g_storeIV, 16);
    g_stores.emplace(category, store);
    return store;
}

// A copy of one of a store's dictionaries (empty when missing or of another type). Caller holds g_lock.
TWDictionary *copyDictionaryLocked(TWKVStore *store, const char *key, bool *present)
{
    TWDictionary *stored = TWKVStoreDictionaryForCString(store, key);
    if (present) *present = stored != nullptr;
    return stored ? TWDictionaryCopy(stored) : TWDictionaryWithCapacity(0);
}

// Seconds since the entry's date, or a negative value for an entry of a wrong form.
bool timedEntrySeconds(const TWObject *entry, double *seconds)
{
    if (!entry) return false;
    uint32_t type = TWObjectGetType(entry);
    if (type == kTWObjectTypeDate)
        *seconds = TWDateToDouble(entry);
    else if (type == kTWObjectTypeNumber)
        *seconds = TWNumberDoubleValue(entry);
    else
        return false;
    return true;
}

// Age of the peer's timed entry, false when it has none of a readable form.
bool timedPeerAge(const char *category, const std::string &peerHex, double *age)
{
    std::lock_guard<std::mutex> guard(g_lock);
    TWKVStore *store = storeLocked(category);
    if (!store) return false;
    TWDictionary *timed = TWKVStoreDictionaryForCString(store, "timed_peers");
    if (!timed) return false;
    TWObject *entry = TWDictionaryObjectForCKey(timed, peerHex.c_str());
    double when = 0;
    if (!timedEntrySeconds(entry, &when)) return false;
    *age = TWDateNowDouble() - when;
    return true;
}

void removePeerHex(const std::string &peerHex, const char *category)
{
    std::lock_guard<std::mutex> guard(g_lock);
    TWKVStore *store = storeLocked(category);
    if (!store) return;
    for (const char *key : {"saved_peers", "timed_peers"}) {
        bool present = false;
        TWDictionary *dict = copyDictionaryLocked(store, key, &present);
        if (present && TWDictionaryObjectForCKey(dict, peerHex.c_str())) {
            TWDictionaryRemoveObjectForCKey(dict, peerHex.c_str());
            TWKVStoreSetDictionaryForCString(store, dict, key);
        }
        TWObjectRelease(dict);
    }
}

bool srpOK(SRP_RESULT r)
{
    return r == SRP_SUCCESS;
}

void copyBuffer(SRPBuffer &buffer, uint8_t *out, size_t width)
{
    // Left-pad to the wire width.
    std::memset(out, 0, width);
    if (buffer.length <= width) std::memcpy(out + (width - buffer.length), buffer.data, buffer.length);
    SRPBufferClear(&buffer);
}

} // namespace

const uint8_t kTSPPinPairingGenerator = 2;
const uint8_t (&kTSPPinParingModulus)[256] = kSRPModulusRFC5054_2048;

struct TSPPairingContext {
    uint32_t type = 0;
    int32_t role = -1;
    bool hasCategory = false;
    std::string category;
    bool hasPin = false;
    std::string pin;
    uint8_t ownPublic[32] = {};
    uint8_t peerPublic[32] = {};
    uint8_t ownPrivate[32] = {};
    bool identityLoaded = false;
    bool peerPresent = false;
    uint8_t salt[kSaltLength] = {};
    uint8_t peerSRPPublic[kSRPPublicLength] = {};
    uint8_t ownSRPPublic[kSRPPublicLength] = {};
    uint8_t sessionKey[kSessionKeyLength] = {};
    bool peerValuesReceived = false;
    bool ownPublicMade = false;
    bool sessionKeyValid = false;
    bool waitingForPin = false;
    TSPPairingGetOnscreenCodeCallback codeCallback = nullptr;
    void *callbackContext = nullptr;
    SRP *srp = nullptr;
};

void TSPPairingSetStorageKeyAndIV(const uint8_t key[16], const uint8_t iv[16])
{
    if (!key || !iv) return;
    std::lock_guard<std::mutex> guard(g_lock);
    std::memcpy(g_storeKey, key, 16);
    std::memcpy(g_storeIV, iv, 16);
    for (auto &entry : g_stores)
        TWKVStoreSetupSecureStorage(entry.second, g_storeKey, 16, g_storeIV, 16);
}

int TSPPairingGetOneTimeIdentity(uint8_t publicKey[32], uint8_t privateKey[32])
{
    if (RAND_bytes(privateKey, 32) != 1 || !curve25519_donna(publicKey, privateKey, kCurve25519BasePoint)) {
        OPENSSL_cleanse(privateKey, 32);
        TW_LOGE(kTag, "PinPairing: Failed to make an X25519 pair.");
        return -1;
    }
    return 0;
}

int TSPPairingGetIdentity(const char *category, uint8_t publicKey[32], uint8_t privateKey[32])
{
    if (!category) return TSPPairingGetOneTimeIdentity(publicKey, privateKey);
    std::lock_guard<std::mutex> guard(g_lock); // two first uses must not make two identities
    TWKVStore *store = storeLocked(category);
    if (!store) return TSPPairingGetOneTimeIdentity(publicKey, privateKey);
    TWString *pub = TWKVStoreGetSecureStringForCString(store, "my_pub_key");
    TWString *secret = TWKVStoreGetSecureStringForCString(store, "my_secret");
    auto usable = [](TWString *s) {
        uint32_t n = TWStringGetLength(s);
        return s && (n == 64 || n == 65);
    };
    bool loaded = false;
    if (usable(pub) && usable(secret)) {
        uint8_t p[32], s[32];
        if (fromHex(TWStringCString(pub), p, 32) && fromHex(TWStringCString(secret), s, 32)) {
            std::memcpy(publicKey, p, 32);
            std::memcpy(privateKey, s, 32);
            loaded = true;
        }
        OPENSSL_cleanse(s, sizeof(s));
    }
    if (secret) OPENSSL_cleanse(const_cast<char *>(TWStringCString(secret)), TWStringGetLength(secret));
    TWObjectRelease(pub);
    TWObjectRelease(secret);
    if (loaded) return 0;

    if (TSPPairingGetOneTimeIdentity(publicKey, privateKey) != 0) return -1;
    std::string pubHex = toHex(publicKey, 32);
    std::string secretHex = toHex(privateKey, 32);
    TWString *pubText = TWStringWithCString(pubHex.c_str(), 0);
    TWString *secretText = TWStringWithCString(secretHex.c_str(), 0);
    bool stored = TWKVStoreSetSecureStringForCString(store, pubText, "my_pub_key") &&
                  TWKVStoreSetSecureStringForCString(store, secretText, "my_secret");
    OPENSSL_cleanse(const_cast<char *>(TWStringCString(secretText)), TWStringGetLength(secretText));
    TWObjectRelease(pubText);
    TWObjectRelease(secretText);
    wipe(secretHex);
    if (!stored) TW_LOGE(kTag, "PinPairing: Failed to store the identity of a category.");
    return 0;
}

TSPPairingContext *TSPPairingContextCreate(uint32_t encryptionType, const char *category)
{
    if (encryptionType < 2 || encryptionType > 4) {
        TW_LOGE(kTag, "Invalid TSP Encryption type specified: %i", int(encryptionType));
        return nullptr;
    }
    auto *context = new TSPPairingContext;
    context->type = encryptionType;
    if (category) {
        context->hasCategory = true;
        context->category = category;
    }
    int result = encryptionType == 2
                     ? TSPPairingGetOneTimeIdentity(context->ownPublic, context->ownPrivate)
                     : TSPPairingGetIdentity(category, context->ownPublic, context->ownPrivate);
    if (result != 0) {
        TSPPairingContextDestroy(context);
        return nullptr;
    }
    context->identityLoaded = true;
    SRP_initialize_library();
    return context;
}

void TSPPairingContextDestroy(TSPPairingContext *context)
{
    if (!context) return;
    SRP_free(context->srp);
    wipe(context->pin);
    OPENSSL_cleanse(context->ownPrivate, sizeof(context->ownPrivate));
    OPENSSL_cleanse(context->sessionKey, sizeof(context->sessionKey));
    delete context;
}

void TSPPairingContextSetPinCode(TSPPairingContext *context, const char *pin)
{
    if (!context) return;
    wipe(context->pin);
    context->hasPin = pin != nullptr;
    if (pin) context->pin = pin;
}

void TSPPairingSetGetOnscreenCodeCallback(TSPPairingContext *context,
                                          TSPPairingGetOnscreenCodeCallback callback)
{
    if (context) context->codeCallback = callback;
}

void TSPPairingSetCallbackContext(TSPPairingContext *context, void *callbackContext)
{
    if (context) context->callbackContext = callbackContext;
}

void TSPPairingContextResetSRPState(TSPPairingContext *context)
{
    if (!context) return;
    SRP_free(context->srp);
    context->srp = nullptr;
    OPENSSL_cleanse(context->salt, sizeof(context->salt));
    OPENSSL_cleanse(context->peerSRPPublic, sizeof(context->peerSRPPublic));
    OPENSSL_cleanse(context->ownSRPPublic, sizeof(context->ownSRPPublic));
    OPENSSL_cleanse(context->sessionKey, sizeof(context->sessionKey));
    context->peerValuesReceived = false;
    context->ownPublicMade = false;
    context->sessionKeyValid = false;
}

// Four decimal digits from the CSPRNG, without modulo bias; empty when it fails.
static std::string randomPin()
{
    for (;;) {
        uint16_t value = 0;
        if (RAND_bytes(reinterpret_cast<uint8_t *>(&value), sizeof(value)) != 1) return std::string();
        if (value >= 60000) continue;
        char text[5];
        std::snprintf(text, sizeof(text), "%04u", unsigned(value % 10000));
        std::string pin(text);
        OPENSSL_cleanse(text, sizeof(text));
        return pin;
    }
}

void TSPPairingContextInitSRP(TSPPairingContext *context, int32_t role)
{
    if (!context) return;
    TSPPairingContextResetSRPState(context);
    context->role = role;
    if (role == kTSPPairingRoleClient) {
        context->srp = SRP_new(SRP6a_client_method(), &kSRPHashDescriptor_SHA1Interleaved);
        if (!context->srp || !srpOK(SRP_set_user_raw(context->srp, context->ownPublic, 32))) {
            TW_LOGE(kTag, "PinPairing-Client: Failed to set username!");
            SRP_free(context->srp);
            context->srp = nullptr;
        }
        return;
    }
    auto fail = [context](const char *message) {
        TW_LOGE(kTag, "%s", message);
        SRP_free(context->srp);
        context->srp = nullptr;
    };
    context->srp = SRP_new(SRP6a_server_method(), &kSRPHashDescriptor_SHA1Interleaved);
    if (!context->srp || !srpOK(SRP_set_user_raw(context->srp, context->peerPublic, 32)))
        return fail("PinPairing-Server: Failed to set username!");
    if (RAND_bytes(context->salt, int(kSaltLength)) != 1 ||
        !srpOK(SRP_set_params(context->srp, kTSPPinParingModulus, sizeof(kTSPPinParingModulus),
                              &kTSPPinPairingGenerator, 1, context->salt, kSaltLength)))
        return fail("PinPairing-Server: Failed to set params!");
    if (!context->hasPin && context->codeCallback) {
        const char *code = context->codeCallback(context->callbackContext);
        if (code) TSPPairingContextSetPinCode(context, code);
    }
    if (!context->hasPin) {
        std::string pin = randomPin();
        if (pin.empty()) return fail("PinPairing-Server: Failed to set password!");
        TSPPairingContextSetPinCode(context, pin.c_str());
        wipe(pin);
    }
    if (!srpOK(SRP_set_auth_password(context->srp, context->pin.c_str())))
        return fail("PinPairing-Server: Failed to set password!");
    SRPBuffer B = {};
    if (!srpOK(SRP_gen_pub(context->srp, &B)) || B.length > kSRPPublicLength) {
        SRPBufferClear(&B);
        return fail("PinPairing-Server: Failed to generate public key!");
    }
    copyBuffer(B, context->ownSRPPublic, kSRPPublicLength);
    context->ownPublicMade = true;
}

void TSPPairingContextClientSetPKAndSalt(TSPPairingContext *context, const uint8_t *bytes, size_t length)
{
    if (!context) return;
    if (!bytes || length != kSaltLength + kSRPPublicLength) {
        TW_LOGE(kTag, "PinPairing-Client: s1 payload length: %i should be 272", int(bytes ? length : 0));
        return;
    }
    std::memcpy(context->salt, bytes, kSaltLength);
    std::memcpy(context->peerSRPPublic, bytes + kSaltLength, kSRPPublicLength);
    context->peerValuesReceived = true;
}

bool TSPPairingContextClientProcessUserSuppliedPinCode(TSPPairingContext *context, uint8_t **out,
                                                       size_t *outLength)
{
    if (!context || !out || !outLength) return false;
    *out = nullptr;
    *outLength = 0;
    if (!context->hasPin) {
        context->waitingForPin = true;
        TW_LOGI(kTag, "PinPairing-Client: ProcessUserSuppliedPinCode Waiting on user input pin code.");
        return false;
    }
    context->waitingForPin = false;
    if (!context->peerValuesReceived) {
        TW_LOGI(kTag, "PinPairing-Client: ProcessUserSuppliedPinCode Waiting on Server in key.");
        return false;
    }
    if (!context->srp || context->role != kTSPPairingRoleClient) {
        TW_LOGE(kTag, "PinPairing-Client: Failed to set username!");
        return false;
    }
    if (!srpOK(SRP_set_params(context->srp, kTSPPinParingModulus, sizeof(kTSPPinParingModulus),
                              &kTSPPinPairingGenerator, 1, context->salt, kSaltLength))) {
        TW_LOGE(kTag, "PinPairing-Client: Failed to set params!");
        return false;
    }
    SRPBuffer A = {}, K = {}, M1 = {};
    auto fail = [&](const char *message) {
        TW_LOGE(kTag, "%s", message);
        SRPBufferClear(&A);
        SRPBufferClear(&K);
        SRPBufferClear(&M1);
        return false;
    };
    if (!srpOK(SRP_gen_pub(context->srp, &A)) || A.length > kSRPPublicLength)
        return fail("PinPairing-Client: Failed to generate public key!");
    if (!srpOK(SRP_set_auth_password(context->srp, context->pin.c_str())))
        return fail("PinPairing-Client: Failed to set password!");
    if (!srpOK(SRP_compute_key(context->srp, &K, context->peerSRPPublic, kSRPPublicLength)) ||
        K.length != kSessionKeyLength)
        return fail("PinPairing-Client: Failed to compute key!");
    if (!srpOK(SRP_respond(context->srp, &M1)) || M1.length != kProofLength)
        return fail("PinPairing-Client: Failed to respond!");
    auto *bytes = static_cast<uint8_t *>(std::malloc(kProofLength + kSRPPublicLength));
    if (!bytes) return fail("PinPairing-Client: Failed to respond!");
    std::memcpy(context->sessionKey, K.data, kSessionKeyLength);
    std::memcpy(bytes, M1.data, kProofLength);
    SRPBufferClear(&K);
    SRPBufferClear(&M1);
    copyBuffer(A, bytes + kProofLength, kSRPPublicLength);
    *out = bytes;
    *outLength = kProofLength + kSRPPublicLength;
    return true;
}

bool TSPPairingContextServerProcessPubAndProof(TSPPairingContext *context, const uint8_t *bytes,
                                               size_t length, uint8_t **out, size_t *outLength)
{
    if (!context || !out || !outLength) return false;
    *out = nullptr;
    *outLength = 0;
    if (!bytes || length != kProofLength + kSRPPublicLength) {
        TW_LOGE(kTag, "PinPairing-Server: s1 payload length: %i should be 276", int(bytes ? length : 0));
        return false;
    }
    if (!context->srp || context->role != kTSPPairingRoleServer || !context->ownPublicMade) {
        TW_LOGE(kTag, "PinPairing-Server: Failed to compute key!");
        return false;
    }
    SRPBuffer K = {}, M2 = {};
    auto fail = [&](const char *message) {
        TW_LOGE(kTag, "%s", message);
        SRPBufferClear(&K);
        SRPBufferClear(&M2);
        return false;
    };
    if (!srpOK(SRP_compute_key(context->srp, &K, bytes + kProofLength, kSRPPublicLength)) ||
        K.length != kSessionKeyLength)
        return fail("PinPairing-Server: Failed to compute key!");
    if (!srpOK(SRP_verify(context->srp, bytes, kProofLength)))
        return fail("PinPairing-Server: Failed to verify!");
    if (!srpOK(SRP_respond(context->srp, &M2)) || M2.length != kProofLength)
        return fail("PinPairing-Server: Failed to respond!");
    auto *answer = static_cast<uint8_t *>(std::malloc(kProofLength));
    if (!answer) return fail("PinPairing-Server: Failed to respond!");
    std::memcpy(context->sessionKey, K.data, kSessionKeyLength);
    context->sessionKeyValid = true;
    std::memcpy(answer, M2.data, kProofLength);
    SRPBufferClear(&K);
    SRPBufferClear(&M2);
    *out = answer;
    *outLength = kProofLength;
    return true;
}

bool TSPPairingContextClientProcessProof(TSPPairingContext *context, const uint8_t *bytes, size_t length)
{
    if (!context) return false;
    if (!bytes || length != kProofLength) {
        TW_LOGE(kTag, "PinPairing-Client: s2 payload length: %i should be 20", int(bytes ? length : 0));
        return false;
    }
    if (!context->srp || context->role != kTSPPairingRoleClient ||
        !srpOK(SRP_verify(context->srp, bytes, length))) {
        TW_LOGE(kTag, "PinPairing-Client: Failed to verify!");
        return false;
    }
    context->sessionKeyValid = true;
    return true;
}

static bool sha512Prefix16(const char *label, const uint8_t *key, uint8_t out[16])
{
    uint8_t digest[64];
    unsigned int n = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, label, std::strlen(label)) == 1 &&
              EVP_DigestUpdate(ctx, key, kSessionKeyLength) == 1 && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok) std::memcpy(out, digest, 16);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

bool TSPPairingContextEncryptDecryptData(TSPPairingContext *context, const uint8_t *input, size_t length,
                                         uint8_t *output, bool encrypt)
{
    if (!context || !input || !output || length == 0 || length % 16 != 0 || length > 1 << 20) return false;
    if (!context->sessionKeyValid) {
        TW_LOGE(kTag, "PinPairing: Sealing without a session key.");
        return false;
    }
    uint8_t key[16], iv[16];
    EVP_CIPHER_CTX *ctx = nullptr;
    int n = 0, m = 0;
    bool ok = sha512Prefix16("KXQLinkageBrineKey", context->sessionKey, key) &&
              sha512Prefix16("KXQLinkageBrineIV", context->sessionKey, iv) && (ctx = EVP_CIPHER_CTX_new()) &&
              EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, output, &n, input, int(length)) == 1 &&
              EVP_CipherFinal_ex(ctx, output + n, &m) == 1 && size_t(n + m) == length;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    if (!ok) TW_LOGE(kTag, "PinPairing: AES-CBC failed.");
    return ok;
}

bool TSPPairingContextSavePeer(TSPPairingContext *context)
{
    if (!context) return false;
    if (!context->peerPresent) {
        TW_LOGE(kTag, "PinPairing: Attempting to save peer with no peer public!");
        return false;
    }
    if (!context->sessionKeyValid) {
        TW_LOGE(kTag, "PinPairing: Attempting to save peer with no computed key!");
        return false;
    }
    if (!context->hasCategory) {
        TW_LOGE(kTag, "PinPairing: Attempting to save a peer with no category set.");
        return false;
    }
    std::string sealed = sealSessionKey(context->sessionKey);
    if (sealed.empty()) return false;
    std::string peerHex = toHex(context->peerPublic, 32);
    std::lock_guard<std::mutex> guard(g_lock);
    TWKVStore *store = storeLocked(context->category.c_str());
    if (!store) return false;
    TWDictionary *saved = copyDictionaryLocked(store, "saved_peers", nullptr);
    TWString *key = TWStringWithCString(peerHex.c_str(), 0);
    TWString *value = TWStringWithCString(sealed.c_str(), 0);
    TWDictionarySetObjectForKey(saved, value, key);
    TWObjectRelease(value);
    TWKVStoreSetDictionaryForCString(store, saved, "saved_peers");
    TWObjectRelease(saved);
    if (context->type == 4) {
        TWDictionary *timed = copyDictionaryLocked(store, "timed_peers", nullptr);
        TWNumber *now = TWDateNowNumber();
        TWDictionarySetObjectForKey(timed, now, key);
        TWObjectRelease(now);
        TWKVStoreSetDictionaryForCString(store, timed, "timed_peers");
        TWObjectRelease(timed);
    }
    TWObjectRelease(key);
    return true;
}

bool TSPPairingContextLoadPeer(TSPPairingContext *context, const uint8_t peerPublicKey[32])
{
    if (!context || !peerPublicKey) return false;
    if (!context->hasCategory) {
        TW_LOGE(kTag, "PinPairing: Attempting to load a peer with no category set.");
        return false;
    }
    TSPPairingContextSetPeerPublicKey(context, peerPublicKey);
    context->sessionKeyValid = false;
    std::string peerHex = toHex(peerPublicKey, 32);
    std::string sealed;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        TWKVStore *store = storeLocked(context->category.c_str());
        TWDictionary *saved = store ? TWKVStoreDictionaryForCString(store, "saved_peers") : nullptr;
        TWObject *value = saved ? TWDictionaryObjectForCKey(saved, peerHex.c_str()) : nullptr;
        if (value && TWObjectGetType(value) == kTWObjectTypeString)
            sealed.assign(TWStringCString(value), TWStringGetLength(value));
    }
    if (sealed.empty()) return false;
    if (context->type == 4) {
        double age = 0;
        if (!timedPeerAge(context->category.c_str(), peerHex, &age)) return false;
        double remaining = kTSPPairingEveryTimePinSeconds - age;
        TW_LOGI(kTag, "Timed peer %f vs %f, %f remaining...", age, kTSPPairingEveryTimePinSeconds, remaining);
        if (age > kTSPPairingEveryTimePinSeconds || age < 0) return false;
    }
    uint8_t key[kSessionKeyLength];
    if (!unsealSessionKey(sealed.data(), sealed.size(), key)) {
        TW_LOGW(kTag, "PinPairing: A saved peer's key could not be read; treating the peer as unknown.");
        return false;
    }
    std::memcpy(context->sessionKey, key, kSessionKeyLength);
    OPENSSL_cleanse(key, sizeof(key));
    context->sessionKeyValid = true;
    return true;
}

void TSPPairingContextUpdatePeer(TSPPairingContext *context)
{
    if (!context || context->type != 4 || !context->peerPresent || !context->sessionKeyValid ||
        !context->hasCategory)
        return;
    std::string peerHex = toHex(context->peerPublic, 32);
    std::lock_guard<std::mutex> guard(g_lock);
    TWKVStore *store = storeLocked(context->category.c_str());
    bool present = false;
    TWDictionary *timed = store ? copyDictionaryLocked(store, "timed_peers", &present) : nullptr;
    if (present) {
        TWString *key = TWStringWithCString(peerHex.c_str(), 0);
        TWNumber *now = TWDateNowNumber();
        TWDictionarySetObjectForKey(timed, now, key);
        TWObjectRelease(now);
        TWObjectRelease(key);
        TWKVStoreSetDictionaryForCString(store, timed, "timed_peers");
    }
    TWObjectRelease(timed);
}

void TSPPairingContextRemovePeer(TSPPairingContext *context)
{
    if (!context || !context->peerPresent || !context->hasCategory) return;
    removePeerHex(toHex(context->peerPublic, 32), context->category.c_str());
}

TWKVStore *TSPSharedPairingStoreForCategory(const char *category)
{
    if (!category) return nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    return storeLocked(category);
}

TWKVStore *TSPPairingLoadSharedStorage(const char *category)
{
    return TSPSharedPairingStoreForCategory(category);
}

void TSPPairingReloadSharedCache(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto &entry : g_stores)
        TWKVStoreDestroy(entry.second);
    g_stores.clear();
}

void TSPPairingRemovePeer(const char *peerKeyHex, const char *category)
{
    if (!peerKeyHex || !category) return;
    removePeerHex(peerKeyHex, category);
}

void TSPPairingClearKnownPeersForCategory(const char *category)
{
    if (!category) return;
    std::lock_guard<std::mutex> guard(g_lock);
    TWKVStore *store = storeLocked(category);
    if (!store) return;
    for (const char *key : {"saved_peers", "timed_peers"}) {
        TWDictionary *empty = TWDictionaryWithCapacity(0);
        TWKVStoreSetDictionaryForCString(store, empty, key);
        TWObjectRelease(empty);
    }
}

bool TSPPairingIsPeerKnown(const char *category, const uint8_t *peerPublicKey)
{
    if (!category || !peerPublicKey) return false;
    std::string peerHex = toHex(peerPublicKey, 32);
    std::lock_guard<std::mutex> guard(g_lock);
    TWKVStore *store = storeLocked(category);
    TWDictionary *saved = store ? TWKVStoreDictionaryForCString(store, "saved_peers") : nullptr;
    return saved && TWDictionaryObjectForCKey(saved, peerHex.c_str()) != nullptr;
}

float TSPPairingGetEveryTimePinTimeRemaining(const char *category, const uint8_t *peerPublicKey)
{
    if (!TSPPairingIsPeerKnown(category, peerPublicKey)) return -1.0f;
    double age = 0;
    if (!timedPeerAge(category, toHex(peerPublicKey, 32), &age)) return -1.0f;
    if (age > kTSPPairingEveryTimePinSeconds || age < 0) return -1.0f;
    return float(kTSPPairingEveryTimePinSeconds - age);
}

const uint8_t *TSPPairingContextGetOwnPublicKey(const TSPPairingContext *context)
{
    return context ? context->ownPublic : nullptr;
}

const uint8_t *TSPPairingContextGetPeerPublicKey(const TSPPairingContext *context)
{
    return context && context->peerPresent ? context->peerPublic : nullptr;
}

void TSPPairingContextSetPeerPublicKey(TSPPairingContext *context, const uint8_t peerPublicKey[32])
{
    if (!context || !peerPublicKey) return;
    std::memcpy(context->peerPublic, peerPublicKey, 32);
    context->peerPresent = true;
}

const char *TSPPairingContextGetPinCode(const TSPPairingContext *context)
{
    return context && context->hasPin ? context->pin.c_str() : nullptr;
}

bool TSPPairingContextIsSessionKeyValid(const TSPPairingContext *context)
{
    return context && context->sessionKeyValid;
}

bool TSPPairingContextIsWaitingForPin(const TSPPairingContext *context)
{
    return context && context->waitingForPin;
}

bool TSPPairingContextGetServerSaltAndPublic(const TSPPairingContext *context, uint8_t out[272])
{
    if (!context || !out || context->role != kTSPPairingRoleServer || !context->ownPublicMade) return false;
    std::memcpy(out, context->salt, kSaltLength);
    std::memcpy(out + kSaltLength, context->ownSRPPublic, kSRPPublicLength);
    return true;
}

bool TSPPairingTest(void)
{
    TSPPairingContext *client = TSPPairingContextCreate(4, "TSP_Test");
    TSPPairingContext *server = TSPPairingContextCreate(4, "TSP_Test_2");
    bool ok = false;
    uint8_t *proof = nullptr, *answer = nullptr;
    size_t proofLength = 0, answerLength = 0;
    uint8_t s1[272], plain[32], sealed[32], opened[32];
    if (client && server) {
        TSPPairingContextSetPeerPublicKey(server, client->ownPublic);
        TSPPairingContextInitSRP(server, kTSPPairingRoleServer);
        TSPPairingContextInitSRP(client, kTSPPairingRoleClient);
        if (TSPPairingContextGetServerSaltAndPublic(server, s1)) {
            TSPPairingContextClientSetPKAndSalt(client, s1, sizeof(s1));
            TSPPairingContextSetPinCode(client, TSPPairingContextGetPinCode(server));
        }
        if (!TSPPairingContextClientProcessUserSuppliedPinCode(client, &proof, &proofLength)) {
            TW_LOGE(kTag, "Pairing failed at Client step 1");
        } else if (!TSPPairingContextServerProcessPubAndProof(server, proof, proofLength, &answer,
                                                              &answerLength)) {
            TW_LOGE(kTag, "Pairing failed at server step 1");
        } else if (!TSPPairingContextClientProcessProof(client, answer, answerLength)) {
            TW_LOGE(kTag, "Pairing failed at Client step 2");
        } else if (RAND_bytes(plain, sizeof(plain)) == 1 &&
                   TSPPairingContextEncryptDecryptData(client, plain, 32, sealed, true) &&
                   TSPPairingContextEncryptDecryptData(server, sealed, 32, opened, false) &&
                   std::memcmp(plain, opened, 32) == 0) {
            // The test bytes are random and carry no secret.
            TW_LOGI(kTag, "Pairing test sealed %s", toHex(plain, 32).c_str());
            TW_LOGI(kTag, "Pairing test unsealed %s", toHex(opened, 32).c_str());
            TW_LOGI(kTag, "Pairing test succeeded.");
            ok = true;
        } else {
            TW_LOGE(kTag, "Pairing failed at sealing");
        }
    }
    std::free(proof);
    std::free(answer);
    TSPPairingContextDestroy(client);
    TSPPairingContextDestroy(server);
    return ok;
}
