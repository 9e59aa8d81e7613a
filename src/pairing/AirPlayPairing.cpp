#include "pairing/AirPlayPairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "pairing/AirPlayCurve25519.h"
#include "pairing/AirPlayPairingInternal.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"

namespace {

const char *const kTag = "HILVLAIRPLAY";
const char *const kStoreName = "com.tarnwick.airplay-pairing-storage";
const char *const kKeyPublic = "my_ed_pub";
const char *const kKeyPrivate = "my_ed_priv";
const char *const kKeyIdentifier = "my_public_identifier";
const char *const kKeyUUID = "UUID_KEY";

const char kVerifyAESKeyLabel[] = "Pair-Verify-AES-Key";
const char kVerifyAESIVLabel[] = "Pair-Verify-AES-IV";

std::mutex g_storeLock;
// One identity per installation: contexts made at once on several threads must
// not each create and store their own.
std::mutex g_identityLock;
TWKVStore *g_store = nullptr;
uint8_t g_storeKey[16] = {0x61, 0xfd, 0x3a, 0x8e, 0x07, 0xc4, 0xb9, 0x52,
                          0xd6, 0xa0, 0xe8, 0x3f, 0x14, 0xc7, 0xb2, 0x9d};
uint8_t g_storeIV[16] = {0xb0, 0x7e, 0x52, 0xd1, 0x9a, 0x4c, 0x8f, 0x36,
                         0x27, 0xe5, 0xb1, 0xd0, 0x9c, 0x4a, 0x7f, 0x32};

TWKVStore *currentStore()
{
    std::lock_guard<std::mutex> guard(g_storeLock);
    return g_store;
}

// first 16 bytes of SHA-512(a | b)
bool sha512Prefix(const void *a, size_t aLength, const void *b, size_t bLength, uint8_t out[16])
{
    uint8_t digest[64];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
              (aLength == 0 || EVP_DigestUpdate(ctx, a, aLength) == 1) &&
              (bLength == 0 || EVP_DigestUpdate(ctx, b, bLength) == 1) &&
              EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok) std::memcpy(out, digest, 16);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A stored key: 64 or 65 characters, of which the first 64 are hex digits.
bool decodeStoredKey(const TWString *text, uint8_t out[32])
{
    uint32_t length = TWStringGetLength(text);
    if (length != 64 && length != 65) return false;
    const char *s = TWStringCString(text);
    uint8_t bytes[32];
    for (int i = 0; i < 32; i++) {
        int high = hexValue(s[2 * i]);
        int low = hexValue(s[2 * i + 1]);
        if (high < 0 || low < 0) {
            OPENSSL_cleanse(bytes, sizeof(bytes));
            return false;
        }
        bytes[i] = uint8_t(high << 4 | low);
    }
    std::memcpy(out, bytes, 32);
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return true;
}

void releaseSecret(TWString *text)
{
    if (!text) return;
    // The unsealed text of a key: wipe it before it goes.
    if (TWObjectGetRetainCount(text) == 1) {
        OPENSSL_cleanse(const_cast<char *>(TWStringCString(text)), TWStringGetLength(text));
    }
    TWObjectRelease(text);
}

void storeKey(TWKVStore *store, const uint8_t key[32], const char *name)
{
    char hex[65];
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        hex[2 * i] = digits[key[i] >> 4];
        hex[2 * i + 1] = digits[key[i] & 15];
    }
    hex[64] = 0;
    TWString *text = TWStringWithCString(hex, 64);
    OPENSSL_cleanse(hex, sizeof(hex));
    TWKVStoreSetSecureStringForCString(store, text, name);
    releaseSecret(text);
}

TWString *newUUIDText()
{
    char uuid[37];
    if (!UUIDGenerateString(uuid)) return nullptr;
    return TWStringWithCString(uuid, 0);
}

void resetVerify(AirPlayPairingContext *context)
{
    context->verifyState =
        context->server ? kAirPlayPairingVerifyServerStart : kAirPlayPairingVerifyClientStart;
    OPENSSL_cleanse(context->ownX25519Private, 32);
    OPENSSL_cleanse(context->ownEd25519Private, 32);
    // Nothing of a failed exchange is left to derive keys from.
    OPENSSL_cleanse(context->sharedSecret, 32);
    if (context->aesCTR) AES_CTR_FINAL(context->aesCTR);
    context->aesCTR = nullptr;
}

