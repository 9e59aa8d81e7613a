#include "pairing/AirplayHomeKitPairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pairing/AirPlayPairingInternal.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "pairing/CryptoHKDF.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "HILVLAIRPLAY";
const char kUser[] = "Pair-Setup";

const char *const kSlotNames[kAirplayHomeKitSlotCount] = {
    "key", "control-read", "control-write", "events-read", "events-write", "ds-read", "ds-write",
};

void hkdfText(const uint8_t *ikm, size_t ikmLength, const char *salt, const char *info, uint8_t out[32])
{
    crypto_hkdf2(ikm, uint32_t(ikmLength), salt, std::strlen(salt), info, std::strlen(info), 32, out);
}

// Control slots (and, with events, the event slots) for the role; the
// controller reads what the accessory writes.
void deriveChannelKeys(AirplayHomeKitPairingCtx *ctx, const uint8_t *ikm, size_t ikmLength, bool events)
{
    bool controller = ctx->role == kAirplayHomeKitPairingRoleController;
    const char *controlRead = controller ? "Control-Read-Encryption-Key" : "Control-Write-Encryption-Key";
    const char *controlWrite = controller ? "Control-Write-Encryption-Key" : "Control-Read-Encryption-Key";
    hkdfText(ikm, ikmLength, "Control-Salt", controlRead, ctx->slots[kAirplayHomeKitSlotControlRead]);
    hkdfText(ikm, ikmLength, "Control-Salt", controlWrite, ctx->slots[kAirplayHomeKitSlotControlWrite]);
    if (!events) return;
    const char *eventsRead = controller ? "Events-Read-Encryption-Key" : "Events-Write-Encryption-Key";
    const char *eventsWrite = controller ? "Events-Write-Encryption-Key" : "Events-Read-Encryption-Key";
    hkdfText(ikm, ikmLength, "Events-Salt", eventsRead, ctx->slots[kAirplayHomeKitSlotEventsRead]);
    hkdfText(ikm, ikmLength, "Events-Salt", eventsWrite, ctx->slots[kAirplayHomeKitSlotEventsWrite]);
}

