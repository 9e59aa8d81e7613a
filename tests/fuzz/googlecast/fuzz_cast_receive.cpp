// The receive path of a Cast channel over arbitrary bytes: reassembly of
// frames, envelope decoding, dispatch to the platform handlers (heartbeat,
// connection, receiver namespace with a launch waiting) and to the default
// and failure callbacks. The first byte picks the binary-payload flag and
// how the rest is cut into deliveries.
#include <cstddef>
#include <cstdint>

#include "googlecast/CastChannelInternal.h"
#include "twfoundation/TWData.h"

namespace {

void OnMessage(const CastMessage *m, CastChannelContext *, void *)
{
    (void)m->ByteSizeLong();
}
void OnFailure(CastChannelContext *, TWData *bytes, void *)
{
    (void)TWDataGetLength(bytes);
}
void OnApp(CastChannelContext *, void *) {}
void OnNotFound(CastChannelContext *, void *, TWString *) {}
void OnDisconnect(CastChannelContext *, void *, int) {}
void OnTimeout(CastChannelContext *, void *, int) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    void *binaryFlag = (mode & 0x80) ? reinterpret_cast<void *>(1) : nullptr;
    CastChannelContext *c = CastCreateCastChannelContext(nullptr, &binaryFlag);
    if (!c) return 0;
    CastSetMessageReceivedDefaultCallback(c, OnMessage, nullptr);
    CastSetMessageReceivedFailureCallback(c, OnFailure, nullptr);
    CastChannelFromInboundConnectionWithSSL(c, nullptr, nullptr, nullptr, OnTimeout, OnDisconnect);
    CastAddMessageHandlerCallback(c, kCastNamespaceReceiver, _CastRecieveReceiverMessage, nullptr);
    CastAddMessageHandlerCallback(c, kCastNamespaceConnection, _CastRecieveConnectionMessage, nullptr);
    CastLaunchApp(c, "CC1AD845", OnApp, OnApp, (mode & 0x40) ? OnNotFound : nullptr, OnApp, nullptr);

    // Deliveries of 1 to 64 bytes, or all at once.
    size_t step = (mode & 0x3f) ? (mode & 0x3f) : size;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        TWData *chunk = TWDataWithBytes(data + at, uint32_t(n));
        CastProcessMessage(c, chunk);
        TWObjectRelease(chunk);
    }
    CastStopAndDisconnect(c, nullptr, nullptr);
    CastChannelContextRelease(c);
    return 0;
}
