// The PIN pairing server (and the client's first step) against property
// lists a peer could send. The first byte picks the message the bytes stand for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "pairing/AirPlayPinPairingInternal.h"
#include "pairing/pairing.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

namespace {

int step(AirPlayPinPairingContext *context, const uint8_t *in, size_t length)
{
    uint8_t *out = nullptr;
    uint32_t outLength = 0;
    int result = AirPlayPinPairingProcessPinSetup(context, in, uint32_t(length), &out, &outLength);
    std::free(out);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char folder[] = "/tmp/mv-fuzz-pin-XXXXXX";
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
    AirPlayPairingContext *pairing = AirPlayPairingContextCreate(data[0] % 4 == 3 ? 1 : 0);
    AirPlayPinPairingContext *context = AirPlayPinPairingContextCreate(
        data[0] % 4 == 3 ? kAirPlayPinPairingRoleClient : kAirPlayPinPairingRoleServer);
    AirPlayPinPairingContextSetPairingContext(context, pairing);
    AirPlayPinPairingContextSetPassword(context, "1234");
    AirPlayPinPairingContextSetUsername(context, "user");
    switch (data[0] % 4) {
    case 0: // message 1
        step(context, in, length);
        break;
    case 1: { // a good message 1, then the bytes as message 3
        TWDictionary *first = TWDictionaryWithCapacity(2);
        TWString *method = TWStringWithCString("pin", 0), *user = TWStringWithCString("user", 0);
        TWString *methodKey = TWStringWithCString("method", 0), *userKey = TWStringWithCString("user", 0);
        TWDictionarySetObjectForKey(first, method, methodKey);
        TWDictionarySetObjectForKey(first, user, userKey);
        TWData *encoded = TWPlistEncode(first, kTWPlistFormatBinary);
        if (step(context, TWDataGetBytes(encoded), TWDataGetLength(encoded)) == 0) step(context, in, length);
        TWObjectRelease(encoded);
        for (TWObject *o : {first, method, user, methodKey, userKey})
            TWObjectRelease(o);
        break;
    }
    case 2: { // message 5 after the proofs
        static const uint8_t K[40] = {9};
        context->K = static_cast<uint8_t *>(std::malloc(sizeof(K)));
        if (context->K) std::memcpy(context->K, K, sizeof(K));
        context->KLength = context->K ? sizeof(K) : 0;
        context->pairState = kAirPlayPinPairingStateServerWaitKey;
        step(context, in, length);
        break;
    }
    default: // the client's message 2
        step(context, in, length);
        break;
    }
    AirPlayPinPairingContextDestroy(context);
    AirPlayPairingContextDestroy(pairing);
    return 0;
}
