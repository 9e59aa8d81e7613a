// The accessory role of HomeKit-style pairing against TLV8 bodies a controller
// could send. The first byte picks the step; for the sealed steps the rest is
// the sub-list, which the harness seals under the step's key so that the
// sub-list handling is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pairing/AirPlayPairingInternal.h"
#include "pairing/AirplayHomeKitPairingInternal.h"
#include "pairing/pairing.h"
#include "socket-set/ciphers/chacha20_poly1305.h"
#include "twfoundation/TWString.h"
#include "twfoundation/TWTLV.h"
#include "twfoundation/logger/TWLog.h"

namespace {

void step(AirplayHomeKitPairingCtx *ctx, bool verify, const uint8_t *in, size_t length)
{
    uint8_t *out = nullptr;
    uint32_t outLength = 0;
    if (verify)
        AirplayHomeKitPairingProcessVerify(ctx, in, uint32_t(length), &out, &outLength);
    else
        AirplayHomeKitPairingProcess(ctx, in, uint32_t(length), &out, &outLength);
    std::free(out);
}

// State byte and item 5 = sub-list sealed under slot "key".
void sealed(AirplayHomeKitPairingCtx *ctx, bool verify, uint8_t state, const char *label, const uint8_t *sub,
            size_t length)
{
    if (length == 0 || length > 4096) return;
    uint8_t message[4096 + 16];
    chacha20_poly1305_encrypt_all_64x64(ctx->slots[kAirplayHomeKitSlotKey],
                                        reinterpret_cast<const uint8_t *>(label), nullptr, 0, sub, length,
                                        message, message + length);
    TWTLVBuffer body{};
    TWTLVEncode(&body, 6, 1, &state);
    TWTLVEncode(&body, 5, uint32_t(length + 16), message);
    step(ctx, verify, body.bytes, size_t(body.length));
    std::free(body.bytes);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char folder[] = "/tmp/mv-fuzz-hk-XXXXXX";
    if (mkdtemp(folder)) {
        setenv("MIRROVANE_CONFIG_DIR", folder, 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
    }
    TWLogUpdateLevel(kTWLogLevelError + 1);
    AirPlayPairingSharedStorage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t *in = data + 1;
    size_t length = size - 1;
    AirplayHomeKitPairingCtx *ctx = AirplayHomeKitPairingCtxCreate(kAirplayHomeKitPairingRoleAccessory);
    AirplayHomeKitPairingContextSetPassword(ctx, "0638");
    static const uint8_t K[64] = {7};
    switch (data[0] % 4) {
    case 0: // pair-setup: the bytes as M1, then again as the next message
        step(ctx, false, in, length);
        step(ctx, false, in, length);
        break;
    case 1: // pair-verify: the bytes as M1, then again as M3
        step(ctx, true, in, length);
        step(ctx, true, in, length);
        break;
    case 2: // pair-setup M5 with the bytes as its sealed sub-list
        AirplayHomeKitPairingSetComputedKey(ctx, K, sizeof(K));
        ctx->setupState = 4;
        crypto_hkdf2(K, sizeof(K), "Pair-Setup-Encrypt-Salt", 23, "Pair-Setup-Encrypt-Info", 23, 32,
                     ctx->slots[kAirplayHomeKitSlotKey]);
        sealed(ctx, false, 5, "PS-Msg05", in, length);
        break;
    default: { // pair-verify M3 with the bytes as its sealed sub-list
        ctx->verifyState = 2;
        ctx->pairing->paired = 1;
        TWObjectRelease(ctx->pairing->peerIdentifier);
        ctx->pairing->peerIdentifier = TWStringWithCString("controller", 0);
        std::memset(ctx->slots[kAirplayHomeKitSlotKey], 3, 32);
        sealed(ctx, true, 3, "PV-Msg03", in, length);
        break;
    }
    }
    AirplayHomeKitPairingContextDestroy(ctx);
    return 0;
}