bool makeVerifyCipher(AirPlayPairingContext *context)
{
    uint8_t key[16], iv[16];
    bool ok =
        sha512Prefix(kVerifyAESKeyLabel, sizeof(kVerifyAESKeyLabel) - 1, context->sharedSecret, 32, key) &&
        sha512Prefix(kVerifyAESIVLabel, sizeof(kVerifyAESIVLabel) - 1, context->sharedSecret, 32, iv);
    if (ok) {
        if (context->aesCTR) AES_CTR_FINAL(context->aesCTR);
        context->aesCTR = nullptr;
        ok = AES_CTR_INIT(&context->aesCTR, key, iv) == 0;
    }
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    return ok;
}

// A new X25519 pair for this pair-verify.
bool makeX25519(AirPlayPairingContext *context)
{
    return AirPlayRandomBytes(context->ownX25519Private, 32) &&
           curve25519_donna(context->ownX25519Public, context->ownX25519Private, kCurve25519BasePoint);
}

bool sharedSecret(AirPlayPairingContext *context)
{
    bool ok = curve25519_donna(context->sharedSecret, context->ownX25519Private, context->peerX25519Public);
    OPENSSL_cleanse(context->ownX25519Private, 32);
    return ok;
}

// Signs first | second (32 bytes each) with the identity.
bool signPair(AirPlayPairingContext *context, const uint8_t first[32], const uint8_t second[32],
              uint8_t signature[64])
{
    uint8_t message[64];
    std::memcpy(message, first, 32);
    std::memcpy(message + 32, second, 32);
    std::memcpy(context->ownEd25519Private, context->identityPrivate, 32);
    bool ok = ed25519_sign(signature, message, 64, context->identityPublic, context->ownEd25519Private);
    OPENSSL_cleanse(context->ownEd25519Private, 32);
    return ok;
}

bool verifyPair(const AirPlayPairingContext *context, const uint8_t first[32], const uint8_t second[32],
                const uint8_t signature[64])
{
    uint8_t message[64];
    std::memcpy(message, first, 32);
    std::memcpy(message + 32, second, 32);
    return ed25519_verify(signature, message, 64, context->peerLTPK);
}

bool ctr(AirPlayPairingContext *context, const uint8_t *in, size_t length, uint8_t *out)
{
    return context->aesCTR && AES_CTR_UPDATE(context->aesCTR, in, length, out) == length;
}

} // namespace

// ---- Settings and store ----

void AirPlayPairingSetStorageKeyAndIV(const uint8_t key[16], const uint8_t iv[16])
{
    if (!key || !iv) return;
    std::lock_guard<std::mutex> guard(g_storeLock);
    std::memcpy(g_storeKey, key, 16);
    std::memcpy(g_storeIV, iv, 16);
    if (g_store) TWKVStoreSetupSecureStorage(g_store, g_storeKey, 16, g_storeIV, 16);
}

TWKVStore *AirPlayPairingSharedStorage(void)
{
    std::lock_guard<std::mutex> guard(g_storeLock);
    if (!g_store) {
        g_store = TWKVAsyncStoreWithName(kStoreName, nullptr, nullptr);
        if (g_store) TWKVStoreSetupSecureStorage(g_store, g_storeKey, 16, g_storeIV, 16);
    }
    return g_store;
}

void AirPlayPairingSharedStorageCloseForTesting(void)
{
    std::lock_guard<std::mutex> guard(g_storeLock);
    TWKVStoreDestroy(g_store);
    g_store = nullptr;
}

int AirPlayPairingSessionSavePeer(AirPlayPairingContext *, const uint8_t ltpk[32], const char *identifier)
{
    TWKVStore *store = currentStore();
    if (!store || !identifier || !ltpk) return 0;
    storeKey(store, ltpk, identifier);
    return 0;
}

void AirPlayPairingSessionLoadPeer(AirPlayPairingContext *context, const char *identifier)
{
    TWKVStore *store = currentStore();
    if (!store || !context || !identifier) return;
    TWString *text = TWKVStoreGetSecureStringForCString(store, identifier);
    uint8_t key[32];
    if (text && decodeStoredKey(text, key)) {
        TW_LOGI(kTag, "TWAirPlaySession found Peer.");
        std::memcpy(context->peerLTPK, key, 32);
        context->paired = 1;
    }
    releaseSecret(text);
}

bool AirPlayPairingIsPeerKnown(const char *identifier)
{
    TWKVStore *store = currentStore();
    if (!store || !identifier) return false;
    TWString *text = TWKVStoreGetSecureStringForCString(store, identifier);
    uint32_t length = TWStringGetLength(text);
    releaseSecret(text);
    return length == 64 || length == 65;
}