bool hasK(const AirplayHomeKitPairingCtx *ctx, const char *what)
{
    if (ctx && ctx->K && ctx->KLength) return true;
    TW_LOGE(kTag, "HKP: %s needs a finished pair-setup (no session key).", what);
    return false;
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

void AirplayHomeKitPairingFreeComputedKey(AirplayHomeKitPairingCtx *ctx)
{
    if (!ctx) return;
    if (ctx->K) {
        OPENSSL_cleanse(ctx->K, ctx->KLength);
        std::free(ctx->K);
    }
    ctx->K = nullptr;
    ctx->KLength = 0;
}

AirplayHomeKitPairingCtx *AirplayHomeKitPairingCtxCreate(int role)
{
    auto *ctx = static_cast<AirplayHomeKitPairingCtx *>(std::calloc(1, sizeof(AirplayHomeKitPairingCtx)));
    if (!ctx) return nullptr;
    ctx->role = role == kAirplayHomeKitPairingRoleController ? kAirplayHomeKitPairingRoleController
                                                             : kAirplayHomeKitPairingRoleAccessory;
    ctx->method = 0xFF;
    bool controller = ctx->role == kAirplayHomeKitPairingRoleController;
    ctx->pairing = AirPlayPairingContextCreate(controller ? 1 : 0);
    AirPlayPairingInitializeMyPersistantKeys(ctx->pairing);
    ctx->srpMethod = controller ? SRP6a_client_method() : SRP6a_server_method();
    ctx->srp = SRP_new(ctx->srpMethod, &kSRPHashDescriptor_SHA512);
    if (!ctx->srp || SRP_set_user_raw(ctx->srp, reinterpret_cast<const uint8_t *>(kUser),
                                      sizeof(kUser) - 1) != SRP_SUCCESS)
        TW_LOGE(kTag, "HKP: Failed to set username!");
    return ctx;
}

void AirplayHomeKitPairingContextDestroy(AirplayHomeKitPairingCtx *ctx)
{
    if (!ctx) return;
    AirplayHomeKitPairingFreeComputedKey(ctx);
    freeText(ctx->username);
    freeText(ctx->password);
    SRP_free(ctx->srp);
    AirPlayPairingContextDestroy(ctx->pairing);
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    std::free(ctx);
}

bool AirplayHomeKitPairingSetComputedKey(AirplayHomeKitPairingCtx *ctx, const uint8_t *key, size_t length)
{
    if (!ctx) return false;
    AirplayHomeKitPairingFreeComputedKey(ctx);
    if (!key || !length) return true;
    ctx->K = static_cast<uint8_t *>(std::malloc(length));
    if (!ctx->K) return false;
    std::memcpy(ctx->K, key, length);
    ctx->KLength = length;
    return true;
}

void AirplayHomeKitPairingDeriveSessionKeys(AirplayHomeKitPairingCtx *ctx)
{
    if (!ctx || !ctx->pairing) return;
    deriveChannelKeys(ctx, ctx->pairing->sharedSecret, 32, true);
}

bool AirplayHomeKitPairingDeriveTransientKeys(AirplayHomeKitPairingCtx *ctx)
{
    if (!hasK(ctx, "the transient key step")) return false;
    deriveChannelKeys(ctx, ctx->K, ctx->KLength, false);
    return true;
}

TWDictionary *AirplayHomeKitPairingGetCryptors(const AirplayHomeKitPairingCtx *ctx)
{
    if (!ctx) return nullptr;
    TWDictionary *cryptors = TWDictionaryWithCapacity(kAirplayHomeKitSlotCount);
    for (int i = 0; i < kAirplayHomeKitSlotCount; i++) {
        TWData *value = TWDataWithBytes(ctx->slots[i], 32);
        TWString *key = TWStringWithCString(kSlotNames[i], 0);
        TWDictionarySetObjectForKey(cryptors, value, key);
        TWObjectRelease(value);
        TWObjectRelease(key);
    }
    return cryptors;
}

bool AirplayHomeKitPairingDeriveAudioStreamKey(const AirplayHomeKitPairingCtx *ctx,
                                               uint64_t streamConnectionID, uint8_t outputKey[32],
                                               uint8_t inputKey[32])
{
    if (!ctx || !outputKey || !inputKey) return false;
    const uint8_t *ikm;
    size_t ikmLength;
    if (ctx->verifyState != 0 && ctx->pairing) {
        // A failed pair-verify wiped its secret: nothing to derive from.
        static const uint8_t zero[32] = {};
        if (CRYPTO_memcmp(ctx->pairing->sharedSecret, zero, 32) == 0) {
            TW_LOGE(kTag, "HKP: the data-stream keys need a finished pair-verify.");
            return false;
        }
        ikm = ctx->pairing->sharedSecret;
        ikmLength = 32;
    } else {
        if (!hasK(ctx, "the data-stream keys")) return false;
        ikm = ctx->K;
        ikmLength = ctx->KLength;
    }
    char salt[32];
    std::snprintf(salt, sizeof(salt), "DataStream-Salt%i", int32_t(uint32_t(streamConnectionID)));
    hkdfText(ikm, ikmLength, salt, "DataStream-Output-Encryption-Key", outputKey);
    hkdfText(ikm, ikmLength, salt, "DataStream-Input-Encryption-Key", inputKey);
    return true;
}

bool AirplayHomeKitPairingDeriveKey(const AirplayHomeKitPairingCtx *ctx, const char *salt,
                                    const uint8_t info[8], uint8_t out[32])
{
    if (!salt || !info || !out || !hasK(ctx, "a derived key")) return false;
    TW_LOGD(kTag, "Deriving: %s - %.8s", salt, reinterpret_cast<const char *>(info));
    crypto_hkdf2(ctx->K, uint32_t(ctx->KLength), salt, std::strlen(salt), info, 8, 32, out);
    return true;
}

bool AirplayHomeKitPairingDeriveScreenStreamKeyIV(const AirplayHomeKitPairingCtx *ctx, int32_t streamID,
                                                  uint8_t key[16], uint8_t iv[16])
{
    if (!key || !iv || !hasK(ctx, "the screen-stream key")) return false;
    unsigned long long id = static_cast<unsigned long long>(static_cast<int64_t>(streamID));
    char keyLabel[48], ivLabel[48];
    int keyLength = std::snprintf(keyLabel, sizeof(keyLabel), "AirPlayStreamKey%llu", id);
    int ivLength = std::snprintf(ivLabel, sizeof(ivLabel), "AirPlayStreamIV%llu", id);
    uint8_t digest[64];
    bool ok = true;
    for (int pass = 0; pass < 2 && ok; pass++) {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        unsigned int length = 0;
        ok = md && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1 &&
             EVP_DigestUpdate(md, pass ? ivLabel : keyLabel, size_t(pass ? ivLength : keyLength)) == 1 &&
             EVP_DigestUpdate(md, ctx->K, ctx->KLength) == 1 && EVP_DigestFinal_ex(md, digest, &length) == 1;
        EVP_MD_CTX_free(md);
        if (ok) std::memcpy(pass ? iv : key, digest, 16);
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

TWData *AirplayHomeKitPairingCopyComputedKey(const AirplayHomeKitPairingCtx *ctx)
{
    if (!ctx || !ctx->K || !ctx->KLength) return nullptr;
    return TWDataWithBytes(ctx->K, uint32_t(ctx->KLength));
}

TWData *AirplayHomeKitPairingCopyDerivedKey(const AirplayHomeKitPairingCtx *ctx)
{
    if (!ctx) return nullptr;
    return TWDataWithBytes(ctx->slots[kAirplayHomeKitSlotKey], 32);
}
