// Keyed handshakes (encryption types 2 to 4): X25519 keys, proofs, stream keys
// and PIN pairing. Until they are available every step fails closed: no
// connect packet is made, a keyed handshake answers "unknown error" without a
// reply and never reaches the connected state, so nothing travels unencrypted
// on a link that asked for encryption.
#include <openssl/crypto.h>

#include <cstdlib>

#include "tarnwick-streaming-protocol/TSPConnectionInternal.h"
#include "twfoundation/logger/TWLog.h"

namespace {

int unavailable(const TSPConnection *connection)
{
    TW_LOGE(TSP_LOG_TAG, "Encryption type %i is not available", int(connection->encryptionType));
    return kTSPHandshakeErrorUnknown;
}

} // namespace

bool _TSPKeyedPrepareType(TSPConnection *connection)
{
    unavailable(connection);
    return false;
}

bool _TSPKeyedConnectKey(TSPConnection *connection, uint8_t *)
{
    unavailable(connection);
    return false;
}

int _TSPKeyedServerHello(TSPConnection *connection, const uint8_t *, uint32_t, TSPPacket **)
{
    return unavailable(connection);
}

int _TSPKeyedClientHello(TSPConnection *connection, const uint8_t *, uint32_t, TSPPacket **)
{
    return unavailable(connection);
}

int _TSPKeyedMakeKey(TSPConnection *connection, const uint8_t *, uint32_t, TSPPacket **)
{
    return unavailable(connection);
}

int _TSPKeyedKeyMade(TSPConnection *connection, const uint8_t *, uint32_t)
{
    return unavailable(connection);
}

int _TSPKeyedPinExchange(TSPConnection *connection, uint8_t, const uint8_t *, uint32_t, TSPPacket **)
{
    return unavailable(connection);
}

void _TSPKeyedCrypt(TSPConnection *connection, TSPPacket *)
{
    unavailable(connection);
}

void _TSPKeyedSetCategory(TSPConnection *connection, const char *)
{
    unavailable(connection);
}

void _TSPKeyedUpdatePeer(TSPConnection *) {}

TSPPacket *_TSPKeyedProcessAuth(TSPConnection *connection, const char *)
{
    unavailable(connection);
    return nullptr;
}

void _TSPKeyedRelease(TSPConnection *connection)
{
    if (connection->streamKeys)
        OPENSSL_cleanse(connection->streamKeys, sizeof(TSPStreamKey) * kTSPOpcodeCount * kTSPStreamKeyIDs);
    std::free(connection->streamKeys);
    connection->streamKeys = nullptr;
}