void AirPlayPairingClearPeer(const char *identifier)
{
    TWKVStore *store = currentStore();
    if (!store || !identifier) return;
    TWKVStoreClearValueForCString(store, identifier);
}

void AirPlayPairingClearKnownPeers(void)
{
    TWKVStore *store = currentStore();
    if (!store) return;
    TWArray *keys = TWKVStoreGetKeys(store);
    TWKVStoreDeferAutomaticPersist(store, true);
    for (uint32_t i = 0; i < TWArrayCount(keys); i++) {
        TWObject *key = TWArrayObjectAtIndex(keys, i);
        const char *name = TWStringCString(key);
        if (!name || CStringEqualToCString(name, kKeyPublic) || CStringEqualToCString(name, kKeyPrivate))
            continue;
        TWKVStoreClearValueForKey(store, key);
    }
    TWKVStoreDeferAutomaticPersist(store, false);
    TWKVStorePersist(store);
    TWObjectRelease(keys);
}

int AirPlayPairingSessionSaveUuid(const char *text)
{
    TWKVStore *store = currentStore();
    if (!store || !text) return 0;
    TWString *value = TWStringWithCString(text, 0);
    TWKVStoreSetSecureStringForCString(store, value, kKeyUUID);
    TWObjectRelease(value);
    return 0;
}

void AirPlayPairingSessionLoadUuid(char **text, size_t capacity)
{
    if (!text) return;
    TWKVStore *store = currentStore();
    TWString *value = store ? TWKVStoreGetSecureStringForCString(store, kKeyUUID) : nullptr;
    const char *stored = value ? TWStringCString(value) : "";
    size_t length = std::strlen(stored);
    if (!*text) {
        *text = static_cast<char *>(std::malloc(length + 1));
        if (*text) std::memcpy(*text, stored, length + 1);
    } else if (capacity > 0) {
        size_t n = length < capacity - 1 ? length : capacity - 1;
        std::memcpy(*text, stored, n);
        (*text)[n] = 0;
    }
    TWObjectRelease(value);
}

// ---- Context ----

AirPlayPairingContext *AirPlayPairingContextCreate(int client)
{
    auto *context = static_cast<AirPlayPairingContext *>(std::calloc(1, sizeof(AirPlayPairingContext)));
    if (!context) return nullptr;
    context->server = client ? 0 : 1;
    context->setupState = client ? kAirPlayPairingSetupClientStart : kAirPlayPairingSetupServerStart;
    context->verifyState = client ? kAirPlayPairingVerifyClientStart : kAirPlayPairingVerifyServerStart;
    AirPlayPairingInitializeMyPersistantKeys(context);
    return context;
}

void AirPlayPairingContextDestroy(AirPlayPairingContext *context)
{
    if (!context) return;
    TWObjectRelease(context->peerIdentifier);
    TWObjectRelease(context->publicIdentifier);
    if (context->aesCTR) AES_CTR_FINAL(context->aesCTR);
    OPENSSL_cleanse(context, sizeof(*context));
    std::free(context);
}

