// Legacy pair-setup and pair-verify messages, the SRP public values and the
// RAOP key texts as a peer could send them. The first byte picks the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pairing/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t which = data[0] % 4;
    const uint8_t *in = data + 1;
    size_t length = size - 1;
    uint8_t out[256];
    size_t outLength = 0;
    uint8_t done = 0;
    switch (which) {
    case 0: { // server role: PV1 then PV3 from the same bytes
        AirPlayPairingContext *server = AirPlayPairingContextCreate(0);
        AirPlayPairingContextProcessPairSetup(server, in, length, out, sizeof(out), &outLength, &done);
        AirPlayPairingContextProcessPairVerify(server, in, length, out, sizeof(out), &outLength, &done);
        AirPlayPairingContextProcessPairVerify(server, in, length, out, sizeof(out), &outLength, &done);
        AirPlayPairingContextDestroy(server);
        break;
    }
    case 1: { // client role: PS2 and PV2
        AirPlayPairingContext *client = AirPlayPairingContextCreate(1);
        AirPlayPairingContextProcessPairSetup(client, nullptr, 0, out, sizeof(out), &outLength, &done);
        AirPlayPairingContextProcessPairSetup(client, in, length, out, sizeof(out), &outLength, &done);
        AirPlayPairingContextProcessPairVerify(client, nullptr, 0, out, sizeof(out), &outLength, &done);
        AirPlayPairingContextProcessPairVerify(client, in, length, out, sizeof(out), &outLength, &done);
        AirPlayPairingContextDestroy(client);
        break;
    }
    case 2: { // SRP: the peer's public value and proof
        const SRPGroup &group = kSRPGroupRFC5054_2048;
        SRP *srp = SRP_new(length % 2 ? SRP6a_server_method() : SRP6a_client_method(),
                           &kSRPHashDescriptor_SHA1Interleaved);
        uint8_t salt[16] = {1};
        SRPBuffer buffer{};
        SRP_set_username(srp, "user");
        SRP_set_params(srp, group.modulus, group.modulusLength, group.generator, 1, salt, sizeof(salt));
        SRP_set_auth_password(srp, "1234");
        SRP_gen_pub(srp, &buffer);
        SRPBufferClear(&buffer);
        if (SRP_compute_key(srp, &buffer, in, length) == SRP_SUCCESS)
            SRP_verify(srp, in, length > 20 ? 20 : length);
        SRPBufferClear(&buffer);
        SRP_free(srp);
        break;
    }
    default: { // RAOP texts (no RSA key configured: the decoding paths)
        AirPlayAESCtx *receiver = AirPlayAESCtxCreate(0);
        AirPlayAESCtx *sender = AirPlayAESCtxCreate(1);
        size_t half = length / 2;
        AirPlayAESCtxParseKeyAndIV(receiver, reinterpret_cast<const char *>(in), half,
                                   reinterpret_cast<const char *>(in + half), length - half);
        AirPlayAESCtxVerifyResponse(sender, reinterpret_cast<const char *>(in), length);
        AirPlayAESCtxDestroy(receiver);
        AirPlayAESCtxDestroy(sender);
        break;
    }
    }
    return 0;
}