void AirPlayPairingInitializeMyPersistantKeys(AirPlayPairingContext *context)
{
    TWKVStore *store = currentStore();
    if (!context || !store) return;
    std::lock_guard<std::mutex> identityGuard(g_identityLock);
    TWString *storedPublic = TWKVStoreGetSecureStringForCString(store, kKeyPublic);
    TWString *storedPrivate = TWKVStoreGetSecureStringForCString(store, kKeyPrivate);
    TWString *storedIdentifier = TWKVStoreGetSecureStringForCString(store, kKeyIdentifier);

    // Public identifier.
    if (TWStringGetLength(storedIdentifier) > 0) {
        TWObjectRelease(context->publicIdentifier);
        context->publicIdentifier = TWObjectRetain(storedIdentifier);
    } else {
        TWString *mac = context->publicIdentifier ? nullptr : GetMacAddress(1);
        if (mac) {
            context->publicIdentifier = mac; // not stored
        } else {
            // A second run on one context, or a machine without a MAC address:
            // a new UUID that every later context loads.
            TWString *uuid = newUUIDText();
            if (uuid) {
                TWObjectRelease(context->publicIdentifier);
                context->publicIdentifier = uuid;
                TWKVStoreSetSecureStringForCString(store, uuid, kKeyIdentifier);
            } else {
                TW_LOGE(kTag, "AirPlay pairing: no public identifier (random source failed).");
            }
        }
    }

    // Identity.
    uint8_t publicKey[32], seed[32], derived[32], unusedPrivate[32];
    bool loaded = storedPublic && storedPrivate && decodeStoredKey(storedPublic, publicKey) &&
                  decodeStoredKey(storedPrivate, seed) &&
                  ed25519_create_keypair(derived, unusedPrivate, seed) &&
                  CRYPTO_memcmp(derived, publicKey, 32) == 0;
    if (loaded) {
        std::memcpy(context->identityPublic, publicKey, 32);
        std::memcpy(context->identityPrivate, seed, 32);
        context->identityPresent = 1;
    } else if (!context->identityPresent) {
        if (storedPublic || storedPrivate)
            TW_LOGW(kTag, "AirPlay pairing: stored identity unusable, making a new one.");
        if (AirPlayPairingSessionGetIdentity(context, 0, nullptr, nullptr) == 0) {
            storeKey(store, context->identityPublic, kKeyPublic);
            storeKey(store, context->identityPrivate, kKeyPrivate);
        }
    }
    OPENSSL_cleanse(seed, sizeof(seed));
    OPENSSL_cleanse(unusedPrivate, sizeof(unusedPrivate));
    releaseSecret(storedPublic);
    releaseSecret(storedPrivate);
    TWObjectRelease(storedIdentifier);
}

void AirPlayPairingContextCopyContext(const AirPlayPairingContext *from, AirPlayPairingContext *to)
{
    if (!from || !to) return;
    std::memcpy(to->identityPublic, from->identityPublic, 32);
    std::memcpy(to->identityPrivate, from->identityPrivate, 32);
    std::memcpy(to->peerLTPK, from->peerLTPK, 32);
    to->identityPresent = from->identityPresent;
    to->paired = from->paired;
}

void AirPlayPairingContexSetPeerIdentifier(AirPlayPairingContext *context, TWString *identifier)
{
    if (!context) return;
    TWObjectRetain(identifier);
    TWObjectRelease(context->peerIdentifier);
    context->peerIdentifier = identifier;
    if (identifier) AirPlayPairingSessionLoadPeer(context, TWStringCString(identifier));
}

int AirPlayPairingSessionGetIdentity(AirPlayPairingContext *context, int, uint8_t publicKey[32],
                                     uint8_t privateKey[32])
{
    if (!context) return -1;
    if (!context->identityPresent) {
        uint8_t seed[32];
        bool ok = AirPlayRandomBytes(seed, 32) &&
                  ed25519_create_keypair(context->identityPublic, context->identityPrivate, seed);
        OPENSSL_cleanse(seed, sizeof(seed));
        if (!ok) {
            TW_LOGE(kTag, "AirPlay pairing: failed to create the identity.");
            return -1;
        }
        context->identityPresent = 1;
    }
    if (publicKey) std::memcpy(publicKey, context->identityPublic, 32);
    if (privateKey) std::memcpy(privateKey, context->identityPrivate, 32);
    return 0;
}

TWString *AirPlayPairingSessionGetPublicIdentifier(const AirPlayPairingContext *context)
{
    return context ? context->publicIdentifier : nullptr;
}

bool AirPlayPairingSessionCheckPeer(const AirPlayPairingContext *context, const uint8_t key[32])
{
    return context && key && CRYPTO_memcmp(context->peerLTPK, key, 32) == 0;
}

bool AirPlayPairingContextIsPaired(const AirPlayPairingContext *context)
{
    return context && context->paired;
}

uint32_t AirPlayPairingContextGetSetupState(const AirPlayPairingContext *context)
{
    return context ? context->setupState : 0;
}

uint32_t AirPlayPairingContextGetVerifyState(const AirPlayPairingContext *context)
{
    return context ? context->verifyState : 0;
}

// ---- Legacy pair-setup ----

int AirPlayPairingContextProcessPairSetup(AirPlayPairingContext *context, const uint8_t *input,
                                          size_t inputLength, uint8_t *output, size_t outputCapacity,
                                          size_t *outputLength, uint8_t *done)
{
    if (!context || !outputLength || !done) return -1;
    *outputLength = 0;
    *done = 0;
    const char *peer = TWStringCString(context->peerIdentifier);
    switch (context->setupState) {
    case kAirPlayPairingSetupClientStart:
    case kAirPlayPairingSetupClientDone:
        context->verifyState = kAirPlayPairingVerifyClientStart;
        if (inputLength != 0 || !output || outputCapacity < 32) return -1;
        if (AirPlayPairingSessionGetIdentity(context, 0, output, nullptr) != 0) return -1;
        *outputLength = 32;
        context->setupState = kAirPlayPairingSetupClientWaitServerKey;
        return 0;
    case kAirPlayPairingSetupClientWaitServerKey:
        if (!input || inputLength != 32) return -1;
        std::memcpy(context->peerLTPK, input, 32);
        context->paired = 1;
        AirPlayPairingSessionSavePeer(context, input, peer);
        *outputLength = 32;
        *done = 1;
        context->setupState = kAirPlayPairingSetupClientDone;
        return 0;
    case kAirPlayPairingSetupServerStart:
    case kAirPlayPairingSetupServerDone:
        if (!input || inputLength != 32 || !output || outputCapacity < 32) return -1;
        if (AirPlayPairingSessionGetIdentity(context, 0, output, nullptr) != 0) return -1;
        std::memcpy(context->peerLTPK, input, 32);
        context->paired = 1;
        AirPlayPairingSessionSavePeer(context, input, peer);
        *outputLength = 32;
        context->setupState = kAirPlayPairingSetupServerDone;
        return 0;
    default:
        return -1;
    }
}

// ---- Legacy pair-verify ----

namespace {

int clientVerify(AirPlayPairingContext *context, const uint8_t *input, size_t inputLength, uint8_t *output,
                 size_t outputCapacity, size_t *outputLength, uint8_t *done)
{
    switch (context->verifyState) {
    case kAirPlayPairingVerifyClientStart:
    case kAirPlayPairingVerifyClientRestart:
        if (inputLength != 0 || !output || outputCapacity < 68) return -1;
        if (!makeX25519(context)) return -1;
        if (AirPlayPairingSessionGetIdentity(context, 0, context->ownEd25519Public, nullptr) != 0) return -1;
        output[0] = 1;
        output[1] = output[2] = output[3] = 0;
        std::memcpy(output + 4, context->ownX25519Public, 32);
        std::memcpy(output + 36, context->ownEd25519Public, 32);
        *outputLength = 68;
        context->verifyState = kAirPlayPairingVerifyClientWaitPV2;
        return 0;
    case kAirPlayPairingVerifyClientWaitPV2: {
        if (!input || inputLength != 96) return -1;
        std::memcpy(context->peerX25519Public, input, 32);
        if (!sharedSecret(context) || !makeVerifyCipher(context)) return -1;
        uint8_t signature[64];
        if (!ctr(context, input + 32, 64, signature) ||
            !verifyPair(context, context->peerX25519Public, context->ownX25519Public, signature))
            return -1;
        if (!output || outputCapacity < 68) return -1;
        if (!signPair(context, context->ownX25519Public, context->peerX25519Public, signature)) return -1;
        output[0] = output[1] = output[2] = output[3] = 0;
        if (!ctr(context, signature, 64, output + 4)) return -1;
        *outputLength = 68;
        context->verifyState = kAirPlayPairingVerifyClientDone;
        return 0;
    }
    case kAirPlayPairingVerifyClientDone:
        if (inputLength != 0) return -1;
        context->verifyState = kAirPlayPairingVerifyClientStart;
        *done = 1;
        return 0;
    default:
        return -1;
    }
}

int serverVerify(AirPlayPairingContext *context, const uint8_t *input, size_t inputLength, uint8_t *output,
                 size_t outputCapacity, size_t *outputLength, uint8_t *done)
{
    if (!input || inputLength < 4) return -1;
    if (input[0] & 1) context->verifyState = kAirPlayPairingVerifyServerStart; // restart
    const uint8_t *body = input + 4;
    size_t length = inputLength - 4;
    switch (context->verifyState) {
    case kAirPlayPairingVerifyServerStart:
    case kAirPlayPairingVerifyServerDone: {
        if (length != 64 || !output || outputCapacity < 96) return -1;
        // A client whose key this side already knows must keep using that key.
        if (context->paired && CRYPTO_memcmp(context->peerLTPK, body + 32, 32) != 0) return -1;
        std::memcpy(context->peerX25519Public, body, 32);
        std::memcpy(context->peerLTPK, body + 32, 32);
        if (AirPlayPairingSessionGetIdentity(context, 0, context->ownEd25519Public, nullptr) != 0) return -1;
        if (!makeX25519(context) || !sharedSecret(context) || !makeVerifyCipher(context)) return -1;
        uint8_t signature[64];
        if (!signPair(context, context->ownX25519Public, context->peerX25519Public, signature)) return -1;
        std::memcpy(output, context->ownX25519Public, 32);
        if (!ctr(context, signature, 64, output + 32)) return -1;
        *outputLength = 96;
        context->verifyState = kAirPlayPairingVerifyServerWaitPV3;
        return 0;
    }
    case kAirPlayPairingVerifyServerWaitPV3: {
        if (length != 64) return -1;
        uint8_t signature[64];
        if (!ctr(context, body, 64, signature) ||
            !verifyPair(context, context->peerX25519Public, context->ownX25519Public, signature))
            return -1;
        *done = 1;
        context->verifyState = kAirPlayPairingVerifyServerDone;
        return 0;
    }
    default:
        return -1;
    }
}

} // namespace

int AirPlayPairingContextProcessPairVerify(AirPlayPairingContext *context, const uint8_t *input,
                                           size_t inputLength, uint8_t *output, size_t outputCapacity,
                                           size_t *outputLength, uint8_t *done)
{
    if (!context || !outputLength || !done) return -1;
    *outputLength = 0;
    *done = 0;
    int result = context->server
                     ? serverVerify(context, input, inputLength, output, outputCapacity, outputLength, done)
                     : clientVerify(context, input, inputLength, output, outputCapacity, outputLength, done);
    if (result != 0) {
        *outputLength = 0;
        *done = 0;
        resetVerify(context);
    }
    return result;
}

// ---- Derivations ----

void AirPlayPairingContextDeriveKey(const AirPlayPairingContext *context, const void *name, size_t nameLength,
                                    const void *secondName, size_t secondLength, uint8_t out[16],
                                    uint8_t secondOut[16])
{
    if (!context) return;
    if (out && (name || !nameLength)) sha512Prefix(name, nameLength, context->sharedSecret, 32, out);
    if (secondName && secondOut) sha512Prefix(secondName, secondLength, context->sharedSecret, 32, secondOut);
}

void AirPlayPairingContextDerive128KeyIVWith128KeySecret(const AirPlayPairingContext *, const char *keyLabel,
                                                         const char *ivLabel, const uint8_t secret[16],
                                                         uint8_t keyOut[16], uint8_t ivOut[16])
{
    if (!secret) return;
    if (keyLabel && keyOut) sha512Prefix(keyLabel, std::strlen(keyLabel), secret, 16, keyOut);
    if (ivLabel && ivOut) sha512Prefix(ivLabel, std::strlen(ivLabel), secret, 16, ivOut);
}

void AirPlayPairingContextSelfTest(void) {}

// ---- Random bytes, AES-CTR, identifiers ----

bool AirPlayRandomBytes(void *buffer, size_t length)
{
    if (!buffer && length) return false;
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        int chunk = length > (1u << 30) ? (1 << 30) : int(length);
        if (RAND_bytes(bytes, chunk) != 1) {
            TW_LOGE(kTag, "AirPlay pairing: random source failed.");
            std::memset(buffer, 0, size_t(bytes - static_cast<uint8_t *>(buffer)) + length);
            return false;
        }
        bytes += chunk;
        length -= size_t(chunk);
    }
    return true;
}

int AES_CTR_INIT(airplay_cipher_context **state, const uint8_t key[16], const uint8_t iv[16])
{
    if (!state || !key || !iv) return -1;
    *state = nullptr;
    auto *ctx = static_cast<airplay_cipher_context *>(std::calloc(1, sizeof(airplay_cipher_context)));
    if (!ctx) return -1;
    airplay_init_aes(ctx, key, iv);
    *state = ctx;
    return 0;
}

size_t AES_CTR_UPDATE(airplay_cipher_context *state, const uint8_t *input, size_t length, uint8_t *output)
{
    if (!state || (length && (!input || !output)) || airplay_decrypt(state, input, length, output) != 0) {
        TW_LOGE(kTag, "AES CTR failed");
        return 0;
    }
    return length;
}

int AES_CTR_FINAL(airplay_cipher_context *state)
{
    if (!state) return 0;
    airplay_gcm_cleanup(state);
    OPENSSL_cleanse(state, sizeof(*state));
    std::free(state);
    return 0;
}

TWString *MVOAirplayMediaConnectionGenerateIdentifier(void)
{
    return newUUIDText();
}
